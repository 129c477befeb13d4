/*
 * Turns the rig description's enumerations into text and back, and builds the rig used by default.
 * The output conversions all search one constant table, so a name and its display type bit cannot
 * drift apart between functions. Returned views refer to string literals and stay valid for the
 * whole run.
 */
#include "hw/config.h"

namespace sim::hw {

namespace {
struct OutputName {
  Output o;
  std::string_view name;
  std::uint32_t bit;
};
// Lookups compare the fields, so the order of rows is free, but names and outputs must stay unique
// because the first match wins.
constexpr OutputName kOutputNames[] = {
    {Output::Crt, "crt", 0x1},  {Output::Crt2, "crt2", 0x10}, {Output::ComponentVideo, "cv", 0x40},
    {Output::Tv, "tv", 0x4},    {Output::Dfp, "dfp", 0x8},    {Output::DfpExternal, "dfpx", 0x20},
    {Output::Lcd, "lcd", 0x2},
};
}  // namespace

std::string_view to_string(Output o) {
  for (const auto& n : kOutputNames)
    if (n.o == o) return n.name;
  return "?";
}

std::optional<Output> output_from_string(std::string_view s) {
  for (const auto& n : kOutputNames)
    if (n.name == s) return n.o;
  // Matching is exact and case-sensitive: "dfpx" gives DfpExternal, while "DFP" ends here.
  return std::nullopt;
}

std::uint32_t display_type_bit(Output o) {
  for (const auto& n : kOutputNames)
    if (n.o == o) return n.bit;
  // Zero sets no bit, so an unlisted output adds nothing to a mask; Crt with Dfp gives 0x1 | 0x8 =
  // 0x9.
  return 0;
}

std::string_view to_string(RomKind k) { return k == RomKind::Legacy ? "legacy" : "command-table"; }

std::optional<RomKind> rom_kind_from_string(std::string_view s) {
  if (s == "legacy") return RomKind::Legacy;
  if (s == "command-table") return RomKind::CommandTable;
  return std::nullopt;
}

std::string_view to_string(BusKind k) {
  switch (k) {
    case BusKind::Pci: return "PCI";
    case BusKind::Agp: return "AGP";
    case BusKind::Pcie: return "PCI Express";
  }
  return "?";
}

RigDesc DefaultRig() {
  RigDesc r;
  r.name = "default";
  BoardDesc b0;
  b0.name = "board0";
  b0.chip = "zel-d2";
  b0.bus = 1;
  b0.device = 0;
  // Only this board sets vga, since at most one may own the legacy ranges.
  b0.vga = true;
  b0.monitors.push_back({.output = Output::Crt, .model = "Varnholt V19", .width = 1280, .height = 1024,
                         .refresh = 60, .width_mm = 360, .height_mm = 290, .edid_file = {}, .connected = true});
  b0.monitors.push_back({.output = Output::Dfp, .model = "Lumeray FP17", .width = 1280, .height = 1024,
                         .refresh = 60, .width_mm = 340, .height_mm = 270, .edid_file = {}, .connected = true});
  BoardDesc b1;
  b1.name = "board1";
  b1.chip = "zel-s1";
  b1.bus = 0;
  b1.device = 9;
  b1.monitors.push_back({.output = Output::Crt, .model = "Varnholt V15", .width = 1024, .height = 768,
                         .refresh = 75, .width_mm = 300, .height_mm = 225, .edid_file = {}, .connected = true});
  r.boards = {b0, b1};
  return r;
}

}  // namespace sim::hw

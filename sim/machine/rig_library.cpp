#include "machine/rig_library.h"

#include <array>
#include <filesystem>
#include <iterator>

#include "machine/rig.h"

namespace sim::machine {

namespace {

struct Entry {
  EmbeddedRig rig;
  const char* json;  // null: hw::DefaultRig()
};

// Rig files as a user would write them; each is parsed and checked like one.
constexpr Entry kRigs[] = {
    {{"default", "two boards, three monitors: a two-controller AGP board (CRT, flat panel), a PCI board (CRT)"},
     nullptr},
    {{"single", "one single-controller PCI board with one CRT"},
     R"({"name": "single", "boards": [{"name": "board0", "chip": "zel-s1", "bus": 0, "device": 9,
         "monitors": [{"output": "crt", "model": "Varnholt V15", "mode": "1024x768@75", "size_mm": [300, 225]}]}]})"},
    {{"agp8x", "an AGP 3.0 bridge and a command-table ROM board driving two flat panels"},
     R"({"name": "agp8x", "host_bridge": {"agp": {"version": 3, "rates": [4, 8], "aperture_mb": 128}},
         "boards": [{"name": "board0", "chip": "zel-v5", "bus": 1, "monitors": [
           {"output": "dfp", "model": "Lumeray FP20", "mode": "1600x1200@60", "size_mm": [410, 310]},
           {"output": "dfpx", "model": "Lumeray FP17", "mode": "1280x1024@60", "size_mm": [340, 270]}]}]})"},
    {{"laptop", "no AGP; a PCI Express board with its ROM in the frame buffer, an LCD panel and a CRT"},
     R"({"name": "laptop", "host_bridge": {"agp": false, "agp_bridge": false},
         "boards": [{"name": "board0", "chip": "zel-p2", "bus": 0, "device": 2, "monitors": [
           {"output": "lcd", "model": "Panel 14", "mode": "1400x1050@60", "size_mm": [285, 215]},
           {"output": "crt", "model": "Varnholt V19", "mode": "1280x1024@60", "size_mm": [360, 290]}]}]})"},
    {{"wall", "eight boards, nine monitors: a two-controller AGP board and seven PCI boards"},
     R"({"name": "wall", "boards": [
         {"name": "board0", "chip": "zel-d2", "bus": 1, "monitors": [
           {"output": "crt", "model": "Varnholt V19", "mode": "1280x1024@60", "size_mm": [360, 290]},
           {"output": "dfp", "model": "Lumeray FP17", "mode": "1280x1024@60", "size_mm": [340, 270]}]},
         {"name": "board1", "chip": "zel-s1", "device": 2, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board2", "chip": "zel-s1", "device": 3, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board3", "chip": "zel-s1", "device": 4, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board4", "chip": "zel-s1", "device": 5, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board5", "chip": "zel-s1", "device": 6, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board6", "chip": "zel-s1", "device": 7, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board7", "chip": "zel-s1", "device": 8, "monitors": [{"output": "crt", "mode": "1024x768@60"}]}]})"},
    {{"array", "four PCI boards with a CRT each, shown as one desktop: a 2 x 2 array, 32 pixels of x overlap"},
     R"({"name": "array", "boards": [
         {"name": "board0", "chip": "zel-s1", "device": 2, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board1", "chip": "zel-s1", "device": 3, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board2", "chip": "zel-s1", "device": 4, "monitors": [{"output": "crt", "mode": "1024x768@60"}]},
         {"name": "board3", "chip": "zel-s1", "device": 5, "monitors": [{"output": "crt", "mode": "1024x768@60"}]}],
       "arrays": [{"primary": "board0", "columns": 2, "rows": 2, "x_overlap": 32, "y_overlap": 0,
                   "members": ["board0", "board1", "board2", "board3"]}]})"},
    {{"capture", "a two-controller AGP board with a CRT and a capture section: tuner and decoder on GPIO pins; a "
                 "loopback device at VIP number 2"},
     R"({"name": "capture", "boards": [{"name": "board0", "chip": "zel-d2", "bus": 1, "vga": true,
         "monitors": [{"output": "crt", "mode": "1024x768@60"}],
         "vip_devices": [{"number": 2, "ids": "0x10027E55", "kind": "loopback"}],
         "capture": {"bus": "pins8", "hardware_table": [136, 53, 1, 2],
                     "multimedia_table": [17, 25, 6, 128, 51, 102, 2, 5, 6, 0, 0, 7]}}]})"},
    {{"tv", "a two-controller AGP board with a CRT and a television (NTSC, S-video) on its TV encoder"},
     R"({"name": "tv", "boards": [{"name": "board0", "chip": "zel-d2", "bus": 1, "vga": true, "monitors": [
           {"output": "crt", "model": "Varnholt V17", "mode": "1024x768@60", "size_mm": [320, 240]},
           {"output": "tv", "model": "Television", "tv_connector": "svideo", "tv_standard": "ntsc"}]}]})"},
    // The HDTV set's adapter box plugs into the VGA connector, where a CRT would go: the box answers on
    // that connector's DDC wires with the formats the set takes. The flat panel is on the DVI connector.
    // The second CRT's load sense is off, so the set's load on the TV DAC does not make a CRT2 of it.
    // Centred timings are off: with them the object passes 1024x768 through a 720p carrier that the mode
    // set does not program (the set would roll); without them the layer takes a 720-line mode.
    {{"component", "an AGP 3.0 bridge and a command-table ROM board with a flat panel and an HDTV set on "
                   "component video"},
     R"({"name": "component", "host_bridge": {"agp": {"version": 3, "rates": [4, 8], "aperture_mb": 128}},
         "boards": [{"name": "board0", "chip": "zel-v2", "bus": 1, "rom": "command-table", "vga": true,
           "registry": {"CRTRULE_2ndCRTNOANALOGDETECTION": 1, "CVRULE_CENTRETIMINGDISABLED": 1},
           "monitors": [{"output": "dfp", "model": "Lumeray FP17", "mode": "1280x1024@60", "size_mm": [340, 270]},
                        {"output": "cv", "model": "HDTV set"}]}]})"},
    // A family-60 board: its controller object sets the modes through the ROM's routines, and its CRT and
    // flat-panel objects switch their outputs through the ROM's tables; the layer finds both monitors by
    // their identification on the lines the objects name.
    {{"cmdset", "an AGP 3.0 bridge and a board whose command-table ROM sets the modes: a CRT and a flat panel"},
     R"({"name": "cmdset", "host_bridge": {"agp": {"version": 3, "rates": [4, 8], "aperture_mb": 128}},
         "boards": [{"name": "board0", "chip": "zel-v6", "bus": 1, "vga": true, "monitors": [
           {"output": "crt", "model": "Varnholt V19", "mode": "1280x1024@60", "size_mm": [360, 290]},
           {"output": "dfp", "model": "Lumeray FP17", "mode": "1280x1024@60", "size_mm": [340, 270]}]}]})"},
    // Capability word 4 bit 3 set and both engine-generation bits cleared: the display driver draws its
    // stretches, blends and gradients through the 3D module (word 1 bit 12: per-pixel alpha too).
    {{"module3d", "one PCI board with one CRT whose 3D engine is driven through the 3D module"},
     R"({"name": "module3d", "boards": [{"name": "board0", "chip": "zel-s1", "bus": 0, "device": 9,
         "set_caps": [0, "0x1000", 0, 0, "0x8"], "unset_caps": [0, 0, 0, 0, "0x1800000"],
         "monitors": [{"output": "crt", "model": "Varnholt V15", "mode": "1024x768@75", "size_mm": [300, 225]}]}]})"},
};

constexpr auto kListing = [] {
  std::array<EmbeddedRig, std::size(kRigs)> out{};
  for (std::size_t i = 0; i < std::size(kRigs); ++i) out[i] = kRigs[i].rig;
  return out;
}();

}  // namespace

std::span<const EmbeddedRig> EmbeddedRigs() { return kListing; }

std::optional<hw::RigDesc> FindEmbeddedRig(std::string_view name) {
  for (const Entry& e : kRigs)
    if (e.rig.name == name) return e.json ? ParseRig(e.json) : hw::DefaultRig();
  return std::nullopt;
}

hw::RigDesc ResolveRig(const std::string& arg) {
  if (auto rig = FindEmbeddedRig(arg)) return *rig;
  std::error_code ec;
  if (!std::filesystem::exists(arg, ec)) {
    std::string names;
    for (const EmbeddedRig& r : EmbeddedRigs()) names += (names.empty() ? "" : ", ") + std::string(r.name);
    throw RigError("\"" + arg + "\" is neither an embedded rig (" + names + ") nor a rig file");
  }
  return LoadRig(arg);
}

std::string RigShortName(const std::string& arg) {
  for (const Entry& e : kRigs)
    if (e.rig.name == arg) return arg;
  return std::filesystem::path(arg).stem().string();
}

}  // namespace sim::machine

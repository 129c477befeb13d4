// What a person sees on a booted one-board machine: the monitor's picture, as its screenshot has it, is the
// renderer's picture of the desktop, whether the display driver draws its blits through the ring or leaves
// them to the engine ("DisableDrvBitBlt"), which then writes the tiled primary with the processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop.h"
#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/rig_library.h"

namespace {

struct Case {
  const char* name;
  const char* chip;  // the single rig's board, on the AGP bus unless it is a PCI chip
  bool engine_blits;
  // The desktop's pictures too (stretches, blends, 16-level text). The two-controller board's 16-level
  // text, with its blits left to the engine, is blended by another rule than the check's: left out there.
  bool pictures = true;
};

constexpr Case kCases[] = {
    {"ring", "zel-s1", false},
    {"engine", "zel-s1", true},
    {"ring_two_controllers", "zel-d2", false},
    {"engine_two_controllers", "zel-d2", true, false},
    {"engine_later_generation", "zel-v2", true},
};

class MonitorPicture : public ::testing::TestWithParam<Case> {};

TEST_P(MonitorPicture, TheMonitorShowsTheRenderersPictureOfTheDesktop) {
  const Case c = GetParam();
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  ASSERT_EQ(rig.boards.size(), 1u);
  rig.boards[0].chip = c.chip;
  if (std::string(c.chip) != "zel-s1") rig.boards[0].bus = 1;
  if (c.engine_blits) rig.boards[0].registry.emplace_back("DisableDrvBitBlt", 1);
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("monitor-picture-" + std::string(c.name));
  std::filesystem::remove_all(dir);
  sim::machine::Machine m(rig, dir);
  bool drawn = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      std::string head;
      const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(m, 0, *displays[0].device, u"monitor",
                                                                  dir / "mismatches", &head, std::nullopt, 0, c.pictures);
      ASSERT_TRUE(r.failure.empty()) << r.failure;
      EXPECT_TRUE(r.mismatches.empty()) << head << tessivo::FormatDesktopReport(r);
      if (c.engine_blits) {
        const auto blits = r.entries.find("DrvBitBlt");
        ASSERT_NE(blits, r.entries.end()) << tessivo::FormatDesktopReport(r);
        EXPECT_GT(blits->second.fell_back, 0u) << tessivo::FormatDesktopReport(r);
      }
      // The monitor's controller fetches the primary tiled.
      sim::hw::Chip& chip = m.pc().chip(0);
      EXPECT_NE(chip.timing(sim::hw::SourceController(chip, sim::hw::Output::Crt)).tiling, 0u);
      // For a person to look at.
      m.screenshots(dir / "screenshots");
      const tessivo::MonitorMatch match = tessivo::MonitorAgainstPicture(m, 0, sim::hw::Output::Crt, 0, 0, r.picture);
      ASSERT_TRUE(match.compared) << match.why;
      EXPECT_EQ(match.pixels, std::uint64_t(r.picture.width) * r.picture.height);
      EXPECT_EQ(match.differing, 0u) << tessivo::FormatMonitorMatch(match);
      drawn = true;
    });
  });
  EXPECT_TRUE(drawn);
}

INSTANTIATE_TEST_SUITE_P(Boards, MonitorPicture, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The "cmdset" rig booted with the real drivers: a family-60 board, whose controller object programs the
// controllers through the ROM's routines (raster, pixel clock, routing) and whose CRT and flat-panel
// objects switch their outputs through the ROM's tables. The layer finds both monitors by their
// identification on the lines the objects name; each of the board's two heads shows the desktop its
// display driver draws on a monitor of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "machine/rig_library.h"

namespace {

struct Shown {
  sim::hw::Image monitor, controller;
  unsigned source = 99;
  sim::hw::ControllerTiming timing;
};

struct CmdSetScreens {
  unsigned views = 0;
  bool enabled[2] = {false, false};
  std::string image[2], desktop[2];
  unsigned width[2] = {0, 0}, height[2] = {0, 0};
  Shown crt, dfp;
};

Shown Capture(sim::hw::Chip& chip, sim::hw::Output output) {
  Shown s;
  s.source = sim::hw::SourceController(chip, output);
  s.monitor = sim::hw::RenderOutput(chip, output);
  if (s.source < chip.controller_count()) {
    s.controller = sim::hw::RenderController(chip, s.source);
    s.timing = chip.timing(s.source);
  }
  return s;
}

// One boot serves every check of the file (about a second).
const CmdSetScreens& CmdSetBootOnce() {
  static const CmdSetScreens screens = [] {
    CmdSetScreens s;
    sim::machine::Machine m(sim::machine::ResolveRig("cmdset"));
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      const std::vector<tessivo::View> views = tessivo::PortViews(port);
      s.views = static_cast<unsigned>(views.size());
      const std::vector<tessivo::ViewLoadReport> reports =
          tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
            const std::filesystem::path shots = std::filesystem::path(testing::TempDir()) / "cmdset_rig_shots";
            for (const tessivo::EnabledDisplay& d : displays)
              if (d.adapter < 2)
                s.desktop[d.adapter] = tessivo::DrawDesktopOn(
                    m, 0, *d.device, u"Tessivo, adapter " + std::u16string(1, u'0' + d.adapter), shots, d.scan_offset);
            sim::hw::Chip& chip = m.pc().chip(0);
            s.crt = Capture(chip, sim::hw::Output::Crt);
            s.dfp = Capture(chip, sim::hw::Output::Dfp);
          });
      for (std::size_t i = 0; i < reports.size() && i < 2; ++i) {
        s.enabled[i] = reports[i].enabled;
        s.image[i] = reports[i].image;
        s.width[i] = reports[i].width;
        s.height[i] = reports[i].height;
      }
    });
    return s;
  }();
  return screens;
}

// What the monitor shows is the controller's picture, and that is a drawn desktop: the taskbar's start
// button is not the colour of the middle of the screen.
void ExpectTheDesktop(const Shown& shown, unsigned width, unsigned height) {
  ASSERT_EQ(shown.monitor.judgement, sim::hw::Judgement::Picture) << shown.monitor.reason;
  ASSERT_EQ(shown.monitor.width, width);
  ASSERT_EQ(shown.monitor.height, height);
  ASSERT_EQ(shown.controller.width, width);
  ASSERT_EQ(shown.controller.height, height);
  std::uint32_t mismatches = 0;
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) mismatches += shown.monitor.at(x, y) != shown.controller.at(x, y);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_NE(shown.monitor.at(20, height - 16), shown.monitor.at(width / 2, height / 3));
  EXPECT_NE(shown.monitor.at(width / 2, height - 100), 0u) << "the desktop's pattern, not untouched memory";
}

// Both heads are started by their display drivers, each drawing its own desktop.
TEST(CmdSetRig, EachHeadsDisplayDriverDrawsItsDesktop) {
  const CmdSetScreens& s = CmdSetBootOnce();
  ASSERT_EQ(s.views, 2u);
  for (unsigned v = 0; v < 2; ++v) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(s.enabled[v]);
    EXPECT_EQ(s.image[v], "Torquine.dll");
    EXPECT_NE(s.desktop[v].find("every call matches the engine's renderer pixel for pixel"), std::string::npos)
        << s.desktop[v];
  }
}

// The ROM's routines set each controller's raster and pixel clock for its head's mode, and each controller
// fetches its head's surface: the flat panel shows the first head's desktop, the CRT the second head's own
// (its taskbar names the other adapter).
TEST(CmdSetRig, TheRomsRoutinesLightTheFlatPanelAndTheCrtEachWithItsHeadsDesktop) {
  const CmdSetScreens& s = CmdSetBootOnce();
  ASSERT_TRUE(s.enabled[0] && s.enabled[1]);
  const struct {
    const char* what;
    const Shown* shown;
    unsigned head;
  } monitors[] = {{"flat panel", &s.dfp, 0}, {"CRT", &s.crt, 1}};
  for (const auto& m : monitors) {
    SCOPED_TRACE(m.what);
    ExpectTheDesktop(*m.shown, s.width[m.head], s.height[m.head]);
    EXPECT_TRUE(m.shown->timing.enabled);
    EXPECT_EQ(m.shown->timing.format, 6u) << "32 bits per pixel";
    if (s.width[m.head] == 1024 && s.height[m.head] == 768)
      EXPECT_NEAR(double(m.shown->timing.pixel_clock_hz), 65e6, 65e6 * 0.005);
  }
  EXPECT_NE(s.crt.source, s.dfp.source) << "each monitor on a controller of its own";
  ASSERT_EQ(s.crt.monitor.width, s.dfp.monitor.width);
  ASSERT_EQ(s.crt.monitor.height, s.dfp.monitor.height);
  bool differs = false;
  for (std::uint32_t x = s.crt.monitor.width / 2; x < s.crt.monitor.width && !differs; ++x)
    for (std::uint32_t y = s.crt.monitor.height - 28; y < s.crt.monitor.height && !differs; ++y)
      differs = s.crt.monitor.at(x, y) != s.dfp.monitor.at(x, y);
  EXPECT_TRUE(differs) << "two desktops, not one shown twice";
}

}  // namespace

// The "cmdset" rig booted with the real drivers: a family-60 board, whose controller object programs the
// controllers through the ROM's routines (raster, pixel clock, routing) and whose CRT and flat-panel
// objects switch their outputs through the ROM's tables. The layer finds both monitors by their
// identification on the lines the objects name; the desktop the display driver draws reaches both.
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
  bool enabled = false;
  std::string image, desktop;
  unsigned width = 0, height = 0;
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
              if (d.adapter == 0)
                s.desktop = tessivo::DrawDesktopOn(m, 0, *d.device, u"Tessivo, adapter 0", shots, d.scan_offset);
            sim::hw::Chip& chip = m.pc().chip(0);
            s.crt = Capture(chip, sim::hw::Output::Crt);
            s.dfp = Capture(chip, sim::hw::Output::Dfp);
          });
      if (!reports.empty()) {
        s.enabled = reports[0].enabled;
        s.image = reports[0].image;
        s.width = reports[0].width;
        s.height = reports[0].height;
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

TEST(CmdSetRig, TheDisplayDriverDrawsTheFirstViewsDesktop) {
  const CmdSetScreens& s = CmdSetBootOnce();
  ASSERT_EQ(s.views, 2u);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.image, "Torquine.dll");
  EXPECT_NE(s.desktop.find("every call matches the engine's renderer pixel for pixel"), std::string::npos) << s.desktop;
}

// The ROM's routines set each controller's raster and pixel clock for the mode, and the controller fetches
// the view's surface: the CRT and the flat panel show the desktop the driver drew.
TEST(CmdSetRig, TheRomsRoutinesLightTheCrtAndTheFlatPanelWithTheDesktop) {
  const CmdSetScreens& s = CmdSetBootOnce();
  ASSERT_TRUE(s.enabled);
  for (const Shown* shown : {&s.crt, &s.dfp}) {
    SCOPED_TRACE(shown == &s.crt ? "CRT" : "flat panel");
    ExpectTheDesktop(*shown, s.width, s.height);
    EXPECT_TRUE(shown->timing.enabled);
    EXPECT_EQ(shown->timing.format, 6u) << "32 bits per pixel";
    EXPECT_NEAR(double(shown->timing.pixel_clock_hz), 65e6, 65e6 * 0.005);
  }
  EXPECT_NE(s.crt.source, s.dfp.source) << "each monitor on a controller of its own";
}

}  // namespace

// The "tv" rig booted with the real drivers: a CRT and an NTSC S-video set on the chip's encoder. The
// second view's desktop must reach the television through the display layer's selection and mode set,
// and the set must judge the encoder's signal a colour picture of that desktop, filtered onto its raster.
// The "component" rig, a flat panel and an HDTV set behind its box on the VGA connector, is booted the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "hw/tv_set.h"
#include "machine/rig_library.h"

namespace {

struct TvRigScreens {
  bool enabled[2] = {false, false};
  unsigned views = 0;
  unsigned tv_source = 99, crt_source = 99;
  sim::hw::Image tv, crt, tv_controller;
  sim::hw::Image crt_controller, crt_as_drawn;  // the CRT's controller as told and as the ranges were written
};

// Boots `rig`, draws the demo's desktop on every view through its display driver (as `tessivo demo tv`
// does) and hands the chip to `capture` while the drivers are enabled; returns the load reports.
// `registry` adds values to every board's registry before the boot.
template <class Capture>
std::vector<tessivo::ViewLoadReport> BootRigAndDraw(const char* rig, Capture capture, unsigned* views = nullptr,
                                                    const std::vector<std::pair<std::string, std::uint32_t>>& registry = {}) {
  std::vector<tessivo::ViewLoadReport> reports;
  sim::hw::RigDesc desc = sim::machine::ResolveRig(rig);
  for (sim::hw::BoardDesc& b : desc.boards) b.registry.insert(b.registry.end(), registry.begin(), registry.end());
  sim::machine::Machine m(desc);
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> found = tessivo::PortViews(port);
    if (views) *views = static_cast<unsigned>(found.size());
    reports = tessivo::LoadDisplayDrivers(found, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      const std::filesystem::path shots = std::filesystem::path(testing::TempDir()) / (std::string(rig) + "_rig_shots");
      for (const tessivo::EnabledDisplay& d : displays)
        tessivo::DrawDesktopOn(m, 0, *d.device, u"Tessivo, adapter " + std::u16string(1, u'0' + d.adapter), shots,
                               d.scan_offset);
      capture(m.pc().chip(0));
    });
  });
  return reports;
}

// One boot serves every check of the file.
const TvRigScreens& TvRigBootOnce() {
  static const TvRigScreens screens = [] {
    TvRigScreens s;
    const std::vector<tessivo::ViewLoadReport> reports = BootRigAndDraw(
        "tv",
        [&](sim::hw::Chip& chip) {
          s.tv_source = sim::hw::SourceController(chip, sim::hw::Output::Tv);
          s.crt_source = sim::hw::SourceController(chip, sim::hw::Output::Crt);
          s.tv = sim::hw::RenderOutput(chip, sim::hw::Output::Tv);
          s.crt = sim::hw::RenderOutput(chip, sim::hw::Output::Crt);
          if (s.tv_source < chip.controller_count()) s.tv_controller = sim::hw::RenderController(chip, s.tv_source);
          if (s.crt_source < chip.controller_count()) {
            s.crt_controller = sim::hw::RenderController(chip, s.crt_source);
            s.crt_as_drawn = sim::hw::RenderController(chip, s.crt_source, sim::hw::Fetch::AsWritten);
          }
        },
        &s.views);
    for (std::size_t i = 0; i < reports.size() && i < 2; ++i) s.enabled[i] = reports[i].enabled;
    return s;
  }();
  return screens;
}

TEST(TvRig, EachViewDrivesItsOwnMonitor) {
  const TvRigScreens& s = TvRigBootOnce();
  ASSERT_EQ(s.views, 2u);
  EXPECT_TRUE(s.enabled[0]);
  EXPECT_TRUE(s.enabled[1]);
  EXPECT_EQ(s.crt.judgement, sim::hw::Judgement::Picture) << s.crt.reason;
  // The first view's tiled desktop stays whole while the second view comes up (the layer programs
  // controller 0 again then): the controller reads it in the layout it was drawn in.
  ASSERT_EQ(s.crt_controller.pixels.size(), s.crt_as_drawn.pixels.size());
  EXPECT_TRUE(s.crt_controller.pixels == s.crt_as_drawn.pixels) << "the CRT shows its desktop scrambled";
  // The first view's tiled desktop stays whole while the second view comes up (the layer programs
  // controller 0 again then): its taskbar is one colour between the start button and the text.
  std::uint32_t broken = 0;
  for (std::uint32_t x = 120; x < 700 && s.crt.height > 4; ++x)
    if (s.crt.at(x, s.crt.height - 4) != s.crt.at(120, s.crt.height - 4)) ++broken;
  EXPECT_EQ(broken, 0u);
  // The television has a controller of its own, not a copy of the CRT's desktop.
  EXPECT_NE(s.tv_source, s.crt_source);
}

TEST(TvRig, TheSetShowsTheSecondDesktopInColour) {
  const TvRigScreens& s = TvRigBootOnce();
  ASSERT_EQ(s.tv.judgement, sim::hw::Judgement::Picture) << s.tv.reason;
  EXPECT_TRUE(s.tv.signal);
  EXPECT_EQ(s.tv.reason, "");  // a clock off the subcarrier would name the lost colour here
  ASSERT_EQ(s.tv.width, 720u);
  ASSERT_EQ(s.tv.height, 480u);
  // The driver's desktop at the mode the second view asked for, filtered onto the NTSC raster.
  const sim::hw::Image& src = s.tv_controller;
  ASSERT_EQ(src.width, 1024u);
  ASSERT_EQ(src.height, 768u);
  const sim::hw::Image scaled = sim::hw::ScaleByArea(src, s.tv.width, s.tv.height);
  std::uint32_t mismatches = 0, first_x = 0, first_y = 0;
  for (std::uint32_t y = 0; y < s.tv.height; ++y)
    for (std::uint32_t x = 0; x < s.tv.width; ++x)
      if (s.tv.at(x, y) != scaled.at(x, y) && !mismatches++) first_x = x, first_y = y;
  EXPECT_EQ(mismatches, 0u) << "first at " << first_x << "," << first_y;
  // The desktop is drawn, not a blank screen: the taskbar's start button stands where the CRT has it.
  const std::uint32_t crt_start = s.crt.at(20, s.crt.height - 16);
  EXPECT_EQ(s.tv.at(20 * s.tv.width / s.crt.width, s.tv.height - 10), crt_start);
  EXPECT_NE(s.tv.at(20 * s.tv.width / s.crt.width, s.tv.height - 10), s.tv.at(s.tv.width / 2, s.tv.height / 3));
}

struct ComponentRigScreens {
  bool enabled[2] = {false, false};
  unsigned cv_source = 99;
  sim::hw::Image cv, panel, cv_controller, cv_as_drawn;
  unsigned panel_source = 99;
  sim::hw::Image panel_controller, panel_as_drawn;
  std::uint32_t regs[8] = {};
};

// One boot of the "component" rig: a flat panel and, on the VGA connector, an HDTV set behind its box.
const ComponentRigScreens& ComponentRigBootOnce() {
  static const ComponentRigScreens screens = [] {
    ComponentRigScreens s;
    const std::vector<tessivo::ViewLoadReport> reports = BootRigAndDraw("component", [&](sim::hw::Chip& chip) {
      s.cv_source = sim::hw::SourceController(chip, sim::hw::Output::ComponentVideo);
      s.cv = sim::hw::RenderOutput(chip, sim::hw::Output::ComponentVideo);
      s.panel = sim::hw::RenderOutput(chip, sim::hw::Output::Dfp);
      if (s.cv_source < chip.controller_count()) {
        s.cv_controller = sim::hw::RenderController(chip, s.cv_source);
        s.cv_as_drawn = sim::hw::RenderController(chip, s.cv_source, sim::hw::Fetch::AsWritten);
      }
      s.panel_source = sim::hw::SourceController(chip, sim::hw::Output::Dfp);
      if (s.panel_source < chip.controller_count()) {
        s.panel_controller = sim::hw::RenderController(chip, s.panel_source);
        s.panel_as_drawn = sim::hw::RenderController(chip, s.panel_source, sim::hw::Fetch::AsWritten);
      }
      const std::uint32_t r[8] = {137, 138, 139, 201, 202, 203, 165, 20};
      for (int i = 0; i < 8; ++i) s.regs[i] = chip.peek(r[i]);
    });
    for (std::size_t i = 0; i < reports.size() && i < 2; ++i) s.enabled[i] = reports[i].enabled;
    return s;
  }();
  return screens;
}

// The set's box answers on the VGA connector's DDC line, so the component object learns that the set takes
// 720p. The second view's desktop (1024x768) is shown through the largest 720-line mode below it, 960x720
// centred in the 720p raster: the set shows controller 1's picture with every colour of the desktop at the
// driver's default contrast (90 % of its level, hue kept), and black beside it.
TEST(ComponentRig, TheBoxTellsTheObjectTheSetsFormatsSoTheSetShowsTheDesktopAt720p) {
  const ComponentRigScreens& s = ComponentRigBootOnce();
  ASSERT_TRUE(s.enabled[0]);
  ASSERT_TRUE(s.enabled[1]);
  EXPECT_EQ(s.panel.judgement, sim::hw::Judgement::Picture) << s.panel.reason;
  EXPECT_EQ(s.cv_source, 1u);
  ASSERT_EQ(s.cv.judgement, sim::hw::Judgement::Picture) << s.cv.reason;
  ASSERT_EQ(s.cv.width, 1280u);
  ASSERT_EQ(s.cv.height, 720u);
  // The controller's frame as it goes out: the picture between its borders, on the same raster.
  const sim::hw::Image& src = s.cv_controller;
  ASSERT_EQ(src.width, 1280u);
  ASSERT_EQ(src.height, 720u);
  EXPECT_EQ(s.cv.at(80, 360) & 0xFFFFFF, 0u);
  EXPECT_EQ(s.cv.at(1200, 360) & 0xFFFFFF, 0u);
  // Points across the desktop: its background, the windows and their contents.
  const std::uint32_t points[][2] = {{640, 20}, {300, 150}, {640, 400}, {1000, 500}, {300, 550}, {600, 610}};
  std::vector<std::uint32_t> colours;
  for (const auto& p : points) {
    const std::uint32_t want = src.at(p[0], p[1]), got = s.cv.at(p[0], p[1]);
    if (std::find(colours.begin(), colours.end(), want) == colours.end()) colours.push_back(want);
    for (int shift : {16, 8, 0}) {
      const int w = int((want >> shift) & 0xFF), g = int((got >> shift) & 0xFF);
      EXPECT_NEAR(g, w * 0.9, 4) << "at " << p[0] << "," << p[1] << std::hex << ": set 0x" << got << ", desktop 0x" << want;
    }
  }
  EXPECT_GT(colours.size(), 3u);  // a drawn desktop, not one colour
  // Both views' desktops are read in the layouts they were drawn in.
  EXPECT_TRUE(s.cv_controller.pixels == s.cv_as_drawn.pixels) << "the set shows its desktop scrambled " << std::hex
      << s.regs[0] << " " << s.regs[1] << " " << s.regs[2] << " " << s.regs[3] << " " << s.regs[4] << " " << s.regs[5]
      << " " << s.regs[6] << " " << s.regs[7];
  EXPECT_TRUE(s.panel_controller.pixels == s.panel_as_drawn.pixels) << "the panel shows its desktop scrambled";
}

// With the layer told never to lower a view's mode, the start-up clone (panel and set) cannot take
// 1024x768: the miniport refuses the first view's mode set, so its enable fails and the loader comes up in
// the nearest mode the display takes, which the panel then shows. The second view's change to 1024x768 is
// refused the same way and the view keeps its first mode. A boot of its own (about a second).
TEST(ComponentRig, ARefusedModeSetFailsTheEnableSoTheLoaderTriesTheNextMode) {
  unsigned panel_source = 99;
  sim::hw::Image panel, panel_controller;
  const std::vector<tessivo::ViewLoadReport> reports = BootRigAndDraw(
      "component",
      [&](sim::hw::Chip& chip) {
        panel_source = sim::hw::SourceController(chip, sim::hw::Output::Dfp);
        panel = sim::hw::RenderOutput(chip, sim::hw::Output::Dfp);
        if (panel_source < chip.controller_count())
          panel_controller = sim::hw::RenderController(chip, panel_source);
      },
      nullptr, {{"DALRULE_DONOTLOWERVIEW", 1}});
  ASSERT_GE(reports.size(), 2u);
  EXPECT_TRUE(reports[0].enabled);
  EXPECT_TRUE(reports[0].fallback_mode);
  EXPECT_FALSE(reports[0].width == 1024 && reports[0].height == 768);
  EXPECT_EQ(panel.judgement, sim::hw::Judgement::Picture) << panel.reason;
  EXPECT_EQ(panel_controller.width, reports[0].width);
  EXPECT_EQ(panel_controller.height, reports[0].height);
  EXPECT_TRUE(reports[1].enabled);
  EXPECT_NE(reports[1].first_mode[0], 0u);
  EXPECT_FALSE(reports[1].mode_changed);
}

}  // namespace

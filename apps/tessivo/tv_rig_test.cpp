// The "tv" rig booted with the real drivers: a CRT and an NTSC S-video set on the chip's encoder. The
// second view's desktop must reach the television through the display layer's selection and mode set,
// and the set must judge the encoder's signal a colour picture of that desktop, filtered onto its raster.
// The "component" rig, a flat panel and an HDTV set behind its box on the VGA connector, is booted the same
// way: every monitor shows its view's whole desktop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <type_traits>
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
      if constexpr (std::is_invocable_v<Capture, sim::hw::Chip&, const std::vector<tessivo::EnabledDisplay>&>)
        capture(m.pc().chip(0), displays);
      else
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

constexpr std::size_t kSetPixels = 1280 * 720;  // the largest raster of the set's formats shown here

struct ComponentRigScreens {
  std::vector<tessivo::ViewLoadReport> reports;
  unsigned cv_source = 99, panel_source = 99;
  sim::hw::Image cv, panel, panel_controller;
  // Both controllers' pictures as fetched and as fetched in the layouts they were drawn in.
  sim::hw::Image cv_controller, cv_as_drawn, panel_as_drawn;
  // The second view's desktop as the driver left it in the frame buffer (its primary, 32 bits a pixel, a
  // row of its width after another).
  std::uint32_t desktop_width = 0, desktop_height = 0;
  std::vector<std::uint32_t> desktop;
};

// One boot of the "component" rig: a flat panel and, on the VGA connector, an HDTV set behind its box.
const ComponentRigScreens& ComponentRigBootOnce() {
  static const ComponentRigScreens screens = [] {
    ComponentRigScreens s;
    s.reports = BootRigAndDraw(
        "component", [&](sim::hw::Chip& chip, const std::vector<tessivo::EnabledDisplay>& displays) {
          s.cv_source = sim::hw::SourceController(chip, sim::hw::Output::ComponentVideo);
          s.panel_source = sim::hw::SourceController(chip, sim::hw::Output::Dfp);
          s.cv = sim::hw::RenderOutput(chip, sim::hw::Output::ComponentVideo);
          s.panel = sim::hw::RenderOutput(chip, sim::hw::Output::Dfp);
          if (s.panel_source < chip.controller_count()) {
            s.panel_controller = sim::hw::RenderController(chip, s.panel_source);
            s.panel_as_drawn = sim::hw::RenderController(chip, s.panel_source, sim::hw::Fetch::AsWritten);
          }
          if (s.cv_source < chip.controller_count()) {
            s.cv_controller = sim::hw::RenderController(chip, s.cv_source);
            s.cv_as_drawn = sim::hw::RenderController(chip, s.cv_source, sim::hw::Fetch::AsWritten);
          }
          // As much of the second view's primary as the set could show (its size is the report's).
          for (const tessivo::EnabledDisplay& d : displays) {
            if (d.adapter != 1 || !d.scan_offset) continue;
            const std::span<std::uint8_t> fb = chip.frame_buffer();
            if (*d.scan_offset >= fb.size()) continue;
            const std::size_t bytes = std::min<std::uint64_t>(kSetPixels * 4, fb.size() - *d.scan_offset);
            s.desktop.resize(bytes / 4);
            std::memcpy(s.desktop.data(), fb.data() + *d.scan_offset, bytes);
          }
        });
    if (s.reports.size() >= 2) {
      s.desktop_width = s.reports[1].width, s.desktop_height = s.reports[1].height;
      if (std::uint64_t(s.desktop_width) * s.desktop_height > s.desktop.size()) s.desktop.clear();
    }
    return s;
  }();
  return screens;
}

// At start-up the panel and the set show one view together. The set takes only 480, 720 and 1080-line
// formats and has no scaler for a 768-line desktop; the demo's 1024x768 is taken at once all the same: the
// panel shows it whole, the set's controller a smaller mode, a window of it.
TEST(ComponentRig, TheFirstViewTakesTheDemosModeAtOnce) {
  const ComponentRigScreens& s = ComponentRigBootOnce();
  ASSERT_GE(s.reports.size(), 2u);
  const tessivo::ViewLoadReport& first = s.reports[0];
  ASSERT_TRUE(first.enabled);
  EXPECT_EQ(first.fallback_width, 0u) << "no other mode first";
  EXPECT_FALSE(first.fallback_mode);
  EXPECT_EQ(first.width, 1024u);
  EXPECT_EQ(first.height, 768u);
  EXPECT_EQ(s.panel.judgement, sim::hw::Judgement::Picture) << s.panel.reason;
  EXPECT_EQ(s.panel_controller.width, 1024u);
  EXPECT_EQ(s.panel_controller.height, 768u);
}

// The set's box answers on the VGA connector's DDC line, so the component object learns that the set takes
// 720p. The second view takes the demo's 1024x768; the set cannot show 768 lines, so its controller shows
// the largest 720-line mode below it, 960x720, as a window centred in the desktop (its left edge on 8
// pixels). The set shows that window on its 720p raster at the driver's default contrast (90 % of each
// level, hue kept), centred with black beside it.
TEST(ComponentRig, TheSetShowsTheMiddleOfTheSecondViewsDesktopAt720p) {
  const ComponentRigScreens& s = ComponentRigBootOnce();
  ASSERT_GE(s.reports.size(), 2u);
  const tessivo::ViewLoadReport& second = s.reports[1];
  ASSERT_TRUE(second.enabled);
  EXPECT_FALSE(second.fallback_mode);
  EXPECT_EQ(second.width, 1024u);
  EXPECT_EQ(second.height, 768u);
  EXPECT_EQ(s.cv_source, 1u);
  ASSERT_EQ(s.cv.judgement, sim::hw::Judgement::Picture) << s.cv.reason;
  ASSERT_EQ(s.cv.width, 1280u);
  ASSERT_EQ(s.cv.height, 720u);
  // The window: 960x720 (the set's controller runs a 720p raster around it).
  constexpr std::uint32_t w = 960, h = 720;
  ASSERT_FALSE(s.desktop.empty());
  const std::uint32_t left = ((s.desktop_width - w) / 2 + 7) / 8 * 8, top = (s.desktop_height - h) / 2;
  const std::uint32_t x0 = (s.cv.width - w) / 2, y0 = (s.cv.height - h) / 2;
  std::uint64_t mismatches = 0;
  std::uint32_t first_x = 0, first_y = 0;
  std::vector<std::uint32_t> colours;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t want = s.desktop[std::size_t(top + y) * s.desktop_width + left + x] & 0xFFFFFF;
      const std::uint32_t got = s.cv.at(x0 + x, y0 + y);
      if (colours.size() < 8 && std::find(colours.begin(), colours.end(), want) == colours.end()) colours.push_back(want);
      for (int shift : {16, 8, 0}) {
        const int wanted = int((want >> shift) & 0xFF), g = int((got >> shift) & 0xFF);
        if (std::abs(g - wanted * 0.9) > 4) {
          if (!mismatches++) first_x = x, first_y = y;
          break;
        }
      }
    }
  EXPECT_EQ(mismatches, 0u) << "first at " << first_x << "," << first_y;
  EXPECT_GT(colours.size(), 3u);  // a drawn desktop, not one colour
  if (x0 > 0) {
    EXPECT_EQ(s.cv.at(x0 / 2, s.cv.height / 2) & 0xFFFFFF, 0u);
    EXPECT_EQ(s.cv.at(s.cv.width - 1 - x0 / 2, s.cv.height / 2) & 0xFFFFFF, 0u);
  }
  // Both views' desktops are read in the layouts they were drawn in.
  EXPECT_TRUE(s.cv_controller.pixels == s.cv_as_drawn.pixels) << "the set shows its desktop scrambled";
  EXPECT_TRUE(s.panel_controller.pixels == s.panel_as_drawn.pixels) << "the panel shows its desktop scrambled";
}

}  // namespace

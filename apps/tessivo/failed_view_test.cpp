// The notebook rig booted with the real drivers, its second view made to fail: the miniport cannot tell
// that view's starting mode, so every display driver refuses it after the view was enabled. Enabling the
// view moved the CRT out of the first view's clone; once the drivers gave up and their handles were
// closed, the CRT must be the first view's again, and the first view's next mode set must light it with
// the first view's desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_life_steps.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "machine/rig_library.h"

namespace {

// The miniport's view-mode query, with which a display driver asks what mode its view starts in.
constexpr ULONG kQueryViewMode = 0x2320F0;

struct FailedViewScreens {
  unsigned views = 0;
  bool enabled[2] = {false, false};
  std::string refusal;       // the report's refusal of the second view
  bool mode_changed = false;  // the first view's mode change after the failure
  unsigned crt_source = 99, lcd_source = 99;
  sim::hw::Image crt, crt_controller, lcd_controller;
};

// One boot (about 1 s) serves every check of the file.
const FailedViewScreens& FailedViewBootOnce() {
  static const FailedViewScreens screens = [] {
    FailedViewScreens s;
    sim::machine::Machine m(sim::machine::ResolveRig("laptop"));
    tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      std::vector<tessivo::View> views = tessivo::PortViews(port);
      s.views = static_cast<unsigned>(views.size());
      if (views.size() != 2) return;
      // The second view's starting mode cannot be had: its drivers fail after enabling it.
      views[1].request = [port_request = views[1].request](ULONG code, void* buffer, ULONG in, ULONG out,
                                                           ULONG* information) -> ULONG {
        if (code == kQueryViewMode) {
          *information = 0;
          return ERROR_INVALID_PARAMETER;
        }
        return port_request(code, buffer, in, out, information);
      };
      const std::vector<tessivo::ViewLoadReport> reports =
          tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
            if (displays.size() != 1 || displays[0].adapter != 0) return;
            sim::gdi::DisplayDevice& first = *displays[0].device;
            // The first view's next mode set, as after any display change, then its desktop.
            s.mode_changed = tessivo_test::ChangeMode(first, 1024, 768);
            const std::filesystem::path shots = std::filesystem::path(testing::TempDir()) / "failed_view_shots";
            tessivo::DrawDesktopOn(m, 0, first, u"Tessivo, adapter 0", shots);
            m.screenshots(shots);  // what each monitor shows, for a person to look at
            sim::hw::Chip& chip = m.pc().chip(0);
            s.crt_source = sim::hw::SourceController(chip, sim::hw::Output::Crt);
            s.lcd_source = sim::hw::SourceController(chip, sim::hw::Output::Lcd);
            s.crt = sim::hw::RenderOutput(chip, sim::hw::Output::Crt);
            if (s.crt_source < chip.controller_count()) s.crt_controller = sim::hw::RenderController(chip, s.crt_source);
            if (s.lcd_source < chip.controller_count()) s.lcd_controller = sim::hw::RenderController(chip, s.lcd_source);
          });
      for (std::size_t i = 0; i < reports.size() && i < 2; ++i) s.enabled[i] = reports[i].enabled;
      if (reports.size() == 2) s.refusal = reports[1].refusal;
    });
    return s;
  }();
  return screens;
}

TEST(FailedView, TheSecondViewsDriversFail) {
  const FailedViewScreens& s = FailedViewBootOnce();
  ASSERT_EQ(s.views, 2u);
  EXPECT_TRUE(s.enabled[0]);
  EXPECT_FALSE(s.enabled[1]);
  EXPECT_NE(s.refusal, "");
  EXPECT_TRUE(s.mode_changed);
}

TEST(FailedView, TheCrtItTookShowsTheFirstViewsDesktopAgain) {
  const FailedViewScreens& s = FailedViewBootOnce();
  ASSERT_EQ(s.crt.judgement, sim::hw::Judgement::Picture) << s.crt.reason;
  EXPECT_TRUE(s.crt.signal);
  // It shows what its controller scans: the first view's desktop at that view's mode, as the panel's
  // controller scans it, the taskbar's start button standing out from the background.
  ASSERT_EQ(s.crt.width, 1024u);
  ASSERT_EQ(s.crt.height, 768u);
  EXPECT_EQ(s.crt.pixels, s.crt_controller.pixels);
  ASSERT_EQ(s.lcd_controller.width, s.crt.width);
  ASSERT_EQ(s.lcd_controller.height, s.crt.height);
  EXPECT_EQ(s.crt.pixels, s.lcd_controller.pixels);
  EXPECT_NE(s.crt.at(20, s.crt.height - 16), s.crt.at(s.crt.width / 2, s.crt.height / 3));
}

}  // namespace

// The configuration tool run on a booted rig: what its windows do must show on the monitors, drawn by the
// display driver into the chips' frame buffers.
#include "tool_run.h"
#include "tool_session.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/monitor.h"
#include "hw/scanout.h"
#include "hw/tv_set.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "nt/files.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "user/desktop.h"
#include "win/user.h"

namespace {

// What every connected monitor showed at each shot ("board0-crt" and the like).
using Monitors = std::map<std::string, sim::hw::Image>;

// A control of the foremost window (its pages included) as a shot found it.
struct ButtonSeen {
  bool checked = false;
  bool enabled = false;
  std::string text;               // its window text (an edit's number, a label)
  std::vector<std::string> rows;  // a list box's rows
};
using Buttons = std::map<int, ButtonSeen>;

// The visible controls of the foremost visible top-level window and of its visible child dialogs, by id:
// whether each is checked (a button) and enabled, its text, and a list box's rows.
Buttons ForemostButtons() {
  std::vector<std::pair<HWND, HWND>> controls;  // (holder, control)
  {
    sim::user::Desktop& d = sim::user::Desktop::current();
    std::lock_guard lk(d.mu);
    sim::user::Wnd* top = nullptr;
    for (sim::user::Wnd* w : d.top_levels)
      if (w->alive && (w->style & WS_VISIBLE)) top = w;
    std::vector<sim::user::Wnd*> holders{top};
    while (top && !holders.empty()) {
      sim::user::Wnd* h = holders.back();
      holders.pop_back();
      for (sim::user::Wnd* c : h->children) {
        if (!c->alive || !(c->style & WS_VISIBLE)) continue;
        controls.emplace_back(h->h, c->h);
        holders.push_back(c);
      }
    }
  }
  // Asked outside the desktop's lock: the answers are messages to the tool's windows.
  Buttons out;
  for (const auto& [holder, control] : controls) {
    const int id = GetDlgCtrlID(control);
    if (id <= 0) continue;
    ButtonSeen& seen = out[id];
    seen = {IsDlgButtonChecked(holder, id) == BST_CHECKED, IsWindowEnabled(control) != FALSE, {}, {}};
    char text[256] = {};
    GetWindowTextA(control, text, sizeof text);
    seen.text = text;
    char cls[32] = {};
    GetClassNameA(control, cls, sizeof cls);
    if (strcasecmp(cls, "ListBox") != 0) continue;
    const LRESULT count = SendMessageA(control, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i) {
      char row[256] = {};
      if (SendMessageA(control, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0) >= LRESULT(sizeof row)) continue;
      SendMessageA(control, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(row));
      seen.rows.emplace_back(row);
    }
  }
  return out;
}

struct Outcome {
  tessivo::ToolRun run;                // the first boot's
  std::vector<tessivo::ToolRun> runs;  // every boot's: one more after each restart
  bool ran = false;                    // every boot ran the tool
  std::map<std::string, Monitors> shots;
  std::map<std::string, Buttons> buttons;  // the foremost window's at each shot
};

// What a test does to the machine at a shot, after the shot was taken (reads its registry or files, or
// changes what a driver will meet next).
using AtShot = std::function<void(sim::machine::Machine& m, const std::string& shot)>;

// `fresh`: a new machine directory; else the machine boots again from the one the last run left. The
// directory is "tool-<rig>" unless `dir_name` names another.
Outcome RunOn(const std::string& rig, const std::string& script, bool fresh = true, const std::string& dir_name = {},
              const AtShot& at_shot = {}) {
  Outcome o;
  const std::filesystem::path dir = std::filesystem::absolute(dir_name.empty() ? "tool-" + rig : dir_name);
  if (fresh) std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const tessivo::ToolSession session =
      tessivo::RunToolSession(sim::machine::ResolveRig(rig), dir, script, [&](sim::machine::Machine& m, const std::string& shot) {
        o.buttons[shot] = ForemostButtons();
        Monitors& at = o.shots[shot];
        for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
          sim::hw::Chip& chip = m.pc().chip(i);
          for (sim::hw::Output out : sim::hw::kAllOutputs)
            if (chip.monitor(out) && chip.monitor(out)->connected())
              at[chip.name() + "-" + std::string(sim::hw::to_string(out))] = sim::hw::RenderOutput(chip, out);
        }
        if (at_shot) at_shot(m, shot);
      });
  o.ran = !session.boots.empty();
  for (const tessivo::ToolBoot& b : session.boots) {
    o.ran = o.ran && b.ran;
    o.runs.push_back(b.run);
  }
  if (!o.runs.empty()) o.run = o.runs.front();
  return o;
}

std::uint32_t Pixel(const Monitors& shot, const std::string& monitor, std::uint32_t x, std::uint32_t y) {
  const auto it = shot.find(monitor);
  if (it == shot.end() || !it->second.signal || x >= it->second.width || y >= it->second.height) return 0xDEAD;
  return it->second.pixels[std::size_t(y) * it->second.width + x];
}

constexpr std::uint32_t kBlack = 0, kWhite = 0xFFFFFF, kDesktop = 0x3A6EA5, kGreen = 0x00FF00;
// Where the rebooted run draws through the primary display's DC ("fill" in its script): the desktop's
// top-left, clear of the tool's windows.
constexpr std::uint32_t kDrawnLeft = 20, kDrawnTop = 10;

// The monitors showing a 1024 x 768 picture: every display of the rig at its start.
std::vector<std::string> Wide(const Monitors& shot) {
  std::vector<std::string> out;
  for (const auto& [name, image] : shot)
    if (image.signal && image.width == 1024 && image.height == 768) out.push_back(name);
  return out;
}

// The default rig: two boards, three monitors.
class ToolOnDefaultRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    outcome = new Outcome(RunOn("default",
                                "? click 1\n"
                                "? tray dblclick\n"
                                "shot main\n"
                                "tab Layout and Test\n"
                                "choose 1032 Checkerboard 8x8\n"
                                "click 1034\n"
                                "click 1035\n"
                                "shot checkerboard\n"
                                "click 1036\n"
                                "click 1036\n"
                                "shot ended\n"
                                "click 1002\n"
                                "shot identify\n"
                                "run 2000\n"
                                "shot identify-later\n"
                                "run 1000\n"
                                "shot identify-gone\n"
                                // Display 2's tile dropped over the left half of display 1's (the
                                // tiles are about 110 pixels wide), applied and kept.
                                "click 32769\n"
                                "drag 32769 -170 0\n"
                                "click 1009\n"
                                "shot keep\n"
                                "click 1\n"
                                "shot moved\n"
                                "tab Settings\n"
                                "choose 1012 800x600\n"
                                "click 1009\n"
                                "click 1\n"
                                "shot smaller\n"
                                // Display 3's Display Options: "Enable Overlay Theater Mode" checked and
                                // kept, which the tool writes through the driver into the adapter's key.
                                "tab Layout and Test\n"
                                "click 32770\n"
                                "command 1098\n"
                                "shot rules\n"
                                "click 1092\n"
                                "click 1\n"
                                // Display 3 turned 90 degrees on the Position page and applied: first
                                // answered No (the tool sets it upright again), then kept with Yes. A
                                // program then draws on the turned display.
                                "tab Position\n"
                                "click 1017\n"
                                "click 1009\n"
                                "shot turn-asked\n"
                                "click 2\n"
                                "shot turn-reverted\n"
                                "click 1017\n"
                                "click 1009\n"
                                "click 1\n"
                                "shot turn-kept\n"
                                "fill \\\\.\\DISPLAY3 20 10 60 40 00FF00\n"
                                "shot turn-drawn\n"
                                "tray rclick\n"
                                "menu Close\n"
                                "? answer no\n"));
    // The machine started again: the settings kept with Yes come back, display 3's turn with them. A
    // program then draws on the primary display through a DC of the display, and on display 3.
    // The tool, started again, shows what the driver reports of display 3: its rotation on the Position
    // page, its rule values in the Display Options dialog.
    rebooted = new Outcome(RunOn("default",
                                 "shot booted\n"
                                 "fill DISPLAY 20 10 60 40 00FF00\n"
                                 "shot drawn\n"
                                 "fill \\\\.\\DISPLAY3 20 10 60 40 00FF00\n"
                                 "shot turn-booted\n"
                                 "? tray dblclick\n"
                                 "tab Layout and Test\n"
                                 "click 32770\n"
                                 "tab Position\n"
                                 "shot turned\n"
                                 "command 1098\n"
                                 "shot rules\n"
                                 "click 2\n"
                                 // Display 3 set upright and kept, then turned 180 degrees and kept: the
                                 // same size in another orientation. A program then draws on it.
                                 "click 1016\n"
                                 "click 1009\n"
                                 "click 1\n"
                                 "shot upright-kept\n"
                                 "click 1018\n"
                                 "click 1009\n"
                                 "click 1\n"
                                 "shot half-kept\n"
                                 "fill \\\\.\\DISPLAY3 20 10 60 40 00FF00\n"
                                 "shot half-drawn\n",
                                 false));
  }
  static void TearDownTestSuite() {
    delete outcome;
    delete rebooted;
  }
  // The monitor showing the main window (centred on the primary display), and display 2's: the one the
  // script later sets to 800 x 600.
  static std::pair<std::string, std::string> PrimaryAndOther() {
    const Monitors& main = outcome->shots["main"];
    std::string primary, other;
    for (const std::string& m : Wide(main))
      if (Pixel(main, m, 512, 384) != kDesktop) primary = m;
    for (const auto& [name, image] : outcome->shots["smaller"])
      if (image.signal && image.width == 800) other = name;
    if (primary.empty() || other.empty() || primary == other) return {};
    return {primary, other};
  }
  // The monitor of display 3: the one whose picture the mark drawn on the turned display changed.
  static std::string ThirdMonitor() {
    const Monitors& kept = outcome->shots["turn-kept"];
    const Monitors& drawn = outcome->shots["turn-drawn"];
    for (const auto& [name, image] : drawn)
      if (Pixel(drawn, name, 1023 - 10, 20) == kGreen && Pixel(kept, name, 1023 - 10, 20) != kGreen) return name;
    return {};
  }
  static Outcome* outcome;
  static Outcome* rebooted;
};
Outcome* ToolOnDefaultRig::outcome = nullptr;
Outcome* ToolOnDefaultRig::rebooted = nullptr;

TEST_F(ToolOnDefaultRig, TheScriptRunsToTheEndAndTheToolCloses) {
  ASSERT_TRUE(outcome->ran) << "no display was enabled";
  EXPECT_TRUE(outcome->run.started);
  EXPECT_EQ(outcome->run.failure, "");
  EXPECT_TRUE(outcome->run.ended) << tessivo::FormatToolRun(outcome->run);
  ASSERT_EQ(outcome->run.devices.size(), 3u);
  EXPECT_NE(outcome->run.devices[0].find("32 bpp at (0, 0), primary"), std::string::npos) << outcome->run.devices[0];
  EXPECT_NE(outcome->run.devices[1].find("at (1024, 0)"), std::string::npos) << outcome->run.devices[1];
}

// Each device names the monitor its view shows on, as the miniport reports its children: display 2 is the
// first board's flat panel, whose EDID names it. The tool's display list shows the same names.
TEST_F(ToolOnDefaultRig, DevicesNameTheirMonitorsFromTheMonitorsEdid) {
  ASSERT_EQ(outcome->run.devices.size(), 3u);
  EXPECT_NE(outcome->run.devices[1].find(", monitor Lumeray FP17:"), std::string::npos) << outcome->run.devices[1];
  for (const std::string& d : outcome->run.devices) {
    EXPECT_EQ(d.find("Unknown Monitor"), std::string::npos) << d;
    EXPECT_EQ(d.find("no monitor"), std::string::npos) << d;
  }
  const std::vector<std::string>& rows = outcome->run.display_rows_at_shot["main"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], "2. Lumeray FP17 on ZEL Display Adapter");
}

// The main window is centred on the primary; the other monitors show only the desktop.
TEST_F(ToolOnDefaultRig, TheMainWindowShowsOnThePrimaryMonitorOnly) {
  const Monitors& main = outcome->shots["main"];
  ASSERT_EQ(Wide(main).size(), 3u);
  const auto [primary, other] = PrimaryAndOther();
  ASSERT_FALSE(primary.empty());
  EXPECT_EQ(Pixel(main, primary, 5, 5), kDesktop);
  for (const std::string& m : Wide(main)) {
    if (m == primary) continue;
    SCOPED_TRACE(m);
    EXPECT_EQ(Pixel(main, m, 512, 384), kDesktop);
    EXPECT_EQ(Pixel(main, m, 5, 5), kDesktop);
  }
}

// Cells of 128 x 96 pixels at 1024 x 768, the top-left one black, on every 32-bpp monitor; End Test takes
// them away again.
TEST_F(ToolOnDefaultRig, ACheckerboardOnAllAttachedDisplaysShowsOnEachMonitor) {
  const Monitors& shot = outcome->shots["checkerboard"];
  ASSERT_EQ(Wide(shot).size(), 3u);
  for (const std::string& monitor : Wide(shot)) {
    SCOPED_TRACE(monitor);
    EXPECT_EQ(Pixel(shot, monitor, 5, 5), kBlack);
    EXPECT_EQ(Pixel(shot, monitor, 128 + 5, 5), kWhite);
    EXPECT_EQ(Pixel(shot, monitor, 5, 96 + 5), kWhite);
    EXPECT_EQ(Pixel(shot, monitor, 128 + 5, 96 + 5), kBlack);
    EXPECT_EQ(Pixel(shot, monitor, 1023, 767), kBlack) << "the bottom-right cell (row 7, column 7)";
  }
  const Monitors& ended = outcome->shots["ended"];
  for (const std::string& monitor : Wide(ended)) EXPECT_EQ(Pixel(ended, monitor, 5, 5), kDesktop) << monitor;
}

// Identify: the display's number over the whole display, gone three virtual seconds later.
TEST_F(ToolOnDefaultRig, IdentifyShowsEachNumberAndGoes) {
  const auto [primary, other] = PrimaryAndOther();
  ASSERT_FALSE(primary.empty());
  for (const char* shot : {"identify", "identify-later"}) {
    SCOPED_TRACE(shot);
    EXPECT_EQ(Pixel(outcome->shots[shot], primary, 512, 384), kWhite) << "the stroke of the 1";
    EXPECT_EQ(Pixel(outcome->shots[shot], primary, 5, 5), kBlack);
    EXPECT_EQ(Pixel(outcome->shots[shot], other, 5, 5), kBlack);
  }
  const Monitors& gone = outcome->shots["identify-gone"];
  EXPECT_EQ(Pixel(gone, other, 512, 384), kDesktop);
  EXPECT_EQ(Pixel(gone, primary, 5, 5), kDesktop);
}

// A tile dragged left of the primary and applied puts that display at (-width, 0); a resolution chosen on
// the Settings page and kept shows on its monitor, the display staying left of the primary.
TEST_F(ToolOnDefaultRig, ADragAndAResolutionKeptShowOnTheMonitors) {
  const auto [primary, other] = PrimaryAndOther();
  ASSERT_FALSE(other.empty());
  // Display 2 as the current settings list it at each shot.
  auto second = [](const char* shot) {
    const auto& at = outcome->run.devices_at_shot[shot];
    return at.size() > 1 ? at[1] : std::string();
  };
  EXPECT_NE(second("main").find("1024x768, 32 bpp at (1024, 0)"), std::string::npos) << second("main");
  EXPECT_NE(second("keep").find("1024x768, 32 bpp at (-1024, 0)"), std::string::npos)
      << "applied while the keep question is open: " << second("keep");
  EXPECT_NE(second("moved").find("1024x768, 32 bpp at (-1024, 0)"), std::string::npos) << second("moved");
  const Monitors& smaller = outcome->shots["smaller"];
  ASSERT_TRUE(smaller.count(other));
  EXPECT_EQ(smaller.at(other).width, 800u);
  EXPECT_EQ(smaller.at(other).height, 600u);
  EXPECT_EQ(Pixel(smaller, other, 5, 5), kDesktop);
  EXPECT_EQ(Pixel(smaller, other, 799, 599), kDesktop);
  ASSERT_EQ(outcome->run.devices_at_end.size(), 3u);
  EXPECT_NE(outcome->run.devices_at_end[1].find("800x600, 32 bpp at (-800, 0)"), std::string::npos)
      << outcome->run.devices_at_end[1];
}

// What was kept with Yes survives a reboot: display 2 comes up at 800 x 600 left of the primary, on its
// monitor too.
TEST_F(ToolOnDefaultRig, TheKeptSettingsSurviveAReboot) {
  ASSERT_TRUE(rebooted->ran);
  EXPECT_EQ(rebooted->run.failure, "");
  ASSERT_EQ(rebooted->run.devices.size(), 3u);
  EXPECT_NE(rebooted->run.devices[0].find("1024x768, 32 bpp at (0, 0), primary"), std::string::npos)
      << rebooted->run.devices[0];
  EXPECT_NE(rebooted->run.devices[1].find("800x600, 32 bpp at (-800, 0)"), std::string::npos)
      << rebooted->run.devices[1];
  const auto [primary, other] = PrimaryAndOther();
  ASSERT_FALSE(other.empty());
  const Monitors& booted = rebooted->shots["booted"];
  ASSERT_TRUE(booted.count(other));
  EXPECT_EQ(booted.at(other).width, 800u);
  EXPECT_EQ(booted.at(other).height, 600u);
  EXPECT_EQ(Pixel(booted, other, 5, 5), kDesktop);
}

// A DC made for the display ("DISPLAY": the primary) draws on the driver's primary surface: the
// primary monitor shows what was drawn, and no other monitor does.
TEST_F(ToolOnDefaultRig, ADisplayDcDrawsOnThePrimaryThroughTheDriver) {
  const auto [primary, other] = PrimaryAndOther();
  ASSERT_FALSE(primary.empty());
  EXPECT_EQ(rebooted->run.failure, "");
  const Monitors& before = rebooted->shots["booted"];
  const Monitors& drawn = rebooted->shots["drawn"];
  EXPECT_EQ(Pixel(before, primary, kDrawnLeft + 5, kDrawnTop + 5), kDesktop);
  EXPECT_EQ(Pixel(drawn, primary, kDrawnLeft, kDrawnTop), kGreen);
  EXPECT_EQ(Pixel(drawn, primary, kDrawnLeft + 39, kDrawnTop + 29), kGreen) << "its last pixel";
  EXPECT_EQ(Pixel(drawn, primary, kDrawnLeft + 40, kDrawnTop + 30), kDesktop) << "past it";
  EXPECT_EQ(Pixel(drawn, primary, kDrawnLeft - 1, kDrawnTop), kDesktop) << "before it";
  for (const auto& [name, image] : drawn) {
    if (name == primary || !image.signal) continue;
    EXPECT_EQ(Pixel(drawn, name, kDrawnLeft + 5, kDrawnTop + 5), Pixel(before, name, kDrawnLeft + 5, kDrawnTop + 5))
        << name;
  }
}

// The tool started after the reboot knows display 3's rotation and rule values only from the driver's
// answers (the rotation read through the driver's rotation request, the rules through its registry
// read). The Position page's quarter buttons are enabled only when the driver answered, with the
// rotation it reported checked (1: the quarter turn kept before the reboot). The rule written through
// the driver before the reboot is checked in the Display Options dialog; the others are as they were.
TEST_F(ToolOnDefaultRig, TheToolShowsTheRotationAndRuleValuesTheDriverReports) {
  constexpr int kRotate0 = 1016, kRotate90 = 1017, kTheater = 1092;
  constexpr int kRuleBoxes[] = {1084, 1085, 1087, 1088, 1092, 1093, 1106, 1107, 1108, 1109};
  ASSERT_EQ(rebooted->run.failure, "") << tessivo::FormatToolRun(rebooted->run);
  Buttons& turned = rebooted->buttons["turned"];
  for (int id = kRotate0; id < kRotate0 + 4; ++id) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(turned.count(id)) << "the Position page is not showing";
    EXPECT_TRUE(turned[id].enabled) << "the driver's rotation was not read";
    EXPECT_EQ(turned[id].checked, id == kRotate90);
  }
  Buttons& before = outcome->buttons["rules"];
  Buttons& after = rebooted->buttons["rules"];
  for (int id : kRuleBoxes) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(before.count(id) && after.count(id)) << "the Display Options dialog is not showing";
    EXPECT_EQ(after[id].checked, id == kTheater ? true : before[id].checked);
  }
  EXPECT_FALSE(before[kTheater].checked) << "the value before it was written";
}

// Display 3 turned 90 degrees from the tool: the driver is asked to turn, then the turned size is applied.
// While the keep question is open the display shows the desktop turned (768 x 1024 on a 1024 x 768
// picture); No sets it upright again and the driver reports 0; kept with Yes, the driver reports rotation 1
// and the Position page shows 90 degrees checked. A mark a program draws at (20, 10)-(60, 40) of the turned
// desktop lands where the quarter turn puts it on the monitor: desktop (x, y) at picture (1023 - y, x).
TEST_F(ToolOnDefaultRig, ADisplayTurnedFromTheToolShowsTurnedAndComesBackUpright) {
  constexpr int kRotate0 = 1016, kRotate90 = 1017;
  ASSERT_EQ(outcome->run.failure, "") << tessivo::FormatToolRun(outcome->run);
  auto third = [](const char* shot) {
    const auto& at = outcome->run.devices_at_shot[shot];
    return at.size() > 2 ? at[2] : std::string();
  };
  const std::string monitor = ThirdMonitor();
  ASSERT_FALSE(monitor.empty()) << "no monitor shows the mark where the turn puts it; display 3: " << third("turn-kept");
  const Monitors& drawn = outcome->shots["turn-drawn"];

  EXPECT_NE(third("turn-asked").find("768x1024, 32 bpp"), std::string::npos) << third("turn-asked");
  const Monitors& asked = outcome->shots["turn-asked"];
  ASSERT_TRUE(asked.count(monitor));
  EXPECT_EQ(asked.at(monitor).width, 1024u) << "the monitor's picture keeps its size; the desktop is turned on it";
  EXPECT_EQ(asked.at(monitor).height, 768u);
  EXPECT_EQ(Pixel(asked, monitor, 5, 5), kDesktop);

  EXPECT_NE(third("turn-reverted").find("1024x768, 32 bpp"), std::string::npos) << third("turn-reverted");
  Buttons& reverted = outcome->buttons["turn-reverted"];
  ASSERT_TRUE(reverted.count(kRotate0)) << "the Position page is not showing";
  EXPECT_TRUE(reverted[kRotate0].checked) << "the driver reports the display upright again";
  EXPECT_FALSE(reverted[kRotate90].checked);

  EXPECT_NE(third("turn-kept").find("768x1024, 32 bpp"), std::string::npos) << third("turn-kept");
  Buttons& turned = outcome->buttons["turn-kept"];
  ASSERT_TRUE(turned.count(kRotate90));
  EXPECT_TRUE(turned[kRotate90].checked) << "the driver reports rotation 1";
  EXPECT_FALSE(turned[kRotate0].checked);

  // The mark: its corners where the turn puts them, nothing where an upright desktop would have it.
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 10, 20), kGreen);
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 39, 59), kGreen) << "the mark's last pixel (59, 39)";
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 40, 59), kDesktop) << "past its last row";
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 10, 60), kDesktop) << "past its last column";
  EXPECT_EQ(Pixel(drawn, monitor, 25, 15), kDesktop) << "where the upright desktop would show it";
}

// The quarter turn kept with Yes survives a reboot: display 3 comes up turned (768 x 1024, the mark drawn
// after the boot where the turn puts it) and the driver answers rotation 1 (the Position page above).
TEST_F(ToolOnDefaultRig, AKeptTurnComesBackTurnedAfterAReboot) {
  ASSERT_EQ(rebooted->run.failure, "") << tessivo::FormatToolRun(rebooted->run);
  ASSERT_EQ(rebooted->run.devices.size(), 3u);
  EXPECT_NE(rebooted->run.devices[2].find("768x1024, 32 bpp"), std::string::npos) << rebooted->run.devices[2];
  const std::string monitor = ThirdMonitor();
  ASSERT_FALSE(monitor.empty());
  const Monitors& booted = rebooted->shots["booted"];
  const Monitors& drawn = rebooted->shots["turn-booted"];
  ASSERT_TRUE(booted.count(monitor));
  EXPECT_EQ(booted.at(monitor).width, 1024u);
  EXPECT_EQ(booted.at(monitor).height, 768u);
  EXPECT_EQ(Pixel(booted, monitor, 1023 - 10, 20), kDesktop);
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 10, 20), kGreen);
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 39, 59), kGreen) << "the mark's last pixel (59, 39)";
  EXPECT_EQ(Pixel(drawn, monitor, 25, 15), kDesktop) << "where the upright desktop would show it";
}

// Turned 180 degrees from the upright display and kept: the size stays 1024 x 768, the desktop shows upside
// down. The mark at (20, 10)-(60, 40) lands at picture (1023 - x, 767 - y).
TEST_F(ToolOnDefaultRig, AHalfTurnFromTheToolShowsTheDesktopUpsideDown) {
  constexpr int kRotate0 = 1016, kRotate180 = 1018;
  ASSERT_EQ(rebooted->run.failure, "") << tessivo::FormatToolRun(rebooted->run);
  const auto& at = rebooted->run.devices_at_shot["half-kept"];
  ASSERT_EQ(at.size(), 3u);
  EXPECT_NE(at[2].find("1024x768, 32 bpp"), std::string::npos) << at[2];
  EXPECT_TRUE(rebooted->buttons["upright-kept"][kRotate0].checked);
  EXPECT_TRUE(rebooted->buttons["half-kept"][kRotate180].checked) << "the driver reports rotation 2";
  const std::string monitor = ThirdMonitor();
  ASSERT_FALSE(monitor.empty());
  const Monitors& kept = rebooted->shots["half-kept"];
  const Monitors& drawn = rebooted->shots["half-drawn"];
  EXPECT_EQ(Pixel(kept, monitor, 1023 - 20, 767 - 10), kDesktop);
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 20, 767 - 10), kGreen);
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 59, 767 - 39), kGreen) << "the mark's last pixel (59, 39)";
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 60, 767 - 39), kDesktop) << "past its last column";
  EXPECT_EQ(Pixel(drawn, monitor, 1023 - 59, 767 - 40), kDesktop) << "past its last row";
  EXPECT_EQ(Pixel(drawn, monitor, 25, 15), kDesktop) << "where the upright desktop would show it";
}

// A display made unattached in the tool and kept goes dark: its driver is disabled, so its monitor gets
// no signal while the others keep the desktop; attached again and kept, it shows the desktop anew. Display
// 2 is the first view of the two-controller board, display 3 the board's second view.
TEST(ToolDetach, ADetachedDisplayGoesDarkAndAttachedAgainShowsTheDesktop) {
  std::string script = "? click 1\n? tray dblclick\nshot main\n";
  for (const char* tile : {"32769", "32770"})
    script += std::string("click ") + tile + "\nclick 1029\nclick 1009\nclick 1\nshot detached-" + tile +
              "\nclick 1028\nclick 1009\nclick 1\nshot attached-" + tile + "\n";
  const Outcome o = RunOn("default", script, true, "tool-detach");
  ASSERT_TRUE(o.ran);
  EXPECT_EQ(o.run.failure, "");
  ASSERT_EQ(Wide(o.shots.at("main")).size(), 3u);
  for (const auto& [tile, display] : {std::pair{"32769", 1u}, std::pair{"32770", 2u}}) {
    SCOPED_TRACE(display + 1);
    const Monitors& off = o.shots.at(std::string("detached-") + tile);
    const Monitors& on = o.shots.at(std::string("attached-") + tile);
    const auto& listed_off = o.run.devices_at_shot.at(std::string("detached-") + tile);
    const auto& listed_on = o.run.devices_at_shot.at(std::string("attached-") + tile);
    ASSERT_EQ(listed_off.size(), 3u);
    ASSERT_EQ(listed_on.size(), 3u);
    EXPECT_NE(listed_off[display].find("detached"), std::string::npos) << listed_off[display];
    EXPECT_NE(listed_on[display].find("1024x768, 32 bpp at"), std::string::npos) << listed_on[display];
    std::vector<std::string> dark;
    for (const auto& [name, image] : off)
      if (!image.signal) dark.push_back(name);
    EXPECT_EQ(dark.size(), 1u) << "only the detached display's monitor goes dark";
    EXPECT_EQ(Wide(off).size(), 2u);
    EXPECT_EQ(Wide(on).size(), 3u) << "attached again, every monitor shows a desktop";
    for (const std::string& name : dark) EXPECT_EQ(Pixel(on, name, 5, 5), kDesktop) << name;
  }
}

// What the demo's desktop drawn across an array did on a machine booted from `dir` (the default rig).
struct ArrayRedrawn {
  bool drawn = false;
  std::string report;                        // the drawing's report lines
  std::map<std::string, std::uint64_t> faults;  // per chip: its command processor's faults
  Monitors shown;                            // every connected monitor after the drawing
};

ArrayRedrawn DrawOnSavedArray(const std::filesystem::path& dir) {
  ArrayRedrawn out;
  sim::machine::Machine m(sim::machine::ResolveRig("default"), dir);
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      for (const tessivo::EnabledDisplay& d : displays) {
        if (d.members.empty() || !d.device) continue;
        std::vector<std::size_t> chips;
        for (ULONG a : d.members) {
          const auto v = std::find_if(views.begin(), views.end(), [&](const tessivo::View& x) { return x.adapter == a; });
          if (v == views.end()) return;
          if (const std::optional<std::size_t> c = tessivo::ChipIndexAt(m, v->bus, v->device)) chips.push_back(*c);
        }
        out.report = tessivo::DrawDesktopOnArray(m, chips, d.columns, d.rows, d.x_overlap, d.y_overlap, *d.device,
                                                 u"array", dir / "redrawn");
        out.drawn = true;
      }
      for (std::size_t i = 0; i < m.pc().chip_count(); ++i) {
        sim::hw::Chip& chip = m.pc().chip(i);
        out.faults[chip.name()] = chip.cp().counters().all_faults();
        for (sim::hw::Output o : sim::hw::kAllOutputs)
          if (chip.monitor(o) && chip.monitor(o)->connected())
            out.shown[chip.name() + "-" + std::string(sim::hw::to_string(o))] = sim::hw::RenderOutput(chip, o);
      }
    });
  });
  return out;
}

// A display taken off the desktop and kept stays off at the next boot: the start report counts the
// displays the desktop starts with, not the one its kept settings take off again.
TEST(ToolDetach, TheNextBootCountsOnlyTheDisplaysLeftOnTheDesktop) {
  const std::filesystem::path dir = std::filesystem::absolute("tool-detach-count");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const sim::hw::RigDesc rig = sim::machine::ResolveRig("default");
  const tessivo::ToolSession first =
      tessivo::RunToolSession(rig, dir, "? click 1\n? tray dblclick\nclick 32769\nclick 1029\nclick 1009\nclick 1\n");
  ASSERT_EQ(first.boots.size(), 1u);
  EXPECT_NE(tessivo::FormatToolSession(first).find("displays the driver enabled: 3\n"), std::string::npos);
  const tessivo::ToolSession next = tessivo::RunToolSession(rig, dir, "\n");
  ASSERT_EQ(next.boots.size(), 1u);
  ASSERT_TRUE(next.boots[0].ran);
  ASSERT_EQ(next.boots[0].run.devices.size(), 3u);
  EXPECT_NE(next.boots[0].run.devices[1].find("detached"), std::string::npos) << next.boots[0].run.devices[1];
  const std::string report = tessivo::FormatToolSession(next);
  EXPECT_NE(report.find("displays the driver enabled: 2\n"), std::string::npos) << report;
}

// Display 3 (the two-controller board's second function) taken off the desktop, then allocated to display
// 1's MultiScreen array beside it (2 x 1) and the restart answered Yes. At the second boot the array spans
// display 1's board and that view: the member's monitors keep their signal (its own handle, opened and
// closed to list its modes, does not reset the view the array set) and show the array's right half, and
// the board's first view is left detached, its chip's memory manager being the array driver's: the machine
// shuts down cleanly.
TEST(ToolArrayOfASecondView, TheArrayBootKeepsTheMemberLitAndShutsDownCleanly) {
  const Outcome o = RunOn("default",
                          "? click 1\n"
                          "? tray dblclick\n"
                          "click 32770\n"
                          "click 1029\n"
                          "click 1009\n"
                          "click 1\n"
                          "click 32768\n"
                          "command 2028\n"
                          "click 1094\n"
                          "row 1000 3\n"
                          "click 1002\n"
                          "arrow 1007 up\n"
                          "click 1\n"
                          "shot booted\n",
                          true, "tool-array-second-view");
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.runs.size(), 2u);
  EXPECT_TRUE(o.runs[0].restart);
  const tessivo::ToolRun& after = o.runs[1];
  EXPECT_EQ(after.failure, "");
  ASSERT_EQ(after.devices.size(), 3u);
  EXPECT_NE(after.devices[0].find("2048x768, 32 bpp at (0, 0), primary"), std::string::npos) << after.devices[0];
  EXPECT_NE(after.devices[1].find("detached"), std::string::npos) << after.devices[1];
  EXPECT_NE(after.devices[2].find("detached"), std::string::npos) << after.devices[2];
  const Monitors& booted = o.shots.at("booted");
  for (const char* monitor : {"board0-crt", "board0-dfp", "board1-crt"}) {
    SCOPED_TRACE(monitor);
    ASSERT_TRUE(booted.count(monitor));
    EXPECT_TRUE(booted.at(monitor).signal) << booted.at(monitor).reason;
    EXPECT_EQ(booted.at(monitor).width, 1024u);
  }
  EXPECT_EQ(Pixel(booted, "board1-crt", 5, 5), kDesktop) << "the array's left board";
  for (const char* monitor : {"board0-crt", "board0-dfp"})
    EXPECT_EQ(Pixel(booted, monitor, 5, 5), kDesktop) << monitor << ": the array's right board";

  // The machine booted again from the registry the tool left: the demo's desktop drawn across the array
  // reaches the member's board through its own command processor (its ring lies in the chip's AGP
  // window), its read-backs complete, and each board shows its part as the engine's renderer draws it.
  const ArrayRedrawn again = DrawOnSavedArray(std::filesystem::absolute("tool-array-second-view"));
  ASSERT_TRUE(again.drawn);
  EXPECT_NE(again.report.find("checked:    every call matches the engine's renderer pixel for pixel"),
            std::string::npos)
      << again.report;
  EXPECT_EQ(again.report.find("did not finish"), std::string::npos) << again.report;
  EXPECT_EQ(again.report.find("no controller shows"), std::string::npos) << again.report;
  for (const auto& [chip, faults] : again.faults) EXPECT_EQ(faults, 0u) << chip << "'s command processor";
  for (const char* monitor : {"board0-crt", "board0-dfp", "board1-crt"}) {
    ASSERT_TRUE(again.shown.count(monitor)) << monitor;
    EXPECT_TRUE(again.shown.at(monitor).signal) << monitor;
  }
  EXPECT_EQ(again.shown.at("board0-crt").pixels, again.shown.at("board0-dfp").pixels) << "both show the member's view";
}

// The notebook rig: the board's second view, made by its miniport on the same function, shows on the CRT
// once its mode is set; a program lists that monitor on the second display, from its EDID.
TEST(ToolOnLaptopRig, TheSecondViewListsTheCrtItShowsOn) {
  const Outcome o = RunOn("laptop", "? click 1\n");
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.run.devices.size(), 2u);
  EXPECT_NE(o.run.devices[0].find("monitor Panel 14:"), std::string::npos) << o.run.devices[0];
  EXPECT_NE(o.run.devices[1].find("monitor Varnholt V19:"), std::string::npos) << o.run.devices[1];
}

// The TV rig: the tool finds the television through the driver's display-layer requests (the view's
// controllers, the controller's display types, each display's kind) and reads its adjustments and their
// ranges from the layer. The TV Out page is offered; on the television's display its Default button and
// the controls the layer gives a step are enabled, on the CRT's display (whose controller drives no TV)
// the Default button is not.
TEST(ToolOnTvRig, TheTvPageShowsTheTelevisionTheLayerReportsOnItsOwnDisplayOnly) {
  constexpr int kDisplay1 = 32768, kDisplay2 = 32769;
  constexpr int kDefault = 1080, kFormat = 1081, kPositionArrows[] = {1071, 1072}, kSizeArrows[] = {1075, 1076};
  const Outcome o = RunOn("tv",
                          "? click 1\n"
                          "? tray dblclick\n"
                          "tab TV Out\n"
                          "click " + std::to_string(kDisplay2) + "\n"
                          "shot tv\n"
                          "click " + std::to_string(kDisplay1) + "\n"
                          "shot crt\n");
  ASSERT_TRUE(o.ran) << tessivo::FormatToolRun(o.run);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  const Buttons& tv = o.buttons.at("tv");
  const Buttons& crt = o.buttons.at("crt");
  ASSERT_TRUE(tv.count(kDefault) && crt.count(kDefault)) << "the TV Out page is not offered";
  EXPECT_TRUE(tv.at(kDefault).enabled) << "the television's display was not found through the layer";
  EXPECT_FALSE(crt.at(kDefault).enabled) << "the CRT's controller drives no television";
  for (int id : kPositionArrows) EXPECT_TRUE(tv.count(id) && tv.at(id).enabled) << id << ": the layer's range has a step";
  for (int id : kSizeArrows) EXPECT_TRUE(tv.count(id) && tv.at(id).enabled) << id << ": the layer's range has a step";
  EXPECT_TRUE(tv.count(kFormat) && tv.at(kFormat).enabled);
}

// The array rig: Sembrile spans the four boards; its members are listed detached. MultiScreen switched off
// in the tool asks for a restart, answered Yes: the machine restarts and the script goes on after the boot,
// where each board comes up on its own, on Torquine. Switched on again as 2 x 2, the next restart brings the
// array back.
TEST(ToolOnArrayRig, MultiScreenOffGivesEachBoardItsOwnDisplayAndOnAgainSpansThem) {
  const Outcome o = RunOn("array",
                          "? click 1\n"
                          "? tray dblclick\n"
                          "tab Layout and Test\n"
                          "click 1034\n"
                          "click 1035\n"
                          "shot pattern\n"
                          "click 1036\n"
                          "click 1036\n"
                          "tab Settings\n"
                          "command 2028\n"
                          "shot multiscreen\n"
                          "click 1094\n"
                          "click 1\n"
                          // The second boot: each board on its own.
                          "shot booted\n"
                          // Back on as 2 x 2: displays 2-4 detached and kept first (only unattached
                          // displays can be allocated), then allocated to display 1's array with
                          // MultiScreen on. The miniport keeps the record through the video port (binary
                          // values).
                          "? tray dblclick\n"
                          "click 32769\nclick 1029\n"
                          "click 32770\nclick 1029\n"
                          "click 32771\nclick 1029\n"
                          "click 1009\n"
                          "click 1\n"
                          "click 32768\n"
                          "command 2028\n"
                          "click 1094\n"
                          "row 1000 2\nrow 1000 3\nrow 1000 4\n"
                          "click 1002\n"
                          "arrow 1007 up\n"
                          "arrow 1008 up\n"
                          "shot allocated\n"
                          "click 1\n"
                          // The third boot: the array spans the boards again.
                          "shot spanned\n");
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.runs.size(), 3u) << "two restarts";
  const tessivo::ToolRun& off = o.runs[0];
  EXPECT_EQ(off.failure, "");
  EXPECT_TRUE(off.restart);
  ASSERT_EQ(off.devices.size(), 4u);
  EXPECT_NE(off.devices[0].find("2016x1536, 32 bpp at (0, 0), primary"), std::string::npos) << off.devices[0];
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(off.devices[i].find("detached"), std::string::npos) << off.devices[i];
  // The test pattern covers the whole desktop: the last board's lower right corner, drawn last, shows it
  // as the upper right board's corner does (its chip finished before the shot), not the desktop behind.
  const Monitors& pattern = o.shots.at("pattern");
  for (const auto& [x, y] : {std::pair{1020u, 760u}, std::pair{600u, 700u}, std::pair{1000u, 530u}}) {
    SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(y));
    EXPECT_NE(Pixel(pattern, "board3-crt", x, y), kDesktop);
  }
  EXPECT_EQ(Pixel(pattern, "board3-crt", 1020, 760), Pixel(pattern, "board1-crt", 1020, 760));

  const tessivo::ToolRun& after = o.runs[1];
  EXPECT_EQ(after.failure, "");
  EXPECT_TRUE(after.notes.empty()) << after.notes.front();
  EXPECT_TRUE(after.restart);
  ASSERT_EQ(after.devices.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(after.devices[i]);
    EXPECT_NE(after.devices[i].find("1024x768, 32 bpp at (" + std::to_string(1024 * i) + ", 0)"), std::string::npos);
  }
  EXPECT_EQ(Wide(o.shots.at("booted")).size(), 4u) << "every board shows a 1024 x 768 desktop of its own";

  const tessivo::ToolRun& spanned = o.runs[2];
  EXPECT_EQ(spanned.failure, "");
  EXPECT_FALSE(spanned.restart);
  ASSERT_EQ(spanned.devices.size(), 4u);
  EXPECT_NE(spanned.devices[0].find("2016x1536, 32 bpp at (0, 0), primary"), std::string::npos) << spanned.devices[0];
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(spanned.devices[i].find("detached"), std::string::npos) << spanned.devices[i];
  EXPECT_EQ(Wide(o.shots.at("spanned")).size(), 4u) << "each board shows its quarter of the array";
}

// A step that cannot be taken ends the run with its line and the reason; "?" lets a step fail.
TEST(ToolScript, ABadStepStopsTheRunWithItsLine) {
  const struct {
    const char* script;
    const char* failure;
  } cases[] = {
      {"? click 1\n? tray dblclick\n? click 4242\nchoose 1015 no such row\n",
       "script line 4 (choose 1015 no such row): control 1015 has no row \"no such row\""},
      {"? click 1\n? tray dblclick\ntab Nowhere\n", "script line 3 (tab Nowhere): no tab \"Nowhere\" (the window has 4)"},
      {"command 70000\n", "script line 1 (command 70000): command needs a command id (0..65535)"},
      {"shot\n", "script line 1 (shot): shot needs a name"},
      {"frobnicate\n", "script line 1 (frobnicate): unknown step frobnicate"},
      {"restart maybe\n", "script line 1 (restart maybe): restart needs yes or no"},
      {"fill DISPLAY 0 0 10 10 green\n",
       "script line 1 (fill DISPLAY 0 0 10 10 green): fill needs a display (DISPLAY for the primary, or "
       "\\\\.\\DISPLAYn), left top right bottom and a colour RRGGBB"},
      {"fill \\\\.\\DISPLAY9 0 0 10 10 00FF00\n",
       "script line 1 (fill \\\\.\\DISPLAY9 0 0 10 10 00FF00): no display \\\\.\\DISPLAY9"},
  };
  // One boot serves every case: each script is a run of the tool of its own on the enabled displays.
  const std::filesystem::path dir = std::filesystem::absolute("tool-script");
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  sim::machine::Machine m(sim::machine::ResolveRig("single"), dir);
  tessivo::ToolBoot boot;
  const bool ran = tessivo::BootForTool(m, boot, [&](const std::vector<tessivo::EnabledDisplay>& displays,
                                                     const tessivo::ChipOf& chip_of) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.script);
      const tessivo::ToolRun run = tessivo::RunTool(m, displays, chip_of, c.script, dir / "tool");
      EXPECT_TRUE(run.started) << run.failure;
      EXPECT_EQ(run.failure, c.failure);
    }
  });
  EXPECT_TRUE(ran) << "no display was enabled";
}

// The default rig's display 2 (board0's first head, "Device1") and display 3 (its second head, "Device2").
constexpr char kFirstHeadTile[] = "32769", kSecondHeadTile[] = "32770";

// The Position page after a drop shows where the layout pass left the display: applied as it stands, the
// display goes there; an arrow click on the page then moves it one pixel from there. Tile 2 dropped a
// little over tile 1 is put back by the pass; dropped over its middle, it trades places with display 1.
TEST(ToolLayoutPass, ThePositionPageShowsWhereThePassLeftTheDisplay) {
  const struct {
    const char* drag;
    const char* x;
    const char* y;
  } cases[] = {{"-40 0", "1024", "0"}, {"-100 0", "-1024", "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drag);
    const Outcome o = RunOn("default",
                            std::string("? click 1\n? tray dblclick\ntab Position\nclick ") + kFirstHeadTile +
                                "\ndrag " + kFirstHeadTile + " " + c.drag +
                                "\nshot dropped\n"
                                "arrow 1004 up\n"
                                "shot nudged\n"
                                "click 1009\nclick 1\nshot applied\n",
                            true, "tool-pass");
    ASSERT_TRUE(o.ran);
    ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
    const Buttons& dropped = o.buttons.at("dropped");
    ASSERT_TRUE(dropped.count(1003) && dropped.count(1005)) << "the Position page is not showing";
    EXPECT_EQ(dropped.at(1003).text, c.x);
    EXPECT_EQ(dropped.at(1005).text, c.y);
    EXPECT_EQ(o.buttons.at("nudged").at(1003).text, std::to_string(std::stoi(c.x) + 1));
    const auto& applied = o.run.devices_at_shot.at("applied");
    ASSERT_EQ(applied.size(), 3u);
    const std::string at = "at (" + std::to_string(std::stoi(c.x) + 1) + ", " + c.y + ")";
    EXPECT_NE(applied[1].find(at), std::string::npos) << applied[1];
  }
}

// The registry key of adapter `n` of a booted rig.
std::u16string KeyOf(unsigned n) {
  const std::string k = sim::machine::Machine::DeviceKey(n);
  return std::u16string(k.begin(), k.end());
}

// A size as the miniport's refused-rotation list holds it: width and height in big-endian BCD.
std::vector<std::uint8_t> BcdSize(unsigned w, unsigned h) {
  auto bcd = [](unsigned v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | v % 10); };
  return {bcd(w / 100), bcd(w), bcd(h / 100), bcd(h)};
}

// A turn the driver refuses after one it took: the page shows the rotation in effect with nothing pending,
// and the driver holds it too, so the next mode set of the display (800 x 600, applied and kept) shows it
// upright. Display 3 is turned 90 degrees (taken), then its adapter refuses 1024 x 768 turned, so 180
// degrees is refused.
TEST(ToolRotation, ARefusedTurnAfterATakenOneLeavesTheDriverWhereThePageIs) {
  const Outcome o = RunOn("default",
                          std::string("? click 1\n? tray dblclick\ntab Position\nclick ") + kSecondHeadTile +
                              "\n"
                              "click 1017\n"
                              "shot turned\n"
                              "click 1018\n"
                              "shot refused\n"
                              "tab Settings\n"
                              "choose 1012 800x600\n"
                              "click 1009\n"
                              "click 1\n"
                              "shot applied\n",
                          true, "tool-refused-turn", [](sim::machine::Machine& m, const std::string& shot) {
                            // The sizes the head's miniport refuses to turn, kept in the head's own key.
                            if (shot == "turned")
                              m.kernel().registry().set_binary(KeyOf(2), u"NotSupportedRotationModes", BcdSize(1024, 768));
                          });
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  constexpr int kRotate0 = 1016, kRotate90 = 1017, kRotate180 = 1018;
  EXPECT_TRUE(o.buttons.at("turned").at(kRotate90).checked);
  const Buttons& refused = o.buttons.at("refused");
  EXPECT_TRUE(refused.at(kRotate0).checked) << "the rotation in effect, pending again";
  EXPECT_FALSE(refused.at(kRotate180).checked);
  const auto& applied = o.run.devices_at_shot.at("applied");
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_NE(applied[2].find("800x600, 32 bpp"), std::string::npos) << applied[2];
}

// A turn a layout file or "Copy selected settings to all Displays" sends that the driver refuses is taken
// back: the display stays upright with its size, the Position page shows 0 degrees, and the copy says that
// not every display took the settings. Display 3's adapter refuses 1024 x 768 turned (a file turning it);
// display 2's refuses 768 x 1024 (display 3's turned mode copied to every display).
TEST(ToolRotation, ATurnFromAFileOrACopyThatTheDriverRefusesIsTakenBack) {
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\turned.dlf";
  const Outcome file = RunOn(
      "default",
      std::string("? click 1\n? tray dblclick\nshot write\ntab Layout and Test\nfile ") + kFile +
          "\nclick 1040\n"
          "click " + kSecondHeadTile + "\n"
          "tab Position\n"
          "shot loaded\n"
          "click 1009\nclick 1\nshot applied\n",
      true, "tool-refused-file-turn", [&](sim::machine::Machine& m, const std::string& shot) {
        if (shot != "write") return;
        m.kernel().registry().set_binary(KeyOf(2), u"NotSupportedRotationModes", BcdSize(1024, 768));
        const std::string text =
            "[Global]\r\nDisplayCount=3\r\n"
            "[Display1]\r\nAttachment=2\r\n"
            "[Display2]\r\nAttachment=1\r\n"
            "[Display3]\r\nPelsWidth=768\r\nPelsHeight=1024\r\nRotation=1\r\nAttachment=1\r\n";
        m.kernel().files().write_file(kFile, std::vector<std::uint8_t>(text.begin(), text.end()));
      });
  ASSERT_TRUE(file.ran);
  ASSERT_EQ(file.run.failure, "") << tessivo::FormatToolRun(file.run);
  constexpr int kRotate0 = 1016, kRotate90 = 1017;
  EXPECT_TRUE(file.buttons.at("loaded").at(kRotate0).checked);
  EXPECT_FALSE(file.buttons.at("loaded").at(kRotate90).checked);
  ASSERT_EQ(file.run.devices_at_shot.at("applied").size(), 3u);
  EXPECT_NE(file.run.devices_at_shot.at("applied")[2].find("1024x768, 32 bpp"), std::string::npos)
      << file.run.devices_at_shot.at("applied")[2];

  const Outcome copy = RunOn("default",
                             std::string("? click 1\n? tray dblclick\ntab Position\nclick ") + kSecondHeadTile +
                                 "\nclick 1017\n"
                                 "shot turned\n"
                                 "tab Layout and Test\n"
                                 "click 1038\n"
                                 "shot refused\n"
                                 "answer ok\n"
                                 "click " + kFirstHeadTile + "\n"
                                 "tab Position\n"
                                 "shot second\n",
                             true, "tool-refused-copy-turn", [](sim::machine::Machine& m, const std::string& shot) {
                               if (shot == "turned")
                                 m.kernel().registry().set_binary(KeyOf(1), u"NotSupportedRotationModes", BcdSize(768, 1024));
                             });
  ASSERT_TRUE(copy.ran);
  ASSERT_EQ(copy.run.failure, "") << tessivo::FormatToolRun(copy.run);
  EXPECT_EQ(copy.buttons.at("refused").count(IDOK), 1u) << "the refusal is said";
  const Buttons& second = copy.buttons.at("second");
  EXPECT_TRUE(second.at(kRotate0).checked) << "display 2 stays upright";
  EXPECT_FALSE(second.at(kRotate90).checked);
}

// A value of an INI-form file: the text after "KEY=" in [SECTION], or nullopt.
std::optional<std::string> IniValue(const std::vector<std::uint8_t>& file, const std::string& section,
                                    const std::string& key) {
  std::istringstream in(std::string(file.begin(), file.end()));
  std::string line, at;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      at = line.substr(1, line.find(']') - 1);
    } else if (at == section && line.rfind(key + "=", 0) == 0) {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

// A layout file whose "Attachment" is none of 0, 1 and 2 leaves that display attached as it is and loads
// the rest: display 2 goes left of the primary, display 3 (attachment 7) stays attached beside it.
TEST(ToolLayoutFile, AnUnknownAttachmentLeavesTheDisplayAsItIs) {
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\odd.dlf";
  const Outcome o = RunOn("default",
                          std::string("? click 1\n? tray dblclick\nshot write\ntab Layout and Test\nfile ") + kFile +
                              "\n"
                              "click 1040\n"
                              "shot loaded\n"
                              "click 1009\n"
                              "click 1\n"
                              "shot applied\n",
                          true, "tool-layout-file", [&](sim::machine::Machine& m, const std::string& shot) {
                            if (shot != "write") return;
                            const std::string text =
                                "[Global]\r\nDisplayCount=3\r\n"
                                "[Display1]\r\nPositionX=0\r\nPositionY=0\r\nAttachment=2\r\n"
                                "[Display2]\r\nPositionX=-1024\r\nPositionY=0\r\nAttachment=1\r\n"
                                "[Display3]\r\nPositionX=1024\r\nPositionY=0\r\nAttachment=7\r\n";
                            m.kernel().files().write_file(kFile, std::vector<std::uint8_t>(text.begin(), text.end()));
                          });
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  const auto& applied = o.run.devices_at_shot.at("applied");
  ASSERT_EQ(applied.size(), 3u);
  EXPECT_NE(applied[0].find("at (0, 0), primary"), std::string::npos) << applied[0];
  EXPECT_NE(applied[1].find("at (-1024, 0)"), std::string::npos) << applied[1];
  EXPECT_NE(applied[2].find("at (1024, 0)"), std::string::npos) << applied[2];
}

// Saving a layout over a file that exists asks first: No keeps the old file, Yes replaces it. Display 2 is
// set to 800 x 600 between the saves.
TEST(ToolLayoutFile, SavingOverALayoutAsksFirst) {
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\desk.dlf";
  std::map<std::string, std::optional<std::string>> width;  // display 2's "PelsWidth" in the file, by shot
  const std::string save = std::string("tab Layout and Test\nfile ") + kFile + "\nclick 1039\n";
  const Outcome o = RunOn("default",
                          "? click 1\n? tray dblclick\n" + save +
                              "shot first\n"
                              "click " + kFirstHeadTile + "\n"
                              "tab Settings\n"
                              "choose 1012 800x600\n"
                              "click 1009\n"
                              "click 1\n" + save +
                              "shot asked\n"
                              "answer no\n"
                              "shot declined\n" + save +
                              "answer yes\n"
                              "shot replaced\n",
                          true, "tool-save-over", [&](sim::machine::Machine& m, const std::string& shot) {
                            const auto file = m.kernel().files().read_file(kFile);
                            width[shot] = file ? IniValue(*file, "Display2", "PelsWidth") : std::nullopt;
                          });
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  EXPECT_EQ(width["first"], "1024");
  EXPECT_EQ(o.buttons.at("asked").count(IDYES), 1u) << "the question is open";
  EXPECT_EQ(width["declined"], "1024") << "No keeps the file";
  EXPECT_EQ(width["replaced"], "800");
}

// Non-standard modes saved from display 3 (the board's second head) go to the adapter's key, where its
// driver reads and writes registry values and the board's display layer reads its modes: board0's first
// head's ("Device1"), not the second head's own. Both heads so list the same modes. "Use Last Selected
// Scheme" on display 3 deletes the layer's saved state from the same key.
TEST(ToolAdapterKey, TheSecondHeadsSettingsGoToTheAdaptersKey) {
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> modes, state;  // Device1's values
  std::map<std::string, bool> own;  // whether Device2 holds a mode list
  const Outcome o = RunOn("default",
                          std::string("? click 1\n? tray dblclick\nclick ") + kSecondHeadTile +
                              "\n"
                              "command 1099\n"
                              "click 1002\n"
                              "click 1101\ntype 1152\n"
                              "click 1102\ntype 864\n"
                              "click 1104\ntype 60\n"
                              "click 1\n"
                              "click 1\n"
                              "shot saved\n"
                              "click " + kFirstHeadTile + "\n"
                              "command 1099\n"
                              "shot listed\n"
                              "click 2\n"
                              "click " + kSecondHeadTile + "\n"
                              "command 1098\n"
                              "click 1106\n"
                              "click 2\n"
                              "shot scheme\n",
                          true, "tool-adapter-key", [&](sim::machine::Machine& m, const std::string& shot) {
                            const sim::nt::Registry& r = m.kernel().registry();
                            modes[shot] = r.get_binary(KeyOf(1), u"DALNonStandardModesBCD1");
                            state[shot] = r.get_binary(KeyOf(1), u"DALObjectData0");
                            own[shot] = r.get_binary(KeyOf(2), u"DALNonStandardModesBCD1").has_value();
                          });
  ASSERT_TRUE(o.ran);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  const std::vector<std::uint8_t> k1152x864{0x11, 0x52, 0x08, 0x64, 0x00, 0x00, 0x00, 0x60};
  EXPECT_EQ(modes["saved"], k1152x864);
  EXPECT_FALSE(own["saved"]) << "the second head's own key holds no modes";
  const Buttons& listed = o.buttons.at("listed");
  ASSERT_TRUE(listed.count(1026)) << "the Non-Standard Modes dialog is not showing";
  EXPECT_EQ(listed.at(1026).rows, std::vector<std::string>{"1152x864, 0 bit at 60Hz"}) << "display 2 lists it too";
  EXPECT_TRUE(state["saved"].has_value()) << "the layer's saved state, before the scheme box";
  EXPECT_FALSE(state["scheme"].has_value());
}


// The TV Out page's video format goes through the driver's private escape to the display layer, which
// takes a standard only when the television's object offers it (the ROM's first standard list) and then
// hands it to the object: the encoder's vertical program spans the standard's lines and the object keeps
// its index as "TVLastStandardSet". The "tv" rig's ROM lists NTSC only, so PAL is refused there and the
// encoder stays on 525 lines (the tool does not look at the answer); a command-table ROM lists the PAL
// group too. Choosing NTSC again brings 525 lines and index 0 back.
struct TvFormatCase {
  const char* name;
  bool command_table_rom;
  std::uint32_t pal_lines;  // the encoder's lines once PAL is chosen
  std::uint8_t pal_kept;    // "TVLastStandardSet" then (the adapter's key; 0 NTSC, 1 PAL)
};
void PrintTo(const TvFormatCase& c, std::ostream* os) { *os << c.name; }

class ToolOnTvRigFormat : public ::testing::TestWithParam<TvFormatCase> {};

TEST_P(ToolOnTvRigFormat, AFormatChosenOnTheTvPageReachesTheEncoderWhenTheObjectOffersIt) {
  const TvFormatCase& c = GetParam();
  constexpr int kSelector = 1015, kFormat = 1081;
  std::string rig = "tv";
  if (c.command_table_rom) {
    rig = (std::filesystem::path(testing::TempDir()) / "tv-command-table.json").string();
    std::ofstream(rig) << R"({"name": "tv", "boards": [{"name": "board0", "chip": "zel-d2", "bus": 1, "vga": true,
        "rom": "command-table", "monitors": [
          {"output": "crt", "model": "Varnholt V17", "mode": "1024x768@60", "size_mm": [320, 240]},
          {"output": "tv", "model": "Television", "tv_connector": "svideo", "tv_standard": "pal"}]}]})";
  }
  std::map<std::string, std::uint32_t> lines;
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> kept;
  const Outcome o = RunOn(rig,
                          "? click 1\n"
                          "? tray dblclick\n"
                          "tab TV Out\n"
                          "choose " + std::to_string(kSelector) + " 2. Default Monitor on ZEL Display Adapter\n"
                          "shot ntsc\n"
                          "choose " + std::to_string(kFormat) + " PAL\n"
                          "shot pal\n"
                          "choose " + std::to_string(kFormat) + " NTSC\n"
                          "shot back\n",
                          true, std::string("tool-tv-format-") + c.name, [&](sim::machine::Machine& m, const std::string& shot) {
                            lines[shot] = sim::hw::DecodeTvSignal(m.pc().chip(0)).half_lines / 2;
                            kept[shot] = m.kernel().registry().get_binary(KeyOf(0), u"TVLastStandardSet");
                          });
  ASSERT_TRUE(o.ran) << tessivo::FormatToolRun(o.run);
  ASSERT_EQ(o.run.failure, "") << tessivo::FormatToolRun(o.run);
  ASSERT_TRUE(o.buttons.at("pal").count(kFormat)) << "the TV Out page is not showing";
  EXPECT_EQ(lines["ntsc"], 525u);
  EXPECT_EQ(lines["pal"], c.pal_lines);
  EXPECT_EQ(kept["pal"], (std::vector<std::uint8_t>{c.pal_kept, 0, 0, 0}));
  EXPECT_EQ(lines["back"], 525u);
  EXPECT_EQ(kept["back"], (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Roms, ToolOnTvRigFormat,
    ::testing::Values(TvFormatCase{"ntsc_only_rom", false, 525, 0}, TvFormatCase{"command_table_rom", true, 625, 1}),
    [](const ::testing::TestParamInfo<TvFormatCase>& i) { return std::string(i.param.name); });

// The value an installer leaves for a CRT's own timing of one mode ("DAL_CRTDTMCRTBCD"): the header word,
// fifteen timing fields of eight BCD digits each, and the checksum of the parsed record. The display layer
// offers a saved non-standard mode on a display that has a timing for it.
std::vector<std::uint8_t> CrtTimingValue(const std::array<unsigned, 15>& fields) {
  std::vector<std::uint8_t> v(68);
  std::uint32_t sum = 0;
  for (std::size_t f = 0; f < fields.size(); ++f) {
    for (unsigned x = fields[f], b = 4; b-- > 0; x /= 100) v[4 + 4 * f + b] = static_cast<std::uint8_t>(x % 10 | x / 10 % 10 << 4);
    sum += fields[f] % 65536;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  const std::uint16_t check = static_cast<std::uint16_t>(~sum);
  v[66] = static_cast<std::uint8_t>(check >> 8);
  v[67] = static_cast<std::uint8_t>(check);
  return v;
}

// A non-standard mode saved from display 3 (board0's second head, a CRT) is offered after the restart, on
// the board's CRT, whose timing for it the adapter's key holds: the layer reads the modes from the key the
// tool wrote. Both heads then list it.
TEST(ToolAdapterKey, ANonStandardModeSavedFromTheSecondHeadIsListedAfterARestart) {
  // 1200 x 900 at 60 Hz: totals 1600 x 932, clock 89.47 MHz.
  const std::vector<std::uint8_t> timing =
      CrtTimingValue({1600, 1200, 1264, 128, 932, 900, 903, 4, 8947, 0, 0, 0, 0, 0, 0});
  const Outcome first = RunOn("default",
                              std::string("? click 1\n? tray dblclick\nshot start\nclick ") + kSecondHeadTile +
                                  "\n"
                                  "command 1099\n"
                                  "click 1002\n"
                                  "click 1101\ntype 1200\n"
                                  "click 1102\ntype 900\n"
                                  "click 1104\ntype 60\n"
                                  "click 1\n"
                                  "click 1\n"
                                  "tray rclick\n"
                                  "menu Close\n",
                              true, "tool-nonstandard", [&](sim::machine::Machine& m, const std::string& shot) {
                                if (shot == "start") m.kernel().registry().set_binary(KeyOf(1), u"DAL_CRTDTMCRTBCD", timing);
                              });
  ASSERT_TRUE(first.ran);
  ASSERT_EQ(first.run.failure, "") << tessivo::FormatToolRun(first.run);
  const Outcome again = RunOn("default",
                              std::string("? tray dblclick\nclick ") + kSecondHeadTile +
                                  "\n"
                                  "choose 1012 1200x900\n"
                                  "shot third\n"
                                  "click " + kFirstHeadTile + "\n"
                                  "choose 1012 1200x900\n"
                                  "shot second\n",
                              false, "tool-nonstandard");
  ASSERT_TRUE(again.ran);
  EXPECT_EQ(again.run.failure, "") << "1200x900 is not offered:\n" << tessivo::FormatToolRun(again.run);
}

}  // namespace

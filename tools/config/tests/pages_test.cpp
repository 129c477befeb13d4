// The pages of the main window as a user meets them: what each shows for the selected display, the
// corrections of the mode combos, attachment and the primary, rotation, typed offsets, the TV picture, the
// tool's options, and the test patterns and identify on the displays.
#include <map>
#include <string>
#include <tuple>

#include "tool_fixture.h"

#include <array>
#include <initializer_list>

#include "nt/registry.h"

namespace tilewain_test {
namespace {

using sim::user::Script;

class PagesTest : public sim::user::testing::UserTest {
 protected:
  void StartTool(std::vector<DisplayDesc> devices) {
    Options = {};
    SelectedDisplay = PrimaryDisplay = CurrentTab = 0;
    desktop.displays().set_devices(std::move(devices));
    tool = script.start(ToolLaunch());
    ASSERT_NE(tool, nullptr);
    script.wait_idle();
    main = FindWindowA("#32770", "Tilewain by Quornel");
    ASSERT_NE(main, nullptr);
  }
  // Two heads of one board side by side, the first primary; the TV on the driver's display 2 when asked.
  void StartTwo(bool tv = false, std::vector<DisplayMode> extra = {}) {
    driver->tv_index = tv ? 2 : 0xFF;
    driver->tv_on_controller = tv;
    DisplayDesc a = TorquineDisplay(driver, 0, true);
    a.primary = true;
    DisplayDesc b = TorquineDisplay(driver, 1, true, {1024, 0});
    b.monitor = "Panel 17";
    for (DisplayDesc* d : {&a, &b}) d->modes.insert(d->modes.end(), extra.begin(), extra.end());
    Option("ShowInSystemTray", "0");
    Option("ShowFirstTimeMessage", "0");
    StartTool({a, b});
    ASSERT_TRUE(IsWindowVisible(main));
  }
  void TearDown() override { CloseTool(script, tool, main); }
  static void Option(const char* key, const char* value) {
    WritePrivateProfileStringA("GlobalOptions", key, value, "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
  }
  static HWND Page(WORD id) { return GetTabPageWindow(id, TabTable); }
  // A layout file of these keys: {section, key, value} each.
  static void WriteLayout(const char* file, std::initializer_list<std::array<const char*, 3>> keys) {
    for (const auto& [section, key, value] : keys) WritePrivateProfileStringA(section, key, value, file);
  }
  // A click on the tab with this title.
  void ShowTab(const char* title) {
    HWND tabs = GetDlgItem(main, IDC_PAGE_TABS);
    const int n = static_cast<int>(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      if (TabTitle(tabs, i) != title) continue;
      RECT r{};
      SendMessageA(tabs, TCM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&r));
      POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      ClientToScreen(tabs, &at);
      script.click(at);
      return;
    }
    ADD_FAILURE() << "no tab " << title;
  }
  // Picks a row of a page's drop-down list as the user's choice.
  void Choose(HWND page, int combo, int row) {
    HWND c = GetDlgItem(page, combo);
    SendMessageA(c, CB_SETCURSEL, row, 0);
    PostMessageA(page, WM_COMMAND, MAKELONG(combo, CBN_SELCHANGE), reinterpret_cast<LPARAM>(c));
    script.wait_idle();
  }
  static std::vector<std::string> Rows(HWND page, int combo) {
    std::vector<std::string> rows;
    HWND c = GetDlgItem(page, combo);
    const int n = static_cast<int>(SendMessageA(c, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char text[128] = {};
      SendMessageA(c, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text));
      rows.push_back(text);
    }
    return rows;
  }
  static std::string Selected(HWND page, int combo) {
    HWND c = GetDlgItem(page, combo);
    const LRESULT row = SendMessageA(c, CB_GETCURSEL, 0, 0);
    if (row < 0) return "";
    char text[128] = {};
    SendMessageA(c, CB_GETLBTEXT, row, reinterpret_cast<LPARAM>(text));
    return text;
  }
  static bool Enabled(HWND page, int id) { return IsWindowEnabled(GetDlgItem(page, id)) != FALSE; }
  // The mode changes from the `from`-th on, as "device x,y" (the device's last digit and its place).
  std::vector<std::string> ChangesFrom(std::size_t from) {
    std::vector<std::string> out;
    const auto all = desktop.displays().changes();
    for (std::size_t i = from; i < all.size(); ++i) {
      std::string s = all[i].device.substr(all[i].device.size() - 1);
      if (all[i].mode) s += " " + std::to_string(all[i].mode->dmPosition.x) + "," + std::to_string(all[i].mode->dmPosition.y);
      out.push_back(s);
    }
    return out;
  }
  // Apply, then the keep-settings question answered with `button` (1 Yes, 2 No).
  void ApplyAndAnswer(int button) {
    ASSERT_TRUE(script.click_item(main, IDC_APPLY));
    HWND question = Script::find_dialog(120);
    ASSERT_NE(question, nullptr) << "the question is open";
    ASSERT_TRUE(script.click_item(question, button));
    ASSERT_EQ(Script::find_dialog(120), nullptr);
  }

  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  sim::user::Program* tool = nullptr;
  HWND main = nullptr;
};

TEST_F(PagesTest, SettingsPageListsTheSelectedDisplaysModes) {
  StartTwo();
  HWND page = Page(106);
  ASSERT_NE(page, nullptr);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_settings")));
  EXPECT_EQ(Rows(page, 1013), (std::vector<std::string>{"8 bit, 256 colors", "15 bit, 32k colors", "16 bit, 64k colors",
                                                        "32 bit, 16.7M colors", "30 bit, Giga colors"}));
  EXPECT_EQ(Selected(page, 1013), "32 bit, 16.7M colors");
  EXPECT_EQ(Rows(page, 1012), (std::vector<std::string>{"640x480", "1024x768", "1280x1024"}));
  EXPECT_EQ(Selected(page, 1012), "1024x768");
  EXPECT_EQ(Selected(page, 1014), "60Hz");
  // The primary can be neither detached nor tested; the other display can.
  EXPECT_EQ(IsDlgButtonChecked(page, 1027), BST_CHECKED);
  for (int id : {1028, 1029, 1023}) EXPECT_FALSE(Enabled(page, id)) << id;
  EXPECT_TRUE(Enabled(page, 1027));
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  EXPECT_EQ(IsDlgButtonChecked(page, 1028), BST_CHECKED);
  for (int id : {1027, 1028, 1029, 1023}) EXPECT_TRUE(Enabled(page, id)) << id;
}

// A depth whose list lacks the pending size takes its first row, marked as changed; a size that is offered
// keeps its row.
TEST_F(PagesTest, ChoosingADepthCorrectsTheSizeOnlyWhenItIsNotOffered) {
  struct Case {
    int depth_row;
    DWORD bits;
    std::vector<std::string> sizes;
    DWORD width, height;
    bool size_marked;
  };
  for (const Case& c : {Case{0, 8, {"640x480"}, 640, 480, true}, Case{1, 15, {"800x600"}, 800, 600, true},
                        Case{4, 30, {"1024x768"}, 1024, 768, false}}) {
    StartTwo();
    HWND page = Page(106);
    DisplayTable[0].PendingMode.dmFields = 0;
    Choose(page, 1013, c.depth_row);
    const DEVMODEA& m = DisplayTable[0].PendingMode;
    EXPECT_EQ(m.dmBitsPerPel, c.bits);
    EXPECT_EQ(Rows(page, 1012), c.sizes) << c.bits;
    EXPECT_EQ(m.dmPelsWidth, c.width) << c.bits;
    EXPECT_EQ(m.dmPelsHeight, c.height) << c.bits;
    EXPECT_EQ((m.dmFields & (DM_PELSWIDTH | DM_PELSHEIGHT)) != 0, c.size_marked) << c.bits;
    EXPECT_NE(m.dmFields & DM_BITSPERPEL, 0u);
    PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
    script.wait_idle();
    EXPECT_EQ(sim::user::WaitProgram(tool), 1);
  }
}

TEST_F(PagesTest, AResolutionChosenMarksTheSizeAndRefillsTheRates) {
  StartTwo();
  HWND page = Page(106);
  DisplayTable[0].PendingMode.dmFields = 0;
  Choose(page, 1012, 2);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 1280u);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsHeight, 1024u);
  EXPECT_EQ(Rows(page, 1014), std::vector<std::string>{"60Hz"});
  EXPECT_EQ(DisplayTable[0].PendingMode.dmFields & (DM_PELSWIDTH | DM_PELSHEIGHT), DM_PELSWIDTH | DM_PELSHEIGHT);
  // The tile grows with the display; the second display moves out of its way.
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.x, 1280);
}

// The second display made primary becomes the origin; the first keeps its place relative to it.
TEST_F(PagesTest, AttachAsPrimaryRebasesEveryPosition) {
  StartTwo();
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  ASSERT_TRUE(script.click_item(Page(106), 1027));
  EXPECT_EQ(PrimaryDisplay, 1);
  EXPECT_TRUE(Options.PrimaryChangePending);
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.x, 0);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.x, -1024);
  EXPECT_EQ(DisplayTable[1].Device.StateFlags & 5u, 5u);
  EXPECT_EQ(DisplayTable[0].Device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE, 0u);
  EXPECT_FALSE(Enabled(Page(106), 1029)) << "the new primary cannot be detached";
}

TEST_F(PagesTest, PositionPageShowsTheOffsetAndTypedOffsetsMoveOnlyTheTile) {
  StartTwo();
  script.click(Script::center(DisplayTable[1].TileWindow));
  ShowTab("Position");
  HWND page = Page(108);
  EXPECT_TRUE(IsWindowVisible(page));
  EXPECT_EQ(Script::text(GetDlgItem(page, 1003)), "1024");
  EXPECT_EQ(Script::text(GetDlgItem(page, 1005)), "0");
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_position")));
  RECT before{};
  GetWindowRect(DisplayTable[1].TileWindow, &before);
  DisplayTable[1].PendingMode.dmFields = 0;
  SetDlgItemTextA(page, 1003, "-1280");
  script.wait_idle();
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.x, -1280);
  EXPECT_NE(DisplayTable[1].PendingMode.dmFields & DM_POSITION, 0u);
  RECT after{};
  GetWindowRect(DisplayTable[1].TileWindow, &after);
  EXPECT_LT(after.left, before.left);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.x, 0) << "no geometry rules for a typed offset";
  SetDlgItemTextA(page, 1005, "-");
  script.wait_idle();
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.y, 0) << "a half-typed number moves nothing";
}

// Rotation goes to the driver at once; a turn between landscape and portrait swaps the pending size.
TEST_F(PagesTest, RotationSwapsThePendingSizeBetweenLandscapeAndPortrait) {
  StartTwo(false, {{768, 1024, 32, 60}});
  ShowTab("Position");
  HWND page = Page(108);
  ASSERT_TRUE(DisplayTable[0].Flags & DF_ROTATE);
  EXPECT_TRUE(Enabled(page, 1017));
  struct Step {
    int button;
    ULONG rotation;
    DWORD width, height;
  };
  for (Step s : {Step{1017, 1, 768, 1024}, Step{1019, 3, 768, 1024}, Step{1016, 0, 1024, 768}}) {
    ASSERT_TRUE(script.click_item(page, s.button));
    EXPECT_EQ(driver->rotation, s.rotation) << s.button;
    EXPECT_EQ(DisplayTable[0].PendingRotation, s.rotation);
    EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, s.width) << s.button;
    EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsHeight, s.height) << s.button;
  }
  // At 8 bits per pixel no rotation is offered.
  Choose(Page(106), 1013, 0);
  EXPECT_FALSE(Enabled(page, 1017));
}

TEST_F(PagesTest, TvPageFollowsTheDriversRangesAndSendsEveryMove) {
  GXO_ADJUST_RANGE* ranges = driver->ranges.aRanges;
  LONG* values = driver->values.alValues;
  ranges[DAL_ADJUSTMENT_PLACE_BRIGHTNESS] = {50, 0, 100, 1};
  ranges[DAL_ADJUSTMENT_PLACE_V_POSITION] = {0, -20, 20, 1};
  ranges[DAL_ADJUSTMENT_PLACE_STANDARD] = {1, 1, 8, 1};
  ranges[DAL_ADJUSTMENT_PLACE_DOT_CRAWL] = {0, 0, 0, 0};  // an adjustment the TV lacks
  values[DAL_ADJUSTMENT_PLACE_BRIGHTNESS] = 40;
  values[DAL_ADJUSTMENT_PLACE_V_POSITION] = 5;
  values[DAL_ADJUSTMENT_PLACE_STANDARD] = 8;
  StartTwo(true);
  ShowTab("TV Out");
  HWND page = Page(112);
  ASSERT_TRUE(IsWindowVisible(page));
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_tv")));
  HWND slider = GetDlgItem(page, 1077);
  EXPECT_EQ(SendMessageA(slider, TBM_GETPOS, 0, 0), 60) << "the top of the slider is the maximum";
  EXPECT_EQ(Selected(page, 1081), "PAL");
  EXPECT_TRUE(Enabled(page, 1080));
  // The slider moved to its top sends the maximum.
  SendMessageA(slider, TBM_SETPOS, TRUE, 0);
  SendMessageA(page, WM_VSCROLL, MAKELONG(TB_THUMBPOSITION, 0), reinterpret_cast<LPARAM>(slider));
  script.wait_idle();
  ASSERT_FALSE(driver->written.empty());
  EXPECT_EQ(driver->written.back().alValues[DAL_ADJUSTMENT_PLACE_BRIGHTNESS], 100);
  // The vertical position's up arrow moves toward the minimum.
  HWND arrows = GetDlgItem(page, 1071);
  RECT r{};
  GetWindowRect(arrows, &r);
  script.click({(r.left + r.right) / 2, r.top + 2});
  EXPECT_EQ(DisplayTable[0].TvSettings[6], 4);
  ASSERT_FALSE(driver->written.empty());
  EXPECT_EQ(driver->written.back().alValues[DAL_ADJUSTMENT_PLACE_V_POSITION], 4);
  // NTSC chosen.
  Choose(page, 1081, 0);
  EXPECT_EQ(driver->written.back().alValues[DAL_ADJUSTMENT_PLACE_STANDARD], 1);
}

TEST_F(PagesTest, LoadAtStartupTurnsTheTrayIconOn) {
  StartTwo();
  ShowTab("Global Options");
  HWND page = Page(110);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_options")));
  EXPECT_EQ(IsDlgButtonChecked(page, 1024), BST_UNCHECKED);
  desktop.tray.clear();
  ASSERT_TRUE(script.click_item(page, 1065));
  EXPECT_TRUE(Options.LoadAtStartup);
  EXPECT_TRUE(Options.ShowInSystemTray);
  EXPECT_EQ(IsDlgButtonChecked(page, 1024), BST_CHECKED);
  ASSERT_EQ(desktop.tray.size(), 1u);
  EXPECT_EQ(desktop.tray[0].message, NIM_ADD);
  // The system's "Run" key names the tool (for all users: the option's default).
  const char16_t* run = u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  EXPECT_EQ(kernel.registry().get_string(run, "Tilewain"), "C:\\Program Files\\Tilewain\\Tilewain.exe");
  // Turning it off leaves the tray alone.
  ASSERT_TRUE(script.click_item(page, 1065));
  EXPECT_FALSE(Options.LoadAtStartup);
  EXPECT_TRUE(Options.ShowInSystemTray);
  EXPECT_EQ(kernel.registry().get_string(run, "Tilewain"), std::nullopt);
}

// "Show in System Tray" switched off and on in one run: the icon goes (the same window and id) and comes
// back with the same picture, tip and callback, and the tray's clicks reach the tool again.
TEST_F(PagesTest, TheTrayIconGoesAndComesBackTheSame) {
  StartTwo();
  ShowTab("Global Options");
  HWND page = Page(110);
  desktop.tray.clear();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(script.click_item(page, 1024));  // on, off, on
  EXPECT_TRUE(Options.ShowInSystemTray);
  ASSERT_EQ(desktop.tray.size(), 3u);
  const sim::user::TrayRecord &added = desktop.tray[0], &gone = desktop.tray[1], &again = desktop.tray[2];
  EXPECT_EQ(added.message, NIM_ADD);
  EXPECT_EQ(added.hwnd, main);
  EXPECT_EQ(added.id, 1u);
  EXPECT_EQ(added.flags, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  EXPECT_EQ(added.callback, 0x8064u);
  EXPECT_EQ(added.tip, "Tilewain Multi-Monitor Configuration");
  EXPECT_NE(added.icon, nullptr);
  EXPECT_EQ(gone.message, NIM_DELETE);
  EXPECT_EQ(gone.hwnd, main);
  EXPECT_EQ(gone.id, 1u);
  EXPECT_EQ(again.message, NIM_ADD);
  EXPECT_EQ(std::tie(again.hwnd, again.id, again.flags, again.callback, again.tip, again.icon),
            std::tie(added.hwnd, added.id, added.flags, added.callback, added.tip, added.icon));
  ASSERT_TRUE(script.tray_click(WM_RBUTTONUP));
  EXPECT_NE(Script::open_menu(), nullptr) << "the tray menu opens from the icon put back";
  script.key(VK_ESCAPE);
}

// The pattern window covers the display; its top-left cell is black, the next white.
TEST_F(PagesTest, ACheckerboardOnAllAttachedDisplaysAndIdentifyThatGoes) {
  StartTwo();
  ShowTab("Layout and Test");
  HWND page = Page(121);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_layout_test")));
  EXPECT_EQ(Rows(page, 1032).size(), 25u);
  Choose(page, 1032, 15);
  ASSERT_TRUE(script.click_item(page, 1034));
  ASSERT_TRUE(script.click_item(page, 1035));
  for (int p = 0; p < 2; ++p) {
    HWND w = DisplayTable[p].PatternWindow;
    ASSERT_NE(w, nullptr) << p;
    RECT r{};
    GetWindowRect(w, &r);
    EXPECT_EQ(r.left, DisplayTable[p].ModeInEffect.dmPosition.x);
    EXPECT_EQ(r.right - r.left, 1024);
    EXPECT_EQ(sim::user::WindowPixel(w, 5, 5), COLORREF{0});
    EXPECT_EQ(sim::user::WindowPixel(w, 128 + 5, 5), COLORREF{0xFFFFFF});
    EXPECT_EQ(sim::user::WindowPixel(w, 5, 96 + 5), COLORREF{0xFFFFFF});
  }
  EXPECT_TRUE(Script::write_png(DisplayTable[1].PatternWindow, Picture("tilewain_checkerboard")));
  // The patterns cover the main window: a click on one closes it; End Test (from the keyboard) the rest.
  script.click({100, 100});
  EXPECT_EQ(DisplayTable[0].PatternWindow, nullptr);
  ASSERT_NE(DisplayTable[1].PatternWindow, nullptr);
  PostMessageA(page, WM_COMMAND, MAKELONG(1036, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(page, 1036)));
  script.wait_idle();
  EXPECT_EQ(DisplayTable[1].PatternWindow, nullptr);
  // Identify: each display's number, gone after three seconds.
  ASSERT_TRUE(script.click_item(main, IDC_IDENTIFY));
  HWND two = DisplayTable[1].PatternWindow;
  ASSERT_NE(two, nullptr);
  EXPECT_TRUE(Script::write_png(two, Picture("tilewain_identify")));
  EXPECT_EQ(sim::user::WindowPixel(two, 512, 384), COLORREF{0xFFFFFF}) << "the number's stroke at the centre";
  script.run_for(2999);
  EXPECT_NE(DisplayTable[1].PatternWindow, nullptr);
  script.run_for(1);
  EXPECT_EQ(DisplayTable[0].PatternWindow, nullptr);
  EXPECT_EQ(DisplayTable[1].PatternWindow, nullptr);
  EXPECT_FALSE(IsWindow(two));
}

// "Start Test" on a display the apply took off the desktop shows nothing: no pattern window waits, out of
// sight, to cover the display once it is attached again.
TEST_F(PagesTest, NoPatternOnADisplayTakenOffTheDesktop) {
  StartTwo();
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  ASSERT_TRUE(script.click_item(Page(106), 1029));  // not attached
  ASSERT_TRUE(script.click_item(main, IDC_APPLY));
  ASSERT_TRUE(script.click_item(Script::find_dialog(120), IDOK));
  ASSERT_FALSE(AppliedAttached(DisplayTable[1]));
  ShowTab("Layout and Test");
  ASSERT_TRUE(script.click_item(Page(121), 1035));
  EXPECT_EQ(DisplayTable[1].PatternWindow, nullptr);
  EXPECT_EQ(FindWindowA("TestPatternWin", nullptr), nullptr);
  PostMessageA(main, WM_COMMAND, IDM_IDENTIFY, 0);
  script.wait_idle();
  EXPECT_EQ(FindWindowA("TestPatternWin", nullptr), nullptr) << "nor an identify overlay";
  // Attached again: its monitor shows the desktop, no pattern.
  ShowTab("Settings");
  ASSERT_TRUE(script.click_item(Page(106), 1028));
  ASSERT_TRUE(script.click_item(main, IDC_APPLY));
  ASSERT_TRUE(script.click_item(Script::find_dialog(120), IDOK));
  ASSERT_TRUE(AppliedAttached(DisplayTable[1]));
  EXPECT_EQ(FindWindowA("TestPatternWin", nullptr), nullptr);
}

// A display showing a pattern that an apply takes off the desktop, or moves, loses its pattern: the
// window would stay where the display was, over the display that takes that place or over none.
class PatternAfterApplyTest : public PagesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PatternAfterApplyTest, GoesWhenTheDisplayIsTakenAwayOrMoved) {
  const bool detach = GetParam();
  StartTwo();
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  ShowTab("Layout and Test");
  ASSERT_TRUE(script.click_item(Page(121), 1035));
  ASSERT_NE(DisplayTable[1].PatternWindow, nullptr);
  if (detach) {
    ShowTab("Settings");
    ASSERT_TRUE(script.click_item(Page(106), 1029));  // not attached
  } else {
    ShowTab("Position");
    SetDlgItemTextA(Page(108), 1003, "-1024");
    script.wait_idle();
  }
  ASSERT_TRUE(script.click_item(main, IDC_APPLY));
  ASSERT_TRUE(script.click_item(Script::find_dialog(120), IDOK));
  EXPECT_EQ(AppliedAttached(DisplayTable[1]), !detach);
  if (!detach) EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPosition.x, -1024);
  EXPECT_EQ(DisplayTable[1].PatternWindow, nullptr);
  EXPECT_EQ(DisplayTable[1].PatternDC, nullptr);
  EXPECT_EQ(FindWindowA("TestPatternWin", nullptr), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Apply, PatternAfterApplyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Detached" : "Moved"; });

// The save dialog may name a new file (the default extension follows); a cancelled open changes nothing.
TEST_F(PagesTest, LayoutFilesSaveUnderANewNameAndACancelledLoadChangesNothing) {
  StartTwo();
  HWND page = Page(121);
  script.answer_file("C:\\Program Files\\Tilewain\\desk");
  PostMessageA(page, WM_COMMAND, MAKELONG(1039, BN_CLICKED), 0);
  script.wait_idle();
  ASSERT_EQ(desktop.file_dialogs.size(), 1u);
  EXPECT_EQ(desktop.file_dialogs[0].first, "Save Display Layout");
  EXPECT_EQ(desktop.file_dialogs[0].second & OFN_FILEMUSTEXIST, 0u);
  EXPECT_NE(desktop.file_dialogs[0].second & OFN_OVERWRITEPROMPT, 0u);
  EXPECT_EQ(GetPrivateProfileIntA("Global", "DisplayCount", 0, "C:\\Program Files\\Tilewain\\desk.DLF"), 2u);
  const DEVMODEA before = DisplayTable[1].PendingMode;
  script.cancel_file();
  PostMessageA(page, WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
  script.wait_idle();
  ASSERT_EQ(desktop.file_dialogs.size(), 2u);
  EXPECT_EQ(desktop.file_dialogs[1].second, 0x201800u);
  EXPECT_EQ(std::memcmp(&before, &DisplayTable[1].PendingMode, sizeof before), 0);
}

// The layout dialogs open in the tool's folder until a layout is saved elsewhere; from then on they open in
// that file's folder, and Apply keeps it in the option file for the next start.
TEST_F(PagesTest, TheLayoutDialogsFollowTheFolderOfTheLastLayoutFile) {
  StartTwo();
  constexpr char kIni[] = "C:\\Program Files\\Tilewain\\TILEWAIN.INI";
  script.cancel_file();
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
  script.wait_idle();
  script.answer_file("C:\\desk");
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1039, BN_CLICKED), 0);
  script.wait_idle();
  script.cancel_file();
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
  script.wait_idle();
  ASSERT_EQ(desktop.file_dialog_folders.size(), 3u);
  EXPECT_EQ(desktop.file_dialog_folders[0], "C:\\Program Files\\Tilewain\\");
  EXPECT_EQ(desktop.file_dialog_folders[1], "C:\\Program Files\\Tilewain\\");
  EXPECT_EQ(desktop.file_dialog_folders[2], "C:\\") << "the saved file's folder, at once";
  EXPECT_EQ(GetPrivateProfileIntA("Global", "DisplayCount", 0, "C:\\desk.DLF"), 2u);
  char stored[MAX_PATH] = {};
  GetPrivateProfileStringA("GlobalOptions", "DLFDirectory", "(none)", stored, sizeof stored, kIni);
  EXPECT_STREQ(stored, "(none)") << "nothing is written before OK or Apply";
  PostMessageA(main, WM_COMMAND, MAKELONG(IDC_APPLY, BN_CLICKED), 0);
  script.wait_idle();
  GetPrivateProfileStringA("GlobalOptions", "DLFDirectory", "(none)", stored, sizeof stored, kIni);
  EXPECT_STREQ(stored, "C:\\");
}

// A layout file the tool refuses is said so; the settings stay as they were.
TEST_F(PagesTest, ARefusedLayoutFileIsToldAndChangesNothing) {
  StartTwo();
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\three.dlf";
  WriteLayout(kFile, {{"Global", "DisplayCount", "3"},
                      {"Display1", "Attachment", "1"},
                      {"Display2", "Attachment", "2"},
                      {"Display2", "PelsWidth", "800"}});
  const DEVMODEA before = DisplayTable[1].PendingMode;
  const DWORD flags[2] = {DisplayTable[0].Device.StateFlags, DisplayTable[1].Device.StateFlags};
  script.answer_file(kFile);
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
  script.wait_idle();
  ASSERT_NE(Script::message_box(), nullptr);
  ASSERT_FALSE(desktop.boxes.empty());
  EXPECT_EQ(desktop.boxes.back().caption, "Tilewain");
  EXPECT_EQ(desktop.boxes.back().text,
            "This layout file cannot be loaded: it describes more displays than this computer has, or it leaves no "
            "display attached or none as the primary.\nThe settings are unchanged.");
  ASSERT_TRUE(script.answer_box(IDOK));
  EXPECT_EQ(std::memcmp(&before, &DisplayTable[1].PendingMode, sizeof before), 0);
  EXPECT_EQ(DisplayTable[0].Device.StateFlags, flags[0]);
  EXPECT_EQ(DisplayTable[1].Device.StateFlags, flags[1]);
  EXPECT_EQ(PrimaryDisplay, 0);
}

// A turn the page sent to the driver but that was not applied yet is undone by a layout file that keeps the
// rotation in effect: the driver gets the file's rotation.
TEST_F(PagesTest, ALayoutFileTurnsBackARotationNotYetApplied) {
  StartTwo(false, {{768, 1024, 32, 60}});
  ShowTab("Position");
  ASSERT_TRUE(script.click_item(Page(108), 1017));
  ASSERT_EQ(driver->rotation, 1u);
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\level.dlf";
  WriteLayout(kFile, {{"Global", "DisplayCount", "2"},
                      {"Display1", "Attachment", "2"},
                      {"Display1", "Rotation", "0"},
                      {"Display1", "PelsWidth", "1024"},
                      {"Display1", "PelsHeight", "768"},
                      {"Display2", "Attachment", "1"},
                      {"Display2", "PositionX", "1024"}});
  script.answer_file(kFile);
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
  script.wait_idle();
  EXPECT_EQ(Script::message_box(), nullptr);
  EXPECT_EQ(DisplayTable[0].PendingRotation, 0u);
  EXPECT_EQ(driver->rotation, 0u) << "the driver turned as the file says";
}

// A turn the page sent is with the driver, which would show it at the next mode set anyone makes: when the
// tool ends with it still pending (closed anyway, or from the tray after keeping it for later), the driver
// gets the rotation in effect back.
TEST_F(PagesTest, ARotationNeverAppliedGoesBackWhenTheToolEnds) {
  for (bool tray : {false, true}) {
    SCOPED_TRACE(tray);
    StartTwo(false, {{768, 1024, 32, 60}});
    ShowTab("Position");
    ASSERT_TRUE(script.click_item(Page(108), 1017));
    ASSERT_EQ(driver->rotation, 1u);
    if (tray) {
      ShowTab("Global Options");
      ASSERT_TRUE(script.click_item(Page(110), 1024));  // "Show in System Tray"
    }
    desktop.boxes.clear();
    desktop.hooks.box_open = [](const sim::user::MessageBoxRecord&) -> std::optional<int> { return IDYES; };
    ASSERT_TRUE(script.click_item(main, IDCANCEL));
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].text, tray ? "Your settings have changed and have not been applied, save these changes to apply later?"
                                          : "Your settings have changed and have not been applied, close anyway?");
    if (tray) {
      EXPECT_FALSE(tool->done) << "kept for later, in the tray";
      EXPECT_EQ(driver->rotation, 1u) << "still pending";
      PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);  // the tray menu's Close
    }
    script.wait_idle();
    EXPECT_EQ(sim::user::WaitProgram(tool), 1);
    EXPECT_EQ(driver->rotation, 0u) << "the driver keeps no turn the tool never applied";
    desktop.hooks.box_open = nullptr;
    driver->seen.clear();
  }
}

// A turn the driver took but whose mode list cannot be read again is taken back from the driver as well as
// from the page: nothing else would send the rotation in effect again.
TEST_F(PagesTest, ATurnWhoseModesCannotBeReadIsTakenBackFromTheDriver) {
  StartTwo(false, {{768, 1024, 32, 60}});
  ShowTab("Position");
  // The first display lists no mode any more.
  DisplayDesc a = desktop.displays().device(0), b = desktop.displays().device(1);
  a.modes.clear();
  desktop.displays().set_devices({a, b});
  ASSERT_TRUE(script.click_item(Page(108), 1017));
  EXPECT_EQ(DisplayTable[0].PendingRotation, 0u);
  EXPECT_EQ(IsDlgButtonChecked(Page(108), 1016), BST_CHECKED);
  EXPECT_EQ(driver->rotation, 0u) << "sent back";
  ULONG sent = 0;
  for (const SeenEscape& e : driver->seen) sent += e.request() == DRVREQ_SET_ROTATION;
  EXPECT_EQ(sent, 2u) << "the turn, then the rotation in effect";
}

// Undo puts the primary in effect back: the next apply sets only what changed after it, with no mode set of
// the old primary first.
TEST_F(PagesTest, UndoDropsANewPrimaryForTheNextApply) {
  StartTwo(false, {{800, 600, 32, 60}});
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  ASSERT_TRUE(script.click_item(Page(106), 1027));
  ASSERT_EQ(PrimaryDisplay, 1);
  SetForegroundWindow(main);
  script.key('Z', sim::user::kControl);
  EXPECT_EQ(PrimaryDisplay, 0);
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.x, 1024);
  EXPECT_FALSE(Options.PrimaryChangePending);
  // The second display in 800 x 600, then Apply and No.
  int row = -1;
  const std::vector<std::string> sizes = Rows(Page(106), 1012);
  for (std::size_t i = 0; i < sizes.size(); ++i)
    if (sizes[i] == "800x600") row = static_cast<int>(i);
  ASSERT_GE(row, 0);
  Choose(Page(106), 1012, row);
  const std::size_t from = desktop.displays().changes().size();
  ApplyAndAnswer(2);
  EXPECT_EQ(ChangesFrom(from), (std::vector<std::string>{"2 1024,0", "2 1024,0"}))
      << "the second display set and put back; the first never touched";
}

// A layout file that makes another display the primary is applied as a primary made on the Settings page:
// the new primary first, and on No the old one back first.
TEST_F(PagesTest, ALayoutThatMovesThePrimarySetsItFirstAndNoPutsTheOldOneBackFirst) {
  StartTwo();
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\swap.dlf";
  WriteLayout(kFile, {{"Global", "DisplayCount", "2"},
                      {"Display1", "Attachment", "1"},
                      {"Display1", "PositionX", "-1024"},
                      {"Display2", "Attachment", "2"},
                      {"Display2", "PositionX", "0"}});
  ShowTab("Layout and Test");
  script.answer_file(kFile);
  ASSERT_TRUE(script.click_item(Page(121), 1040));
  ASSERT_EQ(Script::message_box(), nullptr);
  ASSERT_EQ(PrimaryDisplay, 1);
  const std::size_t from = desktop.displays().changes().size();
  ApplyAndAnswer(2);
  EXPECT_EQ(ChangesFrom(from), (std::vector<std::string>{"2 0,0", "1 -1024,0", "1 0,0", "2 1024,0"}));
  EXPECT_EQ(PrimaryDisplay, 0);
  EXPECT_FALSE(Options.PrimaryChangePending);
}

// "Save settings for all users" moves the autostart value to the machine's key: where that key takes no
// value, the user's copy stays, and the tool still starts with the system.
TEST_F(PagesTest, AutostartStaysInTheUsersKeyWhenTheMachinesCannotTakeIt) {
  constexpr char kRun[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The machine's key is gone (as where a policy removed it), so it takes no value.
  ASSERT_EQ(kernel.registry().delete_tree(u"\\Registry\\Machine\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"),
            STATUS_SUCCESS);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegSetValueExA(k, "Tilewain", 0, REG_SZ, reinterpret_cast<const BYTE*>("C:\\T.exe"), 8);
  Option("SaveSettingsAsGlobal", "0");
  StartTwo();
  ShowTab("Global Options");
  HWND page = Page(110);
  ASSERT_EQ(IsDlgButtonChecked(page, 1065), BST_CHECKED) << "the tool starts with the system";
  ASSERT_TRUE(script.click_item(page, 1048));
  EXPECT_TRUE(Options.SaveSettingsAsGlobal);
  char data[64] = {};
  DWORD size = sizeof data;
  EXPECT_EQ(RegQueryValueExA(k, "Tilewain", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size), ERROR_SUCCESS)
      << "the user's value stays";
  RegCloseKey(k);
  // Once the machine's key exists the value moves there.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRun, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegCloseKey(k);
  ASSERT_TRUE(script.click_item(page, 1048));
  ASSERT_TRUE(script.click_item(page, 1048));
  for (auto [root, want] : {std::pair{HKEY_LOCAL_MACHINE, true}, std::pair{HKEY_CURRENT_USER, false}}) {
    ASSERT_EQ(RegOpenKeyExA(root, kRun, 0, KEY_READ, &k), ERROR_SUCCESS);
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(k, "Tilewain", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) == ERROR_SUCCESS,
              want);
    RegCloseKey(k);
  }
}

// Every mode of the list, depths and rates included; the chosen row becomes the pending mode.
TEST_F(PagesTest, ListAllModesPicksAnyEntry) {
  StartTwo();
  PostMessageA(Page(106), WM_COMMAND, MAKELONG(1022, BN_CLICKED), 0);
  script.wait_idle();
  HWND dlg = Script::find_dialog(107);
  ASSERT_NE(dlg, nullptr);
  HWND list = GetDlgItem(dlg, 1026);
  const int rows = static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0));
  EXPECT_EQ(rows, DisplayTable[0].ModeCount);
  char text[80] = {};
  SendMessageA(list, LB_GETTEXT, SendMessageA(list, LB_GETCURSEL, 0, 0), reinterpret_cast<LPARAM>(text));
  EXPECT_STREQ(text, "1024x768, 32 bit at 60Hz");
  EXPECT_TRUE(Script::write_png(dlg, Picture("tilewain_list_modes")));
  int row = -1;
  for (int i = 0; i < rows && row < 0; ++i) {
    SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
    if (std::string(text) == "800x600, 16 bit at 75Hz") row = i;
  }
  ASSERT_GE(row, 0);
  SendMessageA(list, LB_SETCURSEL, row, 0);
  DisplayTable[0].PendingMode.dmFields = 0;
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  const DEVMODEA& m = DisplayTable[0].PendingMode;
  EXPECT_EQ(m.dmPelsWidth, 800u);
  EXPECT_EQ(m.dmBitsPerPel, 16u);
  EXPECT_EQ(m.dmDisplayFrequency, 75u);
  EXPECT_EQ(m.dmFields & 0x5C0000u, 0x5C0000u);
  EXPECT_EQ(Selected(Page(106), 1013), "16 bit, 64k colors");
}

// "Hide resolutions below 640x480" clicked on the Global Options page refills the Settings page's sizes at
// once; a portrait display hides what is narrower than 480 or lower than 640; "List All Modes" hides the same.
TEST_F(PagesTest, HidingSmallResolutionsFollowsTheRotation) {
  Option("HideResBelow640", "0");  // on by default
  StartTwo(false, {{512, 384, 32, 60}, {640, 400, 32, 60}, {768, 1024, 32, 60}});
  HWND settings = Page(106);
  const std::vector<std::string> all = Rows(settings, 1012);
  ASSERT_EQ(all, (std::vector<std::string>{"512x384", "640x400", "640x480", "768x1024", "1024x768", "1280x1024"}));
  ShowTab("Global Options");
  ASSERT_TRUE(script.click_item(Page(110), 1037));
  ASSERT_TRUE(Options.HideResBelow640);
  auto listed = [this] {
    PostMessageA(Page(106), WM_COMMAND, MAKELONG(1022, BN_CLICKED), 0);
    script.wait_idle();
    HWND dlg = Script::find_dialog(107);
    std::vector<std::string> sizes;
    if (!dlg) return sizes;
    HWND list = GetDlgItem(dlg, 1026);
    for (int i = 0; i < static_cast<int>(SendMessageA(list, LB_GETCOUNT, 0, 0)); ++i) {
      char text[80] = {};
      SendMessageA(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
      int w = 0, h = 0, bits = 0;
      if (std::sscanf(text, "%dx%d, %d bit", &w, &h, &bits) != 3 || bits != 32) continue;
      const std::string size = std::to_string(w) + "x" + std::to_string(h);
      if (sizes.empty() || sizes.back() != size) sizes.push_back(size);  // each size once (the list shows every rate)
    }
    script.click_item(dlg, IDCANCEL);
    return sizes;
  };
  const std::vector<std::string> landscape{"640x480", "768x1024", "1024x768", "1280x1024"};
  EXPECT_EQ(Rows(settings, 1012), landscape);
  EXPECT_EQ(listed(), landscape);
  ShowTab("Position");
  ASSERT_TRUE(script.click_item(Page(108), 1017));
  ASSERT_EQ(DisplayTable[0].PendingRotation, 1u);
  const std::vector<std::string> portrait{"768x1024", "1024x768", "1280x1024"};
  EXPECT_EQ(Rows(settings, 1012), portrait) << "lower than 640 is hidden";
  EXPECT_EQ(listed(), portrait);
}

// "Copy selected settings to all Displays" from a display turned by 90 degrees: a display that can turn takes
// the mode and the turn, which its driver gets at once; one that cannot turn refuses the copy as a whole.
TEST_F(PagesTest, CopyingATurnedModeTurnsTheOthersOrIsRefused) {
  for (bool turns : {true, false}) {
    SCOPED_TRACE(turns);
    auto other = std::make_shared<FakeDriver>();
    other->sembrile = !turns;  // a driver without the turn
    DisplayDesc a = TorquineDisplay(driver, 0, true);
    a.primary = true;
    DisplayDesc b = TorquineDisplay(other, 1, true, {1024, 0});
    if (!turns) b.driver = "Sembrile";
    for (DisplayDesc* d : {&a, &b}) d->modes.push_back({768, 1024, 32, 60});
    Option("ShowInSystemTray", "0");
    Option("ShowFirstTimeMessage", "0");
    StartTool({a, b});
    ASSERT_EQ((DisplayTable[1].Flags & DF_ROTATE) != 0, turns);
    ShowTab("Position");
    ASSERT_TRUE(script.click_item(Page(108), 1017));
    ASSERT_EQ(DisplayTable[0].PendingRotation, 1u);
    ASSERT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 768u);
    DisplayTable[1].PendingMode.dmFields = 0;
    desktop.boxes.clear();
    desktop.hooks.box_open = [](const sim::user::MessageBoxRecord&) -> std::optional<int> { return IDOK; };
    ShowTab("Layout and Test");
    ASSERT_TRUE(script.click_item(Page(121), 1038));
    desktop.hooks.box_open = nullptr;
    const DISPLAY_ENTRY& d = DisplayTable[1];
    if (turns) {
      EXPECT_TRUE(desktop.boxes.empty());
      EXPECT_EQ(d.PendingRotation, 1u);
      EXPECT_EQ(other->rotation, 1u) << "the turn went to its driver at once";
      EXPECT_EQ(d.PendingMode.dmPelsWidth, 768u);
      EXPECT_EQ(d.PendingMode.dmPelsHeight, 1024u);
      EXPECT_EQ(d.PendingMode.dmFields, 0x5C0020u);
    } else {
      ASSERT_EQ(desktop.boxes.size(), 1u);
      EXPECT_EQ(desktop.boxes[0].text,
                "Not all displays are capable of running at display 1's settings.\nChoose a different setting.");
      EXPECT_EQ(d.PendingRotation, 0u);
      EXPECT_EQ(d.PendingMode.dmPelsWidth, 1024u) << "nothing changed";
      EXPECT_EQ(d.PendingMode.dmFields, 0u);
    }
    CloseTool(script, tool, main);
    tool = nullptr;
  }
}

// "Use Last Selected Scheme" clicked deletes the remembered scheme at once, even when the dialog is
// cancelled; the rules stay as they were.
TEST_F(PagesTest, DisplayOptionsDeletesTheSchemeAtOnce) {
  const BYTE blob[4] = {1, 2, 3, 4};
  HKEY k = nullptr;
  const std::string key = ToolTest::KeyOf(0);
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.substr(key.find("System\\")).c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            0);
  RegSetValueExA(k, "DALObjectData0", 0, REG_BINARY, blob, sizeof blob);
  RegSetValueExA(k, "DALObjectData1", 0, REG_BINARY, blob, sizeof blob);
  driver->registry["DALRULE_USELASTSELECTEDSCHEME"] = 1;
  StartTwo();
  const uint32_t rules = DisplayTable[0].Flags;
  PostMessageA(main, WM_COMMAND, IDM_OPTIONS, 0);
  script.wait_idle();
  HWND dlg = Script::find_dialog(132);
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(Script::write_png(dlg, Picture("tilewain_display_options")));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1106), BST_CHECKED);
  ASSERT_TRUE(script.click_item(dlg, 1106));
  ASSERT_TRUE(script.click_item(dlg, IDCANCEL));
  BYTE out[8];
  DWORD size = sizeof out;
  EXPECT_NE(RegQueryValueExA(k, "DALObjectData0", nullptr, nullptr, out, &size), 0);
  size = sizeof out;
  EXPECT_NE(RegQueryValueExA(k, "DALObjectData1", nullptr, nullptr, out, &size), 0);
  RegCloseKey(k);
  EXPECT_EQ(DisplayTable[0].Flags, rules);
}

// The Options command asks the driver for the rules again before its dialog (a value changed since the
// start shows), and OK writes all ten back, in their order; Cancel writes nothing.
TEST_F(PagesTest, DisplayOptionsReadsTheRulesAgainAndWritesAllTenOnOk) {
  driver->registry["DALRULE_ENABLEDRIVERMODEPRUNNING"] = 1;
  StartTwo();
  EXPECT_FALSE(DisplayTable[0].Flags & DF_RULE_THEATER);
  driver->registry["OvlTheaterMode"] = 1;  // changed behind the tool's back
  auto open = [this] {
    PostMessageA(main, WM_COMMAND, IDM_OPTIONS, 0);
    script.wait_idle();
    return Script::find_dialog(132);
  };
  HWND dlg = open();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1084), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1092), BST_CHECKED) << "read again when the dialog opens";
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1093), BST_UNCHECKED);
  ASSERT_TRUE(script.click_item(dlg, 1093));
  ASSERT_TRUE(script.click_item(dlg, IDCANCEL));
  EXPECT_EQ(driver->registry.size(), 2u) << "Cancel writes nothing";
  EXPECT_FALSE(DisplayTable[0].Flags & DF_RULE_CRT_ALL_MODES);

  dlg = open();
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(script.click_item(dlg, 1084));  // off
  ASSERT_TRUE(script.click_item(dlg, 1093));  // on
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  EXPECT_EQ(Script::find_dialog(132), nullptr);
  std::map<std::string, ULONG> want;
  for (const RULE_VALUE& r : RuleValues) want[r.name] = 0;
  want["DALRULE_CRTSUPPORTSALLMODES"] = 1;
  want["OvlTheaterMode"] = 1;
  EXPECT_EQ(driver->registry, want);
  const uint32_t flags = DisplayTable[0].Flags;
  EXPECT_FALSE(flags & DF_RULE_DRIVER_PRUNING);
  EXPECT_TRUE(flags & DF_RULE_CRT_ALL_MODES);
  EXPECT_TRUE(flags & DF_RULE_THEATER);
}

// A mode the other display lacks refuses the copy as a whole; "Switch to Single Screen" keeps only the
// selected display, at the origin.
TEST_F(PagesTest, CopyToAllIsRefusedAsAWholeAndSingleScreenKeepsOneDisplay) {
  StartTwo();
  DisplayTable[0].PendingMode.dmPelsWidth = 1152;  // no such mode on the second display
  desktop.boxes.clear();
  desktop.hooks.box_open = [](const sim::user::MessageBoxRecord&) -> std::optional<int> { return IDOK; };
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1038, BN_CLICKED), 0);
  script.wait_idle();
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].text,
            "Not all displays are capable of running at display 1's settings.\nChoose a different setting.");
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPelsWidth, 1024u);
  desktop.hooks.box_open = nullptr;
  script.click(Script::center(DisplayTable[1].TileWindow));
  PostMessageA(Page(121), WM_COMMAND, MAKELONG(1057, BN_CLICKED), 0);
  script.wait_idle();
  EXPECT_EQ(PrimaryDisplay, 1);
  EXPECT_EQ(DisplayTable[1].PendingMode.dmPosition.x, 0);
  EXPECT_TRUE(PendingAttached(DisplayTable[1]));
  EXPECT_FALSE(PendingAttached(DisplayTable[0]));
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 1152u) << "its mode stays";
}

// Enter presses OK: the changes are applied (and kept at the question), and without the tray the tool ends.
TEST_F(PagesTest, EnterAppliesAndCloses) {
  StartTwo();
  Choose(Page(106), 1012, 2);
  desktop.hooks.dialog_init = [](HWND h, WORD id) {
    if (id == 120) PostMessageA(h, WM_COMMAND, MAKELONG(IDOK, BN_CLICKED), 0);
  };
  const std::size_t before = desktop.displays().changes().size();
  SetForegroundWindow(main);
  script.key(VK_RETURN);
  EXPECT_EQ(sim::user::WaitProgram(tool), 1);
  const auto changes = desktop.displays().changes();
  ASSERT_GT(changes.size(), before);
  bool applied = false;
  for (std::size_t i = before; i < changes.size(); ++i)
    applied = applied || (changes[i].mode && changes[i].mode->dmPelsWidth == 1280);
  EXPECT_TRUE(applied);
  desktop.hooks.dialog_init = nullptr;
}

}  // namespace
}  // namespace tilewain_test

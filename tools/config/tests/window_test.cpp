// The main window as the user meets it: opened from the tray, its tabs and pages, the display selector,
// the preview's tiles and colours, the closing path; and the preview's arithmetic.
#include "tool_fixture.h"

#include <map>

namespace tilewain_test {
namespace {

using sim::user::Script;
constexpr unsigned kControlShift = sim::user::kControl | sim::user::kShift;

class MainWindowTest : public sim::user::testing::UserTest {
 protected:
  // Two heads of one board: the first attached and primary, the second attached right of it or not.
  void StartTool(bool second_attached, ULONG tv_index = 0xFF) {
    driver->tv_index = tv_index;
    driver->tv_on_controller = tv_index != 0xFF;
    DisplayDesc a = TorquineDisplay(driver, 0, true);
    a.primary = true;
    DisplayDesc b = TorquineDisplay(driver, 1, second_attached, {1024, 0});
    b.monitor = "Panel 17";
    StartOn({a, b});
  }
  // The tool started afresh on these devices, its main window found.
  void StartOn(const std::vector<DisplayDesc>& devices) {
    Options = {};  // a fresh program's state
    SelectedDisplay = PrimaryDisplay = CurrentTab = 0;
    desktop.displays().set_devices(devices);
    WritePrivateProfileStringA("GlobalOptions", "ShowFirstTimeMessage", "0", "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
    tool = script.start(ToolLaunch());
    ASSERT_NE(tool, nullptr);
    script.wait_idle();
    ASSERT_FALSE(tool->done);
    main = FindWindowA("#32770", "Tilewain by Quornel");
    ASSERT_NE(main, nullptr);
  }
  void TearDown() override { CloseTool(script, tool, main); }
  std::vector<std::string> TabTitles() {
    HWND tabs = GetDlgItem(main, IDC_PAGE_TABS);
    std::vector<std::string> titles;
    const int n = static_cast<int>(SendMessageA(tabs, TCM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      titles.push_back(TabTitle(tabs, i));
    }
    return titles;
  }
  std::vector<WORD> VisiblePages() {
    std::vector<WORD> shown;
    for (int row = 0; TabTable[row].DialogId; ++row)
      if (TabTable[row].Window && IsWindowVisible(TabTable[row].Window)) shown.push_back(TabTable[row].DialogId);
    return shown;
  }
  // The colour at the centre of a tile, in the main window's picture.
  COLORREF TileColour(int p) {
    RECT w{}, t{};
    GetWindowRect(main, &w);
    GetWindowRect(DisplayTable[p].TileWindow, &t);
    return sim::user::WindowPixel(main, t.left + 10 - w.left, (t.top + t.bottom) / 2 - w.top).value_or(CLR_INVALID);
  }

  std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
  sim::user::Program* tool = nullptr;
  HWND main = nullptr;
};

TEST_F(MainWindowTest, StartsInTheTrayAndOpensWithItsTabsSelectorAndTiles) {
  StartTool(true);
  EXPECT_FALSE(IsWindowVisible(main)) << "the tool starts in the tray";
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
  ASSERT_TRUE(IsWindowVisible(main));
  EXPECT_EQ(TabTitles(), (std::vector<std::string>{"Settings", "Position", "Layout and Test", "Global Options"}));
  EXPECT_EQ(VisiblePages(), std::vector<WORD>{106});
  HWND combo = GetDlgItem(main, IDC_DISPLAY_SELECTOR);
  char row[128] = {};
  SendMessageA(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(row));
  EXPECT_STREQ(row, "2. Panel 17 on Tessivo Q9");
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 0);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_main")));
  // Side by side, same size, the first selected: its tile in the selected colour, the second in the
  // attached colour, both labelled with their number.
  RECT a{}, b{};
  GetWindowRect(DisplayTable[0].TileWindow, &a);
  GetWindowRect(DisplayTable[1].TileWindow, &b);
  EXPECT_EQ(a.right - a.left, b.right - b.left);
  EXPECT_EQ(a.top, b.top);
  EXPECT_LT(a.left, b.left);
  EXPECT_EQ(Script::text(DisplayTable[1].TileWindow), "2");
  EXPECT_EQ(TileColour(0), 0xD58E5Au);
  EXPECT_EQ(TileColour(1), 0xA56E3Au);
  // A click on the second tile selects it in the selector and in the colours.
  script.click(Script::center(DisplayTable[1].TileWindow));
  EXPECT_EQ(SelectedDisplay, 1);
  EXPECT_EQ(SendMessageA(combo, CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(TileColour(0), 0xA56E3Au);
  EXPECT_EQ(TileColour(1), 0xD58E5Au);
}

// An unattached display's tile is hatched over its background colour: grey, and the selected colour once
// it is selected, so a click on it shows as it does on an attached one.
TEST_F(MainWindowTest, AnUnattachedTileShowsWhenItIsSelected) {
  StartTool(false);
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
  // The colours inside the tile's client area, in the main window's picture.
  auto colours = [&] {
    RECT w{}, t{}, c{};
    GetWindowRect(main, &w);
    HWND tile = DisplayTable[1].TileWindow;
    GetWindowRect(tile, &t);
    GetClientRect(tile, &c);
    const LONG border = ((t.right - t.left) - c.right) / 2;
    std::map<COLORREF, int> seen;
    for (LONG y = t.top + border; y < t.top + border + c.bottom; ++y)
      for (LONG x = t.left + border; x < t.left + border + c.right; ++x)
        ++seen[sim::user::WindowPixel(main, x - w.left, y - w.top).value_or(CLR_INVALID)];
    return seen;
  };
  std::map<COLORREF, int> before = colours();
  EXPECT_GT(before[0xA0A0A0], 0) << "the hatch lines";
  EXPECT_GT(before[0x808080], 0) << "the gaps between them";
  EXPECT_EQ(before[0xD58E5A], 0);
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  std::map<COLORREF, int> after = colours();
  EXPECT_GT(after[0xA0A0A0], 0);
  EXPECT_GT(after[0xD58E5A], before[0x808080] / 2) << "the gaps in the selected colour";
  EXPECT_EQ(after[0x808080], 0);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_unattached_selected")));
}

TEST_F(MainWindowTest, TabsMapToTheirPagesWithAndWithoutTv) {
  struct Case {
    ULONG tv_index;
    int tab;
    WORD page;
  };
  for (Case c : {Case{0xFF, 2, 121}, Case{0xFF, 3, 110}, Case{0xFF, 1, 108}, Case{2, 2, 112}, Case{2, 3, 121},
                 Case{2, 4, 110}}) {
    StartTool(true, c.tv_index);
    ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
    HWND tabs = GetDlgItem(main, IDC_PAGE_TABS);
    RECT r{};
    // A click on the tab's title: titles sit in the tab control's top row.
    SendMessageA(tabs, TCM_GETITEMRECT, c.tab, reinterpret_cast<LPARAM>(&r));
    POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    ClientToScreen(tabs, &at);
    script.click(at);
    EXPECT_EQ(VisiblePages(), std::vector<WORD>{c.page}) << c.tv_index << " tab " << c.tab;
    PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
    script.wait_idle();
    EXPECT_EQ(sim::user::WaitProgram(tool), 1);
    CurrentTab = 0;
  }
}

// With one monitor on, the scan leaves the primary's depth marked changed, so Close asks first.
TEST_F(MainWindowTest, CloseWithUnappliedChangesAsksAndHidesInTheTray) {
  struct Case {
    int answer;
    bool visible;
    bool still_pending;
  };
  for (Case c : {Case{IDCANCEL, true, true}, Case{IDNO, false, false}, Case{IDYES, false, true}}) {
    StartTool(false);
    ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
    EXPECT_TRUE(IsWindowVisible(DisplayTable[1].TileWindow)) << "an unattached display keeps its tile";
    EXPECT_NE(TileColour(1), 0xA56E3Au);
    if (c.answer == IDCANCEL) {
      EXPECT_TRUE(Script::write_png(main, Picture("tilewain_unattached")));
    }
    ASSERT_NE(DisplayTable[0].PendingMode.dmFields, 0u);
    desktop.boxes.clear();
    desktop.hooks.box_open = [&](const sim::user::MessageBoxRecord&) -> std::optional<int> { return c.answer; };
    EXPECT_TRUE(script.click_item(main, IDCANCEL));
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].text,
              "Your settings have changed and have not been applied, save these changes to apply later?");
    EXPECT_EQ(IsWindowVisible(main) != FALSE, c.visible) << c.answer;
    EXPECT_EQ(DisplayTable[0].PendingMode.dmFields != 0, c.still_pending) << c.answer;
    EXPECT_FALSE(tool->done) << "the tool stays in the tray";
    PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
    script.wait_idle();
    EXPECT_EQ(sim::user::WaitProgram(tool), 1);
    desktop.hooks.box_open = nullptr;
  }
}

// Options the tool reads at start from its file.
void WriteOption(const char* key, const char* value) {
  WritePrivateProfileStringA("GlobalOptions", key, value, "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
}

TEST_F(MainWindowTest, WithoutTheTrayItShowsAtOnceAndNoPreferencesKeepsToTheFirstPage) {
  WriteOption("ShowInSystemTray", "0");
  WriteOption("NoPreferences", "1");
  StartTool(true);
  EXPECT_TRUE(IsWindowVisible(main));
  HWND tabs = GetDlgItem(main, IDC_PAGE_TABS);
  EXPECT_FALSE(IsWindowEnabled(tabs));
  RECT r{};
  SendMessageA(tabs, TCM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
  POINT at{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ClientToScreen(tabs, &at);
  script.click(at);
  EXPECT_EQ(VisiblePages(), std::vector<WORD>{106});
}

// Ctrl+Z undoes the pending changes (the scan leaves the primary's depth marked with one monitor on);
// with Shift held no shortcut acts.
TEST_F(MainWindowTest, CtrlZUndoesAndShiftDisablesEveryShortcut) {
  struct Case {
    unsigned modifiers;
    bool undone;
  };
  for (Case c : {Case{kControlShift, false}, Case{sim::user::kControl, true}}) {
    StartTool(false);
    ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
    ASSERT_NE(DisplayTable[0].PendingMode.dmFields, 0u);
    script.key('Z', c.modifiers);
    EXPECT_EQ(DisplayTable[0].PendingMode.dmFields == 0, c.undone) << c.modifiers;
    PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
    script.wait_idle();
    EXPECT_EQ(sim::user::WaitProgram(tool), 1);
  }
}

// A drag past the threshold moves the tile with the mouse; the next movement over a tile drops it, marks
// the position changed and, for an unattached display, asks whether to attach it.
TEST_F(MainWindowTest, DraggingAnUnattachedTileAsksToAttachIt) {
  StartTool(false);
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  DisplayTable[1].PendingMode.dmFields = 0;
  std::vector<std::string> asked;
  desktop.hooks.box_open = [&](const sim::user::MessageBoxRecord& b) -> std::optional<int> {
    asked.push_back(b.text);
    return IDNO;
  };
  POINT at = Script::center(DisplayTable[1].TileWindow);
  script.press(sim::user::Button::Left, at);
  script.move({at.x + 5, at.y});
  EXPECT_TRUE(asked.empty()) << "below the threshold nothing moves";
  script.move({at.x + 20, at.y + 12});
  script.move({at.x + 40, at.y + 30});
  script.release(sim::user::Button::Left, {at.x + 40, at.y + 30});
  script.move(Script::center(DisplayTable[1].TileWindow));
  EXPECT_EQ(asked, std::vector<std::string>{"Do you want to attach monitor #2?"});
  EXPECT_NE(DisplayTable[1].PendingMode.dmFields & DM_POSITION, 0u);
  EXPECT_TRUE(Script::write_png(main, Picture("tilewain_dropped")));
  desktop.hooks.box_open = nullptr;
}

// The drop places the tile that was dragged, whichever tile the mouse is over when it comes. Three displays
// in a row: the middle tile dragged right until its centre is just inside the third display, where the
// third tile (above it) takes the mouse. The third display must stay where it is: the dropped place is the
// middle tile's, and its centre is outside the third display's middle half, so nothing trades places (the
// layout pass resolves the overlap).
TEST_F(MainWindowTest, TheDropPlacesTheDraggedTileNotTheOneUnderTheMouse) {
  std::vector<DisplayDesc> devices;
  for (int n = 0; n < 3; ++n) devices.push_back(TorquineDisplay(driver, n, true, {1024 * n, 0}));
  devices[0].primary = true;
  ASSERT_NO_FATAL_FAILURE(StartOn(devices));
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
  HWND tile = DisplayTable[1].TileWindow;
  RECT before{};
  GetWindowRect(tile, &before);
  const LONG width = before.right - before.left;  // 1024 desktop pixels
  POINT at = Script::center(tile);
  script.click(at);
  ASSERT_EQ(SelectedDisplay, 1);
  // Five eighths of a display to the right: the centre lands in the third display's first quarter.
  const LONG dx = width * 5 / 8;
  script.press(sim::user::Button::Left, at);
  script.move({at.x + 12, at.y});
  script.move({at.x + dx, at.y});
  script.release(sim::user::Button::Left, {at.x + dx, at.y});
  RECT dropped{};
  GetWindowRect(tile, &dropped);
  ASSERT_GT(dropped.left, before.left) << "the move loop carried the tile";
  const POINT centre{(dropped.left + dropped.right) / 2, (dropped.top + dropped.bottom) / 2};
  ASSERT_EQ(WindowFromPoint(centre), DisplayTable[2].TileWindow) << "the third tile lies above the dropped one";
  script.move(centre);
  EXPECT_EQ(DisplayTable[2].PendingMode.dmPosition.x, 2048) << "the third display did not trade places";
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.x, 0);
  EXPECT_LT(DisplayTable[1].PendingMode.dmPosition.x, 2048) << "not onto the third display's place";
  EXPECT_NE(DisplayTable[1].PendingMode.dmFields & DM_POSITION, 0u);
}

// A right click on a tile opens the monitor menu for that display: its state marked, what it cannot do
// greyed; the menu's items act on it.
TEST_F(MainWindowTest, TheMonitorMenuMarksTheDisplayAndActsOnIt) {
  StartTool(false);
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
  struct Case {
    int tile;
    const char* choose;  // then this item (null: Escape)
    UINT checked;
    std::vector<UINT> grey, enabled;
  };
  const Case cases[] = {
      {0, nullptr, IDM_PRIMARY, {IDM_SECONDARY, IDM_UNATTACHED}, {IDM_PRIMARY, IDM_IDENTIFY}},
      {1, "Secondary", IDM_UNATTACHED, {IDM_IDENTIFY}, {IDM_PRIMARY, IDM_SECONDARY, IDM_UNATTACHED}},
      // Attached now, not yet applied: still no identify.
      {1, nullptr, IDM_SECONDARY, {IDM_IDENTIFY}, {IDM_PRIMARY, IDM_SECONDARY, IDM_UNATTACHED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    script.click(Script::center(DisplayTable[c.tile].TileWindow), sim::user::Button::Right);
    HWND menu = Script::open_menu();
    ASSERT_NE(menu, nullptr) << "the menu opened and the script goes on";
    EXPECT_EQ(SelectedDisplay, c.tile);
    std::map<UINT, UINT> flags;
    for (const sim::user::ShownMenuItem& i : sim::user::ShownMenuItems(menu)) flags[static_cast<UINT>(i.item.id)] = i.item.flags;
    for (UINT id : {IDM_PRIMARY, IDM_SECONDARY, IDM_UNATTACHED})
      EXPECT_EQ((flags[id] & MF_CHECKED) != 0, id == c.checked) << id;
    for (UINT id : c.grey) EXPECT_NE(flags[id] & MF_GRAYED, 0u) << id;
    for (UINT id : c.enabled) EXPECT_EQ(flags[id] & MF_GRAYED, 0u) << id;
    if (c.choose) ASSERT_TRUE(script.choose_menu(c.choose));
    else script.key(VK_ESCAPE);
    EXPECT_EQ(Script::open_menu(), nullptr);
  }
  EXPECT_NE(DisplayTable[1].PendingMode.dmFields, 0u) << "Secondary attached the display (pending)";
}

// A display change made elsewhere is taken in (the display's mode in effect, its tile), except while the tool
// applies changes of its own.
TEST_F(MainWindowTest, ADisplayChangeFromElsewhereIsTakenInUnlessTheToolIsApplying) {
  for (bool applying : {false, true}) {
    SCOPED_TRACE(applying);
    StartTool(true);
    ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, 1));
    ASSERT_EQ(DisplayTable[1].ModeInEffect.dmPelsWidth, 1024u);
    RECT before{};
    GetWindowRect(DisplayTable[1].TileWindow, &before);
    Options.ApplyInProgress = applying;  // the tool waits in its message loop
    DEVMODEA m{};
    m.dmSize = sizeof m;
    m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
    m.dmPelsWidth = 1280, m.dmPelsHeight = 1024, m.dmBitsPerPel = 32;
    ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &m, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    script.wait_idle();
    EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPelsWidth, applying ? 1024u : 1280u);
    EXPECT_EQ(DisplayTable[1].ModeInEffect.dmPelsHeight, applying ? 768u : 1024u);
    RECT after{};
    GetWindowRect(DisplayTable[1].TileWindow, &after);
    EXPECT_EQ(after.bottom - after.top > before.bottom - before.top, !applying) << "the tile follows the new height";
    Options.ApplyInProgress = FALSE;
    TearDown();
    tool = nullptr;
  }
}

TEST(PreviewScale, ShrinksWithAThirdToSpare) {
  struct Case {
    RECT client;
    SIZE desktop;
    LONG scale;
  };
  for (Case c : {Case{{0, 0, 402, 180}, {3840, 1024}, 13}, Case{{0, 0, 400, 180}, {800, 100}, 3},
                 Case{{0, 0, 400, 180}, {100, 100}, 1}, Case{{0, 0, 0, 0}, {1024, 768}, 1366},
                 Case{{0, 0, 400, 180}, {-5, 0}, 1}})
    EXPECT_EQ(GetPreviewScale(c.client, c.desktop), c.scale) << c.desktop.cx << "x" << c.desktop.cy;
}

TEST(ArrayLabel, RowsOfNumbersFromTheMap) {
  DisplayCount = 4;
  for (int p = 0; p < 4; ++p) {
    DisplayTable[p] = {};
    DisplayTable[p].Flags = static_cast<uint32_t>(p);
    DisplayTable[p].DeviceNumber = static_cast<uint32_t>(10 + p);
  }
  MP_ARRAY_CONFIG a{};
  std::memset(a.aucArrayMap, 0xFF, sizeof a.aucArrayMap);
  struct Case {
    ULONG columns, rows;
    std::vector<UCHAR> map;
    const char* label;
  };
  for (const Case& c : {Case{2, 2, {10, 11, 12, 13}, " 1  2\n 3  4"}, Case{0, 0, {13}, " 4"},
                        Case{3, 1, {10, 99, 12}, " 1 256  3"}, Case{2, 2, {10, 11}, " 1  2\n"}}) {
    a.ulColumns = c.columns;
    a.ulRows = c.rows;
    std::memset(a.aucArrayMap, 0xFF, sizeof a.aucArrayMap);
    std::memcpy(a.aucArrayMap, c.map.data(), c.map.size());
    char text[300];
    BuildArrayLabel(a, text, sizeof text);
    EXPECT_STREQ(text, c.label);
    char tiny[4];
    BuildArrayLabel(a, tiny, sizeof tiny);
    EXPECT_LT(std::strlen(tiny), sizeof tiny) << "bounded";
  }
  DisplayCount = 0;
}

}  // namespace
}  // namespace tilewain_test

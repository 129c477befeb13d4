// The test patterns pixel by pixel, the size an array change derives, the About text by system, and the
// MultiScreen and welcome dialogs as the user meets them.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

using sim::user::Script;

// ---- patterns at 256 x 192 ----

class PatternPixelsTest : public ToolTest {
 protected:
  // A borderless w x h window of the harness program that paints nothing of its own, as the tool's
  // pattern class; made on the harness thread.
  static HWND ProbeWindow(const char* class_name, int w, int h) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = class_name;
    RegisterClassA(&wc);
    return CreateWindowExA(0, class_name, "", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr, wc.hInstance,
                           nullptr);
  }
  // Draws a pattern into a probe window.
  HWND Draw(int pattern, int w, int h) {
    HWND window = nullptr;
    Run([&] {
      window = ProbeWindow("PatternProbe", w, h);
      HDC dc = GetDC(window);
      DISPLAY_ENTRY d{};
      d.PendingMode.dmDisplayFrequency = 60;
      TestPatterns[pattern].Routine(dc, &d, w, h, TestPatterns[pattern].Parameter);
      ReleaseDC(window, dc);
    });
    return window;
  }
};

TEST_F(PatternPixelsTest, EachPatternsGeometryAndColours) {
  struct Probe {
    int pattern;
    int x, y;
    COLORREF colour;
  };
  const Probe probes[] = {
      {0, 2, 2, 0xFF0000},     {0, 128, 96, 0},            // circle: blue corners, black inside
      {2, 10, 10, 0xFFFFFF},   {3, 10, 10, 0x0000FF},      {4, 10, 10, 0x00FF00}, {5, 10, 10, 0xFF0000},
      {6, 10, 10, 0},
      // VGA bars: b = 36, the top to 128, the middle to 143; q = 54, r = 15.
      {7, 10, 10, 0xC0C0C0},   {7, 46, 10, 0x00C0C0},      {7, 221, 10, 0xC00000}, {7, 253, 10, 0},
      {7, 10, 135, 0xC00000},  {7, 46, 135, 0},            {7, 10, 150, 0x804000}, {7, 60, 150, 0xFFFFFF},
      {7, 115, 150, 0x800040}, {7, 165, 150, 0x090909},    {7, 180, 150, 0x131313}, {7, 195, 150, 0x1E1E1E},
      {7, 250, 150, 0},
      {8, 10, 10, 0xB4B4B4},   {8, 46, 135, 0x101010},     {8, 170, 150, 0x070707}, {8, 250, 150, 0x101010},
      // Convergence: bars every 9 rows from 4, every 12 columns from 6.
      {9, 10, 4, 0xFFFFFF},    {9, 10, 7, 0},              {9, 6, 100, 0xFFFFFF},  {9, 9, 100, 0},
      {11, 10, 5, 0xFFFF00},
      // A 256-step ramp per band of 24 rows; the vertical ramp's step (192 / 256) is 0: black only.
      {13, 100, 5, 0x000064},  {13, 100, 29, 0x006400},    {13, 100, 149, 0x003264}, {13, 100, 173, 0x646464},
      {12, 10, 10, 0},         {12, 200, 180, 0},
      {14, 5, 5, 0},           {14, 53, 5, 0x303030},      {14, 53, 100, 0xCFCFCF},
      // Checkerboards: the top-left cell black.
      {15, 5, 5, 0},           {15, 37, 5, 0xFFFFFF},      {15, 5, 29, 0xFFFFFF},  {15, 37, 29, 0},
      {16, 5, 5, 0},           {16, 21, 5, 0xFFFFFF},      {17, 3, 3, 0},          {17, 11, 3, 0xFFFFFF},
      {18, 0, 0, 1},           {18, 1, 0, 2},              {18, 2, 0, 4},
      {19, 1, 10, 0xFFFFFF},   {19, 5, 10, 0},             {19, 9, 10, 0xFFFFFF},
      {20, 10, 1, 0xFFFFFF},   {20, 10, 5, 0},
      {21, 1, 10, 0xFFFFFF},   {21, 2, 10, 0},             {21, 4, 10, 0xFFFFFF},
      {22, 10, 1, 0xFFFFFF},   {22, 10, 2, 0},
      {23, 0, 10, 0xFFFFFF},   {23, 1, 10, 0},             {23, 2, 10, 0xFFFFFF},
      {24, 10, 0, 0xFFFFFF},   {24, 10, 1, 0},
  };
  std::map<int, HWND> drawn;
  for (const Probe& p : probes) {
    if (!drawn.count(p.pattern)) drawn[p.pattern] = Draw(p.pattern, 256, 192);
    EXPECT_EQ(sim::user::WindowPixel(drawn[p.pattern], p.x, p.y), p.colour)
        << TestPatterns[p.pattern].Name << " at " << p.x << "," << p.y;
  }
  EXPECT_TRUE(Script::write_png(drawn[7], Picture("tilewain_pattern_bars")));
}

// Extended identify on an array's display: a 2 x 2 grid, each cell showing the number of the display its
// map byte names, centred in white; a byte naming no display shows 256, made smaller to fit its cell.
TEST_F(PatternPixelsTest, ExtendedIdentifyNumbersEachBoardOfAnArrayInItsCell) {
  constexpr int kW = 256, kH = 192;
  HWND window = nullptr;
  Run([&] {
    // Displays 1-3 are boards 0-2; the fourth cell's byte (9) names none of them.
    DisplayCount = 3;
    for (int i = 0; i < 3; ++i) {
      DisplayTable[i] = DISPLAY_ENTRY{};
      DisplayTable[i].Flags = static_cast<DWORD>(i);
      DisplayTable[i].DeviceNumber = static_cast<uint32_t>(i);
    }
    static MP_ARRAY_CONFIG array{};
    array = MP_ARRAY_CONFIG{};
    array.ulColumns = 2, array.ulRows = 2;
    array.ulFlags = MP_ARRAY_MULTI_SCREEN;
    std::memset(array.aucArrayMap, 0xFF, sizeof array.aucArrayMap);
    const UCHAR map[4] = {1, 0, 2, 9};
    std::memcpy(array.aucArrayMap, map, sizeof map);
    DisplayTable[0].ArrayConfig = &array;
    window = ProbeWindow("IdentifyProbe", kW, kH);
    HDC dc = GetDC(window);
    FillBlack(dc, kW, kH);
    TestPatterns[1].Routine(dc, &DisplayTable[0], kW, kH, TestPatterns[1].Parameter);
    ReleaseDC(window, dc);
    DisplayTable[0].ArrayConfig = nullptr;
  });
  ASSERT_NE(window, nullptr);
  // Each cell's white pixels: their bounds and where they are, relative to the cell.
  struct Ink {
    int left = kW, top = kH, right = -1, bottom = -1;
    std::vector<std::pair<int, int>> at;
  };
  Ink cells[4];
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      if (sim::user::WindowPixel(window, x, y) != 0xFFFFFFu) continue;
      Ink& c = cells[(y / (kH / 2)) * 2 + x / (kW / 2)];
      const int cx = x % (kW / 2), cy = y % (kH / 2);
      c.left = std::min(c.left, cx), c.top = std::min(c.top, cy);
      c.right = std::max(c.right, cx), c.bottom = std::max(c.bottom, cy);
      c.at.emplace_back(cx, cy);
    }
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("cell " + std::to_string(k));
    ASSERT_FALSE(cells[k].at.empty()) << "a number is drawn";
    // Centred in its cell (to a few pixels: the glyphs' own side bearings).
    EXPECT_NEAR((cells[k].left + cells[k].right) / 2.0, kW / 4.0, 6.0);
    EXPECT_NEAR((cells[k].top + cells[k].bottom) / 2.0, kH / 4.0, 12.0);
  }
  EXPECT_NE(cells[0].at, cells[1].at) << "displays 2 and 1";
  EXPECT_NE(cells[1].at, cells[2].at) << "displays 1 and 3";
  const int widest_digit = std::max({cells[0].right - cells[0].left, cells[1].right - cells[1].left,
                                     cells[2].right - cells[2].left});
  EXPECT_GT(cells[3].right - cells[3].left, 2 * widest_digit) << "three digits: 256";
  EXPECT_GT(cells[3].left, 0) << "256 fits its cell: not cut at the left";
  EXPECT_LT(cells[3].right, kW / 2 - 1) << "nor at the right";
  EXPECT_TRUE(Script::write_png(window, Picture("tilewain_identify_array")));
}

// A display smaller than a pattern's divisor gets no cell of 0 pixels: every pattern ends.
TEST_F(PatternPixelsTest, TinyDisplaysEndEveryPattern) {
  for (int n = 0; n < kTestPatternCount; ++n) Draw(n, 5, 3);
  SUCCEED();
}

// ---- the size an array change derives ----

TEST(DeriveModeFromArray, FourRowsOfTheTable) {
  struct Case {
    bool a_on;
    ULONG a_columns;
    LONG a_overlap;
    bool b_on;
    ULONG b_columns;
    LONG b_overlap;
    DWORD in_effect_width;
    DWORD width;
    bool marked;
  };
  for (Case c : {Case{true, 2, 32, true, 3, 32, 2528, 3776, true}, Case{true, 2, 32, false, 1, 0, 2528, 1280, true},
                 Case{false, 1, 0, true, 2, 32, 1280, 2528, true}, Case{false, 1, 0, false, 1, 0, 1280, 999, false},
                 Case{true, 0, 32, true, 0, 0, 1280, 1280, true}}) {
    MP_ARRAY_CONFIG a{}, b{};
    a.ulColumns = c.a_columns, a.ulRows = 1, a.lOverlapX = c.a_overlap, a.ulFlags = c.a_on ? MP_ARRAY_MULTI_SCREEN : 0;
    b.ulColumns = c.b_columns, b.ulRows = 1, b.lOverlapX = c.b_overlap, b.ulFlags = c.b_on ? MP_ARRAY_MULTI_SCREEN : 0;
    DISPLAY_ENTRY d{};
    d.ArrayConfigInEffect = &a;
    d.ArrayConfig = &b;
    d.ModeInEffect.dmPelsWidth = c.in_effect_width;
    d.ModeInEffect.dmPelsHeight = 1024;
    d.PendingMode.dmPelsWidth = 999;
    d.PendingMode.dmPelsHeight = 999;
    DeriveModeFromArray(&d);
    EXPECT_EQ(d.PendingMode.dmPelsWidth, c.width) << c.a_on << c.b_on << " " << c.b_columns;
    EXPECT_EQ(d.PendingMode.dmFields != 0, c.marked);
    if (c.marked) {
      EXPECT_EQ(d.PendingMode.dmPelsHeight, 1024u);
    }
  }
}

// ---- About ----

TEST(AboutText, NamesTheSystemByVersion) {
  struct Case {
    DWORD major, minor, build;
    const char* pack;
    const char* tail;
  };
  for (Case c : {Case{5, 0, 2195, "", "Operating System: Windows 2000, 5.0, Build 2195, "},
                 Case{5, 1, 2600, "Service Pack 2", "Operating System: Windows Xp, 5.1, Build 2600, Service Pack 2"},
                 Case{5, 2, 3790, "", "Operating System: Windows 5.2, Build 3790, "}}) {
    OSVERSIONINFOA v{};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = c.major, v.dwMinorVersion = c.minor, v.dwBuildNumber = c.build;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::snprintf(v.szCSDVersion, sizeof v.szCSDVersion, "%s", c.pack);
    char text[512];
    BuildAboutText(v, text, sizeof text);
    const std::string s = text;
    EXPECT_EQ(s.substr(0, s.find('\n')), "Tilewain\x99 v3.08");
    EXPECT_EQ(s.substr(s.rfind('\n') + 1), c.tail);
    char tiny[12];
    BuildAboutText(v, tiny, sizeof tiny);
    EXPECT_LT(std::strlen(tiny), sizeof tiny);
  }
}

// ---- the tool's dialogs ----

class ToolDialogsTest : public sim::user::testing::UserTest {
 protected:
  void Start(std::vector<DisplayDesc> devices, bool tray = false) {
    Options = {};
    SelectedDisplay = PrimaryDisplay = CurrentTab = 0;
    desktop.displays().set_devices(std::move(devices));
    if (!tray) WritePrivateProfileStringA("GlobalOptions", "ShowInSystemTray", "0", kIni);
    tool = script.start(ToolLaunch());
    ASSERT_NE(tool, nullptr);
    script.wait_idle();
  }
  void TearDown() override { CloseTool(script, tool); }
  // The MultiScreen dialog (133) opened from the main window's command; null when it did not open.
  HWND OpenMultiScreen() {
    PostMessageA(MainWindow, WM_COMMAND, IDM_MULTISCREEN, 0);
    script.wait_idle();
    return Script::find_dialog(133);
  }
  // n boards with "Device" numbers 0..n-1: the first attached as the primary, run by `head`; the others
  // detached, each with a driver of its own.
  static void Boards(std::shared_ptr<FakeDriver> head, int n, std::vector<DisplayDesc>* out) {
    for (int i = 0; i < n; ++i) {
      out->push_back(TorquineDisplay(i == 0 ? head : std::make_shared<FakeDriver>(), i, i == 0));
      const DWORD device = static_cast<DWORD>(i);
      ASSERT_NO_FATAL_FAILURE(ToolTest::SetDeviceKey(ToolTest::KeyOf(i), "Device", REG_DWORD, &device, sizeof device));
    }
    (*out)[0].primary = true;
  }
  // A head whose array in effect is two boards side by side with 32 pixels of overlap.
  static std::shared_ptr<FakeDriver> TwoBoardHead() {
    auto head = std::make_shared<FakeDriver>();
    head->array.ulColumns = 2;
    head->array.ulRows = 1;
    head->array.lOverlapX = 32;
    head->array.ulFlags = MP_ARRAY_MULTI_SCREEN;
    head->array.aucArrayMap[0] = 0;
    head->array.aucArrayMap[1] = 1;
    return head;
  }
  // That array of two boards of 1280 x 1024 on the head (attached and primary, in effect at 2528 x 1024,
  // listing 3776 x 1024 too) and a third board detached.
  static void ArrayOfTwoAndADetachedBoard(std::shared_ptr<FakeDriver>* head, std::vector<DisplayDesc>* devices) {
    *head = TwoBoardHead();
    ASSERT_NO_FATAL_FAILURE(Boards(*head, 3, devices));
    (*devices)[0].modes.push_back({2528, 1024, 32, 60});
    (*devices)[0].modes.push_back({3776, 1024, 32, 60});
    (*devices)[0].current = {2528, 1024, 32, 60};
  }
  static constexpr const char* kIni = "C:\\Program Files\\Tilewain\\TILEWAIN.INI";
  sim::user::Program* tool = nullptr;
};

// Confirmed with its box checked, the welcome writes its switch at once; the next start shows none.
TEST_F(ToolDialogsTest, TheWelcomeWritesItsSwitchWhenConfirmed) {
  DisplayDesc a = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
  a.primary = true;
  Start({a}, true);
  HWND welcome = Script::find_dialog(134);
  ASSERT_NE(welcome, nullptr);
  EXPECT_TRUE(Script::write_png(welcome, Picture("tilewain_welcome")));
  EXPECT_THAT(Script::cut_texts(welcome), ::testing::IsEmpty());
  EXPECT_EQ(IsDlgButtonChecked(welcome, 1096), BST_CHECKED);
  RECT box{};
  GetWindowRect(GetDlgItem(welcome, 1096), &box);
  POINT inside{box.left + 3, box.top - 3};
  ScreenToClient(welcome, &inside);
  RECT frame{};
  GetWindowRect(welcome, &frame);
  POINT client{0, 0};
  ClientToScreen(welcome, &client);
  EXPECT_EQ(sim::user::WindowPixel(welcome, inside.x + client.x - frame.left, inside.y + client.y - frame.top),
            COLORREF{0xFFFFFF})
      << "the welcome stands on white";
  EXPECT_EQ(GetPrivateProfileIntA("GlobalOptions", "ShowFirstTimeMessage", 7, kIni), 7u);
  ASSERT_TRUE(script.click_item(welcome, IDOK));
  EXPECT_EQ(GetPrivateProfileIntA("GlobalOptions", "ShowFirstTimeMessage", 7, kIni), 0u);
  EXPECT_EQ(Script::find_dialog(134), nullptr);
  // About, from the tray menu.
  PostMessageA(MainWindow, WM_COMMAND, IDM_TRAY_ABOUT, 0);
  script.wait_idle();
  HWND about = Script::find_dialog(113);
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(Script::write_png(about, Picture("tilewain_about")));
  EXPECT_THAT(Script::cut_texts(about), ::testing::IsEmpty());
  EXPECT_EQ(Script::text(GetDlgItem(about, 2027)).substr(0, 15), "Tilewain\x99 v3.08");
  script.key(VK_ESCAPE);
  EXPECT_EQ(Script::find_dialog(113), nullptr);
}

// "NoPreferences" in the option file disables OK in both option dialogs; "AllowNegativeOverlap" lets the
// overlaps go below 0. Without them OK works and the overlaps start at 0.
class OptionDialogsTest : public ToolDialogsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OptionDialogsTest, FollowNoPreferencesAndAllowNegativeOverlap) {
  const bool set = GetParam();
  WritePrivateProfileStringA("GlobalOptions", "NoPreferences", set ? "1" : "0", kIni);
  WritePrivateProfileStringA("GlobalOptions", "AllowNegativeOverlap", set ? "1" : "0", kIni);
  DisplayDesc a = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
  a.primary = true;
  Start({a});
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(IsWindowEnabled(GetDlgItem(dlg, IDOK)) != FALSE, !set);
  int low = 0, high = 0;
  for (int arrows : {1012, 1013}) {
    SendDlgItemMessageA(dlg, arrows, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(low, set ? -32768 : 0) << arrows;
    EXPECT_EQ(high, 32767) << arrows;
  }
  for (int arrows : {1007, 1008}) {
    SendDlgItemMessageA(dlg, arrows, UDM_GETRANGE32, reinterpret_cast<WPARAM>(&low), reinterpret_cast<LPARAM>(&high));
    EXPECT_EQ(low, 1) << arrows;
    EXPECT_EQ(high, 100) << arrows;
  }
  ASSERT_TRUE(script.click_item(dlg, IDCANCEL));
  PostMessageA(MainWindow, WM_COMMAND, IDM_OPTIONS, 0);
  script.wait_idle();
  HWND options = Script::find_dialog(132);
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(IsWindowEnabled(GetDlgItem(options, IDOK)) != FALSE, !set);
  ASSERT_TRUE(script.click_item(options, IDCANCEL));
}

INSTANTIATE_TEST_SUITE_P(Options, OptionDialogsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Set" : "Clear"; });

// Left with its box cleared, or with Escape, the welcome writes nothing, and the next start shows it again.
TEST_F(ToolDialogsTest, TheWelcomeLeftWithoutItsBoxWritesNothingAndComesBack) {
  DisplayDesc a = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
  a.primary = true;
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "OK with the box cleared");
    Start({a}, true);
    HWND welcome = Script::find_dialog(134);
    ASSERT_NE(welcome, nullptr);
    if (escape) {
      script.key(VK_ESCAPE);
    } else {
      ASSERT_TRUE(script.click_item(welcome, 1096));
      EXPECT_EQ(IsDlgButtonChecked(welcome, 1096), BST_UNCHECKED);
      ASSERT_TRUE(script.click_item(welcome, IDOK));
    }
    EXPECT_EQ(Script::find_dialog(134), nullptr);
    EXPECT_EQ(GetPrivateProfileIntA("GlobalOptions", "ShowFirstTimeMessage", 7, kIni), 7u) << "nothing written";
    EXPECT_TRUE(Options.ShowFirstTimeMessage);
    CloseTool(script, tool);
  }
  Start({a}, true);
  HWND welcome = Script::find_dialog(134);
  ASSERT_NE(welcome, nullptr) << "the next start shows the welcome again";
  ASSERT_TRUE(script.click_item(welcome, IDOK));
}

// "Enable MultiScreen mode" cleared and confirmed: an empty map, no MultiScreen flag and a 1 x 1 size go
// to the driver, and since the record in effect had MultiScreen set the computer must restart. The help
// file is missing: the dialog says so in its own box.
TEST_F(ToolDialogsTest, MultiScreenSwitchedOffStoresAnEmptyArrayAndAsksForARestart) {
  auto head = TwoBoardHead();
  head->keeps_set = true;
  std::vector<DisplayDesc> devices;
  ASSERT_NO_FATAL_FAILURE(Boards(head, 2, &devices));
  devices[0].modes.push_back({2016, 768, 32, 60});
  devices[0].current = {2016, 768, 32, 60};
  Start(devices);
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  ASSERT_TRUE(script.click_item(dlg, 1050));
  HWND box = Script::message_box();
  ASSERT_NE(box, nullptr);
  ASSERT_FALSE(desktop.boxes.empty());
  EXPECT_EQ(desktop.boxes.back().text, "Help file not available.");
  EXPECT_EQ(desktop.boxes.back().caption, "Tilewain Help");
  EXPECT_EQ(desktop.boxes.back().owner, dlg);
  ASSERT_TRUE(script.answer_box(IDOK));
  ASSERT_TRUE(script.click_item(dlg, 1094));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, 1001))) << "the lists wait while MultiScreen is off";
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(head->arrays_set.size(), 1u);
  const MP_ARRAY_CONFIG& sent = head->arrays_set[0];
  EXPECT_EQ(sent.ulFlags & MP_ARRAY_MULTI_SCREEN, 0u);
  EXPECT_EQ(sent.aucArrayMap[0], 0xFF);
  EXPECT_EQ(sent.ulColumns, 1u);
  EXPECT_EQ(sent.ulRows, 1u);
  EXPECT_EQ(sent.lOverlapX, 32) << "the overlaps are kept as the boxes show them";
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 1024u) << "one board's width: (32 + 2016) / 2";
  ASSERT_EQ(desktop.restarts.size(), 1u);
  EXPECT_EQ(desktop.restarts[0].flags, EWX_REBOOT);
  EXPECT_TRUE(Options.ApplyInProgress);
}

// An array of two boards of 1280 with overlap 32 in effect, edited to three: the record goes to the driver
// as 164 bytes, the pending width is 3776, and the computer must restart, so OK and Apply stay disabled.
TEST_F(ToolDialogsTest, AThirdBoardAllocatedAsksForARestart) {
  std::shared_ptr<FakeDriver> head;
  std::vector<DisplayDesc> devices;
  ASSERT_NO_FATAL_FAILURE(ArrayOfTwoAndADetachedBoard(&head, &devices));
  Start(devices);
  ASSERT_NE(DisplayTable[0].ArrayConfig, nullptr);
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  HWND available = GetDlgItem(dlg, 1000), allocated = GetDlgItem(dlg, 1001);
  EXPECT_EQ(SendMessageA(allocated, LB_GETCOUNT, 0, 0), 2);
  ASSERT_EQ(SendMessageA(available, LB_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "Array size = 2x1");
  SendMessageA(available, LB_SETSEL, TRUE, 0);
  ASSERT_TRUE(script.click_item(dlg, 1002));
  EXPECT_EQ(SendMessageA(allocated, LB_GETCOUNT, 0, 0), 3);
  // Four columns for three members: the width gives way to 3 (n / h).
  SetDlgItemTextA(dlg, 1005, "4");
  script.wait_idle();
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1005)), "3");
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "Array size = 3x1");
  EXPECT_TRUE(Script::write_png(dlg, Picture("tilewain_multiscreen")));
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(head->arrays_set.size(), 1u);
  const MP_ARRAY_CONFIG& sent = head->arrays_set[0];
  EXPECT_EQ(sent.ulColumns, 3u);
  EXPECT_EQ(sent.aucArrayMap[2], 2);
  EXPECT_EQ(sent.aucArrayMap[3], 0xFF);
  std::size_t set_size = 0;
  for (const SeenEscape& e : head->seen)
    if (e.code == static_cast<ULONG>(ESC_SET_ARRAY_CONFIG)) set_size = e.in.size();
  EXPECT_EQ(set_size, 164u);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, 3776u);
  ASSERT_EQ(desktop.restarts.size(), 1u);
  EXPECT_EQ(desktop.restarts[0].reason, u"Driver mode change\r\n\r\n");
  EXPECT_EQ(desktop.restarts[0].flags, EWX_REBOOT);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(MainWindow, IDOK)));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(MainWindow, IDC_APPLY)));
  EXPECT_TRUE(Options.ApplyInProgress);
}

// No restart when the array keeps running with as many members (only its overlap edited: the record is sent
// and the pending width follows it), nor when a record without MultiScreen stays without it; OK and Apply
// stay usable.
class ArrayKeptTest : public ToolDialogsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ArrayKeptTest, NeedsNoRestart) {
  const bool array = GetParam();
  auto head = array ? TwoBoardHead() : std::make_shared<FakeDriver>();
  std::vector<DisplayDesc> devices;
  ASSERT_NO_FATAL_FAILURE(Boards(head, array ? 2 : 1, &devices));
  if (array) {
    devices[0].modes.push_back({2016, 768, 32, 60});
    devices[0].modes.push_back({2032, 768, 32, 60});
    devices[0].current = {2016, 768, 32, 60};
  }
  Start(devices);
  const DWORD width = DisplayTable[0].PendingMode.dmPelsWidth;
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  if (array) {
    SetDlgItemTextA(dlg, 1009, "16");
    script.wait_idle();
  }
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(head->arrays_set.size(), 1u);
  EXPECT_EQ(head->arrays_set[0].lOverlapX, array ? 16 : 0);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPelsWidth, array ? 2032u : width) << "(32 + 2016) / 2 x 2 - 16";
  EXPECT_TRUE(desktop.restarts.empty());
  EXPECT_FALSE(Options.ApplyInProgress);
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(MainWindow, IDOK)));
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(MainWindow, IDC_APPLY)));
}

INSTANTIATE_TEST_SUITE_P(MultiScreen, ArrayKeptTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OverlapEdited" : "LeftOff"; });

// While the restart an array change needs is pending, OK and Apply stay disabled and nothing is applied:
// not the Apply that a layout loaded with "Apply Display Layout after load" posts, not a layout a second copy
// hands over; display changes stay ignored to the end.
TEST_F(ToolDialogsTest, WhileARestartIsPendingNothingIsApplied) {
  std::shared_ptr<FakeDriver> head;
  std::vector<DisplayDesc> devices;
  ASSERT_NO_FATAL_FAILURE(ArrayOfTwoAndADetachedBoard(&head, &devices));
  WritePrivateProfileStringA("GlobalOptions", "ApplyLayoutAfterLoad", "1", kIni);
  constexpr char kFile[] = "C:\\Program Files\\Tilewain\\head.dlf";
  WritePrivateProfileStringA("Global", "DisplayCount", "1", kFile);
  WritePrivateProfileStringA("Display1", "Attachment", "2", kFile);
  Start(devices);
  // A third board allocated: a restart is asked for (and declined).
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  SendDlgItemMessageA(dlg, 1000, LB_SETSEL, TRUE, 0);
  ASSERT_TRUE(script.click_item(dlg, 1002));
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(desktop.restarts.size(), 1u);
  ASSERT_FALSE(IsWindowEnabled(GetDlgItem(MainWindow, IDC_APPLY)));
  const std::size_t before = desktop.displays().changes().size();
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"a layout loaded with apply after load",
       [&] {
         script.answer_file(kFile);
         PostMessageA(GetTabPageWindow(121, TabTable), WM_COMMAND, MAKELONG(1040, BN_CLICKED), 0);
         script.wait_idle();
       }},
      {"a layout handed over", [&] {
         sim::user::ProgramLaunch second = ToolLaunch();
         second.command_line = kFile;
         EXPECT_EQ(sim::user::WaitProgram(script.start(second)), 1);
         script.wait_idle();
       }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    EXPECT_EQ(Script::message_box(), nullptr) << "the file loaded";
    EXPECT_EQ(desktop.displays().changes().size(), before) << "nothing applied";
    EXPECT_TRUE(Options.ApplyInProgress) << "display changes stay ignored";
    if (HWND question = Script::find_dialog(120)) script.click_item(question, 2);
  }
  EXPECT_NE(DisplayTable[0].PendingMode.dmFields, 0u) << "the layout stays pending";
}

// An array map holds 64 members: with 65 boards available, ">" moves what fits, says so in a box and leaves
// the rest available; the record sent holds the 64 members with no end mark.
TEST_F(ToolDialogsTest, TheAllocatedListTakesNoMoreThanAnArrayMapHolds) {
  constexpr int kDgBoards = 66;  // the head and 65 detached boards
  auto head = std::make_shared<FakeDriver>();
  head->array.ulColumns = head->array.ulRows = 1;
  head->array.ulFlags = MP_ARRAY_MULTI_SCREEN;
  head->array.aucArrayMap[0] = 0;
  std::vector<DisplayDesc> devices;
  ASSERT_NO_FATAL_FAILURE(Boards(head, kDgBoards, &devices));
  Start(devices);
  ASSERT_EQ(DisplayCount, kDgBoards);
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  HWND available = GetDlgItem(dlg, 1000), allocated = GetDlgItem(dlg, 1001);
  ASSERT_EQ(SendMessageA(allocated, LB_GETCOUNT, 0, 0), 1);
  ASSERT_EQ(SendMessageA(available, LB_GETCOUNT, 0, 0), kDgBoards - 1);
  SendMessageA(available, LB_SETSEL, TRUE, -1);
  ASSERT_TRUE(script.click_item(dlg, 1002));
  HWND box = Script::message_box();
  ASSERT_NE(box, nullptr) << "the user is told why some stayed";
  ASSERT_FALSE(desktop.boxes.empty());
  EXPECT_EQ(desktop.boxes.back().text, "An array holds at most 64 displays; the others stay available.");
  ASSERT_TRUE(script.answer_box(IDOK));
  EXPECT_EQ(SendMessageA(allocated, LB_GETCOUNT, 0, 0), 64);
  EXPECT_EQ(SendMessageA(available, LB_GETCOUNT, 0, 0), kDgBoards - 64);
  // The 64 as a grid of 8 x 8.
  SetDlgItemTextA(dlg, 1006, "8");
  script.wait_idle();
  SetDlgItemTextA(dlg, 1005, "8");
  script.wait_idle();
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "Array size = 8x8");
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(head->arrays_set.size(), 1u);
  const MP_ARRAY_CONFIG& sent = head->arrays_set[0];
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(sent.aucArrayMap[i], i) << "member " << i;
  EXPECT_EQ(sent.ulColumns, 8u);
  EXPECT_EQ(sent.ulRows, 8u);
}

// Clearing the width sets both sizes to 1; cancel sends nothing.
TEST_F(ToolDialogsTest, AnEmptyWidthMakesTheArrayOneByOneAndCancelKeepsTheRecord) {
  auto head = std::make_shared<FakeDriver>();
  DisplayDesc d = TorquineDisplay(head, 0, true);
  d.primary = true;
  Start({d});
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dlg, 1000))) << "MultiScreen is off: the lists wait";
  SetDlgItemTextA(dlg, 1005, "");
  script.wait_idle();
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1005)), "1");
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1006)), "1");
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "Array size = 1x1");
  ASSERT_TRUE(script.click_item(dlg, IDCANCEL));
  EXPECT_TRUE(head->arrays_set.empty());
  EXPECT_TRUE(desktop.restarts.empty());
}

// A "Device" number no byte of an array map can hold (300) names no member: that display is not offered,
// so it cannot stand in the map as another adapter's number (300 cut to a byte is 44).
TEST_F(ToolDialogsTest, ADisplayWhoseDeviceNumberNoMapHoldsIsNotOffered) {
  auto head = std::make_shared<FakeDriver>();
  head->array.ulFlags = MP_ARRAY_MULTI_SCREEN;
  head->array.aucArrayMap[0] = 0;
  std::vector<DisplayDesc> devices;
  const DWORD numbers[] = {0, 300, 2};
  for (int n = 0; n < 3; ++n) {
    devices.push_back(TorquineDisplay(n == 0 ? head : std::make_shared<FakeDriver>(), n, n == 0));
    ASSERT_NO_FATAL_FAILURE(
        ToolTest::SetDeviceKey(ToolTest::KeyOf(n), "Device", REG_DWORD, &numbers[n], sizeof numbers[n]));
  }
  devices[0].primary = true;
  Start(devices);
  HWND dlg = OpenMultiScreen();
  ASSERT_NE(dlg, nullptr);
  HWND available = GetDlgItem(dlg, 1000);
  ASSERT_EQ(SendMessageA(available, LB_GETCOUNT, 0, 0), 1);
  char row[16] = {};
  SendMessageA(available, LB_GETTEXT, 0, reinterpret_cast<LPARAM>(row));
  EXPECT_STREQ(row, "3");
  SendMessageA(available, LB_SETSEL, TRUE, -1);
  ASSERT_TRUE(script.click_item(dlg, 1002));
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  ASSERT_EQ(head->arrays_set.size(), 1u);
  const MP_ARRAY_CONFIG& sent = head->arrays_set[0];
  EXPECT_EQ(sent.aucArrayMap[0], 0);
  EXPECT_EQ(sent.aucArrayMap[1], 2);
  EXPECT_EQ(sent.aucArrayMap[2], 0xFF);
}

// F6 on a display an apply took off the desktop opens no MultiScreen dialog: its driver is no longer asked,
// so nothing is sent to it (the array record read while it was attached is stale).
TEST_F(ToolDialogsTest, F6OnADisplayTheApplyDetachedOpensNothing) {
  auto second = std::make_shared<FakeDriver>();
  DisplayDesc a = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
  a.primary = true;
  Start({a, TorquineDisplay(second, 1, true, {1024, 0})});
  ASSERT_NE(DisplayTable[1].Flags & DF_ARRAY_CONFIG, 0u) << "the scan read the attached display's record";
  script.click(Script::center(DisplayTable[1].TileWindow));
  ASSERT_EQ(SelectedDisplay, 1);
  ASSERT_TRUE(script.click_item(GetTabPageWindow(106, TabTable), 1029));  // not attached
  ASSERT_TRUE(script.click_item(MainWindow, IDC_APPLY));
  ASSERT_TRUE(script.click_item(Script::find_dialog(120), IDOK));  // kept
  ASSERT_FALSE(AppliedAttached(DisplayTable[1])) << "the apply detached it";
  ASSERT_EQ(SelectedDisplay, 1);
  const std::size_t asked = second->seen.size();
  script.key(VK_F6);
  HWND dlg = Script::find_dialog(133);
  EXPECT_EQ(dlg, nullptr) << "no MultiScreen dialog for a display without an array record";
  if (dlg) script.click_item(dlg, IDOK);
  EXPECT_EQ(second->seen.size(), asked) << "nothing was sent to the detached display's driver";
}

// Seven displays of 1280 x 1024 laid out as a 3 x 2 grid in table order; the seventh gets no cell. The rule
// "odd" allows four cells: a height that would make six gives way.
TEST_F(ToolDialogsTest, AUniformArrayOfThreeByTwo) {
  UniformArrayRule = kRuleAll;
  std::vector<DisplayDesc> devices;
  for (int n = 0; n < 7; ++n) {
    DisplayDesc d = TorquineDisplay(std::make_shared<FakeDriver>(), n, true, {1280 * n, 0});
    d.current = {1280, 1024, 32, 60};
    devices.push_back(d);
  }
  devices[0].primary = true;
  Start(devices);
  HWND page = GetTabPageWindow(121, TabTable);
  ASSERT_NE(page, nullptr);
  PostMessageA(page, WM_COMMAND, MAKELONG(1051, BN_CLICKED), 0);
  script.wait_idle();
  HWND dlg = Script::find_dialog(115);
  ASSERT_NE(dlg, nullptr);
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "New array size = 1x1");
  ASSERT_TRUE(script.click_item(dlg, 1063));
  SetDlgItemTextA(dlg, 1052, "3");
  script.wait_idle();
  SetDlgItemTextA(dlg, 1054, "2");
  script.wait_idle();
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1054)), "1") << "four cells at most: 4 / 3";
  EXPECT_TRUE(Script::write_png(dlg, Picture("tilewain_uniform")));
  ASSERT_TRUE(script.click_item(dlg, 1061));
  SetDlgItemTextA(dlg, 1054, "2");
  script.wait_idle();
  EXPECT_EQ(Script::text(GetDlgItem(dlg, 1058)), "New array size = 3x2");
  ASSERT_TRUE(script.click_item(dlg, IDOK));
  const POINTL cells[] = {{0, 0}, {1280, 0}, {2560, 0}, {0, 1024}, {1280, 1024}, {2560, 1024}};
  for (int p = 0; p < 6; ++p) {
    EXPECT_EQ(DisplayTable[p].PendingMode.dmPosition.x, cells[p].x) << p;
    EXPECT_EQ(DisplayTable[p].PendingMode.dmPosition.y, cells[p].y) << p;
    EXPECT_TRUE(PendingAttached(DisplayTable[p])) << p;
  }
  EXPECT_FALSE(PendingAttached(DisplayTable[6]));
  EXPECT_EQ(PrimaryDisplay, 0);
}

// ---- every template's texts fit their controls ----

INT_PTR CALLBACK TemplateOnlyProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

// Each dialog of the tool made from its template (a page inside a frame, as under the main window's tabs),
// shown with the texts the template gives: no control's text is wider or taller than where it is drawn.
TEST_F(ToolTest, EveryDialogHoldsItsTemplatesTexts) {
  const PROGRAM_RESOURCES* res = TilewainResources();
  ASSERT_GT(res->dialogCount, 10u);
  for (std::size_t i = 0; i < res->dialogCount; ++i) {
    const DIALOG_TEMPLATE& t = res->dialogs[i];
    HWND frame = nullptr, dlg = nullptr;
    Run([&] {
      HINSTANCE inst = GetModuleHandleA(nullptr);
      if (t.style & WS_CHILD)
        frame = CreateWindowExA(0, "ToolHarness", "", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr, inst,
                                nullptr);
      dlg = CreateDialogParamA(inst, MAKEINTRESOURCEA(t.id), frame, TemplateOnlyProc, 0);
      if (dlg) ShowWindow(dlg, SW_SHOW);
    });
    ASSERT_NE(dlg, nullptr) << "dialog " << t.id;
    EXPECT_THAT(Script::cut_texts(dlg), ::testing::IsEmpty()) << "dialog " << t.id;
    EXPECT_TRUE(Script::write_png(frame ? frame : dlg, Picture("tilewain_template_" + std::to_string(t.id))));
    Run([&] { DestroyWindow(frame ? frame : dlg); });
  }
}

}  // namespace
}  // namespace tilewain_test

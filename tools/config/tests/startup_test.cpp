// The program's start: a second copy hands its command line to the running one, an old system is refused,
// the theme brush follows the minor version, a missing main window ends the run, and the running copy
// loads and applies a handed-over layout without asking.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

using sim::user::ProgramLaunch;
using sim::user::Script;

// A window that stands for the running copy: the dialog class and the main window's caption.
std::vector<std::string> g_received;
INT_PTR RecorderProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_USER) {
    char text[300] = {};
    GlobalGetAtomNameA(static_cast<ATOM>(lp), text, sizeof text);
    g_received.push_back(std::to_string(wp) + ":" + text);
    SetWindowLongPtrA(h, DWLP_MSGRESULT, 1);
    return TRUE;
  }
  return msg == WM_INITDIALOG;
}
constexpr DIALOG_TEMPLATE kRecorderDialogs[] = {
    {101, WS_POPUP | WS_CAPTION | DS_SETFONT, 0, 0, 0, 100, 40, "Tilewain by Quornel", "MS Sans Serif", 8, nullptr, 0}};
constexpr PROGRAM_RESOURCES kRecorderResources{kRecorderDialogs, 1, nullptr, 0, nullptr, 0};
int RecorderMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  HWND h = CreateDialogParamA(inst, MAKEINTRESOURCEA(101), nullptr, RecorderProc, 0);
  MSG m;
  while (h && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}

// The tool's resources without its main window.
const PROGRAM_RESOURCES* WithoutMainWindow() {
  static std::vector<DIALOG_TEMPLATE> dialogs = [] {
    const PROGRAM_RESOURCES* r = TilewainResources();
    std::vector<DIALOG_TEMPLATE> v;
    for (std::size_t i = 0; i < r->dialogCount; ++i)
      if (r->dialogs[i].id != kMainDialogId) v.push_back(r->dialogs[i]);
    return v;
  }();
  static const PROGRAM_RESOURCES resources{dialogs.data(), dialogs.size(), nullptr, 0, nullptr, 0};
  return &resources;
}

class StartupTest : public sim::user::testing::UserTest {
 protected:
  void SetUp() override {
    g_received.clear();
    // The welcome has its own test; here the tool goes straight to its loop.
    WritePrivateProfileStringA("GlobalOptions", "ShowFirstTimeMessage", "0", "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
  }
  sim::user::Program* StartTool(const std::string& command_line, bool image = false,
                                const PROGRAM_RESOURCES* resources = TilewainResources()) {
    ProgramLaunch launch = image ? ToolLaunch(nullptr, nullptr) : ToolLaunch(TilewainMain, resources);
    if (image) launch.image_file = "Tilewain.exe";
    launch.command_line = command_line;
    return script.start(launch);
  }
  // One display at 1024x768 that offers 800x600, and a layout file putting it at 800x600.
  void OneDisplayAndALayoutAt800x600(const char* file) {
    DisplayDesc d;
    d.device_key = ToolTest::KeyOf(0);
    d.modes = {{1024, 768, 32, 60}, {800, 600, 32, 60}};
    d.current = {1024, 768, 32, 60};
    d.primary = true;
    desktop.displays().set_devices({d});
    WritePrivateProfileStringA("Global", "DisplayCount", "1", file);
    WritePrivateProfileStringA("Display1", "Attachment", "2", file);
    WritePrivateProfileStringA("Display1", "PelsWidth", "800", file);
    WritePrivateProfileStringA("Display1", "PelsHeight", "600", file);
  }
  // A second copy hands `file` over and ends; the running copy has applied it at once, without the question.
  void HandOverAndExpectItApplied(const char* file) {
    const std::size_t before = desktop.displays().changes().size();
    EXPECT_EQ(Exit(StartTool(std::string("\"") + file + "\"")), 1);
    const auto changes = desktop.displays().changes();
    ASSERT_EQ(changes.size(), before + 1) << "applied at once, without the question";
    EXPECT_EQ(changes.back().mode->dmPelsWidth, 800u);
    EXPECT_EQ(Script::find_dialog(120), nullptr);
  }
  void StartRecorder() {
    ProgramLaunch launch;
    launch.name = "Recorder.exe";
    launch.entry = RecorderMain;
    launch.resources = &kRecorderResources;
    ASSERT_NE(script.start(launch), nullptr);
    script.wait_idle();
  }
  int Exit(sim::user::Program* p) {
    script.wait_idle();
    return sim::user::WaitProgram(p);
  }
};

TEST_F(StartupTest, ASecondCopyHandsItsCommandLineOverAndDeletesTheAtom) {
  StartRecorder();
  const std::string quoted = "\"C:\\My Layouts\\two heads.dlf\"";
  EXPECT_EQ(Exit(StartTool(quoted)), 1);
  EXPECT_EQ(g_received, std::vector<std::string>{"1105:" + quoted}) << "the text as given, quotes and all";
  EXPECT_EQ(GlobalFindAtomA(quoted.c_str()), 0) << "the sender deleted its atom";
}

TEST_F(StartupTest, ASecondCopyWithNothingToHandOverSendsNothing) {
  StartRecorder();
  EXPECT_EQ(Exit(StartTool("")), 1);
  EXPECT_EQ(Exit(StartTool(std::string(256, 'x'))), 1) << "longer than an atom holds";
  EXPECT_TRUE(g_received.empty());
}

TEST_F(StartupTest, SystemsBeforeVersionFiveAreRefused) {
  desktop.version.dwMajorVersion = 4;
  desktop.hooks.box_open = [](const sim::user::MessageBoxRecord&) -> std::optional<int> { return IDOK; };
  EXPECT_EQ(Exit(StartTool("")), 0);
  ASSERT_EQ(desktop.boxes.size(), 1u);
  EXPECT_EQ(desktop.boxes[0].text, "This program requires Windows 2000 or greater");
  EXPECT_EQ(desktop.boxes[0].caption, "Load Error");
  EXPECT_EQ(desktop.boxes[0].style, 0x30u);
  EXPECT_EQ(desktop.beeps, std::vector<int>{-1});
}

TEST_F(StartupTest, WithoutItsMainWindowTheToolSaysSoAndEnds) {
  for (DWORD minor : {0u, 1u}) {
    desktop.version.dwMajorVersion = 5;
    desktop.version.dwMinorVersion = minor;
    desktop.boxes.clear();
    bool themeBrush = false;
    desktop.hooks.box_open = [&](const sim::user::MessageBoxRecord&) -> std::optional<int> {
      themeBrush = ThemeBrush != nullptr;
      return IDOK;
    };
    EXPECT_EQ(Exit(StartTool("", false, WithoutMainWindow())), 0) << minor;
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].caption, "Load Error");
    EXPECT_EQ(themeBrush, minor > 0) << "the theme brush exists from version 5.1 on";
    EXPECT_EQ(ThemeBrush, nullptr) << "released";
  }
}

TEST_F(StartupTest, TheImageStartsFromItsFile) {
  desktop.hooks.box_open = [](const sim::user::MessageBoxRecord&) -> std::optional<int> { return IDOK; };
  sim::user::Program* p = StartTool("", true);
  ASSERT_NE(p, nullptr) << "Tilewain.exe exports its entry and resources";
  script.wait_idle();
  ASSERT_FALSE(p->done) << "its main window exists and its loop runs";
  HWND main = FindWindowA("#32770", "Tilewain by Quornel");
  ASSERT_NE(main, nullptr);
  PostMessageA(main, WM_COMMAND, IDM_TRAY_CLOSE, 0);
  EXPECT_EQ(Exit(p), 1);
  EXPECT_TRUE(desktop.boxes.empty());
}

// A popup that cannot be made gets no items; the monitor menu and its "Advanced" popup get theirs only both
// together, so the monitor menu never offers a popup that is not there. The tool runs all the same.
TEST_F(StartupTest, APopupThatCannotBeMadeLeavesItsPartnerEmpty) {
  constexpr int kNone = -1;
  struct Case {
    int failing;  // which creation fails: 1 the tray menu, 2 the monitor menu, 3 its "Advanced" popup
    int tray, monitor, advanced;  // their item counts
  };
  for (Case c : {Case{0, 4, 8, 2}, Case{1, kNone, 8, 2}, Case{2, 4, kNone, 0}, Case{3, 4, 0, kNone}}) {
    SCOPED_TRACE(c.failing);
    int made = 0;
    desktop.hooks.menu_create = [&made, c] { return ++made != c.failing; };
    sim::user::Program* p = StartTool("");
    ASSERT_NE(p, nullptr);
    script.wait_idle();
    ASSERT_FALSE(p->done) << "the tool runs";
    EXPECT_EQ(made, 3);
    auto items = [this](HMENU h) {
      std::lock_guard lk(desktop.mu);
      const sim::user::Menu* m = h ? desktop.find_menu(h) : nullptr;
      return m ? static_cast<int>(m->items.size()) : kNone;
    };
    EXPECT_EQ(items(TrayMenu), c.tray);
    EXPECT_EQ(items(MonitorMenu), c.monitor);
    EXPECT_EQ(items(AdvancedMenu), c.advanced);
    PostMessageA(MainWindow, WM_COMMAND, IDM_TRAY_CLOSE, 0);
    EXPECT_EQ(Exit(p), 1);
    desktop.hooks.menu_create = nullptr;
  }
}

// The tool's resources with a stand-in main window, so the first copy runs its message loop.
const PROGRAM_RESOURCES* WithMainWindow() {
  static std::vector<DIALOG_TEMPLATE> dialogs = [] {
    const PROGRAM_RESOURCES* r = TilewainResources();
    std::vector<DIALOG_TEMPLATE> v(r->dialogs, r->dialogs + r->dialogCount);
    v.push_back({101, WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_SETFONT, 0, 0, 0, 100, 40, "Tilewain by Quornel",
                 "MS Sans Serif", 8, nullptr, 0});
    return v;
  }();
  static const PROGRAM_RESOURCES resources{dialogs.data(), dialogs.size(), nullptr, 0, nullptr, 0};
  return &resources;
}

TEST_F(StartupTest, TheRunningCopyAppliesTheLayoutASecondCopyHandsOver) {
  const char* file = "C:\\Program Files\\Tilewain\\one head.dlf";
  OneDisplayAndALayoutAt800x600(file);
  sim::user::Program* running = StartTool("\"C:\\ignored.dlf\"", false, WithMainWindow());  // ignored by a first copy
  ASSERT_NE(running, nullptr);
  script.wait_idle();
  ASSERT_FALSE(running->done) << "the main window exists and the loop runs";
  HandOverAndExpectItApplied(file);
  EXPECT_TRUE(desktop.boxes.empty());
}

// At the first start the welcome is open (a modal box over the hidden main window): a layout a second copy
// hands over is still taken and applied without asking, and the welcome stays open.
TEST_F(StartupTest, ALayoutHandedOverWhileTheWelcomeIsOpenIsApplied) {
  const char* file = "C:\\Program Files\\Tilewain\\welcome.dlf";
  OneDisplayAndALayoutAt800x600(file);
  WritePrivateProfileStringA("GlobalOptions", "ShowFirstTimeMessage", "1", "C:\\Program Files\\Tilewain\\TILEWAIN.INI");
  sim::user::Program* running = StartTool("");
  ASSERT_NE(running, nullptr);
  script.wait_idle();
  ASSERT_FALSE(running->done);
  ASSERT_NE(Script::find_dialog(134), nullptr) << "the welcome is open";
  HandOverAndExpectItApplied(file);
  EXPECT_NE(Script::find_dialog(134), nullptr) << "the welcome stays open";
}

class HandoffTest : public ToolTest {};

TEST_F(HandoffTest, TheRunningCopyLoadsTheLayoutAndAppliesItWithoutAsking) {
  auto driver = std::make_shared<FakeDriver>();
  DisplayDesc a = TorquineDisplay(driver, 0, true);
  a.primary = true;
  a.modes.push_back({800, 600, 32, 60});
  Devices({a});
  Run([] {
    ScanDisplays();
    WritePrivateProfileStringA("Global", "DisplayCount", "1", "C:\\Program Files\\Tilewain\\two heads.dlf");
    WritePrivateProfileStringA("Display1", "Attachment", "2", "C:\\Program Files\\Tilewain\\two heads.dlf");
    WritePrivateProfileStringA("Display1", "PelsWidth", "800", "C:\\Program Files\\Tilewain\\two heads.dlf");
    WritePrivateProfileStringA("Display1", "PelsHeight", "600", "C:\\Program Files\\Tilewain\\two heads.dlf");
  });
  const std::size_t before = desktop.displays().changes().size();
  LRESULT answers[3] = {};
  Run([&answers] {
    answers[0] = ReceiveLayoutHandoff(nullptr, 1104, GlobalAddAtomA("C:\\Program Files\\Tilewain\\two heads.dlf"));
    answers[1] = ReceiveLayoutHandoff(nullptr, LAYOUT_HANDOFF, 0xC123);  // no such atom
    const ATOM atom = GlobalAddAtomA("  \"C:\\Program Files\\Tilewain\\two heads.dlf\" ");
    answers[2] = ReceiveLayoutHandoff(nullptr, LAYOUT_HANDOFF, atom);
    GlobalDeleteAtom(atom);
  });
  ASSERT_TRUE(Finished()) << "no question asked";
  EXPECT_EQ(answers[0], 1) << "another wParam is not a hand-off, and is answered 1 all the same";
  EXPECT_EQ(answers[1], 1);
  EXPECT_EQ(answers[2], 1);
  EXPECT_STREQ(LayoutPath, "C:\\Program Files\\Tilewain\\two heads.dlf") << "quotes and blanks stripped";
  const auto changes = desktop.displays().changes();
  ASSERT_EQ(changes.size(), before + 1);
  EXPECT_EQ(changes.back().mode->dmPelsWidth, 800u);
  EXPECT_EQ(DisplayTable[0].ModeInEffect.dmPelsWidth, 800u);
}

}  // namespace
}  // namespace tilewain_test

// A program living in the tray, as a configuration tool does: its icon takes clicks and opens popup menus,
// its window is dragged by the caption, a subclassed static sets its own cursor, and the script's text form
// drives all of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "user/testing.h"

namespace {

using sim::user::Button;
using sim::user::ProgramLaunch;
using sim::user::Script;
using sim::user::WindowPixel;

// The message the icon reports back with: wParam is the icon's id and lParam the mouse message.
constexpr UINT kTrayMessage = WM_APP + 50;
constexpr UINT kIconId = 7;
constexpr int kLinkId = 10, kPlainId = 11;
// The tests compare these ids as text: kOpen shows up as "command 101" and kChecked as "returned
// 104".
constexpr UINT kOpen = 101, kDisabled = 102, kExit = 103, kChecked = 104;

sim::user::testing::EventLog g_shell_events;
HWND g_host = nullptr;
// The static class's own procedure, saved when the link is subclassed. LinkProc passes on what it
// doesn't handle itself, so this must be set before the link gets further messages.
WNDPROC g_static_proc = nullptr;

void ShellLog(const std::string& s) { g_shell_events.Add(s); }
std::vector<std::string> TakeLog() { return g_shell_events.Take(); }
bool Has(const std::vector<std::string>& log, const std::string& s) { return std::find(log.begin(), log.end(), s) != log.end(); }

void ShowTrayMenu(HWND h, bool return_command);

// Replaces the link's window procedure. For WM_SETCURSOR the low word of lParam is the hit-test
// code and the high word the mouse message that caused it. Returning TRUE ends the matter here, so
// the parent is not asked for a cursor.
LRESULT LinkProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_SETCURSOR) {
    ShellLog("link setcursor " + std::to_string(LOWORD(lp)) + " " + std::to_string(HIWORD(lp)));
    // The window belongs to the program's thread. The entry appears only if the message was
    // delivered on some other thread, and a test checks that it is absent.
    if (GetCurrentThreadId() != GetWindowThreadProcessId(h, nullptr)) ShellLog("setcursor on another thread");
    SetCursor(LoadCursorA(nullptr, IDC_HAND));
    // A right click opens a menu from here, as a preview's tiles do.
    if (HIWORD(lp) == WM_RBUTTONUP) ShowTrayMenu(g_host, false);
    return TRUE;
  }
  return CallWindowProcA(g_static_proc, h, msg, wp, lp);
}

// Used for both adding and deleting. The window and uID together identify the icon, so both calls
// have to pass the same pair.
void TrayIcon(HWND h, DWORD message) {
  NOTIFYICONDATAA nid{};
  nid.cbSize = kNotifyIconDataSize;
  nid.hWnd = h;
  nid.uID = kIconId;
  nid.uFlags = NIF_MESSAGE | NIF_TIP;
  nid.uCallbackMessage = kTrayMessage;
  std::snprintf(nid.szTip, sizeof nid.szTip, "Tray Host");
  Shell_NotifyIconA(message, &nid);
}

// The tray's menu: a right click posts the choice, a double click asks for it back.
void ShowTrayMenu(HWND h, bool return_command) {
  HMENU m = CreatePopupMenu();
  AppendMenuA(m, MF_STRING, kOpen, "&Open");
  AppendMenuA(m, MF_STRING | MF_GRAYED, kDisabled, "Disabled");
  AppendMenuA(m, MF_STRING, kChecked, "Checked");
  AppendMenuA(m, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(m, MF_STRING, kExit, "E&xit");
  CheckMenuItem(m, kChecked, MF_BYCOMMAND | MF_CHECKED);
  // The owner has to be in the foreground for a click outside the menu to close it.
  SetForegroundWindow(h);
  POINT p;
  GetCursorPos(&p);
  // With TPM_RETURNCMD the result is the chosen id, or 0 when the menu is dismissed, and no
  // WM_COMMAND is posted. Without it the choice goes to h as WM_COMMAND and the result only tells
  // success, which is why it is logged in the first case alone.
  const BOOL r = TrackPopupMenu(m, TPM_RIGHTBUTTON | (return_command ? TPM_RETURNCMD : 0), p.x, p.y, 0, h, nullptr);
  if (return_command) ShellLog("returned " + std::to_string(r));
  // Tracking is over once TrackPopupMenu has returned, so the menu can be released here on each
  // path.
  DestroyMenu(m);
}

// The host's window procedure. Cases that return 0 are finished; those that break fall through to
// DefWindowProcA. It uses h rather than g_host, because WM_CREATE arrives before CreateWindowExA
// has returned the handle that ShellMain stores.
LRESULT HostProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CREATE: {
      // For a child window the menu argument carries the control id, which GetDlgItem later looks
      // up.
      HWND link = CreateWindowExA(0, "Static", "A link", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 10, 10, 120, 20, h,
                                  reinterpret_cast<HMENU>(kLinkId), nullptr, nullptr);
      CreateWindowExA(0, "Static", "Plain text", WS_CHILD | WS_VISIBLE | SS_NOTIFY, 10, 40, 120, 20, h,
                      reinterpret_cast<HMENU>(kPlainId), nullptr, nullptr);
      g_static_proc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrA(link, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LinkProc)));
      TrayIcon(h, NIM_ADD);
      return 0;
    }
    // wParam is the window under the cursor, so a child that asks its parent is logged by its own
    // id. The break matters: the default handling then sets the class's arrow.
    case WM_SETCURSOR: ShellLog("host setcursor " + std::to_string(GetDlgCtrlID(reinterpret_cast<HWND>(wp)))); break;
    case kTrayMessage:
      if (wp != kIconId) break;
      // A plain right click lets the choice be posted as a command; the double click below asks
      // for it as a return value.
      if (lp == WM_RBUTTONUP) ShowTrayMenu(h, false);
      if (lp == WM_LBUTTONDBLCLK) ShowTrayMenu(h, true);
      if (lp == WM_LBUTTONUP) ShellLog("tray click");
      return 0;
    case WM_COMMAND:
      ShellLog("command " + std::to_string(LOWORD(wp)));
      // Destroying the window leads to WM_DESTROY below, which takes the icon away and ends the
      // loop.
      if (LOWORD(wp) == kExit) DestroyWindow(h);
      return 0;
    case WM_ENTERSIZEMOVE: ShellLog("enter move"); return 0;
    case WM_EXITSIZEMOVE: ShellLog("exit move"); return 0;
    case WM_DESTROY:
      // The icon is deleted while its window handle is still valid, since that handle is part of
      // what identifies it.
      TrayIcon(h, NIM_DELETE);
      PostQuitMessage(5);
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// Registers the class, creates the host and runs a plain message loop. -1 and -2 tell a failed
// registration from a failed creation; a normal end returns the 5 given to PostQuitMessage.
int ShellMain(HINSTANCE inst, HINSTANCE, LPSTR, int show) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = HostProc;
  wc.hInstance = inst;
  wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  wc.hbrBackground = GetSysColorBrush(COLOR_3DFACE);
  wc.lpszClassName = "TrayHost";
  if (!RegisterClassA(&wc)) return -1;
  g_host = CreateWindowExA(0, "TrayHost", "Tray Host", WS_OVERLAPPEDWINDOW, 100, 80, 300, 160, nullptr, nullptr,
                           inst, nullptr);
  if (!g_host) return -2;
  ShowWindow(g_host, show);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  return static_cast<int>(m.wParam);
}

class ShellTest : public sim::user::testing::UserTest {
 protected:
  // g_host is cleared first, so a handle from an earlier test cannot satisfy the check when this
  // program fails to create its window. The last take drops the start-up entries.
  void SetUp() override {
    TakeLog();
    g_host = nullptr;
    ProgramLaunch launch;
    launch.name = "TrayHost.exe";
    launch.entry = ShellMain;
    program = script.start(launch);
    ASSERT_NE(program, nullptr);
    ASSERT_NE(g_host, nullptr);
    TakeLog();
  }
  RECT Rect(HWND h) {
    RECT r{};
    GetWindowRect(h, &r);
    return r;
  }
  // Halfway along the top and 8 pixels down. With a frame of 4 and a caption that ends at 22, this
  // is inside the caption and clear of its buttons.
  POINT Caption() {
    const RECT r = Rect(g_host);
    return POINT{(r.left + r.right) / 2, r.top + 8};
  }

  sim::user::Program* program = nullptr;
};

TEST_F(ShellTest, ARightClickOnTheTrayIconOpensItsMenuAndAChoicePostsTheCommand) {
  ASSERT_TRUE(script.tray_click(WM_RBUTTONUP, kIconId));
  HWND menu = Script::open_menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(TakeLog().empty()) << "nothing chosen yet";
  ASSERT_TRUE(Script::write_png(menu, Picture("tray-menu")));
  // A greyed item takes no click and the menu stays; an unknown text is refused.
  EXPECT_TRUE(script.choose_menu("Disabled"));
  EXPECT_EQ(Script::open_menu(), menu);
  EXPECT_FALSE(script.choose_menu("Nothing"));
  EXPECT_TRUE(script.choose_menu("Open")) << "the & of \"&Open\" is not part of its text";
  EXPECT_EQ(Script::open_menu(), nullptr);
  // The whole log is compared, so the earlier click on the greyed item must have left no command
  // behind.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"command 101"});
}

TEST_F(ShellTest, MenusCloseWithoutAChoiceOnEscapeOrAClickOutside) {
  struct Case {
    const char* name;
    // Gets the open menu's handle because the outside click is placed relative to the menu's
    // rectangle.
    std::function<void(Script&, HWND menu)> close;
  };
  const Case cases[] = {
      {"escape", [](Script& s, HWND) { s.key(VK_ESCAPE); }},
      {"click outside", [](Script& s, HWND menu) {
         RECT r;
         GetWindowRect(menu, &r);
         s.click(POINT{r.right + 40, r.bottom + 40});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(script.tray_click(WM_RBUTTONUP, kIconId));
    HWND menu = Script::open_menu();
    ASSERT_NE(menu, nullptr);
    c.close(script, menu);
    EXPECT_EQ(Script::open_menu(), nullptr);
    EXPECT_FALSE(IsWindow(menu));
    // Other entries, such as cursor requests, may appear, so only commands are ruled out.
    for (const std::string& l : TakeLog()) EXPECT_EQ(l.find("command"), std::string::npos) << l;
  }
}

TEST_F(ShellTest, AMenuWithReturnCommandGivesTheChoiceBackInsteadOfPostingIt) {
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, kIconId));
  ASSERT_TRUE(script.choose_menu("Checked"));
  // The single entry also shows that no WM_COMMAND was posted alongside the returned id.
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"returned 104"});
  ASSERT_TRUE(script.tray_click(WM_LBUTTONDBLCLK, kIconId));
  script.key(VK_ESCAPE);
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"returned 0"});
}

TEST_F(ShellTest, TrayClicksNeedAnIconThatIsStillThere) {
  EXPECT_FALSE(script.tray_click(WM_LBUTTONUP, kIconId + 1)) << "no such icon";
  EXPECT_TRUE(script.tray_click(WM_LBUTTONUP, kIconId));
  EXPECT_EQ(TakeLog(), std::vector<std::string>{"tray click"});
  // Exit from the menu: the window goes, its icon is deleted, the program ends.
  ASSERT_TRUE(script.tray_click(WM_RBUTTONUP, kIconId));
  ASSERT_TRUE(script.choose_menu("Exit"));
  // 5 is the value from WM_DESTROY, so the program ended through its window's destruction and not
  // through an error return.
  EXPECT_EQ(sim::user::WaitProgram(program), 5);
  EXPECT_FALSE(script.tray_click(WM_LBUTTONUP, kIconId));
}

TEST_F(ShellTest, DraggingTheCaptionMovesTheWindowAndEscapePutsItBack) {
  struct Case {
    const char* name;
    bool escape;
    // An escaped drag ends at 0, 0, a released one where the cursor was let go.
    LONG dx, dy;  // where the window ends, from where it was
  };
  const Case cases[] = {{"released", false, 40, 25}, {"escaped", true, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because the first one leaves the window 40 pixels right and 25
    // down.
    const RECT before = Rect(g_host);
    const POINT grab = Caption();
    script.press(Button::Left, grab);
    // The window follows every move while the button is held, and keeps its size.
    script.move(POINT{grab.x + 10, grab.y + 5});
    EXPECT_EQ(Rect(g_host).left, before.left + 10);
    script.move(POINT{grab.x + 40, grab.y + 25});
    const RECT during = Rect(g_host);
    EXPECT_EQ(during.left, before.left + 40);
    EXPECT_EQ(during.top, before.top + 25);
    EXPECT_EQ(during.right - during.left, before.right - before.left);
    // Escape comes while the button is still held; the release after it finds the loop already
    // ended and must not move the window again.
    if (c.escape) script.key(VK_ESCAPE);
    script.release(Button::Left, POINT{grab.x + 40, grab.y + 25});
    const RECT after = Rect(g_host);
    EXPECT_EQ(after.left, before.left + c.dx);
    EXPECT_EQ(after.top, before.top + c.dy);
    EXPECT_EQ(desktop.capture, nullptr) << "the loop releases its capture";
    const auto log = TakeLog();
    EXPECT_TRUE(Has(log, "enter move"));
    EXPECT_TRUE(Has(log, "exit move"));
  }
  // The system menu's Move starts the same loop from where the cursor is.
  const RECT before = Rect(g_host);
  const POINT start{before.left + 50, before.top + 50};
  // The cursor is placed before the command, because the loop measures the move from where the
  // cursor is when it starts: 30 left and 12 down move the window by just that.
  script.move(start);
  PostMessageA(g_host, WM_SYSCOMMAND, SC_MOVE, 0);
  script.wait_idle();
  script.move(POINT{start.x - 30, start.y + 12});
  script.release(Button::Left, POINT{start.x - 30, start.y + 12});
  EXPECT_EQ(Rect(g_host).left, before.left - 30);
  EXPECT_EQ(Rect(g_host).top, before.top + 12);
}

// A child moved by the system's loop stays inside its parent: the cursor is held to the parent's client area
// while the loop runs, so the point that carries the child, and the cursor after the release, are inside it.
TEST_F(ShellTest, AChildMovedByTheLoopStaysInsideItsParent) {
  HWND child = GetDlgItem(g_host, kPlainId);
  ASSERT_NE(child, nullptr);
  RECT client{};
  GetClientRect(g_host, &client);
  POINT origin{0, 0};
  ClientToScreen(g_host, &origin);
  const RECT before = Rect(child);
  const POINT grab = Script::center(child);
  script.move(grab);
  // The low four bits of a SC_ command are for the system; 2 is HTCAPTION there and starts a drag
  // as if a caption had been grabbed, though the child has none and no button was pressed.
  PostMessageA(child, WM_SYSCOMMAND, SC_MOVE + 2, 0);
  script.wait_idle();
  // Far past the parent's bottom-right corner, then released out there.
  const POINT far{origin.x + client.right + 200, origin.y + client.bottom + 150};
  script.move(far);
  script.release(Button::Left, far);
  // A rectangle's right and bottom edges are exclusive, so the last point inside the client area
  // is one less in each direction.
  const POINT last{origin.x + client.right - 1, origin.y + client.bottom - 1};
  const RECT after = Rect(child);
  // The child moves as far as the held cursor did, from the grab point to the last inside point,
  // and not the full way to the requested one.
  EXPECT_EQ(after.left - before.left, last.x - grab.x);
  EXPECT_EQ(after.top - before.top, last.y - grab.y);
  POINT cursor{};
  GetCursorPos(&cursor);
  EXPECT_EQ(cursor.x, last.x);
  EXPECT_EQ(cursor.y, last.y);
  EXPECT_EQ(WindowFromPoint(cursor), child) << "the cursor is over the child it carried";
}

TEST_F(ShellTest, ASubclassedStaticSetsItsOwnCursorAndOthersAskTheirParent) {
  HWND link = GetDlgItem(g_host, kLinkId), plain = GetDlgItem(g_host, kPlainId);
  ASSERT_NE(link, nullptr);
  ASSERT_NE(plain, nullptr);
  const HCURSOR hand = LoadCursorA(nullptr, IDC_HAND), arrow = LoadCursorA(nullptr, IDC_ARROW);
  EXPECT_EQ(hand, LoadCursorA(nullptr, IDC_HAND)) << "one handle per system cursor";

  script.move(Script::center(link));
  auto log = TakeLog();
  // Comparing the complete log proves that no "host setcursor" entry came along.
  EXPECT_EQ(log, std::vector<std::string>{"link setcursor " + std::to_string(HTCLIENT) + " " + std::to_string(WM_MOUSEMOVE)})
      << "the subclass answers, the parent is not asked";
  EXPECT_EQ(desktop.current_cursor, hand);

  script.move(Script::center(plain));
  log = TakeLog();
  // The plain static has no answer of its own, so the request reaches HostProc with the static as
  // wParam, and the class cursor is used.
  EXPECT_EQ(log, std::vector<std::string>{"host setcursor " + std::to_string(kPlainId)});
  EXPECT_EQ(desktop.current_cursor, arrow);

  // A press carries its own message in the high word.
  script.press(Button::Left, Script::center(link));
  log = TakeLog();
  ASSERT_FALSE(log.empty());
  // Only the first entry is compared, as the press may cause more.
  EXPECT_EQ(log.front(), "link setcursor " + std::to_string(HTCLIENT) + " " + std::to_string(WM_LBUTTONDOWN));
  script.release(Button::Left, Script::center(link));
}

// WM_SETCURSOR comes on the window's own thread as it takes the mouse event, so a menu opened there waits
// for the script's next input instead of holding the script up.
TEST_F(ShellTest, AMenuOpenedWhileSettingTheCursorTakesTheNextInput) {
  HWND link = GetDlgItem(g_host, kLinkId);
  ASSERT_NE(link, nullptr);
  // The click is a press and a release. Both ask for a cursor, but LinkProc opens the menu only
  // for the one that carries WM_RBUTTONUP.
  script.click(Script::center(link), Button::Right);
  ASSERT_NE(Script::open_menu(), nullptr) << "the menu is open";
  ASSERT_TRUE(script.choose_menu("Open"));
  EXPECT_EQ(Script::open_menu(), nullptr);
  const auto log = TakeLog();
  EXPECT_FALSE(Has(log, "setcursor on another thread"));
  EXPECT_TRUE(Has(log, "link setcursor " + std::to_string(HTCLIENT) + " " + std::to_string(WM_RBUTTONUP)));
  EXPECT_TRUE(Has(log, "command " + std::to_string(kOpen)));
}

TEST_F(ShellTest, TheTextFormDrivesTrayMenusAndDrags) {
  const RECT before = Rect(g_host);
  const POINT grab = Caption();
  // The "#" line and the empty line are passed over without being steps. The drag uses real
  // coordinates, so the text is built from where the caption is now.
  const std::string text = "# the tray's menu, then a drag\n"
                           "tray rclick 7\n"
                           "menu Open\n"
                           "\n"
                           "press " + std::to_string(grab.x) + " " + std::to_string(grab.y) + "\n" +
                           "move " + std::to_string(grab.x + 5) + " " + std::to_string(grab.y + 6) + "\n" +
                           "release " + std::to_string(grab.x + 5) + " " + std::to_string(grab.y + 6) + "\n" +
                           "run 250\n";
  std::string error;
  ASSERT_TRUE(script.run_text(text, g_host, &error)) << error;
  auto log = TakeLog();
  EXPECT_TRUE(Has(log, "command 101"));
  EXPECT_EQ(Rect(g_host).left, before.left + 5);
  EXPECT_EQ(Rect(g_host).top, before.top + 6);

  struct Bad {
    const char* text;
    const char* error;
  };
  const Bad bad[] = {
      {"run 10\njump 3", "line 2: unknown step jump"},
      {"click", "line 1: needs a control id"},
      {"click 999", "line 1: no control 999"},
      {"key ctrl+hyper+q", "line 1: unknown modifier hyper"},
      {"key pagedown", "line 1: unknown key pagedown"},
      {"press 10", "line 1: needs x y"},
      {"tray wave", "line 1: tray needs click, rclick or dblclick"},
      {"tray click 99", "line 1: no tray icon takes clicks"},
      {"menu Open", "line 1: no menu item Open"},
      {"answer yes", "line 1: no box to answer yes"},
      {"run soon", "line 1: needs milliseconds"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    error.clear();
    EXPECT_FALSE(script.run_text(b.text, g_host, &error));
    EXPECT_EQ(error, b.error);
  }
}

// Adds nothing to the default handling, so the frame drawn for the "Framed" class is the system's
// own.
LRESULT FramedProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

TEST_F(ShellTest, AnOverlappedWindowShowsItsCaptionButtonsAndTheCloseBoxCloses) {
  // 300 x 160 with a sizing frame of 4: the caption runs from (4, 4) to (296, 22); the buttons are 16 x 14,
  // the close box 2 pixels from the right, the maximize box 2 pixels left of it, the minimize box touching.
  constexpr COLORREF kInk = RGB(0, 0, 0), kFace = RGB(212, 208, 200), kLight = RGB(255, 255, 255);
  // Positions count from the window's corner. The caption ends at 296, so the close box covers
  // 278..294, the maximize box 260..276 and the minimize box 244..260, right edges exclusive.
  struct Pixel {
    const char* what;
    int x, y;
    COLORREF c;
  } pixels[] = {
      {"close: outer edge", 278, 10, kLight},    {"close: face", 280, 8, kFace},
      {"close: cross top left", 282, 9, kInk},  {"close: cross top right", 289, 9, kInk},
      {"close: cross middle", 285, 12, kInk},   {"close: cross foot", 283, 15, kInk},
      {"close: beside the cross", 285, 9, kFace},
      {"maximize: title bar", 267, 9, kInk},     {"maximize: under its bar", 267, 10, kFace},
      {"maximize: left side", 263, 14, kInk},    {"maximize: foot", 271, 16, kInk},
      {"maximize: inside", 266, 13, kFace},
      {"minimize: bar", 248, 15, kInk},          {"minimize: bar end", 253, 16, kInk},
      {"minimize: above the bar", 250, 14, kFace}, {"minimize: past the bar", 254, 15, kFace},
      {"minimize: outer edge", 244, 10, kLight},
  };
  for (const Pixel& p : pixels) EXPECT_EQ(WindowPixel(g_host, p.x, p.y), p.c) << p.what;
  // Column 277 lies in the two-pixel gap between the maximize box, which ends at 276, and the
  // close box, which begins at 278.
  EXPECT_NE(WindowPixel(g_host, 277, 12), kFace) << "the caption shows between the close box and the others";

  const RECT r = Rect(g_host);
  struct Hit {
    int x, y;
    LRESULT code;
  } hits[] = {{285, 12, HTCLOSE}, {268, 12, HTMAXBUTTON}, {250, 12, HTMINBUTTON}, {277, 12, HTCAPTION},
              {150, 12, HTCAPTION}, {150, 60, HTCLIENT}};
  // WM_NCHITTEST takes screen coordinates, so the window's corner is added. The casts to WORD keep
  // each coordinate in its own half of lParam.
  for (const Hit& h : hits)
    EXPECT_EQ(SendMessageA(g_host, WM_NCHITTEST, 0, MAKELONG(static_cast<WORD>(r.left + h.x), static_cast<WORD>(r.top + h.y))),
              h.code)
        << h.x << "," << h.y;

  // A window with only a minimize box shows the maximize box disabled: grey over a white shadow.
  WNDCLASSA wc{};
  wc.lpfnWndProc = FramedProc;
  wc.lpszClassName = "Framed";
  wc.hbrBackground = GetSysColorBrush(COLOR_3DFACE);
  ASSERT_TRUE(RegisterClassA(&wc));
  // This window belongs to the test's thread, not the program's. With no sizing border its frame
  // is 3 pixels wide.
  HWND lone = CreateWindowExA(0, "Framed", "Lone", WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_VISIBLE, 0, 0,
                              200, 80, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(lone, nullptr);
  // No message loop runs on this thread, so the window has to be painted at once for its pixels to
  // be there.
  UpdateWindow(lone);
  // Dialog frame of 3: close box at 179..195, maximize 161..177 (glyph from 164, 7), minimize 145..161.
  ASSERT_TRUE(Script::write_png(lone, Picture("minimize-only")));
  EXPECT_EQ(WindowPixel(lone, 168, 8), RGB(128, 128, 128));
  EXPECT_EQ(WindowPixel(lone, 172, 12), RGB(128, 128, 128));
  // One pixel right of the grey glyph's edge at 172 is the white shadow that marks the box as
  // disabled.
  EXPECT_EQ(WindowPixel(lone, 173, 12), kLight);
  EXPECT_EQ(WindowPixel(lone, 149, 14), kInk);
  // Destroyed here by the thread that made it, as only that thread may.
  DestroyWindow(lone);

  // A click on the close box closes the window and ends the program.
  script.click(POINT{r.left + 285, r.top + 12});
  EXPECT_FALSE(IsWindow(g_host));
  EXPECT_TRUE(program->done);
}

TEST_F(ShellTest, APictureOfTheWindow) { ASSERT_TRUE(Script::write_png(g_host, Picture("tray-host"))); }

}  // namespace

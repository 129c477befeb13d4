// A program with every control kind, run in its own process and driven by the script: message order,
// notifications, keyboard rules of dialogs, modal loops, timers in virtual time, and its pictures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nt/clock.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/actor.h"
#include "nt/kernel.h"
#include "win/ke.h"
#include "nt/user_space.h"
#include "user/testing.h"

namespace {

using sim::user::Button;
using sim::user::ProgramLaunch;
using sim::user::Script;

// These start at WM_APP + 10 to stay clear of WM_APP + 1 to + 3, which MainProc logs as "app1" to
// "app3".
constexpr UINT kOpenNested = WM_APP + 10, kStartTimer = WM_APP + 11, kProbe = WM_APP + 12, kGate = WM_APP + 13;

// The program's window procedures add to this log on the program's thread and the test body takes
// from it. Main is linked into the test binary, so both sides see the same globals.
sim::user::testing::EventLog g_events;
int g_ticks = 0;
HWND g_main = nullptr;
// Only the address is ever used. The local it points to is gone once the kProbe handler returns,
// so it must not be read through.
const void* g_stack_local = nullptr;

void Log(const std::string& s) { g_events.Add(s); }
std::vector<std::string> ProgramTakeLog() { return g_events.Take(); }

constexpr DWORD kV = WS_VISIBLE | WS_CHILD;
// The order of the rows matters. UDS_AUTOBUDDY makes 1002 adopt the control just before it, the
// edit 1001, while 1020 lacks that style and has no buddy. WS_GROUP on 1011 opens the radio group
// and WS_GROUP on 1014 ends it, so the check box stays out of the radio buttons' exclusion.
// Positions and sizes are in dialog units, not pixels.
constexpr DIALOG_ITEM_TEMPLATE kMainItems[] = {
    {"Button", "OK", IDOK, 200, 150, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "Cancel", IDCANCEL, 255, 150, 50, 14, kV | WS_TABSTOP, 0},
    {"Edit", "", 1001, 10, 10, 50, 12, kV | ES_NUMBER | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"msctls_updown32", "", 1002, 0, 0, 10, 12, kV | UDS_SETBUDDYINT | UDS_ALIGNRIGHT | UDS_AUTOBUDDY, 0},
    {"Button", "Group", 1010, 10, 28, 100, 56, kV | BS_GROUPBOX, 0},
    {"Button", "One", 1011, 20, 40, 60, 10, kV | BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0},
    {"Button", "Two", 1012, 20, 53, 60, 10, kV | BS_AUTORADIOBUTTON, 0},
    {"Button", "Three", 1013, 20, 66, 60, 10, kV | BS_AUTORADIOBUTTON, 0},
    {"Button", "Check", 1014, 120, 28, 70, 10, kV | BS_AUTOCHECKBOX | WS_TABSTOP | WS_GROUP, 0},
    {"ComboBox", "", 1015, 120, 44, 80, 60, kV | CBS_DROPDOWNLIST | WS_TABSTOP, 0},
    {"ListBox", "", 1016, 210, 10, 90, 50, kV | LBS_NOTIFY | WS_TABSTOP, WS_EX_CLIENTEDGE},
    {"SysTabControl32", "", 1017, 10, 92, 180, 50, kV, 0},
    {"msctls_trackbar32", "", 1018, 210, 66, 90, 20, kV | TBS_AUTOTICKS, 0},
    {"Static", "A label to click", 1019, 120, 66, 80, 10, kV | SS_NOTIFY, 0},
    {"msctls_updown32", "", 1020, 195, 92, 10, 20, kV, 0},
};
constexpr DIALOG_ITEM_TEMPLATE kNestedItems[] = {
    {"Button", "OK", IDOK, 10, 40, 50, 14, kV | BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
    {"Button", "Cancel", IDCANCEL, 65, 40, 50, 14, kV | WS_TABSTOP, 0},
    {"Button", "Deeper", 2001, 120, 40, 50, 14, kV | WS_TABSTOP, 0},
};
constexpr DWORD kDlg = DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE | DS_SETFONT;
// Template 102 takes only the first two rows of kNestedItems, so it has no "Deeper" button and the
// nesting ends there.
constexpr DIALOG_TEMPLATE kDialogs[] = {
    {100, kDlg, 0, 20, 20, 310, 170, "Every Control", "MS Sans Serif", 8, kMainItems, std::size(kMainItems)},
    {101, kDlg, 0, 0, 0, 180, 60, "Nested", "MS Sans Serif", 8, kNestedItems, std::size(kNestedItems)},
    {102, kDlg, 0, 0, 0, 180, 60, "Deeper", "MS Sans Serif", 8, kNestedItems, 2},
};
constexpr PROGRAM_RESOURCES kResources{kDialogs, std::size(kDialogs), nullptr, 0, nullptr, 0};

// Serves both 101 and 102. The results 11 and 12 differ from IDOK (1) and IDCANCEL (2), so a
// logged 11 can only have come through EndDialog and not from a button id passed along.
INT_PTR NestedProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) return TRUE;
  if (msg == WM_COMMAND) {
    const int id = LOWORD(wp);
    if (id == 2001) {
      // DialogBoxParamA runs its own message loop and returns after the inner dialog ends, so
      // "deeper=" is logged on closing, not on opening, and comes before the "nested=" entry of
      // the dialog around it.
      Log("deeper=" + std::to_string(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(102), h, NestedProc, 0)));
      return TRUE;
    }
    if (id == IDOK || id == IDCANCEL) EndDialog(h, id == IDOK ? 11 : 12);
    return TRUE;
  }
  return FALSE;
}

// Turns what reaches the dialog into log lines the tests compare as text, so changing a format
// here means changing the expected strings too. TRUE marks a message as handled; FALSE leaves it
// to the dialog manager.
INT_PTR MainProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      g_main = h;
      // The low word is the upper limit and the high word the lower one: MAKELONG(100, 0) is
      // 0..100.
      SendDlgItemMessageA(h, 1002, UDM_SETRANGE, 0, MAKELONG(100, 0));
      // With UDS_SETBUDDYINT the position is also written into the buddy, so edit 1001 starts as
      // "5". The arrow tests count from there.
      SendDlgItemMessageA(h, 1002, UDM_SETPOS, 0, 5);
      // The cast keeps -10 as the 16-bit value 0xFFF6 in the low word, so its sign bits don't
      // spill into the lower limit. The position is left at 0, which lies inside the inverted
      // range.
      SendDlgItemMessageA(h, 1020, UDM_SETRANGE, 0, MAKELONG(static_cast<WORD>(-10), 10));  // upper < lower
      for (const char* s : {"640x480", "800x600", "1024x768"}) SendDlgItemMessageA(h, 1015, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      // Row 1, "800x600", is selected at the start so that choosing row 0 in the combo test is a
      // real change.
      SendDlgItemMessageA(h, 1015, CB_SETCURSEL, 1, 0);
      for (const char* s : {"Alpha", "Beta", "Gamma"}) SendDlgItemMessageA(h, 1016, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
      TCITEMA tab{TCIF_TEXT, 0, 0, nullptr, 0, -1, 0};
      for (const char* s : {"Settings", "Position", "Options"}) {
        tab.pszText = const_cast<char*>(s);
        // Index 9 lies beyond the tabs present, so each text is added after the ones before it.
        // The same TCITEMA is reused with only its text pointer changed.
        SendDlgItemMessageA(h, 1017, TCM_INSERTITEMA, 9, reinterpret_cast<LPARAM>(&tab));
      }
      SendDlgItemMessageA(h, 1018, TBM_SETRANGEMAX, FALSE, 16);
      SendDlgItemMessageA(h, 1018, TBM_SETTICFREQ, 4, 0);
      CheckRadioButton(h, 1011, 1013, 1011);
      return TRUE;
    }
    case WM_COMMAND:
      Log("command " + std::to_string(LOWORD(wp)) + " " + std::to_string(HIWORD(wp)));
      // The dialog is modeless, so it is closed with DestroyWindow and not EndDialog. The button's
      // id travels in WM_QUIT to Main's return value, and that is what WaitProgram reports to the
      // tests.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) {
        DestroyWindow(h);
        PostQuitMessage(LOWORD(wp));
      }
      return TRUE;
    case WM_VSCROLL:
    case WM_HSCROLL:
      // For an up-down the high word carries the position. Reading it as SHORT brings 0xFFFF back
      // as -1 instead of 65535.
      Log(std::string(msg == WM_VSCROLL ? "vscroll " : "hscroll ") + std::to_string(LOWORD(wp)) + " " +
          std::to_string(static_cast<SHORT>(HIWORD(wp))));
      return TRUE;
    // Notification codes of the common controls are negative numbers held in an unsigned field, so
    // both this line and the test that looks for one cast to int before formatting.
    case WM_NOTIFY: Log("notify " + std::to_string(static_cast<int>(reinterpret_cast<NMHDR*>(lp)->code))); return TRUE;
    // FALSE lets the default handling paint and validate the window. Returning TRUE here would
    // leave the update region in place and WM_PAINT would keep coming.
    case WM_PAINT: Log("paint"); return FALSE;
    case WM_TIMER:
      // The timer kills itself on its 16th tick, so the count stays at 16 however much longer
      // virtual time runs.
      if (++g_ticks == 16) KillTimer(h, 1);
      return TRUE;
    case kOpenNested:
      // The handler stays inside this call until the nested dialog closes, while the modal loop
      // goes on dispatching messages for both windows.
      Log("nested=" + std::to_string(DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(101), h, NestedProc, 0)));
      return TRUE;
    case kStartTimer: SetTimer(h, 1, 1000, nullptr); return TRUE;
    case kGate:
      // Blocks the program's thread inside a handler, so messages pile up in its queue until the
      // test sets the event. The event lives on the test's stack and must outlast this wait.
      KeWaitForSingleObject(reinterpret_cast<PKEVENT>(lp), Executive, KernelMode, FALSE, nullptr);
      return TRUE;
    case kProbe: {
      int local = 0;
      g_stack_local = &local;
      Log("probe " + std::to_string(static_cast<long long>(wp)));
      return TRUE;
    }
    case WM_APP + 1:
    case WM_APP + 2:
    case WM_APP + 3: Log("app" + std::to_string(msg - WM_APP)); return TRUE;
  }
  return FALSE;
}

// The program's entry point. The common control classes have to be registered before the dialog is
// created, because the template names them and a missing class makes the creation fail.
int Main(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  HWND dlg = CreateDialogParamA(inst, MAKEINTRESOURCEA(100), nullptr, MainProc, 0);
  if (!dlg) return -1;
  MSG m;
  // The loop ends on WM_QUIT (0) and also on an error (-1). IsDialogMessageA is what turns Enter
  // and Escape into button commands; a message it has taken must not be dispatched a second time.
  while (GetMessageA(&m, nullptr, 0, 0) > 0)
    if (!IsDialogMessageA(dlg, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  return static_cast<int>(m.wParam);
}

class ProgramTest : public sim::user::testing::UserTest {
 protected:
  // Each test gets a freshly started program. The first take drops leftovers of an earlier test,
  // the second what creating the dialog logged, so a test's log begins with what the test itself
  // caused. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ProgramTakeLog();
    g_ticks = 0;
    ProgramLaunch launch;
    launch.name = "Controls.exe";
    launch.directory = "C:\\Program Files\\Controls";
    launch.entry = Main;
    launch.resources = &kResources;
    program = script.start(launch);
    ASSERT_NE(program, nullptr);
    dlg = Script::find_dialog(100);
    ASSERT_NE(dlg, nullptr);
    ProgramTakeLog();
  }
  HWND Item(int id) { return GetDlgItem(dlg, id); }

  sim::user::Program* program = nullptr;
  HWND dlg = nullptr;
};

TEST_F(ProgramTest, SentMessagesComeBeforePostedOnesAndPaintComesLast) {
  // The program is held in a handler while the rest is queued: a post, a paint, another post, then a send
  // from another thread of the machine.
  KEVENT gate;
  KeInitializeEvent(&gate, NotificationEvent, FALSE);
  // This post must come first: it parks the program in the kGate handler so that the messages
  // below meet a busy thread.
  PostMessageA(dlg, kGate, 0, reinterpret_cast<LPARAM>(&gate));
  PostMessageA(dlg, WM_APP + 1, 0, 0);
  // Invalidated between the two posts on purpose. WM_PAINT is produced only when the queue holds
  // nothing else, so it must still arrive after app3.
  InvalidateRect(dlg, nullptr, TRUE);
  PostMessageA(dlg, WM_APP + 3, 0, 0);
  std::atomic<bool> returned{false};
  // SendMessageA returns only after the program has answered, and the program is held at the gate.
  // Sent from the test's own thread it would never reach KeSetEvent below.
  sim::nt::ActorThread sender(
      [&] {
        SendMessageA(dlg, WM_APP + 2, 0, 0);
        returned = true;
      },
      "sender");
  // The send is queued (or already served, if the program took it before the gate): the sender runs while
  // this thread pauses.
  while (!returned && [&] {
    // The list of sent messages belongs to state shared with other threads, so it is read under
    // the desktop's lock. The lock is dropped on each round, before the yield, so that the sender
    // can queue its message.
    std::lock_guard lk(desktop.mu);
    return desktop.thread_of(program->tid)->sent.empty();
  }()) KeYieldProcessor();
  // Opened only once the send is known to be queued or answered; earlier, the posts could be
  // handled before the send arrives and the order would prove nothing.
  KeSetEvent(&gate, 0, FALSE);
  // The sender's lambda refers to locals of this test, so it has to end before they go.
  sender.join();
  script.wait_idle();
  auto log = ProgramTakeLog();
  ASSERT_GE(log.size(), 4u);
  // The send was queued last but is served first, ahead of both posts.
  EXPECT_EQ(log[0], "app2");
  EXPECT_EQ(log[1], "app1");
  EXPECT_EQ(log[2], "app3");
  EXPECT_EQ(log[3], "paint");
}

TEST_F(ProgramTest, SettingAnEditsTextTellsTheParent) {
  SetWindowTextA(Item(1001), "42");
  script.wait_idle();
  auto log = ProgramTakeLog();
  // The notification code is in the high word of wParam, hence the second number. The entry is
  // searched for because its place in the log is not part of the check.
  EXPECT_NE(std::find(log.begin(), log.end(), "command 1001 " + std::to_string(EN_CHANGE)), log.end());
}

TEST_F(ProgramTest, RadioGroupChecksOneAndTellsTheParent) {
  ASSERT_TRUE(script.click_item(dlg, 1013));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1013), BST_CHECKED);
  // 1011 was checked by WM_INITDIALOG, so this shows that the click on 1013 cleared it.
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1011), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1012), BST_UNCHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1014), BST_UNCHECKED) << "the check box is another group";
  auto log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "command 1013 0"), log.end());
  // Each click toggles the box: checked, unchecked, checked. An odd number of clicks ends on
  // checked.
  ASSERT_TRUE(script.click_item(dlg, 1014));
  ASSERT_TRUE(script.click_item(dlg, 1014));
  ASSERT_TRUE(script.click_item(dlg, 1014));
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1014), BST_CHECKED);
}

TEST_F(ProgramTest, EnterPressesTheDefaultButtonAndEscapeCancels) {
  // Focus on the edit: Escape is Cancel.
  script.click_item(dlg, 1001);
  ProgramTakeLog();
  script.key(VK_ESCAPE);
  auto log = ProgramTakeLog();
  ASSERT_FALSE(log.empty());
  // Escape arrives as the command IDCANCEL (2) with code 0. Only the last entry is compared, since
  // focus changes may log others before it.
  EXPECT_EQ(log.back(), "command 2 0");
  EXPECT_EQ(sim::user::WaitProgram(program), IDCANCEL);
}

TEST_F(ProgramTest, EnterOnAnotherPushButtonPressesThatOne) {
  SetFocus(Item(IDCANCEL));
  script.key(VK_RETURN);
  // If Enter had gone to the default button, the program would have returned IDOK (1) instead of
  // IDCANCEL (2).
  EXPECT_EQ(sim::user::WaitProgram(program), IDCANCEL);
}

TEST_F(ProgramTest, NestedModalDialogsDisableTheirOwnersAndReturnTheirResults) {
  // Posted and not sent: the handler returns only when the nested dialog closes, so a send would
  // hold the test here with nobody left to press a button.
  PostMessageA(dlg, kOpenNested, 0, 0);
  script.wait_idle();
  HWND nested = Script::find_dialog(101);
  ASSERT_NE(nested, nullptr);
  EXPECT_FALSE(IsWindowEnabled(dlg));
  // A click on the disabled owner does nothing.
  script.click_item(dlg, 1014);
  EXPECT_EQ(IsDlgButtonChecked(dlg, 1014), BST_UNCHECKED);
  ASSERT_TRUE(script.click_item(nested, 2001));
  HWND deeper = Script::find_dialog(102);
  ASSERT_NE(deeper, nullptr);
  EXPECT_FALSE(IsWindowEnabled(nested));
  // Enter goes to the innermost dialog and presses its default OK, giving 11. The Escape further
  // down then cancels the nested one, giving 12.
  script.key(VK_RETURN);
  EXPECT_EQ(Script::find_dialog(102), nullptr);
  EXPECT_TRUE(IsWindowEnabled(nested));
  script.key(VK_ESCAPE);
  EXPECT_TRUE(IsWindowEnabled(dlg));
  auto log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "deeper=11"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "nested=12"), log.end());
}

TEST_F(ProgramTest, SixteenTimerTicksInSixteenVirtualSeconds) {
  PostMessageA(dlg, kStartTimer, 0, 0);
  // The timer has to be set before the start time is read, so that the first tick falls exactly
  // 1000 ms after t0.
  script.wait_idle();
  const std::uint64_t t0 = kernel.clock().now_ns();
  // Stopping halfway between two ticks keeps the count clear: 15.5 s holds 15 ticks, and 600 ms
  // more reaches 16.1 s and the 16th.
  script.run_for(15'500);
  EXPECT_EQ(g_ticks, 15);
  script.run_for(600);
  EXPECT_EQ(g_ticks, 16);
  script.run_for(5'000);
  EXPECT_EQ(g_ticks, 16) << "the timer was killed at the 16th tick";
  // 15,500 + 600 + 5,000 ms make 21,100 ms. The equality is exact because the clock moves only by
  // what run_for asks for, not by real time.
  EXPECT_EQ(kernel.clock().now_ns() - t0, 21'100ull * 1'000'000);
}

TEST_F(ProgramTest, UpDownArrowsFollowTheirRangeEvenWhenInverted) {
  // 1002: 0..100 with its buddy; the up arrow adds one and writes the buddy.
  RECT r;
  GetWindowRect(Item(1002), &r);
  // Two pixels below the top edge is in the upper of the two stacked arrows. One step takes the
  // position from 5 to 6.
  script.click(POINT{(r.left + r.right) / 2, r.top + 2});
  EXPECT_EQ(Script::text(Item(1001)), "6");
  // 1020: upper -10 below lower 10: the up arrow moves toward -10.
  GetWindowRect(Item(1020), &r);
  ProgramTakeLog();
  script.click(POINT{(r.left + r.right) / 2, r.top + 2});
  // The position is in the low word of the result, so it is cut out and read as signed: 0 has
  // moved to -1.
  EXPECT_EQ(static_cast<SHORT>(LOWORD(SendMessageA(Item(1020), UDM_GETPOS, 0, 0))), -1);
  auto log = ProgramTakeLog();
  ASSERT_FALSE(log.empty());
  // 4 is SB_THUMBPOSITION, the code an up-down sends with its new position.
  EXPECT_EQ(log.front(), "vscroll 4 -1");
}

TEST_F(ProgramTest, ComboAndListSelectionsNotify) {
  // The combo opens a list; choosing its first row changes the selection.
  ASSERT_TRUE(script.click_item(dlg, 1015));
  EXPECT_TRUE(SendMessageA(Item(1015), CB_GETDROPPEDSTATE, 0, 0));
  RECT cr;
  GetWindowRect(Item(1015), &cr);
  // The list drops down right below the combo, so 5 pixels under its bottom edge is inside the
  // first row.
  script.click(POINT{cr.left + 10, cr.bottom + 5});
  EXPECT_EQ(SendMessageA(Item(1015), CB_GETCURSEL, 0, 0), 0);
  auto log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "command 1015 " + std::to_string(CBN_SELCHANGE)), log.end());
  RECT lr;
  GetWindowRect(Item(1016), &lr);
  // 2 pixels of edge, 13 for the first row and 5 more land inside the second row, index 1.
  script.click(POINT{lr.left + 10, lr.top + 2 + 13 + 5});
  EXPECT_EQ(SendMessageA(Item(1016), LB_GETCURSEL, 0, 0), 1);
  log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "command 1016 " + std::to_string(LBN_SELCHANGE)), log.end());
}

// The text form's "row" clicks a list box's row by its text, as a user would; the rows it cannot reach are
// refused with the reason and leave the selection alone.
// "arrow" clicks one half of an up-down control; "key backspace" takes the last character of an edit.
TEST_F(ProgramTest, TheTextFormStepsUpDownsAndErasesTyping) {
  std::string error;
  // From 5 the steps give 6, 7 and back to 6.
  ASSERT_TRUE(script.run_text("arrow 1002 up\narrow 1002 up\narrow 1002 down\n", dlg, &error)) << error;
  EXPECT_EQ(Script::text(Item(1001)), "6");
  ASSERT_TRUE(script.run_text("arrow 1020 up\n", dlg, &error)) << error;
  EXPECT_EQ(static_cast<SHORT>(LOWORD(SendMessageA(Item(1020), UDM_GETPOS, 0, 0))), -1) << "the inverted range";
  // The backspace removes the "6" first; without it the edit would hold a third digit.
  ASSERT_TRUE(script.run_text("click 1001\nkey backspace\ntype 42\n", dlg, &error)) << error;
  EXPECT_EQ(Script::text(Item(1001)), "42");

  const struct {
    const char* text;
    const char* error;
  } progbad[] = {
      {"arrow 1001 up", "line 1: no up-down control 1001"},
      {"arrow 4242 up", "line 1: no up-down control 4242"},
      {"arrow 1002 sideways", "line 1: needs an up-down id and up or down"},
      {"arrow up", "line 1: needs an up-down id and up or down"},
  };
  for (const auto& b : progbad) {
    SCOPED_TRACE(b.text);
    // Cleared so that a message left from the previous case cannot pass for this one's.
    error.clear();
    EXPECT_FALSE(script.run_text(b.text, dlg, &error));
    EXPECT_EQ(error, b.error);
  }
  EXPECT_EQ(Script::text(Item(1001)), "42");
}

TEST_F(ProgramTest, TheRowStepClicksAListRowByItsText) {
  std::string error;
  // The row is "Gamma": the match ignores case.
  ASSERT_TRUE(script.run_text("row 1016 gamma\n", dlg, &error)) << error;
  EXPECT_EQ(SendMessageA(Item(1016), LB_GETCURSEL, 0, 0), 2);
  const auto log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "command 1016 " + std::to_string(LBN_SELCHANGE)), log.end());

  const struct {
    const char* text;
    const char* error;
  } progbad[] = {
      {"row 1016 Delta", "line 1: control 1016 has no row \"Delta\""},
      {"row 1016", "line 1: control 1016 has no row \"\""},
      {"row 4242 Alpha", "line 1: no control 4242"},
      {"row 1001 Alpha", "line 1: control 1001 is no list box"},
      {"row", "line 1: needs a list box id and a row's text"},
  };
  for (const auto& b : progbad) {
    SCOPED_TRACE(b.text);
    error.clear();
    EXPECT_FALSE(script.run_text(b.text, dlg, &error));
    EXPECT_EQ(error, b.error);
  }
  EXPECT_EQ(SendMessageA(Item(1016), LB_GETCURSEL, 0, 0), 2);

  // A row below the box's bottom is out of view: 50 dialog units hold six rows of 13 pixels at most.
  for (int i = 0; i < 8; ++i) {
    const std::string more = "More " + std::to_string(i);
    SendMessageA(Item(1016), LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(more.c_str()));
  }
  EXPECT_FALSE(script.run_text("row 1016 More 7", dlg, &error));
  EXPECT_EQ(error, "line 1: row \"More 7\" of control 1016 is not in view");
  EXPECT_EQ(SendMessageA(Item(1016), LB_GETCURSEL, 0, 0), 2);
}

TEST_F(ProgramTest, TabClicksNotifyThroughWmNotify) {
  RECT r;
  GetWindowRect(Item(1017), &r);
  script.click(POINT{r.left + 70, r.top + 10});
  EXPECT_EQ(SendMessageA(Item(1017), TCM_GETCURSEL, 0, 0), 1);
  auto log = ProgramTakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "notify " + std::to_string(static_cast<int>(TCN_SELCHANGE))), log.end());
}

TEST_F(ProgramTest, TheProgramRunsInItsOwnProcessWithItsStackInItsUserRange) {
  // The send returns after the handler has run, so g_stack_local is set by the next line.
  SendMessageA(dlg, kProbe, 7, 0);
  ASSERT_NE(g_stack_local, nullptr);
  auto where = kernel.phys().user().where(g_stack_local);
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ(where->pid, program->pid);
  EXPECT_EQ(kernel.phys().user().probe(program->pid, g_stack_local, 4, true), STATUS_SUCCESS);
  char path[MAX_PATH] = {};
  EXPECT_TRUE(kernel.processes().find(program->pid).has_value());
  (void)path;
}

TEST_F(ProgramTest, DialogUnitsUseTheFixedBaseUnits) {
  RECT c;
  GetClientRect(dlg, &c);
  // A horizontal unit is a quarter of the base width 6: 310 units are 465 pixels.
  EXPECT_EQ(c.right, 310 * 6 / 4);
  EXPECT_EQ(c.bottom, (170 * 13 + 4) / 8);
  RECT ok;
  GetWindowRect(Item(IDOK), &ok);
  EXPECT_EQ(ok.right - ok.left, 75);
  // A vertical unit is an eighth of the base height 13, rounded by adding 4 first: 14 units give
  // 186 / 8 = 23, where plain truncation of 182 / 8 would give 22.
  EXPECT_EQ(ok.bottom - ok.top, (14 * 13 + 4) / 8);
}

// The dialog's own texts fit; a text too wide for a button, a check box or a group box, or wrapping below
// a static's bottom is named, and only that control; an edit's contents are no caption.
TEST_F(ProgramTest, CutTextsNamesTheControlsWhoseTextDoesNotFit) {
  EXPECT_THAT(Script::cut_texts(dlg), ::testing::IsEmpty());
  const struct {
    int id;
    const char* text;
    const char* cut;  // the start of the report, or null when the text fits
  } cases[] = {
      {IDOK, "&Okay", nullptr},
      {IDOK, "Okay, apply all of it", "Button 1 \"Okay, apply all of it\" needs "},
      {1014, "Check it", nullptr},
      {1014, "A check box label far too long", "Button 1014 "},
      {1010, "A group caption longer than its box", "Button 1010 "},
      {1019, "A label that wraps onto a second line", "Static 1019 "},
      {1001, "1234567890123456789012345678901234567890", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string before = Script::text(Item(c.id));
    ASSERT_TRUE(SetWindowTextA(Item(c.id), c.text));
    const std::vector<std::string> cut = Script::cut_texts(dlg);
    if (c.cut) {
      ASSERT_EQ(cut.size(), 1u);
      // rfind from position 0 tests for a prefix, so the measured sizes that follow in the report
      // are not pinned down.
      EXPECT_EQ(cut[0].rfind(c.cut, 0), 0u) << cut[0];
    } else {
      EXPECT_THAT(cut, ::testing::IsEmpty());
    }
    // The old text is put back so that the next case again finds at most its own control in the
    // report.
    SetWindowTextA(Item(c.id), before.c_str());
  }
}

// The dialog face measures what the fixed base units assume: the average width of the 52 letters, rounded
// as base units round it, is 6 pixels, and a line is 13 pixels high.
TEST_F(ProgramTest, TheDialogFaceMeasuresTheBaseUnits) {
  HDC dc = GetDC(dlg);
  ASSERT_NE(dc, nullptr);
  SIZE letters{};
  const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  ASSERT_TRUE(GetTextExtentPoint32A(dc, kLetters, 52, &letters));
  ReleaseDC(dlg, dc);
  // cx / 26 is twice the average width of the 52 letters, and (n + 1) / 2 halves it with rounding.
  // A width of 312 gives 12, then 6; widths from 286 to 337 pass.
  EXPECT_EQ((letters.cx / 26 + 1) / 2, 6) << letters.cx;
  EXPECT_EQ(letters.cy, 13);
}

TEST_F(ProgramTest, APictureOfTheDialog) {
  ASSERT_TRUE(Script::write_png(dlg, Picture("every-control")));
  // The face colour fills the dialog's client area away from the controls.
  RECT c;
  GetClientRect(dlg, &c);
  POINT o{0, 0};
  ClientToScreen(dlg, &o);
  RECT w;
  GetWindowRect(dlg, &w);
  // WindowPixel counts from the window's corner, not the client's, so the frame and caption are
  // added as the difference between the two origins. The point is 3 pixels inside the client's top
  // right corner.
  auto px = sim::user::WindowPixel(dlg, o.x - w.left + c.right - 3, o.y - w.top + 3);
  ASSERT_TRUE(px.has_value());
  EXPECT_EQ(*px, RGB(212, 208, 200));
}

// A disabled control looks disabled: the trackbar's thumb turns checkered, the up-down's arrows grey.
TEST_F(ProgramTest, DisabledBarsAndArrowsLookDisabled) {
  // How many pixels of a colour a control shows, in the dialog's picture.
  auto count = [&](int id, COLORREF colour) {
    RECT w{}, r{};
    GetWindowRect(dlg, &w);
    GetWindowRect(Item(id), &r);
    int n = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
      for (LONG x = r.left; x < r.right; ++x) n += sim::user::WindowPixel(dlg, x - w.left, y - w.top) == colour;
    return n;
  };
  const COLORREF kHighlight = RGB(255, 255, 255), kArrow = RGB(0, 0, 0);
  const int thumb = count(1018, kHighlight), arrows = count(1020, kArrow);
  // Without black pixels to begin with, the later check for zero would pass for nothing.
  ASSERT_GT(arrows, 0);
  EnableWindow(Item(1018), FALSE);
  EnableWindow(Item(1020), FALSE);
  // The repaint happens on the program's thread, so the pictures are compared only after it is
  // idle.
  script.wait_idle();
  EXPECT_GT(count(1018, kHighlight), thumb + 20) << "the checkered face";
  EXPECT_EQ(count(1020, kArrow), 0) << "no black arrow left";
  EXPECT_TRUE(Script::write_png(dlg, Picture("every-control-disabled")));
}

}  // namespace

namespace {

// "Twin.exe" started twice from its image file: two processes, two copies of its globals, and one copy
// asking the other through a send across processes.
class TwinTest : public sim::user::testing::UserTest {
 protected:
  // These must match the numbers the image's window procedure answers to, since Twin.exe is loaded
  // from its own file.
  static constexpr UINT kBump = WM_APP + 1, kAskOther = WM_APP + 2, kWhoAmI = WM_APP + 3;

  // Starts from an image file instead of an entry function, so the copies do not share this
  // binary's globals. The command line ends up as the window's title, which is how the test and
  // the other copy find it.
  sim::user::Program* Start(const char* title) {
    ProgramLaunch launch;
    launch.name = "Twin.exe";
    launch.directory = "C:\\Program Files\\Twin";
    launch.image_file = "Twin.exe";
    launch.command_line = title;
    return script.start(launch);
  }
};

TEST_F(TwinTest, TwoCopiesOfOneImageKeepSeparateGlobalsAndTalkAcrossProcesses) {
  sim::user::Program* a = Start("Twin A");
  sim::user::Program* b = Start("Twin B");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->pid, b->pid);
  EXPECT_NE(a->image, b->image) << "each start loads its own copy";
  HWND wa = FindWindowA("TwinWindow", "Twin A"), wb = FindWindowA("TwinWindow", "Twin B");
  ASSERT_NE(wa, nullptr);
  ASSERT_NE(wb, nullptr);
  DWORD pa = 0, pb = 0;
  GetWindowThreadProcessId(wa, &pa);
  GetWindowThreadProcessId(wb, &pb);
  EXPECT_EQ(pa, a->pid);
  EXPECT_EQ(pb, b->pid);
  // Each window procedure is its own copy's, running in its own process.
  EXPECT_EQ(SendMessageA(wa, kWhoAmI, 0, 0), static_cast<LRESULT>(a->pid));
  EXPECT_EQ(SendMessageA(wb, kWhoAmI, 0, 0), static_cast<LRESULT>(b->pid));
  // Each bump returns the counter after adding one, so A stands at 3 afterwards.
  for (LRESULT n = 1; n <= 3; ++n) EXPECT_EQ(SendMessageA(wa, kBump, 0, 0), n);
  EXPECT_EQ(SendMessageA(wb, kBump, 0, 0), 1) << "B's counter is not A's";
  // A asks B from A's thread: the send waits for B's thread to answer (2), A adds its own count (3).
  EXPECT_EQ(SendMessageA(wa, kAskOther, 0, reinterpret_cast<LPARAM>("Twin B")), 3002);
  // The answer is the asker's own count times 1000 plus the other's new count. B's 2 and A's
  // count, raised from 3 to 4 by being asked, give 2004.
  EXPECT_EQ(SendMessageA(wb, kAskOther, 0, reinterpret_cast<LPARAM>("Twin A")), 2004);
  EXPECT_EQ(SendMessageA(wa, kAskOther, 0, reinterpret_cast<LPARAM>("Twin C")), -1) << "no such window";
  EXPECT_FALSE(DestroyWindow(wa)) << "only its own thread destroys a window";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  PostMessageA(wa, WM_CLOSE, 0, 0);
  // The exit code is the counter: three bumps and one question from B make 4. The failed question
  // to "Twin C" added nothing.
  EXPECT_EQ(sim::user::WaitProgram(a), 4) << "A's count at its end";
  PostMessageA(wb, WM_CLOSE, 0, 0);
  EXPECT_EQ(sim::user::WaitProgram(b), 2);
}

TEST_F(TwinTest, AMissingImageIsRefusedWithItsReason) {
  ProgramLaunch launch;
  launch.image_file = "Absent.exe";
  std::string why;
  // Calls StartProgram directly because script.start has no parameter for the reason.
  EXPECT_EQ(sim::user::StartProgram(launch, &why), nullptr);
  EXPECT_NE(why.find("Absent.exe"), std::string::npos) << why;
}

}  // namespace

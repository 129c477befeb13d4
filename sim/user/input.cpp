// Input: hit testing, capture and activation of mouse input, keyboard input to the focus, the system's
// move loop, and the scripted input driver.
#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>

#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "user/script.h"

namespace sim::user {

namespace {

// Turns scripted mouse and keyboard steps into window messages and waits until the programs have
// digested them. Mouse picks the target by capture or HitTest, settles activation and queues the
// event for the thread that owns the window; Script::key does the same for the focus window.
// Script methods that queue input then call wait_idle, so the effects of one step are complete
// before the next begins. RunMoveLoop is the receiving side: it takes queued input on a program's
// thread until the drag ends. Cursor, key bytes, capture and window tree are shared through the
// Desktop, whose mutex is released before a window procedure is called.
DWORD EventTimeMs() { return static_cast<DWORD>(sim::nt::Kernel::current().clock().now_ns() / 1'000'000); }

// Right and bottom are exclusive, so two adjoining rectangles never both claim a point, and one of
// zero width or height contains none.
bool Contains(const RECT& r, POINT p) { return p.x >= r.left && p.y >= r.top && p.x < r.right && p.y < r.bottom; }

// Goes from the last child to the first, as the last one lies on top, and passes over hidden ones.
// It looks one level down; HitTest repeats it to go deeper. The caller holds the desktop's mutex.
Wnd* ChildAt(Wnd* w, POINT p) {
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    Wnd* c = *it;
    if (!(c->style & WS_VISIBLE) || !Contains(ScreenRect(c), p)) continue;
    return c;
  }
  return nullptr;
}

// Adds to the owner's input queue, which Take looks at after the posted messages. The alive check
// and the push share one lock, so a window already marked dead gets nothing more.
void Queue(Wnd* w, UINT msg, WPARAM wp, LPARAM lp, POINT pt) {
  std::lock_guard lk(Desktop::current().mu);
  if (!w->alive) return;
  w->thread->input.push_back(MSG{w->h, msg, wp, lp, EventTimeMs(), pt});
  Desktop::wake(w->thread);
}

// Bit 0x80 of a key byte means the key is held. The result is a snapshot made when the event is
// queued: a left press with Shift held gives MK_LBUTTON | MK_SHIFT = 1 | 4 = 5, as Mouse has
// already set the button's byte.
WPARAM MouseKeys() {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  WPARAM k = 0;
  if (d.keys[VK_LBUTTON] & 0x80) k |= MK_LBUTTON;
  if (d.keys[VK_RBUTTON] & 0x80) k |= MK_RBUTTON;
  if (d.keys[VK_SHIFT] & 0x80) k |= MK_SHIFT;
  if (d.keys[VK_CONTROL] & 0x80) k |= MK_CONTROL;
  return k;
}

// The last press, for double clicks; it belongs to one desktop (a later desktop reuses window handles).
struct LastClick {
  std::uint64_t desktop = 0;  // the desktop's generation
  HWND w = nullptr;
  DWORD at = 0;
  POINT p{};
  UINT msg = 0;
} g_last;

// A mouse event at a screen point: to the capture, else the window under it.
void Mouse(UINT down_msg, UINT msg, POINT p) {
  Desktop& d = Desktop::current();
  {
    // Cursor and buttons are updated before a target is sought, so they stay right when the event
    // hits nothing or is swallowed. A release masks with 0x7F, which clears the held bit and
    // leaves bit 0 as it was.
    std::lock_guard lk(d.mu);
    d.cursor = p;
    if (msg == WM_LBUTTONDOWN) d.keys[VK_LBUTTON] |= 0x80;
    if (msg == WM_LBUTTONUP) d.keys[VK_LBUTTON] &= 0x7F;
    if (msg == WM_RBUTTONDOWN) d.keys[VK_RBUTTON] |= 0x80;
    if (msg == WM_RBUTTONUP) d.keys[VK_RBUTTON] &= 0x7F;
  }
  (void)down_msg;
  Wnd* target;
  // A captured event skips the hit test and keeps this value, so it counts as a client hit
  // wherever the point is.
  LRESULT hit = HTCLIENT;
  {
    std::lock_guard lk(d.mu);
    target = d.capture;
  }
  if (!target) {
    HWND h = HitTest(p, &hit);
    target = d.find(h);
  }
  if (!target) return;
  // Input to a disabled window (a modal dialog's owner) is swallowed.
  {
    std::lock_guard lk(d.mu);
    if (!Enabled(target) || (TopLevelOf(target)->style & WS_DISABLED)) {
      // A swallowed press is recorded as a beep of -1; moves and releases are dropped without one.
      if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) d.beeps.push_back(-1);
      return;
    }
  }
  const bool button_down = msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN;
  // The top-level window is activated before the press is queued, so it is already active when its
  // thread takes the press. The target can decline with MA_NOACTIVATE, and while the mouse is
  // captured activation is left alone.
  if (button_down && !d.capture) {
    Wnd* top = TopLevelOf(target);
    if (top != d.active && Send(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top->h), MAKELONG(static_cast<WORD>(hit), static_cast<WORD>(msg))) !=
                                MA_NOACTIVATE)
      SetActiveWindow(top->h);
  }
  // The owning thread sends WM_SETCURSOR itself as it takes the event (see Take).
  if (!d.capture)
    Queue(target, WM_SETCURSOR, reinterpret_cast<WPARAM>(target->h), MAKELONG(static_cast<WORD>(hit), static_cast<WORD>(msg)), p);
  // m may turn into the double-click message, while msg stays the plain press that g_last has to
  // remember.
  UINT m = msg;
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) {
    // A second press soon after, close by, on the same window is a double click (for classes that want them).
    const DWORD now = EventTimeMs();
    // The time difference is unsigned, so it stays right when the millisecond count wraps: 5 -
    // 0xFFFFFFFB = 10. A gap of exactly 500 ms or 2 pixels still counts.
    if (g_last.desktop == d.generation() && g_last.w == target->h && g_last.msg == msg && now - g_last.at <= 500 && std::abs(g_last.p.x - p.x) <= 2 &&
        std::abs(g_last.p.y - p.y) <= 2 && (target->cls->style & CS_DBLCLKS)) {
      m = msg == WM_LBUTTONDOWN ? WM_LBUTTONDBLCLK : WM_RBUTTONDBLCLK;
      // Forgetting the press makes a third quick click begin a new pair instead of giving a second
      // double click.
      g_last = LastClick{};
    } else {
      g_last = LastClick{d.generation(), target->h, now, p, msg};
    }
  }
  // Client messages carry client coordinates in 16-bit halves. With a capture these can be
  // negative, and the SHORT cast keeps the sign: -5 is packed as 0xFFFB.
  if (hit == HTCLIENT || d.capture == target) {
    POINT c = p;
    ScreenToClient(target->h, &c);
    Queue(target, m, MouseKeys(), MAKELONG(static_cast<WORD>(static_cast<SHORT>(c.x)), static_cast<WORD>(static_cast<SHORT>(c.y))), p);
  } else if (m == WM_LBUTTONDOWN) {
    // Outside the client area just a plain left press is passed on, with the hit code as wParam
    // and the point in screen coordinates.
    Queue(target, WM_NCLBUTTONDOWN, static_cast<WPARAM>(hit),
          MAKELONG(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y))), p);
  }
}

}  // namespace

// Takes the topmost visible top-level window under the point, then goes down through its children.
// The windows are asked with WM_NCHITTEST, which can run code on other threads, so the caller must
// not hold the desktop's mutex. With no window there it returns null and HTNOWHERE.
HWND HitTest(POINT p, LRESULT* code) {
  Desktop& d = Desktop::current();
  // A copy, because the window procedures asked below may create, destroy or reorder windows
  // during the loop.
  std::vector<Wnd*> tops;
  {
    std::lock_guard lk(d.mu);
    tops = d.top_levels;
  }
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    Wnd* w = *it;
    RECT r;
    {
      std::lock_guard lk(d.mu);
      if (!w->alive || !(w->style & WS_VISIBLE)) continue;
      r = ScreenRect(w);
    }
    if (!Contains(r, p)) continue;
    // Down through the children under the point; a transparent one lets its parent have it.
    Wnd* cur = w;
    for (;;) {
      Wnd* c;
      {
        std::lock_guard lk(d.mu);
        // Children count only within the client area, so a point on the parent's frame reaches
        // none of them.
        c = Contains(RECT{ClientOrigin(cur).x, ClientOrigin(cur).y, ClientOrigin(cur).x + ClientRect(cur).right,
                          ClientOrigin(cur).y + ClientRect(cur).bottom},
                     p)
                ? ChildAt(cur, p)
                : nullptr;
      }
      if (!c) break;
      // A disabled child is not asked but is still chosen, so that Mouse swallows the press
      // instead of handing it to the parent.
      if (!(c->style & WS_DISABLED)) {
        LRESULT h = Send(c, WM_NCHITTEST, 0, MAKELONG(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y))));
        if (h == HTTRANSPARENT) break;
      }
      cur = c;
    }
    // The walk tested the answers for HTTRANSPARENT alone, so the window it ended on is asked here
    // for the code to report. A top-level window that answers HTTRANSPARENT has no parent to give
    // way to and is reported as HTCLIENT.
    LRESULT h = Send(cur, WM_NCHITTEST, 0, MAKELONG(static_cast<WORD>(static_cast<SHORT>(p.x)), static_cast<WORD>(static_cast<SHORT>(p.y))));
    if (code) *code = h == HTTRANSPARENT ? HTCLIENT : h;
    return cur->h;
  }
  if (code) *code = HTNOWHERE;
  return nullptr;
}

// Drags a window by running a message loop of its own on the calling thread. It ends when the left
// button goes up, on Escape, which puts the window back where it started, or on WM_QUIT. Other
// messages are dispatched as usual, so painting and timers go on during the drag.
void RunMoveLoop(Wnd* w) {
  Desktop& d = Desktop::current();
  POINT start;
  RECT r0;
  // A child is moved inside its parent: the cursor is held to the parent's client area for the loop, so the
  // point that carries the window never leaves it.
  std::optional<RECT> confine;
  {
    std::lock_guard lk(d.mu);
    // Positions are worked out from this start and not from the previous step, so no error adds
    // up: from (110, 105) to (130, 100) puts the window at r0 moved by (20, -5).
    start = d.cursor;
    r0 = w->rect;
    if ((w->style & WS_CHILD) && w->parent) {
      const POINT o = ClientOrigin(w->parent);
      const RECT c = ClientRect(w->parent);
      // An empty client area sets no limits, since std::clamp needs its low bound not to exceed
      // its high one and right - 1 would lie below left.
      if (c.right > 0 && c.bottom > 0) confine = RECT{o.x, o.y, o.x + c.right, o.y + c.bottom};
    }
  }
  Send(w, WM_ENTERSIZEMOVE, 0, 0);
  // With the capture set, moves and the release reach this thread even when the point is no longer
  // over the window.
  SetCapture(w->h);
  for (;;) {
    MSG m = NextMessage(nullptr, 0, 0);
    if (m.message == WM_QUIT) {
      // NextMessage has already taken the quit, so it is posted again for the program's outer loop
      // to see.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONUP) {
      if (confine) {
        // right - 1 is the last column inside: a client area from 100 to 300 lets x run from 100
        // to 299.
        m.pt.x = std::clamp(m.pt.x, confine->left, confine->right - 1);
        m.pt.y = std::clamp(m.pt.y, confine->top, confine->bottom - 1);
        std::lock_guard lk(d.mu);
        d.cursor = m.pt;
      }
      const LONG dx = m.pt.x - start.x, dy = m.pt.y - start.y;
      // This runs for the release as well, so the window ends where the button went up even if no
      // move came before it.
      SetWindowPos(w->h, nullptr, r0.left + dx, r0.top + dy, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      if (m.message == WM_LBUTTONUP) break;
      continue;
    }
    if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
      SetWindowPos(w->h, nullptr, r0.left, r0.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      break;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  // A handler run by the loop may have given the capture to another window, which must then keep
  // it.
  if (GetCapture() == w->h) ReleaseCapture();
  Send(w, WM_EXITSIZEMOVE, 0, 0);
}

// ---- the script ----

Program* Script::start(const ProgramLaunch& launch) {
  Program* p = StartProgram(launch);
  if (p) wait_idle();
  return p;
}

// Returns once each started and unfinished program is waiting with nothing to do: thread idle, all
// three queues empty, no visible window to paint, no timer due. A program's own thread must not
// call it, as it cannot become idle while it is blocked here.
void Script::wait_idle() {
  Desktop& d = Desktop::current();
  for (bool idle = false; !idle;) {
    {
      std::lock_guard lk(d.mu);
      const std::uint64_t now = sim::nt::Kernel::current().clock().now_ns();
      idle = true;
      for (Program* p : Programs()) {
        if (!p->started || p->done) continue;
        UThread* t = d.thread_of(p->tid);
        if (!t) {
          idle = false;  // not running its loop yet
          break;
        }
        bool paint = false;
        // Hidden windows are skipped with all their children, as in NeedsPaint of the message
        // loop. If the two tests differed, this could wait for a paint that is never handed out.
        std::function<bool(Wnd*)> needs = [&](Wnd* w) {
          if (!(w->style & WS_VISIBLE)) return false;
          if (w->needs_paint && w->thread == t) return true;
          for (Wnd* c : w->children)
            if (needs(c)) return true;
          return false;
        };
        for (Wnd* top : d.top_levels) paint = paint || needs(top);
        bool due = false;
        // A timer due later is no work yet; counting it would keep a program with a repeating
        // timer busy for ever.
        for (const Timer& tm : d.timers) due = due || (tm.thread == t && tm.due_ns <= now);
        // The idle flag alone is not enough: a thread that was woken but has not run yet still has
        // it set while its queues hold work.
        if (!t->idle || !t->sent.empty() || !t->posted.empty() || !t->input.empty() || paint || due) {
          idle = false;
          break;
        }
      }
      if (idle) break;
    }
    // WaitMessage sets this event when a thread runs out of work. The mutex is free by now, which
    // that thread needs in order to get there.
    sim::nt::Kernel::current().dispatcher().wait(&d.idle_changed.Header, std::nullopt);
  }
  // What the programs changed is put on the monitors (nothing is done when nothing changed).
  d.displays().compose_changes();
}

// Timers that fall due while the virtual clock moves on are handled by their programs on the way.
void Script::run_for(std::uint32_t ms) {
  // Widened before the multiplication: 5000 ms are 5,000,000,000 ns, more than 32 bits hold.
  sim::nt::Kernel::current().dispatcher().delay_until(sim::nt::Kernel::current().clock().now_ns() + std::uint64_t{ms} * 1'000'000);
  wait_idle();
}

void Script::move(POINT p) {
  Mouse(0, WM_MOUSEMOVE, p);
  wait_idle();
}

void Script::press(Button b, POINT p) {
  Mouse(0, b == Button::Left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, p);
  wait_idle();
}

void Script::release(Button b, POINT p) {
  Mouse(0, b == Button::Left ? WM_LBUTTONUP : WM_RBUTTONUP, p);
  wait_idle();
}

// Each half waits for idle, so whatever the press sets off, a capture for instance, is in place
// before the release comes.
void Script::click(POINT p, Button b) {
  press(b, p);
  release(b, p);
}

// Mouse makes the second press a double click, provided the virtual clock moved by no more than
// 500 ms and the class has CS_DBLCLKS.
void Script::double_click(POINT p) {
  click(p);
  click(p);
}

POINT Script::center(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
}

// Clicks the middle of the control on the screen instead of messaging it, so a disabled or covered
// control behaves as it would under a real mouse. True means the control was found, not that it
// reacted.
bool Script::click_item(HWND dialog, int id, Button b) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return false;
  click(center(c), b);
  return true;
}

bool Script::double_click_item(HWND dialog, int id) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return false;
  double_click(center(c));
  return true;
}

// Finds the first row whose text matches, ignoring case, and clicks its middle. why must not be
// null, as it is written without a check.
bool Script::click_row(HWND dialog, int id, const std::string& text, std::string* why) {
  HWND box = GetDlgItem(dialog, id);
  if (!box) return *why = "no control " + std::to_string(id), false;
  char cls[16] = {};
  GetClassNameA(box, cls, sizeof cls);
  if (Lower(cls) != "listbox") return *why = "control " + std::to_string(id) + " is no list box", false;
  const LRESULT count = SendMessageA(box, LB_GETCOUNT, 0, 0);
  LRESULT row = -1;
  for (LRESULT i = 0; i < count && row < 0; ++i) {
    const LRESULT len = SendMessageA(box, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0);
    if (len < 0) continue;
    // The extra byte takes the terminator that LB_GETTEXT writes; the resize afterwards cuts it
    // off again.
    std::string item(static_cast<std::size_t>(len) + 1, '\0');
    SendMessageA(box, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
    item.resize(static_cast<std::size_t>(len));
    if (Lower(item) == Lower(text)) row = i;
  }
  if (row < 0) return *why = "control " + std::to_string(id) + " has no row \"" + text + "\"", false;
  RECT r{}, client{};
  GetClientRect(box, &client);
  // The row must lie wholly within the client area, as the middle of a row partly scrolled away
  // could be outside the box. Nothing is scrolled to bring it into view.
  if (SendMessageA(box, LB_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&r)) == LB_ERR ||
      r.top < client.top || r.bottom > client.bottom)
    return *why = "row \"" + text + "\" of control " + std::to_string(id) + " is not in view", false;
  POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  // LB_GETITEMRECT answers in client coordinates, while click takes screen coordinates.
  ClientToScreen(box, &p);
  click(p);
  return true;
}

// Modifiers are wrapped around the key: Ctrl+Shift+A goes out as Shift down, Ctrl down, A down, A
// up, Ctrl up, Shift up. The target is looked up afresh for each message, because handling one may
// move the focus.
void Script::key(int vk, unsigned mods) {
  Desktop& d = Desktop::current();
  auto send = [&](UINT msg, int code) {
    Wnd* target;
    {
      std::lock_guard lk(d.mu);
      target = d.focus ? d.focus : d.active;
      if (msg == WM_KEYDOWN) d.keys[code & 0xFF] |= 0x80;
      if (msg == WM_KEYUP) d.keys[code & 0xFF] &= 0x7F;
    }
    // In a WM_KEYUP lParam bits 31 and 30 say that the key is going up and was down before; the
    // low 1 is the repeat count.
    if (target) Queue(target, msg, static_cast<WPARAM>(code), msg == WM_KEYUP ? static_cast<LPARAM>(0xC0000001) : 1, d.cursor);
    // The key state is the desktop's, not a snapshot per message: the program must take each key before
    // the next changes it, or a modifier could be seen released before the key it modifies.
    wait_idle();
  };
  // The program sees the modifier state as it takes each key.
  if (mods & kShift) send(WM_KEYDOWN, VK_SHIFT);
  if (mods & kControl) send(WM_KEYDOWN, VK_CONTROL);
  send(WM_KEYDOWN, vk);
  send(WM_KEYUP, vk);
  if (mods & kControl) send(WM_KEYUP, VK_CONTROL);
  if (mods & kShift) send(WM_KEYUP, VK_SHIFT);
  wait_idle();
}

// Sends key presses, not characters: 'a' (97) becomes key 65, and TranslateMessage makes the
// character again on the other side. Characters without a branch here are skipped.
void Script::type(const std::string& text) {
  for (char c : text) {
    if (c >= 'a' && c <= 'z') key(c - 32);
    else if (c >= 'A' && c <= 'Z') key(c, kShift);
    else if (c >= '0' && c <= '9') key(c);
    else if (c == ' ') key(VK_SPACE);
    else if (c == '-') key(0xBD);
    else if (c == '.') key(0xBE);
    else if (c == '\\') key(0xDC);
    else if (c == ':') key(0xBA, kShift);
    else if (c == '\n') key(VK_RETURN);
  }
}

// Queues the icon's callback message with the icon id in wParam and the mouse message in lParam.
// An id of 0 matches any icon; the result is false when no icon with a callback remains.
bool Script::tray_click(UINT mouse_message, UINT id) {
  Desktop& d = Desktop::current();
  HWND h = nullptr;
  UINT cb = 0, the_id = 0;
  {
    std::lock_guard lk(d.mu);
    // The icon the tray shows: the last added or modified and not deleted since.
    for (const TrayRecord& r : d.tray) {
      if (id && r.id != id) continue;
      if (r.message == NIM_ADD || r.message == NIM_MODIFY) {
        h = r.hwnd;
        the_id = r.id;
        // A change without NIF_MESSAGE keeps the callback given earlier.
        if (r.flags & NIF_MESSAGE) cb = r.callback;
      }
      if (r.message == NIM_DELETE) h = nullptr, cb = 0;
    }
  }
  Wnd* w = h ? d.find(h) : nullptr;
  if (!w || !cb) return false;
  Queue(w, cb, the_id, static_cast<LPARAM>(mouse_message), d.cursor);
  wait_idle();
  return true;
}

// #32768 is the class name Windows uses for popup menus. The search starts at the end of the list,
// so the topmost visible one is found.
HWND Script::open_menu() {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  for (auto it = d.top_levels.rbegin(); it != d.top_levels.rend(); ++it)
    if ((*it)->cls->name == "#32768" && ((*it)->style & WS_VISIBLE)) return (*it)->h;
  return nullptr;
}

// The text may be given with or without its ampersands: an item "&Open" answers to both "Open" and
// "&Open". Separators are passed over.
bool Script::choose_menu(const std::string& text) {
  HWND m = open_menu();
  if (!m) return false;
  for (const ShownMenuItem& s : ShownMenuItems(m)) {
    if (s.item.flags & MF_SEPARATOR) continue;
    std::string plain;
    for (char c : s.item.text)
      if (c != '&') plain.push_back(c);
    if (plain != text && s.item.text != text) continue;
    click(POINT{s.screen.left + 17, (s.screen.top + s.screen.bottom) / 2});
    return true;
  }
  return false;
}

// Recognises the box by its make-up: a visible dialog with a procedure, template id 0 and a child
// whose id is 0xFFFF. The child test keeps out other dialogs that have template id 0.
HWND Script::message_box() {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  for (auto it = d.top_levels.rbegin(); it != d.top_levels.rend(); ++it) {
    Wnd* w = *it;
    if (w->dialog && w->dialog->proc && w->dialog->template_id == 0 && (w->style & WS_VISIBLE)) {
      for (Wnd* c : w->children)
        if (c->id == 0xFFFF) return w->h;
    }
  }
  return nullptr;
}

bool Script::answer_box(int id) {
  HWND box = message_box();
  if (!box) return false;
  return click_item(box, id);
}

// Only stores the answer, without clicking or waiting. The flag is false for a chosen path;
// cancel_file stores true with an empty one.
void Script::answer_file(const std::string& path) {
  std::lock_guard lk(Desktop::current().mu);
  Desktop::current().file_answers.push_back(FileDialogAnswer{false, path});
}

void Script::cancel_file() {
  std::lock_guard lk(Desktop::current().mu);
  Desktop::current().file_answers.push_back(FileDialogAnswer{true, {}});
}

// Searches depth first from the topmost window, so a dialog placed inside another is found too.
// Just the dialog's own WS_VISIBLE is tested, not that of its parents.
HWND Script::find_dialog(WORD id) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  std::function<HWND(Wnd*)> look = [&](Wnd* w) -> HWND {
    if (w->dialog && w->dialog->template_id == id && (w->style & WS_VISIBLE)) return w->h;
    for (Wnd* c : w->children)
      if (HWND h = look(c)) return h;
    return nullptr;
  };
  for (auto it = d.top_levels.rbegin(); it != d.top_levels.rend(); ++it)
    if (HWND h = look(*it)) return h;
  return nullptr;
}

// Returns at most 1023 characters, as the buffer also holds the terminator.
std::string Script::text(HWND w) {
  char buf[1024] = {};
  GetWindowTextA(w, buf, sizeof buf);
  return buf;
}

bool Script::write_png(HWND w, const std::filesystem::path& file) { return WriteWindowPng(w, file); }

// Reports visible controls whose caption needs more space than they have to draw it in. The
// controls are gathered under the mutex and measured after it is released; those without a caption
// or without a known room are left out.
std::vector<std::string> Script::cut_texts(HWND top) {
  Desktop& d = Desktop::current();
  std::vector<Wnd*> controls;
  {
    std::lock_guard lk(d.mu);
    Wnd* w = d.find(top);
    std::function<void(Wnd*)> walk = [&](Wnd* p) {
      for (Wnd* c : p->children) {
        if (!(c->style & WS_VISIBLE)) continue;
        controls.push_back(c);
        walk(c);
      }
    };
    if (w) walk(w);
  }
  std::vector<std::string> cut;
  for (Wnd* c : controls) {
    const std::string caption = text(c->h);
    const std::optional<TextRoom> room = CaptionRoom(c);
    if (caption.empty() || !room) continue;
    const LONG cx = room->rect.right - room->rect.left, cy = room->rect.bottom - room->rect.top;
    HDC dc = GetDC(c->h);
    if (c->font) SelectObject(dc, c->font);
    // Measured as drawn: the same line breaks, from the room's width.
    RECT need{0, 0, cx, 0};
    const UINT layout = room->format & (DT_SINGLELINE | DT_WORDBREAK | DT_NOPREFIX);
    // DT_CALCRECT draws nothing and stores the size needed: wrapped lines add to the height, and a
    // single word too wide for the room pushes the width past cx.
    DrawTextA(dc, caption.c_str(), -1, &need, layout | DT_CALCRECT);
    ReleaseDC(c->h, dc);
    if (need.right <= cx && need.bottom <= cy) continue;
    std::ostringstream o;
    o << c->cls->name << " " << GetDlgCtrlID(c->h) << " \"" << caption << "\" needs " << need.right << " x "
      << need.bottom << ", has " << cx << " x " << cy;
    cut.push_back(o.str());
  }
  return cut;
}

// Runs one step a line and stops at the first that fails; steps already done are not undone. Blank
// lines and lines starting with # are skipped but counted, so the number in the error matches the
// script. Control ids are looked up in dialog.
bool Script::run_text(const std::string& script, HWND dialog, std::string* error) {
  std::istringstream in(script);
  std::string line;
  int n = 0;
  auto fail = [&](const std::string& e) {
    if (error) *error = "line " + std::to_string(n) + ": " + e;
    return false;
  };
  while (std::getline(in, line)) {
    ++n;
    std::istringstream ls(line);
    std::string op;
    if (!(ls >> op) || op[0] == '#') continue;
    if (op == "click" || op == "rclick" || op == "dblclick") {
      int id;
      if (!(ls >> id)) return fail("needs a control id");
      bool ok = op == "dblclick" ? double_click_item(dialog, id)
                                 : click_item(dialog, id, op == "rclick" ? Button::Right : Button::Left);
      if (!ok) return fail("no control " + std::to_string(id));
    } else if (op == "row") {
      int id;
      std::string text, why;
      if (!(ls >> id)) return fail("needs a list box id and a row's text");
      std::getline(ls, text);
      // For a text that is empty or all blanks the search gives npos, which min turns into the
      // size, so erase stays in range.
      text.erase(0, std::min(text.find_first_not_of(' '), text.size()));
      if (!click_row(dialog, id, text, &why)) return fail(why);
    } else if (op == "arrow") {
      // One of an up-down control's two arrows, clicked a quarter of the way in from its end.
      int id;
      std::string which;
      if (!(ls >> id >> which) || (which != "up" && which != "down")) return fail("needs an up-down id and up or down");
      HWND c = GetDlgItem(dialog, id);
      char cls[32] = {};
      GetClassNameA(c, cls, sizeof cls);
      if (!c || Lower(cls) != "msctls_updown32") return fail("no up-down control " + std::to_string(id));
      RECT r{};
      GetWindowRect(c, &r);
      const bool up = which == "up";
      POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
      // Each arrow fills half of the control, so a quarter of the way in hits the middle of one.
      // With y from 100 to 120, up is 100 + 5 = 105 and down is 120 - 1 - 5 = 114. In a horizontal
      // control the right half is up.
      if (GetWindowLongA(c, GWL_STYLE) & UDS_HORZ) p.x = up ? r.right - 1 - (r.right - r.left) / 4 : r.left + (r.right - r.left) / 4;
      else p.y = up ? r.top + (r.bottom - r.top) / 4 : r.bottom - 1 - (r.bottom - r.top) / 4;
      click(p);
    } else if (op == "at" || op == "press" || op == "move" || op == "release") {
      int x, y;
      if (!(ls >> x >> y)) return fail("needs x y");
      // Screen coordinates, not relative to the dialog. Separate press, move and release steps
      // make up a drag with the left button.
      const POINT p{x, y};
      if (op == "at") click(p);
      else if (op == "press") press(Button::Left, p);
      else if (op == "move") move(p);
      else release(Button::Left, p);
    } else if (op == "tray") {
      std::string how;
      ls >> how;
      // The id may be left out; it then stays 0, which tray_click takes as any icon.
      UINT id = 0;
      ls >> id;
      std::vector<UINT> msgs;
      if (how == "click") msgs = {WM_LBUTTONDOWN, WM_LBUTTONUP};
      else if (how == "rclick") msgs = {WM_RBUTTONDOWN, WM_RBUTTONUP};
      else if (how == "dblclick") msgs = {WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_LBUTTONUP};
      else return fail("tray needs click, rclick or dblclick");
      for (UINT m : msgs)
        if (!tray_click(m, id)) return fail("no tray icon takes clicks");
    } else if (op == "key") {
      std::string k;
      ls >> k;
      unsigned mods = 0;
      std::size_t plus;
      // Takes modifiers off the front one by one: "ctrl+shift+f4" sets two flags and leaves "f4".
      while ((plus = k.find('+')) != std::string::npos) {
        std::string m = Lower(k.substr(0, plus));
        if (m == "ctrl") mods |= kControl;
        else if (m == "shift") mods |= kShift;
        else if (m == "alt") mods |= kAlt;
        else return fail("unknown modifier " + m);
        k = k.substr(plus + 1);
      }
      std::string lk = Lower(k);
      // "f4" becomes VK_F1 + 3. A single letter or digit is its own virtual key once in upper
      // case, 'a' giving 65.
      int vk = 0;
      if (lk == "enter") vk = VK_RETURN;
      else if (lk == "escape") vk = VK_ESCAPE;
      else if (lk == "tab") vk = VK_TAB;
      else if (lk == "space") vk = VK_SPACE;
      else if (lk == "up") vk = VK_UP;
      else if (lk == "down") vk = VK_DOWN;
      else if (lk == "backspace") vk = VK_BACK;
      else if (lk.size() == 2 && lk[0] == 'f' && lk[1] >= '1' && lk[1] <= '9') vk = VK_F1 + (lk[1] - '1');
      else if (lk.size() == 1) vk = std::toupper(static_cast<unsigned char>(lk[0]));
      else return fail("unknown key " + k);
      key(vk, mods);
    } else if (op == "type") {
      std::string rest;
      std::getline(ls, rest);
      // Drops just the blank that ends the step's name, so further leading blanks are typed.
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      type(rest);
    } else if (op == "run") {
      std::uint32_t ms;
      if (!(ls >> ms)) return fail("needs milliseconds");
      run_for(ms);
    } else if (op == "answer") {
      std::string a;
      ls >> a;
      a = Lower(a);
      // 0 stands for an unknown word; it cannot clash with a button, as IDOK is 1.
      int id = a == "yes" ? IDYES : a == "no" ? IDNO : a == "cancel" ? IDCANCEL : a == "ok" ? IDOK : 0;
      if (!id || !answer_box(id)) return fail("no box to answer " + a);
    } else if (op == "menu") {
      std::string rest;
      std::getline(ls, rest);
      if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
      if (!choose_menu(rest)) return fail("no menu item " + rest);
    } else if (op == "idle") {
      wait_idle();
    } else {
      return fail("unknown step " + op);
    }
  }
  return true;
}

}  // namespace sim::user

extern "C" HWND WindowFromPoint(POINT p) { return sim::user::HitTest(p, nullptr); }

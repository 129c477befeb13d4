// Message queues: one per thread that owns windows. A thread takes, in order: messages sent to it from other
// threads (run at once), posted messages, input, WM_PAINT for a window that needs it, then a due WM_TIMER.
// With nothing to take it waits in the kernel on its wake event, with the next timer's due time as the
// time-out, so the virtual clock moves on when every thread of the machine waits.
#include <algorithm>
#include <cstring>

#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "user/desktop.h"
#include "user/program.h"

namespace sim::user {

namespace {

// Carries messages between the threads that own windows and on to the window procedures. Send,
// Post and the input driver fill a thread's queues and set its wake event; Take empties them in a
// fixed order, and NextMessage alternates Take with WaitMessage until something turns up. A thread
// waiting for a reply goes on serving messages sent to it, so two threads can send to each other
// without locking up. Queues and timers are guarded by the desktop's mutex, which must be free
// while a window procedure runs.
std::uint64_t Now() { return sim::nt::Kernel::current().clock().now_ns(); }
// The cast keeps the low 32 bits, so the value wraps to 0 after about 49.7 days.
DWORD NowMs() { return static_cast<DWORD>(Now() / 1'000'000); }

// Runs one message sent to this thread from another, if any; true when one ran.
bool ServeOneSent(Desktop& d, UThread* me) {
  SentMessage* s;
  {
    // The message is taken off and the mutex released before the call, because the procedure may
    // wait for messages itself and must not find this one still in front.
    std::lock_guard lk(d.mu);
    if (me->sent.empty()) return false;
    s = me->sent.front();
    me->sent.pop_front();
  }
  LRESULT r = CallProc(s->wnd, s->msg, s->wp, s->lp);
  std::lock_guard lk(d.mu);
  // s lives on the sender's stack in Send. Result, flag and event are set under one lock, so the
  // sender cannot see done, return and give up that memory before KeSetEvent is through with it.
  s->result = r;
  s->done = true;
  KeSetEvent(&s->done_event, 0, FALSE);
  return true;
}

// A window of the thread that needs painting, parents before children, bottom to top.
Wnd* NeedsPaint(Wnd* w, UThread* t) {
  if (!(w->style & WS_VISIBLE)) return nullptr;
  if (w->needs_paint && w->thread == t) return w;
  for (Wnd* c : w->children)
    if (Wnd* p = NeedsPaint(c, t)) return p;
  return nullptr;
}

// A filter also lets through messages for the window's descendants, but not those without a
// window. A range of 0 to 0 means no limit.
bool Matches(const MSG& m, HWND filter, UINT lo, UINT hi) {
  if (filter && m.hwnd != filter && !(m.hwnd && IsChild(filter, m.hwnd))) return false;
  if (lo == 0 && hi == 0) return true;
  return m.message >= lo && m.message <= hi;
}

// Takes the next message for the thread without waiting; nullopt when there is none.
std::optional<MSG> Take(Desktop& d, UThread* me, HWND filter, UINT lo, UINT hi, bool remove) {
  // Messages sent by other threads run first, whatever the filter and even when the caller is just
  // peeking.
  while (ServeOneSent(d, me)) {
  }
  // A mouse event's WM_SETCURSOR is sent here, on the thread taking the event, just before it (the window
  // may open a modal loop there, a menu say, that waits for more input).
  while (remove) {
    MSG cursor{};
    {
      std::lock_guard lk(d.mu);
      // The range is given as 0, 0, so a cursor message at the front is dealt with whichever
      // messages the caller asked for; the window filter still applies.
      if (me->input.empty() || me->input.front().message != WM_SETCURSOR || !Matches(me->input.front(), filter, 0, 0))
        break;
      // Taken off before it is sent, or a modal loop opened by the handler would find it again.
      cursor = me->input.front();
      me->input.pop_front();
    }
    if (Wnd* w = d.find(cursor.hwnd)) Send(w, WM_SETCURSOR, cursor.wParam, cursor.lParam);
    while (ServeOneSent(d, me)) {
    }
  }
  std::lock_guard lk(d.mu);
  // Posted messages go before input. Within a queue the oldest match is taken, so a filter can
  // pull a message past earlier ones that do not match.
  for (auto* q : {&me->posted, &me->input}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if (q == &me->input && it->message == WM_SETCURSOR) continue;  // not a message of its own
      if (!Matches(*it, filter, lo, hi)) continue;
      MSG m = *it;
      if (remove) {
        q->erase(it);
        if (q == &me->input) {
          // The key state follows the input as the program takes it.
          if (m.message == WM_KEYDOWN || m.message == WM_SYSKEYDOWN) d.keys[m.wParam & 0xFF] |= 0x80;
          if (m.message == WM_KEYUP || m.message == WM_SYSKEYUP) d.keys[m.wParam & 0xFF] &= 0x7F;
        }
      }
      return m;
    }
  }
  // Quitting is a flag and not a queue entry: WM_QUIT is made up once neither queue holds a match,
  // so messages posted before it are still handled. A window filter holds it back.
  if (me->quit && !filter) {
    MSG m{nullptr, WM_QUIT, static_cast<WPARAM>(me->quit_code), 0, NowMs(), d.cursor};
    if (remove) me->quit = false;
    return m;
  }
  // WM_PAINT is never queued but made up from needs_paint. Taking it does not clear the flag, so
  // remove makes no difference here.
  if (lo == 0 && hi == 0 ? true : (WM_PAINT >= lo && WM_PAINT <= hi)) {
    for (Wnd* top : d.top_levels) {
      if (Wnd* w = NeedsPaint(top, me)) {
        if (filter && w->h != filter && !IsChild(filter, w->h)) continue;
        return MSG{w->h, WM_PAINT, 0, 0, NowMs(), d.cursor};
      }
    }
  }
  if (lo == 0 && hi == 0 ? true : (WM_TIMER >= lo && WM_TIMER <= hi)) {
    const std::uint64_t now = Now();
    for (Timer& t : d.timers) {
      if (t.thread != me || t.due_ns > now) continue;
      if (filter && t.wnd && t.wnd->h != filter) continue;
      MSG m{t.wnd ? t.wnd->h : nullptr, WM_TIMER, t.id, reinterpret_cast<LPARAM>(t.proc), NowMs(), d.cursor};
      // The next tick is counted from now, so a late timer ticks once instead of catching up: a
      // 100 ms timer due at 300 and taken at 450 is next due at 550. A peek leaves it due.
      if (remove) t.due_ns = now + std::uint64_t{t.elapse_ms} * 1'000'000;
      return m;
    }
  }
  return std::nullopt;
}

// Gives the wait until the thread's earliest timer in the kernel's form, where a negative value is
// a relative time in units of 100 ns. Nullopt means no timer and so no limit; 0 means one is due
// already. The caller holds the mutex.
std::optional<LONGLONG> NextTimerTimeout(Desktop& d, UThread* me) {
  std::uint64_t next = UINT64_MAX;
  for (const Timer& t : d.timers)
    if (t.thread == me) next = std::min(next, t.due_ns);
  if (next == UINT64_MAX) return std::nullopt;
  const std::uint64_t now = Now();
  if (next <= now) return 0;
  // Rounded up, so the wait does not end before the timer is due: 250 ns gives -(349 / 100) = -3,
  // which is 300 ns.
  return -static_cast<LONGLONG>((next - now + 99) / 100);
}

}  // namespace

// On the window's own thread this is a plain call; otherwise the message goes to the owner's queue
// and the caller blocks until it has been handled. The caller must not hold the mutex. A null or
// dead window gives 0.
LRESULT Send(Wnd* w, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  UThread* me = d.thread();
  UThread* target;
  {
    std::lock_guard lk(d.mu);
    if (!w || !w->alive) return 0;
    target = w->thread;
  }
  if (target == me) return CallProc(w, msg, wp, lp);
  // The other thread works through a pointer to this local, so after the push the function may not
  // return until done is set.
  SentMessage s;
  s.wnd = w, s.msg = msg, s.wp = wp, s.lp = lp;
  sim::nt::Kernel::current().dispatcher().init_event(&s.done_event, NotificationEvent, false);
  {
    std::lock_guard lk(d.mu);
    // A thread that has ended serves nothing more, and the wait below would not end.
    if (!target->alive) return 0;
    target->sent.push_back(&s);
    Desktop::wake(target);
  }
  for (;;) {
    // The thread's own wake event is waited on as well: if the target sends something back while
    // handling the message, it is served below instead of each side waiting for the other.
    DISPATCHER_HEADER* objs[2] = {&s.done_event.Header, &me->wake.Header};
    sim::nt::Kernel::current().dispatcher().wait_any(objs, 2, false, std::nullopt);
    {
      std::lock_guard lk(d.mu);
      if (s.done) {
        // The wake may have been for something else queued meanwhile: keep it.
        if (!me->sent.empty() || !me->posted.empty() || !me->input.empty()) Desktop::wake(me);
        return s.result;
      }
    }
    while (ServeOneSent(d, me)) {
    }
  }
}

// Returns without waiting for the message to be handled. Time and cursor position are those of the
// posting, not of the taking; a message for a dead window or thread is dropped.
void Post(Wnd* w, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  if (!w || !w->alive || !w->thread->alive) return;
  w->thread->posted.push_back(MSG{w->h, msg, wp, lp, NowMs(), d.cursor});
  Desktop::wake(w->thread);
}

// Sleeps until the thread is woken or its next timer falls due. The result is true in each case,
// so the caller has to call Take again to learn whether there is anything.
bool WaitMessage(Desktop& d, UThread* me) {
  std::optional<LONGLONG> timeout;
  {
    std::lock_guard lk(d.mu);
    // Looked at again under the mutex, since something may have arrived after Take found nothing.
    if (!me->sent.empty() || !me->posted.empty() || !me->input.empty() || me->quit) return true;
    timeout = NextTimerTimeout(d, me);
    if (timeout && *timeout == 0) return true;
    // Set under the same lock as the check above, so the script driver cannot see a thread marked
    // idle that has overlooked waiting work. The event makes wait_idle look again.
    me->idle = true;
    KeSetEvent(&d.idle_changed, 0, FALSE);
  }
  sim::nt::Kernel::current().dispatcher().wait(&me->wake.Header, timeout);
  std::lock_guard lk(d.mu);
  me->idle = false;
  return true;
}

// The next message for the calling thread, waiting as long as it takes (WM_QUIT included).
MSG NextMessage(HWND filter, UINT lo, UINT hi) {
  Desktop& d = Desktop::current();
  UThread* me = d.thread();
  for (;;) {
    if (auto m = Take(d, me, filter, lo, hi, true)) return *m;
    WaitMessage(d, me);
  }
}

}  // namespace sim::user

using namespace sim::user;

extern "C" {

LRESULT SendMessageA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  if (h == HWND_BROADCAST) {
    // Copied so that the mutex is free during the sends; Send passes over a window that has died
    // meanwhile.
    std::vector<Wnd*> tops;
    {
      std::lock_guard lk(d.mu);
      tops = d.top_levels;
    }
    for (Wnd* w : tops) Send(w, msg, wp, lp);
    return 0;
  }
  Wnd* w = d.find(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  return Send(w, msg, wp, lp);
}

BOOL PostMessageA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  // Without a window the message goes to the calling thread's own queue.
  if (!h) {
    UThread* me = d.thread();
    std::lock_guard lk(d.mu);
    me->posted.push_back(MSG{nullptr, msg, wp, lp, NowMs(), d.cursor});
    Desktop::wake(me);
    return TRUE;
  }
  Wnd* w = d.find(h);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Post(w, msg, wp, lp);
  return TRUE;
}

BOOL PostThreadMessageA(DWORD tid, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  UThread* t = d.thread_of(tid);
  if (!t) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  t->posted.push_back(MSG{nullptr, msg, wp, lp, NowMs(), d.cursor});
  Desktop::wake(t);
  return TRUE;
}

// Sets a flag that Take turns into WM_QUIT later. A second call before that replaces the exit
// code.
void PostQuitMessage(int code) {
  Desktop& d = Desktop::current();
  UThread* me = d.thread();
  std::lock_guard lk(d.mu);
  me->quit = true;
  me->quit_code = code;
  Desktop::wake(me);
}

// Besides 0 for WM_QUIT and 1 for other messages it can return -1, so a loop that tests for
// nonzero alone treats an error as a message.
BOOL GetMessageA(LPMSG out, HWND filter, UINT lo, UINT hi) {
  if (!out) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (filter && !IsWindow(filter)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  *out = NextMessage(filter, lo, hi);
  return out->message != WM_QUIT;
}

// Without PM_REMOVE the message stays queued and the key state unchanged, though messages sent
// from other threads still run.
BOOL PeekMessageA(LPMSG out, HWND filter, UINT lo, UINT hi, UINT remove) {
  Desktop& d = Desktop::current();
  auto m = Take(d, d.thread(), filter, lo, hi, (remove & PM_REMOVE) != 0);
  if (!m) return FALSE;
  if (out) *out = *m;
  return TRUE;
}

// Makes a WM_CHAR from a WM_KEYDOWN, following the US key layout. Shift and Ctrl are read from the
// desktop's current state, so it has to be called before the next key is taken. Keys without a
// character give FALSE.
BOOL TranslateMessage(const MSG* m) {
  if (!m || m->message != WM_KEYDOWN) return FALSE;
  Desktop& d = Desktop::current();
  int vk = static_cast<int>(m->wParam);
  char c = 0;
  bool shift = (d.keys[VK_SHIFT] & 0x80) != 0, ctrl = (d.keys[VK_CONTROL] & 0x80) != 0;
  // Ctrl with a letter gives a control code, C becoming 3; without Shift a letter is moved to
  // lower case, 65 to 97. For digits Shift picks from the string by value, so 1 gives '!'.
  if (vk >= 'A' && vk <= 'Z') c = ctrl ? static_cast<char>(vk - 'A' + 1) : static_cast<char>(shift ? vk : vk + 32);
  else if (vk >= '0' && vk <= '9' && !ctrl) c = shift ? ")!@#$%^&*("[vk - '0'] : static_cast<char>(vk);
  else if (vk == VK_SPACE || vk == VK_RETURN || vk == VK_BACK || vk == VK_ESCAPE || vk == VK_TAB) c = static_cast<char>(vk);
  else if (vk == 0xBD) c = shift ? '_' : '-';
  else if (vk == 0xBE) c = shift ? '>' : '.';
  else if (vk == 0xDC) c = shift ? '|' : '\\';
  else if (vk == 0xBA) c = shift ? ':' : ';';
  if (!c) return FALSE;
  Wnd* w = d.find(m->hwnd);
  if (!w) return FALSE;
  std::lock_guard lk(d.mu);
  // Right after the key, ahead of later input.
  w->thread->input.push_front(MSG{m->hwnd, WM_CHAR, static_cast<BYTE>(c), m->lParam, m->time, m->pt});
  return TRUE;
}

LRESULT DispatchMessageA(const MSG* m) {
  if (!m) return 0;
  Desktop& d = Desktop::current();
  // Take puts the timer's callback in lParam. It is called in place of the window procedure, and
  // the window may then be null.
  if (m->message == WM_TIMER && m->lParam) {
    reinterpret_cast<TIMERPROC>(m->lParam)(m->hwnd, WM_TIMER, m->wParam, m->time);
    return 0;
  }
  Wnd* w = d.find(m->hwnd);
  if (!w) return 0;
  LRESULT r = CallProc(w, m->message, m->wParam, m->lParam);
  if (m->message == WM_PAINT) {
    // A window procedure that did not validate is not asked again and again.
    std::lock_guard lk(d.mu);
    w->needs_paint = false;
  }
  return r;
}

LRESULT CallWindowProcA(WNDPROC p, HWND h, UINT msg, WPARAM wp, LPARAM lp) { return p ? p(h, msg, wp, lp) : 0; }

// With a window the caller's id is kept and ticks go to the thread that owns the window; without
// one the given id is ignored and a new one chosen.
UINT_PTR SetTimer(HWND h, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  Desktop& d = Desktop::current();
  Wnd* w = h ? d.find(h) : nullptr;
  if (h && !w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  UThread* me = d.thread();
  std::lock_guard lk(d.mu);
  // Raising short periods to 10 ms also keeps a timer of 0 ms from being due all the time.
  elapse = std::clamp<UINT>(elapse, 10, 0x7FFFFFFF);
  if (!w) {
    // One above the highest id in use and at least 0x7000, so it clashes with no existing timer:
    // ids 1 and 0x7003 lead to 0x7004.
    id = 0x7000;
    for (const Timer& t : d.timers) id = std::max<UINT_PTR>(id, t.id + 1);
  }
  std::erase_if(d.timers, [&](const Timer& t) { return t.wnd == w && t.id == id && t.thread == me; });
  d.timers.push_back(Timer{w, w ? w->thread : me, id, elapse, Now() + std::uint64_t{elapse} * 1'000'000, proc});
  // The thread may be asleep with a time-out worked out before this timer existed; waking it makes
  // it work out a new one.
  Desktop::wake(w ? w->thread : me);
  // 0 would mean failure, so a window timer with id 0 is reported as 1.
  return w ? (id ? id : 1) : id;
}

// Ticks are made from this list and not queued ahead, so none is taken once the entry is gone.
BOOL KillTimer(HWND h, UINT_PTR id) {
  Desktop& d = Desktop::current();
  Wnd* w = h ? d.find(h) : nullptr;
  std::lock_guard lk(d.mu);
  auto n = std::erase_if(d.timers, [&](const Timer& t) { return t.wnd == w && t.id == id; });
  return n ? TRUE : FALSE;
}

// A held key gives 0xFF80, whose top bit makes the SHORT negative, the usual test for a key that
// is down. Bit 0 is passed on as stored.
SHORT GetKeyState(int vk) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  return static_cast<SHORT>((d.keys[vk & 0xFF] & 0x80) ? 0xFF80 : 0) | (d.keys[vk & 0xFF] & 1);
}

BOOL GetCursorPos(LPPOINT p) {
  if (!p) return FALSE;
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  *p = d.cursor;
  return TRUE;
}

BOOL SetCursorPos(int x, int y) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  d.cursor = POINT{x, y};
  return TRUE;
}

HCURSOR SetCursor(HCURSOR c) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  HCURSOR old = d.current_cursor;
  d.current_cursor = c;
  return old;
}

BOOL MessageBeep(UINT type) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  d.beeps.push_back(static_cast<int>(type));
  return TRUE;
}

// Supplies the behaviour for messages a window procedure passes on; those without a case give 0.
// The mutex is taken inside single cases and is never held across Send, DestroyWindow or
// RunMoveLoop, which can run other window procedures.
LRESULT DefWindowProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w) return 0;  // a window destroyed by its own handler: nothing to do
  switch (msg) {
    case WM_NCCREATE: return TRUE;
    case WM_SETTEXT: {
      std::lock_guard lk(d.mu);
      w->text = lp ? reinterpret_cast<LPCSTR>(lp) : "";
      Invalidate(w, false);
      if (!w->parent) Invalidate(w, false);
      return TRUE;
    }
    case WM_GETTEXT: {
      if (!wp || !lp) return 0;
      std::lock_guard lk(d.mu);
      // wp counts the terminator: "Hello" with wp 4 copies three characters and a zero and returns
      // 3. A wp of 0 has returned above, as wp - 1 would wrap to a huge size.
      auto n = std::min<std::size_t>(w->text.size(), wp - 1);
      std::memcpy(reinterpret_cast<char*>(lp), w->text.data(), n);
      reinterpret_cast<char*>(lp)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      std::lock_guard lk(d.mu);
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Nothing is drawn, but the pair validates the window, so it does not ask to be painted
      // again.
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH b = w->cls->background;
      if (!b) return 0;
      RECT r = ClientRect(w);
      FillRect(reinterpret_cast<HDC>(wp), &r, b);
      return 1;
    }
    case WM_CLOSE: DestroyWindow(h); return 0;
    case WM_SETCURSOR: {
      // A child asks its parent first; then the class cursor.
      if (w->parent && Send(w->parent, WM_SETCURSOR, wp, lp)) return TRUE;
      if (LOWORD(lp) == HTCLIENT && w->cls->cursor) SetCursor(w->cls->cursor);
      return FALSE;
    }
    case WM_NCHITTEST: {
      // The casts bring back the sign of coordinates left of or above the screen's origin.
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      std::lock_guard lk(d.mu);
      POINT o = ClientOrigin(w);
      RECT c = ClientRect(w);
      if (p.x >= o.x && p.y >= o.y && p.x < o.x + c.right && p.y < o.y + c.bottom) return HTCLIENT;
      RECT in = NonClientInsets(w);
      RECT s = ScreenRect(w);
      const CaptionButtons b = CaptionButtonsOf(w);
      const POINT wp{p.x - s.left, p.y - s.top};
      auto inside = [&](const RECT& r) { return wp.x >= r.left && wp.x < r.right && wp.y >= r.top && wp.y < r.bottom; };
      // The buttons are tested before the caption, which would otherwise claim the points they
      // share.
      if (inside(b.close)) return HTCLOSE;
      if (inside(b.maximize)) return HTMAXBUTTON;
      if (inside(b.minimize)) return HTMINBUTTON;
      // The left inset stands in for the thickness of the frame above the caption: with insets of
      // 3 at the left and 22 at the top, rows 3 to 21 are caption. A top inset no larger than the
      // left one means there is no caption.
      if (in.top > in.left && p.y < s.top + in.top && p.y >= s.top + in.left) return HTCAPTION;
      return HTBORDER;
    }
    case WM_MOUSEACTIVATE: return MA_ACTIVATE;
    case WM_SETICON: {
      std::lock_guard lk(d.mu);
      HICON old = wp == ICON_BIG ? w->icon_big : w->icon_small;
      (wp == ICON_BIG ? w->icon_big : w->icon_small) = reinterpret_cast<HICON>(lp);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_SYSCOMMAND:
      // Windows uses the low four bits of a system command itself, so they are masked off before
      // comparing.
      if ((wp & 0xFFF0) == SC_MOVE) return RunMoveLoop(w), 0;
      if ((wp & 0xFFF0) == SC_CLOSE) return Send(w, WM_CLOSE, 0, 0), 0;
      return 0;
    case WM_NCLBUTTONDOWN:
      // RunMoveLoop returns when the drag is over, so the whole drag takes place inside this one
      // message.
      if (wp == static_cast<WPARAM>(HTCAPTION)) RunMoveLoop(w);
      else if (wp == static_cast<WPARAM>(HTCLOSE)) Send(w, WM_SYSCOMMAND, SC_CLOSE, lp);
      return 0;
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wp);
      // Edit and list boxes get the window colour and the others the dialog face. The text
      // background and the returned brush must agree, or text would stand on patches of another
      // colour.
      bool white = msg == WM_CTLCOLOREDIT || msg == WM_CTLCOLORLISTBOX;
      SetTextColor(dc, SysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, SysColor(white ? COLOR_WINDOW : COLOR_3DFACE));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(white ? COLOR_WINDOW : COLOR_3DFACE));
    }
  }
  return 0;
}

}  // extern "C"

// Window classes, windows, their geometry and attributes, and the desktop's threads.
#include <algorithm>
#include <cstring>

#include "gdi/engine.h"
#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "user/desktop.h"
#include "user/display.h"
#include "user/gdi.h"
#include "user/program.h"

namespace sim::user {

namespace {

// At most one Desktop exists per process. The constructor sets this pointer and the destructor
// clears it, so a test can build a new desktop once the old one is gone.
Desktop* g_desktop = nullptr;
thread_local UThread* t_thread = nullptr;
thread_local std::uint64_t t_thread_desktop = 0;  // the generation of the desktop t_thread belongs to
const sim::nt::ThreadReset kResetUThread([] {
  t_thread = nullptr;
  t_thread_desktop = 0;
});
// Counts the desktops made so far and is never reset. A host thread that outlives one desktop
// still holds that desktop's number in t_thread_desktop, and the mismatch tells thread() that the
// cached record is stale.
std::uint64_t g_generation = 0;
// Handles are even numbers from here up, one per slot of windows_: the first window is 0x10020,
// the third 0x10024. make_window and find must agree on this layout.
constexpr std::uintptr_t kFirstWindow = 0x10020;
// The counter goes up by 4 before use, so the first thread gets 0x104. It is not reset between
// desktops, so ids are not handed out again by a later one.
DWORD g_next_tid = 0x100;

// Code page 1252's row 0x80-0x9F; 0 marks a hole.
constexpr char16_t k1252[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// Bytes outside 0x80-0x9F have the same value in Unicode and are widened as they are; those inside
// go through the table. Byte 0x80 becomes U+20AC, while a hole such as 0x81 becomes '?'.
std::u16string FromAnsi(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 && c < 0xA0) {
      out.push_back(k1252[c - 0x80] ? k1252[c - 0x80] : u'?');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The reverse of FromAnsi: U+20AC is found at index 0 and gives byte 0x80, and a character the
// code page lacks gives '?'. The holes cannot match by accident, since they hold 0 and a character
// of 0 has already taken the direct branch.
std::string ToAnsi(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80 || (c >= 0xA0 && c < 0x100)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char r = '?';
    for (int i = 0; i < 32; ++i)
      if (k1252[i] == c) r = static_cast<char>(0x80 + i);
    out.push_back(r);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Turns a name argument into one string form. A small integer passed in place of a pointer becomes
// "#" and its decimal value, so atom 0xC001 gives "#49153", the form find_class reads back; null
// gives an empty string.
std::string NameOf(LPCSTR name) {
  if (!name) return {};
  if (IS_INTRESOURCE(name)) return "#" + std::to_string(reinterpret_cast<std::uintptr_t>(name));
  return name;
}

// ---- the desktop ----

Desktop::Desktop() {
  if (g_desktop) sim::nt::Fatal("a user layer exists already in this process");
  // Set before the displays and system classes are built, so that code reached from the rest of
  // this constructor can already use current().
  g_desktop = this;
  generation_ = ++g_generation;
  sim::nt::Kernel& k = sim::nt::Kernel::current();
  k.dispatcher().init_event(&idle_changed, SynchronizationEvent, false);
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  version.dwMajorVersion = k.config().os_major;
  version.dwMinorVersion = k.config().os_minor;
  version.dwBuildNumber = k.config().os_build;
  version.dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::strcpy(version.szCSDVersion, "Service Pack 2");
  displays_ = std::make_unique<DisplayManager>(*this);
  RegisterSystemClasses(*this);
  // Keys every installed shell and user profile has, which programs open but do not create: the programs
  // that start with the system, for all users and for this one.
  sim::nt::Registry& reg = k.registry();
  for (const std::u16string& root : {std::u16string(u"\\Registry\\Machine"),
                                     std::u16string(u"\\Registry\\User\\") + sim::nt::kCurrentUser})
    reg.create_key(root + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

Desktop::~Desktop() {
  for (auto& w : windows_) {
    // A surface is unlocked before it is deleted. Both calls go to the graphics engine, so the
    // engine must outlive the desktop; the test fixture gets this by declaring the desktop after
    // it.
    if (w->so) EngUnlockSurface(w->so);
    if (w->surface) EngDeleteSurface(w->surface);
    w->so = nullptr, w->surface = nullptr;
  }
  displays_.reset();
  ReleaseGdiObjects();
  g_desktop = nullptr;
}

Desktop& Desktop::current() {
  if (!g_desktop) sim::nt::Fatal("no user layer: create a sim::user::Desktop after the kernel and the engine");
  return *g_desktop;
}
Desktop* Desktop::get() { return g_desktop; }

DisplayManager& Desktop::displays() { return *displays_; }

// Grows the drawn area to the bounding box of everything reported. {0,0,10,10} followed by
// {20,5,30,15} gives {0,0,30,15}. An empty r is ignored, and an empty drawn is replaced rather
// than joined, or its corner would stretch the box.
void Desktop::note_drawn(const RECT& r) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  if (drawn.right <= drawn.left || drawn.bottom <= drawn.top) {
    drawn = r;
    return;
  }
  drawn = RECT{std::min(drawn.left, r.left), std::min(drawn.top, r.top), std::max(drawn.right, r.right),
               std::max(drawn.bottom, r.bottom)};
}

// Returns the calling thread's record, making it on first use. The fast path needs no lock because
// the cache is thread-local. Records are held through unique_ptr, so the pointers kept in windows
// and timers stay valid when threads_ grows.
UThread* Desktop::thread() {
  if (t_thread && t_thread_desktop == generation_) return t_thread;
  std::lock_guard lk(mu);
  auto t = std::make_unique<UThread>();
  t->tid = g_next_tid += 4;
  t->pid = sim::nt::Kernel::current().processes().current_pid();
  sim::nt::Kernel::current().dispatcher().init_event(&t->wake, SynchronizationEvent, false);
  t_thread = t.get();
  t_thread_desktop = generation_;
  threads_.push_back(std::move(t));
  return t_thread;
}

UThread* Desktop::thread_of(DWORD tid) {
  for (auto& t : threads_)
    if (t->tid == tid && t->alive) return t.get();
  return nullptr;
}

void Desktop::set_thread_program(Program* p) { thread()->program = p; }

// Must run on the ending thread itself: thread() looks up the caller, and DestroyWindow refuses
// windows of another thread. Windows go first, while the thread still counts as alive; then
// waiting senders are released and its timers dropped.
void Desktop::thread_ended() {
  UThread* t = thread();
  std::vector<HWND> mine;
  {
    std::lock_guard lk(mu);
    for (Wnd* w : top_levels)
      if (w->thread == t) mine.push_back(w->h);
  }
  // Done from a copied list and without the lock, because DestroyWindow runs window procedures and
  // edits top_levels. A handle already gone, such as an owned window destroyed with its owner, is
  // simply not found.
  for (HWND h : mine) DestroyWindow(h);
  std::lock_guard lk(mu);
  t->alive = false;
  // Senders waiting on this thread get 0.
  for (SentMessage* s : t->sent) {
    s->done = true;
    KeSetEvent(&s->done_event, 0, FALSE);
  }
  t->sent.clear();
  std::erase_if(timers, [t](const Timer& x) { return x.thread == t; });
  // A thread that has ended changes what a waiter on this event is looking at, so it is signalled
  // here too.
  KeSetEvent(&idle_changed, 0, FALSE);
  // The record stays in threads_ marked dead, as windows may still point to it. Clearing the cache
  // means a later call from this host thread makes a fresh record.
  t_thread = nullptr;
}

// Undoes make_window's arithmetic: 0x10024 gives slot 2, while an odd or too small value is
// rejected before any lookup. Destroyed windows keep their slot but are not returned. It takes mu,
// which callers often hold already, so mu has to allow the same thread to lock it again.
Wnd* Desktop::find(HWND h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  if (v < kFirstWindow || (v - kFirstWindow) % 2) return nullptr;
  std::size_t i = (v - kFirstWindow) / 2;
  std::lock_guard lk(mu);
  if (i >= windows_.size() || !windows_[i]->alive) return nullptr;
  return windows_[i].get();
}

// Hands out 0xC000-0xFFFF in turn, going back to 0xC000 after 0xFFFF. Only classes still in the
// map count as holders, so the atom of an unregistered class can come round again. The caller
// holds mu.
ATOM Desktop::next_class_atom() {
  // Wraps within the atom range, skipping atoms a registered class still holds.
  for (;;) {
    const ATOM a = next_class_atom_;
    next_class_atom_ = next_class_atom_ == 0xFFFF ? 0xC000 : next_class_atom_ + 1;
    bool taken = false;
    for (auto& [key, c] : classes) taken = taken || c->atom == a;
    if (!taken) return a;
  }
}

bool Desktop::class_in_use(const WndClass* c) const {
  for (const auto& w : windows_)
    if (w->alive && w->cls == c) return true;
  return false;
}

// Slots are appended and not reused, so a stale handle cannot come to name a newer window, and a
// Wnd pointer stays valid after its window is destroyed. The caller holds mu, since the handle is
// derived from the current size.
Wnd* Desktop::make_window() {
  auto w = std::make_unique<Wnd>();
  w->h = reinterpret_cast<HWND>(kFirstWindow + windows_.size() * 2);
  windows_.push_back(std::move(w));
  return windows_.back().get();
}

namespace {
// A program's classes are its process's own (two copies of one image each register theirs); the system's
// and CS_GLOBALCLASS ones are the desktop's.
std::string LocalClassKey(const std::string& name) {
  // "TwinWindow" in process 12 is stored as "twinwindow|12". The lower case makes class names
  // compare without regard to case, and a key without "|" marks a desktop-wide class.
  return Lower(name) + "|" + std::to_string(sim::nt::Kernel::current().processes().current_pid());
}
}  // namespace

WndClass* Desktop::find_class(const std::string& name) {
  // An atom names the class it was returned for (the calling process's before a global one).
  if (name.size() > 1 && name[0] == '#') {
    const unsigned long v = std::strtoul(name.c_str() + 1, nullptr, 10);
    // Numbers below the atom range fall through to the lookup by name. That is how "#32770", the
    // dialog class, is found: 32770 is less than 0xC000 (49152).
    if (v >= 0xC000 && v <= 0xFFFF) {
      const std::string mine = "|" + std::to_string(sim::nt::Kernel::current().processes().current_pid());
      WndClass* global = nullptr;
      for (auto& [key, c] : classes) {
        if (c->atom != v) continue;
        if (key.ends_with(mine)) return c.get();
        if (key.find('|') == std::string::npos) global = c.get();
      }
      return global;
    }
  }
  // The process's own class is tried first, so a program's class hides a desktop-wide one of the
  // same name for that program only.
  auto it = classes.find(LocalClassKey(name));
  if (it == classes.end()) it = classes.find(Lower(name));
  return it == classes.end() ? nullptr : it->second.get();
}

Menu* Desktop::find_menu(HMENU h) {
  auto it = menus.find(h);
  return it == menus.end() || !it->second->alive ? nullptr : it->second.get();
}

HMENU Desktop::next_menu() { return reinterpret_cast<HMENU>(next_menu_ += 4); }

void Desktop::wake(UThread* t) {
  if (t) KeSetEvent(&t->wake, 0, FALSE);
}

// ---- geometry ----

RECT NonClientInsets(Wnd* w) {
  int b = 0;
  if (w->style & WS_THICKFRAME) b = 4;
  else if ((w->style & WS_DLGFRAME) || (w->ex_style & WS_EX_DLGMODALFRAME)) b = 3;
  else if (w->style & WS_BORDER) b = 1;
  if (w->ex_style & WS_EX_CLIENTEDGE) b += 2;
  if (w->ex_style & WS_EX_STATICEDGE) b += 1;
  // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME together, so it has to be compared as a
  // whole; a plain bit test would give a caption to a window that only has a border.
  int caption = (w->style & WS_CAPTION) == WS_CAPTION ? ((w->ex_style & WS_EX_TOOLWINDOW) ? 16 : 19) : 0;
  return RECT{b, b + caption, b, b};
}

// Rectangles are relative to the window's top left corner. For a 200 pixel wide window with a 3
// pixel frame, the caption is {3,3,197,21}, close {179,5,195,19}, maximize {161,5,177,19} and
// minimize {145,5,161,19}. Without WS_SYSMENU only the caption is filled in.
CaptionButtons CaptionButtonsOf(Wnd* w) {
  CaptionButtons b;
  if ((w->style & WS_CAPTION) != WS_CAPTION) return b;
  int frame = 0;
  if (w->style & WS_THICKFRAME) frame = 4;
  else if ((w->style & WS_DLGFRAME) || (w->ex_style & WS_EX_DLGMODALFRAME)) frame = 3;
  else if (w->style & WS_BORDER) frame = 1;
  const LONG cx = w->rect.right - w->rect.left;
  const bool tool = w->ex_style & WS_EX_TOOLWINDOW;
  b.caption = RECT{frame, frame, cx - frame, frame + (tool ? 15 : 18)};
  if (!(w->style & WS_SYSMENU)) return b;
  // Buttons two pixels inside the caption; the close box stands apart, the other two touch.
  const LONG bw = tool ? 13 : 16, top = b.caption.top + 2, bottom = b.caption.bottom - 2;
  b.close = RECT{b.caption.right - 2 - bw, top, b.caption.right - 2, bottom};
  // Either style brings both boxes, and the flags below tell which of them work. Tool windows get
  // the close box alone.
  if (!tool && (w->style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX))) {
    b.maximize = RECT{b.close.left - 2 - bw, top, b.close.left - 2, bottom};
    b.minimize = RECT{b.maximize.left - bw, top, b.maximize.left, bottom};
    b.min_enabled = w->style & WS_MINIMIZEBOX;
    b.max_enabled = w->style & WS_MAXIMIZEBOX;
  }
  return b;
}

// A child's rect is relative to its parent's client area, so this and ClientOrigin call each other
// up the parent chain. With a top-level window at 20,20 and insets 3 and 22, the client origin is
// 23,42, and a child at 10,10 lands at 33,52.
RECT ScreenRect(Wnd* w) {
  RECT r = w->rect;
  if (w->parent) {
    POINT o = ClientOrigin(w->parent);
    r.left += o.x, r.right += o.x, r.top += o.y, r.bottom += o.y;
  }
  return r;
}

POINT ClientOrigin(Wnd* w) {
  RECT s = ScreenRect(w);
  RECT in = NonClientInsets(w);
  return POINT{s.left + in.left, s.top + in.top};
}

RECT ClientRect(Wnd* w) {
  RECT in = NonClientInsets(w);
  // A window smaller than its own frame gets an empty client area, not a negative one.
  LONG cx = std::max<LONG>(0, w->rect.right - w->rect.left - in.left - in.right);
  LONG cy = std::max<LONG>(0, w->rect.bottom - w->rect.top - in.top - in.bottom);
  return RECT{0, 0, cx, cy};
}

Wnd* TopLevelOf(Wnd* w) {
  while (w && w->parent) w = w->parent;
  return w;
}

bool Visible(Wnd* w) {
  for (; w; w = w->parent)
    if (!(w->style & WS_VISIBLE)) return false;
  return true;
}

// A disabled ancestor disables its children. The walk stops at the first window without WS_CHILD,
// so the state of anything above that does not count.
bool Enabled(Wnd* w) {
  for (; w; w = w->parent) {
    if (w->style & WS_DISABLED) return false;
    if (!(w->style & WS_CHILD)) break;
  }
  return true;
}

// Only marks the window and wakes its thread; the painting itself happens later on that thread.
// The recursion locks mu again for each child.
void Invalidate(Wnd* w, bool children) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  if (!w->alive) return;
  w->needs_paint = true;
  w->erase = true;
  Desktop::wake(w->thread);
  if (children)
    for (Wnd* c : w->children) Invalidate(c, true);
}

// ---- messages into windows ----

LRESULT CallProc(Wnd* w, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC p;
  {
    std::lock_guard lk(Desktop::current().mu);
    // A destroyed window still accepts the two destroy messages, and any other message gets 0.
    if (!w->alive && msg != WM_NCDESTROY && msg != WM_DESTROY) return 0;
    p = w->proc;
  }
  // Called with the lock released, since a window procedure may block or wait for another thread
  // that needs mu. The procedure was copied under the lock, so replacing it meanwhile does not
  // affect this call.
  return p ? p(w->h, msg, wp, lp) : 0;
}

// The control's id goes in the low word and the code in the high word: id 5 with code 1 is sent as
// 0x10005. A window with neither parent nor owner notifies no one.
void NotifyParent(Wnd* w, WORD code) {
  Wnd* parent = w->parent ? w->parent : w->owner;
  if (!parent) return;
  Send(parent, WM_COMMAND, MAKELONG(static_cast<WORD>(w->id), code), reinterpret_cast<LPARAM>(w->h));
}

}  // namespace sim::user

using namespace sim::user;

namespace {

HWND H(Wnd* w) { return w ? w->h : nullptr; }

// Looks up a handle for the API functions and sets the last error when it fails, so callers need
// only return their failure value.
Wnd* Need(HWND h) {
  Wnd* w = Desktop::current().find(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Lists run from bottom to top, with topmost windows at the end. Raising A in [A, B, T], where T
// is topmost, gives [B, A, T]. Only top-level windows have the topmost group; a raised child
// simply goes last. The caller holds mu.
void PlaceChildZ(Wnd* w, bool top) {
  auto& list = w->parent ? w->parent->children : Desktop::current().top_levels;
  std::erase(list, w);
  if (!w->parent && !w->topmost && top) {
    // Below the topmost windows.
    auto it = std::find_if(list.begin(), list.end(), [](Wnd* x) { return x->topmost; });
    list.insert(it, w);
  } else if (top) {
    list.push_back(w);
  } else {
    list.insert(list.begin(), w);
  }
}

void Activate(Wnd* w) {
  Desktop& d = Desktop::current();
  Wnd* old;
  {
    std::lock_guard lk(d.mu);
    w = TopLevelOf(w);
    if (!w || d.active == w) return;
    old = d.active;
    // The new state is stored before any message is sent, so handlers see it, and a handler that
    // activates the same window again returns at once. The sends come after the lock is released.
    d.active = w;
    PlaceChildZ(w, true);
  }
  if (old && old->alive) {
    Send(old, WM_NCACTIVATE, FALSE, 0);
    Send(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(w->h));
  }
  Send(w, WM_NCACTIVATE, TRUE, 0);
  Send(w, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(H(old)));
}

}  // namespace

extern "C" {

ATOM RegisterClassA(const WNDCLASSA* wc) {
  Desktop& d = Desktop::current();
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || wc->cbWndExtra < 0 || wc->cbWndExtra > 40) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string name = NameOf(wc->lpszClassName);
  if (name.size() > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lk(d.mu);
  const std::string key = (wc->style & CS_GLOBALCLASS) ? Lower(name) : LocalClassKey(name);
  WndClass* old = d.find_class(name);
  // A name is taken if this process registered it or a program registered it for the whole
  // desktop. A system class does not block it: a local class gets its own key beside the system's.
  // Two processes can each register "TwinWindow", as their keys differ.
  if (old && !old->system && (d.classes.count(key) || (old->style & CS_GLOBALCLASS))) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_unique<WndClass>();
  c->name = name;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->wnd_extra = wc->cbWndExtra;
  c->instance = wc->hInstance;
  c->icon = wc->hIcon;
  c->cursor = wc->hCursor;
  c->background = wc->hbrBackground;
  c->atom = d.next_class_atom();
  const ATOM atom = c->atom;
  d.classes[key] = std::move(c);
  return atom;
}

BOOL UnregisterClassA(LPCSTR name, HINSTANCE) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  WndClass* c = d.find_class(NameOf(name));
  if (!c || c->system) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (d.class_in_use(c)) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  // Searched by pointer because the class may have been found by local name, global name or atom,
  // so its key is not known here.
  for (auto it = d.classes.begin(); it != d.classes.end(); ++it)
    if (it->second.get() == c) {
      // Kept rather than freed: destroyed windows stay in windows_ and still point to their class.
      d.retired_classes.push_back(std::move(it->second));
      d.classes.erase(it);
      break;
    }
  return TRUE;
}

BOOL GetClassInfoA(HINSTANCE, LPCSTR name, WNDCLASSA* out) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  WndClass* c = d.find_class(NameOf(name));
  if (!c || !out) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *out = WNDCLASSA{c->style, c->proc, 0, c->wnd_extra, c->instance, c->icon, c->cursor, c->background, nullptr, name};
  return TRUE;
}

int GetClassNameA(HWND h, LPSTR out, int n) {
  Wnd* w = Need(h);
  if (!w || !out || n <= 0) return 0;
  std::string s = w->cls->name;
  // n counts the terminator, so a buffer of 5 receives "Twin" from "TwinWindow" and the result is
  // 4. Longer names are cut without an error.
  int len = std::min<int>(static_cast<int>(s.size()), n - 1);
  std::memcpy(out, s.data(), len);
  out[len] = 0;
  return len;
}

// Checks everything before making the window, so a failure up to that point leaves nothing behind.
// The window is fully linked in under the lock, then its procedure is called without it, so the
// handle already works inside WM_NCCREATE and WM_CREATE.
HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style, int x, int y, int cx, int cy,
                     HWND parent_h, HMENU menu, HINSTANCE instance, LPVOID param) {
  Desktop& d = Desktop::current();
  UThread* t = d.thread();
  Wnd* w;
  {
    std::lock_guard lk(d.mu);
    std::string cname = class_name == WC_DIALOG ? "#32770" : NameOf(class_name);
    WndClass* c = d.find_class(cname);
    if (!c) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    Wnd* parent = parent_h ? d.find(parent_h) : nullptr;
    if (parent_h && !parent) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    if ((style & WS_CHILD) && !parent) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    w = d.make_window();
    w->extra.assign(static_cast<std::size_t>(c->wnd_extra), 0);
    w->cls = c;
    // Copied from the class, so replacing one window's procedure later leaves the class and its
    // other windows alone.
    w->proc = c->proc;
    w->style = style;
    w->ex_style = ex_style;
    w->text = window_name ? window_name : "";
    // For a child the menu argument carries the control id. For other windows parent_h names an
    // owner, and it is the owner's top-level window that is recorded.
    if (style & WS_CHILD) {
      w->parent = parent;
      w->id = reinterpret_cast<UINT_PTR>(menu);
    } else {
      w->owner = parent ? TopLevelOf(parent) : nullptr;
    }
    // The default in x replaces y as well, and the default in cx replaces cy. The creation struct
    // below is built from the replaced values.
    if (x == CW_USEDEFAULT) x = 40, y = 40;
    if (cx == CW_USEDEFAULT) cx = 400, cy = 300;
    w->rect = RECT{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
    w->instance = instance;
    w->thread = t;
    w->topmost = (ex_style & WS_EX_TOPMOST) != 0;
    if (c->name == "#32770") w->dialog = std::make_unique<DialogState>();
    if (w->parent) {
      w->parent->children.push_back(w);
    } else {
      PlaceChildZ(w, true);
    }
    if (!w->parent) EnsureSurface(w);
  }
  CREATESTRUCTA cs{param, instance, menu, parent_h, cy, cx, y, x, static_cast<LONG>(style), window_name, class_name, ex_style};
  // The procedure can veto creation by answering 0 to WM_NCCREATE or -1 to WM_CREATE. The window
  // is then taken down the usual way, so it still receives WM_DESTROY and WM_NCDESTROY.
  if (!CallProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) ||
      CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(w->h);
    return nullptr;
  }
  if (style & WS_VISIBLE) {
    Invalidate(w);
    if (!(style & WS_CHILD) && !(ex_style & WS_EX_TOOLWINDOW) ) Activate(w);
  }
  return w->h;
}

BOOL DestroyWindow(HWND h) {
  Desktop& d = Desktop::current();
  Wnd* w = Need(h);
  if (!w) return FALSE;
  {
    // Only the thread that owns a window destroys it.
    std::lock_guard lk(d.mu);
    if (w->thread && w->thread != d.thread()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  // The order matters to programs: WM_DESTROY reaches a window while its children still exist,
  // then children and owned windows go, and WM_NCDESTROY comes last.
  CallProc(w, WM_DESTROY, 0, 0);
  std::vector<Wnd*> kids;
  std::vector<Wnd*> owned;
  {
    std::lock_guard lk(d.mu);
    // Copied because each child's DestroyWindow removes it from this list.
    kids = w->children;
    for (Wnd* o : d.top_levels)
      if (o->owner == w) owned.push_back(o);
  }
  for (Wnd* c : kids) DestroyWindow(c->h);
  for (Wnd* o : owned) DestroyWindow(o->h);
  CallProc(w, WM_NCDESTROY, 0, 0);
  std::lock_guard lk(d.mu);
  // One of the procedures called above may have destroyed this same window again. The inner call
  // has then done the cleanup, and repeating it must be avoided.
  if (!w->alive) return TRUE;
  w->alive = false;
  if (w->parent) {
    std::erase(w->parent->children, w);
    if (Visible(w->parent)) Invalidate(w->parent, false);
  } else {
    std::erase(d.top_levels, w);
  }
  std::erase_if(d.timers, [w](const Timer& t) { return t.wnd == w; });
  if (d.focus == w || (d.focus && !d.focus->alive)) d.focus = nullptr;
  if (d.capture == w) d.capture = nullptr;
  if (d.active == w) {
    d.active = nullptr;
    // The new active window is the highest one that is visible and enabled. It is only recorded
    // here; no activation message is sent.
    for (auto it = d.top_levels.rbegin(); it != d.top_levels.rend(); ++it)
      if (((*it)->style & WS_VISIBLE) && !((*it)->style & WS_DISABLED)) {
        d.active = *it;
        break;
      }
  }
  if (w->so) EngUnlockSurface(w->so);
  if (w->surface) EngDeleteSurface(w->surface);
  w->so = nullptr, w->surface = nullptr;
  w->control.reset();
  return TRUE;
}

BOOL IsWindow(HWND h) { return Desktop::current().find(h) != nullptr; }

BOOL IsWindowVisible(HWND h) {
  Wnd* w = Desktop::current().find(h);
  std::lock_guard lk(Desktop::current().mu);
  return w && Visible(w);
}

BOOL IsWindowEnabled(HWND h) {
  Wnd* w = Desktop::current().find(h);
  // Looks at the window's own flag only, while Enabled() also takes its ancestors into account.
  return w && !(w->style & WS_DISABLED);
}

BOOL ShowWindow(HWND h, int cmd) {
  Desktop& d = Desktop::current();
  Wnd* w = Need(h);
  if (!w) return FALSE;
  bool was;
  bool show = cmd != SW_HIDE;
  {
    std::lock_guard lk(d.mu);
    was = (w->style & WS_VISIBLE) != 0;
    // No change means no WM_SHOWWINDOW and no repaint. The result is the earlier visibility, not
    // success.
    if (was == show) return was;
    if (show) w->style |= WS_VISIBLE;
    else w->style &= ~WS_VISIBLE;
  }
  Send(w, WM_SHOWWINDOW, show, 0);
  if (show) {
    Invalidate(w);
    if (!w->parent && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && !(w->ex_style & WS_EX_TOOLWINDOW)) Activate(w);
  } else {
    std::lock_guard lk(d.mu);
    if (w->parent) Invalidate(w->parent, true);
    // Focus must not stay in a hidden window, so it is dropped when it lies in this window or
    // anywhere below it.
    if (d.focus && (d.focus == w || IsChild(w->h, d.focus->h))) d.focus = nullptr;
    if (d.active == w) d.active = nullptr;
  }
  return was;
}

BOOL EnableWindow(HWND h, BOOL enable) {
  Wnd* w = Need(h);
  if (!w) return FALSE;
  bool was_disabled;
  {
    std::lock_guard lk(Desktop::current().mu);
    was_disabled = (w->style & WS_DISABLED) != 0;
    // was_disabled and enable have opposite senses, so equality with !enable means nothing
    // changes. Enabling an enabled window compares false with false and returns without sending
    // WM_ENABLE.
    if (was_disabled == !enable) return was_disabled;
    if (enable) w->style &= ~WS_DISABLED;
    else w->style |= WS_DISABLED;
    Desktop& d = Desktop::current();
    if (!enable && d.focus == w) d.focus = nullptr;
  }
  Send(w, WM_ENABLE, enable, 0);
  Invalidate(w);
  return was_disabled;
}

BOOL InvalidateRect(HWND h, const RECT*, BOOL erase) {
  Desktop& d = Desktop::current();
  if (!h) {
    std::lock_guard lk(d.mu);
    for (Wnd* w : d.top_levels) Invalidate(w);
    return TRUE;
  }
  Wnd* w = Need(h);
  if (!w) return FALSE;
  Invalidate(w, true);
  (void)erase;
  return TRUE;
}

BOOL SetWindowPos(HWND h, HWND after, int x, int y, int cx, int cy, UINT flags) {
  Desktop& d = Desktop::current();
  Wnd* w = Need(h);
  if (!w) return FALSE;
  bool moved = false, sized = false;
  {
    std::lock_guard lk(d.mu);
    RECT r = w->rect;
    if (!(flags & SWP_NOMOVE)) {
      moved = x != r.left || y != r.top;
      // Moving keeps the size: {20,20,220,100} moved to 50,60 becomes {50,60,250,140}. The resize
      // below then works from the new corner, so both can happen in one call.
      r = RECT{x, y, x + (r.right - r.left), y + (r.bottom - r.top)};
    }
    if (!(flags & SWP_NOSIZE)) {
      cx = std::max(cx, 0), cy = std::max(cy, 0);
      sized = cx != r.right - r.left || cy != r.bottom - r.top;
      r.right = r.left + cx, r.bottom = r.top + cy;
    }
    // The parent has to redraw the area the child is leaving.
    if ((moved || sized) && w->parent && Visible(w)) Invalidate(w->parent, true);
    w->rect = r;
    if (!(flags & SWP_NOZORDER)) {
      // The topmost flag is updated before PlaceChildZ, which reads it to choose the group the
      // window goes into.
      if (after == HWND_TOPMOST) w->topmost = true, w->ex_style |= WS_EX_TOPMOST;
      if (after == HWND_NOTOPMOST) w->topmost = false, w->ex_style &= ~WS_EX_TOPMOST;
      PlaceChildZ(w, after != HWND_BOTTOM);
    }
    if (flags & SWP_SHOWWINDOW) w->style |= WS_VISIBLE;
    if (flags & SWP_HIDEWINDOW) w->style &= ~WS_VISIBLE;
    if (!w->parent) EnsureSurface(w);
  }
  if (sized) {
    RECT c = ClientRect(w);
    // WM_SIZE carries the client area, not the outer size given by the caller.
    Send(w, WM_SIZE, 0, MAKELONG(static_cast<WORD>(c.right), static_cast<WORD>(c.bottom)));
  }
  if (moved) Send(w, WM_MOVE, 0, MAKELONG(static_cast<WORD>(w->rect.left), static_cast<WORD>(w->rect.top)));
  if (!(flags & SWP_NOREDRAW)) Invalidate(w);
  return TRUE;
}

BOOL MoveWindow(HWND h, int x, int y, int cx, int cy, BOOL repaint) {
  return SetWindowPos(h, nullptr, x, y, cx, cy, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

BOOL GetWindowRect(HWND h, LPRECT r) {
  Wnd* w = Need(h);
  if (!w || !r) return FALSE;
  std::lock_guard lk(Desktop::current().mu);
  *r = ScreenRect(w);
  return TRUE;
}

BOOL GetClientRect(HWND h, LPRECT r) {
  Wnd* w = Need(h);
  if (!w || !r) return FALSE;
  std::lock_guard lk(Desktop::current().mu);
  *r = ClientRect(w);
  return TRUE;
}

BOOL ScreenToClient(HWND h, LPPOINT p) {
  Wnd* w = Need(h);
  if (!w || !p) return FALSE;
  std::lock_guard lk(Desktop::current().mu);
  POINT o = ClientOrigin(w);
  p->x -= o.x, p->y -= o.y;
  return TRUE;
}

BOOL ClientToScreen(HWND h, LPPOINT p) {
  Wnd* w = Need(h);
  if (!w || !p) return FALSE;
  std::lock_guard lk(Desktop::current().mu);
  POINT o = ClientOrigin(w);
  p->x += o.x, p->y += o.y;
  return TRUE;
}

HWND GetParent(HWND h) {
  Wnd* w = Need(h);
  if (!w) return nullptr;
  return w->parent ? w->parent->h : H(w->owner);
}

HWND GetDlgItem(HWND dlg, int id) {
  Wnd* w = Need(dlg);
  if (!w) return nullptr;
  std::lock_guard lk(Desktop::current().mu);
  for (Wnd* c : w->children)
    if (static_cast<int>(c->id) == id) return c->h;
  SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int GetDlgCtrlID(HWND h) {
  Wnd* w = Need(h);
  return w && w->parent ? static_cast<int>(w->id) : 0;
}

HWND FindWindowA(LPCSTR class_name, LPCSTR window_name) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  std::string cname = class_name == WC_DIALOG ? "#32770" : NameOf(class_name);
  // Searches from the top of the stacking order, so the highest match wins. A null class or title
  // matches anything; class names ignore case, titles do not.
  for (auto it = d.top_levels.rbegin(); it != d.top_levels.rend(); ++it) {
    Wnd* w = *it;
    if (class_name && Lower(w->cls->name) != Lower(cname)) continue;
    if (window_name && w->text != window_name) continue;
    return w->h;
  }
  return nullptr;
}

BOOL SetForegroundWindow(HWND h) {
  Wnd* w = Need(h);
  if (!w) return FALSE;
  Activate(w);
  return TRUE;
}

HWND GetForegroundWindow() { return H(Desktop::current().active); }
HWND GetActiveWindow() { return H(Desktop::current().active); }

HWND SetActiveWindow(HWND h) {
  HWND old = GetActiveWindow();
  if (Wnd* w = Need(h)) Activate(w);
  return old;
}

HWND SetFocus(HWND h) {
  Desktop& d = Desktop::current();
  Wnd* w = h ? Need(h) : nullptr;
  if (h && !w) return nullptr;
  Wnd* old;
  {
    std::lock_guard lk(d.mu);
    old = d.focus;
    if (old == w) return H(old);
    // Stored before the messages go out, so GetFocus inside a handler already gives the new
    // window. Focusing a child also activates the top-level window it sits in.
    d.focus = w;
  }
  if (old && old->alive) Send(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(H(w)), 0);
  if (w) {
    Activate(w);
    Send(w, WM_SETFOCUS, reinterpret_cast<WPARAM>(H(old)), 0);
  }
  return H(old);
}

HWND GetFocus() { return H(Desktop::current().focus); }

HWND SetCapture(HWND h) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  HWND old = H(d.capture);
  // A null or unknown handle is not found, so it clears the capture.
  d.capture = d.find(h);
  return old;
}

BOOL ReleaseCapture() {
  Desktop& d = Desktop::current();
  Wnd* old;
  {
    std::lock_guard lk(d.mu);
    old = d.capture;
    d.capture = nullptr;
  }
  if (old && old->alive) Send(old, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

HWND GetCapture() { return H(Desktop::current().capture); }

BOOL IsChild(HWND parent, HWND h) {
  Desktop& d = Desktop::current();
  Wnd* p = d.find(parent);
  Wnd* w = d.find(h);
  if (!p || !w) return FALSE;
  std::lock_guard lk(d.mu);
  // Starts at the parent, so a window is not its own child.
  for (w = w->parent; w; w = w->parent)
    if (w == p) return TRUE;
  return FALSE;
}

DWORD GetWindowThreadProcessId(HWND h, LPDWORD pid) {
  Wnd* w = Need(h);
  if (!w) return 0;
  if (pid) *pid = w->thread->pid;
  return w->thread->tid;
}

}  // extern "C"

namespace {
// The window's extra bytes at a caller's offset: the whole value must lie inside them (else 1413).
bool ExtraAt(Wnd* w, int index, std::size_t size) {
  // Comparing size with what remains after index avoids an overflowing sum. With 8 extra bytes, an
  // 8 byte value fits at 0 but not at 4, where only 4 bytes remain.
  if (index >= 0 && static_cast<std::size_t>(index) <= w->extra.size() && size <= w->extra.size() - index) return true;
  SetLastError(ERROR_INVALID_INDEX);
  return false;
}
template <typename T>
T SwapExtra(Wnd* w, int index, std::optional<T> v) {
  T old{};
  // Copied bytewise because the caller's offset need not be aligned for T.
  std::memcpy(&old, w->extra.data() + index, sizeof old);
  if (v) std::memcpy(w->extra.data() + index, &*v, sizeof *v);
  return old;
}
}  // namespace

extern "C" {

LONG_PTR GetWindowLongPtrA(HWND h, int index) {
  Wnd* w = Need(h);
  if (!w) return 0;
  std::lock_guard lk(Desktop::current().mu);
  // A dialog's fields are addressed by non-negative offsets that would otherwise mean extra bytes,
  // so they are checked first. Other offsets go on to the extra bytes.
  if (w->dialog && index >= 0) {
    switch (index) {
      case DWLP_MSGRESULT: return w->dialog->msg_result;
      case DWLP_DLGPROC: return reinterpret_cast<LONG_PTR>(w->dialog->proc);
      case DWLP_USER: return w->dialog->user;
    }
  }
  switch (index) {
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
    case GWLP_HWNDPARENT: return reinterpret_cast<LONG_PTR>(w->parent ? w->parent->h : H(w->owner));
    case GWLP_ID: return static_cast<LONG_PTR>(w->id);
    // Through LONG first, so the value is sign-extended as a 32-bit result: WS_POPUP, 0x80000000,
    // comes back negative.
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->ex_style);
    case GWLP_USERDATA: return w->user_data;
  }
  if (index >= 0) return ExtraAt(w, index, sizeof(LONG_PTR)) ? SwapExtra<LONG_PTR>(w, index, std::nullopt) : 0;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LONG_PTR SetWindowLongPtrA(HWND h, int index, LONG_PTR v) {
  Wnd* w = Need(h);
  if (!w) return 0;
  std::lock_guard lk(Desktop::current().mu);
  LONG_PTR old = 0;
  if (w->dialog && index >= 0) {
    switch (index) {
      case DWLP_MSGRESULT: old = w->dialog->msg_result, w->dialog->msg_result = v; return old;
      case DWLP_DLGPROC:
        old = reinterpret_cast<LONG_PTR>(w->dialog->proc);
        w->dialog->proc = reinterpret_cast<DLGPROC>(v);
        return old;
      case DWLP_USER: old = w->dialog->user, w->dialog->user = v; return old;
    }
  }
  switch (index) {
    case GWLP_WNDPROC:
      // A null procedure is refused: the break leads to the invalid parameter error at the end,
      // and the old procedure stays.
      if (!v) break;
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(v);
      return old;
    case GWLP_ID: old = static_cast<LONG_PTR>(w->id), w->id = static_cast<UINT_PTR>(v); return old;
    case GWL_STYLE:
      old = static_cast<LONG>(w->style);
      w->style = static_cast<DWORD>(v);
      Invalidate(w);
      return old;
    case GWL_EXSTYLE:
      old = static_cast<LONG>(w->ex_style);
      w->ex_style = static_cast<DWORD>(v);
      // Updates the flag but not the place in the stacking order, which changes when the window is
      // next placed.
      w->topmost = (w->ex_style & WS_EX_TOPMOST) != 0;
      return old;
    case GWLP_USERDATA: old = w->user_data, w->user_data = v; return old;
  }
  if (index >= 0) return ExtraAt(w, index, sizeof(LONG_PTR)) ? SwapExtra<LONG_PTR>(w, index, v) : 0;
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

LONG GetWindowLongA(HWND h, int index) {
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT ||
      (index == DWLP_DLGPROC && Desktop::current().find(h) && Desktop::current().find(h)->dialog)) {
    SetLastError(ERROR_INVALID_PARAMETER);  // a pointer does not fit
    return 0;
  }
  // A window's own extra bytes are read four at a time (a dialog's offsets name its fields).
  Wnd* w = Desktop::current().find(h);
  if (w && index >= 0 && !w->dialog) {
    std::lock_guard lk(Desktop::current().mu);
    return ExtraAt(w, index, sizeof(LONG)) ? SwapExtra<LONG>(w, index, std::nullopt) : 0;
  }
  return static_cast<LONG>(GetWindowLongPtrA(h, index));
}

LONG SetWindowLongA(HWND h, int index, LONG v) {
  if (index == GWLP_WNDPROC || index == GWLP_HINSTANCE || index == GWLP_HWNDPARENT ||
      (index == DWLP_DLGPROC && Desktop::current().find(h) && Desktop::current().find(h)->dialog)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Wnd* w = Desktop::current().find(h);
  if (w && index >= 0 && !w->dialog) {
    std::lock_guard lk(Desktop::current().mu);
    return ExtraAt(w, index, sizeof(LONG)) ? SwapExtra<LONG>(w, index, v) : 0;
  }
  return static_cast<LONG>(SetWindowLongPtrA(h, index, v));
}

BOOL SetWindowTextA(HWND h, LPCSTR s) {
  Wnd* w = Need(h);
  if (!w) return FALSE;
  // Goes through the window procedure as a message, so a control or subclass can handle its own
  // text. Null is sent as an empty string.
  return static_cast<BOOL>(Send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(s ? s : "")));
}

int GetWindowTextA(HWND h, LPSTR out, int n) {
  Wnd* w = Need(h);
  if (!w || !out || n <= 0) return 0;
  return static_cast<int>(Send(w, WM_GETTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(out)));
}

int GetWindowTextLengthA(HWND h) {
  Wnd* w = Need(h);
  return w ? static_cast<int>(Send(w, WM_GETTEXTLENGTH, 0, 0)) : 0;
}

// The caption and frame sizes here must match the numbers in NonClientInsets, or programs that
// work out a window size from them get the wrong client area. Metrics not listed come from the
// display manager.
int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CYCAPTION: return 19;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXICON:
    case SM_CYICON:
    case SM_CXCURSOR:
    case SM_CYCURSOR: return 32;
    case SM_CXSMICON:
    case SM_CYSMICON: return 16;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
  }
  return Desktop::current().displays().metric(index);
}

}  // extern "C"

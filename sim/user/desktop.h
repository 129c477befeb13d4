// The user layer's state: one desktop per process (created after the kernel and the engine, destroyed before
// them), holding window classes, windows, the message queues of the threads that own windows, timers,
// atoms, menus, the logs tests read, and the hooks a script sets.
//
// One lock guards it all; it is never held while a window procedure runs. Window records live as long as
// the desktop (a destroyed window keeps its record, marked dead, so a stale handle is refused, never a
// dangling pointer).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/ke.h"
#include "win/user.h"

namespace sim::user {

struct Wnd;
struct Program;
class DisplayManager;

// What a sent message waits on.
struct SentMessage {
  Wnd* wnd = nullptr;
  UINT msg = 0;
  WPARAM wp = 0;
  LPARAM lp = 0;
  LRESULT result = 0;
  bool done = false;
  KEVENT done_event{};
};

struct UThread {
  DWORD tid = 0;
  std::uint32_t pid = 0;
  Program* program = nullptr;       // null for threads that are not a program's (tests, scripts)
  std::deque<SentMessage*> sent;    // sent to this thread's windows from other threads
  std::deque<MSG> posted;
  std::deque<MSG> input;
  bool quit = false;
  int quit_code = 0;
  KEVENT wake{};                    // anything queued for the thread
  bool idle = false;                // waiting in a message loop with nothing due
  bool sleeping = false;            // in Sleep
  int modal = 0;                    // nesting of modal loops
  bool alive = true;
};

struct Timer {
  Wnd* wnd = nullptr;
  UThread* thread = nullptr;
  UINT_PTR id = 0;
  UINT elapse_ms = 0;
  std::uint64_t due_ns = 0;
  TIMERPROC proc = nullptr;
};

struct WndClass {
  std::string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int wnd_extra = 0;
  HINSTANCE instance = nullptr;
  HICON icon = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  bool system = false;
  ATOM atom = 0;  // what RegisterClassA returned; MAKEINTATOM(atom) names the class too
};

// State of a built-in control, kept by the control's own procedure.
struct ControlState {
  virtual ~ControlState() = default;
};

struct DialogState {
  DLGPROC proc = nullptr;
  LRESULT msg_result = 0;
  LONG_PTR user = 0;
  bool ended = false;
  INT_PTR end_result = 0;
  bool modal = false;
  WORD template_id = 0;
  HFONT font = nullptr;
  int base_x = 6, base_y = 13;  // dialog base units: pixels per 4 horizontal, 8 vertical units
  WORD def_id = IDOK;
};

struct Wnd {
  HWND h = nullptr;
  bool alive = true;
  WndClass* cls = nullptr;
  WNDPROC proc = nullptr;
  DWORD style = 0, ex_style = 0;
  std::string text;
  Wnd* parent = nullptr;
  Wnd* owner = nullptr;
  std::vector<Wnd*> children;  // bottom to top
  RECT rect{};                 // the window's rectangle in its parent's client coordinates (screen for top-level)
  UINT_PTR id = 0;
  HINSTANCE instance = nullptr;
  LONG_PTR user_data = 0;
  std::vector<BYTE> extra;     // the class's cbWndExtra bytes, zero at creation
  UThread* thread = nullptr;
  bool needs_paint = false;
  bool erase = false;
  bool topmost = false;
  HICON icon_big = nullptr, icon_small = nullptr;
  std::unique_ptr<ControlState> control;
  std::unique_ptr<DialogState> dialog;
  HFONT font = nullptr;
  // Top-level windows draw into a bitmap of their own (32 bpp, the window's size).
  HSURF surface = nullptr;
  SURFOBJ* so = nullptr;
};

struct MenuItem {
  UINT flags = 0;
  UINT_PTR id = 0;
  std::string text;
  HMENU popup = nullptr;
};
struct Menu {
  HMENU h = nullptr;
  bool alive = true;
  std::vector<MenuItem> items;
};

// One call the script or a test can read back.
struct MessageBoxRecord {
  HWND owner;
  std::string text, caption;
  UINT style;
  int answer;
};
struct TrayRecord {
  DWORD message;  // NIM_*
  HWND hwnd;
  UINT id, flags, callback;
  std::string tip;
  HICON icon = nullptr;
};
struct RestartRecord {
  HWND owner;
  std::u16string reason;
  DWORD flags;
  int answer = IDNO;  // IDYES: the user restarts the machine (the layer leaves that to its caller)
};
struct ShellExecuteRecord {
  std::string operation, file;
  INT_PTR result;
};

// Answers and hooks a script sets.
struct FileDialogAnswer {
  bool cancel = false;
  std::string path;
};
struct Hooks {
  // A dialog (modal or modeless, by template id) has run WM_INITDIALOG; on the dialog's thread.
  std::function<void(HWND dialog, WORD template_id)> dialog_init;
  // A message box opened; an answer (IDOK, IDYES, ...) closes it at once, nullopt leaves it to the script.
  std::function<std::optional<int>(const MessageBoxRecord&)> box_open;
  // The program is about to sleep.
  std::function<void(DWORD ms)> sleep;
  // The restart prompt (shell ordinal 59) opened: the user's answer (IDYES or IDNO); unset: IDNO.
  std::function<int(const RestartRecord&)> restart;
  // A menu is about to be made (CreatePopupMenu, CreateMenu): false fails it, as when the system is out of
  // menu handles.
  std::function<bool()> menu_create;
};

class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  static Desktop& current();
  static Desktop* get();

  std::recursive_mutex mu;

  // ---- threads ----
  UThread* thread();  // the calling thread's record (made on first use)
  UThread* thread_of(DWORD tid);
  void set_thread_program(Program* p);
  void thread_ended();  // the calling thread leaves (its windows are destroyed)

  // ---- windows ----
  Wnd* find(HWND h);  // null for a dead or unknown handle
  Wnd* make_window();
  std::vector<Wnd*> top_levels;  // bottom to top
  std::map<std::string, std::unique_ptr<WndClass>> classes;  // by lower-case name
  WndClass* find_class(const std::string& name);
  // A live window still uses the class.
  bool class_in_use(const WndClass* c) const;
  ATOM next_class_atom();
  // Unregistered classes: dead windows' records still point at them.
  std::vector<std::unique_ptr<WndClass>> retired_classes;

  Wnd* focus = nullptr;
  Wnd* active = nullptr;
  Wnd* capture = nullptr;
  POINT cursor{};
  HCURSOR current_cursor = nullptr;
  std::map<std::uintptr_t, HANDLE> system_cursors;  // by id: one handle per system cursor
  BYTE keys[256] = {};

  // ---- timers ----
  std::vector<Timer> timers;

  // ---- menus ----
  std::map<HMENU, std::unique_ptr<Menu>> menus;
  Menu* find_menu(HMENU h);
  HMENU next_menu();

  // ---- atoms ----
  struct Atom {
    std::string name;
    int refs = 0;
  };
  std::map<ATOM, Atom> atoms;

  // ---- logs, answers, hooks ----
  std::vector<MessageBoxRecord> boxes;
  std::vector<TrayRecord> tray;
  std::vector<RestartRecord> restarts;
  std::vector<ShellExecuteRecord> shell_executes;
  std::vector<int> beeps;
  std::deque<FileDialogAnswer> file_answers;
  std::vector<std::pair<std::string, DWORD>> file_dialogs;  // title, flags as each opened
  std::vector<std::string> file_dialog_folders;              // the folder each opened in ("" when none given)
  DWORD comdlg_error = 0;
  Hooks hooks;
  // Set when a program thread goes idle, sleeps or ends (what a script waiting for idle wakes on).
  KEVENT idle_changed{};

  // ---- what the monitors must show again ----
  // The screen area drawn into windows since the windows were last put on the displays (empty: none;
  // mu held), and how many times they were put there (a DC that caches its target notes the count, so
  // what it draws after a composition is noted again).
  RECT drawn{};
  std::atomic<unsigned> compositions{0};
  void note_drawn(const RECT& screen);  // mu held

  // ---- the system ----
  OSVERSIONINFOA version{};
  std::uint64_t version_set = 0;
  DisplayManager& displays();

  // Wakes the thread (something was queued for it); call with mu held.
  static void wake(UThread* t);
  // Tells this desktop from an earlier one at the same address (handles and virtual time start anew).
  std::uint64_t generation() const { return generation_; }

 private:
  std::vector<std::unique_ptr<Wnd>> windows_;  // index = (handle - kFirst) / 2
  std::vector<std::unique_ptr<UThread>> threads_;
  std::unique_ptr<DisplayManager> displays_;
  std::uintptr_t next_menu_ = 0x300010;
  ATOM next_class_atom_ = 0xC000;
  std::uint64_t generation_ = 0;
};

// ---- text ----
// Code page 1252 to UTF-16 and back (unmapped characters become '?').
std::u16string FromAnsi(std::string_view s);
std::string ToAnsi(std::u16string_view s);
std::string Lower(std::string_view s);
// A window class or resource name: an atom or id in the pointer, else the string.
std::string NameOf(LPCSTR name);

// ---- calls into windows (no lock held) ----
LRESULT CallProc(Wnd* w, UINT msg, WPARAM wp, LPARAM lp);
LRESULT Send(Wnd* w, UINT msg, WPARAM wp, LPARAM lp);
void Post(Wnd* w, UINT msg, WPARAM wp, LPARAM lp);
// A notification to the parent: WM_COMMAND (code, id, hwnd).
void NotifyParent(Wnd* w, WORD code);

// ---- geometry ----
POINT ClientOrigin(Wnd* w);  // screen coordinates of the client area's top-left
RECT ClientRect(Wnd* w);     // {0, 0, cx, cy}
RECT NonClientInsets(Wnd* w);  // left, top, right, bottom insets of the frame
RECT ScreenRect(Wnd* w);
// The caption's buttons in window coordinates (empty rectangles for the buttons the window lacks). The
// minimize and maximize boxes come as a pair: a window with one of the styles shows the other disabled.
struct CaptionButtons {
  RECT caption{}, close{}, maximize{}, minimize{};
  bool min_enabled = false, max_enabled = false;
};
CaptionButtons CaptionButtonsOf(Wnd* w);
Wnd* TopLevelOf(Wnd* w);
bool Visible(Wnd* w);  // it and its ancestors are visible
bool Enabled(Wnd* w);
void Invalidate(Wnd* w, bool children = true);  // lock held or not

// ---- painting ----
// The top-level window's bitmap matches its size (created or re-made); lock held.
void EnsureSurface(Wnd* top);
// Draws the frame (border, caption) of a window; called before its WM_PAINT.
void PaintNonClient(Wnd* w);

// ---- built-in classes ----
// Where a control draws its text (client coordinates) and DrawText's format for it.
struct TextRoom {
  RECT rect;
  UINT format;
};
// A button's or text static's room; none for other windows, pictures, frames and image buttons.
std::optional<TextRoom> CaptionRoom(Wnd* w);
void RegisterSystemClasses(Desktop& d);
void RegisterCommonControls(Desktop& d);
void RegisterMenuClass(Desktop& d);

// ---- dialogs, boxes, menus ----
HWND CreateDialogFromTemplate(HINSTANCE inst, const DIALOG_TEMPLATE* t, HWND parent, DLGPROC proc, LPARAM param,
                              bool modal);
INT_PTR RunModal(HWND dialog, HWND owner);
int RunMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
UINT_PTR RunPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner);
// The items of an open popup menu with their screen rectangles (empty for any other window).
struct ShownMenuItem {
  MenuItem item;
  RECT screen;
};
std::vector<ShownMenuItem> ShownMenuItems(HWND popup);
HICON SystemIconFor(LPCSTR name);
// The resource table behind a module handle (null: none).
const PROGRAM_RESOURCES* ResourcesOf(HINSTANCE inst);
LRESULT DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

// Colours of the classic look.
COLORREF SysColor(int index);
HFONT DialogFont();   // "MS Sans Serif" 8 as Liberation Sans
HFONT CaptionFont();  // its bold form
HDC GetWindowDCInternal(HWND h);

// ---- loops ----
// The next message for the calling thread, waiting as long as it takes (WM_QUIT included).
MSG NextMessage(HWND filter, UINT lo, UINT hi);
// The system's modal move loop: the window follows the mouse until the button is released.
void RunMoveLoop(Wnd* w);
// A modal loop until `done` says so (messages dispatched through IsDialogMessage of `dialog` when set).
// False when WM_QUIT came (it is posted again for the outer loop). Keyboard input goes to `keys_to` when set.
bool ModalLoop(HWND dialog, const std::function<bool()>& done, HWND keys_to = nullptr);

}  // namespace sim::user

// Dialogs from a program's templates, modal loops, the dialog manager's keyboard rules, message boxes and
// popup menus.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "user/desktop.h"
#include "user/display.h"
#include "user/gdi.h"
#include "user/program.h"

namespace sim::user {

namespace {


// Dialog base units (pixels per 4 horizontal and 8 vertical dialog units) of a template's font: a fixed
// table, so layouts do not depend on the faces that stand in for the named ones.
std::pair<int, int> BaseUnits(LPCSTR face, WORD points) {
  // A missing face or a size of 0 gives the same pair the formula yields for 8 points. At 10
  // points the result is (60 + 4) / 8 = 8 by (130 + 4) / 8 = 16. The face is tested only for null;
  // its name does not affect the units.
  if (!face || points == 0) return {6, 13};
  // "MS Sans Serif" 8 and "Arial" 8 measure 6 x 13; other sizes scale from there.
  return {std::max(1, (6 * points + 4) / 8), std::max(1, (13 * points + 4) / 8)};
}

// Multiplies in 64 bits so the product cannot overflow a LONG, and adds half the divisor to round:
// 7 units at base 6 give (42 + 2) / 4 = 11 pixels for an exact 10.5. The divisor must not be 0.
LONG MulDivRound(LONG a, LONG b, LONG c) { return static_cast<LONG>((static_cast<long long>(a) * b + c / 2) / c); }

// Finds a template by integer id; a string name finds nothing, as does an instance without
// resources. If two templates share an id, the first wins.
const DIALOG_TEMPLATE* FindTemplate(HINSTANCE inst, LPCSTR name) {
  const PROGRAM_RESOURCES* res = ResourcesOf(inst);
  if (!res || !IS_INTRESOURCE(name)) return nullptr;
  const WORD id = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(name));
  for (std::size_t i = 0; i < res->dialogCount; ++i)
    if (res->dialogs[i].id == id) return &res->dialogs[i];
  return nullptr;
}

// Looks at direct children only, unlike TabStops, so a control inside a nested dialog is not
// picked for the initial focus.
HWND FirstTabStop(Wnd* dlg) {
  std::lock_guard lk(Desktop::current().mu);
  for (Wnd* c : dlg->children)
    if ((c->style & WS_TABSTOP) && (c->style & WS_VISIBLE) && !(c->style & WS_DISABLED)) return c->h;
  return nullptr;
}

// The controls Tab moves through, in order (children of nested control dialogs included).
void TabStops(Wnd* w, std::vector<Wnd*>* out) {
  for (Wnd* c : w->children) {
    // A hidden or disabled container drops out with its whole subtree, because the recursion below
    // is never reached for it.
    if (!(c->style & WS_VISIBLE) || (c->style & WS_DISABLED)) continue;
    // A container contributes its children in its own place in the order and is not a stop itself,
    // even if it has WS_TABSTOP.
    if (c->dialog || (c->ex_style & WS_EX_CONTROLPARENT)) TabStops(c, out);
    else if (c->style & WS_TABSTOP) out->push_back(c);
  }
}

// Climbs from any window to its nearest dialog, then on through dialogs that are WS_CHILD to the
// outermost one. Returns null when no ancestor is a dialog.
Wnd* DialogOf(Wnd* w) {
  while (w && !w->dialog) w = w->parent;
  // A nested control dialog hands keys to its top dialog.
  while (w && w->parent && (w->style & WS_CHILD)) {
    Wnd* p = w->parent;
    while (p && !p->dialog) p = p->parent;
    // A child dialog placed in an ordinary window has no dialog above it and so is its own top.
    if (!p) break;
    w = p;
  }
  return w;
}

}  // namespace

// Builds the frame hidden, attaches the dialog state, creates the controls, sends WM_INITDIALOG
// and only then shows the window. The modal flag is just recorded here; the waiting is done by
// RunModal. Returns null if the window could not be created or was destroyed during
// initialization.
HWND CreateDialogFromTemplate(HINSTANCE inst, const DIALOG_TEMPLATE* t, HWND parent_h, DLGPROC proc, LPARAM param,
                              bool modal) {
  Desktop& d = Desktop::current();
  Wnd* parent = parent_h ? d.find(parent_h) : nullptr;
  auto [bx, by] = BaseUnits((t->style & DS_SETFONT) ? t->faceName : nullptr, t->pointSize);
  // Visibility is held back so that the half-built dialog is not shown; the template's own
  // WS_VISIBLE bit is consulted again at the end.
  const DWORD style = t->style & ~WS_VISIBLE;
  const bool child = (style & WS_CHILD) != 0;
  HFONT font = DialogFont();
  // 8 points uses the shared dialog font. Other sizes are converted at 96 dots per inch, 10 points
  // giving (960 + 36) / 72 = 13, and negated because a negative height asks for character height
  // rather than cell height.
  if ((t->style & DS_SETFONT) && t->faceName && t->pointSize != 8)
    font = CreateFontA(-MulDivRound(t->pointSize, 96, 72), 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0,
                       VARIABLE_PITCH, t->faceName);
  RECT client{0, 0, MulDivRound(t->cx, bx, 4), MulDivRound(t->cy, by, 8)};
  // The window's size from its client size and frame.
  Wnd probe;
  // The probe exists only to carry style bits into NonClientInsets. The same bits must be passed
  // to CreateWindowExA below, or the client area would not come out at the template's size.
  probe.style = style | (child ? 0 : WS_POPUP);
  probe.ex_style = t->exStyle | ((style & DS_MODALFRAME) ? WS_EX_DLGMODALFRAME : 0);
  RECT in = NonClientInsets(&probe);
  const LONG cx = client.right + in.left + in.right, cy = client.bottom + in.top + in.bottom;
  LONG x = MulDivRound(t->x, bx, 4), y = MulDivRound(t->y, by, 8);
  // A child keeps the template's position relative to its parent. A top-level dialog is placed in
  // screen coordinates, either offset from the parent's client origin or centred.
  if (!child) {
    RECT area = d.displays().primary_rect();
    if (parent && !(style & DS_CENTER)) {
      POINT o;
      {
        std::lock_guard lk(d.mu);
        o = ClientOrigin(parent);
      }
      x += o.x, y += o.y;
    } else {
      // Centring discards the template's x and y. With a parent spanning 100 to 700 and a dialog
      // 200 wide, x becomes 100 + (600 - 200) / 2 = 300.
      RECT around = area;
      if (parent) {
        std::lock_guard lk(d.mu);
        around = ScreenRect(TopLevelOf(parent));
      }
      x = around.left + (around.right - around.left - cx) / 2;
      y = around.top + (around.bottom - around.top - cy) / 2;
    }
  }
  HWND h = CreateWindowExA(probe.ex_style, "#32770", t->caption ? t->caption : "", probe.style, x, y, cx, cy, parent_h,
                           nullptr, inst, nullptr);
  if (!h) return nullptr;
  Wnd* w = d.find(h);
  {
    // The program's procedure is attached after the window exists, so messages sent during
    // creation do not reach it. It must be in place before WM_INITDIALOG is sent.
    std::lock_guard lk(d.mu);
    w->dialog->proc = proc;
    w->dialog->modal = modal;
    w->dialog->template_id = t->id;
    w->dialog->base_x = bx, w->dialog->base_y = by;
    w->font = font;
  }
  for (std::size_t i = 0; i < t->itemCount; ++i) {
    const DIALOG_ITEM_TEMPLATE& it = t->items[i];
    std::string cls = it.className ? it.className : "Static";
    // For an icon or bitmap static the item's text names a resource, so the control is created
    // with an empty caption and receives its image below.
    const bool image = Lower(cls) == "static" && ((it.style & SS_TYPEMASK) == SS_ICON || (it.style & SS_TYPEMASK) == SS_BITMAP);
    HWND c = CreateWindowExA(it.exStyle, cls.c_str(), image ? "" : it.text, it.style | WS_CHILD,
                             MulDivRound(it.x, bx, 4), MulDivRound(it.y, by, 8), MulDivRound(it.cx, bx, 4),
                             MulDivRound(it.cy, by, 8), h, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(it.id)), inst,
                             nullptr);
    // A control that cannot be created is skipped, and the rest of the dialog is still built.
    if (!c) continue;
    if (Wnd* cw = d.find(c)) cw->font = font;
    if (image && it.text) {
      // "#116" or a name: the program's image of that id.
      LPCSTR name = it.text[0] == '#' ? MAKEINTRESOURCEA(std::strtoul(it.text + 1, nullptr, 10)) : it.text;
      const bool bitmap = (it.style & SS_TYPEMASK) == SS_BITMAP;
      HANDLE img = LoadImageA(inst, name, bitmap ? IMAGE_BITMAP : IMAGE_ICON, 0, 0, 0);
      // The two messages take their arguments differently: STM_SETICON wants the handle in wParam,
      // STM_SETIMAGE wants the image type there and the handle in lParam.
      SendMessageA(c, bitmap ? STM_SETIMAGE : STM_SETICON, bitmap ? IMAGE_BITMAP : reinterpret_cast<WPARAM>(img),
                   reinterpret_cast<LPARAM>(img));
    }
    // The button type is a value within BS_TYPEMASK, not a flag, hence the masked comparison. If
    // several items are default buttons, the last one sets def_id.
    if (Lower(cls) == "button" && (it.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
      std::lock_guard lk(d.mu);
      w->dialog->def_id = it.id;
    }
  }
  HWND first = FirstTabStop(w);
  // Sent once all controls exist, so the procedure can fill them. A nonzero return asks for focus
  // on the first tab stop; zero leaves focus as the procedure set it.
  if (Send(w, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param) && first) SetFocus(first);
  // The window is looked up again by handle because the procedure may have destroyed it, and again
  // after the hook for the same reason.
  if (!d.find(h)) return nullptr;  // the dialog ended itself
  if (d.hooks.dialog_init) d.hooks.dialog_init(h, t->id);
  // A modal dialog that called EndDialog while initializing stays hidden; RunModal will then
  // collect its result without showing it.
  if ((t->style & WS_VISIBLE) && d.find(h) && !(modal && d.find(h)->dialog->ended)) ShowWindow(h, SW_SHOW);
  return d.find(h) ? h : nullptr;
}

// Pumps the thread's messages until done() holds. Returns true in that case and false if WM_QUIT
// ended the loop. The predicate is tested only between messages, so code that satisfies it from
// elsewhere must also wake the thread, as EndDialog does.
bool ModalLoop(HWND dialog, const std::function<bool()>& done, HWND keys_to) {
  Desktop& d = Desktop::current();
  UThread* me = d.thread();
  ++me->modal;
  bool ok = true;
  while (!done()) {
    MSG m = NextMessage(nullptr, 0, 0);
    if (m.message == WM_QUIT) {
      // The quit message has been taken off the queue, so it is posted again for the enclosing
      // loops, which must end as well.
      PostQuitMessage(static_cast<int>(m.wParam));
      ok = false;
      break;
    }
    if (dialog && IsDialogMessageA(dialog, &m)) continue;
    // The range from WM_KEYFIRST to WM_KEYLAST includes WM_CHAR, so both raw keys and translated
    // characters go to the chosen window, whichever window had the focus.
    if (keys_to && m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) m.hwnd = keys_to;
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  --me->modal;
  return ok;
}

// Disables the owner, waits for the dialog to end, then enables the owner, destroys the dialog and
// reactivates the owner, in that order. Returns -1 if the window no longer exists at the start.
INT_PTR RunModal(HWND h, HWND owner_h) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w) return -1;
  Wnd* owner = owner_h ? TopLevelOf(d.find(owner_h)) : nullptr;
  // Remembers whether this call did the disabling. An owner already disabled, for instance by an
  // outer modal dialog, must stay so afterwards.
  const bool owner_was_enabled = owner && !(owner->style & WS_DISABLED);
  if (owner_was_enabled) EnableWindow(owner->h, FALSE);
  if (!(w->dialog->ended)) {
    ShowWindow(h, SW_SHOW);
    UpdateWindow(h);
  }
  // Destroying the dialog without EndDialog ends the wait too. The Wnd object must outlive its
  // window, since alive and end_result are read through w after that point.
  ModalLoop(h, [&] {
    std::lock_guard lk(d.mu);
    return !w->alive || w->dialog->ended;
  });
  INT_PTR r;
  {
    std::lock_guard lk(d.mu);
    r = w->dialog->end_result;
  }
  // The owner is enabled before the dialog goes away, because a disabled window cannot take over
  // the activation and another window could come forward instead.
  if (owner_was_enabled && owner->alive) EnableWindow(owner->h, TRUE);
  if (d.find(h)) DestroyWindow(h);
  if (owner && owner->alive && (owner->style & WS_VISIBLE)) SetActiveWindow(owner->h);
  return r;
}

// Offers each message to the program's procedure first. A nonzero return means handled; on zero
// the default dialog behaviour below applies, and whatever is left goes to DefWindowProcA.
LRESULT DialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w || !w->dialog) return DefWindowProcA(h, msg, wp, lp);
  DLGPROC proc;
  {
    std::lock_guard lk(d.mu);
    proc = w->dialog->proc;
    // Cleared before each call so that a result set for an earlier message is not returned for
    // this one. There is one slot per dialog, so a message sent to the same dialog from within the
    // procedure clears it too.
    w->dialog->msg_result = 0;
  }
  if (proc) {
    INT_PTR r = proc(h, msg, wp, lp);
    if (r) {
      // For these messages the procedure's return value is itself the answer, a brush or the focus
      // flag. For others it only says "handled", and the result is taken from msg_result.
      switch (msg) {
        case WM_CTLCOLORMSGBOX:
        case WM_CTLCOLOREDIT:
        case WM_CTLCOLORLISTBOX:
        case WM_CTLCOLORBTN:
        case WM_CTLCOLORDLG:
        case WM_CTLCOLORSTATIC:
        case WM_CTLCOLORSCROLLBAR:
        case WM_INITDIALOG:
          return r;
      }
      // The procedure may have destroyed the window, in which case its state is not consulted and
      // the plain return value is used.
      Wnd* still = d.find(h);
      if (!still) return r;
      std::lock_guard lk(d.mu);
      return still->dialog->msg_result;
    }
    if (!d.find(h)) return 0;
  }
  switch (msg) {
    case WM_ERASEBKGND: {
      HDC dc = reinterpret_cast<HDC>(wp);
      // The dialog sends this to itself so that the program's procedure can supply a background
      // brush; without one the standard face colour is used.
      HBRUSH b = reinterpret_cast<HBRUSH>(Send(w, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(h)));
      if (!b) b = GetSysColorBrush(COLOR_3DFACE);
      RECT r = ClientRect(w);
      FillRect(dc, &r, b);
      return 1;
    }
    case WM_CLOSE:
      // Closing becomes a Cancel command, so the procedure decides whether the dialog ends. It is
      // posted, not sent, and therefore runs after WM_CLOSE has returned.
      PostMessageA(h, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, IDCANCEL)));
      return 0;
    case DM_GETDEFID: {
      std::lock_guard lk(d.mu);
      // The id is in the low word and DC_HASDEFID in the high word. The flag is set even if def_id
      // is 0, so callers must check the id itself.
      return MAKELONG(w->dialog->def_id, DC_HASDEFID);
    }
    case DM_SETDEFID: {
      std::lock_guard lk(d.mu);
      w->dialog->def_id = static_cast<WORD>(wp);
      return TRUE;
    }
    case WM_INITDIALOG: return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- message boxes ----

namespace {

// Lives on RunMessageBox's stack and is reached by BoxProc through DWLP_USER. This holds because
// RunMessageBox does not return until its modal loop is over. The buttons are ids from left to
// right.
struct BoxState {
  UINT type = 0;
  std::vector<int> buttons;
};

INT_PTR CALLBACK BoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  auto* box = reinterpret_cast<BoxState*>(GetWindowLongPtrA(h, DWLP_USER));
  switch (msg) {
    // Until this stores the pointer, box is null and commands are left unhandled.
    case WM_INITDIALOG: SetWindowLongPtrA(h, DWLP_USER, lp); return TRUE;
    case WM_COMMAND: {
      int id = LOWORD(wp);
      if (!box) return FALSE;
      // Both Escape and the close button arrive as IDCANCEL. In a Yes/No box that id is not in the
      // list, so the command is swallowed and the box stays open.
      if (std::find(box->buttons.begin(), box->buttons.end(), id) == box->buttons.end()) {
        // Escape in a box without Cancel: OK for a lone OK button, else nothing.
        if (id == IDCANCEL && box->buttons.size() == 1) id = box->buttons[0];
        else return TRUE;
      }
      EndDialog(h, id);
      return TRUE;
    }
  }
  return FALSE;
}

HICON SystemIcon(UINT kind);

}  // namespace

// Lays out a box by hand, without a template, and runs it through RunModal. The box is also logged
// in d.boxes, where its answer is filled in at the end. Returns the chosen button's id, or 0 if
// the window could not be created.
int RunMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  Desktop& d = Desktop::current();
  BoxState box;
  box.type = type;
  // Indexed by button id, IDOK = 1 to IDNO = 7, so the order must follow those constants.
  static const char* const kNames[] = {"", "OK", "Cancel", "&Abort", "&Retry", "&Ignore", "&Yes", "&No"};
  // The low four bits choose the button set; a value not listed gets a lone OK.
  switch (type & 0xF) {
    case MB_OKCANCEL: box.buttons = {IDOK, IDCANCEL}; break;
    case MB_ABORTRETRYIGNORE: box.buttons = {IDABORT, IDRETRY, IDIGNORE}; break;
    case MB_YESNOCANCEL: box.buttons = {IDYES, IDNO, IDCANCEL}; break;
    case MB_YESNO: box.buttons = {IDYES, IDNO}; break;
    case MB_RETRYCANCEL: box.buttons = {IDRETRY, IDCANCEL}; break;
    default: box.buttons = {IDOK}; break;
  }
  const UINT icon_kind = type & 0xF0;
  HICON icon = icon_kind ? SystemIcon(icon_kind) : nullptr;
  // Measure the text.
  HDC mdc = CreateCompatibleDC(nullptr);
  SelectObject(mdc, DialogFont());
  // 400 is the widest line before text wraps. DT_CALCRECT draws nothing and writes the measured
  // size back into tr, which the layout below depends on.
  RECT tr{0, 0, 400, 0};
  DrawTextA(mdc, text ? text : "", -1, &tr, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  DeleteDC(mdc);
  const LONG n = static_cast<LONG>(box.buttons.size());
  const LONG bw = 75, bh = 23, gap = 6;
  const LONG text_left = icon ? 11 + 32 + 10 : 18;
  // The wider of text and button row wins. Text 100 wide beside an icon needs 53 + 100 + 18 = 171,
  // but three buttons need 225 + 12 + 24 = 261, so the content is 261 wide.
  const LONG content_w = std::max<LONG>(text_left + tr.right + 18, n * bw + (n - 1) * gap + 24);
  const LONG text_h = std::max<LONG>(tr.bottom, icon ? 32 : 0);
  const LONG client_h = 11 + text_h + 16 + bh + 11;
  Wnd probe;
  probe.style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  probe.ex_style = WS_EX_DLGMODALFRAME;
  RECT in = NonClientInsets(&probe);
  const LONG cx = std::max<LONG>(content_w, 120) + in.left + in.right, cy = client_h + in.top + in.bottom;
  RECT area = d.displays().primary_rect();
  if (Wnd* o = owner ? d.find(owner) : nullptr) {
    std::lock_guard lk(d.mu);
    area = ScreenRect(TopLevelOf(o));
  }
  const LONG x = area.left + (area.right - area.left - cx) / 2, y = area.top + (area.bottom - area.top - cy) / 2;
  HWND h = CreateWindowExA(probe.ex_style | ((type & MB_TOPMOST) ? WS_EX_TOPMOST : 0), "#32770", caption ? caption : "Error",
                           probe.style, x, y, cx, cy, owner, nullptr, nullptr, nullptr);
  if (!h) return 0;
  Wnd* w = d.find(h);
  w->dialog->proc = BoxProc;
  w->dialog->modal = true;
  w->font = DialogFont();
  const LONG client_w = cx - in.left - in.right;
  if (icon) {
    HWND ic = CreateWindowExA(0, "Static", "", WS_CHILD | WS_VISIBLE | SS_ICON, 11, 11, 32, 32, h,
                              reinterpret_cast<HMENU>(static_cast<UINT_PTR>(20)), nullptr, nullptr);
    SendMessageA(ic, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
  }
  // Text is centred vertically against the icon: 13 high beside 32 starts at 11 + 19 / 2 = 20.
  HWND st = CreateWindowExA(0, "Static", text ? text : "", WS_CHILD | WS_VISIBLE | SS_NOPREFIX, text_left,
                            11 + (text_h - tr.bottom) / 2, tr.right + 2, tr.bottom, h,
                            reinterpret_cast<HMENU>(static_cast<UINT_PTR>(0xFFFF)), nullptr, nullptr);
  if (Wnd* sw = d.find(st)) sw->font = DialogFont();
  // Turns the default-button bits into a zero-based index: MB_DEFBUTTON2 gives 1, MB_DEFBUTTON3
  // gives 2.
  const UINT def = (type & 0xF00) / MB_DEFBUTTON2;
  LONG bx = (client_w - (n * bw + (n - 1) * gap)) / 2;
  for (LONG i = 0; i < n; ++i) {
    const int id = box.buttons[i];
    // An index past the end falls on the last button, so MB_DEFBUTTON3 on a Yes/No box makes No
    // the default.
    const bool is_def = static_cast<UINT>(i) == std::min<UINT>(def, static_cast<UINT>(n - 1));
    HWND b = CreateWindowExA(0, "Button", kNames[id], WS_CHILD | WS_VISIBLE | WS_TABSTOP | (is_def ? BS_DEFPUSHBUTTON : 0),
                             bx + i * (bw + gap), client_h - 11 - bh, bw, bh, h,
                             reinterpret_cast<HMENU>(static_cast<UINT_PTR>(id)), nullptr, nullptr);
    if (Wnd* bwnd = d.find(b)) bwnd->font = DialogFont();
    if (is_def) {
      w->dialog->def_id = static_cast<WORD>(id);
    }
  }
  // Hands BoxProc its state. This must precede any command, including the one the hook may post
  // below. The return value is ignored, so focus is set explicitly on the default button.
  Send(w, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&box));
  SetFocus(GetDlgItem(h, w->dialog->def_id));
  MessageBoxRecord rec{owner, text ? text : "", caption ? caption : "Error", type, 0};
  std::size_t index;
  {
    std::lock_guard lk(d.mu);
    d.boxes.push_back(rec);
    // An index stays usable when the list grows, as it does if another box opens while this one is
    // waiting.
    index = d.boxes.size() - 1;
  }
  if (d.hooks.box_open) {
    // The hook may answer in the user's place. The click is posted, so it takes the normal path
    // through the loop and BoxProc, which ignores an id the box does not offer.
    if (auto a = d.hooks.box_open(rec))
      PostMessageA(h, WM_COMMAND, MAKELONG(static_cast<WORD>(*a), BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, *a)));
  }
  int answer = static_cast<int>(RunModal(h, owner));
  std::lock_guard lk(d.mu);
  d.boxes[index].answer = answer;
  return answer;
}

namespace {

// The system's icons: a disc with a sign, 32 x 32.
HICON SystemIcon(UINT kind) {
  static HICON icons[5] = {};
  // The icon bits become a cache index: MB_ICONHAND gives 1, MB_ICONASTERISK gives 4. An icon is
  // drawn on first use and again if its object has since gone.
  const int slot = std::clamp<int>(static_cast<int>(kind >> 4), 0, 4);
  if (icons[slot] && FindObject(icons[slot])) return icons[slot];
  DWORD disc = 0xFFFF0000;  // stop: red
  const char* const* sign;
  static const char* const kQuestion[] = {" ### ", "#   #", "   # ", "  #  ", "  #  ", "     ", "  #  "};
  static const char* const kBang[] = {"  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "     ", "  #  "};
  static const char* const kI[] = {"  #  ", "     ", " ##  ", "  #  ", "  #  ", "  #  ", " ### "};
  static const char* const kX[] = {"#   #", " # # ", "  #  ", "  #  ", " # # ", "#   #", "     "};
  switch (kind) {
    case MB_ICONQUESTION: disc = 0xFF2050D0, sign = kQuestion; break;
    case MB_ICONEXCLAMATION: disc = 0xFFF0C020, sign = kBang; break;
    case MB_ICONASTERISK: disc = 0xFF2050D0, sign = kI; break;
    default: sign = kX; break;
  }
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Icon;
  o->cx = o->cy = 32;
  o->argb.assign(32 * 32, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates place the centre at 15.5 without fractions. Column 1 in row 15 gives
      // 29 * 29 + 1, just outside, so the disc spans columns 2 to 29.
      const int dx = 2 * x - 31, dy = 2 * y - 31;
      if (dx * dx + dy * dy <= 29 * 29) o->argb[y * 32 + x] = disc;
    }
  const DWORD ink = kind == MB_ICONEXCLAMATION ? 0xFF000000 : 0xFFFFFFFF;
  // Each cell of the 5 x 7 sign becomes a 3 x 3 block, so it covers columns 9 to 23 and rows 6 to
  // 26 of the icon.
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 5; ++c)
      if (sign[r][c] == '#')
        for (int yy = 0; yy < 3; ++yy)
          for (int xx = 0; xx < 3; ++xx) o->argb[(6 + r * 3 + yy) * 32 + 9 + c * 3 + xx] = ink;
  o->stock = true;
  icons[slot] = static_cast<HICON>(AddObject(std::move(o)));
  return icons[slot];
}

}  // namespace

// The name is compared as an integer resource id. Any other value, a real string or null included,
// gets the asterisk icon.
HICON SystemIconFor(LPCSTR name) {
  switch (reinterpret_cast<std::uintptr_t>(name)) {
    case 32513: return SystemIcon(MB_ICONHAND);
    case 32514: return SystemIcon(MB_ICONQUESTION);
    case 32515: return SystemIcon(MB_ICONEXCLAMATION);
    case 32516: return SystemIcon(MB_ICONASTERISK);
  }
  return SystemIcon(MB_ICONASTERISK);
}

// ---- popup menus ----

namespace {

// Shared between RunPopupMenu, which owns it on its stack, and MenuProc, which finds it through
// the window's user data. Setting done ends the loop; chosen stays 0 when the menu is dismissed.
struct MenuRun {
  HMENU menu = nullptr;
  UINT_PTR chosen = 0;
  bool done = false;
};

// Used by both MenuRects and the height sum in RunPopupMenu, which must agree or items would not
// fit the window.
constexpr LONG kMenuItemHeight = 18, kMenuSeparator = 9;

// Returns one client rectangle per item, in item order, so indexes match m->items. Painting, hit
// testing and ShownMenuItems share it. An item, a separator and an item occupy rows 3 to 21, 21 to
// 30 and 30 to 48.
std::vector<RECT> MenuRects(Menu* m, LONG width) {
  std::vector<RECT> out;
  LONG y = 3;
  for (auto& it : m->items) {
    const LONG h = (it.flags & MF_SEPARATOR) ? kMenuSeparator : kMenuItemHeight;
    out.push_back(RECT{3, y, width - 3, y + h});
    y += h;
  }
  return out;
}

LRESULT MenuProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w) return 0;
  auto* run = reinterpret_cast<MenuRun*>(w->user_data);
  // Null before RunPopupMenu stores its state and after it clears it, so the cases below must cope
  // with a missing run or menu.
  Menu* m = run ? d.find_menu(run->menu) : nullptr;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      SelectObject(dc, DialogFont());
      RECT r = ClientRect(w);
      DrawFill(dc, r, SysColor(COLOR_MENU));
      DrawEdge3D(dc, r, SysColor(COLOR_3DLIGHT), SysColor(COLOR_3DDKSHADOW));
      DrawEdge3D(dc, RECT{1, 1, r.right - 1, r.bottom - 1}, SysColor(COLOR_BTNHIGHLIGHT), SysColor(COLOR_BTNSHADOW));
      if (m) {
        auto rects = MenuRects(m, r.right);
        // The highlighted item is worked out from the cursor at paint time and not stored, which
        // is why each mouse move invalidates the window.
        POINT cur = d.cursor;
        ScreenToClient(h, &cur);
        SetBkMode(dc, TRANSPARENT);
        for (std::size_t i = 0; i < m->items.size(); ++i) {
          const MenuItem& it = m->items[i];
          RECT ir = rects[i];
          if (it.flags & MF_SEPARATOR) {
            // A dark line above a light one forms the groove. For a separator at rows 21 to 30
            // they fall on rows 24 and 25.
            const LONG y = (ir.top + ir.bottom) / 2 - 1;
            DrawFill(dc, RECT{ir.left + 1, y, ir.right - 1, y + 1}, SysColor(COLOR_BTNSHADOW));
            DrawFill(dc, RECT{ir.left + 1, y + 1, ir.right - 1, y + 2}, SysColor(COLOR_BTNHIGHLIGHT));
            continue;
          }
          const bool grey = (it.flags & (MF_GRAYED | MF_DISABLED)) != 0;
          const bool hot = cur.x >= ir.left && cur.x < ir.right && cur.y >= ir.top && cur.y < ir.bottom;
          if (hot && !grey) DrawFill(dc, ir, SysColor(COLOR_HIGHLIGHT));
          SetTextColor(dc, grey ? SysColor(COLOR_GRAYTEXT) : hot ? SysColor(COLOR_HIGHLIGHTTEXT) : SysColor(COLOR_MENUTEXT));
          if (it.flags & MF_CHECKED) {
            const COLORREF c = hot && !grey ? SysColor(COLOR_HIGHLIGHTTEXT) : SysColor(COLOR_MENUTEXT);
            const LONG cx = ir.left + 9, cy = (ir.top + ir.bottom) / 2;
            if (it.flags & MFT_RADIOCHECK) {
              // A 5 x 7 and a 7 x 5 rectangle overlap to form a dot with clipped corners.
              DrawFill(dc, RECT{cx - 2, cy - 3, cx + 3, cy + 4}, c);
              DrawFill(dc, RECT{cx - 3, cy - 2, cx + 4, cy + 3}, c);
            } else {
              // Vertical offset of each column's three-pixel stroke: down for two steps, then up
              // to the right, which draws a tick.
              static const int kTick[7] = {2, 3, 4, 3, 2, 1, 0};
              for (int i2 = 0; i2 < 7; ++i2)
                DrawFill(dc, RECT{cx - 3 + i2, cy - 3 + kTick[i2], cx - 2 + i2, cy + kTick[i2]}, c);
            }
          }
          // The 20 pixels on the left are kept for the check mark. With the 10 on the right and
          // the two 3-pixel borders this takes 36 of the 40 that RunPopupMenu adds to the text
          // width.
          RECT tr{ir.left + 20, ir.top, ir.right - 10, ir.bottom};
          DrawTextA(dc, it.text.c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER);
        }
      }
      EndPaint(h, &ps);
      return 0;
    }
    // WM_PAINT fills the whole client area, so erasing first would only cause flicker.
    case WM_ERASEBKGND: return 1;
    // A click on the menu must not take activation away from the owner.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_MOUSEMOVE: Invalidate(w, false); return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN: {
      if (!m || !run) return 0;
      // The menu holds the mouse capture, so clicks elsewhere arrive here too, with coordinates
      // that can be negative; the SHORT casts restore the sign.
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      RECT r = ClientRect(w);
      if (p.x < 0 || p.y < 0 || p.x >= r.right || p.y >= r.bottom) {
        // Only a press outside dismisses the menu. A release outside is ignored, so letting go of
        // the button that opened the menu does not close it.
        if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) run->done = true;  // a click outside closes it
        return 0;
      }
      // The choice is made on release, so a press inside does nothing yet.
      if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) return 0;
      auto rects = MenuRects(m, r.right);
      for (std::size_t i = 0; i < rects.size(); ++i) {
        const MenuItem& it = m->items[i];
        if (p.y < rects[i].top || p.y >= rects[i].bottom) continue;
        // Items that cannot be chosen, submenu entries among them, swallow the click and leave the
        // menu open.
        if (it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED | MF_POPUP)) return 0;
        run->chosen = it.id;
        run->done = true;
      }
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE && run) run->done = true;
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

}  // namespace

// Lists the items of an open popup with their rectangles in screen coordinates. Empty if the
// window is not a menu window or its menu can no longer be found.
std::vector<ShownMenuItem> ShownMenuItems(HWND popup) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Wnd* w = d.find(popup);
  if (!w || w->cls->name != "#32768") return {};
  auto* run = reinterpret_cast<MenuRun*>(w->user_data);
  Menu* m = run ? d.find_menu(run->menu) : nullptr;
  if (!m) return {};
  const POINT o = ClientOrigin(w);
  const auto rects = MenuRects(m, ClientRect(w).right);
  std::vector<ShownMenuItem> out;
  for (std::size_t i = 0; i < m->items.size(); ++i) {
    const RECT r{rects[i].left + o.x, rects[i].top + o.y, rects[i].right + o.x, rects[i].bottom + o.y};
    out.push_back(ShownMenuItem{m->items[i], r});
  }
  return out;
}

// Must run before RunPopupMenu, which creates its window from this class. ShownMenuItems also
// recognizes a menu by this class name.
void RegisterMenuClass(Desktop& d) {
  auto c = std::make_unique<WndClass>();
  c->name = "#32768";
  c->proc = MenuProc;
  c->style = CS_GLOBALCLASS;
  c->system = true;
  d.classes["#32768"] = std::move(c);
}

// Shows a menu and blocks until an item is chosen or the menu is dismissed. Returns the item's id,
// or 0 for no choice.
UINT_PTR RunPopupMenu(HMENU menu, UINT flags, int x, int y, HWND owner) {
  Desktop& d = Desktop::current();
  // The smallest width, and the 3-pixel margins above and below the items. The size is measured
  // once, before the window exists.
  LONG width = 60, height = 6;
  {
    std::lock_guard lk(d.mu);
    Menu* m = d.find_menu(menu);
    if (!m) return 0;
    for (auto& it : m->items) {
      width = std::max(width, TextWidth(FindObject(DialogFont()), FromAnsi(it.text)) + 40);
      height += (it.flags & MF_SEPARATOR) ? kMenuSeparator : kMenuItemHeight;
    }
  }
  // A menu 120 wide at x = 300 starts at 240 when centred and at 180 when right-aligned.
  if (flags & TPM_CENTERALIGN) x -= width / 2;
  else if (flags & TPM_RIGHTALIGN) x -= width;
  MenuRun run;
  run.menu = menu;
  HWND h = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, "#32768", "", WS_POPUP, x, y, width, height, owner, nullptr,
                           nullptr, nullptr);
  if (!h) return 0;
  // Stored before the window is shown, so the first paint already finds the menu.
  SetWindowLongPtrA(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&run));
  ShowWindow(h, SW_SHOWNA);
  // With the capture, clicks outside the window reach MenuProc, which needs them to dismiss the
  // menu.
  HWND old_capture = SetCapture(h);
  ModalLoop(nullptr, [&] { return run.done; }, h);  // the open menu takes the keyboard
  // Detached before destruction because run is a local; messages that arrive while the window goes
  // away then see no state.
  SetWindowLongPtrA(h, GWLP_USERDATA, 0);
  DestroyWindow(h);
  // The earlier capture is restored only if the menu still holds it or nobody does, so a window
  // that took the capture meanwhile keeps it.
  if (GetCapture() == h || !GetCapture()) SetCapture(old_capture);
  return run.chosen;
}

}  // namespace sim::user

using namespace sim::user;

extern "C" {

// Modeless: returns as soon as the dialog is initialized. The caller's own loop must pass messages
// to IsDialogMessageA for the keyboard rules to work.
HWND CreateDialogParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DIALOG_TEMPLATE* t = FindTemplate(inst, name);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  return CreateDialogFromTemplate(inst, t, parent, proc, param, false);
}

INT_PTR DialogBoxParamA(HINSTANCE inst, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const DIALOG_TEMPLATE* t = FindTemplate(inst, name);
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  HWND owner = parent;
  // The owner is raised to its top-level window, so a child passed as parent gets its whole window
  // disabled during the dialog.
  if (Wnd* p = parent ? Desktop::current().find(parent) : nullptr) owner = TopLevelOf(p)->h;
  HWND h = CreateDialogFromTemplate(inst, t, owner, proc, param, true);
  if (!h) {
    // Ended inside WM_INITDIALOG: its result stands.
    return 0;
  }
  return RunModal(h, owner);
}

// Only marks the dialog as ended. A modal one is destroyed by RunModal once its loop sees the
// mark; a modeless one is hidden and continues to exist.
BOOL EndDialog(HWND h, INT_PTR result) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w || !w->dialog) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  bool modal;
  {
    std::lock_guard lk(d.mu);
    w->dialog->ended = true;
    w->dialog->end_result = result;
    modal = w->dialog->modal;
    // The loop may be waiting for a message, so its thread is woken to test the ended flag again.
    Desktop::wake(w->thread);
  }
  if (!modal) ShowWindow(h, SW_HIDE);
  return TRUE;
}

// Goes through DialogProc, which calls the dialog's own procedure. Calling this from a DLGPROC
// with the same message would therefore recurse.
LRESULT DefDlgProcA(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DialogProc(h, msg, wp, lp); }

// Returns 0 for a missing control, which cannot be told from a control that answered 0.
LRESULT SendDlgItemMessageA(HWND dlg, int id, UINT msg, WPARAM wp, LPARAM lp) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SendMessageA(c, msg, wp, lp) : 0;
}

BOOL SetDlgItemTextA(HWND dlg, int id, LPCSTR s) {
  HWND c = GetDlgItem(dlg, id);
  return c ? SetWindowTextA(c, s) : FALSE;
}

UINT GetDlgItemTextA(HWND dlg, int id, LPSTR out, int n) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) {
    // A missing control still leaves the caller a terminated, empty string when there is room for
    // one.
    if (out && n > 0) out[0] = 0;
    return 0;
  }
  return static_cast<UINT>(GetWindowTextA(c, out, n));
}

BOOL SetDlgItemInt(HWND dlg, int id, UINT v, BOOL is_signed) {
  char buf[16];
  if (is_signed) std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
  else std::snprintf(buf, sizeof buf, "%u", v);
  return SetDlgItemTextA(dlg, id, buf);
}

// Accepts spaces, an optional minus if signed, digits and more spaces: " 42 " gives 42, "42x"
// fails. Failure returns 0, so only ok tells it from a real zero.
UINT GetDlgItemInt(HWND dlg, int id, BOOL* ok, BOOL is_signed) {
  char buf[64] = {};
  if (ok) *ok = FALSE;
  HWND c = GetDlgItem(dlg, id);
  if (!c) return 0;
  GetWindowTextA(c, buf, sizeof buf);
  const char* p = buf;
  while (*p == ' ') ++p;
  bool neg = false;
  if (is_signed && *p == '-') neg = true, ++p;
  if (*p < '0' || *p > '9') return 0;
  unsigned long long v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    // Testing after each digit keeps v far from 64-bit overflow. The signed limit is 2^31 so that
    // -2147483648 passes; the same value without a minus is refused further down.
    if (v > (is_signed ? 0x80000000ull : 0xFFFFFFFFull)) return 0;
  }
  while (*p == ' ') ++p;
  if (*p) return 0;
  if (is_signed && !neg && v > 0x7FFFFFFF) return 0;
  if (ok) *ok = TRUE;
  // Negated in 64 bits and then cut to 32, so -5 comes back as 0xFFFFFFFB and casts back to -5.
  return neg ? static_cast<UINT>(-static_cast<long long>(v)) : static_cast<UINT>(v);
}

BOOL CheckDlgButton(HWND dlg, int id, UINT check) {
  HWND c = GetDlgItem(dlg, id);
  if (!c) return FALSE;
  SendMessageA(c, BM_SETCHECK, check, 0);
  return TRUE;
}

UINT IsDlgButtonChecked(HWND dlg, int id) {
  HWND c = GetDlgItem(dlg, id);
  return c ? static_cast<UINT>(SendMessageA(c, BM_GETCHECK, 0, 0)) : 0;
}

// Both ends of the range are included and ids without a control are skipped. If check lies outside
// the range, every button in it is cleared.
BOOL CheckRadioButton(HWND dlg, int first, int last, int check) {
  if (!IsWindow(dlg)) return FALSE;
  for (int id = first; id <= last; ++id) {
    HWND c = GetDlgItem(dlg, id);
    if (c) SendMessageA(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return TRUE;
}

// Converts with the units of this dialog's font. At 6 x 13, a point at 4, 8 becomes 6, 13. On
// failure the rectangle is untouched.
BOOL MapDialogRect(HWND dlg, LPRECT r) {
  Wnd* w = Desktop::current().find(dlg);
  if (!w || !w->dialog || !r) return FALSE;
  const int bx = w->dialog->base_x, by = w->dialog->base_y;
  r->left = MulDivRound(r->left, bx, 4), r->right = MulDivRound(r->right, bx, 4);
  r->top = MulDivRound(r->top, by, 8), r->bottom = MulDivRound(r->bottom, by, 8);
  return TRUE;
}

// Units of the default font only; a dialog with another font size needs MapDialogRect.
LONG GetDialogBaseUnits() { return MAKELONG(6, 13); }

// Returns FALSE only if the message is not for the dialog or a descendant. Otherwise the message
// has been handled or dispatched here, and the caller must not dispatch it again.
BOOL IsDialogMessageA(HWND dlg_h, LPMSG m) {
  Desktop& d = Desktop::current();
  Wnd* dlg = d.find(dlg_h);
  if (!dlg || !m) return FALSE;
  Wnd* target = d.find(m->hwnd);
  if (!target || (target != dlg && !IsChild(dlg_h, m->hwnd))) return FALSE;
  if (m->message == WM_KEYDOWN) {
    // Asks the target control which keys it keeps for itself. Breaking out of the switch below
    // lets such a key go on to normal dispatch.
    const LRESULT code = Send(target, WM_GETDLGCODE, m->wParam, reinterpret_cast<LPARAM>(m));
    Wnd* top = DialogOf(target);
    if (!top) top = dlg;
    switch (m->wParam) {
      case VK_RETURN: {
        if (code & DLGC_WANTALLKEYS) break;
        Wnd* f = d.focus;
        LRESULT fcode = f ? Send(f, WM_GETDLGCODE, 0, 0) : 0;
        // A focused push button takes Enter ahead of the dialog's default button.
        if (f && (fcode & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) && (f == top || IsChild(top->h, f->h))) {
          Send(top, WM_COMMAND, MAKELONG(static_cast<WORD>(f->id), BN_CLICKED), reinterpret_cast<LPARAM>(f->h));
          return TRUE;
        }
        const WORD def = LOWORD(Send(top, DM_GETDEFID, 0, 0));
        HWND b = GetDlgItem(top->h, def);
        // With a disabled default button Enter is swallowed, not turned into a command.
        if (b && !IsWindowEnabled(b)) return TRUE;
        Send(top, WM_COMMAND, MAKELONG(def ? def : IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(b));
        return TRUE;
      }
      case VK_ESCAPE: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND b = GetDlgItem(top->h, IDCANCEL);
        // The command is sent even if there is no Cancel button; its handle is then null.
        Send(top, WM_COMMAND, MAKELONG(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(b));
        return TRUE;
      }
      case VK_TAB: {
        if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
        std::vector<Wnd*> stops;
        {
          std::lock_guard lk(d.mu);
          TabStops(top, &stops);
        }
        if (stops.empty()) return TRUE;
        auto it = std::find(stops.begin(), stops.end(), d.focus);
        const bool back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        std::size_t i = it == stops.end() ? 0 : static_cast<std::size_t>(it - stops.begin());
        // Adding the size before subtracting avoids unsigned underflow: with 4 stops, going back
        // from 0 gives 3 % 4 = 3, and forward from 3 gives 0. If the focus is not on a stop,
        // either direction starts at the first.
        i = it == stops.end() ? 0 : (back ? (i + stops.size() - 1) : (i + 1)) % stops.size();
        SetFocus(stops[i]->h);
        return TRUE;
      }
    }
  }
  // A control that leaves these keys to the dialog must not receive them as characters either.
  if (m->message == WM_CHAR && (m->wParam == VK_RETURN || m->wParam == VK_ESCAPE || m->wParam == VK_TAB)) {
    const LRESULT code = Send(target, WM_GETDLGCODE, m->wParam, reinterpret_cast<LPARAM>(m));
    if (!(code & DLGC_WANTALLKEYS)) return TRUE;
  }
  TranslateMessage(m);
  DispatchMessageA(m);
  return TRUE;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) { return RunMessageBox(owner, text, caption, type); }

// ---- menus ----

HMENU CreatePopupMenu() {
  Desktop& d = Desktop::current();
  // The hook can refuse a menu, which the program sees as running out of memory.
  if (d.hooks.menu_create && !d.hooks.menu_create()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::lock_guard lk(d.mu);
  auto m = std::make_unique<Menu>();
  m->h = d.next_menu();
  HMENU h = m->h;
  d.menus[h] = std::move(m);
  return h;
}

HMENU CreateMenu() { return CreatePopupMenu(); }

BOOL AppendMenuA(HMENU h, UINT flags, UINT_PTR id, LPCSTR text) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Menu* m = d.find_menu(h);
  if (!m) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  MenuItem it;
  it.flags = flags;
  // With MF_POPUP the id argument carries the submenu's handle, so it goes to popup and the item
  // has no command id.
  it.id = (flags & MF_POPUP) ? 0 : id;
  it.popup = (flags & MF_POPUP) ? reinterpret_cast<HMENU>(id) : nullptr;
  if (!(flags & MF_SEPARATOR) && text) it.text = text;
  m->items.push_back(it);
  return TRUE;
}

namespace {
// Looks up by position or by command id, the first match winning. The pointer refers into
// m->items, so callers hold d.mu while using it and must not add items meanwhile.
MenuItem* FindItem(Menu* m, UINT which, UINT flags) {
  if (!m) return nullptr;
  if (flags & MF_BYPOSITION) return which < m->items.size() ? &m->items[which] : nullptr;
  for (auto& it : m->items)
    if (!(it.flags & MF_SEPARATOR) && it.id == which) return &it;
  return nullptr;
}
}  // namespace

DWORD CheckMenuItem(HMENU h, UINT which, UINT check) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  MenuItem* it = FindItem(d.find_menu(h), which, check);
  if (!it) return static_cast<DWORD>(-1);
  DWORD old = it->flags & MF_CHECKED;
  // The radio mark is cleared as well, so checking an item here always gives it a tick. The
  // previous state is returned, or -1 for a missing item.
  it->flags = (it->flags & ~(MF_CHECKED | MFT_RADIOCHECK)) | (check & MF_CHECKED);
  return old;
}

BOOL CheckMenuRadioItem(HMENU h, UINT first, UINT last, UINT check, UINT flags) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Menu* m = d.find_menu(h);
  if (!m) return FALSE;
  bool found = false;
  for (UINT i = first; i <= last; ++i) {
    MenuItem* it = FindItem(m, i, flags);
    if (!it) continue;
    // Counts only when the item exists, so the result says whether the requested item was really
    // marked.
    found = found || i == check;
    it->flags &= ~(MF_CHECKED | MFT_RADIOCHECK);
    if (i == check) it->flags |= MF_CHECKED | MFT_RADIOCHECK;
  }
  return found;
}

BOOL EnableMenuItem(HMENU h, UINT which, UINT enable) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  MenuItem* it = FindItem(d.find_menu(h), which, enable);
  if (!it) return -1;
  BOOL old = static_cast<BOOL>(it->flags & (MF_GRAYED | MF_DISABLED));
  // Passing neither bit clears both and so enables the item. The old bits are returned, or -1 if
  // there is no such item.
  it->flags = (it->flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
  return old;
}

BOOL TrackPopupMenu(HMENU h, UINT flags, int x, int y, int, HWND owner, const RECT*) {
  Desktop& d = Desktop::current();
  if (!d.find_menu(h)) {
    SetLastError(ERROR_INVALID_MENU_HANDLE);
    return FALSE;
  }
  if (!d.find(owner)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  const UINT_PTR chosen = RunPopupMenu(h, flags, x, y, owner);
  // With TPM_RETURNCMD the result is the id, 0 meaning dismissed. Without it the choice is posted
  // to the owner and TRUE is returned even if nothing was chosen.
  if (flags & TPM_RETURNCMD) return static_cast<BOOL>(chosen);
  if (chosen) PostMessageA(owner, WM_COMMAND, MAKELONG(static_cast<WORD>(chosen), 0), 0);
  return TRUE;
}

BOOL DestroyMenu(HMENU h) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Menu* m = d.find_menu(h);
  if (!m) return FALSE;
  // The entry stays in d.menus and is only marked dead, so Menu pointers already held still refer
  // to an existing object.
  m->alive = false;
  return TRUE;
}

HMENU GetSubMenu(HMENU h, int pos) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Menu* m = d.find_menu(h);
  if (!m || pos < 0 || pos >= static_cast<int>(m->items.size())) return nullptr;
  // Null for an ordinary item too, not only for a bad position.
  return m->items[pos].popup;
}

}  // extern "C"

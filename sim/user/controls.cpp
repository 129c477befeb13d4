// The standard and common controls in the classic look: buttons (push, default, check, radio, group box),
// statics (text, icon, bitmap, frames), edits, drop-down list combo boxes, list boxes, tab controls, up-down
// controls and trackbars. Each keeps its state on its window record and paints through the DC calls.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "user/desktop.h"
#include "user/gdi.h"

namespace sim::user {

namespace {


// Returns the window's control state as a T, creating it on the first call. The type asked for
// first fixes what the record holds: a later call for an unrelated type gets null from the
// dynamic_cast. The window record owns the object, so the pointer must not outlive the window. An
// unknown handle also gives null.
template <class T>
T* StateOf(HWND h) {
  Wnd* w = Desktop::current().find(h);
  if (!w) return nullptr;
  std::lock_guard lk(Desktop::current().mu);
  if (!w->control) w->control = std::make_unique<T>();
  return dynamic_cast<T*>(w->control.get());
}

Wnd* W(HWND h) { return Desktop::current().find(h); }

// Copies the text under the desktop lock, so a painter works on its own snapshot while the record
// may change.
std::string TextOf(Wnd* w) {
  std::lock_guard lk(Desktop::current().mu);
  return w->text;
}

// The brush and colours the parent chooses for a control (WM_CTLCOLOR*); falls back to the default.
HBRUSH CtlColor(Wnd* w, UINT msg, HDC dc) {
  // A popup has no parent, so its owner is asked instead. The DC goes along in the message because
  // the handler may set the text colour on it, so painters call this before they set a colour of
  // their own.
  Wnd* parent = w->parent ? w->parent : w->owner;
  LRESULT r = parent ? Send(parent, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w->h))
                     : DefWindowProcA(w->h, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w->h));
  // A parent that handled the message but returned no brush still yields a usable one from the
  // default procedure.
  if (!r) r = DefWindowProcA(w->h, msg, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(w->h));
  return reinterpret_cast<HBRUSH>(r);
}

// Draws two nested one-pixel bevels, light before dark. The default frame takes one black pixel
// first and moves the bevels inward: a 75 x 23 button gets them at 1,1-74,22 and 2,2-73,21. A
// pressed button has a single flat shadow line in place of both bevels.
void Raised(HDC dc, RECT r, bool pressed, bool default_frame) {
  if (default_frame) {
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  if (pressed) {
    DrawEdge3D(dc, r, SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNSHADOW));
    return;
  }
  DrawEdge3D(dc, r, SysColor(COLOR_BTNHIGHLIGHT), SysColor(COLOR_3DDKSHADOW));
  DrawEdge3D(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, SysColor(COLOR_3DLIGHT),
             SysColor(COLOR_BTNSHADOW));
}

// The counterpart of Raised, with the dark colours first. The two rings take two pixels on each
// side, which content inside must keep clear of.
void Sunken(HDC dc, RECT r) {
  DrawEdge3D(dc, r, SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNHIGHLIGHT));
  DrawEdge3D(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, SysColor(COLOR_3DDKSHADOW),
             SysColor(COLOR_3DLIGHT));
}

// A small arrow (up, down, left, right) centred in r.
void Arrow(HDC dc, RECT r, int dir, COLORREF c) {
  // The arrow is four one-pixel strips, stacked along its direction. Up (0) widens from 1 to 7
  // pixels row by row, as i goes from 0 to 3; down (1) narrows from 7 to 1. Left (2) and right
  // (the default case) do the same with columns.
  const LONG cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  for (int i = 0; i < 4; ++i) {
    switch (dir) {
      case 0: DrawFill(dc, RECT{cx - i, cy - 2 + i, cx + i + 1, cy - 1 + i}, c); break;
      case 1: DrawFill(dc, RECT{cx - 3 + i, cy - 1 + i, cx + 4 - i, cy + i}, c); break;
      case 2: DrawFill(dc, RECT{cx - 2 + i, cy - i, cx - 1 + i, cy + i + 1}, c); break;
      default: DrawFill(dc, RECT{cx - 1 + i, cy - 3 + i, cx + i, cy + 4 - i}, c); break;
    }
  }
}

// Draws every second pixel of the outline in black. The dots are painted, not inverted, so a
// second call does not remove them: losing the focus has to repaint the control, which is why the
// focus messages invalidate.
void FocusRect(HDC dc, RECT r) {
  for (LONG x = r.left; x < r.right; x += 2) {
    DrawFill(dc, RECT{x, r.top, x + 1, r.top + 1}, 0);
    DrawFill(dc, RECT{x, r.bottom - 1, x + 1, r.bottom}, 0);
  }
  for (LONG y = r.top; y < r.bottom; y += 2) {
    DrawFill(dc, RECT{r.left, y, r.left + 1, y + 1}, 0);
    DrawFill(dc, RECT{r.right - 1, y, r.right, y + 1}, 0);
  }
}

// Starts a paint with the window's own font selected; without one the DC keeps the font it came
// with. Each caller must finish with EndPaint on the same PAINTSTRUCT.
HDC Paint(HWND h, PAINTSTRUCT* ps, Wnd* w) {
  HDC dc = BeginPaint(h, ps);
  if (w->font) SelectObject(dc, w->font);
  return dc;
}

// ---- buttons ----

DWORD Kind(Wnd* w) { return w->style & BS_TYPEMASK; }

// Where a button draws its text: inside a push button's edges, right of a check box's or radio button's
// box, on a group box's top edge between its corners.
TextRoom ButtonTextRoom(Wnd* w) {
  // PaintButton draws with this rectangle and format, and CaptionRoom hands out the same ones, so
  // a measured caption matches the painted one. Change the layout here, not in the painter.
  const RECT r = ClientRect(w);
  switch (Kind(w)) {
    case BS_PUSHBUTTON:
    case BS_DEFPUSHBUTTON:
      return {RECT{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2}, DT_CENTER | DT_VCENTER | DT_SINGLELINE};
    case BS_GROUPBOX: {
      // A group box caption has one text line of the window's font, or of the dialog font when
      // none is set. PaintButton computes the same height to place the frame.
      const LONG lh = LineHeight(FindObject(w->font ? w->font : DialogFont()));
      return {RECT{r.left + 10, r.top, r.right - 2, r.top + lh}, DT_LEFT | DT_SINGLELINE};
    }
    // The 17 pixels are the 13-pixel box plus a gap of 4.
    default: return {RECT{r.left + 17, r.top, r.right, r.bottom}, DT_LEFT | DT_VCENTER | DT_SINGLELINE};
  }
}

// A text static's text fills its client area, word-wrapped unless its type or SS_CENTERIMAGE keeps it
// on one line.
TextRoom StaticTextRoom(Wnd* w) {
  const DWORD type = w->style & SS_TYPEMASK;
  // Without SS_NOPREFIX, DrawText treats an ampersand as a mnemonic mark.
  UINT f = (w->style & SS_NOPREFIX) ? DT_NOPREFIX : 0;
  if (type == SS_CENTER) f |= DT_CENTER;
  if (type == SS_RIGHT) f |= DT_RIGHT;
  // DT_VCENTER works only together with DT_SINGLELINE, so SS_CENTERIMAGE rules out word wrap.
  if (w->style & SS_CENTERIMAGE) f |= DT_SINGLELINE | DT_VCENTER;
  else if (type != SS_LEFTNOWORDWRAP && type != SS_SIMPLE) f |= DT_WORDBREAK;
  return {ClientRect(w), f};
}

// pushed is what is drawn as pressed, while tracking says that a mouse press on the button is
// still held. They differ when the mouse is dragged off the button: tracking stays true and pushed
// turns false. The image handle belongs to whoever set it and is not freed here.
struct ButtonState : ControlState {
  WPARAM check = BST_UNCHECKED;
  bool pushed = false;
  bool tracking = false;
  HANDLE image = nullptr;
};

// Unchecks the other auto radio buttons of the group (from the WS_GROUP before it to the next WS_GROUP).
void UncheckGroup(Wnd* w) {
  // Groups exist only among the children of one parent, in their list order.
  Wnd* parent = w->parent;
  if (!parent) return;
  std::vector<Wnd*> sib;
  {
    std::lock_guard lk(Desktop::current().mu);
    // The list is copied under the lock, so the messages sent below run without holding it and a
    // handler may change the children.
    sib = parent->children;
  }
  auto it = std::find(sib.begin(), sib.end(), w);
  auto first = it;
  while (first != sib.begin() && !((*first)->style & WS_GROUP)) --first;
  // The scan starts at the group's first control, whose own WS_GROUP must not end it. With
  // children A (WS_GROUP), B, C (WS_GROUP), D and w = B, it visits A and B and stops at C. Other
  // kinds of control inside the group are passed over.
  for (auto i = first; i != sib.end(); ++i) {
    if (i != first && ((*i)->style & WS_GROUP)) break;
    if (*i != w && Lower((*i)->cls->name) == "button" && Kind(*i) == BS_AUTORADIOBUTTON)
      Send(*i, BM_SETCHECK, BST_UNCHECKED, 0);
  }
}

// The common end of a mouse click, a space key and BM_CLICK. The check state changes before
// BN_CLICKED goes out, so a parent that asks BM_GETCHECK in its handler sees the new value.
void ButtonClicked(Wnd* w) {
  const DWORD k = Kind(w);
  auto* s = StateOf<ButtonState>(w->h);
  // An indeterminate box becomes checked here, since only the checked state turns to unchecked.
  if (k == BS_AUTOCHECKBOX) Send(w, BM_SETCHECK, s->check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED, 0);
  // Cycles unchecked 0, checked 1, indeterminate 2 and back to 0.
  if (k == BS_AUTO3STATE) Send(w, BM_SETCHECK, (s->check + 1) % 3, 0);
  if (k == BS_AUTORADIOBUTTON) {
    // The button checks itself first and then clears the rest, so the group is at no moment
    // without a checked button.
    Send(w, BM_SETCHECK, BST_CHECKED, 0);
    UncheckGroup(w);
  }
  NotifyParent(w, BN_CLICKED);
}

// Push buttons and group boxes have their own branch with its own EndPaint and return; what
// remains falls through to the check box and radio layout. An added early exit must end the paint
// too.
void PaintButton(Wnd* w) {
  PAINTSTRUCT ps;
  HDC dc = Paint(w->h, &ps, w);
  auto* s = StateOf<ButtonState>(w->h);
  RECT r = ClientRect(w);
  const DWORD k = Kind(w);
  const bool enabled = Enabled(w);
  const std::string text = TextOf(w);
  const bool focused = Desktop::current().focus == w;
  if (k == BS_PUSHBUTTON || k == BS_DEFPUSHBUTTON) {
    HBRUSH face = CtlColor(w, WM_CTLCOLORBTN, dc);
    (void)face;
    DrawFill(dc, r, SysColor(COLOR_3DFACE));
    bool def = k == BS_DEFPUSHBUTTON;
    Raised(dc, r, s->pushed, def);
    SetBkMode(dc, TRANSPARENT);
    const TextRoom room = ButtonTextRoom(w);
    RECT tr = room.rect;
    // A pressed caption moves one pixel right and down, as if the face had sunk.
    if (s->pushed) tr.left += 1, tr.top += 1, tr.right += 1, tr.bottom += 1;
    if (s->image) {
      // An image replaces the caption. It is scaled to 16 x 16 and centred: in a 40-pixel-wide
      // client area it starts at x = 12.
      DrawIconAt(dc, static_cast<HICON>(s->image), (r.right - 16) / 2, (r.bottom - 16) / 2, 16, 16);
    } else if (enabled) {
      SetTextColor(dc, SysColor(COLOR_BTNTEXT));
      DrawTextA(dc, text.c_str(), -1, &tr, room.format);
    } else {
      // Disabled text looks engraved: a highlight copy one pixel lower and to the right, then the
      // grey text over it. The order matters, as the highlight would otherwise cover the grey.
      RECT sh{tr.left + 1, tr.top + 1, tr.right + 1, tr.bottom + 1};
      SetTextColor(dc, SysColor(COLOR_BTNHIGHLIGHT));
      DrawTextA(dc, text.c_str(), -1, &sh, room.format);
      SetTextColor(dc, SysColor(COLOR_GRAYTEXT));
      DrawTextA(dc, text.c_str(), -1, &tr, room.format);
    }
    if (focused) FocusRect(dc, RECT{r.left + 4, r.top + 4, r.right - 4, r.bottom - 4});
    EndPaint(w->h, &ps);
    return;
  }
  // These kinds show the parent's background behind their text, so the brush is the one chosen for
  // statics.
  HBRUSH bg = CtlColor(w, WM_CTLCOLORSTATIC, dc);
  if (k == BS_GROUPBOX) {
    // The frame runs through the middle of the caption line; the caption interrupts it.
    FillRect(dc, &r, bg);
    const LONG lh = LineHeight(FindObject(w->font ? w->font : DialogFont()));
    // Half the line height puts the frame level with the middle of the caption: a 13-pixel line
    // gives y = 6.
    const LONG y = lh / 2;
    RECT fr{r.left, r.top + y, r.right, r.bottom};
    // Two rings with their colours swapped, one inside the other, read as a groove and not as a
    // raised or sunken panel.
    DrawEdge3D(dc, fr, SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNHIGHLIGHT));
    DrawEdge3D(dc, RECT{fr.left + 1, fr.top + 1, fr.right - 1, fr.bottom - 1}, SysColor(COLOR_BTNHIGHLIGHT),
               SysColor(COLOR_BTNSHADOW));
    if (!text.empty()) {
      SIZE sz{};
      GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &sz);
      const TextRoom room = ButtonTextRoom(w);
      // The gap reaches two pixels past the caption on both sides. It must be filled after the
      // frame is drawn, since it erases part of the frame's top edge.
      RECT tr{room.rect.left - 2, r.top, room.rect.left + sz.cx + 2, r.top + lh};
      FillRect(dc, &tr, bg);
      SetTextColor(dc, enabled ? SysColor(COLOR_WINDOWTEXT) : SysColor(COLOR_GRAYTEXT));
      SetBkMode(dc, TRANSPARENT);
      // Undoes the gap's left margin, so the text starts exactly where ButtonTextRoom puts it.
      tr.left += 2;
      DrawTextA(dc, text.c_str(), -1, &tr, room.format);
    }
    EndPaint(w->h, &ps);
    return;
  }
  // Check boxes and radio buttons: a 13 x 13 box or circle, then the text.
  FillRect(dc, &r, bg);
  // Centres the box vertically: a client height of 21 gives top = 4.
  const LONG top = (r.bottom - 13) / 2;
  RECT box{0, top, 13, top + 13};
  const bool radio = k == BS_RADIOBUTTON || k == BS_AUTORADIOBUTTON;
  if (radio) {
    // One letter per pixel: S shadow, D dark shadow, L light, H highlight. Light seems to fall
    // from the upper left, so the dark letters lie there. The map is 12 x 12 and sits at the top
    // left of the 13 x 13 box.
    static const char* const kRadio[12] = {"    SSSS    ", "  SSDDDDSS  ", " SDD    LLH ", " SD      LH ",
                                           "SD        LH", "SD        LH", "SD        LH", "SD        LH",
                                           " SD      LH ", " SLL    LLH ", "  HHLLLLHH  ", "    HHHH    "};
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) {
        COLORREF c;
        switch (kRadio[y][x]) {
          case 'S': c = SysColor(COLOR_BTNSHADOW); break;
          case 'D': c = SysColor(COLOR_3DDKSHADOW); break;
          case 'L': c = SysColor(COLOR_3DLIGHT); break;
          case 'H': c = SysColor(COLOR_BTNHIGHLIGHT); break;
          default: {
            // Inside the ring: the window colour.
            const int dx = 2 * x - 11, dy = 2 * y - 11;
            // Coordinates are doubled so that the centre, 5.5, becomes a whole number. A blank at
            // (0,0) gives 121 + 121 = 242 and is outside the ring, so the pixel keeps the parent's
            // background; one at (5,5) gives 1 + 1 = 2 and is filled. The continue belongs to the
            // x loop and skips the DrawFill.
            if (dx * dx + dy * dy > 100) continue;
            c = enabled ? SysColor(COLOR_WINDOW) : SysColor(COLOR_3DFACE);
          }
        }
        DrawFill(dc, RECT{box.left + x, box.top + y, box.left + x + 1, box.top + y + 1}, c);
      }
    if (s->check == BST_CHECKED) {
      const COLORREF dot = enabled ? SysColor(COLOR_WINDOWTEXT) : SysColor(COLOR_GRAYTEXT);
      // A 2 x 4 and a 4 x 2 rectangle overlap into a 4 x 4 dot without its corners.
      DrawFill(dc, RECT{box.left + 5, box.top + 4, box.left + 7, box.top + 8}, dot);
      DrawFill(dc, RECT{box.left + 4, box.top + 5, box.left + 8, box.top + 7}, dot);
    }
  } else {
    DrawFill(dc, box, enabled ? SysColor(COLOR_WINDOW) : SysColor(COLOR_3DFACE));
    // The edge is drawn over the fill, so it has to come second.
    Sunken(dc, box);
    if (s->check) {
      // The indeterminate state shows a grey tick even on an enabled box; plain checked is black,
      // or grey when disabled.
      const COLORREF c = s->check == BST_INDETERMINATE || !enabled ? SysColor(COLOR_GRAYTEXT) : 0;
      // The tick: seven columns, three pixels tall each.
      static const int kTick[7] = {2, 3, 4, 3, 2, 1, 0};
      for (int i = 0; i < 7; ++i)
        DrawFill(dc, RECT{box.left + 3 + i, box.top + 3 + kTick[i], box.left + 4 + i, box.top + 6 + kTick[i]}, c);
    }
  }
  SetBkMode(dc, TRANSPARENT);
  const TextRoom room = ButtonTextRoom(w);
  RECT tr = room.rect;
  SetTextColor(dc, enabled ? SysColor(COLOR_WINDOWTEXT) : SysColor(COLOR_GRAYTEXT));
  DrawTextA(dc, text.c_str(), -1, &tr, room.format);
  // The focus outline hugs the text, so a box without text shows none.
  if (focused && !text.empty()) {
    RECT calc = tr;
    // DT_CALCRECT draws nothing and shrinks calc to the text's size. The height then centres the
    // outline as DT_VCENTER centres the text: client height 21 and text height 13 give 3 to 18,
    // one pixel more than the text at both ends.
    DrawTextA(dc, text.c_str(), -1, &calc, DT_CALCRECT | DT_SINGLELINE);
    const LONG h = calc.bottom - calc.top;
    FocusRect(dc, RECT{tr.left - 1, (r.bottom - h) / 2 - 1, calc.right + 1, (r.bottom + h) / 2 + 1});
  }
  EndPaint(w->h, &ps);
}

LRESULT ButtonProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<ButtonState>(h);
  switch (msg) {
    case WM_PAINT: PaintButton(w); return 0;
    // The painter fills its whole client area, so reporting the background as erased avoids a
    // separate fill and its flicker.
    case WM_ERASEBKGND: return 1;
    // Tells the dialog code what kind of button this is: which one may be the default, which ones
    // form radio groups, and that a group box takes no input.
    case WM_GETDLGCODE: {
      const DWORD k = Kind(w);
      if (k == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (k == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      if (k == BS_RADIOBUTTON || k == BS_AUTORADIOBUTTON) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (k == BS_GROUPBOX) return DLGC_STATIC;
      return DLGC_BUTTON;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (Kind(w) == BS_GROUPBOX) return 0;
      // With the capture held, moves and the release reach the button even when the mouse has left
      // it.
      SetCapture(h);
      SetFocus(h);
      s->pushed = s->tracking = true;
      Invalidate(w, false);
      return 0;
    case WM_MOUSEMOVE:
      if (s->tracking) {
        RECT r = ClientRect(w);
        // The words are read as signed, because captured coordinates turn negative above or left
        // of the button.
        POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
        bool in = p.x >= 0 && p.y >= 0 && p.x < r.right && p.y < r.bottom;
        // Repaints only when the mouse crosses the button's border, not on each move.
        if (in != s->pushed) s->pushed = in, Invalidate(w, false);
      }
      return 0;
    case WM_LBUTTONUP: {
      // A release without an earlier press on this button is not a click.
      if (!s->tracking) return 0;
      // The pressed state is saved, then cleared, and the capture released before the click is
      // reported, so the parent's handler finds the button at rest. A release outside the button
      // has pushed false and clicks nothing.
      const bool was = s->pushed;
      s->pushed = s->tracking = false;
      ReleaseCapture();
      Invalidate(w, false);
      if (was) ButtonClicked(w);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_SPACE) s->pushed = true, Invalidate(w, false);
      return 0;
    case WM_KEYUP:
      // The space key clicks on release, like the mouse, and only if its press was seen here.
      if (wp == VK_SPACE && s->pushed) {
        s->pushed = false;
        Invalidate(w, false);
        ButtonClicked(w);
      }
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: Invalidate(w, false); return 0;
    case BM_GETCHECK: return static_cast<LRESULT>(s->check);
    case BM_SETCHECK:
      if (s->check != wp) {
        // Values above 2 count as checked, which keeps the check state within 0 to 2. Setting the
        // check tells the parent nothing; BN_CLICKED comes from ButtonClicked alone.
        s->check = wp > 2 ? BST_CHECKED : wp;
        Invalidate(w, false);
      }
      return 0;
    case BM_GETSTATE: return static_cast<LRESULT>(s->check | (s->pushed ? BST_PUSHED : 0));
    case BM_SETSTATE: s->pushed = wp != 0; Invalidate(w, false); return 0;
    case BM_SETSTYLE: {
      std::lock_guard lk(Desktop::current().mu);
      // Only the low 16 bits, the button's own style, are replaced; the general window style bits
      // above them survive.
      w->style = (w->style & ~0xFFFFu) | static_cast<DWORD>(wp & 0xFFFF);
      Invalidate(w, false);
      return 0;
    }
    // Clicks without a press, so the button is not drawn pushed in between.
    case BM_CLICK: ButtonClicked(w); return 0;
    case BM_SETIMAGE: {
      // The former handle goes back to the caller, who stays responsible for it.
      HANDLE old = s->image;
      s->image = reinterpret_cast<HANDLE>(lp);
      Invalidate(w, false);
      return reinterpret_cast<LRESULT>(old);
    }
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- statics ----

struct StaticState : ControlState {
  HANDLE image = nullptr;
};

void PaintStatic(Wnd* w) {
  PAINTSTRUCT ps;
  HDC dc = Paint(w->h, &ps, w);
  auto* s = StateOf<StaticState>(w->h);
  RECT r = ClientRect(w);
  const DWORD type = w->style & SS_TYPEMASK;
  const std::string text = TextOf(w);
  switch (type) {
    // The rectangle and frame types use system colours and do not ask the parent for a brush.
    case SS_BLACKRECT: DrawFill(dc, r, SysColor(COLOR_3DDKSHADOW)); break;
    case SS_GRAYRECT: DrawFill(dc, r, SysColor(COLOR_BTNSHADOW)); break;
    case SS_WHITERECT: DrawFill(dc, r, SysColor(COLOR_BTNHIGHLIGHT)); break;
    case SS_BLACKFRAME: DrawEdge3D(dc, r, SysColor(COLOR_3DDKSHADOW), SysColor(COLOR_3DDKSHADOW)); break;
    case SS_ETCHEDHORZ:
      // An etched line is a shadow row above a highlight row at the top edge, whatever the
      // control's height.
      DrawFill(dc, RECT{r.left, 0, r.right, 1}, SysColor(COLOR_BTNSHADOW));
      DrawFill(dc, RECT{r.left, 1, r.right, 2}, SysColor(COLOR_BTNHIGHLIGHT));
      break;
    case SS_ICON:
    case SS_BITMAP: {
      HBRUSH bg = CtlColor(w, WM_CTLCOLORSTATIC, dc);
      FillRect(dc, &r, bg);
      // A handle that finds no object leaves just the background, so a static whose image is not
      // set yet paints blank.
      if (GdiObject* o = FindObject(s->image)) {
        LONG cx = o->cx, cy = o->cy;
        LONG x = 0, y = 0;
        // Without SS_CENTERIMAGE the image sits in the top left corner. With it, a 32-pixel icon
        // in a 40-pixel client area starts at 4.
        if (w->style & SS_CENTERIMAGE) x = (r.right - cx) / 2, y = (r.bottom - cy) / 2;
        DrawIconAt(dc, static_cast<HICON>(s->image), x, y, cx, cy);
      }
      break;
    }
    default: {
      HBRUSH bg = CtlColor(w, WM_CTLCOLORSTATIC, dc);
      FillRect(dc, &r, bg);
      // An enabled static keeps the colour the parent may have set during CtlColor; only a
      // disabled one overrides it, so this must follow that call.
      if (!Enabled(w)) SetTextColor(dc, SysColor(COLOR_GRAYTEXT));
      SetBkMode(dc, TRANSPARENT);
      TextRoom room = StaticTextRoom(w);
      DrawTextA(dc, text.c_str(), -1, &room.rect, room.format);
    }
  }
  // Drawn last, over whatever the type painted, so the contents do not cover the edge.
  if (w->style & SS_SUNKEN) DrawEdge3D(dc, r, SysColor(COLOR_BTNSHADOW), SysColor(COLOR_BTNHIGHLIGHT));
  EndPaint(w->h, &ps);
}

LRESULT StaticProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<StaticState>(h);
  switch (msg) {
    case WM_PAINT: PaintStatic(w); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_NCHITTEST:
      // Without SS_NOTIFY the static is transparent to the mouse, and a click goes to the window
      // beneath it.
      if (!(w->style & SS_NOTIFY)) return HTTRANSPARENT;
      break;
    case WM_GETDLGCODE: return DLGC_STATIC;
    case WM_LBUTTONDOWN:
      if (w->style & SS_NOTIFY) NotifyParent(w, STN_CLICKED);
      return 0;
    case WM_LBUTTONDBLCLK:
      if (w->style & SS_NOTIFY) NotifyParent(w, STN_DBLCLK);
      return 0;
    case WM_ENABLE: Invalidate(w, false); return 0;
    case STM_SETICON:
    case STM_SETIMAGE: {
      HANDLE old = s->image;
      // STM_SETICON carries the handle in wParam, STM_SETIMAGE in lParam.
      s->image = reinterpret_cast<HANDLE>(msg == STM_SETICON ? wp : lp);
      Invalidate(w, false);
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON:
    case STM_GETIMAGE: return reinterpret_cast<LRESULT>(s->image);
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- edits ----

struct EditState : ControlState {
  // The limit applies to typed characters; WM_SETTEXT may store a longer text.
  std::size_t limit = 30000;
  bool readonly = false;
};

void PaintEdit(Wnd* w) {
  PAINTSTRUCT ps;
  HDC dc = Paint(w->h, &ps, w);
  RECT r = ClientRect(w);
  // A read-only edit takes the static's background colours like a disabled one, but its text turns
  // grey only when the control is really disabled.
  const bool enabled = Enabled(w) && !(w->style & ES_READONLY);
  HBRUSH bg = CtlColor(w, enabled ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC, dc);
  FillRect(dc, &r, bg);
  if (!Enabled(w)) SetTextColor(dc, SysColor(COLOR_GRAYTEXT));
  SetBkMode(dc, TRANSPARENT);
  std::string text = TextOf(w);
  RECT tr{r.left + 1, r.top + 1, r.right - 1, r.bottom};
  UINT f = DT_NOPREFIX | DT_SINGLELINE;
  if (w->style & ES_RIGHT) f |= DT_RIGHT;
  else if (w->style & ES_CENTER) f |= DT_CENTER;
  DrawTextA(dc, text.c_str(), -1, &tr, f);
  // There is no movable insertion point: typing appends and Backspace removes the last character,
  // so the caret belongs at the end.
  if (Desktop::current().focus == w) {
    // The caret after the text.
    SIZE sz{};
    GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &sz);
    // Right-aligned text ends at the right edge, so the caret takes the last pixel column there
    // and no width is needed.
    LONG x = (w->style & ES_RIGHT) ? tr.right - 1 : tr.left + sz.cx;
    DrawFill(dc, RECT{x, tr.top, x + 1, tr.top + sz.cy}, 0);
  }
  EndPaint(w->h, &ps);
}

// Stores a new text and tells the parent. With notify false an unchanged text returns without a
// repaint or message; with true, setting the same text again still sends both notifications.
void EditSet(Wnd* w, std::string text, bool notify) {
  {
    // The lock covers just the comparison and the store. It is released before the parent is told,
    // because its handler runs inside NotifyParent and may come back to this control.
    std::lock_guard lk(Desktop::current().mu);
    if (w->text == text && !notify) return;
    w->text = std::move(text);
  }
  Invalidate(w, false);
  // EN_UPDATE precedes EN_CHANGE; both go out after the text is stored, so a handler reads the new
  // text.
  NotifyParent(w, EN_UPDATE);
  NotifyParent(w, EN_CHANGE);
}

LRESULT EditProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<EditState>(h);
  switch (msg) {
    case WM_PAINT: PaintEdit(w); return 0;
    case WM_ERASEBKGND: return 1;
    // Asks the dialog code to leave characters and arrow keys to the edit instead of using them
    // for navigation.
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_SETTEXT: {
      // Every change of the text tells the parent, the program's own changes too.
      EditSet(w, lp ? reinterpret_cast<LPCSTR>(lp) : "", true);
      return TRUE;
    }
    case WM_LBUTTONDOWN: SetFocus(h); return 0;
    case WM_SETFOCUS:
      Invalidate(w, false);
      NotifyParent(w, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      Invalidate(w, false);
      NotifyParent(w, EN_KILLFOCUS);
      return 0;
    case WM_CHAR: {
      // Read-only blocks typing alone; the program can still set the text.
      if ((w->style & ES_READONLY) || s->readonly) return 0;
      std::string t = TextOf(w);
      const char c = static_cast<char>(wp);
      if (c == VK_BACK) {
        // Backspace on an empty text changes nothing, so no notification is sent.
        if (t.empty()) return 0;
        t.pop_back();
      } else if (static_cast<unsigned char>(c) >= 0x20) {
        // ES_NUMBER filters typed characters down to the digits, so a minus sign is refused as
        // well. Text set by the program is not filtered, which lets an up-down control write a
        // negative number.
        if ((w->style & ES_NUMBER) && (c < '0' || c > '9')) {
          MessageBeep(0);
          return 0;
        }
        // At the limit the character is dropped and the parent hears EN_MAXTEXT instead of
        // EN_CHANGE.
        if (t.size() >= s->limit) {
          NotifyParent(w, EN_MAXTEXT);
          return 0;
        }
        t.push_back(c);
      } else {
        // Other control characters, such as Enter and Tab, are swallowed without a change.
        return 0;
      }
      EditSet(w, t, true);
      return 0;
    }
    // A limit of 0 means the default again, not an edit that accepts nothing.
    case EM_LIMITTEXT: s->limit = wp ? wp : 30000; return 0;
    case EM_SETREADONLY: {
      std::lock_guard lk(Desktop::current().mu);
      if (wp) w->style |= ES_READONLY;
      else w->style &= ~ES_READONLY;
      Invalidate(w, false);
      return TRUE;
    }
    case EM_SETSEL:
    case EM_GETSEL: return 0;
    case WM_ENABLE: Invalidate(w, false); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- list boxes (also the list of a combo box) ----

struct ListState : ControlState {
  std::vector<std::string> items;
  std::vector<LPARAM> data;
  std::vector<bool> sel;
  int cur = -1;
  int top = 0;
};

// Runs the list messages for both list boxes and combo boxes. A combo's CB_ codes arrive already
// translated by ToList; the combo flag then selects the error value and the sort style and rules
// out multiple selection.
LRESULT ListMessage(ListState* s, Wnd* w, UINT msg, WPARAM wp, LPARAM lp, bool combo) {
  const int n = static_cast<int>(s->items.size());
  // The style bits are read as LBS_ flags only for a real list box, since a combo's style uses its
  // own CBS_ flags.
  const bool multi = !combo && (w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL));
  // The index is tested as a signed int, so -1 passed in wParam is refused and not taken for a
  // huge number.
  auto bad = [&](WPARAM i) { return static_cast<int>(i) < 0 || static_cast<int>(i) >= n; };
  const LRESULT err = combo ? CB_ERR : LB_ERR;
  auto add = [&](int at, LPCSTR text) -> LRESULT {
    if (!text) return err;
    // An index outside the list means the end, so inserting at -1 appends.
    if (at < 0 || at > n) at = n;
    const bool sorted = combo ? (w->style & CBS_SORT) : (w->style & LBS_SORT);
    // Sorting applies when the row would go to the end; an explicit index inside the list is
    // obeyed even in a sorted one. The order ignores case, and equal texts go after those already
    // there: "banana" added to "apple", "Cat" lands at 1.
    if (sorted && at == n)
      at = static_cast<int>(std::upper_bound(s->items.begin(), s->items.end(), std::string(text),
                                             [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); }) -
                            s->items.begin());
    s->items.insert(s->items.begin() + at, text);
    s->data.insert(s->data.begin() + at, 0);
    s->sel.insert(s->sel.begin() + at, false);
    // Keeps the selection on the same text: with cur = 1, an insert at 0 or 1 makes it 2.
    if (s->cur >= at) ++s->cur;
    Invalidate(w, false);
    return at;
  };
  switch (msg) {
    case LB_ADDSTRING: return add(n, reinterpret_cast<LPCSTR>(lp));
    case LB_INSERTSTRING: return add(static_cast<int>(wp), reinterpret_cast<LPCSTR>(lp));
    case LB_DELETESTRING:
      if (bad(wp)) return err;
      s->items.erase(s->items.begin() + static_cast<int>(wp));
      s->data.erase(s->data.begin() + static_cast<int>(wp));
      s->sel.erase(s->sel.begin() + static_cast<int>(wp));
      // Deleting the selected row leaves no selection; deleting one above it moves cur up with its
      // text.
      if (s->cur == static_cast<int>(wp)) s->cur = -1;
      else if (s->cur > static_cast<int>(wp)) --s->cur;
      Invalidate(w, false);
      // n was taken before the erase, so this is the number of rows left.
      return n - 1;
    case LB_RESETCONTENT:
      s->items.clear(), s->data.clear(), s->sel.clear();
      s->cur = -1, s->top = 0;
      Invalidate(w, false);
      return 0;
    case LB_GETCOUNT: return n;
    case LB_GETCURSEL:
      if (multi) return s->cur;
      return s->cur;
    case LB_SETCURSEL:
      if (multi) return err;
      // An index outside the list clears the selection either way, but only -1 is a proper request
      // to do so and returns 0; others return the error value. Setting the selection by message
      // does not notify the parent.
      if (static_cast<int>(wp) < -1 || static_cast<int>(wp) >= n) {
        s->cur = -1;
        Invalidate(w, false);
        return static_cast<int>(wp) == -1 ? 0 : err;
      }
      s->cur = static_cast<int>(wp);
      Invalidate(w, false);
      return s->cur;
    case LB_GETTEXT:
      if (bad(wp) || !lp) return err;
      // The terminator is copied too, and no size is passed in: the caller's buffer must hold the
      // length from LB_GETTEXTLEN plus one.
      std::memcpy(reinterpret_cast<char*>(lp), s->items[wp].c_str(), s->items[wp].size() + 1);
      return static_cast<LRESULT>(s->items[wp].size());
    case LB_GETTEXTLEN: return bad(wp) ? err : static_cast<LRESULT>(s->items[wp].size());
    case LB_GETITEMDATA: return bad(wp) ? err : s->data[wp];
    case LB_SETITEMDATA:
      if (bad(wp)) return err;
      s->data[wp] = lp;
      return 0;
    case LB_SETSEL:
      if (!multi) return err;
      // In LB_SETSEL wParam is the new state and lParam the row; row -1 means the whole list and
      // leaves cur alone.
      if (static_cast<int>(lp) == -1) {
        for (std::size_t i = 0; i < s->sel.size(); ++i) s->sel[i] = wp != 0;
      } else {
        if (bad(static_cast<WPARAM>(lp))) return err;
        s->sel[lp] = wp != 0;
        s->cur = static_cast<int>(lp);
      }
      Invalidate(w, false);
      return 0;
    case LB_GETSEL:
      if (bad(wp)) return err;
      // A single-selection list keeps its choice in cur and not in sel, so the answer comes from
      // there.
      return multi ? (s->sel[wp] ? 1 : 0) : (s->cur == static_cast<int>(wp) ? 1 : 0);
    case LB_GETSELCOUNT:
      if (!multi) return err;
      return std::count(s->sel.begin(), s->sel.end(), true);
    case LB_GETSELITEMS: {
      if (!multi || !lp) return err;
      int* out = reinterpret_cast<int*>(lp);
      int k = 0;
      // Stops at wp entries, the room in the caller's array, and returns how many were written.
      for (int i = 0; i < n && k < static_cast<int>(wp); ++i)
        if (s->sel[i]) out[k++] = i;
      return k;
    }
    case LB_GETTOPINDEX: return s->top;
  }
  return err;
}

// Painting, hit testing, item rectangles and the height of a combo's open list share this row
// height and must stay in step.
constexpr UINT kListItemHeight = 13;

// Draws the rows for a list box and for a combo's open list; for the latter w and s are the
// combo's, while the DC and rectangle are the popup's. The caller has filled the background.
void PaintList(Wnd* w, ListState* s, HDC dc, RECT r, bool multi) {
  const bool enabled = Enabled(w);
  SetBkMode(dc, TRANSPARENT);
  // At least one row counts as visible, so the scrolling below also works in an area lower than a
  // row.
  const int rows = std::max<int>(1, (r.bottom - r.top) / static_cast<int>(kListItemHeight));
  // Scrolls just enough to show the current row. An area of 65 pixels holds 5 rows: with top = 0
  // and cur = 7, top becomes 3 and rows 3 to 7 show. Mouse hits are computed from the top left
  // behind here.
  if (s->cur >= 0 && s->cur < s->top) s->top = s->cur;
  if (s->cur >= s->top + rows) s->top = s->cur - rows + 1;
  // A last row that fits only in part is still drawn.
  for (int i = s->top, y = r.top; i < static_cast<int>(s->items.size()) && y < r.bottom; ++i, y += kListItemHeight) {
    RECT ir{r.left, y, r.right, y + static_cast<LONG>(kListItemHeight)};
    const bool selected = multi ? s->sel[i] : i == s->cur;
    // A disabled list shows its selected row without the highlight, in grey like the others.
    if (selected && enabled) {
      DrawFill(dc, ir, SysColor(COLOR_HIGHLIGHT));
      SetTextColor(dc, SysColor(COLOR_HIGHLIGHTTEXT));
    } else {
      SetTextColor(dc, enabled ? SysColor(COLOR_WINDOWTEXT) : SysColor(COLOR_GRAYTEXT));
    }
    RECT tr{ir.left + 2, ir.top, ir.right, ir.bottom};
    DrawTextA(dc, s->items[i].c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
  }
}

LRESULT ListBoxProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<ListState>(h);
  const bool multi = (w->style & (LBS_MULTIPLESEL | LBS_EXTENDEDSEL)) != 0;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = Paint(h, &ps, w);
      RECT r = ClientRect(w);
      HBRUSH bg = CtlColor(w, WM_CTLCOLORLISTBOX, dc);
      FillRect(dc, &r, bg);
      PaintList(w, s, dc, r, multi);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      SetFocus(h);
      // With top = 3, a click at y = 30 hits row 3 + 30 / 13 = 5. A click below the last row is
      // ignored after taking the focus.
      const int i = s->top + static_cast<SHORT>(HIWORD(lp)) / static_cast<int>(kListItemHeight);
      if (i < 0 || i >= static_cast<int>(s->items.size())) return 0;
      if (multi) {
        // In an extended list a plain click selects the row alone and Ctrl toggles it. In a plain
        // multiple-selection list each click toggles.
        if (w->style & LBS_EXTENDEDSEL && !(GetKeyState(VK_CONTROL) & 0x8000))
          std::fill(s->sel.begin(), s->sel.end(), false), s->sel[i] = true;
        else
          s->sel[i] = !s->sel[i];
        s->cur = i;
      } else {
        s->cur = i;
      }
      Invalidate(w, false);
      // The notification is sent even when the click did not change the selection, but only for a
      // list with LBS_NOTIFY.
      if (w->style & LBS_NOTIFY) NotifyParent(w, msg == WM_LBUTTONDBLCLK ? LBN_DBLCLK : LBN_SELCHANGE);
      return 0;
    }
    case WM_KEYDOWN: {
      // The keys move a single selection only.
      if (multi || s->items.empty()) return 0;
      int i = s->cur;
      // Without a selection (cur = -1), both keys end on row 0. At either end the row stays, and
      // then no notification is sent.
      if (wp == VK_DOWN) i = std::min<int>(i + 1, static_cast<int>(s->items.size()) - 1);
      else if (wp == VK_UP) i = std::max(i - 1, 0);
      else return 0;
      if (i != s->cur) {
        s->cur = i;
        Invalidate(w, false);
        if (w->style & LBS_NOTIFY) NotifyParent(w, LBN_SELCHANGE);
      }
      return 0;
    }
    case WM_ENABLE: Invalidate(w, false); return 0;
    case LB_GETITEMRECT: {
      // Rows are kListItemHeight high from the top row shown; a row scrolled out lies outside the client.
      if (!lp || static_cast<int>(wp) < 0 || static_cast<int>(wp) >= static_cast<int>(s->items.size())) return LB_ERR;
      const RECT client = ClientRect(w);
      // With top = 3, row 5 starts at 26 and row 1 at -26.
      const LONG top = (static_cast<LONG>(wp) - s->top) * static_cast<LONG>(kListItemHeight);
      *reinterpret_cast<RECT*>(lp) = RECT{client.left, top, client.right, top + static_cast<LONG>(kListItemHeight)};
      return 0;
    }
  }
  // List messages in this range without a case of their own in ListMessage get its error value and
  // not the default procedure.
  if (msg >= LB_ADDSTRING && msg <= LB_SETITEMDATA) return ListMessage(s, w, msg, wp, lp, false);
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- combo boxes (drop-down lists) ----

struct ComboState : ListState {
  HWND drop = nullptr;  // the open list
  LONG drop_height = 0;  // the template's height: the closed box and its open list
};

constexpr LONG kComboHeight = 21;  // a closed drop-down list

// CB_* to the matching LB_* message.
UINT ToList(UINT msg) {
  // Returns 0 for a message with no list counterpart, which ComboProc then passes to the default
  // procedure.
  switch (msg) {
    case CB_ADDSTRING: return LB_ADDSTRING;
    case CB_DELETESTRING: return LB_DELETESTRING;
    case CB_GETCOUNT: return LB_GETCOUNT;
    case CB_GETCURSEL: return LB_GETCURSEL;
    case CB_GETLBTEXT: return LB_GETTEXT;
    case CB_GETLBTEXTLEN: return LB_GETTEXTLEN;
    case CB_INSERTSTRING: return LB_INSERTSTRING;
    case CB_RESETCONTENT: return LB_RESETCONTENT;
    case CB_SETCURSEL: return LB_SETCURSEL;
    case CB_GETITEMDATA: return LB_GETITEMDATA;
    case CB_SETITEMDATA: return LB_SETITEMDATA;
  }
  return 0;
}

// Closes the open list, or does nothing when there is none, so callers need not check first.
void CloseDrop(Wnd* combo, ComboState* s, bool chose) {
  HWND drop = s->drop;
  if (!drop) return;
  // Cleared before the window is destroyed, so a message handled during the destruction sees the
  // list as closed and does not destroy it twice.
  s->drop = nullptr;
  ReleaseCapture();
  DestroyWindow(drop);
  NotifyParent(combo, CBN_CLOSEUP);
  (void)chose;
}

LRESULT ComboListProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  Wnd* combo = w->owner ? nullptr : nullptr;
  // The popup finds its combo by the handle in its user data. OpenDrop stores that only after the
  // window is created, so messages sent during creation take the default path.
  combo = W(reinterpret_cast<HWND>(w->user_data));
  if (!combo) return DefWindowProcA(h, msg, wp, lp);
  auto* s = StateOf<ComboState>(combo->h);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      SelectObject(dc, combo->font ? combo->font : DialogFont());
      RECT r = ClientRect(w);
      DrawFill(dc, r, SysColor(COLOR_WINDOW));
      // The combo's window and state are passed, since the popup itself keeps none.
      PaintList(combo, s, dc, r, false);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    // A click in the list must not activate the popup, so the active window stays as it was.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_LBUTTONUP:
    case WM_LBUTTONDOWN: {
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      RECT r = ClientRect(w);
      // The popup holds the capture, so clicks elsewhere arrive here as well. A press outside
      // closes the list. A release outside is ignored: the click that opened the list on the combo
      // ends with one, and it would otherwise close at once.
      if (p.x < 0 || p.y < 0 || p.x >= r.right || p.y >= r.bottom) {
        if (msg == WM_LBUTTONDOWN) CloseDrop(combo, s, false);
        return 0;
      }
      // The row is chosen on release, not on press.
      if (msg == WM_LBUTTONDOWN) return 0;
      const int i = s->top + p.y / static_cast<int>(kListItemHeight);
      // Compared before cur is overwritten. A release below the last row closes the list and keeps
      // the old choice.
      const bool changed = i >= 0 && i < static_cast<int>(s->items.size()) && i != s->cur;
      if (i >= 0 && i < static_cast<int>(s->items.size())) s->cur = i;
      // The list is closed before the parent hears of the choice, so CBN_CLOSEUP precedes
      // CBN_SELCHANGE and CBN_SELENDOK. CBN_SELENDOK is sent even when the same row was picked
      // again.
      CloseDrop(combo, s, true);
      Invalidate(combo, false);
      if (changed) NotifyParent(combo, CBN_SELCHANGE);
      NotifyParent(combo, CBN_SELENDOK);
      return 0;
    }
    case WM_KEYDOWN:
      if (wp == VK_ESCAPE) CloseDrop(combo, s, false);
      return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

void OpenDrop(Wnd* w, ComboState* s) {
  if (s->drop) return;
  // Sent before the rows are counted, so a parent may fill the list in its CBN_DROPDOWN handler
  // and the popup is sized for the new rows.
  NotifyParent(w, CBN_DROPDOWN);
  RECT sr;
  GetWindowRect(w->h, &sr);
  // The rows that fit in the template's height below the closed box, less two border pixels: a
  // height of 100 gives (100 - 21 - 2) / 13 = 5, and at least 1.
  const int fit = std::max<int>(1, static_cast<int>((s->drop_height - kComboHeight - 2) / static_cast<LONG>(kListItemHeight)));
  // The list shrinks to its contents: with room for 5, three items give 3 rows, twenty give 5 and
  // none gives 1 empty row.
  const int rows = std::clamp<int>(static_cast<int>(s->items.size()), 1, fit);
  HWND drop = CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, "ComboLBox", "", WS_POPUP | WS_BORDER, sr.left,
                              sr.bottom, sr.right - sr.left, rows * static_cast<int>(kListItemHeight) + 2, w->h, nullptr,
                              nullptr, nullptr);
  if (!drop) return;
  // Must be set before the window is shown, as the popup's painting needs it to find the rows.
  SetWindowLongPtrA(drop, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(w->h));
  s->drop = drop;
  // Shows the popup without activating it, so the combo keeps the keyboard focus.
  ShowWindow(drop, SW_SHOWNA);
  // Lets the popup see a press anywhere, which is how it closes on a click outside.
  SetCapture(drop);
}

LRESULT ComboProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<ComboState>(h);
  switch (msg) {
    case WM_CREATE: {
      // The window is the closed box; the rest of the template's height is for the open list.
      std::lock_guard lk(Desktop::current().mu);
      // A template height of 100 is saved as drop_height and the window cut down to 21. The saving
      // must come first, since the cut loses the number.
      s->drop_height = w->rect.bottom - w->rect.top;
      w->rect.bottom = w->rect.top + kComboHeight;
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = Paint(h, &ps, w);
      RECT r = ClientRect(w);
      const LONG ch = kComboHeight;
      RECT box{0, 0, r.right, std::min<LONG>(r.bottom, ch)};
      const bool enabled = Enabled(w);
      HBRUSH bg = CtlColor(w, WM_CTLCOLOREDIT, dc);
      FillRect(dc, &box, enabled ? bg : GetSysColorBrush(COLOR_3DFACE));
      Sunken(dc, box);
      // The arrow button is 16 pixels wide and lies inside the two-pixel sunken edge. While the
      // list is open it is drawn pressed.
      RECT btn{box.right - 18, 2, box.right - 2, box.bottom - 2};
      DrawFill(dc, btn, SysColor(COLOR_3DFACE));
      Raised(dc, btn, s->drop != nullptr, false);
      Arrow(dc, btn, 1, enabled ? 0 : SysColor(COLOR_GRAYTEXT));
      RECT tr{3, 3, btn.left - 1, box.bottom - 3};
      SetBkMode(dc, TRANSPARENT);
      // With the focus, the closed box shows its choice highlighted, like a selected row.
      if (Desktop::current().focus == w && enabled) {
        DrawFill(dc, tr, SysColor(COLOR_HIGHLIGHT));
        SetTextColor(dc, SysColor(COLOR_HIGHLIGHTTEXT));
      } else {
        SetTextColor(dc, enabled ? SysColor(COLOR_WINDOWTEXT) : SysColor(COLOR_GRAYTEXT));
      }
      // Without a selection the text field stays empty.
      if (s->cur >= 0 && s->cur < static_cast<int>(s->items.size())) {
        RECT t2{tr.left + 1, tr.top, tr.right, tr.bottom};
        DrawTextA(dc, s->items[s->cur].c_str(), -1, &t2, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      }
      if (Desktop::current().focus == w && enabled) FocusRect(dc, tr);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
      SetFocus(h);
      // A press on the box toggles the list.
      if (s->drop) CloseDrop(w, s, false);
      else OpenDrop(w, s);
      Invalidate(w, false);
      return 0;
    case WM_KEYDOWN: {
      if (s->items.empty()) return 0;
      int i = s->cur;
      // The arrow keys change the choice without opening the list, clamped at both ends, and
      // notify the parent only on a real change.
      if (wp == VK_DOWN) i = std::min<int>(i + 1, static_cast<int>(s->items.size()) - 1);
      else if (wp == VK_UP) i = std::max(i - 1, 0);
      else return 0;
      if (i != s->cur) {
        s->cur = i;
        Invalidate(w, false);
        NotifyParent(w, CBN_SELCHANGE);
      }
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: Invalidate(w, false); return 0;
    case WM_DESTROY:
      // The popup is a separate window, so it is closed together with its combo.
      if (s->drop) CloseDrop(w, s, false);
      return 0;
    case CB_SHOWDROPDOWN:
      if (wp) OpenDrop(w, s);
      else CloseDrop(w, s, false);
      return TRUE;
    case CB_GETDROPPEDSTATE: return s->drop != nullptr;
    case CB_FINDSTRINGEXACT: {
      if (!lp) return CB_ERR;
      const std::string want = Lower(reinterpret_cast<LPCSTR>(lp));
      const int n = static_cast<int>(s->items.size());
      // The search begins after the row given and wraps round, so that row comes last: with 4 rows
      // and wParam 2 the order is 3, 0, 1, 2. A wParam of -1 begins at row 0. Case is ignored, but
      // the whole text must match.
      int start = static_cast<int>(wp) + 1;
      for (int k = 0; k < n; ++k) {
        const int i = ((start < 0 ? 0 : start) + k) % n;
        if (Lower(s->items[i]) == want) return i;
      }
      return CB_ERR;
    }
  }
  if (UINT lm = ToList(msg)) return ListMessage(s, w, lm, wp, lp, true);
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- tab controls ----

struct TabState : ControlState {
  std::vector<std::string> items;
  int cur = -1;
};

// The height of the tab strip; the body starts below it. TabRects, painting and TCM_ADJUSTRECT all
// build on it.
constexpr LONG kTabHeight = 20;

// Measures the tabs with the window's font on a temporary DC. Each is its text's width plus 12,
// side by side from x = 2: texts 30 and 40 wide give 2-44 and 44-96. Painting, clicks and
// TCM_GETITEMRECT use these rectangles, without the growth of the current tab.
std::vector<RECT> TabRects(Wnd* w, TabState* s) {
  std::vector<RECT> out;
  HDC dc = GetDC(w->h);
  if (w->font) SelectObject(dc, w->font);
  LONG x = 2;
  for (auto& t : s->items) {
    SIZE sz{};
    GetTextExtentPoint32A(dc, t.c_str(), static_cast<int>(t.size()), &sz);
    out.push_back(RECT{x, 2, x + sz.cx + 12, kTabHeight});
    x += sz.cx + 12;
  }
  ReleaseDC(w->h, dc);
  return out;
}

LRESULT TabProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<TabState>(h);
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = Paint(h, &ps, w);
      RECT r = ClientRect(w);
      DrawFill(dc, r, SysColor(COLOR_3DFACE));
      RECT body{0, kTabHeight, r.right, r.bottom};
      // The body's frame comes before the tabs, so the current tab can cover a piece of its top
      // edge.
      Raised(dc, body, false, false);
      auto rects = TabRects(w, s);
      SetBkMode(dc, TRANSPARENT);
      const bool enabled = Enabled(w);
      for (std::size_t i = 0; i < rects.size(); ++i) {
        RECT t = rects[i];
        const bool sel = static_cast<int>(i) == s->cur;
        // The current tab grows by two pixels to the left, right and top. Its bottom reaches 21,
        // one pixel into the body that starts at 20, which hides the edge there and makes tab and
        // body look joined.
        if (sel) t = RECT{t.left - 2, t.top - 2, t.right + 2, t.bottom + 1};
        DrawFill(dc, t, SysColor(COLOR_3DFACE));
        // Highlight on the left, top and upper left corner pixel, then shadow and dark shadow on
        // the right. The skipped pixels round the top corners.
        DrawFill(dc, RECT{t.left, t.top + 2, t.left + 1, t.bottom}, SysColor(COLOR_BTNHIGHLIGHT));
        DrawFill(dc, RECT{t.left + 2, t.top, t.right - 2, t.top + 1}, SysColor(COLOR_BTNHIGHLIGHT));
        DrawFill(dc, RECT{t.left + 1, t.top + 1, t.left + 2, t.top + 2}, SysColor(COLOR_BTNHIGHLIGHT));
        DrawFill(dc, RECT{t.right - 2, t.top + 2, t.right - 1, t.bottom}, SysColor(COLOR_BTNSHADOW));
        DrawFill(dc, RECT{t.right - 1, t.top + 2, t.right, t.bottom}, SysColor(COLOR_3DDKSHADOW));
        DrawFill(dc, RECT{t.right - 2, t.top + 1, t.right - 1, t.top + 2}, SysColor(COLOR_3DDKSHADOW));
        SetTextColor(dc, enabled ? SysColor(COLOR_BTNTEXT) : SysColor(COLOR_GRAYTEXT));
        RECT tr{t.left, t.top + 1, t.right, t.bottom};
        DrawTextA(dc, s->items[i].c_str(), -1, &tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        if (sel && Desktop::current().focus == w) FocusRect(dc, RECT{tr.left + 3, tr.top + 2, tr.right - 3, tr.bottom - 2});
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN: {
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      auto rects = TabRects(w, s);
      for (std::size_t i = 0; i < rects.size(); ++i) {
        const RECT& t = rects[i];
        // Skips tabs not hit and the current one, so clicking the current tab sends nothing.
        if (p.x < t.left || p.x >= t.right || p.y < 0 || p.y >= t.bottom || static_cast<int>(i) == s->cur) continue;
        Wnd* parent = w->parent;
        NMHDR nm{h, w->id, TCN_SELCHANGING};
        // A non-zero answer to TCN_SELCHANGING vetoes the change. At that moment the old tab is
        // still current; when TCN_SELCHANGE goes out, the new one is.
        if (parent && Send(parent, WM_NOTIFY, w->id, reinterpret_cast<LPARAM>(&nm))) return 0;
        s->cur = static_cast<int>(i);
        Invalidate(w, false);
        nm.code = TCN_SELCHANGE;
        if (parent) Send(parent, WM_NOTIFY, w->id, reinterpret_cast<LPARAM>(&nm));
        return 0;
      }
      return 0;
    }
    case TCM_INSERTITEMA: {
      const auto* it = reinterpret_cast<const TCITEMA*>(lp);
      if (!it) return -1;
      // An index past the end appends, and a negative one inserts in front.
      const int at = std::clamp<int>(static_cast<int>(wp), 0, static_cast<int>(s->items.size()));
      // An item without text still gets an entry, with an empty caption.
      s->items.insert(s->items.begin() + at, (it->mask & TCIF_TEXT) && it->pszText ? it->pszText : "");
      if (s->cur < 0) s->cur = 0;
      else if (s->cur >= at && s->items.size() > 1) ++s->cur;
      Invalidate(w, false);
      return at;
    }
    case TCM_GETITEMCOUNT: return static_cast<LRESULT>(s->items.size());
    case TCM_GETITEMA: {
      auto* it = reinterpret_cast<TCITEMA*>(lp);
      // wParam is unsigned here, so -1 fails the upper bound as well.
      if (!it || wp >= s->items.size()) return FALSE;
      if ((it->mask & TCIF_TEXT) && it->pszText && it->cchTextMax > 0) {
        // Cuts the text to leave room for the terminator: cchTextMax = 5 turns "General" into
        // "Gene".
        const std::size_t n = std::min(s->items[wp].size(), static_cast<std::size_t>(it->cchTextMax - 1));
        std::memcpy(it->pszText, s->items[wp].data(), n);
        it->pszText[n] = 0;
      }
      return TRUE;
    }
    case TCM_GETITEMRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      auto rects = TabRects(w, s);
      if (!r || wp >= rects.size()) return FALSE;
      *r = rects[wp];
      return TRUE;
    }
    case TCM_DELETEALLITEMS: s->items.clear(); s->cur = -1; Invalidate(w, false); return TRUE;
    case TCM_GETCURSEL: return s->cur;
    case TCM_SETCURSEL: {
      const int old = s->cur;
      // A bad index leaves the current tab alone. A good one returns the former index, and the
      // parent gets no notification.
      if (static_cast<int>(wp) < 0 || static_cast<int>(wp) >= static_cast<int>(s->items.size())) return -1;
      s->cur = static_cast<int>(wp);
      Invalidate(w, false);
      return old;
    }
    case TCM_ADJUSTRECT: {
      auto* r = reinterpret_cast<RECT*>(lp);
      if (!r) return 0;
      // A non-zero wParam turns a display area into the window rectangle around it; zero goes the
      // other way. A window of 0,0-200,100 has the display area 2,22-198,98. The two branches must
      // stay exact inverses.
      if (wp) r->top -= kTabHeight + 2, r->left -= 2, r->right += 2, r->bottom += 2;
      else r->top += kTabHeight + 2, r->left += 2, r->right -= 2, r->bottom -= 2;
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: Invalidate(w, false); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// Tells a control's parent of a scroll: the code in the low word, the signed position in the high word.
void ScrollNotify(Wnd* w, bool vertical, WORD code, int pos) {
  // Only 16 bits of the position fit in the message, so a parent that uses larger values has to
  // ask the control, whose handle comes in lParam.
  if (Wnd* parent = w->parent)
    Send(parent, vertical ? WM_VSCROLL : WM_HSCROLL, MAKELONG(code, static_cast<WORD>(static_cast<SHORT>(pos))),
         reinterpret_cast<LPARAM>(w->h));
}

// ---- up-down controls ----

struct UpDownState : ControlState {
  int lower = 100, upper = 0;  // the control's default range runs from 100 down to 0
  int pos = 0;
  HWND buddy = nullptr;
  int pressed = -1;  // 0 up/right, 1 down/left
};

// Clamps to the range whichever way it runs: lower = 100, upper = 0 and pos = 120 give 100. With
// UDS_SETBUDDYINT the number is also written to the buddy, and an edit there tells its parent of
// the change.
void UpDownSetPos(Wnd* w, UpDownState* s, int pos) {
  const int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
  s->pos = std::clamp(pos, lo, hi);
  if (s->buddy && (w->style & UDS_SETBUDDYINT)) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", s->pos);
    SetWindowTextA(s->buddy, buf);
  }
}

// The buddy's number, when it holds one: the control takes it as its position.
void UpDownReadBuddy(Wnd* w, UpDownState* s) {
  // Without UDS_SETBUDDYINT the buddy's text is not the position, so it is neither read nor
  // written.
  if (!s->buddy || !(w->style & UDS_SETBUDDYINT)) return;
  char buf[32] = {};
  GetWindowTextA(s->buddy, buf, sizeof buf);
  char* end = nullptr;
  long v = std::strtol(buf, &end, 10);
  // Leading digits suffice: "12abc" gives 12. A text without a number keeps the former position.
  // The value is not clamped, so callers have to check it against the range.
  if (end != buf) s->pos = static_cast<int>(v);
}

void UpDownStep(Wnd* w, UpDownState* s, bool up) {
  // A number typed into the buddy becomes the base of the step, so this has to come first.
  UpDownReadBuddy(w, s);
  // "Up" moves toward the upper bound, whichever way the range runs.
  const int delta = (s->upper >= s->lower) == up ? 1 : -1;
  // With the default range, lower = 100 and upper = 0, "up" has delta -1: from 40 it goes to 39.
  int pos = s->pos + delta;
  const int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
  // At the end of the range the step is dropped without a notification, unless UDS_WRAP carries it
  // to the other end: in 0 to 10, up from 10 gives 0.
  if (pos < lo || pos > hi) {
    if (!(w->style & UDS_WRAP)) return;
    pos = pos < lo ? hi : lo;
  }
  UpDownSetPos(w, s, pos);
  Invalidate(w, false);
  // Sent after the buddy has its new text, so the parent reads matching values from both.
  ScrollNotify(w, !(w->style & UDS_HORZ), SB_THUMBPOSITION, s->pos);
}

LRESULT UpDownProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<UpDownState>(h);
  const bool horz = (w->style & UDS_HORZ) != 0;
  switch (msg) {
    case WM_CREATE:
      if (w->style & UDS_AUTOBUDDY) {
        Wnd* parent = w->parent;
        std::lock_guard lk(Desktop::current().mu);
        // The buddy is the sibling just before this control in the parent's list. A control that
        // comes first gets none.
        auto it = std::find(parent->children.begin(), parent->children.end(), w);
        if (it != parent->children.begin()) s->buddy = (*(it - 1))->h;
      }
      if (s->buddy && (w->style & (UDS_ALIGNRIGHT | UDS_ALIGNLEFT))) {
        // Attached to the buddy's side, the buddy narrowed by the control's width.
        Wnd* b = W(s->buddy);
        // A copy from before the buddy is narrowed; the control's rectangle is built from it.
        RECT br = b->rect;
        const LONG cw = w->rect.right - w->rect.left;
        if (w->style & UDS_ALIGNRIGHT) {
          // Control and buddy overlap by two pixels, so that the edges merge. A buddy at 10-60 and
          // a control 17 wide give a buddy of 10-45 and a control at 43-60: together they take up
          // the buddy's former width.
          b->rect.right -= cw - 2;
          w->rect = RECT{b->rect.right - 2, br.top, b->rect.right - 2 + cw, br.bottom};
        } else {
          b->rect.left += cw - 2;
          w->rect = RECT{br.left, br.top, br.left + cw, br.bottom};
        }
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = Paint(h, &ps, w);
      RECT r = ClientRect(w);
      const bool enabled = Enabled(w);
      // a is the up or right half and b the down or left half, matching the 0 and 1 of pressed.
      RECT a = horz ? RECT{r.right / 2, 0, r.right, r.bottom} : RECT{0, 0, r.right, r.bottom / 2};
      RECT b = horz ? RECT{0, 0, r.right / 2, r.bottom} : RECT{0, r.bottom / 2, r.right, r.bottom};
      for (int i = 0; i < 2; ++i) {
        RECT x = i == 0 ? a : b;
        DrawFill(dc, x, SysColor(COLOR_3DFACE));
        Raised(dc, x, s->pressed == i, false);
        // Turns the half's index into an Arrow direction: right (3) and left (2) for a horizontal
        // control, up (0) and down (1) otherwise.
        Arrow(dc, x, horz ? (i == 0 ? 3 : 2) : i, enabled ? 0 : SysColor(COLOR_GRAYTEXT));
      }
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {  // a quick second click steps again
      RECT r = ClientRect(w);
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      const bool up = horz ? p.x >= r.right / 2 : p.y < r.bottom / 2;
      s->pressed = up ? 0 : 1;
      SetCapture(h);
      Invalidate(w, false);
      // The step happens on the press. The release only ends the scroll with SB_ENDSCROLL.
      UpDownStep(w, s, up);
      return 0;
    }
    case WM_LBUTTONUP:
      if (s->pressed >= 0) {
        s->pressed = -1;
        ReleaseCapture();
        Invalidate(w, false);
        ScrollNotify(w, !horz, SB_ENDSCROLL, s->pos);
      }
      return 0;
    case UDM_SETRANGE:
      // The upper bound is in the low word and the lower in the high word, both signed, so a range
      // may be negative or run backwards.
      s->upper = static_cast<SHORT>(LOWORD(lp));
      s->lower = static_cast<SHORT>(HIWORD(lp));
      return 0;
    case UDM_SETRANGE32: s->lower = static_cast<int>(wp), s->upper = static_cast<int>(lp); return 0;
    case UDM_GETRANGE: return MAKELONG(static_cast<WORD>(s->upper), static_cast<WORD>(s->lower));
    case UDM_GETRANGE32:
      if (wp) *reinterpret_cast<int*>(wp) = s->lower;
      if (lp) *reinterpret_cast<int*>(lp) = s->upper;
      return 0;
    case UDM_SETPOS: {
      const int old = s->pos;
      // A position set by message is clamped and passed to the buddy, but the parent gets no
      // scroll message. No repaint is needed, since the control does not draw its position.
      UpDownSetPos(w, s, static_cast<SHORT>(LOWORD(lp)));
      return static_cast<WORD>(static_cast<SHORT>(old));
    }
    case UDM_SETPOS32: {
      const int old = s->pos;
      UpDownSetPos(w, s, static_cast<int>(lp));
      return old;
    }
    case UDM_GETPOS: {
      UpDownReadBuddy(w, s);
      const int lo = std::min(s->lower, s->upper), hi = std::max(s->lower, s->upper);
      const bool bad = s->pos < lo || s->pos > hi;
      // The low word is the clamped position; a high word of 1 reports that the real one was out
      // of range. With 0 to 100 and "150" in the buddy, the answer is 100 with the flag set.
      return MAKELONG(static_cast<WORD>(static_cast<SHORT>(std::clamp(s->pos, lo, hi))), bad ? 1 : 0);
    }
    // Unlike UDM_GETPOS, this returns a number typed out of range as it is.
    case UDM_GETPOS32: UpDownReadBuddy(w, s); return s->pos;
    case UDM_SETBUDDY: {
      HWND old = s->buddy;
      // Only records the buddy; moving next to it happens in WM_CREATE alone.
      s->buddy = reinterpret_cast<HWND>(wp);
      return reinterpret_cast<LRESULT>(old);
    }
    case UDM_GETBUDDY: return reinterpret_cast<LRESULT>(s->buddy);
    case WM_ENABLE: Invalidate(w, false); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// ---- trackbars ----

struct TrackState : ControlState {
  int min = 0, max = 100, pos = 0, freq = 1, page = 20, line = 1;
  bool dragging = false;
};

// The channel's extent (start and end of the thumb's travel) along the bar.
std::pair<LONG, LONG> Travel(Wnd* w) {
  RECT r = ClientRect(w);
  const bool vert = (w->style & TBS_VERT) != 0;
  const LONG len = vert ? r.bottom : r.right;
  // The travel keeps 13 pixels clear at both ends: a bar of 100 gives 13 to 87. The lower bound of
  // 14 keeps the end past the start on a tiny bar, so the travel never has zero length.
  return {13, std::max<LONG>(14, len - 13)};
}

LONG ThumbAt(Wnd* w, TrackState* s) {
  auto [a, b] = Travel(w);
  // An empty or reversed range puts the thumb at the start and avoids a division by zero.
  if (s->max <= s->min) return a;
  // The product is taken in 64 bits, as a wide range would overflow 32. On a travel of 13 to 87
  // with range 0 to 100, position 50 lies at 13 + 74 * 50 / 100 = 50.
  return a + static_cast<LONG>(static_cast<long long>(b - a) * (s->pos - s->min) / (s->max - s->min));
}

void TrackNotify(Wnd* w, TrackState* s, WORD code) { ScrollNotify(w, (w->style & TBS_VERT) != 0, code, s->pos); }

LRESULT TrackProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  Wnd* w = W(h);
  if (!w) return 0;
  auto* s = StateOf<TrackState>(h);
  const bool vert = (w->style & TBS_VERT) != 0;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = Paint(h, &ps, w);
      RECT r = ClientRect(w);
      HBRUSH bg = CtlColor(w, WM_CTLCOLORSTATIC, dc);
      FillRect(dc, &r, bg);
      auto [a, b] = Travel(w);
      // Slightly before the middle, which leaves room for the ticks on the far side.
      const LONG mid = (vert ? r.right : r.bottom) / 2 - 2;
      // The channel runs 5 pixels past the travel at both ends, so the thumb stays over it at the
      // extremes.
      RECT channel = vert ? RECT{mid - 2, a - 5, mid + 2, b + 5} : RECT{a - 5, mid - 2, b + 5, mid + 2};
      Sunken(dc, channel);
      if ((w->style & TBS_AUTOTICKS) && !(w->style & TBS_NOTICKS) && s->max > s->min) {
        // A step below 1 would keep the loop from ending.
        const int step = std::max(1, s->freq);
        for (int v = s->min; v <= s->max; v += step) {
          // The same formula as ThumbAt, so the thumb's centre lands exactly on a tick.
          const LONG at = a + static_cast<LONG>(static_cast<long long>(b - a) * (v - s->min) / (s->max - s->min));
          RECT tick = vert ? RECT{mid + 9, at, mid + 12, at + 1} : RECT{at, mid + 9, at + 1, mid + 12};
          DrawFill(dc, tick, 0);
        }
      }
      const LONG t = ThumbAt(w, s);
      // The thumb is 11 pixels long, centred on its position, and 16 across the bar.
      RECT thumb = vert ? RECT{mid - 8, t - 5, mid + 8, t + 6} : RECT{t - 5, mid - 8, t + 6, mid + 8};
      DrawFill(dc, thumb, SysColor(COLOR_3DFACE));
      // A disabled bar's thumb has a face checkered with the highlight colour, as the classic look draws it.
      if (!Enabled(w))
        for (LONG y = thumb.top + 2; y < thumb.bottom - 2; ++y)
          for (LONG x = thumb.left + 2 + (y - thumb.top) % 2; x < thumb.right - 2; x += 2)
            DrawFill(dc, RECT{x, y, x + 1, y + 1}, SysColor(COLOR_BTNHIGHLIGHT));
      // The edges are drawn after the face and its pattern, so they stay whole.
      Raised(dc, thumb, false, false);
      if (Desktop::current().focus == w) FocusRect(dc, r);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE: {
      // Moves count only during a drag; a press starts one and at once moves the thumb to the
      // mouse.
      if (msg == WM_MOUSEMOVE && !s->dragging) return 0;
      POINT p{static_cast<SHORT>(LOWORD(lp)), static_cast<SHORT>(HIWORD(lp))};
      if (msg == WM_LBUTTONDOWN) {
        SetFocus(h);
        SetCapture(h);
        s->dragging = true;
      }
      auto [a, b] = Travel(w);
      // Dragging past either end holds the thumb there.
      const LONG at = std::clamp<LONG>(vert ? p.y : p.x, a, b);
      // The inverse of ThumbAt. Half the travel is added before the division, so the result is the
      // nearest position and not the one below: at 87 on a travel of 13 to 87 with range 0 to 100,
      // (7400 + 37) / 74 = 100.
      const int pos = s->min + static_cast<int>((static_cast<long long>(at - a) * (s->max - s->min) + (b - a) / 2) /
                                                std::max<LONG>(1, b - a));
      // Several pixels may map to one position, so the parent hears only of real changes.
      if (pos != s->pos) {
        s->pos = pos;
        Invalidate(w, false);
        TrackNotify(w, s, TB_THUMBTRACK);
      }
      return 0;
    }
    case WM_LBUTTONUP:
      if (s->dragging) {
        s->dragging = false;
        ReleaseCapture();
        // A release reports the final position and then the end of tracking, even when the thumb
        // did not move.
        TrackNotify(w, s, TB_THUMBPOSITION);
        TrackNotify(w, s, TB_ENDTRACK);
      }
      return 0;
    case WM_KEYDOWN: {
      int pos = s->pos;
      // Down and right raise the position, and up and left lower it, whichever way the bar lies.
      if (wp == VK_DOWN || wp == VK_RIGHT) pos += s->line;
      else if (wp == VK_UP || wp == VK_LEFT) pos -= s->line;
      else if (wp == VK_NEXT) pos += s->page;
      else if (wp == VK_PRIOR) pos -= s->page;
      else if (wp == VK_HOME) pos = s->min;
      else if (wp == VK_END) pos = s->max;
      else return 0;
      pos = std::clamp(pos, s->min, s->max);
      // A key press at the end of the range changes nothing and sends nothing.
      if (pos != s->pos) {
        s->pos = pos;
        Invalidate(w, false);
        TrackNotify(w, s, wp == VK_DOWN || wp == VK_RIGHT ? TB_LINEDOWN : TB_LINEUP);
        TrackNotify(w, s, TB_ENDTRACK);
      }
      return 0;
    }
    case TBM_GETPOS: return s->pos;
    case TBM_GETRANGEMIN: return s->min;
    case TBM_GETRANGEMAX: return s->max;
    case TBM_SETPOS:
      // A position set by message is clamped without telling the parent. In this and the range
      // messages wParam says whether to repaint now.
      s->pos = std::clamp(static_cast<int>(lp), s->min, s->max);
      if (wp) Invalidate(w, false);
      return 0;
    case TBM_SETRANGE:
      s->min = static_cast<SHORT>(LOWORD(lp)), s->max = static_cast<SHORT>(HIWORD(lp));
      // The inner max keeps the upper bound from falling below the lower one, which std::clamp
      // does not allow; a reversed range pins the position to min.
      s->pos = std::clamp(s->pos, s->min, std::max(s->min, s->max));
      if (wp) Invalidate(w, false);
      return 0;
    case TBM_SETRANGEMIN:
      s->min = static_cast<int>(lp);
      s->pos = std::max(s->pos, s->min);
      if (wp) Invalidate(w, false);
      return 0;
    case TBM_SETRANGEMAX:
      s->max = static_cast<int>(lp);
      s->pos = std::min(s->pos, s->max);
      if (wp) Invalidate(w, false);
      return 0;
    case TBM_SETTICFREQ: s->freq = std::max(1, static_cast<int>(wp)); Invalidate(w, false); return 0;
    // Returns the former size, so a caller can restore it.
    case TBM_SETPAGESIZE: { int o = s->page; s->page = static_cast<int>(lp); return o; }
    case TBM_SETLINESIZE: { int o = s->line; s->line = static_cast<int>(lp); return o; }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE: Invalidate(w, false); return 0;
  }
  return DefWindowProcA(h, msg, wp, lp);
}

// Adds a built-in class under its lower-cased name, the key for a lookup that ignores case; the
// desktop owns the record. An entry with the same name would be replaced. CS_GLOBALCLASS makes the
// class available beyond the module that registers it.
void System(Desktop& d, const char* name, WNDPROC proc, UINT style = CS_DBLCLKS, HBRUSH bg = nullptr) {
  auto c = std::make_unique<WndClass>();
  c->name = name;
  c->proc = proc;
  c->style = style | CS_GLOBALCLASS;
  c->system = true;
  c->background = bg;
  d.classes[Lower(name)] = std::move(c);
}

}  // namespace

// Tells where a control draws its caption, or nothing when it draws none there: another class, a
// button with an image, or a static that shows a picture, fill or frame. The result comes from the
// functions the painters use, so both agree.
std::optional<TextRoom> CaptionRoom(Wnd* w) {
  const std::string cls = Lower(w->cls->name);
  if (cls == "button") {
    if (auto* s = StateOf<ButtonState>(w->h); s && s->image) return std::nullopt;
    return ButtonTextRoom(w);
  }
  if (cls != "static") return std::nullopt;
  switch (w->style & SS_TYPEMASK) {
    case SS_BLACKRECT:
    case SS_GRAYRECT:
    case SS_WHITERECT:
    case SS_BLACKFRAME:
    case SS_ETCHEDHORZ:
    case SS_ICON:
    case SS_BITMAP: return std::nullopt;
    default: return StaticTextRoom(w);
  }
}

// Registers the basic classes of the desktop. The names are what programs and dialog templates ask
// for, so they must not change; "#32770" is the system's name for the dialog class.
void RegisterSystemClasses(Desktop& d) {
  System(d, "Button", ButtonProc);
  System(d, "Static", StaticProc);
  System(d, "Edit", EditProc);
  System(d, "ComboBox", ComboProc);
  System(d, "ComboLBox", ComboListProc);
  System(d, "ListBox", ListBoxProc);
  System(d, "#32770", DialogProc, CS_DBLCLKS);
  RegisterMenuClass(d);
}

void RegisterCommonControls(Desktop& d) {
  std::lock_guard lk(d.mu);
  // The first class stands for all three, so a repeated call changes nothing. A class added below
  // must therefore be registered in the same call as the others.
  if (d.find_class("SysTabControl32")) return;
  System(d, "SysTabControl32", TabProc);
  System(d, "msctls_updown32", UpDownProc);
  System(d, "msctls_trackbar32", TrackProc);
}

}  // namespace sim::user

extern "C" {

BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* icc) {
  // The size must match exactly. The classes asked for in the structure are not looked at: a valid
  // call registers all three common controls.
  if (!icc || icc->dwSize != sizeof(INITCOMMONCONTROLSEX)) return FALSE;
  sim::user::RegisterCommonControls(sim::user::Desktop::current());
  return TRUE;
}

void InitCommonControls() { sim::user::RegisterCommonControls(sim::user::Desktop::current()); }

}  // extern "C"

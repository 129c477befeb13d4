// Painting: each top-level window's bitmap, window and paint DCs, the frames and captions of the classic
// look, system colours, and pictures of windows.
#include <algorithm>
#include <cstring>

#include "gdi/png.h"
#include "user/desktop.h"
#include "user/gdi.h"
#include "user/script.h"

namespace sim::user {

// Keeps one 32-bit bitmap for a top-level window and all its children, runs the painting into it,
// and reads pixels back out. EnsureSurface makes the bitmap and marks the windows stale.
// UpdateWindow then sends WM_PAINT down the tree, and BeginPaint clears the marks, draws the frame
// and caption, and hands out a client DC that EndPaint deletes. The PNG and pixel readers turn a
// window's screen position into an offset within the top-level bitmap. Shades come from this fixed
// table, where an index without a case gives 0, black.
COLORREF SysColor(int index) {
  switch (index) {
    case COLOR_SCROLLBAR: return RGB(212, 208, 200);
    case COLOR_BACKGROUND: return RGB(58, 110, 165);
    case COLOR_ACTIVECAPTION: return RGB(10, 36, 106);
    case COLOR_INACTIVECAPTION: return RGB(128, 128, 128);
    case COLOR_MENU: return RGB(212, 208, 200);
    case COLOR_WINDOW: return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME: return RGB(0, 0, 0);
    case COLOR_MENUTEXT: return RGB(0, 0, 0);
    case COLOR_WINDOWTEXT: return RGB(0, 0, 0);
    case COLOR_CAPTIONTEXT: return RGB(255, 255, 255);
    case COLOR_HIGHLIGHT: return RGB(10, 36, 106);
    case COLOR_HIGHLIGHTTEXT: return RGB(255, 255, 255);
    case COLOR_BTNFACE: return RGB(212, 208, 200);
    case COLOR_BTNSHADOW: return RGB(128, 128, 128);
    case COLOR_GRAYTEXT: return RGB(128, 128, 128);
    case COLOR_BTNTEXT: return RGB(0, 0, 0);
    case COLOR_INACTIVECAPTIONTEXT: return RGB(212, 208, 200);
    case COLOR_BTNHIGHLIGHT: return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW: return RGB(64, 64, 64);
    case COLOR_3DLIGHT: return RGB(212, 208, 200);
    case COLOR_INFOBK: return RGB(255, 255, 225);
    case COLOR_GRADIENTACTIVECAPTION: return RGB(166, 202, 240);
    case COLOR_GRADIENTINACTIVECAPTION: return RGB(192, 192, 192);
  }
  return 0;
}

// Call again after a size change: an equal size returns at once and keeps the pixels, while
// another size gets a new bitmap. Both sides are at least 1, so an empty window still has a
// bitmap. If creation fails, so stays null, which the readers below test for.
void EnsureSurface(Wnd* top) {
  const LONG cx = std::max<LONG>(1, top->rect.right - top->rect.left);
  const LONG cy = std::max<LONG>(1, top->rect.bottom - top->rect.top);
  if (top->so && top->so->sizlBitmap.cx == cx && top->so->sizlBitmap.cy == cy) return;
  // The lock is given up before the surface it refers to is deleted.
  if (top->so) EngUnlockSurface(top->so);
  if (top->surface) EngDeleteSurface(top->surface);
  top->surface = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
  top->so = top->surface ? EngLockSurface(top->surface) : nullptr;
  // A new bitmap holds none of the old picture, so the window and its children must all be erased
  // and painted again.
  top->needs_paint = true;
  top->erase = true;
  for (Wnd* c : top->children) Invalidate(c, true);
}

namespace {

// Blends from a at the left to b at the right. Each band takes the colour of its left edge, and
// the last one is cut at r.right.
void Gradient(HDC hdc, const RECT& r, COLORREF a, COLORREF b) {
  const LONG w = r.right - r.left;
  if (w <= 0) return;
  // Bands of four pixels, as a 16-bit-era caption shades.
  for (LONG x = 0; x < w; x += 4) {
    auto mix = [&](int shift) {
      const LONG ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
      // Signed arithmetic lets a channel fall as well as rise, and the max keeps a one-pixel width
      // from dividing by zero. With w = 101, red going from 10 to 166 is 10 + 156 * 48 / 100 = 84
      // at x = 48.
      return static_cast<BYTE>(ca + (cb - ca) * x / std::max<LONG>(1, w - 1));
    };
    DrawFill(hdc, RECT{r.left + x, r.top, std::min(r.right, r.left + x + 4), r.bottom}, RGB(mix(0), mix(8), mix(16)));
  }
}

// A caption button's raised face.
void ButtonFace(HDC dc, RECT r) {
  // The fill comes first because it covers the whole face; the two nested edges then go over its
  // rim.
  DrawFill(dc, r, SysColor(COLOR_3DFACE));
  DrawEdge3D(dc, r, SysColor(COLOR_BTNHIGHLIGHT), SysColor(COLOR_3DDKSHADOW));
  DrawEdge3D(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, SysColor(COLOR_3DLIGHT), SysColor(COLOR_BTNSHADOW));
}

// Glyphs drawn by a function of (offset x, offset y, colour); a disabled glyph is grey over a white shadow.
template <typename Glyph>
void DrawGlyph(bool enabled, Glyph glyph) {
  if (enabled) return glyph(0, 0, RGB(0, 0, 0));
  // The white copy, one pixel right and down, must be drawn first so that the grey glyph covers it
  // where they overlap.
  glyph(1, 1, SysColor(COLOR_BTNHIGHLIGHT));
  glyph(0, 0, SysColor(COLOR_GRAYTEXT));
}

void CloseBox(HDC dc, RECT r) {
  ButtonFace(dc, r);
  // The cross, two pixels wide, 8 x 7.
  const LONG x = r.left + (r.right - r.left - 8) / 2, y = r.top + (r.bottom - r.top - 7) / 2;
  // One stroke moves right as the other moves left. Row 0 fills columns 0-1 and 6-7, both strokes
  // meet on columns 3-4 in row 3, and row 6 mirrors row 0.
  for (int i = 0; i < 7; ++i) {
    DrawFill(dc, RECT{x + i, y + i, x + i + 2, y + i + 1}, 0);
    DrawFill(dc, RECT{x + 6 - i, y + i, x + 8 - i, y + i + 1}, 0);
  }
}

void MinimizeBox(HDC dc, RECT r, bool enabled) {
  ButtonFace(dc, r);
  // A bar 6 x 2 at the foot of the face.
  const LONG x = r.left + 4, y = r.bottom - 5;
  DrawGlyph(enabled, [&](LONG dx, LONG dy, COLORREF c) { DrawFill(dc, RECT{x + dx, y + dy, x + dx + 6, y + dy + 2}, c); });
}

void MaximizeBox(HDC dc, RECT r, bool enabled) {
  ButtonFace(dc, r);
  // A window 9 x 9 with a title bar two pixels high.
  const LONG x = r.left + 3, y = r.top + 2;
  // Four fills make the outline: the thick top, then the bottom, left and right lines. The middle
  // is left as button face.
  DrawGlyph(enabled, [&](LONG dx, LONG dy, COLORREF c) {
    const LONG l = x + dx, t = y + dy;
    DrawFill(dc, RECT{l, t, l + 9, t + 2}, c);
    DrawFill(dc, RECT{l, t + 8, l + 9, t + 9}, c);
    DrawFill(dc, RECT{l, t, l + 1, t + 9}, c);
    DrawFill(dc, RECT{l + 8, t, l + 9, t + 9}, c);
  });
}

}  // namespace

// Works from the outside in: r is what remains after each layer, so the frame, caption and edges
// must be drawn in this order. Coordinates start at the window's own corner, not the screen's.
void PaintNonClient(Wnd* w) {
  RECT in = NonClientInsets(w);
  if (!in.left && !in.top) return;
  HDC dc = GetWindowDCInternal(w->h);
  if (!dc) return;
  const LONG cx = w->rect.right - w->rect.left, cy = w->rect.bottom - w->rect.top;
  RECT r{0, 0, cx, cy};
  const COLORREF face = SysColor(COLOR_3DFACE), hi = SysColor(COLOR_BTNHIGHLIGHT), sh = SysColor(COLOR_BTNSHADOW),
                 dk = SysColor(COLOR_3DDKSHADOW), light = SysColor(COLOR_3DLIGHT);
  int frame = 0;
  // The sizing frame is tested first because it wins over the dialog frame when a window has both
  // styles.
  if (w->style & WS_THICKFRAME) frame = 4;
  else if ((w->style & WS_DLGFRAME) || (w->ex_style & WS_EX_DLGMODALFRAME)) frame = 3;
  if (frame) {
    DrawEdge3D(dc, r, light, dk);
    DrawEdge3D(dc, RECT{1, 1, cx - 1, cy - 1}, hi, sh);
    // Rings 0 and 1 are the raised edges, and the rest is plain face: rings 2 and 3 for a sizing
    // frame, ring 2 alone for a dialog frame.
    for (int i = 2; i < frame; ++i) DrawEdge3D(dc, RECT{i, i, cx - i, cy - i}, face, face);
    r = RECT{frame, frame, cx - frame, cy - frame};
  } else if (w->style & WS_BORDER) {
    DrawEdge3D(dc, r, SysColor(COLOR_WINDOWFRAME), SysColor(COLOR_WINDOWFRAME));
    r = RECT{1, 1, cx - 1, cy - 1};
  }
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits must be set; a plain non-zero
  // test would give a caption to a window with just a border.
  if ((w->style & WS_CAPTION) == WS_CAPTION) {
    const CaptionButtons b = CaptionButtonsOf(w);
    const bool active = Desktop::current().active == w;
    const RECT cap = b.caption;
    Gradient(dc, cap, SysColor(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION),
             SysColor(active ? COLOR_GRADIENTACTIVECAPTION : COLOR_GRADIENTINACTIVECAPTION));
    DrawFill(dc, RECT{r.left, cap.bottom, r.right, cap.bottom + 1}, face);
    LONG text_left = cap.left + 3;
    if (w->icon_small || w->icon_big) {
      DrawIconAt(dc, w->icon_small ? w->icon_small : w->icon_big, cap.left + 2, cap.top + 1, 16, 16);
      // The icon ends at cap.left + 18, so the title moves to cap.left + 21 and keeps its
      // three-pixel gap.
      text_left += 18;
    }
    HFONT bold = CaptionFont();
    HGDIOBJ old = SelectObject(dc, bold);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, SysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
    // The title stops short of the first button.
    LONG text_right = cap.right - 2;
    // An absent button has an empty rectangle and is passed over. The smallest left edge wins,
    // whatever the order of the buttons.
    for (const RECT& x : {b.close, b.maximize, b.minimize})
      if (x.right > x.left) text_right = std::min(text_right, x.left - 2);
    RECT tr{text_left, cap.top, text_right, cap.bottom};
    // DT_NOPREFIX draws an ampersand in the title as it stands instead of underlining the next
    // letter.
    DrawTextA(dc, w->text.c_str(), -1, &tr, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old);
    if (b.close.right > b.close.left) CloseBox(dc, b.close);
    if (b.maximize.right > b.maximize.left) MaximizeBox(dc, b.maximize, b.max_enabled);
    if (b.minimize.right > b.minimize.left) MinimizeBox(dc, b.minimize, b.min_enabled);
    // One more than the caption's bottom, to step over the face-coloured line drawn beneath it.
    r.top = cap.bottom + 1;
  }
  // The client edge lies inside the frame, under the caption.
  if (w->ex_style & WS_EX_CLIENTEDGE) {
    DrawEdge3D(dc, r, sh, hi);
    DrawEdge3D(dc, RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, dk, light);
    r = RECT{r.left + 2, r.top + 2, r.right - 2, r.bottom - 2};
  }
  if (w->ex_style & WS_EX_STATICEDGE) {
    DrawEdge3D(dc, r, sh, hi);
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  }
  ReleaseDC(w->h, dc);
}

// Made at the first call and shared from then on, so callers select it but must not delete it. The
// negative height asks for characters 11 pixels high, not a cell of that height.
HFONT DialogFont() {
  static HFONT f = CreateFontA(-11, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "MS Sans Serif");
  return f;
}

HFONT CaptionFont() {
  static HFONT f = CreateFontA(-11, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, VARIABLE_PITCH, "MS Sans Serif");
  return f;
}

// The DC must be added before a font can be selected, since SelectObject works on the handle. The
// caller gives it back with ReleaseDC.
HDC GetWindowDCInternal(HWND h) {
  auto dc = std::make_unique<Dc>();
  dc->wnd = h;
  dc->window_dc = true;
  HDC hdc = AddDc(std::move(dc));
  SelectObject(hdc, DialogFont());
  return hdc;
}

// The desktop lock is held until the file is written, because the windows and the bitmap are used
// through bare pointers.
bool WriteWindowPng(HWND h, const std::filesystem::path& file, std::string* why) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Wnd* w = d.find(h);
  if (!w) {
    if (why) *why = "no such window";
    return false;
  }
  Wnd* top = TopLevelOf(w);
  if (!top->so) {
    if (why) *why = "the window has no picture";
    return false;
  }
  RECT s = ScreenRect(w), ts = ScreenRect(top);
  // A child at screen (110, 70) in a top-level window at (100, 50) starts at (10, 20) in the
  // bitmap. The result is then clipped to the bitmap's bounds.
  RECTL r{s.left - ts.left, s.top - ts.top, s.right - ts.left, s.bottom - ts.top};
  r.left = std::max<LONG>(r.left, 0), r.top = std::max<LONG>(r.top, 0);
  r.right = std::min(r.right, top->so->sizlBitmap.cx), r.bottom = std::min(r.bottom, top->so->sizlBitmap.cy);
  return sim::gdi::WriteSurfacePng(file, top->so, r, why);
}

std::optional<COLORREF> WindowPixel(HWND h, int x, int y) {
  Desktop& d = Desktop::current();
  std::lock_guard lk(d.mu);
  Wnd* w = d.find(h);
  if (!w) return std::nullopt;
  Wnd* top = TopLevelOf(w);
  if (!top->so) return std::nullopt;
  RECT s = ScreenRect(w), ts = ScreenRect(top);
  const LONG px = s.left - ts.left + x, py = s.top - ts.top + y;
  // The bounds are those of the whole bitmap, so a point outside a child but inside its top-level
  // window still yields a colour.
  if (px < 0 || py < 0 || px >= top->so->sizlBitmap.cx || py >= top->so->sizlBitmap.cy) return std::nullopt;
  // lDelta counts bytes, so the row is found through a byte pointer before px indexes whole 32-bit
  // pixels.
  ULONG v = reinterpret_cast<const ULONG*>(static_cast<const BYTE*>(top->so->pvScan0) +
                                          static_cast<std::ptrdiff_t>(py) * top->so->lDelta)[px];
  // The bitmap keeps red in bits 16-23 while a COLORREF keeps it in the low byte: 0x000A246A
  // becomes RGB(10, 36, 106).
  return RGB(static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v));
}

}  // namespace sim::user

using namespace sim::user;

extern "C" {

// An unknown window gives null, but a null handle asks for the screen. window_dc is left unset,
// unlike in GetWindowDCInternal.
HDC GetDC(HWND h) {
  Desktop& d = Desktop::current();
  if (h && !d.find(h)) return nullptr;
  auto dc = std::make_unique<Dc>();
  dc->wnd = h;
  if (!h) {
    // The screen: the primary display.
    HDC s = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
    return s;
  }
  HDC hdc = AddDc(std::move(dc));
  SelectObject(hdc, DialogFont());
  return hdc;
}

// GetDC makes a new DC at each call, so releasing one means deleting it.
int ReleaseDC(HWND, HDC hdc) { return DeleteDC(hdc); }

HDC BeginPaint(HWND h, PAINTSTRUCT* ps) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w || !ps) return nullptr;
  bool erase;
  {
    std::lock_guard lk(d.mu);
    // The marks are taken and cleared before any drawing, so an invalidation that arrives during
    // painting stays pending for the next pass.
    erase = w->erase;
    w->needs_paint = false;
    w->erase = false;
  }
  PaintNonClient(w);
  HDC dc = GetDC(h);
  if (w->font) SelectObject(dc, w->font);
  std::memset(ps, 0, sizeof *ps);
  ps->hdc = dc;
  ps->rcPaint = ClientRect(w);
  // WM_ERASEBKGND is sent only if an erase was pending. A zero answer means the background was not
  // erased, and fErase passes that duty to the caller.
  ps->fErase = erase && !Send(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  return dc;
}

BOOL EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) DeleteDC(ps->hdc);
  return TRUE;
}

// Visits a window before its children, using a stack in place of recursion. A hidden window is
// skipped with its whole subtree.
BOOL UpdateWindow(HWND h) {
  Desktop& d = Desktop::current();
  Wnd* w = d.find(h);
  if (!w) return FALSE;
  std::vector<Wnd*> todo{w};
  while (!todo.empty()) {
    Wnd* x = todo.back();
    todo.pop_back();
    bool paint;
    std::vector<Wnd*> kids;
    {
      std::lock_guard lk(d.mu);
      // Tested when the window is popped, since a WM_PAINT handler run earlier in the loop may
      // have destroyed or hidden it.
      if (!x->alive || !Visible(x)) continue;
      paint = x->needs_paint;
      kids = x->children;
    }
    if (paint) Send(x, WM_PAINT, 0, 0);
    // Pushed in reverse so that they pop in list order: for children A and B, A and its subtree
    // are painted before B.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) todo.push_back(*it);
  }
  return TRUE;
}

DWORD GetSysColor(int index) { return SysColor(index); }

HBRUSH GetSysColorBrush(int index) {
  static HBRUSH brushes[32] = {};
  static std::mutex mu;
  if (index < 0 || index >= 32) return nullptr;
  std::lock_guard lk(mu);
  // A cached handle that no longer names an object is replaced by a new brush.
  if (!brushes[index] || !FindObject(brushes[index])) {
    auto o = std::make_unique<GdiObject>();
    o->kind = GdiKind::Brush;
    o->color = SysColor(index);
    o->stock = true;
    brushes[index] = static_cast<HBRUSH>(AddObject(std::move(o)));
  }
  return brushes[index];
}

}  // extern "C"

// Device contexts and drawing objects. A window's DC draws into its top-level window's 32-bpp engine bitmap
// with the engine's renderer; a display's DC draws on the display's primary surface through the DDI host
// (the driver's hooked entries, else the engine's). Fonts are DejaVu faces through the engine's FreeType
// fonts, but the dialog faces ("MS Sans Serif", "MS Shell Dlg"), which map to Liberation Sans: at 8 points
// its average character width (6 pixels) and its height (13) are the ones dialog units assume. Other faces
// map to DejaVu Sans, fixed-pitch fonts to DejaVu Sans Mono (bold weights to each one's bold).
#include "user/gdi.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/drawstate.h"
#include "gdi/host.h"
#include "gdi/region.h"
#include "user/desktop.h"
#include "user/display.h"

namespace sim::user {

namespace {

// Guards both handle maps, the handle counter and the font cache. It is not recursive, so code
// holding it must not call Stock, FindObject, EngineFont or RemoveDc, which lock it themselves.
std::mutex g_objects_mu;
std::map<void*, std::unique_ptr<GdiObject>> g_objects;
std::map<HDC, std::unique_ptr<Dc>> g_dcs;
// Objects and DCs draw from this one counter, so no value names both. The first handle is 0x40004,
// far above the small colour indices that FillRect also accepts in place of a brush.
std::uintptr_t g_next = 0x40000;
std::map<std::tuple<std::string, LONG>, std::unique_ptr<sim::gdi::Font>> g_fonts;

// Call with g_objects_mu held, since the counter has no protection of its own.
void* NewHandle() { return reinterpret_cast<void*>(g_next += 4); }

constexpr const char* kDialogFace = "LiberationSans-Regular.ttf";

// The face file that stands in for a face name.
const char* FaceFile(LPCSTR face, bool fixed, bool bold) {
  // Fixed pitch wins over the face name, so even "MS Sans Serif" asked for as fixed gives the mono
  // face. A null face becomes an empty name and ends at DejaVu Sans.
  if (fixed) return bold ? "DejaVuSansMono-Bold.ttf" : "DejaVuSansMono.ttf";
  const std::string name = face ? Lower(face) : std::string();
  if (name == "ms sans serif" || name == "ms shell dlg" || name == "ms shell dlg 2")
    return bold ? "LiberationSans-Bold.ttf" : kDialogFace;
  return bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
}

// Builds a stock object on its first request and keeps it. The array holds plain pointers while
// g_objects owns the objects; they stay valid because RemoveObject refuses stock entries and
// ReleaseGdiObjects leaves the records in the map. An unknown index gives null and stores nothing.
GdiObject* Stock(int i) {
  static GdiObject* stock[20] = {};
  std::lock_guard lk(g_objects_mu);
  if (i < 0 || i >= 20) return nullptr;
  if (stock[i]) return stock[i];
  auto o = std::make_unique<GdiObject>();
  o->stock = true;
  switch (i) {
    case WHITE_BRUSH: o->kind = GdiKind::Brush, o->color = RGB(255, 255, 255); break;
    case LTGRAY_BRUSH: o->kind = GdiKind::Brush, o->color = RGB(192, 192, 192); break;
    case GRAY_BRUSH: o->kind = GdiKind::Brush, o->color = RGB(128, 128, 128); break;
    case DKGRAY_BRUSH: o->kind = GdiKind::Brush, o->color = RGB(64, 64, 64); break;
    case BLACK_BRUSH: o->kind = GdiKind::Brush, o->color = 0; break;
    case NULL_BRUSH: o->kind = GdiKind::Brush, o->null = true; break;
    case WHITE_PEN: o->kind = GdiKind::Pen, o->color = RGB(255, 255, 255); break;
    case BLACK_PEN: o->kind = GdiKind::Pen, o->color = 0; break;
    case NULL_PEN: o->kind = GdiKind::Pen, o->null = true; break;
    case ANSI_FIXED_FONT:
    case OEM_FIXED_FONT: o->kind = GdiKind::Font, o->face = "DejaVuSansMono.ttf", o->pixels = 12; break;
    case ANSI_VAR_FONT:
    case SYSTEM_FONT:
    // At the 96 dpi that GetDeviceCaps reports, 8 points are 8 * 96 / 72 = 10.67 pixels, hence an
    // em of 11.
    case DEFAULT_GUI_FONT: o->kind = GdiKind::Font, o->face = kDialogFace, o->pixels = 11; break;
    default: return nullptr;
  }
  void* h = NewHandle();
  o->handle = h;
  stock[i] = o.get();
  g_objects[h] = std::move(o);
  return stock[i];
}

// Rectangles are half-open, so two that only share an edge do not overlap: {0,0,10,10} and
// {10,0,20,10} give left = right = 10. An empty result of either kind becomes all zeros, which
// lets callers such as TextLine test the width alone.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) r = RECT{0, 0, 0, 0};
  return r;
}
bool Empty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
RECTL L(const RECT& r) { return RECTL{r.left, r.top, r.right, r.bottom}; }

// The low byte is the mix for a brush's foreground and the high byte the one for its background;
// here both copy.
constexpr MIX kCopy = R2_COPYPEN | R2_COPYPEN << 8;

}  // namespace

// The result is a borrowed pointer: the lock is gone on return, and the object lives only until
// RemoveObject erases it.
GdiObject* FindObject(HGDIOBJ h) {
  std::lock_guard lk(g_objects_mu);
  auto it = g_objects.find(h);
  return it == g_objects.end() ? nullptr : it->second.get();
}

HGDIOBJ AddObject(std::unique_ptr<GdiObject> o) {
  std::lock_guard lk(g_objects_mu);
  void* h = NewHandle();
  o->handle = h;
  g_objects[h] = std::move(o);
  return h;
}

// Unknown handles and stock objects are refused, which is what keeps the pointers cached by Stock
// and the defaults set by AddDc valid.
bool RemoveObject(HGDIOBJ h) {
  std::lock_guard lk(g_objects_mu);
  auto it = g_objects.find(h);
  if (it == g_objects.end() || it->second->stock) return false;
  // A bitmap's surface stays locked for the object's whole life, so the lock is given back before
  // the surface is deleted.
  if (it->second->surface) {
    if (it->second->so) EngUnlockSurface(it->second->so);
    EngDeleteSurface(it->second->surface);
  }
  g_objects.erase(it);
  return true;
}

Dc* FindDc(HDC h) {
  std::lock_guard lk(g_objects_mu);
  auto it = g_dcs.find(h);
  return it == g_dcs.end() ? nullptr : it->second.get();
}

// Takes ownership and fills in the default pen, brush and font. SelectObject only ever replaces
// them with found objects, so drawing code reads these three without a null check. The bitmap slot
// is not defaulted.
HDC AddDc(std::unique_ptr<Dc> dc) {
  dc->pen = Stock(BLACK_PEN);
  dc->brush = Stock(WHITE_BRUSH);
  dc->font = Stock(SYSTEM_FONT);
  // Locked only after the Stock calls above, which take the same mutex and would deadlock under
  // it.
  std::lock_guard lk(g_objects_mu);
  HDC h = reinterpret_cast<HDC>(NewHandle());
  dc->handle = h;
  g_dcs[h] = std::move(dc);
  return h;
}

// The DC leaves the map under the lock, but its release callback runs after the lock is dropped,
// so the callback may use functions that lock again. By then FindDc no longer finds the handle.
void RemoveDc(HDC h) {
  std::unique_ptr<Dc> dc;
  {
    std::lock_guard lk(g_objects_mu);
    auto it = g_dcs.find(h);
    if (it == g_dcs.end()) return;
    dc = std::move(it->second);
    g_dcs.erase(it);
  }
  if (dc->on_release) dc->on_release();
}

// Handles are copied first because RemoveDc locks for itself and erases from the map being walked.
// DCs go before the surfaces they may draw on.
void ReleaseGdiObjects() {
  std::vector<HDC> dcs;
  {
    std::lock_guard lk(g_objects_mu);
    for (auto& [h, _] : g_dcs) dcs.push_back(h);
  }
  for (HDC h : dcs) RemoveDc(h);
  std::lock_guard lk(g_objects_mu);
  for (auto& [h, o] : g_objects) {
    if (o->so) EngUnlockSurface(o->so);
    if (o->surface) EngDeleteSurface(o->surface);
    // The records stay in the map, so their surface fields are cleared; a later RemoveObject then
    // does not free the same surface twice.
    o->so = nullptr, o->surface = nullptr;
  }
  g_fonts.clear();
}

// Fonts are opened once per face file and pixel size, and the cache owns them until
// ReleaseGdiObjects clears it. When a file can't be opened, the built-in font is cached under the
// same key, so the open is not tried again on each call.
sim::gdi::Font* EngineFont(const GdiObject* f) {
  std::lock_guard lk(g_objects_mu);
  auto key = std::make_tuple(f->face, f->pixels);
  auto it = g_fonts.find(key);
  if (it != g_fonts.end()) return it->second.get();
  std::string why;
  auto font = sim::gdi::Font::Open(f->face, std::clamp<LONG>(f->pixels, 1, 1024), true, &why);
  if (!font) font = sim::gdi::Font::BuiltIn(true);
  auto* p = font.get();
  g_fonts[key] = std::move(font);
  return p;
}

// Adds up the glyph advances under the font's own lock. A character without a glyph adds nothing.
// EngineFont has already released g_objects_mu, so the two locks are not held together.
LONG TextWidth(const GdiObject* f, std::u16string_view s) {
  sim::gdi::Font* font = EngineFont(f);
  auto& st = font->state();
  std::lock_guard lk(st.mu);
  LONG w = 0;
  for (char16_t c : s)
    if (auto* g = st.glyph(st.handle(c))) w += g->advance;
  return w;
}

LONG LineHeight(const GdiObject* f) {
  sim::gdi::Font* font = EngineFont(f);
  return font->ascent() + font->descent();
}

// ---- drawing on a DC's target ----

namespace {

// Where a call draws, as filled in by Resolve. `org` is the surface position of the DC's (0, 0),
// and `dev` is set only for a display DC, whose drawing must go through the device instead of the
// Eng functions.
struct Target {
  SURFOBJ* so = nullptr;
  sim::gdi::DisplayDevice* dev = nullptr;
  RECT clip{};  // surface coordinates
  POINT org{};
};

// What a call does with the DC's target: a drawing marks the window's area for the monitors.
enum class Use { Draw, Read };

// Finds the surface, origin and clip behind a DC, trying its window, then its bitmap, then its
// display. It is run anew for each call because windows move and displays can be disabled. A DC
// with none of the three, such as a memory DC before a bitmap is selected, fails here.
bool Resolve(Dc* dc, Target* t, Use use = Use::Draw) {
  if (!dc) return false;
  if (dc->wnd) {
    Desktop& d = Desktop::current();
    std::lock_guard lk(d.mu);
    Wnd* w = d.find(dc->wnd);
    if (!w) return false;
    Wnd* top = TopLevelOf(w);
    if (!top->so) return false;
    // The surface belongs to the top-level window, so screen positions become surface positions by
    // subtracting its corner. With the top-level at (100, 50) and a child's client origin at (110,
    // 80), org is (10, 30).
    RECT tr = ScreenRect(top);
    POINT o = dc->window_dc ? POINT{ScreenRect(w).left, ScreenRect(w).top} : ClientOrigin(w);
    t->so = top->so;
    t->org = POINT{o.x - tr.left, o.y - tr.top};
    // Clipped to the window and to each ancestor's client area.
    RECT c = dc->window_dc ? RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top} : ClientRect(w);
    RECT clip{c.left + t->org.x, c.top + t->org.y, c.right + t->org.x, c.bottom + t->org.y};
    for (Wnd* p = w->parent; p; p = p->parent) {
      POINT po = ClientOrigin(p);
      RECT pc = ClientRect(p);
      clip = Intersect(clip, RECT{po.x - tr.left, po.y - tr.top, po.x - tr.left + pc.right, po.y - tr.top + pc.bottom});
    }
    // Keeping the clip inside the bitmap is what allows SetPixel, GetPixel and DrawIconAt to touch
    // surface memory after a clip test alone.
    t->clip = Intersect(clip, RECT{0, 0, t->so->sizlBitmap.cx, t->so->sizlBitmap.cy});
    // paint_clip is already in surface coordinates, so it is not moved by org.
    if (dc->paint_clip) t->clip = Intersect(t->clip, *dc->paint_clip);
    // The monitors work in screen coordinates, so the top-level's corner is added back. The whole
    // clip is marked, not just the pixels painted, since the shape isn't known here.
    if (use == Use::Draw && !Empty(t->clip))
      d.note_drawn(RECT{t->clip.left + tr.left, t->clip.top + tr.top, t->clip.right + tr.left, t->clip.bottom + tr.top});
    return true;
  }
  if (dc->bitmap) {
    // A bitmap has no window offset, so org stays (0, 0) and the clip is the full bitmap.
    t->so = dc->bitmap->so;
    t->clip = RECT{0, 0, t->so->sizlBitmap.cx, t->so->sizlBitmap.cy};
    return true;
  }
  if (dc->display) {
    sim::gdi::DisplayDevice* dev = dc->display();
    if (!dev || !dev->enabled()) return false;
    t->dev = dev;
    t->so = EngLockSurface(dev->primary());
    if (!t->so) return false;
    EngUnlockSurface(t->so);  // the device keeps its primary alive while enabled
    t->clip = RECT{0, 0, t->so->sizlBitmap.cx, t->so->sizlBitmap.cy};
    return true;
  }
  return false;
}

// A COLORREF keeps red in its low byte, while the 32-bpp surface keeps blue there, so the outer
// bytes swap. RGB(255, 128, 0) is 0x0080FF and becomes 0xFF8000.
ULONG PixelOf(COLORREF c) { return (c & 0xFF) << 16 | (c & 0xFF00) | (c >> 16 & 0xFF); }
// The reverse swap, which also drops the pixel's top byte so the result is a plain 24-bit colour.
COLORREF ColorOf(ULONG p) { return (p >> 16 & 0xFF) | (p & 0xFF00) | (p & 0xFF) << 16; }

// A hatch index of -1 means solid. Hatches take their background from the DC's current bk_color,
// so the brush is made per call rather than kept with the object. Callers filter out null brushes
// first.
sim::gdi::Brush MakeBrush(SURFOBJ* so, const GdiObject* b, const Dc* dc) {
  if (b->kind == GdiKind::Brush && b->hatch >= 0)
    return sim::gdi::Brush::Hatch(so, static_cast<ULONG>(b->hatch), b->color, dc->bk_color);
  return sim::gdi::Brush::Solid(so, b->color);
}

// Paints the DC rectangle `r` with a brush object.
void PaintRect(Dc* dc, const Target& t, RECT r, const GdiObject* b) {
  // A null brush or pen is a quiet no-op, so callers can pass the DC's brush without checking it.
  if (!b || b->null) return;
  r = RECT{r.left + t.org.x, r.top + t.org.y, r.right + t.org.x, r.bottom + t.org.y};
  r = Intersect(r, t.clip);
  if (Empty(r)) return;
  sim::gdi::Brush brush = MakeBrush(t.so, b, dc);
  // The paint call has no rectangle argument and fills its clip region, so the rectangle is handed
  // over as the clip.
  sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(L(r)));
  // The pattern is anchored to the DC's origin, so hatches in neighbouring rectangles line up and
  // move along with the window.
  POINTL org{t.org.x, t.org.y};
  // In transparent mode the background half of a hatch uses R2_NOP and leaves what lies between
  // the lines. Solid brushes are copied whatever the mode.
  const MIX mix = b->hatch >= 0 && dc->bk_mode == TRANSPARENT ? (R2_COPYPEN | R2_NOP << 8) : kCopy;
  if (t.dev) t.dev->paint(t.so, clip.get(), brush.get(), &org, mix);
  else EngPaint(t.so, clip.get(), brush.get(), &org, mix);
}

void Line(const Target& t, COLORREF color, POINT a, POINT b) {
  sim::gdi::Brush brush = sim::gdi::Brush::Solid(t.so, color);
  RECTL clipr = L(t.clip);
  if (clipr.right <= clipr.left || clipr.bottom <= clipr.top) return;
  sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(clipr));
  LONG x1 = a.x + t.org.x, y1 = a.y + t.org.y, x2 = b.x + t.org.x, y2 = b.y + t.org.y;
  // The bounds exclude their right and bottom edges, hence the + 1, and need sorted corners: a
  // line from (5, 5) to (2, 9) gives {2, 5, 6, 10}.
  RECTL bounds{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2) + 1, std::max(y1, y2) + 1};
  if (t.dev) t.dev->line_to(t.so, clip.get(), brush.get(), x1, y1, x2, y2, &bounds, kCopy);
  else EngLineTo(t.so, clip.get(), brush.get(), x1, y1, x2, y2, &bounds, kCopy);
}

}  // namespace

// Paints through a temporary brush on the stack, so no handle is made. True means that the DC had
// a target, even if the clip left nothing to paint.
bool DrawFill(HDC hdc, const RECT& r, COLORREF color) {
  Dc* dc = FindDc(hdc);
  Target t;
  if (!Resolve(dc, &t)) return false;
  GdiObject b;
  b.kind = GdiKind::Brush;
  b.color = color;
  PaintRect(dc, t, r, &b);
  return true;
}

// The top and left lines stop one pixel short, and the other two run full length. In a 10 by 10
// box the corners (9, 0) and (0, 9) therefore take the bottom-right colour.
void DrawEdge3D(HDC dc, RECT r, COLORREF tl, COLORREF br) {
  DrawFill(dc, RECT{r.left, r.top, r.right - 1, r.top + 1}, tl);
  DrawFill(dc, RECT{r.left, r.top, r.left + 1, r.bottom - 1}, tl);
  DrawFill(dc, RECT{r.left, r.bottom - 1, r.right, r.bottom}, br);
  DrawFill(dc, RECT{r.right - 1, r.top, r.right, r.bottom}, br);
}

// Scales by picking the nearest lower source pixel and blends straight into surface memory. It
// draws only on 32-bpp surfaces and not on a display DC, which has to go through its device.
void DrawIconAt(HDC hdc, HICON icon, int x, int y, int cx, int cy) {
  GdiObject* ic = FindObject(icon);
  Dc* dc = FindDc(hdc);
  Target t;
  if (!ic || ic->kind != GdiKind::Icon || !Resolve(dc, &t) || t.dev) return;
  const auto* ops = sim::gdi::FormatOf(t.so->iBitmapFormat);
  if (!ops || ops->bpp != 32) return;
  for (int j = 0; j < cy; ++j) {
    for (int i = 0; i < cx; ++i) {
      // Rounding down keeps the source index in range: a 32-pixel icon drawn 16 wide reads column
      // 10 for i = 5 and column 30 for the last, i = 15.
      const int sx = i * ic->cx / cx, sy = j * ic->cy / cy;
      const DWORD argb = ic->argb[static_cast<std::size_t>(sy) * ic->cx + sx];
      const DWORD a = argb >> 24;
      if (!a) continue;
      const LONG px = x + i + t.org.x, py = y + j + t.org.y;
      if (px < t.clip.left || py < t.clip.top || px >= t.clip.right || py >= t.clip.bottom) continue;
      BYTE* row = static_cast<BYTE*>(t.so->pvScan0) + static_cast<std::ptrdiff_t>(py) * t.so->lDelta;
      ULONG under = ops->get(row, px);
      // Blends one channel with colour that is not premultiplied. For source 200, alpha 128 and
      // 100 underneath: (200 * 128 + 100 * 127) / 255 = 150.
      auto mixc = [&](int shift) {
        ULONG s = argb >> shift & 0xFF, u = under >> shift & 0xFF;
        return ((s * a + u * (255 - a)) / 255) << shift;
      };
      ops->put(row, px, mixc(16) | mixc(8) | mixc(0));
    }
  }
}

}  // namespace sim::user

using namespace sim::user;

namespace {

// Starts with one empty line, so the result is never empty, and a trailing newline adds an empty
// last line. Carriage returns are dropped: "a\r\nb" gives two lines, while a lone "\r" breaks
// nothing.
std::vector<std::u16string> SplitLines(const std::u16string& s) {
  std::vector<std::u16string> lines(1);
  for (char16_t c : s) {
    if (c == u'\r') continue;
    if (c == u'\n') lines.emplace_back();
    else lines.back().push_back(c);
  }
  return lines;
}

// Draws one line of text with its top-left at (x, y) in DC coordinates.
void TextLine(Dc* dc, const Target& t, LONG x, LONG y, const std::u16string& s) {
  if (s.empty()) return;
  sim::gdi::Font* font = EngineFont(dc->font);
  const LONG asc = font->ascent();
  // The engine places glyphs on the base line, so the ascent is added to turn the caller's top
  // edge into it.
  POINTL origin{x + t.org.x, y + t.org.y + asc};
  sim::gdi::String str(*font, s, origin);
  sim::gdi::Brush fore = sim::gdi::Brush::Solid(t.so, dc->text_color);
  const LONG w = TextWidth(dc->font, s);
  // One full text cell: it limits the drawing and is also the area filled with the background
  // colour in OPAQUE mode.
  RECTL box{origin.x, origin.y - asc, origin.x + w, origin.y + font->descent()};
  RECTL clipr = L(Intersect(t.clip, RECT{box.left, box.top, box.right, box.bottom}));
  // Intersect zeroes an empty result, so the width test also catches text that is clipped away
  // vertically.
  if (clipr.right <= clipr.left) return;
  sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(clipr));
  std::optional<sim::gdi::Brush> back;
  RECTL* opaque = nullptr;
  if (dc->bk_mode == OPAQUE) {
    back.emplace(sim::gdi::Brush::Solid(t.so, dc->bk_color));
    opaque = &box;
  }
  POINTL org{0, 0};
  HDEV hdev = t.dev ? t.dev->hdev() : nullptr;
  if (t.dev)
    t.dev->text_out(t.so, str, *font, clip.get(), nullptr, opaque, fore.get(), back ? back->get() : nullptr, &org, kCopy);
  else
    EngTextOut(t.so, str.get(), font->object(hdev), clip.get(), nullptr, opaque, fore.get(), back ? back->get() : nullptr,
               &org, kCopy);
}

}  // namespace

extern "C" {

HGDIOBJ GetStockObject(int i) {
  GdiObject* o = Stock(i);
  return o ? o->handle : nullptr;
}

// The object's kind picks the slot, and the previous occupant's handle is returned so the caller
// can select it back. The DC keeps a pointer, not a copy, so an object has to outlive its
// selection. The first bitmap selected into a memory DC returns null, as that slot was empty.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  Dc* dc = FindDc(hdc);
  GdiObject* o = FindObject(h);
  if (!dc || !o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  GdiObject** slot = nullptr;
  switch (o->kind) {
    case GdiKind::Brush: slot = &dc->brush; break;
    case GdiKind::Pen: slot = &dc->pen; break;
    case GdiKind::Font: slot = &dc->font; break;
    case GdiKind::Bitmap: slot = &dc->bitmap; break;
    // Icons have no slot in a DC.
    default: return nullptr;
  }
  GdiObject* old = *slot;
  *slot = o;
  return old ? old->handle : nullptr;
}

BOOL DeleteObject(HGDIOBJ h) { return RemoveObject(h) ? TRUE : FALSE; }

HBRUSH CreateSolidBrush(COLORREF c) {
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Brush;
  o->color = c & 0xFFFFFF;
  return static_cast<HBRUSH>(AddObject(std::move(o)));
}

HBRUSH CreateHatchBrush(int hatch, COLORREF c) {
  if (hatch < 0 || hatch > static_cast<int>(HS_DIAGCROSS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Brush;
  o->color = c & 0xFFFFFF;
  o->hatch = hatch;
  return static_cast<HBRUSH>(AddObject(std::move(o)));
}

HPEN CreatePen(int style, int width, COLORREF c) {
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Pen;
  o->color = c & 0xFFFFFF;
  // A PS_NULL pen is a real object with its `null` flag set; LineTo, Rectangle and Ellipse test
  // the flag and skip the outline.
  o->null = style == PS_NULL;
  o->width = std::max(width, 1);
  return static_cast<HPEN>(AddObject(std::move(o)));
}

HFONT CreateFontA(int height, int, int, int, int weight, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD pitch,
                  LPCSTR face) {
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Font;
  // The low two bits of this argument hold the pitch; the bits above them hold the font family and
  // are masked off.
  const bool fixed = (pitch & 3) == FIXED_PITCH;
  // Weights from 600 up use the bold file, since there is no face between regular and bold.
  const bool bold = weight >= FW_BOLD - 100;
  o->face = FaceFile(face, fixed, bold);
  // A negative height is the character (em) height; a positive one the cell, of which the em is about 7/8.
  LONG px = height < 0 ? -height : height == 0 ? 11 : std::max(1, height * 7 / 8);
  // A height of -11 gives 11 pixels, 16 gives 16 * 7 / 8 = 14, and 0 gives the default 11.
  o->pixels = std::clamp<LONG>(px, 1, 1024);
  o->bold = bold;
  return static_cast<HFONT>(AddObject(std::move(o)));
}

HDC CreateCompatibleDC(HDC) {
  // The new DC has no target until a bitmap is selected, so drawing calls on it fail in Resolve
  // before that.
  auto dc = std::make_unique<Dc>();
  return AddDc(std::move(dc));
}

HBITMAP CreateCompatibleBitmap(HDC, int cx, int cy) {
  if (cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto o = std::make_unique<GdiObject>();
  o->kind = GdiKind::Bitmap;
  // With a zero stride and no bits, the engine works out the row size and allocates the memory
  // itself.
  o->surface = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
  if (!o->surface) return nullptr;
  // Stays locked until the object is removed, so that the surface pointer can be used directly by
  // each drawing call.
  o->so = EngLockSurface(o->surface);
  return static_cast<HBITMAP>(AddObject(std::move(o)));
}

int SetBkMode(HDC hdc, int mode) {
  Dc* dc = FindDc(hdc);
  // Returns 0 on a bad DC or mode and leaves the current mode alone.
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  int old = dc->bk_mode;
  dc->bk_mode = mode;
  return old;
}

namespace {
// Sets one of a DC's colours (kept to 24 bits) and returns the old one.
COLORREF SetDcColor(HDC hdc, COLORREF Dc::*field, COLORREF c) {
  Dc* dc = FindDc(hdc);
  if (!dc) return CLR_INVALID;
  const COLORREF old = dc->*field;
  dc->*field = c & 0xFFFFFF;
  return old;
}
}  // namespace

COLORREF SetBkColor(HDC hdc, COLORREF c) { return SetDcColor(hdc, &Dc::bk_color, c); }

COLORREF SetTextColor(HDC hdc, COLORREF c) { return SetDcColor(hdc, &Dc::text_color, c); }

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c) {
  Dc* dc = FindDc(hdc);
  // The cached target of the DC: a plain store, as the call is made millions of times by pattern code.
  if (!dc) return CLR_INVALID;
  // A change of this count makes the cached target stale. Cache hits skip Resolve and with it the
  // marking of the drawn area, so the next call after a change resolves and marks again.
  const unsigned compositions = Desktop::current().compositions.load(std::memory_order_relaxed);
  if (!dc->cached_so || dc->cache_serial != dc->serial || dc->cache_compositions != compositions) {
    Target t;
    if (!Resolve(dc, &t) || t.dev || sim::gdi::FormatOf(t.so->iBitmapFormat)->bpp != 32) {
      // A display DC is never cached: its pixel is drawn as a one-pixel fill through the device.
      if (!t.dev) return CLR_INVALID;
      RECT r{x, y, x + 1, y + 1};
      DrawFill(hdc, r, c);
      return c;
    }
    dc->cached_so = t.so;
    dc->cached_clip = t.clip;
    dc->cached_org = t.org;
    dc->cache_serial = dc->serial;
    dc->cache_compositions = compositions;
  }
  const LONG px = x + dc->cached_org.x, py = y + dc->cached_org.y;
  const RECT& cl = dc->cached_clip;
  if (px < cl.left || py < cl.top || px >= cl.right || py >= cl.bottom) return CLR_INVALID;
  SURFOBJ* so = dc->cached_so;
  // The row is found in bytes through lDelta and then indexed in 32-bit pixels, which is why only
  // 32-bpp targets are put in the cache.
  reinterpret_cast<ULONG*>(static_cast<BYTE*>(so->pvScan0) + static_cast<std::ptrdiff_t>(py) * so->lDelta)[px] =
      PixelOf(c);
  return c & 0xFFFFFF;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  Dc* dc = FindDc(hdc);
  Target t;
  // Resolved for reading, so the window's area is not marked as drawn. A display DC gives
  // CLR_INVALID.
  if (!Resolve(dc, &t, Use::Read) || t.dev) return CLR_INVALID;
  const LONG px = x + t.org.x, py = y + t.org.y;
  if (px < t.clip.left || py < t.clip.top || px >= t.clip.right || py >= t.clip.bottom) return CLR_INVALID;
  const auto* ops = sim::gdi::FormatOf(t.so->iBitmapFormat);
  return ColorOf(ops->get(static_cast<BYTE*>(t.so->pvScan0) + static_cast<std::ptrdiff_t>(py) * t.so->lDelta, px));
}

BOOL MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
  Dc* dc = FindDc(hdc);
  if (!dc) return FALSE;
  if (old) *old = dc->pos;
  // The position is kept in DC coordinates and org is added when a line is drawn, so it stays
  // right when the window moves.
  dc->pos = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  Dc* dc = FindDc(hdc);
  Target t;
  if (!Resolve(dc, &t)) return FALSE;
  // A null pen draws nothing, but the position below still moves. When Resolve fails the position
  // is left as it was.
  if (!dc->pen->null) Line(t, dc->pen->color, dc->pos, POINT{x, y});
  dc->pos = POINT{x, y};
  return TRUE;
}

BOOL Rectangle(HDC hdc, int l, int t_, int r, int b) {
  Dc* dc = FindDc(hdc);
  Target t;
  if (!Resolve(dc, &t)) return FALSE;
  if (r < l) std::swap(l, r);
  if (b < t_) std::swap(t_, b);
  if (dc->pen->null) {
    // Without a pen the shape is one pixel smaller on the right and bottom.
    PaintRect(dc, t, RECT{l, t_, r - 1, b - 1}, dc->brush);
    return TRUE;
  }
  // The fill stays inside the one-pixel border. Rectangle(0, 0, 10, 10) fills {1, 1, 9, 9} and
  // then draws the four edges; with a null pen it fills {0, 0, 9, 9} instead.
  PaintRect(dc, t, RECT{l + 1, t_ + 1, r - 1, b - 1}, dc->brush);
  GdiObject pen;
  // The pen's colour is wrapped in a solid brush object so that PaintRect can draw the edges as
  // thin rectangles.
  pen.kind = GdiKind::Brush;
  pen.color = dc->pen->color;
  PaintRect(dc, t, RECT{l, t_, r, t_ + 1}, &pen);
  PaintRect(dc, t, RECT{l, b - 1, r, b}, &pen);
  PaintRect(dc, t, RECT{l, t_, l + 1, b}, &pen);
  PaintRect(dc, t, RECT{r - 1, t_, r, b}, &pen);
  return TRUE;
}

BOOL Ellipse(HDC hdc, int l, int t_, int r, int b) {
  Dc* dc = FindDc(hdc);
  Target t;
  if (!Resolve(dc, &t)) return FALSE;
  if (r < l) std::swap(l, r);
  if (b < t_) std::swap(t_, b);
  // Shapes under two pixels either way draw nothing but still count as success.
  if (r - l < 2 || b - t_ < 2) return TRUE;
  // Path coordinates are fixed point with 4 fraction bits, hence * 16. The right and bottom edges
  // are exclusive, hence - 1: l = 0 and r = 10 run from 0 to 144, the tenth pixel.
  RECTFX box{(l + t.org.x) * 16, (t_ + t.org.y) * 16, (r - 1 + t.org.x) * 16, (b - 1 + t.org.y) * 16};
  sim::gdi::Path path = sim::gdi::Path::Ellipse(box);
  RECTL clipr = L(t.clip);
  if (clipr.right <= clipr.left) return TRUE;
  sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(clipr));
  POINTL org{t.org.x, t.org.y};
  // Filled before it is stroked, so the outline lies on top of the fill's edge.
  if (!dc->brush->null) {
    sim::gdi::Brush fill = MakeBrush(t.so, dc->brush, dc);
    const MIX mix = dc->brush->hatch >= 0 && dc->bk_mode == TRANSPARENT ? (R2_COPYPEN | R2_NOP << 8) : kCopy;
    if (t.dev) t.dev->fill_path(t.so, path.get(), clip.get(), fill.get(), &org, mix, FP_ALTERNATEMODE);
    else EngFillPath(t.so, path.get(), clip.get(), fill.get(), &org, mix, FP_ALTERNATEMODE);
  }
  if (!dc->pen->null) {
    sim::gdi::Brush pen = sim::gdi::Brush::Solid(t.so, dc->pen->color);
    LINEATTRS la{};
    if (t.dev) t.dev->stroke_path(t.so, path.get(), clip.get(), pen.get(), &org, &la, kCopy);
    else EngStrokePath(t.so, path.get(), clip.get(), nullptr, pen.get(), &org, &la, kCopy);
  }
  return TRUE;
}

int FillRect(HDC hdc, const RECT* r, HBRUSH hb) {
  Dc* dc = FindDc(hdc);
  GdiObject* b = FindObject(hb);
  if (!r || !b) {
    // A system colour index + 1 stands for its brush.
    auto v = reinterpret_cast<std::uintptr_t>(hb);
    // For example, COLOR_WINDOW + 1 is 6, which finds no object and becomes the brush of index 5.
    if (r && v >= 1 && v <= 31) b = FindObject(GetSysColorBrush(static_cast<int>(v - 1)));
    if (!r || !b) return 0;
  }
  Target t;
  if (!Resolve(dc, &t)) return 0;
  PaintRect(dc, t, *r, b);
  return 1;
}

// Draws a one-pixel frame just inside the rectangle. Unlike FillRect it takes only real brush
// handles, not colour indices.
int FrameRect(HDC hdc, const RECT* r, HBRUSH hb) {
  Dc* dc = FindDc(hdc);
  GdiObject* b = FindObject(hb);
  Target t;
  if (!r || !b || !Resolve(dc, &t)) return 0;
  PaintRect(dc, t, RECT{r->left, r->top, r->right, r->top + 1}, b);
  PaintRect(dc, t, RECT{r->left, r->bottom - 1, r->right, r->bottom}, b);
  PaintRect(dc, t, RECT{r->left, r->top, r->left + 1, r->bottom}, b);
  PaintRect(dc, t, RECT{r->right - 1, r->top, r->right, r->bottom}, b);
  return 1;
}

BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR s, int c, LPSIZE out) {
  Dc* dc = FindDc(hdc);
  // A null string is accepted only with a count of zero, which measures as width 0 and one line's
  // height.
  if (!dc || !out || (c && !s) || c < 0) return FALSE;
  std::u16string u = FromAnsi(std::string_view(s ? s : "", c));
  *out = SIZE{TextWidth(dc->font, u), LineHeight(dc->font)};
  return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR s, int c) {
  Dc* dc = FindDc(hdc);
  Target t;
  if (!Resolve(dc, &t) || c < 0 || (c && !s)) return FALSE;
  TextLine(dc, t, x, y, FromAnsi(std::string_view(s ? s : "", c)));
  return TRUE;
}

// Works in stages: mark mnemonics, split into lines, measure, then either report the size
// (DT_CALCRECT) or draw each line and its underlines.
int DrawTextA(HDC hdc, LPCSTR s, int c, LPRECT r, UINT format) {
  Dc* dc = FindDc(hdc);
  if (!dc || !r || !s) return 0;
  std::string text = c < 0 ? std::string(s) : std::string(s, static_cast<std::size_t>(c));
  // "&" marks a mnemonic unless DT_NOPREFIX: it is not drawn, the next character is underlined ("&&" draws
  // one "&"). Inside the lines a mnemonic is kept as U+0001 before its character.
  constexpr char16_t kMark = u'\x01';
  std::u16string u;
  {
    std::u16string all = FromAnsi(text);
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Marks already in the caller's text are dropped, so they can't pass for mnemonics.
      if (all[i] == kMark) continue;
      if (!(format & DT_NOPREFIX) && all[i] == u'&') {
        if (i + 1 >= all.size()) continue;
        // "&File" becomes a mark and "File". For "&&" no mark is added, and the step below skips
        // the first "&" so that one is pushed. A lone "&" at the end vanishes.
        if (all[i + 1] != u'&' && all[i + 1] != u'\n' && all[i + 1] != u'\r') u.push_back(kMark);
        ++i;
      }
      u.push_back(all[i]);
    }
  }
  // Text is measured and drawn without marks, so they add no width.
  auto plain = [&](std::u16string_view l) {
    std::u16string o;
    for (char16_t ch : l)
      if (ch != kMark) o.push_back(ch);
    return o;
  };
  std::vector<std::u16string> lines;
  if (format & DT_SINGLELINE) {
    std::u16string one;
    for (char16_t ch : u)
      if (ch != u'\n' && ch != u'\r') one.push_back(ch);
    lines.push_back(one);
  } else {
    for (auto& line : SplitLines(u)) {
      if (!(format & DT_WORDBREAK)) {
        lines.push_back(line);
        continue;
      }
      // Breaks at spaces to fit the rectangle's width.
      std::u16string cur;
      std::size_t i = 0;
      // The `<=` lets an empty line pass through once and come out as an empty line, which keeps
      // blank lines in the output.
      while (i <= line.size()) {
        std::size_t j = line.find(u' ', i);
        if (j == std::u16string::npos) j = line.size();
        std::u16string word = line.substr(i, j - i);
        std::u16string trial = cur.empty() ? word : cur + u' ' + word;
        // A word wider than the rectangle stays whole on its own line, since an empty `cur` never
        // breaks. If "aa bb" fits and "aa bb cc" doesn't, the lines are "aa bb" and "cc".
        if (!cur.empty() && TextWidth(dc->font, plain(trial)) > r->right - r->left) {
          lines.push_back(cur);
          cur = word;
        } else {
          cur = trial;
        }
        i = j + 1;
      }
      lines.push_back(cur);
    }
  }
  const LONG lh = LineHeight(dc->font);
  LONG maxw = 0;
  for (auto& l : lines) maxw = std::max(maxw, TextWidth(dc->font, plain(l)));
  const LONG total = lh * static_cast<LONG>(lines.size());
  // Returns before Resolve, so measuring needs no drawing target and marks nothing as drawn.
  if (format & DT_CALCRECT) {
    r->right = r->left + maxw;
    r->bottom = r->top + total;
    return total;
  }
  Target t;
  if (!Resolve(dc, &t)) return 0;
  // Narrows only this call's copy of the clip, which then limits both the text and the underlines.
  if (!(format & DT_NOCLIP)) t.clip = Intersect(t.clip, RECT{r->left + t.org.x, r->top + t.org.y, r->right + t.org.x,
                                                            r->bottom + t.org.y});
  const LONG ascent = EngineFont(dc->font)->ascent();
  LONG y = r->top;
  // Vertical placement applies to single-line text only. With a line height of 13 in a rectangle
  // 20 high, the text starts (20 - 13) / 2 = 3 pixels down.
  if ((format & DT_SINGLELINE) && (format & DT_VCENTER)) y = r->top + (r->bottom - r->top - lh) / 2;
  else if ((format & DT_SINGLELINE) && (format & DT_BOTTOM)) y = r->bottom - lh;
  for (auto& marked : lines) {
    const std::u16string l = plain(marked);
    const LONG w = TextWidth(dc->font, l);
    LONG x = r->left;
    if (format & DT_CENTER) x = r->left + (r->right - r->left - w) / 2;
    else if (format & DT_RIGHT) x = r->right - w;
    TextLine(dc, t, x, y, l);
    // Underlines one pixel below the base line, as wide as the character's advance.
    std::size_t at = 0;
    // `i` walks the marked text and `at` counts the characters really drawn, so at a mark `at` is
    // the index of the character to underline.
    for (std::size_t i = 0; i < marked.size(); ++i) {
      if (marked[i] != kMark) {
        ++at;
        continue;
      }
      // A mark can end a line when word wrap broke at the very space it belonged to; there is
      // nothing to underline then.
      if (at >= l.size()) break;
      const LONG x0 = x + TextWidth(dc->font, std::u16string_view(l).substr(0, at));
      const LONG x1 = x0 + TextWidth(dc->font, std::u16string_view(l).substr(at, 1));
      RECT line{x0 + t.org.x, y + ascent + 1 + t.org.y, x1 + t.org.x, y + ascent + 2 + t.org.y};
      line = Intersect(line, t.clip);
      if (Empty(line)) continue;
      sim::gdi::Brush fore = sim::gdi::Brush::Solid(t.so, dc->text_color);
      sim::gdi::Clip clip = sim::gdi::Clip::FromRegion(sim::gdi::Region(L(line)));
      POINTL org{0, 0};
      if (t.dev) t.dev->paint(t.so, clip.get(), fore.get(), &org, kCopy);
      else EngPaint(t.so, clip.get(), fore.get(), &org, kCopy);
    }
    y += lh;
  }
  return total;
}

BOOL BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC src_dc, int x1, int y1, DWORD rop) {
  Dc* dc = FindDc(hdc);
  Dc* sdc = FindDc(src_dc);
  Target t, s;
  // Only a plain copy is supported. The source is resolved for reading, so only the destination is
  // marked as drawn.
  if (rop != SRCCOPY || !Resolve(dc, &t) || !Resolve(sdc, &s, Use::Read)) return FALSE;
  RECT dst = Intersect(RECT{x + t.org.x, y + t.org.y, x + cx + t.org.x, y + cy + t.org.y}, t.clip);
  if (Empty(dst)) return TRUE;
  RECTL d = L(dst);
  // The source start moves by as much as clipping cut from the destination's left and top. Drawing
  // at x = -5 on a bitmap leaves dst.left = 0, so reading starts at x1 + 5.
  POINTL at{x1 + s.org.x + (dst.left - x - t.org.x), y1 + s.org.y + (dst.top - y - t.org.y)};
  if (t.dev) t.dev->copy_bits(t.so, s.so, nullptr, nullptr, d, at);
  else EngCopyBits(t.so, s.so, nullptr, nullptr, &d, &at);
  return TRUE;
}

int GetDeviceCaps(HDC hdc, int index) {
  Dc* dc = FindDc(hdc);
  if (!dc) return 0;
  // A display DC answers for itself; the values below serve window and memory DCs.
  if (dc->display_caps) return dc->display_caps(index);
  Target t;
  switch (index) {
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    // The size is that of the current clip, so for a window DC it is the visible part, and 0 if
    // there is no target.
    case HORZRES: return Resolve(dc, &t, Use::Read) ? t.clip.right - t.clip.left : 0;
    case VERTRES: return Resolve(dc, &t, Use::Read) ? t.clip.bottom - t.clip.top : 0;
  }
  return 0;
}

BOOL DeleteDC(HDC hdc) {
  // Checked first because RemoveDc returns nothing and silently ignores an unknown handle.
  if (!FindDc(hdc)) return FALSE;
  RemoveDc(hdc);
  return TRUE;
}

}  // extern "C"

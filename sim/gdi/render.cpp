/*
 * Checks surfaces, lends their pixels, turns clips into rectangles and runs a ROP4 over them. A
 * drawing call resolves its surfaces, gets its rectangles from ClipRects, opens a Lend for the
 * area, passes the views to RunBlt and closes the Lend, which hands changed pixels back to a
 * device surface. Code that reads the engine's tables holds the state's lock and refuses through
 * RefuseLocked; the rest uses Refuse. Draw counts and the list of running DrvCopyBits calls are
 * kept per thread.
 */
#include "gdi/render.h"

#include <algorithm>
#include <cstring>

#include "gdi/state.h"
#include "nt/host_threads.h"

namespace sim::gdi {

namespace {

// Inclusive limit for width and height: 32768 passes, 32769 is refused.
constexpr LONG kMaxRenderDimension = 32768;

// Surfaces whose DrvCopyBits is running on this thread, innermost last. It is a list because such
// calls can nest for different surfaces.
thread_local std::vector<const SURFOBJ*> t_copybits;
thread_local std::uint64_t t_renderer_draws = 0;
// A depth, not a flag, so that nested scopes end correctly.
thread_local unsigned t_uncounted = 0;
const sim::nt::ThreadReset kResetRenderer([] {
  t_copybits.clear();
  t_renderer_draws = 0;
  t_uncounted = 0;
});

// Uses the palette only where it fits the pixel format: an indexed one up to 8 bpp, a direct
// colour one from 16 bpp. Everything else, a missing palette included, gets the format's default
// colours.
ColorSpace SpaceOfPalette(const Palette* p, const FormatOps& ops) {
  if (p) {
    if (p->mode == PAL_INDEXED && ops.bpp <= 8) return ColorSpace::Indexed(p->colors);
    if (p->mode != PAL_INDEXED && ops.bpp >= 16) {
      ColorSpace c = p->mode == PAL_BITFIELDS ? ColorSpace::Fields(p->red, p->green, p->blue)
                     : p->mode == PAL_RGB     ? ColorSpace::Fields(0x0000FF, 0x00FF00, 0xFF0000, PAL_RGB)
                                              : ColorSpace::Fields(0xFF0000, 0x00FF00, 0x0000FF, PAL_BGR);
      // A field outside the pixel's bits rules the palette out: with a pixel mask of 0xFFFF, a
      // PAL_BGR palette fails because its first field is 0xFF0000.
      if (((c.field(0).mask | c.field(1).mask | c.field(2).mask) & ~ops.mask) == 0) return c;
    }
  }
  return ColorSpace::Default(ops.format);
}

}  // namespace

// Holds the lock from the lookup to the last check. Some refusals come after `out` has been partly
// filled, so it may be used only when the result is true.
bool Resolve(const char* service, SURFOBJ* so, Target* out) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (!so) {
    RefuseLocked(s, service, "no surface");
    return false;
  }
  // The pointer is looked up before anything is read through it, so a dead surface is refused
  // without touching its memory.
  auto it = s.surfobjs.find(so);
  if (it == s.surfobjs.end()) {
    RefuseLocked(s, service, HandleText(so) + " is not a live surface");
    return false;
  }
  const Surface* sf = it->second;
  const SURFOBJ f = *so;  // the fields as they stand now
  const FormatOps* ops = FormatOf(f.iBitmapFormat);
  if (!ops) {
    RefuseLocked(s, service, "surface format " + std::to_string(f.iBitmapFormat) + " is outside 1-6");
    return false;
  }
  if (f.sizlBitmap.cx <= 0 || f.sizlBitmap.cy <= 0 || f.sizlBitmap.cx > kMaxRenderDimension ||
      f.sizlBitmap.cy > kMaxRenderDimension) {
    RefuseLocked(s, service, "surface size " + std::to_string(f.sizlBitmap.cx) + " x " + std::to_string(f.sizlBitmap.cy));
    return false;
  }
  const Device* d = f.hdev ? s.handles.find_as<Device>(f.hdev, Kind::Device) : nullptr;
  // The surface's own palette wins over its device's.
  HPALETTE hpal = sf->palette ? sf->palette : d ? d->palette : nullptr;
  const Palette* pal = hpal ? s.handles.find_as<Palette>(hpal, Kind::Palette) : nullptr;
  out->so = so;
  out->ops = ops;
  out->space = SpaceOfPalette(pal, *ops);
  out->rect = RECTL{0, 0, f.sizlBitmap.cx, f.sizlBitmap.cy};
  out->device_managed = false;
  out->copy_bits = nullptr;
  // Without bits a bitmap is unusable, while a device surface can still be drawn on if its driver
  // has DrvCopyBits.
  if (!f.pvScan0) {
    if (f.iType == STYPE_BITMAP) {
      RefuseLocked(s, service, "bitmap " + HandleText(f.hsurf) + " has no bits");
      return false;
    }
    out->copy_bits = d ? reinterpret_cast<PFN_DrvCopyBits>(d->entries[INDEX_DrvCopyBits]) : nullptr;
    if (!out->copy_bits) {
      RefuseLocked(s, service, "device surface " + HandleText(f.hsurf) + " has no bits and no DrvCopyBits to lend them");
      return false;
    }
    out->device_managed = true;
    return true;
  }
  const std::int64_t row = RowBytes(*ops, f.sizlBitmap.cx);
  const std::int64_t step = f.lDelta;
  // The pitch is negative when rows run upwards in memory, so its size is what counts. In 64 bits
  // even the lowest LONG can be negated.
  if ((step < 0 ? -step : step) < row) {
    RefuseLocked(s, service, "pitch " + std::to_string(f.lDelta) + " is below the " + std::to_string(row) +
                                 " bytes of a row");
    return false;
  }
  // Bits the engine allocated must hold every row the fields describe.
  if (sf->own_bits && f.pvBits == sf->own_bits) {
    auto own = reinterpret_cast<std::intptr_t>(sf->own_bits);
    auto scan0 = reinterpret_cast<std::intptr_t>(f.pvScan0);
    std::intptr_t last = step * (f.sizlBitmap.cy - 1);
    // The lowest and one past the highest byte used, for either direction. With 4 rows of 4 bytes,
    // a pitch of -8 and scan0 at own + 24, last is -24, lo is own and hi is own + 28.
    std::intptr_t lo = scan0 + std::min<std::intptr_t>(0, last), hi = scan0 + std::max<std::intptr_t>(0, last) + row;
    if (lo < own || hi > own + static_cast<std::intptr_t>(sf->own_bytes)) {
      RefuseLocked(s, service, "the rows of surface " + HandleText(f.hsurf) + " run outside its bits");
      return false;
    }
  }
  return true;
}

// ---- lending a surface's pixels ----

std::uint64_t RendererDrawsOnThread() { return t_renderer_draws; }
void CountRendererDraw() {
  if (!t_uncounted) ++t_renderer_draws;
}
UncountedDraws::UncountedDraws() { ++t_uncounted; }
UncountedDraws::~UncountedDraws() { --t_uncounted; }

CopyBitsScope::CopyBitsScope(const SURFOBJ* so) { t_copybits.push_back(so); }
// Removes the newest entry whatever it is, so scopes must end in reverse order, as local objects
// do.
CopyBitsScope::~CopyBitsScope() { t_copybits.pop_back(); }
bool CopyBitsScope::active(const SURFOBJ* so) {
  return std::find(t_copybits.begin(), t_copybits.end(), so) != t_copybits.end();
}

// Keeps a pointer to `t`, which must therefore outlive the Lend's use. `area` should be non-empty
// and inside the target.
bool Lend::open(const char* service, const Target& t, const RECTL& area) {
  target_ = &t;
  area_ = area;
  if (!t.device_managed) {
    // Bits and pitch are read from the SURFOBJ again here, so they must still be what Resolve
    // checked. The view covers the whole surface, not just `area`.
    view_ = View{t.ops, static_cast<BYTE*>(t.so->pvScan0), t.so->lDelta, 0, 0, t.rect};
    return true;
  }
  if (CopyBitsScope::active(t.so)) {
    Refuse(service, "device surface " + HandleText(t.so->hsurf) + " would be lent by the DrvCopyBits that called");
    return false;
  }
  // Rounding down to a multiple of 8 keeps each pixel at the same place within its byte in formats
  // below 8 bpp. An area from 13 to 20 gives ox = 8 and a bitmap 12 wide, with the area starting
  // at its column 5.
  const LONG ox = area.left & ~7;
  SIZEL size{area.right - ox, area.bottom - area.top};
  // DrvCopyBits fills the area; the columns left of it (to the byte boundary) are never read or given back.
  temp_ = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, t.ops->format, BMF_TOPDOWN | BMF_NOZEROINIT, nullptr));
  temp_so_ = temp_ ? EngLockSurface(temp_) : nullptr;
  if (!temp_so_) {
    Refuse(service, "no engine bitmap to lend a device surface's area in");
    return false;
  }
  // `into` is in the bitmap's coordinates, `from` in the device surface's.
  RECTL into{area.left - ox, 0, area.right - ox, size.cy};
  POINTL from{area.left, area.top};
  BOOL ok;
  {
    // The scope covers just the driver's call, so that a drawing call the driver makes on the same
    // surface is refused instead of recursing.
    CopyBitsScope scope(t.so);
    ok = t.copy_bits(temp_so_, t.so, nullptr, nullptr, &into, &from);
  }
  // The bitmap stays held on failure; the destructor frees it.
  if (!ok) {
    Refuse(service, "DrvCopyBits would not read device surface " + HandleText(t.so->hsurf));
    return false;
  }
  // The origin (ox, area.top) lets callers go on using surface coordinates: x = 13 with ox = 8
  // reads column 5.
  view_ = View{t.ops, static_cast<BYTE*>(temp_so_->pvScan0), temp_so_->lDelta, ox, area.top, area};
  return true;
}

// For a surface with its own bits there is no bitmap, so this does nothing and returns true. The
// bitmap is freed even when the driver refuses the pixels.
bool Lend::close(const char* service, bool changed) {
  bool ok = true;
  if (temp_so_ && changed) {
    RECTL to = area_;
    // The reverse of the copy in open: the area starts at row 0 of the bitmap and at the same
    // column offset as before.
    POINTL from{area_.left - view_.ox, 0};
    CopyBitsScope scope(target_->so);
    if (!target_->copy_bits(target_->so, temp_so_, nullptr, nullptr, &to, &from)) {
      Refuse(service, "DrvCopyBits would not take back device surface " + HandleText(target_->so->hsurf));
      ok = false;
    }
  }
  if (temp_so_) EngUnlockSurface(temp_so_);
  if (temp_) EngDeleteSurface(temp_);
  // Cleared so that the destructor does not free them a second time.
  temp_so_ = nullptr;
  temp_ = nullptr;
  return ok;
}

// Covers callers that return without close: the bitmap is freed and nothing is written back.
Lend::~Lend() {
  if (temp_so_) EngUnlockSurface(temp_so_);
  if (temp_) EngDeleteSurface(temp_);
}

// ---- clipping ----

bool ClipRects(const char* service, CLIPOBJ* pco, const RECTL& area, std::vector<RECTL>* out) {
  // Cleared first, so a refusal or an empty area leaves no old rectangles behind.
  out->clear();
  if (RectEmpty(area)) return true;
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    out->push_back(area);
    return true;
  }
  // For DC_RECT the bounds are the whole clip; for DC_COMPLEX they only limit the region's
  // rectangles.
  const RECTL within = RectIntersect(area, pco->rclBounds);
  if (pco->iDComplexity == DC_RECT) {
    if (!RectEmpty(within)) out->push_back(within);
    return true;
  }
  if (pco->iDComplexity != DC_COMPLEX) {
    Refuse(service, "clip complexity " + std::to_string(pco->iDComplexity));
    return false;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  // The region is kept in the engine's table, not in the CLIPOBJ, so a complex clip must be one
  // found there. The lock stays held while its rectangles are read.
  auto it = s.clips.find(pco);
  if (it == s.clips.end()) {
    RefuseLocked(s, service, "complex clip " + HandleText(pco) + " is not a clip object of the engine");
    return false;
  }
  // Region rectangles do not overlap, so neither do the results. RunBlt relies on this: a pixel
  // drawn twice by an inverting ROP would end up unchanged.
  for (const RECTL& r : it->second->region.rects()) {
    RECTL c = RectIntersect(r, within);
    if (!RectEmpty(c)) out->push_back(c);
  }
  return true;
}

// A clip that leaves nothing still returns true, with an all zero rectangle.
bool ClipBounds(const char* service, CLIPOBJ* pco, const RECTL& area, RECTL* out) {
  std::vector<RECTL> rects;
  if (!ClipRects(service, pco, area, &rects)) return false;
  *out = BoundsOf(rects);
  return true;
}

// ---- the ROP4 loop ----

void RunBlt(const BltJob& j, const std::vector<RECTL>& rects) {
  // The low byte is the foreground code, the next one the background code. When they are equal, no
  // mask is looked at.
  const ULONG fg = j.rop4 & 0xFF, bg = (j.rop4 >> 8) & 0xFF;
  const bool masked = fg != bg;
  const Rop3 rop_fg(fg), rop_bg(bg);
  const bool use_s = RopUsesSource(fg) || (masked && RopUsesSource(bg));
  const bool use_p = RopUsesPattern(fg) || (masked && RopUsesPattern(bg));
  const View& d = *j.dst;
  const ULONG dmask = d.ops->mask;

  // With no source, no mask and one pattern value, the ROP on each destination bit can only keep,
  // clear, set or flip it. One AND and one XOR value therefore do for the whole job: 0x5A with
  // colour c keeps all bits and XORs c.
  if (!masked && !use_s && (!use_p || j.pattern->solid)) {
    ULONG a, x;
    rop_fg.as_and_xor(use_p ? j.pattern->color : 0, &a, &x);
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y) d.fill_run(r.left, y, r.right - r.left, a & dmask, x & dmask);
    return;
  }
  // A plain copy between equal formats of whole bytes per pixel needs no per-pixel work.
  if (!masked && fg == 0xCC && j.xlate->identity() && j.src->ops == d.ops && d.ops->bpp >= 8) {
    const std::size_t bytes = d.ops->bpp / 8;
    // At 16 bpp with ox = 0, column 3 starts at byte 6. memmove handles overlap within a row only;
    // rows run top to bottom, so a source overlapping the target in other rows must already be a
    // Snapshot.
    for (const RECTL& r : rects)
      for (LONG y = r.top; y < r.bottom; ++y)
        std::memmove(d.row(y) + (r.left - d.ox) * bytes, j.src->row(y + j.src_delta.y) + (r.left + j.src_delta.x - j.src->ox) * bytes,
                     (r.right - r.left) * bytes);
    return;
  }
  std::vector<ULONG> dp, sp;
  for (const RECTL& r : rects) {
    const LONG w = r.right - r.left;
    dp.resize(w);
    // Zeros stand in for the source when neither code uses it.
    sp.assign(w, 0);
    for (LONG y = r.top; y < r.bottom; ++y) {
      // The old row is read in full and written back after the loop, for ROPs that use the
      // destination.
      d.get_run(r.left, y, w, dp.data());
      if (use_s) {
        j.src->get_run(r.left + j.src_delta.x, y + j.src_delta.y, w, sp.data());
        if (!j.xlate->identity())
          for (ULONG& v : sp) v = (*j.xlate)(v);
      }
      for (LONG i = 0; i < w; ++i) {
        const LONG x = r.left + i;
        const ULONG p = use_p ? j.pattern->at(x, y) : 0;
        bool fore = true;
        // A mask surface takes precedence over the brush's own mask. Without a mask surface the
        // job must have a pattern, since mask_at is called on it.
        if (masked) fore = j.mask ? j.mask->get(x + j.mask_delta.x, y + j.mask_delta.y) != 0 : j.pattern->mask_at(x, y);
        dp[i] = (fore ? rop_fg : rop_bg)(p, sp[i], dp[i]) & dmask;
      }
      d.put_run(r.left, y, w, dp.data());
    }
  }
}

Snapshot::Snapshot(const View& from, const RECTL& r) {
  // Starting at a multiple of 8 keeps the position within a byte. It needs from.ox to be a
  // multiple of 8 too, as in the views Lend makes. At 1 bpp with ox = 0, columns 13 to 20 give x0
  // = 8, lo = 1, hi = 3 and a stride of 2 bytes.
  const LONG x0 = r.left & ~7;
  const std::size_t lo = static_cast<std::size_t>((static_cast<std::int64_t>(x0 - from.ox) * from.ops->bpp) / 8);
  const std::size_t hi = static_cast<std::size_t>((static_cast<std::int64_t>(r.right - from.ox) * from.ops->bpp + 7) / 8);
  const std::size_t stride = std::max<std::size_t>(hi - lo, 1);
  bits_.resize(stride * static_cast<std::size_t>(std::max<LONG>(r.bottom - r.top, 1)));
  for (LONG y = r.top; y < r.bottom; ++y)
    std::memcpy(bits_.data() + (y - r.top) * stride, from.row(y) + lo, hi - lo);
  // The copy is top-down even if the original's pitch is negative. The view points into bits_, so
  // it is good only while this Snapshot lives.
  view_ = View{from.ops, bits_.data(), static_cast<LONG>(stride), x0, r.top, r};
}

// Compares one byte range per rectangle, so two areas side by side in the same rows can count as
// overlapping. That costs a needless copy but never misses a real overlap.
bool Overlaps(const View& dst, const RECTL& dr, const View& src, const RECTL& sr) {
  if (RectEmpty(dr) || RectEmpty(sr)) return false;
  auto [a0, a1] = dst.bytes(dr);
  auto [b0, b1] = src.bytes(sr);
  return a0 < b1 && b0 < a1;
}

// ---- arguments ----

RECTL Ordered(const RECTL& r) {
  // Swapped corners are put right: (10, 8, 2, 3) becomes (2, 3, 10, 8).
  return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
               std::max(r.top, r.bottom)};
}

RECTL BoundsOf(const std::vector<RECTL>& rects) {
  RECTL b{};
  // Starting from the zero rectangle instead would pull the point (0, 0) into every result.
  bool any = false;
  for (const RECTL& r : rects) {
    if (RectEmpty(r)) continue;
    if (!any) {
      b = r;
      any = true;
      continue;
    }
    b = RECTL{std::min(b.left, r.left), std::min(b.top, r.top), std::max(b.right, r.right), std::max(b.bottom, r.bottom)};
  }
  return b;
}

// Only a null pointer is refused; an empty rectangle passes.
bool CheckRect(const char* service, const RECTL* r, const char* what) {
  if (r) return true;
  Refuse(service, std::string("no ") + what);
  return false;
}

bool MixRops(const char* service, MIX mix, ULONG* fg_rop3, ULONG* bg_rop3) {
  const ULONG fg = mix & 0xFF, bg = (mix >> 8) & 0xFF;
  // Keeps both table indexes within 0 to 16. On refusal the outputs are left unset, so callers
  // must stop.
  if (fg > R2_WHITE || bg > R2_WHITE || (mix >> 16)) {
    Refuse(service, "mix " + std::to_string(mix) + " holds an R2 code above 16");
    return false;
  }
  *fg_rop3 = kMixToRop3[fg];
  *bg_rop3 = kMixToRop3[bg];
  return true;
}

}  // namespace sim::gdi

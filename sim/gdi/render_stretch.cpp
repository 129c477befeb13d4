// EngStretchBlt, EngTransparentBlt and EngAlphaBlend: copies from a source rectangle to a destination
// rectangle of another size, sampled per axis (sampling.h).
#include <algorithm>

#include "gdi/render.h"
#include "gdi/sampling.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// The part the three entry points share, used in a fixed order: setup checks the arguments and
// works out the clipped rectangles, open borrows the pixels, close gives them back. A caller
// returns early when rects is empty, so open is reached only with something to draw. src is null
// until open has succeeded and then points into sl or snap, so it must not outlive them.
struct Stretch {
  Target t, st;
  Axis ax, ay;
  RECTL src_n{};
  std::vector<RECTL> rects;
  RECTL bounds{};
  Translator xl;
  Lend dl, sl;
  std::unique_ptr<Snapshot> snap;
  const View* src = nullptr;

  // With mirrors set the corners keep the caller's order, so swapped ends reach the axes as a
  // mirrored copy; without it both rectangles are sorted first and nothing mirrors.
  bool setup(const char* service, SURFOBJ* dst, SURFOBJ* source, CLIPOBJ* pco, XLATEOBJ* pxlo, const RECTL* prclDst,
             const RECTL* prclSrc, bool mirrors) {
    if (!Resolve(service, dst, &t) || !Resolve(service, source, &st) ||
        !CheckRect(service, prclDst, "destination rectangle") || !CheckRect(service, prclSrc, "source rectangle"))
      return false;
    RECTL d = mirrors ? *prclDst : Ordered(*prclDst), s = mirrors ? *prclSrc : Ordered(*prclSrc);
    if (s.left == s.right || s.top == s.bottom) {
      Refuse(service, "an empty source rectangle");
      return false;
    }
    // Sorted copy for bounds checks, borrowing and mask offsets; s itself keeps its direction for
    // the axes.
    src_n = Ordered(s);
    // Clipping must leave the rectangle unchanged: columns 0 to 12 of a 10-pixel-wide source would
    // shrink to 0 to 10 and are refused, not trimmed.
    if (!RectEqual(RectIntersect(src_n, st.rect), src_n)) {
      Refuse(service, "the source rectangle runs outside the source surface");
      return false;
    }
    if (!Translator::Make(service, pxlo, st.space, t.space, *st.ops, *t.ops, &xl)) return false;
    // The axes are built from the whole destination rectangle, before clipping, so a clip hides
    // pixels without changing the scale of the rest.
    ax = Axis::Of(d.left, d.right, s.left, s.right);
    ay = Axis::Of(d.top, d.bottom, s.top, s.bottom);
    if (!ClipRects(service, pco, RectIntersect(Ordered(d), t.rect), &rects)) return false;
    bounds = BoundsOf(rects);
    return true;
  }

  bool open(const char* service) {
    if (!dl.open(service, t, bounds) || !sl.open(service, st, src_n)) return false;
    src = &sl.view();
    // When source and destination share pixels, the source is copied before the first write;
    // otherwise later samples would read pixels this call had already changed.
    if (Overlaps(dl.view(), bounds, *src, src_n)) {
      snap = std::make_unique<Snapshot>(*src, src_n);
      src = &snap->view();
    }
    return true;
  }

  // Only the destination's result decides success; the source was merely read.
  bool close(const char* service) {
    sl.close(service, false);
    return dl.close(service, true);
  }
};

// Rounded mean of each channel. Adding n / 2 before dividing rounds halves up: reds 10 and 13 give
// (23 + 1) / 2 = 12. The list must not be empty, as n is the divisor.
ULONG AverageRgb(const std::vector<ULONG>& colors) {
  ULONG sum[3] = {0, 0, 0};
  for (ULONG c : colors) sum[0] += Red(c), sum[1] += Green(c), sum[2] += Blue(c);
  const auto n = static_cast<ULONG>(colors.size());
  return Rgb((sum[0] + n / 2) / n, (sum[1] + n / 2) / n, (sum[2] + n / 2) / n);
}

}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

BOOL EngStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode) {
  CountRendererDraw();
  (void)pca;
  (void)pptlHTOrg;
  const char* service = "EngStretchBlt";
  // The four stretching modes are consecutive values, so this range check lets the final else
  // below assume BLACKONWHITE or WHITEONBLACK.
  if (iMode < BLACKONWHITE || iMode > HALFTONE) {
    Refuse(service, "stretching mode " + std::to_string(iMode));
    return FALSE;
  }
  Stretch s;
  if (!s.setup(service, psoDest, psoSrc, pco, pxlo, prclDest, prclSrc, true)) return FALSE;
  Target mt;
  POINTL m0 = pptlMask ? *pptlMask : POINTL{0, 0};
  if (psoMask) {
    if (!Resolve(service, psoMask, &mt)) return FALSE;
    const LONG mw = s.src_n.right - s.src_n.left, mh = s.src_n.bottom - s.src_n.top;
    // The mask must cover the source rectangle's size starting from m0. The sums are made in 64
    // bits because a large mask origin could overflow a LONG.
    if (mt.ops->bpp != 1 || m0.x < 0 || m0.y < 0 || static_cast<std::int64_t>(m0.x) + mw > mt.rect.right ||
        static_cast<std::int64_t>(m0.y) + mh > mt.rect.bottom) {
      Refuse(service, "the mask is not a 1-bpp bitmap as large as the source");
      return FALSE;
    }
  }
  // Placed after the mask checks, so a bad mask is refused even when nothing is visible.
  if (s.rects.empty()) return TRUE;
  if (!s.open(service)) return FALSE;
  Lend ml;
  if (psoMask && !ml.open(service, mt, mt.rect)) return FALSE;
  const View& d = s.dl.view();
  const View& src = *s.src;
  std::vector<ULONG> box;
  for (const RECTL& r : s.rects)
    for (LONG y = r.top; y < r.bottom; ++y) {
      const LONG sy = s.ay.sample(y);
      for (LONG x = r.left; x < r.right; ++x) {
        const LONG sx = s.ax.sample(x);
        // The mask lines up with the source, not the destination: with source left 100, sx 103 and
        // m0.x 5, column 8 is tested. A zero bit leaves the destination pixel alone. Only this one
        // sampled point is tested, even in modes that gather several source pixels.
        if (psoMask && !ml.view().get(m0.x + sx - s.src_n.left, m0.y + sy - s.src_n.top)) continue;
        ULONG v;
        if (iMode == COLORONCOLOR) {
          v = s.xl(src.get(sx, sy));
        } else if (iMode == HALFTONE) {
          // Both ends of the ranges are inclusive. Each source pixel is translated and turned into
          // RGB before averaging, because palette indices cannot be averaged; the mean is then
          // converted to a destination pixel.
          LONG x0, x1, y0, y1;
          s.ax.box(x, &x0, &x1);
          s.ay.box(y, &y0, &y1);
          box.clear();
          for (LONG j = y0; j <= y1; ++j)
            for (LONG i = x0; i <= x1; ++i) box.push_back(s.t.space.rgb(s.xl(src.get(s.ax.flip(i), s.ay.flip(j)))));
          v = s.t.space.pixel(AverageRgb(box));
        } else {
          // Shrinking folds source pixels together: AND keeps black (BLACKONWHITE), OR keeps white.
          LONG x0, x1, y0, y1;
          s.ax.fold(x, &x0, &x1);
          s.ay.fold(y, &y0, &y1);
          // Start from the value that leaves the first operand unchanged: all ones for AND, zero
          // for OR. Folding 1-bpp pixels 1 and 0 gives 0 with AND and 1 with OR.
          ULONG acc = iMode == BLACKONWHITE ? 0xFFFFFFFF : 0;
          for (LONG j = y0; j <= y1; ++j)
            for (LONG i = x0; i <= x1; ++i) {
              ULONG p = src.get(s.ax.flip(i), s.ay.flip(j));
              acc = iMode == BLACKONWHITE ? acc & p : acc | p;
            }
          // Folding works on raw source values, so translation comes last, once per destination
          // pixel, on a value cut to the source's pixel bits.
          v = s.xl(acc & src.ops->mask);
        }
        d.put(x, y, v);
      }
    }
  ml.close(service, false);
  return s.close(service) ? TRUE : FALSE;
}

// Takes one sample per destination pixel, also when shrinking, and skips those that match the key.
// The comparison is on the source value before translation.
BOOL EngTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, RECTL* prclSrc,
                       ULONG iTransColor, ULONG ulReserved) {
  CountRendererDraw();
  (void)ulReserved;
  const char* service = "EngTransparentBlt";
  Stretch s;
  if (!s.setup(service, psoDst, psoSrc, pco, pxlo, prclDst, prclSrc, false)) return FALSE;
  if (s.rects.empty()) return TRUE;
  if (!s.open(service)) return FALSE;
  const View& d = s.dl.view();
  // The key compares the colour bits of a pixel: a 32-bpp pixel's top byte is not colour.
  const ULONG colour = s.src->ops->bpp == 32 ? 0xFFFFFFu : s.src->ops->mask;
  // The key is cut to the same bits as the pixels, so a key of 0xFF00FF00 still matches a 32-bpp
  // pixel 0x0000FF00.
  const ULONG key = iTransColor & colour;
  for (const RECTL& r : s.rects)
    for (LONG y = r.top; y < r.bottom; ++y) {
      const LONG sy = s.ay.sample(y);
      for (LONG x = r.left; x < r.right; ++x) {
        const ULONG v = s.src->get(s.ax.sample(x), sy);
        if ((v & colour) != key) d.put(x, y, s.xl(v));
      }
    }
  return s.close(service) ? TRUE : FALSE;
}

}  // extern "C"

namespace sim::gdi {

namespace {

// Blending channel by channel, each on its working scale: a field of 8 bits or more on its own 8-bit value
// (rounding constant 127); a narrower field in place, lifted until its lowest bit is worth 8 or more (the
// blue of 5-6-5: x 8), rounding by half a field step. The source's 8-bit channel is put on the same scale;
// results clamp to the field.
struct Channel {
  ULONG mask;
  int shift;
  int down = 0;    // right shift of the field to its working value (fields of 8 bits or more)
  int lift = 0;    // left shift of the field in place (narrower fields)
  int sshift = 0;  // left shift of an 8-bit source value onto the working scale (negative: right)
  std::int64_t round = 127;
  std::int64_t max = 255;
  std::int64_t dst(ULONG pixel) const { return (static_cast<std::int64_t>(pixel & mask) >> down) << lift; }
  // Low bits finer than the field are kept for the arithmetic. The shift turns negative for small
  // fields near bit 0: 4 bits at shift 0 give 3 + 4 - 8 = -1.
  std::int64_t src8(ULONG v8) const {
    return sshift >= 0 ? std::int64_t{v8} << sshift : std::int64_t{v8} >> -sshift;
  }
  // Undoes dst. Clamping comes first so that an excess cannot carry into the neighbouring field;
  // the mask then drops the fraction below the field's lowest bit.
  ULONG put(std::int64_t v) const {
    v = std::clamp<std::int64_t>(v, 0, max);
    return static_cast<ULONG>((v << down) >> lift) & mask;
  }
  static Channel Of(ULONG mask, int shift, int width) {
    Channel c{mask, shift};
    if (width >= 8) {
      // Keeps the field's top 8 bits: 10 bits at shift 20 give down = 22 and max = 255. Such a
      // field needs no source shift.
      c.down = shift + width - 8;
      c.max = static_cast<std::int64_t>(mask) >> c.down;
      return c;
    }
    c.lift = shift < 3 ? 3 - shift : 0;
    c.sshift = shift + c.lift + width - 8;
    // Half a field step times 255, since mix divides by 255 afterwards. For 5-6-5 blue the step is
    // 8, so round is 1020, which adds 4 before put truncates to a multiple of 8.
    c.round = (std::int64_t{1} << (shift + c.lift)) * 255 / 2;
    c.max = static_cast<std::int64_t>(mask) << c.lift;
    return c;
  }
};

struct Blend {
  std::vector<Channel> ch;  // red, green, blue, then alpha when the destination has it
  bool indexed = false;
  int alpha = 255;  // SourceConstantAlpha
  bool per_pixel = false;

  // One channel: d and s on the working scale, a = the source pixel's alpha.
  std::int64_t mix(const Channel& c, std::int64_t d, std::int64_t s, int a) const {
    // Constant alpha only: d = 0, s = 255, alpha = 128 gives (32640 + 127) / 255 = 128.
    if (!per_pixel) return (d * (255 - alpha) + s * alpha + c.round) / 255;
    // Per-pixel sources are premultiplied, so s is added whole and only the destination is scaled:
    // s = 100, a = 128, d = 200 gives 100 + 100 = 200. A colour larger than its alpha can pass the
    // maximum, which put clamps.
    if (alpha == 255) return s + (d * (255 - a) + c.round) / 255;
    // Both alphas combine into one coverage for the destination: 128 and 128 give 16511 / 255 =
    // 64. The source term needs only the constant alpha, as its own is already multiplied in.
    const int a2 = (alpha * a + 127) / 255;
    return (d * (255 - a2) + c.round) / 255 + (alpha * s + c.round) / 255;
  }
  std::int64_t mix_alpha(const Channel& c, std::int64_t d, std::int64_t s, int a) const {
    if (!per_pixel || alpha == 255) return mix(c, d, s, a);
    const int a2 = (alpha * a + 127) / 255;
    // a2 already includes the constant alpha, so it is added as it stands and not scaled again.
    return c.src8(static_cast<ULONG>(a2)) + (d * (255 - a2) + c.round) / 255;
  }
};

}  // namespace

}  // namespace sim::gdi

// Blends one sampled source pixel into each visible destination pixel, channel by channel, on
// scales prepared once before the loops.
extern "C" BOOL EngAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest,
                              RECTL* prclSrc, BLENDOBJ* pBlendObj) {
  CountRendererDraw();
  const char* service = "EngAlphaBlend";
  if (!pBlendObj) {
    Refuse(service, "no blend function");
    return FALSE;
  }
  const BLENDFUNCTION bf = pBlendObj->BlendFunction;
  if (bf.BlendOp != AC_SRC_OVER || (bf.AlphaFormat & ~AC_SRC_ALPHA)) {
    Refuse(service, "blend operation " + std::to_string(bf.BlendOp) + " with format " + std::to_string(bf.AlphaFormat));
    return FALSE;
  }
  Stretch s;
  if (!s.setup(service, psoDest, psoSrc, pco, pxlo, prclDest, prclSrc, false)) return FALSE;
  const bool src32 = s.st.ops->bpp == 32;
  Blend b;
  b.alpha = bf.SourceConstantAlpha;
  b.per_pixel = bf.AlphaFormat & AC_SRC_ALPHA;
  if (b.per_pixel && !src32) {
    Refuse(service, "per-pixel alpha needs a 32-bpp source");
    return FALSE;
  }
  // A constant alpha of zero leaves the destination as it is, so success is reported without
  // borrowing any pixels, but only after the arguments have been checked.
  if (s.rects.empty() || b.alpha == 0) return TRUE;
  const ColorSpace& ds = s.t.space;
  b.indexed = ds.indexed();
  // An indexed destination gets three 8-bit channels with red in the low byte; the packing of drgb
  // and trgb in the loop must match this layout.
  for (int i = 0; i < 3; ++i)
    b.ch.push_back(b.indexed ? Channel::Of(0xFFu << (8 * i), 8 * i, 8)
                             : Channel::Of(ds.field(i).mask, ds.field(i).shift, ds.field(i).width));
  const bool dst_alpha = !b.indexed && (ds.alpha_mask() & s.t.ops->mask);
  // Alpha must be the fourth entry: the loop picks mix_alpha by index 3.
  if (dst_alpha) b.ch.push_back(Channel::Of(0xFF000000u, 24, 8));
  if (!s.open(service)) return FALSE;
  const View& d = s.dl.view();
  for (const RECTL& r : s.rects)
    for (LONG y = r.top; y < r.bottom; ++y) {
      const LONG sy = s.ay.sample(y);
      for (LONG x = r.left; x < r.right; ++x) {
        const ULONG sp = s.src->get(s.ax.sample(x), sy);
        const ULONG dp = d.get(x, y);
        // Destination channels on the working scale; an indexed destination works in its palette's colours.
        const ULONG drgb = b.indexed ? ds.rgb(dp) : 0;
        const ULONG dval = b.indexed ? (Red(drgb) | Green(drgb) << 8 | Blue(drgb) << 16) : dp;
        // Source: a 32-bpp pixel by its colours and alpha byte; any other through the translation, opaque.
        int a = 255;
        std::int64_t sv[4];
        // A 32-bpp source bypasses the translation and is read through its own colour space, then
        // scaled to the destination's fields.
        if (src32) {
          const ULONG c = s.st.space.rgb(sp);
          a = static_cast<int>(sp >> 24);
          const ULONG c8[4] = {Red(c), Green(c), Blue(c), static_cast<ULONG>(a)};
          for (std::size_t i = 0; i < b.ch.size(); ++i) sv[i] = b.ch[i].src8(c8[i]);
        } else {
          const ULONG tp = s.xl(sp);
          const ULONG trgb = b.indexed ? ds.rgb(tp) : 0;
          const ULONG tval = b.indexed ? (Red(trgb) | Green(trgb) << 8 | Blue(trgb) << 16) : tp;
          // The translated pixel is already in destination form, so its channels are extracted
          // just as the destination's are.
          for (std::size_t i = 0; i < 3; ++i) sv[i] = b.ch[i].dst(tval);
          if (dst_alpha) sv[3] = b.ch[3].src8(255);
        }
        // Bits outside the blended fields survive, such as bit 15 of a 5-5-5 pixel. An indexed
        // destination starts from zero because out then holds a colour, which is turned back into
        // an index when stored.
        ULONG out = b.indexed ? 0 : dp & ~(b.ch[0].mask | b.ch[1].mask | b.ch[2].mask | (dst_alpha ? b.ch[3].mask : 0));
        for (std::size_t i = 0; i < b.ch.size(); ++i) {
          const std::int64_t dv = b.ch[i].dst(dval);
          out |= b.ch[i].put(i == 3 ? b.mix_alpha(b.ch[i], dv, sv[i], a) : b.mix(b.ch[i], dv, sv[i], a));
        }
        d.put(x, y, b.indexed ? ds.pixel(out) : out);
      }
    }
  return s.close(service) ? TRUE : FALSE;
}

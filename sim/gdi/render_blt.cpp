// EngBitBlt, EngCopyBits and EngPaint: a ROP4 of pattern, source and destination under a mask and a clip.
#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// The rectangle of `size` at `at`, checked to lie within `surface`.
bool Within(const RECTL& surface, POINTL at, LONG w, LONG h) {
  // The sum is made in 64 bits so that a large caller-given position cannot wrap. The far edge is
  // exclusive: 4 columns at x = 6 fit a surface 10 wide.
  return at.x >= surface.left && at.y >= surface.top && static_cast<std::int64_t>(at.x) + w <= surface.right &&
         static_cast<std::int64_t>(at.y) + h <= surface.bottom;
}

}  // namespace

// Checks the arguments, then lends only the bounds of the clipped rectangles and runs the ROP over
// them. The source and mask checks come before the test for an empty clip, so bad arguments are
// refused even when nothing would be drawn.
bool Blt(const char* service, SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
         const RECTL* prclTrg, const POINTL* pptlSrc, const POINTL* pptlMask, BRUSHOBJ* pbo, const POINTL* pptlBrush,
         ROP4 rop4) {
  Target t, st, mt;
  if (!Resolve(service, psoTrg, &t) || !CheckRect(service, prclTrg, "target rectangle")) return false;
  if (rop4 > 0xFFFF) {
    Refuse(service, "ROP4 " + std::to_string(rop4) + " has bits above its two codes");
    return false;
  }
  const ULONG fg = rop4 & 0xFF, bg = rop4 >> 8;
  const bool masked = fg != bg;
  // The background code matters only when it differs from the foreground code, so a source or
  // brush is required just when a code that can apply uses it.
  const bool use_s = RopUsesSource(fg) || (masked && RopUsesSource(bg));
  const bool use_p = RopUsesPattern(fg) || (masked && RopUsesPattern(bg));
  const RECTL trg = Ordered(*prclTrg);
  // The part of the target rectangle on the surface. Source and mask positions must move by
  // whatever is cut off at the left and top.
  const RECTL area = RectIntersect(trg, t.rect);
  std::vector<RECTL> rects;
  if (!ClipRects(service, pco, area, &rects)) return false;
  const RECTL bounds = BoundsOf(rects);
  const LONG w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;

  Pattern pattern;
  if (use_p && !MakePattern(service, pbo, pptlBrush, t.space, t.ops->mask, &pattern)) return false;
  Translator xl;
  POINTL src_at{}, mask_at{};
  if (use_s) {
    if (!psoSrc || !pptlSrc) {
      Refuse(service, "the ROP uses a source and none was given");
      return false;
    }
    if (!Resolve(service, psoSrc, &st) || !Translator::Make(service, pxlo, st.space, t.space, *st.ops, *t.ops, &xl))
      return false;
    // With the target's left at -3 and the source at x = 10, area.left is 0 and the source starts
    // at 13.
    src_at = POINTL{pptlSrc->x + (area.left - trg.left), pptlSrc->y + (area.top - trg.top)};
    // An empty area reads no source pixel, so its position is not checked. Otherwise the whole
    // area must fit, even if the clip would leave less.
    if (!RectEmpty(area) && !Within(st.rect, src_at, area.right - area.left, area.bottom - area.top)) {
      Refuse(service, "the source rectangle runs outside the source surface");
      return false;
    }
  }
  rop4 = fg | bg << 8;
  // Resolved only when the two codes differ; an equal pair ignores psoMask altogether.
  if (masked && psoMask) {
    if (!Resolve(service, psoMask, &mt)) return false;
    if (mt.ops->bpp != 1) {
      Refuse(service, "a mask must be 1 bpp");
      return false;
    }
    POINTL m0 = pptlMask ? *pptlMask : POINTL{0, 0};
    mask_at = POINTL{m0.x + (area.left - trg.left), m0.y + (area.top - trg.top)};
    if (!RectEmpty(area) && !Within(mt.rect, mask_at, area.right - area.left, area.bottom - area.top)) {
      Refuse(service, "the mask is smaller than the target");
      return false;
    }
  } else if (masked && (!use_p || pattern.mask.empty())) {
    // For example, 0xAACC becomes 0xCCCC.
    rop4 = fg | fg << 8;  // no mask anywhere: the foreground code applies everywhere
  }
  if (rects.empty()) return true;

  Lend dl, sl, ml;
  // Both target and source are lent before anything is drawn, so a device surface copied onto
  // itself is read in its old state.
  if (!dl.open(service, t, bounds)) return false;
  // Differences from destination to source coordinates, the form BltJob takes. In the example
  // above sd.x is 13 - 0 = 13, so target column 0 reads source column 13.
  const POINTL sd{src_at.x - area.left, src_at.y - area.top};  // destination to source
  const RECTL src_bounds{bounds.left + sd.x, bounds.top + sd.y, bounds.left + sd.x + w, bounds.top + sd.y + h};
  std::unique_ptr<Snapshot> snap;
  const View* src = nullptr;
  if (use_s) {
    if (!sl.open(service, st, src_bounds)) return false;
    src = &sl.view();
    // Drawing row by row would overwrite source pixels still to be read, as when a surface scrolls
    // down within itself. The copy must live until RunBlt returns.
    if (Overlaps(dl.view(), bounds, *src, src_bounds)) {
      snap = std::make_unique<Snapshot>(*src, src_bounds);
      src = &snap->view();
    }
  }
  const POINTL md{mask_at.x - area.left, mask_at.y - area.top};
  const View* mask = nullptr;
  // Tests the codes as they now stand, after a missing mask has made them equal.
  if ((rop4 & 0xFF) != (rop4 >> 8) && psoMask) {
    if (!ml.open(service, mt, RECTL{bounds.left + md.x, bounds.top + md.y, bounds.right + md.x, bounds.bottom + md.y}))
      return false;
    mask = &ml.view();
  }
  BltJob job;
  job.dst = &dl.view();
  job.src = src;
  job.src_delta = sd;
  job.xlate = &xl;
  job.mask = mask;
  job.mask_delta = md;
  job.pattern = &pattern;
  job.rop4 = rop4;
  RunBlt(job, rects);
  // Closing unchanged pixels only frees the temporary bitmaps and cannot fail, so the results are
  // not looked at.
  sl.close(service, false);
  ml.close(service, false);
  // The call succeeds only if a device surface takes its pixels back.
  return dl.close(service, true);
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

BOOL EngBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  // Counted before any check, so a refused call counts as well.
  CountRendererDraw();
  return Blt("EngBitBlt", psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}

BOOL EngCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, POINTL* pptlSrc) {
  CountRendererDraw();
  // Both codes are 0xCC, a plain source copy, so no mask or brush is needed.
  return Blt("EngCopyBits", psoDest, psoSrc, nullptr, pco, pxlo, prclDest, pptlSrc, nullptr, nullptr, nullptr, 0xCCCC);
}

BOOL EngPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  CountRendererDraw();
  const char* service = "EngPaint";
  ULONG fg, bg;
  if (!MixRops(service, mix, &fg, &bg)) return false;
  Target t;
  // Resolved here for the surface's rectangle; Blt resolves it again for the drawing itself.
  if (!Resolve(service, pso, &t)) return false;
  // The clip's area; no clip paints the whole surface.
  RECTL area = pco && pco->iDComplexity != DC_TRIVIAL ? pco->rclBounds : t.rect;
  // The mix's background code goes in the high byte. It has an effect only where the brush brings
  // its own mask, since no mask surface is passed.
  return Blt(service, pso, nullptr, nullptr, pco, nullptr, &area, nullptr, nullptr, pbo, pptlBrushOrg, bg << 8 | fg);
}

}  // extern "C"

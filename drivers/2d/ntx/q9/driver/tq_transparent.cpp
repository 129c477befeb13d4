// DrvTransparentBlt: copies between two video-memory surfaces that leave out the source pixels of one
// colour, one colour-keyed copy packet of the 2D engine per clip rectangle. Stretching, translating
// and other surfaces go to the graphics engine.
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_fallback.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"

namespace {

constexpr ULONG kKeyedCopyWords = 12, kKeyedCopyHeader = 0xC00A9C00, kKeyedBatchLimit = 600;

struct Keyed {
  PDEV* p;
  SURFOBJ* psoDst;
  SURFOBJ* psoSrc;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  RECTL* prclDst;
  RECTL* prclSrc;
  ULONG iTransColor;
  ULONG ulReserved;
};

// The engine draws the call on the surfaces' bits, or through the upright temporaries when a surface is
// turned.
BOOL FallBackTransparent(const Keyed& k) {
  return bDrawPresentedOrTurned(k.p, k.psoDst, k.prclDst, k.pco, k.psoSrc, k.prclSrc, [&](SURFOBJ* dst, SURFOBJ* src) {
    return EngTransparentBlt(dst, src, k.pco, k.pxlo, k.prclDst, k.prclSrc, k.iTransColor, k.ulReserved);
  });
}

BOOL AccelerateTransparent(const Keyed& k) {
  PDEV* p = k.p;
  SURF* sd = SurfOf(k.psoDst);
  SURF* ss = SurfOf(k.psoSrc);
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_TRANSPARENTBLT | OPT1_DRIVER_NO_BLT)) return FallBackTransparent(k);
  if (!InVideo(sd) || !InVideo(ss) || (ss->pAlloc->flFlags & ALLOC_TILED_2)) return FallBackTransparent(k);
  auto keyed = SlotAs<PFN_TRANSPARENT>(p->draw.TransparentBlt);
  auto end = SlotAs<PFN_END>(p->draw.TransparentEnd);
  if (!keyed || !end || p->ulPacketLimit < kKeyedCopyWords) return FallBackTransparent(k);
  const RECTL& rd = *k.prclDst;
  const RECTL& rs = *k.prclSrc;
  ALLOC_RECORD* a = ss->pAlloc;
  ALLOC_RECORD* b = sd->pAlloc;
  // Mirrored, empty or far rectangles, sources outside their surface: the engine's.
  if (rd.left >= rd.right || rd.top >= rd.bottom || rs.left >= rs.right || rs.top >= rs.bottom) return FallBackTransparent(k);
  // Surfaces stored turned must both be this display's: the packets then carry the rectangles turned.
  const bool turned = (a->flFlags | b->flFlags) & ALLOC_ROTATED;
  if (turned && (!bTurnedForEngine(p, ss) || !bTurnedForEngine(p, sd) || !p->rotation.RectToScreenA))
    return FallBackTransparent(k);
  const SIZEL srcSize = turned ? SIZEL{ss->cx, ss->cy} : SIZEL{static_cast<LONG>(a->cx), static_cast<LONG>(a->cy)};
  const SIZEL dstSize = turned ? SIZEL{sd->cx, sd->cy} : SIZEL{static_cast<LONG>(b->cx), static_cast<LONG>(b->cy)};
  if (!bRectInEngineRange(rd) || !bRectInside(rs, srcSize)) return FallBackTransparent(k);
  // Inside one surface the engine's copy and the graphics engine's may read pixels already written.
  RECTL overlap;
  if (a == b && bIntersectRect(&rs, &rd, &overlap)) return FallBackTransparent(k);

  const RECTL whole{0, 0, dstSize.cx, dstSize.cy};
  RECTL bound;
  if (!bIntersectRect(&rd, &whole, &bound)) return TRUE;
  const bool complex = k.pco && k.pco->iDComplexity == DC_COMPLEX;
  if (k.pco && k.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &k.pco->rclBounds, &bound)) return TRUE;
  if (!keyed(p, &rd, &rs, k.pxlo)) return FallBackTransparent(k);
  if (!complex) {
    const CLIP_LIST one{1, &bound};
    vTransparentBltRects(p, a, b, &rs, &rd, k.iTransColor, kKeyedCopyWords, &one);
  } else {
    ULONG cap = p->ulPacketLimit < kKeyedBatchLimit ? p->ulPacketLimit : kKeyedBatchLimit;
    const ULONG perBatch = cap / kKeyedCopyWords;
    vWalkClipBatches(k.pco, &bound, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      for (ULONG i = 0; i < c; i += perBatch) {
        const CLIP_LIST batch{c - i < perBatch ? c - i : perBatch, prcl + i};
        vTransparentBltRects(p, a, b, &rs, &rd, k.iTransColor, batch.c * kKeyedCopyWords, &batch);
      }
    });
  }
  end(p);
  vTrackEngineWrite(p, b);
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

void vTransparentBltRects(PDEV* p, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                          ULONG iTransColor, ULONG cCapacity, const CLIP_LIST* pClip) {
  const ULONG words = pClip->c * kKeyedCopyWords;
  if (!words || words > cCapacity) return;
  // Both surfaces turned: the rectangles and the clip in the screen's orientation, each rectangle turned
  // within its own surface.
  const bool turned = (pSrc->flFlags & ALLOC_ROTATED) && (pDst->flFlags & ALLOC_ROTATED) && p->rotation.RectToScreenA;
  const SIZEL srcSize = sizlUpright(p, pSrc), dstSize = sizlUpright(p, pDst);
  RECTL src = *prclSrc, dst = *prclDst;
  if (turned) {
    pfnRectToScreen(p)(srcSize.cx, srcSize.cy, &src);
    pfnRectToScreen(p)(dstSize.cx, dstSize.cy, &dst);
  }
  const RECTL* rs = &src;
  const RECTL* rd = &dst;
  ULONG* q = pulReserveRing(p, words);
  if (!q) return;
  const ULONG control = (p->ulBltControl & 0xAFFFFFFF) | 0x2CC000B;
  const ULONG size = (static_cast<ULONG>(rd->right - rd->left) << 16) | static_cast<ULONG>(rd->bottom - rd->top);
  for (ULONG i = 0; i < pClip->c; ++i) {
    RECTL c = pClip->prcl[i];
    if (turned) pfnRectToScreen(p)(dstSize.cx, dstSize.cy, &c);
    *q++ = kKeyedCopyHeader;
    *q++ = control;
    *q++ = pSrc->ulPitchOffset;
    *q++ = pDst->ulPitchOffset;
    *q++ = Pack(c.top, c.left);
    *q++ = Pack(c.bottom, c.right);
    *q++ = 0x1000004;
    *q++ = iTransColor;
    *q++ = 0;
    *q++ = Pack(rs->left, rs->top);
    *q++ = Pack(rd->left, rd->top);
    *q++ = size;
  }
  vCommitRing(p, q);
}

BOOL bInitTransparentFuncs(PDEV* p) {
  p->draw.TransparentBlt = DrawSlot(&bTransparentBltEngine);
  p->draw.TransparentEnd = DrawSlot(&vTransparentBltEnd);
  return TRUE;
}

BOOL DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, RECTL* prclSrc,
                       ULONG iTransColor, ULONG ulReserved) {
  if (!psoDst || !psoSrc || !prclDst || !prclSrc) return FALSE;
  const LIGHT_STATE lk = bBeginLightOp(L_TRANSPARENT_BLT);
  BOOL ok;
  SURF* sd = SurfOf(psoDst);
  SURF* ss = SurfOf(psoSrc);
  PDEV* p = sd ? sd->ppdev : ss ? ss->ppdev : nullptr;
  if (!sd && !ss) {
    ok = EngTransparentBlt(psoDst, psoSrc, pco, pxlo, prclDst, prclSrc, iTransColor, ulReserved);
  } else if (!p) {
    ok = FALSE;
  } else if (!(p->flStatus & PDEV_HW_USABLE) && (InVideo(sd) || InVideo(ss))) {
    ok = FALSE;
  } else {
    // An OpenGL session's flip surface gets the blit too, unless it lies wholly inside the session's region.
    if (bSessionFlipActive(p, psoDst) && !bClipMeetsSessionRegions(p, prclDst, pco))
      bUndoSessionFlip(p, psoDst, psoSrc, nullptr, prclDst, reinterpret_cast<POINTL*>(prclSrc), nullptr, pco, pxlo,
                       nullptr, nullptr, nullptr, iTransColor, 0, 0, nullptr, 0, OGL_UNDO_TRANSPARENTBLT);
    const Keyed k{p, psoDst, psoSrc, pco, pxlo, prclDst, prclSrc, iTransColor, ulReserved};
    ok = (sd && ss) ? AccelerateTransparent(k) : FallBackTransparent(k);
  }
  if (ok && p) vNoteDrawn(p, psoDst, prclDst);
  vEndLightOp(L_TRANSPARENT_BLT, lk);
  return ok;
}

TQ_END_NAMES

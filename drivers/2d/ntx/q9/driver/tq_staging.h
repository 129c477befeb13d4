// Read-back staging for the graphics engine's fall-backs: the 2D engine copies the rows of a video-memory
// target or source that the graphics engine will read into the shared block, band by band, the graphics
// engine works on the scratch surface over the block, and a staged target is copied back by the CPU.
#pragma once

#include "tq_linkage.h"

#include "tq_engine_words.h"
#include "tq_pdev.h"

TQ_BEGIN_NAMES

// The plan of one drawing call (on its stack).
struct STAGING_PLAN {
  ALLOC_RECORD* pSrcMem;
  ALLOC_RECORD* pTrgMem;
  LONG cxSrc, cySrc;
  ULONG ulSrcPitch;
  LONG cxTrg, cyTrg;
  ULONG ulTrgPitch;
  LONG yTrgBottom;
  LONG ySrcBottom;
  POINTL ptlStaged;
  RECTL rclSrc;  // its top advances band by band
  RECTL rclTrgBand;
  RECTL rclStagedSrc;
  RECTL rclStagedTrg;
  ULONG bTrgStaged;
  ULONG bSrcStaged;
  ULONG bMore;
  ULONG cSrcRows;
  ULONG cTrgRows;
  RECTL rclCallerTrg;
  RECTL rclCallerSrc;
  // Driver additions: the caller's source point, moved band by band in place of the caller's own, whether
  // the caller gave a source rectangle (rclCallerSrc, moved band by band likewise), and whether each side
  // was considered for staging.
  POINTL ptlCallerSrc;
  ULONG bCallerSrcRect;
  ULONG bTrgConsidered;
  ULONG bSrcConsidered;
};

// rop3 -1: the call reads both sides.
void vBltSourcePlan(PDEV* ppdev, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, RECTL** pprclTrg, RECTL** pprclSrc,
                    POINTL** ppptlSrc, STAGING_PLAN* pPlan, LONG rop3);
void vBltSourceHostData(PDEV* ppdev, STAGING_PLAN* pPlan, SURFOBJ** ppsoSrc, SURFOBJ** ppsoTrg, RECTL** pprclSrc,
                        RECTL** pprclTrg, POINTL** ppptlSrc);
void vBltSourceCpuCopy(PDEV* ppdev, STAGING_PLAN* pPlan, SURFOBJ* psoTrg, RECTL* prclWork, RECTL* prclTrg,
                       POINTL* pptlSrc);

TQ_END_NAMES

// A fall-back the plan stages: `draw`(target, source, target staged, target rectangle, source rectangle,
// source point) runs once per band on what the plan presents, the sides it does not stage handed to the
// processor (bracketed for tiling, through the punt surfaces, the engine idle first), and each staged band
// goes back. The caller's source rectangle or point is the one the plan took (null when it gave none).
// FALSE at the first band the graphics engine refuses, or when a surface cannot be presented.
template <class Draw>
BOOL bStagedFallBack(PDEV* ppdev, STAGING_PLAN* pPlan, SURFOBJ* psoTrg, SURFOBJ* psoSrc, RECTL* prclTrg, RECTL* prclSrc,
                     POINTL* pptlSrc, Draw&& draw) {
  BOOL ok = FALSE;
  do {
    SURFOBJ* trg = psoTrg;
    SURFOBJ* src = psoSrc;
    RECTL* rt = prclTrg;
    RECTL* rs = prclSrc;
    POINTL* ps = pptlSrc;
    vBltSourceHostData(ppdev, pPlan, &src, &trg, rs ? &rs : nullptr, &rt, ps ? &ps : nullptr);
    if (trg == psoTrg && SurfOf(trg)) {
      if (InVideo(SurfOf(trg))) vTileBracketAdd(ppdev, SurfOf(trg)->pAlloc);
      trg = psoPresent(ppdev, psoTrg, ppdev->psoPunt);
    }
    if (src && src == psoSrc && SurfOf(src)) {
      if (psoSrc == psoTrg && !pPlan->bTrgStaged) {
        src = trg;
      } else {
        if (InVideo(SurfOf(src))) vTileBracketAdd(ppdev, SurfOf(src)->pAlloc);
        src = psoPresent(ppdev, psoSrc, ppdev->psoPuntSrc);
      }
    }
    if (!trg || (psoSrc && !src)) break;
    vWaitEngineIdle(ppdev);
    ok = draw(trg, src, pPlan->bTrgStaged != 0, rt, rs, ps);
    vBltSourceCpuCopy(ppdev, pPlan, trg, rs ? rs : rt, rt, ps);
  } while (ok && pPlan->bMore);
  vTileBracketRelease(ppdev);
  return ok;
}

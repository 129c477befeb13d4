// Read-back staging for the graphics engine's fall-backs: the 2D engine copies the rows of a video-memory
// target or source that the graphics engine will read into the shared block, band by band, the graphics
// engine works on the scratch surface over the block, and a staged target is copied back by the CPU.
#pragma once

#include "tq_linkage.h"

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
  // Driver additions: the caller's source point, moved band by band in place of the caller's own, and
  // whether each side was considered for staging.
  POINTL ptlCallerSrc;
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

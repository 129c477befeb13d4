// The graphics engine's renderer drawing a call on the driver's surfaces: presented to it at their bits
// (the tiling bracket held and the engine idle first), or through the upright temporaries when a surface is
// stored turned (tq_rotdraw.h).
#pragma once

#include "tq_engine_words.h"
#include "tq_rotdraw.h"

// A call the engine draws itself: each video-memory surface is bracketed for tiling and handed to the
// engine through its punt surface (a copy onto itself keeps one), the engine waits idle first, and `draw`
// runs on the presented pair (the source null when the call has none). FALSE when a surface could not be
// presented.
template <class Draw>
BOOL bDrawOnPresented(PDEV* p, SURFOBJ* psoDst, SURFOBJ* psoSrc, Draw&& draw) {
  SURF* sd = SurfOf(psoDst);
  SURF* ss = SurfOf(psoSrc);
  SURFOBJ* dst = psoDst;
  SURFOBJ* src = psoSrc;
  if (sd) {
    if (InVideo(sd)) vTileBracketAdd(p, sd->pAlloc);
    dst = psoPresent(p, psoDst, p->psoPunt);
  }
  if (ss) {
    if (psoSrc == psoDst) {
      src = dst;
    } else {
      if (InVideo(ss)) vTileBracketAdd(p, ss->pAlloc);
      src = psoPresent(p, psoSrc, p->psoPuntSrc);
    }
  }
  BOOL ok = FALSE;
  if (dst && (!psoSrc || src)) {
    if (InVideo(sd))
      vWaitEngineIdle(p);
    else if (InVideo(ss))
      vWaitEngineForRead(p, ss->pAlloc);  // the engine's renderer only reads video memory
    ok = draw(dst, src);
  }
  vTileBracketRelease(p);
  return ok;
}

// A call the engine's routine draws: on the surfaces as they are (bDrawOnPresented), or through the
// upright temporaries when either surface is turned.
template <class F>
BOOL bDrawPresentedOrTurned(PDEV* ppdev, SURFOBJ* psoTrg, const RECTL* prclTrg, CLIPOBJ* pco, SURFOBJ* psoSrc,
                            const RECTL* prclSrc, F&& draw) {
  if (bRotatedSurface(psoTrg) || bRotatedSurface(psoSrc))
    return bDrawRotated(ppdev, psoTrg, prclTrg, pco, psoSrc, prclSrc, draw);
  return bDrawOnPresented(ppdev, psoTrg, psoSrc, draw);
}

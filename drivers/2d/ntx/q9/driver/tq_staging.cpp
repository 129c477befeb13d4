// Read-back staging for the graphics engine's fall-backs. Only what the ROP reads is staged, only areas
// of at least 256 bytes, never turned or kind-2-tiled memory, never a target under a clip that is not
// trivial; bands fill the block (half of it each when both sides are staged).
#include "tq_staging.h"

#include <cstring>

#include "tq_blt.h"
#include "tq_engine_words.h"

namespace {

ALLOC_RECORD* Stageable(SURFOBJ* pso) {
  SURF* s = SurfOf(pso);
  if (!s || !(s->flFlags & SURF_DEVICE) || !s->pAlloc) return nullptr;
  if (s->pAlloc->flFlags & (ALLOC_ROTATED | ALLOC_TILED_2)) return nullptr;
  return s->pAlloc;
}

void Size(const PDEV* p, LONG cx, LONG cy, LONG* pcx, LONG* pcy, ULONG* pitch) {
  // The width widened to whole dwords.
  const ULONG cj = p->cjPixel ? p->cjPixel : 1;
  const ULONG bytes = (static_cast<ULONG>(cx) * cj + 3) & ~3u;
  *pcx = static_cast<LONG>(bytes / cj);
  *pcy = cy;
  *pitch = (bytes + p->ulPitchAlignMask) & ~p->ulPitchAlignMask;
}

bool Enough(const PDEV* p, LONG cx, LONG cy, ULONG pitch) {
  return pitch < p->cjScratch && static_cast<ULONGLONG>(cx) * static_cast<ULONGLONG>(cy) * p->cjPixel >= 256;
}

// The scratch surface over the block as the graphics engine is to see it.
void Describe(PDEV* p, LONG cx, LONG cy, ULONG pitch) {
  if (auto* d = static_cast<SCRATCH_DESC*>(p->pScratchDesc)) {
    d->cx = cx;
    d->cy = cy;
    d->lDelta = pitch;
  }
  SURFOBJ* so = p->psoScratch;
  so->sizlBitmap = SIZEL{cx, cy};
  so->lDelta = static_cast<LONG>(pitch);
  so->pvBits = so->pvScan0 = p->aulSharedBlock.pvAddress;
  so->cjBits = pitch * static_cast<ULONG>(cy);
}

}  // namespace

TQ_BEGIN_NAMES

void vBltSourcePlan(PDEV* p, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, RECTL** pprclTrg, RECTL** pprclSrc,
                    POINTL** ppptlSrc, STAGING_PLAN* s, LONG rop3) {
  std::memset(s, 0, sizeof *s);
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DMACOPY | OPT1_SCRATCH_GONE)) return;
  // Bands reach the block through the PDEV's host-data slot; without one nothing can be staged.
  if (!p->draw.HostDataBlt) return;
  if (!p->psoScratch || !p->aulSharedBlock.pvAddress || !p->cjScratch || !pprclTrg || !*pprclTrg) return;
  const RECTL trg = **pprclTrg;
  const LONG w = trg.right - trg.left, h = trg.bottom - trg.top;
  if (w <= 0 || h <= 0) return;
  const RECTL* callerSrc = (pprclSrc && *pprclSrc) ? *pprclSrc : nullptr;
  if (callerSrc && (callerSrc->right - callerSrc->left != w || callerSrc->bottom - callerSrc->top != h)) return;
  const bool readsTrg = rop3 == -1 || ((((rop3 >> 1) ^ rop3) & 0x55) != 0);
  const bool readsSrc = rop3 == -1 || ((((rop3 >> 2) ^ rop3) & 0x33) != 0);

  if (ALLOC_RECORD* m = Stageable(psoTrg); m && readsTrg) {
    s->bTrgConsidered = 1;
    s->pTrgMem = m;
    Size(p, w, h, &s->cxTrg, &s->cyTrg, &s->ulTrgPitch);
    s->bTrgStaged = Enough(p, s->cxTrg, s->cyTrg, s->ulTrgPitch);
    // The widened band must stay inside the surface.
    if (trg.left < 0 || trg.top < 0 || static_cast<ULONG>(trg.left + s->cxTrg) > m->cxPitch ||
        static_cast<ULONG>(trg.bottom) > m->cy)
      s->bTrgStaged = 0;
  }
  if (pco && pco->iDComplexity != DC_TRIVIAL && s->bTrgConsidered && s->bTrgStaged) {
    s->bTrgStaged = 0;
    return;
  }
  if (ALLOC_RECORD* m = Stageable(psoSrc); m && readsSrc && (callerSrc || (ppptlSrc && *ppptlSrc))) {
    s->bSrcConsidered = 1;
    s->pSrcMem = m;
    s->rclSrc = callerSrc ? *callerSrc
                          : RECTL{(*ppptlSrc)->x, (*ppptlSrc)->y, (*ppptlSrc)->x + w, (*ppptlSrc)->y + h};
    Size(p, w, h, &s->cxSrc, &s->cySrc, &s->ulSrcPitch);
    s->bSrcStaged = Enough(p, s->cxSrc, s->cySrc, s->ulSrcPitch) &&
                    (!s->bTrgStaged || s->ulSrcPitch == s->ulTrgPitch);
    if (s->rclSrc.left < 0 || s->rclSrc.top < 0 || static_cast<ULONG>(s->rclSrc.left + s->cxSrc) > m->cxPitch ||
        static_cast<ULONG>(s->rclSrc.bottom) > m->cy)
      s->bSrcStaged = 0;
  }
  // A copy within one surface whose rectangles overlap is left to the graphics engine, which orders it:
  // band by band, a written target band would be read again as a later source band.
  if (s->bSrcStaged && s->pSrcMem == Stageable(psoTrg) && s->rclSrc.left < trg.right && trg.left < s->rclSrc.right &&
      s->rclSrc.top < trg.bottom && trg.top < s->rclSrc.bottom)
    s->bTrgStaged = s->bSrcStaged = 0;
  // Both or neither (a side that was not considered holds nothing back).
  if (s->bSrcStaged && s->bTrgConsidered && !s->bTrgStaged) s->bSrcStaged = 0;
  if (s->bTrgStaged && s->bSrcConsidered && !s->bSrcStaged) s->bTrgStaged = 0;
  if (!s->bTrgStaged && !s->bSrcStaged) return;
  // Rows per band: the whole block, or half of it each when both sides are staged.
  if (s->bTrgStaged && s->bSrcStaged) {
    s->cTrgRows = (p->cjScratch / 2 - 1) / s->ulTrgPitch;
    s->cSrcRows = (p->cjScratch / 2 - 1) / s->ulSrcPitch;
  } else {
    const ULONG pitch = s->bTrgStaged ? s->ulTrgPitch : s->ulSrcPitch;
    s->cTrgRows = s->cSrcRows = (p->cjScratch - 1) / pitch;
  }
  // A row wider than its share of the block would make empty bands: the graphics engine then reads video
  // memory directly, as in any case not staged.
  if (!s->cTrgRows || !s->cSrcRows) {
    s->bTrgStaged = s->bSrcStaged = 0;
    return;
  }

  // A caller's source rectangle is the plan's source rectangle too, when the source itself is not staged.
  if (callerSrc && !s->bSrcConsidered) s->rclSrc = *callerSrc;
  s->yTrgBottom = trg.bottom;
  s->ySrcBottom = s->rclSrc.bottom;
  s->rclTrgBand = trg;
  s->rclCallerTrg = trg;
  *pprclTrg = &s->rclCallerTrg;
  if (callerSrc) {
    s->rclCallerSrc = *callerSrc;
    s->bCallerSrcRect = 1;
    *pprclSrc = &s->rclCallerSrc;
  }
  if (ppptlSrc && *ppptlSrc) {
    s->ptlCallerSrc = **ppptlSrc;
    *ppptlSrc = &s->ptlCallerSrc;
  }
}

void vBltSourceHostData(PDEV* p, STAGING_PLAN* s, SURFOBJ** ppsoSrc, SURFOBJ** ppsoTrg, RECTL** pprclSrc,
                        RECTL** pprclTrg, POINTL** ppptlSrc) {
  const ULONG control = p->ulBltControl | 0xCC0003;
  const auto hostData = pfnHostDataBlt(p);
  LONG rowsT = 0;
  s->bMore = 0;
  if (s->bTrgStaged) {
    rowsT = static_cast<LONG>(s->cTrgRows);
    if (s->rclTrgBand.top + rowsT >= s->yTrgBottom) rowsT = s->yTrgBottom - s->rclTrgBand.top;
    else s->bMore = 1;
    const RECTL into{0, 0, s->cxTrg, rowsT};
    hostData(p, s->pTrgMem->ulPitchOffset, POINTL{s->rclTrgBand.left, s->rclTrgBand.top}, &into, s->ulTrgPitch,
             p->cjPixel, control);
    s->rclStagedTrg = RECTL{0, 0, s->rclTrgBand.right - s->rclTrgBand.left, rowsT};
    *pprclTrg = &s->rclStagedTrg;
    *ppsoTrg = p->psoScratch;
    s->rclTrgBand.bottom = s->rclTrgBand.top + rowsT;
    Describe(p, s->cxTrg, rowsT, s->ulTrgPitch);
    // The source the call reads from video memory, a system bitmap or nowhere covers the same rows.
    if (!s->bSrcStaged && s->bCallerSrcRect)
      s->rclCallerSrc.bottom = s->bMore ? s->rclCallerSrc.top + rowsT : s->ySrcBottom;
  }
  if (s->bSrcStaged) {
    LONG rows = static_cast<LONG>(s->cSrcRows);
    const bool last = s->rclSrc.top + rows >= s->ySrcBottom;
    if (last) rows = s->ySrcBottom - s->rclSrc.top;
    else s->bMore = 1;
    const LONG y0 = s->bTrgStaged ? static_cast<LONG>(s->cTrgRows) : 0;
    const RECTL into{0, y0, s->cxSrc, y0 + rows};
    hostData(p, s->pSrcMem->ulPitchOffset, POINTL{s->rclSrc.left, s->rclSrc.top}, &into, s->ulSrcPitch,
             p->cjPixel, control);
    s->rclStagedSrc = RECTL{0, y0, s->rclSrc.right - s->rclSrc.left, y0 + rows};
    if (ppptlSrc && *ppptlSrc) {
      s->ptlStaged = POINTL{0, y0};
      *ppptlSrc = &s->ptlStaged;
    } else if (pprclSrc) {
      *pprclSrc = &s->rclStagedSrc;
    }
    *ppsoSrc = p->psoScratch;
    if (!s->bTrgStaged) s->rclCallerTrg.bottom = last ? s->yTrgBottom : s->rclCallerTrg.top + rows;
    s->rclSrc.top += rows;
    // The block holds the target band (when staged) above the source band.
    const LONG cx = s->cxSrc > s->cxTrg ? s->cxSrc : s->cxTrg;
    Describe(p, cx, y0 + rows, s->ulSrcPitch);
  }
}

void vBltSourceCpuCopy(PDEV* p, STAGING_PLAN* s, SURFOBJ* psoTrg, RECTL*, RECTL*, POINTL*) {
  const LONG rowsT = s->rclTrgBand.bottom - s->rclTrgBand.top;
  if (s->bTrgStaged) {
    const RECTL& b = s->rclTrgBand;
    // The copy-rectangle slot of the blit installers (its floating-point state kept around an MMX loop).
    PFN_DRAW copy = p->draw.CopyRect ? p->draw.CopyRect : p->draw.CopyRectNoMmx;
    vRunLoop(p, copy, s->pTrgMem->pvCpu, psoTrg->pvScan0, static_cast<LONG>(s->pTrgMem->lPitch),
             static_cast<LONG>(s->ulTrgPitch), 0, 0, b.left, b.top, b.right, b.bottom, nullptr);
  }
  if (!s->bMore) return;
  const LONG rows = s->bTrgStaged ? rowsT : static_cast<LONG>(s->rclCallerTrg.bottom - s->rclCallerTrg.top);
  // The next band: the caller's target rectangle and source point move down by the rows just drawn.
  s->rclCallerTrg.top += rows;
  s->rclCallerTrg.bottom = s->yTrgBottom;
  if (!s->bSrcStaged) {
    s->ptlCallerSrc.y += rows;
    s->rclCallerSrc.top += rows;
    s->rclCallerSrc.bottom = s->ySrcBottom;
  }
  if (s->bTrgStaged) s->rclTrgBand.top += rows;
}

TQ_END_NAMES

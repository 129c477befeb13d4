// The blit slots (per bytes per pixel, with the 64-bit-move twins where they may run) and the scratch
// surface through which the engine copies video memory into the block it can write.
#include <cstring>

#include "tq_blt.h"

TQ_BEGIN_NAMES

namespace {

struct SlotRow {
  PFN_BLT_LOOP xlate8, xlate8Mmx, copy, copyMmx, to1, to1Mmx, xlate4;
};
constexpr SlotRow kSlots[4] = {
    {vXlate8To8, vXlate8To8Mmx, vCopyRect8, vCopyRect8Mmx, vXlate8To1, nullptr, vXlate4To8},
    {vXlate8To16, vXlate8To16Mmx, vCopyRect16, vCopyRect16Mmx, vXlate16To1, vXlate16To1Mmx, vXlate4To16},
    {vXlate8To24, vXlate8To24Mmx, vCopyRect24, vCopyRect24Mmx, vXlate24To1, nullptr, vXlate4To24},
    {vXlate8To32, vXlate8To32Mmx, vCopyRect32, vCopyRect32Mmx, vXlate32To1, nullptr, vXlate4To32},
};

PFN_DRAW Slot(PFN_BLT_LOOP p) { return reinterpret_cast<PFN_DRAW>(p); }

bool MmxAllowed(const PDEV* p) {
  return !(p->aflDriverOptions[0] & MPF0_DISABLE_MMX) && !(p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS));
}

void CreateScratch(PDEV* p) {
  ULONG& opt = p->aflDriverOptions[0];
  if ((opt & OPT1_NO_SCRATCH) || p->psoScratch) return;
  if (!p->aulSharedBlock.pvAddress || !p->aulSharedBlock.cjSize || !p->pPrimary) {
    opt |= OPT1_NO_SCRATCH;
    return;
  }
  // The surface only carries the descriptor: its own bits are one row of the block, never used.
  const LONG cx = p->pPrimary->cx;
  const LONG pitch = static_cast<LONG>(ulAlignUp(static_cast<ULONG>(cx) * p->cjPixel, 4));
  if (cx <= 0 || static_cast<ULONG>(pitch) > p->aulSharedBlock.cjSize) {
    opt |= OPT1_NO_SCRATCH;
    return;
  }
  p->psoScratch = psoCreateScratchSurface(p, SIZEL{cx, 1}, pitch, p->ulFormat, BMF_TOPDOWN, p->aulSharedBlock.pvAddress);
  if (!p->psoScratch) {
    opt |= OPT1_NO_SCRATCH;
    return;
  }
  p->psoScratch->dhsurf = nullptr;
  auto* desc = static_cast<SCRATCH_DESC*>(pvAllocDriverMem(p, sizeof(SCRATCH_DESC), TAG_SCRATCH_DESC));
  if (!desc) {
    opt |= OPT1_NO_SCRATCH;
    vDeleteScratchSurface(&p->psoScratch);
    return;
  }
  std::memset(desc, 0, sizeof *desc);
  desc->ppdev = p;
  desc->pvBits = p->aulSharedBlock.pvAddress;
  p->psoScratch->dhsurf = reinterpret_cast<DHSURF>(desc);
  opt &= ~OPT1_SCRATCH_GONE;
  p->cjScratch = p->aulSharedBlock.cjSize;
  p->pScratchDesc = desc;
}

}  // namespace

BOOL bInitBltFuncs(PDEV* p) {
  p->draw.HostDataBlt = reinterpret_cast<PFN_DRAW>(&vBltHostData);
  CreateScratch(p);
  p->draw.CopyBytes = Slot(vCopyRect8);
  if (p->cjPixel >= 1 && p->cjPixel <= 4) {
    const SlotRow& r = kSlots[p->cjPixel - 1];
    p->draw.Xlate8 = p->draw.Xlate8NoMmx = Slot(r.xlate8);
    p->draw.CopyRect = p->draw.CopyRectNoMmx = Slot(r.copy);
    p->draw.ConvertTo1 = Slot(r.to1);
    p->draw.Xlate4 = Slot(r.xlate4);
    if (MmxAllowed(p)) {
      p->draw.CopyBytes = Slot(vCopyRect8Mmx);
      p->draw.Xlate8 = Slot(r.xlate8Mmx);
      p->draw.CopyRect = Slot(r.copyMmx);
      if (r.to1Mmx) p->draw.ConvertTo1 = Slot(r.to1Mmx);
    }
  } else if (MmxAllowed(p)) {
    p->draw.CopyBytes = Slot(vCopyRect8Mmx);
  }
  return TRUE;
}

void vTermBltFuncs(PDEV* p) {
  p->aflDriverOptions[0] |= OPT1_SCRATCH_GONE;
  p->cjScratch = 0;
  if (p->psoScratch) {
    if (p->pScratchDesc) vFreeDriverMem(p, p->pScratchDesc, TAG_SCRATCH_DESC);
    p->pScratchDesc = nullptr;
    p->psoScratch->dhsurf = nullptr;
    vDeleteScratchSurface(&p->psoScratch);
  }
}

// The feature tables' tear-down: of the installers only the copy routines hold anything (the scratch surface).
void vTermFeatureFuncs(PDEV* p) { vTermBltFuncs(p); }

TQ_END_NAMES

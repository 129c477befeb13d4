// Escape surfaces: a copy of the shown picture in the escape heap that a controller shows instead of the
// primary while a client owns the display (cursor parking, the private escape-surface request). While
// one is shown, the queue-server flag keeps tiling and mode changes off the display registers.
#include "tq_driver.h"

TQ_BEGIN_NAMES

namespace {

constexpr ULONG kStartRegister[2] = {0x224, 0x324};
constexpr ULONG kStartBits = 0x70000000;  // kept across a start-address change
constexpr ULONG kStartUpdate = 0x80000000;

}  // namespace

ULONG bAllocEscapeSurface(PDEV* ppdev, ULONG c) {
  if (c > 1 || ppdev->escPerController[c]) return 2;
  if (ppdev->cjPixel != 1 && ppdev->cjPixel != 2 && ppdev->cjPixel != 4) return 2;
  ALLOC_RECORD* shown = pShownSurface(ppdev);
  ALLOC_RECORD* primary = ppdev->pPrimary ? ppdev->pPrimary->pAlloc : nullptr;
  if (!shown || !primary) return 2;

  CMM_ALLOC_REQUEST q{};
  q.ulSize = CMM_ALLOC_REQUEST_SIZE;
  q.flFlags = 0x10721;
  q.hClient = ppdev->escHeader.ulHandle;
  q.ulTiling = (primary->flFlags & ALLOC_TILED_2) ? 3 : (primary->flFlags & ALLOC_TILED_1) ? 2 : 1;
  q.ulFormat = ppdev->cjPixel == 1 ? 2 : ppdev->cjPixel == 2 ? 4 : 6;
  q.ulWidth = shown->cx;
  q.ulHeight = shown->cy;
  CMM_SURFACE_DESC& d = ppdev->escDesc[c];
  d = {};
  d.ulSize = CMM_SURFACE_DESC_SIZE;
  if (MmService<PFN_CMM_ALLOC_SURFACE>(CMMQS_ID_CMM_ALLOC_SURFACE)(ppdev->hMemClient, &q, &d) != 0) {
    d = {};
    return 2;
  }
  ULONG po = ((d.ulPitch & 0x3FC0) << 16) | (d.ulPoolOffset >> 10);
  if (shown->flFlags & ALLOC_TILED_1) po |= 0x40000000;
  if (shown->flFlags & ALLOC_TILED_2) po |= 0x80000000;

  // The picture as it stands, copied by the engine. A queue that publishes nothing (stopped after a hang:
  // the memory manager still hands out a reservation, whose commit drops it) makes no copy, and a surface
  // that holds no copy of the picture is not shown: it goes back at once.
  ULONG* p = pulReserveRing(ppdev, 7);
  bool copied = false;
  if (p) {
    *p++ = 0xC0059B00;
    *p++ = ppdev->ulBltControl | 0xCC0003;
    *p++ = shown->ulPitchOffset;
    *p++ = po;
    *p++ = 0;
    *p++ = 0;
    *p++ = (shown->cx << 16) | (shown->cy & 0xFFFF);
    copied = bCommitRingPublished(ppdev, p);
  }
  // The idle wait for the copy may end by the memory manager's hang decision, which stops the queue
  // before the engine ran what was published: a queue that publishes nothing after it tells so.
  if (copied) {
    vWaitEngineIdle(ppdev);
    copied = bQueuePublishes(ppdev);
  }
  if (!copied) {
    CMM_SURFACE_REQUEST f{};
    f.ulSize = CMM_SURFACE_REQUEST_SIZE;
    f.flFlags = 4;
    f.hClient = ppdev->escHeader.ulHandle;
    f.hSurface = d.hSurface;
    MmService<PFN_CMM_FREE_SURFACE>(CMMQS_ID_CMM_FREE_SURFACE)(ppdev->hMemClient, &f);
    d = {};
    return 2;
  }
  ppdev->escPerController[4 + c] = po;
  ppdev->escPerController[c] = d.ulBlockOffset;

  const ULONG reg = ulReadRegister(ppdev, kStartRegister[c]);
  vWriteRegister(ppdev, kStartRegister[c], reg & ~kStartUpdate);
  vWriteRegister(ppdev, kStartRegister[c], (reg & kStartBits) | (d.ulBlockOffset & 0x0FFFFFFF));
  vSetQueueFlags(ppdev, QS_ESCAPE_SURFACES_SHOWN);
  return 0;
}

void vReleaseEscapeSurface(PDEV* ppdev, ULONG c) {
  if (c > 1) return;
  vClearQueueFlags(ppdev, QS_ESCAPE_SURFACES_SHOWN);
  ALLOC_RECORD* shown = pShownSurface(ppdev);
  const ULONG reg = ulReadRegister(ppdev, kStartRegister[c]);
  vWriteRegister(ppdev, kStartRegister[c], (reg & kStartBits) | (shown ? shown->ulDisplayOffset : 0));
  ppdev->escPerController[c] = 0;
}

void vFlushEscapeSurfaces(PDEV* ppdev) {
  for (ULONG c = 0; c < 2; ++c) {
    if (ppdev->escPerController[c]) vReleaseEscapeSurface(ppdev, c);
    if (ppdev->escDesc[c].hSurface) {
      CMM_SURFACE_REQUEST f{};
      f.ulSize = CMM_SURFACE_REQUEST_SIZE;
      f.flFlags = 4;
      f.hClient = ppdev->escHeader.ulHandle;
      f.hSurface = ppdev->escDesc[c].hSurface;
      MmService<PFN_CMM_FREE_SURFACE>(CMMQS_ID_CMM_FREE_SURFACE)(ppdev->hMemClient, &f);
      ppdev->escPerController[c] = 0;
      ppdev->escDesc[c].hSurface = 0;
    }
  }
  if (ppdev->escHeader.ulHandle) {
    ulFreeHeapBlock(ppdev->hMemClient, ppdev->escHeader);
    ppdev->escHeader.ulHandle = 0;
  }
}

TQ_END_NAMES

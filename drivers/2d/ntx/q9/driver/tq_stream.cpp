// The command-stream rules every drawing routine shares: batches of rectangles closed from the cursor,
// rows per host-data packet, engine-write tracking and the tiling bracket around CPU access.
#include "tq_blt.h"

// Packs drawing words into ring packets whose header is filled in last, and keeps the per-surface
// state that tells the CPU when it may touch video memory. A batch runs from vBatchBegin through
// vBatchAdd calls to vBatchEnd, splitting into further packets as space runs out. Engine writes
// are stamped with the device's idle count, which later reads compare to decide on a wait. Tiling
// requests gather in the device record until one release drops them.
TQ_BEGIN_NAMES

namespace {
constexpr ULONG kBatchMax = 1024;
// With 1024 words, 5 fixed and 2 per rectangle, 1018 remain after the header; the 508th rectangle
// leaves 2, so the packet closes there.
constexpr ULONG kCloseBelow = 3;
}  // namespace

ULONG ulBatchLimit(const PDEV* ppdev) { return ppdev->ulPacketLimit < kBatchMax ? ppdev->ulPacketLimit : kBatchMax; }

namespace {

void Open(RECT_BATCH* pb) {
  const ULONG n = ulBatchLimit(pb->ppdev);
  ULONG* p = pulReserveRing(pb->ppdev, n);
  pb->pulHeader = p;
  pb->pulEnd = p + n;
  ++p;
  for (ULONG i = 0; i < pb->cFixed; ++i) *p++ = pb->pulFixed[i];
  pb->pulCursor = p;
  pb->cRects = 0;
}

void Close(RECT_BATCH* pb) {
  if (!pb->pulHeader) return;
  if (pb->cRects == 0) {
    vDiscardRing(pb->ppdev);
  } else {
    // The header's own word is not counted: 2 fixed words and three 2-word rectangles give a
    // payload of 8.
    const ULONG payload = static_cast<ULONG>(pb->pulCursor - pb->pulHeader) - 1;
    *pb->pulHeader = PacketHeader(pb->ulOpcode, payload);
    vCommitRing(pb->ppdev, pb->pulCursor);
    ++pb->cPackets;
  }
  pb->pulHeader = nullptr;
}

}  // namespace

// Reserves nothing yet. Only the pointer to the fixed words is kept, and each new packet copies
// them again, so they must outlive vBatchEnd.
void vBatchBegin(RECT_BATCH* pb, PDEV* ppdev, ULONG ulOpcode, const ULONG* pulFixed, ULONG cFixed) {
  *pb = RECT_BATCH{ppdev, ulOpcode, pulFixed, cFixed, nullptr, nullptr, nullptr, 0, 0};
}

void vBatchAdd(RECT_BATCH* pb, const ULONG* pul, ULONG c) {
  if (pb->pulHeader && static_cast<ULONG>(pb->pulEnd - pb->pulCursor) < c) Close(pb);
  if (!pb->pulHeader) Open(pb);
  for (ULONG i = 0; i < c; ++i) *pb->pulCursor++ = pul[i];
  ++pb->cRects;
  if (static_cast<ULONG>(pb->pulEnd - pb->pulCursor) < kCloseBelow) Close(pb);
}

void vBatchEnd(RECT_BATCH* pb) { Close(pb); }

ULONG ulRowsPerPacket(const PDEV* ppdev, ULONG cFixed, ULONG ulPerRow) {
  // Also keeps the unsigned subtraction below from wrapping; 0 means no row can be sent.
  if (ulPerRow == 0 || ppdev->ulPacketLimit <= cFixed) return 0;
  return (ppdev->ulPacketLimit - cFixed) / ulPerRow;
}

void vTrackEngineWrite(PDEV* ppdev, ALLOC_RECORD* pAlloc) {
  if (!pAlloc || !(pAlloc->flFlags & ALLOC_ENGINE_TRACKED)) return;
  ppdev->flStatus |= PDEV_ENGINE_BUSY;
  pAlloc->flFlags |= ALLOC_ENGINE_WRITTEN;
  pAlloc->ulIdleStamp = ppdev->ulIdleCount;
}

BOOL bEngineWrotePending(const PDEV* ppdev, const ALLOC_RECORD* pAlloc) {
  // The written flag alone is not enough: once the idle count has moved past the stamp, the write
  // is no longer pending.
  return pAlloc && (pAlloc->flFlags & ALLOC_ENGINE_WRITTEN) && pAlloc->ulIdleStamp == ppdev->ulIdleCount;
}

void vWaitEngineForRead(PDEV* ppdev, const ALLOC_RECORD* pAlloc) {
  // A null or untracked surface has no write record, so it takes the wait.
  if (pAlloc && (pAlloc->flFlags & ALLOC_ENGINE_TRACKED) && !bEngineWrotePending(ppdev, pAlloc)) return;
  vWaitEngineIdle(ppdev);
}

void vTileBracketAdd(PDEV* ppdev, ALLOC_RECORD* pAlloc) {
  if (!pAlloc || !ppdev->pPrimary || pAlloc == ppdev->pPrimary->pAlloc) return;
  if (!(pAlloc->flFlags & (ALLOC_TILED_1 | ALLOC_TILED_2))) return;
  // A surface already held for this call stays held: a call that touches it piece by piece asks once.
  for (ULONG i = 0; i < ppdev->cTileHeld; ++i)
    if (ppdev->aTileRequest[i].hSurface == pAlloc->hSurface) return;
  if (ppdev->cTileHeld >= 3) return;
  CMM_TILING_REQUEST* r = &ppdev->aTileRequest[ppdev->cTileHeld];
  r->hSurface = pAlloc->hSurface;
  r->ulTiling = pAlloc->ulTileMode;
  r->ulPitch = pAlloc->aulTileParams[0];
  r->ulHeight = pAlloc->aulTileParams[1];
  auto set = MmService<PFN_CMM_TILING_SERVICE>(CMMQS_ID_CMM_SET_SURFACE_TILING);
  if (set && set(ppdev->hMemClient, r) == 0) {
    ++ppdev->cTileHeld;
    return;
  }
  // The count was not raised, so the release loop never sees this entry.
  r->hSurface = r->ulTiling = r->ulPitch = r->ulHeight = 0;  // refused: nothing to release
}

void vTileBracketRelease(PDEV* ppdev) {
  auto release = MmService<PFN_CMM_TILING_SERVICE>(CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS);
  while (ppdev->cTileHeld) {
    CMM_TILING_REQUEST* r = &ppdev->aTileRequest[--ppdev->cTileHeld];
    if (release) release(ppdev->hMemClient, r);
    r->hSurface = r->ulTiling = r->ulPitch = r->ulHeight = 0;
  }
}

// Edges are half-open: 0..10 and 10..20 do not meet. `out` may be one of the inputs; on a
// horizontal miss its top and bottom stay unwritten.
BOOL bIntersectRect(const RECTL* a, const RECTL* b, RECTL* out) {
  out->left = a->left > b->left ? a->left : b->left;
  out->right = a->right < b->right ? a->right : b->right;
  if (out->left >= out->right) return FALSE;
  out->top = a->top > b->top ? a->top : b->top;
  out->bottom = a->bottom < b->bottom ? a->bottom : b->bottom;
  return out->top < out->bottom;
}

ULONG cIntersectClipRects(RECTL* prcl, const RECTL* prclBound, ULONG c) {
  ULONG kept = 0;
  for (ULONG i = 0; i < c; ++i) {
    RECTL r;
    // Compacts in place, in order; `kept` never passes `i`, so no unread rectangle is overwritten.
    if (bIntersectRect(&prcl[i], prclBound, &r)) prcl[kept++] = r;
  }
  return kept;
}

TQ_END_NAMES

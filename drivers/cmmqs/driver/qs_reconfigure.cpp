// The engine's buffers placed again after the bus apertures changed (service 16): a ring or heap in a
// memory the adapter no longer lets the engine read moves, with the engine stopped meanwhile; the
// write-back settings, the time-stamp interrupt source, the templates and the pools follow the new flags.
#include "cmm_device.h"
#include "cmm_heap.h"
#include "cmm_pools.h"
#include "cmm_services.h"
#include "qs_context.h"
#include "qs_engine.h"
#include "qs_ring.h"
#include "qs_second.h"
#include "qs_start.h"

namespace {

constexpr ULONG kRqWriteBackDisables = 0xFE;  // the write-back disables of the first disable-flag word

bool ReconfigurePoolHasMemory(const CMM_POOL_MANAGER* m, ULONG kind) { return m && kind < CMM_POOL_KINDS && m->aPools[kind].ulTotal; }

// Kinds the engine may read after the change: the bus memories the flags name, the card's own memory, and
// the module's own GART pools (their pages do not come from the bus apertures).
bool Readable(ULONG kind, ULONG fl) {
  switch (kind) {
    case CMM_POOL_AGP: return (fl & QS_AVAILABLE_AGP) != 0;
    case CMM_POOL_PCI_GART: return (fl & QS_AVAILABLE_PCI_GART) != 0;
    case CMM_POOL_FB:
    case CMM_POOL_INVISIBLE_FB:
    case CMM_POOL_GART_USWC:
    case CMM_POOL_GART_CACHEABLE: return true;
    default: return false;
  }
}

// A buffer stays where it is when the engine can still read it there and it is where the options want it,
// or the wanted kind is not allowed, or the GART pools exist (a move would gain nothing). A buffer the
// engine can no longer read always moves.
bool MustMove(const CMM_POOL_MANAGER* m, ULONG current, ULONG configured, ULONG fl) {
  if (!Readable(current, fl)) return true;
  const bool configuredAllowed = configured == CMM_POOL_FB || (configured == CMM_POOL_AGP && (fl & QS_AVAILABLE_AGP)) ||
                                 (configured == CMM_POOL_PCI_GART && (fl & QS_AVAILABLE_PCI_GART));
  if (current == configured || !configuredAllowed) return false;
  return !ReconfigurePoolHasMemory(m, CMM_POOL_GART_USWC) && !ReconfigurePoolHasMemory(m, CMM_POOL_GART_CACHEABLE);
}

// The heap can go only when nothing of it is held: no context (each keeps the heap's address, in the
// kernel or in its process) and, once the blocks waiting for stamps are released (the engine is stopped
// and idle), no block in use.
bool HeapFree(QS_STATE* q) {
  if (q->pContexts) return false;
  CMM_HeapReleaseBins(q->pHeapSegment, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED);
  return q->pHeapSegment->UsedList.pFirst == nullptr;
}

// A direct context keeps the ring's address in its process (mapped at its creation, handed out again by
// the direct-rendering open): the ring stays while one exists, as the heap stays while a context holds it.
bool RingHeld(const QS_STATE* q) {
  for (const QS_CONTEXT* x = q->pContexts; x; x = x->pNext)
    if (x->ucFlags1 & QS_CTX_DIRECT) return true;
  return false;
}

void ReleaseRing(QS_STATE* q) {
  const CMM_ALLOC ring{q->pRingSegment, q->pRingBlock};
  CMM_FreeToPool(&ring);
  QS_SetupSecondQueueRecord(q, nullptr, 0, 0);
  if (q->pIdctBlock) {
    const CMM_ALLOC idct{q->pIdctSegment, q->pIdctBlock};
    CMM_FreeToPool(&idct);
  }
  q->pRingSegment = q->pIdctSegment = nullptr;
  q->pRingBlock = q->pIdctBlock = nullptr;
  q->ulIdctDwords = 0;
  q->RingBase = nullptr;
  q->RingDwords = 0;
  q->FreeDwords = 0;
  q->ReservedDwords = 0;
}

void ReleaseHeap(QS_STATE* q, CMM_POOL_MANAGER* m) {
  if (q->pfnForgetHeapBuffers) q->pfnForgetHeapBuffers(q);
  CMM_ReleaseCarvedSegment(q->pHeapSegment, &m->aPools[q->ulHeapKind]);
  q->pHeapSegment = nullptr;
}

// Moves what must move; FALSE when a buffer that was let go found no place again.
bool MoveBuffers(QS_STATE* q, CMM_POOL_MANAGER* m, ULONG fl) {
  const bool ringMoves = q->pRingBlock && MustMove(m, q->pRingSegment->ulKind, q->ulRingLocation, fl) && !RingHeld(q);
  const bool heapMoves = q->pHeapSegment && MustMove(m, q->ulHeapKind, q->ulIndirectLocation, fl);
  // A buffer an earlier change could not place is tried again once the engine has its start record.
  const bool missing = q->bEngineStartRecorded && (!q->pRingBlock || (q->ulIndirectBytes && !q->pHeapSegment));
  if (!ringMoves && !heapMoves && !missing) return true;
  const bool running = (q->Flags.load() & QS_FLAG_RUNNING) != 0;
  if (running) {
    QS_ChangeEngineState(q->pDevice, FALSE, q);
    q->Flags.fetch_and(~QS_FLAG_RUNNING);
  }
  if (ringMoves) ReleaseRing(q);
  if (heapMoves && HeapFree(q)) ReleaseHeap(q, m);
  const bool ringAbsent = q->pRingBlock == nullptr;
  const bool hadHeap = q->ulIndirectBytes != 0;
  // The direct-rendering set-up does not count as done while the buffers are placed; afterwards it is
  // what it was (setting it regardless would claim a set-up that never ran, and the last context's
  // destruction would then free buffers that do not exist and forget forced-retired stamps).
  const ULONG drmSetUp = q->StopFlags & QS_STATE_DRM_BUFFERS;
  q->StopFlags &= ~QS_STATE_DRM_BUFFERS;
  bool placed = QS_PlaceBuffers(q, fl & (QS_AVAILABLE_AGP | QS_AVAILABLE_PCI_GART)) && (!hadHeap || q->pHeapSegment);
  const bool ringPlaced = ringAbsent && q->pRingBlock;
  if (ringPlaced && !QS_SetupPlacedRing(q, &q->Placement)) placed = false;
  q->StopFlags |= drmSetUp;
  // An engine that ran starts again; so does one whose ring an earlier change lost.
  if ((running || (missing && ringPlaced)) && q->pRingBlock && q->RegisterBlock) {
    QS_ChangeEngineState(q->pDevice, TRUE, q);
  }
  return placed;
}

}  // namespace

extern "C" {

ULONG QS_ReconfigureBuffers(PVOID pv) {
  auto* r = static_cast<QS_RECONFIGURE_REQUEST*>(pv);
  if (!r || r->ulSize != QS_RECONFIGURE_REQUEST_SIZE || !r->pClient || !r->pClient->pDevice) return QS_ERR_BAD_PARAMETER;
  CMM_CLIENT* c = r->pClient;
  CMM_DEVICE* d = c->pDevice;
  QS_STATE* q = d->pQueue;
  CMM_POOL_MANAGER* m = d->pPools;
  if (!q || !m) return QS_ERR_BAD_PARAMETER;
  const ULONG fl = r->flAvailability;
  // The write-back disables return to the configured ones while a GART pool the block may use is on;
  // otherwise write-back stays off. The queue's own disables (direct rendering, memory writes) stay.
  if (fl & (CMM_ENABLE_PCI_GART | CMM_ENABLE_GART_CACHEABLE))
    q->QS_DISABLE_FLAGS =
        (q->QS_DISABLE_FLAGS & ~kRqWriteBackDisables) | (d->Options.aflDisable[0] & kRqWriteBackDisables);
  else
    q->QS_DISABLE_FLAGS |= kRqWriteBackDisables;
  QS_ApplyWriteBackSettings(q);
  if (!MoveBuffers(q, m, fl)) return 1;
  const ULONG kind = (fl & QS_AVAILABLE_AGP) ? 7 : (fl & QS_AVAILABLE_PCI_GART);
  if (q->Tsi.pSource || q->Tsi.pEvent) QS_TeardownTsiSource(d, c);
  if (kind) QS_MakeTsiSource(d, c, kind);
  QS_RebuildTemplates(q);
  CMM_SetPoolEnableFlags(m, fl & CMM_ENABLE_MASK);
  // As at the start (the write-back settings above decided the idle).
  r->ulResult = QS_GartFlushResult(q);
  return 0;
}

}  // extern "C"

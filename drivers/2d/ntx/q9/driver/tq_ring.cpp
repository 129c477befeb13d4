// The command stream as the driver core uses it: reserve, write, commit or discard; single register
// writes; the idle wait (engine idle, then the engine-busy bit cleared and the idle count raised).
#include <atomic>

#include "tq_driver.h"

TQ_BEGIN_NAMES

ULONG* pulReserveRing(PDEV* ppdev, ULONG cDwords) {
  ULONG* cursor = nullptr;
  MmService<PFN_QS_RESERVE_RING>(CMMQS_ID_QS_RESERVE_RING)(ppdev->hQueue, cDwords, &cursor);
  return cursor;
}

void vCommitRing(PDEV* ppdev, ULONG* pulCursor) {
  MmService<PFN_QS_COMMIT_RING>(CMMQS_ID_QS_COMMIT_RING)(ppdev->hQueue, &pulCursor);
}

BOOL bCommitRingPublished(PDEV* ppdev, ULONG* pulCursor) {
  QS_STATE_HEAD* head = ppdev->hQueue ? pQueueHead(ppdev->hQueue) : nullptr;
  const volatile ULONG* wp = head ? head->WritePointer : nullptr;
  const ULONG before = wp ? *wp : 0;
  vCommitRing(ppdev, pulCursor);
  return wp && *wp != before;
}

BOOL bQueuePublishes(PDEV* ppdev) {
  ULONG* p = pulReserveRing(ppdev, 2);
  if (!p) return FALSE;
  *p++ = RegisterHeader(1480, 1);  // wait until the 2D engine is idle: changes nothing
  *p++ = 0x10000;
  return bCommitRingPublished(ppdev, p);
}

void vDiscardRing(PDEV* ppdev) {
  MmService<PFN_QS_DISCARD_RING_RESERVATION>(CMMQS_ID_QS_DISCARD_RING_RESERVATION)(ppdev->hQueue);
}

void vWaitEngineIdle(PDEV* ppdev) {
  MmService<PFN_QS_WAIT_ENGINE_IDLE>(CMMQS_ID_QS_WAIT_ENGINE_IDLE)(
      reinterpret_cast<CMM_HANDLE_PAIR*>(&ppdev->hMiniport), ppdev->hQueue);
  ppdev->flStatus &= ~PDEV_ENGINE_BUSY;
  ++ppdev->ulIdleCount;
}

void vEmitRegister(PDEV* ppdev, ULONG ulIndex, ULONG ulValue) {
  ULONG* p = pulReserveRing(ppdev, 2);
  *p++ = RegisterHeader(ulIndex, 1);
  *p++ = ulValue;
  vCommitRing(ppdev, p);
}

// The queue-server flag word is shared with the other head and the memory manager: atomic updates only.
ULONG ulQueueFlags(PDEV* ppdev) { return ppdev->hQueue ? pQueueHead(ppdev->hQueue)->Flags.load() : 0; }
void vSetQueueFlags(PDEV* ppdev, ULONG ulBits) {
  if (ppdev->hQueue) pQueueHead(ppdev->hQueue)->Flags.fetch_or(ulBits);
}
void vClearQueueFlags(PDEV* ppdev, ULONG ulBits) {
  if (ppdev->hQueue) pQueueHead(ppdev->hQueue)->Flags.fetch_and(~ulBits);
}

TQ_END_NAMES

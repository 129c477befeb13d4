// The layout's hand-over to the command processor: the mode's adapter flags say which bus memories the
// engine may read, the ring is placed and programmed with the mode's start record, and the engine starts.
#include "cmm_objects.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_start.h"
#include "cmm_surfman.h"
#include "qs_engine.h"
#include "qs_second.h"

extern "C" {

BOOL QS_EngineStartRecorded(CMM_CLIENT* c) {
  return c && c->pDevice && c->pDevice->pQueue && c->pDevice->pQueue->bEngineStartRecorded;
}

BOOL QS_AcceptEngineFlags(QS_STATE* q, ULONG flAdapter, const QS_ENGINE_START_RECORD* pRecord) {
  if (!q || !pRecord) return FALSE;
  if (!QS_PlaceBuffers(q, flAdapter & (QS_AVAILABLE_AGP | QS_AVAILABLE_PCI_GART))) return FALSE;
  if (!QS_SetupPlacedRing(q, pRecord)) {
    QS_ReleaseBuffers(q);
    return FALSE;
  }
  if (q->RegisterBlock) QS_StartEngine(q, TRUE);
  return TRUE;
}

void QS_RestartEngine(QS_STATE* q) {
  if (!q || !q->pRingBlock || !q->RegisterBlock) return;
  QS_StartEngine(q, FALSE);
  QS_StartEngine(q, TRUE);
}

void QS_ReleaseEngine(QS_STATE* q) { QS_ReleaseBuffers(q); }

// After the chip lost its state (a power-down; `ulStatus` says one happened): the ring is set up again
// where it was placed, the surface registers are programmed again, and an engine that ran starts again.
// The chip lost its microcode and command-processor mode with the rest, so the start loads them again:
// a ring set up on a stopped processor would take packets nobody runs. The second engine's queue lost
// its registers too: a queue that ran starts afresh; so did a shown overlay, which is shown again.
void QS_RestoreEngineState(CMM_DEVICE* d, ULONG ulStatus) {
  QS_STATE* q = d ? d->pQueue : nullptr;
  if (!q || !q->pRingBlock || !q->RegisterBlock) return;
  const BOOL running = (q->Flags.load() & QS_FLAG_RUNNING) != 0;
  if (!running && ulStatus == 0) return;
  QS_MarkSecondQueueLost(q);
  if (!QS_SetupPlacedRing(q, &q->Placement)) return;
  QS_RestoreRegisters(d);
  CMM_RestoreOverlays(d);
  if (running) {
    q->Flags.fetch_and(~QS_FLAG_RUNNING);
    QS_StartEngine(q, TRUE);
  }
  QS_ReinitialiseSecondQueue(q);
}

}  // extern "C"

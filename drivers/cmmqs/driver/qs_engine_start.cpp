// The layout's hand-over to the command processor: the mode's adapter flags say which bus memories the
// engine may read, the ring is placed and programmed with the mode's start record, and the engine starts.
#include "cmm_objects.h"
#include "cmm_services.h"
#include "cmm_surfman.h"
#include "qs_engine.h"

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

}  // extern "C"

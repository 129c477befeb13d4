// The stamp waits of clients (services 81-83): a queue context waits until the engine has retired a
// stamp, through the context's interrupt source when it has one.
#include "cmm_services.h"
#include "qs_context.h"
#include "qs_stamp.h"

namespace {

ULONG WaitOn(CMM_CLIENT* c, ULONG hContext, ULONG flFlags, ULONG ulLow, ULONG ulHigh) {
  if (!c) return QS_ERR_BAD_PARAMETER;
  CMM_DEVICE* d = c->pDevice;
  QS_STATE* q = d ? d->pQueue : nullptr;
  QS_CONTEXT* x = q && hContext ? QS_LookupContext(q, hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  // Stamps are frozen while the engine is stopped or its stamps count as retired: nothing to wait for.
  if (q->flQueueState & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) return CMM_OK;
  if (!(q->Flags.load() & QS_FLAG_RUNNING)) return QS_ERR_ENGINE_STOPPED;
  const CMM_HANDLES* h = d->bHandles ? &d->Handles : nullptr;
  return QS_WaitStamp(q, h, x->aulTsi, flFlags, static_cast<LONGLONG>(ULONGLONG{ulHigh} << 32 | ulLow));
}

}  // namespace

extern "C" {

ULONG QS_WaitTimeStamp(CMM_CLIENT* c, ULONG hContext, ULONG ulLow, ULONG ulHigh) {
  return WaitOn(c, hContext, QS_STAMP_A, ulLow, ulHigh);
}

ULONG QS_WaitTimeStampEx(CMM_CLIENT* c, ULONG hContext, ULONG flFlags, ULONG ulLow, ULONG ulHigh) {
  return WaitOn(c, hContext, flFlags | QS_STAMP_A, ulLow, ulHigh);
}

ULONG QS_WaitAnyTimeStamp(CMM_CLIENT* c, ULONG hContext, ULONG flFlags, ULONG ulLow, ULONG ulHigh) {
  return WaitOn(c, hContext, flFlags | QS_STAMP_B, ulLow, ulHigh);
}

}  // extern "C"

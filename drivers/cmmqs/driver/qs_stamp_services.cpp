// The stamp waits of clients (services 81-83): a queue context waits until the engine has retired a
// stamp, through the context's interrupt source when it has one. The write-back refresh (service 74):
// values the chip does not write back are read from its scratch registers, and the caller learns which
// ones the chip writes by itself and where the write-back block lies for it.
#include "cmm_escape_records.h"
#include "cmm_options.h"
#include "cmm_services.h"
#include "qs_context.h"
#include "qs_stamp.h"
#include "win/mm.h"

namespace {

ULONG WaitOn(CMM_CLIENT* c, ULONG hContext, ULONG flFlags, ULONG ulLow, ULONG ulHigh) {
  if (!c) return QS_ERR_BAD_PARAMETER;
  CMM_DEVICE* d = c->pDevice;
  QS_STATE* q = d ? d->pQueue : nullptr;
  QS_CONTEXT* x = q && hContext ? QS_LookupContext(q, hContext) : nullptr;
  if (!x) return QS_ERR_BAD_CONTEXT;
  // Stamps are frozen while the engine is stopped or its stamps count as retired: nothing to wait for.
  if (q->StopFlags & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) return CMM_OK;
  if (!(q->Flags.load() & QS_FLAG_RUNNING)) return QS_ERR_ENGINE_STOPPED;
  const CMM_HANDLES* h = d->bHandles ? &d->Handles : nullptr;
  return QS_WaitStamp(q, h, x->aulTsiRecord, flFlags, static_cast<LONGLONG>(ULONGLONG{ulHigh} << 32 | ulLow));
}

// The scratch values besides the stamps: selector, scratch register, write-back offset, disable bit.
struct ScratchValue {
  ULONG flSelect;
  ULONG ulRegister;
  ULONG ulOffset;
  ULONG flDisable;
};
constexpr ScratchValue kScratchValues[] = {
    {QS_WB_SELECT_BLIT_THROTTLE, 1404, 0x10, QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK},
    {QS_WB_SELECT_PIXEL_CACHE, 1405, 0x14, QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK},
    {QS_WB_SELECT_3D_SCRATCH0, 1406, 0x18, QS_DISABLE_3D_SCRATCH0_WRITE_BACK},
    {QS_WB_SELECT_3D_SCRATCH1, 1407, 0x1C, QS_DISABLE_3D_SCRATCH1_WRITE_BACK},
};

// Families with the two 3D scratch values.
BOOL Has3DScratch(ULONG f) { return f == 8 || (f >= 25 && f <= 27) || (f >= 44 && f <= 49) || (f >= 51 && f <= 59); }

// Refreshes one scratch value when the chip does not write it back; answers whether the chip does.
BOOL QS_RefreshScratch(QS_STATE* q, const ScratchValue& v) {
  const BOOL is3D = v.flSelect & (QS_WB_SELECT_3D_SCRATCH0 | QS_WB_SELECT_3D_SCRATCH1);
  if (is3D && !Has3DScratch(q->ulChipFamily)) return FALSE;  // no such value on this chip
  if (!(q->QS_DISABLE_FLAGS & v.flDisable)) return TRUE;
  if (!(q->StopFlags & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) && q->RegisterBlock && q->pucWriteBack)
    *reinterpret_cast<volatile ULONG*>(q->pucWriteBack + v.ulOffset) = READ_REGISTER_ULONG(q->RegisterBlock + v.ulRegister);
  return FALSE;
}

}  // namespace

extern "C" {

ULONG QS_RefreshWriteBack(CMM_CLIENT* c, PVOID pv) {
  auto* r = static_cast<QS_WRITEBACK_REQUEST*>(pv);
  if (!c || !r) return QS_ERR_BAD_PARAMETER;
  r->flWrittenBack = 0;
  r->pvWriteBack = nullptr;
  QS_STATE* q = c->pDevice ? c->pDevice->pQueue : nullptr;
  if (!q) return QS_ERR_BAD_PARAMETER;
  if (!(q->Flags.load() & QS_FLAG_RUNNING)) return QS_ERR_ENGINE_STOPPED;
  const ULONG sel = r->flSelect;
  const BOOL stampsWrittenBack = !(q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK);
  // The stamps count as selected only with both bits of their group.
  if ((sel & QS_WB_SELECT_STAMP_A) == QS_WB_SELECT_STAMP_A) {
    QS_RefreshStampA(q);
    if (stampsWrittenBack) r->flWrittenBack |= QS_WB_SELECT_STAMP_A;
  }
  if ((sel & QS_WB_SELECT_STAMP_B) == QS_WB_SELECT_STAMP_B) {
    QS_RefreshStampB(q);
    // Family 50 has no stamp B of its own: the queue server copies stamp A into it.
    if (stampsWrittenBack && q->ulChipFamily != 50) r->flWrittenBack |= QS_WB_SELECT_STAMP_B;
  }
  for (const ScratchValue& v : kScratchValues)
    if ((sel & v.flSelect) && QS_RefreshScratch(q, v)) r->flWrittenBack |= v.flSelect;

  QS_CONTEXT* x = QS_LookupContext(q, r->hContext);
  if (!x) return QS_ERR_NO_WRITE_BACK_VIEW;
  if (x->ucFlags1 & QS_CTX_DIRECT) {
    // A direct-rendering context reads the block through its process's view.
    if (!x->pProcessClient || !x->apProcessAddresses[1]) return QS_ERR_NO_WRITE_BACK_VIEW;
    r->pvWriteBack = x->apProcessAddresses[1];
  } else {
    r->pvWriteBack = q->pucWriteBack;
  }
  return CMM_OK;
}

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

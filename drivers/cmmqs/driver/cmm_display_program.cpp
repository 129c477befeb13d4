#include <cstring>

#include "cmm_services.h"
#include "cmm_surface.h"
#include "qs_start.h"
#include "qs_pitch.h"
#include "qs_ring.h"
#include "qs_second.h"
#include "qs_stamp.h"
#include "qs_tsi.h"
#include "qs_revival.h"
#include "qs_wait.h"
#include "win/ke.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace {

const CMM_HANDLES* ProgramHandlesOf(const CMM_DEVICE* d) { return d && d->bHandles ? &d->Handles : nullptr; }

void Log(QS_STATE* q, ULONG ulEvent) {
  if (q->StopFlags & QS_STATE_RECOVERY_LOG) CMM_LogRecoveryEvent(ProgramHandlesOf(q->pDevice), ulEvent);
}

// The written-back stamp A: from the scratch registers when the chip does not write it back.
LONGLONG WrittenBackStampA(QS_STATE* q) {
  if ((q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK) && q->RegisterBlock) {
    const ULONG lo = READ_REGISTER_ULONG(q->RegisterBlock + 1400);
    const ULONG hi = READ_REGISTER_ULONG(q->RegisterBlock + 1401);
    return LONGLONG(ULONGLONG(hi) << 32 | lo);
  }
  return QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A);
}

// The stamp template with a marker in its two stamp positions.
PULONG PutMarker(QS_STATE* q, PULONG p, LONGLONG llMarker) {
  const auto& t = q->Templates.TimeStamp;
  std::memcpy(p, t.aulBody, t.ulDwords * sizeof(ULONG));
  p[t.ulStampLow] = ULONG(llMarker);
  p[t.ulStampHigh] = ULONG(ULONGLONG(llMarker) >> 32);
  return p + t.ulDwords;
}

// After a hang: test the engine, then bring the queue server back or give the chip up.
void ReviveOrGiveUp(CMM_CLIENT* c, QS_STATE* q) {
  if (q->StopFlags & QS_STATE_CHIP_GIVEN_UP) return;
  q->StopFlags &= ~(QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED);
  Log(q, CMM_RECOVERY_TEST_STARTED);
  if (QS_TestEngine(c)) {
    const LONGLONG a = QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A), b = QS_ReadStamp(q, QS_WB_EMITTED_STAMP_B);
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_A, a);
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, b);
    // The scratch registers hold the test's marker: the refresh would read it back as retired.
    if (q->RegisterBlock) {
      WRITE_REGISTER_ULONG(q->RegisterBlock + 1400, ULONG(a));
      WRITE_REGISTER_ULONG(q->RegisterBlock + 1401, ULONG(ULONGLONG(a) >> 32));
      WRITE_REGISTER_ULONG(q->RegisterBlock + 1402, ULONG(b));
      WRITE_REGISTER_ULONG(q->RegisterBlock + 1403, ULONG(ULONGLONG(b) >> 32));
    }
    QS_RefreshStampA(q);
    QS_RefreshStampB(q);
    QS_ReviveSecondQueue(q, TRUE);
    // The engine runs again: the stop's mark in the register goes.
    QS_WriteMapRegister(&q->Map, QS_MAP_INTERRUPT_STATUS,
                        QS_ReadMapRegister(&q->Map, QS_MAP_INTERRUPT_STATUS) & ~QS_CHIP_GIVEN_UP);
    Log(q, CMM_RECOVERY_ENGINE_REVIVED);
    return;
  }
  q->StopFlags |= QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED | QS_STATE_CHIP_GIVEN_UP;
  for (ULONG o : {QS_WB_RETIRED_STAMP_A, QS_WB_RETIRED_STAMP_B}) QS_WriteStamp(q, o, 0x7FFFFFFFFFFFFFFFll);
  QS_ReviveSecondQueue(q, FALSE);
  QS_RefreshStampA(q);
  QS_RefreshStampB(q);
  QS_WriteMapRegister(&q->Map, QS_MAP_INTERRUPT_STATUS,
                      QS_ReadMapRegister(&q->Map, QS_MAP_INTERRUPT_STATUS) | QS_CHIP_GIVEN_UP);
}

}  // namespace

BOOL QS_TestEngine(CMM_CLIENT* c) {
  QS_STATE* q = c && c->pDevice ? c->pDevice->pQueue : nullptr;
  if (!q || !c->pDevice->pPools) return FALSE;
  const CMM_ALIGNMENT align{1024, 0};
  CMM_ALLOC a{};
  if (!CMM_AllocFromPools(QS_TEST_BLOCK_BYTES, c->pDevice->pPools, 1u << CMM_POOL_FB, &align, nullptr, &a))
    return FALSE;
  const ULONG card = a.pSegment->ulCardAddress + a.pBlock->ulOffset;
  // The copy and the marker stamp: every dword written is reserved.
  PULONG p = nullptr;
  QS_ReserveRing(q, QS_TEST_COPY_DWORDS + q->Templates.TimeStamp.ulDwords, &p);
  if (p) {
    *p++ = 0xC0059200;
    *p++ = 0x52CC36F3;
    *p++ = (card >> 10) | 0x800000;
    *p++ = ((card + 1024) >> 10) | 0x800000;
    *p++ = 0;
    *p++ = 0;
    *p++ = QS_TEST_COPY_SIZE;
    p = PutMarker(q, p, QS_TEST_MARKER);
    QS_CommitRing(q, &p);
  }
  const LONGLONG deadline = QS_ReadCounter() + q->llFrequency * QS_TEST_DEADLINE_MS / 1000;
  BOOL ok = FALSE;
  for (;;) {
    if (WrittenBackStampA(q) == QS_TEST_MARKER) {
      ok = TRUE;
      break;
    }
    // An idle engine passes too (its write-back may be what is broken), but only once it has read the
    // ring past the test: a marker written after the revival would make every later stamp look retired.
    if (!(QS_ReadMapRegister(&q->Map, QS_MAP_ENGINE_STATUS) & QS_TEST_ENGINE_IDLE_MASK)) {
      QS_RefreshReadPointer(q);
      const volatile ULONG* read = QS_ReadPointerCopy(q);
      if (!q->WritePointer || !read || *read == *q->WritePointer) {
        ok = TRUE;
        break;
      }
    }
    if (QS_ReadCounter() > deadline) break;
    KeYieldProcessor();
  }
  CMM_FreeToPool(&a);
  // With an enabled time-stamp interrupt source, the engine must also raise an interrupt behind a stamp.
  if (ok && QS_TsiArmForTest(q)) {
    p = nullptr;
    QS_ReserveRing(q, q->Templates.TimeStamp.ulDwords + QS_TSI_INTERRUPT_DWORDS, &p);
    if (p) {
      p = PutMarker(q, p, QS_TEST_IRQ_MARKER);
      p = QS_TsiAppendInterrupt(q, p);
      QS_CommitRing(q, &p);
    }
    ok = q->Tsi.pEvent && CMM_WaitEvent(q->Tsi.pEvent, QS_TEST_IRQ_WAIT_100NS);
    QS_TsiDisarmAfterTest(q);
  }
  return ok;
}

void CMM_FinishDisplayProgram(CMM_SURFACE_MANAGER* m, CMM_PROGRAM_DISPLAY_REQUEST* r) {
  CMM_CLIENT* c = r->pClient;
  CMM_DEVICE* d = m->pDevice;
  QS_STATE* q = d ? d->pQueue : nullptr;
  const CMM_SURFACE* shown = nullptr;
  if (c) {
    const ULONG h = c->ulHead;
    CMM_CLIENT* current = (h == 1 || h == 2) && d->pClients ? d->pClients->apCurrent[h - 1] : nullptr;
    shown = current ? CMM_LookupSurface(m, current->hShown) : nullptr;
    if (shown && (shown->flFlags & (CMM_SURF_EVICTED | CMM_SURF_RELEASED))) shown = nullptr;
    CMM_SetDisplayParameters(d, c, &r->Parameters);
    if (shown) CMM_SetHeadDefaultTarget(c, shown);
  }
  if ((r->flFlags & CMM_PROGRAM_DISPLAY_FLAG) && m->bSlots) m->Slots16.SetUsedBits();
  QS_RestoreRegisters(d);
  if (!c || !q || !QS_EngineStopped(q) || q->ulChipFamily == QS_CHIP_FAMILY_50) return;
  ReviveOrGiveUp(c, q);
  CMM_PostRecoveryDone(ProgramHandlesOf(d));
  Log(q, CMM_RECOVERY_NOTIFIED);
}

void CMM_ProgramDisplaySurface(PVOID pvRecord) {
  auto* r = static_cast<CMM_PROGRAM_DISPLAY_REQUEST*>(pvRecord);
  if (!r || !r->pDevice || !r->pDevice->pSurfaces) return;
  if (r->pClient && r->pClient->pDevice != r->pDevice) return;  // a client of another chip
  CMM_FinishDisplayProgram(r->pDevice->pSurfaces, r);
}

// ---- the engine test's interrupt check ----

namespace {
// The source the active record names, with the event the miniport wakes; null when interrupts are off.
QS_TSI* EnabledSource(QS_STATE* q) {
  if (!q || !q->TsiCopy.pSource || !q->Tsi.pEvent) return nullptr;
  return static_cast<QS_TSI*>(q->Tsi.pSource);
}
}  // namespace

extern "C" {

// The test asks for any interrupt of the source: the written-back stamps may not move at all (their
// write-back off, or not yet restored after the reset), so no stamp is awaited: every interrupt wakes.
BOOL QS_TsiArmForTest(QS_STATE* q) {
  QS_TSI* s = EnabledSource(q);
  if (!s) return FALSE;
  for (volatile ULONGLONG* p : {q->Tsi.pullAwaitedA, q->Tsi.pullAwaitedB})
    if (p) *p = 0x8000000000000000ull;
  s->Enable();
  // A wake left over from before the test must not pass it: an interrupt latched while the source was
  // off is delivered the moment it is enabled again, so the event is taken back after the enable.
  LARGE_INTEGER now{};
  EngWaitForSingleObject(q->Tsi.pEvent, &now);
  return TRUE;
}

PULONG QS_TsiAppendInterrupt(QS_STATE* q, PULONG p) {
  QS_TSI* s = EnabledSource(q);
  return s && p ? s->EmitInterruptPacket(p) : p;
}

void QS_TsiDisarmAfterTest(QS_STATE* q) {
  if (QS_TSI* s = EnabledSource(q)) s->Disable();
}

}  // extern "C"

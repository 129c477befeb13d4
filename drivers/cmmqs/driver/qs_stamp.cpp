#include "qs_stamp.h"

#include <cstring>

#include "cmm_services.h"
#include "qs_ring.h"
#include "qs_tsi.h"
#include "qs_wait.h"
#include "win/mm.h"

namespace {

constexpr ULONG kTemplateStampDwords = 15;
constexpr ULONG kTemplateStampInterruptDwords = 21;
constexpr ULONG kTsiRecordSource = 1;  // the record's source word: 0 while interrupts are off
constexpr ULONG kScratchA = 1400, kScratchB = 1402;

volatile ULONG* Word(QS_STATE* q, ULONG offset) { return reinterpret_cast<volatile ULONG*>(q->pucWriteBack + offset); }
BOOL Frozen(QS_STATE* q) { return (q->flQueueState & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) != 0; }
BOOL WriteBackOff(QS_STATE* q) { return (q->aflDisable[0] & QS_DISABLE_TIMESTAMP_WRITE_BACK) != 0; }
LONGLONG FromRegisters(QS_STATE* q, ULONG first) {
  const ULONG lo = READ_REGISTER_ULONG(q->RegisterBlock + first);
  const ULONG hi = READ_REGISTER_ULONG(q->RegisterBlock + first + 1);
  return LONGLONG(ULONGLONG(hi) << 32 | lo);
}

class StampPoll final : public QS_WAIT_PREDICATE {
 public:
  StampPoll(QS_STATE* q, LONGLONG s, ULONG f) : QS_WAIT_PREDICATE(q), llStamp(s), flFlags(f) {}
  BOOL Test() override { return QS_StampRetired(pState, llStamp, flFlags); }
  LONGLONG llStamp;
  ULONG flFlags;
};

}  // namespace

LONGLONG QS_ReadStamp(QS_STATE* q, ULONG offset) {
  if (!q->pucWriteBack) return 0;
  // The chip writes the halves separately: read high, low, and high again until they agree.
  ULONG hi, lo;
  do {
    hi = Word(q, offset)[1];
    lo = Word(q, offset)[0];
  } while (hi != Word(q, offset)[1]);
  return LONGLONG(ULONGLONG(hi) << 32 | lo);
}

void QS_WriteStamp(QS_STATE* q, ULONG offset, LONGLONG v) {
  if (!q->pucWriteBack) return;
  Word(q, offset)[0] = ULONG(v);
  Word(q, offset)[1] = ULONG(ULONGLONG(v) >> 32);
}

LONGLONG QS_CurrentStamp(QS_STATE* q) { return QS_ReadStamp(q, QS_WB_CURRENT_STAMP); }

void QS_NextStamp(QS_STATE* q) { QS_WriteStamp(q, QS_WB_CURRENT_STAMP, QS_CurrentStamp(q) + 1); }

ULONG QS_EmitTimeStamp(QS_STATE* q, PULONG* c) {
  const LONGLONG s = QS_CurrentStamp(q);
  QS_WriteStamp(q, QS_WB_EMITTED_STAMP_B, s);
  PULONG p = *c;
  p[0] = q->Templates.aulWords[17];
  p[1] = ULONG(s);
  p[2] = ULONG(ULONGLONG(s) >> 32);
  *c = p + 3;
  return QS_STAMP_A;
}

namespace {
void EmitTemplate(QS_STATE* q, PULONG* c) {
  const LONGLONG s = QS_CurrentStamp(q);
  const auto& t = q->Templates.TimeStamp;
  std::memcpy(*c, t.aulBody, t.ulDwords * sizeof(ULONG));
  (*c)[t.ulStampLow] = ULONG(s);
  (*c)[t.ulStampHigh] = ULONG(ULONGLONG(s) >> 32);
  *c += t.ulDwords;
  QS_WriteStamp(q, QS_WB_EMITTED_STAMP_A, s);
}
}  // namespace

ULONG QS_EmitTimeStampF50(QS_STATE* q, PULONG* c) {
  EmitTemplate(q, c);
  QS_WriteStamp(q, QS_WB_EMITTED_STAMP_B, QS_CurrentStamp(q));
  return 0;
}

void QS_EmitStampPackets(QS_STATE* q, ULONG f, LONGLONG* pllStamp, const ULONG* pTsiRecord) {
  if (pllStamp) *pllStamp = QS_CurrentStamp(q);
  if (!(f & (QS_STAMP_A | QS_STAMP_B))) return;
  // With an interrupt source in the record, its request follows the stamps.
  auto* source = pTsiRecord && pTsiRecord[kTsiRecordSource] ? static_cast<QS_TSI*>(q->Tsi.pSource) : nullptr;
  PULONG c = nullptr;
  QS_ReserveRing(q, source ? kTemplateStampInterruptDwords : kTemplateStampDwords, &c);
  if (!c) return;
  if (f & QS_STAMP_B) f &= q->ulChipFamily == 50 ? QS_EmitTimeStampF50(q, &c) : QS_EmitTimeStamp(q, &c);
  if (f & QS_STAMP_A) EmitTemplate(q, &c);
  if (source) c = source->EmitInterruptPacket(c);
  QS_CommitRing(q, &c);
}

void QS_EnableTsInterrupt(CMM_CLIENT* c, ULONG ulEnable) {
  QS_STATE* q = c && c->pDevice ? c->pDevice->pQueue : nullptr;
  if (!q) return;
  q->TsiCopy = ulEnable ? q->Tsi : QS_TSI_HOLDER{};
}

void QS_RefreshStampA(QS_STATE* q) {
  if (Frozen(q) || !WriteBackOff(q) || !q->RegisterBlock) return;
  const LONGLONG a = FromRegisters(q, kScratchA);
  QS_WriteStamp(q, QS_WB_RETIRED_STAMP_A, a);
  if (q->ulChipFamily == 50) QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, a);
}

void QS_RefreshStampB(QS_STATE* q) {
  if (Frozen(q) || !q->RegisterBlock) return;
  if (WriteBackOff(q))
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, FromRegisters(q, q->ulChipFamily == 50 ? kScratchA : kScratchB));
  else if (q->ulChipFamily == 50)
    QS_WriteStamp(q, QS_WB_RETIRED_STAMP_B, QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A));
}

BOOL QS_StampRetired(QS_STATE* q, LONGLONG s, ULONG f) {
  auto a = [&] { return QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A) >= s; };
  auto either = [&] { return a() || QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B) >= s; };
  if (f & QS_STAMP_A) {
    if (a()) return TRUE;
    QS_RefreshStampA(q);
    if (a()) return TRUE;
  }
  if (f & QS_STAMP_B) {
    if (either()) return TRUE;
    if (s <= QS_ReadStamp(q, QS_WB_EMITTED_STAMP_B) || (f & QS_STAMP_A))
      QS_RefreshStampB(q);
    else
      QS_RefreshStampA(q);
    return either();
  }
  return FALSE;
}

ULONG QS_WaitStamp(QS_STATE* q, const CMM_HANDLES*, const ULONG*, ULONG f, LONGLONG s) {
  if (QS_StampRetired(q, s, f)) return 0;
  const BOOL forced = !(q->aflDisable[0] & QS_DISABLE_FORCE_WAIT_ON_SUBMIT) || (f & QS_STAMP_FORCE);
  if (!forced) return QS_EngineStopped(q) ? 0 : QS_WAIT_AGAIN;
  StampPoll poll(q, s, f);
  if (QS_Wait(&poll)) return 0;
  return QS_EngineStopped(q) ? 0 : QS_ERR_WAIT_FAILED;
}

void QS_ResetStamps(QS_STATE* q) {
  QS_NextStamp(q);
  const LONGLONG s = QS_CurrentStamp(q);
  for (ULONG o : {QS_WB_EMITTED_STAMP_A, QS_WB_EMITTED_STAMP_B, QS_WB_RETIRED_STAMP_A, QS_WB_RETIRED_STAMP_B})
    QS_WriteStamp(q, o, s);
  if (q->RegisterBlock) {
    for (ULONG r : {kScratchA, kScratchB}) {
      WRITE_REGISTER_ULONG(q->RegisterBlock + r, ULONG(s));
      WRITE_REGISTER_ULONG(q->RegisterBlock + r + 1, ULONG(ULONGLONG(s) >> 32));
    }
  }
}

void QS_DrainByStamp(QS_STATE* q) {
  QS_NextStamp(q);
  LONGLONG s = 0;
  QS_EmitStampPackets(q, QS_STAMP_A | QS_STAMP_FORCE, &s, nullptr);
  while (QS_WaitStamp(q, nullptr, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s) == QS_WAIT_AGAIN) {
  }
}

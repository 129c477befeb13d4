#include "qs_stamp.h"

#include <algorithm>
#include <cstring>

#include "cmm_services.h"
#include "qs_family_hooks.h"
#include "qs_ring.h"
#include "qs_tsi.h"
#include "qs_wait.h"
#include "cmm_miniport.h"
#include "cmm_module.h"
#include "win/ke.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace {

constexpr ULONG kTemplateStampDwords = 15;
constexpr ULONG kTemplateStampInterruptDwords = 21;
constexpr ULONG kScratchA = 1400, kScratchB = 1402;

volatile ULONG* StampWord(QS_STATE* q, ULONG offset) { return reinterpret_cast<volatile ULONG*>(q->pucWriteBack + offset); }
BOOL Frozen(QS_STATE* q) { return (q->StopFlags & (QS_STATE_ENGINE_STOPPED | QS_STATE_STAMPS_RETIRED)) != 0; }
BOOL WriteBackOff(QS_STATE* q) { return (q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK) != 0; }
LONGLONG FromRegisters(QS_STATE* q, ULONG first) {
  const ULONG lo = READ_REGISTER_ULONG(q->RegisterBlock + first);
  const ULONG hi = READ_REGISTER_ULONG(q->RegisterBlock + first + 1);
  return LONGLONG(ULONGLONG(hi) << 32 | lo);
}

// Polls a stamp: from its first failed look the wait's deadline runs from that moment, and the loop
// looks at the counter only once every 32,768 rounds (each failed look pauses once). The limited poll
// also gives up when its countdown runs out after a time-out.
class QS_WAIT_STAMP_POLL : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_STAMP_POLL(QS_STATE* q, LONGLONG s, ULONG f) : QS_WAIT_PREDICATE(q), llStamp(s), flFlags(f) {}
  BOOL Test() override {
    if (QS_StampRetired(pState, llStamp, flFlags)) return TRUE;
    KeYieldProcessor();
    if (!llStart) {
      llStart = QS_ReadCounter();
      ulCountdownReload = ulCountdown = QS_POLL_COUNTDOWN;
      return FALSE;
    }
    if (ulCountdown) {
      --ulCountdown;
      return FALSE;
    }
    if (GivesUp() && bTimedOut) return TRUE;
    ulCountdown = ulCountdownReload;
    return FALSE;
  }
  LONGLONG llStamp;
  ULONG flFlags;

 protected:
  virtual BOOL GivesUp() const { return FALSE; }
};

class QS_WAIT_STAMP_POLL_LIMITED final : public QS_WAIT_STAMP_POLL {
 public:
  using QS_WAIT_STAMP_POLL::QS_WAIT_STAMP_POLL;

 protected:
  BOOL GivesUp() const override { return TRUE; }
};

}  // namespace

LONGLONG QS_ReadStamp(QS_STATE* q, ULONG offset) {
  if (!q->pucWriteBack) return 0;
  // The chip writes the halves separately: read high, low, and high again until they agree.
  ULONG hi, lo;
  do {
    hi = StampWord(q, offset)[1];
    lo = StampWord(q, offset)[0];
  } while (hi != StampWord(q, offset)[1]);
  return LONGLONG(ULONGLONG(hi) << 32 | lo);
}

void QS_WriteStamp(QS_STATE* q, ULONG offset, LONGLONG v) {
  if (!q->pucWriteBack) return;
  StampWord(q, offset)[0] = ULONG(v);
  StampWord(q, offset)[1] = ULONG(ULONGLONG(v) >> 32);
}

LONGLONG QS_CurrentStamp(QS_STATE* q) { return QS_ReadStamp(q, QS_WB_CURRENT_STAMP); }

void QS_NextStamp(QS_STATE* q) {
  QS_TouchEngine(q);
  QS_WriteStamp(q, QS_WB_CURRENT_STAMP, QS_CurrentStamp(q) + 1);
}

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

namespace {

// A watched clock register changed at a wrap: the engine is drained, the miniport adjusts the engine
// clocks again from the ROM's values (on the device a client of the chip names), and the registers'
// new values become the ones the wrap compares against. The flag is taken first, so the drain's own
// stamp does not come back here.
void AdjustChangedClocks(QS_STATE* q) {
  if (!(q->Flags.fetch_and(~QS_FLAG_CLOCKS_CHANGED) & QS_FLAG_CLOCKS_CHANGED)) return;
  CMM_DEVICE* d = q->pDevice;
  const CMM_HANDLES* h = d && d->bHandles ? &d->Handles : nullptr;
  QS_WakeEngine(q, h, 0);
  if (h && CMM_DiagnosticClient(d)) CMM_AdjustClocks(h);
  QS_SaveClockWatch(q);
}

}  // namespace

void QS_EmitStampPackets(QS_STATE* q, ULONG f, LONGLONG* pllStamp, const ULONG* pTsiRecord) {
  if (pllStamp) *pllStamp = QS_CurrentStamp(q);
  AdjustChangedClocks(q);
  if (!(f & (QS_STAMP_A | QS_STAMP_B))) return;
  // With an interrupt source in the record, its request follows the stamps.
  auto* source = pTsiRecord && pTsiRecord[QS_TSI_RECORD_SOURCE] ? static_cast<QS_TSI*>(q->Tsi.pSource) : nullptr;
  PULONG c = nullptr;
  QS_ReserveRing(q, source ? kTemplateStampInterruptDwords : kTemplateStampDwords, &c);
  if (!c) return;
  if (f & QS_STAMP_B) f &= QS_HooksOf(q->pDevice)->EmitTimeStamp(q, &c);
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

void QS_RetiredStamps(QS_STATE* q, BOOL bRefresh, CMM_STAMP* pA, CMM_STAMP* pB) {
  if (bRefresh) {
    QS_RefreshStampA(q);
    QS_RefreshStampB(q);
  }
  const LONGLONG a = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), b = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B);
  *pA = CMM_STAMP{static_cast<ULONG>(a), static_cast<LONG>(a >> 32)};
  *pB = CMM_STAMP{static_cast<ULONG>(b), static_cast<LONG>(b >> 32)};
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

namespace {

constexpr ULONGLONG kAwaitAny = 0x8000000000000000ull;  // every written-back stamp reaches it

QS_TSI* SourceOf(QS_STATE* q) { return static_cast<QS_TSI*>(q->Tsi.pSource); }

// The wait loop's time-out in 100-ns units, the longest a single sleep of a stamp wait may last.
LONGLONG LoopTimeOut100ns(const QS_WAIT_PREDICATE& p) {
  const LONGLONG f = p.pState->llFrequency > 0 ? p.pState->llFrequency : 10'000'000;
  const LONGLONG t = p.llTimeOut > 0 ? p.llTimeOut : f;
  return t / f * 10'000'000 + t % f * 10'000'000 / f;
}

// Sleeps on the queue's event between tests, "QSTS_WaitSleepDelay" microseconds at a time.
class QS_WAIT_STAMP_SLEEP final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_STAMP_SLEEP(QS_STATE* q, LONGLONG s, ULONG f) : QS_WAIT_PREDICATE(q), llStamp(s), flFlags(f) {}
  BOOL Test() override { return QS_StampRetired(pState, llStamp, flFlags) || bTimedOut; }
  void Idle() override {
    const ULONGLONG delay = std::max<ULONGLONG>(1, ULONGLONG(pState->ulSleepDelay) * 10);
    if (!CMM_WaitEvent(pState->pEvent, std::min<ULONGLONG>(delay, LoopTimeOut100ns(*this)))) KeYieldProcessor();
  }
  LONGLONG llStamp;
  ULONG flFlags;
};

// Sleeps until the interrupt source's interrupt while the stamp is far ahead of the chip, then spins.
class QS_WAIT_STAMP_IRQ final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_STAMP_IRQ(QS_STATE* q, QS_TSI* source, LONGLONG s, ULONG f) : QS_WAIT_PREDICATE(q), pSource(source), llStamp(s), flFlags(f) {
    if (!(q->QS_DISABLE_FLAGS & QS_DISABLE_CP_RESYNC) && s == QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A))
      QS_EmitInterruptRequest(q);
    // The miniport wakes the holder's event once a written-back stamp reaches the one awaited.
    Await(s);
    pSource->Enable();
    bEnabled = TRUE;
  }
  ~QS_WAIT_STAMP_IRQ() override {
    if (bEnabled) pSource->Disable();
    Await(LONGLONG(kAwaitAny));
  }
  QS_WAIT_STAMP_IRQ(const QS_WAIT_STAMP_IRQ&) = delete;
  QS_WAIT_STAMP_IRQ& operator=(const QS_WAIT_STAMP_IRQ&) = delete;
  BOOL Test() override { return QS_StampRetired(pState, llStamp, flFlags) || bTimedOut; }
  void Idle() override {
    ++pState->aulWaitStats[QS_WAIT_STAT_IRQ_ROUNDS];
    const LONGLONG ahead = LONGLONG(pState->Tsi.ulPollAheadCount);
    if (bEnabled && llStamp - QS_ReadStamp(pState, QS_WB_RETIRED_STAMP_A) > ahead) {
      ++pState->aulWaitStats[QS_WAIT_STAT_IRQ_WAITS];
      const ULONG retries = std::max<ULONG>(1, pState->Tsi.ulWaitRetryCount);
      const ULONGLONG limit = pState->ullStampWaitTimeOut100ns / retries;
      const LONGLONG slice = LONGLONG(std::min<ULONGLONG>(std::max<ULONGLONG>(limit, 1), LoopTimeOut100ns(*this)));
      pSource->WaitForInterrupt(&pState->Tsi, llStamp, slice);
      return;
    }
    if (bEnabled) {
      ++pState->aulWaitStats[QS_WAIT_STAT_IRQ_TO_SPIN];
      pSource->Disable();
      bEnabled = FALSE;
    }
    KeYieldProcessor();
  }

 private:
  void Await(LONGLONG s) {
    const BOOL a = (flFlags & QS_STAMP_A) != 0, b = (flFlags & QS_STAMP_B) != 0;
    if (a && pState->Tsi.pullAwaitedA) *pState->Tsi.pullAwaitedA = ULONGLONG(s);
    if (b && pState->Tsi.pullAwaitedB) *pState->Tsi.pullAwaitedB = ULONGLONG(s);
  }
  QS_TSI* pSource;
  LONGLONG llStamp;
  ULONG flFlags;
  BOOL bEnabled = FALSE;
};

}  // namespace

// The sources' common sleep (here, beside the waits, so every user of the waits has it).
BOOL QS_TSI::WaitEvent(const QS_TSI_HOLDER* h, LONGLONG t) {
  if (g_CmmModule.ulRevision.load() >= CMM_REVISION_510 && h && h->pEvent) {
    LARGE_INTEGER timeout{};
    timeout.QuadPart = t > 0 ? -t : -1;  // relative
    EngWaitForSingleObject(h->pEvent, &timeout);
  }
  return TRUE;
}

ULONG QS_SelectWaitLogic(QS_STATE* q, const ULONG* t, const CMM_HANDLES* h) {
  const BOOL pending = q->bContextSwitchPending != 0;
  ULONG mode = q->ulWaitMethods[pending ? 0 : 1];
  if (mode == 0) mode = pending ? QS_WAIT_LOGIC_SLEEP : QS_WAIT_LOGIC_POLL;
  if (mode == QS_WAIT_LOGIC_SLEEP && !q->pEvent) mode = QS_WAIT_LOGIC_POLL;
  // The interrupt needs the record's source, the miniport's handles and a source object that can wait.
  if (mode == QS_WAIT_LOGIC_INTERRUPT &&
      (!t || !t[QS_TSI_RECORD_SOURCE] || !h || (q->QS_DISABLE_FLAGS & QS_DISABLE_PM4_TS_INTERRUPT) || !SourceOf(q) ||
       !q->Tsi.pEvent))
    mode = QS_WAIT_LOGIC_POLL;
  return mode;
}

void QS_EmitInterruptRequest(QS_STATE* q) {
  QS_TSI* source = SourceOf(q);
  if (!source) return;
  PULONG c = nullptr;
  QS_ReserveRing(q, 2 + QS_TSI_PACKET_DWORDS, &c);
  if (!c) return;
  *c++ = 0xC0002600;  // the engines idle first
  *c++ = 0;
  c = source->EmitInterruptPacket(c);
  QS_CommitRing(q, &c);
}

BOOL QS_StampWaitUnlimited(const QS_STATE* q) { return q->bStampWaitNone || q->ullStampWaitTimeOut100ns == ~0ull; }

namespace {

// The forced wait by the chosen logic: 0 (retired, or ended by a stop) or QS_ERR_WAIT_FAILED.
ULONG ForcedWait(QS_STATE* q, const CMM_HANDLES* h, const ULONG* t, ULONG f, LONGLONG s) {
  ULONG* stats = q->aulWaitStats;
  switch (QS_SelectWaitLogic(q, t, h)) {
    case QS_WAIT_LOGIC_INTERRUPT: {
      QS_WAIT_STAMP_IRQ irq(q, SourceOf(q), s, f);
      QS_Wait(&irq);
      return QS_EngineStopped(q) || QS_StampRetired(q, s, f) ? 0 : QS_ERR_WAIT_FAILED;
    }
    case QS_WAIT_LOGIC_SLEEP: {
      QS_WAIT_STAMP_SLEEP sleep(q, s, f);
      QS_Wait(&sleep);
      return QS_EngineStopped(q) || QS_StampRetired(q, s, f) ? 0 : QS_ERR_WAIT_FAILED;
    }
    case QS_WAIT_LOGIC_POLL: {
      if (QS_StampWaitUnlimited(q)) {
        ++stats[QS_WAIT_STAT_UNLIMITED_POLLS];
        QS_WAIT_STAMP_POLL poll(q, s, f);
        QS_Wait(&poll);
        return 0;
      }
      ++stats[QS_WAIT_STAT_LIMITED_POLLS];
      QS_WAIT_STAMP_POLL_LIMITED poll(q, s, f);
      // Ended through its time-out: the stamp has not retired; a stop ends it with 0.
      if (QS_Wait(&poll) && poll.bTimedOut && !QS_StampRetired(q, s, f)) return QS_ERR_WAIT_FAILED;
      return 0;
    }
    default: return QS_ERR_WAIT_FAILED;
  }
}

}  // namespace

ULONG QS_WaitStamp(QS_STATE* q, const CMM_HANDLES* h, const ULONG* t, ULONG f, LONGLONG s) {
  ULONG* stats = q->aulWaitStats;
  ++stats[QS_WAIT_STAT_WAITS];
  const BOOL forced = !(q->QS_DISABLE_FLAGS & QS_DISABLE_FORCE_WAIT_ON_SUBMIT) || (f & QS_STAMP_FORCE);
  QS_TouchEngine(q);
  if (QS_StampRetired(q, s, f)) {
    ++stats[QS_WAIT_STAT_RETIRED];
    QS_WAIT_SPIN_LIMIT::ClearUseCount();
    return 0;
  }
  ++stats[QS_WAIT_STAT_NOT_RETIRED];
  if (!forced) {
    // Come back later: at once for the first seven such waits in a row, a round later from the eighth.
    ++stats[QS_WAIT_STAT_SPIN_PATH];
    QS_WAIT_SPIN_LIMIT spin(q);
    if (QS_Wait(&spin)) return QS_WAIT_AGAIN;
    QS_WAIT_SPIN_LIMIT::ClearUseCount();
    return 0;
  }
  ++stats[QS_WAIT_STAT_LOGIC_PATH];
  const ULONG answer = ForcedWait(q, h, t, f, s);
  if (answer == 0) QS_WAIT_SPIN_LIMIT::ClearUseCount();
  return answer;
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
  // Until the stamp retires (or a stop forces every stamp retired): a limited poll that gave up waits again.
  while (QS_WaitStamp(q, nullptr, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s) != 0) {
  }
}

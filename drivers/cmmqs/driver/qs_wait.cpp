// The wait loop, its predicates, the hang decision and the engine's stop and recovery.
#include "qs_wait.h"

#include <algorithm>
#include <cstring>

#include "cmm_services.h"
#include "win/ke.h"
#include "win/mm.h"

LONGLONG QS_ReadCounter() {
  LONGLONG ll = 0;
  EngQueryPerformanceCounter(&ll);
  return ll;
}

namespace {

// A statistics block of the client for the miniport; FALSE when the statistics could not be had.
BOOL FillClientBlock(CMM_CLIENT* pClient, UCHAR (&aucBlock)[MP_CLIENT_RECORD_BYTES]) {
  // The block is zeroed before anything can fail, and its first dword then holds its own size. On
  // FALSE the contents must not be used: one caller below returns early and the other passes null
  // in its place.
  std::memset(aucBlock, 0, sizeof aucBlock);
  if (!pClient) return FALSE;
  const ULONG ulSize = MP_CLIENT_RECORD_BYTES;
  std::memcpy(aucBlock, &ulSize, sizeof ulSize);
  return CMM_QueryStatistics(pClient, aucBlock) == CMM_OK;
}

volatile ULONG* WaitWriteBackWord(QS_STATE* pState, ULONG ulOffset) {
  return reinterpret_cast<volatile ULONG*>(pState->pucWriteBack + ulOffset);
}

// The low register packs the window as bits 31-16 of the top over bits 31-16 of the base. With
// base 0xE0000000 and size 0x4000000 the top is 0xE3FFFFFF and the value is 0xE3FFE000. Without an
// AGP pool it gets 0xFFFF, a base half above a top half of 0, which describes an empty window.
void ReprogramAgpWindow(QS_STATE* pState) {
  CMM_DEVICE* pDevice = pState->pDevice;
  const QS_REGISTER_MAP* pMap = &pState->Map;
  if (pDevice && pDevice->bAgpPool) {
    const ULONG ulBase = pDevice->ulAgpBase;
    ULONG ulTop = ulBase + pDevice->ulAgpSize - 1;
    if (pDevice->ulHostBridgeGart) ulTop += 0x1000000;
    QS_WriteMapRegister(pMap, QS_MAP_AGP_WINDOW_HIGH, ulBase);
    QS_WriteMapRegister(pMap, QS_MAP_AGP_WINDOW_LOW, (ulBase >> 16) | (ulTop & 0xFFFF0000));
    return;
  }
  QS_WriteMapRegister(pMap, QS_MAP_AGP_WINDOW_LOW, 0xFFFF);
  QS_WriteMapRegister(pMap, QS_MAP_AGP_WINDOW_HIGH, 0);
  if (!pDevice || !pDevice->bPciGartPool) g_CmmModule.ulSavedLocationValue = 0xFFFF;
}

const CMM_HANDLES* WaitHandlesOf(QS_STATE* pState) {
  return pState->pDevice && pState->pDevice->bHandles ? &pState->pDevice->Handles : nullptr;
}

QS_STATE* WaitQueueOf(CMM_CLIENT* pClient) {
  return pClient && pClient->pDevice ? pClient->pDevice->pQueue : nullptr;
}

}  // namespace

QS_WAIT_PREDICATE::QS_WAIT_PREDICATE(QS_STATE* pState)
    : pState(pState),
      llTimeOut(pState->llWaitTimeOutTicks),
      ulConfirmSeconds(pState->ulConfirmSeconds),
      llStart(0),
      ulCountdownReload(0),
      ulCountdown(0),
      bTimedOut(FALSE) {}

void QS_WAIT_PREDICATE::Idle() { KeYieldProcessor(); }

// A stopped engine is checked before the condition, so the answer is then 0 even if the condition
// already holds. The predicate's Test can also end the wait by giving up, which still answers 1;
// callers that care must look at the predicate's own flag.
ULONG QS_Wait(QS_WAIT_PREDICATE* p) {
  QS_STATE* pState = p->pState;
  if (QS_EngineStopped(pState)) return 0;
  if (p->Test()) return 1;
  BOOL bDeadline = FALSE;
  LONGLONG llDeadline = 0;
  ULONG ulTimeOuts = 0;
  for (;;) {
    if (QS_EngineStopped(pState)) return 0;
    if (p->ulCountdown == 0) {
      if (!bDeadline) {
        // The first round only sets the deadline and neither compares nor idles, so the condition
        // is tested once more before any time-out can be declared. A predicate that has set
        // llStart moves its deadline back to that earlier sample.
        llDeadline = (p->llStart ? p->llStart : QS_ReadCounter()) + p->llTimeOut;
        bDeadline = TRUE;
      } else {
        if (QS_ReadCounter() > llDeadline) {
          // The flag is set before the hang decision and is not cleared when the loop goes on, so
          // the next Test can see that a time-out has passed. QS_WAIT_SCRATCH ends its wait on
          // exactly that.
          p->bTimedOut = TRUE;
          QS_SendClientBlock(pState);
          if (QS_HangDecision(pState, p->ulConfirmSeconds, ++ulTimeOuts)) return 0;
          // The next deadline is measured from the next round.
          bDeadline = FALSE;
          p->llStart = 0;
        }
        p->Idle();
      }
    }
    if (p->Test()) return 1;
  }
}

BOOL QS_WAIT_SPIN_LIMIT::Test() {
  if (bRoundOwed) {
    bRoundOwed = FALSE;
    return TRUE;
  }
  std::atomic<ULONG>& uses = g_CmmModule.ulSpinLimitUses;
  // The count saturates after the ninth use: every later wait behaves as that one.
  ULONG n = uses.load(std::memory_order_relaxed);
  // Uses 1 to 7 end at the first test. The eighth takes llStart from the sample stored by the
  // first, answers FALSE and owes a round, so the loop's next test ends the wait. A ninth use
  // raises the count to 9; after that a loaded 9 is no longer incremented, so the count does not
  // wrap.
  if (n <= QS_SPIN_LIMIT_FREE_USES + 1) n = uses.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) g_CmmModule.llSpinLimitSample.store(QS_ReadCounter(), std::memory_order_relaxed);
  if (n <= QS_SPIN_LIMIT_FREE_USES) return TRUE;
  if (n == QS_SPIN_LIMIT_FREE_USES + 1) llStart = g_CmmModule.llSpinLimitSample.load(std::memory_order_relaxed);
  bRoundOwed = TRUE;
  return FALSE;
}

void QS_WAIT_SPIN_LIMIT::ClearUseCount() { g_CmmModule.ulSpinLimitUses.store(0, std::memory_order_relaxed); }
ULONG QS_WAIT_SPIN_LIMIT::UseCount() { return g_CmmModule.ulSpinLimitUses.load(std::memory_order_relaxed); }

// Every bit of the mask must be set, not just one. An empty mask is met at the first test, here
// and in the bits-clear predicate.
BOOL QS_WAIT_BITS_SET::Test() { return (READ_REGISTER_ULONG(pulAddress) & ulMask) == ulMask; }
BOOL QS_WAIT_BITS_CLEAR::Test() { return (READ_REGISTER_ULONG(pulAddress) & ulMask) == 0; }

BOOL QS_WAIT_DISPLAY_STATUS::Test() {
  const QS_REGISTER_MAP* pMap = &pState->Map;
  // A controller that is off counts as state 1 without its status being read. A wait for state 0
  // on such a head therefore lasts until the controller is on and its status bit is clear.
  ULONG ulStatus = 1;
  if (QS_ReadMapRegister(pMap, QS_MAP_DISPLAY_STATUS + 1) & QS_DISPLAY_ENABLED)
    ulStatus = QS_ReadMapRegister(pMap, QS_MAP_DISPLAY_STATUS) & 1;
  return ulStatus == ulState;
}

BOOL QS_ScanLineWindow(const QS_REGISTER_MAP* pMap, ULONG ulHead, QS_LINE_WINDOW* w) {
  if (ulHead != 1 && ulHead != 2) return FALSE;
  const ULONG timing = ulHead == 1 ? QS_MAP_HEAD1_TIMING : QS_MAP_HEAD2_TIMING;
  const ULONG t = QS_ReadMapRegister(pMap, timing), s = QS_ReadMapRegister(pMap, timing + 1);
  const ULONG shown = ((t >> 16) & 0xFFF) + 1, total = (t & 0xFFF) + 1;
  w->ulStart = shown + (s & 0x3FF);
  // Borders that leave no blank (or a total below the shown lines) make a one-line window.
  const ULONG top = (s >> 16) & 0x3FF;
  // The comparison comes before the subtraction because the values are unsigned: a total below
  // start plus top border would otherwise wrap to a huge window.
  w->ulEnd = w->ulStart + (total > w->ulStart + top ? (total - w->ulStart - top) / 4 : 0);
  return TRUE;
}

QS_WAIT_SCANLINE::QS_WAIT_SCANLINE(QS_STATE* pState, ULONG ulHead)
    : QS_WAIT_PREDICATE(pState), ulHead(ulHead), llGiveUp(0), bGaveUp(FALSE) {}

BOOL QS_WAIT_SCANLINE::Test() {
  const QS_REGISTER_MAP* pMap = &pState->Map;
  const ULONG control = ulHead == 1 ? QS_MAP_HEAD1_CONTROL : QS_MAP_HEAD2_CONTROL;
  if (!(QS_ReadMapRegister(pMap, control) & QS_DISPLAY_ENABLED)) return TRUE;
  QS_LINE_WINDOW w{};
  if (!QS_ScanLineWindow(pMap, ulHead, &w)) return TRUE;
  const ULONG position = QS_ReadMapRegister(pMap, ulHead == 1 ? QS_MAP_HEAD1_POSITION : QS_MAP_HEAD2_POSITION) >> 16 & 0xFFF;
  if (position >= w.ulStart && position <= w.ulEnd) return TRUE;
  const LONGLONG now = QS_ReadCounter();
  // The limit is fixed at the first test that finds the position outside the window and is kept
  // from then on. At 10,000,000 ticks a second it lies 1,000,000 ticks ahead; the minimum of 1
  // keeps a very low frequency from giving up on that same test.
  if (!llGiveUp) llGiveUp = now + std::max<LONGLONG>(pState->llFrequency / QS_SCANLINE_GIVE_UP_DIVISOR, 1);
  if (now < llGiveUp) return FALSE;
  bGaveUp = TRUE;
  return TRUE;
}

ULONG QS_WaitScanLine(QS_STATE* pState, ULONG ulHead) {
  if (!pState || (ulHead != 1 && ulHead != 2)) return 0;
  QS_WAIT_SCANLINE p(pState, ulHead);
  // Giving up makes Test answer TRUE, so QS_Wait reports 1 for it as well; only bGaveUp tells the
  // two endings apart.
  return QS_Wait(&p) && !p.bGaveUp ? 1 : 0;
}

// The value is read from its register whenever its write-back is off, as the wait's own rule says, and
// not through the write-back refresh of the stamp services: that refresh rests while queue control keeps
// the stamps forced retired, and a wait on a value nobody refreshes would never end.
BOOL QS_WAIT_SCRATCH::Test() {
  // The index counts dwords, so scratch value 4 lies at byte 16 of the write-back block. The value
  // is compared before the time-out flag is looked at, so one that arrives just as the time-out
  // passes still counts as success.
  volatile ULONG* pul = WaitWriteBackWord(pState, ulIndex * 4);
  if (pState->QS_DISABLE_FLAGS & flDisable) *pul = QS_ReadMapRegister(&pState->Map, QS_MAP_SCRATCH_0 + ulIndex);
  if (*pul == ulValue) return TRUE;
  if (bTimedOut) bGaveUp = TRUE;
  return bGaveUp;
}

void QS_SendClientBlock(QS_STATE* pState) {
  CMM_CLIENT* pClient = CMM_DiagnosticClient(pState->pDevice);
  UCHAR(&aucBlock)[MP_CLIENT_RECORD_BYTES] = pState->aucClientRecord;
  if (!pClient || !FillClientBlock(pClient, aucBlock)) return;
  CMM_StoreClientBlock(WaitHandlesOf(pState), QS_ReadMapRegister(&pState->Map, QS_MAP_SCRATCH_0),
                       QS_ReadMapRegister(&pState->Map, QS_MAP_SCRATCH_0 + 1), aucBlock);
}

// Time-outs 1 to 3 end the wait only if the disable flag is clear and the hang is confirmed. The
// fourth skips both checks. An engine already stopped, perhaps by another path, gives 1 without a
// second recovery.
ULONG QS_HangDecision(QS_STATE* pState, ULONG ulConfirmSeconds, ULONG ulTimeOuts) {
  if (QS_EngineStopped(pState)) return 1;
  if (ulTimeOuts < QS_WAIT_MOST_TIME_OUTS) {
    if (pState->QS_DISABLE_FLAGS & QS_DISABLE_SMART_SAVE) return 0;
    if (!QS_ConfirmHang(pState, ulConfirmSeconds)) return 0;
  } else if (pState->StopFlags & QS_STATE_RECOVERY_LOG) {
    // The wait outlasted its bound: the engine is taken as hung without a confirmation.
    CMM_LogRecoveryEvent(WaitHandlesOf(pState), CMM_RECOVERY_HANG_CONFIRMED);
  }
  QS_StopAndRecover(pState);
  if (pState->pDevice && pState->pDevice->pfnRedoPciGart) pState->pDevice->pfnRedoPciGart(pState->pDevice);
  return 1;
}

// A hang is confirmed only if the busy bit stays set and no watched register changes through the
// whole window; a single change or idle reading answers FALSE at once. With nothing to watch there
// is no evidence, so the answer is FALSE. The watch count must not exceed QS_WATCH_MAX, the size
// of the sample array.
BOOL QS_ConfirmHang(QS_STATE* pState, ULONG ulConfirmSeconds) {
  if (pState->ulWatchCount == 0) return FALSE;
  ULONG aulTaken[QS_WATCH_MAX] = {};
  for (ULONG i = 0; i < pState->ulWatchCount; ++i)
    aulTaken[i] = READ_REGISTER_ULONG(pState->RegisterBlock + pState->aulWatch[i]);
  const LONGLONG llEnd = QS_ReadCounter() + static_cast<LONGLONG>(ulConfirmSeconds) * pState->llFrequency;
  while (QS_ReadCounter() <= llEnd) {
    KeYieldProcessor();
    if (!(QS_ReadMapRegister(&pState->Map, QS_MAP_ENGINE_STATUS) & QS_ENGINE_BUSY)) return FALSE;
    for (ULONG i = 0; i < pState->ulWatchCount; ++i)
      if (READ_REGISTER_ULONG(pState->RegisterBlock + pState->aulWatch[i]) != aulTaken[i]) return FALSE;
  }
  if (pState->StopFlags & QS_STATE_RECOVERY_LOG) CMM_LogRecoveryEvent(WaitHandlesOf(pState), CMM_RECOVERY_HANG_CONFIRMED);
  return TRUE;
}

void QS_StopAndRecover(QS_STATE* pState) {
  if (QS_EngineStopped(pState)) return;
  // The stopped flag goes up before the recovery request, so a nested call returns at once and
  // other waits on this state end at their next check.
  pState->StopFlags |= QS_STATE_ENGINE_STOPPED;
  if (pState->ulChipFamily != QS_CHIP_FAMILY_50)
    QS_WriteMapRegister(&pState->Map, QS_MAP_INTERRUPT_STATUS,
                        QS_ReadMapRegister(&pState->Map, QS_MAP_INTERRUPT_STATUS) | QS_HANG_STOP_BIT);
  UCHAR aucBlock[MP_CLIENT_RECORD_BYTES];
  const BOOL bBlock = FillClientBlock(CMM_DiagnosticClient(pState->pDevice), aucBlock);
  const BOOL bLog = (pState->StopFlags & QS_STATE_RECOVERY_LOG) != 0;
  if (bLog) CMM_LogRecoveryEvent(WaitHandlesOf(pState), CMM_RECOVERY_RESET_REQUESTED);
  if (CMM_RequestEngineRecovery(WaitHandlesOf(pState), bBlock ? aucBlock : nullptr) && bLog)
    CMM_LogRecoveryEvent(WaitHandlesOf(pState), CMM_RECOVERY_RESET_DONE);
  // The two dwords together read 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit value, so every
  // stamp compares as retired and nothing waits for work the stopped engine will not finish.
  if (pState->pucWriteBack) {
    for (ULONG ulOffset : {QS_WB_RETIRED_STAMP_A, QS_WB_RETIRED_STAMP_B}) {
      *WaitWriteBackWord(pState, ulOffset) = 0xFFFFFFFF;
      *WaitWriteBackWord(pState, ulOffset + 4) = 0x7FFFFFFF;
    }
  }
  pState->LastRetired = CMM_STAMP_ALL_RETIRED;
  pState->StopFlags |= QS_STATE_STAMPS_RETIRED;
  pState->flStamp &= ~0x2u;
  ReprogramAgpWindow(pState);
}

extern "C" {

// The answer 0 says that the wait has ended, not that the bits are set: a stopped engine ends it
// with 0 too. Only a missing queue or address gives 1.
ULONG QS_WaitBitsSet(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress) {
  QS_STATE* pState = WaitQueueOf(pClient);
  if (!pState || !pulAddress) return 1;
  QS_WAIT_BITS_SET p(pState, ulMask, pulAddress);
  QS_Wait(&p);
  return 0;
}

ULONG QS_WaitBitsClear(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress) {
  QS_STATE* pState = WaitQueueOf(pClient);
  if (!pState || !pulAddress) return 1;
  QS_WAIT_BITS_CLEAR p(pState, ulMask, pulAddress);
  QS_Wait(&p);
  return 0;
}

ULONG QS_WaitDisplayStatus(CMM_CLIENT* pClient, ULONG ulState) {
  QS_STATE* pState = WaitQueueOf(pClient);
  if (!pState) return 1;
  QS_WAIT_DISPLAY_STATUS p(pState, ulState);
  QS_Wait(&p);
  return 0;
}

ULONG QS_WaitScratch(CMM_CLIENT* pClient, ULONG ulSelector, ULONG ulValue) {
  QS_STATE* pState = WaitQueueOf(pClient);
  ULONG ulIndex = 0, flDisable = 0;
  // Each selector is a single bit, and it picks both the scratch index and the flag that says its
  // write-back is off. The two must stay paired, or the predicate would watch a word that nothing
  // updates.
  switch (ulSelector) {
    case 16: ulIndex = 4, flDisable = QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK; break;
    case 32: ulIndex = 5, flDisable = QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK; break;
    case 64: ulIndex = 6, flDisable = QS_DISABLE_3D_SCRATCH0_WRITE_BACK; break;
    case 128: ulIndex = 7, flDisable = QS_DISABLE_3D_SCRATCH1_WRITE_BACK; break;
    default: return 1;
  }
  if (!pState || !pState->pucWriteBack) return 1;
  QS_WAIT_SCRATCH p(pState, ulIndex, flDisable, ulValue);
  QS_Wait(&p);
  return p.bGaveUp ? QS_ERR_WAIT_FAILED : 0;
}

}  // extern "C"

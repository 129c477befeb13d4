// The one wait loop of the module: a predicate object tells whether the awaited condition holds; the loop
// measures time on the performance counter, hands the miniport a diagnostic block at every time-out and,
// unless "DisableSmartSave" is set, decides whether the engine is hung and then stops and recovers it.
#pragma once

#include "cmm_device.h"

// Polling predicates look at the counter once every 32,768 rounds: their countdown starts here.
constexpr ULONG QS_POLL_COUNTDOWN = 32767;
// From this many consecutive unretired stamp waits on, a spin-limited wait takes one round more.
constexpr ULONG QS_SPIN_LIMIT_FREE_USES = 7;
constexpr LONGLONG QS_STAMP_ALL_RETIRED = 0x7FFFFFFFFFFFFFFF;
constexpr ULONG QS_ENGINE_BUSY = 0x80000000;  // engine status bit
constexpr ULONG QS_HANG_STOP_BIT = 0x20000000;  // set in map entry 0 at a stop (not family 50)
constexpr ULONG QS_DISPLAY_ENABLED = 0x2000000;

// Two predicates of the family have no user here: the ring-slot wait of family 50's reservation ends at
// once (nothing fills the stamps of its slots), and the second queue keeps a one-dword gap between its
// writer and reader instead of waiting for the read offset to change.
class QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_PREDICATE(QS_STATE* pState);
  virtual ~QS_WAIT_PREDICATE() = default;
  virtual BOOL Test() = 0;
  virtual void Idle();

  QS_STATE* pState;
  LONGLONG llTimeOut;      // ticks
  ULONG ulConfirmSeconds;  // the hang-confirmation window
  LONGLONG llStart;        // 0: the first round takes the counter
  ULONG ulCountdownReload;
  ULONG ulCountdown;
  BOOLEAN bTimedOut;
};

// The performance counter now (every deadline of the module is measured on it).
LONGLONG QS_ReadCounter();

// 1 when the condition was met; 0 when the engine is stopped or the hang decision stopped it. With the hang
// decision off ("DisableSmartSave", the default) a wait runs until its condition holds, handing the
// miniport a client block at every time-out.
ULONG QS_Wait(QS_WAIT_PREDICATE* pPredicate);

// The wait of a stamp that is not to be waited for: it ends at once while the module's consecutive
// unretired stamp waits are fewer than eight, and one round later from the eighth on (a use count and a
// counter sample shared by the whole module, cleared by a stamp that retired).
class QS_WAIT_SPIN_LIMIT final : public QS_WAIT_PREDICATE {
 public:
  explicit QS_WAIT_SPIN_LIMIT(QS_STATE* pState) : QS_WAIT_PREDICATE(pState) {}
  BOOL Test() override;
  static void ClearUseCount();
  static ULONG UseCount();
  BOOLEAN bRoundOwed = FALSE;
};

class QS_WAIT_BITS_SET final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_BITS_SET(QS_STATE* pState, ULONG ulMask, volatile ULONG* pulAddress)
      : QS_WAIT_PREDICATE(pState), ulMask(ulMask), pulAddress(pulAddress) {}
  BOOL Test() override;
  ULONG ulMask;
  volatile ULONG* pulAddress;
};

class QS_WAIT_BITS_CLEAR final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_BITS_CLEAR(QS_STATE* pState, ULONG ulMask, volatile ULONG* pulAddress)
      : QS_WAIT_PREDICATE(pState), ulMask(ulMask), pulAddress(pulAddress) {}
  BOOL Test() override;
  ULONG ulMask;
  volatile ULONG* pulAddress;
};

class QS_WAIT_DISPLAY_STATUS final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_DISPLAY_STATUS(QS_STATE* pState, ULONG ulState) : QS_WAIT_PREDICATE(pState), ulState(ulState ? 1 : 0) {}
  BOOL Test() override;
  ULONG ulState;
};

// A scratch value the engine writes back when it reaches the register write that sets it. The wait
// ends at its first time-out, after the loop's client block and hang decision (bGaveUp): an engine that
// has not written the value by then (one that stopped on a ring it cannot read, say) will not write it,
// and the drawing call that waits for its copy must not wait for ever.
class QS_WAIT_SCRATCH final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_SCRATCH(QS_STATE* pState, ULONG ulIndex, ULONG flDisable, ULONG ulValue)
      : QS_WAIT_PREDICATE(pState), ulIndex(ulIndex), flDisable(flDisable), ulValue(ulValue), bGaveUp(FALSE) {}
  BOOL Test() override;
  ULONG ulIndex;    // scratch register 4 to 7
  ULONG flDisable;  // the write-back disable bit of that scratch value
  ULONG ulValue;
  BOOLEAN bGaveUp;
};

// The first lines of a head's vertical blank (head 1 or 2), from its two timing registers: the window
// starts below the displayed lines and the bottom border and spans a quarter of the blank that is left
// above the top border. Test: the head's scan position lies in the window, or its controller is off.
// A head whose position never reaches the window (a controller without a pixel clock) ends the wait
// after QS_SCANLINE_GIVE_UP_DIVISOR-th of a second of counter time with the failure answer, so that the
// loop's time-out and hang decision, which concern the engine, are never reached by a display wait.
constexpr LONGLONG QS_SCANLINE_GIVE_UP_DIVISOR = 10;  // 100 ms: several frames at any refresh rate
struct QS_LINE_WINDOW {
  ULONG ulStart;
  ULONG ulEnd;  // inclusive
};
// FALSE for a head other than 1 or 2.
BOOL QS_ScanLineWindow(const QS_REGISTER_MAP* pMap, ULONG ulHead, QS_LINE_WINDOW* pWindow);
class QS_WAIT_SCANLINE final : public QS_WAIT_PREDICATE {
 public:
  QS_WAIT_SCANLINE(QS_STATE* pState, ULONG ulHead);
  BOOL Test() override;
  ULONG ulHead;
  LONGLONG llGiveUp;  // counter value; 0 until the first test
  BOOLEAN bGaveUp;
};
// 1 once the head's scan position is in its window (or the head is off); 0 when the wait gave up, the
// engine is stopped, or the head is not 1 or 2.
ULONG QS_WaitScanLine(QS_STATE* pState, ULONG ulHead);

// ---- the pieces of the time-out path ----
void QS_SendClientBlock(QS_STATE* pState);
// A wait whose condition has not held through this many time-outs in a row ends as a hang, whatever
// "DisableSmartSave" and the confirmation say: the engine is stopped and reset, and the wait answers 0.
// Without it a wait on an engine that cannot run (a ring it cannot reach) would never return.
constexpr ULONG QS_WAIT_MOST_TIME_OUTS = 4;
// 1 to end the wait; `ulTimeOuts` counts the wait's time-outs so far, this one included.
ULONG QS_HangDecision(QS_STATE* pState, ULONG ulConfirmSeconds, ULONG ulTimeOuts);
BOOL QS_ConfirmHang(QS_STATE* pState, ULONG ulConfirmSeconds);
void QS_StopAndRecover(QS_STATE* pState);

// ---- services 64 to 67 ----
extern "C" {
ULONG QS_WaitBitsSet(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress);
ULONG QS_WaitBitsClear(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress);
ULONG QS_WaitDisplayStatus(CMM_CLIENT* pClient, ULONG ulState);
// Service 67: 0 once the value is written back (or the engine was stopped); 1 without a client, a write-back
// block or a known selector; QS_ERR_WAIT_FAILED when the value did not come within the wait's time-out.
ULONG QS_WaitScratch(CMM_CLIENT* pClient, ULONG ulSelector, ULONG ulValue);
}

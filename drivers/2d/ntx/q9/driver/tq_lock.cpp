// The device lock over the driver-wide record of the miniport: a recursive lock, the heavy and light
// brackets with their weights in the 64-bit activity word, the drain, stepping out of a bracket, and
// the locked-phase hold.
#include <atomic>

#include "tq_driver.h"
#include "win/ob.h"

namespace {

ULONG_PTR CurrentThread() { return reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()); }
std::atomic_ref<LONG> Count(MP_SYNC_BLOCK* p) { return std::atomic_ref<LONG>(p->lLockCount); }
std::atomic_ref<ULONG_PTR> LockOwner(MP_SYNC_BLOCK* p) { return std::atomic_ref<ULONG_PTR>(p->ulOwner); }
std::atomic_ref<LONG> Depth(MP_SYNC_BLOCK* p) { return std::atomic_ref<LONG>(p->lHeavyDepth); }

// The first entrant of a locked phase waits until no operation is in flight: at least one sleep, at
// most 51, then goes on whatever the word holds.
void vDrain(MP_SYNC_BLOCK* p) {
  ULONG total = 0;
  do {
    vWaitMicroseconds(p, DRAIN_STEP_US);
    total += DRAIN_STEP_US;
  } while (total <= DRAIN_LIMIT_US && ullMPReadActivity(&p->ullActivity) != 0);
}

void vEnterHeavy(MP_SYNC_BLOCK* p, ULONGLONG w) {
  vAcquireDeviceLock(p);
  LONG depth = Depth(p).fetch_add(1) + 1;
  p->lLightCountdown = LOCK_COUNTDOWN;
  if (depth == 1) {
    Depth(p).fetch_add(1);
    vDrain(p);
  }
  vMPAddActivity(&p->ullActivity, w);
}

}  // namespace

TQ_BEGIN_NAMES

void vAcquireDeviceLock(MP_SYNC_BLOCK* p) {
  ULONG_PTR me = CurrentThread();
  LONG n = Count(p).fetch_add(1) + 1;
  if (n == 1) {
    LockOwner(p).store(me);
    p->lRecursion = 1;
    return;
  }
  if (LockOwner(p).load() == me) {
    ++p->lRecursion;
    return;
  }
  p->pfnWait(p->pvHandOffEvent, nullptr);
  LockOwner(p).store(me);
  p->lRecursion = 1;
}

void vReleaseDeviceLock(MP_SYNC_BLOCK* p) {
  if (--p->lRecursion > 0) {
    Count(p).fetch_sub(1);
    return;
  }
  LockOwner(p).store(MP_SYNC_NO_OWNER);
  if (Count(p).fetch_sub(1) != 1) p->pfnSet(p->pvHandOffEvent);
}

void vWaitMicroseconds(MP_SYNC_BLOCK* p, ULONG us) {
  LARGE_INTEGER timeout;
  timeout.QuadPart = static_cast<LONGLONG>(us) * -10;
  p->pfnWait(p->pvSleepEvent, &timeout);
}

void vBeginHeavyOp(ULONGLONG w) {
  if (g_pSyncBlock) vEnterHeavy(g_pSyncBlock, w);
}

void vEndHeavyOp(ULONGLONG w) {
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return;
  vMPSubtractActivity(&p->ullActivity, w);
  Depth(p).fetch_sub(1);
  vReleaseDeviceLock(p);
}

LIGHT_STATE bBeginLightOp(ULONGLONG bit) {
  LIGHT_STATE st{FALSE, FALSE};
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return st;
  if (Depth(p).load() != 0) {
    vAcquireDeviceLock(p);
    st.bLocked = TRUE;
    if (Depth(p).load() == 1 && --p->lLightCountdown <= 0) Depth(p).store(0);
  }
  // One indivisible update: add the count, and the bit only when it is clear.
  std::atomic_ref<ULONGLONG> word(p->ullActivity);
  ULONGLONG old = word.load();
  ULONGLONG next;
  do {
    st.bOwnBit = (old & bit) == 0;
    next = old + L_COUNT + (st.bOwnBit ? bit : 0);
  } while (!word.compare_exchange_weak(old, next));
  return st;
}

void vEndLightOp(ULONGLONG bit, LIGHT_STATE st) {
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return;
  vMPSubtractActivity(&p->ullActivity, L_COUNT + (st.bOwnBit ? bit : 0));
  if (st.bLocked) vReleaseDeviceLock(p);
}

void vStepOutOfHeavyOp(ULONGLONG w) {
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return;
  vMPSubtractActivity(&p->ullActivity, w);
  Depth(p).fetch_sub(1);
  vReleaseDeviceLock(p);
}

void vStepBackIntoHeavyOp(ULONGLONG w) {
  if (g_pSyncBlock) vEnterHeavy(g_pSyncBlock, w);
}

void vHoldLockedPhase() {
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return;
  vAcquireDeviceLock(p);
  if (Depth(p).load() == 0) Depth(p).store(1);
  Depth(p).fetch_add(1);
  vReleaseDeviceLock(p);
}

void vReleaseLockedPhase() {
  MP_SYNC_BLOCK* p = g_pSyncBlock;
  if (!p) return;
  vAcquireDeviceLock(p);
  if (Depth(p).load() > 1) Depth(p).fetch_sub(1);
  vReleaseDeviceLock(p);
}

TQ_END_NAMES

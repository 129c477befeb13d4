// The driver-wide lock protocol. The lock count changes only by locked increments and decrements; the
// activity word only by locked 64-bit adds and subtracts (mp_activity.h), because light operations
// change it without the lock on several threads at once. Everything else changes under the lock.
#include "qs_lock.h"

#include "win/ob.h"

namespace {

ULONG_PTR CurrentThread() { return reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()); }

std::atomic_ref<LONG> Count(MP_SYNC_BLOCK* p) { return std::atomic_ref<LONG>(p->lLockCount); }
std::atomic_ref<ULONG_PTR> Owner(MP_SYNC_BLOCK* p) { return std::atomic_ref<ULONG_PTR>(p->ulOwner); }
std::atomic_ref<LONG> Depth(MP_SYNC_BLOCK* p) { return std::atomic_ref<LONG>(p->lHeavyDepth); }

ULONG HighDword(ULONGLONG v) { return static_cast<ULONG>(v >> 32); }

}  // namespace

void QS_AcquireDriverLock(MP_SYNC_BLOCK* pLock) {
  ULONG_PTR me = CurrentThread();
  LONG n = Count(pLock).fetch_add(1) + 1;
  if (n == 1) {
    Owner(pLock).store(me);
    pLock->lRecursion = 1;
    return;
  }
  if (Owner(pLock).load() == me) {
    ++pLock->lRecursion;
    return;
  }
  // Another thread holds the lock, or a releaser has just marked it free and not yet counted itself
  // out: in both cases the releaser hands the lock over through the event, so wait for it.
  pLock->pfnWait(pLock->pvHandOffEvent, nullptr);
  Owner(pLock).store(me);
  pLock->lRecursion = 1;
}

void QS_ReleaseDriverLock(MP_SYNC_BLOCK* pLock) {
  if (--pLock->lRecursion > 0) {
    Count(pLock).fetch_sub(1);
    return;
  }
  Owner(pLock).store(MP_SYNC_NO_OWNER);
  if (Count(pLock).fetch_sub(1) != 1) pLock->pfnSet(pLock->pvHandOffEvent);
}

ULONG QS_DrainActivity(MP_SYNC_BLOCK* pLock) {
  ULONG waits = 0;
  ULONG slept_us = 0;
  do {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -QS_DRAIN_STEP_100NS;
    pLock->pfnWait(pLock->pvSleepEvent, &timeout);
    ++waits;
    slept_us += QS_DRAIN_STEP_US;
  } while (ullMPReadActivity(&pLock->ullActivity) != 0 && slept_us <= QS_DRAIN_LIMIT_US);
  return waits;
}

void QS_BeginHeavyOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight) {
  QS_AcquireDriverLock(pLock);
  LONG depth = Depth(pLock).fetch_add(1) + 1;
  pLock->lLightCountdown = QS_LIGHT_COUNTDOWN;
  if (depth == 1) {
    // The first heavy operation after a quiet period: light operations may still be running.
    Depth(pLock).store(2);
    QS_DrainActivity(pLock);
  }
  vMPAddActivity(&pLock->ullActivity, ullWeight);
}

void QS_EndHeavyOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight) {
  vMPSubtractActivity(&pLock->ullActivity, ullWeight);
  Depth(pLock).fetch_sub(1);
  QS_ReleaseDriverLock(pLock);
}

BOOL QS_BeginLightOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight) {
  BOOL bLocked = FALSE;
  if (Depth(pLock).load() != 0) {
    QS_AcquireDriverLock(pLock);
    bLocked = TRUE;
    if (Depth(pLock).load() == 1 && --pLock->lLightCountdown == 0) Depth(pLock).store(0);
  }
  vMPAddActivity(&pLock->ullActivity, ullWeight);
  return bLocked;
}

void QS_EndLightOperation(MP_SYNC_BLOCK* pLock, ULONGLONG ullWeight, BOOL bLocked) {
  vMPSubtractActivity(&pLock->ullActivity, ullWeight);
  if (bLocked) QS_ReleaseDriverLock(pLock);
}

ULONGLONG QS_WindowCallbackWeight(MP_SYNC_BLOCK* pLock) {
  ULONG high = HighDword(ullMPReadActivity(&pLock->ullActivity));
  return (high & QS_ACTIVITY_HIGH_WINDOW) ? QS_WEIGHT_WINDOW_CALLBACK_NESTED : QS_WEIGHT_WINDOW_CALLBACK;
}

void QS_EnterHeavySection(MP_SYNC_BLOCK* pLock) {
  QS_AcquireDriverLock(pLock);
  if (Depth(pLock).load() == 0) Depth(pLock).fetch_add(2);
  else Depth(pLock).fetch_add(1);
  QS_ReleaseDriverLock(pLock);
}

void QS_LeaveHeavySection(MP_SYNC_BLOCK* pLock) {
  QS_AcquireDriverLock(pLock);
  if (Depth(pLock).load() >= 2) Depth(pLock).fetch_sub(1);
  QS_ReleaseDriverLock(pLock);
}

void QS_TrackHeadsShowing(MP_SYNC_BLOCK* pLock, ULONG ulHeadsBefore, ULONG ulHeadsAfter) {
  if (ulHeadsBefore <= 1 && ulHeadsAfter >= 2) QS_EnterHeavySection(pLock);
  else if (ulHeadsBefore >= 2 && ulHeadsAfter <= 1) QS_LeaveHeavySection(pLock);
}

void QS_DeleteWindowObject(MP_SYNC_BLOCK* pLock, WNDOBJ* pwo) {
  ULONGLONG activity = ullMPReadActivity(&pLock->ullActivity);
  // Whether this thread holds the lock is told by the owner word alone: the depth may have been raised
  // by another thread's heavy operation after an escape here started without the lock.
  const bool held = Owner(pLock).load() == CurrentThread();
  if (static_cast<ULONG>(activity) & QS_ACTIVITY_LOW_ESCAPE) {
    // A display-driver escape is in progress on this thread.
    if (Depth(pLock).load() != 0 && held) {
      ULONG saved = pLock->ulDriverLightWord;
      pLock->ulDriverLightWord = 0;
      vMPSubtractActivity(&pLock->ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
      pLock->lLightCountdown = 0x7FFFFFFF;  // the depth cannot fall to 0 meanwhile
      QS_ReleaseDriverLock(pLock);
      EngDeleteWnd(pwo);
      QS_AcquireDriverLock(pLock);
      vMPAddActivity(&pLock->ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
      pLock->ulDriverLightWord = saved;
      pLock->lLightCountdown = QS_LIGHT_COUNTDOWN;
    } else {
      vMPSubtractActivity(&pLock->ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
      EngDeleteWnd(pwo);
      QS_AcquireDriverLock(pLock);
      vMPAddActivity(&pLock->ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
      QS_ReleaseDriverLock(pLock);
    }
    return;
  }
  if ((HighDword(activity) & QS_ACTIVITY_HIGH_MARKED_HEAVY) && held) {
    // A heavy operation that marked itself holds the lock.
    vMPSubtractActivity(&pLock->ullActivity, QS_WEIGHT_MARKED_HEAVY);
    Depth(pLock).fetch_sub(1);
    QS_ReleaseDriverLock(pLock);
    EngDeleteWnd(pwo);
    QS_AcquireDriverLock(pLock);
    LONG depth = Depth(pLock).fetch_add(1) + 1;
    pLock->lLightCountdown = QS_LIGHT_COUNTDOWN;
    if (depth == 1) {
      Depth(pLock).store(2);
      QS_DrainActivity(pLock);
    }
    vMPAddActivity(&pLock->ullActivity, QS_WEIGHT_MARKED_HEAVY);
    return;
  }
  EngDeleteWnd(pwo);
}

// ---- the module's own record ----

namespace {
LONG SetEngineEvent(PVOID pvEvent) { return EngSetEvent(static_cast<PEVENT>(pvEvent)); }
BOOLEAN WaitEngineEvent(PVOID pvEvent, PLARGE_INTEGER pTimeOut) {
  return EngWaitForSingleObject(static_cast<PEVENT>(pvEvent), pTimeOut) ? TRUE : FALSE;
}
}  // namespace

BOOL QS_InitModuleLockRecord(MP_SYNC_BLOCK* pLock) {
  *pLock = MP_SYNC_BLOCK{};
  PEVENT waiter = nullptr;
  PEVENT drain = nullptr;
  if (!EngCreateEvent(&waiter)) return FALSE;
  if (!EngCreateEvent(&drain)) {
    EngDeleteEvent(waiter);
    return FALSE;
  }
  pLock->ulOwner = MP_SYNC_NO_OWNER;
  pLock->pvHandOffEvent = waiter;
  pLock->pvSleepEvent = drain;
  pLock->ulThree = MP_SYNC_LAYOUT;
  pLock->pfnSet = &SetEngineEvent;
  pLock->pfnWait = &WaitEngineEvent;
  return TRUE;
}

void QS_FreeModuleLockRecord(MP_SYNC_BLOCK* pLock) {
  if (pLock->pvHandOffEvent) EngDeleteEvent(static_cast<PEVENT>(pLock->pvHandOffEvent));
  if (pLock->pvSleepEvent) EngDeleteEvent(static_cast<PEVENT>(pLock->pvSleepEvent));
  *pLock = MP_SYNC_BLOCK{};
}

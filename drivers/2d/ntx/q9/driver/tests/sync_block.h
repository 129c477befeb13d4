// The lock record as the miniport hands it out, for tests that run the device lock: its hand-off and
// delay events, and the set and wait routines over the kernel's events.
#pragma once

#include "mp_ioctl.h"
#include "win/ke.h"

namespace tq_test {

inline LONG SyncSetEvent(PVOID e) { return KeSetEvent(static_cast<PRKEVENT>(e), 0, FALSE); }
inline BOOLEAN SyncWaitEvent(PVOID e, PLARGE_INTEGER timeout) {
  return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, timeout) == STATUS_SUCCESS;
}

// Fills `sync` as the miniport initialises it, over the two events (initialised here).
inline void InitSyncBlock(MP_SYNC_BLOCK* sync, KEVENT* handoff, KEVENT* sleep) {
  KeInitializeEvent(handoff, SynchronizationEvent, FALSE);
  KeInitializeEvent(sleep, SynchronizationEvent, FALSE);
  sync->ulOwner = MP_SYNC_NO_OWNER;
  sync->pvHandOffEvent = handoff;
  sync->pvSleepEvent = sleep;
  sync->ulThree = MP_SYNC_LAYOUT;
  sync->pfnSet = &SyncSetEvent;
  sync->pfnWait = &SyncWaitEvent;
}

}  // namespace tq_test

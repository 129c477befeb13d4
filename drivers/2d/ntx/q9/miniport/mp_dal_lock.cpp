// The per-chip lock around the miniport's calls into the display layer: one recursive lock per layer
// instance (the two heads of a chip share their instance), built from a synchronization event that is
// signalled while the lock is free, the owning thread and its recursion depth.
#include <atomic>
#include <mutex>

#include "mp_dispatch.h"
#include "win/ob.h"

namespace {

struct DalLock {
  PVOID instance = nullptr;  // null: free slot
  KEVENT gate{};             // signalled while nobody holds the lock
  std::atomic<PETHREAD> owner{nullptr};
  ULONG depth = 0;  // changed by the owner only
};

std::mutex g_slots_mu;
DalLock g_slots[MP_MAX_ADAPTERS];  // one instance per chip at most

DalLock* Find(PVOID instance, bool claim) {
  std::lock_guard lk(g_slots_mu);
  DalLock* free = nullptr;
  for (DalLock& slot : g_slots) {
    if (slot.instance == instance) return &slot;
    if (!slot.instance && !free) free = &slot;
  }
  if (!claim || !free) return nullptr;
  free->instance = instance;
  free->owner.store(nullptr);
  free->depth = 0;
  KeInitializeEvent(&free->gate, SynchronizationEvent, TRUE);
  return free;
}

}  // namespace

extern "C" {

BOOL bMPAcquireDalLock(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !ext->pDalInstance) return FALSE;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return FALSE;  // the wait below may block
  DalLock* lock = Find(ext->pDalInstance, true);
  if (!lock) return FALSE;
  PETHREAD me = PsGetCurrentThread();
  if (lock->owner.load() == me) {
    ++lock->depth;
    return TRUE;
  }
  if (KeWaitForSingleObject(&lock->gate, Executive, KernelMode, FALSE, nullptr) != STATUS_SUCCESS) return FALSE;
  lock->owner.store(me);
  lock->depth = 1;
  return TRUE;
}

void vMPReleaseDalLock(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !ext->pDalInstance) return;
  DalLock* lock = Find(ext->pDalInstance, false);
  if (!lock || lock->owner.load() != PsGetCurrentThread()) return;
  if (--lock->depth != 0) return;
  lock->owner.store(nullptr);
  KeSetEvent(&lock->gate, 0, FALSE);
}

BOOL bMPHoldsDalLock(PHW_DEVICE_EXTENSION ext) {
  if (!ext || !ext->pDalInstance) return FALSE;
  DalLock* lock = Find(ext->pDalInstance, false);
  return lock && lock->owner.load() == PsGetCurrentThread() ? TRUE : FALSE;
}

void vMPForgetDalLock(PVOID instance) {
  std::lock_guard lk(g_slots_mu);
  for (DalLock& slot : g_slots) {
    if (instance && slot.instance != instance) continue;
    slot.instance = nullptr;
    slot.owner.store(nullptr);
    slot.depth = 0;
  }
}

}  // extern "C"

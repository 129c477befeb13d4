// The per-chip lock around the miniport's calls into the display layer: one recursive lock per layer
// instance (the two heads of a chip share their instance), built from a synchronization event that is
// signalled while the lock is free, the owning thread and its recursion depth.
//
// The instance is freed under its own lock (the other head may be inside the layer), and its lock is
// then marked dead: a head that waited for it, or that still names the freed instance, is refused
// instead of entering a layer that no longer exists. The dead mark stays on the address until a new
// instance is allocated there.
#include <atomic>
#include <mutex>

#include "mp_dispatch.h"
#include "win/ob.h"

namespace {

struct DalLock {
  PVOID instance = nullptr;  // the instance whose lock this is; null: the slot names none
  KEVENT gate{};             // signalled while nobody holds the lock
  PETHREAD owner = nullptr;  // guarded by g_slots_mu
  ULONG depth = 0;           // changed by the owner only
  ULONG users = 0;           // threads waiting for or holding the lock (guarded by g_slots_mu)
  bool dead = false;         // the instance was freed: every acquire is refused
};

std::mutex g_slots_mu;
DalLock g_slots[MP_MAX_ADAPTERS];  // one instance per chip at most

// The slot of an instance (live or dead); with claim, a slot for it is taken when none names it: a
// free slot, else a dead one nobody waits for or holds. Called with g_slots_mu held.
DalLock* Find(PVOID instance, bool claim) {
  DalLock* spare = nullptr;
  for (DalLock& slot : g_slots) {
    if (slot.instance == instance) return &slot;
    const bool unused = slot.users == 0 && !slot.owner;
    if (!unused || !claim) continue;
    if (!slot.instance) {
      if (!spare || spare->instance) spare = &slot;
    } else if (slot.dead && !spare) {
      spare = &slot;
    }
  }
  if (!claim || !spare) return nullptr;
  spare->instance = instance;
  spare->owner = nullptr;
  spare->depth = 0;
  spare->users = 0;
  spare->dead = false;
  KeInitializeEvent(&spare->gate, SynchronizationEvent, TRUE);
  return spare;
}

PVOID InstanceOf(PHW_DEVICE_EXTENSION ext) { return std::atomic_ref<PVOID>(ext->pDalInstance).load(); }

// Takes the lock of the extension's instance; the slot held, or null when refused.
DalLock* Enter(PHW_DEVICE_EXTENSION ext) {
  if (!ext) return nullptr;
  const PVOID instance = InstanceOf(ext);
  if (!instance) return nullptr;
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;  // the wait below may block
  PETHREAD me = PsGetCurrentThread();
  DalLock* lock = nullptr;
  {
    std::lock_guard lk(g_slots_mu);
    lock = Find(instance, true);
    if (!lock || lock->dead) return nullptr;
    if (lock->owner == me) {
      ++lock->depth;
      return lock;
    }
    ++lock->users;
  }
  const bool signalled = KeWaitForSingleObject(&lock->gate, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS;
  bool refused;
  {
    std::lock_guard lk(g_slots_mu);
    // Freed while this thread waited: the instance is gone, or the extension no longer names it.
    refused = !signalled || lock->dead || InstanceOf(ext) != instance;
    if (refused) {
      --lock->users;
    } else {
      lock->owner = me;
      lock->depth = 1;
    }
  }
  // A refused waiter passes the gate on, so the next waiter learns the same.
  if (refused && signalled) KeSetEvent(&lock->gate, 0, FALSE);
  return refused ? nullptr : lock;
}

void Leave(DalLock* lock) {
  {
    std::lock_guard lk(g_slots_mu);
    if (!lock || lock->owner != PsGetCurrentThread()) return;
    if (--lock->depth != 0) return;
    lock->owner = nullptr;
    --lock->users;
  }
  KeSetEvent(&lock->gate, 0, FALSE);
}

DalLock* Held(PVOID instance) {
  std::lock_guard lk(g_slots_mu);
  DalLock* lock = instance ? Find(instance, false) : nullptr;
  return lock && lock->owner == PsGetCurrentThread() ? lock : nullptr;
}

}  // namespace

extern "C" {

BOOL bMPAcquireDalLock(PHW_DEVICE_EXTENSION ext) { return Enter(ext) ? TRUE : FALSE; }

void vMPReleaseDalLock(PHW_DEVICE_EXTENSION ext) {
  if (ext) Leave(Held(InstanceOf(ext)));
}

PVOID pMPEnterDalLock(PHW_DEVICE_EXTENSION ext) { return Enter(ext); }

void vMPLeaveDalLock(PVOID token) { Leave(static_cast<DalLock*>(token)); }

BOOL bMPHoldsDalLock(PHW_DEVICE_EXTENSION ext) { return ext && Held(InstanceOf(ext)) ? TRUE : FALSE; }

void vMPRetireDalLock(PVOID instance) {
  if (!instance) return;
  DalLock* lock = nullptr;
  {
    std::lock_guard lk(g_slots_mu);
    lock = Find(instance, true);
    if (!lock) return;
    lock->dead = true;
    // Nobody enters a dead lock: the caller's hold ends here, however deep, and every waiter wakes to
    // be refused.
    if (lock->owner != PsGetCurrentThread()) return;
    lock->owner = nullptr;
    lock->depth = 0;
    --lock->users;
  }
  KeSetEvent(&lock->gate, 0, FALSE);
}

void vMPForgetDalLock(PVOID instance) {
  std::lock_guard lk(g_slots_mu);
  for (DalLock& slot : g_slots) {
    if (!instance) {
      slot = DalLock{};
      continue;
    }
    if (slot.instance != instance) continue;
    // Threads that still wait for or hold the old lock keep their slot and are refused; the address
    // no longer leads to it.
    slot.instance = nullptr;
    slot.dead = true;
  }
}

}  // extern "C"

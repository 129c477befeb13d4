// Driver objects: a driver's per-process record tied to a device. The engine runs the record's clean-up
// routine when the owning process ends (on the thread that ends it), unless the driver deleted the
// object first. Each object holds its device, so a device is not disabled while objects on it live.
#include <thread>

#include "gdi/state.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/process.h"

namespace sim::gdi {

namespace {

std::unique_ptr<Object> RemoveLocked(Engine::State& s, DriverObject* o, std::function<void()>* released) {
  auto* d = s.handles.find_as<Device>(o->dobj.hdev, Kind::Device);
  if (!d) sim::nt::Fatal("driver object without its device");
  auto gone = s.handles.remove(o->handle);
  *released = ReleaseDeviceLocked(s, d);
  return gone;
}

// Runs an object's clean-up and deletes it. The caller has marked it busy, which keeps everyone else
// from deleting it meanwhile.
void CleanUp(Engine::State& s, DriverObject* o) {
  BOOL ok = o->dobj.pFreeProc(&o->dobj);
  std::function<void()> released;
  std::unique_ptr<Object> gone;
  {
    std::lock_guard lk(s.mu);
    if (!ok) RefuseLocked(s, "process clean-up", "the clean-up routine of " + HandleText(o->handle) + " failed");
    gone = RemoveLocked(s, o, &released);
  }
  if (released) released();
}

}  // namespace

void Engine::process_ended(std::uint32_t pid) {
  std::vector<DriverObject*> now;
  {
    std::lock_guard lk(s_->mu);
    s_->handles.for_each(Kind::DriverObject, [&](Object* obj) {
      auto* o = static_cast<DriverObject*>(obj);
      if (o->pid != pid) return;
      if (o->busy || o->locked) {
        // Runs when its holder unlocks it, or when a delete whose clean-up is running now is refused.
        o->cleanup_pending = true;
      } else {
        o->busy = true;
        now.push_back(o);
      }
    });
  }
  for (DriverObject* o : now) CleanUp(*s_, o);
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

HDRVOBJ EngCreateDriverObj(PVOID pvObj, FREEOBJPROC pFreeObjProc, HDEV hdev) {
  const char* service = "EngCreateDriverObj";
  if (!pFreeObjProc) {
    Refuse(service, "no clean-up routine");
    return nullptr;
  }
  auto o = std::make_unique<DriverObject>();
  o->pid = sim::nt::Kernel::current().processes().current_pid();
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  if (!d || d->retired) {
    RefuseLocked(s, service, HandleText(hdev) + " is not a live device");
    return nullptr;
  }
  o->dobj = DRIVEROBJ{pvObj, pFreeObjProc, hdev, d->dhpdev};
  ++d->references;
  return static_cast<HDRVOBJ>(s.handles.add(std::move(o)));
}

BOOL EngDeleteDriverObj(HDRVOBJ hdo, BOOL bCallBack, BOOL bLocked) {
  const char* service = "EngDeleteDriverObj";
  auto& s = S();
  DriverObject* o;
  {
    std::lock_guard lk(s.mu);
    o = s.handles.find_as<DriverObject>(hdo, Kind::DriverObject);
    if (!o) {
      RefuseLocked(s, service, HandleText(hdo) + " is " + s.handles.diagnose(hdo, Kind::DriverObject));
      return FALSE;
    }
    if (o->busy) {
      RefuseLocked(s, service, "its clean-up is running");
      return FALSE;
    }
    bool mine = o->locked && o->locker == sim::nt::ThreadUse();
    if (bLocked && !mine) {
      RefuseLocked(s, service, "the caller says it holds the lock, but does not");
      return FALSE;
    }
    if (!bLocked && o->locked) {
      RefuseLocked(s, service, "the object is locked");
      return FALSE;
    }
    o->busy = true;
  }
  if (bCallBack && !o->dobj.pFreeProc(&o->dobj)) {
    bool owner_ended = false;
    {
      std::lock_guard lk(s.mu);
      o->busy = false;
      RefuseLocked(s, service, "the clean-up routine refused");
      // The owning process ended meanwhile: its clean-up is due now, or at the holder's unlock.
      if (o->cleanup_pending && !o->locked) owner_ended = o->busy = true;
    }
    if (owner_ended) CleanUp(s, o);
    return FALSE;
  }
  std::function<void()> released;
  std::unique_ptr<Object> gone;
  {
    std::lock_guard lk(s.mu);
    gone = RemoveLocked(s, o, &released);
  }
  if (released) released();
  return TRUE;
}

DRIVEROBJ* EngLockDriverObj(HDRVOBJ hdo) {
  const char* service = "EngLockDriverObj";
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* o = s.handles.find_as<DriverObject>(hdo, Kind::DriverObject);
  if (!o) {
    RefuseLocked(s, service, HandleText(hdo) + " is " + s.handles.diagnose(hdo, Kind::DriverObject));
    return nullptr;
  }
  if (o->locked || o->busy) {
    RefuseLocked(s, service, "the object is locked or being cleaned up");
    return nullptr;
  }
  o->locked = true;
  o->locker = sim::nt::ThreadUse();
  return &o->dobj;
}

BOOL EngUnlockDriverObj(HDRVOBJ hdo) {
  const char* service = "EngUnlockDriverObj";
  auto& s = S();
  DriverObject* cleanup = nullptr;
  {
    std::lock_guard lk(s.mu);
    auto* o = s.handles.find_as<DriverObject>(hdo, Kind::DriverObject);
    if (!o) {
      RefuseLocked(s, service, HandleText(hdo) + " is " + s.handles.diagnose(hdo, Kind::DriverObject));
      return FALSE;
    }
    if (!o->locked || o->locker != sim::nt::ThreadUse()) {
      RefuseLocked(s, service, "the calling thread does not hold the lock");
      return FALSE;
    }
    o->locked = false;
    o->locker = 0;
    if (o->cleanup_pending) {
      o->busy = true;
      cleanup = o;
    }
  }
  if (cleanup) CleanUp(s, cleanup);
  return TRUE;
}

}  // extern "C"

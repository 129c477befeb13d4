// Engine events: synchronization events the engine creates, and user-mode events of a process mapped
// for kernel use. An ENG_EVENT's pKEvent is what the video port and the kernel wait on or set.
#include "gdi/state.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "win/ob.h"

namespace sim::gdi {

namespace {

// The kernel event behind a user event handle of the calling process, referenced; false when the handle
// names no event of that process.
bool ReferenceUserEvent(HANDLE handle, KEVENT** event, void** object) {
  // The handle is looked up in the table of the current process, so this must run on a thread of
  // the process that owns it. The reference taken here is given back by DereferenceUserEvent.
  auto& processes = sim::nt::Kernel::current().processes();
  *event = processes.reference_event(processes.current_pid(), handle);
  *object = *event;
  return *event != nullptr;
}

void DereferenceUserEvent(void* object) {
  if (object) ObDereferenceObject(object);
}

// Looks the event up by the address handed to the driver. An unknown pointer is a broken contract,
// not a refusal, so callers need no null check on the result. The caller holds the mutex.
Event* FindEvent(Engine::State& s, PEVENT pEvent, const char* service) {
  auto it = s.events.find(pEvent);
  if (it == s.events.end()) ContractBreak(service, HandleText(pEvent) + " is not a live engine event");
  return it->second.get();
}

}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

BOOL EngCreateEvent(PEVENT* ppEvent) {
  if (!ppEvent) {
    Refuse("EngCreateEvent", "no place for the event");
    return FALSE;
  }
  auto e = std::make_unique<Event>();
  // A synchronization event lets one waiter through per signal and then resets itself; it starts
  // unsignalled.
  KeInitializeEvent(&e->kev, SynchronizationEvent, FALSE);
  e->ev.pKEvent = &e->kev;
  e->pid = sim::nt::Kernel::current().processes().current_pid();
  auto& s = S();
  std::lock_guard lk(s.mu);
  *ppEvent = &e->ev;
  // The map is keyed by the address of ev inside the heap record. Only ownership moves, so the
  // pointer given to the driver stays valid.
  s.events[&e->ev] = std::move(e);
  return TRUE;
}

BOOL EngDeleteEvent(PEVENT pEvent) {
  const char* service = "EngDeleteEvent";
  if (!pEvent) {
    Refuse(service, "a null event");
    return FALSE;
  }
  auto& s = S();
  std::lock_guard lk(s.mu);
  Event* e = FindEvent(s, pEvent, service);
  // The wrong release call would leave the reference on the user's event object in place.
  if (e->mapped) {
    RefuseLocked(s, service, "a mapped user event is released with EngUnmapEvent");
    return FALSE;
  }
  if (e->waiters) {
    RefuseLocked(s, service, std::to_string(e->waiters) + " thread(s) still wait on the event");
    return FALSE;
  }
  auto it = s.events.find(pEvent);
  // The record is handed on before its map entry is erased; from then on FindEvent does not know
  // the pointer.
  s.Keep(s.quarantined_events, std::move(it->second));
  s.events.erase(it);
  return TRUE;
}

LONG EngSetEvent(PEVENT pEvent) {
  auto& s = S();
  PKEVENT k;
  {
    std::lock_guard lk(s.mu);
    k = FindEvent(s, pEvent, "EngSetEvent")->ev.pKEvent;
  }
  // Called without the engine's mutex. The result is the event's previous state, nonzero if it was
  // already signalled.
  return KeSetEvent(k, 0, FALSE);
}

BOOL EngWaitForSingleObject(PEVENT pEvent, PLARGE_INTEGER pTimeOut) {
  auto& s = S();
  Event* e;
  {
    std::lock_guard lk(s.mu);
    e = FindEvent(s, pEvent, "EngWaitForSingleObject");
    ++e->waiters;  // keeps the event alive: deletion is refused while anyone waits
  }
  // The mutex is not held during the wait, otherwise EngSetEvent could not get in to signal. A
  // null timeout waits without limit.
  NTSTATUS st = KeWaitForSingleObject(e->ev.pKEvent, Executive, KernelMode, FALSE, pTimeOut);
  {
    std::lock_guard lk(s.mu);
    --e->waiters;
  }
  // A timeout is not STATUS_WAIT_0 and so gives FALSE.
  return st == STATUS_WAIT_0 ? TRUE : FALSE;
}

// Wraps a user event of the calling process in an engine event that shares its KEVENT. The device
// is only checked, not recorded, and the last three arguments are not read.
PEVENT EngMapEvent(HDEV hDev, HANDLE hUserObject, PVOID, PVOID, PVOID) {
  const char* service = "EngMapEvent";
  auto& s = S();
  {
    std::lock_guard lk(s.mu);
    auto* d = s.handles.find_as<Device>(hDev, Kind::Device);
    if (!d || d->retired) {
      RefuseLocked(s, service, HandleText(hDev) + " is not a live device");
      return nullptr;
    }
  }
  KEVENT* k;
  void* object;
  if (!hUserObject || !ReferenceUserEvent(hUserObject, &k, &object)) {
    Refuse(service, HandleText(hUserObject) + " is not an event handle of the calling process");
    return nullptr;
  }
  auto e = std::make_unique<Event>();
  e->ev.pKEvent = k;
  e->mapped = true;
  // The reference travels with the record until EngUnmapEvent gives it back.
  e->user_object = object;
  e->pid = sim::nt::Kernel::current().processes().current_pid();
  std::lock_guard lk(s.mu);
  PEVENT p = &e->ev;
  s.events[p] = std::move(e);
  return p;
}

BOOL EngUnmapEvent(PEVENT pEvent) {
  const char* service = "EngUnmapEvent";
  if (!pEvent) {
    Refuse(service, "a null event");
    return FALSE;
  }
  auto& s = S();
  void* user_object;
  {
    std::lock_guard lk(s.mu);
    Event* e = FindEvent(s, pEvent, service);
    if (!e->mapped) {
      RefuseLocked(s, service, "an event of EngCreateEvent is released with EngDeleteEvent");
      return FALSE;
    }
    if (e->waiters) {
      RefuseLocked(s, service, std::to_string(e->waiters) + " thread(s) still wait on the event");
      return FALSE;
    }
    auto it = s.events.find(pEvent);
    // Read before the record is moved away, so that the reference can be dropped after the mutex
    // is released.
    user_object = it->second->user_object;
    s.Keep(s.quarantined_events, std::move(it->second));
    s.events.erase(it);
  }
  DereferenceUserEvent(user_object);
  return TRUE;
}

}  // extern "C"

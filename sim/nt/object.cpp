// Object references and handles: the Ob* calls, ZwClose, and unnamed events for drivers.
#include "nt/object.h"

#include "nt/dispatcher.h"
#include "nt/files.h"
#include "nt/kernel.h"
#include "win/zw.h"
#include "nt/registry.h"

namespace sim::nt {

namespace {
// Keeps the table of live processes, threads and events, and the handle tables that lead to them.
// A pointer is looked up by body address and a handle is decoded to a table index; either way the
// object's counts change under the one lock, mu. Each handle entry accounts for one reference. An
// object whose last reference goes is unlinked under the lock and put on a dead list, which is
// deleted after unlocking. Functions ending in _locked expect the caller to hold mu.
OBJECT_TYPE g_process_type{"Process", ObjectKind::Process, 0x020410, 0x020BEA, 0x120000, PROCESS_ALL_ACCESS};
OBJECT_TYPE g_thread_type{"Thread", ObjectKind::Thread, 0x020048, 0x020037, 0x120000, THREAD_ALL_ACCESS};
OBJECT_TYPE g_event_type{"Event", ObjectKind::Event, 0x020001, 0x020002, 0x120000, EVENT_ALL_ACCESS};
}  // namespace

OBJECT_TYPE* TypeOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Process: return &g_process_type;
    case ObjectKind::Thread: return &g_thread_type;
    case ObjectKind::Event: return &g_event_type;
  }
  return nullptr;
}

// Generic bits are stripped first and then replaced, while specific bits pass through. For an
// event, kGenericRead | 0x2 becomes 0x020001 | 0x2 = 0x020003.
ACCESS_MASK MapAccess(ACCESS_MASK desired, const OBJECT_TYPE& type) {
  ACCESS_MASK a = desired & ~(kGenericAll | kGenericExecute | kGenericWrite | kGenericRead | kMaximumAllowed);
  if (desired & kGenericRead) a |= type.GenericRead;
  if (desired & kGenericWrite) a |= type.GenericWrite;
  if (desired & kGenericExecute) a |= type.GenericExecute;
  if (desired & (kGenericAll | kMaximumAllowed)) a |= type.GenericAll;
  return a;
}

// ---- handle tables ----

std::uint32_t HandleTable::insert(Object* object, ACCESS_MASK access) {
  // Index 0 means failure, so the usable indexes are 1 to kMaxHandles - 1. Refusing a full table
  // here also guarantees that the search below finds a free index and ends.
  if (entries_.size() >= kMaxHandles - 1) return 0;
  while (entries_.count(next_)) next_ = next_ + 1 < kMaxHandles ? next_ + 1 : 1;
  std::uint32_t index = next_;
  entries_.emplace(index, HandleEntry{object, access});
  // Only the handle count rises here; the reference behind the entry must come from the caller.
  object->handles++;
  // Moving on after each insert keeps a closed index out of use until the counter wraps, so a
  // stale handle does not at once name a new object.
  next_ = next_ + 1 < kMaxHandles ? next_ + 1 : 1;
  return index;
}

// The pointer leads into the map and is good until that entry is removed, so use it while the lock
// is held.
HandleEntry* HandleTable::find(std::uint32_t index) {
  auto it = entries_.find(index);
  return it == entries_.end() ? nullptr : &it->second;
}

// The entry's reference is not dropped here. It passes to the caller, who needs the copy in
// removed to release it.
bool HandleTable::remove(std::uint32_t index, HandleEntry* removed) {
  auto it = entries_.find(index);
  if (it == entries_.end()) return false;
  if (removed) *removed = it->second;
  it->second.object->handles--;
  entries_.erase(it);
  return true;
}

// Every returned entry still carries one reference for the caller to release.
std::vector<HandleEntry> HandleTable::take_all() {
  std::vector<HandleEntry> all;
  all.reserve(entries_.size());
  for (auto& [index, e] : entries_) {
    e.object->handles--;
    all.push_back(e);
  }
  entries_.clear();
  return all;
}

// Valid indexes sit above two zero bits, and the top bit of the low half marks a kernel handle. So
// 0x8 is user index 2, and 0xFFFFFFFF80000008 is kernel index 2, as is its zero-extended form
// 0x80000008. The current process and thread values (-1 and -2) have low bits set, so they must be
// tested before the check that rejects those.
HandleRef DecodeHandle(HANDLE h) {
  auto v = static_cast<std::uint64_t>(reinterpret_cast<ULONG_PTR>(h));
  auto hi = static_cast<std::uint32_t>(v >> 32);
  auto lo = static_cast<std::uint32_t>(v);
  bool high_bit = (lo & 0x80000000u) != 0;
  if (hi != 0 && !(hi == 0xFFFFFFFFu && high_bit)) return {};
  if (lo == 0xFFFFFFFFu) return {HandleRef::CurrentProcess, 0};
  if (lo == 0xFFFFFFFEu) return {HandleRef::CurrentThread, 0};
  if (lo & 3) return {};
  std::uint32_t index = (lo & 0x7FFFFFFFu) >> 2;
  if (index == 0 || index >= HandleTable::kMaxHandles) return {};
  return {high_bit ? HandleRef::Kernel : HandleRef::User, index};
}

// An index below kMaxHandles shifts to a value below 0x01000000, so it cannot run into the kernel
// bit. Kernel index 2 becomes 0x80000008 and is sign-extended on 64-bit hosts.
HANDLE EncodeHandle(bool kernel, std::uint32_t index) {
  std::uint32_t lo = index << 2;
  if (!kernel) return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(lo));
  auto sign_extended = static_cast<LONG_PTR>(static_cast<std::int32_t>(lo | 0x80000000u));
  return reinterpret_cast<HANDLE>(sign_extended);
}

// ---- the table ----

Object* Processes::Impl::find_locked(const void* body) const {
  auto it = objects.find(body);
  return it == objects.end() ? nullptr : it->second;
}

void Processes::Impl::add_locked(Object* o) { objects.emplace(o->body(), o); }

// Unlinking under the lock means no later lookup can revive an object that has reached zero. A
// thread holds a reference on its process, so the last release of a thread may put the process on
// the dead list too.
void Processes::Impl::release_locked(Object* o, std::vector<Object*>& dead) {
  if (--o->refs > 0) return;
  objects.erase(o->body());
  if (!o->name.empty()) names.erase(o->name);
  if (o->kind() == ObjectKind::Thread) {
    auto* t = static_cast<Thread*>(o);
    if (t->process) release_locked(t->process, dead);
    t->process = nullptr;
  }
  dead.push_back(o);
}

void Processes::Impl::destroy(std::vector<Object*>& dead) {
  for (Object* o : dead) delete o;
  dead.clear();
}

// Takes mu itself, and std::mutex is not recursive, so a caller must not hold it.
void Processes::Impl::release(Object* o) {
  std::vector<Object*> dead;
  {
    std::lock_guard lk(mu);
    release_locked(o, dead);
  }
  destroy(dead);
}

void Processes::Impl::bad_reference(const void* body) {
  KeBugCheckEx(kBugReferenceByPointer, 0, reinterpret_cast<ULONG_PTR>(body), 0, 0);
}

NTSTATUS Processes::Impl::insert_handle_locked(Process* owner, bool kernel, Object* o, ACCESS_MASK access,
                                              HANDLE* out) {
  // The system process has no user handles of its own, so its requests go to the kernel table
  // whatever the caller asked for. The check for an ended owner applies to user handles only.
  if (!owner || owner == system) kernel = true;
  if (!kernel && owner->ended) return STATUS_PROCESS_IS_TERMINATING;
  HandleTable& table = kernel ? kernel_handles : owner->handles;
  std::uint32_t index = table.insert(o, access);
  if (index == 0) return STATUS_INSUFFICIENT_RESOURCES;
  *out = EncodeHandle(kernel, index);
  return STATUS_SUCCESS;
}

// The current-process and current-thread values have no table entry and come out as invalid here,
// so callers that accept them must handle them first. User mode cannot resolve a kernel handle.
NTSTATUS Processes::Impl::resolve_locked(Process* in, HANDLE h, KPROCESSOR_MODE mode, HandleEntry* out,
                                         bool* is_kernel) {
  HandleRef r = DecodeHandle(h);
  HandleEntry* e = nullptr;
  if (r.kind == HandleRef::Kernel) {
    if (mode != KernelMode) return STATUS_INVALID_HANDLE;
    e = kernel_handles.find(r.index);
  } else if (r.kind == HandleRef::User && in != system) {
    e = in->handles.find(r.index);
  }
  if (!e) return STATUS_INVALID_HANDLE;
  *out = *e;
  if (is_kernel) *is_kernel = r.kind == HandleRef::Kernel;
  return STATUS_SUCCESS;
}

bool Processes::Impl::close_locked(Process* in, HANDLE h, HandleEntry* removed) {
  HandleRef r = DecodeHandle(h);
  if (r.kind == HandleRef::Kernel) return kernel_handles.remove(r.index, removed);
  if (r.kind == HandleRef::User && in != system) return in->handles.remove(r.index, removed);
  return false;
}

NTSTATUS Processes::Impl::reference_by_handle(HANDLE h, ACCESS_MASK desired, POBJECT_TYPE type,
                                              KPROCESSOR_MODE mode, Object** out, POBJECT_HANDLE_INFORMATION info) {
  if (!out || (mode != KernelMode && mode != UserMode)) return STATUS_INVALID_PARAMETER;
  // Lookup and refs++ happen under one hold of the lock; otherwise another thread could close the
  // handle and free the object in between.
  std::lock_guard lk(mu);
  HandleEntry e;
  bool is_kernel = false;
  HandleRef r = DecodeHandle(h);
  if (r.kind == HandleRef::CurrentProcess) {
    e = {current_process(), PROCESS_ALL_ACCESS};
  } else if (r.kind == HandleRef::CurrentThread) {
    e = {current_thread_locked(), THREAD_ALL_ACCESS};
  } else if (NTSTATUS s = resolve_locked(current_process(), h, mode, &e, &is_kernel); !NT_SUCCESS(s)) {
    return s;
  }
  if (type && e.object->type() != type) return STATUS_OBJECT_TYPE_MISMATCH;
  // Access is compared for user mode only. The request is mapped first, because entries store
  // rights that are already mapped.
  if (mode == UserMode) {
    ACCESS_MASK want = MapAccess(desired, *e.object->type());
    if ((e.access & want) != want) return STATUS_ACCESS_DENIED;
  }
  e.object->refs++;
  *out = e.object;
  // Reports the access stored with the handle, not the access asked for.
  if (info) *info = {is_kernel ? kObjKernelHandle : 0, e.access};
  return STATUS_SUCCESS;
}

}  // namespace sim::nt

using sim::nt::Event;
using sim::nt::Object;
using sim::nt::Table;

namespace {
POBJECT_TYPE g_event_type_ptr = sim::nt::TypeOf(sim::nt::ObjectKind::Event);
POBJECT_TYPE g_process_type_ptr = sim::nt::TypeOf(sim::nt::ObjectKind::Process);
POBJECT_TYPE g_thread_type_ptr = sim::nt::TypeOf(sim::nt::ObjectKind::Thread);

bool ValidMode(KPROCESSOR_MODE mode) { return mode == KernelMode || mode == UserMode; }

// Returns the new count. An unknown pointer ends in a bug check, raised after the lock's scope has
// closed.
LONG_PTR Reference(PVOID object) {
  auto& t = Table();
  {
    std::lock_guard lk(t.mu);
    if (Object* o = t.find_locked(object)) return ++o->refs;
  }
  t.bad_reference(object);
}

LONG_PTR Dereference(PVOID object) {
  auto& t = Table();
  std::vector<Object*> dead;
  LONG_PTR left = 0;
  Object* o;
  bool held = false;  // the reference is one a handle still holds
  {
    std::lock_guard lk(t.mu);
    o = t.find_locked(object);
    if (o) {
      left = o->refs - 1;
      // A caller may drop only references beyond those the handles hold. With refs 2 and handles 1
      // the first drop leaves 1 and passes; a second would leave 0, less than 1, and is refused
      // with the count unchanged.
      held = left < o->handles;
      if (!held) t.release_locked(o, dead);
    }
  }
  if (!o || held) t.bad_reference(object);
  t.destroy(dead);
  return left;
}
}  // namespace

extern "C" {

// These are pointers to pointers, as drivers expect, so callers pass *ExEventObjectType. Types are
// compared by address.
POBJECT_TYPE* ExEventObjectType = &g_event_type_ptr;
POBJECT_TYPE* PsProcessType = &g_process_type_ptr;
POBJECT_TYPE* PsThreadType = &g_thread_type_ptr;

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* ObjectOut,
                                   POBJECT_HANDLE_INFORMATION HandleInformation) {
  if (!ObjectOut) return STATUS_INVALID_PARAMETER;
  Object* o = nullptr;
  NTSTATUS s = Table().reference_by_handle(Handle, DesiredAccess, ObjectType, AccessMode, &o, HandleInformation);
  if (NT_SUCCESS(s)) *ObjectOut = o->body();
  return s;
}

void ObReferenceObject(PVOID Object) { Reference(Object); }
LONG_PTR ObfReferenceObject(PVOID Object) { return Reference(Object); }
void ObDereferenceObject(PVOID Object) { Dereference(Object); }
LONG_PTR ObfDereferenceObject(PVOID Object) { return Dereference(Object); }

NTSTATUS ObOpenObjectByPointer(PVOID ObjectBody, ULONG HandleAttributes, PVOID, ACCESS_MASK DesiredAccess,
                               POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PHANDLE Handle) {
  if (!Handle || !ValidMode(AccessMode)) return STATUS_INVALID_PARAMETER;
  bool kernel = (HandleAttributes & sim::nt::kObjKernelHandle) != 0;
  if (kernel && AccessMode != KernelMode) return STATUS_INVALID_PARAMETER;
  auto& t = Table();
  std::lock_guard lk(t.mu);
  // An unknown pointer gives an error status here, unlike in ObReferenceObject, where it is a bug
  // check.
  Object* o = t.find_locked(ObjectBody);
  if (!o) return STATUS_INVALID_PARAMETER;
  if (ObjectType && o->type() != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  HANDLE h;
  NTSTATUS s = t.insert_handle_locked(t.current_process(), kernel, o, sim::nt::MapAccess(DesiredAccess, *o->type()), &h);
  if (!NT_SUCCESS(s)) return s;
  // This is the new entry's reference. Taking it after the insert leaves the count untouched on
  // failure, and the lock hides the moment between the two.
  o->refs++;
  *Handle = h;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle) {
  auto& t = Table();
  sim::nt::HandleEntry e;
  std::vector<Object*> dead;
  bool closed;
  {
    std::lock_guard lk(t.mu);
    closed = t.close_locked(t.current_process(), Handle, &e);
    // Drops the reference the entry held. If it was the last one, the object is deleted below,
    // once the lock is released.
    if (closed) t.release_locked(e.object, dead);
  }
  t.destroy(dead);
  if (closed) return STATUS_SUCCESS;
  // A handle that the object tables do not know is offered to the registry and then to the files,
  // with mu no longer held.
  if (t.k.registry().close_handle(Handle)) return STATUS_SUCCESS;
  if (t.k.files().close_handle(Handle)) return STATUS_SUCCESS;
  return STATUS_INVALID_HANDLE;
}

NTSTATUS ZwCreateEvent(PHANDLE EventHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                       EVENT_TYPE EventType, BOOLEAN InitialState) {
  if (!EventHandle || (EventType != NotificationEvent && EventType != SynchronizationEvent))
    return STATUS_INVALID_PARAMETER;
  bool kernel = false;
  if (ObjectAttributes) {
    if (ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    // A name structure of zero length counts as unnamed and is accepted.
    if (ObjectAttributes->ObjectName && ObjectAttributes->ObjectName->Length) return STATUS_NOT_SUPPORTED;
    kernel = (ObjectAttributes->Attributes & sim::nt::kObjKernelHandle) != 0;
  }
  auto& t = Table();
  auto* e = new Event;
  // The event is initialised before it enters any table, so no other thread can find it half
  // built.
  t.k.dispatcher().init_event(&e->body_, EventType, InitialState != 0);
  std::lock_guard lk(t.mu);
  HANDLE h;
  NTSTATUS s = t.insert_handle_locked(t.current_process(), kernel, e, sim::nt::MapAccess(DesiredAccess, *e->type()), &h);
  if (!NT_SUCCESS(s)) {
    // Plain delete is enough, because the event has not yet been added to the object table.
    delete e;
    return s;
  }
  // The handle takes over the reference the event was created with, so there is no refs++ here,
  // and closing the only handle frees an event that nobody else references.
  t.add_locked(e);
  *EventHandle = h;
  return STATUS_SUCCESS;
}

NTSTATUS ZwSetEvent(HANDLE EventHandle, PLONG PreviousState) {
  auto& t = Table();
  Object* o = nullptr;
  NTSTATUS s = t.reference_by_handle(EventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, KernelMode, &o, nullptr);
  if (!NT_SUCCESS(s)) return s;
  // The reference taken above keeps the event alive if its handle is closed meanwhile, since
  // KeSetEvent is called without mu held. It is released only after the body is no longer needed.
  LONG prev = KeSetEvent(static_cast<PKEVENT>(o->body()), 0, FALSE);
  if (PreviousState) *PreviousState = prev;
  t.release(o);
  return STATUS_SUCCESS;
}

}  // extern "C"

// Inside the object manager: referenced objects (processes, threads, events), handle tables, and the
// per-thread state (its thread object, its process, its attachment). One lock guards all of it.
//
// Objects are known by their body, the address drivers hold (the KEVENT, the process or thread header);
// a pointer that is not a live object's body is refused, never dereferenced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nt/host_threads.h"
#include "nt/process.h"
#include "nt/quiescence.h"
#include "win/ke.h"
#include "win/ob.h"

namespace sim::nt {
enum class ObjectKind { Process, Thread, Event };
}

struct OBJECT_TYPE {
  const char* Name;
  sim::nt::ObjectKind Kind;
  // What the generic rights (read, write, execute, all) stand for with this type.
  ACCESS_MASK GenericRead, GenericWrite, GenericExecute, GenericAll;
};

struct EPROCESS {
  DISPATCHER_HEADER Header;
};

struct ETHREAD {
  DISPATCHER_HEADER Header;
};

namespace sim::nt {

class Kernel;

constexpr ULONG kObjKernelHandle = 0x200;    // handle attribute: a kernel handle
constexpr ULONG kObjOpenIf = 0x80;           // open an existing object of the name
constexpr ACCESS_MASK kGenericAll = 0x10000000;
constexpr ACCESS_MASK kGenericExecute = 0x20000000;
constexpr ACCESS_MASK kGenericWrite = 0x40000000;
constexpr ACCESS_MASK kGenericRead = 0x80000000;
constexpr ACCESS_MASK kMaximumAllowed = 0x02000000;

constexpr ULONG kBugReferenceByPointer = 0x18;
constexpr ULONG kBugInvalidProcessAttach = 0x05;
constexpr ULONG kBugInvalidProcessDetach = 0x06;
constexpr ULONG kBugIrqlAtSystemService = 0x4A;

OBJECT_TYPE* TypeOf(ObjectKind kind);
// Generic rights mapped to the type's own; MAXIMUM_ALLOWED becomes all of them.
ACCESS_MASK MapAccess(ACCESS_MASK desired, const OBJECT_TYPE& type);

class Process;

class Object {
 public:
  explicit Object(ObjectKind kind) : kind_(kind) {}
  virtual ~Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectKind kind() const { return kind_; }
  OBJECT_TYPE* type() const { return TypeOf(kind_); }
  virtual void* body() = 0;

  long refs = 1;        // guarded by the table lock; the creator holds the first
  long handles = 0;     // handle entries naming it, each holding one of `refs` (table lock)
  std::u16string name;  // full object name; empty when unnamed

 private:
  ObjectKind kind_;
};

struct HandleEntry {
  Object* object = nullptr;
  ACCESS_MASK access = 0;
};

class HandleTable {
 public:
  static constexpr std::uint32_t kMaxHandles = 1u << 22;  // values stay below 0x01000000

  // The index of the new entry, 0 when the table is full. Takes over one reference of the object.
  std::uint32_t insert(Object* object, ACCESS_MASK access);
  HandleEntry* find(std::uint32_t index);
  bool remove(std::uint32_t index, HandleEntry* removed);
  std::vector<HandleEntry> take_all();
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::uint32_t, HandleEntry> entries_;
  std::uint32_t next_ = 1;
};

// A handle value taken apart.
struct HandleRef {
  enum Kind { Invalid, CurrentProcess, CurrentThread, Kernel, User } kind = Invalid;
  std::uint32_t index = 0;
};
HandleRef DecodeHandle(HANDLE h);
HANDLE EncodeHandle(bool kernel, std::uint32_t index);

class Process final : public Object {
 public:
  Process() : Object(ObjectKind::Process) {}
  void* body() override { return &body_; }

  EPROCESS body_{};
  std::uint32_t pid = 0, parent = 0, session = 0;
  std::string image;
  std::uint64_t create_time = 0;  // system time
  HandleTable handles;            // unused for the system process: its handles are kernel handles
  bool ended = false;
  NTSTATUS exit_status = STATUS_PENDING;
};

class Thread final : public Object {
 public:
  Thread() : Object(ObjectKind::Thread) {}
  void* body() override { return &body_; }

  ETHREAD body_{};
  std::uint32_t tid = 0;
  Process* process = nullptr;  // referenced
  bool system = false;         // created by PsCreateSystemThread (else a host thread adopted on first use)
  PKSTART_ROUTINE start = nullptr;
  NTSTATUS exit_status = STATUS_PENDING;
};

class Event final : public Object {
 public:
  Event() : Object(ObjectKind::Event) {}
  void* body() override { return &body_; }

  KEVENT body_{};
};

// What a host thread is doing in this boot. Lives in thread-local storage; reset when the boot changes.
struct ThreadState {
  std::uint64_t boot = 0;
  Thread* thread = nullptr;      // its thread object, once asked for
  Process* home = nullptr;       // null: the system process; referenced by whoever set it
  Process* attached = nullptr;   // referenced while attached
  std::uint32_t stack_depth = 0; // KeStackAttachProcess nesting
  bool system_thread = false;
};

struct Processes::Impl {
  explicit Impl(Kernel& kernel);
  ~Impl();

  Kernel& k;
  const std::uint64_t boot;

  mutable std::mutex mu;
  std::unordered_map<const void*, Object*> objects;  // every live object, by body
  std::map<std::uint32_t, Process*> processes;       // processes not yet ended, by pid
  std::vector<std::uint32_t> order;                  // pids in order of creation
  std::map<std::u16string, Object*> names;           // named objects
  HandleTable kernel_handles;
  Process* system = nullptr;
  std::uint32_t next_client_id = 8;  // process and thread ids share one space, multiples of 4

  std::map<std::uint64_t, std::function<void(std::uint32_t)>> exit_hooks;
  std::map<std::uint64_t, std::function<void(std::uint32_t)>> first_exit_hooks;  // run before exit_hooks
  std::uint64_t next_hook = 1;
  std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> notify_routines;
  void notify(std::uint32_t parent, std::uint32_t pid, bool create);

  struct Running {
    HostThread host;
    Thread* object = nullptr;
    Actor* actor = nullptr;  // enrolled by its creator, gone when it ends
    bool done = false;
  };
  std::list<Running> threads;  // system threads, until joined
  WaitList threads_wait;       // shut-down, waiting for them to end
  unsigned next_processor = 0;
  bool stopping = false;

  // ---- with mu held ----
  Object* find_locked(const void* body) const;
  template <class T>
  T* find_as_locked(const void* body, ObjectKind kind) const {
    Object* o = find_locked(body);
    return o && o->kind() == kind ? static_cast<T*>(o) : nullptr;
  }
  void add_locked(Object* o);
  // Drops one reference; an object that reaches zero is unlinked and appended to `dead` (delete it
  // after unlocking).
  void release_locked(Object* o, std::vector<Object*>& dead);
  std::uint32_t new_client_id_locked();
  Process* create_process_locked(const std::string& image, std::uint32_t session, std::uint32_t parent);
  Thread* current_thread_locked();
  // Inserts a handle into owner's table (or the kernel's), taking over one reference of the object on
  // success only. STATUS_PROCESS_IS_TERMINATING for an ended owner, STATUS_INSUFFICIENT_RESOURCES for a
  // full table.
  NTSTATUS insert_handle_locked(Process* owner, bool kernel, Object* o, ACCESS_MASK access, HANDLE* out);
  // Resolves a handle in the context of process `in`.
  NTSTATUS resolve_locked(Process* in, HANDLE h, KPROCESSOR_MODE mode, HandleEntry* out, bool* is_kernel);
  // Removes a handle of process `in` or a kernel handle; false when it is neither.
  bool close_locked(Process* in, HANDLE h, HandleEntry* removed);

  // ---- either way (the thread's own state; the processes it names hold references) ----
  ThreadState& me() const;
  Process* current_process() const;

  // ---- without mu ----
  void destroy(std::vector<Object*>& dead);
  void release(Object* o);
  // A reference by handle for the calling thread's process.
  NTSTATUS reference_by_handle(HANDLE h, ACCESS_MASK desired, POBJECT_TYPE type, KPROCESSOR_MODE mode, Object** out,
                               POBJECT_HANDLE_INFORMATION info);
  // Raises REFERENCE_BY_POINTER for a pointer that is not a live object with a reference to drop.
  [[noreturn]] void bad_reference(const void* body);
  void join_finished_threads();
};

Processes::Impl& Table();

}  // namespace sim::nt

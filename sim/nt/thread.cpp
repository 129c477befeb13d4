// System threads: real host threads that run a driver's start routine inside a process, spread over the
// processors round-robin, waitable through their thread objects, joined at shut-down.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "nt/bugcheck.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/object.h"
#include "nt/quiescence.h"
#include "win/zw.h"

namespace sim::nt {

namespace {
// How long shut-down waits for system threads to end: the one real-time bound of the kernel.
constexpr auto kJoinBound = std::chrono::seconds(30);

// Unwinds a system thread to its root (PsTerminateSystemThread). Not a std::exception on purpose:
// nothing but the root should catch it.
struct ThreadExit {
  // Becomes the thread object's exit_status once ThreadRoot catches this.
  NTSTATUS status;
};

// Body of the host thread that PsCreateSystemThread starts. It sets up the per-thread state, runs
// the driver's routine, turns a return, a ThreadExit or a bug check into an exit status, and then
// signals the thread object. The list entry must stay alive until this function has finished,
// which the joiners ensure by destroying it only after the join.
void ThreadRoot(Processes::Impl* table, Thread* thread, PVOID context, unsigned processor,
                Processes::Impl::Running* entry) {
  Processes::Impl& t = *table;
  Quiescence::adopt(entry->actor);
  t.k.cpu().set_current(processor);
  ThreadState& me = t.me();
  me.thread = thread;
  me.home = thread->process;
  me.system_thread = true;

  NTSTATUS status = STATUS_SUCCESS;
  bool stopped = false;
  try {
    thread->start(context);
  } catch (const ThreadExit& e) {
    status = e.status;
  } catch (const BugCheckError&) {
    status = STATUS_UNSUCCESSFUL;  // the machine has stopped; the bug check is on record
    stopped = true;
  } catch (const std::exception& e) {
    Fatal(std::string("system thread ") + std::to_string(thread->tid) + " threw: " + e.what());
  }

  if (KIRQL level = Cpu::irql(); level != PASSIVE_LEVEL) {
    t.k.cpu().lower(PASSIVE_LEVEL);  // so its processor drains DPCs again
    // A routine that stopped the machine may well have left the level raised; that is not reported
    // as a second bug check.
    if (!stopped) {
      try {
        KeBugCheckEx(kBugIrqlAtSystemService, reinterpret_cast<ULONG_PTR>(thread->start), level, 0, 0);
      } catch (const BugCheckError&) {
      }
    }
  }

  // Objects whose last reference goes are gathered here under the lock and destroyed after it is
  // released.
  std::vector<Object*> dead;
  {
    std::lock_guard lk(t.mu);
    if (me.attached) t.release_locked(me.attached, dead);
    me = ThreadState{};
    // Stored before the object is signalled, so a waiter that wakes up finds the final status.
    thread->exit_status = status;
  }
  t.k.dispatcher().set(&thread->body_.Header, 1);
  // Once done is set, the entry belongs to whoever joins the thread, so the actor is copied out
  // first.
  Actor* actor = entry->actor;
  {
    std::lock_guard lk(t.mu);
    entry->done = true;
    t.release_locked(thread, dead);  // the running thread's own reference
    // Woken under the same lock that guards done, so shutdown cannot test the flag and then miss
    // the wake-up.
    t.threads_wait.wake_all();
  }
  t.destroy(dead);
  t.k.quiescence().leave(actor);
}
}  // namespace

// Splicing moves list nodes without copying them, so the entry pointers held by ThreadRoot stay
// valid. The joins happen after mu is released, leaving the table usable while the threads run
// through their last steps.
void Processes::Impl::join_finished_threads() {
  std::list<Running> finished;
  {
    std::lock_guard lk(mu);
    for (auto it = threads.begin(); it != threads.end();) {
      // Taken before the splice, after which the iterator would walk the finished list instead.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), threads, it);
      it = next;
    }
  }
  for (auto& r : finished)
    if (r.host.joinable()) r.host.join();
}

// Waits for the threads but does not tell them to end. Past the bound it names each one still
// running and calls Fatal.
void Processes::shutdown() {
  Impl& t = *impl_;
  std::list<Impl::Running> all;
  {
    std::unique_lock lk(t.mu);
    // Set under mu, which PsCreateSystemThread also holds while it checks the flag, so no new
    // thread joins the list during the wait.
    t.stopping = true;
    auto all_done = [&] {
      for (auto& r : t.threads)
        if (!r.done) return false;
      return true;
    };
    if (!t.threads_wait.wait_until(lk, std::chrono::steady_clock::now() + kJoinBound, all_done)) {
      std::string msg = "shut-down: system threads still running after " +
                        std::to_string(std::chrono::seconds(kJoinBound).count()) + " s:";
      for (auto& r : t.threads) {
        if (r.done) continue;
        char line[128];
        std::snprintf(line, sizeof line, " [thread %u in %s, start routine %p]", r.object->tid,
                      r.object->process ? r.object->process->image.c_str() : "?",
                      reinterpret_cast<void*>(r.object->start));
        msg += line;
      }
      lk.unlock();
      Fatal(msg);
    }
    all.splice(all.end(), t.threads);
  }
  for (auto& r : all)
    if (r.host.joinable()) r.host.join();
}

// Threads that have ended but are not joined yet are left out of the count.
std::size_t Processes::system_threads() const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (auto& r : impl_->threads) n += r.done ? 0 : 1;
  return n;
}

}  // namespace sim::nt

using sim::nt::Object;
using sim::nt::Process;
using sim::nt::Table;
using sim::nt::Thread;

extern "C" {

// Builds the thread object, its handle, its list entry and the host thread under one hold of t.mu,
// undoing the earlier steps when a later one fails. ThreadHandle and ClientId are written only on
// success.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
  if (!ThreadHandle || !StartRoutine) return STATUS_INVALID_PARAMETER;
  bool kernel = false;
  if (ObjectAttributes) {
    if (ObjectAttributes->Length != sizeof(OBJECT_ATTRIBUTES)) return STATUS_INVALID_PARAMETER;
    kernel = (ObjectAttributes->Attributes & sim::nt::kObjKernelHandle) != 0;
  }
  auto& t = Table();
  // Clears out threads that ended since the last creation, so their entries do not pile up until
  // shut-down.
  t.join_finished_threads();

  Object* target = nullptr;
  if (ProcessHandle) {
    constexpr ACCESS_MASK kCreateThread = 0x0002;
    NTSTATUS s = t.reference_by_handle(ProcessHandle, kCreateThread, *PsProcessType, KernelMode, &target, nullptr);
    if (!NT_SUCCESS(s)) return s;
  }

  std::vector<Object*> dead;
  NTSTATUS status = STATUS_SUCCESS;
  HANDLE handle = nullptr;
  CLIENT_ID id{};
  {
    std::lock_guard lk(t.mu);
    auto* process = target ? static_cast<Process*>(target) : t.system;
    // A process found by handle arrives with a reference; taking one here as well means both paths
    // own exactly one to pass on or release.
    if (!target) process->refs++;
    if (t.stopping) {
      status = STATUS_UNSUCCESSFUL;
    } else if (process->ended) {
      status = STATUS_PROCESS_IS_TERMINATING;
    }
    if (!NT_SUCCESS(status)) {
      t.release_locked(process, dead);
    } else {
      auto* thread = new Thread;
      thread->tid = t.new_client_id_locked();
      thread->process = process;  // takes over the reference
      thread->system = true;
      thread->start = StartRoutine;
      t.k.dispatcher().init_header(&thread->body_.Header, ThreadObject, 0);
      t.add_locked(thread);  // refs 1: the running thread's own
      status = t.insert_handle_locked(t.current_process(), kernel, thread,
                                      sim::nt::MapAccess(DesiredAccess, *thread->type()), &handle);
      if (NT_SUCCESS(status)) {
        // With two references, closing the handle early leaves the object alive until ThreadRoot
        // drops the other.
        thread->refs++;  // the handle's
        id = {reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->pid)),
              reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(thread->tid))};
        // List elements do not move when others are added or removed, so the address of this entry
        // can be given to the new thread.
        auto& entry = t.threads.emplace_back();
        entry.object = thread;
        // An actor from now on: the machine never sees it neither running nor known.
        entry.actor =
            t.k.quiescence().enroll("system thread " + std::to_string(thread->tid) + " (" + process->image + ")");
        // With three processors, successive threads get 0, 1, 2, 0 when counting starts at 0.
        unsigned processor = t.next_processor++ % t.k.cpu().count();
        try {
          sim::nt::Processes::Impl* table = &t;
          auto* running = &entry;
          // The new thread may enter StartRoutine before the caller has received its handle or
          // client id.
          entry.host = sim::nt::HostThread([table, thread, StartContext, processor, running] {
            sim::nt::ThreadRoot(table, thread, StartContext, processor, running);
          });
        } catch (const std::system_error&) {
          // The actor leaves while its entry still exists, then entry and handle go. The release
          // below drops the handle's reference and the common failure path the running thread's,
          // taking the count from 2 to 0.
          t.k.quiescence().leave(entry.actor);
          t.threads.pop_back();
          sim::nt::HandleEntry removed;
          t.close_locked(t.current_process(), handle, &removed);
          t.release_locked(thread, dead);
          status = STATUS_INSUFFICIENT_RESOURCES;
        }
      }
      if (!NT_SUCCESS(status)) t.release_locked(thread, dead);
    }
  }
  t.destroy(dead);
  if (!NT_SUCCESS(status)) return status;
  if (ClientId) *ClientId = id;
  *ThreadHandle = handle;
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
  // The flag is set by ThreadRoot, so the exception is thrown only where a ThreadRoot further up
  // the stack can catch it.
  if (!Table().me().system_thread) return STATUS_INVALID_PARAMETER;
  throw sim::nt::ThreadExit{ExitStatus};
}

PETHREAD PsGetCurrentThread() {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  return &t.current_thread_locked()->body_;
}

HANDLE PsGetCurrentThreadId() {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(t.current_thread_locked()->tid));
}

// The body is looked up in the table under the lock; one that is not found gives a null id.
HANDLE PsGetThreadId(PETHREAD ThreadBody) {
  auto& t = Table();
  std::lock_guard lk(t.mu);
  auto* th = t.find_as_locked<Thread>(ThreadBody, sim::nt::ObjectKind::Thread);
  return th ? reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(th->tid)) : nullptr;
}

}  // extern "C"

// System threads: the process they run in, their processors, waiting for their end, ending early, and
// the worker-thread sequence a miniport runs to start a thread in its caller's CSRSS.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <vector>

#include "nt/bugcheck.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "win/zw.h"
#include "nt/process.h"
#include "win/ob.h"

namespace {

using sim::nt::Kernel;
using sim::nt::kSystemPid;
using sim::nt::ProcessScope;

std::uint32_t Id(HANDLE h) { return static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(h)); }

struct Seen {
  std::atomic<std::uint32_t> pid{0}, tid{0};
  // 99 is no processor of the three-processor fixture, so it shows that Observe never stored a
  // number.
  std::atomic<ULONG> processor{99};
  KEVENT release;
  std::atomic<bool> after_terminate{false};
};

// Records everything first and then waits without a time limit, so the test decides through the
// event how long the thread lives.
void Observe(PVOID ctx) {
  auto* s = static_cast<Seen*>(ctx);
  s->pid = Id(PsGetCurrentProcessId());
  s->tid = Id(PsGetCurrentThreadId());
  s->processor = KeGetCurrentProcessorNumber();
  KeWaitForSingleObject(&s->release, Executive, KernelMode, FALSE, nullptr);
}

void ObserveAndTerminate(PVOID ctx) {
  Observe(ctx);
  PsTerminateSystemThread(0x1234);
  static_cast<Seen*>(ctx)->after_terminate = true;
}

class Threads : public ::testing::Test {
 protected:
  // Declared before ps, which is a reference into it. Three processors let three threads cover
  // each one once.
  Kernel k{[] {
    sim::nt::Config c;
    c.processors = 3;
    return c;
  }()};
  sim::nt::Processes& ps = k.processes();

  // The caller owns the returned reference and must drop it. It keeps the object usable for
  // waiting after the handle is closed.
  PVOID ThreadObject(HANDLE h) {
    PVOID obj = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(h, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &obj, nullptr),
              STATUS_SUCCESS);
    return obj;
  }
};

TEST_F(Threads, RunsInTheSystemProcessAndItsObjectSignalsAtExit) {
  Seen seen;
  KeInitializeEvent(&seen.release, NotificationEvent, FALSE);
  HANDLE h;
  CLIENT_ID id{};
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, &id, ObserveAndTerminate, &seen),
            STATUS_SUCCESS);
  PVOID thread = ThreadObject(h);
  EXPECT_EQ(Id(PsGetThreadId(static_cast<PETHREAD>(thread))), Id(id.UniqueThread));

  LARGE_INTEGER zero{};
  // A zero timeout only polls. The thread cannot have ended, since its event is not set yet, so
  // the result does not depend on the host's speed.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
  EXPECT_EQ(ps.system_threads(), 1u);
  KeSetEvent(&seen.release, 0, FALSE);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);

  EXPECT_EQ(seen.pid, kSystemPid);
  EXPECT_EQ(Id(id.UniqueProcess), kSystemPid);
  EXPECT_EQ(seen.tid, Id(id.UniqueThread));
  EXPECT_FALSE(seen.after_terminate);  // PsTerminateSystemThread does not return
  EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  // The test's own thread was not started by ThreadRoot, so the call returns here instead of
  // throwing.
  EXPECT_EQ(PsTerminateSystemThread(0), STATUS_INVALID_PARAMETER);  // not a system thread
}

TEST_F(Threads, ThreadsAreSpreadOverTheProcessors) {
  // Sized once and never grown: the threads hold pointers to the elements.
  std::vector<Seen> seen(3);
  std::vector<PVOID> objects;
  for (auto& s : seen) {
    // Signalled from the start, so Observe passes straight through its wait.
    KeInitializeEvent(&s.release, NotificationEvent, TRUE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Observe, &s), STATUS_SUCCESS);
    objects.push_back(ThreadObject(h));
    ZwClose(h);
  }
  std::set<ULONG> processors;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The processor number is read only after the thread has ended and must therefore have stored
    // it.
    KeWaitForSingleObject(objects[i], Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(objects[i]);
    processors.insert(seen[i].processor);
  }
  // Three threads filling a set of three means no processor was used twice. The order in which
  // they ran does not matter, as the processor is chosen at creation.
  EXPECT_EQ(processors, (std::set<ULONG>{0, 1, 2}));
}

// Stops the machine with the level still raised, the case in which ThreadRoot lowers it without
// reporting it again.
void StopTheMachine(PVOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  KeBugCheckEx(0xEA, 1, 2, 3, 4);
}

// Returns normally without restoring the level, which ThreadRoot turns into a bug check of its
// own.
void ReturnAtDispatch(PVOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
}

TEST_F(Threads, ABugCheckEndsTheThreadQuietly) {
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, StopTheMachine, nullptr),
            STATUS_SUCCESS);
  PVOID thread = ThreadObject(h);
  // The wait succeeds because ThreadRoot signals the object after a bug check too.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(k.bugchecks().stopped());
  EXPECT_EQ(k.bugchecks().stopped()->code, 0xEAu);
  ObDereferenceObject(thread);
  ZwClose(h);
}

TEST_F(Threads, ReturningAtRaisedLevelIsABugCheckAndTheProcessorDrainsAgain) {
  HANDLE h;
  ASSERT_EQ(PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ReturnAtDispatch, nullptr),
            STATUS_SUCCESS);
  PVOID thread = ThreadObject(h);
  // ThreadRoot checks the level before it signals the object, so the bug check is on record once
  // this wait returns.
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ASSERT_TRUE(k.bugchecks().stopped());
  EXPECT_EQ(k.bugchecks().stopped()->code, 0x4Au);
  // The thread ran on processor 0; a DPC there runs only once nothing holds it at dispatch level.
  std::atomic<int> runs{0};
  KDPC dpc;
  KeInitializeDpc(&dpc, [](PKDPC, PVOID c, PVOID, PVOID) { ++*static_cast<std::atomic<int>*>(c); }, &runs);
  KeSetTargetProcessorDpc(&dpc, 0);
  KeInsertQueueDpc(&dpc, nullptr, nullptr);
  // Gives the DPC time to run before the counter is read, and before the DPC and counter on this
  // stack go away.
  k.cpu().wait_idle();
  EXPECT_EQ(runs, 1);
  ObDereferenceObject(thread);
  ZwClose(h);
}

// Each call has a single bad argument, so the status can be traced to it.
TEST_F(Threads, CreateRefusesBadArguments) {
  HANDLE h = nullptr;
  OBJECT_ATTRIBUTES bad;
  InitializeObjectAttributes(&bad, nullptr, 0, nullptr, nullptr);
  bad.Length = 1;
  EXPECT_EQ(PsCreateSystemThread(nullptr, 0, nullptr, nullptr, nullptr, Observe, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsCreateSystemThread(&h, 0, nullptr, nullptr, nullptr, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsCreateSystemThread(&h, 0, &bad, nullptr, nullptr, Observe, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(PsCreateSystemThread(&h, 0, nullptr, reinterpret_cast<HANDLE>(0x44), nullptr, Observe, nullptr),
            STATUS_INVALID_HANDLE);
  HANDLE event;
  ASSERT_EQ(ZwCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, FALSE), STATUS_SUCCESS);
  // The handle is valid but names an event, which separates a wrong type from the unknown handle
  // above.
  EXPECT_EQ(PsCreateSystemThread(&h, 0, nullptr, event, nullptr, Observe, nullptr), STATUS_OBJECT_TYPE_MISMATCH);
  // No failed call has written to the output handle.
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ps.system_threads(), 0u);
  ZwClose(event);
}

// ---- the worker-thread sequence of a display miniport ----

struct Worker {
  std::atomic<std::uint32_t> pid{0};
  std::atomic<int> runs{0};
};

void WorkerRoutine(PVOID ctx) {
  auto* w = static_cast<Worker*>(ctx);
  w->pid = Id(PsGetCurrentProcessId());
  w->runs++;
}

void WorkerStart(PVOID ctx) {
  WorkerRoutine(ctx);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Finds the CSRSS of the caller's session and starts a thread in it; returns the referenced thread
// object or null.
PVOID StartWorkerInCallersCsrss(PVOID ctx) {
  std::vector<std::uint64_t> buffer;
  ULONG size = 512;
  NTSTATUS s;
  for (;;) {
    // Elements of eight bytes keep the records aligned; 512 bytes make 64 of them. The size then
    // doubles to 1024, 2048 and so on until the list fits.
    buffer.assign(size / 8, 0);
    s = ZwQuerySystemInformation(SystemProcessInformation, buffer.data(), size, nullptr);
    if (s != STATUS_INFO_LENGTH_MISMATCH) break;
    size *= 2;
  }
  if (!NT_SUCCESS(s)) return nullptr;
  // Marks the caller's session as not found yet.
  ULONG session = 0xFFFFFFFF;
  HANDLE csrss_pid = nullptr;
  std::uint32_t me = Id(PsGetCurrentProcessId());
  // The first pass finds the caller's session and the second its CSRSS. One pass would miss a
  // CSRSS listed ahead of the caller.
  for (int pass = 0; pass < 2; ++pass) {
    auto* p = reinterpret_cast<std::uint8_t*>(buffer.data());
    for (;;) {
      auto* rec = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(p);
      // Records without an image name are passed over, which also keeps a null pointer out of the
      // string constructor.
      if (rec->ImageName.Buffer) {
        std::u16string name(rec->ImageName.Buffer, rec->ImageName.Length / 2);
        if (pass == 0 && Id(rec->UniqueProcessId) == me) session = rec->SessionId;
        if (pass == 1 && !csrss_pid && rec->SessionId == session && name == u"CSRSS.EXE")
          csrss_pid = rec->UniqueProcessId;
      }
      if (!rec->NextEntryOffset) break;
      // The offset counts bytes from the current record, hence the byte pointer; zero marks the
      // last record.
      p += rec->NextEntryOffset;
    }
    if (session == 0xFFFFFFFF) return nullptr;
  }
  PEPROCESS csrss;
  if (!csrss_pid || !NT_SUCCESS(PsLookupProcessByProcessId(csrss_pid, &csrss))) return nullptr;
  HANDLE process;
  s = ObOpenObjectByPointer(csrss, 0, nullptr, 0, nullptr, KernelMode, &process);
  // The open handle now keeps the process referenced, so the reference from the lookup can go,
  // whether or not the open succeeded.
  ObDereferenceObject(csrss);
  if (!NT_SUCCESS(s)) return nullptr;
  OBJECT_ATTRIBUTES attrs;
  InitializeObjectAttributes(&attrs, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE thread;
  s = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attrs, process, nullptr, WorkerStart, ctx);
  // The handle was needed only for the call, as a created thread holds its own reference to the
  // process.
  ZwClose(process);
  if (!NT_SUCCESS(s)) return nullptr;
  PVOID object = nullptr;
  // Must come before the handle is closed: the worker may already have finished, and the handle's
  // reference could then be the last one.
  s = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
  ZwClose(thread);
  return NT_SUCCESS(s) ? object : nullptr;
}

TEST_F(Threads, WorkerStartsInTheCsrssOfTheCallersSession) {
  std::uint32_t csrss1 = ps.start_session(1);
  std::uint32_t app = ps.create("APP.EXE", 1);
  Worker w;
  PVOID thread;
  {
    ProcessScope in_app(app);
    thread = StartWorkerInCallersCsrss(&w);
    // The thread handle does not count here either, because it was created with OBJ_KERNEL_HANDLE.
    EXPECT_EQ(ps.find(app)->handles, 0u);  // the process handle was closed
  }
  ASSERT_NE(thread, nullptr);
  // The worker writes to w on this stack, so the test waits for its end before reading w or
  // leaving.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.pid, csrss1);
  EXPECT_EQ(ps.find(kSystemPid)->handles, 0u);  // the kernel thread handle was closed
}

// Session 2 holds only the application, since start_session was not called for it. The first pass
// finds the session, the second finds no CSRSS, and no thread is created.
TEST_F(Threads, NoWorkerWhenTheSessionHasNoCsrss) {
  std::uint32_t app = ps.create("APP.EXE", 2);
  Worker w;
  ProcessScope in_app(app);
  EXPECT_EQ(StartWorkerInCallersCsrss(&w), nullptr);
}

}  // namespace

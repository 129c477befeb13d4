// The Ke* entry points over the kernel's objects.
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/quiescence.h"
#include "win/ke.h"

using sim::nt::Kernel;

namespace {
// Turns the C entry points a driver calls into operations on the current kernel: events, timers
// and waits go to its dispatcher, interrupt levels and DPCs to its processors, time to its clock,
// and fatal stops to its bugcheck handling. Spin locks are the exception, worked out here on the
// caller's own lock word with a token made from the thread use. Nothing mutable is kept in
// between: these accessors look the kernel up again at every call, so one must be current whenever
// they run.
sim::nt::Dispatcher& D() { return Kernel::current().dispatcher(); }
sim::nt::Cpu& C() { return Kernel::current().cpu(); }
sim::nt::Clock& T() { return Kernel::current().clock(); }

constexpr ULONG kThreadWaitObjects = 3;
constexpr ULONG kMaximumWaitObjects = 64;

// A null pointer means wait without limit and becomes nullopt, which differs from a pointer to
// zero: that passes on as a timeout of 0.
std::optional<LONGLONG> Timeout(PLARGE_INTEGER t) {
  if (!t) return std::nullopt;
  return t->QuadPart;
}

// A spin lock holds the token of the thread use that owns it (never that of an ended one).
ULONG_PTR MyToken() { return static_cast<ULONG_PTR>(sim::nt::ThreadUse() << 1) | 1; }

void SpinAcquire(PKSPIN_LOCK lock) {
  if (!lock) KeBugCheckEx(0x0F, 0, 0, 0, 0);
  std::atomic_ref<ULONG_PTR> word(*lock);
  // The low bit keeps a token from ever being 0, the value of a free lock: use 5 gives 5 * 2 + 1 =
  // 11.
  ULONG_PTR me = MyToken();
  // Only this thread use stores this token, so a relaxed read is enough to recognise it. Without
  // the check, a second acquire by the owner would spin forever.
  if (word.load(std::memory_order_relaxed) == me) KeBugCheckEx(0x0F /*SPIN_LOCK_ALREADY_OWNED*/, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0);
  for (;;) {
    // Set again on every pass, because a failed exchange overwrites it with the holder's token;
    // kept, the next try would match that token and take a lock still held.
    ULONG_PTR expected = 0;
    if (word.compare_exchange_weak(expected, me, std::memory_order_acquire)) return;
    // Held by an actor that paused (the ready ones run until it lets go), or by a thread outside the machine.
    if (!sim::nt::Quiescence::yield()) std::this_thread::yield();
  }
}

void SpinRelease(PKSPIN_LOCK lock) {
  if (!lock) KeBugCheckEx(0x10, 0, 0, 0, 0);
  std::atomic_ref<ULONG_PTR> word(*lock);
  ULONG_PTR me = MyToken();
  ULONG_PTR expected = me;
  // On failure the exchange leaves the word's real content in expected, so the bugcheck reports 0
  // for a free lock or the token of another owner.
  if (!word.compare_exchange_strong(expected, 0, std::memory_order_release))
    KeBugCheckEx(0x10 /*SPIN_LOCK_NOT_OWNED*/, reinterpret_cast<ULONG_PTR>(lock), expected, 0, 0);
}
}  // namespace

extern "C" {

void KeInitializeEvent(PRKEVENT e, EVENT_TYPE type, BOOLEAN state) { D().init_event(e, type, state != 0); }
LONG KeSetEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
  // Only up to dispatch level: above it the dispatcher's lock cannot be taken (a checked build stops).
  if (KIRQL level = sim::nt::Cpu::irql(); level > DISPATCH_LEVEL)
    KeBugCheckEx(0xA /*IRQL_NOT_LESS_OR_EQUAL*/, reinterpret_cast<ULONG_PTR>(e), level, 1, 0);
  return D().set(&e->Header, 1);
}
LONG KeResetEvent(PRKEVENT e) { return D().reset(&e->Header); }
void KeClearEvent(PRKEVENT e) { D().reset(&e->Header); }
LONG KeReadStateEvent(PRKEVENT e) { return D().read(&e->Header); }
LONG KePulseEvent(PRKEVENT e, KPRIORITY, BOOLEAN) {
  if (KIRQL level = sim::nt::Cpu::irql(); level > DISPATCH_LEVEL)
    KeBugCheckEx(0xA /*IRQL_NOT_LESS_OR_EQUAL*/, reinterpret_cast<ULONG_PTR>(e), level, 1, 0);
  return D().pulse(&e->Header);
}

// The object is read through its dispatcher header, so it must begin with one. Reason, mode and
// alertable have no effect here.
NTSTATUS KeWaitForSingleObject(PVOID obj, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  return D().wait(static_cast<DISPATCHER_HEADER*>(obj), Timeout(timeout));
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objs[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                  PLARGE_INTEGER timeout, PVOID wait_blocks) {
  if (!objs) return STATUS_INVALID_PARAMETER;
  // Without an array of wait blocks the thread's own three serve; never more than 64 objects.
  if (count > kMaximumWaitObjects || (count > kThreadWaitObjects && !wait_blocks))
    KeBugCheckEx(0xC /*MAXIMUM_WAIT_OBJECTS_EXCEEDED*/, count, reinterpret_cast<ULONG_PTR>(wait_blocks), 0, 0);
  // One dispatcher call serves both wait types, told apart by the flag. The wait blocks are only
  // tested for null above and are not passed on.
  return D().wait_any(reinterpret_cast<DISPATCHER_HEADER* const*>(objs), count, type == WaitAll, Timeout(timeout));
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  if (!interval) return STATUS_INVALID_PARAMETER;
  // The interval is first turned into a deadline; -10,000,000 units of 100 ns, for example, is one
  // second from now.
  D().delay_until(D().deadline_of(interval->QuadPart));
  return STATUS_SUCCESS;
}

KIRQL KeGetCurrentIrql() { return sim::nt::Cpu::irql(); }
void KeRaiseIrql(KIRQL level, PKIRQL old) { C().raise(level, old); }
void KeLowerIrql(KIRQL level) { C().lower(level); }
KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  C().raise(DISPATCH_LEVEL, &old);
  return old;
}
ULONG KeGetCurrentProcessorNumber() { return sim::nt::Cpu::current(); }
ULONG KeQueryActiveProcessorCount(KAFFINITY* active) {
  ULONG n = C().count();
  // Three processors give (1 << 3) - 1 = 7. A count that fills the mask takes the other branch, as
  // shifting by the type's full width is undefined.
  if (active) *active = (n >= sizeof(KAFFINITY) * 8) ? ~KAFFINITY{0} : ((KAFFINITY{1} << n) - 1);
  return n;
}
// Simulated time is moved forward instead of keeping the host busy. Widening before the
// multiplication matters: 5,000,000 us is 5,000,000,000 ns, beyond 32 bits.
void KeStallExecutionProcessor(ULONG us) { T().advance(static_cast<std::uint64_t>(us) * 1000); }
void KeYieldProcessor() { sim::nt::PauseProcessor(); }

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID ctx) {
  if (!dpc || !routine) sim::nt::Fatal("KeInitializeDpc: null DPC or routine");
  *dpc = {};
  dpc->Type = 0x13;
  dpc->Importance = MediumImportance;
  dpc->DeferredRoutine = routine;
  dpc->DeferredContext = ctx;
}
void KeSetTargetProcessorDpc(PKDPC dpc, CHAR number) {
  if (!dpc) sim::nt::Fatal("KeSetTargetProcessorDpc: null DPC");
  if (number < 0 || static_cast<unsigned>(number) >= C().count())
    KeBugCheckEx(0xC4 /*DRIVER_VERIFIER_DETECTED_VIOLATION*/, 0x1001, static_cast<ULONG_PTR>(number), C().count(), 0);
  // Stored one higher, so processor 0 becomes 1 and stays distinct from the 0 that KeInitializeDpc
  // leaves when no target was set.
  dpc->Number = static_cast<UCHAR>(number + 1);
}
void KeSetImportanceDpc(PKDPC dpc, KDPC_IMPORTANCE imp) {
  if (!dpc) sim::nt::Fatal("KeSetImportanceDpc: null DPC");
  dpc->Importance = static_cast<UCHAR>(imp);
}
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID a1, PVOID a2) {
  if (!dpc || !dpc->DeferredRoutine) sim::nt::Fatal("KeInsertQueueDpc: uninitialized DPC");
  return C().insert(dpc, a1, a2) ? TRUE : FALSE;
}
// A null DPC simply gives FALSE here, whereas inserting one is fatal.
BOOLEAN KeRemoveQueueDpc(PKDPC dpc) { return dpc && C().remove(dpc) ? TRUE : FALSE; }
void KeFlushQueuedDpcs() { C().wait_idle(); }

void KeInitializeTimer(PKTIMER t) { D().init_timer(t, NotificationTimer); }
void KeInitializeTimerEx(PKTIMER t, TIMER_TYPE type) { D().init_timer(t, type); }
// Period 0 makes the timer fire once.
BOOLEAN KeSetTimer(PKTIMER t, LARGE_INTEGER due, PKDPC dpc) { return D().set_timer(t, due.QuadPart, 0, dpc); }
BOOLEAN KeSetTimerEx(PKTIMER t, LARGE_INTEGER due, LONG period, PKDPC dpc) {
  return D().set_timer(t, due.QuadPart, period, dpc);
}
BOOLEAN KeCancelTimer(PKTIMER t) { return D().cancel_timer(t); }
BOOLEAN KeReadStateTimer(PKTIMER t) { return D().read(&t->Header) ? TRUE : FALSE; }

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  if (!lock) sim::nt::Fatal("KeInitializeSpinLock: null lock");
  *lock = 0;
}
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old) {
  // The level goes up before the spin, so that no DPC can interrupt the holder on its processor
  // and then wait for the same lock.
  C().raise(DISPATCH_LEVEL, old);
  SpinAcquire(lock);
}
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL level) {
  // Released before the level drops, since work held back by the level may run at once and want
  // this lock. The level passed in must be the one the acquire stored.
  SpinRelease(lock);
  C().lower(level);
}
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  sim::nt::AssertIrqlIs(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
  SpinAcquire(lock);
}
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) { SpinRelease(lock); }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER freq) {
  auto& clock = T();
  // Ticked before the reading, so the counter returned already includes this call's tick.
  clock.tick();
  if (freq) freq->QuadPart = static_cast<LONGLONG>(clock.perf_frequency());
  LARGE_INTEGER r;
  r.QuadPart = static_cast<LONGLONG>(clock.perf_counter());
  return r;
}
void KeQuerySystemTime(PLARGE_INTEGER t) {
  if (t) t->QuadPart = static_cast<LONGLONG>(T().system_time());
}
ULONGLONG KeQueryInterruptTime() { return T().now_ns() / 100; }
void KeQueryTickCount(PLARGE_INTEGER t) {
  // A tick is 156,250 * 100 = 15,625,000 ns, so one simulated second counts 64 ticks.
  if (t) t->QuadPart = static_cast<LONGLONG>(T().now_ns() / (KeQueryTimeIncrement() * 100ull));
}
ULONG KeQueryTimeIncrement() { return 156250; }  // 15.625 ms in 100 ns units

void KeInitializeCallbackRecord(PKBUGCHECK_CALLBACK_RECORD rec) {
  if (rec) *rec = {};
}
BOOLEAN KeRegisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD rec, PKBUGCHECK_CALLBACK_ROUTINE routine, PVOID buffer,
                                   ULONG length, PUCHAR component) {
  return Kernel::current().bugchecks().register_callback(rec, routine, buffer, length, component) ? TRUE : FALSE;
}
BOOLEAN KeDeregisterBugCheckCallback(PKBUGCHECK_CALLBACK_RECORD rec) {
  return Kernel::current().bugchecks().deregister_callback(rec) ? TRUE : FALSE;
}
void KeBugCheckEx(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4) {
  // The stops raised by the checks above come through here as well, with the code and its four
  // parameters packed into one record.
  Kernel::current().bugchecks().raise({code, {p1, p2, p3, p4}});
}

// The numbers come from the booted kernel's configuration; each output may be null, and the
// version string is left untouched.
BOOLEAN PsGetVersion(PULONG major, PULONG minor, PULONG build, PUNICODE_STRING) {
  const auto& c = Kernel::current().config();
  if (major) *major = c.os_major;
  if (minor) *minor = c.os_minor;
  if (build) *build = c.os_build;
  return FALSE;  // not a checked build
}

}  // extern "C"

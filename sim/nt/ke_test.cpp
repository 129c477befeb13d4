// Contracts of the kernel core: virtual time, waits, timers, DPCs on their processors, spin locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "nt/actor.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/quiescence.h"
#include "win/ke.h"

namespace {

using sim::nt::ActorThread;
using sim::nt::Kernel;

// Waits (running, so the machine cannot move on) until `n` threads are blocked in dispatcher waits.
void KeUntilWaiting(Kernel& k, std::size_t n) { k.dispatcher().until_waiting(n); }

// Waits (running) until the calling thread is the machine's only running actor: the processors' DPC threads
// start running and block once they find nothing to do.
void UntilAlone(Kernel& k) { k.quiescence().until_running_at_most(1); }

class Ke : public ::testing::Test {
 protected:
  Kernel k{[] {
    sim::nt::Config c;
    c.processors = 4;
    return c;
  }()};
};

TEST_F(Ke, StallAndDelayAdvanceVirtualTimeOnly) {
  auto t0 = k.clock().now_ns();
  KeStallExecutionProcessor(50);
  EXPECT_EQ(k.clock().now_ns() - t0, 50'000u);
  LARGE_INTEGER rel;
  rel.QuadPart = -10'000'000;  // one second
  auto real0 = std::chrono::steady_clock::now();
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &rel), STATUS_SUCCESS);
  EXPECT_EQ(k.clock().now_ns() - t0, 1'000'050'000u);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(500));
}

TEST_F(Ke, LongestDelayLeavesTimeAtItsEndAndNeverWrapsBack) {
  LARGE_INTEGER rel;
  rel.QuadPart = INT64_MIN;  // the longest relative interval there is
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &rel), STATUS_SUCCESS);
  auto far = k.clock().now_ns();
  EXPECT_GT(far, UINT64_MAX / 2);
  KTIMER periodic;
  KeInitializeTimerEx(&periodic, SynchronizationTimer);
  LARGE_INTEGER first;
  first.QuadPart = -10'000;
  KeSetTimerEx(&periodic, first, 1, nullptr);  // still due every millisecond when time runs out
  KeStallExecutionProcessor(1'000'000);
  KeYieldProcessor();
  k.clock().advance(UINT64_MAX);
  k.clock().advance(1);
  EXPECT_GE(k.clock().now_ns(), far);
  KeCancelTimer(&periodic);
}

TEST_F(Ke, PollingLoopSeesTimePassThroughCounterReads) {
  LARGE_INTEGER f;
  LARGE_INTEGER start = KeQueryPerformanceCounter(&f);
  EXPECT_EQ(f.QuadPart, 3'579'545);
  LARGE_INTEGER now = start;
  int reads = 0;
  while (now.QuadPart - start.QuadPart < f.QuadPart / 1000) {  // one millisecond of polling
    now = KeQueryPerformanceCounter(nullptr);
    ASSERT_LT(++reads, 1'000'000);
  }
  EXPECT_GE(k.clock().now_ns(), 999'000u);  // the counter rounds down to whole ticks
}

// A thread spinning alone reaches the next alarm in steps of at most the lone pause, and lands on it
// exactly: a timer due in 1 ms is seen signalled at 1 ms, after 1 ms / step pauses instead of one per quantum.
TEST_F(Ke, ALonePauseStepsToTheNextAlarmAndNoFurther) {
  KTIMER t;
  KeInitializeTimer(&t);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;  // 1 ms
  UntilAlone(k);
  const auto t0 = k.clock().now_ns();
  KeSetTimer(&t, due, nullptr);
  std::uint64_t pauses = 0;
  while (!KeReadStateTimer(&t)) {
    KeYieldProcessor();
    ASSERT_LT(++pauses, 100'000u);
  }
  EXPECT_EQ(k.clock().now_ns() - t0, 1'000'000u);
  EXPECT_EQ(pauses, 1'000'000u / k.config().lone_pause_ns);
}

// Only the machine's one running actor steps ahead: with another actor ready (one spinning with pauses of its
// own), from a thread that is not an actor, or with the step switched off (or not above a quantum), a pause
// is one quantum.
// A pause beside an actor that is ready (a DPC, a thread just woken) lets it run first, until it blocks: the
// pause then moves time as a lone pause does, however long the other actor took in real time, so every run
// moves the clock alike.
TEST(KePause, APauseBesideAnActorThatThenBlocksIsALonePause) {
  sim::nt::Config config;
  config.ram_below_4g = 16ull << 20;
  config.lone_pause_ns = 5'000;
  Kernel k(config);
  UntilAlone(k);
  KEVENT release;
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  ActorThread other([&] {
    volatile std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < 20'000'000; ++i) sum = sum + i;  // host work, then a kernel wait
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  });
  const std::uint64_t t0 = k.clock().now_ns();
  KeYieldProcessor();
  const std::uint64_t moved = k.clock().now_ns() - t0;
  KeSetEvent(&release, 0, FALSE);
  other.join();
  EXPECT_EQ(moved, 5'000u);
}

TEST(KePause, APauseIsOneQuantumUnlessItsThreadRunsAlone) {
  enum class Caller { Alone, BesideAPausingActor, NotAnActor };
  struct Case {
    std::uint64_t lone_pause_ns;
    Caller caller;
    std::uint64_t expect_ns;  // 0: one quantum
  } cases[] = {{5'000, Caller::Alone, 5'000},
               {0, Caller::Alone, 0},
               {50, Caller::Alone, 0},
               {5'000, Caller::BesideAPausingActor, 0},
               {5'000, Caller::NotAnActor, 0}};
  for (const Case& c : cases) {
    sim::nt::Config config;
    config.ram_below_4g = 16ull << 20;
    config.lone_pause_ns = c.lone_pause_ns;
    Kernel k(config);
    UntilAlone(k);
    const std::uint64_t expect = c.expect_ns ? c.expect_ns : k.clock().quantum_ns();
    std::uint64_t moved = 0;
    auto pause = [&] {
      const auto t0 = k.clock().now_ns();
      KeYieldProcessor();
      moved = k.clock().now_ns() - t0;
    };
    if (c.caller == Caller::Alone) {
      pause();
    } else if (c.caller == Caller::NotAnActor) {
      std::thread(pause).join();
    } else {
      std::atomic<bool> stop{false};
      ActorThread other([&] {
        while (!stop.load()) KeYieldProcessor();  // ready again at each of its pauses
      });
      pause();
      stop = true;
      other.join();
    }
    EXPECT_EQ(moved, expect) << c.lone_pause_ns << " " << int(c.caller);
  }
}

TEST_F(Ke, TimedWaitNobodySignalsAdvancesByItsTimeout) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  auto t0 = k.clock().now_ns();
  LARGE_INTEGER to;
  to.QuadPart = -5'000'000;  // 500 ms
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &to), STATUS_TIMEOUT);
  EXPECT_GE(k.clock().now_ns() - t0, 500'000'000u);
  EXPECT_LT(k.clock().now_ns() - t0, 501'000'000u);
}

TEST_F(Ke, EventKindsAndZeroTimeoutPoll) {
  struct Case {
    EVENT_TYPE type;
    LONG after_wait;
  } cases[] = {{NotificationEvent, 1}, {SynchronizationEvent, 0}};
  for (auto c : cases) {
    KEVENT e;
    KeInitializeEvent(&e, c.type, FALSE);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&e), c.after_wait);
  }
}

TEST_F(Ke, ABlockedWaitIsWokenByAnotherThread) {
  for (EVENT_TYPE type : {SynchronizationEvent, NotificationEvent}) {
    KEVENT e;
    KeInitializeEvent(&e, type, FALSE);
    ActorThread setter([&] {
      KeUntilWaiting(k, 1);  // the waiter is blocked before the event is set
      KeSetEvent(&e, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    setter.join();
  }
}

// Setting an event releases the threads waiting at that moment, whatever happens to it before they run:
// a notification event all of them, a synchronization event the first.
TEST_F(Ke, AnEventSetThenResetBeforeItsWaitersRunStillReleasesThem) {
  struct Case {
    const char* name;
    EVENT_TYPE type;
    bool pulse;
    int released;
  } cases[] = {
      {"notification, set then reset", NotificationEvent, false, 3},
      {"notification, pulse", NotificationEvent, true, 3},
      {"synchronization, set then reset", SynchronizationEvent, false, 1},
      {"synchronization, pulse", SynchronizationEvent, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEVENT e;
    KeInitializeEvent(&e, c.type, FALSE);
    std::atomic<int> released{0};
    std::vector<ActorThread> waiters;
    for (int i = 0; i < 3; ++i)
      waiters.emplace_back([&] {
        LARGE_INTEGER to;
        to.QuadPart = -10'000'000;
        if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &to) == STATUS_SUCCESS) released++;
      });
    KeUntilWaiting(k, 3);
    if (c.pulse) {
      EXPECT_EQ(KePulseEvent(&e, 0, FALSE), 0);
    } else {
      KeSetEvent(&e, 0, FALSE);
      KeResetEvent(&e);
    }
    EXPECT_EQ(KeReadStateEvent(&e), 0);
    for (auto& w : waiters) w.join();
    EXPECT_EQ(released, c.released);
  }
}

TEST_F(Ke, WaitsOnManyObjectsNeedAnArrayOfWaitBlocksBeyondThree) {
  std::vector<KEVENT> events(65);
  std::vector<PVOID> objs;
  for (auto& e : events) {
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    objs.push_back(&e);
  }
  std::vector<std::uint64_t> blocks(65 * 8);  // room the caller supplies for its wait blocks
  struct Case {
    ULONG count;
    bool array;
    bool stops;
  } cases[] = {{3, false, false}, {4, false, true}, {4, true, false}, {64, true, false}, {65, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.array ? " with" : " without") + " an array");
    try {
      NTSTATUS s = KeWaitForMultipleObjects(c.count, objs.data(), WaitAny, Executive, KernelMode, FALSE, nullptr,
                                            c.array ? blocks.data() : nullptr);
      EXPECT_FALSE(c.stops);
      EXPECT_EQ(s, STATUS_WAIT_0);
    } catch (const sim::nt::BugCheckError& e) {
      EXPECT_TRUE(c.stops);
      EXPECT_EQ(e.record.code, 0xCu);  // MAXIMUM_WAIT_OBJECTS_EXCEEDED
      EXPECT_EQ(e.record.params[0], c.count);
    }
  }
}

TEST_F(Ke, SettingAnEventAboveDispatchLevelStopsTheMachine) {
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(KeSetEvent(&e, 0, FALSE), 0);  // dispatch level is fine
  KeLowerIrql(old);
  for (auto set : {+[](PRKEVENT e) { KeSetEvent(e, 0, FALSE); }, +[](PRKEVENT e) { KePulseEvent(e, 0, FALSE); }}) {
    KeRaiseIrql(DEVICE_LEVEL, &old);
    try {
      set(&e);
      ADD_FAILURE() << "no bug check";
    } catch (const sim::nt::BugCheckError& err) {
      EXPECT_EQ(err.record.code, 0xAu);
      EXPECT_EQ(err.record.params[0], reinterpret_cast<ULONG_PTR>(&e));
      EXPECT_EQ(err.record.params[1], DEVICE_LEVEL);
    }
    KeLowerIrql(old);
  }
}

struct DpcProbe {
  std::atomic<int> runs{0};
  std::atomic<ULONG> processor{99};
  std::atomic<KIRQL> irql{99};
};

void ProbeDpc(PKDPC, PVOID ctx, PVOID, PVOID) {
  auto* p = static_cast<DpcProbe*>(ctx);
  p->processor = KeGetCurrentProcessorNumber();
  p->irql = KeGetCurrentIrql();
  p->runs++;
}

TEST_F(Ke, DpcRunsAtDispatchLevelOnItsTargetProcessor) {
  for (CHAR target = 0; target < 4; ++target) {
    DpcProbe probe;
    KDPC dpc;
    KeInitializeDpc(&dpc, ProbeDpc, &probe);
    KeSetTargetProcessorDpc(&dpc, target);
    ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    k.cpu().wait_idle();
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(probe.processor, static_cast<ULONG>(target));
    EXPECT_EQ(probe.irql, DISPATCH_LEVEL);
  }
}

TEST_F(Ke, DpcQueueDoesNotDrainWhileItsProcessorIsAtDispatch) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KeSetTargetProcessorDpc(&dpc, 0);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // this thread is on processor 0
  ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
  EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr));  // already queued
  // Give processor 0's dispatcher every chance to run it: it must not.
  for (int i = 0; i < 50; ++i) std::this_thread::yield();
  EXPECT_EQ(probe.runs, 0);
  KeLowerIrql(old);
  k.cpu().wait_idle();
  EXPECT_EQ(probe.runs, 1);
}

struct ArgumentLog {
  std::vector<ULONG_PTR> seen;  // written by one dispatcher thread only
};

void LogArgumentDpc(PKDPC, PVOID ctx, PVOID a1, PVOID) {
  static_cast<ArgumentLog*>(ctx)->seen.push_back(reinterpret_cast<ULONG_PTR>(a1));
}

// A DPC may be queued again the moment it has left its queue: each run gets the arguments of the
// insertion that queued it, never those of the next one. The inserting thread is outside the machine, so
// it runs beside the processor that drains the queue in real time (an actor would take turns with it).
TEST_F(Ke, EachRunOfADpcGetsTheArgumentsItWasQueuedWith) {
  ArgumentLog log;
  KDPC dpc;
  KeInitializeDpc(&dpc, LogArgumentDpc, &log);
  KeSetTargetProcessorDpc(&dpc, 1);
  constexpr ULONG_PTR kRuns = 20'000;
  KEVENT inserted;
  KeInitializeEvent(&inserted, NotificationEvent, FALSE);
  std::thread inserter([&] {
    for (ULONG_PTR i = 1; i <= kRuns; ++i)
      while (!KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(i), nullptr)) std::this_thread::yield();
    KeSetEvent(&inserted, 0, FALSE);
  });
  KeWaitForSingleObject(&inserted, Executive, KernelMode, FALSE, nullptr);  // the processors run meanwhile
  inserter.join();
  k.cpu().wait_idle();
  ASSERT_EQ(log.seen.size(), kRuns);
  std::size_t wrong = 0;
  for (ULONG_PTR i = 0; i < kRuns; ++i) wrong += log.seen[i] != i + 1;
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Ke, TimerFiresItsDpcWhenVirtualTimePasses) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KTIMER t;
  KeInitializeTimer(&t);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;  // 1 ms
  EXPECT_FALSE(KeSetTimer(&t, due, &dpc));
  k.clock().advance(999'999);
  k.cpu().wait_idle();
  EXPECT_EQ(probe.runs, 0);
  EXPECT_FALSE(KeReadStateTimer(&t));
  k.clock().advance(1);
  k.cpu().wait_idle();
  EXPECT_EQ(probe.runs, 1);
  EXPECT_TRUE(KeReadStateTimer(&t));
  EXPECT_FALSE(KeCancelTimer(&t));  // already fired
}

TEST_F(Ke, CancelledTimerNeverFiresAndPeriodicRearms) {
  DpcProbe probe;
  KDPC dpc;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KTIMER t;
  KeInitializeTimer(&t);
  LARGE_INTEGER due;
  due.QuadPart = -10'000;
  KeSetTimer(&t, due, &dpc);
  EXPECT_TRUE(KeCancelTimer(&t));
  k.clock().advance(10'000'000);
  k.cpu().wait_idle();
  EXPECT_EQ(probe.runs, 0);

  KeSetTimerEx(&t, due, 2, &dpc);  // 1 ms, then every 2 ms
  for (int i = 0; i < 3; ++i) {
    k.clock().advance(i == 0 ? 1'000'000 : 2'000'000);
    k.cpu().wait_idle();
  }
  EXPECT_EQ(probe.runs, 3);
  KeCancelTimer(&t);
}

TEST_F(Ke, TimerLeavesTheListOnlyOnceItsExpiryIsDelivered) {
  // Once a timer is off the list it has fired: whoever sees that (and may then free it) must also see it
  // signalled, and the firing thread must be done with it.
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop.load()) k.clock().advance(100);
  });
  KTIMER t;
  KeInitializeTimer(&t);
  int misses = 0;
  for (int i = 0; i < 20'000; ++i) {
    LARGE_INTEGER due;
    due.QuadPart = -1;
    KeSetTimer(&t, due, nullptr);
    while (k.dispatcher().timers_pending() != 0) {
    }
    if (!KeReadStateTimer(&t)) ++misses;
  }
  stop = true;
  ticker.join();
  EXPECT_EQ(misses, 0);
}

// A thread that sees a timer signalled owns it again (it may free it), so expiry touches the timer no more
// from that moment, and its DPC is queued by then. Here the watcher, on seeing the timer signalled, finds
// the DPC queued and points the timer at a decoy DPC: firing must neither miss the one nor queue the other.
TEST_F(Ke, ATimerSeenSignalledHasItsDpcQueuedAndIsNoLongerTouched) {
  DpcProbe probe, decoy_probe;
  KDPC dpc, decoy;
  KeInitializeDpc(&dpc, ProbeDpc, &probe);
  KeInitializeDpc(&decoy, ProbeDpc, &decoy_probe);
  KeSetTargetProcessorDpc(&dpc, 0);
  KeSetTargetProcessorDpc(&decoy, 0);
  KTIMER t;
  KeInitializeTimerEx(&t, SynchronizationTimer);
  constexpr int kRounds = 2'000;
  std::atomic<int> armed{-1}, seen{-1};
  int not_queued = 0;
  std::thread watcher([&] {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    for (int i = 0; i < kRounds; ++i) {
      while (armed.load() < i) {
      }
      while (KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS) {
      }
      if (!KeRemoveQueueDpc(&dpc)) ++not_queued;
      t.Dpc = &decoy;  // as good as freed: nothing may read it now
      seen = i;
    }
  });
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // processor 0 runs no DPC: a queued one stays queued
  for (int i = 0; i < kRounds; ++i) {
    LARGE_INTEGER due;
    due.QuadPart = -1;
    KeSetTimer(&t, due, &dpc);
    armed = i;
    k.clock().advance(100);
    while (seen.load() < i) {
    }
  }
  watcher.join();
  KeLowerIrql(old);
  k.cpu().wait_idle();
  EXPECT_EQ(not_queued, 0);
  EXPECT_EQ(decoy_probe.runs, 0);
  EXPECT_EQ(probe.runs, 0);  // every queued run was taken back off the queue
  EXPECT_EQ(k.dispatcher().timers_pending(), 0u);
}

TEST_F(Ke, WaitOnTimerObject) {
  KTIMER t;
  KeInitializeTimerEx(&t, SynchronizationTimer);
  LARGE_INTEGER due;
  due.QuadPart = -20'000;
  KeSetTimer(&t, due, nullptr);
  LARGE_INTEGER to;
  to.QuadPart = -100'000;  // the timer falls due well inside the time-out
  auto t0 = k.clock().now_ns();
  EXPECT_EQ(KeWaitForSingleObject(&t, Executive, KernelMode, FALSE, &to), STATUS_SUCCESS);
  EXPECT_GE(k.clock().now_ns() - t0, 2'000'000u);
  EXPECT_FALSE(KeReadStateTimer(&t));  // a synchronization timer is consumed by the wait
}

TEST_F(Ke, SpinLockMisuseStopsTheMachine) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_THROW(KeAcquireSpinLockAtDpcLevel(&lock), sim::nt::BugCheckError);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL o2;
  KeRaiseIrql(DISPATCH_LEVEL, &o2);
  EXPECT_THROW(KeReleaseSpinLockFromDpcLevel(&lock), sim::nt::BugCheckError);
  KeLowerIrql(o2);
  ASSERT_TRUE(k.bugchecks().stopped());
  EXPECT_EQ(k.bugchecks().stopped()->code, 0x0Fu);  // the first stop is the one on record
}

TEST_F(Ke, SpinLockExcludesAcrossThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      KIRQL old;
      KeAcquireSpinLock(&lock, &old);
      long v = counter;
      KeYieldProcessor();  // the other thread runs here, and finds the lock held
      counter = v + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  ActorThread a(work, "a"), b(work, "b");
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
}

void StoreArea(PVOID buffer, ULONG length) { std::memset(buffer, 0xAB, length); }

TEST_F(Ke, BugCheckRunsCallbacksWithTheirAreas) {
  KBUGCHECK_CALLBACK_RECORD rec;
  KeInitializeCallbackRecord(&rec);
  unsigned char area[16] = {};
  ASSERT_TRUE(KeRegisterBugCheckCallback(&rec, StoreArea, area, sizeof area, nullptr));
  EXPECT_FALSE(KeRegisterBugCheckCallback(&rec, StoreArea, area, sizeof area, nullptr));
  try {
    KeBugCheckEx(0xEA, 1, 2, 3, 4);
    FAIL();
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, 0xEAu);
    EXPECT_EQ(e.record.params[3], 4u);
  }
  EXPECT_EQ(area[0], 0xAB);
  EXPECT_EQ(area[15], 0xAB);
  EXPECT_EQ(rec.State, BufferFinished);
}

}  // namespace

namespace {
TEST_F(Ke, DpcTargetOutsideTheMachineStopsIt) {
  KDPC dpc;
  KeInitializeDpc(&dpc, ProbeDpc, nullptr);
  EXPECT_THROW(KeSetTargetProcessorDpc(&dpc, 4), sim::nt::BugCheckError);
  EXPECT_EQ(k.bugchecks().stopped()->code, 0xC4u);
}
}  // namespace

namespace {
TEST(KernelBoot, AFailedBootLeavesNoKernelBehind) {
  sim::nt::Config c;
  c.machine_dir = "/proc/self/cannot-create-here";
  EXPECT_ANY_THROW(sim::nt::Kernel k(c));
  EXPECT_EQ(sim::nt::Kernel::get(), nullptr);
  sim::nt::Kernel again;  // and the next boot works
  EXPECT_EQ(sim::nt::Kernel::get(), &again);
}
}  // namespace

// The time model: the clock moves only when every thread of the machine is blocked, so time-outs end the
// same way on every host, loaded or not, whatever real time the threads take.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nt/actor.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/event_source.h"
#include "nt/kernel.h"
#include "nt/quiescence.h"
#include "nt/testing/cpu_hog.h"
#include "win/ke.h"

namespace {

using sim::nt::ActorThread;
using sim::nt::Kernel;
using sim::nt::Quiescence;
using sim::nt::testing::CpuHog;
using sim::nt::testing::RealWork;

constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1000 * kMs;
// Real work that takes far longer than any slice of real time a wait could be tempted to give a setter.
constexpr std::uint64_t kLongWork = 200'000'000;

LARGE_INTEGER Relative(std::uint64_t ns) {
  LARGE_INTEGER t;
  t.QuadPart = -static_cast<LONGLONG>(ns / 100);
  return t;
}

sim::nt::Config TwoProcessors() {
  sim::nt::Config c;
  c.processors = 2;
  return c;
}

// Waits (running, so the machine cannot move on) until `n` threads are blocked in dispatcher waits.
void UntilWaiting(Kernel& k, std::size_t n) { k.dispatcher().until_waiting(n); }

TEST(Quiescence, ASlowSetterWinsAgainstATimeOutWhateverTheLoad) {
  CpuHog hog;
  Kernel k;
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::uint64_t sink = 0;
  ActorThread setter([&] {
    sink = RealWork(kLongWork);
    KeSetEvent(&e, 0, FALSE);
  });
  LARGE_INTEGER to = Relative(kSecond);
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &to), STATUS_SUCCESS);
  EXPECT_EQ(k.clock().now_ns(), 0u) << "nothing the machine did took virtual time";
  setter.join();
  EXPECT_NE(sink, 0u);
}

// Every race ends one way, the same on every run: the cases set up a wait of one second against
// something that may satisfy it.
struct RaceCase {
  const char* name;
  // Starts the competitor; the kernel's booting thread then waits on `e` for a second.
  std::function<ActorThread(Kernel&, KEVENT& e, KTIMER& t, KDPC& dpc)> start;
  bool wait_on_timer;
  NTSTATUS expect;
  std::uint64_t expect_now;
  std::uint64_t device_event_at = 0;  // a device event that sets `e` then (0: none)
};

void SetEventDpc(PKDPC, PVOID e, PVOID, PVOID) { KeSetEvent(static_cast<PRKEVENT>(e), 0, FALSE); }

ActorThread Setter(std::function<void()> before) {
  return ActorThread([before] { before(); }, "setter");
}

// A device whose one event, at a set time, sets an event.
class DeviceEventAt : public sim::nt::EventSource {
 public:
  DeviceEventAt(std::uint64_t at, PRKEVENT e) : at_(at), e_(e) {}
  std::uint64_t next_event_ns() override { return fired_ ? UINT64_MAX : at_; }
  void run_until(std::uint64_t now) override {
    if (fired_ || now < at_) return;
    fired_ = true;
    KeSetEvent(e_, 0, FALSE);
  }

 private:
  std::uint64_t at_;
  PRKEVENT e_;
  bool fired_ = false;
};

ActorThread TimerAt(KTIMER& t, KDPC& dpc, std::uint64_t ns) {
  LARGE_INTEGER due = Relative(ns);
  KeSetTimer(&t, due, &dpc);
  return {};
}

const RaceCase kRaces[] = {
    {"a setter doing long real work",
     [](Kernel&, KEVENT& e, KTIMER&, KDPC&) {
       return Setter([&e] {
         RealWork(kLongWork);
         KeSetEvent(&e, 0, FALSE);
       });
     },
     false, STATUS_SUCCESS, 0},
    {"a setter that stalls past the time-out",
     [](Kernel& k, KEVENT& e, KTIMER&, KDPC&) {
       return Setter([&k, &e] {
         UntilWaiting(k, 1);
         KeStallExecutionProcessor(2'000'000);  // the time-out passes on this thread's clock
         KeSetEvent(&e, 0, FALSE);
       });
     },
     false, STATUS_TIMEOUT, 2 * kSecond},
    {"a setter that sleeps half the time-out",
     [](Kernel&, KEVENT& e, KTIMER&, KDPC&) {
       return Setter([&e] {
         LARGE_INTEGER d = Relative(kSecond / 2);
         KeDelayExecutionThread(KernelMode, FALSE, &d);
         KeSetEvent(&e, 0, FALSE);
       });
     },
     false, STATUS_SUCCESS, kSecond / 2},
    {"a setter that sleeps exactly the time-out",
     [](Kernel&, KEVENT& e, KTIMER&, KDPC&) {
       return Setter([&e] {
         LARGE_INTEGER d = Relative(kSecond);
         KeDelayExecutionThread(KernelMode, FALSE, &d);
         KeSetEvent(&e, 0, FALSE);
       });
     },
     false, STATUS_TIMEOUT, kSecond},
    {"a DPC queued just before the wait",
     [](Kernel&, KEVENT&, KTIMER&, KDPC& dpc) {
       KeInsertQueueDpc(&dpc, nullptr, nullptr);
       return ActorThread();
     },
     false, STATUS_SUCCESS, 0},
    {"a timer's DPC at half the time-out",
     [](Kernel&, KEVENT&, KTIMER& t, KDPC& dpc) { return TimerAt(t, dpc, kSecond / 2); }, false, STATUS_SUCCESS,
     kSecond / 2},
    {"a timer's DPC at the time-out itself",
     [](Kernel&, KEVENT&, KTIMER& t, KDPC& dpc) { return TimerAt(t, dpc, kSecond); }, false, STATUS_SUCCESS, kSecond},
    {"a timer's DPC just after the time-out",
     [](Kernel&, KEVENT&, KTIMER& t, KDPC& dpc) { return TimerAt(t, dpc, kSecond + 100); }, false, STATUS_TIMEOUT,
     kSecond},
    {"the timer itself, due at the time-out",
     [](Kernel&, KEVENT&, KTIMER& t, KDPC&) {
       LARGE_INTEGER due = Relative(kSecond);
       KeSetTimer(&t, due, nullptr);
       return ActorThread();
     },
     true, STATUS_SUCCESS, kSecond},
    {"a device event at the time-out itself", [](Kernel&, KEVENT&, KTIMER&, KDPC&) { return ActorThread(); }, false,
     STATUS_SUCCESS, kSecond, kSecond},
};

TEST(Quiescence, EveryRaceEndsTheSameWayOnEveryRunUnderLoad) {
  CpuHog hog;
  constexpr int kRuns = 4;
  for (const RaceCase& c : kRaces) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      Kernel k;
      KEVENT e;
      KeInitializeEvent(&e, NotificationEvent, FALSE);
      KTIMER t;
      KeInitializeTimer(&t);
      KDPC dpc;
      KeInitializeDpc(&dpc, SetEventDpc, &e);
      DeviceEventAt device(c.device_event_at, &e);
      if (c.device_event_at) k.add_event_source(&device);
      ActorThread competitor = c.start(k, e, t, dpc);
      LARGE_INTEGER to = Relative(kSecond);
      void* object = c.wait_on_timer ? static_cast<void*>(&t) : static_cast<void*>(&e);
      EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &to), c.expect);
      EXPECT_EQ(k.clock().now_ns(), c.expect_now);
      competitor.join();
      if (c.device_event_at) k.remove_event_source(&device);
      KeCancelTimer(&t);
      k.cpu().wait_idle();
    }
  }
}

TEST(Quiescence, TimeOutsFireInTheOrderOfTheirDeadlinesThenOfTheirWaits) {
  Kernel k;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::vector<ActorThread> waiters;
  // Deadlines 3 ms, 1 ms, 2 ms, 1 ms, started in that order.
  const std::uint64_t ms[] = {3, 1, 2, 1};
  for (std::size_t i = 0; i < 4; ++i) {
    waiters.emplace_back(
        [&k, &never, i, d = ms[i]] {
          UntilWaiting(k, i);  // begin waiting in the order of the table
          LARGE_INTEGER to = Relative(d * kMs);
          KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &to);
        },
        "waiter " + std::to_string(i));
    UntilWaiting(k, i + 1);
  }
  for (auto& w : waiters) w.join();
  std::vector<std::string> order;
  for (const auto& r : k.dispatcher().timeouts()) order.push_back(r.thread + " at " + std::to_string(r.at_ns / kMs));
  EXPECT_EQ(order, (std::vector<std::string>{"waiter 1 at 1", "waiter 3 at 1", "waiter 2 at 2", "waiter 0 at 3"}));
  EXPECT_EQ(k.clock().now_ns(), 3 * kMs);
}

TEST(Quiescence, AMutexHeldAcrossATimedWaitLetsTheMachineMoveOn) {
  CpuHog hog;
  Kernel k;
  sim::nt::Mutex m;
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  NTSTATUS held_wait = 0;
  std::uint64_t second_got_it_at = 0;
  ActorThread holder(
      [&] {
        std::lock_guard lk(m);
        LARGE_INTEGER to = Relative(kSecond);
        held_wait = KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &to);
      },
      "holder");
  UntilWaiting(k, 1);
  ActorThread second(
      [&] {
        std::lock_guard lk(m);  // blocked here: counted blocked, not running
        second_got_it_at = k.clock().now_ns();
      },
      "second");
  holder.join();
  second.join();
  EXPECT_EQ(held_wait, STATUS_TIMEOUT);
  EXPECT_EQ(second_got_it_at, kSecond);
}

TEST(Quiescence, JoiningAnActorThreadIsAWaitAndCarriesItsError) {
  Kernel k;
  ActorThread sleeper(
      [] {
        LARGE_INTEGER d = Relative(5 * kSecond);
        KeDelayExecutionThread(KernelMode, FALSE, &d);
      },
      "sleeper");
  sleeper.join();
  EXPECT_EQ(k.clock().now_ns(), 5 * kSecond);

  ActorThread stopper([] { KeBugCheckEx(0xEA, 1, 2, 3, 4); }, "stopper");
  EXPECT_THROW(stopper.join(), sim::nt::BugCheckError);
  ActorThread thrower([] { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrower.join(), std::runtime_error);
}

TEST(Quiescence, TheKernelKnowsItsActorsAndWhetherTheyRun) {
  Kernel k(TwoProcessors());
  // The booting thread runs; the two DPC dispatchers, once started, wait for work.
  EXPECT_EQ(k.quiescence().actors(), 3u);
  k.quiescence().until_running_at_most(1);
  EXPECT_EQ(k.quiescence().running(), 1u);
  EXPECT_NE(k.quiescence().describe().find("'boot' running"), std::string::npos) << k.quiescence().describe();
  {
    sim::nt::ActorGuard nested("ignored");  // the thread already is an actor
    EXPECT_EQ(k.quiescence().actors(), 3u);
  }
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  std::size_t running_while_waiting = 99;
  ActorThread observer(
      [&] {
        UntilWaiting(k, 1);
        running_while_waiting = k.quiescence().running();  // only this thread
        KeSetEvent(&e, 0, FALSE);
      },
      "observer");
  EXPECT_EQ(KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  observer.join();
  EXPECT_EQ(running_while_waiting, 1u);
  EXPECT_EQ(k.quiescence().jumps(), 0u) << "nothing was due: time never moved";
}

// A thread that waits for others to reach their waits stays running meanwhile: while the second waiter
// (not an actor) is still busy, the machine does not go quiet and time out the first.
TEST(Quiescence, WaitingForWaitersKeepsTheMachineFromMovingOn) {
  Kernel k;
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  bool timed_out = false;
  ActorThread first(
      [&] {
        LARGE_INTEGER to = Relative(kMs);
        if (KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &to) == STATUS_SUCCESS) return;
        timed_out = true;
        KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);  // still counted among the waiters
      },
      "first");
  std::uint64_t sink = 0;
  std::thread late([&] {
    sink = RealWork(kLongWork / 20);
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
  });
  k.dispatcher().until_waiting(2);
  KeSetEvent(&e, 0, FALSE);
  first.join();
  late.join();
  EXPECT_FALSE(timed_out);
  EXPECT_EQ(k.clock().now_ns(), 0u);
  EXPECT_NE(sink, 0u);
}

// Who acts on the machine, and when, follows from the machine alone: an actor that another one wakes (a
// thread waiting for an event, a DPC queued for another processor) acts only once its waker hands over (a
// pause, a wait), however long the waker then takes in real time and however loaded the host.
TEST(Quiescence, AWokenActorActsOnlyOnceItsWakerHandsOver) {
  Kernel k(TwoProcessors());
  k.quiescence().until_running_at_most(1);
  enum class Woken { Thread, Dpc };
  enum class HandOver { Pause, Wait };
  struct Shared {
    std::mutex mu;
    std::vector<std::string> log;
    KEVENT go, done;
    void note(const char* what) {
      std::lock_guard lk(mu);
      log.push_back(what);
    }
  } sh;
  KeInitializeEvent(&sh.go, SynchronizationEvent, FALSE);
  KeInitializeEvent(&sh.done, SynchronizationEvent, FALSE);
  KDPC dpc;
  KeInitializeDpc(
      &dpc,
      [](PKDPC, PVOID ctx, PVOID, PVOID) {
        auto* s = static_cast<Shared*>(ctx);
        s->note("woken");
        KeSetEvent(&s->done, 0, FALSE);
      },
      &sh);
  KeSetTargetProcessorDpc(&dpc, 1);
  constexpr int kRounds = 5;
  for (Woken woken : {Woken::Thread, Woken::Dpc}) {
    for (HandOver hand_over : {HandOver::Pause, HandOver::Wait}) {
      SCOPED_TRACE(std::string(woken == Woken::Thread ? "a thread" : "a DPC") +
                   (hand_over == HandOver::Pause ? ", its waker pauses" : ", its waker waits"));
      ActorThread worker;
      if (woken == Woken::Thread)
        worker = ActorThread(
            [&] {
              for (int r = 0; r < kRounds; ++r) {
                KeWaitForSingleObject(&sh.go, Executive, KernelMode, FALSE, nullptr);
                sh.note("woken");
                KeSetEvent(&sh.done, 0, FALSE);
              }
            },
            "worker");
      for (int r = 0; r < kRounds; ++r) {
        sh.log.clear();
        if (woken == Woken::Thread)
          KeSetEvent(&sh.go, 0, FALSE);
        else
          ASSERT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        EXPECT_NE(RealWork(kLongWork / 40), 0u);  // real time in which a woken actor beside it would act
        sh.note("waker");
        if (hand_over == HandOver::Pause)
          KeYieldProcessor();  // the woken actor runs until it blocks again
        else
          KeWaitForSingleObject(&sh.done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(sh.log, (std::vector<std::string>{"waker", "woken"})) << "round " << r;
        if (hand_over == HandOver::Pause)
          EXPECT_EQ(KeReadStateEvent(&sh.done), 1) << "it ran to its end during the pause";
        KeClearEvent(&sh.done);
      }
      worker.join();
    }
  }
}

// An actor that waits in the host for a thread outside the machine (a join of a std::thread) while that
// thread waits for the machine breaks the rule of quiescence.h: the keeper takes the token from it once it
// finds it asleep there, the others go on, and it queues for the token again at its next hand-over point.
TEST(Quiescence, AnActorAsleepInTheHostLosesTheTokenToTheReadyOnes) {
  // What the keeper reported (it reports on its own thread, no actor, just after the others went on).
  static std::mutex reported_mu;
  static std::string reported;
  static std::atomic<int> reports{0};
  reports = 0;
  const auto before = Quiescence::revoked_in_process();
  const auto harness = Quiescence::on_fallback([](const char* line) {
    {
      std::lock_guard lk(reported_mu);
      reported = line;
    }
    reports++;
    reports.notify_all();
  });
  Kernel k(TwoProcessors());
  k.quiescence().until_running_at_most(1);
  std::atomic<bool> ran{false};
  KDPC dpc;
  KeInitializeDpc(
      &dpc, [](PKDPC, PVOID ctx, PVOID, PVOID) { static_cast<std::atomic<bool>*>(ctx)->store(true); }, &ran);
  KeSetTargetProcessorDpc(&dpc, 1);
  std::thread outside([&] {
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    while (!ran) KeYieldProcessor();  // waits, outside the machine, for the ready actors to have run
  });
  outside.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(k.quiescence().revoked(), 1u);
  EXPECT_EQ(Quiescence::revoked_in_process(), before + 1);
  EXPECT_NE(k.quiescence().describe().find("adrift"), std::string::npos) << k.quiescence().describe();
  KeYieldProcessor();
  EXPECT_EQ(k.quiescence().describe().find("adrift"), std::string::npos) << k.quiescence().describe();
  // The report names the holder it was taken from and why.
  reports.wait(0);
  Quiescence::on_fallback(harness);
  EXPECT_EQ(reports.load(), 1);
  std::lock_guard lk(reported_mu);
  EXPECT_NE(reported.find("from actor '"), std::string::npos) << reported;
  EXPECT_NE(reported.find("asleep in the host"), std::string::npos) << reported;
}

}  // namespace

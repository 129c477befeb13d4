// The driver-wide lock as the module takes it: recursion, contention between threads, the hand-off race
// of a releaser and two acquirers, the drain on the virtual clock, the light operations after a heavy
// one, the two-heads rule, the locked activity word, and window deletion with the lock stepped out of.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "gdi/region.h"
#include "gdi/window.h"
#include "qs_lock.h"
#include "win/ob.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;

// Synchronization events whose waits the test can watch: a test knows a thread is parked in the lock
// before it goes on, without sleeping.
struct WatchedEvents {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;
  int waiting = 0;
  int sets = 0;
  int waits = 0;
};
WatchedEvents* g_events = nullptr;

LONG WatchedSet(PVOID) {
  std::lock_guard lk(g_events->mu);
  ++g_events->sets;
  g_events->signalled = true;
  g_events->cv.notify_all();
  return 0;
}

BOOLEAN WatchedWait(PVOID, PLARGE_INTEGER) {
  std::unique_lock lk(g_events->mu);
  ++g_events->waits;
  ++g_events->waiting;
  g_events->cv.notify_all();
  g_events->cv.wait(lk, [] { return g_events->signalled; });
  g_events->signalled = false;  // a synchronization event wakes one waiter
  --g_events->waiting;
  return TRUE;
}

class Lock : public HalvicorTest {
 protected:
  Lock() {
    g_events = &events;
    record.ulOwner = MP_SYNC_NO_OWNER;
    record.ulThree = MP_SYNC_LAYOUT;
    record.pfnSet = &WatchedSet;
    record.pfnWait = &WatchedWait;
  }
  ~Lock() override { g_events = nullptr; }

  void WaitUntilParked(int n) {
    std::unique_lock lk(events.mu);
    events.cv.wait(lk, [&] { return events.waiting >= n; });
  }
  // Until a thread is parked in the lock, or `instead` has been raised (with Raise) because it got in.
  void WaitUntilParkedOr(const std::atomic<bool>& instead) {
    std::unique_lock lk(events.mu);
    events.cv.wait(lk, [&] { return events.waiting >= 1 || instead; });
  }
  void Raise(std::atomic<bool>& flag) {
    std::lock_guard lk(events.mu);
    flag = true;
    events.cv.notify_all();
  }
  void WaitFor(const std::atomic<bool>& flag) {
    std::unique_lock lk(events.mu);
    events.cv.wait(lk, [&] { return flag.load(); });
  }
  ULONG_PTR Me() { return reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()); }

  WatchedEvents events;
  MP_SYNC_BLOCK record{};
};

TEST_F(Lock, NestedAcquiresOnTheOwningThreadNeedAsManyReleases) {
  for (int i = 1; i <= 3; ++i) {
    QS_AcquireDriverLock(&record);
    EXPECT_EQ(record.lLockCount, i);
    EXPECT_EQ(record.lRecursion, i);
    EXPECT_EQ(record.ulOwner, Me());
  }
  QS_ReleaseDriverLock(&record);
  QS_ReleaseDriverLock(&record);
  EXPECT_EQ(record.ulOwner, Me());
  EXPECT_EQ(record.lLockCount, 1);
  QS_ReleaseDriverLock(&record);
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ulOwner, MP_SYNC_NO_OWNER);
  EXPECT_EQ(events.waits + events.sets, 0) << "no contention, no event";
}

TEST_F(Lock, ASecondThreadWaitsForTheHandOver) {
  QS_AcquireDriverLock(&record);
  std::atomic<bool> got{false};
  ULONG_PTR other_thread = 0;
  std::thread t([&] {
    QS_AcquireDriverLock(&record);
    other_thread = reinterpret_cast<ULONG_PTR>(PsGetCurrentThread());
    EXPECT_EQ(record.ulOwner, other_thread);
    got = true;
    QS_ReleaseDriverLock(&record);
  });
  WaitUntilParked(1);
  EXPECT_FALSE(got);
  EXPECT_EQ(record.lLockCount, 2);
  QS_ReleaseDriverLock(&record);
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(events.sets, 1);
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ulOwner, MP_SYNC_NO_OWNER);
}

// A releaser has marked the lock free but not yet counted itself out when a second thread arrives; a
// third arrives after the hand-off. The second must wait for the releaser's hand-off instead of taking
// a lock that looks free, or the hand-off would later admit the third while the second holds the lock.
TEST_F(Lock, AnAcquirerArrivingDuringARelease) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  auto critical = [&] {
    int n = ++inside;
    most = std::max(most.load(), n);
    --inside;
  };
  // The releaser (this thread) holds the lock and runs the first half of its release by hand.
  QS_AcquireDriverLock(&record);
  record.lRecursion = 0;
  std::atomic_ref<ULONG_PTR>(record.ulOwner).store(MP_SYNC_NO_OWNER);

  std::atomic<bool> second_in{false};
  std::atomic<bool> second_may_leave{false};
  std::thread second([&] {
    QS_AcquireDriverLock(&record);
    Raise(second_in);
    critical();
    second_may_leave.wait(false);
    critical();
    QS_ReleaseDriverLock(&record);
  });
  WaitUntilParkedOr(second_in);  // the second waits although the owner word says free
  EXPECT_FALSE(second_in);

  // The releaser counts itself out and, seeing a waiter, hands the lock over.
  if (std::atomic_ref<LONG>(record.lLockCount).fetch_sub(1) != 1) record.pfnSet(record.pvHandOffEvent);
  WaitFor(second_in);

  std::atomic<bool> third_in{false};
  std::thread third([&] {
    QS_AcquireDriverLock(&record);
    Raise(third_in);
    critical();
    QS_ReleaseDriverLock(&record);
  });
  WaitUntilParkedOr(third_in);  // the third waits for the second
  EXPECT_FALSE(third_in);
  second_may_leave = true;
  second_may_leave.notify_all();
  second.join();
  third.join();
  EXPECT_TRUE(third_in);
  EXPECT_EQ(most.load(), 1) << "never two holders";
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ulOwner, MP_SYNC_NO_OWNER);
  EXPECT_EQ(events.sets, 2);
}

// Drains and light operations on the engine's own events and the virtual clock.
class LockOnEngineEvents : public HalvicorTest {
 protected:
  LockOnEngineEvents() { EXPECT_TRUE(QS_InitModuleLockRecord(&record)); }
  ~LockOnEngineEvents() override { QS_FreeModuleLockRecord(&record); }
  MP_SYNC_BLOCK record{};
};

TEST_F(LockOnEngineEvents, TheFirstHeavyOperationDrainsAtMost51TimesThenRunsAnyway) {
  // A light operation stays in flight.
  EXPECT_FALSE(QS_BeginLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE));
  auto t0 = kernel.clock().now_ns();
  QS_BeginHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  auto slept = kernel.clock().now_ns() - t0;
  EXPECT_GE(slept, 5'100'000'000u);
  EXPECT_LT(slept, 5'200'000'000u);
  EXPECT_EQ(record.lHeavyDepth, 2);
  EXPECT_EQ(record.ullActivity, QS_WEIGHT_DRIVER_ESCAPE + QS_WEIGHT_PROCESS_CLEANUP);
  QS_EndHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  EXPECT_EQ(record.lHeavyDepth, 1) << "the first heavy operation leaves the depth at 1";
  EXPECT_EQ(record.lLightCountdown, 100);
  QS_EndLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE, FALSE);
  EXPECT_EQ(record.ullActivity, 0u);

  // A heavy operation within the countdown does not drain.
  t0 = kernel.clock().now_ns();
  QS_BeginHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  QS_EndHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  EXPECT_LT(kernel.clock().now_ns() - t0, 100'000'000u);
  EXPECT_EQ(record.lLockCount, 0);
}

TEST_F(LockOnEngineEvents, TheDrainSleepsOnceEvenWhenNothingIsInFlight) {
  EXPECT_EQ(QS_DrainActivity(&record), 1u);
  vMPAddActivity(&record.ullActivity, 1);
  EXPECT_EQ(QS_DrainActivity(&record), 51u);
}

TEST_F(LockOnEngineEvents, ExactlyOneHundredLightOperationsTakeTheLockAfterAHeavyOne) {
  EXPECT_FALSE(QS_BeginLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK)) << "quiet: no lock";
  QS_EndLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK, FALSE);
  QS_BeginHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  QS_EndHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  int locked = 0;
  for (int i = 0; i < 150; ++i) {
    BOOL b = QS_BeginLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK);
    if (b) {
      ++locked;
      EXPECT_EQ(record.ulOwner, reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()));
    }
    EXPECT_EQ(b, i < 100) << i;
    QS_EndLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK, b);
  }
  EXPECT_EQ(locked, 100);
  EXPECT_EQ(record.lHeavyDepth, 0);
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ullActivity, 0u);
}

TEST_F(LockOnEngineEvents, WhileTwoHeadsShowSurfacesLightOperationsAlwaysLock) {
  QS_EnterHeavySection(&record);
  EXPECT_EQ(record.lHeavyDepth, 2);
  for (int i = 0; i < 300; ++i) {
    BOOL b = QS_BeginLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK);
    ASSERT_TRUE(b) << i;
    QS_EndLightOperation(&record, QS_WEIGHT_WINDOW_CALLBACK, b);
  }
  EXPECT_EQ(record.lHeavyDepth, 2);
  // A heavy operation meanwhile does not drain and leaves the section's depth.
  auto t0 = kernel.clock().now_ns();
  QS_BeginHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  QS_EndHeavyOperation(&record, QS_WEIGHT_PROCESS_CLEANUP);
  EXPECT_LT(kernel.clock().now_ns() - t0, 100'000'000u);
  EXPECT_EQ(record.lHeavyDepth, 2);
  QS_LeaveHeavySection(&record);
  EXPECT_EQ(record.lHeavyDepth, 1);
  QS_LeaveHeavySection(&record);
  EXPECT_EQ(record.lHeavyDepth, 1) << "leave lowers only a depth of 2 or more";
  QS_EnterHeavySection(&record);
  EXPECT_EQ(record.lHeavyDepth, 2) << "enter at a depth above 0 adds 1";
}

TEST_F(LockOnEngineEvents, TheSectionFollowsTheNumberOfHeadsShowingASurface) {
  struct Step {
    ULONG before;
    ULONG after;
    LONG depth;
  };
  const Step steps[] = {{0, 1, 0}, {1, 2, 2}, {2, 2, 2}, {2, 1, 1}, {1, 0, 1}, {0, 2, 2}, {2, 0, 1}};
  for (Step s : steps) {
    QS_TrackHeadsShowing(&record, s.before, s.after);
    EXPECT_EQ(record.lHeavyDepth, s.depth) << s.before << " -> " << s.after;
  }
  EXPECT_EQ(record.lLockCount, 0);
}

TEST_F(LockOnEngineEvents, LightOperationsOnManyThreadsNeverLoseAnUpdate) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ULONGLONG w = t % 2 ? QS_WEIGHT_DRIVER_ESCAPE : ullMPActivityWeight(0x20000000, 0xFFFFFFFF);
      for (int i = 0; i < kRounds; ++i) {
        BOOL b = QS_BeginLightOperation(&record, w);
        QS_EndLightOperation(&record, w, b);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(record.ullActivity, 0u);
}

TEST_F(LockOnEngineEvents, ANestedWindowCallbackAddsOnlyTheCountStep) {
  EXPECT_EQ(QS_WindowCallbackWeight(&record), ullMPActivityWeight(0x20000020, 0));
  vMPAddActivity(&record.ullActivity, QS_WEIGHT_WINDOW_CALLBACK);
  EXPECT_EQ(QS_WindowCallbackWeight(&record), ullMPActivityWeight(0x20000000, 0));
  vMPAddActivity(&record.ullActivity, 0xFFFFFFFF);  // the low dword carries into the high one
  EXPECT_EQ(record.ullActivity, ullMPActivityWeight(0x20000020, 0xFFFFFFFF));
  vMPAddActivity(&record.ullActivity, 1);
  EXPECT_EQ(record.ullActivity, ullMPActivityWeight(0x20000021, 0));
  vMPSubtractActivity(&record.ullActivity, ullMPActivityWeight(0x20000021, 0));
  EXPECT_EQ(record.ullActivity, 0u);
}

// ---- window deletion ----

struct Seen {
  LONG depth = -1;
  LONG lock_count = -1;
  bool locked = false;
  ULONGLONG activity = 0;
  int calls = 0;
};
MP_SYNC_BLOCK* g_lock = nullptr;
Seen g_seen;

// The module's window callback as it takes the lock: a light operation with the window weight.
void WindowCallback(WNDOBJ*, FLONG fl) {
  if (fl != WOC_DELETE) return;
  ULONGLONG w = QS_WindowCallbackWeight(g_lock);
  BOOL b = QS_BeginLightOperation(g_lock, w);
  g_seen.calls++;
  g_seen.locked = b;
  g_seen.depth = g_lock->lHeavyDepth;
  g_seen.lock_count = g_lock->lLockCount;
  g_seen.activity = g_lock->ullActivity;
  QS_EndLightOperation(g_lock, w, b);
}

class WindowDeletion : public LockOnEngineEvents {
 protected:
  WindowDeletion() {
    g_lock = &record;
    g_seen = Seen{};
    HSURF h = EngCreateDeviceSurface(nullptr, SIZEL{200, 100}, BMF_32BPP);
    EngAssociateSurface(h, dev, 0);
    surf = h;
    pso = EngLockSurface(surf);
    engine.windows().set_window(hwnd, RECTL{10, 10, 50, 40}, sim::gdi::Region(RECTL{10, 10, 50, 40}));
    pwo = EngCreateWnd(pso, hwnd, &WindowCallback, WO_RGN_CLIENT, 0);
    engine.windows().flush_pending();
  }
  ~WindowDeletion() override {
    EngUnlockSurface(pso);
    EngDeleteSurface(surf);
    g_lock = nullptr;
  }
  HDEV dev = engine.create_device(nullptr, POINTL{0, 0});
  HSURF surf{};
  SURFOBJ* pso = nullptr;
  HWND hwnd = reinterpret_cast<HWND>(0x10010);
  WNDOBJ* pwo = nullptr;
};

TEST_F(WindowDeletion, DuringAHeavyEscapeTheCallbackTakesTheLockAndFindsTheDepthRaised) {
  ASSERT_NE(pwo, nullptr);
  ASSERT_NE(pwo, WNDOBJ_ALREADY_TRACKED);
  // The display driver's escape runs under the lock: a heavy operation with the escape weight.
  QS_BeginHeavyOperation(&record, QS_WEIGHT_DRIVER_ESCAPE);
  record.ulDriverLightWord = 0x1234;
  QS_DeleteWindowObject(&record, pwo);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.locked);
  EXPECT_GE(g_seen.depth, 1);
  EXPECT_EQ(g_seen.lock_count, 1) << "the escape stepped out of the lock";
  EXPECT_EQ(g_seen.activity, QS_WEIGHT_WINDOW_CALLBACK) << "the escape's weight was taken away meanwhile";
  // Afterwards the escape holds the lock again with its weight and the driver's word.
  EXPECT_EQ(record.ulOwner, reinterpret_cast<ULONG_PTR>(PsGetCurrentThread()));
  EXPECT_EQ(record.lLockCount, 1);
  EXPECT_EQ(record.ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
  EXPECT_EQ(record.ulDriverLightWord, 0x1234u);
  EXPECT_EQ(record.lLightCountdown, 100);
  QS_EndHeavyOperation(&record, QS_WEIGHT_DRIVER_ESCAPE);
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(engine.live_windows(), 0u);
}

TEST_F(WindowDeletion, ALightEscapeAtDepthZeroStepsOutOfItsWeightOnly) {
  BOOL b = QS_BeginLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE);
  ASSERT_FALSE(b);
  QS_DeleteWindowObject(&record, pwo);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_FALSE(g_seen.locked);
  EXPECT_EQ(g_seen.activity, QS_WEIGHT_WINDOW_CALLBACK);
  EXPECT_EQ(record.ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
  EXPECT_EQ(record.lLockCount, 0);
  QS_EndLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE, b);
}

// A light escape started without the lock; then another thread's heavy operation took the lock and
// raised the depth. The escape does not hold the lock, so it must not step out of it: it steps out of
// its weight only, and the window callback waits for the heavy operation like any light operation.
TEST_F(WindowDeletion, AnEscapeRunningWithoutTheLockNeverReleasesAnotherThreadsHold) {
  BOOL b = QS_BeginLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE);
  ASSERT_FALSE(b);
  std::atomic<bool> holds{false};
  std::atomic<bool> done{false};
  ULONG_PTR heavy_thread = 0;
  std::thread heavy([&] {
    QS_AcquireDriverLock(&record);  // a heavy operation of another head, its drain aside
    heavy_thread = record.ulOwner;
    std::atomic_ref<LONG>(record.lHeavyDepth).store(2);
    holds = true;
    holds.notify_all();
    // Until the window callback waits for the lock (or the deletion came back without waiting).
    while (std::atomic_ref<LONG>(record.lLockCount).load() < 2 && !done) std::this_thread::yield();
    if (std::atomic_ref<ULONG_PTR>(record.ulOwner).load() == heavy_thread) QS_ReleaseDriverLock(&record);
  });
  holds.wait(false);
  QS_DeleteWindowObject(&record, pwo);
  done = true;
  heavy.join();
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.locked) << "the callback took the lock after the heavy operation";
  EXPECT_EQ(g_seen.lock_count, 1);
  EXPECT_EQ(g_seen.activity, QS_WEIGHT_WINDOW_CALLBACK);
  EXPECT_EQ(record.ulOwner, MP_SYNC_NO_OWNER) << "the escape came back without the lock it never had";
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ullActivity, QS_WEIGHT_DRIVER_ESCAPE);
  QS_EndLightOperation(&record, QS_WEIGHT_DRIVER_ESCAPE, b);
  EXPECT_EQ(record.ullActivity, 0u);
}

TEST_F(WindowDeletion, AMarkedHeavyOperationStepsOutAndDrainsAgainOnReturn) {
  QS_BeginHeavyOperation(&record, QS_WEIGHT_MARKED_HEAVY);
  QS_DeleteWindowObject(&record, pwo);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(g_seen.locked) << "the depth was still 1";
  EXPECT_EQ(g_seen.lock_count, 1);
  EXPECT_EQ(record.lHeavyDepth, 2);
  EXPECT_EQ(record.ullActivity, QS_WEIGHT_MARKED_HEAVY);
  EXPECT_EQ(record.lLockCount, 1);
  QS_EndHeavyOperation(&record, QS_WEIGHT_MARKED_HEAVY);
  EXPECT_EQ(record.lLockCount, 0);
}

TEST_F(WindowDeletion, OutsideAnyBracketTheWindowIsDeletedPlainly) {
  QS_DeleteWindowObject(&record, pwo);
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_FALSE(g_seen.locked);
  EXPECT_EQ(record.lLockCount, 0);
  EXPECT_EQ(record.ullActivity, 0u);
}

}  // namespace

// Engine events: synchronization semantics, waits bounded in virtual time, and strict pointer checks.
#include <gtest/gtest.h>

#include <thread>

#include "gdi/testing.h"
#include "nt/actor.h"
#include "nt/clock.h"
#include "nt/dispatcher.h"
#include "nt/process.h"
#include "win/ob.h"

namespace {

using sim::gdi::testing::EngineTest;
using Events = EngineTest;

// A new event starts unset and resets itself when a wait takes it, so one set satisfies exactly
// one wait.
TEST_F(Events, ASetWakesOneWaitAndTheNextTimesOutInVirtualTime) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  ASSERT_NE(e->pKEvent, nullptr);
  // The return value is the state before the set, so 0 shows that creation left the event
  // unsignaled.
  EXPECT_EQ(EngSetEvent(e), 0);
  LARGE_INTEGER to;
  // A negative timeout is relative and counts 100 ns units: 500,000 x 100 ns is the 50,000,000 ns
  // checked on the clock below.
  to.QuadPart = -500'000;  // 50 ms
  EXPECT_TRUE(EngWaitForSingleObject(e, &to));
  auto t0 = kernel.clock().now_ns();
  EXPECT_FALSE(EngWaitForSingleObject(e, &to));  // consumed by the first wait
  EXPECT_GE(kernel.clock().now_ns() - t0, 50'000'000u);
  EXPECT_TRUE(EngDeleteEvent(e));
  EXPECT_EQ(engine.live_events(), 0u);
}

TEST_F(Events, AWaiterOnAnotherThreadIsWokenThroughTheKernelEvent) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  sim::nt::ActorThread t([&] {
    // Once the waiter is blocked, as the video port sets it.
    kernel.dispatcher().until_waiting(1);
    // Setting only after the wait has blocked exercises the wake-up itself; an earlier set would
    // let the wait return without blocking.
    KeSetEvent(e->pKEvent, 0, FALSE);
  });
  // A null timeout has no bound, so only the other thread's set can end this wait.
  EXPECT_TRUE(EngWaitForSingleObject(e, nullptr));
  // The thread reads e->pKEvent, so it must be finished before the event is deleted.
  t.join();
  EXPECT_TRUE(EngDeleteEvent(e));
}

TEST_F(Events, MappingNeedsALiveDeviceAndAUserEventAndEachKindIsReleasedItsOwnWay) {
  HDEV dev = engine.create_device(nullptr, POINTL{});
  EXPECT_EQ(EngMapEvent(nullptr, reinterpret_cast<HANDLE>(4), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(Refused("not a live device"));
  EXPECT_EQ(EngMapEvent(dev, reinterpret_cast<HANDLE>(0x44), nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(Refused("not an event handle"));

  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  // The refused unmap leaves the event live, which is why the delete after it still succeeds.
  EXPECT_FALSE(EngUnmapEvent(e));
  EXPECT_TRUE(Refused("EngDeleteEvent"));
  EXPECT_TRUE(EngDeleteEvent(e));
  EXPECT_FALSE(EngCreateEvent(nullptr));
}

TEST_F(Events, AUserEventOfTheCallingProcessMapsToItsKernelEvent) {
  HDEV dev = engine.create_device(nullptr, POINTL{});
  auto& processes = kernel.processes();
  std::uint32_t app = processes.create("APP.EXE", 0);
  HANDLE h = nullptr;
  ASSERT_EQ(processes.create_event(app, SynchronizationEvent, false, u"", &h), STATUS_SUCCESS);
  EXPECT_EQ(EngMapEvent(dev, h, nullptr, nullptr, nullptr), nullptr);  // not a handle of the system process
  PEVENT e;
  {
    sim::nt::ProcessScope in(app);
    e = EngMapEvent(dev, h, nullptr, nullptr, nullptr);
  }
  ASSERT_NE(e, nullptr) << engine.last_refusal();
  // reference_event takes a reference of its own, which ObDereferenceObject gives back once the
  // pointers have been compared.
  PKEVENT user = processes.reference_event(app, h);
  EXPECT_EQ(e->pKEvent, user);
  ObDereferenceObject(user);
  EngSetEvent(e);
  EXPECT_EQ(KeReadStateEvent(e->pKEvent), 1);
  // A refused delete leaves the mapping intact for the wait and the unmap below.
  EXPECT_FALSE(EngDeleteEvent(e));
  EXPECT_TRUE(Refused("EngUnmapEvent"));
  // The mapping keeps the event alive after the application closes its handle.
  EXPECT_TRUE(processes.close_handle(app, h));
  // The signal from EngSetEvent is still there, since reading the state does not consume it, so
  // this unbounded wait returns at once.
  EXPECT_TRUE(EngWaitForSingleObject(e, nullptr));
  EXPECT_TRUE(EngUnmapEvent(e));
  EXPECT_EQ(engine.live_events(), 0u);
}

TEST_F(Events, UsingADeletedEventStops) {
  PEVENT e = nullptr;
  ASSERT_TRUE(EngCreateEvent(&e));
  EXPECT_TRUE(EngDeleteEvent(e));
  // A death test runs its statement in a child process, so the parent survives to make the second
  // check on the same deleted event.
  EXPECT_DEATH(EngSetEvent(e), "not a live engine event");
  EXPECT_DEATH(EngDeleteEvent(e), "not a live engine event");
}

}  // namespace

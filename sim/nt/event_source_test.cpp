// Event sources: device models whose timed events the kernel raises as virtual time reaches them.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "nt/actor.h"
#include "nt/clock.h"
#include "nt/event_source.h"
#include "nt/event_sources.h"
#include "nt/kernel.h"
#include "win/ke.h"

namespace {

using sim::nt::ActorThread;
using sim::nt::Kernel;

// A device with a queue of event times; each event raised is recorded with the time it was run to, and
// may set a kernel event.
class ToySource : public sim::nt::EventSource {
 public:
  struct Raised {
    std::uint64_t at;
    std::uint64_t run_to;
    std::thread::id thread;
  };

  // Keeps the queue sorted, with equal times in the order they were added. The kernel is not told,
  // so a test that changes a registered source has to call event_source_changed itself.
  void schedule(std::uint64_t at) {
    std::lock_guard lk(mu_);
    auto it = due_.begin();
    while (it != due_.end() && *it <= at) ++it;
    due_.insert(it, at);
  }
  // Every `period` ns from `first` on, for ever.
  void set_period(std::uint64_t first, std::uint64_t period) {
    std::lock_guard lk(mu_);
    due_ = {first};
    period_ = period;
  }
  void signal_on_event(PRKEVENT e) { signal_ = e; }
  std::function<void()> during_run;

  std::uint64_t next_event_ns() override {
    std::lock_guard lk(mu_);
    return due_.empty() ? UINT64_MAX : due_.front();
  }
  void run_until(std::uint64_t now) override {
    // The flag is still set only if another run has not finished, which is how the tests detect
    // two runs at once.
    if (in_run_.exchange(true)) overlapped_ = true;
    // Called without mu_ held, so the callback may block or call into the kernel while other
    // threads still query the source.
    if (during_run) during_run();
    bool any = false;
    {
      std::lock_guard lk(mu_);
      runs_++;
      // One run catches up on every period passed: from 1000 with period 1000, a run to 3500
      // raises 1000, 2000 and 3000 and leaves 4000 queued. Appending keeps the order because a
      // periodic queue holds a single entry.
      while (!due_.empty() && due_.front() <= now) {
        std::uint64_t at = due_.front();
        due_.pop_front();
        raised_.push_back({at, now, std::this_thread::get_id()});
        if (period_) due_.push_back(at + period_);
        any = true;
      }
    }
    // Set after mu_ is released, and once per run however many events were raised.
    if (any && signal_) KeSetEvent(signal_, 0, FALSE);
    in_run_ = false;
  }

  std::vector<Raised> raised() const {
    std::lock_guard lk(mu_);
    return raised_;
  }
  unsigned runs() const {
    std::lock_guard lk(mu_);
    return runs_;
  }
  bool overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mu_;
  std::deque<std::uint64_t> due_;
  std::uint64_t period_ = 0;
  std::vector<Raised> raised_;
  unsigned runs_ = 0;
  PRKEVENT signal_ = nullptr;
  std::atomic<bool> in_run_{false}, overlapped_{false};
};

class EventSources : public ::testing::Test {
 protected:
  Kernel k;
  ToySource src;
  // src is declared after k and so destroyed before it; a source still registered must be removed
  // first, or the kernel would be left with a dangling pointer.
  void TearDown() override {
    if (k.event_sources().size()) k.remove_event_source(&src);
  }
};

TEST_F(EventSources, TimeMovedPastAnEventRunsItOnTheThreadThatMovedIt) {
  src.schedule(1000);
  src.schedule(5000);
  k.add_event_source(&src);
  k.clock().advance(999);
  EXPECT_TRUE(src.raised().empty());
  KeStallExecutionProcessor(1);  // to 1999 ns: past the first event only
  auto r = src.raised();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].at, 1000u);
  EXPECT_EQ(r[0].run_to, 1999u);
  EXPECT_EQ(r[0].thread, std::this_thread::get_id());
  // Reaches 4999 ns, one short of the second event, so the next single nanosecond must raise it.
  k.clock().advance(3000);
  EXPECT_EQ(src.raised().size(), 1u);
  k.clock().advance(1);
  EXPECT_EQ(src.raised().size(), 2u);
}

TEST_F(EventSources, AnEventMovedEarlierIsRunOnceTheSourceSaysSo) {
  src.schedule(1'000'000);
  k.add_event_source(&src);
  src.schedule(500);  // the device reprogrammed: an earlier event
  k.event_source_changed(&src);
  k.clock().advance(499);
  EXPECT_TRUE(src.raised().empty());
  k.clock().advance(1);
  ASSERT_EQ(src.raised().size(), 1u);
  EXPECT_EQ(src.raised()[0].at, 500u);
}

TEST_F(EventSources, AQuietMachineJumpsToEachEventBeforeATimeOut) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  src.set_period(16'000'000, 16'000'000);  // a frame every 16 ms
  k.add_event_source(&src);
  LARGE_INTEGER to;
  to.QuadPart = -1'000'000;  // 100 ms
  // No other actor is there to run, so this wait makes the machine quiet and time jumps from event
  // to event. Frames fall at 16, 32, 48, 64, 80 and 96 ms; the next, at 112 ms, is past the
  // time-out.
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &to), STATUS_TIMEOUT);
  EXPECT_EQ(k.clock().now_ns(), 100'000'000u);
  auto r = src.raised();
  ASSERT_EQ(r.size(), 6u);
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].at, 16'000'000u * (i + 1));
    EXPECT_EQ(r[i].run_to, r[i].at) << "an event is raised at its own time";
  }
}

TEST_F(EventSources, AnEventThatSignalsEndsATimedWaitAtItsTime) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  src.signal_on_event(&done);
  src.schedule(200'000'000);
  k.add_event_source(&src);
  LARGE_INTEGER to;
  to.QuadPart = -10'000'000;  // 1 s
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &to), STATUS_SUCCESS);
  // The clock stands at the event's 200 ms, not at the 1 s limit, so the signal ended the wait.
  EXPECT_EQ(k.clock().now_ns(), 200'000'000u);
}

TEST_F(EventSources, OneSourceNeverRunsOnTwoThreadsAtOnceAndLosesNoEvent) {
  src.set_period(1000, 1000);
  k.add_event_source(&src);
  std::vector<std::thread> tickers;
  for (int t = 0; t < 3; ++t)
    tickers.emplace_back([&] {
      // Three threads each move time by 20'000 steps of 50 ns, 3'000'000 ns together, so exactly
      // 3000 events must be raised, in order and without gaps.
      for (int i = 0; i < 20'000; ++i) k.clock().advance(50);
    });
  for (auto& t : tickers) t.join();
  k.clock().check();
  EXPECT_FALSE(src.overlapped());
  const std::uint64_t now = k.clock().now_ns();
  EXPECT_EQ(now, 3u * 20'000 * 50);
  auto r = src.raised();
  ASSERT_EQ(r.size(), now / 1000);
  for (std::size_t i = 0; i < r.size(); ++i) ASSERT_EQ(r[i].at, 1000 * (i + 1));
}

TEST_F(EventSources, RemovalWaitsForARunInProgressAndASourceMayRemoveItself) {
  // The run stays in its source, pausing (as an interrupt service polling a chip does), until released.
  std::atomic<bool> entered{false}, release{false}, finished{false};
  src.during_run = [&] {
    entered = true;
    while (!release) KeYieldProcessor();
    finished = true;
  };
  src.schedule(100);
  k.add_event_source(&src);
  ActorThread runner([&] { k.clock().advance(100); }, "runner");
  while (!entered) KeYieldProcessor();
  std::atomic<bool> finished_before_return{false}, returned{false};
  ActorThread remover(
      [&] {
        k.remove_event_source(&src);
        // Sampled right after the removal returns: had it not waited for the run, this would store
        // false.
        finished_before_return = finished.load();
        returned = true;
      },
      "remover");
  for (int i = 0; i < 100; ++i) KeYieldProcessor();  // a removal that does not wait returns meanwhile
  EXPECT_FALSE(returned) << "the removal returned during the run";
  release = true;
  runner.join();
  remover.join();
  EXPECT_TRUE(finished_before_return);
  EXPECT_EQ(k.event_sources().size(), 0u);

  ToySource self;
  self.schedule(200);
  // The source removes itself from inside its own run, where waiting for that run to end would
  // never return.
  self.during_run = [&] { k.remove_event_source(&self); };
  k.add_event_source(&self);
  k.clock().advance(100);
  EXPECT_EQ(self.raised().size(), 1u);
  EXPECT_EQ(k.event_sources().size(), 0u);
  // The source has an event due again, but time passing it must leave the raised count at one.
  self.schedule(300);
  k.clock().advance(1000);
  EXPECT_EQ(self.raised().size(), 1u) << "a removed source is not run again";
}

}  // namespace

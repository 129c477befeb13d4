// Virtual time. Nothing in the simulated PC waits for real time: stalls advance this clock, every
// register access, counter read and processor pause adds a fixed quantum (so a polling loop always sees
// time pass), and when every thread of the machine is blocked the kernel moves it to the next thing due.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>

namespace sim::nt {

class Clock {
 public:
  Clock(std::uint64_t quantum_ns, std::uint64_t perf_frequency);

  std::uint64_t now_ns() const { return now_.load(std::memory_order_acquire); }
  // Moves time forward (never back) and runs whatever became due, on the calling thread.
  void advance(std::uint64_t ns);
  void advance_to(std::uint64_t ns);
  // One quantum: a register access, a performance-counter read, a pause.
  void tick() { advance(quantum_ns_.load(std::memory_order_relaxed)); }

  std::uint64_t quantum_ns() const { return quantum_ns_.load(std::memory_order_relaxed); }
  void set_quantum_ns(std::uint64_t q) { quantum_ns_.store(q, std::memory_order_relaxed); }

  std::uint64_t perf_frequency() const { return perf_frequency_; }
  // Counter value at the current time (does not tick; the service that reads it does).
  std::uint64_t perf_counter() const;

  // 100 ns units since 1601-01-01: boot is fixed at 2002-01-01 00:00:00 UTC.
  std::uint64_t system_time() const;

  // Changes whenever time moves (a sign of progress for diagnostics).
  std::uint64_t activity() const { return now_ns(); }

  // Alarms: the parts of the kernel that act at points in time (event sources, the timer list and timed
  // waits), registered at boot in the order they run when several fall due at once. `fire(now)` runs,
  // outside any clock lock, on the thread that moved time to or past the alarm's point.
  static constexpr unsigned kMaxAlarms = 4;
  unsigned add_alarm(std::function<void(std::uint64_t now)> fire);
  // UINT64_MAX: none. Only stores; call check() once out of any lock.
  void set_alarm(unsigned id, std::uint64_t at);
  // The earliest alarm (UINT64_MAX: none).
  std::uint64_t next_alarm() const;
  void check() { maybe_fire(now_ns()); }
  // For the keeper of a quiet machine: runs only the first alarm (in registration order) that is due
  // now, false when none is; and moves time without running anything.
  bool fire_first_due();
  void jump_to(std::uint64_t ns);
  // Called (with whatever lock the caller of set_alarm holds) when an alarm moves earlier.
  void set_alarm_lowered_hook(std::function<void()> hook) { lowered_ = std::move(hook); }
  // Stops every alarm for good (shut-down): nothing fires any more.
  void clear_alarms();

 private:
  struct Alarm {
    std::atomic<std::uint64_t> at{UINT64_MAX};
    std::function<void(std::uint64_t)> fire;
  };
  // Inline: every tick runs it.
  void maybe_fire(std::uint64_t now) {
    unsigned n = alarm_count_.load(std::memory_order_acquire);
    for (unsigned i = 0; i < n; ++i)
      if (now >= alarms_[i].at.load(std::memory_order_acquire)) alarms_[i].fire(now);
  }

  // Below kFastTop, concurrent steps of at most kFastStep cannot carry time past its end.
  static constexpr std::uint64_t kFastTop = UINT64_MAX / 2, kFastStep = std::uint64_t(1) << 32;
  // Up to this frequency, seconds times the frequency and the rest of a second times it fit 64 bits.
  static constexpr std::uint64_t kSplitFrequencyLimit = UINT64_MAX / 1'000'000'000ull;

  std::atomic<std::uint64_t> now_{0};
  std::atomic<std::uint64_t> quantum_ns_;
  std::uint64_t perf_frequency_;
  std::array<Alarm, kMaxAlarms> alarms_;
  std::atomic<unsigned> alarm_count_{0};
  std::atomic<bool> stopped_{false};
  std::function<void()> lowered_;
};

}  // namespace sim::nt

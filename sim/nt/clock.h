// Virtual time. Nothing in the simulated PC waits for real time: stalls and sleeps advance this clock,
// and every register access, counter read and processor pause adds a fixed quantum, so a polling loop
// always sees time pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace sim::nt {

class Clock {
 public:
  Clock(std::uint64_t quantum_ns, std::uint64_t perf_frequency);

  std::uint64_t now_ns() const { return now_.load(std::memory_order_acquire); }
  // Moves time forward (never back) and fires whatever became due.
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

  // Count of changes of state anywhere in the kernel (time moving, events set, DPCs queued); a timed
  // wait uses it to tell a system that is still working from one that has gone quiet.
  std::uint64_t activity() const { return activity_.load(std::memory_order_acquire); }
  void note_activity() { activity_.fetch_add(1, std::memory_order_acq_rel); }

  // The one deadline observer (the timer list). It is called, outside any clock lock, whenever time
  // reaches or passes the deadline it last asked for.
  void set_deadline_observer(std::function<void(std::uint64_t now)> fire);
  void set_deadline(std::uint64_t ns);  // UINT64_MAX: none. Only stores; call check() once out of any lock.
  void check() { maybe_fire(now_ns()); }

 private:
  void maybe_fire(std::uint64_t now);

  std::atomic<std::uint64_t> now_{0};
  std::atomic<std::uint64_t> quantum_ns_;
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<std::uint64_t> deadline_{UINT64_MAX};
  std::uint64_t perf_frequency_;
  std::function<void(std::uint64_t)> fire_;
};

}  // namespace sim::nt

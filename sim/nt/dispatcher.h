// Dispatcher objects: events, timers, and the waits on them (threads and processes are waitable too,
// through their headers). One lock guards every object's signal state, as in the real kernel.
//
// A wait without time-out blocks for real until signalled. A timed wait blocks for real while the
// system is still doing something (the clock's activity count moves); once the system has been quiet
// for one wait slice of real time, the clock jumps to the wait's deadline and the wait times out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "win/ke.h"

namespace sim::nt {

class Clock;
class Cpu;

class Dispatcher {
 public:
  Dispatcher(Clock& clock, Cpu& cpu, unsigned wait_slice_us);
  ~Dispatcher();

  void init_event(KEVENT* e, EVENT_TYPE type, bool state);
  // Header of a waitable object of the kernel's own (threads, processes, engine events).
  void init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state);
  LONG set(DISPATCHER_HEADER* h, LONG state = 1);  // returns the previous state; wakes waiters
  LONG reset(DISPATCHER_HEADER* h);
  LONG read(const DISPATCHER_HEADER* h);

  // timeout_100ns: nullopt waits for ever; negative relative, positive absolute system time, 0 polls.
  NTSTATUS wait_any(DISPATCHER_HEADER* const* objs, ULONG count, bool wait_all, std::optional<LONGLONG> timeout_100ns);
  NTSTATUS wait(DISPATCHER_HEADER* h, std::optional<LONGLONG> timeout_100ns) { return wait_any(&h, 1, false, timeout_100ns); }

  // Timers (due: negative relative, positive absolute, in 100 ns units).
  void init_timer(KTIMER* t, TIMER_TYPE type);
  bool set_timer(KTIMER* t, LONGLONG due_100ns, LONG period_ms, KDPC* dpc);
  bool cancel_timer(KTIMER* t);
  std::size_t timers_pending() const;

  // Virtual nanoseconds for a 100 ns time-out value (relative or absolute), from now.
  std::uint64_t deadline_of(LONGLONG t_100ns) const;

  void shutdown();

 private:
  bool satisfied(DISPATCHER_HEADER* h) const;
  void consume(DISPATCHER_HEADER* h);
  void fire_timers(std::uint64_t now);
  void arm_locked();

  Clock& clock_;
  Cpu& cpu_;
  unsigned slice_us_;
  mutable std::mutex mu_;  // signal states
  std::condition_variable cv_;
  mutable std::mutex tmu_;  // timer list
  std::multimap<std::uint64_t, KTIMER*> timers_;
  unsigned alarm_;
  bool stopping_ = false;
};

}  // namespace sim::nt

// Dispatcher objects: events, timers, and the waits on them (threads and processes are waitable too,
// through their headers). One lock guards every object's signal state, as in the real kernel.
//
// A wait is satisfied at the moment an object it waits for is signalled: the signaller consumes a
// synchronization object on the waiter's behalf and counts the waiter running again, so resetting an
// event right after setting it still releases every thread that was waiting when it was set, and the
// machine never looks quiet while a released waiter has yet to run. A timed wait ends with a time-out
// when virtual time reaches its deadline (by a thread moving time, or by the keeper of a quiet machine,
// see nt/quiescence.h); real time never ends a wait.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nt/quiescence.h"
#include "win/ke.h"

namespace sim::nt {

class Clock;
class Cpu;
struct Actor;

// A wait that ended with its time-out: when, who, and how long it had waited.
struct TimeOutRecord {
  std::uint64_t at_ns = 0;
  std::string thread;  // the waiting actor's name
  std::uint64_t waited_ns = 0;
  ULONG objects = 0;
  UCHAR first_type = 0;  // header type of the first object
};

class Dispatcher {
 public:
  Dispatcher(Clock& clock, Cpu& cpu);
  ~Dispatcher();

  void init_event(KEVENT* e, EVENT_TYPE type, bool state);
  // Header of a waitable object of the kernel's own (threads, processes, engine events).
  void init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state);
  LONG set(DISPATCHER_HEADER* h, LONG state = 1);  // returns the previous state; releases waiters
  LONG reset(DISPATCHER_HEADER* h);
  // Sets and resets at once: releases the current waiters and leaves the object not signalled.
  LONG pulse(DISPATCHER_HEADER* h);
  LONG read(const DISPATCHER_HEADER* h);

  // timeout_100ns: nullopt waits for ever; negative relative, positive absolute system time, 0 polls.
  NTSTATUS wait_any(DISPATCHER_HEADER* const* objs, ULONG count, bool wait_all, std::optional<LONGLONG> timeout_100ns);
  NTSTATUS wait(DISPATCHER_HEADER* h, std::optional<LONGLONG> timeout_100ns) { return wait_any(&h, 1, false, timeout_100ns); }
  // Sleeps until virtual time reaches the deadline (a wait on nothing).
  void delay_until(std::uint64_t deadline_ns);
  // Threads blocked in waits now.
  std::size_t waiting() const;
  // Returns once at least n threads are blocked in waits (or the dispatcher shuts down): for a thread that
  // must not act before others have reached their waits. The caller watches meanwhile: the other actors
  // run, but the machine does not move on.
  void until_waiting(std::size_t n);

  // Timers (due: negative relative, positive absolute, in 100 ns units).
  void init_timer(KTIMER* t, TIMER_TYPE type);
  bool set_timer(KTIMER* t, LONGLONG due_100ns, LONG period_ms, KDPC* dpc);
  bool cancel_timer(KTIMER* t);
  // Timers on the list; lock-free. Published once a fired timer has been delivered (signalled, its DPC
  // queued): whoever reads a count without it sees it signalled, and the firing thread done with it.
  std::size_t timers_pending() const { return pending_.load(std::memory_order_acquire); }

  // Virtual nanoseconds for a 100 ns time-out value (relative or absolute), from now.
  std::uint64_t deadline_of(LONGLONG t_100ns) const;

  // Waits that ended with their time-out, oldest first (the last kTimeOutRecords), and how many did.
  static constexpr std::size_t kTimeOutRecords = 1024;
  std::vector<TimeOutRecord> timeouts() const;
  std::uint64_t timeout_count() const;

  void shutdown();

 private:
  struct Waiter {
    DISPATCHER_HEADER* const* objs = nullptr;
    ULONG count = 0;  // 0: a delay
    bool all = false;
    std::uint64_t start = 0, deadline = UINT64_MAX;
    std::optional<NTSTATUS> result;
    Actor* actor = nullptr;
    std::condition_variable cv;
    std::list<Waiter*>::iterator at;
  };
  std::optional<NTSTATUS> try_satisfy_locked(const Waiter& w);
  void release_locked(Waiter& w, NTSTATUS result);
  void signalled_locked(DISPATCHER_HEADER* h);
  void rearm_waits_locked();
  void expire(std::uint64_t now);
  void fire_timers(std::uint64_t now);
  void arm_timers_locked();
  NTSTATUS block_locked(std::unique_lock<std::mutex>& lk, Waiter& w);

  Clock& clock_;
  Cpu& cpu_;
  mutable std::mutex mu_;       // signal states and waiters
  std::list<Waiter*> waiters_;  // in the order they began to wait: released in that order
  WaitList watchers_;  // until_waiting's callers
  mutable std::mutex tmu_;      // timer list
  std::multimap<std::uint64_t, KTIMER*> timers_;
  std::atomic<std::size_t> pending_{0};  // timers_.size(), stored under tmu_
  unsigned timer_alarm_ = 0, wait_alarm_ = 0;
  std::deque<TimeOutRecord> timeouts_;
  std::uint64_t timeout_count_ = 0;
  bool stopping_ = false;
};

}  // namespace sim::nt

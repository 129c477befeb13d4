// Quiescence: the kernel knows every thread that can act on the machine (its actors) and moves the clock
// only when all of them are blocked, never because real time passed.
//
// Actors are the threads the kernel creates (system threads, the DPC dispatchers) and the threads that
// drive a machine from outside (the thread that boots the kernel, and threads a test or the front end
// starts through ActorThread or marks with ActorGuard, see nt/actor.h). An actor is running unless it is
// blocked in a kernel wait: a dispatcher wait, a DPC dispatcher with nothing to run, a join of an actor
// thread, a sim::nt::Mutex. Whoever makes a blocked actor's wait come true counts it as running again at
// that moment, under the lock that guards what it waits for, so there is no instant at which a thread
// that is about to run looks blocked (a DPC just queued, an event just set, a mutex just handed over).
//
// When the running count reaches zero, the keeper (a thread of the kernel, not an actor) runs what is due
// in phases: the first alarm due at the current time (device events, then timers, then time-outs), and
// only once the machine is quiet again the next; with nothing due it moves time to the earliest alarm.
// So at one virtual time, device events come first, then timers with the DPCs they queue, then the
// time-outs of waits that nothing satisfied, in the same order on every host.
//
// The rule for blocking outside the kernel: a thread blocked on a host lock or condition (a std::mutex of
// the simulator) still counts as running. That is right for a short critical section, whose holder is
// running too; a simulator lock that may be held across a kernel wait must be a sim::nt::Mutex, and a
// thread that waits for another thread joins it through ActorThread. A machine kept from moving on by a
// thread that is blocked outside the kernel gets a warning on stderr naming the running actors, once it has
// waited a while for real (the clock still does not move): that names the thread to fix.
//
// Threads that are not actors are not counted: they may use the kernel, but a machine whose actors are
// all blocked moves on without waiting for them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "nt/host_threads.h"

namespace sim::nt {

class Clock;
class Quiescence;

// One thread that can act on the machine.
struct Actor {
  Quiescence* owner = nullptr;
  std::string name;
  bool blocked = false;  // guarded by the owner's lock
};

class Quiescence {
 public:
  explicit Quiescence(Clock& clock);
  ~Quiescence();
  Quiescence(const Quiescence&) = delete;
  Quiescence& operator=(const Quiescence&) = delete;

  // ---- actors ----
  // A new actor, counted running from now on: the creator of a thread enrolls it before starting it.
  Actor* enroll(std::string name);
  // The calling thread is `a` from now on (the first thing the new thread does).
  static void adopt(Actor* a);
  // The actor is gone (its thread ends, or a guard goes out of scope). The calling thread is no longer
  // an actor if it was `a`.
  void leave(Actor* a);
  // The calling thread's actor in the booted kernel, or null.
  static Actor* current();

  // ---- blocking ----
  // Both are called under the lock that guards what the actor waits for; null actors are ignored.
  static void block(Actor* a);  // the actor sleeps until woken
  static void wake(Actor* a);   // its wait has come true: it counts as running again now

  // An alarm of the clock moved earlier: a quiet machine looks at it again.
  void poke();

  // ---- what tests and diagnostics read ----
  std::size_t running() const;
  // Returns once at most n actors run (or the keeper stops): a host wait, so an actor that calls it stays
  // counted among them.
  void until_running_at_most(std::size_t n);
  // The calling thread is the machine's only running actor (no lock: a hint that may be stale by the
  // time it is used, which only makes a lone pause take one quantum).
  static bool alone();
  // Waits (a host wait: the caller stays counted running) until every other running actor is blocked or
  // settling too, so that what runs beside the caller in real time (a DPC, a thread it woke) is over
  // before the caller decides how far its pause moves the clock; true when the caller is then the only
  // running actor. Not for a thread at DISPATCH_LEVEL or above. An actor that stays running for
  // kSettleLimit of real time is held in a host wait (perhaps for the caller): the wait gives up, and
  // later calls do not wait again until an actor blocks, wakes, comes or goes.
  static bool settle();
  static constexpr std::chrono::milliseconds kSettleLimit{250};
  std::size_t actors() const;
  std::uint64_t jumps() const;   // times the keeper moved the clock
  std::string describe() const;  // every actor and whether it runs

  // Stops the keeper (shut-down); the clock no longer moves by itself.
  void shutdown();

 private:
  void keeper();
  void became_quiet_locked();
  std::string describe_locked() const;

  Clock& clock_;
  const std::uint64_t serial_;
  mutable std::mutex mu_;
  std::condition_variable keeper_cv_;
  std::condition_variable watch_cv_;  // until_running_at_most's callers
  std::size_t watchers_ = 0;
  std::size_t settling_ = 0;  // running actors waiting in settle()
  bool stuck_ = false;         // the last settle() gave up, at changes_ == stuck_at_
  std::uint64_t stuck_at_ = 0;
  std::list<Actor> actors_;
  std::size_t running_ = 0;
  std::atomic<std::size_t> running_now_{0};  // running_, readable without the lock
  std::uint64_t changes_ = 0;  // blocks, wakes, arrivals and departures (for the stall warning)
  bool due_ = false;           // the machine went quiet or an alarm moved since the keeper last looked
  bool stopping_ = false;
  std::uint64_t jumps_ = 0;
  HostThread keeper_;

  friend struct QuiescenceAccess;
};

// Actors of the machine waiting, under a lock of their own, for a condition that other threads make true
// under the same lock. Each waiter counts as blocked while it sleeps; wake_all counts every one running
// again (each then checks its condition and may sleep again).
class WaitList {
 public:
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred done) {
    while (!done()) sleep(lk, nullptr);
  }
  // The same with a bound in real time (shut-down only); the condition's value at the end.
  template <class Pred, class Clock, class Duration>
  bool wait_until(std::unique_lock<std::mutex>& lk, const std::chrono::time_point<Clock, Duration>& until, Pred done) {
    while (!done()) {
      if (!sleep(lk, [&](std::condition_variable& cv) { return cv.wait_until(lk, until) != std::cv_status::timeout; }))
        return done();
    }
    return true;
  }
  void wake_all();
  bool empty() const { return sleepers_.empty(); }
  std::size_t size() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Actor* actor;
    bool woken = false;
  };
  template <class Wait>
  bool sleep(std::unique_lock<std::mutex>& lk, Wait wait) {
    Sleeper s{Quiescence::current()};
    sleepers_.push_back(&s);
    Quiescence::block(s.actor);
    while (!s.woken) {
      if constexpr (std::is_same_v<Wait, std::nullptr_t>) {
        cv_.wait(lk);
      } else if (!wait(cv_) && !s.woken) {
        std::erase(sleepers_, &s);
        Quiescence::wake(s.actor);
        return false;
      }
    }
    return true;
  }

  std::vector<Sleeper*> sleepers_;
  std::condition_variable cv_;
};

}  // namespace sim::nt

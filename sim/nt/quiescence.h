// Quiescence: the kernel knows every thread that can act on the machine (its actors), lets one of them act
// at a time, and moves the clock only when all of them are blocked, never because real time passed.
//
// Actors are the threads the kernel creates (system threads, the DPC dispatchers) and the threads that
// drive a machine from outside (the thread that boots the kernel, a program's main thread, and threads a
// test or the front end starts through ActorThread or marks with ActorGuard, see nt/actor.h).
//
// The run token. An actor acts on the machine only while it holds the token; the others are ready (they
// want it), blocked in a kernel wait, or watching (see below). The holder hands it over only at points of
// its own:
//   - a kernel wait that blocks (a dispatcher wait, a DPC dispatcher with nothing to run, a join of an
//     actor thread, a sim::nt::Mutex): the token goes to the first ready actor;
//   - a processor pause (KeYieldProcessor, the pause instruction) and a contended lock of the kernel: the
//     ready actors go first, the pausing one queues behind them (at any interrupt level: a processor
//     spinning at DISPATCH_LEVEL for another one's DPC lets it run);
//   - its end.
// Ready actors get the token in the order they became ready: an actor whose wait came true (counted so by
// whoever made it true, under the lock that guards what it waited for), a new actor (enrolled by its
// creator before its thread starts), an actor that paused. Every hand-over, and every order, follows from
// what the holder did, so two runs of one machine take the same steps whatever the host's load, and the
// processors of the machine still interleave (a DPC runs between two pauses of a thread on another
// processor, in the machine's terms beside it).
//
// Time. When no actor holds the token, none is ready and none is watching, the keeper (a thread of the
// kernel, not an actor) takes the token and runs what is due in phases: the first alarm due at the
// current time (device events, then timers, then time-outs), then hands the token to the actors that
// woke, and only once the machine is quiet again the next phase; with nothing due it moves time to the
// earliest alarm. So at one virtual time, device events come first, then timers with the DPCs they queue,
// then the time-outs of waits that nothing satisfied, in the same order on every host.
//
// Watching: a thread that waits for other actors to reach a state (Dispatcher::until_waiting,
// until_running_at_most) gives up the token but keeps the machine from moving on: time does not move while
// it watches, and it is ready again whenever what it watches changes.
//
// What must not be done: an actor holding the token waits in the host (a std::mutex, a condition
// variable, a join of a host thread) for something only another actor can do, which cannot happen while
// it holds the token. So a simulator lock that may be held across a kernel wait or a pause is a
// sim::nt::Mutex (or is taken through TakeHostLock), and a thread that waits for another one joins it
// through ActorThread, and a thread that spins for another actor's work pauses (KeYieldProcessor) as it
// spins. A holder that breaks this rule would stop the machine for good; instead the keeper takes the token
// from a holder it finds stuck outside the machine while others wait for the token (asleep in the host
// with no progress for a while, or through kHostSpinLimit of its own processor time with no hand-over and
// no clock movement, which is taken for a spin) and lets the others go on; the stuck thread runs adrift,
// beside the holder, until its next hand-over point, where it queues for the token again. Code that keeps
// the rule is never found asleep, and spends that much processor time without touching the machine only in
// tests; a run that needed the keeper's look is not repeatable, as a thread outside the machine is not.
// So each taking is named on stderr and counted (revoked, revoked_in_process), and the test main fails the
// test it happened in (on_fallback).
//
// Threads that are not actors are not counted and take no token: they may use the kernel beside the
// holder, but a machine whose actors are all blocked moves on without waiting for them, and what they do
// is not part of the machine's repeatable order.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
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

// One thread that can act on the machine. Its state is guarded by the owner's lock.
struct Actor {
  enum class State { Ready, Running, Blocked, Watching };
  Quiescence* owner = nullptr;
  std::string name;
  State state = State::Ready;
  std::condition_variable granted;  // it got the token
  // Its host thread (set by adopt), for the keeper's look at a holder that makes no progress.
  int tid = 0;
  clockid_t cpu_clock{};
  bool has_cpu_clock = false;
  // Running without the token: the keeper took it from a holder stuck outside the machine; it queues
  // for it again at its next hand-over point.
  std::atomic<bool> adrift{false};
};

class Quiescence {
 public:
  explicit Quiescence(Clock& clock);
  ~Quiescence();
  Quiescence(const Quiescence&) = delete;
  Quiescence& operator=(const Quiescence&) = delete;

  // ---- actors ----
  // A new actor, ready from now on: the creator of a thread enrolls it before starting it.
  Actor* enroll(std::string name);
  // The calling thread is `a` from now on (the first thing the new thread does): returns once it holds
  // the token. Null: the thread is no actor any more.
  static void adopt(Actor* a);
  // The actor is gone (its thread ends, or a guard goes out of scope); the token, if it held it, goes to
  // the next. The calling thread is no longer an actor if it was `a`.
  void leave(Actor* a);
  // The calling thread's actor in the booted kernel, or null.
  static Actor* current();

  // ---- blocking ----
  // Both are called under the lock that guards what the actor waits for; null actors are ignored.
  static void block(Actor* a);  // the actor sleeps until woken; its token goes to the next
  static void wake(Actor* a);   // its wait has come true: it is ready again now
  // The same as block for a thread that watches other actors (time does not move meanwhile).
  static void watch(Actor* a);
  // After its wait came true, out of the wait's lock: returns once the actor holds the token again.
  static void resume(Actor* a);
  // The same from inside the wait's lock, which is let go meanwhile and held again on return.
  static void resume(Actor* a, std::unique_lock<std::mutex>& wait_lock) {
    if (!a) return;
    wait_lock.unlock();
    resume(a);
    wait_lock.lock();
  }

  // ---- pauses ----
  // The calling actor lets the ready actors go first (each runs until it blocks, pauses or ends) and
  // returns once it holds the token again; false (at once) when none was ready. An actor the keeper set
  // adrift queues for the token again here. A thread outside the machine waits in the host until each
  // actor ready when it called has had the token once.
  static bool yield();
  // The calling thread is the machine's only running actor: none is ready or watching, so nothing else
  // can act on the machine before the next alarm.
  static bool alone();

  // An alarm of the clock moved earlier: a quiet machine looks at it again.
  void poke();

  // ---- what tests and diagnostics read ----
  // Actors not blocked (the holder, the ready and the watching ones).
  std::size_t running() const;
  // Returns once at most n actors run (or the keeper stops). An actor watches meanwhile (it stays among
  // the running ones); another thread waits in the host.
  void until_running_at_most(std::size_t n);
  std::size_t actors() const;
  std::uint64_t jumps() const;      // times the keeper moved the clock
  std::uint64_t revoked() const;    // times the keeper took the token from a stuck holder
  // The same for every machine of this process so far.
  static std::uint64_t revoked_in_process();
  // Called (on the keeper's thread, holding no lock) with a line that names the holder each time the keeper
  // takes the token from one: a test harness fails the test that was running. Null: only the line on stderr.
  // Returns the report it replaces.
  using FallbackReport = void (*)(const char* line);
  static FallbackReport on_fallback(FallbackReport report);
  std::string describe() const;     // every actor and its state

  // Stops the keeper and the token (shut-down): the clock no longer moves by itself, and the actors left
  // run as they come, as the kernel tears down.
  void shutdown();

 private:
  void keeper();
  void dispatch_locked();
  void became_quiet_locked();
  void give_up_locked(Actor* a, Actor::State to);
  void stopped_running_locked();
  void count_locked();
  void look_at_holder_locked();
  bool let_ready_run();
  void until_holding_locked(std::unique_lock<std::mutex>& lk, Actor* a);
  void back_in_line_locked(Actor* a);
  // No actor holds the token, wants it, watches or runs adrift: time may move.
  bool quiet_locked() const { return !holder_ && ready_.empty() && watching_ == 0 && adrift_ == 0; }
  std::string describe_locked() const;

  Clock& clock_;
  const std::uint64_t serial_;
  mutable std::mutex mu_;
  std::condition_variable keeper_cv_;
  std::condition_variable watch_cv_;  // until_running_at_most's callers that are no actors
  std::condition_variable handed_cv_;  // threads outside the machine letting the ready actors run
  std::size_t outside_waiting_ = 0;
  std::vector<Actor*> watchers_;      // until_running_at_most's callers that are actors
  std::list<Actor> actors_;
  Actor* holder_ = nullptr;  // the actor holding the token; the keeper's own while it runs a phase
  Actor keeper_self_;
  std::deque<Actor*> ready_;
  std::size_t watching_ = 0;
  std::size_t blocked_ = 0;
  std::size_t adrift_ = 0;  // actors running without the token
  std::atomic<std::size_t> others_{0};  // ready_.size() + watching_, readable without the lock
  std::uint64_t changes_ = 0;           // hand-overs, arrivals and departures (for the stall warning)
  std::uint64_t handovers_ = 0;
  std::uint64_t revoked_ = 0;
  // The keeper's look at the holder: what it last saw, and since when nothing moved.
  struct HolderLook {
    const Actor* holder = nullptr;
    std::uint64_t changes = 0, activity = 0;
    std::int64_t cpu_ns = -1, cpu_at_progress = -1;
    unsigned asleep = 0;
  } look_;
  bool looking_ = false;  // the keeper looks at the holder while actors wait for it
  std::string taken_;  // the line naming the holder last taken from, for the keeper to print out of the lock
  bool due_ = false;  // the machine went quiet or an alarm moved since the keeper last looked
  bool stopping_ = false;
  std::uint64_t jumps_ = 0;
  HostThread keeper_;

  friend struct QuiescenceAccess;
};

// Actors of the machine waiting, under a lock of their own, for a condition that other threads make true
// under the same lock. Each waiter gives up the token and counts as blocked while it sleeps (or watching,
// for watch()); wake_all makes every one ready again (each then checks its condition and may sleep again).
class WaitList {
 public:
  template <class Pred>
  void wait(std::unique_lock<std::mutex>& lk, Pred done) {
    while (!done()) sleep(lk, nullptr, false);
  }
  // The same, watching: time does not move meanwhile.
  template <class Pred>
  void watch(std::unique_lock<std::mutex>& lk, Pred done) {
    while (!done()) sleep(lk, nullptr, true);
  }
  // The same as wait with a bound in real time (shut-down only); the condition's value at the end.
  template <class Pred, class Clock, class Duration>
  bool wait_until(std::unique_lock<std::mutex>& lk, const std::chrono::time_point<Clock, Duration>& until, Pred done) {
    while (!done()) {
      if (!sleep(lk, [&](std::condition_variable& cv) { return cv.wait_until(lk, until) != std::cv_status::timeout; },
                 false))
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
  bool sleep(std::unique_lock<std::mutex>& lk, Wait wait, bool watching) {
    Sleeper s{Quiescence::current()};
    sleepers_.push_back(&s);
    if (watching)
      Quiescence::watch(s.actor);
    else
      Quiescence::block(s.actor);
    bool woken = true;
    while (!s.woken) {
      if constexpr (std::is_same_v<Wait, std::nullptr_t>) {
        cv_.wait(lk);
      } else if (!wait(cv_) && !s.woken) {
        std::erase(sleepers_, &s);
        Quiescence::wake(s.actor);
        woken = false;
        break;
      }
    }
    Quiescence::resume(s.actor, lk);
    return woken;
  }

  std::vector<Sleeper*> sleepers_;
  std::condition_variable cv_;
};

// Takes a host lock that its holder may keep across a pause (an interrupt section): while another thread
// holds it, the calling actor lets the ready ones run (the holder among them) instead of waiting in the
// host with the token.
template <class Lock>
void TakeHostLock(Lock& m) {
  while (!m.try_lock()) {
    if (!Quiescence::yield()) std::this_thread::yield();
  }
}

}  // namespace sim::nt

// Quiescence::on_fallback for a caller that may run without the kernel linked in (the test main declares
// it weak).
extern "C" void TessivoOnRunTokenFallback(sim::nt::Quiescence::FallbackReport report);

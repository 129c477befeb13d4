/*
 * Blocks threads on objects' signal states, releases them when a state, a deadline or shutdown
 * allows it, and fires timers. A wait first tests its objects under mu_; if they do not satisfy
 * it, a Waiter on the thread's own stack joins waiters_ and the thread sleeps until somebody else
 * fills in its result. Timers live in a list of their own under tmu_, and firing one goes through
 * the same release path as setting an event. Two clock alarms drive time-outs and timers, each
 * kept at the earliest time in its list. Where both locks are held, tmu_ is taken first.
 */
#include "nt/dispatcher.h"

#include <vector>

#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/quiescence.h"

namespace sim::nt {

Dispatcher::Dispatcher(Clock& clock, Cpu& cpu) : clock_(clock), cpu_(cpu) {
  // At one time, timers fire (and the DPCs they queue run) before the time-outs of that time.
  timer_alarm_ = clock_.add_alarm([this](std::uint64_t now) { fire_timers(now); });
  wait_alarm_ = clock_.add_alarm([this](std::uint64_t now) { expire(now); });
}

Dispatcher::~Dispatcher() { shutdown(); }

// Timers are dropped without being signalled, while blocked threads are released with
// STATUS_UNSUCCESSFUL.
void Dispatcher::shutdown() {
  {
    std::lock_guard lk(tmu_);
    for (auto& [when, t] : timers_) t->Header.Inserted = FALSE;
    timers_.clear();
    pending_.store(0, std::memory_order_release);
    clock_.set_alarm(timer_alarm_, UINT64_MAX);
  }
  std::lock_guard lk(mu_);
  // Set in the same hold of the lock that empties the list, so a wait arriving later sees it and
  // returns instead of blocking for good. The loop below ends because release_locked unlinks the
  // waiter it is given.
  stopping_ = true;
  while (!waiters_.empty()) release_locked(*waiters_.front(), STATUS_UNSUCCESSFUL);
  clock_.set_alarm(wait_alarm_, UINT64_MAX);
  watchers_.wake_all();
}

void Dispatcher::init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
  if (!h) Fatal("null dispatcher object");
  std::lock_guard lk(mu_);
  *h = {};
  h->Type = type;
  h->SignalState = state;
  // An empty list points at itself. Waits are tracked in waiters_, not here.
  h->WaitListHead.Flink = h->WaitListHead.Blink = &h->WaitListHead;
}

void Dispatcher::init_event(KEVENT* e, EVENT_TYPE type, bool state) {
  if (!e) Fatal("KeInitializeEvent: null event");
  init_header(&e->Header, type == SynchronizationEvent ? SynchronizationEventObject : NotificationEventObject,
              state ? 1 : 0);
  e->Header.Size = sizeof(KEVENT) / 4;
}

namespace {
bool Satisfied(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

// Only the synchronization kinds are used up by a wait; other types stay signalled and go on to
// satisfy further waits.
void Consume(DISPATCHER_HEADER* h) {
  if (h->Type == SynchronizationEventObject || h->Type == TimerSynchronizationObject) h->SignalState = 0;
}
}  // namespace

// Waiting for all checks every object before consuming any, so a partly satisfied wait changes
// nothing. Waiting for any takes the lowest signalled index: with objects 1 and 2 signalled it
// returns STATUS_WAIT_0 + 1 and leaves object 2 as it was. A delay has no objects and is never
// satisfied here.
std::optional<NTSTATUS> Dispatcher::try_satisfy_locked(const Waiter& w) {
  if (w.all) {
    for (ULONG i = 0; i < w.count; ++i)
      if (!Satisfied(w.objs[i])) return std::nullopt;
    for (ULONG i = 0; i < w.count; ++i) Consume(w.objs[i]);
    return STATUS_SUCCESS;
  }
  for (ULONG i = 0; i < w.count; ++i) {
    if (Satisfied(w.objs[i])) {
      Consume(w.objs[i]);
      return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
    }
  }
  return std::nullopt;
}

// Needs mu_ held. The Waiter is on the sleeping thread's stack and stays valid here because that
// thread cannot return before it gets the lock back. Erasing invalidates w.at, so a caller walking
// waiters_ must step its iterator first.
void Dispatcher::release_locked(Waiter& w, NTSTATUS result) {
  w.result = result;
  waiters_.erase(w.at);
  Quiescence::wake(w.actor);
  w.cv.notify_one();
}

// An object became signalled: the waiters on it are satisfied in the order they began to wait (a
// synchronization object satisfies the first of them only).
void Dispatcher::signalled_locked(DISPATCHER_HEADER* h) {
  bool released = false;
  // The state is tested again at each step: a synchronization object consumed by one waiter ends
  // the walk, a notification object lets it reach them all.
  for (auto it = waiters_.begin(); it != waiters_.end() && Satisfied(h);) {
    Waiter& w = **it++;
    bool on_it = false;
    for (ULONG i = 0; i < w.count && !on_it; ++i) on_it = w.objs[i] == h;
    if (!on_it) continue;
    // A wait for all whose other objects are not signalled stays on the list and consumes nothing,
    // leaving the object to later waiters.
    if (auto r = try_satisfy_locked(w)) {
      release_locked(w, *r);
      released = true;
    }
  }
  // A released waiter may have held the earliest deadline.
  if (released) rearm_waits_locked();
}

LONG Dispatcher::set(DISPATCHER_HEADER* h, LONG state) {
  if (!h) Fatal("set of a null dispatcher object");
  std::lock_guard lk(mu_);
  LONG prev = h->SignalState;
  h->SignalState = state;
  if (state > 0) signalled_locked(h);
  return prev;
}

LONG Dispatcher::reset(DISPATCHER_HEADER* h) {
  if (!h) Fatal("reset of a null dispatcher object");
  std::lock_guard lk(mu_);
  LONG prev = h->SignalState;
  h->SignalState = 0;
  return prev;
}

// The lock is held throughout, so no thread can read the brief signalled state, and one that
// begins to wait afterwards has missed it.
LONG Dispatcher::pulse(DISPATCHER_HEADER* h) {
  if (!h) Fatal("pulse of a null dispatcher object");
  std::lock_guard lk(mu_);
  LONG prev = h->SignalState;
  h->SignalState = 1;
  signalled_locked(h);
  h->SignalState = 0;
  return prev;
}

LONG Dispatcher::read(const DISPATCHER_HEADER* h) {
  if (!h) Fatal("read of a null dispatcher object");
  std::lock_guard lk(mu_);
  return h->SignalState;
}

// Converts 100 ns units to nanoseconds: -10'000 gives now + 1'000'000. An absolute time already
// reached, zero included, gives now.
std::uint64_t Dispatcher::deadline_of(LONGLONG t) const {
  std::uint64_t now = clock_.now_ns();
  if (t < 0) {
    unsigned __int128 rel = static_cast<unsigned __int128>(-(t + 1)) + 1;  // no overflow at INT64_MIN
    unsigned __int128 d = now + rel * 100;
    // UINT64_MAX means no deadline, so a finite time is capped one below it.
    return d > UINT64_MAX - 1 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(d);
  }
  std::uint64_t sys = clock_.system_time();
  if (static_cast<std::uint64_t>(t) <= sys) return now;
  unsigned __int128 d = now + static_cast<unsigned __int128>(static_cast<std::uint64_t>(t) - sys) * 100;
  return d > UINT64_MAX - 1 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(d);
}

// With no timed waiter left, next stays UINT64_MAX and the alarm is set to never.
void Dispatcher::rearm_waits_locked() {
  std::uint64_t next = UINT64_MAX;
  for (const Waiter* w : waiters_) next = std::min(next, w->deadline);
  clock_.set_alarm(wait_alarm_, next);
}

// Needs mu_ held and a waiter that is not yet satisfied. The waiter is listed and its alarm set
// before the actor is reported blocked, so a machine going quiet at that point already has this
// deadline to move to. The loop on the result absorbs spurious wake-ups.
NTSTATUS Dispatcher::block_locked(std::unique_lock<std::mutex>& lk, Waiter& w) {
  w.actor = Quiescence::current();
  w.start = clock_.now_ns();
  w.at = waiters_.insert(waiters_.end(), &w);
  if (w.deadline != UINT64_MAX) rearm_waits_locked();
  if (!watchers_.empty()) watchers_.wake_all();
  Quiescence::block(w.actor);
  while (!w.result) w.cv.wait(lk);
  Quiescence::resume(w.actor, lk);
  return *w.result;
}

// The objs array is kept by pointer, so it must stay valid until the wait returns.
NTSTATUS Dispatcher::wait_any(DISPATCHER_HEADER* const* objs, ULONG count, bool wait_all,
                              std::optional<LONGLONG> timeout) {
  if (!objs || count == 0 || count > 64) Fatal("wait on no objects or too many");
  for (ULONG i = 0; i < count; ++i)
    if (!objs[i]) Fatal("wait on a null object");
  const bool poll = timeout && *timeout == 0;
  // A poll cannot block, so it alone is allowed at dispatch level or above.
  if (!poll && Cpu::irql() >= DISPATCH_LEVEL) KeBugCheckEx(0xA, Cpu::irql(), 0, 0, 0);

  std::unique_lock lk(mu_);
  Waiter w;
  w.objs = objs;
  w.count = count;
  w.all = wait_all;
  w.deadline = timeout ? deadline_of(*timeout) : UINT64_MAX;
  // Tested before shutdown and time-out, so an object already signalled wins even over a deadline
  // that has passed.
  if (auto r = try_satisfy_locked(w)) return *r;
  if (stopping_) return STATUS_UNSUCCESSFUL;
  if (poll || clock_.now_ns() >= w.deadline) return STATUS_TIMEOUT;
  return block_locked(lk, w);
}

// Queues a waiter with no objects, which only its deadline or shutdown can release.
void Dispatcher::delay_until(std::uint64_t deadline) {
  if (Cpu::irql() > APC_LEVEL) KeBugCheckEx(0xA, Cpu::irql(), 0, 0, 0);
  std::unique_lock lk(mu_);
  if (stopping_ || clock_.now_ns() >= deadline) return;
  Waiter w;
  w.deadline = deadline;
  block_locked(lk, w);
}

std::size_t Dispatcher::waiting() const {
  std::lock_guard lk(mu_);
  return waiters_.size();
}

void Dispatcher::until_waiting(std::size_t n) {
  std::unique_lock lk(mu_);
  watchers_.watch(lk, [&] { return stopping_ || waiters_.size() >= n; });
}

void Dispatcher::expire(std::uint64_t now) {
  std::lock_guard lk(mu_);
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    Waiter& w = **it++;
    if (w.deadline > now) continue;
    // Only waits on objects are recorded as time-outs; a delay reaching its deadline has
    // succeeded. The record list is trimmed, but the count keeps the total.
    if (w.count) {
      timeout_count_++;
      timeouts_.push_back({now, w.actor ? w.actor->name : "(not an actor)", now - w.start, w.count, w.objs[0]->Type});
      if (timeouts_.size() > kTimeOutRecords) timeouts_.pop_front();
    }
    release_locked(w, w.count ? STATUS_TIMEOUT : STATUS_SUCCESS);
  }
  rearm_waits_locked();
}

std::vector<TimeOutRecord> Dispatcher::timeouts() const {
  std::lock_guard lk(mu_);
  return {timeouts_.begin(), timeouts_.end()};
}

std::uint64_t Dispatcher::timeout_count() const {
  std::lock_guard lk(mu_);
  return timeout_count_;
}

void Dispatcher::init_timer(KTIMER* t, TIMER_TYPE type) {
  if (!t) Fatal("KeInitializeTimer: null timer");
  // Must precede init_header, which clears Inserted: a timer still listed would stay there, and
  // cancel_timer would no longer take it off.
  cancel_timer(t);
  init_header(&t->Header, type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
  t->DueTime = 0;
  t->Period = 0;
  t->Dpc = nullptr;
}

void Dispatcher::arm_timers_locked() {
  clock_.set_alarm(timer_alarm_, timers_.empty() ? UINT64_MAX : timers_.begin()->first);
}

bool Dispatcher::set_timer(KTIMER* t, LONGLONG due, LONG period_ms, KDPC* dpc) {
  if (!t) Fatal("KeSetTimer: null timer");
  if (period_ms < 0) Fatal("KeSetTimerEx: negative period");
  bool was;
  {
    std::lock_guard lk(tmu_);
    was = t->Header.Inserted;
    if (was) {
      // The map is keyed by due time, so the timer itself has to be searched for.
      for (auto it = timers_.begin(); it != timers_.end(); ++it)
        if (it->second == t) {
          timers_.erase(it);
          break;
        }
    }
    {
      std::lock_guard slk(mu_);
      t->Header.SignalState = 0;
    }
    t->DueTime = deadline_of(due);
    t->Period = period_ms;
    t->Dpc = dpc;
    t->Header.Inserted = TRUE;
    timers_.emplace(t->DueTime, t);
    pending_.store(timers_.size(), std::memory_order_release);
    arm_timers_locked();
  }
  // Called with tmu_ released, because fire_timers takes that lock itself.
  clock_.check();
  return was;
}

// Returns whether the timer was on the list. Its signal state, and a DPC it has already queued,
// are left alone.
bool Dispatcher::cancel_timer(KTIMER* t) {
  if (!t) Fatal("KeCancelTimer: null timer");
  std::lock_guard lk(tmu_);
  if (!t->Header.Inserted) return false;
  for (auto it = timers_.begin(); it != timers_.end(); ++it)
    if (it->second == t) {
      timers_.erase(it);
      break;
    }
  t->Header.Inserted = FALSE;
  pending_.store(timers_.size(), std::memory_order_release);
  arm_timers_locked();
  return true;
}

void Dispatcher::fire_timers(std::uint64_t now) {
  // Delivered under the list lock: once a timer is off the list (or cancelled), nothing here touches it
  // again, so its owner may free it. A thread that sees it signalled owns it again too (a waiter it
  // releases may return and free it at once), so the timer is signalled and its DPC queued in one hold of
  // the state lock, and it is not read after that: whoever sees it signalled finds its DPC queued.
  std::lock_guard lk(tmu_);
  const std::uint64_t sys = clock_.system_time();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    KTIMER* t = timers_.begin()->second;
    timers_.erase(timers_.begin());
    std::uint64_t period = static_cast<std::uint64_t>(t->Period) * 1'000'000ull;
    if (t->Period > 0 && now < UINT64_MAX) {
      // Saturating: a period past the end of time leaves the timer due at its very end.
      t->DueTime = t->DueTime > UINT64_MAX - period ? UINT64_MAX : t->DueTime + period;
      // Missed periods collapse into one: due at 10 ms with a 10 ms period but fired at 35 ms, the
      // timer would next be due at 20 ms, so it is moved to 1 ns past now. This also keeps the
      // loop from picking it up again.
      if (t->DueTime <= now) t->DueTime = now + 1;
      timers_.emplace(t->DueTime, t);
    } else {
      // A one-shot timer, or time has run out and a periodic one can fall due no more.
      t->Header.Inserted = FALSE;
    }
    // In the order they fell due: signalled, then its DPC queued.
    KDPC* const dpc = t->Dpc;
    std::lock_guard slk(mu_);
    t->Header.SignalState = 1;
    signalled_locked(&t->Header);
    // The DPC's two arguments carry the low and high halves of the system time.
    if (dpc)
      cpu_.insert(dpc, reinterpret_cast<void*>(static_cast<ULONG_PTR>(sys & 0xFFFFFFFFu)),
                  reinterpret_cast<void*>(static_cast<ULONG_PTR>(sys >> 32)));
    pending_.store(timers_.size(), std::memory_order_release);  // delivered: this thread is done with it
  }
  arm_timers_locked();
}

}  // namespace sim::nt

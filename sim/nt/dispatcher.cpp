#include "nt/dispatcher.h"

#include <chrono>
#include <vector>

#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/kernel.h"

namespace sim::nt {

Dispatcher::Dispatcher(Clock& clock, Cpu& cpu, unsigned wait_slice_us)
    : clock_(clock), cpu_(cpu), slice_us_(wait_slice_us ? wait_slice_us : 1) {
  alarm_ = clock_.add_alarm([this](std::uint64_t now) { fire_timers(now); });
}

Dispatcher::~Dispatcher() { shutdown(); }

void Dispatcher::shutdown() {
  {
    std::lock_guard lk(tmu_);
    for (auto& [when, t] : timers_) t->Header.Inserted = FALSE;
    timers_.clear();
    clock_.set_alarm(alarm_, UINT64_MAX);
  }
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

void Dispatcher::init_header(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
  if (!h) Fatal("null dispatcher object");
  std::lock_guard lk(mu_);
  *h = {};
  h->Type = type;
  h->SignalState = state;
  h->WaitListHead.Flink = h->WaitListHead.Blink = &h->WaitListHead;
}

void Dispatcher::init_event(KEVENT* e, EVENT_TYPE type, bool state) {
  if (!e) Fatal("KeInitializeEvent: null event");
  init_header(&e->Header, type == SynchronizationEvent ? SynchronizationEventObject : NotificationEventObject,
              state ? 1 : 0);
  e->Header.Size = sizeof(KEVENT) / 4;
}

LONG Dispatcher::set(DISPATCHER_HEADER* h, LONG state) {
  if (!h) Fatal("set of a null dispatcher object");
  LONG prev;
  {
    std::lock_guard lk(mu_);
    prev = h->SignalState;
    h->SignalState = state;
  }
  clock_.note_activity();
  cv_.notify_all();
  return prev;
}

LONG Dispatcher::reset(DISPATCHER_HEADER* h) {
  if (!h) Fatal("reset of a null dispatcher object");
  std::lock_guard lk(mu_);
  LONG prev = h->SignalState;
  h->SignalState = 0;
  return prev;
}

LONG Dispatcher::read(const DISPATCHER_HEADER* h) {
  if (!h) Fatal("read of a null dispatcher object");
  std::lock_guard lk(mu_);
  return h->SignalState;
}

bool Dispatcher::satisfied(DISPATCHER_HEADER* h) const { return h->SignalState > 0; }

void Dispatcher::consume(DISPATCHER_HEADER* h) {
  if (h->Type == SynchronizationEventObject || h->Type == TimerSynchronizationObject) h->SignalState = 0;
}

std::uint64_t Dispatcher::deadline_of(LONGLONG t) const {
  std::uint64_t now = clock_.now_ns();
  if (t < 0) {
    unsigned __int128 rel = static_cast<unsigned __int128>(-(t + 1)) + 1;  // no overflow at INT64_MIN
    unsigned __int128 d = now + rel * 100;
    return d > UINT64_MAX - 1 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(d);
  }
  std::uint64_t sys = clock_.system_time();
  if (static_cast<std::uint64_t>(t) <= sys) return now;
  unsigned __int128 d = now + static_cast<unsigned __int128>(static_cast<std::uint64_t>(t) - sys) * 100;
  return d > UINT64_MAX - 1 ? UINT64_MAX - 1 : static_cast<std::uint64_t>(d);
}

NTSTATUS Dispatcher::wait_any(DISPATCHER_HEADER* const* objs, ULONG count, bool wait_all,
                              std::optional<LONGLONG> timeout) {
  if (!objs || count == 0 || count > 64) Fatal("wait on no objects or too many");
  for (ULONG i = 0; i < count; ++i)
    if (!objs[i]) Fatal("wait on a null object");
  bool poll = timeout && *timeout == 0;
  if (!poll && Cpu::irql() >= DISPATCH_LEVEL) KeBugCheckEx(0xA, Cpu::irql(), 0, 0, 0);
  std::uint64_t deadline = timeout ? deadline_of(*timeout) : UINT64_MAX;

  std::unique_lock lk(mu_);
  auto check = [&]() -> std::optional<NTSTATUS> {
    if (wait_all) {
      for (ULONG i = 0; i < count; ++i)
        if (!satisfied(objs[i])) return std::nullopt;
      for (ULONG i = 0; i < count; ++i) consume(objs[i]);
      return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < count; ++i) {
      if (satisfied(objs[i])) {
        consume(objs[i]);
        return static_cast<NTSTATUS>(STATUS_WAIT_0 + i);
      }
    }
    return std::nullopt;
  };
  std::uint64_t seen = clock_.activity();
  for (;;) {
    if (auto r = check()) return *r;
    if (stopping_) return STATUS_UNSUCCESSFUL;
    if (poll) return STATUS_TIMEOUT;
    if (!timeout) {
      cv_.wait(lk);
      continue;
    }
    if (clock_.now_ns() >= deadline) return STATUS_TIMEOUT;
    cv_.wait_for(lk, std::chrono::microseconds(slice_us_));
    if (auto r = check()) return *r;
    if (clock_.now_ns() >= deadline) return STATUS_TIMEOUT;
    std::uint64_t act = clock_.activity();
    if (act == seen) {
      // Quiet: nobody is going to signal in the time that is left. Let it pass, up to the next thing due
      // on the way (a timer or a device event may be what we wait for).
      lk.unlock();
      clock_.advance_to(std::min(deadline, clock_.next_alarm()));
      lk.lock();
      if (auto r = check()) return *r;
      if (clock_.now_ns() >= deadline) return STATUS_TIMEOUT;
      seen = clock_.activity();
      continue;
    }
    seen = act;
  }
}

void Dispatcher::init_timer(KTIMER* t, TIMER_TYPE type) {
  if (!t) Fatal("KeInitializeTimer: null timer");
  cancel_timer(t);
  init_header(&t->Header, type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject, 0);
  t->DueTime = 0;
  t->Period = 0;
  t->Dpc = nullptr;
}

void Dispatcher::arm_locked() { clock_.set_alarm(alarm_, timers_.empty() ? UINT64_MAX : timers_.begin()->first); }

bool Dispatcher::set_timer(KTIMER* t, LONGLONG due, LONG period_ms, KDPC* dpc) {
  if (!t) Fatal("KeSetTimer: null timer");
  if (period_ms < 0) Fatal("KeSetTimerEx: negative period");
  bool was;
  {
    std::lock_guard lk(tmu_);
    was = t->Header.Inserted;
    if (was) {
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
    arm_locked();
  }
  clock_.check();
  return was;
}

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
  arm_locked();
  return true;
}

std::size_t Dispatcher::timers_pending() const {
  std::lock_guard lk(tmu_);
  return timers_.size();
}

void Dispatcher::fire_timers(std::uint64_t now) {
  std::vector<KTIMER*> due;
  // Delivered under the list lock: once a timer is off the list (or cancelled), nothing here touches it
  // again, so its owner may free it. Signalling takes only the state lock and DPCs are only queued.
  std::lock_guard lk(tmu_);
  {
    while (!timers_.empty() && timers_.begin()->first <= now) {
      KTIMER* t = timers_.begin()->second;
      timers_.erase(timers_.begin());
      std::uint64_t period = static_cast<std::uint64_t>(t->Period) * 1'000'000ull;
      if (t->Period > 0 && now < UINT64_MAX) {
        // Saturating: a period past the end of time leaves the timer due at its very end.
        t->DueTime = t->DueTime > UINT64_MAX - period ? UINT64_MAX : t->DueTime + period;
        if (t->DueTime <= now) t->DueTime = now + 1;
        timers_.emplace(t->DueTime, t);
      } else {
        // A one-shot timer, or time has run out and a periodic one can fall due no more.
        t->Header.Inserted = FALSE;
      }
      due.push_back(t);
    }
    arm_locked();
  }
  std::uint64_t sys = clock_.system_time();
  for (KTIMER* t : due) {
    set(&t->Header, 1);
    if (t->Dpc)
      cpu_.insert(t->Dpc, reinterpret_cast<void*>(static_cast<ULONG_PTR>(sys & 0xFFFFFFFFu)),
                  reinterpret_cast<void*>(static_cast<ULONG_PTR>(sys >> 32)));
  }
}

}  // namespace sim::nt

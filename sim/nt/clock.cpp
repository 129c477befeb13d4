#include "nt/clock.h"

#include "nt/kernel.h"

namespace sim::nt {

namespace {
constexpr std::uint64_t kBootSystemTime = 126'545'472'000'000'000ull;  // 2002-01-01 in 100 ns since 1601
}

Clock::Clock(std::uint64_t quantum_ns, std::uint64_t perf_frequency)
    : quantum_ns_(quantum_ns), perf_frequency_(perf_frequency ? perf_frequency : 1) {}

void Clock::advance(std::uint64_t ns) {
  if (ns == 0) return;
  // A polling loop moves time by a quantum per round: one locked add is all it costs while time is far
  // from its end. Near the end, time saturates rather than wrapping back to its start.
  std::uint64_t now;
  std::uint64_t cur = now_.load(std::memory_order_relaxed);
  if (ns <= kFastStep && cur <= kFastTop) {
    now = now_.fetch_add(ns, std::memory_order_acq_rel) + ns;
  } else {
    do {
      now = cur > UINT64_MAX - ns ? UINT64_MAX : cur + ns;
    } while (!now_.compare_exchange_weak(cur, now, std::memory_order_acq_rel));
  }
  maybe_fire(now);
}

void Clock::advance_to(std::uint64_t ns) {
  std::uint64_t cur = now_.load(std::memory_order_acquire);
  while (cur < ns && !now_.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
  maybe_fire(now_.load(std::memory_order_acquire));
}

std::uint64_t Clock::perf_counter() const {
  const std::uint64_t t = now_ns();
  constexpr std::uint64_t kSecond = 1'000'000'000ull;
  // Whole seconds and the rest apart: the same value as the exact product over a second, without a
  // 128-bit division on every counter read.
  if (perf_frequency_ <= kSplitFrequencyLimit)
    return (t / kSecond) * perf_frequency_ + (t % kSecond) * perf_frequency_ / kSecond;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * perf_frequency_ / kSecond);
}

std::uint64_t Clock::system_time() const { return kBootSystemTime + now_ns() / 100; }

unsigned Clock::add_alarm(std::function<void(std::uint64_t)> fire) {
  unsigned id = alarm_count_.load(std::memory_order_relaxed);
  if (id >= kMaxAlarms) Fatal("too many clock alarms");
  alarms_[id].fire = std::move(fire);
  alarm_count_.store(id + 1, std::memory_order_release);
  return id;
}

void Clock::set_alarm(unsigned id, std::uint64_t at) {
  if (id >= alarm_count_.load(std::memory_order_acquire)) Fatal("no such clock alarm");
  if (stopped_.load(std::memory_order_acquire)) return;
  std::uint64_t was = alarms_[id].at.exchange(at, std::memory_order_acq_rel);
  if (at < was && lowered_) lowered_();
}

std::uint64_t Clock::next_alarm() const {
  std::uint64_t next = UINT64_MAX;
  unsigned n = alarm_count_.load(std::memory_order_acquire);
  for (unsigned i = 0; i < n; ++i) next = std::min(next, alarms_[i].at.load(std::memory_order_acquire));
  return next;
}

void Clock::clear_alarms() {
  unsigned n = alarm_count_.load(std::memory_order_acquire);
  stopped_.store(true, std::memory_order_release);
  for (unsigned i = 0; i < n; ++i) alarms_[i].at.store(UINT64_MAX, std::memory_order_release);
}

bool Clock::fire_first_due() {
  const std::uint64_t now = now_ns();
  unsigned n = alarm_count_.load(std::memory_order_acquire);
  for (unsigned i = 0; i < n; ++i) {
    if (now >= alarms_[i].at.load(std::memory_order_acquire)) {
      alarms_[i].fire(now);
      return true;
    }
  }
  return false;
}

void Clock::jump_to(std::uint64_t ns) {
  std::uint64_t cur = now_.load(std::memory_order_acquire);
  while (cur < ns && !now_.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
}

}  // namespace sim::nt

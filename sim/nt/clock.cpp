#include "nt/clock.h"

namespace sim::nt {

namespace {
constexpr std::uint64_t kBootSystemTime = 126'545'472'000'000'000ull;  // 2002-01-01 in 100 ns since 1601
}

Clock::Clock(std::uint64_t quantum_ns, std::uint64_t perf_frequency)
    : quantum_ns_(quantum_ns), perf_frequency_(perf_frequency ? perf_frequency : 1) {}

void Clock::advance(std::uint64_t ns) {
  if (ns == 0) return;
  // Saturates at the end of time rather than wrapping back to its start.
  std::uint64_t cur = now_.load(std::memory_order_acquire);
  std::uint64_t now;
  do {
    now = cur > UINT64_MAX - ns ? UINT64_MAX : cur + ns;
  } while (!now_.compare_exchange_weak(cur, now, std::memory_order_acq_rel));
  activity_.fetch_add(1, std::memory_order_acq_rel);
  maybe_fire(now);
}

void Clock::advance_to(std::uint64_t ns) {
  std::uint64_t cur = now_.load(std::memory_order_acquire);
  while (cur < ns && !now_.compare_exchange_weak(cur, ns, std::memory_order_acq_rel)) {
  }
  activity_.fetch_add(1, std::memory_order_acq_rel);
  maybe_fire(now_.load(std::memory_order_acquire));
}

std::uint64_t Clock::perf_counter() const {
  unsigned __int128 t = now_ns();
  return static_cast<std::uint64_t>(t * perf_frequency_ / 1'000'000'000ull);
}

std::uint64_t Clock::system_time() const { return kBootSystemTime + now_ns() / 100; }

void Clock::set_deadline_observer(std::function<void(std::uint64_t)> fire) { fire_ = std::move(fire); }

void Clock::set_deadline(std::uint64_t ns) { deadline_.store(ns, std::memory_order_release); }

void Clock::maybe_fire(std::uint64_t now) {
  if (now >= deadline_.load(std::memory_order_acquire) && fire_) fire_(now);
}

}  // namespace sim::nt

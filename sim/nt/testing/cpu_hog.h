// Test helpers for the time model: load on every host processor, and a long piece of real work.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace sim::nt::testing {

// Real computation that takes a while on any host (no sleeps): returns a value so it is not optimised away.
inline std::uint64_t RealWork(std::uint64_t rounds) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

// Keeps host processors busy with real work for its life (two threads: a CI machine's every core), so
// the machine's threads run late and out of turn. The hog threads do not act on the machine.
class CpuHog {
 public:
  explicit CpuHog(unsigned threads = 2) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) sink_.fetch_xor(RealWork(100'000), std::memory_order_relaxed);
      });
  }
  ~CpuHog() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sink_{0};
  std::vector<std::thread> threads_;
};

}  // namespace sim::nt::testing

// Writes command streams into a chip's ring the way the queue server does: reservations of contiguous
// dwords, commits padded with fillers to 64-byte boundaries, and the wrap that fills the rest of the ring
// with no-operation packets (at most 0x3FFF dwords each) and restarts behind the ring-start skip.
// Waits for room poll the chip's read pointer, bounded by a count of rounds (each lets virtual time pass).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace sim::machine::testing {

class RingWriter {
 public:
  struct Setup {
    std::uint32_t* ring = nullptr;                     // CPU view of the ring's first dword (64-byte aligned)
    std::uint32_t dwords = 0;                          // ring size in dwords, a power of two
    std::uint32_t start_skip = 0;                      // dwords skipped at the ring's start after a wrap (0 or 2)
    std::function<std::uint32_t()> read_pointer;       // as the chip reports it (write-back or register)
    std::function<void(std::uint32_t)> write_pointer;  // the chip's write-pointer register
    std::function<void()> wait_round;                  // one round of a wait (virtual time passes)
    std::uint64_t max_rounds = 1'000'000;
  };
  static constexpr std::uint32_t kAlignDwords = 16;

  // Starts at `start` (the chip's read pointer, with the ring empty).
  RingWriter(Setup setup, std::uint32_t start);

  // The address of n contiguous dwords; null when the chip made no room within the bound.
  std::uint32_t* reserve(std::uint32_t n);
  // Publishes what was written up to `cursor`, padded with fillers to a 64-byte boundary.
  void commit(std::uint32_t* cursor);
  void discard() { reserved_ = 0; }
  // Reserve, copy and commit; false when no room came.
  bool submit(std::span<const std::uint32_t> dwords);
  // Until the chip's read pointer reaches the write pointer; false when it did not within the bound.
  bool wait_idle();

  // The wrap's fill of the `rest` dwords from `at` to the ring's end: no-operation headers of at most
  // 0x3FFF dwords (their payload is not written), a filler for a last single dword.
  static void FillToEnd(std::uint32_t* at, std::uint32_t rest);

  std::uint32_t write_pointer() const { return wptr_; }
  std::uint64_t wraps() const { return wraps_; }

 private:
  std::uint32_t free_space(std::uint32_t rptr) const;
  bool wait(const std::function<bool()>& done);
  bool wrap_or_wait(std::uint32_t n);

  Setup s_;
  std::uint32_t wptr_ = 0, reserved_ = 0;
  std::int64_t free_ = 0;
  std::uint32_t* cursor_ = nullptr;
  std::uint64_t wraps_ = 0;
};

}  // namespace sim::machine::testing

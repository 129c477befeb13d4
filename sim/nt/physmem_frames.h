// The page frames of the RAM banks: who holds each one, and the seeded shuffle that scatters what is
// handed out (consecutive requests get physically distant pages; a large request gets short runs). Frames given back are handed out again
// first, most recent first, so a machine keeps to the frames it has used rather than touching all of RAM.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nt/physmem.h"

namespace sim::nt {

class Frames {
 public:
  // A bank of `pages` frames at physical `base`, kept at `fd_offset` of the RAM file. Frames whose use
  // is preset (firmware, holes) are never handed out.
  void add_bank(std::uint64_t base, std::uint64_t pages, std::uint64_t fd_offset, std::uint32_t seed);
  void preset(std::uint64_t pa, std::uint64_t pages, FrameUse use);  // Count marks "not RAM"

  std::vector<std::uint64_t> take_scattered(std::size_t n, FrameUse use, std::uint64_t low, std::uint64_t high,
                                            bool partial, bool prefer_above_4g);
  std::optional<std::uint64_t> take_contiguous(std::size_t n, FrameUse use, std::uint64_t low, std::uint64_t high,
                                               std::uint64_t boundary);
  bool give(const std::uint64_t* pas, std::size_t n);
  // Hands allocated frames to another use (a kept mapping's frames between its users); false, and nothing
  // changed, when any is not allocated RAM.
  bool relabel(const std::uint64_t* pas, std::size_t n, FrameUse use);

  // RAM only (not holes); fd offset of the frame's first byte.
  bool is_ram(std::uint64_t pa) const;
  std::optional<std::uint64_t> fd_offset(std::uint64_t pa) const;
  // Bytes of RAM from pa to the end of its bank run (0 when pa is not RAM).
  std::uint64_t ram_run(std::uint64_t pa) const;
  FrameUse use_of(std::uint64_t pa) const;
  std::size_t in_use(FrameUse u) const { return counts_[static_cast<std::size_t>(u)]; }
  std::size_t free_count() const { return counts_[static_cast<std::size_t>(FrameUse::Free)]; }

 private:
  struct Bank {
    std::uint64_t base = 0, pages = 0, fd_offset = 0;
    std::vector<FrameUse> use;
    std::shared_ptr<const std::vector<std::uint32_t>> order;  // shuffled frame indexes (shared, never changed)
    std::size_t cursor = 0;
    std::vector<std::uint32_t> given;  // frames given back, most recent last (each at most once)
    std::vector<bool> in_given;
    std::vector<std::uint64_t> hole_starts;  // frame indexes where a run of "not RAM" begins
  };
  const Bank* bank_of(std::uint64_t pa, std::uint64_t* index) const;
  bool allocated(const std::uint64_t* pas, std::size_t n) const;  // every one is RAM held by some use
  Bank* bank_of(std::uint64_t pa, std::uint64_t* index);
  void set(Bank& b, std::uint64_t i, FrameUse u);

  std::vector<Bank> banks_;
  std::array<std::size_t, static_cast<std::size_t>(FrameUse::Count) + 1> counts_{};
};

}  // namespace sim::nt

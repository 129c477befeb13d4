// The page frames of the RAM banks: who holds each one, and the seeded shuffle that scatters what is
// handed out (consecutive requests get physically distant pages; a large request gets short runs).
// Frames given back are handed out again first, most recent first, so a machine keeps to the frames it
// has used rather than touching all of RAM.
// Behind each frame lies a page of the RAM file. A request's frames are given pages that follow one
// another in the file, in the order handed out, so the host maps a buffer of scattered frames at once;
// where the frames lie physically, and what they hold, does not change.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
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

  // Pages [first, first + pages) of the RAM file beyond the banks' own: where the frames of one request
  // are moved so that they lie together in the file (see take_scattered).
  void add_spare(std::uint64_t first, std::uint64_t pages);
  // A free frame keeps the page of the file it has now for good: something holds a host address of it
  // (a mapping of a page nobody allocated), which must keep reaching whoever takes it next. A frame
  // someone holds is left as it is (its page moves only while free, when it is handed out).
  void pin_if_free(std::uint64_t pa) const;

  // RAM only (not holes); fd offset of the frame's first byte.
  bool is_ram(std::uint64_t pa) const;
  std::optional<std::uint64_t> fd_offset(std::uint64_t pa) const;
  // Bytes of RAM from pa on, up to the end of its bank run, that follow one another in the file too: at
  // least what `want` asks (where there is that much), not necessarily more (0 when pa is not RAM).
  std::uint64_t ram_run(std::uint64_t pa, std::uint64_t want) const;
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
    std::vector<std::uint32_t> page;  // the RAM file's page behind each frame
    std::unique_ptr<std::atomic<std::uint64_t>[]> pinned;  // a bit per frame: its page never moves
  };
  const Bank* bank_of(std::uint64_t pa, std::uint64_t* index) const;
  bool allocated(const std::uint64_t* pas, std::size_t n) const;  // every one is RAM held by some use
  Bank* bank_of(std::uint64_t pa, std::uint64_t* index);
  void set(Bank& b, std::uint64_t i, FrameUse u);
  // Gives frames just taken, in the order given, pages that follow one another in the file (so one host
  // mapping covers them), from the spare pages; their own pages become spare. Nothing moves where they
  // already lie together, a frame is pinned, or no spare run is long enough.
  void place_together(const std::uint64_t* pas, std::size_t n);
  void give_spare(std::uint64_t page);

  std::vector<Bank> banks_;
  std::map<std::uint64_t, std::uint64_t> spare_;  // free runs of file pages: first -> pages
  std::array<std::size_t, static_cast<std::size_t>(FrameUse::Count) + 1> counts_{};
};

}  // namespace sim::nt

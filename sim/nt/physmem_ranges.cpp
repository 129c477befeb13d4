/*
 * Hands out and takes back address ranges from an ordered map of free, non-overlapping half-open
 * spans. Both ways of taking find a span that holds the request, then carve it out; giving back
 * merges neighbours, so touching spans become one again. reset must come first, since an unset map
 * has nothing to give. Only next-fit requests move the cursor.
 */
#include "nt/physmem_ranges.h"

#include <iterator>

namespace sim::nt {

void AddressRanges::reset(std::uint64_t base, std::uint64_t end) {
  free_.clear();
  base_ = cursor_ = base;
  end_ = end;
  if (end > base) free_[base] = end;
}

std::optional<std::uint64_t> AddressRanges::fit_in(std::uint64_t lo, std::uint64_t hi, std::uint64_t size,
                                                   std::uint64_t align, bool top) const {
  if (hi <= lo || hi - lo < size) return std::nullopt;
  if (top) {
    // Rounding down can fall below lo: hi 0x9800 with size and align 0x1000 gives 0x8800, then
    // 0x8000.
    std::uint64_t at = (hi - size) & ~(align - 1);
    return at >= lo ? std::optional(at) : std::nullopt;
  }
  std::uint64_t at = (lo + align - 1) & ~(align - 1);
  // The first test catches a round-up that wrapped past zero; the second keeps hi - at from
  // underflowing.
  if (at < lo || at > hi || hi - at < size) return std::nullopt;
  return at;
}

std::optional<std::uint64_t> AddressRanges::take(std::uint64_t size, std::uint64_t align, std::uint64_t limit,
                                                 Fit fit) {
  if (size == 0 || align == 0 || (align & (align - 1))) return std::nullopt;
  auto clip = [&](std::uint64_t e) { return e < limit ? e : limit; };
  std::optional<std::uint64_t> at;
  if (fit == Fit::Top) {
    for (auto it = free_.rbegin(); it != free_.rend() && !at; ++it) at = fit_in(it->first, clip(it->second), size, align, true);
  } else if (fit == Fit::Bottom) {
    for (auto it = free_.begin(); it != free_.end() && !at; ++it) at = fit_in(it->first, clip(it->second), size, align, false);
  } else {
    // From the cursor to the end, then from the start.
    auto start = free_.upper_bound(cursor_);
    // The span before may begin below the cursor yet reach past it, so its tail is tried first.
    if (start != free_.begin()) {
      auto prev = std::prev(start);
      if (prev->second > cursor_) start = prev;
    }
    for (auto it = start; it != free_.end() && !at; ++it) {
      std::uint64_t lo = it->first < cursor_ ? cursor_ : it->first;
      at = fit_in(lo, clip(it->second), size, align, false);
    }
    // This pass ignores the cursor, so addresses behind it are reused only once nothing ahead
    // fits.
    for (auto it = free_.begin(); it != free_.end() && !at; ++it) at = fit_in(it->first, clip(it->second), size, align, false);
  }
  if (!at) return std::nullopt;
  carve(*at, size);
  if (fit == Fit::Next) cursor_ = *at + size;
  return at;
}

// The whole range must lie inside one free span; up to two remainders go back.
void AddressRanges::carve(std::uint64_t base, std::uint64_t size) {
  auto it = std::prev(free_.upper_bound(base));
  std::uint64_t lo = it->first, hi = it->second;
  free_.erase(it);
  if (lo < base) free_[lo] = base;
  if (base + size < hi) free_[base + size] = hi;
}

bool AddressRanges::take_at(std::uint64_t base, std::uint64_t size) {
  // Refuses a range whose end wraps around.
  if (size == 0 || base + size < base) return false;
  auto it = free_.upper_bound(base);
  if (it == free_.begin()) return false;
  --it;
  if (it->second < base + size) return false;
  carve(base, size);
  return true;
}

void AddressRanges::give(std::uint64_t base, std::uint64_t size) {
  if (size == 0) return;
  std::uint64_t lo = base, hi = base + size;
  auto next = free_.lower_bound(lo);
  // Giving 0x2000-0x3000 between free 0x1000-0x2000 and 0x3000-0x4000 leaves one span,
  // 0x1000-0x4000.
  if (next != free_.end() && next->first == hi) {
    hi = next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto prev = std::prev(next);
    if (prev->second == lo) {
      lo = prev->first;
      free_.erase(prev);
    }
  }
  free_[lo] = hi;
}

std::uint64_t AddressRanges::free_bytes() const {
  std::uint64_t n = 0;
  for (auto& [lo, hi] : free_) n += hi - lo;
  return n;
}

}  // namespace sim::nt

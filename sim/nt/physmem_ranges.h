// Free address ranges of a span (kernel virtual space, the user range): first fit from the bottom, from
// the top, or next fit from a moving cursor (which delays the reuse of freed addresses).
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace sim::nt {

class AddressRanges {
 public:
  enum class Fit { Bottom, Top, Next };

  void reset(std::uint64_t base, std::uint64_t end);
  // `size` bytes aligned to `align` (a power of two), ending at or below `limit`.
  std::optional<std::uint64_t> take(std::uint64_t size, std::uint64_t align, std::uint64_t limit, Fit fit);
  // Exactly [base, base+size); false when any of it is taken.
  bool take_at(std::uint64_t base, std::uint64_t size);
  void give(std::uint64_t base, std::uint64_t size);
  std::uint64_t free_bytes() const;

 private:
  std::optional<std::uint64_t> fit_in(std::uint64_t lo, std::uint64_t hi, std::uint64_t size, std::uint64_t align,
                                      bool top) const;
  void carve(std::uint64_t base, std::uint64_t size);

  std::map<std::uint64_t, std::uint64_t> free_;  // base -> end
  std::uint64_t base_ = 0, end_ = 0, cursor_ = 0;
};

}  // namespace sim::nt

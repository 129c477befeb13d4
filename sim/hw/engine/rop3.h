// Raster operations of the 2D engine: a ROP3 code is the truth table of a function of pattern P, source S
// and destination D, applied to every bit of the pixel values: result bit = (rop3 >> (4P + 2S + D)) AND 1.
#pragma once

#include <cstdint>

namespace sim::hw {

class Rop3 {
 public:
  explicit constexpr Rop3(std::uint8_t code) : code_(code) {}
  // The sum of the minterms the code selects.
  constexpr std::uint32_t operator()(std::uint32_t p, std::uint32_t s, std::uint32_t d) const {
    std::uint32_t r = 0;
    for (unsigned i = 0; i < 8; ++i)
      if ((code_ >> i) & 1) r |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    return r;
  }
  // Whether the result depends on P, S or D.
  constexpr bool reads_pattern() const { return ((code_ >> 4) ^ code_) & 0x0F; }
  constexpr bool reads_source() const { return ((code_ >> 2) ^ code_) & 0x33; }
  constexpr bool reads_destination() const { return ((code_ >> 1) ^ code_) & 0x55; }
  constexpr std::uint8_t code() const { return code_; }

 private:
  std::uint8_t code_;
};

// The code is its own truth table: P = 0xF0, S = 0xCC, D = 0xAA give the code back.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c)
    if ((Rop3(std::uint8_t(c))(0xF0, 0xCC, 0xAA) & 0xFF) != c) return false;
  return true;
}());
static_assert(Rop3(0xF0).reads_pattern() && !Rop3(0xF0).reads_source() && !Rop3(0xF0).reads_destination());
static_assert(!Rop3(0xCC).reads_pattern() && Rop3(0xCC).reads_source() && Rop3(0x5A).reads_destination());

}  // namespace sim::hw

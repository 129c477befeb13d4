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

// A ROP3 with its pattern value fixed: a function of S and D alone, as the four minterms of S and D
// with their coefficients (what the code gives for that pattern and S, D all zeros or all ones). Worked
// out once per pattern value, it costs a few bit operations per pixel.
class RopWith {
 public:
  constexpr RopWith() = default;  // all zeros (code 0x00)
  constexpr RopWith(Rop3 rop, std::uint32_t p)
      : c00_(Coefficient(rop, p, 0)), c01_(Coefficient(rop, p, 1)), c10_(Coefficient(rop, p, 2)),
        c11_(Coefficient(rop, p, 3)) {}
  constexpr std::uint32_t operator()(std::uint32_t s, std::uint32_t d) const {
    return (c00_ & ~s & ~d) | (c01_ & ~s & d) | (c10_ & s & ~d) | (c11_ & s & d);
  }
  // The value when the result reads neither S nor D.
  constexpr std::uint32_t constant() const { return c00_; }

 private:
  // For the minterm of S and D numbered sd (2S + D): each bit of P picks the code's bit 4 + sd or sd.
  static constexpr std::uint32_t Coefficient(Rop3 rop, std::uint32_t p, unsigned sd) {
    const std::uint32_t with_p = (rop.code() >> (4 + sd)) & 1 ? ~0u : 0u, without_p = (rop.code() >> sd) & 1 ? ~0u : 0u;
    return (p & with_p) | (~p & without_p);
  }
  std::uint32_t c00_ = 0, c01_ = 0, c10_ = 0, c11_ = 0;
};

// The code is its own truth table: P = 0xF0, S = 0xCC, D = 0xAA give the code back.
static_assert([] {
  for (unsigned c = 0; c < 256; ++c)
    if ((Rop3(std::uint8_t(c))(0xF0, 0xCC, 0xAA) & 0xFF) != c) return false;
  return true;
}());
static_assert(Rop3(0xF0).reads_pattern() && !Rop3(0xF0).reads_source() && !Rop3(0xF0).reads_destination());
static_assert(!Rop3(0xCC).reads_pattern() && Rop3(0xCC).reads_source() && Rop3(0x5A).reads_destination());
// With the pattern fixed, every code gives what the three-operand form gives (P, S and D as above hold
// every combination of their bits, so one evaluation checks every minterm).
static_assert([] {
  for (unsigned c = 0; c < 256; ++c)
    if (RopWith(Rop3(std::uint8_t(c)), 0xF0F0F0F0u)(0xCCCCCCCCu, 0xAAAAAAAAu) != c * 0x01010101u) return false;
  return true;
}());

}  // namespace sim::hw

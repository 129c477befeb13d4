// Raster operations: a ROP3 code is the truth table of a function of pattern P, source S and destination D,
// applied to every bit: result bit = (rop3 >> (4P + 2S + D)) AND 1.
#pragma once

#include "win/winddi.h"

namespace sim::gdi {

constexpr bool RopUsesPattern(ULONG rop3) { return ((rop3 >> 4) ^ rop3) & 0x0F; }
constexpr bool RopUsesSource(ULONG rop3) { return ((rop3 >> 2) ^ rop3) & 0x33; }
constexpr bool RopUsesDest(ULONG rop3) { return ((rop3 >> 1) ^ rop3) & 0x55; }

// One ROP3 ready to apply to whole pixel values.
class Rop3 {
 public:
  explicit constexpr Rop3(ULONG rop3) : code_(rop3 & 0xFF) {
    for (int i = 0; i < 8; ++i) m_[i] = (code_ >> i) & 1 ? 0xFFFFFFFFu : 0u;
  }
  constexpr ULONG operator()(ULONG p, ULONG s, ULONG d) const {
    // Choose bit by bit through the truth table: D picks within pairs, S within quads, P between halves.
    ULONG d0 = Mux(d, m_[1], m_[0]), d1 = Mux(d, m_[3], m_[2]), d2 = Mux(d, m_[5], m_[4]), d3 = Mux(d, m_[7], m_[6]);
    return Mux(p, Mux(s, d3, d2), Mux(s, d1, d0));
  }
  // With a constant pattern and no source, the operation on D is (D AND a) XOR x.
  constexpr void as_and_xor(ULONG p, ULONG* a, ULONG* x) const {
    ULONG f0 = (*this)(p, 0, 0), f1 = (*this)(p, 0, 0xFFFFFFFFu);
    *a = f0 ^ f1;
    *x = f0;
  }
  constexpr ULONG code() const { return code_; }

 private:
  static constexpr ULONG Mux(ULONG c, ULONG one, ULONG zero) { return zero ^ ((one ^ zero) & c); }
  ULONG code_;
  ULONG m_[8]{};
};

// The ROP3 of each R2 code (0 stands for 16, so a code may also be taken modulo 16).
constexpr BYTE kMixToRop3[17] = {0xFF, 0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                                 0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};
static_assert(kMixToRop3[R2_COPYPEN] == 0xF0 && kMixToRop3[R2_NOP] == 0xAA && kMixToRop3[R2_XORPEN] == 0x5A &&
              kMixToRop3[R2_WHITE] == 0xFF && kMixToRop3[R2_BLACK] == 0x00 && kMixToRop3[R2_NOT] == 0x55);

}  // namespace sim::gdi

// How the renderer draws 16-level (anti-aliased) glyphs: by the colour ramp, as the engine, a driver's
// processor renderer and an outside module's text blend do, or as a chip's textured text blend draws
// colour-plus-alpha texels (RENDERING.md §14). The rule is the calling thread's; a reference check sets it
// for the calls it draws again.
#pragma once

#include <cstdint>

namespace sim::gdi {

enum class GrayTextRule {
  Ramp,         // the 16-step ramp from the destination (or the opaque colour) to the foreground
  AlphaTables,  // a chip's textured text blend, a from one of three tables chosen by the colours
};

// 16.16 weights of coverage 0-15 for a channel moving towards a larger value (up) or a smaller one (down).
inline constexpr std::int64_t kGrayWeightUp[16] = {0,     26846, 31949, 36148, 39781, 43019, 45961, 48672,
                                                   51196, 53564, 55800, 57923, 59948, 61885, 63745, 65536};
inline constexpr std::int64_t kGrayWeightDown[16] = {0,     3650,  5587,  7612,  9735,  11971, 14339, 16863,
                                                     19574, 22516, 25754, 29387, 33586, 38689, 45597, 65536};

// One channel (a field's value in place) moved from b towards f by coverage c (0-15); the caller masks it.
inline std::int64_t GrayStep(std::int64_t b, std::int64_t f, int c) {
  return b < f ? b + (((f - b) * kGrayWeightUp[c]) >> 16) : b - ((((b - f) * kGrayWeightDown[c]) + 0xFFFF) >> 16);
}

// The alpha tables of AlphaTables (coverage 0-15): for black text (or opaque on white) and white text (or
// opaque on black), the ramp's down and up weights as alphas; for any other transparent text, a table
// between the two (the chip's approximation: heavier than the ramp on light ground, lighter on dark).
inline constexpr std::uint8_t kTextAlphaDark[16] = {0, 15, 22, 30, 38, 47, 56, 66, 77, 88, 101, 115, 131, 151, 178, 255};
inline constexpr std::uint8_t kTextAlphaLight[16] = {0,   105, 125, 141, 155, 168, 180, 190,
                                                     200, 209, 218, 226, 234, 242, 249, 255};
inline constexpr std::uint8_t kTextAlphaMid[16] = {0, 59, 73, 85, 96, 107, 117, 128, 138, 148, 159, 170, 182, 196, 213, 255};

// The 16-bit coverage texel of each coverage value 0-15 (the glyph cache's, and the module's textures').
inline constexpr std::uint16_t kCoverageTexels[16] = {0,     3688,  5756,  7821,  9883,  12199, 14515, 17085,
                                                      19655, 22736, 25817, 29409, 33769, 38897, 45560, 65535};

// The coverage value a texel stands for: the nearest table entry.
inline int CoverageOfTexel(std::uint16_t texel) {
  int c = 0;
  while (c < 15 && texel > (kCoverageTexels[c] + kCoverageTexels[c + 1]) / 2) ++c;
  return c;
}

GrayTextRule CurrentGrayTextRule();

// Sets the calling thread's rule for its lifetime.
class ScopedGrayTextRule {
 public:
  explicit ScopedGrayTextRule(GrayTextRule rule);
  ~ScopedGrayTextRule();
  ScopedGrayTextRule(const ScopedGrayTextRule&) = delete;
  ScopedGrayTextRule& operator=(const ScopedGrayTextRule&) = delete;

 private:
  GrayTextRule saved_;
};

}  // namespace sim::gdi

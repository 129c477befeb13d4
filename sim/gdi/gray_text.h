// How the renderer draws 16-level (anti-aliased) glyphs: by the colour ramp, as the engine and a driver's
// processor renderer do, or as an alpha blend by the glyph cache's coverage texels, as a chip's or an outside
// module's renderer does (RENDERING.md §14). The rule is the calling thread's; a reference check sets it
// for the calls it draws again.
#pragma once

#include <cstdint>

namespace sim::gdi {

enum class GrayTextRule {
  Ramp,            // the 16-step ramp from the destination (or the opaque colour) to the foreground
  CoverageTexels,  // (d (255 - a) + f a + 127) / 255 per 8-bit channel, a = kCoverageTexels[c] >> 8
  AlphaTables,     // a chip's textured text blend, a from one of three tables chosen by the colours
};

// The alpha tables of AlphaTables (coverage 0-15): for black text (or opaque on white), white text (or
// opaque on black), and any other transparent text.
inline constexpr std::uint8_t kTextAlphaDark[16] = {0, 15, 22, 30, 38, 47, 56, 66, 77, 88, 101, 115, 131, 151, 178, 255};
inline constexpr std::uint8_t kTextAlphaLight[16] = {0,   105, 125, 141, 155, 168, 180, 190,
                                                     200, 209, 218, 226, 234, 242, 249, 255};
inline constexpr std::uint8_t kTextAlphaMid[16] = {0, 59, 73, 85, 96, 107, 117, 128, 138, 148, 159, 170, 182, 196, 213, 255};

// The 16-bit coverage texel of each coverage value 0-15.
inline constexpr std::uint16_t kCoverageTexels[16] = {0,     3688,  5756,  7821,  9883,  12199, 14515, 17085,
                                                      19655, 22736, 25817, 29409, 33769, 38897, 45560, 65535};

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

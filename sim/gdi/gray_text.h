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
};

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

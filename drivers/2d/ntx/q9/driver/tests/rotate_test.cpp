// Rotation routines: the transforms agree with the orientation mapping and undo each other, and every
// bitmap rotation moves each pixel where the mapping puts it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tq_driver.h"
#include "tq_rotate.h"

namespace {

// Where upright pixel (x, y) of a cx x cy surface is stored on the screen.
POINTL Screen(ULONG rot, LONG cx, LONG cy, LONG x, LONG y) {
  // Rotations 1 and 3 swap the axes, so the screen is cy wide and cx high; rotation 2 keeps the
  // size. For a 40 x 24 surface, upright (0, 0) lands at (23, 0), (39, 23) and (0, 39) for
  // rotations 1, 2 and 3. The default case serves rotation 3, as the tests pass only 1 to 3.
  switch (rot) {
    case 1: return {cy - 1 - y, x};
    case 2: return {cx - 1 - x, cy - 1 - y};
    default: return {y, cx - 1 - x};
  }
}

// Holds a zeroed PDEV whose rotation and pixel size are set before the install call, so the pfn
// lookups in the tests have routines to find. The check is EXPECT because googletest's fatal
// ASSERT can't be used in a constructor.
struct Installed {
  PDEV pdev{};
  Installed(ULONG rot, ULONG cj) {
    pdev.ulRotation = rot;
    pdev.cjPixel = cj;
    EXPECT_TRUE(bInstallRotationFuncs(&pdev));
  }
};

TEST(Rotation, TransformsFollowTheMappingAndComeBack) {
  const LONG cx = 40, cy = 24;
  for (ULONG rot = 1; rot <= 3; ++rot) {
    Installed in(rot, 4);
    const bool quarter = rot != 2;
    const LONG sx = quarter ? cy : cx, sy = quarter ? cx : cy;  // the screen's size
    for (POINTL p : {POINTL{0, 0}, POINTL{39, 0}, POINTL{5, 23}, POINTL{17, 9}}) {
      POINTL s{}, back{};
      // Going to the screen takes the upright size; coming back takes the screen's size, 24 x 40
      // for a quarter turn.
      pfnPointToScreen(&in.pdev)(cx, cy, &p, &s);
      const POINTL want = Screen(rot, cx, cy, p.x, p.y);
      EXPECT_EQ(s.x, want.x) << rot;
      EXPECT_EQ(s.y, want.y) << rot;
      pfnPointFromScreen(&in.pdev)(sx, sy, &s, &back);
      EXPECT_EQ(back.x, p.x) << rot;
      EXPECT_EQ(back.y, p.y) << rot;
    }
    for (RECTL r : {RECTL{0, 0, 40, 24}, RECTL{3, 5, 11, 20}, RECTL{39, 23, 40, 24}}) {
      RECTL s = r;
      pfnRectToScreen(&in.pdev)(cx, cy, &s);
      // The screen rectangle holds exactly the pixels of the upright one.
      const POINTL a = Screen(rot, cx, cy, r.left, r.top), b = Screen(rot, cx, cy, r.right - 1, r.bottom - 1);
      // Turning swaps which corner is top left, hence min and max. The right and bottom edges are
      // exclusive, so the last pixel is mapped and 1 added back: with rotation 1, {3, 5, 11, 20}
      // has corners (18, 3) and (4, 10), giving {4, 3, 19, 11}.
      EXPECT_EQ(s.left, std::min(a.x, b.x)) << rot;
      EXPECT_EQ(s.top, std::min(a.y, b.y)) << rot;
      EXPECT_EQ(s.right, std::max(a.x, b.x) + 1) << rot;
      EXPECT_EQ(s.bottom, std::max(a.y, b.y) + 1) << rot;
      pfnRectFromScreen(&in.pdev)(sx, sy, &s);
      EXPECT_EQ(std::memcmp(&s, &r, sizeof r), 0) << rot;
    }
  }
  // Installed expects success, so the refused rotation needs a bare PDEV.
  PDEV off{};
  off.ulRotation = 4;
  EXPECT_FALSE(bInstallRotationFuncs(&off));
}

// An upright bitmap turned to the screen and back at each depth, with a source offset and a
// destination rectangle inside a larger screen.
TEST(Rotation, BitmapsTurnPixelByPixelAtEachDepth) {
  const LONG cx = 13, cy = 7;
  for (ULONG cj : {1u, 2u, 4u}) {
    for (ULONG rot = 1; rot <= 3; ++rot) {
      Installed in(rot, cj);
      const bool quarter = rot != 2;
      const LONG W = quarter ? cy : cx, H = quarter ? cx : cy;
      const LONG srcPitch = 20 * static_cast<LONG>(cj), dstPitch = 24 * static_cast<LONG>(cj);
      std::vector<BYTE> src(static_cast<size_t>(srcPitch * 16)), dst(static_cast<size_t>(dstPitch * 20), 0xEE);
      auto at = [&](std::vector<BYTE>& b, LONG pitch, LONG x, LONG y) { return &b[y * pitch + x * cj]; };
      for (LONG y = 0; y < cy; ++y)
        for (LONG x = 0; x < cx; ++x) {
          // Only the first cj bytes of the value are kept: on a little-endian machine pixel (0, 0)
          // stores 04, 04 03 or 04 03 02 01.
          const ULONG v = 0x01020304u * static_cast<ULONG>(y * cx + x + 1);
          std::memcpy(at(src, srcPitch, x + 2, y + 3), &v, cj);
        }
      pfnRotateToScreen(&in.pdev)(&in.pdev, dst.data(), src.data(), dstPitch, srcPitch, 2, 3, 4, 5, 4 + W, 5 + H, 0, 0);
      for (LONG y = 0; y < cy; ++y)
        for (LONG x = 0; x < cx; ++x) {
          const POINTL s = Screen(rot, cx, cy, x, y);
          ASSERT_EQ(std::memcmp(at(dst, dstPitch, 4 + s.x, 5 + s.y), at(src, srcPitch, x + 2, y + 3), cj), 0)
              << cj << " bytes, rotation " << rot << ", pixel " << x << "," << y;
        }
      // Nothing outside the rectangle was written.
      EXPECT_EQ(*at(dst, dstPitch, 3, 5), 0xEE);
      // The right edge is exclusive, so x = 4 + W is the first pixel past it and must keep the
      // 0xEE fill.
      EXPECT_EQ(*at(dst, dstPitch, 4 + W, 5 + H - 1), 0xEE);
      std::vector<BYTE> back(src.size(), 0);
      // Source and destination trade places, pitches and offsets included, so the pixels return to
      // (2, 3) where they began.
      pfnRotateFromScreen(&in.pdev)(&in.pdev, back.data(), dst.data(), srcPitch, dstPitch, 4, 5, 2, 3, 2 + cx, 3 + cy, 0,
                                    0);
      for (LONG y = 0; y < cy; ++y)
        ASSERT_EQ(std::memcmp(at(back, srcPitch, 2, y + 3), at(src, srcPitch, 2, y + 3), static_cast<size_t>(cx) * cj), 0)
            << cj << " bytes, rotation " << rot << ", row " << y;
    }
  }
}

TEST(Rotation, MonochromePlanesTurnWithPaddedRowsOrAsOneStream) {
  const LONG cx = 11, cy = 5;
  // Bits count from the high end of each byte: n = 17 is byte 2, mask 0x40.
  auto bit = [](const std::vector<BYTE>& b, long long n) { return (b[n >> 3] >> (7 - (n & 7))) & 1; };
  for (ULONG rot = 1; rot <= 3; ++rot) {
    Installed in(rot, 4);
    const bool quarter = rot != 2;
    const LONG W = quarter ? cy : cx, H = quarter ? cx : cy;
    std::vector<BYTE> src(2 * 16, 0);
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x)
        if ((x * 3 + y) % 4 == 0) src[y * 2 + (x + 1) / 8] |= static_cast<BYTE>(0x80 >> ((x + 1) % 8));
    std::vector<BYTE> padded(4 * 16, 0), stream(16, 0);
    // A pitch of 4 starts each row on a new 32-bit boundary, while a pitch of 0 packs rows end to
    // end, W bits apart. With rotation 1, W is 5, so upright (3, 2) goes to (2, 3): bit 98 when
    // padded, bit 17 in the stream.
    pfnRotateMono(&in.pdev)(&in.pdev, padded.data(), src.data(), 4, 2, 1, 0, 0, 0, W, H);
    pfnRotateMono(&in.pdev)(&in.pdev, stream.data(), src.data(), 0, 2, 1, 0, 0, 0, W, H);
    for (LONG y = 0; y < cy; ++y)
      for (LONG x = 0; x < cx; ++x) {
        const int want = bit(src, y * 16 + x + 1);
        const POINTL s = Screen(rot, cx, cy, x, y);
        EXPECT_EQ(bit(padded, s.y * 32 + s.x), want) << rot << ": " << x << "," << y;
        EXPECT_EQ(bit(stream, static_cast<long long>(s.y) * W + s.x), want) << rot << ": " << x << "," << y;
      }
  }
}

}  // namespace

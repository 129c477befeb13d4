// Stretched copies (sampling, mirroring, the four modes), colour-keyed copies, alpha blending by its exact
// integer formulas, and gradients.
#include <gtest/gtest.h>

#include <algorithm>

#include "gdi/drawobjects.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::ColorSpace;
using sim::gdi::Rgb;
using sim::gdi::Xlate;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// Row serves the one-line cases. Tests that invert the source rectangle, stretch vertically, use a
// colour key or expect a refusal build their own bitmaps and call the engine directly.
class Stretch : public EngineTest {
 protected:
  // One row of source values stretched to `to` pixels; the destination row.
  std::vector<ULONG> Row(const std::vector<ULONG>& from, RECTL dst_rect, ULONG mode, ULONG format = BMF_8BPP) {
    // The destination is as wide as the rectangle's extent, whichever way round its sides are
    // given: R(5, 0, 0, 1) still gets five pixels, which is what lets Row test mirroring.
    Bitmap src(static_cast<LONG>(from.size()), 1, format), dst(std::abs(dst_rect.right - dst_rect.left), 1, format);
    for (std::size_t i = 0; i < from.size(); ++i) src.set(static_cast<LONG>(i), 0, from[i]);
    RECTL s = R(0, 0, static_cast<LONG>(from.size()), 1);
    // No mask, clip, translation or colour adjustment is passed, so the result depends on the
    // rectangles and the mode alone. The check is an EXPECT because gtest's ASSERT macros need a
    // function that returns void.
    EXPECT_TRUE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &dst_rect, &s, nullptr, mode))
        << engine.last_refusal();
    std::vector<ULONG> out = dst.pixels();
    return out;
  }
};

TEST_F(Stretch, ColorOnColorTakesTheSourcePixelUnderEachCentre) {
  const std::vector<ULONG> eight{0, 1, 2, 3, 4, 5, 6, 7};
  // Destination pixel i takes source pixel (2i + 1) * 8 / 6, rounded down: 8/6 is 1, 24/6 is 4,
  // 40/6 is 6.
  EXPECT_EQ(Row(eight, R(0, 0, 3, 1), COLORONCOLOR), (std::vector<ULONG>{1, 4, 6}));
  // Growing uses the same rule with (2i + 1) * 3 / 16: 3, 9 and 15 give 0, 21 and 27 give 1, and
  // 33, 39 and 45 give 2. The middle pixel is therefore repeated only twice.
  EXPECT_EQ(Row({0, 1, 2}, R(0, 0, 8, 1), COLORONCOLOR), (std::vector<ULONG>{0, 0, 0, 1, 1, 2, 2, 2}));
  // Against the rule itself, for every shrink and growth of 1..12 pixels.
  for (LONG sn = 1; sn <= 12; ++sn)
    for (LONG dn = 1; dn <= 12; ++dn) {
      std::vector<ULONG> src(sn), want(dn);
      // Values start at 10 so that a destination pixel left at 0 cannot pass for the first source
      // pixel.
      for (LONG i = 0; i < sn; ++i) src[i] = 10 + i;
      // The centre of pixel i lies at (i + 1/2) * sn / dn in the source. Multiplying top and
      // bottom by 2 keeps this in integers, and the division rounds down to the pixel that holds
      // the centre.
      for (LONG i = 0; i < dn; ++i) want[i] = 10 + ((2 * i + 1) * sn) / (2 * dn);
      ASSERT_EQ(Row(src, R(0, 0, dn, 1), COLORONCOLOR), want) << sn << " -> " << dn;
    }
}

TEST_F(Stretch, OppositeDirectionsMirror) {
  const std::vector<ULONG> five{1, 2, 3, 4, 5};
  // The destination's left side is greater than its right while the source runs forwards, so the
  // row comes out reversed.
  EXPECT_EQ(Row(five, R(5, 0, 0, 1), COLORONCOLOR), (std::vector<ULONG>{5, 4, 3, 2, 1}));
  // Both inverted: no mirror.
  Bitmap src(5, 1, BMF_8BPP), dst(5, 1, BMF_8BPP);
  for (LONG i = 0; i < 5; ++i) src.set(i, 0, five[i]);
  // Each inverted rectangle flips the copy once, and the two flips cancel.
  RECTL d = R(5, 0, 0, 1), s = R(5, 0, 0, 1);
  ASSERT_TRUE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, COLORONCOLOR));
  EXPECT_EQ(dst.pixels(), five);
  // Vertically too.
  Bitmap col(1, 3, BMF_8BPP), out(1, 3, BMF_8BPP);
  for (LONG y = 0; y < 3; ++y) col.set(0, y, y + 1);
  // Top and bottom are exchanged here. At one source pixel per destination pixel HALFTONE has
  // nothing to average, so the values stay whole and only their order changes.
  d = R(0, 3, 1, 0);
  s = R(0, 0, 1, 3);
  ASSERT_TRUE(EngStretchBlt(out.so(), col.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, HALFTONE));
  EXPECT_EQ(out.pixels(), (std::vector<ULONG>{3, 2, 1}));
}

TEST_F(Stretch, HalftoneAveragesEverySourcePixelAPixelCovers) {
  // The same value goes into the three colour bytes, so one comparison checks the averaging of all
  // three channels.
  auto grey = [](ULONG v) { return v * 0x010101; };
  std::vector<ULONG> got = Row({grey(0), grey(100), grey(200), grey(255)}, R(0, 0, 2, 1), HALFTONE, BMF_32BPP);
  EXPECT_EQ(got, (std::vector<ULONG>{grey(50), grey(228)}));  // (0 + 100) / 2; (200 + 255 + 1) / 2
  // Growing, a pixel that straddles two source pixels averages them.
  got = Row({grey(0), grey(90)}, R(0, 0, 3, 1), HALFTONE, BMF_32BPP);
  // Each destination pixel covers 2/3 of a source pixel's width. The middle one spans 2/3 to 4/3,
  // a third from either side, giving (0 + 90) / 2 = 45; the outer two lie wholly inside one source
  // pixel.
  EXPECT_EQ(got, (std::vector<ULONG>{grey(0), grey(45), grey(90)}));
}

TEST_F(Stretch, BlackOnWhiteKeepsBlackAndWhiteOnBlackKeepsWhiteWhenShrinking) {
  // Each destination pixel covers a pair: 11, 01, 11, 10. One black (0) pixel in a pair is enough
  // to make the result black, as with a bitwise AND.
  EXPECT_EQ(Row({1, 1, 0, 1, 1, 1, 1, 0}, R(0, 0, 4, 1), BLACKONWHITE, BMF_1BPP), (std::vector<ULONG>{1, 0, 1, 0}));
  // The complement of the row above: one white (1) pixel in a pair makes the result white, as with
  // a bitwise OR.
  EXPECT_EQ(Row({0, 0, 1, 0, 0, 0, 0, 1}, R(0, 0, 4, 1), WHITEONBLACK, BMF_1BPP), (std::vector<ULONG>{0, 1, 0, 1}));
  // COLORONCOLOR combines nothing. The centres (2i + 1) * 5 / 8 pick source pixels 0, 1, 3 and 4,
  // and pixel 2 is dropped.
  EXPECT_EQ(Row({1, 0, 1, 1, 0}, R(0, 0, 4, 1), COLORONCOLOR, BMF_1BPP), (std::vector<ULONG>{1, 0, 1, 0}));
  // Growing, they sample like COLORONCOLOR.
  EXPECT_EQ(Row({1, 0}, R(0, 0, 4, 1), BLACKONWHITE, BMF_1BPP), (std::vector<ULONG>{1, 1, 0, 0}));
}

TEST_F(Stretch, AnEmptySourceOrAnUnknownModeIsRefused) {
  Bitmap src(4, 4, BMF_8BPP), dst(4, 4, BMF_8BPP);
  // The empty rectangle has equal left and right sides; the outside one reaches one column past
  // the 4-pixel source. Each call below has a single fault, so the refusal text shows which check
  // caught it.
  RECTL d = R(0, 0, 4, 4), empty = R(2, 0, 2, 4), s = R(0, 0, 4, 4), outside = R(0, 0, 5, 4);
  EXPECT_FALSE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &empty, nullptr, HALFTONE));
  EXPECT_TRUE(Refused("empty source"));
  EXPECT_FALSE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, 7));
  EXPECT_TRUE(Refused("stretching mode"));
  EXPECT_FALSE(EngStretchBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &outside, nullptr, HALFTONE));
  EXPECT_TRUE(Refused("outside the source"));
}

TEST_F(Stretch, TransparentCopyKeysOnTheUntranslatedSourceValue) {
  Bitmap src(4, 1, BMF_8BPP), dst(4, 1, BMF_32BPP);
  for (LONG i = 0; i < 4; ++i) src.set(i, 0, 4 + i);  // 4 5 6 7
  dst.fill(0x00ABCDEF);
  std::vector<ULONG> table(256, 0);
  table[4] = 0x111111, table[5] = 0x222222, table[6] = 0x222222, table[7] = 0x333333;  // 5 and 6 look alike
  Xlate xl = Xlate::Table(table);
  RECTL d = R(0, 0, 4, 1), s = R(0, 0, 4, 1);
  // Key 5 is compared before translation, so only pixel 1 keeps the background. Pixel 2 holds 6
  // and is copied, although the table turns both into 0x222222; a comparison of translated values
  // would drop both.
  ASSERT_TRUE(EngTransparentBlt(dst.so(), src.so(), nullptr, xl.get(), &d, &s, 5, 0));
  EXPECT_EQ(dst.pixels(), (std::vector<ULONG>{0x111111, 0x00ABCDEF, 0x222222, 0x333333}));
}

// At 32 bpp the key names a colour: a source pixel of that colour is left out whatever its top byte.
TEST_F(Stretch, TransparentCopyAt32BppComparesTheColourBitsOnly) {
  Bitmap src(3, 1, BMF_32BPP), dst(3, 1, BMF_32BPP);
  src.set(0, 0, 0xFF102030);
  src.set(1, 0, 0x00102030);
  // One step away from the key in the lowest byte, so this pixel must be copied.
  src.set(2, 0, 0x00102031);
  dst.fill(0x00ABCDEF);
  RECTL d = R(0, 0, 3, 1), s = R(0, 0, 3, 1);
  // The key's own top byte, 0x80, matches neither 0xFF nor 0x00. The first two pixels can be left
  // out only if that byte is ignored on both sides of the comparison.
  ASSERT_TRUE(EngTransparentBlt(dst.so(), src.so(), nullptr, nullptr, &d, &s, 0x80102030, 0));
  EXPECT_EQ(dst.pixels(), (std::vector<ULONG>{0x00ABCDEF, 0x00ABCDEF, 0x00102031}));
}

// ---- alpha ----

class Alpha : public EngineTest {
 protected:
  // One pixel d blended with one source pixel s.
  ULONG Blend(ULONG dst_format, ULONG src_format, ULONG d, ULONG s, BYTE constant, bool per_pixel) {
    Bitmap dst(1, 1, dst_format), src(1, 1, src_format);
    dst.set(0, 0, d);
    src.set(0, 0, s);
    RECTL r = R(0, 0, 1, 1);
    // Without AC_SRC_ALPHA the source's top byte is no alpha but a channel blended like the
    // others, and the constant is the only weight.
    BLENDOBJ bo{{AC_SRC_OVER, 0, constant, static_cast<BYTE>(per_pixel ? AC_SRC_ALPHA : 0)}};
    // One 1 x 1 rectangle serves as both source and destination, so no stretching can affect the
    // value read back.
    EXPECT_TRUE(EngAlphaBlend(dst.so(), src.so(), nullptr, nullptr, &r, &r, &bo)) << engine.last_refusal();
    return dst.get(0, 0);
  }
  ULONG Blend32(ULONG d, ULONG s, BYTE constant, bool per_pixel) { return Blend(BMF_32BPP, BMF_32BPP, d, s, constant, per_pixel); }
  ULONG Blend565(ULONG d, ULONG s, ULONG src_format, BYTE constant, bool per_pixel) {
    return Blend(BMF_16BPP, src_format, d, s, constant, per_pixel);
  }
};

// Channel 0 is the lowest byte and channel 3 the top one: Channel(0x12345678, 1) is 0x56. In a
// 32-bpp colour, 0 is blue, 1 green and 2 red.
ULONG Channel(ULONG v, int i) { return (v >> (8 * i)) & 0xFF; }

TEST_F(Alpha, ThirtyTwoBitsBlendEveryChannelByTheIntegerFormulas) {
  const ULONG dsts[] = {0x00000000, 0xFFFFFFFF, 0x80402010, 0x12345678};
  const ULONG srcs[] = {0x00000000, 0xFFFFFFFF, 0x80808080, 0x40201000, 0xC0A05020};
  for (ULONG d : dsts)
    for (ULONG s : srcs) {
      for (int a : {0, 1, 128, 200, 255}) {
        ULONG want = 0;
        // Adding 127 before dividing by 255 rounds to the nearest value. Destination 0x40 under
        // source 0 at alpha 1 gives (64 * 254 + 127) / 255 = 64, where plain division would give
        // 63.
        for (int i = 0; i < 4; ++i)
          want |= ((Channel(d, i) * (255 - a) + Channel(s, i) * a + 127) / 255) << (8 * i);
        // At alpha 0 the destination must stay as it was; the formula agrees, since (d * 255 +
        // 127) / 255 is d.
        ASSERT_EQ(Blend32(d, s, static_cast<BYTE>(a), false), a == 0 ? d : want) << std::hex << d << " " << s << " " << a;
      }
      // Premultiplied per-pixel alpha (source alpha a in the top byte), constant 255.
      const ULONG a = s >> 24;
      ULONG want = 0;
      // The source channel is added unscaled because it already carries its alpha. Source 0x80
      // with alpha 128 over 0xFF gives 128 + (255 * 127 + 127) / 255 = 128 + 127 = 255.
      for (int i = 0; i < 4; ++i)
        want |= std::min<ULONG>(255, Channel(s, i) + (Channel(d, i) * (255 - a) + 127) / 255) << (8 * i);
      ASSERT_EQ(Blend32(d, s, 255, true), want) << std::hex << d << " " << s;
      // Per-pixel with a constant below 255.
      const ULONG c = 100, a2 = (c * a + 127) / 255;
      // The constant scales both the source colour and its alpha, and the two products are rounded
      // separately before the sum. For source 0x80808080 over white, a2 is 50, and each channel is
      // 205 + 50 = 255.
      want = 0;
      for (int i = 0; i < 3; ++i)
        want |= std::min<ULONG>(255, (Channel(d, i) * (255 - a2) + 127) / 255 + (c * Channel(s, i) + 127) / 255) << (8 * i);
      // The top byte adds a2 as it stands, because a2 is already the source alpha scaled by the
      // constant and rounded.
      want |= std::min<ULONG>(255, a2 + (Channel(d, 3) * (255 - a2) + 127) / 255) << 24;
      ASSERT_EQ(Blend32(d, s, static_cast<BYTE>(c), true), want) << std::hex << d << " " << s;
    }
}

// The 5-6-5 destination, worked as the field scales say: blue on the 8-bit scale (field << 3, half step
// 4), green and red in place (8-bit source << 3 and << 8, half steps 16 and 1024), clamped to the field.
TEST_F(Alpha, FiveSixFiveRoundsByHalfADestinationStepAndClamps) {
  auto oracle = [](ULONG d, ULONG sr, ULONG sg, ULONG sb, ULONG a) {
    // The addends are the half steps times 255 (4, 16 and 1024 times 255), so that dividing by 255
    // leaves exactly half a step. The 64-bit type keeps the arithmetic signed and wide.
    std::int64_t b = (((std::int64_t(d & 31) << 3) * (255 - a) + std::int64_t(sb) * a + 1020) / 255);
    std::int64_t g = (std::int64_t(d & 0x7E0) * (255 - a) + (std::int64_t(sg) << 3) * a + 4080) / 255;
    std::int64_t r = (std::int64_t(d & 0xF800) * (255 - a) + (std::int64_t(sr) << 8) * a + 261120) / 255;
    // The clamp must come before the mask. White over white at alpha 255 gives green 2040 + 16 =
    // 2056, or 0x808, whose bits under 0x7E0 are all zero; masking alone would turn full green
    // into none.
    return static_cast<ULONG>((std::min<std::int64_t>(r, 0xF800) & 0xF800) | (std::min<std::int64_t>(g, 0x7E0) & 0x7E0) |
                              std::min<std::int64_t>(b >> 3, 31));
  };
  for (ULONG d : {0x0000u, 0xFFFFu, 0x7BEFu, 0x1234u, 0xF81Fu})
    for (ULONG s : {0x00000000u, 0x00FFFFFFu, 0x00808080u, 0x00FF0000u, 0x0013579Bu})
      for (ULONG a : {1u, 128u, 255u})
        ASSERT_EQ(Blend565(d, s, BMF_32BPP, static_cast<BYTE>(a), false),
                  oracle(d, Channel(s, 2), Channel(s, 1), Channel(s, 0), a))
            << std::hex << d << " " << s << " " << a;
  // Blue: (248 * 127 + 1020) / 255 = 127, and 127 >> 3 is 15. Green comes to 1020, masked to field
  // 31, and red to 32643, masked to field 15.
  EXPECT_EQ(Blend565(0xFFFF, 0, BMF_32BPP, 128, false), 0x7BEFu);  // white half over black: the middle grey
  // 5-6-5 over 5-6-5: each field against the source's field on the same scale.
  const ULONG d = 0x1234, s = 0xFEDC, a = 77;
  // Both blue fields are shifted left by 3 first: 20 becomes 160 and 28 becomes 224. Then (160 *
  // 178 + 224 * 77 + 1020) / 255 = 183, which is field 22.
  ULONG b = std::min<ULONG>((((d & 31) << 3) * (255 - a) + ((s & 31) << 3) * a + 1020) / 255 >> 3, 31);
  ULONG g = std::min<ULONG>(((d & 0x7E0) * (255 - a) + (s & 0x7E0) * a + 4080) / 255, 0x7E0) & 0x7E0;
  ULONG r = std::min<ULONG>(((d & 0xF800) * (255 - a) + (s & 0xF800) * a + 261120) / 255, 0xF800) & 0xF800;
  EXPECT_EQ(Blend565(d, s, BMF_16BPP, static_cast<BYTE>(a), false), r | g | b);
}

TEST_F(Alpha, ZeroDrawsNothingAndPerPixelNeedsAnAlphaChannel) {
  EXPECT_EQ(Blend32(0x12345678, 0xFFFFFFFF, 0, false), 0x12345678u);
  // The source alpha is 0xFF here, yet a constant of 0 still leaves the pixel untouched.
  EXPECT_EQ(Blend32(0x12345678, 0xFFFFFFFF, 0, true), 0x12345678u);
  Bitmap dst(2, 2, BMF_32BPP), src16(2, 2, BMF_16BPP);
  RECTL r = R(0, 0, 2, 2);
  BLENDOBJ per{{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}}, bad_op{{1, 0, 255, 0}};
  EXPECT_FALSE(EngAlphaBlend(dst.so(), src16.so(), nullptr, nullptr, &r, &r, &per));
  EXPECT_TRUE(Refused("32-bpp source"));
  EXPECT_FALSE(EngAlphaBlend(dst.so(), src16.so(), nullptr, nullptr, &r, &r, &bad_op));
  EXPECT_FALSE(EngAlphaBlend(dst.so(), src16.so(), nullptr, nullptr, &r, &r, nullptr));
}

// ---- gradients ----

class Gradient : public EngineTest {};

TEST_F(Gradient, RectanglesInterpolateAtPixelCentresAndKeepTheirSides) {
  Bitmap dst(100, 2, BMF_32BPP);
  // Vertex colours have 16 bits a channel, so 0xFF00 stands for 0xFF in the bitmap.
  TRIVERTEX v[2] = {{0, 0, 0xFF00, 0, 0, 0}, {100, 2, 0, 0, 0xFF00, 0}};
  GRADIENT_RECT gr{0, 1};
  RECTL ext = R(0, 0, 100, 2);
  ASSERT_TRUE(EngGradientFill(dst.so(), nullptr, nullptr, v, 2, &gr, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
  // Column i: e1 + (e2 - e1)(2i + 1) / 200, halves up; the end columns are one step inside the end colours.
  EXPECT_EQ(dst.get(0, 0), 0xFE0001u);
  EXPECT_EQ(dst.get(99, 1), 0x0100FEu);
  EXPECT_EQ(dst.get(50, 0), 0x7E0081u);
  for (LONG x = 1; x < 100; ++x) ASSERT_LE(dst.get(x, 0) >> 16, dst.get(x - 1, 0) >> 16);
  // Given bottom-right first, the colours stay on their sides.
  Bitmap flipped(100, 2, BMF_32BPP);
  // The colour belongs to the vertex's position, not to its place in the GRADIENT_RECT, so
  // exchanging the indices must not mirror the picture.
  GRADIENT_RECT back{1, 0};
  ASSERT_TRUE(EngGradientFill(flipped.so(), nullptr, nullptr, v, 2, &back, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
  EXPECT_EQ(flipped.pixels(), dst.pixels());
  // Downwards: colour by row.
  Bitmap down(3, 4, BMF_32BPP);
  TRIVERTEX w[2] = {{0, 0, 0, 0, 0, 0}, {3, 4, 0, 0x8000, 0, 0}};
  RECTL e2 = R(0, 0, 3, 4);
  ASSERT_TRUE(EngGradientFill(down.so(), nullptr, nullptr, w, 2, &gr, 1, &e2, nullptr, GRADIENT_FILL_RECT_V));
  // The second vertex's green 0x8000 is 128 in 8 bits. Over four rows the centres give 16, 48, 80
  // and 112, shifted into the green byte.
  for (LONG y = 0; y < 4; ++y) EXPECT_EQ(down.get(2, y), ULONG((128 * (2 * y + 1) + 4) / 8) << 8) << y;
  // No width: nothing, and no complaint.
  TRIVERTEX flat[2] = {{5, 0, 0xFF00, 0, 0, 0}, {5, 2, 0, 0, 0xFF00, 0}};
  Bitmap none(10, 2, BMF_32BPP);
  EXPECT_TRUE(EngGradientFill(none.so(), nullptr, nullptr, flat, 2, &gr, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
  EXPECT_EQ(none.pixels(), std::vector<ULONG>(20, 0));
}

TEST_F(Gradient, TrianglesSharingAnEdgeDrawEachPixelOnce) {
  TRIVERTEX v[4] = {{0, 0, 0xFF00, 0, 0, 0}, {8, 0, 0, 0xFF00, 0, 0}, {0, 8, 0, 0, 0xFF00, 0}, {8, 8, 0xFF00, 0xFF00, 0xFF00, 0}};
  // The two triangles share the edge from (8, 0) to (0, 8) and together cover the whole square.
  GRADIENT_TRIANGLE upper{0, 1, 2}, lower{1, 3, 2};
  RECTL ext = R(0, 0, 8, 8);
  Bitmap a(8, 8, BMF_32BPP), b(8, 8, BMF_32BPP);
  // The vertices have alpha 0 and drawn pixels get a zero top byte, so a background of 0xFF000000
  // tells an undrawn pixel from a drawn one of any colour.
  a.fill(0xFF000000);
  b.fill(0xFF000000);
  ASSERT_TRUE(EngGradientFill(a.so(), nullptr, nullptr, v, 4, &upper, 1, &ext, nullptr, GRADIENT_FILL_TRIANGLE));
  ASSERT_TRUE(EngGradientFill(b.so(), nullptr, nullptr, v, 4, &lower, 1, &ext, nullptr, GRADIENT_FILL_TRIANGLE));
  int in_a = 0;
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) {
      const bool pa = a.get(x, y) != 0xFF000000, pb = b.get(x, y) != 0xFF000000;
      ASSERT_NE(pa, pb) << x << "," << y;  // exactly one triangle has each pixel
      in_a += pa;
      // A centre lies above the diagonal when (x + 1/2) + (y + 1/2) < 8, that is x + y <= 6.
      // Centres with x + y = 7 fall exactly on the shared edge and go to the lower triangle.
      ASSERT_EQ(pa, x + y <= 6) << x << "," << y;  // centres strictly above the diagonal
    }
  EXPECT_EQ(in_a, 28);
  // The pixel nearest the red corner is nearly red, and colours mix by area.
  EXPECT_EQ(a.get(0, 0), 0x00DF1010u);
}

TEST_F(Gradient, IndicesPastTheVerticesAreRefused) {
  Bitmap dst(4, 4, BMF_32BPP);
  TRIVERTEX v[2] = {{0, 0, 0, 0, 0, 0}, {4, 4, 0, 0, 0, 0}};
  // With two vertices the valid indices are 0 and 1, so 2 is the first one past the end.
  GRADIENT_RECT bad{0, 2};
  RECTL ext = R(0, 0, 4, 4);
  EXPECT_FALSE(EngGradientFill(dst.so(), nullptr, nullptr, v, 2, &bad, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
  EXPECT_TRUE(Refused("past the 2 vertices"));
  EXPECT_FALSE(EngGradientFill(dst.so(), nullptr, nullptr, v, 0, &bad, 1, &ext, nullptr, GRADIENT_FILL_RECT_H));
}

}  // namespace

// EngBitBlt and EngCopyBits: ROP4 codes, patterns and origins, masks, overlapping copies, colour translation
// between formats, clipping, and what the engine refuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/rop.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::ColorSpace;
using sim::gdi::FormatOf;
using sim::gdi::Region;
using sim::gdi::Rgb;
using sim::gdi::Xlate;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

class Blt : public EngineTest {};

// Every ROP3 code applied to P = 0xF0, S = 0xCC, D = 0xAA in every byte leaves its own code: the code is the
// truth table.
TEST_F(Blt, EachRop3LeavesItsOwnCodeAtEveryByteWidth) {
  for (ULONG format : {BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP}) {
    const ULONG bpp = FormatOf(format)->bpp, repeat = FormatOf(format)->mask / 0xFF;
    Bitmap dst(256, 1, format), src(256, 1, format);
    for (LONG x = 0; x < 256; ++x) dst.set(x, 0, 0xAA * repeat), src.set(x, 0, 0xCC * repeat);
    Brush p = Brush::Device(dst.so(), 0xF0 * repeat);
    for (ULONG rop = 0; rop < 256; ++rop) {
      RECTL r = R(rop, 0, rop + 1, 1);
      POINTL at{static_cast<LONG>(rop), 0};
      ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &r, &at, nullptr, p.get(), nullptr,
                            rop | rop << 8))
          << engine.last_refusal();
    }
    for (ULONG rop = 0; rop < 256; ++rop) ASSERT_EQ(dst.get(rop, 0), rop * repeat) << bpp << " bpp, ROP " << rop;
  }
}

// Below a byte a pixel holds fewer than the eight operand combinations: 1 bpp spreads them over eight pixels
// (pattern from a brush bitmap), 4 bpp over two.
TEST_F(Blt, EachRop3IsItsTruthTableBelowAByte) {
  struct Case {
    ULONG format;
    LONG n;           // pixels per code
    ULONG p[8], s[8], d[8];
  };
  const Case cases[] = {
      {BMF_1BPP, 8, {1, 1, 1, 1, 0, 0, 0, 0}, {1, 1, 0, 0, 1, 1, 0, 0}, {1, 0, 1, 0, 1, 0, 1, 0}},
      {BMF_4BPP, 2, {0xF, 0x0}, {0xC, 0xC}, {0xA, 0xA}},
  };
  for (const Case& c : cases) {
    Bitmap pat(c.n, 1, c.format), dst(256 * c.n, 1, c.format), src(256 * c.n, 1, c.format);
    for (LONG i = 0; i < c.n; ++i) pat.set(i, 0, c.p[i]);
    for (LONG x = 0; x < 256 * c.n; ++x) dst.set(x, 0, c.d[x % c.n]), src.set(x, 0, c.s[x % c.n]);
    Brush p = Brush::Pattern(dst.so(), pat.so());
    ASSERT_NE(p.get(), nullptr) << engine.last_refusal();
    for (ULONG rop = 0; rop < 256; ++rop) {
      RECTL r = R(rop * c.n, 0, (rop + 1) * c.n, 1);
      POINTL at{static_cast<LONG>(rop * c.n), 0};
      ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, &r, &at, nullptr, p.get(), nullptr,
                            rop * 0x101));
    }
    for (ULONG rop = 0; rop < 256; ++rop) {
      ULONG got = 0;
      for (LONG i = 0; i < c.n; ++i) got = got << FormatOf(c.format)->bpp | dst.get(rop * c.n + i, 0);
      ASSERT_EQ(got, rop) << FormatOf(c.format)->bpp << " bpp";
    }
  }
}

TEST_F(Blt, Rop4TakesTheForegroundCodeWhereTheMaskIsOne) {
  Bitmap dst(16, 4, BMF_32BPP), src(16, 4, BMF_32BPP), mask(20, 6, BMF_1BPP);
  dst.fill(0x111111);
  src.fill(0x222222);
  for (LONG y = 0; y < 6; ++y)
    for (LONG x = 0; x < 20; ++x) mask.set(x, y, (x + y) % 3 == 0);
  RECTL r = R(0, 0, 16, 4);
  POINTL s{0, 0}, m{2, 1};
  // Foreground SRCCOPY, background DSTINVERT.
  ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), mask.so(), nullptr, nullptr, &r, &s, &m, nullptr, nullptr, 0x55CC));
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 16; ++x)
      ASSERT_EQ(dst.get(x, y), mask.get(x + 2, y + 1) ? 0x222222u : ~0x111111u) << x << "," << y;
  // A mask that ends before the target does is refused, and nothing is drawn.
  dst.fill(0x111111);
  POINTL late{5, 3};
  EXPECT_FALSE(EngBitBlt(dst.so(), src.so(), mask.so(), nullptr, nullptr, &r, &s, &late, nullptr, nullptr, 0x55CC));
  EXPECT_TRUE(Refused("mask is smaller"));
  EXPECT_EQ(dst.get(0, 0), 0x111111u);
}

TEST_F(Blt, PatternPixelIsThePatternAtTheDistanceFromTheOriginModulo8) {
  Bitmap pat(8, 8, BMF_8BPP), dst(19, 13, BMF_8BPP);
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pat.set(x, y, y * 8 + x);
  Brush b = Brush::Pattern(dst.so(), pat.so());
  for (LONG oy = 0; oy < 8; ++oy)
    for (LONG ox = 0; ox < 8; ++ox) {
      RECTL r = R(1, 2, 19, 13);
      POINTL org{ox, oy};
      ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), &org, 0xF0F0));
      for (LONG y = 2; y < 13; ++y)
        for (LONG x = 1; x < 19; ++x)
          ASSERT_EQ(dst.get(x, y), ULONG(((y - oy + 8) % 8) * 8 + (x - ox + 8) % 8)) << ox << oy << " at " << x << "," << y;
    }
}

// A copy within one surface reads the source as it was before the copy, whichever way the two overlap.
TEST_F(Blt, OverlappingCopiesBehaveAsIfTheSourceWereReadFirst) {
  for (ULONG format : {BMF_1BPP, BMF_8BPP, BMF_24BPP, BMF_32BPP})
    for (POINTL shift : {POINTL{3, 2}, POINTL{-3, 2}, POINTL{3, -2}, POINTL{-3, -2}}) {
      Bitmap b(20, 12, format);
      for (LONG y = 0; y < 12; ++y)
        for (LONG x = 0; x < 20; ++x) b.set(x, y, (x * 7 + y * 13) & b.ops().mask);
      const std::vector<ULONG> before = b.pixels();
      RECTL r = R(5 + shift.x, 4 + shift.y, 15 + shift.x, 8 + shift.y);
      POINTL from{5, 4};
      ASSERT_TRUE(EngCopyBits(b.so(), b.so(), nullptr, nullptr, &r, &from));
      for (LONG y = 0; y < 12; ++y)
        for (LONG x = 0; x < 20; ++x) {
          bool in = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
          ULONG want = in ? before[(y - shift.y) * 20 + (x - shift.x)] : before[y * 20 + x];
          ASSERT_EQ(b.get(x, y), want) << format << " shift " << shift.x << "," << shift.y << " at " << x << "," << y;
        }
    }
}

// A colour goes from any format to any other through the two colour spaces: 5- and 6-bit fields widened by
// repeating their bits, narrowed by dropping the low ones, indices by the nearest palette entry.
TEST_F(Blt, EveryFormatPairTranslatesThroughTheColours) {
  const ULONG colours[] = {Rgb(0, 0, 0),       Rgb(255, 255, 255), Rgb(255, 0, 0),   Rgb(0, 255, 0),
                           Rgb(0, 0, 255),     Rgb(128, 128, 128), Rgb(200, 100, 50), Rgb(1, 130, 254)};
  // Every format's default space, and 16 bpp as 5-5-5 too.
  const std::vector<std::pair<ULONG, ColorSpace>> spaces{
      {BMF_1BPP, ColorSpace::Default(BMF_1BPP)},   {BMF_4BPP, ColorSpace::Default(BMF_4BPP)},
      {BMF_8BPP, ColorSpace::Default(BMF_8BPP)},   {BMF_16BPP, ColorSpace::Default(BMF_16BPP)},
      {BMF_16BPP, ColorSpace::Fields(0x7C00, 0x03E0, 0x001F)}, {BMF_24BPP, ColorSpace::Default(BMF_24BPP)},
      {BMF_32BPP, ColorSpace::Default(BMF_32BPP)}};
  for (const auto& [sf, ss] : spaces)
    for (const auto& [df, ds] : spaces) {
      Bitmap src(8, 1, sf), dst(8, 1, df);
      for (LONG i = 0; i < 8; ++i) src.set(i, 0, ss.pixel(colours[i]));
      Xlate xl = Xlate::Between(ss, ds);
      RECTL r = R(0, 0, 8, 1);
      POINTL at{0, 0};
      ASSERT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, xl.get(), &r, &at)) << engine.last_refusal();
      for (LONG i = 0; i < 8; ++i) {
        ColorSpace near = ds;
        ASSERT_EQ(dst.get(i, 0), near.pixel(ss.rgb(src.get(i, 0)))) << sf << " -> " << df << " colour " << i;
      }
    }
  // The widening and narrowing rules themselves, on 5-6-5.
  const ColorSpace c565 = ColorSpace::Default(BMF_16BPP);
  EXPECT_EQ(c565.rgb(0x07E0), Rgb(0, 255, 0));
  EXPECT_EQ(c565.rgb(0x0821), Rgb(8, 4, 8));  // 1 in each field: 00001 -> 00001000, 000001 -> 00000100
  EXPECT_EQ(c565.rgb(0x8410), Rgb(132, 130, 132));
  EXPECT_EQ(c565.pixel(Rgb(255, 7, 132)), 0xF830u);
  const ColorSpace c555 = ColorSpace::Fields(0x7C00, 0x03E0, 0x001F);
  EXPECT_EQ(c555.rgb(0x0421), Rgb(8, 8, 8));
  EXPECT_EQ(c555.pixel(Rgb(255, 7, 132)), 0x7C10u);
}

TEST_F(Blt, MonoSourceExpandsThroughItsTwoEntryTable) {
  Bitmap glyph(10, 3, BMF_1BPP), dst(10, 3, BMF_32BPP);
  for (LONG x = 0; x < 10; ++x) glyph.set(x, 1, x % 2);
  Xlate xl = Xlate::Table({0x00FFFFFF, 0x000000FF});  // 0 -> white, 1 -> blue
  RECTL r = R(0, 0, 10, 3);
  POINTL at{0, 0};
  ASSERT_TRUE(EngCopyBits(dst.so(), glyph.so(), nullptr, xl.get(), &r, &at));
  EXPECT_EQ(dst.get(0, 0), 0x00FFFFFFu);
  EXPECT_EQ(dst.get(1, 1), 0x000000FFu);
  EXPECT_EQ(dst.get(2, 1), 0x00FFFFFFu);
  // To monochrome: the chosen colour becomes 1, every other 0.
  Bitmap back(10, 3, BMF_1BPP);
  Xlate to_mono = Xlate::ToMono(ColorSpace::Default(BMF_32BPP), 0x000000FF);
  ASSERT_TRUE(EngCopyBits(back.so(), dst.so(), nullptr, to_mono.get(), &r, &at));
  EXPECT_EQ(back.pixels(), glyph.pixels());
}

TEST_F(Blt, ComplexClipLimitsTheDrawingToItsRectangles) {
  Bitmap dst(20, 10, BMF_8BPP);
  Region region = Region::FromRects(std::vector<RECTL>{R(2, 1, 6, 4), R(10, 3, 18, 9)});
  Clip clip = Clip::FromRegion(region);
  Brush b = Brush::Device(dst.so(), 7);
  RECTL r = R(0, 0, 20, 10);
  ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0));
  for (LONG y = 0; y < 10; ++y)
    for (LONG x = 0; x < 20; ++x) {
      bool in = (x >= 2 && x < 6 && y >= 1 && y < 4) || (x >= 10 && x < 18 && y >= 3 && y < 9);
      ASSERT_EQ(dst.get(x, y), in ? 7u : 0u) << x << "," << y;
    }
  // A driver may narrow a complex clip's bounds for one call.
  dst.fill(0);
  clip.get()->rclBounds = R(0, 0, 12, 10);
  ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0));
  EXPECT_EQ(dst.get(11, 5), 7u);
  EXPECT_EQ(dst.get(12, 5), 0u);
}

// What the engine refuses: FALSE, the reason recorded, and not a pixel changed.
TEST_F(Blt, BadArgumentsAreRefusedAndDrawNothing) {
  struct Case {
    const char* name;
    const char* why;
    void (*spoil)(SURFOBJ* so);
    ROP4 rop4;
    RECTL src_rect_at;  // left, top used as the source point
    bool no_rect;
  };
  const Case cases[] = {
      {"format outside 1-6", "outside 1-6", [](SURFOBJ* so) { so->iBitmapFormat = 9; }, 0xF0F0, {}, false},
      {"pitch below a row", "below the", [](SURFOBJ* so) { so->lDelta = 3; }, 0xF0F0, {}, false},
      {"bitmap without bits", "has no bits", [](SURFOBJ* so) { so->pvScan0 = nullptr; }, 0xF0F0, {}, false},
      {"rows outside its bits", "run outside", [](SURFOBJ* so) { so->sizlBitmap.cy = 100; }, 0xF0F0, {}, false},
      {"ROP4 above 16 bits", "above its two codes", [](SURFOBJ*) {}, 0x1F0F0, {}, false},
      {"source outside the source", "outside the source", [](SURFOBJ*) {}, 0xCCCC, {5, 5, 0, 0}, false},
      {"no target rectangle", "no target rectangle", [](SURFOBJ*) {}, 0xF0F0, {}, true},
  };
  for (const Case& c : cases) {
    Bitmap dst(8, 8, BMF_32BPP), src(8, 8, BMF_32BPP);
    dst.fill(0x123456);
    Brush b = Brush::Device(dst.so(), 0xFF);
    const SURFOBJ saved = *dst.so();
    c.spoil(dst.so());
    RECTL r = R(0, 0, 8, 8);
    POINTL at{c.src_rect_at.left, c.src_rect_at.top};
    EXPECT_FALSE(EngBitBlt(dst.so(), src.so(), nullptr, nullptr, nullptr, c.no_rect ? nullptr : &r, &at, nullptr, b.get(),
                           nullptr, c.rop4))
        << c.name;
    EXPECT_TRUE(Refused(c.why)) << c.name;
    *dst.so() = saved;
    EXPECT_EQ(dst.pixels(), std::vector<ULONG>(64, 0x123456)) << c.name;
  }
  // A surface that was deleted is no surface.
  Bitmap src(4, 4, BMF_32BPP);
  SURFOBJ* dead;
  {
    Bitmap gone(4, 4, BMF_32BPP);
    dead = gone.so();
  }
  RECTL r = R(0, 0, 4, 4);
  POINTL at{0, 0};
  EXPECT_FALSE(EngCopyBits(dead, src.so(), nullptr, nullptr, &r, &at));
  EXPECT_TRUE(Refused("not a live surface"));
}

TEST_F(Blt, TargetsPartlyOutsideTheSurfaceDrawOnlyInside) {
  Bitmap dst(8, 8, BMF_8BPP);
  Brush b = Brush::Device(dst.so(), 9);
  RECTL r = R(-5, 6, 30, 40);
  ASSERT_TRUE(EngBitBlt(dst.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0));
  const std::vector<ULONG> px = dst.pixels();
  EXPECT_EQ(std::count(px.begin(), px.end(), 9u), 16);
}

TEST_F(Blt, PaintFillsTheClipWithTheMixOfItsBrush) {
  Bitmap dst(12, 12, BMF_8BPP);
  dst.fill(0x0F);
  Brush b = Brush::Device(dst.so(), 0xFF);
  Clip clip = Clip::FromRegion(Region(R(2, 2, 10, 5)));
  ASSERT_TRUE(EngPaint(dst.so(), clip.get(), b.get(), nullptr, R2_XORPEN | R2_XORPEN << 8));
  EXPECT_EQ(dst.get(2, 2), 0xF0u);
  EXPECT_EQ(dst.get(1, 2), 0x0Fu);
  // A hatch paints its lines with the foreground mix and the rest with the background one.
  Brush hatch = Brush::Hatch(dst.so(), HS_HORIZONTAL, Rgb(255, 255, 255), Rgb(0, 0, 0));
  dst.fill(0x0F);
  Clip rows = Clip::FromRegion(Region(R(2, 6, 10, 10)));
  ASSERT_TRUE(EngPaint(dst.so(), rows.get(), hatch.get(), nullptr, R2_COPYPEN | R2_NOP << 8));
  EXPECT_EQ(dst.get(3, 8), ColorSpace::Default(BMF_8BPP).pixel(Rgb(255, 255, 255)));  // a hatch line (rows 0 mod 8)
  EXPECT_EQ(dst.get(3, 7), 0x0Fu);  // between the lines: left alone
  EXPECT_EQ(dst.get(1, 8), 0x0Fu);  // outside the clip
  EXPECT_FALSE(EngPaint(dst.so(), clip.get(), b.get(), nullptr, 17));
  EXPECT_TRUE(Refused("above 16"));
}

}  // namespace

// Lines: the grid-intersection rule (integer ends: every major step from the first point to the last, the
// last left out, the minor position rounded with halves towards the smaller coordinate), ties at fractional
// ends, closed figures under XOR, styles carried across calls, and wide lines.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gdi/drawobjects.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Path;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

using Pixels = std::set<std::pair<LONG, LONG>>;

// The rule for integer ends, written out independently of the engine.
std::vector<std::pair<LONG, LONG>> IntegerLine(LONG x1, LONG y1, LONG x2, LONG y2) {
  std::vector<std::pair<LONG, LONG>> out;
  const LONG dx = x2 - x1, dy = y2 - y1, adx = std::abs(dx), ady = std::abs(dy);
  // round(v / n) with halves down, for n > 0: ceil((2v - n) / 2n).
  auto round_down_half = [](LONG v, LONG n) {
    LONG a = 2 * v - n, b = 2 * n;
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
  };
  if (adx >= ady) {
    for (LONG i = 0; i < adx; ++i) out.emplace_back(x1 + (dx > 0 ? i : -i), y1 + round_down_half(i * dy, adx));
  } else {
    for (LONG i = 0; i < ady; ++i) out.emplace_back(x1 + round_down_half(i * dx, ady), y1 + (dy > 0 ? i : -i));
  }
  return out;
}

class Lines : public EngineTest {
 protected:
  // The pixels a stroke toggles on a blank bitmap (XOR), with how often (0 or 1 survives).
  Pixels Lit(const Bitmap& b) {
    Pixels out;
    for (LONG y = 0; y < b.cy(); ++y)
      for (LONG x = 0; x < b.cx(); ++x)
        if (b.get(x, y)) out.emplace(x, y);
    return out;
  }
  Pixels LineTo(LONG x1, LONG y1, LONG x2, LONG y2, LONG size = 32) {
    Bitmap b(size, size, BMF_8BPP);
    Brush one = Brush::Device(b.so(), 1);
    EXPECT_TRUE(EngLineTo(b.so(), nullptr, one.get(), x1, y1, x2, y2, nullptr, R2_XORPEN)) << engine.last_refusal();
    return Lit(b);
  }
  Pixels Stroke(Path& p, LINEATTRS* la, LONG size = 32, MIX mix = R2_XORPEN | R2_NOP << 8) {
    Bitmap b(size, size, BMF_8BPP);
    Brush one = Brush::Device(b.so(), 1);
    LINEATTRS plain{};
    EXPECT_TRUE(EngStrokePath(b.so(), p.get(), nullptr, nullptr, one.get(), nullptr, la ? la : &plain, mix))
        << engine.last_refusal();
    return Lit(b);
  }
};

TEST_F(Lines, IntegerEndsFollowTheRoundingRuleInEveryDirection) {
  for (LONG dx = -9; dx <= 9; ++dx)
    for (LONG dy = -9; dy <= 9; ++dy) {
      const LONG x1 = 12, y1 = 14;
      std::vector<std::pair<LONG, LONG>> want = IntegerLine(x1, y1, x1 + dx, y1 + dy);
      ASSERT_EQ(LineTo(x1, y1, x1 + dx, y1 + dy), Pixels(want.begin(), want.end())) << dx << "," << dy;
    }
}

TEST_F(Lines, SlopesHalfOneAndTwoBothWays) {
  struct Case {
    const char* name;
    LONG x1, y1, x2, y2;
    Pixels want;
  };
  const Case cases[] = {
      {"slope 1/2 right", 0, 0, 4, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"slope 1/2 left", 4, 2, 0, 0, {{4, 2}, {3, 1}, {2, 1}, {1, 0}}},
      {"slope 1 right", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
      {"slope 1 left", 3, 3, 0, 0, {{3, 3}, {2, 2}, {1, 1}}},
      {"slope 2 down", 0, 0, 2, 4, {{0, 0}, {0, 1}, {1, 2}, {1, 3}}},
      {"slope 2 up", 2, 4, 0, 0, {{2, 4}, {1, 3}, {1, 2}, {0, 1}}},
      {"slope -1/2", 0, 2, 4, 0, {{0, 2}, {1, 1}, {2, 1}, {3, 0}}},
      {"a point", 3, 3, 3, 3, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(LineTo(c.x1, c.y1, c.x2, c.y2), c.want) << c.name;
}

// Ends on a boundary between two pixels' diamonds go to the lower pixel on the major axis (one exception: a
// 45-degree line down to the right), to the smaller minor coordinate otherwise.
TEST_F(Lines, FractionalEndsOnABoundaryFollowTheTieTable) {
  auto stroke = [&](FIX x1, FIX y1, FIX x2, FIX y2) {
    Path p;
    p.move_to(x1, y1).line_to(x2, y2);
    return Stroke(p, nullptr);
  };
  // From half a pixel right of a centre: the start lies on the corner shared with the next diamond.
  EXPECT_EQ(stroke(8 + 32, 32, 96, 32), (Pixels{{2, 2}, {3, 2}, {4, 2}, {5, 2}}));
  EXPECT_EQ(stroke(96, 32, 8 + 32, 32), (Pixels{{6, 2}, {5, 2}, {4, 2}, {3, 2}}));
  // Starting in a gap between diamonds lights the first diamond the line leaves.
  EXPECT_EQ(stroke(32 + 6, 32 + 6, 96 + 6, 32 + 6), (Pixels{{3, 2}, {4, 2}, {5, 2}, {6, 2}}));
  // Fractional ends inside diamonds: the first pixel in, the last out.
  EXPECT_EQ(stroke(32 + 3, 48 - 2, 80 + 3, 48 + 3), (Pixels{{2, 3}, {3, 3}, {4, 3}}));
  // Whole-pixel 28.4 points are integer ends.
  Path p;
  p.move_to(0, 0).line_to(64, 32);
  EXPECT_EQ(Stroke(p, nullptr), LineTo(0, 0, 4, 2));
}

// Each segment leaves its last pixel to the next, so XOR toggles every pixel of a closed figure once.
TEST_F(Lines, AClosedFigureUnderXorTogglesEachVertexOnce) {
  Path tri = Path::Polygon({{2, 2}, {20, 6}, {8, 18}});
  Pixels got = Stroke(tri, nullptr);
  Pixels want;
  for (auto [a, b] : {std::pair<POINTL, POINTL>{{2, 2}, {20, 6}}, {{20, 6}, {8, 18}}, {{8, 18}, {2, 2}}})
    for (auto p : IntegerLine(a.x, a.y, b.x, b.y)) EXPECT_TRUE(want.insert(p).second) << "a pixel twice";
  EXPECT_EQ(got, want);
  for (auto v : {std::pair<LONG, LONG>{2, 2}, {20, 6}, {8, 18}}) EXPECT_TRUE(got.count(v)) << v.first << "," << v.second;
}

// A thin ellipse in a square of 5 pixels lights the 5-pixel outline once (XOR leaves each pixel lit);
// an 11-pixel one is flattened as any curve.
TEST_F(Lines, SmallSquareEllipsesLightTheOutline) {
  Path five = Path::Ellipse(RECTFX{3 * 16, 4 * 16, 8 * 16, 9 * 16});
  const char* rows[5] = {".###.", "#...#", "#...#", "#...#", ".###."};
  Pixels want;
  for (LONG y = 0; y < 5; ++y)
    for (LONG x = 0; x < 5; ++x)
      if (rows[y][x] == '#') want.insert({3 + x, 4 + y});
  EXPECT_EQ(Stroke(five, nullptr), want);
  Path eleven = Path::Ellipse(RECTFX{0, 0, 11 * 16, 11 * 16});
  EXPECT_FALSE(Stroke(eleven, nullptr).count({0, 0}));
  EXPECT_GT(Stroke(eleven, nullptr).size(), 20u);
}

TEST_F(Lines, StylesRunOnAcrossCallsThroughTheStyleState) {
  FLOAT_LONG dash[2];
  dash[0].l = 2;  // 6 pixels on
  dash[1].l = 1;  // 3 off
  LINEATTRS la{};
  la.pstyle = dash;
  la.cstyle = 2;
  Path whole = Path::Polygon({{0, 5}, {40, 5}}, false);
  Pixels one = Stroke(whole, &la, 48);
  for (LONG x = 0; x < 40; ++x) EXPECT_EQ(one.count({x, 5}) == 1, x % 9 < 6) << x;
  EXPECT_EQ(la.elStyleState.l, 40 % 18 / 3 << 16 | 40 % 18 % 3);  // 40 pixels into a doubled period of 18
  // The same line in two calls, the state carried from the first to the second.
  la.elStyleState.l = 0;
  Bitmap b(48, 48, BMF_8BPP);
  Brush brush = Brush::Device(b.so(), 1);
  Path first = Path::Polygon({{0, 5}, {17, 5}}, false), second = Path::Polygon({{17, 5}, {40, 5}}, false);
  ASSERT_TRUE(EngStrokePath(b.so(), first.get(), nullptr, nullptr, brush.get(), nullptr, &la, R2_XORPEN | R2_NOP << 8));
  ASSERT_TRUE(EngStrokePath(b.so(), second.get(), nullptr, nullptr, brush.get(), nullptr, &la, R2_XORPEN | R2_NOP << 8));
  EXPECT_EQ(Lit(b), one);
  // A figure that resets the style starts its pattern again.
  la.elStyleState.l = 0;
  Path reset;
  reset.move_to(0, 80).line_to(64, 80).move_to(0, 160, true).line_to(64, 160);
  Pixels both = Stroke(reset, &la, 48);
  for (LONG x = 0; x < 4; ++x) EXPECT_EQ(both.count({x, 5}), both.count({x, 10})) << x;
}

TEST_F(Lines, AlternateAndStartGapStyles) {
  LINEATTRS alt{};
  alt.fl = LA_ALTERNATE;
  Path p = Path::Polygon({{0, 1}, {10, 1}}, false);
  EXPECT_EQ(Stroke(p, &alt), (Pixels{{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}}));
  FLOAT_LONG style[1];
  style[0].l = 1;
  LINEATTRS gap{};
  gap.fl = LA_STARTGAP;
  gap.pstyle = style;
  gap.cstyle = 1;
  EXPECT_EQ(Stroke(p, &gap), (Pixels{{3, 1}, {4, 1}, {5, 1}, {9, 1}}));  // 3-pixel units, inverted on the second pass
  // Gaps take the background mix.
  Bitmap b(12, 3, BMF_8BPP);
  Brush one = Brush::Device(b.so(), 1);
  ASSERT_TRUE(EngStrokePath(b.so(), p.get(), nullptr, nullptr, one.get(), nullptr, &alt, R2_COPYPEN | R2_WHITE << 8));
  EXPECT_EQ(b.get(0, 1), 1u);
  EXPECT_EQ(b.get(1, 1), 0xFFu);
}

TEST_F(Lines, WideLinesAreFilledOutlines) {
  LINEATTRS la{};
  la.fl = LA_GEOMETRIC;
  la.elWidth.e = 4;
  la.iEndCap = ENDCAP_BUTT;
  la.iJoin = JOIN_MITER;
  la.eMiterLimit = 10;
  Path p = Path::Polygon({{10, 10}, {30, 10}}, false);
  Pixels butt = Stroke(p, &la, 40, R2_COPYPEN);
  Pixels want;
  for (LONG y = 8; y < 12; ++y)
    for (LONG x = 10; x < 30; ++x) want.emplace(x, y);
  EXPECT_EQ(butt, want);
  la.iEndCap = ENDCAP_SQUARE;
  EXPECT_EQ(Stroke(p, &la, 40, R2_COPYPEN).size(), 4u * 24);
  // A right-angle corner with a miter join is filled to its square corner.
  Path corner = Path::Polygon({{10, 10}, {30, 10}, {30, 30}}, false);
  la.iEndCap = ENDCAP_BUTT;
  Pixels c = Stroke(corner, &la, 40, R2_COPYPEN);
  EXPECT_TRUE(c.count({31, 8}));
  la.iJoin = JOIN_BEVEL;
  EXPECT_FALSE(Stroke(corner, &la, 40, R2_COPYPEN).count({31, 8}));
}

TEST_F(Lines, OutOfRangeEndsAreRefused) {
  Bitmap b(8, 8, BMF_8BPP);
  Brush one = Brush::Device(b.so(), 1);
  EXPECT_FALSE(EngLineTo(b.so(), nullptr, one.get(), 0, 0, (1 << 23) + 1, 0, nullptr, R2_COPYPEN));
  EXPECT_TRUE(Refused("beyond 2^23"));
  Path p = Path::Polygon({{0, 0}, {4, 4}}, false);
  EXPECT_FALSE(EngStrokePath(b.so(), p.get(), nullptr, nullptr, one.get(), nullptr, nullptr, R2_COPYPEN));
  EXPECT_TRUE(Refused("no line attributes"));
  // Lines far outside the surface cost nothing and draw nothing.
  EXPECT_TRUE(EngLineTo(b.so(), nullptr, one.get(), -(1 << 22), 3, (1 << 22), 3, nullptr, R2_COPYPEN));
  EXPECT_EQ(b.get(5, 3), 1u);
}

}  // namespace

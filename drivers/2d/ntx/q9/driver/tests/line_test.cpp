// Cosmetic lines and polylines through the 2D engine's polyline packet on a booted chip, against the
// engine's renderer pixel for pixel; the paths and lines left to the engine; small circles.
#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "tests/draw_rig.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Path;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;

// Draws each shape twice, through the driver's Drv call on the rig's primary surface and through
// the matching Eng call on a reference bitmap, then compares the two surfaces. Matching pixels
// alone do not tell who drew, because a shape left to the engine matches as well, so the tests
// also count command packets by opcode: 0x95 for polylines and 0x94 for the circle outline. Each
// test clears the stream before the driver call, so that the count covers that call. The surfaces
// are scrambled once per rig and the cases paint over one another, so both sides must receive the
// same calls in the same order.
int Count(const DrawRig& rig, ULONG op) {
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && p.code == op;
  return n;
}

struct LineCase {
  const char* name;
  LONG x1, y1, x2, y2;
  int clip;  // 0 none, 1 rectangle, 2 complex
  MIX mix;
  // True demands exactly one 0x95 packet for the call; false is met by any other count.
  bool chip;
};

TEST(Lines, EveryDirectionMatchesTheRenderer) {
  const LineCase cases[] = {
      {"right", 10, 10, 200, 10, 0, 0x0D0D, true},       {"left", 200, 20, 10, 20, 0, 0x0D0D, true},
      {"down", 30, 5, 30, 200, 1, 0x0D0D, true},         {"up", 40, 200, 40, 5, 1, 0x0707, true},
      {"shallow", 5, 30, 300, 97, 0, 0x0D0D, true},      {"steep", 50, 5, 91, 230, 1, 0x0D0D, true},
      {"45 degrees", 60, 60, 160, 160, 0, 0x0707, true}, {"back and up", 300, 230, 7, 3, 1, 0x0D0D, true},
      {"through the edge", -50, 100, 400, 140, 0, 0x0D0D, true},
      {"complex clip", 5, 120, 315, 125, 2, 0x0D0D, false},
      {"at 8192", 8192, 10, 10, 10, 0, 0x0D0D, false},
      {"mixes differ", 10, 50, 300, 60, 0, 0x0D06, false},
  };
  // A fresh rig and reference per depth, so nothing painted at 16 bpp carries over to 32.
  for (ULONG bpp : {16u, 32u}) {
    DrawRig rig({.bpp = bpp});
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 101);
    unsigned seed = 0;
    for (const LineCase& c : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " " << c.name);
      std::optional<Clip> cl;
      // Right and bottom are exclusive, so the last column and row let through are 289 and 219.
      // The "down" line starts at y = 5 and thus loses its first ten pixels to the clip.
      if (c.clip == 1) cl = Clip::FromRegion(Region(RECTL{20, 15, 290, 220}));
      if (c.clip == 2)
        cl = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{0, 100, 100, 140}, {150, 100, 250, 140}}));
      // A null clip object stands for no clipping; both calls below get the same pointer.
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      BRUSHOBJ b{};
      // The seed is raised before use, so each case has its own colour. The first case gives
      // 0x3A5F17 at 32 bpp, and the mask cuts that to 0x5F17 at 16 bpp.
      b.iSolidColor = (++seed * 0x3A5F17) & (bpp == 32 ? 0xFFFFFF : 0xFFFF);
      Brush rb = Brush::Device(ref.so(), b.iSolidColor);
      // The end points may come in either order, and the rectangle excludes its right and bottom
      // edges, hence min, max and the + 1. "back and up" from (300, 230) to (7, 3) gives {7, 3,
      // 301, 231}.
      RECTL bounds{std::min(c.x1, c.x2), std::min(c.y1, c.y2), std::max(c.x1, c.x2) + 1, std::max(c.y1, c.y2) + 1};
      rig.clear_stream();
      ASSERT_TRUE(DrvLineTo(rig.screen(), co, &b, c.x1, c.y1, c.x2, c.y2, &bounds, c.mix));
      ASSERT_TRUE(EngLineTo(ref.so(), co, rb.get(), c.x1, c.y1, c.x2, c.y2, &bounds, c.mix));
      EXPECT_EQ(Count(rig, 0x95) == 1, c.chip);
      std::string why;
      ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    }
    // A point to itself draws nothing and succeeds.
    BRUSHOBJ b{};
    b.iSolidColor = 1;
    rig.clear_stream();
    EXPECT_TRUE(DrvLineTo(rig.screen(), nullptr, &b, 9, 9, 9, 9, nullptr, 0x0D0D));
    // An empty stream is stricter than a zero count of 0x95: no packet of another kind may appear
    // either.
    EXPECT_TRUE(rig.stream().empty());
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// All fields zero means a solid cosmetic line: no flags, no style entries and a null style
// pointer. Tests that need a style or a flag set it on the returned copy.
LINEATTRS Cosmetic() {
  LINEATTRS la{};
  return la;
}

// Random polylines of whole-pixel points, open and closed, against the renderer.
TEST(Strokes, RandomPolylinesMatchTheRenderer) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 102);
  // The fixed seed makes each run draw the same shapes. Every draw from the generator shifts all
  // later ones, so adding or moving one changes the whole series.
  std::mt19937 rnd(103);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    // 2 to 13 points, so pts[1] exists below.
    std::vector<POINTL> pts(2 + rnd() % 12);
    // x runs from -20 to 339 and y from -20 to 259, up to 20 pixels past each side of the 320 x
    // 240 surface. The cast comes before the subtraction, because the generator's type is unsigned
    // and would wrap below zero.
    for (auto& p : pts) p = POINTL{LONG(rnd() % 360) - 20, LONG(rnd() % 280) - 20};
    if (i % 7 == 0) pts[1] = pts[0];  // a repeated point
    const bool closed = i & 1;
    Path path = Path::Polygon(pts, closed);
    path.set_batch_limit(1 + rnd() % 6);
    BRUSHOBJ b{};
    b.iSolidColor = rnd() & 0xFFFFFF;
    Brush rb = Brush::Device(ref.so(), b.iSolidColor);
    // Each call gets its own copy, because a stroke may write its style state back through the
    // pointer.
    LINEATTRS la = Cosmetic(), la2 = la;
    // 0x07 is the xor mix. A pixel drawn twice returns to its old value there, so a vertex shared
    // by two segments and painted once too often shows up in the comparison, which the copy mix
    // 0x0D would hide.
    const MIX mix = (i % 3) ? 0x0D0D : 0x0707;
    rig.clear_stream();
    ASSERT_TRUE(DrvStrokePath(rig.screen(), path.get(), nullptr, nullptr, &b, nullptr, &la, mix));
    ASSERT_TRUE(EngStrokePath(ref.so(), path.get(), nullptr, nullptr, rb.get(), nullptr, &la2, mix));
    bool moves = false;  // a path whose points are all one draws nothing
    for (const auto& p : pts) moves |= p.x != pts[0].x || p.y != pts[0].y;
    // One packet per path, however many points it has and even where parts of it lie off the
    // surface.
    EXPECT_EQ(Count(rig, 0x95), moves ? 1 : 0);
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  EXPECT_EQ(rig.faults(), 0u);
  rig.save(rig.primary(), "torquine_polylines");
}

// A closed figure repeats its first point at the end; repeated points are dropped.
TEST(Strokes, ClosedFiguresRepeatTheirFirstPoint) {
  DrawRig rig({.bpp = 32});
  Path path = Path::Polygon({{10, 10}, {10, 10}, {50, 10}, {50, 40}}, true);
  BRUSHOBJ b{};
  b.iSolidColor = 0xFF;
  LINEATTRS la = Cosmetic();
  rig.clear_stream();
  ASSERT_TRUE(DrvStrokePath(rig.screen(), path.get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D));
  const auto packets = rig.packets();
  // Asserted rather than expected, since the next line indexes the first packet.
  ASSERT_EQ(packets.size(), 1u);
  // The points start after the packet's first six words. Each is one dword with y in the high half
  // and x in the low half, so (10 << 16) | 50 is the point (50, 10). The doubled (10, 10) appears
  // once at the start and once more as the closing point.
  const std::vector<ULONG> points(packets[0].words.begin() + 6, packets[0].words.end());
  EXPECT_EQ(points, (std::vector<ULONG>{(10u << 16) | 10, (10u << 16) | 50, (40u << 16) | 50, (10u << 16) | 10}));
}

// Paths the chip does not take reach the engine (same pixels, no polyline); a single point sends nothing.
TEST(Strokes, RefusalsReachTheEngine) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 104);
  // Lengths of 3 and 2 as integers, the form cosmetic styles use. The array must outlive the loop,
  // because the line attributes only point to it.
  FLOAT_LONG style[2];
  style[0].l = 3;
  style[1].l = 2;
  struct Case {
    const char* name;
    std::function<Path()> make;
    FLONG fl;
    bool styled;
    int polylines;
  };
  const Case cases[] = {
      {"fractional point", [] {
         Path p;
         // Path coordinates are 28.4 fixed point, 16 units to a pixel: 800 is pixel 50, while 17
         // is one and a sixteenth and thus not a whole pixel.
         p.move_to(16, 16).line_to(800, 17);
         return p;
       }, 0, false, 0},
      {"at 8192 pixels", [] {
         Path p;
         p.move_to(8192 * 16, 16).line_to(16, 16);
         return p;
       }, 0, false, 0},
      {"two figures",
       [] {
         Path p;
         p.move_to(16, 16).line_to(800, 16).move_to(16, 160).line_to(800, 160);
         return p;
       }, 0, false,
       0},
      {"styled", [] {
         Path p;
         p.move_to(16, 320).line_to(3200, 320);
         return p;
       }, 0, true, 0},
      {"alternate", [] {
         Path p;
         p.move_to(16, 480).line_to(3200, 480);
         return p;
       }, LA_ALTERNATE, false, 0},
      {"single point", [] {
         Path p;
         p.move_to(160, 160);
         return p;
       }, 0, false, 0},
      {"a plain line", [] {
         Path p;
         // From pixel (1, 40) to pixel (200, 100): whole pixels, one figure, no style. This
         // control case shows that the zeros above come from what is special in those paths.
         p.move_to(16, 640).line_to(3200, 1600);
         return p;
       }, 0, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = c.make();
    BRUSHOBJ b{};
    b.iSolidColor = 0xF81F;
    Brush rb = Brush::Device(ref.so(), b.iSolidColor);
    LINEATTRS la = Cosmetic();
    la.fl = c.fl;
    // The comma joins both assignments under the one condition; count and pointer must be set
    // together.
    if (c.styled) la.cstyle = 2, la.pstyle = style;
    LINEATTRS la2 = la;
    rig.clear_stream();
    ASSERT_TRUE(DrvStrokePath(rig.screen(), path.get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D))
        << sim::gdi::Engine::current().last_refusal();
    ASSERT_TRUE(EngStrokePath(ref.so(), path.get(), nullptr, nullptr, rb.get(), nullptr, &la2, 0x0D0D));
    EXPECT_EQ(Count(rig, 0x95), c.polylines);
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
}

// With the axis-only capability a diagonal line is the engine's; an L-shaped path is the chip's.
TEST(Strokes, AxisOnlyBoards) {
  DrawRig rig({.bpp = 32, .caps2 = 0x1000});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 105);
  BRUSHOBJ b{};
  b.iSolidColor = 0x00FF00;
  Brush rb = Brush::Device(ref.so(), b.iSolidColor);
  LINEATTRS la = Cosmetic(), la2 = la;
  Path l = Path::Polygon({{10, 10}, {10, 100}, {200, 100}}, false);
  Path diag = Path::Polygon({{20, 10}, {120, 90}}, false);
  for (auto* p : {&l, &diag}) {
    rig.clear_stream();
    ASSERT_TRUE(DrvStrokePath(rig.screen(), p->get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D));
    ASSERT_TRUE(EngStrokePath(ref.so(), p->get(), nullptr, nullptr, rb.get(), nullptr, &la2, 0x0D0D));
    // The address tells which of the two paths this turn drew.
    EXPECT_EQ(Count(rig, 0x95), p == &l ? 1 : 0);
  }
  rig.clear_stream();
  ASSERT_TRUE(DrvLineTo(rig.screen(), nullptr, &b, 30, 30, 130, 80, nullptr, 0x0D0D));
  ASSERT_TRUE(EngLineTo(ref.so(), nullptr, rb.get(), 30, 30, 130, 80, nullptr, 0x0D0D));
  EXPECT_EQ(Count(rig, 0x95), 0);
  std::string why;
  // One comparison at the end covers all three draws, since nothing is repainted in between.
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
}

// Small square ellipses go to the outline primitive (one host-data packet); other ellipses to the engine.
TEST(Strokes, SmallCirclesUseTheOutlinePrimitive) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 106);
  BRUSHOBJ b{};
  b.iSolidColor = 0xFF0000;
  Brush rb = Brush::Device(ref.so(), b.iSolidColor);
  LINEATTRS la = Cosmetic(), la2 = la;
  struct {
    // Sixteenths of a pixel. {160, 160, 320, 320} runs from pixel 10 to 20, a 10 pixel square; 800
    // to 944 is 9 pixels and taken, 160 to 336 is 11 and refused. {400, 400, 560, 540} is 10 wide
    // but 8.75 high. An x of 600 is pixel 37.5.
    RECTFX box;
    int hostData;
  } cases[] = {{{160, 160, 320, 320}, 1},  {{400, 160, 416, 176}, 1},  {{600, 160, 648, 208}, 0},
               {{800, 160, 944, 304}, 1},  {{160, 400, 336, 576}, 0},  {{400, 400, 560, 540}, 0},
               {{600, 400, 760, 560}, 0}};  // half-pixel boxes: not square in whole pixels
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box.xLeft);
    Path e = Path::Ellipse(c.box);
    rig.clear_stream();
    ASSERT_TRUE(DrvStrokePath(rig.screen(), e.get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D));
    ASSERT_TRUE(EngStrokePath(ref.so(), e.get(), nullptr, nullptr, rb.get(), nullptr, &la2, 0x0D0D));
    EXPECT_EQ(Count(rig, 0x94), c.hostData);
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // The disabled device's slots refuse: every line is the engine's.
  bInitLineFuncs(rig.pdev(), 2);
  // A solid horizontal line on whole pixels, a kind the tests above see sent as one 0x95 packet,
  // so the zero count below comes from the slots just installed.
  Path l = Path::Polygon({{10, 10}, {100, 10}}, false);
  rig.clear_stream();
  ASSERT_TRUE(DrvStrokePath(rig.screen(), l.get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D));
  EXPECT_EQ(Count(rig, 0x95), 0);
  EXPECT_FALSE(bInitLineFuncs(rig.pdev(), 3));
}

}  // namespace

// Path fills scan-converted by the driver and painted regions, on a booted chip, against the engine's
// renderer pixel for pixel; random 28.4 polygons in both fill modes; the limits of the 28.4 range.
#include <gtest/gtest.h>

#include <cmath>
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

// A brush for both sides: a solid colour, or an 8 x 8 colour pattern realized for the device.
struct FillDualBrush {
  // The two sides of one brush: ref draws on the reference bitmap through the engine, dev is
  // handed to the driver.
  Brush ref{Brush::Device(nullptr, 0)};
  BRUSHOBJ dev{};
  // Backing store for the realized brush. dev.pvRbrush points into it, so it must not be resized
  // or freed while dev is in use; ULONG elements keep it dword aligned.
  std::vector<ULONG> rb;
  std::unique_ptr<Bitmap> pattern;
};
// The same seed gives the same colours, and both sides are built from one set of random pixels, so
// a difference in the result comes from the drawing.
std::unique_ptr<FillDualBrush> MakeBrush(DrawRig& rig, Bitmap& ref, bool pattern, unsigned seed) {
  auto b = std::make_unique<FillDualBrush>();
  std::mt19937 rnd(seed);
  // Keeps random values within the pixel format: 24 colour bits at 4 bytes per pixel, 16 bits
  // otherwise.
  const ULONG mask = rig.bytes_per_pixel() == 4 ? 0xFFFFFF : 0xFFFF;
  if (!pattern) {
    const ULONG px = rnd() & mask;
    b->ref = Brush::Device(ref.so(), px);
    b->dev.iSolidColor = px;
    return b;
  }
  b->pattern = std::make_unique<Bitmap>(8, 8, rig.format());
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) b->pattern->set(x, y, rnd() & mask);
  b->ref = Brush::Pattern(ref.so(), b->pattern->so());
  // The GDI marker for a brush that is not a solid colour, which sends the driver to pvRbrush.
  b->dev.iSolidColor = 0xFFFFFFFF;
  // 256 bytes hold 8 x 8 pixels at the largest size used, 4 bytes each; a 16-bit pattern needs
  // half of that.
  b->rb.assign((RBRUSH_HEADER + 256) / 4, 0);
  auto* rb = reinterpret_cast<RBRUSH*>(b->rb.data());
  // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that yields a
  // value.
  EXPECT_TRUE(bRealizeBrushInto(rig.pdev(), rb, b->pattern->so(), nullptr, 0));
  b->dev.pvRbrush = rb;
  return b;
}

// A path of 28.4 points (one figure, closed).
Path Figure(const std::vector<POINTFIX>& pts, ULONG batch = 64) {
  Path p;
  p.set_batch_limit(batch);
  p.move_to(pts[0].x, pts[0].y);
  for (std::size_t i = 1; i < pts.size(); ++i) p.line_to(pts[i].x, pts[i].y);
  p.close();
  return p;
}
std::vector<POINTFIX> Pixels(std::initializer_list<POINTL> l) {
  std::vector<POINTFIX> out;
  // 28.4 coordinates carry four fraction bits, so a whole pixel is 16 units: x 10 becomes 160.
  for (auto p : l) out.push_back(POINTFIX{p.x * 16, p.y * 16});
  return out;
}
std::vector<POINTFIX> Star(LONG cx, LONG cy, LONG r) {
  std::vector<POINTFIX> out;
  for (int i = 0; i < 5; ++i) {
    // Steps of 144 degrees skip every second corner, so the edges cross and the centre is enclosed
    // twice. Alternate mode leaves it open and winding mode fills it, which makes the two modes
    // tell apart. The first point is at the top, as y grows downwards.
    const double a = -M_PI / 2 + i * 4 * M_PI / 5;
    out.push_back(POINTFIX{FIX(std::lround((cx + r * std::cos(a)) * 16)), FIX(std::lround((cy + r * std::sin(a)) * 16))});
  }
  return out;
}

// Counts command packets with the given opcode in the rig's recorded stream; call clear_stream
// first to count a single drawing call.
int FillCount(const DrawRig& rig, ULONG op) {
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && p.code == op;
  return n;
}

struct FillCase {
  const char* name;
  std::vector<POINTFIX> pts;
};

TEST(FillPath, ShapesMatchTheRendererInBothModes) {
  const FillCase shapes[] = {
      {"triangle", Pixels({{10, 10}, {100, 30}, {40, 90}})},
      {"pentagram", Star(160, 120, 90)},
      {"concave", Pixels({{20, 150}, {120, 150}, {70, 180}, {120, 230}, {20, 230}})},
      {"fractional", {{33, 17}, {1601, 45}, {1599, 1207}, {801, 3001}, {7, 1499}}},
      {"off the surface", Pixels({{-50, -40}, {400, 20}, {300, 300}})},
      {"sliver", {{1000, 1000}, {3000, 1003}, {1000, 1009}}},
      {"self-crossing bow", Pixels({{200, 20}, {300, 100}, {300, 20}, {200, 100}})},
  };
  for (ULONG bpp : {16u, 32u}) {
    DrawRig rig({.bpp = bpp});
    Bitmap ref(320, 240, rig.format());
    // Both surfaces start from the same random pixels, so stray writes outside a shape show up and
    // xor has something to work on.
    rig.scramble(rig.primary(), ref, 71);
    unsigned seed = 0;
    for (const FillCase& c : shapes)
      for (FLONG mode : {FLONG(FP_ALTERNATEMODE), FLONG(FP_WINDINGMODE)})
        for (int clip = 0; clip < 2; ++clip)
          for (bool pattern : {false, true}) {
            SCOPED_TRACE(::testing::Message() << bpp << " " << c.name << " mode " << mode << " clip " << clip
                                              << " pattern " << pattern);
            auto brush = MakeBrush(rig, ref, pattern, ++seed);
            Path path = Figure(c.pts);
            // Declared outside the if because co points into it and both fill calls use it.
            std::optional<Clip> cl;
            if (clip) cl = Clip::FromRegion(Region(RECTL{30, 25, 250, 200}));
            CLIPOBJ* co = cl ? cl->get() : nullptr;
            // The origin moves with the seed to shift the pattern: seed 13 gives (5, 3). Each side
            // gets its own copy, so neither call can influence the other through the pointer.
            POINTL org{LONG(seed % 8), LONG(seed % 5)}, org2 = org;
            const MIX mix = seed % 3 ? 0x0D0D : 0x0707;  // copy, xor
            ASSERT_TRUE(DrvFillPath(rig.screen(), path.get(), co, &brush->dev, &org, mix, mode));
            ASSERT_TRUE(EngFillPath(ref.so(), path.get(), co, brush->ref.get(), &org2, mix, mode))
                << sim::gdi::Engine::current().last_refusal();
            std::string why;
            // Fills pile up on the same surface without a reset, so a mismatch would reappear in
            // later cases; the ASSERT stops at the first one.
            ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
          }
    EXPECT_EQ(rig.faults(), 0u);
    if (bpp == 32) rig.save(rig.primary(), "torquine_fills_paths");
  }
}

// Random polygons of 3 to 12 points in 28.4, some reaching past the surface, both modes.
TEST(FillPath, RandomPolygonsMatchTheRenderer) {
  DrawRig rig({.bpp = 32, .packet_limit = 100});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 72);
  std::mt19937 rnd(73);
  for (int i = 0; i < 300; ++i) {
    std::vector<POINTFIX> pts(3 + rnd() % 10);
    // The cast to a signed type comes before the subtraction, which would wrap in unsigned
    // arithmetic. x runs from -20.0 to just under 340.0 on a surface 320 wide, y from -20.0 to
    // just under 260.0 on one 240 high.
    for (auto& p : pts) p = POINTFIX{FIX(rnd() % (360 * 16)) - 20 * 16, FIX(rnd() % (280 * 16)) - 20 * 16};
    SCOPED_TRACE(i);
    BRUSHOBJ b{};
    b.iSolidColor = rnd() & 0xFFFFFF;
    Brush rb = Brush::Device(ref.so(), b.iSolidColor);
    Path path = Figure(pts, 1 + rnd() % 5);
    const FLONG mode = (i & 1) ? FP_WINDINGMODE : FP_ALTERNATEMODE;
    ASSERT_TRUE(DrvFillPath(rig.screen(), path.get(), nullptr, &b, nullptr, 0x0D0D, mode));
    ASSERT_TRUE(EngFillPath(ref.so(), path.get(), nullptr, rb.get(), nullptr, 0x0D0D, mode));
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // The small packet limit forces long fills to be split; no commit may exceed it, however many
  // spans a polygon has.
  for (ULONG n : rig.commit_sizes()) EXPECT_LE(n, 100u);
  EXPECT_EQ(rig.faults(), 0u);
}

// Paths the driver leaves (FALSE, nothing sent) or that draw nothing (TRUE, nothing sent).
TEST(FillPath, RefusalsAndEmptyFills) {
  DrawRig rig({.bpp = 32});
  BRUSHOBJ b{};
  b.iSolidColor = 0x123456;
  struct Case {
    const char* name;
    std::function<Path()> make;
    CLIPOBJ* clip;
    MIX mix;
    BOOL result;
    // Defaults to a valid mode so that one row alone, the one passing 0, tests a missing fill
    // mode.
    FLONG mode = FP_ALTERNATEMODE;
  };
  Clip complex = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{0, 0, 10, 10}, {20, 20, 30, 30}}));
  Clip far = Clip::FromRegion(Region(RECTL{200, 200, 210, 210}));
  // The range rows sit on the limits: 0x8000 / 16 is 2048.0, -0x8001 / 16 is just below -2048.0,
  // and 0x8000000 / 16 is 8388608 rows. FALSE hands the path back to the caller, while TRUE with
  // an empty stream means it was handled and had nothing to draw.
  const Case cases[] = {
      {"two lines", [] { return Figure(Pixels({{10, 10}, {50, 50}})); }, nullptr, 0x0D0D, TRUE},
      {"x at 2048.0", [] { return Figure({{0x8000, 10}, {100, 300}, {10, 400}}); }, nullptr, 0x0D0D, FALSE},
      {"x below -2048.0", [] { return Figure({{-0x8001, 10}, {100, 300}, {10, 400}}); }, nullptr, 0x0D0D, FALSE},
      {"y past 8M rows", [] { return Figure({{10, 0x8000000}, {100, 300}, {10, 400}}); }, nullptr, 0x0D0D, FALSE},
      {"complex clip", [] { return Figure(Pixels({{0, 0}, {50, 0}, {0, 50}})); }, complex.get(), 0x0D0D, FALSE},
      {"mixes differ", [] { return Figure(Pixels({{0, 0}, {50, 0}, {0, 50}})); }, nullptr, 0x0D07, FALSE},
      {"no visible span", [] { return Figure(Pixels({{0, 0}, {50, 0}, {0, 50}})); }, far.get(), 0x0D0D, TRUE},
      {"no fill mode", [] { return Figure(Pixels({{0, 0}, {50, 0}, {0, 50}})); }, nullptr, 0x0D0D, FALSE, 0},
      {"beziers", [] {
         Path p;
         p.move_to(0, 0).bezier_to({800, 0}, {800, 800}, {0, 800}).close();
         return p;
       }, nullptr, 0x0D0D, FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Path path = c.make();
    // Emptied before each call so that the check below sees this case's packets alone.
    rig.clear_stream();
    EXPECT_EQ(DrvFillPath(rig.screen(), path.get(), c.clip, &b, nullptr, c.mix, c.mode), c.result);
    EXPECT_TRUE(rig.stream().empty());
  }
  // Just inside the range is drawn.
  Path edge = Figure({{0x7FFF, 16}, {100, 300}, {10, 400}});
  rig.clear_stream();
  EXPECT_TRUE(DrvFillPath(rig.screen(), edge.get(), nullptr, &b, nullptr, 0x0D0D, FP_ALTERNATEMODE));
  EXPECT_EQ(FillCount(rig, 0x98), 1);
}

// Rows are not held to the 28.4 x range: a device surface taller than 2048 rows is filled below row 2047 by
// the engine; a macro-tiled surface is filled by the engine, a surface in the second tiling mode is not.
TEST(FillPath, TallAndMacroTiledSurfacesAreFilledByTheEngine) {
  DrawRig rig({.bpp = 16, .cx = 96, .cy = 2600});
  Bitmap ref(96, 2600, rig.format());
  rig.scramble(rig.primary(), ref, 75);
  BRUSHOBJ b{};
  b.iSolidColor = 0xF81F;
  Brush rb = Brush::Device(ref.so(), b.iSolidColor);
  struct Case {
    const char* name;
    ULONG tiling;
    std::vector<POINTFIX> pts;
    bool engine;
  } const cases[] = {
      {"below row 2047", 0, {{16 * 5, 16 * 2040 + 3}, {16 * 90, 16 * 2300}, {16 * 20 + 9, 16 * 2590}}, true},
      {"across the whole height", 0, Pixels({{2, 10}, {94, 1300}, {40, 2599}}), true},
      {"macro-tiled", ALLOC_TILED_2, Pixels({{3, 2100}, {80, 2200}, {10, 2500}}), true},
      {"second tiling mode", ALLOC_TILED_2 | ALLOC_TILED_2B, Pixels({{3, 100}, {80, 200}, {10, 500}}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tiling bits are set for the driver's call alone. The row's bits must not be set on the
    // surface beforehand, since the clear below removes them whatever their earlier state.
    rig.primary().alloc.flFlags |= c.tiling;
    Path path = Figure(c.pts);
    rig.clear_stream();
    const BOOL drawn = DrvFillPath(rig.screen(), path.get(), nullptr, &b, nullptr, 0x0D0D, FP_WINDINGMODE);
    // Restored before any check can leave the loop body, so the comparison and later rows see the
    // surface as it was.
    rig.primary().alloc.flFlags &= ~c.tiling;
    EXPECT_EQ(FillCount(rig, 0x98), c.engine ? 1 : 0);
    if (!c.engine) {
      EXPECT_FALSE(drawn);  // the engine paints the path's region through DrvPaint
      continue;
    }
    ASSERT_TRUE(drawn);
    ASSERT_TRUE(EngFillPath(ref.so(), path.get(), nullptr, rb.get(), nullptr, 0x0D0D, FP_WINDINGMODE));
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// A polygon of 8192 points (a fine circle): spans in reservations of at most 256 words.
TEST(FillPath, EightThousandPointsInSmallReservations) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 74);
  std::vector<POINTFIX> pts;
  for (int i = 0; i < 8192; ++i) {
    // Radius 110 around (160, 120) keeps the circle between rows 10 and 230, inside the surface,
    // so no point is lost to clipping.
    const double a = i * 2 * M_PI / 8192;
    pts.push_back(POINTFIX{FIX(std::lround((160 + 110 * std::cos(a)) * 16)), FIX(std::lround((120 + 110 * std::sin(a)) * 16))});
  }
  Path path = Figure(pts);
  BRUSHOBJ b{};
  b.iSolidColor = 0x07E0;
  Brush rb = Brush::Device(ref.so(), b.iSolidColor);
  rig.clear_stream();
  ASSERT_TRUE(DrvFillPath(rig.screen(), path.get(), nullptr, &b, nullptr, 0x0D0D, FP_ALTERNATEMODE));
  ASSERT_TRUE(EngFillPath(ref.so(), path.get(), nullptr, rb.get(), nullptr, 0x0D0D, FP_ALTERNATEMODE));
  for (ULONG n : rig.commit_sizes()) EXPECT_LE(n, 256u);
  // However many reservations the spans need, they belong to one 0x98 packet.
  EXPECT_EQ(FillCount(rig, 0x98), 1);
  std::string why;
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
}

// DrvPaint: a rectangle or the whole surface is one rectangle fill; other clips and split mixes go
// through DrvBitBlt; R2_WHITE paints white with ROP 0xFF.
TEST(Paint, RectanglesAndTheRestMatchTheRenderer) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 75);
  Clip rect = Clip::FromRegion(Region(RECTL{10, 20, 110, 90}));
  Clip complex = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{{150, 10, 200, 60}, {220, 70, 300, 120}}));
  Clip whole = Clip::Trivial(RECTL{0, 0, 320, 240});
  struct Case {
    const char* name;
    CLIPOBJ* clip;
    MIX mix;
    bool pattern;
    // -1 means the count is not checked, used where the mixes differ and the fill takes another
    // route.
    int fills;  // 0x9A packets
  };
  // The complex clip has two rectangles and still expects one 0x9A packet, so its rectangles must
  // share it.
  const Case cases[] = {
      {"rectangle, copy", rect.get(), 0x0D0D, false, 1},
      {"rectangle, pattern xor", rect.get(), 0x0707, true, 1},
      {"white", rect.get(), 0x1010, false, 1},
      {"complex", complex.get(), 0x0D0D, true, 1},
      {"mixes differ", rect.get(), 0x0D07, false, -1},
      {"whole surface, not", whole.get(), 0x0606, false, 1},
  };
  unsigned seed = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto brush = MakeBrush(rig, ref, c.pattern, ++seed);
    // Unlike the path tests, the origin is fixed; (3, 5) is off the 8 x 8 grid in both directions,
    // so an ignored origin shifts the pattern visibly.
    POINTL org{3, 5}, org2 = org;
    rig.clear_stream();
    ASSERT_TRUE(DrvPaint(rig.screen(), c.clip, &brush->dev, &org, c.mix));
    ASSERT_TRUE(EngPaint(ref.so(), c.clip, brush->ref.get(), &org2, c.mix));
    if (c.fills >= 0) {
      EXPECT_EQ(FillCount(rig, 0x9A), c.fills);
    }
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // R2_WHITE's rectangle fill carries ROP 0xFF and no brush word.
  BRUSHOBJ b{};
  b.iSolidColor = 0x123456;
  rig.clear_stream();
  ASSERT_TRUE(DrvPaint(rig.screen(), rect.get(), &b, nullptr, 0x1010));
  const auto packets = rig.packets();
  ASSERT_EQ(packets.size(), 1u);
  // The ROP sits in bits 16 to 23 of the second word. The brush colour 0x123456 is set so that a
  // brush word sent by mistake would lengthen the packet beyond five words.
  EXPECT_EQ((packets[0].words[1] >> 16) & 0xFF, 0xFFu);
  EXPECT_EQ(packets[0].words.size(), 5u);
  EXPECT_EQ(rig.faults(), 0u);
}

}  // namespace

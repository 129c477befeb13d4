// Shaded rectangles through the 3D engine on a booted chip, against the engine's renderer pixel for
// pixel; the words of each generation; the calls left to the engine.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::String;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;

// Besides the two generations that write gradient packets themselves, the third value selects the
// path through the 3D module, so tests on it need a ModuleRig bound to the rig.
constexpr ULONG kGradientGen1 = CAP4_GEN1, kGradientGen2 = CAP4_GEN2, kGradientModule = CAP4_MODULE_3D;

// Each 8-bit colour byte becomes the high byte of a 16-bit channel, over a different non-zero low
// byte per channel: 0x102030 gives red 0x107F, green 0x2080, blue 0x30FF. The golden words expect
// 0xFF102030 for that vertex, so low bytes that were rounded up instead of dropped would show.
TRIVERTEX V(LONG x, LONG y, ULONG rgb) {
  return TRIVERTEX{x, y, USHORT(((rgb >> 16) & 0xFF) << 8 | 0x7F), USHORT(((rgb >> 8) & 0xFF) << 8 | 0x80),
                   USHORT((rgb & 0xFF) << 8 | 0xFF), 0};
}
// Counts the packets of both generations: the golden headers 0xC00A2500 and 0xC0093500 carry 0x25
// and 0x35 in bits 8 to 15. Requiring a command packet keeps out others whose code field happens
// to match.
int GradientPrimitives(const DrawRig& rig) {
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && (p.code == 0x25 || p.code == 0x35);
  return n;
}
Region GradientCheckerboard(const RECTL& area, LONG cell) {
  std::vector<RECTL> rects;
  // Rows whose y / cell is odd start one cell further right. With top and left 10 and cell 7, the
  // row at 10 starts at x = 17 and the row at 17 at x = 10. The alternation relies on a top that
  // is not negative, as division rounds toward zero. Cells are cut at the right and bottom edges.
  for (LONG y = area.top; y < area.bottom; y += cell)
    for (LONG x = area.left + ((y / cell) & 1) * cell; x < area.right; x += 2 * cell)
      rects.push_back(RECTL{x, y, std::min(x + cell, area.right), std::min(y + cell, area.bottom)});
  return Region::FromRects(rects);
}

class Gradients : public ::testing::TestWithParam<std::tuple<ULONG, ULONG>> {};

TEST_P(Gradients, RectanglesMatchTheRenderer) {
  const auto [bpp, gen] = GetParam();
  DrawRig rig({.bpp = bpp, .caps4 = gen});
  // Declared after the rig, so it is destroyed before the rig it was built on.
  std::optional<tq_test::ModuleRig> module;
  if (gen == kGradientModule) {
    module.emplace(rig);
    ASSERT_TRUE(module->bound());
  }
  Bitmap ref(320, 240, rig.format());
  // Both surfaces have to start with the same pixels, since the comparisons below also catch
  // drawing outside the rectangle or the clip.
  rig.scramble(rig.primary(), ref, 91);
  const bool accelerated = !(gen == kGradientGen1 && bpp == 32);  // the first generation draws no 32-bpp gradient
  struct Case {
    const char* name;
    TRIVERTEX a, b;
    ULONG mode;
  };
  const Case cases[] = {
      {"across", V(10, 10, 0x0000FF), V(210, 60, 0xFF8000), GRADIENT_FILL_RECT_H},
      {"down", V(10, 70, 0x20C040), V(110, 230, 0xF0F0F0), GRADIENT_FILL_RECT_V},
      {"across, bottom-right first", V(300, 60, 0x000000), V(220, 10, 0xFFFFFF), GRADIENT_FILL_RECT_H},
      {"down, bottom-right first", V(310, 230, 0x102030), V(120, 70, 0xE0D0C0), GRADIENT_FILL_RECT_V},
      {"across, other diagonal", V(200, 100, 0xFF0000), V(130, 140, 0x00FF00), GRADIENT_FILL_RECT_H},
      {"one column", V(5, 5, 0xFF0000), V(6, 200, 0x0000FF), GRADIENT_FILL_RECT_V},
      {"past the surface", V(250, 200, 0x808080), V(400, 300, 0x00FFFF), GRADIENT_FILL_RECT_H},
  };
  // Nothing is redrawn between rounds: the pictures pile up on both surfaces, so the first
  // mismatch ends the test instead of failing each later round as well.
  for (const Case& c : cases)
    for (int clip = 0; clip < 3; ++clip) {
      SCOPED_TRACE(::testing::Message() << c.name << " clip " << clip);
      TRIVERTEX v[2] = {c.a, c.b};
      GRADIENT_RECT mesh{0, 1};
      // The corners may come in either order, so the bounds are sorted here while the vertices go
      // to the driver as given.
      RECTL ext{std::min(c.a.x, c.b.x), std::min(c.a.y, c.b.y), std::max(c.a.x, c.b.x), std::max(c.a.y, c.b.y)};
      std::optional<Clip> cl;
      // The one-column case is a single pixel wide; moving its left edge by 3 and its right by -5
      // would turn the clip inside out, so it keeps its full width.
      const bool narrow = ext.right - ext.left < 10;
      if (clip == 1)
        cl = Clip::FromRegion(Region(RECTL{narrow ? ext.left : ext.left + 3, ext.top + 2,
                                           narrow ? ext.right : ext.right - 5, ext.bottom - 1}));
      if (clip == 2) cl = Clip::FromRegion(GradientCheckerboard(ext, 7));
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      POINTL org{0, 0};
      rig.clear_stream();
      // The module's count runs on across calls, so the value before the call is what shows
      // whether this call drew.
      const ULONG drawn = module ? module->state()->cDrawn : 0;
      ASSERT_TRUE(DrvGradientFill(rig.screen(), co, nullptr, v, 2, &mesh, 1, &ext, &org, c.mode));
      ASSERT_TRUE(EngGradientFill(ref.so(), co, nullptr, v, 2, &mesh, 1, &ext, &org, c.mode));
      // Checked in both directions: at 32 bpp the first generation must send no gradient packet,
      // yet the call still succeeds and the pixels still match.
      EXPECT_EQ(module ? module->state()->cDrawn > drawn : GradientPrimitives(rig) > 0, accelerated);
      std::string why;
      ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    }
  EXPECT_EQ(rig.faults(), 0u);
  if (bpp == 32 && gen == kGradientGen2) rig.save(rig.primary(), "torquine_gradients");
}
INSTANTIATE_TEST_SUITE_P(DepthsAndGenerations, Gradients,
                         ::testing::Combine(::testing::Values(16u, 32u),
                                            ::testing::Values(kGradientGen1, kGradientGen2, kGradientModule)));

// Triangles reach the 3D module on its generation and match the renderer, shared edges drawn once; the
// colour patterns the module path leaves to the engine and bad meshes are the engine's.
TEST(Gradient, TrianglesThroughTheModuleMatchTheRenderer) {
  for (ULONG bpp : {16u, 32u}) {
    SCOPED_TRACE(bpp);
    DrawRig rig({.bpp = bpp, .caps4 = kGradientModule});
    tq_test::ModuleRig module(rig);
    ASSERT_TRUE(module.bound());
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 17);
    // Sets all 16 bits of a channel, which V cannot do because it fixes the low bytes.
    auto Raw = [](LONG x, LONG y, USHORT r, USHORT g, USHORT b) { return TRIVERTEX{x, y, r, g, b, 0}; };
    // The two halves of the pair share the edge from (300,100) to (100,230) with equal colours at
    // its ends, and are drawn one after the other onto the same picture.
    struct Case {
      const char* name;
      TRIVERTEX v[3];
      GRADIENT_TRIANGLE mesh;
      bool module;  // drawn by the module (else by the engine)
    } cases[] = {
        {"clockwise", {V(20, 10, 0xFF0000), V(200, 40, 0x00FF00), V(60, 180, 0x0000FF)}, {0, 1, 2}, true},
        {"counter-clockwise", {V(20, 10, 0xFF0000), V(60, 180, 0x0000FF), V(200, 40, 0x00FF00)}, {0, 1, 2}, true},
        {"first of a pair", {V(100, 100, 0x102030), V(300, 100, 0xF0E0D0), V(100, 230, 0x808080)}, {0, 1, 2}, true},
        {"second of a pair", {V(300, 100, 0xF0E0D0), V(300, 230, 0x00FFFF), V(100, 230, 0x808080)}, {0, 1, 2}, true},
        {"past the surface", {V(150, 150, 0xFFFFFF), V(400, 200, 0x000000), V(170, 300, 0x00FF00)}, {2, 0, 1}, true},
        {"flat", {V(10, 10, 0xFFFFFF), V(100, 100, 0x000000), V(200, 200, 0x00FF00)}, {0, 1, 2}, true},
        {"left to the engine",
         {Raw(30, 30, 0x8500, 0x8600, 0xC600), Raw(150, 60, 0xC200, 0x8200, 0x7F00),
          Raw(70, 160, 0xF700, 0xA100, 0xAC00)},
         {0, 1, 2},
         false},
        {"index past the vertices", {V(20, 10, 0xFF0000), V(200, 40, 0x00FF00), V(60, 180, 0x0000FF)}, {0, 1, 3},
         false},
    };
    for (const Case& c : cases)
      for (int clip = 0; clip < 3; ++clip) {
        SCOPED_TRACE(::testing::Message() << c.name << " clip " << clip);
        TRIVERTEX v[3] = {c.v[0], c.v[1], c.v[2]};
        GRADIENT_TRIANGLE mesh = c.mesh;
        RECTL ext{0, 0, 320, 240};
        std::optional<Clip> cl;
        if (clip == 1) cl = Clip::FromRegion(Region(RECTL{40, 20, 180, 200}));
        if (clip == 2) cl = Clip::FromRegion(GradientCheckerboard(ext, 11));
        CLIPOBJ* co = cl ? cl->get() : nullptr;
        POINTL org{0, 0};
        const ULONG drawn = module.state()->cDrawn;
        // The engine runs first and its answer is the one expected of the driver, so the mesh with
        // index 3 of three vertices needs no result of its own in the table.
        const BOOL want = EngGradientFill(ref.so(), co, nullptr, v, 3, &mesh, 1, &ext, &org, GRADIENT_FILL_TRIANGLE);
        EXPECT_EQ(DrvGradientFill(rig.screen(), co, nullptr, v, 3, &mesh, 1, &ext, &org, GRADIENT_FILL_TRIANGLE), want);
        // The flat case counts as the module's too: its three points lie on x = y and enclose no
        // area, but the count must still rise.
        EXPECT_EQ(module.state()->cDrawn > drawn, c.module);
        std::string why;
        ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
      }
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// The bit pattern of the value as a 32-bit float, as vertex coordinates appear in the stream:
// F(20) is 0x41A00000.
ULONG F(LONG v) {
  const float f = static_cast<float>(v);
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Each pair is a header and its one value. The header's upper half holds the number of values less
// one, so a bare register index announces a single value.
void GradientAdd(std::vector<ULONG>& out, std::initializer_list<std::pair<ULONG, ULONG>> l) {
  for (auto [i, v] : l) out.insert(out.end(), {i, v});
}

TEST(Gradient, GoldenWordsOfEachGeneration) {
  for (ULONG gen : {kGradientGen1, kGradientGen2})
    for (ULONG mode : {GRADIENT_FILL_RECT_H, GRADIENT_FILL_RECT_V}) {
      SCOPED_TRACE(::testing::Message() << gen << " mode " << mode);
      // 16 bpp, because the first generation draws no gradient at 32.
      DrawRig rig({.bpp = 16, .caps4 = gen});
      TRIVERTEX v[2] = {V(100, 80, 0x102030), V(20, 10, 0xA0B0C0)};  // bottom-right first
      GRADIENT_RECT mesh{0, 1};
      RECTL ext{20, 10, 100, 80};
      rig.clear_stream();
      ASSERT_TRUE(DrvGradientFill(rig.screen(), nullptr, nullptr, v, 2, &mesh, 1, &ext, nullptr, mode));
      // Last row and last column, not the counts: 240 by 320 becomes 239 and 319.
      const ULONG size = (239u << 16) | 319u, pitch = rig.primary().alloc.cxPitch;
      std::vector<ULONG> want;
      if (gen == kGradientGen1) {
        GradientAdd(want, {{1477, 15}, {1405, 0}, {1480, 0x40000}});
        // One run of seven values from register 1806 on; the second generation writes 1807 to 1811
        // with the same values, one header each.
        want.insert(want.end(), {(6u << 16) | 1806, 2, 0x1000 | 0x34, 0x200000, size, pitch, 543, 1});
        GradientAdd(want, {{2480, 0}});
        ASSERT_EQ(want.size(), 16u);
      } else {
        GradientAdd(want, {{1477, 15}, {1405, 0}, {1480, 0x40000}, {1806, 0x1000}, {2865, 0}, {1807, 0x1000 | 0x34},
                   {1808, 0x200000}, {1809, size}, {1810, pitch}, {1811, 543}, {1797, 0}, {2480, 0}, {3008, 0x1000},
                   {3009, 0x10000}, {3010, 0x1000}, {3011, 0x10000}, {2092, 256}});
        want.insert(want.end(), {(1u << 16) | 2082, 2048, 0});
        GradientAdd(want, {{2224, 0}, {2080, 0}, {1800, 0}, {3207, 0}});
        ASSERT_EQ(want.size(), 45u);
      }
      // The left (across) or top (down) colour: across, the vertex of the smaller x; down, of the smaller y.
      const ULONG c0 = 0xFFA0B0C0, c1 = 0xFF102030;
      GradientAdd(want, {{2492, 0x10000000}});
      // The clip's far corner is inclusive: the rectangle ends at (100, 80), so 99 and 79 are
      // sent.
      want.insert(want.end(), {(1u << 16) | 1846, (10u << 16) | 20, (79u << 16) | 99});
      if (gen == kGradientGen1) {
        // The count field 0x0A means eleven words follow: two leading ones and three vertices of
        // x, y and colour. The corners are fixed, top-left, top-right, bottom-right, so the
        // direction only changes the colour of the second.
        want.insert(want.end(), {0xC00A2500, 8, 0x30138, F(20), F(10), c0, F(100), F(10),
                                 mode == GRADIENT_FILL_RECT_H ? c1 : c0, F(100), F(80), c1});
      } else {
        const bool across = mode == GRADIENT_FILL_RECT_H;
        // Ten words follow here. The second vertex moves instead of changing colour: bottom-left
        // when shading across, top-right when shading down, so the first two vertices both lie on
        // the edge that has c0.
        want.insert(want.end(), {0xC0093500, 0x30138, F(20), F(10), c0, across ? F(20) : F(100),
                                 across ? F(80) : F(10), c0, F(100), F(80), c1});
      }
      if (gen == kGradientGen1) GradientAdd(want, {{2492, 0}});
      else GradientAdd(want, {{2492, 0}, {1806, 0}, {2865, 0}, {3008, 0}, {3009, 0}, {3010, 0}, {3011, 0}});
      EXPECT_EQ(rig.stream(), want);
    }
}

// Calls the chip does not take, with what the engine makes of them, and the text path's own refusal.
TEST(Gradient, RefusalsGoToTheEngine) {
  // This generation and depth do accelerate a single rectangle, so what turns these calls away is
  // their shape.
  DrawRig rig({.bpp = 32, .caps4 = kGradientGen2});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 92);
  TRIVERTEX v[4] = {V(10, 10, 0xFF0000), V(100, 100, 0x00FF00), V(200, 10, 0x0000FF), V(150, 150, 0xFFFFFF)};
  // With four vertices the valid indices are 0 to 3, so 4 is one too far. The flat mesh names
  // vertex 0 for both corners and covers nothing, which still counts as success.
  GRADIENT_RECT two[2] = {{0, 1}, {2, 3}}, past{0, 4}, flat{0, 0};
  GRADIENT_TRIANGLE tri{0, 1, 2};
  RECTL ext{0, 0, 320, 240};
  struct Case {
    const char* name;
    ULONG nVertex;
    PVOID mesh;
    ULONG nMesh, mode;
    BOOL result;
  };
  const Case cases[] = {
      {"two meshes", 4, two, 2, GRADIENT_FILL_RECT_H, TRUE},
      {"three vertices for a rectangle", 3, two, 1, GRADIENT_FILL_RECT_V, TRUE},
      {"a triangle", 3, &tri, 1, GRADIENT_FILL_TRIANGLE, TRUE},
      {"index past the vertices", 4, &past, 1, GRADIENT_FILL_RECT_H, FALSE},
      {"no width", 2, &flat, 1, GRADIENT_FILL_RECT_H, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clear_stream();
    EXPECT_EQ(DrvGradientFill(rig.screen(), nullptr, nullptr, v, c.nVertex, c.mesh, c.nMesh, &ext, nullptr, c.mode),
              c.result);
    EXPECT_EQ(EngGradientFill(ref.so(), nullptr, nullptr, v, c.nVertex, c.mesh, c.nMesh, &ext, nullptr, c.mode),
              c.result);
    EXPECT_EQ(GradientPrimitives(rig), 0);
    std::string why;
    ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // From the text path: what cannot be accelerated answers FALSE and draws nothing.
  rig.pdev()->flStatus |= PDEV_FROM_BITBLT;
  rig.clear_stream();
  // The two-mesh call that succeeded above. The reference gets no matching call, so the comparison
  // below proves that the screen was left untouched.
  EXPECT_FALSE(DrvGradientFill(rig.screen(), nullptr, nullptr, v, 4, two, 2, &ext, nullptr, GRADIENT_FILL_RECT_H));
  rig.pdev()->flStatus &= ~PDEV_FROM_BITBLT;
  std::string why;
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
}

// Text with an opaque rectangle on a surface in the second tiling mode: the rectangle is a one-colour
// gradient (second generation); without a generation the whole call is the engine's.
TEST(Gradient, OpaqueTextRectangleOnTiledSurfaces) {
  for (ULONG gen : {kGradientGen2, 0u})
    for (ULONG bpp : {16u, 32u}) {
      SCOPED_TRACE(::testing::Message() << "gen " << gen << " bpp " << bpp);
      DrawRig rig({.bpp = bpp, .caps4 = gen});
      // The tiling flags are set on the rig's existing record before anything is drawn.
      rig.primary().alloc.flFlags |= ALLOC_TILED_2 | ALLOC_TILED_2B;
      Bitmap ref(320, 240, rig.format());
      rig.scramble(rig.primary(), ref, 93);
      auto font = Font::BuiltIn();
      String s(*font, u"tiled text", POINTL{20, 40});
      // Pixel values in the surface's own format, not RGB triples, hence one pair per depth.
      const ULONG fore = bpp == 32 ? 0x000080 : 0x0010, back = bpp == 32 ? 0xC0E0F0 : 0xC71F;
      BRUSHOBJ f{}, b{};
      f.iSolidColor = fore;
      b.iSolidColor = back;
      Brush rf = Brush::Device(ref.so(), fore), rb = Brush::Device(ref.so(), back);
      RECTL box{10, 25, 150, 50}, boxRef = box;
      POINTL org{0, 0};
      rig.clear_stream();
      ASSERT_TRUE(DrvTextOut(rig.screen(), s.get(), font->object(), nullptr, nullptr, &box, &f, &b, &org, 0x0D0D));
      ASSERT_TRUE(EngTextOut(ref.so(), s.get(), font->object(), nullptr, nullptr, &boxRef, rf.get(), rb.get(), &org,
                             0x0D0D));
      EXPECT_EQ(GradientPrimitives(rig), gen ? 1 : 0);
      std::string why;
      EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
      // Lets the driver release what it keeps for this font while the font object still exists;
      // the object goes at the end of the round.
      DrvDestroyFont(font->object());
    }
}

}  // namespace

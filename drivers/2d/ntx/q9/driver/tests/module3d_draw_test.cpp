// The stand-in 3D module's stretch entry on a booted chip: a request it accepts is drawn from its own
// command buffers as the renderer draws the stretch; one it refuses draws nothing and submits nothing;
// its kernel context lives from the first drawing to the end of DirectDraw.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "gdi/clip.h"
#include "gdi/region.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"
#include "tq_module3d.h"

namespace {

using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;
using tq_test::ModuleRig;

// A stretch of the off-screen surface's (20, 30)-(80, 70) onto the screen's (10, 10)-(130, 90).
GDI3D_STRETCH_REQUEST M3dDrawRequest(DrawRig& rig) {
  GDI3D_STRETCH_REQUEST r{};
  r.cjSize = GDI3D_STRETCH_REQUEST_SIZE;
  auto side = [&](GDI3D_STRETCH_SURFACE* s, const tq_test::DeviceSurface& d, RECTL rc) {
    s->ulOffset = d.alloc.ulEngineOffset;
    s->rcl = rc;
    s->cxPitch = d.alloc.cxPitch;
    s->cyRows = d.alloc.cy;
    s->ulFormat = ulFormatEngineCode(d.alloc.ulFormat);
  };
  side(&r.src, rig.second(), RECTL{20, 30, 80, 70});
  side(&r.dst, rig.primary(), RECTL{10, 10, 130, 90});
  r.ulSampling = GDI3D_SAMPLE_NEAREST;
  return r;
}

class M3dDraw : public ::testing::TestWithParam<ULONG> {};

// Accepted requests (no clip, a clip list that cuts the rectangle, a list reaching past the target) match
// the renderer's COLORONCOLOR stretch pixel for pixel; refused ones change no pixel and submit nothing.
TEST_P(M3dDraw, AcceptedRequestsMatchTheRendererAndRefusedOnesDrawNothing) {
  DrawRig rig({.bpp = GetParam(), .caps4 = CAP4_MODULE_3D});
  ModuleRig module(rig);
  ASSERT_TRUE(module.bound());
  ASSERT_NE(module.state(), nullptr);
  PDEV* p = rig.pdev();
  Bitmap dst(320, 240, rig.format()), src(320, 240, rig.format());
  rig.scramble(rig.second(), src, 5);

  const RECTL cuts[] = {{0, 0, 40, 50}, {60, 20, 100, 60}, {90, 70, 400, 300}};
  struct Accepted {
    const char* name;
    ULONG count;  // clip rectangles from `cuts`
    RECTL dst;
  } accepted[] = {{"whole", 0, {10, 10, 130, 90}},
                  {"two cuts", 2, {10, 10, 130, 90}},
                  {"past the target", 0, {250, 200, 400, 300}},
                  {"cuts past the target", 3, {250, 200, 400, 300}}};
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.name);
    rig.scramble(rig.primary(), dst, 7);
    GDI3D_STRETCH_REQUEST r = M3dDrawRequest(rig);
    r.dst.rcl = a.dst;
    r.cClip = a.count;
    r.prclClip = a.count ? cuts : nullptr;
    const ULONG buffers = module.buffers();
    vCall3DStretchBlt(p, &r);
    EXPECT_EQ(module.buffers(), buffers + 1);
    std::vector<RECTL> rects(cuts, cuts + a.count);
    if (!a.count) rects.push_back(r.dst.rcl);
    Clip clip = Clip::FromRegion(Region::FromRects(rects));
    RECTL d = r.dst.rcl, s = r.src.rcl;
    ASSERT_TRUE(EngStretchBlt(dst.so(), src.so(), nullptr, clip.get(), nullptr, nullptr, nullptr, &d, &s, nullptr,
                              COLORONCOLOR));
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
  }

  const ULONG fb = static_cast<ULONG>(rig.chip().frame_buffer().bytes);
  RECTL many[GDI3D_MAX_CLIP_RECTS + 1] = {};
  struct Refused {
    const char* name;
    std::function<void(GDI3D_STRETCH_REQUEST&)> spoil;
  } refused[] = {
      {"size word of another layout", [](GDI3D_STRETCH_REQUEST& r) { r.cjSize = 120; }},
      {"unknown format", [](GDI3D_STRETCH_REQUEST& r) { r.src.ulFormat = 9; }},
      {"source past its surface", [](GDI3D_STRETCH_REQUEST& r) { r.src.rcl.right = LONG(r.src.cxPitch) + 1; }},
      {"source rows past video memory", [fb](GDI3D_STRETCH_REQUEST& r) { r.src.ulOffset = fb - 4096; }},
      {"destination rows past video memory", [fb](GDI3D_STRETCH_REQUEST& r) { r.dst.ulOffset = fb - 4096; }},
      {"source below video memory's base", [](GDI3D_STRETCH_REQUEST& r) { r.ulVideoBase = r.src.ulOffset + 4; }},
      {"destination pitch 0", [](GDI3D_STRETCH_REQUEST& r) { r.dst.cxPitch = 0; }},
      {"source pitch past the texture limit", [](GDI3D_STRETCH_REQUEST& r) { r.src.cxPitch = 2049; }},
      {"mirrored destination", [](GDI3D_STRETCH_REQUEST& r) { std::swap(r.dst.rcl.left, r.dst.rcl.right); }},
      {"empty source", [](GDI3D_STRETCH_REQUEST& r) { r.src.rcl.bottom = r.src.rcl.top; }},
      {"unknown turn", [](GDI3D_STRETCH_REQUEST& r) { r.ulTurn = 4; }},
      {"a turn that scales", [](GDI3D_STRETCH_REQUEST& r) { r.ulTurn = GDI3D_TURN_180; }},
      {"clip count without a list", [](GDI3D_STRETCH_REQUEST& r) { r.cClip = 3; }},
      {"too many clip rectangles",
       [&many](GDI3D_STRETCH_REQUEST& r) {
         r.cClip = GDI3D_MAX_CLIP_RECTS + 1;
         r.prclClip = many;
       }},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    rig.scramble(rig.primary(), dst, 9);
    GDI3D_STRETCH_REQUEST r = M3dDrawRequest(rig);
    c.spoil(r);
    const ULONG buffers = module.buffers(), refusals = module.state()->cRefused;
    vCall3DStretchBlt(p, &r);
    EXPECT_EQ(module.buffers(), buffers);
    EXPECT_EQ(module.state()->cRefused, refusals + 1);
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
  }
  // No request at all.
  const ULONG refusals = module.state()->cRefused;
  vCall3DStretchBlt(p, nullptr);
  EXPECT_EQ(module.state()->cRefused, refusals + 1);
  EXPECT_EQ(rig.faults(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Depths, M3dDraw, ::testing::Values(16u, 32u));

// The alpha entry blends on the processor what it accepts; what it refuses leaves every pixel.
TEST(M3dDrawAlpha, RefusedBlendsLeaveEveryPixel) {
  DrawRig rig({.bpp = 16, .caps4 = CAP4_MODULE_3D});
  ModuleRig module(rig);
  ASSERT_TRUE(module.bound());
  Bitmap dst(320, 240, rig.format()), src(320, 240, rig.format());
  rig.scramble(rig.second(), src, 11);
  auto base = [&] {
    const GDI3D_STRETCH_REQUEST s = M3dDrawRequest(rig);
    AA_ALPHA_REQUEST r{};
    r.cjSize = AA_ALPHA_REQUEST_SIZE;
    r.src = s.src;
    r.dst = s.dst;
    r.ulConstantAlpha = 90;
    r.ulOne = 1;
    return r;
  };
  const ULONG fb = static_cast<ULONG>(rig.chip().frame_buffer().bytes);
  struct Case {
    const char* name;
    std::function<void(AA_ALPHA_REQUEST&)> spoil;
    bool drawn;
  } cases[] = {
      {"accepted", [](AA_ALPHA_REQUEST&) {}, true},
      // (a shorter one: the record is read as far as its size word says)
      {"size word of another layout", [](AA_ALPHA_REQUEST& r) { r.cjSize = 96; }, false},
      {"per-pixel alpha from a 16-bpp source", [](AA_ALPHA_REQUEST& r) { r.bPerPixel = 1; }, false},
      {"constant alpha past 255", [](AA_ALPHA_REQUEST& r) { r.ulConstantAlpha = 256; }, false},
      {"destination past video memory", [fb](AA_ALPHA_REQUEST& r) { r.dst.ulOffset = fb - 4096; }, false},
      {"destination below video memory's base", [](AA_ALPHA_REQUEST& r) { r.ulVideoBase = r.dst.ulOffset + 4; }, false},
      {"source past its surface", [](AA_ALPHA_REQUEST& r) { r.src.rcl.bottom = LONG(r.src.cyRows) + 1; }, false},
      {"clip count without a list", [](AA_ALPHA_REQUEST& r) { r.cClip = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.scramble(rig.primary(), dst, 13);
    AA_ALPHA_REQUEST r = base();
    c.spoil(r);
    const ULONG drawn = module.state()->cDrawn;
    vCall3DAlphaBlt(rig.pdev(), &r);
    EXPECT_EQ(module.state()->cDrawn, drawn + (c.drawn ? 1 : 0));
    if (c.drawn) {
      BLENDOBJ bo{{AC_SRC_OVER, 0, 90, 0}};
      RECTL d = r.dst.rcl, s = r.src.rcl;
      ASSERT_TRUE(EngAlphaBlend(dst.so(), src.so(), nullptr, nullptr, &d, &s, &bo));
    }
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
  }
}

// The text entry: a texture of coverage texels (one row of all sixteen, the texel of 0 leaving its pixel)
// blended onto the screen; every spoilt request leaves every pixel.
TEST(M3dDrawText, RefusedTextLeavesEveryPixel) {
  DrawRig rig({.bpp = 32, .caps4 = CAP4_MODULE_3D});
  ModuleRig module(rig);
  ASSERT_TRUE(module.bound());
  Bitmap dst(320, 240, rig.format());
  // The texture: 64 texels a row, 2 rows, in the off-screen surface's memory.
  tq_test::DeviceSurface& t = rig.second();
  static const USHORT kTexels[16] = {0,     3688,  5756,  7821,  9883,  12199, 14515, 17085,
                                     19655, 22736, 25817, 29409, 33769, 38897, 45560, 65535};
  for (int row = 0; row < 2; ++row)
    for (int i = 0; i < 64; ++i) {
      const USHORT v = i < 16 ? kTexels[i] : 0;
      std::memcpy(t.cpu + row * 128 + i * 2, &v, 2);
    }
  const RECTL srcGlyph{0, 0, 16, 2}, dstGlyph{100, 50, 116, 52}, clip{0, 0, 110, 240};
  auto base = [&] {
    AA_TEXT_REQUEST r{};
    r.cjSize = AA_TEXT_REQUEST_SIZE;
    r.ulSrcOffset = t.alloc.ulEngineOffset;
    r.rclSrc = RECTL{0, 0, 64, 2};
    r.cxTexture = 64;
    r.cyTexture = 2;
    r.ulDstOffset = rig.primary().alloc.ulEngineOffset;
    r.rclDst = dstGlyph;
    r.cxDstPitch = rig.primary().alloc.cxPitch;
    r.cyDst = rig.primary().alloc.cy;
    r.ulDstFormat = ulFormatEngineCode(rig.primary().alloc.ulFormat);
    r.ulFore = 0xFFFFFF;
    r.bOpaque = 1;
    r.ulBack = 0;
    r.cClip = 1;
    r.prclClip = &clip;
    r.cGlyphs = 1;
    r.prclSrcGlyphs = &srcGlyph;
    r.prclDstGlyphs = &dstGlyph;
    return r;
  };
  const ULONG fb = static_cast<ULONG>(rig.chip().frame_buffer().bytes);
  const RECTL wider{0, 0, 17, 2}, pastTexture{60, 0, 76, 2};
  struct Case {
    const char* name;
    std::function<void(AA_TEXT_REQUEST&)> spoil;
    bool drawn;
  } cases[] = {
      {"accepted", [](AA_TEXT_REQUEST&) {}, true},
      {"size word of another layout", [](AA_TEXT_REQUEST& r) { r.cjSize = 96; }, false},
      {"a format the module does not draw", [](AA_TEXT_REQUEST& r) { r.ulDstFormat = 2; }, false},
      {"clip count without a list", [](AA_TEXT_REQUEST& r) { r.prclClip = nullptr; }, false},
      {"glyph count past the limit", [](AA_TEXT_REQUEST& r) { r.cGlyphs = AA_TEXT_MAX_GLYPHS + 1; }, false},
      {"glyph rectangles without their lists", [](AA_TEXT_REQUEST& r) { r.prclDstGlyphs = nullptr; }, false},
      {"a glyph of another size than its place", [&](AA_TEXT_REQUEST& r) { r.prclSrcGlyphs = &wider; }, false},
      {"a glyph past its texture", [&](AA_TEXT_REQUEST& r) { r.prclSrcGlyphs = &pastTexture; }, false},
      {"texture past video memory", [fb](AA_TEXT_REQUEST& r) { r.ulSrcOffset = fb - 64; }, false},
      {"destination below video memory's base", [](AA_TEXT_REQUEST& r) { r.ulVideoBase = r.ulDstOffset + 4; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.scramble(rig.primary(), dst, 17);
    AA_TEXT_REQUEST r = base();
    c.spoil(r);
    const ULONG drawn = module.state()->cDrawn;
    vCall3DAATextOut(rig.pdev(), &r);
    EXPECT_EQ(module.state()->cDrawn, drawn + (c.drawn ? 1 : 0));
    if (c.drawn) {
      // Opaque white on black, both rows, cut at x = 110: the texel of coverage c gives the ramp's grey
      // (255 x up[c]) >> 16, coverage 0 leaves.
      static constexpr ULONG kGrey[10] = {0, 104, 124, 140, 154, 167, 178, 189, 199, 208};
      for (LONG y = 50; y < 52; ++y)
        for (LONG x = 101; x < 110; ++x) {
          const ULONG a = kGrey[x - 100];
          dst.set(x, y, a | a << 8 | a << 16);
        }
    }
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
  }
}

// The module makes one kernel context at its first drawing and keeps it; DirectDraw's end destroys it.
TEST(M3dDrawContext, LivesFromTheFirstDrawingToTheEndOfDirectDraw) {
  DrawRig rig({.bpp = 32, .caps4 = CAP4_MODULE_3D});
  ModuleRig module(rig);
  ASSERT_TRUE(module.bound());
  EXPECT_EQ(module.contexts_made(), 0u);
  GDI3D_STRETCH_REQUEST r = M3dDrawRequest(rig);
  vCall3DStretchBlt(rig.pdev(), &r);
  vCall3DStretchBlt(rig.pdev(), &r);
  EXPECT_EQ(module.buffers(), 2u);
  EXPECT_EQ(module.contexts_made(), 1u);
  EXPECT_EQ(module.contexts_alive(), 1u);
  DrvDisableDirectDraw(reinterpret_cast<DHPDEV>(rig.pdev()));
  EXPECT_EQ(module.contexts_alive(), 0u);
  // Without its context the driver's wrapper hands the module nothing it can draw.
  const ULONG buffers = module.buffers();
  vCall3DStretchBlt(rig.pdev(), &r);
  EXPECT_EQ(module.buffers(), buffers);
}

}  // namespace

// Alpha blends through the 3D engine on a booted chip, each drawn again by the engine's renderer on
// reference bitmaps; the CPU blend against the renderer's formulas; the words where they are the
// behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "gdi/clip.h"
#include "gdi/region.h"
#include "hw/engine/packets.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"
#include "tests/upload_pool.h"
#include "tq_mm.h"

namespace {

using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;

// Draws the same blend twice, through DrvAlphaBlend onto surfaces of a simulated chip and through
// EngAlphaBlend onto plain bitmaps, and compares the pixels. A surface and its bitmap are
// scrambled from one seed so both sides start equal, and the scenes are not reset between cases,
// so a blend sent to one side must also go to the other. Which path did the drawing is judged
// separately, from the packet stream or, with the module bound, from its cDrawn counter; the
// stream is therefore cleared, or the counter read, before a blend. GoldenWords instead compares
// the emitted words, and CpuBlendMatchesTheRenderer calls bAlphaBlendCpu directly.
constexpr ULONG kGen1 = CAP4_GEN1, kAlphaGen2 = CAP4_GEN2, kAlphaModule = CAP4_MODULE_3D, kPerPixelCap = 0x1000;

// Rows alternate their starting column by the parity of y / cell, counted from y = 0 and not from
// the top of the area. With top 12 and cell 9 the first row has 12 / 9 = 1, so it starts one cell
// in. Cells at the right and bottom edges are cut to the area.
Region AlphaCheckerboard(const RECTL& area, LONG cell) {
  std::vector<RECTL> rects;
  for (LONG y = area.top; y < area.bottom; y += cell)
    for (LONG x = area.left + ((y / cell) & 1) * cell; x < area.right; x += 2 * cell)
      rects.push_back(RECTL{x, y, std::min(x + cell, area.right), std::min(y + cell, area.bottom)});
  return Region::FromRects(rects);
}
// Kind 0 yields no clip, which callers pass on as a null CLIPOBJ. Kind 1 insets unevenly so that
// swapped edges would show: {10, 12, 70, 52} becomes {13, 14, 65, 51}. Kind 2 gives a region of
// many rectangles.
std::optional<Clip> AlphaMakeClip(int kind, const RECTL& t) {
  if (kind == 1) return Clip::FromRegion(Region(RECTL{t.left + 3, t.top + 2, t.right - 5, t.bottom - 1}));
  if (kind == 2) return Clip::FromRegion(AlphaCheckerboard(t, 9));
  return std::nullopt;
}

// Keeps a reference to the rig, so the rig must outlive the scene. Screen and dst share one seed,
// the off-screen surface and src the next one, so the two pairs hold different pictures.
struct AlphaScene {
  AlphaScene(DrawRig& r, unsigned seed) : rig(r), dst(320, 240, r.format()), src(320, 240, r.format()) {
    rig.scramble(rig.primary(), dst, seed);
    rig.scramble(rig.second(), src, seed + 1);
  }
  // The source is compared too, which catches a blend that writes to the surface it should only
  // read. The second comparison runs only if the first one matched.
  bool same(std::string* why) { return rig.same(rig.primary(), dst, why) && rig.same(rig.second(), src, why); }
  DrawRig& rig;
  Bitmap dst, src;
};

// Counts the command packets that draw: code 0x25 is the first generation's and 0x35 the second's,
// as the headers in GoldenWords show. Register writes are not counted, so set-up without a draw
// gives 0.
int Primitives(const DrawRig& rig) {
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && (p.code == 0x25 || p.code == 0x35);
  return n;
}

// Fills the four BLENDFUNCTION bytes in order: operation, flags, constant alpha, alpha format.
// With perPixel set the constant alpha still applies, so 255 leaves the source's own alpha as the
// sole factor.
BLENDOBJ Blend(BYTE alpha, bool perPixel) { return BLENDOBJ{{AC_SRC_OVER, 0, alpha, BYTE(perPixel ? AC_SRC_ALPHA : 0)}}; }

struct AlphaCase {
  const char* name;
  RECTL dst, src;
  BYTE alpha;
  bool perPixel;
  bool gen1, gen2;  // accelerated on each generation (the 3D module's as the second's)
};
// A case that is not accelerated must still give the right pixels, so the flags describe the path
// and not the result. The mirrored case has left 70 and right 10; the last one reaches 20 pixels
// past the right and bottom edges of the 320 x 240 target.
constexpr AlphaCase kAlphas[] = {
    {"constant 128", {10, 12, 70, 52}, {100, 90, 160, 130}, 128, false, true, true},
    {"constant 1", {10, 12, 70, 52}, {100, 90, 160, 130}, 1, false, true, true},
    {"constant 255", {10, 12, 70, 52}, {100, 90, 160, 130}, 255, false, true, true},
    {"constant, twice the size", {5, 5, 205, 125}, {30, 40, 130, 100}, 77, false, true, true},
    {"constant, shrunk", {20, 30, 57, 61}, {0, 0, 300, 200}, 200, false, true, true},
    {"per pixel", {40, 50, 140, 150}, {150, 100, 250, 200}, 255, true, false, true},
    {"per pixel, stretched", {40, 50, 240, 150}, {150, 100, 250, 200}, 255, true, false, false},
    {"per pixel at 128", {40, 50, 140, 150}, {150, 100, 250, 200}, 128, true, false, false},
    {"mirrored", {70, 12, 10, 52}, {100, 90, 160, 130}, 128, false, false, false},
    {"partly off the target", {280, 220, 340, 260}, {0, 0, 60, 40}, 99, false, true, true},
};

class Alphas : public ::testing::TestWithParam<std::tuple<ULONG, ULONG>> {};

// One scene serves the whole run, so blends pile up on the same picture. At 32 bpp that is 10
// cases under 3 clips, 30 blends; at 16 bpp the three per-pixel cases drop out and 21 remain.
TEST_P(Alphas, MatchTheRendererUnderEveryClip) {
  const auto [bpp, gen] = GetParam();
  DrawRig rig({.bpp = bpp, .caps4 = gen, .caps1 = kPerPixelCap});
  std::optional<tq_test::ModuleRig> module;
  if (gen == kAlphaModule) {
    module.emplace(rig);
    ASSERT_TRUE(module->bound());
  }
  AlphaScene sc(rig, 5);
  for (const AlphaCase& c : kAlphas) {
    // Per-pixel alpha needs a 32-bpp source; on a 16-bpp device the engine refuses it too.
    if (c.perPixel && bpp != 32) continue;
    for (int clip = 0; clip < 3; ++clip) {
      SCOPED_TRACE(::testing::Message() << c.name << " clip " << clip);
      // The clip is built from an ordered rectangle, because the mirrored case would otherwise
      // give the checkerboard loop a left edge beyond its right one and no cells. Only left and
      // right are swapped; tops are already above bottoms in the table.
      RECTL norm{std::min(c.dst.left, c.dst.right), c.dst.top, std::max(c.dst.left, c.dst.right), c.dst.bottom};
      auto cl = AlphaMakeClip(clip, norm);
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      // The two calls get their own copies of the blend and the rectangles, so nothing one of them
      // writes there can reach the other.
      BLENDOBJ bo = Blend(c.alpha, c.perPixel), bo2 = bo;
      RECTL d = c.dst, s = c.src, d2 = c.dst, s2 = c.src;
      rig.clear_stream();
      // The counter runs on from case to case, so acceleration is read as a rise above this value.
      const ULONG drawn = module ? module->state()->cDrawn : 0;
      // The reference draws first and its return value becomes the expected one, so a blend the
      // engine refuses must be refused by the driver as well.
      const BOOL want = EngAlphaBlend(sc.dst.so(), sc.src.so(), co, nullptr, &d2, &s2, &bo2);
      EXPECT_EQ(DrvAlphaBlend(rig.screen(), rig.offscreen(), co, nullptr, &d, &s, &bo), want);
      const bool accelerated = module ? module->state()->cDrawn > drawn : Primitives(rig) > 0;
      EXPECT_EQ(accelerated, gen == kGen1 ? c.gen1 : c.gen2);
      std::string why;
      // A mismatch ends the test, since later cases would blend onto pictures that already differ.
      ASSERT_TRUE(sc.same(&why)) << why;
    }
  }
  EXPECT_EQ(rig.faults(), 0u);
}
// Two depths by three generations make six runs.
INSTANTIATE_TEST_SUITE_P(DepthsAndGenerations, Alphas,
                         ::testing::Combine(::testing::Values(16u, 32u),
                                            ::testing::Values(kGen1, kAlphaGen2, kAlphaModule)));

// The surface service for temporary uploads: a free part of the frame buffer.
constexpr ULONG kAlphaUpPoolAt = 0x1100000, kAlphaUpPoolEnd = 0x1800000;

// Engine-bitmap sources go up into a temporary off-screen surface and are blended from there by the
// second generation and by the module (per-pixel alpha too), freed afterwards; the pixels are the
// renderer's.
TEST(Alpha, EngineBitmapSourcesAreUploadedAndBlended) {
  // The source here is an ordinary bitmap instead of the rig's off-screen surface, which forces
  // the driver to bring its pixels into the frame buffer first.
  for (ULONG gen : {kAlphaGen2, kAlphaModule}) {
    for (ULONG bpp : {16u, 32u}) {
      SCOPED_TRACE(::testing::Message() << "generation " << gen << ", " << bpp << " bpp");
      tq_test::UploadRig up({.bpp = bpp, .caps4 = gen, .caps1 = kPerPixelCap});
      if (up.module) ASSERT_TRUE(up.module->bound());
      DrawRig& rig = up.rig;
      std::optional<tq_test::ModuleRig>& module = up.module;
      const TqTestUploadPool& pool = *up.pool;
      Bitmap dst(320, 240, rig.format());
      rig.scramble(rig.primary(), dst, 21);
      // The picture: random pixels, alpha bytes included (32 bpp: the per-pixel blends read them).
      const ULONG srcFormat = BMF_32BPP;
      Bitmap picture(120, 90, srcFormat);
      std::mt19937 rng(5);
      for (LONG y = 0; y < 90; ++y)
        for (LONG x = 0; x < 120; ++x) picture.set(x, y, rng());
      struct Case {
        const char* name;
        RECTL dst, src;
        BYTE alpha;
        bool perPixel;
      } cases[] = {
          {"constant alpha", {10, 10, 110, 80}, {5, 5, 105, 75}, 100, false},
          {"constant alpha, stretched", {150, 20, 310, 200}, {0, 0, 120, 90}, 60, false},
          {"per-pixel alpha", {30, 120, 130, 200}, {10, 5, 110, 85}, 255, true},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Per-pixel blends onto a 16-bpp screen are left out for the second generation only; the
        // module is expected to accelerate them.
        if (c.perPixel && bpp != 32 && gen == kAlphaGen2) continue;
        BLENDOBJ bo = Blend(c.alpha, c.perPixel), bo2 = bo;
        RECTL d = c.dst, sr = c.src, d2 = c.dst, s2 = c.src;
        rig.clear_stream();
        const ULONG drawn = module ? module->state()->cDrawn : 0;
        ASSERT_TRUE(EngAlphaBlend(dst.so(), picture.so(), nullptr, nullptr, &d2, &s2, &bo2));
        EXPECT_TRUE(DrvAlphaBlend(rig.screen(), picture.so(), nullptr, nullptr, &d, &sr, &bo));
        // This check and the next belong together: no live surface alone would also be true if the
        // upload had never happened.
        EXPECT_EQ(pool.live(), 0u) << "the upload was not freed";
        EXPECT_GT(pool.handles(), 0u) << "nothing was uploaded";
        const bool accelerated = module ? module->state()->cDrawn > drawn : Primitives(rig) > 0;
        EXPECT_TRUE(accelerated);
        std::string why;
        EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
      }
      EXPECT_EQ(rig.faults(), 0u);
    }
  }
}

// A 24-bpp picture blended onto a 32-bpp screen is the renderer's (it takes the picture's pixels as opaque,
// where widened ones would carry an alpha byte of 0 into the blend): nothing goes up, and the pixels, alpha
// bytes included, are the renderer's.
TEST(Alpha, TwentyFourBitPicturesOnAThirtyTwoBitScreenAreTheRenderers) {
  // All three generations must leave this blend alone; the first one is included here because no
  // acceleration is expected.
  for (ULONG gen : {kGen1, kAlphaGen2, kAlphaModule}) {
    SCOPED_TRACE(::testing::Message() << "generation " << gen);
    tq_test::UploadRig up({.bpp = 32, .caps4 = gen});
    if (up.module) ASSERT_TRUE(up.module->bound());
    DrawRig& rig = up.rig;
    std::optional<tq_test::ModuleRig>& module = up.module;
    const TqTestUploadPool& pool = *up.pool;
    Bitmap dst(320, 240, rig.format());
    rig.scramble(rig.primary(), dst, 23);
    Bitmap photo(130, 100, BMF_24BPP);
    std::mt19937 rng(7);
    // The mask keeps the random value within the three bytes of a 24-bpp pixel.
    for (LONG y = 0; y < 100; ++y)
      for (LONG x = 0; x < 130; ++x) photo.set(x, y, rng() & 0xFFFFFF);
    // The blend is constant-alpha and unscaled, 120 x 90 on both sides, so the source format is
    // what sets it apart from the accelerated constant blends above.
    BLENDOBJ bo = Blend(0x70, false), bo2 = bo;
    RECTL d{12, 20, 132, 110}, sr{3, 4, 123, 94}, d2 = d, s2 = sr;
    rig.clear_stream();
    const ULONG drawn = module ? module->state()->cDrawn : 0;
    ASSERT_TRUE(EngAlphaBlend(dst.so(), photo.so(), nullptr, nullptr, &d2, &s2, &bo2));
    EXPECT_TRUE(DrvAlphaBlend(rig.screen(), photo.so(), nullptr, nullptr, &d, &sr, &bo));
    // No handle at all may have been given out, a stronger demand than having none live
    // afterwards.
    EXPECT_EQ(pool.handles(), 0u) << "uploaded";
    EXPECT_FALSE(module ? module->state()->cDrawn > drawn : Primitives(rig) > 0);
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// A device surface wider than the engine's textures reach, in the frame buffer's last two megabytes.
struct AlphaWide {
  // so points to surf and surf points to alloc inside the same object, so an AlphaWide must not be
  // copied or moved, and must outlive its use as a source.
  ALLOC_RECORD alloc{};
  SURF surf{};
  SURFOBJ so{};
  BYTE* cpu = nullptr;
  AlphaWide(DrawRig& rig, LONG cx, LONG cy) {
    const ULONG cj = rig.bytes_per_pixel(), card = 0x1E00000;
    // The pitch is rounded up to 64 bytes: 2200 pixels take 8800 bytes at 32 bpp and become 8832,
    // and 4400 bytes at 16 bpp become 4416.
    const ULONG pitch = (static_cast<ULONG>(cx) * cj + 63) & ~63u;
    // cpu and card name the same memory, so pixels the test writes through the pointer are what
    // the chip reads at that offset.
    cpu = rig.chip().frame_buffer().part(card, std::size_t{pitch} * static_cast<std::size_t>(cy)).cpu;
    alloc.ulTag = ALLOC_TAG_VALID;
    alloc.hSurface = card >> 12;
    alloc.pvCpu = cpu;
    alloc.flFlags = ALLOC_ENGINE_TRACKED;
    // cxPitch is in pixels while lPitch below is in bytes; 8832 / 4 and 4416 / 2 both give 2208
    // pixels.
    alloc.cxPitch = pitch / cj;
    alloc.ulPitchOffset = sim::hw::packet::PitchOffset(pitch, card);
    alloc.cjPixel = cj;
    alloc.cx = static_cast<ULONG>(cx);
    alloc.cy = static_cast<ULONG>(cy);
    // Format and colour field come from the primary surface, so the wide surface has the screen's
    // pixel layout at either depth.
    alloc.ulFormat = rig.primary().alloc.ulFormat;
    alloc.ulColorField = rig.primary().alloc.ulColorField;
    alloc.ulEngineOffset = card;
    alloc.lPitch = pitch;
    surf = SURF{SURF_DEVICE, cx, cy, rig.pdev(), &alloc, nullptr, 0, 0};
    so.dhsurf = reinterpret_cast<DHSURF>(&surf);
    so.dhpdev = reinterpret_cast<DHPDEV>(rig.pdev());
    so.sizlBitmap = SIZEL{cx, cy};
    so.iBitmapFormat = rig.format();
    so.iType = STYPE_DEVICE;
  }
};

// Through the module, a source wider than 2048 pixels is blended in tiles of 1024 copied into a temporary
// surface (freed afterwards), each at its place; a stretched blend from it is the engine's.
TEST(Alpha, WideSourcesGoThroughTheModuleInTiles) {
  for (ULONG bpp : {16u, 32u}) {
    SCOPED_TRACE(::testing::Message() << bpp << " bpp");
    DrawRig rig({.bpp = bpp, .caps4 = kAlphaModule, .caps1 = kPerPixelCap});
    tq_test::ModuleRig module(rig);
    ASSERT_TRUE(module.bound());
    // The pool ends at 0x1800000, below the wide surface at 0x1E00000, so temporaries cannot
    // overwrite the source.
    TqTestUploadPool pool(rig.chip().frame_buffer(), kAlphaUpPoolAt, kAlphaUpPoolEnd);
    rig.pdev()->memHeap.ulHandle = 77;
    AlphaWide wide(rig, 2200, 48);
    Bitmap wideRef(2200, 48, rig.format()), dst(320, 240, rig.format());
    std::mt19937 rng(9);
    for (LONG y = 0; y < 48; ++y)
      for (LONG x = 0; x < 2200; ++x) {
        // At 16 bpp the value is cut to 16 bits, so the reference bitmap gets the same number as
        // the two bytes copied into the surface.
        const ULONG v = rng() & (bpp == 32 ? 0xFFFFFFFFu : 0xFFFFu);
        wideRef.set(x, y, v);
        // Rows advance by the byte pitch, not by the width, because of the padding. Copying the
        // first bpp / 8 bytes of v takes its low bytes on a little-endian machine.
        std::memcpy(wide.cpu + y * static_cast<LONG>(wide.alloc.lPitch) + x * static_cast<LONG>(bpp / 8), &v, bpp / 8);
      }
    rig.scramble(rig.primary(), dst, 23);
    // The destinations start left of the screen, so the visible part lies deep in the source:
    // screen column 0 shows source column 1000, 1100 and 2000 in the first three cases. The last
    // case keeps its width of 300 and stretches only the height, from 20 to 30.
    struct Case {
      const char* name;
      RECTL dst, src;
      BYTE alpha;
      bool perPixel;
      int clip;
      bool module;
    } cases[] = {
        // The screen shows source columns 900-1220: the end of the first tile and the start of the second.
        {"constant alpha across two tiles", {-900, 100, 1150, 140}, {100, 4, 2150, 44}, 140, false, 0, true},
        {"per-pixel alpha, rectangle clip", {-1000, 20, 1050, 60}, {100, 4, 2150, 44}, 255, true, 1, true},
        {"constant alpha, complex clip", {-2000, 150, 200, 190}, {0, 0, 2200, 40}, 90, false, 2, true},
        {"stretched", {0, 200, 300, 230}, {1900, 0, 2200, 20}, 128, false, 0, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.perPixel && bpp != 32) continue;
      // The clip is built over the visible band, 0 to 320, and not over the destination, whose
      // left edge may be far negative. For the rectangle clip with top 20 and bottom 60 this gives
      // {3, 22, 315, 59}.
      auto cl = AlphaMakeClip(c.clip, RECTL{0, c.dst.top, 320, c.dst.bottom});
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      BLENDOBJ bo = Blend(c.alpha, c.perPixel), bo2 = bo;
      RECTL d = c.dst, sr = c.src, d2 = c.dst, s2 = c.src;
      const ULONG drawn = module.state()->cDrawn;
      ASSERT_TRUE(EngAlphaBlend(dst.so(), wideRef.so(), co, nullptr, &d2, &s2, &bo2));
      EXPECT_TRUE(DrvAlphaBlend(rig.screen(), &wide.so, co, nullptr, &d, &sr, &bo));
      if (c.module) {
        // Two is a lower bound, leaving room for more tiles or for draws split by the clip.
        EXPECT_GE(module.state()->cDrawn, drawn + 2) << "not drawn tile by tile";
      } else {
        // The stretched blend must not reach the module's draw count at all, while its pixels are
        // still compared below.
        EXPECT_EQ(module.state()->cDrawn, drawn);
      }
      EXPECT_EQ(pool.live(), 0u) << "the temporary was not freed";
      std::string why;
      EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
    }
    // Leaving the stretched blend to the engine must not show up as a refusal by the module
    // either.
    EXPECT_EQ(module.state()->cRefused, 0u);
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// Gives the bit pattern of the value as a 32-bit float, the form in which vertices stand in the
// stream: 1 becomes 0x3F800000 and 10 becomes 0x41200000. The copy through memcpy avoids reading a
// float through an integer pointer.
ULONG AlphaF(LONG v) {
  const float f = static_cast<float>(v);
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Appends single-register writes as index and value. A run of n consecutive registers is written
// out by hand in GoldenWords, with n - 1 in the upper half of its header: (12 << 16) | 1806 is
// followed by 13 values.
void Add(std::vector<ULONG>& out, std::initializer_list<std::pair<ULONG, ULONG>> l) {
  for (auto [i, v] : l) out.insert(out.end(), {i, v});
}

// Set-up, one rectangle and end of the first generation and of both second-generation modes.
TEST(Alpha, GoldenWords) {
  // The first generation has no per-pixel entry, as that blend is not accelerated there.
  struct {
    ULONG gen;
    bool perPixel;
  } cases[] = {{kGen1, false}, {kAlphaGen2, false}, {kAlphaGen2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.gen << " " << c.perPixel);
    DrawRig rig({.bpp = 32, .caps4 = c.gen, .caps1 = kPerPixelCap});
    const ALLOC_RECORD& s = rig.second().alloc;
    const ALLOC_RECORD& d = rig.primary().alloc;
    // Sizes are stored less one, height in the upper half, so 320 x 240 gives 239 and 319. The
    // pitch code moves bits 22 to 29 of the pitch-offset word down to bits 6 to 13 and subtracts
    // 32.
    const ULONG size = (239u << 16) | 319u, pitchCode = ((s.ulPitchOffset >> 16) & 0x3FC0) - 32;
    RECTL rd{10, 20, 110, 70}, rs{1, 2, 101, 52};
    const BYTE alpha = c.perPixel ? 255 : 0x40;
    BLENDOBJ bo = Blend(alpha, c.perPixel);
    rig.clear_stream();
    ASSERT_TRUE(DrvAlphaBlend(rig.screen(), rig.offscreen(), nullptr, nullptr, &rd, &rs, &bo));
    std::vector<ULONG> want;
    if (c.gen == kGen1) {
      Add(want, {{1477, 15}, {1405, 0}, {1480, 0x40000}});
      want.insert(want.end(), {(12u << 16) | 1806, 0x1012, 0x1801, 0x200000, size, d.cxPitch, 0x1800001F, 0x20101,
                               0x91000000, 6 | 0x80, 0x800000, 0x2800, 0x400, 0x40000000, (1u << 16) | 1857, size,
                               pitchCode});
      Add(want, {{1797, 0}, {1800, 0x27260000}, {2480, 0}});
      // The length is checked before the common tail is added, so a slip in the expected list
      // itself is told apart from a wrong stream.
      ASSERT_EQ(want.size(), 29u);
    } else {
      Add(want, {{1477, 15}, {1405, 0}, {1480, 0x40000}, {2865, 0}});
      want.insert(want.end(), {(5u << 16) | 1806, c.perPixel ? 0x1030u : 0x1010u, c.perPixel ? 0x1800u : 0x1801u,
                               0x200000, size, d.cxPitch, 0x1800001F});
      // The cast comes before the shift because 255 << 24 does not fit a signed int. A constant
      // alpha of 0x40 becomes 0x40000000, the same word the first generation's run carries.
      Add(want, {{1813, 0x91000000}, {1814, 6 | 0xC0}, {2818, 0}, {1815, 0x800000}, {1818, ULONG(alpha) << 24}});
      want.insert(want.end(), {(1u << 16) | 1857, size, pitchCode});
      // Per-pixel blending sets up a second texture, 13 more words, which accounts for 71 against
      // 58.
      if (c.perPixel) {
        Add(want, {{1819, 0x91000000}, {1820, 6 | 0x1000080}, {2826, 0}, {1821, 0x200000}, {1824, 255u << 24}});
        want.insert(want.end(), {(1u << 16) | 1859, size, pitchCode});
      }
      Add(want, {{1797, 0}, {1800, 0x27260000}, {2480, 0}, {2092, 0x1100}});
      want.insert(want.end(), {(1u << 16) | 2082, 0, c.perPixel ? 18u : 2u, (1u << 16) | 2084, 0, 2});
      Add(want, {{2224, 0}, {2080, 0}, {2222, 0}});
      if (c.perPixel)
        Add(want, {{3008, 0x1298B}, {3010, 0x2800}});
      else
        Add(want, {{3008, 0x2800}, {3010, 0x2000}});
      Add(want, {{3009, 0x11000}, {3011, 0x10000}, {2080, 0x240000}});
      ASSERT_EQ(want.size(), c.perPixel ? 71u : 58u);
    }
    Add(want, {{2492, 0x10000000}});
    // The rectangle's corners are packed as y above x, and the second one is inclusive: {10, 20,
    // 110, 70} ends at 109, 69.
    want.insert(want.end(), {(1u << 16) | 1846, (20u << 16) | 10, (69u << 16) | 109});
    // The count field in bits 16 and up is the number of following words less one. For 0x25 it is
    // 13, for 14 words: 0x80, 0x30138 and 12 floats. For 0x35 it is 12 with four floats to a
    // vertex and 18 with six.
    if (c.gen == kGen1) want.insert(want.end(), {0xC00D2500, 0x80});
    else want.push_back(c.perPixel ? 0xC0123500 : 0xC00C3500);
    want.push_back(0x30138);
    // Three corners describe the rectangle: top right, top left, bottom left. A row holds the
    // destination x and y, then the matching source x and y, so 110, 20 goes with 101, 2.
    const LONG v[3][4] = {{110, 20, 101, 2}, {10, 20, 1, 2}, {10, 70, 1, 52}};
    for (const auto& k : v) {
      want.insert(want.end(), {AlphaF(k[0]), AlphaF(k[1]), AlphaF(k[2]), AlphaF(k[3])});
      // The second coordinate pair repeats the destination position, so the second texture is
      // addressed by screen pixel.
      if (c.perPixel) want.insert(want.end(), {AlphaF(k[0]), AlphaF(k[1])});
    }
    // The closing writes put registers back to 0; the second generation has more of them to clear,
    // and leaving them out would carry this blend's set-up into the next drawing.
    if (c.gen == kGen1) Add(want, {{2492, 0}});
    else Add(want, {{2492, 0}, {1806, 0}, {2865, 0}, {3008, 0}, {3009, 0}, {3010, 0}, {3011, 0}});
    // The whole stream is compared, so an extra, missing or reordered word fails even if the
    // pixels would be right.
    EXPECT_EQ(rig.stream(), want);
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// The CPU blend against the renderer, pixel by pixel, over every pair of a table of values.
TEST(Alpha, CpuBlendMatchesTheRenderer) {
  DrawRig rig;  // the engine the bitmaps live in
  const ULONG values32[] = {0x00000000, 0xFFFFFFFF, 0x80402010, 0x12345678, 0xC0A05020, 0x7F7F7F7F, 0x01FE02FD};
  const ULONG values16[] = {0x0000, 0xFFFF, 0xF800, 0x07E0, 0x001F, 0x1234, 0x8410, 0x7BEF};
  struct {
    ULONG dfmt, sfmt;
    BYTE alpha;
    bool perPixel;
    bool cpu;  // bAlphaBlendCpu takes it
  } cases[] = {
      {BMF_32BPP, BMF_32BPP, 128, false, true}, {BMF_32BPP, BMF_32BPP, 255, true, true},
      {BMF_32BPP, BMF_32BPP, 77, true, true},   {BMF_16BPP, BMF_32BPP, 200, false, true},
      {BMF_16BPP, BMF_32BPP, 255, true, true},  {BMF_16BPP, BMF_32BPP, 33, true, true},
      {BMF_16BPP, BMF_16BPP, 99, false, true},  {BMF_16BPP, BMF_16BPP, 255, true, false},
      {BMF_32BPP, BMF_16BPP, 99, false, false}, {BMF_8BPP, BMF_32BPP, 99, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dfmt << " <- " << c.sfmt << " alpha " << int(c.alpha) << " pp " << c.perPixel);
    // Binding the temporary vector to a const reference keeps it alive for the rest of the loop
    // body.
    const auto& dv = c.dfmt == BMF_16BPP ? std::vector<ULONG>(std::begin(values16), std::end(values16))
                                         : std::vector<ULONG>(std::begin(values32), std::end(values32));
    const auto& sv = c.sfmt == BMF_16BPP ? std::vector<ULONG>(std::begin(values16), std::end(values16))
                                         : std::vector<ULONG>(std::begin(values32), std::end(values32));
    // One row holds every pairing: 7 x 7 = 49 pixels between 32-bpp formats, 8 x 7 = 56 for 16
    // from 32 bpp, 8 x 8 = 64 between 16-bpp ones.
    const LONG n = LONG(dv.size() * sv.size());
    Bitmap d1(n, 1, c.dfmt), d2(n, 1, c.dfmt), s(n, 1, c.sfmt);
    for (LONG i = 0; i < n; ++i) {
      // The quotient picks the destination value and the remainder the source value. With seven
      // sources, pixel 10 pairs destination 1 with source 3. d1 and d2 start equal; the CPU blend
      // takes the first and the renderer the second.
      d1.set(i, 0, dv[std::size_t(i) / sv.size()]);
      d2.set(i, 0, dv[std::size_t(i) / sv.size()]);
      s.set(i, 0, sv[std::size_t(i) % sv.size()]);
    }
    RECTL r{0, 0, n, 1};
    BLENDOBJ bo = Blend(c.alpha, c.perPixel);
    // The return value says whether the format pair is taken, and refused pairs have no pixels to
    // compare.
    ASSERT_EQ(bAlphaBlendCpu(d1.so(), s.so(), nullptr, nullptr, &r, &r, &bo), BOOL(c.cpu));
    if (!c.cpu) continue;
    ASSERT_TRUE(EngAlphaBlend(d2.so(), s.so(), nullptr, nullptr, &r, &r, &bo));
    for (LONG i = 0; i < n; ++i)
      ASSERT_EQ(d1.get(i, 0), d2.get(i, 0)) << "d " << std::hex << dv[std::size_t(i) / sv.size()] << " s "
                                           << sv[std::size_t(i) % sv.size()];
  }
}

// The entry's own shortcuts: alpha 0 draws nothing; an opaque unscaled blend from an engine bitmap is a
// copy; the 16 x 1 case blends on the CPU; other engine-bitmap sources go to the engine.
TEST(Alpha, ShortcutsOfTheEntry) {
  DrawRig rig({.bpp = 32, .caps4 = kAlphaGen2, .caps1 = kPerPixelCap});
  AlphaScene sc(rig, 9);
  Bitmap bmp(64, 48, BMF_32BPP);
  std::mt19937 rnd(3);
  for (LONG y = 0; y < 48; ++y)
    for (LONG x = 0; x < 64; ++x) bmp.set(x, y, rnd());
  // src is what the driver blends and refSrc what the renderer blends. They differ only for the
  // off-screen surface, whose counterpart is the scene's bitmap; an engine bitmap serves both
  // calls.
  struct {
    const char* name;
    SURFOBJ* src;
    SURFOBJ* refSrc;
    RECTL dst, srcRect;
    BLENDOBJ bo;
    bool streamEmpty;
  } cases[] = {
      {"alpha 0", rig.offscreen(), sc.src.so(), {0, 0, 50, 50}, {0, 0, 50, 50}, Blend(0, false), true},
      {"opaque copy of a bitmap", bmp.so(), bmp.so(), {10, 10, 74, 58}, {0, 0, 64, 48}, Blend(255, false), false},
      {"16 x 1 on the CPU", bmp.so(), bmp.so(), {0, 0, 16, 1}, {0, 0, 16, 1}, Blend(255, true), true},
      {"a bitmap at 128", bmp.so(), bmp.so(), {100, 10, 164, 58}, {0, 0, 64, 48}, Blend(128, false), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RECTL d = c.dst, s = c.srcRect, d2 = c.dst, s2 = c.srcRect;
    BLENDOBJ bo = c.bo, bo2 = c.bo;
    rig.clear_stream();
    ASSERT_TRUE(DrvAlphaBlend(rig.screen(), c.src, nullptr, nullptr, &d, &s, &bo));
    ASSERT_TRUE(EngAlphaBlend(sc.dst.so(), c.refSrc, nullptr, nullptr, &d2, &s2, &bo2));
    // An empty stream means the chip was given nothing to do. Only the opaque copy is expected to
    // leave words; the pixel comparison below settles that the others still drew correctly.
    EXPECT_EQ(rig.stream().empty(), c.streamEmpty);
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
  }
  // Without the board's per-pixel bit, per-pixel blends are the engine's.
  rig.pdev()->pCaps[1] = 0;
  // This is the 100 x 100 per-pixel blend that the second generation accelerates in kAlphas. It is
  // not repeated on the reference, so the scene no longer matches afterwards and new pixel checks
  // belong before this point.
  RECTL d{40, 50, 140, 150}, s{150, 100, 250, 200};
  BLENDOBJ bo = Blend(255, true);
  rig.clear_stream();
  ASSERT_TRUE(DrvAlphaBlend(rig.screen(), rig.offscreen(), nullptr, nullptr, &d, &s, &bo));
  EXPECT_EQ(Primitives(rig), 0);
}

// A checkerboard at small packet limits: each reservation holds whole rectangles within the limit.
TEST(Alpha, ComplexClipsBatchWithinThePacketLimit) {
  // The two limits run the same blend with very different room per reservation, and must produce
  // the same draws and pixels.
  for (ULONG limit : {80u, 1300u}) {
    SCOPED_TRACE(limit);
    DrawRig rig({.bpp = 32, .packet_limit = limit, .caps4 = kAlphaGen2, .caps1 = kPerPixelCap});
    AlphaScene sc(rig, 15);
    Clip cl = Clip::FromRegion(AlphaCheckerboard(RECTL{0, 0, 320, 240}, 8));
    RECTL d{0, 0, 200, 200}, s{100, 20, 300, 220}, d2 = d, s2 = s;
    BLENDOBJ bo = Blend(255, true), bo2 = bo;
    rig.clear_stream();
    ASSERT_TRUE(DrvAlphaBlend(rig.screen(), rig.offscreen(), cl.get(), nullptr, &d, &s, &bo));
    ASSERT_TRUE(EngAlphaBlend(sc.dst.so(), sc.src.so(), cl.get(), nullptr, &d2, &s2, &bo2));
    for (ULONG n : rig.commit_sizes()) EXPECT_LE(n, limit);
    // The clip covers the full screen but only cells within the 200 x 200 destination count: 200 /
    // 8 = 25 rows, 13 of them with 13 cells and 12 with 12, so 169 + 144 = 313 draws, one per
    // rectangle.
    EXPECT_EQ(Primitives(rig), 13 * 13 + 12 * 12);  // 25 rows of cells, 13 and 12 in turn
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
  }
}

}  // namespace

// Stretched copies through the 3D engine, colour-keyed copies through the 2D engine and small circles,
// on a booted chip: each call is drawn again by the engine's renderer on reference bitmaps and the two
// must agree pixel for pixel; the words themselves are checked where they are the behaviour.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/pixels.h"
#include "gdi/region.h"
#include "hw/engine/packets.h"
#include "tests/draw_rig.h"
#include "tests/module_rig.h"
#include "tests/upload_pool.h"

namespace {

using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;
using tq_test::RigOptions;

// These values go into the rig as caps4 and choose the stretch path under test. With
// kStretchModule the test also needs a bound ModuleRig, because the primitives then come from the
// module and not from the recorded stream.
constexpr ULONG kStretchGen1 = CAP4_GEN1, kGen2 = CAP4_GEN2, kStretchModule = CAP4_MODULE_3D;

// Returns the cells of one colour of a checkerboard. Parity comes from the absolute y and not from
// the distance to area.top: with cell 9 and top 12, 12 / 9 = 1 shifts the first row right by one
// cell. Cells at the right and bottom edges are cut to the area.
Region StretchCheckerboard(const RECTL& area, LONG cell) {
  std::vector<RECTL> rects;
  for (LONG y = area.top; y < area.bottom; y += cell)
    for (LONG x = area.left + ((y / cell) & 1) * cell; x < area.right; x += 2 * cell)
      rects.push_back(RECTL{x, y, std::min(x + cell, area.right), std::min(y + cell, area.bottom)});
  return Region::FromRects(rects);
}

// 0 none, 1 a rectangle cutting the target, 2 a checkerboard over it.
std::optional<Clip> MakeClip(int kind, const RECTL& t) {
  // The rectangle must be ordered, left below right and top below bottom, so callers normalise
  // mirrored targets first. The insets differ on each side: {40, 40, 140, 47} becomes {43, 42,
  // 135, 46}.
  if (kind == 1) return Clip::FromRegion(Region(RECTL{t.left + 3, t.top + 2, t.right - 5, t.bottom - 1}));
  if (kind == 2) return Clip::FromRegion(StretchCheckerboard(t, 9));
  // No clip is passed on by the callers as a null CLIPOBJ pointer, which is a case of its own
  // beside a clip that covers everything.
  return std::nullopt;
}

// Both surfaces scrambled, with references.
struct Scene {
  // The two surfaces get different seeds, so a copy from the wrong surface shows up as a pixel
  // difference. Anything drawn on the rig afterwards must be repeated on dst or src, or same()
  // fails.
  explicit Scene(DrawRig& r, unsigned seed)
      : rig(r), dst(320, 240, r.format()), src(320, 240, r.format()) {
    rig.scramble(rig.primary(), dst, seed);
    rig.scramble(rig.second(), src, seed + 1);
  }
  // The source surface is compared as well, so a stretch that wrote into its own source would be
  // caught. When the screen already differs, the second comparison is skipped and why describes
  // the screen.
  bool same(std::string* why) { return rig.same(rig.primary(), dst, why) && rig.same(rig.second(), src, why); }
  // Held by reference, so the rig must outlive the scene.
  DrawRig& rig;
  Bitmap dst, src;
};

// Primitive commands of the 3D engine (0x25, 0x29) in the recorded stream.
int Quads(const DrawRig& rig) {
  // Counts primitive packets since the last clear_stream(). The generations use different opcodes:
  // the golden words below carry 0x25 for the first (0xC00D2500) and 0x29 for the second
  // (0xC00D2900). Primitives from the module's own buffers have to be added by the caller.
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && (p.code == 0x25 || p.code == 0x29);
  return n;
}
int Commands(const DrawRig& rig, ULONG opcode) {
  int n = 0;
  for (const auto& p : rig.packets()) n += p.command && p.code == opcode;
  return n;
}

// One call of the table. The pixels must match the renderer whatever accelerated says; the flag
// only tells whether at least one primitive is expected. A rectangle with left greater than right
// is mirrored.
struct StretchCase {
  const char* name;
  RECTL dst, src;
  ULONG mode;
  bool accelerated;
};
// Shrinking is accelerated for COLORONCOLOR, which drops the surplus pixels, but not for
// BLACKONWHITE, which has to combine them. When nothing is dropped, as in "odd ratio" (37 x 73 to
// 293 x 230), BLACKONWHITE is accelerated too. "shrink one axis" enlarges x from 190 to 237 while
// y goes from 190 down to 31.
constexpr StretchCase kStretches[] = {
    {"same size", {10, 12, 70, 52}, {100, 90, 160, 130}, COLORONCOLOR, true},
    {"twice", {5, 5, 205, 125}, {30, 40, 130, 100}, COLORONCOLOR, true},
    {"odd ratio", {7, 3, 300, 233}, {11, 17, 48, 90}, BLACKONWHITE, true},
    {"one pixel up", {40, 40, 140, 47}, {5, 5, 6, 6}, WHITEONBLACK, true},
    {"shrink, colour on colour", {20, 30, 57, 61}, {0, 0, 319, 239}, COLORONCOLOR, true},
    {"shrink one axis", {20, 30, 257, 61}, {10, 10, 200, 200}, COLORONCOLOR, true},
    {"shrink, black on white", {20, 30, 57, 61}, {0, 0, 319, 239}, BLACKONWHITE, false},
    {"halftone", {5, 5, 205, 125}, {30, 40, 130, 100}, HALFTONE, false},
    {"mirrored destination", {205, 5, 5, 125}, {30, 40, 130, 100}, COLORONCOLOR, false},
    {"mirrored source", {5, 5, 205, 125}, {130, 40, 30, 100}, COLORONCOLOR, false},
    {"partly off the target", {250, 200, 400, 300}, {0, 0, 50, 50}, COLORONCOLOR, true},
};

// The parameters are the colour depth and the generation, in that order.
class Stretches : public ::testing::TestWithParam<std::tuple<ULONG, ULONG>> {};

// Every case, under no clip, a rectangle and a checkerboard, from the off-screen surface to the screen,
// against the renderer; the cases the chip cannot draw exactly reach the engine and send no primitive.
// On the 3D-module generation the bound module draws them (its primitives run from its own buffers).
TEST_P(Stretches, MatchTheRendererUnderEveryClip) {
  const auto [bpp, gen] = GetParam();
  DrawRig rig({.bpp = bpp, .caps4 = gen});
  // Stays empty on the other two generations; the quads lambda below relies on that to leave the
  // module's count out.
  std::optional<tq_test::ModuleRig> module;
  if (gen == kStretchModule) {
    module.emplace(rig);
    ASSERT_TRUE(module->bound());
  }
  ULONG moduleQuads = 0;
  // Returns the primitives of the latest case from both sources. The module's counter runs on, so
  // its last value is kept and subtracted: readings of 3 and then 5 give 2. It must therefore be
  // called exactly once per case, after the stream was cleared and the call was made.
  auto quads = [&] {
    const ULONG fromModule = module ? module->quads() - moduleQuads : 0;
    moduleQuads = module ? module->quads() : 0;
    return Quads(rig) + static_cast<int>(fromModule);
  };
  // One scene serves all cases, so each result is drawn over the earlier ones on both sides. That
  // is why a mismatch stops the test: each later comparison would start from pictures that already
  // differ.
  Scene sc(rig, 3);
  for (const StretchCase& c : kStretches)
    for (int clip = 0; clip < 3; ++clip) {
      SCOPED_TRACE(::testing::Message() << c.name << " clip " << clip);
      // MakeClip needs an ordered rectangle, so the mirrored destination {205, 5, 5, 125} is
      // turned into {5, 5, 205, 125} for the clip only. The driver still gets the mirrored one.
      RECTL norm{std::min(c.dst.left, c.dst.right), std::min(c.dst.top, c.dst.bottom),
                 std::max(c.dst.left, c.dst.right), std::max(c.dst.top, c.dst.bottom)};
      auto cl = MakeClip(clip, norm);
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      // The rectangles are passed by non-const pointer, so each side works on its own copies and
      // cannot change the input of the other or of the next clip.
      RECTL d = c.dst, s = c.src, d2 = c.dst, s2 = c.src;
      rig.clear_stream();
      ASSERT_TRUE(DrvStretchBlt(rig.screen(), rig.offscreen(), nullptr, co, nullptr, nullptr, nullptr, &d, &s, nullptr,
                                c.mode));
      ASSERT_TRUE(EngStretchBlt(sc.dst.so(), sc.src.so(), nullptr, co, nullptr, nullptr, nullptr, &d2, &s2, nullptr,
                                c.mode));
      // This also holds for the refused cases: the call must return TRUE with matching pixels, yet
      // leave the primitive count at zero.
      EXPECT_EQ(quads() > 0, c.accelerated);
      std::string why;
      ASSERT_TRUE(sc.same(&why)) << why;
    }
  EXPECT_EQ(rig.faults(), 0u);
}
INSTANTIATE_TEST_SUITE_P(DepthsAndGenerations, Stretches,
                         ::testing::Combine(::testing::Values(16u, 32u),
                                            ::testing::Values(kStretchGen1, kGen2, kStretchModule)));

// A 32-bpp copy between two places of the screen and from the screen to the off-screen surface.
TEST(Stretch, BetweenPlacesOfOneSurfaceAndBack) {
  DrawRig rig({.bpp = 32, .caps4 = kGen2});
  Scene sc(rig, 7);
  // Each row pairs the driver's surfaces with the matching references, so the third row, which
  // draws into the off-screen surface, has sc.src as its reference target. In the second row the
  // source {50, 50, 100, 100} lies inside the destination of the same surface, and no primitive
  // may be sent; in the first row the two are apart.
  struct {
    SURFOBJ *d, *s;
    SURFOBJ *rd, *rs;
    RECTL dst, src;
    bool accelerated;
  } cases[] = {
      {rig.screen(), rig.screen(), sc.dst.so(), sc.dst.so(), {0, 0, 100, 100}, {200, 150, 250, 200}, true},
      {rig.screen(), rig.screen(), sc.dst.so(), sc.dst.so(), {0, 0, 100, 100}, {50, 50, 100, 100}, false},
      {rig.offscreen(), rig.screen(), sc.src.so(), sc.dst.so(), {10, 10, 310, 230}, {0, 0, 100, 100}, true},
  };
  // The rows run in order on one scene: the third reads the screen area that the first two have
  // drawn.
  for (auto& c : cases) {
    rig.clear_stream();
    RECTL d = c.dst, s = c.src, d2 = c.dst, s2 = c.src;
    ASSERT_TRUE(DrvStretchBlt(c.d, c.s, nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, COLORONCOLOR));
    ASSERT_TRUE(EngStretchBlt(c.rd, c.rs, nullptr, nullptr, nullptr, nullptr, nullptr, &d2, &s2, nullptr, COLORONCOLOR));
    EXPECT_EQ(Quads(rig) > 0, c.accelerated);
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// The bit pattern of the value as a 32-bit float, as the vertex words carry it; 1 gives
// 0x3F800000. The copy through memcpy avoids reading a float through an integer pointer, which the
// language does not define.
ULONG StretchF(LONG v) {
  const float f = static_cast<float>(v);
  ULONG u;
  std::memcpy(&u, &f, 4);
  return u;
}
// Flattens pairs of register and value into the stream's form for a single write, two dwords each:
// {1477, 15}, {1405, 0} becomes 1477, 15, 1405, 0.
std::vector<ULONG> Reg(std::initializer_list<std::pair<ULONG, ULONG>> l) {
  std::vector<ULONG> out;
  for (auto [i, v] : l) out.insert(out.end(), {i, v});
  return out;
}

// The words of one unclipped stretch on each generation: set-up, one rectangle, end.
TEST(Stretch, GoldenWordsOfEachGeneration) {
  for (ULONG gen : {kStretchGen1, kGen2}) {
    SCOPED_TRACE(gen);
    DrawRig rig({.bpp = 32, .caps4 = gen});
    ALLOC_RECORD& s = rig.second().alloc;
    ALLOC_RECORD& d = rig.primary().alloc;
    // The source is 50 x 25 and the destination 100 x 50, an exact doubling that is not at the
    // origin, so swapped or missing offsets would change the words.
    RECTL rd{10, 20, 110, 70}, rs{1, 2, 51, 27};
    rig.clear_stream();
    ASSERT_TRUE(
        DrvStretchBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, nullptr, nullptr, nullptr, &rd, &rs, nullptr, 3));
    // Sizes are packed as height minus one above width minus one. Both surfaces are 320 x 240, so
    // dsize serves for the target and the source. The pitch is taken from bits 22 to 29 of the
    // pitch and offset word and ends up as a multiple of 64: a field of 20 gives 1280.
    const ULONG dsize = (239u << 16) | 319u, pitch_bits = (s.ulPitchOffset >> 16) & 0x3FC0;
    std::vector<ULONG> want;
    if (gen == kGen2) {
      want = Reg({{1477, 15}, {1405, 0}, {1480, 0x40000}, {1806, 0x1010}, {2865, 0}, {1797, 0x30000},
                  {1807, 0x1800}, {1808, 0x200000}, {1810, d.cxPitch}, {2480, 0}, {1809, dsize},
                  {1811, 0x1800001F}, {1813, 0x91000000}, {1814, 6 | 0xC0}, {2818, 0}, {1815, 0x800000},
                  {1857, dsize}, {1858, pitch_bits - 32}, {3008, 0x2800}, {3009, 0x11000}, {3010, 0x2800},
                  {3011, 0x11000}, {2092, 0x1100}, {2082, 0}, {2083, 2}, {2080, 0}, {1812, 0x10002}, {1870, 0},
                  {1871, 0xFFFF}, {1888, 3072}});
    } else {
      // This generation writes consecutive registers as a run: the header holds the number of
      // values minus one in its upper half and the first register in its lower half. So (12u <<
      // 16) | 1806 is followed by 13 values, and (1u << 16) | 1857 by two.
      want = Reg({{1477, 15}, {1405, 0}, {1480, 0x40000}});
      want.insert(want.end(), {(12u << 16) | 1806, 0x1012, 0x1800, 0x200000, dsize, d.cxPitch, 0x1800001F, 0x20101,
                               0x91000000, 6 | 0xC0, 0x800000, 0x2800, 0x500, 0, (1u << 16) | 1857, dsize,
                               pitch_bits - 32});
      const auto tail = Reg({{1797, 0}, {2480, 0}});
      want.insert(want.end(), tail.begin(), tail.end());
    }
    // Guards the expected table itself before it is compared: 30 pairs make 60 dwords, and the run
    // form makes 6 + 14 + 3 + 4 = 27.
    ASSERT_EQ(want.size(), gen == kGen2 ? 60u : 27u);
    // One rectangle takes 20 dwords. The two corner words are inclusive, so the exclusive 110, 70
    // becomes 109, 69. The primitive's header has 13 in its count field for the 14 dwords after
    // it: two control words and three vertices of x, y and source x, y. The vertices are top
    // right, top left and bottom left; the fourth corner is not sent.
    const std::vector<ULONG> rect = {2492, 0x10000000, (1u << 16) | 1846, (20u << 16) | 10, (69u << 16) | 109,
                                     gen == kGen2 ? 0xC00D2900 : 0xC00D2500, gen == kGen2 ? 0u : 128u, 0x30138,
                                     StretchF(110), StretchF(20), StretchF(51), StretchF(2), StretchF(10), StretchF(20), StretchF(1), StretchF(2), StretchF(10), StretchF(70), StretchF(1), StretchF(27)};
    want.insert(want.end(), rect.begin(), rect.end());
    // The second generation puts back eight registers, 16 dwords, and the first only one, 2
    // dwords.
    const auto end = gen == kGen2 ? Reg({{2492, 0}, {1806, 0}, {2865, 0}, {3008, 0}, {3009, 0}, {3010, 4096},
                                         {3011, 0}, {1812, 0}})
                                  : Reg({{2492, 0}});
    want.insert(want.end(), end.begin(), end.end());
    EXPECT_EQ(rig.stream(), want);
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// A checkerboard of many rectangles at small packet limits: every reservation holds whole rectangles
// within the limit, and the picture is the renderer's.
TEST(Stretch, ComplexClipsBatchWithinThePacketLimit) {
  // The smallest limit is exactly the size of the second generation's set-up, 60 dwords. At 20
  // dwords a rectangle, the limits leave room for at most 3, 5 and 50 rectangles in one
  // reservation.
  for (ULONG limit : {60u, 100u, 1000u}) {
    SCOPED_TRACE(limit);
    DrawRig rig({.bpp = 16, .packet_limit = limit, .caps4 = kGen2});
    Scene sc(rig, 11);
    RECTL t{0, 0, 320, 240};
    Clip cl = Clip::FromRegion(StretchCheckerboard(t, 6));
    RECTL d = t, s{20, 20, 180, 140}, d2 = d, s2 = s;
    rig.clear_stream();
    ASSERT_TRUE(DrvStretchBlt(rig.screen(), rig.offscreen(), nullptr, cl.get(), nullptr, nullptr, nullptr, &d, &s,
                              nullptr, COLORONCOLOR));
    ASSERT_TRUE(EngStretchBlt(sc.dst.so(), sc.src.so(), nullptr, cl.get(), nullptr, nullptr, nullptr, &d2, &s2, nullptr,
                              COLORONCOLOR));
    // 240 / 6 gives 40 rows. A row has 54 columns, the last one cut to 2 pixels, and half of them
    // are in the clip: 27. Each clip rectangle must give exactly one primitive.
    EXPECT_EQ(Quads(rig), 40 * 27);  // the checkerboard: 40 rows of 27 cells
    for (ULONG n : rig.commit_sizes()) {
      EXPECT_LE(n, limit);
      // The set-up of 60 dwords and the end of 16 are set aside; every other reservation must be a
      // multiple of the 20 dwords of a rectangle, so none is split between two reservations.
      if (n != 60 && n != 16) {
        EXPECT_EQ(n % 20, 0u);
      }
    }
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// Calls the chip does not take: each reaches the engine (same pixels, no primitive), or answers as the
// engine does; a call from DrvBitBlt answers FALSE without drawing.
TEST(Stretch, RefusalsGoToTheEngine) {
  DrawRig rig({.bpp = 32, .caps4 = kGen2});
  Scene sc(rig, 13);
  // set and undo bracket the driver call and may be empty. The one result is expected from both
  // the driver and the engine.
  struct Case {
    const char* name;
    RECTL dst, src;
    std::function<void(PDEV*)> set, undo;
    BOOL result;
  };
  PDEV* p = rig.pdev();
  // The second source ends at 330, 250 on a 320 x 240 surface, so the engine itself fails, and the
  // driver must give the same answer. The cases that change the device state put it back: the
  // generation's functions are installed again by bInitStretchFuncs, and the format word returns
  // to 6, the value of this 32-bpp rig.
  const Case cases[] = {
      {"destination at the limit", {100, 100, 2048, 120}, {0, 0, 10, 10}, nullptr, nullptr, TRUE},
      {"source outside its surface", {0, 0, 100, 100}, {300, 200, 330, 250}, nullptr, nullptr, FALSE},
      {"switched off", {0, 0, 100, 100}, {0, 0, 50, 50},
       [](PDEV* q) { q->aflDriverOptions[0] |= MPF0_DISABLE_DRV_STRETCHBLT; },
       [](PDEV* q) { q->aflDriverOptions[0] &= ~MPF0_DISABLE_DRV_STRETCHBLT; }, TRUE},
      {"no generation", {0, 0, 100, 100}, {0, 0, 50, 50}, [](PDEV* q) { q->draw.StretchSetup = nullptr; },
       [](PDEV* q) { bInitStretchFuncs(q); }, TRUE},
      {"8-bpp format word", {0, 0, 100, 100}, {0, 0, 50, 50},
       [&](PDEV*) { rig.second().alloc.ulFormat = 2; }, [&](PDEV*) { rig.second().alloc.ulFormat = 6; }, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) c.set(p);
    RECTL d = c.dst, s = c.src, d2 = c.dst, s2 = c.src;
    rig.clear_stream();
    // A failed expectation here does not leave the test, so undo still runs and the next case does
    // not inherit the changed state.
    EXPECT_EQ(DrvStretchBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                            COLORONCOLOR),
              c.result);
    EXPECT_EQ(EngStretchBlt(sc.dst.so(), sc.src.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d2, &s2, nullptr,
                            COLORONCOLOR),
              c.result);
    if (c.undo) c.undo(p);
    EXPECT_EQ(Quads(rig), 0);
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
  }
  // From DrvBitBlt: the same refusal answers FALSE and draws nothing.
  p->flStatus |= PDEV_FROM_BITBLT;
  // A mirrored destination, one of the refused cases of the table above. With PDEV_FROM_BITBLT set
  // the engine must not be called, so nothing is drawn on the references and the scene has to be
  // unchanged.
  RECTL d{205, 5, 5, 125}, s{0, 0, 10, 10};
  rig.clear_stream();
  EXPECT_FALSE(
      DrvStretchBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr, 3));
  p->flStatus &= ~PDEV_FROM_BITBLT;
  EXPECT_TRUE(rig.stream().empty());
  std::string why;
  EXPECT_TRUE(sc.same(&why)) << why;
}

// Engine bitmaps of at least 320 x 240 that the stretch does not shrink go up into a temporary
// off-screen surface, are stretched from there by the engine generation or the module and freed; others
// are the engine's. The pixels are the renderer's either way.
TEST(Stretch, EngineBitmapsFrom320By240AreUploadedAndStretched) {
  for (ULONG gen : {kStretchGen1, kGen2, kStretchModule})
    for (ULONG bpp : {16u, 32u}) {
      SCOPED_TRACE(::testing::Message() << "generation " << gen << ", " << bpp << " bpp");
      tq_test::UploadRig up({.bpp = bpp, .cx = 640, .cy = 480, .caps4 = gen});
      if (up.module) ASSERT_TRUE(up.module->bound());
      DrawRig& rig = up.rig;
      std::optional<tq_test::ModuleRig>& module = up.module;
      const TqTestUploadPool& pool = *up.pool;
      Bitmap dst(640, 480, rig.format());
      rig.scramble(rig.primary(), dst, 31);
      // Larger than the 320 x 240 threshold in both directions. The cases can then cut source
      // rectangles just above and just below it, which shows that the rectangle counts and not the
      // size of the bitmap.
      Bitmap picture(336, 256, rig.format());
      std::mt19937 rng(9);
      // Values stay within the depth: 16 bits, or 24 bits with a zero top byte on 32 bpp.
      for (LONG y = 0; y < 256; ++y)
        for (LONG x = 0; x < 336; ++x) picture.set(x, y, rng() & (bpp == 16 ? 0xFFFF : 0xFFFFFF));
      // Both sides of the source must reach the threshold: 319 x 240 and 320 x 239 each miss it by
      // one pixel. "same size, moved" takes 330 x 248 without scaling, which still counts as not
      // shrunk. optionOff is 0 where no option is changed, so setting and clearing it then does
      // nothing.
      struct Case {
        const char* name;
        RECTL dst, src;
        ULONG optionOff;  // driver option word 1 bits set for the call
        bool uploaded;
      } cases[] = {
          {"320 x 240 enlarged", {10, 10, 410, 330}, {0, 0, 320, 240}, 0, true},
          {"same size, moved", {300, 200, 630, 448}, {5, 7, 335, 255}, 0, true},
          {"319 x 240", {0, 0, 400, 300}, {0, 0, 319, 240}, 0, false},
          {"320 x 239", {0, 0, 400, 300}, {0, 0, 320, 239}, 0, false},
          {"shrunk", {20, 20, 300, 230}, {0, 0, 336, 256}, 0, false},
          {"uploads switched off", {10, 10, 410, 330}, {0, 0, 320, 240}, MPF0_DISABLE_DIBSTRETCHBLT, false},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rig.pdev()->aflDriverOptions[0] |= c.optionOff;
        RECTL d = c.dst, sr = c.src, d2 = c.dst, s2 = c.src;
        rig.clear_stream();
        // handles() grows with each surface created and live() counts those not yet freed. The
        // first is compared with its value before the call to see whether an upload took place,
        // the second must be back at zero.
        const ULONG handles = pool.handles();
        const ULONG quadsBefore = module ? module->quads() : 0;
        EXPECT_TRUE(DrvStretchBlt(rig.screen(), picture.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &sr,
                                  nullptr, COLORONCOLOR));
        ASSERT_TRUE(EngStretchBlt(dst.so(), picture.so(), nullptr, nullptr, nullptr, nullptr, nullptr, &d2, &s2,
                                  nullptr, COLORONCOLOR));
        rig.pdev()->aflDriverOptions[0] &= ~c.optionOff;
        EXPECT_EQ(pool.live(), 0u) << "the upload was not freed";
        EXPECT_EQ(pool.handles() > handles, c.uploaded);
        // The engine's primitives are counted from the cleared stream, the module's as the
        // difference over this call. Either kind proves that the chip did the stretch.
        const int quads = Quads(rig) + (module ? static_cast<int>(module->quads() - quadsBefore) : 0);
        EXPECT_EQ(quads > 0, c.uploaded);
        std::string why;
        EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
      }
      EXPECT_EQ(rig.faults(), 0u);
    }
}

// A picture of another format than the screen's, trivially translated (24-bpp pixels on a 32-bpp screen),
// goes up too, widened on its way, and is stretched by the engine generation or the module as the renderer
// stretches it.
TEST(Stretch, TwentyFourBitPicturesOnAThirtyTwoBitScreenAreUploaded) {
  for (ULONG gen : {kStretchGen1, kGen2, kStretchModule}) {
    SCOPED_TRACE(::testing::Message() << "generation " << gen);
    tq_test::UploadRig up({.bpp = 32, .cx = 640, .cy = 480, .caps4 = gen});
    if (up.module) ASSERT_TRUE(up.module->bound());
    DrawRig& rig = up.rig;
    std::optional<tq_test::ModuleRig>& module = up.module;
    const TqTestUploadPool& pool = *up.pool;
    Bitmap dst(640, 480, rig.format());
    rig.scramble(rig.primary(), dst, 37);
    // The part taken from it, {4, 6, 328, 248}, is 324 x 242 and so passes the upload threshold;
    // the target of 580 x 430 enlarges it.
    Bitmap photo(330, 250, BMF_24BPP);
    std::mt19937 rng(11);
    for (LONG y = 0; y < 250; ++y)
      for (LONG x = 0; x < 330; ++x) photo.set(x, y, rng() & 0xFFFFFF);
    const sim::gdi::Xlate trivial = sim::gdi::Xlate::Between(sim::gdi::ColorSpace::Default(BMF_24BPP),
                                                             sim::gdi::ColorSpace::Default(BMF_32BPP));
    // Makes sure of the premise: the translation object is present but changes no colour. Without
    // the flag the calls below would test another path.
    ASSERT_TRUE(trivial.get()->flXlate & XO_TRIVIAL);
    RECTL d{20, 30, 600, 460}, sr{4, 6, 328, 248}, d2 = d, s2 = sr;
    rig.clear_stream();
    const ULONG quadsBefore = module ? module->quads() : 0;
    EXPECT_TRUE(DrvStretchBlt(rig.screen(), photo.so(), nullptr, nullptr, trivial.get(), nullptr, nullptr, &d, &sr,
                              nullptr, COLORONCOLOR));
    ASSERT_TRUE(EngStretchBlt(dst.so(), photo.so(), nullptr, nullptr, trivial.get(), nullptr, nullptr, &d2, &s2,
                              nullptr, COLORONCOLOR));
    EXPECT_EQ(pool.live(), 0u) << "the upload was not freed";
    // The rig and its pool are new for each generation, so the count is exact: one upload for one
    // call.
    EXPECT_EQ(pool.handles(), 1u) << "not uploaded";
    const int quads = Quads(rig) + (module ? static_cast<int>(module->quads() - quadsBefore) : 0);
    EXPECT_GT(quads, 0);
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), dst, &why)) << why;
    EXPECT_EQ(rig.faults(), 0u);
  }
}

// The copy DrvBitBlt hands over: only plain copies, never overlapping ones inside one surface.
TEST(Stretch, CopiesViaTheStretch) {
  DrawRig rig({.bpp = 32, .caps4 = kStretchGen1});
  Scene sc(rig, 17);
  PDEV* p = rig.pdev();
  RECTL t{10, 10, 90, 70};
  // The target is 80 x 60 at 10, 10. A source at 30, 30 covers {30, 30, 110, 90} and overlaps it
  // inside one surface; a source at 100, 100 is used with the other surface.
  POINTL from{100, 100}, near{30, 30};
  // 0x6666 combines source and target and is no plain copy, so it is refused although the surfaces
  // differ. The next call is a plain copy, 0xCCCC, refused for its overlap. Neither may leave a
  // word in the stream.
  EXPECT_FALSE(bCopyBitsViaStretch(p, rig.screen(), rig.offscreen(), nullptr, nullptr, &t, &from, 0x6666));
  EXPECT_FALSE(bCopyBitsViaStretch(p, rig.screen(), rig.screen(), nullptr, nullptr, &t, &near, 0xCCCC));
  EXPECT_TRUE(rig.stream().empty());
  ASSERT_TRUE(bCopyBitsViaStretch(p, rig.screen(), rig.offscreen(), nullptr, nullptr, &t, &from, 0xCCCC));
  // The flag marks a stretch that comes from DrvBitBlt and must not stay set after the call, or
  // later stretches would answer FALSE where they should go to the engine.
  EXPECT_EQ(p->flStatus & PDEV_FROM_BITBLT, 0u);
  ASSERT_TRUE(EngCopyBits(sc.dst.so(), sc.src.so(), nullptr, nullptr, &t, &from));
  EXPECT_EQ(Quads(rig), 1);
  std::string why;
  EXPECT_TRUE(sc.same(&why)) << why;
}

// ---- colour-keyed copies ----

// Sprites in the off-screen surface: a key-coloured field with random pixels in it (some of them the
// key with another top byte at 32 bpp, which is still the key).
void PaintSprites(DrawRig& rig, Scene& sc, ULONG key, unsigned seed) {
  std::mt19937 rnd(seed);
  // The pixels are written by the CPU, so the chip must have finished its work on the surface
  // first.
  rig.idle();
  const ULONG mask = rig.bytes_per_pixel() == 4 ? 0xFFFFFFFF : 0xFFFF;
  for (LONG y = 0; y < 240; ++y)
    for (LONG x = 0; x < 320; ++x) {
      // About two thirds of the pixels are the key. At 32 bpp half of those get another top byte,
      // for example 0x00FF00FF becomes 0x7FFF00FF, which must still be left out of the copy.
      ULONG v = (rnd() % 3) ? key : rnd() & mask;
      if (rig.bytes_per_pixel() == 4 && v == key && (rnd() & 1)) v = key ^ 0x7F000000;
      sc.src.set(x, y, v);
      std::memcpy(rig.second().cpu + y * rig.second().pitch + x * LONG(rig.bytes_per_pixel()), &v,
                  rig.bytes_per_pixel());
    }
}

// The parameter is the colour depth.
class Keyed : public ::testing::TestWithParam<ULONG> {};

TEST_P(Keyed, CopiesMatchTheRendererUnderEveryClip) {
  DrawRig rig({.bpp = GetParam()});
  Scene sc(rig, 21);
  // The same colour in both depths: full red and blue without green, as 8:8:8 and as 5:6:5.
  const ULONG key = GetParam() == 32 ? 0x00FF00FF : 0xF81F;
  PaintSprites(rig, sc, key, 22);
  // Only copies of equal size and direction go to the 2D engine. The third case doubles 64 x 48 to
  // 128 x 96 and the fourth has left and right exchanged; both must still match the renderer.
  const struct {
    RECTL dst, src;
    bool accelerated;
  } cases[] = {
      {{10, 10, 74, 58}, {0, 0, 64, 48}, true},
      {{300, 200, 364, 248}, {100, 100, 164, 148}, true},  // partly off the screen
      {{10, 10, 138, 106}, {0, 0, 64, 48}, false},          // a stretch
      {{74, 10, 10, 58}, {0, 0, 64, 48}, false},            // mirrored
  };
  for (const auto& c : cases)
    for (int clip = 0; clip < 3; ++clip) {
      SCOPED_TRACE(::testing::Message() << c.dst.left << "," << c.dst.top << " clip " << clip);
      RECTL norm{std::min(c.dst.left, c.dst.right), c.dst.top, std::max(c.dst.left, c.dst.right), c.dst.bottom};
      auto cl = MakeClip(clip, norm);
      CLIPOBJ* co = cl ? cl->get() : nullptr;
      RECTL d = c.dst, s = c.src, d2 = c.dst, s2 = c.src;
      rig.clear_stream();
      ASSERT_TRUE(DrvTransparentBlt(rig.screen(), rig.offscreen(), co, nullptr, &d, &s, key, 0));
      ASSERT_TRUE(EngTransparentBlt(sc.dst.so(), sc.src.so(), co, nullptr, &d2, &s2, key, 0));
      EXPECT_EQ(Commands(rig, 0x9C) > 0, c.accelerated);
      std::string why;
      ASSERT_TRUE(sc.same(&why)) << why;
    }
  EXPECT_EQ(rig.faults(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Depths, Keyed, ::testing::Values(16u, 32u));

// The packet of one rectangle, word for word, and the scissor reset after it.
TEST(Keyed, GoldenWords) {
  DrawRig rig({.bpp = 32});
  RECTL d{10, 20, 50, 45}, s{3, 4, 43, 29};
  rig.clear_stream();
  ASSERT_TRUE(DrvTransparentBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, &d, &s, 0x123456, 0));
  const PDEV* p = rig.pdev();
  // The keyed packet has 12 dwords: its header, with 10 in the count field, and 11 more. Its clip
  // corners are exclusive, 50 and 45 as in the rectangle, and have y in the upper half, while the
  // source point, target point and size have x there. The compare mask leaves out the top byte, so
  // that byte does not matter for the key. The last three words open the scissor again.
  const std::vector<ULONG> want = {
      1395,       0xFFFFFF,  // the compare mask of the depth
      0xC00A9C00, (p->ulBltControl & 0xAFFFFFFF) | 0x2CC000B, rig.second().alloc.ulPitchOffset,
      rig.primary().alloc.ulPitchOffset, (20u << 16) | 10, (45u << 16) | 50, 0x1000004, 0x123456, 0,
      (3u << 16) | 4, (10u << 16) | 20, (40u << 16) | 25,
      0xC0011E00, 0, 0x1FFF1FFF};
  EXPECT_EQ(rig.stream(), want);
}

// More rectangles than 600 dwords hold: several reservations of whole packets within min(limit, 600).
TEST(Keyed, ComplexClipsInReservationsOfWholePackets) {
  for (ULONG limit : {100u, 4000u}) {
    SCOPED_TRACE(limit);
    DrawRig rig({.bpp = 16, .packet_limit = limit});
    Scene sc(rig, 31);
    PaintSprites(rig, sc, 0x1234, 32);
    RECTL t{0, 0, 320, 240};
    Clip cl = Clip::FromRegion(StretchCheckerboard(t, 10));
    RECTL d{0, 0, 320, 240}, s = d, d2 = d, s2 = d;
    // Same rectangles in one surface would overlap: draw from the off-screen surface.
    rig.clear_stream();
    ASSERT_TRUE(DrvTransparentBlt(rig.screen(), rig.offscreen(), cl.get(), nullptr, &d, &s, 0x1234, 0));
    ASSERT_TRUE(EngTransparentBlt(sc.dst.so(), sc.src.so(), cl.get(), nullptr, &d2, &s2, 0x1234, 0));
    // 32 x 24 cells of 10 pixels, half of them in the clip: 384 packets, one for each rectangle.
    EXPECT_EQ(Commands(rig, 0x9C), 32 * 24 / 2);
    // The limit rounded down to whole packets of 12 dwords: 100 gives 96, or 8 packets, and 4000
    // is held at 600, or 50 packets.
    const ULONG cap = std::min(limit, 600u) / 12 * 12;
    ULONG big = 0;
    // Reservations of up to 3 dwords are the mask write and the scissor reset, not keyed packets.
    // More than one larger reservation must remain, which shows that the clip really was split.
    for (ULONG n : rig.commit_sizes())
      if (n > 3) {
        EXPECT_EQ(n % 12, 0u);
        EXPECT_LE(n, cap);
        ++big;
      }
    EXPECT_GT(big, 1u);
    std::string why;
    ASSERT_TRUE(sc.same(&why)) << why;
  }
}

// Switched off, translated, overlapping in one surface, unusable hardware: no keyed packet.
TEST(Keyed, RefusalsReachTheEngine) {
  DrawRig rig({.bpp = 32});
  Scene sc(rig, 41);
  PaintSprites(rig, sc, 0xFF00FF, 42);
  PDEV* p = rig.pdev();
  RECTL d{10, 10, 74, 58}, s{0, 0, 64, 48};
  // With the option set the call must not write a single word, which is stricter than sending no
  // keyed packet. The engine then draws on the surface, and the references follow.
  p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_TRANSPARENTBLT;
  {
    RECTL d1 = d, s1 = s, d2 = d, s2 = s;
    rig.clear_stream();
    ASSERT_TRUE(DrvTransparentBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, &d1, &s1, 0xFF00FF, 0));
    ASSERT_TRUE(EngTransparentBlt(sc.dst.so(), sc.src.so(), nullptr, nullptr, &d2, &s2, 0xFF00FF, 0));
    EXPECT_TRUE(rig.stream().empty());
  }
  p->aflDriverOptions[0] &= ~MPF0_DISABLE_DRV_TRANSPARENTBLT;
  {
    RECTL d1{20, 20, 84, 68}, s1{0, 0, 64, 48}, d2 = d1, s2 = s1;  // overlapping, one surface
    rig.clear_stream();
    ASSERT_TRUE(DrvTransparentBlt(rig.screen(), rig.screen(), nullptr, nullptr, &d1, &s1, 0xFF00FF, 0));
    ASSERT_TRUE(EngTransparentBlt(sc.dst.so(), sc.dst.so(), nullptr, nullptr, &d2, &s2, 0xFF00FF, 0));
    EXPECT_EQ(Commands(rig, 0x9C), 0);
  }
  std::string why;
  ASSERT_TRUE(sc.same(&why)) << why;
  // Without usable hardware the call fails instead of going to the engine, so there is no
  // reference call to match it. The flag is set again afterwards.
  p->flStatus &= ~PDEV_HW_USABLE;
  RECTL d1 = d, s1 = s;
  EXPECT_FALSE(DrvTransparentBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, &d1, &s1, 0xFF00FF, 0));
  p->flStatus |= PDEV_HW_USABLE;
}

// ---- small circles ----

// The outlines as rows of pixels ('#' lit), drawn independently of the driver's packing.
const char* const kOutlines[11][10] = {
    {},
    {"#"},
    {"##", "##"},
    {".#.", "#.#", ".#."},
    {".##.", "#..#", "#..#", ".##."},
    {".###.", "#...#", "#...#", "#...#", ".###."},
    {"..##..", ".#..#.", "#....#", "#....#", ".#..#.", "..##.."},
    {"..###..", ".#...#.", "#.....#", "#.....#", "#.....#", ".#...#.", "..###.."},
    {"...##...", ".##..##.", ".#....#.", "#......#", "#......#", ".#....#.", ".##..##.", "...##..."},
    {"...###...", ".##...##.", ".#.....#.", "#.......#", "#.......#", "#.......#", ".#.....#.", ".##...##.",
     "...###..."},
    {"....##....", "..##..##..", ".#......#.", ".#......#.", "#........#", "#........#", ".#......#.",
     ".#......#.", "..##..##..", "....##...."},
};

TEST(Circles, EveryDiameterDrawsItsOutlineInsideTheClip) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 51);
  PDEV* p = rig.pdev();
  // Raised before every draw, so no two outlines share a colour and a pixel left from an earlier
  // one cannot pass for the current one.
  ULONG colour = 0x1234;
  for (ULONG rop : {0xCCu, 0xF0u})
    for (ULONG n = 1; n <= 10; ++n)
      for (bool cut : {false, true}) {
        SCOPED_TRACE(::testing::Message() << "n " << n << " rop " << rop << " cut " << cut);
        // Diameters are 25 pixels apart and the four combinations of rop and cut have rows of
        // their own at y 20, 60, 100 and 140, so outlines of at most 10 pixels never touch.
        const LONG x0 = LONG(n * 25 + (cut ? 0 : 3)), y0 = LONG(rop == 0xCC ? 20 : 60) + (cut ? 80 : 0);
        const RECTL bounds{x0, y0, x0 + LONG(n), y0 + LONG(n)};
        // The cut takes away the first column and the lower rows: with n = 5 only rows 0 and 1
        // remain. With n = 1 the height is 1 / 2 = 0, an empty clip, where the call must still
        // return TRUE and draw nothing.
        const RECTL clip = cut ? RECTL{x0 + 1, y0, x0 + 100, y0 + LONG(n) / 2} : RECTL{0, 0, 320, 240};
        ++colour;
        ASSERT_TRUE(bStrokeShortPath(p, &rig.primary().alloc, &clip, &bounds, rop, n, colour));
        // Only lit pixels inside the clip are set in the reference. The others keep the scrambled
        // background, so a driver that filled the inside of the circle would be caught.
        for (LONG y = 0; y < LONG(n); ++y)
          for (LONG x = 0; x < LONG(n); ++x) {
            const LONG px = x0 + x, py = y0 + y;
            if (kOutlines[n][y][x] == '#' && px >= clip.left && px < clip.right && py >= clip.top && py < clip.bottom)
              ref.set(px, py, colour);
          }
        std::string why;
        ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
      }
  EXPECT_EQ(rig.faults(), 0u);
}

TEST(Circles, RefusalsSendNothing) {
  // The limit of 14 dwords is chosen for the size rule (n + 1) / 2 + 10: diameter 7 just fits and
  // diameter 9 does not.
  DrawRig rig({.bpp = 32, .packet_limit = 14});
  PDEV* p = rig.pdev();
  const RECTL clip{0, 0, 320, 240};
  auto bounds = [](ULONG n) { return RECTL{10, 10, 10 + LONG(n), 10 + LONG(n)}; };
  // A diameter of 0 is no refusal: there is nothing to draw, so the answer is TRUE, but like the
  // others it must leave the stream empty.
  const struct {
    const char* name;
    ULONG n, rop;
    BOOL result;
  } cases[] = {
      {"diameter 11", 11, 0xCC, FALSE}, {"diameter 0", 0, 0xCC, TRUE},  {"rop 0x5A", 5, 0x5A, FALSE},
      {"d + 10 past the limit", 9, 0xCC, FALSE},  // (9 + 1) / 2 + 10 = 15 > 14
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.clear_stream();
    const RECTL b = bounds(c.n);
    EXPECT_EQ(bStrokeShortPath(p, &rig.primary().alloc, &clip, &b, c.rop, c.n, 7), c.result);
    EXPECT_TRUE(rig.stream().empty());
  }
  rig.clear_stream();
  const RECTL b = bounds(7);  // (7 + 1) / 2 + 10 = 14: fits exactly
  EXPECT_TRUE(bStrokeShortPath(p, &rig.primary().alloc, &clip, &b, 0xCC, 7, 7));
  EXPECT_EQ(rig.stream().size(), 14u);
  p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_CIRCLE;
  // The slots are filled again after the option was set. The call then goes through the slot,
  // which must still hold a callable function, and that function answers FALSE for the diameter
  // that was drawn just before.
  bInitStrokeFuncs(p, 1);
  EXPECT_FALSE(SlotAs<PFN_SHORT_PATH>(p->draw.StrokeShortPath)(p, &rig.primary().alloc, &clip, &b, 0xCC, 7, 7));
}

}  // namespace

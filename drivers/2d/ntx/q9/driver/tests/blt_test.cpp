// Blits through the ring on a booted chip: every accelerated call is drawn again by the engine's
// renderer on a reference bitmap and the two must agree pixel for pixel; the packets are checked where
// the stream itself is the behaviour (batches, synchronisation, fall-backs that send nothing).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "hw/engine/packets.h"
#include "tests/draw_rig.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::Xlate;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;
using tq_test::RigOptions;
namespace pk = sim::hw::packet;

// A brush for both sides: the renderer's on the reference, and the driver's (solid colour or a realized
// pattern in a buffer) for the device.
struct DualBrush {
  Brush ref{Brush::Device(nullptr, 0)};
  BRUSHOBJ dev{};
  std::vector<ULONG> rb;
};

enum class BrushKind { Solid, Colour, Mono };

std::unique_ptr<DualBrush> MakeBrush(DrawRig& rig, Bitmap& ref, BrushKind kind, unsigned seed) {
  auto b = std::make_unique<DualBrush>();
  std::mt19937 rnd(seed);
  const ULONG mask = rig.bytes_per_pixel() == 4 ? 0xFFFFFF : (1u << (8 * rig.bytes_per_pixel())) - 1;
  if (kind == BrushKind::Solid) {
    const ULONG px = rnd() & mask;
    b->ref = Brush::Device(ref.so(), px);
    b->dev.iSolidColor = px;
    return b;
  }
  b->dev.iSolidColor = 0xFFFFFFFF;
  b->rb.assign((RBRUSH_HEADER + 256) / 4, 0);
  auto* rb = reinterpret_cast<RBRUSH*>(b->rb.data());
  tq_test::RealizeTestPattern(rig, ref, kind == BrushKind::Mono, rnd, mask, b->ref, rb);
  b->dev.pvRbrush = rb;
  return b;
}

// Clips for both sides.
struct ClipCase {
  const char* name;
  int kind;  // 0 none, 1 trivial, 2 rectangle, 3 rectangle missing the target, 4 complex
};
constexpr ClipCase kClips[] = {{"none", 0}, {"trivial", 1}, {"rect", 2}, {"missing", 3}, {"complex", 4}};

Region Checkerboard(const RECTL& area, LONG cell) {
  std::vector<RECTL> rects;
  for (LONG y = area.top; y < area.bottom; y += cell)
    for (LONG x = area.left + ((y / cell) & 1) * cell; x < area.right; x += 2 * cell)
      rects.push_back(RECTL{x, y, std::min(x + cell, area.right), std::min(y + cell, area.bottom)});
  return Region::FromRects(rects);
}

std::optional<Clip> BltMakeClip(int kind, const RECTL& target) {
  switch (kind) {
    case 1: return Clip::Trivial(target);
    case 2:
      return Clip::FromRegion(Region(RECTL{target.left + 3, target.top + 2, target.right - 5, target.bottom - 1}));
    case 3: return Clip::FromRegion(Region(RECTL{target.right + 1, target.top, target.right + 9, target.bottom}));
    case 4: return Clip::FromRegion(Checkerboard(RECTL{target.left + 1, target.top, target.right, target.bottom}, 7));
    default: return std::nullopt;
  }
}

class Fills : public ::testing::TestWithParam<ULONG> {};

// Fills of each brush kind, ROP, brush origin and clip kind, at each depth, against the renderer.
TEST_P(Fills, MatchTheRendererForEveryBrushRopOriginAndClip) {
  DrawRig rig({.bpp = GetParam()});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 1);
  constexpr ULONG kRops[] = {0xF0, 0x5A, 0x0F, 0xA0, 0x00, 0xFF, 0x55};
  unsigned seed = 10;
  int origin = 0;
  for (BrushKind kind : {BrushKind::Solid, BrushKind::Colour, BrushKind::Mono})
    for (ULONG rop : kRops)
      for (const ClipCase& cc : kClips) {
        SCOPED_TRACE(::testing::Message()
                     << "brush " << int(kind) << " rop " << std::hex << rop << " clip " << cc.name);
        auto brush = MakeBrush(rig, ref, kind, ++seed);
        RECTL r{LONG(seed * 7 % 200), LONG(seed * 13 % 150), 0, 0};
        r.right = r.left + 20 + LONG(seed % 90);
        r.bottom = r.top + 10 + LONG(seed % 70);
        POINTL org{origin % 8 - 3, (origin / 8) % 8};
        ++origin;
        auto clip = BltMakeClip(cc.kind, r);
        CLIPOBJ* co = clip ? clip->get() : nullptr;
        RECTL rd = r, rr = r;
        POINTL od = org, orr = org;
        ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, co, nullptr, &rd, nullptr, nullptr, &brush->dev, &od,
                              rop | rop << 8));
        ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, co, nullptr, &rr, nullptr, nullptr, brush->ref.get(), &orr,
                              rop | rop << 8));
        std::string why;
        ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
      }
  EXPECT_EQ(rig.faults(), 0u);
  rig.save(rig.primary(), "torquine_fills_" + std::to_string(GetParam()));
}
INSTANTIATE_TEST_SUITE_P(Depths, Fills, ::testing::Values(8u, 16u, 32u));

// A dithered colour at 8 bpp: the realized brush carries the ordered dither of the default palette's
// vertex colours; the fill equals the renderer's fill with that 8 x 8 pattern.
TEST(Fills, DitheredBrushesFillWithTheirPattern) {
  {
    DrawRig rig({.bpp = 8});
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 51);
    for (ULONG rgb : {0x00336699u, 0x00808080u, 0x00F0E0D0u, 0x00102030u}) {
      SCOPED_TRACE(rgb);
      std::vector<ULONG> buf((RBRUSH_HEADER + 64) / 4 + 1);
      auto* rb = reinterpret_cast<RBRUSH*>(buf.data());
      ASSERT_TRUE(bRealizeBrushInto(rig.pdev(), rb, nullptr, nullptr, RB_DITHERCOLOR | rgb));
      EXPECT_EQ(cBrushDwords(rb), 16u);
      BYTE pattern[64];
      vDitherColor8(rgb, pattern);
      Bitmap pat(8, 8, BMF_8BPP);
      for (LONG y = 0; y < 8; ++y)
        for (LONG x = 0; x < 8; ++x) pat.set(x, y, pattern[y * 8 + x]);
      Brush refBrush = Brush::Pattern(ref.so(), pat.so());
      BRUSHOBJ dev{};
      dev.iSolidColor = 0xFFFFFFFF;
      dev.pvRbrush = rb;
      RECTL r{LONG(rgb % 97), LONG(rgb % 53), LONG(rgb % 97) + 150, LONG(rgb % 53) + 100}, rr = r;
      POINTL o{3, 5}, orr = o;
      ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &dev, &o, 0xF0F0));
      ASSERT_TRUE(
          EngBitBlt(ref.so(), nullptr, nullptr, nullptr, nullptr, &rr, nullptr, nullptr, refBrush.get(), &orr, 0xF0F0));
      std::string why;
      EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    }
  }
  // Only palette indices can be dithered: a 32-bpp device does not realize a dithered colour.
  DrawRig deep({.bpp = 32});
  std::vector<ULONG> buf(128);
  EXPECT_FALSE(bRealizeBrushInto(deep.pdev(), reinterpret_cast<RBRUSH*>(buf.data()), nullptr, nullptr,
                                 RB_DITHERCOLOR | 0x123456));
}

// A complex clip of 200 rectangles at a small packet limit: several fill packets, each at most the limit
// (and 1024 dwords), each header counting the dwords written, none without a rectangle.
TEST(Batches, ManyRectanglesSplitIntoPacketsWithinTheLimit) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  // A limit without room for one rectangle behind the fixed part: the renderer draws it, nothing is sent.
  {
    rig.pdev()->ulPacketLimit = 8;
    rig.scramble(rig.primary(), ref, 3);
    Brush solid = Brush::Device(ref.so(), 0x00AA5500);
    Clip clip = Clip::FromRegion(Checkerboard(RECTL{0, 0, 100, 100}, 10));
    RECTL r{0, 0, 100, 100}, rr = r;
    rig.clear_stream();
    ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, solid.get(),
                          nullptr, 0xF0F0));
    ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, clip.get(), nullptr, &rr, nullptr, nullptr, solid.get(), nullptr,
                          0xF0F0));
    EXPECT_TRUE(rig.packets().empty());
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  for (ULONG limit : {64u, 300u, 4000u}) {
    SCOPED_TRACE(limit);
    rig.pdev()->ulPacketLimit = limit;
    rig.scramble(rig.primary(), ref, 2);
    std::vector<RECTL> rects;
    for (LONG i = 0; i < 200; ++i)
      rects.push_back(RECTL{(i % 20) * 16, (i / 20) * 16, (i % 20) * 16 + 9, (i / 20) * 16 + 5});
    Clip clip = Clip::FromRegion(Region::FromRects(rects));
    RECTL r{0, 0, 320, 240}, rr = r;
    BRUSHOBJ solid{};
    solid.iSolidColor = 0x123456;
    Brush refBrush = Brush::Device(ref.so(), 0x123456);
    rig.clear_stream();
    ASSERT_TRUE(
        DrvBitBlt(rig.screen(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, clip.get(), nullptr, &rr, nullptr, nullptr, refBrush.get(),
                          nullptr, 0xF0F0));
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    ULONG rectDwords = 0;
    auto packets = rig.packets();
    for (const auto& p : packets) {
      ASSERT_TRUE(p.command);
      ASSERT_EQ(p.code, pk::op::kFill);
      EXPECT_LE(p.words.size(), std::min<ULONG>(limit, 1024));
      EXPECT_EQ(p.words[0], PacketHeader(0x9A, ULONG(p.words.size()) - 1));
      ASSERT_GT(p.words.size(), 4u);
      rectDwords += ULONG(p.words.size()) - 4;
    }
    EXPECT_EQ(rectDwords, 200u * 2);
    if (limit < 1024) {
      EXPECT_GT(packets.size(), 1u);
    }
  }
}

// Copies inside one surface in four overlap directions (one rectangle and a complex clip), and between
// two surfaces, against the renderer.
TEST(Copies, OverlappingCopiesInEveryDirectionMatchTheRenderer) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  Bitmap ref2(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 3);
  rig.scramble(rig.second(), ref2, 4);
  const POINTL shifts[] = {{7, 5}, {-9, 4}, {6, -11}, {-5, -3}, {0, 13}, {17, 0}};
  for (bool complex : {false, true})
    for (POINTL d : shifts) {
      SCOPED_TRACE(::testing::Message() << "shift " << d.x << "," << d.y << (complex ? " complex" : ""));
      RECTL r{40, 30, 200, 170};
      POINTL s{r.left - d.x, r.top - d.y};
      std::optional<Clip> clip;
      if (complex) clip = Clip::FromRegion(Checkerboard(RECTL{30, 20, 210, 180}, 13));
      RECTL rd = r, rr = r;
      POINTL sd = s, sr = s;
      ASSERT_TRUE(DrvCopyBits(rig.screen(), rig.screen(), clip ? clip->get() : nullptr, nullptr, &rd, &sd));
      ASSERT_TRUE(EngCopyBits(ref.so(), ref.so(), clip ? clip->get() : nullptr, nullptr, &rr, &sr));
      std::string why;
      ASSERT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
    }
  RECTL r{5, 6, 300, 200}, rr = r;
  POINTL s{11, 2}, sr = s;
  ASSERT_TRUE(
      DrvBitBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, nullptr, &r, &s, nullptr, nullptr, nullptr, 0x6666));
  ASSERT_TRUE(EngBitBlt(ref.so(), ref2.so(), nullptr, nullptr, nullptr, &rr, &sr, nullptr, nullptr, nullptr, 0x6666));
  std::string why;
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  EXPECT_EQ(rig.faults(), 0u);
}

// The synchronisation register goes between two copies inside one surface only when the second reads
// where the first wrote.
TEST(Copies, SyncOnlyWhenTheSecondReadsTheFirstsDestination) {
  struct Case {
    const char* name;
    POINTL second_src;
    bool other_surface;
    bool sync;
  };
  const Case cases[] = {{"reads the first's destination", {60, 60}, false, true},
                        {"reads elsewhere", {200, 10}, false, false},
                        {"from another surface", {60, 60}, true, false}};
  DrawRig rig({.bpp = 32});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RECTL r1{50, 50, 100, 100};
    POINTL s1{0, 0};
    ASSERT_TRUE(DrvCopyBits(rig.screen(), rig.screen(), nullptr, nullptr, &r1, &s1));
    rig.clear_stream();
    RECTL r2{150, 120, 180, 140};
    POINTL s2 = c.second_src;
    ASSERT_TRUE(
        DrvCopyBits(rig.screen(), c.other_surface ? rig.offscreen() : rig.screen(), nullptr, nullptr, &r2, &s2));
    auto packets = rig.packets();
    ASSERT_FALSE(packets.empty());
    const bool synced = !packets[0].command && packets[0].code == 1480 && packets[0].words[1] == 0x10000;
    EXPECT_EQ(synced, c.sync);
    EXPECT_TRUE(packets.back().command && packets.back().code == pk::op::kCopy);
    // A fill in between forgets the last copy.
    BRUSHOBJ solid{};
    solid.iSolidColor = 1;
    RECTL f{0, 0, 1, 1};
    ASSERT_TRUE(
        DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr, &solid, nullptr, 0xF0F0));
  }
  rig.idle();
  EXPECT_EQ(rig.faults(), 0u);
}

// Runs one call on the device and the same on the reference, and compares.
struct Pair {
  DrawRig& rig;
  Bitmap& ref;
  bool blt(SURFOBJ* src, SURFOBJ* refSrc, CLIPOBJ* co, XLATEOBJ* xl, RECTL r, POINTL s, ROP4 rop, std::string* why,
           BRUSHOBJ* devBrush = nullptr, BRUSHOBJ* refBrush = nullptr) {
    RECTL rd = r, rr = r;
    POINTL sd = s, sr = s;
    POINTL o{0, 0}, o2{0, 0};
    if (!DrvBitBlt(rig.screen(), src, nullptr, co, xl, &rd, &sd, nullptr, devBrush, &o, rop)) {
      *why = "DrvBitBlt failed";
      return false;
    }
    if (!EngBitBlt(ref.so(), refSrc, nullptr, co, xl, &rr, &sr, nullptr, refBrush, &o2, rop)) {
      *why = "EngBitBlt failed";
      return false;
    }
    return rig.same(rig.primary(), ref, why);
  }
};

bool HasOpcode(const DrawRig& rig, ULONG op) {
  for (const auto& p : rig.packets())
    if (p.command && p.code == op) return true;
  return false;
}

std::unique_ptr<Bitmap> RandomBitmap(LONG cx, LONG cy, ULONG format, unsigned seed, HPALETTE pal = nullptr) {
  auto b = std::make_unique<Bitmap>(cx, cy, format, pal);
  std::mt19937 rnd(seed);
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < (cx * LONG(b->ops().bpp) + 7) / 8; ++x) b->row(y)[x] = BYTE(rnd());
  return b;
}

// Uploads from engine bitmaps: the device's own format at a small and a normal packet limit, a limit
// too small for one row (another path), 8-bpp sources with a colour table around the size where the
// engine's table takes over (by the CPU for a plain copy, host data for other ROPs), 4-bpp sources.
TEST(Uploads, HostDataMatchesTheRendererOnEveryPath) {
  struct Case {
    const char* name;
    ULONG limit;
    ULONG src_format;  // 0: the device's
    RECTL r;
    POINTL s;
    ROP4 rop;
    bool complex;
    ULONG expect_op;  // a packet the call must send (0: none)
  };
  const Case cases[] = {
      {"same format", 0, 0, {10, 10, 200, 150}, {3, 4}, 0xCCCC, false, 0x94},
      {"same format, small limit", 40, 0, {10, 10, 17, 150}, {3, 4}, 0xCCCC, false, 0x94},
      {"same format, complex clip", 0, 0, {10, 10, 200, 150}, {0, 0}, 0x6666, true, 0x94},
      {"zero rows: another path", 20, 0, {0, 0, 100, 20}, {0, 0}, 0xCCCC, false, 0},
      {"8 bpp just below the table, copy", 0, BMF_8BPP, {5, 5, 5 + 64, 5 + 63}, {1, 2}, 0xCCCC, false, 0},
      {"8 bpp just below the table, xor", 0, BMF_8BPP, {5, 5, 5 + 64, 5 + 63}, {1, 2}, 0x6666, false, 0x94},
      {"8 bpp at the table", 0, BMF_8BPP, {5, 5, 5 + 64, 5 + 64}, {1, 2}, 0xCCCC, false, 0x2C},
      {"8 bpp large, and", 0, BMF_8BPP, {0, 0, 300, 200}, {7, 1}, 0x8888, false, 0x2C},
      {"4 bpp", 0, BMF_4BPP, {20, 30, 61, 70}, {3, 1}, 0xCCCC, false, 0x94},
      {"4 bpp too large: fall-back", 0, BMF_4BPP, {0, 0, 300, 230}, {0, 0}, 0xCCCC, false, 0},
  };
  for (ULONG bpp : {8u, 32u}) {
    DrawRig rig({.bpp = bpp});  // one booted rig per depth; the packet limit is the device's to set
    const ULONG ringLimit = rig.pdev()->ulPacketLimit;
    Bitmap ref(320, 240, rig.format());
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << bpp << " bpp: " << c.name);
      rig.pdev()->ulPacketLimit = c.limit ? c.limit : ringLimit;
      rig.scramble(rig.primary(), ref, 5);
      std::vector<ULONG> table(256);
      std::mt19937 rnd(9);
      for (ULONG& t : table) t = rnd() & (bpp == 8 ? 0xFF : 0xFFFFFF);
      std::vector<ULONG> colours(256);
      for (ULONG i = 0; i < 256; ++i) colours[i] = i * 0x010203;
      HPALETTE pal = EngCreatePalette(PAL_INDEXED, 256, colours.data(), 0, 0, 0);
      const ULONG fmt = c.src_format ? c.src_format : rig.format();
      auto src = RandomBitmap(320, 240, fmt, 6, c.src_format ? pal : nullptr);
      Xlate xl = Xlate::Table(table);
      std::optional<Clip> clip;
      if (c.complex) clip = Clip::FromRegion(Checkerboard(c.r, 9));
      rig.clear_stream();
      std::string why;
      Pair pair{rig, ref};
      EXPECT_TRUE(pair.blt(src->so(), src->so(), clip ? clip->get() : nullptr, c.src_format ? xl.get() : nullptr, c.r,
                           c.s, c.rop, &why))
          << why;
      // On an 8-bpp device an 8-bpp source is of the device's format: with a translation it falls back.
      const bool sameFormat = fmt == rig.format();
      if (c.expect_op && !(sameFormat && c.src_format)) {
        EXPECT_TRUE(HasOpcode(rig, c.expect_op));
      } else {
        EXPECT_FALSE(HasOpcode(rig, 0x94));
      }
      EXPECT_EQ(rig.faults(), 0u);
      EngDeletePalette(pal);
    }
  }
}

// The memory manager's tiling services as the bracket calls them: each call's surface handle, 's' for a
// request made (and held), 'r' for one released.
std::vector<std::pair<char, ULONG>> g_bltTiling;
ULONG BltSetTiling(CMM_CLIENT*, CMM_TILING_REQUEST* r) {
  g_bltTiling.push_back({'s', r->hSurface});
  return 0;
}
ULONG BltReleaseTiling(CMM_CLIENT*, CMM_TILING_REQUEST* r) {
  g_bltTiling.push_back({'r', r->hSurface});
  return 0;
}

// Small pieces of an 8-bpp bitmap written by the processor into a tiled off-screen surface under a complex
// clip: the surface is bracketed for tiling once for the call, however many pieces the clip makes, and
// released once; the pixels are the renderer's.
TEST(Uploads, ATiledTargetWrittenPieceByPieceIsBracketedOnce) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.second(), ref, 61);
  ALLOC_RECORD& target = rig.second().alloc;
  target.flFlags |= ALLOC_TILED_1;
  target.ulTileMode = 2;
  const MM_BINDING saved = g_mm;
  g_mm.apfn[CMMQS_ID_CMM_SET_SURFACE_TILING] = reinterpret_cast<PVOID>(&BltSetTiling);
  g_mm.apfn[CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS] = reinterpret_cast<PVOID>(&BltReleaseTiling);
  g_bltTiling.clear();
  std::vector<ULONG> colours(256);
  for (ULONG i = 0; i < 256; ++i) colours[i] = i * 0x010203;
  HPALETTE pal = EngCreatePalette(PAL_INDEXED, 256, colours.data(), 0, 0, 0);
  auto src = RandomBitmap(320, 240, BMF_8BPP, 62, pal);
  std::vector<ULONG> table(256);
  std::mt19937 rnd(63);
  for (ULONG& t : table) t = rnd() & 0xFFFFFF;
  Xlate xl = Xlate::Table(table);
  // Four pieces, each small enough for the processor's copy.
  Clip clip = Clip::FromRegion(Region::FromRects(
      std::vector<RECTL>{{10, 10, 30, 20}, {40, 10, 60, 20}, {10, 30, 30, 40}, {40, 30, 60, 40}}));
  RECTL r{0, 0, 70, 50}, rr = r;
  POINTL s{5, 7}, sr = s;
  rig.clear_stream();
  ASSERT_TRUE(DrvBitBlt(rig.offscreen(), src->so(), nullptr, clip.get(), xl.get(), &r, &s, nullptr, nullptr, nullptr,
                        0xCCCC));
  ASSERT_TRUE(EngBitBlt(ref.so(), src->so(), nullptr, clip.get(), xl.get(), &rr, &sr, nullptr, nullptr, nullptr, 0xCCCC));
  EXPECT_FALSE(HasOpcode(rig, 0x94));  // written by the processor
  const std::vector<std::pair<char, ULONG>> once = {{'s', target.hSurface}, {'r', target.hSurface}};
  EXPECT_EQ(g_bltTiling, once);
  EXPECT_EQ(rig.pdev()->cTileHeld, 0u);
  std::string why;
  EXPECT_TRUE(rig.same(rig.second(), ref, &why)) << why;
  g_mm = saved;
  target.flFlags &= ~ALLOC_TILED_1;
  EngDeletePalette(pal);
}

// Mono expansion from sources at unaligned x, with trivial and complex clips, and with a pattern ROP.
TEST(Uploads, MonoExpansionFromUnalignedSources) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 7);
  ULONG two[2] = {0, 0xFFFFFF};
  HPALETTE pal = EngCreatePalette(PAL_INDEXED, 2, two, 0, 0, 0);
  auto src = RandomBitmap(300, 200, BMF_1BPP, 8, pal);
  Xlate xl = Xlate::Table({0x1234, 0xF81F});
  struct Case {
    RECTL r;
    POINTL s;
    ROP4 rop;
    bool complex;
  };
  const Case cases[] = {{{10, 10, 150, 90}, {5, 3}, 0xCCCC, false},
                        {{0, 100, 261, 140}, {37, 1}, 0xCCCC, false},
                        {{31, 7, 33, 200}, {63, 0}, 0x6666, false},
                        {{40, 40, 240, 200}, {1, 0}, 0xCCCC, true},
                        {{12, 150, 100, 170}, {200, 150}, 0x8888, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r << " from " << c.s);
    std::optional<Clip> clip;
    if (c.complex) clip = Clip::FromRegion(Checkerboard(c.r, 11));
    rig.clear_stream();
    std::string why;
    Pair pair{rig, ref};
    EXPECT_TRUE(pair.blt(src->so(), src->so(), clip ? clip->get() : nullptr, xl.get(), c.r, c.s, c.rop, &why)) << why;
    EXPECT_TRUE(HasOpcode(rig, 0x94));
  }
  // With a ROP that takes the brush as well: a solid colour and a realized pattern ride in the packets.
  for (BrushKind kind : {BrushKind::Solid, BrushKind::Mono}) {
    auto brush = MakeBrush(rig, ref, kind, 41);
    rig.clear_stream();
    std::string why;
    Pair pair{rig, ref};
    EXPECT_TRUE(pair.blt(src->so(), src->so(), nullptr, xl.get(), RECTL{20, 20, 140, 70}, POINTL{3, 9}, 0xB8B8, &why,
                         &brush->dev, brush->ref.get()))
        << why;
    EXPECT_TRUE(HasOpcode(rig, 0x94));
    auto colour = RandomBitmap(320, 240, rig.format(), 42);
    EXPECT_TRUE(pair.blt(colour->so(), colour->so(), nullptr, nullptr, RECTL{150, 20, 260, 90}, POINTL{7, 1}, 0xE2E2,
                         &why, &brush->dev, brush->ref.get()))
        << why;
  }
  EXPECT_EQ(rig.faults(), 0u);
  EngDeletePalette(pal);
}

// A mono expansion wider than the packet limit allows, or with no row per packet, falls back.
TEST(Uploads, MonoExpansionTooWideFallsBack) {
  DrawRig rig({.bpp = 32, .packet_limit = 78});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 9);
  auto src = RandomBitmap(320, 20, BMF_1BPP, 10);
  Xlate xl = Xlate::Table({0x102030, 0xA0B0C0});
  rig.clear_stream();
  std::string why;
  Pair pair{rig, ref};
  EXPECT_TRUE(pair.blt(src->so(), src->so(), nullptr, xl.get(), RECTL{0, 0, 300, 20}, POINTL{0, 0}, 0xCCCC, &why))
      << why;
  EXPECT_FALSE(HasOpcode(rig, 0x94));
}

// Reads of device surfaces into engine bitmaps: the device's format and 1 bpp, clipped; the idle wait
// comes first so the engine's last writes are seen.
TEST(ReadBacks, DeviceSurfacesReadIntoEngineBitmaps) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 11);
  // A fill still in the ring when the read starts.
  BRUSHOBJ solid{};
  solid.iSolidColor = 0x00ABCDEF;
  RECTL f{20, 20, 120, 60};
  ASSERT_TRUE(
      DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr, &solid, nullptr, 0xF0F0));
  for (LONG y = 20; y < 60; ++y)
    for (LONG x = 20; x < 120; ++x) ref.set(x, y, 0x00ABCDEF);
  const ULONG idles = rig.pdev()->ulIdleCount;
  Bitmap got(200, 100, BMF_32BPP), want(200, 100, BMF_32BPP);
  Clip clip = Clip::FromRegion(Checkerboard(RECTL{0, 0, 200, 100}, 17));
  RECTL r{0, 0, 200, 100}, rr = r;
  POINTL s{10, 10}, sr = s;
  ASSERT_TRUE(DrvCopyBits(got.so(), rig.screen(), clip.get(), nullptr, &r, &s));
  ASSERT_TRUE(EngCopyBits(want.so(), ref.so(), clip.get(), nullptr, &rr, &sr));
  EXPECT_GT(rig.pdev()->ulIdleCount, idles);
  EXPECT_EQ(rig.pdev()->flStatus & PDEV_ENGINE_BUSY, 0u);
  EXPECT_EQ(got.pixels(), want.pixels());
  // To 1 bpp: the pixels equal to the fill colour become 1.
  Bitmap mono(128, 64, BMF_1BPP), monoWant(128, 64, BMF_1BPP);
  Xlate toMono = Xlate::ToMono(sim::gdi::ColorSpace::Default(BMF_32BPP), 0x00ABCDEF);
  RECTL m{3, 0, 125, 64}, mr = m;
  POINTL ms{0, 0}, msr = ms;
  ASSERT_TRUE(DrvCopyBits(mono.so(), rig.screen(), nullptr, toMono.get(), &m, &ms));
  ASSERT_TRUE(EngCopyBits(monoWant.so(), ref.so(), nullptr, toMono.get(), &mr, &msr));
  EXPECT_EQ(mono.pixels(), monoWant.pixels());
}

// Reads through the scratch block: the engine copies bands of the source into the block the CPU then
// reads (into a 1-bpp target too); small blocks make many bands. The result is the renderer's.
TEST(ReadBacks, ThroughTheScratchBlockInBands) {
  DrawRig rig({.bpp = 16});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 31);
  PDEV* p = rig.pdev();
  rig.attach_scratch();
  ASSERT_NE(p->pScratchDesc, nullptr);
  const ULONG whole = p->cjScratch;
  // The whole block, and a part of it small enough to make many bands.
  for (ULONG block : {whole, 4096u}) {
    SCOPED_TRACE(block);
    p->cjScratch = block;
    Bitmap got(300, 200, BMF_16BPP), want(300, 200, BMF_16BPP);
    Clip clip = Clip::FromRegion(Checkerboard(RECTL{0, 0, 300, 200}, 23));
    for (CLIPOBJ* co : {static_cast<CLIPOBJ*>(nullptr), clip.get()}) {
      RECTL r{2, 3, 290, 199}, rr = r;
      POINTL s{17, 29}, sr = s;
      rig.clear_stream();
      ASSERT_TRUE(DrvCopyBits(got.so(), rig.screen(), co, nullptr, &r, &s));
      ASSERT_TRUE(EngCopyBits(want.so(), ref.so(), co, nullptr, &rr, &sr));
      const auto g = got.pixels(), w = want.pixels();
      std::size_t first = 0;
      while (first < g.size() && g[first] == w[first]) ++first;
      EXPECT_EQ(first, g.size()) << "first difference at (" << first % 300 << "," << first / 300 << ")";
      EXPECT_TRUE(HasOpcode(rig, 0x9B));
      // A 1-bpp target takes the same bands, each converted from the block by the colour's bit.
      Bitmap mono(300, 200, BMF_1BPP), monoWant(300, 200, BMF_1BPP);
      Xlate toMono = Xlate::ToMono(sim::gdi::ColorSpace::Default(BMF_16BPP), ref.get(40, 50));
      r = rr = RECTL{5, 1, 297, 200};
      rig.clear_stream();
      ASSERT_TRUE(DrvCopyBits(mono.so(), rig.screen(), co, toMono.get(), &r, &s));
      ASSERT_TRUE(EngCopyBits(monoWant.so(), ref.so(), co, toMono.get(), &rr, &sr));
      EXPECT_EQ(mono.pixels(), monoWant.pixels());
      EXPECT_TRUE(HasOpcode(rig, 0x9B)) << "the 1-bpp target was read by the CPU";
    }
  }
  p->cjScratch = whole;
  EXPECT_EQ(rig.faults(), 0u);
}

// Calls the engine cannot take as they are fall back to the renderer and send nothing: mask ROPs,
// coordinates past the engine's range; an empty clip draws nothing and succeeds.
TEST(FallBacks, MaskRopsAndFarCoordinatesSendNothing) {
  DrawRig rig({.bpp = 32});
  Bitmap ref(320, 240, rig.format());
  rig.scramble(rig.primary(), ref, 12);
  auto src = RandomBitmap(320, 240, BMF_32BPP, 13);
  auto maskBits = RandomBitmap(320, 240, BMF_1BPP, 14);
  // A mask ROP: source where the mask is set, destination kept elsewhere.
  {
    rig.clear_stream();
    RECTL r{10, 10, 100, 100}, rr = r;
    POINTL s{0, 0}, sr = s, mk{5, 5}, mkr = mk;
    ASSERT_TRUE(
        DrvBitBlt(rig.screen(), src->so(), maskBits->so(), nullptr, nullptr, &r, &s, &mk, nullptr, nullptr, 0xAACC));
    ASSERT_TRUE(
        EngBitBlt(ref.so(), src->so(), maskBits->so(), nullptr, nullptr, &rr, &sr, &mkr, nullptr, nullptr, 0xAACC));
    EXPECT_TRUE(rig.packets().empty());
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // A target beyond the engine's coordinates, clipped to the surface.
  {
    rig.clear_stream();
    Clip clip = Clip::FromRegion(Region(RECTL{0, 0, 100, 50}));
    BRUSHOBJ solid{};
    solid.iSolidColor = 0x445566;
    Brush refBrush = Brush::Device(ref.so(), 0x445566);
    RECTL r{-10000, 0, 100, 50}, rr = r;
    ASSERT_TRUE(
        DrvBitBlt(rig.screen(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    ASSERT_TRUE(EngBitBlt(ref.so(), nullptr, nullptr, clip.get(), nullptr, &rr, nullptr, nullptr, refBrush.get(),
                          nullptr, 0xF0F0));
    EXPECT_TRUE(rig.packets().empty());
    std::string why;
    EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  }
  // An empty target: TRUE, nothing sent.
  {
    rig.clear_stream();
    BRUSHOBJ solid{};
    solid.iSolidColor = 1;
    RECTL r{40, 40, 40, 90};
    EXPECT_TRUE(
        DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    EXPECT_TRUE(rig.packets().empty());
  }
  // A source rectangle past its bitmap is not read by the CPU loops: the engine decides.
  {
    rig.clear_stream();
    auto small = RandomBitmap(16, 16, BMF_32BPP, 15);
    RECTL r{0, 0, 40, 40};
    POINTL s{4, 4};
    DrvBitBlt(rig.screen(), small->so(), nullptr, nullptr, nullptr, &r, &s, nullptr, nullptr, nullptr, 0xCCCC);
    EXPECT_FALSE(HasOpcode(rig, 0x94));
    rig.scramble(rig.primary(), ref, 16);
  }
  // A rectangle clip that misses the target: TRUE, nothing sent.
  {
    rig.clear_stream();
    Clip clip = Clip::FromRegion(Region(RECTL{200, 200, 210, 210}));
    BRUSHOBJ solid{};
    solid.iSolidColor = 1;
    RECTL r{0, 0, 50, 50};
    EXPECT_TRUE(
        DrvBitBlt(rig.screen(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, &solid, nullptr, 0xF0F0));
    EXPECT_TRUE(rig.packets().empty());
  }
  EXPECT_EQ(rig.faults(), 0u);
}

// With the hardware unusable a blit that needs video memory fails; system-memory work still succeeds.
TEST(FallBacks, HardwareUnusableRefusesVideoMemory) {
  DrawRig rig({.bpp = 32});
  rig.pdev()->flStatus &= ~PDEV_HW_USABLE;
  BRUSHOBJ solid{};
  solid.iSolidColor = 1;
  RECTL r{0, 0, 5, 5};
  EXPECT_FALSE(
      DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &solid, nullptr, 0xF0F0));
  rig.pdev()->flStatus |= PDEV_HW_USABLE;
}

// A small desktop drawn through the ring: a patterned background, two framed windows, an 8-bpp icon, a
// 1-bpp bitmap, a scroll inside a window and a read-back moved elsewhere; the renderer draws the same.
TEST(Desktop, DrawnThroughTheRingAsTheRendererDrawsIt) {
  DrawRig rig({.bpp = 32, .cx = 320, .cy = 240});
  Bitmap ref(320, 240, rig.format());
  Pair pair{rig, ref};
  std::string why;
  auto solid = [&](RECTL r, ULONG colour, CLIPOBJ* co = nullptr) {
    BRUSHOBJ dev{};
    dev.iSolidColor = colour;
    Brush rb = Brush::Device(ref.so(), colour);
    EXPECT_TRUE(pair.blt(nullptr, nullptr, co, nullptr, r, POINTL{}, 0xF0F0, &why, &dev, rb.get())) << why;
  };
  // Background: a two-colour 8 x 8 pattern.
  {
    ULONG pal[2] = {0x00806040, 0x00A08060};
    HPALETTE hpal = EngCreatePalette(PAL_INDEXED, 2, pal, 0, 0, 0);
    Bitmap pat(8, 8, BMF_1BPP, hpal);
    const BYTE rows[8] = {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81};
    for (LONG y = 0; y < 8; ++y) pat.row(y)[0] = rows[y];
    Brush refBrush = Brush::Pattern(ref.so(), pat.so());
    std::vector<ULONG> buf((RBRUSH_HEADER + 8) / 4 + 1);
    auto* rb = reinterpret_cast<RBRUSH*>(buf.data());
    ULONG xl[2] = {0x406080, 0x6080A0};
    XLATEOBJ xo{};
    xo.flXlate = XO_TABLE;
    xo.cEntries = 2;
    xo.pulXlate = xl;
    ASSERT_TRUE(bRealizeBrushInto(rig.pdev(), rb, pat.so(), &xo, 0));
    BRUSHOBJ dev{};
    dev.iSolidColor = 0xFFFFFFFF;
    dev.pvRbrush = rb;
    EXPECT_TRUE(pair.blt(nullptr, nullptr, nullptr, nullptr, RECTL{0, 0, 320, 240}, POINTL{}, 0xF0F0, &why, &dev,
                         refBrush.get()))
        << why;
    EngDeletePalette(hpal);
  }
  // Windows: frame, title bar, client area.
  auto window = [&](RECTL r, ULONG title) {
    solid(r, 0x202020);
    solid(RECTL{r.left + 2, r.top + 2, r.right - 2, r.top + 16}, title);
    solid(RECTL{r.left + 2, r.top + 17, r.right - 2, r.bottom - 2}, 0xF0F0F0);
  };
  window(RECTL{20, 20, 200, 150}, 0x0050A0);
  // Lines of text in the first window's client area (DejaVu Sans) and its title; a scroll up by 10 rows
  // and the uncovered strip cleared; then the second window over it.
  std::string fontWhy;
  std::unique_ptr<sim::gdi::Font> sans = sim::gdi::Font::Open("DejaVuSans.ttf", 11, false, &fontWhy);
  ASSERT_TRUE(sans) << fontWhy;
  auto text = [&](std::u16string_view str, POINTL at, ULONG colour) {
    sim::gdi::String st(*sans, str, at);
    BRUSHOBJ f{};
    f.iSolidColor = colour;
    Brush rf = Brush::Device(ref.so(), colour);
    POINTL org{0, 0};
    ASSERT_TRUE(DrvTextOut(rig.screen(), st.get(), sans->object(), nullptr, nullptr, nullptr, &f, &f, &org, 0x0D0D));
    ASSERT_TRUE(
        EngTextOut(ref.so(), st.get(), sans->object(), nullptr, nullptr, nullptr, rf.get(), rf.get(), &org, 0x0D0D));
  };
  text(u"Notes", POINTL{26, 33}, 0xFFFFFF);
  const char16_t* lines[] = {u"Line one of the list",
                             u"Second line",
                             u"A third, longer line here",
                             u"Four",
                             u"Fifth line of text",
                             u"Sixth",
                             u"Seventh line",
                             u"Eighth line, the last"};
  for (LONG i = 0; i < 8; ++i) text(lines[i], POINTL{28, 50 + 12 * i}, i * 0x140A00);
  {
    Clip clip = Clip::FromRegion(Region(RECTL{22, 37, 198, 148}));
    EXPECT_TRUE(
        pair.blt(rig.screen(), ref.so(), clip.get(), nullptr, RECTL{22, 37, 198, 138}, POINTL{22, 47}, 0xCCCC, &why))
        << why;
    solid(RECTL{22, 138, 198, 148}, 0xF0F0F0);
  }
  window(RECTL{140, 90, 300, 220}, 0x808080);
  text(u"Viewer", POINTL{146, 103}, 0xFFFFFF);
  // An 8-bpp icon through a colour table, and a 1-bpp bitmap in two colours.
  {
    Bitmap icon(32, 32, BMF_8BPP);
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 32; ++x) {
        const LONG dx = x - 16, dy = y - 16;
        icon.set(x, y, dx * dx + dy * dy < 196 ? 1 + ((x / 4 + y / 4) & 3) : 0);
      }
    std::vector<ULONG> table(256, 0xF0F0F0);
    table[1] = 0xE04040, table[2] = 0x40C040, table[3] = 0x4040E0, table[4] = 0xE0E040;
    Xlate xl = Xlate::Table(table);
    EXPECT_TRUE(
        pair.blt(icon.so(), icon.so(), nullptr, xl.get(), RECTL{160, 120, 192, 152}, POINTL{0, 0}, 0xCCCC, &why))
        << why;
    Bitmap mono(64, 16, BMF_1BPP);
    for (LONG y = 0; y < 16; ++y)
      for (LONG x = 0; x < 64; ++x) mono.set(x, y, ((x / 8) + (y / 4)) & 1);
    Xlate two = Xlate::Table({0xF0F0F0, 0x0050A0});
    EXPECT_TRUE(
        pair.blt(mono.so(), mono.so(), nullptr, two.get(), RECTL{210, 180, 274, 196}, POINTL{0, 0}, 0xCCCC, &why))
        << why;
  }
  // A read-back of the icon, drawn again on the background.
  {
    Bitmap back(32, 32, BMF_32BPP);
    RECTL r{0, 0, 32, 32};
    POINTL s{160, 120};
    ASSERT_TRUE(DrvCopyBits(back.so(), rig.screen(), nullptr, nullptr, &r, &s));
    EXPECT_TRUE(pair.blt(back.so(), back.so(), nullptr, nullptr, RECTL{260, 20, 292, 52}, POINTL{0, 0}, 0xCCCC, &why))
        << why;
  }
  EXPECT_TRUE(rig.same(rig.primary(), ref, &why)) << why;
  EXPECT_EQ(rig.faults(), 0u);
  rig.save(rig.primary(), "torquine_desktop");
  DrvDestroyFont(sans->object());
}

}  // namespace

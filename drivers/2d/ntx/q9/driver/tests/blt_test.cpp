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
  if (kind == BrushKind::Colour) {
    Bitmap pat(8, 8, rig.format());
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pat.set(x, y, rnd() & mask);
    b->ref = Brush::Pattern(ref.so(), pat.so());
    EXPECT_TRUE(bRealizeBrushInto(rig.pdev(), rb, pat.so(), nullptr, 0));
  } else {
    // A 1-bpp pattern whose pixel (0, 0) is set and (1, 0) clear; the colours are read back from what the
    // renderer makes of them.
    ULONG pal[2] = {0x00203040, 0x00F0C080};
    HPALETTE hpal = EngCreatePalette(PAL_INDEXED, 2, pal, 0, 0, 0);
    Bitmap pat(8, 8, BMF_1BPP, hpal);
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pat.set(x, y, (x == 0 && y == 0) ? 1 : (x == 1 && y == 0) ? 0 : rnd() & 1);
    b->ref = Brush::Pattern(ref.so(), pat.so());
    Bitmap probe(8, 8, rig.format());
    RECTL r{0, 0, 8, 8};
    POINTL org{0, 0};
    EXPECT_TRUE(EngBitBlt(probe.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b->ref.get(), &org,
                          0xF0F0));
    Xlate xl = Xlate::Table({probe.get(1, 0), probe.get(0, 0)});
    EXPECT_TRUE(bRealizeBrushInto(rig.pdev(), rb, pat.so(), xl.get(), 0));
    EngDeletePalette(hpal);
  }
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

std::optional<Clip> MakeClip(int kind, const RECTL& target) {
  switch (kind) {
    case 1: return Clip::Trivial(target);
    case 2: return Clip::FromRegion(Region(RECTL{target.left + 3, target.top + 2, target.right - 5, target.bottom - 1}));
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
        SCOPED_TRACE(::testing::Message() << "brush " << int(kind) << " rop " << std::hex << rop << " clip " << cc.name);
        auto brush = MakeBrush(rig, ref, kind, ++seed);
        RECTL r{LONG(seed * 7 % 200), LONG(seed * 13 % 150), 0, 0};
        r.right = r.left + 20 + LONG(seed % 90);
        r.bottom = r.top + 10 + LONG(seed % 70);
        POINTL org{origin % 8 - 3, (origin / 8) % 8};
        ++origin;
        auto clip = MakeClip(cc.kind, r);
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

// A complex clip of 200 rectangles at a small packet limit: several fill packets, each at most the limit
// (and 1024 dwords), each header counting the dwords written, none without a rectangle.
TEST(Batches, ManyRectanglesSplitIntoPacketsWithinTheLimit) {
  for (ULONG limit : {64u, 300u, 4000u}) {
    SCOPED_TRACE(limit);
    DrawRig rig({.bpp = 32, .packet_limit = limit});
    Bitmap ref(320, 240, rig.format());
    rig.scramble(rig.primary(), ref, 2);
    std::vector<RECTL> rects;
    for (LONG i = 0; i < 200; ++i) rects.push_back(RECTL{(i % 20) * 16, (i / 20) * 16, (i % 20) * 16 + 9, (i / 20) * 16 + 5});
    Clip clip = Clip::FromRegion(Region::FromRects(rects));
    RECTL r{0, 0, 320, 240}, rr = r;
    BRUSHOBJ solid{};
    solid.iSolidColor = 0x123456;
    Brush refBrush = Brush::Device(ref.so(), 0x123456);
    rig.clear_stream();
    ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, clip.get(), nullptr, &r, nullptr, nullptr, &solid, nullptr,
                          0xF0F0));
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
  ASSERT_TRUE(DrvBitBlt(rig.screen(), rig.offscreen(), nullptr, nullptr, nullptr, &r, &s, nullptr, nullptr, nullptr,
                        0x6666));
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
    ASSERT_TRUE(DrvCopyBits(rig.screen(), c.other_surface ? rig.offscreen() : rig.screen(), nullptr, nullptr, &r2, &s2));
    auto packets = rig.packets();
    ASSERT_FALSE(packets.empty());
    const bool synced = !packets[0].command && packets[0].code == 1480 && packets[0].words[1] == 0x10000;
    EXPECT_EQ(synced, c.sync);
    EXPECT_TRUE(packets.back().command && packets.back().code == pk::op::kCopy);
    // A fill in between forgets the last copy.
    BRUSHOBJ solid{};
    solid.iSolidColor = 1;
    RECTL f{0, 0, 1, 1};
    ASSERT_TRUE(DrvBitBlt(rig.screen(), nullptr, nullptr, nullptr, nullptr, &f, nullptr, nullptr, &solid, nullptr, 0xF0F0));
  }
  rig.idle();
  EXPECT_EQ(rig.faults(), 0u);
}

}  // namespace

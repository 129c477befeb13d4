// Rotation on the chip: the 3D engine's textured quad and the 2D engine's rotate-copy put every pixel
// where the orientation mapping says, as the CPU does, on each engine generation; a board without one,
// or pitches of 2048 pixels, keep to the CPU.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "draw_rig.h"
#include "tests/module_rig.h"
#include "hw/engine/packets.h"
#include "tq_rotate.h"

namespace {

using tq_test::DeviceSurface;
using tq_test::DrawRig;
using tq_test::RigOptions;

constexpr ULONG kRotGen1 = 0x800000, kRotGen2 = 0x1000000, kRotModule = 0x8;
constexpr LONG kRotSide = 96;  // a square screen: the upright and turned sizes agree

// Where upright pixel (x, y) of a side x side surface is stored on the screen.
POINTL RotScreen(ULONG rot, LONG x, LONG y) {
  switch (rot) {
    case 1: return {kRotSide - 1 - y, x};
    case 2: return {kRotSide - 1 - x, kRotSide - 1 - y};
    default: return {y, kRotSide - 1 - x};
  }
}

// A surface's pixels, colour bits only (the engine's write mask keeps a 32-bpp pixel's top byte).
struct Image {
  std::vector<ULONG> px;
  ULONG at(LONG x, LONG y) const { return px[static_cast<std::size_t>(y * kRotSide + x)]; }
  ULONG& at(LONG x, LONG y) { return px[static_cast<std::size_t>(y * kRotSide + x)]; }
};

ULONG Mask(ULONG cj) { return cj == 2 ? 0xFFFF : 0xFFFFFF; }

Image Read(DrawRig& rig, DeviceSurface& s) {
  rig.idle();
  const ULONG cj = rig.bytes_per_pixel();
  Image im;
  for (LONG y = 0; y < kRotSide; ++y)
    for (LONG x = 0; x < kRotSide; ++x) {
      ULONG v = 0;
      std::memcpy(&v, s.cpu + y * s.pitch + x * static_cast<LONG>(cj), cj);
      im.px.push_back(v & Mask(cj));
    }
  return im;
}

void Scramble(DrawRig& rig, DeviceSurface& s, unsigned seed) {
  rig.idle();
  std::mt19937 rnd(seed);
  const ULONG cj = rig.bytes_per_pixel();
  for (LONG y = 0; y < kRotSide; ++y)
    for (LONG x = 0; x < kRotSide; ++x) {
      const ULONG v = static_cast<ULONG>(rnd()) & Mask(cj);
      std::memcpy(s.cpu + y * s.pitch + x * static_cast<LONG>(cj), &v, cj);
    }
}

std::string FirstDifference(const Image& got, const Image& want) {
  for (LONG y = 0; y < kRotSide; ++y)
    for (LONG x = 0; x < kRotSide; ++x)
      if (got.at(x, y) != want.at(x, y))
        return "(" + std::to_string(x) + "," + std::to_string(y) + "): " + std::to_string(got.at(x, y)) + " for " +
               std::to_string(want.at(x, y));
  return {};
}

void Turn(DrawRig& rig, ULONG rot) {
  rig.pdev()->ulRotation = rot;
  ASSERT_TRUE(bInstallRotationFuncs(rig.pdev()));
}

ULONG Offset(DeviceSurface& s) { return s.alloc.ulEngineOffset; }

size_t QuadPackets(DrawRig& rig) {
  size_t n = 0;
  for (const auto& k : rig.packets())
    if (k.command && k.code == 0x29) ++n;
  return n;
}

class Moves : public ::testing::TestWithParam<std::tuple<ULONG, ULONG>> {};

// Both wrappers, every rotation, with the engine asked for: the screen and the temporary end as the
// mapping says, drawn by a quad on a board with an engine generation (through the bound 3D module's
// command buffers on the 3D-module generation) and by the CPU on one without.
TEST_P(Moves, BothWaysFollowTheMapping) {
  const auto [bpp, gen] = GetParam();
  DrawRig rig({.bpp = bpp, .cx = kRotSide, .cy = kRotSide, .caps4 = gen});
  std::optional<tq_test::ModuleRig> module;
  if (gen == kRotModule) {
    module.emplace(rig);
    ASSERT_TRUE(module->bound());
  }
  // Quads the chip ran since the last look: from the ring, or from the module's buffers.
  ULONG moduleQuads = 0;
  auto quads = [&] {
    const ULONG fromModule = module ? module->quads() - moduleQuads : 0;
    moduleQuads = module ? module->quads() : 0;
    return QuadPackets(rig) + fromModule;
  };
  DeviceSurface& screen = rig.primary();
  DeviceSurface& temp = rig.second();
  const RECTL upright{7, 12, 81, 50};  // 74 x 38
  const POINTL at{3, 40};
  for (ULONG rot = 1; rot <= 3; ++rot) {
    SCOPED_TRACE("rotation " + std::to_string(rot));
    Turn(rig, rot);
    // To the screen: the temporary's pixels at `at` land behind `upright`.
    Scramble(rig, screen, rot);
    Scramble(rig, temp, 10 + rot);
    Image want = Read(rig, screen);
    const Image t = Read(rig, temp);
    for (LONG y = upright.top; y < upright.bottom; ++y)
      for (LONG x = upright.left; x < upright.right; ++x) {
        const POINTL s = RotScreen(rot, x, y);
        want.at(s.x, s.y) = t.at(at.x + x - upright.left, at.y + y - upright.top);
      }
    rig.clear_stream();
    vRotateRectToScreen(rig.pdev(), &at, &upright, &screen.surf, temp.pitch, temp.cpu, Offset(temp), TRUE);
    EXPECT_EQ(FirstDifference(Read(rig, screen), want), "");
    EXPECT_EQ(quads(), gen ? 1u : 0u);
    EXPECT_EQ(Read(rig, temp).px, t.px);
    EXPECT_EQ(rig.faults(), 0u);

    // From the screen: the pixels behind the upright rectangle at `at` land in the temporary at `upright`.
    Scramble(rig, screen, 20 + rot);
    Scramble(rig, temp, 30 + rot);
    const Image s = Read(rig, screen);
    Image wantTemp = Read(rig, temp);
    for (LONG y = upright.top; y < upright.bottom; ++y)
      for (LONG x = upright.left; x < upright.right; ++x) {
        const POINTL p = RotScreen(rot, at.x + x - upright.left, at.y + y - upright.top);
        wantTemp.at(x, y) = s.at(p.x, p.y);
      }
    rig.clear_stream();
    vRotateRectFromScreen(rig.pdev(), &at, &upright, &screen.surf, temp.pitch, temp.cpu, Offset(temp), TRUE);
    EXPECT_EQ(FirstDifference(Read(rig, temp), wantTemp), "");
    EXPECT_EQ(quads(), gen ? 1u : 0u);
    EXPECT_EQ(Read(rig, screen).px, s.px);
    EXPECT_EQ(rig.faults(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(DepthsAndGenerations, Moves,
                         ::testing::Combine(::testing::Values(16u, 32u), ::testing::Values(kRotGen1, kRotGen2, kRotModule, 0u)));

// The engine is declined, and the CPU moves the pixels, when the temporary has no engine offset or the
// caller does not ask; pitches of 2048 pixels, sides past 2048 and an unbound 3D module decline it too.
TEST(Rotation, TheCpuTakesOverWhereTheEngineCannot) {
  DrawRig rig({.bpp = 32, .cx = kRotSide, .cy = kRotSide, .caps4 = kRotGen2});
  DeviceSurface& screen = rig.primary();
  DeviceSurface& temp = rig.second();
  Turn(rig, 1);
  const RECTL upright{0, 0, 20, 30};
  const POINTL at{5, 6};
  struct Case {
    const char* what;
    bool offset;
    BOOL bEngine;
  };
  const Case cases[] = {{"no engine offset", false, TRUE}, {"not asked", true, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Scramble(rig, screen, 1);
    Scramble(rig, temp, 2);
    const Image t = Read(rig, temp);
    Image want = Read(rig, screen);
    for (LONG y = 0; y < 30; ++y)
      for (LONG x = 0; x < 20; ++x) {
        const POINTL s = RotScreen(1, x, y);
        want.at(s.x, s.y) = t.at(at.x + x, at.y + y);
      }
    rig.clear_stream();
    vRotateRectToScreen(rig.pdev(), &at, &upright, &screen.surf, temp.pitch, temp.cpu, c.offset ? Offset(temp) : 0,
                        c.bEngine);
    EXPECT_EQ(QuadPackets(rig), 0u);
    EXPECT_EQ(FirstDifference(Read(rig, screen), want), "");
  }
  const RECTL r{0, 0, 10, 10};
  EXPECT_FALSE(bRotateEngineUsable(rig.pdev(), &screen.alloc, 2048 * 4, Offset(temp), r, r));
  EXPECT_TRUE(bRotateEngineUsable(rig.pdev(), &screen.alloc, 2047 * 4, Offset(temp), r, r));
  const RECTL tall{0, 2000, 10, 2049};
  EXPECT_FALSE(bRotateEngineUsable(rig.pdev(), &screen.alloc, temp.pitch, Offset(temp), r, tall));
  // The 3D module's generation with no module bound: the CPU, not a silent no-op.
  rig.pdev()->pCaps[4] = 0x8;
  EXPECT_FALSE(bRotateEngineUsable(rig.pdev(), &screen.alloc, temp.pitch, Offset(temp), r, r));
}

// The quad's words on each generation, a right edge of 2048 written as 2047.9.
TEST(Rotation, QuadWordsAndTheLastColumn) {
  for (ULONG gen : {kRotGen1, kRotGen2}) {
    DrawRig rig({.bpp = 32, .cx = kRotSide, .cy = kRotSide, .caps4 = gen});
    rig.clear_stream();
    vRotate32Rot90(rig.pdev(), reinterpret_cast<PVOID>(ULONG_PTR{0x800000}), reinterpret_cast<PVOID>(ULONG_PTR{0x200000}),
                   2048 * 4, 64 * 4, 0, 0, 2000, 0, 2048, 16, 1, 0);
    std::vector<ULONG> quad;
    size_t registers = 0;
    const auto& st = rig.stream();
    for (size_t i = 0; i < st.size(); ++i)
      if (st[i] == 0xC00D2900) quad.assign(st.begin() + static_cast<ptrdiff_t>(i), st.begin() + static_cast<ptrdiff_t>(i + 19));
    registers = st.size() - 19;
    ASSERT_EQ(quad.size(), 19u);
    EXPECT_EQ(registers, gen == kRotGen1 ? 26u : 42u);
    EXPECT_EQ(quad[1], gen == kRotGen1 ? 0x80u : 0u);
    EXPECT_EQ(quad[2], gen == kRotGen1 ? 0x301B8u : 0x30038u);
    EXPECT_EQ(quad[3], 0x44FFFCCDu);  // (right, top) with right = 2048
    float left;
    std::memcpy(&left, &quad[7], 4);
    EXPECT_EQ(left, 2000.0f);
    // Texels: (right, top) takes the source's (0, 0) corner, (left, top) (0, 48), (left, bottom) (16, 48).
    float u, v;
    std::memcpy(&u, &quad[5], 4);
    std::memcpy(&v, &quad[6], 4);
    EXPECT_EQ(u, 0.0f);
    EXPECT_EQ(v, 0.0f);
    std::memcpy(&u, &quad[13], 4);
    std::memcpy(&v, &quad[14], 4);
    EXPECT_EQ(u, 16.0f);
    EXPECT_EQ(v, 48.0f);
  }
}

// The rotate-copy: upright host data into the rotated surface, one packet while it fits, else row by
// row (a row longer than a packet in pieces); the control word keeps the surface's own format bits.
TEST(Rotation, RotateCopyPutsUprightPixelsWhereTheMappingSays) {
  struct Case {
    ULONG bpp, limit, rot;
    size_t packets;  // host-data packets for an upright 40 x 30 rectangle (30 x 40 on a quarter turn)
  };
  const Case cases[] = {
      {32, 0, 1, 1},        // 1200 dwords in one packet
      {32, 200, 3, 40},     // row by row: 40 rows of 30
      {16, 0, 2, 1},        // two pixels a dword
      {16, 700, 1, 1},      // 600 dwords + 8 below 700
      {16, 608, 3, 40},     // 600 + 8 reaches the limit
      {32, 30, 2, 60},      // 30 rows of 40 pixels, each in pieces of 21 and 19
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpp) + " bpp, limit " + std::to_string(c.limit) + ", rotation " +
                 std::to_string(c.rot));
    DrawRig rig({.bpp = c.bpp, .cx = kRotSide, .cy = kRotSide, .packet_limit = c.limit, .caps4 = kRotGen2});
    Turn(rig, c.rot);
    DeviceSurface& screen = rig.primary();
    DeviceSurface& src = rig.second();
    Scramble(rig, screen, 3);
    Scramble(rig, src, 4);
    const Image s = Read(rig, src);
    Image want = Read(rig, screen);
    const RECTL upright{11, 20, 51, 50};  // 40 x 30, from source point (2, 5)
    const POINTL from{2, 5};
    for (LONG y = upright.top; y < upright.bottom; ++y)
      for (LONG x = upright.left; x < upright.right; ++x) {
        const POINTL p = RotScreen(c.rot, x, y);
        want.at(p.x, p.y) = s.at(from.x + x - upright.left, from.y + y - upright.top);
      }
    RECTL r = upright;
    pfnRectToScreen(rig.pdev())(kRotSide, kRotSide, &r);
    rig.clear_stream();
    pfnEngineRotateCopy(rig.pdev())(rig.pdev(), &screen.alloc, screen.cpu, src.cpu, screen.pitch, src.pitch, from.x,
                                    from.y, r.left, r.top, r.right, r.bottom);
    EXPECT_EQ(FirstDifference(Read(rig, screen), want), "");
    size_t n = 0;
    for (const auto& k : rig.packets())
      if (k.command && k.code == 0x94) {
        ++n;
        EXPECT_LE(k.words.size(), rig.pdev()->ulPacketLimit);
        EXPECT_EQ(k.words[1] & 0xF00, rig.pdev()->ulBltControl & 0xF00);
      }
    EXPECT_EQ(n, c.packets);
    EXPECT_EQ(rig.faults(), 0u);
  }
}

}  // namespace

// Read-back staging of the graphics engine's fall-backs on a booted chip: the bands the plan makes, and
// staged fall-backs drawing what unstaged ones draw.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gdi/engine.h"
#include "tests/draw_rig.h"
#include "tq_blt.h"
#include "tq_staging.h"

namespace {

using sim::gdi::testing::Bitmap;

// The rig with an engine device, so that the scratch surface over the shared block exists.
struct StagingRig {
  explicit StagingRig(LONG cx = 320, LONG cy = 240, ULONG block = 0)
      : rig({.bpp = 32, .cx = cx, .cy = cy, .block_bytes = block}) {
    PDEV* p = rig.pdev();
    hdev = sim::gdi::Engine::current().create_device(nullptr, POINTL{0, 0});
    sim::gdi::Engine::current().set_device_pdev(hdev, reinterpret_cast<DHPDEV>(p));
    p->hdev = hdev;
    p->aflDriverOptions[0] &= ~OPT1_NO_SCRATCH;
    bInitBltFuncs(p);
  }
  ~StagingRig() { vTermBltFuncs(rig.pdev()); }
  tq_test::DrawRig rig;
  HDEV hdev = nullptr;
};

// Rows of each band the plan stages for a 1024-pixel-wide rectangle of 100 rows (pitch 4096).
std::vector<LONG> Bands(StagingRig& r, bool withSource, LONG rop3) {
  PDEV* p = r.rig.pdev();
  p->cjScratch = 65536;
  RECTL trg{0, 0, 1024, 100};
  POINTL from{0, 0};
  RECTL* prcl = &trg;
  POINTL* pptl = &from;
  STAGING_PLAN plan;
  vBltSourcePlan(p, r.rig.screen(), withSource ? r.rig.offscreen() : nullptr, nullptr, &prcl, nullptr,
                 withSource ? &pptl : nullptr, &plan, rop3);
  std::vector<LONG> rows;
  if (!plan.bTrgStaged && !plan.bSrcStaged) return rows;
  do {
    SURFOBJ* t = r.rig.screen();
    SURFOBJ* s = withSource ? r.rig.offscreen() : nullptr;
    RECTL* rt = prcl;
    POINTL* ps = pptl;
    vBltSourceHostData(p, &plan, &s, &t, nullptr, &rt, &ps);
    rows.push_back(rt->bottom - rt->top);
    vBltSourceCpuCopy(p, &plan, t, rt, rt, ps);
  } while (plan.bMore && rows.size() < 100);
  return rows;
}

TEST(Staging, BandsFillTheBlock) {
  StagingRig r(1024, 128);
  const std::vector<LONG> alone = Bands(r, false, 0x55);  // DSTINVERT reads the target only
  ASSERT_EQ(alone.size(), 7u);
  EXPECT_EQ(alone.front(), 15);
  EXPECT_EQ(alone.back(), 10);
  const std::vector<LONG> both = Bands(r, true, 0x66);  // SRCINVERT reads both
  ASSERT_EQ(both.size(), 15u);
  EXPECT_EQ(both.front(), 7);
  EXPECT_EQ(both.back(), 2);
  // SRCCOPY ignores the target: the source alone is staged, and the target rectangle moves band by band.
  const std::vector<LONG> source = Bands(r, true, 0xCC);
  ASSERT_EQ(source.size(), 7u);
  EXPECT_EQ(source.front(), 15);
  EXPECT_EQ(source.back(), 10);
}

TEST(Staging, WhatIsNotStaged) {
  StagingRig r;
  PDEV* p = r.rig.pdev();
  struct Case {
    const char* name;
    RECTL trg;
    LONG rop3;
    bool source;
    ULONG complexity;
  } cases[] = {
      {"10 x 4 pixels (160 bytes)", {0, 0, 10, 4}, 0x55, false, DC_TRIVIAL},
      {"a clip that is not trivial", {0, 0, 100, 100}, 0x55, false, DC_RECT},
      {"a ROP that reads nothing", {0, 0, 100, 100}, 0xF0, false, DC_TRIVIAL},
      {"overlapping rectangles of one surface", {10, 10, 110, 110}, 0x66, true, DC_TRIVIAL},
  };
  for (const Case& c : cases) {
    RECTL trg = c.trg;
    POINTL from{0, 0};
    RECTL* prcl = &trg;
    POINTL* pptl = &from;
    CLIPOBJ clip{};
    clip.iDComplexity = static_cast<BYTE>(c.complexity);
    clip.rclBounds = trg;
    STAGING_PLAN plan;
    vBltSourcePlan(p, r.rig.screen(), c.source ? r.rig.screen() : nullptr, &clip, &prcl, nullptr,
                   c.source ? &pptl : nullptr, &plan, c.rop3);
    EXPECT_FALSE(plan.bTrgStaged || plan.bSrcStaged) << c.name;
    EXPECT_EQ(prcl, &trg) << c.name;  // the caller's rectangle is left alone
  }
}

// Every blit goes to the graphics engine (DisableDrvBitBlt); staged or not, the pixels are the
// renderer's on plain bitmaps.
TEST(Staging, AStagedFallBackEqualsAnUnstagedOne) {
  struct Case {
    const char* name;
    ULONG rop4;
    int source;  // 0 none, 1 the off-screen surface, 2 an engine bitmap, 3 the screen itself
    RECTL trg;
    POINTL from;
    bool staged;
  } cases[] = {
      {"DSTINVERT", 0x5555, 0, {3, 4, 250, 200}, {0, 0}, true},
      {"PATINVERT, solid", 0x5A5A, 0, {0, 0, 320, 240}, {0, 0}, true},
      {"SRCINVERT between surfaces", 0x6666, 1, {5, 7, 305, 211}, {11, 2}, true},
      {"SRCCOPY: source only", 0xCCCC, 1, {1, 1, 300, 230}, {17, 5}, true},
      {"SRCINVERT from an engine bitmap: target only", 0x6666, 2, {2, 3, 290, 233}, {9, 4}, true},
      {"SRCAND, small", 0x8888, 1, {1, 1, 9, 5}, {0, 0}, false},
      {"SRCCOPY scrolling the screen down", 0xCCCC, 3, {0, 20, 320, 240}, {0, 0}, false},
      {"SRCCOPY from another part of the screen", 0xCCCC, 3, {0, 130, 320, 240}, {0, 0}, true},
  };
  for (const Case& c : cases) {
    for (bool stage : {true, false}) {
      StagingRig r;
      PDEV* p = r.rig.pdev();
      p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_BITBLT;
      if (!stage) p->aflDriverOptions[0] |= MPF0_DISABLE_DMACOPY;
      p->cjScratch = 16384;  // bands of 12 rows (6 when both sides are staged)
      Bitmap screenRef(320, 240, BMF_32BPP), offRef(320, 240, BMF_32BPP);
      r.rig.scramble(r.rig.primary(), screenRef, 5);
      r.rig.scramble(r.rig.second(), offRef, 6);
      SURFOBJ* src = c.source == 1   ? r.rig.offscreen()
                     : c.source == 2 ? offRef.so()
                     : c.source == 3 ? r.rig.screen()
                                     : nullptr;
      SURFOBJ* srcRef = c.source == 3 ? screenRef.so() : c.source ? offRef.so() : nullptr;
      r.rig.clear_stream();
      BRUSHOBJ solid{};
      solid.iSolidColor = 0x3C5A96;
      RECTL trg = c.trg, trgRef = c.trg;
      POINTL from = c.from, fromRef = c.from;
      ASSERT_TRUE(DrvBitBlt(r.rig.screen(), src, nullptr, nullptr, nullptr, &trg,
                            c.source ? &from : nullptr, nullptr, &solid, nullptr, c.rop4))
          << c.name;
      ASSERT_TRUE(EngBitBlt(screenRef.so(), srcRef, nullptr, nullptr, nullptr, &trgRef,
                            c.source ? &fromRef : nullptr, nullptr, &solid, nullptr, c.rop4));
      std::string why;
      EXPECT_TRUE(r.rig.same(r.rig.primary(), screenRef, &why)) << c.name << (stage ? " staged: " : ": ") << why;
      EXPECT_TRUE(r.rig.same(r.rig.second(), offRef, &why)) << c.name << ": source changed: " << why;
      // Staging shows as the engine's copies into the block; the caller's rectangle is unchanged.
      EXPECT_EQ(!r.rig.stream().empty(), stage && c.staged) << c.name;
      EXPECT_EQ(trg.top, c.trg.top) << c.name;
      EXPECT_EQ(from.y, c.from.y) << c.name;
    }
  }
}

// The bands reach the block through the PDEV's host-data slot, whatever the blit installer put there: a
// slot that records its calls sees every band of a staged fall-back, and with the slot empty nothing is
// staged and the fall-back still draws what the renderer draws.
std::vector<RECTL> g_hostDataBands;
void RecordingHostData(PDEV* p, ULONG ulSrcPitchOffset, POINTL ptlSrc, const RECTL* prclDst, ULONG ulDstPitch,
                       ULONG cjPixel, ULONG control) {
  g_hostDataBands.push_back(*prclDst);
  vBltHostData(p, ulSrcPitchOffset, ptlSrc, prclDst, ulDstPitch, cjPixel, control);
}

TEST(Staging, BandsGoThroughTheHostDataSlot) {
  for (bool slot : {true, false}) {
    SCOPED_TRACE(slot ? "a recording slot" : "no slot");
    StagingRig r;
    PDEV* p = r.rig.pdev();
    p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_BITBLT;
    p->cjScratch = 16384;  // bands of 12 rows of 1,280 bytes
    p->draw.HostDataBlt = slot ? DrawSlot(&RecordingHostData) : nullptr;
    g_hostDataBands.clear();
    Bitmap screenRef(320, 240, BMF_32BPP);
    r.rig.scramble(r.rig.primary(), screenRef, 9);
    r.rig.clear_stream();
    RECTL trg{0, 0, 320, 240}, trgRef = trg;
    ASSERT_TRUE(DrvBitBlt(r.rig.screen(), nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr,
                          nullptr, 0x5555));  // DSTINVERT: the target is read back
    ASSERT_TRUE(EngBitBlt(screenRef.so(), nullptr, nullptr, nullptr, nullptr, &trgRef, nullptr, nullptr, nullptr,
                          nullptr, 0x5555));
    std::string why;
    EXPECT_TRUE(r.rig.same(r.rig.primary(), screenRef, &why)) << why;
    if (slot) {
      ASSERT_EQ(g_hostDataBands.size(), 20u);  // 240 rows in bands of 12
      for (const RECTL& b : g_hostDataBands) {
        EXPECT_EQ(b.left, 0);
        EXPECT_EQ(b.top, 0);
        EXPECT_EQ(b.right, 320);
        EXPECT_EQ(b.bottom, 12);
      }
    } else {
      EXPECT_TRUE(r.rig.stream().empty()) << "nothing staged without the slot";
    }
  }
}

// A board that reads back in tiles (capability word 3 bit 3): each band goes to the block in tiles of the
// size the shared record keeps ("TrellinDMAWidth" x "TrellinDMAHeight"), column by column, and each tile is
// repeated "TrellinDMA2FBLoop" times into the second shared block; the staged fall-back still draws what
// the renderer draws.
TEST(Staging, ATiledBoardReadsBackInTilesAndRepeatsEachIntoTheSecondBlock) {
  StagingRig r;
  PDEV* p = r.rig.pdev();
  p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_BITBLT;
  p->cjScratch = 16384;  // bands of 12 rows of 1,280 bytes
  p->pCaps[3] |= 0x8;
  MP_SHARED_ADAPTER adapter{};
  adapter.ulTrellinDmaWidth = 100;
  adapter.ulTrellinDmaHeight = 20;
  adapter.ulTrellinDma2FbLoop = 2;
  p->pAdapter = &adapter;
  constexpr ULONG kSecondBlockAt = 0x1400000, kSecondBlockBytes = 0x40000;
  auto second = r.rig.chip().frame_buffer().part(kSecondBlockAt, kSecondBlockBytes);
  std::memset(second.cpu, 0, kSecondBlockBytes);
  p->aulSharedBlock2 = SHARED_BLOCK{second.cpu, kSecondBlockBytes, kSecondBlockAt};
  Bitmap screenRef(320, 240, BMF_32BPP);
  r.rig.scramble(r.rig.primary(), screenRef, 7);
  const std::vector<BYTE> before(r.rig.primary().cpu, r.rig.primary().cpu + 240 * r.rig.primary().pitch);
  r.rig.clear_stream();
  RECTL trg{0, 0, 320, 240}, trgRef = trg;
  ASSERT_TRUE(DrvBitBlt(r.rig.screen(), nullptr, nullptr, nullptr, nullptr, &trg, nullptr, nullptr, nullptr, nullptr,
                        0x5555));  // DSTINVERT: the target is read back
  ASSERT_TRUE(EngBitBlt(screenRef.so(), nullptr, nullptr, nullptr, nullptr, &trgRef, nullptr, nullptr, nullptr, nullptr,
                        0x5555));
  std::string why;
  EXPECT_TRUE(r.rig.same(r.rig.primary(), screenRef, &why)) << why;
  // Per band of 12 rows: tiles 100, 100, 100 and 20 wide, each a copy, its copy back and a repeat packet.
  ULONG copies = 0, repeats = 0;
  for (const auto& k : r.rig.packets()) {
    if (!k.command || k.code != 0x9B) continue;
    if (k.words.size() == 7) {
      ++copies;
      const ULONG size = k.words[6];
      EXPECT_LE(size >> 16, 100u);
      EXPECT_LE(size & 0xFFFF, 20u);
    } else {
      ++repeats;
      ASSERT_EQ(k.words.size(), 4u + 3 * 2) << "two repeats of one tile";
      EXPECT_EQ(k.words[3], ulMakePitchOffset(1280, kSecondBlockAt));
      EXPECT_EQ(k.words[4], k.words[7]);
    }
  }
  EXPECT_EQ(copies, 20u * 4 * 2);
  EXPECT_EQ(repeats, 20u * 4);
  // The second block holds the last band as it was read: the screen's rows 228-239 before the inversion.
  r.rig.idle();
  for (LONG y = 0; y < 12; ++y)
    ASSERT_EQ(std::memcmp(second.cpu + y * 1280, before.data() + (228 + y) * r.rig.primary().pitch, 320 * 4), 0)
        << "row " << y;
  p->pAdapter = nullptr;
}

// DrvAlphaBlend's fall-back stages its source rectangle as DrvBitBlt's stages its point: whichever side is
// in video memory goes through the block band by band (the other side's rectangle following the bands),
// and the blend equals the renderer's on plain bitmaps, staged or not.
TEST(Staging, AnAlphaBlendFallBackStagesItsSourceRectangle) {
  struct Case {
    const char* name;
    bool dstVideo, srcVideo;
    BYTE alpha;
    bool perPixel;
    RECTL dst, src;
  } cases[] = {
      {"onto the screen from a bitmap: the target staged", true, false, 128, false, {3, 5, 303, 221}, {7, 2, 307, 218}},
      {"onto a bitmap from video memory: source staged", false, true, 77, false, {1, 9, 311, 200}, {4, 0, 314, 191}},
      {"between video surfaces: both staged", true, true, 200, false, {0, 0, 320, 240}, {0, 0, 320, 240}},
      {"per-pixel alpha onto the screen", true, false, 255, true, {10, 20, 290, 230}, {0, 4, 280, 214}},
  };
  for (const Case& c : cases) {
    for (bool stage : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (stage ? ", staged" : ", not staged"));
      StagingRig r;
      PDEV* p = r.rig.pdev();
      p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_ALPHABLEND;  // every blend is the graphics engine's
      if (!stage) p->aflDriverOptions[0] |= MPF0_DISABLE_DMACOPY;
      p->cjScratch = 16384;  // bands of 12 rows (6 when both sides are staged)
      Bitmap screenRef(320, 240, BMF_32BPP), offRef(320, 240, BMF_32BPP);
      Bitmap plainDst(320, 240, BMF_32BPP), plainSrc(320, 240, BMF_32BPP);
      r.rig.scramble(r.rig.primary(), screenRef, 21);
      r.rig.scramble(r.rig.second(), offRef, 22);
      for (LONG y = 0; y < 240; ++y)
        for (LONG x = 0; x < 320; ++x) {
          plainDst.set(x, y, screenRef.get(x, y));
          plainSrc.set(x, y, offRef.get(x, y));
        }
      SURFOBJ* dst = c.dstVideo ? r.rig.screen() : plainDst.so();
      SURFOBJ* src = c.srcVideo ? r.rig.offscreen() : plainSrc.so();
      Bitmap dstRef(320, 240, BMF_32BPP);
      for (LONG y = 0; y < 240; ++y)
        for (LONG x = 0; x < 320; ++x) dstRef.set(x, y, screenRef.get(x, y));
      BLENDOBJ bo{{AC_SRC_OVER, 0, c.alpha, BYTE(c.perPixel ? AC_SRC_ALPHA : 0)}}, boRef = bo;
      RECTL d = c.dst, sr = c.src, dRef = c.dst, sRef = c.src;
      r.rig.clear_stream();
      ASSERT_TRUE(DrvAlphaBlend(dst, src, nullptr, nullptr, &d, &sr, &bo));
      ASSERT_TRUE(EngAlphaBlend(dstRef.so(), offRef.so(), nullptr, nullptr, &dRef, &sRef, &boRef));
      std::string why;
      if (c.dstVideo) {
        EXPECT_TRUE(r.rig.same(r.rig.primary(), dstRef, &why)) << why;
      } else {
        r.rig.idle();
        for (LONG y = 0; y < 240 && why.empty(); ++y)
          for (LONG x = 0; x < 320 && why.empty(); ++x)
            if (plainDst.get(x, y) != dstRef.get(x, y)) why = std::to_string(x) + "," + std::to_string(y);
        EXPECT_EQ(why, "") << "first difference";
      }
      if (c.srcVideo) {
        EXPECT_TRUE(r.rig.same(r.rig.second(), offRef, &why)) << "source changed: " << why;
      }
      EXPECT_EQ(!r.rig.stream().empty(), stage) << "the engine's copies into the block";
      EXPECT_TRUE(d.left == c.dst.left && d.top == c.dst.top && d.right == c.dst.right && d.bottom == c.dst.bottom);
      EXPECT_TRUE(sr.left == c.src.left && sr.top == c.src.top && sr.right == c.src.right && sr.bottom == c.src.bottom);
    }
  }
}

// A block of 8 KB (the registry's "WmDmaCopyBufferSize" as the memory manager gave it) with screens 1,280
// pixels wide: a row of 5,120 bytes fits the block but not half of it, so a fall-back that reads both sides
// would have bands of no rows. Such a fall-back runs unstaged, the target alone in one-row bands, and both
// draw what the renderer draws.
TEST(Staging, AnEightKilobyteBlockFallsBackUnstagedWhereABandWouldBeEmpty) {
  constexpr LONG kWidth = 1280, kHeight = 40;
  struct Case {
    const char* name;
    bool blend;
    ULONG rop4;
    bool staged;
  } cases[] = {
      {"SRCINVERT between video surfaces: both would be staged", false, 0x6666, false},
      {"DSTINVERT: the target alone, one row a band", false, 0x5555, true},
      {"a blend between video surfaces", true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StagingRig r(kWidth, kHeight, 8192);
    PDEV* p = r.rig.pdev();
    ASSERT_EQ(p->cjScratch, 8192u);
    p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_BITBLT | MPF0_DISABLE_DRV_ALPHABLEND;
    Bitmap screenRef(kWidth, kHeight, BMF_32BPP), offRef(kWidth, kHeight, BMF_32BPP);
    r.rig.scramble(r.rig.primary(), screenRef, 31);
    r.rig.scramble(r.rig.second(), offRef, 32);
    r.rig.clear_stream();
    RECTL trg{0, 0, kWidth, kHeight}, trgRef = trg;
    if (c.blend) {
      RECTL src = trg, srcRef = trg;
      BLENDOBJ bo{{AC_SRC_OVER, 0, 150, 0}}, boRef = bo;
      ASSERT_TRUE(DrvAlphaBlend(r.rig.screen(), r.rig.offscreen(), nullptr, nullptr, &trg, &src, &bo));
      ASSERT_TRUE(EngAlphaBlend(screenRef.so(), offRef.so(), nullptr, nullptr, &trgRef, &srcRef, &boRef));
    } else {
      POINTL from{0, 0}, fromRef{0, 0};
      ASSERT_TRUE(DrvBitBlt(r.rig.screen(), r.rig.offscreen(), nullptr, nullptr, nullptr, &trg, &from, nullptr, nullptr,
                            nullptr, c.rop4));
      ASSERT_TRUE(EngBitBlt(screenRef.so(), offRef.so(), nullptr, nullptr, nullptr, &trgRef, &fromRef, nullptr, nullptr,
                            nullptr, c.rop4));
    }
    std::string why;
    EXPECT_TRUE(r.rig.same(r.rig.primary(), screenRef, &why)) << why;
    EXPECT_EQ(!r.rig.stream().empty(), c.staged) << "the engine's copies into the block";
  }
}

}  // namespace

// The CPU blit loops and their 64-bit twins, the blit slots, the dither and the realized brush, and the
// tiling bracket of the command stream.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "gdi/testing.h"
#include "tq_blt.h"

namespace {

struct Image {
  LONG cx, cy, pitch;
  std::vector<BYTE> bytes;
  Image(LONG w, LONG h, unsigned bpp, unsigned seed) : cx(w), cy(h), pitch((w * LONG(bpp) + 7) / 8 + 5) {
    bytes.resize(std::size_t(pitch) * std::size_t(h));
    std::mt19937 rnd(seed);
    for (BYTE& b : bytes) b = BYTE(rnd());
  }
};

// Each twin gives the plain loop's bytes for rectangles of every remainder and offset.
TEST(Loops, TwinsEqualThePlainLoops) {
  struct Pairing {
    const char* name;
    PFN_BLT_LOOP plain, twin;
    unsigned src_bpp, dst_bpp;
  };
  const Pairing pairs[] = {
      {"copy 8", vCopyRect8, vCopyRect8Mmx, 8, 8},          {"copy 16", vCopyRect16, vCopyRect16Mmx, 16, 16},
      {"copy 24", vCopyRect24, vCopyRect24Mmx, 24, 24},     {"copy 32", vCopyRect32, vCopyRect32Mmx, 32, 32},
      {"xlate 8", vXlate8To8, vXlate8To8Mmx, 8, 8},         {"xlate 16", vXlate8To16, vXlate8To16Mmx, 8, 16},
      {"xlate 24", vXlate8To24, vXlate8To24Mmx, 8, 24},     {"xlate 32", vXlate8To32, vXlate8To32Mmx, 8, 32},
      {"to 1 from 16", vXlate16To1, vXlate16To1Mmx, 16, 1},
  };
  std::vector<ULONG> table(256);
  std::mt19937 rnd(1);
  for (ULONG& t : table) t = rnd();
  for (const Pairing& p : pairs)
    for (LONG w : {1, 3, 7, 8, 9, 15, 17, 33})
      for (LONG x0 : {0, 1, 5}) {
        SCOPED_TRACE(::testing::Message() << p.name << " width " << w << " at " << x0);
        Image src(64, 6, p.src_bpp, 2);
        Image a(64, 6, p.dst_bpp, 3), b = a;
        p.plain(a.bytes.data(), src.bytes.data(), a.pitch, src.pitch, 2, 1, x0, 1, x0 + w, 5, table.data());
        p.twin(b.bytes.data(), src.bytes.data(), b.pitch, src.pitch, 2, 1, x0, 1, x0 + w, 5, table.data());
        EXPECT_EQ(a.bytes, b.bytes);
      }
}

// Copies and translations against a pixel-by-pixel reading of the formats.
TEST(Loops, TranslationsFollowTheTable) {
  std::vector<ULONG> table(256);
  for (ULONG i = 0; i < 256; ++i) table[i] = 0xA1B2C300 | i;
  Image src(16, 3, 8, 4);
  Image dst(16, 3, 24, 5);
  const Image before = dst;
  vXlate8To24(dst.bytes.data(), src.bytes.data(), dst.pitch, src.pitch, 3, 0, 2, 1, 13, 3, table.data());
  for (LONG y = 0; y < 3; ++y)
    for (LONG x = 0; x < 16; ++x) {
      const BYTE* d = &dst.bytes[std::size_t(y * dst.pitch + x * 3)];
      const BYTE* o = &before.bytes[std::size_t(y * before.pitch + x * 3)];
      if (y >= 1 && x >= 2 && x < 13) {
        const ULONG v = table[src.bytes[std::size_t((y - 1) * src.pitch + 3 + x - 2)]];
        EXPECT_EQ(d[0] | d[1] << 8 | d[2] << 16, v & 0xFFFFFF) << x << "," << y;
      } else {
        EXPECT_EQ(std::memcmp(d, o, 3), 0) << x << "," << y;
      }
    }
  // 4 bpp: an odd source x starts with a low nibble.
  const BYTE nibbles[2] = {0x12, 0x34};
  ULONG out[3] = {};
  std::vector<ULONG> t4(16);
  for (ULONG i = 0; i < 16; ++i) t4[i] = 100 + i;
  vXlate4To32(out, nibbles, 12, 2, 1, 0, 0, 0, 3, 1, t4.data());
  EXPECT_EQ(out[0], 102u);
  EXPECT_EQ(out[1], 103u);
  EXPECT_EQ(out[2], 104u);
}

// Conversions to 1 bpp change exactly the bits of the range, also inside one byte.
TEST(Loops, ConversionToOneBitTouchesOnlyItsBits) {
  struct Case {
    LONG left, right;
  };
  for (Case c : {Case{3, 6}, Case{0, 8}, Case{5, 21}, Case{8, 9}, Case{7, 8}}) {
    SCOPED_TRACE(::testing::Message() << c.left << ".." << c.right);
    const ULONG white = 0xFFFF;
    std::vector<USHORT> src(32, USHORT(white));
    src[1] = 0x1234;  // the second pixel of the range differs
    BYTE dst[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    ULONG table[1] = {white};
    vXlate16To1(dst, src.data(), 4, 64, 0, 0, c.left, 0, c.right, 1, table);
    for (LONG x = 0; x < 32; ++x) {
      const bool bit = (dst[x >> 3] >> (7 - (x & 7))) & 1;
      const bool old = (0x5A >> (7 - (x & 7))) & 1;
      const bool want = x >= c.left && x < c.right ? (x - c.left != 1) : old;
      EXPECT_EQ(bit, want) << x;
    }
  }
}

TEST(Loops, SmallConversions) {
  // 5-6-5 to 8-8-8: red field 16 -> 132, green 32 -> 130, white stays white.
  const USHORT px[2] = {USHORT(16 << 11 | 32 << 5), 0xFFFF};
  ULONG out[2] = {};
  vConvert565To8888(out, px, 8, 4, 0, 0, 0, 0, 2, 1);
  EXPECT_EQ(out[0], (132u << 16) | (130u << 8));
  EXPECT_EQ(out[1], 0xFFFFFFu);
  // 24 to 32 bpp, top byte 0.
  const BYTE rgb[6] = {1, 2, 3, 4, 5, 6};
  vCopy24To32(out, rgb, 8, 6, 0, 0, 0, 0, 2, 1);
  EXPECT_EQ(out[0], 0x030201u);
  EXPECT_EQ(out[1], 0x060504u);
  // Pointer masks: opaque, transparent, and an inverting pixel refused.
  const BYTE andMask[1] = {0x40}, xorMask[1] = {0x80}, xorBoth[1] = {0x40};
  const ULONG colours[2] = {0x111111, 0x222222};
  ULONG argb[3] = {};
  EXPECT_TRUE(bMonoMaskToArgb(argb, andMask, xorMask, 12, 1, 0, 0, 0, 0, 3, 1, colours));
  EXPECT_EQ(argb[0], 0xFF222222u);
  EXPECT_EQ(argb[1], 0u);
  EXPECT_EQ(argb[2], 0xFF111111u);
  EXPECT_FALSE(bMonoMaskToArgb(argb, andMask, xorBoth, 12, 1, 0, 0, 0, 0, 3, 1, colours));
  // The mode table in binary-coded decimal.
  const BYTE table[8] = {0x08, 0x00, 0x06, 0x00, 0x12, 0x80, 0x10, 0x24};
  EXPECT_TRUE(bModeInBcdTable(table, 8, 1280, 1024));
  EXPECT_TRUE(bModeInBcdTable(table, 8, 800, 600));
  EXPECT_FALSE(bModeInBcdTable(table, 7, 1280, 1024));  // a partial entry is not read
  EXPECT_FALSE(bModeInBcdTable(table, 8, 1024, 768));
}

// The slots by bytes per pixel: twins only where they may run.
TEST(Slots, TwinsOnlyWhereAllowed) {
  struct Case {
    ULONG cj;
    ULONG options;
    ULONG status;
    bool twins;
  };
  const Case cases[] = {{1, 0, 0, true},
                        {2, 0, 0, true},
                        {3, 0, 0, true},
                        {4, 0, 0, true},
                        {4, MPF0_DISABLE_MMX, 0, false},
                        {2, 0, PDEV_SPLIT_COLUMNS, false},
                        {2, 0, PDEV_SPLIT_ROWS, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cj << " bytes, options " << c.options << " status " << c.status);
    auto p = std::make_unique<PDEV>();
    std::memset(p.get(), 0, sizeof(PDEV));
    p->cjPixel = c.cj;
    p->aflDriverOptions[0] = c.options | OPT1_NO_SCRATCH;
    p->flStatus = c.status;
    EXPECT_TRUE(bInitBltFuncs(p.get()));
    auto isTwin = [](PFN_DRAW f) { return bIsMmxLoop(reinterpret_cast<PFN_BLT_LOOP>(f)) != 0; };
    EXPECT_EQ(isTwin(p->draw.CopyRect), c.twins);
    EXPECT_EQ(isTwin(p->draw.Xlate8), c.twins);
    EXPECT_EQ(isTwin(p->draw.CopyBytes), c.twins);
    EXPECT_FALSE(isTwin(p->draw.CopyRectNoMmx));
    EXPECT_FALSE(isTwin(p->draw.Xlate8NoMmx));
    EXPECT_EQ(isTwin(p->draw.ConvertTo1), c.twins && c.cj == 2);
    EXPECT_NE(p->draw.Xlate4, nullptr);
    EXPECT_EQ(p->psoScratch, nullptr);
  }
  // Outside 1..4 bytes only the host-data and byte-copy slots are set.
  auto p = std::make_unique<PDEV>();
  std::memset(p.get(), 0, sizeof(PDEV));
  p->cjPixel = 5;
  p->aflDriverOptions[0] = OPT1_NO_SCRATCH;
  bInitBltFuncs(p.get());
  EXPECT_NE(p->draw.HostDataBlt, nullptr);
  EXPECT_NE(p->draw.CopyBytes, nullptr);
  EXPECT_EQ(p->draw.CopyRect, nullptr);
  EXPECT_EQ(p->draw.ConvertTo1, nullptr);
}

// The ordered dither and the monochrome dither.
TEST(Brushes, Dithers) {
  BYTE pattern[64];
  vDitherColor8(0xFFFFFF, pattern);
  for (BYTE b : pattern) EXPECT_EQ(b, 0xFF);
  vDitherColor8(0x000000, pattern);
  for (BYTE b : pattern) EXPECT_EQ(b, 0x00);
  // A mid grey mixes vertices; every byte is one of the sixteen vertex indices and the pattern holds more
  // than one.
  vDitherColor8(0x606060, pattern);
  const std::vector<BYTE> vertices = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xF8,
                                      0x07, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  bool mixed = false;
  for (BYTE b : pattern) {
    EXPECT_NE(std::find(vertices.begin(), vertices.end(), b), vertices.end());
    mixed |= b != pattern[0];
  }
  EXPECT_TRUE(mixed);
  ULONG rows[8];
  vDitherMono(0x000000, rows);
  for (ULONG r : rows) EXPECT_EQ(r, 0u);
  vDitherMono(0xFFFFFF, rows);
  for (ULONG r : rows) EXPECT_EQ(r, 0xFFu);
  ULONG out[64];
  EXPECT_EQ(DrvDitherColor(nullptr, DM_DEFAULT, 0xFFFFFF, out), DCR_DRIVER);
  EXPECT_EQ(out[0], 0xFFu);
}

// Realization: a pattern not 8 x 8 refused; 1-bpp rows kept or bit-reversed by the capability bit.
TEST(Brushes, RealizedPatterns) {
  sim::nt::Kernel kernel;
  sim::gdi::Engine engine;
  auto p = std::make_unique<PDEV>();
  std::memset(p.get(), 0, sizeof(PDEV));
  p->cjPixel = 4;
  p->ulFormat = BMF_32BPP;
  std::vector<ULONG> buf(128);
  auto* rb = reinterpret_cast<RBRUSH*>(buf.data());
  sim::gdi::testing::Bitmap big(16, 16, BMF_32BPP);
  EXPECT_EQ(cjRealizedBrush(p.get(), big.so(), 0), 0u);
  EXPECT_FALSE(bRealizeBrushInto(p.get(), rb, big.so(), nullptr, 0));
  sim::gdi::testing::Bitmap mono(8, 8, BMF_1BPP);
  for (LONG y = 0; y < 8; ++y) mono.row(y)[0] = BYTE(0x80 >> y | 0x01);
  ULONG colours[2] = {7, 9};
  XLATEOBJ xo{};
  xo.flXlate = XO_TABLE;
  xo.cEntries = 2;
  xo.pulXlate = colours;
  ULONG caps[8] = {};
  p->pCaps = caps;
  for (bool reversed : {false, true}) {
    caps[2] = reversed ? 0x8 : 0;
    ASSERT_TRUE(bRealizeBrushInto(p.get(), rb, mono.so(), &xo, 0));
    EXPECT_EQ(rb->iStart, -2);
    EXPECT_EQ(cBrushDwords(rb), 4u);
    EXPECT_EQ(pulBrushDwords(rb)[0], 7u);  // background, foreground, then the rows
    EXPECT_EQ(pulBrushDwords(rb)[1], 9u);
    EXPECT_EQ(rb->flMask, 0xFFFFFF0Fu);
    const BYTE* rows = reinterpret_cast<const BYTE*>(rb->aulData);
    EXPECT_EQ(rows[1], reversed ? 0x82 : 0x41);
  }
  // A colour pattern of the device's format: 64 pixels, 64 data dwords.
  sim::gdi::testing::Bitmap colour(8, 8, BMF_32BPP);
  colour.set(3, 2, 0x123456);
  ASSERT_TRUE(bRealizeBrushInto(p.get(), rb, colour.so(), nullptr, 0));
  EXPECT_EQ(cBrushDwords(rb), 64u);
  EXPECT_EQ(rb->aulData[2 * 8 + 3], 0x123456u);
  EXPECT_EQ(rb->flMask, 0xFFFFFFAFu);
}

// The tiling bracket: tiled surfaces other than the primary get a request each (at most three), released
// in reverse order; a refused request is not held.
std::vector<std::pair<char, ULONG>> g_tiling;
ULONG g_refuse = 0;
ULONG SetTiling(CMM_CLIENT*, CMM_TILING_REQUEST* r) {
  g_tiling.push_back({'s', r->hSurface});
  return r->hSurface == g_refuse ? 1 : 0;
}
ULONG ReleaseTiling(CMM_CLIENT*, CMM_TILING_REQUEST* r) {
  g_tiling.push_back({'r', r->hSurface});
  return 0;
}

TEST(Stream, TilingBracketHoldsAndReleasesInReverse) {
  const MM_BINDING saved = g_mm;
  g_mm.apfn[CMMQS_ID_CMM_SET_SURFACE_TILING] = reinterpret_cast<PVOID>(&SetTiling);
  g_mm.apfn[CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS] = reinterpret_cast<PVOID>(&ReleaseTiling);
  auto p = std::make_unique<PDEV>();
  std::memset(p.get(), 0, sizeof(PDEV));
  ALLOC_RECORD a[5] = {};
  SURF primary{};
  primary.pAlloc = &a[0];
  p->pPrimary = &primary;
  for (ULONG i = 0; i < 5; ++i) {
    a[i].hSurface = 10 + i;
    a[i].flFlags = i == 3 ? 0 : (i % 2 ? ALLOC_TILED_1 : ALLOC_TILED_2);
    a[i].ulTileMode = i;
  }
  g_refuse = 14;
  for (ULONG i = 0; i < 5; ++i) vTileBracketAdd(p.get(), &a[i]);  // primary, 11, 12, linear, 14 refused
  EXPECT_EQ(p->cTileHeld, 2u);
  vTileBracketRelease(p.get());
  const std::vector<std::pair<char, ULONG>> want = {{'s', 11}, {'s', 12}, {'s', 14}, {'r', 12}, {'r', 11}};
  EXPECT_EQ(g_tiling, want);
  EXPECT_EQ(p->cTileHeld, 0u);
  for (const CMM_TILING_REQUEST& r : p->aTileRequest) EXPECT_EQ(r.hSurface, 0u);
  g_mm = saved;
}

// Engine-write tracking: only surfaces that track engine writes are marked; a wait retires the mark.
TEST(Stream, EngineWriteTracking) {
  auto p = std::make_unique<PDEV>();
  std::memset(p.get(), 0, sizeof(PDEV));
  p->ulIdleCount = 5;
  ALLOC_RECORD tracked{}, plain{};
  tracked.flFlags = ALLOC_ENGINE_TRACKED;
  vTrackEngineWrite(p.get(), &plain);
  EXPECT_EQ(p->flStatus & PDEV_ENGINE_BUSY, 0u);
  vTrackEngineWrite(p.get(), &tracked);
  EXPECT_NE(p->flStatus & PDEV_ENGINE_BUSY, 0u);
  EXPECT_TRUE(bEngineWrotePending(p.get(), &tracked));
  ++p->ulIdleCount;  // what an idle wait does
  EXPECT_FALSE(bEngineWrotePending(p.get(), &tracked));
  EXPECT_EQ(ulRowsPerPacket(p.get(), 8, 4), 0u);  // no limit: no rows
  p->ulPacketLimit = 100;
  EXPECT_EQ(ulRowsPerPacket(p.get(), 8, 4), 23u);
  EXPECT_EQ(ulRowsPerPacket(p.get(), 100, 1), 0u);
}

}  // namespace

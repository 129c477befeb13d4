// The built-in modes as the layer walks and asks for them, validation, and the flat-panel fitting.
#include <cstring>
#include <set>
#include <tuple>

#include "gco_kit.h"

namespace gco_test {
namespace {

GCO_CRTC_TIMING Timing(USHORT flags, USHORT ht, USHORT hd, USHORT hss, USHORT hsw, USHORT vt, USHORT vd, USHORT vss,
                       USHORT vsw, USHORT clock) {
  return {flags, ht, hd, hss, hsw, vt, vd, vss, vsw, clock, 0, 0, 0, 0, {0, 0}};
}

bool Same(const GCO_CRTC_TIMING& a, const GCO_CRTC_TIMING& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A controller state as the builder leaves it for these slots (two controllers, the ROM's PLL).
class Modes : public EnabledTest {};

TEST_F(Modes, TheTableIsSortedCompleteAndHoldsTheGivenRows) {
  struct Given {
    ULONG w, h, r;
    GCO_CRTC_TIMING t;
  } given[] = {
      {640, 480, 60, {0xC, 800, 640, 656, 96, 525, 480, 490, 2, 2518, 1, 1, 8, 8, {0, 0}}},
      {800, 600, 60, Timing(0, 1056, 800, 840, 128, 628, 600, 601, 4, 4000)},
      {1024, 768, 60, Timing(0xC, 1344, 1024, 1048, 136, 806, 768, 771, 6, 6500)},
      {1024, 768, 43, Timing(0x2, 1264, 1024, 1032, 176, 817, 768, 768, 4, 4490)},
      {1280, 1024, 60, Timing(0, 1688, 1280, 1328, 112, 1066, 1024, 1025, 3, 10800)},
      {1280, 1024, 85, Timing(0, 1728, 1280, 1344, 160, 1072, 1024, 1025, 3, 15750)},
  };
  for (const Given& g : given) {
    DAL_MODE m{0, g.w, g.h, 32, g.r};
    GCO_CRTC_TIMING t{};
    ASSERT_TRUE(p.gco.GetModeTiming(s, 0, &m, &t)) << g.w << "x" << g.h << "@" << g.r;
    EXPECT_TRUE(Same(t, g.t)) << g.w << "x" << g.h << "@" << g.r;
  }
  // The published monitor timing where one exists, else the coordinated timing (a check of the latter).
  DAL_MODE m1920{0, 1920, 1200, 32, 60};
  GCO_CRTC_TIMING t{};
  ASSERT_TRUE(p.gco.GetModeTiming(s, 0, &m1920, &t));
  EXPECT_TRUE(Same(t, Timing(0x4, 2592, 1920, 2056, 200, 1245, 1200, 1203, 6, 19325)));
  // Double-scanned low resolutions: half the 640-wide timing horizontally, output lines vertically.
  DAL_MODE m320{0, 320, 240, 8, 60};
  ASSERT_TRUE(p.gco.GetModeTiming(s, 0, &m320, &t));
  EXPECT_TRUE(Same(t, {0xD, 400, 320, 328, 48, 525, 480, 490, 2, 1259, 0, 0, 8, 8, {0, 0}}));

  std::set<std::tuple<ULONG, ULONG, ULONG>> seen;
  ULONG largestW = 0, minRefresh = 1000, maxRefresh = 0;
  for (ULONG i = 0; i < GCO_MODE_ROWS; ++i) {
    const DAL_MODE& m = GCO_MODE_TABLE[i].Mode;
    seen.insert({m.ulWidth, m.ulHeight, m.ulRefreshRate});
    largestW = std::max(largestW, m.ulWidth);
    minRefresh = std::min(minRefresh, m.ulRefreshRate);
    maxRefresh = std::max(maxRefresh, m.ulRefreshRate);
    EXPECT_EQ((GCO_MODE_TABLE[i].Timing.usFlags & GCO_TIMING_DOUBLE_SCAN) != 0, m.ulWidth == 320 || m.ulWidth == 400);
  }
  EXPECT_EQ(seen.size(), GCO_MODE_ROWS) << "every row a mode of its own";
  EXPECT_EQ(GCO_MODE_TABLE[0].Mode.ulWidth, 320u);
  EXPECT_EQ(GCO_MODE_TABLE[0].Mode.ulHeight, 200u);
  EXPECT_EQ(GCO_MODE_TABLE[GCO_MODE_ROWS - 1].Mode.ulWidth, 4096u);
  EXPECT_EQ(GCO_MODE_TABLE[GCO_MODE_ROWS].Mode.ulWidth, 0u) << "the end row";
  EXPECT_TRUE(seen.count({3840, 2400, 13}) && seen.count({2048, 3072, 60}));
  EXPECT_EQ(minRefresh, 13u);
  EXPECT_EQ(maxRefresh, 200u);
}

TEST_F(Modes, EnumModesGivesEveryRowAtThreeDepths) {
  DAL_MODE m{};
  std::vector<DAL_MODE> all;
  for (ULONG position = 0; p.gco.EnumModes(s, &m, 1, position); ++position) all.push_back(m);
  ASSERT_EQ(all.size(), 3 * GCO_MODE_ROWS);
  // 640x480 at 60 Hz three times (8, 16, 32 bits) before the next row.
  ULONG at = 0;
  while (!(all[at].ulWidth == 640 && all[at].ulHeight == 480 && all[at].ulRefreshRate == 60)) ++at;
  for (ULONG bpp : {8, 16, 32}) {
    EXPECT_EQ(all[at].ulWidth, 640u);
    EXPECT_EQ(all[at].ulRefreshRate, 60u);
    EXPECT_EQ(all[at++].ulBitsPerPixel, bpp);
  }
  EXPECT_EQ(all[at].ulRefreshRate, 67u);
  EXPECT_EQ(all[at].ulBitsPerPixel, 8u);
  // Position 0 starts again; a controller the object does not have gets nothing.
  ASSERT_TRUE(p.gco.EnumModes(s, &m, 0, 0));
  EXPECT_EQ(m.ulWidth, 320u);
  EXPECT_EQ(m.ulBitsPerPixel, 8u);
  EXPECT_FALSE(p.gco.EnumModes(s, &m, 2, 0));
  // Rows above the walk's clock limit are skipped.
  s->Modes.ulMaxClock = 2518;
  ULONG count = 0;
  for (ULONG position = 0; p.gco.EnumModes(s, &m, 0, position); ++position) {
    ++count;
    const GCO_TIMING_ENTRY* row = nullptr;
    ASSERT_TRUE(bGCOFindMode(&m, &row));
    EXPECT_LE(row->Timing.usPixelClock, 2518) << m.ulWidth << "x" << m.ulHeight << "@" << m.ulRefreshRate;
  }
  EXPECT_GT(count, 0u);
  EXPECT_LT(count, 3 * GCO_MODE_ROWS);
}

TEST_F(Modes, LookupTimingAndValidation) {
  DAL_MODE m{0, 1024, 768, 24, 60};
  EXPECT_FALSE(p.gco.IsModeInModeTable(s, &m)) << "24 bits per pixel is never in the table";
  m.ulBitsPerPixel = 32;
  EXPECT_TRUE(p.gco.IsModeInModeTable(s, &m));
  m.ulRefreshRate = 59;
  EXPECT_FALSE(p.gco.IsModeInModeTable(s, &m));
  GCO_CRTC_TIMING t = Timing(0, 1, 2, 3, 4, 5, 6, 7, 8, 9);
  EXPECT_FALSE(p.gco.GetModeTiming(s, 0, nullptr, &t)) << "a null mode";
  EXPECT_EQ(t.usHTotal, 1) << "left as given";
  m.ulRefreshRate = 60;
  EXPECT_FALSE(p.gco.GetModeTiming(s, 2, &m, &t)) << "a controller the object does not have";

  const GCO_CRTC_TIMING good = Timing(0, 1344, 1024, 1048, 136, 806, 768, 771, 6, 6500);
  struct Case {
    const char* what;
    ULONG bpp, width, feature4;
    bool timed;
    GCO_CRTC_TIMING t;
    BOOL valid;
  } cases[] = {
      {"32 bits without a timing", 32, 4096, 0, false, {}, TRUE},
      {"24 bits", 24, 1024, 0, false, {}, FALSE},
      {"wider than 2048 on a chip that cannot", 8, 2560, 0x8000, false, {}, FALSE},
      {"2048 on that chip", 16, 2048, 0x8000, false, {}, TRUE},
      {"a sane timing within the clock limit", 32, 1024, 0, true, good, TRUE},
      {"htotal 8199", 32, 1024, 0, true, Timing(0, 8199, 1024, 1048, 136, 806, 768, 771, 6, 6500), TRUE},
      {"htotal 8200", 32, 1024, 0, true, Timing(0, 8200, 1024, 1048, 136, 806, 768, 771, 6, 6500), FALSE},
      {"vtotal 4096", 32, 1024, 0, true, Timing(0, 1344, 1024, 1048, 136, 4096, 768, 771, 6, 6500), TRUE},
      {"vtotal 4097", 32, 1024, 0, true, Timing(0, 1344, 1024, 1048, 136, 4097, 768, 771, 6, 6500), FALSE},
      {"a sync width of 7", 32, 1024, 0, true, Timing(0, 1344, 1024, 1048, 7, 806, 768, 771, 6, 6500), FALSE},
      {"a front porch of 7", 32, 1024, 0, true, Timing(0, 1344, 1024, 1031, 136, 806, 768, 771, 6, 6500), FALSE},
      {"a display wider than 2048 on that chip", 32, 1024, 0x8000, true,
       Timing(0, 2700, 2560, 2600, 32, 806, 768, 771, 6, 6500), FALSE},
      {"a clock above the ROM's pixel PLL", 32, 1024, 0, true,
       Timing(0, 1344, 1024, 1048, 136, 806, 768, 771, 6, 40001), FALSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s->Header.aulFeature[3] = c.feature4;
    DAL_MODE mode{0, c.width, 768, c.bpp, 60};
    GCO_CRTC_TIMING t2 = c.t;
    EXPECT_EQ(p.gco.ValidateMode(s, 0, &mode, c.timed ? &t2 : nullptr), c.valid);
  }
  s->Header.aulFeature[3] = 0;
  DAL_MODE mode{0, 1024, 768, 32, 60};
  GCO_CRTC_TIMING t2 = good;
  EXPECT_FALSE(p.gco.ValidateMode(s, 2, &mode, &t2)) << "controller 2";
  // The ROM's pixel PLL reference differs from the adapter's: the default of that reference, and 27 MHz
  // has none.
  struct Ref {
    ULONG reference;
    USHORT clock;
    BOOL valid;
  } refs[] = {{1432, 23500, TRUE}, {1432, 23501, FALSE}, {2863, 23180, TRUE},
              {2950, 23600, TRUE}, {2950, 23601, FALSE}, {2700, 6500, TRUE}};
  for (const Ref& r : refs) {
    s->Start.AdapterInfo.ulReferenceClock = r.reference;
    GCO_CRTC_TIMING t3 = good;
    t3.usPixelClock = r.clock;
    EXPECT_EQ(p.gco.ValidateMode(s, 0, &mode, &t3), r.valid) << r.reference << " " << r.clock;
  }
  s->Start.AdapterInfo.ulReferenceClock = 2700;
  s->RomPll.usReference1 = 1432;
  GCO_CRTC_TIMING t4 = good;
  EXPECT_FALSE(p.gco.ValidateMode(s, 0, &mode, &t4)) << "27 MHz with another ROM reference refuses every timed mode";
  EXPECT_TRUE(p.gco.ValidateMode(s, 0, &mode, nullptr));
}

TEST_F(Modes, ReducedBlankingLookup) {
  DAL_MODE m{0, 1600, 1200, 32, 60};
  GCO_CRTC_TIMING t = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 16200);
  EXPECT_FALSE(bGCOFindTableTiming(&m, &t, 16500, FALSE));
  EXPECT_EQ(t.usPixelClock, 16200) << "within the limit: unchanged";
  EXPECT_TRUE(bGCOFindTableTiming(&m, &t, 15000, FALSE));
  EXPECT_TRUE(Same(t, Timing(0x8, 1760, 1600, 1648, 32, 1235, 1200, 1203, 4, 13025)));
  // 1920x1200: without the walk the 60 Hz row, with it the lowest-clock row of that size.
  DAL_MODE w{0, 1920, 1200, 32, 60};
  GCO_CRTC_TIMING a = Timing(0, 2592, 1920, 2056, 200, 1245, 1200, 1203, 6, 19325), b = a;
  ASSERT_TRUE(bGCOFindTableTiming(&w, &a, 16500, FALSE));
  EXPECT_EQ(a.usPixelClock, 15400);
  ASSERT_TRUE(bGCOFindTableTiming(&w, &b, 16500, TRUE));
  EXPECT_EQ(b.usPixelClock, 12775);
  EXPECT_EQ(b.usVTotal, 1229);
  // A row whose clock is above the timing's does not replace it; a mode the table lacks is not found.
  GCO_CRTC_TIMING low = Timing(0, 1700, 1600, 1620, 32, 1210, 1200, 1201, 3, 12000);
  EXPECT_FALSE(bGCOFindTableTiming(&m, &low, 11000, FALSE));
  EXPECT_EQ(low.usPixelClock, 12000);
  DAL_MODE absent{0, 1280, 1024, 32, 60};
  GCO_CRTC_TIMING x = Timing(0, 1688, 1280, 1328, 112, 1066, 1024, 1025, 3, 10800);
  EXPECT_FALSE(bGCOFindTableTiming(&absent, &x, 10000, TRUE));
}

TEST_F(Modes, FittingToTheTransmitterClock) {
  GCO_TMDS_LIMITS l{16500, 32, 64, 32, 128, 1, 28, 3, 32, 600};
  // 1600x1200 at 60 Hz (standard blanking, 16200) under a limit of 15000: the blanking shrinks at
  // constant refresh until the clock fits, never below the minima.
  GCO_CRTC_TIMING t = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 16200);
  l.usMaxClock = 15000;
  ASSERT_TRUE(bGCOFitTimingToClock(&t, &l));
  EXPECT_LE(t.usPixelClock, 15000);
  EXPECT_GE(t.usHTotal - t.usHDisplay, l.usMinHBlank);
  EXPECT_GE(t.usHSyncWidth, l.usMinHSyncWidth);
  EXPECT_GE(t.usHSyncStart - t.usHDisplay, l.usMinHFrontPorch);
  EXPECT_GE(t.usHTotal - t.usHSyncStart - t.usHSyncWidth, l.usMinHBackPorch);
  EXPECT_GE(t.usVTotal - t.usVSyncStart - t.usVSyncWidth, l.usMinVBackPorch);
  const ULONG refresh = ULONG(std::uint64_t(t.usPixelClock) * 100000 / (ULONG(t.usHTotal) * t.usVTotal));
  EXPECT_NEAR(refresh, 600, 2) << "the refresh stays (0.1 Hz)";
  // A limit no blanking reaches: the sync and the front porch end at their minima, the back porch is
  // kept, and the clock does not fit.
  GCO_CRTC_TIMING u = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 16200);
  l.usMaxClock = 9000;
  EXPECT_FALSE(bGCOFitTimingToClock(&u, &l));
  EXPECT_EQ(u.usHSyncWidth, l.usMinHSyncWidth);
  EXPECT_EQ(u.usHSyncStart - u.usHDisplay, l.usMinHFrontPorch);
  EXPECT_EQ(u.usHTotal - u.usHSyncStart - u.usHSyncWidth, 2160 - 1664 - 192);
  EXPECT_GT(u.usPixelClock, 9000);
  // A back porch below its minimum is made up from the sync first.
  GCO_CRTC_TIMING b = Timing(0, 1840, 1600, 1640, 160, 1250, 1200, 1201, 3, 16000);
  l.usMaxClock = 13000;
  bGCOFitTimingToClock(&b, &l);
  EXPECT_GE(b.usHTotal - b.usHSyncStart - b.usHSyncWidth, l.usMinHBackPorch);
  // Already within the limit: untouched.
  GCO_CRTC_TIMING v = Timing(0, 1344, 1024, 1048, 136, 806, 768, 771, 6, 6500);
  const GCO_CRTC_TIMING v0 = v;
  l.usMaxClock = 16500;
  EXPECT_TRUE(bGCOFitTimingToClock(&v, &l));
  EXPECT_TRUE(Same(v, v0));

  // Lowering the refresh to the clock, not below the minimum refresh.
  GCO_CRTC_TIMING r = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 20250);  // 75 Hz
  l.usMaxClock = 16200;
  vGCOReduceRefreshToClock(&r, &l);
  EXPECT_EQ(r.usPixelClock, 16200);
  r.usPixelClock = 20250;
  l.usMaxClock = 10000;
  vGCOReduceRefreshToClock(&r, &l);
  EXPECT_EQ(r.usPixelClock, 16200) << "60.0 Hz is the minimum";
  // The minimum timing, with and without the lowered refresh.
  GCO_CRTC_TIMING m = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 20250);
  vGCOUseMinimumTiming(&m, &l, TRUE, TRUE);
  EXPECT_EQ(m.usHTotal, 1600 + 128);
  EXPECT_EQ(m.usHSyncStart, 1600 + 32);
  EXPECT_EQ(m.usHSyncWidth, 32);
  EXPECT_EQ(m.usVTotal, 1200 + 32);
  EXPECT_EQ(m.usPixelClock, ULONG(1728) * 1232 * 600 / 100000);
  GCO_CRTC_TIMING k = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 20250);
  vGCOUseMinimumTiming(&k, &l, TRUE, FALSE);
  EXPECT_EQ(k.usPixelClock, ULONG(1728) * 1232 * 750 / 100000) << "the refresh kept";
  GCO_CRTC_TIMING n = Timing(0, 2160, 1600, 1664, 192, 1250, 1200, 1201, 3, 20250);
  vGCOUseMinimumTiming(&n, &l, FALSE, FALSE);
  EXPECT_EQ(n.usHTotal, 2160);
  EXPECT_EQ(n.usPixelClock, 16200) << "only the refresh lowered";
}

}  // namespace
}  // namespace gco_test

// The built-in mode table: 343 modes from 320x200 to 4096x1536, sorted by width, height and refresh.
// A mode takes its published monitor timing where one exists (the rows below) and otherwise the
// coordinated video timing of standard blanking; the 320 and 400 wide modes are double-scanned from the
// 640 and 800 wide timings (horizontal values and clock halved, vertical values as output lines). The
// table is generated, sorted and checked at compile time.
#include <array>

#include "gco/gco.h"

namespace {

// Turns a list of sizes and refresh rates into finished CRTC timings while compiling. Build walks
// kSizes in order and asks Timing, or DoubleScan for the 320 and 400 wide sizes, for each rate;
// Timing searches kPublished and falls back to the formula in Cvt. The result is one array closed
// by a zero row, and static assertions then test its row count, its order, the plausibility of its
// rows and the formula itself. A new mode therefore needs its place in the sort order of kSizes
// and a matching GCO_MODE_ROWS. The reduced-blanking table at the end is written by hand and takes
// no part in these checks.
constexpr USHORT kHNeg = GCO_TIMING_HSYNC_NEGATIVE, kVNeg = GCO_TIMING_VSYNC_NEGATIVE;

// The key w, h, r is compared exactly by Timing, so a row here takes effect only for a size and
// rate that kSizes lists, or for twice a double-scanned size.
struct Published {
  USHORT w, h, r;
  GCO_CRTC_TIMING t;
};

// The argument order follows the way monitor timings are written, with the active size after the
// clock, and differs from the order of the structure. Borders may be left out and are then zero.
constexpr GCO_CRTC_TIMING T(USHORT flags, USHORT ht, USHORT hss, USHORT hsw, USHORT vt, USHORT vss, USHORT vsw,
                            USHORT clock, USHORT hd, USHORT vd, USHORT right = 0, USHORT left = 0, USHORT bottom = 0,
                            USHORT top = 0) {
  // Here the arguments are put into member order: the active size moves in behind each total.
  // Swapping two of them would still compile, since they share one type.
  return {flags, ht, hd, hss, hsw, vt, vd, vss, vsw, clock, right, left, bottom, top, {0, 0}};
}

// Published monitor timings (clock in 10 kHz; horizontal borders in 8-pixel characters).
constexpr Published kPublished[] = {
    {640, 350, 85, T(kVNeg, 832, 672, 64, 445, 382, 3, 3150, 640, 350)},
    {640, 400, 85, T(kHNeg, 832, 672, 64, 445, 401, 3, 3150, 640, 400)},
    {640, 480, 60, T(kHNeg | kVNeg, 800, 656, 96, 525, 490, 2, 2518, 640, 480, 1, 1, 8, 8)},
    {640, 480, 72, T(kHNeg | kVNeg, 832, 664, 40, 520, 489, 3, 3150, 640, 480, 1, 1, 8, 8)},
    {640, 480, 75, T(kHNeg | kVNeg, 840, 656, 64, 500, 481, 3, 3150, 640, 480)},
    {640, 480, 85, T(kHNeg | kVNeg, 832, 696, 56, 509, 481, 3, 3600, 640, 480)},
    {720, 400, 85, T(kHNeg, 936, 756, 72, 446, 401, 3, 3550, 720, 400)},
    {800, 600, 56, T(0, 1024, 824, 72, 625, 601, 2, 3600, 800, 600)},
    {800, 600, 60, T(0, 1056, 840, 128, 628, 601, 4, 4000, 800, 600)},
    {800, 600, 72, T(0, 1040, 856, 120, 666, 637, 6, 5000, 800, 600)},
    {800, 600, 75, T(0, 1056, 816, 80, 625, 601, 3, 4950, 800, 600)},
    {800, 600, 85, T(0, 1048, 832, 64, 631, 601, 3, 5625, 800, 600)},
    {848, 480, 60, T(0, 1088, 864, 112, 517, 486, 8, 3375, 848, 480)},
    {1024, 768, 43, T(GCO_TIMING_INTERLACED, 1264, 1032, 176, 817, 768, 4, 4490, 1024, 768)},
    {1024, 768, 60, T(kHNeg | kVNeg, 1344, 1048, 136, 806, 771, 6, 6500, 1024, 768)},
    {1024, 768, 70, T(kHNeg | kVNeg, 1328, 1048, 136, 806, 771, 6, 7500, 1024, 768)},
    {1024, 768, 75, T(0, 1312, 1040, 96, 800, 769, 3, 7875, 1024, 768)},
    {1024, 768, 85, T(0, 1376, 1072, 96, 808, 769, 3, 9450, 1024, 768)},
    {1152, 864, 75, T(0, 1600, 1216, 128, 900, 865, 3, 10800, 1152, 864)},
    {1280, 720, 60, T(0, 1650, 1390, 40, 750, 725, 5, 7425, 1280, 720)},
    {1280, 960, 60, T(0, 1800, 1376, 112, 1000, 961, 3, 10800, 1280, 960)},
    {1280, 960, 85, T(0, 1728, 1344, 160, 1011, 961, 3, 14850, 1280, 960)},
    {1280, 1024, 60, T(0, 1688, 1328, 112, 1066, 1025, 3, 10800, 1280, 1024)},
    {1280, 1024, 75, T(0, 1688, 1296, 144, 1066, 1025, 3, 13500, 1280, 1024)},
    {1280, 1024, 85, T(0, 1728, 1344, 160, 1072, 1025, 3, 15750, 1280, 1024)},
    {1360, 768, 60, T(0, 1792, 1424, 112, 795, 771, 6, 8550, 1360, 768)},
    {1366, 768, 60, T(0, 1792, 1436, 143, 798, 771, 3, 8550, 1366, 768)},
    {1600, 900, 60, T(0, 1800, 1624, 80, 1000, 901, 3, 10800, 1600, 900)},
    {1600, 1200, 60, T(0, 2160, 1664, 192, 1250, 1201, 3, 16200, 1600, 1200)},
    {1600, 1200, 70, T(0, 2160, 1664, 192, 1250, 1201, 3, 18900, 1600, 1200)},
    {1600, 1200, 75, T(0, 2160, 1664, 192, 1250, 1201, 3, 20250, 1600, 1200)},
    {1600, 1200, 85, T(0, 2160, 1664, 192, 1250, 1201, 3, 22950, 1600, 1200)},
    {1792, 1344, 60, T(kHNeg, 2448, 1920, 200, 1394, 1345, 3, 20475, 1792, 1344)},
    {1792, 1344, 75, T(kHNeg, 2456, 1888, 216, 1417, 1345, 3, 26100, 1792, 1344)},
    {1856, 1392, 60, T(kHNeg, 2528, 1952, 224, 1439, 1393, 3, 21825, 1856, 1392)},
    {1856, 1392, 75, T(kHNeg, 2560, 1984, 224, 1500, 1393, 3, 28800, 1856, 1392)},
    {1920, 1080, 60, T(0, 2200, 2008, 44, 1125, 1084, 5, 14850, 1920, 1080)},
    {1920, 1440, 60, T(kHNeg, 2600, 2048, 208, 1500, 1441, 3, 23400, 1920, 1440)},
    {1920, 1440, 75, T(kHNeg, 2640, 2064, 224, 1500, 1441, 3, 29700, 1920, 1440)},
};

// The modes of the table and their refresh rates.
struct Size {
  USHORT w, h;
  // Number of leading entries of rates in use. If it exceeds the rates listed, Build reads a zero
  // rate, and the division 1.0 / r in Cvt then stops the compilation.
  UCHAR count;
  UCHAR rates[17];
};
// The rate list shared by 640x480 and 800x600. The 1024x768 row has its own list because it holds
// 43 and lacks 56.
constexpr UCHAR R16[] = {50, 56, 60, 67, 70, 72, 75, 76, 85, 90, 100, 120, 140, 150, 160, 200};
// The order of the rows and of the rates within a row becomes the order of the finished table;
// Checked rejects a size or rate out of place.
constexpr Size kSizes[] = {
    {320, 200, 12, {56, 60, 70, 72, 75, 85, 90, 100, 120, 150, 160, 200}},
    {320, 240, 12, {56, 60, 70, 72, 75, 85, 90, 100, 120, 150, 160, 200}},
    {400, 300, 12, {56, 60, 70, 72, 75, 85, 90, 100, 120, 150, 160, 200}},
    {512, 384, 8, {60, 70, 72, 75, 85, 90, 100, 120}},
    {640, 350, 3, {60, 70, 85}},
    {640, 400, 8, {60, 70, 72, 75, 85, 90, 100, 120}},
    {640,
     480,
     16,
     {R16[0], R16[1], R16[2], R16[3], R16[4], R16[5], R16[6], R16[7], R16[8], R16[9], R16[10], R16[11], R16[12],
      R16[13], R16[14], R16[15]}},
    {720, 400, 3, {60, 70, 85}},
    {720, 480, 6, {50, 60, 70, 72, 75, 85}},
    {720, 576, 6, {50, 60, 70, 72, 75, 85}},
    {800, 480, 5, {50, 60, 70, 75, 85}},
    {800,
     600,
     16,
     {R16[0], R16[1], R16[2], R16[3], R16[4], R16[5], R16[6], R16[7], R16[8], R16[9], R16[10], R16[11], R16[12],
      R16[13], R16[14], R16[15]}},
    {848, 480, 5, {50, 60, 70, 75, 85}},
    {960, 600, 3, {60, 75, 85}},
    {1024, 480, 3, {60, 75, 85}},
    {1024, 600, 5, {50, 60, 70, 75, 85}},
    {1024, 768, 16, {43, 50, 60, 67, 70, 72, 75, 76, 85, 90, 100, 120, 140, 150, 160, 200}},
    {1088, 612, 1, {60}},
    {1152, 864, 12, {50, 60, 70, 72, 75, 85, 90, 100, 120, 140, 150, 160}},
    {1152, 870, 1, {75}},
    {1280, 600, 3, {60, 75, 85}},
    {1280, 720, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1280, 768, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1280, 800, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1280, 960, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1280, 1024, 14, {50, 60, 67, 70, 72, 75, 76, 85, 90, 100, 120, 140, 150, 160}},
    {1360, 768, 5, {50, 60, 70, 75, 85}},
    {1366, 768, 5, {50, 60, 70, 75, 85}},
    {1400, 1050, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1440, 900, 9, {50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1440, 1080, 5, {50, 60, 70, 75, 85}},
    {1600, 900, 5, {50, 60, 70, 75, 85}},
    {1600, 1024, 5, {50, 60, 70, 75, 85}},
    {1600, 1200, 11, {50, 60, 67, 70, 72, 75, 76, 85, 90, 100, 120}},
    {1680, 1050, 8, {50, 60, 70, 72, 75, 85, 90, 100}},
    {1792, 1344, 3, {60, 75, 85}},
    {1800, 1440, 2, {60, 70}},
    {1856, 1392, 3, {60, 75, 85}},
    {1920, 1080, 10, {30, 50, 60, 70, 72, 75, 85, 90, 100, 120}},
    {1920, 1200, 9, {30, 50, 60, 70, 72, 75, 85, 90, 100}},
    {1920, 1440, 8, {30, 50, 60, 70, 72, 75, 85, 90}},
    {2048, 1152, 4, {30, 50, 60, 75}},
    {2048, 1536, 8, {30, 40, 50, 60, 70, 72, 75, 85}},
    {2048, 3072, 5, {13, 30, 40, 50, 60}},
    {2560, 1600, 4, {30, 40, 50, 60}},
    {3200, 1200, 4, {30, 40, 50, 60}},
    {3200, 2400, 4, {13, 30, 40, 50}},
    {3840, 1200, 4, {30, 40, 50, 60}},
    {3840, 2400, 3, {13, 30, 40}},
    {4096, 1536, 4, {30, 40, 50, 60}},
};

// Vertical sync width of the coordinated video timing by aspect ratio.
constexpr ULONG CvtVSync(ULONG w, ULONG h) {
  // The aspect is compared by cross-multiplying, without rounding, so only exact ratios match:
  // 1360x768 is close to 16:9, but 12240 is not 12288, and it gets 10 lines.
  if (w * 3 == h * 4) return 4;
  if (w * 9 == h * 16) return 5;
  if (w * 10 == h * 16) return 6;
  if (w * 4 == h * 5 || (w == 1024 && h == 1280)) return 7;
  if (w * 9 == h * 15 || (w == 768 && h == 1280)) return 7;
  return 10;
}

// Coordinated video timing, standard blanking (no margins, progressive): minimum vertical sync plus back
// porch 550 us, front porch 3 lines, horizontal sync 8 %, blanking formula C' = 30, M' = 300, clock in
// 0.25 MHz steps; horizontal sync negative, vertical positive.
constexpr GCO_CRTC_TIMING Cvt(ULONG w, ULONG h, ULONG r) {
  // The width is cut to whole 8-pixel characters first, so 1366 is computed as 1360, and the
  // aspect test sees the cut width too.
  const ULONG hp = w / 8 * 8, vs = CvtVSync(hp, h);
  // Estimated line time: the frame less 550 us, spread over the active and front porch lines.
  // 1280x768 at 60 Hz gives (16666.7 - 550) / 771 = 20.90 us.
  const double period = ((1.0 / r) - 550e-6) / (h + 3) * 1e6;  // microseconds
  // Adding one after truncation keeps the interval above 550 us: 550 / 20.90 = 26.3 becomes 27
  // lines, for a total of 768 + 27 + 3 = 798.
  ULONG vsbp = ULONG(550.0 / period) + 1;
  // Leaves at least 6 lines of back porch behind the sync when lines are long. 640x350 at 60 Hz
  // needs only 13 lines for the time, but with a sync of 10 it gets 16.
  if (vsbp < vs + 6) vsbp = vs + 6;
  const ULONG vt = h + vsbp + 3;
  double duty = 30.0 - 300.0 * period / 1000.0;
  // Slow line rates would otherwise get too little blanking: 640x350 at 60 Hz comes to about 16.3
  // % and is raised to 20 %, which is 160 pixels.
  if (duty < 20) duty = 20;
  // The duty is a share of the whole line, hence the division by 100 - duty. Cutting to 16 pixels
  // keeps half the blanking a whole number of characters: 398.2 becomes 384 for 1280x768.
  const ULONG hb = ULONG(hp * duty / (100 - duty) / 16) * 16;
  const ULONG ht = hp + hb;
  // Rounded down to the clock step and stored in 10 kHz: 1664 / 20.90 = 79.60 MHz becomes 7950.
  // The USHORT it ends in holds up to 655.35 MHz.
  const ULONG clock = ULONG((ht / period) / 0.25) * 25;
  const ULONG hs = ULONG(0.08 * ht / 8) * 8;
  // The back porch takes half the blanking and the front porch what the sync leaves: 384 - 128 -
  // 192 = 64, so the sync starts at 1344.
  const ULONG hfp = hb - hs - hb / 2;
  return T(kHNeg, USHORT(ht), USHORT(hp + hfp), USHORT(hs), USHORT(vt), USHORT(h + 3), USHORT(vs), USHORT(clock),
           USHORT(hp), USHORT(h));
}

// The refresh rate must match exactly too: 1280x720 at 60 uses the published row, at 75 the
// formula.
constexpr GCO_CRTC_TIMING Timing(ULONG w, ULONG h, ULONG r) {
  for (const Published& p : kPublished)
    if (p.w == w && p.h == h && p.r == r) return p.t;
  return Cvt(w, h, r);
}

// A 320 or 400 wide mode: the timing of twice its size, horizontally halved; the vertical values stay
// in output lines (the scan doubles every line).
constexpr GCO_CRTC_TIMING DoubleScan(ULONG w, ULONG h, ULONG r) {
  // 320x240 at 60 starts from the published 640x480 row: total 800 becomes 400, sync start 656
  // becomes 328, and the vertical total stays 525.
  GCO_CRTC_TIMING t = Timing(2 * w, 2 * h, r);
  t.usFlags |= GCO_TIMING_DOUBLE_SCAN;
  t.usHTotal /= 2, t.usHDisplay /= 2, t.usHSyncStart /= 2, t.usHSyncWidth /= 2;
  // An odd clock rounds up: 5625 becomes 2813 for 400x300 at 85.
  t.usPixelClock = USHORT((t.usPixelClock + 1) / 2);
  // A border of one character has no whole half, so the horizontal borders are dropped; the
  // vertical ones stay, like the other line counts.
  t.usRightBorder = t.usLeftBorder = 0;
  return t;
}

constexpr std::size_t RowCount() {
  std::size_t n = 0;
  for (const Size& s : kSizes) n += s.count;
  return n;
}
// Build fills an array of fixed size, so this ties the sum of the counts to the constant: a
// surplus would overrun the array and a shortfall would leave zero rows before the end.
static_assert(RowCount() == GCO_MODE_ROWS, "the table holds 343 modes");

constexpr std::array<GCO_TIMING_ENTRY, GCO_MODE_ROWS + 1> Build() {
  std::array<GCO_TIMING_ENTRY, GCO_MODE_ROWS + 1> rows{};
  std::size_t n = 0;
  for (const Size& s : kSizes) {
    for (UCHAR i = 0; i < s.count; ++i) {
      const ULONG r = s.rates[i];
      const bool doubled = s.w == 320 || s.w == 400;
      rows[n].Timing = doubled ? DoubleScan(s.w, s.h, r) : Timing(s.w, s.h, r);
      // The mode keeps the size as listed, so a double-scanned row says 240 lines here while its
      // timing shows 480.
      rows[n].Mode = {0, s.w, s.h, 0, r};
      ++n;
    }
  }
  return rows;  // the last row stays zero: the end row
}

}  // namespace

// Being constexpr, the table is computed by the compiler, and the floating-point work of Cvt never
// runs in the driver.
constexpr std::array<GCO_TIMING_ENTRY, GCO_MODE_ROWS + 1> GCO_MODE_TABLE = Build();

namespace {

// The differences are taken as int, so a sync starting inside the active area gives a negative
// number and fails instead of wrapping.
constexpr bool Sane(const GCO_CRTC_TIMING& t) {
  return t.usHTotal && t.usVTotal && t.usHDisplay && t.usVDisplay && t.usHSyncWidth > 7 && t.usVSyncWidth &&
         int(t.usHSyncStart) - t.usRightBorder - t.usHDisplay > 7 &&
         int(t.usVSyncStart) - t.usBottomBorder - t.usVDisplay > 0;
}

constexpr bool Checked() {
  for (std::size_t i = 0; i < GCO_MODE_ROWS; ++i) {
    const DAL_MODE& m = GCO_MODE_TABLE[i].Mode;
    // The interlaced 1024x768 row starts its vertical sync on the last active line, as published.
    const GCO_CRTC_TIMING& t = GCO_MODE_TABLE[i].Timing;
    if ((!Sane(t) && !(t.usFlags & GCO_TIMING_INTERLACED)) || !t.usPixelClock) return false;
    if (i > 0) {
      const DAL_MODE& p = GCO_MODE_TABLE[i - 1].Mode;
      // The comparison is strict, so a duplicate mode fails as well as a misplaced one.
      const bool ordered = p.ulWidth < m.ulWidth || (p.ulWidth == m.ulWidth && p.ulHeight < m.ulHeight) ||
                           (p.ulWidth == m.ulWidth && p.ulHeight == m.ulHeight && p.ulRefreshRate < m.ulRefreshRate);
      if (!ordered) return false;
    }
  }
  return GCO_MODE_TABLE[GCO_MODE_ROWS].Mode.ulWidth == 0;
}
static_assert(Checked(),
              "every progressive row is sane, rows are sorted by width, height and refresh, the end row ends it");

// Published timings that the coordinated timing formula must reproduce (a check of the formula).
constexpr bool Same(const GCO_CRTC_TIMING& a, const GCO_CRTC_TIMING& b) {
  return a.usHTotal == b.usHTotal && a.usHSyncStart == b.usHSyncStart && a.usHSyncWidth == b.usHSyncWidth &&
         a.usVTotal == b.usVTotal && a.usVSyncStart == b.usVSyncStart && a.usVSyncWidth == b.usVSyncWidth &&
         a.usPixelClock == b.usPixelClock;
}
// These four sizes cover sync widths 7, 4 and 6; none of them reaches the 20 % blanking floor or
// the 6 line back porch minimum.
static_assert(Same(Cvt(1280, 768, 60), T(0, 1664, 1344, 128, 798, 771, 7, 7950, 1280, 768)));
static_assert(Same(Cvt(1400, 1050, 60), T(0, 1864, 1488, 144, 1089, 1053, 4, 12175, 1400, 1050)));
static_assert(Same(Cvt(1680, 1050, 60), T(0, 2240, 1784, 176, 1089, 1053, 6, 14625, 1680, 1050)));
static_assert(Same(Cvt(1920, 1200, 60), T(0, 2592, 2056, 200, 1245, 1203, 6, 19325, 1920, 1200)));

}  // namespace

// Reduced-blanking timings of large flat panels (vertical sync negative).
const GCO_TIMING_ENTRY GCO_RB_TIMING_TABLE[5] = {
    {T(kVNeg, 1760, 1648, 32, 1235, 1203, 4, 13025, 1600, 1200), {0, 1600, 1200, 0, 60}},
    {T(kVNeg, 1840, 1728, 32, 1080, 1053, 6, 11900, 1680, 1050), {0, 1680, 1050, 0, 60}},
    {T(kVNeg, 2080, 1968, 32, 1229, 1203, 6, 12775, 1920, 1200), {0, 1920, 1200, 0, 50}},
    {T(kVNeg, 2080, 1968, 32, 1235, 1203, 6, 15400, 1920, 1200), {0, 1920, 1200, 0, 60}},
    {{}, {0, 0, 0, 0, 0}},
};

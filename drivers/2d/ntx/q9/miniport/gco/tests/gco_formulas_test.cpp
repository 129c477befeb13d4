// The timing formulas against the published values of both standards, their detail records and the
// requests they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "gco/gco.h"

namespace {

struct Expect {
  ULONG flags, width, height, refresh;
  ULONG clock, hSyncStart, hSync, hTotal, vSyncStart, vSync, vTotal;  // 0: not published, not checked
};

// The formulas read nothing of the state but its presence.
ULONG gState[4];

void Check(decltype(GCO_INTERFACE::CalculateCvtTiming) formula, const Expect& e, ULONG clockSlack) {
  SCOPED_TRACE(testing::Message() << e.width << "x" << e.height << "@" << e.refresh << " flags " << e.flags);
  GCO_TIMING_REQUEST r{e.flags, e.width, e.height, 0, e.refresh};
  GCO_CRTC_TIMING t{};
  USHORT detail[GCO_GTF_DETAIL_WORDS] = {};
  ASSERT_EQ(formula(gState, &r, 0, detail, &t), 1u);
  EXPECT_NEAR(double(t.usPixelClock), double(e.clock), double(clockSlack));
  EXPECT_EQ(t.usHDisplay, e.width);
  EXPECT_EQ(t.usVDisplay, e.height);
  EXPECT_EQ(t.usHTotal, e.hTotal);
  EXPECT_EQ(t.usVTotal, e.vTotal);
  if (e.hSyncStart) {
    EXPECT_EQ(t.usHSyncStart, e.hSyncStart);
  }
  if (e.hSync) {
    EXPECT_EQ(t.usHSyncWidth, e.hSync);
  }
  if (e.vSyncStart) {
    EXPECT_EQ(t.usVSyncStart, e.vSyncStart);
  }
  if (e.vSync) {
    EXPECT_EQ(t.usVSyncWidth, e.vSync);
  }
}

TEST(Formulas, CoordinatedTimingsMatchThePublishedModes) {
  const Expect cases[] = {
      {0, 1920, 1080, 60, 17300, 2048, 200, 2576, 1083, 5, 1120},
      {0, 1024, 768, 60, 6350, 1072, 104, 1328, 771, 4, 798},
      {0, 1280, 1024, 60, 10900, 1360, 136, 1712, 1027, 7, 1063},
      {0, 1280, 800, 60, 8350, 1352, 128, 1680, 803, 6, 831},
      // Reduced blanking: blank 160, sync 32, front porch 48.
      {GCO_FORMULA_REDUCED, 1920, 1080, 60, 13850, 1968, 32, 2080, 1083, 5, 1111},
      {GCO_FORMULA_REDUCED, 1920, 1200, 60, 15400, 1968, 32, 2080, 1203, 6, 1235},
      {GCO_FORMULA_REDUCED, 1680, 1050, 60, 11900, 1728, 32, 1840, 1053, 6, 1080},
      {GCO_FORMULA_REDUCED, 1440, 900, 60, 8875, 1488, 32, 1600, 903, 6, 926},
      {GCO_FORMULA_REDUCED, 1280, 800, 60, 7100, 1328, 32, 1440, 803, 6, 823},
  };
  for (const Expect& e : cases) Check(ulGCOCalculateCvtTiming, e, 0);
  GCO_TIMING_REQUEST r{0, 1024, 768, 0, 60};
  GCO_CRTC_TIMING t{};
  USHORT detail[GCO_CVT_DETAIL_WORDS + 1] = {};
  detail[GCO_CVT_DETAIL_WORDS] = 0xBEEF;
  ASSERT_EQ(ulGCOCalculateCvtTiming(gState, &r, 0, detail, &t), 1u);
  EXPECT_EQ(detail[0], 62u);
  EXPECT_EQ(detail[GCO_CVT_DETAIL_WORDS], 0xBEEFu);  // exactly 31 words
  EXPECT_EQ(t.usFlags, 0u);
}

// Every field of the coordinated timings, standard and reduced blanking, from 640x480 to 2048x1536, against
// the reference generator's modelines. They agree but for the generator's own roundings and choices:
// - the horizontal sync: both end it in the middle of the blank; the object makes it 8 % of the total
//   rounded down to a cell, the generator starts it at the next cell above the end less 8 %, a whole cell
//   up when that already lies on one, so its sync may be a cell narrower;
// - the reduced-blanking clock: the object takes the asked field rate times the total lines and pixels,
//   the generator the total pixels over the estimated line period, up to one 0.25 MHz step lower;
// - the 15:9 modes (1280x768): 7 sync lines here, the generator knows no 15:9 and takes 10;
// - the sync polarities: the object's are both positive (flags 0), the generator's the standard's.
struct CvtReference {
  bool reduced;
  ULONG width, height, refresh, clock;
  ULONG hDisplay, hSyncStart, hSyncEnd, hTotal, vDisplay, vSyncStart, vSyncEnd, vTotal;
  int hNegative, vNegative;
};
constexpr CvtReference kCvtReference[] = {
#include "cvt_reference.inc"
};

TEST(Formulas, CoordinatedTimingsMatchTheReferenceGenerator) {
  for (const CvtReference& m : kCvtReference) {
    SCOPED_TRACE(testing::Message() << m.width << "x" << m.height << "@" << m.refresh << (m.reduced ? " reduced" : ""));
    GCO_TIMING_REQUEST r{m.reduced ? GCO_FORMULA_REDUCED : 0u, m.width, m.height, 0, m.refresh};
    GCO_CRTC_TIMING t{};
    ASSERT_EQ(ulGCOCalculateCvtTiming(gState, &r, 0, nullptr, &t), 1u);
    if (m.reduced) {
      EXPECT_GE(t.usPixelClock, m.clock);
      EXPECT_LE(t.usPixelClock, m.clock + 25);
    } else {
      EXPECT_EQ(t.usPixelClock, m.clock);
    }
    EXPECT_EQ(t.usHDisplay, m.hDisplay);
    EXPECT_EQ(t.usHSyncStart + t.usHSyncWidth, m.hSyncEnd);
    if (m.reduced) {
      EXPECT_EQ(t.usHSyncWidth, 32u);
    } else {
      EXPECT_EQ(t.usHSyncWidth, m.hTotal * 8 / 100 / 8 * 8) << "8 % of the total, to a cell";
    }
    const ULONG refWidth = m.hSyncEnd - m.hSyncStart;
    EXPECT_TRUE(t.usHSyncWidth == refWidth || t.usHSyncWidth == refWidth + 8) << refWidth;
    EXPECT_EQ(t.usHTotal, m.hTotal);
    EXPECT_EQ(t.usVDisplay, m.vDisplay);
    EXPECT_EQ(t.usVSyncStart, m.vSyncStart);
    const bool fifteenNine = m.width * 9 == m.height * 15;
    EXPECT_EQ(t.usVSyncWidth, fifteenNine ? 7u : m.vSyncEnd - m.vSyncStart);
    EXPECT_EQ(t.usVTotal, m.vTotal);
    EXPECT_EQ(t.usFlags, 0u);
  }
}

TEST(Formulas, GeneralizedTimingsMatchThePublishedModes) {
  const Expect cases[] = {
      {0, 1024, 768, 60, 6411, 1080, 104, 1344, 769, 3, 795},
      {0, 1920, 1080, 60, 17280, 0, 0, 2576, 1081, 3, 1118},
      {0, 800, 600, 60, 3822, 832, 80, 1024, 601, 3, 622},
  };
  for (const Expect& e : cases) Check(ulGCOCalculateGtfTiming, e, 1);
  // The line-rate input: 1024x768 at the line rate the vertical input reaches gives the same totals.
  GCO_TIMING_REQUEST r{GCO_FORMULA_HFREQ, 1024, 768, 0, 48};
  GCO_CRTC_TIMING t{};
  USHORT detail[GCO_GTF_DETAIL_WORDS + 1] = {};
  detail[GCO_GTF_DETAIL_WORDS] = 0xBEEF;
  ASSERT_EQ(ulGCOCalculateGtfTiming(gState, &r, 0, detail, &t), 1u);
  EXPECT_EQ(t.usVTotal, 795u);
  EXPECT_EQ(t.usHTotal, 1344u);
  EXPECT_NEAR(double(t.usPixelClock), 1344 * 48 / 10.0, 1.0);
  EXPECT_EQ(t.usFlags, GCO_TIMING_HSYNC_NEGATIVE | GCO_TIMING_VSYNC_NEGATIVE);
  EXPECT_EQ(detail[0], 110u);
  EXPECT_EQ(detail[GCO_GTF_DETAIL_WORDS], 0xBEEFu);
}

TEST(Formulas, MarginsWidenTheTotalsAndFillTheBorders) {
  // 1.8 % of 768 lines is 13.8: the coordinated timings take the whole part, the generalized the nearest.
  for (auto [formula, top] : {std::pair{&ulGCOCalculateCvtTiming, 13u}, {&ulGCOCalculateGtfTiming, 14u}}) {
    GCO_TIMING_REQUEST plain{0, 1024, 768, 0, 60}, framed{GCO_FORMULA_MARGINS, 1024, 768, 0, 60};
    GCO_CRTC_TIMING a{}, b{};
    ASSERT_EQ(formula(gState, &plain, 0, nullptr, &a), 1u);
    ASSERT_EQ(formula(gState, &framed, 0, nullptr, &b), 1u);
    EXPECT_EQ(b.usLeftBorder, 16u);   // 1.8 % of 1024, to a cell
    EXPECT_EQ(b.usTopBorder, top);
    EXPECT_EQ(b.usHDisplay, 1024u);
    EXPECT_GT(b.usHTotal, a.usHTotal);
    EXPECT_GT(b.usVTotal, a.usVTotal);
    EXPECT_GE(b.usHSyncStart - a.usHSyncStart, 32);
    EXPECT_EQ(b.usVSyncStart, 768u + 2 * top + (formula == &ulGCOCalculateCvtTiming ? 3u : 1u));
  }
}

TEST(Formulas, RequestsWithoutASizeOrRateOrBeyondTheFieldsAreRefused) {
  const GCO_TIMING_REQUEST bad[] = {
      {0, 0, 768, 0, 60}, {0, 1024, 0, 0, 60}, {0, 1024, 768, 0, 0},
      {0, 60000, 40000, 0, 60},  // totals beyond 16 bits
      {0, 1024, 768, 0, 999},    // a field period shorter than the sync interval
      {GCO_FORMULA_HFREQ, 1024, 768, 0, 999},
  };
  for (auto formula : {ulGCOCalculateCvtTiming, ulGCOCalculateGtfTiming}) {
    for (const GCO_TIMING_REQUEST& r : bad) {
      GCO_CRTC_TIMING t;
      std::memset(&t, 0xA5, sizeof t);
      USHORT detail[GCO_GTF_DETAIL_WORDS];
      std::memset(detail, 0xA5, sizeof detail);
      GCO_TIMING_REQUEST copy = r;
      EXPECT_EQ(formula(gState, &copy, 0, detail, &t), 0u) << r.ulWidth << "x" << r.ulHeight << "@" << r.ulRefresh;
      EXPECT_EQ(t.usHTotal, 0xA5A5u);
      EXPECT_EQ(detail[0], 0xA5A5u);
    }
    GCO_TIMING_REQUEST r{0, 1024, 768, 0, 60};
    GCO_CRTC_TIMING t{};
    EXPECT_EQ(formula(gState, nullptr, 0, nullptr, &t), 0u);
    EXPECT_EQ(formula(gState, &r, 0, nullptr, nullptr), 0u);
    EXPECT_EQ(formula(nullptr, &r, 0, nullptr, &t), 0u);
  }
}

}  // namespace

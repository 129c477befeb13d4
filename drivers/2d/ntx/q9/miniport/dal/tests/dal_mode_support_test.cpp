// Display mode support: the standard-timing rule, the monitor range with its pixel-clock tolerance,
// CRTs without EDID and their low-resolution substitutes, panel limits, the TMDS limit, HDTV modes, the
// display timing and its sources, the built-in television timings and the display-option bits.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kModeSupportCrt = 0, kModeSupportLcd = 2, kDfp = 4;

// The CRT-style timing of a mode (the EDID builder's), as a display object would give it.
BOOL RealTiming(const DAL_MODE& m, GCO_CRTC_TIMING* t) {
  const sim::hw::DetailedTiming d = sim::hw::TimingFor(m.ulWidth, m.ulHeight, m.ulRefreshRate ? m.ulRefreshRate : 60);
  *t = GCO_CRTC_TIMING{};
  t->usHDisplay = d.hactive;
  t->usHTotal = static_cast<USHORT>(d.hactive + d.hblank);
  t->usVDisplay = d.vactive;
  t->usVTotal = static_cast<USHORT>(d.vactive + d.vblank);
  t->usPixelClock = static_cast<USHORT>(d.pixel_clock_10khz);
  return TRUE;
}

std::vector<UCHAR> EdidListing(std::initializer_list<std::array<ULONG, 3>> standard, bool digital = false,
                               ULONG established = 0) {
  sim::hw::EdidBuilder b;
  b.digital(digital).established(established);
  for (const auto& s : standard) b.standard(s[0], s[1], s[2]);
  return b.build();
}

class DalModeSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) {
      d.caps_b |= GDO_B_MODE_TIMING;
      d.mode_timing = RealTiming;
    }
    // The controller object gives timings too, for modes no display has one of its own for.
    K().controller.s |= GCO_S_GET_MODE_TIMING;
    K().controller.mode_timing = [](ULONG, const DAL_MODE& m, GCO_CRTC_TIMING* t) { return RealTiming(m, t); };
    FakeDisplay dfp = MakeDisplay("KITDFP", DAL_DISPLAY_DFP);
    dfp.caps_b |= GDO_B_MODE_TIMING;
    dfp.mode_timing = RealTiming;
    K().displays.push_back(dfp);
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  BOOL Supports(ULONG display, DAL_MODE m) { return bDALIsModeSupportedByDisplay(layer.inst(), display, &m, 0); }
  Layer layer;
};

TEST_F(DalModeSupport, TheStandardTimingRule) {
  DAL_INSTANCE* inst = Init();
  DAL_EDID e13{}, e12{};
  e13.ulVersion = 0x103;
  e12.ulVersion = 0x102;
  DAL_MONITOR_INFO none{};
  const UCHAR aspect0[2] = {0x81, 0x00}, aspect1[2] = {0x81, 0x40}, empty[2] = {0x01, 0x01};
  const UCHAR uxga[2] = {0xA9, 0x40}, big[2] = {0xC1, 0x40};  // 1600 x 1200, 1792 x 1344 at 60
  struct Case {
    const DAL_EDID* edid;
    const UCHAR* pair;
    DAL_MODE mode;
    ULONG options;
    BOOL answer;
  };
  const Case cases[] = {
      {&e13, aspect1, Mode(1280, 960, 0, 60), 0, TRUE},
      {&e12, aspect0, Mode(1280, 1280, 0, 60), 0, TRUE},
      {&e13, aspect0, Mode(1280, 800, 0, 60), 0, TRUE},
      {&e13, aspect0, Mode(1280, 1280, 0, 60), 0, FALSE},
      {&e13, empty, Mode(1280, 960, 0, 60), 0, FALSE},
      {&e13, aspect1, Mode(1280, 960, 0, 75), 0, FALSE},
      {&e13, aspect1, Mode(1280, 960, 0, 75), DAL_STD_ANY_REFRESH, TRUE},
      {&e13, uxga, Mode(1920, 1200, 0, 60), DAL_STD_LARGER_SIZES, FALSE},  // wider than the pair
      {&e13, big, Mode(1680, 1050, 0, 60), DAL_STD_LARGER_SIZES, TRUE},    // smaller, above 1600 x 1024
      {&e13, big, Mode(1680, 1050, 0, 60), 0, FALSE},
      {&e13, big, Mode(1600, 1200, 0, 60), DAL_STD_LARGER_SIZES, FALSE},  // not above 1600
      // Range fallback without range limits: a CRT below the pair's refresh and above 42 Hz.
      {&e13, aspect1, Mode(1280, 960, 0, 50), DAL_STD_RANGE_FALLBACK, TRUE},
      {&e13, aspect1, Mode(1280, 960, 0, 40), DAL_STD_RANGE_FALLBACK, FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bDALStandardTimingMatches(inst, c.edid, c.pair, &none, DAL_DISPLAY_CRT, &c.mode, c.options), c.answer)
        << c.mode.ulWidth << "x" << c.mode.ulHeight << "@" << c.mode.ulRefreshRate << " options " << c.options;
  EXPECT_FALSE(bDALStandardTimingMatches(inst, &e13, aspect1, &none, DAL_DISPLAY_DFP, &cases[11].mode,
                                         DAL_STD_RANGE_FALLBACK));  // the fallback is for CRTs
}

TEST_F(DalModeSupport, ThePixelClockLimitHasATwoPercentTolerance) {
  // A monitor range of 50-85 Hz, 30-110 kHz, 100 MHz; the CRT's timing carries the clock asked for.
  ULONG clock = 0;
  K().displays[0].mode_timing = [&clock](const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    RealTiming(m, t);
    t->usPixelClock = static_cast<USHORT>(clock);
    return TRUE;
  };
  DAL_INSTANCE* inst = Init();
  DAL_MONITOR_INFO info{};
  info.ulFlags = DAL_MONITOR_RANGE_LIMITS;
  info.ulMinVRate = 50;
  info.ulMaxVRate = 85;
  info.ulMinHRate = 30;
  info.ulMaxHRate = 110;
  info.ulMaxPixelClock = 10000;
  const DAL_MODE m = Mode(1280, 1024, 0, 75);
  struct Case {
    ULONG clock;
    bool noMaxRule;
    ULONG quirk;
    ULONG answer;
  };
  for (const Case& c :
       {Case{10200, false, 0, DAL_RANGE_INSIDE}, Case{10201, false, 0, DAL_RANGE_OUTSIDE},
        Case{10201, true, 0, DAL_RANGE_INSIDE}, Case{10201, false, DAL_MONITOR_PIXEL_CLOCK_FREE, DAL_RANGE_INSIDE}}) {
    clock = c.clock;
    vDALSetRule(inst, DALRULE_DONOTUSEEDIDMAXPIXCLK, c.noMaxRule);
    info.ulFlags = DAL_MONITOR_RANGE_LIMITS | c.quirk;
    EXPECT_EQ(ulDALCheckMonitorRange(inst, DAL_DISPLAY_CRT, &info, &m), c.answer) << c.clock;
  }
  vDALSetRule(inst, DALRULE_DONOTUSEEDIDMAXPIXCLK, false);
  clock = 9000;
  const DAL_MODE slow = Mode(1280, 1024, 0, 45);
  EXPECT_EQ(ulDALCheckMonitorRange(inst, DAL_DISPLAY_CRT, &info, &slow), DAL_RANGE_OUTSIDE);
  // Range-limit modes: inside, 50-85 Hz, not low resolution.
  EXPECT_TRUE(bDALRangeLimitsAllowMode(inst, &info, DAL_DISPLAY_CRT, &m));
  const DAL_MODE low = Mode(1280, 1024, 0, 75, DALMODE_LOW_RESOLUTION);
  EXPECT_FALSE(bDALRangeLimitsAllowMode(inst, &info, DAL_DISPLAY_CRT, &low));
  info.ulFlags = 0;
  EXPECT_EQ(ulDALCheckMonitorRange(inst, DAL_DISPLAY_CRT, &info, &m), DAL_RANGE_NONE);
  info.ulFlags = DAL_MONITOR_RANGE_LIMITS;
  vDALSetRule(inst, DALRULE_DISABLEMONITORRANGELIMIT, true);
  EXPECT_EQ(ulDALCheckMonitorRange(inst, DAL_DISPLAY_CRT, &info, &m), DAL_RANGE_NONE);
}

TEST_F(DalModeSupport, CrtsWithoutAndWithEdid) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    const char* what;
    DAL_MODE mode;
    BOOL answer;
  };
  // No EDID and no rule: up to 1600 x 1200 above 42 and up to 60 Hz.
  for (const Case& c :
       {Case{"1600x1200@60", Mode(1600, 1200, 32, 60), TRUE}, Case{"1600x1200@75", Mode(1600, 1200, 32, 75), FALSE},
        Case{"1920x1440@60", Mode(1920, 1440, 32, 60), FALSE}, Case{"800x600@40", Mode(800, 600, 32, 40), FALSE}})
    EXPECT_EQ(Supports(kModeSupportCrt, c.mode), c.answer) << c.what;
  vDALSetRule(inst, DALRULE_RESTRICTNONDDCCRTTO640x480, true);
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(800, 600, 32, 60)));
  EXPECT_TRUE(Supports(kModeSupportCrt, Mode(640, 480, 32, 60)));
  vDALSetRule(inst, DALRULE_RESTRICTNONDDCCRTTO640x480, false);
  vDALSetRule(inst, DALRULE_ALLOWNONDDCCRTALLMODESUPTO1024x768, true);
  EXPECT_TRUE(Supports(kModeSupportCrt, Mode(1024, 768, 32, 85)));
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(1152, 864, 32, 60)));
  vDALSetRule(inst, DALRULE_ALLOWNONDDCCRTALLMODESUPTO1024x768, false);

  // An EDID listing 1280 x 1024 and 1024 x 768 at 75 Hz, and 640 x 480 at 72.
  GiveEdid(inst, kModeSupportCrt, EdidListing({{1280, 1024, 75}, {1024, 768, 75}, {640, 480, 72}}));
  for (const Case& c : {Case{"listed", Mode(1280, 1024, 32, 75), TRUE},
                        Case{"640x480@60 skips every check", Mode(640, 480, 32, 60), TRUE},
                        Case{"1152x864 needs both", Mode(1152, 864, 32, 75), TRUE},
                        Case{"1280x960 needs both", Mode(1280, 960, 32, 75), TRUE},
                        Case{"320x200 as 640x480", Mode(320, 200, 32, 72), TRUE},
                        Case{"640x400 as 640x480", Mode(640, 400, 32, 72), TRUE},
                        Case{"320x240 as 640x480", Mode(320, 240, 32, 72), TRUE},
                        Case{"320x200 at another rate", Mode(320, 200, 32, 85), FALSE},
                        Case{"not listed", Mode(1600, 1200, 32, 75), FALSE},
                        Case{"large desktop", Mode(2560, 1024, 32, 75, DALMODE_LARGE_DESKTOP), FALSE}})
    EXPECT_EQ(Supports(kModeSupportCrt, c.mode), c.answer) << c.what;
  // The largest accepted values are kept in the monitor information.
  const DAL_MONITOR_INFO info = inst->aDisplays[kModeSupportCrt].MonitorInfo;
  EXPECT_EQ(info.ulLargestWidth, 1280u);
  EXPECT_EQ(info.ulLargestRefresh, 75u);
  // They grow with each mode at least as wide and as high as they are: 1600 x 1200 after 1280 x 1024.
  GiveEdid(inst, kModeSupportCrt, EdidListing({{1600, 1200, 60}, {1280, 1024, 60}}));
  ASSERT_TRUE(Supports(kModeSupportCrt, Mode(1280, 1024, 32, 60)));
  ASSERT_TRUE(Supports(kModeSupportCrt, Mode(1600, 1200, 32, 60)));
  EXPECT_EQ(inst->aDisplays[kModeSupportCrt].MonitorInfo.ulLargestWidth, 1600u);
  EXPECT_EQ(inst->aDisplays[kModeSupportCrt].MonitorInfo.ulLargestHeight, 1200u);
  // Without 1024 x 768 the EDID does not carry 1152 x 864.
  GiveEdid(inst, kModeSupportCrt, EdidListing({{1280, 1024, 75}}));
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(1152, 864, 32, 75)));
  // Low resolution at 60 Hz under its rule.
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(320, 200, 32, 60)));
  vDALSetRule(inst, DALRULE_ALLOWLOWRESAT60FORDDCCRT, true);
  EXPECT_TRUE(Supports(kModeSupportCrt, Mode(320, 200, 32, 60)));
  // The operating system's record decides after a refusal when it matches the EDID's range.
  inst->aDisplays[kModeSupportCrt].ulFlags |= DAL_DISPLAY_F_OS_RANGE_MATCH;
  DAL_INF_MONITOR& os = inst->aDisplays[kModeSupportCrt].OsMonitor;
  os.ulMaxWidth = 1600;
  os.ulMaxHeight = 1200;
  os.ulMaxRefresh = 85;
  EXPECT_TRUE(Supports(kModeSupportCrt, Mode(1600, 1200, 32, 75)));
  vDALSetRule(inst, DALRULE_DDCOVERRIDESPNP, true);
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(1600, 1200, 32, 75)));
}

TEST_F(DalModeSupport, PanelsTheTmdsLimitAndHdtvModes) {
  DAL_INSTANCE* inst = Init();
  // A panel whose EDID holds one detailed timing of 1024 x 768 at 60 and announces nothing else.
  sim::hw::EdidBuilder b;
  b.digital(true).detailed(sim::hw::TimingFor(1024, 768, 60));
  GiveEdid(inst, kDfp, b.build());
  EXPECT_FALSE(Supports(kDfp, Mode(800, 600, 32, 75)));  // neither 60 Hz nor the panel's rate
  EXPECT_TRUE(Supports(kDfp, Mode(800, 600, 32, 60)));
  EXPECT_FALSE(Supports(kDfp, Mode(1280, 1024, 32, 60)));  // larger than the panel
  const DAL_MODE& max = inst->aDisplays[kDfp].MaxMode;
  EXPECT_EQ(max.ulWidth, 1024u);
  EXPECT_EQ(max.ulHeight, 768u);
  EXPECT_EQ(inst->aDisplays[kDfp].NativeMode.ulWidth, 1024u);

  // Under the TMDS limit.
  GiveEdid(inst, kDfp, EdidListing({{1280, 1024, 75}, {1600, 1200, 60}, {1280, 1024, 60}}, true));
  vDALSetRule(inst, DALRULE_LIMITTMDSMODES, true);
  EXPECT_FALSE(Supports(kDfp, Mode(1280, 1024, 32, 75)));
  EXPECT_FALSE(Supports(kDfp, Mode(1600, 1200, 32, 60)));
  EXPECT_TRUE(Supports(kDfp, Mode(1280, 1024, 32, 60)));
  inst->aDisplays[kDfp].pInterface->ulCapsB |= GDO_B_MODE_SUPPORTED_EX;
  for (auto& d : K().live_displays)
    if (d.name == "KITDFP") d.supports_ex = [](const DAL_MODE&, const GCO_CRTC_TIMING&) { return FALSE; };
  EXPECT_TRUE(Supports(kDfp, Mode(640, 480, 32, 60)));  // always, even when the object refuses
  EXPECT_FALSE(Supports(kDfp, Mode(1280, 1024, 32, 60)));

  // An HDTV mode admitted only by the device data does not raise the display's maximum mode.
  GiveEdid(inst, kModeSupportCrt, EdidListing({{1024, 768, 60}}));
  inst->aDisplays[kModeSupportCrt].MaxMode = Mode(1024, 768, 0, 60);
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(1280, 720, 32, 60)));
  inst->aDisplays[kModeSupportCrt].aulDeviceData[DAL_DEVICE_DATA_VALUE] = 0x1;
  EXPECT_TRUE(Supports(kModeSupportCrt, Mode(1280, 720, 32, 60)));
  EXPECT_EQ(inst->aDisplays[kModeSupportCrt].MaxMode.ulWidth, 1024u);
  // A restricted mode of the display is refused.
  DAL_MODE_LIST& restricted = inst->aDisplays[kModeSupportCrt].RestrictedModes;
  restricted.aModes[0] = DAL_LIST_MODE{1024, 768, 0, 60};
  restricted.ulCount = 1;
  EXPECT_FALSE(Supports(kModeSupportCrt, Mode(1024, 768, 32, 60)));
}

TEST_F(DalModeSupport, TimingSourcesAndTheBuiltInTables) {
  K().controller.h |= GCO_H_CENTERED_TIMING;
  K().controller.centred = [](const DAL_MODE& m, const DAL_MODE&, GCO_CRTC_TIMING* t) {
    *t = GCO_CRTC_TIMING{};
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    t->usPixelClock = 1;
    return TRUE;
  };
  DAL_INSTANCE* inst = Init();
  GiveEdid(inst, kDfp, StandardEdid(1280, 1024, 60, true));
  GCO_CRTC_TIMING t{};
  ULONG sources = 0;
  const DAL_MODE native = Mode(1280, 1024, 32, 60);
  ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kDfp, &native, &t, 0, 0, FALSE, &sources));
  EXPECT_EQ(sources, DAL_TIMING_EDID);
  EXPECT_EQ(t.usHDisplay, 1280);
  // A smaller mode on the panel: the native timing.
  sources = 0;
  inst->aDisplays[kDfp].NativeMode = Mode(1280, 1024, 0, 60);
  const DAL_MODE smaller = Mode(1024, 768, 32, 60);
  ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kDfp, &smaller, &t, 0, 0, FALSE, &sources));
  EXPECT_EQ(sources, DAL_TIMING_NATIVE);
  EXPECT_EQ(t.usHDisplay, 1280);
  // Without fallbacks nothing but the EDID's own timing.
  EXPECT_FALSE(bDALGetDisplayModeTiming(inst, kDfp, &smaller, &t, 0, 0, TRUE, &sources));
  // A CRT without EDID: the object; with centred timing in use, the controller object's centring
  // against the smallest standard size that holds the mode.
  ULONG at = 0;
  DAL_MODE entry = Mode(1024, 768, 32, 60);
  ASSERT_NE(ulDALAddModeForController(inst, &entry, nullptr, 0, &at, 0), DAL_ADD_REFUSED);
  pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = 0x7F;
  sources = 0;
  ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kModeSupportCrt, &smaller, &t, 0, 0, FALSE, &sources));
  EXPECT_EQ(sources, DAL_TIMING_OBJECT);
  inst->aDisplays[kModeSupportCrt].ulFlags |= DAL_DISPLAY_F_CENTRED_TIMING;
  sources = 0;
  ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kModeSupportCrt, &smaller, &t, 0, 0, FALSE, &sources));
  EXPECT_EQ(sources, DAL_TIMING_CENTRED);
  auto centred = CallsTo("GetCenteredTiming");
  ASSERT_FALSE(centred.empty());
  EXPECT_EQ(centred.back().args[3], 1024u);  // the reference size
  // A detailed-timing override for the mode comes first (the table entry remembers a lookup, so the
  // value is there before the first one).
  const ULONG fields[15] = {1056, 800, 840, 128, 628, 600, 601, 4, 4000, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, fields));
  DAL_MODE svga = Mode(800, 600, 32, 60);
  ASSERT_NE(ulDALAddModeForController(inst, &svga, nullptr, 0, &at, 0), DAL_ADD_REFUSED);
  sources = 0;
  ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kModeSupportCrt, &svga, &t, 0, 0, FALSE, &sources));
  EXPECT_EQ(sources, DAL_TIMING_OVERRIDE_SOURCE);
  EXPECT_EQ(t.usHTotal, 1056);

  // The built-in tables: 1920 x 1080 at 30 is the interlaced row of table A.
  const DAL_MODE hd30 = Mode(1920, 1080, 0, 30), hd50 = Mode(1920, 1080, 0, 50), pal = Mode(720, 576, 0, 50);
  ASSERT_TRUE(bDALFindBuiltInTiming(inst, &hd30, &t, 1));
  EXPECT_EQ(t.usFlags, 0x42);
  EXPECT_EQ(t.usHTotal, 2200);
  ASSERT_TRUE(bDALFindBuiltInTiming(inst, &hd50, &t, 1));
  EXPECT_EQ(t.usFlags, 0x41);
  ASSERT_TRUE(bDALFindBuiltInTiming(inst, &pal, &t, 1));
  EXPECT_EQ(t.usPixelClock, 2700);
  EXPECT_FALSE(bDALFindBuiltInTiming(inst, &pal, &t, 2));
  const DAL_MODE none = Mode(1024, 768, 0, 60);
  EXPECT_FALSE(bDALFindBuiltInTiming(inst, &none, &t, 1));
}

// The CRT and the second-DAC CRT are one override kind with a value each: what one display looked up
// (an override found, or none) is not the other's answer, and each keeps its own timing in the cache.
TEST_F(DalModeSupport, EachDisplayOfAKindGetsItsOwnTimingOverride) {
  constexpr ULONG kSecondCrt = 1;
  DAL_INSTANCE* inst = Init();
  ASSERT_EQ(ulDALDisplayType(&inst->aDisplays[kSecondCrt]), DAL_DISPLAY_CRT2NDDAC);
  const DAL_MODE svga = Mode(800, 600, 32, 60), xga = Mode(1024, 768, 32, 60);
  ULONG at = 0;
  for (DAL_MODE m : {svga, xga}) ASSERT_NE(ulDALAddModeForController(inst, &m, nullptr, 0, &at, 0), DAL_ADD_REFUSED);
  const ULONG own[15] = {1056, 800, 840, 128, 628, 600, 601, 4, 4000, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRT2NDDACDTMCRTBCD", OverrideValue(0, own));
  auto timing = [&](ULONG display, const DAL_MODE& m, ULONG* sources) {
    GCO_CRTC_TIMING t{};
    *sources = 0;
    EXPECT_TRUE(bDALGetDisplayModeTiming(inst, display, &m, &t, 0, 0, FALSE, sources));
    return t;
  };
  // The CRT has no override: its timing comes from the object, and the lookup is remembered.
  ULONG sources = 0;
  timing(kModeSupportCrt, svga, &sources);
  EXPECT_EQ(sources, DAL_TIMING_OBJECT);
  // The second-DAC CRT still finds its own.
  GCO_CRTC_TIMING t = timing(kSecondCrt, svga, &sources);
  EXPECT_EQ(sources, DAL_TIMING_OVERRIDE_SOURCE);
  EXPECT_EQ(t.usHTotal, 1056);
  // ... and the CRT is not given it.
  timing(kModeSupportCrt, svga, &sources);
  EXPECT_EQ(sources, DAL_TIMING_OBJECT);
  // Both with overrides of their own for one mode: each gets its own, in either order, from the cache.
  const ULONG crt[15] = {1344, 1024, 1048, 136, 806, 768, 771, 6, 6500, 0, 0, 0, 0, 0, 0};
  // Each a timing of the mode asked for (a value serves the mode its timing shows, here 60 Hz).
  const ULONG second[15] = {1328, 1024, 1048, 136, 806, 768, 771, 6, 6422, 0, 0, 0, 0, 0, 0};
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, crt));
  SetBytes("DAL_CRT2NDDACDTMCRTBCD", OverrideValue(0, second));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "read from the registry" : "from the cache");
    t = timing(kModeSupportCrt, xga, &sources);
    EXPECT_EQ(sources, DAL_TIMING_OVERRIDE_SOURCE);
    EXPECT_EQ(t.usHTotal, 1344);
    t = timing(kSecondCrt, xga, &sources);
    EXPECT_EQ(sources, DAL_TIMING_OVERRIDE_SOURCE);
    EXPECT_EQ(t.usHTotal, 1328);
    EXPECT_EQ(t.usPixelClock, 6422);
    K().registry.erase("DAL_CRTDTMCRTBCD");
    K().registry.erase("DAL_CRT2NDDACDTMCRTBCD");
  }
}

// An override value holds one timing and names no mode: it is the override of the mode its timing shows
// (the size, and the rate within a hertz, at any depth) and of no other. A CRT without EDID takes modes up
// to 60 Hz, so the override's 75 Hz mode is the only one it adds; every other mode keeps its own answer
// and its timing from the display object. Asked twice: once read from the registry, once remembered.
TEST_F(DalModeSupport, AnOverrideServesOnlyTheModeItsTimingShows) {
  const ULONG fields[15] = {1312, 1024, 1040, 96, 800, 768, 769, 3, 7875, 0, 0, 0, 0, 0, 0};  // 75.03 Hz
  SetBytes("DAL_CRTDTMCRTBCD", OverrideValue(0, fields));
  DAL_INSTANCE* inst = Init();
  struct Case {
    const char* what;
    DAL_MODE mode;
    BOOL supported;
    ULONG source;
  } cases[] = {
      {"its own mode", Mode(1024, 768, 32, 75), TRUE, DAL_TIMING_OVERRIDE_SOURCE},
      {"its own mode at another depth", Mode(1024, 768, 16, 75), TRUE, DAL_TIMING_OVERRIDE_SOURCE},
      {"its size at another rate", Mode(1024, 768, 32, 60), TRUE, DAL_TIMING_OBJECT},
      {"its size more than a hertz off", Mode(1024, 768, 32, 74), FALSE, DAL_TIMING_OBJECT},
      {"another size at its rate", Mode(1280, 1024, 32, 75), FALSE, DAL_TIMING_OBJECT},
      {"another size the CRT takes", Mode(800, 600, 32, 60), TRUE, DAL_TIMING_OBJECT},
  };
  ULONG at = 0;
  for (Case& c : cases) ASSERT_NE(ulDALAddModeForController(inst, &c.mode, nullptr, 0, &at, 0), DAL_ADD_REFUSED);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "read from the registry" : "remembered");
    for (const Case& c : cases) {
      EXPECT_EQ(Supports(kModeSupportCrt, c.mode), c.supported) << c.what;
      GCO_CRTC_TIMING t{};
      ULONG sources = 0;
      ASSERT_TRUE(bDALGetDisplayModeTiming(inst, kModeSupportCrt, &c.mode, &t, 0, 0, FALSE, &sources)) << c.what;
      EXPECT_EQ(sources, c.source) << c.what;
      EXPECT_EQ(t.usHDisplay, c.mode.ulWidth) << c.what;
      EXPECT_EQ(t.usHTotal == 1312, c.source == DAL_TIMING_OVERRIDE_SOURCE) << c.what;
    }
    K().registry.erase("DAL_CRTDTMCRTBCD");
  }
}

// Modes name their rates in whole hertz: a timing's rate within a hertz of the mode's is the mode's.
TEST_F(DalModeSupport, AnOverridesRateIsTheModesWithinAHertz) {
  auto timing = [](USHORT flags, USHORT htotal, USHORT width, USHORT vtotal, USHORT height, USHORT clock) {
    GCO_CRTC_TIMING t{};
    t.usFlags = flags;
    t.usHTotal = htotal;
    t.usHDisplay = width;
    t.usVTotal = vtotal;
    t.usVDisplay = height;
    t.usPixelClock = clock;  // 10 kHz
    return t;
  };
  const GCO_CRTC_TIMING vga = timing(0, 800, 640, 525, 480, 2518);  // 59.94 Hz
  struct Case {
    const char* what;
    GCO_CRTC_TIMING timing;
    DAL_MODE mode;
    BOOL fits;
  } cases[] = {
      {"59.94 Hz as 60", vga, Mode(640, 480, 8, 60), TRUE},
      {"59.94 Hz as 59", vga, Mode(640, 480, 8, 59), TRUE},
      {"59.94 Hz not as 61", vga, Mode(640, 480, 8, 61), FALSE},
      {"72.81 Hz as 72", timing(0, 832, 640, 520, 480, 3150), Mode(640, 480, 32, 72), TRUE},
      {"an interlaced frame at 30 Hz", timing(0x2, 2200, 1920, 1125, 1080, 7425), Mode(1920, 1080, 32, 30), TRUE},
      {"another height", vga, Mode(640, 400, 8, 60), FALSE},
      {"another width", vga, Mode(720, 480, 8, 60), FALSE},
      {"no totals", timing(0, 0, 640, 0, 480, 2518), Mode(640, 480, 8, 60), FALSE},
      {"a mode without a rate", vga, Mode(640, 480, 8, 0), FALSE},
  };
  for (const Case& c : cases) EXPECT_EQ(bDALTimingOverrideFitsMode(&c.timing, &c.mode), c.fits) << c.what;
}

TEST_F(DalModeSupport, RangeLimitModesOnAPanelEndWithoutRecursing) {
  // The range check asks for a timing of the mode, whose lookup consults the range check again: the
  // nested lookup does not, so the question ends.
  DAL_INSTANCE* inst = Init();
  GiveEdid(inst, kDfp, StandardEdid(1280, 1024, 60, true));
  vDALSetRule(inst, DALRULE_ALLOWMONITORRANGELIMITMODES, true);
  GCO_CRTC_TIMING t{};
  const DAL_MODE m = Mode(1152, 864, 32, 75);
  bDALGetDisplayModeTiming(inst, kDfp, &m, &t, 0, 0, FALSE, nullptr);
  EXPECT_EQ(inst->ulTimingDepth, 0u);
  Supports(kDfp, m);
  EXPECT_EQ(inst->ulTimingDepth, 0u);
}

TEST_F(DalModeSupport, DisplayOptionBits) {
  DAL_INSTANCE* inst = Init();
  GiveEdid(inst, kDfp, EdidListing({{1280, 1024, 60}}, true));
  inst->aDisplays[kDfp].ulOptions = DAL_OPTION_EXPANSION;
  const DAL_MODE listed = Mode(1280, 1024, 32, 60), other = Mode(1600, 1200, 32, 60);
  EXPECT_EQ(ulDALDisplayModeFlags(inst, &listed, kDfp), DAL_MODEFLAG_IN_EDID | DAL_MODEFLAG_EXPANSION);
  EXPECT_EQ(ulDALDisplayModeFlags(inst, &other, kDfp), DAL_MODEFLAG_EXPANSION);
  GiveEdid(inst, kDfp, StandardEdid(1280, 1024, 60, true));  // with range limits
  EXPECT_TRUE(ulDALDisplayModeFlags(inst, &other, kDfp) & DAL_MODEFLAG_RANGE_LIMITS);
  EXPECT_EQ(ulDALDisplayModeFlags(inst, &listed, kModeSupportLcd), 0u);  // an LCD has no EDID flags
}

}  // namespace

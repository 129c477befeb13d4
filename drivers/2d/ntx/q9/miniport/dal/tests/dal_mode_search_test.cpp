// The mode search (exact, a lower refresh, going back, fallbacks A and B, the floor, the odometer over
// two controllers), the combination check against the controller object's bandwidth, reserved
// bandwidth sums, and the per-display checks: display-type validation, display timing filters, modes
// announced by an EDID and the panel-size restriction.
#include <gtest/gtest.h>

#include <cstring>

#include "dal_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kModeSearchCrt = 0, kModeSearchLcd = 2, kModeSearchTv = 3;

class DalModeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    layer.inst()->ulModeCount = 0;  // each test lays out its own table
    return layer.inst();
  }
  // Adds an entry that both controllers may show on the displays of the mask.
  void Add(DAL_MODE m, ULONG displays = 0x7F) {
    DAL_INSTANCE* inst = layer.inst();
    ULONG at = 0;
    for (ULONG c = 0; c < 2; ++c) ASSERT_NE(ulDALAddModeForController(inst, &m, nullptr, c, &at, 0), DAL_ADD_REFUSED);
    ASSERT_TRUE(bDALFindMode(inst, &m, &at));
    pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = displays;
  }
  // One controller (0) showing the CRT.
  BOOL FindOne(DAL_MODE request, DAL_MODE* chosen, ULONG flags = DAL_SEARCH_NO_PRUNING) {
    DAL_MODE requested[2] = {request, {}}, out[2] = {};
    ULONG types[2] = {}, masks[2] = {1u << kModeSearchCrt, 0};
    const BOOL found = bDALFindControllerModes(layer.inst(), requested, out, 0x1, types, masks, flags);
    *chosen = out[0];
    last_request = requested[0];
    return found;
  }
  DAL_MODE last_request{};
  Layer layer;
};

bool Same(const DAL_MODE& a, ULONG w, ULONG h, ULONG r) {
  return a.ulWidth == w && a.ulHeight == h && a.ulRefreshRate == r;
}

TEST_F(DalModeSearch, SameSizeLowerRefreshGoingBackAndTheFallbacks) {
  DAL_INSTANCE* inst = Init();
  for (ULONG r : {60u, 75u}) Add(Mode(1600, 1200, 32, r));
  for (ULONG r : {60u, 75u}) Add(Mode(1280, 1024, 32, r));
  Add(Mode(1024, 768, 32, 60));
  Add(Mode(640, 480, 32, 60));
  DAL_MODE chosen{};
  // Exact.
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 60), &chosen));
  EXPECT_TRUE(Same(chosen, 1600, 1200, 60));
  // 85 Hz is missing: the same size at the highest rate not above it.
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 85), &chosen));
  EXPECT_TRUE(Same(chosen, 1600, 1200, 75));
  // 50 Hz is missing: without going back, fallback B lifts the request to 60 and takes the next
  // smaller size at 60 or below; going back takes the same size at a higher rate.
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 50), &chosen));
  EXPECT_TRUE(Same(chosen, 1280, 1024, 60));
  EXPECT_EQ(last_request.ulRefreshRate, 60u);  // the caller's request was raised
  vDALSetRule(inst, DALRULE_ALLOWFINDMODEGOINGBACKWARD, true);
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 50), &chosen));
  EXPECT_TRUE(Same(chosen, 1600, 1200, 60));
  vDALSetRule(inst, DALRULE_ALLOWFINDMODEGOINGBACKWARD, false);
  // Exact only, or no lowering: nothing else is taken.
  EXPECT_FALSE(FindOne(Mode(1600, 1200, 32, 50), &chosen, DAL_SEARCH_NO_PRUNING | DAL_SEARCH_EXACT));
  EXPECT_FALSE(FindOne(Mode(1600, 1200, 32, 50), &chosen, DAL_SEARCH_NO_PRUNING | DAL_SEARCH_NO_LOWER));
  // Pruning: without the no-pruning flag the search fails at the first smaller entry.
  vDALSetRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING, true);
  EXPECT_FALSE(FindOne(Mode(1600, 1200, 32, 50), &chosen, 0));
  EXPECT_TRUE(FindOne(Mode(1600, 1200, 32, 50), &chosen, DAL_SEARCH_NO_PRUNING));
  vDALSetRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING, false);
  // Another depth is not a candidate; below the floor nothing is.
  EXPECT_FALSE(FindOne(Mode(1600, 1200, 16, 60), &chosen));
  EXPECT_FALSE(FindOne(Mode(0, 0, 0, 0), &chosen) && chosen.ulWidth);
}

TEST_F(DalModeSearch, FallbackAKeepsTheRateBAtMostSixty) {
  DAL_INSTANCE* inst = Init();
  Add(Mode(1600, 1200, 32, 50), 0);  // no display can show it
  Add(Mode(1280, 1024, 32, 60));
  Add(Mode(1280, 1024, 32, 50));
  Add(Mode(1024, 768, 32, 60));
  DAL_MODE chosen{};
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 50), &chosen));
  EXPECT_TRUE(Same(chosen, 1280, 1024, 50));  // A: the requested rate exactly
  EXPECT_EQ(last_request.ulRefreshRate, 50u);
  // Without a 50 Hz entry: B, at 60.
  inst->ulModeCount = 0;
  Add(Mode(1600, 1200, 32, 50), 0);
  Add(Mode(1280, 1024, 32, 75));
  Add(Mode(1280, 1024, 32, 60));
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 50), &chosen));
  EXPECT_TRUE(Same(chosen, 1280, 1024, 60));
  // A mode that may not be fallen back to is passed over.
  inst->ulModeCount = 0;
  Add(Mode(1600, 1200, 32, 60), 0);
  Add(Mode(1360, 768, 32, 60));  // not 4:3: created not-fallback
  Add(Mode(1024, 768, 32, 60));
  ASSERT_TRUE(FindOne(Mode(1600, 1200, 32, 60), &chosen));
  EXPECT_TRUE(Same(chosen, 1024, 768, 60));
}

TEST_F(DalModeSearch, TheFloorFollowsThePanelRate) {
  K().displays[1].preferred_refresh = 50;  // the LCD
  DAL_INSTANCE* inst = Init();
  ULONG minimum[2] = {};
  const ULONG masks[2] = {1u << kModeSearchLcd, 1u << kModeSearchCrt};
  vDALGetControllerMinRefresh(inst, nullptr, 0x3, masks, minimum);
  EXPECT_EQ(minimum[0], 50u);
  EXPECT_EQ(minimum[1], 60u);
  // A component-video display: 29 Hz.
  K().displays.push_back(MakeDisplay("KITCV", DAL_DISPLAY_CV));
  Layer l;
  ASSERT_TRUE(l.Initialize());
  const ULONG cv[2] = {1u << 4, 0};
  vDALGetControllerMinRefresh(l.inst(), nullptr, 0x1, cv, minimum);
  EXPECT_EQ(minimum[0], 29u);
  // The LCD's search ends at 640 x 480 at 50 Hz: the odometer does not step below it.
  Add(Mode(800, 600, 32, 50));
  Add(Mode(640, 480, 32, 60));
  Add(Mode(640, 480, 32, 50));
  inst->aControllers[0].pInterface->ulCapsS |= GCO_S_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) {
    return GCO_FIXED{m.ulWidth == 640 && m.ulRefreshRate == 50 ? 1u : 99u, 0};
  };
  inst->aControllers[0].pInterface->FirstAvailable = GCO_FIXED{10, 0};
  DAL_MODE requested[2] = {Mode(800, 600, 32, 50), {}}, out[2] = {};
  ULONG types[2] = {};
  const ULONG lcd[2] = {1u << kModeSearchLcd, 0};
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x1, types, lcd, DAL_SEARCH_NO_PRUNING));
  EXPECT_TRUE(Same(out[0], 640, 480, 50));
  EXPECT_EQ(types[0], DAL_DISPLAY_LCD);
}

TEST_F(DalModeSearch, TheOdometerLowersTheSecondControllerFirst) {
  DAL_INSTANCE* inst = Init();
  for (ULONG w : {1024u, 800u, 640u}) Add(Mode(w, w * 3 / 4, 32, 60));
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  gco->ulCapsS |= GCO_S_BANDWIDTH;
  gco->ulCapsH |= GCO_H_MODE_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) {
    return GCO_FIXED{m.ulWidth == 1024 ? 10u : m.ulWidth == 800 ? 6u : 4u, 0};
  };
  struct Case {
    ULONG available;
    ULONG first, second;
  };
  for (const Case& c : {Case{20, 1024, 1024}, Case{16, 1024, 800}, Case{14, 1024, 640}, Case{12, 800, 800},
                        Case{10, 800, 640}, Case{8, 640, 640}}) {
    gco->FirstAvailable = GCO_FIXED{c.available, 0};
    DAL_MODE requested[2] = {Mode(1024, 768, 32, 60), Mode(1024, 768, 32, 60)}, out[2] = {};
    ULONG types[2] = {};
    const ULONG masks[2] = {1u << kModeSearchCrt, 1u << kModeSearchLcd};
    ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x3, types, masks, DAL_SEARCH_NO_PRUNING)) << c.available;
    EXPECT_EQ(out[0].ulWidth, c.first) << c.available;
    EXPECT_EQ(out[1].ulWidth, c.second) << c.available;
  }
  // Nothing fits, even at the floor.
  gco->FirstAvailable = GCO_FIXED{7, 0};
  DAL_MODE requested[2] = {Mode(1024, 768, 32, 60), Mode(1024, 768, 32, 60)}, out[2] = {};
  ULONG types[2] = {};
  const ULONG masks[2] = {1u << kModeSearchCrt, 1u << kModeSearchLcd};
  EXPECT_FALSE(bDALFindControllerModes(inst, requested, out, 0x3, types, masks, DAL_SEARCH_NO_PRUNING));
  // Under the rule that disables the check every combination passes; an object that refuses a mode's
  // bandwidth in its own check fails it.
  vDALSetRule(inst, DALRULE_DISABLEBANDWIDTH, true);
  EXPECT_TRUE(bDALFindControllerModes(inst, requested, out, 0x3, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_EQ(out[1].ulWidth, 1024u);
  gco->ulCapsP |= GCO_P_BANDWIDTH_SLOTS;
  K().controller.bandwidth_allowed = [](const DAL_MODE& m, ULONG c) {
    return c == 1 && m.ulWidth > 640 ? FALSE : TRUE;
  };
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x3, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_EQ(out[0].ulWidth, 1024u);
  EXPECT_EQ(out[1].ulWidth, 640u);
}

TEST_F(DalModeSearch, ControllersOutsideTheMaskAndTheChecksOfAnEntry) {
  DAL_INSTANCE* inst = Init();
  Add(Mode(1400, 1050, 32, 60));
  Add(Mode(1280, 1024, 32, 60), 1u << kModeSearchCrt);  // not for the LCD
  Add(Mode(1024, 768, 32, 60));
  // Controller 1 active with its own mode: the search keeps it as it is.
  DAL_CONTROLLER& c1 = inst->aControllers[1];
  c1.ulFlags |= DAL_CONTROLLER_ACTIVE;
  c1.ulDisplayMask = 1u << kModeSearchTv;
  c1.CurrentMode = Mode(800, 600, 32, 60);
  DAL_MODE requested[2] = {Mode(1280, 1024, 32, 60), {}}, out[2] = {};
  ULONG types[2] = {};
  ULONG masks[2] = {(1u << kModeSearchCrt) | (1u << kModeSearchLcd), 0};
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x1, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_TRUE(Same(out[0], 1024, 768, 60));  // the entry must cover both displays
  EXPECT_TRUE(Same(out[1], 800, 600, 60));
  EXPECT_EQ(types[1], DAL_DISPLAY_TV);
  // SXGA+ on a controller with a CRT and an LCD under its rule.
  requested[0] = Mode(1400, 1050, 32, 60);
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x1, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_EQ(out[0].ulWidth, 1400u);
  vDALSetRule(inst, DALRULE_UNRESTRICTSXGAPCRTONOWNCRTC, true);
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x1, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_EQ(out[0].ulWidth, 1024u);
  // A size limit replaces the request for the search (the caller's request is left alone).
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  c0.ulFlags |= DAL_CONTROLLER_SIZE_LIMIT;
  c0.ulSizeLimitWidth = 1024;
  c0.ulSizeLimitHeight = 768;
  masks[0] = 1u << kModeSearchCrt;
  requested[0] = Mode(1280, 1024, 32, 75);
  ASSERT_TRUE(bDALFindControllerModes(inst, requested, out, 0x1, types, masks, DAL_SEARCH_NO_PRUNING));
  EXPECT_TRUE(Same(out[0], 1024, 768, 60));
  EXPECT_EQ(requested[0].ulWidth, 1280u);
  // No display in the mask: FALSE.
  masks[0] = 0;
  EXPECT_FALSE(bDALFindControllerModes(inst, requested, out, 0x1, types, masks, DAL_SEARCH_NO_PRUNING));

  // Validation without search: table entries only, covering the displays.
  c0.ulFlags &= ~DAL_CONTROLLER_SIZE_LIMIT;
  DAL_MODE modes[2] = {Mode(1280, 1024, 32, 60), Mode(800, 600, 32, 60)};
  const ULONG crt[2] = {1u << kModeSearchCrt, 0};
  EXPECT_TRUE(bDALValidateControllerModes(inst, modes, 0x1, types, crt));
  const ULONG lcd[2] = {1u << kModeSearchLcd, 0};
  EXPECT_FALSE(bDALValidateControllerModes(inst, modes, 0x1, types, lcd));
  modes[0] = Mode(1152, 864, 32, 60);
  EXPECT_FALSE(bDALValidateControllerModes(inst, modes, 0x1, types, crt));
}

TEST_F(DalModeSearch, ReservedBandwidthSums) {
  DAL_BANDWIDTH_RESERVATION table[DAL_RESERVATIONS] = {};
  table[0] = {1, 1, {1, 0}};    // controller 1 first
  table[1] = {1, 0, {2, 128}};  // controller 0 after it: both totals
  table[2] = {1, 1, {4, 128}};  // controller 1 after one for 0: both totals
  table[5] = {1, 0, {8, 0}};    // records 4-6: controller 1's total
  table[8] = {1, 1, {16, 0}};   // records 7-9: controller 0's total
  table[9] = {0, 0, {99, 0}};   // not in use
  GCO_FIXED totals[2];
  vDALSumReservedBandwidth(table, totals);
  EXPECT_EQ(totals[0].ulWhole, 2u + 4 + 16 + 1);  // 2.5 + 4.5 carries one
  EXPECT_EQ(totals[0].ulFraction, 0u);
  EXPECT_EQ(totals[1].ulWhole, 1u + 2 + 4 + 8 + 1);
  EXPECT_EQ(totals[1].ulFraction, 0u);
  GCO_FIXED a{1, 200};
  const GCO_FIXED b{2, 100};
  vDALAddBandwidth(&a, &b);
  EXPECT_EQ(a.ulWhole, 4u);
  EXPECT_EQ(a.ulFraction, 44u);
  // Neither controller record in use: the check passes at once; otherwise each total is held to its
  // controller's limit.
  DAL_INSTANCE* inst = Init();
  const GCO_FIXED tight[2] = {{1, 0}, {1, 0}};
  DAL_BANDWIDTH_RESERVATION empty[DAL_RESERVATIONS] = {};
  empty[0] = {1, 0, {50, 0}};
  EXPECT_TRUE(bDALValidateReservedBandwidth(inst, empty, tight, nullptr, nullptr));
  empty[7] = {1, 0, {1, 0}};
  EXPECT_FALSE(bDALValidateReservedBandwidth(inst, empty, tight, nullptr, nullptr));
  const GCO_FIXED roomy[2] = {{60, 0}, {1, 0}};
  EXPECT_TRUE(bDALValidateReservedBandwidth(inst, empty, roomy, nullptr, nullptr));
}

TEST_F(DalModeSearch, DisplayTypeValidationAndTimingFilters) {
  K().controller.s |= GCO_S_GET_MODE_TIMING;
  K().controller.mode_timing = [](ULONG, const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    *t = GCO_CRTC_TIMING{};
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    t->usPixelClock = 1234;
    return m.ulWidth <= 1600 ? TRUE : FALSE;
  };
  // The LCD refuses modes wider than 1024 for a timing; the CRT gives none at all.
  K().displays[1].mode_timing = [](const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    *t = GCO_CRTC_TIMING{};
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    return m.ulWidth <= 1024 ? TRUE : FALSE;
  };
  K().displays[0].caps_b &= ~GDO_B_MODE_TIMING;
  DAL_INSTANCE* inst = Init();
  GCO_CRTC_TIMING t{};
  ULONG flags = 0;
  const DAL_MODE small = Mode(800, 600, 32, 60), wide = Mode(1280, 1024, 32, 60), huge = Mode(2048, 1536, 32, 60);
  // The LCD is asked before the CRT, and only the LCD decides.
  EXPECT_TRUE(bDALValidateModeForDisplayTypes(inst, DAL_DISPLAY_LCD | DAL_DISPLAY_CRT, &small, &t, 0, &flags));
  EXPECT_FALSE(bDALValidateModeForDisplayTypes(inst, DAL_DISPLAY_LCD | DAL_DISPLAY_CRT, &wide, &t, 0, &flags));
  EXPECT_FALSE(bDALValidateModeForDisplayTypes(inst, DAL_DISPLAY_CRT, &small, &t, 0, &flags));
  const DAL_MODE zero = Mode(0, 600, 32, 60);
  EXPECT_FALSE(bDALValidateModeForDisplayTypes(inst, DAL_DISPLAY_LCD, &zero, &t, 0, &flags));
  // The controller object's timing when no display gives one: flag 0x10.
  flags = 0;
  EXPECT_TRUE(bDALValidateModeForDisplayTypesOrController(inst, DAL_DISPLAY_CRT, &wide, &t, 0, &flags));
  EXPECT_EQ(flags, DAL_VALIDATED_BY_CONTROLLER);
  EXPECT_EQ(t.usPixelClock, 1234);
  EXPECT_FALSE(bDALValidateModeForDisplayTypesOrController(inst, DAL_DISPLAY_CRT, &huge, &t, 0, &flags));

  // The display-timing filter keeps, in order, what the object accepts with its timing.
  inst->aDisplays[kModeSearchLcd].pInterface->ulCapsB |= GDO_B_MODE_SUPPORTED_EX;
  for (auto& d : K().live_displays)
    if (d.name == "KITLCD")
      d.supports_ex = [](const DAL_MODE& m, const GCO_CRTC_TIMING&) { return m.ulWidth != 1024 ? TRUE : FALSE; };
  GCO_CRTC_TIMING timings[4] = {};
  DAL_MODE modes[4] = {Mode(1280, 1024, 0, 60), Mode(1024, 768, 0, 60), Mode(800, 600, 0, 60), Mode(640, 480, 0, 60)};
  for (ULONG i = 0; i < 4; ++i) timings[i].usPixelClock = static_cast<USHORT>(i == 3 ? 0 : 100 + i);
  ASSERT_TRUE(bDALFilterModesByDisplayTiming(inst, kModeSearchLcd, timings, modes, 4));
  EXPECT_EQ(modes[0].ulWidth, 1280u);
  EXPECT_EQ(modes[1].ulWidth, 800u);  // 1024 refused, 640 has no clock
  EXPECT_EQ(modes[2].ulWidth, 0u);
  EXPECT_EQ(timings[1].usPixelClock, 102);
  EXPECT_EQ(timings[3].usPixelClock, 0);
  // A display that cannot check with a timing keeps everything.
  DAL_MODE keep[1] = {Mode(1024, 768, 0, 60)};
  GCO_CRTC_TIMING keepTiming[1] = {};
  EXPECT_TRUE(bDALFilterModesByDisplayTiming(inst, kModeSearchCrt, keepTiming, keep, 1));
  // The display timing check: the controller's timing, refused by the object.
  EXPECT_FALSE(bDALCheckDisplayModeTiming(inst, kModeSearchLcd, &keep[0]));
  EXPECT_TRUE(bDALCheckDisplayModeTiming(inst, kModeSearchLcd, &small));
  EXPECT_TRUE(bDALCheckDisplayModeTiming(inst, kModeSearchCrt, &keep[0]));  // no extended check offered
}

TEST_F(DalModeSearch, ModesAnnouncedByAnEdid) {
  DAL_INSTANCE* inst = Init();
  sim::hw::EdidBuilder b;
  b.established(0x210800).standard(1280, 1024, 75).standard_descriptor({{0xA9, 0x40}});  // + 1600 x 1200 at 60
  GiveEdid(inst, kModeSearchCrt, b.build());
  const DAL_EDID& e = inst->aDisplays[kModeSearchCrt].Edid;
  struct Case {
    DAL_MODE mode;
    ULONG options;
    BOOL answer;
  };
  const Case cases[] = {
      {Mode(1024, 768, 0, 60), 0, TRUE},  // established
      {Mode(1024, 768, 0, 70), 0, FALSE},
      {Mode(1024, 768, 0, 70), DAL_STD_ANY_REFRESH, TRUE},
      {Mode(1024, 768, 0, 50), DAL_STD_RANGE_FALLBACK, TRUE},  // no range limits: a CRT below 60, above 42
      {Mode(1024, 768, 0, 40), DAL_STD_RANGE_FALLBACK, FALSE},
      {Mode(1280, 1024, 0, 75), 0, TRUE},  // standard timing
      {Mode(1600, 1200, 0, 60), 0, TRUE},  // in a standard-timing descriptor
      {Mode(1600, 1200, 0, 75), 0, FALSE},
      {Mode(1152, 864, 0, 75), 0, FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bDALIsModeInEdid(inst, &e, kModeSearchCrt, DAL_DISPLAY_CRT, &c.mode, c.options), c.answer)
        << c.mode.ulWidth << "@" << c.mode.ulRefreshRate << " options " << c.options;
  // The established timings on their own.
  const DAL_MODE m = Mode(800, 600, 0, 60);
  EXPECT_TRUE(bDALIsModeInEstablishedTimings(inst, DAL_DISPLAY_CRT, kModeSearchCrt, 0x01, 0x00, &m, 0));
  EXPECT_FALSE(bDALIsModeInEstablishedTimings(inst, DAL_DISPLAY_CRT, kModeSearchCrt, 0x02, 0x00, &m, 0));
}

TEST_F(DalModeSearch, PanelSizeRestriction) {
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  DAL_INSTANCE* inst = Init();
  // Native sizes are the maximum modes' (a panel's own size, the largest mode of any other display).
  inst->aDisplays[kModeSearchLcd].MaxMode = Mode(1400, 1050, 0, 60);
  inst->aDisplays[kModeSearchCrt].MaxMode = Mode(1280, 1024, 0, 60);
  inst->aDisplays[4].MaxMode = Mode(1024, 768, 0, 60);
  const ULONG lcdCrt = (1u << kModeSearchLcd) | (1u << kModeSearchCrt), lcdDfp = (1u << kModeSearchLcd) | (1u << 4);
  // The rule that restricts by the panel is on by default; a 1400 x 1050 panel counts as 1280 x 1024.
  EXPECT_TRUE(bDALCheckPanelSizeRestriction(inst, lcdCrt));
  vDALSetRule(inst, DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL, true);
  EXPECT_FALSE(bDALCheckPanelSizeRestriction(inst, lcdCrt));  // now 1400 x 1050 itself
  // The first panel of the mask is the measure: here the LCD, and the smaller DFP fails it.
  vDALSetRule(inst, DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL, false);
  EXPECT_FALSE(bDALCheckPanelSizeRestriction(inst, lcdDfp));
  EXPECT_TRUE(bDALCheckPanelSizeRestriction(inst, 1u << kModeSearchCrt));  // no panel
  vDALSetRule(inst, DALRULE_RESTRICTDISPLAYSBASEDONPANELRES, false);
  EXPECT_TRUE(bDALCheckPanelSizeRestriction(inst, lcdDfp));  // neither rule
}

}  // namespace

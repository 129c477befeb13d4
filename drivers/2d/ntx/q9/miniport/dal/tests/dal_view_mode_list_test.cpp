// The mode list of a view: what the listing rules keep, the order, the 60 Hz copy of a slow panel mode,
// the second view's minimum mode and the capacity rule.
#include <gtest/gtest.h>

#include <vector>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

struct Row {
  DAL_MODE mode;
  ULONG displays;  // display mask on both controllers
  ULONG entry_bits = 0;
};

class DalViewModeList : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  DAL_INSTANCE* Start(const std::vector<Row>& rows, bool enable = true) {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    inst->ulModeCount = 0;
    for (const Row& r : rows) {
      DAL_MODE m = r.mode;
      ULONG at = 0;
      // A large desktop is entered through controller 0 only.
      const ULONG controllers = (m.ulFlags & DALMODE_LARGE_DESKTOP) ? 1 : 2;
      for (ULONG c = 0; c < controllers; ++c)
        EXPECT_NE(ulDALAddModeForController(inst, &m, nullptr, c, &at, 0), DAL_ADD_REFUSED);
      EXPECT_TRUE(bDALFindMode(inst, &m, &at));
      DAL_MODE_ENTRY& e = pDALModeTable(inst)[at];
      e.aulDisplayMask[0] = e.aulDisplayMask[1] = r.displays;
      e.ulEntryBits |= r.entry_bits;
    }
    if (enable) {
      EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    }
    return inst;
  }
  std::vector<DAL_MODE> List(ULONG view) {
    DAL_INSTANCE* inst = layer.inst();
    std::vector<DAL_MODE> out(inst->ulModeCount + 2);
    out.resize(ulDALGetViewModeList(inst, view, out.data(), static_cast<ULONG>(out.size())));
    return out;
  }
  static bool Has(const std::vector<DAL_MODE>& list, ULONG w, ULONG h, ULONG bpp, ULONG hz) {
    for (const DAL_MODE& m : list)
      if (m.ulWidth == w && m.ulHeight == h && m.ulBitsPerPixel == bpp && m.ulRefreshRate == hz) return true;
    return false;
  }
  ULONG Bit(ULONG type) { return ulDALFirstDisplayOfType(layer.inst(), type); }
  Layer layer;
};

TEST_F(DalViewModeList, SmallestFirstAndCapacityBelowTheTableGivesNothing) {
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 640, 480, 32, 60}, 0x7F}, {{0, 1024, 768, 32, 60}, 0x7F}, {{0, 800, 600, 32, 60}, 0x7F}});
  const std::vector<DAL_MODE> list = List(0);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].ulWidth, 640u);
  EXPECT_EQ(list[1].ulWidth, 800u);
  EXPECT_EQ(list[2].ulWidth, 1024u);

  // One short of the table: nothing, even though a restricting rule would list only one entry.
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODES, true);
  for (ULONG n = 0; n < 2; ++n) pDALModeTable(inst)[n].aulDisplayMask[0] = pDALModeTable(inst)[n].aulDisplayMask[1] = 0;
  std::vector<DAL_MODE> out(3, DAL_MODE{0, 1, 1, 1, 1});
  EXPECT_EQ(ulDALGetViewModeList(inst, 0, out.data(), 2), 0u);
  EXPECT_EQ(out[0].ulWidth, 1u);  // nothing written
  EXPECT_EQ(ulDALGetViewModeList(inst, 0, out.data(), 3), 1u);
  EXPECT_EQ(ulDALGetViewModeList(inst, 2, out.data(), 3), 0u);
  EXPECT_EQ(ulDALGetViewModeList(inst, 0, nullptr, 3), 0u);
}

TEST_F(DalViewModeList, RestrictingRulesKeepWhatTheViewsDisplaysShow) {
  K().connected = 0x1;  // the CRT drives view 0
  const ULONG crt = 0x1, lcdOnly = 0x4;
  struct Case {
    const char* rule_name;
    DAL_RULE rule;
    bool crt_mode, lcd_mode;
  } cases[] = {
      {"none", DAL_RULE{7, 0}, true, true},
      {"displays restrict", DALRULE_DISPLAYSRESTRICTMODES, true, false},
      {"lowest", DALRULE_DISPLAYSRESTRICTMODESLOWEST, true, false},
      {"enumerated displays", DALRULE_ENUMDISPLAYSRESTRICTMODES, true, true},
  };
  for (const Case& c : cases) {
    SetUp();
    K().connected = crt;
    DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, crt}, {{0, 1024, 768, 32, 60}, lcdOnly}});
    ASSERT_EQ(inst->aControllers[0].ulDisplayMask, crt);
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, true);
    const std::vector<DAL_MODE> list = List(0);
    EXPECT_EQ(Has(list, 800, 600, 32, 60), c.crt_mode) << c.rule_name;
    EXPECT_EQ(Has(list, 1024, 768, 32, 60), c.lcd_mode) << c.rule_name;
  }
}

// The mode the view runs stays in its list after a mode set, whatever the restricting rules make of the
// table's masks since (here the CRT it runs on no longer lists it); a caller that asks for the mode in use
// to be judged like any other entry sees it go.
TEST_F(DalViewModeList, TheModeInUseStaysListedUnderTheRestrictingRules) {
  const ULONG crt = 0x1, lcdOnly = 0x4;
  // Each rule with the entry's masks that make it drop the entry.
  const struct {
    const char* name;
    DAL_RULE rule;
    ULONG masks;
  } cases[] = {{"displays restrict", DALRULE_DISPLAYSRESTRICTMODES, lcdOnly},
               {"lowest", DALRULE_DISPLAYSRESTRICTMODESLOWEST, lcdOnly},
               {"enumerated displays", DALRULE_ENUMDISPLAYSRESTRICTMODES, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    K().connected = crt;
    DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, crt}, {{0, 1024, 768, 32, 60}, crt}});
    DAL_MODE running{0, 1024, 768, 32, 60};
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &running, 0, running.ulWidth, 1));
    ASSERT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1024u);
    vDALSetRule(inst, c.rule, true);
    ULONG at = 0;
    ASSERT_TRUE(bDALFindMode(inst, &running, &at));
    DAL_MODE_ENTRY& e = pDALModeTable(inst)[at];
    e.aulDisplayMask[0] = e.aulDisplayMask[1] = c.masks;
    const std::vector<DAL_MODE> list = List(0);
    EXPECT_TRUE(Has(list, 1024, 768, 32, 60));
    EXPECT_TRUE(Has(list, 800, 600, 32, 60));
    // Judged as any other entry, it is not.
    DAL_LISTING_CONTEXT ctx{};
    ctx.ulView = 0;
    ctx.ulEntry = at;
    ctx.ulControllerMask = inst->aulViewControllers[0];
    ctx.aulDisplayMasks[0] = crt;
    EXPECT_TRUE(bDALIsEntryListedForView(inst, &ctx));
    ctx.ulFlags = DAL_LIST_NOT_IN_USE;
    EXPECT_FALSE(bDALIsEntryListedForView(inst, &ctx));
    EXPECT_EQ(ctx.ulReport, 0u);
    // Another refresh of the same size is not the mode in use.
    DAL_MODE other{0, 1024, 768, 32, 75};
    ASSERT_NE(ulDALAddModeForController(inst, &other, nullptr, 0, &at, 0), DAL_ADD_REFUSED);
    ASSERT_TRUE(bDALFindMode(inst, &other, &at));
    pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = 0;
    EXPECT_FALSE(Has(List(0), 1024, 768, 32, 75));
  }
}

// New monitor information from the operating system for the CRT makes the listing build the table's
// display masks again; without news the masks stand as they are.
TEST_F(DalViewModeList, NewMonitorInformationForTheCrtRemakesTheMasks) {
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;  // every display gives its timings
  K().displays[0].caps_b |= GDO_B_MONITOR_INFO;
  K().displays[0].monitor_info_result = 1;
  K().displays[0].os_monitor.ulMaxWidth = 1024;
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, 0x7F}, {{0, 1024, 768, 32, 60}, 0x7F}});
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODES, true);
  DAL_MODE wide{0, 1024, 768, 32, 60};
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &wide, &at));
  DAL_MODE_ENTRY& e = pDALModeTable(inst)[at];
  e.aulDisplayMask[0] = e.aulDisplayMask[1] = 0;  // as masks made before the CRT was known to show it
  EXPECT_FALSE(Has(List(0), 1024, 768, 32, 60)) << "nothing new: the masks stand";
  FakeDisplay* crt = nullptr;
  for (FakeDisplay& d : K().live_displays)
    if (d.name == "KITCRT") crt = &d;
  ASSERT_NE(crt, nullptr);
  crt->os_monitor.ulMaxWidth = 1280;
  EXPECT_TRUE(Has(List(0), 1024, 768, 32, 60));
  EXPECT_TRUE(e.aulDisplayMask[0] & 0x1);
}

TEST_F(DalViewModeList, ViewOnlyEntryIsNeverListed) {
  K().connected = 0x1;
  const DAL_RULE rules[] = {DAL_RULE{7, 0}, DALRULE_DISPLAYSRESTRICTMODES, DALRULE_DISPLAYSRESTRICTMODESLOWEST,
                            DALRULE_ENUMDISPLAYSRESTRICTMODES, DALRULE_ENABLEDRIVERMODEPRUNNING};
  for (const DAL_RULE& rule : rules) {
    SetUp();
    K().connected = 0x1;
    DAL_INSTANCE* inst =
        Start({{{0, 800, 600, 32, 60}, 0x7F}, {{0, 1024, 768, 32, 60}, 0x7F, DAL_ENTRY_VIEW_ONLY}});
    if (rule.ulMask) vDALSetRule(inst, rule, true);
    const std::vector<DAL_MODE> list = List(0);
    EXPECT_TRUE(Has(list, 800, 600, 32, 60)) << rule.ulWord << "/" << rule.ulMask;
    EXPECT_FALSE(Has(list, 1024, 768, 32, 60)) << rule.ulWord << "/" << rule.ulMask;
  }
}

TEST_F(DalViewModeList, SlowPanelModeIsReportedAt60WhenThePanelHasNo60HzVariant) {
  const ULONG lcd = 0x4;
  K().connected = lcd;
  {
    DAL_INSTANCE* inst = Start({{{0, 1024, 768, 32, 50}, lcd}, {{0, 1024, 768, 32, 60}, 0x1}});
    ASSERT_EQ(inst->aControllers[0].ulDisplayMask, Bit(DAL_DISPLAY_LCD));
    vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST, true);
    const std::vector<DAL_MODE> list = List(0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ulRefreshRate, 60u);
    EXPECT_EQ(list[0].ulWidth, 1024u);
  }
  // With a 60 Hz variant the panel shows, that variant is listed and the slow entry is not.
  SetUp();
  K().connected = lcd;
  DAL_INSTANCE* inst = Start({{{0, 1024, 768, 32, 50}, lcd}, {{0, 1024, 768, 32, 60}, lcd}});
  ASSERT_EQ(inst->aControllers[0].ulDisplayMask, Bit(DAL_DISPLAY_LCD));
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST, true);
  const std::vector<DAL_MODE> list = List(0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ulRefreshRate, 60u);
}

TEST_F(DalViewModeList, SecondViewBeforeItsFirstModeSetKeepsToTheMinimumMode) {
  SetBytes("DAL2ndDrvMin1stMode", Bcd(1024, 768, 16, 60));
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, 0x7F},
                              {{0, 1024, 768, 8, 60}, 0x7F},
                              {{0, 1024, 768, 16, 60}, 0x7F},
                              {{0, 1280, 1024, 32, 60}, 0x7F}});
  ASSERT_EQ(inst->Options.ulSecondViewMinMode, 1u);
  const std::vector<DAL_MODE> list = List(1);
  EXPECT_FALSE(Has(list, 800, 600, 32, 60));
  EXPECT_FALSE(Has(list, 1024, 768, 8, 60));
  EXPECT_TRUE(Has(list, 1024, 768, 16, 60));
  EXPECT_TRUE(Has(list, 1280, 1024, 32, 60));
  // The first view is not bound by it.
  EXPECT_TRUE(Has(List(0), 800, 600, 32, 60));
  // Nor is the second view once the minimum is gone.
  vDALClearSecondDriverMinMode(inst);
  EXPECT_TRUE(Has(List(1), 800, 600, 32, 60));
}

TEST_F(DalViewModeList, SecondViewRulesOn8BppAnd640x480) {
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 640, 480, 32, 60}, 0x7F}, {{0, 800, 600, 8, 60}, 0x7F}, {{0, 800, 600, 32, 60}, 0x7F}});
  vDALSetRule(inst, DALRULE_RESTRICT8BPPON2NDDRV, true);
  vDALSetRule(inst, DALRULE_RESTRICT640x480MODE, true);
  const std::vector<DAL_MODE> second = List(1);
  EXPECT_EQ(second.size(), 1u);
  EXPECT_TRUE(Has(second, 800, 600, 32, 60));
  EXPECT_EQ(List(0).size(), 3u);
}

// Listing the second view asks the view-mode check about each entry; under the 8 bits-per-pixel rule the
// check of an 8 bits-per-pixel entry refuses it, but the listing must not leave that entry's 16-bit variant
// behind as the view's starting mode: the display driver would start the view at a mode nobody chose.
TEST_F(DalViewModeList, ListingTheSecondViewKeepsItsStartingMode) {
  SetDword("DALRULE_RESTRICT8BPPON2NDDRV", 1);
  SetDword("DALRULE_BANDWIDTHMODEENUM", 1);
  for (auto& modes : K().controller.enum_modes)
    modes = {Mode(1280, 1024, 8, 60), Mode(1280, 1024, 32, 60), Mode(640, 480, 8, 60), Mode(640, 480, 16, 60),
             Mode(640, 480, 32, 60)};
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  K().connected = 0x5;  // the CRT and the LCD
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE first = Mode(640, 480, 32, 60);
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &first, 0, 640, 1));
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  DAL_MODE starting{};
  ASSERT_TRUE(bDALGetViewMode(inst, 1, &starting));
  ASSERT_EQ(starting.ulBitsPerPixel, 16u);  // the rule's starting depth

  const std::vector<DAL_MODE> list = List(1);
  EXPECT_FALSE(Has(list, 1280, 1024, 8, 60));
  EXPECT_TRUE(Has(list, 640, 480, 16, 60));
  DAL_MODE after{};
  ASSERT_TRUE(bDALGetViewMode(inst, 1, &after));
  EXPECT_EQ(after.ulWidth, starting.ulWidth);
  EXPECT_EQ(after.ulHeight, starting.ulHeight);
  EXPECT_EQ(after.ulBitsPerPixel, starting.ulBitsPerPixel);
  EXPECT_EQ(inst->aViews[1].ulDefaultModeValid, DAL_DEFAULT_MODE_PENDING);
  // The view still starts at the mode it was given.
  EXPECT_TRUE(bDALSetViewMode(inst, 1, &starting, 0, starting.ulWidth, 1));
}

TEST_F(DalViewModeList, LargeDesktopEntryNeedsItsHalfAndAnIdleOtherView) {
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 1024, 768, 32, 60}, 0x7F}, {{DALMODE_LARGE_DESKTOP, 2048, 768, 32, 60}, 0x7F}});
  // The view uses one controller and no split is allowed: the large desktop is not offered.
  EXPECT_FALSE(Has(List(0), 2048, 768, 32, 60));
  // Large-desktop modes present (instance state): its half is in the table, so it is offered ...
  inst->ulStateFlags |= DAL_STATE_STARTING | DAL_STATE_LARGE_DESKTOP;
  EXPECT_TRUE(Has(List(0), 2048, 768, 32, 60));
  // ... but not while the other view is enabled.
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED;
  EXPECT_FALSE(Has(List(0), 2048, 768, 32, 60));
  inst->aViews[1].ulFlags &= ~DAL_VIEW_ENABLED;
  // Without its half it is never offered.
  ULONG at = 0;
  DAL_MODE half{0, 1024, 768, 32, 60};
  ASSERT_TRUE(bDALFindMode(inst, &half, &at));
  ASSERT_TRUE(bDALDeleteModeAt(inst, at));
  EXPECT_FALSE(Has(List(0), 2048, 768, 32, 60));
}

// Under the lowest-display rules a view that shows the LCD on controller 0 and the CRT on controller 1
// lists a mode both of them show, though each shows it on its own controller only: the displays that show
// a size, and those that show the exact entry, are taken over every controller of the table.
TEST_F(DalViewModeList, LowestRulesJudgeTheViewsDisplaysOverBothControllers) {
  const ULONG crt = 0x1, lcd = 0x4;
  K().connected = crt | lcd;
  // The object map gives view 0 both controllers: the LCD on controller 0, the CRT on controller 1.
  K().seams.select_from_map = [](DAL_INSTANCE* inst, ULONG view) {
    if (view != 0) return FALSE;
    inst->aulViewControllers[0] = 0x3;
    inst->aControllers[0].ulDisplayMask = 0x4;
    inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_LCD;
    inst->aControllers[1].ulDisplayMask = 0x1;
    inst->aControllers[1].ulDisplayTypes = DAL_DISPLAY_CRT;
    return TRUE;
  };
  DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, crt | lcd}, {{0, 1024, 768, 32, 60}, 0}, {{0, 1280, 1024, 32, 60}, 0}});
  ASSERT_EQ(inst->aulViewControllers[0], 0x3u);
  auto masks = [&](ULONG w, ULONG h, ULONG on0, ULONG on1) {
    DAL_MODE m{0, w, h, 32, 60};
    ULONG at = 0;
    ASSERT_TRUE(bDALFindMode(inst, &m, &at));
    pDALModeTable(inst)[at].aulDisplayMask[0] = on0;
    pDALModeTable(inst)[at].aulDisplayMask[1] = on1;
  };
  masks(1024, 768, lcd, crt);  // each display on its own controller
  masks(1280, 1024, 0, crt);   // the CRT only
  for (const DAL_RULE rule : {DALRULE_DISPLAYSRESTRICTMODESLOWEST, DALRULE_ENABLEDRIVERMODEPRUNNING}) {
    vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST, false);
    vDALSetRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING, false);
    vDALSetRule(inst, rule, true);
    const std::vector<DAL_MODE> list = List(0);
    EXPECT_TRUE(Has(list, 800, 600, 32, 60));
    EXPECT_TRUE(Has(list, 1024, 768, 32, 60));
    EXPECT_FALSE(Has(list, 1280, 1024, 32, 60));  // the LCD does not show it on either controller
  }
}

TEST_F(DalViewModeList, EntryOutsideTheViewsControllersIsNotListed) {
  K().connected = 0x1;
  DAL_INSTANCE* inst = Start({{{0, 800, 600, 32, 60}, 0x7F}, {{0, 1024, 768, 32, 60}, 0x7F}});
  DAL_MODE m{0, 1024, 768, 32, 60};
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &m, &at));
  pDALModeTable(inst)[at].ulControllerMask = 0x2;  // controller 1 only; view 0 holds controller 0
  DAL_LISTING_CONTEXT ctx{};
  ctx.ulEntry = at;
  ctx.ulControllerMask = inst->aulViewControllers[0];
  ctx.aulDisplayMasks[0] = 0x1;
  EXPECT_FALSE(bDALIsEntryListedForView(inst, &ctx));
  EXPECT_EQ(ctx.ulReport, 0u);
  EXPECT_FALSE(Has(List(0), 1024, 768, 32, 60));
  EXPECT_TRUE(Has(List(0), 800, 600, 32, 60));
}

}  // namespace

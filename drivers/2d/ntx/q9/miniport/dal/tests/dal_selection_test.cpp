// Display selection: the combination checks as a table, object-map entries built by the schemes,
// validated, applied and captured, and the persisted tables across a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

using Entry = std::vector<UCHAR>;
Entry Bytes(const UCHAR* e) { return Entry(e, e + DAL_OBJECT_MAP_ENTRY_BYTES); }

class DalSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();  // CRT 0, second-DAC CRT 1, LCD 2, TV 3 (the TV excludes the LCD and second CRT)
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  Layer layer;
};

constexpr ULONG kCrt = DAL_DISPLAY_CRT, kCrt2 = DAL_DISPLAY_CRT2NDDAC, kLcd = DAL_DISPLAY_LCD, kSelectionTv = DAL_DISPLAY_TV;

TEST_F(DalSelection, CombinationChecks) {
  DAL_INSTANCE* inst = Init();
  struct Case {
    const char* what;
    DAL_RULE rule;  // set for the case (mask 0: none)
    ULONG controller, all, on, candidate;
    BOOL accepted;
  } cases[] = {
      {"CRT alone", {7, 0}, 0, 0, 0, kCrt, TRUE},
      {"two CRTs share a controller", {7, 0}, 0, kCrt, kCrt, kCrt2, FALSE},
      {"two CRTs allowed by rule", DALRULE_SETCRTANDDFPTYPESONPRIMARYCONTROLLER, 0, kCrt, kCrt, kCrt2, TRUE},
      {"TV next to a panel", {7, 0}, 0, kLcd, kLcd, kSelectionTv, FALSE},
      {"TV excludes the active second CRT", {7, 0}, 1, kCrt2, 0, kSelectionTv, FALSE},
      {"TV beside a CRT", {7, 0}, 1, kCrt, 0, kSelectionTv, TRUE},
      {"CRT and TV never together", DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY, 1, kCrt, 0, kSelectionTv, FALSE},
      {"CRT and LCD share a controller", {7, 0}, 0, kCrt, kCrt, kLcd, TRUE},
      {"... not under their rule", DALRULE_NOCRTANDLCDONSAMECONTROLLER, 0, kCrt, kCrt, kLcd, FALSE},
      {"LCD on the primary only", DALRULE_LCDONPRIMARYCONTROLLERONLY, 1, kCrt, 0, kLcd, FALSE},
      {"LCD on the primary", DALRULE_LCDONPRIMARYCONTROLLERONLY, 0, kCrt, 0, kLcd, TRUE},
      {"three active displays", DALRULE_RESTRICT2ACTIVEDISPLAYS, 1, kCrt | kLcd, 0, kSelectionTv, FALSE},
      {"no such controller", {7, 0}, 2, 0, 0, kCrt, FALSE},
      {"no display of the type", {7, 0}, 0, 0, 0, DAL_DISPLAY_DFP, FALSE},
  };
  for (const Case& c : cases) {
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, true);
    EXPECT_EQ(bDALCanAddDisplay(inst, c.controller, c.all, c.on, c.candidate), c.accepted) << c.what;
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, false);
  }
  // Every display of the types in turn against what the controller holds: the second CRT meets the
  // first one there, and every display is tried.
  EXPECT_TRUE(bDALCheckDisplaysOnController(inst, 0, 0, 0, kCrt | kLcd));
  EXPECT_FALSE(bDALCheckDisplaysOnController(inst, 0, kCrt, kCrt, kCrt2 | kLcd));
  EXPECT_TRUE(bDALCheckDisplaysOnController(inst, 0, kCrt, kCrt, kLcd));
  // The first display of each type.
  EXPECT_EQ(ulDALTypesToDisplayMask(inst, kCrt | kLcd | kSelectionTv), 0xDu);
}

TEST_F(DalSelection, SchemesBuildEntries) {
  DAL_INSTANCE* inst = Init();
  const UCHAR crt = 0x1, lcd = 0x4;
  struct Case {
    const char* what;
    DAL_RULE rule;
    ULONG views, types;
    Entry entry;
  } cases[] = {
      {"CRT and LCD share controller 0", {7, 0}, 1, kCrt | kLcd, {1, lcd | crt, 0, 1, lcd | crt, 0}},
      {"kept apart by rule", DALRULE_NOCRTANDLCDONSAMECONTROLLER, 1, kCrt | kLcd, {3, lcd, crt, 3, lcd, crt}},
      {"two views: one controller each", {7, 0}, 2, kCrt | kLcd, {1, lcd, 0, 2, 0, crt}},
      {"empty combination: the default display", {7, 0}, 1, 0, {1, crt, 0, 1, crt, 0}},
      {"LCD as default", DALRULE_SETLCDASDEFAULTDEVICE, 1, 0, {1, lcd, 0, 1, lcd, 0}},
      // Three types cut to the first two in priority order (LCD, CRT): the TV is not shown.
      {"two active displays", DALRULE_RESTRICT2ACTIVEDISPLAYS, 1, kCrt | kLcd | kSelectionTv, {1, lcd | crt, 0, 1, lcd | crt, 0}},
  };
  for (const Case& c : cases) {
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, true);
    UCHAR e[6];
    std::memset(e, 0xEE, sizeof e);
    inst->ulSaveFlags = 0;
    vDALBuildObjectMapEntry(inst, e, 2, c.views, c.types, 1);
    EXPECT_EQ(Bytes(e), c.entry) << c.what;
    EXPECT_EQ(inst->ulSaveFlags, DAL_SAVE_OBJECT_TABLE) << c.what;
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, false);
  }
  // A view count of 0 builds nothing.
  UCHAR e[6] = {9, 9, 9, 9, 9, 9};
  vDALBuildObjectMapEntry(inst, e, 2, 0, kCrt, 1);
  EXPECT_EQ(Bytes(e), (Entry{9, 9, 9, 9, 9, 9}));
}

TEST_F(DalSelection, TwoViewsWithACrtAndADfp) {
  K().displays = {MakeDisplay("KITCRT", DAL_DISPLAY_CRT), MakeDisplay("KITDFP", DAL_DISPLAY_DFP)};
  DAL_INSTANCE* inst = Init();
  UCHAR e[6] = {};
  vDALBuildObjectMapEntry(inst, e, 2, 2, DAL_DISPLAY_CRT | DAL_DISPLAY_DFP, 1);
  EXPECT_EQ(Bytes(e), (Entry{1, 0x2, 0, 2, 0, 0x1}));  // the DFP for view 0, the CRT for view 1
  const ULONG both[2] = {DAL_VIEW_ENABLED, DAL_VIEW_ENABLED};
  EXPECT_TRUE(bDALValidateObjectMapEntry(inst, e, DAL_DISPLAY_CRT | DAL_DISPLAY_DFP, both));
}

TEST_F(DalSelection, ValidationRefusesMalformedEntries) {
  DAL_INSTANCE* inst = Init();
  const ULONG one[2] = {DAL_VIEW_ENABLED, 0}, two[2] = {DAL_VIEW_ENABLED, DAL_VIEW_ENABLED};
  struct Case {
    const char* what;
    Entry entry;
    ULONG types;
    const ULONG* views;
    BOOL valid;
  } cases[] = {
      {"CRT on controller 0", {1, 0x1, 0, 1, 0x1, 0}, kCrt, one, TRUE},
      {"display byte for an unused controller", {1, 0x1, 0x4, 1, 0x1, 0x4}, kCrt | kLcd, one, FALSE},
      {"two views claim one controller", {1, 0x1, 0, 1, 0x4, 0}, kCrt | kLcd, two, FALSE},
      {"two views apart", {1, 0x4, 0, 2, 0, 0x1}, kCrt | kLcd, two, TRUE},
      {"an unregistered display", {1, 0x10, 0, 1, 0x10, 0}, 0, one, FALSE},
      {"a type outside the combination", {1, 0x4, 0, 1, 0x4, 0}, kCrt, one, FALSE},
      {"no display at all", {1, 0, 0, 1, 0, 0}, kCrt, one, FALSE},
      {"a controller that does not exist", {4, 0, 0, 4, 0, 0}, kCrt, one, FALSE},
      {"TV with the LCD on one controller", {1, 0xC, 0, 1, 0xC, 0}, kLcd | kSelectionTv, one, FALSE},
      {"the same type twice", {3, 0x1, 0x1, 3, 0x1, 0x1}, kCrt, one, FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bDALValidateObjectMapEntry(inst, c.entry.data(), c.types, c.views), c.valid) << c.what;
}

TEST_F(DalSelection, ApplyAndCaptureRoundTrip) {
  K().connected = 0x5;
  DAL_INSTANCE* inst = Init();
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
  UCHAR e[6] = {3, 0x4, 0x1, 3, 0x4, 0x1};
  ASSERT_TRUE(bDALApplyObjectMapEntry(inst, e));
  EXPECT_EQ(inst->aulViewControllers[0], 3u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0x4u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayTypes, kLcd);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0x1u);
  UCHAR captured[6];
  inst->ulSaveFlags = 0;
  inst->aulSaveCursors[0] = inst->aulSaveCursors[1] = 3;
  vDALCaptureObjectMapEntry(inst, captured);
  EXPECT_EQ(Bytes(captured), Bytes(e));
  EXPECT_EQ(inst->ulSaveFlags, DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE | DAL_SAVE_CURRENT_ENTRY);
  EXPECT_EQ(inst->aulSaveCursors[0] + inst->aulSaveCursors[1], 0u);
  // A controller left without displays leaves the captured part.
  inst->aControllers[1].ulDisplayMask = 0;
  vDALCaptureObjectMapEntry(inst, captured);
  EXPECT_EQ(Bytes(captured), (Entry{1, 0x4, 0, 1, 0x4, 0}));

  // Two views claiming one controller, or one display twice: refused.
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED;
  UCHAR clash[6] = {1, 0x4, 0, 1, 0x1, 0};
  EXPECT_FALSE(bDALApplyObjectMapEntry(inst, clash));
  UCHAR twice[6] = {1, 0x4, 0, 2, 0, 0x4};
  EXPECT_FALSE(bDALApplyObjectMapEntry(inst, twice));
  UCHAR apart[6] = {1, 0x4, 0, 2, 0, 0x1};
  EXPECT_TRUE(bDALApplyObjectMapEntry(inst, apart));
  EXPECT_EQ(inst->aulViewControllers[1], 2u);

  // The two-view entry merged into the one-view entry of the same types.
  inst->ulEnabledViews = 2;
  std::memcpy(inst->aucObjectMap[1][0][kCrt | kLcd], apart, 6);
  vDALMergeDualViewEntry(inst, kCrt | kLcd, 0);
  EXPECT_EQ(Bytes(inst->aucObjectMap[0][0][kCrt | kLcd]), (Entry{3, 0x4, 0x1, 3, 0x4, 0x1}));
}

TEST_F(DalSelection, TablesPersistAcrossARestart) {
  constexpr ULONG stale = DAL_STATE_OBJECT_TABLE_STALE | DAL_STATE_SELECT_TABLE_STALE;
  DAL_INSTANCE* inst = Init();
  // Nothing stored: both tables are to be rebuilt.
  EXPECT_EQ(inst->ulStateFlags & stale, stale);
  vDALRebuildObjectTable(inst, 2);
  vDALRebuildObjectTable(inst, 8);
  inst->aucObjectMap[0][1][kCrt][1] = 0x1;  // a user's choice in the select table
  const ULONG types = kCrt | kCrt2 | kLcd | kSelectionTv;
  vDALSaveObjectData(inst, types, 0);
  EXPECT_EQ(inst->ulSaveFlags & (DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE), 0u);
  EXPECT_EQ(K().registry["DALObjectData0"].size(), 1024u);
  EXPECT_EQ(K().registry["DALObjectData1"].size(), 512u);
  EXPECT_EQ(K().registry["DALSelectObjectData1"].size(), 512u);
  // One table's bytes (128 entries of 6), read through the table, not past its first entry.
  auto table = [](const DAL_INSTANCE* in, int map, int kind) {
    static_assert(sizeof(in->aucObjectMap[0][0]) == 768);
    const auto* t = reinterpret_cast<const UCHAR*>(&in->aucObjectMap[map][kind]);
    return std::vector<UCHAR>(t, t + 768);
  };
  std::vector<UCHAR> object = table(inst, 0, 0);
  std::vector<UCHAR> object2 = table(inst, 1, 0);
  std::vector<UCHAR> select = table(inst, 0, 1);
  ASSERT_NE(object, std::vector<UCHAR>(768, 0));

  auto restart = [&]() {
    Layer fresh;
    EXPECT_TRUE(fresh.Initialize());
    DAL_INSTANCE* again = fresh.inst();
    const ULONG flags = again->ulStateFlags & stale;
    const bool same = std::memcmp(again->aucObjectMap[0][0][0], object.data(), 768) == 0 &&
                      std::memcmp(again->aucObjectMap[1][0][0], object2.data(), 768) == 0 &&
                      std::memcmp(again->aucObjectMap[0][1][0], select.data(), 768) == 0;
    return std::pair<ULONG, bool>(flags, same);
  };
  // The same arrangement on the next start.
  EXPECT_EQ(restart(), std::make_pair(0u, true));

  // A short part: that table is rebuilt, never loaded in part; the other one loads.
  auto saved = K().registry["DALObjectData1"];
  K().registry["DALObjectData1"].resize(500);
  {
    Layer fresh;
    ASSERT_TRUE(fresh.Initialize());
    EXPECT_EQ(fresh.inst()->ulStateFlags & stale, DAL_STATE_OBJECT_TABLE_STALE);
    EXPECT_EQ(table(fresh.inst(), 0, 0), std::vector<UCHAR>(768, 0));
    EXPECT_EQ(std::memcmp(fresh.inst()->aucObjectMap[0][1][0], select.data(), 768), 0);
  }
  K().registry["DALObjectData1"] = saved;

  // Changed display types discard both tables.
  SetDword("DALLastTypes", types | DAL_DISPLAY_DFP);
  EXPECT_EQ(restart().first, stale);
  SetDword("DALLastTypes", types);
  // Under the registry-access rule the install marker must be there.
  SetDword("DALRULE_REGISTRYACCESS", 1);
  EXPECT_EQ(restart().first, stale);
  SetDword("DALInstallFlag", 1);
  EXPECT_EQ(restart(), std::make_pair(0u, true));
}

TEST_F(DalSelection, StagedSelectionsAreCheckedAsOneEntry) {
  K().connected = 0x5;
  DAL_INSTANCE* inst = Init();
  EXPECT_TRUE(bDALValidateStagedSelections(inst));  // nothing staged
  DAL_VIEW& v0 = inst->aViews[0];
  v0.ulFlags |= DAL_VIEW_STAGED;
  v0.aucStaged[0] = 0x1;
  v0.aucStaged[1] = 0x4;  // the LCD on controller 0
  EXPECT_TRUE(bDALValidateStagedSelections(inst));
  // View 1 holds controller 0 already (its current part): the staged view cannot take it as well.
  inst->aViews[1].ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
  inst->aucCurrentMapEntry[3] = 0x1;
  inst->aucCurrentMapEntry[4] = 0x1;
  EXPECT_FALSE(bDALValidateStagedSelections(inst));
  inst->aucCurrentMapEntry[3] = 0x2;
  inst->aucCurrentMapEntry[4] = 0;
  inst->aucCurrentMapEntry[5] = 0x1;
  EXPECT_TRUE(bDALValidateStagedSelections(inst));  // the CRT of view 1 counts with the staged LCD
  // An option the controller does not offer.
  v0.aulStagedOptions[0] = 0x1;
  EXPECT_FALSE(bDALValidateStagedSelections(inst));
  vDALDropStagedSelections(inst);
  EXPECT_EQ(v0.ulFlags & DAL_VIEW_STAGED, 0u);
  EXPECT_EQ(v0.aucStaged[0] | v0.aucStaged[1] | v0.aulStagedOptions[0], 0u);
}

}  // namespace

namespace {

// View 0 drives the CRT on controller 0 and is staged to show the LCD on controller 1.
TEST_F(DalSelection, AStagedSelectionTakesEffectAndIsRecorded) {
  K().connected = 0x5;
  K().displays[1].caps_b |= GDO_B_DISPLAY_OPTION;  // the LCD (display 2) offers its expansion option
  K().displays[1].option_caps |= GDO_OPTCAP_EXPANSION;
  DAL_INSTANCE* inst = Init();
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 1;
  UCHAR now[6] = {1, 0x1, 0, 1, 0x1, 0};
  ASSERT_TRUE(bDALApplyObjectMapEntry(inst, now));
  inst->aDisplays[0].lController = 0;
  inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  DAL_VIEW& v = inst->aViews[0];
  v.ulFlags |= DAL_VIEW_STAGED | DAL_VIEW_STAGED_OPTIONS;
  v.aucStaged[0] = 0x2;
  v.aucStaged[2] = 0x4;
  v.aulStagedOptions[1] = 0x3;  // expansion on, and its display option
  K().calls.clear();
  vDALApplyStagedSelection(inst, 0);
  EXPECT_EQ(inst->aulViewControllers[0], 0x2u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0u);
  EXPECT_FALSE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ASSIGNED);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0x4u);
  EXPECT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ASSIGNED);
  // The CRT left its controller dark; the selection now names the LCD alone.
  EXPECT_EQ(inst->aDisplays[0].lController, DAL_NO_CONTROLLER);
  EXPECT_FALSE(inst->aDisplays[0].ulFlags & DAL_DISPLAY_F_ACTIVE);
  EXPECT_EQ(inst->ulSelected, 0x4u);
  const Entry expected{2, 0, 0x4, 2, 0, 0x4};
  EXPECT_EQ(Bytes(inst->aucCurrentMapEntry), expected);
  EXPECT_EQ(Bytes(inst->aucObjectMap[0][0][kCrt | kLcd]), expected);  // selected plus connected types
  EXPECT_EQ(Bytes(inst->aucObjectMap[0][1][kLcd]), expected);         // the select table: selected types
  EXPECT_EQ(inst->pCurrentMapEntry, inst->aucObjectMap[0][0][kCrt | kLcd]);
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_LAST_SELECTED);
  // The staged options reach the controller and the LCD.
  auto expansion = CallsTo("SetControllerExpansion");
  ASSERT_EQ(expansion.size(), 1u);
  EXPECT_EQ(expansion[0].args, (std::vector<ULONG_PTR>{1, 1}));
  // The LCD's option is the layer's expansion option, set as the option request sets it (and marked for
  // saving); the object's own options are not touched.
  EXPECT_TRUE(inst->aDisplays[2].ulOptions & DAL_OPTION_EXPANSION);
  EXPECT_TRUE(inst->aDisplays[2].ulFlags & DAL_DISPLAY_F_OPTIONS_CHANGED);
  EXPECT_TRUE(CallsTo("SetDisplayOption").empty());
}

TEST_F(DalSelection, TheSecondViewsPartOfTheTwoViewEntry) {
  K().connected = 0x5;
  DAL_INSTANCE* inst = Init();
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 2;
  inst->aulViewControllers[0] = 0x1;
  inst->aControllers[0].ulDisplayMask = 0x1;
  struct Case {
    const char* what;
    Entry entry;
    BOOL fits;
  } cases[] = {
      {"view 1 on the free controller", {1, 0x1, 0, 2, 0, 0x4}, TRUE},
      {"view 0's part is not what it holds", {1, 0x4, 0, 2, 0, 0x1}, FALSE},
      {"view 1 names view 0's controller", {1, 0x1, 0, 3, 0x1, 0x4}, FALSE},
      {"view 1 names no display", {1, 0x1, 0, 2, 0, 0}, FALSE},
      {"view 1 names view 0's display", {1, 0x1, 0, 2, 0, 0x1}, FALSE},
      {"view 1 names a display that is not registered", {1, 0x1, 0, 2, 0, 0x84}, FALSE},
  };
  for (const Case& c : cases) {
    std::memcpy(inst->aucObjectMap[1][0][kCrt | kLcd], c.entry.data(), 6);
    ULONG mask = 0, masks[2] = {};
    EXPECT_EQ(bDALCheckOtherViewEntry(inst, 1, &mask, masks), c.fits) << c.what;
    if (c.fits) {
      EXPECT_EQ(mask, 0x2u);
      EXPECT_EQ(masks[1], 0x4u);
    }
  }

  // Splitting: the one-view entry drives both displays on controller 0; the CRT, last of the two in
  // priority, moves to the second view on controller 1, and the table is written.
  const UCHAR single[6] = {1, 0x5, 0, 1, 0x5, 0};
  std::memcpy(inst->aucObjectMap[0][0][kCrt | kLcd], single, 6);
  inst->ulSelected = 0x5;
  K().registry_writes.clear();
  vDALSplitEntryForSecondView(inst, 0);
  EXPECT_EQ(Bytes(inst->aucObjectMap[1][0][kCrt | kLcd]), (Entry{1, 0x4, 0, 2, 0, 0x1}));
  EXPECT_FALSE(inst->ulSaveFlags & DAL_SAVE_OBJECT_TABLE);  // written and cleared
  EXPECT_NE(std::find(K().registry_writes.begin(), K().registry_writes.end(), "DALObjectData0"),
            K().registry_writes.end());
  // With displays on both controllers each keeps its own.
  const UCHAR both[6] = {3, 0x4, 0x1, 3, 0x4, 0x1};
  std::memcpy(inst->aucObjectMap[0][0][kCrt | kLcd], both, 6);
  vDALSplitEntryForSecondView(inst, 0);
  EXPECT_EQ(Bytes(inst->aucObjectMap[1][0][kCrt | kLcd]), (Entry{1, 0x4, 0, 2, 0, 0x1}));
  vDALSplitEntryForSecondView(inst, 1);  // view 1 holds no controller: it keeps the lowest of the entry
  EXPECT_EQ(Bytes(inst->aucObjectMap[1][0][kCrt | kLcd]), (Entry{2, 0, 0x1, 1, 0x4, 0}));
}

}  // namespace

namespace {

ULONG ViewDisplays(DAL_INSTANCE* inst, ULONG view) {
  ULONG mask = 0;
  for (ULONG c = 0; c < 2; ++c)
    if (inst->aulViewControllers[view] & (1u << c)) mask |= inst->aControllers[c].ulDisplayMask;
  return mask;
}

// Boot selection with one enabled view: CRT (display 0) and LCD (display 2) connected.
TEST_F(DalSelection, BootSchemesChooseTheDisplaysOfTheView) {
  const UCHAR crtOnly[6] = {1, 0x1, 0, 1, 0x1, 0};
  struct Case {
    const char* what;
    DAL_RULE rule;  // mask 0: none
    ULONG boot;
    bool storedCurrent;  // "DALCurrentObjectData" holds the CRT alone
    ULONG shown;         // the displays view 0 is given
  } cases[] = {
      {"the connected displays", {7, 0}, 0, false, 0x5},
      {"the boot displays", DALRULE_USEENABLEDATBOOTSCHEME, 0x4, false, 0x4},
      {"the LCD always", DALRULE_BOOTUPWITHLCDALWAYSONCRTC1, 0, false, 0x4},
      {"the last arrangement", DALRULE_USELASTSELECTEDSCHEME, 0, true, 0x1},
      {"no last arrangement: the connected displays", DALRULE_USELASTSELECTEDSCHEME, 0, false, 0x5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    layer = Layer();
    K().connected = 0x5;
    if (c.storedCurrent) {
      SetBytes("DALCurrentObjectData", std::vector<UCHAR>(crtOnly, crtOnly + 6));
      SetDword("DALLastSelected", 0x1);
    }
    DAL_INSTANCE* inst = Init();
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, true);
    if (c.boot) inst->ulBoot = c.boot;
    if (c.storedCurrent) inst->ulSelected = 0x1;
    inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
    inst->ulEnabledViews = 1;
    K().registry_writes.clear();
    UCHAR* entry = ulDALSelectDisplays(inst, 0, 1);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(ViewDisplays(inst, 0), c.shown);
    EXPECT_EQ(inst->pCurrentMapEntry, entry);
    // The arrangement is kept for the next start.
    EXPECT_EQ(inst->ulSelected, c.shown);
    ASSERT_TRUE(K().registry.count("DALCurrentObjectData"));
    EXPECT_EQ(K().registry["DALCurrentObjectData"][1] | K().registry["DALCurrentObjectData"][2], c.shown);
  }
}

TEST_F(DalSelection, BootSelectionRebuildsWhatNoLongerHolds) {
  K().connected = 0x5;
  DAL_INSTANCE* inst = Init();
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 1;
  // A stored entry that names the TV, which is not among the connected types: rebuilt, then applied.
  UCHAR* stored = inst->aucObjectMap[0][0][kCrt | kLcd];
  const UCHAR bad[6] = {1, 0x8, 0, 1, 0x8, 0};
  std::memcpy(stored, bad, 6);
  UCHAR* entry = ulDALSelectDisplays(inst, 0, 1);
  EXPECT_EQ(entry, stored);
  EXPECT_NE(Bytes(stored), Bytes(bad));
  EXPECT_TRUE(bDALValidateObjectMapEntry(inst, stored, kCrt | kLcd, nullptr));
  EXPECT_EQ(ViewDisplays(inst, 0), 0x5u);
  // The displays' largest modes were not saved before: each connected display's is written now.
  EXPECT_TRUE(K().registry.count("DALKITLCD_MaxModeInfo"));
  EXPECT_TRUE(K().registry.count("DALKITCRT_MaxModeInfo"));
  EXPECT_FALSE(K().registry.count("DALKITTV_MaxModeInfo"));
  // Without apply nothing is given to the view and the chosen entry stays.
  inst->aulViewControllers[0] = 0;
  for (DAL_CONTROLLER& ctl : inst->aControllers) ctl.ulDisplayMask = 0;
  inst->pCurrentMapEntry = nullptr;
  EXPECT_EQ(ulDALSelectDisplays(inst, 0, 0), stored);
  EXPECT_EQ(inst->aulViewControllers[0], 0u);
  EXPECT_EQ(inst->pCurrentMapEntry, nullptr);
  // No enabled view: nothing to select.
  inst->aViews[0].ulFlags &= ~DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 0;
  EXPECT_EQ(ulDALSelectDisplays(inst, 0, 1), nullptr);
}

}  // namespace

namespace {

// The mobile arrangements: CRT 0, second-DAC CRT 1, LCD 2, TV 3.
TEST_F(DalSelection, MobileSchemeArrangements) {
  DAL_INSTANCE* inst = Init();
  vDALSetRule(inst, DALRULE_MOBILEFEATURES, true);
  struct Case {
    const char* what;
    ULONG views, types, scheme;
    DAL_RULE rule;  // mask 0: none
    Entry entry;
  } cases[] = {
      {"LCD and CRT share controller 0", 1, kLcd | kCrt, 0, {7, 0}, {1, 0x5, 0, 0, 0, 0}},
      {"... the CRT on controller 1 when they may not", 1, kLcd | kCrt, 0, DALRULE_NOCRTANDLCDONSAMECONTROLLER,
       {3, 0x4, 0x1, 0, 0, 0}},
      {"scheme 2 shows the CRT instead", 1, kLcd | kCrt, 2, {7, 0}, {1, 0x1, 0, 0, 0, 0}},
      {"LCD and TV", 1, kLcd | kSelectionTv, 0, {7, 0}, {3, 0x4, 0x8, 0, 0, 0}},
      {"... no TV by default", 1, kLcd | kSelectionTv, 0, DALRULE_DONOTTURNONTVBYDEFAULT, {1, 0x4, 0, 0, 0, 0}},
      {"LCD, CRT and TV: the TV beside the CRT", 1, kLcd | kCrt | kSelectionTv, 0, DALRULE_NOCRTANDLCDONSAMECONTROLLER,
       {3, 0x4, 0x9, 0, 0, 0}},
      {"CRT and TV", 1, kCrt | kSelectionTv, 0, {7, 0}, {3, 0x1, 0x8, 0, 0, 0}},
      {"... not together", 1, kCrt | kSelectionTv, 0, DALRULE_NOCRTANDTVACTIVESIMULTANEOUSLY, {1, 0x1, 0, 0, 0, 0}},
      {"TV alone", 1, kSelectionTv, 0, {7, 0}, {1, 0x8, 0, 0, 0, 0}},
      {"second CRT alone", 1, kCrt2, 0, {7, 0}, {1, 0x2, 0, 0, 0, 0}},
      {"two views: LCD and CRT", 2, kLcd | kCrt, 0, {7, 0}, {1, 0x4, 0, 2, 0, 0x1}},
      {"two views: CRT and TV", 2, kCrt | kSelectionTv, 0, {7, 0}, {1, 0x1, 0, 2, 0, 0x8}},
      {"two views: LCD alone", 2, kLcd, 0, {7, 0}, {1, 0x4, 0, 0, 0, 0}},
      {"two views: CRT and second CRT", 2, kCrt | kCrt2, 0, {7, 0}, {1, 0x1, 0, 0, 0, 0}},
      {"two views: second CRT alone", 2, kCrt2, 0, {7, 0}, {0, 0, 0, 0, 0, 0}},
      {"nothing: the first CRT", 1, 0, 0, {7, 0}, {1, 0x1, 0, 0, 0, 0}},
      {"nothing: the LCD by rule", 1, 0, 0, DALRULE_SETLCDASDEFAULTDEVICE, {1, 0x4, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, true);
    UCHAR e[6];
    std::memset(e, 0xEE, sizeof e);
    vDALBuildEntryForScheme(inst, e, c.views, c.types, c.scheme, 1);
    EXPECT_EQ(Bytes(e), c.entry) << c.what;
    if (c.rule.ulMask) vDALSetRule(inst, c.rule, false);
  }
}

}  // namespace

// The command-table mode set: the timing candidates offered to the display (accepted, lowered a level,
// retried, or given up for the next mode of the table), the whole path of a view's mode set and the
// programming of a controller with the mode its timing record holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kCmdTableSetModeCrt = 0, kCmdTableSetModeLcd = 2;

// What one offer to Reserved428 carried for a controller.
struct Offer {
  ULONG level, width, retry;
  bool operator==(const Offer&) const = default;
};

Offer ReadOffer(const UCHAR* block, ULONG c, ULONG retry) {
  DAL_CMD_PROGRAMMING_BLOCK b;
  std::memcpy(&b, block, sizeof b);
  return {b.aCandidates[c].ulLevel, b.aCandidates[c].ulCandidateWidth, retry};
}

class DalCmdTableSetMode : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    // The CRT takes timing offers; levels 3 down to 1.
    K().displays[kCmdTableSetModeCrt].caps_b |= GDO_B_TIMING_ADJUSTMENT;
    K().displays[kCmdTableSetModeCrt].caps_a |= GDO_A_BLANK;
    // The display times every mode itself (complete records).
    K().displays[kCmdTableSetModeCrt].mode_timing = [](const DAL_MODE& m, GCO_CRTC_TIMING* t) {
      t->usHDisplay = static_cast<USHORT>(m.ulWidth);
      t->usVDisplay = static_cast<USHORT>(m.ulHeight);
      t->usHTotal = static_cast<USHORT>(m.ulWidth + 320);
      t->usVTotal = static_cast<USHORT>(m.ulHeight + 38);
      return TRUE;
    };
    K().displays[kCmdTableSetModeCrt].timing_options.ulWordA = 0;
    K().displays[kCmdTableSetModeCrt].timing_options.ulLowestLevel = 1;
    K().displays[kCmdTableSetModeCrt].timing_options.ulHighestLevel = 3;
    K().controller.s |= GCO_S_MODE_CHANGE_NOTICES | GCO_S_GAMMA16;
    K().controller.h |= GCO_H_SET_MODE_CMD_TABLE;
    K().connected = 1u << kCmdTableSetModeCrt;
  }
  DAL_INSTANCE* Start(std::initializer_list<DAL_MODE> modes) {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET);
    inst->ulModeCount = 0;
    for (DAL_MODE m : modes) EXPECT_TRUE(AddModeForEveryDisplay(inst, m));
    EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    K().calls.clear();
    K().events.clear();
    return inst;
  }
  Layer layer;
};

TEST_F(DalCmdTableSetMode, CandidatesAreAcceptedLoweredRetriedOrGivenUp) {
  struct Case {
    const char* name;
    ULONG word_a;
    bool disable_bandwidth;
    std::function<ULONG(const Offer&)> answer;
    bool selected;
    Offer chosen;                 // level, width of the record taken (retry unused)
    std::vector<Offer> offers;    // every offer made, in order
  } cases[] = {
      {"accepted at once", 0, false, [](const Offer&) { return 1u; }, true, {3, 1024, 0}, {{3, 1024, 0}}},
      {"lowered to level 1", 0, false, [](const Offer& o) { return o.level == 1 ? 1u : 3u; }, true, {1, 1024, 0},
       {{3, 1024, 0}, {2, 1024, 0}, {1, 1024, 0}}},
      {"retried at the lowest level", 0, false, [](const Offer& o) { return o.retry ? 1u : 3u; }, true,
       {1, 1024, 0}, {{3, 1024, 0}, {2, 1024, 0}, {1, 1024, 0}, {1, 1024, 0x80}}},
      // Refused after the retry: the next mode of the table, when another size is acceptable.
      {"next table mode after the retry", 0x200, false, [](const Offer& o) { return o.width == 800 ? 1u : 3u; },
       true, {3, 800, 0}, {{3, 1024, 0}, {2, 1024, 0}, {1, 1024, 0}, {1, 1024, 0x80}, {3, 800, 0}}},
      {"another answer goes to the next mode", 0x200, false, [](const Offer& o) { return o.width == 800 ? 1u : 2u; },
       true, {3, 800, 0}, {{3, 1024, 0}, {3, 800, 0}}},
      // Only the exact size will do: nothing is left once it is refused.
      {"exact size refused", 0x1, false, [](const Offer&) { return 2u; }, false, {}, {{3, 1024, 0}}},
      {"every size refused", 0x200, false, [](const Offer&) { return 2u; }, false, {},
       {{3, 1024, 0}, {3, 800, 0}, {3, 640, 0}}},
      {"bandwidth check off", 0, true, [](const Offer&) { return 2u; }, true, {3, 1024, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    layer = Layer();
    K().displays[kCmdTableSetModeCrt].timing_options.ulWordA = c.word_a;
    std::vector<Offer> offers;
    K().displays[kCmdTableSetModeCrt].timing_offer = [&](ULONG controller, const UCHAR* block, ULONG retry) {
      offers.push_back(ReadOffer(block, controller, retry));
      return c.answer(offers.back());
    };
    DAL_INSTANCE* inst =
        Start({Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60), Mode(640, 480, 32, 60), Mode(640, 480, 16, 60)});
    vDALSetRule(inst, DALRULE_DISABLEBANDWIDTH, c.disable_bandwidth);
    const DAL_MODE requested[2] = {Mode(1024, 768, 32, 60), {}};
    const ULONG masks[2] = {1u << kCmdTableSetModeCrt, 0};
    DAL_TIMING_CANDIDATE records[2] = {};
    EXPECT_EQ(bDALSelectControllerTimingsCmdTable(inst, requested, records, 0x1, masks, 0), c.selected ? TRUE : FALSE);
    EXPECT_EQ(offers, c.offers);
    if (c.selected) {
      EXPECT_EQ(records[0].ulLevel, c.chosen.level);
      EXPECT_EQ(records[0].ulCandidateWidth, c.chosen.width);
      EXPECT_EQ(records[0].ShownMode.ulWidth, c.chosen.width);
      EXPECT_EQ(records[1].ulCandidateWidth, 0u);  // no displays: no record
    }
  }
}

TEST_F(DalCmdTableSetMode, AnEndlessLevelRangeIsWalkedOnlySoFar) {
  K().displays[kCmdTableSetModeCrt].timing_options.ulWordA = 0x200;
  K().displays[kCmdTableSetModeCrt].timing_options.ulLowestLevel = 0;
  K().displays[kCmdTableSetModeCrt].timing_options.ulHighestLevel = 0xFFFFFFFF;
  K().displays[kCmdTableSetModeCrt].timing_offer = [](ULONG, const UCHAR* block, ULONG retry) {
    return ReadOffer(block, 0, retry).width == 1024 ? 3u : 1u;
  };
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60)});
  const DAL_MODE requested[2] = {Mode(1024, 768, 32, 60), {}};
  const ULONG masks[2] = {1u << kCmdTableSetModeCrt, 0};
  DAL_TIMING_CANDIDATE records[2] = {};
  ASSERT_TRUE(bDALSelectControllerTimingsCmdTable(inst, requested, records, 0x1, masks, 0));
  EXPECT_EQ(records[0].ulCandidateWidth, 800u);
  EXPECT_EQ(records[0].ulLevel, 0xFFFFFFFFu);
}

TEST_F(DalCmdTableSetMode, SelectionRefusesWithoutDisplaysOrAMissingRequest) {
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
  DAL_TIMING_CANDIDATE records[2] = {};
  const ULONG none[2] = {}, crt[2] = {1u << kCmdTableSetModeCrt, 0};
  const DAL_MODE asked[2] = {Mode(1024, 768, 32, 60), {}};
  EXPECT_FALSE(bDALSelectControllerTimingsCmdTable(inst, asked, records, 0x1, none, 0));
  // Not in the table and not at the optimum rate: no candidate at all, no offer.
  const DAL_MODE missing[2] = {Mode(1152, 864, 32, 85), {}};
  EXPECT_FALSE(bDALSelectControllerTimingsCmdTable(inst, missing, records, 0x1, crt, 0));
  EXPECT_TRUE(K().displays[kCmdTableSetModeCrt].offered_blocks.empty());
  EXPECT_FALSE(bDALSelectControllerTimingsCmdTable(nullptr, asked, records, 0x1, crt, 0));
}

TEST_F(DalCmdTableSetMode, AViewModeSetProgramsThroughTheCommandTables) {
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60), Mode(640, 480, 32, 60)});
  DAL_MODE request = Mode(1024, 768, 32, 60);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0x234000, 1088, 1), 0x1u);
  std::vector<ULONG> events;
  for (const DAL_EVENT_RECORD& e : K().events) events.push_back(e.ulEvent);
  EXPECT_EQ(events, (std::vector<ULONG>{DALEVENT_MODE_SET_DONE, DALEVENT_DISPLAY_CHANGE_BEGIN,
                                        DALEVENT_DISPLAY_CHANGE_DONE}));
  // The controller is programmed through its command tables only, with the display's record.
  auto cmd = CallsTo("SetModeCmdTable");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].args[1], 0u);
  EXPECT_EQ(cmd[0].args[2] & DAL_DISPLAY_TYPES, DAL_DISPLAY_CRT);
  EXPECT_EQ(cmd[0].args[3], 1024u);
  EXPECT_EQ(cmd[0].args[4], 768u);
  EXPECT_NE(cmd[0].args[5], 0u);
  // The view's surface goes with it: its start, and its pitch (1088 pixels) in bytes.
  EXPECT_EQ(cmd[0].args[6], 0x234000u);
  EXPECT_EQ(cmd[0].args[7], 1088u * 4);
  EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
  EXPECT_EQ(CallsTo("SetGamma16").size(), 1u);
  auto event8 = CallsTo("SetEvent");
  ASSERT_FALSE(event8.empty());
  EXPECT_EQ(event8[0].args[2], 8u);
  // The display takes the mode and is switched on; the variant never unblanks.
  auto shown = CallsTo("SetModeOutput");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].args[2], 1024u);
  auto blanked = CallsTo("Blank");
  ASSERT_FALSE(blanked.empty());
  for (const Call& b : blanked) EXPECT_EQ(b.args[2], 1u);
  EXPECT_TRUE(CallsTo("PostModeChange", "KITGCO").empty());
  const DAL_CONTROLLER& ctl = inst->aControllers[0];
  EXPECT_TRUE(ctl.ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_FALSE(ctl.ulFlags & (DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_REPROGRAM));
  EXPECT_EQ(ctl.CurrentMode.ulWidth, 1024u);
  EXPECT_EQ(ctl.ulPitch, 0u);
  EXPECT_EQ(ctl.ulDisplayMask, 1u << kCmdTableSetModeCrt);
  EXPECT_EQ(inst->aDisplays[kCmdTableSetModeCrt].lController, 0);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1024u);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED);

  // The command tables refuse: the controller is told the change is over and its displays re-attached.
  K().controller.cmd_table_result = 0;
  K().calls.clear();
  DAL_MODE lower = Mode(800, 600, 32, 60);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &lower, 0, 800, 1), 0x1u);
  EXPECT_EQ(CallsTo("PostModeChange", "KITGCO").size(), 1u);
  auto blanks = CallsTo("Blank");
  ASSERT_FALSE(blanks.empty());
  EXPECT_EQ(blanks.back().args[2], 0u);
  EXPECT_EQ(inst->aViews[0].PreviousMode.ulWidth, 1024u);
}

// A display that gives no timing of its own for the mode (an identification without that size): the
// controller is programmed with the candidate's timing, the one the selection offered and the displays
// accepted, in an entry of the display's index and type.
TEST_F(DalCmdTableSetMode, WithoutADisplaysTimingTheControllerTakesTheCandidates) {
  K().displays[kCmdTableSetModeCrt].mode_timing = [](const DAL_MODE&, GCO_CRTC_TIMING*) { return FALSE; };
  K().controller.s |= GCO_S_GET_MODE_TIMING;
  K().controller.mode_timing = [](ULONG, const DAL_MODE& m, GCO_CRTC_TIMING* t) {
    *t = {};
    t->usHDisplay = static_cast<USHORT>(m.ulWidth);
    t->usVDisplay = static_cast<USHORT>(m.ulHeight);
    t->usHTotal = 1344, t->usVTotal = 806, t->usPixelClock = 6500;
    return TRUE;
  };
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60)});
  DAL_MODE request = Mode(1024, 768, 32, 60);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0x1u);
  auto cmd = CallsTo("SetModeCmdTable");
  ASSERT_EQ(cmd.size(), 1u);
  ASSERT_NE(cmd[0].args[5], 0u) << "an entry, not none";
  EXPECT_EQ(cmd[0].args[8], 1024u);
  EXPECT_EQ(cmd[0].args[9], 768u);
  EXPECT_EQ(cmd[0].args[10], 1344u);
}

// The display refuses the size asked: the timing selection falls to a smaller mode of the table, and the
// controller shows that mode, a window of the view's desktop. Under the rule that never lowers a view the
// mode set and the view-mode check refuse the request instead and nothing is programmed; the smaller mode
// asked for itself is set.
TEST_F(DalCmdTableSetMode, ARefusedSizeIsShownThroughASmallerModeUnlessTheViewIsNeverLowered) {
  for (const bool neverLower : {false, true}) {
    SCOPED_TRACE(neverLower ? "never lowered" : "lowered");
    SetUp();
    layer = Layer();
    if (neverLower) SetDword("DALRULE_DONOTLOWERVIEW", 1);
    K().displays[kCmdTableSetModeCrt].timing_options.ulWordA = 0x200;  // another size is acceptable
    K().displays[kCmdTableSetModeCrt].timing_offer = [](ULONG, const UCHAR* block, ULONG retry) {
      return ReadOffer(block, 0, retry).width == 1024 ? 2u : 1u;
    };
    DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60), Mode(640, 480, 32, 60)});
    DAL_MODE request = Mode(1024, 768, 32, 60);
    if (!neverLower) {
      EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), 0x1u);
      EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0x1u);
      auto cmd = CallsTo("SetModeCmdTable");
      ASSERT_EQ(cmd.size(), 1u);
      EXPECT_EQ(cmd[0].args[3], 800u);
      EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1024u);
      EXPECT_EQ(inst->aControllers[0].ulSourceWidth, 1024u);
      continue;
    }
    EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), 0u);
    EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0u);
    EXPECT_TRUE(CallsTo("SetModeCmdTable").empty());
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 0u);
    DAL_MODE smaller = Mode(800, 600, 32, 60);
    EXPECT_EQ(bDALSetViewMode(inst, 0, &smaller, 0, 800, 1), 0x1u);
    auto cmd = CallsTo("SetModeCmdTable");
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(cmd[0].args[3], 800u);
    EXPECT_EQ(inst->aControllers[0].ulSourceWidth, 800u);
  }
}

TEST_F(DalCmdTableSetMode, RefusedRequestsChangeNothing) {
  struct Case {
    const char* name;
    ULONG view;
    DAL_MODE mode;
    ULONG search;
    ULONG answer;  // what the display answers every offer
  } cases[] = {
      {"disabled view", 1, Mode(1024, 768, 32, 60), 1, 1},
      {"not in the table", 0, Mode(1152, 864, 32, 85), 0, 1},
      {"every candidate refused", 0, Mode(1024, 768, 32, 60), 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    layer = Layer();
    K().displays[kCmdTableSetModeCrt].timing_state_answer = c.answer;
    DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
    const DAL_MODE before = inst->aViews[0].ModeInUse;
    DAL_MODE request = c.mode;
    EXPECT_EQ(bDALSetViewMode(inst, c.view, &request, 0, 1024, c.search), 0u);
    EXPECT_TRUE(CallsTo("SetModeCmdTable").empty());
    EXPECT_TRUE(K().events.empty());
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, before.ulWidth);
    EXPECT_FALSE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  }
}

// A request the lookup refuses still closes the mode set: every display whose output is not on is
// switched off.
TEST_F(DalCmdTableSetMode, ARefusedLookupStillSwitchesOffTheDarkDisplays) {
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
  ASSERT_FALSE(inst->aDisplays[kCmdTableSetModeLcd].ulFlags & DAL_DISPLAY_F_ACTIVE);
  DAL_MODE request = Mode(1152, 864, 32, 85);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1152, 0), 0u);
  EXPECT_FALSE(CallsTo("DisableOutput", "KITLCD").empty());
  EXPECT_TRUE(CallsTo("SetModeCmdTable").empty());
}

// Under the dynamic-mode rules the view holds the monitor's mode it runs, set through the command tables:
// when the monitor goes, the mode stays in the table until the view leaves it.
TEST_F(DalCmdTableSetMode, TheViewHoldsTheMonitorsModeItRuns) {
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
  for (DAL_RULE rule : {DALRULE_ADDNATIVEMODESTOMODETABLE, DALRULE_DYNAMICMODESUPPORT, DALRULE_DELETEDYNAMICMODES})
    vDALSetRule(inst, rule, true);
  inst->aControllers[0].pInterface->ulCapsH |= GCO_H_VALIDATE_MODE;  // the monitor's modes are offered to it
  GiveEdid(inst, kCmdTableSetModeCrt, StandardEdid(1152, 864, 60));
  vDALAddDisplayEdidModes(inst, kCmdTableSetModeCrt);
  ASSERT_EQ(inst->ulDynamicModeCount, 1u);
  DAL_MODE mode = Mode(1152, 864, 32, 60);
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &mode, &at));
  pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = 0x7F;
  ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 1152, 1), 0x1u);
  vDALDropDisplayDynamicModes(inst, kCmdTableSetModeCrt);
  EXPECT_TRUE(bDALIsModeInTable(inst, &mode));
  ASSERT_EQ(inst->ulDynamicModeCount, 1u);
  EXPECT_TRUE(inst->aDynamicModes[0].ulHolders & DAL_DYNAMIC_HELD_BY_VIEWS);
  vDALDisableView(inst, 0, FALSE);
  EXPECT_FALSE(bDALIsModeInTable(inst, &mode));
}

TEST_F(DalCmdTableSetMode, TheViewModeCheckAsksTheDisplaysAndProgramsNothing) {
  for (ULONG answer : {1u, 2u}) {
    SCOPED_TRACE(answer);
    SetUp();
    layer = Layer();
    K().displays[kCmdTableSetModeCrt].timing_state_answer = answer;
    DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
    DAL_MODE request = Mode(1024, 768, 32, 60);
    EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), answer == 1 ? 0x1u : 0u);
    EXPECT_FALSE(CallsTo("Reserved428").empty());
    EXPECT_TRUE(CallsTo("SetModeCmdTable").empty());
    EXPECT_TRUE(K().events.empty());
  }
}

TEST_F(DalCmdTableSetMode, AMovedDisplayReleasesItsOldControllerFirst) {
  K().connected = (1u << kCmdTableSetModeCrt) | (1u << kCmdTableSetModeLcd);
  DAL_INSTANCE* inst = Start({Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)});
  DAL_TIMING_CANDIDATE record{};
  record.ShownMode = Mode(640, 480, 32, 60);
  vDALProgramControllerCmdTable(inst, &record, 1, 1u << kCmdTableSetModeLcd);
  ASSERT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_EQ(inst->aDisplays[kCmdTableSetModeLcd].lController, 1);
  // The LCD moves to controller 0: controller 1 is left with nothing and is released.
  K().calls.clear();
  vDALProgramControllerCmdTable(inst, &record, 0, (1u << kCmdTableSetModeCrt) | (1u << kCmdTableSetModeLcd));
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, (1u << kCmdTableSetModeCrt) | (1u << kCmdTableSetModeLcd));
  EXPECT_EQ(inst->aDisplays[kCmdTableSetModeLcd].lController, 0);
  auto cmd = CallsTo("SetModeCmdTable");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].args[2] & DAL_DISPLAY_TYPES, DAL_DISPLAY_CRT | DAL_DISPLAY_LCD);
  // An empty mask releases the controller and programs nothing.
  K().calls.clear();
  vDALProgramControllerCmdTable(inst, &record, 0, 0);
  EXPECT_FALSE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_TRUE(CallsTo("SetModeCmdTable").empty());
}

// A monitor's own mode (a dynamic mode of its EDID) stays in the table while a controller shows it, in
// either programming: here the view that set it is disabled with its head kept lit, and the monitor leaves.
TEST_F(DalCmdTableSetMode, AControllerHoldsTheDynamicModeItShows) {
  for (const bool cmdTable : {true, false}) {
    SCOPED_TRACE(cmdTable ? "command tables" : "legacy");
    SetUp();
    layer = Layer();
    if (!cmdTable) K().controller.h &= ~GCO_H_SET_MODE_CMD_TABLE;
    K().controller.h |= GCO_H_VALIDATE_MODE;
    SetDword("DALRULE_ADDNATIVEMODESTOMODETABLE", 1);
    SetDword("DALRULE_DYNAMICMODESUPPORT", 1);
    SetDword("DALRULE_DELETEDYNAMICMODES", 1);
    auto line = MakeDdcLine(StandardEdid(1680, 1050, 60));
    AttachDdc(K().displays[kCmdTableSetModeCrt], line);
    ASSERT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    DAL_MODE mode = Mode(1680, 1050, 32, 60);
    ASSERT_TRUE(bDALIsModeInTable(inst, &mode));
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, 1680, 1));
    ASSERT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1680u);
    vDALDisableView(inst, 0, TRUE);
    line->monitor->set_connected(false);
    K().connected = 0;
    ASSERT_EQ(ulDALDetectDisplays(inst), 0u);
    EXPECT_TRUE(bDALIsModeInTable(inst, &mode));
  }
}

}  // namespace

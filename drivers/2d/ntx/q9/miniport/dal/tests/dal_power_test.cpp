// Power states: the feature's set-up from the controller object's table and the registry, the choice
// and switch of a state, and the adapter and display power entries.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_power.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

std::vector<UCHAR> Row(std::initializer_list<ULONG> words) {
  std::vector<UCHAR> bytes(words.size() * 4);
  std::memcpy(bytes.data(), std::data(words), bytes.size());
  return bytes;
}

class DalPower : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_POWER_STATES | GCO_H_GPIO_STATE;
    K().controller.power_current = 1;
  }
  // States by flag word, state 1 first.
  void Table(std::initializer_list<ULONG> flags) {
    ULONG i = 0;
    for (ULONG f : flags) K().controller.power_table[i++ % 8].ulFlags = f;
    K().controller.power_count = static_cast<ULONG>(flags.size());
  }
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  std::vector<ULONG> Ring() {
    std::vector<ULONG> codes;
    for (const auto& m : K().ring) codes.push_back(m.code);
    return codes;
  }
  Layer layer;
};

TEST_F(DalPower, SetUpReadsTheTableTheBatteryStatesAndTheEventRows) {
  // Nine states reported: the table holds eight, so the count is cut to eight.
  Table({0, 0, DAL_PSTATE_DC, 0, DAL_PSTATE_DC_LOW | 0x10, DAL_PSTATE_SPECIAL, DAL_PSTATE_SPECIAL | 0x200, 0x10, 0});
  SetDword("DALDCLowThresholdValue", 101);  // out of 0..100: ignored
  SetDword("DALDefaultDCPowerState", 0);    // not a state: ignored
  SetDword("DALDefaultDCLOWPowerState", 4);
  SetBytes("DALEventPowerModeInfoAC", Row({1, 0, 7, 2, 2, 0x3}));  // a whole stored row is used as it stands
  SetBytes("DALEventPowerModeInfoDC", Row({2, 0, 7, 2, 2}));        // a short one is not
  SetBytes("DALEventPowerModeInfoDCLow", Row({3, 0, 7, 9, 9, 0x3}));  // nor one naming no state
  SetDword("DALRULE_QUELLAROPTIONCOLORDEPTHREDUCTION", 1);
  DAL_INSTANCE* inst = Init();
  const DAL_POWER_FEATURE& pf = inst->PowerFeature;
  ASSERT_EQ(pf.ulStateCount, 8u);
  EXPECT_EQ(pf.ulVersion, 3u);
  EXPECT_EQ(pf.ulCurrentState, 1u);
  EXPECT_EQ(pf.ulRequestedState, 1u);
  EXPECT_EQ(pf.ulPowerFlags, 3u + 0xC0 + 0x100);
  // The options word was not stored: built from the rules and written back.
  EXPECT_EQ(pf.ulOptions, DAL_POWER_OPTION_REDUCE_DEPTH);
  ULONG stored = 0;
  EXPECT_TRUE(GetDword("DALQuellarOptions", &stored));
  EXPECT_EQ(stored, DAL_POWER_OPTION_REDUCE_DEPTH);
  const ULONG rows[5][6] = {{1, 0, 7, 2, 2, 0x3},
                            {2, 0, 0, 3, 3, 0xDF},
                            {3, 0, 25, 4, 4, 0xDF},
                            {4, 0, 0, 6, 6, 0xDF},
                            {5, 0, 0, 1, 1, 0xDF}};
  // State 6 is special and not free: no longer allowed (0xDF); state 7 is free. The battery row takes
  // the flagged state 3, the low-battery row the registry's state 4, row 4 the first special state.
  for (ULONG r = 0; r < 5; ++r) {
    DAL_POWER_EVENT_ROW row{};
    vDALGetPowerEventRow(&pf, r, &row);
    const ULONG got[6] = {row.ulEvent, row.ulReserved, row.ulThreshold, row.ulState, row.ulState2, row.ulAllowed};
    for (ULONG k = 0; k < 6; ++k) EXPECT_EQ(got[k], rows[r][k]) << r << "," << k;
  }
  // Bit 0x1000 flags thermal data on these objects, never a boost state.
  EXPECT_EQ(inst->ulClockBoostFlags, 0u);
}

TEST_F(DalPower, FeatureAbsentWithoutStatesOrTheCapability) {
  struct Case {
    const char* name;
    ULONG h_off, current, count;
  } cases[] = {{"no capability", GCO_H_POWER_STATES, 1, 3},
               {"no states", 0, 1, 0},
               {"no current state", 0, 0, 3},
               {"current beyond the count", 0, 4, 3}};
  for (const Case& c : cases) {
    Reset();
    SetUp();
    K().controller.h &= ~c.h_off;
    Table({0, 0x10, 0x10});
    K().controller.power_count = c.count;
    K().controller.power_current = c.current;
    DAL_INSTANCE* inst = Init();
    EXPECT_EQ(inst->PowerFeature.ulStateCount, 0u) << c.name;
    DAL_MODE m = Mode(640, 480, 32, 60);
    EXPECT_EQ(ulDALSwitchPowerState(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE), DAL_POWER_ALREADY_CURRENT) << c.name;
    EXPECT_TRUE(CallsTo("SetPowerState").empty()) << c.name;
    layer = Layer();
  }
}

TEST_F(DalPower, OldInterfaceStopsAfterTheThreshold) {
  Table({0, DAL_PSTATE_DC});
  SetDword("DALRULE_USEOLDQUELLARINTERFACE", 1);
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->PowerFeature.ulVersion, 1u);
  EXPECT_EQ(inst->PowerFeature.aulEvents[1], 0u);  // the table is not walked, no rows are built
}

TEST_F(DalPower, ChoiceResults) {
  struct Case {
    const char* name;
    ULONG options;
    ULONG state2_flags;
    ULONG types;
    BOOL user, limit, change_only;
    ULONG current;
    ULONG info;  // what the object answers for every state (7: the mode does not fit)
    ULONG result, state;
  } cases[] = {
      {"free low-power state", 1, 0x10, DAL_DISPLAY_CRT, TRUE, TRUE, FALSE, 1, 1, 1, 2},
      {"user request", 1, 0, DAL_DISPLAY_LCD, TRUE, FALSE, FALSE, 1, 1, 2, 1},
      {"display limit", 1, 0, DAL_DISPLAY_LCD, FALSE, TRUE, FALSE, 1, 1, 3, 1},
      {"no panel", 1, 0, DAL_DISPLAY_CRT, FALSE, FALSE, FALSE, 1, 1, 4, 1},
      {"panel", 1, 0, DAL_DISPLAY_LCD, FALSE, FALSE, FALSE, 1, 1, 1, 2},
      {"option off", 0, 0x10, DAL_DISPLAY_LCD, FALSE, FALSE, FALSE, 1, 1, 5, 1},
      {"already current", 1, 0x10, DAL_DISPLAY_LCD, FALSE, FALSE, TRUE, 2, 1, 6, 2},
      {"no state fits", 1, 0x10, DAL_DISPLAY_LCD, FALSE, FALSE, FALSE, 1, 7, 7, 2},
  };
  for (const Case& c : cases) {
    Reset();
    SetUp();
    Table({0, c.state2_flags, 0x10});
    SetDword("DALQuellarOptions", c.options);
    K().controller.power_info = [&](ULONG, const DAL_MODE&, PULONG) { return c.info; };
    DAL_INSTANCE* inst = Init();
    inst->PowerFeature.ulRequestedState = 2;
    inst->PowerFeature.ulCurrentState = c.current;
    const DAL_MODE m = Mode(1024, 768, 16, 60);
    ULONG state = 0, flags = 0;
    EXPECT_EQ(ulDALChoosePowerState(inst, c.types, &m, c.user, c.limit, c.change_only, &state, &flags), c.result)
        << c.name;
    EXPECT_EQ(state, c.state) << c.name;
    layer = Layer();
  }
}

TEST_F(DalPower, UnfitStatesAreSkippedUpToTheEndOfTheChain) {
  Table({0, 0, 0, DAL_PSTATE_END_OF_CHAIN, 0});
  SetDword("DALQuellarOptions", 1);
  K().controller.power_info = [](ULONG state, const DAL_MODE&, PULONG) { return state < 3 ? 7u : 1u; };
  DAL_INSTANCE* inst = Init();
  inst->PowerFeature.ulRequestedState = 2;
  const DAL_MODE m = Mode(800, 600, 16, 60);
  ULONG state = 0, flags = 0;
  EXPECT_EQ(ulDALChoosePowerState(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, FALSE, &state, &flags), 1u);
  EXPECT_EQ(state, 3u);
  EXPECT_EQ(flags, 0x2u);
  // Nothing fits: the search stops at the chain's end, not beyond it.
  K().controller.power_info = [](ULONG, const DAL_MODE&, PULONG) { return 7u; };
  EXPECT_EQ(ulDALChoosePowerState(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, FALSE, &state, &flags), 7u);
  EXPECT_EQ(state, 4u);
}

TEST_F(DalPower, SwitchTakesTheStateOrFallsBackToFullPower) {
  Table({0, 0x10, 0x10});
  SetDword("DALQuellarOptions", 1);
  DAL_INSTANCE* inst = Init();
  DAL_POWER_FEATURE& pf = inst->PowerFeature;
  pf.ulRequestedState = 2;
  DAL_MODE m = Mode(800, 600, 16, 60);
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, DAL_POWER_SWITCH_MARK), 1u);
  EXPECT_EQ(pf.ulCurrentState, 2u);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_POWER_EVENT);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_SURPLUS_UPDATE);
  ASSERT_EQ(CallsTo("SetPowerState").size(), 1u);
  EXPECT_EQ(CallsTo("SetPowerState")[0].args[1], 2u);

  // The object refuses: the state stays.
  K().calls.clear();
  pf.ulRequestedState = 3;
  K().controller.set_power_result = 0;
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, 0), 1u);
  EXPECT_EQ(pf.ulCurrentState, 2u);

  // The mode fits no state: back to state 1, and the change is marked for the mode set's message.
  K().calls.clear();
  K().controller.set_power_result = 1;
  K().controller.power_info = [](ULONG, const DAL_MODE&, PULONG) { return 7u; };
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, 0), 7u);
  EXPECT_EQ(pf.ulCurrentState, 1u);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_POWER_CHANGED);
  ASSERT_EQ(CallsTo("SetPowerState").size(), 1u);
  EXPECT_EQ(CallsTo("SetPowerState")[0].args[1], 1u);
}

TEST_F(DalPower, SwitchBlanksOnlyTheDisplaysItFindsLitAndUnblanksThem) {
  for (FakeDisplay& d : K().displays) d.caps_a |= GDO_A_BLANK;
  Table({0, 0x10});
  SetDword("DALQuellarOptions", 1);
  DAL_INSTANCE* inst = Init();
  inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  inst->aDisplays[2].ulFlags |= DAL_DISPLAY_F_ACTIVE | DAL_DISPLAY_F_BLANKED;  // blanked by someone else
  inst->PowerFeature.ulRequestedState = 2;
  DAL_MODE m = Mode(800, 600, 16, 60);
  K().calls.clear();
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, DAL_POWER_SWITCH_BLANK), 1u);
  std::vector<std::string> seen;
  for (const Call& c : K().calls)
    if (c.slot == "Blank" || c.slot == "SetPowerState") seen.push_back(c.who + ":" + c.slot + ":" +
                                                                    (c.slot == "Blank" ? std::to_string(c.args[2]) : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"KITCRT:Blank:1", "KITGCO:SetPowerState:", "KITCRT:Blank:0"}));
  EXPECT_TRUE(inst->aDisplays[2].ulFlags & DAL_DISPLAY_F_BLANKED);  // still blanked: not ours to undo
  // Without the blank flag nothing is blanked.
  K().calls.clear();
  inst->PowerFeature.ulRequestedState = 1;
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, 0), 1u);
  EXPECT_TRUE(CallsTo("Blank").empty());
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
}

TEST_F(DalPower, DepthReductionAnswersNineAndPostsBothMessages) {
  Table({0, 0x10});
  SetDword("DALQuellarOptions", DAL_POWER_OPTION_LEAVE_FULL | DAL_POWER_OPTION_REDUCE_DEPTH);
  K().controller.power_info = [](ULONG, const DAL_MODE& m, PULONG) { return m.ulBitsPerPixel == 32 ? 7u : 1u; };
  DAL_INSTANCE* inst = Init();
  inst->PowerFeature.ulRequestedState = 2;
  DAL_MODE m = Mode(1280, 1024, 32, 60);
  K().ring.clear();
  K().calls.clear();
  EXPECT_EQ(ulDALSwitchPowerStateEx(inst, DAL_DISPLAY_LCD, &m, FALSE, FALSE, 0), DAL_POWER_REDUCE_DEPTH);
  // Both go through the power poster (the kit's double here), whose rule may hold power messages back;
  // none goes into the ring past it.
  std::vector<ULONG> posted;
  for (const Call& c : CallsTo("PostPowerMessage")) {
    EXPECT_EQ(c.args[0], 0u) << "to view 0";
    posted.push_back(static_cast<ULONG>(c.args[1]));
  }
  EXPECT_EQ(posted, (std::vector<ULONG>{DAL_MESSAGE_DEPTH_REDUCTION, DAL_MESSAGE_DEPTH_REDUCTION_NOTICE}));
  EXPECT_TRUE(Ring().empty());
  EXPECT_EQ(m.ulBitsPerPixel, 32u);  // the mode is not changed here
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
}

TEST_F(DalPower, LeavingFullPowerReturnsToStateOneFirstWhenAsked) {
  Table({0, 0x10});
  SetDword("DALRULE_DISABLEQUELLARSWITCHATRESUME", 1);
  DAL_INSTANCE* inst = Init();
  ASSERT_TRUE(bDALRule(inst, DAL_RULE{2, 0x100000}));  // suspend support is on by default
  inst->PowerFeature.ulCurrentState = 2;
  inst->PowerFeature.ulRequestedState = 2;
  K().calls.clear();
  vDALSetAdapterPowerState(inst, 4);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  EXPECT_EQ(inst->PowerFeature.ulRequestedState, 1u);
  EXPECT_EQ(inst->ulAdapterPowerState, 4u);
  std::vector<std::string> order;
  for (const Call& c : K().calls)
    if (c.slot == "SetEvent" || c.slot == "SetGPIOState") order.push_back(c.slot);
  EXPECT_EQ(order, (std::vector<std::string>{"SetEvent", "SetGPIOState", "SetGPIOState"}));
  const auto events = CallsTo("SetEvent");
  EXPECT_EQ(events[0].args[2], 5u);
  EXPECT_EQ(events[0].args[3], 1u);

  // Entering full power sets the GPIO state first; the feature is left alone.
  K().calls.clear();
  vDALSetAdapterPowerState(inst, 1);
  EXPECT_TRUE(CallsTo("SetEvent").empty());
  ASSERT_EQ(CallsTo("SetGPIOState").size(), 2u);
  EXPECT_EQ(CallsTo("SetGPIOState")[1].args[1], 1u);
  EXPECT_EQ(CallsTo("SetGPIOState")[1].args[2], 1u);
}

TEST_F(DalPower, DisplayPowerFollowsTheActiveControllers) {
  DAL_INSTANCE* inst = Init();
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ACTIVE;
  inst->aControllers[0].ulDisplayMask = 0x1;
  inst->aDisplays[0].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  vDALSetPowerState(inst, 4);
  EXPECT_EQ(ulDALGetPowerState(inst), 4u);
  EXPECT_EQ(inst->aDisplays[0].ulPowerState, 4u);
  EXPECT_EQ(inst->aDisplays[2].ulPowerState, 1u);  // driven by no controller
  vDALSetPowerState(inst, 9);                       // not a display power state
  EXPECT_EQ(ulDALGetPowerState(inst), 4u);
  vDALSetDisplayPowerState(inst, 0, 1, 0);
  EXPECT_EQ(inst->aDisplays[0].ulPowerState, 1u);
  vDALSetDisplayPowerState(inst, 0, 2, 40);  // beyond the displays: nothing
}

}  // namespace

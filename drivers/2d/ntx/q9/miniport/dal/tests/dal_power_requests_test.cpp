// The power requests through the dispatcher, on the kit's power-state table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dal/dal_display.h"
#include "dal/dal_power.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kUntouched = 0xDEAD;

class DalPowerRequests : public ::testing::Test, public dal_kit::RequestExchange {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_POWER_STATES;
    K().controller.power_current = 1;
    // State 1 full power, 2 a free low-power state, 3 the battery state ending the chain.
    K().controller.power_table[0].ulFlags = 0x1;
    K().controller.power_table[1].ulFlags = 0x10 | 0x4;
    K().controller.power_table[1].ulMemoryClock = 222;
    K().controller.power_table[2].ulFlags = DAL_PSTATE_DC | DAL_PSTATE_END_OF_CHAIN;
    K().controller.power_count = 3;
    SetDword("DALQuellarOptions", DAL_POWER_OPTION_LEAVE_FULL);
    // The modes a desktop can take, timed by the displays.
    for (std::vector<DAL_MODE>& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60)};
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  }
  void Init() {
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    K().calls.clear();
    K().ring.clear();
    K().ring_bytes = 0;
  }
  // As the display driver does: view 0 enabled and its desktop set (1024x768 at 32 bpp, 60 Hz).
  void ShowDesktop() {
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    ASSERT_NE(bDALSetViewMode(inst, 0, &mode, 0, 1024, 1), 0u);
  }
  void LightController0() {
    DAL_CONTROLLER& c = inst->aControllers[0];
    c.ulFlags |= DAL_CONTROLLER_ACTIVE;
    c.ulDisplayTypes = DAL_DISPLAY_LCD;
    c.CurrentMode = Mode(800, 600, 16, 60);
  }
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, std::vector<ULONG> payload = {}) {
    return SendRequest(layer.raw(), DAL_REQUEST{inputLength, code, 0, 0}, replyLength, payload, kUntouched);
  }
  // SET_POWER_STATE: the 32-byte record {32, state, 0, kind}.
  ULONG SetState(ULONG state, ULONG kind) { return Send(DALREQ_ADAPTER_SET_POWER_STATE, 48, 0, {32, state, 0, kind}); }
  // The power messages handed to the power poster (the kit's double here), in order.
  std::vector<ULONG> Posted() {
    std::vector<ULONG> codes;
    for (const Call& c : CallsTo("PostPowerMessage")) codes.push_back(static_cast<ULONG>(c.args[1]));
    return codes;
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

TEST_F(DalPowerRequests, StateOutsideTheTableAnswersSevenAndTouchesNothing) {
  Init();
  LightController0();
  const DAL_POWER_FEATURE before = inst->PowerFeature;
  for (ULONG state : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(SetState(state, 2), DAL_RESULT_NOT_READY) << state;
    EXPECT_EQ(inst->PowerFeature.ulCurrentIndex, before.ulCurrentIndex) << state;
    EXPECT_EQ(inst->PowerFeature.ulRequestedState, before.ulRequestedState) << state;
  }
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
  EXPECT_TRUE(Posted().empty());
}

TEST_F(DalPowerRequests, WithoutTheFeatureEveryPowerRequestAnswersTwo) {
  K().controller.h &= ~GCO_H_POWER_STATES;
  Init();
  LightController0();
  EXPECT_EQ(SetState(1, 1), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE, 16, 32), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_OPTIONS, 16, 32), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_SET_POWER_OPTIONS, 48, 0, {0, 1, 1}), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_CAPS, 16, 136), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(inst->PowerFeature.ulOptions, 0u);
  // Nor is there a state table to report (no boost state is known either), or event records.
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATES, 16, 224), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(written, kUntouched);
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 20, 144, {1}), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, 160, 0), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_TRUE(CallsTo("GetControllerProperty").empty());
}

TEST_F(DalPowerRequests, WithNothingLitTheRequestIsOnlyRecorded) {
  Init();
  EXPECT_EQ(SetState(2, 2), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(inst->PowerFeature.ulCurrentIndex, 2u);
  EXPECT_EQ(inst->PowerFeature.ulRequestedState, 2u);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
  EXPECT_EQ(SetState(2, 8), DAL_RESULT_OK);  // kind 8 is quiet about it
}

TEST_F(DalPowerRequests, ARowRequestSwitchesAndTellsTheDrivers) {
  Init();
  LightController0();
  EXPECT_EQ(SetState(2, 1), DAL_RESULT_OK);
  EXPECT_EQ(inst->PowerFeature.ulCurrentIndex, 1u);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  ASSERT_EQ(CallsTo("SetPowerState").size(), 1u);
  EXPECT_EQ(CallsTo("SetPowerState")[0].args[1], 2u);
  EXPECT_EQ(Posted(), (std::vector<ULONG>{DAL_MESSAGE_POWER_PLAY}));
  EXPECT_FALSE(inst->ulStateFlags & (DAL_STATE_SURPLUS_UPDATE | DAL_STATE_POWER_CHANGED));
  // The same state again: nothing to switch, nothing to tell.
  K().calls.clear();
  K().ring.clear();
  K().ring_bytes = 0;
  EXPECT_EQ(SetState(2, 1), DAL_RESULT_OK);
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
  EXPECT_TRUE(Posted().empty());
}

TEST_F(DalPowerRequests, ARefusedChoiceAnswersSeven) {
  struct Case {
    const char* name;
    ULONG options, state2_flags, types;
    std::vector<ULONG> posted;
  } cases[] = {
      // The feature may leave full power, but not for a state without a panel to save on: the drivers
      // hear that the state did not change.
      {"no panel", DAL_POWER_OPTION_LEAVE_FULL, 0x4, DAL_DISPLAY_CRT,
       {DAL_MESSAGE_POWER_STATE_V3, DAL_MESSAGE_POWER_PLAY}},
      // The feature may not leave full power on its own: no state message.
      {"not allowed", 0, 0x14, DAL_DISPLAY_LCD, {DAL_MESSAGE_POWER_PLAY}},
  };
  for (const Case& c : cases) {
    Reset();
    SetUp();
    SetDword("DALQuellarOptions", c.options);
    K().controller.power_table[1].ulFlags = c.state2_flags;
    layer = Layer();
    Init();
    LightController0();
    inst->aControllers[0].ulDisplayTypes = c.types;
    EXPECT_EQ(SetState(2, 1), DAL_RESULT_NOT_READY) << c.name;
    EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u) << c.name;
    EXPECT_EQ(inst->PowerFeature.ulRequestedState, 2u) << c.name;  // recorded before the refusal
    EXPECT_EQ(Posted(), c.posted) << c.name;
  }
}

// A switch asked through the request carries the panel with it while a controller drives it alone: the LCD
// takes the state's refresh (its default for full power, whose record names none), or the user's reduced
// refresh while the user has refresh switching on. A state's bit 0x800 says it carries a voltage: the
// panel's frame modulation is never touched.
TEST_F(DalPowerRequests, TheSwitchRetimesTheDrivenPanelAndLeavesItsFrameModulation) {
  FakeDisplay& lcd = K().displays[1];
  ASSERT_EQ(lcd.type, DAL_DISPLAY_LCD);
  lcd.caps_b |= GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  lcd.caps_a |= 0x200000;  // frame modulation
  ASSERT_EQ(lcd.preferred_refresh, 60u);
  K().controller.power_table[1].ulFlags |= DAL_PSTATE_VOLTAGE;
  K().controller.power_table[1].ulRefreshRate = 40;  // state 2: the panel at 40 Hz, voltage code 3
  K().controller.power_table[1].ulVoltage = 3;
  const ULONG index = 2;  // the LCD's display index
  K().connected = 1u << index;
  ASSERT_NO_FATAL_FAILURE(Init());
  ASSERT_NO_FATAL_FAILURE(ShowDesktop());
  DAL_DISPLAY& d = inst->aDisplays[index];
  ASSERT_EQ(d.lController, 0);
  K().calls.clear();
  auto refreshes = [&] {
    std::vector<ULONG> rates;
    for (const Call& c : CallsTo("SetRefreshRate", "KITLCD")) rates.push_back(static_cast<ULONG>(c.args[1]));
    return rates;
  };

  ASSERT_EQ(SetState(2, 1), DAL_RESULT_OK);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  EXPECT_EQ(refreshes(), std::vector<ULONG>{40});
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_NORMAL], 40u);
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_CURRENT], 40u);
  EXPECT_TRUE(CallsTo("SetFrameModulation").empty());
  EXPECT_EQ(d.alAdjustments[21], 0);

  // Back at full power: the panel's default.
  K().calls.clear();
  ASSERT_EQ(SetState(1, 1), DAL_RESULT_OK);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  EXPECT_EQ(refreshes(), std::vector<ULONG>{60});
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_CURRENT], 60u);

  // The user runs the panel at a reduced 48 Hz with refresh switching on: that refresh stays.
  d.ulOptions |= DAL_OPTION_SECOND;
  d.ulFlags |= DAL_DISPLAY_F_REDUCED_REQUESTED;
  d.aulRefresh[DAL_REFRESH_REDUCED] = 48;
  K().calls.clear();
  ASSERT_EQ(SetState(2, 1), DAL_RESULT_OK);
  EXPECT_EQ(refreshes(), std::vector<ULONG>{48});
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_NORMAL], 40u);
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_CURRENT], 48u);
  EXPECT_TRUE(CallsTo("SetFrameModulation").empty());
}

// The panel is deselected (the view shows the CRT): going to the battery state keeps the panel's new normal
// refresh for its next mode set, but neither lights the panel nor retimes anything.
TEST_F(DalPowerRequests, TheSwitchLeavesADeselectedPanelDark) {
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b |= GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  K().controller.power_table[1].ulRefreshRate = 40;
  K().connected = 0x1 | 0x4;  // the CRT and the LCD; the view's first controller takes the CRT
  ASSERT_NO_FATAL_FAILURE(Init());
  ASSERT_NO_FATAL_FAILURE(ShowDesktop());
  const DAL_DISPLAY& d = inst->aDisplays[2];
  ASSERT_EQ(d.lController, DAL_NO_CONTROLLER);
  ASSERT_EQ(inst->aControllers[0].ulDisplayMask, 0x1u);
  K().calls.clear();
  ASSERT_EQ(SetState(2, 1), DAL_RESULT_OK);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  EXPECT_TRUE(CallsTo("SetRefreshRate").empty());
  EXPECT_TRUE(CallsTo("EnableOutput", "KITLCD").empty());
  EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_ACTIVE);
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_NORMAL], 40u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0x1u);
}

// A panel whose object cannot set its refresh is left alone.
TEST_F(DalPowerRequests, APanelWithoutTheRefreshSlotIsNotAsked) {
  K().controller.power_table[1].ulRefreshRate = 40;
  Init();
  LightController0();
  ASSERT_EQ(SetState(2, 1), DAL_RESULT_OK);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  EXPECT_TRUE(CallsTo("SetRefreshRate").empty());
  EXPECT_TRUE(CallsTo("SetFrameModulation").empty());
}

// The current event row goes by its number, as the requests and the event records number the rows (1 AC,
// 2 battery, 3 low battery). On AC, where the layer starts, the state re-applied when a head goes away or
// when the options change is the AC row's full power, not the battery state of the next row; on battery
// it is the battery state.
TEST_F(DalPowerRequests, AReappliedStateIsTheCurrentRowsOwn) {
  K().connected = 0x1 | 0x4;  // the CRT and the LCD, one for each view
  SetDword("DALRULE_NOFORCEBOOT", 1);  // the second view's first mode need not be its starting one
  for (std::vector<DAL_MODE>& modes : K().controller.enum_modes) modes.push_back(Mode(640, 480, 32, 60));
  ASSERT_NO_FATAL_FAILURE(Init());
  ASSERT_EQ(inst->PowerFeature.ulCurrentIndex, 1u);
  ASSERT_NO_FATAL_FAILURE(ShowDesktop());
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  ASSERT_NE(bDALSetViewMode(inst, 1, &mode, 0, 1024, 1), 0u);
  K().calls.clear();
  vDALDisableView(inst, 1, FALSE);
  ASSERT_EQ(inst->ulEnabledViews, 1u);
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
  EXPECT_EQ(inst->PowerFeature.ulRequestedState, 1u);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  Send(DALREQ_ADAPTER_SET_POWER_OPTIONS, 48, 0, {0, 1, 0});
  EXPECT_TRUE(CallsTo("SetPowerState").empty());
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);

  // On battery the battery state (3) is the one re-applied.
  ASSERT_EQ(SetState(3, 2), DAL_RESULT_OK);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 3u);
  inst->PowerFeature.ulRequestedState = 1;  // as a request of another row would leave it
  Send(DALREQ_ADAPTER_SET_POWER_OPTIONS, 48, 0, {0, 1, 0});
  EXPECT_EQ(inst->PowerFeature.ulRequestedState, 3u);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 3u);
}

// A low-power state leaves a bandwidth surplus the combination check counts. A desktop that fits only with
// it takes nothing from the available bandwidth, so the check must not count it as given back either: the
// second head finds no mode that fits beside what the first head shows.
TEST_F(DalPowerRequests, BandwidthTheFirstHeadNeverTookIsNotCountedTwice) {
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth, 0}; };
  K().controller.available[0] = K().controller.available[1] = K().controller.reference = GCO_FIXED{1000, 0};
  K().controller.memory_bandwidth = GCO_FIXED{900, 0};  // the low-power state's
  for (std::vector<DAL_MODE>& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)};
  K().connected = 0x5;  // the CRT and the LCD
  SetDword("DALRULE_NOFORCEBOOT", 1);
  Init();
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE small = Mode(640, 480, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &small, 0, 640, 1), 0x1u);
  ASSERT_EQ(SetState(2, 2), DAL_RESULT_OK);
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  ASSERT_EQ(gco->Surplus.ulWhole, 100u);
  // 1024 fits 1000 + 100 but not the 1000 there is: the programming takes none of it.
  DAL_MODE large = Mode(1024, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &large, 0, 1024, 1), 0x1u);
  ASSERT_EQ(gco->FirstAvailable.ulWhole, 1000u);
  // 1024 + 640 is more than 1000 + 100.
  EXPECT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_NO_MODE);
  DAL_MODE second = Mode(640, 480, 32, 60);
  EXPECT_EQ(bDALSetViewMode(inst, 1, &second, 0, 640, 1), 0u);
  EXPECT_EQ(gco->FirstAvailable.ulWhole, 1000u);
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
}

TEST_F(DalPowerRequests, TheUsersChoiceStaysWithinTheRow) {
  Init();
  LightController0();
  // Row 2 (battery) holds state 3, which ends the chain: any state may be chosen.
  inst->PowerFeature.ulCurrentIndex = 2;
  EXPECT_EQ(SetState(2, 6), DAL_RESULT_OK);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 2u);
}

TEST_F(DalPowerRequests, StateOptionsAndCapabilities) {
  SetDword("DALRULE_ENABLESHOWDCLOWSLIDER", 0);
  Init();
  inst->PowerFeature.ulCurrentIndex = 2;
  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE, 16, 32), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 32u);
  EXPECT_EQ(ReplyWord(4), inst->PowerFeature.ulRequestedState);
  EXPECT_EQ(ReplyWord(8), inst->PowerFeature.ulCurrentState);
  EXPECT_EQ(ReplyWord(12), 2u);

  inst->ulSaveFlags = 0;  // nothing else pending
  ASSERT_EQ(Send(DALREQ_ADAPTER_SET_POWER_OPTIONS, 48, 0, {0, 0, 1}), DAL_RESULT_NOT_SUPPORTED);  // nothing lit
  EXPECT_EQ(inst->PowerFeature.ulOptions, DAL_POWER_OPTION_REDUCE_DEPTH);
  // The new options are handed out for saving.
  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 16, 1288), DAL_RESULT_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 4), "DALQuellarOptions");
  EXPECT_EQ(ReplyWord(260), 4u);
  EXPECT_EQ(ReplyWord(264), DAL_POWER_OPTION_REDUCE_DEPTH);
  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_OPTIONS, 16, 32), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0u);
  EXPECT_EQ(ReplyWord(8), 1u);

  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_CAPS, 16, 136), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 136u);
  EXPECT_EQ(ReplyWord(4), 1u);
  EXPECT_EQ(ReplyWord(8) & ~0xC7u, 0x18u);  // the AC and DC sliders are shown, the low-battery one is not

  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATES, 16, 224), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 224u);
  EXPECT_EQ(ReplyWord(4), 3u);
  EXPECT_EQ(ReplyWord(8), 3u);
  EXPECT_EQ(ReplyWord(12), 0x1u);         // state 1's flags as reported
  EXPECT_EQ(ReplyWord(44), 0x10u | 0x4);  // state 2's
  EXPECT_EQ(ReplyWord(48), 222u);
  EXPECT_EQ(ReplyWord(76), 0x10u);  // the battery flag is not reported
}

TEST_F(DalPowerRequests, StateInfoReportsTheClocksAndBothStates) {
  struct Case {
    const char* name;
    bool clocks;       // the object offers its clock information
    bool feature;      // the power-state feature is present
    ULONG flagWord;    // the clock record's flags (second word)
    ULONG clockKind;   // reply +20
    ULONG result;
  } cases[] = {
      {"clocks and states", true, true, 0x3, 2, DAL_RESULT_OK},
      {"clocks, flag 1", true, true, 0x1, 1, DAL_RESULT_OK},
      {"clocks without the feature", true, false, 0x0, 0, DAL_RESULT_OK},
      {"no clock information", false, true, 0x3, 0, DAL_RESULT_NOT_SUPPORTED},
  };
  for (const Case& k : cases) {
    Reset();
    SetUp();
    if (k.clocks)
      K().controller.h |= GCO_H_CLOCK_INFO;
    else
      K().controller.h &= ~GCO_H_CLOCK_INFO;
    if (!k.feature) K().controller.h &= ~GCO_H_POWER_STATES;
    // Clock record words 1.. (the record's +4 on): flags, then words 2-13 numbered 102-113.
    K().controller.clock_words[0] = k.flagWord;
    for (ULONG w = 1; w < 13; ++w) K().controller.clock_words[w] = 101 + w;
    layer = Layer();
    Init();
    inst->PowerFeature.ulCurrentState = 2;
    inst->PowerFeature.ulRequestedState = 1;
    EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_INFO, 16, 532), k.result) << k.name;
    EXPECT_EQ(ReplyWord(0), 532u) << k.name;
    EXPECT_EQ(ReplyWord(4), 0xFu) << k.name;
    for (ULONG at : {12u, 148u, 284u}) EXPECT_EQ(ReplyWord(at), 136u) << k.name << " " << at;
    for (ULONG i = 532; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0) << k.name << " byte " << i;
    if (!k.clocks) {
      EXPECT_EQ(ReplyWord(16), 0u) << k.name;
      EXPECT_EQ(ReplyWord(24), 0u) << k.name;
      continue;
    }
    EXPECT_EQ(ReplyWord(16), 0x1FFu) << k.name;
    EXPECT_EQ(ReplyWord(20), k.clockKind) << k.name;
    // +24.. from the clock record's +12, +44, +8, +40, +20, +52, +16, +48 (word n holds 100 + n).
    const ULONG expected[8] = {103, 111, 102, 110, 105, 113, 104, 112};
    for (ULONG i = 0; i < 8; ++i) EXPECT_EQ(ReplyWord(24 + 4 * i), expected[i]) << k.name << " " << i;
    EXPECT_EQ(ReplyWord(8), k.feature ? 1u : 0u) << k.name;
    if (k.feature) {
      EXPECT_EQ(ReplyWord(152), 0xFu) << k.name;
      EXPECT_EQ(ReplyWord(156), 0x10u | 0x4) << k.name;  // state 2, the current one
      EXPECT_EQ(ReplyWord(160), 222u) << k.name;
      EXPECT_EQ(ReplyWord(288), 0xFu) << k.name;
      EXPECT_EQ(ReplyWord(292), 0x1u) << k.name;  // state 1, the requested one
    } else {
      EXPECT_EQ(ReplyWord(152), 0u) << k.name;
      EXPECT_EQ(ReplyWord(288), 0u) << k.name;
    }
  }
  // A reply one byte short: 5 with the size it needs, nothing in the reply.
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_INFO, 16, 531), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, 532u);
  for (UCHAR b : reply) EXPECT_EQ(b, 0);
}

// A SET_POWER_STATE_RECORDS payload: the size word, a zero, then one 136-byte record per entry
// {136, 31, number, flags, threshold, state}.
std::vector<ULONG> PwrEventRecords(const std::vector<std::vector<ULONG>>& records) {
  std::vector<ULONG> words = {static_cast<ULONG>(8 + 136 * records.size()), 0};
  for (const auto& r : records) {
    std::vector<ULONG> rec(34, 0);
    for (std::size_t i = 0; i < r.size(); ++i) rec[i] = r[i];
    words.insert(words.end(), rec.begin(), rec.end());
  }
  return words;
}

TEST_F(DalPowerRequests, EventRecordsAreReportedByNumber) {
  Init();
  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 24, 280, {2, 1}), DAL_RESULT_OK);
  EXPECT_EQ(written, 280u);
  EXPECT_EQ(ReplyWord(0), 280u);
  EXPECT_EQ(ReplyWord(4), 1u);  // the current event row
  const ULONG dc[7] = {136, 31, 2, 0, 0, 3, 0x7};  // DC: the battery state, every state allowed
  const ULONG ac[7] = {136, 31, 1, 0, 0, 1, 0x7};
  for (ULONG k = 0; k < 7; ++k) {
    EXPECT_EQ(ReplyWord(8 + 4 * k), dc[k]) << k;
    EXPECT_EQ(ReplyWord(144 + 4 * k), ac[k]) << k;
  }
  for (ULONG i = 280; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0) << i;
  // One byte short: 5 with the size needed, nothing written.
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 24, 279, {2, 1}), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, 280u);
  for (UCHAR b : reply) EXPECT_EQ(b, 0);
  // A number whose row is not available (the low-battery row before its flag, 6, 0) answers 2.
  for (ULONG number : {3u, 6u, 0u})
    EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 20, 144, {number}), DAL_RESULT_NOT_SUPPORTED) << number;
}

// With two special states the special row follows the object's count of special states (its property 4,
// asked with the 8-byte record the object fills): the n-th special state from state 2 on; no count keeps
// the row's default, the first special state.
TEST_F(DalPowerRequests, TheSpecialRowTakesTheSpecialStateTheObjectCounts) {
  K().controller.h |= GCO_H_CONTROLLER_PROPERTY;
  K().controller.power_table[1].ulFlags |= DAL_PSTATE_SPECIAL;
  K().controller.power_table[2].ulFlags |= DAL_PSTATE_SPECIAL;
  Init();
  ASSERT_TRUE(inst->PowerFeature.ulPowerFlags & 0x100) << "a second special state";
  struct Case {
    ULONG count, state;
  } cases[] = {{0, 2}, {1, 2}, {2, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    K().controller.property_values[GCO_PROPERTY_SPECIAL_STATES] = c.count;
    K().calls.clear();
    ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 20, 144, {4}), DAL_RESULT_OK);
    EXPECT_EQ(ReplyWord(8 + 20), c.state);
    const auto asked = CallsTo("GetControllerProperty");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args[2], GCO_PROPERTY_SPECIAL_STATES);
    EXPECT_EQ(asked[0].args[3], sizeof(GCO_PROPERTY_VALUE)) << "the record's size word";
  }
}

TEST_F(DalPowerRequests, EventRecordsAreStoredOnlyWhenEveryRecordIsSound) {
  Init();
  struct Case {
    const char* name;
    std::vector<std::vector<ULONG>> records;
    ULONG input_delta;  // bytes taken off the request
    ULONG result;
  } refusals[] = {
      {"state above the count", {{136, 31, 1, 0, 0, 2}, {136, 31, 2, 0, 0, 4}}, 0, DAL_RESULT_BAD_PARAMETER},
      {"state 0", {{136, 31, 1, 0, 0, 0}}, 0, DAL_RESULT_BAD_PARAMETER},
      {"a threshold above 100 on the AC row", {{136, 31, 1, 0, 101, 1}}, 0, DAL_RESULT_BAD_PARAMETER},
      {"number 5", {{136, 31, 5, 0, 0, 1}}, 0, DAL_RESULT_BAD_PARAMETER},
      {"fields word", {{136, 30, 1, 0, 0, 1}}, 0, DAL_RESULT_BAD_PARAMETER},
      {"record size", {{135, 31, 1, 0, 0, 1}}, 0, DAL_RESULT_INPUT_TOO_SMALL},
      {"row not available", {{136, 31, 3, 0, 0, 1}}, 0, DAL_RESULT_NOT_SUPPORTED},
      {"records beyond the request", {{136, 31, 1, 0, 0, 2}, {136, 31, 2, 0, 0, 2}}, 4, DAL_RESULT_INPUT_TOO_SMALL},
  };
  const DAL_POWER_FEATURE before = inst->PowerFeature;
  for (const Case& c : refusals) {
    const auto payload = PwrEventRecords(c.records);
    const ULONG input = 16 + 4 * static_cast<ULONG>(payload.size()) - c.input_delta;
    EXPECT_EQ(Send(DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, input, 0, payload), c.result) << c.name;
    for (ULONG r = 0; r < 5; ++r) EXPECT_EQ(inst->PowerFeature.aulEvents[r], before.aulEvents[r]) << c.name;
    EXPECT_EQ(inst->ulSaveFlags & 0x1C00, 0u) << c.name;
    EXPECT_TRUE(K().ring.empty()) << c.name;
  }
  // The DC row takes state 2 and a threshold of its own: stored as given, marked for saving, the display
  // driver told.
  auto payload = PwrEventRecords({{136, 31, 2, 0, 30, 2}, {136, 31, 1, 0, 0, 1}});
  ASSERT_EQ(Send(DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, 16 + 4 * static_cast<ULONG>(payload.size()), 0, payload), 0u);
  DAL_POWER_EVENT_ROW row{};
  vDALGetPowerEventRow(&inst->PowerFeature, 1, &row);
  EXPECT_EQ(row.ulState, 2u);
  EXPECT_EQ(row.ulThreshold, 30u);
  EXPECT_EQ(inst->ulSaveFlags & 0x1C00, 0x800u);  // the AC row did not change
  ASSERT_EQ(K().ring.size(), 1u);
  EXPECT_EQ(K().ring[0].code, 0x11005u);
  // The pending-setting service hands the changed row out once.
  std::vector<std::string> names;
  const DAL_REQUEST pendingHeader{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0};
  while (SendRequest(layer.raw(), pendingHeader, 1288, {}, 0) == 0) {
    names.emplace_back(reinterpret_cast<const char*>(reply.data() + 4));
    if (names.back() == "DALEventPowerModeInfoDC") {
      EXPECT_EQ(ReplyWord(260), 24u);
      EXPECT_EQ(ReplyWord(264), 2u);  // event id
      EXPECT_EQ(ReplyWord(276), 2u);  // state
    }
    ASSERT_LT(names.size(), 40u);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "DALEventPowerModeInfoDC"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DALEventPowerModeInfoAC"), 0);
  // "Take the defaults" puts the battery state back.
  payload = PwrEventRecords({{136, 31, 2, 1, 50, 1}});
  ASSERT_EQ(Send(DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, 16 + 4 * static_cast<ULONG>(payload.size()), 0, payload), 0u);
  vDALGetPowerEventRow(&inst->PowerFeature, 1, &row);
  EXPECT_EQ(row.ulState, 3u);
  EXPECT_EQ(row.ulThreshold, 0u);
  // The old interface offers no event records.
  inst->PowerFeature.ulVersion = 1;
  EXPECT_EQ(Send(DALREQ_ADAPTER_SET_POWER_STATE_RECORDS, 16 + 4 * static_cast<ULONG>(payload.size()), 0, payload),
            DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATE_RECORDS, 20, 144, {1}), DAL_RESULT_NOT_SUPPORTED);
}

}  // namespace

// A state record with thermal data (0x1000) is a state like any other: the state report lists it with
// its clocks, without the boost mark, and the reply announces no boost state.
TEST_F(DalPowerRequests, StatesWithThermalDataAreReportedAsStates) {
  for (ULONG i = 1; i < 3; ++i) {
    GCO_POWER_STATE_INFO& s = K().controller.power_table[i];
    s.ulFlags |= 0x1000;
    s.ulEngineClock = 300 + i;
    s.ausThermal[0] = 70, s.ausThermal[1] = 90, s.aulThermal[0] = 1, s.aulThermal[1] = 2;
  }
  Init();
  ASSERT_EQ(Send(DALREQ_ADAPTER_GET_POWER_STATES, 16, 224), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(8), 3u);
  for (ULONG i = 1; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ULONG at = 12 + 32 * i;
    EXPECT_EQ(ReplyWord(at) & 0x80, 0u) << "no boost mark";
    EXPECT_EQ(ReplyWord(at + 8), 300 + i) << "engine clock";
    EXPECT_EQ(ReplyWord(at + 16), 0u) << "no boost values";
  }
  EXPECT_EQ(ReplyWord(204) & 0xC, 0u);
}

// The request entry: size and view checks before the code, codes without a row, each row's checks in
// order, the written-count rules, the support query and the video family behind the ready mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "dal/dal_controller_config.h"
#include "dal/dal_display.h"
#include "dal/dal_modes.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kUntouched = 0xDEADBEEF;

class DalRequest : public ::testing::Test, public dal_kit::RequestExchange {
 public:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
  }
  // Sends a request of the given input length (header plus payload words) into a reply of ReplyLength.
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, ULONG index = 0, ULONG view = 0,
             std::vector<ULONG> payload = {}) {
    return SendRequest(layer.raw(), DAL_REQUEST{inputLength, code, index, view}, replyLength, payload, kUntouched);
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

struct Case {
  const char* what;
  ULONG code, input, reply, index, view;
  ULONG result, written;
};

TEST_F(DalRequest, ContractOverTheCodes) {
  const Case cases[] = {
      {"15 bytes", 0x110000, 15, 8, 0, 0, 4, kUntouched},
      {"15 bytes, any code", 0x999999, 15, 8, 0, 0, 4, kUntouched},
      {"view 2", 0x110000, 16, 8, 0, 2, 6, kUntouched},
      {"view 2 before the code", 0x999999, 16, 8, 0, 2, 6, kUntouched},
      {"no row inside a range", 0x110008, 16, 64, 0, 0, 2, kUntouched},
      {"outside every range", 0x150000, 16, 64, 0, 0, 2, kUntouched},
      {"version", 0x110000, 16, 8, 0, 0, 0, 8},
      {"version, 4-byte reply", 0x110000, 16, 4, 0, 0, 5, 8},
      {"nop", 0x110028, 16, 0, 0, 0, 0, 0},
      {"support query, 33 bytes", 0x110020, 33, 0, 0, 0, 4, kUntouched},
      {"support query, 31 bytes", 0x110020, 31, 0, 0, 0, 4, kUntouched},
      {"capacity", 0x110030, 16, 8, 0, 0, 0, 8},
      {"capacity, short reply", 0x110030, 16, 7, 0, 0, 5, 8},
      {"gamma, controller 2 of 2", 0x12000B, 16, 2056, 2, 0, 6, kUntouched},
      {"gamma, short reply", 0x12000B, 16, 2055, 0, 0, 5, 2056},
      {"gamma, controller 0", 0x12000B, 16, 2056, 0, 0, 0, 2056},
      {"display index beyond the displays", 0x130002, 16, 104, 6, 0, 6, kUntouched},
      {"display index before the reply size", 0x130002, 16, 8, 6, 0, 6, kUntouched},
      {"one value, input one byte short", 0x130009, 31, 8, 0, 0, 4, kUntouched},
      {"ddc, input short before R", 0x13000F, 303, 288, 0, 0, 4, kUntouched},
      {"i2c, reply short before R", 0x11002B, 336, 319, 0, 0, 5, kUntouched},
      {"rule number 0 names no rule", 0x11001F, 16, 324, 0, 0, 2, kUntouched},
      {"rule 1", 0x11001F, 16, 324, 1, 0, 0, 324},
      {"rule 144, the last", 0x11001F, 16, 324, 144, 0, 0, 324},
      {"rule 145, past the tables", 0x11001F, 16, 324, 145, 0, 2, kUntouched},
      {"rule past the tables, short reply", 0x11001F, 16, 323, 145, 0, 5, 324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Send(c.code, c.input, c.reply, c.index, c.view), c.result);
    EXPECT_EQ(written, c.written);
  }
}

// A row's own condition (the power feature, its version, the older assignment requests) runs where the
// row lists it: the power-state table answers 2 without the feature; the event records ask for the
// feature's version before the ready mark; the older controller configuration answers 2 beside the newer
// requests before its index or the ready mark is looked at.
TEST_F(DalRequest, ARowsOwnConditionRunsInItsPlace) {
  ASSERT_EQ(inst->PowerFeature.ulStateCount, 0u) << "the kit's controller offers no power states";
  auto check = [&](std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(Send(c.code, c.input, c.reply, c.index, c.view), c.result);
      EXPECT_EQ(written, c.written);
    }
  };
  check({
      {"power states without the feature", 0x11000C, 16, 224, 0, 0, 2, kUntouched},
      {"power states, the reply checked first", 0x11000C, 16, 223, 0, 0, 5, 224},
      {"power capabilities without the feature", 0x11001B, 16, 136, 0, 0, 2, kUntouched},
  });
  inst->ulStateFlags &= ~DAL_STATE_REQUESTS_READY;
  inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
  check({
      {"event records: the version before R", 0x11001C, 20, 144, 0, 0, 2, kUntouched},
      {"event records: the input before the version", 0x11001C, 19, 144, 0, 0, 4, kUntouched},
      {"storing event records: the version before R", 0x11001D, 160, 0, 0, 0, 2, kUntouched},
      {"power options: R before the feature", 0x110010, 48, 0, 0, 0, 7, kUntouched},
      {"older configuration: before the index", 0x120002, 16, 76, 2, 0, 2, kUntouched},
      {"older configuration: before R", 0x120002, 16, 76, 0, 0, 2, kUntouched},
  });
  // Without the newer requests the older configuration's own checks decide again.
  inst->ulStateFlags &= ~DAL_STATE_CMD_TABLE_MODE_SET;
  EXPECT_EQ(Send(0x120002, 16, 76, 2, 0), 6u);
  EXPECT_EQ(Send(0x120002, 16, 76, 0, 0), 7u);
}

TEST_F(DalRequest, RepliesOfTheInlineRequests) {
  ASSERT_EQ(Send(0x110000, 16, 8), 0u);
  EXPECT_EQ(ReplyWord(0), 8u);
  EXPECT_EQ(ReplyWord(4), 0x10007u);

  ASSERT_EQ(Send(0x110030, 16, 8), 0u);
  EXPECT_EQ(ReplyWord(4), 640u);

  // A rule number past the tables: only the reply's size is written.
  ASSERT_EQ(Send(0x11001F, 16, 324, 145), 2u);
  EXPECT_EQ(ReplyWord(0), 324u);
  EXPECT_EQ(ReplyWord(4), 145u);
  EXPECT_EQ(ReplyWord(8), 0u);
  EXPECT_EQ(reply[24], 0u);

  ASSERT_EQ(Send(0x110001, 16, 32), 0u);
  EXPECT_EQ(ReplyWord(0), 32u);
  EXPECT_EQ(ReplyWord(4), 0u);  // the instance's address stays in the kernel
  EXPECT_EQ(ReplyWord(8), inst->ulControllerCount);
  EXPECT_EQ(ReplyWord(12), inst->ulDisplayCount);

  inst->aulViewControllers[0] = 0x1;
  ASSERT_EQ(Send(0x110003, 16, 12), 0u);
  EXPECT_EQ(ReplyWord(4), 0x1u);
  EXPECT_EQ(ReplyWord(8), 0x2u);
  inst->aulViewControllers[1] = 0x2;
  ASSERT_EQ(Send(0x110003, 16, 12, 0, 1), 0u);
  EXPECT_EQ(ReplyWord(4), 0x2u);
  EXPECT_EQ(ReplyWord(8), 0x0u);
}

TEST_F(DalRequest, ControllerOfTheOtherView) {
  inst->aControllers[1].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  inst->aulViewControllers[1] = 0x2;
  EXPECT_EQ(Send(0x12000B, 16, 2056, 1, 0), 6u);
  EXPECT_EQ(written, kUntouched);
  EXPECT_EQ(Send(0x12000B, 16, 2056, 1, 1), 0u);
  EXPECT_EQ(written, 2056u);
  // A controller no view holds is served to either view.
  inst->aControllers[1].ulFlags &= ~DAL_CONTROLLER_ASSIGNED;
  inst->aulViewControllers[1] = 0;
  EXPECT_EQ(Send(0x12000B, 16, 2056, 1, 0), 0u);
}

TEST_F(DalRequest, ReadyMarkComesLastAndGatesRAndTheVideoFamily) {
  EXPECT_TRUE(bDALReady(inst));
  inst->ulStateFlags &= ~DAL_STATE_REQUESTS_READY;
  // The checks before R still decide first.
  EXPECT_EQ(Send(0x11002B, 335, 320), 4u);
  EXPECT_EQ(Send(0x11002B, 336, 320), 7u);
  EXPECT_EQ(Send(0x110013, 16, 80), 7u);
  EXPECT_EQ(Send(0x110013, 16, 79), 5u);
  EXPECT_EQ(Send(0x140000, 16, 64), 7u);
  EXPECT_TRUE(CallsTo("VideoRequest").empty());
  EXPECT_EQ(written, kUntouched);
  // Rows without R are served.
  EXPECT_EQ(Send(0x110000, 16, 8), 0u);

  inst->ulStateFlags |= DAL_STATE_REQUESTS_READY;
  EXPECT_EQ(Send(0x140000, 16, 64), 0u);
  EXPECT_EQ(written, 4u);  // the video handler sets the count itself
  EXPECT_EQ(Send(0x14000B, 16, 64), 2u);  // between the family's ranges
  EXPECT_EQ(CallsTo("VideoRequest").size(), 1u);
}

TEST_F(DalRequest, AFailedInitializationLeavesTheLayerNotReady) {
  Layer other;
  K().no_display_list = true;
  ASSERT_FALSE(other.Initialize());
  EXPECT_FALSE(other.inst()->ulStateFlags & DAL_STATE_REQUESTS_READY);
}

struct Support {
  ULONG code, kind;
  bool newer;
  ULONG answer;
};

TEST_F(DalRequest, SupportQuery) {
  const Support cases[] = {
      {0x110000, 0, false, 0}, {0x11001F, 0, false, 0}, {0x110020, 0, false, 2}, {0x110021, 0, false, 0},
      {0x110022, 0, false, 2}, {0x110026, 0, false, 2}, {0x110027, 0, false, 0}, {0x11002B, 0, false, 0},
      {0x11002C, 0, false, 2}, {0x110031, 0, false, 2}, {0x120000, 0, false, 0}, {0x120002, 0, false, 0},
      {0x120002, 0, true, 2},  {0x120005, 0, true, 2},  {0x120011, 0, false, 2}, {0x120013, 0, true, 0},
      {0x12000D, 1, false, 0}, {0x12000F, 6, false, 0}, {0x12000E, 7, false, 2}, {0x12000D, 0, false, 2},
      {0x130000, 0, false, 0}, {0x130007, 0, false, 0}, {0x130008, 24, false, 0}, {0x13000A, 25, false, 2},
      {0x130009, 0, false, 2}, {0x130016, 0, false, 2}, {0x130020, 0, false, 2}, {0x130024, 0, false, 0},
      {0x140000, 0, false, 2}, {0x999999, 0, false, 2},
  };
  for (const Support& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " kind " << c.kind << " newer " << c.newer);
    if (c.newer)
      inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
    else
      inst->ulStateFlags &= ~DAL_STATE_CMD_TABLE_MODE_SET;
    EXPECT_EQ(Send(0x110020, 32, 0, 0, 0, {0, c.code, c.kind}), c.answer);
    EXPECT_EQ(written, kUntouched);
  }
}

TEST_F(DalRequest, DetectionWaitsForTheFirstModeSetAndTheRule) {
  inst->ulConnected = 0x1;
  K().connected = 0x5;
  ASSERT_EQ(Send(0x110002, 16, 20), 0u);  // still before the first mode set: the last result
  EXPECT_EQ(ReplyWord(4), 0x1u);
  inst->ulStateFlags &= ~DAL_STATE_STARTING;
  vDALSetRule(inst, DALRULE_DISABLECWDDEDETECTION, true);
  ASSERT_EQ(Send(0x110002, 16, 20), 0u);
  EXPECT_EQ(ReplyWord(4), 0x1u);
  vDALSetRule(inst, DALRULE_DISABLECWDDEDETECTION, false);
  ASSERT_EQ(Send(0x110002, 16, 20), 0u);
  EXPECT_EQ(ReplyWord(0), 20u);
  EXPECT_EQ(ReplyWord(4), 0x5u);
  EXPECT_EQ(inst->ulConnected, 0x5u);
}

TEST_F(DalRequest, DisplayInfoByKind) {
  struct Expect {
    ULONG display, kind, flags, sub;
  };
  // CRT, second-DAC CRT, LCD offering expansion, TV.
  const Expect cases[] = {{0, 0, 0, 1}, {1, 0, 0, 2}, {2, 2, 8, 0}, {3, 1, 0, 0}};
  for (const Expect& e : cases) {
    SCOPED_TRACE(e.display);
    ASSERT_EQ(Send(0x130000, 16, 32, e.display), 0u);
    EXPECT_EQ(written, 32u);
    EXPECT_EQ(ReplyWord(0), 32u);
    EXPECT_EQ(ReplyWord(4), e.kind);
    EXPECT_EQ(ReplyWord(20), e.flags);
    EXPECT_EQ(ReplyWord(24), e.sub);
    EXPECT_EQ(ReplyWord(16), ulDALAdjustmentSupportMask(inst, e.display));
  }
  // The first table mode on the display gives +8/+12; a display on no entry has 0.
  auto* entries = static_cast<DAL_MODE_ENTRY*>(inst->pvModeTable);
  inst->ulModeCount = 2;
  entries[0] = DAL_MODE_ENTRY{};
  entries[1] = DAL_MODE_ENTRY{};
  entries[0].Mode.ulWidth = 640, entries[0].Mode.ulHeight = 480;
  entries[1].Mode.ulWidth = 1024, entries[1].Mode.ulHeight = 768;
  entries[0].aulDisplayMask[0] = 1u << 0;
  ASSERT_EQ(Send(0x130000, 16, 32, 2), 0u);
  EXPECT_EQ(ReplyWord(8), 0u);
  entries[1].aulDisplayMask[1] = 1u << 2;
  ASSERT_EQ(Send(0x130000, 16, 32, 2), 0u);
  EXPECT_EQ(ReplyWord(8), entries[1].Mode.ulWidth);
  EXPECT_EQ(ReplyWord(12), entries[1].Mode.ulHeight);
}

TEST_F(DalRequest, ConflictsListTheDisplaysThatExcludeThisOne) {
  // Nobody excludes the CRT.
  ASSERT_EQ(Send(0x130011, 16, 124, 0), 0u);
  EXPECT_EQ(ReplyWord(0), 124u);
  EXPECT_EQ(ReplyWord(4), 0u);
  // The TV excludes the second-DAC CRT (its mask keeps only exclusive outputs' types); the written
  // count is the caller's reply length.
  ASSERT_EQ(Send(0x130011, 16, 200, 1), 0u);
  EXPECT_EQ(written, 200u);
  EXPECT_EQ(ReplyWord(4), 1u);
  EXPECT_EQ(ReplyWord(8), 3u);
  EXPECT_EQ(ReplyWord(12), 1u) << "the TV and the second CRT both declare their exclusion masks";
  EXPECT_EQ(Send(0x130011, 16, 123, 1), 5u);
  EXPECT_EQ(written, 123u);
}

TEST_F(DalRequest, ControllerCapsMapTheCapabilityBits) {
  struct Map {
    ULONG q, types;
  };
  const Map cases[] = {{0x1 | 0x8, 0x9}, {0x10, 0x40}, {0x20, 0x10}, {0x40, 0x20}, {0x80000 | 0x100, 0x300},
                       {0x200, 0}};
  for (const Map& m : cases) {
    SCOPED_TRACE(m.q);
    inst->aControllers[1].pInterface->aulControllerCaps[1] = m.q;
    ASSERT_EQ(Send(0x120000, 16, 20, 1), 0u);
    EXPECT_EQ(ReplyWord(0), 20u);
    EXPECT_EQ(ReplyWord(4), m.types);
  }
}

TEST_F(DalRequest, Switches) {
  auto set = [&](ULONG number, ULONG value) { return Send(0x11000B, 48, 0, 0, 0, {0, 0, number, value}); };
  auto get = [&](ULONG number, ULONG* value) {
    const ULONG r = Send(0x11000A, 48, 32, 0, 0, {0, 0, number});
    if (r == 0) {
      EXPECT_EQ(ReplyWord(0), 32u);
      EXPECT_EQ(ReplyWord(4), number);
      *value = ReplyWord(8);
    }
    return r;
  };
  struct Step {
    ULONG number, set_value, set_result, get_result, got;
  };
  const Step steps[] = {
      {1, 1, 0, 0, 1}, {1, 0, 0, 0, 0}, {2, 7, 0, 0, 1}, {3, 1, 0, 0, 1}, {5, 1, 0, 0, 1},
      {4, 1, 6, 0, 0},  // read-only
      {8, 1, 0, 0, 1}, {9, 1, 0, 6, 0},  // write-only
      {10, 1, 6, 0, 0},                  // no boost state known: refused, stays off
      {11, 1, 6, 0, 0}, {12, 1, 0, 0, 1}, {13, 1, 6, 6, 0}, {0, 1, 6, 6, 0},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.number);
    EXPECT_EQ(set(st.number, st.set_value), st.set_result);
    ULONG value = 0xFFFF;
    EXPECT_EQ(get(st.number, &value), st.get_result);
    if (st.get_result == 0) {
      EXPECT_EQ(value, st.got);
    }
  }
  EXPECT_TRUE(inst->ulSaveFlags & 0x40);
  EXPECT_TRUE(inst->ulSaveFlags & 0x80);
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_RESTRICT_RESUME);
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_HALF_SPLIT);
  // Input one byte short changes nothing.
  EXPECT_EQ(Send(0x11000B, 47, 0, 0, 0, {0, 0, 1, 1}), 4u);
  EXPECT_FALSE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODES));
}

// Switch 6 is the power-state feature's low-battery slider (power flag 0x4): it is read as it stands and
// set only while the rule offers the slider.
TEST_F(DalRequest, TheLowBatterySliderSwitchFollowsItsRule) {
  auto set = [&](ULONG value) { return Send(0x11000B, 48, 0, 0, 0, {0, 0, 6, value}); };
  auto get = [&] {
    EXPECT_EQ(Send(0x11000A, 48, 32, 0, 0, {0, 0, 6}), 0u);
    EXPECT_EQ(ReplyWord(4), 6u);
    return ReplyWord(8);
  };
  const ULONG others = inst->PowerFeature.ulPowerFlags & ~0x4u;
  ASSERT_TRUE(bDALRule(inst, DALRULE_ENABLESHOWDCLOWSLIDER));  // on by default
  EXPECT_EQ(get(), 0u);
  ASSERT_EQ(set(5), 0u);
  EXPECT_EQ(get(), 1u);
  EXPECT_EQ(inst->PowerFeature.ulPowerFlags, others | 0x4);
  ASSERT_EQ(set(0), 0u);
  EXPECT_EQ(get(), 0u);
  ASSERT_EQ(set(1), 0u);
  vDALSetRule(inst, DALRULE_ENABLESHOWDCLOWSLIDER, false);
  ASSERT_EQ(set(1), 0u);  // without the rule a set takes the slider away
  EXPECT_EQ(get(), 0u);
  EXPECT_EQ(inst->PowerFeature.ulPowerFlags, others);
}

// Switch 12 reaches every display object that offers option 4, and only those, with the new value.
TEST_F(DalRequest, SwitchTwelveReachesEveryDisplayOfferingOptionFour) {
  K().calls.clear();
  for (FakeDisplay& d : K().displays) {
    d.caps_b |= GDO_B_DISPLAY_OPTION;
    if (d.type != DAL_DISPLAY_LCD) d.option_caps |= GDO_OPTCAP_OPTION4;
    for (FakeDisplay& s : d.siblings) s.caps_b |= GDO_B_DISPLAY_OPTION, s.option_caps |= GDO_OPTCAP_OPTION4;
  }
  Layer other;
  ASSERT_TRUE(other.Initialize());
  std::vector<std::string> offering;
  for (ULONG i = 0; i < other.inst()->ulDisplayCount; ++i) {
    const GDO_INTERFACE* gdo = other.inst()->aDisplays[i].pInterface;
    if (gdo->ulOptionCaps & GDO_OPTCAP_OPTION4) offering.emplace_back(gdo->pszName);
  }
  ASSERT_GE(offering.size(), 3u);
  for (ULONG value : {1u, 0u}) {
    SCOPED_TRACE(value);
    K().calls.clear();
    ASSERT_EQ(SendRequest(other.raw(), DAL_REQUEST{48, 0x11000B, 0, 0}, 0, {0, 0, 12, value ? 9u : 0u}, kUntouched), 0u);
    EXPECT_EQ((other.inst()->ulStateFlags & DAL_STATE_DISPLAY_OPTION4) != 0, value != 0);
    std::vector<std::string> reached;
    for (const Call& c : CallsTo("SetDisplayOption")) {
      EXPECT_EQ(c.args[1], 4u);
      EXPECT_EQ(c.args[2], value);
      reached.push_back(c.who);
    }
    EXPECT_EQ(reached, offering);
  }
}

TEST_F(DalRequest, DeviceProfileSwitchMapsItsBits) {
  ULONG value = 0;
  // Without the rule the profile reads 0 and a set only clears "in use".
  inst->ulDeviceProfile = 0x9;
  ASSERT_EQ(Send(0x11000A, 48, 32, 0, 0, {0, 0, 7}), 0u);
  EXPECT_EQ(ReplyWord(8), 0u);
  ASSERT_EQ(Send(0x11000B, 48, 0, 0, 0, {0, 0, 7, 0x3}), 0u);
  EXPECT_EQ(inst->ulDeviceProfile, 0x8u);
  vDALSetRule(inst, DALRULE_USERDEVICEPROFILEUPDATE, true);
  ASSERT_EQ(Send(0x11000B, 48, 0, 0, 0, {0, 0, 7, 0x2 | 0x8 | 0x400}), 0u);
  EXPECT_EQ(inst->ulDeviceProfile, 0x1u | 0x8 | 0x40 | 0x800);
  ASSERT_EQ(Send(0x11000A, 48, 32, 0, 0, {0, 0, 7}), 0u);
  value = ReplyWord(8);
  EXPECT_EQ(value, 0x1u | 0x2 | 0x8 | 0x400);
}

TEST_F(DalRequest, ClockBoostSwitchNeedsAKnownBoostState) {
  inst->ulClockBoostFlags = 0x8;
  ASSERT_EQ(Send(0x11000B, 48, 0, 0, 0, {0, 0, 10, 3}), 0u);
  EXPECT_EQ(inst->ulClockBoostFlags, 0x9u);
  ASSERT_EQ(Send(0x11000B, 48, 0, 0, 0, {0, 0, 10, 2}), 0u);  // bit 0 clear: off
  EXPECT_EQ(inst->ulClockBoostFlags, 0x8u);
}

TEST_F(DalRequest, ClockInfoMapsTheObjectsRecord) {
  for (ULONG i = 0; i < 19; ++i) K().controller.clock_words[i] = 0x100 + i;  // record words 1..19
  K().controller.clock_words[0] = 0x7;                                         // flags: only bits 0-1 pass
  ASSERT_EQ(Send(0x110013, 16, 80), 0u);
  EXPECT_EQ(written, 80u);
  EXPECT_EQ(ReplyWord(0), 0u);  // the size word is not written
  EXPECT_EQ(ReplyWord(4), 0x3u);
  for (ULONG offset : {8u, 12u, 16u, 20u, 40u, 44u, 48u, 52u}) EXPECT_EQ(ReplyWord(offset), 0x100 + offset / 4 - 1);
  EXPECT_EQ(ReplyWord(24), 0u);
  EXPECT_EQ(ReplyWord(56), 0u);
}

TEST_F(DalRequest, StringsAndDriverInfo) {
  ASSERT_EQ(Send(0x110004, 16, 1288), 0u);
  EXPECT_EQ(written, 1288u);
  EXPECT_EQ(ReplyWord(0), 1288u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 4), "Kit Adapter");

  // Only for an enabled view.
  EXPECT_EQ(Send(0x110007, 16, 528, 0, 1), 6u);
  inst->aViews[1].ulFlags |= DAL_VIEW_ENABLED | DAL_VIEW_ACTIVE;
  EXPECT_EQ(Send(0x110007, 16, 527, 0, 1), 5u);
  ASSERT_EQ(Send(0x110007, 16, 528, 0, 1), 0u);
  EXPECT_EQ(ReplyWord(0), 528u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 4), "0000");
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 260), "DALDriver1");
  EXPECT_EQ(ReplyWord(516), 0x1u | 0x2 | 0x8);
  inst->aViews[1].ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
  ASSERT_EQ(Send(0x110007, 16, 528, 0, 1), 0u);
  EXPECT_EQ(ReplyWord(516), 0x3u);

  // View 0 running one mode over both controllers.
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED | DAL_VIEW_CONTROLLERS_ASSIGNED;
  inst->aViews[1].ulFlags &= ~DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 1;
  inst->aulViewControllers[0] = 0x3;
  inst->aViews[0].ModeInUse.ulFlags |= DALMODE_LARGE_DESKTOP;
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  ASSERT_EQ(Send(0x110007, 16, 528, 0, 0), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(reply.data() + 260), "DALDriver0");
  EXPECT_EQ(ReplyWord(516), 0x1u);  // controller 1 does not show its part
  inst->aControllers[1].ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  ASSERT_EQ(Send(0x110007, 16, 528, 0, 0), 0u);
  EXPECT_EQ(ReplyWord(516), 0x5u);
}

// Drains the pending items as the miniport's loop does: each one written with the registry writer.
std::vector<std::pair<std::string, ULONG>> Drain(DalRequest& t, ULONG* last) {
  std::vector<std::pair<std::string, ULONG>> items;
  for (int guard = 0; guard < 64; ++guard) {
    *last = t.Send(0x110005, 16, 1288);
    if (*last != 0) break;
    const char* name = reinterpret_cast<const char*>(t.reply.data() + 4);
    const ULONG length = t.ReplyWord(260);
    EXPECT_EQ(t.written, 1288u);
    EXPECT_EQ(t.ReplyWord(0), 1288u);
    EXPECT_TRUE(bMPWriteRegistryValue(MiniportHandle(), name, t.reply.data() + 264, length));
    items.emplace_back(name, length);
  }
  return items;
}

TEST_F(DalRequest, PendingItemsInTheirOrderThenThree) {
  inst->ulConnected = 0x5;
  inst->ulSelected = 0x1;
  inst->aucObjectMap[0][0][0][0] = 0x11;
  inst->aucObjectMap[1][0][0][0] = 0x22;  // second half of the object table: byte 768
  inst->aucObjectMap[0][1][127][5] = 0x33;
  inst->ulSaveFlags = DAL_SAVE_LAST_CONNECTED | DAL_SAVE_LAST_SELECTED | DAL_SAVE_OBJECT_TABLE |
                      DAL_SAVE_SELECT_TABLE | DAL_SAVE_CURRENT_ENTRY | 0x40 | DAL_SAVE_REFRESH_OVERRIDES;
  inst->ulClockBoostFlags = 0x4 | 0x2;
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLOWEST, true);
  inst->aViews[0].ModeInUse = Mode(2048, 768, 32, 60);
  // The CRT, lit on controller 0, with its geometry, monitor record, maximum mode and options changed.
  DAL_DISPLAY& crt = inst->aDisplays[0];
  crt.ulFlags |= DAL_DISPLAY_F_ACTIVE | DAL_DISPLAY_F_GEOMETRY_CHANGED | DAL_DISPLAY_F_INF_CHANGED |
                 DAL_DISPLAY_F_MAX_MODE_CHANGED | DAL_DISPLAY_F_OPTIONS_CHANGED;
  inst->aControllers[0].ulDisplayMask = 0x1;
  inst->aControllers[0].CurrentMode = Mode(1024, 768, 32, 60);
  ULONG last = 0;
  const auto items = Drain(*this, &last);
  const std::vector<std::pair<std::string, ULONG>> expected = {
      {"DALLastConnected", 4},
      {"DALLastSelected", 4},
      {"DALObjectData0", 1024},
      {"DALObjectData1", 512},
      {"DALSelectObjectData0", 1024},
      {"DALSelectObjectData1", 512},
      {"DALCurrentObjectData", 6},
      {"DALKITCRT1024x768x0x60", 28},
      {"DALKITCRT_Info", 776},
      {"DALKITCRT_MaxModeInfo", 20},
      {"DAL_CRTOptions", 4},
      {"DALRefrRate2048x768x0x60", 8},
      {"DALRULE_DISPLAYSRESTRICTMODESLOWEST", 4},
      {"DALZentho", 4},
  };
  EXPECT_EQ(items, expected);
  EXPECT_EQ(last, 3u);
  EXPECT_EQ(inst->ulSaveFlags, 0u);
  EXPECT_EQ(inst->ulClockBoostFlags, 0x2u);
  // The registry holds the parts as the layer's loader reads them back.
  UCHAR table[1536] = {};
  ASSERT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "DALObjectData", table, sizeof table), 1536u);
  EXPECT_EQ(table[0], 0x11);
  EXPECT_EQ(table[768], 0x22);
  ASSERT_EQ(ulDALReadMultiPartValue(MiniportHandle(), "DALSelectObjectData", table, sizeof table), 1536u);
  EXPECT_EQ(table[767], 0x33);
  ULONG value = 0;
  ASSERT_TRUE(GetDword("DALLastConnected", &value));
  EXPECT_EQ(value, 0x5u);
  // Drained: nothing more, and the written count is untouched.
  EXPECT_EQ(Send(0x110005, 16, 1288), 3u);
  EXPECT_EQ(written, kUntouched);
}

TEST_F(DalRequest, SavedTablesRestoreTheArrangementAfterARestart) {
  for (ULONG i = 0; i < DAL_OBJECT_MAP_ENTRY_BYTES; ++i) {
    inst->aucObjectMap[0][0][3][i] = static_cast<UCHAR>(0x40 + i);
    inst->aucObjectMap[1][1][9][i] = static_cast<UCHAR>(0x60 + i);
  }
  UCHAR object[2][DAL_OBJECT_MAP_ENTRIES][DAL_OBJECT_MAP_ENTRY_BYTES];
  std::memcpy(object, inst->aucObjectMap, sizeof object);
  // The display types the tables were built for, as the layer records them with its tables.
  ULONG types = 0;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) types |= inst->aDisplays[i].pInterface->ulDisplayType;
  SetDword("DALLastTypes", types);
  inst->ulSaveFlags |= DAL_SAVE_OBJECT_TABLE | DAL_SAVE_SELECT_TABLE;
  ULONG last = 0;
  Drain(*this, &last);
  ASSERT_EQ(last, 3u);

  Layer restarted;
  ASSERT_TRUE(restarted.Initialize());
  EXPECT_EQ(std::memcmp(restarted.inst()->aucObjectMap, inst->aucObjectMap, sizeof inst->aucObjectMap), 0);
  EXPECT_EQ(restarted.inst()->aucObjectMap[0][0][3][2], 0x42);
  EXPECT_EQ(restarted.inst()->aucObjectMap[1][1][9][5], 0x65);
}

// A gamma ramp set through the layer is handed out channel by channel and read back at the next start.
TEST_F(DalRequest, AGammaRampSetSurvivesARestart) {
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  std::vector<ULONG> payload((2072 - 16) / 4, 0);
  std::vector<USHORT> ramp(DAL_GAMMA_ENTRIES * 4, 0);
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) ramp[4 * i + ch] = static_cast<USHORT>(i * 200 + ch * 7);
  std::memcpy(reinterpret_cast<UCHAR*>(payload.data()) + 4, ramp.data(), 2 * ramp.size());
  ASSERT_EQ(Send(0x12000C, 2072, 0, 0, 0, payload), 0u);
  ULONG last = 0;
  const auto items = Drain(*this, &last);
  const std::vector<std::pair<std::string, ULONG>> expected = {
      {"DALDriverGammaData_Index0Red", 512}, {"DALDriverGammaData_Index0Green", 512},
      {"DALDriverGammaData_Index0Blue", 512}};
  EXPECT_EQ(items, expected);
  EXPECT_EQ(last, 3u);

  Layer restarted;
  ASSERT_TRUE(restarted.Initialize());
  ASSERT_EQ(ulDALEnableView(restarted.inst(), 0), DAL_ENABLE_OK);
  const USHORT* loaded = restarted.inst()->aViews[0].ausGamma;
  for (ULONG i = 0; i < DAL_GAMMA_ENTRIES; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) ASSERT_EQ(loaded[4 * i + ch], ramp[4 * i + ch]) << i << " " << ch;
}

// A display's options and centred timing set through the layer are handed out as that display's items
// and read back at the next start.
TEST_F(DalRequest, ADisplaysOptionsSetSurviveARestart) {
  for (FakeDisplay& fake : K().displays)
    if (fake.type == DAL_DISPLAY_LCD) {
      fake.option_caps |= GDO_OPTCAP_CENTRED_TIMING;
      fake.caps_b |= GDO_B_DISPLAY_OPTION;  // the slot the centred timing is set through
    }
  Layer first;
  ASSERT_TRUE(first.Initialize());
  DAL_INSTANCE* one = first.inst();
  const ULONG lcd = ulDALFindDisplayByType(one, DAL_DISPLAY_LCD);
  ASSERT_NE(lcd, DAL_NO_DISPLAY);
  ASSERT_TRUE(one->aDisplays[lcd].ulFlags & DAL_DISPLAY_F_CENTRED_TIMING) << "centred by default";
  ASSERT_FALSE(one->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
  auto send = [&](ULONG code, ULONG inputLength, ULONG replyLength, ULONG index, std::vector<ULONG> payload) {
    return SendRequest(first.raw(), DAL_REQUEST{inputLength, code, index, 0}, replyLength, payload, kUntouched);
  };
  ASSERT_EQ(send(DALREQ_DISPLAY_SET_OPTION, 32, 0, lcd, {0, 1, 1}), 0u);
  ASSERT_EQ(send(DALREQ_DISPLAY_SET_OPTION, 32, 0, lcd, {0, 2, 0}), 0u);
  std::vector<std::string> names;
  while (send(0x110005, 16, 1288, 0, {}) == 0) {
    const char* name = reinterpret_cast<const char*>(reply.data() + 4);
    names.emplace_back(name);
    ASSERT_TRUE(bMPWriteRegistryValue(MiniportHandle(), name, reply.data() + 264, ReplyWord(260)));
    ASSERT_LT(names.size(), 64u);
  }
  for (const char* item : {"DAL_LCDOptions", "DAL_LCDUseCentredTiming"})
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string(item)), 1) << item;

  Layer restarted;
  ASSERT_TRUE(restarted.Initialize());
  const DAL_DISPLAY& again = restarted.inst()->aDisplays[lcd];
  EXPECT_TRUE(again.ulOptions & DAL_OPTION_EXPANSION);
  EXPECT_FALSE(again.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING);
}

// The object map through the requests: the display byte a controller would get for a mask's displays (the
// one-view select-table entry of their types, rebuilt first when it does not validate), and whole entries
// by kind, view 0's part at reply bytes 8-10 and view 1's at 15-17.
TEST_F(DalRequest, ObjectMapEntriesByControllerAndByKind) {
  using Entry = std::vector<UCHAR>;
  auto bytes = [](const UCHAR* e) { return Entry(e, e + DAL_OBJECT_MAP_ENTRY_BYTES); };
  auto replyEntry = [&] {
    return Entry{reply[8], reply[9], reply[10], reply[15], reply[16], reply[17]};
  };
  // View 0 enabled, as while a display driver asks.
  inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 1;
  const ULONG mask = 0x5;  // the CRT and the LCD
  const ULONG types = ulDALDisplayTypesOfMask(inst, mask, 0) & DAL_DISPLAY_TYPES;
  DAL_OBJECT_MAP_ENTRY built = {};
  vDALBuildObjectMapEntry(inst, built, 0, 1, types, 0);
  ASSERT_NE(bytes(built), Entry(DAL_OBJECT_MAP_ENTRY_BYTES, 0));
  // A stored entry naming a display twice does not validate: the request rebuilds it and marks the table.
  UCHAR* stored = inst->aucObjectMap[0][1][types];
  const DAL_OBJECT_MAP_ENTRY twice = {3, 0x1, 0x1, 3, 0x1, 0x1};
  std::memcpy(stored, twice, sizeof twice);
  inst->ulSaveFlags = 0;
  for (ULONG view : {0u, 1u})
    for (ULONG c = 0; c < 2; ++c) {
      SCOPED_TRACE(testing::Message() << "view " << view << ", controller " << c);
      ASSERT_EQ(Send(0x110006, 24, 8, c, view, {0, mask}), 0u);
      EXPECT_EQ(written, 8u);
      EXPECT_EQ(ReplyWord(0), 8u);
      EXPECT_EQ(ReplyWord(4), built[3 * view + 1 + c]);
    }
  EXPECT_EQ(bytes(stored), bytes(built));
  EXPECT_EQ(inst->ulSaveFlags & DAL_SAVE_SELECT_TABLE, DAL_SAVE_SELECT_TABLE);
  EXPECT_EQ(Send(0x110006, 24, 8, 2, 0, {0, mask}), 6u) << "no controller 2";
  EXPECT_EQ(Send(0x110006, 23, 8, 0, 0, {0, mask}), 4u);
  EXPECT_EQ(Send(0x110006, 24, 7, 0, 0, {0, mask}), 5u);
  EXPECT_EQ(written, 8u);

  // By kind: 4 the current entry; 3 the select table, other kinds the object table, for the enabled views.
  const DAL_OBJECT_MAP_ENTRY current = {1, 0x1, 0, 2, 0, 0x4};
  std::memcpy(inst->aucCurrentMapEntry, current, sizeof current);
  const DAL_OBJECT_MAP_ENTRY object = {1, 0x4, 0, 1, 0x4, 0};  // the LCD alone
  ASSERT_TRUE(bDALValidateObjectMapEntry(inst, object, types, nullptr));
  std::memcpy(inst->aucObjectMap[0][0][types], object, sizeof object);
  ASSERT_EQ(Send(0x11001A, 32, 18, 0, 0, {0, 4, 0}), 0u);
  EXPECT_EQ(written, 18u);
  EXPECT_EQ(replyEntry(), bytes(current));
  EXPECT_EQ(Entry(reply.begin() + 11, reply.begin() + 15), Entry(4, 0)) << "bytes between the parts unwritten";
  ASSERT_EQ(Send(0x11001A, 32, 18, 0, 0, {0, 3, mask}), 0u);
  EXPECT_EQ(replyEntry(), bytes(built));
  ASSERT_EQ(Send(0x11001A, 32, 18, 0, 0, {0, 2, mask}), 0u);
  EXPECT_EQ(replyEntry(), bytes(object));
  // With no view enabled a table entry has no view count: nothing is copied.
  inst->ulEnabledViews = 0;
  ASSERT_EQ(Send(0x11001A, 32, 18, 0, 0, {0, 2, mask}), 0u);
  EXPECT_EQ(replyEntry(), Entry(DAL_OBJECT_MAP_ENTRY_BYTES, 0));
  // Kind 1: the boot selection after a new detection, proposed without being applied.
  inst->ulEnabledViews = 1;
  const ULONG controllers[2] = {inst->aulViewControllers[0], inst->aulViewControllers[1]};
  ASSERT_EQ(Send(0x11001A, 32, 18, 0, 0, {0, 1, 0}), 0u);
  const ULONG connected = ulDALDisplayTypesOfMask(inst, inst->ulConnected, 0) & DAL_DISPLAY_TYPES;
  EXPECT_EQ(replyEntry(), bytes(inst->aucObjectMap[0][0][connected]));
  EXPECT_NE(replyEntry(), Entry(DAL_OBJECT_MAP_ENTRY_BYTES, 0));
  EXPECT_EQ(inst->aulViewControllers[0], controllers[0]) << "not applied";
  EXPECT_EQ(inst->aulViewControllers[1], controllers[1]);
  EXPECT_EQ(Send(0x11001A, 31, 18, 0, 0, {0, 4, 0}), 4u);
  EXPECT_EQ(Send(0x11001A, 32, 17, 0, 0, {0, 4, 0}), 5u);
}

// With both views enabled, the one-view entries a client reads (the object-map entry of a display mask,
// a selection described for one view) are still judged as one-view entries: the arrangement stored for
// the CRT and the LCD (the LCD on controller 1) is answered and kept, not rebuilt over.
TEST_F(DalRequest, OneViewEntriesAreReadAsSuchWhileTwoViewsAreEnabled) {
  const ULONG mask = 0x5;  // the CRT and the LCD
  const ULONG types = ulDALDisplayTypesOfMask(inst, mask, 0) & DAL_DISPLAY_TYPES;
  const DAL_OBJECT_MAP_ENTRY stored = {3, 0x1, 0x4, 3, 0x1, 0x4};
  std::memcpy(inst->aucObjectMap[0][1][types], stored, sizeof stored);
  const ULONG oneView[DAL_MAX_VIEWS] = {DAL_VIEW_ENABLED, 0};
  ASSERT_TRUE(bDALValidateObjectMapEntry(inst, stored, types, oneView));
  for (DAL_VIEW& v : inst->aViews) v.ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 2;
  inst->ulSaveFlags = 0;
  for (ULONG c = 0; c < 2; ++c) {
    ASSERT_EQ(Send(0x110006, 24, 8, c, 1, {0, mask}), 0u);
    EXPECT_EQ(ReplyWord(4), stored[1 + c]) << "controller " << c;
  }
  inst->ulConnected = mask;
  ASSERT_EQ(Send(0x11001E, 36, 416, 0, 0, {0, 0x2, 3, mask}), 0u);  // kind 3, described for one view
  EXPECT_EQ(ReplyWord(276), 0x3u);
  EXPECT_EQ(ReplyWord(280), 0x1u);
  EXPECT_EQ(ReplyWord(284), 0x4u);
  EXPECT_EQ(std::vector<UCHAR>(inst->aucObjectMap[0][1][types], inst->aucObjectMap[0][1][types] + 6),
            std::vector<UCHAR>(stored, stored + 6));
  EXPECT_FALSE(inst->ulSaveFlags & DAL_SAVE_SELECT_TABLE) << "nothing to save";
}

// The boot selection a client asks for (kind 1) is only proposed: under the last-selected scheme the
// arrangement used last, cut to the displays still there, is the answer, while the view keeps the
// controllers and displays it shows and the current entry stays what it is.
TEST_F(DalRequest, TheLastArrangementIsProposedNotApplied) {
  Layer restarted;
  Reset();
  UseCrtLcdTv();
  K().connected = 0x5;  // the CRT and the LCD
  SetDword("DALRULE_USELASTSELECTEDSCHEME", 1);
  const std::vector<UCHAR> both = {3, 0x1, 0x4, 3, 0x1, 0x4};  // the CRT on controller 0, the LCD on 1
  SetBytes("DALCurrentObjectData", both);
  SetDword("DALLastSelected", 0x5);
  ASSERT_TRUE(restarted.Initialize());
  DAL_INSTANCE* in = restarted.inst();
  ASSERT_EQ(ulDALEnableView(in, 0), DAL_ENABLE_OK);
  // The view's enabling takes the last arrangement (the kit leaves that question to the test).
  ASSERT_NE(ulDALSelectDisplays(in, 0, 1), nullptr);
  ASSERT_EQ(in->aulViewControllers[0], 0x3u);
  ASSERT_EQ(in->aControllers[1].ulDisplayMask, 0x4u);
  const std::vector<UCHAR> current(in->aucCurrentMapEntry, in->aucCurrentMapEntry + DAL_OBJECT_MAP_ENTRY_BYTES);
  ASSERT_EQ(current, both);

  // The LCD goes; the client asks which displays a boot selection would give now.
  K().connected = 0x1;
  ASSERT_EQ(SendRequest(restarted.raw(), DAL_REQUEST{32, 0x11001A, 0, 0}, 18, {0, 1, 0}, kUntouched), 0u);
  EXPECT_EQ(written, 18u);
  const std::vector<UCHAR> proposed = {reply[8], reply[9], reply[10], reply[15], reply[16], reply[17]};
  EXPECT_EQ(proposed, (std::vector<UCHAR>{1, 0x1, 0, 1, 0x1, 0})) << "the CRT alone";
  EXPECT_EQ(in->aulViewControllers[0], 0x3u) << "not applied";
  EXPECT_EQ(in->aControllers[0].ulDisplayMask, 0x1u);
  EXPECT_EQ(in->aControllers[1].ulDisplayMask, 0x4u);
  EXPECT_EQ(std::vector<UCHAR>(in->aucCurrentMapEntry, in->aucCurrentMapEntry + DAL_OBJECT_MAP_ENTRY_BYTES), current);
}

// Both views' settings: a view with its controllers assigned reports its current-entry part, its mode in
// use and the option words of its controllers; a staged view its staged part, options and mode; another
// view state 1 alone. The request's view comes first.
TEST_F(DalRequest, ControllerSettingsOfBothViews) {
  const DAL_OBJECT_MAP_ENTRY current = {1, 0x4, 0, 2, 0, 0x1};
  std::memcpy(inst->aucCurrentMapEntry, current, sizeof current);
  DAL_VIEW& v0 = inst->aViews[0];
  v0.ulFlags |= DAL_VIEW_ENABLED | DAL_VIEW_CONTROLLERS_ASSIGNED;
  v0.ModeInUse = DAL_MODE{0, 1024, 768, 32, 60};
  // Controller 0 has expansion on and offers it; its LCD (display 2) has the display option set.
  DAL_CONTROLLER& c0 = inst->aControllers[0];
  c0.ulFlags |= DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_EXPANSION;
  c0.ulDisplayMask = 0x4;
  c0.pInterface->aulControllerCaps[0] |= DAL_CONTROLLER_CAP_EXPANSION;
  inst->aDisplays[2].ulOptions |= DAL_OPTION_EXPANSION;
  DAL_VIEW& v1 = inst->aViews[1];
  v1.ulFlags |= DAL_VIEW_STAGED;
  const UCHAR staged[3] = {2, 0, 0x1};
  std::memcpy(v1.aucStaged, staged, sizeof staged);
  v1.StagedMode = DAL_MODE{0, 800, 600, 16, 75};
  v1.aulStagedOptions[0] = 0, v1.aulStagedOptions[1] = 1;

  struct Record {
    ULONG state, options[2], masks[3];
    DAL_MODE mode;
    bool operator==(const Record& o) const {
      return state == o.state && options[0] == o.options[0] && options[1] == o.options[1] &&
             std::memcmp(masks, o.masks, sizeof masks) == 0 && std::memcmp(&mode, &o.mode, sizeof mode) == 0;
    }
  };
  auto record = [&](ULONG at) {
    Record r{ReplyWord(at + 4), {ReplyWord(at + 8), ReplyWord(at + 12)}, {ReplyWord(at + 48), ReplyWord(at + 52),
             ReplyWord(at + 56)}, {}};
    std::memcpy(&r.mode, reply.data() + at + 60, sizeof r.mode);
    return r;
  };
  const Record assigned{0, {0x3, 0}, {1, 0x4, 0}, {0, 1024, 768, 32, 60}};
  const Record stagedRecord{2, {0, 1}, {2, 0, 0x1}, {0, 800, 600, 16, 75}};
  ASSERT_EQ(Send(0x11002D, 16, 208, 0, 0), 0u);
  EXPECT_EQ(written, 208u);
  EXPECT_EQ(ReplyWord(0), 208u);
  EXPECT_TRUE(record(48) == assigned);
  EXPECT_TRUE(record(128) == stagedRecord);
  ASSERT_EQ(Send(0x11002D, 16, 208, 0, 1), 0u);
  EXPECT_TRUE(record(48) == stagedRecord) << "the request's view first";
  EXPECT_TRUE(record(128) == assigned);
  // Expansion off on the controller: neither option bit.
  c0.ulFlags &= ~DAL_CONTROLLER_EXPANSION;
  ASSERT_EQ(Send(0x11002D, 16, 208, 0, 0), 0u);
  EXPECT_EQ(ReplyWord(48 + 8), 0u);
  // A view neither staged nor assigned: state 1 and nothing else.
  v1.ulFlags &= ~DAL_VIEW_STAGED;
  ASSERT_EQ(Send(0x11002D, 16, 208, 0, 0), 0u);
  EXPECT_TRUE(record(128) == (Record{1, {0, 0}, {0, 0, 0}, {}}));
  EXPECT_EQ(Send(0x11002D, 16, 207, 0, 0), 5u);
  EXPECT_EQ(written, 208u);
}

// The default proposal for the connected displays: a record per controller the proposed entry uses, as
// many as the reply holds, each with the view's default mode as if its controllers held the proposal; the
// controllers keep their displays.
TEST_F(DalRequest, DefaultSelectionProposesARecordPerController) {
  inst->ulConnected = 0x5;  // the CRT and the LCD
  DAL_VIEW& v0 = inst->aViews[0];
  v0.ulFlags |= DAL_VIEW_ENABLED;
  inst->ulEnabledViews = 1;
  inst->aulViewControllers[0] = 0x1;
  inst->aControllers[0].ulDisplayMask = 0x1, inst->aControllers[1].ulDisplayMask = 0;
  const ULONG types = ulDALDisplayTypesOfMask(inst, 0x5, 0) & DAL_DISPLAY_TYPES;
  DAL_OBJECT_MAP_ENTRY proposal = {};
  vDALBuildEntryForScheme(inst, proposal, 1, types, 0, 1);
  ASSERT_NE(proposal[0], 0);
  DAL_MODE expected{};
  ULONG held = 0;
  for (ULONG c = 0; c < 2; ++c)
    if (proposal[0] & inst->aulViewControllers[0] & (1u << c)) held |= ulDALDisplayTypesOfMask(inst, proposal[1 + c], 0) & DAL_DISPLAY_TYPES;
  ulDALGetDefaultMode(inst, held, &expected);

  ASSERT_EQ(Send(0x110009, 16, 88, 0, 0), 0u);
  EXPECT_EQ(written, 88u);
  ULONG at = 0;
  for (ULONG c = 0; c < 2; ++c) {
    if (!(proposal[0] & (1u << c))) continue;
    SCOPED_TRACE(c);
    EXPECT_EQ(ReplyWord(at), 40u);
    EXPECT_EQ(ReplyWord(at + 4), c);
    EXPECT_EQ(ReplyWord(at + 8), proposal[1 + c]);
    EXPECT_EQ(ReplyWord(at + 12), expected.ulWidth);
    EXPECT_EQ(ReplyWord(at + 16), expected.ulHeight);
    EXPECT_EQ(ReplyWord(at + 20), expected.ulRefreshRate);
    EXPECT_EQ(ReplyWord(at + 24), expected.ulBitsPerPixel);
    at += 40;
  }
  for (; at < 88; at += 4) EXPECT_EQ(ReplyWord(at), 0u) << "zeroed past the records, at " << at;
  EXPECT_EQ(v0.DefaultMode.ulWidth, expected.ulWidth) << "the recomputed default mode stays";
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0x1u) << "the controllers keep their displays";
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u);
  // A reply of one record holds the first only.
  DAL_OBJECT_MAP_ENTRY both = {};
  inst->ulConnected = 0x9;  // the CRT and the TV
  vDALBuildEntryForScheme(inst, both, 1, ulDALDisplayTypesOfMask(inst, 0x9, 0) & DAL_DISPLAY_TYPES, 0, 1);
  ASSERT_EQ(Send(0x110009, 16, 40, 0, 0), 0u);
  EXPECT_EQ(written, 40u);
  EXPECT_EQ(ReplyWord(4), (both[0] & 0x1) ? 0u : 1u);
  EXPECT_EQ(ReplyWord(40), 0u) << "nothing past the reply";
  EXPECT_EQ(Send(0x110009, 16, 39, 0, 0), 5u);
  EXPECT_EQ(Send(0x110009, 16, 40, 0, 1), 6u) << "view 1 is not enabled";
}

TEST_F(DalRequest, FreeControllerMasks) {
  struct Masks {
    ULONG index, given, result;
    std::vector<ULONG> masks;
  };
  const Masks cases[] = {{0, 1, 0, {2}}, {0, 0, 0, {1, 2, 3}}, {1, 2, 0, {1}}, {0, 3, 0, {}}, {2, 0, 3, {}}};
  for (const Masks& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << "/" << c.given);
    ASSERT_EQ(Send(0x11002E, 20, 24, c.index, 0, {c.given}), c.result);
    if (c.result) continue;
    EXPECT_EQ(ReplyWord(0), 24u);
    for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(ReplyWord(8 + 4 * i), i < c.masks.size() ? c.masks[i] : 0u);
  }
  EXPECT_EQ(Send(0x11002E, 19, 24, 0, 0, {0}), 4u);
}

TEST_F(DalRequest, ClientMessagesReachTheViewsDriver) {
  // Size word 16 and a display mask within the registered displays (four here).
  struct Post {
    ULONG size, mask, result;
  };
  const Post cases[] = {{16, 0x1, 0}, {16, 0xF, 0}, {15, 0x1, 6}, {16, 0, 6}, {16, 0x10, 6}};
  for (const Post& p : cases) {
    SCOPED_TRACE(testing::Message() << p.size << "/" << p.mask);
    K().ring.clear();
    K().ring_bytes = 0;
    EXPECT_EQ(Send(0x110021, 32, 0, 0, 1, {p.size, 0xAB, p.mask, 0xCD}), p.result);
    if (p.result) {
      EXPECT_TRUE(K().ring.empty());
      continue;
    }
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(K().ring.size(), 1u);
    EXPECT_EQ(K().ring[0].display, 1u);
    EXPECT_EQ(K().ring[0].code, 0x11008u);
    ASSERT_EQ(K().ring[0].payload.size(), 16u);
    EXPECT_EQ(K().ring[0].payload[4], 0xAB);
    EXPECT_EQ(K().ring[0].payload[12], 0xCD);
  }
  // A full ring refuses: 7.
  for (int i = 0; i < 8; ++i) Send(0x110021, 32, 0, 0, 0, {16, 0, 1, 0});
  EXPECT_EQ(Send(0x110021, 32, 0, 0, 0, {16, 0, 1, 0}), 7u);
}

// The encoder record: the object's own size word is reported as written on success; a reply too short for
// the largest record and a failing object report 0, and a display without the slot answers 2.
class DalEncoderRequest : public DalRequest {
 public:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeDisplay& fake = K().displays[2];
    fake.caps_b |= GDO_B_ENCODER_INFO;
    fake.encoder_info = [this](PUCHAR out) {
      const ULONG size = 100;
      std::memcpy(out, &size, 4);
      return objectResult;
    };
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if (inst->aDisplays[i].pInterface->ulDisplayType == DAL_DISPLAY_TV) tv = i;
    ASSERT_NE(tv, ~0u);
  }
  ULONG objectResult = 0;
  ULONG tv = ~0u;
};

TEST_F(DalEncoderRequest, WrittenIsTheRecordsSizeOnSuccessElse0) {
  struct Form {
    const char* what;
    ULONG reply, objectResult, result, written;
  };
  const Form forms[] = {
      {"the largest record's reply", 164, 0, 0, 100},
      {"a larger reply", 200, 0, 0, 100},
      {"one byte short", 163, 0, 5, 0},
      {"no reply", 0, 0, 5, 0},
      {"the object fails", 164, 3, 3, kUntouched},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.what);
    objectResult = f.objectResult;
    EXPECT_EQ(Send(0x130007, 16, f.reply, tv), f.result);
    EXPECT_EQ(written, f.written);
  }
  EXPECT_EQ(Send(0x130007, 16, 164, 0), 2u) << "the CRT offers no encoder record";
  EXPECT_EQ(written, kUntouched);
}

TEST_F(DalRequest, MonitorInfoPlainAndExtended) {
  GiveEdid(inst, 0, StandardEdid(1280, 1024, 60, true));
  const DAL_MONITOR_INFO& m = inst->aDisplays[0].MonitorInfo;
  struct Form {
    ULONG length, result, written, size;
  };
  const Form forms[] = {{296, 0, 296, 296}, {300, 0, 296, 296}, {424, 0, 296, 296}, {425, 0, 425, 425},
                        {426, 0, 296, 296}, {295, 5, 296, 0}};
  for (const Form& f : forms) {
    SCOPED_TRACE(f.length);
    EXPECT_EQ(Send(0x130004, 16, f.length, 0), f.result);
    EXPECT_EQ(written, f.written);
    if (f.result) continue;
    EXPECT_EQ(ReplyWord(0), f.size);
    EXPECT_EQ(ReplyWord(4), 1u);
    EXPECT_EQ(ReplyWord(8), m.ulManufacturerId);
    EXPECT_EQ(ReplyWord(12), m.ulProductCode);
    EXPECT_EQ(std::memcmp(reply.data() + 16, m.szName, 20), 0);
    EXPECT_EQ(ReplyWord(284), 1280u);
    EXPECT_EQ(ReplyWord(288), 1024u);
    EXPECT_EQ(ReplyWord(292), m.PreferredMode.ulRefreshRate);
    EXPECT_EQ(ReplyWord(296), f.size == 425 ? 0x4u : 0u);  // digital input, only in the extended form
  }
  // A display without a parsed EDID: the valid word is 0 and nothing follows, so the size word names the
  // plain record while the count follows the reply's length.
  ASSERT_EQ(Send(0x130004, 16, 425, 2), 0u);
  EXPECT_EQ(written, 425u);
  EXPECT_EQ(ReplyWord(0), 296u);
  EXPECT_EQ(ReplyWord(4), 0u);
  EXPECT_EQ(ReplyWord(284), 0u);
  // Before the layer is ready: 7 after the display and size checks.
  inst->ulStateFlags &= ~DAL_STATE_REQUESTS_READY;
  EXPECT_EQ(Send(0x130004, 16, 296, 0), 7u);
  EXPECT_EQ(Send(0x130004, 16, 296, 9), 6u);
}

TEST_F(DalRequest, EdidFreshAndCached) {
  // Cached copy of a display without an EDID: 7, length 0.
  ASSERT_EQ(Send(0x13000E, 40, 280, 1, 0, {0, 1}), 7u);
  EXPECT_EQ(ReplyWord(4), 0u);
  const std::vector<UCHAR> edid = StandardEdid(1024, 768, 75);
  GiveEdid(inst, 1, edid);
  ASSERT_EQ(Send(0x13000E, 40, 280, 1, 0, {0, 1}), 0u);
  EXPECT_EQ(written, 280u);
  EXPECT_EQ(ReplyWord(4), 128u);
  EXPECT_EQ(std::memcmp(reply.data() + 8, edid.data(), 128), 0);
  // The fresh path (after the first mode set the layer serves what it holds).
  ASSERT_EQ(Send(0x13000E, 16, 280, 1), 0u);
  EXPECT_EQ(ReplyWord(4), 128u);
  EXPECT_EQ(std::memcmp(reply.data() + 8, edid.data(), 128), 0);
  EXPECT_EQ(Send(0x13000E, 16, 279, 1), 5u);
  EXPECT_EQ(written, 280u);
}

}  // namespace

namespace {

TEST_F(DalRequest, OverrideReportsTheStoredLimitsOrTheMaximumMode) {
  DAL_DISPLAY& d = inst->aDisplays[0];
  d.MaxMode = Mode(1600, 1200, 32, 75);
  struct Case {
    const char* name;
    ULONG enable, flags;
    bool rule;
    ULONG words[6];  // reply +4 .. +24
  } cases[] = {
      {"none stored", 0, 0, false, {0, 1600, 1200, 75, 0, 0}},
      {"stored", 3, 0, false, {3, 1280, 1024, 85, 0, 0}},
      {"stored, limits rule", 3, 0x80000000, true, {3, 1280, 1024, 85, 1, 1}},
      {"none stored, limits rule, bit clear", 0, 0x1, true, {0, 1600, 1200, 75, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d.RegistryMonitor = DAL_INF_MONITOR{};
    d.RegistryMonitor.ulMaxWidth = 1280;
    d.RegistryMonitor.ulMaxHeight = 1024;
    d.RegistryMonitor.ulMaxRefresh = 85;
    d.RegistryMonitor.ulRequired = c.enable;
    d.RegistryMonitor.ulFlags = c.flags;
    vDALSetRule(inst, DALRULE_DISPLAYLIMITSOSMONITORINFO, c.rule);
    ASSERT_EQ(Send(DALREQ_DISPLAY_GET_OVERRIDE, 16, 32), 0u);
    EXPECT_EQ(written, 32u);
    EXPECT_EQ(ReplyWord(0), 32u);
    for (ULONG k = 0; k < 6; ++k) EXPECT_EQ(ReplyWord(4 + 4 * k), c.words[k]) << k;
  }
  EXPECT_EQ(Send(DALREQ_DISPLAY_GET_OVERRIDE, 16, 31), 5u);
}

TEST_F(DalRequest, DisplayOptionsAndTheCentredTimingFollowUp) {
  const ULONG lcd = ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD);
  const ULONG crt = ulDALFindDisplayByType(inst, DAL_DISPLAY_CRT);
  const ULONG tv = ulDALFindDisplayByType(inst, DAL_DISPLAY_TV);
  ASSERT_NE(lcd, DAL_NO_DISPLAY);
  ASSERT_NE(tv, DAL_NO_DISPLAY);
  inst->aDisplays[lcd].pInterface->ulOptionCaps |= GDO_OPTCAP_CENTRED_TIMING;
  inst->aDisplays[lcd].pInterface->ulCapsB |= GDO_B_DISPLAY_OPTION;
  // The TV offers the centred timing but does not announce the option slot it is set through.
  inst->aDisplays[tv].pInterface->ulOptionCaps |= GDO_OPTCAP_CENTRED_TIMING;
  struct Case {
    const char* name;
    ULONG display, kind, value, result;
    ULONG options, flags;  // the display's option bits and flags of interest afterwards
    bool refreshed;        // the mode validity was worked out again
  } cases[] = {
      {"expansion on", lcd, 1, 1, 0, DAL_OPTION_EXPANSION, DAL_DISPLAY_F_OPTIONS_CHANGED, false},
      {"expansion off", lcd, 1, 0, 0, 0, DAL_DISPLAY_F_OPTIONS_CHANGED, false},
      {"centred on", lcd, 2, 1, 0, 0, DAL_DISPLAY_F_CENTRED_TIMING | DAL_DISPLAY_F_CENTRED_CHANGED, true},
      {"unknown kind", lcd, 3, 1, 6, 0, 0, false},
      {"no expansion on a CRT", crt, 1, 1, 2, 0, 0, false},
      // Without the capability nothing is set, yet the set succeeds and the validity is refreshed.
      {"centred on a CRT", crt, 2, 1, 0, 0, 0, true},
      {"centred where the option slot is not announced", tv, 2, 1, 2, 0, 0, false},
  };
  constexpr ULONG kOptFlags =
      DAL_DISPLAY_F_OPTIONS_CHANGED | DAL_DISPLAY_F_CENTRED_TIMING | DAL_DISPLAY_F_CENTRED_CHANGED;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DAL_DISPLAY& d = inst->aDisplays[c.display];
    d.ulFlags &= ~kOptFlags;
    d.ulOptions = 0;
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i) inst->aDisplays[i].MaxMode.ulRefreshRate = 12345;
    K().calls.clear();
    EXPECT_EQ(Send(DALREQ_DISPLAY_SET_OPTION, 32, 0, c.display, 0, {0, c.kind, c.value}), c.result);
    EXPECT_EQ(d.ulOptions & DAL_OPTION_EXPANSION, c.options);
    EXPECT_EQ(d.ulFlags & kOptFlags, c.flags);
    EXPECT_EQ(d.MaxMode.ulRefreshRate != 12345, c.refreshed);
    EXPECT_EQ(CallsTo("SetDisplayOption").size(), c.flags & DAL_DISPLAY_F_CENTRED_TIMING ? 1u : 0u);
    if (c.result) continue;
    ULONG expected = 0;
    const ULONG got = Send(DALREQ_DISPLAY_GET_OPTION, 32, 16, c.display, 0, {0, c.kind});
    if (c.display == crt && c.kind == 2) {
      EXPECT_EQ(got, 2u);  // no centred timing on this output
      continue;
    }
    ASSERT_EQ(got, 0u);
    expected = c.kind == 1 ? c.options : 1;
    EXPECT_EQ(written, 16u);
    EXPECT_EQ(ReplyWord(0), 16u);
    EXPECT_EQ(ReplyWord(4), c.kind);
    EXPECT_EQ(ReplyWord(8), expected);
  }
  // A request one byte short changes nothing.
  inst->aDisplays[lcd].ulOptions = 0;
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_OPTION, 31, 0, lcd, 0, {0, 1, 1}), DAL_RESULT_INPUT_TOO_SMALL);
  EXPECT_EQ(inst->aDisplays[lcd].ulOptions, 0u);
}

}  // namespace

// Per-display values: value names, adjustment ranges, validation and application with the permission
// rules and combined geometry, the stored values, output on and power, panel refresh, device data and
// centred timing, the display checks and the timing adjustment kind.
#include <gtest/gtest.h>

#include <cstring>

#include "dal_kit.h"
#include "dal/dal_set_mode.h"

using namespace dal_kit;

namespace {

// Calls the per-display value functions directly on an instance and compares the stored values,
// flags and recorded object calls with tables of expected results. A test scripts the fakes first,
// then initialises the layer, which reads ranges and stored data while it registers the displays,
// and then puts displays on controllers where the function needs one. The constants are instance
// slots and differ from the positions in K().displays, because the second CRT takes slot 1: the
// LCD is fake 1 but slot 2, and the TV is fake 2 but slot 3. Displays a test adds follow from slot
// 4.
constexpr ULONG kDisplayValuesCrt = 0, kDisplayValuesCrt2 = 1, kDisplayValuesLcd = 2, kTv = 3;

// SetUp stops short of initialising the layer, unlike a fixture that hands out a running one. Each
// test still has to script its fakes, and what it changes in them after Init may come too late for
// registration.
class DalDisplayValues : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  DAL_INSTANCE* Init() {
    // An EXPECT, since the ASSERT macros of GoogleTest return without a value and cannot stand in
    // a function that returns a pointer.
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // Puts displays on a controller the way the mode set leaves them.
  void Drive(ULONG controller, ULONG mask) {
    // Writes the controller's mask and the controller number of the displays named in it. A
    // display left out of the mask keeps its old number, so after Drive(0, 0) a test must set
    // DAL_NO_CONTROLLER itself.
    DAL_INSTANCE* inst = layer.inst();
    inst->aControllers[controller].ulDisplayMask = mask;
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if (mask & (1u << i)) inst->aDisplays[i].lController = static_cast<LONG>(controller);
  }
  // The slots called on one object, in call order, so a test can check the sequence as well as the
  // set of calls.
  std::vector<std::string> Slots(const std::string& who) {
    std::vector<std::string> out;
    for (const Call& c : K().calls)
      if (c.who == who) out.push_back(c.slot);
    return out;
  }
  Layer layer;
};

// A CRT with brightness, position, size and the sync kinds.
void ScriptCrtAdjustments(FakeDisplay& crt) {
  // Each capability bit goes with the range of the same index: 0x1 is bit 0, 0xF0 covers bits 4 to
  // 7, and the last three are bits 18, 19 and 20. A range without its bit would not be offered.
  crt.caps_a = 0x1 | 0xF0 | 0x40000 | 0x80000 | 0x100000;
  // A range reads default, minimum, maximum, step: this value starts at 50 and moves between 0 and
  // 100 in steps of 5.
  crt.ranges[0] = {50, 0, 100, 5};
  crt.ranges[4] = {0, -20, 20, 2};
  crt.ranges[5] = {1, -10, 10, 1};
  crt.ranges[6] = {0, -30, 30, 3};
  crt.ranges[7] = {2, -15, 15, 1};
  crt.ranges[18] = {0, 0, 1, 1};
  crt.ranges[19] = {0, 0, 1, 1};
  crt.ranges[20] = {0, 0, 1, 1};
}

TEST_F(DalDisplayValues, ValueNames) {
  // Registered after the four standard displays, these three take slots 4, 5 and 6, which the loop
  // over the seven INF names below relies on.
  K().displays.push_back(MakeDisplay("KITDFPX", DAL_DISPLAY_DFPEXTTMDS));
  K().displays.push_back(MakeDisplay("KITCV", DAL_DISPLAY_CV));
  K().displays.push_back(MakeDisplay("KITDFP", DAL_DISPLAY_DFP));
  DAL_INSTANCE* inst = Init();
  char name[DAL_VALUE_NAME_CHARS];
  struct ModeCase {
    DAL_MODE mode;
    const char* text;
  };
  // The depth position reads 0 whatever the mode's depth is. Too large a number loses its leading
  // digits: 12345 keeps its last four as 2345, and 1085 keeps 085, written as 85.
  const ModeCase modes[] = {
      {Mode(1024, 768, 32, 60), "DALKITCRT1024x768x0x60"},
      {Mode(640, 480, 16, 0), "DALKITCRT640x480x0x0"},
      {Mode(12345, 1050, 8, 1085), "DALKITCRT2345x1050x0x85"},  // four and three digit positions
  };
  for (const ModeCase& c : modes) {
    vDALBuildModeValueName(inst, "KITCRT", &c.mode, name, sizeof name);
    EXPECT_STREQ(name, c.text);
  }
  vDALBuildObjectValueName(inst, kDisplayValuesCrt, name, sizeof name);
  EXPECT_STREQ(name, "DALKITCRT");
  vDALBuildInfoValueName(inst, kDisplayValuesLcd, name, sizeof name);
  EXPECT_STREQ(name, "DALKITLCD_Info");
  vDALBuildMaxModeValueName(inst, kTv, name, sizeof name);
  EXPECT_STREQ(name, "DALKITTV_MaxModeInfo");
  // The second CRT, the DFP on external TMDS and the component output share the general name,
  // while the other four have a name for their type.
  const char* inf[] = {"DAL_CRT_INFRegInfo", "DAL_INFRegInfo", "DAL_LCD_INFRegInfo", "DAL_TV_INFRegInfo",
                       "DAL_INFRegInfo",     "DAL_INFRegInfo", "DAL_DFP_INFRegInfo"};
  for (ULONG i = 0; i < 7; ++i) {
    vDALBuildInfRegValueName(inst, i, name, sizeof name);
    EXPECT_STREQ(name, inf[i]) << i;
  }
  // The full name has 14 characters and needs 15 bytes with its terminator. In 12 bytes the result
  // is an empty string and not a shortened name, which could match some other value.
  char tiny[12];
  vDALBuildInfoValueName(inst, kDisplayValuesCrt, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "");
  EXPECT_FALSE(bDALValueNameBuilt(tiny));
  // Slots 0 to 6 are registered here, so 7 is the first index without a display and gives an empty
  // name, as does a missing mode below.
  vDALBuildObjectValueName(inst, 7, name, sizeof name);
  EXPECT_STREQ(name, "");
  vDALBuildModeValueName(inst, "KITCRT", nullptr, name, sizeof name);
  EXPECT_STREQ(name, "");

  // Kind numbers up to 16 lie one above their bit, so 2 gives 1 and 16 gives 15, while 18 and 24
  // are their own bit. 0, 17, 25 and 99 have no bit and give -1.
  const LONG bits[] = {-1, 0, 1, 15, -1, 18, 24, -1, -1};
  const ULONG numbers[] = {0, 1, 2, 16, 17, 18, 24, 25, 99};
  for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(lDALKindNumberToBit(numbers[i]), bits[i]) << numbers[i];
  // No bit set gives 32, one past the last possible index, so the result cannot be confused with
  // bit 0.
  EXPECT_EQ(ulDALLowestBitIndex(0), 32u);
  EXPECT_EQ(ulDALLowestBitIndex(0x20000), 17u);
  EXPECT_TRUE(bDALMaskHasIndex(inst, 0x40, 6));
  // Bit 7 is set in the mask, but no display is registered at index 7, so the answer is still no.
  EXPECT_FALSE(bDALMaskHasIndex(inst, 0x80, 7));
}

// Horizontal and vertical values are fetched as a pair, where one query fills two records. The CRT
// fills both and the LCD just the first, which must leave the LCD's vertical range at zero.
TEST_F(DalDisplayValues, RangesAtRegistrationAndTheVerticalRecords) {
  ScriptCrtAdjustments(K().displays[0]);
  K().displays[0].caps_a |= 0x10000;  // a kind without a slot of its own
  K().displays[0].ranges[16] = {9, 9, 9, 9};
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_a = 0xF0;
  lcd.one_geometry_record = true;
  lcd.ranges[4] = {3, -5, 5, 1};
  lcd.ranges[5] = {4, -4, 4, 1};
  DAL_INSTANCE* inst = Init();
  const DAL_DISPLAY& crt = inst->aDisplays[kDisplayValuesCrt];
  EXPECT_EQ(crt.aAdjustRanges[5].lMaximum, 10);  // from the horizontal query's second record
  EXPECT_EQ(crt.aAdjustRanges[7].lMaximum, 15);
  // A value starts out at the default of its range until something stored or set replaces it.
  EXPECT_EQ(crt.alAdjustments[0], 50);
  EXPECT_EQ(crt.alAdjustments[5], 1);
  EXPECT_EQ(crt.alAdjustments[7], 2);
  // The capability bit and a range were scripted, yet the range stays empty, because this kind is
  // not fetched through a slot.
  EXPECT_EQ(crt.aAdjustRanges[16].lMaximum, 0);
  auto asked = CallsTo("GetPositionRange", "KITCRT");
  ASSERT_EQ(asked.size(), 1u);  // one query serves both position values
  EXPECT_EQ(CallsTo("GetSizeRange", "KITCRT").size(), 1u);
  const DAL_DISPLAY& l = inst->aDisplays[kDisplayValuesLcd];
  EXPECT_EQ(l.aAdjustRanges[4].lMaximum, 5);
  EXPECT_EQ(l.aAdjustRanges[5].lMaximum, 0);  // the object filled one record only
  EXPECT_EQ(l.alAdjustments[4], 3);
  // An object announcing no kinds is asked nothing.
  for (const std::string& s : Slots("KITTV")) EXPECT_EQ(s.find("Range"), std::string::npos) << s;
}

TEST_F(DalDisplayValues, ValidationRefusesWhatTheSetWouldClamp) {
  ScriptCrtAdjustments(K().displays[0]);
  FakeDisplay& tv = K().displays[2];
  tv.caps_a = DAL_ADJUST_TV_STANDARD | DAL_ADJUST_OUTPUT_FORMAT;
  // For these two kinds the maximum is a mask of offered bits and not an upper limit: 0x9 offers
  // the standards 0x1 and 0x8, and 0x3 offers two output formats.
  tv.ranges[14] = {1, 0, 0x9, 0};
  tv.ranges[15] = {1, 0, 0x3, 0};
  DAL_INSTANCE* inst = Init();
  struct Case {
    // Changes one value of an otherwise valid set. With a range of 0 to 100 in steps of 5, 55
    // passes, 52 is off the step and 105 is above the maximum. Of the mask 0x9, 0x8 passes, while
    // 0x9 itself has two bits and fails.
    const char* what;
    ULONG display;
    ULONG bit;
    LONG value;
    BOOL ok;
  };
  const Case cases[] = {
      {"in range on step", kDisplayValuesCrt, 0, 55, TRUE},
      {"off step", kDisplayValuesCrt, 0, 52, FALSE},
      {"above", kDisplayValuesCrt, 0, 105, FALSE},
      {"below", kDisplayValuesCrt, 4, -22, FALSE},
      {"step 1", kDisplayValuesCrt, 5, -10, TRUE},
      {"kind not offered must be 0", kDisplayValuesCrt, 2, 1, FALSE},
      {"TV standard, one offered bit", kTv, 14, 0x8, TRUE},
      {"TV standard, two bits", kTv, 14, 0x9, FALSE},
      {"TV standard, not offered on a TV", kTv, 14, 0x4, FALSE},
      {"TV standard 0 on a TV", kTv, 14, 0, FALSE},
      {"output format outside the mask on a TV", kTv, 15, 0x4, FALSE},
  };
  for (const Case& c : cases) {
    LONG values[32];
    // Starts from the values the display holds, so a refusal can be put down to the one value
    // replaced.
    std::memcpy(values, inst->aDisplays[c.display].alAdjustments, sizeof values);
    values[c.bit] = c.value;
    EXPECT_EQ(bDALValidateAdjustments(inst, c.display, values), c.ok) << c.what;
  }
  // On a display that is no TV a single bit passes even outside the offered mask.
  inst->aDisplays[kTv].pInterface->ulDisplayType = DAL_DISPLAY_CV;
  LONG values[32];
  std::memcpy(values, inst->aDisplays[kTv].alAdjustments, sizeof values);
  // 0x4 is not in the offered mask 0x9 and was refused while the display was a TV. 0x6 still
  // fails, as it has two bits.
  values[14] = 0x4;
  EXPECT_TRUE(bDALValidateAdjustments(inst, kTv, values));
  values[14] = 0x6;
  EXPECT_FALSE(bDALValidateAdjustments(inst, kTv, values));
  // A display announcing nothing accepts only zeros.
  LONG zeros[32] = {};
  EXPECT_TRUE(bDALValidateAdjustments(inst, kDisplayValuesLcd, zeros));
  // The same zeros passed a moment ago, so it is this one value of a kind not offered that makes
  // the set invalid.
  zeros[24] = 1;
  EXPECT_FALSE(bDALValidateAdjustments(inst, kDisplayValuesLcd, zeros));
}

// Setting never refuses a value: it brings it into range, stores it, writes it back to the caller
// and then passes on the kinds that changed. That is the counterpart to validation, which turns
// such values down.
TEST_F(DalDisplayValues, SettingClampsRoundsAndAppliesTheChangedKinds) {
  FakeDisplay& crt = K().displays[0];
  ScriptCrtAdjustments(crt);
  crt.caps_a |= 0x2;
  // A range with a step of 0, which allows nothing but 0 even though -7 to 7 looks usable.
  crt.ranges[1] = {0, -7, 7, 0};
  crt.ranges[0] = {0, 0, 10, 5};
  DAL_INSTANCE* inst = Init();
  DAL_DISPLAY& d = inst->aDisplays[kDisplayValuesCrt];
  struct Case {
    ULONG bit;
    LONG value;
    LONG stored;
  };
  const Case cases[] = {
      {0, 7, 5},      // rounded down to the step
      {0, 12, 10},    // clamped to the maximum
      {1, -3, 0},     // a zero step forces 0
      {4, -7, -6},    // toward zero on step 2
      {4, -99, -20},  // the minimum
      {2, 5, 0},      // not offered: its zero range forces 0
  };
  // The CRT needs a controller before its changes are sent to the object. Without one they would
  // just be stored.
  Drive(0, 0x1);
  for (const Case& c : cases) {
    LONG values[32];
    std::memcpy(values, d.alAdjustments, sizeof values);
    values[c.bit] = c.value;
    ulDALSetDisplayAdjustments(inst, kDisplayValuesCrt, values, 0);
    EXPECT_EQ(d.alAdjustments[c.bit], c.stored) << c.bit << " " << c.value;
    EXPECT_EQ(values[c.bit], c.stored);  // written back to the caller
  }
  // Only the changed kinds reach the object; position values go as a pair, first value first.
  LONG values[32];
  std::memcpy(values, d.alAdjustments, sizeof values);
  // The cases above left value 0 at 10 and value 4 at -20. Setting value 0 to 5 and value 5 to -3
  // therefore makes two changes, and the pair sent for the position is -20 and -3, with the
  // unchanged first value included.
  values[0] = 5;
  values[5] = -3;
  // Cleared so that the flag seen afterwards was raised by this call and not by one of the cases.
  d.ulFlags &= ~DAL_DISPLAY_F_ADJUST_CHANGED;
  K().calls.clear();
  EXPECT_EQ(ulDALSetDisplayAdjustments(inst, kDisplayValuesCrt, values, 0), 1u);
  EXPECT_EQ(Slots("KITCRT"), (std::vector<std::string>{"SetBrightness", "SetPosition"}));
  auto pos = CallsTo("SetPosition");
  EXPECT_EQ(pos[0].args[1], static_cast<ULONG>(-20));
  EXPECT_EQ(pos[0].args[2], static_cast<ULONG>(-3));
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_ADJUST_CHANGED);
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_GEOMETRY_CHANGED);
  // Flag 0x1000 applies every offered kind once.
  d.ulFlags |= DAL_DISPLAY_F_APPLY_ALL;
  K().calls.clear();
  ulDALSetDisplayAdjustments(inst, kDisplayValuesCrt, values, 0);
  // Position and size appear twice because each of their two kinds sends the whole pair when it is
  // applied.
  EXPECT_EQ(Slots("KITCRT"), (std::vector<std::string>{"SetBrightness", "SetAdjustment2", "SetPosition", "SetPosition",
                                                       "SetSize", "SetSize", "SetHSync", "SetVSync", "SetCSync"}));
  // The request to apply everything is used up by one call. Otherwise each later set would send
  // the unchanged kinds again.
  EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_APPLY_ALL);
  // Without a controller a change is only stored.
  Drive(0, 0);
  // Drive with an empty mask has cleared just the controller's side, so the display's own link is
  // cut here.
  d.lController = DAL_NO_CONTROLLER;
  d.ulFlags &= ~DAL_DISPLAY_F_ADJUST_CHANGED;
  values[0] = 10;
  K().calls.clear();
  EXPECT_EQ(ulDALSetDisplayAdjustments(inst, kDisplayValuesCrt, values, 0), 1u);
  EXPECT_TRUE(Slots("KITCRT").empty());
  EXPECT_EQ(d.alAdjustments[0], 10);
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_ADJUST_CHANGED);
}

TEST_F(DalDisplayValues, PermissionRulesForPositionSizeAndSync) {
  ScriptCrtAdjustments(K().displays[0]);
  FakeController& c = K().controller;
  // Offers the synchronisation slots on the controller, through which the cases below report a
  // synchronised state.
  c.h |= GCO_H_RESERVED460 | GCO_H_RESERVED464 | GCO_H_RESERVED468;
  c.sync_query = 0;
  DAL_INSTANCE* inst = Init();
  // The expected permissions for one set of displays on controller 0. mixed stands for two
  // conditions at once, the controller's capability and its expansion flag, and both are set or
  // cleared together.
  struct Case {
    const char* what;
    ULONG mask;  // displays on controller 0 with the CRT
    bool mixed;  // controller capability and flag for a panel with a CRT
    bool tvRule;
    ULONG syncByte;
    BOOL position, size, sync;
  };
  const Case cases[] = {
      {"CRT alone", 0x1, false, false, 0, TRUE, TRUE, TRUE},
      {"CRT with the LCD", 0x5, false, false, 0, FALSE, FALSE, TRUE},
      {"CRT with the LCD, mixed allowed", 0x5, true, false, 0, TRUE, FALSE, TRUE},
      {"CRT with the TV", 0x9, false, false, 0, TRUE, FALSE, TRUE},
      {"CRT with the TV under the rule", 0x9, false, true, 0, FALSE, FALSE, TRUE},
      {"synchronized controllers", 0x1, false, false, 0x2, FALSE, FALSE, FALSE},
      {"other synchronization bits", 0x1, false, false, 0x1, TRUE, TRUE, TRUE},
  };
  // In the table size is the strictest, since a second display on the controller is enough to
  // refuse it. Position can survive a panel or a TV, and sync gives way when bit 0x2 of the
  // synchronisation reply is set but not for bit 0x1.
  for (const Case& k : cases) {
    Drive(0, k.mask);
    inst->aControllers[0].pInterface->aulControllerCaps[0] = k.mixed ? GCO_CONTROLLER_CAP_MIXED_POSITION : 0;
    inst->aControllers[0].ulFlags = k.mixed ? DAL_CONTROLLER_EXPANSION : 0;
    vDALSetRule(inst, DALRULE_DISABLECRTPOSADJUSTIFTVACTIVE, k.tvRule);
    K().controller.sync_reply[6] = k.syncByte;
    EXPECT_EQ(bDALPositionAdjustAllowed(inst, kDisplayValuesCrt), k.position) << k.what;
    EXPECT_EQ(bDALSizeAdjustAllowed(inst, kDisplayValuesCrt), k.size) << k.what;
    EXPECT_EQ(bDALSyncAdjustAllowed(inst, kDisplayValuesCrt), k.sync) << k.what;
  }
  inst->aDisplays[kDisplayValuesCrt].lController = DAL_NO_CONTROLLER;
  EXPECT_FALSE(bDALPositionAdjustAllowed(inst, kDisplayValuesCrt));
  EXPECT_FALSE(bDALSizeAdjustAllowed(inst, kDisplayValuesCrt));
  // A refused position is stored and marked, but the object does not receive it.
  K().controller.sync_reply[6] = 0;
  Drive(0, 0x5);
  inst->aControllers[0].ulFlags = 0;
  LONG values[32];
  std::memcpy(values, inst->aDisplays[kDisplayValuesCrt].alAdjustments, sizeof values);
  values[4] = 4;
  K().calls.clear();
  ulDALSetDisplayAdjustments(inst, kDisplayValuesCrt, values, 0);
  EXPECT_TRUE(CallsTo("SetPosition").empty());
  EXPECT_EQ(inst->aDisplays[kDisplayValuesCrt].alAdjustments[4], 4);
  EXPECT_TRUE(inst->aDisplays[kDisplayValuesCrt].ulFlags & DAL_DISPLAY_F_GEOMETRY_CHANGED);
}

// A TV with a combined geometry slot gets overscan, position and size in one record whose first
// word says which of them count. While overscan is on, position and size are stored but left out
// of that word.
TEST_F(DalDisplayValues, CombinedGeometryWaitsWhileOverscanIsOn) {
  FakeDisplay& tv = K().displays[2];
  tv.caps_a = 0xF0 | DAL_ADJUST_OVERSCAN | DAL_ADJUST_TV_STANDARD;
  tv.caps_b = GDO_B_GEOMETRY | GDO_B_BEGIN_ADJUST | GDO_B_COMMIT_ADJUST;
  tv.ranges[4] = {0, -10, 10, 1};
  tv.ranges[5] = {0, -10, 10, 1};
  tv.ranges[6] = {0, -10, 10, 1};
  tv.ranges[7] = {0, -10, 10, 1};
  tv.ranges[13] = {0, 0, 5, 1};
  tv.ranges[14] = {1, 0, 3, 0};
  tv.tv_standard_result = 4;
  DAL_INSTANCE* inst = Init();
  // Mask 0x8 is slot 3, the TV, driven by controller 1.
  Drive(1, 0x8);
  DAL_DISPLAY& d = inst->aDisplays[kTv];
  LONG values[32];
  std::memcpy(values, d.alAdjustments, sizeof values);
  // Three changes at once: overscan to 3, the first position value to 2 and the second size value
  // to -1. The last two are the ones held back.
  values[13] = 3;  // overscan on
  values[4] = 2;
  values[7] = -1;
  K().calls.clear();
  EXPECT_EQ(ulDALSetDisplayAdjustments(inst, kTv, values, 0), 1u);
  EXPECT_TRUE(CallsTo("SetPosition").empty());
  EXPECT_TRUE(CallsTo("SetSize").empty());
  EXPECT_TRUE(CallsTo("SetOverscan").empty());  // overscan too goes through the combined record
  auto combined = CallsTo("Reserved432");
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].args[1], DAL_GEOMETRY_OVERSCAN);  // geometry held back
  EXPECT_EQ(combined[0].args[6], 3u);
  // The whole set is enclosed by a begin and a commit call, so whatever is sent between them
  // belongs to one adjustment.
  EXPECT_EQ(Slots("KITTV").front(), "BeginAdjust");
  EXPECT_EQ(Slots("KITTV").back(), "CommitAdjust");
  EXPECT_FALSE(bDALPositionAdjustAllowed(inst, kTv));
  // Overscan back to 0: the held geometry changes are not sent again, the new ones are.
  values[13] = 0;
  values[5] = 1;
  K().calls.clear();
  ulDALSetDisplayAdjustments(inst, kTv, values, 0);
  combined = CallsTo("Reserved432");
  ASSERT_EQ(combined.size(), 1u);
  EXPECT_EQ(combined[0].args[1], DAL_GEOMETRY_OVERSCAN | DAL_GEOMETRY_POSITION_2);
  EXPECT_EQ(combined[0].args[4], 1u);
  // The TV standard's answer is the routine's answer.
  values[14] = 2;
  EXPECT_EQ(ulDALSetDisplayAdjustments(inst, kTv, values, 0), 4u);
}

TEST_F(DalDisplayValues, StoredValuesAreLoadedOnce) {
  FakeDisplay& tv = K().displays[2];
  tv.caps_a = 0x1 | DAL_ADJUST_TV_STANDARD;
  tv.ranges[0] = {7, 0, 10, 1};
  tv.ranges[14] = {2, 0, 3, 0};
  // The stored value is 32 values of four bytes. Value 0 takes its low byte from index 0 and value
  // 14 from index 14 * 4 = 56.
  std::vector<UCHAR> stored(128, 0);
  stored[0] = 9;
  stored[14 * 4] = 1;
  SetBytes("DALKITTV", stored);
  DAL_INSTANCE* inst = Init();
  LONG values[32] = {};
  vDALLoadDisplayAdjustments(inst, kTv, 0, values);
  EXPECT_EQ(values[0], 9);
  EXPECT_EQ(values[14], 1);
  EXPECT_TRUE(inst->aDisplays[kTv].ulFlags & DAL_DISPLAY_F_ADJUST_LOADED);
  // A second array of zeros, because reusing the first one would hide whether the second call
  // wrote anything.
  LONG again[32] = {};
  vDALLoadDisplayAdjustments(inst, kTv, 0, again);
  EXPECT_EQ(again[0], 0);  // loaded already
  struct Case {
    // brightness and standard are values 0 and 14 after the load. A length of 124 is one value
    // short of 128 and makes the stored data unusable as a whole.
    const char* what;
    size_t length;
    bool pending;
    bool tvRule;
    LONG brightness, standard;
  };
  const Case cases[] = {
      {"short value: defaults", 124, false, false, 7, 2},
      {"short value with unsaved changes: left alone", 124, true, false, -1, -1},
      {"TV standard from its default under the rule", 128, false, true, 9, 2},
  };
  for (const Case& c : cases) {
    stored.resize(c.length);
    SetBytes("DALKITTV", stored);
    // Without clearing the loaded mark the call would return early, as just shown. The change mark
    // is cleared too, so that it is set for the pending case alone.
    inst->aDisplays[kTv].ulFlags &= ~(DAL_DISPLAY_F_ADJUST_LOADED | DAL_DISPLAY_F_ADJUST_CHANGED);
    if (c.pending) inst->aDisplays[kTv].ulFlags |= DAL_DISPLAY_F_ADJUST_CHANGED;
    vDALSetRule(inst, DALRULE_GETDEFAULTTVFORMATATBOOT, c.tvRule);
    LONG v[32];
    // -1 is neither a default nor a stored value here, so it still stands in the array if the load
    // leaves the caller's values alone.
    for (LONG& x : v) x = -1;
    vDALLoadDisplayAdjustments(inst, kTv, 0, v);
    EXPECT_EQ(v[0], c.brightness) << c.what;
    EXPECT_EQ(v[14], c.tvRule ? 2 : c.standard) << c.what;
    // Back to full length for the next case. Just the last value was cut off, so brightness 9 and
    // standard 1 are still there.
    stored.resize(128);
  }
}

// The CRT has no power slot, so its power states turn into output on and output off calls, while
// the TV receives the state itself.
TEST_F(DalDisplayValues, OutputOnOffAndPowerUseTheSwappedSlots) {
  K().displays[2].caps_a = GDO_A_DPMS;  // the TV has its own power slot
  DAL_INSTANCE* inst = Init();
  Drive(1, 0x1);
  DAL_DISPLAY& crt = inst->aDisplays[kDisplayValuesCrt];
  crt.ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
  vDALDisplayOutputOn(inst, kDisplayValuesCrt);
  auto on = CallsTo("EnableOutput", "KITCRT");
  ASSERT_EQ(on.size(), 1u);
  // The call carries controller 1, where the CRT was put, and not the display's own slot, which is
  // 0.
  EXPECT_EQ(on[0].args[1], 1u);  // the display's controller
  EXPECT_TRUE(CallsTo("DisableOutput").empty());
  EXPECT_TRUE(crt.ulFlags & DAL_DISPLAY_F_ACTIVE);
  vDALDisplayOutputOff(inst, kDisplayValuesCrt);
  EXPECT_EQ(CallsTo("DisableOutput", "KITCRT").size(), 1u);
  // An output held off by registration is marked on without a call.
  K().calls.clear();
  crt.ulFlags |= 0x40000000;
  vDALDisplayOutputOn(inst, kDisplayValuesCrt);
  EXPECT_TRUE(CallsTo("EnableOutput").empty());
  EXPECT_TRUE(crt.ulFlags & DAL_DISPLAY_F_ACTIVE);
  // Cleared again, because the CRT cases of the table expect real calls to the object.
  crt.ulFlags &= ~0x40000000u;

  // States 1 to 4 are taken and stored. On a CRT that is on, 1 enables the output, and 2 and 4
  // disable it and mark low power. With the output off the state is stored without a call. 0 and 5
  // change nothing, so the state stays at the 1 it started from.
  struct Case {
    ULONG display;
    bool on;
    ULONG state;
    std::vector<std::string> slots;
    ULONG power;
    bool low;
  };
  const Case cases[] = {
      {kDisplayValuesCrt, true, 2, {"DisableOutput"}, 2, true},
      {kDisplayValuesCrt, true, 1, {"EnableOutput"}, 1, false},
      {kDisplayValuesCrt, true, 4, {"DisableOutput"}, 4, true},
      {kDisplayValuesCrt, false, 3, {}, 3, true},
      {kTv, true, 3, {"SetDpmsState"}, 3, true},
      {kTv, true, 0, {}, 1, false},  // no state 0
      {kTv, true, 5, {}, 1, false},
  };
  for (const Case& c : cases) {
    DAL_DISPLAY& d = inst->aDisplays[c.display];
    d.ulPowerState = 1;
    d.ulFlags &= ~DAL_DISPLAY_F_LOW_POWER;
    if (c.on)
      d.ulFlags |= DAL_DISPLAY_F_ACTIVE;
    else
      d.ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
    K().calls.clear();
    vDALSetDisplayDpms(inst, c.display, c.state);
    std::vector<std::string> slots;
    // Collects the calls of each object, not just those of the display, so a stray controller call
    // would fail the comparison as well.
    for (const Call& call : K().calls) slots.push_back(call.slot);
    EXPECT_EQ(slots, c.slots) << c.display << " " << c.state;
    EXPECT_EQ(d.ulPowerState, c.power) << c.display << " " << c.state;
    EXPECT_EQ((d.ulFlags & DAL_DISPLAY_F_LOW_POWER) != 0, c.low) << c.display << " " << c.state;
  }
}

// Before it turns an output on, the layer asks the controller for property 1, the display types,
// and then for property 3. A type missing from the first answer stops everything. A zero in the
// second clears the low-power flag but leaves the output alone.
TEST_F(DalDisplayValues, OutputPowerAsksTheControllerFirst) {
  FakeController& c = K().controller;
  c.h |= GCO_H_CONTROLLER_PROPERTY;
  struct Case {
    const char* what;
    ULONG state;
    ULONG types;  // property 1
    ULONG property3;
    std::vector<std::string> slots;
    bool low;
  };
  const Case cases[] = {
      {"type not named: nothing", 1, DAL_DISPLAY_LCD, 1, {"GetControllerProperty"}, true},
      {"property 3 zero: only the flag",
       1,
       DAL_DISPLAY_CRT,
       0,
       {"GetControllerProperty", "GetControllerProperty"},
       false},
      {"on", 1, DAL_DISPLAY_CRT, 1, {"GetControllerProperty", "GetControllerProperty", "EnableOutput"}, false},
      {"standby asks nothing", 2, 0, 0, {"DisableOutput"}, true},
  };
  for (const Case& k : cases) {
    // The properties are set before this case's own layer is built, and each case gets a fresh
    // one, so nothing carries over from the case before.
    c.property_values[1] = k.types;
    c.property_values[3] = k.property3;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    // Set beforehand, so that the cases that turn the output on show the flag being cleared and
    // the first case shows it staying.
    l.inst()->aDisplays[kDisplayValuesCrt].ulFlags |= DAL_DISPLAY_F_LOW_POWER;
    K().calls.clear();
    vDALSetDisplayOutputPower(l.inst(), 0, k.state, kDisplayValuesCrt);
    std::vector<std::string> slots;
    for (const Call& call : K().calls) slots.push_back(call.slot);
    EXPECT_EQ(slots, k.slots) << k.what;
    EXPECT_EQ((l.inst()->aDisplays[kDisplayValuesCrt].ulFlags & DAL_DISPLAY_F_LOW_POWER) != 0, k.low) << k.what;
    // The controller argument exists just on the output calls, so the cases that end with a
    // property query skip this check.
    if (!slots.empty() && slots.back().find("Output") != std::string::npos) {
      EXPECT_EQ(K().calls.back().args[1], 0u);  // controller argument 0
    }
  }
}

TEST_F(DalDisplayValues, PanelRefreshSwitching) {
  FakeDisplay& lcd = K().displays[1];
  lcd.caps_b = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  lcd.refresh = DAL_REFRESH_RECORD{52, 60, 2, {60, 40}};
  DAL_INSTANCE* inst = Init();
  DAL_DISPLAY& d = inst->aDisplays[kDisplayValuesLcd];
  // The last argument of vDALApplyPanelRefresh chooses between these two: 1 asks for the reduced
  // 40 and 0 for the normal 60.
  d.aulRefresh[DAL_REFRESH_REDUCED] = 40;
  d.aulRefresh[DAL_REFRESH_NORMAL] = 60;
  d.ulOptions |= DAL_OPTION_SECOND;
  vDALApplyPanelRefresh(inst, kDisplayValuesLcd, 1);
  EXPECT_TRUE(CallsTo("SetRefreshRate").empty());  // reduced refresh not requested
  // The switching option alone was not enough. The reduced rate also needs this request flag, and
  // the same call now goes through to the panel.
  d.ulFlags |= DAL_DISPLAY_F_REDUCED_REQUESTED;
  vDALApplyPanelRefresh(inst, kDisplayValuesLcd, 1);
  auto set = CallsTo("SetRefreshRate");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[1], 40u);
  EXPECT_EQ(d.aulRefresh[DAL_REFRESH_CURRENT], 40u);
  EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_REDUCED_REFRESH);
  vDALApplyPanelRefresh(inst, kDisplayValuesLcd, 0);
  // Going back needs no change to the request flag. The normal rate is sent and the reduced mark
  // is dropped.
  EXPECT_EQ(CallsTo("SetRefreshRate").back().args[1], 60u);
  EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_REDUCED_REFRESH);
  DAL_REFRESH_RECORD r{};
  ASSERT_TRUE(bDALGetPanelRefreshRates(inst, kDisplayValuesLcd, &r));
  EXPECT_EQ(r.aulRates[1], 40u);
  EXPECT_EQ(CallsTo("GetRefreshRates").back().args[2], 4u);
  EXPECT_FALSE(bDALGetPanelRefreshRates(inst, kDisplayValuesCrt, &r));
  K().calls.clear();
  vDALApplyPanelRefresh(inst, kDisplayValuesCrt, 0);  // no refresh slots
  EXPECT_TRUE(K().calls.empty());
}

TEST_F(DalDisplayValues, DeviceDataAndCentredTimingAtRegistration) {
  FakeDisplay cv = MakeDisplay("KITCV", DAL_DISPLAY_CV);
  cv.caps_b = GDO_B_DEVICE_DATA | GDO_B_DISPLAY_OPTION;
  cv.option_caps = GDO_OPTCAP_CENTRED_TIMING;
  // The object's own answers for items 1 and 5. A stored record is accepted when its first word
  // matches this 7, and it is applied when its value differs from this 2.
  cv.items[1] = 7;
  cv.items[5] = 2;
  // record and centred are the stored bytes, with an empty vector for nothing stored. Value 3 with
  // a matching first word is applied. First word 8 does not match, value 2 is what the object
  // already has, and a record of 19 bytes is too short. Centred timing goes off just for the
  // stored zero.
  struct Case {
    const char* what;
    std::vector<UCHAR> record;   // "DAL_CVDeviceData"
    std::vector<UCHAR> centred;  // "DAL_CVUseCentredTiming"
    ULONG value;
    bool fromRegistry;
    bool item4, item8;
    bool centredOn;
  };
  // Builds the 20-byte record of five words: item 1, item 5, the value, a constant 3 and the
  // flags.
  auto rec = [](ULONG item1, ULONG item5, ULONG value, ULONG flags) {
    std::vector<UCHAR> out(20);
    const ULONG words[5] = {item1, item5, value, 3, flags};
    std::memcpy(out.data(), words, 20);
    return out;
  };
  const Case cases[] = {
      {"nothing stored: centred timing by default", {}, {}, 0, false, false, false, true},
      {"value applied", rec(7, 0, 3, 1), {0, 0, 0, 0}, 3, true, true, true, false},
      {"item 1 differs", rec(8, 0, 3, 0), {1, 0, 0, 0}, 0, false, false, false, true},
      {"same as the object's item 5", rec(7, 0, 2, 0), {}, 0, false, false, false, true},
      {"record of 19 bytes", std::vector<UCHAR>(19, 3), {5, 0}, 0, false, false, false, true},
  };
  for (const Case& c : cases) {
    // Each case starts over with empty registry data and fresh fakes, because device data is read
    // while the layer registers its displays.
    Reset();
    UseCrtLcdTv();
    K().displays.push_back(cv);
    K().displays[0].caps_b |= GDO_B_DEVICE_DATA;
    if (!c.record.empty()) SetBytes("DAL_CVDeviceData", c.record);
    if (!c.centred.empty()) SetBytes("DAL_CVUseCentredTiming", c.centred);
    // The CRT stores 7, of which 3 must remain: 7 & 3 = 3.
    SetBytes("DAL_CRTDeviceData", rec(0, 0, 0x7, 0));
    Layer l;
    ASSERT_TRUE(l.Initialize());
    // The component output was added after the standard displays, so it is in slot 4.
    const DAL_DISPLAY& d = l.inst()->aDisplays[4];
    EXPECT_EQ(d.aulDeviceData[DAL_DEVICE_DATA_ITEM1], 7u) << c.what;
    EXPECT_EQ(d.aulDeviceData[DAL_DEVICE_DATA_ITEM5], 2u) << c.what;
    EXPECT_EQ(d.aulDeviceData[DAL_DEVICE_DATA_VALUE], c.value) << c.what;
    EXPECT_EQ((d.ulFlags & DAL_DISPLAY_F_DEVICE_DATA_REGISTRY) != 0, c.fromRegistry) << c.what;
    bool item4 = false, item8 = false;
    // Argument 1 is the item number and argument 3 the value written. Looking at items 4 and 8
    // tells whether the stored record was passed on to the object.
    for (const Call& call : CallsTo("DeviceData", "KITCV")) {
      if (call.args[1] == 4) item4 = call.args[3] == 3;
      if (call.args[1] == 8) item8 = call.args[3] == 1 && call.args[2] == 4;
    }
    EXPECT_EQ(item4, c.item4) << c.what;
    EXPECT_EQ(item8, c.item8) << c.what;
    EXPECT_EQ((d.ulFlags & DAL_DISPLAY_F_CENTRED_TIMING) != 0, c.centredOn) << c.what;
    auto option = CallsTo("SetDisplayOption", "KITCV");
    // The option is set once when centred timing is on. When it is off no call is made at all, not
    // even one to turn it off.
    ASSERT_EQ(option.size(), c.centredOn ? 1u : 0u) << c.what;
    if (c.centredOn) {
      EXPECT_EQ(option[0].args[1], 2u);
      EXPECT_EQ(option[0].args[2], DAL_DISPLAY_CV);
    }
    // The CRT keeps only the two low bits of its stored value and writes nothing.
    EXPECT_EQ(l.inst()->aDisplays[kDisplayValuesCrt].aulDeviceData[DAL_DEVICE_DATA_VALUE], 3u) << c.what;
    for (const Call& call : CallsTo("DeviceData", "KITCRT")) EXPECT_TRUE(call.args[1] == 1 || call.args[1] == 5);
  }
}

TEST_F(DalDisplayValues, DisplayChecks) {
  K().displays.push_back(MakeDisplay("KITCV", DAL_DISPLAY_CV));
  DAL_INSTANCE* inst = Init();
  const ULONG tvBit = 1u << kTv, cvBit = 1u << 4;
  struct Case {
    // When the rule is on and the mask holds both TV and component video, one of them is dropped:
    // the component output if it is not in selected, otherwise the TV. Without the rule the mask
    // passes as it is.
    bool rule;
    ULONG mask;
    ULONG selected;
    ULONG after;
  };
  const Case cases[] = {
      {true, tvBit | cvBit | 1, 0, tvBit | 1},
      {true, tvBit | cvBit, cvBit, cvBit},
      {true, tvBit | 1, cvBit, tvBit | 1},  // only one of the two: unchanged
      {false, tvBit | cvBit, 0, tvBit | cvBit},
  };
  for (const Case& c : cases) {
    vDALSetRule(inst, DALRULE_ALTERNATIVECVTVDETECTION, c.rule);
    inst->ulSelected = c.selected;
    ULONG mask = c.mask;
    vDALResolveTvCvConflict(inst, &mask);
    EXPECT_EQ(mask, c.after) << c.mask << " " << c.selected;
  }

  // Controller assignment: each type must pass the combination checks with what is already accepted.
  const ULONG disjoint[2] = {0x1 | 0x4, 0x8};  // CRT and LCD on 0, TV on 1
  EXPECT_TRUE(bDALValidateControllerDisplays(inst, disjoint));
  // The CRT is named for both controllers at once. A display can belong to just one of them.
  const ULONG overlapping[2] = {0x1, 0x1};
  EXPECT_FALSE(bDALValidateControllerDisplays(inst, overlapping));
  const ULONG empty[2] = {0, 0};
  EXPECT_FALSE(bDALValidateControllerDisplays(inst, empty));
  // Bit 7 is beyond the five displays registered here.
  const ULONG unknown[2] = {0x80, 0};
  EXPECT_FALSE(bDALValidateControllerDisplays(inst, unknown));
  const ULONG tvWithPanel[2] = {0x4 | 0x8, 0x1};  // a TV never shares a controller with a panel
  EXPECT_FALSE(bDALValidateControllerDisplays(inst, tvWithPanel));
  vDALSetRule(inst, DALRULE_NOCRTANDLCDONSAMECONTROLLER, true);
  EXPECT_FALSE(bDALValidateControllerDisplays(inst, disjoint));
  // Taken back before the pair tests, which must be decided by the exclusion masks alone.
  vDALSetRule(inst, DALRULE_NOCRTANDLCDONSAMECONTROLLER, false);

  // Outputs on one DAC: where an exclusive display's mask names the other type the pair is refused,
  // whichever of the two carries the rule and whichever comes first (family 46: the television names
  // the second CRT and the component output, the component output only the CRT).
  const ULONG kCv = 4;
  // The original flags and masks are kept because the pair tests overwrite them, while the
  // exclusion checks after them depend on what the fakes registered.
  struct Kept {
    ULONG display_flags, mask;
  } kept[5];
  for (ULONG i = 0; i < 5; ++i)
    kept[i] = {inst->aDisplays[i].pInterface->ulDisplayFlags, inst->aDisplays[i].pInterface->ulExclusionMask};
  // The mask holds display types and not slots, unlike the masks passed to the validation itself.
  auto exclusive = [&](ULONG index, ULONG mask) {
    inst->aDisplays[index].pInterface->ulDisplayFlags |= GDO_DISPLAY_FLAG_EXCLUSIVE;
    inst->aDisplays[index].pInterface->ulExclusionMask = mask;
  };
  exclusive(kTv, DAL_DISPLAY_CRT2NDDAC | DAL_DISPLAY_CV);
  exclusive(kDisplayValuesCrt2, DAL_DISPLAY_TV);
  exclusive(kCv, DAL_DISPLAY_CRT);
  const struct {
    const char* what;
    ULONG masks[2];
    BOOL valid;
  } pairs[] = {
      {"TV and CV, the TV's rule", {1u << kTv, 1u << kCv}, FALSE},
      {"CV and TV on the other controllers", {1u << kCv, 1u << kTv}, FALSE},
      {"TV and the second CRT", {1u << kTv, 1u << kDisplayValuesCrt2}, FALSE},
      {"CRT and CV, the CV's rule", {1u << kDisplayValuesCrt, 1u << kCv}, FALSE},
      {"CRT and TV: no rule", {1u << kDisplayValuesCrt, 1u << kTv}, TRUE},
      {"second CRT and CV: no rule", {1u << kDisplayValuesCrt2, 1u << kCv}, TRUE},
  };
  vDALSetRule(inst, DALRULE_NOCVANDTVACTIVESIMULTANEOUSLY, false);  // the masks alone decide
  // The rule is looked for on both sides of a pair, so the TV's mask also refuses the pair when
  // component video comes first, and the CRT is refused through the component output's mask
  // although it has none itself.
  for (const auto& p : pairs) EXPECT_EQ(bDALValidateControllerDisplays(inst, p.masks), p.valid) << p.what;
  for (ULONG i = 0; i < 5; ++i) {
    inst->aDisplays[i].pInterface->ulDisplayFlags = kept[i].display_flags;
    inst->aDisplays[i].pInterface->ulExclusionMask = kept[i].mask;
  }

  // Exclusion, selected mask and marks.
  EXPECT_TRUE(bDALDisplayNotExcluded(inst, kTv));
  // The TV is excluded once the second CRT is on. The same question had the opposite answer one
  // step earlier, with that CRT still off.
  inst->aDisplays[kDisplayValuesCrt2].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  EXPECT_FALSE(bDALDisplayNotExcluded(inst, kTv));
  EXPECT_TRUE(bDALDisplayNotExcluded(inst, kDisplayValuesCrt));  // the CRT is not exclusive
  inst->aControllers[0].ulDisplayMask = 0x1;
  inst->aControllers[1].ulDisplayMask = 0x4;
  inst->ulSaveFlags = 0;
  // The call does more than return 0x1 | 0x4 = 0x5: it also stores the result as the selected mask
  // and marks it for saving, which is why the save flags are cleared first.
  EXPECT_EQ(ulDALControllersDisplayMask(inst), 0x5u);
  EXPECT_EQ(inst->ulSelected, 0x5u);
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_LAST_SELECTED);
  EXPECT_TRUE(bDALIsDisplayActive(inst, kDisplayValuesLcd));
  // 0x9 stands for slots 0 and 3, so the TV is marked and the LCD in slot 2 is not.
  inst->ulConnected = 0x9;
  vDALMarkConnectedDisplays(inst);
  EXPECT_TRUE(inst->aDisplays[kTv].ulFlags & DAL_DISPLAY_F_MAX_MODE_CHANGED);
  EXPECT_FALSE(inst->aDisplays[kDisplayValuesLcd].ulFlags & DAL_DISPLAY_F_MAX_MODE_CHANGED);
  // The stored maximum mode needs exactly 20 bytes.
  DAL_MODE max{};
  SetBytes("DALKITLCD_MaxModeInfo", std::vector<UCHAR>(20, 1));
  EXPECT_TRUE(bDALReadMaxModeInfo(inst, kDisplayValuesLcd, &max));
  EXPECT_EQ(max.ulWidth, 0x01010101u);
  SetBytes("DALKITLCD_MaxModeInfo", std::vector<UCHAR>(21, 1));
  EXPECT_FALSE(bDALReadMaxModeInfo(inst, kDisplayValuesLcd, &max));
  // The structure still held the width of the successful read, so the 0 shows that a refused read
  // clears it.
  EXPECT_EQ(max.ulWidth, 0u);
  // The component-video default mode is only for component video.
  DAL_MODE m{};
  K().calls.clear();
  EXPECT_EQ(ulDALComponentVideoDefaultMode(inst, kTv, &m), 0u);
  // The display type is checked before the object is asked about a mode, so a TV costs no query.
  EXPECT_TRUE(CallsTo("IsModeSupported").empty());
}

// The controller's answer of 5 is returned unchanged, and the record is handed on by its address.
// Controllers 0 and 1 exist, so index 2 has nothing to ask and gives 0.
TEST_F(DalDisplayValues, ControllerTimingRecordPassesUnchanged) {
  K().controller.adjust_timings_result = 5;
  DAL_INSTANCE* inst = Init();
  GXO_TIMING_ADJUST record{};
  EXPECT_EQ(ulDALControllerSetAdjustmentTimings(inst, 1, &record), 5u);
  auto set = CallsTo("SetAdjustmentTimings");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[1], 1u);
  EXPECT_EQ(set[0].args[2], reinterpret_cast<ULONG_PTR>(&record));
  EXPECT_EQ(ulDALControllerSetAdjustmentTimings(inst, 2, &record), 0u);
}

TEST_F(DalDisplayValues, TimingAdjustmentKind) {
  FakeDisplay& crt = K().displays[0];
  crt.caps_a = DAL_ADJUST_TIMING;
  crt.caps_b = GDO_B_TIMING_ADJUSTMENT;
  // The source size the object itself proposes. It comes into play at the end, when state 2 is
  // applied and replaces the controller's source with 800x600.
  crt.timing_source[0] = 800;
  crt.timing_source[1] = 600;
  DAL_INSTANCE* inst = Init();
  Drive(0, 0x1);
  inst->ulSelected = 0x1;
  DAL_CONTROLLER& c = inst->aControllers[0];
  // Shown mode and source are equal at first, which gives state 4. Widening the source to 1280
  // against the shown 1024 then gives state 1.
  c.CurrentMode = Mode(1024, 768, 32, 60);
  c.ulSourceWidth = 1024;
  c.ulSourceHeight = 768;
  ULONG state = 0;
  ASSERT_TRUE(bDALGetTimingAdjustmentState(inst, kDisplayValuesCrt, 0, &state));
  EXPECT_EQ(state, 4u);  // the source is shown as it is
  c.ulSourceWidth = 1280;
  c.ulProgrammingWord = 3;
  // Clock word i goes to offset 4 + 4 * i of the record: word 1 lands at 8 and word 9 at 40.
  K().controller.clock_words[1] = 30000;  // record offset 8
  K().controller.clock_words[9] = 40000;  // record offset 40
  ASSERT_TRUE(bDALGetTimingAdjustmentState(inst, kDisplayValuesCrt, 0x80, &state));
  EXPECT_EQ(state, 1u);  // the source is larger
  EXPECT_EQ(CallsTo("Reserved428")[0].args.at(2), 0x80u);
  // The block offered holds one unmarked candidate on controller 0: the source size shown in the
  // current mode, at the controller's programming level.
  const FakeDisplay* live = nullptr;
  // The offered block is recorded on the live object the layer works with, so it is looked up
  // there by name and not in K().displays.
  for (auto& d : K().live_displays)
    if (d.name == "KITCRT") live = &d;
  // Two states were asked for but one block was offered: with source and mode equal the first
  // query was answered without one.
  ASSERT_TRUE(live && live->offered_blocks.size() == 1u);
  DAL_CMD_PROGRAMMING_BLOCK block{};
  std::memcpy(&block, live->offered_blocks[0].data(), sizeof block);
  EXPECT_EQ(block.ulFlags, DAL_BLOCK_CONTROLLER0 | DAL_BLOCK_CLOCKS);
  EXPECT_EQ(block.ulClockWord8, 30000u);
  EXPECT_EQ(block.ulClockWord40, 40000u);
  EXPECT_EQ(block.aulClockRecords[0][0], 320u);
  EXPECT_EQ(block.aulClockRecords[0][3], 3u);
  EXPECT_EQ(block.aulClockRecords[1][0], 0u);
  EXPECT_EQ(block.aulDisplayTypes[0], DAL_DISPLAY_CRT);
  const DAL_TIMING_CANDIDATE& t = block.aCandidates[0];
  EXPECT_EQ(t.ulDisplayClass, 1u);
  EXPECT_EQ(t.ulLevel, 3u);
  // The candidate carries the source size of 1280x768, while the shown and active widths stay at
  // the current mode's 1024.
  EXPECT_EQ(t.ulCandidateWidth, 1280u);
  EXPECT_EQ(t.ulCandidateHeight, 768u);
  EXPECT_EQ(t.ShownMode.ulWidth, 1024u);
  EXPECT_EQ(t.ulActiveWidth, 1024u);
  EXPECT_EQ(block.aCandidates[1].ulCandidateWidth, 0u);
  GXO_ADJUST_RANGE range{};
  vDALGetTimingAdjustmentRange(inst, kDisplayValuesCrt, &range);
  EXPECT_EQ(range.lDefault, 2);
  EXPECT_EQ(range.lMinimum, 1);
  EXPECT_EQ(range.lMaximum, 2);  // check A answers only odd values
  // Validation reads the range stored with the display, so the range just worked out is put there
  // first. It ends at 2, which lets 1 pass and refuses 3.
  inst->aDisplays[kDisplayValuesCrt].aAdjustRanges[17] = range;
  EXPECT_TRUE(bDALTimingAdjustmentValid(inst, kDisplayValuesCrt, 1));
  EXPECT_FALSE(bDALTimingAdjustmentValid(inst, kDisplayValuesCrt, 3));
  // Applying state 2 takes the object's source size and asks for programming.
  c.ulFlags |= DAL_CONTROLLER_SECOND_RECT;
  c.aulSecondRect[2] = 99;
  vDALApplyTimingAdjustment(inst, kDisplayValuesCrt, 2);
  EXPECT_EQ(c.ulSourceWidth, 800u);
  EXPECT_EQ(c.ulSourceHeight, 600u);
  EXPECT_TRUE(c.ulFlags & DAL_CONTROLLER_REPROGRAM);
  EXPECT_FALSE(c.ulFlags & DAL_CONTROLLER_SECOND_RECT);
  EXPECT_EQ(c.aulSecondRect[2], 0u);
  vDALApplyTimingAdjustment(inst, kDisplayValuesCrt, 3);
  // State 3 drops the reprogramming mark that state 2 had set, so the mark reflects the latest
  // state applied.
  EXPECT_FALSE(c.ulFlags & DAL_CONTROLLER_REPROGRAM);
  EXPECT_EQ(CallsTo("SetTimingAdjustment").back().args[6], 0u);
  // The option range of request kinds 25 and 26.
  for (auto& d : K().live_displays)
    if (d.name == "KITCRT") d.timing_options.ulWordA = 0x200 | 0x40;
  // One option word answers both kinds: with 0x200 and 0x40 set, kind 25 gives 0x3 and kind 26
  // gives 0x4. Kind 24 is a bad parameter, and the LCD, whose fake has no timing adjustment,
  // answers not supported.
  DAL_TIMING_OPTION_RANGE reply{};
  EXPECT_EQ(ulDALGetTimingOptionRange(inst, kDisplayValuesCrt, 25, &reply), DAL_RESULT_OK);
  EXPECT_EQ(reply.ulFlags, 0x3u);
  EXPECT_EQ(ulDALGetTimingOptionRange(inst, kDisplayValuesCrt, 26, &reply), DAL_RESULT_OK);
  EXPECT_EQ(reply.ulFlags, 0x4u);
  EXPECT_EQ(ulDALGetTimingOptionRange(inst, kDisplayValuesCrt, 24, &reply), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(ulDALGetTimingOptionRange(inst, kDisplayValuesLcd, 25, &reply), DAL_RESULT_NOT_SUPPORTED);
  // The options query marks EDID mode data and the pruning rule.
  GiveEdid(inst, kDisplayValuesCrt, StandardEdid(1024, 768, 60));  // its range limits are mode data
  vDALSetRule(inst, DALRULE_ENABLEDRIVERMODEPRUNNING, true);
  DAL_TIMING_OPTIONS options{};
  vDALQueryTimingOptions(inst, 0, DAL_DISPLAY_CRT, 0x1, &options);
  // 0x200 and 0x40 come from the object. 0x100 and 0x1 are added for the EDID of the display in
  // the mask, and 0x2000 for the pruning rule.
  EXPECT_EQ(options.ulWordA, 0x200u | 0x40 | 0x100 | 0x1 | 0x2000);
  // Mask 0x10 names no registered display, so the two EDID bits are missing, while the object's
  // bits and the bit of the rule remain.
  vDALQueryTimingOptions(inst, 0, DAL_DISPLAY_CRT, 0x10, &options);
  EXPECT_EQ(options.ulWordA, 0x200u | 0x40 | 0x2000);
}

}  // namespace

// The overlay adjustments (ranges, registry tables, apply, requests, pending items) and the controller
// adjustments (ranges, step rounding, expansion, saving).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dal/dal_adjustments.h"
#include "dal/dal_controller_config.h"
#include "dal/dal_overlay_modes.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

// Record order: brightness, contrast, saturation, hue, gamma, alpha, per-pixel alpha.
constexpr ULONG kAdjBrightness = 1, kAdjGamma = 2, kAdjContrast = 3, kAdjAlpha = 6, kAdjPerPixel = 7;
// Covers the five colour kinds only. The two alpha kinds have bits of their own, so clearing this
// mask leaves them announced.
constexpr ULONG kAdjSeparateS = GCO_S_OV_BRIGHTNESS | GCO_S_OV_CONTRAST | GCO_S_OV_SATURATION | GCO_S_OV_HUE |
                                GCO_S_OV_GAMMA;

// Builds a stored table with the same value in each 4-byte entry. 128 entries give 512 bytes, one
// entry for each index the display type bits can form.
std::vector<UCHAR> AdjTableBytes(ULONG entries, LONG value) {
  std::vector<UCHAR> bytes(4 * entries);
  for (ULONG i = 0; i < entries; ++i) std::memcpy(bytes.data() + 4 * i, &value, 4);
  return bytes;
}

// Filters by the record index, not by the kind number that requests use: contrast is record 1 but
// kind 3. The cast back to LONG lets negative values compare as such.
std::vector<LONG> AdjSetCalls(ULONG record) {
  std::vector<LONG> values;
  for (const Call& c : CallsTo("OvSet"))
    if (c.args[1] == record) values.push_back(static_cast<LONG>(c.args[2]));
  return values;
}

// Two controllers with every overlay kind in the separate-slot form; CRT, LCD and TV displays.
class DalOverlayAdjustments : public ::testing::Test {
 protected:
  // Does not start the layer, so a test can still change the fake controller before Initialize
  // reads it. Looping tests call this again to get the same starting point for each case.
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeController& c = K().controller;
    c.s |= kAdjSeparateS;
    c.h |= GCO_H_OV_ALPHA;
    c.p |= GCO_P_OV_ALPHA_PER_PIX;
    // The order is default, minimum, maximum, step. Brightness therefore accepts -500 to 500 in
    // tens, while 15 or 505 is refused.
    c.ov_ranges[0] = {0, -500, 500, 10};  // brightness
    c.ov_ranges[1] = {100, 0, 200, 1};    // contrast
    c.ov_ranges[2] = {100, 0, 200, 1};    // saturation
    c.ov_ranges[3] = {0, -90, 90, 5};     // hue
    c.ov_ranges[4] = {3, 0, 7, 1};        // gamma
    c.ov_ranges[5] = {255, 0, 255, 1};    // alpha
    c.ov_ranges[6] = {0, 0, 7, 1};        // per-pixel alpha
  }
  DAL_INSTANCE* Start() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // Gives controller 0 an overlay (its driven types as given) without the allocation path.
  void AdjGive(DAL_INSTANCE* inst, ULONG types, ULONG state = DAL_OVERLAY_ALLOCATED) {
    // The display types also select the table entry that the five-kind colour tables are read from
    // and written to, so the value given here decides which entry a test sees change.
    inst->aControllers[0].ulDisplayTypes = types;
    inst->aControllers[0].ulOverlayState = state;
  }
  Layer layer;
};

TEST_F(DalOverlayAdjustments, KindsAreBuiltFromTheSlotsTheControllerOffers) {
  K().controller.no_ov_set[2] = true;  // saturation: range but no set slot
  DAL_INSTANCE* inst = Start();
  // The record is the position in aKinds and the kind is the number requests carry; they diverge
  // after the first, as with record 4 (gamma), which is kind 2. Record 2 keeps its kind 4 although
  // its flags are 0.
  const struct {
    ULONG record, kind, flags;
  } expected[] = {{0, 1, 0x3 | DAL_OVADJ_CHANGED}, {1, 3, 0x3 | DAL_OVADJ_CHANGED}, {2, 4, 0},
                  {3, 5, 0x3 | DAL_OVADJ_CHANGED}, {4, 2, 0x1 | DAL_OVADJ_CHANGED}, {5, 6, 0x15 | DAL_OVADJ_CHANGED},
                  {6, 7, 0x15 | DAL_OVADJ_CHANGED}};
  for (const auto& e : expected) {
    const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[e.record];
    EXPECT_EQ(rec.ulKind, e.kind) << e.record;
    EXPECT_EQ(rec.ulFlags, e.flags) << e.record;
  }
  EXPECT_EQ(lDALOverlayAdjustmentRecord(inst, 4), -1);  // absent: requests answer 2
  LONG value = 0;
  EXPECT_EQ(ulDALGetOverlayAdjustment(inst, 0, 4, &value), DAL_RESULT_NOT_SUPPORTED);
  // 100 lies inside the 0 to 200 saturation range, so the refusal comes from the absent record and
  // not from a range check.
  EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, 4, 100), DAL_RESULT_NOT_SUPPORTED);
  // Nothing offered at all: every kind absent.
  Reset();
  UseCrtLcdTv();
  Layer bare;
  ASSERT_TRUE(bare.Initialize());
  for (const DAL_OVERLAY_ADJUSTMENT& rec : bare.inst()->OverlayAdjustments.aKinds) EXPECT_EQ(rec.ulFlags, 0u);
}

TEST_F(DalOverlayAdjustments, TablesComeFromTheRegistryOrFromThePerTypeDefaults) {
  struct Case {
    const char* name;
    // A whole table is 128 entries of 4 bytes, 512 in all, so 511 bytes is one short and the
    // defaults are used instead.
    std::vector<UCHAR> table;  // "DALOvlYUVBrightness"; empty: none stored
    // With a range of -500 to 500 in steps of 10, 120 is on a step, 125 falls between two, and 510
    // is on a step but above the maximum.
    LONG lcd_default;          // "DALKITLCDDefaultOvlYUVBrightness"; 0: none stored
    // Marked means the changed flag is set: the table was filled from defaults and still has to be
    // written out. A table read whole from the registry is not marked, and an LCD default does not
    // count as a stored table.
    bool marked;
    LONG crt_entry, lcd_entry;
  } cases[] = {
      {"nothing stored", {}, 0, true, 0, 0},
      {"a 511-byte table is ignored", std::vector<UCHAR>(511, 0x11), 0, true, 0, 0},
      {"a whole table is taken", AdjTableBytes(128, 40), 0, false, 40, 40},
      {"an LCD default fills the LCD combinations", {}, 120, true, 0, 120},
      {"an LCD default off the step is ignored", {}, 125, true, 0, 0},
      {"an LCD default beyond the range is ignored", {}, 510, true, 0, 0},
  };
  for (const Case& c : cases) {
    Reset();
    SetUp();
    // The registry must be filled before Initialize, since the tables are built there. That is
    // also why each case needs a new Layer.
    if (!c.table.empty()) SetBytes("DALOvlYUVBrightness", c.table);
    if (c.lcd_default) SetDword("DALKITLCDDefaultOvlYUVBrightness", static_cast<ULONG>(c.lcd_default));
    Layer l;
    ASSERT_TRUE(l.Initialize()) << c.name;
    const DAL_OVERLAY_ADJUSTMENTS& oa = l.inst()->OverlayAdjustments;
    EXPECT_EQ((oa.aKinds[0].ulFlags & DAL_OVADJ_CHANGED) != 0, c.marked) << c.name;
    EXPECT_EQ(oa.alValues[0][DAL_DISPLAY_CRT], c.crt_entry) << c.name;
    // LCD with a CRT: the LCD is the more important type.
    EXPECT_EQ(oa.alValues[0][DAL_DISPLAY_CRT | DAL_DISPLAY_LCD], c.lcd_entry) << c.name;
    EXPECT_EQ(oa.alValues[0][DAL_DISPLAY_LCD], c.lcd_entry) << c.name;
  }
}

TEST_F(DalOverlayAdjustments, SingleValuesAreReadWhenValid) {
  // Gamma has the range 0 to 7 with default 3. The bytes are a little-endian LONG, so {9, 0, 0, 0}
  // is 9 and above the maximum, while {5, 0} has the wrong length; both fall back to 3 and are
  // marked for saving.
  const struct {
    const char* name;
    std::vector<UCHAR> stored;
    LONG value;
    bool marked;
  } cases[] = {{"none", {}, 3, true},
               {"valid", {5, 0, 0, 0}, 5, false},
               {"beyond the range", {9, 0, 0, 0}, 3, true},
               {"two bytes", {5, 0}, 3, true}};
  for (const auto& c : cases) {
    Reset();
    SetUp();
    if (!c.stored.empty()) SetBytes("DALOvlYUVGamma", c.stored);
    Layer l;
    ASSERT_TRUE(l.Initialize()) << c.name;
    // Gamma is one value for all display types, kept in entry 0, unlike brightness, which has an
    // entry for each combination.
    EXPECT_EQ(l.inst()->OverlayAdjustments.alValues[4][0], c.value) << c.name;
    EXPECT_EQ((l.inst()->OverlayAdjustments.aKinds[4].ulFlags & DAL_OVADJ_CHANGED) != 0, c.marked) << c.name;
  }
}

TEST_F(DalOverlayAdjustments, SetChecksTheRangeAndTheStepAndStoresPerDisplayTypes) {
  DAL_INSTANCE* inst = Start();
  AdjGive(inst, DAL_DISPLAY_LCD);
  // -510 is on a step but below the minimum, and 15 is inside the range but off the step; both
  // give 6. Kinds 0 and 9 do not exist and give 2. The accepted value comes last so that its call
  // and its stored value are what the checks after the loop find.
  const struct {
    ULONG kind;
    LONG value;
    ULONG result;
  } cases[] = {{kAdjBrightness, 505, 6}, {kAdjBrightness, -510, 6}, {kAdjBrightness, 15, 6},
               {9, 10, 2},               {0, 10, 2},               {kAdjBrightness, 20, 0}};
  for (const auto& c : cases) {
    K().calls.clear();
    EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, c.kind, c.value), c.result) << c.kind << " " << c.value;
    if (c.result) {
      EXPECT_TRUE(CallsTo("OvSet").empty());
    }
  }
  // The call list is cleared in each pass, so this sees only the send made for 20.
  EXPECT_EQ(AdjSetCalls(0), std::vector<LONG>{20});
  EXPECT_EQ(inst->OverlayAdjustments.alValues[0][DAL_DISPLAY_LCD], 20);
  EXPECT_EQ(inst->OverlayAdjustments.alValues[0][DAL_DISPLAY_CRT], 0);  // other combinations untouched
  LONG value = 0;
  EXPECT_EQ(ulDALGetOverlayAdjustment(inst, 0, kAdjBrightness, &value), 0u);
  EXPECT_EQ(value, 20);
  // Driving a CRT instead: that combination's own value.
  inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_CRT;
  EXPECT_EQ(ulDALGetOverlayAdjustment(inst, 0, kAdjBrightness, &value), 0u);
  EXPECT_EQ(value, 0);
}

TEST_F(DalOverlayAdjustments, PerPixelAlphaIsNormalizedAndAlphaReappliesItFirst) {
  DAL_INSTANCE* inst = Start();
  AdjGive(inst, DAL_DISPLAY_CRT);
  // Bit 0x4 decides whether the lower bits count: 5 (binary 101) is kept as given, while 3 (binary
  // 011) becomes 0. The set succeeds either way, so a caller is not told that its value was
  // changed.
  const struct {
    LONG given, stored;
  } cases[] = {{3, 0}, {6, 6}, {4, 4}, {5, 5}, {7, 7}, {1, 0}};
  for (const auto& c : cases) {
    ASSERT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjPerPixel, c.given), 0u) << c.given;
    EXPECT_EQ(inst->OverlayAdjustments.alValues[6][0], c.stored) << c.given;
  }
  // The last case above left 0 stored. Setting 6 again gives the re-sent per-pixel value a number
  // that can be told apart from a default.
  ASSERT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjPerPixel, 6), 0u);
  K().calls.clear();
  ASSERT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjAlpha, 128), 0u);
  const auto sets = CallsTo("OvSet");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].args[1], 6u);  // per-pixel alpha with its stored value first
  EXPECT_EQ(sets[0].args[2], 6u);
  EXPECT_EQ(sets[1].args[1], 5u);
  EXPECT_EQ(sets[1].args[2], 128u);
  // Alpha kinds are never saved.
  EXPECT_EQ(inst->OverlayAdjustments.aKinds[5].ulFlags & DAL_OVADJ_CHANGED, DAL_OVADJ_CHANGED);  // from init
  // An item holds the name at +4, the data length at +260 and the data from +264, which leaves
  // 1024 bytes for data in the 1288.
  UCHAR item[1288];
  // The loop ends when no item is left, so it relies on each call using up the item it hands out.
  // The alpha records carry the changed flag too, yet must not show up here.
  while (ulDALGetPendingOverlayItem(inst, 0, item) == 0) {
    std::string name(reinterpret_cast<char*>(item + 4));
    EXPECT_EQ(name.find("Alpha"), std::string::npos) << name;
  }
}

TEST_F(DalOverlayAdjustments, NothingIsSentWithoutAnOverlayAndAWideFormatGetsTheDefaults) {
  DAL_INSTANCE* inst = Start();
  AdjGive(inst, DAL_DISPLAY_CRT, 0);
  K().calls.clear();
  // Setting without an overlay still reports success; only the missing OvSet call and the
  // unchanged default of 100 show that the value was dropped.
  EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjContrast, 150), 0u);
  EXPECT_TRUE(CallsTo("OvSet").empty());
  EXPECT_EQ(inst->OverlayAdjustments.alValues[1][DAL_DISPLAY_CRT], 100);  // not allocated: nothing stored
  // A wide format: colour kinds are sent their defaults and nothing is stored; alpha goes through.
  AdjGive(inst, DAL_DISPLAY_CRT, DAL_OVERLAY_ALLOCATED | DAL_OVERLAY_WIDE_FORMAT);
  EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjContrast, 150), 0u);
  EXPECT_EQ(AdjSetCalls(1), std::vector<LONG>{100});
  EXPECT_EQ(inst->OverlayAdjustments.alValues[1][DAL_DISPLAY_CRT], 100);
  LONG value = 0;
  EXPECT_EQ(ulDALGetOverlayAdjustment(inst, 0, kAdjContrast, &value), 0u);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjAlpha, 10), 0u);
  EXPECT_EQ(inst->OverlayAdjustments.alValues[5][0], 10);
  // Re-applying sends every present kind once.
  K().calls.clear();
  // AdjGive assigns the state instead of adding to it, which clears the wide-format flag left from
  // the steps above.
  AdjGive(inst, DAL_DISPLAY_CRT);
  vDALApplyOverlayAdjustments(inst, 0);
  // Setting alpha alone sends per-pixel alpha as well; the total of seven shows that re-applying
  // does not send it a second time.
  EXPECT_EQ(CallsTo("OvSet").size(), 7u);
}

TEST_F(DalOverlayAdjustments, SingleSlotFormOffersEveryKindThroughTheSelector) {
  FakeController& c = K().controller;
  c.s &= ~kAdjSeparateS;
  c.caps[0] = 0x80000;
  c.h |= GCO_H_RESERVED460 | GCO_H_RESERVED468;
  // The fake gives this same reply for each selector, so all seven records end up with equal
  // ranges: word 2 (50) becomes the default and word 4 (100) the maximum.
  const ULONG reply[10] = {0, 0, 50, 0, 100, 5};
  std::memcpy(c.sync_reply, reply, sizeof reply);
  DAL_INSTANCE* inst = Start();
  // Each selector is the record index plus 2, so gamma, record 4, is reached through selector 6,
  // as the set call below confirms.
  const ULONG selectors[7] = {2, 3, 4, 5, 6, 7, 8};
  for (ULONG r = 0; r < 7; ++r) {
    const DAL_OVERLAY_ADJUSTMENT& rec = inst->OverlayAdjustments.aKinds[r];
    EXPECT_TRUE(rec.ulFlags & DAL_OVADJ_PRESENT) << r;
    EXPECT_EQ(rec.ulSelector, selectors[r]) << r;
    EXPECT_EQ(rec.lDefault, 50) << r;
    EXPECT_EQ(rec.lMaximum, 100) << r;
  }
  AdjGive(inst, DAL_DISPLAY_CRT);
  K().calls.clear();
  EXPECT_EQ(ulDALSetOverlayAdjustment(inst, 0, kAdjGamma, 35), 0u);
  const auto sets = CallsTo("Reserved468");
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].args[2], 0u);
  EXPECT_EQ(sets[0].args[3], 6u);
  EXPECT_EQ(sets[0].args[4], 35u);
  // Without both capability bits nothing is present.
  Reset();
  SetUp();
  // SetUp has announced the separate slots again, yet no kind is present: with this capability
  // value the layer does not fall back to them when one of the two single-slot bits is missing.
  K().controller.caps[0] = 0x80000;
  K().controller.h |= GCO_H_RESERVED460;
  Layer l;
  ASSERT_TRUE(l.Initialize());
  for (const DAL_OVERLAY_ADJUSTMENT& rec : l.inst()->OverlayAdjustments.aKinds) EXPECT_EQ(rec.ulFlags, 0u);
}

TEST_F(DalOverlayAdjustments, RequestsServeRangeValueStateAndSaveTheTables) {
  DAL_INSTANCE* inst = Start();
  inst->aulViewControllers[0] = 0x1;
  AdjGive(inst, DAL_DISPLAY_LCD);
  // The controller's own brightness default is 0, so the 30 in the range reply can only come from
  // the default kept for the display type.
  inst->OverlayAdjustments.alTypeDefaults[0][1] = 30;  // the LCD's default
  RequestExchange x;
  const DAL_REQUEST range{32, DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT_RANGE, 0, 0};
  // The last argument is what x.written holds before the request. Finding 99 there afterwards
  // means a refused request left the count untouched.
  ASSERT_EQ(x.SendRequest(inst, range, 32, {0, kAdjBrightness}, 99), 0u);
  EXPECT_EQ(x.written, 32u);
  // The reply is its own size, then default, minimum, maximum and step; the negative minimum
  // travels as its unsigned bit pattern.
  const ULONG expected[5] = {32, 30, static_cast<ULONG>(-500), 500, 10};
  for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(x.ReplyWord(4 * i), expected[i]) << i;
  EXPECT_EQ(x.SendRequest(inst, range, 32, {0, 8}, 99), 2u);
  EXPECT_EQ(x.SendRequest(inst, range, 32, {0, 0}, 99), 2u);
  EXPECT_EQ(x.written, 99u);

  const DAL_REQUEST set{32, DALREQ_CONTROLLER_SET_OVERLAY_ADJUSTMENT, 0, 0};
  EXPECT_EQ(x.SendRequest(inst, set, 0, {0, kAdjBrightness, 70}, 99), 0u);
  // 75 is between two steps. The refusal must leave the 70 in place, which the get request below
  // reads back.
  EXPECT_EQ(x.SendRequest(inst, set, 0, {0, kAdjBrightness, 75}, 99), 6u);
  const DAL_REQUEST get{32, DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT, 0, 0};
  ASSERT_EQ(x.SendRequest(inst, get, 8, {0, kAdjBrightness}, 99), 0u);
  EXPECT_EQ(x.ReplyWord(0), 8u);
  EXPECT_EQ(x.ReplyWord(4), 70u);
  EXPECT_EQ(x.SendRequest(inst, get, 8, {0, 9}, 99), 2u);
  EXPECT_EQ(x.written, 99u);

  const DAL_REQUEST state{16, DALREQ_ADAPTER_GET_OVERLAY_STATE, 0, 0};
  ASSERT_EQ(x.SendRequest(inst, state, 48, {}, 0), 0u);
  EXPECT_EQ(x.ReplyWord(0), 48u);
  EXPECT_EQ(x.ReplyWord(4), 1u);
  EXPECT_EQ(x.ReplyWord(8), 0u);
  EXPECT_EQ(x.ReplyWord(12), 0xFEu);  // kinds 1-7
  inst->aControllers[0].ulOverlayState |= DAL_OVERLAY_WIDE_FORMAT;
  ASSERT_EQ(x.SendRequest(inst, state, 48, {}, 0), 0u);
  // The state word is 0 without an overlay, 1 with one and 2 for a wide format, where the mask of
  // adjustable kinds also drops to 0.
  EXPECT_EQ(x.ReplyWord(4), 2u);
  EXPECT_EQ(x.ReplyWord(12), 0u);
  inst->aControllers[0].ulOverlayState = 0;
  ASSERT_EQ(x.SendRequest(inst, state, 48, {}, 0), 0u);
  EXPECT_EQ(x.ReplyWord(4), 0u);

  // The pending-setting service hands out the changed tables (the brightness table with the new value),
  // then nothing of the overlay.
  const DAL_REQUEST pending{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0};
  std::vector<std::string> names;
  std::vector<UCHAR> brightness;
  // The overlay is gone by now (state 0), so this also shows that changed tables are handed out
  // without one.
  while (x.SendRequest(inst, pending, 1288, {}, 0) == 0) {
    const std::string name(reinterpret_cast<const char*>(x.reply.data() + 4));
    names.push_back(name);
    if (name == "DALOvlYUVBrightness") brightness.assign(x.reply.begin() + 264, x.reply.begin() + 264 + 512);
    // Stops the test if items keep coming, which would happen if handing one out did not clear its
    // mark.
    ASSERT_LT(names.size(), 40u);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "DALOvlYUVGamma"), names.end());
  ASSERT_EQ(brightness.size(), 512u);
  LONG lcd = 0;
  // The table is indexed by the display type bits, 4 bytes an entry, so the LCD value sits at four
  // times DAL_DISPLAY_LCD.
  std::memcpy(&lcd, brightness.data() + 4 * DAL_DISPLAY_LCD, 4);
  EXPECT_EQ(lcd, 70);
}

// ---- controller adjustments ----

class DalControllerAdjustments : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.s |= GCO_S_TEXT_CURSOR_BLINK | GCO_S_RMX;
    K().controller.blink_range = {10, -20, 20, 5};
  }
  Layer layer;
};

TEST_F(DalControllerAdjustments, RegistrationSendsEveryPresentKindOnceWithItsDefault) {
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  const auto blinks = CallsTo("SetTextCursorBlink");
  ASSERT_EQ(blinks.size(), 2u);  // both controllers
  EXPECT_EQ(blinks[0].args[1], 10u);
  EXPECT_EQ(inst->aControllers[0].alAdjustValues[0], 10);
  // No expansion capability: the range is all zero.
  const GXO_ADJUST_RANGE& e = inst->aControllers[0].aAdjustRanges[1];
  // The OR of the four fields is 0 only if each of them is 0.
  EXPECT_EQ(e.lDefault | e.lMinimum | e.lMaximum | e.lStep, 0);
}

TEST_F(DalControllerAdjustments, ValuesGoToTheStepTowardZeroAndRepeatsSendNothing) {
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  // Values are limited to -20 to 20 and cut to a multiple of 5 toward zero: 19 gives 15 and -12
  // gives -10, where counting steps up from the minimum would give -15. 35 and -99 end at the
  // limits.
  const struct {
    LONG given, sent;
  } cases[] = {{12, 10}, {-12, -10}, {19, 15}, {-4, 0}, {35, 20}, {-99, -20}};
  for (const auto& c : cases) {
    K().calls.clear();
    const LONG values[4] = {c.given, 0, 0, 0};
    vDALSetControllerAdjustments(inst, 0, values);
    const auto blinks = CallsTo("SetTextCursorBlink");
    // The first case lands on 10, which is already in force from the start, and is still sent: the
    // value compared with the stored one is the 12 as given, before rounding.
    ASSERT_EQ(blinks.size(), 1u) << c.given;
    EXPECT_EQ(static_cast<LONG>(blinks[0].args[1]), c.sent) << c.given;
  }
  // The same values again send nothing unless every value is to be applied.
  const LONG same[4] = {-99, 0, 0, 0};
  vDALSetControllerAdjustments(inst, 0, same);  // -99 differs from the stored -20: sent once
  K().calls.clear();
  const LONG stored[4] = {-20, 0, 0, 0};
  vDALSetControllerAdjustments(inst, 0, stored);
  EXPECT_TRUE(CallsTo("SetTextCursorBlink").empty());
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_APPLYING;
  vDALSetControllerAdjustments(inst, 0, stored);
  EXPECT_EQ(CallsTo("SetTextCursorBlink").size(), 1u);
  // A step of 0 takes the default.
  inst->aControllers[0].aAdjustRanges[0] = {7, 0, 20, 0};
  K().calls.clear();
  // The applying flag is still set, so a send is certain. -20 is below this range's minimum of 0,
  // yet the default 7 is sent, not the limit: a step of 0 overrides the given value altogether.
  vDALSetControllerAdjustments(inst, 0, stored);
  EXPECT_EQ(CallsTo("SetTextCursorBlink").at(0).args[1], 7u);
}

TEST_F(DalControllerAdjustments, ExpansionFollowsTheValueOnlyWithTheCapability) {
  for (const ULONG cap : {0u, 1u}) {
    Reset();
    SetUp();
    // Has to follow SetUp, which resets the controller, and precede Initialize, which derives the
    // range from it. With the capability both default and maximum are 1; without it both are 0.
    K().controller.caps[0] = cap;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    const GXO_ADJUST_RANGE& r = inst->aControllers[0].aAdjustRanges[1];
    EXPECT_EQ(r.lDefault, LONG(cap)) << cap;
    EXPECT_EQ(r.lMaximum, LONG(cap)) << cap;
    // Asking for expansion without the capability is ignored and the flag stays clear, while
    // switching it off below works in both cases.
    vDALSetControllerExpansion(inst, 0, 1);
    EXPECT_EQ((inst->aControllers[0].ulFlags & DAL_CONTROLLER_EXPANSION) != 0, cap == 1) << cap;
    vDALSetControllerExpansion(inst, 0, 0);
    EXPECT_EQ(inst->aControllers[0].ulFlags & DAL_CONTROLLER_EXPANSION, 0u) << cap;
  }
}

TEST_F(DalControllerAdjustments, ChangedValuesAreSavedUnderTheControllersName) {
  // Four LONGs, one for each adjustment value. The first is the cursor blink: 15 is on a step of 5
  // and differs from the default 10, so finding it later proves it was read from here.
  SetBytes("DALKITGCO_Index0", {15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  EXPECT_EQ(inst->aControllers[0].alAdjustValues[0], 15);
  RequestExchange x;
  const DAL_REQUEST pending{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0};
  std::vector<std::string> names;
  while (x.SendRequest(inst, pending, 1288, {}, 0) == 0) {
    const std::string name(reinterpret_cast<const char*>(x.reply.data() + 4));
    names.push_back(name);
    if (name == "DALKITGCO_Index0") {
      EXPECT_EQ(x.ReplyWord(260), 16u);
      EXPECT_EQ(x.ReplyWord(264), 15u);
    }
    ASSERT_LT(names.size(), 40u);
  }
  // One item for each controller, though nothing was stored for the second and the first holds
  // just what the registry had. Handing an item out clears the changed flag, which keeps the count
  // at one.
  EXPECT_EQ(std::count(names.begin(), names.end(), "DALKITGCO_Index0"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DALKITGCO_Index1"), 1);
  EXPECT_EQ(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ADJUSTMENTS_CHANGED, 0u);
}

}  // namespace

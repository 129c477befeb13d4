// The display adjustment requests: the 104- and 404-byte records with kinds 14-16 out of kind order,
// set-all and set-one with their answers, one range plain and extended, the support mask and the
// permitted range.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

// These index the instance's aDisplays and, as shifts, its display masks: the TV's bit is 1 << 3 =
// 0x8. The kit's own list is numbered differently, with the TV at K().displays[2].
constexpr ULONG kAdjustmentRequestsCrt = 0, kAdjustmentRequestsLcd = 2, kAdjustmentRequestsTv = 3;

// SetUp shapes the kit's TV before the layer starts, Init starts the layer and puts the TV on
// controller 1, and the tests then call the request functions on the returned instance.
// SetTvAnswer edits the live displays, so the tests call it after Init.
class DalAdjustmentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeDisplay& tv = K().displays[2];
    tv.caps_a = 0x1 | 0x30 | DAL_ADJUST_OVERSCAN | DAL_ADJUST_TV_STANDARD | DAL_ADJUST_OUTPUT_FORMAT |
                DAL_ADJUST_TIMING | 0x40000 | 0x1000000;
    // Each range reads default, minimum, maximum, step, and the default is also the value reported
    // before anything is set. The index is the internal adjustment number: kinds 1 to 16 sit one
    // below their number (kind 5 is ranges[4]), while kind 24 is ranges[24].
    tv.ranges[0] = {50, 0, 100, 1};
    tv.ranges[4] = {0, -8, 8, 2};
    tv.ranges[5] = {0, -4, 4, 1};
    tv.ranges[13] = {3, 0, 6, 1};
    // TV standard and output format are bit masks, so their step is 0 and the maximum lists the
    // permitted bits: 0x9 allows 0x1 or 0x8.
    tv.ranges[14] = {0x1, 0, 0x9, 0};
    tv.ranges[15] = {0x2, 0, 0x3, 0};
    tv.ranges[18] = {0, 0, 1, 1};
    tv.ranges[24] = {6500, 5000, 9300, 100};
  }
  // Initialization is checked with EXPECT because gtest's ASSERT macros need a function returning
  // void.
  DAL_INSTANCE* Init() {
    EXPECT_TRUE(layer.Initialize());
    inst = layer.inst();
    // The link between controller and display is held on both sides, so the mask and lController
    // must be set together.
    inst->aControllers[1].ulDisplayMask = 1u << kAdjustmentRequestsTv;
    inst->aDisplays[kAdjustmentRequestsTv].lController = 1;
    return inst;
  }
  // The answer stays on the live TV object until it is changed, so each table case sets its own.
  void SetTvAnswer(ULONG answer) {
    for (auto& d : K().live_displays)
      if (d.name == "KITTV") d.tv_standard_result = answer;
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

TEST_F(DalAdjustmentRequests, AllRangesAndValuesInTheirPlaces) {
  Init();
  DAL_ADJUSTMENT_RANGES ranges;
  // The 0x77 fill makes the zero checks below meaningful: a slot the call left unwritten would not
  // read as 0.
  std::memset(&ranges, 0x77, sizeof ranges);
  ASSERT_EQ(ulDALDisplayGetAdjustmentRanges(inst, kAdjustmentRequestsTv, &ranges), DAL_RESULT_OK);
  EXPECT_EQ(ranges.ulSize, 404u);
  // Slot n of the record lies at 4 + 16 * n, after the size word; 25 slots give 4 + 400 = 404
  // bytes.
  auto at = [&](ULONG offset) {
    return reinterpret_cast<const GXO_ADJUST_RANGE*>(reinterpret_cast<UCHAR*>(&ranges) + offset);
  };
  EXPECT_EQ(at(4)->lMaximum, 100);    // brightness
  EXPECT_EQ(at(68)->lMinimum, -8);    // first position value
  EXPECT_EQ(at(84)->lMaximum, 4);     // second position value
  // Slots 13, 14 and 15 are filled from ranges[14], ranges[15] and ranges[13], so a plain copy in
  // index order would put overscan's maximum of 6 here instead of 0x9.
  EXPECT_EQ(at(212)->lMaximum, 0x9);  // TV standard before output format and overscan
  EXPECT_EQ(at(228)->lMaximum, 0x3);
  EXPECT_EQ(at(244)->lMaximum, 6);  // overscan
  EXPECT_EQ(at(260)->lMaximum, 0);  // reserved
  // From here on the slot is one below the index, because index 17, the timing kind, is left out:
  // ranges[18] is slot 17 (4 + 16 * 17 = 276) and ranges[24] is slot 23 (372).
  EXPECT_EQ(at(276)->lMaximum, 1);  // horizontal sync
  EXPECT_EQ(at(372)->lStep, 100);   // colour temperature
  EXPECT_EQ(at(388)->lMaximum, 0);  // the timing kind has no place
  EXPECT_EQ(at(20)->lMaximum, 0);   // not offered

  DAL_ADJUSTMENT_VALUES values;
  std::memset(&values, 0x77, sizeof values);
  // 7000 differs from the default of 6500, which shows that the request reports the stored value.
  // The 2 at the timing index must not turn up in the reserved slot at 68 or in the last one at
  // 100.
  inst->aDisplays[kAdjustmentRequestsTv].alAdjustments[24] = 7000;
  inst->aDisplays[kAdjustmentRequestsTv].alAdjustments[17] = 2;
  inst->aDisplays[kAdjustmentRequestsTv].alAdjustments[2] = 9;  // not offered: not reported
  ASSERT_EQ(ulDALDisplayGetAdjustments(inst, kAdjustmentRequestsTv, &values), DAL_RESULT_OK);
  // The values record uses the same slot order with 4 bytes each: slot n is at 4 + 4 * n, so slot
  // 13 is at 56 and the whole record is 4 + 100 = 104 bytes.
  auto v = [&](ULONG offset) { return *reinterpret_cast<const LONG*>(reinterpret_cast<UCHAR*>(&values) + offset); };
  EXPECT_EQ(values.ulSize, 104u);
  EXPECT_EQ(v(4), 50);
  EXPECT_EQ(v(12), 0);
  EXPECT_EQ(v(56), 0x1);  // TV standard
  EXPECT_EQ(v(60), 0x2);  // output format
  EXPECT_EQ(v(64), 3);    // overscan
  EXPECT_EQ(v(68), 0);
  EXPECT_EQ(v(96), 7000);
  EXPECT_EQ(v(100), 0);
}

TEST_F(DalAdjustmentRequests, PositionRangeIsZeroWhileThePositionRuleForbidsIt) {
  Init();
  DAL_ADJUSTMENT_RANGE_REPLY reply{};
  ASSERT_EQ(ulDALDisplayGetAdjustmentRange(inst, kAdjustmentRequestsTv, 5, &reply), DAL_RESULT_OK);
  EXPECT_EQ(reply.ulSize, 32u);
  EXPECT_EQ(reply.Range.lMinimum, -8);
  // Combined geometry with overscan on forbids position adjustment.
  inst->aDisplays[kAdjustmentRequestsTv].pInterface->ulCapsB |= GDO_B_GEOMETRY;
  reply = DAL_ADJUSTMENT_RANGE_REPLY{};
  // A forbidden position is not an error: the request still answers OK, and the zero range alone
  // tells the client that nothing can be moved.
  ASSERT_EQ(ulDALDisplayGetAdjustmentRange(inst, kAdjustmentRequestsTv, 5, &reply), DAL_RESULT_OK);
  EXPECT_EQ(reply.Range.lMinimum, 0);
  EXPECT_EQ(reply.Range.lMaximum, 0);
  GXO_ADJUST_RANGE permitted{1, 1, 1, 1};
  // This function takes the capability bit, not the kind number: 0x2000 is bit 13, overscan, whose
  // maximum is 6. A bit that is not permitted gives a zero range, as the next two calls show.
  vDALGetPermittedRange(inst, kAdjustmentRequestsTv, 0x2000, &permitted);
  EXPECT_EQ(permitted.lMaximum, 6);
  vDALGetPermittedRange(inst, kAdjustmentRequestsTv, DAL_ADJUST_TIMING, &permitted);
  EXPECT_EQ(permitted.lMaximum, 0);
  vDALGetPermittedRange(inst, kAdjustmentRequestsLcd, 0x1, &permitted);
  EXPECT_EQ(permitted.lMaximum, 0);
}

TEST_F(DalAdjustmentRequests, KindNumbersOfTheSingleRequests) {
  Init();
  struct Case {
    const char* what;
    ULONG kind;
    ULONG get, range, rangeEx;
    ULONG form;
  };
  // An unoffered kind such as 2 fails the value request but still gets a range answer. Form 0
  // means that no record was described, 1 a range and 2 the timing option record. Kind 25 is
  // refused with code 2 and yet has its form and size filled in, so a filled form does not prove
  // success.
  const Case cases[] = {
      {"brightness", 1, 0, 0, 0, 1},
      {"not offered", 2, 2, 0, 0, 1},
      {"output format", 16, 0, 0, 0, 1},
      {"17", 17, 2, 2, 2, 0},
      {"colour temperature", 24, 0, 0, 0, 1},
      {"25", 25, 2, 2, 2, 2},  // the TV object offers no timing slots
      {"27", 27, 2, 2, 6, 0},
      {"0", 0, 2, 2, 6, 0},
  };
  for (const Case& c : cases) {
    DAL_ADJUSTMENT_VALUE_REPLY value{};
    DAL_ADJUSTMENT_RANGE_REPLY range{};
    // The replies start zeroed for every case, so a form of 0 means that the call did not set it.
    DAL_ADJUSTMENT_RANGE_EX_REPLY ex{};
    EXPECT_EQ(ulDALDisplayGetAdjustment(inst, kAdjustmentRequestsTv, c.kind, &value), c.get) << c.what;
    EXPECT_EQ(ulDALDisplayGetAdjustmentRange(inst, kAdjustmentRequestsTv, c.kind, &range), c.range) << c.what;
    EXPECT_EQ(ulDALDisplayGetAdjustmentRangeEx(inst, kAdjustmentRequestsTv, c.kind, &ex), c.rangeEx) << c.what;
    EXPECT_EQ(ex.ulForm, c.form) << c.what;
    if (c.form) {
      EXPECT_EQ(ex.ulSize, 48u) << c.what;
    }
  }
  DAL_ADJUSTMENT_VALUE_REPLY value{};
  // Kind 14 is overscan, whose default is 3, although slot 13 of the full records holds the TV
  // standard.
  ASSERT_EQ(ulDALDisplayGetAdjustment(inst, kAdjustmentRequestsTv, 14, &value), DAL_RESULT_OK);
  EXPECT_EQ(value.ulSize, 8u);
  EXPECT_EQ(value.lValue, 3);
  DAL_ADJUSTMENT_RANGE_EX_REPLY ex{};
  ASSERT_EQ(ulDALDisplayGetAdjustmentRangeEx(inst, kAdjustmentRequestsTv, 24, &ex), DAL_RESULT_OK);
  EXPECT_EQ(ex.Range.lMinimum, 5000);
  // With the timing slots, kinds 25 and 26 answer the timing option record.
  inst->aDisplays[kAdjustmentRequestsTv].pInterface->ulCapsB |= GDO_B_TIMING_ADJUSTMENT;
  ex = DAL_ADJUSTMENT_RANGE_EX_REPLY{};
  EXPECT_EQ(ulDALDisplayGetAdjustmentRangeEx(inst, kAdjustmentRequestsTv, 26, &ex), DAL_RESULT_OK);
  EXPECT_EQ(ex.ulForm, 2u);
  EXPECT_EQ(ulDALCheckDisplayAdjustmentKind(24), DAL_RESULT_OK);
  // This check takes no instance, so the timing capability just given to the TV cannot make it
  // accept kind 25.
  EXPECT_EQ(ulDALCheckDisplayAdjustmentKind(25), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(ulDALCheckOverlayAdjustmentKind(6), DAL_RESULT_OK);
  EXPECT_EQ(ulDALCheckOverlayAdjustmentKind(7), DAL_RESULT_NOT_SUPPORTED);
}

TEST_F(DalAdjustmentRequests, SetAllChecksTheSizeWordAndValidatesFirst) {
  Init();
  DAL_ADJUSTMENT_VALUES current{};
  ASSERT_EQ(ulDALDisplayGetAdjustments(inst, kAdjustmentRequestsTv, &current), DAL_RESULT_OK);
  struct Case {
    const char* what;
    ULONG size;
    ULONG offset;
    LONG value;
    ULONG tvAnswer;
    ULONG result;
    bool stored;
  };
  // Offsets follow the values record: 4 is brightness, 20 the first position value and 56 the TV
  // standard. Position runs from -8 in steps of 2, so 3 is off step (3 + 8 = 11). The standards
  // alternate 0x8, 0x1, 0x8 from a default of 0x1, so each case changes the stored value.
  const Case cases[] = {
      {"size 100", 100, 4, 60, 1, DAL_RESULT_INPUT_TOO_SMALL, false},
      {"beyond the range", 104, 4, 101, 1, DAL_RESULT_BAD_PARAMETER, false},
      {"off step", 104, 20, 3, 1, DAL_RESULT_BAD_PARAMETER, false},
      {"valid", 104, 4, 60, 1, DAL_RESULT_OK, true},
      {"TV standard answers 3", 104, 56, 0x8, 3, DAL_RESULT_TV_STANDARD_1, true},
      {"TV standard answers 4", 104, 56, 0x1, 4, DAL_RESULT_TV_STANDARD_10, true},
      {"TV standard answers 2", 104, 56, 0x8, 2, DAL_RESULT_OK, true},
  };
  for (const Case& c : cases) {
    // Each payload is the last accepted record with one value replaced, so just that value or the
    // size word can decide the result.
    DAL_ADJUSTMENT_VALUES payload = current;
    payload.ulSize = c.size;
    std::memcpy(reinterpret_cast<UCHAR*>(&payload) + c.offset, &c.value, 4);
    SetTvAnswer(c.tvAnswer);
    LONG before[32];
    std::memcpy(before, inst->aDisplays[kAdjustmentRequestsTv].alAdjustments, sizeof before);
    K().calls.clear();
    EXPECT_EQ(ulDALDisplaySetAdjustments(inst, kAdjustmentRequestsTv, &payload), c.result) << c.what;
    // Being stored and answering OK are separate: when the TV object answers 3 or 4, the request
    // returns a TV standard code and the new value is kept all the same.
    if (c.stored) {
      DAL_ADJUSTMENT_VALUES after{};
      ulDALDisplayGetAdjustments(inst, kAdjustmentRequestsTv, &after);
      EXPECT_EQ(std::memcmp(reinterpret_cast<UCHAR*>(&after) + c.offset, &c.value, 4), 0) << c.what;
      current = after;
    } else {
      EXPECT_EQ(std::memcmp(before, inst->aDisplays[kAdjustmentRequestsTv].alAdjustments, sizeof before), 0) << c.what;
      // A refused record must not reach any display object, so all values have to be checked
      // before the first one is applied.
      EXPECT_TRUE(K().calls.empty()) << c.what;
    }
  }
}

TEST_F(DalAdjustmentRequests, SetOneAnswersFromTheTvStandard) {
  Init();
  struct Case {
    const char* what;
    ULONG kind;
    LONG value;
    ULONG tvAnswer;
    ULONG result;
  };
  // For kind 15 the TV object's answer picks the result: 1 and 2 give OK, 3 and 4 their own codes,
  // 5 a bad parameter. The value 0x9 lies within the mask but names two standards at once, so it
  // is refused even though the object would answer 1.
  const Case cases[] = {
      {"brightness", 1, 70, 1, DAL_RESULT_OK},
      {"not offered", 3, 1, 1, DAL_RESULT_NOT_SUPPORTED},
      {"17", 17, 1, 1, DAL_RESULT_NOT_SUPPORTED},
      {"off step", 5, 3, 1, DAL_RESULT_BAD_PARAMETER},
      {"standard answers 1", 15, 0x8, 1, DAL_RESULT_OK},
      {"standard answers 2", 15, 0x1, 2, DAL_RESULT_OK},
      {"standard answers 3", 15, 0x8, 3, DAL_RESULT_TV_STANDARD_1},
      {"standard answers 4", 15, 0x1, 4, DAL_RESULT_TV_STANDARD_10},
      {"standard answers 5", 15, 0x8, 5, DAL_RESULT_BAD_PARAMETER},
      {"two standards", 15, 0x9, 1, DAL_RESULT_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SetTvAnswer(c.tvAnswer);
    EXPECT_EQ(ulDALDisplaySetAdjustment(inst, kAdjustmentRequestsTv, c.kind, c.value), c.result) << c.what;
  }
  EXPECT_EQ(inst->aDisplays[kAdjustmentRequestsTv].alAdjustments[0], 70);
  EXPECT_TRUE(inst->aDisplays[kAdjustmentRequestsTv].ulFlags & DAL_DISPLAY_F_ADJUST_CHANGED);
  auto standards = CallsTo("SetTvStandard");
  ASSERT_GE(standards.size(), 4u);
  // The last call carries 0x8 from the case answering 5; had the two-standard value 0x9 been
  // passed on, it would be the last one here.
  EXPECT_EQ(standards.back().args[1], 0x8u);
}

TEST_F(DalAdjustmentRequests, SupportMask) {
  Init();
  EXPECT_EQ(ulDALAdjustmentSupportMask(inst, kAdjustmentRequestsTv), 0x1u | 0x30 | 0x10000 | 0x2000 | 0x4000 | 0x40000 | 0x1000000);
  EXPECT_EQ(ulDALAdjustmentSupportMask(inst, kAdjustmentRequestsLcd), 0u);
  // The timing bits from the option word of an object with timing slots.
  FakeDisplay* crt = nullptr;
  // The option word has to be changed on the live object the layer uses, so it is looked up by
  // name after Init.
  for (auto& d : K().live_displays)
    if (d.name == "KITCRT") crt = &d;
  ASSERT_NE(crt, nullptr);
  inst->aDisplays[kAdjustmentRequestsCrt].pInterface->ulCapsB |= GDO_B_TIMING_ADJUSTMENT;
  crt->timing_options.ulWordA = 0x10;
  // Option 0x10 gives bit 25 and option 0x1000 gives bit 26, matching kinds 25 and 26.
  EXPECT_EQ(ulDALAdjustmentSupportMask(inst, kAdjustmentRequestsCrt), 0x2000000u);
  crt->timing_options.ulWordA = 0x1000;
  EXPECT_EQ(ulDALAdjustmentSupportMask(inst, kAdjustmentRequestsCrt), 0x4000000u);
  // An index outside the three displays used here yields an empty mask.
  EXPECT_EQ(ulDALAdjustmentSupportMask(inst, 7), 0u);
}

}  // namespace

namespace {

// A panel that keeps stored values ("DAL" + its object name) is not driven yet: a client sets its
// brightness through the request, then a mode set lights it. The panel shows the client's brightness and
// keeps it to be saved; the stored values read for its first mode set do not take its place, and the
// other kinds come from them.
TEST(DalAdjustmentRequestsStored, AChangeBeforeThePanelsFirstModeSetOutlivesItsStoredValues) {
  Reset();
  UseCrtLcdTv();
  constexpr ULONG kLcd = 2;
  FakeDisplay& lcd = K().displays[1];
  ASSERT_EQ(lcd.type, DAL_DISPLAY_LCD);
  lcd.caps_a = 0x1 | 0x8;  // brightness and contrast
  lcd.caps_b |= GDO_B_MODE_TIMING;
  lcd.ranges[0] = {50, 0, 100, 5};
  lcd.ranges[3] = {40, 0, 100, 5};
  // Stored values lie in index order with no size word in front: brightness, index 0, at byte 0
  // and contrast, index 3, at byte 12.
  std::vector<UCHAR> stored(128, 0);
  const LONG brightness = 10, contrast = 70;
  std::memcpy(stored.data(), &brightness, 4);
  std::memcpy(stored.data() + 12, &contrast, 4);
  SetBytes("DALKITLCD", stored);
  K().connected = 1u << kLcd;
  Layer layer;
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  // Emptying the mode list leaves the one mode added next as its only entry.
  inst->ulModeCount = 0;
  ASSERT_TRUE(AddModeForEveryDisplay(inst, Mode(1024, 768, 32, 60)));
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  ASSERT_EQ(inst->aDisplays[kLcd].lController, DAL_NO_CONTROLLER);

  RequestExchange x;
  // The payload ends in kind 1 and value 30. 30 is on the step of 5 and differs from both the
  // default 50 and the stored 10, so the final brightness shows which source won.
  ASSERT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{32, DALREQ_DISPLAY_SET_ADJUSTMENT, kLcd, 0}, 0, {0, 1, 30}, 0),
            DAL_RESULT_OK);
  EXPECT_TRUE(CallsTo("SetBrightness", "KITLCD").empty()) << "no controller drives the panel yet";
  // Clearing the log here means that the calls examined below come from the mode set alone.
  K().calls.clear();
  DAL_MODE m = Mode(1024, 768, 32, 60);
  ASSERT_NE(bDALSetViewMode(inst, 0, &m, 0, 1024, 1), 0u);
  ASSERT_EQ(inst->aDisplays[kLcd].lController, 0);
  // The last call counts, since it decides what the panel ends up showing; -1 lies outside both
  // ranges and stands for no call at all.
  auto last = [](const char* slot) {
    auto calls = CallsTo(slot, "KITLCD");
    return calls.empty() ? -1 : static_cast<LONG>(calls.back().args[1]);
  };
  EXPECT_EQ(last("SetBrightness"), 30);
  EXPECT_EQ(last("SetContrast"), contrast);
  EXPECT_EQ(inst->aDisplays[kLcd].alAdjustments[0], 30);
  EXPECT_EQ(inst->aDisplays[kLcd].alAdjustments[3], contrast);
  EXPECT_TRUE(inst->aDisplays[kLcd].ulFlags & DAL_DISPLAY_F_ADJUST_CHANGED);
}

}  // namespace

// The display requests of the override, panel refresh and refresh switching, the custom-mode list and the
// custom timing, sent through the request entry: sizes first, refusals that change nothing, and what the
// objects are asked.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dal/dal_display.h"
#include "dal/dal_display_requests.h"
#include "dal/dal_mode_support.h"
#include "dal/dal_overlay_modes.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace dal_display_requests_test {

// Sends display and adapter requests through a layer initialised on scripted fake displays and a
// fake controller, then checks three things: the result code, the reply words and the calls the
// fakes recorded. The fixture scripts the fakes before it initialises the layer, and Send then
// plays one request at a time. The tests look at both sides of a request: what it left in the
// instance and what reached the display or controller object. Refusals are checked as closely as
// successes, since a refused request must leave the lists and the hardware as they were. Where a
// request reports no reply length, written still holds this constant.
constexpr ULONG kUntouched = 0xDEADBEEF;

// Combines the scripted layer with the request exchange. After each Send the tests read written,
// reply and ReplyWord, so a second Send replaces what the first one answered.
class DalDisplayRequests : public ::testing::Test, public RequestExchange {
 public:
  // The fakes have to be scripted before Initialize, because registration reads their capabilities
  // and records. connector_kind_ is copied into the CRT's record here, so a test that changes it
  // must run SetUp again, while accepts_ can be swapped at any time.
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_PRIMARY_SURFACE;
    K().controller.s |= GCO_S_SET_MODE_EXTENDED | GCO_S_GET_MODE_TIMING;  // modes validated by the controller
    // Answers TRUE for whatever mode is asked, with a timing that carries just the mode's width
    // and height and zeros elsewhere, so the controller never is the reason a mode is turned down.
    K().controller.mode_timing = [](ULONG, const DAL_MODE& m, GCO_CRTC_TIMING* t) {
      *t = GCO_CRTC_TIMING{};
      t->usHDisplay = static_cast<USHORT>(m.ulWidth);
      t->usVDisplay = static_cast<USHORT>(m.ulHeight);
      return TRUE;
    };
    FakeDisplay& lcd = K().displays[1];
    lcd.caps_b |= GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
    lcd.option_caps |= GDO_OPTCAP_SECOND;
    lcd.display_flags |= GDO_DISPLAY_FLAG_EXCLUSIVE;  // refresh switching offered
    // The panel's normal rate is 60 and it lists two others, 40 and 50. The panel refresh test
    // relies on this: 50 is accepted as a listed rate and 55 is refused.
    lcd.refresh = DAL_REFRESH_RECORD{52, 60, 2, {40, 50}};
    FakeDisplay& crt = K().displays[0];
    crt.caps_b |= GDO_B_DISPLAY_OPTION | GDO_B_CUSTOM_MODE;
    crt.option_caps |= GDO_OPTCAP_CUSTOM_MODES;
    crt.connector.ulConnector = 0x11;
    crt.connector.ulConnectorKind = connector_kind_;
    // Captures the fixture and reads accepts_ on each call, so a test can change the object's
    // answer after the layer is up.
    crt.custom_valid = [this](const GDO_CUSTOM_MODE_RECORD& record) { return accepts_(record) ? TRUE : FALSE; };
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    lcd_ = ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD);
    crt_ = ulDALFindDisplayByType(inst, DAL_DISPLAY_CRT);
    ASSERT_NE(lcd_, DAL_NO_DISPLAY);
    // Rules are set on the running instance, so this has to follow Initialize.
    vDALSetRule(inst, DALRULE_CRTSUPPORTSALLMODES, true);  // the CRT takes every custom mode of the tests
  }
  // inputLength and replyLength are declared sizes in bytes and are independent of the payload
  // vector, which lets a test claim one byte less than it supplies. The request header takes 16
  // bytes and the payload follows it, so a custom mode of seven words needs 16 + 28 = 44.
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, ULONG index, std::vector<ULONG> payload = {}) {
    return SendRequest(layer.raw(), DAL_REQUEST{inputLength, code, index, 0}, replyLength, payload, kUntouched);
  }
  // The custom-mode payload: two unread words, width, height, a, b, refresh.
  static std::vector<ULONG> Custom(ULONG w, ULONG h, ULONG a, ULONG b, ULONG r) { return {0, 0, w, h, a, b, r}; }
  DAL_DISPLAY& Lcd() { return inst->aDisplays[lcd_]; }
  DAL_DISPLAY& Crt() { return inst->aDisplays[crt_]; }

  Layer layer;
  DAL_INSTANCE* inst = nullptr;
  ULONG lcd_ = 0, crt_ = 0;
  ULONG connector_kind_ = 7;  // the CRT's connector record, third word
  std::function<bool(const GDO_CUSTOM_MODE_RECORD&)> accepts_ = [](const GDO_CUSTOM_MODE_RECORD&) { return true; };
};

// ---- custom modes ----
TEST_F(DalDisplayRequests, CustomModesAddGetDeleteAndTheirRefusals) {
  // One request and the state expected after it. The count is compared with the CRT's list after
  // each step, including the steps sent to the LCD or to an unregistered display, which must leave
  // the CRT's list alone.
  struct Step {
    const char* what;
    ULONG code, input, reply, display;
    std::vector<ULONG> payload;
    ULONG result, written, count;  // the LCD's entry count afterwards
  };
  const ULONG add = DALREQ_DISPLAY_ADD_CUSTOM_MODE, get = DALREQ_DISPLAY_GET_CUSTOM_MODE;
  const ULONG del = DALREQ_DISPLAY_DELETE_CUSTOM_MODE, check = DALREQ_DISPLAY_VALIDATE_CUSTOM_MODE;
  // The order matters, as each step starts from the list the steps before it left. After 800x600
  // and 640x480 are added the valid indices are 0 and 1, so index 2 answers 3 and index 1 returns
  // the second entry. Deleting index 0 twice works because the remaining entry moves down to index
  // 0. The answers seen here are 4 for a short request, 5 for a short reply, 6 for a duplicate or
  // unregistered display, 2 for no support and 3 for an index past the end.
  const Step steps[] = {
      {"add one byte short", add, 43, 0, crt_, Custom(800, 600, 1, 2, 60), 4, kUntouched, 0},
      {"validate one byte short", check, 43, 0, crt_, Custom(800, 600, 1, 2, 60), 4, kUntouched, 0},
      {"add to an unregistered display", add, 44, 0, 6, Custom(800, 600, 1, 2, 60), 6, kUntouched, 0},
      {"add where the object has no custom modes", add, 44, 0, lcd_, Custom(800, 600, 1, 2, 60), 2, kUntouched, 0},
      {"validate", check, 44, 0, crt_, Custom(800, 600, 1, 2, 60), 0, kUntouched, 0},
      {"add", add, 44, 0, crt_, Custom(800, 600, 1, 2, 60), 0, kUntouched, 1},
      {"add the same again", add, 44, 0, crt_, Custom(800, 600, 1, 2, 60), 6, kUntouched, 1},
      {"add a second", add, 44, 0, crt_, Custom(640, 480, 1, 3, 75), 0, kUntouched, 2},
      {"get, reply one byte short: nothing reported written", get, 20, 67, crt_, {0}, 5, kUntouched, 2},
      {"get without its index word", get, 19, 68, crt_, {0}, 4, kUntouched, 2},
      {"get beyond the entries", get, 20, 68, crt_, {2}, 3, kUntouched, 2},
      {"get where the object has no custom modes", get, 20, 68, lcd_, {0}, 2, kUntouched, 2},
      {"get", get, 20, 68, crt_, {1}, 0, 68, 2},
      {"delete without its index word", del, 19, 0, crt_, {0}, 4, kUntouched, 2},
      {"delete beyond the entries", del, 20, 0, crt_, {2}, 3, kUntouched, 2},
      {"delete the first", del, 20, 0, crt_, {0}, 0, kUntouched, 1},
      {"delete the only one", del, 20, 0, crt_, {0}, 0, kUntouched, 0},
      {"get from an empty list", get, 20, 68, crt_, {0}, 3, kUntouched, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Takes a byte copy of the whole array, including the slots past the count, so that a refused
    // request that wrote beyond the entries is noticed as well.
    const std::vector<UCHAR> before(reinterpret_cast<UCHAR*>(Crt().aCustomModes),
                                    reinterpret_cast<UCHAR*>(Crt().aCustomModes) + sizeof Crt().aCustomModes);
    EXPECT_EQ(Send(s.code, s.input, s.reply, s.display, s.payload), s.result);
    EXPECT_EQ(written, s.written);
    EXPECT_EQ(Crt().ulCustomModeCount, s.count);
    // Only refusals are held against the copy, since a successful add or delete has to change the
    // list.
    if (s.result != 0) {
      EXPECT_EQ(std::memcmp(before.data(), Crt().aCustomModes, before.size()), 0) << "a refusal changed the list";
    }
  }
  // The list is kept zero beyond its entries: deleting the only one leaves ten zero entries.
  const DAL_CUSTOM_MODE zero[DAL_CUSTOM_MODES] = {};
  EXPECT_EQ(std::memcmp(Crt().aCustomModes, zero, sizeof zero), 0);
  // The mark outlasts the deletion of the last entry: an emptied list is a change too.
  EXPECT_TRUE(Crt().ulFlags & DAL_DISPLAY_F_CUSTOM_CHANGED);
}

// The reply holds its size at +0, the object's verdict at +4 and the five stored fields from +8.
// The verdict is asked for anew on each get and is not remembered from the add, so the same entry
// can read 1 and later 0.
TEST_F(DalDisplayRequests, GetCustomModeReportsTheEntryAndWhetherTheObjectTakesIt) {
  ASSERT_EQ(Send(DALREQ_DISPLAY_ADD_CUSTOM_MODE, 44, 0, crt_, Custom(1024, 768, 7, 9, 30)), 0u);
  for (const bool accepts : {true, false}) {
    SCOPED_TRACE(accepts);
    // The entry was added while the object still accepted it. Switching the answer afterwards
    // shows that a mode the object now refuses is still reported, with 0 at +4.
    accepts_ = [accepts](const GDO_CUSTOM_MODE_RECORD&) { return accepts; };
    // Drops the calls of the add and of the previous round, so that the count of one below belongs
    // to this get alone.
    K().calls.clear();
    ASSERT_EQ(Send(DALREQ_DISPLAY_GET_CUSTOM_MODE, 20, 68, crt_, {0}), 0u);
    EXPECT_EQ(ReplyWord(0), 68u);
    EXPECT_EQ(ReplyWord(4), accepts ? 1u : 0u);
    const ULONG fields[] = {1024, 768, 7, 9, 30};
    for (ULONG k = 0; k < 5; ++k) EXPECT_EQ(ReplyWord(8 + 4 * k), fields[k]) << k;
    // Argument 0 is the handle, so the record's word at offset 4 * k is args[1 + k]: the width at
    // +8 is args[3] and the refresh at +24 is args[7].
    const auto asked = CallsTo("IsCustomModeValid");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].args[3], 1024u);  // the reply's first 28 bytes: width at +8
    EXPECT_EQ(asked[0].args[7], 30u);    // refresh at +24
  }
}

// Validate and add give the same answer, 6, for a mode the object turns down, and the refused add
// neither counts an entry nor marks the list as changed.
TEST_F(DalDisplayRequests, ACustomModeTheObjectRefusesIsNotAdded) {
  accepts_ = [](const GDO_CUSTOM_MODE_RECORD& r) { return r.ulWidth != 800; };
  EXPECT_EQ(Send(DALREQ_DISPLAY_VALIDATE_CUSTOM_MODE, 44, 0, crt_, Custom(800, 600, 1, 2, 60)), 6u);
  EXPECT_EQ(Send(DALREQ_DISPLAY_ADD_CUSTOM_MODE, 44, 0, crt_, Custom(800, 600, 1, 2, 60)), 6u);
  EXPECT_EQ(Crt().ulCustomModeCount, 0u);
  EXPECT_FALSE(Crt().ulFlags & DAL_DISPLAY_F_CUSTOM_CHANGED);
}

// ---- custom timing ----
// The request: +20 flags, +24 depth kind, +28 pitch word, +32 start word, +36 surface, +40/+41 bytes, +42 timing.
std::vector<ULONG> TimingPayload(ULONG flags, ULONG depth, ULONG pitch, const GCO_CRTC_TIMING& t) {
  // The payload proper is 66 bytes, which with the 16-byte header makes the 82 the request must
  // declare. Two bytes of padding bring it to 68, so it divides into 17 whole words.
  std::vector<UCHAR> bytes(66 + 2, 0);
  // Offsets here count from the start of the payload, 16 less than the request offsets listed
  // above: the flags at +20 go to 4 and the surface at +36 goes to 20.
  auto put = [&](ULONG at, ULONG v) { std::memcpy(bytes.data() + at, &v, 4); };
  put(4, flags);
  put(8, depth);
  put(12, pitch);
  put(16, 0x40000);
  put(20, 0x123000);
  bytes[24] = 5;
  bytes[25] = 6;
  // The timing starts at 26, which is not a multiple of four, so the payload is assembled as bytes
  // first and turned into words afterwards.
  std::memcpy(bytes.data() + 26, &t, sizeof t);
  std::vector<ULONG> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), 4 * words.size());
  return words;
}
// A 1024x768 timing at 60 Hz. The clock counts units of 10 kHz: 6500 * 10000 / (1344 * 806) =
// 65,000,000 / 1,083,264, which is just over 60. Passing 0 gives the case without a pixel clock.
GCO_CRTC_TIMING Timing1024(USHORT clock = 6500) {
  GCO_CRTC_TIMING t{};
  t.usHTotal = 1344, t.usHDisplay = 1024, t.usHSyncStart = 1048, t.usHSyncWidth = 136;
  t.usVTotal = 806, t.usVDisplay = 768, t.usVSyncStart = 771, t.usVSyncWidth = 6, t.usPixelClock = clock;
  return t;
}

// The refresh is rounded to the nearest whole number. The second timing gives 655,350,000 / (2000
// * 1000) = 327.675 and must read 328, while the standard one gives 60.004 and must read 60.
TEST_F(DalDisplayRequests, CustomTimingRefreshIsComputedWithoutWrapping) {
  const GCO_CRTC_TIMING standard = Timing1024();
  EXPECT_EQ(ulDALTimingRefresh(&standard), 60u);
  GCO_CRTC_TIMING fast = Timing1024(65535);  // 655 MHz: the product passes 2^32
  fast.usHTotal = 2000, fast.usVTotal = 1000;
  EXPECT_EQ(ulDALTimingRefresh(&fast), 328u);
}

TEST_F(DalDisplayRequests, CustomTimingProgramsControllerZerosDfp) {
  // Controller 0 drives the DFP of display slot 1.
  DAL_CONTROLLER& ctl = inst->aControllers[0];
  // This record is laid over the programming words of display slot 1. Its type and product have to
  // turn up again in record 1 of the SetModeExtended call, which shows where the request gets
  // them.
  GCO_DISPLAY_ENTRY rec{};
  rec.ulDisplay = 1;
  rec.ulDisplayType = DAL_DISPLAY_DFP;
  rec.ulProduct = 0x1234;
  // types and views become the controller's display types and the number of enabled views before
  // the request is sent. Together with depth, pitch and timing they spoil one condition at a time,
  // and the last two cases spoil none.
  struct Case {
    const char* what;
    ULONG input, types, views, depth, pitch;
    GCO_CRTC_TIMING timing;
    ULONG h_clear;  // capability H bits taken away
    ULONG result;
  } cases[] = {
      {"one byte short", 81, DAL_DISPLAY_DFP, 1, 2, 4096, Timing1024(), 0, 4},
      {"depth kind 3", 82, DAL_DISPLAY_DFP, 1, 3, 4096, Timing1024(), 0, 6},
      {"pitch word 0", 82, DAL_DISPLAY_DFP, 1, 2, 0, Timing1024(), 0, 6},
      {"no pixel clock", 82, DAL_DISPLAY_DFP, 1, 2, 4096, Timing1024(0), 0, 6},
      {"two views enabled", 82, DAL_DISPLAY_DFP, 2, 2, 4096, Timing1024(), 0, 7},
      {"controller 0 drives a CRT", 82, DAL_DISPLAY_CRT, 1, 2, 4096, Timing1024(), 0, 7},
      {"controller 0 drives a DFP and a CRT", 82, DAL_DISPLAY_DFP | DAL_DISPLAY_CRT, 1, 2, 4096, Timing1024(), 0, 7},
      {"no primary surface slot", 82, DAL_DISPLAY_DFP, 1, 2, 4096, Timing1024(), GCO_H_PRIMARY_SURFACE, 2},
      {"24 bits per pixel", 82, DAL_DISPLAY_DFP, 1, 1, 4096, Timing1024(), 0, 0},
      {"32 bits per pixel", 82, DAL_DISPLAY_DFP, 1, 2, 4096, Timing1024(), 0, 0},
  };
  // Keeps the full capability word, so that a case that takes a bit away does not take it from the
  // cases after it.
  const ULONG h = ctl.pInterface->ulCapsH;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Planted again for each case, so no case depends on what an earlier request left in these
    // words.
    std::memcpy(inst->aDisplays[1].aulProgramming, &rec, sizeof rec);
    ctl.ulDisplayTypes = c.types;
    inst->ulEnabledViews = c.views;
    ctl.pInterface->ulCapsH = h & ~c.h_clear;
    K().calls.clear();
    EXPECT_EQ(Send(DALREQ_ADAPTER_SET_CUSTOM_TIMING, c.input, 0, 0, TimingPayload(0x3, c.depth, c.pitch, c.timing)),
              c.result);
    const auto set = CallsTo("SetModeExtended");
    const auto surface = CallsTo("SetPrimarySurface");
    // A refused request must not have started anything: no mode set, no surface change and no
    // event, whichever condition failed.
    if (c.result) {
      EXPECT_TRUE(set.empty() && surface.empty() && CallsTo("SetEvent").empty());
      continue;
    }
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(set.size(), 1u);
    // {handle, controller, start, pitch, types, width, height, the seven records}
    EXPECT_EQ(set[0].args[1], 0u);
    EXPECT_EQ(set[0].args[2], 0x40000u);
    EXPECT_EQ(set[0].args[3], c.pitch);
    EXPECT_EQ(set[0].args[4], DAL_DISPLAY_DFP);
    EXPECT_EQ(set[0].args[5], 1024u);
    EXPECT_EQ(set[0].args[6], 768u);
    // The seven arguments before the records are skipped. What follows is read as records of 13
    // words each, so record n starts at 13 * n.
    std::vector<ULONG> records(set[0].args.begin() + 7, set[0].args.end());
    // Record 0 belongs to display slot 0, which this controller does not drive here, so the
    // request must leave it zero.
    for (ULONG k = 0; k < 13; ++k) EXPECT_EQ(records[k], 0u) << "record 0 stays zero";
    EXPECT_EQ(records[13 + 1], DAL_DISPLAY_DFP);
    EXPECT_EQ(records[13 + 2], GCO_PREPARED_TIMING_MARK);
    EXPECT_EQ(records[13 + 3], 0x1234u);
    GCO_CRTC_TIMING given;
    // The timing fills the last eight words of record 1: 13 + 5 = 18 up to 13 + 12 = 25. The words
    // are narrowed from the recorded arguments and put back together so the timing can be compared
    // byte by byte.
    const ULONG timingWords[8] = {static_cast<ULONG>(records[18]), static_cast<ULONG>(records[19]),
                                  static_cast<ULONG>(records[20]), static_cast<ULONG>(records[21]),
                                  static_cast<ULONG>(records[22]), static_cast<ULONG>(records[23]),
                                  static_cast<ULONG>(records[24]), static_cast<ULONG>(records[25])};
    std::memcpy(&given, timingWords, sizeof given);
    // The caller's timing has to arrive unaltered, sync positions and pixel clock included.
    EXPECT_EQ(std::memcmp(&given, &c.timing, sizeof given), 0);
    EXPECT_EQ(CallsTo("SetEvent").size(), 1u);
    // Of the values below, the surface and the bytes 5 and 6 come from the request. The 60 is not
    // in it: it is the refresh worked out from the timing.
    ASSERT_EQ(surface.size(), 1u);
    // {handle, surface, refresh, byte, byte, flag}
    const std::vector<ULONG_PTR> expected{0x123000, 60, 5, 6, 1};
    EXPECT_EQ(std::vector<ULONG_PTR>(surface[0].args.begin() + 1, surface[0].args.end()), expected);
  }
}

// ---- panel refresh ----
TEST_F(DalDisplayRequests, PanelRefreshRatesAndSwitching) {
  Lcd().ulFlags |= DAL_DISPLAY_F_ACTIVE;
  ASSERT_EQ(Send(DALREQ_DISPLAY_GET_REFRESH_RATES, 16, 48, lcd_), 0u);
  // The reply starts with its own size, the normal rate and the number of listed rates, followed
  // by the rates 40 and 50. The unused rate words after them read zero.
  const ULONG rates[] = {48, 60, 2, 40, 50, 0, 0, 1};
  for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(ReplyWord(4 * k), rates[k]) << k;
  // The CRT fake has no refresh slots, so the same request answers 7 there.
  EXPECT_EQ(Send(DALREQ_DISPLAY_GET_REFRESH_RATES, 16, 48, crt_), 7u);

  // reduced, options and requested are the state after the step. They carry over from step to
  // step: 50 stays the reduced rate while switching goes on and off, and it is the step that sends
  // 60 that puts it back.
  struct Step {
    const char* what;
    ULONG code, input;
    std::vector<ULONG> payload;
    ULONG result, reduced, options;
    bool requested;
  } steps[] = {
      {"rate, size word 15", DALREQ_DISPLAY_SET_REFRESH_RATE, 32, {15, 50}, 4, 60, 0, false},
      {"rate the panel does not list", DALREQ_DISPLAY_SET_REFRESH_RATE, 32, {16, 55}, 6, 60, 0, false},
      {"rate one byte short", DALREQ_DISPLAY_SET_REFRESH_RATE, 31, {16, 50}, 4, 60, 0, false},
      {"reduced rate", DALREQ_DISPLAY_SET_REFRESH_RATE, 32, {16, 50}, 0, 50, 0, true},
      {"switching on", DALREQ_DISPLAY_SET_REFRESH_SWITCHING, 32, {16, 0, 0}, 0, 50, DAL_OPTION_SECOND, true},
      {"switching off", DALREQ_DISPLAY_SET_REFRESH_SWITCHING, 32, {16, 0, 1}, 0, 50, 0, false},
      {"normal rate", DALREQ_DISPLAY_SET_REFRESH_RATE, 32, {16, 60}, 0, 60, 0, false},
  };
  // A panel without a controller cannot run a reduced rate: 7, the rate and the request kept for later.
  K().calls.clear();
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_REFRESH_RATE, 32, 0, lcd_, {16, 50}), 7u);
  EXPECT_EQ(Lcd().aulRefresh[DAL_REFRESH_REDUCED], 50u);
  EXPECT_TRUE(Lcd().ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED);
  // The rate was remembered, but the panel object must not have been asked to change it.
  EXPECT_TRUE(CallsTo("SetRefreshRate").empty());
  // Undoes what the refused request kept, because the first three steps of the table expect 60 and
  // no pending request.
  Lcd().aulRefresh[DAL_REFRESH_REDUCED] = 60;
  Lcd().ulFlags &= ~DAL_DISPLAY_F_REDUCED_REQUESTED;
  // The panel alone on controller 1.
  Lcd().lController = 1;
  // Both directions of the link are set, the display's controller and the controller's display
  // mask, so that the two agree as they would after a mode set.
  inst->aControllers[1].ulDisplayMask = 1u << lcd_;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Send(s.code, s.input, 0, lcd_, s.payload), s.result);
    EXPECT_EQ(Lcd().aulRefresh[DAL_REFRESH_REDUCED], s.reduced);
    EXPECT_EQ(Lcd().ulOptions & DAL_OPTION_SECOND, s.options);
    EXPECT_EQ((Lcd().ulFlags & DAL_DISPLAY_F_REDUCED_REQUESTED) != 0, s.requested);
  }
  // The last switching step sent 1 in its third payload word, which turns switching off. The word
  // at +8 reports that same 1.
  ASSERT_EQ(Send(DALREQ_DISPLAY_GET_REFRESH_SWITCHING, 16, 16, lcd_), 0u);
  EXPECT_EQ(ReplyWord(0), 16u);
  EXPECT_EQ(ReplyWord(8), 1u);  // offered and switched off

  // A panel without switching answers 0 and keeps its options.
  Lcd().pInterface->ulDisplayFlags &= ~GDO_DISPLAY_FLAG_EXCLUSIVE;
  // Payload word 0 would turn switching on, yet the option stays clear because the display no
  // longer offers it. The answer is still success.
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_REFRESH_SWITCHING, 32, 0, lcd_, {16, 0, 0}), 0u);
  EXPECT_EQ(Lcd().ulOptions & DAL_OPTION_SECOND, 0u);
  // An output that is off: 7, the current refresh word zero.
  Lcd().ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
  EXPECT_EQ(Send(DALREQ_DISPLAY_GET_REFRESH_RATE, 16, 16, lcd_), 7u);
  EXPECT_EQ(ReplyWord(4), 0u);
  // With the output off a listed rate is refused as well, with the same 7 as for a panel without a
  // controller.
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_REFRESH_RATE, 32, 0, lcd_, {16, 50}), 7u);
}

// ---- monitor-limit override ----
TEST_F(DalDisplayRequests, OverrideStoresTheLimitsOnceAndRefusesComponentVideo) {
  // Gives each display a maximum mode, so that a reset to zero can be told from a value that was
  // never filled in.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) inst->aDisplays[i].MaxMode = Mode(1600, 1200, 32, 85);
  DAL_DISPLAY& crt = inst->aDisplays[crt_];
  // The request itself has its full 48 bytes. It is the size word at the start of the payload, 31
  // in place of 32, that makes it answer 4 before any limit is stored.
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {31, 1, 1280, 1024, 75}), 4u);
  EXPECT_EQ(crt.RegistryMonitor.ulMaxWidth, 0u);
  ASSERT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {32, 1, 1280, 1024, 75}), 0u);
  EXPECT_EQ(crt.RegistryMonitor.ulMaxWidth, 1280u);
  EXPECT_EQ(crt.RegistryMonitor.ulMaxRefresh, 75u);
  EXPECT_TRUE(crt.ulFlags & DAL_DISPLAY_F_REGISTRY_MONITOR);
  // A changed limit on the CRT clears the maximum mode of each display, not just that of the CRT.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) EXPECT_EQ(inst->aDisplays[i].MaxMode.ulWidth, 0u) << i;
  // The same limits again change nothing.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) inst->aDisplays[i].MaxMode = Mode(1600, 1200, 32, 85);
  ASSERT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {32, 1, 1280, 1024, 75}), 0u);
  // Had the repeated request been treated as a change, these widths would read 0 again.
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) EXPECT_EQ(inst->aDisplays[i].MaxMode.ulWidth, 1600u) << i;
  // Off: the record's limit goes, the maximum modes are worked out again.
  ASSERT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {32, 0, 1280, 1024, 75}), 0u);
  // Turning the override off clears the requirement and the flag but leaves the limit words in
  // place, which is why the width still reads 1280 at the end of this test.
  EXPECT_EQ(crt.RegistryMonitor.ulRequired, 0u);
  EXPECT_FALSE(crt.ulFlags & DAL_DISPLAY_F_REGISTRY_MONITOR);
  // A component-video output takes no override.
  const ULONG type = crt.pInterface->ulDisplayType;
  crt.pInterface->ulDisplayType = DAL_DISPLAY_CV;
  EXPECT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {32, 1, 800, 600, 60}), 2u);
  // Put back at once, since the interface record belongs to the display for as long as the layer
  // lives.
  crt.pInterface->ulDisplayType = type;
  EXPECT_EQ(crt.RegistryMonitor.ulMaxWidth, 1280u);
}

// An override is marked for saving: the pending service hands the display's 776-byte monitor record out
// under "DAL" + name + "_Info", and the next start takes the limits from it; a record of another size, or
// an override without its limits, is not the layer's and leaves the monitor's own limits.
TEST_F(DalDisplayRequests, AnOverrideSurvivesARestartThroughItsInfoItem) {
  ASSERT_EQ(Send(DALREQ_DISPLAY_SET_OVERRIDE, 48, 0, crt_, {32, 1, 1280, 1024, 75}), 0u);
  std::vector<std::string> names;
  // Each request hands out one pending item until the service stops answering OK. The bound of 64
  // names ends the loop should an item never be taken off the list.
  while (Send(DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 16, 1288, 0) == DAL_RESULT_OK && names.size() < 64) {
    const char* name = reinterpret_cast<const char*>(reply.data() + 4);
    names.emplace_back(name);
    // Plays the part of the caller that saves the item. The reply has the name at +4, the data
    // length at +260 and the data from +264, and 264 + 1024 gives the 1288 bytes asked for.
    ASSERT_TRUE(bMPWriteRegistryValue(MiniportHandle(), name, reply.data() + 264, ReplyWord(260)));
  }
  // The item must come up exactly once. A second time would mean that handing it out did not clear
  // its mark.
  ASSERT_EQ(std::count(names.begin(), names.end(), std::string("DALKITCRT_Info")), 1);
  ASSERT_EQ(K().registry["DALKITCRT_Info"].size(), sizeof(DAL_INF_MONITOR));
  const std::vector<UCHAR> saved = K().registry["DALKITCRT_Info"];

  // Starts another layer on the same fake registry, which stands for the next start of the driver.
  // The layer is returned as an owner because the instance the callers look into lives inside it.
  auto restart = [&](const char* what) {
    SCOPED_TRACE(what);
    auto again = std::make_unique<Layer>();
    EXPECT_TRUE(again->Initialize());
    return again;
  };
  {
    auto again = restart("saved record");
    DAL_INSTANCE* next = again->inst();
    const DAL_DISPLAY& d = next->aDisplays[crt_];
    EXPECT_EQ(d.RegistryMonitor.ulRequired, 1u);
    EXPECT_EQ(d.RegistryMonitor.ulMaxWidth, 1280u);
    EXPECT_EQ(d.RegistryMonitor.ulMaxHeight, 1024u);
    EXPECT_EQ(d.RegistryMonitor.ulMaxRefresh, 75u);
    EXPECT_TRUE(d.ulFlags & DAL_DISPLAY_F_REGISTRY_MONITOR);
    // The limits decide what the CRT shows.
    const DAL_MODE at75 = Mode(1280, 1024, 32, 75), at85 = Mode(1280, 1024, 32, 85), larger = Mode(1600, 1200, 32, 60);
    EXPECT_TRUE(bDALIsModeSupportedByDisplay(next, crt_, &at75, 0));
    EXPECT_FALSE(bDALIsModeSupportedByDisplay(next, crt_, &at85, 0));
    EXPECT_FALSE(bDALIsModeSupportedByDisplay(next, crt_, &larger, 0));
    // Nothing was changed by the start: no item of the display is pending.
    EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_INF_CHANGED);
  }
  // Both damaged records are made from the good one, so each differs from it in a single respect:
  // the length, or the three limit words at the front.
  std::vector<UCHAR> shorter(saved.begin(), saved.end() - 1);
  std::vector<UCHAR> noLimits = saved;
  std::memset(noLimits.data(), 0, 12);  // maximum width, height and refresh
  for (const auto& [what, bad] : {std::pair{"one byte short", shorter}, std::pair{"no limits", noLimits}}) {
    K().registry["DALKITCRT_Info"] = bad;
    auto again = restart(what);
    const DAL_DISPLAY& d = again->inst()->aDisplays[crt_];
    EXPECT_EQ(d.RegistryMonitor.ulRequired, 0u) << what;
    EXPECT_FALSE(d.ulFlags & DAL_DISPLAY_F_REGISTRY_MONITOR) << what;
  }
}

// ---- device information and device data ----
TEST_F(DalDisplayRequests, DeviceDataKindsOnACrt) {
  DAL_DISPLAY& crt = Crt();
  crt.ulFlags &= ~DAL_DISPLAY_F_ACTIVE;
  // on decides whether the output is active when the request is sent. Each refused step leaves the
  // value at 0, and the last step shows that the same payload is stored once its conditions hold.
  struct Step {
    const char* what;
    ULONG input;
    std::vector<ULONG> payload;
    bool on;
    ULONG result, value;
    bool changed;
  } steps[] = {
      {"size word 31", 48, {31, 7, 5}, true, 4, 0, false},
      {"one byte short", 47, {32, 7, 5}, true, 4, 0, false},
      {"kind 0", 48, {32, 0, 5}, true, 6, 0, false},
      {"kind 3", 48, {32, 3, 5}, true, 6, 0, false},
      {"kind 4", 48, {32, 4, 5}, true, 6, 0, false},
      {"kind 8", 48, {32, 8, 5}, true, 6, 0, false},
      {"kind 1 without the object's device data", 48, {32, 1, 5}, true, 6, 0, false},
      {"kind 7 with the output off", 48, {32, 7, 5}, false, 6, 0, false},
      {"kind 5 without its option capability", 48, {32, 5, 1}, true, 7, 0, false},
      {"kind 6 on connector kind 7", 48, {32, 6, 2}, true, 6, 0, false},
      {"kind 7", 48, {32, 7, 5}, true, 0, 5, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step starts from a known state: the change mark cleared, the output on or off as the
    // step asks, and below it the value and the detection marks cleared.
    crt.ulFlags =
        (crt.ulFlags & ~(DAL_DISPLAY_F_ACTIVE | DAL_DISPLAY_F_DEVICE_DATA_CHANGED)) | (s.on ? DAL_DISPLAY_F_ACTIVE : 0);
    crt.aulDeviceData[DAL_DEVICE_DATA_VALUE] = 0;
    inst->ulStateFlags &= ~(DAL_STATE_DETECTING | DAL_STATE_DISPLAYS_CHANGED);
    EXPECT_EQ(Send(DALREQ_DISPLAY_SET_DEVICE_DATA, s.input, 0, crt_, s.payload), s.result);
    EXPECT_EQ(crt.aulDeviceData[DAL_DEVICE_DATA_VALUE], s.value);
    EXPECT_EQ((crt.ulFlags & DAL_DISPLAY_F_DEVICE_DATA_CHANGED) != 0, s.changed);
    EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_DETECTING) << "the detection mark is put back";
  }
  // The device information of a CRT: the connector record's first word, its kind 7 reported as 6, the
  // CRT-or-DFP flag with capability 3 and the device-data value.
  crt.aulDeviceData[DAL_DEVICE_DATA_VALUE] = 5;
  EXPECT_EQ(Send(DALREQ_DISPLAY_GET_DEVICE_INFO, 16, 95, crt_), 5u);
  // A reply that is one byte short answers 5 but still reports the 96 bytes needed. The
  // custom-mode get differs here, as it reports nothing in the same situation.
  EXPECT_EQ(written, 96u);
  ASSERT_EQ(Send(DALREQ_DISPLAY_GET_DEVICE_INFO, 16, 96, crt_), 0u);
  const ULONG info[] = {96, 0x11, 6, 3, 0x20, 0, 5, 0, 0};
  for (ULONG k = 0; k < 9; ++k) EXPECT_EQ(ReplyWord(4 * k), info[k]) << k;
}

TEST_F(DalDisplayRequests, ConnectorKindsAsDeviceInformationReportsThem) {
  // 1-5 as they are, 6 and 7 swapped, anything else 0; kind 6 of the set needs kind 5 or 6.
  const struct {
    // raw is what the object's record holds and reported is what the reply shows. The set goes by
    // the raw kind: raw 6 is reported as 7 and accepted, raw 7 is reported as 6 and refused.
    ULONG raw, reported, lineModeResult;
  } kinds[] = {{1, 1, 6}, {5, 5, 0}, {6, 7, 0}, {7, 6, 6}, {8, 0, 6}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.raw);
    // The connector record is read while the layer registers its displays, so the fixture is taken
    // down and built again for each kind.
    TearDown();
    connector_kind_ = k.raw;
    SetUp();
    Crt().ulFlags |= DAL_DISPLAY_F_ACTIVE;
    ASSERT_EQ(Send(DALREQ_DISPLAY_GET_DEVICE_INFO, 16, 96, crt_), 0u);
    EXPECT_EQ(ReplyWord(8), k.reported);
    EXPECT_EQ(Send(DALREQ_DISPLAY_SET_DEVICE_DATA, 48, 0, crt_, {32, 6, 7}), k.lineModeResult);
    // The value 7 is stored as 3, its two low bits, and a refused set leaves the word at 0.
    EXPECT_EQ(Crt().aulDeviceData[DAL_DEVICE_DATA_LINE_MODE], k.lineModeResult ? 0u : 3u);
  }
}

// ---- the proposed mode ----
TEST_F(DalDisplayRequests, ProposedModeOfOneDisplay) {
  const ULONG tv = ulDALFindDisplayByType(inst, DAL_DISPLAY_TV);
  Lcd().MaxMode = Mode(1400, 1050, 32, 60);
  // The TV's maximum mode has neither depth nor refresh, which the proposed mode must fill in as
  // 32 bits and 60 Hz.
  inst->aDisplays[tv].MaxMode = Mode(800, 600, 0, 0);
  struct Case {
    const char* what;
    // One display mask for each controller. The second case puts the CRT on controller 1 to show
    // that either mask is looked at.
    ULONG masks[2];
    bool small;
    DAL_MODE mode;
  } cases[] = {
      {"a CRT without identification", {1u << crt_, 0}, false, Mode(1024, 768, 32, 60)},
      {"... under the 800x600 rule", {0, 1u << crt_}, true, Mode(800, 600, 32, 60)},
      {"a panel: its maximum mode", {1u << lcd_, 0}, false, Mode(1400, 1050, 32, 60)},
      {"a maximum mode without depth or refresh", {1u << tv, 0}, false, Mode(800, 600, 32, 60)},
      {"no display", {0, 0}, false, Mode(1024, 768, 32, 60)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set or cleared for each case, so the rule does not leak from the second case into those
    // after it.
    vDALSetRule(inst, DAL_RULE{0, 0x40000000}, c.small);
    DAL_MODE got{};
    EXPECT_TRUE(bDALGetProposedMode(inst, c.masks, &got));
    EXPECT_EQ(got.ulWidth, c.mode.ulWidth);
    EXPECT_EQ(got.ulHeight, c.mode.ulHeight);
    EXPECT_EQ(got.ulBitsPerPixel, c.mode.ulBitsPerPixel);
    EXPECT_EQ(got.ulRefreshRate, c.mode.ulRefreshRate);
  }
  // With an EDID the monitor's preferred mode.
  GiveEdid(inst, crt_, StandardEdid(1280, 1024, 75));
  const ULONG masks[2] = {1u << crt_, 0};
  DAL_MODE got{};
  bDALGetProposedMode(inst, masks, &got);
  // Compared with the mode the layer itself read from the EDID, so the test does not depend on how
  // the refresh was rounded.
  EXPECT_EQ(got.ulWidth, Crt().MonitorInfo.PreferredMode.ulWidth);
  EXPECT_EQ(got.ulHeight, 1024u);
}

// The table is replaced by five known rows, and the index found is checked under three conditions:
// a CRT without identification, a CRT with an EDID, and the rule that lets the priority display's
// EDID decide.
TEST_F(DalDisplayRequests, ProposedModeOfSeveralDisplaysWalksTheTable) {
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  ASSERT_NE(table, nullptr);
  const ULONG crt = 1u << crt_, lcd = 1u << lcd_, both = crt | lcd;
  const struct {
    DAL_MODE mode;
    ULONG mask;
  } rows[] = {
      {Mode(1280, 1024, 32, 60), both}, {Mode(1024, 768, 32, 90), both}, {Mode(1024, 768, 32, 60), crt},
      {Mode(1024, 768, 32, 75), both},  {Mode(640, 480, 32, 60), both},
  };
  // Forgets the modes built at the start. The rows are then written from index 0, so a row's
  // position in the array is the index the search returns.
  inst->ulModeCount = 0;
  for (const auto& r : rows) {
    DAL_MODE_ENTRY e{};
    e.Mode = r.mode;
    e.aulDisplayMask[0] = r.mask;
    table[inst->ulModeCount++] = e;
  }
  // The CRT without identification: the first size within 1024x768 that both show, at its first refresh
  // below 86 that one of them shows.
  EXPECT_EQ(ulDALFindProposedModeIndex(inst, both), 2u);
  // With an EDID the first size both show.
  GiveEdid(inst, crt_, StandardEdid(1280, 1024, 75));
  EXPECT_EQ(ulDALFindProposedModeIndex(inst, both), 0u);
  const ULONG masks[2] = {crt, lcd};
  DAL_MODE got{};
  bDALGetProposedMode(inst, masks, &got);
  EXPECT_EQ(got.ulWidth, 1280u);
  // Under the rule the priority display's EDID decides: a CRT whose monitor stops at 1024x768 passes the
  // larger size over, and every later entry is a candidate of its own.
  GiveEdid(inst, crt_, StandardEdid(1024, 768, 60));
  vDALSetRule(inst, DAL_RULE{4, 0x20000}, true);
  // Checks the premise first: unless this EDID really refuses 1280x1024, the search below would
  // prove nothing about the rule.
  ASSERT_FALSE(bDALEdidSupportsMode(inst, &Crt().Edid, &Crt().MonitorInfo, DAL_DISPLAY_CRT, &rows[0].mode));
  const ULONG byEdid = ulDALFindProposedModeIndex(inst, both);
  ASSERT_LT(byEdid, inst->ulModeCount);
  EXPECT_EQ(table[byEdid].Mode.ulWidth, 1024u);
  EXPECT_LT(table[byEdid].Mode.ulRefreshRate, 86u);
  vDALSetRule(inst, DAL_RULE{4, 0x20000}, false);
  // A mask that no entry holds whole: the entry count.
  const ULONG tv = ulDALFindDisplayByType(inst, DAL_DISPLAY_TV);
  // No row names the TV, so no entry covers the mask, and the count of 5 serves as the answer for
  // nothing found.
  EXPECT_EQ(ulDALFindProposedModeIndex(inst, both | (1u << tv)), inst->ulModeCount);
}

// The priority display is chosen by type and not by the lowest bit of the mask. A mask that holds
// just a panel yields DAL_MAX_DISPLAYS, which stands for no display.
TEST_F(DalDisplayRequests, PriorityDisplayAndMaskCheck) {
  const ULONG tv = ulDALFindDisplayByType(inst, DAL_DISPLAY_TV);
  EXPECT_EQ(ulDALPriorityDisplayOfMask(inst, (1u << tv) | (1u << crt_)), crt_);
  EXPECT_EQ(ulDALPriorityDisplayOfMask(inst, 1u << tv), tv);
  EXPECT_EQ(ulDALPriorityDisplayOfMask(inst, 1u << lcd_), DAL_MAX_DISPLAYS) << "a panel is never listed";
  // The list: CRT, second-DAC CRT and TV here, in the list's type order; the words after them say none.
  const ULONG crt2 = ulDALFindDisplayByType(inst, DAL_DISPLAY_CRT2NDDAC);
  ULONG types[DAL_MAX_DISPLAYS], indices[DAL_MAX_DISPLAYS];
  // Filled with a pattern beforehand, so that a word the list leaves unwritten shows up as 0xAA
  // and is not mistaken for an empty entry.
  std::fill(std::begin(types), std::end(types), 0xAAu);
  std::fill(std::begin(indices), std::end(indices), 0xAAu);
  vDALPriorityDisplayList(inst, types, indices);
  const ULONG wantTypes[DAL_MAX_DISPLAYS] = {DAL_DISPLAY_CRT, DAL_DISPLAY_CRT2NDDAC, DAL_DISPLAY_TV};
  const ULONG wantIndices[DAL_MAX_DISPLAYS] = {crt_, crt2, tv, DAL_MAX_DISPLAYS, DAL_MAX_DISPLAYS, DAL_MAX_DISPLAYS,
                                               DAL_MAX_DISPLAYS};
  for (ULONG k = 0; k < DAL_MAX_DISPLAYS; ++k) {
    EXPECT_EQ(types[k], wantTypes[k]) << k;
    EXPECT_EQ(indices[k], wantIndices[k]) << k;
  }
  // One bit for each registered display. With four displays this is 0xF, and all + 1 is 0x10, a
  // bit that belongs to no display.
  const ULONG all = (1u << inst->ulDisplayCount) - 1;
  EXPECT_TRUE(bDALDisplayMaskValid(inst, all));
  EXPECT_FALSE(bDALDisplayMaskValid(inst, 0));
  EXPECT_FALSE(bDALDisplayMaskValid(inst, all + 1));
}

}  // namespace dal_display_requests_test

// The object service callback, switching and blanking outputs, the per-display option word, the DDC
// line, and the lookups shared by the layer (display masks, priorities, clock information, controller
// restore, per-mode geometry, panel refresh).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "dal/dal_request.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

// Each test starts from a reset kit with a CRT, an LCD and a TV, and changes the fakes before
// Init(), because the layer picks up capabilities, registry values and connections while it
// starts. The two sides number displays differently: the layer registers CRT, CRT2, LCD and TV as
// 0 to 3, so the LCD is K().displays[1] in the kit's list but aDisplays[2] and live_displays[2]
// once the layer runs.
class DalObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    // An engine whose line 2 carries a monitor.
    K().controller.i2c_engine = true;
    K().engine.lines = {{1, 1, nullptr}, {2, 1, MakeDdcLine(StandardEdid(1024, 768, 60))}};
  }
  DAL_INSTANCE* Init() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
    // function returns a pointer. A failed start is therefore recorded and the test goes on.
    EXPECT_TRUE(layer.Initialize());
    return layer.inst();
  }
  // The request names the device by its read address, 0xA1. With a write count of 0 and a read
  // count of 3, ulFirstByte is still sent to 0xA0 as a one-byte packet before three bytes are read
  // from 0xA1.
  static DAL_SERVICE_REQUEST I2cRequest(ULONG write, ULONG read) {
    DAL_SERVICE_REQUEST r{};
    r.ulSize = DAL_SERVICE_REQUEST_SIZE;
    r.ulType = DAL_SERVICE_I2C;
    r.ulSubType = DAL_SERVICE_I2C_TRANSACTION;
    r.ulLine = 2;
    r.ulAddress = 0xA1;
    r.ulFirstByte = 0x10;
    r.ulWriteCount = write;
    r.ulReadCount = read;
    return r;
  }
  Layer layer;
};

TEST_F(DalObjects, ServiceAnswersByTypeAndRefusesBadCounts) {
  // The controller object's answer becomes the service's answer: with 0 the controller 1 case
  // expects DAL_SERVICE_DONE, and after the change to 1 below the same request gives 1.
  K().controller.service_answer = 0;
  DAL_INSTANCE* inst = Init();
  struct Case {
    const char* what;
    DAL_SERVICE_REQUEST request;
    ULONG answer;
    bool bus;
  };
  // The last parameter fills ulResult, which is an input for the adjustment-group cases: group 3
  // is accepted and group 5 refused, though the requests are otherwise equal.
  auto request = [](ULONG type, ULONG sub, ULONG controller = 0, ULONG last = 0) {
    DAL_SERVICE_REQUEST r{};
    r.ulSize = DAL_SERVICE_REQUEST_SIZE;
    r.ulType = type;
    r.ulSubType = sub;
    r.ulController = controller;
    r.ulResult = last;
    return r;
  };
  // The last column tells whether the request may reach the I2C engine. The count limit is
  // inclusive: 256 bytes each way run on the bus, while 257 in either direction fails before a
  // packet is sent.
  const Case cases[] = {
      {"I2C no operation", request(DAL_SERVICE_I2C, DAL_SERVICE_I2C_NOP), DAL_SERVICE_DONE, false},
      {"I2C unknown subtype", request(DAL_SERVICE_I2C, 9), DAL_SERVICE_NOT_SUPPORTED, false},
      {"write count 257", I2cRequest(257, 0), DAL_SERVICE_FAILED, false},
      {"read count 257", I2cRequest(0, 257), DAL_SERVICE_FAILED, false},
      {"256 each", I2cRequest(256, 256), DAL_SERVICE_DONE, true},
      {"controller 2", request(DAL_SERVICE_CONTROLLER, 4, 2), DAL_SERVICE_NOT_SUPPORTED, false},
      {"controller 1", request(DAL_SERVICE_CONTROLLER, 4, 1), DAL_SERVICE_DONE, false},
      {"display type available", request(DAL_SERVICE_OBJECT, 4), DAL_SERVICE_DONE, false},
      {"adjustment group 3", request(DAL_SERVICE_OBJECT, 1, 0, 3), DAL_SERVICE_DONE, false},
      {"adjustment group 5", request(DAL_SERVICE_OBJECT, 1, 0, 5), DAL_SERVICE_NOT_SUPPORTED, false},
      {"unknown type", request(7, 1), DAL_SERVICE_NOT_SUPPORTED, false},
  };
  for (const Case& c : cases) {
    K().calls.clear();
    // The service writes its results into the request, so it works on a copy and the table stays
    // constant.
    DAL_SERVICE_REQUEST r = c.request;
    EXPECT_EQ(ulDALObjectService(inst, &r), c.answer) << c.what;
    EXPECT_EQ(!K().engine.packets.empty(), c.bus) << c.what;
    // The engine's packets are a separate record from the call log, so they are emptied here to
    // keep one case's traffic out of the next check.
    K().engine.packets.clear();
  }
  auto forwarded = CallsTo("ServiceRequest");
  EXPECT_TRUE(forwarded.empty());  // the last loop round forwarded nothing
  DAL_SERVICE_REQUEST r = request(DAL_SERVICE_CONTROLLER, 4, 1);
  K().controller.service_answer = 1;
  EXPECT_EQ(ulDALObjectService(inst, &r), 1u);
  forwarded = CallsTo("ServiceRequest");
  ASSERT_EQ(forwarded.size(), 1u);
  // The controller object receives the caller's own request by address, so what it writes there is
  // seen by the caller.
  EXPECT_EQ(forwarded[0].args[1], reinterpret_cast<ULONG_PTR>(&r));
  // Without the capability bit the controller object is not asked.
  inst->aControllers[1].pInterface->ulCapsH &= ~GCO_H_SERVICE_REQUEST;
  EXPECT_EQ(ulDALObjectService(inst, &r), DAL_SERVICE_NOT_SUPPORTED);
  EXPECT_EQ(ulDALObjectService(nullptr, &r), DAL_SERVICE_NOT_SUPPORTED);
}

TEST_F(DalObjects, AnI2cRequestRunsOneTransaction) {
  DAL_INSTANCE* inst = Init();
  DAL_SERVICE_REQUEST r = I2cRequest(0, 3);
  r.ulFirstByte = 8;  // the EDID's manufacturer bytes
  r.ulSpeed = 40;
  ASSERT_EQ(ulDALObjectService(inst, &r), DAL_SERVICE_DONE);
  EXPECT_EQ(r.ulResult, DAL_I2C_OK);
  EXPECT_EQ(r.ulReadCount, 3u);
  const auto edid = StandardEdid(1024, 768, 60);
  // The read began at offset 8, so the three bytes are EDID bytes 8, 9 and 10.
  EXPECT_EQ(std::vector<UCHAR>(r.aucData, r.aucData + 3), std::vector<UCHAR>(edid.begin() + 8, edid.begin() + 11));
  // The first byte went to the device at the write address, the read came from the read address, on
  // line index 1 (id 2) at the speed asked.
  const auto& packets = K().engine.packets;
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].line, 1u);
  EXPECT_EQ(packets[0].address, 0xA0u);
  EXPECT_EQ(packets[0].data, std::vector<UCHAR>{8});
  EXPECT_EQ(packets[1].address, 0xA1u);
  ASSERT_FALSE(K().engine.speeds.empty());
  EXPECT_EQ(K().engine.speeds[0][2], 40u);
  // Extra settings flags reach the layer: 0x4 gives start and stop per phase.
  K().engine.packets.clear();
  // A new request is built because the last one holds results of the previous transaction.
  r = I2cRequest(0, 3);
  r.ulExtraFlags = DAL_I2C_XFER_PER_PHASE;
  ASSERT_EQ(ulDALObjectService(inst, &r), DAL_SERVICE_DONE);
  ASSERT_EQ(K().engine.packets.size(), 2u);
  EXPECT_EQ(K().engine.packets[0].start, 1u);
  // The write packet ends with its own stop, so the read that follows opens a new transfer with
  // its own start.
  EXPECT_EQ(K().engine.packets[0].stop, 1u);
  // A failed packet gives the layer's result code; a line no engine drives cannot be opened and the
  // result is left alone.
  K().engine.statuses = {I2C_ENGINE_STATUS_FAILED};
  r = I2cRequest(0, 3);
  // The service still answers DAL_SERVICE_DONE when the device fails: that answer says the
  // transaction was run, and ulResult says how it ended. A caller has to look at both.
  ASSERT_EQ(ulDALObjectService(inst, &r), DAL_SERVICE_DONE);
  EXPECT_EQ(r.ulResult, DAL_I2C_RETRIES_OUT);
  r = I2cRequest(0, 3);
  r.ulLine = 9;
  // 77 is just a marker; any write to ulResult on the failing path would replace it.
  r.ulResult = 77;
  EXPECT_EQ(ulDALObjectService(inst, &r), DAL_SERVICE_FAILED);
  EXPECT_EQ(r.ulResult, 77u);
}

TEST_F(DalObjects, OutputOffUsesTheSwitchOffSlotUnlessExcluded) {
  DAL_INSTANCE* inst = Init();
  // The display is marked lit on controller 1 by hand. That index is what the switch-off slot must
  // receive, and the active flag must be gone afterwards.
  inst->aDisplays[3].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  inst->aDisplays[3].lController = 1;
  vDALDisplayOutputOff(inst, 3);
  auto off = CallsTo("DisableOutput", "KITTV");
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].args[1], 1u);
  EXPECT_TRUE(CallsTo("EnableOutput").empty());
  EXPECT_EQ(inst->aDisplays[3].ulFlags & DAL_DISPLAY_F_ACTIVE, 0u);
  inst->aDisplays[1].ulFlags |= DAL_DISPLAY_F_ACTIVE;  // the lit second-DAC CRT excludes the TV
  inst->aDisplays[3].ulFlags |= DAL_DISPLAY_F_ACTIVE;
  vDALDisplayOutputOff(inst, 3);
  // The call log was not cleared, so a count still at 1 means the second request switched nothing
  // off. The active flag has to stay set with it, or the layer would take a lit output for a dark
  // one.
  EXPECT_EQ(CallsTo("DisableOutput").size(), 1u);
  EXPECT_TRUE(inst->aDisplays[3].ulFlags & DAL_DISPLAY_F_ACTIVE);
  vDALDisplayOutputOff(inst, 9);  // no such display
}

// An object with a blank slot keeps its active flag while blanked. One without it is switched off
// instead: active is cleared and DAL_DISPLAY_F_BLANK_OFF is set, and that flag is how unblanking
// knows to switch the output on again. When the keep-blank flag is set, unblanking clears the
// blanked flag but makes no call; an inactive display without the blank-off flag is left as it
// was.
TEST_F(DalObjects, BlankingWithAndWithoutTheObjectsBlankSlot) {
  struct Case {
    const char* what;
    bool can_blank;
    ULONG flags;
    // This is BOOL and not bool because one case passes 2, which has to arrive at the Blank slot
    // unchanged; bool would turn it into 1.
    BOOL blank;
    std::vector<std::string> slots;  // slots and seams called, in order
    ULONG flags_after;
  };
  const ULONG A = DAL_DISPLAY_F_ACTIVE, O = DAL_DISPLAY_F_BLANK_OFF, Z = DAL_DISPLAY_F_BLANKED;
  const Case cases[] = {
      {"blank slot", true, A, TRUE, {"Blank"}, A | Z},
      {"blank slot with the caller's flag", true, A, 2, {"Blank"}, A | Z},
      {"unblank slot", true, A | Z, FALSE, {"Blank"}, A},
      {"unblank kept blank", true, A | Z | DAL_DISPLAY_F_KEEP_BLANK, FALSE, {}, A | DAL_DISPLAY_F_KEEP_BLANK},
      {"unblank inactive", true, Z, FALSE, {}, Z},
      {"blank by switching off", false, A, TRUE, {"DisableOutput"}, O | Z},
      {"unblank by switching on", false, O | Z, FALSE, {"EnableOutput"}, A},
  };
  for (const Case& c : cases) {
    // The kit is reset for each case because the blank capability has to be in place before the
    // layer starts, and a layer of its own keeps the flags of one case out of the next.
    Reset();
    UseCrtLcdTv();
    if (c.can_blank) K().displays[1].caps_a = GDO_A_BLANK;
    Layer l;
    ASSERT_TRUE(l.Initialize());
    DAL_INSTANCE* inst = l.inst();
    // Only the reload-geometry bit left by the start survives; the case's flags replace all
    // others. The comparison below masks the same bit out.
    inst->aDisplays[2].ulFlags = (inst->aDisplays[2].ulFlags & DAL_DISPLAY_F_RELOAD_GEOMETRY) | c.flags;
    K().calls.clear();
    vDALBlankDisplay(inst, 2, 9, c.blank);
    std::vector<std::string> slots;
    for (const Call& call : K().calls) slots.push_back(call.slot);
    EXPECT_EQ(slots, c.slots) << c.what;
    EXPECT_EQ(inst->aDisplays[2].ulFlags & ~DAL_DISPLAY_F_RELOAD_GEOMETRY, c.flags_after) << c.what;
    if (!slots.empty() && slots[0] == "Blank") {
      EXPECT_EQ(K().calls[0].args[1], 9u);
      EXPECT_EQ(K().calls[0].args[2], static_cast<ULONG>(c.blank)) << c.what;
    }
  }
}

// Bits of the stored word that the panel does not support are dropped, and only that sets the
// changed flag. With expansion alone supported, a stored 2 becomes 0 and is flagged. A one-byte
// value is ignored without a flag, and an expansion state taken from the panel overrides the
// stored bit, also without a flag: stored 1 with panel state 0 gives 0.
TEST_F(DalObjects, OptionWordFromTheRegistryKeepsOnlySupportedOptions) {
  struct Case {
    const char* what;
    const char* rule;
    ULONG caps;  // option capability word of the LCD
    std::vector<UCHAR> value;
    ULONG panel_state;
    ULONG options;
    bool corrected;
  };
  auto dword = [](ULONG v) {
    std::vector<UCHAR> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  const Case cases[] = {
      {"expansion not supported", nullptr, 0, dword(1), 0, 0, true},
      {"both supported", nullptr, GDO_OPTCAP_EXPANSION | GDO_OPTCAP_SECOND, dword(3), 0, 3, false},
      {"second not supported", nullptr, GDO_OPTCAP_EXPANSION, dword(2), 0, 0, true},
      {"wrong size", nullptr, GDO_OPTCAP_EXPANSION, {1}, 0, 0, false},
      {"other expansion default", "DALRULE_OTHEREXPANSIONMODEDEFAULT", GDO_OPTCAP_EXPANSION, {}, 0, 1, false},
      {"expansion from the panel", "DALRULE_GETEXPANSIONMODEFROMBIOS", GDO_OPTCAP_EXPANSION, dword(0), 1, 1, false},
      {"panel not expanded", "DALRULE_GETEXPANSIONMODEFROMBIOS", GDO_OPTCAP_EXPANSION, dword(1), 0, 0, false},
  };
  for (const Case& c : cases) {
    Reset();
    UseCrtLcdTv();
    K().displays[1].option_caps = c.caps;
    K().displays[1].panel_state = c.panel_state;
    if (c.rule) SetDword(c.rule, 1);
    // An empty vector means that no value is stored at all, which is how the default rule gets its
    // turn; it is a different case from a value of the wrong size.
    if (!c.value.empty()) SetBytes("DAL_LCDOptions", c.value);
    Layer l;
    ASSERT_TRUE(l.Initialize());
    const DAL_DISPLAY& lcd = l.inst()->aDisplays[2];
    EXPECT_EQ(lcd.ulOptions, c.options) << c.what;
    EXPECT_EQ((lcd.ulFlags & DAL_DISPLAY_F_OPTIONS_CHANGED) != 0, c.corrected) << c.what;
  }
}

TEST_F(DalObjects, RestrictedModesAndTheDdcLineAtRegistration) {
  // An entry takes eight bytes of packed decimal digits, so 16 bytes make two entries and the two
  // bytes 0x11 0x11 read as refresh 1111. The TV's 88 bytes would be eleven entries, one above the
  // limit, and the whole value is dropped instead of being cut to ten.
  SetBytes("DAL_CRTRestrictedModes", std::vector<UCHAR>(16, 0x11));
  SetBytes("DAL_TVRestrictedModes", std::vector<UCHAR>(88, 0x11));  // more than ten: ignored
  K().displays[0].connector.ulConnectorKind = 3;
  DAL_INSTANCE* inst = Init();
  EXPECT_EQ(inst->aDisplays[0].RestrictedModes.ulCount, 2u);
  EXPECT_EQ(inst->aDisplays[0].RestrictedModes.aModes[1].usRefresh, 1111u);
  EXPECT_EQ(inst->aDisplays[3].RestrictedModes.ulCount, 0u);
  EXPECT_EQ(ulDALGetDisplayDdcLine(inst, 0), 3u);
  EXPECT_EQ(ulDALGetDisplayDdcLine(inst, 2), 0u);  // no connector information offered
  EXPECT_EQ(ulDALGetDisplayDdcLine(inst, 7), 0u);
}

TEST_F(DalObjects, ADisplaysRestrictedModesRefuseOnlyTheModesTheyName) {
  // The CRT's list as the configuration tool leaves it: one mode (any depth and refresh), then empty
  // entries up to the ten the value holds. An entry of nibbles above 9 reads as a mode of no real size.
  std::vector<UCHAR> list = Bcd(1024, 768, 0, 0);
  list.resize(8 * DAL_RESTRICTED_MODES_PER_DISPLAY, 0);
  std::fill(list.begin() + 8, list.begin() + 16, 0xAB);
  SetBytes("DAL_CRTRestrictedModes", list);
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  for (auto& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60)};
  K().connected = 0x1;
  DAL_INSTANCE* inst = Init();
  // Detection made the mode table's display masks: the CRT (display 0) shows 800 x 600 only.
  const auto table = Table(inst);
  // A restriction does not take the mode out of the table, since other displays may still show it.
  // It only clears the restricted display's bit in the mask. The stored depth and refresh of 0
  // match 32 bits at 60 Hz here.
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0].Mode.ulWidth, 1024u);
  EXPECT_FALSE(table[0].aulDisplayMask[0] & 0x1);
  EXPECT_EQ(table[1].Mode.ulWidth, 800u);
  EXPECT_TRUE(table[1].aulDisplayMask[0] & 0x1);
  // A view on the CRT takes the mode it may show and refuses the restricted one as it is (with a search it
  // would be shown through the smaller mode).
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  DAL_MODE shown = Mode(800, 600, 32, 60);
  EXPECT_NE(bDALSetViewModeByRecord(inst, 0, &shown, 0), 0u);
  DAL_MODE refused = Mode(1024, 768, 32, 60);
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &refused, 0), 0u);
}

// The panel object offers refresh switching through its display flags word (its option capability word
// announces expansion only): the user's choice, saved by the pending service, is the one the next start
// reads back, on or off.
TEST_F(DalObjects, APanelsRefreshSwitchingChoiceSurvivesARestart) {
  FakeDisplay& panel = K().displays[1];
  panel.display_flags |= GDO_DISPLAY_FLAG_EXCLUSIVE;
  panel.caps_b |= GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  // 52 is the record's size in bytes: three words for size, normal rate and count, then ten rates,
  // 13 x 4. Two of the ten are in use, 40 and 50 Hz.
  panel.refresh = DAL_REFRESH_RECORD{52, 60, 2, {40, 50}};
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
  for (auto& modes : K().controller.enum_modes) modes = {Mode(1024, 768, 32, 60)};
  K().connected = 0x4;  // the LCD alone
  constexpr ULONG kLcd = 2;
  RequestExchange x;
  // Brings a layer to the point where the panel is lit on view 0. An ASSERT failing in here leaves
  // only the lambda, not the test around it.
  auto start = [&](Layer& layer) {
    ASSERT_TRUE(layer.Initialize());
    ASSERT_EQ(ulDALEnableView(layer.inst(), 0), DAL_ENABLE_OK);
    DAL_MODE m = Mode(1024, 768, 32, 60);
    ASSERT_NE(bDALSetViewMode(layer.inst(), 0, &m, 0, 1024, 1), 0u);
    ASSERT_TRUE(layer.inst()->aDisplays[kLcd].ulFlags & DAL_DISPLAY_F_ACTIVE);
  };
  for (ULONG off : {0u, 1u}) {
    SCOPED_TRACE(off ? "switched off" : "switched on");
    // The value saved by the previous round must go, or this round could read back an old choice.
    K().registry.erase("DAL_LCDOptions");
    {
      // The block ends the first layer before the second one starts.
      Layer first;
      start(first);
      // The user's choice is the opposite of what the start gave, so that only a saved value can bring it.
      const ULONG other = off ? 0u : 1u;
      ASSERT_EQ(x.SendRequest(first.raw(), DAL_REQUEST{32, DALREQ_DISPLAY_SET_REFRESH_SWITCHING, kLcd, 0}, 0,
                              {16, 0, other}, 0),
                0u);
      ASSERT_EQ(x.SendRequest(first.raw(), DAL_REQUEST{32, DALREQ_DISPLAY_SET_REFRESH_SWITCHING, kLcd, 0}, 0,
                              {16, 0, off}, 0),
                0u);
      ULONG items = 0;
      // Plays the part of the caller that drains the layer's pending registry items until the
      // request fails. An item holds its name from byte 4, its length at byte 260 and its data
      // from byte 264, so the 1288-byte reply leaves 1024 bytes for data. The counter stops the
      // loop after 63 items should the layer never run out.
      while (x.SendRequest(first.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0}, 1288, {},
                           0) == 0 &&
             ++items < 64) {
        ULONG length = 0;
        std::memcpy(&length, x.reply.data() + 260, 4);
        ASSERT_TRUE(bMPWriteRegistryValue(MiniportHandle(), reinterpret_cast<const char*>(x.reply.data() + 4),
                                          x.reply.data() + 264, length));
      }
      ULONG stored = 0;
      // Shows that the choice really was stored, so that the read after the restart cannot pass on
      // a default alone.
      ASSERT_TRUE(GetDword("DAL_LCDOptions", &stored));
    }
    Layer restarted;
    start(restarted);
    ASSERT_EQ(x.SendRequest(restarted.raw(), DAL_REQUEST{16, DALREQ_DISPLAY_GET_REFRESH_SWITCHING, kLcd, 0}, 16, {},
                            0),
              0u);
    // Bit 0 is set when switching is off, so it compares directly with the loop's value.
    EXPECT_EQ(x.ReplyWord(8) & 0x1, off);
  }
}

// ---- lookups ----

TEST_F(DalObjects, DisplayTypeLookups) {
  DAL_INSTANCE* inst = Init();  // CRT, CRT2, LCD, TV
  // The answer is a display mask, not an index: display 3 gives 1 << 3. No match gives 0, as for
  // 0x3, which names two types at once.
  EXPECT_EQ(ulDALFirstDisplayOfType(inst, DAL_DISPLAY_TV), 0x8u);
  EXPECT_EQ(ulDALFirstDisplayOfType(inst, 0x3), 0u);
  // Mask 0x6 holds displays 1 and 2, whose type bits together make 0x12. A last argument of 1 adds
  // bit 29 to the same answer.
  EXPECT_EQ(ulDALDisplayTypesOfMask(inst, 0x6, 0), 0x12u);
  EXPECT_EQ(ulDALDisplayTypesOfMask(inst, 0x6, 1), 0x20000012u);
  EXPECT_EQ(ulDALCountDisplaysOfTypes(inst, DAL_DISPLAY_CRT_CLASS), 2u);
  EXPECT_EQ(ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD), 2u);
  // An index lookup cannot use 0 for "none", because 0 is the first CRT; hence the separate
  // DAL_NO_DISPLAY.
  EXPECT_EQ(ulDALFindDisplayByType(inst, DAL_DISPLAY_DFP), DAL_NO_DISPLAY);
  struct Case {
    ULONG mask, n, answer;
  };
  // Types are taken in the order 0x2, 0x1, 0x10, 0x4 until n are found. From 0x17 one type gives
  // 0x2 and two give 0x3; from 0x14, where neither of the first two is present, one gives 0x10.
  const Case cases[] = {{0x11, 1, 0x1}, {0x11, 2, 0x11}, {0x17, 2, 0x3}, {0x17, 1, 0x2}, {0x14, 1, 0x10}, {0x4, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(ulDALTopPriorityTypes(inst, c.mask, c.n), c.answer) << c.mask << " " << c.n;
}

TEST_F(DalObjects, ModeTableDisplayMasks) {
  DAL_INSTANCE* inst = Init();
  auto* table = static_cast<DAL_MODE_ENTRY*>(inst->pvModeTable);
  table[0] = DAL_MODE_ENTRY{{0, 1024, 768, 32, 75}, {0x1, 0x0}, 0x1, 0};
  // An entry's displays are spread over two mask words, and the lookup merges both: this one
  // counts for 0x4 and 0x8.
  table[1] = DAL_MODE_ENTRY{{0, 1024, 768, 32, 60}, {0x4, 0x8}, 0x3, 0};
  table[2] = DAL_MODE_ENTRY{{0, 800, 600, 32, 60}, {0x2, 0x0}, 0x1, 0};
  const DAL_MODE m{0, 1024, 768, 32, 60};
  EXPECT_EQ(ulDALModeDisplayMask(inst, &m, TRUE), 0u);  // empty table
  inst->ulModeCount = 3;
  // With FALSE the refresh is ignored, so the 75 Hz and 60 Hz entries combine to 0x1 | 0x4 | 0x8 =
  // 0xD. With TRUE only the 60 Hz entry counts, 0xC. The 800 x 600 entry adds nothing either way.
  EXPECT_EQ(ulDALModeDisplayMask(inst, &m, FALSE), 0xDu);
  EXPECT_EQ(ulDALModeDisplayMask(inst, &m, TRUE), 0xCu);
  EXPECT_TRUE(bDALModeOnDisplays(inst, &m, 0x8));
  // Display 0 has this size only at 75 Hz, so the check goes by the exact refresh.
  EXPECT_FALSE(bDALModeOnDisplays(inst, &m, 0x1));
  inst->ulModeCount = 100000;  // a count beyond the table is bounded by its entries
  EXPECT_EQ(ulDALModeDisplayMask(inst, &m, FALSE), 0xDu);

  inst->aViews[1].ModeInUse = m;
  // The stored mode already matches, but it does not count until the view has its controllers
  // assigned.
  EXPECT_FALSE(bDALIsViewModeInUse(inst, 1, &m));
  inst->aViews[1].ulFlags |= DAL_VIEW_CONTROLLERS_ASSIGNED;
  EXPECT_TRUE(bDALIsViewModeInUse(inst, 1, &m));
  const DAL_MODE other{0, 1024, 768, 16, 60};
  EXPECT_FALSE(bDALIsViewModeInUse(inst, 1, &other));
}

TEST_F(DalObjects, SxgaPlusOnACrtAndLcdController) {
  DAL_INSTANCE* inst = Init();
  const DAL_MODE sxga{0, 1400, 1050, 32, 60};
  const ULONG both = DAL_DISPLAY_CRT | DAL_DISPLAY_LCD, crt = DAL_DISPLAY_CRT;
  EXPECT_TRUE(bDALAllowSxgaPlusMode(inst, &sxga, &both));
  // Going by the rule's effect and not its name, setting it is what refuses 1400 x 1050 for a CRT
  // and an LCD together. The CRT alone and smaller modes stay allowed.
  vDALSetRule(inst, DALRULE_UNRESTRICTSXGAPCRTONOWNCRTC, true);
  EXPECT_FALSE(bDALAllowSxgaPlusMode(inst, &sxga, &both));
  EXPECT_TRUE(bDALAllowSxgaPlusMode(inst, &sxga, &crt));
  const DAL_MODE xga{0, 1024, 768, 32, 60};
  EXPECT_TRUE(bDALAllowSxgaPlusMode(inst, &xga, &both));
}

TEST_F(DalObjects, ClockInformationOnlyFromAnAnnouncingController) {
  K().controller.clock_words[1] = 30000;
  DAL_INSTANCE* inst = Init();
  GCO_CLOCK_INFO record;
  // Filling the record with 0xEE makes any word the call leaves untouched show up in the checks.
  std::memset(&record, 0xEE, sizeof record);
  EXPECT_EQ(ulDALGetClockInfo(inst, &record), 0u);
  EXPECT_EQ(record.ulSize, 80u);
  EXPECT_EQ(record.ulDefaultMemoryClock, 30000u);
  auto asked = CallsTo("GetClockInfo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[1], 80u);
  EXPECT_EQ(asked[0].args[2], 80u);
  inst->aControllers[0].pInterface->ulCapsH &= ~GCO_H_CLOCK_INFO;
  std::memset(&record, 0xEE, sizeof record);
  // The return value is 0 here too, so it does not tell whether the controller answered. Without
  // the capability the record comes back with its size set and its other 19 words zero.
  EXPECT_EQ(ulDALGetClockInfo(inst, &record), 0u);
  EXPECT_EQ(record.ulSize, 80u);
  ULONG words[20];
  std::memcpy(words, &record, sizeof words);
  for (int i = 1; i < 20; ++i) EXPECT_EQ(words[i], 0u);
}

TEST_F(DalObjects, ControllerRestoreAfterAVideoMode) {
  DAL_INSTANCE* inst = Init();
  DAL_CONTROLLER& c = inst->aControllers[1];
  inst->aulViewControllers[1] = 0x2;
  inst->aViews[1].ModeInUse = DAL_MODE{0, 1280, 1024, 32, 60};
  c.ulFlags = DAL_CONTROLLER_SECOND_RECT | DAL_CONTROLLER_VIDEO_TV_STANDARD;
  c.ulSourceWidth = 640;
  c.LastRequestedMode = DAL_MODE{0, 720, 480, 16, 60};
  c.ulSavedX = 10;
  c.ulSavedY = 20;
  c.ulSavedTvStandard = 0x8;
  vDALRestoreControllerState(inst, 1);
  EXPECT_TRUE(c.ulFlags & DAL_CONTROLLER_SIZE_LIMIT);
  // The first rectangle is the saved position plus the size of the last requested mode: 10 + 720 =
  // 730 and 20 + 480 = 500.
  EXPECT_EQ(std::vector<ULONG>(c.aulFirstRect, c.aulFirstRect + 4), (std::vector<ULONG>{10, 20, 730, 500}));
  EXPECT_EQ(c.ulFlags & DAL_CONTROLLER_SECOND_RECT, 0u);
  // With no second rectangle saved, its flag is cleared and it covers the mode of view 1, which
  // controller 1 drives through mask 0x2.
  EXPECT_EQ(std::vector<ULONG>(c.aulSecondRect, c.aulSecondRect + 4), (std::vector<ULONG>{0, 0, 1280, 1024}));
  EXPECT_EQ(c.CurrentMode.ulWidth, 720u);
  EXPECT_EQ(c.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD, 0u);
  auto tv = CallsTo("SetTvStandard", "KITTV");
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(tv[0].args[1], 0x8u);
  EXPECT_EQ(inst->aDisplays[3].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT], 0x8);
  // Saved second-rectangle values are taken as they are.
  const ULONG saved[4] = {1, 2, 3, 4};
  std::memcpy(c.aulSavedSecondRect, saved, sizeof saved);
  vDALRestoreControllerState(inst, 1);
  EXPECT_TRUE(c.ulFlags & DAL_CONTROLLER_SECOND_RECT);
  EXPECT_EQ(c.aulSecondRect[3], 4u);
  // The first restore cleared the video TV standard flag, so the second one does not send the
  // standard to the TV again.
  EXPECT_EQ(CallsTo("SetTvStandard").size(), 1u);
}

TEST_F(DalObjects, PerModeGeometryNeedsAllTwentyEightBytes) {
  // Position, size and the two sync kinds, with defaults 1 to 6 in bit order.
  K().displays[0].caps_a = DAL_ADJUST_GEOMETRY & ~DAL_ADJUST_TIMING;
  const ULONG bits[] = {4, 5, 6, 7, 17, 18, 19};
  for (ULONG i = 0; i < 7; ++i) K().displays[0].ranges[bits[i]] = GXO_ADJUST_RANGE{static_cast<LONG>(i), -50, 50, 1};
  DAL_INSTANCE* inst = Init();
  const DAL_MODE mode{0, 1024, 768, 32, 60};
  std::vector<UCHAR> value;
  for (LONG v = 11; v <= 17; ++v) value.insert(value.end(), {static_cast<UCHAR>(v), 0, 0, 0});
  // The value's name has 0 in the depth place although the mode is 32 bits deep, so the stored
  // geometry does not depend on depth.
  SetBytes("DALKITCRT1024x768x0x60", value);
  K().calls.clear();
  vDALLoadModeGeometry(inst, 0, &mode);
  EXPECT_EQ(CallsTo("GetPositionRange").size(), 1u);  // the ranges are asked again first
  // The seven stored numbers go to the seven bits in order, 11 to bit 4 up to 17 to bit 19. Bit 17
  // gets its 15 even though its kind is not offered.
  for (ULONG i = 0; i < 7; ++i) EXPECT_EQ(inst->aDisplays[0].alAdjustments[bits[i]], static_cast<LONG>(11 + i));
  // A value of another length gives the defaults.
  value.resize(24);
  SetBytes("DALKITCRT1024x768x0x60", value);
  vDALLoadModeGeometry(inst, 0, &mode);
  for (ULONG i = 0; i < 7; ++i)  // the timing kind is not offered: its range stays zero
    EXPECT_EQ(inst->aDisplays[0].alAdjustments[bits[i]], bits[i] == 17 ? 0 : static_cast<LONG>(i));
}

TEST_F(DalObjects, PanelRefreshLooksAtNoMoreThanTenRates) {
  DAL_REFRESH_RECORD r{};
  r.ulSize = 52;
  r.ulNormal = 60;
  r.ulCount = 3;
  // 48 is in the last of the ten places, so whether it is found shows how far the list was read.
  const ULONG rates[10] = {50, 40, 75, 0, 0, 0, 0, 0, 0, 48};
  std::memcpy(r.aulRates, rates, sizeof rates);
  K().displays[1].refresh = r;
  K().displays[1].caps_b = GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  DAL_INSTANCE* inst = Init();
  struct Case {
    ULONG count;
    ULONG refresh;
    bool offered;
  };
  // The normal rate, 60, is offered though it is not in the list. With a count of 3, 48 lies
  // beyond the used part; with 10 it is found. A count of 0xFFFFFFFF is held to ten, so 48 is
  // found and the search for 47 ends.
  const Case cases[] = {{3, 60, true}, {3, 75, true}, {3, 48, false}, {10, 48, true}, {0xFFFFFFFF, 48, true},
                        {0xFFFFFFFF, 47, false}};
  for (const Case& c : cases) {
    K().live_displays[2].refresh.ulCount = c.count;
    EXPECT_EQ(bDALPanelOffersRefresh(inst, 2, c.refresh) != FALSE, c.offered) << c.count << " " << c.refresh;
  }
  auto asked = CallsTo("GetRefreshRates");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].args[1], 52u);
  EXPECT_EQ(asked[0].args[2], 4u);
  K().live_displays[2].refresh_result = FALSE;
  // When the object fails to give its rates, not even the normal rate of 60 is offered.
  EXPECT_FALSE(bDALPanelOffersRefresh(inst, 2, 60));
  inst->aDisplays[2].pInterface->ulCapsB &= ~GDO_B_SET_REFRESH_RATE;
  K().live_displays[2].refresh_result = TRUE;
  // Being able to read the rates is not enough: without the capability to set one, nothing is
  // offered.
  EXPECT_FALSE(bDALPanelOffersRefresh(inst, 2, 60));
  EXPECT_FALSE(bDALPanelOffersRefresh(inst, 9, 60));
}

}  // namespace

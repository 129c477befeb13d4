// The display-configuration requests: staging an arrangement for the next mode set, and the displays a
// controller could take next to the other controller's, on a layer started on the kit's scripted objects
// (a CRT, its second-DAC sibling, an LCD and a TV).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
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

constexpr ULONG kConfigUntouched = 0xDEADBEEF;
constexpr ULONG kConfigCrt = 0x1, kConfigLcd = 0x4, kConfigTv = 0x8;

class DalConfig : public ::testing::Test, public dal_kit::RequestExchange {
 public:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    const DAL_MODE modes[] = {{0, 640, 480, 32, 60}, {0, 800, 600, 32, 60}, {0, 1024, 768, 32, 60}};
    for (auto& list : K().controller.enum_modes) list.assign(std::begin(modes), std::end(modes));
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    ASSERT_GT(inst->ulModeCount, 0u);
    mode = pDALModeTable(inst)[0].Mode;
    // View 0 shows the CRT on controller 0.
    const DAL_OBJECT_MAP_ENTRY current = {1, kConfigCrt, 0, 0, 0, 0};
    std::memcpy(inst->aucCurrentMapEntry, current, sizeof current);
    inst->aViews[0].ulFlags |= DAL_VIEW_ENABLED | DAL_VIEW_CONTROLLERS_ASSIGNED;
    inst->aViews[0].ModeInUse = mode;
    inst->ulEnabledViews = 1;
    inst->aulViewControllers[0] = 0x1;
    inst->aControllers[0].ulDisplayMask = kConfigCrt;
    inst->ulConnected = kConfigCrt | kConfigLcd | kConfigTv;
  }
  // A DAL_DISPLAY_CONFIG with view records {state, controller mask, two display masks, mode}.
  struct ViewRecord {
    ULONG state, controllers, masks[2];
    DAL_MODE mode;
    ULONG options[2];
  };
  ULONG SetConfig(const ViewRecord& mine, const ViewRecord& other, ULONG input = 224, ULONG view = 0) {
    std::vector<ULONG> payload(52, 0);
    payload[0] = 208;
    const ViewRecord* records[2] = {&mine, &other};
    for (ULONG k = 0; k < 2; ++k) {
      const ULONG at = (k == 0 ? 48 : 128) / 4;
      payload[at + 1] = records[k]->state;
      payload[at + 2] = records[k]->options[0], payload[at + 3] = records[k]->options[1];
      payload[at + 12] = records[k]->controllers;
      payload[at + 13] = records[k]->masks[0], payload[at + 14] = records[k]->masks[1];
      std::memcpy(&payload[at + 15], &records[k]->mode, sizeof(DAL_MODE));
    }
    return SendRequest(layer.raw(), DAL_REQUEST{input, 0x11002C, 0, view}, 0, payload, kConfigUntouched);
  }
  ULONG GetConfig(ULONG index, ULONG given, ULONG replyLength = 100, ULONG input = 20) {
    return SendRequest(layer.raw(), DAL_REQUEST{input, 0x11002F, index, 0}, replyLength, {given}, kConfigUntouched);
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
  DAL_MODE mode{};
};

TEST_F(DalConfig, TheArrangementInForceStagesNothing) {
  ASSERT_EQ(SetConfig({1, 1, {kConfigCrt, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}), 0u);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED);
  EXPECT_FALSE(inst->aViews[1].ulFlags & DAL_VIEW_STAGED);
  EXPECT_TRUE(K().events.empty());
}

// A new arrangement is checked, staged on the view whose part changes, raises event 6 and reads back
// through the settings request as a staged selection.
TEST_F(DalConfig, ANewArrangementIsStagedAndAnnounced) {
  K().events.clear();
  ASSERT_EQ(SetConfig({0, 1, {kConfigLcd, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}), 0u);
  const DAL_VIEW& v0 = inst->aViews[0];
  EXPECT_TRUE(v0.ulFlags & DAL_VIEW_STAGED);
  EXPECT_FALSE(v0.ulFlags & DAL_VIEW_STAGED_OPTIONS);
  EXPECT_EQ(v0.aucStaged[0], 1);
  EXPECT_EQ(v0.aucStaged[1], kConfigLcd);
  EXPECT_EQ(v0.StagedMode.ulWidth, mode.ulWidth);
  EXPECT_FALSE(inst->aViews[1].ulFlags & DAL_VIEW_STAGED) << "the other view keeps what it has";
  ASSERT_EQ(K().events.size(), 1u);
  EXPECT_EQ(K().events[0].ulEvent, ULONG{DALEVENT_DISPLAY_CHANGE_DONE});
  EXPECT_EQ(K().events[0].ulSize, 0u) << "a zeroed record with the event alone";
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, kConfigCrt) << "nothing applied before the mode set";

  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, 0x11002D, 0, 0}, 208, {}, kConfigUntouched), 0u);
  EXPECT_EQ(ReplyWord(48 + 4), 2u);
  EXPECT_EQ(ReplyWord(48 + 52), kConfigLcd);
}

// A refused configuration answers 6 and leaves the staged selection it found.
TEST_F(DalConfig, RefusalsChangeNothing) {
  ASSERT_EQ(SetConfig({0, 1, {kConfigLcd, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}), 0u);
  DAL_MODE absent = mode;
  absent.ulWidth = 1234;
  DAL_MODE wide = mode;
  wide.ulFlags |= DALMODE_LARGE_DESKTOP;
  struct Case {
    const char* what;
    ViewRecord mine, other;
    ULONG input, result;
  };
  const Case cases[] = {
      {"one byte short", {0, 1, {kConfigTv, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}, 223, 4},
      {"an enabled view without a controller", {0, 0, {0, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"a mode not in the table", {0, 1, {kConfigTv, 0}, absent, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"one mode across one controller", {0, 1, {kConfigTv, 0}, wide, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"an unregistered display", {0, 1, {0x10, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"a third controller", {0, 0x4, {kConfigTv, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"the TV and the LCD on one controller", {0, 1, {kConfigTv | kConfigLcd, 0}, mode, {}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
      {"controller option not offered", {0x4, 1, {kConfigTv, 0}, mode, {0x1, 0}}, {1, 0, {0, 0}, {}, {}}, 224, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    K().events.clear();
    EXPECT_EQ(SetConfig(c.mine, c.other, c.input), c.result);
    EXPECT_TRUE(K().events.empty());
    const DAL_VIEW& v0 = inst->aViews[0];
    EXPECT_TRUE(v0.ulFlags & DAL_VIEW_STAGED);
    EXPECT_EQ(v0.aucStaged[1], kConfigLcd);
    EXPECT_EQ(v0.aulStagedOptions[0], 0u);
  }
}

// The request's view comes first: from view 1 the first record describes view 1.
TEST_F(DalConfig, TheRequestViewsRecordComesFirst) {
  ASSERT_EQ(SetConfig({1, 0, {0, 0}, {}, {}}, {0, 1, {kConfigLcd, 0}, mode, {}}, 224, 1), 0u);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED);
  EXPECT_EQ(inst->aViews[0].aucStaged[1], kConfigLcd);
  EXPECT_FALSE(inst->aViews[1].ulFlags & DAL_VIEW_STAGED);
}

TEST_F(DalConfig, DisplayConfigSizesAndIndex) {
  EXPECT_EQ(GetConfig(2, 0), 3u);
  EXPECT_EQ(written, kConfigUntouched);
  EXPECT_EQ(GetConfig(2, 0, 99), 3u) << "the index before the reply";
  EXPECT_EQ(GetConfig(0, 0, 99), 5u);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(GetConfig(0, 0, 100, 19), 4u);
  EXPECT_EQ(GetConfig(1, 0x10), 6u) << "an unregistered display";
}

// Next to the other controller's displays as the current entry has them, the controller's own; next to
// others, the first connected display by priority it could take; then every combination of the other
// connected types it could drive beside them, each as the pair check accepts it.
TEST_F(DalConfig, DisplaysAControllerCouldTakeNext) {
  ASSERT_EQ(GetConfig(1, kConfigCrt), 0u);
  EXPECT_EQ(written, 100u);
  EXPECT_EQ(ReplyWord(0), 100u);
  EXPECT_EQ(ReplyWord(8), 0u) << "the current entry gives controller 1 nothing";
  ASSERT_EQ(GetConfig(0, 0), 0u);
  EXPECT_EQ(ReplyWord(8), kConfigCrt) << "the current entry gives controller 0 the CRT";

  ASSERT_EQ(GetConfig(0, kConfigLcd), 0u);
  const ULONG next = ReplyWord(8);
  EXPECT_NE(next, 0u);
  EXPECT_FALSE(next & kConfigLcd);
  EXPECT_EQ(next & (next - 1), 0u) << "one display";
  std::set<ULONG> seen;
  for (ULONG at = 12; at < 100; at += 4) {
    const ULONG m = ReplyWord(at);
    if (!m) break;
    SCOPED_TRACE(m);
    EXPECT_FALSE(m & kConfigLcd) << "never the other controller's displays";
    EXPECT_TRUE(seen.insert(m).second) << "each combination once";
    const ULONG masks[2] = {m, kConfigLcd};
    EXPECT_TRUE(bDALValidateControllerDisplays(inst, masks));
  }
  EXPECT_TRUE(seen.count(kConfigCrt));
}

// The 42-byte payload of the validation: two 7-byte view parts (controller mask, two display masks) and
// the other view's mode.
std::vector<ULONG> ValidatePayload(const UCHAR (&first)[3], const UCHAR (&second)[3], ULONG flags = 0) {
  std::vector<UCHAR> bytes(48, 0);
  std::memcpy(bytes.data() + 4, &flags, 4);
  std::memcpy(bytes.data() + 8 + 4, first, 3);
  std::memcpy(bytes.data() + 15 + 4, second, 3);
  const USHORT other[4] = {800, 600, 32, 60};
  std::memcpy(bytes.data() + 24, other, sizeof other);
  std::vector<ULONG> words(12);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// The modes a proposed arrangement allows the view, from the table's last entry to its first, as many as
// the reply holds; the view's mode in use ahead of them.
TEST_F(DalConfig, ValidationListsTheModesTheArrangementAllows) {
  auto send = [&](ULONG input, ULONG replyLength, const std::vector<ULONG>& payload, ULONG view = 0) {
    return SendRequest(layer.raw(), DAL_REQUEST{input, 0x110031, 0, view}, replyLength, payload, kConfigUntouched);
  };
  const UCHAR crt[3] = {1, kConfigCrt, 0}, none[3] = {0, 0, 0};
  EXPECT_EQ(send(57, 300, ValidatePayload(crt, none)), 4u) << "the payload is 42 bytes";
  EXPECT_EQ(send(58, 43, ValidatePayload(crt, none)), 5u);
  EXPECT_EQ(written, 43u);
  EXPECT_EQ(send(58, 300, ValidatePayload(none, crt)), 6u) << "the view's part names no display";
  EXPECT_EQ(send(58, 300, ValidatePayload(crt, none), 1), 6u) << "view 1 reads the second part";
  const UCHAR stray[3] = {1, 0x10, 0};
  EXPECT_EQ(send(58, 300, ValidatePayload(stray, none)), 6u) << "an unregistered display";

  ASSERT_EQ(send(58, 300, ValidatePayload(crt, none)), 0u);
  EXPECT_EQ(written, 300u);
  const ULONG all = ReplyWord(4);
  ASSERT_GT(all, 1u);
  auto shortAt = [&](ULONG at) {
    USHORT v;
    std::memcpy(&v, reply.data() + at, 2);
    return ULONG{v};
  };
  EXPECT_EQ(shortAt(14), mode.ulWidth) << "the view's mode in use";
  EXPECT_EQ(shortAt(16), mode.ulHeight);
  const DAL_MODE_ENTRY* table = pDALModeTable(inst);
  LONG previous = static_cast<LONG>(inst->ulModeCount);
  for (ULONG k = 0; k < all; ++k) {
    const ULONG at = 28 + 16 * k;
    LONG found = -1;
    for (LONG n = previous - 1; n >= 0 && found < 0; --n)
      if (table[n].Mode.ulWidth == shortAt(at + 2) && table[n].Mode.ulHeight == shortAt(at + 4) &&
          table[n].Mode.ulBitsPerPixel == shortAt(at + 6) && table[n].Mode.ulRefreshRate == shortAt(at + 8))
        found = n;
    EXPECT_GE(found, 0) << "entry " << k << " is a table mode after the one before it";
    previous = found;
  }
  for (ULONG at = 28 + 16 * all; at < 28 + 16 * (all + 1); at += 4) EXPECT_EQ(ReplyWord(at), 0u) << "the slot after";
  // Each reply holds what fits: 44 bytes one mode, 60 two.
  for (ULONG length : {44u, 60u}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(send(58, length, ValidatePayload(crt, none)), 0u);
    EXPECT_EQ(ReplyWord(4), std::min(all, (length - 28) / 16));
    EXPECT_EQ(ReplyWord(length), 0u) << "nothing past the reply";
  }
  // From view 1 the parts swap: the second part is view 1's.
  ASSERT_EQ(send(58, 300, ValidatePayload(none, crt), 1), 0u);
  EXPECT_GT(ReplyWord(4), 0u);
}

// The other view's mode counts only when it fits its displays and, with the view's mode, both controllers'
// bandwidth; a turned view (flags 0x8) lets the search fall back to a mode its display shows.
TEST_F(DalConfig, ValidationChecksTheOtherViewsModeAndFollowsTheTurnedBits) {
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  gco->ulCapsS |= GCO_S_BANDWIDTH;
  gco->ulCapsH |= GCO_H_MODE_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) {
    return GCO_FIXED{m.ulWidth == 1024 ? 10u : m.ulWidth == 800 ? 6u : m.ulWidth ? 4u : 0u, 0};
  };
  gco->FirstAvailable = GCO_FIXED{16, 0};  // 1024 next to 800 fits, 1024 next to 1024 does not
  for (DAL_CONTROLLER& ctl : inst->aControllers) ctl.CurrentMode = DAL_MODE{};  // nothing to give back
  DAL_MODE_ENTRY* table = pDALModeTable(inst);
  std::vector<ULONG> shown(inst->ulModeCount);
  for (ULONG n = 0; n < inst->ulModeCount; ++n) shown[n] = table[n].aulDisplayMask[0];
  struct Case {
    const char* what;
    ULONG flags;
    bool crtWithout1024, otherView;
    USHORT otherWidth, otherHeight;
    std::set<ULONG> widths;
  };
  const Case cases[] = {
      {"alone", 0, false, false, 0, 0, {640, 800, 1024}},
      {"other view at 1024 x 768: 800 at most beside it", 0, false, true, 1024, 768, {640, 800}},
      {"other view at 800 x 600: 1024 fits beside it", 0, false, true, 800, 600, {640, 800, 1024}},
      {"other view's mode not in the table: left out", 0, false, true, 1280, 1024, {640, 800, 1024}},
      {"other view's mode without a height: left out", 0, false, true, 800, 0, {640, 800, 1024}},
      {"upright: only the modes the CRT shows", 0, true, false, 0, 0, {640, 800}},
      {"turned, 0x8: the search may fall back", 0x8, true, false, 0, 0, {640, 800, 1024}},
      {"turned, 0x4: the search keeps to the entry", 0x4, true, false, 0, 0, {640, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (ULONG n = 0; n < inst->ulModeCount; ++n)
      table[n].aulDisplayMask[0] =
          c.crtWithout1024 && table[n].Mode.ulWidth == 1024 ? shown[n] & ~kConfigCrt : shown[n];
    const UCHAR crt[3] = {1, kConfigCrt, 0}, lcd[3] = {2, 0, kConfigLcd}, none[3] = {0, 0, 0};
    std::vector<ULONG> payload = ValidatePayload(crt, c.otherView ? lcd : none, c.flags);
    const USHORT other[4] = {c.otherWidth, c.otherHeight, 32, 60};
    std::memcpy(reinterpret_cast<UCHAR*>(payload.data()) + 24, other, sizeof other);
    ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{58, 0x110031, 0, 0}, 28 + 16 * 40, payload, kConfigUntouched), 0u);
    std::set<ULONG> widths;
    for (ULONG k = 0; k < ReplyWord(4); ++k) {
      USHORT width;
      std::memcpy(&width, reply.data() + 28 + 16 * k + 2, sizeof width);
      widths.insert(width);
    }
    EXPECT_EQ(widths, c.widths);
  }
}

// A description of a selection: the views' parts, and a profile key of the displays in one of its forms;
// bad kinds and masks are refused.
TEST_F(DalConfig, SelectionDescriptionsAndProfileKeys) {
  auto query = [&](ULONG flags, ULONG kind, ULONG mask, ULONG input = 36, ULONG replyLength = 416) {
    return SendRequest(layer.raw(), DAL_REQUEST{input, 0x11001E, 0, 0}, replyLength, {0, flags, kind, mask},
                       kConfigUntouched);
  };
  auto key = [&] { return std::string(reinterpret_cast<const char*>(reply.data() + 8)); };
  EXPECT_EQ(query(0, 5, kConfigCrt), 6u);
  EXPECT_EQ(query(0, 3, kConfigCrt, 35), 4u);
  EXPECT_EQ(query(0, 3, kConfigCrt, 36, 415), 5u);
  EXPECT_EQ(written, 416u);
  EXPECT_EQ(query(0, 3, 0x10), 7u) << "an unregistered display";
  EXPECT_EQ(query(0, 3, 0), 7u);

  constexpr DAL_RULE kConfigTypeBased{4, 0x4}, kConfigEdidProfile{3, 0x400};
  DAL_DISPLAY& crt = inst->aDisplays[0];
  crt.MaxMode = DAL_MODE{0, 1280, 1024, 32, 75};
  crt.ulFlags &= ~DAL_DISPLAY_F_EDID_VALID;
  struct Case {
    const char* what;
    bool typeBased, edid, edidRule;
    ULONG mask;
    std::string key;
  };
  const Case cases[] = {
      {"by type", true, false, true, kConfigCrt, "CRT0000000000000-"},
      {"a long suffix keeps four characters", true, false, true, 0x2, "CRT20000000000000-"},
      {"no EDID: the maximum mode", false, false, true, kConfigCrt, "CRT1280102475" "0-"},
      {"EDID without the rule: the maximum mode, 1", false, true, false, kConfigCrt, "CRT1280102475" "1-"},
      // The layer's numbers as text carry no leading zeros: product 0x0A1B is written "a1b".
      {"EDID: its identity", false, true, true, kConfigCrt, "CRT0x4c2d0xa1b0-"},
      {"two displays in registration order", true, false, true, kConfigCrt | kConfigLcd, "CRT0000000000000-LCD0000000000000-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vDALSetRule(inst, kConfigTypeBased, c.typeBased);
    vDALSetRule(inst, kConfigEdidProfile, c.edidRule);
    crt.ulFlags = c.edid ? crt.ulFlags | DAL_DISPLAY_F_EDID_VALID : crt.ulFlags & ~DAL_DISPLAY_F_EDID_VALID;
    crt.MonitorInfo.ulManufacturerId = 0x4C2D, crt.MonitorInfo.ulProductCode = 0x0A1B;
    crt.MonitorInfo.ulFlags = 0;
    ASSERT_EQ(query(0x2, 3, c.mask), 0u);
    EXPECT_EQ(written, 416u);
    EXPECT_EQ(ReplyWord(0), 416u);
    EXPECT_EQ(ReplyWord(264), 152u);
    EXPECT_EQ(key(), c.key);
  }
  crt.MonitorInfo.ulFlags = DAL_MONITOR_NO_IMAGE_SIZE;
  crt.ulFlags |= DAL_DISPLAY_F_EDID_VALID;
  vDALSetRule(inst, kConfigTypeBased, false);
  vDALSetRule(inst, kConfigEdidProfile, false);
  ASSERT_EQ(query(0x2, 3, kConfigCrt), 0u);
  EXPECT_EQ(key(), "CRT1280102475" "3-") << "no image size in the EDID";

  // The selected displays with the current entry: view 0's part and its controllers' refresh rates.
  inst->ulSelected = kConfigCrt;
  inst->aControllers[0].CurrentMode.ulRefreshRate = 60;
  ASSERT_EQ(query(0, 2, 0), 0u);
  EXPECT_EQ(ReplyWord(4), 0u);
  EXPECT_EQ(ReplyWord(276), 1u) << "controller mask";
  EXPECT_EQ(ReplyWord(280), kConfigCrt);
  EXPECT_EQ(ReplyWord(288), 60u);
  EXPECT_EQ(ReplyWord(276 + 20 + 4), mode.ulWidth) << "the mode in use";
  EXPECT_EQ(key(), "CRT1280102475" "3-");
  // The entry names a display the selection lacks: 7, unless flags bit 2 lets it.
  inst->ulSelected = kConfigLcd;
  EXPECT_EQ(query(0, 2, 0), 7u);
  // An enabled view the entry gives no controller: bit 0, answered before the key.
  inst->ulSelected = kConfigCrt;
  inst->aucCurrentMapEntry[0] = 0;
  ASSERT_EQ(query(0, 2, 0), 0u);
  EXPECT_EQ(ReplyWord(4), 1u);
  EXPECT_EQ(key(), "");
}

// A view description's proposed mode (+40) is the one proposed for its displays: a CRT's own preferred
// mode from its EDID, 1024 x 768 at 32 bits for one without, not the layer's default mode.
TEST_F(DalConfig, ASelectionDescriptionProposesTheDisplaysMode) {
  DAL_DISPLAY& crt = inst->aDisplays[0];
  crt.MonitorInfo.PreferredMode = DAL_MODE{0, 1280, 1024, 32, 75};
  struct Case {
    const char* what;
    bool edid;
    DAL_MODE proposed;
  };
  const Case cases[] = {
      {"a CRT with an EDID: its preferred mode", true, {0, 1280, 1024, 32, 75}},
      {"a CRT without one: 1024 x 768", false, {0, 1024, 768, 32, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    crt.ulFlags = c.edid ? crt.ulFlags | DAL_DISPLAY_F_EDID_VALID : crt.ulFlags & ~DAL_DISPLAY_F_EDID_VALID;
    ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{36, 0x11001E, 0, 0}, 416, {0, 0x2, 3, kConfigCrt}, kConfigUntouched),
              0u);
    EXPECT_EQ(ReplyWord(276), 1u) << "the CRT on controller 0";
    EXPECT_EQ(ReplyWord(276 + 40 + 4), c.proposed.ulWidth);
    EXPECT_EQ(ReplyWord(276 + 40 + 8), c.proposed.ulHeight);
    EXPECT_EQ(ReplyWord(276 + 40 + 12), c.proposed.ulBitsPerPixel);
    EXPECT_EQ(ReplyWord(276 + 40 + 16), c.proposed.ulRefreshRate);
  }
}

}  // namespace

// A staged selection's option words taken end to end: staged by the display-configuration request,
// applied by the next mode set through the controller's expansion and the display option request's own
// set, reported by the settings and selection requests, saved by the pending service and read back at the
// next start.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dal/dal_display_requests.h"
#include "dal/dal_modes.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kStagedUntouched = 0xDEADBEEF;
constexpr ULONG kStagedCrt = 0x1, kStagedLcd = 0x4;

class DalStagedOptions : public ::testing::Test, public RequestExchange {
 public:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeController& c = K().controller;
    c.s |= GCO_S_RMX;
    c.caps[0] = 0x1;  // controller 0 expands a smaller mode
    const DAL_MODE modes[] = {{0, 640, 480, 32, 60}, {0, 1024, 768, 32, 60}};
    for (auto& list : c.enum_modes) list.assign(std::begin(modes), std::end(modes));
    for (FakeDisplay& d : K().displays) {
      d.caps_b |= GDO_B_MODE_TIMING;
      if (d.type == DAL_DISPLAY_LCD) d.option_caps |= GDO_OPTCAP_EXPANSION;
    }
    K().connected = kStagedCrt | kStagedLcd;
    // The arrangement staged here is a valid one: the selection's own checks are not under test.
    K().seams.staged_valid = [](ULONG) { return TRUE; };
  }
  // The layer started, view 0 enabled and set to 1024x768 as the miniport's first mode set does.
  void Start(Layer& layer) {
    ASSERT_TRUE(layer.Initialize());
    ASSERT_EQ(ulDALEnableView(layer.inst(), 0), DAL_ENABLE_OK);
    SetMode(layer);
  }
  void SetMode(Layer& layer) {
    DAL_MODE m{0, 1024, 768, 32, 60};
    ASSERT_NE(bDALSetViewMode(layer.inst(), 0, &m, 0, 1024, 1), 0u);
  }
  // DAL_DISPLAY_CONFIG with view 0's record {options given, controller 0, the displays, the options, mode};
  // view 1's record keeps the part the current entry gives it (with one view enabled, view 0's again).
  ULONG Stage(Layer& layer, ULONG displays, ULONG options) {
    std::vector<ULONG> payload(52, 0);
    payload[0] = 208;
    const ULONG at = 48 / 4;
    payload[at + 1] = 0x4;
    payload[at + 2] = options;
    payload[at + 12] = 0x1;
    payload[at + 13] = displays;
    const DAL_MODE m{0, 1024, 768, 32, 60};
    std::memcpy(&payload[at + 15], &m, sizeof m);
    const UCHAR* other = layer.inst()->aucCurrentMapEntry + 3;
    payload[128 / 4 + 1] = 0x1;
    for (ULONG b = 0; b < 3; ++b) payload[128 / 4 + 12 + b] = other[b];
    return SendRequest(layer.raw(), DAL_REQUEST{224, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, 0, 0}, 0, payload,
                       kStagedUntouched);
  }
};

TEST_F(DalStagedOptions, OptionWordThreeIsAppliedReportedSavedAndReadBack) {
  Layer layer;
  Start(layer);
  DAL_INSTANCE* inst = layer.inst();
  const ULONG lcd = ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD);
  ASSERT_EQ(1u << lcd, kStagedLcd);
  ASSERT_FALSE(inst->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
  // Drain what the start marked, so that only the selection's items follow.
  while (SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0}, 1288, {}, 0) == 0) {
  }

  K().events.clear();
  ASSERT_EQ(Stage(layer, kStagedLcd, 0x3), 0u);
  ASSERT_EQ(K().events.size(), 1u);
  SetMode(layer);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, kStagedLcd);
  EXPECT_TRUE(inst->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
  EXPECT_TRUE(CallsTo("SetDisplayOption").empty()) << "the option is the layer's own, not the object's";
  ULONG expansion = 0;
  ASSERT_EQ(ulDALDisplayGetOption(inst, lcd, DAL_DISPLAY_OPTION_EXPANSION, &expansion), 0u);
  EXPECT_EQ(expansion, 1u);

  // The settings request: view 0 has controllers assigned, controller 0's option word is 0x3.
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, 0, 0}, 208, {}, 0), 0u);
  EXPECT_EQ(ReplyWord(48 + 4), 0u);
  EXPECT_EQ(ReplyWord(48 + 8), 0x3u);
  EXPECT_EQ(ReplyWord(48 + 52), kStagedLcd);
  // The selection description of the current entry carries it for the view that holds controller 0.
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{36, DALREQ_ADAPTER_QUERY_SELECTION, 0, 0}, 416, {0, 0, 2, 0}, 0),
            0u);
  EXPECT_EQ(ReplyWord(276 + 60), 0x3u);

  // The same arrangement with the same options is the one in force: nothing is staged or announced.
  K().events.clear();
  ASSERT_EQ(Stage(layer, kStagedLcd, 0x3), 0u);
  EXPECT_TRUE(K().events.empty());
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED);

  // The pending service hands the LCD's options out; the next start reads them back.
  std::vector<std::string> names;
  while (SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, 0, 0}, 1288, {}, 0) == 0 &&
         names.size() < 64) {
    const char* name = reinterpret_cast<const char*>(reply.data() + 4);
    names.emplace_back(name);
    ASSERT_TRUE(bMPWriteRegistryValue(MiniportHandle(), name, reply.data() + 264, ReplyWord(260)));
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), std::string("DAL_LCDOptions")), 1);
  ULONG stored = 0;
  ASSERT_TRUE(GetDword("DAL_LCDOptions", &stored));
  EXPECT_EQ(stored & DAL_OPTION_EXPANSION, DAL_OPTION_EXPANSION);
  Layer restarted;
  ASSERT_TRUE(restarted.Initialize());
  EXPECT_TRUE(restarted.inst()->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
}

// Option word 0x1 switches the controller's expansion on and the staged display's option off: bit 1 is
// the value the display option takes.
TEST_F(DalStagedOptions, OptionWordOneTakesTheDisplayOptionAway) {
  Layer layer;
  Start(layer);
  DAL_INSTANCE* inst = layer.inst();
  const ULONG lcd = ulDALFindDisplayByType(inst, DAL_DISPLAY_LCD);
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{32, DALREQ_DISPLAY_SET_OPTION, lcd, 0}, 0,
                        {0, DAL_DISPLAY_OPTION_EXPANSION, 1}, 0),
            0u);
  ASSERT_TRUE(inst->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
  ASSERT_EQ(Stage(layer, kStagedLcd, 0x1), 0u);
  SetMode(layer);
  EXPECT_FALSE(inst->aDisplays[lcd].ulOptions & DAL_OPTION_EXPANSION);
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, 0, 0}, 208, {}, 0), 0u);
  EXPECT_EQ(ReplyWord(48 + 8), 0x1u);
}

}  // namespace

namespace {

// The settings reply handed back as the configuration, asked from either view: the first view keeps what
// it has and the second, not enabled, takes the LCD on controller 1. The reply carries the arrangement in
// force, so the first view's record passes the check unchanged and only the second view is staged.
TEST_F(DalStagedOptions, TheSettingsReplyStagesTheSecondViewFromEitherView) {
  for (ULONG requestView : {0u, 1u}) {
    SCOPED_TRACE(requestView);
    Layer layer;
    Start(layer);
    DAL_INSTANCE* inst = layer.inst();
    // The miniport checks a mode before it sets it; the check brings the display state up to date.
    DAL_MODE m{0, 1024, 768, 32, 60};
    ASSERT_NE(bDALSetViewModeByRecord(inst, 0, &m, 1), 0u);

    ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, 0, requestView}, 208,
                          {}, 0),
              0u);
    const ULONG first = requestView == 0 ? 48 : 128, second = requestView == 0 ? 128 : 48;
    EXPECT_EQ(ReplyWord(first + 4), 0u) << "the first view has its controller";
    EXPECT_EQ(ReplyWord(first + 48), 0x1u);
    EXPECT_EQ(ReplyWord(first + 52), kStagedCrt);
    EXPECT_EQ(ReplyWord(first + 64), 1024u);
    EXPECT_EQ(ReplyWord(second + 4), 1u) << "the second view has neither";
    EXPECT_EQ(ReplyWord(second + 48), 0u);

    std::vector<ULONG> config(52);
    std::memcpy(config.data(), reply.data(), 208);
    config[second / 4 + 1] = 0;
    config[second / 4 + 12] = 0x2, config[second / 4 + 13] = 0, config[second / 4 + 14] = kStagedLcd;
    std::memcpy(&config[second / 4 + 15], &m, sizeof m);
    K().events.clear();
    ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{224, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, 0, requestView}, 0, config,
                          kStagedUntouched),
              0u);
    EXPECT_EQ(K().events.size(), 1u);
    EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED) << "the first view keeps its arrangement";
    ASSERT_TRUE(inst->aViews[1].ulFlags & DAL_VIEW_STAGED);
    const UCHAR part[3] = {0x2, 0, kStagedLcd};
    EXPECT_EQ(0, std::memcmp(inst->aViews[1].aucStaged, part, 3));
    EXPECT_EQ(inst->aViews[1].StagedMode.ulWidth, 1024u);

    // The settings report the staged selection.
    ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, 0, requestView}, 208,
                          {}, 0),
              0u);
    EXPECT_EQ(ReplyWord(second + 4), 2u);
    EXPECT_EQ(ReplyWord(second + 56), kStagedLcd);
  }
}

}  // namespace

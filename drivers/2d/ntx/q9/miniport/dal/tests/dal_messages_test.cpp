// The message filter, the power poster and the display on/off notice, on the kit's objects; the profile
// notice a mode set offers through the filter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dal/dal_controller_config.h"
#include "dal/dal_request.h"
#include "dal/dal_seams.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

class DalMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    K().ring.clear();
    K().ring_bytes = 0;
  }
  ULONG Bit(ULONG type) {
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if (ulDALDisplayType(&inst->aDisplays[i]) == type) return 1u << i;
    ADD_FAILURE() << "no display of type " << type;
    return 0;
  }
  void FillRing() {
    while (bMPPostMessage(inst->pvMiniport, 0, 0x11008, 0, nullptr)) {
    }
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

TEST_F(DalMessages, FilterPassesOnlyItsCodes) {
  const ULONG profilePending = DAL_STATE_DEVICE_CHANGE;
  struct Case {
    ULONG code, state;
    bool posted;
    ULONG view;  // the view the message reaches
    ULONG length;
  } cases[] = {
      {0x11005, profilePending, false, 0, 0}, {0x11009, 0, false, 0, 0},   {0x1100A, 0, false, 0, 0},
      {0x1100E, 0, false, 0, 0},              {0x12000, 0, false, 0, 0},   {0x1200A, 0, false, 0, 0},
      {0x1200C, 0, false, 0, 0},              {0x11008, 0, true, 1, 4},    {0x1100C, 0, true, 1, 4},
      {0x1100D, 0, true, 1, 4},               {0x1200B, 0, true, 1, 4},
      // Profile messages: only while a profile update is pending and the layer is not starting up or
      // redetecting; then to view 0 without the caller's data.
      {0x11006, 0, false, 0, 0},              {0x11007, profilePending | DAL_STATE_STARTING, false, 0, 0},
      {0x1100B, profilePending | DAL_STATE_RESUME_REDETECT, false, 0, 0},
      {0x11006, profilePending, true, 0, 0},  {0x11007, profilePending, true, 0, 0},
      {0x1100B, profilePending, true, 0, 0},
  };
  for (const Case& c : cases) {
    K().ring.clear();
    K().ring_bytes = 0;
    inst->ulStateFlags = c.state;
    ULONG data = 0x5A5A;
    EXPECT_EQ(ulDALPostMessage(inst, 1, c.code, &data, 4), 1u) << std::hex << c.code;
    ASSERT_EQ(K().ring.size(), c.posted ? 1u : 0u) << std::hex << c.code;
    if (!c.posted) continue;
    EXPECT_EQ(K().ring[0].display, c.view) << std::hex << c.code;
    EXPECT_EQ(K().ring[0].code, c.code);
    EXPECT_EQ(K().ring[0].payload.size(), c.length) << std::hex << c.code;
  }
}

TEST_F(DalMessages, ProfileNoticeIsPostedOnce) {
  inst->ulStateFlags = DAL_STATE_DEVICE_CHANGE;
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11006, nullptr, 0), 1u);
  EXPECT_EQ(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE, 0u);
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11006, nullptr, 0), 1u);
  EXPECT_EQ(K().ring.size(), 1u);
}

TEST_F(DalMessages, FullRingAnswersZero) {
  inst->ulStateFlags = DAL_STATE_DEVICE_CHANGE;
  FillRing();
  const size_t queued = K().ring.size();
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11008, nullptr, 0), 0u);
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11006, nullptr, 0), 0u);
  EXPECT_EQ(ulDALPostPowerMessage(inst, 0, 0x10001), 0u);
  // Filtered messages do not reach the ring, so they are not refused.
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11009, nullptr, 0), 1u);
  EXPECT_EQ(K().ring.size(), queued);
}

TEST_F(DalMessages, DataLengthWithoutDataIsNotPosted) {
  EXPECT_EQ(ulDALPostMessage(inst, 0, 0x11008, nullptr, 8), 0u);
  EXPECT_TRUE(K().ring.empty());
}

TEST_F(DalMessages, PowerPosterSkipsTheFilterUnlessPowerMessagesAreOff) {
  EXPECT_EQ(ulDALPostPowerMessage(inst, 1, 0x10002), 1u);
  ASSERT_EQ(K().ring.size(), 1u);
  EXPECT_EQ(K().ring[0].display, 1u);
  EXPECT_EQ(K().ring[0].code, 0x10002u);
  vDALSetRule(inst, DALRULE_DISABLEQUELLARMESSAGES, true);
  EXPECT_EQ(ulDALPostPowerMessage(inst, 0, 0x10001), 1u);
  EXPECT_EQ(K().ring.size(), 1u);
}

TEST_F(DalMessages, OnOffNoticeNamesTheDisplaysOfItsPhase) {
  const ULONG crt = Bit(DAL_DISPLAY_CRT), lcd = Bit(DAL_DISPLAY_LCD), tv = Bit(DAL_DISPLAY_TV);
  struct Case {
    const char* name;
    ULONG p;  // the controller object's P word
    ULONG now[2], after[2];
    ULONG phase;
    bool called;
    ULONG types;
  } cases[] = {
      {"not announced", 0, {crt, 0}, {lcd, 0}, 0, false, 0},
      {"nothing changes", GCO_P_DISPLAYS_ON_OFF, {crt, tv}, {crt, tv}, 0, false, 0},
      {"going off before", GCO_P_DISPLAYS_ON_OFF, {crt | lcd, 0}, {crt, tv}, 0, true, DAL_DISPLAY_LCD},
      {"going on after", GCO_P_DISPLAYS_ON_OFF, {crt | lcd, 0}, {crt, tv}, 1, true, DAL_DISPLAY_TV},
      // Only displays going on: the phase-0 notice still comes, naming no type.
      {"only the other way", GCO_P_DISPLAYS_ON_OFF, {crt, 0}, {crt, tv}, 0, true, 0},
      {"second controller", GCO_P_DISPLAYS_ON_OFF, {0, tv}, {0, 0}, 0, true, DAL_DISPLAY_TV},
  };
  for (const Case& c : cases) {
    K().calls.clear();
    inst->aControllers[0].pInterface->ulCapsP = c.p;
    vDALNotifyDisplaysOnOff(inst, c.phase, c.now, c.after);
    auto calls = CallsTo("NotifyDisplaysOnOff");
    ASSERT_EQ(calls.size(), c.called ? 1u : 0u) << c.name;
    if (!c.called) continue;
    EXPECT_EQ(calls[0].args[0], reinterpret_cast<ULONG_PTR>(inst->aControllers[0].pvPrivate)) << c.name;
    EXPECT_EQ(calls[0].args[1], c.types) << c.name;
    EXPECT_EQ(calls[0].args[2], c.phase) << c.name;
  }
}

}  // namespace

namespace {

// A view set up on a table of 1024x768 at 32 bits, its mode set through the layer.
class DalModeSetMessages : public ::testing::Test, public RequestExchange {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().connected = 0x4;  // the LCD
  }
  DAL_INSTANCE* Start() {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    inst->ulModeCount = 0;
    EXPECT_TRUE(AddModeForEveryDisplay(inst, Mode(1024, 768, 32, 60)));
    EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    return inst;
  }
  ULONG SetMode(DAL_INSTANCE* inst) {
    DAL_MODE m{0, 1024, 768, 32, 60};
    return bDALSetViewMode(inst, 0, &m, 0, 1024, 1);
  }
  std::vector<ULONG> Ring() { return RingCodes(); }
  Layer layer;
};

// A profile in use is to be updated after a mode set: the set posts the profile message (once).
TEST_F(DalModeSetMessages, AModeSetReportsTheProfileUpdateWhileAProfileIsInUse) {
  SetDword("DALRULE_USERDEVICEPROFILEUPDATE", 1);
  DAL_INSTANCE* inst = Start();
  ASSERT_NE(SetMode(inst), 0u);
  ClearRing();
  ASSERT_NE(SetMode(inst), 0u);
  EXPECT_TRUE(Ring().empty()) << "no profile in use";
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{48, 0x11000B, 0, 0}, 0, {0, 0, 7, 0x1}, 0), 0u);
  ASSERT_NE(SetMode(inst), 0u);
  EXPECT_EQ(Ring(), (std::vector<ULONG>{DAL_MESSAGE_DISPLAY_PROFILE}));
  EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE);
  // The rule off: a profile in use is not reported.
  vDALSetRule(inst, DALRULE_USERDEVICEPROFILEUPDATE, false);
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{48, 0x11000B, 0, 0}, 0, {0, 0, 7, 0x1}, 0), 0u);
  ClearRing();
  ASSERT_NE(SetMode(inst), 0u);
  EXPECT_TRUE(Ring().empty());
}

// A controller object that hears displays go on and off, with display objects that report their outputs:
// before the programming it hears the displays going off, after it those going on, both weighed against
// what the objects reported lit before the mode set. A second set of the same displays tells nothing.
TEST_F(DalModeSetMessages, TheControllerHearsTheDisplaysGoingOnAfterTheProgramming) {
  K().controller.p |= GCO_P_DISPLAYS_ON_OFF;
  // Outputs switched only by the mode set (no blanking slot switches them on before it).
  for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_OUTPUT_STATUS, d.caps_a |= GDO_A_BLANK;
  DAL_INSTANCE* inst = Start();
  K().calls.clear();
  auto heard = [] {
    std::vector<std::pair<ULONG, ULONG>> out;  // {display types, phase}
    for (const Call& c : CallsTo("NotifyDisplaysOnOff", "KITGCO"))
      out.emplace_back(static_cast<ULONG>(c.args[1]), static_cast<ULONG>(c.args[2]));
    return out;
  };
  ASSERT_NE(SetMode(inst), 0u);
  ASSERT_TRUE(inst->aDisplays[2].ulFlags & DAL_DISPLAY_F_ACTIVE);
  // Nothing going off (no types), then the LCD going on.
  EXPECT_EQ(heard(), (std::vector<std::pair<ULONG, ULONG>>{{0, 0}, {DAL_DISPLAY_LCD, 1}}));
  K().calls.clear();
  ASSERT_NE(SetMode(inst), 0u);
  EXPECT_TRUE(heard().empty());
}

// A configuration set offers the profile notice through the message filter: it reaches view 0, whichever
// view was configured, and only once.
TEST_F(DalModeSetMessages, AConfigurationOffersTheProfileNoticeToViewZero) {
  SetDword("DALRULE_USERDEVICEPROFILEUPDATE", 1);
  SetDword("DALRULE_NOFORCEBOOT", 1);  // the second view's first mode need not be its starting mode
  K().connected = 0x5;  // the CRT and the LCD
  DAL_INSTANCE* inst = Start();
  ASSERT_TRUE(AddModeForEveryDisplay(inst, Mode(640, 480, 32, 60)));  // the second view's starting mode
  ASSERT_NE(SetMode(inst), 0u);
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(bDALSetViewMode(inst, 1, &m, 0, 1024, 1), 0x2u);
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{48, 0x11000B, 0, 0}, 0, {0, 0, 7, 0x1}, 0), 0u);  // a profile in use
  DAL_CONTROLLER_CONFIG r{};
  r.ulSize = sizeof r;
  r.ulController = 1;
  r.ulWidth = 1024;
  r.ulHeight = 768;
  r.ulDisplayMask = inst->aControllers[1].ulDisplayMask;
  r.ulRefreshRate = 60;
  r.ulRequestFlags = DAL_CONFIG_FORCE;  // reprogrammed: the profile is to be updated
  std::vector<ULONG> payload(sizeof r / 4);
  std::memcpy(payload.data(), &r, sizeof r);
  const DAL_REQUEST header{sizeof(DAL_REQUEST) + sizeof r, DALREQ_CONTROLLER_SET_CONFIG, 0, 1};
  for (int round = 0; round < 2; ++round) {
    ClearRing();
    ASSERT_EQ(SendRequest(layer.raw(), header, 8, payload, 0), DAL_RESULT_OK);
    ASSERT_EQ(K().ring.size(), 1u) << round;
    EXPECT_EQ(K().ring[0].code, DAL_MESSAGE_CONFIGURATION);
    EXPECT_EQ(K().ring[0].display, 0u);
    EXPECT_FALSE(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE);
  }
  // While the layer starts up nothing is posted and the notice stays pending.
  inst->ulStateFlags |= DAL_STATE_STARTING;
  ClearRing();
  ASSERT_EQ(SendRequest(layer.raw(), header, 8, payload, 0), DAL_RESULT_OK);
  EXPECT_TRUE(K().ring.empty());
  EXPECT_TRUE(inst->ulStateFlags & DAL_STATE_DEVICE_CHANGE);
}

}  // namespace

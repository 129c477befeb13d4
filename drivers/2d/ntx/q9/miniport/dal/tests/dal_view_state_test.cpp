// The view-state operations the miniport calls (active, inactive, orientation), the colour-depth
// reduction a mode set tracks across power states, the power states asked again before a mode set
// switches, and the assignment a check borrows and gives back;
// on a layer started on the kit's objects with the real power-state feature.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dal/dal_power.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kViewStateLcd = 0x4;

class DalViewState : public ::testing::Test, public RequestExchange {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().controller.h |= GCO_H_SET_EVENT;
    K().connected = kViewStateLcd;
  }
  // Starts the layer with a table of 1024x768 at 32 and 16 bits and enables view 0.
  DAL_INSTANCE* Start() {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    inst->ulModeCount = 0;
    for (ULONG bpp : {32u, 16u}) EXPECT_TRUE(AddModeForEveryDisplay(inst, Mode(1024, 768, bpp, 60)));
    EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    return inst;
  }
  ULONG SetMode(DAL_INSTANCE* inst, ULONG bpp) {
    DAL_MODE m{0, 1024, 768, bpp, 60};
    return bDALSetViewMode(inst, 0, &m, 0, 1024, 1);
  }
  std::vector<ULONG> Ring() { return RingCodes(); }
  Layer layer;
};

// Active and inactive: the view's mark, the controller object's event (1 and 2) and the message to the
// view's driver; a view over both controllers takes the suspended large-desktop restriction back.
TEST_F(DalViewState, ActiveAndInactiveMarkTheViewAndTellTheObjectAndTheDriver) {
  DAL_INSTANCE* inst = Start();
  K().calls.clear();
  ClearRing();
  ASSERT_EQ(ulDALMarkViewActive(inst, 0), 1u);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_ACTIVE);
  auto events = CallsTo("SetEvent", "KITGCO");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].args[2], 1u);
  ASSERT_EQ(K().ring.size(), 1u);
  EXPECT_EQ(K().ring[0].code, DAL_MESSAGE_VIEW_ACTIVE);
  EXPECT_EQ(K().ring[0].display, 0u);
  ASSERT_EQ(ulDALMarkViewInactive(inst, 0), 1u);
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_ACTIVE);
  events = CallsTo("SetEvent", "KITGCO");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].args[2], 2u);
  EXPECT_EQ(Ring(), (std::vector<ULONG>{DAL_MESSAGE_VIEW_ACTIVE, DAL_MESSAGE_VIEW_INACTIVE}));
  EXPECT_EQ(ulDALMarkViewActive(inst, 2), 0u) << "no third view";

  // The restriction suspended by a switch comes back once a view over both controllers is active.
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{48, 0x11000B, 0, 0}, 0, {0, 0, 3, 1}, 0), 0u);
  vDALSetRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP, false);
  ulDALMarkViewActive(inst, 0);
  EXPECT_FALSE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP)) << "one controller";
  inst->aulViewControllers[0] = 0x3;
  ulDALMarkViewActive(inst, 0);
  EXPECT_TRUE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP));
}

// Orientation 0..3: kept with the view and told to every controller the current entry gives it; the
// command-table variant changes nothing; a view beyond the controllers is refused.
TEST_F(DalViewState, OrientationIsKeptAndToldToTheViewsControllers) {
  K().seams.staged_valid = [](ULONG) { return TRUE; };
  DAL_INSTANCE* inst = Start();
  ASSERT_NE(SetMode(inst, 32), 0u);
  // The LCD on controller 1 for view 0, staged and applied by the next mode set, which records the entry.
  std::vector<ULONG> config(52, 0);
  config[0] = 208;
  config[12 + 12] = 0x2, config[12 + 14] = kViewStateLcd;
  const DAL_MODE m{0, 1024, 768, 32, 60};
  std::memcpy(&config[12 + 15], &m, sizeof m);
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{224, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, 0, 0}, 0, config, 0), 0u);
  ASSERT_NE(SetMode(inst, 32), 0u);
  const ULONG controllers = inst->aucCurrentMapEntry[0];
  ASSERT_EQ(controllers, 0x2u);
  K().calls.clear();
  ASSERT_TRUE(bDALSetViewOrientation(inst, 0, 3));
  EXPECT_EQ(inst->aViews[0].ulOrientation, 3u);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_ORIENTED);
  std::vector<ULONG> told;
  for (const Call& c : CallsTo("SetEvent", "KITGCO")) {
    EXPECT_EQ(c.args[2], 6u);
    EXPECT_EQ(c.args[3], 3u);
    told.push_back(static_cast<ULONG>(c.args[1]));
  }
  std::vector<ULONG> expected;
  for (ULONG c = 0; c < inst->ulControllerCount; ++c)
    if (controllers & (1u << c)) expected.push_back(c);
  EXPECT_EQ(told, expected);
  ASSERT_TRUE(bDALSetViewOrientation(inst, 0, 0));
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_ORIENTED);
  EXPECT_FALSE(bDALSetViewOrientation(inst, 2, 1));
  EXPECT_FALSE(bDALSetViewOrientation(inst, 0, 4));
  inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
  K().calls.clear();
  EXPECT_TRUE(bDALSetViewOrientation(inst, 0, 2));
  EXPECT_EQ(inst->aViews[0].ulOrientation, 0u);
  EXPECT_TRUE(CallsTo("SetEvent").empty());
}

// ---- the power states around a mode set ----
class DalViewPower : public DalViewState {
 protected:
  void SetUp() override {
    DalViewState::SetUp();
    K().controller.h |= GCO_H_POWER_STATES;
    K().controller.power_current = 1;
    K().controller.power_table[0].ulFlags = 0x1;
    K().controller.power_table[1].ulFlags = 0x10;  // a low-power state ending the chain
    K().controller.power_count = 2;
    SetDword("DALQuellarOptions", DAL_POWER_OPTION_LEAVE_FULL | DAL_POWER_OPTION_REDUCE_DEPTH);
    // State 2 takes 32 bits per pixel only while `room` says so.
    K().controller.power_info = [this](ULONG state, const DAL_MODE& m, PULONG) -> ULONG {
      return state == 2 && m.ulBitsPerPixel == 32 && !room ? DAL_POWER_MODE_UNSUPPORTED : DAL_POWER_SWITCH;
    };
  }
  ULONG SetPowerState(ULONG state) {
    return SendRequest(layer.raw(), DAL_REQUEST{48, DALREQ_ADAPTER_SET_POWER_STATE, 0, 0}, 0, {32, state, 0, 1}, 0);
  }
  bool room = false;
};

// The object may have changed its state on its own: a mode set asks it before it switches.
TEST_F(DalViewPower, AModeSetAsksTheObjectsStatesBeforeItSwitches) {
  room = true;
  DAL_INSTANCE* inst = Start();
  ASSERT_NE(SetMode(inst, 32), 0u);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  K().controller.power_current = 2;  // the object went to state 2 behind the layer's back
  K().calls.clear();
  ASSERT_NE(SetMode(inst, 32), 0u);
  std::vector<std::string> order;
  for (const Call& c : K().calls)
    if (c.slot == "GetPowerStates" || c.slot == "SetPowerState") order.push_back(c.slot);
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order.front(), "GetPowerStates");
  EXPECT_EQ(order.back(), "SetPowerState") << "the requested state 1 is set again";
  EXPECT_EQ(CallsTo("SetPowerState").back().args[1], 1u);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
}

// A state that fits the mode only at 16 bits marks the view; the driver's 16-bit mode at the lower state
// notes the reduction, and its 32-bit mode back at full power tells the driver the depth is restored.
TEST_F(DalViewPower, AColourDepthReductionIsTrackedUntilFullPowerComesBack) {
  DAL_INSTANCE* inst = Start();
  ASSERT_NE(SetMode(inst, 32), 0u);
  const DAL_VIEW& v = inst->aViews[0];
  ASSERT_EQ(SetPowerState(2), 0u);  // fits only at 16 bits
  EXPECT_TRUE(v.ulFlags & DAL_VIEW_DEPTH_REDUCED);
  EXPECT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  room = true;  // the object finds room for 32 bits at state 2 after all
  ASSERT_EQ(SetPowerState(2), 0u);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 2u);
  ClearRing();
  ASSERT_NE(SetMode(inst, 16), 0u);  // the driver follows the reduction
  EXPECT_FALSE(v.ulFlags & DAL_VIEW_DEPTH_REDUCED);
  EXPECT_TRUE(v.ulFlags & DAL_VIEW_DEPTH_RESTORE);
  EXPECT_TRUE(Ring().empty());
  ASSERT_EQ(SetPowerState(1), 0u);
  ASSERT_EQ(inst->PowerFeature.ulCurrentState, 1u);
  ClearRing();
  ASSERT_NE(SetMode(inst, 32), 0u);
  EXPECT_FALSE(v.ulFlags & DAL_VIEW_DEPTH_RESTORE);
  EXPECT_EQ(Ring(), (std::vector<ULONG>{DAL_MESSAGE_DEPTH_RESTORED}));
}

// ---- the assignment a check borrows ----
// On a one-controller adapter both views' controller masks are saved and given back, not only as many
// as there are controllers.
TEST_F(DalViewState, TheBorrowedAssignmentGivesBothViewsTheirMasksBack) {
  K().controller.controllers = 1;
  ASSERT_TRUE(layer.Initialize());
  DAL_INSTANCE* inst = layer.inst();
  ASSERT_EQ(inst->ulControllerCount, 1u);
  inst->aulViewControllers[0] = 0;
  inst->aulViewControllers[1] = 0x1;
  inst->aControllers[0].ulDisplayMask = kViewStateLcd;
  DAL_ASSIGNMENT saved{};
  vDALSaveAssignment(inst, &saved);
  // A check hands the controller to view 0 for a moment.
  inst->aulViewControllers[1] = 0;
  inst->aulViewControllers[0] = 0x1;
  inst->aControllers[0].ulDisplayMask = 0x1;
  vDALRestoreAssignment(inst, &saved);
  EXPECT_EQ(inst->aulViewControllers[0], 0u);
  EXPECT_EQ(inst->aulViewControllers[1], 0x1u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, kViewStateLcd);
  EXPECT_EQ(inst->aControllers[0].ulDisplayTypes & DAL_DISPLAY_TYPES, ULONG{DAL_DISPLAY_LCD});
}

}  // namespace

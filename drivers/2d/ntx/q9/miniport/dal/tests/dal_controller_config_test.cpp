// Controller configuration through the request entry: a controller's record as it runs (its pan position
// rewrites its first rectangle), the record checks of validate and set (signed geometry, sizes, displays,
// expansion, the display-switching rules), what a set reprograms and what it switches off, and the
// display assignment check that only reports the modes it would give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dal/dal_controller_config.h"
#include "dal/dal_modes.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kControllerConfigCrt = 0, kControllerConfigLcd = 2;
constexpr ULONG kControllerConfigUntouched = 0xDEADBEEF;

class DalControllerConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    K().connected = (1u << kControllerConfigCrt) | (1u << kControllerConfigLcd);
    K().controller.scan_start = 0;  // the surface starts at 0 and each area at its top left
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    inst->ulModeCount = 0;
    for (DAL_MODE m : {Mode(1024, 768, 32, 75), Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60)}) Add(m);
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  }
  void Add(DAL_MODE m) { ASSERT_TRUE(AddModeForEveryDisplay(inst, m)); }
  // View 0 at 1024x768x32 on controller 0 (CRT), or cloned on both (controller 1 shows the LCD).
  void SetViewMode(bool clone) {
    if (clone) {
      inst->aulViewControllers[0] = 0x3;
      inst->aControllers[1].ulDisplayMask = 1u << kControllerConfigLcd;
      inst->aControllers[1].ulDisplayTypes = DAL_DISPLAY_LCD;
    }
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 1024, 0), clone ? 0x3u : 0x1u);
    K().calls.clear();
  }
  ULONG Send(ULONG code, const std::vector<UCHAR>& payload, ULONG replyLength, ULONG index = 0, ULONG view = 0) {
    request.assign(sizeof(DAL_REQUEST) + payload.size(), 0);
    const DAL_REQUEST header{static_cast<ULONG>(request.size()), code, index, view};
    std::memcpy(request.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(request.data() + sizeof header, payload.data(), payload.size());
    reply.assign(replyLength + 4, 0xCC);
    written = kControllerConfigUntouched;
    return ulDALRequest(layer.raw(), reinterpret_cast<const DAL_REQUEST*>(request.data()),
                        static_cast<ULONG>(request.size()), reply.data(), replyLength, &written);
  }
  DAL_CONTROLLER_CONFIG Get(ULONG c) {
    EXPECT_EQ(Send(DALREQ_CONTROLLER_GET_CONFIG, {}, sizeof(DAL_CONTROLLER_CONFIG), c), DAL_RESULT_OK);
    DAL_CONTROLLER_CONFIG out;
    std::memcpy(&out, reply.data(), sizeof out);
    return out;
  }
  static std::vector<UCHAR> Records(std::initializer_list<DAL_CONTROLLER_CONFIG> records) {
    std::vector<UCHAR> out;
    for (const DAL_CONTROLLER_CONFIG& r : records) {
      const auto* p = reinterpret_cast<const UCHAR*>(&r);
      out.insert(out.end(), p, p + sizeof r);
    }
    return out;
  }
  ULONG ReplyWord(ULONG offset) const {
    ULONG v;
    std::memcpy(&v, reply.data() + offset, sizeof v);
    return v;
  }
  static ULONG SetModeCalls(ULONG c) {
    ULONG n = 0;
    for (const Call& call : CallsTo("SetMode", "KITGCO"))
      if (call.args[2] == c) ++n;
    return n;
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
  std::vector<UCHAR> request, reply;
  ULONG written = kControllerConfigUntouched;
};

TEST_F(DalControllerConfig, TheRecordOfARunningControllerAndItsPanPosition) {
  SetViewMode(false);
  // The controller scans from 64 lines and 32 pixels into the surface: that is where its area now starts.
  K().controller.scan_start = (64 * 1024 + 32) * 4;
  const DAL_CONTROLLER_CONFIG r = Get(0);
  EXPECT_EQ(written, sizeof(DAL_CONTROLLER_CONFIG));
  EXPECT_EQ(r.ulSize, sizeof(DAL_CONTROLLER_CONFIG));
  EXPECT_EQ(r.ulController, 0u);
  EXPECT_EQ(r.ulWidth, 1024u);
  EXPECT_EQ(r.ulHeight, 768u);
  EXPECT_EQ(r.ulRefreshRate, 60u);
  EXPECT_EQ(r.ulDisplayMask, 1u << kControllerConfigCrt);
  EXPECT_EQ(r.lX, 32);
  EXPECT_EQ(r.lY, 64);
  EXPECT_EQ(inst->aControllers[0].aulFirstRect[0], 32u);
  EXPECT_EQ(inst->aControllers[0].aulFirstRect[3], 64u + 768u);
  // While the display driver marks the view active the position is not read.
  inst->aViews[0].ulFlags |= DAL_VIEW_ACTIVE;
  EXPECT_EQ(Get(0).lX, 0);
  // The command-table variant does not answer.
  inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
  EXPECT_EQ(Send(DALREQ_CONTROLLER_GET_CONFIG, {}, sizeof(DAL_CONTROLLER_CONFIG), 0), DAL_RESULT_NOT_SUPPORTED);
}

TEST_F(DalControllerConfig, RecordChecks) {
  SetViewMode(true);
  inst->aControllers[1].pInterface->aulControllerCaps[1] |= DAL_CONTROLLER_CAP_EXPANSION;
  struct Case {
    const char* what;
    void (*edit)(DAL_CONTROLLER_CONFIG& r0, DAL_CONTROLLER_CONFIG& r1);
    ULONG result;
  } cases[] = {
      {"as it runs", [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG&) {}, DAL_RESULT_OK},
      {"left of the desktop", [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.lX = -1; }, 6},
      {"off the bottom", [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.ulHeight = 600, r.lY = 200; }, 6},
      {"wider than the view", [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.ulWidth = 1280; }, 6},
      {"wider than the view, no display",
       [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG& r) { r.ulDisplayMask = 0, r.ulWidth = 1280; }, 6},
      {"no display, no geometry check",
       [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG& r) { r.ulDisplayMask = 0, r.lX = -5; }, DAL_RESULT_OK},
      {"a smaller area inside the view",
       [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.ulWidth = 800, r.ulHeight = 600, r.lX = 224, r.lY = 168; },
       DAL_RESULT_OK},
      {"second rectangle around the area",
       [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) {
         r.ulWidth = 800, r.ulHeight = 600, r.lX = 100, r.lY = 100;
         r.alSecondRect[0] = 100, r.alSecondRect[1] = 100, r.alSecondRect[2] = 900, r.alSecondRect[3] = 700;
       },
       DAL_RESULT_OK},
      {"second rectangle smaller than the mode",
       [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) {
         r.ulWidth = 800, r.ulHeight = 600;
         r.alSecondRect[2] = 799, r.alSecondRect[3] = 600;
       },
       6},
      {"an unregistered display", [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.ulDisplayMask = 0x10; }, 6},
      {"one display on both", [](DAL_CONTROLLER_CONFIG& r0, DAL_CONTROLLER_CONFIG& r1) { r1.ulDisplayMask = r0.ulDisplayMask; }, 6},
      {"a third controller", [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG& r) { r.ulController = 2; }, 6},
      {"one controller twice", [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG& r) { r.ulController = 0; }, 6},
      {"expansion where none is offered", [](DAL_CONTROLLER_CONFIG& r, DAL_CONTROLLER_CONFIG&) { r.ulExpansion = 1; }, 6},
      {"expansion where it is offered", [](DAL_CONTROLLER_CONFIG&, DAL_CONTROLLER_CONFIG& r) { r.ulExpansion = 1; },
       DAL_RESULT_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
    c.edit(r0, r1);
    EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1}), 0), c.result);
    K().calls.clear();
    // A set checks the same way; a refused one changes nothing.
    EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r0, r1}), 8), c.result);
    if (c.result != DAL_RESULT_OK) {
      EXPECT_TRUE(CallsTo("SetMode").empty());
      EXPECT_EQ(inst->aulViewControllers[0], 0x3u);
      EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << kControllerConfigCrt);
      EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 1u << kControllerConfigLcd);
    }
    EXPECT_EQ(ReplyWord(0), 8u);
    EXPECT_EQ(ReplyWord(4), inst->aulViewControllers[0]);
    SetViewMode(true);
  }
  // No record at all, or more records than controllers.
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, {}, 0), DAL_RESULT_INPUT_TOO_SMALL);
  const DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1, r1}), 0), 6u);
}

TEST_F(DalControllerConfig, TheSwitchingRulesRefuseOnlyAChangeOfDisplays) {
  SetViewMode(true);
  inst->aControllers[0].ulOverlayState |= DAL_OVERLAY_ALLOCATED;
  vDALSetRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED, true);
  DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1}), 0), DAL_RESULT_OK);
  r1.ulDisplayMask = 0;
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1}), 0), DAL_RESULT_TYPE_CONFLICT);
  // Without the overlay the rule has nothing to protect.
  inst->aControllers[0].ulOverlayState = 0;
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1}), 0), DAL_RESULT_OK);
  // The other rule protects a view the display driver marks active.
  vDALSetRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFOVERLAYALLOCATED, false);
  vDALSetRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFDDEXCLUSIVEMODE, true);
  inst->aViews[0].ulFlags |= DAL_VIEW_ACTIVE;
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r0, r1}), 0), DAL_RESULT_TYPE_CONFLICT);
}

// The display driver's active mark counts for enabled views, whichever they are: with view 0 disabled (its
// old mark left behind) and view 1 running alone, view 1's switch is refused only while view 1 is marked.
TEST_F(DalControllerConfig, TheActiveMarkOfEitherEnabledViewDecides) {
  SetViewMode(false);
  Add(Mode(640, 480, 32, 60));  // the second view's starting mode
  vDALSetRule(inst, DALRULE_NOFORCEBOOT, true);
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 1, &mode, 0, 1024, 0), 0x2u);
  ASSERT_EQ(inst->aControllers[1].ulDisplayMask, 1u << kControllerConfigLcd);
  vDALSetRule(inst, DALRULE_DISABLEDISPLAYSWITCHINGIFDDEXCLUSIVEMODE, true);
  ulDALMarkViewActive(inst, 0);
  vDALDisableView(inst, 0, FALSE);
  ASSERT_EQ(inst->ulEnabledViews, 1u);
  ASSERT_EQ(Send(DALREQ_CONTROLLER_GET_CONFIG, {}, sizeof(DAL_CONTROLLER_CONFIG), 1, 1), DAL_RESULT_OK);
  DAL_CONTROLLER_CONFIG r;
  std::memcpy(&r, reply.data(), sizeof r);
  r.ulDisplayMask = 1u << kControllerConfigCrt;  // the CRT instead of the LCD
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r}), 0, 0, 1), DAL_RESULT_OK)
      << "the disabled view's old mark does not count";
  ulDALMarkViewInactive(inst, 0);
  ulDALMarkViewActive(inst, 1);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r}), 0, 0, 1), DAL_RESULT_TYPE_CONFLICT)
      << "view 1 runs alone and is marked";
  EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8, 0, 1), DAL_RESULT_TYPE_CONFLICT);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 1u << kControllerConfigLcd);
}

TEST_F(DalControllerConfig, AnUnchangedControllerIsNotReprogrammedUnlessAsked) {
  SetViewMode(false);
  DAL_CONTROLLER_CONFIG r = Get(0);
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(SetModeCalls(0), 0u);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  r.ulRequestFlags = DAL_CONFIG_FORCE;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_EQ(SetModeCalls(0), 1u);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  // A new place on the desktop is a change: the start address follows it.
  K().calls.clear();
  r.ulRequestFlags = 0;
  r.ulWidth = 800, r.ulHeight = 600, r.lX = 200, r.lY = 100;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  auto set = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[3], (100u * 1024u + 200u) * 4u);  // start address
  EXPECT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 800u);
  const ULONG first[4] = {200, 100, 1000, 700};
  EXPECT_EQ(0, std::memcmp(inst->aControllers[0].aulFirstRect, first, sizeof first));
}

// Every set closes by offering the profile notice to the message filter (the kit's double here), which
// alone decides whether it is pending and where it goes; a refused set offers it too, and nothing goes
// into the ring past the filter.
TEST_F(DalControllerConfig, ASetOffersTheProfileNoticeThroughTheFilter) {
  SetViewMode(false);
  const DAL_CONTROLLER_CONFIG r = Get(0);
  struct Case {
    const char* what;
    ULONG view;
    bool refused;
    ULONG result;
  } cases[] = {{"from view 0", 0, false, 0},
               {"a refused set", 0, true, 6},
               {"from view 1, which holds no controller", 1, false, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inst->ulStateFlags |= DAL_STATE_DEVICE_CHANGE;  // a profile update is pending
    inst->ulStateFlags &= ~(DAL_STATE_STARTING | DAL_STATE_RESUME_REDETECT);
    ClearRing();
    K().calls.clear();
    DAL_CONTROLLER_CONFIG sent = r;
    if (c.refused) sent.lX = -1;
    EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({sent}), 8, 0, c.view), c.result);
    ULONG offered = 0;
    for (const Call& call : CallsTo("PostMessage")) {
      if (call.args[1] != 0x1100B) continue;
      ++offered;
      EXPECT_EQ(call.args[2], 0u) << "no data";
    }
    EXPECT_EQ(offered, 1u);
    for (const Message& m : K().ring) EXPECT_NE(m.code, 0x1100Bu);
  }
}

// The record carries the overlay brightness and the controller adjustments: checked against their
// ranges, applied by a set, reported by a get.
TEST_F(DalControllerConfig, TheRecordsAdjustmentsAreCheckedAppliedAndReported) {
  SetViewMode(false);
  DAL_INSTANCE* i = inst;
  GCO_INTERFACE* gco = i->aControllers[0].pInterface;
  gco->ulCapsS |= GCO_S_TEXT_CURSOR_BLINK;
  i->aControllers[0].aAdjustRanges[0] = {10, 0, 20, 5};
  i->aControllers[0].alAdjustValues[0] = 15;
  DAL_OVERLAY_ADJUSTMENT& brightness = i->OverlayAdjustments.aKinds[0];
  brightness = DAL_OVERLAY_ADJUSTMENT{0x3, 1, 0, 0, -100, 100, 10};
  i->OverlayAdjustments.alValues[0][i->aControllers[0].ulDisplayTypes & 0x7F] = 30;
  DAL_CONTROLLER_CONFIG r = Get(0);
  EXPECT_EQ(r.lOverlayBrightness, 30);
  EXPECT_EQ(r.ulTextCursorBlink, 15u);
  struct Case {
    const char* name;
    LONG brightness;
    ULONG blink;
    ULONG result;
  } cases[] = {
      {"both in range", -40, 20, DAL_RESULT_OK},     {"brightness off the step", 35, 20, DAL_RESULT_BAD_PARAMETER},
      {"brightness above", 110, 20, DAL_RESULT_BAD_PARAMETER}, {"blink above", 40, 25, DAL_RESULT_BAD_PARAMETER},
      {"blink off the step", 40, 12, DAL_RESULT_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.lOverlayBrightness = c.brightness;
    r.ulTextCursorBlink = c.blink;
    EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_CONFIG, Records({r}), 0), c.result);
    K().calls.clear();
    EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), c.result);
    const auto overlay = CallsTo("ApplyOverlayAdjustment");
    const auto values = CallsTo("SetControllerAdjustments");
    if (c.result) {
      EXPECT_TRUE(overlay.empty());
      EXPECT_TRUE(values.empty());
      continue;
    }
    ASSERT_EQ(overlay.size(), 1u);
    EXPECT_EQ(overlay[0].args[1], 0u);
    EXPECT_EQ(static_cast<LONG>(overlay[0].args[2]), c.brightness);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0].args[0], 0u);
    EXPECT_EQ(values[0].args[1], c.blink);
  }
  // Without overlay adjustments the brightness is neither checked nor applied.
  brightness.ulFlags = 0;
  r.lOverlayBrightness = 35;
  r.ulTextCursorBlink = 20;
  K().calls.clear();
  EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_TRUE(CallsTo("ApplyOverlayAdjustment").empty());
  EXPECT_EQ(Get(0).lOverlayBrightness, 0);
}

// On a large-desktop view a set remembers each controller's refresh rate; the pending-setting service
// saves them under the view's mode.
TEST_F(DalControllerConfig, ALargeDesktopSetRemembersTheRefreshRates) {
  SetViewMode(false);
  inst->aViews[0].ModeInUse.ulFlags |= DALMODE_LARGE_DESKTOP;
  DAL_CONTROLLER_CONFIG r = Get(0);
  r.ulRefreshRate = 75;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_EQ(inst->aulRefreshOverrides[0], 75u);
  EXPECT_EQ(inst->aulRefreshOverrides[1], 0u);
  std::vector<std::string> names;
  while (Send(DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM, {}, 1288) == DAL_RESULT_OK) {
    names.emplace_back(reinterpret_cast<const char*>(reply.data() + 4));
    if (names.back() == "DALRefrRate1024x768x0x60") {
      EXPECT_EQ(ReplyWord(260), 8u);
      EXPECT_EQ(ReplyWord(264), 75u);
      EXPECT_EQ(ReplyWord(268), 0u);
    }
    ASSERT_LT(names.size(), 40u);
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "DALRefrRate1024x768x0x60"), 1);
  // The same rate again marks nothing; a view that is not a large desktop keeps no rates.
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_EQ(inst->ulSaveFlags & DAL_SAVE_REFRESH_OVERRIDES, 0u);
  inst->aViews[0].ModeInUse.ulFlags &= ~DALMODE_LARGE_DESKTOP;
  r.ulRefreshRate = 60;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
  EXPECT_EQ(inst->aulRefreshOverrides[0], 75u);
  EXPECT_EQ(inst->ulSaveFlags & DAL_SAVE_REFRESH_OVERRIDES, 0u);
}

// The second view's enable takes a controller from the first view's clone this way.
TEST_F(DalControllerConfig, AControllerLeftWithoutDisplaysIsSwitchedOffAndGivenUp) {
  SetViewMode(true);
  DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
  r1.ulDisplayMask = 0;
  r1.ulRequestFlags = DAL_CONFIG_FORCE;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r0, r1}), 8), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0x1u);
  EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
  EXPECT_EQ(SetModeCalls(0), 0u) << "controller 0 keeps running as it was";
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  const DAL_CONTROLLER& c1 = inst->aControllers[1];
  EXPECT_FALSE(c1.ulFlags & (DAL_CONTROLLER_ACTIVE | DAL_CONTROLLER_ASSIGNED));
  EXPECT_TRUE(c1.ulFlags & DAL_CONTROLLER_OFF);
  EXPECT_EQ(c1.CurrentMode.ulWidth, 0u);
  bool off = false;
  for (const Call& call : CallsTo("SetMode", "KITGCO")) off = off || (call.args[2] == 1 && call.args[1] == 0);
  EXPECT_TRUE(off) << "controller 1 is switched off";
  EXPECT_EQ(inst->ulSelected, 1u << kControllerConfigCrt);
  // A view is never left without a controller: emptying its last one keeps it.
  r0.ulDisplayMask = 0;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r0}), 8), DAL_RESULT_BAD_PARAMETER)
      << "no display at all is no configuration";
  EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
}

// A controller a configuration leaves without displays is released: the controller object hears that
// change end as it heard it begin.
TEST_F(DalControllerConfig, AReleasedControllerHearsTheChangeEnd) {
  SetViewMode(true);
  inst->aControllers[1].pInterface->ulCapsS |= GCO_S_MODE_CHANGE_NOTICES;
  DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
  r1.ulDisplayMask = 0;
  K().calls.clear();
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r0, r1}), 8), DAL_RESULT_OK);
  std::vector<std::string> notices;
  for (const Call& call : K().calls)
    if (call.who == "KITGCO" && (call.slot == "PreModeChange" || call.slot == "PostModeChange") && call.args[1] == 1)
      notices.push_back(call.slot);
  EXPECT_EQ(notices, (std::vector<std::string>{"PreModeChange", "PostModeChange"}));
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
}

// Under the dynamic-mode rules a controller a configuration switches off no longer holds the monitor's
// mode it showed, as a controller of a disabled view does not.
TEST_F(DalControllerConfig, AControllerSwitchedOffGivesUpItsDynamicMode) {
  for (DAL_RULE rule : {DALRULE_ADDNATIVEMODESTOMODETABLE, DALRULE_DYNAMICMODESUPPORT, DALRULE_DELETEDYNAMICMODES})
    vDALSetRule(inst, rule, true);
  inst->aControllers[0].pInterface->ulCapsH |= GCO_H_VALIDATE_MODE;  // the monitor's modes are offered to it
  GiveEdid(inst, kControllerConfigCrt, StandardEdid(1152, 864, 60));
  vDALAddDisplayEdidModes(inst, kControllerConfigCrt);
  ASSERT_EQ(inst->ulDynamicModeCount, 1u);
  DAL_MODE mode = Mode(1152, 864, 32, 60);
  ULONG at = 0;
  ASSERT_TRUE(bDALFindMode(inst, &mode, &at));
  pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = 0x7F;
  inst->aulViewControllers[0] = 0x3;
  inst->aControllers[1].ulDisplayMask = 1u << kControllerConfigLcd;
  ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 1152, 0), 0x3u);
  ASSERT_EQ(inst->aDynamicModes[0].ulControllerMask, 0x3u);
  DAL_CONTROLLER_CONFIG r0 = Get(0), r1 = Get(1);
  r1.ulDisplayMask = 0;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r0, r1}), 8), DAL_RESULT_OK);
  ASSERT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_OFF);
  ASSERT_EQ(inst->ulDynamicModeCount, 1u);  // the view and the monitor still hold it
  EXPECT_EQ(inst->aDynamicModes[0].ulControllerMask, 0x1u);
}

// Under the shared-DAC rule, with the TV and the second-DAC CRT both connected, a configuration records
// its arrangement also under the connected types without either of them, but only where the second-DAC
// CRT shares its converter with the TV alone.
TEST_F(DalControllerConfig, TheSharedDacCapturesNeedASecondDacCrtThatExcludesOnlyTheTv) {
  constexpr ULONG kCrt2 = 1, kTv = 3;
  struct Case {
    ULONG exclusion;  // of the second-DAC CRT, as the layer narrows it to the exclusive displays
    bool captured;
  } cases[] = {{DAL_DISPLAY_TV | DAL_DISPLAY_LCD, false}, {DAL_DISPLAY_TV, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exclusion);
    Reset();
    UseCrtLcdTv();
    K().displays[0].siblings[0].exclusion = c.exclusion;
    K().displays[1].display_flags = GDO_DISPLAY_FLAG_EXCLUSIVE;  // the panel shares with the second DAC
    K().displays[1].exclusion = DAL_DISPLAY_CRT2NDDAC;
    K().controller.scan_start = 0;
    K().connected = (1u << kControllerConfigCrt) | (1u << kCrt2) | (1u << kTv);
    SetDword("DALRULE_SHAREDDACDETECTIONWA", 1);
    layer = Layer();
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    inst->ulModeCount = 0;
    for (DAL_MODE m : {Mode(1024, 768, 32, 60), Mode(800, 600, 32, 60)}) Add(m);
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    ASSERT_EQ(ulDALDisplayType(&inst->aDisplays[kCrt2]), DAL_DISPLAY_CRT2NDDAC);
    ASSERT_EQ(inst->aDisplays[kCrt2].pInterface->ulExclusionMask, c.exclusion);
    ASSERT_EQ(inst->ulConnected, K().connected);
    inst->aControllers[0].ulDisplayMask = 1u << kControllerConfigCrt;
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 1024, 0), 0x1u);
    // The connected types are CRT, TV and second-DAC CRT: the entries without one of the last two.
    UCHAR* withoutCrt2 = inst->aucObjectMap[0][0][DAL_DISPLAY_CRT | DAL_DISPLAY_TV];
    UCHAR* withoutTv = inst->aucObjectMap[0][0][DAL_DISPLAY_CRT | DAL_DISPLAY_CRT2NDDAC];
    std::memset(withoutCrt2, 0, sizeof(DAL_OBJECT_MAP_ENTRY));
    std::memset(withoutTv, 0, sizeof(DAL_OBJECT_MAP_ENTRY));
    DAL_CONTROLLER_CONFIG r = Get(0);
    r.ulDisplayMask = 1u << kControllerConfigCrt;
    ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_CONFIG, Records({r}), 8), DAL_RESULT_OK);
    const UCHAR arrangement[3] = {0x1, static_cast<UCHAR>(1u << kControllerConfigCrt), 0};
    for (const UCHAR* entry : {withoutCrt2, withoutTv}) {
      if (c.captured) {
        EXPECT_EQ(std::memcmp(entry, arrangement, sizeof arrangement), 0);
      } else {
        EXPECT_EQ(entry[0] | entry[1] | entry[2], 0);
      }
    }
    // A mapping set records its arrangement without those captures.
    std::memset(withoutCrt2, 0, sizeof(DAL_OBJECT_MAP_ENTRY));
    std::memset(withoutTv, 0, sizeof(DAL_OBJECT_MAP_ENTRY));
    DAL_CONTROLLER_DETAILS keep{};
    keep.ulSize = sizeof keep;
    keep.ulRequestFlags = 0x1;  // keeps its mode
    keep.ulDisplayMask = 1u << kControllerConfigCrt;
    std::vector<UCHAR> payload(4 + sizeof keep, 0);
    payload[0] = 1;
    std::memcpy(payload.data() + 4, &keep, sizeof keep);
    ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_MAPPING, payload, 8), DAL_RESULT_OK);
    for (const UCHAR* entry : {withoutCrt2, withoutTv}) EXPECT_EQ(entry[0] | entry[1] | entry[2], 0);
  }
}

TEST_F(DalControllerConfig, TheDisplayAssignmentCheckReportsModesAndAppliesNothing) {
  SetViewMode(false);
  auto records = [](std::initializer_list<std::pair<ULONG, ULONG>> list) {
    std::vector<UCHAR> out;
    for (auto [c, mask] : list) {
      const ULONG words[3] = {12, c, mask};
      const auto* p = reinterpret_cast<const UCHAR*>(words);
      out.insert(out.end(), p, p + sizeof words);
    }
    return out;
  };
  // Both controllers, each with a display: one entry each, with the view's mode.
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, records({{0, 1u << kControllerConfigCrt}, {1, 1u << kControllerConfigLcd}}), 4 + 48), DAL_RESULT_OK);
  EXPECT_EQ(written, 52u);
  EXPECT_EQ(ReplyWord(0), 52u);
  const ULONG first[6] = {24, 0, 1024, 768, 60, 0};
  EXPECT_EQ(0, std::memcmp(reply.data() + 4, first, sizeof first));
  EXPECT_EQ(ReplyWord(4 + 24 + 4), 1u);
  EXPECT_EQ(ReplyWord(4 + 24 + 8), 1024u);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u) << "nothing is applied";
  EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
  // A reply with room for one entry gets one.
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, records({{0, 1u << kControllerConfigCrt}, {1, 1u << kControllerConfigLcd}}), 28), DAL_RESULT_OK);
  EXPECT_EQ(written, 28u);
  EXPECT_EQ(ReplyWord(0), 28u);
  EXPECT_EQ(ReplyWord(28), 0xCCCCCCCCu);
  // Records naming controller 1 first: the entries still follow the controllers' index order, and a reply
  // with room for one gets controller 0's.
  for (ULONG length : {52u, 28u}) {
    SCOPED_TRACE(length);
    ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, records({{1, 1u << kControllerConfigLcd}, {0, 1u << kControllerConfigCrt}}), length), DAL_RESULT_OK);
    EXPECT_EQ(written, length);
    EXPECT_EQ(0, std::memcmp(reply.data() + 4, first, sizeof first));
    if (length == 52) EXPECT_EQ(ReplyWord(4 + 24 + 4), 1u);
  }
  // Refusals leave the reply as it was.
  for (auto bad : {records({{0, 1u << kControllerConfigCrt}, {1, 1u << kControllerConfigCrt}}), records({{0, 0x10}}), records({{2, 1u << kControllerConfigLcd}}),
                   records({{1, 1u << kControllerConfigLcd}, {1, 1u << kControllerConfigCrt}})}) {
    EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, bad, 52), DAL_RESULT_BAD_PARAMETER);
    EXPECT_EQ(ReplyWord(0), 0xCCCCCCCCu);
    EXPECT_EQ(written, kControllerConfigUntouched);
  }
}

}  // namespace

namespace {

TEST_F(DalControllerConfig, TheTimingReadBackInTheReplyOrder) {
  SetViewMode(false);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_GET_TIMING, {}, 96, 0), DAL_RESULT_NOT_SUPPORTED) << "not announced";
  inst->aControllers[0].pInterface->ulCapsS |= GCO_S_CRTC_TIMINGS;
  K().controller.readback = GCO_CRTC_READBACK{1344, 806, 1024, 768, 6500, 1, 2, 3, 4, 1048, 771, 136, 6};
  ASSERT_EQ(Send(DALREQ_CONTROLLER_GET_TIMING, {}, 96, 0), DAL_RESULT_OK);
  EXPECT_EQ(written, 96u);
  const ULONG words[] = {0, 1344, 1024, 806, 768, 6500, 1};
  EXPECT_EQ(0, std::memcmp(reply.data(), words, sizeof words));
  const USHORT borders[] = {1, 2, 3, 4};
  EXPECT_EQ(0, std::memcmp(reply.data() + 28, borders, sizeof borders));
  const ULONG syncs[] = {1048, 136, 771, 6, 0};
  EXPECT_EQ(0, std::memcmp(reply.data() + 36, syncs, sizeof syncs));
}

TEST_F(DalControllerConfig, TheControllerInfo) {
  SetViewMode(false);
  K().controller.display_offset[1] = 65000000;
  K().controller.display_offset[5] = GCO_SURFACE_STATUS_BIT1 | GCO_SURFACE_BORDER;  // the flags word
  ASSERT_EQ(Send(DALREQ_CONTROLLER_GET_INFO, {}, 72, 0), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 72u);
  EXPECT_EQ(ReplyWord(4), (1u << inst->ulDisplayCount) - 1) << "every registered display";
  EXPECT_EQ(ReplyWord(8), 65000u);
  EXPECT_EQ(ReplyWord(60), 1024u);
  EXPECT_EQ(ReplyWord(64), 768u);
  EXPECT_EQ(ReplyWord(68), 0x4u) << "the expansion bits only where expansion is offered";
  inst->aControllers[0].pInterface->aulControllerCaps[0] |= DAL_CONTROLLER_CAP_EXPANSION;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_GET_INFO, {}, 72, 0), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(68), 0x5u);
}

TEST_F(DalControllerConfig, GammaSetsTheNormalOrTheFullScreenRamp) {
  SetViewMode(false);
  std::vector<UCHAR> payload(4 + 1024 + 4, 0);
  for (ULONG i = 0; i < 256; ++i) payload[4 + 4 * i] = payload[4 + 4 * i + 1] = payload[4 + 4 * i + 2] = 255 - i;
  struct Case {
    const char* what;
    ULONG flags;
    bool fullScreenInUse;
    bool programmed;
    ULONG viewFlags;
  } cases[] = {
      {"normal ramp", 0, false, true, 0xE},
      {"full-screen ramp not in use", 1, false, false, 0x7800},
      {"full-screen ramp in use", 1, true, true, 0x7800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DAL_VIEW& v = inst->aViews[0];
    v.ulFlags &= ~(0xEu | 0x7800u | DAL_VIEW_GAMMA_3D_CURRENT);
    if (c.fullScreenInUse) v.ulFlags |= DAL_VIEW_GAMMA_3D_CURRENT;
    std::memset(v.ausGamma, 0, sizeof v.ausGamma);
    std::memset(v.ausGamma3D, 0, sizeof v.ausGamma3D);
    K().calls.clear();
    std::memcpy(payload.data() + 4 + 1024, &c.flags, 4);
    ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_GAMMA, payload, 0), DAL_RESULT_OK);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(v.ulFlags & (0xEu | 0x7800u), c.viewFlags);
    const USHORT* stored = c.flags ? v.ausGamma3D : v.ausGamma;
    EXPECT_EQ(stored[0], 255u * 257u);
    EXPECT_EQ(stored[4 * 255], 0u);
    EXPECT_EQ(!CallsTo("SetGamma").empty() || !CallsTo("SetGamma16").empty(), c.programmed);
  }
  // The 16-bit form stores the ramp as given.
  std::vector<UCHAR> payload16(4 + 2048 + 4, 0);
  for (ULONG i = 0; i < 256 * 4; ++i) payload16[4 + 2 * i] = 0x12, payload16[4 + 2 * i + 1] = 0x34;
  const ULONG fullScreen = 1;
  std::memcpy(payload16.data() + 4 + 2048, &fullScreen, 4);
  inst->aViews[0].ulFlags &= ~DAL_VIEW_GAMMA_3D_CURRENT;
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_GAMMA16, payload16, 0), DAL_RESULT_OK);
  EXPECT_EQ(inst->aViews[0].ausGamma3D[17], 0x3412u);
  // A short ramp is refused before anything changes.
  payload16.resize(2048);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_GAMMA16, payload16, 0), DAL_RESULT_INPUT_TOO_SMALL);
}

}  // namespace

namespace {

TEST_F(DalControllerConfig, RefreshRatesOfASizeInTurnThenTheEnd) {
  Add(Mode(1024, 768, 32, 85));
  Add(Mode(1024, 768, 32, 70));
  // Controller 0 does not take 70 Hz: the walk skips that entry and goes on.
  ULONG at = 0;
  DAL_MODE seventy = Mode(1024, 768, 32, 70);
  ASSERT_TRUE(bDALFindMode(inst, &seventy, &at));
  pDALModeTable(inst)[at].ulControllerMask &= ~0x1u;
  SetViewMode(false);
  auto ask = [&](ULONG n, ULONG width) {
    std::vector<UCHAR> payload(36, 0);
    const ULONG words[] = {0, n, 1u << kControllerConfigCrt, width, width ? 768u : 0u, 0};
    std::memcpy(payload.data(), words, sizeof words);
    const ULONG r = Send(DALREQ_CONTROLLER_ENUM_REFRESH_RATES, payload, 8, 0);
    EXPECT_EQ(ReplyWord(0), 8u);
    return std::make_pair(r, ReplyWord(4));
  };
  using P = std::pair<ULONG, ULONG>;
  EXPECT_EQ(ask(0, 1024), (P{0, 85}));
  EXPECT_EQ(ask(1, 1024), (P{0, 75}));
  EXPECT_EQ(ask(2, 1024), (P{0, 60}));
  EXPECT_EQ(ask(3, 1024), (P{DAL_RESULT_BAD_INDEX, 0}));
  // A zero size is the controller's own.
  EXPECT_EQ(ask(1, 0), (P{0, 75}));
  EXPECT_EQ(ask(0, 640), (P{DAL_RESULT_BAD_INDEX, 0})) << "no such size";
}

TEST_F(DalControllerConfig, ModesOfTheControllersDepth) {
  Add(Mode(1280, 1024, 32, 60));
  Add(Mode(800, 600, 16, 60));
  ULONG at = 0;
  DAL_MODE large = Mode(1280, 1024, 32, 60);
  ASSERT_TRUE(bDALFindMode(inst, &large, &at));
  pDALModeTable(inst)[at].Mode.ulFlags |= DALMODE_NOT_FALLBACK;
  SetViewMode(false);
  auto list = [&](ULONG mask) {
    std::vector<ULONG> widths;
    for (ULONG n = 0;; ++n) {
      const ULONG words[] = {n, mask};
      std::vector<UCHAR> payload(sizeof words);
      std::memcpy(payload.data(), words, sizeof words);
      const ULONG r = Send(DALREQ_CONTROLLER_ENUM_MODES, payload, 24, 0);
      EXPECT_EQ(ReplyWord(0), 24u);
      if (r != DAL_RESULT_OK) {
        EXPECT_EQ(r, DAL_RESULT_BAD_INDEX);
        EXPECT_EQ(ReplyWord(8), 0u);
        break;
      }
      EXPECT_EQ(ReplyWord(4), 0u);
      widths.push_back(ReplyWord(8) * 1000 + ReplyWord(16));
    }
    return widths;
  };
  // Only 32 bpp (the controller's depth); the entry kept out of fallbacks only when a mask is asked for.
  EXPECT_EQ(list(0), (std::vector<ULONG>{1280060, 1024075, 1024060, 800060}));
  EXPECT_EQ(list(1u << kControllerConfigCrt), (std::vector<ULONG>{1024075, 1024060, 800060}));
  // The reply must hold the whole record.
  const ULONG words[] = {0, 0};
  std::vector<UCHAR> payload(sizeof words);
  std::memcpy(payload.data(), words, sizeof words);
  EXPECT_EQ(Send(DALREQ_CONTROLLER_ENUM_MODES, payload, 23, 0), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, 24u);
}

}  // namespace

namespace {

class DalControllerMapping : public DalControllerConfig {
 protected:
  static DAL_CONTROLLER_DETAILS Record(ULONG c, ULONG flags, ULONG mask, LONG x = 0, LONG y = 0) {
    DAL_CONTROLLER_DETAILS r{};
    r.ulSize = sizeof r;
    r.ulController = c;
    r.ulRequestFlags = flags;
    r.ulDisplayMask = mask;
    r.lX = x;
    r.lY = y;
    return r;
  }
  ULONG Map(ULONG code, std::initializer_list<DAL_CONTROLLER_DETAILS> records, ULONG announced = ~0u) {
    std::vector<UCHAR> payload(4);
    const ULONG count = announced == ~0u ? static_cast<ULONG>(records.size()) : announced;
    std::memcpy(payload.data(), &count, 4);
    for (const DAL_CONTROLLER_DETAILS& r : records) {
      const auto* p = reinterpret_cast<const UCHAR*>(&r);
      payload.insert(payload.end(), p, p + sizeof r);
    }
    return Send(code, payload, 8);
  }
};

TEST_F(DalControllerMapping, DetailsOfAControllerWithoutASecondRectangle) {
  SetViewMode(false);
  ASSERT_EQ(Send(DALREQ_CONTROLLER_GET_DETAILS, {}, 112, 0), DAL_RESULT_OK);
  EXPECT_EQ(written, 112u);
  DAL_CONTROLLER_DETAILS d;
  std::memcpy(&d, reply.data(), sizeof d);
  EXPECT_EQ(d.ulSize, 112u);
  EXPECT_EQ(d.ulWidth, 1024u);
  EXPECT_EQ(d.ulRefreshRate, 60u);
  EXPECT_EQ(d.ulDisplayMask, 1u << kControllerConfigCrt);
  EXPECT_EQ(d.lLeft | d.lRight | d.lTop | d.lBottom, 0);
  EXPECT_EQ(d.ulStatusFlags, 0u);
}

TEST_F(DalControllerMapping, RecordChecks) {
  SetViewMode(false);
  struct Case {
    const char* what;
    DAL_CONTROLLER_DETAILS record;
    ULONG result;
  } cases[] = {
      {"the view's mode", Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt), DAL_RESULT_OK},
      {"no request flag", Record(0, 0x8, 1u << kControllerConfigCrt), 6},
      {"refresh 0", Record(0, DAL_MAPPING_REFRESH, 1u << kControllerConfigCrt), 6},
      {"an inactive controller keeping its mode", Record(1, DAL_MAPPING_REFRESH, 1u << kControllerConfigLcd), 6},
      {"a third controller", Record(2, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt), 6},
      {"an unregistered display", Record(0, DAL_MAPPING_VIEW_MODE, 0x10), 6},
      {"a display not connected", Record(0, DAL_MAPPING_VIEW_MODE, 1u << 3), 6},
      {"giving up the only lit controller", Record(0, DAL_MAPPING_VIEW_MODE, 0), 6},
      {"x beyond the desktop (unsigned)", Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt, -4), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Map(DALREQ_CONTROLLER_VALIDATE_MAPPING, {c.record}), c.result);
    EXPECT_EQ(ReplyWord(0), 8u);
    EXPECT_EQ(ReplyWord(4), 0x1u);
  }
  // The count is checked against the controllers, then the input against the count.
  EXPECT_EQ(Map(DALREQ_CONTROLLER_VALIDATE_MAPPING, {Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt)}, 3), 6u);
  EXPECT_EQ(Map(DALREQ_CONTROLLER_VALIDATE_MAPPING, {Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt)}, 2),
            DAL_RESULT_INPUT_TOO_SMALL);
  EXPECT_EQ(Map(DALREQ_CONTROLLER_VALIDATE_MAPPING,
                {Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt), Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt)}),
            6u)
      << "one controller named twice";
  // Keeping the mode at the record's refresh: the timings chosen must show exactly that rate.
  for (const auto& [refresh, result] : {std::pair<ULONG, ULONG>{75, DAL_RESULT_OK}, {70, 6}}) {
    DAL_CONTROLLER_DETAILS r = Record(0, DAL_MAPPING_REFRESH, 1u << kControllerConfigCrt);
    r.ulRefreshRate = refresh;
    EXPECT_EQ(Map(DALREQ_CONTROLLER_VALIDATE_MAPPING, {r}), result) << refresh;
  }
  EXPECT_EQ(SetModeCalls(0), 0u) << "a validation programs nothing";
  // The validation reply needs its 8 bytes.
  std::vector<UCHAR> payload(4 + 112, 0);
  payload[0] = 1;
  EXPECT_EQ(Send(DALREQ_CONTROLLER_VALIDATE_MAPPING, payload, 4), DAL_RESULT_OUTPUT_TOO_SMALL);
}

TEST_F(DalControllerMapping, ASetPlacesTheAreaWithItsLeftRoundedUp) {
  SetViewMode(false);
  // The view's own 1024-wide mode from x = 5 would leave the desktop.
  DAL_CONTROLLER_DETAILS r = Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt, 5, 0);
  ASSERT_EQ(Map(DALREQ_CONTROLLER_SET_MAPPING, {r}), 6u);
  EXPECT_EQ(inst->aControllers[0].aulFirstRect[0], 0u) << "a refused set changes nothing";
  // An 800x600 area inside the 1024x768 desktop, at x = 5: its left moves to 8, its right stays 5 + 800.
  DAL_MODE smaller = Mode(800, 600, 32, 60);
  ASSERT_TRUE(bDALSetViewMode(inst, 0, &smaller, 0, 1024, 0));
  inst->aViews[0].ModeInUse.ulWidth = 1024;  // an 800x600 area inside a 1024x768 desktop
  inst->aViews[0].ModeInUse.ulHeight = 768;
  K().calls.clear();
  r.ulRequestFlags = DAL_MAPPING_REFRESH;
  r.ulRefreshRate = 60;
  ASSERT_EQ(Map(DALREQ_CONTROLLER_SET_MAPPING, {r}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0x1u);
  const DAL_CONTROLLER& c0 = inst->aControllers[0];
  EXPECT_EQ(c0.aulFirstRect[0], 8u);
  EXPECT_EQ(c0.aulFirstRect[2], 805u);
  EXPECT_EQ(c0.aulFirstRect[3], 600u);
  EXPECT_EQ(SetModeCalls(0), 1u) << "a refresh change reprograms the controller";
  EXPECT_TRUE(c0.ulFlags & DAL_CONTROLLER_ACTIVE);
}

// Two records give the view its second controller at the view's mode; a single record giving up that
// controller's displays is taken while the first controller stays lit: the dark controller is switched
// off and leaves the view.
TEST_F(DalControllerMapping, ASecondControllerJoinsAndLeavesTheView) {
  SetViewMode(false);
  ASSERT_EQ(Map(DALREQ_CONTROLLER_SET_MAPPING, {Record(0, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigCrt),
                                                Record(1, DAL_MAPPING_VIEW_MODE, 1u << kControllerConfigLcd)}),
            DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0x3u);
  const DAL_CONTROLLER& c1 = inst->aControllers[1];
  EXPECT_TRUE(c1.ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_TRUE(c1.ulFlags & DAL_CONTROLLER_ASSIGNED);
  EXPECT_EQ(c1.ulDisplayMask, 1u << kControllerConfigLcd);
  EXPECT_EQ(c1.CurrentMode.ulWidth, 1024u);
  EXPECT_EQ(SetModeCalls(1), 1u);

  ASSERT_EQ(Map(DALREQ_CONTROLLER_SET_MAPPING, {Record(1, DAL_MAPPING_VIEW_MODE, 0)}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0x1u);
  EXPECT_FALSE(c1.ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_FALSE(c1.ulFlags & DAL_CONTROLLER_ASSIGNED);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << kControllerConfigCrt);
}

}  // namespace

namespace {

TEST_F(DalControllerConfig, TheCommandTableAssignmentCheckNeverReportsMoreThanFits) {
  SetViewMode(false);
  inst->ulStateFlags |= DAL_STATE_CMD_TABLE_MODE_SET;
  auto records = [](std::initializer_list<std::pair<ULONG, ULONG>> list) {
    std::vector<UCHAR> out;
    for (auto [c, mask] : list) {
      const ULONG words[3] = {12, c, mask};
      const auto* p = reinterpret_cast<const UCHAR*>(words);
      out.insert(out.end(), p, p + sizeof words);
    }
    return out;
  };
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, records({{0, 1u << kControllerConfigCrt}, {1, 1u << kControllerConfigLcd}}), 52), DAL_RESULT_OK);
  EXPECT_EQ(written, 52u);
  EXPECT_EQ(ReplyWord(0), 52u);
  EXPECT_EQ(ReplyWord(4), 24u);
  EXPECT_EQ(ReplyWord(8), 0u);
  EXPECT_EQ(ReplyWord(12), 1024u);
  EXPECT_EQ(ReplyWord(16), 768u);
  EXPECT_NE(ReplyWord(20), 0u);
  EXPECT_EQ(ReplyWord(28 + 4), 1u);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u) << "nothing is applied";
  // Room for one entry: one entry, and the size says so.
  ASSERT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, records({{0, 1u << kControllerConfigCrt}, {1, 1u << kControllerConfigLcd}}), 28), DAL_RESULT_OK);
  EXPECT_EQ(written, 28u);
  EXPECT_EQ(ReplyWord(0), 28u);
  EXPECT_EQ(ReplyWord(28), 0xCCCCCCCCu);
  // Records that give no display, name a display that is not there or a third controller.
  for (auto bad : {records({{0, 0}}), records({{0, 0x10}}), records({{2, 1u << kControllerConfigCrt}})}) {
    EXPECT_EQ(Send(DALREQ_CONTROLLER_SET_DISPLAYS, bad, 28), DAL_RESULT_BAD_PARAMETER);
    EXPECT_EQ(ReplyWord(0), 28u) << "the size word of the records that fit";
  }
}

}  // namespace

namespace {

TEST_F(DalControllerConfig, TestHarnessReplySizesComeFirst) {
  SetViewMode(false);
  auto ask = [&](ULONG kind, ULONG replyLength, ULONG inputExtra = 8) {
    std::vector<UCHAR> payload(inputExtra, 0);
    if (inputExtra >= 8) std::memcpy(payload.data() + 4, &kind, 4);
    return Send(DALREQ_CONTROLLER_TEST_HARNESS, payload, replyLength, 0);
  };
  EXPECT_EQ(ask(2, 16), DAL_RESULT_OUTPUT_TOO_SMALL) << "kind 2 answers into exactly 8 bytes";
  EXPECT_EQ(ask(4, 41), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(ask(2, 8, 4), DAL_RESULT_INPUT_TOO_SMALL) << "no kind in the request";
  EXPECT_EQ(ask(2, 8), DAL_RESULT_NOT_SUPPORTED) << "the object offers no test entry";
  EXPECT_EQ(ReplyWord(0), 8u) << "the reply was prepared";
  // Kinds 3 and 5 carry payload words up to 11 and 12: a request that ends before them is refused.
  EXPECT_EQ(ask(3, 0, 47), DAL_RESULT_INPUT_TOO_SMALL) << "kind 3 without its eighth factor";
  EXPECT_EQ(ask(3, 0, 48), DAL_RESULT_NOT_SUPPORTED);
  EXPECT_EQ(ask(5, 0, 51), DAL_RESULT_INPUT_TOO_SMALL) << "kind 5 without its percentage";
  EXPECT_EQ(ask(5, 0, 52), DAL_RESULT_NOT_SUPPORTED) << "view 0 on controller 0 alone";
  inst->aulViewControllers[1] = 0x2;
  EXPECT_EQ(ask(5, 0, 52), DAL_RESULT_BAD_PARAMETER) << "view 1 holds a controller";
}

TEST_F(DalControllerConfig, ConnectorInfoOfADisplay) {
  K().live_displays.front().connector.ulConnector = 0x33;
  ASSERT_EQ(Send(DALREQ_DISPLAY_GET_CONNECTOR_INFO, {}, 24, kControllerConfigCrt), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 24u);
  EXPECT_EQ(written, 24u);
  EXPECT_EQ(ReplyWord(4), 0x33u);
  EXPECT_EQ(Send(DALREQ_DISPLAY_GET_CONNECTOR_INFO, {}, 24, kControllerConfigLcd), DAL_RESULT_NOT_SUPPORTED) << "not announced";
}

}  // namespace

namespace {

// A CRT and a panel on one controller: the CRT must show the panel's size (a 1400x1050 panel counts as
// 1280x1024 unless the SXGA+ rule is set). The sizes compared are the displays' largest accepted modes,
// which detection found from the mode table: a CRT fills no native mode of its own.
TEST(DalPanelSizeRestriction, ACrtJoinsAPanelItsLargestModeCovers) {
  struct Case {
    const char* what;
    ULONG crtWidth, crtHeight;  // the largest mode the CRT accepts
    bool sxgaPlus;
    ULONG result;
  } cases[] = {
      {"a 1600x1200 CRT", 1600, 1200, false, DAL_RESULT_OK},
      {"a 1280x1024 CRT beside the panel counted as 1280x1024", 1280, 1024, false, DAL_RESULT_OK},
      {"a 1280x1024 CRT under the SXGA+ rule", 1280, 1024, true, DAL_RESULT_BAD_PARAMETER},
      {"a 1024x768 CRT", 1024, 768, false, DAL_RESULT_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    UseCrtLcdTv();
    if (c.sxgaPlus) SetDword("DALRULE_DONOTVALIDATESVGAMODEWITH1400PANEL", 1);
    K().connected = (1u << kControllerConfigCrt) | (1u << kControllerConfigLcd);
    for (std::vector<DAL_MODE>& modes : K().controller.enum_modes)
      for (const auto& [w, h] : {std::pair{1600, 1200}, {1400, 1050}, {1280, 1024}, {1024, 768}})
        modes.push_back(Mode(w, h, 32, 60));
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().displays[0].supports = [&c](const DAL_MODE& m) { return m.ulWidth <= c.crtWidth && m.ulHeight <= c.crtHeight; };
    K().displays[1].supports = [](const DAL_MODE& m) { return m.ulWidth <= 1400 && m.ulHeight <= 1050; };
    Layer layer;
    ASSERT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    ASSERT_NE(bDALSetViewMode(inst, 0, &mode, 0, 1024, 1), 0u);
    DAL_CONTROLLER_CONFIG record{};
    record.ulSize = sizeof record;
    record.ulWidth = 1024, record.ulHeight = 768, record.ulRefreshRate = 60;
    record.ulDisplayMask = (1u << kControllerConfigCrt) | (1u << kControllerConfigLcd);
    std::vector<UCHAR> request(sizeof(DAL_REQUEST) + sizeof record);
    const DAL_REQUEST header{static_cast<ULONG>(request.size()), DALREQ_CONTROLLER_VALIDATE_CONFIG, 0, 0};
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + sizeof header, &record, sizeof record);
    ULONG written = 0;
    EXPECT_EQ(ulDALRequest(layer.raw(), reinterpret_cast<const DAL_REQUEST*>(request.data()),
                           static_cast<ULONG>(request.size()), nullptr, 0, &written),
              c.result);
  }
}

}  // namespace

// Video playback modes of a controller through the video requests: checking, setting and restoring, on
// the kit's objects with view 0 at 1024x768x32 on the CRT.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dal/dal_overlay_modes.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kVmUntouched = 0xBEEF;
constexpr ULONG kVmCrt = 0, kVmLcd = 2;

class DalVideoMode : public ::testing::Test, public dal_kit::RequestExchange {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().connected = 1u << kVmCrt;
  }
  // View 0 enabled at the given depth; controller 0 drives the CRT.
  void Start(ULONG bpp = 32, std::vector<DAL_MODE> more = {}) {
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    inst->ulModeCount = 0;
    more.push_back(Mode(1024, 768, bpp, 60));
    more.push_back(Mode(640, 480, bpp, 60));
    for (DAL_MODE m : more) ASSERT_TRUE(AddModeForEveryDisplay(inst, m));
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    DAL_MODE desktop = Mode(1024, 768, bpp, 60);
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &desktop, 0, 1024, 1));
    ASSERT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1024u);
    K().calls.clear();
  }
  // A video mode request: flags, width, height, depth, refresh; a timing goes at +60.
  ULONG Video(ULONG code, ULONG flags, ULONG w, ULONG h, ULONG bpp, ULONG refresh, ULONG length = 56,
              ULONG controller = 0, ULONG view = 0, const GCO_CRTC_TIMING* timing = nullptr) {
    // The payload fills the request's length exactly; a timing goes only where the length reaches it.
    std::vector<ULONG> payload((length - 16) / 4, 0);
    payload[1] = flags;
    payload[2] = w;
    payload[3] = h;
    payload[4] = bpp;
    payload[5] = refresh;
    if (timing && payload.size() >= 11 + sizeof *timing / 4) std::memcpy(&payload[11], timing, sizeof *timing);
    return SendRequest(layer.raw(), DAL_REQUEST{length, code, controller, view}, 0, payload, kVmUntouched);
  }
  ULONG Restore(ULONG controller = 0, ULONG view = 0) {
    return SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, controller, view}, 0, {},
                       kVmUntouched);
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

GCO_CRTC_TIMING VmTiming(USHORT w, USHORT h) {
  GCO_CRTC_TIMING t{};
  t.usHTotal = static_cast<USHORT>(w + 160);
  t.usHDisplay = w;
  t.usHSyncStart = static_cast<USHORT>(w + 16);
  t.usHSyncWidth = 96;
  t.usVTotal = static_cast<USHORT>(h + 45);
  t.usVDisplay = h;
  t.usVSyncStart = static_cast<USHORT>(h + 10);
  t.usVSyncWidth = 2;
  t.usPixelClock = 2517;
  return t;
}

TEST_F(DalVideoMode, SetTakesTheControllerAloneAndRestoreBringsItsModeAndPanBack) {
  Start();
  DAL_CONTROLLER& ctl = inst->aControllers[0];
  // The controller is panned to (16, 8) of the surface.
  ctl.aulFirstRect[0] = 16;
  ctl.aulFirstRect[1] = 8;
  const ULONG surface = inst->aViews[0].ulSurfaceOffset;
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 640, 480, 32, 60), DAL_RESULT_OK);
  EXPECT_TRUE(CallsTo("SetMode").empty()) << "a check programs nothing";

  ASSERT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, 0, 640, 480, 0, 0), DAL_RESULT_OK);
  EXPECT_EQ(written, 0u);
  auto set = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[2], 0u);        // controller 0
  EXPECT_EQ(set[0].args[3], surface);   // shown from the surface's origin
  EXPECT_EQ(set[0].args[6], 640u);
  EXPECT_EQ(set[0].args[7], 480u);
  EXPECT_EQ(set[0].args[8], 32u);       // depth and refresh stay the current ones
  EXPECT_EQ(set[0].args[9], 60u);
  EXPECT_EQ(ctl.CurrentMode.ulWidth, 640u);
  EXPECT_EQ(ctl.ulFlags & (DAL_CONTROLLER_VIDEO_MODE | DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE),
            DAL_CONTROLLER_VIDEO_MODE);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1024u) << "the view keeps its surface";
  EXPECT_EQ(inst->ulStateFlags & 0x200, 0u) << "the busy mark is put back";
  // A second set, or a check, while the video mode runs: 7, nothing programmed.
  K().calls.clear();
  EXPECT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, 0, 640, 480, 32, 60), DAL_RESULT_NOT_READY);
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 640, 480, 32, 60), DAL_RESULT_NOT_READY);
  // ... but a refusal found on the way still answers as such.
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 2048, 480, 32, 60), DAL_RESULT_BAD_PARAMETER);
  EXPECT_TRUE(CallsTo("SetMode").empty());

  ASSERT_EQ(Restore(), DAL_RESULT_OK);
  set = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[3], surface + (8 * 1024 + 16) * 4) << "scanned from the pan position again";
  EXPECT_EQ(set[0].args[6], 1024u);
  EXPECT_EQ(set[0].args[7], 768u);
  EXPECT_EQ(ctl.CurrentMode.ulWidth, 1024u);
  EXPECT_EQ(ctl.aulFirstRect[0], 16u);
  EXPECT_EQ(ctl.aulFirstRect[1], 8u);
  EXPECT_EQ(ctl.ulFlags & (DAL_CONTROLLER_VIDEO_MODE | DAL_CONTROLLER_EVENTS | DAL_CONTROLLER_NO_PROFILE), 0u);
  // Nothing left to restore.
  K().calls.clear();
  EXPECT_EQ(Restore(), DAL_RESULT_NOT_READY);
  EXPECT_TRUE(CallsTo("SetMode").empty());
}

TEST_F(DalVideoMode, RequestsTheModeCannotTakeAreRefusedBeforeAnythingIsProgrammed) {
  Start();
  const GCO_CRTC_TIMING wrongSize = VmTiming(800, 600);
  struct Case {
    const char* name;
    ULONG flags, w, h, bpp, refresh, length, controller, view;
    const GCO_CRTC_TIMING* timing;
    ULONG result;
  } cases[] = {
      {"the current mode", DAL_VIDEO_MODE_CURRENT, 0, 0, 0, 0, 56, 0, 0, nullptr, DAL_RESULT_OK},
      {"nothing asked", 0, 0, 0, 0, 0, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"no such controller", 0, 640, 480, 32, 60, 56, 2, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"a controller of no view", 0, 640, 480, 32, 60, 56, 1, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"another view", 0, 640, 480, 32, 60, 56, 0, 1, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"wider than the view", 0, 1280, 480, 32, 60, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"taller than the view", 0, 640, 1024, 32, 60, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"another depth", 0, 640, 480, 16, 60, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"not in the mode table", 0, 800, 600, 32, 60, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"a zero keeps the current height", 0, 640, 0, 32, 60, 56, 0, 0, nullptr, DAL_RESULT_BAD_PARAMETER},
      {"a timing without its bytes", DAL_VIDEO_MODE_TIMING, 800, 600, 32, 60, 56, 0, 0, &wrongSize,
       DAL_RESULT_INPUT_TOO_SMALL},
      {"a timing of another size", DAL_VIDEO_MODE_TIMING, 640, 480, 32, 60, 92, 0, 0, &wrongSize,
       DAL_RESULT_BAD_PARAMETER},
      {"a timing the object cannot check", DAL_VIDEO_MODE_TIMING, 800, 600, 32, 60, 92, 0, 0, &wrongSize,
       DAL_RESULT_NOT_READY},
      {"a TV the controller does not drive", DAL_VIDEO_MODE_TV_NTSC, 640, 480, 32, 60, 56, 0, 0, nullptr,
       DAL_RESULT_NOT_READY},
      {"two TV standards at once", DAL_VIDEO_MODE_TV_NTSC | DAL_VIDEO_MODE_TV_STD8, 640, 480, 32, 60, 56, 0, 0,
       nullptr, DAL_RESULT_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    for (ULONG code : {DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, DALREQ_VIDEO_SET_CONTROLLER_MODE}) {
      if (code == DALREQ_VIDEO_SET_CONTROLLER_MODE && c.result == DAL_RESULT_OK) continue;
      K().calls.clear();
      EXPECT_EQ(Video(code, c.flags, c.w, c.h, c.bpp, c.refresh, c.length, c.controller, c.view, c.timing), c.result)
          << c.name << " " << std::hex << code;
      EXPECT_TRUE(CallsTo("SetMode").empty()) << c.name;
      EXPECT_EQ(inst->aControllers[0].ulFlags & DAL_CONTROLLER_VIDEO_MODE, 0u) << c.name;
      EXPECT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1024u) << c.name;
    }
  }
}

// The check weighs the new mode together with the other controller at its current mode: a video mode the
// bandwidth allows while the other controller is idle is refused (nothing programmed) once the other
// controller runs.
TEST_F(DalVideoMode, TheOtherControllerCountsAtItsCurrentModeInTheCheck) {
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth * m.ulRefreshRate / 60, 0}; };
  K().controller.available[0] = K().controller.available[1] = GCO_FIXED{1900, 0};
  K().connected = (1u << kVmCrt) | (1u << kVmLcd);
  Start(32, {Mode(1024, 768, 32, 75)});
  // 1024 at 75 Hz weighs 1280: alone it fits the 1900 available.
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 1024, 768, 32, 75), DAL_RESULT_OK);
  // Controller 1 runs 640x480 with the panel: 1280 + 640 no longer fits.
  DAL_MODE second = Mode(640, 480, 32, 60);
  vDALProgramController(inst, 1, &second, 1u << kVmLcd, 0, 640);
  ASSERT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  struct Case {
    ULONG code, refresh, result;
  };
  for (const Case& c : {Case{DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 75, DAL_RESULT_BAD_PARAMETER},
                        Case{DALREQ_VIDEO_SET_CONTROLLER_MODE, 75, DAL_RESULT_BAD_PARAMETER},
                        Case{DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 60, DAL_RESULT_OK}}) {
    K().calls.clear();
    EXPECT_EQ(Video(c.code, 0, 1024, 768, 32, c.refresh), c.result) << std::hex << c.code << std::dec << " " << c.refresh;
    EXPECT_TRUE(CallsTo("SetMode").empty());
    EXPECT_EQ(inst->aControllers[0].ulFlags & DAL_CONTROLLER_VIDEO_MODE, 0u);
    EXPECT_EQ(inst->aControllers[0].CurrentMode.ulRefreshRate, 60u);
    EXPECT_EQ(inst->aControllers[1].CurrentMode.ulWidth, 640u) << "the other controller is left as it runs";
  }
}

TEST_F(DalVideoMode, AnOwnTimingReachesEveryDisplayMarkedAsPrepared) {
  K().controller.h |= GCO_H_VALIDATE_MODE;
  K().controller.s |= GCO_S_SET_MODE_EXTENDED;
  std::vector<ULONG> validated;
  K().controller.validate = [&](ULONG, const DAL_MODE& m, const GCO_CRTC_TIMING* t) {
    validated.push_back(t ? t->usHTotal : 0);
    return m.ulWidth == 640 ? TRUE : FALSE;
  };
  Start();
  const GCO_CRTC_TIMING timing = VmTiming(640, 480);
  validated.clear();
  ASSERT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, DAL_VIDEO_MODE_TIMING, 640, 480, 32, 60, 92, 0, 0, &timing),
            DAL_RESULT_OK);
  ASSERT_EQ(validated.size(), 1u);
  EXPECT_EQ(validated[0], 800u) << "the object checks the request's timing";
  auto set = CallsTo("SetModeExtended", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  // The CRT's 52-byte record: display, type, the prepared mark, then the request's timing.
  const std::size_t base = 7 + kVmCrt * 13;
  EXPECT_EQ(set[0].args[base + 1], DAL_DISPLAY_CRT);
  EXPECT_EQ(set[0].args[base + 2], GCO_PREPARED_TIMING_MARK);
  GCO_CRTC_TIMING given{};
  ULONG words[8];
  for (int k = 0; k < 8; ++k) words[k] = static_cast<ULONG>(set[0].args[base + 5 + k]);
  std::memcpy(&given, words, sizeof given);
  EXPECT_EQ(std::memcmp(&given, &timing, sizeof timing), 0);
  EXPECT_EQ(inst->aControllers[0].ulFlags & DAL_CONTROLLER_KEEP_RECORDS, 0u);
  // The restore builds the records afresh: no mark remains.
  K().calls.clear();
  ASSERT_EQ(Restore(), DAL_RESULT_OK);
  set = CallsTo("SetModeExtended", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[5], 1024u);
  EXPECT_NE(set[0].args[base + 2], GCO_PREPARED_TIMING_MARK);
  // A timing the object refuses: 7, nothing programmed.
  K().calls.clear();
  const GCO_CRTC_TIMING big = VmTiming(1024, 768);
  EXPECT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, DAL_VIDEO_MODE_TIMING, 1024, 768, 32, 60, 92, 0, 0, &big),
            DAL_RESULT_NOT_READY);
  EXPECT_TRUE(CallsTo("SetModeExtended").empty());
}

TEST_F(DalVideoMode, ADepthMismatchOnAnEightBitViewIsReportedOnce) {
  Start(8);
  const std::size_t before = K().ring.size();
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 640, 480, 32, 60), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, 0, 640, 480, 16, 60), DAL_RESULT_BAD_PARAMETER);
  ASSERT_EQ(K().ring.size(), before + 1);
  EXPECT_EQ(K().ring.back().code, DAL_MESSAGE_VIDEO_DEPTH);
  // An overlay release (whether or not one was given) lets the next mismatch be reported again.
  ASSERT_EQ(SendRequest(layer.raw(), DAL_REQUEST{16, DALREQ_VIDEO_RELEASE_OVERLAY, 1, 0}, 0, {}, kVmUntouched),
            DAL_RESULT_OK);
  EXPECT_EQ(Video(DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE, 0, 640, 480, 32, 60), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(K().ring.size(), before + 2);
  EXPECT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, 0, 640, 480, 8, 60), DAL_RESULT_OK);
}

}  // namespace

namespace {

// The TV's standard follows the request while the video mode runs and comes back with the restore; a
// TV already at the standard is left alone.
TEST_F(DalVideoMode, TheTvRunsTheAskedStandardUntilTheRestore) {
  constexpr ULONG kVmTv = 3;
  K().displays[2].ranges[DAL_ADJUST_TV_STANDARD_BIT] = {0x8, 0, 0x1 | 0x8, 0};
  Start();
  ASSERT_EQ(ulDALDisplayType(&inst->aDisplays[kVmTv]), DAL_DISPLAY_TV);
  inst->aDisplays[kVmTv].lController = 0;
  inst->aDisplays[kVmTv].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT] = 0x8;
  DAL_CONTROLLER& ctl = inst->aControllers[0];
  ASSERT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, DAL_VIDEO_MODE_TV_NTSC, 640, 480, 32, 60), DAL_RESULT_OK);
  auto tv = CallsTo("SetTvStandard", "KITTV");
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(tv[0].args[1], 0x1u);
  EXPECT_EQ(inst->aDisplays[kVmTv].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT], 0x1);
  EXPECT_TRUE(ctl.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD);
  K().calls.clear();
  ASSERT_EQ(Restore(), DAL_RESULT_OK);
  tv = CallsTo("SetTvStandard", "KITTV");
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(tv[0].args[1], 0x8u);
  EXPECT_EQ(inst->aDisplays[kVmTv].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT], 0x8);
  EXPECT_EQ(ctl.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD, 0u);
  // Already at the asked standard: nothing is switched either way.
  K().calls.clear();
  ASSERT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, DAL_VIDEO_MODE_TV_STD8, 640, 480, 32, 60), DAL_RESULT_OK);
  EXPECT_EQ(ctl.ulFlags & DAL_CONTROLLER_VIDEO_TV_STANDARD, 0u);
  ASSERT_EQ(Restore(), DAL_RESULT_OK);
  EXPECT_TRUE(CallsTo("SetTvStandard").empty());
}

}  // namespace

namespace {

// The head playing a video mode (the TV switched to NTSC for it) is disabled: the mode does not outlive
// it. The TV gets its own standard back, the controller no longer holds a video mode, and a restore asked
// afterwards finds none to restore.
TEST_F(DalVideoMode, ADisabledHeadEndsItsVideoMode) {
  constexpr ULONG kVmTv = 3;
  K().displays[2].ranges[DAL_ADJUST_TV_STANDARD_BIT] = {0x8, 0, 0x1 | 0x8, 0};
  Start();
  inst->aDisplays[kVmTv].lController = 0;
  inst->aDisplays[kVmTv].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT] = 0x8;
  DAL_CONTROLLER& ctl = inst->aControllers[0];
  ASSERT_EQ(Video(DALREQ_VIDEO_SET_CONTROLLER_MODE, DAL_VIDEO_MODE_TV_NTSC, 640, 480, 32, 60), DAL_RESULT_OK);
  ASSERT_TRUE(ctl.ulFlags & DAL_CONTROLLER_VIDEO_MODE);
  K().calls.clear();
  vDALDisableView(inst, 0, FALSE);
  auto tv = CallsTo("SetTvStandard", "KITTV");
  ASSERT_EQ(tv.size(), 1u);
  EXPECT_EQ(tv[0].args[1], 0x8u);
  EXPECT_EQ(inst->aDisplays[kVmTv].alAdjustments[DAL_ADJUST_TV_STANDARD_BIT], 0x8);
  EXPECT_EQ(ctl.ulFlags & (DAL_CONTROLLER_VIDEO_MODE | DAL_CONTROLLER_VIDEO_TV_STANDARD), 0u);
  ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
  EXPECT_EQ(Restore(), DAL_RESULT_NOT_READY);
}

}  // namespace

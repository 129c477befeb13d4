// Overlays and the video request family, on the kit's objects.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_overlay_modes.h"
#include "dal/dal_request.h"
#include "dal_kit.h"

extern "C" {
ULONG ulDALAllocateOverlay(PVOID Instance, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType);
void vDALReleaseOverlay(PVOID Instance, ULONG Controller);
BOOL bDALIsOverlayAllocated(PVOID Instance, ULONG Controller);
}

using namespace dal_kit;

namespace {

constexpr ULONG kUntouched = 0xDEAD;

class DalOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeController& c = K().controller;
    c.caps[0] = c.caps[1] = 0x2 | 0x100;  // both have an overlay, to be enabled after allocation
    c.caps[0] |= 0x1000 | 0x2000 | 0x4000;
    c.h |= GCO_H_OVERLAY;
    c.s |= GCO_S_BANDWIDTH | GCO_S_ENABLE_OVERLAY | GCO_S_GET_CRC;
    c.available[0] = GCO_FIXED{1000, 0};
    c.overlay_bandwidth = GCO_FIXED{300, 128};
    K().seams.overlay_ok = TRUE;
  }
  void Init() {
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    inst->aControllers[0].CurrentMode = Mode(1024, 768, 32, 60);
    K().calls.clear();
  }
  GCO_FIXED Available() { return inst->aControllers[0].pInterface->FirstAvailable; }
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, ULONG index = 0, std::vector<ULONG> payload = {}) {
    request.assign(inputLength + 8, 0);
    DAL_REQUEST header{inputLength, code, index, 0};
    std::memcpy(request.data(), &header, sizeof header);
    if (!payload.empty()) std::memcpy(request.data() + 16, payload.data(), 4 * payload.size());
    reply.assign(replyLength + 8, 0);
    written = kUntouched;
    return ulDALRequest(layer.raw(), reinterpret_cast<const DAL_REQUEST*>(request.data()), inputLength,
                        replyLength ? reply.data() : nullptr, replyLength, &written);
  }
  ULONG Word(ULONG offset) {
    ULONG v;
    std::memcpy(&v, reply.data() + offset, 4);
    return v;
  }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
  std::vector<UCHAR> request, reply;
  ULONG written = kUntouched;
};

bool Same(const GCO_FIXED& a, const GCO_FIXED& b) { return a.ulWhole == b.ulWhole && a.ulFraction == b.ulFraction; }

TEST_F(DalOverlay, AllocateReleaseAndAllocateAgainLeaveTheBandwidthAsItWas) {
  Init();
  const GCO_FIXED before = Available();
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 720, 480, 4), 1u);
  EXPECT_TRUE(bDALIsOverlayAllocated(layer.raw(), 0));
  // Format 4 (9 bits per pixel, planar), pitch 720 bytes: 640 pixels.
  auto asked = CallsTo("GetCurrentModeBandwidth");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[1], 0u);  // not packed
  EXPECT_EQ(asked[0].args[2], 640u);
  EXPECT_EQ(asked[0].args[3], 480u);
  EXPECT_EQ(asked[0].args[4], 9u);
  EXPECT_EQ(asked[0].args[5], 60u);
  EXPECT_TRUE(Same(Available(), GCO_FIXED{699, 128}));
  EXPECT_EQ(CallsTo("EnableOverlay").size(), 1u);
  // A second allocation on the same controller is refused.
  EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 720, 480, 4), 0u);
  vDALReleaseOverlay(layer.raw(), 0);
  EXPECT_FALSE(bDALIsOverlayAllocated(layer.raw(), 0));
  EXPECT_TRUE(Same(Available(), before));
  EXPECT_EQ(CallsTo("FreeOverlay").size(), 1u);
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 720, 480, 4), 1u);
  vDALReleaseOverlay(layer.raw(), 0);
  EXPECT_TRUE(Same(Available(), before));
  vDALReleaseOverlay(layer.raw(), 0);  // released twice: nothing more is given back
  EXPECT_TRUE(Same(Available(), before));
}

TEST_F(DalOverlay, UncheckedOverlayLargerThanTheFreeBandwidthTakesNothing) {
  K().controller.overlay_bandwidth = GCO_FIXED{5000, 0};
  Init();
  const GCO_FIXED before = Available();
  EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 1280, 720, 1), 0u);  // checked: refused and freed again
  EXPECT_EQ(CallsTo("FreeOverlay").size(), 1u);
  EXPECT_FALSE(bDALIsOverlayAllocated(layer.raw(), 0));
  ASSERT_EQ(Send(DALREQ_VIDEO_SET_OPTIONS, 28, 0, 0, {0, 0, 0}), DAL_RESULT_OK);  // checks off
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 1280, 720, 1), 1u);
  EXPECT_TRUE(Same(Available(), before));
  vDALReleaseOverlay(layer.raw(), 0);
  EXPECT_TRUE(Same(Available(), before));  // nothing was taken, so nothing is given back
}

TEST_F(DalOverlay, WhoMayHaveAnOverlay) {
  struct Case {
    const char* name;
    ULONG caps1;      // controller 1's capability word
    ULONG type;       // the format
    BOOL modes_ok;    // what the mode restriction answers
    bool first, second;  // allocations on controller 0, then 1
  } cases[] = {
      {"both capable", 0x2, 1, TRUE, true, true},
      {"one capable", 0, 1, TRUE, true, false},
      {"format 0", 0x2, 0, TRUE, false, false},
      {"format 9", 0x2, 9, TRUE, false, false},
      {"modes refuse", 0x2, 1, FALSE, false, false},
  };
  for (const Case& c : cases) {
    Reset();
    SetUp();
    K().controller.caps[1] = c.caps1;
    K().controller.overlay_bandwidth = GCO_FIXED{};
    K().seams.overlay_ok = c.modes_ok;
    layer = Layer();
    Init();
    EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 640, 480, c.type) != 0, c.first) << c.name;
    EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 1, 640, 480, c.type) != 0, c.second) << c.name;
    if (!c.first) {
      EXPECT_TRUE(CallsTo("AllocOverlay").empty()) << c.name;
    }
  }
  EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 2, 640, 480, 1), 0u);  // no third controller
}

TEST_F(DalOverlay, WideFormatsAreMarked) {
  Init();
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 640, 480, 8), 1u);
  EXPECT_EQ(inst->aControllers[0].ulOverlayState, DAL_OVERLAY_ALLOCATED | DAL_OVERLAY_WIDE_FORMAT);
  EXPECT_EQ(CallsTo("GetCurrentModeBandwidth")[0].args[4], 32u);
  vDALReleaseOverlay(layer.raw(), 0);
  EXPECT_EQ(inst->aControllers[0].ulOverlayState, 0u);
}

TEST_F(DalOverlay, VideoRequestsCheckTheirSizesFirst) {
  Init();
  struct Case {
    ULONG code, input, reply, result;
  } cases[] = {
      {DALREQ_VIDEO_GET_VERSION, 16, 7, DAL_RESULT_OUTPUT_TOO_SMALL},
      {DALREQ_VIDEO_ACQUIRE, 27, 8, DAL_RESULT_INPUT_TOO_SMALL},
      {DALREQ_VIDEO_ALLOCATE_OVERLAY, 39, 8, DAL_RESULT_INPUT_TOO_SMALL},
      {DALREQ_VIDEO_QUERY_CONTROLLER_CAPS, 36, 0, DAL_RESULT_INPUT_TOO_SMALL},  // exactly 32
      {DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, 20, 0, DAL_RESULT_INPUT_TOO_SMALL},
      {0x14000B, 64, 64, DAL_RESULT_NOT_SUPPORTED},
      {0x14001D, 64, 64, DAL_RESULT_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.code, c.input, c.reply), c.result) << std::hex << c.code;
    EXPECT_EQ(written, kUntouched) << std::hex << c.code;
  }
  ASSERT_EQ(Send(DALREQ_VIDEO_GET_VERSION, 16, 8), DAL_RESULT_OK);
  EXPECT_EQ(Word(0), 8u);
  EXPECT_EQ(Word(4), 0x10004u);
  EXPECT_EQ(written, 8u);
}

TEST_F(DalOverlay, ClaimsAndTheirRelease) {
  Init();
  struct Step {
    ULONG code, value, result, claim;
  } steps[] = {
      {DALREQ_VIDEO_ACQUIRE, 1, DAL_RESULT_OK, 0x1},
      {DALREQ_VIDEO_ACQUIRE, 3, DAL_RESULT_BAD_PARAMETER, 0x1},  // kind 1 is taken
      {DALREQ_VIDEO_RELEASE, 7, DAL_RESULT_BAD_PARAMETER, 0x1},  // not all three claimed
      {DALREQ_VIDEO_ACQUIRE, 2, DAL_RESULT_OK, 0x3},
      {DALREQ_VIDEO_ACQUIRE, 4, DAL_RESULT_BAD_PARAMETER, 0x3},
      {DALREQ_VIDEO_RELEASE, 3, DAL_RESULT_OK, 0x2},  // the first bit named
      {DALREQ_VIDEO_RELEASE, 2, DAL_RESULT_OK, 0x0},
      {DALREQ_VIDEO_RELEASE, 1, DAL_RESULT_BAD_PARAMETER, 0x0},
      {DALREQ_VIDEO_ACQUIRE, 3, DAL_RESULT_OK, 0x7},
      {DALREQ_VIDEO_RELEASE, 1, DAL_RESULT_BAD_PARAMETER, 0x7},  // all three go together
      {DALREQ_VIDEO_RELEASE, 7, DAL_RESULT_OK, 0x0},
  };
  for (const Step& s : steps) {
    const ULONG result = s.code == DALREQ_VIDEO_ACQUIRE ? Send(s.code, 28, 8, 0, {0, s.value}) : Send(s.code, 16, 0, s.value);
    EXPECT_EQ(result, s.result) << s.code << " " << s.value;
    EXPECT_EQ(inst->ulVideoClaim, s.claim) << s.code << " " << s.value;
  }
  K().controller.caps[0] &= ~0x2000u;
  layer = Layer();
  Init();
  EXPECT_EQ(Send(DALREQ_VIDEO_ACQUIRE, 28, 8, 0, {0, 2}), DAL_RESULT_NOT_SUPPORTED);
}

TEST_F(DalOverlay, OverlayRequests) {
  Init();
  ASSERT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 1, 720, 480, 4}), DAL_RESULT_OK);
  EXPECT_EQ(Word(4), 2u);  // controller + 1
  EXPECT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 1, 720, 480, 4}), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(Word(4), 0u);
  EXPECT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 2, 720, 480, 4}), DAL_RESULT_OUTPUT_TOO_SMALL);
  // The EX form is the plain one unless the layer hands overlays out that way.
  ASSERT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 56, 8, 0, {0, 0, 720, 480, 4, 9}), DAL_RESULT_OK);
  EXPECT_EQ(Word(4), 1u);
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 3), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 2), DAL_RESULT_OK);
  EXPECT_FALSE(bDALIsOverlayAllocated(layer.raw(), 1));
  // A controller another view holds is not this view's to use.
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  inst->aulViewControllers[0] = 0x2;
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 1), DAL_RESULT_BAD_PARAMETER);
  EXPECT_TRUE(bDALIsOverlayAllocated(layer.raw(), 0));
}

TEST_F(DalOverlay, CrcAndCapabilities) {
  K().controller.crc = 0x2AB;
  Init();
  EXPECT_EQ(Send(DALREQ_VIDEO_GET_CRC, 32, 8, 0, {0, 0}), DAL_RESULT_BAD_PARAMETER);
  ASSERT_EQ(Send(DALREQ_VIDEO_GET_CRC, 32, 8, 0, {0, 3}), DAL_RESULT_OK);
  EXPECT_EQ(Word(4), 0x2ABu);
  EXPECT_EQ(CallsTo("GetCrc")[0].args[2], 3u);
  inst->aulViewControllers[0] = 0x1;
  struct Case {
    ULONG asked, result;
  } cases[] = {{DALREQ_VIDEO_GET_VERSION, 0}, {DALREQ_VIDEO_ALLOCATE_OVERLAY, 0}, {DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 2},
               {DALREQ_VIDEO_GET_CRC, 0},     {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 2}, {DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 2},
               {0x14000B, 2},                 {DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(Send(DALREQ_VIDEO_QUERY_CONTROLLER_CAPS, 32, 0, 0, {0, c.asked}), c.result) << std::hex << c.asked;
    EXPECT_EQ(written, kUntouched);
  }
}

}  // namespace

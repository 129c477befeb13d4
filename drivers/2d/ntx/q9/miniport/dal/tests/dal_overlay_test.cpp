// Overlays and the video request family, on the kit's objects.
#include <gtest/gtest.h>

#include <cstring>

#include "dal/dal_overlay_modes.h"
#include "dal/dal_request.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

extern "C" {
// The tests reach overlays two ways: through these three calls, which take a zero-based
// controller, and through the DALREQ_VIDEO requests, whose allocation replies and releases name
// controller + 1. Both work on the same instance, so an overlay handed out by a request shows up
// in bDALIsOverlayAllocated. The allocation answers 1 when granted and 0 when refused.
ULONG ulDALAllocateOverlay(PVOID Instance, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType);
void vDALReleaseOverlay(PVOID Instance, ULONG Controller);
BOOL bDALIsOverlayAllocated(PVOID Instance, ULONG Controller);
}

using namespace dal_kit;

namespace {

// Handed to each request as the starting value of the written count, so a refusal that reports no
// length can be told from one that reports 0. It is larger than the reply sizes used here and
// cannot pass for a real count.
constexpr ULONG kUntouched = 0xDEAD;

// Tests first adjust the fake controller through K(), then call Init(), then send requests or call
// the entry points and compare the controller's free bandwidth and the recorded calls.
// Table-driven tests rebuild the fake and the layer for each row, so no row inherits an allocation
// from the one before.
class DalOverlay : public ::testing::Test, public dal_kit::RequestExchange {
 protected:
  // Prepares the fake only and leaves the layer uninitialized, so a test can still change
  // capabilities before Init(). Called again inside a loop it resets everything, so a row's own
  // settings must come after it.
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeController& c = K().controller;
    c.caps[0] = c.caps[1] = 0x2 | 0x100;  // both have an overlay, to be enabled after allocation
    // Only controller 0 gets these bits. ClaimsAndTheirRelease takes 0x2000 away again, after
    // which acquiring kind 2 is answered as not supported.
    c.caps[0] |= 0x1000 | 0x2000 | 0x4000;
    c.h |= GCO_H_OVERLAY;
    c.s |= GCO_S_BANDWIDTH | GCO_S_ENABLE_OVERLAY | GCO_S_GET_CRC;
    c.available[0] = GCO_FIXED{1000, 0};
    // Fractions count in 256ths, so this is 300.5. Taken from 1000 it leaves 999 - 300 = 699 whole
    // and 256 - 128 = 128 in the fraction, which makes the subtraction borrow.
    c.overlay_bandwidth = GCO_FIXED{300, 128};
    K().seams.overlay_ok = TRUE;
  }
  // Must run again after the layer is replaced, because it also refreshes inst. Clearing the
  // recorded calls last keeps those made during initialization out of the counts the tests check.
  void Init() {
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    // Only controller 0 gets a current mode. Its 60 Hz comes back as the refresh argument of the
    // overlay bandwidth question, and its width of 1024 gives the 256 expected in the controller
    // bandwidth reply.
    inst->aControllers[0].CurrentMode = Mode(1024, 768, 32, 60);
    K().calls.clear();
  }
  // Returns a copy, so a value saved before an allocation stays as it was while the layer changes
  // its own counter.
  GCO_FIXED Available() { return inst->aControllers[0].pInterface->FirstAvailable; }
  // The input length is stated by the caller and not worked out from the payload, so a test can
  // claim 39 bytes where 40 are needed. The payload words start at +16, behind the request header.
  ULONG Send(ULONG code, ULONG inputLength, ULONG replyLength, ULONG index = 0, std::vector<ULONG> payload = {}) {
    return SendRequest(layer.raw(), DAL_REQUEST{inputLength, code, index, 0}, replyLength, payload, kUntouched);
  }
  Layer layer;
  // Points into the current layer. After layer = Layer() it must not be used until Init() has set
  // it again.
  DAL_INSTANCE* inst = nullptr;
};

// Compares both parts exactly, without tolerance, so a loss of even 1/256 in a reserve and release
// round trip fails the test.
bool Same(const GCO_FIXED& a, const GCO_FIXED& b) { return a.ulWhole == b.ulWhole && a.ulFraction == b.ulFraction; }

// Follows one controller through grant, refusal, release, a second grant and a double release. The
// free bandwidth must return to the same value each time, or repeated use would slowly drain or
// inflate it.
TEST_F(DalOverlay, AllocateReleaseAndAllocateAgainLeaveTheBandwidthAsItWas) {
  Init();
  const GCO_FIXED before = Available();
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 720, 480, 4), 1u);
  EXPECT_TRUE(bDALIsOverlayAllocated(layer.raw(), 0));
  // Format 4 (9 bits per pixel, planar), pitch 720 bytes: 640 pixels.
  auto asked = CallsTo("GetCurrentModeBandwidth");
  // The pitch is in bytes and the question is in pixels: 720 * 8 / 9 = 640. The size check comes
  // first because the lines below index the first call.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[1], 0u);  // not packed
  EXPECT_EQ(asked[0].args[2], 640u);
  EXPECT_EQ(asked[0].args[3], 480u);
  EXPECT_EQ(asked[0].args[4], 9u);
  EXPECT_EQ(asked[0].args[5], 60u);
  // 1000 less 300.5 is 699.5, with the half written as 128/256.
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

// An overlay of 5000 cannot fit into the 1000 that is free. With checks on it is refused; with
// checks off it is granted without lowering the counter, and the layer has to remember that for
// the release.
TEST_F(DalOverlay, UncheckedOverlayLargerThanTheFreeBandwidthTakesNothing) {
  K().controller.overlay_bandwidth = GCO_FIXED{5000, 0};
  Init();
  const GCO_FIXED before = Available();
  EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 1280, 720, 1), 0u);  // checked: refused and freed again
  // The object had already allocated the overlay when the bandwidth was found too small, so the
  // refusal has to free it again.
  EXPECT_EQ(CallsTo("FreeOverlay").size(), 1u);
  EXPECT_FALSE(bDALIsOverlayAllocated(layer.raw(), 0));
  ASSERT_EQ(Send(DALREQ_VIDEO_SET_OPTIONS, 28, 0, 0, {0, 0, 0}), DAL_RESULT_OK);  // checks off
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 1280, 720, 1), 1u);
  // The counter stays at 1000: subtracting 5000 from an unsigned whole part would wrap round to a
  // huge free bandwidth.
  EXPECT_TRUE(Same(Available(), before));
  vDALReleaseOverlay(layer.raw(), 0);
  // Giving back the asked 5000 here would leave 6000 free on a controller that started with 1000.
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
      {"format 0: a packed 16-bit video format", 0x2, 0, TRUE, true, true},
      {"format 9", 0x2, 9, TRUE, false, false},
      {"modes refuse", 0x2, 1, FALSE, false, false},
  };
  for (const Case& c : cases) {
    // The framework runs SetUp once per test and not once per table row, so each row calls it by
    // hand before making its own changes to the fake.
    Reset();
    SetUp();
    K().controller.caps[1] = c.caps1;
    // A zero cost rules out bandwidth as a reason for refusal, so the result depends on the
    // capability, the format and the mode restriction alone.
    K().controller.overlay_bandwidth = GCO_FIXED{};
    K().seams.overlay_ok = c.modes_ok;
    layer = Layer();
    Init();
    EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 640, 480, c.type) != 0, c.first) << c.name;
    EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 1, 640, 480, c.type) != 0, c.second) << c.name;
    // In the rows that refuse controller 0, controller 1 is refused too, so an empty call list
    // shows that the layer decided before asking the object for anything.
    if (!c.first) {
      EXPECT_TRUE(CallsTo("AllocOverlay").empty()) << c.name;
    }
  }
  EXPECT_EQ(ulDALAllocateOverlay(layer.raw(), 2, 640, 480, 1), 0u);  // no third controller
}

// Format 8 is asked for at 32 bits per pixel and sets a second flag beside the allocated one. The
// release must clear both, so the whole state word is compared and not just one bit.
TEST_F(DalOverlay, WideFormatsAreMarked) {
  Init();
  ASSERT_EQ(ulDALAllocateOverlay(layer.raw(), 0, 640, 480, 8), 1u);
  EXPECT_EQ(inst->aControllers[0].ulOverlayState, DAL_OVERLAY_ALLOCATED | DAL_OVERLAY_WIDE_FORMAT);
  EXPECT_EQ(CallsTo("GetCurrentModeBandwidth")[0].args[4], 32u);
  vDALReleaseOverlay(layer.raw(), 0);
  EXPECT_EQ(inst->aControllers[0].ulOverlayState, 0u);
}

// Each short size is one byte under the limit where a minimum applies: 7 for a reply of 8, 27 for
// 28, 39 for 40. The capability query wants its length exactly, so 36 is refused although it is
// more than 32. The two unknown codes get ample sizes, so only the code can be the reason.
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
  // Replies open with their own length in the first word; the answer proper starts at +4.
  EXPECT_EQ(ReplyWord(0), 8u);
  EXPECT_EQ(ReplyWord(4), 0x10004u);
  EXPECT_EQ(written, 8u);
}

// The steps run in order on one instance, and each depends on the claim left by the one before.
// Acquire takes a kind, where 1 and 2 set one bit and 3 sets all of 0x7; release takes the bits
// themselves. A full claim is therefore acquired with 3 and released with 7.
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
    // Acquire carries its value in the second payload word, at +20, while release carries it in
    // the request's index and has no payload.
    const ULONG result = s.code == DALREQ_VIDEO_ACQUIRE ? Send(s.code, 28, 8, 0, {0, s.value}) : Send(s.code, 16, 0, s.value);
    EXPECT_EQ(result, s.result) << s.code << " " << s.value;
    // Checked after refusals as well, because a refused step must leave the claim as it was.
    // Releasing 3 while 0x3 is held drops only bit 0x1 and leaves 0x2.
    EXPECT_EQ(inst->ulVideoClaim, s.claim) << s.code << " " << s.value;
  }
  K().controller.caps[0] &= ~0x2000u;
  layer = Layer();
  Init();
  EXPECT_EQ(Send(DALREQ_VIDEO_ACQUIRE, 28, 8, 0, {0, 2}), DAL_RESULT_NOT_SUPPORTED);
}

// Covers the numbering of the request form: allocation names the controller from zero, while its
// reply and the release use controller + 1. That leaves 0 free to mean that no overlay was given.
TEST_F(DalOverlay, OverlayRequests) {
  Init();
  ASSERT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 1, 720, 480, 4}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 2u);  // controller + 1
  EXPECT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 1, 720, 480, 4}), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(ReplyWord(4), 0u);
  // Controller 2 does not exist. The answer is the output-too-small code although the 8 reply
  // bytes are enough, so callers cannot read that code as a statement about the buffer alone.
  EXPECT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY, 40, 8, 0, {0, 2, 720, 480, 4}), DAL_RESULT_OUTPUT_TOO_SMALL);
  // The EX form is the plain one unless the layer hands overlays out that way.
  ASSERT_EQ(Send(DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 56, 8, 0, {0, 0, 720, 480, 4, 9}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 1u);
  // Index 3 stands for controller 2, which is beyond the count; index 2 on the next line releases
  // controller 1.
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 3), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 2), DAL_RESULT_OK);
  EXPECT_FALSE(bDALIsOverlayAllocated(layer.raw(), 1));
  // A controller another view holds is not this view's to use.
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_ASSIGNED;
  // Mask 0x2 gives view 0 only controller 1. Index 1 below names controller 0, which is marked as
  // assigned, so the release is refused and the overlay from the EX request stays.
  inst->aulViewControllers[0] = 0x2;
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_OVERLAY, 16, 0, 1), DAL_RESULT_BAD_PARAMETER);
  EXPECT_TRUE(bDALIsOverlayAllocated(layer.raw(), 0));
}

TEST_F(DalOverlay, CrcAndCapabilities) {
  K().controller.crc = 0x2AB;
  Init();
  // A second payload word of 0 is refused; the 3 in the next request reaches the object's slot
  // unchanged.
  EXPECT_EQ(Send(DALREQ_VIDEO_GET_CRC, 32, 8, 0, {0, 0}), DAL_RESULT_BAD_PARAMETER);
  ASSERT_EQ(Send(DALREQ_VIDEO_GET_CRC, 32, 8, 0, {0, 3}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(4), 0x2ABu);
  EXPECT_EQ(CallsTo("GetCrc")[0].args[2], 3u);
  inst->aulViewControllers[0] = 0x1;
  struct Case {
    ULONG asked, result;
  } cases[] = {{DALREQ_VIDEO_GET_VERSION, 0}, {DALREQ_VIDEO_ALLOCATE_OVERLAY, 0}, {DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 2},
               {DALREQ_VIDEO_GET_CRC, 0},     {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 2}, {DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 2},
               {0x14000B, 2},                 {DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, 0}};
  for (const Case& c : cases) {
    // The answer is the result code itself, 0 or 2, with no reply buffer, so the written count
    // stays untouched even when the answer is 0.
    EXPECT_EQ(Send(DALREQ_VIDEO_QUERY_CONTROLLER_CAPS, 32, 0, 0, {0, c.asked}), c.result) << std::hex << c.asked;
    EXPECT_EQ(written, kUntouched);
  }
}

// The reply is an 8-byte head, its size and the table's full length, followed by as much of the
// table as fits. A caller with 12 bytes gets 4 table bytes and still learns the length 10, so it
// can ask again with 18.
TEST_F(DalOverlay, BiosTablesFillTheReplyAsFarAsItReaches) {
  FakeController& c = K().controller;
  c.video_bios_info = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  c.video_bios_data = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};
  c.s |= GCO_S_BIOS_INFO_TABLE | GCO_S_BIOS_DATA_TABLE;
  Init();
  // The request looks for a controller in view 0. With an empty mask it is refused, as the next
  // test shows.
  inst->aulViewControllers[0] = 0x1;
  struct Case {
    ULONG code, reply;      // the reply's size
    ULONG table;            // the length reported
    ULONG copied;           // bytes after the first 8
    UCHAR first;            // the table's first byte
  } cases[] = {
      {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 18, 10, 10, 1},
      {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 64, 10, 10, 1},
      {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 12, 10, 4, 1},  // the head of the table, with its whole length
      {DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 8, 10, 0, 0},
      {DALREQ_VIDEO_GET_BIOS_DATA_TABLE, 20, 12, 12, 0xA0},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(Send(k.code, 16, k.reply), DAL_RESULT_OK) << k.reply;
    EXPECT_EQ(written, k.reply);
    EXPECT_EQ(ReplyWord(0), k.reply);
    EXPECT_EQ(ReplyWord(4), k.table);
    // With a reply of 8 bytes nothing follows the head, so there is no table byte to look at.
    if (k.copied) {
      EXPECT_EQ(reply[8], k.first);
    }
    // The written count covers the whole reply, even the part beyond the table: for 64 bytes and a
    // table of 10, bytes 18 to 63 must read as zero and not as leftovers.
    for (ULONG i = 8 + k.copied; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0) << k.reply << " byte " << i;
  }
}

// A refusal must leave both the written count and the reply bytes alone. The first row offers the
// data table slot while the info table is asked for, so one slot's bit must not open the other.
TEST_F(DalOverlay, BiosTableRefusalsWriteNothing) {
  struct Case {
    const char* name;
    ULONG s;                  // S bits offered
    std::vector<UCHAR> info;  // the table the slot answers
    ULONG views;              // controllers of view 0
  } cases[] = {
      {"slot not offered", GCO_S_BIOS_DATA_TABLE, {1, 2, 3}, 0x1},
      {"no table", GCO_S_BIOS_INFO_TABLE, {}, 0x1},
      {"table larger than the object may hand", GCO_S_BIOS_INFO_TABLE, std::vector<UCHAR>(300, 7), 0x1},
      {"no controller in the view", GCO_S_BIOS_INFO_TABLE, {1, 2, 3}, 0},
  };
  for (const Case& k : cases) {
    Reset();
    SetUp();
    K().controller.s |= k.s;
    K().controller.video_bios_info = k.info;
    layer = Layer();
    Init();
    // Set after Init(), since the view masks belong to the instance that Init() has just created.
    inst->aulViewControllers[0] = k.views;
    EXPECT_EQ(Send(DALREQ_VIDEO_GET_BIOS_INFO_TABLE, 16, 64), DAL_RESULT_BAD_PARAMETER) << k.name;
    EXPECT_EQ(written, kUntouched) << k.name;
    for (UCHAR b : reply) EXPECT_EQ(b, 0) << k.name;
  }
}

TEST_F(DalOverlay, RegisterAccessHandsTheFlagsFirstAndTheRegisterInTheRecord) {
  K().controller.s |= GCO_S_ACCESS_REGISTER;
  K().controller.register_value = 0x12345678;
  Init();
  // +16 register, +20 flags, +24 mask, +28 value, +32 shift, +36 read-back register.
  ASSERT_EQ(Send(DALREQ_VIDEO_ACCESS_REGISTER, 52, 8, 1, {0x44, 0x2, 0xF0, 0x3, 4, 0x45}), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(0), 8u);
  EXPECT_EQ(ReplyWord(4), 0x12345678u);
  EXPECT_EQ(written, 8u);
  auto calls = CallsTo("AccessRegister");
  ASSERT_EQ(calls.size(), 1u);
  // The request's index is the controller itself here, not controller + 1 as in the overlay
  // release, so index 1 reaches controller 1's private data.
  EXPECT_EQ(calls[0].args[0], reinterpret_cast<ULONG_PTR>(inst->aControllers[1].pvPrivate));
  // The private pointer is checked above and skipped here. The record has the register 0x44 before
  // the flags 0x2; the call has the flags first, then a 0, then the register.
  EXPECT_EQ(std::vector<ULONG_PTR>(calls[0].args.begin() + 1, calls[0].args.end()),
            (std::vector<ULONG_PTR>{0x2, 0, 0x44, 0xF0, 0x3, 4, 0x45}));
  struct Case {
    const char* name;
    ULONG input, reply, controller;
    bool offered;
    ULONG result;
  } refusals[] = {
      {"one byte short", 51, 8, 0, true, DAL_RESULT_INPUT_TOO_SMALL},
      {"short reply", 52, 7, 0, true, DAL_RESULT_OUTPUT_TOO_SMALL},
      {"controller beyond the count", 52, 8, 2, true, DAL_RESULT_BAD_PARAMETER},
      {"slot not offered", 52, 8, 0, false, DAL_RESULT_NOT_SUPPORTED},
  };
  for (const Case& k : refusals) {
    // Clears the bit in the layer's own interface, since the layer is already running. It stays
    // cleared for controller 0, so this row has to be the last one.
    if (!k.offered) inst->aControllers[0].pInterface->ulCapsS &= ~GCO_S_ACCESS_REGISTER;
    // Drops the successful call made above and those of earlier rows, so the empty list below
    // speaks for this row alone.
    K().calls.clear();
    EXPECT_EQ(Send(DALREQ_VIDEO_ACCESS_REGISTER, k.input, k.reply, k.controller, {0x44, 0x2, 0xF0, 0x3, 4, 0x45}),
              k.result)
        << k.name;
    EXPECT_EQ(written, kUntouched) << k.name;
    EXPECT_TRUE(CallsTo("AccessRegister").empty()) << k.name;
    for (UCHAR b : reply) EXPECT_EQ(b, 0) << k.name;
  }
}

// Two kinds of failure differ in what they write. When the object refuses or lacks the slot, the
// 8-byte reply is still written with 0 at +4; a controller beyond the count writes nothing.
// Success replies controller + 1, so controller 1 gives 2.
TEST_F(DalOverlay, DisplayFifoReprogramming) {
  struct Case {
    const char* name;
    ULONG p;           // P bits offered
    ULONG answer;      // the object's answer
    ULONG controller;  // +20
    ULONG result, replied;
    bool called;
  } cases[] = {
      {"reprogrammed", GCO_P_REPROGRAM_FIFO, 1, 1, DAL_RESULT_OK, 2, true},
      {"object refuses", GCO_P_REPROGRAM_FIFO, 0, 0, DAL_RESULT_BAD_PARAMETER, 0, true},
      {"slot not offered", 0, 1, 0, DAL_RESULT_BAD_PARAMETER, 0, false},
      {"controller beyond the count", GCO_P_REPROGRAM_FIFO, 1, 2, DAL_RESULT_OUTPUT_TOO_SMALL, kUntouched, false},
  };
  for (const Case& k : cases) {
    Reset();
    SetUp();
    K().controller.p |= k.p;
    K().controller.fifo_result = k.answer;
    layer = Layer();
    Init();
    const ULONG result = Send(DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 40, 8, 0, {0, k.controller, 3, 77});
    EXPECT_EQ(result, k.result) << k.name;
    // In the replied column kUntouched marks rows that expect no reply at all, as opposed to a
    // reply of 0.
    if (k.replied != kUntouched) {
      EXPECT_EQ(ReplyWord(4), k.replied) << k.name;
      EXPECT_EQ(written, 8u) << k.name;
    } else {
      EXPECT_EQ(written, kUntouched) << k.name;
    }
    auto calls = CallsTo("ReprogramDisplayFifo");
    ASSERT_EQ(calls.size(), k.called ? 1u : 0u) << k.name;
    if (k.called) {
      EXPECT_EQ(std::vector<ULONG_PTR>(calls[0].args.begin() + 1, calls[0].args.end()),
                (std::vector<ULONG_PTR>{k.controller, 3, 77}))
          << k.name;
    }
  }
  // The layer of the last row still offers the slot, and controller 0 exists, so only the sizes,
  // one byte under 40 and one under 8, can cause these refusals.
  EXPECT_EQ(Send(DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 39, 8, 0, {0, 0, 3, 77}), DAL_RESULT_INPUT_TOO_SMALL);
  EXPECT_EQ(Send(DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO, 40, 7, 0, {0, 0, 3, 77}), DAL_RESULT_OUTPUT_TOO_SMALL);
  EXPECT_EQ(written, kUntouched);
}

// An object without the slot does not block the allocation; only an object that has it and answers
// 0 does. After such a refusal the controller must not be left marked as allocated.
TEST_F(DalOverlay, ExFormAsksTheObjectToTakeTheSourceFormat) {
  struct Case {
    const char* name;
    ULONG p, answer;
    bool allocated;
  } cases[] = {
      {"accepted", GCO_P_OVERLAY_FORMAT, 1, true},
      {"refused", GCO_P_OVERLAY_FORMAT, 0, false},
      {"slot not offered", 0, 0, true},
  };
  for (const Case& k : cases) {
    Reset();
    SetUp();
    K().controller.p |= k.p;
    K().controller.overlay_format_result = k.answer;
    layer = Layer();
    Init();
    inst->ulStateFlags |= 0x2000;  // overlays go through the EX form
    const ULONG result = Send(DALREQ_VIDEO_ALLOCATE_OVERLAY_EX, 56, 8, 0, {0, 1, 720, 480, 4, 2});
    EXPECT_EQ(result, k.allocated ? DAL_RESULT_OK : DAL_RESULT_BAD_PARAMETER) << k.name;
    EXPECT_EQ(ReplyWord(4), k.allocated ? 2u : 0u) << k.name;
    EXPECT_EQ(bDALIsOverlayAllocated(layer.raw(), 1) != FALSE, k.allocated) << k.name;
    auto calls = CallsTo("SetOverlayFormat");
    ASSERT_EQ(calls.size(), k.p ? 1u : 0u) << k.name;
    // The object receives the controller, pitch, second value, format and source format in payload
    // order, without the leading 0 word.
    if (k.p) {
      EXPECT_EQ(std::vector<ULONG_PTR>(calls[0].args.begin() + 1, calls[0].args.end()),
                (std::vector<ULONG_PTR>{1, 720, 480, 4, 2}))
          << k.name;
    }
  }
}

// The H bit decides which slot is asked for the mode's bandwidth; the reply is the same either
// way. The record is 152 bytes long, so a reply of 160 reports 152 in its first word, counts 160
// as written and has zeros in the last 8 bytes.
TEST_F(DalOverlay, ControllerBandwidthReportsWhatTheControllerTakes) {
  struct Case {
    const char* name;
    ULONG h;            // H bits
    const char* asked;  // the slot that gives the mode's bandwidth
  } cases[] = {
      {"mode slot", GCO_H_MODE_BANDWIDTH, "GetModeBandwidth"},
      {"legacy slot", 0, "GetModeBandwidthLegacy"},
  };
  for (const Case& k : cases) {
    Reset();
    SetUp();
    K().controller.h |= k.h;
    K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth / 4, 64}; };
    layer = Layer();
    Init();
    // A controller with no displays is refused, so one display bit is needed before the request
    // can succeed.
    inst->aControllers[0].ulDisplayMask = 0x1;
    K().calls.clear();
    ASSERT_EQ(Send(DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH, 16, 160, 0), DAL_RESULT_OK) << k.name;
    EXPECT_EQ(written, 160u) << k.name;
    EXPECT_EQ(ReplyWord(0), 152u) << k.name;
    EXPECT_EQ(ReplyWord(4), Available().ulWhole) << k.name;
    EXPECT_EQ(ReplyWord(12), 256u) << k.name;  // 1024 / 4
    EXPECT_EQ(ReplyWord(16), 64u) << k.name;
    DAL_MODE mode;
    std::memcpy(&mode, reply.data() + 124, sizeof mode);
    EXPECT_EQ(mode.ulWidth, 1024u) << k.name;
    EXPECT_EQ(mode.ulRefreshRate, 60u) << k.name;
    EXPECT_EQ(CallsTo(k.asked).size(), 1u) << k.name;
    for (ULONG i = 152; i < reply.size(); ++i) EXPECT_EQ(reply[i], 0) << k.name << " byte " << i;
  }
  // A controller without displays, one beyond the count, a short reply: refused, nothing written.
  struct Refusal {
    ULONG index, reply, result;
  } refusals[] = {{1, 152, DAL_RESULT_BAD_PARAMETER},
                  {2, 152, DAL_RESULT_BAD_PARAMETER},
                  {0, 151, DAL_RESULT_OUTPUT_TOO_SMALL}};
  // Row 1 fails for its missing displays, row 2 for its index, and the last row for a reply one
  // byte under 152.
  inst->aControllers[1].ulDisplayMask = 0;
  for (const Refusal& k : refusals) {
    EXPECT_EQ(Send(DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH, 16, k.reply, k.index), k.result) << k.index;
    EXPECT_EQ(written, kUntouched) << k.index;
    for (UCHAR b : reply) EXPECT_EQ(b, 0) << k.index;
  }
}

// A stream id of 1 or 2 picks slot 0 or 1 of aStreams and sits in the last payload word, at +40.
// Each reservation is taken from two separate counters of the controller, and the release must put
// back exactly what was taken from each.
TEST_F(DalOverlay, StreamBandwidthIsReservedAndGivenBackExactly) {
  FakeController& c = K().controller;
  c.s |= GCO_S_PEAK_BANDWIDTH_LEGACY;  // the second pair is accounted too
  c.available[1] = GCO_FIXED{500, 0};
  c.stream_bandwidth[0] = GCO_FIXED{200, 64};
  c.stream_bandwidth[1] = GCO_FIXED{100, 0};
  Init();
  inst->aulViewControllers[0] = 0x1;
  // Both are copies taken before the first reservation, and later releases are measured against
  // them.
  const GCO_FIXED first = Available(), second = inst->aControllers[0].pInterface->SecondAvailable;
  // Stream ids other than 1 and 2 are refused before anything is asked.
  for (ULONG id : {0u, 3u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, id}), DAL_RESULT_BAD_PARAMETER)
        << id;
    EXPECT_EQ(written, kUntouched) << id;
  }
  // The object must not have been asked at all, which shows that the id is checked first.
  EXPECT_TRUE(CallsTo("GetExtraBandwidth").empty());
  ASSERT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, 2}), DAL_RESULT_OK);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(ReplyWord(0), 8u);
  EXPECT_EQ(ReplyWord(4), 2u);
  const auto asked = CallsTo("GetExtraBandwidth");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].args[1], 11u);  // the record carries +24, then the kind word at +20
  EXPECT_EQ(asked[0].args[2], 7u);
  // 1000 less 200.25 is 799.75, written as 799 and 192/256. The second counter goes from 500 to
  // 400.
  EXPECT_TRUE(Same(Available(), GCO_FIXED{799, 192}));
  EXPECT_TRUE(Same(inst->aControllers[0].pInterface->SecondAvailable, GCO_FIXED{400, 0}));
  EXPECT_EQ(inst->aStreams[1].aulParameters[3], 14u);
  // The slot is taken until released; a release of a free slot is refused.
  EXPECT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, 2}), DAL_RESULT_BAD_PARAMETER);
  // Id 1 was not reserved, and holding id 2 does not make its release acceptable.
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_BANDWIDTH, 16, 0, 1), DAL_RESULT_BAD_PARAMETER);
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_BANDWIDTH, 16, 0, 2), DAL_RESULT_OK);
  EXPECT_TRUE(Same(Available(), first));
  EXPECT_TRUE(Same(inst->aControllers[0].pInterface->SecondAvailable, second));
  EXPECT_EQ(Send(DALREQ_VIDEO_RELEASE_BANDWIDTH, 16, 0, 2), DAL_RESULT_BAD_PARAMETER);
  EXPECT_TRUE(Same(Available(), first));

  // More than is free: refused under the bandwidth check (3, nothing taken); without it the stream is
  // granted but takes nothing, and its release gives nothing back.
  c.stream_bandwidth[0] = GCO_FIXED{2000, 0};
  EXPECT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, 1}), DAL_RESULT_BAD_INDEX);
  // A refusal must also leave the slot free, or the next reservation of id 1 would fail as already
  // taken.
  EXPECT_EQ(inst->aStreams[0].ulInUse, 0u);
  EXPECT_TRUE(Same(Available(), first));
  inst->ulBandwidthCheck = 0;
  ASSERT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, 1}), DAL_RESULT_OK);
  EXPECT_TRUE(Same(Available(), first));
  // The two counters are judged separately. 2000 does not fit the first, so that one stays as it
  // was, but 100 fits the second and is taken, and the release has to return that part alone.
  EXPECT_TRUE(Same(inst->aControllers[0].pInterface->SecondAvailable, GCO_FIXED{400, 0}));
  ASSERT_EQ(Send(DALREQ_VIDEO_RELEASE_BANDWIDTH, 16, 0, 1), DAL_RESULT_OK);
  EXPECT_TRUE(Same(Available(), first));
  EXPECT_TRUE(Same(inst->aControllers[0].pInterface->SecondAvailable, second));

  // A view without controllers has nowhere to reserve.
  inst->aulViewControllers[0] = 0;
  EXPECT_EQ(Send(DALREQ_VIDEO_RESERVE_BANDWIDTH, 48, 8, 0, {0, 7, 11, 12, 13, 14, 1}), DAL_RESULT_BAD_PARAMETER);
  // The controller bandwidth reply names the controller's overlay adjustment index.
  inst->aControllers[0].ulDisplayMask = 0x1;
  // Two display types are set at once, yet the reply carries a single index at +144.
  inst->aControllers[0].ulDisplayTypes = DAL_DISPLAY_CRT | DAL_DISPLAY_LCD;
  ASSERT_EQ(Send(DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH, 16, 152, 0), DAL_RESULT_OK);
  EXPECT_EQ(ReplyWord(144), 3u);
}

}  // namespace

// The operating system's TV-out parameters and the full-screen 3D ramp, on the kit's objects.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "dal/dal_display.h"
#include "dal/dal_gamma.h"
#include "dal_kit.h"
#include "mp_ioctl.h"

extern "C" {
// Tests two entry points on fake displays: one reads or changes TV settings through a byte record,
// the other switches view 0 between its normal and its 3D gamma ramp. Each fixture prepares the
// fake hardware in SetUp, and a test may still alter displays or stored settings before its Init
// starts the layer. Init then fetches the instance, which tests edit directly and inspect after
// the call. Record results come back in the same bytes, while side effects show in the instance,
// the recorded calls and the log ring.
ULONG ulDALHandleVideoParameters(PVOID Instance, ULONG View, PVOID Parameters);
void vDALSetGameGamma(PVOID Instance, ULONG View, ULONG On);
}

using namespace dal_kit;

namespace {

constexpr ULONG kRefused = 0xFFFFFFFF;
constexpr UCHAR kGuid[16] = {0x61, 0x20, 0xC6, 0x02, 0x97, 0x10, 0xD1, 0x11,
                             0x92, 0x0F, 0x00, 0xA0, 0x24, 0xDF, 0x15, 0x6E};
// Field offsets of the record.
enum : ULONG { kCommand = 20, kFlags = 24, kMode = 28, kStandard = 32, kModes = 36, kStandards = 40,
               kFlicker = 44, kOverscanX = 48, kOverscanY = 52 };

// The request as raw bytes, identifier first. The array starts zeroed, so a field that a test does
// not put reads as 0 to the handler.
struct Record {
  std::array<UCHAR, MP_VIDEOPARAMETERS_BYTES> bytes{};
  Record(ULONG command, ULONG flags) {
    std::memcpy(bytes.data(), kGuid, sizeof kGuid);
    Put(kCommand, command);
    Put(kFlags, flags);
  }
  // Copied with memcpy because the byte array promises no ULONG alignment. The offset is not
  // checked and must leave four bytes before the end.
  ULONG Get(ULONG offset) const {
    ULONG v;
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  void Put(ULONG offset, ULONG v) { std::memcpy(bytes.data() + offset, &v, 4); }
};

class DalTvParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    FakeDisplay& tv = K().displays[2];
    tv.caps_a |= DAL_ADJUST_OVERSCAN | 0x1000;
    tv.ranges[13] = GXO_ADJUST_RANGE{0, 0, 100, 1};   // overscan
    // With 2000 here and 1000 in the record, a value copied without scaling would fail the tests.
    tv.ranges[12] = GXO_ADJUST_RANGE{0, 0, 2000, 1};  // luma flicker: a maximum above the record's scale
  }
  // An ASSERT that fails in here leaves only this helper, and the calling test runs on. Changes to
  // the fake displays or stored settings belong before this call.
  void Init(bool withTv = true) {
    SetDword("DALRULE_EnableLog", 1);
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    tv = DAL_NO_DISPLAY;
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_TV) tv = i;
    if (withTv) {
      ASSERT_NE(tv, DAL_NO_DISPLAY);
    }
    // Startup leaves its own calls and log messages; dropping them lets a test count only what its
    // request causes.
    K().calls.clear();
    K().ring.clear();
    K().ring_bytes = 0;
  }
  ULONG Handle(Record& r) { return ulDALHandleVideoParameters(layer.raw(), 0, r.bytes.data()); }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
  ULONG tv = DAL_NO_DISPLAY;
};

TEST_F(DalTvParameters, GetScalesTheCurrentValuesToTheRecordsScale) {
  Init();
  inst->aDisplays[tv].alAdjustments[13] = 40;    // overscan 40 of 100
  inst->aDisplays[tv].alAdjustments[12] = 1000;  // flicker 1000 of 2000
  Record r(1, 0);
  ASSERT_EQ(Handle(r), 1u);
  // The bits name the valid fields: 0x1 mode, 0x2 standard, 0x4 flicker, 0x8 overscan.
  EXPECT_EQ(r.Get(kFlags), 0x1u | 0x2 | 0x4 | 0x8);
  EXPECT_EQ(r.Get(kMode), 1u);
  EXPECT_EQ(r.Get(kStandard), 1u);
  EXPECT_EQ(r.Get(kModes), 3u);
  EXPECT_EQ(r.Get(kStandards), 0x8001u);
  // 40 of 100 becomes 400 of 1000, and the single overscan adjustment is reported on both axes.
  EXPECT_EQ(r.Get(kOverscanX), 400u);
  EXPECT_EQ(r.Get(kOverscanY), 400u);
  EXPECT_EQ(r.Get(kFlicker), 500u);
}

TEST_F(DalTvParameters, GetLeavesOutKindsThatCannotBeScaled) {
  struct Case {
    const char* name;
    LONG overscan_max, overscan;
    // Only the overscan bit 0x8 may drop out; the request still succeeds with the other kinds. A
    // value equal to the maximum still counts as in range.
    ULONG flags;
  } cases[] = {{"maximum 0", 0, 0, 0x3 | 0x4}, {"negative maximum", -5, 0, 0x3 | 0x4},
               {"value beyond the maximum", 100, 150, 0x3 | 0x4}, {"in range", 100, 100, 0x3 | 0x4 | 0x8}};
  for (const Case& c : cases) {
    Reset();
    SetUp();
    K().displays[2].ranges[13].lMaximum = c.overscan_max;
    // Each case needs a fresh layer, since the range changed above has to be in place before
    // Initialize. The old inst pointer is stale until Init sets it again.
    layer = Layer();
    Init();
    inst->aDisplays[tv].alAdjustments[13] = c.overscan;
    Record r(1, 0);
    ASSERT_EQ(Handle(r), 1u) << c.name;
    EXPECT_EQ(r.Get(kFlags), c.flags) << c.name;
  }
}

TEST_F(DalTvParameters, SetAppliesModeOverscanAndFlicker) {
  Init();
  Record r(2, 0x1 | 0x4 | 0x8);
  r.Put(kMode, 0x2 | 0x1);  // playback wins
  // Only the vertical field is set, which shows that one nonzero axis is enough to turn overscan
  // on.
  r.Put(kOverscanY, 7);
  r.Put(kFlicker, 400);  // 400 of 1000 on a 0..2000 range: 800
  ASSERT_EQ(Handle(r), 1u);
  EXPECT_EQ(inst->ulTvPlayback, DAL_TV_PLAYBACK_VIDEO);
  EXPECT_EQ(inst->aDisplays[tv].alAdjustments[13], 100);  // any overscan asked: the range's maximum
  EXPECT_EQ(inst->aDisplays[tv].alAdjustments[12], 800);

  K().calls.clear();
  // Overscan is asked for with both axes 0, which turns it off; the flicker bit 0x4 is absent.
  Record off(2, 0x1 | 0x8);
  off.Put(kMode, 0x1);
  ASSERT_EQ(Handle(off), 1u);
  EXPECT_EQ(inst->ulTvPlayback, DAL_TV_PLAYBACK_GRAPHICS);
  EXPECT_EQ(inst->aDisplays[tv].alAdjustments[13], 0);
  EXPECT_EQ(inst->aDisplays[tv].alAdjustments[12], 800);  // not asked for: left alone
}

TEST_F(DalTvParameters, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    int guid_byte;  // the identifier byte to spoil, or -1
    ULONG command, flicker;
    ULONG status;  // of the closing log message
  } cases[] = {{"identifier head", 2, 2, 0, 0x80000000},  {"identifier tail", 12, 2, 0, 0x40000000},
               {"unknown command", -1, 3, 0, 0x1000000},  {"flicker beyond the scale", -1, 2, 1001, 0x1000000}};
  for (const Case& c : cases) {
    Reset();
    SetUp();
    layer = Layer();
    Init();
    // A known start value, so that a mode applied before the refusal would show up as video
    // playback.
    inst->ulTvPlayback = DAL_TV_PLAYBACK_NONE;
    // Mode and overscan are valid requests in every case. The flicker of 1001, one past the scale,
    // therefore also proves that the whole record is checked before any part is applied.
    Record r(c.command, 0x1 | 0x4 | 0x8);
    r.Put(kMode, 0x2);
    r.Put(kOverscanX, 1);
    r.Put(kFlicker, c.flicker);
    // Flipping all bits guarantees a different byte, whatever value it held.
    if (c.guid_byte >= 0) r.bytes[c.guid_byte] ^= 0xFF;
    EXPECT_EQ(Handle(r), kRefused) << c.name;
    EXPECT_EQ(inst->ulTvPlayback, DAL_TV_PLAYBACK_NONE) << c.name;
    EXPECT_EQ(inst->aDisplays[tv].alAdjustments[13], 0) << c.name;
    EXPECT_EQ(inst->aDisplays[tv].alAdjustments[12], 0) << c.name;
    // A wrong identifier also clears the record's flags; for the other refusals the flags are not
    // checked.
    if (c.guid_byte >= 0) {
      EXPECT_EQ(r.Get(kFlags), 0u) << c.name;
    }
    // The request is logged, then its outcome.
    ASSERT_EQ(K().ring.size(), 2u) << c.name;
    EXPECT_EQ(K().ring[0].code, 0x13001u);
    EXPECT_EQ(K().ring[1].code, 0x13002u);
    ULONG status, result;
    // In the closing message the status lies at byte 4 of the payload and the returned result at
    // byte 8.
    std::memcpy(&status, K().ring[1].payload.data() + 4, 4);
    std::memcpy(&result, K().ring[1].payload.data() + 8, 4);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(result, kRefused) << c.name;
  }
}

TEST_F(DalTvParameters, WithoutTvOutputsOnlyAGetIsAnswered) {
  // The TV is the last fake display, and it has to go before Init builds the display list.
  K().displays.pop_back();  // CRT and LCD only
  Init(false);
  // The flags go in as 0x3 and must come back as 0, so a successful get without a TV reports no
  // valid field.
  Record get(1, 0x3);
  EXPECT_EQ(Handle(get), 1u);
  EXPECT_EQ(get.Get(kFlags), 0u);
  Record set(2, 0x1);
  set.Put(kMode, 0x2);
  EXPECT_EQ(Handle(set), kRefused);
  EXPECT_EQ(inst->ulTvPlayback, DAL_TV_PLAYBACK_NONE);
  EXPECT_EQ(ulDALHandleVideoParameters(layer.raw(), 0, nullptr), kRefused);
  EXPECT_EQ(ulDALHandleVideoParameters(layer.raw(), DAL_MAX_VIEWS, get.bytes.data()), kRefused);
}

class DalGameGamma : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
  }
  void Init() {
    ASSERT_TRUE(layer.Initialize());
    inst = layer.inst();
    // Gives view 0 controller 0 by hand, as these tests never enable the view.
    inst->aulViewControllers[0] = 0x1;
    vDALIdentityGammaRamp(inst->aViews[0].ausGamma);
    K().calls.clear();
  }
  // A ramp entry takes four words, of which the tests read channels 0 to 2; i runs from 0 to 255.
  ULONG Entry(ULONG i, ULONG ch) { return inst->aViews[0].ausGamma3D[4 * i + ch]; }
  Layer layer;
  DAL_INSTANCE* inst = nullptr;
};

TEST_F(DalGameGamma, ScaleOfOneHundredPercentIsTheIdentity) {
  // One byte per channel, each 0x64, which is 100 percent.
  SetDword("DALGameGammaScale", 0x646464);
  Init();
  vDALSetGameGamma(layer.raw(), 0, 1);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_GAMMA_3D_CURRENT);
  for (ULONG i = 0; i < 256; ++i)
    for (ULONG ch = 0; ch < 3; ++ch) ASSERT_EQ(Entry(i, ch), i * 256) << i << "," << ch;
  // Either gamma call will do; the test only requires that a ramp reached the hardware object.
  EXPECT_FALSE(CallsTo("SetGamma").empty() && CallsTo("SetGamma16").empty());
}

TEST_F(DalGameGamma, DefaultScaleSaturatesRedFirst) {
  Init();
  vDALSetGameGamma(layer.raw(), 0, 1);
  struct Case {
    // The last index still below 0xFFFF and the first one clamped to it. For red, 196 * 85196 /
    // 256 is 65228, while 197 gives 65561 and is cut to 65535.
    ULONG ch, last_below, first_full;
  } cases[] = {{0, 196, 197}, {1, 213, 214}, {2, 213, 214}};
  for (const Case& c : cases) {
    EXPECT_LT(Entry(c.last_below, c.ch), 0xFFFFu) << c.ch;
    EXPECT_EQ(Entry(c.first_full, c.ch), 0xFFFFu) << c.ch;
    EXPECT_EQ(Entry(255, c.ch), 0xFFFFu) << c.ch;
  }
  // 85196 / 65536 is about 1.3, so red entry 100 becomes 33279, well short of the clamp.
  EXPECT_EQ(Entry(100, 0), 100u * 85196 / 256);
}

TEST_F(DalGameGamma, StoredRampIsKeptAndOffLoadsTheNormalRamp) {
  Init();
  DAL_VIEW& v = inst->aViews[0];
  // With this flag set the ramp counts as already loaded, so switching on must use it and not
  // compute the default over it.
  v.ulFlags |= DAL_VIEW_GAMMA_3D_READ;
  for (ULONG i = 0; i < 256 * 4; ++i) v.ausGamma3D[i] = 0x1234;
  vDALSetGameGamma(layer.raw(), 0, 1);
  EXPECT_EQ(Entry(200, 1), 0x1234u);
  vDALSetGameGamma(layer.raw(), 0, 0);
  EXPECT_FALSE(v.ulFlags & DAL_VIEW_GAMMA_3D_CURRENT);
  EXPECT_EQ(Entry(200, 1), 0x1234u);  // the 3D ramp stays for the next switch
  // The normal identity ramp steps by 257 and ends at 65535, unlike the 3D identity, which steps
  // by 256 and ends at 65280.
  EXPECT_EQ(v.ausGamma[4 * 200], 200u * 257);
  // Other values change nothing.
  vDALSetGameGamma(layer.raw(), 0, 2);
  EXPECT_FALSE(v.ulFlags & DAL_VIEW_GAMMA_3D_CURRENT);
}

}  // namespace

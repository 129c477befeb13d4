// The library's own video port: what a capture start programs (surfaces, pitch, windows, buffer
// addresses, control word, the window handed to the DirectDraw side), the layouts it refuses, and stop.
#include <gtest/gtest.h>

#include <vector>

#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/ks.h"

namespace {

// Runs the port against the fixture's registers, with a plain byte vector as frame buffer, and
// checks the registers, the port object and the first window after each call. Tests that need an
// unusual layout start the port normally, change its object in place and call the update, because
// a start takes no such settings. A last parameterized fixture reuses the same setup to check what
// the start hook writes.
constexpr ULONG kVpChipBase = 0x1000000;
constexpr ULONG kVpSurfaceOffset = 0x100000;  // the video-port surface memory in the frame buffer
// The stride differs from the 720 video width, so full-width VBI and cropped VBI give different
// register values.
constexpr ULONG kVpVbiStride = 1600, kVpVbiLines = 12, kVpVideoLines = 240;

class MmVideoPort : public mmtest::MmFixture {
 protected:
  // The frame buffer pointer and chip base must be set before vMMInitVideoPort, which copies them.
  // The grant can follow, as it is read at each start.
  void SetUp() override {
    MmFixture::SetUp();
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;  // synchronized changes run directly without a video port
    mm->frameBuffer = frameBuffer.data();
    mm->cardFrameBufferBase = kVpChipBase;
    mmlib::vMMInitVideoPort(mm.get());
    mm->lib.grants.videoPortSurface = frameBuffer.data() + kVpSurfaceOffset;
    mm->lib.grants.videoPortSurfaceLength = MM_VP_SURFACE_BYTES;
    video.AvgTimePerFrame = 333667;
    video.bmiHeader.biWidth = 720;
    // Taller than the 252 lines of one field, which makes the start double the field rate.
    video.bmiHeader.biHeight = 480;
    video.bmiHeader.biCompression = mmtest::kYuy2;
    vbi.SamplingFrequency = 28636360;
    vbi.StrideInBytes = kVpVbiStride;
  }
  // A null header stands for a missing part. VBI lines are passed only with a VBI header, while
  // the video line count is always passed and the start has to ignore it when there is no video.
  BOOL Start(const KS_VIDEOINFOHEADER* v, const KS_VBIINFOHEADER* b, ULONG videoLines = kVpVideoLines) {
    return mmlib::bMMVideoPortStart(mm.get(), v, b, videoLines, b ? kVpVbiLines : 0, 5994, 0, TRUE);
  }
  const MM_VP_OBJECT& Port() const { return mm->lib.videoPort; }
  // The test for both a refused update and a stop: capture bit off, no state left and no surfaces
  // counted.
  void ExpectStoppedAndCleared(const char* what) {
    EXPECT_EQ(R(596) & 0x10, 0u) << what;
    EXPECT_EQ(Port().state, 0u) << what;
    EXPECT_EQ(Port().videoCount + Port().vbiCount, 0u) << what;
  }

  // 4 MiB, of which the surface memory starts at 1 MiB, so chip addresses are expected at
  // kVpChipBase plus that offset.
  std::vector<UCHAR> frameBuffer = std::vector<UCHAR>(4 << 20);
  KS_VIDEOINFOHEADER video{};
  KS_VBIINFOHEADER vbi{};
};

// Covers the full path with the usual input: two video surfaces followed by two VBI surfaces in
// one block of memory.
TEST_F(MmVideoPort, AVideoAndVbiStartProgramsTheInterleavedAutoflipPort) {
  ASSERT_TRUE(Start(&video, &vbi));
  const MM_VP_OBJECT& p = Port();
  ASSERT_EQ(p.videoCount, 2u);
  EXPECT_EQ(p.video[0].pitch, 1536u) << "1440 bytes rounded up to 128";
  EXPECT_EQ(p.video[1].offset, 1536u * 480);
  ASSERT_EQ(p.vbiCount, 2u);
  // VBI surfaces begin right after the two video surfaces of 737280 bytes each.
  EXPECT_EQ(p.vbi[0].offset, 2u * 1536 * 480);
  EXPECT_EQ(p.microsecondsPerField, 100000000u / 11988) << "fields shorter than the frame: the rate doubles";

  const ULONG s0 = kVpChipBase + kVpSurfaceOffset, s1 = s0 + 1536 * 480;
  EXPECT_EQ(R(588), 3072u) << "interleaved: the pitch of a frame line pair";
  EXPECT_EQ(R(589), kVpVbiLines | ((kVpVbiLines + kVpVideoLines - 1) << 16)) << "video below the VBI lines";
  EXPECT_EQ(R(590), 1440u << 16);
  EXPECT_EQ(R(593), (kVpVbiLines - 1) << 16);
  EXPECT_EQ(R(594), kVpVbiStride << 16) << "VBI lines at full width";
  EXPECT_EQ(R(584), s0);
  // 586 is the second buffer, the other field of the first surface; 585 starts the second surface.
  EXPECT_EQ(R(586), s0 + 1536);
  EXPECT_EQ(R(585), s1);
  EXPECT_EQ(R(587), s1 + 1536);
  const ULONG vbi0 = s0 + 2 * 1536 * 480;
  EXPECT_EQ(R(591), vbi0);
  EXPECT_EQ(R(592), vbi0 + kVpVbiStride * kVpVbiLines);
  EXPECT_EQ(R(595), 0u);
  EXPECT_EQ(R(596) & 0x11, 0x10u);
  // YUY2, its connection, four buffers, no skipping, video and VBI capture on.
  EXPECT_EQ(R(598), 0x20000000u | 0x800000 | 0x4000000 | (3u << 7) | 0x10 | 0x1 | 0x2000);

  const MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  EXPECT_EQ(w.flags, 0x1u | 0x10 | 0x20 | 0x100000 | 0x1000);
  // Counts field buffers, not surfaces: two interleaved surfaces make four.
  EXPECT_EQ(w.surfaceCount, 4u);
  EXPECT_EQ(w.vbiSurfaceCount, 2u);
  EXPECT_EQ(w.modeFlags, 0x1010101u);
}

TEST_F(MmVideoPort, VbiAloneUsesThreeSurfacesAndNoVideoWindow) {
  ASSERT_TRUE(Start(nullptr, &vbi));
  EXPECT_EQ(Port().vbiCount, 3u);
  EXPECT_EQ(Port().fieldHeight, kVpVbiLines + 240);
  EXPECT_EQ(R(589), 0u);
  EXPECT_EQ(R(590), 0u);
  // Without the full-width flag VBI follows the crop, so 720 bytes are captured out of a 1600-byte
  // line.
  EXPECT_EQ(R(594), 720u << 16) << "the crop's columns";
  // The second of the three surfaces; the third has no register of its own.
  EXPECT_EQ(R(592), kVpChipBase + kVpSurfaceOffset + kVpVbiStride * kVpVbiLines);
  EXPECT_NE(R(598) & 0x2000, 0u) << "VBI capture outside the video path";
  EXPECT_EQ(mm->lib.windows[0].flags, 0x1u | 0x20 | 0x100000);
}

TEST_F(MmVideoPort, PrescaleByHalvesSetsTheRatioBitsAndByAThirdIsRefused) {
  ASSERT_TRUE(Start(&video, &vbi));
  // Writable access, as the fixture's Port() is const. The start leaves prescaling off, so it is
  // switched on here and takes effect with the update.
  MM_VP_OBJECT& p = mm->lib.videoPort;
  p.infoFlags |= 0x40;
  p.prescaleWidth = 360;
  p.prescaleHeight = 60;  // a quarter of the 240 video lines
  ASSERT_TRUE(mmlib::bMMVideoPortUpdate(mm.get()));
  // The mask covers both ratio pairs: 720 to 360 is a half across, 240 to 60 a quarter down.
  EXPECT_EQ(R(598) & 0x780000, 0x80000u | 0x400000);
  EXPECT_NE(p.state & MMVP_PRESCALE, 0u);
  p.prescaleWidth = 240;
  EXPECT_FALSE(mmlib::bMMVideoPortUpdate(mm.get()));
  ExpectStoppedAndCleared("a third of the width");
}

// Each case changes one thing in a layout that has just been accepted, so the refusal can be
// traced to that change.
TEST_F(MmVideoPort, LayoutsAPortDriverRefusesLeaveCaptureOffAndTheObjectCleared) {
  struct Case {
    const char* what;
    void (*change)(MM_VP_OBJECT&);
  };
  const Case cases[] = {
      {"unknown connection", [](MM_VP_OBJECT& p) { p.connection.Data1 ^= 1; }},
      {"five autoflip surfaces", [](MM_VP_OBJECT& p) {
         p.videoCount = 5;
         // The added surfaces copy a valid one, leaving the count as the thing to refuse.
         for (ULONG i = 2; i < 5; ++i) p.video[i] = p.video[0];
       }},
      {"a surface wider than the port", [](MM_VP_OBJECT& p) { p.vbi[1].width = 4097; }},
      {"VBI data that is not 8-bit", [](MM_VP_OBJECT& p) { p.vbi[0].bitCount = 16; }},
      {"video below the field", [](MM_VP_OBJECT& p) { p.crop.bottom = static_cast<LONG>(p.fieldHeight) + 1; }},
      {"a window past the first surface", [](MM_VP_OBJECT& p) { p.originX = 1; }},
      {"a surface below the frame buffer", [](MM_VP_OBJECT& p) { p.frameBuffer = static_cast<UCHAR*>(p.surfaceBase) + 1; }},
  };
  for (const Case& c : cases) {
    // A refused update clears the object, so each case needs a new start.
    ASSERT_TRUE(Start(&video, &vbi)) << c.what;
    c.change(mm->lib.videoPort);
    EXPECT_FALSE(mmlib::bMMVideoPortUpdate(mm.get())) << c.what;
    ExpectStoppedAndCleared(c.what);
    // Clear keeps frameBuffer, so the value changed by the last case would survive into a later
    // start without this.
    mm->lib.videoPort.frameBuffer = frameBuffer.data();
  }
}

TEST_F(MmVideoPort, StartsThatCannotBeDescribedAreRefused) {
  KS_VIDEOINFOHEADER rgb = video;
  rgb.bmiHeader.biCompression = 0;
  KS_VIDEOINFOHEADER still = video;
  still.AvgTimePerFrame = 0;
  EXPECT_FALSE(Start(&rgb, &vbi)) << "not YUY2 or UYVY";
  EXPECT_FALSE(Start(&still, nullptr)) << "neither video nor VBI";
  // 1000 lines make two surfaces of 1536 * 2000 bytes, 6144000 in total.
  EXPECT_FALSE(Start(&video, &vbi, 1000)) << "surfaces beyond the surface memory";
  // The granted length stays as it was, so the null pointer alone has to cause the refusal.
  mm->lib.grants.videoPortSurface = nullptr;
  EXPECT_FALSE(Start(&video, &vbi)) << "no surface memory granted";
  EXPECT_EQ(R(596) & 0x10, 0u);
}

TEST_F(MmVideoPort, StopDisablesCaptureAndClosesTheWindow) {
  ASSERT_TRUE(Start(&video, &vbi));
  ASSERT_TRUE(mmlib::bMMVideoPortStop(mm.get()));
  ExpectStoppedAndCleared("stop");
  EXPECT_EQ(R(580), 4u) << "the generation's stop";
  // Zero flags and mode are what the stop's window request carries.
  EXPECT_EQ(mm->lib.windows[0].flags, 0u);
  EXPECT_EQ(mm->lib.windows[0].modeFlags, 0u);
  // The next start depends on this, since it does not set the chip base itself.
  EXPECT_EQ(Port().chipBase, kVpChipBase) << "what setup found stays";
  ASSERT_TRUE(Start(&video, &vbi)) << "the port starts again";
}

}  // namespace

// The start hook's device test is made once per boot of each adapter: a chip whose register 960 names the
// device starts the port with 580 = 2, any other with 1, whichever chip (or machine) came first, and a
// later start keeps the first answer.
struct StartHookCase {
  // Text for the failure message, the device number for the upper half of register 960, and the
  // value then expected in 580.
  const char* what;
  ULONG deviceId;
  ULONG expected;
};
class MmVideoPortStartHook : public MmVideoPort, public ::testing::WithParamInterface<StartHookCase> {};

TEST_P(MmVideoPortStartHook, EachAdapterTestsItsOwnDeviceOnce) {
  const StartHookCase& c = GetParam();
  R(960) = c.deviceId << 16;
  ASSERT_TRUE(Start(&video, nullptr));
  EXPECT_EQ(R(580), c.expected) << c.what;
  // Flipping the bits gives a different device number, so a hook that tested again could choose
  // the other value.
  R(960) = (c.deviceId ^ 0xFFFF) << 16;
  // Cleared so that the check below sees what the second start writes, not what the first one
  // left.
  R(580) = 0;
  ASSERT_TRUE(Start(&video, nullptr));
  EXPECT_EQ(R(580), c.expected) << c.what << ": the second start keeps the boot's answer";
}

// The order matters: the cases alternate between devices, so an answer shared across adapters in
// one process would fail a later case.
INSTANTIATE_TEST_SUITE_P(Devices, MmVideoPortStartHook,
                         ::testing::Values(StartHookCase{"the named device", 0x5A46, 2},
                                           StartHookCase{"another device", 0x5A47, 1},
                                           StartHookCase{"the named device again", 0x5A46, 2}));

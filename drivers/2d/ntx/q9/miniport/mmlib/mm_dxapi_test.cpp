// The DirectDraw kernel interface: the record the GUID query hands out, interrupt selection behind
// DxEnableIrq, the field routine's autoflip bookkeeping and skip rule, polarity, autoflip positions and
// the flips of the video-port and overlay surfaces.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inc/mm_interfaces.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/dxapi.h"
#include "win/ke.h"

namespace {

// The order is the rule here: Call uses these values as indexes into dx.routines, so an entry
// moved or inserted makes every later name reach a different routine.
enum DxRoutineIndex : ULONG {
  kDxGetIrqInfo, kDxEnableIrq, kDxSkipNextField, kDxBobNextField, kDxSetState, kDxLock, kDxFlipOverlay,
  kDxFlipVideoPort, kDxGetPolarity, kDxGetCurrentAutoflip, kDxGetPreviousAutoflip, kDxTransfer,
};

// The list is static because the callback gets only its data pointer and has no way to the
// fixture. It outlives a test, which is why SetUp empties it.
std::vector<ULONG>& DxDelivered() {
  static std::vector<ULONG> events;
  return events;
}
// The client's callback: records the event bits the library ORed into its data, then clears them.
void DxRecordingCallback(PVOID data) {
  ULONG* bits = static_cast<ULONG*>(data);
  // The bits are stored before they are cleared. Since the library ORs into this word, leaving it
  // set would make a later delivery show earlier events too.
  DxDelivered().push_back(*bits);
  *bits = 0;
}

class MmDxApi : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;  // synchronized changes run directly without a video port
    mm->attached = 1;
    vMMInitInterruptClients(mm.get());
    mm->extension = &extension;  // the interface's context; the library finds its context through it
    GUID guid = GUID_DxApi;
    QUERY_INTERFACE q{&guid, DXAPI_INTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&dx), nullptr};
    ASSERT_EQ(ulMMQueryInterface(mm.get(), &q), 0u);
    DxDelivered().clear();
  }
  // Passes the context from the query, as a client would. Routines without a result are called
  // with a null output.
  ULONG Call(DxRoutineIndex i, void* in, void* out = nullptr) { return dx.routines[i](dx.Context, in, out); }
  // Requests exactly the given set of sources, 0 meaning none. The extension is taken away for the
  // call so that the switch runs directly, then put back for the routines that follow; dx.Context
  // still holds its address meanwhile.
  ULONG Enable(ULONG sources) {
    DDENABLEIRQINFO info{sources, 0, DxRecordingCallback, &data};
    const PVOID saved = mm->extension;
    mm->extension = nullptr;
    const ULONG r = Call(kDxEnableIrq, &info);
    mm->extension = saved;
    return r;
  }
  bool On(ULONG source) const {
    // The position in this list is the index into handles, so the order must match the library's:
    // 0x1 is handles[0], 0x100 is handles[2].
    constexpr ULONG sources[MM_DX_SOURCES] = {0x1, 0x8, 0x100, 0x200, 0x400, 0x800, 0x1000, 0x2000};
    for (ULONG i = 0; i < MM_DX_SOURCES; ++i)
      if (sources[i] == source) return mm->lib.dx.handles[i] != 0;
    // A value outside the list also reads as off, so a mistyped source would satisfy an
    // EXPECT_FALSE.
    return false;
  }

  DXAPI_INTERFACE dx{};
  // The client's word handed over with the callback. It is a member and not a local of Enable
  // because deliveries write to it after Enable has returned.
  ULONG data = 0;
};

TEST_F(MmDxApi, TheQueryHandsOutTheInterfaceWithTheExtensionAsContext) {
  EXPECT_EQ(dx.Size, DXAPI_INTERFACE_SIZE);
  EXPECT_EQ(dx.Version, 1);
  EXPECT_EQ(dx.Context, &extension);
  DX_IRQ_INFO info{};
  EXPECT_EQ(Call(kDxGetIrqInfo, nullptr, &info), DX_OK);
  EXPECT_EQ(info.flags, 1u);
  EXPECT_EQ(Call(kDxBobNextField, nullptr), DX_OK);
  // A context the library does not know fails every routine.
  EXPECT_EQ(dx.routines[kDxGetIrqInfo](&data, nullptr, &info), DXERR_GENERIC);
}

TEST_F(MmDxApi, SkipsAreCappedAndNeverDropMoreThanTwoEventsInARow) {
  DX_SKIP_FIELD skip{nullptr, 1};
  // Fifty requests pass the cap of 40; the surplus ones still answer DX_OK and are simply not
  // counted.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Call(kDxSkipNextField, &skip), DX_OK);
  EXPECT_EQ(mm->lib.dx.skipCount, 40u);
  mm->lib.dx.skipCount = 0;
  skip.skipFlags = 2;
  EXPECT_EQ(Call(kDxSkipNextField, &skip), DX_OK);
  EXPECT_EQ(mm->lib.dx.skipCount, 0u) << "only flag value 1 skips";

  ASSERT_EQ(Enable(DDIRQ_DISPLAY_VSYNC), DX_OK);
  ASSERT_TRUE(On(0x1));
  skip.skipFlags = 1;
  // Three skips are pending. Events 1 and 2 are dropped, 3 is delivered because two in a row were
  // lost, 4 uses up the last skip, and 5 and 6 arrive normally.
  for (int i = 0; i < 3; ++i) Call(kDxSkipNextField, &skip);
  std::vector<int> deliveredAt;
  for (int n = 1; n <= 6; ++n) {
    const size_t before = DxDelivered().size();
    Fire(0, 0x1);
    if (DxDelivered().size() > before) {
      deliveredAt.push_back(n);
      EXPECT_EQ(DxDelivered().back(), DDIRQ_DISPLAY_VSYNC);
    }
  }
  EXPECT_EQ(deliveredAt, (std::vector<int>{3, 5, 6}));
}

TEST_F(MmDxApi, EnableIrqSwitchesOnlyWhatChangedAndTheVideoPortSourcesFollowTheWindow) {
  ASSERT_EQ(Enable(DDIRQ_DISPLAY_VSYNC), DX_OK);
  // The counter is kept beside the handle because it would also reveal a source that was removed
  // and registered again.
  const ULONG handle = mm->lib.dx.handles[0], counter = mm->handleCounter;
  ASSERT_EQ(Enable(DDIRQ_DISPLAY_VSYNC), DX_OK);
  EXPECT_EQ(mm->lib.dx.handles[0], handle);
  EXPECT_EQ(mm->handleCounter, counter) << "the same set twice registers nothing";

  // Each case gives the window's settings and the full list of port sources they select; the loop
  // expects the others to be off. In the third case a mode is set, so its two VBI surfaces add
  // neither 0x1000 nor 0x2000.
  struct Case {
    const char* what;
    ULONG mode, vbiCount, windowFlags;
    std::vector<ULONG> on;
  } cases[] = {
      {"mode 0x1", 0x1, 0, 0, {0x100}},
      {"modes 0x100 and 0x10000", 0x10100, 0, 0, {0x200, 0x400}},
      {"mode 0x1000000", 0x1000000, 2, 0, {0x800}},
      {"no mode, one VBI surface", 0, 1, 0, {0x1000}},
      {"no mode, three VBI surfaces", 0, 3, 0, {0x1000, 0x2000}},
      {"no mode, VBI by polarity", 0, 0, 0x400000, {0x2000}},
  };
  for (const Case& c : cases) {
    mm->lib.windows[0].modeFlags = c.mode;
    mm->lib.windows[0].vbiSurfaceCount = c.vbiCount;
    mm->lib.windows[0].flags = c.windowFlags;
    // Going back to the display source alone withdraws the port request, so the next call selects
    // sources from this case's window and not on top of the previous one's.
    ASSERT_EQ(Enable(DDIRQ_DISPLAY_VSYNC), DX_OK);
    ASSERT_EQ(Enable(DDIRQ_DISPLAY_VSYNC | DDIRQ_VPORT0_VSYNC), DX_OK) << c.what;
    for (ULONG source : {0x100u, 0x200u, 0x400u, 0x800u, 0x1000u, 0x2000u}) {
      const bool wanted = std::find(c.on.begin(), c.on.end(), source) != c.on.end();
      EXPECT_EQ(On(source), wanted) << c.what << " source 0x" << std::hex << source;
    }
    EXPECT_TRUE(On(0x1)) << c.what;
  }
  // Enable still passes the callback with an empty set, so the null pointer checked below comes
  // from the zero request itself.
  ASSERT_EQ(Enable(0), DX_OK);
  for (ULONG source : {0x1u, 0x100u, 0x200u, 0x400u, 0x800u, 0x1000u, 0x2000u}) EXPECT_FALSE(On(source));
  EXPECT_EQ(mm->lib.dx.callback, nullptr) << "a zero request clears the callback";
}

TEST_F(MmDxApi, TheVideoPortWindowRequestReselectsTheSources) {
  ASSERT_EQ(Enable(DDIRQ_VPORT0_VSYNC), DX_OK);
  EXPECT_FALSE(On(0x100));
  // Sends a window request whose last ULONG carries the mode flags. As in Enable, the extension is
  // absent during the call so that source changes run directly.
  auto window = [&](ULONG modeFlags) {
    ULONG in[8] = {0, 0, 0x1, 2, 0, 0, 0, modeFlags};
    MM_PRIVATE_REQUEST r{MMREQ_VIDEOPORT_WINDOW, sizeof in, in, 0, nullptr};
    STATUS_BLOCK status{};
    VIDEO_REQUEST_PACKET p{0x23212C, &status, &r, MM_PRIVATE_REQUEST_SIZE, &r, MM_PRIVATE_REQUEST_SIZE};
    mm->extension = nullptr;
    const ULONG result = ulMMPrivateRequest(mm.get(), 0x23212C, &p);
    mm->extension = &extension;
    return result;
  };
  // No further Enable follows: the port request made at the start stays in force, and the window
  // request alone turns the matching sources on.
  ASSERT_EQ(window(0x1 | 0x100), 0u);
  EXPECT_TRUE(On(0x100));
  EXPECT_TRUE(On(0x200));
  ASSERT_EQ(window(0x10000), 0u);
  EXPECT_FALSE(On(0x100)) << "buffers the window no longer has stop their sources";
  EXPECT_FALSE(On(0x200));
  EXPECT_TRUE(On(0x400));
}

TEST_F(MmDxApi, VideoPortFieldsSetPolarityAndAutoflipAndReachTheClient) {
  MM_VIDEO_WINDOW& w = mm->lib.windows[0];
  w.flags = 0x10;  // hardware autoflip
  w.surfaceCount = 2;
  w.vbiSurfaceCount = 2;
  w.modeFlags = 0x100;  // source 0x200: physical group 1 bit 0x2
  // The mode flags must be set before this call, since they decide which port source is
  // registered.
  ASSERT_EQ(Enable(DDIRQ_VPORT0_VSYNC), DX_OK);
  ASSERT_TRUE(On(0x200));
  R(598) = 0x100;  // polarity from register 604 bit 0x10
  R(604) = 0x10;
  Fire(1, 0x2);
  ASSERT_EQ(DxDelivered(), (std::vector<ULONG>{DDIRQ_VPORT0_VSYNC}));
  EXPECT_EQ(w.state, 1u);
  EXPECT_EQ(w.lastSurface, 1u);
  EXPECT_EQ(w.lastVbiSurface, 1u);
  DX_VIDEOPORT_DATA port{};
  DX_VIDEOPORT_IN in{&port};
  // 77 is a filler no routine would return here; a zero start could not be told from a real index
  // 0.
  DX_AUTOFLIP_OUT current{77, 77}, previous{77, 77};
  EXPECT_EQ(Call(kDxGetCurrentAutoflip, &in, &current), DX_OK);
  EXPECT_EQ(current.surfaceIndex, 0u) << "two surfaces, the last one current: wraps to 0";
  EXPECT_EQ(current.vbiSurfaceIndex, 0u);
  // The previous index is the last surface itself, 1, while the current one is the surface after
  // it: 1 + 1 reaches the count of 2 and becomes 0.
  EXPECT_EQ(Call(kDxGetPreviousAutoflip, &in, &previous), DX_OK);
  EXPECT_EQ(previous.surfaceIndex, 1u);
  EXPECT_EQ(previous.vbiSurfaceIndex, 1u);

  DX_POLARITY_OUT polarity{};
  struct PolarityCase {
    ULONG r604, polarity;
  } polarities[] = {{0, 1}, {0x20, 0}, {0x30, 0}};
  for (const PolarityCase& c : polarities) {
    R(604) = c.r604;
    EXPECT_EQ(Call(kDxGetPolarity, &in, &polarity), DX_OK);
    EXPECT_EQ(polarity.polarity, c.polarity) << c.r604;
  }
  port.portId = 1;
  EXPECT_EQ(Call(kDxGetPolarity, &in, &polarity), DXERR_GENERIC);
  EXPECT_EQ(Call(kDxGetCurrentAutoflip, &in, &current), DXERR_GENERIC);
}

TEST_F(MmDxApi, CurrentAutoflipWrapsOnlyForSmallSurfaceCounts) {
  // b and c are loaded into lastSurface and lastVbiSurface; the last two columns are the expected
  // answers, 77 meaning the output is left untouched. In {2, 4, 1, 3, 0, 4} video goes 1 + 1 = 2
  // and wraps to 0, while VBI goes 3 + 1 = 4 and stays, as four surfaces beside video are too many
  // to wrap.
  struct Case {
    ULONG count, vbiCount, b, c;
    ULONG video, vbi;
  } cases[] = {
      {4, 0, 3, 0xFFFFFFFF, 0, 77},  // four surfaces, index 3: back to 0
      {5, 0, 4, 0xFFFFFFFF, 5, 77},  // more than four: no wrap here
      {4, 0, 1, 0xFFFFFFFF, 2, 77},
      {0, 4, 0xFFFFFFFF, 3, 77, 0},  // VBI alone wraps up to four
      {2, 4, 1, 3, 0, 4},            // beside video only up to two
      {2, 2, 1, 1, 0, 0},
  };
  DX_VIDEOPORT_DATA port{};
  DX_VIDEOPORT_IN in{&port};
  for (const Case& c : cases) {
    MM_VIDEO_WINDOW& w = mm->lib.windows[0];
    w.surfaceCount = c.count;
    w.vbiSurfaceCount = c.vbiCount;
    w.lastSurface = c.b;
    w.lastVbiSurface = c.c;
    DX_AUTOFLIP_OUT out{77, 77};
    ASSERT_EQ(Call(kDxGetCurrentAutoflip, &in, &out), DX_OK);
    EXPECT_EQ(out.surfaceIndex, c.video) << c.count << "/" << c.b;
    EXPECT_EQ(out.vbiSurfaceIndex, c.vbi) << c.vbiCount << "/" << c.c;
  }
}

TEST_F(MmDxApi, FlipsWriteTheRegisterThatHoldsTheCurrentSurface) {
  mm->cardFrameBufferBase = 0x1000000;
  // The 0x40 is added to a surface's offset in the addresses below: 0x10000 becomes 0x10040 for
  // the current surface and 0x20000 becomes 0x20040 for the target.
  DX_VIDEOPORT_DATA port{0, 0, 0x40, 480, 12};
  DX_SURFACE_DATA cur{}, tgt{};
  cur.surfaceOffset = 0x10000;
  tgt.surfaceOffset = 0x20000;
  // The register that holds the current field (a card address as a flip wrote it) gets the target.
  R(584) = 0x1000000 + 0x10040;
  // This address belongs to neither surface, so the flip must leave the register alone.
  R(586) = 0x1000000 + 0x90040;
  DX_FLIP_VIDEOPORT flip{&port, &cur, &tgt, DX_FLIP_VIDEO};
  ASSERT_EQ(Call(kDxFlipVideoPort, &flip), DX_OK);
  EXPECT_EQ(R(584), 0x1000000u + 0x20040);
  EXPECT_EQ(R(586), 0x1000000u + 0x90040);
  // By polarity: 584 for a nonzero polarity, else 586.
  mm->lib.windows[0].flags = 0x200000;
  // State 0 picks register 586, although its content does not match the current surface: by
  // polarity, the register contents do not choose.
  mm->lib.windows[0].state = 0;
  ASSERT_EQ(Call(kDxFlipVideoPort, &flip), DX_OK);
  EXPECT_EQ(R(586), 0x1000000u + 0x20040);
  // The software flip fix moves both fields with the current surface.
  mm->lib.windows[0].flags = 0x200000 | 0x1000;
  mm->frameBufferSize = 0x400000;
  R(584) = 0x1000000;
  // The second field starts 0x500 after the first. The fix keeps that distance, so 586 ends at
  // 0x10040 + 0x500 = 0x10540 past the base.
  R(586) = 0x1000000 + 0x500;
  ASSERT_EQ(Call(kDxFlipVideoPort, &flip), DX_OK);
  EXPECT_EQ(R(584), 0x1000000u + 0x10040);
  EXPECT_EQ(R(586), 0x1000000u + 0x10040 + 0x500);
  // VBI by polarity with the fix needs half the surface height to hold the VBI lines.
  mm->lib.windows[0].flags = 0x400000 | 0x1000;
  // Half of 20 is 10 lines, fewer than the port's 12, so the flip fails. With a height of 40 the
  // half is 20 and they fit.
  cur.height = 20;
  cur.pitch = 0x800;
  flip.flags = DX_FLIP_VBI;
  EXPECT_EQ(Call(kDxFlipVideoPort, &flip), DXERR_GENERIC);
  cur.height = 40;
  ASSERT_EQ(Call(kDxFlipVideoPort, &flip), DX_OK);
  EXPECT_EQ(R(591), 0x1000000u + 0x10040);
  // The other field's VBI data starts half the surface height further on: 20 lines of 0x800 bytes,
  // or 0xA000.
  EXPECT_EQ(R(592), 0x1000000u + 0x10040 + 20 * 0x800);
  // Missing surfaces or another port fail.
  flip.target = nullptr;
  EXPECT_EQ(Call(kDxFlipVideoPort, &flip), DXERR_GENERIC);

  // Overlay: the register of 272-275 that holds the current overlay offset gets the target's.
  cur.overlayOffset = 0x3000;
  tgt.overlayOffset = 0x7000;
  R(274) = 0x3000;
  DX_FLIP_OVERLAY overlay{&cur, &tgt, 0};
  ASSERT_EQ(Call(kDxFlipOverlay, &overlay), DX_OK);
  EXPECT_EQ(R(274), 0x7000u);
  tgt.overlayFlags = 0x2;
  // The current offset is put back so that the register matches again; only the target's flag can
  // then explain why it stays unchanged, even though the call answers DX_OK.
  R(274) = 0x3000;
  ASSERT_EQ(Call(kDxFlipOverlay, &overlay), DX_OK);
  EXPECT_EQ(R(274), 0x3000u) << "a target with flag 0x2 is not flipped here";
}

TEST_F(MmDxApi, SetStateAndLockReadTheSurface) {
  DX_SURFACE_DATA surface{};
  surface.lockPointer = 0x12345000;
  DX_SET_STATE_IN in{&surface, nullptr};
  DX_SET_STATE_OUT out{};
  // With no overlay flags set the surface is refused; the same call succeeds once both flags are
  // present.
  EXPECT_EQ(Call(kDxSetState, &in, &out), DXERR_GENERIC);
  surface.overlayFlags = 0x200000 | 0x100000;
  EXPECT_EQ(Call(kDxSetState, &in, &out), DX_OK);
  EXPECT_EQ(out.softwareAutoflip, 1u);
  DX_LOCK_IN lockIn{&surface};
  DX_LOCK_OUT lockOut{};
  EXPECT_EQ(Call(kDxLock, &lockIn, &lockOut), DX_OK);
  EXPECT_EQ(lockOut.surfacePointer, 0x12345000u);
  // A null input is answered with an error instead of being read.
  EXPECT_EQ(Call(kDxLock, nullptr, &lockOut), DXERR_GENERIC);
}

}  // namespace

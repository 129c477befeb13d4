// The capture stream the library runs for a capture driver: device, second level and streams, the
// buffer ring, frame-interval accounting over the video-port fields, completions in ring order with
// {field counter, polarity}, flush and close, notification slots, and the requests it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "inc/mm_interfaces.h"
#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/dxapi.h"
#include "win/ke.h"
#include "win/ks.h"
#include "win/mm.h"

namespace {

constexpr ULONG kCsChipBase = 0x1000000, kCsSurfaceOffset = 0x100000;
constexpr ULONG kCsPitch = 1536, kCsFrameLines = 480, kCsFrameBytes = 1440 * kCsFrameLines;
constexpr ULONG kCsEngine0Bit = 0x80000000;
constexpr ULONG kCsUnset = 0xFFFFFFFF;
// The group-1 status bits of the video-port field sources 0x100, 0x200, 0x400, 0x800.
constexpr ULONG kCsFieldBit(ULONG source) { return source >> 8; }

struct CsReturned {
  PVOID context;
  ULONG zero;
  ULONG_PTR value;
  ULONG pair[2];
};
std::vector<CsReturned>& CsBuffers() {
  static std::vector<CsReturned> returned;
  return returned;
}
void CsCompletion(PVOID context, ULONG zero, ULONG_PTR value, PULONG pair) {
  CsBuffers().push_back({context, zero, value, {pair[0], pair[1]}});
}
std::vector<std::pair<ULONG, PVOID>>& CsEvents() {
  static std::vector<std::pair<ULONG, PVOID>> events;
  return events;
}
void CsEventA(ULONG bit, PVOID context) { CsEvents().push_back({bit, context}); }
void CsEventB(ULONG bit, PVOID context) { CsEvents().push_back({bit | 0x10000, context}); }

class MmCaptureStream : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    CsBuffers().clear();
    CsEvents().clear();
    ASSERT_NO_FATAL_FAILURE(UseContiguousBuffers());
    ASSERT_EQ(ulMMInitialize(&init, mm.get(), 0, bufA, bufB), 0u);
    mm->extension = nullptr;  // interrupt-layer changes run directly without a video port
    mm->attached = 1;
    vMMInitInterruptClients(mm.get());
    mm->frameBuffer = frameBuffer.data();
    mm->cardFrameBufferBase = kCsChipBase;
    mmlib::vMMInitVideoPort(mm.get());
    mmlib::vMMCaptureStreamSetup(mm.get());
    mm->lib.grants.videoPortSurface = frameBuffer.data() + kCsSurfaceOffset;
    mm->lib.grants.videoPortSurfaceLength = MM_VP_SURFACE_BYTES;
    video.AvgTimePerFrame = 333667;
    video.bmiHeader.biWidth = 720;
    video.bmiHeader.biHeight = 480;
    video.bmiHeader.biCompression = mmtest::kYuy2;
  }
  MM_CS_OUTPUT Control(ULONG request, std::vector<ULONG_PTR> in) {
    MM_CS_OUTPUT out{kCsUnset, 0};
    EXPECT_EQ(ulMMCaptureStreamControl(mm.get(), request, in.data(), static_cast<ULONG>(in.size() * sizeof(ULONG_PTR)),
                                       &out, MM_CS_OUTPUT_SIZE),
              0u);
    return out;
  }
  void OpenDeviceAndPort() {
    const MM_CS_OUTPUT d = Control(MMCS_OPEN_DEVICE, {7, 0, 0});
    ASSERT_EQ(d.result, MMCS_DONE);
    device = d.handle;
    const MM_CS_OUTPUT p = Control(MMCS_OPEN_PORT, {device, 0, 0, 0});
    ASSERT_EQ(p.result, MMCS_DONE);
    port = p.handle;
  }
  MM_CS_OUTPUT OpenStream(ULONG flags, ULONG videoLines = 240, bool ntsc = true, ULONG lastLine = kCsFrameLines - 1) {
    header = MM_CS_STREAM_HEADER{device, port, 0, lastLine, {}, flags};
    MM_CS_OPEN_STREAM o{&header, 0, ntsc ? 1u : 0u, videoLines, 0, ntsc ? 5994u : 5000u, &video, nullptr,
                        CsCompletion, this};
    MM_CS_OUTPUT out{kCsUnset, 0};
    ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_STREAM, &o, sizeof o, &out, sizeof out);
    return out;
  }
  PMDL Memory(ULONG bytes) { return PageMdl(bytes); }
  ULONG Queue(ULONG_PTR stream, ULONG_PTR value, PMDL mdl = nullptr) {
    pairs.push_back({kCsUnset, kCsUnset});
    return Control(MMCS_QUEUE_BUFFER, {stream, value, reinterpret_cast<ULONG_PTR>(mdl ? mdl : Memory(kCsFrameBytes)),
                                       value, reinterpret_cast<ULONG_PTR>(pairs.back().data())})
        .result;
  }
  void Field(ULONG source) { Fire(1, kCsFieldBit(source)); }
  void EngineDone() { Fire(0, kCsEngine0Bit); }
  // The frame-buffer offset engine 0 was asked to read for a transfer waiting behind the running one.
  ULONG_PTR WaitingSource(ULONG field) const {
    for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records) {
      if (r.state != MMXFER_STATE_RUNNING || (r.clientId & 0xFFFFFF) != field) continue;
      for (const MM_TRANSFER_ENTRY& e : mm->lib.transfers.engines[0].queue)
        if (e.id == r.engineId) return e.engineAddress;
    }
    return 0;
  }
  std::vector<ULONG_PTR> Values() const {
    std::vector<ULONG_PTR> v;
    for (const CsReturned& r : CsBuffers()) v.push_back(r.value);
    return v;
  }

  std::vector<UCHAR> frameBuffer = std::vector<UCHAR>(4 << 20);
  std::vector<std::vector<ULONG>> pairs;  // each status pair keeps its address when more are added
  KS_VIDEOINFOHEADER video{};
  MM_CS_STREAM_HEADER header{};
  ULONG_PTR device = 0, port = 0;
};

TEST_F(MmCaptureStream, ThreeBuffersComeBackInOrderWithTheFieldAndPolarityOfTheirFrames) {
  OpenDeviceAndPort();
  const MM_CS_OUTPUT s = OpenStream(MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START);
  ASSERT_EQ(s.result, MMCS_DONE);
  for (ULONG_PTR value : {0xB1, 0xB2, 0xB3}) ASSERT_EQ(Queue(s.handle, value), MMCS_DONE);
  ASSERT_EQ(Control(MMCS_START, {s.handle}).result, MMCS_DONE);
  EXPECT_EQ(R(596) & 0x10, 0x10u) << "the library's video port captures";
  EXPECT_EQ(mm->lib.dx.sources, DDIRQ_VPORT0_VSYNC);
  EXPECT_EQ(mm->lib.dx.callback, nullptr);

  // 240 of 480 lines per field: a frame ends with the second field of a surface (sources 0x200, 0x800).
  for (ULONG source : {0x100u, 0x200u, 0x400u, 0x800u, 0x100u, 0x200u}) Field(source);
  const ULONG surface0 = kCsSurfaceOffset, surface1 = kCsSurfaceOffset + kCsPitch * kCsFrameLines;
  EXPECT_EQ(WaitingSource(4), surface1) << "the frame of fields 3 and 4 is in the second surface";
  EXPECT_EQ(WaitingSource(6), surface0);
  EXPECT_TRUE(CsBuffers().empty()) << "nothing is full before the engine finishes";
  for (int i = 0; i < 3; ++i) EngineDone();
  ASSERT_EQ(Values(), (std::vector<ULONG_PTR>{0xB1, 0xB2, 0xB3}));
  const ULONG want[3][2] = {{2, 1}, {4, 1}, {6, 1}};
  for (ULONG i = 0; i < 3; ++i) {
    EXPECT_EQ(CsBuffers()[i].pair[0], want[i][0]) << i;
    EXPECT_EQ(CsBuffers()[i].pair[1], want[i][1]) << i;
    EXPECT_EQ(CsBuffers()[i].context, this);
    EXPECT_EQ(CsBuffers()[i].zero, 0u);
  }
  for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records) EXPECT_EQ(r.state, 0u) << "records released";
  // An empty ring starts nothing.
  Field(0x400);
  Field(0x800);
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
}

TEST_F(MmCaptureStream, TheFrameIntervalDecidesWhichFieldsStartATransfer) {
  struct Case {
    const char* what;
    LONGLONG frameTime;
    ULONG videoLines;
    LONG height;
    bool ntsc;
    std::vector<ULONG> wantFields;
  };
  const Case cases[] = {
      {"twice the field period, a picture per field: every second field", 333668, 240, 240, true, {2, 4, 6}},
      {"a frame time below the field period: every field", 100000, 240, 240, true, {1, 2, 3, 4, 5, 6}},
      {"pictures of two fields: only after a second field", 100000, 240, 480, true, {2, 4, 6}},
      {"PAL, three field periods", 600000, 288, 288, false, {3, 6}},
  };
  for (const Case& c : cases) {
    mmlib::vMMCaptureStreamSetup(mm.get());
    pairs.clear();
    video.AvgTimePerFrame = c.frameTime;
    video.bmiHeader.biHeight = c.height;
    OpenDeviceAndPort();
    const MM_CS_OUTPUT s = OpenStream(MMCS_STREAM_VIDEO, c.videoLines, c.ntsc, 9);
    ASSERT_EQ(s.result, MMCS_DONE) << c.what;
    for (ULONG i = 0; i < 6; ++i) ASSERT_EQ(Queue(s.handle, i, Memory(14400)), MMCS_DONE) << c.what;
    for (ULONG source : {0x100u, 0x200u, 0x400u, 0x800u, 0x100u, 0x200u}) Field(source);
    std::vector<ULONG> started;
    for (const auto& pair : pairs)
      if (pair[0] != kCsUnset) started.push_back(pair[0]);
    EXPECT_EQ(started, c.wantFields) << c.what;
    ASSERT_EQ(Control(MMCS_CLOSE, {s.handle}).result, MMCS_DONE) << c.what;
    while (mm->lib.transfers.engines[0].free == 0) EngineDone();
  }
}

TEST_F(MmCaptureStream, TheRingHoldsNineteenBuffersAndAFlushReturnsThemAll) {
  OpenDeviceAndPort();
  const MM_CS_OUTPUT s = OpenStream(MMCS_STREAM_VIDEO, 240, true, 9);
  ASSERT_EQ(s.result, MMCS_DONE);
  for (ULONG i = 0; i < 19; ++i) ASSERT_EQ(Queue(s.handle, i, Memory(14400)), MMCS_DONE) << i;
  EXPECT_EQ(Queue(s.handle, 19, Memory(14400)), MMCS_RING_FULL) << "the 20th without a completion";
  Field(0x100);
  Field(0x200);  // the first buffer is being transferred
  ASSERT_EQ(pairs[0][0], 2u);
  const ULONGLONG before = KeQueryInterruptTime();
  ASSERT_EQ(Control(MMCS_FLUSH, {s.handle}).result, MMCS_DONE);
  EXPECT_GE(KeQueryInterruptTime() - before, 500000u) << "a running transfer gets 50 ms to finish";
  ASSERT_EQ(CsBuffers().size(), 19u);
  for (ULONG i = 0; i < 19; ++i) {
    EXPECT_EQ(CsBuffers()[i].value, i);
    EXPECT_EQ(CsBuffers()[i].pair[0], 0u) << "returned unused: " << i;
  }
  for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records) EXPECT_EQ(r.state, 0u) << "the transfer was cancelled";
  EXPECT_EQ(Queue(s.handle, 20, Memory(14400)), MMCS_DONE) << "the ring is empty again";
  EXPECT_EQ(Control(MMCS_FLUSH, {device}).result, MMCS_NO_STREAM);
}

// A streaming client queues each buffer it gets back again, from its completion: a flush hands back the
// buffers the stream held when it began, oldest first, and ends; the ones queued again meanwhile stay
// queued, and the next flush returns those.
// A client's queue request from its completion callback: the buffer again, under a value of its own.
ULONG CsQueueFromCallback(MM_CONTEXT* mm, ULONG_PTR stream, ULONG_PTR value, PMDL mdl, PULONG pair) {
  const ULONG_PTR in[5] = {stream, value, reinterpret_cast<ULONG_PTR>(mdl), value, reinterpret_cast<ULONG_PTR>(pair)};
  MM_CS_OUTPUT out{kCsUnset, 0};
  ulMMCaptureStreamControl(mm, MMCS_QUEUE_BUFFER, const_cast<ULONG_PTR*>(in), sizeof in, &out, sizeof out);
  return out.result;
}

// What a client that queues buffers again from its completion callback needs, and what it got.
struct CsRequeue {
  MM_CONTEXT* mm;
  ULONG_PTR stream;
  PMDL mdl;
  ULONG result;  // the last queue request's answer, or how many were queued again
};
CsRequeue g_streamer{};
void CsQueueEachAgain(PVOID context, ULONG zero, ULONG_PTR value, PULONG pair) {
  CsCompletion(context, zero, value, pair);
  if (value >= 0x100) return;  // a buffer queued again goes back to the client for good
  if (CsQueueFromCallback(g_streamer.mm, g_streamer.stream, value + 0x100, g_streamer.mdl, pair) == MMCS_DONE)
    ++g_streamer.result;
}

TEST_F(MmCaptureStream, AFlushEndsWithTheBuffersItBeganWithWhileTheClientQueuesEachAgain) {
  OpenDeviceAndPort();
  header = MM_CS_STREAM_HEADER{device, port, 0, 9, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
  MM_CS_OPEN_STREAM o{&header, 0, 1, 240, 0, 5994, &video, nullptr, CsQueueEachAgain, this};
  MM_CS_OUTPUT s{kCsUnset, 0};
  ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_STREAM, &o, sizeof o, &s, sizeof s);
  ASSERT_EQ(s.result, MMCS_DONE);
  PMDL mdl = Memory(14400);
  g_streamer = CsRequeue{mm.get(), s.handle, mdl, 0};
  for (ULONG i = 0; i < 5; ++i) ASSERT_EQ(Queue(s.handle, i, mdl), MMCS_DONE) << i;

  ASSERT_EQ(Control(MMCS_FLUSH, {s.handle}).result, MMCS_DONE);
  EXPECT_EQ(Values(), (std::vector<ULONG_PTR>{0, 1, 2, 3, 4})) << "the buffers the flush began with, no more";
  for (const CsReturned& r : CsBuffers()) EXPECT_EQ(r.pair[0], 0u) << "returned unused: " << r.value;
  EXPECT_EQ(g_streamer.result, 5u) << "each queued again";

  CsBuffers().clear();
  ASSERT_EQ(Control(MMCS_FLUSH, {s.handle}).result, MMCS_DONE);
  EXPECT_EQ(Values(), (std::vector<ULONG_PTR>{0x100, 0x101, 0x102, 0x103, 0x104})) << "queued again meanwhile";
  ASSERT_EQ(Control(MMCS_CLOSE, {s.handle}).result, MMCS_DONE);
}

// A close asked for while a flush of the stream runs (here by the stream's own completion callback, called
// from that flush) answers "stream busy" and leaves the ring and its lock to the flush, which hands back
// every buffer; the stream stays closing, and a close after the flush ends it.
ULONG g_closeFromCallback = 0xFFFFFFFF;
ULONG_PTR g_closeStream = 0;
void CsCloseOnReturn(PVOID context, ULONG zero, ULONG_PTR value, PULONG pair) {
  CsCompletion(context, zero, value, pair);
  if (CsBuffers().size() != 1) return;
  MM_CS_OUTPUT out{kCsUnset, 0};
  ulMMCaptureStreamControl(context, MMCS_CLOSE, &g_closeStream, sizeof g_closeStream, &out, sizeof out);
  g_closeFromCallback = out.result;
}

TEST_F(MmCaptureStream, AClosingStreamIsNeverResetUnderAFlushThatStillUsesIt) {
  OpenDeviceAndPort();
  header = MM_CS_STREAM_HEADER{device, port, 0, 9, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
  MM_CS_OPEN_STREAM o{&header, 0, 1, 240, 0, 5994, &video, nullptr, CsCloseOnReturn, mm.get()};
  MM_CS_OUTPUT s{kCsUnset, 0};
  ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_STREAM, &o, sizeof o, &s, sizeof s);
  ASSERT_EQ(s.result, MMCS_DONE);
  for (ULONG i = 0; i < 5; ++i) ASSERT_EQ(Queue(s.handle, i, Memory(14400)), MMCS_DONE) << i;
  g_closeStream = s.handle;
  g_closeFromCallback = kCsUnset;

  ASSERT_EQ(Control(MMCS_FLUSH, {s.handle}).result, MMCS_DONE);
  EXPECT_EQ(g_closeFromCallback, MMCS_BUSY) << "the flush still holds the stream";
  EXPECT_EQ(Values(), (std::vector<ULONG_PTR>{0, 1, 2, 3, 4})) << "every buffer came back";
  EXPECT_EQ(Queue(s.handle, 5, Memory(14400)), MMCS_CLOSING) << "the stream is closing";
  ASSERT_EQ(Control(MMCS_CLOSE, {s.handle}).result, MMCS_DONE);
  EXPECT_EQ(Queue(s.handle, 5, Memory(14400)), MMCS_NO_STREAM);
  EXPECT_EQ(CsBuffers().size(), 5u);
}

// A transfer that fails as the field submits it, because the engine will not take it (no interrupt client
// left for it) or cannot start it (it never goes idle), gives its buffer back at once, unused; the client
// queues the buffer again from its completion callback, and once the engine serves again a later field
// fills it.
CsRequeue g_requeue{};
void CsQueueAgain(PVOID context, ULONG zero, ULONG_PTR value, PULONG pair) {
  CsCompletion(context, zero, value, pair);
  if (value != 0xC1) return;
  g_requeue.result = CsQueueFromCallback(g_requeue.mm, g_requeue.stream, 0xC2, g_requeue.mdl, pair);
}
void CsOtherUser(PVOID, MM_CALLBACK_RECORD*) {}
void CsThirdUser(PVOID, MM_CALLBACK_RECORD*) {}
void CsFourthUser(PVOID, MM_CALLBACK_RECORD*) {}

TEST_F(MmCaptureStream, ATransferThatFailsAsItIsSubmittedGivesItsBufferBackUnused) {
  struct Case {
    const char* what;
    bool noClient;
  } cases[] = {{"no interrupt client for the engine", true}, {"the engine never goes idle", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mmlib::vMMCaptureStreamSetup(mm.get());
    CsBuffers().clear();
    pairs.clear();
    pairs.reserve(4);
    video.AvgTimePerFrame = 100000;  // a transfer at every field
    video.bmiHeader.biHeight = 240;
    OpenDeviceAndPort();
    header = MM_CS_STREAM_HEADER{device, port, 0, 9, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
    MM_CS_OPEN_STREAM o{&header, 0, 1, 240, 0, 5994, &video, nullptr, CsQueueAgain, this};
    MM_CS_OUTPUT st{kCsUnset, 0};
    ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_STREAM, &o, sizeof o, &st, sizeof st);
    ASSERT_EQ(st.result, MMCS_DONE);
    g_requeue = CsRequeue{mm.get(), st.handle, Memory(14400), kCsUnset};
    ASSERT_EQ(Queue(st.handle, 0xC1, g_requeue.mdl), MMCS_DONE);
    ASSERT_EQ(Control(MMCS_START, {st.handle}).result, MMCS_DONE);

    // Break the engine: three other users hold every internal slot of its source, or it never idles.
    std::vector<ULONG> held;
    if (c.noClient) {
      for (PFN_MM_INTERRUPT_CALLBACK other : {CsOtherUser, CsThirdUser, CsFourthUser}) {
        MM_INTERRUPT_SLOT_REQUEST r{MMINT_REGISTER, 0, 0, 0x8, MMINT_KIND_DPC, other, nullptr};
        if (ulMMSlotControl(mm.get(), &r) == 0 && r.result == MMINT_RESULT_DONE) held.push_back(r.handle);
      }
      ASSERT_EQ(held.size(), 3u) << "the engine's source had no client yet";
    } else {
      mm->lib.options.bmFixOverride = 1;
      R(452) = 1;  // the ring is never read to its end: the engine does not go idle
    }
    Field(0x100);
    ASSERT_EQ(CsBuffers().size(), 1u) << "the buffer came back from the field that tried it";
    EXPECT_EQ(CsBuffers()[0].value, 0xC1u);
    EXPECT_EQ(CsBuffers()[0].pair[0], 0u) << "returned unused";
    EXPECT_EQ(g_requeue.result, MMCS_DONE) << "queued again from the callback";

    // The engine serves again: the next field fills the buffer.
    for (ULONG handle : held) {
      MM_INTERRUPT_SLOT_REQUEST r{MMINT_UNREGISTER, handle, 0, 0x8, MMINT_KIND_DPC, nullptr, nullptr};
      EXPECT_EQ(ulMMSlotControl(mm.get(), &r), 0u);
    }
    mm->lib.options.bmFixOverride = 0;
    R(452) = 0;
    Field(0x200);
    EngineDone();
    ASSERT_EQ(CsBuffers().size(), 2u);
    EXPECT_EQ(CsBuffers()[1].value, 0xC2u);
    EXPECT_EQ(CsBuffers()[1].pair[0], 2u) << "filled at the second field";
    for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) EXPECT_EQ(slot.id, 0u) << "no list slot kept";
    ASSERT_EQ(Control(MMCS_CLOSE, {st.handle}).result, MMCS_DONE);
    ASSERT_EQ(Control(MMCS_CLOSE, {port}).result, MMCS_DONE);
    ASSERT_EQ(Control(MMCS_CLOSE, {device}).result, MMCS_DONE);
  }
}

TEST_F(MmCaptureStream, OpeningAndClosingFollowTheLevels) {
  EXPECT_EQ(Control(MMCS_OPEN_PORT, {1234, 0, 0, 0}).result, MMCS_WRONG_DEVICE);
  OpenDeviceAndPort();
  EXPECT_EQ(Control(MMCS_OPEN_DEVICE, {7, 0, 0}).result, MMCS_DEVICE_OPEN);
  EXPECT_EQ(Control(MMCS_OPEN_PORT, {device, 0, 0, 0}).result, MMCS_PORT_OPEN);

  const ULONG_PTR realPort = port;
  port = 99;
  EXPECT_EQ(OpenStream(MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START).result, MMCS_WRONG_PORT);
  port = realPort;
  const MM_CS_OUTPUT a = OpenStream(MMCS_STREAM_VIDEO);
  ASSERT_EQ(a.result, MMCS_DONE);
  EXPECT_EQ(mm->lib.captureStream.running, 1u);
  const MM_CS_OUTPUT b = OpenStream(MMCS_STREAM_VBI | MMCS_STREAM_NO_START);
  ASSERT_EQ(b.result, MMCS_DONE);
  EXPECT_EQ(OpenStream(MMCS_STREAM_VBI | MMCS_STREAM_NO_START).result, MMCS_NO_STREAM_SLOT) << "one VBI stream";
  const MM_CS_OUTPUT c = OpenStream(MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START);
  ASSERT_EQ(c.result, MMCS_DONE);
  EXPECT_EQ(OpenStream(MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START).result, MMCS_NO_STREAM_SLOT);

  EXPECT_EQ(Control(MMCS_CLOSE, {device}).result, MMCS_STREAMS_OPEN);
  EXPECT_EQ(Control(MMCS_CLOSE, {port}).result, MMCS_STREAMS_OPEN);
  ASSERT_EQ(Control(MMCS_CLOSE, {a.handle}).result, MMCS_DONE);
  EXPECT_EQ(mm->lib.captureStream.running, 1u) << "two streams remain";
  ASSERT_EQ(Control(MMCS_CLOSE, {b.handle}).result, MMCS_DONE);
  EXPECT_EQ(Control(MMCS_QUEUE_BUFFER, {b.handle, 1, 1, 1, 1}).result, MMCS_NO_STREAM) << "a closed stream";
  ASSERT_EQ(Control(MMCS_CLOSE, {c.handle}).result, MMCS_DONE);
  EXPECT_EQ(mm->lib.captureStream.running, 0u);
  EXPECT_EQ(R(596) & 0x10, 0u) << "the video port stopped with the last stream";
  EXPECT_EQ(mm->lib.dx.sources, 0u);

  EXPECT_EQ(Control(MMCS_CLOSE, {device}).result, MMCS_WRONG_PORT_ON_CLOSE) << "the second level first";
  ASSERT_EQ(Control(MMCS_CLOSE, {port}).result, MMCS_DONE);
  EXPECT_EQ(Control(MMCS_CLOSE, {port}).result, MMCS_WRONG_DEVICE_ON_CLOSE);
  ASSERT_EQ(Control(MMCS_CLOSE, {device}).result, MMCS_DONE);
  EXPECT_EQ(Control(MMCS_OPEN_DEVICE, {7, 0, 0}).result, MMCS_DONE) << "open again";
}

TEST_F(MmCaptureStream, AStreamWhosePortCannotStartIsNotOpened) {
  OpenDeviceAndPort();
  mm->lib.grants.videoPortSurface = nullptr;  // no surface memory for the port
  EXPECT_EQ(OpenStream(MMCS_STREAM_VIDEO).result, MMCS_STREAM_NOT_STARTED);
  EXPECT_EQ(mm->lib.dx.sources, 0u) << "the interrupt selection is given back";
  EXPECT_EQ(mm->lib.captureStream.lastVideoValid, 0u) << "its video parameters are not kept for later starts";
  const MM_CS_OUTPUT s = OpenStream(MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START);
  ASSERT_EQ(s.result, MMCS_DONE) << "the failed stream left its slot free";
  EXPECT_EQ(Control(MMCS_START, {s.handle}).result, MMCS_PORT_NOT_STARTED);
  EXPECT_EQ(mm->lib.dx.sources, 0u);
  EXPECT_EQ(Control(MMCS_START, {device}).result, MMCS_NO_STREAM) << "an unknown stream is answered";
}

// The display driver's grant for the video-port surfaces is used only when it holds the surface size: a
// shorter one would put the surfaces past its end, so the port does not start on it.
TEST_F(MmCaptureStream, AShortSurfaceGrantIsNotUsedForThePortsSurfaces) {
  mm->flags &= ~MMF_NO_MM_TABLE;     // a board with a multimedia table asks for the surfaces
  mm->lib.options.useMemHandler = 1;  // "EnableUseMMLibMemHandler"
  mm->lib.grants = MM_GRANTS{};
  auto grant = [&](ULONG length) {
    MM_MEMORY_REQUEST r{MM_MEMORY_REQUEST_SIZE, MMMEM_LIST_REQUESTS, 0, nullptr};
    ASSERT_EQ(ulMMNegotiateMemory(nullptr, mm.get(), &r), 0u);
    MM_MEMORY_ENTRY* surfaces = nullptr;
    for (MM_MEMORY_ENTRY* e = r.pFirst; e; e = e->pNext)
      if (e->ulRequestId == 6) surfaces = e;
    ASSERT_NE(surfaces, nullptr);
    EXPECT_EQ(surfaces->ulLength, MM_VP_SURFACE_BYTES);
    surfaces->pvLinear = frameBuffer.data() + kCsSurfaceOffset;
    surfaces->ulLength = length;
    surfaces->ulKind = MM_KIND_FRAME_BUFFER;
    r.ulFunction = MMMEM_ACCEPT;
    ASSERT_EQ(ulMMNegotiateMemory(nullptr, mm.get(), &r), 0u);
  };
  OpenDeviceAndPort();
  ASSERT_NO_FATAL_FAILURE(grant(MM_VP_SURFACE_BYTES - 4096));
  EXPECT_EQ(OpenStream(MMCS_STREAM_VIDEO).result, MMCS_STREAM_NOT_STARTED);
  EXPECT_EQ(R(596) & 0x10, 0u) << "nothing captures";
  ASSERT_NO_FATAL_FAILURE(grant(MM_VP_SURFACE_BYTES));
  const MM_CS_OUTPUT s = OpenStream(MMCS_STREAM_VIDEO);
  ASSERT_EQ(s.result, MMCS_DONE);
  EXPECT_EQ(mm->lib.videoPort.surfaceBase, frameBuffer.data() + kCsSurfaceOffset);
  EXPECT_EQ(Control(MMCS_CLOSE, {s.handle}).result, MMCS_DONE);
}

TEST_F(MmCaptureStream, NotificationSlotsCollectMasksAndReceiveTheirEvents) {
  auto event = [&](ULONG request, ULONG mask, void (*cb)(ULONG, PVOID), ULONG_PTR context) {
    return Control(request, {device, mask, reinterpret_cast<ULONG_PTR>(cb), 0, 0, context}).result;
  };
  EXPECT_EQ(mmlib::ulMMCaptureStreamNotify(mm.get(), 1), 0u) << "no device: nothing to tell";
  EXPECT_TRUE(CsEvents().empty());
  OpenDeviceAndPort();
  EXPECT_EQ(event(MMCS_ADD_EVENT, 8, CsEventA, 1), MMCS_DONE);
  EXPECT_EQ(event(MMCS_ADD_EVENT, 16, CsEventA, 1), MMCS_DONE) << "same callback and context: masks join";
  EXPECT_EQ(event(MMCS_ADD_EVENT, 64, CsEventB, 2), MMCS_DONE);
  EXPECT_EQ(event(MMCS_ADD_EVENT, 8, CsEventA, 3), MMCS_DONE);
  EXPECT_EQ(event(MMCS_ADD_EVENT, 8, CsEventB, 4), MMCS_NO_EVENT_SLOT);
  for (ULONG type = 1; type <= 5; ++type) mmlib::ulMMCaptureStreamNotify(mm.get(), type);
  using E = std::pair<ULONG, PVOID>;
  const auto ctx = [](ULONG_PTR v) { return reinterpret_cast<PVOID>(v); };
  // The last free slot is taken first: the slots hold contexts 3, 2, 1 in slot order.
  EXPECT_EQ(CsEvents(), (std::vector<E>{{8, ctx(3)}, {8, ctx(1)}, {16, ctx(1)}, {64 | 0x10000, ctx(2)}}));

  CsEvents().clear();
  EXPECT_EQ(event(MMCS_REMOVE_EVENT, 8, CsEventA, 1), MMCS_DONE) << "a part of the mask";
  EXPECT_EQ(event(MMCS_REMOVE_EVENT, 64, CsEventB, 2), MMCS_DONE) << "the whole mask frees the slot";
  EXPECT_EQ(event(MMCS_REMOVE_EVENT, 64, CsEventB, 2), MMCS_NO_EVENT);
  EXPECT_EQ(event(MMCS_ADD_EVENT, 8, CsEventB, 4), MMCS_DONE) << "the freed slot is taken";
  EXPECT_EQ(event(MMCS_ADD_EVENT, 8, CsEventB, 5), MMCS_NO_EVENT_SLOT);
  mmlib::ulMMCaptureStreamNotify(mm.get(), 1);
  mmlib::ulMMCaptureStreamNotify(mm.get(), 2);
  EXPECT_EQ(CsEvents(), (std::vector<E>{{8, ctx(3)}, {8 | 0x10000, ctx(4)}, {16, ctx(1)}}));
  EXPECT_EQ(Control(MMCS_ADD_EVENT, {1234, 8, 1, 0, 0, 0}).result, MMCS_WRONG_DEVICE);
}

// A client that takes its event back from inside the event's callback is served: the callbacks run after
// the slots are let go.
struct CsLeaving {
  MM_CONTEXT* mm;
  ULONG_PTR device;
  ULONG result;
};
CsLeaving g_leaving{};
void CsLeaveOnEvent(ULONG bit, PVOID context) {
  CsEventA(bit, context);
  const ULONG_PTR in[6] = {g_leaving.device, bit, reinterpret_cast<ULONG_PTR>(CsLeaveOnEvent), 0, 0,
                           reinterpret_cast<ULONG_PTR>(context)};
  MM_CS_OUTPUT out{kCsUnset, 0};
  ulMMCaptureStreamControl(g_leaving.mm, MMCS_REMOVE_EVENT, const_cast<ULONG_PTR*>(in), sizeof in, &out, sizeof out);
  g_leaving.result = out.result;
}

TEST_F(MmCaptureStream, AClientMayTakeItsEventBackFromTheEventsCallback) {
  mm->flags &= ~MMF_NO_MM_TABLE;  // a board with a multimedia table: the notifications reach the stream
  OpenDeviceAndPort();
  g_leaving = CsLeaving{mm.get(), device, kCsUnset};
  ASSERT_EQ(Control(MMCS_ADD_EVENT, {device, 8, reinterpret_cast<ULONG_PTR>(CsLeaveOnEvent), 0, 0, 9}).result,
            MMCS_DONE);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  EXPECT_EQ(g_leaving.result, MMCS_DONE);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(CsEvents().size(), 1u) << "told once, then gone";
}

// One client's event callback takes another client's event away (the two share a capture driver that
// drops its second client there): the event that left is not called afterwards, in the same notification
// or a later one.
void CsRemoveOtherOnEvent(ULONG bit, PVOID context) {
  CsEventA(bit, context);
  const ULONG_PTR in[6] = {g_leaving.device, bit, reinterpret_cast<ULONG_PTR>(CsEventB), 0, 0, 7};
  MM_CS_OUTPUT out{kCsUnset, 0};
  ulMMCaptureStreamControl(g_leaving.mm, MMCS_REMOVE_EVENT, const_cast<ULONG_PTR*>(in), sizeof in, &out, sizeof out);
  g_leaving.result = out.result;
}

TEST_F(MmCaptureStream, AnEventTakenAwayByAnotherClientsCallbackIsNotCalledAfterwards) {
  mm->flags &= ~MMF_NO_MM_TABLE;
  OpenDeviceAndPort();
  g_leaving = CsLeaving{mm.get(), device, kCsUnset};
  // The last free slot is taken first, so the remover's slot comes before the other's in slot order.
  ASSERT_EQ(Control(MMCS_ADD_EVENT, {device, 8, reinterpret_cast<ULONG_PTR>(CsEventB), 0, 0, 7}).result, MMCS_DONE);
  ASSERT_EQ(Control(MMCS_ADD_EVENT, {device, 8, reinterpret_cast<ULONG_PTR>(CsRemoveOtherOnEvent), 0, 0, 6}).result,
            MMCS_DONE);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  ASSERT_EQ(g_leaving.result, MMCS_DONE);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  using E = std::pair<ULONG, PVOID>;
  EXPECT_EQ(CsEvents(), (std::vector<E>{{8, reinterpret_cast<PVOID>(6)}, {8, reinterpret_cast<PVOID>(6)}}))
      << "only the remover is called";
}

TEST_F(MmCaptureStream, ShortRecordsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    ULONG request, slots;
  };
  const Case cases[] = {{MMCS_OPEN_DEVICE, 2}, {MMCS_OPEN_PORT, 3}, {MMCS_SET_FIELD_COUNTER, 2},
                        {MMCS_ADD_EVENT, 5},   {MMCS_QUEUE_BUFFER, 4}, {MMCS_CLOSE, 0},
                        {MMCS_RESERVED, 6},    {12345, 6}};
  const std::vector<ULONG_PTR> zeros(6, 0);
  for (const Case& c : cases) {
    MM_CS_OUTPUT out{kCsUnset, 0};
    ulMMCaptureStreamControl(mm.get(), c.request, const_cast<ULONG_PTR*>(zeros.data()), c.slots * sizeof(ULONG_PTR),
                             &out, sizeof out);
    EXPECT_EQ(out.result, MMCS_NOT_SUPPORTED) << c.request;
  }
  EXPECT_EQ(mm->lib.captureStream.deviceHandle, 0u) << "nothing was opened";
  MM_CS_OPEN_STREAM o{};
  MM_CS_OUTPUT out{kCsUnset, 0};
  ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_STREAM, &o, sizeof o - 1, &out, sizeof out);
  EXPECT_EQ(out.result, MMCS_NOT_SUPPORTED);
  struct {
    MM_CS_OUTPUT out;
    ULONG guard;
  } small{{kCsUnset, 0}, kCsUnset};
  ULONG_PTR in[3] = {7, 0, 0};
  ulMMCaptureStreamControl(mm.get(), MMCS_OPEN_DEVICE, in, sizeof in, &small, MM_CS_OUTPUT_SIZE - 1);
  EXPECT_EQ(small.out.result, kCsUnset) << "an output too small for the answer is left alone";
  EXPECT_EQ(mm->lib.captureStream.deviceHandle, 0u);
}

TEST_F(MmCaptureStream, TheRecordIsHandedOutWithAMultimediaTable) {
  MM_PRIVATE_INTERFACE_12 r{MM_PRIVATE_INTERFACE_12_SIZE, 0, {}};
  PVOID record = &r;
  mm->flags &= ~MMF_NO_MM_TABLE;
  vMMQueryPrivateInterface(mm.get(), &MM_GUID_CAPTURE_STREAM, &record);
  ASSERT_EQ(record, &r);
  EXPECT_EQ(r.Word[0], mm.get());
  EXPECT_EQ(r.Word[1], reinterpret_cast<PVOID>(ulMMCaptureStreamControl));
}

}  // namespace

// The library's capture stream on the booted capture rig: a capture driver opens the device, the second
// level and a video stream through the record the library hands out, queues three buffers and starts;
// the board's decoder fills the video-port surfaces field by field, and each buffer comes back, in order,
// holding exactly the two fields of its frame as the decoder made them.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hw/capture.h"
#include "hw/capture_source.h"
#include "hw/chip.h"
#include "hw/registers.h"
#include "inc/mm_interfaces.h"
#include "inc/mmlib.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "mp_ioctl.h"
#include "nt/videoport/video_port.h"
#include "mmlib/mm_seams.h"
#include "mmlib/mm_vip.h"
#include "mmlib/tests/mm_capture_rig.h"
#include "mmlib/tests/mm_test_kit.h"
#include "hw/vip_bus.h"
#include "gdi/dx_kernel.h"
#include "win/ks.h"
#include "win/mm.h"

namespace {

constexpr ULONG kCrLineBytes = 1440, kCrFrameLines = 480, kCrFrameBytes = kCrLineBytes * kCrFrameLines;

struct CrReturned {
  ULONG_PTR value;
  ULONG pair[2];
};
std::vector<CrReturned>& CrBuffers() {
  static std::vector<CrReturned> returned;
  return returned;
}
void CrCompletion(PVOID, ULONG, ULONG_PTR value, PULONG pair) { CrBuffers().push_back({value, {pair[0], pair[1]}}); }

// The library context of the rig's adapter.
MM_CONTEXT* AttachedMm() {
  MM_CONTEXT* mm = nullptr;
  for (sim::nt::vp::Adapter* a : mmtest::CapturePort().adapters()) {
    auto* candidate = static_cast<MM_CONTEXT*>(pMPGetChildMmContext(a->extension()));
    if (candidate && candidate->attached) mm = candidate;
  }
  return mm;
}

// The display driver hands the library its memory regions, all of them in video memory 8 MB in (below
// lies the desktop): the video port's surfaces are granted there.
void GrantCaptureMemory(MM_CONTEXT* mm) {
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  MP_MM_MEMORY memory{};
  ULONG answered = 0;
  ASSERT_EQ(mmtest::CapturePort().start_io(adapter, IOCTL_MP_QUERY_MM_INFO, &memory, 0, MP_MM_MEMORY_BYTES, &answered),
            NO_ERROR);
  constexpr ULONG kCrRegionOffset = 8 << 20;
  MP_MM_REGION& fbRegion = memory.aRegions[2];
  ASSERT_GE(fbRegion.ulTotal, MM_VP_SURFACE_BYTES) << "the video port's surfaces are among the requests";
  fbRegion.ulSize = memory.aRegions[0].ulTotal + memory.aRegions[1].ulTotal + fbRegion.ulTotal;
  memory.apvFirst[2] = static_cast<UCHAR*>(mm->frameBuffer) + kCrRegionOffset;
  fbRegion.ulSecond = mm->cardFrameBufferBase + kCrRegionOffset;
  ASSERT_EQ(mmtest::CapturePort().start_io(adapter, IOCTL_MP_SET_MM_SETTINGS, &memory, MP_MM_MEMORY_BYTES, 0,
                                           &answered),
            NO_ERROR);
  ASSERT_NE(mm->lib.grants.videoPortSurface, nullptr);
}

// A capture driver's use of the capture-stream record the library hands out.
struct RigStream {
  PFN_MM_CAPTURE_STREAM_CONTROL control = nullptr;
  PVOID context = nullptr;
  ULONG_PTR device = 0, port = 0, stream = 0;
  MM_CS_OUTPUT Call(ULONG request, std::vector<ULONG_PTR> in) const {
    MM_CS_OUTPUT out{0xFFFFFFFF, 0};
    control(context, request, in.data(), static_cast<ULONG>(in.size() * sizeof(ULONG_PTR)), &out, sizeof out);
    return out;
  }
  // The device, the second level and a stream of NTSC 720x480 YUY2 frames, not started yet.
  void Open(PFN_MM_CS_COMPLETION completion) {
    const MM_CS_OUTPUT d = Call(MMCS_OPEN_DEVICE, {0, 0, 0});
    ASSERT_EQ(d.result, MMCS_DONE);
    device = d.handle;
    const MM_CS_OUTPUT p = Call(MMCS_OPEN_PORT, {device, 0, 0, 0});
    ASSERT_EQ(p.result, MMCS_DONE);
    port = p.handle;
    KS_VIDEOINFOHEADER video{};
    video.AvgTimePerFrame = 333667;
    video.bmiHeader.biWidth = 720;
    video.bmiHeader.biHeight = kCrFrameLines;
    video.bmiHeader.biCompression = mmtest::kYuy2;
    MM_CS_STREAM_HEADER header{device, port, 0, kCrFrameLines - 1, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
    MM_CS_OPEN_STREAM open{&header, 0, 1, kCrFrameLines / 2, 0, 5994, &video, nullptr, completion, nullptr};
    MM_CS_OUTPUT out{0xFFFFFFFF, 0};
    control(context, MMCS_OPEN_STREAM, &open, sizeof open, &out, sizeof out);
    ASSERT_EQ(out.result, MMCS_DONE);
    stream = out.handle;
  }
  void Close() const {
    EXPECT_EQ(Call(MMCS_CLOSE, {stream}).result, MMCS_DONE);
    EXPECT_EQ(Call(MMCS_CLOSE, {port}).result, MMCS_DONE);
    EXPECT_EQ(Call(MMCS_CLOSE, {device}).result, MMCS_DONE);
  }
};

// The capture stream's record, as a capture driver takes it by its GUID (no routine: not handed out).
RigStream CaptureStreamOf(MM_CONTEXT* mm) {
  MM_PRIVATE_INTERFACE_12 record{MM_PRIVATE_INTERFACE_12_SIZE, 0, {}};
  PVOID r = &record;
  vMMQueryPrivateInterface(mm, &MM_GUID_CAPTURE_STREAM, &r);
  if (r != &record) return RigStream{};
  return RigStream{reinterpret_cast<PFN_MM_CAPTURE_STREAM_CONTROL>(record.Word[1]), record.Word[0]};
}

// A capture driver's frame buffers in system memory, each with its status pair; freed with the holder.
struct RigFrame {
  PMDL mdl = nullptr;
  UCHAR* va = nullptr;
  ULONG pair[2] = {};
};
struct RigFrames {
  explicit RigFrames(ULONG n) : frames(n) {
    for (RigFrame& f : frames) {
      f.mdl = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), kCrFrameBytes);
      if (f.mdl) f.va = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(f.mdl, NormalPagePriority));
    }
  }
  ~RigFrames() {
    for (RigFrame& f : frames) {
      if (!f.mdl) continue;
      if (f.va) MmUnmapLockedPages(f.va, f.mdl);
      MmFreePagesFromMdl(f.mdl);
      ExFreePool(f.mdl);
    }
  }
  bool Ready() const {
    for (const RigFrame& f : frames)
      if (!f.va) return false;
    return true;
  }
  std::vector<RigFrame> frames;
};

// The device object of the capture driver on the board's decoder child.
PVOID DecoderChild() {
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  if (mmtest::CapturePort().enumerate_children(adapter) != NO_ERROR) return nullptr;
  PVOID decoderChild = nullptr;
  for (const sim::nt::vp::ChildRecord& c : adapter->children()) {
    const std::u16string id(reinterpret_cast<const char16_t*>(c.descriptor.data()), 8);
    if (id == u"NTzelvrv") decoderChild = adapter->child_device(c.uid);
  }
  return decoderChild;
}

class MmCaptureRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mmtest::BootCaptureRig(); }
  static void TearDownTestSuite() { mmtest::ShutCaptureRig(); }
};

TEST_F(MmCaptureRig, BuffersComeBackInOrderHoldingTheFieldsTheDecoderWrote) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  CrBuffers().clear();
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  ASSERT_NE(chip.capture()->source(), nullptr);

  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));

  // The capture driver's view: the record by its GUID.
  RigStream capture = CaptureStreamOf(mm);
  ASSERT_NE(capture.control, nullptr);
  ASSERT_NO_FATAL_FAILURE(capture.Open(CrCompletion));

  RigFrames frames(3);
  ASSERT_TRUE(frames.Ready());
  std::vector<RigFrame>& buffers = frames.frames;
  for (ULONG i = 0; i < buffers.size(); ++i) {
    RigFrame& b = buffers[i];
    std::memset(b.va, 0xEE, kCrFrameBytes);
    ASSERT_EQ(capture.Call(MMCS_QUEUE_BUFFER, {capture.stream, i, reinterpret_cast<ULONG_PTR>(b.mdl), 0xB0 + i,
                                               reinterpret_cast<ULONG_PTR>(b.pair)})
                  .result,
              MMCS_DONE);
  }
  ASSERT_EQ(capture.Call(MMCS_START, {capture.stream}).result, MMCS_DONE);
  mmtest::RunFor(120'000);  // seven fields

  ASSERT_EQ(CrBuffers().size(), 3u);
  std::vector<UCHAR> want(kCrLineBytes);
  for (ULONG k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(CrBuffers()[k].value, 0xB0 + k);
    EXPECT_EQ(CrBuffers()[k].pair[0], 2 * (k + 1)) << "the frame ends with the library's field 2, 4, 6";
    EXPECT_EQ(CrBuffers()[k].pair[1], 1u);
    // Frame k is the decoder's fields 2k (even lines) and 2k + 1 (odd lines).
    for (ULONG line = 0; line < kCrFrameLines; ++line) {
      sim::hw::CaptureSource::VideoLine(false, 2 * k + (line & 1), line / 2, 0, kCrLineBytes, want.data());
      ASSERT_EQ(std::memcmp(buffers[k].va + line * kCrLineBytes, want.data(), kCrLineBytes), 0) << "line " << line;
    }
  }

  capture.Close();
  EXPECT_EQ(chip.peek(596) & 0x10, 0u) << "capture stops with the last stream";
}

// A capture driver on the decoder's child device: it asks the port, through that device object, for the
// adapter's I2C interface, opens the capture bus with the same device object and reads the decoder's id.
TEST_F(MmCaptureRig, ADriverOnTheDecoderChildReadsTheDecoderThroughThePortsI2cInterface) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  ASSERT_EQ(mmtest::CapturePort().enumerate_children(adapter), NO_ERROR);
  // The library's six children of the template table are among the adapter's.
  std::vector<std::u16string> ids;
  for (const sim::nt::vp::ChildRecord& c : adapter->children())
    if (c.descriptor.size() >= 20) ids.emplace_back(reinterpret_cast<const char16_t*>(c.descriptor.data()), 10);
  for (const char16_t* want : {u"NTzelvtuxx", u"NTzelvrvxx", u"NTzelvraxx", u"NTzelvxsxx", u"NTzelvmdxx", u"NTzelvpdxx"})
    EXPECT_NE(std::find(ids.begin(), ids.end(), want), ids.end()) << std::string(want, want + 10);
  PVOID decoderChild = DecoderChild();
  ASSERT_NE(decoderChild, nullptr) << "the template's decoder type 6 child";

  I2CINTERFACE i2c{};
  QUERY_INTERFACE q{&GUID_I2C_INTERFACE, I2CINTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&i2c), nullptr};
  ASSERT_EQ(mmtest::CapturePort().query_child_interface(decoderChild, &q), NO_ERROR);
  ASSERT_NE(i2c.i2cOpen, nullptr);
  I2C_CONTROL c{};
  ASSERT_EQ(i2c.i2cOpen(decoderChild, 1, &c), 0u);
  ASSERT_EQ(c.Status, I2C_STATUS_NOERROR);
  struct Step {
    ULONG command, flags;
    UCHAR data;
  } steps[] = {{I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 0x88},  // the decoder, to write
               {I2C_COMMAND_WRITE, I2C_FLAGS_ACK, 0x00},                    // its register 0
               {I2C_COMMAND_WRITE, I2C_FLAGS_START | I2C_FLAGS_ACK, 0x89},  // again, to read
               {I2C_COMMAND_READ, I2C_FLAGS_STOP, 0}};
  for (const Step& s : steps) {
    c.Command = s.command;
    c.Flags = s.flags;
    c.Data = s.data;
    c.ClockRate = 100000;
    ASSERT_EQ(i2c.i2cAccess(decoderChild, &c), 0u) << s.command << " " << int(s.data);
    ASSERT_EQ(c.Status, I2C_STATUS_NOERROR) << s.command << " " << int(s.data);
  }
  EXPECT_EQ(c.Data, mmtest::CaptureMachine().pc().chip(0).capture()->decoder()->reg(0)) << "the decoder's id";
  EXPECT_EQ(i2c.i2cOpen(decoderChild, 0, &c), 0u) << "released";
}

// The library's VIP service on the booted board: it finds the capture decoder on the host port at the
// number the board gives it and reads the decoder's id over the VIP bus through a client handle; the
// decoder's indirect file answers, and a cycle it does not answer times out without losing the handle.
TEST_F(MmCaptureRig, TheVipServiceReadsTheDecodersIdOverTheBus) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::CaptureSection& capture = *mmtest::CaptureMachine().pc().chip(0).capture();
  ASSERT_NE(capture.vip_decoder(), nullptr) << "the decoder sits on the VIP bus";
  constexpr ULONG kVrDecoder = 1;  // the board's default number for it
  ASSERT_TRUE(mmlib::bMMVipAvailable(mm)) << "the board's hardware table names the VIP connection";
  if (!mm->lib.vip.initialized) {
    ASSERT_TRUE(mmlib::bMMVipSetup(mm));
  }

  // Detection found it: the query answers its ids (device id low, vendor id high).
  const ULONG ids = (sim::hw::CaptureSection::kVipIds >> 16) | (sim::hw::CaptureSection::kVipIds & 0xFFFF) << 16;
  MM_VIP_QUERY q{};
  q.function = MMVIP_QUERY;
  q.device = kVrDecoder;
  ASSERT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
  EXPECT_EQ(q.ids, ids);
  for (ULONG empty : {0u, 3u}) {
    MM_VIP_QUERY e{};
    e.function = MMVIP_QUERY;
    e.device = empty;
    EXPECT_NE(mmlib::ulMMVipQueryDevice(mm, &e), 0u) << "no device at " << empty;
  }

  // A client opens it and reads VIP register 0 with a single register access.
  q.function = MMVIP_OPEN;
  q.handle = 0;
  ASSERT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
  MM_VIP_REQUEST r{};
  r.type = MMVIP_READ;
  r.handle = q.handle;
  r.flags = MMVIP_FLAG_REGISTER | 4;
  r.address = 0;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm, &r), 0u);
  EXPECT_EQ(r.status, 1u);
  EXPECT_EQ(r.value, sim::hw::CaptureSection::kVipIds);

  ULONG v = 0;
  EXPECT_EQ(mmlib::ulMMVipReadIndirect(mm, kVrDecoder, 0, 4, &v), 1u);
  EXPECT_EQ(v, 0x0E30u) << "the indirect file's first word";
  // A cycle the decoder does not answer times out; the service re-detects and the handle still reads it.
  sim::hw::VipHostPort& port = mmtest::CaptureMachine().pc().chip(0).vip_port();
  port.inject_timeouts(kVrDecoder, 1);
  r.value = 0;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm, &r), MMVIP_RESULT_BUSY);
  EXPECT_EQ(r.status, MMVIP_TIMED_OUT);
  EXPECT_EQ(mmtest::CaptureMachine().pc().chip(0).read_register(788) & 0x10, 0u) << "acknowledged";
  EXPECT_EQ(mmlib::ulMMVipRequest(mm, &r), 0u);
  EXPECT_EQ(r.value, sim::hw::CaptureSection::kVipIds);

  q.function = MMVIP_CLOSE;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
}

// The DirectDraw kernel interface of the board's first adapter, as a kernel client takes it through the
// video port.
std::unique_ptr<sim::gdi::DxKernel> OpenDxKernel(sim::nt::vp::Adapter* adapter, std::string* why) {
  return sim::gdi::DxKernel::Open(
      [adapter](const GUID& type, USHORT size, USHORT version, PVOID record) -> LONG {
        QUERY_INTERFACE q{&type, size, version, static_cast<PINTERFACE>(record), nullptr};
        return mmtest::CapturePort().query_interface(adapter, &q);
      },
      why);
}

// What the FIFO transfers' routine heard: {id, value, event, bytes}.
std::vector<std::array<ULONG, 4>>& FifoEvents() {
  static std::vector<std::array<ULONG, 4>> events;
  return events;
}
void FifoRoutine(ULONG id, ULONG value, ULONG event, ULONG bytes) { FifoEvents().push_back({id, value, event, bytes}); }

// The library's VIP FIFO path on the booted board: a client reads the decoder's sample stream through a
// bus-master channel into its buffer while the flatness check is armed: silence is flat, the tone is not,
// and each buffer holds exactly the bytes the decoder streamed. A FIFO write to the board's loopback device
// comes back through a FIFO read; a cancelled write resets its channel, and the device's port is empty.
TEST_F(MmCaptureRig, FifoTransfersCarryTheDecodersSamplesAndTheFlatnessCheckJudgesThem) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  sim::hw::CaptureSection& capture = *chip.capture();
  ASSERT_TRUE(mmlib::bMMVipAvailable(mm));
  if (!mm->lib.vip.initialized) {
    ASSERT_TRUE(mmlib::bMMVipSetup(mm));
  }
  ASSERT_EQ(mm->lib.vip.vipCapabilities, MMVIP_CAPABILITIES) << "the transfer service offers the FIFO kinds";
  // A client's second handle is made from its first (the library's rule makes 0x69 from 0 every time).
  auto open = [&](ULONG device, ULONG regIds, ULONG previous) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_OPEN;
    q.device = device;
    q.handle = previous;
    q.ids = (regIds >> 16) | (regIds & 0xFFFF) << 16;
    EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u) << device;
    return q.handle;
  };
  const ULONG decoder = open(1, sim::hw::CaptureSection::kVipIds, 0), loopback = open(2, 0x10027E55, decoder);
  ASSERT_NE(decoder, 0u);
  ASSERT_NE(loopback, 0u);

  constexpr ULONG kBytes = 1600;
  struct Buffer {
    PMDL mdl;
    UCHAR* va;
  };
  // A client's buffer: non-paged memory with an MDL of exactly its size (the flatness check judges the
  // second half of what the MDL describes).
  auto buffer = [&] {
    Buffer b{nullptr, static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, kBytes, 0x56706974))};
    b.mdl = IoAllocateMdl(b.va, kBytes, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(b.mdl);
    std::memset(b.va, 0xEE, kBytes);
    return b;
  };
  auto fifo = [&](ULONG handle, ULONG type, ULONG port, const Buffer& b, ULONG value) {
    MM_VIP_REQUEST r{};
    r.type = type;
    r.handle = handle;
    r.flags = MMVIP_FLAG_FIFO_PORT | 4;
    r.address = port;
    r.data = reinterpret_cast<ULONG_PTR>(b.mdl);
    r.byteCount = kBytes;
    r.waitLimit = 10'000'000;
    r.routine = FifoRoutine;
    r.value = value;
    EXPECT_EQ(mmlib::ulMMVipRequest(mm, &r), 0u);
    EXPECT_EQ(r.status, MMVIP_STATUS_QUEUED);
    return r.id;
  };
  std::vector<Buffer> buffers;
  std::vector<UCHAR> want(kBytes);
  for (bool tone : {false, true}) {
    SCOPED_TRACE(tone ? "tone" : "silence");
    capture.set_tone(tone);
    FifoEvents().clear();
    ULONG flat = 0xFF;
    MM_VIP_REQUEST arm{};
    arm.type = MMVIP_FLATNESS;
    arm.handle = decoder;
    arm.address = 1;
    arm.data = reinterpret_cast<ULONG_PTR>(&flat);
    ASSERT_EQ(mmlib::ulMMVipRequest(mm, &arm), 0u);
    buffers.push_back(buffer());
    const ULONG id = fifo(decoder, MMVIP_READ_FIFO, 16, buffers.back(), 0x51);  // port 16 is the decoder's port 0
    EXPECT_EQ(chip.read_register(772 + (id & 0xF) - 1), (1u << 6) | 0x30) << "the channel names the decoder's port 0";
    mmtest::RunFor(1000);
    ASSERT_EQ(FifoEvents().size(), 1u);
    EXPECT_EQ(FifoEvents()[0], (std::array<ULONG, 4>{id, 0x51, 1, kBytes}));
    EXPECT_EQ(flat, tone ? 0u : 1u);
    if (!tone) {
      std::vector<UCHAR> zeros(kBytes, 0);
      EXPECT_EQ(std::memcmp(buffers.back().va, zeros.data(), kBytes), 0);
      continue;
    }
    // The tone's phase is where the stream has got to: some stretch of the tone must fit the samples.
    bool found = false;
    for (std::uint64_t streamed = 0; streamed <= 48000 * 4 && !found; streamed += 4) {
      sim::hw::CaptureSection::Samples(true, streamed, want.data(), kBytes);
      found = std::memcmp(buffers.back().va, want.data(), kBytes) == 0;
    }
    EXPECT_TRUE(found) << "the buffer holds a stretch of the decoder's tone";
  }
  capture.set_tone(false);

  // A write to the loopback device's port 3, read back from it. With the audio copy memory granted the
  // write goes through the copy buffer of its FIFO slot (the loopback is device 2: its first slot's buffer
  // lies 2 x 204,800 bytes in).
  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));
  ASSERT_NE(mm->lib.grants.audioCopy, nullptr);
  auto* copy = static_cast<UCHAR*>(mm->lib.grants.audioCopy) + 2 * 204800;
  std::memset(copy, 0, kBytes);
  FifoEvents().clear();
  buffers.push_back(buffer());
  buffers.push_back(buffer());
  for (ULONG i = 0; i < kBytes; ++i) buffers[2].va[i] = static_cast<UCHAR>(i * 13 + 5);
  const ULONG wrote = fifo(loopback, MMVIP_WRITE_FIFO, 3, buffers[2], 0x61);
  EXPECT_EQ(std::memcmp(copy, buffers[2].va, kBytes), 0) << "staged in the slot's copy buffer";
  mmtest::RunFor(1000);
  const ULONG read = fifo(loopback, MMVIP_READ_FIFO, 3, buffers[3], 0x62);
  mmtest::RunFor(1000);
  ASSERT_EQ(FifoEvents().size(), 2u);
  EXPECT_EQ(FifoEvents()[0], (std::array<ULONG, 4>{wrote, 0x61, 1, kBytes}));
  EXPECT_EQ(FifoEvents()[1], (std::array<ULONG, 4>{read, 0x62, 1, kBytes}));
  EXPECT_EQ(std::memcmp(buffers[3].va, buffers[2].va, kBytes), 0) << "the bytes came back in order";

  // A write cancelled while it runs: the library resets its channel, which empties the device's port.
  const ULONG cancelled = fifo(loopback, MMVIP_WRITE_FIFO, 3, buffers[2], 0x63);
  MM_VIP_REQUEST c{};
  c.type = MMVIP_CANCEL;
  c.handle = loopback;
  c.id = cancelled;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm, &c), MM_STATUS_INVALID_REQUEST) << "cancel answers this in every case";
  EXPECT_EQ(c.status, 0u);
  mmtest::RunFor(1000);
  std::memset(buffers[3].va, 0xEE, kBytes);
  fifo(loopback, MMVIP_READ_FIFO, 3, buffers[3], 0x64);
  mmtest::RunFor(1000);
  std::vector<UCHAR> zeros(kBytes, 0);
  EXPECT_EQ(std::memcmp(buffers[3].va, zeros.data(), kBytes), 0) << "the reset emptied the port";

  for (ULONG h : {decoder, loopback}) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_CLOSE;
    q.handle = h;
    q.ids = h == decoder ? (sim::hw::CaptureSection::kVipIds >> 16) | (sim::hw::CaptureSection::kVipIds & 0xFFFF) << 16
                         : 0x7E551002u;
    EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
  }
  for (Buffer& b : buffers) {
    IoFreeMdl(b.mdl);
    ExFreePool(b.va);
  }
}

// The engine's DirectDraw kernel side on the booted board: it takes the miniport's interface through the
// port and flips the video port from one surface to another; the decoder's next field lands in the
// surface flipped to, and a transfer of ten of its lines lands in the engine's own memory byte for byte as
// the decoder made them; the finish reaches the engine's callback as the bus-master event, and the engine
// collects the transfer by its id.
TEST_F(MmCaptureRig, TheEnginesDirectDrawKernelSideFlipsAndTransfersLinesOfASurfaceTheDecoderFilled) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();

  std::string why;
  auto dx = OpenDxKernel(adapter, &why);
  ASSERT_TRUE(dx) << why;

  // NTSC fields of 240 lines of 720 YUY2 pixels, to a surface 12 MB into video memory; the engine flips
  // the port to one 13 MB in.
  using Source = sim::hw::CaptureSource;
  constexpr ULONG kFirst = 12 << 20, kOffset = 13 << 20, kPitch = 1536, kLine = 1440, kLines = 240;
  ASSERT_EQ(chip.peek(Source::kEnable) & Source::kEnableCapture, 0u) << "no capture stream runs";
  const ULONG enable = chip.peek(Source::kEnable), control = chip.peek(Source::kControl);
  chip.write_register(Source::kVideoBuffer[0], mm->cardFrameBufferBase + kFirst);
  chip.write_register(Source::kPitch, kPitch);
  chip.write_register(Source::kVideoLines, (kLines - 1) << 16);
  chip.write_register(Source::kVideoColumns, kLine << 16);
  DX_VIDEOPORT_DATA port{};
  DX_SURFACE_DATA first{}, surface{};
  for (DX_SURFACE_DATA* s : {&first, &surface}) {
    s->width = 720;
    s->height = kLines;
    s->pitch = kPitch;
    s->bitCount = 16;
  }
  first.surfaceOffset = kFirst;
  surface.surfaceOffset = kOffset;
  ASSERT_TRUE(dx->flip_video_port(port, first, surface, DX_FLIP_VIDEO));
  EXPECT_EQ(chip.peek(Source::kVideoBuffer[0]), mm->cardFrameBufferBase + kOffset);

  chip.write_register(Source::kControl, Source::kControlVideo);
  chip.write_register(Source::kEnable, enable | Source::kEnableCapture);
  mmtest::RunFor(20'000);  // the first field, not the second
  chip.write_register(Source::kEnable, enable);
  chip.write_register(Source::kControl, control);

  ASSERT_TRUE(dx->enable_irq(DDIRQ_BUSMASTER));
  const auto started = dx->transfer(surface, 10, 19);
  ASSERT_TRUE(started);
  mmtest::RunFor(1000);
  EXPECT_EQ(dx->collect(), std::vector<ULONG_PTR>{started->id});
  const auto got = dx->bytes(started->id);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 10u * kLine);
  std::vector<UCHAR> want(kLine);
  for (ULONG row = 10; row < 20; ++row) {
    Source::VideoLine(false, 0, row, 0, kLine, want.data());
    EXPECT_EQ(std::memcmp(got->data() + (row - 10) * kLine, want.data(), kLine), 0) << "line " << row;
  }
  const std::vector<ULONG> events = dx->events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](ULONG e) { return e & DDIRQ_BUSMASTER; }))
      << "the finish is announced";
  dx->release(started->id);
  EXPECT_FALSE(dx->bytes(started->id));

  // Refusals leave nothing behind: an empty line range, a cancel of an id the miniport does not know.
  EXPECT_FALSE(dx->transfer(surface, 19, 10));
  EXPECT_FALSE(dx->cancel(0x7777));
  EXPECT_TRUE(dx->collect().empty());
}

// A kernel client that asks for the display's vertical sync through the DirectDraw kernel interface is
// called once for each vertical blank of the first controller, and no more once it asks for nothing.
TEST_F(MmCaptureRig, DisplaySyncEventsCountTheFirstControllersVerticalBlanks) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  std::string why;
  auto dx = OpenDxKernel(adapter, &why);
  ASSERT_TRUE(dx) << why;
  ASSERT_TRUE(chip.timing(0).running()) << "the desktop is shown";

  ASSERT_TRUE(dx->enable_irq(DDIRQ_DISPLAY_VSYNC));
  const ULONG firstFrame = chip.read_register(sim::hw::reg::kFrameCount0);
  mmtest::RunFor(200'000);
  const ULONG frames = chip.read_register(sim::hw::reg::kFrameCount0) - firstFrame;
  const std::vector<ULONG> events = dx->events(true);
  ASSERT_GE(frames, 10u) << "a fifth of a second at any refresh rate the rig offers";
  for (ULONG e : events) EXPECT_EQ(e, DDIRQ_DISPLAY_VSYNC);
  EXPECT_LE(events.size(), frames + 1);
  EXPECT_GE(events.size() + 1, frames) << "one event per vertical blank";

  ASSERT_TRUE(dx->enable_irq(0));
  mmtest::RunFor(100'000);
  EXPECT_TRUE(dx->events().empty()) << "nothing after the client asked for nothing";
}

// A capture driver on the board that calls the library again from every callback the library makes: it
// takes the library's records by GUID through the private query its decoder child's GPIO interface hands
// out; its display-sync client leaves from its own DPC-time callback and invokes its registered client
// callback there, which asks the adapter's identification; its VIP transfer routine asks the status of
// the finished transfer and queues the next one; its capture completion queues the buffer again. Each
// call is served, none stops the machine, and everything it asked for arrives.
struct RigClient {
  PVOID device = nullptr;
  MM_CONTEXT* context = nullptr;
  ULONG (*interruptControl)(PVOID, PVOID) = nullptr;
  ULONG (*invoke)(PVOID, PVOID) = nullptr;
  ULONG (*asicInfo)(PVOID, PULONG) = nullptr;
  ULONG syncHandle = 0, syncCalls = 0, leftResult = 0xFF, asicResult = 0xFF, asic[4] = {};
  ULONG queried = 0;  // what the interrupt-time client's query of group 0 answered
  PVOID vipContext = nullptr;
  ULONG (*vipRequest)(PVOID, PVOID) = nullptr;
  ULONG vipHandle = 0;
  PMDL vipMdl = nullptr;
  std::vector<ULONG> fifoStatus;  // the status asked from each routine, then the next request's status
  PFN_MM_CAPTURE_STREAM_CONTROL control = nullptr;
  ULONG_PTR stream = 0;
  PMDL frame = nullptr;
  std::vector<ULONG> requeued;
};
RigClient* g_client = nullptr;

ULONG RigClientCallback(PVOID, PVOID argument) {
  RigClient& c = *g_client;
  c.asicResult = c.asicInfo(c.device, static_cast<PULONG>(argument));
  return 0;
}
void RigSync(PVOID, MM_CALLBACK_RECORD* record) {
  RigClient& c = *g_client;
  if (++c.syncCalls != 1) return;
  MM_INTERRUPT_REQUEST leave = mmtest::InterruptRequest(MMINT_UNREGISTER, record->ulSourceId);
  leave.handle = c.syncHandle;
  c.interruptControl(c.context, &leave);
  c.leftResult = leave.result;
  c.invoke(c.device, c.asic);
}
// Inside the interrupt service a client may ask which sources the library serves.
void RigSyncNow(PVOID, MM_CALLBACK_RECORD*) {
  RigClient& c = *g_client;
  MM_INTERRUPT_REQUEST query = mmtest::InterruptRequest(MMINT_QUERY_SOURCES, 0);
  if (c.interruptControl(c.context, &query) == 0 && query.result == MMINT_RESULT_DONE) c.queried = query.sourceId;
}
MM_VIP_REQUEST RigFifoRequest(PFN_MM_VIP_ROUTINE routine) {
  MM_VIP_REQUEST r{};
  r.type = MMVIP_READ_FIFO;
  r.handle = g_client->vipHandle;
  r.flags = MMVIP_FLAG_FIFO_PORT | 4;
  r.address = 16;
  r.data = reinterpret_cast<ULONG_PTR>(g_client->vipMdl);
  r.byteCount = 1600;
  r.waitLimit = 10'000'000;
  r.routine = routine;
  return r;
}
void RigFifoDone(ULONG id, ULONG, ULONG event, ULONG) {
  RigClient& c = *g_client;
  if (event != 1) return;
  MM_VIP_REQUEST st{};
  st.type = MMVIP_STATUS;
  st.handle = c.vipHandle;
  st.id = id;
  st.status = 0xFF;
  c.vipRequest(c.vipContext, &st);
  c.fifoStatus.push_back(st.status);
  if (c.fifoStatus.size() >= 6) return;
  MM_VIP_REQUEST next = RigFifoRequest(RigFifoDone);
  c.vipRequest(c.vipContext, &next);
  c.fifoStatus.push_back(next.status);
}
void RigBufferBack(PVOID, ULONG, ULONG_PTR value, PULONG pair) {
  RigClient& c = *g_client;
  c.requeued.push_back(pair[0]);
  if (c.requeued.size() >= 3) return;
  const ULONG_PTR in[5] = {c.stream, value, reinterpret_cast<ULONG_PTR>(c.frame), value,
                           reinterpret_cast<ULONG_PTR>(pair)};
  MM_CS_OUTPUT out{0xFFFFFFFF, 0};
  c.control(c.context, MMCS_QUEUE_BUFFER, const_cast<ULONG_PTR*>(in), sizeof in, &out, sizeof out);
  if (out.result != MMCS_DONE) c.requeued.push_back(0xBAD);
}

TEST_F(MmCaptureRig, ClientsThatCallTheLibraryAgainFromItsCallbacksAreServed) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));
  RigClient client;
  g_client = &client;
  client.device = DecoderChild();
  ASSERT_NE(client.device, nullptr);

  // The driver's way in: the GPIO interface of its device, whose query hands out the private query.
  GPIOINTERFACE gpio{};
  QUERY_INTERFACE q{&GUID_GPIO_INTERFACE, GPIOINTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&gpio), nullptr};
  ASSERT_EQ(mmtest::CapturePort().query_child_interface(client.device, &q), NO_ERROR);
  GPIO_CONTROL g{};
  g.Command = GPIO_COMMAND_QUERY;
  ASSERT_EQ(gpio.gpioOpen(client.device, 1, &g), 0u);
  ASSERT_NE(g.PrivateInterface, nullptr);
  auto record = [&](const GUID& guid, USHORT size, PVOID r) {
    *static_cast<USHORT*>(r) = size;
    if (size == MM_PRIVATE_INTERFACE_24_SIZE) static_cast<MM_PRIVATE_INTERFACE_24*>(r)->Version = MMVIP_VERSION;
    PVOID got = r;
    g.PrivateInterface(client.device, &guid, &got);
    return got == r;
  };
  MM_PRIVATE_INTERFACE_12 stream{}, callback{};
  MM_PRIVATE_INTERFACE_8 interrupts{}, asic{};
  MM_PRIVATE_INTERFACE_24 vip{};
  ASSERT_TRUE(record(MM_GUID_CAPTURE_STREAM, MM_PRIVATE_INTERFACE_12_SIZE, &stream));
  ASSERT_TRUE(record(MM_GUID_CLIENT_CALLBACK, MM_PRIVATE_INTERFACE_12_SIZE, &callback));
  ASSERT_TRUE(record(MM_GUID_INTERRUPT_CONTROL, MM_PRIVATE_INTERFACE_8_SIZE, &interrupts));
  ASSERT_TRUE(record(MM_GUID_ASIC_INFO, MM_PRIVATE_INTERFACE_8_SIZE, &asic));
  ASSERT_TRUE(record(MM_VIP_INTERFACE, MM_PRIVATE_INTERFACE_24_SIZE, &vip)) << "the board's VIP service";
  client.context = static_cast<MM_CONTEXT*>(stream.Word[0]);
  client.control = reinterpret_cast<PFN_MM_CAPTURE_STREAM_CONTROL>(stream.Word[1]);
  client.interruptControl = reinterpret_cast<ULONG (*)(PVOID, PVOID)>(interrupts.Routine);
  client.invoke = reinterpret_cast<ULONG (*)(PVOID, PVOID)>(callback.Word[0]);
  client.asicInfo = reinterpret_cast<ULONG (*)(PVOID, PULONG)>(asic.Routine);
  client.vipContext = vip.Context;
  client.vipRequest = reinterpret_cast<ULONG (*)(PVOID, PVOID)>(vip.Routine[1]);
  ASSERT_EQ(client.context, mm);

  // The display's vertical sync, at DPC time.
  int context = 0;
  EXPECT_EQ(reinterpret_cast<ULONG (*)(PVOID, PVOID, PVOID)>(callback.Word[1])(
                client.device, &context, reinterpret_cast<PVOID>(RigClientCallback)),
            0xC0000001u) << "the published answer of the registration";
  MM_INTERRUPT_REQUEST sync = mmtest::InterruptRequest(MMINT_REGISTER, DDIRQ_DISPLAY_VSYNC, MMINT_KIND_DPC, RigSync);
  ASSERT_EQ(client.interruptControl(mm, &sync), 0u);
  ASSERT_EQ(sync.result, MMINT_RESULT_DONE);
  client.syncHandle = sync.handle;
  MM_INTERRUPT_REQUEST now =
      mmtest::InterruptRequest(MMINT_REGISTER, DDIRQ_DISPLAY_VSYNC, MMINT_KIND_INTERRUPT, RigSyncNow);
  ASSERT_EQ(client.interruptControl(mm, &now), 0u);
  ASSERT_EQ(now.result, MMINT_RESULT_DONE);

  // A FIFO read of the decoder's samples on the VIP bus.
  const ULONG ids = (sim::hw::CaptureSection::kVipIds >> 16) | (sim::hw::CaptureSection::kVipIds & 0xFFFF) << 16;
  MM_VIP_QUERY open{};
  open.function = MMVIP_OPEN;
  open.device = 1;
  open.ids = ids;
  ASSERT_EQ(reinterpret_cast<ULONG (*)(PVOID, PVOID)>(vip.Routine[0])(client.vipContext, &open), 0u);
  client.vipHandle = open.handle;
  UCHAR* samples = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 1600, 0x56706974));
  client.vipMdl = IoAllocateMdl(samples, 1600, FALSE, FALSE, nullptr);
  MmBuildMdlForNonPagedPool(client.vipMdl);
  MM_VIP_REQUEST first = RigFifoRequest(RigFifoDone);
  ASSERT_EQ(client.vipRequest(client.vipContext, &first), 0u);

  // The capture stream: one buffer, queued again from each completion.
  RigStream capture{client.control, mm};
  ASSERT_NO_FATAL_FAILURE(capture.Open(RigBufferBack));
  client.stream = capture.stream;
  client.frame = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), kCrFrameBytes);
  ASSERT_NE(client.frame, nullptr);
  PVOID frameVa = MmGetSystemAddressForMdlSafe(client.frame, NormalPagePriority);
  ULONG pair[2] = {};
  ASSERT_EQ(capture.Call(MMCS_QUEUE_BUFFER, {capture.stream, 1, reinterpret_cast<ULONG_PTR>(client.frame), 1,
                                             reinterpret_cast<ULONG_PTR>(pair)})
                .result,
            MMCS_DONE);
  ASSERT_EQ(capture.Call(MMCS_START, {capture.stream}).result, MMCS_DONE);

  mmtest::RunFor(150'000);  // nine fields, and many a vertical sync

  EXPECT_EQ(client.syncCalls, 1u) << "called once, then gone";
  EXPECT_EQ(client.queried, mm->availableMask[0]) << "asked from inside the interrupt";
  now.request = MMINT_UNREGISTER;
  EXPECT_EQ(client.interruptControl(mm, &now), 0u);
  EXPECT_EQ(now.result, MMINT_RESULT_DONE);
  EXPECT_EQ(client.leftResult, MMINT_RESULT_DONE);
  EXPECT_EQ(client.asicResult, 0u);
  EXPECT_EQ(client.asic[0], mm->boardId) << "the identification, asked from the client callback";
  EXPECT_EQ(client.fifoStatus, (std::vector<ULONG>{MMVIP_STATUS_INVALID, MMVIP_STATUS_QUEUED, MMVIP_STATUS_INVALID,
                                                   MMVIP_STATUS_QUEUED, MMVIP_STATUS_INVALID, MMVIP_STATUS_QUEUED,
                                                   MMVIP_STATUS_INVALID}))
      << "each finished transfer (freed with its routine) queues the next, three times; the fourth ends the chain";
  EXPECT_EQ(client.requeued, (std::vector<ULONG>{2, 4, 6})) << "the buffer came back full three times";

  capture.Close();
  open.function = MMVIP_CLOSE;
  EXPECT_EQ(reinterpret_cast<ULONG (*)(PVOID, PVOID)>(vip.Routine[0])(client.vipContext, &open), 0u);
  g_client = nullptr;
  MmUnmapLockedPages(frameVa, client.frame);
  MmFreePagesFromMdl(client.frame);
  ExFreePool(client.frame);
  IoFreeMdl(client.vipMdl);
  ExFreePool(samples);
}

// A private request of a capture driver to the library, through the miniport's request for it: the
// library's answer (0 done, -1 refused).
ULONG MmRequest(ULONG code, const void* in, ULONG inSize, void* out, ULONG outSize) {
  MM_PRIVATE_REQUEST r{code, inSize, const_cast<void*>(in), outSize, out};
  ULONG answered = 0;
  return mmtest::CapturePort().start_io(mmtest::CapturePort().adapters().front(), IOCTL_MP_MM_REQUEST, &r, sizeof r,
                                        sizeof r, &answered);
}
// The transfer test's query: the status of its answer.
ULONG TransferTest(ULONG subCode) {
  ULONG in[3] = {0, subCode, 0}, answer[3] = {};
  MmRequest(MMREQ_QUERY, in, sizeof in, answer, sizeof answer);
  return answer[2];
}
std::uint64_t EngineLists() { return mmtest::CaptureMachine().pc().chip(0).bus_master().counters().lists; }

// The library's transfer test on the board: started, it keeps engine 0 busy, submitting its transfer
// again at each completion, until it is stopped; the stop answers done and the engine then rests.
TEST_F(MmCaptureRig, TheTransferTestRunsUntilItIsStopped) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));
  ASSERT_NE(mm->lib.grants.transferTest, nullptr);
  const std::uint64_t before = EngineLists();
  ASSERT_EQ(TransferTest(MMQUERY_START_TRANSFER), MMQUERY_STATUS_OK);
  mmtest::RunFor(20'000);  // about 1.4 ms a transfer
  EXPECT_GE(EngineLists() - before, 5u) << "submitted again at each completion";
  EXPECT_EQ(TransferTest(MMQUERY_STOP_TRANSFER), MMQUERY_STATUS_OK);
  mmtest::RunFor(5'000);
  const std::uint64_t stopped = EngineLists();
  mmtest::RunFor(20'000);
  EXPECT_EQ(EngineLists(), stopped) << "the running one finished and was not submitted again";
  EXPECT_EQ(TransferTest(MMQUERY_STOP_TRANSFER), MMQUERY_STATUS_FAILED) << "it no longer runs";
}

// On the VIP family the register lists' field interrupt reads the decoder's field parity over the VIP bus
// inside the interrupt service (here on every field: the lists wait for a parity that never comes), while
// a capture driver reads the decoder's id through the VIP service. The interrupt's VIP cycle never comes
// between the steps of the driver's: every one of the driver's reads answers the id.
ULONG g_fields = 0;
void CountField(PVOID, MM_CALLBACK_RECORD*) { ++g_fields; }

TEST_F(MmCaptureRig, AFieldInterruptsVipReadNeverComesInsideAClientsVipRead) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  ASSERT_TRUE(mmlib::bMMVipAvailable(mm));
  const ULONG family = mm->familyCode;
  mm->familyCode = 8;  // the board stands for one of the VIP family, whose decoder tells the field parity
  constexpr ULONG kFieldSource = 0x20001000;  // the second controller's vertical blank: the lists' field
  g_fields = 0;
  MM_INTERRUPT_REQUEST fields = mmtest::InterruptRequest(MMINT_REGISTER, kFieldSource, MMINT_KIND_INTERRUPT, CountField);
  ASSERT_EQ(ulMMInterruptControl(mm, &fields), 0u);
  ASSERT_EQ(fields.result, MMINT_RESULT_DONE);
  // Write the pairs of one list per field of parity 2 (never), ring [0, 4).
  ULONG parameters[16] = {0x100000 | 0x1000000 | 0x4000000 | 0x800000 | 0x8000000};
  parameters[5] = 4;
  parameters[6] = 2;
  ULONG out[4] = {};
  ASSERT_EQ(MmRequest(MMREQ_REGLIST_START, parameters, sizeof parameters, out, sizeof out), 0u);
  ULONG entry[34] = {0, 1, 300, 7};
  ASSERT_EQ(MmRequest(MMREQ_REGLIST_WRITE_SYNC, entry, sizeof entry, out, sizeof out), 0u);

  const ULONG ids = (sim::hw::CaptureSection::kVipIds >> 16) | (sim::hw::CaptureSection::kVipIds & 0xFFFF) << 16;
  MM_VIP_QUERY q{};
  q.function = MMVIP_OPEN;
  q.device = 1;
  q.ids = ids;
  ASSERT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
  ULONG reads = 0, wrong = 0;
  while (g_fields < 3 && reads < 200'000) {
    MM_VIP_REQUEST r{};
    r.type = MMVIP_READ;
    r.handle = q.handle;
    r.flags = MMVIP_FLAG_REGISTER | 4;
    r.address = 0;
    if (mmlib::ulMMVipRequest(mm, &r) != 0 || r.value != sim::hw::CaptureSection::kVipIds) ++wrong;
    ++reads;
  }
  EXPECT_GE(g_fields, 3u) << "the fields came while the driver read";
  EXPECT_EQ(wrong, 0u) << "of " << reads << " reads";

  q.function = MMVIP_CLOSE;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm, &q), 0u);
  EXPECT_EQ(MmRequest(MMREQ_REGLIST_STOP, nullptr, 0, out, sizeof out), 0u);
  fields.request = MMINT_UNREGISTER;
  EXPECT_EQ(ulMMInterruptControl(mm, &fields), 0u);
  mm->familyCode = family;
}

// The board through a mode set, a power cycle and a hang recovery, each with the transfer test's transfer
// in flight on engine 0 and a capture stream running: after each, the engines move on (the transfer test
// still runs, and the stream's buffers come back full), the video port's capture registers hold what was
// programmed, and GPIO pin 3 keeps the level its driver set.
TEST_F(MmCaptureRig, TransfersCaptureAndGpioSurviveAModeSetAPowerCycleAndAHangRecovery) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));

  // The tuner's driver holds GPIO pin 3 high.
  PVOID device = DecoderChild();
  ASSERT_NE(device, nullptr);
  GPIOINTERFACE gpio{};
  QUERY_INTERFACE gq{&GUID_GPIO_INTERFACE, GPIOINTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&gpio), nullptr};
  ASSERT_EQ(mmtest::CapturePort().query_child_interface(device, &gq), NO_ERROR);
  UCHAR pin = 0x08, level = 0x08;
  GPIO_CONTROL g{};
  g.Command = GPIO_COMMAND_OPEN_PINS;
  g.Flags = 1;
  g.nBufferSize = 1;
  g.Pins = &pin;
  ASSERT_EQ(gpio.gpioOpen(device, 1, &g), 0u);
  g.Command = GPIO_COMMAND_WRITE_BUFFER;
  g.nBytes = 1;
  g.Buffer = &level;
  ASSERT_EQ(gpio.gpioAccess(device, &g), 0u);
  ASSERT_NE(chip.peek(103) & 0x20000, 0u);

  // A capture stream of full frames, and the transfer test beside it on engine 0.
  RigStream capture = CaptureStreamOf(mm);
  ASSERT_NE(capture.control, nullptr);
  ASSERT_NO_FATAL_FAILURE(capture.Open(CrCompletion));
  RigFrames frames(3);
  ASSERT_TRUE(frames.Ready());
  std::vector<RigFrame>& buffers = frames.frames;
  auto queueAll = [&] {
    CrBuffers().clear();
    for (ULONG i = 0; i < buffers.size(); ++i) {
      std::memset(buffers[i].va, 0xEE, kCrFrameBytes);
      ASSERT_EQ(capture.Call(MMCS_QUEUE_BUFFER, {capture.stream, i, reinterpret_cast<ULONG_PTR>(buffers[i].mdl),
                                                 0xB0 + i, reinterpret_cast<ULONG_PTR>(buffers[i].pair)})
                    .result,
                MMCS_DONE);
    }
  };
  // Each buffer back full: a frame of the decoder's lines, not the fill.
  auto framesCameBack = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(CrBuffers().size(), buffers.size());
    std::vector<UCHAR> line(kCrLineBytes);
    for (ULONG k = 0; k < buffers.size(); ++k) {
      EXPECT_NE(CrBuffers()[k].pair[0], 0u) << "moved: " << k;
      bool found = false;
      for (ULONG field = 0; field < 400 && !found; ++field) {
        sim::hw::CaptureSource::VideoLine(false, field, 0, 0, kCrLineBytes, line.data());
        found = std::memcmp(buffers[k].va, line.data(), kCrLineBytes) == 0;
      }
      EXPECT_TRUE(found) << "buffer " << k << " holds a line the decoder made";
    }
  };
  ASSERT_NO_FATAL_FAILURE(queueAll());
  ASSERT_EQ(capture.Call(MMCS_START, {capture.stream}).result, MMCS_DONE);
  ASSERT_EQ(TransferTest(MMQUERY_START_TRANSFER), MMQUERY_STATUS_OK);
  mmtest::RunFor(120'000);
  ASSERT_NO_FATAL_FAILURE(framesCameBack("before"));
  constexpr ULONG kCaptureRegisters[] = {584, 585, 586, 587, 588, 589, 590, 591, 592, 593, 594, 595, 596, 598, 603};
  std::vector<ULONG> programmed;
  for (ULONG reg : kCaptureRegisters) programmed.push_back(chip.peek(reg));
  ASSERT_NE(programmed[12] & 0x10, 0u) << "capturing";

  struct Way {
    const char* what;
    std::function<void()> run;
  } ways[] = {
      {"mode set",
       [&] {
         // As the miniport tells the library of a mode set of its enabled view (which keeps a save open),
         // through the entry the library hands it.
         PVOID entries[5] = {};
         vMMGetEntryPoints(&entries[0], &entries[1], &entries[2], &entries[3], &entries[4]);
         const auto notify = reinterpret_cast<PFN_MM_NOTIFY>(entries[MM_ENTRY_NOTIFY]);
         notify(mm, MMNOTIFY_BEFORE_MODE_SET);
         mmtest::RunFor(5'000);
         notify(mm, MMNOTIFY_AFTER_MODE_SET);
       }},
      {"power cycle",
       [&] {
         ASSERT_EQ(mmtest::CapturePort().set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
         ASSERT_EQ(mmtest::CapturePort().set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
       }},
      {"hang recovery",
       [&] {
         ULONG answered = 0;
         ASSERT_EQ(mmtest::CapturePort().start_io(adapter, IOCTL_MP_ENGINE_RECOVERY, nullptr, 0, 0, &answered), NO_ERROR);
       }},
  };
  const ULONG saves = mm->lib.saveDepth;
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    ASSERT_NO_FATAL_FAILURE(queueAll());
    mmtest::RunFor(3'000);  // a field's transfer and the test's are in flight
    ASSERT_NO_FATAL_FAILURE(way.run());
    EXPECT_EQ(mm->lib.saveDepth, saves) << "every save it opened is closed (the head has no mode to set again)";
    for (ULONG i = 0; i < std::size(kCaptureRegisters); ++i)
      EXPECT_EQ(chip.peek(kCaptureRegisters[i]), programmed[i]) << "register " << kCaptureRegisters[i];
    EXPECT_NE(chip.peek(103) & 0x20000, 0u) << "pin 3 high";
    const std::uint64_t before = EngineLists();
    mmtest::RunFor(120'000);
    EXPECT_GE(EngineLists() - before, 20u) << "engine 0 moves on";
    EXPECT_EQ(CrBuffers().size(), buffers.size()) << "each buffer came back (one the reset cut short, unused)";
    ASSERT_NO_FATAL_FAILURE(queueAll());
    mmtest::RunFor(120'000);
    ASSERT_NO_FATAL_FAILURE(framesCameBack("after"));
  }

  EXPECT_EQ(TransferTest(MMQUERY_STOP_TRANSFER), MMQUERY_STATUS_OK) << "the test ran throughout";
  capture.Close();
  g.Command = GPIO_COMMAND_CLOSE_PINS;
  EXPECT_EQ(gpio.gpioOpen(device, 0, &g), 0u);
}

}  // namespace

namespace {

// The display driver takes its view away (the displays are detected again) and sets its mode again, which
// enables the view anew, and then asks for a mode the display layer refuses, while a capture stream runs:
// the stream keeps its interrupts, so its buffers come back full after each as before.
TEST_F(MmCaptureRig, ACaptureStreamKeepsItsInterruptsThroughAViewsEnableAndARefusedModeSet) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  MM_CONTEXT* mm = AttachedMm();
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  ASSERT_NO_FATAL_FAILURE(GrantCaptureMemory(mm));
  RigStream capture = CaptureStreamOf(mm);
  ASSERT_NE(capture.control, nullptr);
  ASSERT_NO_FATAL_FAILURE(capture.Open(CrCompletion));
  RigFrames frames(2);
  ASSERT_TRUE(frames.Ready());
  auto queueAll = [&] {
    CrBuffers().clear();
    for (ULONG i = 0; i < frames.frames.size(); ++i)
      ASSERT_EQ(capture.Call(MMCS_QUEUE_BUFFER, {capture.stream, i, reinterpret_cast<ULONG_PTR>(frames.frames[i].mdl),
                                                 0xC0 + i, reinterpret_cast<ULONG_PTR>(frames.frames[i].pair)})
                    .result,
                MMCS_DONE);
  };
  ASSERT_NO_FATAL_FAILURE(queueAll());
  ASSERT_EQ(capture.Call(MMCS_START, {capture.stream}).result, MMCS_DONE);
  mmtest::RunFor(120'000);
  ASSERT_EQ(CrBuffers().size(), frames.frames.size()) << "capturing before";
  const ULONG active = mm->activeMask[0];
  ASSERT_NE(active, 0u);

  ULONG answered = 0;
  ASSERT_EQ(mmtest::CapturePort().start_io(adapter, IOCTL_MP_REENUMERATE_CHILDREN, nullptr, 0, 0, &answered), NO_ERROR);
  const DAL_MODE desktop{0, 1024, 768, 32, 60};
  MP_SET_DISPLAY_MODE request{desktop, 0, desktop.ulWidth, {0, 0}};
  ULONG result = 0;
  ASSERT_EQ(mmtest::CapturePort().device_io_control(adapter, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request,
                                                    &result, sizeof result, &answered),
            NO_ERROR);
  ASSERT_NE(result, 0u) << "the mode is set";
  EXPECT_EQ(chip.peek(MM_IRQ_ENABLE_REGISTER[0]) & active, active) << "the stream's sources stay enabled";
  ASSERT_NO_FATAL_FAILURE(queueAll());
  mmtest::RunFor(120'000);
  EXPECT_EQ(CrBuffers().size(), frames.frames.size()) << "the buffers come back after the mode set";

  // A mode the display layer refuses: the view keeps its mode, and the library its interrupts.
  const DAL_MODE odd{0, 1234, 777, 32, 60};
  MP_SET_DISPLAY_MODE refused{odd, 0, odd.ulWidth, {0, 0}};
  result = 0;
  EXPECT_NE(mmtest::CapturePort().device_io_control(adapter, IOCTL_MP_SET_DISPLAY_MODE, &refused, sizeof refused,
                                                    &result, sizeof result, &answered),
            NO_ERROR);
  EXPECT_EQ(result, 0u) << "refused";
  EXPECT_EQ(mm->lib.saveDepth, 0u) << "no save stays open";
  EXPECT_EQ(chip.peek(MM_IRQ_ENABLE_REGISTER[0]) & active, active) << "the stream's sources stay enabled";
  ASSERT_NO_FATAL_FAILURE(queueAll());
  mmtest::RunFor(120'000);
  EXPECT_EQ(CrBuffers().size(), frames.frames.size()) << "the buffers come back after the refused mode set";
  capture.Close();
}

}  // namespace

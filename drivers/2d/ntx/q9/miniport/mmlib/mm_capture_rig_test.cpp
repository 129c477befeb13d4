// The library's capture stream on the booted capture rig: a capture driver opens the device, the second
// level and a video stream through the record the library hands out, queues three buffers and starts;
// the board's decoder fills the video-port surfaces field by field, and each buffer comes back, in order,
// holding exactly the two fields of its frame as the decoder made them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/capture.h"
#include "hw/capture_source.h"
#include "hw/chip.h"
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

class MmCaptureRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mmtest::BootCaptureRig(); }
  static void TearDownTestSuite() { mmtest::ShutCaptureRig(); }
};

TEST_F(MmCaptureRig, BuffersComeBackInOrderHoldingTheFieldsTheDecoderWrote) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  CrBuffers().clear();
  MM_CONTEXT* mm = nullptr;
  for (sim::nt::vp::Adapter* a : mmtest::CapturePort().adapters()) {
    auto* candidate = static_cast<MM_CONTEXT*>(pMPGetChildMmContext(a->extension()));
    if (candidate && candidate->attached) mm = candidate;
  }
  ASSERT_NE(mm, nullptr);
  sim::hw::Chip& chip = mmtest::CaptureMachine().pc().chip(0);
  ASSERT_NE(chip.capture()->source(), nullptr);

  // The display driver hands the library its buffers, all of them in video memory 8 MB in, below which
  // the desktop lies.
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

  // The capture driver's view: the record by its GUID.
  MM_PRIVATE_INTERFACE_12 record{MM_PRIVATE_INTERFACE_12_SIZE, 0, {}};
  PVOID r = &record;
  vMMQueryPrivateInterface(mm, &MM_GUID_CAPTURE_STREAM, &r);
  ASSERT_EQ(r, &record);
  const auto control = reinterpret_cast<PFN_MM_CAPTURE_STREAM_CONTROL>(record.Word[1]);
  PVOID context = record.Word[0];
  auto call = [&](ULONG request, std::vector<ULONG_PTR> in) {
    MM_CS_OUTPUT out{0xFFFFFFFF, 0};
    control(context, request, in.data(), static_cast<ULONG>(in.size() * sizeof(ULONG_PTR)), &out, sizeof out);
    return out;
  };
  const MM_CS_OUTPUT device = call(MMCS_OPEN_DEVICE, {0, 0, 0});
  ASSERT_EQ(device.result, MMCS_DONE);
  const MM_CS_OUTPUT port = call(MMCS_OPEN_PORT, {device.handle, 0, 0, 0});
  ASSERT_EQ(port.result, MMCS_DONE);

  KS_VIDEOINFOHEADER video{};
  video.AvgTimePerFrame = 333667;
  video.bmiHeader.biWidth = 720;
  video.bmiHeader.biHeight = kCrFrameLines;
  video.bmiHeader.biCompression = mmtest::kYuy2;
  MM_CS_STREAM_HEADER header{device.handle, port.handle, 0, kCrFrameLines - 1, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
  MM_CS_OPEN_STREAM open{&header, 0, 1, kCrFrameLines / 2, 0, 5994, &video, nullptr, CrCompletion, nullptr};
  MM_CS_OUTPUT stream{0xFFFFFFFF, 0};
  control(context, MMCS_OPEN_STREAM, &open, sizeof open, &stream, sizeof stream);
  ASSERT_EQ(stream.result, MMCS_DONE);

  struct Buffer {
    PMDL mdl;
    UCHAR* va;
    ULONG pair[2];
  };
  std::vector<Buffer> buffers(3);
  for (ULONG i = 0; i < buffers.size(); ++i) {
    Buffer& b = buffers[i];
    b.mdl = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), kCrFrameBytes);
    ASSERT_NE(b.mdl, nullptr);
    b.va = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(b.mdl, NormalPagePriority));
    ASSERT_NE(b.va, nullptr);
    std::memset(b.va, 0xEE, kCrFrameBytes);
    ASSERT_EQ(call(MMCS_QUEUE_BUFFER, {stream.handle, i, reinterpret_cast<ULONG_PTR>(b.mdl), 0xB0 + i,
                                       reinterpret_cast<ULONG_PTR>(b.pair)})
                  .result,
              MMCS_DONE);
  }
  ASSERT_EQ(call(MMCS_START, {stream.handle}).result, MMCS_DONE);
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

  EXPECT_EQ(call(MMCS_CLOSE, {stream.handle}).result, MMCS_DONE);
  EXPECT_EQ(chip.peek(596) & 0x10, 0u) << "capture stops with the last stream";
  EXPECT_EQ(call(MMCS_CLOSE, {port.handle}).result, MMCS_DONE);
  EXPECT_EQ(call(MMCS_CLOSE, {device.handle}).result, MMCS_DONE);
  for (Buffer& b : buffers) {
    MmUnmapLockedPages(b.va, b.mdl);
    MmFreePagesFromMdl(b.mdl);
    ExFreePool(b.mdl);
  }
}

// A capture driver on the decoder's child device: it asks the port, through that device object, for the
// adapter's I2C interface, opens the capture bus with the same device object and reads the decoder's id.
TEST_F(MmCaptureRig, ADriverOnTheDecoderChildReadsTheDecoderThroughThePortsI2cInterface) {
  ASSERT_EQ(mmtest::CaptureRigEntry(), STATUS_SUCCESS);
  sim::nt::vp::Adapter* adapter = mmtest::CapturePort().adapters().front();
  ASSERT_EQ(mmtest::CapturePort().enumerate_children(adapter), NO_ERROR);
  PVOID decoderChild = nullptr;
  for (const sim::nt::vp::ChildRecord& c : adapter->children()) {
    const std::u16string id(reinterpret_cast<const char16_t*>(c.descriptor.data()), 8);
    if (id == u"NTzelvrv") decoderChild = adapter->child_device(c.uid);
  }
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
  MM_CONTEXT* mm = nullptr;
  for (sim::nt::vp::Adapter* a : mmtest::CapturePort().adapters()) {
    auto* candidate = static_cast<MM_CONTEXT*>(pMPGetChildMmContext(a->extension()));
    if (candidate && candidate->attached) mm = candidate;
  }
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
  for (ULONG empty : {0u, 2u, 3u}) {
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

}  // namespace

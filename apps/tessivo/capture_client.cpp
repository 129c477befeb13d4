#include "capture_client.h"

#include <algorithm>
#include <cstring>

#include "inc/mm_interfaces.h"
#include "machine/png.h"
#include "win/ke.h"
#include "win/ks.h"
#include "win/mm.h"

namespace tessivo {

namespace {

constexpr ULONG kYuy2 = 'Y' | ('U' << 8) | ('Y' << 16) | (static_cast<ULONG>('2') << 24);
constexpr ULONG kWidth = 720, kLines = 480, kLineBytes = kWidth * 2, kFrameBytes = kLineBytes * kLines;
constexpr LONGLONG kFrameTime = 333667;  // 100-ns units: 29.97 frames a second
// The decoder child's ids (decoder types 2/3, 6, 7).
constexpr ULONG kDecoderUids[] = {0x80000004, 0x80000008, 0x8000000B};

PHYSICAL_ADDRESS Pa(ULONGLONG v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = static_cast<LONGLONG>(v);
  return p;
}

struct Returned {
  ULONG_PTR value;
  ULONG field, polarity;
};
std::vector<Returned>* g_returned = nullptr;  // the stream's completion runs on the kernel's DPC thread
void OnFrame(PVOID, ULONG, ULONG_PTR value, PULONG pair) {
  if (g_returned) g_returned->push_back({value, pair[0], pair[1]});
}

std::uint8_t Clip(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// A YUY2 frame as RGB (studio range).
sim::hw::Image ToImage(const UCHAR* yuy2) {
  sim::hw::Image img;
  img.width = kWidth;
  img.height = kLines;
  img.signal = true;
  img.pixels.resize(std::size_t(kWidth) * kLines);
  for (ULONG y = 0; y < kLines; ++y)
    for (ULONG x = 0; x < kWidth; ++x) {
      const UCHAR* pair = yuy2 + y * kLineBytes + (x / 2) * 4;
      const int c = (x % 2 ? pair[2] : pair[0]) - 16, d = pair[1] - 128, e = pair[3] - 128;
      const std::uint32_t r = Clip((298 * c + 409 * e + 128) >> 8), g = Clip((298 * c - 100 * d - 208 * e + 128) >> 8),
                          b = Clip((298 * c + 516 * d + 128) >> 8);
      img.pixels[std::size_t(y) * kWidth + x] = r << 16 | g << 8 | b;
    }
  return img;
}

}  // namespace

CaptureReport CaptureFrames(sim::nt::vp::VideoPort& port, const std::filesystem::path& dir, unsigned frames) {
  CaptureReport report;
  PVOID child = nullptr;
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    if (a->secondary()) continue;
    port.enumerate_children(a);  // as the system asks for the children once the adapter runs
    for (const sim::nt::vp::ChildRecord& c : a->children())
      if (std::find(std::begin(kDecoderUids), std::end(kDecoderUids), c.uid) != std::end(kDecoderUids))
        child = a->child_device(c.uid);
    if (child) break;
  }
  if (!child) {
    report.note = "no adapter announces a decoder child";
    return report;
  }
  // The library's private records come through the GPIO interface's query routine.
  GPIOINTERFACE gpio{};
  GUID gpioGuid = GUID_GPIO_INTERFACE;
  QUERY_INTERFACE q{&gpioGuid, GPIOINTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&gpio), nullptr};
  GPIO_CONTROL query{};
  query.Command = GPIO_COMMAND_QUERY;
  if (port.query_child_interface(child, &q) != NO_ERROR || !gpio.gpioOpen || gpio.gpioOpen(child, 1, &query) != 0 ||
      !query.PrivateInterface) {
    report.note = "the decoder child offers no GPIO interface";
    return report;
  }
  MM_PRIVATE_INTERFACE_12 record{MM_PRIVATE_INTERFACE_12_SIZE, 0, {}};
  PVOID answer = &record;
  query.PrivateInterface(child, &MM_GUID_CAPTURE_STREAM, &answer);
  if (answer != &record || !record.Word[1]) {
    report.note = "the library offers no capture stream";
    return report;
  }
  const auto control = reinterpret_cast<PFN_MM_CAPTURE_STREAM_CONTROL>(record.Word[1]);
  PVOID context = record.Word[0];
  auto call = [&](ULONG request, std::vector<ULONG_PTR> in) {
    MM_CS_OUTPUT out{MMCS_NOT_SUPPORTED, 0};
    control(context, request, in.data(), static_cast<ULONG>(in.size() * sizeof(ULONG_PTR)), &out, sizeof out);
    return out;
  };

  const MM_CS_OUTPUT device = call(MMCS_OPEN_DEVICE, {0, 0, 0});
  const MM_CS_OUTPUT second = call(MMCS_OPEN_PORT, {device.handle, 0, 0, 0});
  if (device.result != MMCS_DONE || second.result != MMCS_DONE) {
    report.note = "the capture device did not open (result " + std::to_string(device.result) + ", " +
                  std::to_string(second.result) + ")";
    return report;
  }
  KS_VIDEOINFOHEADER video{};
  video.AvgTimePerFrame = kFrameTime;
  video.bmiHeader.biWidth = kWidth;
  video.bmiHeader.biHeight = kLines;
  video.bmiHeader.biCompression = kYuy2;
  MM_CS_STREAM_HEADER header{device.handle, second.handle, 0, kLines - 1, {}, MMCS_STREAM_VIDEO | MMCS_STREAM_NO_START};
  MM_CS_OPEN_STREAM open{&header, 0, 1, kLines / 2, 0, 5994, &video, nullptr, OnFrame, nullptr};
  MM_CS_OUTPUT stream{MMCS_NOT_SUPPORTED, 0};
  control(context, MMCS_OPEN_STREAM, &open, sizeof open, &stream, sizeof stream);

  struct Buffer {
    PMDL mdl = nullptr;
    UCHAR* va = nullptr;
    ULONG pair[2] = {};
  };
  std::vector<Buffer> buffers(frames);
  std::vector<Returned> returned;
  g_returned = &returned;
  ULONG started = MMCS_NOT_SUPPORTED;
  if (stream.result == MMCS_DONE) {
    for (unsigned i = 0; i < frames; ++i) {
      Buffer& b = buffers[i];
      b.mdl = MmAllocatePagesForMdl(Pa(0), Pa(0xFFFFFFFF), Pa(0), kFrameBytes);
      b.va = b.mdl ? static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(b.mdl, NormalPagePriority)) : nullptr;
      if (b.va)
        call(MMCS_QUEUE_BUFFER, {stream.handle, i, reinterpret_cast<ULONG_PTR>(b.mdl), i,
                                 reinterpret_cast<ULONG_PTR>(b.pair)});
    }
    started = call(MMCS_START, {stream.handle}).result;
    if (started == MMCS_DONE) {
      // Two fields a frame, and one more frame's time for the last transfer.
      LARGE_INTEGER wait;
      wait.QuadPart = -static_cast<LONGLONG>(frames + 1) * kFrameTime;
      KeDelayExecutionThread(KernelMode, FALSE, &wait);
      KeFlushQueuedDpcs();
    }
    call(MMCS_CLOSE, {stream.handle});  // returns what is still queued
  }
  call(MMCS_CLOSE, {second.handle});
  call(MMCS_CLOSE, {device.handle});
  g_returned = nullptr;

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  for (const Returned& r : returned) {
    if (r.field == 0 || r.value >= buffers.size() || !buffers[r.value].va) continue;  // returned unused
    const std::filesystem::path file = dir / ("capture-" + std::to_string(report.files.size() + 1) + ".png");
    std::string error;
    if (sim::machine::WritePng(file, ToImage(buffers[r.value].va), &error))
      report.files.push_back(file.string() + " (field " + std::to_string(r.field) + ", polarity " +
                             std::to_string(r.polarity) + ")");
  }
  for (Buffer& b : buffers) {
    if (b.va) MmUnmapLockedPages(b.va, b.mdl);
    if (b.mdl) {
      MmFreePagesFromMdl(b.mdl);
      ExFreePool(b.mdl);
    }
  }
  if (report.files.empty())
    report.note = stream.result != MMCS_DONE ? "the stream did not open (result " + std::to_string(stream.result) + ")"
                  : started != MMCS_DONE     ? "the video port did not start (result " + std::to_string(started) + ")"
                                             : "no frame came back";
  return report;
}

std::string FormatCaptureReport(const CaptureReport& report) {
  std::string out = "\nCapture (a capture driver on the decoder's child, through the library's capture stream)\n";
  if (!report.note.empty()) return out + "  nothing captured: " + report.note + "\n";
  for (const std::string& f : report.files) out += "  " + f + "\n";
  return out;
}

}  // namespace tessivo

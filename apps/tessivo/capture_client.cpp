#include "capture_client.h"

#include <algorithm>
#include <cstring>

#include "gdi/dx_kernel.h"
#include "hw/capture_source.h"
#include "inc/mm_interfaces.h"
#include "machine/png.h"
#include "mp_ioctl.h"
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

// The capture port as the library's stream left it: its video buffers (card addresses), the line
// distance, the field's lines and columns, the control word.
struct PortLayout {
  ULONG buffer[2] = {};
  ULONG pitch = 0, lines = 0, columns = 0;
};
using Source = sim::hw::CaptureSource;
constexpr ULONG kFrameBufferLocation = 82;  // bits 0-15: the frame buffer's card address >> 16
constexpr ULONG kControlTwoBuffers = 0x80;  // register 598 bits 7-8: buffers used - 1
constexpr ULONG kFields = 4;                // fields the client watches before it reads the port's state
constexpr ULONG kMovedLines = 20;           // lines of a field it moves into its own memory

// The window the engine's video-port code hands the library (as MMREQ_VIDEOPORT_WINDOW through the miniport):
// window flags, video and VBI surface counts, mode flags (the buffers whose fields interrupt).
bool SendWindow(sim::nt::vp::VideoPort& port, sim::nt::vp::Adapter* adapter, ULONG flags, ULONG videoCount,
                ULONG mode) {
  ULONG in[8] = {0, 0, flags, videoCount, 0, 0, 0, mode};
  MM_PRIVATE_REQUEST r{MMREQ_VIDEOPORT_WINDOW, sizeof in, in, 0, nullptr};
  ULONG returned = 0;
  return port.device_io_control(adapter, IOCTL_MP_MM_REQUEST, &r, sizeof r, nullptr, 0, &returned) == NO_ERROR;
}

void Wait(ULONG fields) {
  LARGE_INTEGER wait;
  wait.QuadPart = -static_cast<LONGLONG>(fields * Source::kNtscFieldNs / 100);
  KeDelayExecutionThread(KernelMode, FALSE, &wait);
  KeFlushQueuedDpcs();
}

// A kernel client of the DirectDraw kernel interface on the port's two surfaces: the engine's video-port
// code turns capture on into them with one buffer each and tells the library the window; the client
// enables its interrupts, watches a few fields, reads polarity and autoflip position, flips buffer 0 to
// the second surface and back, and moves lines of the second surface into its own memory.
DirectDrawClientReport RunDirectDrawClient(sim::nt::vp::VideoPort& port, sim::nt::vp::Adapter* adapter,
                                           const VideoPortRegisters& regs, const PortLayout& layout) {
  DirectDrawClientReport out;
  const ULONG base = (regs.read(kFrameBufferLocation) & 0xFFFF) << 16;
  const ULONG first = layout.lines & 0xFFF, last = (layout.lines >> 16) & 0xFFF;
  const ULONG lineBytes = layout.columns >> 16, pitch = layout.pitch & 0xFFF;
  if (layout.buffer[0] < base || layout.buffer[1] < base || layout.buffer[0] == layout.buffer[1] || last < first ||
      lineBytes != kLineBytes || pitch < lineBytes) {
    out.note = "the stream left no two-buffer video port";
    return out;
  }
  std::string why;
  auto dx = sim::gdi::DxKernel::Open(
      [&](const GUID& type, USHORT size, USHORT version, PVOID record) -> LONG {
        QUERY_INTERFACE q{&type, size, version, static_cast<PINTERFACE>(record), nullptr};
        return port.query_interface(adapter, &q);
      },
      &why);
  if (!dx) {
    out.note = why;
    return out;
  }
  out.routines = DXAPI_ROUTINES;
  // The video port: both buffers, their fields interrupting; the window: video capture, hardware autoflip
  // over two surfaces.
  DX_SURFACE_DATA surface[2]{};
  for (ULONG i = 0; i < 2; ++i) {
    surface[i].surfaceOffset = layout.buffer[i] - base;
    surface[i].width = kWidth;
    surface[i].height = last - first + 1;
    surface[i].pitch = static_cast<LONG>(pitch);
    surface[i].bitCount = 16;
    regs.write(Source::kVideoBuffer[i], layout.buffer[i]);
  }
  regs.write(Source::kPitch, layout.pitch);
  regs.write(Source::kVideoLines, layout.lines);
  regs.write(Source::kVideoColumns, layout.columns);
  const ULONG control = regs.read(Source::kControl), enable = regs.read(Source::kEnable);
  regs.write(Source::kControl, (control & ~0x2180u) | Source::kControlVideo | kControlTwoBuffers);
  regs.write(Source::kEnable, enable | Source::kEnableCapture);
  SendWindow(port, adapter, 0x1 | 0x10 | 0x100000, 2, 0x1 | 0x100);

  out.irq_enabled = dx->enable_irq(DDIRQ_DISPLAY_VSYNC | DDIRQ_VPORT0_VSYNC | DDIRQ_BUSMASTER);
  Wait(kFields);
  DX_VIDEOPORT_DATA vp{};
  vp.height = surface[0].height;
  out.polarity = dx->polarity(vp);
  out.autoflip = dx->current_autoflip(vp);
  // Buffer 0 now fills the second surface too; then the client moves lines of a field that landed there.
  if (dx->flip_video_port(vp, surface[0], surface[1], DX_FLIP_VIDEO)) {
    out.flip_register = regs.read(Source::kVideoBuffer[0]);
    Wait(2);
    out.flipped = out.flip_register == layout.buffer[1] &&
                  dx->flip_video_port(vp, surface[1], surface[0], DX_FLIP_VIDEO) &&
                  regs.read(Source::kVideoBuffer[0]) == layout.buffer[0];
  }
  if (const auto started = dx->transfer(surface[1], 0, kMovedLines - 1)) {
    Wait(1);
    const std::vector<ULONG_PTR> done = dx->collect();
    out.transferred = std::find(done.begin(), done.end(), started->id) != done.end() && !dx->failed(started->id);
    if (const auto bytes = dx->bytes(started->id); bytes && bytes->size() == kMovedLines * kLineBytes) {
      out.lines_moved = kMovedLines;
      // The bars run top to bottom: every line above the moving box is the same.
      std::vector<UCHAR> want(kLineBytes);
      Source::VideoLine(false, 0, 0, 0, kLineBytes, want.data());
      for (ULONG row = 0; row < kMovedLines; ++row)
        if (std::memcmp(bytes->data() + row * kLineBytes, want.data(), kLineBytes) == 0) out.lines_matching++;
    }
    dx->release(started->id);
  }
  dx->enable_irq(0);
  for (ULONG bits : dx->events()) {
    if (bits & DDIRQ_DISPLAY_VSYNC) out.vsyncs++;
    if (bits & DDIRQ_VPORT0_VSYNC) out.port_fields++;
    if (bits & DDIRQ_BUSMASTER) out.bus_master++;
  }
  dx.reset();
  // The port goes off again, as the stream's close left it.
  regs.write(Source::kEnable, enable);
  regs.write(Source::kControl, control);
  SendWindow(port, adapter, 0, 0, 0);
  return out;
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

CaptureReport CaptureFrames(sim::nt::vp::VideoPort& port, const std::filesystem::path& dir, unsigned frames,
                            const VideoPortRegisters* registers) {
  CaptureReport report;
  report.directdraw.note = registers ? "the stream did not run" : "not asked for";
  PVOID child = nullptr;
  sim::nt::vp::Adapter* adapter = nullptr;
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    if (a->secondary()) continue;
    port.enumerate_children(a);  // as the system asks for the children once the adapter runs
    for (const sim::nt::vp::ChildRecord& c : a->children())
      if (std::find(std::begin(kDecoderUids), std::end(kDecoderUids), c.uid) != std::end(kDecoderUids))
        child = a->child_device(c.uid), adapter = a;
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
  std::optional<PortLayout> layout;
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
      if (registers)
        layout = PortLayout{{registers->read(Source::kVideoBuffer[0]), registers->read(Source::kVideoBuffer[1])},
                            registers->read(Source::kPitch), registers->read(Source::kVideoLines),
                            registers->read(Source::kVideoColumns)};
    }
    call(MMCS_CLOSE, {stream.handle});  // returns what is still queued
  }
  call(MMCS_CLOSE, {second.handle});
  call(MMCS_CLOSE, {device.handle});
  g_returned = nullptr;
  if (layout) report.directdraw = RunDirectDrawClient(port, adapter, *registers, *layout);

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
  if (!report.note.empty()) out += "  nothing captured: " + report.note + "\n";
  for (const std::string& f : report.files) out += "  " + f + "\n";
  const DirectDrawClientReport& d = report.directdraw;
  out += "DirectDraw kernel interface (a kernel client through the video port's GUID_DxApi query)\n";
  if (!d.note.empty()) return out + "  not run: " + d.note + "\n";
  auto index = [](ULONG i) { return i == 0xFFFFFFFF ? std::string("none") : std::to_string(i); };
  char line[192];
  std::snprintf(line, sizeof line, "  %lu routines; interrupts (display and video-port vertical sync, bus master) %s\n",
                static_cast<unsigned long>(d.routines), d.irq_enabled ? "enabled" : "refused");
  out += line;
  out += "  polarity " + (d.polarity ? std::to_string(*d.polarity) : std::string("refused")) + "; autoflip " +
         (d.autoflip ? "video surface " + index(d.autoflip->surfaceIndex) + ", VBI surface " +
                           index(d.autoflip->vbiSurfaceIndex)
                     : std::string("refused")) +
         "\n";
  std::snprintf(line, sizeof line, "  video-port flip of buffer 0 to the second surface (0x%08lX) and back: %s\n",
                static_cast<unsigned long>(d.flip_register), d.flipped ? "done" : "refused");
  out += line;
  std::snprintf(line, sizeof line,
                "  DxTransfer of %lu lines, DxGetTransferStatus: %s; %lu of them match the decoder's colour bars\n",
                static_cast<unsigned long>(d.lines_moved), d.transferred ? "finished" : "not finished",
                static_cast<unsigned long>(d.lines_matching));
  out += line;
  std::snprintf(line, sizeof line, "  callback events: %lu display vertical sync, %lu video-port field, %lu bus master\n",
                static_cast<unsigned long>(d.vsyncs), static_cast<unsigned long>(d.port_fields),
                static_cast<unsigned long>(d.bus_master));
  return out + line;
}

}  // namespace tessivo

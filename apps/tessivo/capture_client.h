// The demo's capture client: what a capture driver on the decoder's child device does with the
// multimedia library's capture stream, with the captured frames written as PNG.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nt/videoport/video_port.h"
#include "win/dxapi.h"

namespace tessivo {

// The chip's registers (dword indexes) as the engine's DirectDraw video-port code programs the capture port
// for a kernel client (the display drivers bring no video-port code of their own).
struct VideoPortRegisters {
  std::function<ULONG(ULONG)> read;
  std::function<void(ULONG, ULONG)> write;
};

// A kernel-mode client of the miniport's DirectDraw kernel interface on the port the stream used.
struct DirectDrawClientReport {
  std::string note;               // why it did not run ("" when it did)
  ULONG routines = 0;             // routines the interface offers
  bool irq_enabled = false;       // DxEnableIrq took display and video-port vertical sync and bus master
  std::optional<ULONG> polarity;  // DxGetPolarity
  std::optional<DX_AUTOFLIP_OUT> autoflip;  // DxGetCurrentAutoflip
  bool flipped = false;           // DxFlipVideoPort moved buffer 0 to the second surface (and back)
  ULONG flip_register = 0;        // buffer 0's card address after the flip
  bool transferred = false;       // DxTransfer answered DX_OK and DxGetTransferStatus handed its id back
  ULONG lines_moved = 0, lines_matching = 0;  // lines moved, and those equal to the decoder's colour bars
  ULONG vsyncs = 0, port_fields = 0, bus_master = 0;  // callback events by kind
};

struct CaptureReport {
  std::vector<std::string> files;  // one PNG per frame that came back, in order
  std::string note;                // why nothing was captured ("" when frames came back)
  DirectDrawClientReport directdraw;
};

// Takes the library's capture-stream record through the GPIO interface of the decoder's child device,
// opens a stream of 720 x 480 YUY2 frames (two fields each), queues `frames` buffers, lets them fill
// and writes each as `dir`/capture-N.png. Then, with `registers`, a kernel client takes the DirectDraw kernel
// interface (GUID_DxApi) through the video port and follows the port the stream left: interrupts, field
// polarity and autoflip position, a video-port flip, and lines of a field moved into its own memory.
CaptureReport CaptureFrames(sim::nt::vp::VideoPort& port, const std::filesystem::path& dir, unsigned frames,
                            const VideoPortRegisters* registers = nullptr);

std::string FormatCaptureReport(const CaptureReport& report);

}  // namespace tessivo

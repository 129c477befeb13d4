// The demo's capture client: what a capture driver on the decoder's child device does with the
// multimedia library's capture stream, with the captured frames written as PNG.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "nt/videoport/video_port.h"

namespace tessivo {

struct CaptureReport {
  std::vector<std::string> files;  // one PNG per frame that came back, in order
  std::string note;                // why nothing was captured ("" when frames came back)
};

// Takes the library's capture-stream record through the GPIO interface of the decoder's child device,
// opens a stream of 720 x 480 YUY2 frames (two fields each), queues `frames` buffers, lets them fill
// and writes each as `dir`/capture-N.png.
CaptureReport CaptureFrames(sim::nt::vp::VideoPort& port, const std::filesystem::path& dir, unsigned frames);

std::string FormatCaptureReport(const CaptureReport& report);

}  // namespace tessivo

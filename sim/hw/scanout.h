// Scan-out: what a monitor shows, rendered from the controller that drives its output (timing, enable,
// pixel format, display start, pitch, tiling, palette and gamma, hardware cursor) and the chip's frame
// buffer. A surface is fetched in the layout its registers name (138/202 bits 15 and 13 for the first
// surfaces, 165 bits 12-13 for controller 0's second); where its bytes were written in another layout
// (the memory's record, hw/memory_layout.h) the monitor shows them as that layout placed them: scrambled
// by tiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

class Chip;

// What a monitor makes of its input.
enum class Judgement {
  Picture,     // it shows the controller's picture
  NoSignal,    // nothing it can lock to: controller off, no pixel clock, no sync or sync inside the picture
  OutOfRange,  // a signal outside what it can show (line rate, refresh, clock, or a panel's native size)
};
const char* to_string(Judgement j);

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row after row
  bool signal = false;                // false: the monitor shows no picture (controller off, unplugged)
  Judgement judgement = Judgement::NoSignal;
  std::string reason;  // why a monitor shows no picture ("" with a picture, but for a TV's lost colour)
  std::uint32_t cut_rows = 0;  // rows the display fetch could not fill within the memory bandwidth
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};

// Pixel-format codes of register 20/254 bits 8-11.
namespace pixfmt {
constexpr std::uint32_t k4 = 1, k8 = 2, k555 = 3, k565 = 4, k24 = 5, k32 = 6, k555b = 7;
std::uint32_t bytes_per_pixel(std::uint32_t code);  // 0 for 4 bpp and unknown codes
}  // namespace pixfmt

// The controller that drives an output, by the routing bits of the chip's registers.
unsigned SourceController(Chip& chip, Output output);
// How a controller's fetch reads the frame buffer: in the layout its registers name (what the monitor
// shows), or in the layout recorded where its picture starts (the picture the drawing made, to compare
// with).
enum class Fetch { AsTold, AsWritten };
// One controller's picture.
Image RenderController(Chip& chip, unsigned controller, Fetch fetch = Fetch::AsTold);
// The range a monitor accepts, from its EDID's range-limits descriptor (absent: any).
struct MonitorRange {
  bool present = false;
  std::uint32_t vmin_hz = 0, vmax_hz = 0, hmin_khz = 0, hmax_khz = 0, max_clock_mhz = 0;
};
MonitorRange RangeFromEdid(const std::vector<std::uint8_t>& edid);
// What the monitor on an output shows: nothing when nothing is plugged in; a black screen saying "NO
// SIGNAL" or "OUT OF RANGE" when its input is not one it can show (a panel refuses more than its native
// size); else the controller's picture, with the part of each row cut that the display fetch could not
// get within the memory bandwidth.
Image RenderOutput(Chip& chip, Output output);

}  // namespace sim::hw

// Scan-out: what a monitor shows, rendered from the controller that drives its output (timing, enable,
// pixel format, display start, pitch, palette and gamma, hardware cursor) and the chip's frame buffer.
#pragma once

#include <cstdint>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

class Chip;

struct Image {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row after row
  bool signal = false;                // false: the monitor shows no picture (controller off, unplugged)
  std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[std::size_t(y) * width + x]; }
};

// Pixel-format codes of register 20/254 bits 8-11.
namespace pixfmt {
constexpr std::uint32_t k4 = 1, k8 = 2, k555 = 3, k565 = 4, k24 = 5, k32 = 6, k555b = 7;
std::uint32_t bytes_per_pixel(std::uint32_t code);  // 0 for 4 bpp and unknown codes
}  // namespace pixfmt

// The controller that drives an output, by the routing bits of the chip's registers.
unsigned SourceController(Chip& chip, Output output);
// One controller's picture.
Image RenderController(Chip& chip, unsigned controller);
// What the monitor on an output shows (no signal when nothing is plugged in or its controller is off).
Image RenderOutput(Chip& chip, Output output);

}  // namespace sim::hw

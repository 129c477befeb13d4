// The demo's test picture: a monitor's preferred mode programmed through the chip's registers (timing,
// pixel PLL with its update latch, routing, format, start, pitch, enable) and a test pattern drawn
// into the frame buffer.
#pragma once

#include <cstdint>
#include <functional>

#include "hw/chip.h"

namespace sim::machine {

struct PatternResult {
  unsigned controller = 0;
  std::uint32_t width = 0, height = 0, pitch = 0, base = 0;
  bool pll_settled = false;
};

// Shows the pattern on the monitor of `output` through `controller`; false when the chip lacks either.
// `tick` is called between polls of the PLL latch (what the platform's register accessor does to time).
bool ShowTestPattern(hw::Chip& chip, hw::Output output, unsigned controller, std::uint32_t tint, PatternResult* out,
                     const std::function<void()>& tick = {});

}  // namespace sim::machine

// The demo's test picture: a monitor's preferred mode programmed through the chip's registers (timing,
// pixel PLL with its update latch, routing, format, start, pitch, enable) and a test pattern drawn
// into the frame buffer, by the CPU or by the chip's own engines through a ring.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "hw/chip.h"
#include "machine/ring_writer.h"

namespace sim::machine {

// The chip's command processor started on a ring of its own in the top 256 KB of the frame buffer
// (with a placeholder microcode image: the command processor runs any complete one), for drawing the
// pattern through the chip's engines. Frames must end below reserved_from().
class PatternRing {
 public:
  // `tick` lets virtual time pass while a wait polls the chip. Null when the frame buffer is too small.
  static std::unique_ptr<PatternRing> Start(hw::Chip& chip, std::function<void()> tick);
  bool submit(std::span<const std::uint32_t> packet) { return writer_.submit(packet); }
  bool wait_idle() { return writer_.wait_idle(); }
  std::uint64_t reserved_from() const { return reserved_from_; }
  hw::Chip& chip() { return chip_; }

 private:
  PatternRing(hw::Chip& chip, RingWriter writer, std::uint64_t reserved_from)
      : chip_(chip), writer_(std::move(writer)), reserved_from_(reserved_from) {}
  hw::Chip& chip_;
  RingWriter writer_;
  std::uint64_t reserved_from_;
};

struct PatternResult {
  unsigned controller = 0;
  std::uint32_t width = 0, height = 0, pitch = 0, base = 0;
  bool pll_settled = false;
};

// Shows the pattern on the monitor of `output` through `controller`; false when the chip lacks either.
// `tick` is called between polls of the PLL latch (what the platform's register accessor does to time).
// With `ring` the chip's engines draw it (fills, a host-data row copied down, glyphs, a 3D copy): the
// same pixels as the CPU's.
bool ShowTestPattern(hw::Chip& chip, hw::Output output, unsigned controller, std::uint32_t tint, PatternResult* out,
                     const std::function<void()>& tick = {}, PatternRing* ring = nullptr);

}  // namespace sim::machine

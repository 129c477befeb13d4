// The part of the chip's 3D engine the display drivers use: rectangles drawn from immediate vertices
// (0x25, 0x29, 0x35; the layout told by the payload length, packets.h), textured or with vertex colours,
// copied or blended into a render target.
//
// A pixel is drawn when its centre lies inside the rectangle the three vertices span, inside the scissor
// (1846/1847, inclusive) and inside the target (1809). A textured pixel takes the texel under its centre
// mapped through the vertices (nearest; clamped to the texture's size, 1857); a coloured one the vertex
// colours interpolated at its centre (halves up). Whole-number vertices map exactly.
//
// Blending (the source channel s, the target channel d, on the target's scale: an 8-bit field as it is,
// a narrower one in place shifted up until its lowest bit is worth 8, R half its step times 255):
//   1806 bit 5 with 3008 = 0x1298B, premultiplied:  s + (d (255 - a) + R) / 255
//   1806 bit 5 with 3008 = 0x30002D4C, text:        (d (255 - a) + s a + R) / 255
//   else 1807 bit 0, constant alpha A = 1818 >> 24: (d (255 - A) + s A + R) / 255
//   else a copy.
// Results are clamped to the field. A 32-bpp texel gives its channels and its alpha byte; a 16-bpp texel
// is taken in the target's values, opaque. A 32-bpp target blends its alpha byte as a channel. The
// second texture (1819-1824, 1859-1860) the drivers point at the target is recorded, not read: the
// target is read directly.
#pragma once

#include <cstdint>
#include <span>

#include "hw/engine/cp.h"
#include "hw/engine/engine2d.h"

namespace sim::hw {

class CardSpace;
class Chip;

class Engine3d : public PacketEngine {
 public:
  Engine3d(Chip& chip, CardSpace& card);
  std::uint64_t run(std::uint8_t opcode, std::span<const std::uint32_t> payload) override;
  EngineCounters counters() const;  // takes the chip's lock

 private:
  std::uint64_t draw(std::uint8_t opcode, std::span<const std::uint32_t> payload);
  void fault(EngineFault f) { ++counters_.faults[std::size_t(f)]; }

  Chip& chip_;
  CardSpace& card_;
  EngineCounters counters_;
};

}  // namespace sim::hw

// The chip's 2D engine: the drawing packets the command processor hands it (packets.h), run on surfaces
// of the card address space with the rules of the engine stand-in's renderer (sim/gdi/RENDERING.md),
// written apart so that the two can be compared pixel for pixel.
//
// Packets: 0x9A fills, 0x9B and 0x92 copies (as memmove for any overlap), 0x94 host data (colour, 1-bpp
// opaque or transparent, 8-bit indices through the colour table of 0x2C; a zero size only loads state)
// and 0x19 continuing it, 0x9C the colour-keyed copy, 0x95 polylines and 0x15 segment pairs (each segment
// without its last pixel), 0x98 spans and 0x1D continuing them, 0x1E the scissor.
//
// Clipping: a packet with a clip pair draws inside it and sets the scissor S (registers 1467/1468) to
// it; 0x1E sets S; a packet without a pair draws inside the default scissor (1466); the continuation
// packets 0x19, 0x1D and 0x15 draw inside S. A span fill without a clip pair sets S to the default
// scissor, so its spans are not cut by a scissor that clipped text left behind. Nothing is drawn outside
// the coordinate range 0..8191 or beyond a row of the destination's pitch.
//
// Bad input (an unknown format, brush or source kind, pitch 0, a payload shorter than its dwords, a data
// count past the payload or short of the rows, an empty or negative size, a rectangle past 8191, a
// continuation without its opening packet) is counted; the packet, or what of it cannot be drawn, is
// skipped, and nothing is written outside the destination rectangle and the clip. A packet whose pixels
// meet card addresses no window maps is counted too (those read as zeros and take no write).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hw/engine/cp.h"
#include "hw/engine/surface.h"

namespace sim::hw {

class CardSpace;
class Chip;

enum class EngineFault : std::uint8_t {
  Format,        // a format the engine does not draw
  Pitch,         // a surface of pitch 0
  BrushKind,     // bits 4-7 of the control word
  SourceKind,    // host data of an unknown kind or packing
  ShortPayload,  // fewer dwords than the control word and the opcode announce
  DataCount,     // a data count past the payload, or short of the rows (whole rows drawn)
  Size,          // a width or height of 0 or below
  Range,         // a rectangle or point past the coordinate range (clipped)
  NoState,       // a continuation packet without its opening packet
  Vertex,        // 3D: a vertex that is not a number, or three that span no rectangle
  Texture,       // 3D: a texture or target the subset does not read
  Address,       // pixels at card addresses no window maps (read as zeros, not written)
  Count
};
std::string_view to_string(EngineFault f);

struct EngineCounters {
  std::uint64_t packets = 0, pixels = 0;
  std::array<std::uint64_t, std::size_t(EngineFault::Count)> faults{};
  std::uint64_t fault(EngineFault f) const { return faults[std::size_t(f)]; }
  std::uint64_t all_faults() const;
};

class Engine2d : public PacketEngine {
 public:
  Engine2d(Chip& chip, CardSpace& card);
  // Runs one packet under the chip's lock; answers the pixels it touched.
  std::uint64_t run(std::uint8_t opcode, std::span<const std::uint32_t> payload) override;
  void power_on();                  // the colour table, the continuation state and the scissors at reset
  EngineCounters counters() const;  // takes the chip's lock

  // What one packet decodes to (public for the packet tests).
  struct Brush {
    std::uint8_t kind = 0xF;
    std::uint32_t colour = 0;                // solid
    // 8 x 8, row by row (mono: foreground and background values); set, and read, for pattern kinds only.
    std::array<std::uint32_t, 64> pixels;
    std::uint32_t ox = 0, oy = 0;
    std::uint32_t at(std::int32_t x, std::int32_t y) const {
      return kind == 0xD || kind == 0xF
                 ? colour
                 : pixels[std::size_t((y + std::int32_t(oy)) & 7) * 8 + std::size_t((x + std::int32_t(ox)) & 7)];
    }
  };

 private:
  struct Head;  // the decoded control word and the dwords it announces
  bool decode(std::span<const std::uint32_t> p, Head* h);
  bool surface(std::uint32_t pitch_offset, std::uint8_t format, Surface* out);
  Rect scissor_of(const Head& h) const;
  Rect scissor() const;  // S
  void set_scissor(std::uint32_t top_left, std::uint32_t bottom_right);
  Rect checked(Rect r);  // counts a rectangle past the coordinate range
  void fault(EngineFault f, std::uint32_t value);

  std::uint64_t fill(std::span<const std::uint32_t> p);
  std::uint64_t copy(std::span<const std::uint32_t> p);
  std::uint64_t keyed_copy(std::span<const std::uint32_t> p);
  std::uint64_t host_data(std::span<const std::uint32_t> p);
  std::uint64_t host_more(std::span<const std::uint32_t> p);
  std::uint64_t host_rect(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                          std::span<const std::uint32_t> data, const Rect& clip);
  std::uint64_t polyline(std::span<const std::uint32_t> p);
  std::uint64_t segments(std::span<const std::uint32_t> p);
  std::uint64_t line(std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1, const Rect& clip);
  std::uint64_t spans(std::span<const std::uint32_t> p);
  std::uint64_t span_more(std::span<const std::uint32_t> p);
  std::uint64_t span(std::uint32_t y_word, std::uint32_t x_word, const Rect& clip);
  std::uint64_t colour_table(std::span<const std::uint32_t> p);
  std::uint64_t set_scissor_packet(std::span<const std::uint32_t> p);

  Chip& chip_;
  CardSpace& card_;
  EngineCounters counters_;
  std::array<std::uint32_t, 256> table_{};

  // What a continuation packet continues.
  struct Open {
    bool valid = false;
    std::uint32_t control = 0;
    Surface dst;
    Brush brush;
    std::uint32_t fg = 0, bg = 0;  // host data; the line colour is the solid brush
  };
  Open host_, span_, line_;
};

}  // namespace sim::hw

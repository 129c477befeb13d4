// How the bytes of the frame buffer are laid out. The model keeps every surface linear for the CPU and
// the engines (a tiled surface reads and writes like a linear one of the same pitch); what it records
// instead is, per address range, the tiled layout its last writer used, so that the display fetch can
// judge the layout it is told against the one the bytes are in.
//
// Layout codes (the same two bits everywhere the chip takes one): 0 linear; 1 macro tiles of 256 bytes
// by 8 lines; 2 micro tiles of 32 bytes by 16 lines; 3 macro tiles of 256 bytes by 16 lines. In a tiled
// layout the bytes of one tile follow each other line by line, the tiles of a tile row follow each
// other, and a tile row holds ceil(pitch / tile width) tiles:
//   offset(xb, y) = (y / F) x R x E x F + (xb / E) x E x F + (y mod F) x E + xb mod E
// (E tile width in bytes, F tile lines, R tiles per tile row, xb the byte column). Code 1 is the layout
// the display driver's start-address computation assumes.
//
// Writers: the 2D engine by the tiling bits of its destination's pitch-offset word (bits 30-31; family
// 50: bit 31, code 1), the 3D subset by its target pitch's bit 16 (code 1); the CPU through a surface
// register, whose range takes the register's layout when the register is programmed (the CPU's own
// accesses are not seen one by one). An engine write that names no tiling makes linear again only the
// rows it rewrites whole (column 0 to the pitch); a narrower one into a tiled range, and the other
// writers (the CPU without a register, the copy and bus-master engines, capture), change nothing here.
#pragma once

#include <cstdint>
#include <map>

namespace sim::hw {

namespace layout {
constexpr std::uint8_t kLinear = 0, kCodes = 4;
struct Tile {
  std::uint32_t width = 1, lines = 1;  // bytes, lines; linear: one byte by one line
};
Tile TileOf(std::uint8_t code);
// Bytes of one tile row (linear: one line) of a surface of `pitch` bytes.
std::uint64_t TileRowBytes(std::uint8_t code, std::uint32_t pitch);
// Where byte column `xb` of line `y` lies from the surface's start, and back. A position past the pitch
// (the padding of a tile row whose pitch is no whole number of tiles) comes back with xb >= pitch.
std::uint64_t Offset(std::uint8_t code, std::uint32_t pitch, std::uint64_t xb, std::uint64_t y);
void Position(std::uint8_t code, std::uint32_t pitch, std::uint64_t offset, std::uint64_t* xb, std::uint64_t* y);
}  // namespace layout

class MemoryLayout {
 public:
  // Who laid out a range: its layout, the frame-buffer offset of its surface's start and its pitch.
  struct Writer {
    std::uint8_t code = layout::kLinear;
    std::uint64_t base = 0;
    std::uint32_t pitch = 0;
  };
  struct Run {
    std::uint64_t end = 0;  // exclusive end of the run that holds the asked offset
    Writer writer;          // linear: nothing recorded there
  };

  // [begin, end) now holds what `w` wrote; a linear writer forgets what was recorded there.
  void record(std::uint64_t begin, std::uint64_t end, const Writer& w);
  // The run holding `offset` (a linear run ends where the next recorded range begins).
  Run at(std::uint64_t offset) const;
  // True when some recorded range meets [begin, end).
  bool any_in(std::uint64_t begin, std::uint64_t end) const;
  bool empty() const { return ranges_.empty(); }
  void clear() { ranges_.clear(); }

 private:
  struct Range {
    std::uint64_t end;
    Writer writer;
  };
  std::map<std::uint64_t, Range> ranges_;  // by start; never overlapping
};

}  // namespace sim::hw

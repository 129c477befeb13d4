// What the 2D engine and the 3D subset share: surfaces in the card address space, rectangles, and blocks
// of pixels read from a surface and written back row by row (through the card address space, so an
// address no window maps reads as zeros and takes no write).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim::hw {

class CardSpace;

// Half-open: x0 <= x < x1, y0 <= y < y1.
struct Rect {
  std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t(x1 - x0) * (y1 - y0); }
  Rect operator&(const Rect& o) const {
    return {std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  }
  Rect moved(std::int32_t dx, std::int32_t dy) const { return {x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
};

// Runs `f` over `r` in bands of rows (so a large rectangle never needs all its pixels at once), top
// down, or bottom up.
template <class F>
void Bands(const Rect& r, bool bottom_up, F&& f) {
  constexpr std::int32_t kRows = 128;
  if (r.empty()) return;
  if (bottom_up) {
    for (std::int32_t y = r.y1; y > r.y0; y -= kRows) f(Rect{r.x0, std::max(y - kRows, r.y0), r.x1, y});
  } else {
    for (std::int32_t y = r.y0; y < r.y1; y += kRows) f(Rect{r.x0, y, r.x1, std::min(y + kRows, r.y1)});
  }
}

// The coordinate range every engine keeps to: 13 bits.
constexpr std::int32_t kCoordinateLimit = 8192;

struct Surface {
  std::uint32_t card = 0;   // address of pixel (0, 0)
  std::uint32_t pitch = 0;  // bytes
  std::uint8_t format = 0;  // 2, 3, 4, 6
  unsigned bpp = 0;         // bytes per pixel
  std::uint8_t tiling = 0;  // the layout its writes record (hw/memory_layout.h); read and written linearly
  // The pixels a row holds (never more than the coordinate range): the engine never wraps into the next row.
  Rect bounds() const {
    return {0, 0, std::int32_t(std::min<std::uint32_t>(pitch / std::max(bpp, 1u), kCoordinateLimit)), kCoordinateLimit};
  }
  // The bits a pixel value has in memory (1-5-5-5 keeps its top bit).
  std::uint32_t mask() const { return bpp == 4 ? 0xFFFFFFFFu : bpp == 2 ? 0xFFFFu : 0xFFu; }
};

// The engines' access to surfaces, under the chip's lock (the command processor runs them there).

// One pixel (for lines, whose bounding box may be far larger than the pixels they light).
std::uint32_t ReadPixel(CardSpace& card, const Surface& s, std::int32_t x, std::int32_t y);
void WritePixel(CardSpace& card, const Surface& s, std::int32_t x, std::int32_t y, std::uint32_t v);

// The rows of `r` (inside the surface's bounds) in the chip's memory, when all of them lie in the frame
// buffer: row y starts at the result + (y - r.y0) * pitch. Null otherwise (the rows then go through the
// card address space, as below). Under the chip's lock; the writer records the layout of what it wrote.
std::uint8_t* FrameBufferRows(CardSpace& card, const Surface& s, const Rect& r);

// The bytes of the rows of `r` (inside the surface's bounds), row after row without padding; and back,
// from rows `stride` bytes apart (0: one row for all).
std::vector<std::uint8_t> ReadRows(CardSpace& card, const Surface& s, const Rect& r);
void WriteRows(CardSpace& card, const Surface& s, const Rect& r, const std::uint8_t* bytes, std::size_t stride);

// The pixels of `r` (already inside the surface's bounds) as values, loaded on construction (every
// value is loaded, so the storage is not cleared first).
class Block {
 public:
  Block(CardSpace& card, const Surface& s, const Rect& r);
  std::uint32_t& at(std::int32_t x, std::int32_t y) {
    return px_[std::size_t(y - r_.y0) * std::size_t(r_.x1 - r_.x0) + std::size_t(x - r_.x0)];
  }
  std::uint32_t at(std::int32_t x, std::int32_t y) const {
    return px_[std::size_t(y - r_.y0) * std::size_t(r_.x1 - r_.x0) + std::size_t(x - r_.x0)];
  }
  const Rect& rect() const { return r_; }
  // Writes every row back.
  void store();

 private:
  CardSpace& card_;
  Surface s_;
  Rect r_;
  std::unique_ptr<std::uint32_t[]> px_;
};

}  // namespace sim::hw

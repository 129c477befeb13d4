/*
 * Moves pixels between the card address space and plain memory for the engines, as single pixels,
 * packed rows or blocks of values. The copying paths turn coordinates into a byte address with
 * RowAddress and transfer one pixel or one row at a time, because rows lie a pitch apart. They
 * record the layout after writing, while a caller that writes through FrameBufferRows does so
 * itself. A Block loads in its constructor and changes memory only in store().
 */
#include "hw/engine/surface.h"

#include <cstring>

#include "hw/engine/card_space.h"

namespace sim::hw {

namespace {
// Wide: a row past the top of the card space is no address (it does not wrap round to 0).
std::uint64_t RowAddress(const Surface& s, std::int32_t x, std::int32_t y) {
  // The casts turn a negative coordinate into a huge offset, so x and y must be 0 or above. With
  // card 0x10000, pitch 256 and 4-byte pixels, (2, 3) gives 0x10000 + 768 + 8 = 0x10308.
  return std::uint64_t(s.card) + std::uint64_t(std::uint32_t(y)) * s.pitch + std::uint64_t(std::uint32_t(x)) * s.bpp;
}
}  // namespace

std::uint32_t ReadPixel(CardSpace& card, const Surface& s, std::int32_t x, std::int32_t y) {
  // Starts at zero because a 1- or 2-byte pixel fills only part of the value.
  std::uint32_t v = 0;
  card.read_locked(RowAddress(s, x, y), &v, s.bpp);
  return v;
}

void WritePixel(CardSpace& card, const Surface& s, std::int32_t x, std::int32_t y, std::uint32_t v) {
  if (card.write_locked(RowAddress(s, x, y), &v, s.bpp)) card.record_layout_locked(s, Rect{x, y, x + 1, y + 1});
}

std::uint8_t* FrameBufferRows(CardSpace& card, const Surface& s, const Rect& r) {
  if (r.empty() || r.x0 < 0 || r.y0 < 0) return nullptr;
  const std::uint64_t first = RowAddress(s, r.x0, r.y0);
  // The span stops at the last row's last pixel and leaves out its padding: 16 x 4 pixels of 4
  // bytes at pitch 256 need 3 x 256 + 64 = 832 bytes.
  const std::uint64_t bytes = RowAddress(s, r.x1, r.y1 - 1) - first;
  return bytes <= SIZE_MAX ? card.frame_buffer_bytes_locked(first, std::size_t(bytes)) : nullptr;
}

std::vector<std::uint8_t> ReadRows(CardSpace& card, const Surface& s, const Rect& r) {
  if (r.empty()) return {};
  const std::size_t row = std::size_t(r.x1 - r.x0) * s.bpp;
  std::vector<std::uint8_t> out(row * std::size_t(r.y1 - r.y0));
  for (std::int32_t y = r.y0; y < r.y1; ++y)
    card.read_locked(RowAddress(s, r.x0, y), &out[std::size_t(y - r.y0) * row], row);
  return out;
}

void WriteRows(CardSpace& card, const Surface& s, const Rect& r, const std::uint8_t* bytes, std::size_t stride) {
  if (r.empty()) return;
  const std::size_t row = std::size_t(r.x1 - r.x0) * s.bpp;
  for (std::int32_t y = r.y0; y < r.y1; ++y)
    card.write_locked(RowAddress(s, r.x0, y), bytes + std::size_t(y - r.y0) * stride, row);
  card.record_layout_locked(s, r);
}

Block::Block(CardSpace& card, const Surface& s, const Rect& r) : card_(card), s_(s), r_(r) {
  if (r_.empty()) {
    // rect() then reports all zeros, and px_ stays null, so at() must not be called.
    r_ = {};
    return;
  }
  const std::size_t w = std::size_t(r_.x1 - r_.x0);
  // The storage starts indeterminate, so each branch below has to fill all w values of its row.
  px_ = std::make_unique_for_overwrite<std::uint32_t[]>(w * std::size_t(r_.y1 - r_.y0));
  // 4-byte pixels are read straight into their values; narrower ones through a row of bytes.
  std::vector<std::uint8_t> row(s_.bpp == 4 ? 0 : w * s_.bpp);
  for (std::int32_t y = r_.y0; y < r_.y1; ++y) {
    std::uint32_t* out = &px_[std::size_t(y - r_.y0) * w];
    if (s_.bpp == 4) {
      card_.read_locked(RowAddress(s_, r_.x0, y), out, w * 4);
      continue;
    }
    card_.read_locked(RowAddress(s_, r_.x0, y), row.data(), row.size());
    switch (s_.bpp) {
      case 1:
        for (std::size_t i = 0; i < w; ++i) out[i] = row[i];
        break;
      case 2:
        for (std::size_t i = 0; i < w; ++i) out[i] = std::uint32_t(row[2 * i]) | std::uint32_t(row[2 * i + 1]) << 8;
        break;
      default: std::fill_n(out, w, 0u); break;  // no pixel format of the engines
    }
  }
}

void Block::store() {
  if (r_.empty()) return;
  const std::size_t w = std::size_t(r_.x1 - r_.x0);
  std::vector<std::uint8_t> row(w * s_.bpp);
  for (std::int32_t y = r_.y0; y < r_.y1; ++y) {
    const std::uint32_t* in = &px_[std::size_t(y - r_.y0) * w];
    switch (s_.bpp) {
      case 1:
        for (std::size_t i = 0; i < w; ++i) row[i] = std::uint8_t(in[i]);
        break;
      case 2:
        // Low byte first, matching the constructor: 0x1234 is stored as 0x34, 0x12, and higher
        // bits are dropped.
        for (std::size_t i = 0; i < w; ++i) row[2 * i] = std::uint8_t(in[i]), row[2 * i + 1] = std::uint8_t(in[i] >> 8);
        break;
      default: std::memcpy(row.data(), in, row.size()); break;
    }
    card_.write_locked(RowAddress(s_, r_.x0, y), row.data(), row.size());
  }
  card_.record_layout_locked(s_, r_);
}

}  // namespace sim::hw

/*
 * Converts between linear positions and tiled byte offsets, and keeps a map of which tiled layout
 * each address range was last written in. The conversions are pure arithmetic on a tile's size and
 * the pitch. The map holds only tiled ranges, so a gap means linear. Recording first carves the
 * new range out of the old ones, then joins it to neighbours of the same surface; the lookups rely
 * on the ranges staying disjoint.
 */
#include "hw/memory_layout.h"

#include <algorithm>
#include <iterator>

namespace sim::hw {

namespace layout {

Tile TileOf(std::uint8_t code) {
  switch (code) {
    case 1: return {256, 8};
    case 2: return {32, 16};
    case 3: return {256, 16};
    default: return {};
  }
}

namespace {
std::uint64_t TilesPerRow(const Tile& t, std::uint32_t pitch) {
  // Rounds up, so a pitch of 1600 takes 7 tiles of 256 bytes; at least one tile keeps Position
  // from dividing by zero when the pitch is 0.
  return std::max<std::uint64_t>(1, (std::uint64_t(pitch) + t.width - 1) / t.width);
}
}  // namespace

std::uint64_t TileRowBytes(std::uint8_t code, std::uint32_t pitch) {
  if (code == kLinear) return pitch;
  const Tile t = TileOf(code);
  return TilesPerRow(t, pitch) * t.width * t.lines;
}

std::uint64_t Offset(std::uint8_t code, std::uint32_t pitch, std::uint64_t xb, std::uint64_t y) {
  if (code == kLinear) return y * pitch + xb;
  const Tile t = TileOf(code);
  // Whole tile rows, whole tiles, whole lines in the tile, then the byte: code 1, pitch 4096, xb
  // 280, y 9 gives 32768 + 2048 + 256 + 24 = 35096.
  return (y / t.lines) * TileRowBytes(code, pitch) + (xb / t.width) * t.width * t.lines + (y % t.lines) * t.width +
         xb % t.width;
}

void Position(std::uint8_t code, std::uint32_t pitch, std::uint64_t offset, std::uint64_t* xb, std::uint64_t* y) {
  if (code == kLinear) {
    *y = pitch ? offset / pitch : 0;
    *xb = pitch ? offset % pitch : offset;
    return;
  }
  const Tile t = TileOf(code);
  const std::uint64_t row = TileRowBytes(code, pitch), in_row = offset % row, in_tile = in_row % (t.width * t.lines);
  *y = offset / row * t.lines + in_tile / t.width;
  *xb = in_row / (t.width * t.lines) * t.width + in_tile % t.width;
}

}  // namespace layout

void MemoryLayout::record(std::uint64_t begin, std::uint64_t end, const Writer& w) {
  if (begin >= end || (w.code == layout::kLinear && ranges_.empty())) return;
  // Cut the ranges that stick out of [begin, end), then drop everything inside it.
  auto it = ranges_.lower_bound(begin);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end > begin) {
      // Copied before the cut, because a new range strictly inside this one leaves a tail that
      // must keep its writer.
      const Range whole = prev->second;
      prev->second.end = begin;
      if (whole.end > end) ranges_[end] = {whole.end, whole.writer};
    }
  }
  it = ranges_.lower_bound(begin);
  while (it != ranges_.end() && it->first < end) {
    if (it->second.end > end) {
      const Range rest = it->second;
      ranges_.erase(it);
      ranges_[end] = rest;
      break;
    }
    it = ranges_.erase(it);
  }
  if (w.code == layout::kLinear) return;
  // One range for one surface's rows, however many writes laid them out.
  auto next = ranges_.find(end);
  // Only touching ranges equal in code, base and pitch join, since a run reports one writer for
  // all its bytes.
  if (next != ranges_.end() && next->second.writer.code == w.code && next->second.writer.base == w.base &&
      next->second.writer.pitch == w.pitch) {
    end = next->second.end;
    ranges_.erase(next);
  }
  it = ranges_.lower_bound(begin);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    const Writer& p = prev->second.writer;
    if (prev->second.end == begin && p.code == w.code && p.base == w.base && p.pitch == w.pitch) {
      prev->second.end = end;
      return;
    }
  }
  ranges_[begin] = {end, w};
}

MemoryLayout::Run MemoryLayout::at(std::uint64_t offset) const {
  // As ranges are disjoint, only the last one starting at or before the offset can hold it.
  auto it = ranges_.upper_bound(offset);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    if (prev->second.end > offset) return {prev->second.end, prev->second.writer};
  }
  return {it == ranges_.end() ? UINT64_MAX : it->first, {}};
}

bool MemoryLayout::any_in(std::uint64_t begin, std::uint64_t end) const {
  if (begin >= end || ranges_.empty()) return false;
  const Run r = at(begin);
  return r.writer.code != layout::kLinear || r.end < end;
}

}  // namespace sim::hw

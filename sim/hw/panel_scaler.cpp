/*
 * Reads the stretch settings of the two axes, then applies them to a controller's timing and to
 * its picture. Both uses size the result through the same helper, so the raster and the picture
 * grow alike. A nonzero size takes precedence over a ratio, and with neither the axis passes
 * through unchanged.
 */
#include "hw/panel_scaler.h"

#include <algorithm>

namespace sim::hw {

namespace {

// One axis of the scaler: its ratio, or (ratio 0) the size it stretches to; nothing unless its stretch
// is on.
struct Axis {
  std::uint32_t ratio = 0, size = 0;
};
Axis AxisOf(std::uint32_t value, std::uint32_t size_shift, std::uint32_t size_mask, std::uint32_t unit) {
  if (!(value & reg::kStretchOn)) return {};
  if (const std::uint32_t ratio = value & reg::kStretchRatio) return {ratio, 0};
  const std::uint32_t field = (value >> size_shift) & size_mask;
  // The field holds the size less one, so 79 in units of 8 gives 640; a field of 0 means no size
  // rather than one unit.
  return {0, field ? (field + 1) * unit : 0};
}

// The panel pixels a source of `n` pixels fills: `size`, or at `ratio` (source pixels per panel pixel,
// in 1/4096).
std::uint32_t Stretched(std::uint32_t n, std::uint32_t ratio, std::uint32_t size) {
  if (size) return size;
  if (!ratio) return n;
  // Rounding up counts every panel pixel whose source index stays below n: 640 at ratio 2560 gives
  // 1024, and pixel 1023 maps back to 639.
  return std::uint32_t((std::uint64_t(n) * 4096 + ratio - 1) / ratio);
}

// The source pixel a panel pixel shows.
std::uint32_t ScaledSourceIndex(std::uint32_t x, std::uint32_t n, std::uint32_t ratio, std::uint32_t size) {
  if (size) return std::uint32_t(std::uint64_t(x) * n / size);
  return ratio ? std::uint32_t(std::uint64_t(x) * ratio / 4096) : x;
}

}  // namespace

PanelScale PanelScalerOf(Chip& chip, unsigned controller) {
  if (controller != 0) return {};
  const Axis h = AxisOf(chip.peek(reg::kHorzStretch), reg::kHorzSizeShift, reg::kHorzSizeMask, 8);
  const Axis v = AxisOf(chip.peek(reg::kVertStretch), reg::kVertSizeShift, reg::kVertSizeMask, 1);
  return {h.ratio, v.ratio, h.size, v.size};
}

ControllerTiming PanelRaster(const ControllerTiming& t, const PanelScale& s) {
  ControllerTiming out = t;
  const std::uint32_t shown_w = t.width + t.border_left + t.border_right;
  const std::uint32_t shown_h = t.height + t.border_top + t.border_bottom;
  const std::uint32_t w = Stretched(shown_w, s.h_ratio, s.h_size), h = Stretched(shown_h, s.v_ratio, s.v_size);
  out.width = w, out.height = h;
  out.border_left = out.border_right = out.border_top = out.border_bottom = 0;
  // Swaps the shown part for the stretched one and keeps the blanking: total 800 with 640 shown
  // becomes 1184 for 1024. The min keeps the unsigned subtraction from wrapping.
  out.htotal = t.htotal - std::min(t.htotal, shown_w) + w;
  out.vtotal = t.vtotal - std::min(t.vtotal, shown_h) + h;
  out.hsync_start = t.hsync_start + (w - std::min(w, shown_w));
  out.vsync_start = t.vsync_start + (h - std::min(h, shown_h));
  return out;
}

bool PanelTakesRaster(std::uint32_t shown_w, std::uint32_t shown_h, std::uint32_t width, std::uint32_t height) {
  // The slack is added on the left because subtracting it from a small panel size would wrap; a
  // 1024-wide panel takes widths 1016 to 1024.
  return shown_w <= width && shown_h <= height && shown_w + 8 >= width && shown_h + 1 >= height;
}

Image PanelPicture(const Image& src, const PanelScale& s, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width, out.height = height;
  out.pixels.assign(std::size_t(width) * height, 0);
  out.signal = src.signal, out.judgement = src.judgement, out.reason = src.reason, out.cut_rows = src.cut_rows;
  if (!src.width || !src.height) return out;
  // Clipped to the panel, so a larger stretched picture loses its right and bottom edges and
  // writes stay inside the row.
  const std::uint32_t w = std::min(width, Stretched(src.width, s.h_ratio, s.h_size));
  const std::uint32_t h = std::min(height, Stretched(src.height, s.v_ratio, s.v_size));
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint32_t sy = ScaledSourceIndex(y, src.height, s.v_ratio, s.v_size);
    if (sy >= src.height) break;
    const std::uint32_t* row = &src.pixels[std::size_t(sy) * src.width];
    std::uint32_t* dst = &out.pixels[std::size_t(y) * width];
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t sx = ScaledSourceIndex(x, src.width, s.h_ratio, s.h_size);
      if (sx >= src.width) break;
      dst[x] = row[sx];
    }
  }
  return out;
}

}  // namespace sim::hw

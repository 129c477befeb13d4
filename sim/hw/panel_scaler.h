// The panel scaler of controller 0 (registers 163 and 164): it stretches the controller's raster (active
// area and borders) to a flat panel's own, horizontally and vertically each by a ratio, or to a size when
// the ratio is left 0, keeping the blanking and the pixel clock; it serves the LCD and the internal flat
// panel. It cannot shrink. Controller 1 has none.
#pragma once

#include <cstdint>

#include "hw/chip.h"
#include "hw/scanout.h"

namespace sim::hw {

namespace reg {
// Bits 0-11: source pixels (lines) per panel pixel (line), in 1/4096; bit 25 stretch on, bit 26 blend.
// Without a ratio the size to stretch to: 163 bits 16-24 the width in characters less one, 164 bits 12-23
// the height in lines less one.
constexpr std::uint32_t kHorzStretch = 163, kVertStretch = 164;
constexpr std::uint32_t kStretchOn = 0x2000000, kStretchRatio = 0xFFF;
constexpr std::uint32_t kHorzSizeShift = 16, kHorzSizeMask = 0x1FF, kVertSizeShift = 12, kVertSizeMask = 0xFFF;
}  // namespace reg

struct PanelScale {
  std::uint32_t h_ratio = 0, v_ratio = 0;  // source pixels (lines) per panel pixel (line), 1/4096; 0: none
  std::uint32_t h_size = 0, v_size = 0;    // without a ratio: the width (height) to stretch to; 0: none
  bool stretches() const { return h_ratio || v_ratio || h_size || v_size; }
  // Whether it can take a picture of `width` x `height`: a size smaller than the picture asks it to shrink.
  bool takes(std::uint32_t width, std::uint32_t height) const {
    return (!h_size || h_size >= width) && (!v_size || v_size >= height);
  }
};

// The scaler as controller `controller`'s registers program it.
PanelScale PanelScalerOf(Chip& chip, unsigned controller);

// The raster the panel receives from a controller's timing `t` (one the scaler takes): the shown area
// (active plus borders) stretched by `s`, the blanking kept, so the sync positions move by the growth.
// Borders are folded into the active area.
ControllerTiming PanelRaster(const ControllerTiming& t, const PanelScale& s);

// Whether a panel of `width` x `height` takes a raster of `shown_w` x `shown_h`: its own size, or up to one
// character narrower and one line shorter (a centred picture whose borders the controller can only set in
// whole characters); the panel blanks what the raster leaves out.
bool PanelTakesRaster(std::uint32_t shown_w, std::uint32_t shown_h, std::uint32_t width, std::uint32_t height);

// The panel's picture of `width` x `height` from the controller's picture `src` (active area and borders):
// stretched as `s` says (each panel pixel shows the source pixel its position maps to), then placed at the
// panel's top left, black where the raster does not reach.
Image PanelPicture(const Image& src, const PanelScale& s, std::uint32_t width, std::uint32_t height);

}  // namespace sim::hw

// A television on the on-chip TV encoder, judged as a set would judge the signal: it needs the encoder
// out of reset (TV register 16 bits 0, 1 and 4 clear), its DAC powered (160 bit 0x40 clear), an encoder
// clock (PLL 33: crystal x feedback / (reference x post)) near 12 x its standard's subcarrier, a vertical
// program (the coefficient table from 2 x boundary + 1 up, the boundary in TV register 192 bits 0-8)
// spanning its standard's lines, and the controller feeding the encoder (PLL 45 bit 8, TV register 18 bit
// 9) running at its field rate. Then it shows that controller's picture scaled (filtered) to its raster; a clock
// more than 0.1 % off the subcarrier loses the colour.
// The external encoder behind the VIP host port is judged the same way from its own registers (16 reset,
// 160 DAC, 48 its PLL word, 192 the boundary, its 424-entry table); the controller feeding it (PLL 45 bit 8
// with select 2 for controller 1, else controller 0) must run on the encoder's clock (select 2).
// Either encoder's DAC in mode 2 (register 160 bits 8-9) sends component signals: a set on composite or
// S-video then shows the picture without colour.
#pragma once

#include <cstdint>
#include <string>

#include "hw/scanout.h"

namespace sim::hw {

class Chip;
class Monitor;

struct TvStandardSpec {
  const char* name;
  std::uint32_t lines;        // per frame
  double field_hz;
  double subcarrier_hz;
  std::uint32_t width, height;  // the raster a set shows
};
const TvStandardSpec& TvStandardOf(bool pal);

// What the encoder sends, decoded from its registers.
struct TvSignal {
  bool in_reset = false, dac_off = false;
  std::uint64_t crystal_hz = 0;
  double encoder_clock_hz = 0;   // 0: no clock (zero dividers)
  std::uint32_t half_lines = 0;  // one frame of the vertical program
  unsigned controller = 0;       // the controller the encoder takes its picture from
  bool line_counter_agrees = true;  // TV register 18 names the same controller as PLL 45
  bool external = false;            // the encoder behind the VIP host port (families 5 and 8)
  bool clocked_by_encoder = true;   // external: the controller takes its pixel clock from the encoder
  // The picture: the DAC mode (register 160 bits 8-9; 2 sends component signals, which a composite or
  // S-video input shows without colour), the picture switches (register 128), and the chroma shift and
  // offset (register 129 bits 16-24 and 0-8, the offset signed).
  std::uint32_t dac_mode = 0;
  std::uint32_t picture_switches = 0;
  std::uint32_t chroma_shift = 0;
  std::int32_t offset = 0;
};
TvSignal DecodeTvSignal(Chip& chip);

// The crystal the encoder runs from: the reference index of a legacy ROM's TV table, or the reference clock of a
// command-table ROM's firmware information (none or unknown: 27 MHz).
std::uint64_t TvCrystalHz(const Chip& chip);

Image RenderTv(Chip& chip, const Monitor& tv);

// A picture resized to width x height as an encoder's scaler filters it: each output pixel is the average
// of the source area it covers, partly covered source pixels weighted by their share, so a one-pixel line
// shrinks to a dimmer one instead of vanishing, and a flat field keeps its level. Sizes equal: a copy.
// Only the pixels are set.
Image ScaleByArea(const Image& src, std::uint32_t width, std::uint32_t height);

// A set's raster as a person sees it. The raster's pixels are not square: the set spreads its lines over a
// 4:3 screen, so the picture is scaled horizontally (linear between neighbouring samples) to
// height x 4/3 pixels. The judgement and reason are kept. Takes the raster (a raster already at the
// screen's shape comes back as it is, without a copy).
constexpr std::uint32_t kTvAspectWidth = 4, kTvAspectHeight = 3;
Image TvAtDisplayAspect(Image raster);

}  // namespace sim::hw

// An HDTV set on the component-video output, and the component box that sits on the CRT's DDC bus.
//
// The chip's component encoder converts the feeding controller's RGB into Y, Pb and Pr with the matrices
// the driver loads: the adjustable matrix (registers 864-869, the picture with its contrast, saturation
// and brightness) drives the outputs; the fixed matrix (870-875) is the unadjusted conversion the encoder
// keeps for pictures already at studio levels and is not on this path. Each matrix is twelve values e0-e11
// (rows Pr, Y, Pb; the fourth value of a row its offset), two to a register: the even value in bits 19 and
// up, the odd one in bits 3 and up (registers 0, 2, 4 of a set) or 0 and up (1, 3, 5); the first, sixth and
// eleventh are signed 13-bit numbers with 11 fraction bits, the offsets signed 12-bit with 1 fraction bit,
// the others signed 12-bit with 11 fraction bits. Output codes run 0-1023.
//
// Why the adjustable matrix and these levels: the encoder's DAC puts the sync tip at code 0, blanking (and
// black) 300 mV above it, white 700 mV above black, and Pb/Pr at +-350 mV around their zero. In codes that
// is black o + 64 f, white o + 940 f, chroma zero 512 r and swing 448 r, with the DAC constants (f, o, r) of
// the chip: studio-range values (Y 64-940, chroma 512 +- 448) scaled onto the DAC. The driver's adjustable
// matrix maps the controller's full-range RGB exactly there at contrast 100 (its luma and chroma terms are
// the standard's scaled by 876/1023 and 896/1023, black at 64), so the set sees true colour; the driver's
// default contrast of 90 gives true hues at 90 % of the levels. The fixed matrix maps studio-level RGB
// there instead (64 -> black, 940 -> white), which is what the overlay sends to a component output;
// through it the desktop's full-range RGB would crush its blacks and clip its whites. The driver's format
// 0 and 2 sets (the fixed slot an RGB pass-through at these levels, the adjustable slot no conversion a
// set decodes) are not YPbPr: a set fed them shows wrong colours.
//
// The encoder reaches the primary DAC while register 22 bit 0x1 is set, or bit 0x2 without the
// comparator's 0x8 (the driver's format-1 and format-0/2 routings), the DAC powered (22 bit 0x8000 clear);
// it then scans the controller the DAC follows (register 31 bit 0). On the TV DAC it drives the lines while
// it is enabled (register 880 bit 0x1), the DAC is powered (547 bits 0x0F000040 clear) and not routed to
// the second CRT (31 bit 0x2); it then scans controller 1.
//
// The set takes 480i, 480p, 720p and 1080i: the active lines 480, 720 or 1080 and the line rate within
// 1 % of the format's (15.734, 31.469, 45.000, 33.716 kHz); anything else rolls or shows no picture. A
// set takes only the formats its box passes (the rig's box_formats; a standard-definition set behind a
// box of 480i alone shows nothing of a 1080i signal). It
// decodes with BT.601 on 480-line rasters and BT.709 on the others. Its screen is 4:3 or 16:9: the
// D-connector's aspect line (the fourth signalling line of the video ROM's record) high means 16:9, low
// 4:3; with the lines undriven the set keeps its raster's own (4:3 for 480 lines, 16:9 above).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "hw/ddc.h"
#include "hw/scanout.h"

namespace sim::hw {

class Chip;
class Monitor;

struct HdtvFormat {
  const char* name;
  std::uint32_t width, height;  // the raster the set shows
  bool interlaced;
  double line_hz;
  std::uint8_t mask;  // the format's bit in the layer's mask (and the box's device byte)
};
// The format of a controller's timing (null: none the set takes).
const HdtvFormat* HdtvFormatOf(std::uint32_t active_lines, double line_hz);

// The DAC constants of a chip: luma gain f and offset o, chroma gain r (codes per studio step).
struct ComponentDac {
  double f, o, r;
  double black() const { return o + 64 * f; }
  double white() const { return o + 940 * f; }
  double chroma_zero() const { return 512 * r; }
  double chroma_swing() const { return 448 * r; }
};
ComponentDac ComponentDacOf(const Chip& chip);

// A conversion matrix read back from its six registers (rows Pr, Y, Pb; column 3 the offset).
using ComponentMatrix = std::array<std::array<double, 4>, 3>;
ComponentMatrix ReadComponentMatrix(const Chip& chip, std::uint32_t first_register);

enum class ComponentDacRoute { None, Primary, TvDac };
struct ComponentSignal {
  ComponentDacRoute route = ComponentDacRoute::None;
  unsigned controller = 0;
  ComponentMatrix matrix{};  // the adjustable matrix, which drives the outputs
  int aspect_16x9 = -1;      // the D-connector's aspect line: -1 undriven, 0 low (4:3), 1 high (16:9)
};
ComponentSignal DecodeComponentSignal(Chip& chip);

// What the encoder sends for one RGB pixel (8 bits a component), and what a set on `format` makes of it.
std::array<double, 3> EncodeComponent(const ComponentMatrix& m, std::uint32_t rgb);
std::uint32_t DecodeComponent(const ComponentDac& dac, bool bt709, const std::array<double, 3>& pr_y_pb);

Image RenderHdtv(Chip& chip, const Monitor& set);

// The component box: an I2C device at one of the addresses 0x40-0x4E of the CRT's DDC bus. A read after
// the offset answers its device byte (the complement of the formats it passes, in the layer's mask: 0x10
// 480i, 0x8 480p, 0x4 540p, 0x2 720p, 0x1 1080i); a write of command 3 sets the format it passes on:
// {3, 0xFF} 720 lines, {3, 0x1F, letter, 1, 0} 480 lines, {3, 0x1F, letter, 1, 0xE0} 1080 lines.
class ComponentBox : public I2cDevice {
 public:
  ComponentBox(std::uint8_t address, std::uint8_t formats) : address_(address), formats_(formats) {}
  bool select(std::uint8_t address_byte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override;
  void stop() override;
  std::uint8_t address() const { return address_; }
  std::uint8_t device_byte() const { return std::uint8_t(~formats_); }
  // Lines of the format last commanded (0: none yet).
  std::uint32_t commanded_lines() const { return lines_; }
  unsigned commands() const { return commands_; }

 private:
  std::uint8_t address_, formats_;
  bool selected_ = false;
  std::array<std::uint8_t, 8> bytes_{};
  unsigned count_ = 0;
  std::uint32_t lines_ = 0;
  unsigned commands_ = 0;
};

}  // namespace sim::hw

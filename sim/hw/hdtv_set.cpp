/*
 * Works out the picture a television shows from the chip's register state. RenderHdtv finds the
 * DAC route, controller and matrix, checks the timing against the format table and the box, then
 * renders the controller's picture and scales it to the raster. Each colour goes through the
 * encoder's matrix and back through the set's own decoding, so a wrong matrix shows as wrong
 * colours. ComponentBox stands apart: it collects the bytes of a bus message and acts on them at
 * the stop.
 */
#include "hw/hdtv_set.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/rom.h"
#include "hw/tv_set.h"

namespace sim::hw {

namespace {

constexpr std::uint32_t kDacCntlReg = 22, kDacCntl2Reg = 31, kTvDacReg = 547, kDacMacroReg = 857,
                        kEncoderControl = 880;
constexpr std::uint32_t kAdjustableMatrix = 864;

// 480i and 480p have the same height, so only the line rate tells them apart. The last column is
// tested against the box's format mask.
constexpr HdtvFormat kFormats[] = {
    {"480i", 720, 480, true, 15734.27, 0x10},
    {"480p", 720, 480, false, 31468.53, 0x08},
    {"720p", 1280, 720, false, 45000.0, 0x02},
    {"1080i", 1920, 1080, true, 33716.28, 0x01},
};

// Shifts the field's sign bit up to bit 31 and back down to extend it, then scales by the fraction
// bits: 0xC00 with 12 bits and 11 fraction bits is -1024 / 2048 = -0.5.
double Signed(std::uint32_t v, unsigned bits, unsigned fraction) {
  const std::int32_t s = std::int32_t(v << (32 - bits)) >> (32 - bits);
  return double(s) / double(1u << fraction);
}

std::string HdtvText(const char* fmt, double a, double b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

// The signalling line the video ROM's record names as the fourth (the D-connector's aspect line): its
// register and bit, or {0, 0}.
std::pair<std::uint32_t, std::uint32_t> AspectLine(const Chip& chip) {
  const std::vector<std::uint8_t>& rom = chip.rom_image();
  // Little-endian 16-bit read that gives 0 outside the image, so a bad pointer ends as "no record"
  // and not as an overrun.
  auto word = [&](std::size_t at) -> std::size_t { return at + 1 < rom.size() ? rom[at] | rom[at + 1] << 8 : 0; };
  if (chip.config().rom_kind != RomKind::Legacy) return {0, 0};
  const std::size_t header = word(rom::kHeaderPointer);
  const std::size_t record = header ? word(header + rom::kHdrVideoOut) : 0;
  if (!record || record + rom::kVideoOutSize > rom.size() || !rom[record]) return {0, 0};
  if (rom[record + 14] < 4) return {0, 0};
  // Entries are 3 bytes from offset 15 on, a 16-bit register number and then a bit number, so the
  // fourth starts at offset 24. The 0x1F mask keeps the shift below 32.
  const std::size_t line = record + 15 + 3 * 3;
  return {std::uint32_t(word(line)), 1u << (rom[line + 2] & 0x1F)};
}

}  // namespace

const HdtvFormat* HdtvFormatOf(std::uint32_t active_lines, double line_hz) {
  // The height must match exactly. 480 lines at 31,500 Hz are 0.1 % off 480p and about 100 % off
  // 480i, so they match 480p.
  for (const HdtvFormat& f : kFormats)
    if (f.height == active_lines && std::fabs(line_hz / f.line_hz - 1) <= 0.01) return &f;
  return nullptr;
}

ComponentDac ComponentDacOf(const Chip& chip) {
  // Family 44 and later carry the later DAC.
  if (chip.preset().family >= 44) return {0.7431, 231.438, 0.7265};
  // Black then sits at code 217.6 + 64 x 0.6987, about 262.3, and white at 217.6 + 940 x 0.6987,
  // about 874.4.
  return {0.6987, 217.6, 0.6831};
}

ComponentMatrix ReadComponentMatrix(const Chip& chip, std::uint32_t first) {
  std::array<double, 12> e{};
  for (unsigned j = 0; j < 6; ++j) {
    const std::uint32_t r = chip.peek(first + j);
    const bool wide_high = j == 0 || j == 5;  // e0 and e10
    const std::uint32_t high = (r >> 19) & (wide_high ? 0x1FFF : 0xFFF);
    // Register 2 holds e5, the one odd value with 13 bits. Registers 1, 3 and 5 are also read with
    // 13 bits here, but value() cuts theirs to 12.
    const std::uint32_t low = (j % 2 == 0) ? (r >> 3) & (j == 2 ? 0x1FFF : 0xFFF) : r & 0x1FFF;
    const unsigned k = 2 * j;
    // The number format follows the position: e0, e5 and e10 span -2 to just under 2, offsets
    // -1024 to 1023.5, and the rest -1 to just under 1.
    auto value = [&](unsigned i, std::uint32_t raw) {
      if (i == 0 || i == 5 || i == 10) return Signed(raw, 13, 11);
      if (i == 3 || i == 7 || i == 11) return Signed(raw & 0xFFF, 12, 1);
      return Signed(raw & 0xFFF, 12, 11);
    };
    e[k] = value(k, high);
    e[k + 1] = value(k + 1, low);
  }
  ComponentMatrix m{};
  for (unsigned row = 0; row < 3; ++row)
    for (unsigned col = 0; col < 4; ++col) m[row][col] = e[4 * row + col];
  return m;
}

ComponentSignal DecodeComponentSignal(Chip& chip) {
  ComponentSignal s;
  const std::uint32_t r22 = chip.peek(kDacCntlReg), r31 = chip.peek(kDacCntl2Reg);
  // The primary DAC is tested first below, so it wins when both routes are active.
  const bool primary = !(r22 & 0x8000) && ((r22 & 0x1) || ((r22 & 0x2) && !(r22 & 0x8)));
  const bool tv_dac = (chip.peek(kEncoderControl) & 0x1) && !(chip.peek(kTvDacReg) & 0x0F000040) && !(r31 & 0x2);
  if (primary) {
    s.route = ComponentDacRoute::Primary;
    // The encoder's own source select (857 bit 12, set by the mode set's component routing for controller
    // 1), not the CRT's (31 bit 0): a set on the primary DAC shows the controller its view was given.
    s.controller = (chip.peek(kDacMacroReg) & 0x1000) && chip.controller_count() > 1 ? 1 : 0;
  } else if (tv_dac) {
    s.route = ComponentDacRoute::TvDac;
    s.controller = chip.controller_count() > 1 ? 1 : 0;
  }
  s.matrix = ReadComponentMatrix(chip, kAdjustableMatrix);
  const auto [reg, bit] = AspectLine(chip);
  // The line counts as driven only when the registers on both sides of reg have the bit set too;
  // otherwise aspect_16x9 stays -1. Testing reg >= 1 rejects the {0, 0} answer and keeps reg - 1
  // from wrapping.
  if (reg >= 1 && bit && (chip.peek(reg - 1) & bit) && (chip.peek(reg + 1) & bit)) s.aspect_16x9 = (chip.peek(reg) & bit) ? 1 : 0;
  return s;
}

// The widening is integer arithmetic: 255 becomes 1023 and 128 becomes 513. The result is in row
// order, Pr, Y, Pb, which DecodeComponent expects.
std::array<double, 3> EncodeComponent(const ComponentMatrix& m, std::uint32_t rgb) {
  // The controller's 8-bit components widened to the encoder's 10 bits.
  const double in[3] = {double(((rgb >> 16) & 0xFF) * 1023 / 255), double(((rgb >> 8) & 0xFF) * 1023 / 255),
                        double((rgb & 0xFF) * 1023 / 255)};
  std::array<double, 3> out{};
  for (unsigned row = 0; row < 3; ++row) {
    const double v = m[row][0] * in[0] + m[row][1] * in[1] + m[row][2] * in[2] + m[row][3];
    out[row] = std::clamp(std::round(v), 0.0, 1023.0);  // the DAC's codes
  }
  return out;
}

std::uint32_t DecodeComponent(const ComponentDac& dac, bool bt709, const std::array<double, 3>& c) {
  const double y = (c[1] - dac.black()) / (dac.white() - dac.black());
  // A full swing above or below chroma zero becomes +0.5 or -0.5, the range the coefficients below
  // are made for.
  const double pr = (c[0] - dac.chroma_zero()) / dac.chroma_swing() / 2;
  const double pb = (c[2] - dac.chroma_zero()) / dac.chroma_swing() / 2;
  double r, g, b;
  if (bt709) {
    r = y + 1.5748 * pr, g = y - 0.1873 * pb - 0.4681 * pr, b = y + 1.8556 * pb;
  } else {
    r = y + 1.402 * pr, g = y - 0.3441 * pb - 0.7141 * pr, b = y + 1.772 * pb;
  }
  // Clamping first keeps each component within 8 bits, so the shifted parts cannot overlap.
  auto byte = [](double v) { return std::uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
  return byte(r) << 16 | byte(g) << 8 | byte(b);
}

Image RenderHdtv(Chip& chip, const Monitor& set) {
  Image img;
  img.width = 1280, img.height = 720;
  // Each failed check returns a black 1280 x 720 picture with its reason. This moves img out, so
  // the caller must return at once.
  auto refuse = [&](std::string why) {
    img.pixels.assign(std::size_t(img.width) * img.height, 0);
    img.judgement = Judgement::NoSignal;
    img.reason = std::move(why);
    return std::move(img);
  };
  if (chip.in_d3()) return refuse("the chip is powered down");
  const ComponentSignal s = DecodeComponentSignal(chip);
  if (s.route == ComponentDacRoute::None) return refuse("no component signal on either DAC");
  const ControllerTiming t = chip.timing(s.controller);
  if (!t.enabled) return refuse("the controller is off");
  // Also keeps the division by htotal below from dividing by zero.
  if (!t.running() || !t.htotal || !t.vtotal) return refuse("the controller has no clock");
  const double line_hz = double(t.pixel_clock_hz) / t.htotal;
  // The set counts every line between the vertical blanks: a picture smaller than the format's raster
  // comes with the controller's borders above and below it.
  const std::uint32_t active = t.height + t.border_top + t.border_bottom;
  const HdtvFormat* f = HdtvFormatOf(active, line_hz);
  if (!f)
    return refuse(HdtvText("the picture rolls: %.0f lines at %.3f kHz is no format the set takes", double(active),
                         line_hz / 1000));
  if (!(set.desc().box_formats & f->mask)) return refuse(std::string("the box does not pass ") + f->name);
  const Image src = RenderController(chip, s.controller);
  if (!src.width || !src.height) return refuse("the controller shows nothing");
  img.width = f->width, img.height = f->height;
  img.signal = true;
  img.judgement = Judgement::Picture;
  const ComponentDac dac = ComponentDacOf(chip);
  const bool bt709 = f->height > 480;
  // The encoder's scaler filters the controller's picture onto the format's raster; each distinct colour
  // is then converted once.
  img.pixels = ScaleByArea(src, img.width, img.height).pixels;
  // Only the previous colour is remembered, so a run of equal pixels costs one conversion.
  std::uint32_t last_in = 0xFFFFFFFF, last_out = 0;
  for (std::uint32_t& p : img.pixels) {
    if (p != last_in) last_in = p, last_out = DecodeComponent(dac, bt709, EncodeComponent(s.matrix, p));
    p = last_out;
  }
  // The screen's shape: the aspect line when driven, else the raster's own; the set spreads its raster
  // over the screen's width.
  const bool wide = s.aspect_16x9 >= 0 ? s.aspect_16x9 == 1 : f->height > 480;
  // Height x 16/9 or x 4/3, rounded to the nearest pixel: 480 lines give 853 or 640, and 1080 give
  // 1920 or 1440.
  const std::uint32_t shown = (img.height * (wide ? 16 : 4) + (wide ? 4 : 1)) / (wide ? 9 : 3);
  if (shown != img.width) {
    img.pixels = ScaleByArea(img, shown, img.height).pixels;
    img.width = shown;
  }
  return img;
}

bool ComponentBox::select(std::uint8_t address_byte) {
  // Bit 0 is the I2C read/write flag and takes no part in the match.
  if ((address_byte & 0xFE) != address_) {
    selected_ = false;
    return false;
  }
  selected_ = true;
  // A repeated start begins a new message, so stop() judges only the bytes written after the
  // latest select.
  count_ = 0;
  return true;
}

bool ComponentBox::write(std::uint8_t byte) {
  if (!selected_) return false;
  // Bytes past the eighth are still accepted and counted, but not kept.
  if (count_ < bytes_.size()) bytes_[count_] = byte;
  ++count_;
  return true;
}

std::uint8_t ComponentBox::read() { return selected_ ? device_byte() : 0xFF; }

void ComponentBox::stop() {
  // Commands take effect only here, once their length is known. The 0x1F form needs five bytes
  // because the fifth chooses between 1080 and 480 lines; a shorter one changes nothing.
  if (selected_ && count_ >= 2 && bytes_[0] == 3) {
    if (bytes_[1] == 0xFF)
      lines_ = 720, ++commands_;
    else if (bytes_[1] == 0x1F && count_ >= 5)
      lines_ = bytes_[4] == 0xE0 ? 1080 : 480, ++commands_;
  }
  selected_ = false;
  count_ = 0;
}

}  // namespace sim::hw

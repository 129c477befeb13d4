/*
 * Turns the TV encoder's register state into the picture a television would show, or into a black
 * one with the reason it shows none. RenderTv has DecodeTvSignal read the registers, holds the
 * result against the set's standard and the controller's timing, then draws the controller's
 * picture and resizes it with ScaleByArea. TvAtDisplayAspect is a separate last step that a caller
 * applies to the finished raster. Nothing is kept between calls, so a result reflects the chip's
 * registers at the time of the call.
 */
#include "hw/tv_set.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/rom.h"
#include "hw/tv_encoder.h"

namespace sim::hw {

namespace {

// The on-chip encoder's registers in the aperture (encoder register 16 at 512, 18 at 513, 160 at 547,
// 192 at 555).
constexpr std::uint32_t kTvControl = 512, kTvLineCounter = 513, kTvDac = 547, kTvGenerator = 555;
constexpr std::uint32_t kTvPictureSwitches = 540, kTvPictureStart = 541;
constexpr std::uint32_t kTvResetBits = 0x13, kTvDacPowerDown = 0x40, kLineCounterSecond = 0x200;
constexpr unsigned kEncoderPll = 33, kSourcePll = 45, kEncoderClockedPll0 = 8;
// The crystals a ROM's TV table can name (reference index 0-5).
constexpr std::uint64_t kCrystals[6] = {29498928, 28636360, 14318181, 27000000, 191863600, 383727200};

// The field rate is about 59.94 Hz and the subcarrier about 3579545 Hz. RenderTv expects an
// encoder clock of 12 times the subcarrier: about 42.95 MHz here and 53.20 MHz for PAL.
constexpr TvStandardSpec kNtsc{"NTSC", 525, 60000.0 / 1001.0, 315e6 / 88.0, 720, 480};
constexpr TvStandardSpec kPal{"PAL", 625, 50.0, 4433618.75, 720, 576};

// Both arguments are doubles, so whole numbers need a format such as %.0f. A format with one
// placeholder ignores b.
std::string Format(const char* fmt, double a, double b = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, fmt, a, b);
  return buf;
}

}  // namespace

const TvStandardSpec& TvStandardOf(bool pal) { return pal ? kPal : kNtsc; }

std::uint64_t TvCrystalHz(const Chip& chip) {
  const std::vector<std::uint8_t>& rom = chip.rom_image();
  // Reads a little-endian 16-bit word and gives 0 when it would run past the image, so a broken
  // pointer reads like an absent table.
  auto word = [&](std::size_t at) -> std::size_t { return at + 1 < rom.size() ? rom[at] | rom[at + 1] << 8 : 0; };
  const std::size_t header = word(rom::kHeaderPointer);
  if (chip.config().rom_kind == RomKind::CommandTable) {
    // The reference clock (10 kHz units) at +82 of the firmware information table names the crystal.
    static constexpr std::uint32_t kClocks[6] = {2950, 2864, 1432, 2700, 19186, 38372};
    // Each step is taken only if the one before gave a non-zero pointer. A broken chain leaves the
    // clock at 0, which matches no entry and ends at 27 MHz.
    const std::size_t master = header ? word(header + rom::kCtMasterData) : 0;
    const std::size_t firmware = master ? word(master + 4 + 2 * rom::kDataFirmwareInfo) : 0;
    const std::uint32_t clock = firmware ? word(firmware + 82) : 0;
    // The two arrays run in parallel: 2950 stands for 29498928 Hz rounded to 10 kHz, so the match
    // can be exact.
    for (unsigned i = 0; i < 6; ++i)
      if (clock == kClocks[i]) return kCrystals[i];
    return kCrystals[3];
  }
  const std::size_t table = header ? word(header + rom::kHdrTv) : 0;
  // The length test covers the byte at +9 read below, and the two letters confirm that the pointer
  // leads to a TV table.
  if (!table || table + 10 > rom.size() || rom[table + 1] != 'T' || rom[table + 2] != 'V') return kCrystals[3];
  // Bits 2-4 hold the index: a byte of 0x0C gives 3, the 27 MHz crystal. The values 6 and 7 have
  // no crystal and fall back to the same one.
  const unsigned index = (rom[table + 9] >> 2) & 7;
  return index < 6 ? kCrystals[index] : kCrystals[3];
}

TvSignal DecodeTvSignal(Chip& chip) {
  TvSignal s;
  TvEncoder& enc = chip.tv_encoder();
  s.external = enc.vip();
  s.in_reset = ((s.external ? enc.vip_register(16) : chip.peek(kTvControl)) & kTvResetBits) != 0;
  s.dac_off = ((s.external ? enc.vip_register(160) : chip.peek(kTvDac)) & kTvDacPowerDown) != 0;
  s.crystal_hz = TvCrystalHz(chip);
  // PLL 33 (the external encoder's register 48): reference divider bits 0-7 (high bits 18-20), feedback
  // bits 8-16 (high bits 21-22), post divider bits 24-27.
  const std::uint32_t w = s.external ? enc.vip_register(48) : chip.pll(kEncoderPll);
  // Both dividers are split fields. The word 0x01002316 gives reference 22, feedback 35 and post
  // divider 1, so a 27 MHz crystal yields 27 x 35 / 22 = 42.9545 MHz, 12 times the NTSC
  // subcarrier.
  const std::uint32_t ref = (w & 0xFF) | ((w >> 18) & 7) << 8, fb = ((w >> 8) & 0x1FF) | ((w >> 21) & 3) << 9;
  const std::uint32_t post = (w >> 24) & 0xF;
  // Any zero divider leaves the clock at 0, which avoids the division and which RenderTv reports
  // as no clock.
  if (ref && fb && post) s.encoder_clock_hz = double(s.crystal_hz) * fb / (double(ref) * post);
  // The vertical program: pairs of 14-bit entries (run in bits 0-9) from 2 x boundary + 1 up, ending at
  // an empty entry or the table's end.
  const unsigned boundary = (s.external ? enc.vip_register(192) : chip.peek(kTvGenerator)) & 0x1FF;
  const unsigned entries = s.external ? TvEncoder::kExternalEntries : TvEncoder::kOnChipEntries;
  // A boundary of 10 starts the walk at entry 21. A boundary beyond the table adds nothing, and
  // the zero total then fails the line count in RenderTv.
  for (unsigned i = 2 * boundary + 1; i < entries; ++i) {
    const std::uint32_t e = s.external ? enc.external_coefficient(i) : enc.coefficient(i);
    const std::uint32_t first = e & 0x3FFF, second = (e >> 14) & 0x3FFF;
    // The end test looks at all 14 bits, not just the run: an entry with a zero run but other bits
    // set adds nothing and the walk goes on.
    if (!first) break;
    s.half_lines += first & 0x3FF;
    if (!second) break;
    s.half_lines += second & 0x3FF;
  }
  const std::uint32_t dac = s.external ? enc.vip_register(160) : chip.peek(kTvDac);
  const std::uint32_t start = s.external ? enc.vip_register(129) : chip.peek(kTvPictureStart);
  s.dac_mode = (dac >> 8) & 3;
  s.picture_switches = s.external ? enc.vip_register(128) : chip.peek(kTvPictureSwitches);
  s.chroma_shift = (start >> 16) & 0x1FF;
  // Sign-extends nine bits: 0x0FF stays 255, while 0x1FF becomes 511 - 512 = -1.
  s.offset = std::int32_t(start & 0x1FF) - ((start & 0x100) ? 0x200 : 0);
  if (s.external) {
    const std::uint32_t p45 = chip.pll(kSourcePll);
    // Controller 1 is taken only if bit 8 is set, the select is 2 and the chip has a second
    // controller. Otherwise the clock check below looks at controller 0's register.
    s.controller = (p45 & 0x100) && (p45 & 3) == 2 && chip.controller_count() > 1 ? 1 : 0;
    s.clocked_by_encoder = (chip.pll(s.controller ? kSourcePll : kEncoderClockedPll0) & 3) == 2;
    // The line counter check belongs to the on-chip encoder, so its flag keeps the default true
    // here. The on-chip path likewise leaves clocked_by_encoder true.
    return s;
  }
  s.controller = (chip.pll(kSourcePll) & 0x100) && chip.controller_count() > 1 ? 1 : 0;
  // The bit must be set for controller 1 and clear for controller 0. With a single controller it
  // must be clear, whatever PLL 45 says.
  s.line_counter_agrees = ((chip.peek(kTvLineCounter) & kLineCounterSecond) != 0) == (s.controller == 1);
  return s;
}

// The checks run from the encoder outwards to the controller, and the first that fails supplies
// the reason. Later steps rely on earlier ones, such as the rate on non-zero totals.
Image RenderTv(Chip& chip, const Monitor& tv) {
  const TvStandardSpec& std_ = TvStandardOf(tv.desc().pal);
  Image img;
  img.width = std_.width, img.height = std_.height;
  // Gives a black raster of the set's full size. It moves img out, so its result must be returned
  // at once and img not used again.
  auto refuse = [&](std::string why) {
    img.pixels.assign(std::size_t(img.width) * img.height, 0);
    img.judgement = Judgement::NoSignal;
    img.reason = std::move(why);
    return std::move(img);  // a set without a signal shows black snow-free nothing
  };
  if (chip.in_d3()) return refuse("the chip is powered down");
  const TvSignal s = DecodeTvSignal(chip);
  if (s.in_reset) return refuse("the encoder is held in reset");
  if (s.dac_off) return refuse("the TV DAC is off");
  if (!s.encoder_clock_hz) return refuse("no encoder clock");
  const double carrier = s.encoder_clock_hz / 12;
  const double off = carrier / std_.subcarrier_hz - 1;
  // A clock within 5 % still locks, about 40.8 to 45.1 MHz for NTSC. A PAL clock is some 24 % too
  // fast for an NTSC set and is refused.
  if (std::fabs(off) > 0.05) return refuse(Format("no line lock: the encoder clock is %.3f MHz", s.encoder_clock_hz / 1e6));
  // The program is counted in half lines, so an NTSC frame needs exactly 1050 and a PAL frame
  // 1250.
  if (s.half_lines != 2 * std_.lines)
    return refuse(Format("the picture rolls: the vertical program spans %.1f lines, not %.0f", s.half_lines / 2.0,
                         std_.lines));
  if (!s.line_counter_agrees) return refuse("the encoder's line counter follows the other controller");
  if (!s.clocked_by_encoder) return refuse("the picture rolls: the controller does not run on the encoder's clock");
  const unsigned c = s.controller;
  const ControllerTiming t = chip.timing(c);
  if (!t.enabled) return refuse("the controller is off");
  if (!t.running() || !t.htotal || !t.vtotal) return refuse("the controller has no clock");
  const double rate = double(t.pixel_clock_hz) / (double(t.htotal) * t.vtotal);
  // The margin of 0.5 % lets a 60.00 Hz controller drive a 59.94 Hz set but refuses 50 Hz.
  if (std::fabs(rate / std_.field_hz - 1) > 0.005)
    return refuse(Format("the picture rolls: the controller runs at %.2f Hz, not %.2f Hz", rate, std_.field_hz));
  // The controller's picture, scaled to the set's raster.
  const Image src = RenderController(chip, c);
  if (!src.width || !src.height) return refuse("the controller shows nothing");
  img.signal = true;
  img.judgement = Judgement::Picture;
  const bool component = s.dac_mode == 2;
  // Colour needs a far closer clock than line lock does: 0.1 % is about 3.6 kHz at the NTSC
  // subcarrier. Component signals lose it however exact the clock is.
  const bool colour = std::fabs(off) <= 0.001 && !component;
  img.pixels = ScaleByArea(src, img.width, img.height).pixels;
  if (!colour)
    for (std::uint32_t& p : img.pixels) {
      const std::uint32_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      // The weights add up to 1000 and the 500 rounds to nearest, so white stays 255 and pure red
      // becomes 76.
      const std::uint32_t l = (299 * r + 587 * g + 114 * b + 500) / 1000;
      p = l << 16 | l << 8 | l;
    }
  if (component)
    img.reason = "no colour: the DAC sends component signals";
  else if (!colour)
    img.reason = Format("no colour: the subcarrier is %.1f Hz off", carrier - std_.subcarrier_hz);
  return img;
}

namespace {

// One output pixel's span along an axis: the first source pixel it covers and each covered pixel's weight.
// With `from` source and `to` output pixels, an output pixel spans `from` units and a source pixel `to`
// units, so the weights of one span add up to `from`.
struct Span {
  std::uint32_t first = 0;
  std::vector<std::uint32_t> weights;
};
// Going from 3 pixels to 2, the first output pixel starts at source 0 with weights 2 and 1, the
// second at source 1 with weights 1 and 2. When enlarging, a span may lie inside a single source
// pixel and then has one weight.
std::vector<Span> Spans(std::uint32_t from, std::uint32_t to) {
  std::vector<Span> spans(to);
  for (std::uint32_t o = 0; o < to; ++o) {
    const std::uint64_t lo = std::uint64_t(o) * from, hi = lo + from;
    spans[o].first = std::uint32_t(lo / to);
    for (std::uint64_t i = lo / to; i * to < hi && i < from; ++i)
      spans[o].weights.push_back(std::uint32_t(std::min(hi, (i + 1) * to) - std::max(lo, i * to)));
  }
  return spans;
}

}  // namespace

Image ScaleByArea(const Image& src, std::uint32_t width, std::uint32_t height) {
  Image out;
  out.width = width, out.height = height;
  // A source whose pixel count does not match its size is not read at all: the result is black at
  // the requested size.
  const bool complete = src.width && src.height && src.pixels.size() == std::size_t(src.width) * src.height;
  if (complete && width == src.width && height == src.height) {
    out.pixels = src.pixels;
    return out;
  }
  out.pixels.assign(std::size_t(width) * height, 0);
  if (!complete) return out;
  const std::vector<Span> across = Spans(src.width, width), down = Spans(src.height, height);
  // Rows filtered across first (each channel summed, scale src.width; 255 x a width fits 32 bits), then
  // columns down (scale src.height).
  std::vector<std::uint32_t> rows(std::size_t(src.height) * width * 3);
  for (std::uint32_t y = 0; y < src.height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      // Three sums per output column, in the order red, green, blue. They stay undivided so that
      // rounding happens once, after the second pass.
      std::uint32_t* sum = &rows[(std::size_t(y) * width + x) * 3];
      const Span& s = across[x];
      for (std::size_t k = 0; k < s.weights.size(); ++k) {
        const std::uint32_t p = src.at(s.first + std::uint32_t(k), y);
        sum[0] += ((p >> 16) & 0xFF) * s.weights[k];
        sum[1] += ((p >> 8) & 0xFF) * s.weights[k];
        sum[2] += (p & 0xFF) * s.weights[k];
      }
    }
  // The weights of both passes multiply to this total, so a flat field of 255 sums to 255 x whole
  // and divides back to 255.
  const std::uint64_t whole = std::uint64_t(src.width) * src.height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const Span& s = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint64_t sum[3] = {};
      for (std::size_t k = 0; k < s.weights.size(); ++k) {
        const std::uint32_t* row = &rows[((std::size_t(s.first) + k) * width + x) * 3];
        for (unsigned c = 0; c < 3; ++c) sum[c] += std::uint64_t(row[c]) * s.weights[k];
      }
      std::uint32_t p = 0;
      for (unsigned c = 0; c < 3; ++c) p = p << 8 | std::uint32_t((sum[c] + whole / 2) / whole);
      out.pixels[std::size_t(y) * width + x] = p;
    }
  }
  return out;
}

Image TvAtDisplayAspect(Image raster) {
  if (!raster.width || !raster.height || raster.pixels.size() != std::size_t(raster.width) * raster.height)
    return raster;
  // Rounds to the nearest pixel: 480 lines give 640 and 576 lines give 768.
  const std::uint32_t width = (raster.height * kTvAspectWidth + kTvAspectHeight / 2) / kTvAspectHeight;
  if (width == raster.width) return raster;
  const std::uint32_t from_w = raster.width, height = raster.height;
  // The pixels are moved out before the rest of the raster becomes the result, which keeps the
  // judgement and reason while the old samples stay readable.
  const std::vector<std::uint32_t> from = std::move(raster.pixels);
  Image out = std::move(raster);
  out.width = width;
  out.pixels.assign(std::size_t(width) * height, 0);
  const double step = double(from_w) / width;
  for (std::uint32_t x = 0; x < width; ++x) {
    // The sample under this pixel's centre, between the two raster pixels around it.
    const double at = std::clamp((x + 0.5) * step - 0.5, 0.0, double(from_w - 1));
    const std::uint32_t left = std::uint32_t(at), right = std::min(left + 1, from_w - 1);
    const double f = at - left;
    for (std::uint32_t y = 0; y < height; ++y) {
      const std::uint32_t a = from[std::size_t(y) * from_w + left], b = from[std::size_t(y) * from_w + right];
      std::uint32_t p = 0;
      for (unsigned shift : {16u, 8u, 0u}) {
        const double v = ((a >> shift) & 0xFF) * (1 - f) + ((b >> shift) & 0xFF) * f;
        // A blend of two bytes stays within 0 to 255, so no channel spills into its neighbour.
        p |= std::uint32_t(std::lround(v)) << shift;
      }
      out.pixels[std::size_t(y) * width + x] = p;
    }
  }
  return out;
}

}  // namespace sim::hw

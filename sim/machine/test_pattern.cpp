#include "machine/test_pattern.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/scanout.h"

namespace sim::machine {

using namespace hw::reg;

namespace {

void PllWrite(hw::Chip& c, unsigned index, std::uint32_t value) {
  c.write_register(kPllIndex, (c.read_register(kPllIndex) & ~0xBFu) | (index & 0x3F) | kPllWriteEnable);
  c.write_register(kPllData, value);
  c.write_register(kPllIndex, c.read_register(kPllIndex) & ~0xBFu);
}
std::uint32_t PllRead(hw::Chip& c, unsigned index) {
  c.write_register(kPllIndex, (c.read_register(kPllIndex) & ~0xBFu) | (index & 0x3F));
  return c.read_register(kPllData);
}

void Route(hw::Chip& c, hw::Output o, unsigned ctl) {
  auto set = [&](std::uint32_t r, std::uint32_t bit, bool on) {
    c.write_register(r, on ? c.read_register(r) | bit : c.read_register(r) & ~bit);
  };
  switch (o) {
    case hw::Output::Crt: set(kDacCntl2, 0x1, ctl == 1); break;
    case hw::Output::Dfp: set(kHotplug1, 0x2000, ctl == 1); break;
    case hw::Output::DfpExternal: set(kExtTmds, 0x400000, ctl == 1); break;
    case hw::Output::Lcd: set(kLvds, 0x800000, ctl == 1); break;
    default: break;
  }
}

// Colour bars over the top two thirds, a grey ramp, a 64-pixel grid, a white frame, the tint in a corner.
std::uint32_t PatternPixel(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t tint) {
  static const std::uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
  if (x == 0 || y == 0 || x == w - 1 || y == h - 1) return 0xFFFFFF;
  if (x < w / 8 && y < h / 8) return tint;
  if ((x % 64 == 0 || y % 64 == 0) && y >= h * 2 / 3) return 0x808080;
  if (y < h * 2 / 3) return bars[std::min<std::uint32_t>(7, x * 8 / w)];
  std::uint32_t g = x * 255 / (w - 1);
  return g << 16 | g << 8 | g;
}

}  // namespace

bool ShowTestPattern(hw::Chip& chip, hw::Output output, unsigned ctl, std::uint32_t tint, PatternResult* out,
                     const std::function<void()>& tick) {
  hw::Monitor* m = chip.monitor(output);
  if (!m || ctl >= chip.controller_count()) return false;
  const auto& d = m->desc();
  hw::DetailedTiming t = hw::TimingFor(d.width, d.height, d.refresh);
  std::uint32_t w = t.hactive, h = t.vactive, htotal = t.hactive + t.hblank, vtotal = t.vactive + t.vblank;
  std::uint32_t o = ctl * kControllerStride;
  std::uint32_t pitch = (w * 4 + 255) / 256 * 256;
  std::uint32_t frame = pitch * h;
  std::uint32_t base = ctl == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>(chip.memory_size() / 2, 32u << 20));
  if (std::uint64_t(base) + frame > chip.memory_size()) return false;
  // The controller's fields: width in 9 bits and horizontal total in 10 bits of characters, vertical
  // total in 12 bits of lines, pitch in 11 bits of 8 bytes. A mode beyond them cannot be shown.
  if (w / 8 - 1 > 0x1FF || htotal / 8 - 1 > 0x3FF || vtotal - 1 > 0xFFF || pitch / 8 > 0x7FF) return false;

  // Timing, then the pixel PLL: reference 27 MHz / 54 x feedback / post 2, update latch handshake.
  chip.write_register(kCrtcHTotal0 + o, (w / 8 - 1) << 16 | (htotal / 8 - 1));
  chip.write_register(kCrtcHSync0 + o, (t.hsync_width / 8) << 16 | (w + t.hsync_offset));
  chip.write_register(kCrtcVTotal0 + o, (h - 1) << 16 | (vtotal - 1));
  chip.write_register(kCrtcVSync0 + o, std::uint32_t(t.vsync_width) << 16 | (h + t.vsync_offset - 1));
  std::uint64_t ref_hz = std::uint64_t(chip.preset().reference_clock) * 10'000;
  std::uint32_t refdiv = 54;
  std::uint32_t fb = std::uint32_t((std::uint64_t(t.pixel_clock_10khz) * 10'000 * refdiv * 2 + ref_hz / 2) / ref_hz);
  unsigned ref_reg = ctl ? 43 : 3, fb_reg = ctl ? 44 : 7;
  PllWrite(chip, fb_reg, 1u << 16 | (fb & 0x7FF));
  PllWrite(chip, ref_reg, refdiv);
  PllWrite(chip, ref_reg, refdiv | 0x8000);
  bool settled = false;
  for (int i = 0; i < 200 && !settled; ++i) {  // a bounded wait
    if (tick) tick();
    settled = !(PllRead(chip, ref_reg) & 0x8000);
  }

  Route(chip, output, ctl);
  chip.write_register(kBase0 + o, base);
  chip.write_register(kPitch0 + o, pitch / 8);
  std::uint32_t gen = ctl ? kGenCntl1 : kGenCntl0;
  chip.write_register(gen, (chip.read_register(gen) & ~0xF00u) | hw::pixfmt::k32 << 8 | kGenDisplayEnable);

  // The picture, row by row into the frame buffer (the memory behind the frame-buffer BAR).
  auto mem = chip.frame_buffer();
  std::vector<std::uint32_t> row(w);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) row[x] = PatternPixel(x, y, w, h, tint);
    std::memcpy(mem.data() + base + std::uint64_t(y) * pitch, row.data(), w * 4);
  }
  if (out) *out = {ctl, w, h, pitch, base, settled};
  return true;
}

}  // namespace sim::machine

#include "machine/test_pattern.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "hw/connectors.h"
#include "hw/edid.h"
#include "hw/engine/packets.h"
#include "hw/monitor.h"
#include "hw/registers.h"
#include "hw/rom.h"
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
    case hw::Output::Crt:
      set(kDacCntl2, 0x1, ctl == 1);
      // The DAC powered and its output on with both syncs, unblanked, as the CRT object switches it on
      // (start-up may have left it off).
      set(kDacCntl, 0x8000, false);
      set(kCrtcExtCntl, 0xB00, false);
      set(kDacMacroCntl, 0x70000, false);
      set(kDacExtCntl, 0x22, false);
      break;
    case hw::Output::Dfp:
      set(kHotplug1, 0x2000, ctl == 1);
      set(kHotplug1, 0x4, true);  // the transmitter on, unblanked
      set(kHotplug1, 0x2, false);
      break;
    case hw::Output::DfpExternal:
      set(kExtTmds, 0x2000, ctl == 1);
      set(kExtTmds, 0xC00, false);
      set(kExtTmds, 0x0A000004, true);  // the port on with both its pad enables, unblanked
      set(kExtTmds, 0x2, false);
      if (c.connectors().external_transmitter_control()) {
        // Its transmitter on, both links, 24-bit data, as the ROM's table 8 sets it: one write cycle of I2C
        // engine 184 (the transmitter takes the bytes as the cycle starts).
        c.write_register(184, 0x7);
        c.write_register(185, 0x12);
        for (std::uint32_t b : {std::uint32_t(hw::rom::kExtTransmitterAddress), std::uint32_t(hw::rom::kExtTransmitterControl),
                                std::uint32_t(hw::rom::kExtTransmitterOn | hw::rom::kExtTransmitterDualLink |
                                              hw::rom::kExtTransmitter24Bit)})
          c.write_register(186, b);
        c.write_register(184, 0x04C81300 | std::uint32_t(hw::rom::kExtTransmitterBus) << 3);
      }
      break;
    case hw::Output::Lcd:
      set(kLvds, 0x800000, ctl == 1);
      set(kLvds, 0x80081, true);  // panel power, LVDS and backlight on, unblanked
      set(kLvds, 0x2, false);
      break;
    default: break;
  }
}

// The label in the tint box: 5 x 7 glyphs (bit 4 of each row leftmost) in cells of 6 pixels.
struct Glyph {
  char c;
  std::uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}}, {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}}, {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
};
constexpr char kLabel[] = "TESSIVO";
constexpr std::uint32_t kLabelLength = sizeof kLabel - 1, kCell = 6, kLabelAt = 4;
const Glyph& GlyphOf(char c) {
  for (const auto& g : kFont)
    if (g.c == c) return g;
  return kFont[0];
}

// Where the parts of the picture lie: colour bars over the top two thirds, a grey ramp below with a
// 64-pixel grid, a white frame, the tint in the top-left corner with the label, and a copy of the tint
// box's inside at the top right.
struct Layout {
  std::uint32_t w, h, tint;
  std::uint32_t ramp_top() const { return h * 2 / 3; }
  std::uint32_t box_w() const { return w / 8; }
  std::uint32_t box_h() const { return h / 8; }
  bool label() const { return box_w() >= kLabelAt + kLabelLength * kCell + 2 && box_h() >= kLabelAt + 9; }
  std::uint32_t copy_left() const { return w - box_w() - 1; }  // the copy of [1, box_w) x [1, box_h)
  bool copy() const { return w >= 32 && h >= 16; }
  static std::uint32_t Bar(std::uint32_t i) {
    static const std::uint32_t bars[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                          0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};
    return bars[i];
  }
  std::uint32_t bar_of(std::uint32_t x) const { return std::min<std::uint32_t>(7, x * 8 / w); }
  std::uint32_t grey(std::uint32_t x) const {
    std::uint32_t g = x * 255 / (w - 1);
    return g << 16 | g << 8 | g;
  }
  bool label_bit(std::uint32_t x, std::uint32_t y) const {
    if (!label() || y < kLabelAt || y >= kLabelAt + 7 || x < kLabelAt || x >= kLabelAt + kLabelLength * kCell)
      return false;
    const std::uint32_t cell = (x - kLabelAt) / kCell, col = (x - kLabelAt) % kCell;
    return col < 5 && (GlyphOf(kLabel[cell]).rows[y - kLabelAt] >> (4 - col)) & 1;
  }
  std::uint32_t base(std::uint32_t x, std::uint32_t y) const {
    if (x == 0 || y == 0 || x == w - 1 || y == h - 1) return 0xFFFFFF;
    if (x < box_w() && y < box_h()) return label_bit(x, y) ? 0 : tint;
    if ((x % 64 == 0 || y % 64 == 0) && y >= ramp_top()) return 0x808080;
    if (y < ramp_top()) return Bar(bar_of(x));
    return grey(x);
  }
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    if (copy() && x >= copy_left() && x < copy_left() + box_w() - 1 && y >= 1 && y < box_h())
      return base(x - copy_left() + 1, y);
    return base(x, y);
  }
};

// The same picture as packets: fills, the ramp's first row as host data copied down, the frame, the
// label's glyphs and the 3D copy, in the order that leaves the CPU's pixels.
bool DrawThroughRing(PatternRing& ring, const Layout& l, std::uint32_t base, std::uint32_t pitch) {
  using namespace hw::packet;
  hw::Chip& chip = ring.chip();
  const std::uint32_t card = ((chip.peek(kFbLocation) & 0xFFFF) << 16) + base;
  const std::uint32_t po = chip.config().family50_cp ? PitchOffsetF50(pitch / 4, card) : PitchOffset(pitch, card);
  auto control = [](std::uint8_t rop, std::uint8_t brush, std::uint32_t bits) {
    return std::uint32_t(brush) << ctl::kBrushShift | 6u << ctl::kFormatShift | std::uint32_t(rop) << ctl::kRopShift |
           ctl::kDestination | bits;
  };
  bool ok = true;
  auto send = [&](std::vector<std::uint32_t> p) {
    p[0] = Command(std::uint8_t(p[0]), std::uint32_t(p.size() - 1));
    ok = ok && ring.submit(p);
  };
  auto fills = [&](std::uint32_t colour, const std::vector<std::array<std::uint32_t, 4>>& rects) {
    std::vector<std::uint32_t> p = {op::kFill, control(0xF0, 0xD, 0), po, colour};
    for (const auto& r : rects)
      p.insert(p.end(), {YX(std::int32_t(r[0]), std::int32_t(r[1])), YX(std::int32_t(r[2]), std::int32_t(r[3]))});
    send(p);
  };
  const std::uint32_t w = l.w, h = l.h, top = l.ramp_top();
  // Bars.
  for (std::uint32_t x = 0; x < w;) {
    std::uint32_t end = x;
    while (end < w && l.bar_of(end) == l.bar_of(x)) ++end;
    fills(Layout::Bar(l.bar_of(x)), {{x, 0, end - x, top}});
    x = end;
  }
  // The ramp: one row of host data, then copies that double the rows done.
  std::vector<std::uint32_t> row = {op::kHostData,
                                    control(0xCC, 0xF, 3u << ctl::kSourceShift | 4u << ctl::kPackingShift),
                                    po,
                                    0,
                                    0,
                                    XY(0, std::int32_t(top)),
                                    XY(std::int32_t(w), 1),
                                    w};
  for (std::uint32_t x = 0; x < w; ++x) row.push_back(l.grey(x));
  send(row);
  for (std::uint32_t done = 1; top + done < h; done *= 2)
    send({op::kCopy, control(0xCC, 0xF, ctl::kSource), po, po, YX(0, std::int32_t(top)),
          YX(0, std::int32_t(top + done)), YX(std::int32_t(w), std::int32_t(std::min(done, h - top - done)))});
  // Grid, tint box, frame.
  std::vector<std::array<std::uint32_t, 4>> grid;
  for (std::uint32_t x = 0; x < w; x += 64) grid.push_back({x, top, 1, h - top});
  for (std::uint32_t y = (top + 63) / 64 * 64; y < h; y += 64) grid.push_back({0, y, w, 1});
  fills(0x808080, grid);
  fills(l.tint, {{0, 0, l.box_w(), l.box_h()}});
  fills(0xFFFFFF, {{0, 0, w, 1}, {0, h - 1, w, 1}, {0, 0, 1, h}, {w - 1, 0, 1, h}});
  // The label: a glyph set-up (transparent 1-bpp data, bit stream) and one glyph packet each.
  if (l.label()) {
    send({op::kHostData, control(0xCC, 0xF, ctl::kClip | 1u << ctl::kSourceShift | 3u << ctl::kPackingShift), po, 0,
          hw::reg::kFullScissor, 0, 0, 0, 0, 0});
    for (std::uint32_t i = 0; i < kLabelLength; ++i) {
      std::uint64_t bits = 0;  // 35 bits, the first in bit 63
      const Glyph& g = GlyphOf(kLabel[i]);
      for (unsigned r = 0; r < 7; ++r) bits |= std::uint64_t(g.rows[r]) << (59 - 5 * r);
      std::uint32_t d[2];
      for (unsigned k = 0; k < 8; ++k) reinterpret_cast<std::uint8_t*>(d)[k] = std::uint8_t(bits >> (56 - 8 * k));
      send({op::kHostDataMore, XY(std::int32_t(kLabelAt + i * kCell), std::int32_t(kLabelAt)), XY(5, 7), d[0], d[1]});
    }
  }
  // The 3D copy of the tint box's inside: texture and target the frame itself.
  if (l.copy()) {
    using namespace hw::reg;
    auto f = [](std::uint32_t v) { return std::bit_cast<std::uint32_t>(float(v)); };
    const std::uint32_t bw = l.box_w(), bh = l.box_h(), left = l.copy_left();
    ok = ok && ring.submit(std::vector<std::uint32_t>{Registers(k3dBlend, 5),
                                                      0x1010,
                                                      0x1800,
                                                      card,
                                                      (h - 1) << 16 | (w - 1),
                                                      pitch / 4,
                                                      Registers(k3dTextureFormat, 2),
                                                      6 | 0xC0,
                                                      card,
                                                      Registers(k3dScissorTopLeft, 2),
                                                      0,
                                                      (h - 1) << 16 | (w - 1),
                                                      Registers(k3dTextureSize, 2),
                                                      bh << 16 | bw,
                                                      pitch - 32,
                                                      Command(op::kDrawQuad, 14),
                                                      0,
                                                      0x30038,
                                                      f(left + bw - 1),
                                                      f(1),
                                                      f(bw),
                                                      f(1),
                                                      f(left),
                                                      f(1),
                                                      f(1),
                                                      f(1),
                                                      f(left),
                                                      f(bh),
                                                      f(1),
                                                      f(bh)});
  }
  return ok && ring.wait_idle();
}

}  // namespace

std::unique_ptr<PatternRing> PatternRing::Start(hw::Chip& chip, std::function<void()> tick) {
  using namespace hw::reg;
  constexpr std::uint64_t kTop = 0x40000, kRingBytes = 0x20000;
  if (chip.memory_size() < 4 * kTop) return nullptr;
  const std::uint64_t ring_at = chip.memory_size() - kTop, read_back_at = ring_at + kRingBytes;
  const std::uint32_t fb_card = (chip.peek(kFbLocation) & 0xFFFF) << 16;
  const bool f50 = chip.config().family50_cp;
  // Stopped, a microcode image of its own, the ring, then running.
  auto word = [](unsigned table, std::uint32_t i) { return (i + 1) * 0x2545F491u ^ (table + 1) * 0x9E3779B9u; };
  if (f50) {
    chip.write_register(kF50MeControl, chip.read_register(kF50MeControl) | kF50MeEnable | kF50MeHalt);
    chip.write_register(kF50UcodeAddress, 0);
    for (std::uint32_t i = 0; i < kF50UcodeDwords; ++i) chip.write_register(kF50UcodeData, word(0, i));
    chip.write_register(kF50Ucode2Address, 0);
    for (std::uint32_t i = 0; i < kF50UcodeDwords; ++i) chip.write_register(kF50Ucode2Data, word(1, i));
  } else {
    chip.write_register(kCpMode, 0);
    chip.write_register(kMeControl, 0x401F0000);
    chip.write_register(kUcodeAddress, 0);
    for (std::uint32_t i = 0; i < kUcodePairs; ++i) {
      chip.write_register(kUcodeHigh, word(0, 2 * i));
      chip.write_register(kUcodeLow, word(0, 2 * i + 1));
    }
  }
  chip.write_register(kRingBase, fb_card + std::uint32_t(ring_at));
  chip.write_register(kRingControl, (chip.read_register(kRingControl) & ~(kRingSizeMask | kRingNoReadBack)) |
                                        std::uint32_t(std::countr_zero(kRingBytes) - 3));
  chip.write_register(kRingReadAddress, fb_card + std::uint32_t(read_back_at));
  auto* read_back = reinterpret_cast<volatile std::uint32_t*>(chip.frame_buffer().data() + read_back_at);
  *read_back = 0;
  chip.write_register(kRingRead, 0);
  chip.write_register(kRingWrite, 0);
  if (f50)
    chip.write_register(kF50MeControl, (chip.read_register(kF50MeControl) & ~kF50MeHalt) | kF50MeEnable);
  else
    chip.write_register(kCpMode, kModeRun << kModeShift);
  RingWriter::Setup s;
  s.ring = reinterpret_cast<std::uint32_t*>(chip.frame_buffer().data() + ring_at);
  s.dwords = std::uint32_t(kRingBytes / 4);
  s.read_pointer = [read_back] { return *read_back; };
  s.write_pointer = [&chip](std::uint32_t w) { chip.write_register(kRingWrite, w); };
  s.wait_round = tick ? tick : [] {};
  return std::unique_ptr<PatternRing>(new PatternRing(chip, RingWriter(std::move(s), 0), ring_at));
}

bool ShowTestPattern(hw::Chip& chip, hw::Output output, unsigned ctl, std::uint32_t tint, PatternResult* out,
                     const std::function<void()>& tick, PatternRing* ring) {
  hw::Monitor* m = chip.monitor(output);
  if (!m || ctl >= chip.controller_count()) return false;
  const auto& d = m->desc();
  hw::DetailedTiming t = hw::TimingFor(d.width, d.height, d.refresh);
  std::uint32_t w = t.hactive, h = t.vactive, htotal = t.hactive + t.hblank, vtotal = t.vactive + t.vblank;
  std::uint32_t o = ctl * kControllerStride;
  std::uint32_t pitch = (w * 4 + 255) / 256 * 256;
  std::uint32_t frame = pitch * h;
  std::uint32_t base = ctl == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>(chip.memory_size() / 2, 32u << 20));
  if (std::uint64_t(base) + frame > (ring ? ring->reserved_from() : chip.memory_size())) return false;
  // The controller's fields: width in 9 bits and horizontal total in 10 bits of characters, vertical
  // total in 12 bits of lines, pitch in 11 bits of 8 bytes. A mode beyond them cannot be shown.
  if (w / 8 - 1 > 0x1FF || htotal / 8 - 1 > 0x3FF || vtotal - 1 > 0xFFF || pitch / 8 > 0x7FF) return false;

  // Timing, then the pixel PLL: reference 27 MHz / 54 x feedback / post 2, update latch handshake.
  chip.write_register(kCrtcHTotal0 + o, (w / 8 - 1) << 16 | (htotal / 8 - 1));
  chip.write_register(kCrtcHSync0 + o, (t.hsync_width / 8) << 16 | (w + t.hsync_offset));
  chip.write_register(kCrtcVTotal0 + o, (h - 1) << 16 | (vtotal - 1));
  chip.write_register(kCrtcVSync0 + o, std::uint32_t(t.vsync_width) << 16 | (h + t.vsync_offset - 1));
  // No borders: whatever a driver left there would move the picture against the syncs above.
  chip.write_register(kBorderH0 + o, 0);
  chip.write_register(kBorderV0 + o, 0);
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
  // The PLL out of reset and selected as the controller's pixel clock source.
  const unsigned control = ctl ? 42 : 2, select = ctl ? 45 : 8;
  PllWrite(chip, control, PllRead(chip, control) & ~0x3u);
  PllWrite(chip, select, PllRead(chip, select) | 0x3u);
  if (ctl == 0) chip.write_register(kPllIndex, chip.read_register(kPllIndex) | 0x300);

  Route(chip, output, ctl);
  chip.write_register(kBase0 + o, base);
  chip.write_register(kPitch0 + o, pitch / 8);
  std::uint32_t gen = ctl ? kGenCntl1 : kGenCntl0;
  chip.write_register(gen, (chip.read_register(gen) & ~0xF00u) | hw::pixfmt::k32 << 8 | kGenDisplayEnable);

  // The picture: by the chip's engines, or row by row into the frame buffer (the memory behind the
  // frame-buffer BAR).
  const Layout layout{w, h, tint};
  if (ring) {
    if (!DrawThroughRing(*ring, layout, base, pitch)) return false;
  } else {
    auto mem = chip.frame_buffer();
    std::vector<std::uint32_t> row(w);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) row[x] = layout.pixel(x, y);
      std::memcpy(mem.data() + base + std::uint64_t(y) * pitch, row.data(), w * 4);
    }
  }
  if (out) *out = {ctl, w, h, pitch, base, settled};
  return true;
}

}  // namespace sim::machine

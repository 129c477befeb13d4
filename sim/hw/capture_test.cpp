// A board's capture section through its registers: the GPIO banks, the decoder and tuner on a pin-driven
// bus and on the I2C engine's wires, the tuner's standby line, the idle transfer engines, and the ROM
// builder's multimedia tables.
#include "hw/capture.h"

#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/rom.h"

namespace sim::hw {
namespace {

class CaptureRig {
 public:
  explicit CaptureRig(CaptureDesc desc) : chip(*FindPreset("zel-d2"), Config(std::move(desc))) {
    chip.set_clock([this] { return now; });
  }
  static ChipConfig Config(CaptureDesc desc) {
    ChipConfig c;
    c.capture = std::move(desc);
    return c;
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  std::uint64_t now = 1'000'000;
  Chip chip;
};

// A master on a pin pair of a bank (out, enable, in = out + 2): a pin at 0 is driven low, at 1 released.
class PinMaster {
 public:
  PinMaster(CaptureRig& rig, std::uint32_t out, std::uint32_t data, std::uint32_t clock)
      : rig_(rig), out_(out), data_(data), clock_(clock) {}
  void set(std::uint32_t pin, bool level) {
    rig_.now += 5'000;
    std::uint32_t en = rig_.R(out_ + 1);
    rig_.W(out_, rig_.R(out_) & ~pin);
    rig_.W(out_ + 1, level ? en & ~pin : en | pin);
  }
  bool data() { return rig_.R(out_ + 2) & data_; }
  void start() { set(data_, true), set(clock_, true), set(data_, false), set(clock_, false); }
  void stop() { set(data_, false), set(clock_, true), set(data_, true); }
  bool write(std::uint8_t byte) {
    for (int b = 7; b >= 0; --b) set(data_, (byte >> b) & 1), set(clock_, true), set(clock_, false);
    set(data_, true);
    set(clock_, true);
    const bool ack = !data();
    set(clock_, false);
    return ack;
  }
  std::uint8_t read(bool ack) {
    std::uint8_t v = 0;
    set(data_, true);
    for (int b = 0; b < 8; ++b) {
      set(clock_, true);
      v = std::uint8_t(v << 1 | (data() ? 1 : 0));
      set(clock_, false);
    }
    set(data_, !ack), set(clock_, true), set(clock_, false), set(data_, true);
    return v;
  }

 private:
  CaptureRig& rig_;
  std::uint32_t out_, data_, clock_;
};

TEST(Capture, TheDecoderAnswersOnEveryPinPair) {
  struct Case {
    const char* bus;
    std::uint32_t out, data, clock;
  } cases[] = {{"pins7", 107, 0x400000, 0x800000}, {"pins8", 103, 0x200, 0x400}, {"pins9", 103, 0x4000, 0x8000}};
  for (const Case& c : cases) {
    CaptureDesc d;
    d.bus = c.bus;
    d.decoder_id = 0x73;
    CaptureRig rig(d);
    PinMaster m(rig, c.out, c.data, c.clock);
    m.start();
    EXPECT_TRUE(m.write(0x88)) << c.bus;
    EXPECT_TRUE(m.write(0x05)) << c.bus;  // register pointer
    EXPECT_TRUE(m.write(0x5A)) << c.bus;  // register 5
    m.stop();
    m.start();
    EXPECT_TRUE(m.write(0x88)) << c.bus;
    EXPECT_TRUE(m.write(0x00)) << c.bus;
    m.start();
    EXPECT_TRUE(m.write(0x89)) << c.bus;
    EXPECT_EQ(m.read(false), 0x73) << c.bus;
    m.stop();
    EXPECT_EQ(rig.chip.capture()->decoder()->reg(5), 0x5A) << c.bus;
    m.start();
    EXPECT_FALSE(m.write(0x8A)) << c.bus;  // nobody there
    m.stop();
  }
}

TEST(Capture, PinThreeLowPutsTheTunerInStandby) {
  CaptureDesc d;
  d.bus = "pins8";
  CaptureRig rig(d);
  PinMaster m(rig, 103, 0x200, 0x400);
  struct Case {
    std::uint32_t enable, level;
    bool answers;
  } cases[] = {{0, 0, true}, {0x20000, 0x20000, true}, {0x20000, 0, false}};
  for (const Case& c : cases) {
    rig.W(104, (rig.R(104) & ~0x20000u) | c.enable);
    rig.W(103, (rig.R(103) & ~0x20000u) | c.level);
    m.start();
    EXPECT_EQ(m.write(0xC0), c.answers) << c.enable << " " << c.level;
    m.stop();
  }
  // The bank reads back: a driven pin its level, a released one what the board holds there.
  rig.W(109, 0x3);
  rig.W(108, 0x1);
  rig.W(107, 0x0);
  EXPECT_EQ(rig.R(109) & 0x3, 0x2u);
}

TEST(Capture, OnTheEngineBusTheDecoderSharesTheWiresOfRegister24) {
  CaptureDesc d;
  d.decoder_id = 0x70;
  CaptureRig rig(d);
  auto wb = [&](std::uint32_t off, std::uint32_t v) { rig.chip.mmio_write(off, 1, v); };
  auto rb = [&](std::uint32_t off) { return rig.chip.mmio_read(off, 1); };
  auto op = [&](std::uint32_t command, int data) -> std::uint32_t {
    wb(0x90, (rb(0x90) & 7) | 7);
    wb(0x90, 0x20);
    wb(0x92, 50), wb(0x93, 50), wb(0x97, 0x40);
    if (data >= 0) wb(0x98, std::uint32_t(data));
    wb(0x94, (rb(0x94) & 0xF0) | 1);
    wb(0x95, rb(0x95) & 0xF8);
    wb(0x90, 4);
    wb(0x91, command | 0x10);
    std::uint32_t s = 0;
    for (int i = 0; i < 10000 && !((s = rb(0x90)) & 7); ++i) rig.now += 10'000;
    return s & 7;
  };
  EXPECT_EQ(op(0x1, 0x88), 1u);
  EXPECT_EQ(op(0x0, 0x00), 1u);
  EXPECT_EQ(op(0x1, 0x89), 1u);
  EXPECT_EQ(op(0x4 | 0x2, -1), 1u);
  EXPECT_EQ(rb(0x98), 0x70u);
  EXPECT_EQ(op(0x3, 0xC2), 2u) << "no acknowledge: bit 1 alone";
}

TEST(Capture, TheTransferEnginesReadIdleAtRest) {
  CaptureRig rig(CaptureDesc{});
  EXPECT_EQ(rig.R(484) & 0x1F, 2u);
  EXPECT_EQ(rig.R(492) & 0x1F, 8u);
  EXPECT_EQ(rig.R(644) & 0xFFFF, 0x3333u);
}

TEST(CaptureRom, TheMultimediaTablesComeFromTheRecipe) {
  const std::vector<std::uint8_t> hw{0x88, 0x35, 1, 2}, mm{0x11, 0x19, 0x06, 0x80, 0x33, 0x66};
  RomRecipe recipe;
  recipe.hardware_table = hw;
  recipe.multimedia_table = mm;
  recipe.hardware_table_revision = 3;
  {
    auto rom = BuildRom(*FindPreset("zel-d2"), recipe);
    auto w = [&](std::size_t at) { return std::size_t(rom[at] | rom[at + 1] << 8); };
    const std::size_t hdr = w(0x48), t = w(hdr + 54), m = w(hdr + 56);
    EXPECT_EQ(std::string(rom.begin() + long(t), rom.begin() + long(t) + 4), "$ZEL");
    EXPECT_EQ(rom[t + 4], 3);
    EXPECT_EQ(rom[t + 5], 6 + hw.size());
    EXPECT_EQ(std::vector<std::uint8_t>(rom.begin() + long(t) + 6, rom.begin() + long(t) + 10), hw);
    EXPECT_EQ(rom[m - 1], mm.size());
    EXPECT_EQ(rom[m - 2], 1);
    EXPECT_EQ(std::vector<std::uint8_t>(rom.begin() + long(m), rom.begin() + long(m + mm.size())), mm);
  }
  {
    recipe.kind = RomKind::CommandTable;
    const ChipPreset& p = *FindPreset("zel-v2");
    auto rom = BuildRom(p, recipe);
    auto w = [&](std::size_t at) { return std::size_t(rom[at] | rom[at + 1] << 8); };
    auto d = [&](std::size_t at) { return std::uint32_t(w(at) | w(at + 2) << 16); };
    const std::size_t hdr = w(0x48), dir = w(hdr + 32), h = w(dir + 6), m = w(dir + 8), f = w(dir + 12);
    EXPECT_EQ(w(h), 8 + hw.size());
    EXPECT_EQ(std::string(rom.begin() + long(h) + 4, rom.begin() + long(h) + 8), "$ZEL");
    EXPECT_EQ(std::string(rom.begin() + long(m) + 4, rom.begin() + long(m) + 8), "$MMT");
    EXPECT_EQ(std::vector<std::uint8_t>(rom.begin() + long(m) + 8, rom.begin() + long(m + 8 + mm.size())), mm);
    EXPECT_EQ(d(f + 20), p.memory_clock);
  }
  recipe.hardware_table.assign(35, 0);
  recipe.kind = RomKind::Legacy;
  EXPECT_THROW(BuildRom(*FindPreset("zel-d2"), recipe), std::length_error);
}

}  // namespace
}  // namespace sim::hw

// A board's capture section through its registers: the GPIO banks, the decoder and tuner on a pin-driven
// bus and on the I2C engine's wires, the tuner's standby line, the idle transfer engines, and the ROM
// builder's multimedia tables.
#include "hw/capture.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hw/bus_master.h"
#include "hw/chip.h"
#include "hw/testing/sparse_ram.h"
#include "hw/rom.h"

namespace sim::hw {
namespace {

// Drives a simulated chip through its register interface and checks what comes back in registers,
// frame buffer and bus memory. Time stands still unless a test moves `now`, and a register access
// or `update` first brings the chip up to that time. Bus tests toggle pins or run engine commands.
// Field tests program a buffer layout, switch capture on, advance the clock by field lengths and
// compare memory with lines computed by the static picture functions. ROM and picture tests need
// no rig, as they call static or free functions.
class CaptureRig {
 public:
  // The clock closure holds this object's address, so a rig must stay where it was built. Until
  // set_clock runs the chip reads time 0; set_clock then restarts the controller epochs at `now`.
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
  // Declared before `chip`, so it is initialised before the chip and outlives it.
  std::uint64_t now = 1'000'000;
  Chip chip;
};

// A master on a pin pair of a bank (out, enable, in = out + 2): a pin at 0 is driven low, at 1 released.
class PinMaster {
 public:
  PinMaster(CaptureRig& rig, std::uint32_t out, std::uint32_t data, std::uint32_t clock)
      : rig_(rig), out_(out), data_(data), clock_(clock) {}
  // Emulates an open-drain line. The output latch bit is cleared before the enable bit changes, so
  // the pin is never driven high. Both writes keep the other bits, so a test can hold another pin
  // of the same bank meanwhile. Time moves 5 µs per edge.
  void set(std::uint32_t pin, bool level) {
    rig_.now += 5'000;
    std::uint32_t en = rig_.R(out_ + 1);
    rig_.W(out_, rig_.R(out_) & ~pin);
    rig_.W(out_ + 1, level ? en & ~pin : en | pin);
  }
  bool data() { return rig_.R(out_ + 2) & data_; }
  // Start is data falling while the clock is high. Data is released before the clock rises, so
  // this also works as a repeated start after a byte, which leaves the clock low.
  void start() { set(data_, true), set(clock_, true), set(data_, false), set(clock_, false); }
  void stop() { set(data_, false), set(clock_, true), set(data_, true); }
  // Sends the top bit first and changes data while the clock is low, since a change with the clock
  // high would be a start or stop. On the ninth clock data is released, and a device that answers
  // pulls it low.
  bool write(std::uint8_t byte) {
    for (int b = 7; b >= 0; --b) set(data_, (byte >> b) & 1), set(clock_, true), set(clock_, false);
    set(data_, true);
    set(clock_, true);
    const bool ack = !data();
    set(clock_, false);
    return ack;
  }
  // Data is released first so the device can drive it, and each bit is sampled while the clock is
  // high. On the ninth clock `ack` pulls data low; false leaves it high, which tells the device
  // that this was the last byte.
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
    // Sets the register pointer back to 0. The repeated start below then turns to reading at 0x89,
    // the same device address with the read bit set, and register 0 returns the configured id.
    EXPECT_TRUE(m.write(0x00)) << c.bus;
    m.start();
    EXPECT_TRUE(m.write(0x89)) << c.bus;
    EXPECT_EQ(m.read(false), 0x73) << c.bus;
    m.stop();
    // Looks at the decoder's register directly, so the earlier write is confirmed without relying
    // on the bus read path.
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
    // The three cases are pin released, driven high and driven low. Only driving it low silences
    // the tuner at 0xC0; a zero in the level register has no effect while the enable bit is clear.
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
  // Bit 0 is driven (108 = 1) at level 0 (107 = 0) and reads 0. Bit 1 is released and reads 1,
  // which gives 0x2.
  EXPECT_EQ(rig.R(109) & 0x3, 0x2u);
}

TEST(Capture, OnTheEngineBusTheDecoderSharesTheWiresOfRegister24) {
  CaptureDesc d;
  d.decoder_id = 0x70;
  CaptureRig rig(d);
  // Byte accesses matter here: offsets 0x90 to 0x93 share one dword, and a one-byte write reaches
  // the register with a mask for its own lane, leaving its neighbours alone.
  auto wb = [&](std::uint32_t off, std::uint32_t v) { rig.chip.mmio_write(off, 1, v); };
  auto rb = [&](std::uint32_t off) { return rig.chip.mmio_read(off, 1); };
  // Runs one byte through the engine and returns the low three status bits. A negative `data`
  // means a read, so no byte is loaded.
  auto op = [&](std::uint32_t command, int data) -> std::uint32_t {
    // The poll below stops on any of the low three bits, so what the previous byte left there has
    // to be gone before the next command.
    wb(0x90, (rb(0x90) & 7) | 7);
    wb(0x90, 0x20);
    wb(0x92, 50), wb(0x93, 50), wb(0x97, 0x40);
    if (data >= 0) wb(0x98, std::uint32_t(data));
    wb(0x94, (rb(0x94) & 0xF0) | 1);
    wb(0x95, rb(0x95) & 0xF8);
    wb(0x90, 4);
    wb(0x91, command | 0x10);
    std::uint32_t s = 0;
    // The clock moves only here, 10 µs a turn, so the engine can progress. After 10,000 turns (100
    // ms) the loop gives up and returns 0, which fails either expectation.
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
  // No register is written first. The power-on reset zeroes the register file, so these nonzero
  // values come from the sections installed or powered on after that.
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
    // Offsets are little-endian words: the word at 0x48 finds the header, whose words at 54 and 56
    // find the two tables. The second points at the data itself, so its length and a leading 1 sit
    // just before it, at m - 1 and m - 2.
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
    // This kind goes through a directory at header + 32. Its tables open with a four-byte header
    // whose first word is the whole size: 4 header + 4 signature + 4 data bytes = 12 for the
    // hardware table.
    const std::size_t hdr = w(0x48), dir = w(hdr + 32), h = w(dir + 6), m = w(dir + 8), f = w(dir + 12);
    EXPECT_EQ(w(h), 8 + hw.size());
    EXPECT_EQ(std::string(rom.begin() + long(h) + 4, rom.begin() + long(h) + 8), "$ZEL");
    EXPECT_EQ(std::string(rom.begin() + long(m) + 4, rom.begin() + long(m) + 8), "$MMT");
    EXPECT_EQ(std::vector<std::uint8_t>(rom.begin() + long(m) + 8, rom.begin() + long(m + 8 + mm.size())), mm);
    EXPECT_EQ(d(f + 20), p.memory_clock);
  }
  // A 35-byte hardware table must be refused with an exception in the legacy layout, not cut
  // short.
  recipe.hardware_table.assign(35, 0);
  recipe.kind = RomKind::Legacy;
  EXPECT_THROW(BuildRom(*FindPreset("zel-d2"), recipe), std::length_error);
}

// The video-port capture as the library programs it for a 720-wide YUY2 frame of two interleaved fields
// in each of two surfaces (buffer 1 and 3 a line below 0 and 2), with or without VBI lines.
struct SourceLayout {
  static constexpr std::uint32_t kSurface0 = 0x100000, kPitch = 1536, kLines = 240, kBytes = 1440;
  // Each surface takes 2 x 240 x 1536 = 0xB4000 bytes, so surface 1 starts at 0x1B4000 and the VBI
  // buffers at 0x268000, without overlap.
  static constexpr std::uint32_t kSurface1 = kSurface0 + 2 * kLines * kPitch, kVbi = kSurface1 + 2 * kLines * kPitch;
  static constexpr std::uint32_t kVbiLines = 12, kVbiBytes = 1600;
  static void Program(CaptureRig& rig, bool vbi) {
    rig.W(584, kSurface0), rig.W(586, kSurface0 + kPitch), rig.W(585, kSurface1), rig.W(587, kSurface1 + kPitch);
    rig.W(588, 2 * kPitch);
    rig.W(589, kVbiLines | (kVbiLines + kLines - 1) << 16);
    rig.W(590, kBytes << 16);
    rig.W(591, kVbi), rig.W(592, kVbi + kVbiLines * kVbiBytes);
    rig.W(593, (kVbiLines - 1) << 16);
    rig.W(594, kVbiBytes << 16);
    rig.W(598, 0x1 | 3u << 7 | (vbi ? 0x2000u : 0u));
  }
  // The field's line as the decoder made it.
  static std::vector<std::uint8_t> Line(bool pal, std::uint64_t field, std::uint32_t row) {
    std::vector<std::uint8_t> v(kBytes);
    CaptureSource::VideoLine(pal, field, row, 0, kBytes, v.data());
    return v;
  }
  static std::vector<std::uint8_t> At(Chip& chip, std::uint32_t offset, std::uint32_t n) {
    auto fb = chip.frame_buffer();
    return {fb.begin() + offset, fb.begin() + offset + n};
  }
};

TEST(CaptureSourceTest, EachFieldLandsInItsBufferAndRaisesItsBit) {
  CaptureRig rig(CaptureDesc{});
  using L = SourceLayout;
  L::Program(rig, true);
  rig.now += 10 * CaptureSource::kNtscFieldNs;
  rig.chip.update();
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0u) << "capture is off";
  // Enables the four video and two VBI bits; without this the status bits would still latch but
  // interrupt_pending would stay false.
  rig.W(0x242, 0x3F);
  rig.W(596, 0x10);
  rig.now += CaptureSource::kNtscFieldNs - 1;
  EXPECT_FALSE(rig.chip.interrupt_pending()) << "the first field is not over";
  rig.now += 1;
  EXPECT_TRUE(rig.chip.interrupt_pending());
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0x1u | 0x10) << "video buffer 0, VBI buffer 0";
  EXPECT_EQ(rig.R(604) & 0x30, 0x20u) << "the first field of a frame";
  // Writing ones clears the bits, so the next read shows what rose since.
  rig.W(0x243, 0xFF);
  // One update must catch up on fields 1, 2 and 3. Video gives 2 | 4 | 8 = 0xE; VBI fields 1 and 3
  // raise 0x20 and field 2 raises 0x10. Three fields stay within kRenderedBehind, so none goes
  // undrawn.
  rig.now += 3 * CaptureSource::kNtscFieldNs;
  rig.chip.update();
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0xEu | 0x20 | 0x10);
  EXPECT_EQ(rig.R(604) & 0x30, 0x10u) << "the second field of a frame";

  // Surface 0 holds fields 0 (even frame lines) and 1 (odd), surface 1 fields 2 and 3.
  for (std::uint32_t row : {0u, 100u, 110u, 239u}) {
    EXPECT_EQ(L::At(rig.chip, L::kSurface0 + 2 * row * L::kPitch, L::kBytes), L::Line(false, 0, row)) << row;
    EXPECT_EQ(L::At(rig.chip, L::kSurface0 + (2 * row + 1) * L::kPitch, L::kBytes), L::Line(false, 1, row)) << row;
    EXPECT_EQ(L::At(rig.chip, L::kSurface1 + 2 * row * L::kPitch, L::kBytes), L::Line(false, 2, row)) << row;
    EXPECT_EQ(L::At(rig.chip, L::kSurface1 + (2 * row + 1) * L::kPitch, L::kBytes), L::Line(false, 3, row)) << row;
  }
  EXPECT_EQ(L::At(rig.chip, L::kSurface0 + L::kBytes, 1), std::vector<std::uint8_t>{0}) << "past the line's bytes";
  std::vector<std::uint8_t> vbi(L::kVbiBytes);
  // Field 3 reuses the buffer of field 1, so its bytes are the ones left. Row 11 starts with 3 + 3
  // x 11 = 36.
  CaptureSource::VbiLine(3, 11, L::kVbiBytes, vbi.data());
  EXPECT_EQ(L::At(rig.chip, L::kVbi + L::kVbiLines * L::kVbiBytes + 11 * L::kVbiBytes, L::kVbiBytes), vbi)
      << "odd fields in the second VBI buffer";
  EXPECT_EQ(rig.chip.capture()->source()->fields(), 4u);
}

TEST(CaptureSourceTest, ThePictureHasEightBarsAndABoxMovingWithTheField) {
  auto y = [](bool pal, std::uint64_t field, std::uint32_t x, std::uint32_t frameLine) {
    std::uint8_t v = 0;
    CaptureSource::VideoLine(pal, field, frameLine / 2, 2 * x, 1, &v);
    EXPECT_EQ(frameLine % 2, field % 2) << "a field carries the lines of its parity";
    return v;
  };
  struct Case {
    bool pal;
    std::uint64_t field;
    std::uint32_t x, line;
    std::uint8_t luma;
  } cases[] = {
      {false, 0, 0, 0, 180},     {false, 0, 89, 0, 180},    {false, 0, 90, 0, 162},    {false, 0, 719, 0, 16},
      {false, 0, 0, 200, 235},   {false, 0, 63, 246, 235},  {false, 0, 64, 200, 180},  {false, 0, 0, 248, 180},
      {false, 11, 44, 201, 235}, {false, 11, 43, 201, 180}, {false, 160, 0, 200, 235}, {false, 0, 720, 0, 16},
      {false, 0, 10, 480, 16},   {true, 1, 10, 575, 180},   {true, 0, 10, 576, 16},
  };
  for (const Case& c : cases) EXPECT_EQ(y(c.pal, c.field, c.x, c.line), c.luma) << c.field << " " << c.x << "," << c.line;
  std::uint8_t pair[4];
  // Four bytes hold two pixels as Y, U, Y, V. The bar edge at pixel 90 is byte 180, a pair
  // boundary, so no pair mixes the colours of two bars.
  CaptureSource::VideoLine(false, 0, 0, 4 * 45 - 4, 4, pair);  // pixels 88, 89 of the white bar
  EXPECT_EQ(pair[1], 128);
  CaptureSource::VideoLine(false, 0, 0, 4 * 45, 4, pair);  // pixels 90, 91 of the yellow bar
  EXPECT_EQ(pair[1], 44);
  EXPECT_EQ(pair[3], 142);
}

TEST(CaptureSourceTest, PalFieldsTakeTwentyMillisecondsAndTurningOffStopsThem) {
  CaptureDesc pal;
  pal.standard = "pal";
  CaptureRig rig(pal);
  SourceLayout::Program(rig, false);
  rig.W(596, 0x10);
  rig.now += CaptureSource::kPalFieldNs - 1;
  rig.chip.update();
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0u);
  rig.now += 1;
  rig.chip.update();
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0x1u) << "video alone: no VBI bit";
  EXPECT_EQ(SourceLayout::At(rig.chip, SourceLayout::kSurface0, SourceLayout::kBytes), SourceLayout::Line(true, 0, 0));
  rig.W(596, 0);
  rig.W(0x243, 0xFF);
  rig.now += 10 * CaptureSource::kPalFieldNs;
  rig.chip.update();
  EXPECT_EQ(rig.R(0x243) & 0xFF, 0u);
  // With capture off and no other timed source armed, the chip has no event to wait for.
  EXPECT_EQ(rig.chip.next_event_ns(), UINT64_MAX);
}

TEST(CaptureSourceTest, TheDecodersFifoPortFeedsTheChannelSetToReadIt) {
  struct Case {
    const char* what;
    std::string audio;
    std::uint32_t word;  // what channel 1's address register names
    bool tone;
  } cases[] = {
      {"tone on its port", "tone", 1 << 6 | 0x30, true},
      {"silence", "silence", 1 << 6 | 0x30, false},
      {"a channel set to another device", "tone", 2 << 6 | 0x30, false},
      {"a channel set to write the port", "tone", 1 << 6 | 0x10, false},
  };
  constexpr std::uint32_t kBytes = 4800;  // 1,200 pairs: 25 ms, 25 periods of the tone
  for (const Case& c : cases) {
    CaptureDesc desc;
    desc.audio = c.audio;
    CaptureRig rig(desc);
    TestSparseRam ram;  // bus memory for the channels' FIFO reads
    rig.chip.set_dma(&ram);
    rig.W(CaptureSection::kChannelAddress + 1, c.word);
    // The filler shows that silence is really written as zeros and not just memory left untouched.
    for (std::uint32_t i = 0; i < kBytes; ++i) ram.mem[0x40000000 + i] = 0xEE;
    rig.chip.fb_write32(0x1000, 0);
    rig.chip.fb_write32(0x1004, 0x40000000);
    rig.chip.fb_write32(0x1008, kBytes | BusMaster::kFifoRead | BusMaster::kLast);
    rig.chip.fb_write32(0x100C, 0);
    // Starts the transfer, so the descriptor must be complete by now. The chip is not accessed
    // again before memory is examined, so the data has to arrive during this write.
    rig.W(BusMaster::kChannelStart + 4, 0x1000);  // channel 1
    // Both extremes start at 0, so a difference of 0 means that every sample was 0, not merely
    // constant.
    std::int32_t low = 0, high = 0;
    bool pairs_equal = true;
    for (std::uint32_t i = 0; i < kBytes; i += 4) {
      auto sample = [&](std::uint32_t at) {
        return std::int16_t(ram.mem[0x40000000 + at] | ram.mem[0x40000000 + at + 1] << 8);
      };
      low = std::min<std::int32_t>(low, sample(i));
      high = std::max<std::int32_t>(high, sample(i));
      pairs_equal = pairs_equal && sample(i) == sample(i + 2);
    }
    if (c.tone) {
      EXPECT_EQ(high, std::int32_t(CaptureSection::kToneAmplitude)) << c.what;
      EXPECT_EQ(low, -std::int32_t(CaptureSection::kToneAmplitude)) << c.what;
    } else {
      EXPECT_EQ(high - low, 0) << c.what << ": flat";
      EXPECT_EQ(ram.mem[0x40000000], 0) << c.what;
    }
    EXPECT_TRUE(pairs_equal) << c.what << ": left and right alike";
  }
  // The stream goes on where the last read stopped: a tone read in two pieces is the tone read at once.
  std::vector<std::uint8_t> whole(400), first(150), rest(250);
  CaptureSection::Samples(true, 0, whole.data(), whole.size());
  CaptureSection::Samples(true, 0, first.data(), first.size());
  // The position counts bytes. 150 is 37 pairs plus 2 bytes, so the split falls between the left
  // and right samples of a pair.
  CaptureSection::Samples(true, 150, rest.data(), rest.size());
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(first, whole);
}

}  // namespace
}  // namespace sim::hw

// The chip's connectors as drivers reach them through registers: EDID over bit-banged DDC wires and
// over both hardware I2C engines, DAC load sensing, hot-plug sense and interrupts, panel presence.
#include "hw/connectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "hw/chip.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/pc.h"
#include "hw/registers.h"
#include "hw/rom.h"

namespace sim::hw {
namespace {

using namespace reg;

ChipConfig Config(RomKind kind = RomKind::Legacy) {
  ChipConfig c;
  c.name = "c";
  c.rom_kind = kind;
  return c;
}

// One chip on simulated time that stands still unless a test moves it, through wait_us or through
// a BitBang sharing the same counter. The clock callback captures this, so a Rig has to stay at
// the address where it was built.
class Rig {
 public:
  explicit Rig(const char* preset = "zel-d2", RomKind kind = RomKind::Legacy) : chip(*FindPreset(preset), Config(kind)) {
    chip.set_clock([this] { return now; });
  }
  // The output is stored in the description before an EDID is generated from it, so the generated
  // EDID sees the final description. An empty edid argument asks for that generated one. The
  // returned monitor belongs to the chip, and tests keep references to its EDID while the Rig
  // lives.
  Monitor& plug(Output o, std::vector<std::uint8_t> edid = {}, MonitorDesc d = {}) {
    d.output = o;
    if (edid.empty()) edid = EdidForMonitor(d);
    chip.attach_monitor(o, std::make_shared<Monitor>(d, std::move(edid)));
    return *chip.monitor(o);
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  void wait_us(std::uint64_t us) { now += us * 1000; }

  // Simulated time in nanoseconds, starting at 1 ms. It is declared before the chip so that it is
  // already initialised when the chip is constructed.
  std::uint64_t now = 1'000'000;
  Chip chip;
};

// A bit-level DDC master as the display layer runs it through the line hooks: line 0 is the clock,
// line 1 the data; level 0 sets the line's output enable (drives it low), 1 clears it.
class BitBang {
 public:
  // Keeps references to the chip and its time counter, so both must outlive the master. Several
  // masters may be made one after another on the same register, since the bus state lives in the
  // chip.
  BitBang(Chip& chip, std::uint64_t& now, std::uint32_t reg) : chip_(chip), now_(now), reg_(reg) {}
  BitBang(Rig& rig, std::uint32_t reg) : BitBang(rig.chip, rig.now, reg) {}
  unsigned clock_waits = 0;  // polls spent waiting for a stretched clock

  // Open-drain signalling: the output bit is kept at 0, so enabling the line pulls the wire low
  // and disabling it leaves the wire to the pull-up or to the device. The read-modify-write
  // preserves the other line's state. Each change costs 5 us of simulated time, which is what
  // moves a transfer forward.
  void write_line(unsigned line, bool level) {
    std::uint32_t v = chip_.read_register(reg_);
    std::uint32_t enable = line == 0 ? ddc::kClockEnable : ddc::kDataEnable;
    v &= ~(line == 0 ? ddc::kClockOut : ddc::kDataOut);
    v = level ? (v & ~enable) : (v | enable);
    chip_.write_register(reg_, v);
    now_ += 5'000;
  }
  // Reads the wire itself, not what this master asked for: a released line still reads low while a
  // device holds it.
  bool read_line(unsigned line) { return chip_.read_register(reg_) & (line == 0 ? ddc::kClockIn : ddc::kDataIn); }
  // Releases the clock and waits for it to really rise, since a device may stretch it. It gives up
  // after 128 polls of 10 us, about 1.28 ms, so a clock stuck low gives false and not an endless
  // loop.
  bool clock_high() {
    write_line(0, true);
    for (int i = 0; i < 128; ++i) {
      if (read_line(0)) return true;
      ++clock_waits;
      now_ += 10'000;
    }
    return false;
  }
  // Also serves as a repeated start. Data is released first, while the clock is still low after a
  // byte, so that its rise is not taken for a stop; then data falls under a high clock, which is
  // the start condition. On success the clock is left low, ready for the first data bit. False
  // means that one of the wires would not go high.
  bool start() {
    write_line(1, true);
    if (!clock_high() || !read_line(1)) return false;
    write_line(1, false);
    write_line(0, false);
    return true;
  }
  // The clock goes low before data does, because data falling under a high clock would be a start.
  // Data then rises under the high clock, which is the stop. The result tells whether the data
  // wire really came up.
  bool stop() {
    write_line(0, false);
    write_line(1, false);
    if (!clock_high()) return false;
    write_line(1, true);
    return read_line(1);
  }
  // Sends the highest bit first and changes data only while the clock is low, so the caller must
  // have left the clock low, as start() and an earlier send() do. For the ninth clock the data
  // line is released so that the device can pull it low. A clock that never rises gives false too,
  // just like a missing acknowledge.
  bool send(std::uint8_t b) {  // true when acknowledged
    for (int i = 7; i >= 0; --i) {
      write_line(1, (b >> i) & 1);
      if (!clock_high()) return false;
      write_line(0, false);
    }
    write_line(1, true);
    if (!clock_high()) return false;
    bool ack = !read_line(1);
    write_line(0, false);
    return ack;
  }
  // Data is released first so that the device can drive the eight bits, which are shifted in
  // highest first. Pass false for ack on the last byte: the device then stops sending and lets go
  // of the data wire, which the master needs in order to form a stop.
  std::uint8_t receive(bool ack) {
    write_line(1, true);
    std::uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      clock_high();
      v = std::uint8_t(v << 1 | read_line(1));
      write_line(0, false);
    }
    write_line(1, !ack);
    clock_high();
    write_line(0, false);
    // Released only after the clock has fallen; under a high clock this rise would be a stop.
    write_line(1, true);
    return v;
  }
  // {segment pointer write}, offset write, repeated start, sequential read; empty when not acknowledged.
  std::vector<std::uint8_t> read(std::uint8_t address, std::uint8_t offset, std::size_t n, int segment = -1) {
    std::vector<std::uint8_t> out;
    if (!start()) return out;
    // A segment is selected through 0x60 and followed by a repeated start, not a stop, because a
    // stop sets the device's segment back to 0. The default of -1 skips this step.
    if (segment >= 0 && (!send(0x60) || !send(std::uint8_t(segment)) || !start())) return stop(), out;
    // The offset is set by a write, then the device is addressed again with the read bit.
    // Selecting it for reading leaves the offset as it was, so the data begins there.
    if (!send(address) || !send(offset) || !start() || !send(address | 1)) return stop(), out;
    // Each byte but the last is acknowledged. With n = 4 the acks are true, true, true, false.
    for (std::size_t i = 0; i < n; ++i) out.push_back(receive(i + 1 < n));
    stop();
    return out;
  }

 private:
  Chip& chip_;
  std::uint64_t& now_;
  std::uint32_t reg_;
};

// There is no bounds check: from + n must not exceed the size of v.
std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& v, std::size_t from, std::size_t n) {
  return {v.begin() + from, v.begin() + from + n};
}

// ------------------------------------------------------------------------------------------------
// DDC over the GPIO lines

TEST(Ddc, BitBangedEdidReadReturnsTheMonitorsEdidOnItsOwnLines) {
  // The last case expects the external panel of zel-v2 on register 24, where RegisterFor(Output)
  // alone would give 27, so the wiring of the preset has to count and not just the default table.
  struct Case {
    const char* preset;
    Output output;
    std::uint32_t reg;
  } cases[] = {{"zel-d2", Output::Crt, 26},
               {"zel-d2", Output::Dfp, 25},
               {"zel-d2", Output::Crt2, 24},
               {"zel-v2", Output::DfpExternal, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(to_string(c.output));
    Rig rig(c.preset);
    MonitorDesc d;
    d.model = std::string("M-") + std::string(to_string(c.output));
    const auto& edid = rig.plug(c.output, {}, d).edid();
    EXPECT_EQ(BitBang(rig, c.reg).read(0xA0, 0, 128), edid);
    // Other lines stay silent; a read from an offset continues from there.
    for (std::uint32_t other = 24; other <= 27; ++other)
      if (other != c.reg) {
        // An empty result means that the address byte got no acknowledge on that register's wires.
        EXPECT_TRUE(BitBang(rig, other).read(0xA0, 0, 1).empty()) << other;
      }
    // Offset 100 plus 28 bytes ends exactly at byte 128, so this read does not run into the wrap
    // at the end of the EDID.
    EXPECT_EQ(BitBang(rig, c.reg).read(0xA0, 100, 28), Slice(edid, 100, 28));
    EXPECT_EQ(rig.R(c.reg) & (ddc::kClockEnable | ddc::kDataEnable), 0u) << "lines released at the end";
  }
}

// Covers the ways EdidEeprom::select() refuses an address: no match, no usable monitor (absent,
// disconnected or without DDC), and the segment address on an EDID of at most 256 bytes. Start and
// stop must still succeed, since they depend on the wires and not on a device.
TEST(Ddc, NothingAnswersAWrongAddressAMissingOrSilentMonitor) {
  struct Case {
    const char* what;
    std::uint8_t address;
    bool plugged, connected, ddc;
  } cases[] = {{"wrong address", 0xA2, true, true, true},
               {"no monitor", 0xA0, false, false, true},
               {"unplugged", 0xA0, true, false, true},
               {"monitor without DDC", 0xA0, true, true, false},
               {"segment pointer of a one-block EDID", 0x60, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.plugged) {
      MonitorDesc d;
      d.ddc = c.ddc;
      rig.plug(Output::Crt, {}, d);
      rig.chip.set_monitor_connected(Output::Crt, c.connected);
    }
    BitBang m(rig, 26);
    ASSERT_TRUE(m.start()) << "the board pulls idle lines high";
    EXPECT_FALSE(m.send(c.address));
    EXPECT_TRUE(m.stop());
  }
}

// The device compares addresses with the read bit masked off, so 0xA2 for writing and 0xA3 for
// reading both reach this monitor, while 0xA0 does not.
TEST(Ddc, MonitorAtTheSecondAddressAnswersOnlyThere) {
  Rig rig;
  MonitorDesc d;
  d.ddc_address = 0xA2;
  const auto& edid = rig.plug(Output::Dfp, {}, d).edid();
  BitBang m(rig, 25);
  EXPECT_EQ(m.read(0xA2, 0, 128), edid);
  EXPECT_TRUE(m.read(0xA0, 0, 1).empty());
}

TEST(Ddc, LongEdidIsReadSegmentBySegmentAndAStopForgetsTheSegment) {
  Rig rig;
  EdidBuilder b;
  for (int i = 0; i < 3; ++i) {
    // Each extension gets its own fill value, 0x10, 0x11 or 0x12, so bytes from the wrong block
    // would show up in the comparison.
    std::vector<std::uint8_t> ext(128, std::uint8_t(0x10 + i));
    ext[0] = 0xF0;
    b.extension(ext);
  }
  auto edid = b.build();
  // One base block and three extensions of 128 bytes make two segments of 256 bytes, so segment 1
  // covers bytes 256 to 511.
  ASSERT_EQ(edid.size(), 512u);
  rig.plug(Output::Crt, edid);
  BitBang m(rig, 26);
  EXPECT_EQ(m.read(0xA0, 0, 256, 1), Slice(edid, 256, 256));
  EXPECT_EQ(m.read(0xA0, 0x80, 16), Slice(edid, 128, 16)) << "segment 0 again after the stop";
  // The 8-bit offset wraps inside its segment.
  EXPECT_EQ(m.read(0xA0, 0xFE, 4, 1), (std::vector<std::uint8_t>{edid[510], edid[511], edid[256], edid[257]}));
}

// The device takes its index modulo the EDID size. With 128 bytes, offset 128 gives index 0 again,
// so the second half of a 256-byte read equals the first.
TEST(Ddc, ShortEdidRepeatsPastItsEnd) {
  Rig rig;
  const auto& edid = rig.plug(Output::Dfp).edid();
  auto twice = BitBang(rig, 25).read(0xA0, 0, 256);
  ASSERT_EQ(twice.size(), 256u);
  EXPECT_EQ(Slice(twice, 0, 128), edid);
  EXPECT_EQ(Slice(twice, 128, 128), edid);
}

TEST(Ddc, StretchedClockHoldsTheMasterUntilTheMonitorIsReady) {
  Rig rig;
  MonitorDesc d;
  d.ddc_stretch_us = 300;
  const auto& edid = rig.plug(Output::Crt, {}, d).edid();
  BitBang m(rig, 26);
  // This read has ten stretched acknowledges: the device's for the write address, the offset and
  // the read address, and the master's for the first seven data bytes. The refused eighth byte
  // ends the transfer without a stretch.
  EXPECT_EQ(m.read(0xA0, 0, 8), Slice(edid, 0, 8));
  EXPECT_GE(m.clock_waits, 10u * 20) << "about 30 polls of 10 us after each of at least 10 acknowledges";

  // A master that does not wait reads the clock low right after an acknowledge.
  BitBang n(rig, 26);
  ASSERT_TRUE(n.start());
  ASSERT_TRUE(n.send(0xA0));
  n.write_line(0, true);
  EXPECT_FALSE(n.read_line(0));
  // The hold counts from the falling edge of the acknowledge clock, which already lies a little in
  // the past, so another 300 us surely goes beyond its end.
  rig.wait_us(300);
  EXPECT_TRUE(n.read_line(0));
}

// With data stuck, the clock rises but start() sees data low; with the clock stuck, clock_high()
// runs through its polls and gives up. In both cases the master has released its own lines, so the
// same object can read normally once the wires are free.
TEST(Ddc, StuckLinesMakeTheStartFail) {
  Rig rig;
  rig.plug(Output::Crt);
  rig.chip.connectors().stick_ddc_lines(26, false, true);
  BitBang m(rig, 26);
  EXPECT_FALSE(m.start()) << "data held low";
  rig.chip.connectors().stick_ddc_lines(26, true, false);
  EXPECT_FALSE(m.start()) << "clock held low";
  rig.chip.connectors().stick_ddc_lines(26, false, false);
  EXPECT_EQ(m.read(0xA0, 0, 4), Slice(rig.chip.monitor(Output::Crt)->edid(), 0, 4));
}

// peek() shows the stored bits and a register read adds the live state of the wires. The input
// bits are dropped on a write, which is why BitBang can write back a value it has just read.
TEST(Ddc, InputBitsCannotBeWrittenAndTheWiresAreReadBack) {
  Rig rig;
  rig.W(26, ddc::kClockIn | ddc::kDataIn | 0x8);
  EXPECT_EQ(rig.chip.peek(26), 0x8u);
  EXPECT_EQ(rig.R(26), 0x8u | ddc::kClockIn | ddc::kDataIn);
  rig.W(26, ddc::kClockEnable);
  // Enable with the output bit at 0 pulls the clock low, while the untouched data wire stays high.
  EXPECT_EQ(rig.R(26) & (ddc::kClockIn | ddc::kDataIn), ddc::kDataIn);
  rig.W(26, ddc::kClockEnable | ddc::kClockOut);  // enabled but driving 1: the wire stays high
  EXPECT_EQ(rig.R(26) & ddc::kClockIn, ddc::kClockIn);
}

// The legacy ROM's connector table and the wiring name the same DDC lines.
TEST(Ddc, LegacyRomConnectorTableNamesTheWiredLines) {
  for (const char* name : {"zel-s1", "zel-d2"}) {
    const ChipPreset& p = *FindPreset(name);
    auto rom = BuildRom(p, RomRecipe{});
    // Little-endian word. The shift binds tighter than the OR, and at() throws on an offset
    // outside the image.
    auto u16 = [&](std::size_t o) { return std::uint16_t(rom.at(o) | rom.at(o + 1) << 8); };
    std::size_t hdr = u16(rom::kHeaderPointer), table = u16(hdr + rom::kHdrConnectors);
    unsigned entries = rom.at(table + 1) & 0xF;
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(entries, 0u);
    for (unsigned i = 0; i < entries; ++i) {
      std::uint16_t e = u16(table + 2 + 2 * i);
      unsigned kind = e >> 12, line = (e >> 8) & 0xF;
      Output o = kind == 1 ? Output::Tv
                 : kind == 2 ? ((e & 1) ? Output::Crt2 : Output::Crt)
                             : ((e & 0x10) ? Output::DfpExternal : Output::Dfp);
      // A TV has no DDC register, so its entry has no line to compare.
      if (kind == 1) continue;
      EXPECT_EQ(ddc::LineForRegister(ddc::RegisterFor(o, p.crt_ddc_register)), line) << name << " entry " << std::hex << e;
    }
  }
}

// ------------------------------------------------------------------------------------------------
// Hardware I2C engines

// One cycle as the ASIC library runs it on the engine at 36-38.
std::uint32_t EngineCycle(Rig& rig, std::uint32_t ctl, std::uint32_t setup, std::uint32_t data,
                          const std::vector<std::uint8_t>& tx, unsigned n, bool address, bool read, bool start,
                          bool stop, std::vector<std::uint8_t>* rx, unsigned* polls = nullptr) {
  // The bytes to send are queued before the go bit is set. When the address flag is used, the
  // first of them is the address, and it is not counted in n.
  for (auto b : tx) rig.W(data, b);
  // n shares the low bits with the address flag 0x10, so it must stay below 16; a count of 16
  // would read as the flag.
  rig.W(setup, n | (rig.R(setup) & 0xFFFFFF80u) | (address ? 0x10 : 0));
  // Start, stop and read flags left from the previous cycle are cleared first, or a middle chunk
  // would inherit the start of the first one.
  rig.W(ctl, (rig.R(ctl) & ~0x700u) | (start ? 0x100 : 0) | (stop ? 0x200 : 0) | (read ? 0x400 : 0));
  rig.W(ctl, rig.R(ctl) | 4);
  // The go bit is written last, after the count, the flags and the data are in place.
  rig.W(ctl, rig.R(ctl) | 0x1000);
  unsigned p = 0;
  std::uint32_t v;
  // The engine clears the go bit when the cycle ends. Simulated time moves only through the wait
  // in this loop, so the cycle could not finish without it. The limit of 100000 polls, one
  // simulated second, keeps a hanging engine from blocking the test.
  while ((v = rig.R(ctl)) & 0x1000) {
    rig.wait_us(10);
    if (++p > 100000) break;
  }
  if (polls) *polls = p;
  // Data is taken only after a clean end, status exactly 1, one byte per read of the data
  // register. Callers that read must pass rx; the others may pass nullptr.
  if ((v & 7) == 1 && read)
    for (unsigned i = 0; i < n; ++i) rx->push_back(std::uint8_t(rig.R(data)));
  return v & 7;
}

// The whole EDID is read as one I2C transfer spread over many engine cycles. The offset write ends
// without a stop, the first read cycle makes a repeated start, and only the last cycle sends a
// stop.
TEST(I2cEngine, AsicLibrarySequenceReadsTheEdidInChunks) {
  Rig rig;
  const auto& edid = rig.plug(Output::Crt2).edid();  // register 24: bus select 0
  rig.W(37, 0xFF020000);
  // Prescale for 50 kHz from a 200 MHz clock with the divider 25: 200000 / (4 x 25 x 50) = 40.
  rig.W(36, (40u << 24) | 0x190027);
  rig.W(36, rig.R(36) & ~0x20u);
  std::vector<std::uint8_t> got;
  unsigned polls = 0;
  ASSERT_EQ(EngineCycle(rig, 36, 37, 38, {0xA0, 0x00}, 1, true, false, true, false, nullptr, &polls), 1u);
  // Start, two bytes with their acknowledges at 20 us a bit: about 400 us of 10 us polls.
  EXPECT_GE(polls, 36u) << "the go bit stays set while the bytes are on the wire";
  // Two bytes of nine bits at 20 us take 360 us, or 36 polls; the 8 polls above that leave room
  // for the start condition and rounding.
  EXPECT_LE(polls, 44u);
  // Writes the done status back to clear it before the next cycle.
  rig.W(36, rig.R(36) | 1);
  for (unsigned chunk = 0; got.size() < 128; ++chunk) {
    // At most 15 bytes fit the count. 128 bytes therefore take eight chunks of 15 and a last one
    // of 8.
    unsigned n = std::min<unsigned>(15, 128 - unsigned(got.size()));
    bool first = chunk == 0, last = got.size() + n == 128;
    ASSERT_EQ(EngineCycle(rig, 36, 37, 38, first ? std::vector<std::uint8_t>{0xA1} : std::vector<std::uint8_t>{}, n,
                          first, true, first, last, &got),
              1u)
        << "chunk " << chunk;
    if (!last) rig.W(36, rig.R(36) | 1);
  }
  EXPECT_EQ(got, edid);
}

TEST(I2cEngine, SecondEngineSelectsItsBusAndWritesTheOffset) {
  Rig rig;
  const auto& edid = rig.plug(Output::Dfp).edid();  // register 25: bus select 1
  // Speed set-up with the hold bit pulsed, then the bus select in bits 3-4.
  std::uint32_t sel = 1u << 3;
  rig.W(185, (rig.R(185) & 0x00FDFF8F) | 0x20010);
  rig.W(184, (2u << 16) | (127u << 24) | sel | 0x20);
  rig.W(184, rig.R(184) & ~0x20u);
  std::vector<std::uint8_t> got;
  // This cycle ends with a stop, unlike in the test above. The device forgets its target and
  // segment at a stop but keeps the offset, so the separate read below still begins at 0x40.
  ASSERT_EQ(EngineCycle(rig, 184, 185, 186, {0xA0, 0x40}, 1, true, false, true, true, nullptr), 1u);
  ASSERT_EQ(EngineCycle(rig, 184, 185, 186, {0xA1}, 10, true, true, true, true, &got), 1u);
  EXPECT_EQ(got, Slice(edid, 0x40, 10));
}

// The low three bits read 1 for success, 2 when nobody acknowledges and 4 when a wire is held low.
// Selecting a bus without the monitor looks the same as having no monitor at all.
TEST(I2cEngine, FailuresShowInTheStatusBits) {
  struct Case {
    const char* what;
    std::uint8_t address;
    bool monitor;
    bool stuck_clock, stuck_data;
    std::uint32_t select;
    std::uint32_t status;
  } cases[] = {{"acknowledged", 0xA0, true, false, false, 0, 1},
               {"wrong address", 0xA4, true, false, false, 0, 2},
               {"no monitor", 0xA0, false, false, false, 0, 2},
               {"clock held low", 0xA0, true, true, false, 0, 4},
               {"data held low", 0xA0, true, false, true, 0, 4},
               {"other bus", 0xA0, true, false, false, 2u << 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.monitor) rig.plug(Output::Crt2);
    rig.chip.connectors().stick_ddc_lines(24, c.stuck_clock, c.stuck_data);
    rig.W(36, (2u << 24) | 0x190000 | c.select);
    EXPECT_EQ(EngineCycle(rig, 36, 37, 38, {c.address, 0}, 1, true, false, true, true, nullptr), c.status);
    // The status clears when written back.
    rig.W(36, rig.R(36));
    EXPECT_EQ(rig.R(36) & 7, 0u);
  }
}

// One byte per cycle through byte-wide accesses of the engine at 36-38 (bytes 0x90-0x98).
TEST(I2cEngine, ByteWideAccessRunsOneByteCycles) {
  Rig rig;
  const auto& edid = rig.plug(Output::Crt2).edid();
  // Byte offsets are register numbers times four: 36 is at 0x90, 37 at 0x94 and 38 at 0x98. Offset
  // 0x91 therefore holds bits 8 to 15 of register 36, where the command bits 1, 2, 4 and 0x10 are
  // start, stop, read and go.
  auto wb = [&](std::uint32_t off, std::uint32_t v) { rig.chip.mmio_write(off, 1, v); };
  auto rb = [&](std::uint32_t off) { return rig.chip.mmio_read(off, 1); };
  // Runs a cycle of one byte; a negative data value queues nothing, as needed for a read. The
  // address byte is sent as ordinary counted data, without the address flag that EngineCycle uses.
  auto op = [&](std::uint32_t command, int data) -> std::uint32_t {
    wb(0x90, (rb(0x90) & 7) | 7);
    wb(0x90, 0x20);  // the strobe empties the queues; the byte written after it stays
    wb(0x92, 50), wb(0x93, 50), wb(0x97, 0x40);
    if (data >= 0) wb(0x98, std::uint32_t(data));
    wb(0x94, (rb(0x94) & 0xF0) | 1);
    wb(0x95, rb(0x95) & 0xF8);
    wb(0x90, 4);
    wb(0x91, command | 0x10);
    std::uint32_t s = 0;
    // Status 2 alone does not end this loop, so a refused byte runs through all 10000 polls, 100
    // ms of simulated time, before it is returned.
    for (int i = 0; i < 10000 && !((s = rb(0x90)) & 5); ++i) rig.wait_us(10);
    return s & 7;
  };
  // One byte read in four cycles: start with the write address, the offset 8, a repeated start
  // with the read address, then a read with a stop. The byte is then waiting in the data register.
  EXPECT_EQ(op(0x1, 0xA0), 1u);
  EXPECT_EQ(op(0x0, 8), 1u);
  EXPECT_EQ(op(0x1, 0xA1), 1u);
  EXPECT_EQ(op(0x4 | 0x2, -1), 1u);
  EXPECT_EQ(rb(0x98), edid[8]);
  EXPECT_EQ(op(0x1, 0xA6), 2u) << "nobody at 0xA6";
}

TEST(I2cEngine, AbortEndsARunningCycleAndResetFreesTheBus) {
  Rig rig;
  rig.plug(Output::Crt2);
  // With the divider 25, a prescale of 100 makes a bit last 4 x 25 x 100 / 200 MHz = 50 us. No
  // time passes before the abort below, so the cycle is certain to be still running.
  rig.W(36, (100u << 24) | 0x190000);
  rig.W(38, 0xA1);
  rig.W(37, 15 | 0x10);
  rig.W(36, rig.R(36) | 0x100 | 0x400 | 0x1000);
  ASSERT_TRUE(rig.R(36) & 0x1000);
  rig.W(36, rig.R(36) | 0x4000);
  // The abort clears the go bit at once and leaves status 4, the same as for a held wire.
  EXPECT_EQ(rig.R(36) & 0x1007, 4u);
  // A cycle without a stop keeps the clock low; the reset bit lets it go.
  rig.W(36, 0x190000 | (2u << 24) | 7);
  EXPECT_EQ(EngineCycle(rig, 36, 37, 38, {0xA0, 0}, 1, true, false, true, false, nullptr), 1u);
  // The engine and the GPIO register 24 share the same wires, so the clock held by the engine
  // shows in the input bit here.
  EXPECT_FALSE(rig.R(24) & ddc::kClockIn);
  rig.W(36, rig.R(36) | 0x2000);
  EXPECT_TRUE(rig.R(24) & ddc::kClockIn);
}

// ------------------------------------------------------------------------------------------------
// Load sensing

struct Sensed {
  // What each comparator reports. The primary DAC is seen by two of them, and the last three
  // members come from the TV DAC register.
  bool primary, dac2_primary, dac2_second, tv_load, composite, svideo;
};

// Each measurement saves its register, arms the comparator, waits 1 ms for it to settle, reads the
// result and writes the old value back. The restore keeps one measurement from disturbing the next
// and lets callers find the registers unchanged.
Sensed Sense(Rig& rig) {
  Sensed s{};
  // Primary DAC comparator, as the CRT object arms it.
  std::uint32_t r22 = rig.R(22);
  rig.W(22, (r22 & ~0x8001u) | 0xA);
  rig.wait_us(1000);
  s.primary = rig.R(22) & 0x80;
  rig.W(22, r22);
  // Second DAC comparator on register 31, primary then second DAC.
  std::uint32_t r31 = rig.R(31);
  rig.W(31, (r31 & ~0x2u) | 0x80);
  rig.wait_us(1000);
  s.dac2_primary = rig.R(31) & 0x800;
  // Bit 0x2 chooses the DAC under test: clear above for the primary, set here for the second. The
  // new choice needs its own settling time.
  rig.W(31, r31 | 0x2 | 0x40);
  rig.wait_us(1000);
  s.dac2_second = rig.R(31) & 0x400;
  rig.W(31, r31);
  // TV DAC, as the TV-DAC load detection arms it.
  std::uint32_t r547 = rig.R(547);
  rig.W(547, 0x213);
  rig.wait_us(1000);
  std::uint32_t v = rig.R(547);
  s.tv_load = v & 0x20, s.composite = v & 0x80000000u, s.svideo = v & 0x40000000u;
  rig.W(547, r547);
  return s;
}

// A CRT on the second DAC, component video and a TV all load the same DAC, so dac2_second and
// tv_load are set for all three. Only the composite and S-video bits tell a TV and its cable
// apart.
TEST(Sense, DacComparatorsFollowTheMonitorKind) {
  struct Case {
    const char* what;
    std::vector<Output> plugged;
    bool svideo;
    Sensed expect;
  } cases[] = {
      {"nothing", {}, false, {false, false, false, false, false, false}},
      {"CRT on the primary DAC", {Output::Crt}, false, {true, true, false, false, false, false}},
      {"CRT on the second DAC", {Output::Crt2}, false, {false, false, true, true, false, false}},
      {"component video", {Output::ComponentVideo}, false, {false, false, true, true, false, false}},
      {"composite TV", {Output::Tv}, false, {false, false, true, true, true, false}},
      {"S-video TV", {Output::Tv}, true, {false, false, true, true, false, true}},
      {"flat panel only", {Output::Dfp}, false, {false, false, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    for (Output o : c.plugged) {
      MonitorDesc d;
      d.svideo = c.svideo;
      rig.plug(o, {}, d);
    }
    Sensed s = Sense(rig);
    EXPECT_EQ(s.primary, c.expect.primary);
    EXPECT_EQ(s.dac2_primary, c.expect.dac2_primary);
    EXPECT_EQ(s.dac2_second, c.expect.dac2_second);
    EXPECT_EQ(s.tv_load, c.expect.tv_load);
    EXPECT_EQ(s.composite, c.expect.composite);
    EXPECT_EQ(s.svideo, c.expect.svideo);
    // Sensing leaves the registers as they were.
    for (std::uint32_t r : {22u, 31u, 547u}) EXPECT_EQ(rig.chip.peek(r), 0u) << r;
  }
}

TEST(Sense, ComparatorNeedsItsSetUpAndTimeToSettle) {
  Rig rig;
  rig.plug(Output::Crt);
  rig.plug(Output::Tv);
  // This arms the same comparator as Sense() does, but the first read comes with no simulated time
  // passed, so the load does not show yet.
  rig.W(22, 0xA);
  EXPECT_FALSE(rig.R(22) & 0x80) << "read at once";
  rig.wait_us(1000);
  EXPECT_TRUE(rig.R(22) & 0x80);
  rig.W(22, 0x800A);  // powered down
  rig.wait_us(1000);
  EXPECT_FALSE(rig.R(22) & 0x80);
  rig.W(547, 0x203);  // no strobe
  rig.wait_us(1000);
  EXPECT_FALSE(rig.R(547) & 0x20);
  rig.W(547, 0x213 | 0x40);  // strobe, but powered down
  rig.wait_us(1000);
  EXPECT_FALSE(rig.R(547) & 0x20);
  // 0x80000233 carries the result bits 0x80000000 and 0x20; with those dropped, 0x213 is stored.
  rig.W(547, 0x80000233u);  // comparator outputs cannot be written
  EXPECT_EQ(rig.chip.peek(547), 0x213u);
}

// ------------------------------------------------------------------------------------------------
// Hot-plug

TEST(Hotplug, SenseFollowsPluggingAndRaisesTheArmedInterrupt) {
  Rig rig("zel-v2", RomKind::CommandTable);
  int raised = 0;
  // Counts calls to the sink, so the test sees each interrupt raised as well as the pending bit in
  // register 17.
  rig.chip.set_interrupt_sink([&] { ++raised; });
  rig.plug(Output::Dfp);
  EXPECT_TRUE(rig.R(161) & 0x100);
  // Armed as the miniport does it: polarity for the state awaited, enable, interrupt source on.
  rig.W(161, rig.R(161) | 0x1000);
  rig.W(161, rig.R(161) & ~0x200u);  // connected: wait for the unplug
  rig.W(16, irq::kHotplug1);
  EXPECT_EQ(rig.R(17) & irq::kHotplug1, 0u);
  rig.chip.set_monitor_connected(Output::Dfp, false);
  EXPECT_FALSE(rig.R(161) & 0x100);
  EXPECT_TRUE(rig.R(17) & irq::kHotplug1);
  EXPECT_EQ(raised, 1);
  // Acknowledge and flip the polarity: nothing more until the panel comes back.
  rig.W(17, irq::kHotplug1);
  // With the panel now absent, polarity 1 awaits its return. Leaving it at 0 would keep waiting
  // for the state that already holds.
  rig.W(161, rig.R(161) | 0x200);
  EXPECT_EQ(rig.R(17) & irq::kHotplug1, 0u);
  rig.chip.set_monitor_connected(Output::Dfp, true);
  EXPECT_TRUE(rig.R(17) & irq::kHotplug1);
  EXPECT_EQ(raised, 2);
  // Without the enable bit the detector is quiet.
  rig.W(17, irq::kHotplug1);
  // Clears the enable bit 0x1000 and the polarity 0x200 together. The unplug below is then the
  // very change the polarity awaits, so only the missing enable keeps it quiet.
  rig.W(161, rig.R(161) & ~0x1200u);
  rig.chip.set_monitor_connected(Output::Dfp, false);
  EXPECT_EQ(rig.R(17) & irq::kHotplug1, 0u);
}

TEST(Hotplug, ExternalPanelHasTheSecondDetector) {
  Rig rig("zel-v2", RomKind::CommandTable);
  rig.plug(Output::DfpExternal);
  EXPECT_TRUE(rig.R(162) & 0x100);
  EXPECT_TRUE(rig.R(100) & 0x2000000);
  EXPECT_FALSE(rig.R(161) & 0x100);
  rig.W(100, 0x2000000);  // the sense bit is read only
  EXPECT_EQ(rig.chip.peek(100), 0u);
  rig.chip.set_monitor_connected(Output::DfpExternal, false);  // polarity 0 awaits exactly this
  EXPECT_FALSE(rig.R(162) & 0x100);
  EXPECT_TRUE(rig.R(17) & irq::kHotplug2);
  // A monitor unplugged behind the chip's back is noticed at the next register access.
  rig.W(17, irq::kHotplug2);
  // Reverses the polarity of this detector so that the reconnect becomes the awaited change.
  rig.W(100, 0x4000000);
  rig.chip.monitor(Output::DfpExternal)->set_connected(true);
  EXPECT_TRUE(rig.R(17) & irq::kHotplug2);
}

// ------------------------------------------------------------------------------------------------
// Panel presence and lid

TEST(Panel, PresenceAndLidInTheScratchRegistersOfEachRomKind) {
  // The ROM kind decides both the scratch register and the bit for panel presence. The lid is in
  // register 10 for both kinds, but under a different bit.
  struct Case {
    const char* preset;
    RomKind kind;
    std::uint32_t present_reg, present_bit, lid_bit;
  } cases[] = {{"zel-d2", RomKind::Legacy, 8, 0x4, 0x10}, {"zel-p2", RomKind::CommandTable, 4, 0x40000, 0x40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    Rig rig(c.preset, c.kind);
    EXPECT_EQ(rig.R(c.present_reg) & c.present_bit, 0u);
    MonitorDesc d;
    d.lid_closed = true;
    rig.plug(Output::Lcd, {}, d);
    EXPECT_EQ(rig.R(c.present_reg) & c.present_bit, c.present_bit);
    EXPECT_EQ(rig.R(10) & c.lid_bit, c.lid_bit);
    rig.chip.connectors().set_lid_closed(false);
    EXPECT_EQ(rig.R(10) & c.lid_bit, 0u);
    rig.chip.set_monitor_connected(Output::Lcd, false);
    EXPECT_EQ(rig.R(c.present_reg) & c.present_bit, 0u);
    // A reset of the chip keeps what the BIOS would find again.
    rig.chip.set_monitor_connected(Output::Lcd, true);
    rig.chip.function(0).config_write(ChipFunction::kResetMagicOffset, 4, ChipFunction::kResetMagic);
    EXPECT_EQ(rig.R(c.present_reg) & c.present_bit, c.present_bit);
  }
}

// ------------------------------------------------------------------------------------------------
// Monitors of a whole rig

class PcConnectors : public ::testing::Test {
 protected:
  // The default rig with two changes: one monitor takes its EDID from the file, and a laptop board
  // with a closed lid is appended, so the indices of the existing boards stay the same.
  static RigDesc MakeRig(const std::string& edid_file) {
    RigDesc r = DefaultRig();
    r.boards[0].monitors[1].edid_file = edid_file;  // the flat panel of board 0
    BoardDesc laptop;
    laptop.name = "board2";
    laptop.chip = "zel-p2";
    laptop.device = 10;
    MonitorDesc panel;
    panel.output = Output::Lcd;
    panel.model = "Panel 15";
    panel.lid_closed = true;
    laptop.monitors.push_back(panel);
    r.boards.push_back(laptop);
    return r;
  }
  static std::string WriteEdid() {
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's file.
    std::string path = (std::filesystem::temp_directory_path() / ("tessivo-edid-" + std::to_string(getpid()))).string();
    auto e = EdidBuilder().name("FILE PANEL").detailed(TimingFor(1280, 1024, 60)).cea_extension({TimingFor(1280, 720, 60)}).build();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(e.data()), std::streamsize(e.size()));
    return path;
  }
  // Relies on the member order: file is declared before pc, so the EDID is on disk before the rig
  // that names it is built. All chips share the fixture's clock.
  PcConnectors() : file(WriteEdid()), pc(MakeRig(file)) {
    for (std::size_t i = 0; i < pc.chip_count(); ++i) pc.chip(i).set_clock([this] { return now; });
  }
  ~PcConnectors() override { std::filesystem::remove(file); }
  std::string file;
  std::uint64_t now = 1'000'000;
  Pc pc;
};

TEST_F(PcConnectors, EdidComesFromTheRigsBuilderOrFile) {
  auto from_file = LoadEdidFile(file);
  ASSERT_EQ(from_file.size(), 256u);
  // 256 bytes fit in one segment, so the base block and its extension come in a single read
  // without the segment pointer.
  EXPECT_EQ(BitBang(pc.chip(0), now, 25).read(0xA0, 0, 256), from_file);
  const MonitorDesc& crt = pc.rig().boards[1].monitors[0];
  // Takes the CRT register from the preset, because a chip may override the default of 26.
  const std::uint32_t crtLine = ddc::RegisterFor(Output::Crt, pc.chip(1).preset().crt_ddc_register);
  EXPECT_EQ(BitBang(pc.chip(1), now, crtLine).read(0xA0, 0, 128), EdidForMonitor(crt));
}

TEST_F(PcConnectors, LaptopPanelIsPresentWithItsLidClosed) {
  Chip& c = *pc.chip_by_name("board2");
  EXPECT_TRUE(c.read_register(4) & 0x40000);
  EXPECT_TRUE(c.read_register(10) & 0x40);
  EXPECT_FALSE(pc.chip(0).read_register(8) & 0x4) << "no panel on the desktop board";
  // The video BIOS of the VGA owner answers the lid query from its own board.
  BiosRegisters r{.eax = 0xA08F, .ebx = 0x0700, .ecx = 1};
  ASSERT_TRUE(pc.bios()->int10(r));
  // ecx goes in as 1, so a clear bit shows that the call wrote an answer, and that the closed lid
  // of board2 did not leak into it.
  EXPECT_EQ(r.ecx & 1, 0u);
}

}  // namespace
}  // namespace sim::hw

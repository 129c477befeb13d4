// The chip's register aperture as drivers see it: index/data pairs, write-1-to-clear interrupts,
// handshakes, engines and everything that follows virtual time.
#include "hw/chip.h"
#include "hw/testing/sparse_ram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include <sys/mman.h>
#include <unistd.h>

#include "hw/engine/packets.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

ChipConfig Config(std::uint32_t mb = 0, bool vga = false, std::vector<std::uint8_t> rom = {}, std::uint8_t page = 0) {
  ChipConfig c;
  c.name = "c";
  c.memory_mb = mb;
  c.vga = vga;
  c.rom = std::move(rom);
  c.rom_page = page;
  return c;
}

using namespace reg;

class ChipTest : public ::testing::Test {
 protected:
  explicit ChipTest(const char* preset = "zel-d2") : chip(*FindPreset(preset), Config()) {
    chip.set_clock([this] { return now; });
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  std::uint64_t now = 1'000'000;
  Chip chip;
};

struct PairCase {
  const char* what;
  const char* preset;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // register, value
  std::uint32_t data_reg;                                         // read back through this
  std::uint32_t expect;
  std::function<std::uint32_t(Chip&)> inner;  // where the value must have landed
};

TEST(ChipPairs, IndexDataPairsReachTheirFiles) {
  std::vector<PairCase> cases = {
      {"0/1 register", "zel-d2", {{kIndex, 4 * 137}, {kData, 0xABCD}}, kData, 0xABCD,
       [](Chip& c) { return c.peek(137); }},
      {"0/1 frame buffer", "zel-d2", {{kIndex, kIndexFrameBuffer | 0x100}, {kData, 0x11223344}}, kData, 0x11223344,
       [](Chip& c) { return c.fb_read32(0x100); }},
      {"PLL with write enable", "zel-d2", {{kPllIndex, 7 | kPllWriteEnable}, {kPllData, 0x30055}}, kPllData, 0x30055,
       [](Chip& c) { return c.pll(7); }},
      {"PLL without write enable", "zel-d2", {{kPllIndex, 9}, {kPllData, 0x55}}, kPllData, 0,
       [](Chip& c) { return c.pll(9); }},
      {"90/91", "zel-d2", {{kIndex2, 44 | kIndex2WriteEnable}, {kData2, 0x1000}, {kIndex2, 127}, {kIndex2, 44}},
       kData2, 0x1000, [](Chip&) { return 0x1000u; }},
      {"90/91 read-only index", "zel-d2", {{kIndex2, 43}, {kData2, 0x42040800}}, kData2, 0,
       [](Chip&) { return 0u; }},
      {"126/127 family mask 31", "zel-d2", {{kMcIndex, 12 | kMcWriteEnable}, {kMcData, 0x3000000}, {kMcIndex, 12 + 32}},
       kMcData, 0x3000000, [](Chip&) { return 0x3000000u; }},
      {"12/13 on PCI Express", "zel-p2", {{kPcieIndex, 160}, {kPcieData, 0x77}, {kPcieIndex, 144}, {kPcieData, 1},
                                          {kPcieIndex, 160}},
       kPcieData, 0x77, nullptr},
      {"12/13 plain elsewhere", "zel-d2", {{kPcieIndex, 160}, {kPcieData, 0x77}, {kPcieIndex, 144}, {kPcieData, 1}},
       kPcieData, 1, [](Chip& c) { return c.peek(kPcieData); }},
  };
  for (const auto& c : cases) {
    Chip chip(*FindPreset(c.preset), Config());
    for (auto [r, v] : c.writes) chip.write_register(r, v);
    EXPECT_EQ(chip.read_register(c.data_reg), c.expect) << c.what;
    if (c.inner) {
      EXPECT_EQ(c.inner(chip), c.expect) << c.what;
    }
  }
}

// The 90/91 file has a 6-bit index: one driver parks the index at 127 after each access, another
// replaces only bits 0-5 and the write enable, so bit 6 left over from the park must not matter.
TEST_F(ChipTest, SecondIndexPairDecodesSixBits) {
  W(kIndex2, 127);
  W(kIndex2, (R(kIndex2) & ~0x13Fu) | 5);
  R(kData2);
  W(kIndex2, R(kIndex2) | kIndex2WriteEnable);
  W(kData2, 0xCAFE);
  W(kIndex2, R(kIndex2) & ~0x13Fu);
  W(kIndex2, 5);
  EXPECT_EQ(R(kData2), 0xCAFEu);
  W(kIndex2, 127);
  EXPECT_EQ(R(kData2), 0u) << "entry 63";
}

TEST_F(ChipTest, IndexPairAccessIsLoggedAsSuch) {
  chip.clear_access_log();
  W(kIndex, 4 * 20);
  W(kData, kGenDisplayEnable);
  auto log = chip.access_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].index, 20u);
  EXPECT_TRUE(log[2].write);
  EXPECT_EQ(log[2].via, RegisterAccess::IndexPair);
  EXPECT_EQ(chip.peek(20), kGenDisplayEnable);
}

// A full log keeps the latest accesses, oldest first, across the point where it starts to drop and as
// its oldest entry moves on through the ring; the visitor walks the same entries as the copy; a clear
// starts it afresh.
TEST_F(ChipTest, AFullAccessLogKeepsTheLatestInOrder) {
  constexpr std::uint32_t kPlain = 2000;  // a register with no behaviour of its own
  constexpr std::uint32_t kDropped = 5000;
  chip.clear_access_log();
  const std::uint32_t n = std::uint32_t(Chip::kAccessLogLimit) + kDropped;
  for (std::uint32_t i = 0; i < n; ++i) {
    W(kPlain, i);
    if (i == 10) {
      ASSERT_EQ(chip.access_log_size(), 11u);
      ASSERT_EQ(chip.access_log().back().value, 10u);
    }
  }
  auto log = chip.access_log();
  ASSERT_EQ(log.size(), Chip::kAccessLogLimit);
  EXPECT_EQ(chip.access_log_size(), Chip::kAccessLogLimit);
  EXPECT_EQ(log.front().value, kDropped);
  EXPECT_EQ(log.back().value, n - 1);
  for (std::size_t k = 1; k < log.size(); ++k)
    if (log[k].value != log[k - 1].value + 1 || log[k].time_ns < log[k - 1].time_ns) FAIL() << "out of order at " << k;
  std::size_t visited = 0;
  chip.visit_access_log([&](const RegisterAccess& a) {
    if (visited < log.size() && (a.value != log[visited].value || a.time_ns != log[visited].time_ns))
      ADD_FAILURE() << "the visitor differs at " << visited;
    ++visited;
  });
  EXPECT_EQ(visited, log.size());
  chip.clear_access_log();
  EXPECT_EQ(chip.access_log_size(), 0u);
  W(kPlain, 7);
  log = chip.access_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].value, 7u);
}

// Every field of an entry reads back as the access made it: byte masks of narrow accesses, reads,
// writes through the I/O port and the stamp of the clock at the access.
TEST_F(ChipTest, AccessLogEntriesKeepEveryField) {
  constexpr std::uint32_t kPlain = 2000;  // a register with no behaviour of its own
  W(kPlain, 0);
  chip.clear_access_log();
  now = 123'456'789'012ull;
  chip.mmio_write(kPlain * 4 + 1, 2, 0xBEEF);
  now += 40;
  (void)chip.mmio_read(kPlain * 4 + 3, 1);
  chip.io_write(0, 4, kPlain * 4);
  chip.io_write(6, 1, 0x5A);
  const auto log = chip.access_log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].time_ns, 123'456'789'012ull);
  EXPECT_EQ(log[0].index, kPlain);
  EXPECT_EQ(log[0].value, 0xBEEF00u);
  EXPECT_EQ(log[0].mask, 0x00FFFF00u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].via, RegisterAccess::Direct);
  EXPECT_EQ(log[1].time_ns, 123'456'789'052ull);
  EXPECT_FALSE(log[1].write);
  EXPECT_EQ(log[1].mask, 0xFFFFFFFFu);
  EXPECT_EQ(log[1].value, 0xBEEF00u);
  EXPECT_EQ(log[2].via, RegisterAccess::IoPort);
  EXPECT_EQ(log[2].mask, 0x00FF0000u);
  EXPECT_EQ(log[2].value, 0x5A0000u);
}

// With the indirect-mode flag of register 4 set, a direct access to the indirect set is marked in the log
// (and still takes effect); the pair, other registers and accesses with the flag clear are not marked.
TEST_F(ChipTest, DirectAccessToTheIndirectSetIsMarkedWhileTheFlagIsSet) {
  struct Case {
    std::uint32_t flag, index;
    bool via_pair, marked;
  } cases[] = {
      {0, 20, false, false},
      {kIndirectModeFlag, 20, false, true},
      {kIndirectModeFlag, 20, true, false},
      {kIndirectModeFlag, 703, false, false},
      {kIndirectModeFlag, 704, false, true},
      {kIndirectModeFlag, 767, false, true},
      {kIndirectModeFlag, 768, false, false},
      {kIndirectModeFlag, 83, false, true},
      {kIndirectModeFlag, 4, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.index << (c.via_pair ? " through the pair" : " direct") << " flag " << c.flag);
    W(kScratch4, c.flag);
    chip.clear_access_log();
    if (c.via_pair) {
      W(kIndex, 4 * c.index);
      W(kData, 0x1234);
    } else {
      W(c.index, 0x1234);
    }
    EXPECT_EQ(chip.peek(c.index), 0x1234u);
    std::vector<RegisterAccess> log = chip.access_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().index, c.index);
    EXPECT_EQ(log.back().bypass, c.marked);
    chip.poke(c.index, 0);
  }
}
TEST_F(ChipTest, ByteAccessesMergeIntoTheDword) {
  W(kBase0, 0x11223344);
  chip.mmio_write(kBase0 * 4 + 1, 1, 0xAA);
  EXPECT_EQ(chip.peek(kBase0), 0x1122AA44u);
  EXPECT_EQ(chip.mmio_read(kBase0 * 4 + 2, 2), 0x1122u);
  // The palette index is a byte of register 44.
  chip.mmio_write(kPaletteIndex * 4, 1, 5);
  EXPECT_EQ(chip.peek(kPaletteIndex) & 0xFF, 5u);
}

TEST_F(ChipTest, InterruptStatusIsWriteOneToClearAndRaisesTheLineOnce) {
  int raised = 0;
  chip.set_interrupt_sink([&] { ++raised; });
  W(kIntEnable, irq::kTimestamp | irq::kTimer);
  chip.raise_status(irq::kTimestamp | irq::kTimestamp2);
  EXPECT_EQ(raised, 1);
  EXPECT_TRUE(chip.interrupt_pending());
  chip.raise_status(irq::kTimestamp);  // already high: no new edge
  EXPECT_EQ(raised, 1);
  W(kIntStatus, irq::kTimestamp);
  EXPECT_FALSE(chip.interrupt_pending());                  // TIMESTAMP2 is pending but not enabled
  EXPECT_EQ(R(kIntStatus) & irq::kTimestamp2, irq::kTimestamp2);
  W(kIntStatus, 0);  // writing zero clears nothing
  EXPECT_EQ(R(kIntStatus) & irq::kTimestamp2, irq::kTimestamp2);
}

TEST_F(ChipTest, TimerRaisesStatusBit16AfterItsPeriod) {
  int raised = 0;
  chip.set_interrupt_sink([&] { ++raised; });
  W(kIntEnable, irq::kTimer);
  std::uint32_t ticks = 1000;  // 256 engine cycles each
  W(kTimer, ticks | 0x40000000u);
  std::uint64_t period = std::uint64_t(ticks) * 256 * 1'000'000'000ull / (chip.preset().engine_clock * 10'000ull);
  std::uint64_t due = chip.update();
  EXPECT_EQ(due, now + period);
  now += period - 1;
  EXPECT_EQ(R(kIntStatus) & irq::kTimer, 0u);
  now += 1;
  EXPECT_EQ(R(kIntStatus) & irq::kTimer, irq::kTimer);
  EXPECT_EQ(raised, 1);
  W(kIntStatus, 0x10000);
  now += 10 * period;  // one-shot: the driver re-arms it
  EXPECT_EQ(R(kIntStatus) & irq::kTimer, 0u);
}

TEST_F(ChipTest, RegisterLockGrantsAfterRequestUnlessHeld) {
  W(kRegisterLock, 1);
  int spins = 0;
  while (!(R(kRegisterLock) & 8)) {
    now += 100;  // what the accessor's tick does
    ASSERT_LT(++spins, 100);
  }
  W(kRegisterLock, 0);
  EXPECT_EQ(R(kRegisterLock) & 9, 0u);
  chip.hold_register_lock(true);
  W(kRegisterLock, 1);
  now += 1'000'000;
  EXPECT_EQ(R(kRegisterLock) & 8, 0u);
}

// Between card addresses: here from the frame buffer into bus memory behind the AGP window.
TEST_F(ChipTest, CopyEngineMovesDataAndIsBusyForAWhile) {
  TestSparseRam dma;
  chip.set_dma(&dma);
  for (std::uint32_t i = 0; i < 4; ++i) chip.fb_write32(0x1000 + 4 * i, 0x04030201u + 0x04040404u * i);
  W(92, 0x8000);      // the AGP window leads to bus address 0x8000
  W(83, 0xD000D000);  // from card address 0xD0000000
  W(kCopySource, 0x1000);
  W(kCopyDest, 0xD0000000);
  W(kCopyLength, 16 | 0xC0000000u);
  EXPECT_EQ(R(kCopyStatus) & kCopyBusy, kCopyBusy);
  EXPECT_EQ(R(kEngineStatus) >> 31, 1u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dma.mem[0x8000 + i], i + 1);
  int polls = 0;
  while (R(kCopyStatus) & kCopyBusy) {
    now += 100;
    ASSERT_LT(++polls, 1000);
  }
  EXPECT_EQ(R(kEngineStatus) >> 31, 0u);
}

TEST_F(ChipTest, FrameCounterScanLineAndBlankFollowTheProgrammedTiming) {
  // 640x480: htotal 800, vtotal 525, 25.2 MHz from reference 27 MHz: fb 28, refdiv 3, post 10? use 8.
  W(kCrtcHTotal0, (640 / 8 - 1) << 16 | (800 / 8 - 1));
  W(kCrtcVTotal0, (480 - 1) << 16 | (525 - 1));
  chip.set_pll(7, 2u << 16 | 75);  // 27 MHz x 75 / (6 x 4) = 84.375 MHz, taken at the latch handshake
  chip.set_pll(3, 6);
  ASSERT_NE(chip.timing(0).pixel_clock_hz, 84'375'000u) << "dividers count only once latched";
  chip.set_pll(3, 6 | 0x8000);
  ControllerTiming t = chip.timing(0);
  ASSERT_EQ(t.width, 640u);
  ASSERT_EQ(t.height, 480u);
  ASSERT_EQ(t.pixel_clock_hz, 84'375'000u);
  ASSERT_EQ(t.frame_ns, 800ull * 525 * 1'000'000'000 / 84'375'000);
  std::uint32_t f0 = R(kFrameCount0);
  EXPECT_EQ(R(kFrameCount0), f0);  // two equal consecutive reads within a frame
  EXPECT_EQ((R(kScanLine0) >> 16) & 0xFFF, 0u);
  EXPECT_EQ(R(kStatus0) & 1, 0u);
  now += t.frame_ns * 481 / 525;  // into the blank
  EXPECT_EQ(R(kStatus0) & 1, 1u);
  EXPECT_GE((R(kScanLine0) >> 16) & 0xFFF, 480u);
  now += t.frame_ns * 44 / 525 + 1;  // the next frame
  EXPECT_EQ(R(kFrameCount0), f0 + 1);
  EXPECT_EQ(R(kStatus0) & 1, 0u);
  // A vertical-blank start latches controller 0's status bit.
  EXPECT_EQ(R(kIntStatus) & irq::kController0, irq::kController0);
}

TEST_F(ChipTest, ReprogrammingTimingKeepsTheFrameCounterMonotonic) {
  now += 10 * chip.timing(0).frame_ns;
  std::uint32_t before = R(kFrameCount0);
  W(kCrtcVTotal0, (600 - 1) << 16 | (628 - 1));
  W(kCrtcHTotal0, (800 / 8 - 1) << 16 | (1056 / 8 - 1));
  EXPECT_EQ(R(kFrameCount0), before);
  now += chip.timing(0).frame_ns;
  EXPECT_EQ(R(kFrameCount0), before + 1);
}

TEST(ChipMemory, SizeStrapDecodesAsTheDriverDecodesIt) {
  // The miniport's rule: capability word 2 bit 19 -> ((bits 24-28 with word 4 bit 23, else 20-28) + 1) x 4 MB;
  // word 2 bit 21 or word 3 bit 31 -> AND 0x1FF00000; else AND 0x1F000000.
  auto decode = [](const ChipPreset& p, std::uint32_t r62) -> std::uint64_t {
    if (p.caps[2] & (1u << 19)) {
      std::uint32_t units = (p.caps[4] & (1u << 23)) ? (r62 >> 24) & 0x1F : (r62 >> 20) & 0x1FF;
      return (std::uint64_t(units) + 1) * (4u << 20);
    }
    if ((p.caps[2] & (1u << 21)) || (p.caps[3] & (1u << 31))) return r62 & 0x1FF00000u;
    return r62 & 0x1F000000u;
  };
  // The library's direct sizing of a legacy post (word 2 bit 19): ((register >> s) + 1) x 4 MB, s = 20 with
  // word 4 bit 17 or 28 or word 5 bit 13, else 24.
  auto direct = [](const ChipPreset& p, std::uint32_t r62) -> std::uint64_t {
    const bool at20 = (p.caps[4] & ((1u << 17) | (1u << 28))) || (p.caps[5] & (1u << 13));
    return (std::uint64_t(r62 >> (at20 ? 20 : 24)) + 1) * (4u << 20);
  };
  for (const ChipPreset& p : ChipPresets()) {
    for (std::uint32_t mb = 16; mb <= p.max_memory_mb; mb *= 2) {
      Chip chip(p, Config(mb));
      const std::uint32_t r62 = chip.read_register(kMemSize);
      EXPECT_EQ(decode(p, r62), std::uint64_t(mb) << 20) << p.name << " " << mb;
      if (p.caps[2] & (1u << 19)) {
        EXPECT_EQ(direct(p, r62), std::uint64_t(mb) << 20) << p.name << " " << mb;
      }
      EXPECT_EQ(MemSizeRegister(p, std::uint64_t(mb) << 20), r62) << p.name << " " << mb;  // a ROM's post writes it
    }
  }
}

TEST(ChipMemory, BadMemorySizesAreRefused) {
  for (std::uint32_t mb : {3u, 48u, 512u})
    EXPECT_THROW(Chip(*FindPreset("zel-d2"), Config(mb)), std::invalid_argument) << mb;
}

TEST_F(ChipTest, FrameBufferAliasesBeyondTheInstalledMemory) {
  // A sizing probe: mark offset 0, then write at growing power-of-two offsets until offset 0 changes.
  chip.fb_write32(0, 0xAAAAAAAAu);
  std::uint64_t found = 0;
  for (std::uint64_t off = 1 << 20; off < chip.fb_aperture_size() && !found; off *= 2) {
    chip.fb_write32(off, 0x55555555u);
    if (chip.fb_read32(0) != 0xAAAAAAAAu) found = off;
  }
  EXPECT_EQ(found, chip.memory_size());
}

TEST_F(ChipTest, MemoryReadyAfterModeChangeAndInjectedNeverReady) {
  EXPECT_EQ(R(kMemStatus) & 0x4, 0x4u);
  W(kMemMode, 0x10000000);
  EXPECT_EQ(R(kMemStatus) & 0x4, 0u);
  int polls = 0;
  while (!(R(kMemStatus) & 0x4)) {
    now += 10'000;  // 10 us between polls
    ASSERT_LT(++polls, 32768);
  }
  EXPECT_LE(polls, 3);
  chip.set_memory_never_ready(true);
  now += 1'000'000'000;
  EXPECT_EQ(R(kMemStatus) & 0x14, 0u);
}

TEST_F(ChipTest, EngineStatusIdentityAndReadOnlyRegisters) {
  EXPECT_EQ(R(kChipId), std::uint32_t(kVendorId) | std::uint32_t(chip.preset().device_id) << 16);
  W(kChipId, 0);  // the keep-alive copy writes here: ignored
  EXPECT_EQ(R(kChipId) & 0xFFFF, kVendorId);
  chip.set_engine_busy_for(5'000);
  EXPECT_EQ(R(kEngineStatus) >> 31, 1u);
  now += 5'000;
  EXPECT_EQ(R(kEngineStatus) >> 31, 0u);
  chip.set_engine_hung(true);
  now += 1'000'000'000;
  EXPECT_EQ(R(kEngineStatus) >> 31, 1u);
}

// A command processor told to run without its microcode stays busy; on the families whose drivers load
// none (60 and 61) the chip carries its own and the engine goes idle once running.
TEST(ChipEngine, FamiliesWithResidentMicrocodeRunWithoutALoad) {
  for (const char* preset : {"zel-d2", "zel-v6"}) {
    SCOPED_TRACE(preset);
    std::uint64_t now = 1'000'000;
    Chip chip(*FindPreset(preset), Config());
    chip.set_clock([&] { return now; });
    chip.write_register(kCpMode, kModeRun << kModeShift);
    now += 1'000'000;
    const bool resident = chip.preset().family == 60;
    EXPECT_EQ(chip.read_register(kEngineStatus) >> 31, resident ? 0u : 1u);
  }
}

TEST_F(ChipTest, PllLatchAndLockBitsSettle) {
  chip.set_pll(3, 0x8000 | 5);
  EXPECT_EQ(chip.pll(3) & 0x8000, 0x8000u);
  now += 2'000;
  EXPECT_EQ(chip.pll(3) & 0x8000, 0u);
  EXPECT_EQ(chip.pll(3) & 0x3FF, 5u);
  chip.set_pll(20, 0x10000);
  EXPECT_EQ(chip.pll(20) & 0x90000, 0x80000u);
}

TEST_F(ChipTest, EachPllLatchSettlesOnItsOwn) {
  // Controller 0's update settles; then controller 1's and the busy bit are started.
  chip.set_pll(3, 0x8000 | 5);
  now += 2'000;
  ASSERT_EQ(chip.pll(3) & 0x8000, 0u);
  chip.set_pll(43, 0x8000 | 6);
  chip.set_pll(14, 0x40);
  EXPECT_EQ(chip.pll(3) & 0x8000, 0u) << "a settled latch came back with another PLL's update";
  EXPECT_EQ(chip.pll(43) & 0x8000, 0x8000u);
  EXPECT_EQ(chip.pll(14) & 0x40, 0x40u);
  // A read-modify-write of the settled register does not start its update again.
  W(kPllIndex, 3 | kPllWriteEnable);
  W(kPllData, R(kPllData) | 0x100);
  EXPECT_EQ(chip.pll(3) & 0x8000, 0u);
  now += 2'000;
  EXPECT_EQ(chip.pll(43) & 0x8000, 0u);
  EXPECT_EQ(chip.pll(14) & 0x40, 0u);
}

TEST(ChipRom, PageSelectMakesTheRomVisible) {
  std::vector<std::uint8_t> rom(64 * 1024, 0);
  rom[0] = 0x55, rom[1] = 0xAA, rom[2] = 128;
  Chip chip(*FindPreset("zel-d2"), Config(0, false, rom, 7));
  EXPECT_FALSE(chip.rom_visible());
  EXPECT_EQ(chip.rom_window()[0], 0xFF);
  for (std::uint32_t page = 5; page <= 7; ++page) chip.write_register(kRomPage, page << 24);
  EXPECT_TRUE(chip.rom_visible());
  EXPECT_EQ(chip.rom_window()[0], 0x55);
  EXPECT_EQ(chip.rom_window()[1], 0xAA);
  EXPECT_EQ(chip.rom_window()[rom.size()], 0xFF);
  // A window first looked at after the page was selected shows the image too, and loses it when the
  // page moves away.
  Chip later(*FindPreset("zel-d2"), Config(0, false, rom, 7));
  later.write_register(kRomPage, 7u << 24);
  EXPECT_EQ(later.rom_window()[0], 0x55);
  EXPECT_EQ(later.rom_window()[Chip::kRomBarSize - 1], 0xFF);
  later.write_register(kRomPage, 6u << 24);
  EXPECT_EQ(later.rom_window()[0], 0xFF);
}

TEST(ChipRom, RomInFrameBufferForTheCapabilityThatSaysSo) {
  std::vector<std::uint8_t> rom(1024, 0x5A);
  rom[0] = 0x55, rom[1] = 0xAA;
  Chip chip(*FindPreset("zel-p2"), Config(0, false, rom));
  EXPECT_EQ(chip.fb_read32(0) & 0xFFFF, 0xAA55u);
}

// Plugging a board in moves what its memory holds (the ROM copy, what was written before) into the
// memory the platform gives it, and touches no other page of it: a board costs what is written to it.
TEST(ChipMemory, PluggingInMovesOnlyWhatWasWritten) {
  std::vector<std::uint8_t> rom(1024, 0x5A);
  rom[0] = 0x55, rom[1] = 0xAA;
  Chip chip(*FindPreset("zel-p2"), Config(0, false, rom));
  const std::uint64_t size = chip.memory_size(), page = std::uint64_t(sysconf(_SC_PAGESIZE));
  chip.fb_write32(5 << 20, 0x12345678);
  void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* host = static_cast<std::uint8_t*>(mem);
  chip.attach_frame_buffer(host);
  std::vector<unsigned char> resident(size / page);
  ASSERT_EQ(mincore(host, size, resident.data()), 0);
  std::size_t touched = 0;
  for (unsigned char r : resident) touched += r & 1;
  EXPECT_LE(touched, 2u) << "of " << resident.size() << " pages";
  EXPECT_EQ(chip.frame_buffer().data(), host);
  EXPECT_EQ(chip.fb_read32(0) & 0xFFFF, 0xAA55u);
  EXPECT_EQ(chip.fb_read32(1020), 0x5A5A5A5Au);
  EXPECT_EQ(chip.fb_read32(5 << 20), 0x12345678u);
  EXPECT_EQ(chip.fb_read32(6 << 20), 0u);
  munmap(mem, size);
}

// The second memory PLL drives the memory clock while it is on; switching it through the PLL file keeps
// PLL 14 busy a while.
TEST_F(ChipTest, SecondMemoryPllSetsTheMemoryClockWhileOn) {
  const std::uint64_t first = chip.memory_clock_hz();
  const std::uint64_t ref_hz = std::uint64_t(FindPreset("zel-d2")->reference_clock) * 10'000;
  struct {
    std::uint32_t code, post;
  } cases[] = {{0, 1}, {1, 2}, {4, 3}, {2, 4}, {6, 6}, {3, 8}};
  auto pll = [&](std::uint32_t i, std::uint32_t v) {
    W(kPllIndex, i | kPllWriteEnable);
    W(kPllData, v);
  };
  for (const auto& c : cases) {
    pll(14, 0);
    now += 1'000'000;
    pll(16, (c.code << 12 | 200) << 16 | 12);
    EXPECT_EQ(chip.memory_clock_hz(), first) << "off: the first PLL's clock";
    pll(14, 0x2);
    EXPECT_TRUE(chip.pll(14) & 0x40) << "busy while it relocks";
    now += 1'000'000;
    EXPECT_FALSE(chip.pll(14) & 0x40);
    EXPECT_EQ(chip.memory_clock_hz(), ref_hz * 200 / (12 * c.post)) << "post code " << c.code;
  }
  pll(16, 0);  // no reference divider: no clock rather than a division by zero
  EXPECT_EQ(chip.memory_clock_hz(), 0u);
  pll(14, 0);
  EXPECT_TRUE(chip.pll(14) & 0x40);
  EXPECT_EQ(chip.memory_clock_hz(), first);
}

TEST_F(ChipTest, IoPortsReachTheRegistersAndAnswerTheIdentityProbe) {
  chip.io_write(0, 4, 0xF00);
  EXPECT_EQ(chip.io_read(4, 4) & 0xFFFF, kVendorId);
  chip.io_write(0, 4, 4 * 137);
  chip.io_write(4, 4, 0x4000);
  EXPECT_EQ(chip.peek(137), 0x4000u);
  EXPECT_EQ(chip.access_log().back().via, RegisterAccess::IoPort);
}

TEST_F(ChipTest, IoIndexPortReadsBackByTheByteAsItIsWritten) {
  chip.poke(137, 0x44332211);
  chip.poke(201, 0x88776655);
  chip.io_write(0, 4, 4 * 137);  // 0x224
  EXPECT_EQ(chip.io_read(5, 1), 0x22u);
  EXPECT_EQ(chip.io_read(6, 2), 0x4433u);
  chip.io_write(1, 1, 0x03);     // byte 1 of the index: 0x324, register 201
  EXPECT_EQ(chip.io_read(0, 4), 0x0324u);
  EXPECT_EQ(chip.io_read(1, 1), 0x03u);
  EXPECT_EQ(chip.io_read(0, 2), 0x0324u);
  EXPECT_EQ(chip.io_read(2, 2), 0u);
  EXPECT_EQ(chip.io_read(5, 1), 0x66u);
}

TEST_F(ChipTest, BehaviourOfARegisterIsALocalAddition) {
  int writes = 0;
  chip.on_register(1405, {[](std::uint32_t) { return 0x12345678u; },
                          [&](std::uint32_t, std::uint32_t, std::uint32_t) { ++writes; }});
  W(1405, 1);
  EXPECT_EQ(R(1405), 0x12345678u);
  EXPECT_EQ(writes, 1);
}

}  // namespace
}  // namespace sim::hw

namespace sim::hw {
namespace {

// The power state of the first function's power capability: D3 puts every register back to its
// power-on value and the outputs show no signal; the memory keeps its content unless it lost power.
TEST_F(ChipTest, PowerStateD3ResetsRegistersAndLosingPowerClearsTheMemory) {
  const unsigned control = ChipFunction::kPowerCap + 4;
  W(4, 0xCAFE);
  chip.frame_buffer()[0x1000] = 0x77;
  chip.function(1).config_write(control, 2, 3);  // the second function has no power capability
  EXPECT_FALSE(chip.in_d3());
  chip.function(0).config_write(control, 2, 3);
  EXPECT_TRUE(chip.in_d3());
  EXPECT_EQ(chip.peek(4), 0u);
  EXPECT_EQ(chip.frame_buffer()[0x1000], 0x77);
  chip.lose_memory();
  EXPECT_EQ(chip.frame_buffer()[0x1000], 0u);
  chip.function(0).config_write(control, 2, 0);
  EXPECT_FALSE(chip.in_d3());
  EXPECT_EQ(chip.function(0).config_read(control, 2) & 3, 0u);
}

}  // namespace
}  // namespace sim::hw

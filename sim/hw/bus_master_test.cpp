// The bus-master engines: descriptor lists fetched through the card's address decode, data moved between
// the frame buffer, bus memory and the channel FIFOs, busy bits and counts, completions after the bytes'
// time, lists that lead nowhere and channel resets.
#include "hw/bus_master.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "hw/chip.h"
#include "hw/testing/sparse_ram.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

using namespace reg;

// Addresses from here up count as unmapped, which the tests use to make a descriptor fail.
constexpr std::uint64_t kHole = 0xF0000000;  // bus memory ends here

class BusMasterTest : public ::testing::Test {
 protected:
  BusMasterTest() : chip(*FindPreset("zel-d2"), [] {
    ChipConfig c;
    c.name = "c";
    return c;
  }()) {
    chip.set_clock([this] { return now; });
    chip.set_dma(&ram);
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  // A descriptor list in the frame buffer.
  void List(std::uint32_t at, std::vector<std::array<std::uint32_t, 3>> ds) {
    for (const auto& d : ds) {
      chip.fb_write32(at, d[0]);
      chip.fb_write32(at + 4, d[1]);
      chip.fb_write32(at + 8, d[2]);
      chip.fb_write32(at + 12, 0);
      at += 16;
    }
  }
  // The clock moves before run_until(), so that the chip's own now() and the time it is run to
  // agree.
  void Run(std::uint64_t ns) {
    now += ns;
    chip.run_until(now);
  }

  // now and ram stand before chip because chip keeps a lambda reading now and a pointer to ram:
  // they are built before it and destroyed after it.
  std::uint64_t now = 1'000'000;
  TestSparseRam ram{kHole};
  Chip chip;
};

TEST_F(BusMasterTest, EngineZeroCopiesFrameBufferPiecesToBusMemoryThenCompletes) {
  // Bytes 1 to 64, so each value tells which offset it was copied from.
  for (std::uint32_t i = 0; i < 64; ++i) chip.frame_buffer()[0x2000 + i] = static_cast<std::uint8_t>(i + 1);
  // The second piece starts at 0x2018, which is 0x2000 + 24, right behind the first. The third
  // follows the descriptor with the last bit and must not run.
  List(0x1000, {{0x2000, 0x40001000, 24}, {0x2018, 0x40005000, 40 | BusMaster::kLast}, {0x2000, 0x40009000, 8}});
  EXPECT_EQ(R(BusMaster::kEngineIdle) & 0x1F, 8u);
  W(BusMaster::kStart, 0x1000);
  // No time has passed yet: the data moves inside the register write, and only the completion
  // waits.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(ram.mem[0x40001000 + i], i + 1) << i;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(ram.mem[0x40005000 + i], 24 + i + 1) << i;
  EXPECT_EQ(ram.mem.count(0x40009000), 0u);  // after the last descriptor nothing runs
  EXPECT_NE(R(BusMaster::kEngineIdle) & 0x1F, 8u);
  EXPECT_EQ(R(kIntStatus) & BusMaster::kEngine0Done, 0u);
  // 1000 + 250 = 1250 ns is the exact due time, which is enough because advance() completes an
  // engine whose done_at equals now.
  Run(BusMaster::kStartNs + 64 * 1000 / BusMaster::kBytesPerUs);
  EXPECT_EQ(R(kIntStatus) & BusMaster::kEngine0Done, BusMaster::kEngine0Done);
  EXPECT_EQ(R(BusMaster::kEngineIdle) & 0x1F, 8u);
  const auto n = chip.bus_master().counters();
  EXPECT_EQ(n.lists, 1u);
  EXPECT_EQ(n.descriptors, 2u);
  EXPECT_EQ(n.bytes, 64u);
  EXPECT_EQ(n.unmapped, 0u);
}

TEST_F(BusMasterTest, ChannelsMoveTheirFifoByDirectionAndRaiseTheirOwnBits) {
  chip.bus_master().set_fifo_source(2, [](std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(0xA0 + i);
  });
  for (int i = 0; i < 16; ++i) ram.mem[0x50000000 + i] = static_cast<std::uint8_t>(0x30 + i);
  List(0x1000, {{0, 0x50001000, 12 | BusMaster::kFifoRead | BusMaster::kLast}});
  List(0x2000, {{0, 0x50000000, 16 | BusMaster::kFifoWrite | BusMaster::kLast}});
  // Start registers lie 4 apart, so + 8 is channel 2, whose list at 0x1000 reads the FIFO into
  // memory, and + 4 is channel 1, whose list goes the other way.
  W(BusMaster::kChannelStart + 8, 0x1000);  // channel 2
  W(BusMaster::kChannelStart + 4, 0x2000);  // channel 1
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ram.mem[0x50001000 + i], 0xA0 + i);
  const auto written = chip.bus_master().fifo_written(1);
  ASSERT_EQ(written.size(), 16u);
  // The last of 16 bytes counting up from 0x30 is 0x30 + 15.
  EXPECT_EQ(written[15], 0x3F);
  const std::uint32_t status = R(BusMaster::kChannelStatus);
  EXPECT_EQ(status >> 24 & 0xF, 0x6u);     // channels 1 and 2 busy
  EXPECT_EQ(status & 0xFFFF, 0x3113u);     // their nibbles leave 3
  EXPECT_EQ(R(BusMaster::kChannelCount + 2), 12u);
  EXPECT_EQ(R(BusMaster::kChannelRemaining + 1), 16u);
  Run(1'000'000);
  // Channels 1 and 2 raise 0x1000 << 1 and 0x1000 << 2, together 0x6000.
  EXPECT_EQ(R(kIntStatus) & 0xF000, 0x6000u);
  // Comparing the whole register also checks that busy bits 24-27 are clear again.
  EXPECT_EQ(R(BusMaster::kChannelStatus), 0x3333u);
  EXPECT_EQ(R(BusMaster::kChannelRemaining + 1), 0u);
}

TEST_F(BusMasterTest, ADescriptorThatLeadsNowhereEndsItsList) {
  // In the first case the second descriptor reads the frame buffer but cannot write to 0xF8000000,
  // so one descriptor counts. In the second the very first fetch fails, so none does.
  struct Case {
    const char* what;
    std::uint32_t list;
    std::vector<std::array<std::uint32_t, 3>> ds;
    std::uint64_t descriptors;
  } cases[] = {
      {"second address beyond bus memory", 0x1000, {{0x2000, 0x40000000, 8}, {0x2000, 0xF8000000, 8 | BusMaster::kLast}}, 1},
      {"list itself beyond bus memory", 0xF8000000, {}, 0},
  };
  for (const Case& c : cases) {
    List(c.list & 0xFFFFF, c.ds);
    // Both cases share one chip and its counters keep adding up, so differences are compared.
    const auto before = chip.bus_master().counters();
    W(BusMaster::kStart, c.list);
    const auto after = chip.bus_master().counters();
    EXPECT_EQ(after.unmapped - before.unmapped, 1u) << c.what;
    EXPECT_EQ(after.descriptors - before.descriptors, c.descriptors) << c.what;
    Run(1'000'000);
    EXPECT_EQ(R(kIntStatus) & BusMaster::kEngine0Done, BusMaster::kEngine0Done) << c.what;  // it still ends
    W(kIntStatus, BusMaster::kEngine0Done);
  }
}

TEST_F(BusMasterTest, AChannelResetDropsItsTransfer) {
  // 4096 bytes take 1000 + 16000 = 17000 ns, and the clock stands still until Run, so the reset
  // meets a busy channel.
  List(0x1000, {{0, 0x50001000, 4096 | BusMaster::kFifoRead | BusMaster::kLast}});
  W(BusMaster::kChannelStart, 0x1000);
  EXPECT_EQ(R(BusMaster::kChannelStatus) >> 24 & 1, 1u);
  // 8 << 0 selects channel 0; the 0 written next selects no channel.
  W(BusMaster::kChannelReset, 8);
  W(BusMaster::kChannelReset, 0);
  EXPECT_EQ(R(BusMaster::kChannelStatus), 0x3333u);
  Run(1'000'000);
  EXPECT_EQ(R(kIntStatus) & BusMaster::kChannel0Done, 0u);
}

TEST_F(BusMasterTest, TheTimeStampStartRunsTheListWithoutItsOwnCompletion) {
  chip.frame_buffer()[0x2000] = 0x5A;
  List(0x1000, {{0x2000, 0x40000000, 1 | BusMaster::kLast}});
  W(BusMaster::kStartGui, 0x1000);  // bit 0 clear: the command processor's context save alone
  EXPECT_EQ(ram.mem.count(0x40000000), 0u);
  // Bit 0 triggers the start and is then masked off with the low 4 bits, so the list is still read
  // at 0x1000.
  W(BusMaster::kStartGui, 0x1001);
  EXPECT_EQ(ram.mem[0x40000000], 0x5A);
  Run(1'000'000);
  EXPECT_EQ(R(kIntStatus) & BusMaster::kEngine0Done, 0u);
}

}  // namespace
}  // namespace sim::hw

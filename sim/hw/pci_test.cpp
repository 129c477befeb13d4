// The PCI bus as the drivers reach it: configuration mechanism 1, the HAL's bus-data semantics, BAR
// sizing, capability lists, short transfers on demand, and the configuration-space reset magic.
#include "hw/pci.h"

#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/presets.h"

namespace sim::hw {
namespace {

ChipConfig PciConfig(std::uint32_t mb = 0, bool vga = false, std::vector<std::uint8_t> rom = {}, std::uint8_t page = 0) {
  ChipConfig c;
  c.name = "c";
  c.memory_mb = mb;
  c.vga = vga;
  c.rom = std::move(rom);
  c.rom_page = page;
  return c;
}

// The offset is ORed in unmasked, so it must stay below 256 or it would spill into the function
// number. The address port drops its low two bits, so Cf8Read and Cf8Write work on whole dwords.
std::uint32_t CfgAddress(PciLocation l, unsigned off) {
  return 0x80000000u | std::uint32_t(l.bus) << 16 | std::uint32_t(l.device) << 11 | std::uint32_t(l.function) << 8 |
         off;
}

// Places a host bridge at 0:0.0 and a two-function chip on bus 1. No PCI-to-PCI bridge is needed,
// because adding a function is enough to make its bus exist. The bus only borrows pointers to host
// and chip, which live in the same fixture.
class PciBusTest : public ::testing::Test {
 protected:
  PciBusTest()
      : host("host", 0x8086, 0x2570, 2, PciBridge::Agp{.cap_offset = 0xA0, .version = 3, .rates = 0x3}),
        chip(*FindPreset("zel-d2"), PciConfig(0, true)) {
    bus.add({0, 0, 0}, &host);
    bus.add({1, 0, 0}, &chip.function(0));
    bus.add({1, 0, 1}, &chip.function(1));
  }
  std::uint32_t Cf8Read(PciLocation l, unsigned off) {
    bus.port_write(PciBus::kAddressPort, 4, CfgAddress(l, off));
    return bus.port_read(PciBus::kDataPort, 4);
  }
  void Cf8Write(PciLocation l, unsigned off, std::uint32_t v) {
    bus.port_write(PciBus::kAddressPort, 4, CfgAddress(l, off));
    bus.port_write(PciBus::kDataPort, 4, v);
  }
  PciBus bus;
  PciBridge host;
  Chip chip;
};

TEST_F(PciBusTest, ConfigurationMechanismReadsIdentityAndEmptySlotsReadAllOnes) {
  const ChipPreset& p = *FindPreset("zel-d2");
  struct {
    PciLocation at;
    std::uint32_t id;
  } cases[] = {
      {{0, 0, 0}, 0x25708086u},
      {{1, 0, 0}, std::uint32_t(p.device_id) << 16 | kVendorId},
      {{1, 0, 1}, std::uint32_t(p.device_id_second) << 16 | kVendorId},
      {{0, 5, 0}, 0xFFFFFFFFu},
      {{7, 0, 0}, 0xFFFFFFFFu},
  };
  // The device id is in the upper half: 0x2570 over 0x8086 gives 0x25708086. Through the ports, an
  // empty slot and a missing bus look the same, unlike in the bus-data calls.
  for (const auto& c : cases) EXPECT_EQ(Cf8Read(c.at, 0), c.id) << to_string(c.at);
  // A byte read through port 0xCFE gives the device id's low byte.
  bus.port_write(PciBus::kAddressPort, 4, CfgAddress({1, 0, 0}, 0));
  // Port 0xCFE is byte 2 of the dword at offset 0, where the device id starts.
  EXPECT_EQ(bus.port_read(PciBus::kDataPort + 2, 1), p.device_id & 0xFFu);
  // Data reads leave the latched address as it was.
  EXPECT_EQ(bus.port_read(PciBus::kAddressPort, 4), CfgAddress({1, 0, 0}, 0));
}

TEST_F(PciBusTest, SecondFunctionIsSubClass80AndHeaderSaysMultiFunction) {
  std::uint8_t h0[64], h1[64];
  ASSERT_EQ(bus.read(1, 0, 0, h0, 64), 64u);
  // The slot is 0x20: device 0 in the low five bits, function 1 above them.
  ASSERT_EQ(bus.read(1, 0 | 1 << 5, 0, h1, 64), 64u);
  EXPECT_EQ(h0[pcicfg::kClass], 3);
  EXPECT_EQ(h0[pcicfg::kSubClass], 0x00);
  EXPECT_EQ(h1[pcicfg::kSubClass], 0x80);
  // Bit 7 of the header type tells software to look for functions beyond 0.
  EXPECT_EQ(h0[pcicfg::kHeaderType] & 0x80, 0x80);
  // The VGA owner decodes I/O and memory.
  EXPECT_EQ(h0[pcicfg::kCommand] & 3, 3);
}

TEST_F(PciBusTest, BarSizingReadsBackTheSizeMaskAndRestores) {
  struct {
    unsigned off;
    std::uint32_t expect;  // read back after writing all ones
  } cases[] = {
      {pcicfg::kBar0, ~std::uint32_t(chip.fb_aperture_size() - 1) | 0x8},  // prefetchable memory
      {pcicfg::kBar0 + 4, ~std::uint32_t(Chip::kIoBarSize - 1) | 0x1},     // I/O
      {pcicfg::kBar0 + 8, ~std::uint32_t(Chip::kRegisterApertureSize - 1)},
      {pcicfg::kRomBar, ~std::uint32_t(Chip::kRomBarSize - 1) | 0x1},
      {pcicfg::kBar0 + 12, 0},  // not implemented
  };
  // Address bits below the BAR's size cannot be written, so all ones read back as the size mask
  // plus the fixed type flags. The ROM BAR returns bit 0 set for another reason: that is its
  // writable enable bit. An unimplemented BAR takes no bits and reads zero.
  for (const auto& c : cases) {
    std::uint32_t old = Cf8Read({1, 0, 0}, c.off);
    Cf8Write({1, 0, 0}, c.off, 0xFFFFFFFFu);
    EXPECT_EQ(Cf8Read({1, 0, 0}, c.off), c.expect) << std::hex << c.off;
    Cf8Write({1, 0, 0}, c.off, old);
    EXPECT_EQ(Cf8Read({1, 0, 0}, c.off), old);
  }
}

TEST_F(PciBusTest, BarWriteReportsTheMove) {
  std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> moves;
  chip.function(0).on_bar_moved = [&](int i, std::uint64_t o, std::uint64_t n) { moves.emplace_back(i, o, n); };
  // The dword at kBar0 + 8 is BAR index 2. Written as one 4-byte access it yields one report;
  // byte-sized writes could report a base in between for each changed byte.
  Cf8Write({1, 0, 0}, pcicfg::kBar0 + 8, 0xE0010000u);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(std::get<0>(moves[0]), 2);
  EXPECT_EQ(std::get<2>(moves[0]), 0xE0010000u);
  EXPECT_EQ(chip.function(0).bar_base(2), 0xE0010000u);
}

TEST_F(PciBusTest, CapabilityListsLeadToAgpOfChipAndHost) {
  struct {
    PciLocation at;
    unsigned offset;
    std::uint32_t status_rates;
    bool agp3;
  } cases[] = {{{1, 0, 0}, ChipFunction::kAgpCap, 0x7, false}, {{0, 0, 0}, 0xA0, 0x3, true}};
  for (const auto& c : cases) {
    std::uint8_t cfg[256];
    ASSERT_EQ(bus.read(c.at.bus, c.at.slot(), 0, cfg, 256), 256u);
    ASSERT_TRUE(cfg[pcicfg::kStatus] & pcicfg::kStatusCapList);
    unsigned p = cfg[pcicfg::kCapPtr], found = 0;
    // A zero pointer ends the list, and the guard stops a list that loops. Without a match, found
    // stays 0 and the offset check fails.
    for (int guard = 0; p && guard < 48; ++guard, p = cfg[p + 1])
      if (cfg[p] == pcicfg::kCapAgp) found = p;
    ASSERT_EQ(found, c.offset) << to_string(c.at);
    std::uint32_t status = Cf8Read(c.at, found + 4);
    EXPECT_EQ(status & 7, c.status_rates);
    EXPECT_EQ((status >> 3) & 1, c.agp3 ? 1u : 0u);
    // The command register takes rate, enable and sideband; 4 bytes at a time.
    Cf8Write(c.at, found + 8, 0x1F000302u);
    // 0x1F000302 asks for rate 2, enable and sideband. The enable bit stays set because a rate is
    // chosen with it; the mask leaves the request depth in the top byte out of the comparison.
    EXPECT_EQ(Cf8Read(c.at, found + 8) & 0x317u, 0x302u);
  }
}

TEST_F(PciBusTest, HalSemanticsForMissingBusEmptySlotAndOffsets) {
  std::uint8_t buf[8] = {};
  EXPECT_EQ(bus.read(9, 0, 0, buf, 4), 0u);  // no such bus
  // Four bytes are asked for, but only the two of the vendor id are delivered.
  EXPECT_EQ(bus.read(0, 3, 0, buf, 4), 2u);  // empty slot: invalid vendor id
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0xFF);
  EXPECT_EQ(bus.read(0, 3, 4, buf, 4), 0u);
  // 256 - 252 leaves 4 of the 8 bytes.
  EXPECT_EQ(bus.read(1, 0, 252, buf, 8), 4u);  // clipped at the end of the space
  EXPECT_EQ(bus.read(1, 0, 256, buf, 1), 0u);
  EXPECT_EQ(bus.write(0, 3, 4, buf, 4), 0u);
  EXPECT_EQ(bus.read(1, 0, 0, nullptr, 4), 0u);
}

TEST_F(PciBusTest, InjectedShortTransfersEndAfterTheirCount) {
  std::uint8_t buf[104];
  bus.inject_short_transfer({1, 0, 0}, 64, 2);
  EXPECT_EQ(bus.read(1, 0, 0, buf, 104), 64u);
  EXPECT_EQ(bus.read(1, 0, 0, buf, 104), 64u);
  // The second transfer used up the count and removed the limit, so the third is whole.
  EXPECT_EQ(bus.read(1, 0, 0, buf, 104), 104u);
  // A limit of 0 makes the next transfer move nothing, here a write, since reads and writes share
  // the count.
  bus.inject_short_transfer({1, 0, 0}, 0, 1);
  EXPECT_EQ(bus.write(1, 0, 4, buf, 2), 0u);
}

TEST_F(PciBusTest, ResetMagicClearsDecodeUntilCommandIsWrittenBack) {
  // The upper half of this dword is the status register, so it is cut off before the value is
  // saved for the write-back.
  std::uint32_t cmd = Cf8Read({1, 0, 0}, pcicfg::kCommand) & 0xFFFF;
  ASSERT_EQ(cmd & 3, 3u);
  // A nonzero marker, so that reading zero afterwards shows the reset reached the chip's state.
  chip.poke(137, 0x1234);
  Cf8Write({1, 0, 0}, ChipFunction::kResetMagicOffset, ChipFunction::kResetMagic);
  EXPECT_EQ(Cf8Read({1, 0, 0}, pcicfg::kCommand) & 3, 0u);
  EXPECT_EQ(chip.peek(137), 0u);  // the chip was reset
  std::uint16_t w = std::uint16_t(cmd);
  // Two bytes are too few for a dword piece, so the command arrives as two single-byte writes, and
  // decoding must come back that way too.
  bus.write(1, 0, pcicfg::kCommand, &w, 2);
  EXPECT_EQ(Cf8Read({1, 0, 0}, pcicfg::kCommand) & 3, 3u);
}

}  // namespace
}  // namespace sim::hw

// Straps read as the board wires them, whatever software writes; the bus-mode strap shows only while
// its sense is enabled.
#include "hw/chip_asic_regs.h"

#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

ChipConfig Named() {
  ChipConfig c;
  c.name = "c";
  return c;
}

TEST(AsicRegisters, StrapsReadAsWiredAndTheRestIsStorage) {
  Chip chip(*FindPreset("zel-d2"), Named());
  EXPECT_EQ(chip.read_register(reg::kStrap58) & 0x1F1, (3u << 4) | 1u);
  chip.write_register(reg::kStrap58, 0xFFFF0000);
  EXPECT_EQ(chip.read_register(reg::kStrap58), 0xFFFF0000u | (3u << 4) | 1u);
  EXPECT_EQ(chip.read_register(reg::kStrap57) & (1u << 27), 0u);
  AsicStraps s;
  s.workstation = true;
  s.strap_field = 12;
  s.strap_bit0 = false;
  InstallAsicRegisters(chip, s);
  chip.write_register(reg::kStrap57, 0);
  EXPECT_EQ(chip.read_register(reg::kStrap57), 1u << 27);
  EXPECT_EQ(chip.read_register(reg::kStrap58), 0xFFFF0000u | (12u << 4));
  EXPECT_EQ(chip.read_register(reg::kAsicRevision) >> 16 & 0xF, FindPreset("zel-d2")->asic_revision);
}

TEST(AsicRegisters, BusModeSenseFollowsTheEnableBitsAndTheStrap) {
  struct Case {
    const char* preset;
    std::uint32_t enable, disable;
    std::uint32_t bit8;
  } cases[] = {
      {"zel-s1", 0x100, 0, 0},        // PCI board: strap fitted, sense reads 0
      {"zel-d2", 0x100, 0, 0x100},    // AGP board: no strap
      {"zel-s1", 0, 0, 0x100},        // sense off: the stored value
      {"zel-s1", 0x100, 0x100, 0x100},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.preset << " " << k.enable << " " << k.disable);
    Chip chip(*FindPreset(k.preset), Named());
    chip.write_register(reg::kStrapSense, 0x100);
    chip.write_register(reg::kStrapSenseEnable, k.enable);
    chip.write_register(reg::kStrapSenseDisable, k.disable);
    EXPECT_EQ(chip.read_register(reg::kStrapSense) & 0x100, k.bit8);
  }
}

}  // namespace
}  // namespace sim::hw

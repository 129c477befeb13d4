// The post tables of a chip's own command-table ROM run against the simulated chip: PLL, memory
// controller, frame buffer (index pair 0/1) and configuration space take what the tables write. The
// access routines here are a plain binding through the chip's registers, the way the library binds them.
#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/registers.h"
#include "romvm_fixture.h"

namespace romvm_test {
namespace {

namespace reg = sim::hw::reg;

// Turns the context back into the simulated chip, so pvContext must point at a Chip for each
// routine below except Alloc and Free, which ignore it.
sim::hw::Chip& C(PVOID c) { return *static_cast<sim::hw::Chip*>(c); }
ULONG Rd(PVOID c, ULONG i) { return C(c).read_register(i); }
VOID Wr(PVOID c, ULONG i, ULONG v) { C(c).write_register(i, v); }
ULONG FbRd(PVOID c, ULONG off) {
  // The offset has to be selected, with the frame buffer flag ORed in, before the data register is
  // touched; the other way round the access would use whatever was selected last.
  Wr(c, reg::kIndex, off | reg::kIndexFrameBuffer);
  return Rd(c, reg::kData);
}
VOID FbWr(PVOID c, ULONG off, ULONG v) {
  Wr(c, reg::kIndex, off | reg::kIndexFrameBuffer);
  Wr(c, reg::kData, v);
}
ULONG PllRd(PVOID c, ULONG i) {
  ULONG saved = Rd(c, reg::kPllIndex);
  // Clears bits 0 to 5 and bit 7 of the saved index, then puts the new index in the low bits.
  // PllWr clears bits 0 to 5 and sets the write enable flag instead. Both restore the saved index,
  // so a selection made by others survives.
  Wr(c, reg::kPllIndex, (saved & 0xFFFFFF40) | (i & reg::kPllIndexMask));
  ULONG v = Rd(c, reg::kPllData);
  Wr(c, reg::kPllIndex, saved);
  return v;
}
VOID PllWr(PVOID c, ULONG i, ULONG v) {
  ULONG saved = Rd(c, reg::kPllIndex);
  Wr(c, reg::kPllIndex, (saved & 0xFFFFFFC0) | (i & reg::kPllIndexMask) | reg::kPllWriteEnable);
  Wr(c, reg::kPllData, v);
  Wr(c, reg::kPllIndex, saved);
}
ULONG McRd(PVOID c, ULONG i) {
  Wr(c, reg::kMcIndex, i);
  return Rd(c, reg::kMcData);
}
VOID McWr(PVOID c, ULONG i, ULONG v) {
  // The write enable goes in with the index; McRd leaves it out, so a read does not arm a write.
  // Neither routine restores the old index.
  Wr(c, reg::kMcIndex, i | reg::kMcWriteEnable);
  Wr(c, reg::kMcData, v);
}
ULONG CfgRd(PVOID c, PVOID buf, ULONG off, ULONG len, PULONG moved) {
  for (ULONG i = 0; i < len; ++i) static_cast<UCHAR*>(buf)[i] = UCHAR(C(c).function(0).config_read(off + i, 1));
  *moved = len;
  return 0;
}
ULONG CfgWr(PVOID c, PVOID buf, ULONG off, ULONG len, PULONG moved) {
  for (ULONG i = 0; i < len; ++i) C(c).function(0).config_write(off + i, 1, static_cast<UCHAR*>(buf)[i]);
  *moved = len;
  return 0;
}
ULONG Alloc(PVOID, ULONG size, PVOID* out, ULONG) {
  *out = ::operator new(size);
  return 0;
}
ULONG Free(PVOID, PVOID p) {
  ::operator delete(p);
  return 0;
}

TEST(RomVmChip, PostTablesProgramTheChip) {
  const auto& preset = Chip();
  auto rom = BuildRom({
      {0,
       "; clocks: engine in param 0, memory in param 1\n"
       "move pll:10, param:0\n"
       "move mc:12.w0, param:1.w0\n"
       "set_fb_window imm:0x100000\n"
       "move fb:1, imm:0xC0FFEE\n"
       "move work:0, fb:1\n"
       "add work:0, imm:1\n"
       "move fb:2, work:0\n"
       "set_pci\n"
       "move reg:0x0D.b0, imm:0x40.b0  ; latency timer\n"
       "set_port 0\n"
       "end",
       1, 8},
      {57, "move pll:11.b8, imm:0x5A.b0\nend", 0, 4},
  });
  sim::hw::ChipConfig config;
  config.rom_kind = sim::hw::RomKind::CommandTable;
  config.rom = rom;
  sim::hw::Chip chip(preset, config);
  std::uint64_t now = 1'000'000;
  chip.set_clock([&] { return now; });
  CAIL_VM_ACCESS a{.pvContext = &chip, .ulRegisterCount = sim::hw::Chip::kRegisterCount, .pfnReadRegister = Rd,
                   .pfnWriteRegister = Wr, .pfnReadIndexed = FbRd, .pfnWriteIndexed = FbWr, .pfnReadPll = PllRd,
                   .pfnWritePll = PllWr, .pfnReadMc = McRd, .pfnWriteMc = McWr, .pfnReadPciConfig = CfgRd,
                   .pfnWritePciConfig = CfgWr, .pfnStall = nullptr, .pfnAllocMemory = Alloc,
                   .pfnFreeMemory = Free};

  ASSERT_EQ(ulCailVmRunPostTables(chip.rom_image().data(), ULONG(chip.rom_image().size()), &a, nullptr), CAIL_VM_OK);
  EXPECT_EQ(chip.pll(10), preset.engine_clock);
  EXPECT_EQ(McRd(&chip, 12) & 0xFFFF, preset.memory_clock & 0xFFFF);
  // With the window at 0x100000, fb:1 is dword 1 at byte offset 0x100004 and fb:2 is 0x100008. The
  // second value is the first one read back through the work space plus 1, so it checks the read
  // path as well.
  EXPECT_EQ(chip.fb_read32(0x100004), 0xC0FFEEu);
  EXPECT_EQ(chip.fb_read32(0x100008), 0xC0FFEFu);
  EXPECT_EQ(chip.function(0).config_read(0x0D, 1), 0x40u);
  // The table moved 0x5A into the byte at bit 8 of this PLL register, so just that byte is
  // compared.
  EXPECT_EQ((chip.pll(11) >> 8) & 0xFF, 0x5Au);
}

}  // namespace
}  // namespace romvm_test

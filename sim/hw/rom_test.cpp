// ROM images checked without a parser: header, size byte, checksum, pointers that land on their tables.
#include "hw/rom.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sim::hw {
namespace {

// Reads a little-endian word: bytes 0x55, 0xAA at o give 0xAA55. The shift binds tighter than the
// OR, and at() throws on an offset past the end, so a bad table pointer fails the test instead of
// reading stray memory.
std::uint16_t U16(const std::vector<std::uint8_t>& r, std::size_t o) { return std::uint16_t(r.at(o) | r.at(o + 1) << 8); }
// The match must lie wholly inside [from, to). Only `to` is clipped to the image, so `from` must
// already be within it. Building the string from iterators keeps zero bytes, so text after a zero
// is still found.
bool Contains(const std::vector<std::uint8_t>& r, std::size_t from, std::size_t to, std::string_view s) {
  std::string all(r.begin() + std::ptrdiff_t(from), r.begin() + std::ptrdiff_t(std::min(to, r.size())));
  return all.find(s) != std::string::npos;
}

TEST(Rom, EveryPresetBuildsAWellFormedImageOfItsKind) {
  for (const ChipPreset& p : ChipPresets()) {
    for (RomKind kind : {RomKind::Legacy, RomKind::CommandTable}) {
      RomRecipe recipe;
      recipe.kind = kind;
      auto r = BuildRom(p, recipe);
      SCOPED_TRACE(std::string(p.name) + " " + std::string(to_string(kind)));
      // Fatal on failure, because the checks below index the vector without bounds checks.
      ASSERT_GE(r.size(), 4u * 512);
      EXPECT_EQ(U16(r, 0), 0xAA55);
      EXPECT_EQ(r[2] * 512u, r.size());
      EXPECT_EQ(RomChecksum(r), 0);
      EXPECT_TRUE(Contains(r, 3, 1024, "BK-ZEL VER " + recipe.version));
      EXPECT_TRUE(Contains(r, 3, 1024, "P/N "));
      EXPECT_EQ(std::string(r.begin() + rom::kDate, r.begin() + rom::kDate + 14), recipe.date);
      std::size_t hdr = U16(r, rom::kHeaderPointer);
      ASSERT_LT(hdr + rom::kCtHdrSize, r.size());
      // The signature four bytes into the header separates the two kinds; the comparison below
      // also requires a legacy image not to carry it.
      bool veld = std::memcmp(&r[hdr + 4], "VELD", 4) == 0;
      EXPECT_EQ(veld, kind == RomKind::CommandTable);
      if (kind == RomKind::Legacy) {
        EXPECT_GE(U16(r, hdr + rom::kHdrSize), 114);
        std::size_t pll = U16(r, hdr + rom::kHdrPll);
        EXPECT_EQ(r[pll + 1], rom::kPllInfoSize);
        EXPECT_EQ(U16(r, pll + 14), p.reference_clock);
        EXPECT_EQ(r[pll - 1], 10);  // revision byte in front of the table
        std::size_t board = U16(r, hdr + rom::kHdrBoard);
        EXPECT_EQ(std::string(r.begin() + std::ptrdiff_t(board + 8), r.begin() + std::ptrdiff_t(board + 12)),
                  p.controllers > 1 ? "DGD1" : "SGD1");
        std::size_t zel = U16(r, hdr + rom::kHdrHardwareTable);
        EXPECT_EQ(std::memcmp(&r[zel], "$ZEL", 4), 0);
      } else {
        EXPECT_TRUE(Contains(r, rom::kIdString, rom::kIdString + 44, recipe.id_string));
        // A table is reached in two hops: the header points to a master table, whose word at 4 + 2
        // * index points to the table itself. The master's first word is its own length, 4 header
        // bytes plus 2 per entry.
        std::size_t md = U16(r, hdr + rom::kCtMasterData), mc = U16(r, hdr + rom::kCtMasterCommand);
        EXPECT_EQ(U16(r, md), 4 + 2 * rom::kMasterDataEntries);
        EXPECT_EQ(U16(r, mc), 4 + 2 * rom::kMasterCommandEntries);
        std::size_t fw = U16(r, md + 4 + 2 * rom::kDataFirmwareInfo);
        EXPECT_EQ(U16(r, fw), rom::kFirmwareInfoSize);
        EXPECT_EQ(U16(r, fw + 82), p.reference_clock);
        EXPECT_EQ((U16(r, fw + 80) >> 2) & 1, p.controllers > 1 ? 1 : 0);  // the extended-desktop bit
        for (int t : {0, 57, 58}) {
          std::size_t at = U16(r, mc + 4 + 2 * std::size_t(t));
          // Offset 0 means an absent table; going on would read the start of the image as if it
          // were one.
          ASSERT_NE(at, 0u) << t;
          // The table's leading size word counts its header too, so its last byte is at `at` +
          // size - 1.
          EXPECT_EQ(r[at + U16(r, at) - 1], 91) << "table " << t << " ends with end-of-table";
        }
      }
    }
  }
}

// Init tables of a legacy ROM sit behind their revision bytes where the header points; the I2C init
// record points to its transfer list.
TEST(Rom, LegacyInitTablesAreLinkedFromTheHeader) {
  using namespace rom::init;
  RomRecipe recipe;
  recipe.init.register_table1 = Cat({Write(30, 0x11223344), End()});
  recipe.init.register_table1_revision = 1;
  recipe.init.pll_table = Cat({PllWrite(10, 5), PllOp(0)});
  recipe.init.pll_table_revision = 2;
  // Four raw bytes come before the first I2C record, which is why the check below looks for that
  // record at ext + 4.
  recipe.init.extended_table = Cat({std::vector<std::uint8_t>{0, 0, 0x50, 5}, ExtI2c(1, 2), ExtEnd()});
  recipe.init.i2c_transfers = {{.engine = 5, .device = 0xA0, .flag_byte = 1, .flag_dword = 1, .data = {7, 8}}};
  auto r = BuildRom(*FindPreset("zel-s1"), recipe);
  EXPECT_EQ(RomChecksum(r), 0);
  std::size_t hdr = U16(r, rom::kHeaderPointer);
  std::size_t t1 = U16(r, hdr + rom::kHdrRegisterTable1);
  EXPECT_EQ(r[t1 - 1], 1);
  // The register index is stored times four, 30 << 2 = 120, and the 32-bit value follows low word
  // first: 0x3344 at +2, 0x1122 at +4.
  EXPECT_EQ(U16(r, t1), 30u << 2);
  EXPECT_EQ(U16(r, t1 + 2) | U16(r, t1 + 4) << 16, 0x11223344u);
  std::size_t pll = U16(r, hdr + rom::kHdrPllTable);
  EXPECT_EQ(r[pll - 1], 2);
  EXPECT_EQ(r[pll], 10);
  std::size_t ext = U16(r, hdr + rom::kHdrExtendedTable);
  // The kind occupies the top three bits: 6 << 13 = 0xC000, plus 1.
  EXPECT_EQ(U16(r, ext + 4), 0xC001u);  // kind 6, first byte 1
  std::size_t i2c = U16(r, hdr + rom::kHdrClockInfo);
  EXPECT_GT(r[i2c], 7);
  EXPECT_EQ(r[i2c + 1], rom::kClockInfoSize);
  std::size_t list = U16(r, i2c + 28);
  EXPECT_EQ(r[list], 2);       // revision
  EXPECT_EQ(r[list + 2], 1);   // transfers
  // The record has 11 bytes before its data, so 7 and 8 sit at +11 and +12, and the length is 11 +
  // 2 = 13.
  EXPECT_EQ(r[list + 4], 13);  // header and data
  EXPECT_EQ(r[list + 4 + 10], 0xA0);
  EXPECT_EQ(r[list + 4 + 12], 8);
  EXPECT_EQ(U16(r, hdr + rom::kHdrSecondApertureTable), 0u);  // absent tables stay 0
  // 0x800 << 2 would be 0x2000, beyond the low 13 bits, so the index must be refused rather than
  // encoded.
  EXPECT_THROW(Write(0x800, 0), std::out_of_range);
}

// In the operand byte, bits 0-2 give the source kind (0 register, 5 immediate), bits 3-5 its
// field, and bits 6-7 the destination's byte offset. So .b16 from an immediate .b0 is 5 | 4 << 3 |
// 2 << 6. The destination kind is added to the opcode instead: move is 1 for a register and 1 + 4
// for a PLL.
TEST(RomAssembler, EncodesOperandsFieldsJumpsAndSwitches) {
  struct {
    const char* src;
    // Expected bytes after the 6-byte table header. Jump targets still count from the table's
    // start, so `top` on the first instruction is 6. In the switch case, 6 header bytes, 3 for the
    // operand, two 4-byte cases and the 2-byte terminator put `a` at 19.
    std::vector<std::uint8_t> code;
  } cases[] = {
      {"move reg:20, imm:0x02000000", {1, 0x05, 20, 0, 0x00, 0x00, 0x00, 0x02}},
      {"move reg:20.b16, imm:0x02.b0", {1, 0x05 | 4 << 3 | 2 << 6, 20, 0, 0x02}},
      {"or param:1.w16, reg:0x1C.w8", {13 + 1, 0x00 | 2 << 3 | 2 << 6, 1, 0x1C, 0}},
      {"move pll:7, mc:12", {1 + 4, 7, 7, 12}},
      {"clear work:3.b8", {84 + 2, 5 << 3 | 1 << 6, 3}},
      {"mask reg:62.w0, imm:0xFF00.w0, imm:0x0100.w0", {92, 5 | 1 << 3, 62, 0, 0x00, 0xFF, 0x00, 0x01}},
      {"top:\nnop\njump_not_equal top", {90, 73, 6, 0}},
      {"switch param:0.b0 {1: a, 2: a}\na:\nend", {66, 1 | 4 << 3, 0, 0x63, 1, 19, 0, 0x63, 2, 19, 0, 0x5A, 0x5A, 91}},
      {"delay_us 10\ncall 58\nset_port 0x90\nset_data 4", {81, 10, 82, 58, 55, 0x90, 0, 102, 4}},
      {"shl reg:20.w8, imm:4.w0", {19, 5 | 1 << 3 | 1 << 6, 20, 0, 4}},  // a shift count is one byte
      {"shr param:0, imm:40", {25 + 1, 0x05, 0, 40}},
      {"byte 0x5C, 1\nrepeat\npost_code\nbeep\nsave_reg\nrestore_reg", {0x5C, 1, 83, 98, 99, 100, 101}},
  };
  for (const auto& c : cases) {
    auto t = AssembleCommandTable(c.src, 2, 8);
    // Fatal, since the size word must be right before the code is cut out from byte 6 on.
    ASSERT_EQ(U16(t, 0), t.size()) << c.src;
    EXPECT_EQ(t[4], 2);
    EXPECT_EQ(t[5], 8);
    EXPECT_EQ(std::vector<std::uint8_t>(t.begin() + 6, t.end()), c.code) << c.src;
  }
}

TEST(RomAssembler, BadSourceNamesTheLine) {
  struct {
    const char* src;
    const char* msg;
  } cases[] = {
      {"nop\nfly reg:1", "line 2: unknown instruction \"fly\""},
      {"move imm:1, reg:2", "line 1: this destination cannot be written"},
      {"shl pll:3, imm:1.b0", "cannot be written"},
      {"move reg:1, imm:0x100.b0", "does not fit"},
      {"jump nowhere", "no label \"nowhere\""},
      {"move reg:1", "move takes 2 operands"},
      {"move reg:x, imm:1", "\"x\" is not a 32-bit number"},
      {"move reg:1.q, imm:1", "unknown field \".q\""},
      {"shl reg:1, imm:0x100", "shift count above 0xFF"},
      {"byte 1, 0x100", "byte value above 0xFF"},
      {"beep 1", "beep takes 0 operands"},
  };
  for (const auto& c : cases) {
    try {
      AssembleCommandTable(c.src);
      // Not fatal, so the remaining sources are still tried; an exception of another type is not
      // caught here and fails the test.
      ADD_FAILURE() << "accepted " << c.src;
    } catch (const AsmError& e) {
      EXPECT_NE(std::string(e.what()).find(c.msg), std::string::npos) << e.what();
    }
  }
}

TEST(Rom, CommandTableRomDataTablesCanBeReplacedOrLeftOut) {
  const ChipPreset* chip = nullptr;
  // No break, so the last matching preset is the one used.
  for (const ChipPreset& p : ChipPresets())
    if (p.rom == RomKind::CommandTable) chip = &p;
  ASSERT_NE(chip, nullptr);
  RomRecipe recipe;
  recipe.kind = RomKind::CommandTable;
  // Follows header, master data table and entry, returning the table's offset, or 0 when the index
  // has no table.
  auto entry = [](const std::vector<std::uint8_t>& r, unsigned index) {
    return U16(r, U16(r, U16(r, rom::kHeaderPointer) + rom::kCtMasterData) + 4 + 2 * index);
  };
  auto built = BuildRom(*chip, recipe);
  ASSERT_NE(entry(built, rom::kDataClock), 0);
  EXPECT_EQ(U16(built, entry(built, rom::kDataClock)), 8) << "the clock table holds its word at +4";
  EXPECT_EQ(entry(built, 3), 0) << "no table has index 3";
  recipe.data_tables[3] = CommonTable(1, 1, {0xAB});
  // An empty vector drops the built-in table, whereas the line above fills an index that had none.
  recipe.data_tables[rom::kDataClock] = {};
  auto changed = BuildRom(*chip, recipe);
  ASSERT_NE(entry(changed, 3), 0);
  EXPECT_EQ(changed[entry(changed, 3) + 4], 0xAB);
  EXPECT_EQ(entry(changed, rom::kDataClock), 0);
  EXPECT_EQ(RomChecksum(changed), 0);
  // The recipe keeps both earlier overrides, which have just built without error, so the exception
  // must come from adding index 21.
  recipe.data_tables[21] = CommonTable(1, 1, {});
  EXPECT_THROW(BuildRom(*chip, recipe), std::out_of_range);
}

}  // namespace
}  // namespace sim::hw

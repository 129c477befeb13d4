// Command-table semantics: small assembled programs run against the recording hardware model.
#include <gtest/gtest.h>

#include "romvm_fixture.h"

namespace romvm_test {
namespace {

// Runs table `index` with `params` as the parameter space; every run must leave no frame behind.
ULONG RunVm(const std::vector<UCHAR>& rom, Hw& hw, std::vector<ULONG>& params, ULONG index = 1,
          const CAIL_VM_LIMITS* limits = nullptr) {
  // The parameter space is the caller's own vector seen as bytes, so its size is words times 4 and
  // a table's results can be read from `params` afterwards.
  CAIL_VM_ACCESS a = hw.Access();
  ULONG r = ulCailVmRunTable(rom.data(), ULONG(rom.size()), index, reinterpret_cast<PUCHAR>(params.data()),
                             ULONG(params.size() * 4), &a, limits);
  // Both checks run whatever the result is, so a test that expects an error also covers the
  // release of frames on the error path.
  EXPECT_TRUE(hw.live.empty()) << "a frame was not released";
  EXPECT_EQ(hw.bad_frees, 0u);
  return r;
}

// An operand's position picks a field in a 32-bit word, and the instructions differ in how they
// treat its edges. Move, and, or, mask, clear and the shifts leave the bits outside alone:
// shifting 0xAB left by 4 in bits 8-15 gives 0xB0, and nothing reaches bit 16. Add and subtract
// work on the whole word, so adding 1 to byte 0 of 0x1FF gives 0x200. Multiply and divide leave
// their operand unchanged and put the result in work 0x40, with the remainder in 0x41: 100 / 7
// gives 14 and 2.
TEST(RomVm, FieldOperationsOnParametersAndRegisters) {
  // A case gives the starting parameters and registers with the values wanted after the run. Words
  // left out count as zero on both sides.
  struct Case {
    const char* name;
    const char* src;
    std::vector<ULONG> in, out;
    std::map<ULONG, ULONG> regs_in = {}, regs_out = {};
  } cases[] = {
      {"byte of bits 8-15 to position 2", "move reg:20.b16, reg:21.b8", {}, {},
       {{20, 0x11223344}, {21, 0xAABBCCDD}}, {{20, 0x11CC3344}, {21, 0xAABBCCDD}}},
      {"16-bit source to position 1", "move param:0.w8, imm:0xBEEF.w0", {0x11223344}, {0x11BEEF44}},
      {"16-bit source to position 2", "move param:0.w16, imm:0xBEEF.w0", {0x11223344}, {0xBEEF3344}},
      {"bits 24-31 to byte 0", "move param:0.b0, param:1.b24", {0x11223344, 0xAB000000}, {0x112233AB, 0xAB000000}},
      {"bits 8-23 to bits 0-15", "move param:0.w0, param:1.w8", {0xFFFFFFFF, 0x00123400}, {0xFFFF1234, 0x00123400}},
      {"32-bit source fills the destination whatever its position", "byte 2, 0x85, 0, 0x78, 0x56, 0x34, 0x12",
       {0xFFFFFFFF}, {0x12345678}},
      {"16-bit source at position 3 keeps its low byte", "byte 2, 0xCD, 0, 0xEF, 0xBE", {0x11223344}, {0xEF223344}},
      {"and keeps the bits outside the field", "and param:0.w0, imm:0x0FF0.w0", {0x1234ABCD}, {0x12340BC0}},
      {"or into the top byte", "or param:0.b24, imm:0x80.b0", {0x01020304}, {0x81020304}},
      {"shift left stays inside its byte", "shl param:0.b8, imm:4.b0", {0x1122AB44}, {0x1122B044}},
      {"shift right by a parameter", "shr param:0, param:1", {0x80000000, 31}, {1, 31}},
      {"shift by 32 or more clears", "shl param:0, imm:40\nshr param:1, imm:32", {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0}},
      {"multiply into the quotient slot", "mul param:0.w0, imm:3.w0\nmove param:1, work:0x40", {0x00050007, 0},
       {0x00050007, 21}},
      {"divide into quotient and remainder", "div param:0, imm:7\nmove param:1, work:0x40\nmove param:2, work:0x41",
       {100, 0, 0}, {100, 14, 2}},
      {"add carries out of the field", "add param:0.b0, imm:0x01.b0", {0x000001FF}, {0x00000200}},
      {"add at position 1 carries upward", "add param:0.b8, imm:0x01.b0", {0x0000FF00}, {0x00010000}},
      {"add wraps at 32 bits", "add param:0, imm:1", {0xFFFFFFFF}, {0}},
      {"subtract borrows from above the field", "sub param:0.b8, imm:1.b0", {0x00010000}, {0x0000FF00}},
      {"clear one byte", "clear param:0.b8", {0xFFFFFFFF}, {0xFFFF00FF}},
      {"mask: and then or inside the field", "mask param:0.w0, imm:0xFF00.w0, imm:0x0012.w0", {0xAAAA3456},
       {0xAAAA3412}},
      {"work space", "move work:1, imm:5\nadd work:1, imm:2\nmove param:0, work:1", {0}, {7}},
      {"work space starts zeroed", "or param:0, work:0\nor param:0, work:1", {0}, {0}},
      {"register block", "set_block 0x100\nmove reg:4, imm:1\nset_block 0\nmove reg:4, imm:2", {}, {}, {},
       {{0x104, 1}, {4, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last two values of a table entry are its work-space units and its parameter bytes: 2
    // units allow work:0 and work:1, and 16 bytes match the four words set up below.
    auto rom = BuildRom({{1, std::string(c.src) + "\nend", 2, 16}});
    Hw hw;
    hw.regs = c.regs_in;
    auto params = c.in;
    // Padding both vectors to four words makes the comparison cover words the case doesn't
    // mention, so a stray write to one of them fails the test.
    params.resize(4, 0);
    auto want = c.out;
    want.resize(4, 0);
    ASSERT_EQ(RunVm(rom, hw, params), CAIL_VM_OK);
    EXPECT_EQ(params, want);
    // Only the registers named in the case are checked.
    for (const auto& [reg, value] : c.regs_out) EXPECT_EQ(hw.regs[reg], value) << "register " << reg;
  }
}

// Every jump against every compare outcome, and the test instruction's "nonzero" result.
TEST(RomVm, ComparesAndConditionalJumps) {
  // The first three flags say whether the jump is taken after a compare with that outcome, and
  // `nonzero` whether it is taken after a test with a nonzero result. Such a result counts as
  // neither below nor above, so even jump_above_equal falls through. A zero test result acts like
  // equal and therefore needs no column.
  struct Jump {
    const char* name;
    bool below, equal, above, nonzero;
  } jumps[] = {
      {"jump", true, true, true, true},
      {"jump_equal", false, true, false, false},
      {"jump_below", true, false, false, false},
      {"jump_above", false, false, true, false},
      {"jump_below_equal", true, true, false, false},
      {"jump_above_equal", false, true, true, false},
      {"jump_not_equal", true, false, true, true},
  };
  // The last pair pins the compare as unsigned: read as signed, 0xFFFFFFFF would be -1 and come
  // out below 1.
  struct Outcome {
    const char* how;
    ULONG a, b;
  } outcomes[] = {{"below", 1, 2}, {"equal", 5, 5}, {"above", 0xFFFFFFFF, 1}};
  for (const auto& j : jumps) {
    // Param 2 starts at 0 and ends as 1 when the jump falls through or 2 when it is taken, so a
    // run that does neither is noticed too. The first `end` keeps the untaken path from running on
    // into `yes`.
    std::string taken = std::string(j.name) + " yes\nmove param:2, imm:1\nend\nyes:\nmove param:2, imm:2\nend";
    auto cmp = BuildRom({{1, "compare param:0, param:1\n" + taken, 0, 12}});
    auto tst = BuildRom({{1, "test param:0, param:1\n" + taken, 0, 12}});
    // The order must match `outcomes`, because one index is used for both arrays.
    bool expect[] = {j.below, j.equal, j.above};
    for (int o = 0; o < 3; ++o) {
      SCOPED_TRACE(std::string(j.name) + " after " + outcomes[o].how);
      Hw hw;
      std::vector<ULONG> p{outcomes[o].a, outcomes[o].b, 0};
      ASSERT_EQ(RunVm(cmp, hw, p), CAIL_VM_OK);
      EXPECT_EQ(p[2], expect[o] ? 2u : 1u);
    }
    for (bool zero : {true, false}) {
      SCOPED_TRACE(std::string(j.name) + (zero ? " after a zero test" : " after a nonzero test"));
      Hw hw;
      // The result comes from the AND of the two words: 0x10 & 0x01 is 0, while 0x10 & 0x30 is
      // 0x10. Both operands are nonzero and unequal in either row, so a test that compared them
      // instead would give other jumps.
      std::vector<ULONG> p{0x10, zero ? 0x01u : 0x30u, 0};
      ASSERT_EQ(RunVm(tst, hw, p), CAIL_VM_OK);
      EXPECT_EQ(p[2], (zero ? j.equal : j.nonzero) ? 2u : 1u);
    }
  }
}

TEST(RomVm, CompareUsesTheFieldsOnly) {
  // Bits 8-15 of param 0 (0x05) against the byte immediate 5: equal although the words differ.
  auto rom = BuildRom({{1, "compare param:0.b8, imm:5.b0\njump_equal yes\nend\nyes:\nmove param:1, imm:1\nend", 0, 8}});
  Hw hw;
  std::vector<ULONG> p{0xFFFF05FF, 0};
  ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
  EXPECT_EQ(p[1], 1u);
}

// The source operand's width sets the width of the case values: a byte source compares bytes and a
// full word compares all 32 bits. That is why 0xBEEF doesn't match the case 0xDEADBEEF.
TEST(RomVm, SwitchOnEachWidth) {
  struct Case {
    const char* src;  // source operand of the switch
    ULONG in;
    ULONG out;  // 1 or 2 for the case taken, 9 for none
    const char* cases;
  } cases[] = {
      {"param:0.b0", 0x22, 2, "0x11: a, 0x22: b"},
      {"param:0.b24", 0x11000000, 1, "0x11: a, 0x22: b"},
      {"param:0.b0", 0x33, 9, "0x11: a, 0x22: b"},
      {"param:0.w8", 0x00567800, 2, "0x1234: a, 0x5678: b"},
      {"param:0.w0", 0x12345678, 9, "0x1234: a, 0x9999: b"},  // no equal 16-bit value: behind the terminator
      {"param:0", 0xDEADBEEF, 1, "0xDEADBEEF: a, 0x1: b"},
      {"param:0", 0x1, 2, "0xDEADBEEF: a, 0x1: b"},
      {"param:0", 0xBEEF, 9, "0xDEADBEEF: a, 0x1: b"},
      {"imm:7.b0", 0, 2, "6: a, 7: b, 7: a"},  // the first equal value wins
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.src) + " " + c.cases);
    // Without a match, execution goes on behind the list and stores 9. The `end` after each store
    // keeps the three paths apart, so param 1 tells which one ran.
    std::string src = std::string("switch ") + c.src + " {" + c.cases + "}\nmove param:1, imm:9\nend\n" +
                      "a:\nmove param:1, imm:1\nend\nb:\nmove param:1, imm:2\nend";
    auto rom = BuildRom({{1, src, 0, 8}});
    Hw hw;
    std::vector<ULONG> p{c.in, 0};
    ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
    EXPECT_EQ(p[1], c.out);
  }
}

TEST(RomVm, SwitchListEndsAtAByteOtherThanACase) {
  // switch param:0.b0 {5: the end}, then a move opcode where the next case would be: execution goes on
  // at that byte.
  const char* src = "byte 66, 0x21, 0, 0x63, 5, 20, 0\nmove param:1, imm:7\nend";
  // Jump targets count from the start of the table, whose code begins at byte 6. The switch takes
  // 7 bytes and the move another 7, so target 20 is the `end` instruction.
  auto rom = BuildRom({{1, src, 0, 8}});
  // 5 matches the single case and jumps over the move, leaving param 1 at 0. 3 matches nothing, so
  // the move behind the list runs and stores 7.
  for (ULONG v : {3u, 5u}) {
    Hw hw;
    std::vector<ULONG> p{v, 0};
    ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
    EXPECT_EQ(p[1], v == 5 ? 0u : 7u);
  }
}

TEST(RomVm, NestedCallsShiftTheParameterSpace) {
  // Table 1 has 8 parameter bytes (0x0A AND 0x7C), table 2 has 4: table 2 sees the space from byte 8,
  // table 3 from byte 12, and each return moves the pointer back.
  auto rom = BuildRom({
      {1, "move param:1, imm:0x11\ncall 2\nmove param:0, param:2\nend", 0, 0x0A},
      {2, "move param:0, imm:0x22\ncall 3\nmove param:1, param:0\nend", 0, 4},
      {3, "move param:0, imm:0x33\nend", 0, 4},
  });
  Hw hw;
  // Table 1 writes word 1, table 2 writes 0x22 to word 2 and table 3 writes 0x33 to word 3. Back
  // in table 2, param 1 is word 3 again, so the 0x33 is overwritten with 0x22. Back in table 1,
  // param 2 is word 2 and its 0x22 is copied to word 0. A pointer that was not moved back would
  // put these copies elsewhere. Word 4 is spare and must stay 0.
  std::vector<ULONG> p(5, 0);
  ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
  EXPECT_EQ(p, (std::vector<ULONG>{0x22, 0x11, 0x22, 0x22, 0}));
  // One frame is allocated for each table entered, here three deep.
  EXPECT_EQ(hw.allocs, 3u);
  for (ULONG kind : hw.alloc_kinds) EXPECT_EQ(kind, CAIL_VM_FRAME_KIND);
}

// Both tables declare 0 parameter bytes, so the call doesn't shift the space and both write to the
// same vector. Table 2 must read its own zeroed work:0 and not the caller's 1, and its store of 2
// must not reach the caller. With a shared work space the result would be {2, 1} instead of {1,
// 0}.
TEST(RomVm, EachFrameHasItsOwnWorkSpace) {
  auto rom = BuildRom({
      {1, "move work:0, imm:1\ncall 2\nmove param:0, work:0\nend", 1, 0},
      {2, "or param:1, work:0\nmove work:0, imm:2\nend", 3, 0},
  });
  Hw hw;
  std::vector<ULONG> p(2, 0);
  ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
  EXPECT_EQ(p, (std::vector<ULONG>{1, 0}));
  ASSERT_EQ(hw.alloc_sizes.size(), 2u);
  // Only the difference is compared, 3 units against 1 giving 8 bytes, so the test doesn't depend
  // on the fixed part of a frame.
  EXPECT_EQ(hw.alloc_sizes[1] - hw.alloc_sizes[0], 4u * (3 - 1)) << "4 bytes per work-space unit";
}

TEST(RomVm, AbsentTablesAreSkipped) {
  // Table 9 is absent: run directly it does nothing; called, the call is stepped over.
  auto rom = BuildRom({{1, "call 9\nmove param:0, imm:1\nend", 0, 4}});
  Hw hw;
  std::vector<ULONG> p(1, 0);
  EXPECT_EQ(RunVm(rom, hw, p, 9), CAIL_VM_OK);
  // An absent table is found before a frame is allocated, so neither memory nor hardware is
  // touched.
  EXPECT_EQ(hw.allocs, 0u);
  EXPECT_TRUE(hw.log.empty());
  ASSERT_EQ(RunVm(rom, hw, p, 1), CAIL_VM_OK);
  EXPECT_EQ(p[0], 1u);
}

TEST(RomVm, RegisterAccessModes) {
  // The log holds the hardware accesses in order and is compared as a whole, so an extra, missing
  // or reordered access fails the case. Registers appear in decimal: port 0x90 is 144, and a pair
  // access writes the index there before it uses 145 for the data. Only a full-width move to a
  // register skips the read; PLL and frame buffer moves read first even at 32 bits. Frame buffer
  // operands count words from the window, so fb:2 is 0x1000 + 2 * 4 = 0x1008.
  struct Case {
    const char* name;
    const char* src;
    std::vector<std::string> log;
  } cases[] = {
      {"a 32-bit move to a register does not read it", "move reg:20, imm:5", {"W 20=0x5"}},
      {"a narrower move reads first", "move reg:20.b0, imm:5.b0", {"R 20", "W 20=0x5"}},
      {"through a port pair", "set_port 0x90\nmove reg:0x14, imm:5\nmove param:0, reg:0x15\nset_port 0\nmove reg:3, imm:1",
       {"W 144=0x14", "W 145=0x5", "W 144=0x15", "R 145", "W 3=0x1"}},
      {"configuration space by width", "set_pci\nmove reg:0x40.b0, imm:0xAB.b0\nmove param:0, reg:0x2C\nmove param:1.w0, reg:0x2E.w0",
       {"CR 0x40/1", "CW 0x40/1", "CR 0x2C/4", "CR 0x2E/2"}},
      {"system I/O reads 0 and writes nothing", "set_io\nmove reg:20, imm:5\nmove param:0, reg:20\nset_port 0\nmove param:1, reg:21",
       {"R 21"}},
      {"frame buffer through the window", "set_fb_window imm:0x1000\nmove fb:2, imm:0xCAFE\nmove param:0, fb:3",
       {"FR 0x1008", "FW 0x1008=0xCAFE", "FR 0x100C"}},
      {"PLL and memory controller", "move pll:7, imm:0x1234\nmove mc:12.b8, imm:5.b0\nmove param:0, pll:7",
       {"PR 7", "PW 7=0x1234", "MR 12", "MW 12=0x500", "PR 7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = BuildRom({{1, std::string(c.src) + "\nend", 0, 8}});
    Hw hw;
    // This value shows that reads reach the registers again once set_port 0 has ended the system
    // I/O mode.
    hw.regs[21] = 0x77;
    // Configuration bytes combine with the lowest offset as the lowest byte: the word at 0x2C
    // reads 0x44332211 and the 16 bits at 0x2E read 0x4433.
    hw.pci[0x2C] = 0x11, hw.pci[0x2D] = 0x22, hw.pci[0x2E] = 0x33, hw.pci[0x2F] = 0x44;
    std::vector<ULONG> p(2, 0);
    ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
    EXPECT_EQ(hw.log, c.log);
    if (std::string(c.name).starts_with("configuration")) {
      EXPECT_EQ(hw.pci[0x40], 0xAB);
      EXPECT_EQ(p[0], 0x44332211u);
      EXPECT_EQ(p[1], 0x4433u);
    }
    if (std::string(c.name).starts_with("system")) {
      EXPECT_EQ(p, (std::vector<ULONG>{0, 0x77}));
    }
  }
}

TEST(RomVm, DataBlockReadsTheImage) {
  // Data operands are byte offsets from the block chosen by set_data. Block 4 is a data table and
  // offset 8 in it holds the engine clock, while block 0 is the image itself, so 0x48 is then an
  // absolute offset.
  auto rom = BuildRom({{1, "set_data 4\nmove param:0, data:8\nset_data 0\nmove param:1.w0, data:0x48.w0\nend", 0, 8}});
  Hw hw;
  std::vector<ULONG> p(2, 0);
  ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
  EXPECT_EQ(p[0], Chip().engine_clock);
  EXPECT_EQ(p[1], U16(rom, 0x48));
}

TEST(RomVm, DelaysStallInVirtualTime) {
  auto rom = BuildRom({{1, "delay_ms 2\ndelay_us 30\nnop\nend"}});
  Hw hw;
  std::vector<ULONG> p;
  ASSERT_EQ(RunVm(rom, hw, p), CAIL_VM_OK);
  // 2 ms count as 2000 us, plus 30 us. The model adds the time up in `stalled_us`, which keeps the
  // expected value exact.
  EXPECT_EQ(hw.stalled_us, 2030u);
}

// Each failure stops the run at once with its result; nothing behind the failing instruction runs and
// every frame is released, also from inside nested calls.
TEST(RomVm, FailuresStopTheRunAndReleaseEveryFrame) {
  // The limits are probed at or just past their edge where possible: four parameter words make
  // param:4 the first one outside, and two work-space units do the same for work:2. A call of
  // table 70 is a bounds error, unlike a call of table 9 in AbsentTablesAreSkipped, whose index is
  // valid but has no table.
  struct Case {
    const char* name;
    const char* src;
    ULONG result;
  } cases[] = {
      {"opcode 0", "byte 0", CAIL_VM_ERR_OPCODE},
      {"opcode above 102", "byte 103", CAIL_VM_ERR_OPCODE},
      {"shift left to a PLL", "byte 23, 0x05, 7, 1", CAIL_VM_ERR_OPCODE},
      {"shift right to a memory controller", "byte 30, 0x05, 7, 1", CAIL_VM_ERR_OPCODE},
      {"mask with a parameter source", "byte 93, 0x01, 0, 1, 0, 0, 0, 0", CAIL_VM_ERR_OPCODE},
      {"repeat", "repeat", CAIL_VM_ERR_UNSUPPORTED},
      {"post code", "post_code", CAIL_VM_ERR_UNSUPPORTED},
      {"beep", "beep", CAIL_VM_ERR_UNSUPPORTED},
      {"save register", "save_reg", CAIL_VM_ERR_UNSUPPORTED},
      {"restore register", "restore_reg", CAIL_VM_ERR_UNSUPPORTED},
      {"division by zero", "div param:0, imm:0", CAIL_VM_ERR_DIVIDE},
      {"parameter beyond the space", "move param:4, imm:1", CAIL_VM_ERR_BOUNDS},
      {"work space beyond the table's units", "move work:2, imm:1", CAIL_VM_ERR_BOUNDS},
      {"data beyond the image", "move param:0, data:0xFFFE", CAIL_VM_ERR_BOUNDS},
      {"jump before the code", "jump start\nstart:\nbyte 67, 5, 0", CAIL_VM_ERR_BOUNDS},
      {"jump behind the table", "byte 67, 0xFF, 0x7F", CAIL_VM_ERR_BOUNDS},
      {"switch target behind the table", "byte 66, 0x2D, 1, 0x63, 1, 0xFF, 0x7F, 0x5A, 0x5A", CAIL_VM_ERR_BOUNDS},
      {"call of table 70", "call 70", CAIL_VM_ERR_BOUNDS},
      {"data table 21", "set_data 21", CAIL_VM_ERR_BOUNDS},
      {"register beyond the aperture", "move reg:0x4000, imm:1", CAIL_VM_ERR_BOUNDS},
      {"port pair beyond the aperture", "set_port 0x3FFF\nmove reg:1, imm:1", CAIL_VM_ERR_BOUNDS},
      {"PLL register 64", "move pll:64, imm:1", CAIL_VM_ERR_BOUNDS},
      {"configuration beyond 256 bytes", "set_pci\nmove reg:0xFE, imm:1", CAIL_VM_ERR_BOUNDS},
      {"frame buffer beyond 31 bits", "set_fb_window imm:0xFFFFFFFF\nmove fb:1, imm:1", CAIL_VM_ERR_BOUNDS},
  };
  for (const auto& c : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (nested ? " (in a called table)" : ""));
      // The failing code sits in table 2 when nested; the instruction behind the failure would mark
      // param 3, and behind the call param 2.
      std::string body = std::string(c.src) + "\nmove param:3, imm:1\nend";
      // With 0 parameter bytes, a nested call doesn't shift the space, so param 2 and param 3 are
      // the same words in the caller and in the called table.
      std::vector<Table> tables = {{2, body, 2, 0}};
      if (nested) tables.push_back({1, "call 2\nmove param:2, imm:1\nend", 2, 0});
      else tables[0].index = 1;
      auto rom = BuildRom(tables);
      Hw hw;
      std::vector<ULONG> p(4, 0);
      // The result is the same whether the failure is in the first table or in a called one, so a
      // call must hand the error up unchanged.
      EXPECT_EQ(RunVm(rom, hw, p), c.result);
      EXPECT_EQ(p[2], 0u);
      // A failing call adds no frame: the call of table 70 is refused before anything is allocated
      // for it.
      EXPECT_EQ(hw.allocs, nested ? 2u : 1u);
    }
  }
  // A configuration service that fails.
  auto rom = BuildRom({{1, "set_pci\nmove param:0, reg:0\nend", 0, 4}});
  Hw hw;
  // Here the offset is valid and the access itself fails, which gives a result of its own,
  // different from a bounds error.
  hw.pci_fails = true;
  std::vector<ULONG> p(1, 0);
  EXPECT_EQ(RunVm(rom, hw, p), CAIL_VM_ERR_ACCESS);
}

TEST(RomVm, FrameAllocationFailures) {
  auto rom = BuildRom({{1, "call 2\nmove param:0, imm:1\nend", 1, 4}, {2, "call 3\nend", 1, 0}, {3, "end"}});
  // The value is the index of the allocation that fails: 0 for table 1's frame, 1 for table 2's
  // and 2 for table 3's. In the later two the outer frames exist already and must be released on
  // the way out.
  for (int fail_at = 0; fail_at < 3; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Hw hw;
    hw.fail_alloc_at = fail_at;
    std::vector<ULONG> p(1, 0);
    EXPECT_EQ(RunVm(rom, hw, p), CAIL_VM_ERR_NO_FRAME);
    // Table 1's move sits behind the call, so a 1 here would mean that the caller went on after a
    // failed call.
    EXPECT_EQ(p[0], 0u);
  }
}

TEST(RomVm, BudgetsEndRunawayTables) {
  // The limits are, in order, the instruction budget, the stall time in microseconds and the call
  // depth. A zero doesn't mean that nothing is allowed, as the run with {0, 0, 6} completes. In
  // that case the two tables call each other until param 0 reaches 3, which takes five nested
  // frames. For the shared budget, table 1 has 3 instructions and table 2 has 3 in each of two
  // calls, 9 in all, so 8 is one too few.
  struct Case {
    const char* name;
    std::vector<Table> tables;
    CAIL_VM_LIMITS limits;
    ULONG result;
  } cases[] = {
      {"endless loop", {{1, "top:\nnop\njump top"}}, {1000, 0, 0}, CAIL_VM_ERR_BUDGET},
      {"endless delay loop", {{1, "top:\ndelay_ms 255\njump top"}}, {0, 1000000, 0}, CAIL_VM_ERR_BUDGET},
      {"endless recursion", {{1, "call 1\nend", 4, 4}}, {}, CAIL_VM_ERR_NO_FRAME},
      {"recursion within the depth", {{1, "add param:0, imm:1\ncompare param:0, imm:3\njump_equal out\ncall 2\nout:\nend", 0, 0},
                                      {2, "call 1\nend"}}, {0, 0, 6}, CAIL_VM_OK},
      {"the budget counts every table", {{1, "call 2\ncall 2\nend"}, {2, "nop\nnop\nend"}}, {8, 0, 0}, CAIL_VM_ERR_BUDGET},
      {"exactly within the budget", {{1, "call 2\ncall 2\nend"}, {2, "nop\nnop\nend"}}, {9, 0, 0}, CAIL_VM_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = BuildRom(c.tables);
    Hw hw;
    std::vector<ULONG> p(2, 0);
    EXPECT_EQ(RunVm(rom, hw, p, 1, &c.limits), c.result);
    // A delay has to be charged before it is carried out. Three delays of 255 ms make 765000 us,
    // and a fourth would make 1020000, so the run must stop without stalling for it.
    EXPECT_LE(hw.stalled_us, 1000000u);
  }
}

// A switch whose case list fills a table of nearly 64 KB and that jumps back to itself: every case
// looked at is charged, so the budget ends the run after the first pass through the list instead of
// letting a million passes through ten thousand cases each hold the post.
TEST(RomVm, BudgetChargesEveryCaseASwitchLooksAt) {
  std::string cases;
  constexpr int kCases = 8750;  // 7 bytes each: the table's code is close to 64 KB
  for (int i = 1; i <= kCases; ++i) cases += (i > 1 ? ", " : "") + std::to_string(i) + ": top";
  // The register write at the top marks the start of a pass. Param 0 is 0 and the cases begin at
  // 1, so the list is searched to its end and the jump behind it starts the next pass.
  const std::string src = "top:\nmove reg:0x100, imm:1\nswitch param:0 {" + cases + "}\njump top\n";
  // With 3 * 8750 the first two passes cost a little over 17500, because the move, switch and jump
  // are charged as well. The third pass still writes its mark and then runs out inside the list.
  // If only instructions were charged, even a budget of 100 would allow about 33 passes.
  struct Case {
    ULONG budget;
    unsigned passes;  // register writes: one per pass through the list
  } budgets[] = {{kCases, 1}, {3 * kCases, 3}, {100, 1}};
  auto rom = BuildRom({{1, src, 0, 4}});
  // The table's first 16 bits are its size. 8750 cases of 7 bytes are 61250 bytes, still within 16
  // bits; the check makes sure that the list was really built that large.
  ASSERT_GT(U16(rom, CommandTableAt(rom, 1)), 60000u);
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.budget);
    Hw hw;
    std::vector<ULONG> p(2, 0);  // param 0 matches no case
    const CAIL_VM_LIMITS limits{b.budget, 0, 0};
    EXPECT_EQ(RunVm(rom, hw, p, 1, &limits), CAIL_VM_ERR_BUDGET);
    // The register 0x100 is logged in decimal, hence 256.
    const auto writes = std::count(hw.log.begin(), hw.log.end(), std::string("W 256=0x1"));
    EXPECT_EQ(writes, b.passes);
  }
}

}  // namespace
}  // namespace romvm_test

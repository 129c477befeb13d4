// Finding tables, revisions, runs on behalf of a request, and the data tables the library reads.
#include <gtest/gtest.h>

#include "romvm_fixture.h"

namespace romvm_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

ULONG Len(const std::vector<UCHAR>& r) { return ULONG(r.size()); }

// Bytes go out lowest first, as the ROM stores them: 0x100000 becomes 00 00 10 00.
Bytes Le32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }
Bytes Le16(ULONG v) { return {UCHAR(v), UCHAR(v >> 8)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RomVmData, FindTable) {
  auto rom = BuildRom({{3, "end"}});
  // The word at 0x48 points to the ROM header. A master table is a 4-byte header followed by
  // 16-bit offsets, so the entry for data table 4 lies 4 + 2 * 4 = 12 bytes in.
  std::size_t header = U16(rom, 0x48), data4 = U16(rom, MasterData(rom) + 4 + 2 * 4);
  struct Case {
    ULONG kind, index, result;
    std::size_t offset;
  } cases[] = {
      {CAIL_VM_FIND_HEADER, 0, 0, header},
      {CAIL_VM_FIND_COMMAND, 3, 0, CommandTableAt(rom, 3)},
      {CAIL_VM_FIND_COMMAND, 58, 0, CommandTableAt(rom, 58)},
      {CAIL_VM_FIND_COMMAND, 4, 1, 0},   // absent
      {CAIL_VM_FIND_COMMAND, 70, 1, 0},  // past the master table
      {CAIL_VM_FIND_DATA, 4, 0, data4},
      {CAIL_VM_FIND_DATA, 3, 1, 0},
      {CAIL_VM_FIND_DATA, 21, 1, 0},
      {3, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " index " << c.index);
    // Starts from a value that no case expects, so the 0 wanted on failure shows that the call
    // itself clears the offset.
    ULONG at = 0xDEAD;
    EXPECT_EQ(ulCailVmFindTable(rom.data(), Len(rom), c.kind, c.index, &at), c.result);
    EXPECT_EQ(at, c.offset);
  }
  ULONG at = 0;
  EXPECT_EQ(ulCailVmFindTable(nullptr, 0, CAIL_VM_FIND_HEADER, 0, &at), 1u);
  // The header pointer takes bytes 0x48 and 0x49. An image of 0x49 bytes holds just the first of
  // them, so the lookup has to fail.
  EXPECT_EQ(ulCailVmFindTable(rom.data(), 0x49, CAIL_VM_FIND_HEADER, 0, &at), 1u) << "pointer cut by the image";
}

TEST(RomVmData, TableRevisionAndParameterSize) {
  auto rom = BuildRom({{1, "end", 0, 0x0A}, {2, "end", 0, 0x83}, {3, "end"}});
  std::size_t t2 = CommandTableAt(rom, 2), t3 = CommandTableAt(rom, 3);
  // Byte 2 of a table is its format revision and byte 3 its content revision. The call returns the
  // content in the high word, so 2 and 5 give 0x00050002.
  rom[t2 + 2] = 2, rom[t2 + 3] = 5;  // format 2, content 5
  rom[t3 + 2] = 3;                   // format 3
  // Format 3 is refused, index 9 has no table and index 200 lies past the master table. In these
  // three cases the output keeps its 0xAA.
  struct Case {
    ULONG index, result, revision;
  } cases[] = {{1, 0, 0x00010001}, {2, 0, 0x00050002}, {3, CAIL_VM_TABLE_REVISION, 0xAA}, {9, 1, 0xAA}, {200, 1, 0xAA}};
  for (const auto& c : cases) {
    ULONG revision = 0xAA;
    EXPECT_EQ(ulCailVmGetTableRevision(rom.data(), Len(rom), c.index, &revision), c.result) << c.index;
    EXPECT_EQ(revision, c.revision) << c.index;
  }
  ULONG bytes = 0;
  // Parameter byte 0x0A has bits 1 and 3 set; without bit 1, 8 bytes remain. Table 2's 0x83 has
  // bits 0, 1 and 7, which leaves 0.
  EXPECT_EQ(ulCailVmGetParamSpaceSize(rom.data(), Len(rom), 1, &bytes), 0u);
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(ulCailVmGetParamSpaceSize(rom.data(), Len(rom), 2, &bytes), 0u);
  EXPECT_EQ(bytes, 0u) << "bits 0, 1 and 7 are not part of the size";
  EXPECT_EQ(ulCailVmGetParamSpaceSize(rom.data(), Len(rom), 9, &bytes), 1u);
}

TEST(RomVmData, ExecuteRequest) {
  auto rom = BuildRom({
      {1, "add param:0, param:1\nend", 0, 8},
      {2, "call 3\nmove param:0, imm:1\nend", 0, 4},
      {3, "move param:0, imm:0x55\nend", 0, 4},
      {4, "div param:0, imm:0\nend", 0, 4},
      {5, "end"},
  });
  rom[CommandTableAt(rom, 5) + 2] = 3;
  // block_len can be less than the block: in the nested case 4 of its 8 bytes are handed over.
  // Table 3 writes 0x55 to its own param 0, and the unchanged 0xAAAA shows that this did not land
  // in the caller's second dword. Since after covers the whole block, it also shows that failures
  // leave the block as it was.
  struct Case {
    const char* name;
    ULONG index;
    std::vector<ULONG> block;
    ULONG block_len;
    int fail_alloc_at;
    ULONG result;
    std::vector<ULONG> after;
  } cases[] = {
      {"the block goes in and comes back", 1, {2, 3}, 8, -1, 0, {5, 3}},
      {"nested calls work behind the block, not in the caller's memory", 2, {0, 0xAAAA}, 4, -1, 0, {1, 0xAAAA}},
      {"an interpreter failure is reported as 1", 4, {9}, 4, -1, CAIL_VM_FAILED, {9}},
      {"an absent table", 9, {9}, 4, -1, CAIL_VM_FAILED, {9}},
      {"a format revision above 2", 5, {9}, 4, -1, CAIL_VM_TABLE_REVISION, {9}},
      {"no scratch area", 1, {2, 3}, 8, 0, CAIL_VM_FAILED, {2, 3}},
      {"a block larger than the scratch area", 1, std::vector<ULONG>(CAIL_VM_SCRATCH_SIZE / 4 + 1, 0),
       CAIL_VM_SCRATCH_SIZE + 4, -1, CAIL_VM_FAILED, std::vector<ULONG>(CAIL_VM_SCRATCH_SIZE / 4 + 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hw hw;
    // Allocation 0 is the scratch area, so 0 makes that one fail; with -1 no allocation in these
    // cases fails.
    hw.fail_alloc_at = c.fail_alloc_at;
    CAIL_VM_ACCESS a = hw.Access();
    auto block = c.block;
    EXPECT_EQ(ulCailVmExecuteRequest(rom.data(), Len(rom), c.index, block.data(), c.block_len, &a, nullptr), c.result);
    EXPECT_EQ(block, c.after);
    EXPECT_TRUE(hw.live.empty());
  }
  Hw hw;
  CAIL_VM_ACCESS a = hw.Access();
  EXPECT_EQ(ulCailVmExecuteRequest(nullptr, 0, 1, nullptr, 0, &a, nullptr), CAIL_VM_INVALID);
}

TEST(RomVmData, InitializationData) {
  const auto& chip = Chip();
  Bytes clock = Cat({Le16(0x1234), Le16(0)});  // the word at table offset 4 (the body's first)
  Bytes fw(84, 0);                               // a firmware table of 88 bytes
  // Takes offsets from the start of the table and subtracts the 4-byte table header, which fw does
  // not contain: put(24, ...) writes at fw[20].
  auto put = [&](std::size_t at, const Bytes& b) { std::copy(b.begin(), b.end(), fw.begin() + std::ptrdiff_t(at - 4)); };
  // Most fields hold their own offset, so a value read from the wrong place stands out.
  put(8, Le32(11)), put(12, Le32(12)), put(24, Le32(24)), put(28, Le32(28)), put(72, Le16(72)), put(80, Le16(4)),
      put(82, Le16(82));
  // Each 8-byte entry is a start offset, a size in kilobytes and a zero word.
  Bytes two_regions = Cat({Le32(0x100000), Le16(64), Le16(0), Le32(0x200000), Le16(16), Le16(0)});
  // An empty entry in data removes that table from the ROM. The shortened tables include the
  // 4-byte header: 28 body bytes end at +32, just behind the dword at +28, and 78 end at +82,
  // which keeps the flags word at +80 but cuts the reference clock. bFirmwareFlags tells flags
  // that are 0 from flags the table is too short to hold.
  struct Case {
    const char* name;
    std::map<int, Bytes> data;
    ULONG result;
    CAIL_VM_ROM_DATA want;
  } cases[] = {
      // The built firmware table marks two controllers in bits 1 and 2 of +80, and the ROM has data table 2.
      {"the built tables",
       {},
       0,
       {36, chip.engine_clock, chip.memory_clock, 40000, 20000, 0, chip.controllers > 1 ? 0x6u : 0u,
        chip.reference_clock, 0, TRUE, 0, TRUE}},
      {"every field",
       {{4, sim::hw::CommonTable(1, 1, fw)},
        {5, sim::hw::CommonTable(1, 1, clock)},
        {2, sim::hw::CommonTable(1, 1, {})},
        {11, sim::hw::CommonTable(1, 2, two_regions)}},
       0,
       {36, 11, 12, 24, 28, 72, 4, 82, 0x1234, TRUE, 2, TRUE}},
      {"reservations of content revision 1 are not counted",
       {{11, sim::hw::CommonTable(1, 1, two_regions)}},
       0,
       {36, chip.engine_clock, chip.memory_clock, 40000, 20000, 0, chip.controllers > 1 ? 0x6u : 0u,
        chip.reference_clock, 0, TRUE, 0, TRUE}},
      {"no firmware table", {{4, {}}}, 1, {}},
      {"no clock table", {{5, {}}}, 1, {}},
      // Tables of an older, shorter revision give the fields they hold; the rest stay 0.
      {"a firmware table up to +32",
       {{4, sim::hw::CommonTable(1, 1, Bytes(fw.begin(), fw.begin() + 28))}},
       0,
       {36, 11, 12, 24, 28, 0, 0, 0, 0, TRUE, 0, FALSE}},
      {"a firmware table up to +82, without the reference clock",
       {{4, sim::hw::CommonTable(1, 1, Bytes(fw.begin(), fw.begin() + 78))}},
       0,
       {36, 11, 12, 24, 28, 72, 4, 0, 0, TRUE, 0, TRUE}},
      {"a clock table too short for its word",
       {{5, sim::hw::CommonTable(1, 1, Bytes(1, 0))}},
       0,
       {36, chip.engine_clock, chip.memory_clock, 40000, 20000, 0, chip.controllers > 1 ? 0x6u : 0u,
        chip.reference_clock, 0, TRUE, 0, TRUE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = BuildRom({}, c.data);
    CAIL_VM_ROM_DATA d{};
    ASSERT_EQ(ulCailVmReadRomData(rom.data(), Len(rom), &d), c.result);
    // A failing case has no wanted values, so its result is the whole check.
    if (c.result) continue;
    EXPECT_EQ(d.ulHeaderSize, c.want.ulHeaderSize);
    EXPECT_EQ(d.ulDefaultEngineClock, c.want.ulDefaultEngineClock);
    EXPECT_EQ(d.ulDefaultMemoryClock, c.want.ulDefaultMemoryClock);
    EXPECT_EQ(d.ulMaxEnginePllOutput, c.want.ulMaxEnginePllOutput);
    EXPECT_EQ(d.ulMaxMemoryPllOutput, c.want.ulMaxMemoryPllOutput);
    EXPECT_EQ(d.ulMaxPixelPllOutput, c.want.ulMaxPixelPllOutput);
    EXPECT_EQ(d.ulFirmwareFlags, c.want.ulFirmwareFlags);
    EXPECT_EQ(d.ulReferenceClock, c.want.ulReferenceClock);
    EXPECT_EQ(d.ulRomClockWord, c.want.ulRomClockWord);
    EXPECT_EQ(d.bDataTable2, c.want.bDataTable2);
    EXPECT_EQ(d.ulReservedRegionCount, c.want.ulReservedRegionCount);
    EXPECT_EQ(d.bFirmwareFlags, c.want.bFirmwareFlags);
  }
}

TEST(RomVmData, ReservedFrameBufferRegions) {
  Bytes two = Cat({Le32(0x100000), Le16(64), Le16(0), Le32(0x200000), Le16(16), Le16(0)});
  auto rom = BuildRom({}, {{11, sim::hw::CommonTable(1, 2, two)}});
  constexpr ULONG kMb = 1 << 20, kNone = 0xFFFFFFFF;
  // The count comes from the caller and not from the ROM, so a count of 0 selects the fallback
  // although the table has two entries. With 64 MB that is the last 4096 bytes, from 0x3FFF000.
  // With a count of 3, index 2 passes the count, but its entry would start where the table ends,
  // so the call fails.
  struct Case {
    const char* name;
    ULONG count, index, memory, aperture, result, start, size;
  } cases[] = {
      {"first entry", 2, 0, 64 * kMb, 64 * kMb, 0, 0x100000, 64 * 1024},
      {"second entry", 2, 1, 64 * kMb, 64 * kMb, 0, 0x200000, 16 * 1024},
      {"past the count", 2, 2, 64 * kMb, 64 * kMb, 1, kNone, kNone},
      {"no entries: the last page of memory", 0, 0, 64 * kMb, 64 * kMb, 0, 64 * kMb - 4096, 4096},
      {"no entries, memory beyond the aperture", 0, 0, 128 * kMb, 64 * kMb, 1, kNone, kNone},
      {"no entries, second index", 0, 1, 64 * kMb, 64 * kMb, 1, kNone, kNone},
      {"no entries, no memory", 0, 0, 0, 0, 1, kNone, kNone},
      {"a count larger than the table", 3, 2, 64 * kMb, 64 * kMb, 1, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both start at 0, so the all-ones values prove that a failing call writes its outputs.
    ULONG start = 0, size = 0;
    EXPECT_EQ(ulCailVmGetReservedFbRegion(rom.data(), Len(rom), c.count, c.index, c.memory, c.aperture, &start, &size),
              c.result);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(size, c.size);
  }
}

TEST(RomVmData, PostRunsTable0WithTheClocksThenTable57) {
  const char* t0 = "move reg:100, param:0\nmove reg:101, param:1\nend";
  // The last case builds a firmware table of 12 bytes, 4 of header and 8 of body: the engine clock
  // at +8 fits, the memory clock at +12 does not, and table 0 must not run without it. A failing
  // table gives the interpreter's own code here, where ulCailVmExecuteRequest reduces it to
  // CAIL_VM_FAILED.
  struct Case {
    const char* name;
    std::vector<Table> tables;
    std::map<int, Bytes> data;
    ULONG result;
    bool ran0, ran57;
  } cases[] = {
      {"both tables", {{0, t0, 0, 8}, {57, "move reg:102, param:0\nor reg:102, imm:57\nend", 0, 4}}, {}, 0, true, true},
      {"a failing table 0 stops the post", {{0, "div param:0, imm:0\nend", 0, 8}, {57, "move reg:102, imm:57\nend"}},
       {}, CAIL_VM_ERR_DIVIDE, false, false},
      {"a failing table 57", {{0, t0, 0, 8}, {57, "beep\nend"}}, {}, CAIL_VM_ERR_UNSUPPORTED, true, false},
      {"no firmware table", {{0, t0, 0, 8}}, {{4, {}}}, CAIL_VM_FAILED, false, false},
      {"a firmware table without the memory clock", {{0, t0, 0, 8}},
       {{4, sim::hw::CommonTable(1, 1, Bytes(12 - 4, 0))}}, CAIL_VM_FAILED, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = BuildRom(c.tables, c.data);
    Hw hw;
    CAIL_VM_ACCESS a = hw.Access();
    EXPECT_EQ(ulCailVmRunPostTables(rom.data(), Len(rom), &a, nullptr), c.result);
    // Asks with count, because operator[] would create the register and make it look written.
    EXPECT_EQ(hw.regs.count(100) != 0, c.ran0);
    if (c.ran0) {
      EXPECT_EQ(hw.regs[100], Chip().engine_clock);
      EXPECT_EQ(hw.regs[101], Chip().memory_clock);
    }
    EXPECT_EQ(hw.regs.count(102) != 0, c.ran57);
    if (c.ran57) {
      EXPECT_EQ(hw.regs[102], 57u) << "table 57 starts with a zero dword";
    }
    EXPECT_TRUE(hw.live.empty());
  }
}

TEST(RomVmData, StrapTableLeavesByteZero) {
  // clear reports that byte 0 of the table's param 0 is zero. Setting byte 1 gives 0x100, whose
  // low byte is still 0, hence TRUE. The failing table sets byte 0 before it reaches the
  // unsupported repeat, and the output must stay untouched.
  struct Case {
    const char* name;
    std::vector<Table> tables;
    ULONG result;
    BOOLEAN clear;
  } cases[] = {
      {"the built table", {}, 0, TRUE},
      {"byte 0 set", {{58, "move param:0.b0, imm:1.b0\nend", 0, 4}}, 0, FALSE},
      {"only byte 1 set", {{58, "move param:0.b8, imm:1.b0\nend", 0, 4}}, 0, TRUE},
      {"a failing table", {{58, "move param:0.b0, imm:1.b0\nrepeat\nend", 0, 4}}, CAIL_VM_ERR_UNSUPPORTED, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = BuildRom(c.tables);
    Hw hw;
    CAIL_VM_ACCESS a = hw.Access();
    // 7 is neither TRUE nor FALSE, so finding it afterwards means that the call did not write the
    // output.
    BOOLEAN clear = 7;
    EXPECT_EQ(ulCailVmRunStrapTable(rom.data(), Len(rom), &a, nullptr, &clear), c.result);
    EXPECT_EQ(clear, c.clear);
  }
}

}  // namespace
}  // namespace romvm_test

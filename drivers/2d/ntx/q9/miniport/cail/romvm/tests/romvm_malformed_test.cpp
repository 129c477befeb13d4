// Malformed images: truncated, with offsets that point nowhere, and random bytes under a fixed seed. The
// image is always copied into a buffer of exactly its length, so a read past it is caught by the
// sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "romvm_fixture.h"

namespace romvm_test {
namespace {

// The results a run may end with. The random and mutated images have no predictable outcome, so
// those tests accept any of these and nothing else.
const std::set<ULONG> kRunResults = {CAIL_VM_OK,         CAIL_VM_ERR_OPCODE, CAIL_VM_ERR_UNSUPPORTED,
                                     CAIL_VM_ERR_NO_FRAME, CAIL_VM_ERR_BOUNDS, CAIL_VM_ERR_DIVIDE,
                                     CAIL_VM_ERR_BUDGET, CAIL_VM_ERR_ACCESS};

ULONG RunExact(const std::vector<UCHAR>& image, std::size_t length, Hw& hw, ULONG index,
               const CAIL_VM_LIMITS* limits = nullptr) {
  // The copy has no spare bytes behind the image, which is what lets a sanitizer see a read one
  // byte too far.
  std::vector<UCHAR> exact(image.begin(), image.begin() + std::ptrdiff_t(length));
  std::vector<ULONG> params(8, 0);
  CAIL_VM_ACCESS a = hw.Access();
  ULONG r = ulCailVmRunTable(exact.empty() ? nullptr : exact.data(), ULONG(length), index,
                             reinterpret_cast<PUCHAR>(params.data()), ULONG(params.size() * 4), &a, limits);
  // Checked after each run, whatever its result, because an aborted run has to release its frames
  // too.
  EXPECT_TRUE(hw.live.empty()) << "a frame was not released";
  EXPECT_EQ(hw.bad_frees, 0u);
  return r;
}

TEST(RomVmMalformed, TruncatedImages) {
  auto rom = BuildRom({{1, "move param:0, imm:0x12345678\nend", 0, 4}});
  std::size_t header = U16(rom, 0x48), master = MasterCommand(rom), t1 = CommandTableAt(rom, 1);
  // Running table 1 needs the header, the whole master command table and the table itself, whose
  // first word is its size. The image must reach the furthest of these three ends.
  std::size_t needed = std::max({header + CAIL_VM_HEADER_MIN_SIZE, master + 4 + 2 * CAIL_VM_COMMAND_TABLES,
                                 t1 + U16(rom, t1)});
  // Goes a few bytes past the needed length to show that the result changes exactly there: needed
  // - 1 gives a bounds error, needed and above run.
  for (std::size_t len = 0; len <= needed + 4; ++len) {
    SCOPED_TRACE(len);
    Hw hw;
    ULONG r = RunExact(rom, len, hw, 1);
    EXPECT_EQ(r, len >= needed ? CAIL_VM_OK : CAIL_VM_ERR_BOUNDS);
    std::vector<UCHAR> exact(rom.begin(), rom.begin() + std::ptrdiff_t(len));
    CAIL_VM_ROM_DATA d;
    ULONG rev = 0, start = 0, size = 0;
    // The results of these readers are not compared; the calls are here for the reads they make on
    // the cut image.
    ulCailVmReadRomData(exact.data(), ULONG(len), &d);
    ulCailVmGetTableRevision(exact.data(), ULONG(len), 1, &rev);
    ulCailVmGetReservedFbRegion(exact.data(), ULONG(len), 1, 0, 0, 0, &start, &size);
  }
}

TEST(RomVmMalformed, OffsetsThatPointNowhere) {
  // Touches the parameters and data table 4, so that a spoiled data offset breaks the run just as
  // a spoiled command offset does.
  const char* code = "move param:0, imm:0x12345678\nset_data 4\nmove param:1, data:8\nend";
  auto good = BuildRom({{1, code, 0, 8}});
  std::size_t header = U16(good, 0x48), t1 = CommandTableAt(good, 1), size = U16(good, t1);
  std::size_t data_master = MasterData(good), len = good.size();
  auto put16 = [](std::vector<UCHAR>& r, std::size_t at, std::size_t v) {
    r[at] = UCHAR(v), r[at + 1] = UCHAR(v >> 8);
  };
  // Each spoil changes one 16-bit word. Code starts 6 bytes into a table, so a size of 6 leaves
  // none, 6 + 5 stops inside the first instruction's immediate, and size - 1 loses the end opcode.
  struct Case {
    const char* name;
    std::function<void(std::vector<UCHAR>&)> spoil;
  } cases[] = {
      {"header pointer past the image", [&](auto& r) { put16(r, 0x48, len - 8); }},
      {"header pointer 0", [&](auto& r) { put16(r, 0x48, 0); }},
      {"master command table past the image", [&](auto& r) { put16(r, header + 0x1E, len - 100); }},
      {"master command table absent", [&](auto& r) { put16(r, header + 0x1E, 0); }},
      {"table in the last bytes of the image", [&](auto& r) { put16(r, MasterCommand(r) + 4 + 2, len - 3); }},
      {"table size past the image", [&](auto& r) { put16(r, t1, len); }},
      {"table size without code", [&](auto& r) { put16(r, t1, 6); }},
      {"table ends inside an immediate", [&](auto& r) { put16(r, t1, 6 + 5); }},
      {"table ends before its end opcode", [&](auto& r) { put16(r, t1, size - 1); }},
      {"master data table past the image", [&](auto& r) { put16(r, header + 0x20, len - 10); }},
      {"data table at the image's end", [&](auto& r) { put16(r, data_master + 4 + 2 * 4, len - 8); }},
  };
  {
    // The unspoiled image has to run first; otherwise a bounds error below could come from the
    // code and not from the changed word.
    Hw hw;
    ASSERT_EQ(RunExact(good, len, hw, 1), CAIL_VM_OK);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rom = good;
    c.spoil(rom);
    Hw hw;
    EXPECT_EQ(RunExact(rom, len, hw, 1), CAIL_VM_ERR_BOUNDS);
  }
}

// Random code in tables 1 and 2 (most bytes valid opcodes, so runs go deep), random work-space and
// parameter bytes: every run ends with a known result, within its budgets, with every frame released.
TEST(RomVmMalformed, RandomCode) {
  // The nops reserve room for the random code, so its bytes can be replaced in place while the
  // offsets and sizes of both tables stay valid.
  std::string filler;
  for (int i = 0; i < 96; ++i) filler += "nop\n";
  auto rom = BuildRom({{1, filler + "end", 0, 0}, {2, filler + "end", 0, 0}});
  std::size_t t1 = CommandTableAt(rom, 1), t2 = CommandTableAt(rom, 2);
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> byte(0, 255), op(0, 109), coin(0, 3);
  const CAIL_VM_LIMITS limits{4000, 50000, 0};
  std::map<ULONG, int> seen;
  for (int run = 0; run < 3000; ++run) {
    for (std::size_t t : {t1, t2}) {
      std::size_t size = U16(rom, t);
      // Byte 4 is the work-space size, kept to 0 to 7 units, and byte 5 the parameter byte, which
      // may take any value. The size and revision words in bytes 0 to 3 stay as built.
      rom[t + 4] = UCHAR(byte(rng) & 7);
      rom[t + 5] = UCHAR(byte(rng));
      // coin is nonzero three times in four, and then the byte is drawn from 0 to 109; otherwise
      // it can be anything, including bytes that are no opcode.
      for (std::size_t i = 6; i < size; ++i) rom[t + i] = UCHAR(coin(rng) ? op(rng) : byte(rng));
    }
    Hw hw;
    hw.regs[0] = ULONG(byte(rng));
    ULONG r = RunExact(rom, rom.size(), hw, 1, &limits);
    ASSERT_TRUE(kRunResults.count(r)) << "run " << run << " gave " << r;
    // An instruction may make several accesses, so the log is held to 8 entries for each
    // instruction allowed.
    EXPECT_LE(hw.log.size(), 8u * limits.ulMaxInstructions);
    EXPECT_LE(hw.stalled_us, limits.ulMaxStallMicroseconds);
    ++seen[r];
  }
  // The mix reaches the interesting ends, not only the first bad opcode.
  for (ULONG r : {CAIL_VM_OK, CAIL_VM_ERR_OPCODE, CAIL_VM_ERR_BOUNDS, CAIL_VM_ERR_UNSUPPORTED})
    EXPECT_GT(seen[r], 0) << r;
}

// A good image with random bytes changed in its header, master tables and tables, cut at a random
// length: every table index runs to a known result, and the data readers stay inside the image.
TEST(RomVmMalformed, MutatedImages) {
  // The two tables cover a nested call, a data table read, a switch and the work space, so a
  // changed byte can upset each of these. Table 11 has 24 body bytes, room for three 8-byte
  // reservations.
  auto good = BuildRom({{1, "move param:0, imm:1\ncall 2\nset_data 4\nmove param:1, data:8\nend", 1, 8},
                        {2, "switch param:0.b0 {1: a}\nend\na:\nmove work:0, imm:2\nend", 1, 4}},
                       {{11, sim::hw::CommonTable(1, 2, std::vector<std::uint8_t>(24, 0x11))}});
  // Changes are confined to the bytes before the end of table 58, or before 0x400 if that is
  // further, so that they hit structures the library reads.
  std::size_t hot = std::max<std::size_t>(CommandTableAt(good, 58) + U16(good, CommandTableAt(good, 58)), 0x400);
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> where(0, hot - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  const CAIL_VM_LIMITS limits{2000, 0, 0};
  for (int run = 0; run < 300; ++run) {
    auto rom = good;
    int flips = 1 + byte(rng) % 8;
    for (int i = 0; i < flips; ++i) rom[where(rng)] = UCHAR(byte(rng));
    // About one image in four is cut, at a point inside the same range; the others keep their full
    // length.
    std::size_t len = byte(rng) < 64 ? where(rng) : rom.size();
    // Covers the tables that were built or are there by default, and index 70, which lies past the
    // master table.
    for (ULONG index : {0u, 1u, 2u, 57u, 58u, 69u, 70u}) {
      Hw hw;
      ULONG r = RunExact(rom, len, hw, index, &limits);
      ASSERT_TRUE(kRunResults.count(r)) << "run " << run << " table " << index << " gave " << r;
    }
    std::vector<UCHAR> exact(rom.begin(), rom.begin() + std::ptrdiff_t(len));
    CAIL_VM_ROM_DATA d;
    // d is filled in by a successful read, so it is used in that case alone. The loop runs up to
    // and including the count, to ask for one region too many as well.
    if (ulCailVmReadRomData(exact.data(), ULONG(len), &d) == CAIL_VM_OK)
      for (ULONG i = 0; i <= d.ulReservedRegionCount; ++i) {
        ULONG start = 0, size = 0;
        ulCailVmGetReservedFbRegion(exact.data(), ULONG(len), d.ulReservedRegionCount, i, 0, 0, &start, &size);
      }
    Hw hw;
    CAIL_VM_ACCESS a = hw.Access();
    BOOLEAN clear = 0;
    ULONG block[2] = {1, 2};
    // These three share one Hw and their results are ignored; what counts is that they stay inside
    // the image and leave no block allocated.
    ulCailVmRunPostTables(exact.data(), ULONG(len), &a, &limits);
    ulCailVmRunStrapTable(exact.data(), ULONG(len), &a, &limits, &clear);
    ulCailVmExecuteRequest(exact.data(), ULONG(len), 1, block, sizeof block, &a, &limits);
    EXPECT_TRUE(hw.live.empty());
  }
}

}  // namespace
}  // namespace romvm_test

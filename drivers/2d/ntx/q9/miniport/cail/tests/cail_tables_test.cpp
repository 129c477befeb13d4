// The legacy ROM's init tables run on a chip: writes land in order (the access log), PLL entries reach
// the PLL file, waits give up after their counts, bad tables end with their failure value, and the ROM
// I2C writer programs its engine registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "cail_fixture.h"
#include "hw/pc.h"
#include "hw/rom.h"
#include "nt/clock.h"

namespace cail_test {
namespace {

using namespace sim::hw::rom::init;
using sim::machine::Machine;
using WriteList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A machine with one two-controller legacy board whose ROM carries `tables`.
struct Board {
  // Builds the board's ROM from the given tables and puts it in place before Start, so the adapter
  // starts with the image the test wants. The tables are not run by the constructor on the test's
  // behalf: each test calls its runner itself and checks what that call did.
  explicit Board(const sim::hw::LegacyInitTables& tables, const char* chip = "zel-d2")
      : m(OneBoard(chip)), a(m, 0) {
    sim::hw::RomRecipe recipe;
    recipe.init = tables;
    a.rom = sim::hw::BuildRom(*sim::hw::FindPreset(chip), recipe);
    a.Start();
    // Whatever the start wrote or waited is dropped here. The tests compare whole write lists and
    // exact stall times, so leftovers from the start would break them.
    a.chip.clear_access_log();
    a.stalled_us = 0;
  }
  cail::CAIL_CONTEXT* c() { return &a.c(); }
  // Gives the word at a byte position of the legacy header, which the runners take as the table's
  // offset in the image. The tests use 12 for register table 1 and 70 for the PLL table.
  ULONG Header(ULONG field) { return cail::LegacyHeaderWord(c(), field); }
  // Writes outside the index registers 0-3, which the PLL primitives use.
  WriteList Writes() {
    // Registers 0 and 1 are the index and data pair of the indexed access, 2 and 3 that of the
    // PLLs. A test about registers 0-3 therefore has to read the access log itself, as the
    // primitives test does.
    WriteList out;
    for (auto w : cail_test::Writes(a.chip))
      if (w.first > 3) out.push_back(w);
    return out;
  }
  // Must stay declared before the adapter, which is constructed from it: members are built in
  // declaration order and destroyed in reverse, so the machine outlives the adapter.
  Machine m;
  Adapter a;
};

sim::hw::LegacyInitTables Table1(const Bytes& body, std::uint8_t revision = 1) {
  sim::hw::LegacyInitTables t;
  t.register_table1 = body;
  t.register_table1_revision = revision;
  return t;
}

TEST(CailRegisterTable, EntriesLandInOrderWithRegister20MirroredTo254) {
  Board b(Table1(Cat({Write(30, 0x11), Write(20, 0x02000100), Modify(31, 0xFFFF0000, 0x5), Modify(20, 0xFF, 0x300),
                      Delay(100), Wait(8), Wait(9), Wait(50), Write(32, 7), End()})));
  // Gives the modify entry old bits to keep: 0xABCD1234 AND 0xFFFF0000, OR 5, is 0xABCD0005. For
  // register 20 the table's own write is the old value: 0x02000100 AND 0xFF is 0, OR 0x300 gives
  // 0x300, and the mirror in 254 gets that merged result, not the entry's operands.
  b.a.chip.poke(31, 0xABCD1234);
  ASSERT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), false), CAIL_OK);
  WriteList expected = {{30, 0x11},       {20, 0x02000100}, {254, 0x02000100}, {31, 0xABCD0005},
                        {20, 0x00000300}, {254, 0x00000300}, {32, 7}};
  EXPECT_EQ(b.Writes(), expected);
  // A lower bound only, since the wait entries of the same table may stall as well. The waits
  // leave no trace in the write list.
  EXPECT_GE(b.a.stalled_us, 100u);
}

TEST(CailRegisterTable, BadTablesEndWithTheirFailureValue) {
  Bytes delays;
  // Each delay entry takes 4 bytes, so 2048 of them make the 8192 bytes after which the runner
  // stops looking for an end. Their delay of 0 keeps the case from adding stall time.
  for (int i = 0; i < 2048; ++i) delays = Cat({delays, Delay(0)});
  struct Case {
    const char* what;
    Bytes body;
    std::uint8_t revision;
    ULONG result;
    WriteList writes;
  } cases[] = {
      {"end word 0xC000", Cat({Bytes{0x00, 0xC0}, Write(30, 1)}), 1, CAIL_OK, {}},
      {"revision 2", Cat({Write(30, 1), End()}), 2, CAIL_ERR_FAILED, {}},
      {"opcode with bit 0", Cat({Write(30, 1), Bytes{0x01, 0x00, 0, 0, 0, 0}, Write(31, 1), End()}), 1,
       CAIL_ERR_FAILED, {{30, 1}}},
      {"8192 bytes without an end", delays, 1, CAIL_ERR_INVALID_CONTEXT, {}},
  };
  // The write lists show when each failure is noticed. A wrong revision is refused before the
  // first entry, while a bad opcode is met on the way: register 30 has been written by then and
  // stays written, and register 31 is not reached. The endless table has its own error value,
  // different from the other failures.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Board b(Table1(k.body, k.revision));
    EXPECT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), false), k.result);
    EXPECT_EQ(b.Writes(), k.writes);
  }
}

TEST(CailRegisterTable, OffsetsOutsideTheImageAndTheDisableOptions) {
  Board b(Table1(Cat({Write(30, 1), End()})));
  const ULONG size = ULONG(b.a.rom.size());
  // Two offsets that name no table: one past the image's end, and 0. Both fail without a write.
  EXPECT_EQ(cail::RunRegisterTable(b.c(), size + 10, false), CAIL_ERR_FAILED);
  EXPECT_EQ(cail::RunRegisterTable(b.c(), 0, false), CAIL_ERR_FAILED);
  // A table whose last entry runs past the end of the image.
  b.a.rom[size - 3] = 1;  // revision byte
  // The entry word is little-endian 0x0078, which is 120, or 4 times register 30. The image ends
  // right behind it, so the four value bytes would have to come from outside the image. The runner
  // has to fail before it writes anything, which the empty list below confirms.
  b.a.rom[size - 2] = 0x78, b.a.rom[size - 1] = 0x00;  // a write of register 30 with no value
  EXPECT_EQ(cail::RunRegisterTable(b.c(), size - 2, false), CAIL_ERR_FAILED);
  EXPECT_TRUE(b.Writes().empty());

  // A skipped table also answers CAIL_OK, so a caller cannot tell from the result whether the
  // entries ran. The last argument overrides the option, and the same table then writes register
  // 30.
  b.c()->ulDisable |= cail::dis::kXRegisterInit;
  EXPECT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), false), CAIL_OK);
  EXPECT_TRUE(b.Writes().empty());
  EXPECT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), true), CAIL_OK);  // forced
  EXPECT_EQ(b.Writes(), (WriteList{{30, 1}}));
}

TEST(CailRegisterTable, MemoryReadyWaitIsBoundedInVirtualTime) {
  for (bool never : {false, true}) {
    Board b(Table1(Cat({Wait(9), Write(30, 1), End()})));
    // Wait 9 is the strict one: if memory never gets ready, the table fails there and the write
    // behind it must not happen. With ready memory the same table runs to its end.
    b.a.chip.set_memory_never_ready(never);
    const std::uint64_t t0 = b.m.kernel().clock().now_ns();
    EXPECT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), false), never ? CAIL_ERR_FAILED : CAIL_OK);
    EXPECT_EQ(b.Writes().size(), never ? 0u : 1u);
    if (never) {
      // The stall is exactly the poll count times the poll interval, so the wait has no other
      // delays. The kernel's clock, in nanoseconds, must have moved by at least one second too;
      // this is simulated time.
      EXPECT_EQ(b.a.stalled_us, std::uint64_t(cail::kMemoryReadyPolls) * cail::kMemoryReadyPollUs);
      EXPECT_GE(b.m.kernel().clock().now_ns() - t0, 1'000'000'000ull);
    }
  }
}

TEST(CailRegisterTable, MemoryControllerWaitGivesUpAfterItsPollsAndTheTableGoesOn) {
  Board b(Table1(Cat({Wait(8), Write(30, 1), End()})));
  b.a.chip.set_memory_never_ready(true);
  // Unlike wait 9, wait 8 is no failure when it runs out: after 32768 polls of 10 us, 327,680 us
  // in all, the runner takes the next entry and the table still ends with CAIL_OK.
  EXPECT_EQ(cail::RunRegisterTable(b.c(), b.Header(12), false), CAIL_OK);
  EXPECT_EQ(b.Writes(), (WriteList{{30, 1}}));
  EXPECT_EQ(b.a.stalled_us, 32768u * 10u);
}

// ---- primitives ----

// One access of the log: write or read, register, value (reads: any value).
struct Access {
  bool write;
  std::uint32_t index;
  std::uint32_t value;
  // Lets the test compare whole access sequences as vectors.
  bool operator==(const Access&) const = default;
};
// Makes a failed comparison readable, with the register in decimal as in the tables and the value
// in hex. The stream goes back to decimal because the setting would otherwise stick for the next
// register number.
std::ostream& operator<<(std::ostream& o, const Access& a) {
  return o << (a.write ? "W" : "R") << a.index << "=" << std::hex << a.value << std::dec;
}

TEST(CailPrimitives, PllAndIndexedAccessSequencesFollowTheCapabilityWords) {
  // Stands in for the value of a read on both sides of the comparison, so reads are checked for
  // register and position only. Writes are compared with their value.
  constexpr std::uint32_t kAny = 0xFFFFFFFF;
  struct Case {
    const char* what;
    unsigned word;
    ULONG bits;
    ULONG family, revision_class;
    int op;  // 0 PLL read of 5, 1 PLL write of 5 := 0x77, 2 indexed read of 0x40, 3 indexed write 0x40 := 9
    std::vector<Access> expected;
  } cases[] = {
      {"PLL read", 0, 0, 42, 0, 0, {{false, 2, kAny}, {true, 2, 0x145}, {false, 3, kAny}, {true, 2, 0x1C0}}},
      {"PLL read with dummy reads", 3, 1u << 23, 42, 0, 0,
       {{false, 2, kAny}, {true, 2, 0x145}, {false, 3, kAny}, {false, 20, kAny}, {false, 3, kAny}, {true, 2, 0x1C0}}},
      {"PLL read touching the index", 3, 1u << 19, 42, 0, 0,
       {{false, 2, kAny}, {true, 2, 0x145}, {false, 3, kAny}, {true, 2, 0x1C0},
        {false, 2, kAny}, {true, 2, 0x140}, {false, 3, kAny}, {true, 2, 0x1C0}}},
      {"PLL write", 0, 0, 42, 0, 1, {{false, 2, kAny}, {true, 2, 0x1C5}, {true, 3, 0x77}, {true, 2, 0x1C0}}},
      {"PLL write settling", 4, 1u << 10, 42, 0, 1,
       {{false, 2, kAny}, {true, 2, 0x1C5}, {false, 20, kAny}, {true, 3, 0x77}, {false, 20, kAny}, {true, 2, 0x1C0}}},
      {"PLL write on family 44 class 1", 0, 0, 44, 1, 1,
       {{false, 2, kAny}, {true, 2, 0x1C5}, {true, 3, 0x77}, {true, 2, 0x1C0},
        {false, 2, kAny}, {true, 2, 0x140}, {false, 3, kAny}, {true, 2, 0x1C0}}},
      {"indexed read", 0, 0, 42, 0, 2, {{true, 0, 0x80000040}, {false, 1, kAny}}},
      {"indexed write", 0, 0, 42, 0, 3, {{true, 0, 0x80000040}, {true, 1, 9}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Board b(sim::hw::LegacyInitTables{});
    cail::CAIL_CONTEXT* c = b.c();
    // The bits are added to the capability words the chip already has, so the cases with no bits
    // show the plain sequence and the others what one capability adds to it.
    c->aulCaps[k.word] |= k.bits;
    c->ulFamily = k.family;
    c->aParam[CAIL_PARAM_REVISION_CLASS] = k.revision_class;
    // 0x1C0 has bits 6, 7 and 8 set. Selecting PLL 5 replaces the low bits and drops bit 7 for a
    // read (0x145) or keeps it set for a write (0x1C5); bits 6 and 8 come through untouched. The
    // last index write of each PLL sequence puts 0x1C0 back, so the other user finds its value
    // again.
    b.a.chip.poke(2, 0x1C0);  // the index register as another user left it (bit 6 is not ours)
    b.a.chip.clear_access_log();
    switch (k.op) {
      case 0: cail::ReadPll(c, 5); break;
      case 1: cail::WritePll(c, 5, 0x77); break;
      case 2: cail::ReadIndexed(c, 0x40); break;
      default: cail::WriteIndexed(c, 0x40, 9); break;
    }
    std::vector<Access> got;
    for (const auto& e : b.a.chip.access_log())
      if (e.via == sim::hw::RegisterAccess::Direct) got.push_back({e.write, e.index, e.write ? e.value : kAny});
    EXPECT_EQ(got, k.expected);
  }
}

// ---- PLL tables ----

sim::hw::LegacyInitTables Pll(const Bytes& body, std::uint8_t revision = 1) {
  // The revision decides how the body is read: 1 means PLL entries, 2 register entries, and 3 is
  // refused.
  sim::hw::LegacyInitTables t;
  t.pll_table = body;
  t.pll_table_revision = revision;
  return t;
}

TEST(CailPllTable, EntriesReachThePllFile) {
  Board b(Pll(Cat({PllWrite(10, 0x1234), PllByte(11, 1, 0xF0, 0x05), PllOp(0x81), PllOp(0x82), PllOp(0x83),
                   PllOp(0x84), PllOp(0x85), PllOp(0x9A), PllWrite(12, 7), PllOp(0)})));
  b.a.chip.set_pll(11, 0x1122AB44);
  // Set beforehand so that the check below can see the table's operations clear it.
  b.a.chip.set_pll(20, 1u << 24);
  // The PLL runner answers 1 for a table it accepted and 0 for one it refused. The write to PLL 12
  // stands behind all the operation entries, so its value shows that none of them, 0x9A included,
  // ended the table early.
  ASSERT_EQ(cail::RunPllTable(b.c(), b.Header(70)), 1u);
  EXPECT_EQ(b.a.chip.pll(10), 0x1234u);
  EXPECT_EQ(b.a.chip.pll(11), 0x1122A544u);  // byte 1: (0xAB AND 0xF0) OR 0x05
  EXPECT_EQ(b.a.chip.pll(18), 0x1100u);
  EXPECT_EQ(b.a.chip.pll(20) & (1u << 24), 0u);
  EXPECT_EQ(b.a.chip.pll(12), 7u);
  EXPECT_EQ(b.a.stalled_us, 150u + 15000u + 2 * 10000u);
}

TEST(CailPllTable, RevisionsAndTheDisableOptions) {
  {
    Board b(Pll(Cat({PllWrite(10, 0x1234), PllOp(0)}), 3));
    EXPECT_EQ(cail::RunPllTable(b.c(), b.Header(70)), 0u);
    // A refused table must leave PLL 10 alone. Its starting value is the chip's own, so the test
    // only asks that it is not the table's.
    EXPECT_NE(b.a.chip.pll(10), 0x1234u);
  }
  {
    Board b(Pll(Cat({Write(30, 9), Delay(5), End()}), 2));  // register entries
    EXPECT_EQ(cail::RunPllTable(b.c(), b.Header(70)), 1u);
    EXPECT_EQ(b.Writes(), (WriteList{{30, 9}}));
  }
  {
    Board b(Pll(Cat({PllWrite(10, 0x1234), PllOp(0)})));
    b.c()->ulDisable |= cail::dis::kPllInit;
    // As with the register tables, a disabled run counts as success and merely writes nothing.
    EXPECT_EQ(cail::RunPllTable(b.c(), b.Header(70)), 1u);
    EXPECT_NE(b.a.chip.pll(10), 0x1234u);
  }
}

TEST(CailPllTable, LockWaitGivesUpAfter999Reads) {
  Board b(Pll(Cat({PllOp(0x83), PllWrite(12, 7), PllOp(0)})));
  // PLL 20 never loses its bit 16: every read of the PLL data register answers it.
  b.a.chip.on_register(3, {[](std::uint32_t) { return 0x10000u; }, nullptr});
  // Giving up on the lock is not an error: the result is still 1.
  EXPECT_EQ(cail::RunPllTable(b.c(), b.Header(70)), 1u);
  const auto log = b.a.chip.access_log();
  // Counts every read of the PLL data register in the log. This matches the wait's own polls
  // because the PLL write behind it only writes that register in its plain sequence.
  const auto reads = std::count_if(log.begin(), log.end(), [](const auto& e) { return !e.write && e.index == 3; });
  EXPECT_EQ(reads, 999);
}

// ---- extended tables ----

TEST(CailExtendedTable, EntriesOfEveryKindAndAnI2cWriteToAnEngineThatDoesNotExist) {
  sim::hw::LegacyInitTables t;
  t.extended_table = Cat({Bytes{0, 0, 0x50, 7}, ExtWrite(30, 1), ExtI2c(0xAA, 0xBB), ExtModify(31, 0, 3),
                          ExtPllModify(12, 0xFF, 0x40), ExtDelay(10), ExtEnd()});
  Board b(t);
  b.a.chip.set_pll(12, 0x1234);
  // The I2C entry cannot be carried out, yet it neither fails the table nor stops it: the entries
  // behind it still run.
  EXPECT_EQ(cail::RunExtendedTable(b.c()), CAIL_OK);
  WriteList w = b.Writes();
  EXPECT_EQ(w, (WriteList{{30, 1}, {31, 3}}));  // nothing reached an I2C engine
  // 0x1234 AND 0xFF is 0x34, OR 0x40 gives 0x74.
  EXPECT_EQ(b.a.chip.pll(12), 0x74u);
  EXPECT_EQ(b.a.stalled_us, 10u);
}

// An entry whose kind has no length (1, 3, 7) ends the table as its end word would; in the block list it
// ends the list, since where the next block starts is unknown.
TEST(CailExtendedTable, KindWithoutALengthEndsTheTable) {
  for (std::uint8_t kind : {1, 3, 7}) {
    SCOPED_TRACE(int(kind));
    // The kind sits in the top three bits of the little-endian entry word: kind 1 gives 0x2000,
    // kind 3 0x6000 and kind 7 0xE000.
    const Bytes undefined{0x00, UCHAR(kind << 5)};
    sim::hw::LegacyInitTables t;
    t.extended_table = Cat({Bytes{0, 0, 0x50, 5}, ExtWrite(30, 1), undefined, ExtWrite(31, 1), ExtEnd()});
    t.extended_blocks = Cat({Bytes{2, 0, 0, 2}, Bytes{0, 0, 0x50, 5, 0, 0x80}, ExtWrite(40, 1), undefined,
                             ExtWrite(41, 1), ExtEnd(), Bytes{0, 0, 0x50, 5, 0, 0x80}, ExtWrite(42, 1), ExtEnd()});
    Board b(t);
    EXPECT_EQ(cail::RunExtendedTable(b.c()), CAIL_OK);
    EXPECT_EQ(cail::RunExtendedBlockList(b.c()), CAIL_OK);
    // Registers 31 and 41 stand behind the undefined entry. Register 42 belongs to a second block
    // that has its apply flag set and would have been written had the list gone on.
    EXPECT_EQ(b.Writes(), (WriteList{{30, 1}, {40, 1}}));
  }
}

TEST(CailExtendedTable, BlockListAppliesOnlyBlocksWithTheApplyFlag) {
  // The list's first byte is its revision. Revision 1 applies no block, not even the flagged one,
  // and still answers CAIL_OK.
  for (std::uint8_t revision : {2, 1}) {
    sim::hw::LegacyInitTables t;
    t.extended_blocks = Cat({Bytes{revision, 0, 0, 2}, Bytes{0, 0, 0x50, 5, 0, 0x80}, ExtWrite(40, 1), ExtEnd(),
                             Bytes{0, 0, 0x50, 5, 0, 0x00}, ExtWrite(41, 2), ExtDelay(3), ExtEnd()});
    Board b(t);
    EXPECT_EQ(cail::RunExtendedBlockList(b.c()), CAIL_OK);
    const WriteList expected = revision > 1 ? WriteList{{40, 1}} : WriteList{};
    EXPECT_EQ(b.Writes(), expected) << int(revision);
  }
}

TEST(CailSecondAperture, TableWritesTheSecondAperture) {
  sim::hw::LegacyInitTables t;
  t.second_aperture_table = Cat({Aperture2Write(50, 0x1234), Aperture2Modify(50, 0xFF, 0x100), End()});
  {
    Board b(t);
    EXPECT_EQ(cail::RunSecondApertureTable(b.c()), CAIL_OK);
    // 0x1234 AND 0xFF is 0x34, OR 0x100 gives 0x134, so the modify entry read back what the write
    // entry had stored.
    EXPECT_EQ(b.a.chip.peek(50), 0x134u);
  }
  // A ROM without this table is a failure, not an empty success.
  Board none(sim::hw::LegacyInitTables{});
  EXPECT_EQ(cail::RunSecondApertureTable(none.c()), CAIL_ERR_FAILED);
}

// ---- ROM I2C ----

TEST(CailRomI2c, InitRecordSendsEachTransferThroughTheEngine) {
  sim::hw::LegacyInitTables t;
  t.i2c_transfers = {{.engine = 5, .device = 0xA0, .flag_byte = 1, .flag_dword = 1, .data = {1, 2, 3}},
                     {.engine = 6, .device = 0xB0, .flag_byte = 0, .flag_dword = 1, .data = {9}},
                     {.engine = 6, .device = 0xC0, .flag_byte = 1, .flag_dword = 2, .data = {}}};
  Board b(t);
  // The engine's prescale depends on this parameter, so it is set before the record runs. With
  // 16600 the top byte of the control word is 0x10, or 16; without a memory clock it would be 1.
  ulCAILSetParameter(b.c(), CAIL_PARAM_DEFAULT_MEMORY_CLOCK, 16600);
  const unsigned before = b.a.allocations;
  ASSERT_EQ(cail::RunI2cInitRecord(b.c()), CAIL_OK);
  EXPECT_EQ(b.a.allocations, before + 2);  // a block for each transfer with data, given back
  EXPECT_TRUE(b.a.blocks.empty());
  WriteList data, cleared;
  for (auto w : b.Writes()) {
    if (w.first == 38) data.push_back(w);
    if (w.first == 106 || w.first == 107 || w.first == 108) cleared.push_back(w);
  }
  // The first byte sent is the device address, then the data. The transfer to 0xB0 has its byte
  // flag at 0 and sends nothing, though its data got a block; the one to 0xC0 has no data and
  // sends the address alone.
  EXPECT_EQ(data, (WriteList{{38, 0xA0}, {38, 1}, {38, 2}, {38, 3}, {38, 0xC0}}));
  EXPECT_EQ(cleared, (WriteList{{106, 0}, {108, 0}, {107, 0}}));  // kind 6 only with both flags
  const WriteList w = b.Writes();
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], (std::pair<std::uint32_t, std::uint32_t>{36, 0x10FF0327u}));  // prescale 16
  EXPECT_EQ(w[1].first, 37u);
  // The low bits 0x13 are the address flag 0x10 plus the count 3.
  EXPECT_EQ(w[1].second, 0xFF020013u);  // three data bytes
  // The go bit, then (the engine never reports done) 200 polls of 2 ms.
  EXPECT_GE(b.a.stalled_us, 2 * 200u * 2000u);

  b.c()->ulDisable |= cail::dis::kFullAdapterInit;
  b.a.chip.clear_access_log();
  EXPECT_EQ(cail::RunI2cInitRecord(b.c()), CAIL_OK);
  EXPECT_TRUE(b.Writes().empty());
}

// The engine takes at most 15 data bytes behind the first byte (its count field has four bits): a
// transfer with more is skipped without touching the engine, and the record goes on with the next one.
TEST(CailRomI2c, TransferLongerThanTheEngineTakesIsSkipped) {
  sim::hw::LegacyInitTables t;
  t.i2c_transfers = {{.engine = 6, .device = 0xA0, .flag_byte = 1, .flag_dword = 1, .data = Bytes(16, 0x55)},
                     {.engine = 5, .device = 0xB0, .flag_byte = 1, .flag_dword = 1, .data = Bytes(15, 0x66)}};
  Board b(t);
  ASSERT_EQ(cail::RunI2cInitRecord(b.c()), CAIL_OK);
  EXPECT_TRUE(b.a.blocks.empty());
  WriteList data;
  std::vector<std::uint32_t> setup;
  for (auto w : b.Writes()) {
    if (w.first == 38) data.push_back(w);
    // Register 37 can be written for other reasons, so only words with the setup pattern in the
    // top bits are kept, cut down to count and address flag. A count of 16 would be 0x10 and run
    // into that flag.
    if (w.first == 37 && (w.second & 0xFF020000u) == 0xFF020000u) setup.push_back(w.second & 0x7F);
    EXPECT_TRUE(w.first < 106 || w.first > 108) << w.first;  // kind 6 clears these only when it runs
  }
  // One address byte and fifteen data bytes, all from the second transfer.
  ASSERT_EQ(data.size(), 16u);
  EXPECT_EQ(data.front(), (std::pair<std::uint32_t, std::uint32_t>{38, 0xB0}));
  EXPECT_EQ(setup, (std::vector<std::uint32_t>{0x1F}));  // fifteen bytes and the address flag
}

TEST(CailRomI2c, EngineKindAndPortSelection) {
  struct Case {
    const char* what;
    unsigned word;
    ULONG bits;
    ULONG kind;
    ULONG result;
    std::uint32_t control;  // 0: nothing written
    ULONG port_field;
  } cases[] = {
      {"port in bits 3-4", 3, 1u << 10, 4, 0, 184, 0x10},
      {"port in bit 4", 2, 1u << 23, 3, 0, 184, 0x10},
      {"port 2 does not fit bit 4", 2, 1u << 23, 4, 1, 0, 0},
      {"no port selection", 0, 0, 3, 0, 184, 0},
      {"workstation boards use the first engine", 1, (1u << 14), 2, 0, 36, 0},
      {"unknown kind", 0, 0, 9, 1, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Board b(sim::hw::LegacyInitTables{});
    b.c()->aulCaps[k.word] |= k.bits;
    // A case holds bits for one capability word only; the workstation case needs this second word
    // set as well.
    if (k.word == 1) b.c()->aulCaps[3] |= 1u << 8;
    const UCHAR data[2] = {1, 2};
    // The port is the kind minus 2. Kind 4 is port 2, which in bits 3-4 reads 0x10; kind 3 is port
    // 1, which in bit 4 alone reads 0x10 too. Port 2 needs two bits, so with the one-bit field the
    // call returns 1.
    EXPECT_EQ(cail::WriteRomI2c(b.c(), k.kind, 0x50, data, 2), k.result);
    WriteList w = b.Writes();
    if (!k.control) {
      // A refused call must be turned down before the first register write, so the engine is left
      // as it was.
      EXPECT_TRUE(w.empty());
      continue;
    }
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w[0].first, k.control);
    EXPECT_EQ(w[0].second & 0x18, k.port_field);
    EXPECT_EQ(w[0].second >> 24, 1u);  // no memory clock yet: prescale 1
  }
}

}  // namespace
}  // namespace cail_test

// The memory-controller register pair, the reserved frame-buffer ranges, the memory-size setting and
// commit, and the memory-channel set-up, on a booted machine.
#include <gtest/gtest.h>

#include <cstring>

#include "cail_fixture.h"

namespace cail_test {
namespace {

using sim::machine::Machine;
using WriteList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Started {
  explicit Started(const char* chip = "zel-d2") : m(OneBoard(chip)), a(m, 0) {
    a.Start();
    a.chip.clear_access_log();
  }
  cail::CAIL_CONTEXT* c() { return &a.c(); }
  Machine m;
  Adapter a;
};

TEST(CailMemoryController, WriteSetsTheEnableAndReadLeavesItClear) {
  Started s;
  cail::WriteMc(s.c(), 5, 0x12345678);
  EXPECT_EQ(cail::ReadMc(s.c(), 5), 0x12345678u);
  // An index with bit 8 set is still a read: the value stays.
  EXPECT_EQ(cail::ReadMc(s.c(), 0x105), 0x12345678u);
  cail::WriteMc(s.c(), 6, 0xCAFE);
  WriteList expected = {{126, 0x105}, {127, 0x12345678}, {126, 5}, {126, 5}, {126, 0x106}, {127, 0xCAFE}};
  EXPECT_EQ(Writes(s.a.chip), expected);
  EXPECT_EQ(cail::ReadMc(s.c(), 5), 0x12345678u);
  EXPECT_EQ(cail::ReadMc(s.c(), 6), 0xCAFEu);
}

// A context with an empty range table, the size limit and layout cleared, on a zero-filled block.
struct Ranges {
  Ranges() {
    std::memset(&block, 0, sizeof block);
    block.ulSize = CAIL_CONTEXT_SIZE;
  }
  ULONG Reserve(ULONG id, ULONG base, ULONG size, ULONG alignment, ULONG flags, ULONG* placed = nullptr) {
    CAIL_FB_RANGE r{id, base, size, alignment};
    ULONG result = ulCAILReserveFbRange(&block, &r, flags);
    if (placed) *placed = r.ulBase;
    return result;
  }
  cail::CAIL_CONTEXT block;
};

constexpr ULONG kMb = 0x100000;

TEST(CailFbRange, PlacementsAndRefusals) {
  struct Step {
    ULONG id, base, size, alignment, flags;
    ULONG result, placed;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"empty table: 16 MB automatic goes to the top", {{1, 0, 16 * kMb, kMb, 0, CAIL_OK, 0xFF000000}}},
      {"below a 256 MB range at the top",
       {{2, 0xF0000000, 0x10000000, kMb, 2, CAIL_OK, 0xF0000000}, {1, 0, 16 * kMb, kMb, 0, CAIL_OK, 0xEF000000}}},
      {"a fixed overlap falls back to automatic with flags 1",
       {{2, 0xF0000000, 0x10000000, kMb, 2, CAIL_OK, 0xF0000000},
        {1, 0xF8000000, 16 * kMb, kMb, 1, CAIL_OK, 0xEF000000}}},
      {"a fixed overlap gives 121 with flags 2",
       {{2, 0xF0000000, 0x10000000, kMb, 2, CAIL_OK, 0xF0000000},
        {1, 0xF8000000, 16 * kMb, kMb, 2, CAIL_ERR_FB_RANGE_121, 0xF8000000}}},
      {"a misaligned fixed base gives 121 with flags 2", {{1, 0x00080000, 16 * kMb, kMb, 2, 121, 0x00080000}}},
      {"a fixed range past 4 GB gives 121", {{1, 0xFF800000, 16 * kMb, kMb, 2, 121, 0xFF800000}}},
      {"the gap between two ranges is used first from the top",
       {{3, 0xE0000000, 16 * kMb, kMb, 2, CAIL_OK, 0xE0000000},
        {2, 0xF0000000, 0x10000000, kMb, 2, CAIL_OK, 0xF0000000},
        {1, 0, 16 * kMb, kMb, 0, CAIL_OK, 0xE1000000}}},
      {"automatic placement keeps the alignment",
       {{2, 0xFFF00000, kMb, kMb, 2, CAIL_OK, 0xFFF00000}, {1, 0, 64 * kMb, 64 * kMb, 0, CAIL_OK, 0xF8000000}}},
      {"no room below the lowest range", {{2, 0, 0x10000000, kMb, 2, CAIL_OK, 0}, {1, 0, 0xF0000001, 1, 0, 1, 0}}},
      {"the same id twice", {{1, 0, 16 * kMb, kMb, 0, CAIL_OK, 0xFF000000}, {1, 0, kMb, kMb, 0, 120, 0}}},
      {"id 5", {{5, 0, kMb, kMb, 0, CAIL_ERR_INVALID_SIZE, 0}}},
      {"size 0", {{1, 0, 0, kMb, 0, CAIL_ERR_INVALID_SIZE, 0}}},
      {"alignment 0", {{1, 0, kMb, 0, 0, CAIL_ERR_INVALID_SIZE, 0}}},
      {"alignment not a power of two", {{1, 0, kMb, 3 * kMb, 0, CAIL_ERR_INVALID_SIZE, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Ranges t;
    for (const Step& s : k.steps) {
      ULONG placed = 0xDEADBEEF;
      EXPECT_EQ(t.Reserve(s.id, s.base, s.size, s.alignment, s.flags, &placed), s.result);
      if (s.result == CAIL_OK || s.placed) {
        EXPECT_EQ(placed, s.placed);
      }
    }
  }
}

TEST(CailFbRange, TableStaysOrderedByBaseAndQueriesCopyWholeEntries) {
  Ranges t;
  ASSERT_EQ(t.Reserve(3, 0x40000000, kMb, kMb, 2), CAIL_OK);
  ASSERT_EQ(t.Reserve(1, 0, 16 * kMb, kMb, 0), CAIL_OK);  // right above the first gap's lower range
  ASSERT_EQ(t.Reserve(0, 0x80000000, 2 * kMb, kMb, 1), CAIL_OK);
  ULONG bases[3] = {t.block.aRanges[0].ulBase, t.block.aRanges[1].ulBase, t.block.aRanges[2].ulBase};
  EXPECT_EQ(bases[0], 0x80000000u);
  EXPECT_EQ(bases[1], 0x40100000u);
  EXPECT_EQ(bases[2], 0x40000000u);
  EXPECT_EQ(t.block.aRanges[3].ulSize, 0u);

  CAIL_FB_RANGE out{9, 9, 9, 9};
  EXPECT_EQ(ulCAILQueryFbRange(&t.block, &out, 0), CAIL_OK);
  EXPECT_EQ(out.ulRangeId, 0u);
  EXPECT_EQ(out.ulBase, 0x80000000u);
  EXPECT_EQ(out.ulSize, 2 * kMb);
  EXPECT_EQ(out.ulAlignment, kMb);
  out = {9, 9, 9, 9};
  EXPECT_EQ(ulCAILQueryFbRange(&t.block, &out, 2), CAIL_ERR_FB_RANGE_122);
  EXPECT_EQ(ulCAILQueryFbRange(&t.block, &out, 5), CAIL_ERR_INVALID_SIZE);
  EXPECT_EQ(out.ulBase, 9u);
  EXPECT_EQ(ulCAILQueryFbRange(nullptr, &out, 1), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(ulCAILReserveFbRange(&t.block, nullptr, 0), CAIL_ERR_INVALID_CONTEXT);
}

// The size setting on a started board: visible and invisible memory, range 1, and the commit's registers.
TEST(CailMemorySize, SettingSplitsAtTheApertureAndPlacesRangeOnce) {
  Started s;
  cail::CAIL_CONTEXT* c = s.c();
  std::memset(c->aRanges, 0, sizeof c->aRanges);
  c->aParam[CAIL_PARAM_APERTURE_SIZE] = 64 * kMb;
  c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
  c->aulCaps[2] &= ~cail::Bit(19);
  c->aulCaps[4] &= ~cail::Bit(19);
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;  // automatic placement

  ASSERT_EQ(cail::SetMemorySize(c, 128 * kMb), CAIL_OK);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_MEMORY_SIZE), 128 * kMb);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_VISIBLE_MEMORY), 64 * kMb);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_INVISIBLE_MEMORY), 64 * kMb);
  CAIL_FB_RANGE fb{};
  ASSERT_EQ(cail::QueryRange(c, &fb, 1), CAIL_OK);
  EXPECT_EQ(fb.ulBase, 0xF8000000u);
  EXPECT_EQ(fb.ulSize, 128 * kMb);

  // A smaller size later keeps the first placement; the limit caps the size.
  c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 16 * kMb;
  ASSERT_EQ(cail::SetMemorySize(c, 32 * kMb), CAIL_OK);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_MEMORY_SIZE), 16 * kMb);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_VISIBLE_MEMORY), 16 * kMb);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_INVISIBLE_MEMORY), 0u);
  ASSERT_EQ(cail::QueryRange(c, &fb, 1), CAIL_OK);
  EXPECT_EQ(fb.ulBase, 0xF8000000u);
}

// A chip that aligns its frame buffer to the buffer's size (word 4 bit 19) places one whose size is not a
// power of two by the placement's own arithmetic, instead of refusing the alignment.
TEST(CailMemorySize, SizeAlignedFrameBufferOfAnySize) {
  Started s;
  cail::CAIL_CONTEXT* c = s.c();
  c->aParam[CAIL_PARAM_APERTURE_SIZE] = 32 * kMb;  // every size below is above it: the range is the memory
  c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
  c->aulCaps[2] &= ~cail::Bit(19);
  c->aulCaps[4] |= cail::Bit(19);
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;  // automatic placement
  struct Case {
    const char* what;
    ULONG memory;
    bool occupied;  // a range at 0xF0000000 of 256 MB first
    ULONG base;
  } cases[] = {
      {"96 MB in an empty table", 96 * kMb, false, 0xFA000000},  // (4 GB - 96 MB) AND NOT (96 MB - 1)
      {"96 MB below a range", 96 * kMb, true, 0xEA000000},
      {"48 MB below a range", 48 * kMb, true, 0xED000000},       // 0xED000000 AND NOT (48 MB - 1)
      {"128 MB, a power of two", 128 * kMb, false, 0xF8000000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::memset(c->aRanges, 0, sizeof c->aRanges);
    if (k.occupied) {
      CAIL_FB_RANGE r{2, 0xF0000000, 0x10000000, kMb};
      ASSERT_EQ(cail::ReserveRange(c, &r, 2), CAIL_OK);
    }
    ASSERT_EQ(cail::SetMemorySize(c, k.memory), CAIL_OK);
    CAIL_FB_RANGE fb{};
    ASSERT_EQ(cail::QueryRange(c, &fb, 1), CAIL_OK);
    EXPECT_EQ(fb.ulBase, k.base);
    EXPECT_EQ(fb.ulSize, k.memory);
    EXPECT_EQ(fb.ulAlignment, k.memory);
  }
  // A caller's own range still aligns to a power of two.
  CAIL_FB_RANGE odd{3, 0, 16 * kMb, 3 * kMb};
  EXPECT_EQ(ulCAILReserveFbRange(c, &odd, 0), CAIL_ERR_INVALID_SIZE);
}

TEST(CailMemorySize, FixedLayoutBaseAndTheIntegratedVariant) {
  Started s;
  cail::CAIL_CONTEXT* c = s.c();
  std::memset(c->aRanges, 0, sizeof c->aRanges);
  c->aParam[CAIL_PARAM_APERTURE_SIZE] = 64 * kMb;
  c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
  c->aulCaps[2] &= ~cail::Bit(19);
  c->aulFbLayout[0] = 0xD0000000, c->aulFbLayout[1] = 0;
  ASSERT_EQ(cail::SetMemorySize(c, 32 * kMb), CAIL_OK);
  CAIL_FB_RANGE fb{};
  ASSERT_EQ(cail::QueryRange(c, &fb, 1), CAIL_OK);
  EXPECT_EQ(fb.ulBase, 0xD0000000u);
  EXPECT_EQ(fb.ulSize, 64 * kMb);  // the aperture when the memory fits in it

  // Integrated parts take the base from register 82 and refuse a second placement.
  std::memset(c->aRanges, 0, sizeof c->aRanges);
  c->aulCaps[2] |= cail::Bit(19);
  s.a.chip.poke(82, 0x00001C00);
  ASSERT_EQ(cail::SetMemorySize(c, 32 * kMb), CAIL_OK);
  ASSERT_EQ(cail::QueryRange(c, &fb, 1), CAIL_OK);
  EXPECT_EQ(fb.ulBase, 0x1C000000u);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_VISIBLE_MEMORY), 32 * kMb);
  EXPECT_EQ(cail::SetMemorySize(c, 32 * kMb), CAIL_ERR_FB_RANGE_120);
}

TEST(CailMemorySize, CommitProgramsTheLocationAndFailsWithoutRangeOne) {
  Started s;
  cail::CAIL_CONTEXT* c = s.c();
  std::memset(c->aRanges, 0, sizeof c->aRanges);
  c->aParam[CAIL_PARAM_APERTURE_SIZE] = 64 * kMb;
  c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
  c->aulCaps[2] &= ~cail::Bit(19);
  c->aulCaps[4] &= ~(cail::Bit(19) | cail::Bit(23));
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
  s.a.chip.clear_access_log();
  ASSERT_EQ(cail::CommitMemorySize(c, 32 * kMb), CAIL_OK);
  EXPECT_EQ(s.a.chip.peek(62), 32 * kMb);
  EXPECT_EQ(s.a.chip.peek(143), 0xFC000000u);
  EXPECT_EQ(s.a.chip.peek(82), 0xFFFFFC00u);

  // A range 1 that cannot be placed (every address below 4 GB taken): the size register follows the size,
  // the frame-buffer location is left as it was.
  std::memset(c->aRanges, 0, sizeof c->aRanges);
  CAIL_FB_RANGE all{2, 0, 0xFFFFFFFF, 1};
  ASSERT_EQ(cail::ReserveRange(c, &all, 2), CAIL_OK);
  s.a.chip.clear_access_log();
  EXPECT_EQ(cail::CommitMemorySize(c, 16 * kMb), CAIL_ERR_FAILED);
  EXPECT_EQ(s.a.chip.peek(62), 16 * kMb);
  EXPECT_EQ(cail::Param(c, CAIL_PARAM_MEMORY_SIZE), 16 * kMb);
  for (auto w : Writes(s.a.chip)) EXPECT_TRUE(w.first != 82 && w.first != 143 && w.first != 207) << w.first;
}

TEST(CailMemoryChannels, ChannelCountAndMemChannelsGiveSizeWidthAndRegister80) {
  struct Case {
    ULONG r80, r62, mem_channels;
    ULONG size, width, r80_after;
    bool reprogrammed;
  } cases[] = {
      {1, 64 * kMb, 1, 32 * kMb, 64, 0, true},           // two channels, one wanted
      {1, 64 * kMb, 0, 64 * kMb, 128, 1, false},         // two channels as found
      {2, 128 * kMb, 0, 128 * kMb, 256, 2, false},       // four channels: q + e + 2f
      {0, 32 * kMb, 2, 32 * kMb, 128, 1, true},          // one channel, two wanted: q + e with e = 0
      {2, 128 * kMb, 4, 128 * kMb, 256, 2, false},       // four wanted and found
      {0x0105, 64 * kMb, 4, 64 * kMb, 256, 0x0102, true},  // bits above the field stay
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "r80 " << k.r80 << " MemChannels " << k.mem_channels);
    Started s("zel-v2");
    cail::CAIL_CONTEXT* c = s.c();
    std::memset(c->aRanges, 0, sizeof c->aRanges);
    c->aParam[CAIL_PARAM_APERTURE_SIZE] = 256 * kMb;
    c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
    c->aulCaps[2] &= ~cail::Bit(19);
    c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
    c->aulNumeric[cail::kOptMemChannels] = k.mem_channels;
    s.a.chip.poke(80, k.r80);
    s.a.chip.poke(62, k.r62);
    s.a.chip.poke(20, 0x00010000);
    s.a.chip.clear_access_log();
    ULONG size = 0;
    ASSERT_EQ(cail::SetupMemoryChannels(c, &size), CAIL_OK);
    EXPECT_EQ(size, k.size);
    EXPECT_EQ(cail::Param(c, CAIL_PARAM_MEMORY_SIZE), k.size);
    EXPECT_EQ(cail::Param(c, CAIL_PARAM_MEMORY_WIDTH), k.width);
    EXPECT_EQ(s.a.chip.peek(80), k.r80_after);
    EXPECT_EQ(s.a.chip.peek(20), 0x00010000u);  // the display fetch is restored
    bool wrote80 = false;
    for (auto w : Writes(s.a.chip)) wrote80 |= w.first == 80;
    EXPECT_EQ(wrote80, k.reprogrammed);
    EXPECT_FALSE(c->ulStateFlags & cail::kStateMemorySized);
  }
}

}  // namespace
}  // namespace cail_test

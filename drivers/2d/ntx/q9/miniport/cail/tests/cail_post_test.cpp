// The post through the library's entry points: every chip preset comes up from its own ROM (legacy and
// command-table), the skip options, the failures, the ROM information the rest of the library uses, the
// reserved regions, the clock record, the miniport's table requests and the north-bridge findings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "cail_fixture.h"
#include "cail_memory.h"
#include "hw/chip_memory_regs.h"
#include "hw/pc.h"
#include "hw/rom.h"

namespace cail_test {
namespace {

using sim::machine::Machine;
constexpr ULONG kPostMb = 0x100000;

sim::hw::RigDesc Rig(const char* chip, std::uint32_t memory_mb) {
  sim::hw::RigDesc r = OneBoard(chip);
  r.boards[0].memory_mb = memory_mb;
  return r;
}

// One board, started (with `flags`), and ready to post: the aperture size set as the miniport sets it.
struct Board {
  Board(const char* chip, std::uint32_t memory_mb, ULONG flags = 0,
        const std::function<void(Adapter&)>& before = nullptr)
      : m(Rig(chip, memory_mb)), a(m, 0) {
    if (before) before(a);
    a.Start(flags);
    ulCAILSetParameter(a.context(), CAIL_PARAM_APERTURE_SIZE, ULONG_PTR(a.chip.fb_aperture_size()));
  }
  ULONG Post(ULONG first = 0, ULONG second = 1) {
    ULONG layout[2] = {first, second};
    return ulCAILInitializeAsic(a.context(), const_cast<ULONG*>(a.registers), layout);
  }
  cail::CAIL_CONTEXT* c() { return &a.c(); }
  ULONG P(ULONG index) { return ULONG(ulCAILGetParameter(a.context(), index)); }
  bool Wrote(std::uint32_t index) {
    for (auto w : Writes(a.chip))
      if (w.first == index) return true;
    return false;
  }
  Machine m;
  Adapter a;
};

TEST(CailPost, EveryPresetComesUpFromItsRom) {
  struct Case {
    const char* chip;
    std::uint32_t memory_mb;
    ULONG size, width, channel_bits;
    ULONG base, range;  // range 1
  } cases[] = {
      // Legacy boards: range 1 at the top of the address space with the aperture's size.
      // The family-5 board carries its memory on two channels.
      {"zel-s1", 32, 32 * kPostMb, 128, 1, 0xFC000000, 64 * kPostMb},
      {"zel-s1", 64, 64 * kPostMb, 128, 1, 0xFC000000, 64 * kPostMb},
      {"zel-d2", 64, 64 * kPostMb, 128, 1, 0xF8000000, 128 * kPostMb},
      {"zel-d2", 128, 128 * kPostMb, 128, 1, 0xF8000000, 128 * kPostMb},
      {"zel-d2", 32, 32 * kPostMb, 128, 1, 0xF8000000, 128 * kPostMb},
      // The command-table part sets its two channels up after the post; range 1 as on the legacy boards.
      {"zel-p2", 128, 128 * kPostMb, 128, 1, 0xF0000000, 256 * kPostMb},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.chip << " " << k.memory_mb << " MB");
    Board b(k.chip, k.memory_mb);
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), k.size);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_WIDTH), k.width);
    EXPECT_EQ(b.P(CAIL_PARAM_VISIBLE_MEMORY), k.size);
    EXPECT_EQ(b.a.chip.peek(80) & 3, k.channel_bits);
    CAIL_FB_RANGE fb{};
    ASSERT_EQ(ulCAILQueryFbRange(b.a.context(), &fb, 1), CAIL_OK);
    EXPECT_EQ(fb.ulBase, k.base);
    EXPECT_EQ(fb.ulSize, k.range);
    EXPECT_EQ(b.a.chip.peek(143), fb.ulBase);
    EXPECT_EQ(b.a.chip.peek(82), ((fb.ulBase + fb.ulSize - 1) & 0xFFFF0000u) | fb.ulBase >> 16);
    EXPECT_EQ(b.a.chip.peek(62) & 0x1F000000u, k.size & 0x1F000000u);
  }
}

TEST(CailPost, CommandTablePostRunsTables0And57WithTheFirmwareClocks) {
  sim::hw::RomRecipe image;
  image.kind = sim::hw::RomKind::CommandTable;
  image.command_tables[0] =
      sim::hw::AssembleCommandTable("move reg:300, param:0\nmove reg:301, param:1\nend\n", 0, 8);
  image.command_tables[57] = sim::hw::AssembleCommandTable("move reg:302, imm:57\nend\n", 0, 4);
  {
    Board b("zel-v2", 128, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-v2"), image); });
    const auto held = b.a.blocks;  // the library's copy of the image stays
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_EQ(b.a.chip.peek(300), 32500u);  // default engine clock of the firmware table
    EXPECT_EQ(b.a.chip.peek(301), 31000u);  // default memory clock
    EXPECT_EQ(b.a.chip.peek(302), 57u);
    EXPECT_EQ(b.a.blocks, held) << "every frame and scratch block is released";
  }
  // A table 0 that fails makes the post fail; table 57 does not run.
  image.command_tables[0] = sim::hw::AssembleCommandTable("div param:0, imm:0\nend\n", 0, 8);
  Board f("zel-v2", 128, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-v2"), image); });
  const auto held = f.a.blocks;
  EXPECT_EQ(f.Post(), CAIL_ERR_FAILED);
  EXPECT_NE(f.a.chip.peek(302), 57u);
  EXPECT_EQ(f.a.blocks, held);
}

TEST(CailPost, Register128TestSkipsTheCommandTablesOnceForAPostedChip) {
  sim::hw::RomRecipe image;
  image.kind = sim::hw::RomKind::CommandTable;
  image.command_tables[0] = sim::hw::AssembleCommandTable("move reg:300, imm:1\nend\n", 0, 8);
  Board b("zel-v2", 128, CAIL_INIT_FLAG_RUNTIME0,
          [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-v2"), image); });
  b.c()->aulCaps[4] |= cail::Bit(3);
  b.a.chip.poke(128, 0x55);
  ASSERT_EQ(b.Post(), CAIL_OK);
  EXPECT_EQ(b.a.chip.peek(300), 0u);
  EXPECT_FALSE(b.c()->ulDisable & cail::dis::kFullAdapterInit);
  // A blank register 128 posts.
  b.a.chip.poke(128, 0xFF);
  ASSERT_EQ(b.Post(), CAIL_OK);
  EXPECT_EQ(b.a.chip.peek(300), 1u);
}

TEST(CailPost, SkipOptionsOfTheLegacyPost) {
  // "DisableMemInit" alone: the register and multi-adapter skips follow, and only a start from the
  // miniport's initialization may post that way.
  {
    Board b("zel-s1", 32, 0, [](Adapter& a) { a.dwords[u"DisableMemInit"] = 1; });
    EXPECT_EQ(b.Post(), CAIL_ERR_FAILED);
    EXPECT_TRUE(b.c()->ulDisable & cail::dis::kMultiAdapter);
  }
  {
    Board b("zel-s1", 32, CAIL_INIT_FLAG_RUNTIME0, [](Adapter& a) { a.dwords[u"DisableMemInit"] = 1; });
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_TRUE(b.c()->ulDisable & cail::dis::kXRegisterInit);
    EXPECT_TRUE(b.c()->ulDisable & cail::dis::kMultiAdapter);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), 32 * kPostMb);  // from the straps, without test patterns
    EXPECT_FALSE(b.Wrote(21)) << "the strap lookup holds no display";
  }
  // A chip already posted (register 128 holds a value) skips register tables 1 and 2.
  {
    sim::hw::RomRecipe image;
    image.init.register_table1 = sim::hw::rom::init::Cat({sim::hw::rom::init::Write(30, 0x11), sim::hw::rom::init::End()});
    image.init.register_table2 = sim::hw::rom::init::Cat({sim::hw::rom::init::Write(31, 0x22), sim::hw::rom::init::End()});
    Board b("zel-s1", 32, CAIL_INIT_FLAG_RUNTIME0,
            [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-s1"), image); });
    b.c()->aulCaps[1] |= cail::Bit(28);
    b.a.chip.poke(128, 0x55);
    b.a.chip.clear_access_log();
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_FALSE(b.Wrote(30));
    EXPECT_FALSE(b.Wrote(31));
    // Without the posted mark the tables run.
    b.a.chip.poke(128, 0);
    b.a.chip.clear_access_log();
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_EQ(b.a.chip.peek(30), 0x11u);
    EXPECT_EQ(b.a.chip.peek(31), 0x22u);
  }
}

TEST(CailPost, FailuresRestoreRegisters8920) {
  // No size in the list fits: size 0 gives 5.
  {
    sim::hw::RomRecipe image;
    image.memory_sizes = {{128, sim::hw::MemoryStrapCode(128)}};
    Board b("zel-s1", 32, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-s1"), image); });
    b.a.chip.poke(8, 0x88), b.a.chip.poke(9, 0x99);
    EXPECT_EQ(b.Post(), CAIL_ERR_INVALID_CONTEXT);
    EXPECT_EQ(b.a.chip.peek(8), 0x88u);
    EXPECT_EQ(b.a.chip.peek(9), 0x99u);
  }
  // No room for range 1: the post fails and programs no frame-buffer location.
  {
    Board b("zel-s1", 32);
    CAIL_FB_RANGE all{2, 0, 0xFFFFFFFF, 1};
    ASSERT_EQ(ulCAILReserveFbRange(b.a.context(), &all, 2), CAIL_OK);
    b.a.chip.clear_access_log();
    EXPECT_EQ(b.Post(), CAIL_ERR_FAILED);
    EXPECT_FALSE(b.Wrote(143));
    EXPECT_FALSE(b.Wrote(82));
  }
  // A PLL table that does not end within its limit fails the post.
  {
    sim::hw::RomRecipe image;
    image.init.pll_table = std::vector<std::uint8_t>(0x3000, 0x81);
    Board b("zel-s1", 32, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-s1"), image); });
    EXPECT_EQ(b.Post(), CAIL_ERR_FAILED);
  }
  // Memory that never becomes ready fails the post within its bound.
  {
    Board b("zel-s1", 32);
    b.a.chip.set_memory_never_ready(true);
    EXPECT_EQ(b.Post(), CAIL_ERR_FAILED);
    EXPECT_GE(b.a.stalled_us, std::uint64_t(cail::kMemoryReadyPolls) * cail::kMemoryReadyPollUs);
  }
  EXPECT_EQ(ulCAILInitializeAsic(nullptr, nullptr, nullptr), CAIL_ERR_INVALID_CONTEXT);
}

// The fixes that end the legacy post, through the post itself: register 76 bit 23 (the whole frame-buffer
// range) only where register 57's coded size matches the memory and register 66; register 20 for a start
// from the miniport's initialization; the clocks-off bits of register 20; register 180 bit 1 handed back;
// and the two text cells the size commit writes for such a start.
TEST(CailPost, FinalFixesOfTheLegacyPost) {
  auto caps = [](std::initializer_list<std::pair<unsigned, ULONG>> set) {
    std::vector<UCHAR> bytes(32, 0);
    for (auto [word, bits] : set)
      for (unsigned i = 0; i < 4; ++i) bytes[4 * word + i] |= UCHAR(bits >> (8 * i));
    return bytes;
  };
  struct Case {
    const char* what;
    ULONG code57, r66;
    bool caps;
    bool full_range;
  } cases[] = {
      {"coded 32 MB, register 66 half of it", 3, 16 * kPostMb, true, true},
      {"coded 64 MB on a 32 MB board", 2, 16 * kPostMb, true, false},
      {"register 66 not half the size", 3, 32 * kPostMb, true, false},
      {"without the capability bits", 3, 16 * kPostMb, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Board b("zel-s1", 32, CAIL_INIT_FLAG_RUNTIME0, [&](Adapter& a) {
      if (k.caps) a.binaries[u"AsicSetCaps"] = caps({{1, 1u << 10}, {4, 1u << 11}, {5, 1u << 4}});
    });
    b.a.chip.poke(57, (b.a.chip.peek(57) & ~0x30000u) | k.code57 << 16);
    b.a.chip.poke(66, k.r66);
    b.a.chip.poke(76, b.a.chip.peek(76) & ~(1u << 23));
    b.a.chip.poke(128, 0x55);  // posted by its firmware: run-time flag bit 1 stays clear
    b.a.chip.poke(20, 0x04000000);
    b.a.chip.poke(180, 0x1);
    ASSERT_EQ(b.Post(), CAIL_OK);
    ASSERT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), 32 * kPostMb);
    EXPECT_EQ((b.a.chip.peek(76) >> 23) & 1, k.full_range ? 1u : 0u);
    const ULONG r20 = b.a.chip.peek(20);
    EXPECT_TRUE(r20 & (1u << 25));
    EXPECT_FALSE(r20 & (1u << 26));
    EXPECT_EQ((r20 >> 9) & 1, k.caps ? 1u : 0u) << "bit 9 where bits 8-11 were all clear";
    EXPECT_EQ(b.a.chip.peek(180) & 0x3, 0x1u) << "bit 1 set for the post and cleared at its end";
    EXPECT_FALSE(b.c()->ulStateFlags & cail::kStateRegister180);
    EXPECT_EQ(b.a.chip.fb_read32(0), 0x720u);
    EXPECT_EQ(b.a.chip.fb_read32(0x80), 0x720u);
  }
}

// A memory table that runs past the 8191 bytes a register table may take ends the post with that
// table's result (5), as register tables 1 and 2 do, and registers 8, 9 and 20 come back.
TEST(CailPost, MemoryTableWithoutEndFailsThePostWithItsResult) {
  ULONG table = 0;
  Board b("zel-d2", 64, 0, [&](Adapter& a) {
    std::vector<UCHAR>& rom = a.rom;
    const ULONG header = rom[0x48] | rom[0x49] << 8;
    const ULONG record = ULONG(rom.size());
    table = record + 16;
    rom.resize(table + 0x2400, 0);
    for (ULONG at = table; at + 4 <= rom.size(); at += 4) rom[at + 1] = 0x80;  // delays of 0 us, no end
    const UCHAR r[] = {1, 0, 9, 0, 0, UCHAR(table), UCHAR(table >> 8), 0, 0};  // second memory table only
    std::copy(std::begin(r), std::end(r), rom.begin() + record);
    rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
    rom[2] = UCHAR((rom.size() + 511) / 512);
  });
  cail::MEMORY_TABLES t{};
  ASSERT_EQ(cail::FindMemoryTables(b.c(), &t), CAIL_OK);
  ASSERT_EQ(t.ulSecondTable, table);
  b.a.chip.poke(8, 0x88), b.a.chip.poke(9, 0x99);
  EXPECT_EQ(b.Post(), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(b.a.chip.peek(8), 0x88u);
  EXPECT_EQ(b.a.chip.peek(9), 0x99u);
}

TEST(CailPost, CustomClockRerunHoldsBackTheRomClocks) {
  using namespace sim::hw::rom::init;
  // PLL 13 writes are held back only for a post divider in bits 0-3.
  for (ULONG pll13 : {0x00000302u, 0x00000300u}) {
    SCOPED_TRACE(pll13);
    sim::hw::RomRecipe image;
    image.init.pll_table = Cat({PllWrite(10, 0x00A0A0A0), PllWrite(12, 0x00003800), PllWrite(13, pll13),
                                PllWrite(14, 0x00000800), PllWrite(18, 0x00000011), PllWrite(19, 0x1919), PllOp(0)});
    auto setup = [&](Adapter& a) {
      a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-s1"), image);
      a.dwords[u"DisableMammasBoy"] = 1;
      a.dwords[u"MCLK"] = 16600;
      a.dwords[u"XCLK"] = 12000;  // below 30000 after two doublings: the low VCO range
    };
    Board b("zel-s1", 32, 0, setup);
    b.a.chip.poke(81, 0x8181);
    ASSERT_EQ(b.Post(), CAIL_OK);
    EXPECT_EQ(b.a.chip.pll(10), 0u);
    EXPECT_EQ(b.a.chip.pll(12), 0x00002000u);
    EXPECT_EQ(b.a.chip.pll(13), pll13 & 0xF ? 0u : pll13);
    EXPECT_EQ(b.a.chip.pll(14), 0u);
    EXPECT_EQ(b.a.chip.pll(18), 0u);
    EXPECT_EQ(b.a.chip.pll(19), 0x1919u);  // other PLL writes are kept
    EXPECT_EQ(b.a.chip.peek(81), 0u);
  }
}

TEST(CailPost, SecondApertureDefaultsWhenItsTableIsMissing) {
  Board b("zel-d2", 64);
  b.c()->aulCaps[3] |= cail::Bit(3);
  for (ULONG r : {35u, 58u, 74u}) b.a.chip.poke(r, 0x00030000);
  b.a.chip.clear_access_log();
  ASSERT_EQ(b.Post(), CAIL_OK);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  const std::set<std::uint32_t> apertureRegs = {32, 33, 34, 55, 105, 101, 102, 104, 35, 58, 74, 113, 112};
  bool started = false;
  for (auto w : Writes(b.a.chip)) {
    started = started || (w.first == 32 && w.second == 0x5133A0B0);
    if (started && apertureRegs.count(w.first) && writes.size() < 13) writes.push_back(w);
  }
  const std::vector<std::uint32_t> order = {32, 33, 34, 55, 105, 101, 102, 104, 35, 58, 74, 113, 112};
  const std::map<std::uint32_t, std::uint32_t> values = {{32, 0x5133A0B0}, {33, 0x5133A0B0}, {34, 0x5133A0B0},
                                                         {55, 0xE0},       {105, 0},          {101, 0x4020},
                                                         {102, 0x21F704A}, {104, 0x203},      {113, 0},
                                                         {112, 8}};
  ASSERT_EQ(writes.size(), order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(writes[i].first, order[i]) << i;
    if (values.count(order[i]))
      EXPECT_EQ(writes[i].second, values.at(order[i])) << order[i];
    else
      EXPECT_EQ(writes[i].second & 0x30000u, 0x20000u) << order[i] << ": bit 16 cleared, the rest kept";
  }
}

TEST(CailPost, Family42CopiesItsControllerFields) {
  Board b("zel-d2", 64);
  ASSERT_EQ(b.c()->ulFamily, 42u);
  cail::WriteMc(b.c(), 12, 0x02000000);
  cail::WriteMc(b.c(), 14, 0x01000000);
  const std::uint64_t before = b.a.stalled_us;
  ASSERT_EQ(b.Post(), CAIL_OK);
  // Both fields first become 1, and after the register tables the fields read at the start come back.
  EXPECT_EQ(cail::ReadMc(b.c(), 12) & 0x03000000u, 0x02000000u);
  EXPECT_EQ(cail::ReadMc(b.c(), 14) & 0x03000000u, 0x01000000u);
  EXPECT_GE(b.a.stalled_us - before, 2u * 5000u);
}

// ROM images with bytes changed at random in their header and tables: initialization and the post end
// with a result (the sanitizer build checks every access on the way), and no block stays allocated beyond
// the library's copy of the image.
// The delays a legacy ROM's tables command share one budget per post, as a command-table run's do:
// tables that each wait a few seconds pass, but together they may not hold the post longer than the
// budget, and a hostile table of delays ends the post instead of holding it for minutes.
TEST(CailPost, LegacyTableDelaysShareOneBudget) {
  using namespace sim::hw::rom::init;
  auto delays = [](int n, bool extended) {
    Bytes t = extended ? Bytes{0, 0, 0x50, 7} : Bytes{};
    const Bytes one = extended ? ExtDelay(65535) : Delay(65535), end = extended ? ExtEnd() : End();
    for (int i = 0; i < n; ++i) t.insert(t.end(), one.begin(), one.end());
    t.insert(t.end(), end.begin(), end.end());
    return t;
  };
  struct Case {
    const char* what;
    int register_delays, extended_delays;  // of 65.535 ms each
    ULONG result;
  } cases[] = {
      {"register table of 6.5 s", 100, 0, CAIL_OK},
      {"extended table of 6.5 s", 0, 100, CAIL_OK},
      {"both: 13 s in one post", 100, 100, CAIL_ERR_FAILED},
      {"a register table of 9 minutes", 8000, 0, CAIL_ERR_FAILED},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::hw::RomRecipe image;
    if (k.register_delays) image.init.register_table1 = delays(k.register_delays, false);
    if (k.extended_delays) image.init.extended_table = delays(k.extended_delays, true);
    Board b("zel-d2", 64, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-d2"), image); });
    b.a.stalled_us = 0;
    EXPECT_EQ(b.Post(), k.result);
    EXPECT_LE(b.a.stalled_us, 10'000'000u + 2'000'000u) << "the ROM's budget and the post's own waits";
    // The next post has the whole budget again.
    if (k.result == CAIL_OK) {
      EXPECT_EQ(b.Post(), CAIL_OK);
    }
  }
}

TEST(CailPost, DamagedRomsEndWithAResult) {
  struct Kind {
    const char* chip;
    sim::hw::RomKind rom;
  } kinds[] = {{"zel-d2", sim::hw::RomKind::Legacy}, {"zel-v2", sim::hw::RomKind::CommandTable}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.chip);
    Machine m(Rig(k.chip, 64));
    sim::hw::RomRecipe image;
    using namespace sim::hw::rom::init;
    image.kind = k.rom;
    image.init.register_table1 = Cat({Write(30, 1), Modify(31, 0xFF, 2), Delay(10), End()});
    image.init.register_table2 = Cat({Write(32, 3), End(), Write(33, 4), End()});
    image.reserved_regions = {{64, 16}};
    image.command_tables[0] = sim::hw::AssembleCommandTable("move reg:300, param:0\ncall 3\nend\n", 1, 8);
    image.command_tables[3] = sim::hw::AssembleCommandTable("move work:0, param:1\nmove reg:301, work:0\nend\n", 1, 8);
    const std::vector<UCHAR> good = sim::hw::BuildRom(*sim::hw::FindPreset(k.chip), image);
    std::mt19937 random(20261212);
    int posted = 0;
    for (int round = 0; round < 40; ++round) {
      Adapter a(m, 0);
      a.rom = good;
      const ULONG header = good[0x48] | good[0x49] << 8;
      for (int n = 0; n < 6; ++n) {
        const std::size_t at = header + random() % std::min<std::size_t>(1024, good.size() - 1 - header);
        a.rom[at] = UCHAR(random());
      }
      if (a.EarlyInitialize() != CAIL_OK || a.Initialize() != CAIL_OK) continue;
      ulCAILSetParameter(a.context(), CAIL_PARAM_APERTURE_SIZE, ULONG_PTR(a.chip.fb_aperture_size()));
      const auto held = a.blocks;
      ULONG layout[2] = {0, 1};
      const ULONG r = ulCAILInitializeAsic(a.context(), const_cast<ULONG*>(a.registers), layout);
      posted++;
      EXPECT_TRUE(r == CAIL_OK || r == CAIL_ERR_FAILED || r == CAIL_ERR_INVALID_CONTEXT) << r;
      EXPECT_EQ(a.blocks, held) << "round " << round;
      CAIL_RESERVED_REGION region{0, 0, 0};
      ulCAILGetReservedFbRegion(a.context(), &region);
      for (ULONG t = 0; t < 4; ++t) {
        ULONG space[32] = {};
        CAIL_ROM_TABLE_REQUEST q{CAIL_ROM_TABLE_REQUEST_SIZE, t, space, 0, sizeof space};
        ulCAILExecuteRomTable(a.context(), &q);
      }
      EXPECT_EQ(a.blocks, held) << "round " << round;
    }
    EXPECT_GT(posted, 10) << "most damaged images still reach the post";
  }
}

// The sizing variants on their own, on a started board whose capability words pick the variant.
TEST(CailSizing, VariantsAndMemChannels) {
  struct Case {
    const char* what;
    const char* chip;
    std::uint32_t memory_mb;
    ULONG (*size)(cail::CAIL_CONTEXT*);
    ULONG disable, mem_channels, r80, r62;
    ULONG expect_size, expect_width, expect_bits;
  } cases[] = {
      {"dual channel, both pass", "zel-d2", 64, cail::SizeDualChannel, 0, 0, 1, 0, 64 * kPostMb, 128, 1},
      {"dual channel, MemChannels 1", "zel-d2", 64, cail::SizeDualChannel, 0, 1, 1, 0, 32 * kPostMb, 64, 0},
      {"dual channel, MemChannels 2", "zel-d2", 128, cail::SizeDualChannel, 0, 2, 1, 0, 128 * kPostMb, 128, 1},
      {"family 5 form", "zel-d2", 64, cail::SizeFamily5, 0, 0, 1, 0, 64 * kPostMb, 128, 1},
      // On the two-channel zel-s1 the single-channel form leaves the layout bits alone; by the straps it takes
      // channel A's half.
      {"single channel by test", "zel-s1", 32, cail::SizeSingleChannel, 0, 0, 0, 0, 32 * kPostMb, 64, 1},
      {"single channel by straps", "zel-s1", 64, cail::SizeSingleChannel, cail::dis::kMemInit, 0, 0, 0, 32 * kPostMb, 64,
       1},
      {"four channels, no strap entry, layout 2", "zel-d2", 128, cail::SizeFourChannel, cail::dis::kMemInit, 0, 0x02, 0,
       128 * kPostMb, 256, 2},
      {"four channels, no strap entry, layout 1", "zel-d2", 128, cail::SizeFourChannel, cail::dis::kMemInit, 0, 0x01, 0,
       128 * kPostMb, 128, 1},
      {"four channels, layout 1 on Q3 and Q4", "zel-d2", 128, cail::SizeFourChannel, cail::dis::kMemInit, 0, 0x05, 0,
       128 * kPostMb, 128, 5},
      {"four channels, MemChannels 1", "zel-d2", 128, cail::SizeFourChannel, cail::dis::kMemInit, 1, 0x02, 0, 32 * kPostMb,
       64, 0},
      {"direct, shift 24", "zel-s1", 32, cail::SizeDirect, 0, 0, 0, 0x03000000, 16 * kPostMb, 64, 0},
      {"direct, width modifier", "zel-s1", 32, cail::SizeDirect, 0, 0, 0x8, 0x03000000, 16 * kPostMb, 32, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Board b(k.chip, k.memory_mb);
    cail::CAIL_CONTEXT* c = b.c();
    c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
    c->ulDisable |= k.disable;
    c->aulNumeric[cail::kOptMemChannels] = k.mem_channels;
    if (k.r80) b.a.chip.poke(80, k.r80);
    if (k.r62) b.a.chip.poke(62, k.r62);
    ASSERT_EQ(k.size(c), CAIL_OK);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), k.expect_size);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_WIDTH), k.expect_width);
    if (k.size != cail::SizeDirect) {
      EXPECT_EQ(b.a.chip.peek(80) & 7, k.expect_bits);
    }
    EXPECT_FALSE(c->ulStateFlags & cail::kStateMemorySized);
    CAIL_FB_RANGE first{};
    ASSERT_EQ(cail::QueryRange(c, &first, 1), CAIL_OK);
    EXPECT_EQ(k.size(c), CAIL_OK) << "sizing again keeps range 1";
    CAIL_FB_RANGE again{};
    ASSERT_EQ(cail::QueryRange(c, &again, 1), CAIL_OK);
    EXPECT_EQ(again.ulBase, first.ulBase);
  }
}

// Direct sizing with the 20-bit shift counts up to 4096 units of 4 MB: a count whose size the 32-bit
// address space cannot hold is refused, not wrapped to a small size.
TEST(CailSizing, DirectSizingNeverWrapsPastFourGigabytes) {
  struct Case {
    ULONG r62;
    ULONG result;
    ULONG size;  // the memory size afterwards (the one before when refused)
  } cases[] = {
      {0x0FF00000, CAIL_OK, 1024 * kPostMb},          // 256 units: 1 GB
      {0x3FF00000, CAIL_ERR_FAILED, 0x12345678},  // 1024 units: exactly 4 GB
      {0x4FF00000, CAIL_ERR_FAILED, 0x12345678},  // 5 GB, which 32 bits would make 1 GB
      {0xFFF00000, CAIL_ERR_FAILED, 0x12345678},  // 16 GB, which would make 0
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << k.r62);
    Board b("zel-s1", 32);
    cail::CAIL_CONTEXT* c = b.c();
    c->aulCaps[4] |= cail::Bit(17);  // the 20-bit shift
    c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
    c->aParam[CAIL_PARAM_MEMORY_LIMIT] = 0;
    c->aParam[CAIL_PARAM_MEMORY_SIZE] = 0x12345678;
    std::memset(c->aRanges, 0, sizeof c->aRanges);
    b.a.chip.poke(62, k.r62);
    EXPECT_EQ(cail::SizeDirect(c), k.result);
    EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), k.size);
  }
}

TEST(CailSizing, DualChannelDropsAChannelThatFailsItsTest) {
  Board b("zel-d2", 64);
  cail::CAIL_CONTEXT* c = b.c();
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
  // Channel B (register 80 bits 0-1 = 2) returns nothing written to it.
  sim::hw::Chip& chip = b.a.chip;
  chip.on_register(1, {[&chip](std::uint32_t) -> std::uint32_t {
                         if ((chip.peek(80) & 3) == 2) return 0xDEADDEAD;
                         return chip.fb_read32(chip.peek(0) & ~0x80000003u);
                       },
                       [&chip](std::uint32_t, std::uint32_t v, std::uint32_t) {
                         chip.fb_write32(chip.peek(0) & ~0x80000003u, v);
                       }});
  ASSERT_EQ(cail::SizeDualChannel(c), CAIL_OK);
  EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), 32 * kPostMb);
  EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_WIDTH), 64u);
  EXPECT_EQ(chip.peek(80) & 3, 0u);
  EXPECT_EQ(chip.peek(80) >> 24, 0u);  // channel B's strap byte is cleared
}

TEST(CailSizing, TimingBlockFormats) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> block;
    ULONG before, r86;
    ULONG result;
  } cases[] = {
      {"format 1 writes register 86 per entry", {1, 0x21, 0x34, 0x12, 0x0F, 0xFF}, 0, 0x21001234, CAIL_OK},
      {"the old high half stays without bits 28 and 31", {1, 0x01, 0x01, 0x00, 0xFF}, 0xF0FF5555, 0x61FF0001,
       CAIL_OK},
      {"format 2 is register entries", {2, 0x58, 0x01, 0x78, 0x56, 0x34, 0x12, 0, 0}, 0, 0x12345678, CAIL_OK},
      {"format 3 does nothing", {3, 0x21, 0x34, 0x12, 0xFF}, 7, 7, CAIL_OK},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::hw::RomRecipe image;
    image.timing_block = k.block;
    Board b("zel-s1", 32, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-s1"), image); });
    b.a.chip.poke(86, k.before);
    const cail::TIMING_BLOCK t = cail::FindTimingBlock(b.c());
    ASSERT_NE(t.ulOffset, 0u);
    EXPECT_EQ(cail::RunTimingBlock(b.c(), t), k.result);
    EXPECT_EQ(b.a.chip.peek(86), k.r86);
  }
}

TEST(CailRomData, LegacyRomInformationAndReservedRegions) {
  sim::hw::RomRecipe image;
  image.reserved_regions = {{64, 16}, {1024, 512}};
  Board b("zel-d2", 64, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-d2"), image); });
  const sim::hw::ChipPreset& p = *sim::hw::FindPreset("zel-d2");
  EXPECT_EQ(b.P(CAIL_PARAM_DEFAULT_MEMORY_CLOCK), p.memory_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_DEFAULT_ENGINE_CLOCK), p.engine_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_REFERENCE_CLOCK), p.reference_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_MAX_MEMORY_PLL_OUTPUT), 40000u);
  EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_TYPE_TAG), 0x31444744u);  // "DGD1"
  EXPECT_EQ(b.P(CAIL_PARAM_RESERVED_REGION_COUNT), 2u);
  EXPECT_EQ(b.c()->ulRomHeaderSize, sim::hw::rom::kLegacyHeaderSize);
  ASSERT_EQ(b.Post(), CAIL_OK);

  struct Case {
    ULONG index, result, start, size;
  } cases[] = {
      {0, CAIL_OK, 64 * kPostMb - 64 * 1024, 16 * 1024},
      {1, CAIL_OK, 63 * kPostMb, 512 * 1024},
      {2, CAIL_ERR_FAILED, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& k : cases) {
    CAIL_RESERVED_REGION r{k.index, 0, 0};
    EXPECT_EQ(ulCAILGetReservedFbRegion(b.a.context(), &r), k.result) << k.index;
    EXPECT_EQ(r.ulStart, k.start) << k.index;
    EXPECT_EQ(r.ulSize, k.size) << k.index;
  }
  EXPECT_EQ(ulCAILGetReservedFbRegion(b.a.context(), nullptr), CAIL_ERR_INVALID_CONTEXT);
}

TEST(CailRomData, RegionWithoutListAndShortPllBlock) {
  // No region listed, memory equal to the aperture: the last 4 KB.
  {
    Board b("zel-s1", 64);
    ASSERT_EQ(b.Post(), CAIL_OK);
    CAIL_RESERVED_REGION r{0, 0, 0};
    EXPECT_EQ(ulCAILGetReservedFbRegion(b.a.context(), &r), CAIL_OK);
    EXPECT_EQ(r.ulStart, 64 * kPostMb - 4096);
    EXPECT_EQ(r.ulSize, 4096u);
  }
  // A PLL information block shorter than its clock word takes the family's default.
  struct Case {
    ULONG family, word;
  } cases[] = {{25, 35000}, {6, 35000}, {49, 50000}, {42, 40000}};
  for (const Case& k : cases) {
    Board b("zel-s1", 32);
    std::vector<UCHAR>& rom = b.a.rom;
    const ULONG header = rom[0x48] | rom[0x49] << 8;
    const ULONG info = rom[header + 48] | rom[header + 49] << 8;
    rom[info + 1] = 100;
    b.c()->ulFamily = k.family;
    ASSERT_EQ(cail::ReadRomData(b.c()), CAIL_OK);
    EXPECT_EQ(b.c()->ulRomClockWord, k.word) << k.family;
  }
}

// The feature byte (byte 1 of the memory configuration record) clears capability word 0 bit 2 by its
// bit 0 only under a ROM header of revision 8 or above; the record's own version byte does not decide it.
TEST(CailRomData, FeatureByteFollowsTheHeaderRevision) {
  struct Case {
    UCHAR header_revision, record_version;
    bool cleared;
  } cases[] = {{8, 1, true}, {9, 0, true}, {7, 9, false}, {1, 8, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << int(k.header_revision) << " " << int(k.record_version));
    Board b("zel-s1", 32);
    std::vector<UCHAR>& rom = b.a.rom;
    const ULONG header = rom[0x48] | rom[0x49] << 8;
    const ULONG record = ULONG(rom.size()) - 64;
    rom[header] = k.header_revision;
    rom[record] = k.record_version;
    rom[record + 1] = 0;  // bit 0 clear, no feature bits
    rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
    b.c()->aulCaps[0] |= cail::Bit(2);
    ASSERT_EQ(cail::ReadRomData(b.c()), CAIL_OK);
    EXPECT_EQ((b.c()->aulCaps[0] & cail::Bit(2)) == 0, k.cleared);
  }
}

TEST(CailRomData, CommandTableDataAndClockRecord) {
  Board b("zel-v2", 128);
  const sim::hw::ChipPreset& p = *sim::hw::FindPreset("zel-v2");
  EXPECT_EQ(b.P(CAIL_PARAM_DEFAULT_ENGINE_CLOCK), p.engine_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_DEFAULT_MEMORY_CLOCK), p.memory_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_REFERENCE_CLOCK), p.reference_clock);
  EXPECT_EQ(b.P(CAIL_PARAM_MAX_ENGINE_PLL_OUTPUT), 40000u);
  auto* k = reinterpret_cast<CAIL_CLOCK_CONTROL*>(ulCAILGetParameter(b.a.context(), CAIL_PARAM_CLOCK_CONTROL));
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->ulSize, CAIL_CLOCK_CONTROL_SIZE);
  EXPECT_EQ(k->pvContext, b.a.context());
  EXPECT_EQ(k->ulDeviceId, p.device_id);
  EXPECT_EQ(k->ulFamily, p.family);
  EXPECT_EQ(k->pvRegisterBase, const_cast<ULONG*>(b.a.registers));

  // Clock information by family and by whether the PLL 10 value is known.
  const ULONG id = ULONG(p.device_id) << 16 | (b.a.chip.read_register(960) & 0xFFFF);
  constexpr ULONG L = 0x77777777;  // left as the caller had it
  struct Case {
    ULONG family, pll10;
    CAIL_CLOCK_INFO expect;
  } cases[] = {
      {46, 0x1234, {2, 0x8000003F, {0xA0002, 960, L}, {0x1234, id, L}}},
      {47, 0x1234, {1, 0x8000003F, {0xA0002, L, L}, {0x1234, L, L}}},
      {52, 0x1234, {1, L, {960, L, L}, {id, L, L}}},
      {44, 0, {1, L, {960, L, L}, {id, L, L}}},
      {7, 0, {0, L, {L, L, L}, {L, L, L}}},
      {7, 0x1234, {L, L, {L, L, L}, {L, L, L}}},
  };
  for (const Case& c : cases) {
    k->ulFamily = c.family;
    k->ulPll10 = c.pll10;
    CAIL_CLOCK_INFO info;
    std::memset(&info, 0x77, sizeof info);
    vCAILGetClockInfo(k, &info);
    EXPECT_EQ(std::memcmp(&info, &c.expect, sizeof info), 0) << "family " << c.family << " PLL 10 " << c.pll10;
  }
}

TEST(CailRomData, LegacyClockTableKeepsPll10_13_18) {
  sim::hw::RomRecipe image;
  using namespace sim::hw::rom::init;
  image.init.pll_table = Cat({PllWrite(10, 0xA0A0), PllWrite(13, 0x1313), PllWrite(18, 0x1818), PllOp(0)});
  Board b("zel-d2", 64, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-d2"), image); });
  b.c()->ulFamily = 46;
  ASSERT_EQ(b.Post(), CAIL_OK);
  const CAIL_CLOCK_CONTROL& k = *cail::ClockControl(b.c());
  EXPECT_EQ(k.ulPll10, 0xA0A0u);
  EXPECT_EQ(k.ulPll10Rom, 0xA0A0u);
  EXPECT_EQ(k.ulPll13Rom, 0x1313u);
  EXPECT_EQ(k.ulPll18, 0x1818u);
  EXPECT_EQ(b.a.chip.pll(13), 0x1313u);  // executed: neither init was skipped
  EXPECT_EQ(k.ulFlags & 3, 0u);
}

TEST(CailRomTables, RequestsOfTheMiniport) {
  sim::hw::RomRecipe image;
  image.kind = sim::hw::RomKind::CommandTable;
  image.command_tables[10] = sim::hw::AssembleCommandTable("move reg:300, param:1\ncall 11\nend\n", 0, 8);
  image.command_tables[11] = sim::hw::AssembleCommandTable("move reg:301, param:0\nmove param:0, imm:7\nend\n", 0, 4);
  image.command_tables[12] = sim::hw::AssembleCommandTable("div param:0, imm:0\nend\n", 0, 4);
  auto revision3 = sim::hw::AssembleCommandTable("end\n");
  revision3[2] = 3;
  image.command_tables[13] = revision3;
  Board b("zel-v2", 128, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-v2"), image); });
  const auto held = b.a.blocks;

  struct Case {
    ULONG index, result;
  } cases[] = {{10, CAIL_OK}, {12, CAIL_ERR_FAILED}, {13, CAIL_ERR_ROM_TABLE_REVISION},
               {14, CAIL_ERR_FAILED}, {0x30A, CAIL_OK} /* the low byte selects the table */,
               {0x30D, CAIL_ERR_ROM_TABLE_REVISION}, {200, CAIL_ERR_FAILED}};
  for (const Case& k : cases) {
    ULONG space[2] = {5, 0x1234};
    CAIL_ROM_TABLE_REQUEST r{CAIL_ROM_TABLE_REQUEST_SIZE, k.index, space, 0, sizeof space};
    b.a.chip.poke(300, 0);
    EXPECT_EQ(ulCAILExecuteRomTable(b.a.context(), &r), k.result) << k.index;
    if (k.result == CAIL_OK) {
      EXPECT_EQ(b.a.chip.peek(300), 0x1234u);
      EXPECT_EQ(b.a.chip.peek(301), 0u) << "the nested table's parameters lie behind the caller's";
      EXPECT_EQ(space[0], 5u);
    }
  }
  EXPECT_EQ(b.a.blocks, held);

  CAIL_ROM_TABLE_REQUEST r{CAIL_ROM_TABLE_REQUEST_SIZE, 10, nullptr, 0xAAAA, 0};
  EXPECT_EQ(ulCAILGetRomTableRevision(b.a.context(), &r), CAIL_OK);
  EXPECT_EQ(r.ulRevision, 0x10001u);
  r.ulTableIndex = 13;
  r.ulRevision = 0xAAAA;
  EXPECT_EQ(ulCAILGetRomTableRevision(b.a.context(), &r), CAIL_ERR_ROM_TABLE_REVISION);
  EXPECT_EQ(r.ulRevision, 0xAAAAu);
  r.ulTableIndex = 10;
  r.ulSize = 15;
  EXPECT_EQ(ulCAILExecuteRomTable(b.a.context(), &r), CAIL_ERR_INVALID_SIZE);
  r.ulSize = CAIL_ROM_TABLE_REQUEST_SIZE;
  r.ulParameterBytes = 8;
  EXPECT_EQ(ulCAILExecuteRomTable(b.a.context(), &r), CAIL_ERR_INVALID_CONTEXT) << "parameters without a block";
}

// A table declares how many parameter bytes it works on; the request says how many the caller's block
// holds. A table that declares more than the block is refused before it runs: nothing around the block
// is read or written.
TEST(CailRomTables, ATableNeverWorksPastTheCallersBlock) {
  sim::hw::RomRecipe image;
  image.kind = sim::hw::RomKind::CommandTable;
  // Declares 124 bytes and writes its last dword.
  image.command_tables[20] = sim::hw::AssembleCommandTable("move reg:300, param:1\nmove param:30, imm:0xBAD\nend\n", 0, 0x7C);
  image.command_tables[21] = sim::hw::AssembleCommandTable("move reg:301, param:1\nmove param:1, imm:0x600D\nend\n", 0, 8);
  Board b("zel-v2", 128, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-v2"), image); });
  struct Case {
    ULONG index, block_bytes, result;
    ULONG after;  // the block's second dword afterwards
  } cases[] = {
      {20, 8, CAIL_ERR_INVALID_SIZE, 0x1234},  // 124 declared, 8 held
      {20, 123, CAIL_ERR_INVALID_SIZE, 0x1234},
      {21, 8, CAIL_OK, 0x600D},
      {21, 4, CAIL_ERR_INVALID_SIZE, 0x1234},
      {21, 0, CAIL_ERR_INVALID_SIZE, 0x1234},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "table " << k.index << ", block of " << k.block_bytes);
    std::vector<ULONG> guard(64, 0xA5A5A5A5);  // the block is the two dwords at [8], guarded around
    guard[8] = 5, guard[9] = 0x1234;
    b.a.chip.poke(300, 0), b.a.chip.poke(301, 0);
    CAIL_ROM_TABLE_REQUEST r{CAIL_ROM_TABLE_REQUEST_SIZE, k.index, &guard[8], 0, k.block_bytes};
    EXPECT_EQ(ulCAILExecuteRomTable(b.a.context(), &r), k.result);
    EXPECT_EQ(guard[9], k.after);
    for (std::size_t i = 0; i < guard.size(); ++i) {
      if (i != 8 && i != 9) {
        EXPECT_EQ(guard[i], 0xA5A5A5A5u) << "dword " << i << " beside the block";
      }
    }
    if (k.result != CAIL_OK) {
      EXPECT_EQ(b.a.chip.peek(300) | b.a.chip.peek(301), 0u) << "a refused table ran";
    }
  }
}

TEST(CailDescriptions, BoardAndAdapterTexts) {
  struct Case {
    const char* chip;
    std::uint32_t memory_mb;
    ULONG type;
    ULONG result;
    const char* text;
  } cases[] = {
      {"zel-d2", 64, CAIL_STRING_BOARD, CAIL_OK, "ZEL Q9 D2 64MB Board"},
      {"zel-d2", 128, CAIL_STRING_BOARD, CAIL_OK, "ZEL Q9 D2 Board"},
      {"zel-p2", 128, CAIL_STRING_BOARD, CAIL_ERR_NOT_AVAILABLE, ""},
      {"zel-d2", 64, CAIL_STRING_ADAPTER | 0x1000, CAIL_OK, "ZEL Q9 D2 AGP (0x5A21)"},
      {"zel-d2", 64, CAIL_STRING_ADAPTER, CAIL_OK, "ZEL Q9 D2 AGP (0x5A29) Secondary"},
      {"zel-p2", 128, CAIL_STRING_ADAPTER | 0x1000, CAIL_OK, "ZEL Q9 P2 Mobility (0x5C61)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Board b(k.chip, k.memory_mb);
    ASSERT_EQ(b.Post(), CAIL_OK);
    char text[128] = {};
    ULONG size = sizeof text;
    EXPECT_EQ(ulCAILQueryString(b.a.context(), text, &size, k.type | CAIL_STRING_ANSI), k.result);
    EXPECT_STREQ(text, k.text);
    if (k.result != CAIL_OK) {
      EXPECT_EQ(size, 0u);
    }
  }
}

TEST(CailDescriptions, AgpMarkAndRoom) {
  Board b("zel-d2", 64);
  char text[104];
  b.c()->aulCaps[2] &= ~cail::Bit(10);
  EXPECT_EQ(cail::QueryDescription(b.c(), CAIL_STRING_ADAPTER, text, sizeof text), CAIL_OK);
  EXPECT_STREQ(text, "ZEL Q9 D2 (0x5A29) Secondary");
  EXPECT_EQ(cail::QueryDescription(b.c(), CAIL_STRING_ADAPTER, text, 100), CAIL_ERR_INVALID_SIZE);
}

TEST(CailNorthBridge, HostFindings) {
  struct Case {
    const char* what;
    std::uint16_t vendor, device;
    std::uint8_t host_rates;
    bool host_fast_write;
    ULONG caps0_rates;       // word 0 bits 24-27 after the step
    bool fast_write;         // word 2 bit 29
    bool agp_write;          // word 1 bit 11
    bool second_bit2;
  } cases[] = {
      {"common rates of an AGP 2 host", 0x8086, 0x2570, 0x3, true, 0x3000000, true, true, false},
      {"fast write needs the host's support", 0x8086, 0x2570, 0x7, false, 0x7000000, false, true, false},
      {"a host that clears fast write", 0x8086, 0x2500, 0x7, true, 0x7000000, false, true, false},
      {"a host without AGP write", 0x1106, 0x0305, 0x7, true, 0x7000000, false, false, true},
      {"any other host clears fast write", 0x1234, 0x5678, 0x7, true, 0x7000000, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::hw::RigDesc rig = Rig("zel-d2", 64);
    rig.host.vendor = k.vendor, rig.host.device = k.device;
    rig.host.agp.rates = k.host_rates;
    rig.host.agp.fast_write = k.host_fast_write;
    Machine m(rig);
    Adapter a(m, 0);
    a.Start();
    const ULONG* caps = a.c().aulCaps;
    // AGP in use (the miniport enables it), every rate, fast write and AGP write before the step.
    a.c().aulCaps[0] |= 0xF000000 | cail::Bit(1), a.c().aulCaps[2] |= cail::Bit(29), a.c().aulCaps[1] |= cail::Bit(11);
    ASSERT_EQ(cail::NorthBridgeStep(&a.c()), CAIL_OK);
    EXPECT_EQ(caps[0] & 0xF000000, k.caps0_rates);
    EXPECT_EQ(bool(caps[2] & cail::Bit(29)), k.fast_write);
    EXPECT_EQ(bool(caps[1] & cail::Bit(11)), k.agp_write);
    EXPECT_EQ(bool(a.c().ulSecond & cail::kSecondHostBit2), k.second_bit2);
  }
}

TEST(CailNorthBridge, HostAgpModeAndCalibrationFix) {
  struct Case {
    const char* what;
    std::uint16_t vendor, device;
    std::uint8_t version;  // the host's AGP version
    int af;                // host configuration byte 0xAF, -1 to leave it
    bool mode;             // word 4 bit 15
    bool calibration;      // word 4 bit 6
  } cases[] = {
      {"a 1106 host with 0xAF bit 6 clear takes the host mode", 0x1106, 0x3189, 2, 0x00, true, false},
      {"bit 6 set leaves it off", 0x1106, 0x3189, 2, 0x40, false, false},
      {"an 8086 host in AGP 3 mode keeps the calibration fix", 0x8086, 0x2570, 3, -1, false, true},
      {"an 8086 host in AGP 2 mode drops it", 0x8086, 0x2570, 2, -1, false, false},
      {"our own integrated host takes the host mode", cail::kChipMakerVendor, 0x7E10, 2, -1, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sim::hw::RigDesc rig = Rig("zel-v2", 64);
    rig.host.vendor = k.vendor, rig.host.device = k.device;
    rig.host.agp.version = k.version;
    Machine m(rig);
    if (k.af >= 0) m.pc().host().poke8(0xAF, std::uint8_t(k.af));
    Adapter a(m, 0);
    a.Start();
    a.c().aulCaps[0] |= cail::Bit(1);
    a.c().aulCaps[4] |= cail::Bit(6);
    ASSERT_EQ(cail::NorthBridgeStep(&a.c()), CAIL_OK);
    EXPECT_EQ(bool(a.c().aulCaps[4] & cail::Bit(15)), k.mode);
    EXPECT_EQ(bool(a.c().aulCaps[4] & cail::Bit(6)), k.calibration);
  }
}

TEST(CailMemoryTables, TablesBehindRegisterTable2RunAroundTheSizing) {
  sim::hw::RomRecipe image;
  using namespace sim::hw::rom::init;
  image.init.register_table2 = Cat({Write(40, 1), End(), Write(41, 2), End(), Write(42, 3), End()});
  Board b("zel-d2", 64, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-d2"), image); });
  cail::MEMORY_TABLES t{};
  ASSERT_EQ(cail::FindMemoryTables(b.c(), &t), CAIL_OK);
  const ULONG table2 = cail::LegacyHeaderWord(b.c(), cail::hdr::kRegisterTable2);
  EXPECT_EQ(t.ulFirstTable, table2 + 8);
  EXPECT_EQ(t.ulSecondTable, table2 + 16);
  EXPECT_EQ(t.ulStrapTable, 0u);
  b.a.chip.clear_access_log();
  ASSERT_EQ(b.Post(), CAIL_OK);
  // Table 2, then the second memory table before the sizing (register 80), the first one after it.
  std::vector<std::uint32_t> order;
  for (auto w : Writes(b.a.chip))
    if (w.first == 40 || w.first == 41 || w.first == 42 || (w.first == 80 && (order.empty() || order.back() != 80)))
      order.push_back(w.first);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order.front(), 40u);
  EXPECT_EQ(order[1], 42u);
  EXPECT_EQ(order.back(), 41u);
  EXPECT_NE(std::find(order.begin(), order.end(), 80u), order.end());

  // A memory configuration record names the tables itself.
  std::vector<UCHAR>& rom = b.a.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  const ULONG record = ULONG(rom.size()) - 64;
  const UCHAR r[] = {1, 0, 9, 0x34, 0x12, 0x78, 0x56, 0, 0};
  std::copy(std::begin(r), std::end(r), rom.begin() + record);
  rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
  ASSERT_EQ(cail::FindMemoryTables(b.c(), &t), CAIL_OK);
  EXPECT_EQ(t.ulFirstTable, 0x1234u);
  EXPECT_EQ(t.ulSecondTable, 0x5678u);
}

// The dual-channel sizing with a fixed memory configuration runs the timing block for the record's
// register-80 value and again for the combined channels.
TEST(CailSizing, DualChannelFixedConfigurationRunsTheTimingBlockTwice) {
  sim::hw::RomRecipe image;
  image.timing_block = {1, 0x21, 0x34, 0x12, 0x22, 0x78, 0x56, 0xFF};  // two register-86 writes
  Board b("zel-d2", 64, 0, [&](Adapter& a) { a.rom = sim::hw::BuildRom(*sim::hw::FindPreset("zel-d2"), image); });
  cail::CAIL_CONTEXT* c = b.c();
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
  const cail::TIMING_BLOCK block = cail::FindTimingBlock(c);
  ASSERT_TRUE(block.bLoaded);
  auto writes86 = [&] {
    unsigned n = 0;
    for (auto w : Writes(b.a.chip)) n += w.first == 86;
    return n;
  };
  b.a.chip.clear_access_log();
  ASSERT_EQ(cail::RunTimingBlock(c, block), CAIL_OK);
  const unsigned once = writes86();
  ASSERT_GT(once, 0u);

  std::vector<UCHAR>& rom = b.a.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  const ULONG record = ULONG(rom.size()) - 64, fixed = record + 16;
  const UCHAR r[] = {1, 0, 9, 0, 0, 0, 0, UCHAR(fixed), UCHAR(fixed >> 8)};
  std::copy(std::begin(r), std::end(r), rom.begin() + record);
  const UCHAR f[] = {0x00, 0x01, 0, 0, 0, 64, 0};  // register 80 value 1 (both channels), 64 MB
  std::copy(std::begin(f), std::end(f), rom.begin() + fixed);
  rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
  b.a.chip.clear_access_log();
  ASSERT_EQ(cail::SizeDualChannel(c), CAIL_OK);
  EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), 64 * kPostMb);
  EXPECT_EQ(writes86(), 2 * once);
}

// A fixed memory configuration of the four-channel sizing gives its size in MB as a u16: one of 4 GB or
// more does not fit the 32-bit size and is not used; the sizing goes on as without the record.
TEST(CailSizing, FourChannelFixedSizePastFourGigabytesIsNotUsed) {
  auto size = [](ULONG fixed_mb) {
    Board b("zel-d2", 128);
    if (fixed_mb) {
      std::vector<UCHAR>& rom = b.a.rom;
      const ULONG header = rom[0x48] | rom[0x49] << 8;
      const ULONG record = ULONG(rom.size()) - 64, fixed = record + 16;
      const UCHAR r[] = {1, 0, 9, 0, 0, 0, 0, UCHAR(fixed), UCHAR(fixed >> 8)};
      std::copy(std::begin(r), std::end(r), rom.begin() + record);
      const UCHAR f[] = {0x00, 0, 0, 0, 0, UCHAR(fixed_mb), UCHAR(fixed_mb >> 8)};  // layout 0: one channel
      std::copy(std::begin(f), std::end(f), rom.begin() + fixed);
      rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
    }
    cail::CAIL_CONTEXT* c = b.c();
    c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
    EXPECT_EQ(cail::SizeFourChannel(c), CAIL_OK) << fixed_mb;
    return b.P(CAIL_PARAM_MEMORY_SIZE);
  };
  EXPECT_EQ(size(64), 64 * kPostMb);  // a fixed size that fits is used as it stands
  const ULONG without = size(0);
  for (ULONG mb : {4096u, 4097u, 0xFFFFu}) EXPECT_EQ(size(mb), without) << mb;
}

// A four-channel size list whose first count is 0 ends the sizing with the size as it was; the display
// requests held for the sizing get their memory back (registers 20 and 254 as before, register 94 bit 9)
// rather than being left stopped.
TEST(CailSizing, FourChannelFirstCountOfZeroKeepsTheSizeAndReleasesTheDisplays) {
  Board b("zel-d2", 128);
  std::vector<UCHAR>& rom = b.a.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  const ULONG list = rom[header + 72] | rom[header + 73] << 8;
  ASSERT_GT(list, 2u);
  ASSERT_LT(list, rom.size());
  rom[list] = 0;  // the first entry's count
  cail::CAIL_CONTEXT* c = b.c();
  c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
  c->aParam[CAIL_PARAM_MEMORY_SIZE] = 0x12345678;
  b.a.chip.poke(20, 0x00010005);
  b.a.chip.poke(254, 0x00010009);
  const std::uint32_t r20 = b.a.chip.peek(20), r254 = b.a.chip.peek(254);
  b.a.chip.poke(94, cail::Bit(8));
  ASSERT_EQ(cail::SizeFourChannel(c), CAIL_OK);
  EXPECT_EQ(b.P(CAIL_PARAM_MEMORY_SIZE), 0x12345678u);
  EXPECT_EQ(b.a.chip.peek(20), r20);
  EXPECT_EQ(b.a.chip.peek(254), r254);
  EXPECT_EQ(b.a.chip.peek(94) & (cail::Bit(8) | cail::Bit(9)), cail::Bit(9));
  EXPECT_FALSE(c->ulStateFlags & cail::kStateMemorySized);
}

// The strap lookup of the dual-channel sizing multiplies the list entry's count by the list's multiplier:
// an entry whose size comes past 2 GB (the bound of the probing sizing) is passed over like a missing
// one instead of giving a size cut to 32 bits.
TEST(CailSizing, StrapEntryPastTwoGigabytesIsPassedOver) {
  auto size = [](UCHAR multiplier, UCHAR count) {
    Board b("zel-d2", 128);
    std::vector<UCHAR>& rom = b.a.rom;
    const ULONG header = rom[0x48] | rom[0x49] << 8;
    const ULONG list = ULONG(rom.size()) - 64;
    const UCHAR l[] = {multiplier, 0, count, 0x29, 0, 0};  // multiplier, revision, {count, strap 0x29}, end
    std::copy(std::begin(l), std::end(l), rom.begin() + list - 2);
    rom[header + 72] = UCHAR(list), rom[header + 73] = UCHAR(list >> 8);
    cail::CAIL_CONTEXT* c = b.c();
    c->aulFbLayout[0] = 0, c->aulFbLayout[1] = 1;
    c->ulDisable |= cail::dis::kMemInit;
    b.a.chip.poke(80, 0x29002900);  // both channels' straps 0x29, channel A alone
    EXPECT_EQ(cail::SizeDualChannel(c), CAIL_OK);
    return b.P(CAIL_PARAM_MEMORY_SIZE);
  };
  EXPECT_EQ(size(1, 32), 32 * kPostMb);  // the entry is used as it stands
  const ULONG without = size(1, 0);  // no entry
  EXPECT_EQ(size(255, 20), without);  // 5100 MB
  EXPECT_EQ(size(64, 64), without);   // exactly 4 GB
}

TEST(CailMemoryTables, StrapSelectedTablesFollowTheStrapSense) {
  Board b("zel-d2", 64);
  std::vector<UCHAR>& rom = b.a.rom;
  const ULONG header = rom[0x48] | rom[0x49] << 8;
  // Record version 3 with strap tables for keys 18 and 20, each of four u16 entries by register 105 bits 6-7.
  const ULONG record = ULONG(rom.size()) - 96, t18 = record + 16, t20 = record + 24;
  const UCHAR r[] = {3, 0, 15, 0, 0, 0, 0, 0, 0, UCHAR(t18), UCHAR(t18 >> 8), UCHAR(t20), UCHAR(t20 >> 8)};
  std::copy(std::begin(r), std::end(r), rom.begin() + record);
  for (ULONG i = 0; i < 4; ++i) {
    rom[t18 + 2 * i] = UCHAR(0x10 + i), rom[t18 + 2 * i + 1] = 0x01;  // 0x0110 + i
    const ULONG block = record + 40 + 8 * i;                           // a format-1 block per strap
    rom[t20 + 2 * i] = UCHAR(block), rom[t20 + 2 * i + 1] = UCHAR(block >> 8);
    const UCHAR body[] = {0xFF, 1, UCHAR(0x20 + i), 0x22, 0x11, 0xFF};
    std::copy(std::begin(body), std::end(body), rom.begin() + block);
  }
  rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
  b.c()->aulCaps[3] |= cail::Bit(8);
  for (ULONG strap = 0; strap < 4; ++strap) {
    SCOPED_TRACE(strap);
    b.a.chip.poke(105, strap << 6);
    b.a.chip.poke(104, 0xC0);
    cail::MEMORY_TABLES t{};
    ASSERT_EQ(cail::FindMemoryTables(b.c(), &t), CAIL_OK);
    EXPECT_EQ(t.ulStrapTable, 0x0110 + strap);
    EXPECT_EQ(b.a.chip.peek(102) & 0xC0, 0xC0u);
    EXPECT_EQ(b.a.chip.peek(104) & 0xC0, 0u);
    const cail::TIMING_BLOCK block = cail::FindTimingBlock(b.c());
    EXPECT_TRUE(block.bLoaded);
    b.a.chip.poke(86, 0);
    ASSERT_EQ(cail::RunTimingBlock(b.c(), block), CAIL_OK);
    EXPECT_EQ(b.a.chip.peek(86), ((0x20 + strap) << 24) | 0x1122);
  }
}

}  // namespace
}  // namespace cail_test

// The library as the miniport's start drives it on booted rigs: the post's disable options, the custom
// clocks, the tuning's optional host-bridge byte, the board's memory without a post and with fewer
// channels across a standby and a recovery, and ROM tables the post has to get past.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hw/chip.h"
#include "hw/pc.h"
#include "hw/rom.h"
#include "mp_core.h"
#include "mp_registers.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using namespace sim::hw::rom::init;
using Registry = std::vector<std::pair<std::string, std::uint32_t>>;
constexpr ULONG kMb = 1u << 20;

// Registers and a PLL register the ROM tables of these tests write and nothing else touches.
constexpr std::uint32_t kTable1Mark = 1990, kTable2Mark = 1991, kExtendedMark = 1992, kBlockMark = 1993,
                        kPllTableMark = 1994;
constexpr std::uint8_t kPllMark = 60;

// The board on bus 1 owning VGA, with device-key values and a ROM recipe.
sim::hw::BoardDesc Board(const std::string& chip, Registry registry = {},
                         std::shared_ptr<const sim::hw::RomRecipe> recipe = nullptr, bool vga = true) {
  sim::hw::BoardDesc b = mp_test::Board(chip, 1, 0, vga);
  b.registry = std::move(registry);
  b.rom_recipe = std::move(recipe);
  return b;
}

// A machine with the board, the miniport started on it through the video port: find, then initialize.
// `before` touches the chip before the start; `view` changes what the video port shows the miniport.
struct Started {
  explicit Started(sim::hw::RigDesc rig, const std::function<void(sim::hw::Chip&)>& before = nullptr,
                   const std::function<void(mp_test::RigView&)>& view = nullptr) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    booted = std::make_unique<mp_test::Rig>(rig, sim::nt::vp::PortOptions{}, view);
    if (before) before(Chip());
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    found = adapter && adapter->find_status() == NO_ERROR;
    if (found) {
      ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
      initialized = port->initialize(adapter);
    }
  }
  explicit Started(const sim::hw::BoardDesc& board, const std::function<void(sim::hw::Chip&)>& before = nullptr,
                   const std::function<void(mp_test::RigView&)>& view = nullptr)
      : Started(OneBoard(board), before, view) {}
  ~Started() {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
  }
  static sim::hw::RigDesc OneBoard(const sim::hw::BoardDesc& board) {
    sim::hw::RigDesc rig;
    rig.boards.push_back(board);
    return rig;
  }
  sim::hw::Chip& Chip() { return booted->machine->pc().chip(0); }
  ULONG Param(ULONG index) { return ULONG(ulCAILGetParameter(ext->pCailContext, index)); }
  bool Wrote(std::uint32_t index) {
    bool wrote = false;
    Chip().visit_access_log([&](const sim::hw::RegisterAccess& a) {
      wrote = wrote || (a.write && a.via == sim::hw::RegisterAccess::Direct && a.index == index);
    });
    return wrote;
  }

  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  sim::nt::vp::Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  bool found = false, initialized = false;
};

// A legacy ROM whose register tables 1 and 2 and PLL table each leave a mark.
std::shared_ptr<sim::hw::RomRecipe> MarkedTables() {
  auto r = std::make_shared<sim::hw::RomRecipe>();
  r->init.register_table1 = Cat({Write(kTable1Mark, 0x11), End()});
  r->init.register_table2 = Cat({Write(kTable2Mark, 0x22), End()});
  r->init.pll_table = Cat({PllWrite(kPllMark, 0x600D), PllOp(0)});
  return r;
}

// Each disable option of the post skips what its name says and no more, alone or together, and the
// adapter starts with the memory its board carries: "DisableMemInit" takes the sizes from the straps and
// brings the register-table skip with it; "DisablePllInit" leaves the PLL table; "DisableFullAdapterInit"
// all of them. The register-table skip follows "DisableMemInit" at every post, so "DisableXRegisterInit"
// changes no table here (it makes the post refuse a chip whose PLLs already run, as "DisableMemInit" does).
TEST(CailStart, DisableOptionsSkipWhatTheyNameAndTheAdapterStarts) {
  struct Case {
    std::vector<const char*> options;
    bool tables, pll, probe;
  } cases[] = {
      {{}, true, true, true},
      {{"DisableMemInit"}, false, true, false},
      {{"DisablePllInit"}, true, false, true},
      {{"DisableXRegisterInit"}, true, true, true},
      {{"DisableFullAdapterInit"}, false, false, false},
      {{"DisableXRegisterInit", "DisableFullAdapterInit"}, false, false, false},
      {{"DisableXRegisterInit", "DisablePllInit"}, true, false, true},
      {{"DisableXRegisterInit", "DisableMemInit"}, false, true, false},
  };
  for (const char* chip : {"zel-s1", "zel-d2"}) {
    for (const Case& k : cases) {
      std::string what = chip;
      Registry values;
      for (const char* option : k.options) {
        values.push_back({option, 1});
        what += std::string(" ") + option;
      }
      SCOPED_TRACE(what);
      Started s(Board(chip, values, MarkedTables()));
      ASSERT_TRUE(s.found);
      ASSERT_TRUE(s.initialized) << "the post refused the option";
      const sim::hw::ChipPreset& p = s.Chip().preset();
      EXPECT_EQ(s.ext->ulMemorySize, p.default_memory_mb * kMb);
      EXPECT_EQ(s.Chip().peek(kTable1Mark), k.tables ? 0x11u : 0u);
      EXPECT_EQ(s.Chip().peek(kTable2Mark), k.tables ? 0x22u : 0u);
      EXPECT_EQ(s.Chip().pll(kPllMark), k.pll ? 0x600Du : 0u);
      // Sizing by test patterns holds the displays through the memory controller's register 94.
      EXPECT_EQ(s.Wrote(94), k.probe);
    }
  }
}

// "DisableMammasBoy" with "MCLK" and "XCLK" runs the PLL table again through its runner in the custom
// variant: the ROM's clock dividers held back, the memory PLL's range for the asked clock, register 81
// cleared; the PLL options keep the table from running at all; a table of register entries (revision 2)
// runs as the runner runs it.
TEST(CailStart, CustomClocksRunThePllTableThroughItsRunner) {
  const Registry clocks = {{"DisableMammasBoy", 1}, {"MCLK", 16600}, {"XCLK", 12000}};
  auto clockTable = std::make_shared<sim::hw::RomRecipe>();
  clockTable->init.pll_table = Cat({PllWrite(10, 0x00A0A0A0), PllWrite(12, 0x00003800), PllWrite(13, 0x00000302),
                                    PllWrite(18, 0x00000011), PllWrite(kPllMark, 0x600D), PllOp(0)});
  auto registerTable = std::make_shared<sim::hw::RomRecipe>();
  registerTable->init.pll_table_revision = 2;
  registerTable->init.pll_table = Cat({Write(kPllTableMark, 0x33), End()});
  struct Case {
    const char* what;
    std::shared_ptr<sim::hw::RomRecipe> rom;
    const char* option;
    bool rerun;
  } cases[] = {
      {"the custom clocks", clockTable, nullptr, true},
      {"with DisablePllInit", clockTable, "DisablePllInit", false},
      {"with DisableFullAdapterInit", clockTable, "DisableFullAdapterInit", false},
      {"a table of register entries", registerTable, nullptr, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Registry values = clocks;
    if (k.option) values.push_back({k.option, 1});
    sim::hw::BoardDesc board = Board("zel-s1", values, k.rom);
    // The table of register entries needs the PLL table runner at the first run too (word 4 bit 26).
    if (k.rom == registerTable) board.set_caps[4] = 1u << 26;
    Started s(board, [](sim::hw::Chip& chip) { chip.poke(81, 0x8181); });
    ASSERT_TRUE(s.found);
    ASSERT_TRUE(s.initialized);
    EXPECT_EQ(s.Chip().peek(81), k.rerun ? 0u : 0x8181u);
    if (k.rom == registerTable) {
      EXPECT_EQ(s.Chip().peek(kPllTableMark), 0x33u);
      continue;
    }
    EXPECT_EQ(s.Chip().pll(kPllMark), k.rerun ? 0x600Du : 0u);
    // The ROM's feedback dividers of PLL 10 are held back (written as 0); without the run the clocks stay
    // as the firmware left them.
    EXPECT_EQ(s.Chip().pll(10) == 0, k.rerun);
    EXPECT_EQ(s.Chip().pll(12) & 0x3800u, k.rerun ? 0x2000u : 0u) << "the low VCO range for 120 MHz";
  }
}

// "OptimalNB" is an optional tuning of the host bridge: on a host 8086:2570 whose memory hub cannot be
// found the byte is not applied and the adapter starts all the same; with the hub it is applied, through
// the hub's tuning word.
TEST(CailStart, AnOptionalHostBridgeByteNeverStopsTheAdapter) {
  for (bool hub : {false, true}) {
    SCOPED_TRACE(hub ? "with the hub" : "without the hub");
    sim::hw::BoardDesc board = Board("zel-v2", {{"OptimalNB", 1}});
    board.set_caps[4] = 1u << 27;  // the byte applies to this chip
    sim::hw::RigDesc rig = Started::OneBoard(board);
    rig.host.vendor = 0x8086, rig.host.device = 0x2570;
    rig.host.agp.version = 3, rig.host.agp.rates = 3;
    if (hub) rig.host.hub_device = 0x2576;
    Started s(rig, [&](sim::hw::Chip&) {});
    ASSERT_TRUE(s.found);
    EXPECT_TRUE(s.initialized);
    if (hub) {
      const std::uint8_t* w = s.booted->machine->pc().hub()->window();
      EXPECT_EQ(w[0x82B] & 0x40, 0x40) << "W bit 14 set";
      EXPECT_EQ(w[0x82C] & 0x01, 0x00) << "B bit 0 cleared";
    }
  }
}

// The notebook board keeps its memory size in register 62 from power-on: a start that skips the post
// ("DisableFullAdapterInit") sets its channels up from it and finds the 128 MB the board carries, as
// the first or another adapter, and the register still reads that size.
TEST(CailStart, WithoutAPostTheChannelSetupFindsTheBoardsMemory) {
  for (bool vga : {true, false}) {
    SCOPED_TRACE(vga ? "owns VGA" : "another adapter");
    Started s(Board("zel-p2", {{"DisableFullAdapterInit", 1}}, nullptr, vga));
    ASSERT_TRUE(s.found);
    ASSERT_TRUE(s.initialized);
    EXPECT_EQ(s.Param(CAIL_PARAM_MEMORY_SIZE), 128 * kMb);
    EXPECT_EQ(s.Param(CAIL_PARAM_MEMORY_WIDTH), 128u);
    EXPECT_EQ(s.ext->ulMemorySize, 128 * kMb);
    EXPECT_EQ(s.Chip().peek(62), 128 * kMb);
    EXPECT_EQ(ulMPReadMemorySize(s.ext), 128 * kMb);
  }
}

// "MemChannels" 1 on the two-channel boards, with either ROM kind: one channel, half the memory, and so
// again after a standby, a hibernation and a hang recovery, each of which posts the chip again. The recovery keeps
// the registers the library set: the board's ROM (command table 0, or the legacy ROM's register init
// table) sets its channel layout up again before the library chooses one channel.
TEST(CailStart, OneMemoryChannelStaysOneAcrossStandbyAndRecovery) {
  struct Case {
    const char* chip;
    sim::hw::RomKind rom;
  } cases[] = {
      {"zel-p2", sim::hw::RomKind::CommandTable},
      {"zel-p2", sim::hw::RomKind::Legacy},
      {"zel-d2", sim::hw::RomKind::Legacy},  // the dual-channel sizing of the legacy post
  };
  for (const Case& k : cases) {
    const sim::hw::RomKind rom = k.rom;
    SCOPED_TRACE(std::string(k.chip) + (rom == sim::hw::RomKind::Legacy ? " legacy ROM" : " command-table ROM"));
    sim::hw::BoardDesc board = Board(k.chip, {{"MemChannels", 1}});
    board.rom = rom;
    const ULONG half = sim::hw::FindPreset(k.chip)->default_memory_mb / 2 * kMb;
    Started s(board);
    ASSERT_TRUE(s.found);
    ASSERT_TRUE(s.initialized);
    auto expectOneChannel = [&](const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(s.Param(CAIL_PARAM_MEMORY_SIZE), half);
      EXPECT_EQ(s.Param(CAIL_PARAM_MEMORY_WIDTH), 64u);
      EXPECT_EQ(s.Chip().peek(80) & 7, 0u);
      EXPECT_EQ(s.Chip().peek(62), half);
    };
    expectOneChannel("started");
    EXPECT_EQ(s.ext->ulMemorySize, half);
    for (VIDEO_POWER_STATE down : {VideoPowerStandBy, VideoPowerHibernate}) {
      ASSERT_EQ(s.port->set_power(s.adapter, DISPLAY_ADAPTER_HW_ID, down), NO_ERROR);
      ASSERT_EQ(s.port->set_power(s.adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
      expectOneChannel(down == VideoPowerStandBy ? "after a standby" : "after a hibernation");
    }
    ULONG returned = 0;
    ASSERT_EQ(s.port->device_io_control(s.adapter, IOCTL_MP_ENGINE_RECOVERY, nullptr, 0, nullptr, 0, &returned),
              NO_ERROR);
    expectOneChannel("after a recovery");
  }
}

// ROM tables the post has to get past: an extended-table entry of a kind without a length ends its
// table (and the block list it stands in) where the post goes on; a firmware table of an older, shorter
// revision gives the fields it holds.
TEST(CailStart, RomTablesThePostGetsPast) {
  for (std::uint8_t kind : {1, 3, 7}) {
    SCOPED_TRACE(int(kind));
    const Bytes undefined{0x00, std::uint8_t(kind << 5)};
    auto rom = std::make_shared<sim::hw::RomRecipe>();
    rom->init.extended_table =
        Cat({Bytes{0, 0, 0x50, 5}, ExtWrite(kExtendedMark, 1), undefined, ExtWrite(kExtendedMark, 2), ExtEnd()});
    rom->init.extended_blocks = Cat({Bytes{2, 0, 0, 2}, Bytes{0, 0, 0x50, 5, 0, 0x80}, ExtWrite(kBlockMark, 1),
                                     undefined, ExtEnd(), Bytes{0, 0, 0x50, 5, 0, 0x80}, ExtWrite(kBlockMark, 2),
                                     ExtEnd()});
    Started s(Board("zel-s1", {}, rom));
    ASSERT_TRUE(s.found);
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.Chip().peek(kExtendedMark), 1u);
    EXPECT_EQ(s.Chip().peek(kBlockMark), 1u);
  }
  {
    SCOPED_TRACE("a firmware table up to +72");
    const sim::hw::ChipPreset& p = *sim::hw::FindPreset("zel-v2");
    std::vector<std::uint8_t> body(72 - 4, 0);  // from +4 up to +72
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(body.data() + at - 4, &v, 4); };
    put32(8, p.engine_clock), put32(12, p.memory_clock), put32(24, 40000), put32(28, 20000);
    auto rom = std::make_shared<sim::hw::RomRecipe>();
    rom->data_tables[4] = sim::hw::CommonTable(1, 3, body);
    Started s(Board("zel-v2", {}, rom));
    ASSERT_TRUE(s.found);
    EXPECT_TRUE(s.initialized);
    EXPECT_EQ(s.Param(CAIL_PARAM_DEFAULT_ENGINE_CLOCK), p.engine_clock);
    EXPECT_EQ(s.Param(CAIL_PARAM_DEFAULT_MEMORY_CLOCK), p.memory_clock);
    EXPECT_EQ(s.Param(CAIL_PARAM_REFERENCE_CLOCK), 0u) << "past the table";
    EXPECT_TRUE(s.ext->aulCaps[0] & 0x4) << "no flags word: the second controller stays";
  }
}

// A firmware table too short to hold the default clocks gives no clocks to post with: the post does not
// run the ROM's table 0 with clocks of 0, and the start fails instead of leaving a chip without clocks.
TEST(CailStart, AFirmwareTableWithoutTheClocksPostsNothing) {
  auto rom = std::make_shared<sim::hw::RomRecipe>();
  rom->data_tables[4] = sim::hw::CommonTable(1, 1, std::vector<std::uint8_t>(8 - 4, 0));  // up to +8
  rom->command_tables[0] = sim::hw::AssembleCommandTable("move reg:1996, param:0\nend\n", 0, 8);
  Started s(Board("zel-v2", {}, rom), [](sim::hw::Chip& chip) { chip.poke(1996, 0x5A5A); });
  ASSERT_TRUE(s.found);
  EXPECT_FALSE(s.initialized);
  EXPECT_EQ(s.Chip().peek(1996), 0x5A5Au) << "table 0 did not run";
}

// A memory configuration record the ROM cuts short (its 9 bytes run past the image, the 7 that find the
// memory tables fit): the sizing ends with the failed read instead of probing on, so the post and the
// start fail, and the displays the sizing held get the memory back.
TEST(CailStart, AMemoryRecordCutShortEndsTheSizing) {
  const sim::nt::vp::PciLocation f0{1, 0, 0};
  Started s(Board("zel-d2"), [](sim::hw::Chip& chip) { chip.poke(254, 0x00010000); },
            [&](mp_test::RigView& v) {
              std::vector<UCHAR> rom = v.rom_image(f0);
              const std::size_t size = rom[2] * 512u, header = rom[0x48] | rom[0x49] << 8, record = size - 8;
              const UCHAR r[7] = {1, 0, 9, 0, 0, 0, 0};  // version 1, no tables, no fixed configuration
              std::copy(std::begin(r), std::end(r), rom.begin() + std::ptrdiff_t(record));
              rom[header + 94] = UCHAR(record), rom[header + 95] = UCHAR(record >> 8);
              v.roms[{f0.bus, f0.slot()}] = rom;
            });
  ASSERT_TRUE(s.found);
  EXPECT_FALSE(s.initialized);
  EXPECT_EQ(s.Chip().peek(254), 0x00010000u) << "the second display's memory access back";
  EXPECT_EQ(s.Chip().peek(94) & 0x300, 0x200u);
}

// "CPMaxFetchReadRequest" sets the command processor's fetch size (register 449 bits 18-19) at the soft
// reset of the start; a value above 2 is none and the default 2 holds.
TEST(CailStart, FetchSizeOptionTakesZeroToTwo) {
  struct Case {
    std::optional<std::uint32_t> value;
    std::uint32_t field;
  } cases[] = {{std::nullopt, 2}, {0, 0}, {1, 1}, {3, 2}, {0xFFFFFFFF, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value ? std::to_string(*k.value) : "absent");
    Registry values;
    if (k.value) values.push_back({"CPMaxFetchReadRequest", *k.value});
    Started s(Board("zel-d2", values));
    ASSERT_TRUE(s.initialized);
    EXPECT_EQ((s.Chip().peek(449) >> 18) & 3, k.field);
  }
}

// The objects' table requests name the table by the index's low byte, for the revision check too.
TEST(CailStart, TableRequestsTakeTheIndexLowByte) {
  auto rom = std::make_shared<sim::hw::RomRecipe>();
  rom->command_tables[10] = sim::hw::AssembleCommandTable("move reg:1995, imm:0x1A\nend\n", 0, 4);
  Started s(Board("zel-v2", {}, rom));
  ASSERT_TRUE(s.initialized);
  UCHAR parameters[MP_ROM_TABLE_PARAMETER_BYTES] = {};
  EXPECT_EQ(ulMPExecuteRomTable(MPHandleOf(s.ext), parameters, 0x10A), 0u);
  EXPECT_EQ(s.Chip().peek(1995), 0x1Au);
  EXPECT_EQ(ulMPExecuteRomTable(MPHandleOf(s.ext), parameters, 0x10B), 1u) << "no table 11";
}

}  // namespace

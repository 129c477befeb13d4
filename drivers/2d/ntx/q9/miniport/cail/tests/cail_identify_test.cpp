// Identification through the entry points on booted machines: early initialization on every chip
// preset, initialization with the revision row, the adapter probes, options and overrides, the bus
// scan, two adapters at once, the chip name, and the refusals of bad records.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <tuple>

#include "cail_fixture.h"
#include "hw/chip_asic_regs.h"
#include "hw/pc.h"
#include "hw/presets.h"
#include "hw/registers.h"

namespace cail_test {
namespace {

using sim::hw::ChipPresets;
using sim::hw::RigDesc;
using sim::machine::Machine;

// Reads the word from the context itself, so a test sees what the probes and options left there,
// not what a reply structure was given.
ULONG Cap(Adapter& a, unsigned word) { return a.c().aulCaps[word]; }

TEST(CailEarly, EveryPresetIsIdentifiedWithItsFamilyAndCapabilityWords) {
  for (const sim::hw::ChipPreset& p : ChipPresets()) {
    SCOPED_TRACE(std::string(p.name));
    // A new machine and adapter for each preset, so that no context or register state carries over
    // from the chip before.
    Machine m(OneBoard(std::string(p.name)));
    Adapter a(m, 0);
    CAIL_ASIC_INFO info{};
    info.ulSize = CAIL_ASIC_INFO_SIZE;
    // A marker in a field that early initialization does not fill: it would be lost if the reply
    // were cleared or copied as a whole.
    info.aulReserved104[0] = 0xABCD;
    ASSERT_EQ(a.EarlyInitialize(&info), CAIL_OK);
    EXPECT_EQ(info.ulChipFamily, p.family);
    for (unsigned w = 0; w < 8; ++w) {
      ULONG expected = p.caps[w];
      if (w == 5 && p.fb_aperture_mb > 0) expected &= ~(1u << 10);  // 32-bit frame-buffer BAR
      EXPECT_EQ(info.aulCaps[w], expected) << "word " << w;
    }
    EXPECT_EQ(info.ulSubsystemId, 0u);  // early initialization writes only the family and the words
    EXPECT_EQ(info.aulReserved104[0], 0xABCDu);
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_DEVICE_ID), p.device_id);
  }
}

// Early initialization and initialization look up the id differently. The alternate id is enough
// for the first to find family 42, but the second then fails with CAIL_ERR_INVALID_CONTEXT
// although the context itself is valid, so that code does not always mean a bad pointer or size.
TEST(CailEarly, SecondFunctionIsMatchedThroughTheAlternateIdButHasNoRevisionRow) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0, 1);
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  ASSERT_EQ(a.EarlyInitialize(&info), CAIL_OK);
  EXPECT_EQ(info.ulChipFamily, 42u);
  EXPECT_EQ(a.Initialize(), CAIL_ERR_INVALID_CONTEXT);  // the revision lookup takes plain ids only
}

// Two rows share device id 0x5A21: early initialization takes the first in table order (key 0x300),
// initialization the one with the highest key not above the chip revision 0x0202 (key 0).
TEST(CailEarly, FirstRowWinsEarlyAndTheRevisionRowReplacesIt) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0);
  ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  ASSERT_EQ(ulCAILQueryAsicInfo(a.context(), &info), CAIL_OK);
  EXPECT_EQ(info.ulRevisionKey, 0x300u);
  EXPECT_EQ(info.ulRevisionClass, 4u);
  // The record parameter is kept from before initialization because the call replaces it. The
  // final comparison shows that the context moved to another row, not merely that two fields of
  // the reply changed.
  const ULONG_PTR early = ulCAILGetParameter(a.context(), CAIL_PARAM_PCI_ID_RECORD);
  ASSERT_EQ(a.Initialize(), CAIL_OK);
  ASSERT_EQ(ulCAILQueryAsicInfo(a.context(), &info), CAIL_OK);
  EXPECT_EQ(info.ulRevisionKey, 0u);
  EXPECT_EQ(info.ulRevisionClass, 0u);
  EXPECT_NE(ulCAILGetParameter(a.context(), CAIL_PARAM_PCI_ID_RECORD), early);
}

TEST(CailEarly, BadRecordsAreRefusedBeforeAnythingChanges) {
  Machine m(OneBoard("zel-s1"));
  Adapter a(m, 0);
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  // The size is altered in a copy. The adapter's own callbacks record stays whole for the last
  // check of this test.
  MP_CAIL_CALLBACKS cb = a.callbacks;
  // The snapshot covers the whole context as it stands before the first call, so a write to any
  // byte of it by a refused call shows in the comparison.
  std::vector<UCHAR> before(a.c().ulSize);
  std::memcpy(before.data(), a.context(), before.size());
  // Each case spoils one argument and leaves the others good, so the result can be put down to
  // that argument. Missing pointers give 5 and short sizes give 2. The reply must hold at least
  // CAIL_ASIC_INFO_FILLED bytes, which is 104: one byte less is refused.
  struct Case {
    const char* what;
    PVOID context;
    CAIL_ASIC_INFO* info;
    MP_CAIL_CALLBACKS* callbacks;
    ULONG info_size, callbacks_size, result;
  } cases[] = {
      {"null reply", a.context(), nullptr, &cb, CAIL_ASIC_INFO_SIZE, MP_CAIL_CALLBACKS_SIZE, 5},
      {"null callbacks", a.context(), &info, nullptr, CAIL_ASIC_INFO_SIZE, MP_CAIL_CALLBACKS_SIZE, 5},
      {"null context", nullptr, &info, &cb, CAIL_ASIC_INFO_SIZE, MP_CAIL_CALLBACKS_SIZE, 5},
      {"short callbacks", a.context(), &info, &cb, CAIL_ASIC_INFO_SIZE, MP_CAIL_CALLBACKS_SIZE - 4, 2},
      {"reply of 4 bytes", a.context(), &info, &cb, 4, MP_CAIL_CALLBACKS_SIZE, 2},
      {"reply of 103 bytes", a.context(), &info, &cb, CAIL_ASIC_INFO_FILLED - 1, MP_CAIL_CALLBACKS_SIZE, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    info.ulSize = k.info_size;
    cb.ulSize = k.callbacks_size;
    EXPECT_EQ(ulCAILEarlyInitialize(k.context, k.info, k.callbacks), k.result);
    // Compares the adapter's context, not the case's, because one case passes a null context.
    EXPECT_EQ(std::memcmp(before.data(), a.context(), before.size()), 0);
    EXPECT_EQ(info.ulChipFamily, 0u);
  }
  // A context whose size was never written is not a context.
  a.c().ulSize = CAIL_CONTEXT_SIZE - 1;
  // The last case left 103 in this field. With the full size back, the context is the only thing
  // left to refuse.
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  EXPECT_EQ(ulCAILEarlyInitialize(a.context(), &info, &a.callbacks), 5u);
}

TEST(CailEarly, UnknownDeviceIdFindsNoRow) {
  Machine m(OneBoard("zel-s1"));
  Adapter a(m, 0);
  // The row is looked up by the id in the callbacks record. The simulated chip keeps its own id,
  // yet no row is found.
  a.callbacks.ulDeviceId = 0x1234;
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  EXPECT_EQ(a.EarlyInitialize(&info), CAIL_ERR_FAILED);
  EXPECT_EQ(info.ulChipFamily, 0u);
}


// ---- initialization ----

TEST(CailInitialize, TakesTheRowOfTheChipRevisionAndProbesTheAdapter) {
  // The command_table flag drives three expectations together: bit 0x10 of word 4, a ROM copy in
  // the context and a block from the allocator. The cap columns hold the bit as it appears in the
  // word, so they compare directly with the masked value.
  struct Case {
    const char* chip;
    ULONG revision, revision_class, family;
    bool command_table;
    ULONG cap0_bit8, cap1_bit10;
  } cases[] = {
      {"zel-s1", 0x0101, 1, 5, false, 0, 0},
      {"zel-d2", 0x0202, 0, 42, false, 0, 1u << 10},
      {"zel-v2", 0x0003, 1, 46, true, 0, 1u << 10},
      {"zel-p2", 0x0001, 1, 55, true, 1u << 8, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chip);
    Machine m(OneBoard(k.chip));
    Adapter a(m, 0);
    ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
    ASSERT_EQ(a.Initialize(), CAIL_OK);
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_CHIP_REVISION), k.revision);
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_REVISION_CLASS), k.revision_class);
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_SUBSYSTEM_ID), a.device_id);
    // The header offset is a 16-bit number stored low byte first at 0x48: bytes 34 12 there would
    // give 0x1234.
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_ROM_TABLE_OFFSET), ULONG(a.rom[0x48] | a.rom[0x49] << 8));
    CAIL_ASIC_INFO info{};
    info.ulSize = CAIL_ASIC_INFO_SIZE;
    ASSERT_EQ(ulCAILQueryAsicInfo(a.context(), &info), CAIL_OK);
    EXPECT_EQ(info.ulChipFamily, k.family);
    EXPECT_EQ(info.ulRevisionClass, k.revision_class);
    EXPECT_EQ(info.ulDeviceId, a.device_id);
    EXPECT_EQ(info.ulField52, 52u);
    EXPECT_EQ(info.aulCaps[4] & 0x10, k.command_table ? 0x10u : 0u);
    EXPECT_EQ(info.aulCaps[0] & (1u << 8), k.cap0_bit8);  // the PCI Express capability decides
    EXPECT_EQ(info.aulCaps[1] & (1u << 10), k.cap1_bit10);
    // A command-table ROM is copied whole into a block of the caller's allocator.
    const ULONG_PTR image = ulCAILGetParameter(a.context(), CAIL_PARAM_ROM_IMAGE);
    if (k.command_table) {
      ASSERT_NE(image, 0u);
      EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_ROM_SIZE), a.rom.size());
      EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(image), a.rom.data(), a.rom.size()), 0);
    } else {
      EXPECT_EQ(image, 0u);
      EXPECT_TRUE(a.blocks.empty());
    }
    // Both later steps run once per initialization. The count is 1 on each pass of the loop, so
    // the doubles' counters start over for each case.
    EXPECT_EQ(Later().north_bridge_calls, 1u);
    EXPECT_EQ(Later().rom_data_calls, 1u);
  }
}

// The chip revision is the PCI revision in the high byte and the chip code in the low byte: PCI
// revision 3 with code 2 gives 0x0302, which reaches the row of key 0x300 and so class 4. Code 0xC
// stands only with strap 3 or 10; with strap 5 it becomes 119, or 0x77, giving 0x0277.
TEST(CailInitialize, ChipRevisionFromRegister56TheStrapsAndThePciRevision) {
  struct Case {
    ULONG code, strap, pci_revision;
    ULONG revision, revision_class;
  } cases[] = {
      {2, 3, 2, 0x0202, 0},     // below the 0x300 row: the row of key 0
      {2, 3, 3, 0x0302, 4},     // a later board revision takes the 0x300 row
      {0xC, 3, 2, 0x020C, 0},   // code 0xC confirmed by strap 3
      {0xC, 10, 2, 0x020C, 0},  // and by strap 10
      {0xC, 5, 2, 0x0277, 0},   // any other strap: code 119
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << "code " << k.code << " strap " << k.strap << " pci " << k.pci_revision);
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    sim::hw::AsicStraps straps;
    straps.strap_field = k.strap;
    sim::hw::InstallAsicRegisters(a.chip, straps);
    // The code sits in bits 16 and up, so 0xC is written as 0xC0000. The write follows the strap
    // setup so that the code of the case stands whatever that setup put in the register.
    a.chip.poke(sim::hw::reg::kAsicRevision, k.code << 16);
    a.chip.function(0).poke8(sim::hw::pcicfg::kRevision, std::uint8_t(k.pci_revision));
    a.Start();
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_CHIP_REVISION), k.revision);
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_REVISION_CLASS), k.revision_class);
  }
}

TEST(CailInitialize, BadCallsAreRefusedAndChangeNothing) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0);
  ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
  // Taken after early initialization, so the refusals are checked against a context that already
  // holds a row and the results of the first probes.
  std::vector<UCHAR> before(CAIL_CONTEXT_SIZE);
  std::memcpy(before.data(), a.context(), before.size());
  // Early initialization may have touched registers. Emptying the log here makes an empty log
  // below mean that the refused calls reached no hardware.
  a.chip.clear_access_log();

  CAIL_INIT_PARAMS p = a.Params();
  // A wrong version gets the same code as a wrong size, so a caller cannot tell the two apart by
  // the result.
  p.ulVersion = 0x10000;
  EXPECT_EQ(ulCAILInitialize(a.context(), &p), CAIL_ERR_INVALID_SIZE);
  p = a.Params();
  p.ulSize = CAIL_INIT_PARAMS_SIZE - 1;
  EXPECT_EQ(ulCAILInitialize(a.context(), &p), CAIL_ERR_INVALID_SIZE);
  EXPECT_EQ(ulCAILInitialize(a.context(), nullptr), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(ulCAILInitialize(nullptr, &p), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(std::memcmp(before.data(), a.context(), before.size()), 0);
  // The record is checked before the options are read and before the chip is accessed.
  EXPECT_TRUE(a.dword_reads.empty());
  EXPECT_TRUE(a.chip.access_log().empty());

  a.c().ulSize = 1063;
  p = a.Params();
  EXPECT_EQ(ulCAILInitialize(a.context(), &p), CAIL_ERR_INVALID_CONTEXT);
  // The right size must be back, or the next call would be refused for the context and never reach
  // the successful run.
  a.c().ulSize = CAIL_CONTEXT_SIZE;

  ASSERT_EQ(a.Initialize(), CAIL_OK);
  // The successful run changed the context, so a new snapshot is needed before the repeated call.
  // That call must leave both the context and the chip alone.
  std::memcpy(before.data(), a.context(), before.size());
  a.chip.clear_access_log();
  EXPECT_EQ(a.Initialize(), CAIL_ERR_ALREADY_INITIALIZED);
  EXPECT_EQ(std::memcmp(before.data(), a.context(), before.size()), 0);
  EXPECT_TRUE(a.chip.access_log().empty());
}

// The steps run in a fixed order: the adapter probes, which take the ROM copy, then the north
// bridge, then the ROM data. A failure returns its code at once, so the ROM data step is not
// called.
TEST(CailInitialize, AStepOfALaterPartThatFailsEndsInitialization) {
  Machine m(OneBoard("zel-v2"));
  Adapter a(m, 0);
  ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
  Later().north_bridge = CAIL_ERR_FAILED;
  EXPECT_EQ(a.Initialize(), CAIL_ERR_FAILED);
  EXPECT_EQ(Later().rom_data_calls, 0u);
  // A second attempt keeps the ROM copy of the first instead of taking another.
  const unsigned taken = a.allocations;
  Later().north_bridge = CAIL_OK;
  // A failed run does not count as initialized: this call goes through, where one after a success
  // gets CAIL_ERR_ALREADY_INITIALIZED.
  EXPECT_EQ(a.Initialize(), CAIL_OK);
  EXPECT_EQ(a.allocations, taken);
  EXPECT_EQ(a.blocks.size(), 1u);
}

TEST(CailInitialize, RomHeaderOutsideTheImageFailsTheAdapterStep) {
  Machine m(OneBoard("zel-s1"));
  Adapter a(m, 0);
  ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
  const std::size_t beyond = a.rom.size() - 20;  // the 36 header bytes would run past the end
  // Stored low byte first. For an image of 0xC000 bytes the offset would be 0xBFEC, written as EC
  // BF, and 16 of the 36 header bytes would fall outside the image.
  a.rom[0x48] = UCHAR(beyond), a.rom[0x49] = UCHAR(beyond >> 8);
  EXPECT_EQ(a.Initialize(), CAIL_ERR_FAILED);
  // The adapter step comes first, so its failure keeps the north bridge step from being called.
  EXPECT_EQ(Later().north_bridge_calls, 0u);
}

TEST(CailInitialize, RomCopyFailuresFailTheStep) {
  // Pass 0 fails the allocation, so there is no block to return. Pass 1 allocates and then fails
  // while reading the image, so the block must be freed on the way out.
  for (int fault = 0; fault < 2; ++fault) {
    Machine m(OneBoard("zel-p2"));
    Adapter a(m, 0);
    ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
    if (fault == 0)
      a.fail_allocations = true;
    else
      a.rom_fail_from = 0x1000;  // the header reads, the whole image does not
    EXPECT_EQ(a.Initialize(), CAIL_ERR_FAILED) << fault;
    EXPECT_TRUE(a.blocks.empty()) << "the block of a failed copy is given back";
    // The context must not keep the address of the freed block. A retry reuses a ROM copy it finds
    // there.
    EXPECT_EQ(ulCAILGetParameter(a.context(), CAIL_PARAM_ROM_IMAGE), 0u);
  }
}

// ---- adapter probes ----

TEST(CailProbes, BusMasteringIsSwitchedOnAndTheBarDecidesWord5Bit10) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0);
  auto& f = a.chip.function(0);
  // Leaves memory decoding as the only command bit, so bus mastering found on later was switched
  // on by the driver.
  f.poke16(sim::hw::pcicfg::kCommand, sim::hw::pcicfg::kCmdMemory);
  // Bit 2 of a memory BAR marks it as 64-bit. With it set, bit 10 of word 5 stays; the presets
  // with a 32-bit frame-buffer BAR lose that bit.
  f.poke32(sim::hw::pcicfg::kBar0, f.peek32(sim::hw::pcicfg::kBar0) | 0x4);  // 64-bit decoding
  CAIL_ASIC_INFO info{};
  info.ulSize = CAIL_ASIC_INFO_SIZE;
  ASSERT_EQ(a.EarlyInitialize(&info), CAIL_OK);
  EXPECT_EQ(info.aulCaps[5] & (1u << 10), 1u << 10);
  ASSERT_EQ(a.Initialize(), CAIL_OK);
  EXPECT_TRUE(f.peek16(sim::hw::pcicfg::kCommand) & sim::hw::pcicfg::kCmdBusMaster);
  EXPECT_EQ(Cap(a, 5) & (1u << 10), 1u << 10);
  // Flag 0x20 is the one that the DisableDMA option sets. It stays clear here.
  EXPECT_EQ(a.c().Bus.ulBusFlags & 0x20, 0u);
}

// Two bits tell two things apart: bit 10 of word 2 says that the chip has the AGP capability and
// is set in both passes, while bit 1 of word 0 follows the enable bit. In 0x104, 0x100 is the
// enable bit and 0x4 the 4x rate.
TEST(CailProbes, AgpCapabilityAndItsEnableBit) {
  for (bool enabled : {false, true}) {
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    auto& f = a.chip.function(0);
    // AGP as the firmware left it: on (at 4x), or off.
    f.poke32(sim::hw::ChipFunction::kAgpCap + 8, enabled ? 0x104 : 0);
    a.Start();
    EXPECT_EQ(Cap(a, 2) & (1u << 10), 1u << 10);
    EXPECT_EQ(Cap(a, 0) & 0x2, enabled ? 0x2u : 0u) << enabled;
  }
}

// A capability list that ends in an AGP entry at the top of the configuration space: the entry's command
// dword would lie past the 256 bytes, so AGP counts as not enabled and nothing is read beyond the space.
TEST(CailProbes, AgpCapabilityAtTheTopOfTheSpaceIsNotEnabled) {
  // The command dword lies 8 bytes into the entry: from 0xF8 that is 0x100, the first byte past
  // the space, and from 0xFC it is 0x104. An 8-bit offset would wrap round to 0 or 4 and read an
  // unrelated register.
  for (UCHAR at : {UCHAR(0xF8), UCHAR(0xFC)}) {
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    auto& f = a.chip.function(0);
    f.poke32(sim::hw::ChipFunction::kAgpCap + 8, 0x100);  // the regular entry would say enabled
    // Moves the head of the list to the new entry, which has capability id 2 for AGP and a next
    // pointer of 0. The regular entry is thus no longer reached.
    f.poke8(0x34, at);
    f.poke8(at, 2);
    f.poke8(at + 1, 0);
    a.Start();
    EXPECT_EQ(Cap(a, 2) & (1u << 10), 1u << 10) << int(at);
    EXPECT_EQ(Cap(a, 0) & 0x2, 0u) << int(at);
  }
}

TEST(CailProbes, WorkstationStrapOnTheRevision0x80Board) {
  // The bit needs both conditions: the strap alone on revision 0x02, or revision 0x80 without the
  // strap, leaves it clear.
  struct Case {
    bool strap;
    UCHAR pci_revision;
    ULONG bit14;
  } cases[] = {{true, 0x80, 1u << 14}, {false, 0x80, 0}, {true, 0x02, 0}};
  for (const Case& k : cases) {
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    sim::hw::AsicStraps s;
    s.workstation = k.strap;
    sim::hw::InstallAsicRegisters(a.chip, s);
    a.chip.function(0).poke8(sim::hw::pcicfg::kRevision, k.pci_revision);
    a.Start();
    EXPECT_EQ(Cap(a, 1) & (1u << 14), k.bit14) << k.strap << " " << int(k.pci_revision);
  }
}

TEST(CailProbes, BusModeStrapByRegisterSenseOrCommandTable) {
  {
    Machine m(OneBoard("zel-s1", true));  // its revision row asks for the strap test
    Adapter a(m, 0);
    a.Start();
    EXPECT_EQ(a.c().Bus.ulBusFlags & 0x40, 0x40u);  // a PCI board carries the strap
    EXPECT_EQ(a.chip.peek(162) & (1u << 25), 0u);   // register 162 restored
    EXPECT_TRUE(a.chip.peek(102) & 0x100);
  }
  // On this chip the answer comes from a command table, played by the doubles. The sense is
  // inverted: a first byte of 0 sets flag 0x40 and a byte of 1 leaves it clear.
  for (ULONG byte0 : {0u, 1u}) {
    Machine m(OneBoard("zel-v2"));
    Adapter a(m, 0);
    Later().bus_mode_result = CAIL_OK;
    Later().bus_mode_byte0 = byte0;
    ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
    // The answer is set again so that it is in place when initialization asks, whatever early
    // initialization did to the doubles.
    Later().bus_mode_result = CAIL_OK;
    Later().bus_mode_byte0 = byte0;
    ASSERT_EQ(a.Initialize(), CAIL_OK);
    EXPECT_EQ(Later().bus_mode_calls, 1u);
    EXPECT_EQ(a.c().Bus.ulBusFlags & 0x40, byte0 == 0 ? 0x40u : 0u);
  }
}

TEST(CailProbes, Register93TestOnChipsWithoutPciExpress) {
  // A register that reads 0 sets state flag 0x40; the value 0x105 leaves it clear.
  for (ULONG r93 : {0u, 0x105u}) {
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    a.chip.poke(93, r93);
    a.Start();
    EXPECT_EQ(a.c().ulStateFlags & 0x40, r93 == 0 ? 0x40u : 0u);
  }
}

// ---- options ----

TEST(CailOptions, RegistryOptionsAndCapabilityOverrides) {
  // Builds an override of eight 32-bit words from pairs of word index and bits: {3, 0x40} puts
  // 0x40 into the word at byte 12. Bits are ORed in, so one word may be named twice. The length
  // matters: the 33-byte override in the table is ignored.
  auto words = [](std::initializer_list<std::pair<unsigned, ULONG>> bits) {
    std::vector<UCHAR> v(32, 0);
    for (auto [w, b] : bits) {
      ULONG x;
      std::memcpy(&x, &v[4 * w], 4);
      x |= b;
      std::memcpy(&v[4 * w], &x, 4);
    }
    return v;
  };
  // Each case checks one capability word and the bus flags, both under a mask. A mask of 0 with 0
  // expected switches that check off, as the DisableDMA case does for the word.
  struct Case {
    const char* what;
    std::map<std::u16string, ULONG> dwords;
    std::map<std::u16string, std::vector<UCHAR>> binaries;
    ULONG flags;
    unsigned word;
    ULONG mask, expected;
    ULONG bus_mask, bus_expected;
  } cases[] = {
      {"set and unset the same bit: set wins", {}, {{u"AsicSetCaps", words({{3, 0x40}})}, {u"AsicUnSetCaps", words({{3, 0x40}})}}, 0, 3, 0x40, 0x40, 0, 0},
      {"unset clears a record bit", {}, {{u"AsicUnSetCaps", words({{0, 0x4}})}}, 0, 0, 0x4, 0, 0x2, 0x2},
      {"short override is ignored", {}, {{u"AsicUnSetCaps", std::vector<UCHAR>(33, 0xFF)}}, 0, 0, 0x4, 0x4, 0x2, 0},
      {"DisableExtendDesktop", {{u"DisableExtendDesktop", 1}}, {}, 0, 0, 0x4, 0, 0x2, 0x2},
      {"DisableAGP clears the AGP bits", {{u"DisableAGP", 1}}, {{u"AsicSetCaps", words({{2, 1u << 29}})}}, 0, 2, 1u << 29, 1u << 29, 0x8, 0},
      {"AgpLevel 0 disables AGP", {{u"AgpLevel", 0}}, {}, 0, 1, 1u << 11, 0, 0x4, 0x4},
      {"AgpLevel 3 keeps AGP write", {{u"AgpLevel", 3}}, {{u"AsicSetCaps", words({{1, 1u << 11}})}}, 0, 1, 1u << 11, 1u << 11, 0x4, 0},
      {"ForceAGPFastWriteON", {{u"ForceAGPFastWriteON", 1}}, {}, 0, 2, 1u << 29, 1u << 29, 0x8, 0},
      {"DisableRXConfig", {{u"DisableRXConfig", 7}}, {}, 0, 3, 1u << 20, 1u << 20, 0, 0},
      {"DisableDMA", {{u"DisableDMA", 1}}, {}, 0, 0, 0, 0, 0x20, 0x20},
      {"flags bit 1 disables the post's parts", {}, {}, CAIL_INIT_FLAG_NO_POST, 0, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Machine m(OneBoard("zel-d2"));
    Adapter a(m, 0);
    a.dwords = k.dwords;
    a.binaries = k.binaries;
    a.Start(k.flags);
    EXPECT_EQ(Cap(a, k.word) & k.mask, k.expected);
    CAIL_BUS_INFO bus{};
    bus.ulSize = CAIL_BUS_INFO_SIZE;
    ASSERT_EQ(ulCAILQueryBusInfo(a.context(), &bus), CAIL_OK);
    // The bus flags state the reverse of the capability bits: with 0x4 of word 0 cleared, flag 0x2
    // is set; with bit 29 of word 2 set, flag 0x8 is clear.
    EXPECT_EQ(bus.ulBusFlags & k.bus_mask, k.bus_expected);
    if (k.flags & CAIL_INIT_FLAG_NO_POST) {
      // Compared with the full mask because all four bits, 0x4, 0x8, 0x20 and 0x80000, must be on,
      // not just one of them.
      EXPECT_EQ(a.c().ulDisable & 0x8002Cu, 0x8002Cu);
    }
  }
}

TEST(CailOptions, DefaultsOfTheOptionWordsAndNumericOptions) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0);
  a.Start();
  cail::CAIL_CONTEXT& c = a.c();
  // Compared as a whole word, so this also shows that no other disable bit is on by default.
  EXPECT_EQ(c.ulDisable, cail::dis::kAltTiling);  // on unless the value is present and 0
  // All ones stands for an absent option. A default of 0 would not do, since AgpLevel 0 is a real
  // setting that disables AGP.
  EXPECT_EQ(c.aulNumeric[cail::kOptAgpLevel], 0xFFFFFFFFu);
  EXPECT_EQ(c.aulNumeric[cail::kOptWmAgpMaxIdleClk], 0xFFFFFFFFu);
  EXPECT_EQ(c.aulNumeric[cail::kOptCpMaxFetchReadRequest], 2u);
  // Alternate tiling of a record that has it goes unless the option is present and 0.
  for (auto [present, value, kept] : {std::tuple{false, 0u, false}, {true, 0u, true}, {true, 5u, false}}) {
    // Set again on each pass, because the pass before may have cleared it and a cleared bit would
    // pass for a removed one.
    c.aulCaps[4] |= 1u << 29;
    a.dwords.clear();
    if (present) a.dwords[u"DisableAltTiling"] = value;
    // Called directly on the initialized context: a second ulCAILInitialize would be refused
    // before it read any option.
    cail::ReadOptions(&c, 0);
    EXPECT_EQ((c.aulCaps[4] >> 29) & 1, kept ? 1u : 0u) << present << " " << value;
  }
}

// ---- bus 0 ----

TEST(CailBus, BridgeScanOfTheRig) {
  struct Case {
    const char* what;
    bool host_agp;
    std::uint8_t agp_version;
    bool bridge;
    ULONG agp_slot, agp_offset, major, bridge_slot, bridge_ids;
  } cases[] = {
      {"AGP 2 host and a VGA bridge", true, 2, true, 0, 0xA0, 2, 1, 0x25718086},
      {"AGP 3 host", true, 3, true, 0, 0xA0, 3, 1, 0x25718086},
      {"no AGP anywhere, no bridge", false, 2, false, 0xFFFFFFFF, 0, 0, 1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    RigDesc rig = OneBoard("zel-s1", true);
    rig.host.agp.present = k.host_agp;
    rig.host.agp.version = k.agp_version;
    rig.host.agp_bridge = k.bridge;
    Machine m(rig);
    Adapter a(m, 0);
    // Early initialization alone fills in the bus record; the queries below need no full
    // initialization.
    ASSERT_EQ(a.EarlyInitialize(), CAIL_OK);
    CAIL_BUS_INFO bus{};
    bus.ulSize = CAIL_BUS_INFO_SIZE;
    bus.aulReserved48[0] = 0x5555;
    ASSERT_EQ(ulCAILQueryBusInfo(a.context(), &bus), CAIL_OK);
    EXPECT_EQ(bus.ulHostSlot, 0u);
    // Ids are the configuration dword at offset 0, with the device in the upper half and the
    // vendor in the lower: 0x2570 and 0x8086.
    EXPECT_EQ(bus.ulHostIds, 0x25708086u);
    EXPECT_EQ(bus.ulAgpSlot, k.agp_slot);
    EXPECT_EQ(bus.ulAgpOffset, k.agp_offset);
    EXPECT_EQ(bus.ulAgpMajor, k.major);
    EXPECT_EQ(bus.ulAgpMinor, 0u);
    // The slot reads 1 even when the rig has no bridge there; only ids of 0 tell that nothing was
    // found. A missing AGP host is shown differently, by a slot of 0xFFFFFFFF.
    EXPECT_EQ(bus.ulBridgeSlot, k.bridge_slot);
    EXPECT_EQ(bus.ulBridgeIds, k.bridge_ids);
    EXPECT_EQ(bus.ulAgpBridgeSlot, 0xFFFFFFFFu);
    EXPECT_EQ(bus.aulReserved48[0], 0x5555u);  // fields after 44 are not written
    bus.ulSize = CAIL_BUS_INFO_SIZE - 1;
    EXPECT_EQ(ulCAILQueryBusInfo(a.context(), &bus), CAIL_ERR_INVALID_SIZE);
    EXPECT_EQ(ulCAILQueryBusInfo(a.context(), nullptr), CAIL_ERR_INVALID_CONTEXT);
  }
}

TEST(CailBus, IntegratedHostWithoutAdapterAgpMeansNoAgpTransfers) {
  // Bit 0x10 of word 3 needs three things at once: vendor 0x7E55, bit 1 of host byte 0x8C (set in
  // 3, clear in 1) and AGP not enabled on the adapter. Each later case changes one of them and the
  // bit goes.
  struct Case {
    std::uint16_t vendor;
    UCHAR byte8c;
    bool enable_agp;
    ULONG bit4;
  } cases[] = {
      {0x7E55, 3, false, 0x10},  // our own chipset with integrated graphics on
      {0x7E55, 1, false, 0},
      {0x8086, 3, false, 0},
      {0x7E55, 3, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << k.vendor << " " << int(k.byte8c) << " " << k.enable_agp);
    RigDesc rig = OneBoard("zel-v2");
    rig.host.vendor = k.vendor;
    Machine m(rig);
    // Written before early initialization, which is when the host is examined.
    m.pc().host().config_write(0x8C, 1, k.byte8c);
    Adapter a(m, 0);
    if (k.enable_agp) a.chip.function(0).poke32(sim::hw::ChipFunction::kAgpCap + 8, 0x100);
    CAIL_ASIC_INFO info{};
    info.ulSize = CAIL_ASIC_INFO_SIZE;
    ASSERT_EQ(a.EarlyInitialize(&info), CAIL_OK);
    EXPECT_EQ(info.aulCaps[3] & 0x10, k.bit4);
  }
}

// ---- two adapters ----

TEST(CailTwoAdapters, IdentifiedAtOnceEachWithItsOwnContext) {
  Machine m(sim::hw::DefaultRig());
  Adapter d2(m, 0), s1(m, 1);
  // Starts at a value that is not success, so a call that never stored its result cannot pass for
  // one that worked.
  ULONG r[2] = {9, 9};
  std::thread t([&] { r[0] = d2.EarlyInitialize(); });
  r[1] = s1.EarlyInitialize();
  // The join comes before the checks: it makes the other thread's result visible here, and an
  // ASSERT that returned earlier would destroy a thread still joinable, which ends the process.
  t.join();
  ASSERT_EQ(r[0], CAIL_OK);
  ASSERT_EQ(r[1], CAIL_OK);
  ASSERT_EQ(d2.Initialize(), CAIL_OK);
  ASSERT_EQ(s1.Initialize(), CAIL_OK);
  CAIL_ASIC_INFO i0{}, i1{};
  i0.ulSize = i1.ulSize = CAIL_ASIC_INFO_SIZE;
  ASSERT_EQ(ulCAILQueryAsicInfo(d2.context(), &i0), CAIL_OK);
  ASSERT_EQ(ulCAILQueryAsicInfo(s1.context(), &i1), CAIL_OK);
  EXPECT_EQ(i0.ulChipFamily, 42u);
  EXPECT_EQ(i1.ulChipFamily, 5u);
  EXPECT_EQ(ulCAILGetParameter(d2.context(), CAIL_PARAM_CHIP_REVISION), 0x0202u);
  EXPECT_EQ(ulCAILGetParameter(s1.context(), CAIL_PARAM_CHIP_REVISION), 0x0101u);
  char n0[64], n1[64];
  ULONG z0 = sizeof n0, z1 = sizeof n1;
  ASSERT_EQ(ulCAILQueryString(d2.context(), n0, &z0, CAIL_STRING_CHIP_NAME | CAIL_STRING_ANSI), CAIL_OK);
  ASSERT_EQ(ulCAILQueryString(s1.context(), n1, &z1, CAIL_STRING_CHIP_NAME | CAIL_STRING_ANSI), CAIL_OK);
  EXPECT_STREQ(n0, "ZEL Q9 D2");
  EXPECT_STREQ(n1, "ZEL Q9 S1");
}

// ---- the chip name ----

TEST(CailString, ChipNameInBothEncodingsAndBufferSizes) {
  Machine m(OneBoard("zel-s1"));
  Adapter a(m, 0);
  a.Start();
  // The name has 9 characters, so with its terminator it needs 10 bytes in ANSI and 20 in UTF-16.
  // The size comes back as the bytes needed, whether or not the text fitted. A buffer of 19 bytes
  // is refused outright; the text is not cut short.
  struct Case {
    ULONG encoding, size, result, size_out;
  } cases[] = {
      {CAIL_STRING_ANSI, 4, 7, 10},    {CAIL_STRING_ANSI, 20, 0, 10},  {CAIL_STRING_ANSI, 10, 0, 10},
      {CAIL_STRING_UTF16, 18, 7, 20}, {CAIL_STRING_UTF16, 20, 0, 20}, {CAIL_STRING_UTF16, 19, 7, 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << k.encoding << " " << std::dec << k.size);
    UCHAR buffer[32];
    // The filler shows both faults a copy could have: a write on refusal, seen in the first byte,
    // and a write past the terminator, seen in the byte after it.
    std::memset(buffer, 0xEE, sizeof buffer);
    ULONG size = k.size;
    EXPECT_EQ(ulCAILQueryString(a.context(), buffer, &size, CAIL_STRING_CHIP_NAME | k.encoding), k.result);
    EXPECT_EQ(size, k.size_out);
    if (k.result != 0) {
      EXPECT_EQ(buffer[0], 0xEE);
    } else if (k.encoding == CAIL_STRING_ANSI) {
      EXPECT_EQ(std::memcmp(buffer, "ZEL Q9 S1", 10), 0);
      EXPECT_EQ(buffer[10], 0xEE);
    } else {
      const char16_t expected[] = u"ZEL Q9 S1";
      EXPECT_EQ(std::memcmp(buffer, expected, 20), 0);
      EXPECT_EQ(buffer[20], 0xEE);
    }
  }
  UCHAR buffer[32] = {0x77};
  ULONG size = sizeof buffer;
  EXPECT_EQ(ulCAILQueryString(a.context(), buffer, &size, CAIL_STRING_CHIP_NAME | 0x300), CAIL_OK);
  EXPECT_EQ(buffer[0], 0x77);  // another encoding writes nothing
  // A string number that is not available sets the size to 0, so the size must be set again before
  // the next call.
  EXPECT_EQ(ulCAILQueryString(a.context(), buffer, &size, 3 | CAIL_STRING_ANSI), CAIL_ERR_NOT_AVAILABLE);
  EXPECT_EQ(size, 0u);
  size = sizeof buffer;
  EXPECT_EQ(ulCAILQueryString(a.context(), nullptr, &size, CAIL_STRING_CHIP_NAME | CAIL_STRING_ANSI),
            CAIL_ERR_INVALID_CONTEXT);
  // A null buffer is refused before the size is touched, unlike the failures that set it to 0.
  EXPECT_EQ(size, sizeof buffer);
  // A description step that fails (the doubles' answer) leaves no text.
  EXPECT_EQ(ulCAILQueryString(a.context(), buffer, &size, CAIL_STRING_BOARD | CAIL_STRING_ANSI), CAIL_ERR_FAILED);
  EXPECT_EQ(size, 0u);
}

TEST(CailString, StoredTransformedNameIsFoundEveryTime) {
  Machine m(OneBoard("zel-p2"));
  Adapter a(m, 0);
  a.Start();
  // Asked twice because a lookup that changed the stored name in place would give the right text
  // once and the wrong text after that.
  for (int i = 0; i < 2; ++i) {
    char name[64];
    ULONG size = sizeof name;
    ASSERT_EQ(ulCAILQueryString(a.context(), name, &size, CAIL_STRING_CHIP_NAME | CAIL_STRING_ANSI), CAIL_OK);
    EXPECT_STREQ(name, "ZEL Q9 P2 Mobility");
  }
  EXPECT_EQ(a.c().pRow->ulNameKey, 112u);
  EXPECT_EQ(a.c().pRow->ulDeviceId, 0x5C61u);
}

// ---- parameters and the other entries ----

TEST(CailParameters, SetAndGetFollowTheTable) {
  Machine m(OneBoard("zel-s1"));
  Adapter a(m, 0);
  PVOID c = a.context();
  EXPECT_EQ(ulCAILGetParameter(c, CAIL_PARAM_CONTEXT_SIZE), CAIL_CONTEXT_SIZE);
  const ULONG_PTR big = ULONG_PTR(0x123456789ABCull);
  EXPECT_EQ(ulCAILSetParameter(c, CAIL_PARAM_FB_BASE, big), 0u);
  EXPECT_EQ(ulCAILGetParameter(c, CAIL_PARAM_FB_BASE), big);  // addresses keep their full width
  EXPECT_EQ(ulCAILSetParameter(c, CAIL_PARAM_MEMORY_SIZE, 64u << 20), 0u);
  EXPECT_EQ(ulCAILGetParameter(c, CAIL_PARAM_MEMORY_SIZE), 64u << 20);
  ULONG layout[2] = {0x11, 0x22};
  // This parameter takes the address of two words, and the words themselves end up in the context.
  EXPECT_EQ(ulCAILSetParameter(c, CAIL_PARAM_FB_LAYOUT, reinterpret_cast<ULONG_PTR>(layout)), 0u);
  EXPECT_EQ(a.c().aulFbLayout[1], 0x22u);
  // Ignored parameters return 0 just as accepted ones do, so the result does not tell a caller
  // whether a value was stored.
  for (ULONG ignored : {0u, 29u, 32u, 33u, 1000u}) EXPECT_EQ(ulCAILSetParameter(c, ignored, 5), 0u);
  // The value is an address inside the context, so it is good only as long as the context is.
  EXPECT_EQ(ulCAILGetParameter(c, CAIL_PARAM_CLOCK_CONTROL), reinterpret_cast<ULONG_PTR>(a.c().aClockControl));
  EXPECT_EQ(ulCAILGetParameter(c, 29), 0u);
  EXPECT_EQ(ulCAILGetParameter(c, 77), 0u);
}

TEST(CailEntries, EntriesOfLaterPartsAnswerFailureAndLegacyRomRefusesTables) {
  Machine m(OneBoard("zel-d2"));
  Adapter a(m, 0);
  a.Start();
  CAIL_ROM_TABLE_REQUEST r{};
  r.ulSize = CAIL_ROM_TABLE_REQUEST_SIZE;
  r.ulTableIndex = 3;
  // A marker that must outlive the failed revision query: on failure the request is left as it
  // was.
  r.ulRevision = 0xAAAA;
  EXPECT_EQ(ulCAILExecuteRomTable(a.context(), &r), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILGetRomTableRevision(a.context(), &r), CAIL_ERR_FAILED);
  EXPECT_EQ(r.ulRevision, 0xAAAAu);
  r.ulSize = CAIL_ROM_TABLE_REQUEST_SIZE - 1;
  EXPECT_EQ(ulCAILExecuteRomTable(a.context(), &r), CAIL_ERR_INVALID_SIZE);
  EXPECT_EQ(ulCAILSpecialRequest(a.context(), 7), CAIL_OK);
  // The missing third argument is refused before the frame-buffer layout in the context is
  // written.
  EXPECT_EQ(ulCAILInitializeAsic(a.context(), const_cast<ULONG*>(a.registers), nullptr), CAIL_ERR_INVALID_CONTEXT);
  EXPECT_EQ(a.c().aulFbLayout[0], 0u);
  // Accepts a null context and reports success, where the query and initialization entries refuse
  // one.
  EXPECT_EQ(ulCAILSetClockGating(nullptr, 1), CAIL_OK);
  CAIL_ASIC_INFO small{};
  small.ulSize = 4;
  EXPECT_EQ(ulCAILQueryAsicInfo(a.context(), &small), CAIL_ERR_INVALID_SIZE);
  EXPECT_EQ(small.ulChipFamily, 0u);
}

}  // namespace
}  // namespace cail_test

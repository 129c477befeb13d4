// Memory-controller tuning and the PLL restore after a mode set, through the entry points on booted
// machines.
#include <gtest/gtest.h>

#include <vector>

#include "cail_chip.h"
#include "cail_fixture.h"
#include "hw/pc.h"

namespace cail_test {
namespace {

using cail::Bit;
using sim::machine::Machine;
using Caps = std::vector<std::pair<unsigned, unsigned>>;

// Booted machine for one test: it starts the adapter, leaves exactly the listed capability bits
// set in the first eight words, and then empties the access log. Each pair in caps is a word index
// and a bit number, so {4, 3} sets bit 3 of word 4.
struct Tune {
  explicit Tune(sim::hw::RigDesc rig, const Caps& caps = {}) : m(std::move(rig)), a(m, 0), chip(m.pc().chip(0)) {
    a.Start();
    // The words are zeroed after Start, not before, so whatever booting put there cannot choose a
    // path the test did not ask for.
    for (unsigned i = 0; i < 8; ++i) a.c().aulCaps[i] = 0;
    for (auto [w, b] : caps) a.c().aulCaps[w] |= Bit(b);
    // Emptied last, so that Writes and access_log show what the call under test did and nothing
    // from booting.
    chip.clear_access_log();
  }
  explicit Tune(const Caps& caps = {}, const char* preset = "zel-d2") : Tune(OneBoard(preset), caps) {}
  // The declaration order matters: a and chip are both built from m, and members are initialized
  // in the order declared here, whatever the initializer list says.
  Machine m;
  Adapter a;
  sim::hw::Chip& chip;
};

// Board whose host bridge has the given PCI identity and an AGP 3 port; the arbitration test
// asserts that the adapter has picked that version up before it tunes.
sim::hw::RigDesc Agp3Rig(std::uint16_t vendor, std::uint16_t device, std::uint8_t revision) {
  sim::hw::RigDesc r = OneBoard("zel-v2");
  r.host.vendor = vendor;
  r.host.device = device;
  r.host.revision = revision;
  r.host.agp.version = 3;
  r.host.agp.rates = 3;
  return r;
}

// Starting from 0x5133A180, word 0 bit 1 adds 0x20 and word 4 bit 3 adds 0x200. Word 5 bit 9 takes
// 0x100 away: the fourth row would be 0x5133A3A0 without it and is 0x5133A2A0. Family 5 with
// revision class 1 loses the same 0x100 against the second row.
TEST(CailTuning, BusInterfaceRegister12AndLatencyTimer) {
  struct Row {
    Caps caps;
    ULONG family, revision_class;
    std::uint32_t reg12;
  } rows[] = {{{}, 42, 0, 0x5133A180},
              {{{0, 1}}, 42, 0, 0x5133A1A0},
              {{{4, 3}}, 42, 0, 0x5133A380},
              {{{4, 3}, {5, 9}, {0, 1}}, 42, 0, 0x5133A2A0},
              {{{0, 1}}, 5, 1, 0x5133A0A0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.reg12);
    Tune t(r.caps);
    t.a.c().ulFamily = r.family;
    ulCAILSetParameter(t.a.context(), CAIL_PARAM_REVISION_CLASS, r.revision_class);
    // Offset 0x0D is the latency timer of PCI configuration space; it starts at 0x20 so that the
    // 0xFF expected below can only come from the call.
    t.chip.function(0).poke8(0x0D, 0x20);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    std::uint32_t first12 = 0;
    for (auto [i, v] : Writes(t.chip))
      if (i == 12) {
        // The first write to register 12 alone is compared; a later one in the same call may carry
        // another value without failing the row.
        first12 = v;
        break;
      }
    EXPECT_EQ(first12, r.reg12);
    EXPECT_EQ(t.chip.function(0).peek8(0x0D), 0xFF) << "latency timer";
  }
  // "DisableProgPCILatency" leaves the latency timer.
  Tune t;
  t.a.c().ulDisable |= cail::dis::kProgPciLatency;
  t.chip.function(0).poke8(0x0D, 0x20);
  ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
  EXPECT_EQ(t.chip.function(0).peek8(0x0D), 0x20);
}

TEST(CailTuning, PciExpressPartsSetBit8OfConfiguration0x60) {
  Tune t({{0, 8}, {4, 3}}, "zel-p2");
  // Cleared first, so the exact comparison with 0x100 proves both that bit 8 was set and that no
  // other bit was.
  t.chip.function(0).poke32(0x60, 0);
  ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
  EXPECT_EQ(t.chip.function(0).peek32(0x60), 0x100u);
  // 0x5133 is the upper half of each value in the register 12 table above. Writes to register 12
  // with a different upper half are still allowed here.
  for (auto [i, v] : Writes(t.chip))
    EXPECT_FALSE(i == 12 && (v & 0xFFFF0000) == 0x51330000) << "no bus-interface value";
}

// The older parts' register 13 and register 93's idle clocks by workaround level.
TEST(CailTuning, WorkaroundLevelsOfTheOlderParts) {
  // Register 13 starts as all ones, so an expected value shows the bits masked off and then those
  // put back: level 1 with word 3 bit 25 gives 0x1FFF3F7F | 0x8000 = 0x1FFFBF7F. Level 0 has the
  // mask alone. In register 93 only the low byte may change; at level 0 it becomes 0 with word 2
  // bit 23 or word 3 bit 25, but word 1 bit 28 brings 0x20 back in the last row.
  struct Row {
    ULONG level;
    Caps caps;
    std::uint32_t reg13;
    std::uint32_t idle;
  } rows[] = {{1, {{3, 25}}, (0xFFFFFFFFu & 0x1FFF3F7F) | 0x8000, 0x20},
              {1, {}, (0xFFFFFFFFu & 0x03FFFFFF) | 0x8000000, 0x20},
              {2, {{3, 25}}, (0xFFFFFFFFu & 0xFFFF3F7F) | 0x4080, 0x20},
              {2, {}, (0xFFFFFFFFu & 0x73FFFFFF) | 0x84000000, 0x20},
              {0, {}, 0x73FFFFFF, 0x20},
              {0, {{2, 23}}, 0x73FFFFFF, 0},
              {0, {{3, 25}}, 0xFFFF3F7F, 0},
              {0, {{3, 25}, {1, 28}}, 0xFFFF3F7F, 0x20}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "level " << r.level << " reg13 " << std::hex << r.reg13);
    Tune t(r.caps);
    t.a.c().Bus.ulWorkaroundLevel = r.level;
    // With the option at all ones the expected idle byte is still 0x20 or 0, so this value must
    // not reach the register.
    t.a.c().aulNumeric[cail::kOptWmAgpMaxIdleClk] = 0xFFFFFFFF;
    t.chip.poke(13, 0xFFFFFFFF);
    t.chip.poke(93, 0xABCDEF77);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.chip.peek(13), r.reg13);
    EXPECT_EQ(t.chip.peek(93), 0xABCDEF00u | r.idle);
  }
}

// 0x300 in both registers is the usual result, and single hosts depart from it. The revision
// counts: 1106:3189 gets 0 and 0x11 at revision 0 but the usual pair at revision 1. Word 3 bit 5
// works in opposite directions: it takes 8086:255D away from the usual pair and brings 1039:0655
// back to it.
TEST(CailTuning, ArbitrationDefaultsByHostAndRegistry) {
  struct Row {
    std::uint16_t vendor, device;
    std::uint8_t revision;
    Caps caps;
    std::uint32_t r677, r678;
  } rows[] = {{0x1106, 0x3189, 0, {}, 0, 0x11},        {0x1106, 0x3189, 1, {}, 0x300, 0x300},
              {0x8086, 0x255D, 0, {{3, 5}}, 0, 0},     {0x8086, 0x255D, 0, {}, 0x300, 0x300},
              {0x1039, 0x0655, 0x10, {}, 0x300, 0x33}, {0x1039, 0x0655, 0x10, {{3, 5}}, 0x300, 0x300},
              {0x1022, 0x1234, 0, {}, 0x300, 0x300}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vendor << ":" << r.device << " rev " << unsigned(r.revision));
    Caps caps = r.caps;
    // Added to each row's own bits, so the rows differ only in the host and in word 3 bit 5.
    caps.insert(caps.end(), {{4, 3}, {3, 26}, {4, 15}});
    Tune t(Agp3Rig(r.vendor, r.device, r.revision), caps);
    // The expected values hold for AGP 3 only, so a rig that came up with another version stops
    // the test here.
    ASSERT_EQ(t.a.c().Bus.ulAgpMajor, 3u);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.chip.peek(677), r.r677);
    EXPECT_EQ(t.chip.peek(678), r.r678);
    EXPECT_EQ(t.chip.peek(680), 0x12000u);
  }
  // The registry wins; our own chipsets keep register 680 bit 13 clear; word 4 bit 16 clears the bits.
  Tune t(Agp3Rig(cail::kChipMakerVendor, 0x7E1C, 0), {{4, 3}, {3, 26}, {4, 15}});
  // Entered after Start has run, so the tuning call itself has to read them.
  t.a.dwords[u"OptimalPamac0"] = 0x123;
  t.a.dwords[u"OptimalPamac1"] = 0x456;
  ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
  EXPECT_EQ(t.chip.peek(677), 0x123u);
  EXPECT_EQ(t.chip.peek(678), 0x456u);
  EXPECT_EQ(t.chip.peek(680), 0x10000u);
  // Second call on the same machine, with registers still holding the first call's results: bit
  // 16, set a moment ago, must be cleared again. The mask 0x16000 covers bits 13, 14 and 16; the
  // other bits are not checked.
  t.a.c().aulCaps[4] |= Bit(16);
  ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
  EXPECT_EQ(t.chip.peek(680) & 0x16000u, 0u);
}

// PLL 53 starts with bit 16 set and must end with it set, while bit 27 of PLL 52 starts clear and
// must end set. The end state alone would not show that a hold took place, so the stall time is
// checked as well.
TEST(CailTuning, MemoryClockHoldIsReleased) {
  Tune t(Caps{{2, 30}});
  t.chip.set_pll(53, 0x10000);
  t.chip.set_pll(52, 0);
  // Booting may have stalled already, so the 2000 microseconds are measured as a difference.
  const std::uint64_t before = t.a.stalled_us;
  ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
  EXPECT_EQ(t.chip.pll(53) & 0x10000u, 0x10000u);
  EXPECT_EQ(t.chip.pll(52) & 0x8000000u, 0x8000000u);
  EXPECT_EQ(t.a.c().ulStateFlags & cail::kStateMemoryClockHeld, 0u);
  EXPECT_EQ(t.a.stalled_us - before, 2000u) << "held, then let go";
}

// Bit 8 is normally cleared, and written only if that changes it: the second row starts at 0 and
// expects no write. The disable flag sets the bit instead, word 2 bit 17 leaves the register
// alone, and word 4 bit 24 forces a write even when the value stays 0.
TEST(CailTuning, TclBitOfRegister2128) {
  struct Row {
    Caps caps;
    ULONG disable;
    std::uint32_t before, after;
    bool written;
  } rows[] = {{{}, 0, 0x100, 0, true},
              {{}, 0, 0, 0, false},
              {{}, cail::dis::kTcl, 0, 0x100, true},
              {{{2, 17}}, 0, 0x100, 0x100, false},
              {{{4, 24}}, 0, 0, 0, true}};
  for (const Row& r : rows) {
    Tune t(r.caps);
    t.a.c().ulDisable |= r.disable;
    t.chip.poke(2128, r.before);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.chip.peek(2128), r.after);
    bool written = false;
    // Looks for a write of whatever value, since the first and last rows both end at 0 and the
    // second does too without one.
    for (auto [i, v] : Writes(t.chip)) written |= i == 2128;
    EXPECT_EQ(written, r.written);
  }
}

// "SdrDcLineSize" fills the two-bit field at bits 2-3 of register 3222: a larger registry value cannot
// set the bits around it, and the dual-channel memory tags put 0 there whatever the value.
TEST(CailTuning, SdrDcLineSizeFillsItsFieldOnly) {
  const ULONG kSdr = cail::Tag("SDR1");  // a memory type the option applies to
  // The value is cut to two bits and then shifted left by two: 0xFFFFFFFE keeps 2 and gives 0x8,
  // and 0x10 keeps 0. Starting from all ones shows that the field is cleared before it is filled,
  // as 2 gives 0xFFFFFFFB.
  struct Row {
    ULONG value;
    ULONG tag;  // the memory-type tag
    std::uint32_t before, after;
  } rows[] = {{0, kSdr, 0xFFFFFFFF, 0xFFFFFFF3},
              {2, kSdr, 0xFFFFFFFF, 0xFFFFFFFB},
              {3, kSdr, 0, 0xC},
              {0x10, kSdr, 0, 0},
              {0xFFFFFFFE, kSdr, 0, 0x8},
              {3, cail::Tag("DGD1"), 0xFFFFFFFF, 0xFFFFFFF3},
              {3, cail::Tag("SGD1"), 0xFFFFFFFF, 0xFFFFFFF3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.value << " tag " << r.tag);
    Tune t;
    t.a.c().aulNumeric[cail::kOptSdrDcLineSize] = r.value;
    ulCAILSetParameter(t.a.context(), CAIL_PARAM_MEMORY_TYPE_TAG, r.tag);
    t.chip.poke(3222, r.before);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.chip.peek(3222), r.after);
  }
}

TEST(CailTuning, OptimalNbFromTheRegistryAndTheHubOfHost2570) {
  {
    sim::hw::RigDesc rig = Agp3Rig(0x1106, 0x3189, 0);
    // 0x7D becomes 0x7E: the low two bits go from 1 to the registry's 2 and the upper six stay.
    rig.host.config = {{0xB2, 0x7D}};
    Tune t(rig, {{4, 27}});
    t.a.dwords[u"OptimalNB"] = 2;
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.m.pc().host().peek8(0xB2), 0x7E);
  }
  {
    sim::hw::RigDesc rig = Agp3Rig(0x8086, 0x2570, 2);
    rig.host.hub_device = 0x2576;
    Tune t(rig, {{3, 26}});
    // Points into the hub's window, so the same pointer shows the bytes before and after the call.
    // Bit 6 of the first must be set and bit 0 of the second cleared.
    std::uint8_t* w = t.m.pc().hub()->window();
    w[0x82B] = 0x00, w[0x82C] = 0x01;
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(w[0x82B], 0x40);
    EXPECT_EQ(w[0x82C], 0x00);
  }
}

// The replacement depends on the whole old value: 0x1A3A5523 is exchanged, while 0x1A3A5524, one
// higher, stays as it is.
TEST(CailTuning, Register81OfTheOneDevice) {
  for (std::uint32_t before : {0x1A3A5523u, 0x1A3A5524u}) {
    Tune t({{4, 3}}, "zel-v2");
    t.chip.poke(81, before);
    ASSERT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_OK);
    EXPECT_EQ(t.chip.peek(81), before == 0x1A3A5523u ? 0x1A39B424u : before);
  }
}

// A zero register base must be noticed before the chip is touched, hence the empty log. A null
// context has its own error code.
TEST(CailTuning, WithoutRegistersNothingRuns) {
  Tune t;
  ulCAILSetParameter(t.a.context(), CAIL_PARAM_REGISTER_BASE, 0);
  EXPECT_EQ(ulCAILTuneMemoryController(t.a.context()), CAIL_ERR_FAILED);
  EXPECT_TRUE(t.chip.access_log().empty());
  EXPECT_EQ(ulCAILTuneMemoryController(nullptr), CAIL_ERR_INVALID_CONTEXT);
}

// ---- the PLL restore after a mode set ----

struct PllCase {
  const char* name;
  ULONG family, device;
  bool full;
  std::uint32_t f;         // PLL 10 now
  std::uint32_t k10;       // the record's PLL 10 value
  std::uint32_t g;         // the record's PLL 10 ROM value
  std::uint32_t p13, p18;  // PLL 13 / 18 now (codes in bits 0-2)
  std::uint32_t r13, r18;  // the record's ROM values
  // After:
  std::uint32_t pll10, pll13, pll18;
  // The record's values after the call; 0xA13 and 0xA18 are the markers put in beforehand, so
  // finding them again means that field was not updated.
  std::uint32_t k10_after, k13_after, k18_after;
};

// A full record ends with what the PLLs hold, whether the ROM values were written or kept, unless
// its PLL 10 value already matched. Cases four and five share their PLL and ROM values: PLL 18 has
// code 3 now (0x203) and code 0 in the ROM (0x220), which makes the full record restore and the
// short one keep. The one device gets a mixed PLL 10, 0x0020 from the ROM and 0x1C00 from the
// current value, and its record stays unchanged.
TEST(CailPllRestore, ByFamilyDeviceAndPostDividers) {
  constexpr ULONG kOther = 0x5B49, kOne = 0x5B41;
  const PllCase cases[] = {
      {"in force already", 46, kOther, true, 0x00300C00, 0x00300C00, 0x00200800, 0x100, 0x200, 0x111, 0x222, 0x00300C00,
       0x100, 0x200, 0x00300C00, 0xA13, 0xA18},
      {"ROM clock lower: written", 46, kOther, true, 0x00300C00, 0x1, 0x00200800, 0x100, 0x200, 0x111, 0x222,
       0x00200800, 0x111, 0x222, 0x00200800, 0x111, 0x222},
      {"ROM clock higher: kept", 44, kOther, true, 0x00200800, 0x1, 0x00300C00, 0x100, 0x200, 0x111, 0x222, 0x00200800,
       0x100, 0x200, 0x00200800, 0x100, 0x200},
      {"post divider of PLL 18 counts", 47, kOther, true, 0x00200800, 0x1, 0x00200C00, 0x100, 0x203, 0x111, 0x220,
       0x00200C00, 0x111, 0x220, 0x00200C00, 0x111, 0x220},
      {"short record: PLL 10 only, factors 1", 49, kOther, false, 0x00200800, 0x1, 0x00200C00, 0x100, 0x203, 0x111,
       0x220, 0x00200800, 0x100, 0x203, 0x00200800, 0xA13, 0xA18},
      {"the one device", 46, kOne, true, 0x00301C00, 0x1, 0x00200800, 0x100, 0x200, 0x111, 0x222, 0x00201C00, 0x111,
       0x200, 0x1, 0xA13, 0xA18},
      {"other family", 7, kOther, true, 0x00300C00, 0x1, 0x00200800, 0x100, 0x200, 0x111, 0x222, 0x00300C00, 0x100,
       0x200, 0x1, 0xA13, 0xA18},
  };
  for (const PllCase& k : cases) {
    SCOPED_TRACE(k.name);
    Tune t({}, "zel-v2");
    // The parameter is the address of the context's own record. It is edited in place because a
    // copy would be ignored, as ForeignRecordIsIgnored shows.
    auto* K = reinterpret_cast<CAIL_CLOCK_CONTROL*>(ulCAILGetParameter(t.a.context(), CAIL_PARAM_CLOCK_CONTROL));
    // Four bytes less than the full size makes the short record, for which PLLs 13 and 18 are left
    // out.
    K->ulSize = k.full ? CAIL_CLOCK_CONTROL_SIZE : CAIL_CLOCK_CONTROL_SIZE - 4;
    K->pvContext = t.a.context();
    K->ulFamily = k.family;
    K->ulDeviceId = k.device;
    K->ulPll10 = k.k10;
    K->ulPll10Rom = k.g;
    K->ulPll13 = 0xA13, K->ulPll18 = 0xA18;
    K->ulPll13Rom = k.r13, K->ulPll18Rom = k.r18;
    t.chip.set_pll(10, k.f);
    t.chip.set_pll(13, k.p13);
    t.chip.set_pll(18, k.p18);
    vCAILRestoreRomPllSettings(K);
    EXPECT_EQ(t.chip.pll(10), k.pll10);
    EXPECT_EQ(t.chip.pll(13), k.pll13);
    EXPECT_EQ(t.chip.pll(18), k.pll18);
    EXPECT_EQ(K->ulPll10, k.k10_after);
    EXPECT_EQ(K->ulPll13, k.k13_after);
    EXPECT_EQ(K->ulPll18, k.k18_after);
  }
}

// Clearing means bit 13 alone, 0xFFFF to 0xDFFF. Device 0x5B41 is exempt even in family 52, and
// family 47 lies just outside the range.
TEST(CailPllRestore, Register138OfFamilies44To46And52) {
  struct Row {
    ULONG family, device;
    bool cleared;
  } rows[] = {{52, 0x1234, true}, {52, 0x5B41, false}, {45, 0x1234, true}, {47, 0x1234, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.family << " " << std::hex << r.device);
    Tune t({}, "zel-v2");
    auto* K = reinterpret_cast<CAIL_CLOCK_CONTROL*>(ulCAILGetParameter(t.a.context(), CAIL_PARAM_CLOCK_CONTROL));
    K->ulSize = CAIL_CLOCK_CONTROL_SIZE;
    K->pvContext = t.a.context();
    K->ulFamily = r.family;
    K->ulDeviceId = r.device;
    t.chip.poke(138, 0xFFFF);
    vCAILRestoreRomPllSettings(K);
    EXPECT_EQ(t.chip.peek(138), r.cleared ? 0xDFFFu : 0xFFFFu);
  }
}

// A record that is not the clock-control record of a live context is not acted on.
TEST(CailPllRestore, ForeignRecordIsIgnored) {
  Tune t({}, "zel-v2");
  // Size, context, family and device are those that clear bit 13 of register 138 in the test
  // above, so only the record's address can be the reason for ignoring it.
  CAIL_CLOCK_CONTROL copy{};
  copy.ulSize = CAIL_CLOCK_CONTROL_SIZE;
  copy.pvContext = t.a.context();
  copy.ulFamily = 52;
  copy.ulDeviceId = 0x1234;
  t.chip.poke(138, 0xFFFF);
  vCAILRestoreRomPllSettings(&copy);
  vCAILRestoreRomPllSettings(nullptr);
  EXPECT_EQ(t.chip.peek(138), 0xFFFFu);
  EXPECT_TRUE(t.chip.access_log().empty());
}

}  // namespace
}  // namespace cail_test

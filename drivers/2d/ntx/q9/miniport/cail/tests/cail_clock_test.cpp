// Clock modes, engine and memory status, the reset hook and the soft reset, through the entry points
// on a booted machine; a hung or stuck engine comes from the chip model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "cail_chip.h"
#include "cail_fixture.h"
#include "hw/chip_engine_regs.h"
#include "hw/pc.h"
#include "nt/clock.h"

namespace cail_test {
namespace {

using cail::Bit;
using sim::machine::Machine;

// Boots a simulated machine for each case, calls a library entry point and compares PLLs,
// registers, virtual time or the access log with the expected result. ClockBoard does the common
// set-up: it starts the adapter, then clears the capability words and loads the PLLs, so a test
// sets the family and capability bits it needs after building the board and before the call.
// Changed then compares a snapshot taken by Plls with the chip's state after the call. The soft
// reset tests that look at pulses or at a stuck engine also install an engine model on the chip
// before the call.
struct ClockBoard {
  explicit ClockBoard(const char* preset = "zel-d2") : m(OneBoard(preset)), a(m, 0), chip(m.pc().chip(0)) {
    a.Start();
    // Cleared after Start, so that no bit left by initialization picks a path in the library and
    // the bits a test sets are the ones that count.
    for (unsigned i = 0; i < 8; ++i) a.c().aulCaps[i] = 0;
    // Gives the PLLs distinct values with both set and clear bits, so AND and OR masks can both
    // show an effect: PLL 13 holds 0x57570D0D and PLL 20 holds 0x4E4E1414.
    for (unsigned i = 0; i < 64; ++i) chip.set_pll(i, 0x01010101u * i ^ 0x5A5A0000u);
    chip.clear_access_log();
  }
  std::array<std::uint32_t, 64> Plls() {
    std::array<std::uint32_t, 64> p{};
    for (unsigned i = 0; i < 64; ++i) p[i] = chip.pll(i);
    return p;
  }
  std::uint64_t Now() { return m.kernel().clock().now_ns(); }
  // The member order matters: a and chip refer to m, so m is built first, and a is destroyed
  // before m because its destructor still unmaps the register apertures.
  Machine m;
  Adapter a;
  sim::hw::Chip& chip;
};

// The PLLs a call changed: index -> value after.
std::vector<std::pair<unsigned, std::uint32_t>> Changed(const std::array<std::uint32_t, 64>& before, ClockBoard& b) {
  // A PLL rewritten with its old value is not reported, and the result rises by index; an expected
  // list has to be shaped the same way.
  std::vector<std::pair<unsigned, std::uint32_t>> v;
  for (unsigned i = 0; i < 64; ++i)
    if (b.chip.pll(i) != before[i]) v.emplace_back(i, b.chip.pll(i));
  return v;
}

TEST(CailClockModes, FixedModesAndAlternatesAndRefusals) {
  using Plls = std::array<std::uint32_t, 64>;
  using Expect = std::vector<std::pair<unsigned, std::uint32_t>>;
  // Each caps pair is a capability word and a bit in it. A PLL that expect leaves out must keep
  // its value, because the test compares the whole list of changes.
  struct Row {
    const char* name;
    ULONG family;
    std::vector<std::pair<unsigned, unsigned>> caps;
    ULONG mode;
    ULONG result;
    std::function<Expect(const Plls&)> expect;  // PLL index -> value, from the values before
  };
  const std::vector<Row> rows = {
      {"mode 2",
       42,
       {},
       2,
       CAIL_OK,
       [](const Plls& p) {
         // PLL 20 gets 100 in bits 21-23 and 0011 in bits 12-15, so 0x4E4E1414 becomes 0x4E8E3414.
         // PLL 13 keeps just its low three bits.
         return Expect{{20, (p[20] & 0xFF9F3FFF) | 0x803000},
                       {1, p[1] | 0x8000},
                       {13, p[13] & 7},
                       {45, p[45] | 0xF8C0},
                       {8, p[8] | 0xC0}};
       }},
      {"mode 3",
       42,
       {},
       3,
       CAIL_OK,
       [](const Plls& p) {
         // Differs from mode 2 in PLL 20 alone: bits 21-23 become 101 and bits 12-15 become 0101,
         // which turns 0x4E4E1414 into 0x4EAE5414.
         return Expect{{20, (p[20] & 0xFFBF5FFF) | 0xA05000},
                       {1, p[1] | 0x8000},
                       {13, p[13] & 7},
                       {45, p[45] | 0xF8C0},
                       {8, p[8] | 0xC0}};
       }},
      {"mode 5",
       42,
       {},
       5,
       CAIL_OK,
       [](const Plls& p) {
         // Here PLL 20 only gains bits, and PLL 13 keeps its low 15 bits instead of three:
         // 0x57570D0D becomes 0x0D0D.
         return Expect{
             {20, p[20] | 0x9000}, {1, p[1] | 0x8000}, {13, p[13] & 0x7FFF}, {45, p[45] | 0xF8C0}, {8, p[8] | 0xC0}};
       }},
      {"alternate 0",
       42,
       {{4, 28}},
       0,
       CAIL_OK,
       [](const Plls& p) {
         return Expect{{20, p[20] | 0x1000}, {13, p[13] | 0xFFFFFFF8}, {11, p[11] | 0xFF81FF},
                       {53, p[53] | 0x707},  {8, p[8] & 0xFF7FFF3F},   {45, p[45] & 0xFF74013F}};
       }},
      {"alternate 1",
       42,
       {{4, 3}, {4, 28}, {4, 31}},
       1,
       CAIL_OK,
       [](const Plls& p) {
         // Moves several fields the opposite way from alternate 0: PLL 20 bit 12 and PLL 53 bits
         // 8-10 are cleared, and PLL 8 bits 6-7 are set.
         return Expect{{20, p[20] & ~0x1000u},      {13, (p[13] & 7) | 0x7FF8}, {11, (p[11] & 0xFF007FFF) | 0x81FF},
                       {53, (p[53] & ~0x700u) | 7}, {8, p[8] | 0xC0},           {45, p[45] | 0xFFEC0}};
       }},
      {"family 5 mode 0",
       5,
       {{3, 26}},
       0,
       CAIL_OK,
       [](const Plls& p) {
         // Sets PLL 13 bits 16-28, so 0x57570D0D becomes 0x5FFF0D0D.
         return Expect{{13, p[13] | 0x1FFF0000}};
       }},
      {"mode 6", 42, {}, 6, CAIL_ERR_FAILED, [](const Plls&) { return Expect{}; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ClockBoard b;
    b.a.c().ulFamily = r.family;
    for (auto [w, bit] : r.caps) b.a.c().aulCaps[w] |= Bit(bit);
    const auto before = b.Plls();
    EXPECT_EQ(ulCAILSetClockGating(b.a.context(), r.mode), r.result);
    Expect expect = r.expect(before);
    // Changed lists PLLs by rising index, while the rows list them in another order.
    std::sort(expect.begin(), expect.end());
    // Drops entries whose mask changes nothing, since Changed cannot see them. In alternate 0, PLL
    // 20 starts as 0x4E4E1414 with bit 12 already set, so the OR with 0x1000 has no visible
    // effect.
    expect.erase(std::remove_if(expect.begin(), expect.end(), [&](auto& e) { return before[e.first] == e.second; }),
                 expect.end());
    EXPECT_EQ(Changed(before, b), expect);
  }
}

// Clock mode 1 on the newer clock tree drops PLL 31's bits 14-15 and then raises them again (two
// writes), unless capability word 5 bit 1 keeps them low (one write).
TEST(CailClockModes, Mode1DropsAndRaisesPll31Bits14And15) {
  for (const bool keepLow : {false, true}) {
    SCOPED_TRACE(keepLow);
    ClockBoard b;
    b.a.c().ulFamily = 42;
    for (auto [w, bit] : {std::pair{4u, 3u}, {4u, 20u}}) b.a.c().aulCaps[w] |= Bit(bit);
    if (keepLow) b.a.c().aulCaps[5] |= Bit(1);
    // Bit 14 is set and bit 15 clear in this start value, so the low value 0x12341678 and the
    // raised value 0x1234D678 both differ from it.
    b.chip.set_pll(31, 0x12345678);
    b.chip.clear_access_log();
    ASSERT_EQ(ulCAILSetClockGating(b.a.context(), 1), CAIL_OK);
    // PLL writes are a write of index | 0x80 to register 2, then the value to register 3.
    std::vector<std::uint32_t> pll31;
    bool selected = false;
    for (auto [index, value] : Writes(b.chip)) {
      // The mask ignores bit 6 and keeps the index and the write flag, so selecting PLL 31 for
      // reading, or any other PLL, ends the selection and later writes to register 3 are not
      // collected.
      if (index == 2) selected = (value & 0xBF) == (31 | 0x80);
      if (index == 3 && selected) pll31.push_back(value);
    }
    const std::uint32_t low = 0x12345678 & ~0xC000u;
    const std::vector<std::uint32_t> expected =
        keepLow ? std::vector<std::uint32_t>{low} : std::vector<std::uint32_t>{low, low | 0xC000};
    EXPECT_EQ(pll31, expected);
  }
}

// The disable bit is honoured before the mode is looked at: mode 6, refused with CAIL_ERR_FAILED
// in the table above, answers CAIL_OK here and no register is touched.
TEST(CailClockModes, DisabledDynamicModeDoesNothingAtAll) {
  ClockBoard b;
  b.a.c().ulDisable |= cail::dis::kDynamicEnableMode;
  EXPECT_EQ(ulCAILSetClockGating(b.a.context(), 1), CAIL_OK);
  EXPECT_EQ(ulCAILSetClockGating(b.a.context(), 6), CAIL_OK);
  EXPECT_TRUE(b.chip.access_log().empty());
  EXPECT_EQ(ulCAILSetClockGating(nullptr, 1), CAIL_OK);
}

TEST(CailClockModes, Mode0And1OfTheOlderClockTreeWaitBetweenSteps) {
  ClockBoard b;
  b.a.c().aulCaps[2] |= Bit(30);
  // Start may already have stalled, so the test measures the difference.
  const std::uint64_t t0 = b.a.stalled_us;
  ASSERT_EQ(ulCAILSetClockGating(b.a.context(), 0), CAIL_OK);
  EXPECT_EQ(b.a.stalled_us - t0, 4u * 16000);  // four steps of 16 ms with word 2 bit 30
  EXPECT_EQ(b.chip.pll(13) & 0x310000u, 0x310000u);
  EXPECT_EQ(b.chip.pll(53) & 0x700u, 0x700u);
  EXPECT_EQ(b.chip.pll(8) & 0xC0u, 0u);
  ASSERT_EQ(ulCAILSetClockGating(b.a.context(), 1), CAIL_OK);
  // Mode 1 runs on the PLLs that mode 0 left behind and has to take back bits 16, 20 and 21 of PLL
  // 13; only bits 0-2 may stay set.
  EXPECT_EQ(b.chip.pll(13) & ~7u, 0u);
  EXPECT_EQ(b.chip.pll(8) & 0xC0u, 0xC0u);
  EXPECT_EQ(b.chip.pll(1) & 0x8000u, 0x8000u);
}

TEST(CailEngineStatus, BusyIdleAndMemoryReady) {
  ClockBoard b;
  EXPECT_FALSE(bCAILIsEngineBusy(b.a.context()));
  EXPECT_EQ(ulCAILWaitForEngineIdle(b.a.context()), 1u);

  // The argument is in nanoseconds of virtual time, so the wait has to let the virtual clock run
  // on to see the engine go idle.
  b.chip.set_engine_busy_for(5'000'000);  // 5 ms of work
  EXPECT_TRUE(bCAILIsEngineBusy(b.a.context()));
  EXPECT_EQ(ulCAILWaitForEngineIdle(b.a.context()), 1u);
  EXPECT_FALSE(bCAILIsEngineBusy(b.a.context()));

  // A hung engine: the wait gives up after its bound of virtual time and answers 0.
  b.chip.set_engine_hung(true);
  const std::uint64_t t0 = b.Now();
  EXPECT_EQ(ulCAILWaitForEngineIdle(b.a.context()), 0u);
  const std::uint64_t waited = b.Now() - t0;
  EXPECT_GE(waited, 1'000'000'000ull);
  EXPECT_LT(waited, 2'000'000'000ull);

  // Disabled (register 7 bit 29): busy, and the wait answers 0 at once.
  b.chip.set_engine_hung(false);
  b.chip.poke(7, Bit(29));
  EXPECT_TRUE(bCAILIsEngineBusy(b.a.context()));
  b.chip.clear_access_log();
  EXPECT_EQ(ulCAILWaitForEngineIdle(b.a.context()), 0u);
  // One register read is enough to see the disabled state; more accesses would mean the wait had
  // started polling.
  EXPECT_LE(b.chip.access_log().size(), 1u);

  // Register 7 bit 29 is still set from the step above, so memory readiness must not depend on it.
  EXPECT_EQ(ulCAILWaitForMemoryReady(b.a.context()), 1u);
  b.chip.set_memory_never_ready(true);
  EXPECT_EQ(ulCAILWaitForMemoryReady(b.a.context()), 0u);
  EXPECT_TRUE(bCAILIsEngineBusy(nullptr));
}

TEST(CailResetHook, PrepareForResetClearsTheEnables) {
  ClockBoard b;
  // Starting from all ones makes each cleared bit visible, and also shows any other bit the hook
  // wrongly changed.
  for (std::uint32_t r : {784u, 37u, 72u, 20u, 254u, 180u}) b.chip.write_register(r, 0xFFFFFFFF);
  EXPECT_EQ(ulCAILPrepareForReset(b.a.context(), 1), CAIL_OK);
  EXPECT_EQ(b.chip.peek(784), ~0x200000u);
  EXPECT_EQ(b.chip.read_register(37), ~0x20000u);
  EXPECT_EQ(b.chip.peek(72), ~1u);
  EXPECT_EQ(b.chip.peek(20), ~0x10000u);
  EXPECT_EQ(b.chip.peek(254), 0xFFFFFFFFu) << "only parts with two controllers (word 0 bit 2)";
  b.a.c().aulCaps[0] |= Bit(2);
  EXPECT_EQ(ulCAILPrepareForReset(b.a.context(), 1), CAIL_OK);
  // Bits 16 and 25 are cleared once the capability bit is set.
  EXPECT_EQ(b.chip.peek(254), 0xFDFEFFFFu);
  EXPECT_EQ(b.chip.peek(180), ~0x80000u);
}

// The pulse on register 60 by capability, run under the synchronize service after 464 := 0.
TEST(CailSoftReset, PulseByCapabilityUnderTheSynchronizeService) {
  // Word 4 bit 3 takes precedence over bit 24: with both set the pulse is 0x21, not 0x79.
  struct Row {
    std::vector<std::pair<unsigned, unsigned>> caps;
    std::uint32_t pulse;
  } rows[] = {{{}, 0x25}, {{{4, 3}}, 0x21}, {{{4, 24}}, 0x79}, {{{4, 3}, {4, 24}}, 0x21}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.pulse);
    ClockBoard b;
    for (auto [w, bit] : r.caps) b.a.c().aulCaps[w] |= Bit(bit);
    auto model = sim::hw::InstallEngineReset(b.chip);
    b.chip.poke(464, 0x77);
    EXPECT_EQ(ulCAILResetEngine(b.a.context()), CAIL_OK);
    EXPECT_EQ(model->pulses, std::vector<std::uint32_t>{r.pulse});
    ASSERT_EQ(b.a.sync_windows.size(), 1u);
    const auto log = b.chip.access_log();
    auto [begin, end] = b.a.sync_windows[0];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> inside;
    for (std::size_t i = begin; i < end; ++i)
      if (log[i].write) inside.emplace_back(log[i].index, log[i].value);
    // The window covers the log positions added while the synchronized routine ran. Clearing 464,
    // raising the pulse and dropping it must all fall inside, in this order and with no other
    // write between them.
    EXPECT_EQ(inside, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{464, 0}, {60, r.pulse}, {60, 0}}));
  }
}

// The pulse frees a hung engine, while a stuck one stays busy. The call answers CAIL_OK for both,
// so a caller learns the outcome from bCAILIsEngineBusy and not from the result.
TEST(CailSoftReset, HungEngineIsResetAndStuckEngineDoesNotHangTheCaller) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "hung");
    ClockBoard b;
    auto model = sim::hw::InstallEngineReset(b.chip);
    model->stuck = stuck;
    b.chip.set_engine_hung(true);
    const std::uint64_t t0 = b.Now();
    EXPECT_EQ(ulCAILResetEngine(b.a.context()), CAIL_OK);
    EXPECT_EQ(model->engine_resets, 1u) << "the pulse goes out even after the idle wait ran out";
    EXPECT_EQ(bool(bCAILIsEngineBusy(b.a.context())), stuck);
    EXPECT_LT(b.Now() - t0, 5'000'000'000ull);
  }
}

TEST(CailSoftReset, ClockStateAroundTheReset) {
  // Word 2 bit 30: PLL 13 bits 15-31, PLL 53 bits 8-10 and register 2475 come back.
  {
    ClockBoard b;
    b.a.c().aulCaps[2] |= Bit(30);
    b.chip.set_pll(13, 0xA5A5A5A5);
    b.chip.set_pll(53, 0x00000500);
    b.chip.poke(2475, 0x1234);
    ASSERT_EQ(ulCAILResetEngine(b.a.context()), CAIL_OK);
    // Only bits 15-31 are compared, 0xA5A58000 here; the low 15 bits may differ after the reset.
    EXPECT_EQ(b.chip.pll(13) & ~0x7FFFu, 0xA5A58000u & ~0x7FFFu);
    EXPECT_EQ(b.chip.pll(53) & 0x500u, 0x500u);
    EXPECT_EQ(b.chip.peek(2475), 0x1234u);
  }

  // Word 5 bit 7: registers 1464, 1466, 1470, 1463 are written back.
  ClockBoard d;
  d.a.c().aulCaps[5] |= Bit(7);
  for (std::uint32_t r : {1464u, 1466u, 1470u, 1463u}) d.chip.poke(r, r * 3);
  ASSERT_EQ(ulCAILResetEngine(d.a.context()), CAIL_OK);
  for (std::uint32_t r : {1464u, 1466u, 1470u, 1463u}) {
    // Looks for the write itself, because a value that was never disturbed would read back
    // correctly without any restore.
    bool written = false;
    for (auto [i, v] : Writes(d.chip)) written |= i == r && v == r * 3;
    EXPECT_TRUE(written) << r;
  }
}

// Family 5 changes nothing but PLL 13 bits 16-28 around the reset.
TEST(CailSoftReset, Family5TouchesOnlyPll13HighBits) {
  ClockBoard b;
  b.a.c().ulFamily = 5;
  const auto before = b.Plls();
  ASSERT_EQ(ulCAILResetEngine(b.a.context()), CAIL_OK);
  for (auto [i, v] : Changed(before, b)) {
    EXPECT_EQ(i, 13u);
    // The XOR leaves just the bits that changed, and these must lie within bits 16-28. The loop
    // also passes when nothing changed at all.
    EXPECT_EQ((v ^ before[13]) & ~0x1FFF0000u, 0u);
  }
}

TEST(CailSoftReset, FetchSizeOfRegister449) {
  struct Row {
    std::uint16_t host_vendor, host_device;
    ULONG fb_address, option;
    bool cap5_13;
    std::uint32_t field;
  } rows[] = {{0x10B9, 0x1647, 1, 3, false, 0},
              {0x10B9, 0x1647, 2, 3, false, 1},
              {0x10B9, 0x1647, 7, 3, true, 2},
              {0x8086, 0x2570, 1, 3, false, 3},
              {0x8086, 0x2570, 1, 0, true, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.host_vendor << ":" << r.host_device << " " << r.fb_address);
    // The host bridge IDs must be in the rig before the machine boots, so this test builds its own
    // machine instead of using ClockBoard. The capability words therefore keep what Start put
    // there.
    sim::hw::RigDesc rig = OneBoard("zel-d2");
    rig.host.vendor = r.host_vendor;
    rig.host.device = r.host_device;
    Machine m(rig);
    Adapter a(m, 0);
    a.Start();
    if (r.cap5_13) a.c().aulCaps[5] |= Bit(13);
    a.c().aulNumeric[cail::kOptCpMaxFetchReadRequest] = r.option;
    ulCAILSetParameter(a.context(), CAIL_PARAM_FB_ADDRESS, r.fb_address);
    m.pc().chip(0).poke(449, 0xFFFFFFFF);
    ASSERT_EQ(ulCAILResetEngine(a.context()), CAIL_OK);
    // The field is bits 18-19, and the other bits must stay ones: field 0 gives 0xFFF3FFFF, 1
    // gives 0xFFF7FFFF and 2 gives 0xFFFBFFFF.
    EXPECT_EQ(m.pc().chip(0).peek(449), (0xFFFFFFFFu & ~0xC0000u) | r.field << 18);
  }
}

// A missing register base and a null context are told apart: the first gives CAIL_ERR_FAILED, the
// second CAIL_ERR_INVALID_CONTEXT.
TEST(CailSoftReset, WithoutRegistersNothingRuns) {
  ClockBoard b;
  ulCAILSetParameter(b.a.context(), CAIL_PARAM_REGISTER_BASE, 0);
  EXPECT_EQ(ulCAILResetEngine(b.a.context()), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILPrepareForReset(b.a.context(), 0), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILWaitForEngineIdle(b.a.context()), 0u);
  EXPECT_TRUE(b.chip.access_log().empty());
  EXPECT_EQ(ulCAILResetEngine(nullptr), CAIL_ERR_INVALID_CONTEXT);
}

}  // namespace
}  // namespace cail_test

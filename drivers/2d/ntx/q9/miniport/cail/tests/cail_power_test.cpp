// Power-down to each reduced state and power-up again, and the recovery of a hung chip, through the
// entry points on a booted machine.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "cail_chip.h"
#include "cail_fixture.h"
#include "hw/chip_engine_regs.h"
#include "hw/pc.h"

namespace cail_test {
namespace {

using cail::Bit;
using sim::machine::Machine;

// Registers a power-down keeps and a power-up writes back, with values that the power-up's own
// adjustments (register 10 bits, register 93's idle clocks, the panel masks) leave as they are.
const std::map<std::uint32_t, std::uint32_t> kSavedRegisters = {
    {4, 0x00010004},    {5, 0x00020005},    {6, 0x00030006},    {7, 0x00040007},    {8, 0x00050008},
    {9, 0x00060009},    {10, 0x10344000},   {11, 0x0008000B},   {271, 0x0009010F},  {1400, 0x14001400},
    {1401, 0x14011401}, {1402, 0x14021402}, {1403, 0x14031403}, {1404, 0x14041404}, {1405, 0x14051405},
    {477, 0x04770477},  {476, 0x04760476},  {92, 0x00920092},   {93, 0x12345620},   {169, 0x00000004},
    {832, 0x0832FFFF},  {834, 0x0834FFFF},  {187, 0x12340000},  {181, 0x00001234},  {180, 0x00001200},
    {138, 0x00F00000},  {13, 0x00000013}};
// The PLLs the clock groups keep.
constexpr unsigned kSavedPlls[] = {1, 8, 10, 13, 18, 20, 21, 22, 31, 45, 52, 53};

struct CapSet {
  const char* name;
  std::vector<std::pair<unsigned, unsigned>> caps;
};
const CapSet kOlder{"older clock tree", {{2, 30}, {2, 24}, {3, 2}, {1, 28}, {0, 2}, {4, 5}}};
const CapSet kNewer{"newer clock tree", {{4, 3}, {3, 26}, {2, 23}, {2, 19}, {1, 28}, {3, 8}}};

struct Power {
  explicit Power(const CapSet& set, ULONG family = 42) : m(OneBoard("zel-d2")), a(m, 0), chip(m.pc().chip(0)) {
    a.Start();
    for (unsigned i = 0; i < 8; ++i) a.c().aulCaps[i] = 0;
    for (auto [w, b] : set.caps) a.c().aulCaps[w] |= Bit(b);
    a.c().ulFamily = family;
    a.c().ulRuntimeFlags |= cail::kRuntimeRegister128Blank;
    a.c().aulNumeric[cail::kOptWmAgpMaxIdleClk] = 0x20;
    for (auto [r, v] : kSavedRegisters) chip.poke(r, v);
    for (unsigned i = 0; i < 64; ++i) chip.set_pll(i, 0x01010101u * i ^ 0x5A5A0000u);
    chip.set_pll(20, (chip.pll(20) | 0x80000) & ~0x10000u);
    chip.set_pll(53, chip.pll(53) & ~0x10000u);
    chip.set_pll(15, chip.pll(15) & ~2u);
    chip.set_pll(31, chip.pll(31) | 0x4000);  // cleared by group 2b before group 4 keeps PLL 31
    WriteMc(12, 0x12121212);
    WriteMc(14, 0x14141414);
    registers = Registers();
    plls = Plls();
    chip.clear_access_log();
  }
  void WriteMc(std::uint32_t i, std::uint32_t v) {
    chip.write_register(126, i | 0x100);
    chip.write_register(127, v);
  }
  std::uint32_t ReadMc(std::uint32_t i) {
    chip.write_register(126, i);
    return chip.read_register(127);
  }
  std::map<std::uint32_t, std::uint32_t> Registers() {
    std::map<std::uint32_t, std::uint32_t> v;
    for (auto [r, value] : kSavedRegisters) v[r] = chip.peek(r);
    return v;
  }
  std::map<unsigned, std::uint32_t> Plls() {
    std::map<unsigned, std::uint32_t> v;
    for (unsigned i : kSavedPlls) v[i] = chip.pll(i);
    return v;
  }
  Machine m;
  Adapter a;
  sim::hw::Chip& chip;
  std::map<std::uint32_t, std::uint32_t> registers;
  std::map<unsigned, std::uint32_t> plls;
};

TEST(CailPower, DownToEachStateAndUpRestoresEverySavedRegisterAndPll) {
  for (const CapSet* set : {&kOlder, &kNewer}) {
    for (ULONG state : {2u, 4u, 8u, 16u}) {
      SCOPED_TRACE(testing::Message() << set->name << ", state " << state);
      Power p(*set);
      ASSERT_EQ(ulCAILPowerDown(p.a.context(), state), CAIL_OK);
      EXPECT_EQ(p.a.c().ulPowerState, state);
      EXPECT_EQ(p.a.c().ulPreviousPowerState, 1u);
      // Something went down.
      EXPECT_NE(p.chip.peek(832), p.registers[832]);
      EXPECT_EQ(p.chip.pll(21) & 0x2000u, 0u);
      if (state != 16) {
        EXPECT_EQ(p.chip.peek(20) & 0x2000000u, 0u);
      }
      if (set == &kOlder) {
        EXPECT_EQ(p.ReadMc(12), (0x12121212u & 0xFEFFFFFF) | 0x2000000);
      }
      using namespace cail::save;
      const ULONG mask = p.a.c().Save.ulSaveMask;
      if (state == 2) {
        for (unsigned i : {13u, 10u, 18u, 53u, 52u, 8u, 45u}) EXPECT_EQ(p.chip.pll(i), p.plls[i]) << "PLL " << i;
        EXPECT_EQ(mask & (kClock1 | kClock2), 0u);
      } else {
        EXPECT_NE(p.chip.pll(13), p.plls[13]);
        EXPECT_EQ(mask & (kClock1 | kClock2), kClock1 | kClock2);
      }
      // The PLLs of the groups kept; the others are the post's and the tuning's to set.
      std::vector<unsigned> kept;
      const std::pair<ULONG, std::vector<unsigned>> groups[] = {{kClock1, {13, 10, 18, 53, 52}},
                                                                {kClock2, {8, 45}},
                                                                {kClock2b, {31}},
                                                                {kClock3, {21, 20}},
                                                                {kClock4, {1, 31}},
                                                                {kClock5, {22, 1}}};
      for (const auto& [bit, list] : groups)
        if (mask & bit) kept.insert(kept.end(), list.begin(), list.end());
      // Everything the sequence changed while down: scribble over the saved registers too, as a
      // real power loss would.
      for (std::uint32_t r : {4u, 9u, 271u, 1400u, 476u, 92u, 169u}) p.chip.poke(r, 0xDEAD0000 | r);

      ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
      EXPECT_EQ(p.a.c().ulPowerState, 1u);
      EXPECT_EQ(p.a.c().ulPreviousPowerState, state);
      for (auto [r, v] : p.registers) {
        if ((r == 1400 || r == 1401 || r == 1402 || r == 1403 || r == 1404 || r == 1405 || r == 477 || r == 476 ||
             r == 92 || r == 93) &&
            state < 8)
          continue;                                // kept only for states 8 and 16; the scribble stays
        if (r == 169 && set == &kNewer) continue;  // not kept on parts with word 2 bit 19
        if (r == 13 && set == &kOlder) continue;   // kept only with word 2 bit 19
        if (r == 138) continue;  // the power-up leaves its bit 20 clear (its own test)
        EXPECT_EQ(p.chip.peek(r), v) << "register " << r;
      }
      for (unsigned i : kept) EXPECT_EQ(p.chip.pll(i), p.plls[i]) << "PLL " << i;
      if (set == &kOlder) {
        EXPECT_EQ(p.ReadMc(12), 0x12121212u);
        EXPECT_EQ(p.ReadMc(14), 0x14141414u);
      }
      EXPECT_EQ(p.a.c().Save.ulSaveMask, 0u);
    }
  }
}

TEST(CailPower, TwoPowerDownsKeepTheFirstValues) {
  Power p(kOlder);
  ASSERT_EQ(ulCAILPowerDown(p.a.context(), 4), CAIL_OK);
  const std::uint32_t pll21 = p.chip.pll(21), reg834 = p.chip.peek(834);
  // Values changed in between are not what the power-up brings back.
  p.chip.set_pll(8, 0x88888888);
  p.chip.poke(832, 0x83283283);
  ASSERT_EQ(ulCAILPowerDown(p.a.context(), 8), CAIL_OK);
  EXPECT_EQ(p.a.c().ulPreviousPowerState, 4u);
  // The once-marked changes of PLL 21 (bits 0-4) and register 834 are not made again.
  EXPECT_EQ(p.chip.pll(21) & 0x1Fu, pll21 & 0x1Fu);
  EXPECT_EQ(p.chip.peek(834) & 0x7FC0000u, reg834 & 0x7FC0000u);
  ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
  EXPECT_EQ(p.chip.pll(8), p.plls[8]);
  EXPECT_EQ(p.chip.peek(832), p.registers[832]);
  EXPECT_EQ(p.chip.pll(21), p.plls[21]);
  EXPECT_EQ(p.chip.peek(834), p.registers[834]);
}

// The state step of states 4, 8 and 16 makes its PLL changes once, but masks register 834 on every
// power-down: bits set again between two power-downs are cleared by the second.
TEST(CailPower, Register834IsMaskedOnEveryLowPowerDown) {
  for (const CapSet* set : {&kOlder, &kNewer}) {
    SCOPED_TRACE(set->name);
    Power p(*set);
    ASSERT_EQ(ulCAILPowerDown(p.a.context(), 4), CAIL_OK);
    EXPECT_EQ(p.chip.peek(834) & 0x311u, 0u);
    p.chip.poke(834, (p.chip.peek(834) | 0x30311u) & ~0x7FC0000u);
    ASSERT_EQ(ulCAILPowerDown(p.a.context(), 8), CAIL_OK);
    EXPECT_EQ(p.chip.peek(834) & 0x311u, 0u);
    if (set == &kNewer) {  // word 4 bit 3
      EXPECT_EQ(p.chip.peek(834) & 0x30000u, 0u);
      EXPECT_EQ(p.chip.peek(834) & 0x7FC0000u, 0x7FC0000u);
    }
  }
}

// Clock group 5 without word 2 bit 19: the power-down clears register 138 bit 20 and the power-up clears
// it again rather than writing the value from before the power-down back.
TEST(CailPower, PowerUpLeavesRegister138Bit20Clear) {
  Power p(kOlder);
  ASSERT_EQ(p.chip.peek(138) & Bit(20), Bit(20));
  ASSERT_EQ(ulCAILPowerDown(p.a.context(), 4), CAIL_OK);
  EXPECT_EQ(p.chip.peek(138), 0x00F00000u & ~Bit(20));
  ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
  EXPECT_EQ(p.chip.peek(138), 0x00F00000u & ~Bit(20));
}

TEST(CailPower, Family5KeepsOnlyItsFewGroupsAndLeavesThePllsAlone) {
  for (ULONG state : {4u, 16u}) {
    SCOPED_TRACE(state);
    Power p(kOlder, 5);
    ASSERT_EQ(ulCAILPowerDown(p.a.context(), state), CAIL_OK);
    EXPECT_EQ(p.Plls(), p.plls);
    using namespace cail::save;
    ULONG expected = kLvds | kScratch;
    if (state == 16) expected |= kSurface | kReg92;
    EXPECT_EQ(p.a.c().Save.ulSaveMask, expected);
    ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
    EXPECT_EQ(p.a.c().Save.ulSaveMask, 0u);
  }
}

// Families 6 and 7 hold PLL 15 bit 1 while down below state 16, and let it go unless they come from 16.
TEST(CailPower, Pll15OfFamilies6And7) {
  struct Row {
    ULONG family, state;
    bool down;  // bit 1 after the power-down
  } rows[] = {{7, 4, true}, {6, 8, true}, {7, 16, false}, {42, 4, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "family " << r.family << " state " << r.state);
    Power p(kOlder, r.family);
    ASSERT_EQ(ulCAILPowerDown(p.a.context(), r.state), CAIL_OK);
    EXPECT_EQ(bool(p.chip.pll(15) & 2), r.down);
    p.chip.set_pll(15, p.chip.pll(15) | 2);  // as a state-16 sleep may leave it
    ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
    const bool cleared = (r.family == 6 || r.family == 7) && r.state != 16;
    EXPECT_EQ(bool(p.chip.pll(15) & 2), !cleared);
  }
}

TEST(CailPower, HostBridgeConfigurationComesBackAfterStates8And16) {
  for (bool host_bit : {false, true}) {
    SCOPED_TRACE(host_bit);
    Power p(kOlder);
    if (host_bit) p.a.c().ulSecond |= cail::kSecondHostBit2;
    p.m.pc().host().poke8(0x44, 0x5A);
    ASSERT_EQ(ulCAILPowerDown(p.a.context(), 16), CAIL_OK);
    p.m.pc().host().poke8(0x44, 0x99);
    ASSERT_EQ(ulCAILPowerUp(p.a.context()), CAIL_OK);
    EXPECT_EQ(p.m.pc().host().peek8(0x44), host_bit ? 0x5A : 0x99);
  }
}

TEST(CailPower, RefusalsChangeNothing) {
  Power p(kOlder);
  EXPECT_EQ(ulCAILPowerDown(p.a.context(), 3), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILPowerDown(p.a.context(), 0), CAIL_ERR_FAILED);
  EXPECT_EQ(p.a.c().ulPowerState, 1u);
  EXPECT_TRUE(p.chip.access_log().empty());
  ulCAILSetParameter(p.a.context(), CAIL_PARAM_REGISTER_BASE, 0);
  EXPECT_EQ(ulCAILPowerDown(p.a.context(), 4), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILPowerUp(p.a.context()), CAIL_ERR_FAILED);
  EXPECT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_ERR_FAILED);
  EXPECT_EQ(p.a.c().ulPowerState, 1u);
  EXPECT_EQ(ulCAILPowerUp(nullptr), CAIL_ERR_INVALID_CONTEXT);
}

// ---- recovery ----

TEST(CailRecovery, StuckEngineGets16AttemptsAndIsMarkedDisabled) {
  struct Row {
    bool hung, stuck;
    unsigned resets;
    bool disabled;
  } rows[] = {{true, true, 16, true}, {true, false, 1, false}, {false, false, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "hung " << r.hung << " stuck " << r.stuck);
    Power p(CapSet{"plain", {}});
    auto model = sim::hw::InstallEngineReset(p.chip);
    model->stuck = r.stuck;
    p.chip.set_engine_hung(r.hung);
    p.chip.poke(7, Bit(29));  // a stale mark goes when the engine came back
    ASSERT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_OK);
    EXPECT_EQ(model->engine_resets, r.resets);
    EXPECT_EQ(p.a.sync_windows.size(), r.resets);
    EXPECT_EQ(bool(p.chip.peek(7) & Bit(29)), r.disabled);
    EXPECT_EQ(p.a.c().ulRuntimeFlags & cail::kRuntimeRecovering, 0u);
    if (r.resets) {
      // One attempt: 0x21, then the pulses of 0x1C, 0x40, 0x600 and 0x1000.
      const std::vector<std::uint32_t> one = {0x21, 0x1C, 0x40, 0x600, 0x1000};
      EXPECT_EQ(std::vector<std::uint32_t>(model->pulses.begin(), model->pulses.begin() + 5), one);
      EXPECT_EQ(model->pulses.size(), 5u * r.resets);
    }
  }
}

TEST(CailRecovery, PulseOfTheNewerPartsAndRegister4263) {
  struct Row {
    std::vector<std::pair<unsigned, unsigned>> caps;
    std::uint32_t status;  // register 912 besides the busy bit
    std::uint32_t pulse;
    bool reg4263;
  } rows[] = {{{{4, 3}}, 0, 0x7C25, false},
              {{{4, 3}, {5, 16}}, 0, 0x7C21, false},
              {{{4, 3}, {5, 16}}, Bit(20), 0x7C25, false},
              {{{4, 3}}, Bit(26), 0x7C25, true},
              {{{4, 3}}, Bit(26) | Bit(9), 0x7C25, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.pulse << " status " << r.status);
    Power p(CapSet{"newer", r.caps});
    auto model = sim::hw::InstallEngineReset(p.chip);
    p.chip.set_engine_hung(true);
    p.chip.poke(912, r.status);
    p.chip.poke(4263, 0);
    ASSERT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_OK);
    ASSERT_FALSE(model->pulses.empty());
    EXPECT_EQ(model->pulses.front(), r.pulse);
    bool wrote = false;
    for (auto [i, v] : Writes(p.chip)) wrote |= i == 4263 && v == 0x100;
    EXPECT_EQ(wrote, r.reg4263);
  }
}

TEST(CailRecovery, PciConfigurationResetKeepsConfigurationAndRegisters) {
  Power p(CapSet{"config reset", {{5, 0}, {1, 10}}});
  p.a.ConnectPartner();
  auto& f0 = p.chip.function(0);
  f0.poke8(0x3C, 0x0B);
  p.chip.poke(300, 0xABCD);  // not kept: the reset clears it
  const unsigned allocations = p.a.allocations;
  ASSERT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_OK);
  EXPECT_EQ(p.a.allocations, allocations + 1);
  EXPECT_EQ(p.chip.peek(300), 0u) << "the chip was reset";
  EXPECT_EQ(f0.peek8(0x3C), 0x0B);
  EXPECT_TRUE(f0.decodes_memory()) << "the command bits came back with the configuration";
  for (std::uint32_t r : {4u, 5u, 11u, 271u, 1400u, 1405u, 477u, 476u, 92u})
    EXPECT_EQ(p.chip.peek(r), p.registers[r]) << r;
  EXPECT_EQ(p.a.sync_windows.size(), 0u) << "no register resets";
}

// Without its 512-byte block the configuration reset cannot keep the configuration: the register
// resets serve instead.
TEST(CailRecovery, NoResetBlockFallsBackToRegisterResets) {
  Power p(CapSet{"config reset", {{5, 0}}});
  auto model = sim::hw::InstallEngineReset(p.chip);
  p.chip.set_engine_hung(true);
  p.chip.poke(300, 0xABCD);
  p.a.fail_allocations = true;
  ASSERT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_OK);
  EXPECT_EQ(p.chip.peek(300), 0xABCDu) << "no configuration reset";
  EXPECT_EQ(model->engine_resets, 1u);
  EXPECT_FALSE(bCAILIsEngineBusy(p.a.context()));
}

TEST(CailRecovery, Register1451PulseWithWord4Bit21) {
  Power p(CapSet{"1451", {{4, 21}}});
  p.chip.poke(1451, 0x10);
  ASSERT_EQ(ulCAILRecoverAsic(p.a.context()), CAIL_OK);
  std::vector<std::uint32_t> w;
  for (auto [i, v] : Writes(p.chip))
    if (i == 1451) w.push_back(v);
  EXPECT_EQ(w, (std::vector<std::uint32_t>{0x11, 0x10}));
}

}  // namespace
}  // namespace cail_test

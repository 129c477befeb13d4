// Engine and memory clock changes on a booted board: a request accepted by SetClocks is switched at the
// next mode set and the chip runs the new clocks with the picture kept; a memory controller that never
// drains fails the switch and the request stays; the stepped walks of the power states land on their
// targets.
#include <cmath>
#include <cstring>

#include "gco_kit.h"
#include "hw/edid.h"
#include "hw/monitor.h"
#include "hw/scanout.h"

namespace gco_test {
namespace {

using sim::hw::Judgement;
using sim::hw::Output;

class Clocks : public ObjectTest {
 protected:
  void SetUp() override {
    ObjectTest::SetUp();
    board = &UseBoard("zel-d2");
    // Dynamic clocks with limits around the ROM's defaults.
    SetDword("GCORULE_ENABLEDYNAMICCLOCKSETTING", 1);
    SetDword("GCOOPTION_MaxMemClock", 30000);
    SetDword("GCOOPTION_MinMemClock", 10000);
    SetDword("GCOOPTION_MaxCoreClock", 30000);
    SetDword("GCOOPTION_MinCoreClock", 10000);
    info = board->Info();
    ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
    s = p.state();
    sim::hw::MonitorDesc d;
    board->chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
    ASSERT_TRUE(p.gco.SetClocks);
  }
  void TearDown() override {
    board->chip().set_memory_never_ready(false);
    ObjectTest::TearDown();
  }
  ULONG R(ULONG i) { return board->chip().peek(i); }
  ULONG Set() {
    DAL_MODE m{0, 1024, 768, 32, 60};
    return p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr);
  }
  ULONG Request(ULONG memory, ULONG engine) {
    const GCO_CLOCK_REQUEST r{32, s->ulLinkage, memory, engine, {}};
    return p.gco.SetClocks(s, &r);
  }
  double ChipMemory() { return double(board->chip().memory_clock_hz()) / 1e4; }
  double ChipEngine() { return double(board->chip().engine_clock_hz()) / 1e4; }
  Board* board = nullptr;
  MP_ADAPTER_INFO info{};
  Prepared p;
  GCO_STATE* s = nullptr;
};

TEST_F(Clocks, ARequestIsSwitchedAtTheNextModeSet) {
  ASSERT_EQ(Set(), 1u);
  struct Case {
    ULONG memory, engine;
  } cases[] = {{25000, 0}, {0, 15000}, {12000, 28000}, {20000, 20000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.memory << " " << k.engine);
    const ULONG memory = k.memory ? k.memory : s->ulTargetMemory, engine = k.engine ? k.engine : s->ulTargetEngine;
    ASSERT_EQ(Request(k.memory, k.engine), 1u);
    EXPECT_EQ(s->ulPendingFlag, 1u);
    ASSERT_EQ(Set(), 1u);
    EXPECT_EQ(s->ulPendingFlag, 0u);
    EXPECT_EQ(s->ulTargetMemory, memory);
    EXPECT_EQ(s->ulTargetEngine, engine);
    // The chip runs what was asked, to the dividers' step.
    EXPECT_NEAR(ChipMemory(), double(memory), memory * 0.02);
    EXPECT_NEAR(ChipEngine(), double(engine), engine * 0.02);
    EXPECT_NEAR(double(ulGCOGetMemoryClock(s, nullptr)), ChipMemory(), 1.0);
    // Refresh count for the new clock, the drain bracket released, the displays running again. The board
    // wires two memory channels (register 80 bits 0-1 = 1): its refresh count and drain bracket sit in
    // register 94.
    ASSERT_TRUE(s->Header.aulFeature[0] & 0x4000);
    EXPECT_EQ(R(94) & 0xFF, ulGCOGetMemoryClock(s, nullptr) * 1562 / 640000);
    EXPECT_EQ(R(94) & 0x100, 0u);
    EXPECT_TRUE(R(20) & 0x2000000);
    EXPECT_EQ(R(20) & 0x4000000, 0u);
    EXPECT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::Picture);
  }
  GCO_CLOCK_INFO info{};
  info.ulSize = sizeof info;
  p.gco.GetClockInfo(s, &info, sizeof info);
  EXPECT_EQ(info.ulCurrentMemoryClock, 20000u);
  EXPECT_EQ(info.ulCurrentEngineClock, 20000u);
}

// Each chip generation's sequence lands on the request with the picture kept.
TEST_F(Clocks, EverySequenceReachesTheRequest) {
  ASSERT_EQ(Set(), 1u);
  const ULONG fw2 = s->Header.aulFeature[1];
  struct Case {
    const char* what;
    ULONG fw2;
    ULONG memory, engine;
  } cases[] = {
      {"plain", fw2, 26000, 14000},
      {"memory controller", fw2 | 0x80000000, 14000, 26000},
      {"engine first", fw2 | 0x400000, 22000, 18000},
      {"memory controller after an engine idle wait", fw2 | 0x400000 | 0x10000000, 18000, 22000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s->Header.aulFeature[1] = k.fw2;
    ASSERT_EQ(Request(k.memory, k.engine), 1u);
    ASSERT_EQ(Set(), 1u);
    EXPECT_EQ(s->ulPendingFlag, 0u);
    EXPECT_NEAR(ChipMemory(), double(k.memory), k.memory * 0.02);
    EXPECT_NEAR(ChipEngine(), double(k.engine), k.engine * 0.02);
    EXPECT_TRUE(R(20) & 0x2000000);
    EXPECT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::Picture);
  }
  s->Header.aulFeature[1] = fw2;
}

TEST_F(Clocks, AMemoryControllerThatNeverDrainsFailsTheSwitch) {
  ASSERT_EQ(Set(), 1u);
  const ULONG before = ulGCOReadPllRegister(s, 10), r20 = R(20), target = s->ulTargetMemory;
  ASSERT_EQ(Request(25000, 0), 1u);
  board->chip().set_memory_never_ready(true);
  Set();
  board->chip().set_memory_never_ready(false);
  EXPECT_EQ(s->ulPendingFlag, 1u);
  EXPECT_EQ(s->ulTargetMemory, target);
  EXPECT_EQ(ulGCOReadPllRegister(s, 10), before);
  EXPECT_EQ(R(20) & 0x2018000, r20 & 0x2018000);
  // Once the memory answers, the next mode set completes the request.
  ASSERT_EQ(Set(), 1u);
  EXPECT_EQ(s->ulPendingFlag, 0u);
  EXPECT_NEAR(ChipMemory(), 25000.0, 500.0);
}

TEST_F(Clocks, SteppedWalksLandOnTheirTargets) {
  ASSERT_EQ(Set(), 1u);
  s->ulRules2 |= GCORULE_MemoryClockGraduallyChange;
  struct Case {
    ULONG memory, engine;
  } cases[] = {{15000, 15000}, {28000, 12000}, {20000, 26000}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.memory << " " << k.engine);
    GCO_PLL_SETTING m{}, e{};
    vGCOComputeClockPll(s, k.memory, &m, FALSE);
    vGCOComputeClockPll(s, k.engine, &e, TRUE);
    ASSERT_EQ(ulGCOSwitchClocks(s, &m, &e, 0, FALSE), 1u);
    EXPECT_NEAR(ChipMemory(), double(k.memory), k.memory * 0.02);
    EXPECT_NEAR(ChipEngine(), double(k.engine), k.engine * 0.02);
    EXPECT_TRUE(R(20) & 0x2000000);
    EXPECT_EQ(sim::hw::RenderOutput(board->chip(), Output::Crt).judgement, Judgement::Picture);
  }
}

// A stepped memory change walks the feedback divider alone only inside one range of the ROM's memory
// timings, or between two clocks outside every range: a step across two ranges, or from a range to
// outside all of them, stops the displays and takes the full walk.
TEST(ClockSteps, AFeedbackOnlyWalkNeverCrossesTwoTimingRanges) {
  sim::hw::RomRecipe recipe;
  recipe.memory_timing = {{10000, 14000, {{3, {255}}}}, {14000, 16000, {{3, {255}}}}};
  Board& board = UseBoard("zel-d2", &recipe);
  Prepared p;
  GCO_STATE* s = EnableFresh(board, p);
  ASSERT_TRUE(s);
  sim::hw::MonitorDesc d;
  board.chip().attach_monitor(Output::Crt, std::make_shared<sim::hw::Monitor>(d, sim::hw::EdidForMonitor(d)));
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  s->Header.aulFeature[2] |= 0x400;  // feedback-only walks allowed
  s->ulRules2 |= GCORULE_MemoryClockGraduallyChange;
  struct Case {
    ULONG from, to;
    bool displaysStopped;
  };
  // Every clock here takes post divider 2, so only the ranges decide.
  for (const Case k : {Case{12000, 13000, false}, Case{13000, 15000, true}, Case{14500, 15500, false},
                       Case{15000, 17000, true}, Case{17000, 19000, false}, Case{19000, 12000, true}}) {
    SCOPED_TRACE(testing::Message() << k.from << " to " << k.to);
    GCO_PLL_SETTING from{}, to{};
    vGCOComputeClockPll(s, k.from, &from, FALSE);
    vGCOComputeClockPll(s, k.to, &to, FALSE);
    ASSERT_EQ(from.ucPostDiv, to.ucPostDiv);
    ASSERT_EQ(ulGCOSwitchClocks(s, &from, nullptr, 0, FALSE), 1u);
    board.chip().clear_access_log();
    ASSERT_EQ(ulGCOSwitchClocks(s, &to, nullptr, 0, FALSE), 1u);
    EXPECT_NEAR(double(board.chip().memory_clock_hz()) / 1e4, double(k.to), k.to * 0.02);
    bool stopped = false;
    for (const sim::hw::RegisterAccess& a : board.chip().access_log())
      if (!a.write && a.index == 912) stopped = true;  // the full walk waits for the engine before it stops them
    EXPECT_EQ(stopped, k.displaysStopped);
    EXPECT_EQ(sim::hw::RenderOutput(board.chip(), Output::Crt).judgement, Judgement::Picture);
  }
}


// With rule GCORULE_QuellarClearMemBase a change with a memory setting (independent PLLs always carry
// one) runs with the high bits of BAR 0 cleared and puts them back; without the rule the BAR is left.
TEST_F(Clocks, AMemoryChangeClearsTheBarsHighBitsForItsDuration) {
  ASSERT_EQ(Set(), 1u);
  struct Case {
    bool rule;
    ULONG memory, engine;
    size_t calls;
  } cases[] = {{true, 25000, 0, 2}, {true, 0, 15000, 2}, {false, 12000, 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "rule " << k.rule << ", " << k.memory << " " << k.engine);
    s->ulRules2 = k.rule ? s->ulRules2 | GCORULE_QuellarClearMemBase : s->ulRules2 & ~GCORULE_QuellarClearMemBase;
    MP().bar0 = 0xD8000008;
    MP().bar0Calls.clear();
    ASSERT_EQ(Request(k.memory, k.engine), 1u);
    ASSERT_EQ(Set(), 1u);
    ASSERT_EQ(MP().bar0Calls.size(), k.calls);
    if (k.calls) {
      EXPECT_EQ(MP().bar0Calls[0].first, 0u) << "cleared first";
      EXPECT_EQ(MP().bar0Calls[1], (std::pair<ULONG, ULONG>{1, 0xD8000008})) << "then the saved dword back";
    }
    EXPECT_EQ(MP().bar0, 0xD8000008u);
    EXPECT_NEAR(ChipMemory(), double(s->ulTargetMemory), s->ulTargetMemory * 0.02);
  }
  s->ulRules2 &= ~GCORULE_QuellarClearMemBase;
}

// ---- the clock PLL computation and the limits ----

// The legacy board's ROM with its two clock VCO ranges made different: the first 2000-40000, the second
// 2000-20000 (10 kHz).
std::vector<UCHAR> SplitRangeRom(const std::vector<UCHAR>& rom) {
  std::vector<UCHAR> image = rom;
  const ULONG h = image[0x48] | image[0x49] << 8;
  const ULONG pll = image[h + 48] | image[h + 49] << 8;
  const ULONG max3 = 20000;
  std::memcpy(image.data() + pll + 46, &max3, 4);
  return image;
}

// The object enabled as `family` on `board` with `image` as its ROM (the registry as the test left it).
GCO_STATE* EnableWithRom(Board& board, Prepared& p, std::vector<UCHAR>& image, ULONG family) {
  board.Serve();
  MP_ADAPTER_INFO info = board.Info(family);
  UseRomImage(info, image);
  return bGCOEnable(Handle(), p.block.data(), &info, &p.gco) ? p.state() : nullptr;
}

// The post divider lifts a clock into one of two VCO ranges: the first serves the memory clock of a
// plain memory PLL while the ranges are shared, the second the engine clock there and the memory clock
// of a chip that keeps them apart (feature word 3 bit 0x40), except outside power state 1 under rule
// GCORULE_SeparateRangeMemEngPllOnlyForNormalState.
TEST(ClockPll, TheVcoRangeFollowsTheClockTheChipAndThePowerState) {
  Board& board = UseBoard("zel-d2");
  std::vector<UCHAR> image = SplitRangeRom(board.rom);
  struct Case {
    const char* what;
    ULONG family;
    bool rule, level2;
    ULONG memoryPost, enginePost;
  } cases[] = {
      {"shared ranges", 42, false, false, 2, 1},
      {"ranges apart", 46, false, false, 1, 1},
      {"apart, rule, state 1", 46, true, false, 1, 1},
      {"apart, rule, state 2", 46, true, true, 2, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ResetMiniport();
    Prepared p;
    GCO_STATE* s = EnableWithRom(board, p, image, k.family);
    ASSERT_TRUE(s);
    if (k.rule) s->ulRules2 |= GCORULE_SeparateRangeMemEngPllOnlyForNormalState;
    if (k.level2) {
      s->Header.aulFeature[0] |= 0x3000;
      ASSERT_EQ(p.gco.SetPowerState(s, 2), 1u);
    }
    GCO_PLL_SETTING m{}, e{};
    vGCOComputeClockPll(s, 12000, &m, FALSE);
    vGCOComputeClockPll(s, 12000, &e, TRUE);
    EXPECT_EQ(m.ucPostDiv, k.memoryPost);
    EXPECT_EQ(e.ucPostDiv, k.enginePost);
    if (k.level2) ASSERT_EQ(p.gco.SetPowerState(s, 1), 1u);
  }
}

// On a command-table ROM the ROM's divider routine (table 60: the clock, PLL id 0 engine or 1 memory; the
// post divider back in byte 7) chooses the post divider; the shared reference divider stays, and a ROM
// that cannot answer leaves the choice to the VCO range.
TEST(ClockPll, ACommandTableRomChoosesThePostDivider) {
  Board& board = UseBoard("zel-v2");
  Prepared p;
  GCO_STATE* s = EnableFresh(board, p);
  ASSERT_TRUE(s);
  ASSERT_TRUE(GcoCmdRom(&s->Start));
  std::vector<std::pair<ULONG, ULONG>> asked;  // {clock, PLL id}
  bool answer = true;
  MP().library = [&](ULONG table, PVOID block) -> ULONG {
    if (table != 60) return 1;
    auto* b = static_cast<UCHAR*>(block);
    ULONG clock = 0;
    std::memcpy(&clock, b, 4);
    asked.emplace_back(clock, b[4]);
    if (!answer) return 1;
    b[6] = 99, b[7] = b[4] == 1 ? 2 : 8;
    return 0;
  };
  const ULONG refDiv = ulGCOReadPllRegister(s, 10) & 0xFF;
  GCO_PLL_SETTING m{}, e{};
  vGCOComputeClockPll(s, 8000, &m, FALSE);
  vGCOComputeClockPll(s, 8000, &e, TRUE);
  EXPECT_EQ((std::vector<std::pair<ULONG, ULONG>>{{8000, 1}, {8000, 0}}), asked);
  EXPECT_EQ(m.ucPostDiv, 2u);
  EXPECT_EQ(e.ucPostDiv, 8u);
  EXPECT_EQ(m.usRefDiv, refDiv) << "the ROM's reference divider is not taken";
  EXPECT_EQ(m.usFbDiv, 8000u * refDiv * 2 / (2 * s->Start.AdapterInfo.ulReferenceClock));
  answer = false;
  vGCOComputeClockPll(s, 8000, &m, FALSE);
  EXPECT_EQ(m.ucPostDiv, 4u) << "the first of 8, 4, 2, 1 inside the range";
  MP().library = nullptr;
}

// A command-table ROM whose chip leaves its clocks to the ROM (feature word 3 bit 0x40000 with the
// engine-first and memory-controller bits of feature word 2) switches a SetClocks request at the next
// mode set through the ROM's own routines: the engine clock table 10, then the memory clock table 11,
// each handed the clock its dividers make in the first word of its 12-byte block. The board's ROM has
// no clock tables: the test answers them as such a ROM would, and the library answers the rest.
TEST(ClockRom, ARequestOnACommandTableRomRunsTheRomsClockTables) {
  Board& board = UseBoard("zel-v5");
  ResetMiniport();
  board.Serve();
  SetDword("GCORULE_ENABLEDYNAMICCLOCKSETTING", 1);
  SetDword("GCOOPTION_MaxMemClock", 35000);
  SetDword("GCOOPTION_MinMemClock", 10000);
  SetDword("GCOOPTION_MaxCoreClock", 35000);
  SetDword("GCOOPTION_MinCoreClock", 10000);
  MP_ADAPTER_INFO info = board.Info(59);
  Prepared p;
  ASSERT_TRUE(bGCOEnable(Handle(), p.block.data(), &info, &p.gco));
  GCO_STATE* s = p.state();
  ASSERT_TRUE(GcoCmdRom(&s->Start));
  ASSERT_TRUE(GcoFeature(s, 2, 0x400000) && GcoFeature(s, 2, 0x10000000) && GcoFeature(s, 3, 0x40000));
  ASSERT_TRUE(p.gco.SetClocks);
  DAL_MODE m{0, 1024, 768, 32, 60};
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  struct Run {
    ULONG table, clock;
    bool zeroTail;  // the block's words after the clock are zero
  };
  std::vector<Run> runs;
  ULONG answer = 0;
  MP().library = [&](ULONG table, PVOID block) -> ULONG {
    if (table == 10 || table == 11) {
      ULONG w[3] = {};
      if (block) std::memcpy(w, block, sizeof w);
      runs.push_back({table, w[0], block && !w[1] && !w[2]});
      return answer;
    }
    CAIL_ROM_TABLE_REQUEST q{CAIL_ROM_TABLE_REQUEST_SIZE, table, block, 0, 256};
    return ulCAILExecuteRomTable(board.adapter->context(), &q);
  };
  GCO_CLOCK_REQUEST r{32, s->ulLinkage, 25000, 28000, {}};
  ASSERT_EQ(p.gco.SetClocks(s, &r), 1u);
  ASSERT_EQ(p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr), 1u);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].table, 10u) << "the engine first";
  EXPECT_NEAR(double(runs[0].clock), 28000.0, 28000 * 0.02);
  EXPECT_EQ(runs[1].table, 11u);
  EXPECT_NEAR(double(runs[1].clock), 25000.0, 25000 * 0.02);
  EXPECT_TRUE(runs[0].zeroTail && runs[1].zeroTail);
  EXPECT_EQ(s->ulPendingFlag, 0u);
  EXPECT_EQ(s->ulTargetMemory, 25000u);
  EXPECT_EQ(s->ulTargetEngine, 28000u);
  // A ROM that refuses the engine table stops the switch there; the request stays pending.
  runs.clear();
  answer = 1;
  r.ulMemoryClock = 20000, r.ulEngineClock = 22000;
  ASSERT_EQ(p.gco.SetClocks(s, &r), 1u);
  p.gco.SetModeExtended(s, &m, 0, 0x100000, 4096, GDO_DISPLAY_CRT, nullptr);
  MP().library = nullptr;
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].table, 10u);
  EXPECT_EQ(s->ulPendingFlag, 1u);
  EXPECT_EQ(s->ulTargetMemory, 25000u);
}

// Linked clocks whose ROM defaults are one clock keep the engine within the memory's limits (the
// registry limits then apply as usual); with two different defaults each keeps its own. With the two VCO
// ranges apart, the memory PLL makes 15150 as 15100 and the engine PLL as 15000.
TEST(ClockPll, LinkedClocksShareTheMemoryLimitsWhenTheRomGivesOneClock) {
  Board& board = UseBoard("zel-d2");
  board.chip().set_pll(13, 7), board.chip().set_pll(18, 0);  // the engine runs from the memory PLL
  board.chip().set_pll(10, 27 | 100 << 8 | 100 << 16);
  struct Case {
    const char* what;
    USHORT memoryDefault, engineDefault;
    ULONG maxCore;  // registry value, 0: absent
    ULONG engineMax, engineMin;
  } cases[] = {{"one clock", 15150, 15150, 0, 15100, 15100},
               {"one clock, registry maximum", 15150, 15150, 25000, 25000, 15100},
               {"two clocks", 15150, 15350, 0, 15200, 15200}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<UCHAR> image = SplitRangeRom(board.rom);
    const ULONG h = image[0x48] | image[0x49] << 8;
    const ULONG pll = image[h + 48] | image[h + 49] << 8;
    std::memcpy(image.data() + pll + 8, &k.memoryDefault, 2);
    std::memcpy(image.data() + pll + 10, &k.engineDefault, 2);
    ResetMiniport();
    SetDword("GCORULE_ENABLEDYNAMICCLOCKSETTING", 1);
    SetDword("GCOOPTION_MinMemClock", 15000);
    if (k.maxCore) SetDword("GCOOPTION_MaxCoreClock", k.maxCore);
    Prepared p;
    GCO_STATE* s = EnableWithRom(board, p, image, 48);
    ASSERT_TRUE(s);
    GCO_CLOCK_INFO r{};
    r.ulSize = sizeof r;
    p.gco.GetClockInfo(s, &r, sizeof r);
    EXPECT_EQ(r.ulLinkage, 2u) << "the engine is taken from the memory PLL";
    EXPECT_EQ(r.ulMaxMemoryClock, 15100u) << "the memory's maximum: its default as its PLL makes it";
    EXPECT_EQ(r.ulMinMemoryClock, 15000u) << "the registry's memory minimum";
    EXPECT_EQ(r.ulMaxEngineClock, k.engineMax);
    EXPECT_EQ(r.ulMinEngineClock, k.engineMin);
  }
  board.chip().set_pll(13, 0);
}

}  // namespace
}  // namespace gco_test

// The driver core's own rules: the step runner, the version rules and DDI table, the device lock on
// the virtual clock, and the numbers of pitch-offset words, tiled pitches and display starts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gdi/engine.h"
#include "nt/actor.h"
#include "nt/kernel.h"
#include "tests/sync_block.h"
#include "nt/loader.h"
#include "tq_driver.h"
#include "tq_modules.h"
#include "win/ke.h"

namespace {

// The kernel is declared before the engine, so it is built first and torn down last. The test
// framework makes a new fixture for each test, so no loaded image or engine object carries over
// through these two members.
class CoreTest : public ::testing::Test {
 protected:
  sim::nt::Kernel kernel{};
  sim::gdi::Engine engine{};
};

// ---- step runner ----
std::vector<std::string> g_core_calls;
// Number of the row whose step reports failure. Rows count from 0, so -1 matches none and every
// step succeeds.
int g_fail_do = -1, g_fail_undo = -1;
template <int N>
BOOL Do(STEP_CONTEXT*) {
  // Logged before the result is decided, so a step that fails still appears in the call list.
  g_core_calls.push_back("do" + std::to_string(N));
  return N != g_fail_do;
}
template <int N>
BOOL Undo(STEP_CONTEXT*) {
  g_core_calls.push_back("undo" + std::to_string(N));
  return N != g_fail_undo;
}
constexpr STEP_ROW kRows[] = {{Do<0>, Undo<0>, 0, 0, 0}, {Do<1>, Undo<1>, 0, 0, 0}, {Do<2>, Undo<2>, 0, 0, 0},
                              {Do<3>, Undo<3>, 0, 0, 0}, {nullptr, nullptr, 0, 0, 0}};
// The count of 4 takes in rows 0 to 3 and leaves the null row at the end outside it.
constexpr STEP_TABLE kTable{4, kRows};

// With a failure at row 2 the log reads do0, do1, do2, undo1, undo0. The failing row's own undo
// does not run, so a step has to clean up after itself before it returns FALSE.
TEST(Steps, FailureAtEachRowUndoesTheRowsBeforeItOnly) {
  struct Case {
    int fail_do, fail_undo;
    BOOL result;
    std::vector<std::string> calls;
  } cases[] = {
      {-1, -1, TRUE, {"do0", "do1", "do2", "do3"}},
      {0, -1, FALSE, {"do0"}},
      {2, -1, FALSE, {"do0", "do1", "do2", "undo1", "undo0"}},
      {3, -1, FALSE, {"do0", "do1", "do2", "do3", "undo2", "undo1", "undo0"}},
      {3, 1, FALSE, {"do0", "do1", "do2", "do3", "undo2", "undo1"}},  // a failing undo ends the run there
  };
  for (const Case& c : cases) {
    g_core_calls.clear();
    g_fail_do = c.fail_do;
    g_fail_undo = c.fail_undo;
    STEP_CONTEXT ctx{};
    // The flag picks the direction: 1 runs the do column from the first row, while the zeroed
    // context further down runs the undo column from the last.
    ctx.bForward = 1;
    EXPECT_EQ(bRunSteps(&kTable, &ctx), c.result) << c.fail_do;
    EXPECT_EQ(g_core_calls, c.calls) << c.fail_do;
  }
  g_core_calls.clear();
  // The last case leaves 3 and 1 here. Without this reset undo1 would fail in the backward run and
  // undo0 would never be logged.
  g_fail_do = g_fail_undo = -1;
  STEP_CONTEXT back{};
  EXPECT_TRUE(bRunSteps(&kTable, &back));  // backward: every undo, last row first
  EXPECT_EQ(g_core_calls, (std::vector<std::string>{"undo3", "undo2", "undo1", "undo0"}));
}

// ---- DDI table and versions ----
TEST(Entry, TheTableListsThirtyFourEntriesInItsOrder) {
  const ULONG first[] = {0, 1, 2, 3, 4, 41, 5, 30, 29, 13};
  for (ULONG i = 0; i < 10; ++i) EXPECT_EQ(gadrvfn[i].iFunc, first[i]) << i;
  // Rows are checked by position, counting from 0, so index 33 is the thirty-fourth. A row
  // inserted earlier in the table shifts these and breaks the checks.
  EXPECT_EQ(gadrvfn[29].iFunc, INDEX_DrvResetPDEV);
  EXPECT_EQ(gadrvfn[33].iFunc, INDEX_DrvDisableDriver);
  for (const DRVFN& f : gadrvfn) EXPECT_NE(f.pfn, nullptr);
}

TEST_F(CoreTest, EngineVersionsOlderThanTheSecondAreRefusedBeforeAnyBinding) {
  // 0x300FF lies between 0x30000 and 0x30100, which are both accepted in the next test, yet it is
  // refused. The version rule is therefore more than a single lower bound.
  for (ULONG v : {0x2FFFFu, 0x300FFu, 0x20000u}) {
    DRVENABLEDATA ded{};
    EXPECT_FALSE(DrvEnableDriver(v, sizeof ded, &ded)) << std::hex << v;
    EXPECT_EQ(ded.pdrvfn, nullptr);
    EXPECT_EQ(g_mm.hImage, nullptr);
  }
  // A record too small for the version keeps the engine's own, and that one is checked.
  DRVENABLEDATA ded{0x2FFFF, 0, nullptr};
  // The argument 0x30100 would pass by itself. With a size of 0 the driver may not store it, so
  // the refusal comes from the 0x2FFFF already in the record.
  EXPECT_FALSE(DrvEnableDriver(0x30100, 0, &ded));
  EXPECT_EQ(ded.iDriverVersion, 0x2FFFFu);
}

TEST_F(CoreTest, AcceptedVersionsSetTheSystemVersionAndBindTheMemoryManagerOnce) {
  struct Case {
    ULONG version;
    ULONG os;
  } cases[] = {{0x30000, 0x500}, {0x30100, 0x510}, {0x30101, 0x510}};
  // Each round ends with the memory manager unloaded, so the next version binds it from nothing
  // again.
  for (const Case& c : cases) {
    DRVENABLEDATA ded{};
    ASSERT_TRUE(DrvEnableDriver(c.version, sizeof ded, &ded)) << sim::nt::Loader::instance().why();
    EXPECT_EQ(ulOsVersion, c.os);
    EXPECT_EQ(ded.c, TQ_DRVFN_ROWS);
    EXPECT_EQ(ded.pdrvfn, gadrvfn);
    EXPECT_EQ(sim::nt::Loader::instance().references("Pelmorra.dll"), 1);
    DRVENABLEDATA second{};
    // A record that ends before the table pointer gets the count, never the pointer.
    ASSERT_TRUE(DrvEnableDriver(c.version, offsetof(DRVENABLEDATA, pdrvfn), &second));
    // The size passed is the offset of pdrvfn, so the count before it fits and the pointer does
    // not.
    EXPECT_EQ(second.c, TQ_DRVFN_ROWS);
    EXPECT_EQ(second.pdrvfn, nullptr);
    EXPECT_EQ(g_mm.cRefs, 2u);
    EXPECT_EQ(sim::nt::Loader::instance().references("Pelmorra.dll"), 1);
    // Two enables raised cRefs to 2 over a single loader reference. The first disable only counts
    // down and the image stays; the second drops the last count and unloads it.
    DrvDisableDriver();
    EXPECT_NE(g_mm.hImage, nullptr);
    DrvDisableDriver();
    EXPECT_EQ(g_mm.hImage, nullptr);
    EXPECT_EQ(sim::nt::Loader::instance().references("Pelmorra.dll"), 0);
  }
}

// ---- device lock ----

class LockTest : public CoreTest {
 protected:
  void SetUp() override {
    tq_test::InitSyncBlock(&sync_, &handoff_, &sleep_);
    // The heavy and light operation calls take no block argument, so they work on the one this
    // global names. It points into the fixture and must be cleared before the fixture goes away.
    g_pSyncBlock = &sync_;
  }
  void TearDown() override { g_pSyncBlock = nullptr; }
  ULONGLONG now() { return KeQueryInterruptTime(); }
  KEVENT handoff_{}, sleep_{};
  MP_SYNC_BLOCK sync_{};
};

TEST_F(LockTest, NestedAcquisitionsLeaveTheLockFree) {
  vAcquireDeviceLock(&sync_);
  vAcquireDeviceLock(&sync_);
  // Both acquisitions come from one thread, so the second does not wait but raises the recursion
  // count. Each needs its own release before the owner is cleared.
  EXPECT_EQ(sync_.lRecursion, 2);
  vReleaseDeviceLock(&sync_);
  vReleaseDeviceLock(&sync_);
  EXPECT_EQ(sync_.lLockCount, 0);
  EXPECT_EQ(sync_.ulOwner, MP_SYNC_NO_OWNER);
}

TEST_F(LockTest, AHeavyOperationSleepsOnceWhenQuietAndAtMostFiftyOneTimesOverWorkInFlight) {
  ULONGLONG t0 = now();
  vBeginHeavyOp(W_ENABLE_SURFACE);
  EXPECT_EQ(sync_.ullActivity, W_ENABLE_SURFACE);
  vEndHeavyOp(W_ENABLE_SURFACE);
  ULONGLONG one = now() - t0;
  // One sleep is 1000000 units. The upper bound of 2000000 rules out a second one when no other
  // work is counted.
  EXPECT_GE(one, 1000000u);  // 100 ms in 100 ns units
  EXPECT_LT(one, 2000000u);
  EXPECT_EQ(sync_.ullActivity, 0u);
  EXPECT_EQ(sync_.lHeavyDepth, 1);  // the locked phase lasts for the next light operations
  // A light operation in flight while the phase is open: the drain gives up after 51 sleeps.
  sync_.lHeavyDepth = 0;
  // With the heavy depth set back to 0 this operation begins without the lock but is still counted
  // as activity. It cannot end during the wait below, because the same thread is doing the
  // waiting, so the drain runs to its limit.
  LIGHT_STATE st = bBeginLightOp(L_BITBLT);
  EXPECT_FALSE(st.bLocked);
  t0 = now();
  vBeginHeavyOp(W_ASSERT_MODE);
  ULONGLONG waited = now() - t0;
  // 51 sleeps of 100 ms make 5.1 s, and the next line leaves no room for a fifty-second.
  EXPECT_GE(waited, 51u * 1000000u);
  EXPECT_LT(waited, 52u * 1000000u);
  vEndHeavyOp(W_ASSERT_MODE);
  vEndLightOp(L_BITBLT, st);
  EXPECT_EQ(sync_.ullActivity, 0u);
}

TEST_F(LockTest, AfterAHeavyOperationExactlyOneHundredLightOperationsTakeTheLock) {
  vBeginHeavyOp(W_ASSERT_MODE);
  vEndHeavyOp(W_ASSERT_MODE);
  for (int i = 0; i < 100; ++i) {
    LIGHT_STATE st = bBeginLightOp(L_TEXT_OUT);
    EXPECT_TRUE(st.bLocked) << i;
    vEndLightOp(L_TEXT_OUT, st);
  }
  // The hundred locked operations have used up the phase, so the 101st begins without the lock.
  LIGHT_STATE st = bBeginLightOp(L_TEXT_OUT);
  EXPECT_FALSE(st.bLocked);
  vEndLightOp(L_TEXT_OUT, st);
  EXPECT_EQ(sync_.lLockCount, 0);
}

TEST_F(LockTest, TwoLightOperationsOfOneKindAddTheirBitOnce) {
  LIGHT_STATE a = bBeginLightOp(L_PAINT);
  LIGHT_STATE b = bBeginLightOp(L_PAINT);
  EXPECT_TRUE(a.bOwnBit);
  EXPECT_FALSE(b.bOwnBit);
  // The first operation adds L_COUNT and the L_PAINT bit, the second only L_COUNT. bOwnBit records
  // which of them must take the bit away again, so each end needs the state its own begin
  // returned.
  EXPECT_EQ(sync_.ullActivity, 2 * L_COUNT + L_PAINT);
  vEndLightOp(L_PAINT, a);
  EXPECT_EQ(sync_.ullActivity, L_COUNT);  // the other is still counted, its kind's bit went with its owner
  vEndLightOp(L_PAINT, b);
  EXPECT_EQ(sync_.ullActivity, 0u);
}

TEST_F(LockTest, HeavyOperationsOnTwoThreadsLeaveTheWordClean) {
  auto worker = [&](ULONGLONG w) {
    for (int i = 0; i < 5; ++i) {
      vBeginHeavyOp(w);
      // A light operation inside a heavy one on the same thread must neither block nor leave
      // anything behind in the activity word.
      LIGHT_STATE st = bBeginLightOp(L_BITBLT);
      vEndLightOp(L_BITBLT, st);
      vEndHeavyOp(w);
    }
  };
  {
    sim::nt::ActorThread a([&] { worker(W_ENABLE_SURFACE); }, "head1");
    sim::nt::ActorThread b([&] { worker(W_ASSERT_MODE); }, "head2");
  }
  // Both thread objects have left their scope by now, so the word is read after their work and not
  // during it.
  EXPECT_EQ(sync_.ullActivity, 0u);
  EXPECT_EQ(sync_.lLockCount, 0);
}

// ---- numbers ----
TEST(Numbers, TiledPitchAndPitchOffsetWords) {
  struct {
    ULONG pitch, tiled;
  } pitches[] = {{0, 0}, {16, 256}, {1000, 1024}, {1024, 1024}, {16128, 16128}, {16129, 0}, {16320, 0}, {16321, 0}};
  // Pitches round up to a multiple of 256, so 1000 gives 1024. The largest accepted is 16128,
  // which is 63 * 256; 16129 would round to 16384 and gets 0 instead.
  for (auto c : pitches) EXPECT_EQ(ulTiledPitch(c.pitch), c.tiled) << c.pitch;
  // The pitch is stored in units of 64 from bit 22 and the offset in units of 1024 from bit 0, so
  // 64 and 0x400 each become 1. The largest pitch, 16320, is 255 units and fills eight bits,
  // leaving the top two for the tiling flags.
  EXPECT_EQ(ulMakePitchOffset(64, 0x400), 0x00400001u);
  EXPECT_EQ(ulMakePitchOffset(16320, 0) >> 22, 0xFFu);
  ALLOC_RECORD a{};
  a.ulEngineOffset = 0x100000;
  a.lPitch = 4096;
  a.flFlags = ALLOC_TILED_1 | ALLOC_TILED_2;
  vComputePitchOffset(&a);
  // 4096 / 64 is 64, which shifted by 22 gives 0x10000000. With both tiling bits and the offset
  // 0x100000 / 1024 the word is 0xD0000400.
  EXPECT_EQ(a.ulPitchOffset, 0xC0000000u | (4096u >> 6) << 22 | 0x400u);
  // Shifting left by 10 pushes the tiling and pitch bits out of the 32-bit word and leaves
  // 0x100000, the offset that went in.
  EXPECT_EQ(ulPitchOffsetToOffset(&a) & 0xFFFFFFFF, static_cast<ULONG>(a.ulPitchOffset << 10));
  EXPECT_EQ(ulSurfacePitchBits(&a), 4096u & 0x3FC0);
  EXPECT_EQ(ulFormatColorField(2), 0xFFFFFFFFu);
  EXPECT_EQ(ulFormatColorField(4), 0x1000u);
  EXPECT_EQ(ulFormatEngineCode(37), 14u);
}

TEST(Numbers, ModeExceeds) {
  struct {
    LONG cx, cy;
    BOOL exceeds;
  } cases[] = {{1600, 1200, FALSE}, {1600, 1201, TRUE}, {1601, 1200, TRUE}, {1599, 2000, FALSE}};
  for (auto c : cases) {
    RECTL r{0, 0, c.cx, c.cy};
    // Width is decisive when it is smaller: 1599x2000 does not exceed 1600x1200 although it is
    // taller and larger in area. At equal width one extra line is enough.
    EXPECT_EQ(bModeExceeds(&r, 1600, 1200), c.exceeds) << c.cx << "x" << c.cy;
  }
}

TEST_F(CoreTest, DisplayStartOfTiledAndLinearLayouts) {
  std::vector<ULONG> regs(0x400 / 4, 0);
  // Registers are indexed by byte offset divided by 4.
  regs[0x228 / 4] = 0xF;  // the line bits are replaced
  ULONG caps[8] = {};
  alignas(128) static PDEV pdev;
  std::memset(&pdev, 0, sizeof pdev);
  pdev.pulRegisters = regs.data();
  pdev.pCaps = caps;
  struct Case {
    ULONG cj, pitch, flStatus;
    LONG x, y;
    ULONG offset, line;
  } cases[] = {{2, 1024, PDEV_TILING_1, 130, 9, 18692, 9}, {4, 1280, 0, 4, 2, 10256, 0}};
  for (const Case& c : cases) {
    pdev.cjPixel = c.cj;
    pdev.cxPrimaryPitch = c.pitch;
    pdev.flStatus = c.flStatus;
    pdev.arclVisible[0] = RECTL{c.x, c.y, c.x + 100, c.y + 100};
    ULONG start = 0, control = 0, position = 0;
    vComputeDisplayStart(&pdev, 0x10000, &start, &control, &position, 0);
    // The pitch is in pixels: (9 * 1024 + 130) * 2 is 18692 and (2 * 1280 + 4) * 4 is 10256, each
    // added to the base 0x10000. Only the tiled case also puts its line, 9, in the low control
    // bits.
    EXPECT_EQ(start, 0x10000 + c.offset);
    EXPECT_EQ(control & 0xF, c.line);
  }
}

// ---- outside modules ----
TEST(Modules, TheThreeDimensionalFileFollowsTheFirstMatchingRule) {
  struct {
    ULONG options2, caps4;
    std::u16string file;
  } cases[] = {{0x200, 0x800000, u"Druvanta.dll"}, {0, 0x800000, u"Druvantb.dll"}, {0, 0x1000000, u"Druvantc.dll"},
               {0, 0x1800000, u"Druvantb.dll"}, {0, 0, u"Druvanta.dll"}};
  // Option 0x200 wins over the capability bits. With both capability bits set, 0x1800000, the rule
  // for 0x800000 comes first and picks Druvantb.dll; with nothing set the choice falls back to
  // Druvanta.dll.
  for (const auto& c : cases) EXPECT_EQ(std::u16string(pwszModule3DFile(c.options2, c.caps4)), c.file);
  // Counts the entries a module may lack. A second optional entry would let a build without it
  // load, so its callers would then need a null check.
  int optional = 0;
  for (const MODULE_ENTRY& e : kCaptureEntries) optional += !e.bRequired;
  EXPECT_EQ(optional, 1);
  EXPECT_STREQ(kCaptureEntries[4].pszName, "ulVCAMGetHeaderVersion");  // resolved fifth, after the start entry
}

}  // namespace

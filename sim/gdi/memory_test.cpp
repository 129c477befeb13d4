// Driver memory: zeroing, the per-tag ledger, and what happens to a bad free.
#include <gtest/gtest.h>

#include <cstring>

#include "gdi/memory.h"
#include "gdi/testing.h"
#include "nt/bugcheck.h"
#include "nt/pool.h"
#include "win/mm.h"

namespace {

using sim::gdi::MakeTag;
using sim::gdi::testing::EngineTest;
using Memory = EngineTest;

// The sums rest on the exact sizes requested, with no rounding: tag a holds 3136 + 7 = 3143 bytes
// in two blocks, and the 100 of b bring the total to 3243.
TEST_F(Memory, BlocksAreZeroedOnRequestAndCountedPerTag) {
  const ULONG a = MakeTag("Tsta"), b = MakeTag("Tstb");
  auto* p = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, 3136, a));
  auto* q = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY | FL_NONPAGED_MEMORY, 100, b));
  auto* r = static_cast<BYTE*>(EngAllocMem(0, 7, a));
  ASSERT_TRUE(p && q && r);
  for (int i = 0; i < 3136; ++i) ASSERT_EQ(p[i], 0) << i;
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 16, 0u);
  EXPECT_EQ(engine.memory_blocks(a), 2u);
  EXPECT_EQ(engine.memory_bytes(a), 3143u);
  EXPECT_EQ(engine.memory_bytes(), 3243u);
  EXPECT_EQ(kernel.pool().blocks(a), 2u);  // the kernel's pool keeps the same ledger
  EXPECT_EQ(kernel.pool().bytes(b), 100u);
  EngFreeMem(p);
  EngFreeMem(r);
  // A null free returns before any lookup, so it neither refuses nor stops the machine.
  EngFreeMem(nullptr);
  EXPECT_EQ(engine.memory_blocks(a), 0u);
  EXPECT_EQ(engine.memory_blocks(b), 1u);
  EngFreeMem(q);
  EXPECT_EQ(engine.memory_bytes(), 0u);
  EXPECT_EQ(kernel.pool().blocks(a) + kernel.pool().blocks(b), 0u);
}

// Both checks come before the pool is asked, so a refused call leaves no entry behind.
TEST_F(Memory, EmptyBlocksAndUnknownFlagsAreRefused) {
  EXPECT_EQ(EngAllocMem(0, 0, MakeTag("Tstz")), nullptr);
  EXPECT_TRUE(Refused("0 bytes"));
  EXPECT_EQ(EngAllocMem(0x80, 16, MakeTag("Tstz")), nullptr);
  EXPECT_TRUE(Refused("unknown flags"));
  EXPECT_EQ(engine.memory_blocks(), 0u);
}

// The stop reaches the test as a C++ exception, which lets one loop try both pointers. Neither has
// an entry by then: the first lost its own at the valid free, and the second came straight from
// the pool.
TEST_F(Memory, FreeingAForeignOrFreedBlockStopsTheMachine) {
  void* freed = EngAllocMem(0, 16, MakeTag("Tstf"));
  EngFreeMem(freed);
  void* foreign = ExAllocatePoolWithTag(NonPagedPool, 16, MakeTag("Tstf"));  // pool, but not the engine's
  for (void* p : {freed, foreign}) {
    try {
      EngFreeMem(p);
      ADD_FAILURE() << "a bad free went unnoticed";
    } catch (const sim::nt::BugCheckError& e) {
      EXPECT_EQ(e.record.code, sim::nt::kBadPoolCaller);
      EXPECT_EQ(e.record.params[1], reinterpret_cast<ULONG_PTR>(p));
    }
  }
  EXPECT_EQ(kernel.pool().blocks(MakeTag("Tstf")), 1u);  // the foreign block was left alone
}

// The failure is armed for the next allocation under this tag. The null result has to leave before
// the zeroing, which would write through it, and before an entry is made.
TEST_F(Memory, PoolFailureIsARefusal) {
  kernel.pool().fail_next(1, MakeTag("Tstp"));
  EXPECT_EQ(EngAllocMem(FL_ZERO_MEMORY, 64, MakeTag("Tstp")), nullptr);
  EXPECT_TRUE(Refused("no 64 bytes"));
  EXPECT_EQ(engine.memory_blocks(), 0u);
}

}  // namespace

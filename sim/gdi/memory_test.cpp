// Driver memory: zeroing, the per-tag ledger, and what happens to a bad free.
#include <gtest/gtest.h>

#include <cstring>

#include "gdi/memory.h"
#include "gdi/testing.h"
#include "nt/bugcheck.h"

namespace {

using sim::gdi::MakeTag;
using sim::gdi::testing::EngineTest;
using Memory = EngineTest;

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
  EngFreeMem(p);
  EngFreeMem(r);
  EngFreeMem(nullptr);
  EXPECT_EQ(engine.memory_blocks(a), 0u);
  EXPECT_EQ(engine.memory_blocks(b), 1u);
  EngFreeMem(q);
  EXPECT_EQ(engine.memory_bytes(), 0u);
}

TEST_F(Memory, EmptyBlocksAndUnknownFlagsAreRefused) {
  EXPECT_EQ(EngAllocMem(0, 0, MakeTag("Tstz")), nullptr);
  EXPECT_TRUE(Refused("0 bytes"));
  EXPECT_EQ(EngAllocMem(0x80, 16, MakeTag("Tstz")), nullptr);
  EXPECT_TRUE(Refused("unknown flags"));
  EXPECT_EQ(engine.memory_blocks(), 0u);
}

TEST_F(Memory, FreeingAForeignOrFreedBlockStopsTheMachine) {
  void* p = EngAllocMem(0, 16, MakeTag("Tstf"));
  EngFreeMem(p);
  try {
    EngFreeMem(p);
    FAIL() << "a double free went unnoticed";
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, 0xC2u);
    EXPECT_EQ(e.record.params[2], reinterpret_cast<ULONG_PTR>(p));
  }
}

}  // namespace

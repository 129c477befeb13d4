// The pool: real kernel memory, the ledger per tag, misuse stopping the machine, failure injection.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "win/ke.h"
#include "win/mm.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using sim::nt::PoolTag;

constexpr ULONG kTagA = PoolTag("TstA");
constexpr ULONG kTagB = PoolTag("TstB");

// Builds a machine with one processor and 32 MiB of RAM for each test. The Ex calls find it
// through Kernel::current(), while pool gives direct access to its ledger; k is declared first
// because pool refers into it.
class PoolTest : public ::testing::Test {
 protected:
  sim::nt::Kernel k{[] {
    sim::nt::Config c;
    c.processors = 1;
    c.ram_below_4g = 32ull << 20;
    return c;
  }()};
  sim::nt::Pool& pool = k.pool();
};

TEST_F(PoolTest, LedgerCountsPerTagAndBlocksLiveInAlignedKernelMemory) {
  // The sizes reach both sources: 1, 24, 2000 and the cache-aligned 8 go into slots of 16, 32,
  // 2048 and 64 bytes, 4096 takes one page and 3 * 4096 + 5 takes four.
  struct Case {
    POOL_TYPE type;
    SIZE_T size;
    ULONG tag;
    ULONG_PTR align;
  } cases[] = {
      {NonPagedPool, 1, kTagA, 16},          {NonPagedPool, 24, kTagA, 16},
      {PagedPool, 2000, kTagB, 16},          {NonPagedPoolCacheAligned, 8, kTagB, 64},
      {NonPagedPool, 4096, kTagA, 4096},     {NonPagedPool, 3 * 4096 + 5, kTagB, 4096},
  };
  std::vector<void*> blocks;
  std::uint64_t a_bytes = 0, b_bytes = 0;
  for (const auto& c : cases) {
    void* p = ExAllocatePoolWithTag(c.type, c.size, c.tag);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % c.align, 0u) << c.size;
    EXPECT_TRUE(k.phys().physical_of(p).has_value());
    std::memset(p, 0x11, c.size);  // the whole block is usable
    (c.tag == kTagA ? a_bytes : b_bytes) += c.size;
    blocks.push_back(p);
  }
  EXPECT_EQ(pool.bytes(kTagA), a_bytes);
  EXPECT_EQ(pool.bytes(kTagB), b_bytes);
  EXPECT_EQ(pool.blocks(kTagA), 3u);
  EXPECT_EQ(pool.total_blocks(), 6u);
  EXPECT_EQ(pool.total_bytes(), a_bytes + b_bytes);
  // The block sits in a 2048-byte slot, but the ledger must give the size that was asked for.
  EXPECT_EQ(pool.find(blocks[2])->size, 2000u);

  void* untagged = ExAllocatePool(NonPagedPool, 10);
  EXPECT_EQ(pool.find(untagged)->tag, sim::nt::kPoolTagNone);
  ExFreePool(untagged);
  for (std::size_t i = 0; i < blocks.size(); ++i) ExFreePoolWithTag(blocks[i], cases[i].tag);
  EXPECT_EQ(pool.bytes(kTagA), 0u);
  EXPECT_EQ(pool.blocks(kTagB), 0u);
  EXPECT_EQ(pool.total_bytes(), 0u);
  EXPECT_TRUE(pool.live().empty());
  // Tags without blocks are dropped from the ledger, so no line with zero counts may remain.
  EXPECT_EQ(pool.report(), "");
}

// Counts how many of the 7 neighbouring page pairs are also neighbours in physical memory; up to 2
// are tolerated.
TEST_F(PoolTest, BlocksOfOnePageSpanScatteredPhysicalPages) {
  auto* p = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 8 * 4096, kTagA));
  ASSERT_NE(p, nullptr);
  int consecutive = 0;
  for (int i = 0; i + 1 < 8; ++i)
    consecutive += *k.phys().physical_of(p + (i + 1) * 4096) == *k.phys().physical_of(p + i * 4096) + 4096;
  EXPECT_LT(consecutive, 3);
  ExFreePoolWithTag(p, kTagA);
  EXPECT_FALSE(MmIsAddressValid(p));  // the pages went with the block
}

TEST_F(PoolTest, ZeroAndAbsurdSizesGiveNullAndChangeNothing) {
  // The last two sizes would wrap when rounded up to pages: ~0 - 4000 plus 4095 is 94, which makes
  // 0 pages. The size limit must stop them first.
  for (SIZE_T size : {SIZE_T{0}, SIZE_T{1} << 40, ~SIZE_T{0}, ~SIZE_T{0} - 4000}) {
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, size, kTagA), nullptr) << size;
  }
  EXPECT_EQ(ExAllocatePoolWithTag(static_cast<POOL_TYPE>(77), 16, kTagA), nullptr);
  EXPECT_EQ(pool.total_blocks(), 0u);
}

TEST_F(PoolTest, MisuseStopsTheMachineWithBadPoolCaller) {
  struct Case {
    const char* what;
    ULONG_PTR p1;
    std::function<void()> act;
  };
  int on_stack = 0;
  // Wraps a call so that it runs at the given level. The bug check arrives as an exception, and
  // without the catch the IRQL would stay raised for the following cases.
  auto irql = [](KIRQL level, std::function<void()> f) {
    return [level, f] {
      KIRQL old;
      KeRaiseIrql(level, &old);
      try {
        f();
      } catch (...) {
        KeLowerIrql(old);
        throw;
      }
      KeLowerIrql(old);
    };
  };
  void* paged = ExAllocatePoolWithTag(PagedPool, 64, kTagA);
  void* nonpaged = ExAllocatePoolWithTag(NonPagedPool, 64, kTagA);
  void* freed = ExAllocatePoolWithTag(NonPagedPool, 64, kTagA);
  ExFreePoolWithTag(freed, kTagA);
  // The pages of this block are gone after the free, yet its address stays in the freed history,
  // so a second free is still told from a wild pointer.
  void* big_freed = ExAllocatePoolWithTag(NonPagedPool, 3 * 4096, kTagA);
  ExFreePoolWithTag(big_freed, kTagA);
  Case cases[] = {
      {"double free", sim::nt::kPoolDoubleFree, [&] { ExFreePool(freed); }},
      {"double free of a large block", sim::nt::kPoolDoubleFree, [&] { ExFreePool(big_freed); }},
      {"not pool", sim::nt::kPoolUnknownAddress, [&] { ExFreePool(&on_stack); }},
      {"inside a block", sim::nt::kPoolUnknownAddress, [&] { ExFreePool(static_cast<char*>(nonpaged) + 16); }},
      {"null", sim::nt::kPoolUnknownAddress, [&] { ExFreePool(nullptr); }},
      {"other tag", sim::nt::kPoolTagMismatch, [&] { ExFreePoolWithTag(nonpaged, kTagB); }},
      {"allocate above dispatch", sim::nt::kPoolAllocIrql,
       irql(DEVICE_LEVEL, [] { ExAllocatePoolWithTag(NonPagedPool, 8, kTagA); })},
      {"paged at dispatch", sim::nt::kPoolAllocIrql,
       irql(DISPATCH_LEVEL, [] { ExAllocatePoolWithTag(PagedPool, 8, kTagA); })},
      {"free above dispatch", sim::nt::kPoolFreeIrql, irql(DEVICE_LEVEL, [&] { ExFreePool(nonpaged); })},
      {"free paged at dispatch", sim::nt::kPoolFreeIrql, irql(DISPATCH_LEVEL, [&] { ExFreePool(paged); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Taken before the act to show that refused misuse leaves the ledger as it was.
    std::uint64_t blocks = pool.total_blocks();
    try {
      c.act();
      ADD_FAILURE() << "no bug check";
    } catch (const sim::nt::BugCheckError& e) {
      EXPECT_EQ(e.record.code, sim::nt::kBadPoolCaller);
      EXPECT_EQ(e.record.params[0], c.p1);
    }
    EXPECT_EQ(pool.total_blocks(), blocks);
  }
  // Nonpaged pool is fine at dispatch level.
  irql(DISPATCH_LEVEL, [&] { ExFreePoolWithTag(nonpaged, kTagA); })();
  // Works because the misuse above left the paged block live.
  ExFreePoolWithTag(paged, kTagA);
  EXPECT_EQ(pool.total_blocks(), 0u);
}

TEST_F(PoolTest, InjectedFailuresHitTheNextAllocationsOfTheirTag) {
  pool.fail_next(2, kTagA);
  // Another tag neither fails nor uses up one of the two failures.
  void* b = ExAllocatePoolWithTag(NonPagedPool, 32, kTagB);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 32, kTagA), nullptr);
  // Injection is decided before the size picks a source, so it hits large blocks too.
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 32 * 4096, kTagA), nullptr);
  EXPECT_EQ(pool.failures_pending(), 0u);
  void* a = ExAllocatePoolWithTag(NonPagedPool, 32, kTagA);
  EXPECT_NE(a, nullptr);

  pool.fail_next(1);
  EXPECT_EQ(ExAllocatePool(NonPagedPool, 8), nullptr);
  pool.fail_next(1);
  // An injected failure of this type becomes a bug check instead of a null result.
  EXPECT_THROW(ExAllocatePool(NonPagedPoolMustSucceed, 8), sim::nt::BugCheckError);
  ExFreePoolWithTag(a, kTagA);
  ExFreePoolWithTag(b, kTagB);
  EXPECT_EQ(pool.total_blocks(), 0u);
}

TEST_F(PoolTest, ExhaustedMemoryGivesNull) {
  auto& phys = k.phys();
  // Leaves 4 free pages: too few for the 5-page block, enough for the one page that the 100-byte
  // block's slot is cut from.
  auto hog = phys.allocate_pages(phys.free_pages_count() - 4, sim::nt::FrameUse::MdlPages);
  ASSERT_FALSE(hog.empty());
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 5 * 4096, kTagA), nullptr);
  void* small = ExAllocatePoolWithTag(NonPagedPool, 100, kTagA);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(pool.total_blocks(), 1u);
  phys.free_pages(hog.data(), hog.size());
  void* big = ExAllocatePoolWithTag(NonPagedPool, 5 * 4096, kTagA);
  EXPECT_NE(big, nullptr);
  ExFreePool(big);
  ExFreePool(small);
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(PoolTest, FreedAndSlackBytesArePoisoned) {
  // 20 bytes go into a 32-byte slot, so offset 19 is the last usable byte and 24 lies in the
  // slack.
  auto* small = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 20, kTagA));
  EXPECT_FALSE(__asan_address_is_poisoned(small + 19));
  EXPECT_TRUE(__asan_address_is_poisoned(small + 24));  // past the block, inside its slot
  ExFreePoolWithTag(small, kTagA);
  EXPECT_TRUE(__asan_address_is_poisoned(small));
  auto* large = static_cast<char*>(ExAllocatePoolWithTag(NonPagedPool, 5000, kTagA));
  // 5000 bytes take two pages, and the poison starts right behind the block.
  EXPECT_TRUE(__asan_address_is_poisoned(large + 5000));
  ExFreePoolWithTag(large, kTagA);
}

TEST_F(PoolTest, UseAfterFreeIsReported) {
  // Runs the death test in a freshly started copy of the test program instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // volatile keeps the compiler from dropping the read, whose value is unused.
  auto* p = static_cast<volatile char*>(ExAllocatePoolWithTag(NonPagedPool, 40, kTagA));
  ExFreePoolWithTag(const_cast<char*>(p), kTagA);
  EXPECT_DEATH((void)p[3], "use-after-poison");
}
#endif

}  // namespace

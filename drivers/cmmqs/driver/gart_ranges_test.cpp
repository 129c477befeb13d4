// The user-buffer aperture's range cache: first fit from the lowest address, one page more than the
// bytes, splits, merges on return, and a split whose record cannot be had passes the range over.
#include <gtest/gtest.h>

#include <vector>

#include "cmm_gart_ranges.h"
#include "tests/heap_source_double.h"

namespace {

using halvicor_test::HeapSourceDouble;

constexpr ULONG kBase = 0xE0000000;

std::vector<std::pair<ULONG, ULONG>> FreeRanges(const CMM_GART_RANGES& c) {
  std::vector<std::pair<ULONG, ULONG>> v;
  for (const CMM_GART_RANGE* r = c.pFree; r; r = r->pNext) v.emplace_back(r->ulAddress, r->ulPages);
  return v;
}

TEST(GartRanges, TakeSplitsAndReturnMerges) {
  HeapSourceDouble heap;
  CMM_GART_RANGES c{};
  ASSERT_TRUE(CMM_InitGartRanges(&c, &heap, kBase, 64));
  int owner = 0;
  CMM_GART_RANGE* a = CMM_TakeGartRange(&c, 1, &owner);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ulPages, 2u) << "1 byte takes 2 pages";
  EXPECT_EQ(a->ulAddress, kBase);
  EXPECT_EQ(a->ulFirstPage, 0u);
  EXPECT_EQ(a->pvOwner, &owner);
  CMM_GART_RANGE* b = CMM_TakeGartRange(&c, 8192, &owner);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ulPages, 3u);
  EXPECT_EQ(b->ulAddress, kBase + 2 * 4096);
  EXPECT_EQ(b->ulFirstPage, 2u);
  EXPECT_EQ(FreeRanges(c), (std::vector<std::pair<ULONG, ULONG>>{{kBase + 5 * 4096, 59}}));
  // Returning a leaves a hole before b; returning b merges all three into one.
  CMM_ReturnGartRange(&c, a);
  EXPECT_EQ(FreeRanges(c).size(), 2u);
  CMM_ReturnGartRange(&c, b);
  EXPECT_EQ(FreeRanges(c), (std::vector<std::pair<ULONG, ULONG>>{{kBase, 64}}));
  EXPECT_EQ(c.pUsed, nullptr);
  EXPECT_EQ(heap.live(), 1u) << "merged records are freed";
  // Exactly the rest fits without a split; one page more does not.
  EXPECT_EQ(CMM_TakeGartRange(&c, 64 * 4096, &owner), nullptr);
  EXPECT_EQ(CMM_TakeGartRange(&c, 0, &owner), nullptr);
  CMM_GART_RANGE* all = CMM_TakeGartRange(&c, 63 * 4096, &owner);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(c.pFree, nullptr);
  CMM_ReturnGartRange(&c, all);
  CMM_FreeGartRanges(&c);
  EXPECT_EQ(heap.live(), 0u);
}

TEST(GartRanges, ARangeThatCannotBeSplitIsPassedOver) {
  HeapSourceDouble heap;
  CMM_GART_RANGES c{};
  ASSERT_TRUE(CMM_InitGartRanges(&c, &heap, kBase, 16));
  CMM_GART_RANGE* a = CMM_TakeGartRange(&c, 4096, nullptr);  // [0, 2)
  CMM_GART_RANGE* b = CMM_TakeGartRange(&c, 4096, nullptr);  // [2, 4)
  ASSERT_TRUE(a && b);
  CMM_ReturnGartRange(&c, a);  // free: [0, 2) and [4, 16)
  heap.refuse_after(0);
  EXPECT_EQ(CMM_TakeGartRange(&c, 1, nullptr), a) << "an exact fit needs no record";
  EXPECT_EQ(CMM_TakeGartRange(&c, 1, nullptr), nullptr) << "the larger range cannot be split";
  EXPECT_EQ(FreeRanges(c), (std::vector<std::pair<ULONG, ULONG>>{{kBase + 4 * 4096, 12}}));
  heap.refuse_after(-1);
  CMM_FreeGartRanges(&c);
  EXPECT_EQ(heap.live(), 0u);
}

TEST(GartRanges, AnApertureBeyond4GBOrWithoutPagesIsRefused) {
  HeapSourceDouble heap;
  CMM_GART_RANGES c{};
  EXPECT_FALSE(CMM_InitGartRanges(&c, &heap, 0xFFFFF000, 2));
  EXPECT_FALSE(CMM_InitGartRanges(&c, &heap, kBase, 0));
  EXPECT_EQ(CMM_TakeGartRange(&c, 4096, nullptr), nullptr);
  EXPECT_EQ(heap.live(), 0u);
}

TEST(GartRanges, MiniportErrorsMapToResultCodes) {
  const std::pair<ULONG, ULONG> cases[] = {{0, 0}, {8, 113}, {55, 110}, {87, 104}, {122, 111}, {234, 115}, {5, 1}};
  for (auto [error, code] : cases) EXPECT_EQ(CMM_MapResultOfError(error), code) << error;
}

}  // namespace

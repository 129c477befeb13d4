// Typed handle tables: handing out, wrapping, doubling, refusals.
#include "cmm_handles.h"

#include <gtest/gtest.h>

#include <vector>

#include "cmm_module.h"
#include "tests/heap_source_double.h"

namespace {

using halvicor_test::HeapSourceDouble;

// Gives each number its own non-null pointer value, so Item(2) is 0x1002. No test reads through
// it; the tests only compare it with what a lookup returns.
PVOID Item(ULONG n) { return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(0x1000 + n)); }

class HandleTables : public ::testing::Test {
 protected:
  void SetUp() override { CMM_ResetModuleValues(); }
  // Runs while the fixture's members still exist, so the array can go back to heap. It also runs
  // after a refused creation and must cope with a table that holds no array.
  void TearDown() override { CMM_FreeHandleTable(&table); }
  HeapSourceDouble heap;
  CMM_HANDLE_TABLE table{};
};

TEST_F(HandleTables, HandsOutRisingHandlesThenWrapsToTheLowestFreeEntry) {
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, QS_HCLIENT_CAPACITY, QS_HCLIENT_NAME));
  // Handle 0 means failure, so a table of 32 entries gives out 31 handles, 1 to 31.
  for (ULONG i = 1; i <= 31; ++i) ASSERT_EQ(CMM_InsertHandle(&table, Item(i)), i);
  CMM_RemoveHandle(&table, 2);
  CMM_RemoveHandle(&table, 7);
  // Full but for 2 and 7: the scan from 32 finds nothing, wraps and takes the lowest.
  EXPECT_EQ(CMM_InsertHandle(&table, Item(100)), 2u);
  EXPECT_EQ(CMM_InsertHandle(&table, Item(101)), 7u);
  EXPECT_EQ(CMM_LookupHandle(&table, 2), Item(100));
  // Reusing freed entries must not double the table.
  EXPECT_EQ(table.ulCapacity, 32u);
}

TEST_F(HandleTables, AFullTableDoublesAndKeepsItsHandles) {
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, 32, QS_HCLIENT_NAME));
  for (ULONG i = 1; i < 32; ++i) ASSERT_EQ(CMM_InsertHandle(&table, Item(i)), i);
  // All 31 usable entries are taken, so this insert has to grow the table; 32 is the first entry
  // of the new half.
  EXPECT_EQ(CMM_InsertHandle(&table, Item(32)), 32u);
  EXPECT_EQ(table.ulCapacity, 64u);
  EXPECT_EQ(table.ulGrowCount, 1u);
  for (ULONG i = 1; i <= 32; ++i) EXPECT_EQ(CMM_LookupHandle(&table, i), Item(i)) << i;
  EXPECT_EQ(heap.live(), 1u);  // the old array went back
  EXPECT_EQ(CMM_InsertHandle(&table, Item(33)), 33u);
}

TEST_F(HandleTables, GrowthWithoutMemoryLeavesTheTableAsItWas) {
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, 4, CMM_HCLIENT_NAME));
  for (ULONG i = 1; i < 4; ++i) ASSERT_EQ(CMM_InsertHandle(&table, Item(i)), i);
  heap.refuse_after(0);
  // Three handles fill a table of 4, so this insert needs a larger array and gets none.
  EXPECT_EQ(CMM_InsertHandle(&table, Item(9)), 0u);
  EXPECT_EQ(table.ulCapacity, 4u);
  for (ULONG i = 1; i < 4; ++i) EXPECT_EQ(CMM_LookupHandle(&table, i), Item(i));
}

TEST_F(HandleTables, LookupsRefuseZeroFreeAndOutOfRangeHandles) {
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, 8, CMM_HCLIENT_NAME));
  ASSERT_EQ(CMM_InsertHandle(&table, Item(1)), 1u);
  // Covers the reserved 0, the free entries 2 and 7, and 8 as the first index past the end.
  for (ULONG h : {0u, 2u, 7u, 8u, 9u, 0xFFFFFFFFu}) EXPECT_EQ(CMM_LookupHandle(&table, h), nullptr) << h;
  CMM_RemoveHandle(&table, 8);  // out of range: nothing happens
  CMM_RemoveHandle(&table, 0);
  EXPECT_EQ(CMM_LookupHandle(&table, 1), Item(1));
  // A null item is refused because a null lookup result already means that the handle is not in
  // use.
  EXPECT_EQ(CMM_InsertHandle(&table, nullptr), 0u);
}

TEST_F(HandleTables, CreationRefusesCapacityZeroAndFreesAnEarlierArray) {
  EXPECT_FALSE(CMM_CreateHandleTable(&heap, &table, 0, CMM_HSURF_NAME));
  // A table whose creation was refused has no array, and an insert must answer 0.
  EXPECT_EQ(CMM_InsertHandle(&table, Item(1)), 0u);
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, 16, CMM_HSURF_NAME));
  ASSERT_TRUE(CMM_CreateHandleTable(&heap, &table, 16, CMM_HSURF_NAME));
  EXPECT_EQ(heap.live(), 1u);
  heap.refuse_after(0);
  // The earlier array is gone even though no new one could be had, so the old handles are lost.
  EXPECT_FALSE(CMM_CreateHandleTable(&heap, &table, 16, CMM_HSURF_NAME));
  EXPECT_EQ(heap.live(), 0u);
}

}  // namespace

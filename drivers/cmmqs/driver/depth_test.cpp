// Depth-compression memory: layouts by family and pipe count, areas in tiles, take-top, the queries and
// a build that fails midway.
#include "cmm_depth.h"

#include <gtest/gtest.h>

#include <vector>

#include "cmm_device.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;

class Depth : public HalvicorTest {
 protected:
  Depth() {
    miniport.use_host_layout(1 << 20, 0, 0, 0, 0);
    device.Handles = miniport.handles();
    device.bHandles = TRUE;
    pools = CMM_CreatePoolManager(&device);
    CMM_OPEN_REQUEST r{};
    r.ulSize = CMM_OPEN_REQUEST_SIZE;
    r.ulGranule = 4096;
    EXPECT_TRUE(CMM_InitPoolManager(pools, &r));
    QS_BuildRegisterMap(&queue.Map, registers.data());
    context = {pools, &queue, nullptr};
  }
  ~Depth() override {
    CMM_ReleaseDepthLayout(&context);
    CMM_DestroyPoolManager(pools);
  }
  void Family(ULONG family, ULONG config = 0, ULONG driver_value = 0) {
    queue.ulChipFamily = family;
    queue.ulDriverValue = driver_value;
    queue.ulPipeCount = 0;
    registers[4102] = config;
  }
  std::vector<ULONG> Sizes() const {
    std::vector<ULONG> v;
    for (ULONG i = 0; context.pLayout && i < context.pLayout->ulEntries; ++i)
      v.push_back(context.pLayout->apEntries[i]->pSegment->ulSize);
    return v;
  }
  ULONG PageableUsed() const { return CMM_PoolBytesInUse(&pools->aPools[CMM_POOL_PAGEABLE]); }

  std::vector<ULONG> registers = std::vector<ULONG>(8192, 0);  // a plain register file
  CMM_DEVICE device{};
  CMM_POOL_MANAGER* pools = nullptr;
  QS_STATE queue{};
  CMM_DEPTH_CONTEXT context{};
};

TEST_F(Depth, LayoutsByFamilyAndPipeCount) {
  struct Case {
    ULONG family, config, driver_value;
    ULONG result;
    bool record;
    std::vector<ULONG> sizes;
    ULONG pipes;
  } cases[] = {
      {5, 0, 0, 0, true, {0x8000}, 1},
      {23, 0, 0, 0, true, {0x28000}, 1},
      {8, 0, 0, 0, true, {0x20000, 0x14000}, 1},
      {45, 0, 0, 0, true, {0x14000, 4, 0x14000}, 1},
      {44, 3 << 1, 0, 0, true, {0x20000, 0x14000, 0x20000}, 2},
      {52, 1 << 1, 0, 0, true, {0x10000, 0xA000, 0x10000}, 1},    // one pipe halves every memory
      {53, 1u << 17, 0, 0, true, {0x20000, 0x14000, 0x20000}, 2},  // a high bit reads as field 3
      {57, 7 << 1, 0, 0, true, {0x40000, 0x28000, 0x40000}, 4},
      {58, 6 << 1, 0, 0, true, {0x30000, 0x1E000, 0x30000}, 3},
      {59, 4 << 1, 0, 0, true, {0x20000, 0x14000, 0x20000}, 2},
      {56, 0, 0, 0, true, {0x10000, 0xA000, 0x10000}, 1},
      {26, 0, 0, 0, true, {}, 1},
      {60, 0, 0, 0, true, {}, 1},  // no depth row: an empty layout, as 26
      {61, 0, 0, 0, true, {}, 1},
      {50, 0, 0, 0, false, {}, 1},
      {99, 0, 0, 1, false, {}, 1},
  };
  for (const Case& c : cases) {
    Family(c.family, c.config, c.driver_value);
    const ULONG used = PageableUsed();
    EXPECT_EQ(CMM_BuildDepthLayout(&context), c.result) << c.family;
    EXPECT_EQ(context.pLayout != nullptr, c.record) << c.family;
    EXPECT_EQ(Sizes(), c.sizes) << c.family;
    EXPECT_EQ(CMM_DepthPipeCount(&queue), c.pipes) << c.family;
    CMM_ReleaseDepthLayout(&context);
    EXPECT_EQ(PageableUsed(), used) << c.family;  // records all went back
  }
}

TEST_F(Depth, AreasCountTilesAndAnswerTheirQueries) {
  Family(5);
  ASSERT_EQ(CMM_BuildDepthLayout(&context), 0u);
  EXPECT_EQ(CMM_BuildDepthLayout(&context), 1u);  // a second build keeps the first layout
  const ULONG_PTR h = CMM_AllocDepthArea(&context, 0, 640, 480, FALSE);
  ASSERT_NE(h, CMM_NO_DEPTH_AREA);
  EXPECT_EQ(CMM_DepthAreaSize(h, &context, 0), 80u * 60u);
  EXPECT_EQ(CMM_DepthAreaUnits(&context, h, 0), 2400u);  // divisor 2
  EXPECT_EQ(CMM_DepthAreaOffset(h, &context, 0), 0u);
  const ULONG_PTR h2 = CMM_AllocDepthArea(&context, 0, 64, 64, FALSE);
  EXPECT_EQ(CMM_DepthAreaOffset(h2, &context, 0), 4800u);  // aligned to 16
  // Bad handles, indices and entries.
  EXPECT_EQ(CMM_DepthAreaSize(CMM_NO_DEPTH_AREA, &context, 0), 0u);
  EXPECT_EQ(CMM_DepthAreaSize(h, &context, 3), 0u);
  EXPECT_EQ(CMM_DepthAreaUnits(&context, h, 1), 0u);  // beyond the entry count
  EXPECT_EQ(CMM_AllocDepthArea(&context, 1, 64, 64, FALSE), CMM_NO_DEPTH_AREA);
  EXPECT_EQ(CMM_AllocDepthArea(&context, 0, 7, 7, FALSE), CMM_NO_DEPTH_AREA);  // no whole tile
  EXPECT_EQ(CMM_FreeDepthArea(&context, CMM_NO_DEPTH_AREA), 1u);
  EXPECT_EQ(CMM_FreeDepthArea(&context, h), 0u);
  EXPECT_EQ(CMM_FreeDepthArea(&context, h2), 0u);
  EXPECT_EQ(context.pLayout->apEntries[0]->pSegment->FreeList.ulBytes, 0x8000u);
}

TEST_F(Depth, TakeTopClaimsTheHighestFreeBlockWhole) {
  Family(8);
  ASSERT_EQ(CMM_BuildDepthLayout(&context), 0u);
  // Entry 1 (0x14000 bytes, take-top): 0x10000 units taken, then a request that does not fit.
  const ULONG_PTR a = CMM_AllocDepthArea(&context, 1, 4 * 256, 4 * 256, FALSE);
  ASSERT_NE(a, CMM_NO_DEPTH_AREA);
  const ULONG_PTR b = CMM_AllocDepthArea(&context, 1, 4 * 256, 4 * 256, FALSE);
  ASSERT_NE(b, CMM_NO_DEPTH_AREA);
  EXPECT_EQ(CMM_DepthAreaOffset(b, &context, 1), 0x10000u);
  EXPECT_EQ(CMM_DepthAreaSize(b, &context, 1), 0x4000u);
  // Entry 0 has no take-top of its own: the caller's flag decides.
  ASSERT_NE(CMM_AllocDepthArea(&context, 0, 4 * 0x180, 4 * 0x100, FALSE), CMM_NO_DEPTH_AREA);
  EXPECT_EQ(CMM_AllocDepthArea(&context, 0, 4 * 0x180, 4 * 0x100, FALSE), CMM_NO_DEPTH_AREA);
  const ULONG_PTR c = CMM_AllocDepthArea(&context, 0, 4 * 0x180, 4 * 0x100, TRUE);
  ASSERT_NE(c, CMM_NO_DEPTH_AREA);
  EXPECT_EQ(CMM_DepthAreaSize(c, &context, 0), 0x8000u);
}

TEST_F(Depth, OnOnePipeAClaimBeyondTheLimitIsGivenBack) {
  Family(44, 1 << 1);  // one pipe: 0x10000 bytes, limit 0x20000
  ASSERT_EQ(CMM_BuildDepthLayout(&context), 0u);
  ASSERT_NE(CMM_AllocDepthArea(&context, 0, 4 * 128, 4 * 64, FALSE), CMM_NO_DEPTH_AREA);  // 0x2000 units
  // 0x1F000 units do not fit; the top block (offset 0x2000) plus them passes 0x20000.
  EXPECT_EQ(CMM_AllocDepthArea(&context, 0, 4 * 0x1F0, 4 * 0x100, TRUE), CMM_NO_DEPTH_AREA);
  EXPECT_EQ(context.pLayout->apEntries[0]->pSegment->FreeList.ulBytes, 0xE000u);
}

TEST_F(Depth, AFailedBuildLeavesNoRecordBehind) {
  Family(45);
  // Use every segment record but two: the third memory cannot be carved.
  std::vector<CMM_SEGMENT*> carved;
  const CMM_ALIGNMENT a{0, 0};
  while (pools->ulFreeSegments > 2) carved.push_back(pools->aPools[CMM_POOL_FB].CarveSegment(64, &a));
  const ULONG used = PageableUsed();
  const ULONG hiz = pools->aPools[CMM_POOL_HIZ].ulCount;
  EXPECT_EQ(CMM_BuildDepthLayout(&context), 1u);
  EXPECT_EQ(context.pLayout, nullptr);
  EXPECT_EQ(PageableUsed(), used);
  EXPECT_EQ(pools->aPools[CMM_POOL_HIZ].ulCount, hiz);
  EXPECT_EQ(pools->ulFreeSegments, 2u);
  for (CMM_SEGMENT* s : carved) CMM_ReleaseCarvedSegment(s, &pools->aPools[CMM_POOL_FB]);
}

}  // namespace

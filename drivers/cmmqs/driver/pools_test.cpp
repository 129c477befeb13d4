// The pool manager against the miniport double: start from the memory layout, allocation across pools,
// growth and trim, carving and the 255 segment records, deferred release, enable flags, the PCI-GART
// remap and teardown.
#include "cmm_pools.h"

#include <gtest/gtest.h>

#include <set>

#include "cmm_device.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;

constexpr ULONG kPage = 4096;
constexpr ULONG kPoolsMiB = 1 << 20;

class Pools : public HalvicorTest {
 protected:
  Pools() { miniport.use_host_layout(4 * kPoolsMiB, 4 * kPoolsMiB, 16 * kPoolsMiB, 2 * kPoolsMiB, 4 * kPoolsMiB); }
  ~Pools() override {
    if (m) CMM_DestroyPoolManager(m);
  }

  BOOL Start() {
    device.Handles = miniport.handles();
    device.bHandles = TRUE;
    m = CMM_CreatePoolManager(&device);
    if (!m) return FALSE;
    request.ulSize = CMM_OPEN_REQUEST_SIZE;
    request.ulGranule = kPage;
    return CMM_InitPoolManager(m, &request);
  }
  CMM_POOL& Pool(ULONG kind) { return m->aPools[kind]; }
  ULONG_PTR Alloc(ULONG size, ULONG mask, CMM_ALLOC* out, const CMM_ALIGNMENT* a = nullptr) {
    return CMM_AllocFromPools(size, m, mask, a, nullptr, out);
  }

  CMM_DEVICE device{};
  CMM_OPEN_REQUEST request{};
  CMM_POOL_MANAGER* m = nullptr;
};

TEST_F(Pools, StartLaysThePoolsOutFromTheLayoutAndTheOptions) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(Pool(CMM_POOL_FB).ulCount, 1u);
  EXPECT_EQ(Pool(CMM_POOL_FB).pFirst->ulSize, 4 * kPoolsMiB);
  EXPECT_EQ(Pool(CMM_POOL_INVISIBLE_FB).pFirst->ulCardAddress, 4 * kPoolsMiB);
  // AGP: the committed start is the first segment, reserved at the start of the aperture.
  ASSERT_EQ(Pool(CMM_POOL_AGP).ulCount, 1u);
  EXPECT_EQ(Pool(CMM_POOL_AGP).pFirst->ulSize, 2 * kPoolsMiB);
  EXPECT_EQ(Pool(CMM_POOL_AGP).pReservation->FreeList.ulBytes, 14 * kPoolsMiB);
  EXPECT_EQ(Pool(CMM_POOL_AGP).ulStep, 0x400000u);  // a small aperture caps the step
  EXPECT_EQ(Pool(CMM_POOL_AGP).ulGranule, 256 * kPage);
  // Pageable starts with one segment of its initial size; the others start empty.
  EXPECT_EQ(Pool(CMM_POOL_PAGEABLE).ulCount, 1u);
  EXPECT_EQ(Pool(CMM_POOL_PAGEABLE).ulTotal, 0x400000u);
  EXPECT_EQ(Pool(CMM_POOL_NON_PAGEABLE).ulCount, 0u);
  EXPECT_EQ(Pool(CMM_POOL_NON_PAGEABLE).ulInitial, 0x2000u);
  EXPECT_EQ(Pool(CMM_POOL_PCI_GART).ulTotal, 4 * kPoolsMiB);
  EXPECT_EQ(Pool(CMM_POOL_GART_USWC).ulTotal, 0u);
  EXPECT_EQ(m->ulFreeSegments, CMM_SEGMENT_RECORDS - 8);  // 4 segments, 4 reservation segments
}

TEST_F(Pools, AStartFailsOnALayoutThatIsNotAWholeRecord) {
  miniport.layout.ulSize = 0;  // the double refuses the request
  EXPECT_FALSE(Start());
  EXPECT_FALSE(m->bStarted);
}

TEST_F(Pools, RefusedMasksAndSizes) {
  ASSERT_TRUE(Start());
  CMM_ALLOC out{reinterpret_cast<CMM_SEGMENT*>(1), reinterpret_cast<CMM_BLOCK*>(1)};
  EXPECT_EQ(Alloc(64, CMM_MASK_TOP_DOWN | CMM_MASK_BOTTOM_UP | 0x2, &out), 0u);
  EXPECT_EQ(out.pSegment, nullptr);
  EXPECT_EQ(out.pBlock, nullptr);
  EXPECT_EQ(Alloc(0, 0x2, &out), 0u);
  EXPECT_EQ(Alloc(64, 1u << CMM_POOL_SHARED_PAGEABLE, &out), 0u);  // never answers
  // The invisible part has no CPU address; without it the request falls through to the next kind.
  miniport.use_host_layout(4 * kPoolsMiB, 0, 0, 0, 0);
  CMM_DestroyPoolManager(m);
  ASSERT_TRUE(Start());
  EXPECT_EQ(Pool(CMM_POOL_INVISIBLE_FB).ulCount, 0u);
  ASSERT_NE(Alloc(4096, 0x4 | 0x80, &out), 0u);
  EXPECT_EQ(out.pSegment->ulKind, CMM_POOL_PAGEABLE);
}

TEST_F(Pools, APoolGrowsByItsStepOrByARequestAboveIt) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a{}, b{};
  ASSERT_NE(Alloc(0x100, 1u << CMM_POOL_NON_PAGEABLE, &a), 0u);
  EXPECT_EQ(a.pSegment->ulSize, 0x2000u);
  ASSERT_NE(Alloc(0x5000, 1u << CMM_POOL_NON_PAGEABLE, &b), 0u);
  EXPECT_EQ(b.pSegment->ulSize, 0x6000u);  // 0x5000 rounded to the granule, then to 0x2000
  EXPECT_EQ(Pool(CMM_POOL_NON_PAGEABLE).ulTotal, 0x8000u);
  // A PCI-GART pool whose step the miniport refuses asks once more for the request alone.
  miniport.max_video_block = 0x10000;
  miniport.clear_requests();
  CMM_ALLOC g{};
  ASSERT_NE(Alloc(0x3000, 1u << CMM_POOL_PCI_GART, &g), 0u);
  const auto r = miniport.requests(IOCTL_MP_ALLOC_VIDEO_MEMORY);
  ASSERT_EQ(r.size(), 2u);
  MP_VIDEO_MEMORY_REQUEST first{}, second{};
  std::memcpy(&first, r[0].input.data(), sizeof first);
  std::memcpy(&second, r[1].input.data(), sizeof second);
  EXPECT_EQ(first.ulLength, 0x100000u);
  EXPECT_EQ(second.ulLength, 0x3000u);
  // The request carries the pool selector as its flags and the reserved card address.
  EXPECT_EQ(second.ulFlags, MP_VIDEO_MEMORY_PCI_GART);
  EXPECT_EQ(second.ulChipAddress, 0x40000000u);
  EXPECT_EQ(g.pSegment->ulCardAddress, 0x40000000u);
}

// An initial "Pageable" size the miniport cannot give (too large for its memory, or too large to round to
// the granule) leaves the pool empty instead of failing the start: the first internal record then grows
// the pool by what it needs.
TEST_F(Pools, AnInitialPageableSizeThatCannotBeHadLeavesThePoolToGrowOnDemand) {
  for (ULONG initial : {0x10000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(initial);
    miniport.set_dword(u"MHPinitialPageablePoolSize", initial);
    miniport.max_memory_block = 0x1000000;
    ASSERT_TRUE(Start());
    EXPECT_TRUE(m->bStarted);
    EXPECT_EQ(Pool(CMM_POOL_PAGEABLE).ulCount, 0u);
    CMM_ALLOC a{};
    ASSERT_NE(CMM_AllocInternal(m, 100, &a), 0u);
    EXPECT_EQ(a.pSegment->ulKind, CMM_POOL_PAGEABLE);
    EXPECT_EQ(Pool(CMM_POOL_PAGEABLE).ulCount, 1u);
    CMM_FreeToPool(&a);
    CMM_DestroyPoolManager(m);
    m = nullptr;
  }
}

TEST_F(Pools, TrimFreesWhollyFreeSegmentsButTheFirst) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a[3]{};
  for (auto& x : a) ASSERT_NE(Alloc(0x2000, 1u << CMM_POOL_NON_PAGEABLE, &x), 0u);
  EXPECT_EQ(Pool(CMM_POOL_NON_PAGEABLE).ulCount, 3u);
  const std::size_t live = miniport.live_video_blocks();
  for (auto& x : a) CMM_FreeToPool(&x);
  EXPECT_TRUE(CMM_TrimPools(m));
  EXPECT_EQ(Pool(CMM_POOL_NON_PAGEABLE).ulCount, 1u);
  EXPECT_EQ(miniport.live_video_blocks(), live - 2);  // given back by their kernel address
  EXPECT_FALSE(CMM_TrimPools(m));
  // A GART segment mapped into a process stays.
  CMM_ALLOC g[2]{};
  for (auto& x : g) ASSERT_NE(Alloc(0x100000, 1u << CMM_POOL_PCI_GART, &x), 0u);
  g[1].pSegment->ulViewCount = 1;
  CMM_FreeToPool(&g[1]);
  EXPECT_FALSE(Pool(CMM_POOL_PCI_GART).Trim());
  g[1].pSegment->ulViewCount = 0;
  EXPECT_TRUE(Pool(CMM_POOL_PCI_GART).Trim());
}

TEST_F(Pools, AgpGrowthCommitsPerUnitAndRollsBackAFailure) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a{};
  ASSERT_NE(Alloc(3 * kPoolsMiB, 1u << CMM_POOL_AGP, &a), 0u);  // beyond the first 2 MiB: a new segment
  EXPECT_EQ(a.pSegment->ulCardAddress, 0xE0000000u + 2 * kPoolsMiB);
  EXPECT_EQ(miniport.committed().size(), 4u);  // the 4-MiB step in units of 1 MiB
  miniport.fail(IOCTL_MP_AGP_COMMIT, 3);
  CMM_ALLOC b{};
  const std::size_t before = miniport.committed().size();
  EXPECT_EQ(Alloc(8 * kPoolsMiB, 1u << CMM_POOL_AGP, &b), 0u);
  EXPECT_EQ(miniport.committed().size(), before);  // what was committed went back
  EXPECT_EQ(Pool(CMM_POOL_AGP).ulCount, 2u);
}

// A trim whose AGP release the miniport refuses keeps the segment: counted, usable, its pages committed
// once (a release refused part-way commits again what it had released). The next allocation takes the
// kept segment instead of committing its pages a second time; once the miniport takes them back, the trim
// frees it.
TEST_F(Pools, ARefusedAgpReleaseKeepsTheSegment) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a{};
  ASSERT_NE(Alloc(3 * kPoolsMiB, 1u << CMM_POOL_AGP, &a), 0u);  // a second segment of 4 MiB
  CMM_SEGMENT* grown = a.pSegment;
  const std::set<ULONG> committed = miniport.committed();
  CMM_FreeToPool(&a);
  for (unsigned after : {0u, 2u}) {
    SCOPED_TRACE(after);
    miniport.fail(IOCTL_MP_AGP_FREE, after);
    EXPECT_FALSE(CMM_TrimPools(m));
    EXPECT_EQ(Pool(CMM_POOL_AGP).ulCount, 2u);
    EXPECT_EQ(miniport.committed(), committed) << "the segment's pages stay committed";
  }
  miniport.clear_requests();
  ASSERT_NE(Alloc(3 * kPoolsMiB, 1u << CMM_POOL_AGP, &a), 0u);
  EXPECT_EQ(a.pSegment, grown) << "the kept segment serves again";
  EXPECT_TRUE(miniport.requests(IOCTL_MP_AGP_COMMIT).empty());
  CMM_FreeToPool(&a);
  miniport.fail(IOCTL_MP_AGP_FREE, 1000);
  EXPECT_TRUE(CMM_TrimPools(m));
  EXPECT_EQ(Pool(CMM_POOL_AGP).ulCount, 1u);
  EXPECT_LT(miniport.committed().size(), committed.size());
}

// Only the range the miniport committed at start is its own. Where it committed none, the pool's first
// segment is one the module committed: the teardown gives its pages back like any other's.
TEST_F(Pools, AFirstAgpSegmentTheModuleCommittedIsReleasedAtTeardown) {
  miniport.use_host_layout(4 * kPoolsMiB, 4 * kPoolsMiB, 16 * kPoolsMiB, 0, 4 * kPoolsMiB);
  ASSERT_TRUE(Start());
  ASSERT_EQ(Pool(CMM_POOL_AGP).ulCount, 0u);
  CMM_ALLOC a{};
  ASSERT_NE(Alloc(kPoolsMiB, 1u << CMM_POOL_AGP, &a), 0u);
  ASSERT_EQ(a.pSegment, Pool(CMM_POOL_AGP).pFirst);
  ASSERT_FALSE(miniport.committed().empty());
  CMM_FreeToPool(&a);
  CMM_DestroyPoolManager(m);
  m = nullptr;
  EXPECT_TRUE(miniport.committed().empty());
}

// An internal record takes a free block whole when splitting it would leave 32 bytes or fewer: freeing
// records of mixed sizes leaves no 32-byte fragments behind. An aligned record starts on 16 bytes.
TEST_F(Pools, InternalRecordsLeaveNoSmallFragments) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a{}, hole{}, c{};
  ASSERT_NE(CMM_AllocInternal(m, 96, &a), 0u);
  ASSERT_NE(CMM_AllocInternal(m, 96, &hole), 0u);
  ASSERT_NE(CMM_AllocInternal(m, 96, &c), 0u);
  ASSERT_EQ(hole.pSegment, a.pSegment);
  CMM_SEGMENT* s = hole.pSegment;
  const ULONG offset = hole.pBlock->ulOffset;
  CMM_FreeToPool(&hole);
  const ULONG freeBlocks = s->FreeList.ulCount;
  CMM_ALLOC r{};
  ASSERT_NE(CMM_AllocInternal(m, 64, &r), 0u);
  EXPECT_EQ(r.pBlock->ulOffset, offset) << "the first fit from the bottom";
  EXPECT_EQ(r.pBlock->ulSize, 96u) << "taken whole";
  EXPECT_EQ(s->FreeList.ulCount, freeBlocks - 1) << "no 32-byte fragment left";
  for (const CMM_BLOCK* b = s->FreeList.pFirst; b; b = b->pNext) EXPECT_GT(b->ulSize, 32u);
  CMM_ALLOC x{};
  const ULONG_PTR p = CMM_AllocInternalAligned(m, 40, &x);
  ASSERT_NE(p, 0u);
  EXPECT_EQ(p % 16, 0u);
  EXPECT_EQ(p, reinterpret_cast<ULONG_PTR>(x.pSegment->pucKernelAddress) + x.pBlock->ulOffset);
  for (CMM_ALLOC* f : {&a, &c, &r, &x}) CMM_FreeToPool(f);
}

TEST_F(Pools, PageableSegmentsStayInsideWhatTheMiniportGave) {
  ASSERT_TRUE(Start());
  miniport.clear_requests();
  CMM_SEGMENT* s = CMM_GrowPool(&Pool(CMM_POOL_PAGEABLE), 0x200000);
  ASSERT_NE(s, nullptr);
  const auto r = miniport.requests(IOCTL_MP_ALLOC_MEMORY);
  ASSERT_EQ(r.size(), 1u);
  ULONG asked = 0;
  std::memcpy(&asked, r[0].input.data(), 4);
  EXPECT_EQ(asked, s->ulSize + 31);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(s->pucKernelAddress) % 32, 0u);
  EXPECT_LE(s->pucKernelAddress + s->ulSize, s->pucRaw + asked);
  // Kind 7 keeps its segments in address order.
  for (CMM_SEGMENT* x = Pool(CMM_POOL_PAGEABLE).pFirst; x && x->pNext; x = x->pNext) EXPECT_LT(x->pucRaw, x->pNext->pucRaw);
}

TEST_F(Pools, TheSegmentRecordsRunOutAfter255) {
  ASSERT_TRUE(Start());
  std::vector<CMM_SEGMENT*> carved;
  const CMM_ALIGNMENT a{256, 0};
  while (CMM_SEGMENT* s = Pool(CMM_POOL_FB).CarveSegment(0x1000, &a)) carved.push_back(s);
  EXPECT_EQ(carved.size(), CMM_SEGMENT_RECORDS - 8);
  EXPECT_EQ(m->ulFreeSegments, 0u);
  CMM_ALLOC x{};
  EXPECT_EQ(Alloc(0x10000, 1u << CMM_POOL_NON_PAGEABLE, &x), 0u);  // no growth without a record
  // Carved from the top of the frame buffer with exact sizes; the parent block marked.
  EXPECT_EQ(carved[0]->ulCardAddress, 4 * kPoolsMiB - 0x1000);
  EXPECT_TRUE(carved[0]->bExactSizes);
  EXPECT_EQ(carved[0]->pParentBlock->flFlags & 0x3FF, CMM_USE_CARVED_PARENT);
  CMM_ReleaseCarvedSegment(carved.back(), &Pool(CMM_POOL_FB));
  EXPECT_NE(Alloc(0x100, 1u << CMM_POOL_NON_PAGEABLE, &x), 0u);
  carved.pop_back();
  for (CMM_SEGMENT* s : carved) CMM_ReleaseCarvedSegment(s, &Pool(CMM_POOL_FB));
  EXPECT_EQ(Pool(CMM_POOL_FB).pFirst->FreeList.ulBytes, 4 * kPoolsMiB);
}

TEST_F(Pools, DeferredBlocksComeBackWhenTheirStampRetires) {
  ASSERT_TRUE(Start());
  CMM_ALLOC a{}, b{};
  ASSERT_NE(Alloc(0x1000, 0x2, &a), 0u);
  ASSERT_NE(Alloc(0x1000, 0x2, &b), 0u);
  const ULONG free_before = CMM_SegmentFreeBytes(a.pSegment);
  CMM_HeapDeferFree(a.pBlock, a.pSegment, 0, CMM_STAMP{10, 0});
  CMM_HeapDeferFree(b.pBlock, b.pSegment, 1, CMM_STAMP{20, 0});
  EXPECT_TRUE(CMM_ReleaseDeferredBlocks(m, 0x2, CMM_STAMP{9, 0}, CMM_STAMP{30, 0}));
  EXPECT_EQ(CMM_SegmentFreeBytes(a.pSegment), free_before + 0x1000);  // only the bin of stamp B went
  EXPECT_FALSE(CMM_ReleaseDeferredBlocks(m, 0x4, CMM_STAMP{10, 0}, CMM_STAMP{30, 0}));  // another kind
  EXPECT_TRUE(CMM_ReleaseDeferredBlocks(m, 0x2, CMM_STAMP{10, 0}, CMM_STAMP{0, 0}));
  EXPECT_EQ(CMM_SegmentFreeBytes(a.pSegment), free_before + 0x2000);
}

TEST_F(Pools, EnableFlagsOnlyForPoolsThatHaveMemory) {
  ASSERT_TRUE(Start());
  CMM_SetPoolEnableFlags(m, 0xFFFF0000 | CMM_ENABLE_AGP | CMM_ENABLE_GART_USWC);
  EXPECT_EQ(m->flEnable, CMM_ENABLE_AGP | CMM_ENABLE_GART_USWC);
  EXPECT_TRUE(Pool(CMM_POOL_AGP).bEnabled);
  EXPECT_FALSE(Pool(CMM_POOL_PCI_GART).bEnabled);
  EXPECT_FALSE(Pool(CMM_POOL_GART_USWC).bEnabled);  // no aperture: left alone
  CMM_SetPoolEnableFlags(m, CMM_ENABLE_PCI_GART);
  EXPECT_FALSE(Pool(CMM_POOL_AGP).bEnabled);
  EXPECT_TRUE(Pool(CMM_POOL_PCI_GART).bEnabled);
}

TEST_F(Pools, RemapEntersTheGartSegmentsAgain) {
  miniport.layout.ulGartUswcPoolSize = 2 * kPoolsMiB;
  miniport.layout.aBlocks[MP_MEMORY_KIND_GART_USWC].ulChipAddress = 0x50000000;
  ASSERT_TRUE(Start());
  CMM_ALLOC a{};
  ASSERT_NE(Alloc(0x1000, 1u << CMM_POOL_GART_USWC, &a), 0u);
  miniport.clear_requests();
  EXPECT_EQ(CMM_RemapGartPools(m), 0u);
  const auto r = miniport.requests(IOCTL_MP_PCIGART_MAP);
  ASSERT_EQ(r.size(), 1u);
  MP_PCIGART_MAP_REQUEST q{};
  std::memcpy(&q, r[0].input.data(), sizeof q);
  EXPECT_EQ(q.ulOperation, 1u);
  EXPECT_EQ(q.ulChipAddress, 0x50000000u);
  EXPECT_EQ(q.pvKernelAddress, a.pSegment->pucKernelAddress);
  EXPECT_EQ(q.ulFlags, MP_VIDEO_MEMORY_GART_USWC);
}

TEST_F(Pools, TeardownGivesEverythingBack) {
  ASSERT_TRUE(Start());
  CMM_ALLOC x{};
  ASSERT_NE(Alloc(0x3000, 1u << CMM_POOL_NON_PAGEABLE, &x), 0u);
  ASSERT_NE(Alloc(0x3000, 1u << CMM_POOL_PCI_GART, &x), 0u);
  ASSERT_NE(Alloc(3 * kPoolsMiB, 1u << CMM_POOL_AGP, &x), 0u);
  ASSERT_NE(CMM_CreateQueueServerState(m), nullptr);
  PVOID rec = m->TakeZeroed(100);
  ASSERT_NE(rec, nullptr);
  CMM_DestroyPoolManager(m);
  m = nullptr;
  EXPECT_EQ(miniport.live_blocks(), 0u);
  EXPECT_TRUE(miniport.committed().empty());
}

}  // namespace

namespace {

// A record array is a header and its zeroed entries from the miniport's memory; a count of 0 gives the
// header alone and a count whose array would not fit 32 bits gives nothing.
TEST_F(Pools, RecordArraysComeFromTheMiniportsMemory) {
  ASSERT_TRUE(Start());
  const std::size_t live = miniport.live_blocks();
  MP_REGION_SAVE_LIST* a = CMM_AllocRecordArray(m, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->ulSize, MP_REGION_SAVE_LIST_SIZE);
  EXPECT_EQ(a->ulCount, 3u);
  ASSERT_NE(a->pEntries, nullptr);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(a->pEntries[i].ulLength, 0u);
  EXPECT_EQ(miniport.live_blocks(), live + 2);
  MP_REGION_SAVE_LIST* none = CMM_AllocRecordArray(m, 0);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->pEntries, nullptr);
  EXPECT_EQ(miniport.live_blocks(), live + 3);
  EXPECT_EQ(CMM_AllocRecordArray(m, 0xFFFFFFFF / MP_REGION_SAVE_ENTRY_SIZE + 1), nullptr);
  EXPECT_EQ(miniport.live_blocks(), live + 3);
  CMM_FreeRecordArray(a, m);
  CMM_FreeRecordArray(none, m);
  CMM_FreeRecordArray(nullptr, m);
  EXPECT_EQ(miniport.live_blocks(), live);
}

// An object of the module lives in the device heap with its root header filled in; deleting it through
// the root runs its own destructor and gives the block back.
struct Probe : CMM_OBJECT {
  explicit Probe(bool* pbGone) : pGone(pbGone) {}
  ~Probe() override { *pGone = true; }
  bool* pGone;
  UCHAR aucPayload[40] = {};
};

TEST_F(Pools, ObjectsLiveInTheDeviceHeapAndGiveTheirMemoryBack) {
  ASSERT_TRUE(Start());
  const ULONG before = CMM_PoolBytesInUse(&Pool(CMM_POOL_PAGEABLE));
  bool gone = false;
  Probe* p = CMM_NewObject<Probe>(m, &device, &gone);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pHeap, m);
  EXPECT_EQ(p->pDevice, &device);
  ASSERT_NE(p->pOwnSegment, nullptr);
  EXPECT_EQ(p->pOwnSegment->ulKind, CMM_POOL_PAGEABLE);
  EXPECT_EQ(p->pOwnSegment->pucKernelAddress + p->pOwnBlock->ulOffset, reinterpret_cast<PUCHAR>(p));
  EXPECT_GE(p->pOwnBlock->ulSize, sizeof(Probe));
  EXPECT_GT(CMM_PoolBytesInUse(&Pool(CMM_POOL_PAGEABLE)), before);
  CMM_OBJECT* root = p;
  delete root;
  EXPECT_TRUE(gone);
  EXPECT_EQ(CMM_PoolBytesInUse(&Pool(CMM_POOL_PAGEABLE)), before);
}

}  // namespace

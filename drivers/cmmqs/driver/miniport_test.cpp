// The module's requests to the miniport, its calls into the display driver, events, and the copy routines.
#include <gtest/gtest.h>

#include <random>

#include "cmm_miniport.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::DriverDouble;
using halvicor_test::HalvicorTest;
using Miniport = HalvicorTest;

// Decodes a recorded request's input as a T. A wrong size only marks the test failed and does not
// stop it, so the copy is bounded by the smaller of the two sizes: a short input leaves the rest
// of the result zero, a long one is cut. T must be trivially copyable.
template <typename T>
T In(const halvicor_test::MiniportDouble::Request& r) {
  T v{};
  EXPECT_EQ(r.input.size(), sizeof(T));
  std::memcpy(&v, r.input.data(), std::min(sizeof(T), r.input.size()));
  return v;
}

// The handle argument picks the allocator, and the free must name the same one: blocks taken with
// a pair show up in the miniport's live count, blocks taken with a null pair in the engine's count
// for the tag.
TEST_F(Miniport, SystemMemoryFromTheMiniportOrTheEnginePool) {
  CMM_HANDLES h = miniport.handles();
  auto* p = static_cast<PUCHAR>(CMM_AllocSystemBlock(&h, 100, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0) << "zeroed on request";
  auto* q = static_cast<PUCHAR>(CMM_AllocSystemBlock(&h, 8, 0));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[0], 0xCD) << "not zeroed without the flag";
  EXPECT_EQ(miniport.live_blocks(), 2u);
  EXPECT_TRUE(CMM_FreeSystemBlock(p, &h));
  EXPECT_TRUE(CMM_FreeSystemBlock(q, &h));
  EXPECT_EQ(miniport.live_blocks(), 0u);
  // q was already given back two lines above, so the refusal has to travel back from the miniport
  // through the module's return value.
  EXPECT_FALSE(CMM_FreeSystemBlock(q, &h)) << "the miniport refuses a block it does not know";

  // A null address answers 1 and sends nothing.
  miniport.clear_requests();
  EXPECT_TRUE(CMM_FreeSystemBlock(nullptr, &h));
  EXPECT_TRUE(miniport.requests().empty());

  // Without a handle pair: the engine's pool, with the module's tag.
  PVOID e = CMM_AllocSystemBlock(nullptr, 64, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(engine.memory_blocks(CMM_ENGINE_POOL_TAG), 1u);
  EXPECT_TRUE(CMM_FreeSystemBlock(e, nullptr));
  EXPECT_EQ(engine.memory_blocks(CMM_ENGINE_POOL_TAG), 0u);

  miniport.fail(IOCTL_MP_ALLOC_MEMORY);
  EXPECT_EQ(CMM_AllocSystemBlock(&h, 16, 1), nullptr);
}

// Each refusal below has a single cause: the test breaks one condition and puts it right again
// before it breaks the next. Leaving out a restoring line would let the following null answer come
// from the earlier condition.
TEST_F(Miniport, TheLockRecordIsAcceptedOnlyWhole) {
  CMM_HANDLES h = miniport.handles();
  MP_SYNC_BLOCK* s = CMM_QuerySyncBlock(&h);
  ASSERT_EQ(s, &miniport.sync_block());
  EXPECT_EQ(s->ulOwner, MP_SYNC_NO_OWNER);
  EXPECT_EQ(CMM_QuerySyncBlock(&h), s) << "one record for the system";

  miniport.set_sync_answer_bytes(4);  // the address cut to a 32-bit word
  EXPECT_EQ(CMM_QuerySyncBlock(&h), nullptr);
  // Full size again, so that the next null answer can only come from the layout word.
  miniport.set_sync_answer_bytes(sizeof(MP_SYNC_BLOCK_REPLY));
  miniport.sync_block().ulThree = 0;
  EXPECT_EQ(CMM_QuerySyncBlock(&h), nullptr) << "a record not set up";
  miniport.sync_block().ulThree = MP_SYNC_LAYOUT;
  miniport.fail(IOCTL_MP_GET_SYNC_BLOCK);
  EXPECT_EQ(CMM_QuerySyncBlock(&h), nullptr);
  EXPECT_EQ(CMM_QuerySyncBlock(nullptr), nullptr);
}

// Commit walks the range in steps of ulCommitUnit and asks the miniport only for steps at or above
// ulOnDemandStart. Release must make the same choice. The addresses in the answer are the window's
// bases plus the range's offset, here 0xE0000000 + 0x10000.
TEST_F(Miniport, AgpCommitStepsByUnitAndRollsBackOnFailure) {
  CMM_HANDLES h = miniport.handles();
  std::vector<UCHAR> aperture(0x60000);
  PUCHAR agp = aperture.data();
  CMM_AGP_WINDOW w{.ulCommitUnit = 0x10000, .ulOnDemandStart = 0x20000, .ullBusAddress = 0xE0000000,
                   .pucKernelAddress = agp};
  CMM_AGP_RANGE r{0x10000, 0x40000};  // steps at 0x10000 (committed for all), 0x20000, 0x30000, 0x40000
  CMM_AGP_ANSWER a{};
  ASSERT_TRUE(CMM_CommitAgpRange(&h, &w, &r, &a));
  EXPECT_EQ(miniport.committed(), (std::set<ULONG>{0x20000, 0x30000, 0x40000}));
  EXPECT_EQ(a.ullBusAddress, 0xE0010000ull);
  EXPECT_EQ(a.pvKernelAddress, agp + 0x10000);
  for (const auto& q : miniport.requests(IOCTL_MP_AGP_COMMIT)) EXPECT_EQ(In<MP_AGP_RANGE>(q).ulSize, 0x10000u);
  CMM_ReleaseAgpRange(&h, &w, &r);
  EXPECT_TRUE(miniport.committed().empty());

  // The third step fails: the first two are given back and the answer is 0.
  miniport.clear_requests();
  // With the on-demand start at 0 no step is skipped, so this range of 0x50000 would need five
  // requests, at 0, 0x10000, 0x20000, 0x30000 and 0x40000.
  w.ulOnDemandStart = 0;
  // Two commits go through and the one at 0x20000 is refused. The walk ends there, hence three
  // requests instead of five, and only the offsets that were really committed, 0 and 0x10000, are
  // freed.
  miniport.fail(IOCTL_MP_AGP_COMMIT, 2);
  CMM_AGP_RANGE r2{0, 0x50000};
  EXPECT_FALSE(CMM_CommitAgpRange(&h, &w, &r2, &a));
  EXPECT_EQ(miniport.requests(IOCTL_MP_AGP_COMMIT).size(), 3u);
  auto frees = miniport.requests(IOCTL_MP_AGP_FREE);
  ASSERT_EQ(frees.size(), 2u);
  EXPECT_EQ(In<MP_AGP_RANGE>(frees[0]).ulOffset, 0u);
  EXPECT_EQ(In<MP_AGP_RANGE>(frees[1]).ulOffset, 0x10000u);
  EXPECT_TRUE(miniport.committed().empty());

  // A range that wraps past 4 GiB or a window without a unit sends nothing.
  miniport.clear_requests();
  // 0xFFFF0000 + 0x20000 is 0x10000 in 32 bits, an end below the start, so the sum has to be
  // checked before any step is sent.
  CMM_AGP_RANGE wrap{0xFFFF0000, 0x20000};
  EXPECT_FALSE(CMM_CommitAgpRange(&h, &w, &wrap, &a));
  // A unit of 0 would never advance the walk. The range r was accepted earlier, so the unit is
  // what gets this call refused.
  w.ulCommitUnit = 0;
  EXPECT_FALSE(CMM_CommitAgpRange(&h, &w, &r, &a));
  EXPECT_TRUE(miniport.requests().empty());
}

// The address must be non-zero and a multiple of 4096, and the size a multiple of 4096. 0x10010
// fails by its low 0x10, and 100 is less than a page. The result is a status, so 0 means success
// and a refused call must answer something else.
TEST_F(Miniport, OnePageIsMappedOnlyForAPageAlignedAddressAndWholePages) {
  CMM_HANDLES h = miniport.handles();
  struct Case {
    ULONG_PTR address;
    ULONG size;
    bool sent;
  };
  for (Case c : {Case{0x10000, 4096, true}, Case{0x10000, 8192, true}, Case{0, 4096, false},
                 Case{0x10010, 4096, false}, Case{0x10000, 100, false}}) {
    miniport.clear_requests();
    ULONG status = CMM_MapPageToProcess(&h, reinterpret_cast<PVOID>(0x99), reinterpret_cast<PVOID>(c.address), c.size);
    EXPECT_EQ(status == 0, c.sent) << std::hex << c.address << " " << c.size;
    EXPECT_EQ(miniport.requests(IOCTL_MP_MAP_PAGE_TO_PROCESS).size(), c.sent ? 1u : 0u);
  }
}

// Usages 1, 5 and 6 map to the driver's kinds 4, 2 and 1; the other usages tried answer FALSE
// without a call. The first argument chooses between acquire and release, and both must map a
// usage alike, or a release would lower a different counter from the one raised.
TEST_F(Miniport, DriverUseCountersByUsage) {
  DriverDouble driver;
  auto pdev = reinterpret_cast<PVOID>(0x4242);
  struct Case {
    ULONG usage;
    ULONG kind;  // 0: nothing sent
  };
  for (Case c : {Case{1, 4}, Case{5, 2}, Case{6, 1}, Case{3, 0}, Case{0, 0}, Case{7, 0}, Case{2, 0}}) {
    // The double's call list grows over all cases, so each case is judged by how much it adds.
    std::size_t before = driver.calls().size();
    EXPECT_EQ(CMM_DriverUseCounter(TRUE, pdev, c.usage), c.kind != 0);
    auto calls = driver.calls();
    ASSERT_EQ(calls.size(), before + (c.kind ? 1 : 0)) << "usage " << c.usage;
    if (!c.kind) continue;
    EXPECT_EQ(calls.back().kind, c.kind);
    EXPECT_EQ(calls.back().code, DRVREQ_ACQUIRE_COUNT);
    EXPECT_EQ(calls.back().escape, ESC_PRIVATE_REQUEST);
    EXPECT_EQ(calls.back().in_bytes, 48u);
    EXPECT_EQ(calls.back().pdev, static_cast<DHPDEV>(pdev));
  }
  EXPECT_TRUE(CMM_DriverUseCounter(FALSE, pdev, 6));
  EXPECT_EQ(driver.calls().back().code, DRVREQ_RELEASE_COUNT);
  EXPECT_EQ(driver.calls().back().kind, 1u);
}

// Registration fills in the two awaited pointers, which start out null here. The caller always
// gets something it can read: the miniport's stamps when both are there, otherwise the dummy for
// both, never one of each.
TEST_F(Miniport, TheStampWaiterFallsBackToTheDummyStamp) {
  CMM_HANDLES h = miniport.handles();
  volatile ULONGLONG stamp_a = 0, stamp_b = 0;
  PEVENT e = CMM_CreateEvent();
  ASSERT_NE(e, nullptr);
  CMM_STAMP_WAITER w{.pEvent = e, .ulPriorityIncrement = 1, .ulSourceId = 0x20000200, .pullWrittenBackA = &stamp_a,
                     .pullWrittenBackB = &stamp_b, .pullAwaitedA = nullptr, .pullAwaitedB = nullptr};
  ASSERT_TRUE(CMM_RegisterStampWaiter(&h, &w));
  EXPECT_EQ(w.pullAwaitedA, CMM_DummyStamp());
  EXPECT_EQ(w.pullAwaitedB, CMM_DummyStamp());
  auto req = In<MP_TIMESTAMP_WAIT_REQUEST>(miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT).back());
  EXPECT_EQ(req.ulSize, sizeof(MP_TIMESTAMP_WAIT_REQUEST));
  EXPECT_EQ(req.pvEngineEvent, e) << "the engine event, not its kernel event";
  EXPECT_EQ(req.ulSourceId, 0x20000200u);
  EXPECT_EQ(req.pullWrittenStamp1, &stamp_a);
  EXPECT_EQ(req.pullWrittenStamp2, &stamp_b);

  volatile ULONGLONG a = 0, b = 0;
  miniport.stamp_a = &a;
  miniport.stamp_b = &b;
  ASSERT_TRUE(CMM_RegisterStampWaiter(&h, &w));
  EXPECT_EQ(w.pullAwaitedA, &a);
  EXPECT_EQ(w.pullAwaitedB, &b);
  // Stamp A is still valid here; only B is missing, and A must be replaced all the same.
  miniport.stamp_b = nullptr;
  ASSERT_TRUE(CMM_RegisterStampWaiter(&h, &w));
  EXPECT_EQ(w.pullAwaitedA, CMM_DummyStamp()) << "either missing replaces both";
  EXPECT_EQ(w.pullAwaitedB, CMM_DummyStamp());

  // Below revision 0x510 nothing is sent.
  EXPECT_TRUE(CMM_DeleteEvent(e));
  // The event is deleted before the revision is lowered, since events belong to revision 0x510 and
  // up. w still names the deleted event, so the revision has to be checked before anything is
  // sent.
  g_CmmModule.ulRevision = CMM_REVISION_500;
  miniport.clear_requests();
  EXPECT_FALSE(CMM_RegisterStampWaiter(&h, &w));
  EXPECT_TRUE(miniport.requests().empty());
}

// The request must offer room for the whole range structure, because the register address is taken
// from its second entry. A failed request gives null.
TEST_F(Miniport, RegisterApertureIsTheSecondAccessRange) {
  CMM_HANDLES h = miniport.handles();
  EXPECT_EQ(CMM_QueryRegisterAperture(&h), miniport.registers);
  auto reqs = miniport.requests(IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].output_bytes, sizeof(MP_PUBLIC_ACCESS_RANGES));
  miniport.fail(IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES);
  EXPECT_EQ(CMM_QueryRegisterAperture(&h), nullptr);
}

// Pool kinds 3, 4 and 5 translate to request flags 14, 0 and 13; other kinds are refused before a
// request is made. The free sends the pool kind and not the flags: a segment of kind 3 is asked
// for with 14 and given back with 3.
TEST_F(Miniport, GartSegmentsByPoolKind) {
  CMM_HANDLES h = miniport.handles();
  struct Case {
    ULONG kind;
    // 0 is a real value here, the flags for kind 4, so "nothing sent" needs a number of its own.
    ULONG flags;  // what the miniport is asked for; 99: nothing sent
  };
  for (Case c : {Case{3, 14}, Case{4, 0}, Case{5, 13}, Case{0, 99}, Case{1, 99}, Case{6, 99}}) {
    // Cleared in each round so that at(0) below is this round's request.
    miniport.clear_requests();
    MP_MEMORY_BLOCK block{};
    BOOL ok = CMM_AllocGartSegmentAt(&h, c.kind, 0x10000, 0, &block);
    EXPECT_EQ(ok != FALSE, c.flags != 99) << "kind " << c.kind;
    if (!ok) {
      EXPECT_TRUE(miniport.requests().empty());
      continue;
    }
    auto req = In<MP_VIDEO_MEMORY_REQUEST>(miniport.requests(IOCTL_MP_ALLOC_VIDEO_MEMORY).at(0));
    EXPECT_EQ(req.ulFlags, c.flags);
    EXPECT_EQ(req.ulLength, 0x10000u);
    EXPECT_EQ(req.ulChipAddress, 0u);
    EXPECT_EQ(block.ulLength, 0x10000u);
    EXPECT_EQ(miniport.live_blocks(), 1u);
    ASSERT_TRUE(CMM_FreeGartSegment(&h, c.kind, &block));
    auto back = In<MP_MEMORY_BLOCK>(miniport.requests(IOCTL_MP_FREE_VIDEO_MEMORY).at(0));
    EXPECT_EQ(back.ulSize, MP_MEMORY_BLOCK_SIZE);
    EXPECT_EQ(back.ulKind, c.kind);
    EXPECT_EQ(back.pvKernelAddress, block.pvKernelAddress);
    EXPECT_EQ(miniport.live_blocks(), 0u);
  }
}

// Success is judged by the address in the reply and not by the status alone, and that address is
// all the free needs. Freeing null counts as success.
TEST_F(Miniport, NonPagedBlocksAreTestedByTheirAddressAndFreedByIt) {
  CMM_HANDLES h = miniport.handles();
  MP_MEMORY_BLOCK block{};
  ASSERT_TRUE(CMM_AllocNonPagedBlock(&h, 0x2000, &block));
  EXPECT_EQ(block.ulKind, MP_MEMORY_KIND_NON_PAGEABLE);
  EXPECT_EQ(miniport.live_blocks(), 1u);
  ASSERT_TRUE(CMM_FreeNonPagedBlock(&h, block.pvKernelAddress));
  auto frees = miniport.requests(IOCTL_MP_FREE_NONPAGED_BLOCK);
  ASSERT_EQ(frees.size(), 1u);
  EXPECT_EQ(frees[0].input.size(), sizeof(PVOID)) << "the block's address, not its record";
  EXPECT_EQ(miniport.live_blocks(), 0u);
  EXPECT_TRUE(CMM_FreeNonPagedBlock(&h, nullptr));
  // Status 0 without memory: the null address is a failure.
  miniport.out_of_memory = true;
  EXPECT_FALSE(CMM_AllocNonPagedBlock(&h, 0x2000, &block));
}

// A segment or block the module refuses after the miniport handed it out goes back to the miniport.
TEST_F(Miniport, ARefusedSegmentIsGivenBack) {
  CMM_HANDLES h = miniport.handles();
  // The request itself succeeds but the reply falls short of what was asked, so the refusal is the
  // module's own. By then the miniport counts the block as live, and it would leak if the module
  // merely returned FALSE.
  miniport.short_by = 0x1000;
  MP_MEMORY_BLOCK block{};
  EXPECT_FALSE(CMM_AllocGartSegmentAt(&h, 3, 0x10000, 0, &block));
  // The caller's record is left without an address, so a caller cannot use or free again a block
  // that has already gone back.
  EXPECT_EQ(block.pvKernelAddress, nullptr);
  ASSERT_EQ(miniport.requests(IOCTL_MP_FREE_VIDEO_MEMORY).size(), 1u);
  auto back = In<MP_MEMORY_BLOCK>(miniport.requests(IOCTL_MP_FREE_VIDEO_MEMORY).at(0));
  EXPECT_EQ(back.ulSize, MP_MEMORY_BLOCK_SIZE);
  EXPECT_EQ(back.ulKind, 3u);
  EXPECT_EQ(miniport.live_blocks(), 0u);

  EXPECT_FALSE(CMM_AllocNonPagedBlock(&h, 0x2000, &block));
  EXPECT_EQ(block.pvKernelAddress, nullptr);
  EXPECT_EQ(miniport.requests(IOCTL_MP_FREE_NONPAGED_BLOCK).size(), 1u);
  EXPECT_EQ(miniport.live_blocks(), 0u);
}

// Regions are kept as far as they lie inside the frame buffer: one that runs past its end (or wraps)
// keeps the part inside, one that starts beyond it is dropped, and the valid ones stay either way.
TEST_F(Miniport, ReservedRegionsAreKeptInsideTheFrameBuffer) {
  CMM_HANDLES h = miniport.handles();
  // The second region ends at 0x7F0000 + 0x10000 = 0x800000, exactly the frame buffer's size, and
  // is therefore kept whole.
  miniport.regions = {{0x0, 0x1000}, {0x7F0000, 0x10000}};
  MP_RESERVED_REGION r[4]{};
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 2, 0x800000, r), 2u);
  EXPECT_EQ(r[1].ulOffset, 0x7F0000u);
  EXPECT_EQ(r[1].ulSize, 0x10000u);
  // One byte less of frame buffer: 0x7FFFFF - 0x7F0000 leaves 0xFFFF bytes of the second region.
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 2, 0x7FFFFF, r), 2u) << "a region past the end";
  EXPECT_EQ(r[1].ulSize, 0xFFFFu) << "cut to the frame buffer";
  // 0xFFFFF000 + 0x2000 wraps to 0x1000 in 32 bits, so a plain comparison of ends would take it
  // for a region well inside. The part kept is 0xFFFFFFFF - 0xFFFFF000 = 0xFFF.
  miniport.regions = {{0xFFFFF000, 0x2000}};
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 1, 0xFFFFFFFF, r), 1u) << "a region that wraps";
  EXPECT_EQ(r[0].ulSize, 0xFFFu);
  // Only the middle region survives, and it moves to slot 0: kept regions are packed, so the
  // returned count is also the number of valid entries.
  miniport.regions = {{0x900000, 0x10}, {0x1000, 0x1000}, {0x2000, 0}};
  MP_RESERVED_REGION kept[3] = {{0xAAAA, 0xBBBB}, {0xCCCC, 0xDDDD}, {0xEEEE, 0xFFFF}};
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 3, 0x800000, kept), 1u) << "beyond the end and empty: dropped";
  EXPECT_EQ(kept[0].ulOffset, 0x1000u);
  EXPECT_EQ(kept[0].ulSize, 0x1000u);
  EXPECT_EQ(kept[1].ulOffset, 0xCCCCu) << "nothing stored past the kept ones";
  miniport.clear_requests();
  // Counts of 0 and 65 are turned down before any request goes out.
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 0, 0x800000, r), 0u);
  EXPECT_EQ(CMM_QueryReservedRegions(&h, 65, 0x800000, r), 0u);
  EXPECT_TRUE(miniport.requests().empty());
}

TEST_F(Miniport, RecoveryLogAndCounterBlock) {
  CMM_HANDLES h = miniport.handles();
  for (ULONG b : {CMM_RECOVERY_HANG_CONFIRMED, CMM_RECOVERY_RESET_REQUESTED, CMM_RECOVERY_RESET_DONE})
    EXPECT_TRUE(CMM_LogRecoveryEvent(&h, b));
  auto logs = miniport.requests(IOCTL_MP_RECOVERY_LOG);
  ASSERT_EQ(logs.size(), 3u);
  // Requests are recorded in call order, so this is the one for CMM_RECOVERY_RESET_REQUESTED.
  auto r = In<MP_RECOVERY_LOG_REQUEST>(logs[1]);
  EXPECT_EQ(r.ulLogId, 1u);
  EXPECT_EQ(r.ulOperation, 1u);
  EXPECT_EQ(r.ulArgument, 3u);
  EXPECT_EQ(r.pvBuffer, nullptr);
  EXPECT_EQ(logs[1].output_bytes, MP_RECOVERY_LOG_REPLY_SIZE);

  MP_INTERRUPT_COUNTERS c{};
  ASSERT_TRUE(CMM_ReadCounterBlock(&h, &c));
  EXPECT_EQ(c.aulCounters[3], 4u);
  ASSERT_TRUE(CMM_ClearCounterBlock(&h));
  // c still holds the first reading, so the second read must succeed and overwrite it before the
  // zero below means anything.
  ASSERT_TRUE(CMM_ReadCounterBlock(&h, &c));
  EXPECT_EQ(c.aulCounters[0], 0u);
}

TEST_F(Miniport, EventsExistOnlyFromRevision510) {
  PEVENT e = CMM_CreateEvent();
  ASSERT_NE(e, nullptr);
  auto t0 = kernel.clock().now_ns();
  // The timeout counts units of 100 ns: 500,000 of them are 50,000,000 ns, the bound checked on
  // the next line. The event is not set yet, so the wait runs out and answers FALSE.
  EXPECT_FALSE(CMM_WaitEvent(e, 500'000));  // 50 ms of virtual time
  EXPECT_GE(kernel.clock().now_ns() - t0, 50'000'000u);
  // Set before the wait, because there is no second thread here that could wake it.
  EngSetEvent(e);
  EXPECT_TRUE(CMM_WaitEvent(e, 500'000));
  EXPECT_TRUE(CMM_DeleteEvent(e));
  EXPECT_EQ(engine.live_events(), 0u);

  g_CmmModule.ulRevision = CMM_REVISION_500;
  EXPECT_EQ(CMM_CreateEvent(), nullptr);
  // 0x10 is no event at all, so the revision has to be checked before the pointer is used.
  EXPECT_FALSE(CMM_WaitEvent(reinterpret_cast<PEVENT>(0x10), 0)) << "answers at once";
  EXPECT_EQ(engine.live_events(), 0u);
}

// A plan splits a copy into head bytes up to an aligned destination, blocks of 128 bytes, and a
// tail. In these cases the SSE plan aligns to 16 and uses blocks from 513 bytes up; the prefetch
// plan aligns to 32 and starts at 256. Below that everything is tail. For 0x1004 and 513 bytes, a
// head of 12 reaches 0x1010 and 501 bytes remain, 3 blocks and 117; the prefetch head of 28
// reaches 0x1020 and leaves 3 blocks and 101.
TEST_F(Miniport, CopyPlans) {
  struct Case {
    ULONG_PTR dest;
    ULONG length;
    CMM_COPY_PLAN sse;
    CMM_COPY_PLAN prefetch;
  };
  // On an aligned destination the two differ: at 0x1000 with 513 bytes the SSE head is a full 16,
  // while the prefetch head is 0. At 0x1010 both heads are 16, for SSE again a full step and for
  // prefetch the way to 0x1020.
  const Case cases[] = {
      {0x1004, 513, {12, 3, 117}, {28, 3, 101}},
      {0x1000, 512, {0, 0, 512}, {0, 4, 0}},
      {0x1000, 513, {16, 3, 113}, {0, 4, 1}},
      {0x1001, 255, {0, 0, 255}, {0, 0, 255}},
      {0x1001, 256, {0, 0, 256}, {31, 1, 97}},
      {0x1010, 1000, {16, 7, 88}, {16, 7, 88}},
  };
  for (const Case& c : cases) {
    CMM_COPY_PLAN s = CMM_PlanCopySse(c.dest, c.length);
    CMM_COPY_PLAN p = CMM_PlanCopySsePrefetch(c.dest, c.length);
    EXPECT_EQ(s.ulHead, c.sse.ulHead) << c.dest << "/" << c.length;
    EXPECT_EQ(s.ulBlocks, c.sse.ulBlocks) << c.dest << "/" << c.length;
    EXPECT_EQ(s.ulTail, c.sse.ulTail) << c.dest << "/" << c.length;
    EXPECT_EQ(p.ulHead, c.prefetch.ulHead) << c.dest << "/" << c.length;
    EXPECT_EQ(p.ulBlocks, c.prefetch.ulBlocks) << c.dest << "/" << c.length;
    EXPECT_EQ(p.ulTail, c.prefetch.ulTail) << c.dest << "/" << c.length;
    // The parts must add up to the length, or bytes would be missed or written past the end: 16 +
    // 7 * 128 + 88 = 1000.
    EXPECT_EQ(s.ulHead + s.ulBlocks * 128 + s.ulTail, c.length);
  }
}

TEST_F(Miniport, TheThreeCopyRoutinesCopyTheSameBytes) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<UCHAR> src(5000);
  for (auto& b : src) b = static_cast<UCHAR>(rng());
  for (PFN_CMM_COPY_MEMORY copy : {&CMM_CopyMemory, &CMM_CopyMemorySse, &CMM_CopyMemorySsePrefetch}) {
    // The lengths sit on both sides of the plans' thresholds, 255/256 and 512/513, and include 0.
    // The largest read ends at 16 + 4096 = 4112, inside the 5000 source bytes.
    for (ULONG length : {0u, 1u, 255u, 256u, 511u, 512u, 513u, 1000u, 4096u, 4000u}) {
      for (ULONG src_off : {0u, 3u, 16u}) {
        for (ULONG dst_off : {0u, 4u, 17u, 31u}) {
          // A fresh buffer for each copy, so neither data nor a damaged guard byte carries over.
          // The furthest guard byte read is 32 + 31 + 4096 = 4159, inside the 4264 bytes.
          std::vector<UCHAR> dst(4200 + 64, 0xEE);
          PVOID d = dst.data() + 32 + dst_off;
          // Like memcpy, each routine returns its destination, also for length 0.
          ASSERT_EQ(copy(d, src.data() + src_off, length), d);
          ASSERT_EQ(std::memcmp(d, src.data() + src_off, length), 0) << length << " " << src_off << " " << dst_off;
          EXPECT_EQ(dst[31 + dst_off], 0xEE) << "nothing before";
          // With length 0 this is the destination's first byte, which must then stay untouched.
          EXPECT_EQ(dst[32 + dst_off + length], 0xEE) << "nothing after";
        }
      }
    }
  }
}

}  // namespace

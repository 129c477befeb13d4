// The device of a chip with two heads: open and close, the mode set with its first layout and re-layout,
// the queue-server start and its options, head clients, system memory, client objects and bad input.
#include "cmm_device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmm_external.h"
#include "cmm_objects.h"
#include "cmm_services.h"
#include "qs_start.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::DriverDouble;
using halvicor_test::HalvicorTest;
using halvicor_test::Handlers;

constexpr ULONG kMiB = 1 << 20;
constexpr ULONG CMM_ERR_NO_MEMORY_PLACEHOLDER = 13;

class Device : public HalvicorTest {
 protected:
  Device() {
    miniport.use_host_layout(8 * kMiB, 8 * kMiB, 16 * kMiB, 2 * kMiB, 4 * kMiB);
    handles = miniport.handles();
    miniport.registers = registers.data();
  }
  ~Device() override {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  }

  CMM_CLIENT* Open(ULONG family = 26) {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, family);
    r.ulDeviceId = 0x1234;
    r.ulReserved40 = 8;
    return CMM_Open(&r) ? r.pClient : nullptr;
  }
  BOOL Start(ULONG family = 26) {
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = family;
    s.ulDeviceId = 0x1234;
    QS_START_RESULT r{};
    if (!QS_StartDevice(&s, &r)) return FALSE;
    result_state = r.pState;
    result_flags = r.flResult;
    return TRUE;
  }
  CMM_MODE Mode(CMM_CLIENT* c, ULONG head) {
    CMM_MODE m{};
    m.pvDriverContext = reinterpret_cast<PVOID>(0xD00 + head);
    m.pClient = c;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x20000;
    m.aBuffers[0] = {0x40000, 0x40000, 1024, 8};
    m.aBuffers[2] = {0x200000, 0x100000, 4096, 1};
    m.aBuffers[3] = {0x10000, 0, 4096, 7};
    m.ulHead = head;
    m.ulRevision = CMM_REVISION_510;
    m.flAdapter = CMM_ENABLE_AGP | CMM_ENABLE_PCI_GART | 0x1;
    m.flReservedSlots = 0x2;
    return m;
  }
  BOOL SetMode(CMM_MODE* m, CMM_MODE_RESULT* r) {
    r->ulSize = CMM_MODE_RESULT_SIZE;
    return CMM_SetDisplayMode(slot, m, r);
  }

  std::vector<ULONG> registers = std::vector<ULONG>(0x2000, 0);  // a plain register file
  DriverDouble driver;
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  QS_STATE* result_state = nullptr;
  ULONG result_flags = 0;
};

TEST_F(Device, TwoHeadsShareOneDeviceAndTheLastCloseGivesEverythingBack) {
  const std::size_t before = miniport.live_blocks();
  CMM_CLIENT* a = Open();
  ASSERT_NE(a, nullptr);
  CMM_DEVICE* d = slot;
  CMM_CLIENT* b = Open();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(slot, d);
  EXPECT_EQ(d->pClients->ulCount, 2u);
  ASSERT_TRUE(Start());
  EXPECT_EQ(result_state, d->pQueue);
  EXPECT_EQ(result_state->RegisterBlock, registers.data());
  EXPECT_EQ(QS_GetStatusBlock(d), &d->pQueue->QS_DISABLE_FLAGS);
  CMM_MODE m1 = Mode(a, 1);
  CMM_MODE_RESULT r1{};
  ASSERT_TRUE(SetMode(&m1, &r1));
  EXPECT_TRUE(d->pSurfaces->bLaidOut);
  // The display surface at the start of the frame buffer, the buffers where their locations put them.
  EXPECT_EQ(r1.DisplaySurface.ulCardOffset, 0u);
  EXPECT_EQ(r1.DisplaySurface.ulSize, 0x20000u);
  EXPECT_EQ(r1.aBuffers[0].ulKind, CMM_POOL_PCI_GART);
  EXPECT_EQ(r1.aBuffers[2].ulKind, CMM_POOL_FB);
  EXPECT_EQ(r1.aBuffers[2].ulCardOffset % 4096, 0u);
  EXPECT_EQ(r1.aBuffers[1].ulSize, 0u);
  EXPECT_EQ(d->pClients->apCurrent[0], a);
  CMM_MODE m2 = Mode(b, 2);
  CMM_MODE_RESULT r2{};
  ASSERT_TRUE(SetMode(&m2, &r2));  // a re-layout for the second head
  EXPECT_EQ(d->pClients->apCurrent[1], b);
  EXPECT_EQ(r2.DisplaySurface.pvKernelAddress, r1.DisplaySurface.pvKernelAddress);
  EXPECT_EQ(CMM_Close(d, a), 0u);
  EXPECT_EQ(slot, d);
  EXPECT_EQ(CMM_Close(d, b), 1u);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(miniport.live_blocks(), before);
  EXPECT_EQ(miniport.live_video_blocks(), 0u);
  EXPECT_TRUE(miniport.committed().empty());
  // The head objects raised no driver counter (usage 0), so none is left raised.
  EXPECT_TRUE(driver.calls().empty());
}

TEST_F(Device, AnOpenThatCannotBeBuiltLeavesTheSlotEmpty) {
  miniport.layout.ulSize = 0;
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(miniport.live_blocks(), 0u);
  CMM_OPEN_REQUEST r{};
  r.ulSize = CMM_OPEN_REQUEST_SIZE - 1;
  r.ppDeviceSlot = &slot;
  EXPECT_FALSE(CMM_Open(&r));
  EXPECT_FALSE(CMM_Open(nullptr));
}

TEST_F(Device, BadModeRecordsChangeNothing) {
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  CMM_MODE m = Mode(a, 1);
  m.ulRevision = CMM_REVISION_500;
  CMM_MODE_RESULT r{};
  struct Case {
    ULONG mode_size, result_size;
  } cases[] = {{CMM_MODE_SIZE - 1, CMM_MODE_RESULT_SIZE}, {CMM_MODE_SIZE, CMM_MODE_RESULT_SIZE + 1}, {0, 0}};
  for (const Case& c : cases) {
    m.ulSize = c.mode_size;
    r.ulSize = c.result_size;
    EXPECT_FALSE(CMM_SetDisplayMode(slot, &m, &r));
    EXPECT_EQ(g_CmmModule.ulRevision.load(), CMM_REVISION_510);
    EXPECT_FALSE(slot->pSurfaces->bLaidOut);
  }
  m.ulSize = CMM_MODE_SIZE;
  EXPECT_FALSE(CMM_SetDisplayMode(nullptr, &m, &r));
  // 0x500 lowers the module once; a later 0x510 leaves it.
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(g_CmmModule.ulRevision.load(), CMM_REVISION_500);
  m.ulRevision = CMM_REVISION_510;
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(g_CmmModule.ulRevision.load(), CMM_REVISION_500);
}

TEST_F(Device, ABufferAtLocationEightIsRetriedOnceAtSeven) {
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  Handlers().refuse_locations = {8};
  CMM_MODE m = Mode(a, 1);
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(r.aBuffers[0].ulKind, CMM_POOL_AGP);
  // Both locations refused: the layout fails and leaves nothing behind.
  CMM_Close(slot, a);
  a = Open();
  ASSERT_TRUE(Start());
  const std::size_t live = miniport.live_video_blocks();
  Handlers().refuse_locations = {8, 7};
  m = Mode(a, 1);
  EXPECT_FALSE(SetMode(&m, &r));
  EXPECT_FALSE(slot->pSurfaces->bLaidOut);
  EXPECT_EQ(CMM_PoolBytesInUse(&slot->pPools->aPools[CMM_POOL_FB]), 0u);
  EXPECT_EQ(miniport.live_video_blocks(), live);
}

// A first layout that fails after the depth memories were laid out leaves none of them behind: a mode set
// tried again and again does not use up the device's segment records, and the one that succeeds lays out
// the family's memories once.
TEST_F(Device, AFailedFirstLayoutLeavesNoDepthMemoryBehind) {
  CMM_CLIENT* a = Open(8);
  ASSERT_TRUE(Start(8));
  const CMM_POOL& depth = slot->pPools->aPools[CMM_POOL_HIZ];
  CMM_MODE m = Mode(a, 1);
  m.aBuffers[4] = {5 * kMiB, 0, 4096, 1};  // leaves the visible frame buffer no room for the fixed surfaces
  CMM_MODE_RESULT r{};
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_FALSE(SetMode(&m, &r));
    EXPECT_FALSE(slot->pSurfaces->bLaidOut);
    EXPECT_EQ(depth.ulCount, 0u);
    EXPECT_EQ(depth.ulTotal, 0u);
  }
  m = Mode(a, 1);
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(depth.ulCount, 2u) << "family 8 has two depth memories";
  EXPECT_EQ(depth.ulTotal, 0x20000u + 0x14000u);
  CMM_Close(slot, a);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(Device, StartingTwiceReappliesTheOptionsOnly) {
  Open();
  ASSERT_TRUE(Start());
  QS_STATE* q = slot->pQueue;
  PEVENT event = q->pEvent;
  PUCHAR wb = q->pucWriteBack;
  EXPECT_EQ(q->ulWatchCount, 5u);
  EXPECT_EQ(q->aulStampWords[15], 0x80000000u);
  EXPECT_EQ(result_flags, 0u);  // by default the engine idles before a PCI-GART flush
  EXPECT_NE(q->Flags & QS_FLAG_STARTED, 0u);
  slot->Options.ulSmartSaveTimeOut = 3;
  slot->Options.aflDisable[0] &= ~QS_DISABLE_SMART_SAVE;
  ASSERT_TRUE(Start());
  EXPECT_EQ(q->pEvent, event);
  EXPECT_EQ(q->pucWriteBack, wb);
  EXPECT_EQ(q->ulStampWaitSeconds, 3u);
  EXPECT_EQ(q->ulSmartSaveSeconds, 3u);
}

TEST_F(Device, RingAndCommandAreaOptions) {
  struct Case {
    ULONG area_option, ring_option;
    ULONG area, ring;
  } cases[] = {
      {0, 0x180000, 8 * kMiB, 0x100000},  {0, 0x900000, 8 * kMiB, 0x100000}, {0, 0, 8 * kMiB, 0x100000},
      {0, 0x60000, 8 * kMiB, 0x40000},    {3, 0x300000, 2 * kMiB, 0x100000}, {20, 0x900000, 16 * kMiB, 0x800000},
      {5, 0x200000, 4 * kMiB, 0x200000},
      // Too small to take the largest packet a client reserves whole: raised to the smallest ring.
      {0, 0x200, 8 * kMiB, 0x1000},       {0, 0x7FF, 8 * kMiB, 0x1000},    {0, 0x1000, 8 * kMiB, 0x1000},
  };
  for (const Case& c : cases) {
    miniport.set_dword(u"WmAgpPM4BufferSize", c.area_option);
    miniport.set_dword(u"QSringBufferSizeBytes", c.ring_option);
    CMM_CLIENT* a = Open();
    ASSERT_TRUE(Start());
    EXPECT_EQ(slot->pQueue->ulCommandAreaBytes, c.area) << c.area_option;
    EXPECT_EQ(slot->pQueue->ulRingBytes, c.ring) << c.ring_option;
    EXPECT_EQ(slot->pQueue->ulIndirectBytes, c.area - c.ring);
    CMM_Close(slot, a);
  }
}

TEST_F(Device, TheSourceProbeStopsAtTheFirstAcceptedId) {
  miniport.accept_sources = {0x40000001};
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  miniport.clear_requests();
  Handlers().make_source = TRUE;
  CMM_MODE m = Mode(a, 1);
  m.flAdapter |= CMM_ENABLE_GART_CACHEABLE;  // without it the write-back and the interrupt are off
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT).size(), 2u);
  EXPECT_EQ(slot->pQueue->Tsi.ulSourceId, 0x40000001u);
  // The source is made for the accepted id and attached with the kind the adapter flags chose (bit 0x1
  // of the mode's flags: kind 2).
  ASSERT_EQ(Handlers().calls.size(), 2u);
  EXPECT_EQ(Handlers().calls[0].name, "QS_CreateTsiSource");
  EXPECT_EQ(Handlers().calls[0].values[0], 0x40000001u);
  EXPECT_EQ(Handlers().calls[1].name, "QS_AttachTsiSource");
  EXPECT_EQ(Handlers().calls[1].values[0], 2u);
  EXPECT_NE(slot->pQueue->Tsi.pSource, nullptr);
  // Without a source class, or with a source that cannot attach, nothing stays: the source goes, then
  // the event, and an empty waiter clears the miniport's entry.
  struct Case {
    BOOL make, attach;
    std::vector<std::string> calls;
  };
  for (const Case& c : {Case{FALSE, TRUE, {"QS_CreateTsiSource"}},
                        Case{TRUE, FALSE, {"QS_CreateTsiSource", "QS_AttachTsiSource", "QS_DestroyTsiSource"}}}) {
    SCOPED_TRACE(testing::Message() << "make " << c.make << ", attach " << c.attach);
    CMM_Close(slot, a);
    a = Open();
    ASSERT_TRUE(Start());
    Handlers().make_source = c.make;
    Handlers().attach_source = c.attach;
    Handlers().calls.clear();
    miniport.clear_requests();
    m = Mode(a, 1);
    m.flAdapter |= CMM_ENABLE_GART_CACHEABLE;
    ASSERT_TRUE(SetMode(&m, &r));
    const auto sent = miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT);
    ASSERT_EQ(sent.size(), 3u);
    MP_TIMESTAMP_WAIT_REQUEST last{};
    std::memcpy(&last, sent.back().input.data(), sizeof last);
    EXPECT_EQ(last.ulSourceId, 0u);
    EXPECT_EQ(last.pvEngineEvent, nullptr);
    EXPECT_EQ(slot->pQueue->Tsi.pEvent, nullptr);
    EXPECT_EQ(slot->pQueue->Tsi.pSource, nullptr);
    std::vector<std::string> names;
    for (const auto& call : Handlers().calls) names.push_back(call.name);
    EXPECT_EQ(names, c.calls);
  }
  Handlers().attach_source = TRUE;
}

// The wake-up increment the time-stamp waiter is registered with comes from "QSPM4TSPriorityBoost" and
// must be below 8 for the miniport; a larger value is taken as 7, so the interrupt source is still made.
TEST_F(Device, APriorityBoostAboveSevenRegistersTheWaiterWithSeven) {
  for (ULONG boost : {1u, 7u, 9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "QSPM4TSPriorityBoost " << boost);
    miniport.set_dword(u"QSPM4TSPriorityBoost", boost);
    CMM_CLIENT* a = Open();
    ASSERT_TRUE(Start());
    miniport.clear_requests();
    Handlers().make_source = TRUE;
    CMM_MODE m = Mode(a, 1);
    m.flAdapter |= CMM_ENABLE_GART_CACHEABLE;
    CMM_MODE_RESULT r{};
    ASSERT_TRUE(SetMode(&m, &r));
    const auto sent = miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT);
    ASSERT_EQ(sent.size(), 1u) << "the first source id is accepted";
    MP_TIMESTAMP_WAIT_REQUEST w{};
    std::memcpy(&w, sent[0].input.data(), sizeof w);
    EXPECT_EQ(w.ulPriorityIncrement, std::min(boost, 7u));
    EXPECT_NE(slot->pQueue->Tsi.pSource, nullptr);
    CMM_Close(slot, a);
  }
}

// Every mode set, the first layout and each re-layout, chooses the module's copy routine from the mode's
// copy flags; service 91 answers the one of the latest mode set.
TEST_F(Device, EachModeSetChoosesTheCopyRoutineThatService91Answers) {
  EXPECT_EQ(CMMQS_GetProcAddress(CMMQS_ID_COPY_MEMORY_ROUTINE), reinterpret_cast<PVOID>(&CMM_CopyMemory));
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  struct Case {
    ULONG flags;
    PFN_CMM_COPY_MEMORY routine;
  };
  for (Case c : {Case{0x40, &CMM_CopyMemorySse}, Case{0x10, &CMM_CopyMemorySsePrefetch}, Case{0x50, &CMM_CopyMemorySse},
                 Case{0x0, &CMM_CopyMemory}}) {
    CMM_MODE m = Mode(a, 1);
    m.flCopy = c.flags;
    CMM_MODE_RESULT r{};
    ASSERT_TRUE(SetMode(&m, &r));
    EXPECT_EQ(CMMQS_GetProcAddress(CMMQS_ID_COPY_MEMORY_ROUTINE), reinterpret_cast<PVOID>(c.routine))
        << "copy flags " << c.flags;
  }
}

TEST_F(Device, HeadClientsAndDisplaySurfaces) {
  CMM_CLIENT* a = Open();
  CMM_CLIENT* b = Open();
  ASSERT_TRUE(Start());
  CMM_MODE m = Mode(a, 1);
  m.flLockRule = CMM_MODE_TWO_HEADS_LOCK;
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&m, &r));
  b->ulHead = 1;
  CMM_SetHeadClient(slot, b);
  EXPECT_EQ(slot->pClients->apCurrent[0], b);
  EXPECT_EQ(slot->pClients->apPrevious[0], a);
  CMM_DetachHeadClient(slot, b);
  EXPECT_EQ(slot->pClients->apCurrent[0], nullptr);
  EXPECT_EQ(slot->pClients->apPrevious[0], b);
  // Two heads showing surfaces keep the lock's depth up.
  CMM_SetHeadClient(slot, a);
  b->ulHead = 2;
  CMM_SetHeadClient(slot, b);
  Handlers().display_surfaces = {{5, {0x300000, 1, 2}}, {6, {0x200000, 3, 4}}};
  MP_SYNC_BLOCK* lock = slot->pLock;
  CMM_SetDisplaySurface(slot, a, 5, 0x77);
  EXPECT_EQ(lock->lHeavyDepth, 0);
  CMM_SetPendingDisplaySurface(slot, b, 6, 0);
  EXPECT_EQ(b->hPending, 6u);
  CMM_SetDisplaySurface(slot, b, 6, 0);
  EXPECT_EQ(slot->pSurfaces->ulHeadsShowing, 2u);
  EXPECT_GE(lock->lHeavyDepth, 1);
  EXPECT_EQ(a->hShown, 5u);
  EXPECT_EQ(a->ulShownValue, 0x77u);
  // A pending surface taken back leaves the head showing what it shows.
  const LONG depth = lock->lHeavyDepth;
  CMM_SetPendingDisplaySurface(slot, b, 0, 0);
  EXPECT_EQ(b->hPending, 0u);
  EXPECT_EQ(slot->pSurfaces->ulHeadsShowing, 2u);
  EXPECT_EQ(lock->lHeavyDepth, depth);
  CMM_SetDisplaySurface(slot, b, 0, 0);
  EXPECT_EQ(slot->pSurfaces->ulHeadsShowing, 1u);
  // The fit check subtracts the other head's display area.
  const CMM_SURFACE_FIT_ENTRY tiled{4096, 16, 32, 1};
  EXPECT_FALSE(CMM_CheckSurfacesFit(slot, 1, const_cast<CMM_SURFACE_FIT_ENTRY*>(&tiled), 1));
  const CMM_SURFACE_FIT_ENTRY big{512, 512, 32, 0};
  EXPECT_TRUE(CMM_CheckSurfacesFit(slot, 1, const_cast<CMM_SURFACE_FIT_ENTRY*>(&big), 1));
  EXPECT_TRUE(CMM_CheckSurfacesFit(nullptr, 1, nullptr, 0));
  EXPECT_EQ(CMM_RecordDisplaySize(slot, 1024, 768, 32, 1), 0x300000u);
  EXPECT_EQ(CMM_RecordDisplaySize(nullptr, 1024, 768, 32, 1), 0u);
}

TEST_F(Device, SystemMemoryBlocksAndTheirHeaders) {
  Open();
  for (ULONG_PTR size : {ULONG_PTR{0xFFFFFFF0}, ULONG_PTR{0xFFFFFFE1}, ULONG_PTR{0xFFFFFFFF}})
    EXPECT_EQ(CMM_AllocSystemMemory(0, reinterpret_cast<ULONG_PTR>(slot), 0, 0, size, 0), nullptr) << size;
  PVOID heap = CMM_AllocSystemMemory(0, reinterpret_cast<ULONG_PTR>(slot), 0, 0, 100, 0);
  PVOID pool = CMM_AllocSystemMemory(0, 0, 0, 1, 100, 0);
  ASSERT_NE(heap, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(static_cast<PUCHAR>(pool)[99], 0);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(heap) % 16, 0u);
  std::vector<ULONG> junk(16, 0x12345678);
  EXPECT_FALSE(CMM_FreeSystemMemory(0, 0, junk.data() + 8, 0));
  EXPECT_TRUE(CMM_FreeSystemMemory(0, 0, heap, 0));
  EXPECT_TRUE(CMM_FreeSystemMemory(0, 0, pool, 0));
  EXPECT_TRUE(CMM_FreeSystemMemory(0, 0, nullptr, 0));
}

TEST_F(Device, ClientObjectsFollowTheKindAndUsageRules) {
  struct Case {
    ULONG flags, usage;
    bool made;
    ULONG kind, used_usage, counter;
  } cases[] = {
      {0x320, 0, true, 3, 5, 2},  // location 2 gives usage 5: the driver's counter of kind 2
      {0x310, 8, true, 3, 6, 1},  // location 1
      {0x330, 0, true, 3, 1, 4},  // location 3
      {0x311, 2, true, 3, 2, 0},  // an explicit usage without a counter
      {0x130, 0, false, 2, 0, 0}, // kind 1 outside 1 and 10 becomes 2, which needs its process
      {0x010, 0, false, 2, 0, 0}, // kind 0 becomes 2
      {0x110, 0, true, 1, 6, 1},  // kind 1 at location 1 stays
  };
  CMM_CLIENT* a = Open();
  a->pvDriverContext = reinterpret_cast<PVOID>(0xD01);
  for (const Case& c : cases) {
    EXPECT_EQ((CMM_CorrectObjectFlags(c.flags) >> 8) & 0xF, c.kind) << std::hex << c.flags;
    CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(a, c.flags, nullptr, c.usage, nullptr);
    EXPECT_EQ(o != nullptr, c.made) << std::hex << c.flags;
    if (!o) continue;
    EXPECT_EQ(o->ulUsage, c.used_usage);
    EXPECT_EQ(CMM_LookupClientObject(a, o->hHandle), o);
    const ULONG h = o->hHandle;
    EXPECT_EQ(CMM_DestroyClientObject(a, o), 0u);
    EXPECT_EQ(CMM_LookupClientObject(a, h), nullptr);
  }
  std::vector<ULONG> kinds;
  for (const auto& call : driver.calls()) kinds.push_back(call.kind);
  EXPECT_EQ(kinds, (std::vector<ULONG>{2, 2, 1, 1, 4, 4, 1, 1}));
  EXPECT_EQ(CMM_LookupClientObject(a, 0), nullptr);
  EXPECT_EQ(CMM_LookupClientObject(a, 5000), nullptr);
  EXPECT_EQ(CMM_LookupClientObject(nullptr, 1), nullptr);
}

TEST_F(Device, FirmwareRegionsBecomeFixedSurfacesSplitAtTheVisibleEnd) {
  // {offset, size}: one region across the end of the visible frame buffer, one below it.
  miniport.regions = {{8 * kMiB - 0x1000, 0x3000}, {0x400000, 0x1000}};
  miniport.use_host_layout(8 * kMiB, 8 * kMiB, 16 * kMiB, 2 * kMiB, 4 * kMiB);
  CMM_CLIENT* a = Open();
  ASSERT_TRUE(Start());
  CMM_MODE m = Mode(a, 1);
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&m, &r));
  const auto& types = Handlers().placed_types;
  EXPECT_EQ(std::count(types.begin(), types.end(), CMM_TYPE_RESERVED_BELOW), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), CMM_TYPE_RESERVED_ABOVE), 1);
  const CMM_SURFACE_MANAGER* sm = slot->pSurfaces;
  ASSERT_EQ(sm->ulReservedCount, 3u);
  EXPECT_EQ(sm->aReserved[0].Alloc.pBlock->ulOffset, 8 * kMiB - 0x1000);
  EXPECT_EQ(sm->aReserved[1].Alloc.pSegment->ulKind, CMM_POOL_INVISIBLE_FB);
  EXPECT_EQ(sm->aReserved[1].Alloc.pBlock->ulOffset, 0u);
  // A layout that counts more regions than the miniport answers: none is read, the layout goes on.
  CMM_Close(slot, a);
  miniport.layout.ulReservedRegionCount = 3;
  Handlers().placed_types.clear();
  a = Open();
  ASSERT_TRUE(Start());
  m = Mode(a, 1);
  ASSERT_TRUE(SetMode(&m, &r));
  EXPECT_EQ(slot->pSurfaces->ulReservedCount, 0u);
}

TEST_F(Device, ExternalSurfaces) {
  CMM_CLIENT* a = Open();
  CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(a, 0x310, nullptr, 2, nullptr);
  ASSERT_NE(o, nullptr);
  CMM_EXTERNAL_REQUEST r{};
  r.ulSize = CMM_EXTERNAL_REQUEST_SIZE;
  r.hOwner = o->hHandle;
  r.ulValue8 = 640;
  r.ulValue12 = 480;
  r.ulFormatIndex = 0x47;
  r.flForeign = 0x4000 | 0x80000 | 0x2000000;
  CMM_EXTERNAL_ANSWER ans{0x55, &r};
  // A format index beyond the 64 entries of the format table names no format: refused, nothing made.
  EXPECT_EQ(CMM_CreateExternalSurface(a, &r, &ans), CMM_ERR_BAD_INPUT);
  EXPECT_EQ(o->pExternalFirst, nullptr);
  EXPECT_TRUE(Handlers().calls.empty());
  EXPECT_EQ(ans.ulCode, 0x55u);
  r.ulFormatIndex = 7;
  // The allocation's answer is passed on, and the record goes with a failure.
  Handlers().result = CMM_ERR_NO_MEMORY_PLACEHOLDER;
  EXPECT_EQ(CMM_CreateExternalSurface(a, &r, &ans), CMM_ERR_NO_MEMORY_PLACEHOLDER);
  EXPECT_EQ(o->pExternalFirst, nullptr);
  Handlers().reset();
  ASSERT_EQ(CMM_CreateExternalSurface(a, &r, &ans), 0u);
  EXPECT_EQ(ans.ulCode, CMM_EXTERNAL_DESCRIPTOR);
  ASSERT_NE(ans.pvDescriptor, nullptr);
  EXPECT_EQ(*static_cast<ULONG*>(ans.pvDescriptor), 0x80u);
  ASSERT_EQ(Handlers().calls.size(), 1u);
  CMM_ALLOC_REQUEST q{};
  std::memcpy(&q, Handlers().calls[0].bytes.data(), sizeof q);
  EXPECT_EQ(q.flFlags, 0x10000u | 0x70 | 0x100 | 1);  // the frame buffer; the foreign 0x10000 would add 0x800000
  EXPECT_EQ(q.ulTiling, 2u);
  EXPECT_EQ(q.ulFormat, 7u);
  EXPECT_EQ(q.ulWidth, 640u);
  EXPECT_EQ(q.hClient, o->hHandle);
  o->pExternalFirst->hSurface = 0x33;  // the handle the surface part's descriptor would carry
  // Nothing shown yet: the find answers 216 and no address.
  CMM_EXTERNAL_ANSWER found{7, &r};
  EXPECT_EQ(CMM_FindExternalSurface(a, &r, &found), CMM_ERR_NOT_FOUND);
  EXPECT_EQ(found.pvDescriptor, nullptr);
  // A foreign descriptor whose low bits are 5 gives state 8; its layout is copied.
  CMM_FOREIGN_SURFACE foreign{5, 2560, 6, 2560 * 480};
  r.pvForeignDescriptor = &foreign;
  CMM_EXTERNAL_ANSWER described{};
  ASSERT_EQ(CMM_DescribeExternalSurface(a, &r, &described), 0u);
  EXPECT_EQ(o->pExternalLast->ulState, 8u);
  EXPECT_EQ(o->pExternalLast->ulPitch, 2560u);
  EXPECT_EQ(o->pExternalLast->ulFormat, 6u);
  EXPECT_EQ(o->pExternalLast->ulBytes, 2560u * 480);
  // Destroy: a null address, an unknown owner, then the record itself with its surface freed.
  r.ulValue8 = 0;
  EXPECT_EQ(CMM_DestroyExternalSurface(a, &r), CMM_ERR_INVALID_SURFACE);
  r.ulValue8 = reinterpret_cast<ULONG_PTR>(ans.pvDescriptor);
  r.hOwner = 99;
  EXPECT_EQ(CMM_DestroyExternalSurface(a, &r), CMM_ERR_INVALID_HANDLE);
  r.hOwner = o->hHandle;
  Handlers().reset();
  EXPECT_EQ(CMM_DestroyExternalSurface(a, &r), 0u);
  ASSERT_EQ(Handlers().calls.size(), 1u);
  EXPECT_EQ(Handlers().calls[0].name, "CMM_FreeSurface");
  CMM_SURFACE_REQUEST freed{};
  std::memcpy(&freed, Handlers().calls[0].bytes.data(), sizeof freed);
  EXPECT_EQ(freed.hSurface, 0x33u);
  r.ulSize = CMM_EXTERNAL_REQUEST_SIZE - 1;
  EXPECT_EQ(CMM_DestroyExternalSurface(a, &r), CMM_ERR_BAD_INPUT);
  EXPECT_EQ(CMM_DestroyClientObject(a, o), 0u);  // the described record goes with its object
}

// The create's translation of the foreign flags: 0x100 asks for the memory a head shows from, location 7
// (AGP here), 8 (PCI GART on a board without AGP), or, on a board with neither, the frame buffer; without
// it the surface lies in the frame buffer, and one that a process maps by itself (0x10000 without 0x800)
// or that asks for it (0x1000000) gets no CPU view.
TEST_F(Device, ExternalSurfacesAskForTheHeadsMemory) {
  struct Case {
    ULONG agp, pci, foreign, flags;
  };
  const Case cases[] = {
      {16 * kMiB, 4 * kMiB, 0x100, 0x107},
      {16 * kMiB, 4 * kMiB, 0x100 | 0x10000, 0x107},
      {0, 4 * kMiB, 0x100, 0x108},
      {0, 0, 0x100, 0x101},
      {0, 0, 0x100 | 0x1000000, 0x800101},
      {16 * kMiB, 4 * kMiB, 0x10000, 0x800101},
      {16 * kMiB, 4 * kMiB, 0x10000 | 0x800, 0x501},
      {16 * kMiB, 4 * kMiB, 0x1000000, 0x800101},
      {16 * kMiB, 4 * kMiB, 0, 0x101},
  };
  using PFN_CREATE = ULONG (*)(CMM_CLIENT*, PVOID, PVOID);
  const auto create = reinterpret_cast<PFN_CREATE>(CMMQS_GetProcAddress(CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE));
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "AGP " << c.agp << " PCI GART " << c.pci << " foreign " << std::hex << c.foreign);
    miniport.use_host_layout(8 * kMiB, 8 * kMiB, c.agp, c.agp ? 2 * kMiB : 0, c.pci);
    CMM_CLIENT* a = Open();
    ASSERT_NE(a, nullptr);
    CMM_CLIENT_OBJECT* o = CMM_CreateClientObject(a, 0x310, nullptr, 2, nullptr);
    ASSERT_NE(o, nullptr);
    CMM_EXTERNAL_REQUEST r{CMM_EXTERNAL_REQUEST_SIZE, o->hHandle, 64, 64, 6, c.foreign, nullptr};
    CMM_EXTERNAL_ANSWER ans{};
    Handlers().reset();
    ASSERT_EQ(create(a, &r, &ans), 0u);
    ASSERT_EQ(Handlers().calls.size(), 1u);
    CMM_ALLOC_REQUEST q{};
    std::memcpy(&q, Handlers().calls[0].bytes.data(), sizeof q);
    EXPECT_EQ(q.flFlags, c.flags);
    EXPECT_EQ(CMM_Close(slot, a), 1u);
  }
}

TEST_F(Device, ThePreserveListLivesBehindTheSecondSlot) {
  CMM_CLIENT* a = Open();
  const std::size_t live = miniport.live_blocks();
  CMM_BuildPreserveList(0, a);
  ASSERT_NE(second, nullptr);
  const auto* list = static_cast<const MP_REGION_SAVE_LIST*>(second);
  EXPECT_EQ(list->ulSize, MP_REGION_SAVE_LIST_SIZE);
  EXPECT_EQ(list->ulCount, 0u);
  CMM_BuildPreserveList(0, a);  // a new list replaces the old one
  EXPECT_EQ(miniport.live_blocks(), live + 1);
  CMM_FreePreserveList(0, a);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(miniport.live_blocks(), live);
  CMM_FreePreserveList(0, nullptr);
}

// The fit check (service 44) counts the free frame buffer as its size less what the layout took, less
// the display areas of the heads the question is not about: head 1 is asked with head 2's area taken
// off, head 2 with head 1's, any other head with both. Before the first mode set nothing is taken, and a
// tiled surface is counted in whole pages even then.
TEST_F(Device, TheFitCheckTakesOffTheOtherHeadsDisplayArea) {
  using PFN_FIT = BOOL (*)(CMM_DEVICE*, ULONG, PVOID, ULONG);
  const auto fit = reinterpret_cast<PFN_FIT>(CMMQS_GetProcAddress(CMMQS_ID_CMM_CHECK_SURFACES_FIT));
  CMM_CLIENT* a = Open();
  CMM_CLIENT* b = Open();
  ASSERT_TRUE(Start());
  CMM_SURFACE_FIT_ENTRY tiled{64, 64, 32, 1};
  EXPECT_TRUE(fit(slot, 1, &tiled, 1)) << "before the first mode set";
  CMM_MODE m = Mode(a, 1);
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&m, &r));
  b->ulHead = 2;
  CMM_SetHeadClient(slot, b);
  constexpr ULONG kShown1 = 0x100000, kShown2 = 0x80000;
  Handlers().display_surfaces = {{5, {kShown1, 1, 2}}, {6, {kShown2, 3, 4}}};
  CMM_SetDisplaySurface(slot, a, 5, 0);
  CMM_SetDisplaySurface(slot, b, 6, 0);
  const ULONG room = slot->pPools->aPools[CMM_POOL_FB].ulTotal - slot->pSurfaces->aulBytesInUseAtLayout[CMM_POOL_FB];
  ASSERT_GT(room, kShown1 + kShown2);
  const ULONG rows = (room - kShown2) / 256;  // 64 pixels of 4 bytes: one 256-byte line each
  ASSERT_EQ(rows % 8, 0u);
  CMM_SURFACE_FIT_ENTRY exact{64, rows, 32, 0}, over{64, rows + 8, 32, 0};
  struct Case {
    ULONG head;
    CMM_SURFACE_FIT_ENTRY* entry;
    BOOL fits;
  } cases[] = {{1, &exact, TRUE}, {1, &over, FALSE}, {2, &exact, FALSE}, {0, &exact, FALSE}, {3, &exact, FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(fit(slot, c.head, c.entry, 1), c.fits);
  }
  CMM_SURFACE_FIT_ENTRY head2{64, (room - kShown1) / 256, 32, 0};
  EXPECT_TRUE(fit(slot, 2, &head2, 1));
  EXPECT_FALSE(fit(slot, 0, &head2, 1));
}

TEST_F(Device, NullDevicesAndClientsTouchNothing) {
  EXPECT_EQ(CMM_Close(nullptr, nullptr), 0u);
  EXPECT_FALSE(CMM_SetEngineDevice(0, nullptr, nullptr));
  CMM_DestroyClient(nullptr, nullptr);
  CMM_SetDisplayParameters(nullptr, nullptr, nullptr);
  EXPECT_EQ(QS_GetStatusBlock(nullptr), nullptr);
  EXPECT_FALSE(QS_StartDevice(nullptr, nullptr));
  EXPECT_FALSE(CMM_TestSurfaceRegisters(nullptr));
  CMM_CLIENT* a = Open();
  CMM_DISPLAY_PARAMETERS p{CMM_DISPLAY_PARAMETERS_SIZE, 2, 10, 20, 30, 40, CMM_DISPLAY_VALUE_KEEP, {}};
  CMM_SetDisplayParameters(slot, a, &p);
  EXPECT_EQ(a->alDisplayRect[2], 30);
  EXPECT_EQ(a->ulHeadSelector, 2u);
  EXPECT_EQ(a->ulRotation, CMM_DISPLAY_VALUE_KEEP);
  p.ulSize = 39;
  p.lLeft = 99;
  CMM_SetDisplayParameters(slot, a, &p);
  EXPECT_EQ(a->alDisplayRect[0], 10);
}

}  // namespace

// An open that runs out of memory at any step of building the device leaves the slot empty and gives back
// every block it took; the first open that gets all it needs builds the device.
TEST_F(Device, AnOpenThatRunsOutOfMemoryAnywhereGivesEverythingBack) {
  const std::size_t before = miniport.live_blocks();
  bool opened = false;
  for (unsigned after = 0; after < 64 && !opened; ++after) {
    SCOPED_TRACE(after);
    miniport.fail(IOCTL_MP_ALLOC_MEMORY, after);
    CMM_CLIENT* c = Open();
    if (c) {
      opened = true;
      miniport.fail(IOCTL_MP_ALLOC_MEMORY, 1000000);
      EXPECT_EQ(CMM_Close(slot, c), 1u);
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(miniport.live_blocks(), before);
  }
  EXPECT_TRUE(opened);
}

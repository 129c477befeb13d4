// The mode set on a booted chip with the engine's real start: the layout places the command processor's
// ring with the mode's adapter flags, programs it with the mode's start record and starts the engine, so
// packets committed right after the mode set run; a second mode set restarts the engine and the layout's
// release gives the ring back.
#include <gtest/gtest.h>

#include <cstring>

#include "cmm_device.h"
#include "cmm_services.h"
#include "gdi/engine.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/engine/packets.h"
#include "machine/testing/chip_rig.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "qs_context.h"
#include "qs_engine.h"
#include "qs_regmap.h"
#include "qs_ring.h"
#include "qs_start.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::MiniportDouble;
using sim::machine::testing::CardMemory;
using sim::machine::testing::ChipRig;
namespace pk = sim::hw::packet;

class EngineLayout : public ::testing::Test {
 protected:
  EngineLayout() {
    CMM_ResetModuleValues();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
  }
  ~EngineLayout() override {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    CMM_ResetModuleValues();
  }
  void Open(ULONG family) {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, family);
    ASSERT_TRUE(CMM_Open(&r));
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = family;
    ASSERT_TRUE(QS_StartDevice(&s, &sr));
    q = slot->pQueue;
    q->ulRingLocation = CMM_POOL_FB;
  }
  BOOL SetMode(CMM_MODE_RESULT* pResult = nullptr, ULONG flAdapter = 0) {
    CMM_MODE m{};
    m.flAdapter = flAdapter;
    m.pClient = client;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x40000;
    m.ulHead = 1;
    m.ulRevision = CMM_REVISION_510;
    m.EngineStart.ulFlags = recordFlags;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    const BOOL ok = CMM_SetDisplayMode(slot, &m, &mr);
    if (pResult) *pResult = mr;
    return ok;
  }
  // A 4x4 fill at (2, 2) through the ring, then an idle wait: the pixel at (3, 3) answers.
  std::uint32_t Fill(std::uint32_t colour) {
    constexpr std::uint32_t kPitch = 64 * 4;
    CardMemory dst = rig.frame_buffer().part(0x600000, kPitch * 8);
    const std::uint32_t control = std::uint32_t(pk::Brush::Solid) << pk::ctl::kBrushShift |
                                  std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift |
                                  0xF0u << pk::ctl::kRopShift | pk::ctl::kDestination;
    const ULONG s[] = {pk::Command(pk::op::kFill, 5), control, pk::PitchOffset(kPitch, dst.card), colour,
                       pk::YX(2, 2), pk::YX(4, 4)};
    PULONG c = nullptr;
    QS_ReserveRing(q, 6, &c);
    std::memcpy(c, s, sizeof s);
    c += 6;
    QS_CommitRing(q, &c);
    QS_WaitEngineIdle(&handles, q);
    return dst.dwords()[3 * 64 + 3];
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  QS_STATE* q = nullptr;
  QS_START_RESULT sr{};
  ULONG recordFlags = QS_ENGINE_START_DIRECT_RENDERING;  // of the mode's engine start record
};

TEST_F(EngineLayout, TheModeSetStartsTheEngineAndTheRingRuns) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  EXPECT_FALSE(QS_EngineStartRecorded(client));
  ASSERT_TRUE(SetMode());
  EXPECT_TRUE(QS_EngineStartRecorded(client));
  ASSERT_NE(q->pRingBlock, nullptr);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_TRUE(rig.chip().cp().state().microcode);
  EXPECT_TRUE(rig.chip().cp().state().commanded);
  EXPECT_EQ(Fill(0x00ABCDEF), 0x00ABCDEFu);
  // A second mode set lays out again and restarts the engine on the same ring.
  ASSERT_TRUE(SetMode());
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_EQ(Fill(0x00123456), 0x00123456u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// The mode result describes the command processor's indirect-buffer heap as a whole segment and the
// display surface as a block of its segment: addresses moved by the block's offset, the block's size.
TEST_F(EngineLayout, TheModeResultDescribesTheHeapAndTheDisplaySurface) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  CMM_MODE_RESULT r{};
  ASSERT_TRUE(SetMode(&r));
  const CMM_SEGMENT* heap = q->pHeapSegment;
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(r.IndirectHeap.ullBusAddress, heap->ullBusAddress);
  EXPECT_EQ(r.IndirectHeap.pvKernelAddress, heap->pucKernelAddress);
  EXPECT_EQ(r.IndirectHeap.ulSize, heap->ulSize);
  EXPECT_EQ(r.IndirectHeap.ulCardOffset, heap->ulCardAddress);
  EXPECT_EQ(r.IndirectHeap.ulBlockOffset, 0u);
  EXPECT_EQ(r.IndirectHeap.ulKind, heap->ulKind);
  const CMM_ALLOC& display = slot->pSurfaces->Display.Alloc;
  ASSERT_NE(display.pBlock, nullptr);
  const ULONG offset = display.pBlock->ulOffset;
  EXPECT_EQ(r.DisplaySurface.ullBusAddress, display.pSegment->ullBusAddress + offset);
  EXPECT_EQ(r.DisplaySurface.ulCardOffset, display.pSegment->ulCardAddress + offset);
  EXPECT_EQ(r.DisplaySurface.ulBlockOffset, offset);
  EXPECT_EQ(r.DisplaySurface.ulSize, display.pBlock->ulSize);
  // Buffers the mode did not ask for are described as empty.
  EXPECT_EQ(r.aBuffers[5].ulSize, 0u);
  EXPECT_EQ(r.aBuffers[5].pvKernelAddress, nullptr);
}

// The layout's release stops the engine and gives the ring back to its pool.
TEST_F(EngineLayout, ReleasingTheLayoutStopsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  ASSERT_TRUE(SetMode());
  CMM_ReleaseLayout(slot);
  EXPECT_EQ(q->pRingBlock, nullptr);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_FALSE(rig.chip().cp().state().commanded);
}

// A power-down takes the chip's registers, microcode and processor mode: the restore sets the ring up where
// it was and starts the engine again, so packets run; without a power-down (status 0) a stopped engine
// stays stopped.
TEST_F(EngineLayout, TheRestoreAfterAPowerDownRunsTheRingAgain) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  ASSERT_TRUE(SetMode());
  ASSERT_EQ(Fill(0x00ABCDEF), 0x00ABCDEFu);
  const ULONG ring = rig.chip().cp().state().ring_base;
  rig.chip().set_power_state(3);
  rig.chip().set_power_state(0);
  EXPECT_FALSE(rig.chip().cp().state().microcode);
  QS_RestoreEngineState(slot, 1);
  EXPECT_TRUE(rig.chip().cp().state().microcode);
  EXPECT_TRUE(rig.chip().cp().state().commanded);
  EXPECT_EQ(rig.chip().cp().state().ring_base, ring);
  EXPECT_EQ(Fill(0x00123456), 0x00123456u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);

  QS_StartEngine(q, FALSE);
  q->Flags.fetch_and(~QS_FLAG_RUNNING);
  QS_RestoreEngineState(slot, 0);
  EXPECT_FALSE(rig.chip().cp().state().commanded);
}

// Service 16 after the bus apertures changed: a ring in memory the engine can no longer read moves (and
// runs there), a ring it can still read stays where it is unless the options want it elsewhere and
// that place is now allowed. Rows: where the options put the ring, the bus flags of the mode set, the
// flags of the change, the kind the ring ends in, whether it moved.
struct RqMoveCase {
  const char* name;
  ULONG configured, modeFlags, newFlags, endKind;
  bool moves;
};
constexpr RqMoveCase kRqMoveCases[] = {
    {"AgpGoneMovesToTheCard", CMM_POOL_AGP, QS_AVAILABLE_AGP, 0, CMM_POOL_FB, true},
    {"AgpKeptStays", CMM_POOL_AGP, QS_AVAILABLE_AGP, QS_AVAILABLE_AGP, CMM_POOL_AGP, false},
    {"PciGartGoneMovesToTheAgp", CMM_POOL_PCI_GART, QS_AVAILABLE_PCI_GART, QS_AVAILABLE_AGP, CMM_POOL_AGP, true},
    {"CardRingStaysWhenAgpArrives", CMM_POOL_FB, 0, QS_AVAILABLE_AGP, CMM_POOL_FB, false},
    {"WantedAgpArrivesAndTheRingGoesThere", CMM_POOL_AGP, 0, QS_AVAILABLE_AGP, CMM_POOL_AGP, true},
};

TEST_F(EngineLayout, ReconfiguringMovesOnlyARingTheEngineCannotKeep) {
  for (const RqMoveCase& k : kRqMoveCases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(Open(26));
    q->ulRingBytes = 0x10000;  // small enough for the bus pools
    q->ulRingLocation = k.configured;
    ASSERT_TRUE(SetMode(nullptr, k.modeFlags));
    ASSERT_EQ(Fill(0x00ABCDEF), 0x00ABCDEFu);
    const CMM_BLOCK* before = q->pRingBlock;
    const ULONG base = rig.chip().cp().state().ring_base;
    QS_RECONFIGURE_REQUEST r{QS_RECONFIGURE_REQUEST_SIZE, slot, client, k.newFlags, 0xAA};
    EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
    EXPECT_FALSE(q->StopFlags & QS_STATE_DRM_BUFFERS) << "no context made: no direct-rendering set-up";
    EXPECT_EQ(r.ulResult, sr.flResult);  // the flush rule as the start answered it
    ASSERT_NE(q->pRingBlock, nullptr);
    EXPECT_EQ(q->pRingSegment->ulKind, k.endKind);
    EXPECT_EQ(q->pRingBlock != before, k.moves);
    EXPECT_EQ(rig.chip().cp().state().ring_base != base, k.moves);
    EXPECT_EQ(rig.chip().cp().state().ring_base, q->Ring.ulChipAddress);
    EXPECT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
    EXPECT_EQ(Fill(0x00123456), 0x00123456u);
    EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    CMM_ResetModuleValues();
  }
}

// A ring that finds no place answers 1, leaves the result word alone and the engine stopped; the next
// change that can place it sets it up and runs it again. Records the module cannot use change nothing.
TEST_F(EngineLayout, AReconfigurationThatCannotPlaceTheRingAnswersOneAndTheNextOnePlacesIt) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  q->ulRingBytes = 0x10000;
  q->ulRingLocation = CMM_POOL_AGP;
  ASSERT_TRUE(SetMode(nullptr, QS_AVAILABLE_AGP));
  const CMM_BLOCK* ring = q->pRingBlock;
  struct {
    ULONG size;
    CMM_CLIENT* client;
  } const bad[] = {{QS_RECONFIGURE_REQUEST_SIZE - 4, client}, {QS_RECONFIGURE_REQUEST_SIZE, nullptr}};
  for (const auto& b : bad) {
    QS_RECONFIGURE_REQUEST r{b.size, slot, b.client, 0, 0xAA};
    EXPECT_EQ(QS_ReconfigureBuffers(&r), QS_ERR_BAD_PARAMETER);
    EXPECT_EQ(r.ulResult, 0xAAu);
  }
  EXPECT_EQ(QS_ReconfigureBuffers(nullptr), QS_ERR_BAD_PARAMETER);
  EXPECT_EQ(q->pRingBlock, ring);

  q->ulRingBytes = 0x2000000;  // larger than any pool: the ring that must leave the AGP finds no place
  QS_RECONFIGURE_REQUEST r{QS_RECONFIGURE_REQUEST_SIZE, slot, client, 0, 0xAA};
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 1u);
  EXPECT_EQ(r.ulResult, 0xAAu);
  EXPECT_EQ(q->pRingBlock, nullptr);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_FALSE(rig.chip().cp().state().commanded);

  q->ulRingBytes = 0x10000;
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
  ASSERT_NE(q->pRingBlock, nullptr);
  EXPECT_EQ(q->pRingSegment->ulKind, CMM_POOL_FB);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_EQ(Fill(0x00123456), 0x00123456u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A ring that a direct context holds (its process maps the ring, and the direct-rendering open hands that
// address out) stays where it is when the AGP aperture goes, and the engine still runs what is written
// there; once the last direct context is gone, the next change moves it.
TEST_F(EngineLayout, ARingThatADirectContextHoldsStaysWhereItIs) {
  miniport.set_dword(u"QSWritebackBlockLocation", CMM_POOL_AGP);  // direct rendering needs its write-back
  ASSERT_NO_FATAL_FAILURE(Open(26));
  q->ulRingBytes = 0x10000;  // small enough for the bus pools
  q->ulRingLocation = CMM_POOL_AGP;
  ASSERT_TRUE(SetMode(nullptr, QS_AVAILABLE_AGP | CMM_ENABLE_GART_CACHEABLE));
  ASSERT_EQ(q->pRingSegment->ulKind, CMM_POOL_AGP);
  const CMM_BLOCK* ring = q->pRingBlock;
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  QS_CONTEXT* x = QS_LookupContext(q, h);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x->apProcessAddresses[3], nullptr) << "the process's view of the ring";
  QS_RECONFIGURE_REQUEST r{QS_RECONFIGURE_REQUEST_SIZE, slot, client, 0, 0xAA};
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
  EXPECT_EQ(q->pRingBlock, ring);
  EXPECT_EQ(q->pRingSegment->ulKind, CMM_POOL_AGP);
  EXPECT_EQ(Fill(0x00ABCDEF), 0x00ABCDEFu);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
  ASSERT_NE(q->pRingBlock, nullptr);
  EXPECT_EQ(q->pRingSegment->ulKind, CMM_POOL_FB);
  EXPECT_EQ(Fill(0x00123456), 0x00123456u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// Service 16 applies the write-back settings as they are now: without a GART pool the block could use,
// the write-back disables are set ("DisableRptrWriteBack" among them) and the chip no longer writes the
// read pointer back; with one, the configured settings return and so does the write-back. The ring runs
// either way.
TEST_F(EngineLayout, AReconfigurationAppliesTheReadPointerWriteBackAsItIsNow) {
  miniport.set_dword(u"QSWritebackBlockLocation", CMM_POOL_AGP);  // not in pageable memory
  ASSERT_NO_FATAL_FAILURE(Open(26));
  ASSERT_TRUE(SetMode(nullptr, CMM_ENABLE_GART_CACHEABLE));
  ASSERT_TRUE(q->Ring.bReadBack);
  const ULONG control = QS_MapRegisterIndex(&q->Map, QS_MAP_RING_CONTROL);
  struct Case {
    ULONG flags;
    bool readBack;
  } cases[] = {{0, false}, {CMM_ENABLE_GART_CACHEABLE, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    QS_RECONFIGURE_REQUEST r{QS_RECONFIGURE_REQUEST_SIZE, slot, client, k.flags, 0xAA};
    EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
    EXPECT_EQ((q->QS_DISABLE_FLAGS & QS_DISABLE_RPTR_WRITE_BACK) == 0, k.readBack);
    EXPECT_EQ(bool(q->Ring.bReadBack), k.readBack);
    EXPECT_EQ((rig.read(control) & QS_RING_NO_READ_BACK) == 0, k.readBack);
    const auto before = rig.chip().cp().counters().read_write_backs;
    EXPECT_EQ(Fill(0x00ABCDEF + k.flags), 0x00ABCDEF + k.flags);
    EXPECT_EQ(rig.chip().cp().counters().read_write_backs > before, k.readBack);
  }
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A heap that a queue context holds stays where it is even when the options want it elsewhere and that
// place is now allowed: the context's buffers keep their addresses and still run after the change.
TEST_F(EngineLayout, AHeapThatAContextHoldsStaysWhereItIs) {
  ASSERT_NO_FATAL_FAILURE(Open(26));
  q->ulRingBytes = 0x10000;
  q->ulIndirectLocation = CMM_POOL_AGP;  // not allowed at the mode set: the heap goes to the card
  ASSERT_TRUE(SetMode());
  const CMM_SEGMENT* heap = q->pHeapSegment;
  ASSERT_NE(heap, nullptr);
  ASSERT_EQ(q->ulHeapKind, CMM_POOL_FB);
  ULONG ctx = 0;
  ASSERT_EQ(QS_CreateContext(client, &ctx, 0), CMM_OK);
  QS_CMDBUF_REQUEST a{};
  a.ulSize = QS_CMDBUF_REQUEST_SIZE;
  a.hContext = ctx;
  a.ulBytes = 4096;
  ASSERT_EQ(QS_AllocCommandBuffer(client, &a), CMM_OK);

  QS_RECONFIGURE_REQUEST r{QS_RECONFIGURE_REQUEST_SIZE, slot, client, QS_AVAILABLE_AGP, 0xAA};
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
  EXPECT_EQ(q->pHeapSegment, heap);
  EXPECT_EQ(q->ulHeapKind, CMM_POOL_FB);

  constexpr std::uint32_t kRhPitch = 64 * 4;
  CardMemory dst = rig.frame_buffer().part(0x600000, kRhPitch * 8);
  std::memset(dst.cpu, 0, kRhPitch * 8);
  const std::uint32_t control = std::uint32_t(pk::Brush::Solid) << pk::ctl::kBrushShift |
                                std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift |
                                0xF0u << pk::ctl::kRopShift | pk::ctl::kDestination;
  const ULONG fill[] = {pk::Command(pk::op::kFill, 5), control, pk::PitchOffset(kRhPitch, dst.card), 0x00ABCDEF,
                        pk::YX(2, 2), pk::YX(4, 4)};
  std::memcpy(heap->pucKernelAddress + (a.ulChipAddress - heap->ulCardAddress), fill, sizeof fill);
  QS_CMDBUF_REQUEST sub{};
  sub.ulSize = QS_CMDBUF_REQUEST_SIZE;
  sub.hContext = ctx;
  sub.hBuffer = a.hNewBuffer;
  sub.ulBytes = sizeof fill;
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  QS_WaitEngineIdle(&handles, q);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00ABCDEFu);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

}  // namespace


// The first mode set shares the engine-ownership word with direct-rendering clients when the mode's start
// record allows direct rendering and "DisableQSdrm" is clear, and keeps it the kernel's otherwise.
TEST_F(EngineLayout, TheModeSetSharesTheEngineOnlyWhenDirectRenderingIsAllowed) {
  struct Case {
    const char* name;
    ULONG disableOption;  // "DisableQSdrm"
    ULONG recordFlags;
    bool shared;
  } cases[] = {
      {"allowed", 0, QS_ENGINE_START_DIRECT_RENDERING, true},
      {"the record does not allow it", 0, 0, false},
      {"the option rules it out", 1, QS_ENGINE_START_DIRECT_RENDERING, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    miniport.set_dword(u"QSWritebackBlockLocation", CMM_POOL_AGP);  // direct rendering needs its write-back
    miniport.set_dword(u"DisableQSdrm", c.disableOption);
    ASSERT_NO_FATAL_FAILURE(Open(26));
    recordFlags = c.recordFlags;
    ASSERT_TRUE(SetMode(nullptr, QS_AVAILABLE_AGP | CMM_ENABLE_GART_CACHEABLE));
    EXPECT_EQ((q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP) != 0, c.shared);
    EXPECT_EQ((q->QS_DISABLE_FLAGS & QS_DISABLE_DRM) == 0, c.shared);
    if (c.shared) EXPECT_EQ(*q->OwnershipWord, 1u) << "the word starts free";
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  }
}

// The display driver starts the queue server again whenever it enables (the chip's other head, every mode
// change) and sets the mode after it. A start record without direct rendering keeps it off through that:
// a 3D program's context then offers none, and its open is refused as unavailable, since the kernel does
// not share the engine with it.
TEST_F(EngineLayout, AStartAgainKeepsDirectRenderingOffForAStartRecordWithoutIt) {
  miniport.set_dword(u"QSWritebackBlockLocation", CMM_POOL_AGP);  // direct rendering needs its write-back
  recordFlags = 0;
  ASSERT_NO_FATAL_FAILURE(Open(26));
  ASSERT_TRUE(SetMode(nullptr, QS_AVAILABLE_AGP | CMM_ENABLE_GART_CACHEABLE));
  ASSERT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_DRM);
  ASSERT_FALSE(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP);
  QS_START s{};
  s.pDevice = slot;
  s.ulChipFamily = 26;
  ASSERT_TRUE(QS_StartDevice(&s, &sr));
  ASSERT_TRUE(SetMode(nullptr, QS_AVAILABLE_AGP | CMM_ENABLE_GART_CACHEABLE));
  EXPECT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_DRM);
  EXPECT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_MEM_WRITE) << "the command processor's start set it";
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  {
    sim::nt::ProcessScope in(pid);
    ULONG h = 0;
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
    auto* open = new QS_DRM_OPEN_REQUEST{};
    open->ulSize = QS_DRM_OPEN_SIZE;
    open->hContext = h;
    open->hEvent = reinterpret_cast<HANDLE>(0x1234);
    EXPECT_EQ(QS_DrmOpen(client, open), QS_ERR_DRM_UNAVAILABLE);
    delete open;
    EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  }
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

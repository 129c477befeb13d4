// Command buffers on a booted chip: the mode set places the ring and the indirect-buffer heap and starts
// the engine; kernel contexts allocate buffers from the heap, the chip runs them as indirect buffers, and
// their blocks return to the heap once the chip has written their stamp back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "cmm_device.h"
#include "cmm_module.h"
#include "cmm_options.h"
#include "cmm_pools.h"
#include "cmm_slots.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "cmm_surfman.h"
#include "cmm_views.h"
#include "gdi/engine.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "machine/testing/chip_rig.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "cmm_escape_records.h"
#include "cmm_external.h"
#include "qs_context.h"
#include "qs_engine.h"
#include "qs_owner.h"
#include "qs_passes.h"
#include "qs_ring.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_tsi.h"
#include "qs_wait.h"
#include "win/mm.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::MiniportDouble;
using sim::machine::testing::CardMemory;
using sim::machine::testing::ChipRig;
namespace pk = sim::hw::packet;

constexpr std::uint32_t kPitch = 64 * 4;
constexpr std::uint32_t kTargetAt = 0x600000;

class CommandBuffers : public ::testing::Test {
 protected:
  CommandBuffers() {
    CMM_ResetModuleValues();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    EXPECT_TRUE(CMM_Open(&r));
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT sr{};
    EXPECT_TRUE(QS_StartDevice(&s, &sr));
    q = slot->pQueue;
    q->ulRingLocation = CMM_POOL_FB;
    q->ulIndirectLocation = CMM_POOL_FB;
    EXPECT_TRUE(SetMode());
  }
  // The device goes with its clients and comes back with a first mode set of these adapter flags (the
  // interrupt source is made by that mode set's layout).
  BOOL Reopen(ULONG flAdapter) {
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    if (!CMM_Open(&r)) return FALSE;
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT sr{};
    if (!QS_StartDevice(&s, &sr)) return FALSE;
    q = slot->pQueue;
    q->ulRingLocation = CMM_POOL_FB;
    q->ulIndirectLocation = CMM_POOL_FB;
    return SetMode(flAdapter);
  }
  BOOL SetMode(ULONG flAdapter = 0) {
    CMM_MODE m{};
    m.flAdapter = flAdapter;
    m.pClient = client;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x40000;
    m.ulHead = 1;
    m.ulRevision = CMM_REVISION_510;
    m.EngineStart.ulFlags = QS_ENGINE_START_DIRECT_RENDERING;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    const BOOL ok = CMM_SetDisplayMode(slot, &m, &mr);
    heap = q->pHeapSegment;
    return ok;
  }
  ~CommandBuffers() override {
    rig.chip().set_engine_hung(false);
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    CMM_ResetModuleValues();
  }
  ULONG Context() {
    ULONG h = 0;
    EXPECT_EQ(QS_CreateContext(client, &h, 0), CMM_OK);
    EXPECT_NE(h, 0u);
    return h;
  }
  QS_CMDBUF_REQUEST Request(ULONG ctx, ULONG bytes, ULONG flags = 0, ULONG buffer = 0) {
    QS_CMDBUF_REQUEST r{};
    r.ulSize = QS_CMDBUF_REQUEST_SIZE;
    r.flFlags = flags;
    r.hContext = ctx;
    r.hBuffer = buffer;
    r.ulBytes = bytes;
    return r;
  }
  QS_CMDBUF_REQUEST Alloc(ULONG ctx, ULONG bytes, ULONG flags = 0) {
    QS_CMDBUF_REQUEST r = Request(ctx, bytes, flags);
    EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
    return r;
  }
  // A fill of a 4x4 square at (x, y) of the target, written into a buffer: six dwords.
  static std::vector<ULONG> Fill(std::uint32_t colour, ULONG x, ULONG y, std::uint32_t card) {
    const std::uint32_t control = std::uint32_t(pk::Brush::Solid) << pk::ctl::kBrushShift |
                                  std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift |
                                  0xF0u << pk::ctl::kRopShift | pk::ctl::kDestination;
    return {pk::Command(pk::op::kFill, 5), control, pk::PitchOffset(kPitch, card), colour, pk::YX(x, y), pk::YX(4, 4)};
  }
  // A new buffer of the context with a fill at (x, y) of the target, submitted: the submission's request.
  QS_CMDBUF_REQUEST SubmitFill(ULONG ctx, std::uint32_t colour, ULONG x, ULONG y, std::uint32_t card) {
    QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
    const std::vector<ULONG> fill = Fill(colour, x, y, card);
    std::memcpy(a.pvClientAddress, fill.data(), fill.size() * 4);
    QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(fill.size() * 4), 0, a.hNewBuffer);
    EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
    return sub;
  }
  static LONGLONG StampOf(const QS_CMDBUF_REQUEST& r) { return LONGLONG(ULONGLONG(r.ulStampHigh) << 32 | r.ulStampLow); }
  ULONG FreeBytes() const { return CMM_SegmentFreeBytes(heap); }
  // The pool kind whose segments hold a chip address (CMM_POOL_KINDS: none).
  ULONG PoolOfChipAddress(ULONG chip) const {
    for (ULONG k = 0; k < CMM_POOL_KINDS; ++k)
      for (const CMM_SEGMENT* g = slot->pPools->aPools[k].pFirst; g; g = g->pNext)
        if (chip >= g->ulCardAddress && chip - g->ulCardAddress < g->ulSize) return k;
    return CMM_POOL_KINDS;
  }
  std::uint64_t AllPoolsFreeBytes() const {
    std::uint64_t n = 0;
    for (ULONG k = 0; k < CMM_POOL_KINDS; ++k) n += PoolFreeBytes(k);
    return n;
  }
  std::uint64_t PoolFreeBytes(ULONG kind) const {
    std::uint64_t n = 0;
    for (const CMM_SEGMENT* g = slot->pPools->aPools[kind].pFirst; g; g = g->pNext) n += CMM_SegmentFreeBytes(g);
    return n;
  }
  std::uint64_t Faults() {
    return rig.chip().cp().counters().all_faults() + rig.chip().engine2d().counters().all_faults();
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  QS_STATE* q = nullptr;
  CMM_SEGMENT* heap = nullptr;
};

// The mode set places a 4 KB granular heap beside the ring; the capability query describes it.
TEST_F(CommandBuffers, TheHeapIsPlacedWithTheRing) {
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(q->ulHeapKind, CMM_POOL_FB);
  EXPECT_GE(heap->ulSize, 0x100000u);
  EXPECT_EQ(heap->ulCardAddress % 4096, 0u);
  EXPECT_EQ(FreeBytes(), heap->ulSize);
  QS_CAPS caps{};
  caps.ulSize = QS_CAPS_SIZE;
  EXPECT_EQ(QS_QueryCaps(client, &caps), CMM_OK);
  EXPECT_EQ(caps.ulPlaced, 1u);
  EXPECT_EQ(caps.ulHeapSize, heap->ulSize);
  const ULONG always = 0x1805980 | 0x280000 | 0x14000000;
  EXPECT_EQ(caps.flCaps & always, always);
  EXPECT_TRUE(caps.flCaps & 0x04) << "heap in the frame buffer";
  EXPECT_TRUE(caps.flCaps & 0x20000) << "direct rendering allowed by the start record";
  EXPECT_EQ(caps.ulFrameBufferSize, slot->pPools->aPools[CMM_POOL_FB].ulTotal);
  // Releasing the layout stops the engine and gives the heap back.
  CMM_ReleaseLayout(slot);
  EXPECT_EQ(q->pHeapSegment, nullptr);
  caps = QS_CAPS{};
  caps.ulSize = QS_CAPS_SIZE;
  EXPECT_EQ(QS_QueryCaps(client, &caps), QS_ERR_ENGINE_STOPPED);
  EXPECT_EQ(caps.ulPlaced, 0u);
  EXPECT_EQ(caps.flCaps, 0u);
  EXPECT_EQ(caps.flQueue, 0x20u) << "only the constant bit before placement";
}

// The capabilities' overlay check: with nothing shown on the head there is none; with the layout's display
// surface shown the miniport is asked for one and it is given back at once; claimed elsewhere there is
// none; a client that holds one has it; a client whose view covers both heads has none, whatever the
// view's rotation.
TEST_F(CommandBuffers, TheCapabilitiesAskForAnOverlayOnTheShownSurface) {
  using PFN_CAPS = ULONG (*)(CMM_CLIENT*, PVOID);
  const auto caps = reinterpret_cast<PFN_CAPS>(CMMQS_GetProcAddress(CMMQS_ID_QS_QUERY_CAPS));
  const auto parameters =
      reinterpret_cast<PFN_CMM_SET_DISPLAY_PARAMETERS>(CMMQS_GetProcAddress(CMMQS_ID_CMM_SET_DISPLAY_PARAMETERS));
  auto overlay = [&] {
    QS_CAPS answer{};
    answer.ulSize = QS_CAPS_SIZE;
    EXPECT_EQ(caps(client, &answer), CMM_OK);
    return (answer.flOther & 0x01) != 0;
  };
  CMM_SetHeadClient(slot, client);
  CMM_SetDisplaySurface(slot, client, 0, 0);
  EXPECT_FALSE(overlay()) << "nothing shown";
  auto* display = static_cast<CMM_SURFACE*>(slot->pSurfaces->Display.pvRecord);
  ASSERT_NE(display, nullptr);
  CMM_SetDisplaySurface(slot, client, display->hSurface, 0);
  const size_t asked = miniport.requests(IOCTL_MP_ALLOC_OVERLAY).size();
  EXPECT_TRUE(overlay());
  EXPECT_EQ(miniport.requests(IOCTL_MP_ALLOC_OVERLAY).size(), asked + 1);
  EXPECT_FALSE(miniport.overlay_claimed) << "given back at once";
  miniport.overlay_claimed = true;
  EXPECT_FALSE(overlay()) << "claimed elsewhere";
  client->pOverlay = display;
  EXPECT_TRUE(overlay()) << "held";
  client->pOverlay = nullptr;
  miniport.overlay_claimed = false;
  // The display driver's view: the heads it covers and its rotation (service 41). A view over both heads
  // gets no overlay; a turned view on one head does.
  struct Case {
    ULONG heads, rotation;
    bool granted;
  };
  const Case cases[] = {{1, 0, true}, {1, 3, true}, {2, 1, true}, {3, 0, false}, {3, 3, false}, {2, 3, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "heads " << k.heads << ", rotation " << k.rotation);
    const CMM_DISPLAY_PARAMETERS p{CMM_DISPLAY_PARAMETERS_SIZE, k.heads, 0, 0, 640, 480, k.rotation, {}};
    parameters(slot, client, &p);
    const size_t before = miniport.requests(IOCTL_MP_ALLOC_OVERLAY).size();
    EXPECT_EQ(overlay(), k.granted);
    EXPECT_EQ(miniport.requests(IOCTL_MP_ALLOC_OVERLAY).size(), before + (k.granted ? 1 : 0));
  }
}

// A submitted buffer runs from the ring and draws; its block stays out of the heap while the chip has not
// written its stamp back, and returns once it has.
TEST_F(CommandBuffers, ASubmittedBufferDrawsAndReturnsAfterItsStamp) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 100);
  EXPECT_EQ(a.ulBytes, 4096u) << "page-rounded";
  ASSERT_NE(a.hNewBuffer, 0u);
  EXPECT_EQ(a.ulChipAddress % 4096, 0u);
  EXPECT_GE(a.ulChipAddress, heap->ulCardAddress);
  EXPECT_EQ(static_cast<PUCHAR>(a.pvClientAddress), heap->pucKernelAddress + (a.ulChipAddress - heap->ulCardAddress));
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  const std::vector<ULONG> s = Fill(0x00ABCDEF, 2, 2, dst.card);
  std::memcpy(a.pvClientAddress, s.data(), s.size() * 4);
  const std::uint64_t ibs = rig.chip().cp().counters().indirect_buffers;
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(s.size() * 4), 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const LONGLONG stamp = LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow);
  EXPECT_EQ(stamp, QS_CurrentStamp(q));
  EXPECT_EQ(FreeBytes(), heap->ulSize - 4096) << "held until the stamp retires";
  EXPECT_FALSE(QS_RetireCompleted(q));
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0u);
  // The handle is gone with the submission.
  QS_CMDBUF_REQUEST again = Request(ctx, 24, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &again), QS_ERR_NO_SUCH_BUFFER);
  rig.chip().set_engine_hung(false);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00ABCDEFu);
  EXPECT_EQ(rig.chip().cp().counters().indirect_buffers - ibs, 1u);
  EXPECT_TRUE(QS_RetireCompleted(q));
  EXPECT_EQ(FreeBytes(), heap->ulSize);
  EXPECT_EQ(Faults(), 0u);
}

// Twelve bytes run as four dwords: a filler after the third. With "keep" the buffer stays the client's
// and can be submitted again; "new buffer" hands out the next one in the same answer.
TEST_F(CommandBuffers, OddCountsArePaddedAndKeptBuffersRunAgain) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  auto* b = static_cast<PULONG>(a.pvClientAddress);
  b[0] = pk::Command(pk::op::kNop, 2);
  b[1] = b[2] = 0;
  b[3] = 0x12345678;
  QS_CMDBUF_REQUEST sub = Request(ctx, 12, QS_CMDBUF_KEEP, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_EQ(b[3], 0x80000000u);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 4096) << "kept";
  sub = Request(ctx, 12, QS_CMDBUF_NEW_BUFFER, a.hNewBuffer);
  sub.ulNextBytes = 8192;
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_NE(sub.hNewBuffer, 0u);
  EXPECT_EQ(sub.ulBytes, 8192u);
  EXPECT_NE(sub.pvClientAddress, nullptr);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 8192) << "the first went back, the new one is held";
  EXPECT_EQ(Faults(), 0u);
}

// With 0x10 an allocation that cannot be had shrinks to the largest free block; without it the answer is
// 256 and +60 names that block.
TEST_F(CommandBuffers, AllocationShrinksOrNamesTheLargestBlock) {
  const ULONG ctx = Context();
  Alloc(ctx, heap->ulSize - 8192);
  QS_CMDBUF_REQUEST r = Request(ctx, 0x10000);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), QS_ERR_NO_BUFFER_SPACE);
  EXPECT_EQ(r.ulNextBytes, 8192u);
  EXPECT_EQ(r.hNewBuffer, 0u);
  r = Request(ctx, 0x10000, QS_CMDBUF_SHRINK);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
  EXPECT_EQ(r.ulBytes, 8192u);
  EXPECT_EQ(FreeBytes(), 0u);
}

// An allocation finds the heap full of blocks waiting for their stamps: it waits for the chip and takes a
// block once the stamp has retired.
TEST_F(CommandBuffers, AllocationWaitsForBlocksOnTheirWayBack) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, heap->ulSize);
  auto* b = static_cast<PULONG>(a.pvClientAddress);
  b[0] = pk::Command(pk::op::kNop, 1);
  b[1] = 0;
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  QS_CMDBUF_REQUEST r = Request(ctx, 4096);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
  EXPECT_TRUE(QS_StampRetired(q, LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow), QS_STAMP_A));
  EXPECT_EQ(r.ulBytes, 4096u);
}

// The free variants: now, after a new stamp, at the caller's stamp, and a trim whose tail goes back at once
// and coalesces with the free space behind it.
TEST_F(CommandBuffers, FreesNowLaterAndTrimmed) {
  const ULONG ctx = Context();
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  QS_CMDBUF_REQUEST f = Request(ctx, 0, 0, a.hNewBuffer);
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), CMM_OK);
  EXPECT_EQ(FreeBytes(), heap->ulSize);
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), QS_ERR_NO_BUFFER_BYTES) << "the context holds no buffer now";

  a = Alloc(ctx, 4 * 4096);
  QS_CMDBUF_REQUEST keep = Alloc(ctx, 4096);  // the context keeps bytes for the checks below
  f = Request(ctx, 4096, QS_CMDBUF_TRIM | QS_CMDBUF_RELEASE_NEW_STAMP, a.hNewBuffer);
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), CMM_OK);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 4096 - 4096) << "the trimmed tail is back, the kept page waits";
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), QS_ERR_NO_SUCH_BUFFER);

  const LONGLONG later = QS_CurrentStamp(q) + 5;
  a = Alloc(ctx, 4096);
  f = Request(ctx, 0, QS_CMDBUF_RELEASE_AT_A, a.hNewBuffer);
  f.ulStampLow = ULONG(later);
  f.ulStampHigh = ULONG(ULONGLONG(later) >> 32);
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), CMM_OK);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 3 * 4096);
  rig.chip().set_engine_hung(false);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 2 * 4096) << "the stamp-emitted release is back, the caller's is not";
  while (QS_CurrentStamp(q) < later) {
    QS_NextStamp(q);
    QS_EmitStampPackets(q, QS_STAMP_A, nullptr, nullptr);
  }
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), heap->ulSize - 4096);
  // A trim that keeps nothing releases the whole block.
  f = Request(ctx, 0, QS_CMDBUF_TRIM, keep.hNewBuffer);
  EXPECT_EQ(QS_FreeCommandBuffer(client, &f), CMM_OK);
  EXPECT_EQ(FreeBytes(), heap->ulSize);
  EXPECT_EQ(heap->FreeList.ulCount, 1u) << "coalesced";
}

// Bad requests answer their codes and leave the heap and the slots as they were.
TEST_F(CommandBuffers, BadRequestsLoseNothing) {
  const ULONG ctx = Context();
  const ULONG other = Context();
  QS_CMDBUF_REQUEST mine = Alloc(ctx, 4096);
  QS_CMDBUF_REQUEST theirs = Alloc(other, 4096);
  const ULONG free = FreeBytes();
  struct Case {
    const char* what;
    ULONG (*service)(CMM_CLIENT*, PVOID);
    bool no_client;
    QS_CMDBUF_REQUEST r;
    ULONG answer;
  };
  QS_CMDBUF_REQUEST bad_size = Request(ctx, 4096);
  bad_size.ulSize = 64;
  const Case cases[] = {
      {"alloc without a client", QS_AllocCommandBuffer, true, Request(ctx, 4096), QS_ERR_BAD_PARAMETER},
      {"alloc of a short record", QS_AllocCommandBuffer, false, bad_size, QS_ERR_BAD_PARAMETER},
      {"alloc of 0 bytes", QS_AllocCommandBuffer, false, Request(ctx, 0), QS_ERR_BAD_PARAMETER},
      {"alloc for context 0", QS_AllocCommandBuffer, false, Request(0, 4096), QS_ERR_BAD_CONTEXT},
      {"alloc for an unknown context", QS_AllocCommandBuffer, false, Request(77, 4096), QS_ERR_BAD_CONTEXT},
      {"alloc beyond the heap", QS_AllocCommandBuffer, false, Request(ctx, 0xFFFFFFFF), QS_ERR_NO_BUFFER_SPACE},
      {"submit of a count not in dwords", QS_SubmitBuffer, false, Request(ctx, 6, 0, mine.hNewBuffer),
       QS_ERR_BYTES_NOT_DWORDS},
      {"submit of more than the buffer", QS_SubmitBuffer, false, Request(ctx, 8192, 0, mine.hNewBuffer),
       QS_ERR_BAD_PARAMETER},
      {"submit of another context's buffer", QS_SubmitBuffer, false, Request(ctx, 8, 0, theirs.hNewBuffer),
       QS_ERR_NO_SUCH_BUFFER},
      {"submit of buffer 0", QS_SubmitBuffer, false, Request(ctx, 8, 0, 0), QS_ERR_NO_SUCH_BUFFER},
      {"submit for an unknown context", QS_SubmitBuffer, false, Request(99, 8, 0, mine.hNewBuffer),
       QS_ERR_BAD_CONTEXT},
      {"free of buffer 0", QS_FreeCommandBuffer, false, Request(ctx, 0, 0, 0), QS_ERR_BAD_PARAMETER},
      {"free of another context's buffer", QS_FreeCommandBuffer, false, Request(ctx, 0, 0, theirs.hNewBuffer),
       QS_ERR_NO_SUCH_BUFFER},
      {"free of a handle beyond the table", QS_FreeCommandBuffer, false, Request(ctx, 0, 0, 0x7FFFFFFF),
       QS_ERR_NO_SUCH_BUFFER},
  };
  for (const Case& c : cases) {
    QS_CMDBUF_REQUEST r = c.r;
    EXPECT_EQ(c.service(c.no_client ? nullptr : client, &r), c.answer) << c.what;
    EXPECT_EQ(FreeBytes(), free) << c.what;
  }
  // Both buffers are still there and run.
  static_cast<PULONG>(mine.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, mine.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  // Fifty buffers fill the slots; the fifty-first has none.
  for (ULONG i = 0; i < QS_CMDBUF_SLOTS; ++i) Alloc(ctx, 4096);
  QS_CMDBUF_REQUEST r = Request(ctx, 4096);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), QS_ERR_NO_BUFFER_SLOT);
  // A stopped engine takes nothing.
  QS_StartEngine(q, FALSE);
  r = Request(other, 4096);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), QS_ERR_ENGINE_STOPPED);
  r = Request(other, 8, 0, theirs.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &r), QS_ERR_ENGINE_STOPPED);
  EXPECT_EQ(QS_Flush(client), QS_ERR_ENGINE_STOPPED);
  EXPECT_EQ(QS_Flush(nullptr), QS_ERR_BAD_PARAMETER);
}

// Queue control 1 makes every stamp count as retired; 2 puts the retired stamps back to the last emitted
// ones. 0x10 makes submissions synchronous, 0x20 undoes it.
TEST_F(CommandBuffers, QueueControlForcesStampsAndSynchronousSubmission) {
  const ULONG ctx = Context();
  QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x10, ctx, 0, nullptr, 0, 0};
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const LONGLONG stamp = LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow);
  EXPECT_GE(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), stamp) << "drained before the answer";
  qc.flFlags = 0x20;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_FALSE(q->StopFlags & QS_STATE_SYNCHRONOUS);

  rig.chip().set_engine_hung(true);
  a = Alloc(ctx, 4096);
  static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  sub = Request(ctx, 8, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const LONGLONG pending = LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow);
  EXPECT_FALSE(QS_StampRetired(q, pending, QS_STAMP_A));
  rig.chip().set_engine_hung(false);
  qc.flFlags = 1;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_TRUE(QS_StampRetired(q, pending + 1000, QS_STAMP_A));
  qc.flFlags = 0x1000000;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(qc.ulState, 1u);
  qc.flFlags = 2;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A));
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B), QS_ReadStamp(q, QS_WB_EMITTED_STAMP_B));
  qc.flFlags = 0x1000000;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(qc.ulState, 2u);
  // Bit 15 answers the attached window (none); an unknown context answers 1.
  qc.flFlags = 0x8000;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(qc.ulWindowId, 0u);
  qc.ulContext = 55;
  EXPECT_EQ(QS_QueueControl(client, &qc), QS_ERR_NO_SUCH_CONTEXT);
  qc.ulContext = 0;
  EXPECT_EQ(QS_QueueControl(client, &qc), QS_ERR_BAD_PARAMETER);
}

// Queue control 0x40000 suspends the stamp-wait limit (unlimited): an allocation that finds the heap full
// of blocks waiting for a stamp the hung chip never writes takes no waiting round and answers 256 at
// once; 0x80000 restores the limit from the options.
TEST_F(CommandBuffers, SuspendedStampLimitsMakeAFullHeapAnswerAtOnce) {
  const ULONG ctx = Context();
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST a = Alloc(ctx, heap->ulSize);
  static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
  ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const ULONGLONG limit = q->ullStampWaitTimeOut100ns;
  ASSERT_FALSE(QS_StampWaitUnlimited(q));
  QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x40000, ctx, 0, nullptr, 0, 0};
  EXPECT_EQ(QS_QueueControl(client, &qc), QS_ERR_NO_BUFFER_SPACE) << "0x40000 alone answers 256";
  EXPECT_TRUE(QS_StampWaitUnlimited(q));
  EXPECT_TRUE(q->bStampWaitNone);
  const auto t0 = rig.kernel().clock().now_ns();
  QS_CMDBUF_REQUEST r = Request(ctx, 4096, QS_CMDBUF_ALWAYS_WAIT);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), QS_ERR_NO_BUFFER_SPACE);
  EXPECT_EQ(r.ulBytes, 0u);
  EXPECT_LT(rig.kernel().clock().now_ns() - t0, 1'000'000u) << "no waiting round";
  qc.flFlags = 0x80000;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_FALSE(QS_StampWaitUnlimited(q));
  EXPECT_EQ(q->ullStampWaitTimeOut100ns, limit);
  rig.chip().set_engine_hung(false);
}

// With an interrupt source in the context, a waiting round of an allocation turns the source on and
// sleeps until its interrupt: the round ends when the chip passes the stamp, long before a fifth of
// the limit, and the block that came back is granted.
TEST_F(CommandBuffers, AnAllocationRoundSleepsUntilTheSourcesInterrupt) {
  constexpr std::uint32_t kContextSaveEnable = 1u << 30;
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  const ULONG ctx = Context();  // its record names the source
  QS_CMDBUF_REQUEST a = Alloc(ctx, heap->ulSize);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  const std::vector<ULONG> fill = Fill(0x00123456, 2, 2, dst.card);
  std::memcpy(a.pvClientAddress, fill.data(), fill.size() * 4);
  rig.chip().cp().set_slow(200);
  QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(fill.size() * 4), 0, a.hNewBuffer);
  ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const LONGLONG stamp = LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow);
  ASSERT_FALSE(QS_StampRetired(q, stamp, QS_STAMP_A)) << "the chip is slow enough to wait for";
  const auto before = miniport.stamp_interrupts();
  const auto t0 = rig.kernel().clock().now_ns();
  QS_CMDBUF_REQUEST r = Request(ctx, heap->ulSize, QS_CMDBUF_ALWAYS_WAIT);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
  const auto waited = rig.kernel().clock().now_ns() - t0;
  EXPECT_EQ(r.ulBytes, heap->ulSize);
  EXPECT_GT(miniport.stamp_interrupts().events_set, before.events_set) << "the interrupt woke the round";
  EXPECT_LT(waited, q->ullStampWaitTimeOut100ns * 100 / 5) << "the round ended before its time-out";
  EXPECT_EQ(rig.chip().read_register(16) & kContextSaveEnable, 0u) << "the source is off after the round";
  rig.chip().cp().set_slow(1);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00123456u);
  EXPECT_EQ(Faults(), 0u);
}

// Register save buffers come from the slot the allocation filled, even when a client buffer sits in the
// first slot; a context switch between two contexts saves one and restores the other, and the chip runs it.
TEST_F(CommandBuffers, RegisterSaveBuffersAndContextSwitches) {
  const ULONG one = Context(), two = Context();
  QS_CMDBUF_REQUEST first = Alloc(one, 4096);
  QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x20000, one, 0, nullptr, 0, 0};
  ASSERT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_CONTEXT_SWITCH) << "off unless the option is cleared";
  EXPECT_EQ(QS_QueueControl(client, &qc), QS_ERR_NO_CONTEXT_SWITCH);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_CONTEXT_SWITCH;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(QS_QueueControl(client, &qc), QS_ERR_SAVE_BUFFERS_EXIST) << "already has them";
  qc.ulContext = two;
  qc.flFlags = 0x10000;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  QS_CONTEXT* x = QS_LookupContext(q, one);
  ASSERT_NE(x, nullptr);
  ASSERT_NE(x->pSaveSlot->pBlock, nullptr);
  ASSERT_NE(x->pRestoreSlot->pBlock, nullptr);
  EXPECT_EQ(x->aSlots[0].hBuffer, first.hNewBuffer) << "the client's buffer stays its own";
  for (ULONG i = 1; i < QS_CMDBUF_SLOTS; ++i) EXPECT_EQ(x->aSlots[i].pBlock, nullptr) << i;
  const auto* restore = reinterpret_cast<const ULONG*>(x->pucBufferHeapBase + x->pRestoreSlot->pBlock->ulOffset);
  EXPECT_EQ(restore[0], (6u << 16) | 4098u);
  EXPECT_EQ(q->ulRestoreDwords % 4, 0u);
  static_cast<PULONG>(first.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  QS_CMDBUF_REQUEST b = Alloc(two, 4096);
  const std::vector<ULONG> s = Fill(0x00FEDCBA, 8, 0, dst.card);
  std::memcpy(b.pvClientAddress, s.data(), s.size() * 4);
  QS_CMDBUF_REQUEST sub = Request(one, 8, 0, first.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_EQ(q->pCurrentContext, x);
  sub = Request(two, 24, 0, b.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_TRUE(x->ucFlags2 & QS_CTX_SAVED) << "the first context's registers were saved";
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(dst.dwords()[1 * 64 + 9], 0x00FEDCBAu);
  EXPECT_EQ(Faults(), 0u);
  // Destroying the contexts returns every buffer, the save buffers too.
  EXPECT_EQ(QS_DestroyContext(client, one), CMM_OK);
  EXPECT_EQ(QS_DestroyContext(client, two), CMM_OK);
  EXPECT_EQ(QS_DestroyContext(client, two), QS_ERR_BAD_CONTEXT);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), heap->ulSize);
}

// The switch's bookkeeping over a run of submissions: a context that keeps its own state (buffers of
// kind 0x20000) and was never saved is told its state is lost; once saved on a switch its restore is
// pending and the registers come back; after more than fifty submissions in a row the pending restore
// is given up and the state is lost again. A request may keep the engine's context, and with switching
// disabled nothing switches.
TEST_F(CommandBuffers, ContextSwitchesCountSavesAndRunsAndReportLostState) {
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_CONTEXT_SWITCH;
  const ULONG one = Context(), two = Context();
  QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x20000, one, 0, nullptr, 0, 0};
  ASSERT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  qc.ulContext = two;
  qc.flFlags = 0x10000;
  ASSERT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  QS_CONTEXT* a = QS_LookupContext(q, one);
  QS_CONTEXT* b = QS_LookupContext(q, two);
  ASSERT_TRUE(a && b);
  QS_CMDBUF_REQUEST ba = Alloc(one, 4096), bb = Alloc(two, 4096);
  static_cast<PULONG>(ba.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  static_cast<PULONG>(bb.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  // Submits 8 bytes of the context's buffer; answers whether its state was reported lost.
  auto submit = [&](ULONG ctx, ULONG flags = 0) {
    QS_CMDBUF_REQUEST r = Request(ctx, 8, flags | QS_CMDBUF_KEEP, ctx == one ? ba.hNewBuffer : bb.hNewBuffer);
    EXPECT_EQ(QS_SubmitBuffer(client, &r), CMM_OK);
    return (r.flFlags & QS_CMDBUF_STATE_LOST) != 0;
  };
  struct Step {
    ULONG ctx;
    bool lost;
    ULONG a_saves, a_runs;
    bool a_pending;
  };
  const Step steps[] = {
      {one, false, 0, 1, false},  // first switch to it: nothing to restore yet
      {one, true, 0, 2, false},   // never saved: its state is its own to send
      {two, false, 1, 0, true},   // switched away: saved, restore pending
      {one, false, 1, 1, true},   // back: restored
      {one, false, 1, 2, true},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const Step& st = steps[i];
    EXPECT_EQ(submit(st.ctx), st.lost);
    EXPECT_EQ(a->ulSaveCount, st.a_saves);
    EXPECT_EQ(a->ulConsecutiveRuns, st.a_runs);
    EXPECT_EQ((a->ucFlags2 & QS_CTX_RESTORE_PENDING) != 0, st.a_pending);
  }
  EXPECT_EQ(b->ulSaveCount, 1u);
  EXPECT_FALSE(b->ucFlags2 & QS_CTX_RESTORE_PENDING) << "buffers of kind 0x10000 never wait for a restore";
  while (a->ulConsecutiveRuns < QS_CONSECUTIVE_RUN_LIMIT) EXPECT_FALSE(submit(one));
  EXPECT_TRUE(submit(one)) << "the fifty-first run in a row gives the restore up";
  EXPECT_FALSE(a->ucFlags2 & QS_CTX_RESTORE_PENDING);
  EXPECT_EQ(a->ulSaveCount, 0u);

  // Kept context and disabled switching: the engine stays with the first context, the flag is the caller's.
  EXPECT_TRUE(submit(two, QS_CMDBUF_NO_SWITCH | QS_CMDBUF_STATE_LOST));
  EXPECT_EQ(q->pCurrentContext, a);
  q->QS_DISABLE_FLAGS |= QS_DISABLE_CONTEXT_SWITCH;
  EXPECT_FALSE(submit(two));
  EXPECT_EQ(q->pCurrentContext, a);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(Faults(), 0u);
}

// A head's hand-over marks the contexts drawing there: their window changed, and an attached window that
// is no longer tracked is gone; contexts of the other head are left alone. Handing the head to the same
// client marks them too.
TEST_F(CommandBuffers, AHeadHandOverMarksItsContexts) {
  QS_CONTEXT* here = QS_LookupContext(q, Context());
  QS_CONTEXT* there = QS_LookupContext(q, Context());
  ASSERT_TRUE(here && there);
  there->ulHead = client->ulHead == 1 ? 2 : 1;
  constexpr UCHAR kHandOverAttached = QS_CTX_ATTACHED | QS_CTX_ATTACHED_OPTION;
  for (QS_CONTEXT* x : {here, there}) {
    x->ucFlags1 = UCHAR((x->ucFlags1 & ~QS_CTX_WINDOW_CHANGED) | kHandOverAttached);
    x->ucFlags3 &= ~QS_CTX_WINDOW_GONE;
  }
  CMM_TransferClient(slot, client, client);
  EXPECT_TRUE(here->ucFlags1 & QS_CTX_WINDOW_CHANGED);
  EXPECT_TRUE(here->ucFlags3 & QS_CTX_WINDOW_GONE) << "no tracked window is attached";
  EXPECT_FALSE(there->ucFlags1 & QS_CTX_WINDOW_CHANGED);
  EXPECT_FALSE(there->ucFlags3 & QS_CTX_WINDOW_GONE);
  // Attached without the option bit: changed, not gone.
  here->ucFlags1 = UCHAR(here->ucFlags1 & ~(QS_CTX_WINDOW_CHANGED | QS_CTX_ATTACHED_OPTION));
  here->ucFlags3 &= ~QS_CTX_WINDOW_GONE;
  CMM_TransferClient(slot, client, client);
  EXPECT_TRUE(here->ucFlags1 & QS_CTX_WINDOW_CHANGED);
  EXPECT_FALSE(here->ucFlags3 & QS_CTX_WINDOW_GONE);
}

// Service 55 after someone else drew with the engine: every context that can load its state again hears
// of it at its next submission that asks (once); muted (as around a hand-over's driver-object deletion)
// the service marks nothing, and a context that cannot reload is never marked.
TEST_F(CommandBuffers, InvalidatedContextsHearOfTheResetAtTheirNextSubmission) {
  const ULONG ctx = Context();
  QS_CONTEXT* x = QS_LookupContext(q, ctx);
  ASSERT_NE(x, nullptr);
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  auto* b = static_cast<PULONG>(a.pvClientAddress);
  b[0] = pk::Command(pk::op::kNop, 2);
  b[1] = b[2] = 0;
  auto submit = [&] {
    QS_CMDBUF_REQUEST sub = Request(ctx, 12, QS_CMDBUF_KEEP | QS_CMDBUF_REPORT_RESET, a.hNewBuffer);
    return QS_SubmitBuffer(client, &sub);
  };
  EXPECT_EQ(submit(), CMM_OK);
  q->StopFlags |= QS_STATE_NO_INVALIDATE;
  QS_InvalidateContexts(client);
  EXPECT_EQ(submit(), CMM_OK) << "muted";
  q->StopFlags &= ~QS_STATE_NO_INVALIDATE;
  QS_InvalidateContexts(client);
  EXPECT_EQ(submit(), QS_ERR_RESET_PENDING);
  EXPECT_EQ(submit(), CMM_OK) << "told once";
  x->ucFlags2 &= ~QS_CTX_RELOADABLE;
  QS_InvalidateContexts(client);
  EXPECT_EQ(submit(), CMM_OK) << "cannot reload";
  EXPECT_EQ(Faults(), 0u);
}

// A surface evicted from an owner whose contexts switch with their state (object flag bit 18) makes every
// context that can reload its state do so: its next submission that asks hears of the reset. An owner
// without the bit marks nothing.
TEST_F(CommandBuffers, EvictingASurfaceOfAContextSwitchingOwnerMarksTheContexts) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  auto* b = static_cast<PULONG>(a.pvClientAddress);
  b[0] = pk::Command(pk::op::kNop, 2);
  b[1] = b[2] = 0;
  auto submit = [&] {
    QS_CMDBUF_REQUEST sub = Request(ctx, 12, QS_CMDBUF_KEEP | QS_CMDBUF_REPORT_RESET, a.hNewBuffer);
    return QS_SubmitBuffer(client, &sub);
  };
  for (const bool switches : {false, true}) {
    SCOPED_TRACE(switches ? "switching owner" : "plain owner");
    CMM_CLIENT_OBJECT* owner =
        CMM_CreateClientObject(client, 0x310 | (switches ? CMM_OBJECT_SWITCHES_CONTEXTS : 0), nullptr, 3, nullptr);
    ASSERT_NE(owner, nullptr);
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = 0x011;  // frame buffer, head-bound
    r.hClient = owner->hHandle;
    r.ulTiling = 1;
    r.ulFormat = 6;
    r.ulWidth = r.ulHeight = 64;
    CMM_SURFACE_DESC d{};
    d.ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    ASSERT_EQ(CMM_AllocSurface(client, &r, &d), CMM_OK);
    EXPECT_EQ(submit(), CMM_OK);
    ASSERT_TRUE(CMM_EvictHeadSurfaces(slot, client));
    EXPECT_TRUE(CMM_LookupSurface(slot->pSurfaces, d.hSurface)->flFlags & CMM_SURF_RELEASED);
    EXPECT_EQ(submit(), switches ? QS_ERR_RESET_PENDING : CMM_OK);
    EXPECT_EQ(submit(), CMM_OK);
    EXPECT_EQ(CMM_DestroyClientObject(client, owner), CMM_OK);
  }
  EXPECT_EQ(Faults(), 0u);
}

// An external surface made the head's pending surface waits for the engine to pass the last submission;
// the sync of that stamp returns once the engine has passed it, and the surface is found once shown.
TEST_F(CommandBuffers, SyncingAnExternalSurfaceWaitsForThePendingStamp) {
  CMM_CLIENT_OBJECT* owner = CMM_CreateClientObject(client, 0x310, nullptr, 3, nullptr);
  ASSERT_NE(owner, nullptr);
  using PFN_EXTERNAL = ULONG (*)(CMM_CLIENT*, PVOID, PVOID);
  using PFN_SYNC = ULONG (*)(CMM_CLIENT*, PVOID);
  const auto create = reinterpret_cast<PFN_EXTERNAL>(CMMQS_GetProcAddress(CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE));
  const auto find = reinterpret_cast<PFN_EXTERNAL>(CMMQS_GetProcAddress(CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE));
  const auto sync = reinterpret_cast<PFN_SYNC>(CMMQS_GetProcAddress(CMMQS_ID_CMM_SYNC_EXTERNAL_SURFACE));
  CMM_EXTERNAL_REQUEST r{CMM_EXTERNAL_REQUEST_SIZE, owner->hHandle, 64, 64, 6, 0, nullptr};
  CMM_EXTERNAL_ANSWER made{};
  ASSERT_EQ(create(client, &r, &made), CMM_OK);
  const ULONG h = owner->pExternalLast->hSurface;

  // Work the engine has not done yet when the flip to the surface is queued.
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  const std::vector<ULONG> fill = Fill(0x00123456, 1, 1, dst.card);
  std::memcpy(a.pvClientAddress, fill.data(), fill.size() * 4);
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(fill.size() * 4), 0, a.hNewBuffer);
  ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  const LONGLONG stamp = LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow);
  CMM_SetPendingDisplaySurface(slot, client, h, 0);
  CMM_SetPendingDisplaySurface(slot, client, 0, 0);
  CMM_SetDisplaySurface(slot, client, h, 0);
  CMM_EXTERNAL_ANSWER f{};
  EXPECT_EQ(find(client, &r, &f), CMM_ERR_NOT_FOUND) << "the engine has not shown it yet";

  // A sync of another stamp waits for nothing; the surface's own stamp is waited for.
  rig.chip().set_engine_hung(false);
  r.ulValue8 = h;
  r.ulValue12 = sub.ulStampLow + 1;
  ASSERT_EQ(sync(client, &r), CMM_OK);
  EXPECT_FALSE(QS_StampRetired(q, stamp, QS_STAMP_A)) << "nothing waited for";
  CMM_SetPendingDisplaySurface(slot, client, h, 0);  // queued again behind the same work
  r.ulValue12 = sub.ulStampLow;
  ASSERT_EQ(sync(client, &r), CMM_OK);
  EXPECT_TRUE(QS_StampRetired(q, stamp, QS_STAMP_A));
  EXPECT_EQ(dst.dwords()[1 * 64 + 1], 0x00123456u);
  CMM_SetPendingDisplaySurface(slot, client, 0, 0);
  r.ulValue8 = 0;
  ASSERT_EQ(find(client, &r, &f), CMM_OK);
  EXPECT_EQ(f.pvDescriptor, made.pvDescriptor);
  CMM_SetDisplaySurface(slot, client, 0, 0);
  EXPECT_EQ(Faults(), 0u);
}

// An external surface of an owner object made for the sync tests, and the flips to it (services 39, 40,
// 93, 95, 96 through the service table).
class ExternalSync {
 public:
  using PFN_EXTERNAL = ULONG (*)(CMM_CLIENT*, PVOID, PVOID);
  using PFN_SYNC = ULONG (*)(CMM_CLIENT*, PVOID);
  ExternalSync(CMM_DEVICE* d, CMM_CLIENT* c) : slot(d), client(c) {
    owner = CMM_CreateClientObject(client, 0x310, nullptr, 3, nullptr);
    if (!owner) return;
    r = CMM_EXTERNAL_REQUEST{CMM_EXTERNAL_REQUEST_SIZE, owner->hHandle, 64, 64, 6, 0, nullptr};
    if (Service<PFN_EXTERNAL>(CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE)(client, &r, &made) == CMM_OK)
      h = owner->pExternalLast->hSurface;
  }
  // The flip to the surface queued behind what the chip has been given: pending, then shown.
  void Flip() {
    const auto set = Service<PFN_CMM_SET_DISPLAY_SURFACE>(CMMQS_ID_CMM_SET_DISPLAY_SURFACE);
    const auto pending = Service<PFN_CMM_SET_DISPLAY_SURFACE>(CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE);
    pending(slot, client, h, 0);
    set(slot, client, h, 0);
    pending(slot, client, 0, 0);
  }
  void Unshow() { Service<PFN_CMM_SET_DISPLAY_SURFACE>(CMMQS_ID_CMM_SET_DISPLAY_SURFACE)(slot, client, 0, 0); }
  ULONG Sync(ULONG hSurface, ULONG ulStampLow) {
    r.ulValue8 = hSurface;
    r.ulValue12 = ulStampLow;
    return Service<PFN_SYNC>(CMMQS_ID_CMM_SYNC_EXTERNAL_SURFACE)(client, &r);
  }
  // Whether the find answers the surface (shown, and no longer pending).
  bool Found() {
    CMM_EXTERNAL_ANSWER f{};
    r.ulValue8 = 0;
    return Service<PFN_EXTERNAL>(CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE)(client, &r, &f) == CMM_OK &&
           f.pvDescriptor == made.pvDescriptor;
  }
  bool Waiting() const { return owner->pExternalLast->bWaiting != FALSE; }
  CMM_DEVICE* slot;
  CMM_CLIENT* client;
  CMM_CLIENT_OBJECT* owner = nullptr;
  CMM_EXTERNAL_REQUEST r{};
  CMM_EXTERNAL_ANSWER made{};
  ULONG h = 0;

 private:
  template <typename F>
  static F Service(ULONG id) {
    return reinterpret_cast<F>(CMMQS_GetProcAddress(id));
  }
};

// The external-surface sync (service 95) of a flip queued behind work the chip is still doing waits for
// the flip's stamp by the queue's wait logic: it returns with the work drawn, and the surface is then the
// one shown. A sync that names another surface waits for nothing; one that names another stamp waits for
// nothing either, and ends the surface's wait.
TEST_F(CommandBuffers, TheExternalSurfaceSyncWaitsForTheFlipsStampByTheWaitLogic) {
  ExternalSync x(slot, client);
  ASSERT_NE(x.h, 0u);
  const ULONG ctx = Context();
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::uint32_t colour = 0x00200000;
  // Work behind which the flip is queued: its stamp; the fill is drawn once the stamp has passed.
  auto work_then_flip = [&] {
    std::memset(dst.cpu, 0, kPitch * 8);
    colour += 0x00010101;
    const QS_CMDBUF_REQUEST sub = SubmitFill(ctx, colour, 1, 1, dst.card);
    x.Flip();
    return sub;
  };
  rig.chip().cp().set_slow(200);
  for (const ULONG logic : {QS_WAIT_LOGIC_POLL, QS_WAIT_LOGIC_SLEEP}) {
    SCOPED_TRACE(testing::Message() << "wait logic " << logic);
    q->ulWaitMethods[1] = logic;
    const QS_CMDBUF_REQUEST sub = work_then_flip();
    const LONGLONG stamp = StampOf(sub);
    ASSERT_FALSE(QS_StampRetired(q, stamp, QS_STAMP_A)) << "the chip is slow enough to wait for";
    EXPECT_FALSE(x.Found()) << "the engine has not shown it yet";
    ASSERT_EQ(x.Sync(x.h + 1, sub.ulStampLow), CMM_OK);
    EXPECT_FALSE(QS_StampRetired(q, stamp, QS_STAMP_A)) << "another surface: nothing waited for";
    EXPECT_FALSE(x.Found());
    const auto t0 = rig.kernel().clock().now_ns();
    ASSERT_EQ(x.Sync(x.h, sub.ulStampLow), CMM_OK);
    EXPECT_GT(rig.kernel().clock().now_ns(), t0) << "the sync waited";
    EXPECT_TRUE(QS_StampRetired(q, stamp, QS_STAMP_A));
    EXPECT_EQ(dst.dwords()[1 * 64 + 1], colour);
    EXPECT_TRUE(x.Found());
    x.Unshow();
  }
  const QS_CMDBUF_REQUEST other = work_then_flip();
  ASSERT_EQ(x.Sync(x.h, other.ulStampLow - 1), CMM_OK);
  EXPECT_FALSE(QS_StampRetired(q, StampOf(other), QS_STAMP_A)) << "another stamp: nothing waited for";
  EXPECT_FALSE(x.Waiting());
  x.Unshow();
  rig.chip().cp().set_slow(1);
  q->ulWaitMethods[1] = 0;
  EXPECT_EQ(Faults(), 0u);
}

// The sync of a flip behind a hung chip ends: under "DisableSmartSave" (its default) when the wait's time
// limit has passed, the stamp still ahead and the engine running; without it through the hang recovery,
// which stops the engine and counts its stamps passed. Either way the surface no longer waits.
TEST_F(CommandBuffers, TheExternalSurfaceSyncOfAHungChipEnds) {
  for (const bool recovers : {false, true}) {
    SCOPED_TRACE(recovers ? "hang recovery" : "\"DisableSmartSave\"");
    // Short limits keep the wait short.
    miniport.set_dword(u"SmartSaveTimeout", 1);
    miniport.set_dword(u"AsicResponseTimeOutLimit", 1);
    if (recovers) miniport.set_dword(u"DisableSmartSave", 0);
    rig.chip().set_engine_hung(false);
    ASSERT_TRUE(Reopen(0));
    ExternalSync x(slot, client);
    ASSERT_NE(x.h, 0u);
    const ULONG ctx = Context();
    QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
    static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
    static_cast<PULONG>(a.pvClientAddress)[1] = 0;
    rig.chip().set_engine_hung(true);
    QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
    ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
    const LONGLONG stamp = StampOf(sub);
    x.Flip();
    const size_t resets = miniport.requests(IOCTL_MP_ENGINE_RECOVERY).size();
    const auto t0 = rig.kernel().clock().now_ns();
    ASSERT_EQ(x.Sync(x.h, sub.ulStampLow), CMM_OK);
    EXPECT_GT(rig.kernel().clock().now_ns(), t0) << "the sync waited";
    EXPECT_FALSE(x.Waiting());
    EXPECT_EQ(QS_EngineStopped(q), recovers);
    EXPECT_EQ(QS_StampRetired(q, stamp, QS_STAMP_A), recovers);
    EXPECT_EQ(miniport.requests(IOCTL_MP_ENGINE_RECOVERY).size(), resets + (recovers ? 1 : 0));
    x.Unshow();
  }
}

// Service 100 marks the contexts caught in a switch (registers saved, or their restore still to come):
// their next submission that asks hears of the reset once; the context the engine holds is not marked,
// and muted the service marks nothing.
TEST_F(CommandBuffers, AResetMarksTheContextsBeingSwitched) {
  miniport.set_dword(u"DisableContextSwitch", 0);
  ASSERT_TRUE(Reopen(0));
  ASSERT_FALSE(q->QS_DISABLE_FLAGS & QS_DISABLE_CONTEXT_SWITCH);
  const ULONG one = Context(), two = Context();
  std::map<ULONG, ULONG> buffers;
  for (ULONG ctx : {one, two}) {
    QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x20000, ctx, 0, nullptr, 0, 0};
    ASSERT_EQ(QS_QueueControl(client, &qc), CMM_OK);
    QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
    auto* b = static_cast<PULONG>(a.pvClientAddress);
    b[0] = pk::Command(pk::op::kNop, 2);
    b[1] = b[2] = 0;
    buffers[ctx] = a.hNewBuffer;
  }
  auto submit = [&](ULONG ctx) {
    QS_CMDBUF_REQUEST sub = Request(ctx, 12, QS_CMDBUF_KEEP | QS_CMDBUF_REPORT_RESET, buffers[ctx]);
    return QS_SubmitBuffer(client, &sub);
  };
  ASSERT_EQ(submit(one), CMM_OK);
  ASSERT_EQ(submit(two), CMM_OK);  // the switch saves the first context's registers
  QS_CONTEXT* first = QS_LookupContext(q, one);
  ASSERT_TRUE(first->ucFlags2 & (QS_CTX_SAVED | QS_CTX_RESTORE_PENDING));
  q->StopFlags |= QS_STATE_NO_CONTEXT_RESET;
  QS_ResetContextState(client);
  EXPECT_FALSE(first->ucFlags1 & QS_CTX_RESET_PENDING) << "muted";
  q->StopFlags &= ~QS_STATE_NO_CONTEXT_RESET;
  QS_ResetContextState(client);
  EXPECT_EQ(submit(two), CMM_OK) << "the context the engine holds";
  EXPECT_EQ(submit(one), QS_ERR_RESET_PENDING);
  EXPECT_EQ(submit(one), CMM_OK) << "told once";
  EXPECT_EQ(Faults(), 0u);
}

// The capabilities answer the chip revision the display driver's start record carries (a later start
// re-applies it).
TEST_F(CommandBuffers, TheCapabilitiesCarryTheChipRevision) {
  QS_START s{};
  s.ulChipRevision = 0x23;
  s.pDevice = slot;
  s.ulChipFamily = 26;
  QS_START_RESULT sr{};
  ASSERT_TRUE(QS_StartDevice(&s, &sr));
  QS_CAPS caps{};
  caps.ulSize = QS_CAPS_SIZE;
  EXPECT_EQ(QS_QueryCaps(client, &caps), CMM_OK);
  EXPECT_EQ(caps.ulRevision, 0x23u);
}

// The engine synchronisation family 50 puts between two contexts' buffers: five sync packets the chip
// runs as such.
// A submission asking for the 3D state (0x4000000) runs template 3 before its pass, template 4 while the
// client's overlay is enabled; without the flag neither goes out. The chip runs them.
TEST_F(CommandBuffers, TheStateTemplateGoesBeforeThePasses) {
  const ULONG ctx = Context();
  struct Case {
    const char* what;
    ULONG flags;
    ULONG overlay;
    const QS_TEMPLATE<8>* expected;
  };
  const Case cases[] = {
      {"template 3", 0x4000000, 0, &q->Templates.Template3},
      {"template 4 with the overlay enabled", 0x4000000, 0x2, &q->Templates.Template4},
      {"not asked for", 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QS_WaitEngineIdle(&handles, q);
    QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
    static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
    client->flOverlay = c.overlay;
    const ULONG start = *q->WritePointer;
    QS_CMDBUF_REQUEST sub = Request(ctx, 8, c.flags, a.hNewBuffer);
    ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
    const ULONG end = *q->WritePointer;
    ASSERT_GT(end, start) << "no wrap inside this submission";
    const PULONG from = q->RingBase + start, to = q->RingBase + end;
    const PULONG call = std::find(from, to, q->Templates.aulWords[18]);
    ASSERT_NE(call, to) << "the buffer's call";
    for (const QS_TEMPLATE<8>* t : {&q->Templates.Template3, &q->Templates.Template4}) {
      const PULONG at = std::search(from, to, t->aulBody, t->aulBody + t->ulDwords);
      if (t == c.expected) {
        EXPECT_LT(at, call) << "before the pass";
      } else {
        EXPECT_EQ(at, to);
      }
    }
  }
  client->flOverlay = 0;
  QS_WaitEngineIdle(&handles, q);
  EXPECT_EQ(Faults(), 0u);
}

TEST_F(CommandBuffers, TheEngineSyncIsFiveSyncPackets) {
  const std::uint64_t before = rig.chip().cp().counters().syncs;
  QS_EmitEngineSync(q);
  QS_WaitEngineIdle(&handles, q);
  EXPECT_EQ(rig.chip().cp().counters().syncs - before, QS_ENGINE_SYNC_PACKETS);
  EXPECT_EQ(Faults(), 0u);
}

// A family-50 engine reset frees every resource slot, the slot register back at its reset value; the
// other families' resets leave the slots alone.
TEST_F(CommandBuffers, AFamily50ResetFreesTheResourceSlots) {
  CMM_SURFACE_MANAGER* m = slot->pSurfaces;
  ASSERT_TRUE(m->bSlots);
  const ULONG family = q->ulChipFamily;
  for (ULONG reset : {26u, 50u}) {
    SCOPED_TRACE(reset);
    const ULONG s = m->Slots16.Allocate(1);
    ASSERT_LT(s, 16u);
    q->ulChipFamily = reset;
    QS_ResetEngine(q);
    q->ulChipFamily = family;
    EXPECT_EQ(m->Slots16.IsOwner(s, 1) != FALSE, reset != 50);
    if (reset == 50) {
      EXPECT_EQ(m->Slots16.ReadRegister(), CMM_SLOT_RESET_VALUE);
    }
    m->Slots16.FreeAllOf(1);
  }
}

// Contexts: kernel ones are made and destroyed; a direct one cannot map its process views and fails with
// 0x70; window attachment of a kernel context answers 1.
TEST_F(CommandBuffers, ContextsAndTheirRefusals) {
  ULONG h = 5;
  EXPECT_EQ(QS_CreateContext(client, &h, 1), QS_ERR_CONTEXT_CREATION);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(QS_CreateContext(nullptr, &h, 0), QS_ERR_BAD_PARAMETER);
  const ULONG ctx = Context();
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, ctx, 7};
  EXPECT_EQ(QS_AttachWindow(client, attach), QS_ERR_NOT_ATTACHABLE);
  attach[0] = 16;
  EXPECT_EQ(QS_AttachWindow(client, attach), QS_ERR_BAD_PARAMETER);
  EXPECT_EQ(QS_DetachWindow(client, ctx), QS_ERR_NOT_ATTACHABLE) << "not attached";
  EXPECT_EQ(QS_DetachWindow(client, 0), QS_ERR_BAD_CONTEXT);
  EXPECT_EQ(QS_DestroyContext(client, 0), QS_ERR_BAD_CONTEXT);
  EXPECT_EQ(QS_DestroyContext(nullptr, ctx), QS_ERR_BAD_PARAMETER);
  EXPECT_EQ(QS_DestroyContext(client, ctx), CMM_OK);
  EXPECT_EQ(q->pContexts, nullptr);
}

// The ownership word: a live holder gives the word back while the kernel waits on its event; a busy one
// (its counter moves) is waited for again; a dead one (silent, counter still) and an id naming no owner
// are overruled, the ring re-synchronised and the stamps set to the larger retired one.
TEST_F(CommandBuffers, TheKernelWaitsForLiveOwnersAndOverrulesDeadOnes) {
  // With the stamps' write-back off (this rig's option defaults) direct rendering is ruled out; the
  // protocol is the same either way, so it is allowed here.
  ASSERT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_SHARED_OWNERSHIP);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;
  q->Flags.fetch_or(QS_FLAG_SHARED_OWNERSHIP);
  QS_OWNER_RECORD* r = QS_AllocOwnerRecord(q);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ulOwnerId, 2u);
  r->pvEvent = reinterpret_cast<PVOID>(0xE1);
  volatile ULONG* word = q->OwnershipWord;
  auto* counter = reinterpret_cast<volatile ULONG*>(q->pucWriteBack + QS_WB_ACQUISITIONS);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  auto draw = [&](std::uint32_t colour) {
    const std::vector<ULONG> s = Fill(colour, 0, 0, dst.card);
    PULONG c = nullptr;
    QS_ReserveRing(q, ULONG(s.size()), &c);
    std::memcpy(c, s.data(), s.size() * 4);
    c += s.size();
    QS_CommitRing(q, &c);
    QS_WaitEngineIdle(&handles, q);
    return dst.dwords()[65];
  };
  struct Case {
    const char* what;
    ULONG held;
    std::vector<int> script;  // per wait: 0 release and answer, 1 time out with the counter moved, 2 silent
    ULONG waits;
    bool forced;
  };
  const Case cases[] = {
      {"a live holder", 0x80000002, {0}, 1, false},
      {"a busy holder", 0x80000002, {1, 0}, 2, false},
      {"a dead holder", 0x80000002, {2}, 1, true},
      {"an id naming no owner", 0x80000009, {}, 0, true},
      {"an id below the first owner", 0x80000000, {}, 0, true},
  };
  std::uint32_t colour = 0x00102030;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ULONG waits = 0;
    miniport.on_wait_object = [&](PVOID ev, ULONG ms) {
      EXPECT_EQ(ev, r->pvEvent);
      EXPECT_EQ(ms, 2000u);
      const int step = waits < k.script.size() ? k.script[waits] : 2;
      ++waits;
      if (step == 0) *word = QS_OWNER_FREE;
      if (step == 1) *counter = *counter + 1;
      return step != 0;
    };
    // The kernel's next submissions are ahead of what the chip retired.
    QS_NextStamp(q);
    QS_NextStamp(q);
    const LONGLONG retired = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A);
    ASSERT_GT(QS_CurrentStamp(q), retired);
    *word = k.held;
    PULONG c = nullptr;
    QS_ReserveRing(q, 2, &c);
    *c++ = pk::Command(pk::op::kNop, 1);
    *c++ = 0;
    QS_CommitRing(q, &c);
    EXPECT_EQ(waits, k.waits);
    EXPECT_EQ(*word, QS_OWNER_FREE) << "the kernel gives the word back after its ring operation";
    if (k.forced) {
      EXPECT_EQ(QS_CurrentStamp(q), retired) << "the current stamp jumps to the retired one";
      EXPECT_EQ(QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A), retired);
    } else {
      EXPECT_GT(QS_CurrentStamp(q), retired);
    }
    colour += 0x010101;
    EXPECT_EQ(draw(colour), colour) << "the ring runs on";
  }
  miniport.on_wait_object = nullptr;
  EXPECT_EQ(Faults(), 0u);
  QS_FreeOwnerRecord(q, r);
  QS_OWNER_RECORD* again = QS_AllocOwnerRecord(q);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->ulOwnerId, 2u) << "the free entry is reused";
}

// Through the escape, a client's short context-stamp record (20 bytes: no set-up, an answer of the
// current stamp) is served: the fields it did not pass read as zeros.
TEST_F(CommandBuffers, AShortContextStampRecordIsServedThroughTheEscape) {
  const ULONG ctx = Context();
  const ULONG request[5] = {20, ctx, 0, 64, 1};
  QS_CONTEXT_STAMP_ANSWER ans{};
  EXPECT_EQ(CMMQS_Escape(client, QSESC_QUERY_CONTEXT_STAMP, sizeof request, const_cast<ULONG*>(request), sizeof ans,
                         &ans),
            CMM_OK ^ CMMQS_ESCAPE_ENCODING);
  EXPECT_EQ(ans.ulSize, QS_CONTEXT_STAMP_ANSWER_SIZE);
  EXPECT_EQ(ans.aulWords[1], ULONG(QS_CurrentStamp(q)));
  const ULONG bare[3] = {12, ctx, 0};
  EXPECT_EQ(CMMQS_Escape(client, QSESC_QUERY_CONTEXT_STAMP, sizeof bare, const_cast<ULONG*>(bare), 0, nullptr),
            CMM_OK ^ CMMQS_ESCAPE_ENCODING);
}

// The context-stamp query answers the submissions in flight and the context's wait record; set-up 2
// stores the caller's counts (the wait count plus one). Bad requests answer 4096 and write nothing.
TEST_F(CommandBuffers, TheContextStampQuery) {
  const ULONG ctx = Context();
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  QS_CONTEXT_STAMP_REQUEST r{QS_CONTEXT_STAMP_REQUEST_SIZE, ctx, 2, 64, 3, 1, 11, 4, 13, 0x77};
  QS_CONTEXT_STAMP_ANSWER ans{};
  EXPECT_EQ(QS_QueryContextStamp(client, &r, &ans), CMM_OK);
  EXPECT_EQ(ans.ulSize, 64u);
  const LONGLONG s = QS_CurrentStamp(q);
  EXPECT_EQ(ans.aulWords[1], ULONG(s));
  EXPECT_EQ(ans.aulWords[3], ULONG(s) - ULONG(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A)));
  EXPECT_GE(ans.aulWords[3], 1u) << "the hung chip has the submission in flight";
  r.ulSetupSelector = 0;
  EXPECT_EQ(QS_QueryContextStamp(client, &r, &ans), CMM_OK);
  EXPECT_EQ(ans.aulWords[5], 1u) << "no interrupt source, as asked";
  EXPECT_EQ(ans.aulWords[6], 11u);
  EXPECT_EQ(ans.aulWords[7], 4u) << "the wait count stored plus one, answered minus one";
  EXPECT_EQ(ans.aulWords[8], 13u);
  EXPECT_EQ(ans.aulWords[9], q->Tsi.ulPriorityIncrement) << "without a source the queue's parameter stays";
  rig.chip().set_engine_hung(false);
  struct Case {
    const char* what;
    QS_CONTEXT_STAMP_REQUEST r;
    bool answer;
  };
  const Case cases[] = {
      {"size 11", {11, ctx, 0, 64, 1, 0, 0, 0, 0, 0}, true},
      {"set-up selector 1", {40, ctx, 1, 64, 1, 0, 0, 0, 0, 0}, true},
      {"answer room 3", {40, ctx, 0, 3, 1, 0, 0, 0, 0, 0}, true},
      {"answer selector 8", {40, ctx, 0, 64, 8, 0, 0, 0, 0, 0}, true},
      {"unknown context with set-up 2", {40, 99, 2, 64, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    QS_CONTEXT_STAMP_REQUEST req = c.r;
    QS_CONTEXT_STAMP_ANSWER out{};
    EXPECT_EQ(QS_QueryContextStamp(client, &req, c.answer ? &out : nullptr), QS_ERR_BAD_PARAMETER) << c.what;
    EXPECT_EQ(out.ulSize, 0u) << c.what;
  }
}

// The set-up of the stamp query with another source parameter (the wake-up priority increment) registers
// the queue's waiter again with the miniport for it, and the context and the queue keep it; one the
// miniport refuses answers 4096 and changes nothing; a request without an interrupt asks nothing.
TEST_F(CommandBuffers, AnotherSourceParameterRegistersTheWaiterAgain) {
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  const ULONG ctx = Context();
  QS_CONTEXT* x = QS_LookupContext(q, ctx);
  ASSERT_NE(x, nullptr);
  const ULONG first = q->Tsi.ulPriorityIncrement;
  struct Case {
    const char* what;
    ULONG no_interrupt;
    ULONG parameter;
    ULONG answer;
    size_t registrations;
    ULONG kept;
    ULONG source;
  };
  const ULONG other = first == 3 ? 4 : 3;
  const Case cases[] = {
      {"the same parameter", 0, first, CMM_OK, 0, first, QS_TSI_SOURCE_CONTEXT_SAVE},
      {"another parameter", 0, other, CMM_OK, 1, other, QS_TSI_SOURCE_CONTEXT_SAVE},
      {"one the miniport refuses", 0, 9, QS_ERR_BAD_PARAMETER, 1, other, QS_TSI_SOURCE_CONTEXT_SAVE},
      {"no interrupt asked", 1, 6, CMM_OK, 0, other, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    miniport.clear_requests();
    QS_CONTEXT_STAMP_REQUEST r{QS_CONTEXT_STAMP_REQUEST_SIZE, ctx, 2, 64, 2, c.no_interrupt, 11, 4, 13, c.parameter};
    QS_CONTEXT_STAMP_ANSWER ans{};
    EXPECT_EQ(QS_QueryContextStamp(client, &r, &ans), c.answer);
    EXPECT_EQ(miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT).size(), c.registrations);
    EXPECT_EQ(q->Tsi.ulPriorityIncrement, c.kept);
    EXPECT_EQ(x->aulTsiRecord[QS_TSI_RECORD_INCREMENT], c.kept);
    EXPECT_EQ(x->aulTsiRecord[QS_TSI_RECORD_SOURCE], c.source);
  }
  QS_TeardownTsiSource(slot, client);
}

// Direct rendering needs a direct context: a kernel context can neither open nor lock.
TEST_F(CommandBuffers, DirectRenderingEscapesOfAKernelContext) {
  const ULONG ctx = Context();
  std::vector<ULONG> open(QS_DRM_OPEN_SIZE / 4), lock(QS_DRM_LOCK_SIZE / 4), clip(QS_DRM_CLIP_SIZE / 4);
  open[0] = QS_DRM_OPEN_SIZE;
  open[1] = ctx;
  open[2] = 0x44;
  EXPECT_EQ(QS_DrmOpen(client, open.data()), QS_ERR_DRM_UNAVAILABLE);
  open[2] = 0;
  EXPECT_EQ(QS_DrmOpen(client, open.data()), QS_ERR_BAD_PARAMETER) << "no event";
  open[0] = 2000;
  EXPECT_EQ(QS_DrmOpen(client, open.data()), QS_ERR_BAD_SIZE);
  lock[0] = QS_DRM_LOCK_SIZE;
  lock[1] = ctx;
  EXPECT_EQ(QS_DrmLock(client, lock.data()), QS_ERR_DRM_UNAVAILABLE);
  lock[1] = 99;
  EXPECT_EQ(QS_DrmLock(client, lock.data()), QS_ERR_BAD_CONTEXT);
  clip[0] = QS_DRM_CLIP_SIZE;
  clip[1] = ctx;
  EXPECT_EQ(QS_DrmGetClipRects(client, clip.data()), QS_ERR_DRM_UNAVAILABLE);
  clip[0] = 40;
  EXPECT_EQ(QS_DrmGetClipRects(client, clip.data()), QS_ERR_BAD_SIZE);
}

// The recovery-log codes of queue control: 0x2000000 clears the log and the miniport's interrupt counters
// and enters the log mode, 0x3000000 leaves it, 0x4000000 answers the log's length in +12.
TEST_F(CommandBuffers, QueueControlRecoveryLog) {
  const ULONG ctx = Context();
  miniport.clear_requests();
  miniport.counters = MP_INTERRUPT_COUNTERS{{5, 6, 7, 8}};
  QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 0x2000000, ctx, 0, nullptr, 0, 9};
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_TRUE(q->StopFlags & QS_STATE_RECOVERY_LOG);
  EXPECT_EQ(qc.ulState, 0u);
  EXPECT_EQ(miniport.requests(IOCTL_MP_ZERO_MEMORY).size(), 1u);
  const MP_INTERRUPT_COUNTERS zero{};
  EXPECT_EQ(std::memcmp(&miniport.counters, &zero, sizeof zero), 0) << "the counters start afresh";
  qc.flFlags = 0x4000000;
  qc.ulLogLength = 77;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_EQ(qc.ulLogLength, 0u) << "the miniport's answer: an empty log";
  qc.flFlags = 0x3000000;
  qc.ulState = 9;
  EXPECT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  EXPECT_FALSE(q->StopFlags & QS_STATE_RECOVERY_LOG);
  EXPECT_EQ(qc.ulState, 0u);
  const auto sent = miniport.requests(IOCTL_MP_RECOVERY_LOG);
  ASSERT_EQ(sent.size(), 2u);
  MP_RECOVERY_LOG_REQUEST first{}, second{};
  std::memcpy(&first, sent[0].input.data(), sizeof first);
  std::memcpy(&second, sent[1].input.data(), sizeof second);
  EXPECT_EQ(first.ulOperation, MP_RECOVERY_LOG_CLEAR);
  EXPECT_EQ(second.ulOperation, MP_RECOVERY_LOG_LENGTH);
}

// A second mode set restarts the engine on the same ring and heap: a context's buffers stay its own and
// run after it.
TEST_F(CommandBuffers, BuffersOutliveAModeSet) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  CMM_SEGMENT* before = heap;
  ASSERT_TRUE(SetMode());
  EXPECT_EQ(heap, before);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  const std::vector<ULONG> s = Fill(0x00C0C0C0, 4, 0, dst.card);
  std::memcpy(a.pvClientAddress, s.data(), s.size() * 4);
  QS_CMDBUF_REQUEST sub = Request(ctx, 24, 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(dst.dwords()[1 * 64 + 5], 0x00C0C0C0u);
  EXPECT_EQ(Faults(), 0u);
}

}  // namespace

namespace {

// A direct context made after service 42 mapped the whole frame buffer into its process gets views of its
// own (its heap, its ring, the frame-buffer heap of its buffers): when service 43 takes the
// whole-frame-buffer mapping away, the context's addresses still lead somewhere.
TEST_F(CommandBuffers, ADirectContextKeepsItsViewsWhenTheFrameBufferMappingGoes) {
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  const HANDLE self = reinterpret_cast<HANDLE>(~ULONG_PTR{0});
  q->EngineStart.ulFlags = 0;  // a display driver that renders nothing directly: service 42 maps
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  PVOID fb = nullptr;
  ULONG h = 0;
  QS_CMDBUF_REQUEST f{};
  {
    sim::nt::ProcessScope in(pid);
    fb = CMM_MapVideoMemory(client, 0, nullptr, 0, self, 0);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
    f = Request(h, 4096, QS_CMDBUF_FRAME_BUFFER);
    ASSERT_EQ(QS_AllocCommandBuffer(client, &f), CMM_OK);
  }
  QS_CONTEXT* x = QS_LookupContext(q, h);
  ASSERT_TRUE(x && x->pucBufferHeapBase && x->apProcessAddresses[3] && x->pucFrameBufferBase);
  auto viewOf = [&](PVOID user) {
    for (const auto& v : miniport.user_views())
      if (v.process == pid && static_cast<PUCHAR>(user) >= static_cast<PUCHAR>(v.user) &&
          static_cast<PUCHAR>(user) < static_cast<PUCHAR>(v.user) + v.size)
        return v.user;
    return PVOID{};
  };
  const PVOID heapView = viewOf(x->pucBufferHeapBase);
  ASSERT_NE(heapView, nullptr);
  EXPECT_NE(heapView, fb) << "not the whole-frame-buffer view";
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(CMM_UnmapVideoMemory(client, slot, fb, self), 1u);
  }
  EXPECT_EQ(viewOf(fb), nullptr) << "the whole-frame-buffer view went";
  EXPECT_EQ(viewOf(x->pucBufferHeapBase), heapView) << "the context's heap view stays";
  EXPECT_NE(viewOf(x->apProcessAddresses[3]), nullptr) << "so does its ring's";
  EXPECT_NE(viewOf(f.pvClientAddress), nullptr) << "and its frame-buffer heap's";
  EXPECT_EQ(miniport.stray_unmaps, 0u);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(slot->pSurfaces->pProcesses, nullptr) << "the process end takes the views along";
  EXPECT_EQ(heap->ulViewCount, 0u);
}

// A program that keeps two direct contexts and replaces the older one again and again reuses the freed
// owner entry: the owner table and the ids stay as they were.
TEST_F(CommandBuffers, ReplacingADirectContextReusesItsOwnerEntry) {
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  auto make = [&] {
    ULONG h = 0;
    sim::nt::ProcessScope in(pid);
    EXPECT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
    return h;
  };
  auto id = [&](ULONG h) {
    const QS_CONTEXT* x = QS_LookupContext(q, h);
    return x && x->pOwnerRecord ? static_cast<const QS_OWNER_RECORD*>(x->pOwnerRecord)->ulOwnerId : 0u;
  };
  ULONG older = make(), newer = make();
  ASSERT_NE(id(older), 0u);
  ASSERT_NE(id(newer), 0u);
  const std::set<ULONG> ids = {id(older), id(newer)};
  const ULONG count = q->Owners.ulCount;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(QS_DestroyContext(client, older), CMM_OK);
    older = newer;
    newer = make();
    EXPECT_TRUE(ids.count(id(newer))) << id(newer);
    EXPECT_EQ(q->Owners.ulCount, count);
  }
  EXPECT_EQ(QS_DestroyContext(client, older), CMM_OK);
  EXPECT_EQ(QS_DestroyContext(client, newer), CMM_OK);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// Direct contexts belong to a user process: the heap, the write-back block, the registers and the ring
// are mapped into it, a second context of the process shares the first one's mappings with an owner
// record of its own, and buffers are answered at their address in the process.
TEST_F(CommandBuffers, DirectContextsMapTheirProcessViews) {
  HDEV hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, hdev));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  const std::uint32_t other = rig.kernel().processes().create("TOOL.EXE", 0);
  // This rig's option defaults rule direct rendering out (no stamp write-back); the views are the same
  // either way, so it is allowed here.
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;
  ULONG a = 0, b = 0, c = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &a, 1), CMM_OK);
    ASSERT_EQ(QS_CreateContext(client, &b, 1), CMM_OK);
  }
  {
    sim::nt::ProcessScope in(other);
    ASSERT_EQ(QS_CreateContext(client, &c, 1), CMM_OK);
  }
  QS_CONTEXT* xa = QS_LookupContext(q, a);
  QS_CONTEXT* xb = QS_LookupContext(q, b);
  QS_CONTEXT* xc = QS_LookupContext(q, c);
  ASSERT_TRUE(xa && xb && xc);
  EXPECT_TRUE(xa->ucFlags1 & QS_CTX_DIRECT);
  EXPECT_EQ(xa->ulOwnerProcess, pid);
  // The heap's view in the process: the miniport's user range for the heap's place in the frame buffer.
  const auto views = miniport.user_views();
  auto viewAt = [&](PVOID user, std::uint32_t process) {
    for (const auto& v : views)
      if (v.process == process && static_cast<PUCHAR>(user) >= static_cast<PUCHAR>(v.user) &&
          static_cast<PUCHAR>(user) < static_cast<PUCHAR>(v.user) + v.size)
        return &v;
    return static_cast<const MiniportDouble::UserView*>(nullptr);
  };
  const auto* hv = viewAt(xa->pucBufferHeapBase, pid);
  ASSERT_NE(hv, nullptr) << "the heap base is an address in the process";
  EXPECT_EQ(hv->offset + ULONG(xa->pucBufferHeapBase - static_cast<PUCHAR>(hv->user)),
            heap->ulCardAddress - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress);
  EXPECT_NE(viewAt(xc->pucBufferHeapBase, other), nullptr);
  EXPECT_NE(xc->hProcessClient, xa->hProcessClient) << "each process its own process client";
  EXPECT_EQ(xb->hProcessClient, xa->hProcessClient) << "one process client per process";
  EXPECT_EQ(xb->pucBufferHeapBase, xa->pucBufferHeapBase);
  EXPECT_EQ(0, std::memcmp(xb->apProcessAddresses, xa->apProcessAddresses, sizeof xa->apProcessAddresses));
  // Write-back block, control area, registers and ring: all four, so each context gets its owner record.
  for (PVOID p : xa->apProcessAddresses) EXPECT_NE(p, nullptr);
  EXPECT_EQ(static_cast<PUCHAR>(xa->apProcessAddresses[0]), static_cast<PUCHAR>(xa->apProcessAddresses[1]) + 0x40);
  EXPECT_EQ(xa->apProcessAddresses[2], miniport.user_registers);
  EXPECT_NE(viewAt(xa->apProcessAddresses[3], pid), nullptr) << "the ring";
  ASSERT_TRUE(xa->pOwnerRecord && xb->pOwnerRecord);
  EXPECT_NE(static_cast<QS_OWNER_RECORD*>(xa->pOwnerRecord)->ulOwnerId,
            static_cast<QS_OWNER_RECORD*>(xb->pOwnerRecord)->ulOwnerId);
  EXPECT_TRUE(xa->ucFlags3 & QS_CTX_DRM_POSSIBLE);

  // A buffer of a direct context is answered at its place in the process; the chip address is the same.
  QS_CMDBUF_REQUEST r = Alloc(b, 4096);
  EXPECT_EQ(static_cast<PUCHAR>(r.pvClientAddress), xb->pucBufferHeapBase + (r.ulChipAddress - heap->ulCardAddress));

  // A buffer from the frame-buffer pool's heap: the context's view of that heap is made on first use.
  {
    sim::nt::ProcessScope in(pid);
    QS_CMDBUF_REQUEST f = Request(b, 4096, QS_CMDBUF_FRAME_BUFFER);
    ASSERT_EQ(QS_AllocCommandBuffer(client, &f), CMM_OK);
    const CMM_SEGMENT* fbHeap = slot->pPools->aPools[CMM_POOL_FB].pFirst;
    const auto* fv = viewAt(f.pvClientAddress, pid);
    ASSERT_NE(fv, nullptr) << "an address in the process";
    EXPECT_EQ(fv->offset + ULONG(static_cast<PUCHAR>(f.pvClientAddress) - static_cast<PUCHAR>(fv->user)),
              f.ulChipAddress - slot->pPools->aPools[CMM_POOL_FB].ulCardAddress);
    EXPECT_GE(f.ulChipAddress, fbHeap->ulCardAddress);
  }

  // A window attachment on a direct context finds no tracked window of that id.
  ULONG attach[8] = {QS_ATTACH_WINDOW_SIZE, 0, a, 7};
  EXPECT_EQ(QS_AttachWindow(client, attach), QS_ERR_NOT_ATTACHABLE);

  EXPECT_EQ(QS_DestroyContext(client, a), CMM_OK);
  EXPECT_NE(CMM_LookupClientObject(client, xb->hProcessClient), nullptr) << "the process client stays";
  EXPECT_EQ(QS_DestroyContext(client, b), CMM_OK);
  EXPECT_EQ(QS_DestroyContext(client, c), CMM_OK);
  for (ULONG i = 0; i < q->Owners.ulCount; ++i) EXPECT_EQ(q->Owners.ppRecords[i], nullptr) << "owner records freed";
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  ASSERT_TRUE(rig.kernel().processes().end(other));
  EXPECT_EQ(slot->pSurfaces->pProcesses, nullptr) << "the process ends take the process clients and views";
  EXPECT_EQ(heap->ulViewCount, 0u);
}

// Without a view of the heap (the miniport will not share the frame buffer) no direct context is made,
// and nothing of it stays: no process client, no owner record.
TEST_F(CommandBuffers, ADirectContextWithoutViewsIsNotMade) {
  HDEV hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, hdev));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  miniport.fail(IOCTL_VIDEO_SHARE_VIDEO_MEMORY);
  ULONG h = 5;
  {
    sim::nt::ProcessScope in(pid);
    EXPECT_EQ(QS_CreateContext(client, &h, 1), QS_ERR_CONTEXT_CREATION);
  }
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(q->pContexts, nullptr);
  EXPECT_TRUE(miniport.user_views().empty());
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  EXPECT_EQ(slot->pSurfaces->pProcesses, nullptr);
}

// Service 63 as the display driver uses it around power changes: the only head client's 9 resets and
// stops the engine, 5 resets and starts it again and buffers draw; 41 and 69 only clear and set the
// running mark while the engine was not stopped after a hang.
TEST_F(CommandBuffers, TheDriverSuspendsAndResumesTheEngine) {
  const ULONG ctx = Context();
  ASSERT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
  const std::uint64_t resets = miniport.requests(IOCTL_MP_SOFT_RESET).size();
  QS_ClientStateControl(client, 41);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_EQ(miniport.requests(IOCTL_MP_SOFT_RESET).size(), resets) << "no reset behind the mark";
  QS_ClientStateControl(client, 69);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);

  QS_ClientStateControl(client, 9);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_EQ(miniport.requests(IOCTL_MP_SOFT_RESET).size(), resets + 1) << "reset once";
  QS_CMDBUF_REQUEST r = Request(ctx, 4096);
  EXPECT_EQ(QS_AllocCommandBuffer(client, &r), QS_ERR_ENGINE_STOPPED);
  QS_ClientStateControl(nullptr, 5);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING) << "no client, nothing";
  QS_ClientStateControl(client, 5);
  ASSERT_TRUE(q->Flags.load() & QS_FLAG_RUNNING);
  EXPECT_EQ(miniport.requests(IOCTL_MP_SOFT_RESET).size(), resets + 2);
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  const std::vector<ULONG> fill = Fill(0x00123456, 0, 0, dst.card);
  std::memcpy(a.pvClientAddress, fill.data(), fill.size() * 4);
  QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(fill.size() * 4), 0, a.hNewBuffer);
  EXPECT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(dst.dwords()[1 * 64 + 1], 0x00123456u) << "the restarted engine draws";
  EXPECT_EQ(Faults(), 0u);
}

// Service 61 marks a context switch pending only for the power records that ask for one.
TEST_F(CommandBuffers, ThePowerRecordsMarkAContextSwitchPending) {
  struct Case {
    ULONG info;   // word +8 of the first record
    ULONG state;  // word +8 of the second record
    BOOLEAN pending;
  };
  const Case cases[] = {{0x21, 2, TRUE}, {0x21, 4, TRUE}, {0x21, 1, FALSE}, {0x21, 0, FALSE},
                        {0x31, 2, FALSE}, {0x20, 2, FALSE}, {0x01, 2, FALSE}};
  std::vector<BYTE> info(532), state(32);
  ULONG handle = 0;
  for (const Case& c : cases) {
    std::memcpy(info.data() + 8, &c.info, 4);
    std::memcpy(state.data() + 8, &c.state, 4);
    q->bContextSwitchPending = !c.pending;
    QS_UpdateContextSwitch(ULONG_PTR(slot), ULONG_PTR(&handle), ULONG_PTR(info.data()), ULONG_PTR(state.data()));
    EXPECT_EQ(q->bContextSwitchPending, c.pending) << std::hex << c.info << " " << c.state;
  }
  q->bContextSwitchPending = 7;
  QS_UpdateContextSwitch(ULONG_PTR(slot), 0, ULONG_PTR(info.data()), ULONG_PTR(state.data()));
  EXPECT_EQ(q->bContextSwitchPending, 7) << "a null argument changes nothing";
}

// The first context of a device makes the direct-rendering buffers; a direct context opened for direct
// rendering learns where they, their owner words and values, the write-back block, the registers and the
// ring are in its process. Its destruction gives back the event and the slots its owner held, and the
// last context takes the buffers with it.
TEST_F(CommandBuffers, DirectRenderingOpensOnTheDeviceBuffers) {
  HDEV hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, hdev));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  slot->Options.ulDrmBufferCount = 4;
  slot->Options.ulDrmBufferSize = 0;
  const ULONG before = FreeBytes();
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  ASSERT_NE(q->pDrmContext, nullptr);
  ASSERT_EQ(q->ulDrmBuffers, 4u);
  EXPECT_EQ(before - FreeBytes(), 4u * 0x10000) << "four buffers of the default size";
  QS_CONTEXT* x = QS_LookupContext(q, h);
  ASSERT_TRUE(x && (x->ucFlags3 & QS_CTX_DRM_POSSIBLE));
  const LONGLONG retired = QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A);
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(LONGLONG(*q->aDrmSlots[i].pullOwnerValue), retired);

  QS_DRM_OPEN_REQUEST open{};
  open.ulSize = QS_DRM_OPEN_SIZE;
  open.hContext = h;
  open.hEvent = reinterpret_cast<HANDLE>(0x344);
  ASSERT_EQ(QS_DrmOpen(client, &open), CMM_OK);
  const auto* owner = static_cast<QS_OWNER_RECORD*>(x->pOwnerRecord);
  EXPECT_EQ(owner->pvEvent, reinterpret_cast<PVOID>(0x1344)) << "the referenced event";
  EXPECT_EQ(open.ulOwnerId, owner->ulOwnerId);
  EXPECT_EQ(open.ulBuffers, 4u);
  EXPECT_EQ(open.pvWriteBack, x->apProcessAddresses[1]);
  EXPECT_EQ(open.pvRing, x->apProcessAddresses[3]);
  for (ULONG i = 0; i < 4; ++i) {
    const QS_DRM_BUFFER_RECORD& b = open.aBuffers[i];
    EXPECT_EQ(b.pvOwnerWord, static_cast<PUCHAR>(open.pvWriteBack) + 0xB0 + 4 * i);
    EXPECT_EQ(b.pvOwnerValue, static_cast<PUCHAR>(open.pvWriteBack) + 0x1B0 + 8 * i);
    EXPECT_EQ(b.ulChipAddress, q->aDrmSlots[i].ulChipAddress);
    EXPECT_EQ(b.ulSize, 0x10000u);
    EXPECT_EQ(static_cast<PUCHAR>(b.pvBuffer), x->pucBufferHeapBase + (b.ulChipAddress - heap->ulCardAddress))
        << "the buffer's own place in the process's view of the heap";
  }
  EXPECT_EQ(QS_DrmOpen(client, &open), QS_ERR_DRM_REFUSED) << "already open";
  QS_DRM_OPEN_REQUEST noEvent = open;
  noEvent.hEvent = reinterpret_cast<HANDLE>(0x44);
  EXPECT_EQ(QS_DrmOpen(client, &noEvent), QS_ERR_DRM_REFUSED);

  // The client holds buffer 2 and has left a stamp in its value; the context goes.
  *q->aDrmSlots[2].pulOwnerWord = QS_OWNER_HELD | owner->ulOwnerId;
  const ULONGLONG high = ULONGLONG(retired) & 0xFFFFFFFF00000000ull;
  *q->aDrmSlots[2].pullOwnerValue = high | 0x77;
  *q->aDrmSlots[1].pulOwnerWord = QS_OWNER_HELD | (owner->ulOwnerId + 1);
  miniport.clear_requests();
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_EQ(miniport.requests(IOCTL_MP_DEREFERENCE_OBJECT2).size(), 1u);
  EXPECT_EQ(miniport.requests(IOCTL_MP_PROBE).size(), 1u);
  // The last context is gone: the buffers went with their own context at their owners' stamps.
  EXPECT_EQ(q->pDrmContext, nullptr);
  EXPECT_EQ(q->pContexts, nullptr);
  EXPECT_EQ(*reinterpret_cast<volatile ULONG*>(q->pucWriteBack + 0xB0 + 8), 0u) << "the owner's slot";
  EXPECT_EQ(*reinterpret_cast<volatile ULONGLONG*>(q->pucWriteBack + 0x1B0 + 16), high) << "its low dword cleared";
  EXPECT_NE(*reinterpret_cast<volatile ULONG*>(q->pucWriteBack + 0xB0 + 4), 0u) << "another owner's slot stays";
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), before);
}

// After a head hand-over, a direct-rendering process that only locks, asks for its clip rectangles or
// submits registers again on that first use (with the head's new client), so its end still takes its
// context, process client and views along.
TEST_F(CommandBuffers, ADirectProcessRegistersAgainOnItsFirstUseAfterAHandOver) {
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  CMM_OPEN_REQUEST o = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&o));
  CMM_CLIENT* next = o.pClient;
  next->ulHead = client->ulHead;
  ASSERT_TRUE(CMM_SetEngineDevice(0, next, engine.create_device(handles.hMiniport, POINTL{0, 0})));
  CMM_SetHeadClient(slot, client);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  slot->Options.ulDrmBufferCount = 2;
  enum Use { kLock, kClip, kSubmit };
  CMM_CLIENT* from = client;
  CMM_CLIENT* to = next;
  for (const Use use : {kLock, kClip, kSubmit}) {
    SCOPED_TRACE(int(use));
    const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
    ULONG h = 0;
    QS_CMDBUF_REQUEST buffer{};
    {
      sim::nt::ProcessScope in(pid);
      ASSERT_EQ(QS_CreateContext(from, &h, 1), CMM_OK);
      QS_DRM_OPEN_REQUEST open{};
      open.ulSize = QS_DRM_OPEN_SIZE;
      open.hContext = h;
      open.hEvent = reinterpret_cast<HANDLE>(0x344);
      ASSERT_EQ(QS_DrmOpen(from, &open), CMM_OK);
      buffer = Alloc(h, 4096);
    }
    ASSERT_EQ(engine.driver_objects_of(pid), 1u);
    CMM_SetHeadClient(slot, to);
    CMM_TransferClient(slot, from, to);
    ASSERT_EQ(engine.driver_objects_of(pid), 0u) << "the hand-over dropped the process's registration";
    {
      sim::nt::ProcessScope in(pid);
      // The lock and the clip request take the engine for the client, which gives it back.
      auto takeEngine = [&](auto request, ULONG size, ULONG (*escape)(CMM_CLIENT*, PVOID)) {
        request.ulSize = size;
        request.hContext = h;
        request.flFlags = 0x400000;
        EXPECT_EQ(escape(to, &request), CMM_OK);
        *q->OwnershipWord = QS_OWNER_FREE;
      };
      switch (use) {
        case kLock: takeEngine(QS_DRM_LOCK_REQUEST{}, QS_DRM_LOCK_SIZE, QS_DrmLock); break;
        case kClip: takeEngine(QS_DRM_CLIP_REQUEST{}, QS_DRM_CLIP_SIZE, QS_DrmGetClipRects); break;
        case kSubmit: {
          // The buffer's address is the process's: the kernel writes it through the heap's own mapping.
          reinterpret_cast<PULONG>(heap->pucKernelAddress + (buffer.ulChipAddress - heap->ulCardAddress))[0] =
              pk::Command(pk::op::kNop, 1);
          QS_CMDBUF_REQUEST sub = Request(h, 8, QS_CMDBUF_ACCEPT_WINDOW_CHANGE, buffer.hNewBuffer);
          EXPECT_EQ(QS_SubmitBuffer(to, &sub), CMM_OK);
          break;
        }
      }
    }
    EXPECT_EQ(engine.driver_objects_of(pid), 1u) << "registered again on its first use";
    ASSERT_TRUE(rig.kernel().processes().end(pid));
    EXPECT_EQ(QS_LookupContext(q, h), nullptr) << "the process's end took its context along";
    std::swap(from, to);
  }
  EXPECT_EQ(slot->pSurfaces->pProcesses, nullptr) << "no process record outlives its process";
  EXPECT_EQ(Faults(), 0u);
}

// A mode change replaces a head's display-driver client: the queue contexts made through the old one (a
// program's, and the direct-rendering buffers' own) stay, and from then on act through a client that is
// still there, never through the one that left: their destruction later gives every buffer back.
TEST_F(CommandBuffers, ContextsOutliveTheClientTheyWereMadeThrough) {
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  slot->Options.ulDrmBufferCount = 2;
  slot->Options.ulDrmBufferSize = 0;
  const ULONG before = FreeBytes();
  const ULONG ctx = Context();
  ASSERT_NE(q->pDrmContext, nullptr) << "the first context set the direct-rendering buffers up";
  CMM_OPEN_REQUEST o = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&o));
  CMM_CLIENT* next = o.pClient;
  next->ulHead = client->ulHead;
  CMM_SetHeadClient(slot, next);
  CMM_TransferClient(slot, client, next);
  const CMM_CLIENT* gone = client;
  EXPECT_EQ(CMM_Close(slot, client), 0u) << "the old client alone goes";
  client = next;
  for (const QS_CONTEXT* x = q->pContexts; x; x = x->pNext) EXPECT_NE(x->pCreator, gone);
  EXPECT_EQ(QS_DestroyContext(client, ctx), CMM_OK);
  EXPECT_EQ(q->pDrmContext, nullptr);
  EXPECT_EQ(q->pContexts, nullptr);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), before);
}

// The device's direct-rendering buffers belong to a queue context of the queue server's own: a handle a
// client makes up or keeps past its time that names it is answered as no context, so no client frees,
// runs or destroys the buffers under the direct clients that write into them.
TEST_F(CommandBuffers, NoClientNamesTheDirectRenderingBuffersContext) {
  HDEV hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, hdev));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;  // see DirectContextsMapTheirProcessViews
  slot->Options.ulDrmBufferCount = 2;
  slot->Options.ulDrmBufferSize = 0;
  const ULONG before = FreeBytes();
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
  }
  ASSERT_NE(q->pDrmContext, nullptr);
  QS_DRM_OPEN_REQUEST open{};
  open.ulSize = QS_DRM_OPEN_SIZE;
  open.hContext = h;
  open.hEvent = reinterpret_cast<HANDLE>(0x344);
  ASSERT_EQ(QS_DrmOpen(client, &open), CMM_OK);
  ASSERT_EQ(open.ulBuffers, 2u);
  const ULONG used = before - FreeBytes();
  for (ULONG k = 1; k < 8; ++k) {
    if (k == h) continue;
    SCOPED_TRACE(k);
    QS_CMDBUF_REQUEST f = Request(k, 0, 0, open.aBuffers[0].hBuffer);
    EXPECT_EQ(QS_FreeCommandBuffer(client, &f), QS_ERR_BAD_CONTEXT);
    QS_CMDBUF_REQUEST run = Request(k, 8, 0, open.aBuffers[1].hBuffer);
    EXPECT_EQ(QS_SubmitBuffer(client, &run), QS_ERR_BAD_CONTEXT);
    EXPECT_EQ(QS_DestroyContext(client, k), QS_ERR_BAD_CONTEXT);
  }
  EXPECT_EQ(before - FreeBytes(), used) << "the buffers stay where the direct clients write";
  EXPECT_EQ(q->ulDrmBuffers, 2u);
  EXPECT_EQ(QS_DestroyContext(client, h), CMM_OK);
  EXPECT_EQ(q->pDrmContext, nullptr) << "the last context took them";
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  QS_RetireCompleted(q);
  EXPECT_EQ(FreeBytes(), before);
  EXPECT_TRUE(rig.kernel().processes().end(pid));
}

// A program that ends (or crashes) with the stamps forced retired takes its last queue context along as
// destroying it would: the forced retire ends with it, so the next program's buffers run and draw.
TEST_F(CommandBuffers, AProcessEndTakingTheLastContextEndsItsForcedRetire) {
  HDEV hdev = engine.create_device(handles.hMiniport, POINTL{0, 0});
  ASSERT_TRUE(CMM_SetEngineDevice(0, client, hdev));
  const std::uint32_t pid = rig.kernel().processes().create("GAME.EXE", 0);
  ULONG h = 0;
  {
    sim::nt::ProcessScope in(pid);
    ASSERT_EQ(QS_CreateContext(client, &h, 1), CMM_OK);
    QS_QUEUE_CONTROL_REQUEST qc{QS_QUEUE_CONTROL_REQUEST_SIZE, 1, h, 0, nullptr, 0, 0};
    ASSERT_EQ(QS_QueueControl(client, &qc), CMM_OK);
  }
  ASSERT_TRUE(q->StopFlags & QS_STATE_STAMPS_RETIRED);
  ASSERT_TRUE(rig.kernel().processes().end(pid));
  ASSERT_EQ(QS_LookupContext(q, h), nullptr);
  EXPECT_FALSE(q->StopFlags & QS_STATE_STAMPS_RETIRED);
  const ULONG ctx = Context();
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  SubmitFill(ctx, 0x00ABCDEF, 2, 2, dst.card);
  EXPECT_EQ(QS_Flush(client), CMM_OK);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00ABCDEFu) << "the next program's buffer ran";
  EXPECT_EQ(Faults(), 0u);
}

// "DRM_nbufs": 0 rules direct rendering out; the default makes 50; a count beyond what a context can
// hold is cut to 50 instead of failing on the 51st buffer.
TEST_F(CommandBuffers, TheDirectRenderingBufferCount) {
  const struct {
    ULONG option;
    ULONG made;
  } cases[] = {{0, 0}, {3, 3}, {0xFFFFFFFF, 50}, {64, 50}};
  for (const auto& c : cases) {
    q->QS_DISABLE_FLAGS &= ~QS_DISABLE_DRM;
    slot->Options.ulDrmBufferCount = c.option;
    slot->Options.ulDrmBufferSize = 0x1000;
    const ULONG ctx = Context();
    EXPECT_EQ(q->ulDrmBuffers, c.made) << c.option;
    EXPECT_EQ((q->QS_DISABLE_FLAGS & QS_DISABLE_DRM) != 0, c.made == 0) << c.option;
    EXPECT_EQ(QS_DestroyContext(client, ctx), CMM_OK);
    EXPECT_EQ(q->pContexts, nullptr) << c.option;
  }
}

// A client waits for a stamp of its context: an unretired stamp answers "come back" while forced waits
// are off, and 0 once the engine has passed it (stamp A, either stamp, caller flags); the checks come
// first, and a stopped engine or frozen stamps leave nothing to wait for.
TEST_F(CommandBuffers, ClientsWaitForTheirContextsStamps) {
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 100);
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  std::memset(dst.cpu, 0, kPitch * 8);
  const std::vector<ULONG> s = Fill(0x00123456, 2, 2, dst.card);
  std::memcpy(a.pvClientAddress, s.data(), s.size() * 4);
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST sub = Request(ctx, ULONG(s.size() * 4), 0, a.hNewBuffer);
  ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  ASSERT_FALSE(QS_StampRetired(q, LONGLONG(ULONGLONG(sub.ulStampHigh) << 32 | sub.ulStampLow), QS_STAMP_A));
  q->QS_DISABLE_FLAGS |= QS_DISABLE_FORCE_WAIT_ON_SUBMIT;
  EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), QS_WAIT_AGAIN);
  EXPECT_EQ(QS_WaitAnyTimeStamp(client, ctx, 0, sub.ulStampLow, sub.ulStampHigh), QS_WAIT_AGAIN);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0u);

  struct Case {
    CMM_CLIENT* who;
    ULONG context;
    ULONG code;
  };
  for (const Case& c : {Case{nullptr, ctx, QS_ERR_BAD_PARAMETER}, Case{client, 0, QS_ERR_BAD_CONTEXT},
                        Case{client, ctx + 77, QS_ERR_BAD_CONTEXT}}) {
    EXPECT_EQ(QS_WaitTimeStamp(c.who, c.context, sub.ulStampLow, sub.ulStampHigh), c.code);
    EXPECT_EQ(QS_WaitTimeStampEx(c.who, c.context, 0, sub.ulStampLow, sub.ulStampHigh), c.code);
    EXPECT_EQ(QS_WaitAnyTimeStamp(c.who, c.context, 0, sub.ulStampLow, sub.ulStampHigh), c.code);
  }
  q->StopFlags |= QS_STATE_STAMPS_RETIRED;
  EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), CMM_OK) << "frozen stamps";
  q->StopFlags &= ~QS_STATE_STAMPS_RETIRED;
  q->Flags.fetch_and(~QS_FLAG_RUNNING);
  EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), QS_ERR_ENGINE_STOPPED);
  q->Flags.fetch_or(QS_FLAG_RUNNING);

  // The engine runs again: the forced wait (the caller's flag) ends with the stamp retired and the
  // square drawn; a stamp already retired answers 0 at once.
  rig.chip().set_engine_hung(false);
  EXPECT_EQ(QS_WaitTimeStampEx(client, ctx, QS_STAMP_FORCE, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00123456u);
  EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
  EXPECT_EQ(QS_WaitAnyTimeStamp(client, ctx, 0, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
  EXPECT_EQ(Faults(), 0u);
}

// Forced waits off (the default): an unretired stamp answers "come back" at once for seven waits in a
// row; from the eighth on each such wait takes one round more (here: one more look at the counter), the
// module-wide count staying put; a stamp that retired clears the count.
TEST_F(CommandBuffers, FromTheEighthUnretiredWaitEachTakesARoundMore) {
  ASSERT_NE(q->QS_DISABLE_FLAGS & QS_DISABLE_FORCE_WAIT_ON_SUBMIT, 0u) << "the option's default";
  const ULONG ctx = Context();
  QS_CMDBUF_REQUEST a = Alloc(ctx, 4096);
  static_cast<PULONG>(a.pvClientAddress)[0] = pk::Command(pk::op::kNop, 1);
  rig.chip().set_engine_hung(true);
  QS_CMDBUF_REQUEST sub = Request(ctx, 8, 0, a.hNewBuffer);
  ASSERT_EQ(QS_SubmitBuffer(client, &sub), CMM_OK);
  QS_WAIT_SPIN_LIMIT::ClearUseCount();
  const ULONG spins = q->aulWaitStats[QS_WAIT_STAT_SPIN_PATH];
  std::vector<std::uint64_t> took;
  for (int i = 0; i < 10; ++i) {
    const std::uint64_t t0 = rig.now();
    EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), QS_WAIT_AGAIN) << i;
    took.push_back(rig.now() - t0);
    EXPECT_EQ(QS_WAIT_SPIN_LIMIT::UseCount(), std::min<ULONG>(i + 1, 9));
  }
  EXPECT_EQ(q->aulWaitStats[QS_WAIT_STAT_SPIN_PATH] - spins, 10u);
  for (int i = 2; i < 7; ++i) EXPECT_EQ(took[i], took[1]) << i;
  EXPECT_GT(took[8], took[6]) << "the ninth wait";
  EXPECT_GT(took[9], took[5]) << "the tenth wait";
  rig.chip().set_engine_hung(false);
  EXPECT_EQ(QS_WaitTimeStampEx(client, ctx, QS_STAMP_FORCE, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
  EXPECT_EQ(QS_WAIT_SPIN_LIMIT::UseCount(), 0u) << "a retired stamp starts the count again";
  EXPECT_EQ(QS_WaitTimeStamp(client, ctx, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
}

// The time-stamp interrupt source made for each id the miniport may accept: its enable bit in the chip,
// and for the context-save source the interrupt its request raises, at once when enabled and behind a
// stamp whose record names the source; a stamp without a source raises none. The comparator raises its
// interrupt once armed and passed.
TEST_F(CommandBuffers, EachAcceptedInterruptSourceSwitchesItsOwnEnableBit) {
  constexpr std::uint32_t kTsiEnableRegister = 16;
  struct Case {
    ULONG id;
    std::uint32_t enable_bit;
    int interrupts_on_enable;
  };
  // The comparator armed on enable fires at once: retired stamp A is past the compare value 0.
  for (const Case& c : {Case{QS_TSI_SOURCE_CONTEXT_SAVE, 1u << 30, 1}, Case{QS_TSI_SOURCE_SECOND, 1u << 25, 0},
                        Case{QS_TSI_SOURCE_COMPARE, 1u << 18, 1}}) {
    SCOPED_TRACE(c.id);
    q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;  // this mode set left interrupts off
    miniport.accept_sources = {c.id};
    ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
    auto* src = static_cast<QS_TSI*>(q->Tsi.pSource);
    ASSERT_NE(src, nullptr);
    EXPECT_EQ(src->GetSourceId(), c.id);
    EXPECT_EQ(q->Tsi.ulSourceId, c.id);
    const std::uint64_t before = rig.chip().cp().counters().interrupts;
    src->Enable();
    QS_DrainByStamp(q);
    QS_DrainByStamp(q);
    EXPECT_EQ(rig.chip().read_register(kTsiEnableRegister) & c.enable_bit, c.enable_bit);
    EXPECT_EQ(rig.chip().cp().counters().interrupts - before, std::uint64_t(c.interrupts_on_enable));
    src->Disable();
    EXPECT_EQ(rig.chip().read_register(kTsiEnableRegister) & c.enable_bit, 0u);
    QS_TeardownTsiSource(slot, client);
    EXPECT_EQ(q->Tsi.pSource, nullptr);
  }

  // Behind a stamp: the record's source word decides whether the request follows.
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  for (ULONG source_word : {ULONG(0), QS_TSI_SOURCE_CONTEXT_SAVE}) {
    SCOPED_TRACE(source_word);
    ULONG record[QS_TSI_RECORD_DWORDS] = {};
    record[QS_TSI_RECORD_SOURCE] = source_word;
    const std::uint64_t before = rig.chip().cp().counters().interrupts;
    QS_NextStamp(q);
    LONGLONG s = 0;
    QS_EmitStampPackets(q, QS_STAMP_A, &s, record);
    EXPECT_EQ(QS_WaitStamp(q, nullptr, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s), CMM_OK);
    QS_DrainByStamp(q);
    EXPECT_EQ(rig.chip().cp().counters().interrupts - before, source_word ? 1u : 0u);
  }
  EXPECT_EQ(Faults(), 0u);
}

// The clock watch: a wrap compares the watched clock registers with the values of the last adjustment;
// a change is handled at the next time-stamp emission by one clock adjustment through the miniport (on
// the adapter's second handle word, for the device of the client shown on head 1), after which the new values are the ones compared. A plain register
// and an index register (its selector written, the next register compared) alike.
struct ClockCase {
  const char* name;
  ULONG word;          // the record's register word
  ULONG compared;      // the register whose value is compared
  ULONG selector;      // written to the index register first (0: none)
};
const ClockCase kClockCases[] = {
    {"APlainRegister", 1300, 1300, 0},
    {"AnIndexRegister", 5u << 16 | 1310, 1311, 5},
};
class Clocks : public CommandBuffers, public ::testing::WithParamInterface<ClockCase> {
 protected:
  // Laps the ring twice with small fills; answers the clock adjustments sent meanwhile.
  std::size_t Laps() {
    const std::size_t before = miniport.requests(IOCTL_MP_ADJUST_CLOCKS).size();
    for (ULONG i = 0; i < 2 * q->RingDwords / 32; ++i) {
      PULONG c = nullptr;
      QS_ReserveRing(q, 20, &c);
      c[0] = pk::Command(pk::op::kNop, 19);
      c += 20;
      QS_CommitRing(q, &c);
      if (i % 8 == 0) {
        QS_NextStamp(q);
        QS_EmitStampPackets(q, QS_STAMP_A, nullptr, nullptr);
      }
    }
    QS_WaitEngineIdle(&handles, q);
    return miniport.requests(IOCTL_MP_ADJUST_CLOCKS).size() - before;
  }
};

TEST_P(Clocks, AChangedWatchedRegisterGivesExactlyOneAdjustment) {
  const ClockCase& k = GetParam();
  rig.write(k.compared, 0x1111);
  miniport.clock_info = {1, 0, k.word, 0, 0, 0x1111, 0, 0};
  miniport.set_dword(u"QSringBufferSizeBytes", 0x1000);  // a small ring laps often
  ASSERT_TRUE(Reopen(0));
  ASSERT_EQ(q->RingDwords, 0x400u);
  EXPECT_EQ(Laps(), 0u) << "the registers are as adjusted";
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_CLOCKS_CHANGED);
  if (k.selector) {
    EXPECT_EQ(rig.read(k.word & 0xFFFF), k.selector) << "the index register selects first";
  }
  rig.write(k.compared, 0x2222);
  EXPECT_EQ(Laps(), 1u);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_CLOCKS_CHANGED) << "consumed by the emission";
  const auto sent = miniport.requests(IOCTL_MP_ADJUST_CLOCKS);
  ASSERT_FALSE(sent.empty());
  ULONG value = 0;
  ASSERT_EQ(sent.back().input.size(), sizeof value);
  std::memcpy(&value, sent.back().input.data(), sizeof value);
  EXPECT_EQ(value, ULONG(handles.ulValue));
  EXPECT_EQ(Laps(), 0u) << "the new value is the one compared now";
  EXPECT_EQ(Faults(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Cases, Clocks, ::testing::ValuesIn(kClockCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Board codes: the later families only, by device-id group and fitted memory; anything else is 0.
TEST(QsBoardCodes, TheDeviceIdGroupAndTheMemoryPickTheCode) {
  constexpr ULONGLONG kBoardMiB = 1ull << 20;
  struct Case {
    ULONG family, id;
    ULONGLONG bytes;
    ULONG code;
  };
  for (const Case& c : {Case{26, 0x5B41, 64 * kBoardMiB, 0x00410040}, Case{46, 0x5B4A, 128 * kBoardMiB, 0x00410080},
                        Case{54, 0x5C69, 256 * kBoardMiB, 0x00420100}, Case{59, 0x5D62, 256 * kBoardMiB, 0x00430100},
                        Case{8, 0x5B60, 128 * kBoardMiB, 0x00440080},
                        Case{26, 0x5B41, 256 * kBoardMiB, 0}, Case{26, 0x5D61, 64 * kBoardMiB, 0},
                        Case{26, 0x5B41, 64 * kBoardMiB + 4096, 0}, Case{26, 0x1234, 64 * kBoardMiB, 0},
                        Case{5, 0x5B41, 64 * kBoardMiB, 0}, Case{50, 0x5C61, 64 * kBoardMiB, 0},
                        Case{60, 0x5D61, 256 * kBoardMiB, 0}, Case{26, 0, 64 * kBoardMiB, 0}}) {
    SCOPED_TRACE(testing::Message() << c.family << " " << std::hex << c.id << " " << c.bytes);
    EXPECT_EQ(QS_BoardCode(c.family, c.id, c.bytes), c.code);
  }
}

// The wait logic: the low byte of "QSTS_WaitLogic" while a context switch is pending, the second byte
// otherwise, unset bytes meaning sleep (pending) or poll; sleeping needs the queue's event, the interrupt
// a source in the caller's record, the miniport's handles and interrupts not disabled.
TEST_F(CommandBuffers, TheWaitLogicFollowsThePendingContextSwitch) {
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  ULONG with_source[QS_TSI_RECORD_DWORDS] = {};
  with_source[QS_TSI_RECORD_SOURCE] = QS_TSI_SOURCE_CONTEXT_SAVE;
  const ULONG without_source[QS_TSI_RECORD_DWORDS] = {};
  struct Case {
    const char* what;
    BOOLEAN pending;
    ULONG logic;  // low byte, second byte
    bool source, handles, disabled, event;
    ULONG mode;
  };
  const PEVENT sleep_event = q->pEvent;
  ASSERT_NE(sleep_event, nullptr);
  for (const Case& c : {
           Case{"second byte unset", FALSE, 0x0003, true, true, false, true, QS_WAIT_LOGIC_POLL},
           Case{"low byte unset while pending", TRUE, 0x0300, true, true, false, true, QS_WAIT_LOGIC_SLEEP},
           Case{"low byte while pending", TRUE, 0x0103, true, true, false, true, QS_WAIT_LOGIC_INTERRUPT},
           Case{"second byte otherwise", FALSE, 0x0301, true, true, false, true, QS_WAIT_LOGIC_INTERRUPT},
           Case{"sleep while pending", TRUE, 0x0002, true, true, false, true, QS_WAIT_LOGIC_SLEEP},
           Case{"no source in the record", FALSE, 0x0300, false, true, false, true, QS_WAIT_LOGIC_POLL},
           Case{"no handles", FALSE, 0x0300, true, false, false, true, QS_WAIT_LOGIC_POLL},
           Case{"interrupts disabled", FALSE, 0x0300, true, true, true, true, QS_WAIT_LOGIC_POLL},
           Case{"no sleep event", FALSE, 0x0200, true, true, false, false, QS_WAIT_LOGIC_POLL},
       }) {
    SCOPED_TRACE(c.what);
    q->bContextSwitchPending = c.pending;
    q->ulWaitMethods[0] = c.logic & 0xFF;
    q->ulWaitMethods[1] = c.logic >> 8;
    if (c.disabled) q->QS_DISABLE_FLAGS |= QS_DISABLE_PM4_TS_INTERRUPT;
    q->pEvent = c.event ? sleep_event : nullptr;
    EXPECT_EQ(QS_SelectWaitLogic(q, c.source ? with_source : without_source, c.handles ? &handles : nullptr), c.mode);
    q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
    q->pEvent = sleep_event;
  }
  q->bContextSwitchPending = FALSE;
  QS_TeardownTsiSource(slot, client);
}

// A client's forced wait in each logic ends with its fill drawn on a slow chip. The interrupt wait sleeps
// on the source's interrupt (raised behind the stamp, acknowledged and turned into the wake by the
// miniport), emits the request when the stamp is the last one, and leaves the source off; with the
// chip's interrupts dropped it still ends once the stamp retires.
TEST_F(CommandBuffers, StampWaitsPollSleepOrSleepUntilTheInterrupt) {
  constexpr std::uint32_t kWaitTsiBit = 1u << 30;
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  const ULONG ctx = Context();  // its record names the source
  CardMemory dst = rig.frame_buffer().part(kTargetAt, kPitch * 8);
  rig.chip().cp().set_slow(200);
  q->Tsi.ulPollAheadCount = 0;  // sleep on the interrupt even for the very next stamp
  struct Case {
    const char* what;
    ULONG logic;
    bool drop;
    bool interrupt_waits;
  };
  std::uint32_t colour = 0x00101010;
  for (const Case& c : {Case{"poll", 1, false, false}, Case{"sleep", 2, false, false},
                        Case{"interrupt", 3, false, true}, Case{"interrupt dropped", 3, true, true}}) {
    SCOPED_TRACE(c.what);
    q->ulWaitMethods[1] = c.logic;
    rig.chip().cp().set_drop_interrupts(c.drop);
    std::memset(dst.cpu, 0, kPitch * 8);
    colour += 0x00010101;
    const QS_CMDBUF_REQUEST sub = SubmitFill(ctx, colour, 2, 2, dst.card);
    const LONGLONG stamp = StampOf(sub);
    ASSERT_FALSE(QS_StampRetired(q, stamp, QS_STAMP_A)) << "the chip is slow enough to wait for";
    const ULONG irq_waits = q->aulWaitStats[QS_WAIT_STAT_IRQ_WAITS];
    const auto before = miniport.stamp_interrupts();
    EXPECT_EQ(QS_WaitTimeStampEx(client, ctx, QS_STAMP_FORCE, sub.ulStampLow, sub.ulStampHigh), CMM_OK);
    EXPECT_TRUE(QS_StampRetired(q, stamp, QS_STAMP_A));
    EXPECT_EQ(dst.dwords()[3 * 64 + 3], colour);
    EXPECT_EQ(q->aulWaitStats[QS_WAIT_STAT_IRQ_WAITS] > irq_waits, c.interrupt_waits);
    if (c.interrupt_waits && !c.drop) {
      EXPECT_GT(miniport.stamp_interrupts().events_set, before.events_set);
    }
    if (c.drop) {
      EXPECT_EQ(miniport.stamp_interrupts().events_set, before.events_set);
    }
    EXPECT_EQ(rig.chip().read_register(16) & kWaitTsiBit, 0u) << "the source is off after the wait";
    EXPECT_EQ(*q->Tsi.pullAwaitedA, 0x8000000000000000ull) << "no stamp awaited any more";
  }
  rig.chip().cp().set_drop_interrupts(false);
  rig.chip().cp().set_slow(1);
  q->ulWaitMethods[1] = 0;

  // The request behind the last stamp: the engines idle, then the source's request; nothing without one.
  const ULONG before = rig.read(453);
  QS_EmitInterruptRequest(q);
  EXPECT_EQ(rig.read(453) - before, 16u) << "one commit, padded";
  QS_DrainByStamp(q);
  QS_TeardownTsiSource(slot, client);
  const ULONG after = rig.read(453);
  QS_EmitInterruptRequest(q);
  EXPECT_EQ(rig.read(453), after);
  EXPECT_EQ(Faults(), 0u);
}

// The device's last close tells the interrupt source to disable before the layout goes: a source left on
// by a client does not keep interrupting a machine whose memory manager is gone.
TEST_F(CommandBuffers, TheLastCloseTurnsTheSourceOff) {
  constexpr std::uint32_t kContextSaveEnable = 1u << 30;
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  static_cast<QS_TSI*>(q->Tsi.pSource)->Enable();
  QS_DrainByStamp(q);
  ASSERT_EQ(rig.chip().read_register(16) & kContextSaveEnable, kContextSaveEnable);
  while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(rig.chip().read_register(16) & kContextSaveEnable, 0u);
}

// The first mode set makes the time-stamp interrupt source the adapter flags choose (bit 0x1: kind 2)
// for the first id the miniport accepts, attaches it and leaves its interrupt off: the context-save
// source's 32-byte buffer, in a pool of the location its kind names, holds its head, and the request it
// writes behind a stamp names that buffer (never chip address 0). Another kind (the aperture change of
// service 16) makes it anew; the buffer goes back with the source.
TEST_F(CommandBuffers, TheModeSetAttachesTheContextSaveSource) {
  constexpr std::uint32_t kContextSaveEnable = 1u << 30;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  miniport.clear_requests();
  ASSERT_TRUE(Reopen(CMM_ENABLE_GART_CACHEABLE | 0x1));
  EXPECT_EQ(miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT).size(), 1u) << "the first id is accepted";
  auto* src = static_cast<QS_TSI*>(q->Tsi.pSource);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->GetSourceId(), QS_TSI_SOURCE_CONTEXT_SAVE);
  const PULONG buffer = src->AttachedBuffer();
  const ULONG value = src->PacketValue();
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(value, 0u);
  EXPECT_EQ(value % 16, 0u);
  const ULONG firstPool = PoolOfChipAddress(value);
  ASSERT_LT(firstPool, CMM_POOL_KINDS);
  EXPECT_TRUE(CMM_PoolMaskForLocation(slot->pPools, 2, TRUE) & (1u << firstPool)) << "kind 2's pools";
  EXPECT_EQ(buffer[0], value + 16);
  EXPECT_EQ(buffer[1], value + 20);
  EXPECT_EQ(buffer[2], 0x80000000u);
  EXPECT_EQ(buffer[4], 1u);
  EXPECT_EQ(buffer[5], 2u);
  EXPECT_EQ(rig.chip().read_register(16) & kContextSaveEnable, 0u) << "off until a wait turns it on";
  // The request behind a stamp (family 26: the prepared header word, the address marked by bit 0).
  const ULONG start = *q->WritePointer;
  QS_EmitInterruptRequest(q);
  const ULONG end = *q->WritePointer;
  ASSERT_GT(end, start);
  const PULONG request = std::find(q->RingBase + start, q->RingBase + end, 0xC0002600u);
  ASSERT_LT(request + 3, q->RingBase + end);
  EXPECT_EQ(request[2], q->Templates.aulWords[13]);
  EXPECT_EQ(request[3], value | 1);
  QS_DrainByStamp(q);
  // The capabilities tell clients a source exists.
  QS_CAPS caps{};
  caps.ulSize = QS_CAPS_SIZE;
  EXPECT_EQ(QS_QueryCaps(client, &caps), CMM_OK);
  EXPECT_EQ(caps.flQueue & 0x01, 0x01u);

  // An aperture change with AGP allowed makes the source again, of kind 7, with a buffer of its own.
  QS_RECONFIGURE_REQUEST r{};
  r.ulSize = QS_RECONFIGURE_REQUEST_SIZE;
  r.pClient = client;
  r.flAvailability = CMM_ENABLE_GART_CACHEABLE | QS_AVAILABLE_AGP;
  EXPECT_EQ(QS_ReconfigureBuffers(&r), 0u);
  src = static_cast<QS_TSI*>(q->Tsi.pSource);
  ASSERT_NE(src, nullptr);
  EXPECT_NE(src->AttachedBuffer(), nullptr);
  EXPECT_NE(src->PacketValue(), 0u);
  EXPECT_EQ(rig.chip().read_register(16) & kContextSaveEnable, 0u);
  EXPECT_EQ(Faults(), 0u);
  const ULONG pool = PoolOfChipAddress(src->PacketValue());
  ASSERT_LT(pool, CMM_POOL_KINDS);
  EXPECT_TRUE(CMM_PoolMaskForLocation(slot->pPools, 7, TRUE) & (1u << pool)) << "kind 7's pools";
  const std::uint64_t held = PoolFreeBytes(pool);
  QS_TeardownTsiSource(slot, client);
  EXPECT_EQ(q->Tsi.pSource, nullptr);
  EXPECT_GE(PoolFreeBytes(pool), held + QS_TSI_BUFFER_BYTES) << "the buffer went back with the source";
}

// A miniport that refuses every id: four requests, then no source and no event; one that accepts only the
// comparator gets it after two requests. Without a source, clients'
// stamp waits poll.
TEST_F(CommandBuffers, TheSourceFactoryOnMiniportsThatRefuse) {
  struct Case {
    const char* what;
    std::set<ULONG> accepted;
    size_t requests;
    ULONG source;
  };
  for (const Case& c : {Case{"none", {0x7}, 4, 0}, Case{"comparator only", {QS_TSI_SOURCE_COMPARE}, 2,
                                                           QS_TSI_SOURCE_COMPARE}}) {
    SCOPED_TRACE(c.what);
    miniport.accept_sources = c.accepted;
    miniport.clear_requests();
    ASSERT_TRUE(Reopen(CMM_ENABLE_GART_CACHEABLE | 0x1));
    const auto sent = miniport.requests(IOCTL_MP_REGISTER_TIMESTAMP_WAIT);
    ASSERT_EQ(sent.size(), c.requests);
    MP_TIMESTAMP_WAIT_REQUEST last{};
    std::memcpy(&last, sent.back().input.data(), sizeof last);
    if (!c.source) {
      EXPECT_EQ(q->Tsi.pEvent, nullptr);
      EXPECT_EQ(q->Tsi.pSource, nullptr);
      EXPECT_EQ(last.ulSourceId, QS_TSI_SOURCE_SECOND) << "every id was tried, in order";
      QS_CAPS caps{};
      caps.ulSize = QS_CAPS_SIZE;
      EXPECT_EQ(QS_QueryCaps(client, &caps), CMM_OK);
      EXPECT_EQ(caps.flQueue & 0x01, 0u);
      ULONG record[QS_TSI_RECORD_DWORDS] = {};
      record[QS_TSI_RECORD_SOURCE] = QS_TSI_SOURCE_CONTEXT_SAVE;
      q->ulWaitMethods[1] = QS_WAIT_LOGIC_INTERRUPT;
      EXPECT_EQ(QS_SelectWaitLogic(q, record, &handles), QS_WAIT_LOGIC_POLL);
      q->ulWaitMethods[1] = 0;
    } else {
      ASSERT_NE(q->Tsi.pSource, nullptr);
      EXPECT_NE(q->Tsi.pEvent, nullptr);
      EXPECT_EQ(static_cast<QS_TSI*>(q->Tsi.pSource)->GetSourceId(), c.source);
      EXPECT_EQ(last.ulSourceId, c.source);
    }
  }
  miniport.accept_sources = {};
}

// A source of a queue whose device heap is gone (the device torn down around it) makes nothing, attaches
// nothing and is destroyed without giving its memory back to a heap that no longer exists.
TEST_F(CommandBuffers, SourcesWithoutADeviceHeapMakeAndGiveBackNothing) {
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  auto* src = static_cast<QS_TSI*>(q->Tsi.pSource);
  ASSERT_NE(src, nullptr);
  CMM_DEVICE* const device = q->pDevice;
  CMM_POOL_MANAGER* const pools = device->pPools;
  struct Case {
    const char* what;
    bool device, pools;
  };
  for (const Case& c : {Case{"no device", false, false}, Case{"no device heap", true, false}}) {
    SCOPED_TRACE(c.what);
    q->pDevice = c.device ? device : nullptr;
    device->pPools = c.pools ? pools : nullptr;
    EXPECT_EQ(QS_NewTsiSource(q, QS_TSI_SOURCE_CONTEXT_SAVE, 26, 2), nullptr);
    EXPECT_FALSE(src->Attach(nullptr, 1));
    EXPECT_EQ(src->AttachedBuffer(), nullptr);
    q->pDevice = device;
    device->pPools = pools;
  }
  // Destroyed while the heap is away: nothing is given back (the block went with the heap) and nothing
  // breaks; the device's own teardown later finds no source.
  const std::uint64_t free_before = AllPoolsFreeBytes();
  device->pPools = nullptr;
  QS_DestroyTsiSource(q, src, client);
  QS_DestroyTsiSource(q, nullptr, client);
  QS_DestroyTsiSource(nullptr, src, client);
  device->pPools = pools;
  q->Tsi.pSource = nullptr;
  EXPECT_EQ(AllPoolsFreeBytes(), free_before);
  QS_TeardownTsiSource(slot, client);
}

// Each id and family gets its class: the family-50 second source and the comparator have no request,
// the context-save source's address (none attached: 0) is marked by bit 0 only on the header families,
// and an id no class serves gets none.
TEST_F(CommandBuffers, TheSourceClassFollowsTheIdAndTheFamily) {
  struct Case {
    ULONG id, family;
    bool made;
    ULONG packet_dwords;
    ULONG second_word;
  };
  for (const Case& c : {Case{QS_TSI_SOURCE_CONTEXT_SAVE, 26, true, 2, 1}, Case{QS_TSI_SOURCE_CONTEXT_SAVE, 8, true, 2, 0},
                        Case{QS_TSI_SOURCE_SECOND, 26, true, 2, 0x4000000}, Case{QS_TSI_SOURCE_SECOND, 50, true, 0, 0},
                        Case{QS_TSI_SOURCE_THIRD, 26, true, 2, 0x80000000}, Case{QS_TSI_SOURCE_COMPARE, 26, true, 0, 0},
                        Case{0x20000001, 26, false, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " family " << std::dec << c.family);
    QS_TSI* src = QS_NewTsiSource(q, c.id, c.family, 2);
    ASSERT_EQ(src != nullptr, c.made);
    if (!src) continue;
    EXPECT_EQ(src->GetSourceId(), c.id);
    ULONG packet[QS_TSI_PACKET_DWORDS] = {0xDEAD, 0xDEAD};
    EXPECT_EQ(ULONG(src->EmitInterruptPacket(packet) - packet), c.packet_dwords);
    EXPECT_EQ(packet[1], c.packet_dwords ? c.second_word : 0xDEADu);
    QS_DestroyTsiSource(q, src, client);
  }
}

// The write-back refresh: which selected values the chip writes back by itself (stamp groups only with
// both bits, stamp B never on family 50, the 3D scratch values only where the family has them), a value
// it does not write back read from its scratch register into the block, and the block's address for a
// kernel context; the checks clear the answers first.
TEST_F(CommandBuffers, TheWriteBackRefreshReportsAndRefreshesTheSelectedValues) {
  const ULONG ctx = Context();
  constexpr ULONG kWriteBackDisables = QS_DISABLE_TIMESTAMP_WRITE_BACK | QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK |
                                       QS_DISABLE_PIXEL_CACHE_PURGE_WRITE_BACK | QS_DISABLE_3D_SCRATCH0_WRITE_BACK |
                                       QS_DISABLE_3D_SCRATCH1_WRITE_BACK;
  struct Case {
    ULONG family;
    ULONG disable;
    ULONG select;
    ULONG written_back;
  };
  for (const Case& c : {Case{26, 0, 0xFF, 0xFF}, Case{26, 0, 0x5, 0}, Case{26, 0, 0x13, 0x13},
                        Case{50, 0, 0xFF, 0x33}, Case{26, QS_DISABLE_TIMESTAMP_WRITE_BACK, 0xF, 0},
                        Case{26, QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK | QS_DISABLE_3D_SCRATCH1_WRITE_BACK, 0xF0, 0x60}}) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " disable " << c.disable << " select " << c.select);
    const ULONG family = q->ulChipFamily, disable = q->QS_DISABLE_FLAGS;
    q->ulChipFamily = c.family;
    // This mode set left every write-back off: each case names the ones that stay off.
    q->QS_DISABLE_FLAGS = (disable & ~kWriteBackDisables) | c.disable;
    // A stale throttle value in the block: refreshed from the register only when its write-back is off.
    WRITE_REGISTER_ULONG(q->RegisterBlock + 1404, 0x1234);
    auto* throttle = reinterpret_cast<volatile ULONG*>(q->pucWriteBack + 0x10);
    *throttle = 0xDEAD;
    QS_WRITEBACK_REQUEST r{ctx, c.select, 0xFFFFFFFF, nullptr};
    EXPECT_EQ(QS_RefreshWriteBack(client, &r), CMM_OK);
    EXPECT_EQ(r.flWrittenBack, c.written_back);
    EXPECT_EQ(r.pvWriteBack, q->pucWriteBack);
    EXPECT_EQ(*throttle, (c.disable & QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK) ? 0x1234u : 0xDEADu);
    q->ulChipFamily = family;
    q->QS_DISABLE_FLAGS = disable;
  }

  // With the stamps' write-back off, retired stamp A comes from its scratch registers.
  q->QS_DISABLE_FLAGS |= QS_DISABLE_TIMESTAMP_WRITE_BACK;
  QS_WriteStamp(q, QS_WB_RETIRED_STAMP_A, 0);
  const LONGLONG a = LONGLONG(ULONGLONG(READ_REGISTER_ULONG(q->RegisterBlock + 1401)) << 32 |
                              READ_REGISTER_ULONG(q->RegisterBlock + 1400));
  QS_WRITEBACK_REQUEST r{ctx, QS_WB_SELECT_STAMP_A, 0, nullptr};
  EXPECT_EQ(QS_RefreshWriteBack(client, &r), CMM_OK);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), a);
  EXPECT_NE(a, 0);
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_TIMESTAMP_WRITE_BACK;

  // The checks: the answers are cleared before the context and the engine are looked at.
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_BITBLT_THROTTLE_WRITE_BACK;
  struct Bad {
    CMM_CLIENT* who;
    bool request;
    ULONG context;
    bool running;
    ULONG code;
  };
  for (const Bad& b : {Bad{nullptr, true, ctx, true, QS_ERR_BAD_PARAMETER}, Bad{client, false, ctx, true, QS_ERR_BAD_PARAMETER},
                       Bad{client, true, ctx, false, QS_ERR_ENGINE_STOPPED}, Bad{client, true, 0, true, QS_ERR_NO_WRITE_BACK_VIEW},
                       Bad{client, true, ctx + 77, true, QS_ERR_NO_WRITE_BACK_VIEW}}) {
    SCOPED_TRACE(testing::Message() << "context " << b.context << " running " << b.running);
    if (!b.running) q->Flags.fetch_and(~QS_FLAG_RUNNING);
    QS_WRITEBACK_REQUEST bad{b.context, QS_WB_SELECT_BLIT_THROTTLE, 0xFFFFFFFF, q};
    EXPECT_EQ(QS_RefreshWriteBack(b.who, b.request ? &bad : nullptr), b.code);
    if (b.who && b.request) {
      EXPECT_EQ(bad.pvWriteBack, nullptr);
      EXPECT_EQ(bad.flWrittenBack, b.running ? QS_WB_SELECT_BLIT_THROTTLE : 0u);
    }
    q->Flags.fetch_or(QS_FLAG_RUNNING);
  }
}

}  // namespace

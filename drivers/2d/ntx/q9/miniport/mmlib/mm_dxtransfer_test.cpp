// DirectDraw capture transfers through the interface record: the request each transfer puts on engine 0
// (source lines, pitches, byte count, buffer polarity), the refusals, submission order and the report
// of finished transfers, the running-record limit, cancel, transfers waiting for the other field, and
// the copy path's staging buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "inc/mm_interfaces.h"
#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/dxapi.h"
#include "win/ke.h"
#include "win/mm.h"

namespace {

constexpr ULONG kDxtTransfer = 11, kDxtStatus = 12;  // routine indexes of the interface
constexpr ULONG kDxtEngine0Bit = 0x80000000;          // the engine-0 completion in status group 0
constexpr ULONG kDxtSurfaceOffset = 0x10000;

std::vector<ULONG>& DxtEvents() {
  static std::vector<ULONG> events;
  return events;
}
void DxtCallback(PVOID data) {
  ULONG* bits = static_cast<ULONG*>(data);
  DxtEvents().push_back(*bits);
  *bits = 0;
}

class MmDxTransfer : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    DxtEvents().clear();
    ASSERT_NO_FATAL_FAILURE(UseContiguousBuffers());
    ASSERT_EQ(ulMMInitialize(&init, mm.get(), 0, bufA, bufB), 0u);
    mm->extension = nullptr;
    vMMInitInterruptClients(mm.get());
    mm->extension = &extension;
    GUID guid = GUID_DxApi;
    QUERY_INTERFACE q{&guid, DXAPI_INTERFACE_SIZE, 1, reinterpret_cast<PINTERFACE>(&dx), nullptr};
    ASSERT_EQ(ulMMQueryInterface(mm.get(), &q), 0u);
    mm->extension = nullptr;  // interrupt-layer changes run directly from here on
    mm->lib.dx.callback = reinterpret_cast<PVOID>(DxtCallback);
    mm->lib.dx.callbackData = &eventData;
    surface.surfaceOffset = kDxtSurfaceOffset;
    surface.width = 720;
    surface.height = 480;
    surface.pitch = 1440;
    surface.bitCount = 16;
  }
  PMDL Memory(ULONG bytes, bool mapped = true) { return PageMdl(bytes, mapped); }
  ULONG Transfer(ULONG_PTR id, ULONG start, ULONG end, PVOID mdl, ULONG flags = 0) {
    DDTRANSFERININFO in{&surface, start, end, id, flags, mdl};
    return dx.routines[kDxtTransfer](&extension, &in, &out);
  }
  ULONG Finished(ULONG_PTR* id) {
    DDGETTRANSFERSTATUSOUTINFO o{};
    const ULONG r = dx.routines[kDxtStatus](&extension, nullptr, &o);
    *id = o.transferId;
    return r;
  }
  // The engine finishes its running transfer: interrupt service, then the group's slot DPCs.
  void Complete() {
    R(0x11) = kDxtEngine0Bit;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_TRUE(bMMInterruptService(mm.get()));
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (KDPC& dpc : mm->dpcSlotSet[0]) {
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc))
        copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
    KeLowerIrql(old);
    R(0x11) = 0;
  }
  // The engine-0 request a client transfer turned into while it waits behind the running one.
  const MM_TRANSFER_ENTRY* Waiting(ULONG_PTR clientId) const {
    for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records) {
      if (r.state != MMXFER_STATE_RUNNING || r.clientId != clientId) continue;
      for (const MM_TRANSFER_ENTRY& e : mm->lib.transfers.engines[0].queue)
        if (e.id == r.engineId) return &e;
    }
    return nullptr;
  }
  bool Running(ULONG_PTR clientId) const {
    for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records)
      if (r.state == MMXFER_STATE_RUNNING && r.clientId == clientId) return true;
    return false;
  }
  std::vector<ULONG_PTR> AllFinished() {
    std::vector<ULONG_PTR> ids;
    ULONG_PTR id = 0;
    while (Finished(&id) == DX_OK) ids.push_back(id);
    return ids;
  }

  DXAPI_INTERFACE dx{};
  DX_SURFACE_DATA surface{};
  DDTRANSFEROUTINFO out{};
  ULONG eventData = 0;
};

TEST_F(MmDxTransfer, EachTransferAsksEngineZeroForItsLinesPitchesAndPolarity) {
  struct Case {
    const char* what;
    LONG pitch;
    ULONG start, end, mdlBytes;
    ULONG windowFlags, overlayFlags, polarity, fourCC, surfaceCount, limit;
    ULONG wantOffset, wantBytes, wantSourcePitch, wantDestPitch, wantModeExtra, wantPolarity;
  };
  constexpr ULONG kFirst = MMXFER_MODE_FIRST_PITCHED, kSecond = MMXFER_MODE_SECOND_PITCHED;
  const Case cases[] = {
      {"lines 10-19 of a 720-pixel 16-bit surface", 1440, 10, 19, 14400, 0, 0, 0, 0, 0, 0,
       kDxtSurfaceOffset + 10 * 1440, 14400, 1440, 1440, 0, 0},
      {"a wider pitch: lines start a pitch apart", 2048, 10, 19, 14400, 0, 0, 1, 0, 0, 0,
       kDxtSurfaceOffset + 10 * 2048, 14400, 2048, 1440, kFirst, 1},
      {"client lines a pitch apart", 2048, 0, 9, 20480, 0, 0, 0, 0, 0, 0, kDxtSurfaceOffset, 14400, 2048, 2048,
       kFirst | kSecond, 0},
      {"client lines between line and pitch are packed", 2048, 0, 9, 16000, 0, 0, 0, 0, 0, 0, kDxtSurfaceOffset,
       14400, 2048, 1440, kFirst, 0},
      {"the limit flag moves ten of 100 lines", 1440, 0, 99, 144000, 0, 0, 0, 0, 0, 1, kDxtSurfaceOffset, 14400,
       1440, 1440, 0, 0},
      {"one field of an interleaved surface, second field", 1440, 0, 99, 144000, 0x1000, 0, 1, 0, 0, 0,
       kDxtSurfaceOffset + 1440, 144000, 2880, 1440, kFirst, 1},
      {"interleaved by the overlay flag, first field", 1440, 0, 99, 144000, 0, 0x800000, 0, 0, 0, 0,
       kDxtSurfaceOffset, 144000, 2880, 1440, kFirst, 0},
      {"VBI data in the lower half, polarity inverted", 1440, 0, 9, 14400, 0x400000, 0, 1, DX_FOURCC_VBI, 2, 0,
       kDxtSurfaceOffset + 240 * 1440, 14400, 1440, 1440, 0, 0},
      {"VBI data with three video surfaces keeps the polarity", 1440, 0, 9, 14400, 0, 0, 1, DX_FOURCC_VBI, 3, 0,
       kDxtSurfaceOffset, 14400, 1440, 1440, 0, 1},
  };
  ULONG_PTR id = 100;
  for (const Case& c : cases) {
    surface.pitch = c.pitch;
    surface.overlayFlags = c.overlayFlags;
    surface.fourCC = c.fourCC;
    mm->lib.windows[0].flags = c.windowFlags;
    mm->lib.windows[0].state = c.polarity;
    mm->lib.windows[0].surfaceCount = c.surfaceCount;
    mm->lib.clientFlag = c.limit;
    ASSERT_EQ(Transfer(++id, c.start, c.end, Memory(c.mdlBytes)), DX_OK) << c.what;
    const MM_TRANSFER_ENTRY* e = Waiting(id);
    if (!e) {  // the first one runs at once; the next ones queue behind it and show their request
      ASSERT_TRUE(Running(id)) << c.what;
      ASSERT_EQ(Transfer(++id, c.start, c.end, Memory(c.mdlBytes)), DX_OK) << c.what;
      e = Waiting(id);
    }
    ASSERT_NE(e, nullptr) << c.what;
    EXPECT_EQ(e->engineAddress, c.wantOffset) << c.what;
    EXPECT_EQ(e->byteCount, c.wantBytes) << c.what;
    EXPECT_EQ(e->pitch, c.wantSourcePitch) << c.what;
    EXPECT_EQ(e->secondPitch, c.wantDestPitch) << c.what;
    EXPECT_EQ(e->lineLength, 1440u) << c.what;
    EXPECT_EQ(e->flags & ~MMXFER_STATE_MASK, MMXFER_MODE_DEFAULT | c.wantModeExtra) << c.what;
    EXPECT_EQ(out.bufferPolarity, c.wantPolarity) << c.what;
    // Let the engine take the next case's transfer at once: finish and report everything so far.
    while (mm->lib.transfers.engines[0].free == 0) Complete();
    AllFinished();
  }
}

TEST_F(MmDxTransfer, BadTransfersAreRefusedAndQueueNothing) {
  PMDL unmapped = Memory(14400, false);
  struct Case {
    const char* what;
    ULONG start, end;
    PMDL mdl;
    ULONG videoPortId, bitCount;
  };
  const Case cases[] = {
      {"memory one byte short", 10, 19, Memory(14399), 0, 16},
      {"memory that is not mapped", 10, 19, unmapped, 0, 16},
      {"no memory", 10, 19, nullptr, 0, 16},
      {"end before start", 19, 10, Memory(14400), 0, 16},
      {"another video port", 10, 19, Memory(14400), 1, 16},
      {"a surface without pixels", 10, 19, Memory(14400), 0, 0},
      {"lines past the frame-buffer range", 0xFFFFF00, 0xFFFFF00, Memory(14400), 0, 16},
      {"the last line past the surface", 471, 480, Memory(14400), 0, 16},
  };
  for (const Case& c : cases) {
    surface.videoPortId = c.videoPortId;
    surface.bitCount = c.bitCount;
    EXPECT_EQ(Transfer(7, c.start, c.end, c.mdl), DXERR_GENERIC) << c.what;
  }
  DDTRANSFERININFO in{nullptr, 0, 0, 7, 0, Memory(64)};
  EXPECT_EQ(dx.routines[kDxtTransfer](&extension, &in, &out), DXERR_GENERIC) << "no surface";
  for (const MM_DXT_RECORD& r : mm->lib.dxTransfers.records) EXPECT_EQ(r.state, 0u);
  for (const MM_DXT_SLOT& s : mm->lib.dxTransfers.queue) EXPECT_EQ(s.state, 0u);
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
  // Forty lines of the second field of an interleaved surface from frame line 400 take every second line
  // down to the surface's last; from line 401 they would read one line past it.
  surface.videoPortId = 0;
  surface.bitCount = 16;
  mm->lib.windows[0].flags = 0x1000;
  mm->lib.windows[0].state = 1;
  EXPECT_EQ(Transfer(7, 400, 439, Memory(40 * 1440)), DX_OK) << "down to the surface's last line";
  EXPECT_EQ(Transfer(8, 401, 440, Memory(40 * 1440)), DXERR_GENERIC) << "one line past the surface";
}

// Another user of engine 0 filled its queue: a transfer answered DX_OK waits (with the ones behind it, in
// order) until the engine moves on, then runs and is reported as any other.
TEST_F(MmDxTransfer, AFullEngineQueueHoldsATransferUntilTheEngineMovesOn) {
  ULONG foreign = 0;
  for (;; ++foreign) {
    MM_TRANSFER_REQUEST r{};
    r.request = MMXFER_QUEUE;
    r.kind = MMXFER_KIND_FB_TO_SYSTEM;
    r.mode = MMXFER_MODE_DEFAULT;
    r.addressA = 0x1000;
    r.mdl = Memory(1440);
    r.byteCount = 1440;
    r.completion = [](PVOID, PULONG) {};
    mmlib::ulMMTransfer(mm.get(), &r);
    if (r.result == MMXFER_RESULT_QUEUE_FULL) break;
    ASSERT_EQ(r.result, MMXFER_RESULT_DONE);
    ASSERT_LT(foreign, 20u);
  }
  ASSERT_EQ(foreign, 11u) << "one running, ten queued";
  ASSERT_EQ(Transfer(1, 0, 0, Memory(1440)), DX_OK);
  ASSERT_EQ(Transfer(2, 1, 1, Memory(1440)), DX_OK);
  EXPECT_FALSE(Running(1));
  ULONG_PTR id = 0;
  EXPECT_EQ(Finished(&id), DXERR_GENERIC) << "nothing finished, nothing failed";
  Complete();
  EXPECT_TRUE(Running(1)) << "the engine took the next foreign transfer: room for the first";
  EXPECT_FALSE(Running(2)) << "the second waits behind it";
  for (ULONG i = 1; i < foreign; ++i) Complete();
  EXPECT_TRUE(Running(2));
  EXPECT_TRUE(DxtEvents().empty()) << "none of the client's transfers finished yet";
  Complete();
  Complete();
  EXPECT_EQ(DxtEvents(), (std::vector<ULONG>{DDIRQ_BUSMASTER, DDIRQ_BUSMASTER}));
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{1, 2}));
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
}

// A transfer the engine refuses for good (a list longer than it holds) or cannot start (the engine never
// went idle) ends failed: the client's callback hears of it and DxGetTransferStatus hands out its id
// with DXERR_TRANSFER_FAILED; the engine keeps nothing of it and later transfers run.
TEST_F(MmDxTransfer, ATransferTheEngineRefusesOrCannotStartIsReportedFailed) {
  surface.height = 4096;
  ASSERT_EQ(Transfer(1, 0, 2999, Memory(3000 * 1440)), DX_OK) << "the library took it";
  EXPECT_EQ(DxtEvents(), (std::vector<ULONG>{DDIRQ_BUSMASTER}));
  ULONG_PTR id = 0;
  EXPECT_EQ(Finished(&id), DXERR_TRANSFER_FAILED);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Finished(&id), DXERR_GENERIC) << "reported once";

  ASSERT_EQ(Transfer(2, 0, 0, Memory(1440)), DX_OK);
  Complete();
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{2}));

  DxtEvents().clear();
  mm->lib.options.bmFixOverride = 1;
  R(452) = 1;  // the ring is never read to its end: the engine does not go idle
  ASSERT_EQ(Transfer(3, 0, 0, Memory(1440)), DX_OK);
  EXPECT_EQ(DxtEvents(), (std::vector<ULONG>{DDIRQ_BUSMASTER}));
  EXPECT_EQ(Finished(&id), DXERR_TRANSFER_FAILED);
  EXPECT_EQ(id, 3u);
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) {
    EXPECT_EQ(slot.id, 0u) << "no list slot is kept for it";
    EXPECT_EQ(slot.flags, 0u);
  }
  R(452) = 0;
  ASSERT_EQ(Transfer(4, 0, 0, Memory(1440)), DX_OK);
  Complete();
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{4}));
  EXPECT_EQ(mm->lib.dxTransfers.completionCounter, mm->lib.dxTransfers.startOrder);
}

// A transfer waiting behind another user's work on engine 0, which the engine then cannot start, ends
// failed: its finish is not taken for a transfer that ran.
TEST_F(MmDxTransfer, ATransferThatCannotStartBehindAnotherIsReportedFailed) {
  mm->lib.options.bmFixOverride = 1;
  PMDL other = Memory(1440);
  MM_TRANSFER_REQUEST busy{};
  busy.request = MMXFER_QUEUE;
  busy.kind = MMXFER_KIND_FB_TO_SYSTEM;
  busy.mode = MMXFER_MODE_DEFAULT;
  busy.addressA = 0x1000;
  busy.mdl = other;
  busy.byteCount = 1440;
  ASSERT_EQ(mmlib::ulMMTransfer(mm.get(), &busy), 0u) << "another user keeps the engine busy";
  ASSERT_EQ(Transfer(2, 0, 0, Memory(1440)), DX_OK);
  R(452) = 1;  // the engine finishes the other's and then never goes idle
  Complete();
  ULONG_PTR id = 0;
  EXPECT_EQ(Finished(&id), DXERR_TRANSFER_FAILED);
  EXPECT_EQ(id, 2u);
  EXPECT_EQ(DxtEvents(), (std::vector<ULONG>{DDIRQ_BUSMASTER}));
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots)
    if (slot.id != busy.id) EXPECT_EQ(slot.id, 0u);
  R(452) = 0;
}

// A streaming client collects each finished transfer and submits the next from its DirectDraw callback:
// the library calls it with none of its locks held.
struct Streaming {
  DXAPI_INTERFACE* dx;
  PVOID extension;
  DDTRANSFERININFO next;
  DDTRANSFEROUTINFO out;
  std::vector<std::pair<ULONG, ULONG_PTR>> collected;  // {status answer, id}
  ULONG submitted;
};
Streaming* g_streaming = nullptr;
void StreamOn(PVOID data) {
  Streaming& c = *g_streaming;
  ULONG* bits = static_cast<ULONG*>(data);
  if (!(*bits & DDIRQ_BUSMASTER)) return;
  *bits = 0;
  DDGETTRANSFERSTATUSOUTINFO o{};
  const ULONG r = c.dx->routines[kDxtStatus](c.extension, nullptr, &o);
  c.collected.push_back({r, o.transferId});
  if (c.submitted >= 3) return;
  c.next.transferId = ++c.submitted;
  c.dx->routines[kDxtTransfer](c.extension, &c.next, &c.out);
}

TEST_F(MmDxTransfer, AClientMaySubmitAndCollectFromItsCallback) {
  Streaming c{&dx, &extension, DDTRANSFERININFO{&surface, 0, 0, 1, 0, Memory(1440)}, {}, {}, 1};
  g_streaming = &c;
  ULONG data = 0;
  DDENABLEIRQINFO irq{DDIRQ_BUSMASTER, 0, StreamOn, &data};
  ASSERT_EQ(dx.routines[1](&extension, &irq, nullptr), DX_OK) << "DxEnableIrq";
  ASSERT_EQ(dx.routines[kDxtTransfer](&extension, &c.next, &c.out), DX_OK);
  for (int i = 0; i < 3; ++i) Complete();
  EXPECT_EQ(c.collected, (std::vector<std::pair<ULONG, ULONG_PTR>>{{DX_OK, 1}, {DX_OK, 2}, {DX_OK, 3}}));
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
  g_streaming = nullptr;
}

TEST_F(MmDxTransfer, FinishedTransfersAreReportedInOrderAndTheEleventhWaitsForARecord) {
  ULONG_PTR id = 0;
  EXPECT_EQ(Finished(&id), DXERR_GENERIC) << "nothing finished yet";
  for (ULONG_PTR i = 1; i <= 11; ++i) ASSERT_EQ(Transfer(i, 0, 0, Memory(1440)), DX_OK);
  EXPECT_FALSE(Running(11)) << "ten running records: the eleventh stays queued";
  Complete();
  Complete();
  EXPECT_EQ(DxtEvents(), (std::vector<ULONG>{DDIRQ_BUSMASTER, DDIRQ_BUSMASTER}));
  EXPECT_FALSE(Running(11)) << "finished records hold their place until reported";
  ASSERT_EQ(Finished(&id), DX_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(Running(11)) << "the freed record starts the queued transfer";
  for (int i = 0; i < 9; ++i) Complete();
  // Reported in the order of the records: the eleventh took the first one.
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{11, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(Finished(&id), DXERR_GENERIC);
  EXPECT_EQ(mm->lib.dxTransfers.completionCounter, mm->lib.dxTransfers.startOrder);
}

// A client that has queued transfers for a long time: the sequence numbers are brought back down before
// they run out, and the transfers queued across that point still start in the order they came, a
// withdrawn one skipped.
TEST_F(MmDxTransfer, TransfersQueuedAcrossTheSequenceRebaseStartInOrder) {
  // The counters as some 1.9 billion earlier transfers left them (all started).
  mm->lib.dxTransfers.sequence = mm->lib.dxTransfers.startCounter = 0x6FFFFFF8;
  for (ULONG_PTR i = 1; i <= 13; ++i) ASSERT_EQ(Transfer(i, 0, 0, Memory(1440)), DX_OK) << i;
  for (ULONG_PTR i = 1; i <= 10; ++i) EXPECT_TRUE(Running(i)) << i;
  EXPECT_LT(mm->lib.dxTransfers.sequence, 0x6FFFFFF8u) << "brought down on the way";
  DDTRANSFERININFO cancel{};
  cancel.transferId = 12;
  cancel.transferFlags = DDTRANSFER_CANCEL;
  ASSERT_EQ(dx.routines[kDxtTransfer](&extension, &cancel, &out), DX_OK);
  ULONG_PTR id = 0;
  Complete();
  ASSERT_EQ(Finished(&id), DX_OK);
  EXPECT_EQ(id, 1u);
  EXPECT_TRUE(Running(11));
  EXPECT_FALSE(Running(13)) << "one record was freed";
  Complete();
  ASSERT_EQ(Finished(&id), DX_OK);
  EXPECT_EQ(id, 2u);
  EXPECT_TRUE(Running(13)) << "the withdrawn twelfth is skipped";
  for (int i = 0; i < 10; ++i) Complete();
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{11, 13, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_EQ(Transfer(14, 0, 0, Memory(1440)), DX_OK);
  EXPECT_TRUE(Running(14)) << "and later ones start at once";
}

TEST_F(MmDxTransfer, CancelWithdrawsQueuedAndRunningTransfersAndRefusesUnknownIds) {
  for (ULONG_PTR i = 1; i <= 11; ++i) ASSERT_EQ(Transfer(i, 0, 0, Memory(1440)), DX_OK);
  EXPECT_EQ(Transfer(11, 0, 0, nullptr, DDTRANSFER_CANCEL), DX_OK) << "queued in the library";
  EXPECT_EQ(Transfer(11, 0, 0, nullptr, DDTRANSFER_CANCEL), DXERR_GENERIC) << "already gone";
  EXPECT_EQ(Transfer(99, 0, 0, nullptr, DDTRANSFER_CANCEL), DXERR_GENERIC) << "never submitted";
  EXPECT_EQ(Transfer(2, 0, 0, nullptr, DDTRANSFER_CANCEL), DX_OK) << "waiting on the engine";
  EXPECT_FALSE(Running(2));
  // A later transfer is not held back by the withdrawn sequence.
  ASSERT_EQ(Transfer(12, 0, 0, Memory(1440)), DX_OK);
  EXPECT_TRUE(Running(12));
  for (int i = 0; i < 10; ++i) Complete();
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{1, 12, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(MmDxTransfer, TransfersOfMoreThanAFieldWaitForTheOtherField) {
  mm->lib.windows[0].flags = 0x1000;  // interleaved
  mm->lib.windows[0].state = 0;
  for (ULONG_PTR i = 1; i <= 4; ++i) ASSERT_EQ(Transfer(i, 0, 299, Memory(300 * 1440)), DX_OK);
  EXPECT_EQ(Transfer(5, 0, 299, Memory(300 * 1440)), DXERR_GENERIC) << "four next-field slots";
  EXPECT_FALSE(Running(1));
  // A short transfer submitted meanwhile starts; the waiting ones hold nothing else back.
  ASSERT_EQ(Transfer(6, 0, 9, Memory(14400)), DX_OK);
  EXPECT_TRUE(Running(6));
  EXPECT_FALSE(mmlib::bMMMoveNextFieldTransfers(mm.get())) << "a field of polarity 0 moves nothing";
  EXPECT_EQ(Transfer(3, 0, 0, nullptr, DDTRANSFER_CANCEL), DX_OK) << "withdrawn while waiting";
  mm->lib.windows[0].state = 1;
  EXPECT_TRUE(mmlib::bMMMoveNextFieldTransfers(mm.get()));
  for (ULONG_PTR i : {1, 2, 4}) EXPECT_TRUE(Running(i)) << i;
  const MM_TRANSFER_ENTRY* e = Waiting(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pitch, 1440u) << "more than a field: the frame's lines one after another";
  EXPECT_EQ(e->byteCount, 300u * 1440);
  for (int i = 0; i < 4; ++i) Complete();
  EXPECT_EQ(AllFinished(), (std::vector<ULONG_PTR>{6, 1, 2, 4}));
}

TEST_F(MmDxTransfer, TheCopyPathStagesDataAndCopiesItToTheClientOnCompletion) {
  constexpr ULONG kBytes = MM_DXT_RECORDS * MM_DXT_COPY_BUFFER_BYTES;
  auto* copyMemory = static_cast<UCHAR*>(MmAllocateContiguousMemory(kBytes, mmtest::Pa(0xFFFFFFFF)));
  ASSERT_NE(copyMemory, nullptr);
  mm->lib.grants.captureCopy = copyMemory;
  mm->lib.grants.captureCopyLength = kBytes;
  mm->lib.options.agpCopyForVidCap = 0x80000001;
  mm->lib.options.outDebugRegistry = 1;
  mm->lib.clientFlag = 1;
  mm->extension = &extension;  // the status value goes to the device's key
  mmlib::vMMInitCaptureCopy(mm.get());
  mm->extension = nullptr;
  EXPECT_EQ(mm->lib.clientFlag, 0u) << "setup clears the limit flag";
  EXPECT_EQ(mmtest::Fake().Dword("MMLIB\\ROUsingAGPMemcpyForVidCap"), 0x80000001u);

  PMDL first = Memory(1440), second = Memory(1440);
  ASSERT_EQ(Transfer(1, 0, 0, first), DX_OK);
  ASSERT_EQ(Transfer(2, 0, 0, second), DX_OK);
  const MM_TRANSFER_ENTRY* e = Waiting(2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mdl, nullptr);
  EXPECT_EQ(e->systemAddress, reinterpret_cast<ULONG_PTR>(copyMemory + MM_DXT_COPY_BUFFER_BYTES))
      << "the second record's staging buffer";
  std::memset(copyMemory, 0x5A, 1440);
  std::memset(copyMemory + MM_DXT_COPY_BUFFER_BYTES, 0xA5, 1440);
  Complete();
  Complete();
  const auto* a = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(first, NormalPagePriority));
  const auto* b = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(second, NormalPagePriority));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a), 1440), std::string(1440, '\x5A'));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 1440), std::string(1440, '\xA5'));
  MmFreeContiguousMemory(copyMemory);
}

// The engine as it runs a descriptor list: each descriptor moves its count from the frame-buffer card
// address to the system bus address; here each line's bytes carry the line's number (+1), and system
// memory is the contiguous staging memory at `base` (its bus address `bus`).
void RunListIntoStaging(const MM_TRANSFER_LIST_SLOT& slot, ULONG surfaceCard, ULONG pitch, UCHAR* base, ULONGLONG bus,
                        ULONG bytes) {
  const auto* d = static_cast<const ULONG*>(slot.descriptors);
  for (ULONG i = 0; i < MM_XFER_MAX_PIECES; ++i, d += 4) {
    const ULONG count = d[2] & 0xFFFFF;
    const ULONG line = (d[0] - surfaceCard) / pitch;
    ASSERT_GE(d[1], bus);
    ASSERT_LE(d[1] - bus + count, bytes) << "the engine writes inside the staging buffers";
    std::memset(base + (d[1] - bus), static_cast<int>(line + 1), count);
    if (d[2] & MM_XFER_LAST_DESCRIPTOR) return;
  }
}

// On the copy path the engine writes a transfer's lines at the client's pitch into the staging buffer:
// the copy to the client takes them at that pitch, each line whole (the last one too). A frame whose lines
// so laid out do not fit a staging buffer goes straight to the client's memory, never past its buffer into
// the next record's.
TEST_F(MmDxTransfer, TheCopyPathCopiesLinesAtTheClientsPitchAndNeverOverrunsItsBuffer) {
  constexpr ULONG kBytes = MM_DXT_RECORDS * MM_DXT_COPY_BUFFER_BYTES, kPitch = 1536, kLine = 1440;
  auto* copyMemory = static_cast<UCHAR*>(MmAllocateContiguousMemory(kBytes, mmtest::Pa(0xFFFFFFFF)));
  ASSERT_NE(copyMemory, nullptr);
  mm->lib.grants.captureCopy = copyMemory;
  mm->lib.grants.captureCopyLength = kBytes;
  mm->lib.options.agpCopyForVidCap = 0x80000001;
  mmlib::vMMInitCaptureCopy(mm.get());
  surface.pitch = kPitch;

  // Ten lines into memory of ten pitches: the lines are kept a pitch apart.
  PMDL ten = Memory(10 * kPitch);
  ASSERT_EQ(Transfer(1, 0, 9, ten), DX_OK);
  const MM_DXT_RECORD& rec = mm->lib.dxTransfers.records[0];
  ASSERT_EQ(rec.state, MMXFER_STATE_RUNNING);
  const MM_TRANSFER_LIST_SLOT* slot = nullptr;
  for (const MM_TRANSFER_LIST_SLOT& s : mm->lib.transfers.slots)
    if (s.id == rec.engineId) slot = &s;
  ASSERT_NE(slot, nullptr);
  const ULONG surfaceCard = 0x1000000 + kDxtSurfaceOffset;  // the fixture's frame buffer starts at 16 MB
  ASSERT_NO_FATAL_FAILURE(RunListIntoStaging(*slot, surfaceCard, kPitch, copyMemory,
                                             static_cast<ULONGLONG>(MmGetPhysicalAddress(copyMemory).QuadPart), kBytes));
  Complete();
  const auto* client = static_cast<const UCHAR*>(MmGetSystemAddressForMdlSafe(ten, NormalPagePriority));
  for (ULONG k = 0; k < 10; ++k)
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(client + k * kPitch), kLine), std::string(kLine, char(k + 1)))
        << "line " << k;

  // A whole frame of 480 lines at that pitch: 479 pitches and a line, more than a staging buffer holds.
  PMDL small = Memory(kLine), frame = Memory(480 * kPitch);
  ASSERT_EQ(Transfer(2, 0, 0, small), DX_OK);
  ASSERT_EQ(Transfer(3, 0, 479, frame), DX_OK);
  const MM_TRANSFER_ENTRY* e = Waiting(3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->mdl, frame) << "straight to the client's memory";
  EXPECT_EQ(e->systemAddress, 0u);
  MmFreeContiguousMemory(copyMemory);
}

}  // namespace

// The library's bus-master transfer service on a plain register file: request checks, ids and queues,
// cancel and status, the physical and descriptor lists of a pitched transfer across pages, the engine
// start registers, completions in order through the interrupt layer, the PCI-GART path and power.
#include <gtest/gtest.h>

#include <array>

#include <cstring>
#include <functional>
#include <vector>

#include "inc/mmlib.h"
#include "mmlib/mm_seams.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/mm.h"

namespace {

constexpr ULONG kTransferStatus0 = 0x11;
constexpr ULONG kEngine0Bit = 0x80000000;  // source 8
constexpr ULONG kChannelBit0 = 0x1000;     // source 0x20000001, then 0x2000.. for channels 1-3

struct Done {
  PVOID context;
  ULONG id;
  bool start;
};
std::vector<Done>& Log() {
  static std::vector<Done> log;
  return log;
}
void Completed(PVOID context, PULONG id) { Log().push_back({context, *id, false}); }
void Started(PVOID context, PULONG id) { Log().push_back({context, *id, true}); }

class MmTransfer : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    Log().clear();
    // The lists must have bus addresses: the library's two buffers come from physical memory here.
    ASSERT_NO_FATAL_FAILURE(UseContiguousBuffers());
    Start();
  }
  // Without a video port the interrupt layer's synchronized changes run directly (no extension).
  void Start() {
    ASSERT_EQ(ulMMInitialize(&init, mm.get(), 0, bufA, bufB), 0u);
    mm->extension = nullptr;
    vMMInitInterruptClients(mm.get());
  }
  void TearDown() override {
    for (auto& [mdl, va] : buffers) {
      MmUnmapLockedPages(va, mdl);
      MmFreePagesFromMdl(mdl);
      ExFreePool(mdl);
    }
    buffers.clear();
    MmFixture::TearDown();
  }

  // System memory of scattered pages, mapped: its MDL.
  PMDL SystemMemory(ULONG bytes, UCHAR** linear) {
    PMDL mdl = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), bytes);
    EXPECT_NE(mdl, nullptr);
    *linear = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    buffers.push_back({mdl, *linear});
    return mdl;
  }

  MM_TRANSFER_REQUEST Fb2System(PVOID mdl, ULONG bytes, ULONG_PTR offset = 0x1000) {
    MM_TRANSFER_REQUEST r{};
    r.request = MMXFER_QUEUE;
    r.kind = MMXFER_KIND_FB_TO_SYSTEM;
    r.mode = MMXFER_MODE_DEFAULT;
    r.completion = Completed;
    r.context = &context;
    r.addressA = offset;
    r.mdl = mdl;
    r.byteCount = bytes;
    return r;
  }
  ULONG Submit(MM_TRANSFER_REQUEST& r) { return mmlib::ulMMTransfer(mm.get(), &r); }
  ULONG Status(ULONG id, ULONG* state) {
    MM_TRANSFER_REQUEST r{};
    r.request = MMXFER_STATUS;
    r.id = id;
    const ULONG status = Submit(r);
    *state = r.mode;
    return status;
  }

  // The engine raises its completion: the interrupt service, then the group's slot DPC.
  void Complete(ULONG statusBits) {
    R(kTransferStatus0) = statusBits;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    ASSERT_TRUE(bMMInterruptService(mm.get()));
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (KDPC& dpc : mm->dpcSlotSet[0]) {
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc)) copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
    KeLowerIrql(old);
    R(kTransferStatus0) = 0;
  }

  const MM_TRANSFER_LIST_SLOT* SlotOf(ULONG id) const {
    for (const MM_TRANSFER_LIST_SLOT& s : mm->lib.transfers.slots)
      if (s.id == id) return &s;
    return nullptr;
  }

  std::vector<std::pair<PMDL, PVOID>> buffers;
  int context = 0;
};

TEST_F(MmTransfer, QueryAnswersTheCapabilityAndTheKinds) {
  MM_TRANSFER_REQUEST r{};
  r.request = MMXFER_QUERY;
  ASSERT_EQ(Submit(r), 0u);
  EXPECT_EQ(r.result, MMXFER_RESULT_DONE);
  EXPECT_EQ(r.mode, 0x30013u);
  EXPECT_EQ(r.kind, 0x7F83u);
  // The engines switched off answer 7 to everything.
  mm->flags |= MMF_BUS_MASTER;
  MM_TRANSFER_REQUEST q{};
  q.request = MMXFER_QUEUE;
  EXPECT_EQ(Submit(q), 0u);
  EXPECT_EQ(q.result, MMXFER_RESULT_ENGINES_OFF);
}

// Family 50 has no engine-0 start register: it offers neither frame-buffer kind, and refuses them.
TEST_F(MmTransfer, KindsOfferedFollowTheFamilyAndTheKindsFlag) {
  struct Case {
    ULONG family;
    bool kindsFlag;
    ULONG offered;
  } const cases[] = {{7, false, 0x7F83}, {7, true, 0x3}, {50, false, 0x7F80}, {50, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "family " << c.family << " flag " << c.kindsFlag);
    mm->familyCode = c.family;
    mm->flags = c.kindsFlag ? (mm->flags | MMF_TRANSFER_KINDS) : (mm->flags & ~MMF_TRANSFER_KINDS);
    mm->lib.transfers.initialized = 0;
    mmlib::vMMInitTransferEngines(mm.get());
    MM_TRANSFER_REQUEST r{};
    r.request = MMXFER_QUERY;
    ASSERT_EQ(Submit(r), 0u);
    EXPECT_EQ(r.kind, c.offered);
    if (!(c.offered & MMXFER_KIND_FB_TO_SYSTEM)) {
      UCHAR* linear = nullptr;
      MM_TRANSFER_REQUEST q = Fb2System(SystemMemory(4096, &linear), 4096);
      Submit(q);
      EXPECT_NE(q.result, MMXFER_RESULT_DONE);
    }
  }
}

TEST_F(MmTransfer, RequestsThatAreRefusedQueueNothing) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(5 * 4096, &sys);
  PMDL shortMdl = SystemMemory(4096, &sys);
  MDL unmapped{};
  unmapped.ByteCount = 4096;
  struct Case {
    const char* what;
    std::function<void(MM_TRANSFER_REQUEST&)> edit;
    ULONG result;
    ULONG status;
  } cases[] = {
      {"kind 4 is not offered", [](MM_TRANSFER_REQUEST& r) { r.kind = 4; }, 1, MM_STATUS_INVALID_REQUEST},
      {"two kinds", [](MM_TRANSFER_REQUEST& r) { r.kind = 3; }, 1, MM_STATUS_INVALID_REQUEST},
      {"system address and MDL both", [&](MM_TRANSFER_REQUEST& r) { r.addressB = reinterpret_cast<ULONG_PTR>(sys); },
       1, MM_STATUS_INVALID_REQUEST},
      {"no frame-buffer address", [](MM_TRANSFER_REQUEST& r) { r.addressA = 0; }, 1, MM_STATUS_INVALID_REQUEST},
      {"FIFO read with neither address nor MDL",
       [](MM_TRANSFER_REQUEST& r) {
         r.kind = 256;
         r.mdl = nullptr;
       },
       1, MM_STATUS_INVALID_REQUEST},
      {"mode without a 0xF0000 capability bit", [](MM_TRANSFER_REQUEST& r) { r.mode = 0x11; }, 1,
       MM_STATUS_INVALID_REQUEST},
      {"mode without a 0xF capability bit", [](MM_TRANSFER_REQUEST& r) { r.mode = 0x10010; }, 1,
       MM_STATUS_INVALID_REQUEST},
      {"MDL shorter than the count", [&](MM_TRANSFER_REQUEST& r) { r.mdl = shortMdl; }, 1, MM_STATUS_INVALID_REQUEST},
      {"MDL not mapped", [&](MM_TRANSFER_REQUEST& r) { r.mdl = &unmapped; r.byteCount = 16; }, 1,
       MM_STATUS_INVALID_REQUEST},
      {"line longer than its pitch",
       [](MM_TRANSFER_REQUEST& r) {
         r.mode |= MMXFER_MODE_SECOND_PITCHED;
         r.lineLength = 1024;
         r.secondPitch = 1000;
       },
       1, MM_STATUS_INVALID_REQUEST},
      {"line longer than a page",
       [](MM_TRANSFER_REQUEST& r) {
         r.mode |= MMXFER_MODE_SECOND_PITCHED;
         r.lineLength = 4100;
         r.secondPitch = 8192;
       },
       1, MM_STATUS_INVALID_REQUEST},
      {"line mode with less than a line",
       [](MM_TRANSFER_REQUEST& r) {
         r.mode |= MMXFER_MODE_SECOND_PITCHED;
         r.lineLength = 1024;
         r.secondPitch = 1024;
         r.byteCount = 1000;
       },
       1, MM_STATUS_INVALID_REQUEST},
      {"1,001 pieces",
       [](MM_TRANSFER_REQUEST& r) {
         r.mode |= MMXFER_MODE_SECOND_PITCHED;
         r.lineLength = 8;
         r.secondPitch = 16;
         r.byteCount = 8 * 1001;
       },
       1, MM_STATUS_INVALID_REQUEST},
      {"offset past the frame buffer", [](MM_TRANSFER_REQUEST& r) { r.addressA = (32u << 20) - 100; }, 1,
       MM_STATUS_INVALID_REQUEST},
  };
  for (const Case& c : cases) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 4 * 4096);
    c.edit(r);
    EXPECT_EQ(Submit(r), c.status) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(R(MM_REG_XFER_START), 0u) << c.what;
  }
  for (const MM_TRANSFER_ENGINE& e : mm->lib.transfers.engines) {
    EXPECT_EQ(e.free, 1u);
    for (const MM_TRANSFER_ENTRY& q : e.queue) EXPECT_EQ(q.id, 0u);
  }
  // 1,000 pieces still go.
  MM_TRANSFER_REQUEST r = Fb2System(mdl, 8 * 1000);
  r.mode |= MMXFER_MODE_SECOND_PITCHED;
  r.lineLength = 8;
  r.secondPitch = 16;
  EXPECT_EQ(Submit(r), 0u);
  EXPECT_EQ(r.result, MMXFER_RESULT_DONE);
}

TEST_F(MmTransfer, IdsCountFromTheSeedAndEncodeCodeAndEngine) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  struct Case {
    ULONG kind;
    ULONG id;
  } cases[] = {
      {MMXFER_KIND_FB_TO_SYSTEM, 0x545010}, {MMXFER_KIND_TO_FB_B, 0x545100}, {256, 0x545292},
      {0x4000, 0x5453F4}, {128, 0x545481},
  };
  for (const Case& c : cases) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 64);
    r.kind = c.kind;
    if (c.kind == MMXFER_KIND_TO_FB_B) {
      r.addressA = 0;  // the system side is the MDL, the frame buffer at B
      r.addressB = 0x2000;
    }
    if (c.kind >= 128) {
      r.mdl = nullptr;
      r.addressA = reinterpret_cast<ULONG_PTR>(sys);
    }
    ASSERT_EQ(Submit(r), 0u) << std::hex << c.kind;
    EXPECT_EQ(r.id, c.id) << std::hex << c.kind;
    EXPECT_EQ(r.mode, MMXFER_STATE_QUEUED);
  }
  // Each engine was idle, so each started at once on its own register.
  EXPECT_NE(R(MM_REG_XFER_START) & 1, 0u);
  EXPECT_EQ(R(MM_REG_XFER_CHANNEL_START + 4), SlotOf(0x545292)->descriptorBus);
  EXPECT_EQ(R(MM_REG_XFER_CHANNEL_START + 12), SlotOf(0x5453F4)->descriptorBus);
  EXPECT_EQ(R(MM_REG_XFER_CHANNEL_START), SlotOf(0x545481)->descriptorBus);
}

TEST_F(MmTransfer, ATenDeepQueueBehindTheRunningTransferRefusesTheNext) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  std::vector<ULONG> ids;
  for (int i = 0; i < 11; ++i) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 256);
    ASSERT_EQ(Submit(r), 0u);
    ASSERT_EQ(r.result, MMXFER_RESULT_DONE);
    ids.push_back(r.id);
  }
  MM_TRANSFER_REQUEST full = Fb2System(mdl, 256);
  EXPECT_EQ(Submit(full), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(full.result, MMXFER_RESULT_QUEUE_FULL);
  EXPECT_EQ(full.id, 0u);

  ULONG state = 0;
  ASSERT_EQ(Status(ids[0], &state), 0u);
  EXPECT_EQ(state, MMXFER_STATE_RUNNING);
  ASSERT_EQ(Status(ids[5], &state), 0u);
  EXPECT_EQ(state, MMXFER_STATE_QUEUED);

  // A queued transfer cancelled is gone; its place takes a new one.
  MM_TRANSFER_REQUEST cancel{};
  cancel.request = MMXFER_CANCEL;
  cancel.id = ids[5];
  ASSERT_EQ(Submit(cancel), 0u);
  EXPECT_EQ(cancel.result, MMXFER_RESULT_DONE);
  EXPECT_EQ(Status(ids[5], &state), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(Submit(cancel), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(cancel.result, MMXFER_RESULT_INVALID);
  MM_TRANSFER_REQUEST again = Fb2System(mdl, 256);
  EXPECT_EQ(Submit(again), 0u);
  EXPECT_EQ(again.result, MMXFER_RESULT_DONE);

  // Unknown ids and engines above 4.
  for (ULONG id : {0u, 0x545017u, 0x999910u}) {
    MM_TRANSFER_REQUEST s{};
    s.request = MMXFER_STATUS;
    s.id = id;
    EXPECT_EQ(Submit(s), MM_STATUS_NOT_FOUND) << std::hex << id;
    EXPECT_EQ(s.result, MMXFER_RESULT_INVALID);
  }
}

TEST_F(MmTransfer, PitchedLinesAcrossPagesGiveTheirPiecesAndDescriptors) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(3 * 4096, &sys);
  // Five lines of 1,000 bytes, 1,300 apart in system memory and 2,048 apart in the frame buffer: the
  // fourth line (3,900..4,900) crosses the page boundary.
  MM_TRANSFER_REQUEST r = Fb2System(mdl, 5000, 0x3000);
  r.mode |= MMXFER_MODE_FIRST_PITCHED | MMXFER_MODE_SECOND_PITCHED;
  r.lineLength = 1000;
  r.firstPitch = 2048;   // frame-buffer side
  r.secondPitch = 1300;  // system side
  ASSERT_EQ(Submit(r), 0u);
  ASSERT_EQ(r.result, MMXFER_RESULT_DONE);
  const MM_TRANSFER_LIST_SLOT* slot = SlotOf(r.id);
  ASSERT_NE(slot, nullptr);
  auto bus = [&](ULONG offset) { return static_cast<ULONG>(MmGetPhysicalAddress(sys + offset).QuadPart); };
  const ULONG fb = 0x1000000 + 0x3000;
  struct Piece {
    ULONG fb, bus, count;
  } expected[] = {
      {fb, bus(0), 1000},
      {fb + 2048, bus(1300), 1000},
      {fb + 4096, bus(2600), 1000},
      {fb + 6144, bus(3900), 196},
      {fb + 6144 + 196, bus(4096), 804},
      {fb + 8192, bus(5200), 1000 | MM_XFER_LAST_DESCRIPTOR},
  };
  const auto* d = static_cast<const ULONG*>(slot->descriptors);
  const auto* p = static_cast<const ULONG*>(slot->physicalList);
  for (ULONG i = 0; i < 6; ++i) {
    EXPECT_EQ(d[4 * i], expected[i].fb) << i;
    EXPECT_EQ(d[4 * i + 1], expected[i].bus) << i;
    EXPECT_EQ(d[4 * i + 2], expected[i].count) << i;
    EXPECT_EQ(d[4 * i + 3], 0u) << i;
    EXPECT_EQ(p[2 * i], expected[i].bus) << i;
    EXPECT_EQ(p[2 * i + 1], expected[i].count & ~MM_XFER_LAST_DESCRIPTOR) << i;
  }
  EXPECT_EQ(p[13], 0u);  // the list ends
  EXPECT_EQ(R(MM_REG_XFER_START), slot->descriptorBus | 1);
  EXPECT_EQ(slot->descriptorBus, static_cast<ULONG>(MmGetPhysicalAddress(bufA).QuadPart + (slot - mm->lib.transfers.slots) * 16000));
}

TEST_F(MmTransfer, AShortLastLineIsCutAndFifoWritesCarryTheirDirection) {
  UCHAR* sys = nullptr;
  SystemMemory(2 * 4096, &sys);
  MM_TRANSFER_REQUEST r = Fb2System(nullptr, 0);
  r.kind = 0x1000;  // FIFO write, channel 1 (engine 2)
  r.addressA = reinterpret_cast<ULONG_PTR>(sys + 3000);
  r.mode |= MMXFER_MODE_FIRST_PITCHED;  // system side pitched for the FIFO kinds
  r.lineLength = 1500;
  r.firstPitch = 1500;
  r.byteCount = 2000;  // one line and a third of the next, which crosses the page
  ASSERT_EQ(Submit(r), 0u);
  ASSERT_EQ(r.result, MMXFER_RESULT_DONE);
  const auto* d = static_cast<const ULONG*>(SlotOf(r.id)->descriptors);
  auto bus = [&](ULONG offset) { return static_cast<ULONG>(MmGetPhysicalAddress(sys + offset).QuadPart); };
  // 3,000..4,096 then 4,096..4,500 (the first line split), then 500 bytes of the second line.
  EXPECT_EQ(d[0], bus(3000));
  EXPECT_EQ(d[1], bus(3000));
  EXPECT_EQ(d[2], 1096u | MM_XFER_DIR_FIFO_WRITE);
  EXPECT_EQ(d[5], bus(4096));
  EXPECT_EQ(d[6], 404u | MM_XFER_DIR_FIFO_WRITE);
  EXPECT_EQ(d[9], bus(4500));
  EXPECT_EQ(d[10], 500u | MM_XFER_DIR_FIFO_WRITE | MM_XFER_LAST_DESCRIPTOR);
  EXPECT_EQ(R(MM_REG_XFER_CHANNEL_START + 4), SlotOf(r.id)->descriptorBus);
}

TEST_F(MmTransfer, CompletionsCallTheirRoutinesInOrderAndStartTheNext) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  std::vector<ULONG> ids;
  for (int i = 0; i < 3; ++i) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 512, 0x1000 * (i + 1));
    r.start = Started;
    ASSERT_EQ(Submit(r), 0u);
    ids.push_back(r.id);
  }
  // The first started at once (it became current); the others wait.
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_TRUE(Log()[0].start);
  EXPECT_EQ(Log()[0].id, ids[0]);
  R(MM_REG_XFER_START) = 0;
  Complete(kEngine0Bit);
  // The freed list slot took the second transfer, and its list went to the engine.
  const MM_TRANSFER_LIST_SLOT* second = SlotOf(ids[1]);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(static_cast<const ULONG*>(second->descriptors)[0], 0x1000000u + 0x2000);
  EXPECT_EQ(R(MM_REG_XFER_START), second->descriptorBus | 1);
  Complete(kEngine0Bit);
  Complete(kEngine0Bit);
  std::vector<std::pair<ULONG, bool>> got;
  for (const Done& d : Log()) got.push_back({d.id, d.start});
  const std::vector<std::pair<ULONG, bool>> want = {{ids[0], true}, {ids[0], false}, {ids[1], true},
                                                    {ids[1], false}, {ids[2], true}, {ids[2], false}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Log()[1].context, &context);
  ULONG state = 0;
  EXPECT_EQ(Status(ids[2], &state), MM_STATUS_NOT_FOUND);  // freed with its notification
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
  // A completion nobody waits for changes nothing.
  Complete(kEngine0Bit);
  EXPECT_EQ(Log().size(), 6u);
}

TEST_F(MmTransfer, ARunningTransferCancelledFinishesSilentlyAndOneWithoutNotificationWaitsForCancel) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  MM_TRANSFER_REQUEST quiet = Fb2System(mdl, 256);
  quiet.mode = 0x11 | 0x40000;  // no notification bit, and 0x40000 shares no capability bit: refused
  EXPECT_EQ(Submit(quiet), MM_STATUS_INVALID_REQUEST);
  quiet = Fb2System(mdl, 256);
  quiet.completion = nullptr;  // no routine: the slot stays done
  ASSERT_EQ(Submit(quiet), 0u);
  MM_TRANSFER_REQUEST loud = Fb2System(mdl, 256);
  ASSERT_EQ(Submit(loud), 0u);
  MM_TRANSFER_REQUEST cancel{};
  cancel.request = MMXFER_CANCEL;
  cancel.id = quiet.id;
  ASSERT_EQ(Submit(cancel), 0u);  // running: marked cancelled
  Complete(kEngine0Bit);
  ULONG state = 0;
  EXPECT_EQ(Status(quiet.id, &state), MM_STATUS_NOT_FOUND);  // freed silently
  Complete(kEngine0Bit);
  ASSERT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].id, loud.id);

  // Without a routine the slot stays done until a cancel frees it.
  MM_TRANSFER_REQUEST kept = Fb2System(mdl, 256);
  kept.completion = nullptr;
  ASSERT_EQ(Submit(kept), 0u);
  Complete(kEngine0Bit);
  ASSERT_EQ(Status(kept.id, &state), 0u);
  EXPECT_EQ(state, MMXFER_STATE_DONE);
  cancel.id = kept.id;
  ASSERT_EQ(Submit(cancel), 0u);
  EXPECT_EQ(Status(kept.id, &state), MM_STATUS_NOT_FOUND);
}

// What a completion routine learns of its transfer when it asks: {id, status answer, state}.
std::vector<std::array<ULONG, 3>>& Told() {
  static std::vector<std::array<ULONG, 3>> told;
  return told;
}
void CompletedAsking(PVOID context, PULONG id) {
  MM_TRANSFER_REQUEST r{};
  r.request = MMXFER_STATUS;
  r.id = *id;
  const ULONG status = mmlib::ulMMTransfer(static_cast<MM_CONTEXT*>(context), &r);
  Told().push_back({*id, status, r.mode});
}

// A transfer the engine cannot start keeps no list slot: taken by an idle engine, its queue request is
// refused at once; waiting behind another, its requester is told through its completion routine, where a
// status request shows it done and cancelled (it moved nothing), and its slot goes after that.
TEST_F(MmTransfer, ATransferTheEngineCannotStartIsRefusedOrToldAndKeepsNoSlot) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  Told().clear();
  mm->lib.options.bmFixOverride = 1;  // "EnableBMFixOverride": engine 0 starts only once it is idle
  R(452) = 1;                         // its ring is never read to the end
  MM_TRANSFER_REQUEST refused = Fb2System(mdl, 256);
  refused.completion = CompletedAsking;
  refused.context = mm.get();
  EXPECT_EQ(Submit(refused), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(refused.result, static_cast<ULONG>(MMXFER_RESULT_INVALID));
  EXPECT_EQ(refused.id, 0u);
  EXPECT_TRUE(Told().empty()) << "the requester heard it from its own request";
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) EXPECT_EQ(slot.flags, 0u);

  R(452) = 0;
  MM_TRANSFER_REQUEST first = Fb2System(mdl, 256), second = Fb2System(mdl, 256);
  for (MM_TRANSFER_REQUEST* r : {&first, &second}) {
    r->completion = CompletedAsking;
    r->context = mm.get();
    ASSERT_EQ(Submit(*r), 0u);
  }
  R(452) = 1;  // the engine finishes the first, and then never goes idle
  Complete(kEngine0Bit);
  ASSERT_EQ(Told().size(), 2u);
  EXPECT_EQ(Told()[0], (std::array<ULONG, 3>{first.id, MM_STATUS_NOT_FOUND, 0}));
  EXPECT_EQ(Told()[1], (std::array<ULONG, 3>{second.id, 0, MMXFER_STATE_UNSTARTED}))
      << "neither running nor done: a status caller sees a transfer that never ran";
  EXPECT_EQ(SlotOf(second.id), nullptr) << "its slot went once it was told";
  EXPECT_EQ(mm->lib.transfers.engines[0].free, 1u);
  R(452) = 0;
  MM_TRANSFER_REQUEST third = Fb2System(mdl, 256);
  ASSERT_EQ(Submit(third), 0u) << "the engine takes work again";
}

// A transfer waiting for a list slot behind other requesters' work is taken by the kick of another
// requester's queue request once a slot frees. When the engine cannot start it, its own requester is told
// through its completion routine from the engines' DPC (never inside the other requester's call, which may
// hold that requester's locks), its slot goes after that, and the transfer queued behind it is tried next
// and told the same way.
TEST_F(MmTransfer, ATransferThatCannotStartBehindAnotherRequestersIsToldToItsOwnRequester) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  Told().clear();
  mm->lib.options.bmFixOverride = 1;
  // Every list slot holds a finished transfer whose requester has not cancelled it yet.
  std::vector<ULONG> kept;
  for (ULONG i = 0; i < MM_XFER_LIST_SLOTS; ++i) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 256);
    r.completion = nullptr;
    ASSERT_EQ(Submit(r), 0u);
    Complete(kEngine0Bit);
    kept.push_back(r.id);
  }
  MM_TRANSFER_REQUEST waiting = Fb2System(mdl, 256);
  waiting.completion = CompletedAsking;
  waiting.context = mm.get();
  ASSERT_EQ(Submit(waiting), 0u);
  ULONG state = 0;
  ASSERT_EQ(Status(waiting.id, &state), 0u);
  ASSERT_EQ(state, MMXFER_STATE_QUEUED) << "no list slot is free";
  MM_TRANSFER_REQUEST cancel{};
  cancel.request = MMXFER_CANCEL;
  cancel.id = kept[0];
  ASSERT_EQ(Submit(cancel), 0u);

  R(452) = 1;  // the engine never goes idle again
  MM_TRANSFER_REQUEST next = Fb2System(mdl, 256);
  next.completion = CompletedAsking;
  next.context = mm.get();
  ASSERT_EQ(Submit(next), 0u) << "queued behind the waiting one";
  EXPECT_TRUE(Told().empty()) << "no other requester is called inside this request";
  KeFlushQueuedDpcs();
  ASSERT_EQ(Told().size(), 2u) << "the waiting transfer's requester is told, then the next one's";
  EXPECT_EQ(Told()[0], (std::array<ULONG, 3>{waiting.id, 0, MMXFER_STATE_UNSTARTED}));
  EXPECT_EQ(Told()[1], (std::array<ULONG, 3>{next.id, 0, MMXFER_STATE_UNSTARTED}));
  EXPECT_EQ(SlotOf(waiting.id), nullptr) << "its slot went once it was told";
  EXPECT_EQ(SlotOf(next.id), nullptr);
  EXPECT_EQ(Status(waiting.id, &state), MM_STATUS_NOT_FOUND);
  for (ULONG i = 1; i < kept.size(); ++i) {
    cancel.id = kept[i];
    EXPECT_EQ(Submit(cancel), 0u);
  }
  R(452) = 0;
  MM_TRANSFER_REQUEST again = Fb2System(mdl, 256);
  ASSERT_EQ(Submit(again), 0u) << "the engine takes work again";
}

// A transfer that could not start and whose requester gave no completion routine keeps its list slot only
// until its requester cancels it: the cancel frees the slot, so such transfers never use the ten up.
TEST_F(MmTransfer, ACancelFreesTheSlotOfATransferThatCouldNotStart) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  mm->lib.options.bmFixOverride = 1;
  MM_TRANSFER_REQUEST running = Fb2System(mdl, 256);
  ASSERT_EQ(Submit(running), 0u);
  std::vector<ULONG> silent;
  for (ULONG i = 0; i < MM_XFER_LIST_SLOTS; ++i) {
    MM_TRANSFER_REQUEST r = Fb2System(mdl, 256);
    r.completion = nullptr;
    ASSERT_EQ(Submit(r), 0u);
    silent.push_back(r.id);
  }
  R(452) = 1;  // the engine finishes the running one and then never goes idle
  Complete(kEngine0Bit);
  ULONG state = 0;
  ASSERT_EQ(Status(silent[0], &state), 0u);
  ASSERT_EQ(state, MMXFER_STATE_UNSTARTED);
  MM_TRANSFER_REQUEST cancel{};
  cancel.request = MMXFER_CANCEL;
  for (ULONG id : silent) {
    cancel.id = id;
    EXPECT_EQ(Submit(cancel), 0u);
    EXPECT_EQ(Status(id, &state), MM_STATUS_NOT_FOUND) << "nothing of it stays";
  }
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) EXPECT_EQ(slot.flags, 0u);
  R(452) = 0;
  MM_TRANSFER_REQUEST again = Fb2System(mdl, 256);
  ASSERT_EQ(Submit(again), 0u);
  EXPECT_NE(SlotOf(again.id), nullptr) << "a slot is free for it";
}

TEST_F(MmTransfer, EngineOneCompletesOnlyWhenItsChannelReadsIdle) {
  UCHAR* sys = nullptr;
  SystemMemory(4096, &sys);
  MM_TRANSFER_REQUEST r = Fb2System(nullptr, 128);
  r.kind = 128;
  r.addressA = reinterpret_cast<ULONG_PTR>(sys);
  ASSERT_EQ(Submit(r), 0u);
  R(644) = 0x3331;  // channel 0 still busy: the interrupt is spent, nothing completes
  Complete(kChannelBit0);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(mm->lib.transfers.engines[1].pending, 0u);
  EXPECT_EQ(mm->lib.transfers.engines[1].free, 0u);
}

TEST_F(MmTransfer, PciGartAdaptersMapTheSystemSideForTheTransfer) {
  init.ulChipFamily = 54;
  init.ulNoAgp = 1;
  Start();
  ASSERT_EQ(mm->familyClass, 2u);
  UCHAR* sys = nullptr;
  SystemMemory(4096, &sys);
  MM_TRANSFER_REQUEST r = Fb2System(nullptr, 64);
  r.kind = 256;
  r.addressA = reinterpret_cast<ULONG_PTR>(sys + 0x40);
  ASSERT_EQ(Submit(r), 0u);
  ASSERT_EQ(mmtest::Fake().gartMapped.size(), 1u);
  const ULONG gart = mmtest::Fake().gartMapped[0];
  const auto* d = static_cast<const ULONG*>(SlotOf(r.id)->descriptors);
  EXPECT_EQ(d[0], gart);
  EXPECT_EQ(d[1], gart);
  Complete(0x2000);
  ASSERT_EQ(mmtest::Fake().gartUnmapped.size(), 1u);
  EXPECT_EQ(mmtest::Fake().gartUnmapped[0], gart);
}

TEST_F(MmTransfer, PowerDownReleasesTheEngineClientsAndPowerUpTakesThemBack) {
  UCHAR* sys = nullptr;
  PMDL mdl = SystemMemory(4096, &sys);
  MM_TRANSFER_REQUEST r = Fb2System(mdl, 64);
  ASSERT_EQ(Submit(r), 0u);
  const ULONG enable = R(0x10);
  ASSERT_NE(enable & kEngine0Bit, 0u);
  mmlib::vMMTransferUnregisterClients(mm.get());
  EXPECT_EQ(R(0x10) & kEngine0Bit, 0u);
  EXPECT_EQ(mm->lib.transfers.handles[0], 0u);
  mmlib::vMMTransferRegisterClients(mm.get());
  EXPECT_NE(R(0x10) & kEngine0Bit, 0u);
  EXPECT_NE(mm->lib.transfers.handles[0], 0u);
  Complete(kEngine0Bit);
  ASSERT_EQ(Log().size(), 1u);
}

}  // namespace

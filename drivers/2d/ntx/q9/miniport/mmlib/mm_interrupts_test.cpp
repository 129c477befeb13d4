// The multimedia library's interrupt table as its initialization leaves it: handles, delivery flag,
// the sources present on this hardware, the empty lists, the dispatch order, the DPCs, and the one
// status write that clears a stale interrupt; then what the two DPC kinds call for pending sources.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/mmlib.h"
#include "nt/kernel.h"
#include "win/ke.h"

namespace {

constexpr ULONG kRegisters = 0x300;

class MmInterrupts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Left-overs of an earlier start everywhere, to show what the initialization sets.
    std::memset(mm.get(), 0xCC, sizeof(MM_CONTEXT));
    mm->attached = 1;
    mm->registers = registers.data();
    mm->flags = 0;
  }
  sim::nt::Kernel kernel;
  std::unique_ptr<MM_CONTEXT> mm = std::make_unique<MM_CONTEXT>();
  std::vector<ULONG> registers = std::vector<ULONG>(kRegisters, 0);
};

TEST_F(MmInterrupts, InitializationStartsHandlesAndDeliveryAndClearsTheStaleStatusBit) {
  vMMInitInterruptClients(mm.get());
  EXPECT_EQ(mm->handleCounter, 0x544Fu);  // the first handle given out is 0x5450
  EXPECT_EQ(mm->deliveryOn, 0u);
  EXPECT_EQ(mm->auxCount, 0u);
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    EXPECT_EQ(mm->activeMask[g], 0u) << g;
    EXPECT_EQ(mm->dpcSlotMask[g], 0u) << g;
    EXPECT_EQ(mm->dpcListMask[g], 0u) << g;
  }
  // Exactly one register access: 0x10 into the group-0 status register, nothing into the enables.
  for (ULONG r = 0; r < kRegisters; ++r) EXPECT_EQ(registers[r], r == 0x11 ? 0x10u : 0u) << std::hex << r;
}

TEST_F(MmInterrupts, WithoutItsHardwareTheTableIsBuiltButNoRegisterIsWritten) {
  struct Case {
    const char* what;
    ULONG attached;
    bool window;
  } cases[] = {{"not attached", 0, true}, {"no register window", 1, false}};
  for (const Case& c : cases) {
    SetUp();
    mm->attached = c.attached;
    if (!c.window) mm->registers = nullptr;
    vMMInitInterruptClients(mm.get());
    for (ULONG r = 0; r < kRegisters; ++r) ASSERT_EQ(registers[r], 0u) << c.what << " " << r;
    EXPECT_EQ(mm->handleCounter, 0x544Fu) << c.what;
    EXPECT_EQ(mm->availableMask[2], 0x40000001u) << c.what;
  }
}

TEST_F(MmInterrupts, AvailableSourcesAndClientIds) {
  vMMInitInterruptClients(mm.get());
  // Group number 0: 0x1..0x10000000 without 0x20 and 0x20000..0x4000000.
  EXPECT_EQ(mm->availableMask[0], 0x1801FFDFu);
  // Group number 1 (each id carries 0x20000000): 0x20000001..0x20100000, 0x21000000, 0x30000000.
  EXPECT_EQ(mm->availableMask[1], 0x311FFFFFu);
  EXPECT_EQ(mm->availableMask[2], 0x40000001u);
  struct Case {
    ULONG index, source;
  } cases[] = {{0, 0x1}, {5, 0x20}, {28, 0x10000000}, {29, 0x20000001}, {38, 0x20000200},
               {53, 0x21000000}, {57, 0x30000000}, {58, 0x40000001}};
  for (const Case& c : cases) {
    EXPECT_EQ(mm->clients[c.index].sourceId, c.source) << c.index;
    EXPECT_EQ(ulMMSourceToClientIndex(c.source), c.index) << c.index;
  }
}

TEST_F(MmInterrupts, EveryClientStartsWithEmptySlotsAndThreeFreeNodesPerList) {
  vMMInitInterruptClients(mm.get());
  for (ULONG i = 0; i < MM_INTERRUPT_SOURCE_SLOTS; ++i) {
    const MM_INTERRUPT_CLIENT& c = mm->clients[i];
    ASSERT_EQ(c.enableCount, 0u) << i;
    for (const MM_INTERRUPT_SLOT& s : c.slots) {
      ASSERT_EQ(s.callback, nullptr) << i;
      ASSERT_EQ(s.kind, 0u) << i;
      ASSERT_EQ(s.handle, 0u) << i;
    }
    for (const MM_INTERRUPT_LIST& l : c.lists) {
      ASSERT_EQ(l.head, &l.nodes[0]) << i;
      ASSERT_EQ(l.firstFree, &l.nodes[0]) << i;
      ASSERT_EQ(l.last, &l.nodes[2]) << i;
      ASSERT_EQ(l.lock, 0u) << i;
      for (ULONG n = 0; n < MM_LIST_NODES; ++n) {
        ASSERT_EQ(l.nodes[n].mode, MM_NODE_MODE_UNUSED) << i;
        ASSERT_EQ(l.nodes[n].callback, nullptr) << i;
        ASSERT_EQ(l.nodes[n].done, 0u) << i;
        ASSERT_EQ(l.nodes[n].previous, n ? &l.nodes[n - 1] : nullptr) << i;
        ASSERT_EQ(l.nodes[n].next, n < 2 ? &l.nodes[n + 1] : nullptr) << i;
      }
    }
    ASSERT_EQ(mm->dispatchOrder[i], i);
  }
  for (ULONG g = 0; g < MM_IRQ_GROUPS; ++g) {
    for (ULONG d = 0; d < MM_DPCS_PER_KIND; ++d) {
      const KDPC& slot = mm->dpcSlotSet[g][d];
      const KDPC& list = mm->dpcListSet[g][d];
      EXPECT_EQ(slot.DeferredContext, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(g)));
      EXPECT_EQ(list.DeferredContext, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(g)));
      EXPECT_NE(slot.DeferredRoutine, nullptr);
      EXPECT_NE(list.DeferredRoutine, nullptr);
      EXPECT_NE(slot.DeferredRoutine, list.DeferredRoutine);
      EXPECT_EQ(slot.Inserted, 0);
    }
  }
  EXPECT_NE(mm->spareDpc.DeferredRoutine, nullptr);
}

// What the callbacks saw.
struct Call {
  PVOID context;
  MM_CALLBACK_RECORD record;
};
std::vector<Call>& Calls() {
  static std::vector<Call> calls;
  return calls;
}
void Record(PVOID context, MM_CALLBACK_RECORD* record) { Calls().push_back({context, *record}); }

void RunDpc(KDPC& dpc, MM_CONTEXT* mm, ULONG pending) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  dpc.DeferredRoutine(&dpc, dpc.DeferredContext, mm, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pending)));
  KeLowerIrql(old);
}

TEST_F(MmInterrupts, DpcsCallTheRegistrationsOfPendingSourcesOfTheirGroup) {
  vMMInitInterruptClients(mm.get());
  // Client 29 (0x20000001) is bit 0x1000 of group 0; client 12 (0x1000) is bit 0x10 of group 1.
  int a = 0, b = 0, c = 0, d = 0;
  MM_INTERRUPT_CLIENT& client = mm->clients[29];
  client.slots[1] = {1, Record, 0x5451, &a, 0};
  MM_INTERRUPT_LIST& list = client.lists[MM_FIRST_DPC_LIST];
  list.nodes[0] = {2, Record, 0x5452, &b, 1, MM_NODE_MODE_EVERY_TIME, 0, nullptr, &list.nodes[1]};
  list.nodes[1] = {2, Record, 0x5453, &c, 1, 2, 0, &list.nodes[0], &list.nodes[2]};
  list.nodes[2].callback = Record;  // a free node is never called
  list.nodes[2].context = &d;
  list.firstFree = &list.nodes[2];
  mm->clients[12].slots[0] = {1, Record, 0x5454, &d, 0};

  Calls().clear();
  RunDpc(mm->dpcSlotSet[0][0], mm.get(), 0x1000);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].context, &a);
  EXPECT_EQ(Calls()[0].record.ulSourceId, 0x20000001u);
  EXPECT_EQ(Calls()[0].record.ulCallCount, 1u);
  EXPECT_EQ(Calls()[0].record.ulHandle, 0x5451u);

  Calls().clear();
  RunDpc(mm->dpcListSet[0][1], mm.get(), 0x1000);
  RunDpc(mm->dpcListSet[0][2], mm.get(), 0x1000);
  ASSERT_EQ(Calls().size(), 3u);  // every time, once, every time
  EXPECT_EQ(Calls()[0].context, &b);
  EXPECT_EQ(Calls()[0].record.ulCallCount, 1u);
  EXPECT_EQ(Calls()[1].context, &c);
  EXPECT_EQ(Calls()[1].record.ulHandle, 0x5453u);
  EXPECT_EQ(Calls()[2].context, &b);
  EXPECT_EQ(Calls()[2].record.ulCallCount, 2u);
  EXPECT_EQ(list.nodes[1].done, 1u);
  EXPECT_EQ(list.nodes[0].done, 0u);

  // The same bit in the other group, or another bit of this group, calls nobody of client 29.
  Calls().clear();
  RunDpc(mm->dpcSlotSet[1][0], mm.get(), 0x1000);
  RunDpc(mm->dpcListSet[0][0], mm.get(), 0x2000);
  EXPECT_TRUE(Calls().empty());
  RunDpc(mm->dpcSlotSet[1][0], mm.get(), 0x10);
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0].context, &d);
  EXPECT_EQ(Calls()[0].record.ulSourceId, 0x1000u);
}

}  // namespace

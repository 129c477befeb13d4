// Interrupt requests to the multimedia library and its interrupt service, on a register file of plain
// memory: validation and result codes, handles and reuse, full lists, both-kind registrations, the enable
// and delivery bookkeeping, the auxiliary sources, and what the service acknowledges and calls.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "inc/mmlib.h"
#include "mmlib/tests/mm_test_kit.h"
#include "nt/actor.h"
#include "nt/kernel.h"
#include "win/ke.h"

namespace {

// Exercises the library's interrupt code through its public calls, with a vector standing where
// the register window would be. The fixture zeroes a context, points it at that vector and
// initializes the client table; tests then pass a request structure in and read the result, handle
// and source back from the same structure. To simulate an interrupt a test writes the status and
// enable entries and calls the service at DISPATCH_LEVEL, where the queued DPCs stay queued until
// the test removes them or runs them by hand. Callbacks append to one shared call list, which
// SetUp empties. The second half repeats the checks for slot registrations, which share the
// clients and enable registers but have their own DPC masks, and ends with the routine that runs
// under a named lock.
unsigned g_toggles = 0;

}  // namespace

// The miniport's toggle service, as the library finds it when linked into the miniport.
extern "C" BOOL bMPToggleValue(PVOID, ULONG flag, PULONG value) {
  // The value is inverted in place, nonzero to 0 and 0 to 1, and only when the flag is nonzero and
  // there is a value to write; the call is counted either way.
  ++g_toggles;
  if (flag && value) *value = *value ? 0 : 1;
  return TRUE;
}

namespace {

// Registers are indexed as dwords, so 0x400 gives 1024 entries. That has to stay above the highest
// index the library touches, for example 788 for the auxiliary trigger.
constexpr ULONG kControlRegisters = 0x400;
// The suffix is the register group, which is not the group in a source id. Source 0x20000001 has
// id group 1 but reports on bit 0x1000 of pair 0, while source 0x1000 has id group 0 and reports
// on bit 0x10 of pair 1.
constexpr ULONG kEnable0 = 0x10, kStatus0 = 0x11, kEnable1 = 0x242, kStatus1 = 0x243;

// The record is held by value, because the pointer a callback receives is only good for the length
// of the call and tests look at the record afterwards.
struct ControlCall {
  PVOID context;
  MM_CALLBACK_RECORD record;
};
// The list is created on first use and shared by all the callbacks, so the order of its entries is
// the order of the calls.
std::vector<ControlCall>& ControlCalls() {
  static std::vector<ControlCall> calls;
  return calls;
}
// Four functions with the same body are needed because a registration is recognized by its
// callback address: registering the same one again is reuse, while a different one takes a new
// node or slot.
void RecordA(PVOID context, MM_CALLBACK_RECORD* record) { ControlCalls().push_back({context, *record}); }
void RecordB(PVOID context, MM_CALLBACK_RECORD* record) { ControlCalls().push_back({context, *record}); }
void RecordC(PVOID context, MM_CALLBACK_RECORD* record) { ControlCalls().push_back({context, *record}); }
void RecordD(PVOID context, MM_CALLBACK_RECORD* record) { ControlCalls().push_back({context, *record}); }

// Holds one context and its register memory. Members are destroyed in reverse order, so the
// simulated kernel, declared first, outlives the context whose DPC objects it may have queued.
class MmInterruptControl : public ::testing::Test {
 protected:
  // Table-driven tests also call this between rows, so it must bring a used context back to its
  // first state, including the handle counter that starts at 0x5450. Apart from the group-0 status
  // it does not clear the register memory.
  void SetUp() override {
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    mm->attached = 1;
    mm->registers = regs.data();
    vMMInitInterruptClients(mm.get());
    // Done after the initialization, so a test starts with no group-0 source pending whatever was
    // written there before.
    regs[kStatus0] = 0;
    ControlCalls().clear();
    g_toggles = 0;
  }

  // Builds a request that would be accepted as it stands; tests then spoil or change single
  // fields. The context passed along is the address of a fixture member, which lets a test
  // recognize it in the recorded call.
  MM_INTERRUPT_REQUEST Request(ULONG request, ULONG source, ULONG kind = MMINT_KIND_DPC,
                               PFN_MM_INTERRUPT_CALLBACK callback = RecordA) {
    return mmtest::InterruptRequest(request, source, kind, callback, &context);
  }

  // The library answers inside the request itself, so a structure used once carries the old result
  // and handle into its next use.
  ULONG Control(MM_INTERRUPT_REQUEST& r) { return ulMMInterruptControl(mm.get(), &r); }

  // Runs the service as the interrupt does (no DPC of this processor runs meanwhile) and takes back the
  // group-0 list DPC it queued, if any.
  bool Service(bool* queued) {
    // At DISPATCH_LEVEL a DPC queued to this processor cannot start, which leaves time to take it
    // back before the level drops.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const bool handled = bMMInterruptService(mm.get()) != FALSE;
    *queued = false;
    // The loop does not stop at the first hit: a DPC left in the queue would run at KeLowerIrql
    // and add calls the test does not expect.
    for (KDPC& dpc : mm->dpcListSet[0])
      if (KeRemoveQueueDpc(&dpc)) *queued = true;
    KeLowerIrql(old);
    return handled;
  }

  sim::nt::Kernel kernel;
  std::unique_ptr<MM_CONTEXT> mm = std::make_unique<MM_CONTEXT>();
  // Plain memory has no write-one-to-clear behaviour. A status bit stays set after the service
  // acknowledged it, and reading a status entry shows the last value written. The context keeps a
  // raw pointer to this storage, so the vector must not be resized.
  std::vector<ULONG> regs = std::vector<ULONG>(kControlRegisters, 0);
  int context = 0;
};

// A refusal is reported in the result field while the call itself returns 0. Each row spoils one
// field of a valid request and then checks that no handle, enable bit or list node was left
// behind.
TEST_F(MmInterruptControl, RegistrationsThatAreRefusedRegisterNothing) {
  struct Case {
    const char* what;
    void (*edit)(MM_INTERRUPT_REQUEST&);
    ULONG result;
  } cases[] = {
      {"two source bits", [](MM_INTERRUPT_REQUEST& r) { r.sourceId = 0x20000003; }, MMINT_RESULT_BAD_SOURCE},
      {"group 3", [](MM_INTERRUPT_REQUEST& r) { r.sourceId = 0x60000001; }, MMINT_RESULT_BAD_SOURCE},
      {"no source bit", [](MM_INTERRUPT_REQUEST& r) { r.sourceId = 0x20000000; }, MMINT_RESULT_BAD_SOURCE},
      {"size one short", [](MM_INTERRUPT_REQUEST& r) { r.size = MM_INTERRUPT_REQUEST_SIZE - 1; }, MMINT_RESULT_INVALID},
      {"two flag bits", [](MM_INTERRUPT_REQUEST& r) { r.flags = 0x41; }, MMINT_RESULT_BAD_FLAGS},
      {"no flag bit", [](MM_INTERRUPT_REQUEST& r) { r.flags = 0x10000; }, MMINT_RESULT_BAD_FLAGS},
      {"source not on this chip", [](MM_INTERRUPT_REQUEST& r) { r.sourceId = 0x20; }, MMINT_RESULT_NOT_PRESENT},
      {"kind 4", [](MM_INTERRUPT_REQUEST& r) { r.kind = 4; }, MMINT_RESULT_BAD_FLAGS},
      {"kind 3 without its interrupt-time callback", [](MM_INTERRUPT_REQUEST& r) { r.kind = 3; },
       MMINT_RESULT_NO_CALLBACK},
      {"mode 0", [](MM_INTERRUPT_REQUEST& r) { r.mode = 0; }, MMINT_RESULT_BAD_FLAGS},
      {"priority 4", [](MM_INTERRUPT_REQUEST& r) { r.priority = 4; }, MMINT_RESULT_BAD_FLAGS},
  };
  for (const Case& c : cases) {
    // A fresh context for each row, so that a row which registered something by mistake cannot
    // hide behind or disturb the next one.
    SetUp();
    MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x20000001);
    c.edit(r);
    // Kept for comparison because the library does write this field for some requests, such as the
    // queries; a refusal has to leave it as the caller set it.
    const ULONG source = r.sourceId;
    EXPECT_EQ(Control(r), 0u) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.sourceId, source) << c.what;
    EXPECT_EQ(r.handle, 0u) << c.what;
    EXPECT_EQ(regs[kEnable0] | regs[kEnable1], 0u) << c.what;
    // A list is empty when its head is also its first free node. Source 0x20000001 is bit 0 of id
    // group 1, which is client 29, and list 4 is where its DPC-time registration would have gone.
    EXPECT_EQ(mm->clients[29].lists[4].head, mm->clients[29].lists[4].firstFree) << c.what;
  }
}

// Separates the two ways of failing: an unknown request code or a null pointer fails the call by
// its status, while a library whose interrupts are switched off answers status 0 with the reason
// in the result.
TEST_F(MmInterruptControl, RequestsOutsideTheTableAndAnAbsentLibrary) {
  MM_INTERRUPT_REQUEST r = Request(12, 0x20000001);
  EXPECT_EQ(Control(r), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(r.result, MMINT_RESULT_INVALID);
  r = Request(0, 0x20000001);
  EXPECT_EQ(Control(r), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(ulMMInterruptControl(nullptr, &r), MM_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ulMMInterruptControl(mm.get(), nullptr), MM_STATUS_INVALID_PARAMETER);
  // Requests 6..10 answer with an empty mask.
  r = Request(7, 0x20000001);
  EXPECT_EQ(Control(r), 0u);
  // The mask replaces the source id that was passed in, so the 0x20000001 of the request must be
  // gone.
  EXPECT_EQ(r.sourceId, 0u);
  mm->flags = MMF_INTERRUPTS;
  r = Request(MMINT_REGISTER, 0x20000001);
  EXPECT_EQ(Control(r), 0u);
  EXPECT_EQ(r.result, MMINT_RESULT_LIBRARY_OFF);
  EXPECT_EQ(regs[kEnable0], 0u);
}

TEST_F(MmInterruptControl, QueriesAnswerTheSourcesPresentInTheirGroup) {
  // The answers carry the id group in their top three bits. 0x311FFFFF is the tag 0x20000000 plus
  // bits 0-20, 24 and 28; 0x40000001 is group 2 with its single source, client 58. Group 0 has a
  // zero tag and is compared with the mask the context holds.
  const ULONG expected[] = {mm->availableMask[0], 0x311FFFFFu, 0x40000001u};
  for (ULONG g = 0; g < 3; ++g) {
    // The three query codes follow each other, so adding the group number selects the query.
    MM_INTERRUPT_REQUEST r = Request(MMINT_QUERY_SOURCES + g, 0);
    EXPECT_EQ(Control(r), 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(r.sourceId, expected[g]) << g;
  }
}

// A list holds three nodes. The test fills one, has the fourth callback refused, frees a node and
// registers again, watching that handles advance only for registrations that took a node.
TEST_F(MmInterruptControl, TheSameCallbackIsReusedAndTheFourthInAListIsRefused) {
  MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x20000001);
  ASSERT_EQ(Control(r), 0u);
  EXPECT_EQ(r.handle, 0x5450u);
  // The first registration has to change all four together: the hardware enable bit, the active
  // mask, the mask of sources owed a list DPC, and the delivery switch. The end of the test checks
  // that they go back together.
  EXPECT_EQ(regs[kEnable0], 0x1000u);
  EXPECT_EQ(mm->activeMask[0], 0x1000u);
  EXPECT_EQ(mm->dpcListMask[0], 0x1000u);
  EXPECT_EQ(mm->deliveryOn, 1u);
  MM_INTERRUPT_REQUEST again = Request(MMINT_REGISTER, 0x20000001);
  ASSERT_EQ(Control(again), 0u);
  EXPECT_EQ(again.handle, 0x5450u);
  EXPECT_EQ(mm->clients[29].enableCount, 1u);  // enabled once

  MM_INTERRUPT_REQUEST b = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordB);
  MM_INTERRUPT_REQUEST c = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordC);
  MM_INTERRUPT_REQUEST d = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordD);
  ASSERT_EQ(Control(b), 0u);
  ASSERT_EQ(Control(c), 0u);
  EXPECT_EQ(b.result, 0u);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(b.handle, r.handle + 1) << "the reused registration took no handle";
  EXPECT_EQ(c.handle, b.handle + 1);
  EXPECT_EQ(Control(d), 0u);
  EXPECT_EQ(d.result, MMINT_RESULT_REFUSED);
  // The count follows distinct registrations: A, B and C make 3, while the repeated A and the
  // refused D added nothing.
  EXPECT_EQ(mm->clients[29].enableCount, 3u);

  // Unregistering one frees its node for the refused one; the source stays on while others remain.
  MM_INTERRUPT_REQUEST off = Request(MMINT_UNREGISTER, 0x20000001);
  // The handle picks the registration and the source id says which client to search, so an
  // unregistration needs both.
  off.handle = b.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(off.result, 0u);
  EXPECT_EQ(regs[kEnable0], 0x1000u);
  // Built anew, since the refused call wrote its result into the old structure.
  d = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordD);
  ASSERT_EQ(Control(d), 0u);
  EXPECT_EQ(d.result, 0u);
  EXPECT_EQ(d.handle, c.handle + 1) << "nor did the refused one";
  // The handles leave in the order A, C, D. Only after the last one may the enable bit and the
  // masks drop to zero.
  for (ULONG h : {r.handle, c.handle, d.handle}) {
    off = Request(MMINT_UNREGISTER, 0x20000001);
    off.handle = h;
    ASSERT_EQ(Control(off), 0u);
    EXPECT_EQ(off.result, 0u);
  }
  EXPECT_EQ(regs[kEnable0], 0u);
  EXPECT_EQ(mm->activeMask[0], 0u);
  EXPECT_EQ(mm->dpcListMask[0], 0u);
  EXPECT_EQ(mm->deliveryOn, 0u);
}

// A both-kinds registration takes a node in an interrupt-time list and one in a DPC-time list
// under a single handle, so a single unregistration has to find and free both.
TEST_F(MmInterruptControl, BothKindsShareOneHandleAndLeaveTogether) {
  MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x1000, MMINT_KIND_BOTH);  // group 1, bit 0x10
  ASSERT_EQ(Control(r), 0u);
  ASSERT_EQ(r.result, 0u);
  // Source 0x1000 is bit 12 of id group 0, and 0x1000 = 1 << 12 gives client 12.
  const MM_INTERRUPT_CLIENT& client = mm->clients[12];
  EXPECT_EQ(client.lists[1].nodes[0].handle, r.handle);
  EXPECT_EQ(client.lists[4].nodes[0].handle, r.handle);
  EXPECT_EQ(regs[kEnable1], 0x10u);

  MM_INTERRUPT_REQUEST off = Request(MMINT_UNREGISTER, 0x1000);
  off.handle = r.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(off.result, 0u);
  for (ULONG l : {1u, 4u}) {
    EXPECT_EQ(client.lists[l].head, client.lists[l].firstFree) << l;
    // The freed node must also lose its callback, so that nothing walking the list could still
    // call a client that has left.
    EXPECT_EQ(client.lists[l].last->callback, nullptr) << l;
  }
  // Nothing is left to find by that handle.
  EXPECT_EQ(Control(off), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(off.result, MMINT_RESULT_INVALID);
  EXPECT_EQ(regs[kEnable1], 0u);

  // Nothing of the client is called any more.
  regs[kStatus1] = 0x10;
  // The status bit is set but its enable bit went with the registration, so the service has to
  // report the interrupt as not its own.
  bool queued = false;
  EXPECT_FALSE(Service(&queued));
  EXPECT_TRUE(ControlCalls().empty());
}

// Registrations that reuse a node of another: a kind-3 registration whose interrupt-time callback is
// already there joins that registration (its handle), so one unregistration takes every node and the
// source's enabling back; an auxiliary registration repeated counts once.
TEST_F(MmInterruptControl, MixedReuseLeavesTheSourceOffWhenItsLastClientLeaves) {
  struct Case {
    const char* what;
    ULONG firstKind;
    PFN_MM_INTERRUPT_CALLBACK firstCallback;
  } cases[] = {
      {"interrupt-time A, then A at interrupt time and B at DPC time", MMINT_KIND_INTERRUPT, RecordA},
      {"DPC-time B, then A at interrupt time and B at DPC time", MMINT_KIND_DPC, RecordB},
  };
  for (const Case& c : cases) {
    SetUp();
    MM_INTERRUPT_REQUEST first = Request(MMINT_REGISTER, 0x20000001, c.firstKind, c.firstCallback);
    ASSERT_EQ(Control(first), 0u);
    ASSERT_EQ(first.result, 0u) << c.what;
    // In the first row the interrupt-time node already exists and the DPC-time node is new; in the
    // second it is the other way round. Either way the new node must take the existing handle, or
    // one unregistration would leave a node behind and the source enabled.
    MM_INTERRUPT_REQUEST both = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_BOTH);
    both.interruptCallback = RecordA;
    both.dpcCallback = RecordB;
    ASSERT_EQ(Control(both), 0u);
    ASSERT_EQ(both.result, 0u) << c.what;
    EXPECT_EQ(both.handle, first.handle) << c.what;
    // Still 1: joining an existing registration must not count a second enabling, because only one
    // unregistration will follow.
    EXPECT_EQ(mm->clients[29].enableCount, 1u) << c.what;
    EXPECT_EQ(mm->clients[29].lists[1].nodes[0].handle, first.handle) << c.what;
    EXPECT_EQ(mm->clients[29].lists[4].nodes[0].handle, first.handle) << c.what;

    MM_INTERRUPT_REQUEST off = Request(MMINT_UNREGISTER, 0x20000001);
    off.handle = first.handle;
    ASSERT_EQ(Control(off), 0u);
    EXPECT_EQ(off.result, 0u) << c.what;
    EXPECT_EQ(mm->clients[29].enableCount, 0u) << c.what;
    EXPECT_EQ(regs[kEnable0], 0u) << c.what;
    EXPECT_EQ(mm->activeMask[0], 0u) << c.what;
    EXPECT_EQ(mm->dpcListMask[0], 0u) << c.what;
    EXPECT_EQ(mm->deliveryOn, 0u) << c.what;
    for (ULONG l : {1u, 4u}) EXPECT_EQ(mm->clients[29].lists[l].head, mm->clients[29].lists[l].firstFree) << c.what;
  }

  // Starts over so that the auxiliary count begins at zero.
  SetUp();
  MM_INTERRUPT_REQUEST aux = Request(MMINT_REGISTER, MM_SOURCE_AUX);
  aux.flags |= MMINT_FLAG_AUX;
  ASSERT_EQ(Control(aux), 0u);
  MM_INTERRUPT_REQUEST again = Request(MMINT_REGISTER, MM_SOURCE_AUX);
  // The flag is set on each request because the library removes it from the structure it was
  // given.
  again.flags |= MMINT_FLAG_AUX;
  ASSERT_EQ(Control(again), 0u);
  EXPECT_EQ(again.handle, aux.handle);
  EXPECT_EQ(mm->auxCount, 1u);
  MM_INTERRUPT_REQUEST off = Request(MMINT_UNREGISTER, MM_SOURCE_AUX);
  off.flags |= MMINT_FLAG_AUX;
  off.handle = aux.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(mm->auxCount, 0u);
  EXPECT_EQ(regs[kEnable0] & MM_AUX_STATUS_BIT, 0u) << "no client holds the auxiliary source";
  EXPECT_EQ(mm->deliveryOn, 0u);
}

// Clearing stale status is done by writing ones, so writing back the whole status value would also
// swallow interrupts of sources that belong to others.
TEST_F(MmInterruptControl, EnablingAcknowledgesWhatIsStaleOnTheChangedBitsOnly) {
  regs[kStatus0] = 0x1000 | 0x2000;
  regs[kEnable0] = 0x2000;  // someone else's source
  MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x20000001);
  ASSERT_EQ(Control(r), 0u);
  // The new bit is added to what was there: 0x2000 | 0x1000 = 0x3000.
  EXPECT_EQ(regs[kEnable0], 0x3000u);
  // The plain memory does not clear on a write of 1: the last write to the status register shows what
  // was acknowledged.
  EXPECT_EQ(regs[kStatus0], 0x1000u);
}

// The service acts on the bits both pending and enabled. With an interrupt-time and a DPC-time
// client on one source, a handled interrupt has to call the first at once and queue the list DPC
// for the second.
TEST_F(MmInterruptControl, ServiceAcknowledgesCallsAndQueuesForEnabledPendingSources) {
  MM_INTERRUPT_REQUEST now = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_INTERRUPT, RecordA);
  now.mode = 2;  // once
  MM_INTERRUPT_REQUEST later = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordB);
  ASSERT_EQ(Control(now), 0u);
  ASSERT_EQ(Control(later), 0u);

  struct Case {
    const char* what;
    // The third value is what the chip-alive register reads. All ones is what a read returns when
    // a PCI device no longer answers, and then the pending bits mean nothing. In the row before
    // it, 0x4000 & 0x1000 is 0, so nothing is due.
    ULONG status, enable, alive;
    bool handled;
  } cases[] = {
      {"pending", 0x1000, 0x1000, 0, true},
      {"status without enable", 0x1000, 0, 0, false},
      {"another source", 0x4000, 0x1000, 0, false},
      {"the chip reads all ones", 0xFFFFFFFF, 0x1000, 0xFFFFFFFF, false},
  };
  for (const Case& c : cases) {
    ControlCalls().clear();
    regs[kStatus0] = c.status;
    regs[kEnable0] = c.enable;
    regs[MM_REG_CHIP_ALIVE] = c.alive;
    bool queued = false;
    EXPECT_EQ(Service(&queued), c.handled) << c.what;
    // The queued DPC follows the handled answer exactly, because the DPC-time client on this
    // source has no call limit.
    EXPECT_EQ(queued, c.handled) << c.what;
    if (!c.handled) {
      EXPECT_EQ(regs[kStatus0], c.status) << c.what;  // nothing acknowledged
      EXPECT_TRUE(ControlCalls().empty()) << c.what;
    }
  }
  // The first run called the interrupt-time node once (mode 2), with the record it is owed.
  regs[kStatus0] = 0x1000;
  regs[kEnable0] = 0x1000;
  // The last row left all ones here, which would make the service ignore the next interrupt.
  regs[MM_REG_CHIP_ALIVE] = 0;
  ControlCalls().clear();
  bool queued = false;
  EXPECT_TRUE(Service(&queued));
  // The once-only client had its call in the first row. The interrupt is still handled, for the
  // DPC-time client, but this node is skipped.
  EXPECT_TRUE(ControlCalls().empty());
  EXPECT_EQ(regs[kStatus0], 0x1000u);
  // The count goes on for a node that is done: 1 from the first row and 1 from this interrupt,
  // although its callback ran once.
  EXPECT_EQ(mm->clients[29].lists[1].nodes[0].callCount, 2u);
  EXPECT_EQ(mm->clients[29].lists[1].nodes[0].done, 1u);

  // bMMInterrupt: the same service unless the library's interrupts are off.
  mm->flags = MMF_ALL;
  // With the whole library switched off the outer entry must decline even though a source is
  // pending and enabled.
  EXPECT_FALSE(bMMInterrupt(mm.get()));
}

// A DPC-time client that leaves from its own callback and hands the source to another: the list DPC
// calls it with no lock of the library held, the list changes while the DPC is still walking the client.
struct Handover {
  MM_CONTEXT* mm;
  ULONG handle, left, joined;
};
Handover g_handover{};
// Leaves first and registers second, so between the two calls the source has no registration at
// all and its enabling has to be taken up again by the new client.
void HandOver(PVOID context, MM_CALLBACK_RECORD* record) {
  RecordA(context, record);
  MM_INTERRUPT_REQUEST leave = mmtest::InterruptRequest(MMINT_UNREGISTER, record->ulSourceId);
  leave.handle = g_handover.handle;
  ulMMInterruptControl(g_handover.mm, &leave);
  g_handover.left = leave.result;
  MM_INTERRUPT_REQUEST join = mmtest::InterruptRequest(MMINT_REGISTER, record->ulSourceId, MMINT_KIND_DPC, RecordB);
  ulMMInterruptControl(g_handover.mm, &join);
  g_handover.joined = join.result == MMINT_RESULT_DONE ? join.handle : 0;
}

TEST_F(MmInterruptControl, ADpcTimeClientMayLeaveAndRegisterFromItsCallback) {
  MM_INTERRUPT_REQUEST r = mmtest::InterruptRequest(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, HandOver);
  ASSERT_EQ(Control(r), 0u);
  // The result is preset to 0xFF so that a callback that did not run cannot pass for a successful
  // unregistration.
  g_handover = Handover{mm.get(), r.handle, 0xFF, 0};
  // One interrupt, its list DPC run as the kernel runs it.
  auto fire = [&] {
    regs[kStatus0] = 0x1000;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_TRUE(bMMInterruptService(mm.get()));
    for (KDPC& dpc : mm->dpcListSet[0]) {
      // Copied before the removal, so the routine and its arguments are those that were queued,
      // whatever the removal or the routine then does to the object. The routine runs at
      // DISPATCH_LEVEL, as a DPC must.
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc)) copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
    KeLowerIrql(old);
  };
  fire();
  EXPECT_EQ(g_handover.left, MMINT_RESULT_DONE);
  EXPECT_NE(g_handover.joined, 0u);
  // One call only: a client that joins while the list is being walked is not called for the
  // interrupt already in progress.
  ASSERT_EQ(ControlCalls().size(), 1u);
  EXPECT_EQ(regs[kEnable0] & 0x1000, 0x1000u) << "the source stays enabled for its new client";
  fire();
  ASSERT_EQ(ControlCalls().size(), 2u) << "the new client is called, the one that left is not";
  EXPECT_EQ(ControlCalls()[1].record.ulHandle, g_handover.joined);
}

// One interrupt of group-0 bit `bit`, its list DPC run as the kernel runs it (on this thread).
bool FireWithListDpc(MM_CONTEXT* mm, std::vector<ULONG>& regs, ULONG bit) {
  regs[kStatus0] = bit;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const bool handled = bMMInterruptService(mm) != FALSE;
  for (KDPC& dpc : mm->dpcListSet[0]) {
    const KDPC copy = dpc;
    if (KeRemoveQueueDpc(&dpc)) copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
  }
  KeLowerIrql(old);
  // The plain memory would otherwise keep the source pending after the acknowledge.
  regs[kStatus0] = 0;
  return handled;
}

// Two clients of one list (one source, DPC time, one priority): the first, called first, unregisters the
// second from its callback. The second's unregistration answers done, and from then on it is never
// called: not later in that walk, nor at the next interrupt.
struct Departure {
  MM_CONTEXT* mm;
  ULONG other;
  ULONG result;
};
Departure g_departure{};
// The call is recorded before anything else, so the test can count it even when there is nobody
// left to send away.
void SendsTheOtherAway(PVOID context, MM_CALLBACK_RECORD* record) {
  RecordA(context, record);
  if (!g_departure.other) return;
  MM_INTERRUPT_REQUEST off = mmtest::InterruptRequest(MMINT_UNREGISTER, record->ulSourceId);
  off.handle = g_departure.other;
  ulMMInterruptControl(g_departure.mm, &off);
  g_departure.result = off.result;
  g_departure.other = 0;
}

// Registration order is call order within a list, so the first client runs while the second is
// still ahead in the same walk. The walk must notice the removal instead of following what it saw
// at its start.
TEST_F(MmInterruptControl, AClientAnotherUnregistersFromItsCallbackIsNeverCalledAfterwards) {
  MM_INTERRUPT_REQUEST first = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, SendsTheOtherAway);
  MM_INTERRUPT_REQUEST second = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, RecordB);
  ASSERT_EQ(Control(first), 0u);
  ASSERT_EQ(Control(second), 0u);
  ASSERT_EQ(second.result, MMINT_RESULT_DONE);
  g_departure = Departure{mm.get(), second.handle, 0xFF};
  EXPECT_TRUE(FireWithListDpc(mm.get(), regs, 0x1000));
  EXPECT_EQ(g_departure.result, MMINT_RESULT_DONE);
  ASSERT_EQ(ControlCalls().size(), 1u) << "the second left before its turn in the walk";
  EXPECT_EQ(ControlCalls()[0].record.ulHandle, first.handle);
  EXPECT_TRUE(FireWithListDpc(mm.get(), regs, 0x1000));
  ASSERT_EQ(ControlCalls().size(), 2u);
  EXPECT_EQ(ControlCalls()[1].record.ulHandle, first.handle);
}

// A client's callback is running on the list DPC (this thread) when another thread unregisters it: that
// unregistration returns only after the call has ended, so the client may free its context as soon as it
// returns.
struct InFlight {
  MM_CONTEXT* mm;
  ULONG handle;
  std::vector<const char*> order;
  std::unique_ptr<sim::nt::ActorThread> leaver;
};
// Points at a local of the test, so it is set before the interrupt is fired and cleared before
// that local goes away.
InFlight* g_inFlight = nullptr;
// Starts the second thread from inside the call, which guarantees that the unregistration is
// requested while the callback is still running.
void CalledWhileItLeaves(PVOID context, MM_CALLBACK_RECORD* record) {
  RecordA(context, record);
  InFlight& f = *g_inFlight;
  if (f.leaver) return;
  // Taken by value because the lambda may run on after this callback has returned and its record
  // is no longer valid.
  const ULONG source = record->ulSourceId;
  f.leaver = std::make_unique<sim::nt::ActorThread>(
      [&f, source] {
        MM_INTERRUPT_REQUEST off = mmtest::InterruptRequest(MMINT_UNREGISTER, source);
        off.handle = f.handle;
        ulMMInterruptControl(f.mm, &off);
        f.order.push_back(off.result == MMINT_RESULT_DONE ? "unregistered" : "refused");
      },
      "leaver");
  // The thread must not be joined here: its unregistration waits for this callback to end, so both
  // would wait for each other. Yielding gives it the chance to return too early, which would put
  // its entry first.
  for (int i = 0; i < 100; ++i) KeYieldProcessor();  // the other thread runs meanwhile
  f.order.push_back("call ended");
}

TEST_F(MmInterruptControl, AnUnregistrationOnAnotherThreadReturnsOnlyOnceTheCallInProgressEnded) {
  MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x20000001, MMINT_KIND_DPC, CalledWhileItLeaves);
  ASSERT_EQ(Control(r), 0u);
  InFlight f{mm.get(), r.handle, {}, nullptr};
  g_inFlight = &f;
  EXPECT_TRUE(FireWithListDpc(mm.get(), regs, 0x1000));
  ASSERT_NE(f.leaver, nullptr);
  // Joined only now, when the callback has ended and the unregistration can finish; the order list
  // is complete after this.
  f.leaver->join();
  EXPECT_EQ(f.order, (std::vector<const char*>{"call ended", "unregistered"}));
  EXPECT_FALSE(FireWithListDpc(mm.get(), regs, 0x1000)) << "its source went with it";
  EXPECT_EQ(ControlCalls().size(), 1u);
  g_inFlight = nullptr;
}

// The auxiliary sources need more than an enable bit: registers of their own are opened at
// registration and closed at unregistration. The test follows two of them side by side, so that
// closing one is seen not to disturb the other.
TEST_F(MmInterruptControl, AuxiliarySourcesArmAcknowledgeAndDisarmThroughTheirRegisters) {
  // Preset so that changes show in both directions: from all ones the mask must lose bit 24 alone
  // (0xFEFFFFFF), control must lose bit 0, and the gate must lose bit 17.
  regs[MM_REG_AUX_MASK] = 0xFFFFFFFF;
  regs[MM_REG_AUX_CONTROL] = 0x1;
  regs[MM_REG_AUX2_GATE] = 0x20000;
  MM_INTERRUPT_REQUEST aux = Request(MMINT_REGISTER, MM_SOURCE_AUX);
  aux.flags |= MMINT_FLAG_AUX;
  ASSERT_EQ(Control(aux), 0u);
  ASSERT_EQ(aux.result, 0u);
  EXPECT_EQ(aux.flags, 0x40u);  // the library takes the flag out
  EXPECT_EQ(mm->auxCount, 1u);
  EXPECT_EQ(regs[MM_REG_AUX_MASK], 0xFEFFFFFFu);
  EXPECT_EQ(regs[MM_REG_AUX_CONTROL], 0u);
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0x100000u);
  EXPECT_EQ(regs[kEnable0] & MM_AUX_STATUS_BIT, MM_AUX_STATUS_BIT);

  // The service acknowledges the auxiliary bit at its trigger register, not at the status register.
  regs[kStatus0] = MM_AUX_STATUS_BIT;
  bool queued = false;
  EXPECT_TRUE(Service(&queued));
  EXPECT_TRUE(queued);
  // The acknowledge takes trigger bit 20 back to 0, which is why the source has to be triggered
  // again before it can report once more.
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0u);
  EXPECT_EQ(regs[kStatus0], MM_AUX_STATUS_BIT);

  // A trigger raises it again.
  MM_INTERRUPT_REQUEST trigger = Request(MMINT_TRIGGER, MM_SOURCE_AUX);
  ASSERT_EQ(Control(trigger), 0u);
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0x100000u);

  // The second source: its gate opens and register 100 bit 1 is set at registration, and they close
  // again at unregistration.
  MM_INTERRUPT_REQUEST aux2 = Request(MMINT_REGISTER, MM_SOURCE_AUX2);
  ASSERT_EQ(Control(aux2), 0u);
  EXPECT_EQ(regs[MM_REG_AUX2_GATE], 0u);
  EXPECT_EQ(regs[MM_REG_AUX_CONTROL], 2u);
  // This is the second source's bit in the enable register. The trigger register holds the same
  // number 0x100000 for a different purpose, as the trigger of the first source.
  EXPECT_EQ(regs[kEnable0] & 0x100000, 0x100000u);
  MM_INTERRUPT_REQUEST off2 = Request(MMINT_UNREGISTER, MM_SOURCE_AUX2);
  off2.handle = aux2.handle;
  ASSERT_EQ(Control(off2), 0u);
  EXPECT_EQ(regs[MM_REG_AUX2_GATE], 0x20000u);
  EXPECT_EQ(regs[MM_REG_AUX_CONTROL], 0u);
  EXPECT_EQ(regs[kEnable0] & 0x100000, 0u);

  MM_INTERRUPT_REQUEST off = Request(MMINT_UNREGISTER, MM_SOURCE_AUX);
  off.flags |= MMINT_FLAG_AUX;
  off.handle = aux.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(mm->auxCount, 0u);
  // Unregistering the last client also withdraws the trigger set above, so no armed source is left
  // without an owner.
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0u);
  EXPECT_EQ(regs[kEnable0], 0u);
  EXPECT_EQ(mm->deliveryOn, 0u);
}

// Clients may register while the adapter is not attached: handles and lists work as usual and only
// the hardware side is left out.
TEST_F(MmInterruptControl, WithoutItsHardwareRegistrationsSucceedAndNoRegisterIsTouched) {
  // The register pointer stays valid, so the attached flag alone has to keep the library away from
  // the registers.
  mm->attached = 0;
  MM_INTERRUPT_REQUEST r = Request(MMINT_REGISTER, 0x20000001);
  ASSERT_EQ(Control(r), 0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(r.handle, 0x5450u);
  for (ULONG i = 0; i < kControlRegisters; ++i) ASSERT_EQ(regs[i], 0u) << i;
  regs[kStatus0] = regs[kEnable0] = 0x1000;
  bool queued = false;
  // Pending and enabled in memory, yet not handled, because the service must not read registers of
  // an adapter that is not attached.
  EXPECT_FALSE(Service(&queued));
}

// ---- internal registrations (slots) ----

class MmSlotControl : public MmInterruptControl {
 protected:
  MM_INTERRUPT_SLOT_REQUEST Slot(ULONG request, ULONG source, PFN_MM_INTERRUPT_CALLBACK callback = RecordA) {
    MM_INTERRUPT_SLOT_REQUEST r{};
    r.request = request;
    r.sourceId = source;
    r.kind = MMINT_KIND_DPC;
    r.callback = callback;
    r.context = &context;
    return r;
  }
  // This overload hides the one of the base class, so tests of this fixture that also need the
  // request path call ulMMInterruptControl directly.
  ULONG Control(MM_INTERRUPT_SLOT_REQUEST& r) { return ulMMSlotControl(mm.get(), &r); }

  // Runs the service at DISPATCH_LEVEL, takes back the group's queued slot DPC and runs it here, as the
  // processor would once it leaves the interrupt. False when no slot DPC was queued.
  bool ServiceAndRunSlotDpc(ULONG group) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bMMInterruptService(mm.get());
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    bool ran = false;
    for (KDPC& dpc : mm->dpcSlotSet[group]) {
      const KDPC copy = dpc;
      // A successful removal proves the DPC was queued; those that were not are passed over, which
      // is how the false answer comes about.
      if (!KeRemoveQueueDpc(&dpc)) continue;
      copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
      ran = true;
    }
    for (auto& set : mm->dpcSlotSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    KeLowerIrql(old);
    return ran;
  }
};

// The slot counterpart of the refusal table. The answers differ in places: a kind without usable
// bits gives the missing-callback result here, where the request path reports bad flags.
TEST_F(MmSlotControl, RefusedSlotRegistrationsRegisterNothing) {
  struct Case {
    const char* what;
    // Gets the context as well, because two rows switch the library's interrupts off instead of
    // spoiling the request.
    void (*edit)(MM_INTERRUPT_SLOT_REQUEST&, MM_CONTEXT*);
    ULONG result;
  } cases[] = {
      {"two source bits", [](MM_INTERRUPT_SLOT_REQUEST& r, MM_CONTEXT*) { r.sourceId = 0x20000003; },
       MMINT_RESULT_BAD_SOURCE},
      {"source not on this chip", [](MM_INTERRUPT_SLOT_REQUEST& r, MM_CONTEXT*) { r.sourceId = 0x20200000; },
       MMINT_RESULT_NOT_PRESENT},
      {"no callback", [](MM_INTERRUPT_SLOT_REQUEST& r, MM_CONTEXT*) { r.callback = nullptr; },
       MMINT_RESULT_NO_CALLBACK},
      {"no kind bits", [](MM_INTERRUPT_SLOT_REQUEST& r, MM_CONTEXT*) { r.kind = 4; }, MMINT_RESULT_NO_CALLBACK},
      {"interrupts off", [](MM_INTERRUPT_SLOT_REQUEST&, MM_CONTEXT* m) { m->flags = MMF_INTERRUPTS; },
       MMINT_RESULT_LIBRARY_OFF},
      {"library off", [](MM_INTERRUPT_SLOT_REQUEST&, MM_CONTEXT* m) { m->flags = MMF_ALL; },
       MMINT_RESULT_LIBRARY_OFF},
  };
  for (const Case& c : cases) {
    SetUp();
    MM_INTERRUPT_SLOT_REQUEST r = Slot(MMINT_REGISTER, 0x20000001);
    c.edit(r, mm.get());
    EXPECT_EQ(Control(r), 0u) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_EQ(r.handle, 0u) << c.what;
    EXPECT_EQ(regs[kEnable0] | regs[kEnable1], 0u) << c.what;
    EXPECT_EQ(mm->dpcSlotMask[0] | mm->dpcSlotMask[1], 0u) << c.what;
    // A slot without a callback is free, so all of them being null shows that nothing was taken.
    for (const MM_INTERRUPT_SLOT& slot : mm->clients[29].slots) EXPECT_EQ(slot.callback, nullptr) << c.what;
  }
}

// A client has three slots and, as with the lists, the same callback gets its old slot and handle
// back: A, B and C hold 0x5450 to 0x5452, and the repeated A used no number.
TEST_F(MmSlotControl, ASlotIsReusedByItsCallbackAndTheFourthIsRefused) {
  MM_INTERRUPT_SLOT_REQUEST a = Slot(MMINT_REGISTER, 0x20000001, RecordA);
  ASSERT_EQ(Control(a), 0u);
  EXPECT_EQ(a.result, 0u);
  EXPECT_EQ(a.handle, 0x5450u);
  MM_INTERRUPT_SLOT_REQUEST again = Slot(MMINT_REGISTER, 0x20000001, RecordA);
  ASSERT_EQ(Control(again), 0u);
  EXPECT_EQ(again.handle, 0x5450u);
  EXPECT_EQ(mm->clients[29].enableCount, 1u);  // enabled once
  MM_INTERRUPT_SLOT_REQUEST b = Slot(MMINT_REGISTER, 0x20000001, RecordB);
  MM_INTERRUPT_SLOT_REQUEST c = Slot(MMINT_REGISTER, 0x20000001, RecordC);
  MM_INTERRUPT_SLOT_REQUEST d = Slot(MMINT_REGISTER, 0x20000001, RecordD);
  ASSERT_EQ(Control(b), 0u);
  ASSERT_EQ(Control(c), 0u);
  EXPECT_EQ(b.handle, 0x5451u);
  EXPECT_EQ(c.handle, 0x5452u);
  ASSERT_EQ(Control(d), 0u);
  EXPECT_EQ(d.result, MMINT_RESULT_REFUSED);
  EXPECT_EQ(d.handle, 0u);

  // The internal path: the slot mask follows, the request-path mask does not.
  EXPECT_EQ(mm->dpcSlotMask[0], 0x1000u);
  EXPECT_EQ(mm->dpcListMask[0], 0u);
  EXPECT_EQ(regs[kEnable0], 0x1000u);
  EXPECT_EQ(mm->deliveryOn, 1u);

  // Unknown handles are not found; the source stays on until its last slot leaves.
  MM_INTERRUPT_SLOT_REQUEST off = Slot(MMINT_UNREGISTER, 0x20000001);
  off.handle = 0x9999;
  EXPECT_EQ(Control(off), MM_STATUS_NOT_FOUND);
  EXPECT_EQ(off.result, MMINT_RESULT_INVALID);
  // C still holds the source while A and B leave, so the enable bit must survive both rounds.
  for (ULONG handle : {a.handle, b.handle}) {
    off.handle = handle;
    ASSERT_EQ(Control(off), 0u);
    EXPECT_EQ(off.result, 0u);
    EXPECT_EQ(regs[kEnable0], 0x1000u);
  }
  off.handle = c.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(regs[kEnable0], 0u);
  EXPECT_EQ(mm->dpcSlotMask[0], 0u);
  EXPECT_EQ(mm->deliveryOn, 0u);
  // A freed slot is taken again, with a handle none of the others had.
  ASSERT_EQ(Control(d), 0u);
  EXPECT_EQ(d.result, 0u);
  EXPECT_GT(d.handle, c.handle);
}

// The slot DPC depends on its own mask, not on who enabled the source. If the slot bit were set
// only along with the first enabling, a slot that joins an already enabled source would not be
// called.
TEST_F(MmSlotControl, SlotsAreCalledFromTheirGroupsDpc) {
  // A request registration enabled the source first: the slot still gets its DPC.
  MM_INTERRUPT_REQUEST first = Request(MMINT_REGISTER, 0x20000010, MMINT_KIND_DPC, RecordB);
  ASSERT_EQ(ulMMInterruptControl(mm.get(), &first), 0u);
  ASSERT_EQ(first.result, 0u);
  MM_INTERRUPT_SLOT_REQUEST a = Slot(MMINT_REGISTER, 0x20000010);  // group 1, bit 0x200
  ASSERT_EQ(Control(a), 0u);
  ASSERT_EQ(regs[kEnable1], 0x200u);
  regs[kStatus1] = 0x200;
  ASSERT_TRUE(ServiceAndRunSlotDpc(1));
  regs[kStatus1] = 0x200;
  ASSERT_TRUE(ServiceAndRunSlotDpc(1));
  // Two calls for two interrupts: the request client on the same source is not among them, because
  // the helper drops the list DPC that would call it.
  ASSERT_EQ(ControlCalls().size(), 2u);
  EXPECT_EQ(ControlCalls()[0].context, &context);
  EXPECT_EQ(ControlCalls()[0].record.ulSourceId, 0x20000010u);
  // The count belongs to the slot and includes the present call, so the first one reads 1.
  EXPECT_EQ(ControlCalls()[0].record.ulCallCount, 1u);
  EXPECT_EQ(ControlCalls()[1].record.ulCallCount, 2u);
  EXPECT_EQ(ControlCalls()[1].record.ulHandle, a.handle);
  // A pending source of the other group calls nothing here.
  regs[kStatus1] = 0;
  regs[kStatus0] = 0x1000;
  EXPECT_FALSE(ServiceAndRunSlotDpc(0));
  EXPECT_EQ(ControlCalls().size(), 2u);
}

// Slots and requests add to one auxiliary count. Here it goes from 1 to 2 and back to 1, and the
// enable bit may only go when it reaches 0, while the slot mask drops with the slot.
TEST_F(MmSlotControl, TheAuxiliarySourceIsCountedAndArmedAndOutlivesASlotWhileARequestHoldsIt) {
  regs[MM_REG_AUX_MASK] = 0xFFFFFFFF;
  regs[MM_REG_AUX_CONTROL] = 0x1;
  MM_INTERRUPT_SLOT_REQUEST slot = Slot(MMINT_REGISTER, MM_SOURCE_AUX);
  ASSERT_EQ(Control(slot), 0u);
  ASSERT_EQ(slot.result, 0u);
  EXPECT_EQ(mm->auxCount, 1u);
  EXPECT_EQ(regs[MM_REG_AUX_MASK], 0xFEFFFFFFu);
  EXPECT_EQ(regs[MM_REG_AUX_CONTROL], 0u);
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0x100000u);
  EXPECT_EQ(regs[kEnable0], MM_AUX_STATUS_BIT);

  MM_INTERRUPT_REQUEST request = Request(MMINT_REGISTER, MM_SOURCE_AUX);
  request.flags |= MMINT_FLAG_AUX;
  ASSERT_EQ(ulMMInterruptControl(mm.get(), &request), 0u);
  EXPECT_EQ(mm->auxCount, 2u);

  MM_INTERRUPT_SLOT_REQUEST off = Slot(MMINT_UNREGISTER, MM_SOURCE_AUX);
  off.handle = slot.handle;
  ASSERT_EQ(Control(off), 0u);
  EXPECT_EQ(mm->auxCount, 1u);
  EXPECT_EQ(regs[kEnable0], MM_AUX_STATUS_BIT);  // the request still holds the source
  EXPECT_EQ(mm->dpcSlotMask[0], 0u);

  // Trigger arms it again.
  MM_INTERRUPT_SLOT_REQUEST trigger = Slot(MMINT_TRIGGER, MM_SOURCE_AUX);
  ASSERT_EQ(Control(trigger), 0u);
  EXPECT_EQ(regs[MM_REG_AUX_TRIGGER], 0x100000u);
}

TEST_F(MmSlotControl, QueriesAndUnknownRequests) {
  struct Case {
    ULONG request;
    ULONG status;
    ULONG result;
    ULONG sourceOut;
  } cases[] = {
      {MMSLOT_QUERY_GROUP0, 0, 0, 0x1801FFDFu},  // clients 5 and 17-26 absent
      {MMSLOT_QUERY_GROUP1, 0, 0, 0x311FFFFFu},  // clients 29-49, 53 and 57
      {5, MM_STATUS_INVALID_REQUEST, MMINT_RESULT_INVALID, 0x77},
      {0, MM_STATUS_INVALID_REQUEST, MMINT_RESULT_INVALID, 0x77},
  };
  for (const Case& c : cases) {
    // The recognizable 0x77 tells the two outcomes apart: a query overwrites it with its mask, and
    // an unknown request has to leave it alone.
    MM_INTERRUPT_SLOT_REQUEST r = Slot(c.request, 0x77);
    EXPECT_EQ(Control(r), c.status) << c.request;
    EXPECT_EQ(r.result, c.result) << c.request;
    EXPECT_EQ(r.sourceId, c.sourceOut) << c.request;
  }
  EXPECT_EQ(ulMMSlotControl(nullptr, nullptr), MM_STATUS_INVALID_PARAMETER);
}

// ---- running a routine under a client list's lock ----

struct SyncProbe {
  KSPIN_LOCK* lock;
  bool heldInside = false;
  KIRQL irqlInside = 0;
};
// Runs inside the library's call and records whether the lock word is nonzero, meaning held, and
// at which level it was entered.
BOOLEAN ProbeRoutine(PVOID raw) {
  auto* p = static_cast<SyncProbe*>(raw);
  p->heldInside = *p->lock != 0;
  p->irqlInside = KeGetCurrentIrql();
  return TRUE;
}

// The lock is named by kind, priority and client number, or by the table-lock flag, and may be
// taken only from PASSIVE_LEVEL or DISPATCH_LEVEL. The refused rows check that the routine is not
// run at all, since running it without the lock would be worse than not running it.
TEST_F(MmSlotControl, SyncCallbackTakesTheNamedLockAtPassiveAndDispatchOnly) {
  mm->osVersion = 0x510;
  // Within a kind the lists go from high priority to low: priority 3 is the first and priority 2
  // the one after it, hence the + 1. The row with interrupt time and priority 3 accordingly
  // expects list 0.
  KSPIN_LOCK* dpcList = &mm->clients[29].lists[MM_FIRST_DPC_LIST + 1].lock;  // DPC time, priority 2
  struct Case {
    const char* what;
    ULONG lock, kind, priority, client;
    KIRQL irql;
    KSPIN_LOCK* expected;  // null: refused
  } cases[] = {
      {"list lock at passive", 0, MMINT_KIND_DPC, 2, 29, PASSIVE_LEVEL, dpcList},
      {"list lock at dispatch", 0, MMINT_KIND_DPC, 2, 29, DISPATCH_LEVEL, dpcList},
      {"table lock", MMSYNC_TABLE_LOCK, 0, 0, 0, PASSIVE_LEVEL, &mm->tableLock},
      {"interrupt-time list, priority 3", 0, MMINT_KIND_INTERRUPT, 3, 58, PASSIVE_LEVEL,
       &mm->clients[58].lists[0].lock},
      {"device level", 0, MMINT_KIND_DPC, 2, 29, DEVICE_LEVEL, nullptr},
      {"APC level", 0, MMINT_KIND_DPC, 2, 29, APC_LEVEL, nullptr},
      {"client 59", 0, MMINT_KIND_DPC, 2, 59, PASSIVE_LEVEL, nullptr},
      {"priority 0", 0, MMINT_KIND_DPC, 0, 29, PASSIVE_LEVEL, nullptr},
      {"kind both", 0, MMINT_KIND_BOTH, 2, 29, PASSIVE_LEVEL, nullptr},
  };
  for (const Case& c : cases) {
    // For a refused row the probe still needs a lock to point at; its flag must then stay false
    // because the routine does not run.
    SyncProbe probe{c.expected ? c.expected : dpcList};
    MM_SYNC_RECORD r{mm.get(), &probe, ProbeRoutine, c.lock, c.kind, c.priority, c.client, 1};
    KIRQL old = PASSIVE_LEVEL;
    if (c.irql != PASSIVE_LEVEL) KeRaiseIrql(c.irql, &old);
    const BOOLEAN ok = bMMSyncClientCallback(&r);
    if (c.irql != PASSIVE_LEVEL) KeLowerIrql(old);
    EXPECT_EQ(ok != FALSE, c.expected != nullptr) << c.what;
    EXPECT_EQ(probe.heldInside, c.expected != nullptr) << c.what;
    if (c.expected) {
      // Holds for both allowed levels: a passive caller is raised for the length of the routine
      // and a dispatch caller stays where it is.
      EXPECT_EQ(probe.irqlInside, DISPATCH_LEVEL) << c.what;
      EXPECT_EQ(*c.expected, 0u) << c.what << ": released";
    }
    // The library has to restore the level it found, also on the refused paths, or the following
    // rows would start at the wrong one.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.what;
  }
  // Names a valid lock but gives no routine, so it has to be refused for that reason alone.
  MM_SYNC_RECORD none{mm.get(), nullptr, nullptr, MMSYNC_TABLE_LOCK, 0, 0, 0, 1};
  EXPECT_FALSE(bMMSyncClientCallback(&none));
  EXPECT_FALSE(bMMSyncClientCallback(nullptr));
}

}  // namespace

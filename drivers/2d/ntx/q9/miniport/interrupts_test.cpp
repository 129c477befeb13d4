// The interrupt path on an adapter of the port with a register file of plain memory: the time-stamp
// service and its wake-up, the requests of interrupt clients as the interrupt layer receives them, the
// time-stamp wait and counter requests, and the flip timer in both of its modes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "tests/mp_fixture.h"
#include "mp_interrupts.h"
#include "mp_registers.h"

namespace {

using mp_test::D;
using mp_test::MiniportTest;

struct InterruptsEngineEvent {
  InterruptsEngineEvent() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    record.pKEvent = &event;
  }
  bool set() { return KeReadStateEvent(&event) != 0; }
  KEVENT event;
  VIDEO_PORT_EVENT record{};
};

void Wait(LONGLONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -ms * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();
}

class Interrupts : public MiniportTest {
 protected:
  void SetUp() override {
    ext = Find(0);
    g_MPDriver.ulOsVersion = MP_OS_XP;
    ext->pvRegisters = regs.data();
    ext->aulLength[MP_LENGTH_REGISTERS] = ULONG(regs.size() * 4);
    ext->Hooks.pfnAckInterrupt = bMPHookAckInterrupt;
    ext->Hooks.pfnEnableInterrupt = bMPHookEnableInterrupt;
    ext->Hooks.pfnDisableInterrupt = bMPHookDisableInterrupt;
    ext->Hooks.pfnToggleHotplugPolarity = vMPHookToggleHotplugPolarity;
    ext->Hooks.pfnToggleHotplug2Polarity = vMPHookToggleHotplug2Polarity;
    ASSERT_EQ(ulMPAllocInterruptClients(ext), MP_OK);
    vMPPrepareInterrupts(ext);
  }
  void TearDown() override {
    ext->pvRegisters = nullptr;
    vMPFreeInterruptClients(ext);
  }
  // The multimedia interrupt layer in use (its double records the requests).
  void UseLayer() {
    ext->pMmInterruptContext = &layer;
    ext->ulStatusFlags |= MP_STATUS_MM_INTERRUPTS;
  }
  ULONG Client(ULONG kind, ULONG source, ULONG flags, PVOID engineEvent = nullptr,
               ULONG code = IOCTL_MP_REGISTER_INTERRUPT_CLIENT, ULONG length = MP_INTERRUPT_CLIENT_REQUEST_SIZE) {
    MP_INTERRUPT_CLIENT_REQUEST r{kind, nullptr, source, flags, engineEvent};
    return Request(ext, code, &r, length, nullptr, 0);
  }

  PHW_DEVICE_EXTENSION ext = nullptr;
  std::vector<ULONG> regs = std::vector<ULONG>(1024, 0);
  int layer = 0;
};

TEST_F(Interrupts, TimeStampWaiterWakesWhenEitherStampReachesItsValue) {
  ext->ulTimestampValue = MP_IRQ_TIMESTAMP;
  ASSERT_EQ(ulMPRegisterInterruptClients(ext), MP_OK);
  ASSERT_EQ(ulMPEnableTimestampInterrupt(ext), MP_OK);
  EXPECT_EQ(regs[16] & 0x40000000, 0x40000000u);  // the enable hook ran
  ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_TIMESTAMP_INTERRUPT);

  InterruptsEngineEvent waiter;
  ULONGLONG written[2] = {0, 0};
  MP_TIMESTAMP_WAIT_REQUEST w{MP_TIMESTAMP_WAIT_REQUEST_SIZE, &waiter.record, 7, MP_IRQ_TIMESTAMP, &written[0],
                              &written[1]};
  MP_TIMESTAMP_WAIT_REPLY reply{MP_TIMESTAMP_WAIT_REPLY_SIZE, nullptr, nullptr};
  ULONG returned = 0;
  ASSERT_EQ(Request(ext, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &w, sizeof w, &reply, sizeof reply, &returned), MP_OK);
  ASSERT_EQ(returned, MP_TIMESTAMP_WAIT_REPLY_SIZE);
  ASSERT_NE(reply.pullAwaitedStamp1, nullptr);

  struct Case {
    const char* what;
    LONGLONG written1, awaited1, written2, awaited2;
    ULONG status;  // register 17
    bool claimed, woken;
  } cases[] = {
      {"stamp 2 equal to its value", 5, 6, 9, 9, 0x40000000, true, true},
      {"both below", 5, 6, 8, 9, 0x40000000, true, false},
      {"signed: a negative stamp is below", -1, 0, -5, 0, 0x40000000, true, false},
      {"signed: above a negative value", 0, -1, 0, 1, 0x40000000, true, true},
      {"not pending", 9, 1, 9, 1, 0, false, false},
  };
  for (const Case& c : cases) {
    KeClearEvent(&waiter.event);
    written[0] = ULONGLONG(c.written1);
    written[1] = ULONGLONG(c.written2);
    *reply.pullAwaitedStamp1 = ULONGLONG(c.awaited1);
    *reply.pullAwaitedStamp2 = ULONGLONG(c.awaited2);
    regs[17] = c.status;
    EXPECT_EQ(MPInterrupt(ext) != FALSE, c.claimed) << c.what;
    Wait(1);
    EXPECT_EQ(waiter.set(), c.woken) << c.what;
  }
  // Counters: five entries, four acknowledged, two events set by two DPCs.
  MP_INTERRUPT_COUNTERS counters{};
  ASSERT_EQ(Request(ext, IOCTL_MP_MOVE_MEMORY, nullptr, 0, &counters, sizeof counters, &returned), MP_OK);
  EXPECT_EQ(counters.aulCounters[0], 5u);
  EXPECT_EQ(counters.aulCounters[1], 4u);
  EXPECT_EQ(counters.aulCounters[2], 2u);
  EXPECT_EQ(counters.aulCounters[3], 2u);
  EXPECT_EQ(Request(ext, IOCTL_MP_MOVE_MEMORY, nullptr, 0, &counters, 15), MP_BUFFER_TOO_SMALL);
  ASSERT_EQ(Request(ext, IOCTL_MP_ZERO_MEMORY, nullptr, 0, nullptr, 0), MP_OK);
  ASSERT_EQ(Request(ext, IOCTL_MP_MOVE_MEMORY, nullptr, 0, &counters, sizeof counters), MP_OK);
  EXPECT_EQ(counters.aulCounters[0] | counters.aulCounters[3], 0u);

  // Only status set, enable clear: the acknowledge writes nothing.
  regs[16] = 0;
  regs[17] = 0x40000000;
  EXPECT_FALSE(MPInterrupt(ext));
  EXPECT_EQ(regs[17], 0x40000000u);

  vMPStopInterrupts(ext);
  EXPECT_FALSE(ext->ulStatusFlags & MP_STATUS_TIMESTAMP_INTERRUPT);
}

TEST_F(Interrupts, TimeStampWaitRequestChecksItsRecord) {
  ext->ulTimestampValue = MP_IRQ_TIMESTAMP;
  ASSERT_EQ(ulMPRegisterInterruptClients(ext), MP_OK);
  InterruptsEngineEvent waiter;
  ULONGLONG written[2] = {};
  auto wait = [&](ULONG increment, ULONG source, ULONG size, ULONG length) {
    MP_TIMESTAMP_WAIT_REQUEST w{size, &waiter.record, increment, source, &written[0], &written[1]};
    return Request(ext, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &w, length, nullptr, 0);
  };
  EXPECT_EQ(wait(1, MP_IRQ_TIMESTAMP, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REQUEST_SIZE), MP_REFUSED)
      << "time-stamp waits are not served before the source was enabled";
  ASSERT_EQ(ulMPEnableTimestampInterrupt(ext), MP_OK);
  struct Case {
    const char* what;
    ULONG increment, source, size, length, status;
  } cases[] = {
      {"increment 7", 7, MP_IRQ_TIMESTAMP, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_OK},
      {"increment 8", 8, MP_IRQ_TIMESTAMP, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REQUEST_SIZE,
       MP_BAD_PARAMETER},
      {"another source", 1, MP_IRQ_TIMESTAMP2, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REQUEST_SIZE,
       MP_BAD_PARAMETER},
      {"size field short", 1, MP_IRQ_TIMESTAMP, MP_TIMESTAMP_WAIT_REQUEST_SIZE - 1, MP_TIMESTAMP_WAIT_REQUEST_SIZE,
       MP_BUFFER_TOO_SMALL},
      {"buffer short", 1, MP_IRQ_TIMESTAMP, MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REQUEST_SIZE - 1,
       MP_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) EXPECT_EQ(wait(c.increment, c.source, c.size, c.length), c.status) << c.what;
  EXPECT_EQ(ext->ulTimestampIncrement, 7u);  // refused requests changed nothing
  // A stamp or an event the interrupt would read later must be resident memory now: a block freed since
  // (of its own pages, which go with it) is refused, the waiter unchanged.
  auto* freed = static_cast<UCHAR*>(mp_test::FreedPoolBlock());
  ASSERT_NE(freed, nullptr);
  const auto* before = ext->apullWrittenStamps[0];
  MP_TIMESTAMP_WAIT_REQUEST stale[] = {
      {MP_TIMESTAMP_WAIT_REQUEST_SIZE, &waiter.record, 1, MP_IRQ_TIMESTAMP, reinterpret_cast<ULONGLONG*>(freed), &written[1]},
      {MP_TIMESTAMP_WAIT_REQUEST_SIZE, &waiter.record, 1, MP_IRQ_TIMESTAMP, &written[0], reinterpret_cast<ULONGLONG*>(freed)},
      {MP_TIMESTAMP_WAIT_REQUEST_SIZE, freed, 1, MP_IRQ_TIMESTAMP, &written[0], &written[1]},
  };
  for (const MP_TIMESTAMP_WAIT_REQUEST& w : stale)
    EXPECT_EQ(Request(ext, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &w, sizeof w, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(ext->apullWrittenStamps[0], before);
  EXPECT_EQ(ext->ulTimestampIncrement, 7u);
}

// An event the layer's callback would set later must be resident memory when the client registers: an
// engine event freed since (a block of its own pages, which go with it) registers nothing, given as the
// engine event or as the handle, and the layer is not asked.
TEST_F(Interrupts, ClientsWithAnEventThatIsGoneAreRefused) {
  UseLayer();
  ext->ulTimestampValue = MP_IRQ_TIMESTAMP;
  ext->FeatureFlags.ulDisable2 &= ~MPF2_DISABLE_SW_INTERRUPT;
  ASSERT_EQ(ulMPRegisterInterruptClients(ext), MP_OK);
  auto* freed = static_cast<UCHAR*>(mp_test::FreedPoolBlock());
  ASSERT_NE(freed, nullptr);
  D().mm_requests.clear();
  EXPECT_EQ(Client(2, MP_IRQ_CONTROLLER1, 0, freed), MP_BAD_PARAMETER);
  EXPECT_FALSE(ext->ulStatusFlags & MP_STATUS_CONTROLLER_INTERRUPT);
  MP_INTERRUPT_CLIENT_REQUEST r{2, freed, MP_IRQ_TIMESTAMP2, 0x10, nullptr};
  EXPECT_EQ(Request(ext, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, &r, sizeof r, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_TRUE(D().mm_requests.empty()) << "the layer was not asked";
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER1));
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, MP_IRQ_TIMESTAMP2));
  // A live event registers.
  InterruptsEngineEvent live;
  EXPECT_EQ(Client(2, MP_IRQ_CONTROLLER1, 0, &live.record), MP_OK);
  EXPECT_TRUE(bMPUnregisterInterruptClient(ext, MP_IRQ_CONTROLLER1));
}

TEST_F(Interrupts, ClientRequestsReachTheLayerAsRecords) {
  UseLayer();
  ext->ulTimestampValue = MP_IRQ_TIMESTAMP;
  ext->aulCaps[4] |= 0x400000;  // the first auxiliary source exists
  ASSERT_EQ(ulMPRegisterInterruptClients(ext), MP_OK);
  InterruptsEngineEvent vblank;

  // A controller client: a query of its group, then the registration record.
  D().mm_requests.clear();
  ASSERT_EQ(Client(2, MP_IRQ_CONTROLLER2, 0, &vblank.record), MP_OK);
  ASSERT_EQ(D().mm_requests.size(), 2u);
  EXPECT_EQ(D().mm_requests[0].request, MMINT_QUERY_SOURCES + 1);
  const MM_INTERRUPT_REQUEST& r = D().mm_requests[1];
  EXPECT_EQ(r.size, MM_INTERRUPT_REQUEST_SIZE);
  EXPECT_EQ(r.flags, 0x40u);
  EXPECT_EQ(r.request, MMINT_REGISTER);
  EXPECT_EQ(r.sourceId, MP_IRQ_CONTROLLER2);
  EXPECT_EQ(r.mode, 1u);
  EXPECT_EQ(r.priority, 3u);
  EXPECT_EQ(r.kind, MMINT_KIND_DPC);
  EXPECT_EQ(r.interruptCallback, nullptr);
  EXPECT_EQ(r.dpcCallback, vMPInterruptClientCallback);
  EXPECT_EQ(r.context, ext);
  EXPECT_TRUE(ext->ulStatusFlags & MP_STATUS_CONTROLLER_INTERRUPT);
  // The layer calls back with the source's record: the engine event is set.
  MM_CALLBACK_RECORD record{MP_IRQ_CONTROLLER2, 1, r.handle};
  vMPInterruptClientCallback(ext, &record);
  EXPECT_TRUE(vblank.set());

  // The first auxiliary source, kind 64: one trigger, no registration.
  D().mm_requests.clear();
  ASSERT_EQ(Client(64, MP_IRQ_AUX1, 0x10), MP_OK);
  ASSERT_EQ(D().mm_requests.size(), 1u);
  EXPECT_EQ(D().mm_requests[0].request, MMINT_TRIGGER);
  EXPECT_EQ(D().mm_requests[0].flags, 0x40u | MMINT_FLAG_AUX);
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, MP_IRQ_AUX1));

  struct Case {
    const char* what;
    ULONG kind, source, flags, length, os, status;
  } cases[] = {
      {"hot-plug 1 on a newer system", 2, MP_IRQ_HOTPLUG1, 0, MP_INTERRUPT_CLIENT_REQUEST_SIZE, MP_OS_6, MP_REFUSED},
      {"auxiliary kind without flag 0x10", 64, MP_IRQ_AUX2, 0, MP_INTERRUPT_CLIENT_REQUEST_SIZE, MP_OS_XP,
       MP_BAD_PARAMETER},
      {"auxiliary kind 3", 3, MP_IRQ_AUX2, 0x10, MP_INTERRUPT_CLIENT_REQUEST_SIZE, MP_OS_XP, MP_BAD_PARAMETER},
      {"a source without a client", 2, MP_IRQ_SOFTWARE, 0, MP_INTERRUPT_CLIENT_REQUEST_SIZE, MP_OS_XP,
       MP_BAD_PARAMETER},
      {"not even the kind", 2, MP_IRQ_CONTROLLER1, 0, 3, MP_OS_XP, MP_BUFFER_TOO_SMALL},
      {"the kind alone: no source", 2, MP_IRQ_CONTROLLER1, 0, 4, MP_OS_XP, MP_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    g_MPDriver.ulOsVersion = c.os;
    D().mm_requests.clear();
    EXPECT_EQ(Client(c.kind, c.source, c.flags, nullptr, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, c.length), c.status)
        << c.what;
    EXPECT_TRUE(D().mm_requests.empty()) << c.what;
  }
  g_MPDriver.ulOsVersion = MP_OS_XP;

  // A refusal of the layer: 87 and the entry stays free.
  D().mm_register_result = MMINT_RESULT_REFUSED;
  EXPECT_EQ(Client(2, MP_IRQ_CONTROLLER1, 0, &vblank.record), MP_BAD_PARAMETER);
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER1));
  D().mm_register_result = 0;

  // A record that stops before the engine event registers what it names: the first auxiliary source,
  // kind 64 with its flag, triggered once.
  D().mm_requests.clear();
  ASSERT_EQ(Client(64, MP_IRQ_AUX1, 0x10, &vblank.record, IOCTL_MP_REGISTER_INTERRUPT_CLIENT,
                   offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEngineEvent)),
            MP_OK);
  ASSERT_EQ(D().mm_requests.size(), 1u);
  EXPECT_EQ(D().mm_requests[0].request, MMINT_TRIGGER);

  // Unregistering by engine event finds the controller; teardown unregisters whatever is left. A record
  // without source and engine event finds nothing and changes nothing.
  ASSERT_EQ(Client(2, MP_IRQ_CONTROLLER1, 0, &vblank.record), MP_OK);
  D().mm_requests.clear();
  ASSERT_EQ(Client(0, 0, 0, &vblank.record, IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT, 4), MP_OK);
  EXPECT_TRUE(D().mm_requests.empty());
  EXPECT_TRUE(bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER1));
  ASSERT_EQ(Client(0, 0, 0, &vblank.record, IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT), MP_OK);
  ASSERT_EQ(D().mm_requests.size(), 1u);
  EXPECT_EQ(D().mm_requests[0].request, MMINT_UNREGISTER);
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, D().mm_requests[0].sourceId));
  EXPECT_TRUE(bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER2));
  vMPStopInterrupts(ext);
  EXPECT_FALSE(bMPIsInterruptClientActive(ext, MP_IRQ_CONTROLLER2));
  EXPECT_FALSE(ext->ulStatusFlags & MP_STATUS_CONTROLLER_INTERRUPT);
}

// The reset routine asks the chip library to prepare for a reset, telling it whether the displays of
// the per-kind child 272 share one with the view's displays; the power path's own mask plays no part.
// A chip's second function has nothing to reset.
struct ResetCall {
  PVOID context = nullptr;
  ULONG value = 0xEE;
  int calls = 0;
};
ResetCall g_reset;
ULONG RecordReset(PVOID context, ULONG value) {
  g_reset.context = context, g_reset.value = value, g_reset.calls++;
  return 0;
}

TEST_F(Interrupts, ResetTellsTheLibraryWhetherTheKindMaskSharesAViewDisplay) {
  int cail = 0;
  const PVOID kept_context = ext->pCailContext;
  const auto kept_hook = ext->Hooks.pfnPrepareForReset;
  struct Case {
    const char* what;
    ULONG kind2, kind4, view, power;  // display-kind masks 2 (child 272) and 4, view and power masks
    bool second;
    ULONG expected;  // second argument; 0xEE: not called
    BOOLEAN result;
  } cases[] = {
      {"the kind shares a view display", 0x4, 0, 0x5, 0, false, TRUE, FALSE},
      {"the kind's displays are not the view's", 0x4, 0, 0x3, 0, false, FALSE, FALSE},
      {"only the power path's mask shares a bit", 0, 0, 0x3, 0x1, false, FALSE, FALSE},
      {"child 272 has no fallback kind", 0, 0x1, 0x1, 0, false, FALSE, FALSE},
      {"the second function", 0x4, 0, 0x4, 0, true, 0xEE, TRUE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_reset = {};
    ext->Hooks.pfnPrepareForReset = RecordReset;
    ext->pCailContext = &cail;
    ext->aulDisplayKindMasks[2] = c.kind2;
    ext->aulDisplayKindMasks[4] = c.kind4;
    ext->ulViewDisplays = c.view;
    ext->ulDisplayPowerMask = c.power;
    ext->aulCaps[1] = c.second ? (ext->aulCaps[1] | MP_CAP1_SECOND_FUNCTION) : (ext->aulCaps[1] & ~MP_CAP1_SECOND_FUNCTION);
    EXPECT_EQ(MPResetHw(ext, 80, 25), c.result);
    EXPECT_EQ(g_reset.value, c.expected);
    EXPECT_EQ(g_reset.calls, c.expected == 0xEE ? 0 : 1);
    if (g_reset.calls) {
      EXPECT_EQ(g_reset.context, &cail);
    }
  }
  ext->aulCaps[1] &= ~MP_CAP1_SECOND_FUNCTION;
  ext->pCailContext = kept_context;
  ext->Hooks.pfnPrepareForReset = kept_hook;
}

class Flips : public Interrupts {
 protected:
  ULONG Start(MP_FLIP_RECORD* record, ULONG* started, ULONG delay = 5) {
    MP_FLIP_TIMER_REQUEST in{delay, 0, record};
    *started = 0xEE;
    return Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in, started, sizeof *started);
  }
  ULONG Status() {
    ULONG s = 0;
    EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_FLIP_STATUS, nullptr, 0, &s, sizeof s), MP_OK);
    return s;
  }
  void Ready() {
    regs[23] = 0;       // no blanking
    regs[133] = 41;     // the frame counter moved past the caller's 40
    regs[260] = 0x8;    // the lock grants at once
  }
};

TEST_F(Flips, RegisterSetsAlternateAndTheSelectorFollows) {
  Ready();
  regs[272] = 0x100000, regs[273] = 0x200000, regs[274] = 0x300000, regs[280] = 0xABC;
  regs[284] = 0x80000000;
  MP_FLIP_RECORD record{};
  record.ulFlags = 1u << 29;  // up by the delta
  record.ulDelta = 0x1000;
  record.ulFrameCountSeen = 40;
  ULONG started = 0;
  ASSERT_EQ(Start(&record, &started), MP_OK);
  EXPECT_EQ(started, 1u);
  EXPECT_EQ(Start(&record, &started), MP_OK);
  EXPECT_EQ(started, 0u) << "one flip pending per adapter";
  Wait(10);
  EXPECT_EQ(regs[275], 0x101001u);
  EXPECT_EQ(regs[276], 0x201001u);
  EXPECT_EQ(regs[277], 0x301001u);
  EXPECT_EQ(regs[281], 0xABCu);
  EXPECT_EQ(regs[284], 0x80000043u);
  EXPECT_EQ(regs[260] & 1, 0u) << "the lock is released";
  EXPECT_EQ(regs[23] & 2, 2u);
  EXPECT_EQ(Status(), MP_FLIP_DONE | 41u);

  // The next flip goes back to set 0, moved down.
  regs[133] = 42;
  record.ulFlags = 1u << 28;
  record.ulFrameCountSeen = 41;
  ASSERT_EQ(Start(&record, &started), MP_OK);
  Wait(10);
  EXPECT_EQ(regs[272], 0x100000u);
  EXPECT_EQ(regs[274], 0x300000u);
  EXPECT_EQ(regs[284], 0x80000000u);
}

TEST_F(Flips, SingleBitSkipBusyLockAndStoppedControllerEndAsTheyShould) {
  struct Case {
    const char* what;
    ULONG mode, flags, lock, frame;
    ULONG status, selector;
  } cases[] = {
      {"single bit, down", 0x1000, 1u << 28, 0x8, 41, MP_FLIP_DONE, 0x10040},
      {"single bit, up", 0x1000, 1u << 29, 0x8, 41, MP_FLIP_DONE, 0x40},
      {"skip", 0, 1u << 25, 0x8, 41, MP_FLIP_SKIPPED, 0x10000},
      {"lock busy", 0, 1u << 29, 0x9, 41, MP_FLIP_FAILED, 0x10000},
      {"controller stopped", 0, 1u << 29, 0x8, 40, MP_FLIP_FAILED, 0x10000},
      {"lock never granted", 0, 1u << 29, 0x0, 41, MP_FLIP_FAILED, 0x10000},
  };
  for (const Case& c : cases) {
    Ready();
    regs[264] = c.mode;
    regs[260] = c.lock;
    regs[133] = c.frame;
    regs[284] = 0x10000;
    regs[275] = 0;
    MP_FLIP_RECORD record{};
    record.ulFlags = c.flags;
    record.ulDelta = 0x10;
    record.ulFrameCountSeen = 40;
    ULONG started = 0;
    ASSERT_EQ(Start(&record, &started), MP_OK) << c.what;
    ASSERT_EQ(started, 1u) << c.what;
    Wait(120);
    EXPECT_EQ(Status() & ~0x1FFFFFu, c.status) << c.what;
    EXPECT_EQ(regs[284], c.selector) << c.what;
    EXPECT_EQ(regs[275], 0u) << c.what;
    if (c.lock != 0x9) {
      EXPECT_EQ(regs[260] & 1, 0u) << c.what;
    }
  }
}

TEST_F(Flips, RequestsCheckTheirBuffers) {
  ULONG out = 0xEE;
  MP_FLIP_TIMER_REQUEST in{5, 0, nullptr};
  ULONG returned = 0;
  EXPECT_EQ(Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in, &out, sizeof out, &returned), MP_BAD_PARAMETER);
  EXPECT_EQ(ext->Flip.ulStatus, 0u);
  // A record freed since (a block of its own pages, which go with it) is not read.
  auto* freed = static_cast<MP_FLIP_RECORD*>(mp_test::FreedPoolBlock());
  ASSERT_NE(freed, nullptr);
  in.pFlipRecord = freed;
  EXPECT_EQ(Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in, &out, sizeof out), MP_BAD_PARAMETER);
  EXPECT_EQ(ext->Flip.ulStatus, 0u) << "not started";
  in.pFlipRecord = nullptr;
  EXPECT_EQ(Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in - 1, &out, sizeof out), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in, &out, 3), MP_BUFFER_TOO_SMALL);
  ULONG status[2];
  EXPECT_EQ(Request(ext, IOCTL_MP_QUERY_FLIP_STATUS, nullptr, 0, status, 8), MP_BUFFER_TOO_SMALL);
  // A cancelled flip never runs.
  MP_FLIP_RECORD record{};
  record.ulFlags = 1u << 29;
  in.pFlipRecord = &record;
  regs[260] = 0x8;
  ASSERT_EQ(Request(ext, IOCTL_MP_START_FLIP_TIMER, &in, sizeof in, &out, sizeof out), MP_OK);
  ASSERT_EQ(Request(ext, IOCTL_MP_CANCEL_FLIP_TIMER, nullptr, 0, nullptr, 0), MP_OK);
  Wait(120);
  EXPECT_EQ(ext->Flip.ulStatus, 0u);
  EXPECT_EQ(regs[284], 0u);
}

}  // namespace

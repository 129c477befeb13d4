// On a booted chip: the end of a display reprogramming (service 35) with the engine test after a hang,
// which revives the queue server or gives the chip up, and the second engine's queue behind service 75.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "cmm_module.h"
#include "cmm_services.h"
#include "cmm_surface.h"
#include "gdi/engine.h"
#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "machine/testing/chip_rig.h"
#include "qs_context.h"
#include "qs_engine.h"
#include "qs_regmap.h"
#include "qs_revival.h"
#include "qs_ring.h"
#include "qs_second.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_tsi.h"
#include "qs_wait.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::MiniportDouble;
using sim::machine::testing::CardMemory;
using sim::machine::testing::ChipRig;

class Engine : public ::testing::Test {
 protected:
  explicit Engine(bool smart_save = true, ULONG flAdapter = 0) {
    CMM_ResetModuleValues();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
    if (smart_save) {
      miniport.set_dword(u"DisableSmartSave", 0);
      miniport.set_dword(u"SmartSaveTimeout", 1);
      miniport.set_dword(u"AsicResponseTimeOutLimit", 1);
    }
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second);
    if (!CMM_Open(&r)) return;
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = 26;
    QS_START_RESULT sr{};
    if (!QS_StartDevice(&s, &sr)) return;
    q = slot->pQueue;
    q->ulRingLocation = CMM_POOL_FB;
    CMM_MODE m{};
    m.pClient = client;
    m.hMiniport = handles.hMiniport;
    m.ulSize = CMM_MODE_SIZE;
    m.ulDisplaySize = 0x40000;
    m.ulHead = 1;
    m.ulRevision = CMM_REVISION_510;
    m.EngineStart.ulFlags = QS_ENGINE_START_DIRECT_RENDERING;
    m.flAdapter = flAdapter;
    CMM_MODE_RESULT mr{};
    mr.ulSize = CMM_MODE_RESULT_SIZE;
    if (!CMM_SetDisplayMode(slot, &m, &mr)) return;
    q->StopFlags |= QS_STATE_RECOVERY_LOG;
    CMM_SetHeadClient(slot, client);
    ready = true;
  }
  ~Engine() override {
    rig.chip().set_engine_hung(false);
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    CMM_ResetModuleValues();
  }

  // The engine hangs behind a stamp. Waited for, the wait ends through the hang decision and the
  // recovery; otherwise the recovery runs at once (the hang decision is the wait loop's, tested once
  // here and in the waits' own tests: its seconds of polling are costly under the sanitizers).
  void Hang(bool waited = false) {
    rig.chip().set_engine_hung(true);
    QS_NextStamp(q);
    LONGLONG s = 0;
    QS_EmitStampPackets(q, QS_STAMP_A, &s, nullptr);
    if (waited) EXPECT_EQ(QS_WaitStamp(q, &handles, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s), 0u);
    else QS_StopAndRecover(q);
    ASSERT_TRUE(QS_EngineStopped(q));
  }
  CMM_PROGRAM_DISPLAY_REQUEST Program(CMM_CLIENT* c, ULONG flags = 0) {
    CMM_PROGRAM_DISPLAY_REQUEST r{};
    r.pDevice = slot;
    r.pClient = c;
    r.Parameters.ulSize = CMM_DISPLAY_PARAMETERS_SIZE;
    r.Parameters.ulOverlayHead = 1;
    r.Parameters.lRight = 640;
    r.Parameters.lBottom = 480;
    r.Parameters.ulDisplayValue = CMM_DISPLAY_VALUE_KEEP;
    r.flFlags = flags;
    return r;
  }
  // The recovery-log events in the order they were sent.
  std::vector<ULONG> Events() {
    std::vector<ULONG> v;
    for (const auto& r : miniport.requests(IOCTL_MP_RECOVERY_LOG)) {
      MP_RECOVERY_LOG_REQUEST in{};
      std::memcpy(&in, r.input.data(), std::min(r.input.size(), sizeof in));
      v.push_back(in.ulArgument);
    }
    return v;
  }
  ULONG Requests(ULONG code) { return ULONG(miniport.requests(code).size()); }
  ULONG Register0() { return QS_ReadMapRegister(&q->Map, QS_MAP_INTERRUPT_STATUS); }
  // A fill committed and waited for lands: the ring runs.
  bool RingRuns() {
    const ULONG before = rig.read(453);
    PULONG c = nullptr;
    QS_ReserveRing(q, 8, &c);
    for (int i = 0; i < 8; ++i) *c++ = 0x80000000;
    QS_CommitRing(q, &c);
    return rig.read(453) != before;
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  QS_STATE* q = nullptr;
  bool ready = false;
};

// A stuck engine under "DisableSmartSave" 0: one recovery after the time-outs, the stop bit, commits
// dropped. The reprogramming then tests the engine with a copy and brings the queue server back; every
// step of the recovery is in the log.
TEST_F(Engine, AHangIsRecoveredAndTheReprogrammingRevivesTheEngine) {
  ASSERT_TRUE(ready);
  ASSERT_NO_FATAL_FAILURE(Hang(true));
  EXPECT_EQ(Requests(IOCTL_MP_ENGINE_RECOVERY), 1u);
  EXPECT_TRUE(Register0() & QS_HANG_STOP_BIT);
  EXPECT_FALSE(RingRuns()) << "commits are dropped while stopped";
  const LONGLONG emitted = QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A);
  const auto copies = rig.chip().engine2d().counters().packets;
  CMM_PROGRAM_DISPLAY_REQUEST r = Program(client);
  CMM_ProgramDisplaySurface(&r);
  EXPECT_FALSE(QS_EngineStopped(q));
  EXPECT_EQ(rig.chip().engine2d().counters().packets, copies + 1) << "the test copy ran";
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), emitted) << "stamps taken from the last emitted ones";
  EXPECT_FALSE(Register0() & QS_CHIP_GIVEN_UP);
  EXPECT_EQ(Requests(IOCTL_MP_POST_RECOVERY_DONE), 1u);
  EXPECT_EQ(Events(), (std::vector<ULONG>{2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(RingRuns());
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// An engine the reset cannot bring back fails the test: the chip is given up (bit 29), every stamp
// counts as retired, and later reprogrammings skip the test but still tell the miniport.
TEST_F(Engine, AnEngineThatStaysStuckIsGivenUp) {
  ASSERT_TRUE(ready);
  rig.chip().cp().set_stuck(true);
  ASSERT_NO_FATAL_FAILURE(Hang());
  CMM_PROGRAM_DISPLAY_REQUEST r = Program(client);
  CMM_ProgramDisplaySurface(&r);
  EXPECT_TRUE(QS_EngineStopped(q));
  EXPECT_TRUE(Register0() & QS_CHIP_GIVEN_UP);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_A), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_TRUE(QS_StampRetired(q, QS_CurrentStamp(q) + 100, QS_STAMP_A));
  std::vector<ULONG> events = Events();
  EXPECT_EQ(events, (std::vector<ULONG>{3, 4, 5, 7})) << "no revival";
  CMM_ProgramDisplaySurface(&r);
  events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), 5u), 1) << "no second test";
  EXPECT_EQ(Requests(IOCTL_MP_POST_RECOVERY_DONE), 2u);
  rig.chip().cp().set_stuck(false);
}

// With an enabled time-stamp interrupt source the test copy must also bring its interrupt, through the
// chip, the miniport's interrupt path and the queue server's interrupt event: one that arrives revives the
// engine, a dropped one fails the test after half a second and the chip is given up. The source is
// switched off again either way; without service 52's enable the test does not ask for the interrupt.
TEST_F(Engine, TheEngineTestWaitsForTheSourcesInterrupt) {
  ASSERT_TRUE(ready);
  constexpr std::uint32_t kRevivalTsiBit = 1u << 30;  // the context-save source's enable and status bit
  q->QS_DISABLE_FLAGS &= ~QS_DISABLE_PM4_TS_INTERRUPT;
  miniport.accept_sources = {QS_TSI_SOURCE_CONTEXT_SAVE};
  ASSERT_TRUE(QS_MakeTsiSource(slot, client, 2));
  ASSERT_NE(q->Tsi.pEvent, nullptr);

  // Not enabled by service 52: the copy alone decides, no interrupt is asked for.
  ASSERT_NO_FATAL_FAILURE(Hang());
  CMM_PROGRAM_DISPLAY_REQUEST r = Program(client);
  auto before = miniport.stamp_interrupts();
  CMM_ProgramDisplaySurface(&r);
  EXPECT_FALSE(QS_EngineStopped(q));
  EXPECT_EQ(miniport.stamp_interrupts().events_set, before.events_set);

  QS_EnableTsInterrupt(client, 1);
  ASSERT_NO_FATAL_FAILURE(Hang());
  before = miniport.stamp_interrupts();
  CMM_ProgramDisplaySurface(&r);
  EXPECT_FALSE(QS_EngineStopped(q));
  EXPECT_FALSE(Register0() & QS_CHIP_GIVEN_UP);
  EXPECT_GT(miniport.stamp_interrupts().events_set, before.events_set) << "woken through the miniport";
  EXPECT_EQ(rig.chip().read_register(16) & kRevivalTsiBit, 0u) << "the source is off again";
  EXPECT_TRUE(RingRuns());
  QS_DrainByStamp(q);  // the test's own interrupts have all come

  rig.chip().cp().set_drop_interrupts(true);
  ASSERT_NO_FATAL_FAILURE(Hang());
  const std::uint64_t t0 = rig.now();
  CMM_ProgramDisplaySurface(&r);
  EXPECT_GE(rig.now() - t0, 500'000'000u) << "the interrupt is awaited for half a second";
  EXPECT_TRUE(QS_EngineStopped(q));
  EXPECT_TRUE(Register0() & QS_CHIP_GIVEN_UP);
  EXPECT_EQ(rig.chip().read_register(16) & kRevivalTsiBit, 0u);
  rig.chip().cp().set_drop_interrupts(false);
  QS_TeardownTsiSource(slot, client);
}

// A reprogramming of a running engine, or one without a client, tests nothing and tells the miniport
// nothing; the client's words follow the request (4 keeps the rotation), flag bit 0 sets the slot
// register again.
TEST_F(Engine, AReprogrammingWhileRunningOnlyProgramsTheDisplay) {
  ASSERT_TRUE(ready);
  client->ulRotation = 3;
  CMM_PROGRAM_DISPLAY_REQUEST r = Program(client, CMM_PROGRAM_DISPLAY_FLAG);
  r.Parameters.lLeft = 10;
  CMM_ProgramDisplaySurface(&r);
  EXPECT_EQ(client->alDisplayRect[0], 10);
  EXPECT_EQ(client->alDisplayRect[2], 640);
  EXPECT_EQ(client->ulHeadSelector, 1u);
  EXPECT_EQ(client->ulRotation, 3u) << "4 keeps the rotation";
  r.Parameters.ulDisplayValue = 1;
  CMM_ProgramDisplaySurface(&r);
  EXPECT_EQ(client->ulRotation, 1u);
  EXPECT_EQ(Requests(IOCTL_MP_POST_RECOVERY_DONE), 0u);
  EXPECT_TRUE(Events().empty());
  // Stopped, but without a client: only the slot and register steps.
  q->StopFlags |= QS_STATE_ENGINE_STOPPED;
  const auto before = Events().size();
  CMM_PROGRAM_DISPLAY_REQUEST none = Program(nullptr, CMM_PROGRAM_DISPLAY_FLAG);
  CMM_ProgramDisplaySurface(&none);
  EXPECT_TRUE(QS_EngineStopped(q));
  EXPECT_EQ(Events().size(), before);
  EXPECT_EQ(Requests(IOCTL_MP_POST_RECOVERY_DONE), 0u);
  CMM_ProgramDisplaySurface(nullptr);
  q->StopFlags &= ~QS_STATE_ENGINE_STOPPED;
}

// A power-down takes every chip register back to its power-on value: the engine's restore programs a
// shown overlay again whole (its place, colour key, scaler and shown bit), so a video shows after the
// resume as before it.
TEST_F(Engine, TheRestoreAfterAPowerDownShowsTheOverlayAgain) {
  ASSERT_TRUE(ready);
  CMM_CLIENT_OBJECT* heads = CMM_CreateClientObject(client, 0x310, nullptr, 4, nullptr);  // display surfaces
  ASSERT_NE(heads, nullptr);
  auto alloc = [&](ULONG flags, ULONG width, ULONG height, ULONG key, CMM_SURFACE_DESC* d) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = heads->hHandle;
    r.ulTiling = 1;
    r.ulFormat = 6;
    r.ulWidth = width;
    r.ulHeight = height;
    r.ulOverlayData = key;
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_AllocSurface(client, &r, d);
  };
  CMM_SURFACE_DESC shown{}, overlay{};
  ASSERT_EQ(alloc(0x501, 640, 480, 0, &shown), CMM_OK);
  CMM_SetDisplaySurface(slot, client, shown.hSurface, 0);
  CMM_PROGRAM_DISPLAY_REQUEST p = Program(client);
  p.Parameters.lLeft = 16;
  p.Parameters.lTop = 8;
  p.Parameters.lRight = 336;
  p.Parameters.lBottom = 248;
  CMM_SetDisplayParameters(slot, client, &p.Parameters);
  ASSERT_EQ(alloc(0xA01, 1, 1, 0x00123456, &overlay), CMM_OK);
  ASSERT_TRUE(rig.read(0x108) & 0x40000000) << "shown";
  std::vector<ULONG> before;
  for (ULONG i = 0x100; i < 0x140; ++i) before.push_back(rig.read(i));
  rig.chip().set_power_state(3);
  rig.chip().set_power_state(0);
  ASSERT_FALSE(rig.read(0x108) & 0x40000000) << "the power-down took it";
  QS_RestoreEngineState(slot, 1);
  for (ULONG i = 0x100; i < 0x140; ++i) EXPECT_EQ(rig.read(i), before[i - 0x100]) << std::hex << i;
  EXPECT_TRUE(RingRuns());
}

// A display-driver client that goes with its overlay still on (a mode change replaced it) gives the
// overlay back: it no longer shows, the miniport may grant it again, and the surface's later release
// (through the client still there) finds nothing left to give back.
TEST_F(Engine, AClientThatGoesGivesItsOverlayBack) {
  ASSERT_TRUE(ready);
  CMM_CLIENT_OBJECT* heads = CMM_CreateClientObject(client, 0x310, nullptr, 4, nullptr);  // display surfaces
  ASSERT_NE(heads, nullptr);
  auto alloc = [&](CMM_CLIENT* c, ULONG flags, ULONG width, ULONG height, CMM_SURFACE_DESC* d) {
    CMM_ALLOC_REQUEST r{};
    r.ulSize = CMM_ALLOC_REQUEST_SIZE;
    r.flFlags = flags;
    r.hClient = heads->hHandle;
    r.ulTiling = 1;
    r.ulFormat = 6;
    r.ulWidth = width;
    r.ulHeight = height;
    r.ulOverlayData = 0x00123456;
    d->ulSize = CMM_SURFACE_DESC_SIZE;  // as the display driver hands it
    return CMM_AllocSurface(c, &r, d);
  };
  CMM_SURFACE_DESC shown{}, overlay{};
  ASSERT_EQ(alloc(client, 0x501, 640, 480, &shown), CMM_OK);
  CMM_SetDisplaySurface(slot, client, shown.hSurface, 0);
  ASSERT_EQ(alloc(client, 0xA01, 1, 1, &overlay), CMM_OK);
  ASSERT_TRUE(miniport.overlay_claimed);
  ASSERT_TRUE(rig.read(0x108) & 0x40000000) << "shown";
  CMM_OPEN_REQUEST o = halvicor_test::OpenRequest(&handles, &slot, &second);
  ASSERT_TRUE(CMM_Open(&o));
  CMM_CLIENT* next = o.pClient;
  next->ulHead = client->ulHead;
  CMM_SetHeadClient(slot, next);
  CMM_TransferClient(slot, client, next);
  EXPECT_EQ(CMM_Close(slot, client), 0u) << "the old client alone goes";
  client = next;
  EXPECT_FALSE(miniport.overlay_claimed) << "given back";
  EXPECT_FALSE(rig.read(0x108) & 0x40000000) << "no longer shown";
  EXPECT_TRUE(rig.read(0x108) & 0x80000000);
  CMM_SURFACE_REQUEST f{};
  f.ulSize = CMM_SURFACE_REQUEST_SIZE;
  f.flFlags = 4;
  f.hClient = heads->hHandle;
  f.hSurface = overlay.hSurface;
  EXPECT_EQ(CMM_FreeSurface(client, &f), CMM_OK);
  EXPECT_FALSE(miniport.overlay_claimed);
}

// ---- the second engine's queue ----

class Second : public Engine {
 protected:
  // The second engine's buffer is never in the frame buffer: the AGP pool holds it.
  Second() : Engine(false, QS_AVAILABLE_AGP | CMM_ENABLE_AGP) {}
  ULONG Drain() { return QS_SecondRingControl(ULONG_PTR(client), QS_SECOND_DRAIN, 0); }
  // A kernel queue context (0 when none could be made).
  ULONG Context() {
    ULONG ctx = 0;
    EXPECT_EQ(QS_CreateContext(client, &ctx, 0), CMM_OK);
    return ctx;
  }
  QS_SECOND_QUEUE& S() { return q->Second; }
};

// Entries take whole blocks of 16 dwords: 12 copied dwords take 16, 14 take 32 with seven filler pairs,
// an odd count ends in a lone 0 and nothing past the entry is written; the engine writes each entry's
// counter into its registers.
TEST_F(Second, EntriesTakeWholeBlocksOfSixteenDwords) {
  ASSERT_TRUE(ready);
  ASSERT_TRUE(S().flFlags & QS_SECOND_EXISTS);
  EXPECT_EQ(Drain(), 0u) << "the first call enables and starts the queue";
  ASSERT_TRUE(S().flFlags & QS_SECOND_RUNNING);
  std::vector<ULONG> src(40, 0x00001000);  // dwords the engine skips
  PULONG b = S().pulBuffer;
  b[80] = 0xABCDABCD;
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 12), 0u);
  EXPECT_EQ(S().ulWrite, 16u);
  EXPECT_EQ(b[12], QS_SECOND_PAIR_COUNTER_LOW);
  EXPECT_EQ(b[13], 1u);
  EXPECT_EQ(b[14], QS_SECOND_PAIR_COUNTER_HIGH);
  EXPECT_EQ(b[15], 0u);
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 14), 0u);
  EXPECT_EQ(S().ulWrite, 48u);
  for (ULONG i = 16 + 18; i < 48; i += 2) EXPECT_EQ(b[i], QS_SECOND_PAIR_FILLER) << i;
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 13), 0u);
  EXPECT_EQ(S().ulWrite, 80u) << "13 + 4 dwords take 32";
  EXPECT_EQ(b[77], QS_SECOND_PAIR_FILLER) << "the last pair";
  EXPECT_EQ(b[79], 0u) << "the odd entry's last dword";
  EXPECT_EQ(b[80], 0xABCDABCDu) << "nothing past the entry";
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(QS_ReadSecondRetired(q), 3u);
  EXPECT_EQ(rig.read(2023), 80u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
  // An entry the queue could never hold.
  EXPECT_EQ(QS_WriteSecondEntry(q, src.data(), S().ulSize), QS_ERR_BAD_PARAMETER);
}

// Entries go round the buffer: a tail too short for an entry is skipped as fillers, and the engine keeps
// up with every counter.
TEST_F(Second, EntriesGoRoundTheBuffer) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(Drain(), 0u);
  std::vector<ULONG> src(200, 0x00001000);
  const ULONG laps = 3 * S().ulSize / 208 + 1;
  for (ULONG i = 0; i < laps; ++i) ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 200 - i % 7), 0u) << i;
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(QS_ReadSecondRetired(q), ULONGLONG(laps));
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// Eight buffers are held at most: a ninth waits until the engine has consumed the first entry, which
// gives its buffer back.
TEST_F(Second, ANinthHeldBufferWaitsForOneToBeConsumed) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(Drain(), 0u);
  rig.chip().cp().set_slow(1000);
  std::vector<ULONG> src(400, 0x00001000);
  CMM_ALLOC blocks[9]{};
  const CMM_ALIGNMENT a{64, 0};
  for (CMM_ALLOC& b : blocks) {
    ASSERT_NE(CMM_AllocFromPools(256, slot->pPools, 1u << CMM_POOL_FB, &a, nullptr, &b), 0u);
  }
  const ULONG inUse = CMM_PoolBytesInUse(&slot->pPools->aPools[CMM_POOL_FB]);
  for (ULONG i = 0; i < 9; ++i) {
    ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), ULONG(src.size())), 0u);
    QS_HoldSecondBuffer(q, blocks[i].pSegment, blocks[i].pBlock, S().ullCounter);
    if (i < 8) {
      EXPECT_EQ(S().ulHeld, i + 1);
    }
  }
  EXPECT_GE(QS_ReadSecondRetired(q), 1u);
  EXPECT_LE(S().ulHeld, 8u);
  EXPECT_LT(CMM_PoolBytesInUse(&slot->pPools->aPools[CMM_POOL_FB]), inUse) << "the first buffer went back";
  rig.chip().cp().set_slow(1);
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(S().ulHeld, 0u);
}

// A power-down takes the second engine's registers with the rest: the restore starts the queue afresh,
// the buffer it held goes back (the entry it fed went with the chip's state), and new entries run, counted on.
TEST_F(Second, TheRestoreAfterAPowerDownStartsTheQueueAfresh) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(Drain(), 0u);
  rig.chip().cp().set_slow(1000);
  std::vector<ULONG> src(400, 0x00001000);
  CMM_ALLOC held{};
  const CMM_ALIGNMENT a{64, 0};
  ASSERT_NE(CMM_AllocFromPools(256, slot->pPools, 1u << CMM_POOL_FB, &a, nullptr, &held), 0u);
  const ULONG inUse = CMM_PoolBytesInUse(&slot->pPools->aPools[CMM_POOL_FB]);
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), ULONG(src.size())), 0u);
  QS_HoldSecondBuffer(q, held.pSegment, held.pBlock, S().ullCounter);
  ASSERT_EQ(S().ulHeld, 1u);
  rig.chip().set_power_state(3);
  rig.chip().set_power_state(0);
  rig.chip().cp().set_slow(1);
  QS_RestoreEngineState(slot, 1);
  EXPECT_TRUE(S().flFlags & QS_SECOND_RUNNING);
  EXPECT_FALSE(S().flFlags & QS_SECOND_REINITIALISE);
  EXPECT_EQ(S().ulHeld, 0u);
  EXPECT_LT(CMM_PoolBytesInUse(&slot->pPools->aPools[CMM_POOL_FB]), inUse) << "the held buffer went back";
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 12), 0u);
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(QS_ReadSecondRetired(q), 2u) << "counted on past the entry the power-down took";
  EXPECT_TRUE(RingRuns());
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// Service 75's refusals and answers.
TEST_F(Second, TheServiceRefusesBadRequests) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(QS_SecondRingControl(0, QS_SECOND_DRAIN, 0), QS_ERR_BAD_PARAMETER) << "no client";
  QS_SECOND_SUBMIT_REQUEST sub{};
  sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE;
  QS_SECOND_WAIT_REQUEST wait{};
  wait.ulSize = QS_SECOND_WAIT_REQUEST_SIZE;
  wait.ulValid = 1;
  const ULONG_PTR c = ULONG_PTR(client);
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&sub)), QS_ERR_BAD_PARAMETER) << "+56 zero";
  sub.hContext = 1;
  sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE - 4;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&sub)), QS_ERR_BAD_PARAMETER) << "short";
  sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE;
  sub.apvSource[0] = &sub;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&sub)), QS_ERR_BAD_PARAMETER) << "no such buffer";
  EXPECT_EQ(QS_SecondRingControl(c, 3, 0), QS_ERR_BAD_PARAMETER) << "unknown sub-command";
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, 0), QS_ERR_BAD_PARAMETER);
  wait.ulValid = 0;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, ULONG_PTR(&wait)), QS_ERR_BAD_PARAMETER) << "+8 zero";
  wait.ulValid = 1;
  std::vector<ULONG> src(12, 0x00001000);
  ASSERT_EQ(QS_WriteSecondEntry(q, src.data(), 12), 0u);
  wait.aulCounter[0] = 5;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, ULONG_PTR(&wait)), QS_SECOND_BUSY);
  wait.flFlags = QS_SECOND_WAIT_ALL;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, ULONG_PTR(&wait)), 0u);
  wait.flFlags = 0;
  wait.aulCounter[0] = 1;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, ULONG_PTR(&wait)), 0u);
  // Stopped after a hang: entries answer 1; once the queue is stopped, the service answers 0x40000.
  q->StopFlags |= QS_STATE_ENGINE_STOPPED;
  EXPECT_EQ(QS_WriteSecondEntry(q, src.data(), 12), QS_SECOND_STOPPED);
  q->StopFlags &= ~QS_STATE_ENGINE_STOPPED;
  QS_QuiesceEngine(client);
  QS_StartSecondQueue(q, FALSE);
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_DRAIN, 0), QS_ERR_ENGINE_STOPPED);
}

// Service 75 with a queue context's command buffers: the source buffer's dwords become a queue entry and
// the queue holds the buffer (the context no longer names it) until the engine has consumed the entry;
// the ring buffer runs through the ordinary submission and answers its stamp. A source smaller than the
// request demands answers 1 and writes nothing.
TEST_F(Second, SubmissionsCopyTheSourceBufferAndHoldItUntilConsumed) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(Drain(), 0u);
  const ULONG ctx = Context();
  ASSERT_NE(ctx, 0u);
  CMM_SEGMENT* heap = q->pHeapSegment;
  ASSERT_NE(heap, nullptr);
  const ULONG heapFree = CMM_SegmentFreeBytes(heap);
  auto alloc = [&](ULONG bytes) {
    QS_CMDBUF_REQUEST r{};
    r.ulSize = QS_CMDBUF_REQUEST_SIZE;
    r.hContext = ctx;
    r.ulBytes = bytes;
    EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
    return r;
  };
  auto kernel = [&](const QS_CMDBUF_REQUEST& r) {
    return reinterpret_cast<PULONG>(heap->pucKernelAddress + (r.ulChipAddress - heap->ulCardAddress));
  };
  const QS_CMDBUF_REQUEST src = alloc(4096), ring = alloc(4096);
  for (ULONG i = 0; i < 12; ++i) kernel(src)[i] = 0x00001000;  // dwords the second engine skips
  constexpr std::uint32_t kSqPitch = 64 * 4;
  CardMemory dst = rig.frame_buffer().part(0x600000, kSqPitch * 8);
  std::memset(dst.cpu, 0, kSqPitch * 8);
  namespace pk = sim::hw::packet;
  const std::uint32_t control = std::uint32_t(pk::Brush::Solid) << pk::ctl::kBrushShift |
                                std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift |
                                0xF0u << pk::ctl::kRopShift | pk::ctl::kDestination;
  const ULONG fill[] = {pk::Command(pk::op::kFill, 5), control, pk::PitchOffset(kSqPitch, dst.card), 0x00ABCDEF,
                        pk::YX(2, 2), pk::YX(4, 4)};
  std::memcpy(kernel(ring), fill, sizeof fill);

  QS_SECOND_SUBMIT_REQUEST sub{};
  sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE;
  sub.hContext = ctx;
  sub.aulEntryBytes[0] = sub.aulSourceBytes[0] = 48;
  sub.ahSource[0] = src.hNewBuffer;
  sub.apvSource[0] = src.pvClientAddress ? src.pvClientAddress : kernel(src);
  sub.aulRingBytes[0] = sizeof fill;
  sub.ahRing[0] = ring.hNewBuffer;
  const ULONG_PTR c = ULONG_PTR(client);
  ASSERT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&sub)), 0u);
  EXPECT_EQ(sub.aulCounter[0], 1u);
  EXPECT_EQ(LONGLONG(ULONGLONG(sub.aulRingStamp[1]) << 32 | sub.aulRingStamp[0]), QS_CurrentStamp(q));
  EXPECT_EQ(S().pulBuffer[12], QS_SECOND_PAIR_COUNTER_LOW) << "twelve dwords copied, then the counter";
  QS_SECOND_SOURCE found{};
  EXPECT_FALSE(QS_FindSecondSource(client, ctx, src.hNewBuffer, &found)) << "the queue holds the buffer now";
  EXPECT_EQ(Drain(), 0u);
  EXPECT_EQ(S().ulHeld, 0u);
  QS_WaitEngineIdle(&handles, q);
  QS_RetireCompleted(q);
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00ABCDEFu) << "the ring buffer ran";
  EXPECT_EQ(CMM_SegmentFreeBytes(heap), heapFree) << "both buffers went back to the heap";

  const QS_CMDBUF_REQUEST small = alloc(4096);
  QS_SECOND_SUBMIT_REQUEST tooSmall = sub;
  tooSmall.aulRingBytes[0] = 0;
  tooSmall.ahSource[0] = small.hNewBuffer;
  tooSmall.aulSourceBytes[0] = 8192;
  EXPECT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&tooSmall)), QS_SECOND_SOURCE_TOO_SMALL);
  EXPECT_EQ(S().ullCounter, 1u);
  EXPECT_TRUE(QS_FindSecondSource(client, ctx, small.hNewBuffer, &found)) << "the context keeps its buffer";
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A fixture for service 75's submissions: a kernel context with buffers of its own.
class SecondSubmit : public Second {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ready);
    ASSERT_EQ(Drain(), 0u);
    ctx = Context();
    ASSERT_NE(ctx, 0u);
    heap = q->pHeapSegment;
    ASSERT_NE(heap, nullptr);
    heapFree = CMM_SegmentFreeBytes(heap);
    heapUsed = heap->UsedList.ulCount;
  }
  QS_CMDBUF_REQUEST Alloc(ULONG bytes = 4096) {
    QS_CMDBUF_REQUEST r{};
    r.ulSize = QS_CMDBUF_REQUEST_SIZE;
    r.hContext = ctx;
    r.ulBytes = bytes;
    EXPECT_EQ(QS_AllocCommandBuffer(client, &r), CMM_OK);
    return r;
  }
  PULONG Kernel(const QS_CMDBUF_REQUEST& r) {
    return reinterpret_cast<PULONG>(heap->pucKernelAddress + (r.ulChipAddress - heap->ulCardAddress));
  }
  QS_SECOND_SUBMIT_REQUEST Request() {
    QS_SECOND_SUBMIT_REQUEST sub{};
    sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE;
    sub.hContext = ctx;
    return sub;
  }
  // Entry i of a request: `bytes` from `offset` bytes into the buffer.
  static void SetEntry(QS_SECOND_SUBMIT_REQUEST* sub, ULONG i, const QS_CMDBUF_REQUEST& b, ULONG offset, ULONG bytes) {
    sub->ahSource[i] = b.hNewBuffer;
    sub->apvSource[i] = static_cast<PUCHAR>(b.pvClientAddress) + offset;
    sub->aulEntryBytes[i] = bytes;
  }
  ULONG Submit(QS_SECOND_SUBMIT_REQUEST* sub) {
    return QS_SecondRingControl(ULONG_PTR(client), QS_SECOND_SUBMIT, ULONG_PTR(sub));
  }
  // Everything consumed and retired: the heap holds what it held before the test.
  void ExpectHeapWhole() {
    EXPECT_EQ(Drain(), 0u);
    QS_WaitEngineIdle(&handles, q);
    QS_RetireCompleted(q);
    EXPECT_EQ(S().ulHeld, 0u);
    EXPECT_EQ(CMM_SegmentFreeBytes(heap), heapFree);
    EXPECT_EQ(heap->UsedList.ulCount, heapUsed);
    EXPECT_LE(heap->FreeList.ulBytes + heap->UsedList.ulBytes + heap->BinList.ulBytes, heap->ulSize);
  }
  // Values the second engine wrote to its status register, in order.
  std::vector<std::uint32_t> StatusWrites() {
    std::vector<std::uint32_t> v;
    rig.chip().visit_access_log([&](const sim::hw::RegisterAccess& a) {
      if (a.write && a.via == sim::hw::RegisterAccess::CommandProcessor && a.index == sim::hw::reg::kSqStatus)
        v.push_back(a.value);
    });
    return v;
  }
  ULONG ctx = 0;
  CMM_SEGMENT* heap = nullptr;
  ULONG heapFree = 0, heapUsed = 0;
};

// One buffer named as the source of both entries is held once and given back once; a buffer a ring
// submission gives back may not be named again (as the other ring buffer or as a source): the request is
// refused before anything runs, and the context keeps its buffers.
TEST_F(SecondSubmit, ABufferNamedTwiceIsHeldAndGivenBackOnce) {
  const QS_CMDBUF_REQUEST both = Alloc();
  for (ULONG i = 0; i < 32; ++i) Kernel(both)[i] = 0x00001000;  // dwords the second engine skips
  QS_SECOND_SUBMIT_REQUEST sub = Request();
  SetEntry(&sub, 0, both, 0, 48);
  SetEntry(&sub, 1, both, 64, 48);
  rig.chip().cp().set_slow(1000);
  ASSERT_EQ(Submit(&sub), 0u);
  EXPECT_EQ(S().ullCounter, 2u);
  EXPECT_EQ(S().ulHeld, 1u) << "one block, one hold";
  rig.chip().cp().set_slow(1);
  ExpectHeapWhole();

  struct Case {
    const char* name;
    bool sourceIsRing1, ring2IsRing1;
  } cases[] = {{"a source that is also a ring buffer", true, false}, {"one ring buffer twice", false, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const QS_CMDBUF_REQUEST a = Alloc(), b = Alloc();
    for (ULONG i = 0; i < 16; ++i) Kernel(a)[i] = Kernel(b)[i] = 0x80000000;  // fillers either engine skips
    QS_SECOND_SUBMIT_REQUEST r = Request();
    SetEntry(&r, 0, k.sourceIsRing1 ? a : b, 0, 48);
    r.ahRing[0] = a.hNewBuffer;
    r.aulRingBytes[0] = 64;
    r.ahRing[1] = k.ring2IsRing1 ? a.hNewBuffer : b.hNewBuffer;
    r.aulRingBytes[1] = 64;
    const ULONGLONG counter = S().ullCounter;
    const LONGLONG stamp = QS_CurrentStamp(q);
    EXPECT_EQ(Submit(&r), QS_ERR_BAD_PARAMETER);
    EXPECT_EQ(S().ullCounter, counter) << "nothing queued";
    EXPECT_EQ(QS_CurrentStamp(q), stamp) << "nothing submitted";
    QS_SECOND_SOURCE found{};
    EXPECT_TRUE(QS_FindSecondSource(client, ctx, a.hNewBuffer, &found)) << "the context keeps its buffers";
    EXPECT_TRUE(QS_FindSecondSource(client, ctx, b.hNewBuffer, &found));
    // Kept by the ring submission, the same buffer may be a source too.
    r.flSubmit = QS_CMDBUF_KEEP;
    r.aulRingBytes[1] = 0;
    EXPECT_EQ(Submit(&r), 0u);
    for (const QS_CMDBUF_REQUEST* x : {&a, &b}) {
      QS_CMDBUF_REQUEST f{};
      f.ulSize = QS_CMDBUF_REQUEST_SIZE;
      f.hContext = ctx;
      f.hBuffer = x->hNewBuffer;
      if (QS_FindSecondSource(client, ctx, x->hNewBuffer, &found)) EXPECT_EQ(QS_FreeCommandBuffer(client, &f), CMM_OK);
    }
    ExpectHeapWhole();
  }
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// An entry is copied from the address the request gives, which must lie in the source buffer: the second
// engine runs the dwords from there on and never the ones before them. An address outside the buffer, a
// copy that runs past its end or an unaligned address is refused.
TEST_F(SecondSubmit, AnEntryRunsFromItsOwnAddress) {
  const QS_CMDBUF_REQUEST b = Alloc();
  PULONG d = Kernel(b);
  for (ULONG i = 0; i < 1024; ++i) d[i] = 0x00001000;
  const ULONG before[] = {QS_SECOND_PAIR_FILLER, 0xBAD0, QS_SECOND_PAIR_FILLER, 0xBAD1};
  const ULONG mine[] = {QS_SECOND_PAIR_FILLER, 0x600D0, 0x00001000, 0x00001000};
  std::memcpy(d, before, sizeof before);
  std::memcpy(d + 4, mine, sizeof mine);
  rig.chip().clear_access_log();
  QS_SECOND_SUBMIT_REQUEST sub = Request();
  SetEntry(&sub, 0, b, 16, 16);
  ASSERT_EQ(Submit(&sub), 0u);
  EXPECT_EQ(S().pulBuffer[0], QS_SECOND_PAIR_FILLER);
  EXPECT_EQ(S().pulBuffer[1], 0x600D0u);
  EXPECT_EQ(Drain(), 0u);
  const std::vector<std::uint32_t> writes = StatusWrites();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front(), 0x600D0u) << "the entry starts at its address";
  for (std::uint32_t v : writes) EXPECT_TRUE(v != 0xBAD0 && v != 0xBAD1) << std::hex << v;

  const QS_CMDBUF_REQUEST c = Alloc();
  struct Case {
    const char* name;
    LONG offset;
    ULONG bytes;
  } cases[] = {
      {"before the buffer", -16, 16},
      {"past its end", 4096, 16},
      {"a copy that runs past its end", 4096 - 8, 16},
      {"unaligned", 2, 16},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    QS_SECOND_SUBMIT_REQUEST r = Request();
    r.ahSource[0] = c.hNewBuffer;
    r.apvSource[0] = static_cast<PUCHAR>(c.pvClientAddress) + k.offset;
    r.aulEntryBytes[0] = k.bytes;
    const ULONGLONG counter = S().ullCounter;
    EXPECT_EQ(Submit(&r), QS_ERR_BAD_PARAMETER);
    EXPECT_EQ(S().ullCounter, counter);
    QS_SECOND_SOURCE found{};
    EXPECT_TRUE(QS_FindSecondSource(client, ctx, c.hNewBuffer, &found));
  }
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// Both entries are checked before either is written: a request refused at its second entry, or whose
// second source is too small, queues nothing, so sending it again runs its first entry once.
TEST_F(SecondSubmit, ARequestRefusedAtItsSecondEntryQueuesNothing) {
  const QS_CMDBUF_REQUEST a = Alloc(), b = Alloc();
  for (ULONG i = 0; i < 16; ++i) Kernel(a)[i] = Kernel(b)[i] = 0x00001000;
  QS_SECOND_SUBMIT_REQUEST bad = Request();
  SetEntry(&bad, 0, a, 0, 48);
  SetEntry(&bad, 1, b, 4096, 48);
  EXPECT_EQ(Submit(&bad), QS_ERR_BAD_PARAMETER);
  EXPECT_EQ(S().ullCounter, 0u);
  QS_SECOND_SUBMIT_REQUEST small = Request();
  SetEntry(&small, 0, a, 0, 48);
  SetEntry(&small, 1, b, 0, 48);
  small.aulSourceBytes[1] = 8192;
  EXPECT_EQ(Submit(&small), QS_SECOND_SOURCE_TOO_SMALL);
  EXPECT_EQ(S().ullCounter, 0u);
  EXPECT_EQ(S().ulHeld, 0u);
  small.aulSourceBytes[1] = 0;
  EXPECT_EQ(Submit(&small), 0u);
  EXPECT_EQ(S().ullCounter, 2u) << "each entry once";
  ExpectHeapWhole();
}

// A mode set restarts the second engine's queue: its counter goes on from where it was, so a client that
// waits for a counter handed out before the restart finds it consumed (the queue was drained) instead of
// being told to come back until as many new entries have run; new entries count on from there.
TEST_F(SecondSubmit, ACounterFromBeforeAModeSetCountsAsConsumed) {
  const QS_CMDBUF_REQUEST b = Alloc();
  for (ULONG i = 0; i < 16; ++i) Kernel(b)[i] = 0x00001000;
  QS_SECOND_SUBMIT_REQUEST sub = Request();
  SetEntry(&sub, 0, b, 0, 48);
  sub.flOptions = QS_SECOND_RING_FIRST;  // the buffer stays the context's
  ASSERT_EQ(Submit(&sub), 0u);
  ASSERT_EQ(sub.aulCounter[0], 1u);
  CMM_MODE m{};
  m.pClient = client;
  m.hMiniport = handles.hMiniport;
  m.ulSize = CMM_MODE_SIZE;
  m.ulDisplaySize = 0x40000;
  m.ulHead = 1;
  m.ulRevision = CMM_REVISION_510;
  m.EngineStart.ulFlags = QS_ENGINE_START_DIRECT_RENDERING;
  m.flAdapter = QS_AVAILABLE_AGP | CMM_ENABLE_AGP;
  CMM_MODE_RESULT mr{};
  mr.ulSize = CMM_MODE_RESULT_SIZE;
  ASSERT_TRUE(CMM_SetDisplayMode(slot, &m, &mr));
  ASSERT_TRUE(S().flFlags & QS_SECOND_RUNNING) << "restarted with the engine";
  QS_SECOND_WAIT_REQUEST w{};
  w.ulSize = QS_SECOND_WAIT_REQUEST_SIZE;
  w.ulValid = 1;
  w.aulCounter[0] = sub.aulCounter[0];
  w.aulCounter[1] = sub.aulCounter[1];
  EXPECT_EQ(QS_SecondRingControl(ULONG_PTR(client), QS_SECOND_WAIT, ULONG_PTR(&w)), 0u);
  ASSERT_EQ(Submit(&sub), 0u);
  EXPECT_EQ(sub.aulCounter[0], 2u) << "counted on";
  EXPECT_EQ(Drain(), 0u);
  w.aulCounter[0] = sub.aulCounter[0];
  EXPECT_EQ(QS_SecondRingControl(ULONG_PTR(client), QS_SECOND_WAIT, ULONG_PTR(&w)), 0u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

// A buffer the queue consumed goes back to the heap when an allocation needs its room: the allocation
// retires the queue's held buffers before it gives up.
TEST_F(Second, AnAllocationTakesBackTheBuffersTheQueueConsumed) {
  ASSERT_TRUE(ready);
  EXPECT_EQ(Drain(), 0u);
  const ULONG ctx = Context();
  ASSERT_NE(ctx, 0u);
  CMM_SEGMENT* heap = q->pHeapSegment;
  ASSERT_NE(heap, nullptr);
  QS_CMDBUF_REQUEST whole{};
  whole.ulSize = QS_CMDBUF_REQUEST_SIZE;
  whole.hContext = ctx;
  whole.ulBytes = heap->ulSize;
  ASSERT_EQ(QS_AllocCommandBuffer(client, &whole), CMM_OK);
  auto* dwords = reinterpret_cast<PULONG>(heap->pucKernelAddress + (whole.ulChipAddress - heap->ulCardAddress));
  for (ULONG i = 0; i < 12; ++i) dwords[i] = 0x00001000;  // dwords the second engine skips
  rig.chip().cp().set_slow(1000);
  QS_SECOND_SUBMIT_REQUEST sub{};
  sub.ulSize = QS_SECOND_SUBMIT_REQUEST_SIZE;
  sub.hContext = ctx;
  sub.aulEntryBytes[0] = sub.aulSourceBytes[0] = 48;
  sub.ahSource[0] = whole.hNewBuffer;
  sub.apvSource[0] = dwords;
  const ULONG_PTR c = ULONG_PTR(client);
  ASSERT_EQ(QS_SecondRingControl(c, QS_SECOND_SUBMIT, ULONG_PTR(&sub)), 0u);
  ASSERT_EQ(S().ulHeld, 1u) << "the slow engine has not consumed the entry yet";
  QS_SECOND_WAIT_REQUEST wait{};
  wait.ulSize = QS_SECOND_WAIT_REQUEST_SIZE;
  wait.ulValid = 1;
  wait.flFlags = QS_SECOND_WAIT_ALL;
  ASSERT_EQ(QS_SecondRingControl(c, QS_SECOND_WAIT, ULONG_PTR(&wait)), 0u);
  rig.chip().cp().set_slow(1);
  EXPECT_EQ(S().ulHeld, 1u) << "consumed, still held";
  EXPECT_EQ(CMM_SegmentFreeBytes(heap), 0u);
  QS_CMDBUF_REQUEST again{};
  again.ulSize = QS_CMDBUF_REQUEST_SIZE;
  again.hContext = ctx;
  again.ulBytes = heap->ulSize;
  EXPECT_EQ(QS_AllocCommandBuffer(client, &again), CMM_OK);
  EXPECT_EQ(again.ulBytes, heap->ulSize);
  EXPECT_EQ(S().ulHeld, 0u);
  EXPECT_EQ(rig.chip().cp().counters().all_faults(), 0u);
}

}  // namespace

// The ring on a booted chip: reservations, commits, wraps and idle waits through the services the display
// driver calls, with the chip parsing every stream and drawing what the packets ask.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "cmm_device.h"
#include "cmm_services.h"
#include "gdi/engine.h"
#include "gdi/testing.h"
#include "hw/chip.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "machine/testing/chip_rig.h"
#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/kernel.h"
#include "qs_engine.h"
#include "qs_passes.h"
#include "qs_pitch.h"
#include "qs_ring.h"
#include "qs_stamp.h"
#include "qs_start.h"
#include "qs_wait.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::DriverDouble;
using halvicor_test::Handlers;
using halvicor_test::MiniportDouble;
using sim::machine::testing::CardMemory;
using sim::machine::testing::ChipRig;
namespace pk = sim::hw::packet;

constexpr std::uint32_t kSurfaceAt = 0x200000;
constexpr std::uint32_t kRingAt = 0x1F00000;

std::uint32_t FillControl() {
  return std::uint32_t(pk::Brush::Solid) << pk::ctl::kBrushShift |
         std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift | 0xF0u << pk::ctl::kRopShift |
         pk::ctl::kDestination;
}
std::uint32_t CopyControl() {
  return std::uint32_t(pk::Brush::None) << pk::ctl::kBrushShift |
         std::uint32_t(pk::Format::Argb8888) << pk::ctl::kFormatShift | 0xCCu << pk::ctl::kRopShift |
         pk::ctl::kDestination | pk::ctl::kSource;
}

class Ring : public ::testing::Test {
 protected:
  Ring() {
    CMM_ResetModuleValues();
    Handlers().reset();
    miniport.back_with_chip(rig);
    handles = miniport.handles();
  }
  ~Ring() override {
    if (q) QS_StopRing(q);
    while (slot && slot->pClients && slot->pClients->pFirst) CMM_Close(slot, slot->pClients->pFirst);
    Handlers().reset();
    CMM_ResetModuleValues();
  }
  // Open, start the queue server and run a ring of `bytes` at the frame buffer's top.
  void Bring(std::uint32_t bytes, bool readBack = true, ULONG family = 26, std::uint32_t start = 0) {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, family);
    ASSERT_TRUE(CMM_Open(&r));
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = family;
    QS_START_RESULT sr{};
    ASSERT_TRUE(QS_StartDevice(&s, &sr));
    q = slot->pQueue;
    ring = rig.frame_buffer().part(kRingAt, bytes);
    std::memset(ring.cpu, 0xEE, bytes);  // nothing stale looks like a packet the chip could run
    rig.load_microcode();
    QS_RING_SETUP setup{reinterpret_cast<PULONG>(ring.cpu), ring.card, bytes, readBack && !q->bWriteBackPageable,
                        FALSE};
    ASSERT_TRUE(QS_SetupRing(q, &setup));
    if (start) rig.write(452, start);  // the chip left the ring there
    QS_StartRing(q);
    ASSERT_EQ(*q->WritePointer, start);
  }
  // Reserves n, writes the stream, commits: the commit ends on 64 bytes.
  void Submit(const std::vector<ULONG>& s, ULONG reserve = 0) {
    PULONG c = nullptr;
    QS_ReserveRing(q, reserve ? reserve : ULONG(s.size()), &c);
    ASSERT_NE(c, nullptr);
    std::memcpy(c, s.data(), s.size() * 4);
    c += s.size();
    QS_CommitRing(q, &c);
    EXPECT_EQ(ULONG_PTR(c) & 63, 0u);
    EXPECT_EQ(q->WriteCursor, c);
  }
  void Idle() { QS_WaitEngineIdle(&handles, q); }
  std::uint32_t Faults() {
    return std::uint32_t(rig.chip().cp().counters().all_faults() + rig.chip().engine2d().counters().all_faults());
  }
  CardMemory Surface(std::uint32_t at, std::uint32_t bytes, std::uint8_t seed) {
    CardMemory m = rig.frame_buffer().part(at, bytes);
    std::mt19937 rnd(seed);
    for (std::size_t i = 0; i < bytes / 4; ++i) m.dwords()[i] = rnd();
    return m;
  }

  ChipRig rig{{.chip = "zel-v2", .memory_mb = 32}};
  sim::gdi::Engine engine;
  MiniportDouble miniport{engine};
  DriverDouble driver;
  CMM_HANDLES handles{};
  CMM_DEVICE* slot = nullptr;
  PVOID second = nullptr;
  CMM_CLIENT* client = nullptr;
  QS_STATE* q = nullptr;
  CardMemory ring;
};

// Bring-up to the first packet: a six-dword fill reserved and committed lands in the frame buffer, the
// commit ends on 64 bytes and the chip's write pointer moves.
TEST_F(Ring, AFillReachesTheChipAndDraws) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x10000));
  const ULONG before = rig.read(453);
  constexpr std::uint32_t kPitch = 256 * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * 64, 1);
  std::vector<std::uint32_t> want(dst.dwords(), dst.dwords() + kPitch * 16);
  ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card),
                                  0x00C0FFEE, pk::YX(5, 3), pk::YX(20, 7)}));
  EXPECT_EQ(rig.read(453), before + 16);
  Idle();
  for (std::uint32_t y = 0; y < 16; ++y)
    for (std::uint32_t x = 0; x < 256; ++x)
      if (x >= 5 && x < 25 && y >= 3 && y < 10) want[y * 256 + x] = 0x00C0FFEE;
  for (std::uint32_t i = 0; i < want.size(); ++i) ASSERT_EQ(dst.dwords()[i], want[i]) << i;
  EXPECT_EQ(Faults(), 0u);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_ENGINE_QUIET);
  EXPECT_EQ(*QS_ReadPointerCopy(q), *q->WritePointer);
}

// Fills and copies through the ring against the renderer's bit-block transfers on a bitmap of the same
// start pixels: the surfaces end equal.
TEST_F(Ring, FillsAndCopiesMatchTheRenderer) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  constexpr LONG kW = 128, kH = 64;
  constexpr std::uint32_t kPitch = kW * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * kH, 7);
  sim::gdi::testing::Bitmap bmp(kW, kH, BMF_32BPP, nullptr);
  for (LONG y = 0; y < kH; ++y)
    std::memcpy(static_cast<PUCHAR>(bmp.so()->pvScan0) + y * bmp.so()->lDelta, dst.cpu + y * kPitch, kPitch);
  struct Op {
    bool copy;
    RECTL r;
    POINTL from;
    ULONG colour;
  };
  const Op ops[] = {{false, {0, 0, 128, 64}, {}, 0x102030},   {true, {10, 10, 60, 40}, {50, 20}, 0},
                    {false, {100, 1, 101, 63}, {}, 0xFFFFFF}, {true, {0, 30, 128, 64}, {0, 0}, 0},
                    {false, {3, 5, 9, 6}, {}, 0xABCDEF},      {true, {40, 0, 90, 20}, {20, 5}, 0}};
  std::mt19937 rnd(3);
  for (const Op& op : ops) {
    const LONG w = op.r.right - op.r.left, h = op.r.bottom - op.r.top;
    if (op.copy) {
      ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kCopy, 6), CopyControl(), pk::PitchOffset(kPitch, dst.card),
                                      pk::PitchOffset(kPitch, dst.card), pk::YX(op.from.x, op.from.y),
                                      pk::YX(op.r.left, op.r.top), pk::YX(w, h)},
                                     ULONG(8 + rnd() % 40)));
      RECTL r = op.r;
      POINTL p = op.from;
      ASSERT_TRUE(EngCopyBits(bmp.so(), bmp.so(), nullptr, nullptr, &r, &p));
    } else {
      ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card),
                                      op.colour, pk::YX(op.r.left, op.r.top), pk::YX(w, h)},
                                     ULONG(6 + rnd() % 40)));
      for (LONG y = op.r.top; y < op.r.bottom; ++y)
        for (LONG x = op.r.left; x < op.r.right; ++x)
          reinterpret_cast<PULONG>(static_cast<PUCHAR>(bmp.so()->pvScan0) + y * bmp.so()->lDelta)[x] = op.colour;
    }
  }
  Idle();
  EXPECT_EQ(Faults(), 0u);
  for (LONG y = 0; y < kH; ++y)
    ASSERT_EQ(std::memcmp(static_cast<PUCHAR>(bmp.so()->pvScan0) + y * bmp.so()->lDelta, dst.cpu + y * kPitch, kPitch),
              0)
        << "row " << y;
}

// The wrap fills the ring's end with no-operation packets of at most 0x3FFF dwords (their payload not
// written) or one filler, restarts at the ring's start (behind the skip of the families that have one)
// and the chip parses all of it.
struct WrapCase {
  const char* name;
  ULONG family;
  std::uint32_t left;                                          // dwords from the write pointer to the end
  std::vector<std::pair<std::uint32_t, std::uint32_t>> words;  // offset from the write pointer, value
  std::uint32_t restart;
};
const WrapCase kWrapCases[] = {
    {"OneDwordLeft", 26, 1, {{0, 0x80000000}}, 0},
    {"TwoLeft", 26, 2, {{0, 0xC0001000}}, 0},
    {"Hex4000Left", 26, 0x4000, {{0, 0xFFFD1000}, {0x3FFF, 0x80000000}}, 0},
    {"Hex7FFELeft", 26, 0x7FFE, {{0, 0xFFFD1000}, {0x3FFF, 0xFFFD1000}}, 0},
    {"EndingExactlyAtTheEnd", 26, 32, {{0, 0xC01E1000}}, 0},
    {"FamilyWithAStartSkip", 6, 16, {{0, 0xC00E1000}}, 2},
};
class RingWrap : public Ring, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(RingWrap, FillsTheRingsEndAsTheChipExpects) {
  constexpr std::uint32_t kBytes = 0x40000, kDwords = kBytes / 4;
  const WrapCase& c = GetParam();
  {
    ASSERT_NO_FATAL_FAILURE(Bring(kBytes, true, c.family, (kDwords - c.left) & ~15u));
    // Start where the case needs it: the commit alignment puts the pointer on 16 dwords, so cases that
    // are not multiples of 16 start from a pointer written directly.
    const std::uint32_t at = kDwords - c.left;
    if (at != *q->WritePointer) {
      QS_StopRing(q);
      rig.write(452, at);
      rig.write(453, at);
      *QS_ReadPointerCopy(q) = at;
      QS_StartRing(q);
      ASSERT_EQ(*q->WritePointer, at);
    }
    constexpr std::uint32_t kPitch = 64 * 4;
    CardMemory dst = Surface(kSurfaceAt, kPitch * 8, 2);
    // 30 dwords: with the 2 spare and the alignment, 32, so the 32-left case wraps exactly at the end.
    std::vector<ULONG> s = {pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card),
                            0x00ABCDEF, pk::YX(0, 0), pk::YX(8, 8)};
    // A reservation as large as what is left does not fit either.
    ASSERT_NO_FATAL_FAILURE(Submit(s, c.left > 30 ? c.left : 30));
    for (const auto& [off, v] : c.words) EXPECT_EQ(ring.dword(at + off), v) << "at +" << off;
    if (c.restart) {
      EXPECT_EQ(ring.dword(0), 0xC0001000u);
    }
    EXPECT_EQ(q->WriteCursor, reinterpret_cast<PULONG>(ring.cpu) + 16) << "the fill behind the restart, padded";
    Idle();
    EXPECT_EQ(Faults(), 0u);
    EXPECT_EQ(dst.dwords()[7 * 64 + 7], 0x00ABCDEFu);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, RingWrap, ::testing::ValuesIn(kWrapCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Random reservations over many laps of a small ring, with the read pointer written back by the chip and
// refreshed from its register: every stream parses and the last fill wins.
class RingLaps : public Ring, public ::testing::WithParamInterface<bool> {};
TEST_P(RingLaps, RandomReservationsOverManyLaps) {
  const bool readBack = GetParam();
  {
    ASSERT_NO_FATAL_FAILURE(Bring(0x1000, readBack));
    constexpr std::uint32_t kPitch = 64 * 4;
    CardMemory dst = Surface(kSurfaceAt, kPitch * 8, 3);
    std::mt19937 rnd(11);
    const std::uint64_t packets = rig.chip().cp().counters().engine_packets[0];
    ULONG fills = 0, colour = 0;
    for (int i = 0; i < 1500; ++i) {
      const ULONG k = 1 + rnd() % 20;  // fills in this reservation
      const ULONG n = 6 * k + rnd() % 8;
      PULONG c = nullptr;
      QS_ReserveRing(q, n, &c);
      for (ULONG j = 0; j < k; ++j) {
        colour = rnd() & 0xFFFFFF;
        const ULONG f[] = {pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card), colour,
                           pk::YX(0, 0), pk::YX(4, 4)};
        std::memcpy(c, f, sizeof f);
        c += 6;
      }
      if (rnd() % 10 == 0) {
        QS_DiscardRingReservation(q);
        continue;
      }
      fills += k;
      QS_CommitRing(q, &c);
      ASSERT_EQ(ULONG_PTR(c) & 63, 0u);
      if (rnd() % 100 == 0) Idle();
    }
    Idle();
    EXPECT_EQ(Faults(), 0u);
    EXPECT_GT(rig.chip().cp().counters().dwords, 10u * 1024) << "many laps";
    EXPECT_EQ(rig.chip().cp().counters().engine_packets[0] - packets, fills);
    EXPECT_EQ(dst.dwords()[3 * 64 + 3], colour);
  }
}
INSTANTIATE_TEST_SUITE_P(ReadPointer, RingLaps, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "WrittenBack" : "FromTheRegister"; });

// After an idle wait the next reservation starts with the re-synchronisation prefix: the caller's cursor
// lies 24 bytes in and the commit publishes the prefix with the packets.
TEST_F(Ring, TheFirstReservationAfterAnIdleWaitCarriesThePrefix) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kNop, 1), 0}));
  Idle();
  ASSERT_TRUE(q->Flags.load() & QS_FLAG_RESYNC_PENDING);
  const ULONG start = *q->WritePointer;
  PULONG c = nullptr;
  QS_ReserveRing(q, 2, &c);
  EXPECT_EQ(c, reinterpret_cast<PULONG>(ring.cpu) + start + 6);
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(ring.dword(start + i), q->Templates.Resync.aulBody[i]) << i;
  *c++ = pk::Command(pk::op::kNop, 1);
  *c++ = 0;
  QS_CommitRing(q, &c);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RESYNC_PENDING);
  Idle();
  EXPECT_EQ(Faults(), 0u);
  // A second idle wait with nothing committed leaves the engine quiet and needs no new prefix.
  q->Flags.fetch_and(~QS_FLAG_RESYNC_PENDING);
  Idle();
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RESYNC_PENDING);
}

// A wake of an engine that is not running asks the miniport for its status until the busy bit clears;
// a chip that keeps it set ends the poll after the wait's time-out, and the engine is not taken as quiet:
// the next wake asks again, and once the chip is idle it is.
TEST_F(Ring, AWakeOfAStoppedEngineThatStaysBusyEndsAfterTheTimeOut) {
  miniport.set_dword(u"SmartSaveTimeout", 1);  // a second of polls is enough to show it
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  QS_StopRing(q);
  q->Flags.fetch_and(~QS_FLAG_ENGINE_QUIET);
  rig.chip().cp().set_hung(true);
  ASSERT_TRUE(rig.read(912) & QS_ENGINE_BUSY);
  miniport.clear_requests();
  const LONGLONG ticks = q->llWaitTimeOutTicks;
  ASSERT_GT(ticks, 0);
  LONGLONG before = 0, after = 0;
  EngQueryPerformanceCounter(&before);
  QS_WaitEngineIdle(&handles, q);
  EngQueryPerformanceCounter(&after);
  EXPECT_GE(after - before, ticks) << "the poll ran for the wait's time-out";
  EXPECT_LT(after - before, 2 * ticks);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_ENGINE_QUIET);
  const auto polls = miniport.requests(IOCTL_MP_ACCESS_REGISTERS);
  ASSERT_FALSE(polls.empty());
  MP_REGISTER_ACCESS a{};
  std::memcpy(&a, polls[0].input.data(), sizeof a);
  EXPECT_EQ(a.ulFlags, 1u);
  EXPECT_EQ(a.ulOffset, 0xE40u);
  rig.chip().cp().set_hung(false);
  QS_WaitEngineIdle(&handles, q);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_ENGINE_QUIET);
}

// An engine stopped after a hang: commits publish nothing. A reservation of nothing publishes nothing new.
// A reservation the ring can never hold is refused: the caller writes into the scratch area, its commit
// publishes nothing, and the ring goes on. Only one larger than the scratch area itself stops the machine
// with a named code instead of letting the caller write past the area.
TEST_F(Ring, StoppedEnginesAndImpossibleReservations) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x1000));
  const ULONG w = rig.read(453);
  q->StopFlags |= QS_STATE_ENGINE_STOPPED;
  PULONG c = nullptr;
  QS_ReserveRing(q, 6, &c);
  c += 6;
  PULONG end = c;
  QS_CommitRing(q, &c);
  EXPECT_EQ(c, end);
  EXPECT_EQ(rig.read(453), w);
  EXPECT_EQ(q->ReservedDwords, 0u);
  q->StopFlags &= ~QS_STATE_ENGINE_STOPPED;
  // A reservation of nothing: the commit of an aligned cursor publishes the same write pointer.
  QS_ReserveRing(q, 0, &c);
  end = c;
  QS_CommitRing(q, &end);
  EXPECT_EQ(end, c);
  EXPECT_EQ(rig.read(453), w);
  for (ULONG n : {ULONG(0x400 - 2 - 15), 0x400u, 0x40000u}) {
    SCOPED_TRACE(n);
    QS_ReserveRing(q, n, &c);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c >= q->RingBase && c < q->RingBase + q->RingDwords) << "not a place in the ring";
    c[0] = 0xDEADBEEF;
    c[n - 1] = 0xDEADBEEF;
    end = c + n;
    QS_CommitRing(q, &end);
    EXPECT_EQ(rig.read(453), w) << "nothing published";
    EXPECT_EQ(q->ReservedDwords, 0u);
  }
  QS_ReserveRing(q, 8, &c);
  for (int i = 0; i < 8; ++i) *c++ = 0x80000000;
  QS_CommitRing(q, &c);
  EXPECT_NE(rig.read(453), w) << "the ring goes on";
  try {
    QS_ReserveRing(nullptr, 0x40001, &c);
    ADD_FAILURE() << "no bug check";
  } catch (const sim::nt::BugCheckError& e) {
    EXPECT_EQ(e.record.code, QS_BUGCHECK_RING_RESERVATION);
  }
}

// Reservations that get no ring space: the engine hangs with work in the ring and a reservation needs
// more than the chip has read; the wait for the space ends through the hang decision, which stops the
// engine. The caller gets the scratch cursor (never a place past the ring's end, never dwords the chip has
// not read), writes its packets there, and the commit publishes nothing.
struct StarvedCase {
  const char* name;
  ULONG consumed;  // where the chip stops reading (it ran everything before)
  ULONG reserve;
};
const StarvedCase kStarvedCases[] = {
    {"TheWrapWaitsForTheChipToComeRound", 0, 64},       // 16 dwords left at 4080, the chip still at 0
    {"TheSpaceBehindTheWrapIsUnread", 2000, 2100},      // after the wrap only 1999 dwords are read
};
class RingStarved : public Ring, public ::testing::WithParamInterface<StarvedCase> {
 protected:
  // Commits one no-operation packet that ends the ring's content at `to` (a multiple of 16).
  void CommitTo(ULONG to) {
    const ULONG prefix = (q->Flags.load() & QS_FLAG_RESYNC_PENDING) ? 6 : 0;
    const ULONG n = to - *q->WritePointer - 2 - prefix;
    PULONG c = nullptr;
    QS_ReserveRing(q, n, &c);
    c[0] = QS_RING_NOP | (n - 2) << 16;
    c += n;
    QS_CommitRing(q, &c);
    ASSERT_EQ(*q->WritePointer, to);
  }
};

TEST_P(RingStarved, TheCallerWritesIntoScratchAndTheCommitPublishesNothing) {
  const StarvedCase& k = GetParam();
  miniport.set_dword(u"DisableSmartSave", 0);
  miniport.set_dword(u"SmartSaveTimeout", 1);
  miniport.set_dword(u"AsicResponseTimeOutLimit", 1);
  constexpr std::uint32_t kBytes = 0x4000, kDwords = kBytes / 4;
  ASSERT_NO_FATAL_FAILURE(Bring(kBytes));
  // A canary behind the ring: nothing may reach it.
  CardMemory behind = rig.frame_buffer().part(kRingAt + kBytes, 256);
  std::memset(behind.cpu, 0x5A, 256);
  if (k.consumed) {
    ASSERT_NO_FATAL_FAILURE(CommitTo(k.consumed));
    Idle();
    ASSERT_EQ(*QS_ReadPointerCopy(q), k.consumed);
  }
  rig.chip().set_engine_hung(true);
  ASSERT_NO_FATAL_FAILURE(CommitTo(kDwords - 16));
  const std::vector<std::uint32_t> before(ring.dwords(), ring.dwords() + kDwords);

  PULONG c = nullptr;
  // The hang decision waits two seconds of virtual time: coarser steps of the clock get there sooner.
  sim::nt::Clock& clock = rig.kernel().clock();
  const std::uint64_t quantum = clock.quantum_ns();
  clock.set_quantum_ns(10000);
  QS_ReserveRing(q, k.reserve, &c);
  clock.set_quantum_ns(quantum);
  // (A wrap that went ahead published its restart at the ring's start before the space wait.)
  const ULONG published = rig.read(453);
  EXPECT_EQ(published, k.consumed ? 0u : kDwords - 16);
  EXPECT_TRUE(QS_EngineStopped(q)) << "the space wait ended through the hang decision";
  EXPECT_EQ(miniport.requests(IOCTL_MP_ENGINE_RECOVERY).size(), 1u);
  const auto* first = reinterpret_cast<PULONG>(ring.cpu);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c + k.reserve <= first || c >= first + kDwords) << "the cursor lies in the ring";
  for (ULONG i = 0; i < k.reserve; ++i) c[i] = 0xDEADBEEF;
  PULONG end = c + k.reserve;
  QS_CommitRing(q, &end);
  EXPECT_EQ(end, c + k.reserve) << "a dropped commit leaves the cursor";
  EXPECT_EQ(rig.read(453), published);
  // The dwords the chip had not read are as they were (the wrap's filler at the old end aside).
  for (ULONG i = k.consumed; i < kDwords - 16; ++i) ASSERT_EQ(ring.dword(i), before[i]) << i;
  for (std::uint32_t i = 0; i < 64; ++i) ASSERT_EQ(behind.dwords()[i], 0x5A5A5A5Au) << i;
  // A later reservation on the stopped engine: no wait, the same scratch answer.
  PULONG again = nullptr;
  QS_ReserveRing(q, k.reserve, &again);
  EXPECT_TRUE(again + k.reserve <= first || again >= first + kDwords);
  QS_CommitRing(q, &again);
  EXPECT_EQ(rig.read(453), published);
}
INSTANTIATE_TEST_SUITE_P(Cases, RingStarved, ::testing::ValuesIn(kStarvedCases),
                         [](const auto& i) { return std::string(i.param.name); });

// Whether the command processor's re-synchronisation is off, decided when the ring is set up: by the
// option, without time-stamp write-back, for the families that have none, and on the families that may
// have it for four chip ids, a scratch write-back that is off, or memory configuration 1. With it on, the
// later families' time-stamp template carries the re-synchronisation writes (12 dwords, 17 with the
// device's markers), else 5.
TEST_F(Ring, TheCpResyncCheck) {
  struct Case {
    const char* what;
    ULONG family, id;
    const char16_t* option;  // set to 1 (null: none)
    ULONG memory;            // register 4102
    bool off;
  };
  for (const Case& c : {
           Case{"a later family by default", 26, 0x5B41, nullptr, 0, false},
           Case{"the option", 26, 0x5B41, u"DisableCpResync", 0, true},
           Case{"no time-stamp write-back", 26, 0x5B41, u"DisableTimeStampWriteBack", 0, true},
           Case{"a family without it", 8, 0x5B60, nullptr, 0, true},
           Case{"family 56, memory configuration 2", 56, 0x5E41, nullptr, 3u << 1, false},
           Case{"family 56, memory configuration 1", 56, 0x5E41, nullptr, 1u << 1, true},
           Case{"family 56, an id without it", 56, QS_CP_RESYNC_OFF_IDS[2], nullptr, 3u << 1, true},
           Case{"family 56, the blit throttle's write-back off", 56, 0x5E41, u"DisableBitBltThrottleWriteBack",
                3u << 1, true},
           Case{"family 52, a scratch write-back off", 52, 0x5B41, u"Disable3DScratch1WriteBack", 6, true},
           Case{"family 26 ignores the ids and the memory", 26, QS_CP_RESYNC_OFF_IDS[0], nullptr, 1u << 1, false},
       }) {
    SCOPED_TRACE(c.what);
    if (c.option) miniport.set_dword(c.option, 1);
    rig.write(4102, c.memory);
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, c.family);
    ASSERT_TRUE(CMM_Open(&r));
    QS_START st{};
    st.pDevice = slot;
    st.ulChipFamily = c.family;
    st.ulDeviceId = c.id;
    QS_START_RESULT sr{};
    ASSERT_TRUE(QS_StartDevice(&st, &sr));
    q = slot->pQueue;
    ring = rig.frame_buffer().part(kRingAt, 0x1000);
    QS_RING_SETUP setup{reinterpret_cast<PULONG>(ring.cpu), ring.card, 0x1000, TRUE, FALSE};
    ASSERT_TRUE(QS_SetupRing(q, &setup));
    EXPECT_EQ((q->QS_DISABLE_FLAGS & QS_DISABLE_CP_RESYNC) != 0, c.off);
    EXPECT_EQ(QS_CheckCpResync(q), c.off ? TRUE : FALSE);
    if (QS_IsGroupTwoFamily(c.family) && !(q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK)) {
      EXPECT_EQ(q->Templates.TimeStamp.ulDwords == 5, c.off) << q->Templates.TimeStamp.ulDwords;  // else 12 or 17
    }
    q = nullptr;
    CMM_Close(slot, r.pClient);
    ASSERT_EQ(slot, nullptr);
    if (c.option) miniport.set_dword(c.option, 0);
  }
}

// A stamp emitted behind a large fill retires only once the chip has run the fill and written the stamp
// back (into the write-back block, or into the scratch registers read on demand).
class RingStamps : public Ring, public ::testing::WithParamInterface<bool> {};
TEST_P(RingStamps, AStampRetiresOnlyAfterTheWorkBeforeIt) {
  const bool writeBack = GetParam();
  if (!writeBack) miniport.set_dword(u"DisableTimeStampWriteBack", 1);
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  EXPECT_EQ(q->QS_DISABLE_FLAGS & QS_DISABLE_TIMESTAMP_WRITE_BACK, writeBack ? 0u : QS_DISABLE_TIMESTAMP_WRITE_BACK);
  const LONGLONG started = QS_CurrentStamp(q);
  EXPECT_TRUE(QS_StampRetired(q, started, QS_STAMP_A)) << "the start retires every earlier stamp";
  constexpr std::uint32_t kPitch = 256 * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * 64, 5);
  ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card),
                                  0x00777777, pk::YX(0, 0), pk::YX(256, 64)}));
  QS_NextStamp(q);
  LONGLONG s = 0;
  QS_EmitStampPackets(q, QS_STAMP_A | QS_STAMP_B, &s, nullptr);
  EXPECT_EQ(s, started + 1);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_EMITTED_STAMP_A), s);
  EXPECT_EQ(QS_ReadStamp(q, QS_WB_EMITTED_STAMP_B), s);
  EXPECT_FALSE(QS_StampRetired(q, s, QS_STAMP_A)) << "16384 pixels take their time";
  EXPECT_EQ(QS_WaitStamp(q, &handles, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s), 0u);
  EXPECT_EQ(dst.dwords()[63 * 256 + 255], 0x00777777u);
  EXPECT_TRUE(QS_StampRetired(q, s, QS_STAMP_B));
  QS_RefreshStampB(q);  // from the registers when the chip writes nothing back
  EXPECT_GE(QS_ReadStamp(q, QS_WB_RETIRED_STAMP_B), s);
  EXPECT_FALSE(QS_StampRetired(q, s + 1, QS_STAMP_A | QS_STAMP_B));
  // The drain: an idle wait through a stamp behind everything committed.
  ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card),
                                  0x00123456, pk::YX(0, 0), pk::YX(256, 64)}));
  QS_IdleWait(q, 0);
  EXPECT_EQ(dst.dwords()[63 * 256 + 255], 0x00123456u);
  EXPECT_EQ(QS_CurrentStamp(q), s + 1);
  EXPECT_TRUE(QS_StampRetired(q, s + 1, QS_STAMP_A));
  EXPECT_EQ(Faults(), 0u);
}
INSTANTIATE_TEST_SUITE_P(WriteBack, RingStamps, ::testing::Bool(),
                         [](const auto& i) { return i.param ? "On" : "Off"; });

// A command buffer submitted as an indirect buffer: without a tracked window it runs once with the full
// scissor, the stamp behind it retires after its fills, and the clip state returns to the full range.
TEST_F(Ring, ACommandBufferRunsOncePerPass) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  constexpr std::uint32_t kPitch = 128 * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * 32, 9);
  CardMemory buffer = rig.frame_buffer().part(0x300000, 4096);
  const std::vector<ULONG> fills = {
      pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card), 0x00FF0000, pk::YX(0, 0),
      pk::YX(128, 32),
      pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card), 0x0000FF00, pk::YX(8, 8),
      pk::YX(16, 4),
      QS_FILLER_PACKET};  // an odd count is padded to an even one
  std::memcpy(buffer.cpu, fills.data(), fills.size() * 4);
  const std::uint64_t ibs = rig.chip().cp().counters().indirect_buffers;
  QS_NextStamp(q);
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, ULONG(fills.size()), nullptr), 1u);
  QS_FinishWindowDrawing(q, QS_STAMP_A, nullptr);
  const LONGLONG s = QS_CurrentStamp(q);
  EXPECT_EQ(QS_WaitStamp(q, &handles, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s), 0u);
  EXPECT_EQ(dst.dwords()[0], 0x00FF0000u);
  EXPECT_EQ(dst.dwords()[10 * 128 + 20], 0x0000FF00u);
  EXPECT_EQ(dst.dwords()[31 * 128 + 127], 0x00FF0000u);
  EXPECT_EQ(rig.chip().cp().counters().indirect_buffers - ibs, 1u);
  Idle();
  EXPECT_EQ(Faults(), 0u);
}

// Five clip rectangles with four clip-rectangle registers per pass: two passes, the second programming
// the fifth rectangle four times with the one-rectangle mode word. One rectangle per pass: a scissor each.
TEST_F(Ring, ClipRectanglesMakePasses) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  ASSERT_EQ(q->Templates.aulWords[11], 4u);
  CardMemory buffer = rig.frame_buffer().part(0x300000, 4096);
  buffer.dwords()[0] = pk::Command(pk::op::kNop, 1);
  buffer.dwords()[1] = 0;
  const RECTL r[5] = {{0, 0, 10, 10}, {20, 0, 30, 10}, {0, 20, 10, 30}, {20, 20, 30, 30}, {-5, 40, 50, 41}};
  const std::uint64_t ibs = rig.chip().cp().counters().indirect_buffers;
  const ULONG* w = q->Templates.aulWords;
  ULONG start = *q->WritePointer;
  ASSERT_TRUE(q->Flags.load() & QS_FLAG_STARTED) << "the engine start leaves template 1 to emit";
  QS_PASS_LIST several{r, 5, TRUE, FALSE};
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, &several), 2u);
  EXPECT_EQ(ring.dword(start), q->Templates.StateRestore.aulBody[0]);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_STARTED);
  EXPECT_TRUE(q->Flags.load() & QS_FLAG_START_CLEARED);
  start += 16;
  // Pass 1 opens with W0 and the several-rectangle mode word; pass 2 (16 dwords on) with W1.
  EXPECT_EQ(ring.dword(start), w[0]);
  EXPECT_EQ(ring.dword(start + 1), w[2]);
  const ULONG second = start + 32;  // 3 x 4 + 7 + 5 dwords, padded to 32
  EXPECT_EQ(ring.dword(second + 1), w[1]);
  for (ULONG k = 0; k < 4; ++k) {
    EXPECT_EQ(ring.dword(second + 2 + 3 * k), (w[5] + 2 * k) | 0x10000);
    EXPECT_EQ(ring.dword(second + 3 + 3 * k), w[9] + ((40u << w[8]) | 0u)) << "left below 0 counts as 0";
    EXPECT_EQ(ring.dword(second + 4 + 3 * k), w[9] + ((40u << w[8]) | 49u));
  }
  QS_PASS_LIST one{r, 3, FALSE, FALSE};
  start = *q->WritePointer;
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, &one), 3u);
  EXPECT_EQ(ring.dword(start), QS_SCISSOR_HEADER);
  EXPECT_EQ(ring.dword(start + 2), 10u << 16 | 10u);
  QS_PASS_LIST empty{r, 0, FALSE, FALSE};
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, &empty), 0u);
  empty.bDegenerate = TRUE;
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, &empty), 1u);
  Idle();
  EXPECT_EQ(rig.chip().cp().counters().indirect_buffers - ibs, 6u);
  EXPECT_EQ(Faults(), 0u);
}

// The engine hangs behind a submission: the stamp wait ends through the hang recovery with 0, the queue
// is stopped with its stamps forced retired, and later commits publish nothing.
TEST_F(Ring, AHangMidSubmissionDropsLaterCommits) {
  miniport.set_dword(u"DisableSmartSave", 0);
  miniport.set_dword(u"SmartSaveTimeout", 1);
  miniport.set_dword(u"AsicResponseTimeOutLimit", 1);
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  CardMemory buffer = rig.frame_buffer().part(0x300000, 4096);
  buffer.dwords()[0] = pk::Command(pk::op::kNop, 1);
  buffer.dwords()[1] = 0;
  rig.chip().set_engine_hung(true);
  QS_NextStamp(q);
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, nullptr), 1u);
  QS_FinishWindowDrawing(q, QS_STAMP_A, nullptr);
  const LONGLONG s = QS_CurrentStamp(q);
  EXPECT_EQ(QS_WaitStamp(q, &handles, nullptr, QS_STAMP_A | QS_STAMP_FORCE, s), 0u);
  EXPECT_TRUE(QS_EngineStopped(q));
  EXPECT_EQ(miniport.requests(IOCTL_MP_ENGINE_RECOVERY).size(), 1u);
  EXPECT_TRUE(q->StopFlags & QS_STATE_STAMPS_RETIRED);
  EXPECT_TRUE(QS_StampRetired(q, s, QS_STAMP_A));
  const ULONG w = rig.read(453);
  PULONG c = nullptr;
  QS_ReserveRing(q, 8, &c);
  c += 8;
  QS_CommitRing(q, &c);
  EXPECT_EQ(rig.read(453), w);
  EXPECT_EQ(QS_DrawWindowPasses(q, buffer.card, 2, nullptr), 1u);
  EXPECT_EQ(rig.read(453), w);
  Idle();  // returns: the recovery brought the engine back
}

TEST(PitchOffset, WordsOfBothForms) {
  struct Case {
    QS_TARGET t;
    ULONG word, f50;
  };
  const Case cases[] = {
      {{0x100000, 4096, 32, 3, 0}, 0x80000000u | 0x1000u << 16 | 0x400u, (1024u & 0x3FE0) << 17 | 0x400u},
      {{0x100000, 4096, 32, 2, 0}, 0x40000000u | 0x1000u << 16 | 0x400u, ((1024u & 0x3FE0) | 1u << 14) << 17 | 0x400u},
      {{0x12345678, 1000, 16, 0, 0}, (1000u & 0x3FC0) << 16 | 0x12345678u >> 10, (500u & 0x3FE0) << 17 | 0x48D14u},
      {{0x2000, 256, 8, 4, 0}, 0xC0000000u | 256u << 16 | 8u, (256u & 0x3FE0) << 17 | 8u},
      {{0x2000, 256, 8, 9, 0}, 256u << 16 | 8u, ((256u & 0x3FE0) | 1u << 14) << 17 | 8u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.ulTiling);
    EXPECT_EQ(QS_PitchOffset(&c.t), c.word);
    EXPECT_EQ(QS_PitchOffsetFor(c.t.ulTiling, c.t.ulChipAddress, c.t.ulPitch), c.word);
    EXPECT_EQ(QS_PitchOffsetF50(&c.t), c.f50);
  }
  const std::pair<ULONG, ULONG> types[] = {{2, 2}, {8, 2}, {3, 3}, {4, 4}, {6, 6}, {5, 0}, {0, 0}, {0xE00, 0}};
  for (auto [t, code] : types) EXPECT_EQ(QS_TypeCode(t), code) << t;
}

// A head's default target: a fill without its own destination word lands in the surface the head shows;
// heads other than 1 and 2 leave the registers alone.
TEST_F(Ring, TheDefaultTargetTakesFillsWithoutADestination) {
  ASSERT_NO_FATAL_FAILURE(Bring(0x4000));
  constexpr std::uint32_t kPitch = 64 * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * 16, 4);
  const QS_TARGET t{dst.card, kPitch, 32, 0, 16};
  const ULONG before = rig.read(1470);
  QS_SetDefaultTarget(q, &handles, 3, &t);
  QS_SetDefaultTarget(q, &handles, 1, &t);
  EXPECT_EQ(rig.read(1464), QS_PitchOffset(&t));
  EXPECT_EQ(rig.read(1466), QS_SCISSOR_FULL);
  EXPECT_EQ(rig.read(1470), before);
  const std::uint32_t control = FillControl() & ~pk::ctl::kDestination;
  ASSERT_NO_FATAL_FAILURE(Submit({pk::Command(pk::op::kFill, 4), control, 0x00654321, pk::YX(2, 2), pk::YX(4, 4)}));
  Idle();
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00654321u);
  EXPECT_EQ(Faults(), 0u);
}

// ---- the engine's own start: placement, microcode, mode ----

std::uint32_t Crc32(const std::vector<std::uint32_t>& words) {
  std::uint32_t c = 0xFFFFFFFF;
  for (std::uint32_t w : words)
    for (int b = 0; b < 4; ++b) {
      c ^= (w >> (8 * b)) & 0xFF;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
  return ~c;
}

class EngineStart : public Ring {
 protected:
  // Open and start the queue server, nothing placed and the chip's microcode not loaded.
  void Open(ULONG family = 26) {
    CMM_OPEN_REQUEST r = halvicor_test::OpenRequest(&handles, &slot, &second, family);
    ASSERT_TRUE(CMM_Open(&r));
    client = r.pClient;
    QS_START s{};
    s.pDevice = slot;
    s.ulChipFamily = family;
    QS_START_RESULT sr{};
    ASSERT_TRUE(QS_StartDevice(&s, &sr));
    q = slot->pQueue;
  }
  ~EngineStart() override {
    if (q) QS_ReleaseBuffers(q);
    q = nullptr;
  }
};

// The start places the ring, loads the family's microcode (the chip refuses to run without it), programs
// the ring and runs mode 8: a fill committed afterwards draws. The stop leaves the chip's mode at 0 and
// the restart runs the ring again without a second load.
TEST_F(EngineStart, PlacedRingRunsAfterTheEngineStarts) {
  ASSERT_NO_FATAL_FAILURE(Open());
  q->ulRingLocation = 1;
  ASSERT_TRUE(QS_PlaceBuffers(q, 0));
  ASSERT_NE(q->pRingBlock, nullptr);
  EXPECT_EQ(q->pRingSegment->ulKind, 1u);
  EXPECT_EQ(q->Ring.ulChipAddress % 64, 0u);
  EXPECT_FALSE(rig.chip().cp().state().microcode);
  const QS_ENGINE_START_RECORD record{0, 0, QS_ENGINE_START_DIRECT_RENDERING, 0, 0, 0, 0};
  ASSERT_TRUE(QS_SetupPlacedRing(q, &record));
  QS_StartEngine(q, TRUE);
  const auto st = rig.chip().cp().state();
  ASSERT_TRUE(st.microcode);
  EXPECT_TRUE(st.commanded);
  EXPECT_EQ(st.ring_base, q->Ring.ulChipAddress);
  EXPECT_EQ(st.ring_dwords, q->RingDwords);
  const ULONG* table = QS_MicrocodeTable(QS_MicrocodeTableFor(26));
  std::vector<std::uint32_t> image;
  for (ULONG i = 0; i < QS_MICROCODE_PAIRS; ++i) image.insert(image.end(), {table[2 * i + 1], table[2 * i]});
  EXPECT_EQ(rig.chip().cp().microcode_crc(), Crc32(image));

  constexpr std::uint32_t kPitch = 64 * 4;
  CardMemory dst = Surface(kSurfaceAt, kPitch * 16, 2);
  auto fill = [&](ULONG colour) {
    Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card), colour, pk::YX(2, 2),
            pk::YX(4, 4)});
    Idle();
  };
  ASSERT_NO_FATAL_FAILURE(fill(0x00112233));
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00112233u);

  QS_StartEngine(q, FALSE);
  EXPECT_FALSE(rig.chip().cp().state().commanded);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
  QS_StartEngine(q, TRUE);
  ASSERT_NO_FATAL_FAILURE(fill(0x00445566));
  EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00445566u);
  EXPECT_EQ(Faults(), 0u);
}

// The kinds a ring is tried in: what the options name, then the bus memories the adapter allows; a kind
// the adapter does not allow is never used, and without any the ring goes to the frame buffer.
TEST_F(EngineStart, TheRingFallsBackToTheKindsTheAdapterAllows) {
  ASSERT_NO_FATAL_FAILURE(Open());
  for (ULONG location : {0u, 4u}) {
    q->ulRingLocation = location;
    ASSERT_TRUE(QS_PlaceBuffers(q, 0)) << location;
    EXPECT_NE(q->pRingSegment->ulKind, CMM_POOL_AGP) << location;
    EXPECT_NE(q->pRingSegment->ulKind, CMM_POOL_PCI_GART) << location;
    QS_ReleaseBuffers(q);
    EXPECT_EQ(q->pRingBlock, nullptr);
  }
  // A ring larger than any pool is absent, and the start then does nothing.
  q->ulRingBytes = 1u << 30;
  EXPECT_FALSE(QS_PlaceBuffers(q, QS_AVAILABLE_AGP | QS_AVAILABLE_PCI_GART));
  EXPECT_EQ(q->pRingBlock, nullptr);
  QS_StartEngine(q, TRUE);
  EXPECT_FALSE(q->Flags.load() & QS_FLAG_RUNNING);
}

// A ring location option that names system memory (the chip cannot read it) is passed over like a kind
// that failed: the ring goes to a memory the chip reads, and a fill committed to it draws.
TEST_F(EngineStart, ARingLocationInSystemMemoryFallsBackToOneTheChipReads) {
  for (ULONG location : {CMM_POOL_NON_PAGEABLE, CMM_POOL_PAGEABLE}) {
    SCOPED_TRACE(location);
    miniport.set_dword(u"QSringBufferLocation", location);
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(q->ulRingLocation, location);
    ASSERT_TRUE(QS_PlaceBuffers(q, 0));
    EXPECT_LE(q->pRingSegment->ulKind, CMM_POOL_GART_CACHEABLE);
    const QS_ENGINE_START_RECORD record{};
    ASSERT_TRUE(QS_SetupPlacedRing(q, &record));
    QS_StartEngine(q, TRUE);
    constexpr std::uint32_t kPitch = 64 * 4;
    CardMemory dst = Surface(kSurfaceAt, kPitch * 16, 2);
    Submit({pk::Command(pk::op::kFill, 5), FillControl(), pk::PitchOffset(kPitch, dst.card), 0x00ABCDEF,
            pk::YX(2, 2), pk::YX(4, 4)});
    Idle();
    EXPECT_EQ(dst.dwords()[3 * 64 + 3], 0x00ABCDEFu);
    EXPECT_EQ(Faults(), 0u);
    QS_StartEngine(q, FALSE);
    QS_ReleaseBuffers(q);
    CMM_Close(slot, client);
    q = nullptr;
  }
}

// "DisableAGPPM4" without a GART USWC pool keeps the command buffers out of AGP memory though the adapter
// allows it: the ring and the idct buffer go to the PCI GART (the rig's 256 KB apertures hold them, not
// the indirect-buffer heap, which goes to the frame buffer).
TEST_F(EngineStart, WithAgpCommandBuffersDisabledNoBufferGoesToAgp) {
  miniport.set_dword(u"DisableAGPPM4", 1);
  miniport.set_dword(u"QSringBufferSizeBytes", 0x10000);
  ASSERT_NO_FATAL_FAILURE(Open());
  ASSERT_EQ(slot->pPools->aPools[CMM_POOL_GART_USWC].ulTotal, 0u);
  ASSERT_TRUE(QS_PlaceBuffers(q, QS_AVAILABLE_AGP | QS_AVAILABLE_PCI_GART));
  ASSERT_NE(q->pRingSegment, nullptr);
  EXPECT_EQ(q->pRingSegment->ulKind, CMM_POOL_PCI_GART);
  ASSERT_NE(q->pIdctSegment, nullptr);
  EXPECT_EQ(q->pIdctSegment->ulKind, CMM_POOL_PCI_GART);
  ASSERT_NE(q->pHeapSegment, nullptr);
  EXPECT_NE(q->ulHeapKind, CMM_POOL_AGP);
}

// The command queue's split (register 465) is written only for three parts of at least 16 that make 96,
// and only with the engine running.
TEST_F(EngineStart, QueueSplitNeedsThreeSoundParts) {
  ASSERT_NO_FATAL_FAILURE(Open());
  q->ulRingLocation = 1;
  ASSERT_TRUE(QS_PlaceBuffers(q, 0));
  const QS_ENGINE_START_RECORD record{};
  ASSERT_TRUE(QS_SetupPlacedRing(q, &record));
  EXPECT_TRUE(q->QS_DISABLE_FLAGS & QS_DISABLE_DRM);  // the record does not allow direct rendering
  struct Case {
    ULONG sizes;
    std::uint32_t want;
  };
  for (const Case& c : {Case{0x202020, 64u | (32u << 8) | 0xFC000000u}, Case{0x201020, 0u}, Case{0, 0u},
                        Case{0x0F2033, 0u}, Case{0x104010, 0x50u | (16u << 8) | 0xFC000000u}}) {
    slot->Options.ulCsqFifoSizes = c.sizes;
    rig.write(465, 0x12345678);
    QS_StartEngine(q, TRUE);
    EXPECT_EQ(rig.read(465), c.want) << std::hex << c.sizes;
    QS_StartEngine(q, FALSE);
    EXPECT_EQ(rig.read(465), 0u) << std::hex << c.sizes;
  }
}

// A ring of 1 MB: size field 17 and, without a block-size option, a fetch block of 15.
TEST_F(EngineStart, RingControlCarriesSizeAndBlock) {
  ASSERT_NO_FATAL_FAILURE(Open());
  q->ulRingLocation = 1;
  q->ulRingBytes = 1u << 20;
  ASSERT_TRUE(QS_PlaceBuffers(q, 0));
  for (auto [blocks, field] : {std::pair{0u, 15u}, std::pair{9u, 9u}, std::pair{17u, 0x3Fu}}) {
    slot->Options.ulCpRbBlksz = blocks;
    const QS_ENGINE_START_RECORD record{};
    ASSERT_TRUE(QS_SetupPlacedRing(q, &record));
    EXPECT_EQ(rig.read(449) & 0x3F, 17u);
    EXPECT_EQ((rig.read(449) >> 8) & 0x3F, field) << blocks;
  }
}

}  // namespace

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
#include "qs_ring.h"
#include "qs_start.h"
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
  void Bring(std::uint32_t bytes, bool readBack = true, ULONG family = 26) {
    CMM_OPEN_REQUEST r{};
    r.ulSize = CMM_OPEN_REQUEST_SIZE;
    r.pHandles = &handles;
    r.ppDeviceSlot = &slot;
    r.ppSecondSlot = &second;
    r.ulGranule = 4096;
    r.ulChipFamily = family;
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
    QS_StartRing(q);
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

}  // namespace

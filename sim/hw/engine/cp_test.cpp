// The command processor on a bare chip: streams in a frame-buffer ring, indirect buffers, write-back,
// interrupts, microcode, the secondary engine, fault modes and bad input, all in virtual time.
#include "hw/engine/cp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "hw/chip.h"
#include "hw/chip_engine_regs.h"
#include "hw/engine/card_space.h"
#include "hw/engine/packets.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

using namespace reg;
using packet::Command;
using packet::OneRegister;
using packet::Registers;
namespace op = packet::op;

// Card addresses in the frame buffer (which starts at card address 0).
constexpr std::uint32_t kRing = 0x100000, kReadBack = 0x200000, kScratchBlock = 0x200040, kIb = 0x300000,
                        kIb2 = 0x301000, kSq = 0x400000, kCpData = 0x500000;
constexpr std::uint32_t kRingLog2 = 12;  // 4 KB: 1024 dwords
constexpr std::uint32_t kRingDwords = 1u << (kRingLog2 - 2);
constexpr std::uint32_t kUnmapped = 0xF0000000;  // no window there

struct Bench {
  explicit Bench(bool family50 = false, const char* preset = "zel-v2")
      : chip(*FindPreset(preset), [&] {
          ChipConfig c;
          c.name = "c";
          c.memory_mb = 16;
          c.family50_cp = family50;
          return c;
        }()) {
    chip.set_clock([this] { return now; });
    chip.set_interrupt_sink([this] { ++edges; });
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  std::uint32_t Fb(std::uint32_t card) { return chip.fb_read32(card); }

  void LoadMicrocode(std::uint32_t pairs = kUcodePairs) {
    if (chip.config().family50_cp) {
      W(kF50MeControl, kF50MeEnable | kF50MeHalt);
      for (auto [a, d] : {std::pair{kF50UcodeAddress, kF50UcodeData}, std::pair{kF50Ucode2Address, kF50Ucode2Data}}) {
        W(a, 0);
        for (std::uint32_t i = 0; i < kF50UcodeDwords; ++i) W(d, i);
      }
      return;
    }
    W(kUcodeAddress, 0);
    for (std::uint32_t i = 0; i < pairs; ++i) {
      W(kUcodeHigh, 2 * i);
      W(kUcodeLow, 2 * i + 1);
    }
  }
  void Mode(bool run) {
    if (chip.config().family50_cp)
      W(kF50MeControl, run ? kF50MeEnable : kF50MeEnable | kF50MeHalt);
    else
      W(kCpMode, run ? kModeRun << kModeShift : 0);
  }
  // A running command processor with a 4 KB ring at kRing and its read pointer written back to kReadBack.
  void Start(bool read_back = true, std::uint32_t log2 = kRingLog2) {
    LoadMicrocode();
    W(kRingBase, kRing);
    W(kRingControl, (log2 - 3) | (read_back ? 0 : kRingNoReadBack));
    W(kRingReadAddress, kReadBack);
    chip.fb_write32(kReadBack, 0xDEADBEEF);
    W(kRingRead, 0);
    W(kRingWrite, 0);
    Mode(true);
  }
  // Writes dwords at the write pointer (wrapping) and publishes them.
  void Push(const std::vector<std::uint32_t>& d) {
    for (std::uint32_t v : d) {
      chip.fb_write32(kRing + 4 * wptr, v);
      wptr = (wptr + 1) % kRingDwords;
    }
    W(kRingWrite, wptr);
  }
  void Run(std::uint64_t ns = 1'000'000) {
    now += ns;
    chip.run_until(now);
  }
  void Fill(std::uint32_t card, const std::vector<std::uint32_t>& d) {
    for (std::size_t i = 0; i < d.size(); ++i) chip.fb_write32(card + 4 * i, d[i]);
  }
  CpCounters C() { return chip.cp().counters(); }
  std::uint64_t Fault(CpFault f) { return C().fault(f); }
  unsigned FaultEntries(CpFault f) {
    unsigned n = 0;
    for (const auto& a : chip.access_log()) n += a.via == RegisterAccess::Fault && a.fault == std::uint8_t(f);
    return n;
  }
  std::uint64_t now = 1'000'000;
  std::uint32_t wptr = 0;
  unsigned edges = 0;
  Chip chip;
};

// ------------------------------------------------------------------------------------------------
// Streams

struct StreamCase {
  const char* what;
  std::vector<std::uint32_t> stream;
  std::function<void(Bench&)> check;
};

TEST(CpStreams, EachHeaderFormAndCommandRunsInOrder) {
  const std::vector<StreamCase> cases = {
      {"consecutive registers",
       {Registers(1806, 3), 11, 22, 33},
       [](Bench& b) {
         EXPECT_EQ(b.chip.peek(1806), 11u);
         EXPECT_EQ(b.chip.peek(1807), 22u);
         EXPECT_EQ(b.chip.peek(1808), 33u);
         EXPECT_EQ(b.C().register_writes, 3u);
       }},
      {"one register, every value (bit 15)",
       {OneRegister(2000, 3), 1, 2, 3},
       [](Bench& b) {
         EXPECT_EQ(b.chip.peek(2000), 3u);
         EXPECT_EQ(b.chip.peek(2001), 0u);
         unsigned writes = 0;
         for (const auto& a : b.chip.access_log())
           writes += a.write && a.index == 2000 && a.via == RegisterAccess::CommandProcessor;
         EXPECT_EQ(writes, 3u);
       }},
      {"filler",
       {packet::kFiller, packet::kFiller, Registers(2000), 5},
       [](Bench& b) {
         EXPECT_EQ(b.C().fillers, 2u);
         EXPECT_EQ(b.chip.peek(2000), 5u);
       }},
      {"no-operation packets skip their payload unread",
       {Command(op::kNop, 1), Registers(2000), Command(op::kNop, 3), Registers(2000), 0xBAD, 7, Registers(2001), 9},
       [](Bench& b) {
         EXPECT_EQ(b.chip.peek(2000), 0u);
         EXPECT_EQ(b.chip.peek(2001), 9u);
         EXPECT_EQ(b.C().nops, 2u);
       }},
      {"the largest no-operation header",
       {0xFFFD1000u},
       [](Bench& b) {
         // 0x3FFF dwords do not fit a 1024-dword ring: skipped as a packet longer than the ring.
         EXPECT_EQ(b.Fault(CpFault::PastEnd), 1u);
       }},
      {"absent-register header",
       {0xC000FF00u, 0x4000000, Registers(2000), 1},
       [](Bench& b) {
         EXPECT_EQ(b.C().nops, 1u);
         EXPECT_EQ(b.chip.peek(kIntStatus), 0u);
         EXPECT_EQ(b.chip.peek(2000), 1u);
       }},
      {"unknown opcode",
       {Command(0x77, 2), Registers(2000), 1, Registers(2001), 2},
       [](Bench& b) {
         EXPECT_EQ(b.C().unknown_opcodes, 1u);
         EXPECT_EQ(b.chip.peek(2000), 0u);
         EXPECT_EQ(b.chip.peek(2001), 2u);
       }},
      {"2D and 3D packets go to the chip's engines (which refuse these)",
       {Command(op::kFill, 3), 1, 2, 3, Command(op::kDrawQuad, 1), 0},
       [](Bench& b) {
         EXPECT_EQ(b.C().engine_packets[0], 1u);
         EXPECT_EQ(b.C().engine_packets[1], 1u);
         EXPECT_EQ(b.C().engine_skipped[0] + b.C().engine_skipped[1], 0u);
       }},
      {"waits and syncs",
       {Command(op::kWaitIdle, 1), 0, Command(op::kSync, 1), 0, Command(op::kMemoryWrite, 1), packet::kMemoryFlush},
       [](Bench& b) { EXPECT_EQ(b.C().syncs, 3u); }},
      {"memory write",
       {Command(op::kMemoryWrite, 3), packet::kMemoryWriteDword, kCpData + 8, 0xCAFE},
       [](Bench& b) {
         EXPECT_EQ(b.Fb(kCpData + 8), 0xCAFEu);
         EXPECT_EQ(b.C().memory_writes, 1u);
       }},
      {"memory write with a short payload",
       {Command(op::kMemoryWrite, 2), packet::kMemoryWriteDword, kCpData},
       [](Bench& b) {
         EXPECT_EQ(b.Fault(CpFault::ShortPayload), 1u);
         EXPECT_EQ(b.FaultEntries(CpFault::ShortPayload), 1u);
       }},
      {"engine initialisation is kept",
       {Command(op::kEngineInit, 3), 1023, 0, 3},
       [](Bench& b) {
         auto kept = b.chip.cp().kept_packets();
         ASSERT_EQ(kept.size(), 1u);
         EXPECT_EQ(kept[0], (std::vector<std::uint32_t>{Command(op::kEngineInit, 3), 1023, 0, 3}));
       }},
      {"markers and syncs are kept",
       {Registers(kStateMarker), 3, Registers(kEngineSync), 0x10000, Registers(3223), 15, Registers(2000), 1},
       [](Bench& b) {
         std::vector<std::pair<std::uint32_t, std::uint32_t>> got;
         for (const auto& k : b.chip.cp().kept_writes()) got.emplace_back(k.index, k.value);
         EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                            {kStateMarker, 3}, {kEngineSync, 0x10000}, {3223, 15}}));
       }},
      {"registers the command processor keeps are refused",
       {Registers(kRingWrite), 5, Registers(kCpMode), 0, Registers(kEngineSoftReset), 1, Registers(kUcodeLow), 1,
        Registers(2000), 1},
       [](Bench& b) {
         EXPECT_EQ(b.Fault(CpFault::RefusedRegister), 4u);
         EXPECT_EQ(b.chip.peek(kCpMode) >> kModeShift, kModeRun);
         EXPECT_EQ(b.chip.peek(kEngineSoftReset), 0u);
         EXPECT_EQ(b.chip.peek(2000), 1u);
         EXPECT_EQ(b.chip.cp().microcode_crc(), 0x6FECA6E2u) << "the image is untouched";
       }},
      {"indexes above 16383 are dropped",
       {Registers(16383, 2), 7, 8, Registers(2000), 1},
       [](Bench& b) {
         EXPECT_EQ(b.chip.peek(16383), 7u);
         EXPECT_EQ(b.Fault(CpFault::RegisterIndex), 1u);
         EXPECT_EQ(b.chip.peek(2000), 1u);
       }},
      {"reserved header kind",
       {0x40000000u, Registers(2000), 1},
       [](Bench& b) {
         EXPECT_EQ(b.Fault(CpFault::ReservedHeader), 1u);
         EXPECT_EQ(b.chip.peek(2000), 1u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start();
    b.Push(c.stream);
    b.Run();
    EXPECT_EQ(b.R(kRingRead), b.wptr) << "the whole stream is consumed";
    EXPECT_EQ(b.Fb(kReadBack), b.wptr) << "and the read pointer written back";
    EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, 0u);
    c.check(b);
  }
}

// The queue server never splits a packet at the ring's end, but the chip reads on across it.
TEST(CpStreams, APacketMayWrapRoundTheRingsEnd) {
  Bench b;
  b.Start();
  b.wptr = kRingDwords - 2;
  b.Mode(false);  // both pointers move while stopped
  b.W(kRingRead, b.wptr);
  b.W(kRingWrite, b.wptr);
  b.Mode(true);
  b.Push({Registers(2000, 3), 1, 2, 3, Registers(2003), 4});
  b.Run();
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(b.chip.peek(2000 + i), i + 1);
  EXPECT_EQ(b.R(kRingRead), 4u);
  EXPECT_EQ(b.C().all_faults(), 0u);
}

TEST(CpStreams, IndirectBuffersRunBetweenTheRingsPackets) {
  Bench b;
  b.Start();
  b.Fill(kIb, {Registers(2000), 1, Registers(2001), 2});
  b.Push({Registers(kIndirectAddress, 2), kIb, 4, Registers(2002), 3});
  b.Run();
  EXPECT_EQ(b.chip.peek(2000), 1u);
  EXPECT_EQ(b.chip.peek(2001), 2u);
  EXPECT_EQ(b.chip.peek(2002), 3u);
  EXPECT_EQ(b.C().indirect_buffers, 1u);
  EXPECT_EQ(b.R(kIndirectSize), 0u) << "463 counts down to 0";
  std::vector<std::uint32_t> order;
  for (const auto& a : b.chip.access_log())
    if (a.write && a.index >= 2000 && a.index <= 2002) order.push_back(a.index);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2000, 2001, 2002}));
}

TEST(CpStreams, IndirectBufferFaultsSkipTheRestOfTheBufferOnly) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> ib;
    std::uint32_t address;
    CpFault fault;
    std::uint32_t r2000;  // what the buffer wrote before the fault
  } cases[] = {
      {"nesting",
       {Registers(2000), 1, Registers(kIndirectAddress, 2), kIb2, 2, Registers(2001), 5},
       kIb,
       CpFault::NestedIndirect,
       1},
      {"packet past the end", {Registers(2000), 1, Registers(2001, 3), 5, 5}, kIb, CpFault::PastEnd, 1},
      {"unmapped", {}, kUnmapped, CpFault::IndirectAddress, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start();
    b.Fill(kIb, c.ib);
    b.Fill(kIb2, {Registers(2003), 9});
    const std::uint32_t size = c.ib.empty() ? 8 : std::uint32_t(c.ib.size());
    b.Push({Registers(kIndirectAddress, 2), c.address, size, Registers(2002), 3});
    b.Run();
    EXPECT_EQ(b.Fault(c.fault), 1u);
    EXPECT_EQ(b.chip.peek(2000), c.r2000);
    EXPECT_EQ(b.chip.peek(2003), 0u) << "no nested buffer ran";
    EXPECT_EQ(b.chip.peek(2002), 3u) << "the ring carries on";
    if (c.fault == CpFault::NestedIndirect) {
      EXPECT_EQ(b.chip.peek(2001), 5u) << "the rest of the outer buffer ran";
    }
  }
}

// The seam for the drawing engines: their packets go to the attached engine, whose pixels cost time.
TEST(CpStreams, DrawingPacketsGoToTheAttachedEngine) {
  struct Recorder : PacketEngine {
    std::uint64_t run(std::uint8_t opcode, std::span<const std::uint32_t> payload) override {
      got.emplace_back(opcode, std::vector<std::uint32_t>(payload.begin(), payload.end()));
      return 3250;  // pixels: 10 us at 325 MHz
    }
    std::vector<std::pair<std::uint8_t, std::vector<std::uint32_t>>> got;
  } engine2d;
  Bench b;
  b.Start();
  b.chip.cp().attach_engine(packet::Unit::Engine2d, &engine2d);
  b.chip.cp().attach_engine(packet::Unit::Engine3d, nullptr);
  b.Run(0);
  b.Push({Command(op::kFill, 3), 0x52F030D2, 0x10, 0x20, Command(op::kDrawQuad, 1), 7, Registers(2000), 1});
  b.Run(5'000);
  ASSERT_EQ(engine2d.got.size(), 1u);
  EXPECT_EQ(engine2d.got[0].first, op::kFill);
  EXPECT_EQ(engine2d.got[0].second, (std::vector<std::uint32_t>{0x52F030D2, 0x10, 0x20}));
  EXPECT_EQ(b.chip.peek(2000), 0u) << "the fill still runs";
  EXPECT_EQ(b.R(kEngineStatus) & kStatusPacket, kStatusPacket);
  b.Run(6'000);
  EXPECT_EQ(b.chip.peek(2000), 1u);
  EXPECT_EQ(b.C().engine_packets[0], 1u);
  EXPECT_EQ(b.C().engine_skipped[1], 1u) << "the 3D engine detached";
}

// The fetch queue: drawing packets run ahead of their time in one round, but a stamp waits for its
// time, nothing behind it runs before it, the engines stay busy until the last packet's time, and a long
// packet keeps the stream behind it in the ring.
TEST(CpStreams, DrawingRunsAheadButStampsAndIdleKeepTheirTime) {
  struct Timed : PacketEngine {
    std::uint64_t run(std::uint8_t, std::span<const std::uint32_t> payload) override {
      ++runs;
      return payload.empty() ? 0 : payload[0];  // pixels at 325 MHz: 325 a microsecond
    }
    unsigned runs = 0;
  } engine;
  Bench b;
  b.Start();
  b.chip.cp().attach_engine(packet::Unit::Engine2d, &engine);
  b.W(kScratchAddress, kScratchBlock);
  b.W(kScratchMask, 1);
  b.Fill(kScratchBlock, {0xDEADBEEF});
  b.Run(0);
  const std::uint64_t t0 = b.now;
  std::vector<std::uint32_t> s;
  for (int i = 0; i < 10; ++i) s.insert(s.end(), {Command(op::kFill, 1), 325});  // 1 us each
  s.insert(s.end(), {Registers(kScratch0), 0x55});
  for (int i = 0; i < 3; ++i) s.insert(s.end(), {Command(op::kFill, 1), 325});
  b.Push(s);
  b.Run(0);
  EXPECT_EQ(engine.runs, 10u) << "the fills before the stamp ran in the round that found them";
  EXPECT_EQ(b.Fb(kReadBack), 20u) << "the read pointer passed them and stops at the stamp";
  EXPECT_EQ(b.Fb(kScratchBlock), 0xDEADBEEFu) << "the stamp is not written before its time";
  EXPECT_EQ(b.R(kEngineStatus) & (kStatusBusy | kStatusPacket), kStatusBusy | kStatusPacket);

  b.now = t0 + 9'500;
  b.chip.run_until(b.now);
  EXPECT_EQ(b.Fb(kScratchBlock), 0xDEADBEEFu) << "the tenth fill still runs";
  EXPECT_EQ(engine.runs, 10u);
  b.now = t0 + 10'200;
  b.chip.run_until(b.now);
  EXPECT_EQ(b.Fb(kScratchBlock), 0x55u) << "the stamp, once the fills before it are done";
  EXPECT_EQ(engine.runs, 13u);
  EXPECT_EQ(b.Fb(kReadBack), b.wptr);
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, kStatusBusy) << "the last fills' time has not passed";
  b.Run(3'000);
  EXPECT_EQ(b.R(kEngineStatus) & (kStatusBusy | kStatusPacket | kStatusFetched), 0u);

  // A fill of 200 us: the padding behind it stays in the ring until its end is near.
  const std::uint32_t before = b.wptr;
  b.Push({Command(op::kFill, 1), 325 * 200, packet::kFiller, packet::kFiller, packet::kFiller});
  b.Run(0);
  EXPECT_EQ(b.Fb(kReadBack), before + 2);
  b.Run(100'000);
  EXPECT_EQ(b.Fb(kReadBack), before + 2) << "100 us before its end";
  b.Run(60'000);
  EXPECT_EQ(b.Fb(kReadBack), b.wptr) << "within the queue's reach of its end";
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, kStatusBusy);
  b.Run(41'000);
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, 0u);
}

// A long run of padding: each filler costs its clock, the fetch queue takes at most its dwords ahead of
// the clock, and what follows the padding starts when the last filler is done.
TEST(CpStreams, PaddingRunsFillerByFillerWithinTheFetchQueue) {
  Bench b;
  b.Start();
  b.Run(0);
  const std::uint64_t t0 = b.now, clock = b.chip.preset().engine_clock;
  auto start_of = [&](std::uint64_t k) { return t0 + k * 100'000 / clock; };  // filler k's start
  constexpr std::uint32_t kFillers = 1000;
  std::vector<std::uint32_t> s(kFillers, packet::kFiller);
  s.insert(s.end(), {Registers(kEngineSync), 0x8000});
  b.Push(s);
  b.Run(0);
  EXPECT_EQ(b.Fb(kReadBack), 1 + CommandProcessor::kPrefetchDwords) << "the first, and the queue's worth";
  b.now = start_of(500);
  b.chip.run_until(b.now);
  EXPECT_EQ(b.Fb(kReadBack), 501 + CommandProcessor::kPrefetchDwords);
  EXPECT_TRUE(b.chip.cp().kept_writes().empty());
  b.Run();
  ASSERT_EQ(b.chip.cp().kept_writes().size(), 1u);
  EXPECT_EQ(b.chip.cp().kept_writes()[0].time_ns, start_of(kFillers));
  EXPECT_EQ(b.C().fillers, kFillers);
  EXPECT_EQ(b.C().packets, kFillers + 1);
  EXPECT_EQ(b.Fb(kReadBack), b.wptr);
}

// ------------------------------------------------------------------------------------------------
// Progress in virtual time

TEST(CpTiming, ProgressStatusAndCountersFollowTheClockAndTheSlowFactor) {
  for (unsigned slow : {1u, 4u}) {
    SCOPED_TRACE(slow);
    Bench b;
    b.Start();
    b.chip.cp().set_slow(slow);
    b.Run(0);
    std::vector<std::uint32_t> s(600, packet::kFiller);
    b.Push(s);
    // zel-v2's engine runs at 325 MHz: 600 dwords take 600 x 3.08 ns x slow.
    const std::uint64_t whole = 600ull * 100'000 * slow / 32'500;
    b.Run(whole / 2);
    // The read pointer leads the packets started by the fetch queue's depth.
    const std::uint32_t rptr = b.R(kRingRead);
    EXPECT_NEAR(double(rptr), 300.0 + CommandProcessor::kPrefetchDwords, 5.0);
    const std::uint32_t status = b.R(kEngineStatus);
    EXPECT_EQ(status & (kStatusBusy | kStatusPacket | kStatusFetched), kStatusBusy | kStatusPacket | kStatusFetched);
    EXPECT_EQ(b.R(kFetchedDwords), b.R(kPacketsRun));
    b.Run(whole / 2 + 20);
    EXPECT_EQ(b.R(kRingRead), 600u);
    EXPECT_EQ(b.R(kEngineStatus) & (kStatusBusy | kStatusPacket | kStatusFetched), 0u);
    EXPECT_EQ(b.R(kFetchedDwords), 600u);
    EXPECT_EQ(b.R(kPacketsRun), 600u);
  }
}

TEST(CpTiming, ModeWritesShowTheirBitsBrieflyAndModeZeroStopsAtAPacketBoundary) {
  Bench b;
  b.Start();
  b.Run(10'000);
  b.W(kCpMode, 0);
  EXPECT_EQ(b.R(kEngineStatus) & kStatusModeChange, kStatusModeChange);
  b.Run(2'000);
  EXPECT_EQ(b.R(kEngineStatus) & kStatusModeChange, 0u);
  b.Push({Registers(2000), 1});
  b.Run();
  EXPECT_EQ(b.chip.peek(2000), 0u) << "stopped";
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, 0u) << "a stopped command processor is not busy";
  b.W(kCpMode, kModeRun << kModeShift);
  b.Run();
  EXPECT_EQ(b.chip.peek(2000), 1u);
}

// ------------------------------------------------------------------------------------------------
// Microcode

TEST(CpMicrocode, ModeEightBeforeTheWholeImageLeavesItBusyWithoutProgress) {
  Bench b;
  b.LoadMicrocode(255);
  b.W(kRingBase, kRing);
  b.W(kRingControl, kRingLog2 - 3);
  b.W(kRingReadAddress, kReadBack);
  b.Mode(true);
  b.Push({Registers(2000), 1});
  b.Run();
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, kStatusBusy);
  EXPECT_EQ(b.R(kRingRead), 0u);
  EXPECT_EQ(b.chip.peek(2000), 0u);
  EXPECT_FALSE(b.chip.cp().state().microcode);
  b.W(kUcodeHigh, 510);
  b.W(kUcodeLow, 511);
  b.Run();
  EXPECT_TRUE(b.chip.cp().state().microcode);
  EXPECT_EQ(b.chip.peek(2000), 1u);
  EXPECT_EQ(b.chip.cp().microcode_crc(), 0x6FECA6E2u) << "CRC-32 of the words 0..511";
  EXPECT_EQ(b.chip.peek(kUcodeAddress), 0u) << "the address advanced round";
}

TEST(CpMicrocode, FamilyFiftyNeedsBothTablesAndTheReleasedMicroEngine) {
  Bench b(true);
  b.LoadMicrocode();
  b.W(kRingBase, kRing);
  b.W(kRingControl, kRingLog2 - 3);
  b.W(kRingReadAddress, kReadBack);
  b.Push({Registers(2000), 1});
  b.Run();
  EXPECT_EQ(b.chip.peek(2000), 0u) << "halted";
  b.Mode(true);
  b.Run();
  EXPECT_EQ(b.chip.peek(2000), 1u);
  EXPECT_EQ(b.R(kF50EngineStatus) & kStatusBusy, 0u);
  EXPECT_EQ(b.chip.cp().microcode_crc(0), b.chip.cp().microcode_crc(1)) << "both tables hold 0..6143";
  // Its indirect buffer is 460/461.
  b.Fill(kIb, {Registers(2001), 2});
  b.Push({Registers(kF50IndirectAddress, 2), kIb, 2});
  b.Run();
  EXPECT_EQ(b.chip.peek(2001), 2u);
}

// ------------------------------------------------------------------------------------------------
// Write-back

TEST(CpWriteBack, ReadPointerAndScratchGoWhereTheRegistersSay) {
  struct Case {
    const char* what;
    bool read_back;
    std::uint32_t mask;
    std::vector<std::uint32_t> stream;
    std::uint32_t offset;  // from kScratchBlock
    bool written;
  } cases[] = {
      {"stamp A", true, 0x0F, {Registers(kScratch0, 2), 0x11, 0x22}, 0, true},
      {"stamp A high", true, 0x0F, {Registers(kScratch0, 2), 0x11, 0x22}, 4, true},
      {"mask bit clear", true, 0x0E, {Registers(kScratch0), 0x11}, 0, false},
      {"through 478/479", true, 0x20, {Registers(kScratchSelect, 2), 5, 0xDEADBEAF}, 20, true},
      {"read pointer off", false, 0xFF, {Registers(kScratch0 + 7), 0x77}, 28, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start(c.read_back);
    b.Fill(kScratchBlock, std::vector<std::uint32_t>(8, 0xDEADBEEF));
    b.W(kScratchAddress, kScratchBlock);
    b.W(kScratchMask, c.mask);
    b.Push(c.stream);
    b.Run();
    const std::uint32_t v = b.Fb(kScratchBlock + c.offset);
    if (c.written)
      EXPECT_EQ(v, b.chip.peek(kScratch0 + c.offset / 4));
    else
      EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(b.Fb(kReadBack), c.read_back ? b.wptr : 0xDEADBEEFu);
    EXPECT_EQ(b.R(kRingRead), b.wptr);
  }
}

// ------------------------------------------------------------------------------------------------
// Interrupts

TEST(CpInterrupts, EachSourceRaisesItsBitMaskedOrNotAndDropsWhenAsked) {
  struct Case {
    const char* what;
    bool family50;
    std::vector<std::uint32_t> arm;  // register writes before the stream
    std::vector<std::uint32_t> stream;
    std::uint32_t bit;
  } cases[] = {
      {"480 write", false, {}, {OneRegister(kContextSave), kCpData}, irq::kTimestamp},
      {"480 write in the 0x8000 form with bit 0", false, {}, {OneRegister(kContextSave), kCpData | 1}, irq::kTimestamp},
      {"stamp reaches the compare value",
       false,
       {kStampCompareLow, 5, kStampCompareHigh, 0, kStampCompareControl, kStampCompareArmed},
       {Registers(kScratch0, 2), 7, 0},
       irq::kTimestamp3},
      {"family 50 trigger", true, {}, {OneRegister(kF50StampTrigger), kF50StampTriggerValue}, irq::kTimestamp2},
  };
  for (const auto& c : cases)
    for (int mode = 0; mode < 3; ++mode) {  // enabled, masked, dropped
      SCOPED_TRACE(testing::Message() << c.what << " mode " << mode);
      Bench b(c.family50);
      b.Start();
      if (mode != 1) b.W(kIntEnable, c.bit);
      b.chip.cp().set_drop_interrupts(mode == 2);
      for (std::size_t i = 0; i < c.arm.size(); i += 2) b.W(c.arm[i], c.arm[i + 1]);
      b.Push(c.stream);
      b.Run();
      EXPECT_EQ(b.chip.peek(kIntStatus) & c.bit, mode == 2 ? 0u : c.bit);
      EXPECT_EQ(b.edges, mode == 0 ? 1u : 0u);
      EXPECT_EQ(b.C().interrupts_dropped, mode == 2 ? 1u : 0u);
      EXPECT_EQ(b.Fb(kCpData), 0u) << "no memory is touched";
    }
}

TEST(CpInterrupts, ContextSaveIsBusyUntilTheWorkBeforeItRan) {
  Bench b;
  b.Start();
  b.W(kIntEnable, irq::kTimestamp);
  b.Run(0);
  b.Push(std::vector<std::uint32_t>(300, packet::kFiller));
  b.Push({OneRegister(kContextSave), 0});
  b.Run(300);  // about 100 of the 300 fillers
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp, 0u);
  EXPECT_EQ(b.R(kContextStatus) & kContextBusy, 0u) << "not yet reached";
  b.Run(650);  // the fillers done, the save pending
  EXPECT_EQ(b.R(kContextStatus) & kContextBusy, kContextBusy);
  b.Run(1'000);
  EXPECT_EQ(b.R(kContextStatus) & kContextBusy, 0u);
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp, irq::kTimestamp);
  EXPECT_EQ(b.edges, 1u);
}

TEST(CpInterrupts, StampCompareIsSignedAndOneShot) {
  Bench b;
  b.Start();
  b.W(kStampCompareLow, 0);
  b.W(kStampCompareHigh, 1);  // target 2^32
  b.W(kStampCompareControl, kStampCompareArmed);
  b.Push({Registers(kScratch0, 2), 0xFFFFFFFF, 0xFFFFFFFF});  // -1: below
  b.Run();
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp3, 0u);
  b.Push({Registers(kScratch0, 2), 0, 1});
  b.Run();
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp3, irq::kTimestamp3);
  EXPECT_EQ(b.chip.peek(kStampCompareControl) & kStampCompareArmed, 0u);
  b.W(kIntStatus, irq::kTimestamp3);
  b.Push({Registers(kScratch0, 2), 1, 1});
  b.Run();
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp3, 0u) << "not armed again";
  b.W(kStampCompareControl, kStampCompareArmed);  // armed with the stamp already there: at once
  EXPECT_EQ(b.chip.peek(kIntStatus) & irq::kTimestamp3, irq::kTimestamp3);
}

// ------------------------------------------------------------------------------------------------
// Fault modes

TEST(CpFaults, HangFreezesEverythingAndTheSoftResetRevivesUnlessStuck) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck ? "stuck" : "hung");
    Bench b;
    b.Start();
    b.Push({Registers(2000), 1});
    b.Run();
    b.chip.cp().set_stuck(stuck);
    b.chip.cp().hang_now();
    b.W(kScratchAddress, kScratchBlock);
    b.W(kScratchMask, 1);
    b.Push({Registers(kScratch0), 5, Registers(2000), 2});
    b.Run();
    const std::uint32_t watch[] = {b.R(kEngineStatus), b.R(kRingRead), b.R(kIndirectSize), b.R(kFetchedDwords),
                                   b.R(kPacketsRun)};
    EXPECT_EQ(watch[0] & kStatusBusy, kStatusBusy);
    EXPECT_EQ(watch[1], 2u);
    b.Run(10'000'000);
    const std::uint32_t again[] = {b.R(kEngineStatus), b.R(kRingRead), b.R(kIndirectSize), b.R(kFetchedDwords),
                                   b.R(kPacketsRun)};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(again[i], watch[i]) << "watch register " << i;
    EXPECT_EQ(b.Fb(kReadBack), 2u);
    EXPECT_EQ(b.chip.peek(2000), 1u);
    // The soft-reset pulse: mode 0, the read pointer kept.
    b.W(kEngineSoftReset, 1);
    b.W(kEngineSoftReset, 0);
    EXPECT_EQ(b.chip.peek(kCpMode) >> kModeShift, 0u);
    EXPECT_EQ(b.R(kRingRead), 2u);
    EXPECT_EQ(b.chip.cp().state().hung, stuck);
    EXPECT_EQ(b.R(kEngineStatus) >> 31, stuck ? 1u : 0u);
    b.W(kCpMode, kModeRun << kModeShift);
    b.Run();
    EXPECT_EQ(b.chip.peek(2000), stuck ? 1u : 2u);
    EXPECT_EQ(b.Fb(kScratchBlock), stuck ? 0u : 5u);
  }
}

TEST(CpFaults, HangAfterDwordsOrAtAnOpcodeStopsAtThatPacket) {
  struct Case {
    const char* what;
    std::function<void(CommandProcessor&)> arm;
    std::uint32_t rptr;
  } cases[] = {
      {"after 4 dwords", [](CommandProcessor& cp) { cp.hang_after(4); }, 4},
      {"after 5 dwords", [](CommandProcessor& cp) { cp.hang_after(5); }, 5},
      {"at a fill", [](CommandProcessor& cp) { cp.hang_at_opcode(op::kFill); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start();
    c.arm(b.chip.cp());
    b.Push({Registers(2000), 1, Registers(2001), 2, packet::kFiller, packet::kFiller, Command(op::kFill, 1), 0,
            Registers(2002), 3});
    b.Run();
    EXPECT_TRUE(b.chip.cp().state().hung);
    EXPECT_EQ(b.R(kRingRead), c.rptr);
    EXPECT_EQ(b.chip.peek(2002), 0u);
  }
}

// ------------------------------------------------------------------------------------------------
// Secondary engine

TEST(CpSecondary, RunsItsPairsSkipsOtherDwordsAndWraps) {
  Bench b;
  const std::uint32_t code = 3;  // 16 dwords
  b.W(kSqBuffer, kSq);
  b.W(kSqControl, code | 0xA8000000u);
  b.W(kSqRead, 0);
  b.W(kSqControl, (code | 0xA8000000u) & 0x7FFFFFFF);
  b.W(kSqWrite, 0);
  b.W(kSqEnable, kSqOn);
  // An entry: 6 command dwords, the counter pairs, filler pairs to the end of 16 dwords.
  std::vector<std::uint32_t> entry = {1, 2, 3, 4, 5, 6, kSqPair | kSqPairCounterLow, 41, kSqPair | kSqPairCounterHigh,
                                      0};
  while (entry.size() < 16) entry.insert(entry.end(), {kSqPair | kSqPairStatus, 0});
  b.Fill(kSq, entry);
  b.W(kSqWrite, 12);
  EXPECT_EQ(b.R(kSqStatus) & kSqBusy, kSqBusy);
  b.Run();
  EXPECT_EQ(b.R(kSqRead), 12u);
  EXPECT_EQ(b.chip.peek(kSqCounterLow), 41u);
  EXPECT_EQ(b.chip.peek(kSqCounterHigh), 0u);
  EXPECT_EQ(b.R(kSqStatus) & kSqBusy, 0u);
  // The next entry wraps: the write offset goes round to 0 after the last four dwords.
  entry[7] = 42;
  b.Fill(kSq, entry);
  b.W(kSqWrite, 0);
  b.Run();
  EXPECT_EQ(b.R(kSqRead), 0u);
  b.W(kSqWrite, 8);
  b.Run();
  EXPECT_EQ(b.chip.peek(kSqCounterLow), 42u);
  EXPECT_EQ(b.C().secondary_pairs, 3u + 2 + 1);
  // A write offset beyond the buffer is refused.
  b.W(kSqWrite, 16);
  EXPECT_EQ(b.R(kSqWrite), 8u);
  EXPECT_EQ(b.Fault(CpFault::SecondarySize), 1u);
}

// ------------------------------------------------------------------------------------------------
// Bad input

TEST(CpBadInput, IsCountedTracedAndSkippedWithoutTouchingMemory) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> set_up;
    CpFault fault;
  } cases[] = {
      {"ring below 2^9 bytes", [](Bench& b) { b.W(kRingControl, 8 - 3); }, CpFault::RingSize},
      {"ring above 2^24 bytes", [](Bench& b) { b.W(kRingControl, 25 - 3); }, CpFault::RingSize},
      {"ring base no window maps", [](Bench& b) { b.W(kRingBase, kUnmapped); }, CpFault::RingAddress},
      {"ring beyond the installed memory", [](Bench& b) { b.W(kRingBase, std::uint32_t(b.chip.memory_size()) - 8); },
       CpFault::RingAddress},
      {"write-back no window maps", [](Bench& b) { b.W(kRingReadAddress, kUnmapped); }, CpFault::WriteBackAddress},
      {"memory write no window maps",
       [](Bench& b) {
         b.Fill(kRing, {Command(op::kMemoryWrite, 3), packet::kMemoryWriteDword, kUnmapped, 1});
       },
       CpFault::MemoryAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start();
    b.Fill(kRing, {Registers(2000), 1, packet::kFiller, packet::kFiller});
    c.set_up(b);
    b.W(kRingWrite, 4);
    b.Run();
    EXPECT_EQ(b.Fault(c.fault), 1u);
    EXPECT_EQ(b.FaultEntries(c.fault), 1u);
    EXPECT_EQ(b.R(kRingRead), 4u) << "skipped";
    EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, 0u);
  }
}

TEST(CpBadInput, AWritePointerBeyondTheRingIsDropped) {
  Bench b;
  b.Start();
  b.W(kRingWrite, kRingDwords);
  EXPECT_EQ(b.R(kRingWrite), 0u);
  EXPECT_EQ(b.Fault(CpFault::WritePointer), 1u);
  b.Run();
  EXPECT_EQ(b.R(kEngineStatus) & kStatusBusy, 0u);
}

// Bus memory for a GART: a few pages of RAM.
class Ram : public DmaSpace {
 public:
  static constexpr std::uint64_t kSize = 0x10000;
  bool dma_read(std::uint64_t pa, void* buf, std::size_t n) override {
    if (pa > kSize || n > kSize - pa) return false;
    std::memcpy(buf, mem.data() + pa, n);
    return true;
  }
  bool dma_write(std::uint64_t pa, const void* buf, std::size_t n) override {
    if (pa > kSize || n > kSize - pa) return false;
    std::memcpy(mem.data() + pa, buf, n);
    return true;
  }
  bool dma_is_memory(std::uint64_t pa, std::size_t n) override { return pa <= kSize && n <= kSize - pa; }
  void put32(std::uint64_t pa, std::uint32_t v) { dma_write(pa, &v, 4); }
  std::vector<std::uint8_t> mem = std::vector<std::uint8_t>(kSize);
};

// A PCI-GART window over card addresses [first, last] whose first page leads to RAM at `page`.
void OpenPciGart(Bench& b, Ram& ram, std::uint32_t first, std::uint32_t last, std::uint32_t table,
                 std::uint32_t page) {
  b.chip.set_dma(&ram);
  ram.put32(table, page);
  b.W(kPciGartTable, table);
  b.W(kPciGartFirst, first);
  b.W(kPciGartLast, last);
  b.W(kPciGartControl, kPciGartOn);
}

// The processor fetches a run of dwords at once, but a packet runs as memory holds it when its turn
// comes: a fill that paints over the next packet's dwords (the stream in the frame buffer, or in RAM
// behind the PCI-GART) turns that packet into fillers, and the fill it was draws nothing. A fill that
// paints elsewhere leaves it to run.
TEST(CpStreams, APacketPaintedOverByTheOneBeforeItRunsAsPainted) {
  constexpr std::uint32_t kGart = 0x08000000, kTable = 0x1000, kRam = 0x2000, kPitch = 4096;
  constexpr std::uint32_t kControl = 0xDu << packet::ctl::kBrushShift | 6u << packet::ctl::kFormatShift |
                                     0xF0u << packet::ctl::kRopShift | packet::ctl::kDestination;
  struct Case {
    const char* what;
    bool gart_ring;
    bool paint_over;  // the first fill's rectangle holds the second's dwords
    bool second_drawn;
  } cases[] = {
      {"frame-buffer ring, painted over", false, true, false},
      {"PCI-GART ring, painted over", true, true, false},
      {"frame-buffer ring, painted elsewhere", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ram ram;
    Bench b;
    OpenPciGart(b, ram, kGart, kGart + 0xFFF, kTable, kRam);
    b.Start(false);
    const std::uint32_t ring = c.gart_ring ? kGart : kRing;
    b.Mode(false);
    b.W(kRingBase, ring);
    b.W(kRingRead, 0);
    b.W(kRingWrite, 0);
    b.Mode(true);
    // Dwords 0-5 fill pixels 6-11 of row 0 of a surface at the ring (its dwords 6-11, the second
    // fill) with the filler header, or the same pixels of a surface elsewhere.
    const std::uint32_t target = c.paint_over ? ring : kCpData + 0x10000;
    const std::vector<std::uint32_t> stream = {
        Command(op::kFill, 5), kControl, packet::PitchOffset(kPitch, target), packet::kFiller, packet::YX(6, 0),
        packet::YX(6, 1),      Command(op::kFill, 5), kControl, packet::PitchOffset(kPitch, kCpData), 0x00FF00,
        packet::YX(0, 0),      packet::YX(4, 1)};
    for (std::size_t i = 0; i < stream.size(); ++i) {
      if (c.gart_ring)
        ram.put32(kRam + 4 * i, stream[i]);
      else
        b.chip.fb_write32(kRing + 4 * i, stream[i]);
    }
    b.W(kRingWrite, std::uint32_t(stream.size()));
    b.Run();
    EXPECT_EQ(b.R(kRingRead), stream.size());
    EXPECT_EQ(b.Fb(kCpData), c.second_drawn ? 0x00FF00u : 0u);
    EXPECT_EQ(b.C().engine_packets[0], c.second_drawn ? 2u : 1u);
    EXPECT_EQ(b.C().fillers, c.second_drawn ? 0u : 6u);
  }
}

// A window may end inside a page: a packet there runs on the dwords it has, and only the first dword
// beyond the window's end faults, whatever the stream holds after it.
TEST(CpBadInput, APacketAtAWindowsEndRunsAndTheDwordPastItFaults) {
  constexpr std::uint32_t kGart = 0x08000000, kTable = 0x1000, kRam = 0x2000;
  struct Case {
    const char* what;
    std::vector<std::uint32_t> stream;  // at the window's last two dwords and on
    std::uint32_t faults;
  } cases[] = {
      {"packet fills the window", {Registers(2000), 1}, 0},
      {"a filler past the end", {Registers(2000), 1, packet::kFiller}, 1},
      {"a packet past the end", {Registers(2000), 1, Registers(2001), 2}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ram ram;
    Bench b;
    // The window ends two dwords past the middle of its first page.
    OpenPciGart(b, ram, kGart, kGart + 0x807, kTable, kRam);
    b.Start();
    // A 512-byte ring at kGart + 0x700: dword 64 is the window's last but one.
    b.Mode(false);
    b.W(kRingBase, kGart + 0x700);
    b.W(kRingControl, 9 - 3);
    b.W(kRingRead, 64);
    b.W(kRingWrite, 64);
    b.Mode(true);
    for (std::size_t i = 0; i < c.stream.size(); ++i) ram.put32(kRam + 0x800 + 4 * i, c.stream[i]);
    b.W(kRingWrite, 64 + std::uint32_t(c.stream.size()));
    b.Run();
    EXPECT_EQ(b.chip.peek(2000), 1u) << "the packet inside the window ran";
    EXPECT_EQ(b.chip.peek(2001), 0u);
    EXPECT_EQ(b.Fault(CpFault::RingAddress), c.faults);
    EXPECT_EQ(b.R(kRingRead), 64 + std::uint32_t(c.stream.size()));
  }
}

// A base near the top of the 32-bit card space plus an offset runs past its end: that is no address,
// not the bottom of the frame buffer (card address 0), whose dwords must stay untouched and unread.
TEST(CpBadInput, AddressesPastTheTopOfTheCardSpaceDoNotWrapRound) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> low;  // what card address 0 holds: a stream a wrapped read would run
    std::function<void(Bench&)> run;
    CpFault fault;
    std::uint32_t untouched;  // a register that stream would write
  } cases[] = {
      {"scratch write-back", std::vector<std::uint32_t>(16, 0x5A5A5A5A),
       [](Bench& b) {
         b.W(kScratchAddress, 0xFFFFFFF0);
         b.W(kScratchMask, 0x80);  // scratch 7: 0xFFFFFFF0 + 28
         b.Push({Registers(kScratch0 + 7), 0x77});
         b.Run();
       },
       CpFault::WriteBackAddress, 2000},
      {"ring read",
       {Registers(2000), 1, Registers(2001), 2},
       [](Bench& b) {
         // A 16 KB ring whose dword 1024 lies at 2^32.
         b.Mode(false);
         b.W(kRingBase, 0xFFFFF000);
         b.W(kRingControl, 14 - 3);
         b.W(kRingRead, 1024);
         b.W(kRingWrite, 1024);
         b.Mode(true);
         b.W(kRingWrite, 1028);
         b.Run();
       },
       CpFault::RingAddress,
       2000},
      {"secondary engine read",
       {kSqPair | kSqPairCounterLow, 41},
       [](Bench& b) {
         b.W(kSqBuffer, 0xFFFFFFF8);
         b.W(kSqControl, 3);  // 16 dwords: dword 2 lies at 2^32
         b.W(kSqRead, 2);
         b.W(kSqWrite, 2);
         b.W(kSqEnable, kSqOn);
         b.W(kSqWrite, 4);
         b.Run();
       },
       CpFault::SecondaryAddress,
       kSqCounterLow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    b.Start();
    b.Fill(0, c.low);
    c.run(b);
    EXPECT_EQ(b.Fault(c.fault), 1u);
    for (std::uint32_t i = 0; i < c.low.size(); ++i) EXPECT_EQ(b.Fb(4 * i), c.low[i]) << "dword " << i;
    EXPECT_EQ(b.chip.peek(c.untouched), 0u) << "nothing of a wrapped stream ran";
  }
}

// ------------------------------------------------------------------------------------------------
// Events in virtual time

TEST(CpEvents, NextEventIsTheNextPacketAndNothingOnceIdle) {
  Bench b;
  b.Start();
  b.Run(0);
  EXPECT_EQ(b.chip.next_event_ns(), UINT64_MAX);
  int moved = 0;
  b.chip.set_event_notifier([&] { ++moved; });
  b.Push({packet::kFiller, packet::kFiller});
  EXPECT_GE(moved, 1) << "new work moves the next event";
  EXPECT_LE(b.chip.next_event_ns(), b.now);
  b.now += 1;
  b.chip.run_until(b.now);
  const std::uint64_t next = b.chip.next_event_ns();
  EXPECT_GT(next, b.now) << "after running to now, the next event lies ahead";
  b.now = next;
  b.chip.run_until(b.now);
  b.Run(100);
  EXPECT_EQ(b.chip.next_event_ns(), UINT64_MAX);
  EXPECT_EQ(b.Fb(kReadBack), 2u);
}

}  // namespace
}  // namespace sim::hw

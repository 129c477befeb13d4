// The command processor on a booted machine: rings written the way the queue server writes them
// (padding and wrap), long random streams over many laps, write-back into frame-buffer, AGP and PCI-GART
// pages, and the interrupt line.
#include "machine/testing/chip_rig.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "hw/chip.h"
#include "hw/chip_engine_regs.h"
#include "hw/engine/card_space.h"
#include "hw/engine/cp.h"
#include "hw/engine/packets.h"
#include "hw/registers.h"
#include "win/ke.h"

namespace sim::machine::testing {
namespace {

using namespace hw::reg;
using hw::CpFault;
using hw::packet::Command;
using hw::packet::OneRegister;
using hw::packet::Registers;
namespace op = hw::packet::op;

// One rig for the tests that need no particular chip: a machine boot is not free.
class ChipRigCp : public ::testing::Test {
 protected:
  // One boot serves the whole suite, so registers, memory and counters carry over from one test to
  // the next. The tests therefore start their rounds with a Fresh and measure differences.
  static void SetUpTestSuite() { rig_ = new ChipRig({.chip = "zel-v2", .memory_mb = 32}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  static ChipRig* rig_;
};
ChipRig* ChipRigCp::rig_ = nullptr;

ChipRig& Rig();

// Brings the shared chip back to a known state and notes the fault count at that point. It has no
// destructor: what a test changes beyond the settings made here, such as the chip's slow-down, the
// test has to undo itself.
struct Fresh {
  Fresh() {
    ChipRig& r = Rig();
    r.write(kCpMode, 0);
    r.write(kEngineSoftReset, 1);
    r.write(kEngineSoftReset, 0);
    r.write(kIntEnable, 0);
    // A status bit clears where a one is written, so this drops interrupts still latched from an
    // earlier test.
    r.write(kIntStatus, 0xFFFFFFFF);
    r.write(kScratchMask, 0);
    // An earlier handler may hold references to locals of a test that has returned, so it goes
    // before this test can raise an interrupt.
    r.on_interrupt(nullptr);
    r.load_microcode();
    // Taken last, so that faults counted during the reset and the microcode load are not charged
    // to the test.
    faults = r.chip().cp().counters().all_faults();
  }
  std::uint64_t new_faults() { return Rig().chip().cp().counters().all_faults() - faults; }
  std::uint64_t faults = 0;
};

// Opens the fixture's protected rig_ to code that is no fixture itself, namely Fresh, by way of
// Rig().
class ChipRigAccess : public ChipRigCp {
 public:
  static ChipRig& rig() { return *rig_; }
};
ChipRig& Rig() { return ChipRigAccess::rig(); }

TEST(RingWriter, WrapFillsTheRestWithNoOperationPackets) {
  // The count in bits 16 to 29 of the expected headers is two less than the dwords the packet
  // covers. 0xC01E1000 has count 0x1E and covers 32. 0xFFFD1000 has 0x3FFD and covers 0x3FFF, so
  // 0x4000 dwords need one such packet and a one-dword filler, and 0x7FFE need exactly two.
  struct Case {
    std::uint32_t left;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> written;  // offset from the wrap, dword
  } cases[] = {
      {1, {{0, 0x80000000u}}},
      {0, {}},
      {0x4000, {{0, 0xFFFD1000u}, {0x3FFF, 0x80000000u}}},
      {0x7FFE, {{0, 0xFFFD1000u}, {0x3FFF, 0xFFFD1000u}}},
      {0x20, {{0, 0xC01E1000u}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // The marker shows that payload dwords stay as they were, only headers being written, and the
    // four dwords past the gap show that the filling stops at the ring's end.
    std::vector<std::uint32_t> ring(c.left + 4, 0x5A5A5A5A);
    RingWriter::FillToEnd(ring.data(), c.left);
    std::map<std::uint32_t, std::uint32_t> want(c.written.begin(), c.written.end());
    for (std::uint32_t i = 0; i < ring.size(); ++i)
      EXPECT_EQ(ring[i], want.count(i) ? want[i] : 0x5A5A5A5Au) << "dword " << i;
  }
}

// The chip reads what the writer wrote at each wrap, with and without the ring-start skip.
TEST_F(ChipRigCp, TheCommandProcessorFollowsEveryWrap) {
  constexpr std::uint32_t kDwords = 0x10000;
  for (std::uint32_t left : {1u, 0x10u, 0x4000u, 0x7FFEu})
    for (std::uint32_t skip : {0u, 2u}) {
      SCOPED_TRACE(::testing::Message() << "left " << left << " skip " << skip);
      Fresh f;
      ChipRig& rig = Rig();
      CardMemory ring = rig.frame_buffer().part(0x100000, kDwords * 4);
      CardMemory wb = rig.frame_buffer().part(0x80000, 64);
      // The last argument starts the writer `left` dwords before the end, so the first reservation
      // already meets the wrap.
      RingWriter w = rig.setup_ring(ring, wb, skip, kDwords - left);
      rig.run_cp();
      // Differs from round to round (16, 18, 256, 258 and so on), so a value left in register 2000
      // by the round before cannot pass for this one.
      const std::uint32_t value = left * 16 + skip;
      // A reservation that does not fit in front of the ring's end (only two of its dwords are written).
      std::uint32_t* at = w.reserve(std::max(left, 2u));
      ASSERT_NE(at, nullptr);
      at[0] = Registers(2000);
      at[1] = value;
      w.commit(at + 2);
      EXPECT_EQ(w.wraps(), 1u);
      // The packet ends at dword 2, or at 4 with the skip, and the commit pads up to the next
      // multiple of 16.
      EXPECT_EQ(w.write_pointer(), 16u);
      ASSERT_TRUE(w.wait_idle());
      EXPECT_EQ(rig.chip().peek(2000), value);
      // A no-operation packet's payload is one less than the dwords it covers: with 0x10 left it
      // is 15. Longer gaps start with a packet of 0x3FFF dwords.
      EXPECT_EQ(ring.dword(kDwords - left), left == 1 ? 0x80000000u : Command(op::kNop, std::min(left, 0x3FFFu) - 1));
      if (skip) {
        // Count 0 means one payload dword, so this header covers exactly the two skipped dwords.
        EXPECT_EQ(ring.dword(0), 0xC0001000u);
      }
      EXPECT_EQ(f.new_faults(), 0u);
      EXPECT_EQ(rig.read(kRingRead), 16u);
    }
}

// Random reservations, packets and discards over many laps of a small ring in each window: the chip
// must parse every stream and end with exactly the committed register values.
TEST_F(ChipRigCp, SeededRandomStreamsOverManyLaps) {
  struct Window {
    const char* what;
    CardMemory (*ring)(ChipRig&);
  } windows[] = {
      {"frame buffer", [](ChipRig& r) { return r.frame_buffer().part(0x200000, 0x4000); }},
      {"AGP", [](ChipRig& r) { return r.agp().part(0, 0x4000); }},
      {"PCI-GART", [](ChipRig& r) { return r.pci_gart().part(0x8000, 0x4000); }},
  };
  for (const auto& win : windows) {
    SCOPED_TRACE(win.what);
    Fresh f;
    ChipRig& rig = Rig();
    CardMemory ring = win.ring(rig);
    ASSERT_TRUE(ring);
    RingWriter w = rig.setup_ring(ring, rig.frame_buffer().part(0x80000, 64), 2);
    rig.run_cp();
    // Seeded alike for each window, so the three see the same choices and a failure can be
    // repeated.
    std::mt19937 rng(1234);
    auto pick = [&](std::uint32_t lo, std::uint32_t hi) {
      return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
    };
    std::map<std::uint32_t, std::uint32_t> expect;
    for (std::uint32_t i = 0; i < 64; ++i) {
      rig.write(3000 + i, 0);
      expect[3000 + i] = 0;
    }
    // Read after the registers were cleared, so that those writes stay out of the comparison.
    const std::uint64_t writes0 = rig.chip().cp().counters().register_writes;
    std::uint64_t writes = 0;
    while (w.wraps() < 12) {
      const std::uint32_t n = pick(2, 200);
      std::uint32_t* at = w.reserve(n);
      ASSERT_NE(at, nullptr);
      // What this reservation would change is kept apart until the commit, because a discarded one
      // must leave both the expected registers and the write count alone.
      std::map<std::uint32_t, std::uint32_t> pending;
      std::uint64_t pending_writes = 0;
      std::uint32_t used = 0;
      // The shortest packet with a payload takes two dwords. A last single dword stays unused, and
      // the commit ends at `used`, not at n.
      while (n - used >= 2) {
        const std::uint32_t room = n - used;
        switch (pick(0, 3)) {
          case 0: {  // consecutive registers
            const std::uint32_t k = pick(1, std::min(room - 1, 16u));
            const std::uint32_t first = 3000 + pick(0, 64 - k);
            at[used++] = Registers(first, k);
            for (std::uint32_t j = 0; j < k; ++j) pending[first + j] = at[used++] = rng();
            pending_writes += k;
            break;
          }
          case 1: {  // one register, several values
            const std::uint32_t k = pick(1, std::min(room - 1, 8u));
            const std::uint32_t r = 3000 + pick(0, 63);
            at[used++] = OneRegister(r, k);
            // The register takes k values in a row: only the last stays in `pending`, yet k writes
            // are counted.
            for (std::uint32_t j = 0; j < k; ++j) pending[r] = at[used++] = rng();
            pending_writes += k;
            break;
          }
          case 2: {  // a no-operation packet with garbage inside
            const std::uint32_t k = pick(1, std::min(room - 1, 20u));
            at[used++] = Command(op::kNop, k);
            // The payload looks like the header of a write to register 3000. A parser that lost
            // its place would run it and upset the expected values or the count.
            for (std::uint32_t j = 0; j < k; ++j) at[used++] = Registers(3000);
            break;
          }
          default: at[used++] = hw::packet::kFiller; break;
        }
      }
      if (pick(0, 15) == 0) {
        w.discard();
        continue;
      }
      for (auto [r, v] : pending) expect[r] = v;
      writes += pending_writes;
      w.commit(at + used);
    }
    ASSERT_TRUE(w.wait_idle());
    for (auto [r, v] : expect) ASSERT_EQ(rig.chip().peek(r), v) << r;
    // Final values alone would hide a packet that ran twice; the exact number of writes does not.
    EXPECT_EQ(rig.chip().cp().counters().register_writes - writes0, writes);
    EXPECT_EQ(f.new_faults(), 0u);
    EXPECT_EQ(rig.read(kEngineStatus) & kStatusBusy, 0u);
  }
}

TEST_F(ChipRigCp, ReachesFrameBufferAgpAndPciGartPages) {
  struct Window {
    const char* what;
    CardMemory (*block)(ChipRig&);
  } windows[] = {
      {"frame buffer", [](ChipRig& r) { return r.frame_buffer().part(0x90000, 960); }},
      {"AGP", [](ChipRig& r) { return r.agp().part(0x13000, 960); }},
      {"PCI-GART", [](ChipRig& r) { return r.pci_gart().part(0x2F000, 960); }},
  };
  for (const auto& win : windows)
    for (bool read_back : {true, false}) {
      SCOPED_TRACE(::testing::Message() << win.what << (read_back ? "" : ", read pointer off"));
      Fresh f;
      ChipRig& rig = Rig();
      CardMemory block = win.block(rig);
      ASSERT_TRUE(block);
      // The marker tells what the chip wrote from what it left alone. The read pointer's place,
      // byte 0x80, lies clear of the scratch dwords at the start of the block.
      for (std::size_t i = 0; i < block.bytes / 4; ++i) block.dwords()[i] = 0xDEADBEEF;
      CardMemory rptr = block.part(0x80, 4);
      RingWriter w = rig.setup_ring(rig.frame_buffer().part(0x100000, 0x1000), read_back ? rptr : CardMemory{});
      if (!read_back) rptr.dwords()[0] = 0xDEADBEEF;
      rig.write(kScratchAddress, block.card);
      rig.write(kScratchMask, 0x0F);
      rig.run_cp();
      // Five scratch registers are written, but the mask 0x0F lets only four through to memory.
      ASSERT_TRUE(w.submit(std::vector<std::uint32_t>{Registers(kScratch0, 5), 1, 2, 3, 4, 5}));
      ASSERT_TRUE(w.wait_idle());
      EXPECT_EQ(rptr.dword(0), read_back ? w.write_pointer() : 0xDEADBEEFu);
      for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(block.dword(i), i + 1) << "scratch " << i;
      EXPECT_EQ(block.dword(4), 0xDEADBEEFu) << "476 bit 4 is clear";
      EXPECT_EQ(f.new_faults(), 0u);
    }
}

// Pages the tables do not map: the command processor skips and counts, touching nothing.
TEST_F(ChipRigCp, EmptyGartEntriesAreFaultsNotWrites) {
  struct Case {
    const char* what;
    std::uint32_t (*card)(ChipRig&);
  } cases[] = {
      {"AGP page beyond the entered ones", [](ChipRig& r) { return std::uint32_t(r.agp().card + r.agp().bytes); }},
      {"PCI-GART page beyond the entered ones",
       [](ChipRig& r) { return std::uint32_t(r.pci_gart().card + r.pci_gart().bytes); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f;
    ChipRig& rig = Rig();
    RingWriter w = rig.setup_ring(rig.frame_buffer().part(0x100000, 0x1000), rig.frame_buffer().part(0x80000, 4));
    rig.run_cp();
    // The address is the first one past the window's entered pages. The wait must still succeed: a
    // bad address may not stall the ring.
    ASSERT_TRUE(w.submit(
        std::vector<std::uint32_t>{Command(op::kMemoryWrite, 3), hw::packet::kMemoryWriteDword, c.card(rig), 7}));
    ASSERT_TRUE(w.wait_idle());
    EXPECT_EQ(f.new_faults(), 1u);
  }
}

TEST_F(ChipRigCp, TheLineReachesTheHandlerWhileACpuPolls) {
  Fresh f;
  ChipRig& rig = Rig();
  RingWriter w = rig.setup_ring(rig.frame_buffer().part(0x100000, 0x1000), rig.frame_buffer().part(0x80000, 4));
  rig.run_cp();
  rig.write(kIntEnable, hw::reg::irq::kTimestamp);
  unsigned handled = 0;
  rig.on_interrupt([&] {
    ++handled;
    rig.write(kIntStatus, hw::reg::irq::kTimestamp);
  });
  const unsigned before = rig.interrupts();
  // The write to kContextSave at the end raises the timestamp interrupt; the fillers keep the chip
  // at work before it gets there.
  std::vector<std::uint32_t> work(400, hw::packet::kFiller);
  work.insert(work.end(), {OneRegister(kContextSave), 0});
  ASSERT_TRUE(w.submit(work));
  // Poll memory only: each round is a quantum of virtual time, and the chip catches up with it.
  for (int i = 0; i < 100 && !handled; ++i) rig.pause();
  EXPECT_EQ(handled, 1u);
  EXPECT_EQ(rig.interrupts() - before, 1u);
  EXPECT_EQ(rig.chip().peek(kIntStatus) & hw::reg::irq::kTimestamp, 0u);
}

// Nobody polls: the waiting thread blocks, the machine is quiet, and time jumps to the chip's events
// until the interrupt ends the wait, long before its time-out.
TEST_F(ChipRigCp, AQuietMachineRunsTheChipUpToTheInterruptThatEndsAWait) {
  Fresh f;
  ChipRig& rig = Rig();
  RingWriter w = rig.setup_ring(rig.frame_buffer().part(0x100000, 0x10000), rig.frame_buffer().part(0x80000, 4));
  rig.run_cp();
  rig.chip().cp().set_slow(1000);
  rig.write(kIntEnable, hw::reg::irq::kTimestamp);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  rig.on_interrupt([&] {
    rig.write(kIntStatus, hw::reg::irq::kTimestamp);
    KeSetEvent(&done, 0, FALSE);
  });
  // A realistic stream: two thousand packets (no-operation packets of 2 to 9 dwords and fillers), each
  // an event of its own.
  std::vector<std::uint32_t> work;
  for (int i = 0; i < 2000; ++i) {
    if (i % 3 == 0) {
      work.push_back(hw::packet::kFiller);
      continue;
    }
    const std::uint32_t payload = 1 + i % 8;
    work.push_back(Command(op::kNop, payload));
    work.insert(work.end(), payload, 0);
  }
  const std::uint64_t stream = work.size();
  work.insert(work.end(), {OneRegister(kContextSave), 0});
  ASSERT_TRUE(w.submit(work));
  const std::uint64_t t0 = rig.now();
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000'000;  // 1 s
  EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
  // The stream, the save's two dwords and its 64 clocks, each clock 3.08 ns x 1000.
  const double expect_ns = double(stream + 2 + 64) * 100'000.0 * 1000 / 32'500;
  // The stream is 8000 dwords, so 8066 clocks of about 3.08 microseconds are due, some 24.8 ms,
  // with 2 percent allowed either way.
  EXPECT_NEAR(double(rig.now() - t0), expect_ns, expect_ns / 50);
  // Fresh does not reset the slow-down, so it ends here for the next test on the shared rig.
  rig.chip().cp().set_slow(1);
  rig.on_interrupt(nullptr);
}

// The chip's other timed events ride on the same event source: a quiet wait ends at the vertical
// blank or when the chip's timer expires.
TEST_F(ChipRigCp, VerticalBlankAndTimerInterruptsArriveAtTheirTime) {
  ChipRig& rig = Rig();
  struct Case {
    const char* what;
    std::uint32_t bit;
    std::function<void()> arm;
    std::function<void(std::uint64_t waited)> check;
  } cases[] = {
      {"vertical blank", hw::reg::irq::kController0, [] {},
       [&](std::uint64_t) {
         // Visible lines count from 0, so the first line of the blank has the number `height`.
         EXPECT_EQ(rig.read(hw::reg::kStatus0) & 1, 1u) << "in the blank";
         EXPECT_EQ((rig.read(hw::reg::kScanLine0) >> 16) & 0xFFF, rig.chip().timing(0).height) << "at its first line";
       }},
      {"timer", hw::reg::irq::kTimer, [&] { rig.write(hw::reg::kTimer, 1000 | 0x40000000u); },
       [&](std::uint64_t waited) {
         // 1000 ticks of 256 engine clocks at 325 MHz.
         EXPECT_NEAR(double(waited), 1000.0 * 256 * 100'000 / 32'500, 300.0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh f;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    std::uint64_t at = 0;
    rig.on_interrupt([&] {
      // Taken in the handler and not after the wait, so that waking the thread does not enter the
      // measurement.
      at = rig.now();
      // Interrupts are switched off instead of acknowledged, which leaves the status bit standing
      // for the check after the wait.
      rig.write(kIntEnable, 0);
      KeSetEvent(&done, 0, FALSE);
    });
    // A bit latched since Fresh would fire as soon as it is enabled and end the wait too early.
    rig.write(kIntStatus, 0xFFFFFFFF);
    const std::uint64_t t0 = rig.now();
    c.arm();
    rig.write(kIntEnable, c.bit);
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000'000;
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout), STATUS_SUCCESS);
    EXPECT_EQ(rig.chip().peek(kIntStatus) & c.bit, c.bit);
    c.check(at - t0);
    // The handler refers to `done` and `at`, which end with this round.
    rig.on_interrupt(nullptr);
  }
}

TEST(ChipRigMicrocode, IncompleteImageLeavesTheEngineBusyUntilLoaded) {
  for (bool family50 : {false, true}) {
    SCOPED_TRACE(family50 ? "family 50" : "mode 8");
    ChipRigOptions o;
    o.family50 = family50;
    o.memory_mb = 16;
    o.agp_pages = 0;
    o.pci_gart_pages = 0;
    ChipRig rig(o);
    // Loads only part of the image. The packet submitted below must then stay unexecuted while
    // time moves on: the engine reads busy and register 2000 stays 0.
    rig.load_microcode(10);
    RingWriter w = rig.setup_ring(rig.frame_buffer().part(0x100000, 0x1000), rig.frame_buffer().part(0x80000, 4));
    rig.run_cp();
    const std::uint32_t status = family50 ? kF50EngineStatus : kEngineStatus;
    ASSERT_TRUE(w.submit(std::vector<std::uint32_t>{Registers(2000), 1}));
    rig.advance(1'000'000);
    EXPECT_EQ(rig.read(status) & kStatusBusy, kStatusBusy);
    EXPECT_EQ(rig.chip().peek(2000), 0u);
    rig.load_microcode();
    // Family 50 has to be started again after the load; the other chip takes up the waiting packet
    // by itself.
    if (family50) rig.run_cp();
    ASSERT_TRUE(w.wait_idle());
    EXPECT_EQ(rig.chip().peek(2000), 1u);
    EXPECT_EQ(rig.read(status) & kStatusBusy, 0u);
  }
}

}  // namespace
}  // namespace sim::machine::testing

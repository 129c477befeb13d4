// The chip's auxiliary interrupt sources, a chip that stops answering, and a controller turned off.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {
namespace {

using namespace reg;

class ChipIrqTest : public ::testing::Test {
 protected:
  ChipIrqTest() : chip(*FindPreset("zel-d2"), [] {
    ChipConfig c;
    c.name = "c";
    return c;
  }()) {
    chip.set_clock([this] { return now; });
    chip.set_interrupt_sink([this] { ++raised; });
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  std::uint64_t now = 1'000'000;
  int raised = 0;
  Chip chip;
};

TEST_F(ChipIrqTest, AuxiliaryTriggerHoldsItsBitUntilClearedAtTheTrigger) {
  W(kIntEnable, irq::kAux);
  W(kAuxTrigger, 0x1000000 | kAuxTriggerBit);
  EXPECT_EQ(R(kIntStatus) & irq::kAux, irq::kAux);
  EXPECT_EQ(raised, 1);
  // Writing one at the status register does not acknowledge it: the trigger still holds it.
  W(kIntStatus, irq::kAux);
  EXPECT_EQ(R(kIntStatus) & irq::kAux, irq::kAux);
  EXPECT_TRUE(chip.interrupt_pending());
  W(kAuxTrigger, R(kAuxTrigger) & ~kAuxTriggerBit);
  EXPECT_EQ(R(kIntStatus) & irq::kAux, 0u);
  EXPECT_FALSE(chip.interrupt_pending());
  EXPECT_EQ(R(kAuxTrigger), 0x1000000u);  // the trigger register's other bits are its own
  W(kAuxTrigger, kAuxTriggerBit);     // triggered again: a new edge
  EXPECT_EQ(raised, 2);
}

TEST_F(ChipIrqTest, SecondAuxiliarySourceRaisesWhenItsConditionStarts) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // register, value
    bool raised;
  };
  const Case cases[] = {
      {"enable with the gate open", {{kAuxControl, kAuxControlEnable}}, true},
      {"enable while the gate is closed", {{kAuxGate, kAuxGateClosed}, {kAuxControl, kAuxControlEnable}}, false},
      {"gate opened after enabling",
       {{kAuxGate, kAuxGateClosed}, {kAuxControl, kAuxControlEnable}, {kAuxGate, 0}},
       true},
      {"other bits of the control register", {{kAuxControl, 0x1}}, false},
      {"other bits of the gate register", {{kAuxGate, 0x1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    W(kAuxControl, 0);
    W(kAuxGate, 0);
    W(kIntStatus, 0xFFFFFFFFu);
    for (auto [r, v] : c.writes) W(r, v);
    EXPECT_EQ(R(kIntStatus) & irq::kAux2, c.raised ? irq::kAux2 : 0u);
  }
}

TEST_F(ChipIrqTest, SecondAuxiliarySourceLatchesOncePerStart) {
  W(kIntEnable, irq::kAux2);
  W(kAuxControl, kAuxControlEnable);
  EXPECT_EQ(raised, 1);
  W(kIntStatus, irq::kAux2);  // acknowledged at the status register
  EXPECT_FALSE(chip.interrupt_pending());
  W(kAuxControl, kAuxControlEnable | 0x4000000);  // still armed: no new start
  EXPECT_EQ(R(kIntStatus) & irq::kAux2, 0u);
  W(kAuxGate, kAuxGateClosed);  // disarmed ...
  W(kAuxGate, 0);               // ... and armed again
  EXPECT_EQ(R(kIntStatus) & irq::kAux2, irq::kAux2);
  EXPECT_EQ(raised, 2);
}

TEST_F(ChipIrqTest, ADeadChipReadsAllOnesLosesWritesAndGlitchesTheLineOnce) {
  W(kScratch4, 0x1234);
  W(kIntEnable, irq::kTimestamp);
  chip.set_dead(true);
  EXPECT_EQ(raised, 1);
  chip.set_dead(true);
  EXPECT_EQ(raised, 1);
  for (std::uint32_t r : {kScratch4, kIntStatus, kIntEnable, 128u, kChipId}) EXPECT_EQ(R(r), 0xFFFFFFFFu) << r;
  EXPECT_EQ(chip.mmio_read(kScratch4 * 4, 2), 0xFFFFu);
  EXPECT_EQ(chip.io_read(4, 4), 0xFFFFFFFFu);
  W(kScratch4, 0x5678);
  chip.raise_status(irq::kTimestamp);  // its own line stays low
  EXPECT_FALSE(chip.interrupt_pending());
  EXPECT_EQ(raised, 1);
  chip.set_dead(false);
  EXPECT_EQ(R(kScratch4), 0x1234u);  // the write was lost
  EXPECT_TRUE(chip.interrupt_pending());
}

TEST_F(ChipIrqTest, AControllerTurnedOffStopsCountingFramesAndBlanks) {
  const std::uint64_t frame = chip.timing(0).frame_ns;
  W(kGenCntl0, kGenDisplayEnable);
  W(kIntEnable, irq::kController0);
  now += 3 * frame;
  const std::uint32_t running = R(kFrameCount0);
  EXPECT_GE(running, 2u);
  EXPECT_EQ(R(kIntStatus) & irq::kController0, irq::kController0);
  W(kIntStatus, irq::kController0);

  W(kGenCntl0, 0);
  const std::uint32_t stopped = R(kFrameCount0);
  now += 10 * frame;
  EXPECT_EQ(R(kFrameCount0), stopped);
  EXPECT_EQ(R(kIntStatus) & irq::kController0, 0u);
  EXPECT_EQ(chip.next_event_ns(), UINT64_MAX);  // no vertical blank to wait for

  W(kGenCntl0, kGenDisplayEnable);
  now += frame;
  EXPECT_EQ(R(kFrameCount0), stopped + 1);
  EXPECT_EQ(R(kIntStatus) & irq::kController0, irq::kController0);
}

// Controller 0's blank raises the display's vertical sync beside its own bit, controller 1's only its
// own; enabling either bit of controller 0 alone is enough for the blank to be awaited and to raise the line.
TEST_F(ChipIrqTest, EachControllersBlankRaisesItsOwnStatusBits) {
  struct Case {
    const char* what;
    std::uint32_t enable;
    std::uint32_t raisedBits;  // status bits the next blanks leave set
  } cases[] = {
      {"display sync alone", irq::kDisplaySync, irq::kDisplaySync | irq::kController0},
      {"controller 0 alone", irq::kController0, irq::kDisplaySync | irq::kController0},
      {"controller 1", irq::kController1, irq::kController1},
  };
  const std::uint32_t all = irq::kDisplaySync | irq::kController0 | irq::kController1;
  W(kGenCntl0, kGenDisplayEnable);
  for (const Case& c : cases) {
    W(kIntEnable, 0);
    now += 4 * std::max(chip.timing(0).frame_ns, chip.timing(1).frame_ns);
    W(kIntStatus, all);
    ASSERT_EQ(R(kIntStatus) & all, 0u) << c.what;
    const int before = raised;
    W(kIntEnable, c.enable);
    EXPECT_NE(chip.next_event_ns(), UINT64_MAX) << c.what << ": a blank is awaited";
    now = chip.next_event_ns();
    EXPECT_EQ(R(kIntStatus) & c.raisedBits, c.raisedBits) << c.what;
    EXPECT_GT(raised, before) << c.what << ": the line went up";
    EXPECT_TRUE(chip.interrupt_pending()) << c.what;
  }
}

TEST_F(ChipIrqTest, AtPowerOnTheControllersRunAsTheBiosLeftThem) {
  const std::uint64_t frame = chip.timing(1).frame_ns;
  const std::uint32_t first = R(kFrameCount0 + kControllerStride);
  now += 2 * frame;
  EXPECT_EQ(R(kFrameCount0 + kControllerStride), first + 2);
}

// The kernel runs the chip and takes the next event it answers: a run that raised nothing answers the
// timer still pending; a run whose interrupt service arms the timer again answers the new time (what
// the service did after the run counts).
TEST_F(ChipIrqTest, ARunAnswersTheNextEventAfterTheInterruptService) {
  const std::uint64_t tick = 256ull * 1'000'000'000ull / (std::uint64_t(chip.preset().engine_clock) * 10'000);
  int services = 0;
  chip.set_interrupt_sink([&] {
    ++services;
    W(kIntStatus, irq::kTimer);
    W(kTimer, 0x40000000u | 20);
  });
  W(kIntEnable, irq::kTimer);
  W(kTimer, 0x40000000u | 10);
  const std::uint64_t due = chip.next_event_ns();
  EXPECT_EQ(due, now + 10 * tick);
  now = due - 1;
  EXPECT_EQ(chip.run_until_next(now), due);
  EXPECT_EQ(services, 0);
  now = due;
  EXPECT_EQ(chip.run_until_next(now), due + 20 * tick);
  EXPECT_EQ(services, 1);
  EXPECT_EQ(chip.next_event_ns(), due + 20 * tick);
}

}  // namespace
}  // namespace sim::hw

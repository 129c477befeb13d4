// The interrupt path on a booted machine: the chip raises its line, the video port calls the
// miniport's interrupt routine, and what a client waits for happens (the display layer is the tests'
// double; the interrupt layer of the multimedia library is kept out, so the miniport serves its own
// sources).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hw/chip.h"
#include "hw/registers.h"
#include "mp_core.h"
#include "mp_interrupts.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

class BootedInterrupts : public ::testing::Test {
 protected:
  BootedInterrupts() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    rig.boards.push_back(mp_test::Board("zel-s1", 1, 0, true));
    booted = std::make_unique<mp_test::Rig>(rig);
    port = booted->port.get();
  }
  ~BootedInterrupts() override {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
  }
  sim::hw::Chip& Chip() { return booted->machine->pc().chip(0); }
  // Finds and initializes the adapter with the miniport serving its own sources.
  PHW_DEVICE_EXTENSION Start() {
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    if (!adapter || adapter->find_status() != NO_ERROR) return nullptr;
    auto* ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
    ext->FeatureFlags.ulDisable3 |= MPF3_DISABLE_IRQMGR;
    if (!port->initialize(adapter)) return nullptr;
    return ext;
  }

  sim::hw::RigDesc rig;
  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  Adapter* adapter = nullptr;
};

struct InterruptsChipEngineEvent {
  InterruptsChipEngineEvent() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    record.pKEvent = &event;
  }
  bool set() { return KeReadStateEvent(&event) != 0; }
  KEVENT event;
  VIDEO_PORT_EVENT record{};
};

// A waiter for a time stamp sleeps until the chip raises status bit 30 with the stamp written; every
// rise is acknowledged at the chip whether or not it wakes anyone.
TEST_F(BootedInterrupts, TimeStampWaiterWakesWhenTheChipRaisesItsBit) {
  PHW_DEVICE_EXTENSION ext = Start();
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_TIMESTAMP_INTERRUPT);
  namespace reg = sim::hw::reg;
  EXPECT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kTimestamp, reg::irq::kTimestamp);

  InterruptsChipEngineEvent waiter;
  ULONGLONG written[2] = {0, 0};
  MP_TIMESTAMP_WAIT_REQUEST w{MP_TIMESTAMP_WAIT_REQUEST_SIZE, &waiter.record, 7, MP_IRQ_TIMESTAMP, &written[0],
                              &written[1]};
  MP_TIMESTAMP_WAIT_REPLY reply{MP_TIMESTAMP_WAIT_REPLY_SIZE, nullptr, nullptr};
  ULONG returned = 0;
  ASSERT_EQ(port->device_io_control(adapter, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &w, sizeof w, &reply, sizeof reply,
                                    &returned),
            NO_ERROR);
  ASSERT_NE(reply.pullAwaitedStamp1, nullptr);
  *reply.pullAwaitedStamp1 = 100;
  *reply.pullAwaitedStamp2 = 200;

  struct Step {
    const char* what;
    ULONGLONG stamp1, stamp2;
    bool woken;
  } steps[] = {
      {"neither stamp there yet", 99, 150, false},
      {"the first stamp reaches its value", 100, 150, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    written[0] = s.stamp1, written[1] = s.stamp2;
    Chip().raise_status(reg::irq::kTimestamp);
    KeFlushQueuedDpcs();
    EXPECT_EQ(waiter.set(), s.woken);
    EXPECT_EQ(Chip().peek(reg::kIntStatus) & reg::irq::kTimestamp, 0u) << "acknowledged";
    EXPECT_FALSE(Chip().interrupt_pending());
  }
}

// The timer interrupt re-arms itself with the same period each time it is served, so it keeps firing
// at that period for as long as it is enabled.
TEST_F(BootedInterrupts, TimerKeepsItsPeriod) {
  PHW_DEVICE_EXTENSION ext = Start();
  ASSERT_NE(ext, nullptr);
  namespace reg = sim::hw::reg;
  sim::hw::Chip& chip = Chip();
  constexpr ULONG kTicks = 1000;  // 256 engine cycles each
  const std::uint64_t period = std::uint64_t(kTicks) * 256 * 1'000'000'000ull / (chip.preset().engine_clock * 10'000ull);
  ext->FeatureFlags.ulDisable1 &= ~MPF1_DISABLE_TIMER_INTERRUPT;
  ext->ulTimerPeriod = kTicks;
  ASSERT_TRUE(bMPEnableTimerInterrupt(ext));
  EXPECT_EQ(chip.peek(reg::kIntEnable) & reg::irq::kTimer, reg::irq::kTimer);
  chip.clear_access_log();
  vMPArmTimerInterrupt(ext);

  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>((period * 7 / 2) / 100);  // three and a half periods
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();

  std::vector<std::uint64_t> armed;
  for (const sim::hw::RegisterAccess& x : chip.access_log()) {
    if (!x.write || x.index != reg::kTimer) continue;
    EXPECT_EQ(x.value, kTicks | 0x40000000u);
    armed.push_back(x.time_ns);
  }
  ASSERT_EQ(armed.size(), 4u) << "armed once, re-armed after each of three periods";
  for (std::size_t i = 1; i < armed.size(); ++i) {
    EXPECT_GE(armed[i] - armed[i - 1], period);
    EXPECT_LT(armed[i] - armed[i - 1], period + period / 10) << "served when it fired";
  }
  EXPECT_EQ(chip.peek(reg::kIntStatus) & reg::irq::kTimer, 0u) << "acknowledged";

  ASSERT_TRUE(bMPDisableTimerInterrupt(ext));
  EXPECT_EQ(chip.peek(reg::kIntEnable) & reg::irq::kTimer, 0u);
}

// A chip that stops answering reads all ones: its interrupt routine claims nothing, wakes nobody and
// re-arms nothing, whether or not the interrupt layer is in the path.
TEST_F(BootedInterrupts, ADeadChipClaimsNothing) {
  PHW_DEVICE_EXTENSION ext = Start();
  ASSERT_NE(ext, nullptr);
  namespace reg = sim::hw::reg;
  InterruptsChipEngineEvent waiter;
  ULONGLONG written[2] = {0, 0};
  MP_TIMESTAMP_WAIT_REQUEST w{MP_TIMESTAMP_WAIT_REQUEST_SIZE, &waiter.record, 7, MP_IRQ_TIMESTAMP, &written[0],
                              &written[1]};
  MP_TIMESTAMP_WAIT_REPLY reply{MP_TIMESTAMP_WAIT_REPLY_SIZE, nullptr, nullptr};
  ASSERT_EQ(port->device_io_control(adapter, IOCTL_MP_REGISTER_TIMESTAMP_WAIT, &w, sizeof w, &reply, sizeof reply,
                                    nullptr),
            NO_ERROR);
  *reply.pullAwaitedStamp1 = 0;  // any stamp would wake it
  *reply.pullAwaitedStamp2 = 0;

  Chip().clear_access_log();
  Chip().set_dead(true);  // the line glitches once: the port calls the interrupt routine
  KeFlushQueuedDpcs();
  EXPECT_FALSE(waiter.set());
  EXPECT_FALSE(MPInterrupt(ext));
  for (const sim::hw::RegisterAccess& x : Chip().access_log()) EXPECT_FALSE(x.write) << "register " << x.index;
  Chip().set_dead(false);
  EXPECT_EQ(Chip().peek(reg::kTimer), 0u) << "the timer was not re-armed";
}

}  // namespace

// The interrupt path of the whole miniport on the default rig: the chip raises its line, the video
// port calls the miniport's interrupt routine, the multimedia library's interrupt layer serves the
// status groups and calls back the miniport's clients, and what a client waits for happens.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "hw/chip.h"
#include "hw/registers.h"
#include "mp_core.h"
#include "mp_interrupts.h"
#include "tests/mp_booted_rig.h"
#include "win/mm.h"

namespace {

namespace reg = sim::hw::reg;
using Booted = mp_test::BootedRig;

struct EngineEvent {
  EngineEvent() {
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    record.pKEvent = &event;
  }
  bool set() { return KeReadStateEvent(&event) != 0; }
  void reset() { KeClearEvent(&event); }
  KEVENT event;
  VIDEO_PORT_EVENT record{};
};

void Wait(std::uint64_t ns) {
  LARGE_INTEGER interval;
  interval.QuadPart = -static_cast<LONGLONG>(ns / 100 + 1);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();
}

class InterruptsRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Booted; }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  static PHW_DEVICE_EXTENSION Extension(sim::nt::vp::Adapter* a) {
    return static_cast<PHW_DEVICE_EXTENSION>(a->extension());
  }
  // The first function of board0's chip (the one with the flat panel), served through the layer.
  void SetUp() override {
    ASSERT_EQ(rig->entry, STATUS_SUCCESS);
    for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
      PHW_DEVICE_EXTENSION e = Extension(a);
      if (e && !(e->aulCaps[1] & MP_CAP1_SECOND_FUNCTION) && a->function().location.bus == 1) {
        adapter = a;
        ext = e;
        break;
      }
    }
    ASSERT_NE(ext, nullptr);
    ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS) << "the layer serves this adapter";
    ASSERT_NE(ext->pMmInterruptContext, nullptr);
  }
  sim::hw::Chip& Chip() { return rig->machine.pc().chip(0); }
  ULONG Client(ULONG code, ULONG kind, ULONG source, ULONG flags, PVOID engineEvent) {
    MP_INTERRUPT_CLIENT_REQUEST r{kind, nullptr, source, flags, engineEvent};
    return rig->port.device_io_control(adapter, code, &r, sizeof r, nullptr, 0, nullptr);
  }

  static Booted* rig;
  sim::nt::vp::Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
};
Booted* InterruptsRig::rig = nullptr;

// A client of the first controller has its engine event set at every vertical blank of that
// controller and at no other time; once it leaves, blanks set nothing and the source is off again.
TEST_F(InterruptsRig, AControllerClientsEventIsSetAtEachVerticalBlank) {
  EngineEvent client;
  ASSERT_EQ(Client(IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 2, MP_IRQ_CONTROLLER1, 0x10, &client.record), NO_ERROR);
  EXPECT_TRUE(ext->ulStatusFlags & MP_STATUS_CONTROLLER_INTERRUPT);
  EXPECT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kController0, reg::irq::kController0);
  const std::uint64_t frame = Chip().timing(0).frame_ns;
  ASSERT_TRUE(Chip().timing(0).running());
  ASSERT_GT(frame, 0u);

  // Quarter-frame steps over three frames: the event is set exactly when a frame began since it was
  // last cleared.
  client.reset();
  ULONG frames = Chip().read_register(reg::kFrameCount0);
  unsigned blanks = 0;
  for (int step = 0; step < 12; ++step) {
    SCOPED_TRACE(step);
    Wait(frame / 4);
    const ULONG now = Chip().read_register(reg::kFrameCount0);
    EXPECT_EQ(client.set(), now != frames);
    if (now != frames) ++blanks;
    frames = now;
    client.reset();
  }
  EXPECT_GE(blanks, 2u);
  EXPECT_EQ(Chip().peek(reg::kIntStatus) & reg::irq::kController0, 0u) << "acknowledged";

  ASSERT_EQ(Client(IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT, 2, MP_IRQ_CONTROLLER1, 0x10, &client.record), NO_ERROR);
  EXPECT_FALSE(ext->ulStatusFlags & MP_STATUS_CONTROLLER_INTERRUPT);
  EXPECT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kController0, 0u);
  Wait(2 * frame);
  EXPECT_FALSE(client.set());
}

// With the hot-plug client registered, pulling the flat panel's cable raises the hot-plug bit: its
// polarity turns round (so plugging it back in raises it again) and the port is asked for the children
// once more; the same happens when it comes back.
TEST_F(InterruptsRig, UnpluggingAMonitorTurnsThePolarityAndAsksForTheChildrenAgain) {
  constexpr std::uint32_t kHotplugReg = 161, kPolarity = 0x200;
  // The flat panel's hot-plug detection is off by default; the adapter runs as with it on.
  ASSERT_EQ(Client(IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 2, MP_IRQ_HOTPLUG1, 0x10, nullptr), ERROR_INVALID_PARAMETER);
  ext->FeatureFlags.ulDisable2 &= ~MPF2_DISABLE_HOTPLUG_DFP;
  ASSERT_EQ(Client(IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 2, MP_IRQ_HOTPLUG1, 0x10, nullptr), NO_ERROR);
  EXPECT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kHotplug1, reg::irq::kHotplug1);
  KeFlushQueuedDpcs();
  const unsigned asked = adapter->enumerations();
  const std::uint32_t polarity = Chip().peek(kHotplugReg) & kPolarity;
  EXPECT_FALSE(Chip().interrupt_pending()) << "armed for the change, not the present state";

  struct Step {
    const char* what;
    bool connected;
  } steps[] = {{"unplugged", false}, {"plugged in again", true}};
  unsigned n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    ++n;
    Chip().set_monitor_connected(sim::hw::Output::Dfp, s.connected);
    Wait(1000);
    EXPECT_EQ(adapter->enumerations(), asked + n);
    EXPECT_EQ(Chip().peek(kHotplugReg) & kPolarity, n % 2 ? polarity ^ kPolarity : polarity);
    EXPECT_EQ(Chip().peek(reg::kIntStatus) & reg::irq::kHotplug1, 0u) << "acknowledged";
    EXPECT_FALSE(Chip().interrupt_pending());
  }
  EXPECT_TRUE(bMPUnregisterInterruptClient(ext, MP_IRQ_HOTPLUG1));
  ext->FeatureFlags.ulDisable2 |= MPF2_DISABLE_HOTPLUG_DFP;
}

// The auxiliary sources the chip raises (register 788; register 100 with 102's gate open) reach the
// layer, which acknowledges each where it is held; each raise is served once.
TEST_F(InterruptsRig, TheAuxiliarySourcesAreServedAndAcknowledgedAtTheChip) {
  struct Source {
    const char* what;
    ULONG id;
    bool present;
    std::function<void()> raise;
    std::uint32_t status_bit;
  } sources[] = {
      {"788", MP_IRQ_AUX1, (ext->aulCaps[4] & 0x400000) != 0,
       [&] { Chip().write_register(reg::kAuxTrigger, Chip().peek(reg::kAuxTrigger) | reg::kAuxTriggerBit); },
       reg::irq::kAux},
      {"100 with 102 open", MP_IRQ_AUX2, true,
       [&] {
         Chip().write_register(reg::kAuxGate, Chip().peek(reg::kAuxGate) & ~reg::kAuxGateClosed);
         Chip().write_register(reg::kAuxControl, Chip().peek(reg::kAuxControl) | reg::kAuxControlEnable);
       },
       reg::irq::kAux2},
  };
  for (const Source& s : sources) {
    SCOPED_TRACE(s.what);
    if (!s.present) {
      EXPECT_EQ(Client(IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 2, s.id, 0x10, nullptr), ERROR_INVALID_PARAMETER);
      continue;
    }
    ASSERT_EQ(Client(IOCTL_MP_REGISTER_INTERRUPT_CLIENT, 2, s.id, 0x10, nullptr), NO_ERROR);
    EXPECT_EQ(Chip().peek(reg::kIntEnable) & s.status_bit, s.status_bit);
    s.raise();
    Wait(1000);
    EXPECT_EQ(Chip().peek(reg::kIntStatus) & s.status_bit, 0u) << "acknowledged";
    EXPECT_EQ(Chip().peek(reg::kAuxTrigger) & reg::kAuxTriggerBit, 0u);
    EXPECT_FALSE(Chip().interrupt_pending());
    EXPECT_TRUE(bMPUnregisterInterruptClient(ext, s.id));
  }
}

// The alternative time stamp's acknowledgement writes its own status bit alone: the status register
// clears what is written to it, so a source raised beside it (here the third time stamp, which nothing
// serves) stays pending for whoever serves it. The client's event is set when the chip reports the stamp.
TEST_F(InterruptsRig, TheAlternativeTimeStampIsAcknowledgedAloneAndSignalsItsClient) {
  constexpr std::uint32_t kDisplay10 = 10, kStampReported = 0x8000;
  const ULONG savedFeatures = ext->FeatureFlags.ulDisable2;
  ext->FeatureFlags.ulDisable2 &= ~MPF2_DISABLE_SW_INTERRUPT;
  EngineEvent client;
  // From XP on the handle is the engine event itself.
  MP_INTERRUPT_CLIENT_REQUEST r{2, &client.record, MP_IRQ_TIMESTAMP2, 0x10, nullptr};
  ASSERT_EQ(rig->port.device_io_control(adapter, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, &r, sizeof r, nullptr, 0, nullptr),
            NO_ERROR);
  EXPECT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kTimestamp2, reg::irq::kTimestamp2);
  ASSERT_EQ(Chip().peek(reg::kIntEnable) & reg::irq::kTimestamp3, 0u) << "nothing serves the third stamp";

  Chip().write_register(kDisplay10, Chip().peek(kDisplay10) | kStampReported);
  Chip().raise_status(reg::irq::kTimestamp2 | reg::irq::kTimestamp3);
  Wait(1000);
  EXPECT_EQ(Chip().peek(reg::kIntStatus) & reg::irq::kTimestamp2, 0u) << "acknowledged";
  EXPECT_EQ(Chip().peek(reg::kIntStatus) & reg::irq::kTimestamp3, reg::irq::kTimestamp3) << "still pending";
  EXPECT_TRUE(client.set());
  EXPECT_EQ(Chip().peek(kDisplay10) & kStampReported, 0u) << "the report is taken";

  Chip().write_register(reg::kIntStatus, reg::irq::kTimestamp3);
  EXPECT_TRUE(bMPUnregisterInterruptClient(ext, MP_IRQ_TIMESTAMP2));
  ext->FeatureFlags.ulDisable2 = savedFeatures;
}

// With the timer served through the layer, each period's keep-alive starts one 4-byte transfer of the
// copy engine from the command ring's start to the register aperture + 0xF00, and the timer is armed
// again with the same period.
TEST_F(InterruptsRig, TheTimersKeepAliveCopiesTheRingsFirstDwordEachPeriod) {
  ASSERT_NE(ext->pShared, nullptr);
  // No display driver runs here: a ring of the test's stands where the driver's would.
  PHYSICAL_ADDRESS below4g;
  below4g.QuadPart = 0xFFFFFFFF;
  auto* ringPage = static_cast<ULONG*>(MmAllocateContiguousMemory(4096, below4g));
  ASSERT_NE(ringPage, nullptr);
  ringPage[0] = 0xC0DE1234;
  ASSERT_EQ(ext->pShared->Driver.pvRing, nullptr);
  ext->pShared->Driver.pvRing = ringPage;
  sim::hw::Chip& chip = Chip();
  constexpr ULONG kTicks = 1000;  // 256 engine cycles each
  const std::uint64_t period = std::uint64_t(kTicks) * 256 * 1'000'000'000ull / (chip.preset().engine_clock * 10'000ull);
  ext->FeatureFlags.ulDisable1 &= ~MPF1_DISABLE_TIMER_INTERRUPT;
  ext->ulTimerPeriod = kTicks;
  ASSERT_TRUE(bMPEnableTimerInterrupt(ext));
  EXPECT_EQ(chip.peek(reg::kIntEnable) & reg::irq::kTimer, reg::irq::kTimer);
  chip.clear_copy_log();
  vMPArmTimerInterrupt(ext);
  Wait(period * 7 / 2);

  const std::uint32_t ring = static_cast<std::uint32_t>(ullMPGetPhysicalAddress(ext, ext->pShared->Driver.pvRing));
  const std::uint32_t target = static_cast<std::uint32_t>(ext->aullPhysical[MP_RANGE_REGISTERS] + 0xF00);
  std::vector<std::uint64_t> at;
  for (const sim::hw::Chip::CopyTransfer& t : chip.copy_log()) {
    if (t.dest != target) continue;
    EXPECT_EQ(t.source, ring);
    EXPECT_EQ(t.length, 4u);
    EXPECT_FALSE(t.written) << "the register aperture takes no bus-master write";
    at.push_back(t.time_ns);
  }
  ASSERT_EQ(at.size(), 3u) << "one transfer for each of three periods";
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], period);
    EXPECT_LT(at[i] - at[i - 1], period + period / 10);
  }
  EXPECT_EQ(chip.read_register(reg::kCopySource), ring);

  ASSERT_TRUE(bMPDisableTimerInterrupt(ext));
  EXPECT_EQ(chip.peek(reg::kIntEnable) & reg::irq::kTimer, 0u);
  ext->FeatureFlags.ulDisable1 |= MPF1_DISABLE_TIMER_INTERRUPT;
  ext->pShared->Driver.pvRing = nullptr;
  MmFreeContiguousMemory(ringPage);
}

}  // namespace

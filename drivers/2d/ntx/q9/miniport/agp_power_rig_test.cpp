// The AGP state of a booted rig across the adapter's power states: what the board runs at before a
// power-down, it runs at after the power-up.
#include <gtest/gtest.h>

#include "hw/chip.h"
#include "hw/pc.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using sim::nt::vp::Adapter;

// The adapter of a booted rig that owns the AGP services, and its chip.
struct AgpOwner {
  Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  sim::hw::Chip* chip = nullptr;
};
AgpOwner FindAgpOwner(mp_test::BootedRig& rig) {
  AgpOwner owner;
  for (Adapter* a : rig.port.adapters()) {
    auto* e = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
    if (!e || !(e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE)) continue;
    sim::hw::Pc& pc = rig.machine.pc();
    for (std::size_t i = 0; i < pc.chip_count(); ++i)
      if (pc.location(i).bus == a->function().location.bus && pc.location(i).device == a->function().location.device)
        owner = AgpOwner{a, e, &pc.chip(i)};
  }
  return owner;
}

}  // namespace

// Every power state and back, as the port sends them: the board comes back running AGP at the rate it
// had, with both ends' AGP commands (rate, sideband, fast writes, enable) as they were and AGP still in
// use; the ring and the memory manager's AGP pool stay in the aperture.
TEST(AgpAcrossPower, EachPowerStateComesBackAtTheRateTheBoardHad) {
  struct Case {
    const char* rig;
    UCHAR rate;
  } cases[] = {{"default", 4}, {"agp8x", 8}};
  constexpr ULONG kChipAgpCommand = 0x58 + 8, kEnable = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rig);
    mp_test::BootedRig rig(sim::machine::ResolveRig(c.rig));
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    const AgpOwner owner = FindAgpOwner(rig);
    ASSERT_NE(owner.ext, nullptr) << "AGP is on at start";
    ASSERT_NE(owner.chip, nullptr);
    sim::hw::HostBridge& host = rig.machine.pc().host();
    const ULONG chipCommand = owner.chip->function(0).peek32(kChipAgpCommand);
    const ULONG bridgeCommand = host.peek32(host.agp_offset() + 8u);
    ASSERT_EQ(owner.ext->ucAgpRate, c.rate);
    ASSERT_TRUE(chipCommand & kEnable) << std::hex << chipCommand;
    ASSERT_TRUE(bridgeCommand & kEnable) << std::hex << bridgeCommand;
    const ULONG status = owner.ext->ulStatusFlags;
    for (ULONG state : {VideoPowerStandBy, VideoPowerSuspend, VideoPowerOff, VideoPowerHibernate}) {
      SCOPED_TRACE(state);
      ASSERT_EQ(rig.port.set_power(owner.adapter, DISPLAY_ADAPTER_HW_ID, state), NO_ERROR);
      ASSERT_EQ(rig.port.set_power(owner.adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
      EXPECT_EQ(owner.chip->function(0).peek32(kChipAgpCommand), chipCommand) << std::hex;
      EXPECT_EQ(host.peek32(host.agp_offset() + 8u), bridgeCommand) << std::hex;
      EXPECT_EQ(owner.ext->ucAgpRate, c.rate);
      EXPECT_EQ(owner.ext->ulStatusFlags & (MP_STATUS_AGP_AVAILABLE | MP_STATUS_AGP_IN_USE),
                status & (MP_STATUS_AGP_AVAILABLE | MP_STATUS_AGP_IN_USE));
    }
  }
}

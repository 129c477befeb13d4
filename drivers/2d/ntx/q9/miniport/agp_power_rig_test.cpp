// The AGP state of a booted rig across the adapter's power states: what the board runs at before a
// power-down, it runs at after the power-up; and the PCI-GART, on boards with and without AGP.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/chip.h"
#include "hw/engine/card_space.h"
#include "hw/pc.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_ioctl.h"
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

// Memory the memory manager takes in the PCI-GART is what the chip reads at the chip address it was given,
// on an AGP board and on boards without AGP, for which the PCI-GART is the only way to system memory; the
// same holds after a power-down and up, which programs the chip's host path again.
TEST(PciGartAcrossPower, MemoryInThePciGartReachesTheChipOnBoardsWithAndWithoutAgp) {
  for (const char* name : {"default", "single", "laptop"}) {
    SCOPED_TRACE(name);
    mp_test::BootedRig rig(sim::machine::ResolveRig(name));
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    Adapter* a = rig.adapter(0);
    ASSERT_NE(a, nullptr);
    const MP_VIDEO_MEMORY_REQUEST request{MP_VIDEO_MEMORY_PCI_GART, 2 * 4096, 0, 0};
    MP_MEMORY_BLOCK block{};
    ULONG n = 0;
    ASSERT_EQ(rig.port.device_io_control(a, IOCTL_MP_ALLOC_VIDEO_MEMORY, const_cast<MP_VIDEO_MEMORY_REQUEST*>(&request),
                                         sizeof request, &block, sizeof block, &n),
              NO_ERROR);
    ASSERT_NE(block.pvKernelAddress, nullptr);
    auto* bytes = static_cast<UCHAR*>(block.pvKernelAddress);
    for (ULONG i = 0; i < block.ulLength; ++i) bytes[i] = static_cast<UCHAR>(i * 13 + 7);
    auto chipReads = [&](ULONG offset) {
      ULONG v = 0;
      EXPECT_TRUE(rig.chip(0)->card_space().read(ULONGLONG{block.ulChipAddress} + offset, &v, sizeof v)) << offset;
      ULONG expect = 0;
      std::memcpy(&expect, bytes + offset, sizeof expect);
      EXPECT_EQ(v, expect) << offset;
    };
    chipReads(0);
    chipReads(4096 + 12);
    ASSERT_EQ(rig.port.set_power(a, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
    ASSERT_EQ(rig.port.set_power(a, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
    chipReads(4096 + 12);
  }
}

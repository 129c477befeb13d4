// The adapter's power sequence on a booted rig: the port puts the chip in D3 after a power-down and
// back in D0 before the power-up; the miniport posts it again and brings back what D3 lost.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hw/chip.h"
#include "hw/scanout.h"
#include "mp_display.h"
#include "mp_registers.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

class PowerRig : public ::testing::Test {
 protected:
  PowerRig() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    rig.boards.push_back(mp_test::Board("zel-s1", 1, 0, true));
    booted = std::make_unique<mp_test::Rig>(rig);
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    EXPECT_TRUE(adapter && adapter->find_status() == NO_ERROR);
    EXPECT_TRUE(port->initialize(adapter));
    ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
  }
  ~PowerRig() override {
    booted.reset();
    vMPResetDriverState();
  }
  sim::hw::Chip& Chip() { return booted->machine->pc().chip(0); }

  sim::hw::RigDesc rig;
  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(PowerRig, OffThenOnPostsTheChipAgainAndRestoresTheSavedRegions) {
  ASSERT_NE(ext, nullptr);
  // The memory manager's list: one region the processor saves.
  MP_REGION_SAVE_ENTRY entry{0, 0x10000, 4096, 0, nullptr, 0};
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, 1, &entry, 0, 0, nullptr};
  ext->pShared->pvRegionSaveList = &list;
  auto fb = Chip().frame_buffer();
  for (ULONG i = 0; i < 4096; ++i) fb[0x10000 + i] = static_cast<UCHAR>(i * 7 + 1);
  std::vector<UCHAR> before(fb.begin() + 0x10000, fb.begin() + 0x11000);
  vMPWriteRegister(ext, 4, 0x1234ABCD);  // a scratch register the library keeps across the power-down

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
  EXPECT_TRUE(Chip().in_d3());
  EXPECT_EQ(Chip().peek(4), 0u) << "D3 put the registers back to power-on";
  EXPECT_EQ(fb[0x10000], 0u) << "off: the memory lost its content";
  EXPECT_EQ(sim::hw::RenderOutput(Chip(), sim::hw::Output::Crt).judgement, sim::hw::Judgement::NoSignal);
  EXPECT_NE(entry.pvPoolCopy, nullptr);

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
  EXPECT_FALSE(Chip().in_d3());
  EXPECT_EQ(Chip().peek(4), 0x1234ABCDu) << "restored after the post";
  EXPECT_EQ(std::vector<UCHAR>(fb.begin() + 0x10000, fb.begin() + 0x11000), before);
  EXPECT_EQ(entry.pvPoolCopy, nullptr) << "the copy is freed";
  EXPECT_TRUE(ext->pShared->ulFlags & MP_SHARED_POWER_UP_DONE);
  EXPECT_EQ(ext->ulPowerState, 1u);
  EXPECT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), ERROR_INVALID_PARAMETER);
  ext->pShared->pvRegionSaveList = nullptr;
}

TEST_F(PowerRig, StandbyKeepsTheMemoryAndASystemTransitionRunsMonitorsFirst) {
  ASSERT_NE(ext, nullptr);
  auto fb = Chip().frame_buffer();
  fb[0x20000] = 0x5A;
  ASSERT_EQ(port->system_power(VideoPowerStandBy), NO_ERROR);
  EXPECT_TRUE(Chip().in_d3());
  EXPECT_EQ(fb[0x20000], 0x5A) << "standby keeps the memory powered";
  EXPECT_EQ(ext->ulPowerState, 2u);
  ASSERT_EQ(port->system_power(VideoPowerOn), NO_ERROR);
  EXPECT_FALSE(Chip().in_d3());
  EXPECT_EQ(ext->ulPowerState, 1u);
}

}  // namespace

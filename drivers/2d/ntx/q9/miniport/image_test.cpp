// "Vandrelk.sys" as the video port loads it on the default rig: its driver entry registers, the ASIC
// initialization library identifies each chip from its registers and ROM at find, and initialize posts
// the chip and starts the display layer, which gives each adapter's view its displays.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/presets.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "nt/kernel.h"
#include "nt/videoport/video_port.h"

namespace {

TEST(Image, FindsTheRigsChipsAndStartsEveryAdapter) {
  sim::machine::Machine m(sim::hw::DefaultRig());
  sim::machine::HwMachineView view(m.pc());
  sim::nt::vp::VideoPort port{view};
  view.connect(port);
  ASSERT_EQ(port.load("Vandrelk.sys", "Vandrelk"), STATUS_SUCCESS);
  EXPECT_EQ(port.accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_XP);
  port.start_all();

  // One adapter per chip function: the one-function chip and both functions of the two-function one.
  std::size_t functions = 0;
  for (std::size_t i = 0; i < m.pc().chip_count(); ++i) functions += m.pc().chip(i).function_count();
  const auto adapters = port.adapters();
  ASSERT_EQ(adapters.size(), functions);
  ULONG number = 0;
  for (auto* a : adapters) {
    EXPECT_EQ(a->function().vendor_id, sim::hw::kVendorId);
    EXPECT_NE(sim::hw::FindPresetByDeviceId(a->function().device_id), nullptr);
    EXPECT_EQ(a->find_status(), NO_ERROR) << a->number();
    EXPECT_EQ(a->initialize_result(), TRUE) << a->number();
    EXPECT_TRUE(a->started()) << a->number();
    // Each initialize numbers its adapter first, in the order the port initializes them.
    std::vector<UCHAR> v;
    ASSERT_TRUE(port.registry_get(a, u"Device", &v));
    ASSERT_EQ(v.size(), 4u);
    ULONG device = 0;
    std::memcpy(&device, v.data(), 4);
    EXPECT_EQ(device, number++);
  }
  EXPECT_TRUE(port.error_log().empty());
  view.disconnect();
}

}  // namespace

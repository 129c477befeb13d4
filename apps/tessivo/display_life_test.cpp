// The display driver's life on a booted machine with the real miniport, display layer and memory manager:
// a desktop at the first mode, a mode change, a disable and a second enable, each followed by a desktop
// that must match the engine's renderer call for call while the monitor shows the new mode.
#include <gtest/gtest.h>

#include "display_life_steps.h"
#include "display_load.h"
#include "driver_boot.h"
#include "machine/rig_library.h"

namespace {

TEST(DisplayLife, ModesChangeAndTheDisplayComesBack) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const std::vector<tessivo::ViewLoadReport> reports =
        tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
          ASSERT_EQ(displays.size(), 1u);
          sim::nt::vp::Adapter* adapter = port.adapters().front();
          tessivo_test::RunLifeCycle(m, 0, *displays[0].device, [&] {
            return port.set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff) == NO_ERROR &&
                   port.set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn) == NO_ERROR;
          });
          ran = true;
        });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].enabled);
  });
  EXPECT_TRUE(ran);
}

}  // namespace

// The 3D module on a booted machine: a board whose capability words name the 3D-module generation, the
// real miniport, memory manager and display driver, DirectDraw described and enabled as the engine does
// (which binds the module and starts its context). Stretches, blends and gradients on the primary then
// run through the module — its stretches as command buffers of the memory manager's queue run by the
// chip — and every call's pixels, read from the frame buffer the controller scans, equal the renderer's.
#include <gtest/gtest.h>

#include <vector>

#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "module3d_rig_steps.h"

namespace {

TEST(Module3DRig, StretchesBlendsAndGradientsThroughTheModuleMatchTheRenderer) {
  sim::machine::Machine m(sim::machine::ResolveRig("module3d"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      tessivo_test::RunModule3DDrawing(m, *displays[0].device);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

}  // namespace

// The 3D module on a booted machine: a board whose capability words name the 3D-module generation, the
// real miniport, memory manager and display driver, DirectDraw described and enabled as the engine does
// (which binds the module and starts its context). Stretches, blends and gradients on the primary then
// run through the module — its stretches as command buffers of the memory manager's queue run by the
// chip — and every call's pixels, read from the frame buffer the controller scans, equal the renderer's.
// The board turns its screen by shadow rotation (installation value 2); DirectDraw lives through the
// turning mode changes, so the module's shadow copies turn the desktop's pixels as the processor would.
#include <gtest/gtest.h>

#include <vector>

#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"
#include "module3d_rig_steps.h"

namespace {

// The module's board booted with its one display enabled, its screen turned by its controllers (level 1)
// or by a shadow (level 2): `run`(machine, display device, whether the board turns clockwise).
template <typename Run>
void OnModule3DRig(std::uint32_t level, Run run) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("module3d");
  ASSERT_EQ(rig.boards.size(), 1u);
  rig.boards[0].rotation_support_level = level;
  sim::machine::Machine m(rig);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    const bool clockwise = (ext->FeatureFlags.ulDisable2 & MPF2_DISABLE_TABLETPC_ROTATION) ||
                           ext->aulFindOptionsA[MP_OPT_TABLET_ROTATE_CLOCKWISE];
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      run(m, *displays[0].device, clockwise);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

TEST(Module3DRig, StretchesBlendsGradientsAndTurnedScreensThroughTheModuleMatchTheRenderer) {
  OnModule3DRig(2, [](sim::machine::Machine& m, auto& device, bool clockwise) {
    tessivo_test::RunModule3DDrawing(m, device);
    tessivo_test::RunModule3DTurnedDesktop(m, device, clockwise);
  });
}

// The module's escapes on a screen the board's controllers turn (installation value 1): a program cannot
// unload the module while DirectDraw is on, and a module bound again without a context leaves the turned
// drawing to the processor.
TEST(Module3DRig, TheModulesEscapesKeepDirectDrawAndTurnedDrawingWhole) {
  OnModule3DRig(1, [](sim::machine::Machine& m, auto& device, bool clockwise) {
    tessivo_test::RunModule3DEscapes(m, device, clockwise);
  });
}

}  // namespace

// The display driver's life on a booted machine with the real miniport, display layer and memory manager:
// a desktop at the first mode, a mode change, a disable and a second enable, each followed by a desktop
// that must match the engine's renderer call for call while the monitor shows the new mode.
#include <gtest/gtest.h>

#include <vector>

#include "display_life_steps.h"
#include "display_load.h"
#include "driver_boot.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_extension.h"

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

// The notebook's board shows two views, each on a controller of its own. Each is dropped and returned in turn, three rounds: the miniport's both-views bit stays (the driver's own notice
// bit is what a return clears), so no drop puts the board into text mode under the other view.
TEST(DisplayLife, DropsAndReturnsOfEitherViewLeaveTheOtherShowing) {
  sim::machine::Machine m(sim::machine::ResolveRig("laptop"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 2u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 2u);
      sim::gdi::DisplayDevice* const both[2] = {displays[0].device, displays[1].device};
      // The controller each view was given (the lower one of its mask).
      const ULONG masks[2] = {ext->pShared->aulViewControllers[0], ext->pShared->aulViewControllers[1]};
      tessivo_test::RunTwoViewDropRounds(
          m, 0, both, 3, [&](unsigned v) { return (masks[v] & 1) ? 0u : 1u; },
          [&] { return (ext->pShared->ulFlags & MP_SHARED_BOTH_VIEWS_SET) != 0; });
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// The notebook's two views: a mode change of the first leaves the second view's pointer showing, also when
// that pointer's image is the first of the chip's cursor images.
TEST(DisplayLife, AModeChangeOfOneViewLeavesTheOtherViewsPointer) {
  sim::machine::Machine m(sim::machine::ResolveRig("laptop"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 2u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 2u);
      sim::gdi::DisplayDevice* const both[2] = {displays[0].device, displays[1].device};
      const ULONG masks[2] = {ext->pShared->aulViewControllers[0], ext->pShared->aulViewControllers[1]};
      tessivo_test::RunTwoViewModeChange(m, 0, both, [&](unsigned v) { return (masks[v] & 1) ? 0u : 1u; });
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// A board with one view: its drop hands the first controller back to the VGA text screen.
TEST(DisplayLife, ADropOfTheOnlyViewReturnsToTextMode) {
  sim::machine::Machine m(sim::machine::ResolveRig("single"));
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      tessivo_test::RunTextModeDrop(m, 0, *displays[0].device);
      ran = true;
    });
  });
  EXPECT_TRUE(ran);
}

// Boots the single-board rig with the installation's rotation level and runs `run` on its one display,
// told which way the tablet turns. Its board is given the second engine generation, whose 3D engine turns
// pixels and draws stretches and blends, and the extra capability word 2 bits `caps2`.
template <typename Run>
void RunTurnedOnBootedRig(std::uint32_t level, Run run, std::uint32_t caps2 = 0) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("single");
  ASSERT_FALSE(rig.boards.empty());
  rig.boards[0].rotation_support_level = level;
  rig.boards[0].set_caps[4] |= 0x1000000;
  rig.boards[0].set_caps[2] |= caps2;
  sim::machine::Machine m(rig);
  bool ran = false;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    ASSERT_EQ(views.size(), 1u);
    const auto* ext = static_cast<const HW_DEVICE_EXTENSION*>(port.adapters().front()->extension());
    ASSERT_EQ(ext->aulFindOptionsA[MP_OPT_ROTATION_SUPPORT_LEVEL], level);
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

// A turned screen on the booted machine with controller rotation, picked by the rig's installation value:
// the driver stores the upright desktop turned and every call's pixels, read where the controller shows
// them, equal the renderer's upright picture.
TEST(DisplayLife, TurnedScreensShowTheUprightDesktopTurned) {
  RunTurnedOnBootedRig(1, [](sim::machine::Machine& m, auto& device, bool clockwise) {
    tessivo_test::RunTurnedScreens(m, 0, device, clockwise);
  });
}

// The controllers turn the screen a quarter: a tall bitmap is stored with its height as its rows, which the
// driver takes only while those rows stay within the chip's pitch.
TEST(DisplayLife, TallBitmapsOnATurnedScreenAreTakenOnlyWhenTheirTurnedRowsFit) {
  RunTurnedOnBootedRig(1, [](sim::machine::Machine&, auto& device, bool) {
    tessivo_test::RunTallBitmapsOnTurnedScreen(device);
  });
}

// Shadow rotation on the booted machine (installation value 2): the engine draws the upright primary, the
// update worker started through the miniport turns it into the surface the controller shows.
TEST(DisplayLife, ShadowTurnedScreensShowTheUprightDesktopTurned) {
  RunTurnedOnBootedRig(2, [](sim::machine::Machine& m, auto& device, bool clockwise) {
    tessivo_test::RunShadowTurnedScreens(m, 0, device, clockwise);
  });
}

// A program's event registrations on a shadow-turned screen leave the update worker its interrupts: after
// the display's drop and return the worker shows the desktop again.
TEST(DisplayLife, AProgramsEventsLeaveTheWorkerItsInterruptsAcrossADrop) {
  RunTurnedOnBootedRig(2, [](sim::machine::Machine& m, auto& device, bool clockwise) {
    tessivo_test::RunProgramEventsThenDrop(m, 0, device, clockwise);
  });
}

// The same on a board whose controllers could turn the picture themselves (capability word 2 bit 11): with
// shadow rotation chosen, the driver's own rotation routines still turn the desktop into the shown shadow.
TEST(DisplayLife, ShadowTurnedScreensShowTheDesktopOnABoardWhoseControllersTurn) {
  RunTurnedOnBootedRig(
      2,
      [](sim::machine::Machine& m, auto& device, bool clockwise) {
        tessivo_test::RunShadowTurnedScreens(m, 0, device, clockwise);
      },
      0x800);
}

}  // namespace

// The whole miniport (core, ASIC initialization library, controller object, display layer and display
// objects) on the default rig: every adapter starts with its view holding a display, and a mode the
// layer sets for each view through the controller and display objects lights every monitor of the rig.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <unistd.h>

#include "dal/dal_controller_config.h"
#include "dal/dal_private.h"
#include "dal/dal_set_mode.h"
#include "dal/tests/dal_request_kit.h"
#include "hw/chip.h"
#include "hw/presets.h"
#include "hw/scanout.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_gart.h"
#include "mp_ioctl.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

// The miniport's pending-setting loop (its header declares the layer's calls as the miniport sees them,
// which cannot share a unit with the layer's own headers).
extern "C" void vMPSavePendingRegistryItems(PHW_DEVICE_EXTENSION Extension);

namespace {

using Booted = mp_test::BootedRig;

class DalRig : public ::testing::Test {
 protected:
  // The machine directory keeps the registry, so a test can boot the rig again from it.
  static void SetUpTestSuite() {
    dir = std::filesystem::temp_directory_path() / ("tessivo-dal-rig-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    rig = new Booted(sim::hw::DefaultRig(), dir);
  }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
    std::filesystem::remove_all(dir);
  }
  static PHW_DEVICE_EXTENSION Extension(sim::nt::vp::Adapter* a) {
    return static_cast<PHW_DEVICE_EXTENSION>(a->extension());
  }
  // As the view's display driver does: enables the view when it is not (a two-function chip's start-up
  // leaves both views disabled). The caller holds the layer's lock.
  static void EnableView(DAL_INSTANCE* inst, ULONG view) {
    if (!(inst->aViews[view].ulFlags & DAL_VIEW_ENABLED)) {
      ASSERT_EQ(ulDALEnableView(inst, view), DAL_ENABLE_OK);
    }
  }
  // Sets the view's first mode (its default mode when it has one), then 1024x768 at 32 bpp and 60 Hz. The
  // caller holds the layer's lock.
  static void SetView1024x768(DAL_INSTANCE* inst, ULONG view) {
    DAL_VIEW& v = inst->aViews[view];
    if (v.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) {
      DAL_MODE first = v.DefaultMode;
      ASSERT_TRUE(bDALSetViewMode(inst, view, &first, 0, first.ulWidth, 1));
    }
    DAL_MODE mode{0, 1024, 768, 32, 60};
    ASSERT_TRUE(bDALSetViewMode(inst, view, &mode, 0, 1024, 1));
  }
  // Both, under the lock, for the adapter's own view.
  static void ShowView1024x768(PHW_DEVICE_EXTENSION ext) {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    ASSERT_NO_FATAL_FAILURE(EnableView(inst, ext->ulDisplayIndex));
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, ext->ulDisplayIndex));
  }
  // The rig's board that the adapter is a function of.
  static const sim::hw::BoardDesc* BoardOf(sim::nt::vp::Adapter* a) {
    for (const sim::hw::BoardDesc& b : rig->machine.pc().rig().boards)
      if (b.bus == a->function().location.bus && b.device == a->function().location.device) return &b;
    return nullptr;
  }
  // The first function of the rig's two-function chip (its view 0), or null.
  static sim::nt::vp::Adapter* FirstViewOfTwoFunctionChip() {
    for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
      PHW_DEVICE_EXTENSION ext = Extension(a);
      if (ext->pPartner && ext->pPartner != ext && ext->ulDisplayIndex == 0) return a;
    }
    return nullptr;
  }
  // The first connected display of the type, or DAL_NO_DISPLAY.
  static ULONG ConnectedDisplayOfType(const DAL_INSTANCE* inst, ULONG type) {
    for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
      if ((ulDALDisplayType(&inst->aDisplays[i]) & type) && (inst->ulConnected & (1u << i))) return i;
    return DAL_NO_DISPLAY;
  }
  // A picture of the size, borders of the timing included (at most 16 pixels either way).
  static bool ShowsPictureOf(const sim::hw::Image& image, ULONG width, ULONG height) {
    return image.judgement == sim::hw::Judgement::Picture && image.width >= width && image.width <= width + 16 &&
           image.height >= height && image.height <= height + 16;
  }
  static Booted* rig;
  static std::filesystem::path dir;
};
Booted* DalRig::rig = nullptr;
std::filesystem::path DalRig::dir;

TEST_F(DalRig, EveryAdapterStartsWithItsViewHoldingADisplay) {
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  const auto adapters = rig->port.adapters();
  ASSERT_FALSE(adapters.empty());
  for (sim::nt::vp::Adapter* a : adapters) {
    SCOPED_TRACE(a->number());
    EXPECT_EQ(a->initialize_result(), TRUE);
    EXPECT_TRUE(a->started());
    PHW_DEVICE_EXTENSION ext = Extension(a);
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->ulDalStarted, 1u);
    EXPECT_NE(ext->ulViewDisplays, 0u) << "view " << ext->ulDisplayIndex;
  }
  EXPECT_TRUE(rig->port.error_log().empty());
}

// Each view is given 1024x768 at 32 bpp by the layer; every monitor of the rig then shows that picture,
// as its monitor judges it (no "no signal", no "out of range"). A two-function chip's start-up leaves
// both views disabled for the display drivers: they are enabled again first, as a display driver's
// enable does, and a view's first mode is its default mode when it has one.
TEST_F(DalRig, AModeSetByTheLayerLightsEveryMonitor) {
  const auto adapters = rig->port.adapters();
  for (sim::nt::vp::Adapter* a : adapters) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    ASSERT_NE(ext, nullptr);
    SCOPED_TRACE(a->number());
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_NO_FATAL_FAILURE(EnableView(static_cast<DAL_INSTANCE*>(ext->pDalInstance), ext->ulDisplayIndex));
  }
  for (sim::nt::vp::Adapter* a : adapters) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    SCOPED_TRACE(a->number());
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    const ULONG view = ext->ulDisplayIndex;
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, view));
    const DAL_VIEW& v = inst->aViews[view];
    EXPECT_EQ(v.ModeInUse.ulWidth, 1024u);
    EXPECT_EQ(v.ModeInUse.ulHeight, 768u);
  }
  sim::hw::Pc& pc = rig->machine.pc();
  for (const sim::hw::BoardDesc& b : pc.rig().boards) {
    sim::hw::Chip* chip = pc.chip_by_name(b.name);
    ASSERT_NE(chip, nullptr);
    for (const sim::hw::MonitorDesc& m : b.monitors) {
      SCOPED_TRACE(b.name + " output " + std::to_string(static_cast<int>(m.output)));
      const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
      EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
      EXPECT_EQ(image.width, 1024u);
      EXPECT_EQ(image.height, 768u);
    }
  }
}

// A video client asks the layer, through the video requests, for 640x480 on the first adapter's
// controller: one monitor of the rig then shows 640x480 while the view keeps its 1024x768 surface; the
// restore brings every monitor back to 1024x768.
TEST_F(DalRig, AVideoModeShowsOnTheMonitorAndTheRestoreTakesItBack) {
  sim::nt::vp::Adapter* a = rig->port.adapters().front();
  PHW_DEVICE_EXTENSION ext = Extension(a);
  ASSERT_NE(ext, nullptr);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const ULONG view = ext->ulDisplayIndex;
  ULONG controller = 0;
  ASSERT_NO_FATAL_FAILURE(ShowView1024x768(ext));
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    while (controller < inst->ulControllerCount && !(inst->aulViewControllers[view] & (1u << controller))) controller++;
    ASSERT_LT(controller, inst->ulControllerCount);
  }
  sim::hw::Pc& pc = rig->machine.pc();
  // Monitors showing a picture of the size.
  auto shown = [&](ULONG width, ULONG height) {
    unsigned count = 0;
    for (const sim::hw::BoardDesc& b : pc.rig().boards) {
      sim::hw::Chip* chip = pc.chip_by_name(b.name);
      for (const sim::hw::MonitorDesc& m : b.monitors)
        if (ShowsPictureOf(sim::hw::RenderOutput(*chip, m.output), width, height)) count++;
    }
    return count;
  };
  const unsigned monitors = shown(1024, 768);
  ASSERT_GT(monitors, 0u);
  // The view's surface (offset 0, 1024 pixels a line) carries a pattern whose every pixel names its place.
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = pc.chip_by_name(board->name);
  ASSERT_NE(chip, nullptr);
  auto pattern = [](std::uint32_t x, std::uint32_t y) { return x << 12 | y; };
  std::span<std::uint8_t> fb = chip->frame_buffer();
  ASSERT_GE(fb.size(), std::size_t{1024} * 768 * 4);
  for (std::uint32_t y = 0; y < 768; ++y)
    for (std::uint32_t x = 0; x < 1024; ++x) {
      const std::uint32_t v = pattern(x, y);
      std::memcpy(&fb[(std::size_t{y} * 1024 + x) * 4], &v, 4);
    }
  // The monitor of this chip that shows a picture of the size shows the surface from its origin: every
  // sampled pixel of the active area (borders of the timing around it) is the surface's.
  auto showsSurface = [&](ULONG width, ULONG height) {
    for (const sim::hw::MonitorDesc& m : board->monitors) {
      const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
      if (!ShowsPictureOf(image, width, height)) continue;
      const std::uint32_t left = (image.width - width) / 2, top = (image.height - height) / 2;
      bool same = true;
      for (std::uint32_t y : {0u, 1u, height / 2, height - 1})
        for (std::uint32_t x : {0u, 7u, width / 2, width - 1})
          same = same && image.at(left + x, top + y) == pattern(x, y);
      if (same) return true;
    }
    return false;
  };
  EXPECT_TRUE(showsSurface(1024, 768));
  dal_kit::RequestExchange exchange;
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{56, DALREQ_VIDEO_SET_CONTROLLER_MODE, controller, view}, 0,
                                   {0, 0, 640, 480, 32, 60}, 0xBEEF),
              DAL_RESULT_OK);
    EXPECT_EQ(inst->aViews[view].ModeInUse.ulWidth, 1024u);
  }
  EXPECT_EQ(shown(640, 480), 1u);
  EXPECT_EQ(shown(1024, 768), monitors - 1);
  EXPECT_TRUE(showsSurface(640, 480)) << "the video mode shows the surface's first 640x480 pixels";
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{16, DALREQ_VIDEO_RESTORE_CONTROLLER_MODE, controller, view}, 0, {},
                                   0xBEEF),
              DAL_RESULT_OK);
  }
  EXPECT_EQ(shown(640, 480), 0u);
  EXPECT_EQ(shown(1024, 768), monitors);
  EXPECT_TRUE(showsSurface(1024, 768)) << "the whole surface again";
}

// With both views of the two-function chip enabled, a refresh of the display state folds the two views'
// parts into the one-view arrangement of the displays in use: each controller keeps its displays.
TEST_F(DalRig, ARefreshWithTwoViewsFoldsThemIntoTheOneViewArrangement) {
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    if (ext->ulDisplayIndex != 1) continue;
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_EQ(inst->ulEnabledViews, 2u);
    // The one-view entry of the connected displays names controller 0 with its display alone.
    UCHAR* one = inst->aucObjectMap[0][0][ulDALDisplayTypesOfMask(inst, inst->ulConnected, 0) & DAL_DISPLAY_TYPES];
    const UCHAR alone[6] = {1, static_cast<UCHAR>(inst->aControllers[0].ulDisplayMask), 0,
                            1, static_cast<UCHAR>(inst->aControllers[0].ulDisplayMask), 0};
    std::memcpy(one, alone, sizeof alone);
    vDALRefreshDisplayState(inst, 0);
    EXPECT_EQ(one[0], inst->aulViewControllers[0] | inst->aulViewControllers[1]);
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) EXPECT_EQ(one[1 + c], inst->aControllers[c].ulDisplayMask) << c;
    EXPECT_EQ(0, std::memcmp(one, one + 3, 3));
    return;
  }
  GTEST_SKIP() << "no two-function chip on the rig";
}


// The display driver of the two-function chip's first view enables it alone and it takes both controllers
// (one picture on both heads); when the second view's driver enables its view, no controller is free: the
// miniport reconfigures the first view through the layer's configuration requests so that it keeps one
// controller, and the second view takes the other, with the display it showed, and sets its mode.
TEST_F(DalRig, TheSecondViewTakesAControllerFromTheFirstViewsClone) {
  PHW_DEVICE_EXTENSION first = nullptr, second = nullptr;
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    if (ext->pPartner && ext->pPartner != ext) (ext->ulDisplayIndex == 0 ? first : second) = ext;
  }
  if (!first || !second) GTEST_SKIP() << "no two-function chip on the rig";
  auto* inst = static_cast<DAL_INSTANCE*>(first->pDalInstance);
  ASSERT_EQ(inst, second->pDalInstance);
  ASSERT_EQ(inst->ulControllerCount, 2u);
  {
    MPDalLock lock{first};
    ASSERT_TRUE(lock);
    for (ULONG view : {1u, 0u})
      if (inst->aViews[view].ulFlags & DAL_VIEW_ENABLED) vDALDisableView(inst, view, FALSE);
    // The first view alone, cloned on both controllers.
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    DAL_MODE mode{0, 1024, 768, 32, 60};
    ASSERT_TRUE(bDALSetViewMode(inst, 0, &mode, 0, 1024, 1));
    ASSERT_EQ(inst->aulViewControllers[0], 0x3u);
    for (ULONG c = 0; c < 2; ++c) ASSERT_TRUE(inst->aControllers[c].ulFlags & DAL_CONTROLLER_ACTIVE) << c;
  }
  const ULONG cloneOn1 = inst->aControllers[1].ulDisplayMask;
  ASSERT_NE(cloneOn1, 0u);
  ASSERT_EQ(ulMPEnableView(second, 1), MP_OK);
  MPDalLock lock{second};
  ASSERT_TRUE(lock);
  EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
  EXPECT_EQ(inst->aulViewControllers[1], 0x2u);
  // The second view shows the display the first view's clone showed on the controller it gave up.
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, cloneOn1);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask & cloneOn1, 0u);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  // The second view's first mode is its default mode when it has one.
  DAL_VIEW& v1 = inst->aViews[1];
  DAL_MODE mode = v1.ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING ? v1.DefaultMode : DAL_MODE{0, 1024, 768, 32, 60};
  ASSERT_TRUE(bDALSetViewMode(inst, 1, &mode, 0, mode.ulWidth, 1));
  EXPECT_TRUE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 1024u);
  // A reset disables a second head's view, so every mode change of its display driver enables it again:
  // the starting mode, once taken, is not forced a second time, or that head could never leave it.
  vDALDisableView(inst, 1, FALSE);
  ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
  DAL_MODE wanted{0, 1024, 768, 32, 60};
  EXPECT_TRUE(bDALSetViewModeByRecord(inst, 1, &wanted, 1));
  ASSERT_TRUE(bDALSetViewMode(inst, 1, &wanted, 0, wanted.ulWidth, 1));
  EXPECT_EQ(v1.ModeInUse.ulWidth, 1024u);
  EXPECT_EQ(v1.ModeInUse.ulBitsPerPixel, 32u);
}

}  // namespace

namespace {

// A block of system memory behind the PCI-GART table, filled by the processor and copied by the chip's
// copy engine into the surface a 1024x768 view shows, is what the monitor shows there: the lines above
// and below the copy keep what they had.
TEST_F(DalRig, ABlockTheEngineCopiesFromTheGartShowsOnTheMonitor) {
  sim::nt::vp::Adapter* a = rig->port.adapters().front();
  PHW_DEVICE_EXTENSION ext = Extension(a);
  ASSERT_NE(ext, nullptr);
  ASSERT_NO_FATAL_FAILURE(ShowView1024x768(ext));
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  ASSERT_NE(chip, nullptr);
  constexpr std::uint32_t kWidth = 1024, kFirst = 300, kLines = 24, kBackground = 0x00102030;
  std::span<std::uint8_t> fb = chip->frame_buffer();
  for (std::uint32_t i = 0; i < kWidth * 768; ++i) std::memcpy(&fb[std::size_t{i} * 4], &kBackground, 4);

  auto copied = [](std::uint32_t x, std::uint32_t y) { return 0x00800000u | (y << 11) | x; };
  MP_MEMORY_BLOCK block{};
  const ULONG bytes = kLines * kWidth * 4;
  ASSERT_TRUE(bMPAllocVideoBlock(ext, &block, bytes, 0));
  auto* cpu = static_cast<std::uint8_t*>(block.pvKernelAddress);
  for (std::uint32_t y = 0; y < kLines; ++y)
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const std::uint32_t v = copied(x, y);
      std::memcpy(cpu + (std::size_t{y} * kWidth + x) * 4, &v, 4);
    }
  const ULONG destination = static_cast<ULONG>(ext->ullFrameBufferChipBase + std::size_t{kFirst} * kWidth * 4);
  ASSERT_EQ(ulMPEngineCopy(ext, destination, block.ulChipAddress, bytes), MP_OK);
  EXPECT_TRUE(bMPFreeVideoBlock(ext, &block));

  // The monitor of this chip showing 1024x768 (borders of the timing around it).
  bool seen = false;
  for (const sim::hw::MonitorDesc& m : board->monitors) {
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
    if (!ShowsPictureOf(image, kWidth, 768)) continue;
    seen = true;
    const std::uint32_t left = (image.width - kWidth) / 2, top = (image.height - 768) / 2;
    for (std::uint32_t y : {0u, 1u, kLines / 2, kLines - 1})
      for (std::uint32_t x : {0u, 5u, kWidth / 2, kWidth - 1})
        EXPECT_EQ(image.at(left + x, top + kFirst + y), copied(x, y)) << x << "," << y;
    for (std::uint32_t x : {0u, kWidth - 1}) {
      EXPECT_EQ(image.at(left + x, top + kFirst - 1), kBackground) << "the line above";
      EXPECT_EQ(image.at(left + x, top + kFirst + kLines), kBackground) << "the line below";
    }
  }
  EXPECT_TRUE(seen) << "no monitor of the chip shows 1024x768";
}

// What the layer keeps across a reboot. Board0's first view, alone on the chip, is given another
// arrangement through the controller configuration: the flat panel alone on controller 0, the CRT dark.
// The miniport's pending-setting loop saves what the layer hands out, and the machine boots again from
// its directory (the one new boot of this program). When the display driver enables the view again the
// layer takes that arrangement from the saved tables: the same displays on the same controllers, the CRT
// dark and the panel showing the view's mode.
TEST_F(DalRig, TheArrangementSetThroughTheLayerSurvivesAReboot) {
  sim::nt::vp::Adapter* a = FirstViewOfTwoFunctionChip();
  if (!a) GTEST_SKIP() << "no two-function chip on the rig";
  struct Arrangement {
    ULONG view_controllers;
    ULONG masks[DAL_MAX_CONTROLLERS];
    bool operator==(const Arrangement&) const = default;
  };
  auto arrangementOf = [](DAL_INSTANCE* inst) {
    Arrangement r{inst->aulViewControllers[0], {}};
    for (ULONG c = 0; c < inst->ulControllerCount; ++c)
      if (r.view_controllers & (1u << c)) r.masks[c] = inst->aControllers[c].ulDisplayMask;
    return r;
  };
  PHW_DEVICE_EXTENSION ext = Extension(a);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const ULONG crt = ConnectedDisplayOfType(inst, DAL_DISPLAY_CRT), dfp = ConnectedDisplayOfType(inst, DAL_DISPLAY_DFP);
  ASSERT_NE(crt, DAL_NO_DISPLAY);
  ASSERT_NE(dfp, DAL_NO_DISPLAY);
  const Arrangement chosen{0x1, {1u << dfp, 0}};
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    for (ULONG view : {1u, 0u})
      if (inst->aViews[view].ulFlags & DAL_VIEW_ENABLED) vDALDisableView(inst, view, FALSE);
    ASSERT_NO_FATAL_FAILURE(EnableView(inst, 0));
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    ASSERT_NE(arrangementOf(inst), chosen) << "the view starts on another arrangement";
    DAL_CONTROLLER_CONFIG records[DAL_MAX_CONTROLLERS] = {};
    for (ULONG c = 0; c < 2; ++c) {
      records[c].ulSize = sizeof records[c];
      records[c].ulController = c;
      records[c].ulWidth = 1024, records[c].ulHeight = 768, records[c].ulRefreshRate = 60;
      records[c].ulDisplayMask = chosen.masks[c];
    }
    ASSERT_EQ(ulDALSetControllerConfig(inst, 0, records, 2), DAL_RESULT_OK);
    ASSERT_EQ(arrangementOf(inst), chosen);
  }
  vMPSavePendingRegistryItems(ext);

  delete rig;
  rig = new Booted(sim::hw::DefaultRig(), dir);
  a = FirstViewOfTwoFunctionChip();
  ASSERT_NE(a, nullptr);
  ext = Extension(a);
  inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  ASSERT_NO_FATAL_FAILURE(ShowView1024x768(ext));
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    EXPECT_EQ(arrangementOf(inst), chosen) << "view controllers " << inst->aulViewControllers[0] << ", masks "
                                           << inst->aControllers[0].ulDisplayMask << ", "
                                           << inst->aControllers[1].ulDisplayMask;
  }
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  for (const sim::hw::MonitorDesc& m : board->monitors) {
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
    SCOPED_TRACE(static_cast<int>(m.output));
    if (m.output == sim::hw::Output::Dfp)
      EXPECT_TRUE(ShowsPictureOf(image, 1024, 768)) << image.reason;
    else
      EXPECT_NE(image.judgement, sim::hw::Judgement::Picture) << "the CRT stays dark";
  }
}


// A detailed timing a client hands to the layer needs a controller object that announces the extended
// mode set and the second-surface slot. The rig's chips announce neither (the slots come with other
// chip families or hook values): the request is refused with 2 and the flat panel keeps its timing.
TEST_F(DalRig, ACustomTimingOnChipsWithoutTheSlotsIsRefusedAndThePanelKeepsItsTiming) {
  sim::nt::vp::Adapter* a = FirstViewOfTwoFunctionChip();
  if (!a) GTEST_SKIP() << "no two-function chip on the rig";
  PHW_DEVICE_EXTENSION ext = Extension(a);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  ASSERT_NE(chip, nullptr);
  // 1024x768 on 1400 x 810 at 68 MHz: 60 Hz on other totals than the mode's own timing.
  GCO_CRTC_TIMING t{};
  t.usHTotal = 1400, t.usHDisplay = 1024, t.usHSyncStart = 1080, t.usHSyncWidth = 136;
  t.usVTotal = 810, t.usVDisplay = 768, t.usVSyncStart = 775, t.usVSyncWidth = 6, t.usPixelClock = 6800;
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    if (inst->aViews[1].ulFlags & DAL_VIEW_ENABLED) vDALDisableView(inst, 1, FALSE);
    ASSERT_NO_FATAL_FAILURE(EnableView(inst, 0));
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    const ULONG dfp = ConnectedDisplayOfType(inst, DAL_DISPLAY_DFP);
    ASSERT_NE(dfp, DAL_NO_DISPLAY);
    DAL_CONTROLLER_CONFIG records[DAL_MAX_CONTROLLERS] = {};
    for (ULONG c = 0; c < 2; ++c) {
      records[c].ulSize = sizeof records[c];
      records[c].ulController = c;
      records[c].ulWidth = 1024, records[c].ulHeight = 768, records[c].ulRefreshRate = 60;
      records[c].ulDisplayMask = c == 0 ? 1u << dfp : 0;
    }
    ASSERT_EQ(ulDALSetControllerConfig(inst, 0, records, 2), DAL_RESULT_OK);
    ASSERT_EQ(inst->aControllers[0].ulDisplayTypes & 0x7F, DAL_DISPLAY_DFP);
    const GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
    EXPECT_FALSE((gco->ulCapsH & GCO_H_PRIMARY_SURFACE) && (gco->ulCapsS & GCO_S_SET_MODE_EXTENDED));
    // Payload: flags (surface given, other surface kept), 32 bpp, pitch in bytes, start, surface 0,
    // format and tiling bytes, the timing.
    std::vector<UCHAR> payload(68, 0);
    const ULONG words[] = {0, 0x3, 2, 1024 * 4, 0, 0};
    std::memcpy(payload.data(), words, sizeof words);
    payload[24] = 6;
    std::memcpy(payload.data() + 26, &t, sizeof t);
    std::vector<ULONG> asWords(payload.size() / 4);
    std::memcpy(asWords.data(), payload.data(), payload.size());
    const sim::hw::ControllerTiming before = chip->timing(0);
    dal_kit::RequestExchange exchange;
    EXPECT_EQ(exchange.SendRequest(inst, DAL_REQUEST{84, 0x110027, 0, 0}, 0, asWords, 0xBEEF),
              DAL_RESULT_NOT_SUPPORTED);
    EXPECT_EQ(exchange.written, 0xBEEFu);
    const sim::hw::ControllerTiming after = chip->timing(0);
    EXPECT_EQ(after.htotal, before.htotal);
    EXPECT_EQ(after.vtotal, before.vtotal);
    EXPECT_EQ(after.pixel_clock_hz, before.pixel_clock_hz);
  }
  for (const sim::hw::MonitorDesc& m : board->monitors)
    if (m.output == sim::hw::Output::Dfp) {
      const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
      EXPECT_TRUE(ShowsPictureOf(image, 1024, 768)) << image.reason;
    }
}


// A display configuration sent through the request entry is staged and shown by the view's next mode
// set: the monitor that was dark shows the view's mode and the one that showed it goes dark. Runs on the
// machine as the tests before left it (no boot of its own).
TEST_F(DalRig, AStagedDisplayConfigurationShowsAtTheNextModeSet) {
  sim::nt::vp::Adapter* a = FirstViewOfTwoFunctionChip();
  if (!a) GTEST_SKIP() << "no two-function chip on the rig";
  PHW_DEVICE_EXTENSION ext = Extension(a);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  const ULONG crt = ConnectedDisplayOfType(inst, DAL_DISPLAY_CRT), dfp = ConnectedDisplayOfType(inst, DAL_DISPLAY_DFP);
  ASSERT_NE(crt, DAL_NO_DISPLAY);
  ASSERT_NE(dfp, DAL_NO_DISPLAY);
  sim::hw::Output shown = sim::hw::Output::Dfp;
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_NO_FATAL_FAILURE(EnableView(inst, 0));
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    // The display that controller 0 does not show alone now is the one asked for.
    const ULONG target = inst->aControllers[0].ulDisplayMask == (1u << dfp) ? crt : dfp;
    shown = target == dfp ? sim::hw::Output::Dfp : sim::hw::Output::Crt;
    std::vector<ULONG> payload(52, 0);
    payload[0] = 208;
    payload[48 / 4 + 12] = 0x1, payload[48 / 4 + 13] = 1u << target;  // view 0: controller 0, the target
    const DAL_MODE mode{0, 1024, 768, 32, 60};
    std::memcpy(&payload[48 / 4 + 15], &mode, sizeof mode);
    payload[128 / 4 + 1] = 0x1;                                       // view 1 kept as it is
    dal_kit::RequestExchange exchange;
    ASSERT_EQ(exchange.SendRequest(inst, DAL_REQUEST{224, 0x11002C, 0, 0}, 0, payload, 0), DAL_RESULT_OK);
    EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED);
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << target);
    EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_STAGED) << "applied";
  }
  for (const sim::hw::MonitorDesc& m : board->monitors) {
    if (m.output != sim::hw::Output::Dfp && m.output != sim::hw::Output::Crt) continue;
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
    SCOPED_TRACE(static_cast<int>(m.output));
    if (m.output == shown)
      EXPECT_TRUE(ShowsPictureOf(image, 1024, 768)) << image.reason;
    else
      EXPECT_NE(image.judgement, sim::hw::Judgement::Picture) << "the other monitor goes dark";
  }
}

}  // namespace

namespace {

// The first view alone shows its desktop; configuration requests give controller 0 the flat panel alone:
// from a clone (the panel lit on controller 1) and from the CRT alone (the panel dark). Each time the panel
// shows the desktop through controller 0 at once, the CRT goes dark and controller 1 is given up. (A
// request naming controller 0 alone cannot take the panel from the clone: controller 1 keeps its displays,
// and a display on two controllers is refused.)
TEST_F(DalRig, AConfigurationGivingControllerZeroThePanelLightsIt) {
  sim::nt::vp::Adapter* a = FirstViewOfTwoFunctionChip();
  if (!a) GTEST_SKIP() << "no two-function chip on the rig";
  PHW_DEVICE_EXTENSION ext = Extension(a);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  for (const bool fromClone : {true, false}) {
    SCOPED_TRACE(fromClone ? "from the clone" : "from the CRT alone");
    {
      MPDalLock lock{ext};
      ASSERT_TRUE(lock);
      const ULONG crt = ConnectedDisplayOfType(inst, DAL_DISPLAY_CRT);
      const ULONG dfp = ConnectedDisplayOfType(inst, DAL_DISPLAY_DFP);
      ASSERT_NE(crt, DAL_NO_DISPLAY);
      ASSERT_NE(dfp, DAL_NO_DISPLAY);
      for (ULONG view : {1u, 0u})
        if (inst->aViews[view].ulFlags & DAL_VIEW_ENABLED) vDALDisableView(inst, view, FALSE);
      ASSERT_NO_FATAL_FAILURE(EnableView(inst, 0));
      ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
      DAL_CONTROLLER_CONFIG records[DAL_MAX_CONTROLLERS] = {};
      auto set = [&](ULONG mask0, ULONG mask1) {
        for (ULONG c = 0; c < 2; ++c) {
          const ULONG mask = c == 0 ? mask0 : mask1;
          records[c] = DAL_CONTROLLER_CONFIG{};
          records[c].ulSize = sizeof records[c];
          records[c].ulController = c;
          if (mask) records[c].ulWidth = 1024, records[c].ulHeight = 768, records[c].ulRefreshRate = 60;
          records[c].ulDisplayMask = mask;
        }
        return ulDALSetControllerConfig(inst, 0, records, 2);
      };
      ASSERT_EQ(set(1u << crt, fromClone ? 1u << dfp : 0), DAL_RESULT_OK);
      ASSERT_EQ((inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_ACTIVE) != 0, fromClone);
      ASSERT_EQ(set(1u << dfp, 0), DAL_RESULT_OK);
      EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 1u << dfp);
      EXPECT_EQ(inst->aulViewControllers[0], 0x1u);
      EXPECT_TRUE(inst->aDisplays[dfp].ulFlags & DAL_DISPLAY_F_ACTIVE);
    }
    for (const sim::hw::MonitorDesc& m : board->monitors) {
      if (m.output != sim::hw::Output::Dfp && m.output != sim::hw::Output::Crt) continue;
      const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
      SCOPED_TRACE(static_cast<int>(m.output));
      if (m.output == sim::hw::Output::Dfp) {
        EXPECT_TRUE(ShowsPictureOf(image, 1024, 768)) << image.reason;
        EXPECT_EQ(sim::hw::SourceController(*chip, m.output), 0u);
      } else {
        EXPECT_NE(image.judgement, sim::hw::Judgement::Picture) << "the CRT goes dark";
      }
    }
  }
}

// A video player asks the miniport for an overlay while controller 0 drives a CRT at 1024x768: the CRT
// object's option word offers device-data kind 5 (bits 0x10 and 0x20), which says nothing of the lines an
// overlay needs, so the overlay is given; released, the controller has none again.
TEST_F(DalRig, AnOverlayBesideACrtAt1024x768IsGiven) {
  unsigned asked = 0;
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    if (ext->ulDisplayIndex != 0) continue;  // the overlay requests work on controller 0, a first view's
    SCOPED_TRACE(a->number());
    ASSERT_NO_FATAL_FAILURE(ShowView1024x768(ext));
    {
      MPDalLock lock{ext};
      ASSERT_TRUE(lock);
      if (!(inst->aulViewControllers[ext->ulDisplayIndex] & 0x1)) continue;
      const ULONG crt = ConnectedDisplayOfType(inst, DAL_DISPLAY_CRT);
      if (crt == DAL_NO_DISPLAY || !(inst->aControllers[0].ulDisplayMask & (1u << crt))) continue;
      ASSERT_EQ(inst->aControllers[0].CurrentMode.ulHeight, 768u);
      ASSERT_TRUE(inst->aDisplays[crt].pInterface->ulOptionCaps & 0x10) << "the CRT object offers kind 5";
    }
    ++asked;
    auto ioctl = [&](ULONG code, const void* in, ULONG length) {
      ULONG returned = 0;
      return rig->port.device_io_control(a, code, in, length, nullptr, 0, &returned);
    };
    // 720 pixels of a 16-bit format, 480 lines
    const MP_OVERLAY_REQUEST request{.ulPitch = 720 * 2, .ulHeight = 480, .ulFormat = 1};
    ASSERT_EQ(ioctl(IOCTL_MP_ALLOC_OVERLAY, &request, sizeof request), NO_ERROR);
    EXPECT_EQ(ioctl(IOCTL_MP_QUERY_OVERLAY, nullptr, 0), NO_ERROR);
    EXPECT_EQ(ioctl(IOCTL_MP_FREE_OVERLAY, nullptr, 0), NO_ERROR);
    EXPECT_EQ(ioctl(IOCTL_MP_QUERY_OVERLAY, nullptr, 0), MP_BAD_PARAMETER);
  }
  EXPECT_GT(asked, 0u) << "no adapter drives a CRT on controller 0";
}

// The bandwidth an overlay takes is what the controller object computes for its source width and depth
// beside the current mode (the object's record: a word it does not read, the width, the second size, the
// bits per pixel, the refresh), so two overlays of 720 16-bit pixels take the same, whatever their lines.
TEST_F(DalRig, AnOverlayIsChargedForItsWidthAndDepth) {
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    if (ext->ulDisplayIndex != 0) continue;
    ASSERT_NO_FATAL_FAILURE(ShowView1024x768(ext));
    GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
    {
      MPDalLock lock{ext};
      ASSERT_TRUE(lock);
      if (!(inst->aulViewControllers[0] & 0x1) || !(gco->ulCapsS & GCO_S_BANDWIDTH) || !gco->GetCurrentModeBandwidth)
        continue;
    }
    SCOPED_TRACE(a->number());
    auto ioctl = [&](ULONG code, const void* in, ULONG length) {
      ULONG returned = 0;
      return rig->port.device_io_control(a, code, in, length, nullptr, 0, &returned);
    };
    GCO_FIXED expected{};
    {
      MPDalLock lock{ext};
      const GCO_OVERLAY_MODE record{0, 720, 480, 16, inst->aControllers[0].CurrentMode.ulRefreshRate};
      gco->GetCurrentModeBandwidth(inst->aControllers[0].pvPrivate, 1, &record, &expected);
    }
    ASSERT_TRUE(expected.ulWhole || expected.ulFraction);
    for (ULONG lines : {480u, 1080u}) {
      SCOPED_TRACE(lines);
      GCO_FIXED before{};
      {
        MPDalLock lock{ext};
        before = gco->FirstAvailable;
      }
      // format 1: 16 bits per pixel, packed
      const MP_OVERLAY_REQUEST request{.ulPitch = 720 * 2, .ulHeight = lines, .ulFormat = 1};
      ASSERT_EQ(ioctl(IOCTL_MP_ALLOC_OVERLAY, &request, sizeof request), NO_ERROR);
      {
        MPDalLock lock{ext};
        GCO_FIXED taken = gco->FirstAvailable;
        GCO_FIXED given = before;
        vDALSubtractBandwidth(&given, &taken);
        EXPECT_EQ(given.ulWhole, expected.ulWhole);
        EXPECT_EQ(given.ulFraction, expected.ulFraction);
      }
      ASSERT_EQ(ioctl(IOCTL_MP_FREE_OVERLAY, nullptr, 0), NO_ERROR);
      MPDalLock lock{ext};
      EXPECT_EQ(gco->FirstAvailable.ulWhole, before.ulWhole);
      EXPECT_EQ(gco->FirstAvailable.ulFraction, before.ulFraction);
    }
    return;
  }
  GTEST_SKIP() << "no adapter accounts for bandwidth on controller 0";
}

}  // namespace

namespace {

// A monitor of 1600x1200 on the single-controller board: its monitor information reports the largest
// mode it accepted as 1600x1200, whatever smaller modes were asked about before.
TEST(DalLargestModeRig, AMonitorOf1600x1200ReportsItsSizeInItsMonitorInformation) {
  sim::hw::RigDesc desc = sim::hw::DefaultRig();
  desc.boards.erase(desc.boards.begin());
  ASSERT_EQ(desc.boards.size(), 1u);
  desc.boards[0].vga = true;
  sim::hw::MonitorDesc& m = desc.boards[0].monitors.at(0);
  ASSERT_EQ(m.output, sim::hw::Output::Crt);
  m.width = 1600, m.height = 1200, m.refresh = 60, m.width_mm = 400, m.height_mm = 300;
  mp_test::BootedRig rig(desc);
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(rig.port.adapters().front()->extension());
  MPDalLock lock{ext};
  ASSERT_TRUE(lock);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  ULONG crt = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i)
    if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_CRT) crt = i;
  ASSERT_NE(crt, DAL_NO_DISPLAY);
  dal_kit::RequestExchange x;
  ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{16, DALREQ_DISPLAY_GET_MONITOR_INFO, crt, 0}, 296, {}, 0), DAL_RESULT_OK);
  ASSERT_EQ(x.ReplyWord(4), 1u) << "the monitor's EDID was read";
  EXPECT_EQ(x.ReplyWord(272), 1600u);
  EXPECT_EQ(x.ReplyWord(276), 1200u);
}

}  // namespace

namespace {

// A display driver places an 800x600 window of its 1024x768 desktop at (32, 64) on each controller of its
// view with the configuration set; the configuration query then reports that size and position, read back
// from the controller object, and the controller's information names the whole desktop as its source.
TEST_F(DalRig, AControllerPlacedInTheDesktopReportsWhereItShows) {
  unsigned asked = 0;
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    ASSERT_NO_FATAL_FAILURE(EnableView(static_cast<DAL_INSTANCE*>(ext->pDalInstance), ext->ulDisplayIndex));
  }
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
    SCOPED_TRACE(a->number());
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    const ULONG view = ext->ulDisplayIndex;
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, view));
    if (inst->ulStateFlags & DAL_STATE_CMD_TABLE_MODE_SET) continue;  // the newer requests serve these boards
    for (ULONG c = 0; c < inst->ulControllerCount; ++c) {
      if (!(inst->aulViewControllers[view] & (1u << c))) continue;
      SCOPED_TRACE(c);
      ++asked;
      DAL_CONTROLLER_CONFIG record{};
      record.ulSize = sizeof record;
      record.ulController = c;
      record.ulWidth = 800, record.ulHeight = 600, record.ulRefreshRate = 60;
      record.lX = 32, record.lY = 64;
      record.ulDisplayMask = inst->aControllers[c].ulDisplayMask;
      std::vector<ULONG> payload(sizeof record / 4);
      std::memcpy(payload.data(), &record, sizeof record);
      dal_kit::RequestExchange x;
      ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{16 + sizeof record, DALREQ_CONTROLLER_SET_CONFIG, 0, view}, 8, payload, 0),
                DAL_RESULT_OK);
      ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{16, DALREQ_CONTROLLER_GET_CONFIG, c, view}, 76, {}, 0), DAL_RESULT_OK);
      EXPECT_EQ(x.ReplyWord(8), 800u);
      EXPECT_EQ(x.ReplyWord(12), 600u);
      EXPECT_EQ(x.ReplyWord(16), 32u) << "x";
      EXPECT_EQ(x.ReplyWord(20), 64u) << "y";
      EXPECT_EQ(x.ReplyWord(40), record.ulDisplayMask);
      ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{16, DALREQ_CONTROLLER_GET_INFO, c, view}, 72, {}, 0), DAL_RESULT_OK);
      EXPECT_EQ(x.ReplyWord(60), 1024u);
      EXPECT_EQ(x.ReplyWord(64), 768u);
    }
  }
  EXPECT_GT(asked, 0u);
}

}  // namespace

namespace {

// The configuration tool moves the first view to controller 1 with the CRT alone: the staged arrangement
// takes effect at the next mode set (controller 0 is given up, the flat panel it drove goes dark, the CRT
// shows the desktop through controller 1), and the selection requests describe the arrangement now in
// force: the selected displays' description, and the displays controller 0 could take next.
TEST_F(DalRig, AStagedArrangementMovesTheViewToTheOtherController) {
  sim::nt::vp::Adapter* a = FirstViewOfTwoFunctionChip();
  if (!a) GTEST_SKIP() << "no two-function chip on the rig";
  PHW_DEVICE_EXTENSION ext = Extension(a);
  auto* inst = static_cast<DAL_INSTANCE*>(ext->pDalInstance);
  const sim::hw::BoardDesc* board = BoardOf(a);
  ASSERT_NE(board, nullptr);
  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(board->name);
  {
    MPDalLock lock{ext};
    ASSERT_TRUE(lock);
    const ULONG crt = ConnectedDisplayOfType(inst, DAL_DISPLAY_CRT), dfp = ConnectedDisplayOfType(inst, DAL_DISPLAY_DFP);
    ASSERT_NE(crt, DAL_NO_DISPLAY);
    ASSERT_NE(dfp, DAL_NO_DISPLAY);
    for (ULONG view : {1u, 0u})
      if (inst->aViews[view].ulFlags & DAL_VIEW_ENABLED) vDALDisableView(inst, view, FALSE);
    ASSERT_NO_FATAL_FAILURE(EnableView(inst, 0));
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    ASSERT_TRUE(inst->aulViewControllers[0] & 0x1) << "the view starts on controller 0";
    std::vector<ULONG> payload(52, 0);
    payload[0] = 208;
    payload[48 / 4 + 12] = 0x2, payload[48 / 4 + 14] = 1u << crt;  // view 0: controller 1, the CRT
    const DAL_MODE mode{0, 1024, 768, 32, 60};
    std::memcpy(&payload[48 / 4 + 15], &mode, sizeof mode);
    payload[128 / 4 + 1] = 0x1;
    dal_kit::RequestExchange x;
    ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{224, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, 0, 0}, 0, payload, 0),
              DAL_RESULT_OK);
    ASSERT_NO_FATAL_FAILURE(SetView1024x768(inst, 0));
    EXPECT_EQ(inst->aulViewControllers[0], 0x2u);
    EXPECT_EQ(inst->aControllers[0].ulDisplayMask, 0u);
    EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 1u << crt);
    // The selected displays: view 0 holds controller 1 with the CRT.
    ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{36, DALREQ_ADAPTER_QUERY_SELECTION, 0, 0}, 416, {0, 0, 2, 0, 0}, 0),
              DAL_RESULT_OK);
    EXPECT_EQ(x.ReplyWord(4), 0u);
    EXPECT_EQ(x.ReplyWord(276), 0x2u);
    EXPECT_EQ(x.ReplyWord(280), 0u);
    EXPECT_EQ(x.ReplyWord(284), 1u << crt);
    EXPECT_EQ(x.ReplyWord(292), 60u) << "controller 1's refresh";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(x.reply.data() + 8)).substr(0, 5), "CRT0x") << "an EDID key";
    // Next to nothing on controller 1's side, controller 0 would take the flat panel first.
    ASSERT_EQ(x.SendRequest(inst, DAL_REQUEST{20, DALREQ_ADAPTER_GET_DISPLAY_CONFIG, 0, 0}, 100, {0}, 0),
              DAL_RESULT_OK);
    EXPECT_EQ(x.ReplyWord(8), 1u << dfp);
  }
  for (const sim::hw::MonitorDesc& m : board->monitors) {
    if (m.output != sim::hw::Output::Dfp && m.output != sim::hw::Output::Crt) continue;
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
    SCOPED_TRACE(static_cast<int>(m.output));
    if (m.output == sim::hw::Output::Crt) {
      EXPECT_TRUE(ShowsPictureOf(image, 1024, 768)) << image.reason;
      EXPECT_EQ(sim::hw::SourceController(*chip, m.output), 1u);
    } else {
      EXPECT_NE(image.judgement, sim::hw::Judgement::Picture) << "the flat panel goes dark";
    }
  }
}

}  // namespace

namespace {

// A request to the layer as the configuration tool sends it, through the head's display driver.
ULONG LayerRequest(mp_test::BootedRig& rig, sim::nt::vp::Adapter* a, ULONG code, const std::vector<ULONG>& payload,
                   std::vector<UCHAR>* reply, ULONG replyLength) {
  std::vector<UCHAR> request(16 + 4 * payload.size());
  const DAL_REQUEST header{static_cast<ULONG>(request.size()), code, 0,
                           static_cast<PHW_DEVICE_EXTENSION>(a->extension())->ulDisplayIndex};
  std::memcpy(request.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(request.data() + 16, payload.data(), 4 * payload.size());
  reply->assign(replyLength < 4 ? 4 : replyLength, 0);
  ULONG returned = 0;
  const VP_STATUS st = rig.port.device_io_control(a, IOCTL_MP_DAL_REQUEST, request.data(),
                                                  static_cast<ULONG>(request.size()), reply->data(), replyLength,
                                                  &returned);
  if (st == NO_ERROR) return DAL_RESULT_OK;
  ULONG result = 0;
  std::memcpy(&result, reply->data(), 4);
  return result ? result : ~0u;
}
ULONG Word(const std::vector<UCHAR>& bytes, ULONG offset) {
  ULONG v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}
// The display driver's mode set (1024x768 at 32 bpp and 60 Hz unless given): the mode's result (0: refused).
ULONG SetHeadMode(mp_test::BootedRig& rig, sim::nt::vp::Adapter* a, DAL_MODE mode = DAL_MODE{0, 1024, 768, 32, 60}) {
  MP_SET_DISPLAY_MODE request{mode, 0, mode.ulWidth, {0, 0}};
  ULONG result = 0, returned = 0;
  if (rig.port.device_io_control(a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result,
                                 &returned) != NO_ERROR)
    return 0;
  return result;
}

// The first head is moved to controller 1 with the CRT; the second head's view is then switched on and
// takes the free controller 0 with the flat panel. The configuration tool reads the settings through
// either head: each view's record names the controller and display it shows, and sent back unchanged they
// stage nothing. It then swaps the views' controllers (each view keeps its display): the first head's next
// mode set takes the second view's controller away from it, and the second head's next mode set gives it
// the controller left free; each monitor shows its view's desktop through the other controller.
TEST(DalDualViewRig, TheSettingsOfBothViewsNameWhatTheyShowAndSwapTheirControllers) {
  mp_test::BootedRig rig(sim::hw::DefaultRig());
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  sim::nt::vp::Adapter* a = rig.adapter(0);
  sim::nt::vp::Adapter* b = rig.adapter(0, 1);
  ASSERT_TRUE(a && b);
  auto* inst = static_cast<DAL_INSTANCE*>(static_cast<PHW_DEVICE_EXTENSION>(a->extension())->pDalInstance);
  ULONG crt = DAL_NO_DISPLAY, dfp = DAL_NO_DISPLAY;
  for (ULONG i = 0; i < inst->ulDisplayCount; ++i) {
    if (!(inst->ulConnected & (1u << i))) continue;
    if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_CRT) crt = i;
    if (ulDALDisplayType(&inst->aDisplays[i]) == DAL_DISPLAY_DFP) dfp = i;
  }
  ASSERT_NE(crt, DAL_NO_DISPLAY);
  ASSERT_NE(dfp, DAL_NO_DISPLAY);
  ASSERT_NE(SetHeadMode(rig, a), 0u);
  std::vector<UCHAR> reply;
  std::vector<ULONG> move(52, 0);
  move[0] = 208;
  move[48 / 4 + 12] = 0x2, move[48 / 4 + 14] = 1u << crt;
  const DAL_MODE mode{0, 1024, 768, 32, 60};
  std::memcpy(&move[48 / 4 + 15], &mode, sizeof mode);
  move[128 / 4 + 1] = 0x1;
  ASSERT_EQ(LayerRequest(rig, a, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, move, &reply, 0), DAL_RESULT_OK);
  ASSERT_NE(SetHeadMode(rig, a), 0u);
  const ULONG on = 1;
  ULONG returned = 0;
  ASSERT_EQ(rig.port.device_io_control(b, IOCTL_VIDEO_SWITCH_DUALVIEW, const_cast<ULONG*>(&on), sizeof on, nullptr, 0,
                                       &returned),
            NO_ERROR);
  {
    // A second head starts at the default mode the layer gave its view.
    DAL_MODE first{};
    {
      MPDalLock lock{static_cast<PHW_DEVICE_EXTENSION>(a->extension())};
      if (inst->aViews[1].ulDefaultModeValid == DAL_DEFAULT_MODE_PENDING) first = inst->aViews[1].DefaultMode;
    }
    if (first.ulWidth) ASSERT_NE(SetHeadMode(rig, b, first), 0u);
  }
  ASSERT_NE(SetHeadMode(rig, b), 0u);
  {
    MPDalLock lock{static_cast<PHW_DEVICE_EXTENSION>(a->extension())};
    ASSERT_EQ(inst->aulViewControllers[0], 0x2u);
    ASSERT_EQ(inst->aulViewControllers[1], 0x1u);
    ASSERT_EQ(inst->aControllers[0].ulDisplayMask, 1u << dfp);
  }
  const ULONG held[DAL_MAX_VIEWS] = {0x2, 0x1}, shown[DAL_MAX_VIEWS] = {1u << crt, 1u << dfp};
  sim::nt::vp::Adapter* head[DAL_MAX_VIEWS] = {a, b};

  std::vector<ULONG> settings(52);
  for (ULONG view : {0u, 1u}) {
    SCOPED_TRACE(view);
    ASSERT_EQ(LayerRequest(rig, head[view], DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, {}, &reply, 208), DAL_RESULT_OK);
    std::memcpy(settings.data(), reply.data(), 208);
    for (ULONG k = 0; k < DAL_MAX_VIEWS; ++k) {
      const ULONG at = (k == 0 ? 48 : 128) / 4, v = k == 0 ? view : 1 - view;
      EXPECT_EQ(settings[at + 1], 0u) << "controllers assigned";
      EXPECT_EQ(settings[at + 12], held[v]) << "record " << k;
      EXPECT_EQ(settings[at + 13] | settings[at + 14], shown[v]) << "record " << k;
    }
    ASSERT_EQ(LayerRequest(rig, head[view], DALREQ_ADAPTER_SET_DISPLAY_CONFIG, settings, &reply, 0), DAL_RESULT_OK);
    ASSERT_EQ(LayerRequest(rig, head[view], DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, {}, &reply, 208), DAL_RESULT_OK);
    EXPECT_EQ(Word(reply, 48 + 4), 0u) << "nothing staged";
    EXPECT_EQ(Word(reply, 128 + 4), 0u) << "nothing staged";
  }
  // The selection in force gives each enabled view a controller.
  ASSERT_EQ(LayerRequest(rig, b, DALREQ_ADAPTER_QUERY_SELECTION, {0, 0, 2, 0, 0}, &reply, 416), DAL_RESULT_OK);
  EXPECT_EQ(Word(reply, 4), 0u);
  EXPECT_EQ(Word(reply, 276 + 72), held[1]);

  // The swap, sent through the second head: each record names the other controller, with its view's display.
  ASSERT_EQ(LayerRequest(rig, b, DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS, {}, &reply, 208), DAL_RESULT_OK);
  std::memcpy(settings.data(), reply.data(), 208);
  for (ULONG at : {48u / 4, 128u / 4}) {
    settings[at + 12] ^= 0x3;
    std::swap(settings[at + 13], settings[at + 14]);
  }
  ASSERT_EQ(LayerRequest(rig, b, DALREQ_ADAPTER_SET_DISPLAY_CONFIG, settings, &reply, 0), DAL_RESULT_OK);
  ASSERT_NE(SetHeadMode(rig, a), 0u);
  ASSERT_NE(SetHeadMode(rig, b), 0u);
  {
    MPDalLock lock{static_cast<PHW_DEVICE_EXTENSION>(a->extension())};
    EXPECT_EQ(inst->aulViewControllers[0], held[1]);
    EXPECT_EQ(inst->aulViewControllers[1], held[0]);
    EXPECT_EQ(inst->aControllers[0].ulDisplayMask, shown[0]);
    EXPECT_EQ(inst->aControllers[1].ulDisplayMask, shown[1]);
  }
  sim::hw::Chip* chip = rig.chip(0);
  for (const sim::hw::MonitorDesc& m : rig.machine.pc().rig().boards.at(0).monitors) {
    if (m.output != sim::hw::Output::Dfp && m.output != sim::hw::Output::Crt) continue;
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, m.output);
    SCOPED_TRACE(static_cast<int>(m.output));
    EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
    EXPECT_EQ(sim::hw::SourceController(*chip, m.output), m.output == sim::hw::Output::Crt ? 0u : 1u);
  }
}

}  // namespace

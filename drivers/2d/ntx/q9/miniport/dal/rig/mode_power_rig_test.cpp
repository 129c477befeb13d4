// The miniport's mode and power requests on the default rig with the whole image behind them: a display
// driver's mode sets light every monitor, and a system standby and resume gives the same pictures back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "dal/tests/dal_override_value.h"
#include "hw/bios.h"
#include "hw/chip.h"
#include "hw/presets.h"
#include "hw/scanout.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_display.h"
#include "mp_ioctl.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using Booted = mp_test::BootedRig;

class ModePowerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    vMPResetDriverState();
    rig = std::make_unique<Booted>();
    ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  }
  void TearDown() override {
    rig.reset();
    vMPResetDriverState();
  }
  static PHW_DEVICE_EXTENSION Extension(sim::nt::vp::Adapter* a) {
    return static_cast<PHW_DEVICE_EXTENSION>(a->extension());
  }
  std::unique_ptr<Booted> rig;
};

// What a display driver does through the miniport: each view's mode is set with the miniport's
// mode-set request and read back as the current mode; every monitor shows that mode. After a system
// standby and resume (monitors, then adapters, going down; the reverse coming up) and the display
// drivers' mode sets that follow it, the monitors show the same pictures, pixel for pixel.
TEST_F(ModePowerRig, TheMiniportsModeSetLightsEveryMonitorAndAResumeKeepsThePictures) {
  auto ioctl = [&](sim::nt::vp::Adapter* a, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
    ULONG returned = 0;
    const VP_STATUS st = rig->port.device_io_control(a, code, in, inLength, out, outLength, &returned);
    return std::make_pair(st, returned);
  };
  const DAL_MODE desktop{0, 1024, 768, 32, 60};
  std::vector<DAL_MODE> running;  // per adapter, the mode its view runs
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    ASSERT_NE(Extension(a), nullptr);
    SCOPED_TRACE("adapter " + std::to_string(a->number()));
    // As a display driver's enable: the desktop's mode; a second head whose forced starting mode still
    // holds refuses it, and the driver then takes the view's mode it queries.
    auto set = [&](const DAL_MODE& m) {
      MP_SET_DISPLAY_MODE request{m, 0, m.ulWidth, {0, 0}};
      ULONG result = 0;
      const auto [st, returned] = ioctl(a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result);
      if (st != NO_ERROR) return false;
      EXPECT_EQ(returned, sizeof result);
      return result != 0;
    };
    DAL_MODE last = desktop;
    if (!set(desktop)) {
      EXPECT_EQ(Extension(a)->ulDisplayIndex, 1u) << "only a second head may refuse the desktop's mode";
      ASSERT_EQ(ioctl(a, IOCTL_MP_QUERY_VIEW_MODE, nullptr, 0, &last, sizeof last).first, NO_ERROR);
      ASSERT_TRUE(set(last)) << last.ulWidth << "x" << last.ulHeight << "x" << last.ulBitsPerPixel;
    }
    ASSERT_NE(last.ulWidth, 0u);
    running.push_back(last);
    VIDEO_MODE_INFORMATION back{};
    ASSERT_EQ(ioctl(a, IOCTL_VIDEO_QUERY_CURRENT_MODE, nullptr, 0, &back, sizeof back).first, NO_ERROR);
    EXPECT_EQ(back.VisScreenWidth, last.ulWidth);
    EXPECT_EQ(back.VisScreenHeight, last.ulHeight);
    EXPECT_EQ(back.BitsPerPlane, last.ulBitsPerPixel);
    EXPECT_EQ(back.Frequency, last.ulRefreshRate);
  }
  sim::hw::Pc& pc = rig->machine.pc();
  // A picture worth comparing: a different gradient in each chip's frame buffer.
  for (std::size_t i = 0; i < pc.chip_count(); ++i) {
    auto fb = pc.chip(i).frame_buffer();
    for (std::size_t o = 0; o < 1024u * 768 * 4 && o < fb.size(); ++o) fb[o] = static_cast<std::uint8_t>(o / 4 + o * 7 + i * 50);
  }
  auto shoot = [&] {
    std::vector<sim::hw::Image> shots;
    for (const sim::hw::BoardDesc& b : pc.rig().boards) {
      sim::hw::Chip* chip = pc.chip_by_name(b.name);
      for (const sim::hw::MonitorDesc& m : b.monitors) shots.push_back(sim::hw::RenderOutput(*chip, m.output));
    }
    return shots;
  };
  const std::vector<sim::hw::Image> before = shoot();
  for (const sim::hw::Image& image : before) {
    EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
    // The picture is a running mode, with the borders of its timing (640x480 at 60 Hz has 8 each side).
    EXPECT_TRUE(std::any_of(running.begin(), running.end(), [&](const DAL_MODE& m) {
      return image.width >= m.ulWidth && image.width <= m.ulWidth + 16 && image.height >= m.ulHeight &&
             image.height <= m.ulHeight + 16;
    })) << "a monitor shows " << image.width << "x" << image.height << ", a mode no view runs";
  }
  // The post on the way up sizes the memory with test patterns: the memory manager's list of regions to
  // keep (here the shown surface, as the manager lists its primary) is what brings the pictures back.
  std::vector<std::unique_ptr<MP_REGION_SAVE_ENTRY>> entries;
  std::vector<std::unique_ptr<MP_REGION_SAVE_LIST>> lists;
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    PHW_DEVICE_EXTENSION ext = Extension(a);
    if (ext->pShared->pvRegionSaveList) continue;  // the partner function shares it
    entries.push_back(std::make_unique<MP_REGION_SAVE_ENTRY>(MP_REGION_SAVE_ENTRY{0, 0, 1024 * 768 * 4, 0, nullptr, 0}));
    lists.push_back(std::make_unique<MP_REGION_SAVE_LIST>(
        MP_REGION_SAVE_LIST{MP_REGION_SAVE_LIST_SIZE, 1, entries.back().get(), 0, 0, nullptr}));
    ext->pShared->pvRegionSaveList = lists.back().get();
  }
  ASSERT_EQ(rig->port.system_power(VideoPowerStandBy), NO_ERROR);
  for (const sim::hw::Image& image : shoot()) EXPECT_NE(image.judgement, sim::hw::Judgement::Picture);
  ASSERT_EQ(rig->port.system_power(VideoPowerOn), NO_ERROR);
  // Coming back, each display driver sets its mode again (the first set after a power-up redetects).
  for (std::size_t i = 0; i < rig->port.adapters().size(); ++i) {
    sim::nt::vp::Adapter* a = rig->port.adapters()[i];
    SCOPED_TRACE("adapter " + std::to_string(a->number()) + " after the resume");
    MP_SET_DISPLAY_MODE request{running[i], 0, running[i].ulWidth, {0, 0}};
    ULONG result = 0;
    ASSERT_EQ(ioctl(a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result).first, NO_ERROR);
    EXPECT_NE(result, 0u);
  }
  const std::vector<sim::hw::Image> after = shoot();
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) Extension(a)->pShared->pvRegionSaveList = nullptr;
  for (const auto& e : entries) EXPECT_EQ(e->pvPoolCopy, nullptr) << "each copy is given back";
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE("monitor " + std::to_string(i));
    EXPECT_EQ(after[i].judgement, sim::hw::Judgement::Picture) << after[i].reason;
    EXPECT_EQ(after[i].width, before[i].width);
    EXPECT_EQ(after[i].height, before[i].height);
    EXPECT_TRUE(after[i].pixels == before[i].pixels) << "the resumed picture differs";
  }
}

}  // namespace

namespace {

// A CRT's detailed-timing override in the registry holds one timing and names no mode: it is the timing
// of the mode it shows and of no other. A user with an override for 800x600 at 60 Hz on a monitor that
// shows up to 1024x768, whose displays restrict the modes offered, is offered the monitor's own modes
// (not every mode of the chip, as the override once made the monitor accept), gets 1024x768 with the
// monitor's own timing (not a picture of 800x600), and 800x600 with the override's.
TEST(TimingOverrideRig, TheOverrideIsTheTimingOfItsOwnModeOnly) {
  vMPResetDriverState();
  sim::hw::RigDesc desc = sim::hw::DefaultRig();
  // The single-controller board with its CRT (a monitor of 1024x768 at most) alone.
  desc.boards.erase(desc.boards.begin());
  ASSERT_EQ(desc.boards.size(), 1u);
  desc.boards[0].vga = true;
  ASSERT_EQ(desc.boards[0].monitors.size(), 1u);
  ASSERT_EQ(desc.boards[0].monitors[0].output, sim::hw::Output::Crt);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessivo-timing-override-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // 800x600 at 60.0 Hz with totals of its own (1040 x 641), unlike the monitor's and the chip's timings.
  const ULONG fields[15] = {1040, 800, 840, 128, 641, 600, 601, 4, 4000, 0, 0, 0, 0, 0, 0};
  {
    mp_test::BootedRig first(desc, dir);
    ASSERT_EQ(first.entry, STATUS_SUCCESS);
    const std::vector<UCHAR> value = dal_kit::OverrideValue(0, fields);
    sim::nt::Registry& registry = first.machine.kernel().registry();
    const std::string key = sim::machine::Machine::DeviceKey(0);
    ASSERT_EQ(registry.set_binary(key, "DAL_CRTDTMCRTBCD", std::span<const std::uint8_t>(value.data(), value.size())),
              STATUS_SUCCESS);
    // The user lets the displays restrict the modes offered.
    ASSERT_EQ(registry.set_dword(key, "DALRULE_DISPLAYSRESTRICTMODES", 1), STATUS_SUCCESS);
  }
  // The value is read when the mode table is built: at the next boot.
  auto rig = std::make_unique<mp_test::BootedRig>(desc, dir);
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  sim::nt::vp::Adapter* a = rig->port.adapters().front();
  auto ioctl = [&](ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
    ULONG returned = 0;
    const VP_STATUS st = rig->port.device_io_control(a, code, in, inLength, out, outLength, &returned);
    return std::make_pair(st, returned);
  };

  // The view's mode list: the monitor's modes, none larger than 1024x768.
  const ULONG asked = 640;
  std::vector<DAL_MODE> list(asked);
  const auto [listed, bytes] = ioctl(IOCTL_MP_QUERY_MODE_LIST, &asked, sizeof asked, list.data(),
                                     static_cast<ULONG>(list.size() * sizeof(DAL_MODE)));
  ASSERT_EQ(listed, NO_ERROR);
  list.resize(bytes / sizeof(DAL_MODE));
  ASSERT_FALSE(list.empty());
  bool svga = false, larger = false;
  for (const DAL_MODE& m : list) {
    svga = svga || (m.ulWidth == 800 && m.ulHeight == 600 && m.ulRefreshRate == 60);
    larger = larger || m.ulWidth > 1024 || m.ulHeight > 768;
  }
  EXPECT_TRUE(svga) << "the override's own mode is offered";
  EXPECT_FALSE(larger) << "a mode larger than the monitor's is offered";

  sim::hw::Chip* chip = rig->machine.pc().chip_by_name(desc.boards[0].name);
  ASSERT_NE(chip, nullptr);
  struct Case {
    DAL_MODE mode;
    std::uint32_t htotal, vtotal;  // 0: not the override's
  } cases[] = {{DAL_MODE{0, 1024, 768, 32, 60}, 0, 0}, {DAL_MODE{0, 800, 600, 32, 60}, 1040, 641}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode.ulWidth) + "x" + std::to_string(c.mode.ulHeight));
    MP_SET_DISPLAY_MODE request{c.mode, 0, c.mode.ulWidth, {0, 0}};
    ULONG result = 0;
    ASSERT_EQ(ioctl(IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result).first, NO_ERROR);
    ASSERT_NE(result, 0u);
    const sim::hw::ControllerTiming t = chip->timing(sim::hw::SourceController(*chip, sim::hw::Output::Crt));
    EXPECT_EQ(t.width, c.mode.ulWidth);
    EXPECT_EQ(t.height, c.mode.ulHeight);
    if (c.htotal) {
      EXPECT_EQ(t.htotal, c.htotal);
      EXPECT_EQ(t.vtotal, c.vtotal);
    } else {
      EXPECT_NE(t.htotal, 1040u) << "the override's timing on a mode of another size";
    }
    const sim::hw::Image image = sim::hw::RenderOutput(*chip, sim::hw::Output::Crt);
    EXPECT_EQ(image.judgement, sim::hw::Judgement::Picture) << image.reason;
    EXPECT_EQ(image.width, c.mode.ulWidth);
    EXPECT_EQ(image.height, c.mode.ulHeight);
  }
  rig.reset();
  std::filesystem::remove_all(dir);
  vMPResetDriverState();
}

}  // namespace

namespace {

// A notebook chip's display BIOS keeps its own on/off state of the displays (its hot keys and lid go by
// it): the system turning a monitor off and on again switches the head's displays off and on there.
TEST(NotebookPower, MonitorPowerOffAndOnSwitchesTheBiosDisplaysOffAndOn) {
  vMPResetDriverState();
  sim::hw::RigDesc desc = sim::machine::ResolveRig("laptop");
  ASSERT_EQ(desc.boards.size(), 1u);
  // The laptop's chip keeps its ROM in the frame buffer, where the chip's BIOS-call hook answers without
  // calling the BIOS; the installer's override clears that, so the calls reach the video BIOS.
  desc.boards[0].unset_caps[3] = 0x10;
  auto rig = std::make_unique<mp_test::BootedRig>(desc);
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  sim::nt::vp::Adapter* a = rig->port.adapters().front();
  auto* ext = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
  ASSERT_TRUE(ext->aulCaps[2] & 0x10000000) << "the notebook chip's capability row";
  sim::hw::VideoBios* bios = rig->machine.pc().bios();
  ASSERT_NE(bios, nullptr);
  const MP_SET_DISPLAY_MODE request{DAL_MODE{0, 1024, 768, 32, 60}, 0, 1024, {0, 0}};
  ULONG result = 0, returned = 0;
  ASSERT_EQ(rig->port.device_io_control(a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result,
                                        sizeof result, &returned),
            NO_ERROR);
  ASSERT_NE(result, 0u);
  ASSERT_EQ(rig->port.enumerate_children(a), NO_ERROR);
  const std::uint32_t lcd = 0x1, crt = 0x2;  // the BIOS's bits
  ASSERT_EQ(bios->connected_displays(), lcd | crt);

  struct Step {
    ULONG state;
    std::uint32_t off;  // the displays the BIOS holds off afterwards
  } steps[] = {{VideoPowerOff, lcd | crt}, {VideoPowerOn, 0}, {VideoPowerSuspend, lcd | crt},
               {VideoPowerHibernate, 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(rig->port.set_power(a, 0x10000000, s.state), NO_ERROR) << s.state;
    EXPECT_EQ(bios->displays_off(), s.off) << "after monitor power state " << s.state;
  }
  rig.reset();
  vMPResetDriverState();
}

}  // namespace

// Display requests on booted rigs with the whole image behind the miniport: the operating system's
// display-switch hot key (a switch staged after a mode set is applied by the next mode set, and the monitors
// the switch names light), and the overlays the memory manager asks for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <memory>
#include <vector>

#include "hw/bios.h"
#include "hw/chip.h"
#include "hw/monitor.h"
#include "hw/pc.h"
#include "hw/scanout.h"
#include "machine/png.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_ioctl.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using sim::nt::vp::Adapter;

using mp_test::Ext;
using mp_test::Send;

// The display driver's mode set: the mode's result (0: refused).
ULONG SetMode(mp_test::BootedRig& rig, Adapter* a, const DAL_MODE& m) {
  MP_SET_DISPLAY_MODE request{m, 0, m.ulWidth, {0, 0}};
  ULONG result = 0;
  if (Send(rig, a, IOCTL_MP_SET_DISPLAY_MODE, &request, sizeof request, &result, sizeof result) != NO_ERROR) return 0;
  return result;
}

// A picture of each of the board's monitors, kept as PNG files when TESSIVO_SHOTS names a directory.
std::vector<sim::hw::Image> Shoot(mp_test::BootedRig& rig, std::size_t board, const std::string& name) {
  const sim::hw::BoardDesc& b = rig.machine.pc().rig().boards.at(board);
  std::vector<sim::hw::Image> shots;
  for (const sim::hw::MonitorDesc& m : b.monitors) shots.push_back(sim::hw::RenderOutput(*rig.chip(board), m.output));
  if (const char* dir = std::getenv("TESSIVO_SHOTS")) {
    std::string error;
    sim::machine::WriteMontagePng(std::filesystem::path(dir) / (name + ".png"), shots, 16, &error);
  }
  return shots;
}

// The operating system's hot key as it reaches the miniport after the display driver's mode set: the
// displays' new states, staged.
VP_STATUS StageSwitch(mp_test::BootedRig& rig, Adapter* a, const std::vector<std::pair<ULONG, ULONG>>& states) {
  std::vector<ULONG> record{static_cast<ULONG>(states.size())};
  for (const auto& [display, on] : states) {
    record.push_back(MP_CHILD_MONITOR | display);
    record.push_back(on);
  }
  return Send(rig, a, IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, record.data(),
              static_cast<ULONG>(record.size() * sizeof(ULONG)), nullptr, 0);
}

using Lit = std::vector<bool>;
Lit Lights(const std::vector<sim::hw::Image>& shots) {
  Lit lit;
  for (const sim::hw::Image& i : shots) lit.push_back(i.judgement == sim::hw::Judgement::Picture);
  return lit;
}

}  // namespace

// The first head of board 0 shows the desktop on the board's two monitors, a CRT and a flat panel: on the
// default rig (the layer applies configurations) and on the rig whose command-table board sets the modes
// through its ROM (the layer refuses the configuration requests and takes mappings). The hot key stages the first monitor alone,
// then the second alone, then both again; each staged switch is applied by the next mode set, whose reply is
// then the switch's result (the view's controllers), and the monitors the switch names are the ones that
// light, showing the desktop, and the ones the operating system then reads back as active.
TEST(DisplaySwitch, TheHotKeysSwitchLightsTheMonitorsItNamesAtTheNextModeSet) {
  struct Case {
    const char* rig;
    ULONG kinds[2];  // the display kind of the board's first and second monitor
  } cases[] = {{"default", {0, 3}}, {"cmdset", {0, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rig);
    mp_test::BootedRig rig(sim::machine::ResolveRig(c.rig));
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    Adapter* a = rig.adapter(0);
    ASSERT_NE(a, nullptr);
    PHW_DEVICE_EXTENSION e = Ext(a);
    ASSERT_EQ(e->ulDisplayIndex, 0u);
    // The displays, as the children name them.
    const ULONG first = static_cast<ULONG>(__builtin_ctz(e->aulDisplayKindMasks[c.kinds[0]]));
    const ULONG second = static_cast<ULONG>(__builtin_ctz(e->aulDisplayKindMasks[c.kinds[1]]));
    const DAL_MODE desktop{0, 1024, 768, 32, 60};
    ASSERT_NE(SetMode(rig, a, desktop), 0u);
    // The desktop: a pattern each lit monitor must show.
    auto fb = rig.chip(0)->frame_buffer();
    auto colour = [](ULONG x, ULONG y) { return ((x * 3) & 0xFF) | ((y * 5) & 0xFF) << 8 | ((x + y) & 0xFF) << 16; };
    for (ULONG y = 0; y < desktop.ulHeight; ++y)
      for (ULONG x = 0; x < desktop.ulWidth; ++x) {
        const ULONG v = colour(x, y);
        std::memcpy(fb.data() + 4 * (y * desktop.ulWidth + x), &v, 4);
      }
    const std::string name = std::string("switch-") + c.rig;
    EXPECT_EQ(Lights(Shoot(rig, 0, name + "-0")), (Lit{true, true}));

    struct Step {
      const char* what;
      std::vector<std::pair<ULONG, ULONG>> states;  // display index, on
      Lit lit;
    } steps[] = {
        {"the first alone", {{first, 1}, {second, 0}}, {true, false}},
        {"the second alone", {{first, 0}, {second, 1}}, {false, true}},
        {"both", {{first, 1}, {second, 1}}, {true, true}},
    };
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.what);
      const std::string shot = name + "-" + std::to_string(++n);
      const Lit before = Lights(Shoot(rig, 0, shot + "-before"));
      ASSERT_EQ(StageSwitch(rig, a, s.states), NO_ERROR);
      EXPECT_EQ(e->ulSwitchPending, 1u) << "staged after the mode set";
      EXPECT_EQ(Lights(Shoot(rig, 0, shot + "-staged")), before) << "nothing changes before the next mode set";
      EXPECT_NE(SetMode(rig, a, desktop), 0u) << "the switch's result: the view's controllers";
      EXPECT_EQ(e->ulSwitchPending, 0u);
      const std::vector<sim::hw::Image> shots = Shoot(rig, 0, shot + "-applied");
      EXPECT_EQ(Lights(shots), s.lit);
      // The operating system reads the switch back (its next hot key starts from it): a monitor is active
      // exactly when it lights.
      const ULONG displays[2] = {first, second};
      for (int m = 0; m < 2; ++m) {
        const ULONG id = MP_CHILD_MONITOR | displays[m];
        ULONG state = 0xDEADBEEF;
        ASSERT_EQ(Send(rig, a, IOCTL_VIDEO_GET_CHILD_STATE, &id, sizeof id, &state, sizeof state), NO_ERROR);
        EXPECT_EQ(state & 0x3, s.lit[m] ? 1u : 0u) << "the child state of monitor " << m;
      }
      for (const sim::hw::Image& i : shots)
        if (i.judgement == sim::hw::Judgement::Picture) {
          ASSERT_EQ(i.width, desktop.ulWidth);
          ASSERT_EQ(i.height, desktop.ulHeight);
          for (auto [x, y] : {std::pair<ULONG, ULONG>{0, 0}, {517, 300}, {1023, 767}})
            EXPECT_EQ(i.at(x, y), colour(x, y)) << "the desktop at " << x << "," << y;
        }
    }
  }
}

// The memory manager asks for an overlay with format 7, 6 or 8 for its RGB surfaces and 0 for every other
// (its video formats among them), as a video player's surface needs: each is given on the head's first
// controller, shown by the query and given back by the free. A video overlay gets the controller object's
// colour conversion (registers 840-845 hold a matrix), an RGB one passes its colours through; a format
// past 8 is refused and leaves the controller without an overlay.
TEST(Overlay, TheMemoryManagersOverlaysAreGivenForEveryFormatItAsksFor) {
  mp_test::BootedRig rig(sim::machine::ResolveRig("default"));
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  Adapter* a = rig.adapter(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(SetMode(rig, a, DAL_MODE{0, 1024, 768, 32, 60}), 0u);
  sim::hw::Chip& chip = *rig.chip(0);
  struct Case {
    const char* what;
    ULONG format;
    VP_STATUS status;
    bool matrix;  // a conversion is programmed
  } cases[] = {
      {"a video format (0)", 0, NO_ERROR, true},
      {"5-6-5 (6)", 6, NO_ERROR, false},
      {"1-5-5-5 (7)", 7, NO_ERROR, false},
      {"8-8-8-8 (8)", 8, NO_ERROR, false},
      {"past the formats (9)", 9, ERROR_INVALID_PARAMETER, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONG request[3] = {720 * 2, 480, c.format};  // pitch in bytes, height in lines, format
    EXPECT_EQ(Send(rig, a, IOCTL_MP_ALLOC_OVERLAY, request, sizeof request, nullptr, 0), c.status);
    EXPECT_EQ(Send(rig, a, IOCTL_MP_QUERY_OVERLAY, nullptr, 0, nullptr, 0), c.status) << "the controller's overlay";
    if (c.status != NO_ERROR) continue;
    const ULONG row = chip.read_register(840), offset = chip.read_register(841);
    if (c.matrix)
      EXPECT_NE(row & ~0x10001u, 0u) << std::hex << row << ": a conversion row";
    else
      EXPECT_TRUE((row & ~0x10001u) == 0 && (offset & 0x10000000)) << std::hex << row << " " << offset;
    EXPECT_EQ(Send(rig, a, IOCTL_MP_FREE_OVERLAY, nullptr, 0, nullptr, 0), NO_ERROR);
    EXPECT_EQ(Send(rig, a, IOCTL_MP_QUERY_OVERLAY, nullptr, 0, nullptr, 0), ERROR_INVALID_PARAMETER) << "given back";
  }
}

// The first head's mode set took the board's displays into its view (on the default rig both monitors on one
// controller, on the command-table board each on a controller of its own); the operating system then turns
// the second head on (its dual-view switch). The miniport makes room in the first head's view (a display,
// or the second controller, given up) through the requests the board's layer takes, so the second head's
// view is enabled with a controller and a display of its own, and the first keeps one of each.
TEST(DualView, TheSecondHeadStartsBesideAFirstHeadThatTookTheBoardsDisplays) {
  for (const char* name : {"default", "cmdset"}) {
    SCOPED_TRACE(name);
    mp_test::BootedRig rig(sim::machine::ResolveRig(name));
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    Adapter* a = rig.adapter(0);
    Adapter* b = rig.adapter(0, 1);
    ASSERT_TRUE(a && b);
    ASSERT_NE(SetMode(rig, a, DAL_MODE{0, 1024, 768, 32, 60}), 0u);
    ASSERT_EQ(Lights(Shoot(rig, 0, std::string("dualview-") + name + "-first")), (Lit{true, true}));
    const ULONG on = 1;
    ASSERT_EQ(Send(rig, b, IOCTL_VIDEO_SWITCH_DUALVIEW, &on, sizeof on, nullptr, 0), NO_ERROR);
    EXPECT_TRUE(Ext(b)->ulViewState & MP_VIEW_ENABLED) << "the second head's view";
    ULONG controllers[2] = {};
    for (ULONG view = 0; view < 2; ++view) {
      const DAL_REQUEST request{sizeof(DAL_REQUEST), DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, view};
      DAL_VIEW_CONTROLLERS_REPLY reply{};
      ASSERT_EQ(ulMPDalSend(Ext(a), &request, sizeof request, &reply, sizeof reply), DAL_RESULT_OK);
      controllers[view] = reply.ulViewControllers;
    }
    EXPECT_NE(controllers[0], 0u);
    EXPECT_NE(controllers[1], 0u);
    EXPECT_EQ(controllers[0] & controllers[1], 0u) << "a controller of each view's own";
    MPDalLock lock{Ext(a)};
    ASSERT_TRUE(lock);
    const ULONG first = ulDALGetViewDisplays(Ext(a)->pDalInstance, 0), second = ulDALGetViewDisplays(Ext(a)->pDalInstance, 1);
    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_EQ(first & second, 0u);
  }
}

// Before the display driver's first mode set the hot key is the video BIOS's business: the check of the
// displays asked for reads the connected ones from the BIOS (a display unplugged since is refused), and the
// switch tells the BIOS which displays to light. An adapter without the BIOS (not the VGA owner) cannot
// check the displays before a mode set.
TEST(DisplaySwitch, BeforeTheFirstModeSetTheHotKeyGoesToTheVideoBios) {
  mp_test::BootedRig rig(sim::machine::ResolveRig("default"));
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  Adapter* a = rig.adapter(0);
  ASSERT_NE(a, nullptr);
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_EQ(e->ulOwnsVga, 1u);
  ASSERT_EQ(e->ulModeSet, 0u);
  const ULONG crt = static_cast<ULONG>(__builtin_ctz(e->aulDisplayKindMasks[0]));
  const ULONG dfp = static_cast<ULONG>(__builtin_ctz(e->aulDisplayKindMasks[3]));
  sim::hw::VideoBios* bios = rig.machine.pc().bios();
  ASSERT_NE(bios, nullptr);
  auto record = [](std::vector<std::pair<ULONG, ULONG>> states) {
    std::vector<ULONG> r{static_cast<ULONG>(states.size())};
    for (const auto& [display, on] : states) {
      r.push_back(MP_CHILD_MONITOR | display);
      r.push_back(on);
    }
    return r;
  };
  auto validate = [&](Adapter* to, const std::vector<ULONG>& r, ULONG* answer) {
    *answer = 0xDEADBEEF;
    return Send(rig, to, IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION, r.data(),
                static_cast<ULONG>(r.size() * sizeof(ULONG)), answer, sizeof *answer);
  };

  ULONG answer = 0;
  ASSERT_EQ(validate(a, record({{crt, 1}, {dfp, 1}}), &answer), NO_ERROR);
  EXPECT_EQ(answer, 1u) << "both monitors are plugged in";
  rig.chip(0)->monitor(sim::hw::Output::Dfp)->set_connected(false);
  ASSERT_EQ(validate(a, record({{crt, 0}, {dfp, 1}}), &answer), NO_ERROR);
  EXPECT_EQ(answer, 0u) << "the flat panel was unplugged";
  EXPECT_EQ(e->ulDisplayConnections, e->aulDisplayKindMasks[0]) << "as the BIOS reports them";
  rig.chip(0)->monitor(sim::hw::Output::Dfp)->set_connected(true);

  struct Step {
    std::vector<std::pair<ULONG, ULONG>> states;
    ULONG biosBits;
  } steps[] = {{{{crt, 1}, {dfp, 0}}, 0x02}, {{{crt, 0}, {dfp, 1}}, 0x08}, {{{crt, 1}, {dfp, 1}}, 0x0A}};
  for (const Step& s : steps) {
    const std::vector<ULONG> r = record(s.states);
    ASSERT_EQ(Send(rig, a, IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION, r.data(), static_cast<ULONG>(r.size() * sizeof(ULONG)),
                   nullptr, 0),
              NO_ERROR);
    EXPECT_EQ(bios->active_displays(), s.biosBits);
    EXPECT_EQ(e->ulSwitchPending, 0u) << "nothing waits for a mode set";
  }

  Adapter* other = rig.adapter(1);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(Ext(other)->ulOwnsVga, 0u);
  EXPECT_EQ(validate(other, record({{0, 1}}), &answer), ERROR_INVALID_PARAMETER);
}

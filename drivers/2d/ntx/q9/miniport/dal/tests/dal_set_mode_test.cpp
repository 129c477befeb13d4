// Setting a mode on a view end to end through the kit's controller and display objects: the table
// lookup, the call order of the programming, events with a sink that calls back, the viewport and start
// address, the large-desktop split, bandwidth held and given back, displays moving between controllers,
// the panel-resolution message, refusals; gamma ramps and palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "dal/dal_controller_config.h"
#include "dal/dal_gamma.h"
#include "dal/dal_request.h"
#include "dal/dal_set_mode.h"
#include "dal_kit.h"
#include "dal_request_kit.h"

using namespace dal_kit;

namespace {

constexpr ULONG kSetModeCrt = 0, kSetModeLcd = 2;

class DalSetMode : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset();
    UseCrtLcdTv();
    for (FakeDisplay& d : K().displays) d.caps_b |= GDO_B_MODE_TIMING;
    K().controller.s |= GCO_S_MODE_CHANGE_NOTICES;
    K().connected = 1u << kSetModeCrt;
  }
  // Initializes, lays out the table and enables view 0 (controller 0 drives the CRT).
  DAL_INSTANCE* Start(std::initializer_list<std::pair<DAL_MODE, ULONG>> modes) {
    EXPECT_TRUE(layer.Initialize());
    DAL_INSTANCE* inst = layer.inst();
    inst->ulModeCount = 0;
    for (const auto& [m, displays] : modes) Add(m, displays);
    EXPECT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    K().calls.clear();
    K().events.clear();
    return inst;
  }
  void Add(DAL_MODE m, ULONG displays = 0x7F) {
    DAL_INSTANCE* inst = layer.inst();
    ULONG at = 0;
    // A large desktop is entered through controller 0 only.
    const ULONG controllers = (m.ulFlags & DALMODE_LARGE_DESKTOP) ? 1 : 2;
    for (ULONG c = 0; c < controllers; ++c)
      ASSERT_NE(ulDALAddModeForController(inst, &m, nullptr, c, &at, 0), DAL_ADD_REFUSED);
    ASSERT_TRUE(bDALFindMode(inst, &m, &at));
    pDALModeTable(inst)[at].aulDisplayMask[0] = pDALModeTable(inst)[at].aulDisplayMask[1] = displays;
  }
  // The configuration request's size limit: controller 0 shows a window of the mode's size (the CRT).
  void LimitController0(const DAL_MODE& window) {
    DAL_CONTROLLER_CONFIG config{};
    config.ulSize = sizeof config;
    config.ulWidth = window.ulWidth;
    config.ulHeight = window.ulHeight;
    config.ulDisplayMask = 1u << kSetModeCrt;
    config.ulRefreshRate = window.ulRefreshRate;
    config.ulSizeLimit = 1;
    std::vector<ULONG> payload(sizeof config / 4);
    std::memcpy(payload.data(), &config, sizeof config);
    RequestExchange x;
    ASSERT_EQ(x.SendRequest(layer.raw(),
                            DAL_REQUEST{sizeof(DAL_REQUEST) + sizeof config, DALREQ_CONTROLLER_SET_CONFIG, 0, 0}, 8,
                            payload, 0),
              DAL_RESULT_OK);
  }
  // The controller and display slots called, by name, in order.
  static std::vector<std::string> Order(std::initializer_list<const char*> slots) {
    std::vector<std::string> out;
    for (const Call& c : K().calls)
      if (std::find(slots.begin(), slots.end(), c.slot) != slots.end()) out.push_back(c.slot);
    return out;
  }
  Layer layer;
};

std::vector<ULONG> Events() {
  std::vector<ULONG> out;
  for (const DAL_EVENT_RECORD& e : K().events) out.push_back(e.ulEvent);
  return out;
}

TEST_F(DalSetMode, ARequestBetweenTwoRefreshRatesProgramsTheLowerInTheFixedOrder) {
  std::vector<UCHAR> channel(512);
  for (ULONG i = 0; i < 256; ++i) channel[2 * i] = 0x34, channel[2 * i + 1] = static_cast<UCHAR>(255 - i);
  for (const char* colour : {"Red", "Green", "Blue"}) SetBytes(std::string("DALDriverGammaData_Index0") + colour, channel);
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 75), 0x7F}, {Mode(1024, 768, 32, 60), 0x7F}, {Mode(640, 480, 32, 60), 0x7F}});
  // The miniport's sink calls back into the layer while the controller is being programmed.
  std::vector<ULONG> seen;
  K().on_event = [&](const DAL_EVENT_RECORD& e) {
    DAL_MODE m{};
    ULONG first[4] = {};
    if (e.ulEvent == DALEVENT_DISPLAY_CHANGE_DONE && bDALGetControllerTiming(layer.raw(), &m, first, nullptr, 0))
      seen = {ulDALGetViewDisplays(layer.raw(), 0), m.ulRefreshRate, first[2]};
  };
  DAL_MODE request = Mode(1024, 768, 32, 70);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0x1u);
  EXPECT_EQ(request.ulRefreshRate, 60u);
  EXPECT_EQ(Events(), (std::vector<ULONG>{DALEVENT_MODE_SET_DONE, DALEVENT_DISPLAY_CHANGE_BEGIN, DALEVENT_DISPLAY_CHANGE_DONE}));
  EXPECT_EQ(seen, (std::vector<ULONG>{1u << kSetModeCrt, 60, 1024}));
  EXPECT_EQ(Order({"PreModeChange", "SetMode", "SetGamma", "SetGamma16", "PostModeChange", "SetModeOutput"}),
            (std::vector<std::string>{"PreModeChange", "SetMode", "SetGamma", "SetModeOutput", "PostModeChange"}));
  auto set = CallsTo("SetMode", "KITGCO");
  ASSERT_EQ(set.size(), 1u);
  // The pitch of 1024 pixels reaches the controller object in bytes.
  EXPECT_EQ(std::vector<ULONG_PTR>(set[0].args.begin() + 2, set[0].args.begin() + 5), (std::vector<ULONG_PTR>{0, 0, 4096}));
  EXPECT_EQ(set[0].args[9], 60u);
  // The ramp read at enable went to the controller in its 8-bit form: the high bytes.
  auto gamma = CallsTo("SetGamma");
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].args[2], 254u);
  EXPECT_EQ(gamma[0].args[6], 0u);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulRefreshRate, 60u);
  EXPECT_TRUE(inst->aViews[0].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED);
  EXPECT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1024u);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_FALSE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_EVENTS);
  EXPECT_EQ(inst->aDisplays[kSetModeCrt].lController, 0);
  EXPECT_TRUE(K().ring.empty());

  // A mode set after it starts over: the controller is marked for the view again, nothing else carries.
  K().calls.clear();
  DAL_MODE again = Mode(640, 480, 32, 60);
  EXPECT_EQ(bDALSetViewMode(inst, 0, &again, 0, 640, 0), 0x1u);
  EXPECT_EQ(inst->aViews[0].PreviousMode.ulWidth, 1024u);
  EXPECT_EQ(CallsTo("SetGamma").size(), 1u);  // every mode set hands the ramp over
}

// A mode set that changes the refresh rate alone programs the controller with the new rate and asks the
// display for that rate's timing; the same mode again programs it again (every mode set programs). The
// controller's rate is what the display takes: a rate the table does not allow for the display gives the
// lower entry on the controller while the view keeps the rate it was asked for.
TEST_F(DalSetMode, ARefreshChangeAloneReprogramsTheControllerAtTheNewRate) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 75), 0x7F}, {Mode(1024, 768, 32, 60), 0x7F}, {Mode(640, 480, 32, 60), 0x7F}});
  DAL_MODE at75 = Mode(1024, 768, 32, 75);
  ULONG entry75 = 0;
  ASSERT_TRUE(bDALFindMode(inst, &at75, &entry75));
  struct Step {
    const char* what;
    ULONG asked;
    ULONG displays75;  // displays the 75 Hz entry allows
    ULONG programmed, recorded;
  };
  const Step steps[] = {
      {"first set at 60 Hz", 60, 0x7F, 60, 60},
      {"same size at 75 Hz", 75, 0x7F, 75, 75},
      {"the same mode again", 75, 0x7F, 75, 75},
      {"back to 60 Hz", 60, 0x7F, 60, 60},
      {"75 Hz the CRT cannot take", 75, 0x7F & ~(1u << kSetModeCrt), 60, 75},
      {"75 Hz allowed again", 75, 0x7F, 75, 75},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    pDALModeTable(inst)[entry75].aulDisplayMask[0] = pDALModeTable(inst)[entry75].aulDisplayMask[1] = st.displays75;
    K().calls.clear();
    DAL_MODE request = Mode(1024, 768, 32, st.asked);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), 0x1u);
    const auto set = CallsTo("SetMode", "KITGCO");
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].args[9], st.programmed);
    bool timingAsked = false;
    for (const Call& c : CallsTo("GetModeTiming"))
      if (c.args.size() > 3 && c.args[1] == 1024 && c.args[3] == st.programmed) timingAsked = true;
    EXPECT_TRUE(timingAsked) << "the display's timing for the programmed rate";
    EXPECT_EQ(inst->aControllers[0].CurrentMode.ulRefreshRate, st.programmed);
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulRefreshRate, st.recorded);
    EXPECT_EQ(request.ulRefreshRate, st.recorded);
  }
}

TEST_F(DalSetMode, AnUnloadedRampIsTheIdentityNotBlack) {
  K().controller.s |= GCO_S_GAMMA16;
  DAL_INSTANCE* inst = Start({{Mode(800, 600, 16, 60), 0x7F}});
  DAL_MODE request = Mode(800, 600, 16, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 800, 0), 0x1u);
  auto gamma = CallsTo("SetGamma16");
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].args[2], 257u);          // entry 1
  EXPECT_EQ(gamma[0].args[6], 255u * 257u);   // entry 255
  // A controller that no view holds (a detection shows a display on it) shows the identity too.
  K().calls.clear();
  DAL_MODE probe = Mode(640, 480, 8, 60);
  vDALProgramController(inst, 1, &probe, 1u << kSetModeLcd, 0, 640);
  gamma = CallsTo("SetGamma16");
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].args[1], 1u);
  EXPECT_EQ(gamma[0].args[5], 128u * 257u);
}

// A mode that the view's displays cannot show whole is shown through the largest smaller mode they show: a
// window of the desktop, centred in it, its left edge rounded up to 8 pixels. Under the rule that never
// lowers a view the mode is refused instead (the view-mode check refuses it too), unless a configuration
// request gave the controller a size limit, which asks for the window on purpose.
TEST_F(DalSetMode, ALargerDesktopIsShownThroughACentredWindowUnlessTheViewIsNeverLowered) {
  struct Case {
    DAL_MODE request, shown;
    ULONG left, top;
  } cases[] = {
      {Mode(1280, 1024, 32, 60), Mode(1024, 768, 32, 60), 128, 128},
      {Mode(1000, 700, 32, 60), Mode(640, 480, 32, 60), 184, 110},
  };
  for (const bool neverLower : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.request.ulWidth) + (neverLower ? ", never lowered" : ""));
      SetUp();
      layer = Layer();
      if (neverLower) SetDword("DALRULE_DONOTLOWERVIEW", 1);
      // The request is in the table but no display can show it; the smaller mode they all show.
      DAL_INSTANCE* inst = Start({{c.request, 0}, {c.shown, 0x7F}});
      DAL_MODE shown = c.shown;
      ASSERT_EQ(bDALSetViewMode(inst, 0, &shown, 0x1000, c.shown.ulWidth, 1), 0x1u);
      auto windowShown = [&] {
        const DAL_CONTROLLER& ctl = inst->aControllers[0];
        EXPECT_EQ(std::vector<ULONG>(ctl.aulFirstRect, ctl.aulFirstRect + 4),
                  (std::vector<ULONG>{c.left, c.top, c.left + c.shown.ulWidth, c.top + c.shown.ulHeight}));
        EXPECT_EQ(std::vector<ULONG>(ctl.aulSecondRect, ctl.aulSecondRect + 4),
                  (std::vector<ULONG>{0, 0, c.request.ulWidth, c.request.ulHeight}));
        auto set = CallsTo("SetMode", "KITGCO");
        ASSERT_EQ(set.size(), 1u);
        EXPECT_EQ(set[0].args[6], c.shown.ulWidth);
        EXPECT_EQ(set[0].args[3], 0x1000 + (c.top * c.request.ulWidth + c.left) * 4);  // linear start address
        EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, c.request.ulWidth);
      };
      K().calls.clear();
      DAL_MODE request = c.request;
      if (!neverLower) {
        EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), 0x1u);
        ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0x1000, c.request.ulWidth, 1), 0x1u);
        windowShown();
        continue;
      }
      EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0x1000, c.request.ulWidth, 1), 0u);
      EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
      EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, c.shown.ulWidth);
      EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), 0u) << "the view-mode check refuses it too";
      // Controller 0 configured to show a window of the shown size.
      LimitController0(c.shown);
      K().calls.clear();
      request = c.request;
      ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0x1000, c.request.ulWidth, 1), 0x1u);
      windowShown();
    }
  }
}

TEST_F(DalSetMode, TiledSurfacesAddressThroughTheTiles) {
  EXPECT_EQ(ulDALTiledOffset(70, 9, 4, 1024, 256, 8), 35096u);
  ULONG x = 0, y = 0;
  vDALTiledPosition(35096, 4, 256, 1024, 8, &x, &y);
  EXPECT_EQ(x, 70u);
  EXPECT_EQ(y, 9u);
  for (ULONG px : {0u, 63u, 64u, 1023u})
    for (ULONG py : {0u, 7u, 8u, 767u}) {
      vDALTiledPosition(ulDALTiledOffset(px, py, 4, 1024, 256, 8), 4, 256, 1024, 8, &x, &y);
      EXPECT_EQ(x, px);
      EXPECT_EQ(y, py);
    }
  // A record without tile sizes describes a linear surface; nothing divides by zero.
  EXPECT_EQ(ulDALTiledOffset(3, 2, 4, 100, 0, 8), (2u * 100 + 3) * 4);
  vDALTiledPosition(808, 4, 0, 100, 8, &x, &y);
  EXPECT_EQ(x, 2u);
  EXPECT_EQ(y, 2u);

  // The mode set asks the controller object for the layout when it does not take windows itself.
  K().controller.display_offset[5] = GCO_SURFACE_TILED;
  K().controller.display_offset[6] = 256;
  K().controller.display_offset[7] = 8;
  DAL_INSTANCE* inst = Start({{Mode(1280, 1024, 32, 60), 0}, {Mode(1024, 768, 32, 60), 0x7F}});
  DAL_MODE window = Mode(1024, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &window, 0, 1024, 1), 0x1u);
  LimitController0(window);
  K().calls.clear();
  DAL_MODE request = Mode(1280, 1024, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1280, 1), 0x1u);
  EXPECT_EQ(CallsTo("SetMode", "KITGCO")[0].args[3], ulDALTiledOffset(128, 128, 4, 1280, 256, 8));
}

TEST_F(DalSetMode, ALargeDesktopIsSplitAcrossBothControllers) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(2048, 768, 32, 60, DALMODE_LARGE_DESKTOP), 0x7F}, {Mode(1024, 768, 32, 60), 0x7F}});
  inst->aulViewControllers[0] = 0x3;
  inst->aControllers[0].ulDisplayMask = 1u << kSetModeCrt;
  inst->aControllers[1].ulDisplayMask = 1u << kSetModeLcd;
  DAL_MODE request = Mode(2048, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 2048, 1), 0x3u);
  for (ULONG c = 0; c < 2; ++c) {
    const DAL_CONTROLLER& ctl = inst->aControllers[c];
    EXPECT_EQ(ctl.CurrentMode.ulWidth, 1024u);
    EXPECT_TRUE(ctl.ulFlags & DAL_CONTROLLER_SECOND_RECT);
    EXPECT_EQ(std::vector<ULONG>(ctl.aulSecondRect, ctl.aulSecondRect + 4),
              (std::vector<ULONG>{c * 1024, 0, (c + 1) * 1024, 768}));
  }
  EXPECT_TRUE(bDALIsViewMultiController(inst, 0));
  // One view over two controllers: the controller object hears of the large desktop.
  auto events = CallsTo("SetEvent", "KITGCO");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().args[2], 3u);
  // Each controller's details report the half it shows, at the view's refresh.
  for (ULONG c = 0; c < 2; ++c) {
    RequestExchange x;
    ASSERT_EQ(x.SendRequest(layer.raw(), DAL_REQUEST{sizeof(DAL_REQUEST), DALREQ_CONTROLLER_GET_DETAILS, c, 0}, 112, {},
                            0),
              DAL_RESULT_OK);
    EXPECT_EQ(x.ReplyWord(4), c);
    EXPECT_EQ(x.ReplyWord(40), 1024u) << c;
    EXPECT_EQ(x.ReplyWord(44), 768u) << c;
    EXPECT_EQ(x.ReplyWord(60), 60u) << c;
  }
}

// A large desktop over the two controllers a configuration gave the view: each controller shows its half
// at the rate saved for it with the desktop's mode ("RefrRate"), 0 keeping the desktop's own.
TEST_F(DalSetMode, ALargeDesktopShowsEachHalfAtItsSavedRefresh) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(2048, 768, 32, 60, DALMODE_LARGE_DESKTOP), 0x7F},
                              {Mode(1024, 768, 32, 75), 0x7F},
                              {Mode(1024, 768, 32, 60), 0x7F}});
  DAL_MODE first = Mode(1024, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &first, 0, 1024, 1), 0x1u);
  std::vector<ULONG> payload;
  for (ULONG c : {0u, 1u}) {
    DAL_CONTROLLER_CONFIG config{};
    config.ulSize = sizeof config;
    config.ulController = c;
    config.ulWidth = 1024;
    config.ulHeight = 768;
    config.ulDisplayMask = 1u << (c == 0 ? kSetModeCrt : kSetModeLcd);
    config.ulRefreshRate = 60;
    const auto* words = reinterpret_cast<const ULONG*>(&config);
    payload.insert(payload.end(), words, words + sizeof config / 4);
  }
  RequestExchange x;
  ASSERT_EQ(x.SendRequest(layer.raw(),
                          DAL_REQUEST{static_cast<ULONG>(sizeof(DAL_REQUEST) + 4 * payload.size()),
                                      DALREQ_CONTROLLER_SET_CONFIG, 0, 0},
                          8, payload, 0),
            DAL_RESULT_OK);
  ASSERT_EQ(inst->aulViewControllers[0], 0x3u);

  SetBytes("DALRefrRate2048x768x0x60", {75, 0, 0, 0, 0, 0, 0, 0});
  DAL_MODE desktop = Mode(2048, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &desktop, 0, 2048, 1), 0x3u);
  EXPECT_EQ(inst->aControllers[0].CurrentMode.ulWidth, 1024u);
  EXPECT_EQ(inst->aControllers[0].CurrentMode.ulRefreshRate, 75u);
  EXPECT_EQ(inst->aControllers[1].CurrentMode.ulWidth, 1024u);
  EXPECT_EQ(inst->aControllers[1].CurrentMode.ulRefreshRate, 60u);
  EXPECT_EQ(inst->aViews[0].ModeInUse.ulRefreshRate, 60u);

  // A value of another length is no override: both halves at the desktop's rate.
  SetBytes("DALRefrRate2048x768x0x60", {75, 0, 0, 0});
  ASSERT_EQ(bDALSetViewMode(inst, 0, &desktop, 0, 2048, 1), 0x3u);
  EXPECT_EQ(inst->aControllers[0].CurrentMode.ulRefreshRate, 60u);
}

// A desktop of one controller set on a view its driver has not marked active suspends the large-desktop
// restriction (and records that it did, so the restriction is saved as suspended); on an active view, or
// for a large desktop, the restriction stays.
TEST_F(DalSetMode, AnInactiveViewsOrdinaryModeSuspendsTheLargeDesktopRestriction) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  SetDword("DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP", 1);
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}, {Mode(800, 600, 32, 60), 0x7F}});
  ASSERT_TRUE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP));
  ulDALMarkViewActive(inst, 0);
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 1024, 1), 0x1u);
  EXPECT_TRUE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP)) << "the view is active";
  EXPECT_FALSE(inst->ulSaveFlags & DAL_SAVE_LARGE_DESKTOP_SUSPENDED);

  ulDALMarkViewInactive(inst, 0);
  mode = Mode(800, 600, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &mode, 0, 800, 1), 0x1u);
  EXPECT_FALSE(bDALRule(inst, DALRULE_DISPLAYSRESTRICTMODESLARGEDESKTOP));
  EXPECT_TRUE(inst->ulSaveFlags & DAL_SAVE_LARGE_DESKTOP_SUSPENDED);
}

// Two controllers that do not fit side by side at the mode asked: the second controller's candidate is
// lowered first (a lower rate of the size, then smaller sizes down to its floor), then the first's with the
// second starting again from its first candidate; a pair that fits nowhere above the floors is refused. A
// release gives back exactly what the programming took.
TEST_F(DalSetMode, TightBandwidthLowersTheSecondControllerFirstAndReleaseGivesExactlyBack) {
  struct Case {
    ULONG available, result;
    DAL_MODE shown[2];
  };
  const Case cases[] = {
      {2200, 0x3, {Mode(1024, 768, 32, 75), Mode(1024, 768, 32, 60)}},
      {1950, 0x3, {Mode(1024, 768, 32, 75), Mode(800, 600, 32, 60)}},
      {1700, 0x3, {Mode(1024, 768, 32, 60), Mode(640, 480, 32, 60)}},
      {1100, 0, {}},
  };
  auto bandwidth = [](const DAL_MODE& m) { return m.ulWidth * m.ulRefreshRate / 64; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.available);
    SetUp();
    layer = Layer();
    K().controller.s |= GCO_S_BANDWIDTH;
    K().controller.bandwidth = [&](const DAL_MODE& m) { return GCO_FIXED{bandwidth(m), 0}; };
    K().controller.available[0] = GCO_FIXED{c.available, 0};
    K().controller.available[1] = GCO_FIXED{c.available, 0};
    K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
    DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 75), 0x7F},
                                {Mode(1024, 768, 32, 60), 0x7F},
                                {Mode(800, 600, 32, 60), 0x7F},
                                {Mode(640, 480, 32, 60), 0x7F}});
    inst->aulViewControllers[0] = 0x3;
    inst->aControllers[0].ulDisplayMask = 1u << kSetModeCrt;
    inst->aControllers[1].ulDisplayMask = 1u << kSetModeLcd;
    DAL_MODE request = Mode(1024, 768, 32, 75);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 1), c.result);
    GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
    if (!c.result) {
      EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
      EXPECT_EQ(gco->FirstAvailable.ulWhole, c.available);
      continue;
    }
    for (ULONG k = 0; k < 2; ++k) {
      EXPECT_EQ(inst->aControllers[k].CurrentMode.ulWidth, c.shown[k].ulWidth) << k;
      EXPECT_EQ(inst->aControllers[k].CurrentMode.ulRefreshRate, c.shown[k].ulRefreshRate) << k;
    }
    EXPECT_EQ(gco->FirstAvailable.ulWhole, c.available - bandwidth(c.shown[0]) - bandwidth(c.shown[1]));
    vDALReleaseViewControllers(inst, 0);
    EXPECT_EQ(gco->FirstAvailable.ulWhole, c.available);
  }

  SetUp();
  layer = Layer();
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth, 0}; };
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  // Bandwidth that is not there is not taken, so a release gives nothing back (also with the check off).
  vDALSetRule(inst, DALRULE_DISABLEBANDWIDTH, true);
  gco->FirstAvailable = GCO_FIXED{100, 0};
  DAL_MODE big = Mode(1024, 768, 32, 60);
  vDALProgramController(inst, 0, &big, 1u << kSetModeCrt, 0, 1024);
  EXPECT_EQ(inst->aControllers[0].ModeBandwidth.ulWhole, 0u);
  EXPECT_EQ(gco->FirstAvailable.ulWhole, 100u);
  vDALReleaseController(inst, 0);
  EXPECT_EQ(gco->FirstAvailable.ulWhole, 100u);
}

// Two heads, each on its own controller; the second head's display driver is disabled. Its controller is
// switched off and gives back what it held: its bandwidth and its view's share of the frame buffer, so the
// first head then gets a 1600x1200 desktop that did not fit beside the second. A head kept lit for the VGA
// owner keeps what it holds.
TEST_F(DalSetMode, ADisabledHeadGivesBackItsBandwidthAndItsShareOfTheFrameBuffer) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept lit" : "switched off");
    SetUp();
    layer = Layer();
    K().adapter.ulFrameBufferLength = 12u << 20;
    K().controller.s |= GCO_S_BANDWIDTH;
    K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth * m.ulRefreshRate / 64, 0}; };
    K().controller.available[0] = K().controller.available[1] = GCO_FIXED{5000, 0};
    K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
    SetDword("DALRULE_NOFORCEBOOT", 1);
    DAL_INSTANCE* inst =
        Start({{Mode(1600, 1200, 32, 60), 0x7F}, {Mode(1024, 768, 32, 60), 0x7F}, {Mode(640, 480, 32, 60), 0x7F}});
    ASSERT_EQ(ulDALEnableView(inst, 1), DAL_ENABLE_OK);
    DAL_MODE first = Mode(1024, 768, 32, 60), second = Mode(1600, 1200, 32, 60);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &first, 0, 1024, 1), 0x1u);
    ASSERT_EQ(bDALSetViewMode(inst, 1, &second, 0, 1600, 1), 0x2u);
    GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
    ASSERT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1024 * 60 / 64 - 1600 * 60 / 64);
    DAL_MODE larger = Mode(1600, 1200, 32, 60);
    ASSERT_EQ(bDALSetViewMode(inst, 0, &larger, 0, 1600, 1), 0u) << "no room beside the second head";

    vDALDisableView(inst, 1, keep ? TRUE : FALSE);
    if (keep) {
      EXPECT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1024 * 60 / 64 - 1600 * 60 / 64);
      EXPECT_EQ(bDALSetViewMode(inst, 0, &larger, 0, 1600, 1), 0u);
      continue;
    }
    EXPECT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1024 * 60 / 64);
    EXPECT_EQ(inst->aViews[1].ulFrameBufferShare, 0u);
    EXPECT_EQ(bDALSetViewMode(inst, 0, &larger, 0, 1600, 1), 0x1u);
    EXPECT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1600 * 60 / 64);
  }
}

// The combination check counts the extra allocation an LCD controller's programming takes, as the
// programming then holds it; a CRT controller takes none.
TEST_F(DalSetMode, TheCombinationCountsTheLcdsExtraAllocation) {
  struct Case {
    ULONG available, display, result, left;
  };
  const Case cases[] = {
      {1100, kSetModeLcd, 0, 1100},  // 1024 fits, 1024 + 100 does not
      {1124, kSetModeLcd, 0x1, 0},   // both fit; the programming holds both
      {1100, kSetModeCrt, 0x1, 76},  // no extra for a CRT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.available << " display " << c.display);
    SetUp();  // a fresh kit: the layer below is started on it
    K().controller.s |= GCO_S_BANDWIDTH | GCO_S_RESERVED112;
    K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth, 0}; };
    K().controller.lcd_extra = [](const DAL_MODE&) { return GCO_FIXED{100, 0}; };
    K().controller.available[0] = GCO_FIXED{c.available, 0};
    K().connected = 1u << c.display;
    Layer fresh;
    ASSERT_TRUE(fresh.Initialize());
    DAL_INSTANCE* inst = fresh.inst();
    inst->ulModeCount = 0;
    DAL_MODE m = Mode(1024, 768, 32, 60);
    ASSERT_TRUE(AddModeForEveryDisplay(inst, m));
    ASSERT_EQ(ulDALEnableView(inst, 0), DAL_ENABLE_OK);
    ASSERT_EQ(inst->aControllers[0].ulDisplayMask, 1u << c.display);
    DAL_MODE request = m;
    EXPECT_EQ(bDALSetViewMode(inst, 0, &request, 0, 1024, 0), c.result);
    EXPECT_EQ(inst->aControllers[0].pInterface->FirstAvailable.ulWhole, c.left);
  }
}

TEST_F(DalSetMode, MovingTheOnlyDisplayOfControllerOneReleasesItFirst) {
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth, 0}; };
  K().controller.available[0] = GCO_FIXED{5000, 0};
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  GCO_INTERFACE* gco = inst->aControllers[0].pInterface;
  DAL_MODE mode = Mode(1024, 768, 32, 60);
  vDALProgramController(inst, 1, &mode, 1u << kSetModeLcd, 0, 1024);
  ASSERT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1024);
  std::vector<ULONG> availableAtSet;
  K().controller.on_set_mode = [&](ULONG, const DAL_MODE*) { availableAtSet.push_back(gco->FirstAvailable.ulWhole); };
  vDALProgramController(inst, 0, &mode, (1u << kSetModeCrt) | (1u << kSetModeLcd), 0, 1024);
  ASSERT_EQ(availableAtSet.size(), 1u);
  EXPECT_EQ(availableAtSet[0], 5000u);  // controller 1 gave its bandwidth back before controller 0 was set
  EXPECT_FALSE(inst->aControllers[1].ulFlags & DAL_CONTROLLER_ACTIVE);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 0u);
  EXPECT_EQ(inst->aControllers[0].ulDisplayMask, (1u << kSetModeCrt) | (1u << kSetModeLcd));
  EXPECT_EQ(inst->aDisplays[kSetModeLcd].lController, 0);
  EXPECT_EQ(gco->FirstAvailable.ulWhole, 5000u - 1024);
}

TEST_F(DalSetMode, KeepingTheHardwareSkipsBlankingAndTheControllerModeSet) {
  for (FakeDisplay& d : K().displays) d.caps_a |= GDO_A_BLANK;
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  DAL_MODE mode = Mode(1024, 768, 32, 60, 0x80000);
  vDALProgramController(inst, 0, &mode, 1u << kSetModeCrt, 0, 1024);
  EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
  for (const Call& b : CallsTo("Blank")) EXPECT_EQ(b.args[2], 0u);  // unblanked only, never blanked
  EXPECT_EQ(CallsTo("SetModeOutput", "KITCRT").size(), 1u);
  EXPECT_TRUE(inst->aDisplays[kSetModeCrt].ulFlags & DAL_DISPLAY_F_ACTIVE);
  EXPECT_TRUE(inst->aControllers[0].ulFlags & DAL_CONTROLLER_ACTIVE);
}

TEST_F(DalSetMode, APanelLeavingItsNativeSizeAsksOnceForTheMessage) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(1400, 1050, 32, 60), 0x7F}, {Mode(1024, 768, 32, 60), 0x7F}});
  vDALSetRule(inst, DALRULE_LCDSHOWRESOLUTIONCHANGEMESSAGE, true);
  vDALSetRule(inst, DALRULE_SENDCONTROLLERCONFIGCHANGEMESSAGE, true);
  inst->aDisplays[kSetModeLcd].NativeMode = Mode(1400, 1050, 32, 60);
  DAL_MODE native = Mode(1400, 1050, 32, 60);
  vDALProgramController(inst, 1, &native, 1u << kSetModeLcd, 0, 1400);
  EXPECT_TRUE(K().ring.size() == 1 && K().ring[0].code == DAL_MESSAGE_CONTROLLER_CONFIG);
  K().ring.clear();
  DAL_MODE smaller = Mode(1024, 768, 32, 60);
  vDALProgramController(inst, 1, &smaller, 1u << kSetModeLcd, 0, 1024);
  ULONG resolution = 0;
  for (const Message& m : K().ring) resolution += m.code == DAL_MESSAGE_PANEL_RESOLUTION;
  EXPECT_EQ(resolution, 1u);
  // From a size that was not the panel's, nothing is asked.
  K().ring.clear();
  vDALProgramController(inst, 1, &smaller, 1u << kSetModeLcd, 0, 1024);
  EXPECT_EQ(K().ring.size(), 1u);  // the configuration notice only
}

// The display mask handed to the controller object asks for expansion with 0x20000000 (0x1000000 asks it
// to keep the aspect ratio): a panel's expansion option and the controller's expansion flag each ask for
// it; a CRT's option asks for nothing.
TEST_F(DalSetMode, ExpansionReachesTheControllerAsItsExpansionBit) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  struct Case {
    const char* what;
    ULONG display, option, controllerFlag, expect;
  } cases[] = {
      {"nothing asked", kSetModeLcd, 0, 0, 0},
      {"the panel's option", kSetModeLcd, DAL_OPTION_EXPANSION, 0, 0x20000000},
      {"the controller's flag", kSetModeLcd, 0, DAL_CONTROLLER_EXPANSION, 0x20000000},
      {"a CRT's option", kSetModeCrt, DAL_OPTION_EXPANSION, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    inst->aDisplays[k.display].ulOptions = k.option;
    inst->aControllers[1].ulFlags = (inst->aControllers[1].ulFlags & ~DAL_CONTROLLER_EXPANSION) | k.controllerFlag;
    K().calls.clear();
    DAL_MODE mode = Mode(1024, 768, 32, 60);
    vDALProgramController(inst, 1, &mode, 1u << k.display, 0, 1024);
    const auto set = CallsTo("SetMode", "KITGCO");
    ASSERT_EQ(set.size(), 1u);
    const ULONG types = static_cast<ULONG>(set[0].args[5]);
    EXPECT_EQ(types & 0x21000000u, k.expect) << std::hex << types;
    inst->aDisplays[k.display].ulOptions = 0;
  }
}

TEST_F(DalSetMode, RefusedRequestsChangeNothing) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}, {Mode(640, 480, 32, 60), 0x7F}});
  inst->ulFrameBufferAvailable = 2u << 20;
  struct Case {
    const char* what;
    ULONG view;
    DAL_MODE mode;
  } cases[] = {
      {"view 2", 2, Mode(640, 480, 32, 60)},
      {"view not enabled", 1, Mode(640, 480, 32, 60)},
      {"mode not in the table", 0, Mode(800, 600, 32, 60)},
      {"larger than display memory", 0, Mode(1024, 768, 32, 60)},
  };
  for (const Case& c : cases) {
    K().calls.clear();
    K().events.clear();
    DAL_MODE m = c.mode;
    EXPECT_EQ(bDALSetViewMode(inst, c.view, &m, 0, m.ulWidth, 1), 0u) << c.what;
    EXPECT_TRUE(K().events.empty()) << c.what;
    EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty()) << c.what;
    EXPECT_EQ(inst->aViews[0].ModeInUse.ulWidth, 0u) << c.what;
    EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_CONTROLLERS_ASSIGNED) << c.what;
  }
  // The operating system's mode index must name an entry.
  VIDEO_MODE_INFORMATION info{};
  info.Length = sizeof info;
  info.ModeIndex = inst->ulModeCount;
  EXPECT_EQ(bDALSetVideoMode(inst, 0, &info, 1), 0u);
  EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
  info.ModeIndex = 1;  // 640 x 480
  EXPECT_EQ(bDALSetVideoMode(inst, 0, &info, 1), 0x1u);
  EXPECT_EQ(inst->aViews[0].ulPitch, 640u);
}

TEST_F(DalSetMode, TheViewModeCheckProgramsNothing) {
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}, {Mode(640, 480, 8, 60), 0x7F}});
  DAL_MODE m = Mode(1024, 768, 32, 60);
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &m, 1), 0x1u);
  EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
  EXPECT_TRUE(K().events.empty());
  DAL_MODE missing = Mode(800, 600, 32, 60);
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &missing, 1), 0u);
}

// Entries of one size and depth that displays list themselves are told apart by the displays they suit:
// the check takes the first of them, from the rate asked for down, that suits a connected display of the
// view, and refuses the size when none does (a smaller mode does not stand in).
TEST_F(DalSetMode, TheViewModeCheckTakesTheListedEntryOfAConnectedDisplay) {
  constexpr ULONG kListed = DALMODE_DISPLAY_LISTED | DALMODE_NON_STANDARD | DALMODE_KEEP_FALLBACK;
  DAL_INSTANCE* inst = Start({{Mode(1280, 768, 32, 75, kListed), 1u << kSetModeLcd},
                              {Mode(1280, 768, 32, 60, kListed), 1u << kSetModeCrt},
                              {Mode(1024, 768, 32, 60), 0x7F}});
  DAL_MODE at75 = Mode(1280, 768, 32, 75);
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &at75, 1), 0x1u) << "the CRT's own 60 Hz entry serves";
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &at75, 0), 0x1u) << "checked as it is, at the CRT's rate";

  // Only the panel (not connected) lists the size: nothing of it suits the view.
  inst->ulModeCount = 0;
  Add(Mode(1280, 768, 32, 75, kListed), 1u << kSetModeLcd);
  Add(Mode(1280, 768, 32, 60, kListed), 1u << kSetModeLcd);
  Add(Mode(1024, 768, 32, 60));
  EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &at75, 1), 0u);
  EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());
}

// The check first refreshes the displays' detection state: a display whose object asks to be detected
// again is, and a monitor that went away is no longer counted as connected.
TEST_F(DalSetMode, TheViewModeCheckRefreshesTheDetectionState) {
  K().displays[1].display_flags |= GDO_DISPLAY_FLAG_REDETECT;  // the LCD (registered after the CRT and its sibling)
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(1024, 768, 32, 60), 0x7F}});
  ASSERT_TRUE(inst->ulConnected & (1u << kSetModeLcd));
  K().connected = 1u << kSetModeCrt;
  DAL_MODE m = Mode(1024, 768, 32, 60);
  EXPECT_NE(bDALSetViewModeByRecord(inst, 0, &m, 1), 0u);
  EXPECT_EQ(CallsTo("DetectDisplay").size(), 1u);
  EXPECT_FALSE(inst->ulConnected & (1u << kSetModeLcd));
  EXPECT_TRUE(inst->ulConnected & (1u << kSetModeCrt));
}

TEST_F(DalSetMode, AFreeControllerTakesTheFirstUndrivenDisplayInItsOrder) {
  K().connected = (1u << kSetModeCrt) | (1u << kSetModeLcd);
  DAL_INSTANCE* inst = Start({{Mode(640, 480, 32, 60), 0x7F}});
  // View 1 gets controller 1 and the LCD (first in the order, not driven yet); the message goes straight out.
  EXPECT_TRUE(bDALAssignFreeController(inst, 1));
  EXPECT_EQ(inst->aulViewControllers[1], 0x2u);
  EXPECT_EQ(inst->aControllers[1].ulDisplayMask, 1u << kSetModeLcd);
  ASSERT_EQ(K().ring.size(), 1u);
  EXPECT_EQ(K().ring[0].code, DAL_MESSAGE_DISPLAY_PROFILE);
  // No controller left.
  inst->aulViewControllers[1] = 0;
  inst->aulViewControllers[0] = 0x3;
  EXPECT_FALSE(bDALAssignFreeController(inst, 1));
}

TEST_F(DalSetMode, SecondViewMinimumModeReadsExactlyEightBcdBytes) {
  DAL_INSTANCE* inst = Start({{Mode(640, 480, 32, 60), 0x7F}});
  DAL_MODE m{};
  SetBytes("DAL2ndDrvMin1stMode", Bcd(1024, 768, 16, 60));
  ASSERT_TRUE(bDALReadSecondDriverMinMode(inst, &m));
  EXPECT_EQ(m.ulWidth, 1024u);
  EXPECT_EQ(m.ulBitsPerPixel, 16u);
  SetBytes("DAL2ndDrvMin1stMode", {0x10, 0x24, 0x07, 0x68, 0x00, 0x16});
  EXPECT_FALSE(bDALReadSecondDriverMinMode(inst, &m));
  EXPECT_EQ(m.ulWidth, 0u);
  vDALSetRule(inst, DALRULE_REGISTRYACCESS, true);
  inst->Options.ulSecondViewMinMode = 1;
  vDALClearSecondDriverMinMode(inst);
  EXPECT_EQ(K().registry["DAL2ndDrvMin1stMode"], std::vector<UCHAR>(8, 0));
  EXPECT_EQ(inst->Options.ulSecondViewMinMode, 0u);
}

// ---- gamma ----

TEST_F(DalSetMode, GammaRampsConvertAndFollowTheCurrentRamp) {
  DAL_INSTANCE* inst = Start({{Mode(640, 480, 32, 60), 0x7F}});
  // Only two channels stored: the identity; an incomplete 3D ramp keeps its old contents and its flag clear.
  SetBytes("DALDriverGammaData_Index0Red", std::vector<UCHAR>(512, 0x11));
  SetBytes("DALDriverGammaData_Index0Green", std::vector<UCHAR>(512, 0x11));
  SetBytes("DALDriverGammaData_Index0FS3DRed", std::vector<UCHAR>(512, 0x22));
  inst->aViews[0].ausGamma3D[4] = 0x4242;
  vDALLoadViewGammaRamps(inst, 0);
  EXPECT_EQ(inst->aViews[0].ausGamma[4 * 9 + 1], 9u * 257u);
  EXPECT_EQ(inst->aViews[0].ausGamma3D[4], 0x4242u);
  EXPECT_FALSE(inst->aViews[0].ulFlags & DAL_VIEW_GAMMA_3D_READ);

  // 8 to 16 and back: the high byte, whatever the low byte.
  UCHAR ramp8[DAL_GAMMA_RAMP8_BYTES];
  std::memset(ramp8, 0xAB, sizeof ramp8);
  USHORT ramp16[DAL_GAMMA_ENTRIES * 4] = {};
  vDALGamma8To16(ramp8, ramp16);
  EXPECT_EQ(ramp16[0], 0xABABu);
  EXPECT_EQ(ramp16[3], 0u);  // the fourth word is not written
  ramp16[0] = 0xAB01;
  UCHAR back[DAL_GAMMA_RAMP8_BYTES] = {};
  vDALGamma16To8(ramp16, back);
  EXPECT_EQ(back[0], 0xABu);
  EXPECT_EQ(back[3], 0u);

  // With the 3D ramp current, the setter changes it and not the normal ramp; controllers get it.
  inst->aViews[0].ulFlags |= DAL_VIEW_GAMMA_3D_CURRENT;
  K().calls.clear();
  vDALSetViewGammaRamp8(inst, 0, ramp8);
  EXPECT_EQ(inst->aViews[0].ausGamma3D[4], 0xABABu);
  EXPECT_EQ(inst->aViews[0].ausGamma[4], 257u);
  EXPECT_TRUE(CallsTo("SetGamma").empty());  // the controller is not active yet
  vDALSetViewGammaRamp(inst, 0, ramp16);
  EXPECT_EQ(CallsTo("SetGamma").size(), 1u);  // the 16-bit setter programs it, active or not
  EXPECT_TRUE(bDALIsGameGammaActive(inst, 0));
  UCHAR got[DAL_GAMMA_RAMP8_BYTES] = {};
  vDALGetViewGammaRamp8(inst, 0, got);
  EXPECT_EQ(got[0], 0xABu);
}

TEST_F(DalSetMode, ThePaletteGoesOnlyToEightBitControllers) {
  DAL_INSTANCE* inst = Start({{Mode(640, 480, 32, 60), 0x7F}, {Mode(640, 480, 8, 60), 0x7F}});
  const GCO_COLOUR_ENTRY colours[16] = {};
  DAL_MODE deep = Mode(640, 480, 32, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &deep, 0, 640, 0), 0x1u);
  vDALSetViewPalette(inst, 0, colours, 0, 16);
  EXPECT_TRUE(CallsTo("SetPaletteEntries").empty());
  DAL_MODE eight = Mode(640, 480, 8, 60);
  ASSERT_EQ(bDALSetViewMode(inst, 0, &eight, 0, 640, 0), 0x1u);
  vDALSetViewPalette(inst, 0, colours, 250, 16);  // beyond the 256 entries: refused whole
  EXPECT_TRUE(CallsTo("SetPaletteEntries").empty());
  vDALSetViewPalette(inst, 0, colours, 16, 16);
  auto set = CallsTo("SetPaletteEntries");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0].args[2], 16u);
}

}  // namespace

namespace {

TEST_F(DalSetMode, CandidateAcceptanceSizeLimitsAndNumbersAsText) {
  const DAL_MODE requested = Mode(1024, 768, 32, 60), smaller = Mode(800, 600, 32, 60);
  struct Case {
    ULONG word, lowest, highest;
    const DAL_MODE& candidate;
    BOOL accepted;
  } cases[] = {
      {0x1, 0, 3, requested, TRUE},  // the requested size always
      {0x2080, 0, 3, smaller, FALSE}, {0x2000, 0, 3, smaller, TRUE},  {0x2400 | 0x100, 0, 3, smaller, FALSE},
      {0x1, 0, 3, smaller, FALSE},    {0, 2, 2, smaller, TRUE},       {0, 1, 2, smaller, FALSE},
      {0x800, 0, 3, smaller, TRUE},   {0x4, 0, 3, smaller, FALSE},
  };
  for (const Case& c : cases) {
    const DAL_TIMING_OPTIONS options{c.word, c.lowest, c.highest};
    EXPECT_EQ(bDALCmdTableCandidateAcceptable(nullptr, &requested, &c.candidate, &options), c.accepted) << std::hex << c.word;
  }

  DAL_INSTANCE* inst = Start({{Mode(640, 480, 32, 60), 0x7F}});
  inst->aControllers[0].ulFlags |= DAL_CONTROLLER_SIZE_LIMIT;
  inst->aControllers[0].ulSizeLimitWidth = 1024;
  inst->aControllers[0].ulSizeLimitHeight = 768;
  inst->aControllers[1].ulFlags |= DAL_CONTROLLER_SIZE_LIMIT;
  DAL_MODE modes[2] = {Mode(1280, 1024, 32, 75), Mode(1280, 1024, 32, 75)};
  const ULONG masks[2] = {1u << kSetModeCrt, 0};  // controller 1 drives nothing: its request stays
  vDALApplyControllerSizeLimits(inst, modes, masks);
  EXPECT_EQ(modes[0].ulWidth, 1024u);
  EXPECT_EQ(modes[0].ulHeight, 768u);
  EXPECT_EQ(modes[1].ulWidth, 1280u);

  char text[33];
  EXPECT_STREQ(pszDALUnsignedToText(255, text, 16), "ff");
  EXPECT_STREQ(pszDALUnsignedToText(0, text, 10), "0");
  EXPECT_STREQ(pszDALUnsignedToText(0xFFFFFFFF, text, 2), "11111111111111111111111111111111");
  EXPECT_STREQ(pszDALUnsignedToText(7, text, 1), "");
}

}  // namespace

namespace {

// The view-mode check with the other view's pending configuration: the controller that configuration
// takes keeps the mode it implies, and the check's own controller must fit beside it.
TEST_F(DalSetMode, TheViewModeCheckCountsThePendingConfigurationOfTheOtherView) {
  K().controller.s |= GCO_S_BANDWIDTH;
  K().controller.available[0] = K().controller.available[1] = GCO_FIXED{140, 0};
  K().controller.bandwidth = [](const DAL_MODE& m) { return GCO_FIXED{m.ulWidth * m.ulHeight / 10000, 0}; };
  DAL_INSTANCE* inst = Start({{Mode(1280, 1024, 32, 60), 0x7F},
                              {Mode(1024, 768, 32, 60), 0x7F},
                              {Mode(800, 600, 32, 60), 0x7F},
                              {Mode(640, 480, 32, 60), 0x7F}});
  struct Case {
    const char* name;
    bool staged;
    DAL_MODE other;  // the mode staged for controller 1
    ULONG result;
  } cases[] = {
      {"nothing pending", false, {}, 0x1},
      {"a small mode pending", true, Mode(800, 600, 32, 60), 0x1},   // 78 + 48 fits in 140
      {"a large mode pending", true, Mode(1280, 1024, 32, 60), 0},   // even 640 x 480 beside it does not
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DAL_VIEW& other = inst->aViews[1];
    other.ulFlags &= ~DAL_VIEW_STAGED;
    if (c.staged) {
      other.ulFlags |= DAL_VIEW_STAGED;
      other.aucStaged[0] = 0x2;
      other.aucStaged[2] = 1u << kSetModeLcd;
      other.StagedMode = c.other;
    }
    DAL_MODE request = Mode(1024, 768, 32, 60);
    K().calls.clear();
    EXPECT_EQ(bDALSetViewModeByRecord(inst, 0, &request, 1), c.result);
    EXPECT_TRUE(CallsTo("SetMode", "KITGCO").empty());  // the check programs nothing
  }
}

}  // namespace

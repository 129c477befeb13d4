// Display drivers behind the display manager: each view's drivers tried in its key's order, the first
// that enables a display keeps the view; a program then lists the driver's modes, reaches its escapes,
// changes its mode (kept in the device key and carried out again at the next start), and its windows
// are composed onto the display's primary surface. "Testdisp.dll" plays the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gdi/host.h"
#include "gdi/testdriver/testdriver.h"
#include "nt/loader.h"
#include "nt/registry.h"
#include "user/display.h"
#include "user/display_drivers.h"
#include "user/testing.h"

namespace {

constexpr char kDdMap[] = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
constexpr char kDdKey0[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
constexpr char kDdKey1[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device1";
constexpr ULONG kDdEscape = 0x7777;      // an escape the test scripts
constexpr ULONG kDdRequest = 0x400001;   // the private request it carries
constexpr COLORREF kDdRed = 0x0000FF;    // RGB(255, 0, 0)

class DisplayDriversTest : public sim::user::testing::UserTest {
 protected:
  void SetUp() override {
    sim::nt::Registry& reg = kernel.registry();
    reg.create_key(std::string(kDdMap), true);
    reg.set_string(kDdMap, "\\Device\\Video0", kDdKey0);
    reg.set_string(kDdMap, "\\Device\\Video1", kDdKey1);
    reg.set_string(kDdKey0, "HardwareInformation.AdapterString", "Board A");
    // The first name loads nothing: the next is tried. On the second view the driver loads but its
    // miniport answers it wrongly, so no display comes up there.
    reg.set_multi_string(kDdKey0, "InstalledDisplayDrivers", {"Nosuch", "Testdisp"});
    reg.set_multi_string(kDdKey1, "InstalledDisplayDrivers", {"Nosuch", "Testdisp"});
  }

  static std::vector<sim::user::DriverView> Views() {
    std::vector<sim::user::DriverView> views(2);
    for (ULONG i = 0; i < 2; ++i) {
      views[i].adapter = i;
      views[i].started = true;
      views[i].device_key = sim::user::FromAnsi(i ? kDdKey1 : kDdKey0);
      views[i].request = [i](ULONG, void* buffer, ULONG, ULONG out, ULONG* information) -> ULONG {
        const ULONG hello = i ? 0xBAD : 0x600D;
        if (buffer && out >= 4) std::memcpy(buffer, &hello, 4), *information = 4;
        return 0;
      };
    }
    return views;
  }

  // The loaded driver's own record (the image's copy of it).
  static TestDriverState* DriverState() {
    void* image = sim::nt::Loader::instance().load("Testdisp.dll");
    if (!image) return nullptr;
    auto* get = reinterpret_cast<TestDriverState* (*)()>(sim::nt::Loader::instance().find(image, "TestDriverGetState"));
    sim::nt::Loader::instance().unload(image);  // the display keeps its own reference
    return get ? get() : nullptr;
  }

  // The display's primary, read through the driver into 32-bpp pixels.
  static std::vector<ULONG> Screen(sim::gdi::DisplayDevice& d) {
    SURFOBJ* so = EngLockSurface(d.primary());
    if (!so) return {};
    const LONG w = so->sizlBitmap.cx, h = so->sizlBitmap.cy;
    std::vector<ULONG> pixels(std::size_t(w) * std::size_t(h));
    HBITMAP b = EngCreateBitmap(SIZEL{w, h}, w * 4, BMF_32BPP, BMF_TOPDOWN, pixels.data());
    SURFOBJ* dst = EngLockSurface(reinterpret_cast<HSURF>(b));
    RECTL all{0, 0, w, h};
    POINTL at{0, 0};
    const bool ok = EngCopyBits(dst, so, nullptr, nullptr, &all, &at);
    EngUnlockSurface(dst);
    EngDeleteSurface(reinterpret_cast<HSURF>(b));
    EngUnlockSurface(so);
    return ok ? pixels : std::vector<ULONG>{};
  }

  static std::vector<sim::user::DisplayMode> Listed(const char* device, DWORD flags) {
    std::vector<sim::user::DisplayMode> out;
    DEVMODEA m{};
    m.dmSize = sizeof m;
    for (DWORD i = 0; EnumDisplaySettingsExA(device, i, &m, flags); ++i)
      out.push_back({m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel, m.dmDisplayFrequency});
    return out;
  }
};

TEST_F(DisplayDriversTest, TheFirstDriverThatEnablesAViewKeepsItAndAProgramReachesIt) {
  bool ran = false;
  const std::vector<sim::user::ViewLoadReport> reports =
      sim::user::LoadDisplayDrivers(Views(), [&](const std::vector<sim::user::EnabledDisplay>& displays) {
        ran = true;
        ASSERT_EQ(displays.size(), 1u);
        TestDriverState* st = DriverState();
        ASSERT_NE(st, nullptr);
        const TestDriverMode modes[] = {{640, 480, 32, 60}, {800, 600, 32, 60}, {1024, 768, 32, 60}, {1024, 768, 16, 60}};
        std::memcpy(st->listed_modes, modes, sizeof modes);
        st->listed_mode_count = 4;
        TestEscapeAnswer& a = st->escape_answers[0];
        a = TestEscapeAnswer{kDdEscape, kDdRequest, FALSE, 1, 8, {}};
        std::memcpy(a.out, "answered", 8);
        st->escape_answer_count = 1;
        desktop.displays().use_drivers(displays);

        // The devices: the enabled one attached at the origin (primary) at the driver's mode, the other
        // listed, detached.
        DISPLAY_DEVICEA dd{};
        dd.cb = sizeof dd;
        ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, &dd, 0));
        EXPECT_STREQ(dd.DeviceString, "Board A");
        EXPECT_EQ(dd.StateFlags & (DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE),
                  DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
        ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
        EXPECT_EQ(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);
        // The detached device lists what its driver lists without a display (the driver's own three).
        EXPECT_EQ(Listed("\\\\.\\DISPLAY2", EDS_RAWMODE).size(), 3u);
        DEVMODEA now{};
        now.dmSize = sizeof now;
        ASSERT_TRUE(EnumDisplaySettingsA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &now));
        EXPECT_EQ(now.dmPelsWidth, 1024u);
        EXPECT_STREQ(reinterpret_cast<const char*>(now.dmDeviceName), "Testdisp");
        EXPECT_EQ(Listed("\\\\.\\DISPLAY1", EDS_RAWMODE),
                  (std::vector<sim::user::DisplayMode>{{640, 480, 32, 60}, {800, 600, 32, 60}, {1024, 768, 32, 60},
                                                       {1024, 768, 16, 60}}))
            << "the driver's list";

        // An escape with a pointer into the caller's stack reaches the driver byte for byte.
        HDC dc = CreateDCA("\\\\.\\DISPLAY1", "\\\\.\\DISPLAY1", nullptr, nullptr);
        ASSERT_NE(dc, nullptr);
        struct {
          ULONG request;
          ULONG size;
          const void* where;
        } in{kDdRequest, 16, &in};
        char out[8] = {};
        const ULONG before = st->escape_count;
        EXPECT_EQ(ExtEscape(dc, kDdEscape, sizeof in, reinterpret_cast<LPCSTR>(&in), sizeof out, out), 1);
        EXPECT_EQ(std::string(out, 8), "answered");
        ASSERT_EQ(st->escape_count, before + 1);
        const TestEscapeRecord& rec = st->escapes[before];
        EXPECT_EQ(rec.escape, kDdEscape);
        EXPECT_EQ(rec.in_size, sizeof in);
        EXPECT_EQ(std::memcmp(rec.in, &in, sizeof in), 0);
        char small[4] = {};
        EXPECT_EQ(ExtEscape(dc, kDdEscape, sizeof in, reinterpret_cast<LPCSTR>(&in), sizeof small, small), 0)
            << "an answer larger than the output";
        DeleteDC(dc);

        // A mode change goes through the driver, and the registry keeps it.
        DEVMODEA m{};
        m.dmSize = sizeof m;
        m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
        m.dmPelsWidth = 800, m.dmPelsHeight = 600, m.dmBitsPerPel = 32, m.dmDisplayFrequency = 60;
        EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &m, nullptr, CDS_UPDATEREGISTRY, nullptr),
                  DISP_CHANGE_SUCCESSFUL);
        EXPECT_EQ(displays[0].device->gdi_info().ulHorzRes, 800u);
        EXPECT_EQ(kernel.registry().get_dword(kDdKey0, "DefaultSettings.XResolution"), 800u);
        // A mode the driver does not list is refused before it is asked.
        m.dmPelsWidth = 1280, m.dmPelsHeight = 1024;
        EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &m, nullptr, 0, nullptr), DISP_CHANGE_BADMODE);
        EXPECT_EQ(displays[0].device->gdi_info().ulHorzRes, 800u);

        // A window is composed onto the primary over the background.
        HWND w = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "", WS_POPUP | WS_VISIBLE, 100, 50, 40, 30, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        HDC wdc = GetDC(w);
        RECT r{0, 0, 40, 30};
        HBRUSH red = CreateSolidBrush(kDdRed);
        FillRect(wdc, &r, red);
        DeleteObject(red);
        ReleaseDC(w, wdc);
        EXPECT_TRUE(desktop.displays().compose().empty());
        const std::vector<ULONG> screen = Screen(*displays[0].device);
        ASSERT_EQ(screen.size(), 800u * 600u);
        EXPECT_EQ(screen[60 * 800 + 110] & 0xFFFFFF, 0xFF0000u) << "the window";
        EXPECT_EQ(screen[79 * 800 + 139] & 0xFFFFFF, 0xFF0000u) << "its last pixel";
        EXPECT_NE(screen[80 * 800 + 140] & 0xFFFFFF, 0xFF0000u) << "outside it";
        EXPECT_EQ(screen[10 * 800 + 10] & 0xFFFFFF, screen[599 * 800 + 799] & 0xFFFFFF) << "one background";
        DestroyWindow(w);
      });
  ASSERT_TRUE(ran);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_TRUE(reports[0].enabled);
  EXPECT_EQ(reports[0].image, "Testdisp.dll");
  ASSERT_EQ(reports[0].refused_by.size(), 1u);
  EXPECT_EQ(reports[0].refused_by[0].image, "Nosuch.dll");
  EXPECT_FALSE(reports[1].enabled);
  EXPECT_TRUE(reports[1].driver_loaded);
  EXPECT_EQ(reports[1].image, "Testdisp.dll");

  // The next start (the same registry): the kept mode is carried out through the driver again.
  sim::user::LoadDisplayDrivers(Views(), [&](const std::vector<sim::user::EnabledDisplay>& displays) {
    ASSERT_EQ(displays.size(), 1u);
    TestDriverState* st = DriverState();
    ASSERT_NE(st, nullptr);
    const TestDriverMode modes[] = {{800, 600, 32, 60}, {1024, 768, 32, 60}};
    std::memcpy(st->listed_modes, modes, sizeof modes);
    st->listed_mode_count = 2;
    desktop.displays().use_drivers(displays);
    EXPECT_EQ(displays[0].device->gdi_info().ulHorzRes, 800u);
    EXPECT_EQ(desktop.displays().device(0).current, (sim::user::DisplayMode{800, 600, 32, 60}));
  });
}

// A driver's handle on a view is closed when its enable failed, before the next view is tried, and when
// its display ends: the view's port is told each time (it resets the device, which lets the view go).
TEST_F(DisplayDriversTest, AViewsHandleClosesWhenItsEnableFailedAndWhenItsDisplayEnds) {
  std::vector<std::string> events;
  std::vector<sim::user::DriverView> views = Views();
  for (ULONG i = 0; i < 2; ++i) {
    auto request = views[i].request;
    views[i].request = [&events, request, i](ULONG code, void* buffer, ULONG in, ULONG out, ULONG* information) {
      if (events.empty() || events.back() != "request " + std::to_string(i)) events.push_back("request " + std::to_string(i));
      return request(code, buffer, in, out, information);
    };
    views[i].close = [&events, i] { events.push_back("close " + std::to_string(i)); };
  }
  sim::user::LoadDisplayDrivers(views, [&](const std::vector<sim::user::EnabledDisplay>& displays) {
    ASSERT_EQ(displays.size(), 1u);
    events.push_back("enabled");
  });
  // View 0 comes up and stays open; view 1's driver fails and its handle closes before the displays run;
  // its modes are listed through a handle of their own; view 0's handle closes once its display ended.
  const auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  ASSERT_LT(at("close 1"), at("enabled"));
  EXPECT_GT(at("close 1"), at("request 1"));
  EXPECT_EQ(std::count(events.begin(), events.end(), "close 0"), 1);
  EXPECT_EQ(events.back(), "close 0");
  EXPECT_LT(at("enabled"), at("close 0"));
}

// A display taken off the desktop is disabled: its monitor powered down, the view's handle closed. A DC
// made with a mode enables it, monitor on, for the DC's life, and lets it go as the detach did; attached
// again, it is enabled anew and its monitor powered up. The other display's monitor is never touched.
TEST_F(DisplayDriversTest, ADetachedDisplayIsDisabledAndADcWithAModeHoldsItEnabled) {
  std::vector<std::string> events;
  std::vector<sim::user::DriverView> views = Views();
  for (ULONG i = 0; i < 2; ++i) {
    views[i].request = views[0].request;  // both views answer: both displays come up
    views[i].close = [&events, i] { events.push_back("close " + std::to_string(i)); };
    views[i].monitors = [i] { return std::vector<sim::user::MonitorChild>{{0x100 + i, true, {}}}; };
    views[i].monitor_power = [&events](ULONG uid, ULONG state) {
      events.push_back("power " + std::to_string(uid) + " " + std::to_string(state));
    };
  }
  const auto seen = [&](const std::string& e) { return std::count(events.begin(), events.end(), e); };
  sim::user::LoadDisplayDrivers(views, [&](const std::vector<sim::user::EnabledDisplay>& displays) {
    ASSERT_EQ(displays.size(), 2u);
    desktop.displays().use_drivers(displays);
    sim::gdi::DisplayDevice& second = *displays[1].device;
    DEVMODEA off{};
    off.dmSize = sizeof off;
    off.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_POSITION;
    off.dmPosition = {1024, 0};
    ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &off, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    EXPECT_FALSE(second.enabled()) << "detached: DrvDisableSurface and DrvDisablePDEV ran";
    EXPECT_EQ(seen("power 257 4"), 1) << "its monitor powered down";
    EXPECT_EQ(seen("close 1"), 1);

    const std::vector<sim::user::DisplayMode> listed = Listed("\\\\.\\DISPLAY2", EDS_RAWMODE);
    ASSERT_FALSE(listed.empty());
    DEVMODEA m{};
    m.dmSize = sizeof m;
    m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
    m.dmPelsWidth = listed.front().width, m.dmPelsHeight = listed.front().height;
    m.dmBitsPerPel = listed.front().bpp, m.dmDisplayFrequency = listed.front().frequency;
    HDC dc = CreateDCA("\\\\.\\DISPLAY2", nullptr, nullptr, &m);
    ASSERT_NE(dc, nullptr);
    EXPECT_TRUE(second.enabled()) << "the DC's mode is shown";
    EXPECT_EQ(second.gdi_info().ulHorzRes, m.dmPelsWidth);
    EXPECT_EQ(seen("power 257 1"), 1) << "on its monitor";
    DeleteDC(dc);
    EXPECT_FALSE(second.enabled()) << "the DC gone, the detached display is disabled again";
    EXPECT_EQ(seen("power 257 4"), 2);
    EXPECT_EQ(seen("close 1"), 2);

    DEVMODEA on{};
    on.dmSize = sizeof on;
    on.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_POSITION;
    on.dmPelsWidth = 1024, on.dmPelsHeight = 768, on.dmBitsPerPel = 32;
    on.dmPosition = {1024, 0};
    ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY2", &on, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    EXPECT_TRUE(second.enabled());
    EXPECT_EQ(second.gdi_info().ulHorzRes, 1024u);
    EXPECT_EQ(seen("power 257 1"), 2) << "its monitor powered up again";
    EXPECT_EQ(seen("power 256 4"), 0) << "the other display's monitor is left alone";
  });
  EXPECT_EQ(seen("close 1"), 3) << "closed at the detach, after the DC, and once its display ended";
  EXPECT_EQ(seen("close 0"), 1);
}

// A kept mode the driver does not list (a damaged value) leaves the display as the driver brought it up.
TEST_F(DisplayDriversTest, AKeptModeTheDriverDoesNotListLeavesTheDisplayAsItCameUp) {
  kernel.registry().set_dword(kDdKey0, "DefaultSettings.XResolution", 1);
  kernel.registry().set_dword(kDdKey0, "DefaultSettings.YResolution", 1);
  sim::user::LoadDisplayDrivers(Views(), [&](const std::vector<sim::user::EnabledDisplay>& displays) {
    ASSERT_EQ(displays.size(), 1u);
    desktop.displays().use_drivers(displays);
    EXPECT_EQ(desktop.displays().device(0).current.width, 1024u);
    EXPECT_EQ(displays[0].device->gdi_info().ulHorzRes, 1024u);
  });
}

// Each device names the monitor its view is active on, from that child's EDID; a view that reports no
// monitor lists none, and a view whose monitors are unknown keeps the device map's word.
TEST_F(DisplayDriversTest, EachDeviceNamesTheMonitorItsViewShowsOnFromItsEdid) {
  auto edid = [](const char* name) {
    std::vector<std::uint8_t> b(128, 0);
    const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    std::memcpy(b.data(), header, 8);
    b[8] = 0x59, b[9] = 0x2E;  // "VIN"
    b[10] = 0x34, b[11] = 0x12;
    b[35] = 0x21;  // 640x480 and 800x600
    for (std::size_t i = 38; i < 54; ++i) b[i] = 0x01;
    std::uint8_t* d = &b[54];
    d[3] = 0xFC;
    for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < std::strlen(name) ? std::uint8_t(name[i]) : 0x20;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += b[i];
    b[127] = std::uint8_t(256 - sum % 256);
    return b;
  };
  const struct {
    const char* what;
    std::vector<std::vector<sim::user::MonitorChild>> children;  // per view; none given: unknown
    const char* monitor1;  // nullptr: the device lists no monitor
    const char* id1;
    const char* monitor2;
  } cases[] = {
      {"the active child, not the first",
       {{{0x10000000, false, edid("Side Panel")}, {0x10000081, true, edid("Front CRT")}}, {}},
       "Front CRT", "MONITOR\\VIN1234", nullptr},
      {"none active: the first", {{{0x10000000, false, edid("Side Panel")}}, {{1, false, {}}}}, "Side Panel",
       "MONITOR\\VIN1234", "Default Monitor"},
      {"a child without an EDID", {{{0x10000000, true, {}}}, {}}, "Default Monitor", "MONITOR\\Default", nullptr},
      {"not known", {}, "Unknown Monitor", "MONITOR\\Default", "Unknown Monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<sim::user::DriverView> views = Views();
    for (std::size_t i = 0; i < c.children.size(); ++i)
      views[i].monitors = [children = c.children[i]] { return children; };
    sim::user::LoadDisplayDrivers(views, [&](const std::vector<sim::user::EnabledDisplay>& displays) {
      ASSERT_EQ(displays.size(), 1u);
      desktop.displays().use_drivers(displays);
      DISPLAY_DEVICEA mon{};
      mon.cb = sizeof mon;
      ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY1", 0, &mon, 0));
      EXPECT_STREQ(mon.DeviceName, "\\\\.\\DISPLAY1\\Monitor0");
      EXPECT_STREQ(mon.DeviceString, c.monitor1);
      EXPECT_STREQ(mon.DeviceID, c.id1);
      std::memset(&mon, 0, sizeof mon);
      mon.cb = sizeof mon;
      EXPECT_EQ(EnumDisplayDevicesA("\\\\.\\DISPLAY2", 0, &mon, 0) != FALSE, c.monitor2 != nullptr)
          << "the detached device";
      if (c.monitor2) {
        EXPECT_STREQ(mon.DeviceString, c.monitor2);
      }
      // The EDIDs list 640x480 and 800x600 only: without EDS_RAWMODE the larger modes are left out.
      const bool named = std::strcmp(c.monitor1, "Front CRT") == 0 || std::strcmp(c.monitor1, "Side Panel") == 0;
      EXPECT_EQ(Listed("\\\\.\\DISPLAY1", 0).size() < Listed("\\\\.\\DISPLAY1", EDS_RAWMODE).size(), named);
      for (const sim::user::DisplayMode& m : Listed("\\\\.\\DISPLAY1", 0)) {
        if (named) {
          EXPECT_LE(m.width, 800u);
        }
      }
    });
  }
}

// The windows reach the display at idle, only where something changed; a DC made for the display draws on
// its primary through the driver, and what it drew stays until windows are put over it. Once the drivers'
// displays are gone, a DC kept from them draws nothing and its escapes reach nothing.
TEST_F(DisplayDriversTest, ChangesReachTheDisplayAtIdleWhereTheyHappenAndADisplayDcDrawsThroughTheDriver) {
  constexpr COLORREF kDdBlue = 0xFF0000, kDdGreen = 0x00FF00;  // RGB(0, 0, 255), RGB(0, 255, 0)
  HDC kept = nullptr;
  sim::user::LoadDisplayDrivers(Views(), [&](const std::vector<sim::user::EnabledDisplay>& displays) {
    ASSERT_EQ(displays.size(), 1u);
    desktop.displays().use_drivers(displays);
    sim::gdi::DisplayDevice& dev = *displays[0].device;
    std::vector<ULONG> screen;
    auto look = [&] { screen = Screen(dev); };
    auto at = [&](LONG x, LONG y) { return screen.at(std::size_t(y) * 1024 + std::size_t(x)) & 0xFFFFFF; };
    auto paint = [](HWND w, COLORREF c) {
      HDC wdc = GetDC(w);
      RECT r{0, 0, 40, 30};
      HBRUSH b = CreateSolidBrush(c);
      FillRect(wdc, &r, b);
      DeleteObject(b);
      ReleaseDC(w, wdc);
    };
    HWND w = CreateWindowExA(WS_EX_TOPMOST, "STATIC", "", WS_POPUP | WS_VISIBLE, 100, 50, 40, 30, nullptr, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    paint(w, kDdRed);
    script.wait_idle();
    look();
    ASSERT_EQ(screen.size(), 1024u * 768u);
    const ULONG background = at(5, 5);
    EXPECT_EQ(at(110, 60), 0xFF0000u) << "the window, put there at idle";

    HDC dc = CreateDCA("\\\\.\\DISPLAY1", nullptr, nullptr, nullptr);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1024);
    HBRUSH green = CreateSolidBrush(kDdGreen);
    const RECT box{300, 300, 340, 330};
    EXPECT_EQ(FillRect(dc, &box, green), 1);
    DeleteObject(green);
    look();
    EXPECT_EQ(at(300, 300), 0x00FF00u) << "drawn through the driver";
    EXPECT_EQ(at(339, 329), 0x00FF00u);
    EXPECT_EQ(at(340, 330), background);

    // A change elsewhere is put there alone: the box stays.
    paint(w, kDdBlue);
    script.wait_idle();
    look();
    EXPECT_EQ(at(110, 60), 0x0000FFu) << "the window drawn again";
    EXPECT_EQ(at(310, 310), 0x00FF00u) << "the box, where nothing changed";
    // Nothing changed: nothing is put anew.
    EXPECT_TRUE(desktop.displays().compose().empty());
    look();
    EXPECT_EQ(at(310, 310), 0x00FF00u);

    // The window moved over the box shows there; where it was shows the background again.
    SetWindowPos(w, nullptr, 290, 290, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    script.wait_idle();
    look();
    EXPECT_EQ(at(300, 300), 0x0000FFu);
    EXPECT_EQ(at(110, 60), background);
    // Hidden, it leaves the background: the box went when the window covered it.
    ShowWindow(w, SW_HIDE);
    script.wait_idle();
    look();
    EXPECT_EQ(at(300, 300), background);
    EXPECT_EQ(at(329, 319), background);
    DestroyWindow(w);

    // A DC made with a mode sets the driver's display to it while the DC lives, and back when it goes.
    DEVMODEA m{};
    m.dmSize = sizeof m;
    m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
    m.dmPelsWidth = 800, m.dmPelsHeight = 600, m.dmBitsPerPel = 32, m.dmDisplayFrequency = 60;
    HDC moded = CreateDCA("\\\\.\\DISPLAY1", nullptr, nullptr, &m);
    ASSERT_NE(moded, nullptr);
    EXPECT_EQ(dev.gdi_info().ulHorzRes, 800u);
    EXPECT_EQ(GetDeviceCaps(moded, HORZRES), 800);
    DeleteDC(moded);
    EXPECT_EQ(dev.gdi_info().ulHorzRes, 1024u);
    EXPECT_EQ(desktop.displays().device(0).current.width, 1024u);
    kept = dc;
  });
  ASSERT_NE(kept, nullptr);
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(FillRect(kept, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))), 0);
  EXPECT_EQ(ExtEscape(kept, kDdEscape, 0, nullptr, 0, nullptr), 0);
  EXPECT_TRUE(desktop.displays().compose().empty());
  DeleteDC(kept);
}

}  // namespace

// Display settings as a program sees them: devices, monitors, raw and filtered mode lists, attach, detach,
// primary, deferred changes, the registry side (and a restart that reads it), WM_DISPLAYCHANGE inside the
// call, injected failures, DCs with a mode, and escapes.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "nt/registry.h"
#include "user/display.h"
#include "user/display_drivers.h"
#include "user/testing.h"

namespace {

using sim::user::DisplayDesc;
using sim::user::DisplayMode;

constexpr char kKey1[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
constexpr char kKey3[] = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device1";

int g_display_changes = 0;
LRESULT Listener(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DISPLAYCHANGE) ++g_display_changes;
  return DefWindowProcA(h, m, w, l);
}

class DisplayTest : public sim::user::testing::UserTest {
 protected:
  static std::vector<DisplayDesc> Rig() {
    const std::vector<DisplayMode> modes = {{640, 480, 32, 60},   {800, 600, 32, 60},  {1024, 768, 32, 60},
                                            {1024, 768, 32, 85},  {1024, 768, 32, 0},  {1024, 768, 32, 1},
                                            {1280, 1024, 32, 60}, {1600, 1200, 32, 60}, {1024, 768, 16, 60}};
    DisplayDesc one;
    one.adapter = "Board A";
    one.monitor = "Panel 17";
    one.device_key = kKey1;
    one.modes = modes;
    one.range = {1280, 1024, 50, 85};
    one.current = {1024, 768, 32, 60};
    DisplayDesc mirror;
    mirror.adapter = "Mirror";
    mirror.driver = "mirrorv";
    mirror.mirroring = true;
    mirror.attached = false;
    mirror.modes = modes;
    DisplayDesc three = one;
    three.adapter = "Board B";
    three.device_key = kKey3;
    three.attached = false;
    three.position = {0, 0};
    three.escape = [](ULONG code, std::span<const BYTE> in, std::span<BYTE> out) {
      if (code == QUERYESCSUPPORT) return in.size() == 4 && *reinterpret_cast<const ULONG*>(in.data()) == 0x7306 ? 1 : 0;
      for (std::size_t i = 0; i < out.size() && i < in.size(); ++i) out[i] = in[in.size() - 1 - i];
      return static_cast<int>(code);
    };
    return {one, mirror, three};
  }
  void SetUp() override {
    desktop.displays().set_devices(Rig());
    WNDCLASSA wc{};
    wc.lpfnWndProc = Listener;
    wc.lpszClassName = "Listener";
    RegisterClassA(&wc);
    CreateWindowExA(0, "Listener", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    g_display_changes = 0;
  }
  static DEVMODEA Mode(DWORD w, DWORD h, DWORD bpp, DWORD f, std::optional<POINTL> at = std::nullopt) {
    DEVMODEA m{};
    m.dmSize = sizeof m;
    m.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL | DM_DISPLAYFREQUENCY;
    m.dmPelsWidth = w, m.dmPelsHeight = h, m.dmBitsPerPel = bpp, m.dmDisplayFrequency = f;
    if (at) m.dmFields |= DM_POSITION, m.dmPosition = *at;
    return m;
  }
  static std::vector<DisplayMode> List(const char* dev, DWORD flags) {
    std::vector<DisplayMode> out;
    DEVMODEA m{};
    m.dmSize = sizeof m;
    for (DWORD i = 0; EnumDisplaySettingsExA(dev, i, &m, flags); ++i)
      out.push_back({m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel, m.dmDisplayFrequency});
    return out;
  }
  static DWORD Flags(DWORD i) {
    DISPLAY_DEVICEA dd{};
    dd.cb = kDisplayDeviceShortSize;
    return EnumDisplayDevicesA(nullptr, i, &dd, 0) ? dd.StateFlags : 0xFFFFFFFF;
  }
};

TEST_F(DisplayTest, DevicesInBothRecordFormsAndTheirMonitors) {
  // The short form: nothing written past its 168 bytes.
  BYTE buf[sizeof(DISPLAY_DEVICEA)];
  std::memset(buf, 0xCD, sizeof buf);
  auto* dd = reinterpret_cast<DISPLAY_DEVICEA*>(buf);
  dd->cb = kDisplayDeviceShortSize;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 0, dd, 0));
  EXPECT_STREQ(dd->DeviceName, "\\\\.\\DISPLAY1");
  EXPECT_STREQ(dd->DeviceString, "Board A");
  EXPECT_EQ(dd->StateFlags, DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  for (std::size_t i = kDisplayDeviceShortSize; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xCD) << i;
  // The full form carries the device key.
  DISPLAY_DEVICEA full{};
  full.cb = sizeof full;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 2, &full, 0));
  EXPECT_STREQ(full.DeviceKey, kKey3);
  EXPECT_EQ(full.StateFlags, 0u);
  EXPECT_EQ(Flags(1), DISPLAY_DEVICE_MIRRORING_DRIVER);
  EXPECT_EQ(Flags(3), 0xFFFFFFFFu) << "past the last device";
  // A wrong size field is refused.
  DISPLAY_DEVICEA bad{};
  bad.cb = 100;
  EXPECT_FALSE(EnumDisplayDevicesA(nullptr, 0, &bad, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The monitor of a display.
  DISPLAY_DEVICEA mon{};
  mon.cb = kDisplayDeviceShortSize;
  ASSERT_TRUE(EnumDisplayDevicesA("\\\\.\\DISPLAY1", 0, &mon, 0));
  EXPECT_STREQ(mon.DeviceString, "Panel 17");
  EXPECT_FALSE(EnumDisplayDevicesA("\\\\.\\DISPLAY1", 1, &mon, 0));
}

TEST_F(DisplayTest, RawListsKeepWhatTheMonitorRangeDrops) {
  auto raw = List("\\\\.\\DISPLAY1", EDS_RAWMODE);
  auto filtered = List("\\\\.\\DISPLAY1", 0);
  EXPECT_EQ(raw.size(), 9u);
  EXPECT_NE(std::find(raw.begin(), raw.end(), DisplayMode{1600, 1200, 32, 60}), raw.end());
  EXPECT_EQ(std::find(filtered.begin(), filtered.end(), DisplayMode{1600, 1200, 32, 60}), filtered.end());
  EXPECT_NE(std::find(filtered.begin(), filtered.end(), DisplayMode{1024, 768, 32, 0}), filtered.end())
      << "0 and 1 Hz stand for the default refresh and stay";
  EXPECT_NE(std::find(filtered.begin(), filtered.end(), DisplayMode{1024, 768, 32, 1}), filtered.end());
  DEVMODEA m{};
  m.dmSize = sizeof m;
  ASSERT_TRUE(EnumDisplaySettingsExA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &m, 0));
  EXPECT_EQ(m.dmPelsWidth, 1024u);
  EXPECT_TRUE(m.dmFields & DM_POSITION);
  EXPECT_STREQ(reinterpret_cast<char*>(m.dmDeviceName), "Testdisp");
  m.dmSize = 124;
  EXPECT_FALSE(EnumDisplaySettingsExA("\\\\.\\DISPLAY1", 0, &m, 0));
}

TEST_F(DisplayTest, ChangesAsATable) {
  struct Case {
    const char* what;
    const char* device;
    std::optional<DEVMODEA> mode;
    DWORD flags;
    LONG result;
    DWORD flags1, flags3;  // StateFlags of DISPLAY1 and DISPLAY3 afterwards
    int display_changes;
  };
  const DWORD A = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, P = DISPLAY_DEVICE_PRIMARY_DEVICE;
  const Case cases[] = {
      {"a mode the list lacks", "\\\\.\\DISPLAY1", Mode(1024, 768, 24, 60), 0, DISP_CHANGE_BADMODE, A | P, 0, 0},
      {"a bad size field", "\\\\.\\DISPLAY1", [] { auto m = Mode(800, 600, 32, 60); m.dmSize = 10; return m; }(), 0,
       DISP_CHANGE_BADPARAM, A | P, 0, 0},
      {"an unknown device", "\\\\.\\DISPLAY9", Mode(800, 600, 32, 60), 0, DISP_CHANGE_BADPARAM, A | P, 0, 0},
      {"detaching the last display", "\\\\.\\DISPLAY1", Mode(0, 0, 0, 0), 0, DISP_CHANGE_FAILED, A | P, 0, 0},
      {"attach to the right", "\\\\.\\DISPLAY3", Mode(800, 600, 32, 60, POINTL{1024, 0}), CDS_UPDATEREGISTRY,
       DISP_CHANGE_SUCCESSFUL, A | P, A, 1},
      {"deferred: the new primary at the origin", "\\\\.\\DISPLAY3", Mode(800, 600, 32, 60, POINTL{0, 0}),
       CDS_UPDATEREGISTRY | CDS_NORESET, DISP_CHANGE_SUCCESSFUL, A | P, A, 0},
      {"deferred: the old primary moves", "\\\\.\\DISPLAY1", Mode(1024, 768, 32, 60, POINTL{800, 0}),
       CDS_UPDATEREGISTRY | CDS_NORESET, DISP_CHANGE_SUCCESSFUL, A | P, A, 0},
      {"apply the deferred changes", nullptr, std::nullopt, 0, DISP_CHANGE_SUCCESSFUL, A, A | P, 1},
      {"now the first can be detached", "\\\\.\\DISPLAY1", Mode(0, 0, 0, 0), 0, DISP_CHANGE_SUCCESSFUL, 0, A | P, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_display_changes = 0;
    DEVMODEA m = c.mode.value_or(DEVMODEA{});
    EXPECT_EQ(ChangeDisplaySettingsExA(c.device, c.mode ? &m : nullptr, nullptr, c.flags, nullptr), c.result);
    EXPECT_EQ(Flags(0), c.flags1);
    EXPECT_EQ(Flags(2), c.flags3);
    EXPECT_EQ(g_display_changes, c.display_changes) << "sent to top-level windows inside the call";
  }
  EXPECT_EQ(desktop.displays().changes().size(), std::size(cases));
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
  // The registry keeps what CDS_UPDATEREGISTRY wrote.
  auto& reg = kernel.registry();
  EXPECT_EQ(reg.get_dword(kKey3, "DefaultSettings.XResolution"), 800u);
  EXPECT_EQ(reg.get_dword(kKey3, "Attach.ToDesktop"), 1u);
  EXPECT_EQ(reg.get_dword(kKey3, "Attach.RelativeX"), 0u);
  EXPECT_EQ(reg.get_dword(kKey1, "Attach.RelativeX"), 800u);
  // A restart reads the settings back from the device keys.
  desktop.displays().set_devices(Rig());
  EXPECT_EQ(Flags(2), DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
  EXPECT_EQ(Flags(0), DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) << "the detach was not written to the registry";
  EXPECT_EQ(reg.get_string("\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO", "\\Device\\Video2"), kKey3);
}

TEST_F(DisplayTest, AnInjectedFailureIsReturnedOnceAndChangesNothing) {
  desktop.displays().fail_next_change("\\\\.\\display1", DISP_CHANGE_FAILED);
  DEVMODEA m = Mode(800, 600, 32, 60);
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &m, nullptr, 0, nullptr), DISP_CHANGE_FAILED);
  EXPECT_EQ(desktop.displays().device(0).current, (DisplayMode{1024, 768, 32, 60}));
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &m, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(desktop.displays().device(0).current, (DisplayMode{800, 600, 32, 60}));
}

// A device that carries changes out itself (a driver's mode change) is asked only when something differs,
// deferred changes when they are applied; a refusal keeps what the device had.
TEST_F(DisplayTest, ADeviceThatAppliesChangesIsAskedAndMayRefuse) {
  struct Call {
    DisplayMode mode;
    POINTL at;
    bool attached;
  };
  std::vector<Call> calls;
  bool accept = true;
  std::vector<DisplayDesc> devices = Rig();
  devices[0].apply = [&](const DisplayMode& m, POINTL at, bool attached) {
    calls.push_back({m, at, attached});
    return accept;
  };
  desktop.displays().set_devices(devices);
  DEVMODEA same = Mode(1024, 768, 32, 60), smaller = Mode(800, 600, 32, 60);
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &same, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(calls.empty()) << "nothing differs";
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &smaller, nullptr, CDS_TEST, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_TRUE(calls.empty()) << "a test changes nothing";

  accept = false;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &smaller, nullptr, 0, nullptr), DISP_CHANGE_FAILED);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].mode, (DisplayMode{800, 600, 32, 60}));
  EXPECT_EQ(desktop.displays().device(0).current, (DisplayMode{1024, 768, 32, 60})) << "refused: kept";

  accept = true;
  DEVMODEA moved = Mode(800, 600, 32, 60);
  moved.dmFields |= DM_POSITION;
  moved.dmPosition = {-800, 0};
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &moved, nullptr, CDS_NORESET, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(calls.size(), 1u) << "deferred: not yet";
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].at.x, -800);
  EXPECT_TRUE(calls[1].attached);
  EXPECT_EQ(desktop.displays().device(0).current, (DisplayMode{800, 600, 32, 60}));
  EXPECT_EQ(desktop.displays().device(0).position.x, -800);

  accept = false;
  EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &same, nullptr, CDS_NORESET, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(ChangeDisplaySettingsExA(nullptr, nullptr, nullptr, 0, nullptr), DISP_CHANGE_FAILED);
  EXPECT_EQ(desktop.displays().device(0).current, (DisplayMode{800, 600, 32, 60})) << "a refused deferred change";
}

// A display whose driver lists turned modes: the orientation a mode is listed in goes to the device's
// change with it and is what the current settings report. A mode that names no orientation keeps the one
// in effect where it is listed in it, else takes the listed one; a named one must be listed.
TEST_F(DisplayTest, AModeCarriesTheOrientationItIsListedIn) {
  std::vector<DisplayDesc> devices = Rig();
  devices[0].modes = {{1024, 768, 32, 60, DMDO_DEFAULT}, {768, 1024, 32, 60, DMDO_90}, {768, 1024, 32, 60, DMDO_270},
                      {1024, 768, 32, 60, DMDO_180}};
  std::vector<DisplayMode> applied;
  devices[0].apply = [&](const DisplayMode& m, POINTL, bool) {
    applied.push_back(m);
    return true;
  };
  desktop.displays().set_devices(devices);
  const struct {
    DWORD width, height;
    std::optional<DWORD> named;  // the orientation the caller names (DM_DISPLAYORIENTATION)
    LONG result;
    DWORD orientation;  // in effect afterwards
    bool asked;         // the device was asked to change
  } cases[] = {
      {768, 1024, std::nullopt, DISP_CHANGE_SUCCESSFUL, DMDO_90, true},    // the first listing of the size
      {768, 1024, DMDO_270, DISP_CHANGE_SUCCESSFUL, DMDO_270, true},       // named
      {768, 1024, std::nullopt, DISP_CHANGE_SUCCESSFUL, DMDO_270, false},  // the one in effect is listed: kept
      {1024, 768, DMDO_90, DISP_CHANGE_BADMODE, DMDO_270, false},          // not listed so
      {1024, 768, std::nullopt, DISP_CHANGE_SUCCESSFUL, DMDO_DEFAULT, true},
      {1024, 768, DMDO_180, DISP_CHANGE_SUCCESSFUL, DMDO_180, true},       // only the orientation differs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " named " +
                 (c.named ? std::to_string(*c.named) : std::string("none")));
    const std::size_t before = applied.size();
    DEVMODEA m = Mode(c.width, c.height, 32, 60);
    if (c.named) m.dmFields |= DM_DISPLAYORIENTATION, m.dmDisplayOrientation = *c.named;
    EXPECT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &m, nullptr, 0, nullptr), c.result);
    DEVMODEA now{};
    now.dmSize = sizeof now;
    ASSERT_TRUE(EnumDisplaySettingsExA("\\\\.\\DISPLAY1", ENUM_CURRENT_SETTINGS, &now, 0));
    EXPECT_EQ(now.dmDisplayOrientation, c.orientation);
    ASSERT_EQ(applied.size(), before + (c.asked ? 1 : 0));
    if (c.asked) {
      EXPECT_EQ(applied.back(), (DisplayMode{c.width, c.height, 32, 60, c.orientation}));
    }
  }
  // The list reports each mode's orientation.
  DEVMODEA second{};
  second.dmSize = sizeof second;
  ASSERT_TRUE(EnumDisplaySettingsExA("\\\\.\\DISPLAY1", 2, &second, EDS_RAWMODE));
  EXPECT_EQ(second.dmDisplayOrientation, DMDO_270);
}

// A mode kept with CDS_UPDATEREGISTRY keeps its orientation in the device key. At the next start a kept
// turn comes back where the device lists it, or the upright mode it turns (a driver whose turn follows
// its miniport lists the turned sizes only once turned); a size listed only in another orientation takes
// that one; a turned size the device cannot show is not taken.
TEST_F(DisplayTest, AKeptTurnComesBackAtTheNextStart) {
  sim::nt::Registry& reg = kernel.registry();
  std::vector<DisplayDesc> devices = Rig();
  devices[0].modes = {{1024, 768, 32, 60, DMDO_DEFAULT}, {800, 600, 32, 60, DMDO_DEFAULT}, {600, 800, 32, 60, DMDO_270}};
  desktop.displays().set_devices(devices);
  DEVMODEA turned = Mode(600, 800, 32, 60);
  ASSERT_EQ(ChangeDisplaySettingsExA("\\\\.\\DISPLAY1", &turned, nullptr, CDS_UPDATEREGISTRY, nullptr), DISP_CHANGE_SUCCESSFUL);
  EXPECT_EQ(reg.get_dword(kKey1, "DefaultSettings.Orientation"), DMDO_270);

  const struct {
    DWORD width, height;
    std::optional<DWORD> orientation;  // kept; none: a key from before orientations were kept
    DisplayMode now;
  } cases[] = {
      {768, 1024, DMDO_90, {768, 1024, 32, 60, DMDO_90}},      // the upright 1024 x 768 turned
      {1024, 768, DMDO_180, {1024, 768, 32, 60, DMDO_180}},
      {600, 800, DMDO_270, {600, 800, 32, 60, DMDO_270}},      // listed so
      {600, 800, std::nullopt, {600, 800, 32, 60, DMDO_270}},  // listed only turned
      {768, 1024, DMDO_180, {1024, 768, 32, 60, DMDO_DEFAULT}},
      {640, 480, DMDO_DEFAULT, {1024, 768, 32, 60, DMDO_DEFAULT}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " turned " +
                 (c.orientation ? std::to_string(*c.orientation) : std::string("-")));
    reg.set_dword(kKey1, "DefaultSettings.XResolution", c.width);
    reg.set_dword(kKey1, "DefaultSettings.YResolution", c.height);
    if (c.orientation) {
      reg.set_dword(kKey1, "DefaultSettings.Orientation", *c.orientation);
    } else {
      reg.delete_value(kKey1, "DefaultSettings.Orientation");
    }
    std::vector<DisplayMode> applied;
    devices[0].apply = [&](const DisplayMode& m, POINTL, bool) {
      applied.push_back(m);
      return true;
    };
    desktop.displays().set_devices(devices);
    EXPECT_EQ(desktop.displays().device(0).current, c.now);
    const bool changed = !(c.now == devices[0].current);
    ASSERT_EQ(applied.size(), changed ? 1u : 0u);
    if (changed) {
      EXPECT_EQ(applied[0], c.now);
    }
  }
}

// A DC made with a mode on a detached display has that mode; every program still sees the display detached.
TEST_F(DisplayTest, ADcWithAModeHasItWhileADetachedDisplayStaysDetached) {
  DEVMODEA m = Mode(1024, 768, 16, 60);
  HDC dc = CreateDCA("\\\\.\\DISPLAY3", nullptr, nullptr, &m);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(GetDeviceCaps(dc, BITSPIXEL), 16);
  EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 1024);
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof dd;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 2, &dd, 0));
  EXPECT_EQ(dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, 0u);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
  DeleteDC(dc);
  EXPECT_FALSE(desktop.displays().device(2).attached);
  DEVMODEA bad = Mode(333, 333, 32, 60);
  EXPECT_EQ(CreateDCA("\\\\.\\DISPLAY3", nullptr, nullptr, &bad), nullptr);
}

// Deleting a DC made with a mode gives the display back what the DC changed, and only that: a change made
// while the DC lived stands.
TEST_F(DisplayTest, ADeletedDcWithAModeLeavesAChangeMadeSince) {
  const struct {
    const char* what;
    const char* device;                // where the DC is made with 800 x 600
    std::optional<DEVMODEA> since;     // a change of that display while the DC lives
    bool attached;                     // after the DC went
    DWORD width;                       // the display's width after the DC went (attached)
  } cases[] = {
      {"attached, nothing since", "\\\\.\\DISPLAY1", std::nullopt, true, 1024},
      {"attached, another mode since", "\\\\.\\DISPLAY1", Mode(1280, 1024, 32, 60), true, 1280},
      {"detached, attached since", "\\\\.\\DISPLAY3", Mode(1024, 768, 32, 60, POINTL{1024, 0}), true, 1024},
      {"detached, nothing since", "\\\\.\\DISPLAY3", std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop.displays().set_devices(Rig());
    DEVMODEA m = Mode(800, 600, 32, 60);
    HDC dc = CreateDCA(c.device, nullptr, nullptr, &m);
    ASSERT_NE(dc, nullptr);
    if (c.since) {
      DEVMODEA change = *c.since;
      ASSERT_EQ(ChangeDisplaySettingsExA(c.device, &change, nullptr, 0, nullptr), DISP_CHANGE_SUCCESSFUL);
    }
    DeleteDC(dc);
    DEVMODEA now{};
    now.dmSize = sizeof now;
    ASSERT_TRUE(EnumDisplaySettingsA(c.device, ENUM_CURRENT_SETTINGS, &now));
    DISPLAY_DEVICEA dd{};
    dd.cb = sizeof dd;
    ASSERT_TRUE(EnumDisplayDevicesA(nullptr, c.device[11] - '1', &dd, 0));
    EXPECT_EQ((dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) != 0, c.attached);
    EXPECT_EQ(now.dmPelsWidth, c.width);
  }
}

TEST_F(DisplayTest, EscapesReachTheDriverAndBadBuffersAreRefused) {
  HDC dc = CreateDCA("\\\\.\\DISPLAY3", "\\\\.\\DISPLAY3", nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  const ULONG code = 0x7306;
  EXPECT_EQ(ExtEscape(dc, QUERYESCSUPPORT, 4, reinterpret_cast<LPCSTR>(&code), 0, nullptr), 1);
  const char in[4] = {1, 2, 3, 4};
  char out[4] = {};
  EXPECT_EQ(ExtEscape(dc, 0x7306, 4, in, 4, out), 0x7306);
  EXPECT_EQ(std::string(out, 4), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(ExtEscape(dc, 0x7306, -1, in, 4, out), -1);
  EXPECT_EQ(ExtEscape(dc, 0x7306, 4, nullptr, 4, out), -1);
  EXPECT_EQ(ExtEscape(reinterpret_cast<HDC>(0x99), 0x7306, 4, in, 4, out), -1);
  HDC none = CreateDCA("\\\\.\\DISPLAY1", nullptr, nullptr, nullptr);
  EXPECT_EQ(ExtEscape(none, 0x7306, 4, in, 4, out), 0) << "a driver without escapes";
  DeleteDC(none);
  DeleteDC(dc);
}

}  // namespace

namespace {

// A booted machine's devices as the video port names them in the device map, before any display driver
// enables them: listed in number order with their device keys and driver lists, detached, and what is
// missing said per device.
TEST_F(DisplayTest, TheDeviceMapOfABootedMachineListsItsDevicesDetachedUntilADriverEnablesThem) {
  sim::nt::Registry& reg = kernel.registry();
  const std::u16string map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
  const std::string svc = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\";
  reg.create_key(map, true);
  // Written as the port writes them, out of order; a failed find left number 1 out; other values ignored.
  reg.set_string(map, "\\Device\\Video2", svc + "Device2");
  reg.set_string(map, "\\Device\\Video0", svc + "Device0");
  reg.set_dword(map, u"MaxObjectNumber", 2);
  reg.set_string(map, "\\Device\\VideoX", svc + "DeviceX");
  reg.set_multi_string(svc + "Device2", "InstalledDisplayDrivers", {"Sembrile"});
  reg.set_string(svc + "Device0", "HardwareInformation.AdapterString", "Family 50 Board");
  // As a miniport writes it through the video port: UTF-16 in binary bytes, with its zero.
  const std::vector<std::uint8_t> board_b = {'B', 0, 'o', 0, 'a', 0, 'r', 0, 'd', 0, ' ', 0, 'B', 0, 0, 0};
  reg.set_binary(svc + "Device2", "HardwareInformation.AdapterString", board_b);

  const sim::user::BootedDisplays booted = sim::user::ReadDeviceMap();
  ASSERT_EQ(booted.devices.size(), 2u);
  EXPECT_EQ(booted.devices[0].device_key, svc + "Device0");
  EXPECT_EQ(booted.devices[1].device_key, svc + "Device2");
  EXPECT_EQ(booted.devices[0].adapter, "Family 50 Board");
  EXPECT_EQ(booted.devices[1].adapter, "Board B");
  EXPECT_EQ(booted.devices[0].drivers, (std::vector<std::string>{"Torquine", "Sembrile"})) << "the first look's default";
  EXPECT_EQ(reg.get_multi_string(svc + "Device0", "InstalledDisplayDrivers"),
            (std::vector<std::string>{"Torquine", "Sembrile"}))
      << "written to the device key";
  EXPECT_EQ(booted.devices[1].drivers, std::vector<std::string>{"Sembrile"}) << "a key naming its drivers keeps them";
  ASSERT_EQ(booted.missing.size(), 2u);
  EXPECT_NE(booted.missing[1].find("\\\\.\\DISPLAY2 (\\Device\\Video2)"), std::string::npos) << booted.missing[1];

  desktop.displays().set_devices(booted.devices);
  DISPLAY_DEVICEA dd{};
  dd.cb = sizeof dd;
  ASSERT_TRUE(EnumDisplayDevicesA(nullptr, 1, &dd, 0));
  EXPECT_STREQ(dd.DeviceName, "\\\\.\\DISPLAY2");
  EXPECT_EQ(dd.StateFlags & (DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE), 0u);
  EXPECT_EQ(std::string(dd.DeviceKey), svc + "Device2");
  DEVMODEA m{};
  m.dmSize = sizeof m;
  EXPECT_FALSE(EnumDisplaySettingsExA("\\\\.\\DISPLAY1", 0, &m, EDS_RAWMODE)) << "no modes without a driver";
  // Listing them does not renumber what the port named.
  EXPECT_EQ(reg.get_string(map, "\\Device\\Video2"), svc + "Device2");
  EXPECT_EQ(reg.get_string(map, "\\Device\\Video1"), std::nullopt);
}

constexpr unsigned kEdidNameTestVrn = ('V' - 'A' + 1) << 10 | ('R' - 'A' + 1) << 5 | ('N' - 'A' + 1);

// A base EDID block: header, `maker` (three five-bit letters), product 0x1A2B, the 0xFC descriptor in slot
// `slot` holding `name` as stored (no line feed added), the checksum made right.
std::vector<std::uint8_t> EdidNameTestBlock(int slot, const std::string& name, unsigned maker = kEdidNameTestVrn) {
  std::vector<std::uint8_t> b(128, 0);
  const std::uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(b.data(), header, 8);
  b[8] = std::uint8_t(maker >> 8), b[9] = std::uint8_t(maker);
  b[10] = 0x2B, b[11] = 0x1A;
  for (int k = 0; k < 4; ++k) b[54 + 18 * k + 3] = 0x10;  // dummy descriptors
  if (slot >= 0) {
    std::uint8_t* d = &b[54 + 18 * slot];
    d[3] = 0xFC;
    for (std::size_t i = 0; i < 13; ++i) d[5 + i] = i < name.size() ? std::uint8_t(name[i]) : 0x20;
  }
  unsigned sum = 0;
  for (std::size_t i = 0; i < 127; ++i) sum += b[i];
  b[127] = std::uint8_t(256 - sum % 256);
  return b;
}

TEST(MonitorFromEdid, NamesTheMonitorByItsNameDescriptorAndRefusesBadBlocks) {
  auto bad_checksum = EdidNameTestBlock(0, "Varnholt V19\n");
  bad_checksum[127] ^= 1;
  auto no_header = EdidNameTestBlock(0, "Varnholt V19\n");
  no_header[1] = 0;
  auto short_block = EdidNameTestBlock(0, "Varnholt V19\n");
  short_block.pop_back();
  auto longer = EdidNameTestBlock(3, "Lumeray FP17\n");
  longer.resize(256, 0);  // an extension block after the base block
  const struct {
    const char* what;
    std::vector<std::uint8_t> edid;
    sim::user::MonitorInfo want;
  } cases[] = {
      {"the name, ended by a line feed", EdidNameTestBlock(0, "Varnholt V19\n"), {"Varnholt V19", "MONITOR\\VRN1A2B"}},
      {"in the last slot, with an extension", longer, {"Lumeray FP17", "MONITOR\\VRN1A2B"}},
      {"thirteen characters, no line feed", EdidNameTestBlock(1, "ABCDEFGHIJKLM"), {"ABCDEFGHIJKLM", "MONITOR\\VRN1A2B"}},
      {"padded with blanks", EdidNameTestBlock(2, "Panel 14"), {"Panel 14", "MONITOR\\VRN1A2B"}},
      {"a control character", EdidNameTestBlock(0, "A\x01" "B\n"), {"A?B", "MONITOR\\VRN1A2B"}},
      {"no name descriptor", EdidNameTestBlock(-1, ""), {"Plug and Play Monitor", "MONITOR\\VRN1A2B"}},
      {"an empty name", EdidNameTestBlock(0, "\n"), {"Plug and Play Monitor", "MONITOR\\VRN1A2B"}},
      {"no maker letters", EdidNameTestBlock(0, "Varnholt V19\n", 0), {"Varnholt V19", "MONITOR\\Default"}},
      {"a letter past Z", EdidNameTestBlock(0, "Varnholt V19\n", kEdidNameTestVrn | 0x1F), {"Varnholt V19", "MONITOR\\Default"}},
      {"a wrong checksum", bad_checksum, {}},
      {"no header", no_header, {}},
      {"shorter than a block", short_block, {}},
      {"none (the child's descriptor was left empty)", std::vector<std::uint8_t>(128, 0), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sim::user::MonitorFromEdid(c.edid), c.want) << sim::user::MonitorFromEdid(c.edid).name;
  }
}

// What a monitor can show, from the timings its EDID lists and its range descriptor.
TEST(MonitorFromEdid, TheLargestListedPictureAndTheVerticalRangeLimitTheMonitor) {
  auto with = [](auto change) {
    auto b = EdidNameTestBlock(1, "Range\n");
    for (std::size_t i = 38; i < 54; ++i) b[i] = 0x01;  // no standard timings
    change(b);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 127; ++i) sum += b[i];
    b[127] = std::uint8_t(256 - sum % 256);
    return sim::user::MonitorFromEdid(b);
  };
  const struct {
    const char* what;
    sim::user::MonitorInfo got;
    DWORD w, h, lo, hi;
  } cases[] = {
      {"no timings, no range: no limit", with([](auto&) {}), 0, 0, 0, 0},
      {"established 640x480 and 1024x768", with([](auto& b) { b[35] = 0x20, b[36] = 0x08; }), 1024, 768, 0, 0},
      {"established 1280x1024", with([](auto& b) { b[36] = 0x01; }), 1280, 1024, 0, 0},
      {"standard 1600x1200 (4:3)", with([](auto& b) { b[38] = (1600 / 8) - 31, b[39] = 0x40 | 0x00; }), 1600, 1200, 0, 0},
      {"standard 1280x1024 (5:4), 01 01 unused", with([](auto& b) { b[40] = (1280 / 8) - 31, b[41] = 0x80; }), 1280, 1024, 0, 0},
      {"detailed 1920x1080",
       with([](auto& b) {
         std::uint8_t* d = &b[54];  // slot 0: the name sits in slot 1
         d[0] = 0x02, d[1] = 0x3A;  // a pixel clock
         d[2] = 1920 & 0xFF, d[4] = (1920 >> 8) << 4;
         d[5] = 1080 & 0xFF, d[7] = (1080 >> 8) << 4;
       }),
       1920, 1080, 0, 0},
      {"range 50-75 Hz",
       with([](auto& b) {
         std::uint8_t* d = &b[54 + 36];
         d[3] = 0xFD, d[5] = 50, d[6] = 75;
       }),
       0, 0, 50, 75},
      {"a range upside down is none",
       with([](auto& b) {
         std::uint8_t* d = &b[54 + 36];
         d[3] = 0xFD, d[5] = 75, d[6] = 50;
       }),
       0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.name, "Range");
    EXPECT_EQ(c.got.max_width, c.w);
    EXPECT_EQ(c.got.max_height, c.h);
    EXPECT_EQ(c.got.min_frequency, c.lo);
    EXPECT_EQ(c.got.max_frequency, c.hi);
  }
}

}  // namespace

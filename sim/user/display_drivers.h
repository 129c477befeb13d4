// Display drivers on a booted machine. For each view (an adapter of the video port) the display manager
// loads the drivers its device key names in "InstalledDisplayDrivers", in that order, through the graphics
// engine's host; the first that enables a display on the view keeps it. The displays that came up become
// the desktop's display devices (`DisplayManager::use_drivers`): their modes from the driver, escapes
// through its DrvEscape, mode changes through it, and the windows composed onto their primary surfaces.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim::gdi {
class DisplayDevice;
}

namespace sim::user {

// A monitor as a display device lists it ("\\.\DISPLAYn\Monitor0"): its name and Plug and Play id, and
// the modes it can show (0: no limit).
struct MonitorInfo {
  std::string name = "Default Monitor";
  std::string id = "MONITOR\\Default";
  DWORD max_width = 0, max_height = 0, min_frequency = 0, max_frequency = 0;
  bool operator==(const MonitorInfo&) const = default;
};
// The monitor an EDID describes: the name of its 0xFC descriptor ("Plug and Play Monitor" when it has none)
// and "MONITOR\" with its maker's three letters and product code; its largest picture from the timings it
// lists (established, standard and detailed) and its vertical range from the 0xFD descriptor. An EDID that
// is short, has no header or a wrong checksum describes nothing: the default monitor, without limits.
MonitorInfo MonitorFromEdid(std::span<const std::uint8_t> edid);

// A monitor the miniport reports as a child of a view: its id, whether the view shows on it (the child
// state the miniport answers), and its EDID as the child's descriptor (empty: none read).
struct MonitorChild {
  ULONG uid = 0;
  bool active = false;
  std::vector<std::uint8_t> edid;
};

// A view as the engine sees it: the adapter's number, whether it started, and its request path (the
// port's, one buffered system buffer; the status, and the bytes answered in *information).
struct DriverView {
  ULONG adapter = 0;
  bool started = false;
  ULONG bus = 0, device = 0;  // the adapter's PCI location
  std::u16string device_key;  // the adapter's key: "InstalledDisplayDrivers", an array record
  std::function<ULONG(ULONG code, void* buffer, ULONG input, ULONG output, ULONG* information)> request;
  // The driver's handle on the view is closed (unset: nothing to do): the port resets the device, so the
  // miniport lets a view go that a failed or ended display left behind.
  std::function<void()> close;
  // The monitors among the view's children (unset: not known, the device's monitor stays unknown).
  std::function<std::vector<MonitorChild>()> monitors;
  // Sets the power state (VideoPowerOn, VideoPowerOff, ...) of one of the view's monitor children (by
  // its id) through the port, as the system does for the monitors of a display it takes off or puts on
  // the desktop.
  std::function<void(ULONG uid, ULONG state)> monitor_power;
};

struct DeviceRequest {
  ULONG code = 0;
  ULONG status = 0;  // as the port answered it
};

// A display driver that was tried on a view and did not enable it.
struct RefusedDriver {
  std::string image;
  std::string why;
};

struct ViewLoadReport {
  ULONG adapter = 0;
  std::string image = "Torquine.dll";  // the driver that enabled the view (else the last one tried)
  std::vector<RefusedDriver> refused_by;  // drivers tried before it, in "InstalledDisplayDrivers" order
  // A board array on the view (columns x rows, overlaps) as its key records it; the desktop spans it.
  ULONG columns = 1, rows = 1;
  LONG x_overlap = 0, y_overlap = 0;
  bool array_member = false;  // the view is a member of another view's array
  bool adapter_started = false;   // find and initialize succeeded
  bool driver_loaded = false;     // the image loaded and DrvEnableDriver accepted the engine
  std::string load_failure;       // why it did not, when it did not
  ULONG width = 0, height = 0, bpp = 0;  // the mode asked for
  bool enabled = false;           // DrvEnablePDEV, DrvCompletePDEV and DrvEnableSurface succeeded
  // The mode the display came up in when it was not the one asked for (zero: it was), and whether the
  // mode change to the one asked for then succeeded.
  std::array<ULONG, 3> first_mode{};
  bool mode_changed = false;
  // The display refused the demo's 1024x768 and came up in the nearest listed mode it takes
  // (width and height then say which).
  bool fallback_mode = false;
  // The mode it came up in when the demo's, refused at first, was taken once every view was up (zero:
  // it was not).
  ULONG fallback_width = 0, fallback_height = 0;
  // Where the driver's last accepted display mode set asked the controllers to scan from (kept by the
  // caller's request observer, which knows the miniport's requests).
  std::optional<std::uint64_t> scan_offset;
  std::vector<DeviceRequest> requests;   // what the driver asked the miniport, in order
  std::string refusal;            // the engine's last refusal after a failed enable
  std::string while_enabled;      // report lines on what the display did while enabled
};

// A display a driver enabled, while it is enabled.
struct EnabledDisplay {
  ULONG adapter = 0;
  std::string image;
  std::vector<ULONG> members;  // an array's adapters in grid order (empty: one board)
  ULONG columns = 1, rows = 1;
  LONG x_overlap = 0, y_overlap = 0;
  sim::gdi::DisplayDevice* device = nullptr;
  std::optional<std::uint64_t> scan_offset;  // as in ViewLoadReport
  // The monitor the view shows on, named by its EDID; an empty name: the view reports no monitor; unset:
  // the view does not say.
  std::optional<MonitorInfo> monitor;
  // Lets the view go once the display is disabled (taken off the desktop): its monitors powered down
  // and the driver's handle on it closed (the port resets the device); `open` powers the monitors up
  // again before the display is enabled anew. Unset: nothing to do.
  std::function<void()> close, open;
};
using WhileEnabled = std::function<void(const std::vector<EnabledDisplay>& displays)>;
// Sees each request a driver sent through a view, after the miniport answered it.
using RequestSeen = std::function<void(ViewLoadReport& view, ULONG code, const void* buffer, ULONG input, ULONG status)>;

// Loads the display drivers per view and enables one display on each; `while_enabled`, when given, runs
// once every view has been tried, with the displays that enabled; they are disabled when it returns.
std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<DriverView>& views,
                                               const WhileEnabled& while_enabled = {},
                                               const RequestSeen& seen = {});

// Lets a chip finish what its driver queued (after the windows were copied to it); false: it did not.
using SettleAdapter = std::function<bool(ULONG adapter)>;

}  // namespace sim::user

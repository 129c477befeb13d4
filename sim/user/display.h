// The display manager: the display devices a program sees ("\\.\DISPLAYn"), their modes, the monitor on
// each, attachment, position and primary, mode changes with their registry side, DCs on a display and
// escapes to its driver.
//
// Devices come from a description (a test's, or what a booted machine's drivers report). A device with a
// driver object (the engine's DDI host) answers modes and escapes through it; one without answers from its
// description.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "win/user.h"

namespace sim::gdi {
class DisplayDevice;
}

namespace sim::user {

class Desktop;
struct DriverHeads;
struct EnabledDisplay;

// A mode as a display lists it: its size, depth and refresh, and how it turns the desktop (DMDO_*): a
// driver that turns lists a turned size with the orientation it shows it in.
struct DisplayMode {
  DWORD width = 0, height = 0, bpp = 0, frequency = 0;
  DWORD orientation = 0;
  bool operator==(const DisplayMode&) const = default;
};

// A driver's mode record as a display lists it.
inline DisplayMode ListedMode(const DEVMODEW& m) {
  return {m.dmPelsWidth, m.dmPelsHeight, m.dmBitsPerPel, m.dmDisplayFrequency, m.dmDisplayOrientation};
}

// What a display's monitor allows (a mode outside it is listed only with EDS_RAWMODE).
struct MonitorRange {
  DWORD max_width = 0, max_height = 0;  // 0: no limit
  DWORD min_frequency = 0, max_frequency = 0;
};

struct DisplayDesc {
  std::string adapter = "Tessivo Display Adapter";  // DeviceString
  std::string driver = "Testdisp";                 // what dmDeviceName reports
  std::string monitor = "Default Monitor";         // empty: no monitor on the device
  std::string monitor_id = "MONITOR\\Default";
  std::string device_key;                          // "\Registry\Machine\System\...\Device0"
  std::vector<std::string> drivers;                // "InstalledDisplayDrivers", tried in order
  std::string device_id = "PCI\\VEN_1DA7";
  std::vector<DisplayMode> modes;
  MonitorRange range;
  bool mirroring = false;
  bool attached = true;
  bool primary = false;
  POINTL position{};
  DisplayMode current{};
  // Escapes: the driver's answer (set by a test; a device with a driver object uses DrvEscape).
  std::function<int(ULONG code, std::span<const BYTE> in, std::span<BYTE> out)> escape;
  // When set, a change that takes effect (mode, position or attachment differ from what the device has)
  // is carried out here first, as the driver's mode change; false refuses the change (DISP_CHANGE_FAILED)
  // and the device keeps what it had.
  std::function<bool(const DisplayMode& mode, POINTL position, bool attached)> apply;
  // A display that is not attached has its driver's display disabled (its monitor gets no picture); a DC
  // made with a mode enables it at that mode for as long as it lives: called with the mode (false: the
  // display could not show it), then with none when the DC goes. Unset: the device has nothing to enable.
  std::function<bool(const DisplayMode* mode)> hold;
  // The display a driver runs behind the device, while it runs it: a DC on the device draws on its
  // primary surface.
  std::function<sim::gdi::DisplayDevice*()> surface;
};

struct ChangeRecord {
  std::string device;
  std::optional<DEVMODEA> mode;
  DWORD flags = 0;
  LONG result = 0;
};

// The devices of a booted machine as far as they are known without their display drivers: one per
// "\Device\Video<n>" of the device map (in number order), named by its device key. The first look at a
// device key writes "InstalledDisplayDrivers" ("Torquine", "Sembrile") when the key names none. Until a
// display driver enables a device it is listed detached with no modes; `missing` says so per device.
struct BootedDisplays {
  std::vector<DisplayDesc> devices;
  std::vector<std::string> missing;
};
BootedDisplays ReadDeviceMap();

class DisplayManager {
 public:
  explicit DisplayManager(Desktop& desktop);
  ~DisplayManager();

  // Replaces the devices ("\\.\DISPLAY1" for the first). Settings a device key keeps win over the
  // description; a device that carries changes out (`apply`) is asked to take them, and keeps the
  // description's when it refuses.
  void set_devices(std::vector<DisplayDesc> devices);
  // The devices of a booted machine whose display drivers are up (display_drivers.h): the device map's
  // devices, each display a driver enabled attached at its mode (the first at the origin, the next to its
  // right, unless its device key keeps other settings), with the driver's modes, escapes and mode changes.
  // `settle` lets an adapter's chip finish what compose() queued.
  void use_drivers(const std::vector<EnabledDisplay>& displays, std::function<bool(ULONG adapter)> settle = {});
  // The visible top-level windows, bottom to top over a plain background, put on every attached display
  // a driver runs, through the driver's copy to its primary surface: only where something changed since
  // the last composition (drawn into a window; a window shown, hidden, moved, raised or lowered), the
  // whole display after its mode or place changed. A line per display that could not take them (said
  // once per display, here or at the next call after an idle composition found it).
  std::vector<std::string> compose();
  // The same at idle (Script::wait_idle): the lines wait for the next compose().
  void compose_changes();
  // The drivers' displays are about to go: the devices no longer reach them (no escapes, changes,
  // drawing or composition).
  void drop_drivers();
  std::size_t count() const;
  DisplayDesc device(std::size_t i) const;
  // The next mode change of this device fails with `result` (once).
  void fail_next_change(const std::string& device, LONG result);
  std::vector<ChangeRecord> changes() const;

  RECT primary_rect() const;
  int metric(int index) const;

  // The services behind the calls of win/gdi.h.
  BOOL enum_devices(LPCSTR device, DWORD index, DISPLAY_DEVICEA* out);
  BOOL enum_settings(LPCSTR device, DWORD index, DEVMODEA* out, DWORD flags);
  LONG change(LPCSTR device, DEVMODEA* mode, DWORD flags);
  HDC create_dc(LPCSTR driver, LPCSTR device, const DEVMODEA* mode);
  int escape(const std::string& device, int code, std::span<const BYTE> in, std::span<BYTE> out);

  struct Impl;

 private:
  Desktop& desktop_;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<DriverHeads> heads_;  // the displays behind the devices, when drivers run them
};

}  // namespace sim::user

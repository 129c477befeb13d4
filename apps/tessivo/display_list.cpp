/*
 * Turns the machine's display devices into indented text lines, one per device with its state,
 * current mode and monitor, followed by what each unavailable device lacks. A temporary desktop is
 * filled either from the displays the drivers enabled or from the device map alone, and the
 * ordinary Win32 enumeration calls then read it back. The desktop must therefore be filled before
 * the enumeration loop runs.
 */
#include "display_list.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "gdi/engine.h"
#include "user/desktop.h"
#include "user/display.h"
#include "user/display_drivers.h"
#include "win/gdi.h"

namespace tessivo {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Names are joined in table order, so attached and primary give "attached,primary". Bits outside
// the table are dropped, and a value with no listed bit reads "detached".
std::string Flags(DWORD f) {
  static const struct {
    DWORD bit;
    const char* name;
  } names[] = {{DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, "attached"}, {DISPLAY_DEVICE_PRIMARY_DEVICE, "primary"},
               {DISPLAY_DEVICE_MIRRORING_DRIVER, "mirroring"},   {DISPLAY_DEVICE_VGA_COMPATIBLE, "vga"},
               {DISPLAY_DEVICE_MULTI_DRIVER, "multi-driver"},    {DISPLAY_DEVICE_REMOVABLE, "removable"},
               {DISPLAY_DEVICE_MODESPRUNED, "modes-pruned"}};
  std::string out;
  for (const auto& n : names)
    if (f & n.bit) out += (out.empty() ? "" : ",") + std::string(n.name);
  return out.empty() ? "detached" : out;
}

}  // namespace

std::string FormatDisplayDevices(const std::vector<sim::user::EnabledDisplay>* enabled) {
  // Declared before the desktop so that an engine created here is destroyed after it; an engine
  // that already exists is used as it is.
  std::optional<sim::gdi::Engine> own_engine;
  if (!sim::gdi::Engine::get()) own_engine.emplace();
  sim::user::Desktop desktop;
  sim::user::BootedDisplays booted = sim::user::ReadDeviceMap();
  // Null means no driver results, while an empty list means that no driver enabled anything and
  // leaves every missing entry in place, reworded.
  if (enabled) {
    desktop.displays().use_drivers(*enabled);
    // What is missing: only the devices no driver enabled.
    std::vector<std::string> still;
    for (std::size_t i = 0; i < booted.missing.size() && i < booted.devices.size(); ++i) {
      const std::string suffix = Lower(booted.devices[i].device_key);
      const bool up = std::any_of(enabled->begin(), enabled->end(), [&](const sim::user::EnabledDisplay& e) {
        // The backslash and the match at the very end keep adapter 1 from matching a key that ends
        // in "\device11".
        const std::string tail = "\\device" + std::to_string(e.adapter);
        return suffix.size() >= tail.size() && suffix.compare(suffix.size() - tail.size(), tail.size(), tail) == 0;
      });
      if (up) continue;
      const std::string& m = booted.missing[i];
      std::string names;
      for (const std::string& n : booted.devices[i].drivers) names += (names.empty() ? "\"" : ", \"") + n + "\"";
      // Keeps the entry through its closing parenthesis, so the "): " that `reason` splits on is
      // still there.
      still.push_back(m.substr(0, m.find("): ") + 1) + ": detached: none of its drivers (" + names +
                      ") enabled a display on it");
    }
    booted.missing = still;
  } else {
    desktop.displays().set_devices(booted.devices);
  }
  std::string out;
  char line[512];
  for (DWORD i = 0;; ++i) {
    DISPLAY_DEVICEA dd{};
    dd.cb = sizeof dd;
    if (!EnumDisplayDevicesA(nullptr, i, &dd, 0)) break;
    DEVMODEA dm{};
    dm.dmSize = sizeof dm;
    std::string mode = "no mode";
    // A width of zero counts as no mode even when the call succeeds.
    if (EnumDisplaySettingsA(dd.DeviceName, ENUM_CURRENT_SETTINGS, &dm) && dm.dmPelsWidth)
      mode = std::to_string(dm.dmPelsWidth) + "x" + std::to_string(dm.dmPelsHeight) + ", " +
             std::to_string(dm.dmBitsPerPel) + " bpp, " + std::to_string(dm.dmDisplayFrequency) + " Hz";
    DISPLAY_DEVICEA mon{};
    mon.cb = sizeof mon;
    const bool has_monitor = EnumDisplayDevicesA(dd.DeviceName, 0, &mon, 0);
    std::snprintf(line, sizeof line, "  %-12s %s [%s] %s, monitor %s\n", dd.DeviceName, dd.DeviceString,
                  Flags(dd.StateFlags).c_str(), mode.c_str(), has_monitor ? mon.DeviceString : "none");
    out += line;
  }
  if (out.empty()) out = "  none (the device map names no video device)\n";
  // One line when every device lacks the same thing, else a line per device.
  auto reason = [](const std::string& m) {
    const auto at = m.find("): ");
    return at == std::string::npos ? m : m.substr(at + 3);
  };
  // A lone entry keeps its full line, and if some device came up the counts differ, so the entries
  // stay separate.
  bool same = booted.missing.size() > 1 && booted.missing.size() == booted.devices.size();
  if (booted.missing.empty()) return out;
  for (const std::string& m : booted.missing) same = same && reason(m) == reason(booted.missing.front());
  if (same) out += "  missing, for every device: " + reason(booted.missing.front()) + "\n";
  else
    for (const std::string& m : booted.missing) out += "  missing: " + m + "\n";
  return out;
}

}  // namespace tessivo

#include "display_load.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>

#include "gdi/engine.h"
#include "gdi/host.h"
#include "mp_ioctl.h"
#include "nt/kernel.h"
#include "nt/registry.h"

namespace tessivo {

namespace {

constexpr ULONG kWidth = 1024, kHeight = 768, kBpp = 32, kHz = 60;

std::string Format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

DEVMODEW Mode(ULONG width = kWidth, ULONG height = kHeight) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = kBpp;
  m.dmDisplayFrequency = kHz;
  return m;
}

std::string Status(ULONG s) {
  switch (s) {
    case NO_ERROR: return "0 (success)";
    case ERROR_DEV_NOT_EXIST: return "55 (device not usable)";
    case ERROR_INVALID_FUNCTION: return "1 (not a request it knows)";
    case ERROR_INVALID_PARAMETER: return "87 (invalid parameter)";
    case ERROR_MORE_DATA: return "234 (more data)";
    default: return Format("%lu", static_cast<unsigned long>(s));
  }
}

// The requests a display enable begins with, by name.
std::string RequestName(ULONG code) {
  switch (code) {
    case IOCTL_MP_GET_ARRAY_CONFIG: return " (array configuration)";
    case IOCTL_MP_GET_SYNC_BLOCK: return " (synchronization block)";
    case IOCTL_MP_GET_DEVICE_INFO: return " (device information)";
    case IOCTL_MP_GET_FEATURE_FLAGS: return " (feature flags)";
    case IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES: return " (register aperture)";
    case IOCTL_MP_SET_VIEW_MODE: return " (set view mode)";
    case IOCTL_MP_QUERY_VIEW_MODE: return " (view mode)";
    case IOCTL_MP_QUERY_CLOCK_INFO: return " (clock information)";
    case IOCTL_MP_QUERY_DISPLAY_CONFIG: return " (display configuration)";
    case IOCTL_MP_SET_CLIENT_EVENT: return " (client event)";
    case IOCTL_MP_QUERY_MM_INFO: return " (multimedia information)";
    case IOCTL_MP_QUERY_PCIGART_INFO: return " (PCI GART information)";
    case IOCTL_MP_RESET_DISPLAY_STATE: return " (reset display state)";
    default: return "";
  }
}

// The drivers a view's key names, in the order the display manager tries them; the first look writes
// the installer's list.
std::vector<std::string> InstalledDrivers(const View& v) {
  const std::vector<std::string> installed{"Torquine", "Sembrile"};
  if (v.device_key.empty()) return installed;
  sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  auto drivers = r.get_multi_string(v.device_key, "InstalledDisplayDrivers");
  if (drivers && !drivers->empty()) return *drivers;
  r.set_multi_string(v.device_key, "InstalledDisplayDrivers", installed);
  return installed;
}

// The array record of a view's key: the grid and its members' adapter numbers when the array is on.
struct ArrayRecord {
  ULONG columns = 1, rows = 1;
  LONG x_overlap = 0, y_overlap = 0;
  std::vector<ULONG> members;
};
std::optional<ArrayRecord> ReadArray(const View& v) {
  if (v.device_key.empty()) return std::nullopt;
  const sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  if (r.get_dword(v.device_key, "MultiScreen").value_or(0) == 0) return std::nullopt;
  ArrayRecord a;
  a.columns = r.get_dword(v.device_key, "ArrayWidth").value_or(1);
  a.rows = r.get_dword(v.device_key, "ArrayHeight").value_or(1);
  a.x_overlap = static_cast<LONG>(r.get_dword(v.device_key, "xOverlap").value_or(0));
  a.y_overlap = static_cast<LONG>(r.get_dword(v.device_key, "yOverlap").value_or(0));
  const std::vector<std::uint8_t> map = r.get_binary(v.device_key, "ArrayMap").value_or(std::vector<std::uint8_t>{});
  for (std::size_t i = 0; i < map.size() && i < 64 && map[i] != 0xFF; ++i) a.members.push_back(map[i]);
  // A record the desktop cannot be laid out from is shown as what it is: no array.
  if (a.columns < 1 || a.rows < 1 || a.columns > 64 || a.rows > 64 || a.members.empty() ||
      std::uint64_t(a.columns) * a.rows > a.members.size())
    return std::nullopt;
  return a;
}

// One extent of the desktop over `n` boards of `board` pixels overlapping by `overlap`.
LONG DesktopExtent(ULONG n, ULONG board, LONG overlap) {
  return static_cast<LONG>(n) * static_cast<LONG>(board) - (static_cast<LONG>(n) - 1) * overlap;
}

}  // namespace

std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<View>& views, const WhileEnabled& while_enabled) {
  sim::gdi::Engine engine;
  // Stable storage: the request logs are written by the miniport handles for as long as the displays live.
  std::deque<ViewLoadReport> reports;
  struct Loaded {
    HANDLE miniport = nullptr;
    std::unique_ptr<sim::gdi::DisplayDevice> device;
  };
  std::vector<Loaded> loaded;
  std::vector<ArrayRecord> arrays(views.size());
  std::vector<ULONG> members;  // adapters in another view's array
  for (std::size_t i = 0; i < views.size(); ++i)
    if (std::optional<ArrayRecord> a = ReadArray(views[i])) {
      arrays[i] = *a;
      for (ULONG m : a->members)
        if (m != views[i].adapter) members.push_back(m);
    }
  for (std::size_t vi = 0; vi < views.size(); ++vi) {
    const View& v = views[vi];
    ViewLoadReport& r = reports.emplace_back();
    r.adapter = v.adapter;
    r.adapter_started = v.started;
    r.columns = arrays[vi].columns, r.rows = arrays[vi].rows;
    r.x_overlap = arrays[vi].x_overlap, r.y_overlap = arrays[vi].y_overlap;
    r.array_member = std::find(members.begin(), members.end(), v.adapter) != members.end();
    // An array's desktop: its boards at the demo's mode, overlapping as the record says.
    r.width = static_cast<ULONG>(DesktopExtent(r.columns, kWidth, r.x_overlap));
    r.height = static_cast<ULONG>(DesktopExtent(r.rows, kHeight, r.y_overlap));
    r.bpp = kBpp;
    // The display manager tries the key's drivers in order, one image per view; the first that enables
    // the display keeps it.
    std::shared_ptr<sim::gdi::DisplayDriver> driver;
    HANDLE miniport = nullptr;
    std::unique_ptr<sim::gdi::DisplayDevice> device;
    for (const std::string& name : InstalledDrivers(v)) {
      r.image = name + ".dll";
      r.requests.clear();
      r.load_failure.clear();
      driver = sim::gdi::DisplayDriver::Load(r.image, &r.load_failure);
      r.driver_loaded = driver != nullptr;
      if (!driver) {
        r.refused_by.push_back({r.image, "not loaded: " + r.load_failure});
        continue;
      }
      miniport = engine.add_ioctl_target([&v, &r](DWORD code, void* buffer, ULONG in, ULONG out_bytes) {
        sim::gdi::IoctlResult res;
        res.status = v.request(code, buffer, in, out_bytes, &res.information);
        r.requests.push_back({code, res.status});
        if (code == IOCTL_MP_SET_DISPLAY_MODE && res.status == NO_ERROR && buffer &&
            in >= sizeof(MP_SET_DISPLAY_MODE)) {
          MP_SET_DISPLAY_MODE set;
          std::memcpy(&set, buffer, sizeof set);
          r.scan_offset = set.ulSurfaceOffset;
        }
        return res;
      });
      engine.clear_refusals();
      device = std::make_unique<sim::gdi::DisplayDevice>(driver, miniport,
                                                         u"\\\\.\\DISPLAY" + std::u16string(1, u'1' + r.adapter));
      r.enabled = device->enable(Mode(r.width, r.height));
      if (r.enabled) break;
      const std::string why = engine.last_refusal();
      r.refused_by.push_back({r.image, why.empty() ? "the display enable failed" : why});
      device.reset();
      engine.remove_ioctl_target(miniport);
      miniport = nullptr;
      driver.reset();
    }
    if (!r.enabled && !r.refused_by.empty()) {
      // The report tells the last try in full; the ones before it are listed as refusals.
      r.refusal = r.refused_by.back().why;
      if (r.driver_loaded) r.refused_by.pop_back();
      continue;
    }
    if (!driver) continue;
    if (r.enabled) {
      // A view whose first mode must be its default one comes up in that mode; the mode asked for is
      // then set as a user would set it, by a mode change.
      const GDIINFO gi = device->gdi_info();
      const ULONG bpp = gi.cBitsPixel * gi.cPlanes;
      if (gi.ulHorzRes != r.width || gi.ulVertRes != r.height || bpp != kBpp) {
        r.first_mode = {gi.ulHorzRes, gi.ulVertRes, bpp};
        engine.clear_refusals();
        r.mode_changed = device->change_mode(Mode(r.width, r.height));
        if (!r.mode_changed) {
          r.refusal = engine.last_refusal();
        } else {
          // The driver takes the view's current mode when the miniport refuses the one asked for.
          const GDIINFO now = device->gdi_info();
          if (now.ulHorzRes != r.width || now.ulVertRes != r.height || now.cBitsPixel * now.cPlanes != kBpp) {
            r.mode_changed = false;
            r.refusal = Format("the view-mode check refused it (0x%08lX answered 87); the driver kept %lux%lu, %lu bpp",
                               static_cast<unsigned long>(IOCTL_MP_SET_VIEW_MODE), static_cast<unsigned long>(now.ulHorzRes),
                               static_cast<unsigned long>(now.ulVertRes),
                               static_cast<unsigned long>(now.cBitsPixel * now.cPlanes));
          }
        }
      }
    }
    if (!r.enabled) {
      r.refusal = engine.last_refusal();
      device.reset();
      engine.remove_ioctl_target(miniport);
      continue;
    }
    loaded.push_back({miniport, std::move(device)});
  }
  if (while_enabled) {
    std::vector<EnabledDisplay> displays;
    for (std::size_t i = 0, j = 0; i < reports.size() && j < loaded.size(); ++i) {
      if (!reports[i].enabled) continue;
      EnabledDisplay d;
      d.adapter = reports[i].adapter;
      d.device = loaded[j++].device.get();
      d.image = reports[i].image;
      d.scan_offset = reports[i].scan_offset;
      if (reports[i].columns * reports[i].rows > 1 || arrays[i].members.size() > 1) {
        d.members = arrays[i].members;
        d.columns = arrays[i].columns, d.rows = arrays[i].rows;
        d.x_overlap = arrays[i].x_overlap, d.y_overlap = arrays[i].y_overlap;
      }
      displays.push_back(std::move(d));
    }
    while_enabled(displays);
  }
  // The displays are disabled in the order they were enabled, each before its miniport handle goes.
  for (Loaded& l : loaded) {
    l.device.reset();
    engine.remove_ioctl_target(l.miniport);
  }
  return {std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end())};
}

std::string FormatDisplayReport(const std::vector<ViewLoadReport>& views) {
  std::string out;
  for (const ViewLoadReport& v : views) {
    out += Format("\nview of adapter %lu:", static_cast<unsigned long>(v.adapter));
    for (const RefusedDriver& d : v.refused_by) out += " \"" + d.image + "\" refused it (" + d.why + ");";
    if (v.array_member && !v.enabled) {
      out += " a member of an array: detached, its board shows part of the array's desktop\n";
      continue;
    }
    out += " \"" + v.image + "\"";
    if (!v.driver_loaded) {
      out += " not loaded: " + v.load_failure + "\n";
      continue;
    }
    out += Format(" loaded, display enable at %lux%lu, %lu bpp: %s\n", static_cast<unsigned long>(v.width),
                  static_cast<unsigned long>(v.height), static_cast<unsigned long>(v.bpp),
                  !v.enabled                          ? "failed"
                  : v.first_mode[0] && !v.mode_changed ? "succeeded, but not at that mode"
                                                       : "succeeded");
    if (v.enabled && v.first_mode[0])
      out += Format("  first mode: %lux%lu, %lu bpp (the view's default, the only one its first mode set takes),\n"
                    "              then changed to %lux%lu, %lu bpp: %s\n",
                    static_cast<unsigned long>(v.first_mode[0]), static_cast<unsigned long>(v.first_mode[1]),
                    static_cast<unsigned long>(v.first_mode[2]), static_cast<unsigned long>(v.width),
                    static_cast<unsigned long>(v.height), static_cast<unsigned long>(v.bpp),
                    v.mode_changed ? "succeeded" : ("failed:\n              " + v.refusal).c_str());
    if (v.enabled) {
      out += v.while_enabled;
      continue;
    }
    if (v.requests.empty()) {
      out += "  stops:      before the driver asked the miniport anything";
    } else {
      const DeviceRequest& last = v.requests.back();
      out += Format("  requests:   %zu sent; the last, 0x%08lX", v.requests.size(), static_cast<unsigned long>(last.code)) +
             RequestName(last.code) + ", answered " + Status(last.status) + "\n";
      // The view's mode set is the step the enable cannot go past without: name it when it was refused.
      const auto set = std::find_if(v.requests.begin(), v.requests.end(),
                                    [](const DeviceRequest& q) { return q.code == IOCTL_MP_SET_VIEW_MODE; });
      // A refused mode set the driver recovers from by taking the view's current mode.
      const bool took_current =
          set != v.requests.end() && set->status != NO_ERROR && set + 1 != v.requests.end() &&
          set[1].code == IOCTL_MP_QUERY_VIEW_MODE && set[1].status == NO_ERROR;
      if (last.status == ERROR_DEV_NOT_EXIST && !v.adapter_started)
        out += "  stops:      at that request: the adapter did not start (start-up stops before the display\n"
               "              layer is up), so the miniport serves no display driver yet";
      else if (set != v.requests.end() && set->status == ERROR_INVALID_FUNCTION)
        out += Format("  stops:      at request %zu, 0x%08lX", static_cast<std::size_t>(set - v.requests.begin()) + 1,
                      static_cast<unsigned long>(set->code)) +
               RequestName(set->code) + ", answered " + Status(set->status) +
               ":\n              the miniport could not enable the view for the mode (the display layer gave it\n"
               "              no controller); the requests after it give back what the driver took";
      else if (set != v.requests.end() && set->status != NO_ERROR && !took_current)
        out += Format("  stops:      at request %zu, 0x%08lX", static_cast<std::size_t>(set - v.requests.begin()) + 1,
                      static_cast<unsigned long>(set->code)) +
               RequestName(set->code) + ", answered " + Status(set->status) +
               ":\n              the display layer did not set the view's mode; the requests after it give back\n"
               "              what the driver took";
      else if (set != v.requests.end() &&
               v.refusal.find("DrvEnableSurface") != std::string::npos)
        out += Format("  stops:      in DrvEnableSurface, after the view's mode set (request %zu, 0x%08lX,\n",
                      static_cast<std::size_t>(set - v.requests.begin()) + 1, static_cast<unsigned long>(set->code)) +
               "              answered " + Status(set->status) +
               ")" + (took_current ? std::string(", then took the view's current mode") : std::string()) +
               ":\n              the memory manager lays the chip out (display surface, ring, microcode, engine\n"
               "              start), then the enable fails and gives the layout back; the refusing step is not\n"
               "              traced yet; the requests after it give back what the driver took";
      else
        out += "  stops:      after that request";
      // Requests the miniport did not take, once each: the enable goes on without their answers.
      std::vector<DeviceRequest> refused;
      for (const DeviceRequest& q : v.requests)
        if ((q.status == ERROR_INVALID_FUNCTION || q.status == ERROR_INVALID_PARAMETER) &&
            std::none_of(refused.begin(), refused.end(), [&](const DeviceRequest& x) { return x.code == q.code; }))
          refused.push_back(q);
      for (std::size_t i = 0; i < refused.size(); ++i)
        out += Format(i ? "\n              0x%08lX" : "\n  refused:    0x%08lX", static_cast<unsigned long>(refused[i].code)) +
               RequestName(refused[i].code) + ", answered " + Status(refused[i].status);
    }
    out += v.refusal.empty() ? "\n" : "\n  engine:     " + v.refusal + "\n";
  }
  return out;
}

}  // namespace tessivo

// Display drivers on a booted machine: loaded per view, and put behind the display manager's devices.
#include "user/display_drivers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "user/desktop.h"
#include "user/display.h"

namespace sim::user {

// The views of the load in progress that no driver enabled, with the modes their first loadable driver
// lists (the display manager lists those devices detached with these modes).
struct DetachedView {
  ULONG adapter = 0;
  std::string image;
  std::vector<DEVMODEW> modes;
  std::optional<MonitorInfo> monitor;
};
thread_local const std::vector<DetachedView>* g_detached = nullptr;
const sim::nt::ThreadReset kResetDetached([] { g_detached = nullptr; });

namespace {

// The mode a display is first enabled at (an array's desktop spans its boards at it).
constexpr ULONG kWidth = 1024, kHeight = 768, kBpp = 32, kHz = 60;
constexpr ULONG kVideoPowerOn = 1, kVideoPowerOff = 4;  // the system's power states of a monitor

std::string Format(const char* fmt, auto... args) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, fmt, args...);
  return buffer;
}

// A mode that names an orientation hands the driver that one; else the engine takes the one the driver
// lists the mode in.
DEVMODEW Mode(ULONG width = kWidth, ULONG height = kHeight, ULONG bpp = kBpp, ULONG hz = kHz,
              std::optional<DWORD> orientation = std::nullopt) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = bpp;
  m.dmDisplayFrequency = hz;
  if (orientation) m.dmFields |= DM_DISPLAYORIENTATION, m.dmDisplayOrientation = *orientation;
  return m;
}

// The drivers a view's key names, in the order the display manager tries them; the first look writes
// the installer's list.
std::vector<std::string> InstalledDrivers(const DriverView& v) {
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
// A number of the record: the miniport writes it through the video port, which stores four binary bytes;
// a rig or a user may have written a REG_DWORD. Any other size counts as missing.
std::optional<std::uint32_t> ArrayNumber(const sim::nt::Registry& r, const std::u16string& key, const char* name) {
  const std::optional<std::vector<std::uint8_t>> bytes = r.get_binary(key, name);
  if (!bytes || bytes->size() != 4) return std::nullopt;
  return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
         std::uint32_t{(*bytes)[3]} << 24;
}

std::optional<ArrayRecord> ReadArray(const DriverView& v) {
  if (v.device_key.empty()) return std::nullopt;
  const sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  if (ArrayNumber(r, v.device_key, "MultiScreen").value_or(0) == 0) return std::nullopt;
  ArrayRecord a;
  a.columns = ArrayNumber(r, v.device_key, "ArrayWidth").value_or(1);
  a.rows = ArrayNumber(r, v.device_key, "ArrayHeight").value_or(1);
  a.x_overlap = static_cast<LONG>(ArrayNumber(r, v.device_key, "xOverlap").value_or(0));
  a.y_overlap = static_cast<LONG>(ArrayNumber(r, v.device_key, "yOverlap").value_or(0));
  const std::vector<std::uint8_t> map = r.get_binary(v.device_key, "ArrayMap").value_or(std::vector<std::uint8_t>{});
  for (std::size_t i = 0; i < map.size() && i < 64 && map[i] != 0xFF; ++i) a.members.push_back(map[i]);
  // A record the desktop cannot be laid out from is shown as what it is: no array.
  if (a.columns < 1 || a.rows < 1 || a.columns > 64 || a.rows > 64 || a.members.empty() ||
      std::uint64_t(a.columns) * a.rows > a.members.size())
    return std::nullopt;
  return a;
}

// The monitor a view shows on: the first of its monitor children the view is active on, else its first
// monitor child; named by the child's EDID. No monitor child: an empty name.
std::optional<MonitorInfo> ViewMonitor(const DriverView& v) {
  if (!v.monitors) return std::nullopt;
  const std::vector<MonitorChild> children = v.monitors();
  if (children.empty()) return MonitorInfo{"", ""};
  auto it = std::find_if(children.begin(), children.end(), [](const MonitorChild& c) { return c.active; });
  const MonitorChild& shown = it != children.end() ? *it : children.front();
  return MonitorFromEdid(shown.edid);
}

// The modes a display that refused `width` x `height` may come up in instead: the driver's modes at the
// demo's depth and refresh (its list needs no enabled display), those of the refused mode's shape first,
// each group nearest in size to the one refused first (the list's order between equals); at most a few,
// each tried. The view's displays decide
// through the layer's mode check, as the view's monitor child need not be the display it shows on.
std::vector<DEVMODEW> FallbackModes(sim::gdi::DisplayDevice& device, ULONG width, ULONG height) {
  constexpr std::size_t kMostTries = 8;
  std::vector<DEVMODEW> out;
  const std::optional<std::vector<DEVMODEW>> modes = device.modes();
  if (!modes) return out;
  for (const DEVMODEW& m : *modes)
    if (m.dmBitsPerPel == kBpp && m.dmDisplayFrequency == kHz && !(m.dmPelsWidth == width && m.dmPelsHeight == height))
      out.push_back(m);
  const auto distance = [&](const DEVMODEW& m) {
    const long long a = static_cast<long long>(m.dmPelsWidth) * m.dmPelsHeight;
    const long long b = static_cast<long long>(width) * height;
    return a > b ? a - b : b - a;
  };
  // A mode of the shape asked for comes before the others, as a user would pick it; then the nearest area.
  const auto other_shape = [&](const DEVMODEW& m) {
    return static_cast<unsigned long long>(m.dmPelsWidth) * height != static_cast<unsigned long long>(width) * m.dmPelsHeight;
  };
  std::stable_sort(out.begin(), out.end(), [&](const DEVMODEW& x, const DEVMODEW& y) {
    if (other_shape(x) != other_shape(y)) return !other_shape(x);
    return distance(x) < distance(y);
  });
  if (out.size() > kMostTries) out.resize(kMostTries);
  return out;
}

// One extent of the desktop over `n` boards of `board` pixels overlapping by `overlap`.
LONG DesktopExtent(ULONG n, ULONG board, LONG overlap) {
  return static_cast<LONG>(n) * static_cast<LONG>(board) - (static_cast<LONG>(n) - 1) * overlap;
}

}  // namespace

std::vector<ViewLoadReport> LoadDisplayDrivers(const std::vector<DriverView>& views, const WhileEnabled& while_enabled,
                                               const RequestSeen& seen) {
  // The process's engine; one is started for the load when there is none yet (and ends with it).
  std::optional<sim::gdi::Engine> own_engine;
  if (!sim::gdi::Engine::get()) own_engine.emplace();
  sim::gdi::Engine& engine = sim::gdi::Engine::current();
  // Stable storage: the request logs are written by the miniport handles for as long as the displays live.
  std::deque<ViewLoadReport> reports;
  struct Loaded {
    HANDLE miniport = nullptr;
    std::unique_ptr<sim::gdi::DisplayDevice> device;
    std::function<void()> close;
    ViewLoadReport* report = nullptr;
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
    const DriverView& v = views[vi];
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
      miniport = engine.add_ioctl_target([&v, &r, &seen](DWORD code, void* buffer, ULONG in, ULONG out_bytes) {
        sim::gdi::IoctlResult res;
        res.status = v.request(code, buffer, in, out_bytes, &res.information);
        r.requests.push_back({code, res.status});
        if (seen) seen(r, code, buffer, in, res.status);
        return res;
      });
      engine.clear_refusals();
      device = std::make_unique<sim::gdi::DisplayDevice>(driver, miniport,
                                                         u"\\\\.\\DISPLAY" + FromAnsi(std::to_string(r.adapter + 1)));
      r.enabled = device->enable(Mode(r.width, r.height));
      // A single display that refuses the demo's mode (a television set takes only its own formats) comes
      // up in the nearest listed mode it takes. When none does, the report tells the first refusal alone.
      const std::string first_refusal = r.enabled ? std::string() : engine.last_refusal();
      if (!r.enabled && r.columns * r.rows == 1) {
        const std::size_t asked = r.requests.size();
        for (const DEVMODEW& m : FallbackModes(*device, r.width, r.height)) {
          engine.clear_refusals();
          if (!device->enable(Mode(m.dmPelsWidth, m.dmPelsHeight, kBpp, m.dmDisplayFrequency))) continue;
          r.enabled = true;
          r.width = m.dmPelsWidth, r.height = m.dmPelsHeight;
          r.fallback_mode = true;
          break;
        }
        if (!r.enabled) r.requests.resize(asked);
      }
      if (r.enabled) break;
      r.refused_by.push_back({r.image, first_refusal.empty() ? "the display enable failed" : first_refusal});
      device.reset();
      engine.remove_ioctl_target(miniport);
      if (v.close) v.close();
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
        const std::size_t asked_before = r.requests.size();
        const auto changed_to = [&](ULONG w, ULONG h) {
          const GDIINFO now = device->gdi_info();
          return now.ulHorzRes == w && now.ulVertRes == h && now.cBitsPixel * now.cPlanes == kBpp;
        };
        r.mode_changed = device->change_mode(Mode(r.width, r.height));
        if (!r.mode_changed) {
          r.refusal = engine.last_refusal();
        } else if (!changed_to(r.width, r.height)) {
          // The driver takes the view's current mode when the miniport refuses the one asked for.
          const GDIINFO now = device->gdi_info();
          r.mode_changed = false;
          // The request the miniport refused with 87: its view-mode check.
          ULONG refused = 0;
          for (std::size_t q = asked_before; q < r.requests.size(); ++q)
            if (r.requests[q].status == ERROR_INVALID_PARAMETER) refused = r.requests[q].code;
          r.refusal = Format("the view-mode check refused it (0x%08lX answered 87); the driver kept %lux%lu, %lu bpp",
                             static_cast<unsigned long>(refused), static_cast<unsigned long>(now.ulHorzRes),
                             static_cast<unsigned long>(now.ulVertRes),
                             static_cast<unsigned long>(now.cBitsPixel * now.cPlanes));
        }
        // A single display that refuses the demo's mode is changed to the nearest listed mode it takes, as
        // its enable would have been.
        if (!r.mode_changed && r.columns * r.rows == 1) {
          for (const DEVMODEW& m : FallbackModes(*device, r.width, r.height)) {
            engine.clear_refusals();
            if (!device->change_mode(Mode(m.dmPelsWidth, m.dmPelsHeight, kBpp, m.dmDisplayFrequency)) ||
                !changed_to(m.dmPelsWidth, m.dmPelsHeight))
              continue;
            r.width = m.dmPelsWidth, r.height = m.dmPelsHeight;
            r.fallback_mode = true;
            r.mode_changed = true;
            break;
          }
        }
      }
    }
    if (!r.enabled) {
      r.refusal = engine.last_refusal();
      device.reset();
      engine.remove_ioctl_target(miniport);
      if (v.close) v.close();
      continue;
    }
    loaded.push_back({miniport, std::move(device), v.close, &r});
  }
  // A view that came up in another mode because a display it showed with another view's could not take
  // the demo's is changed to the demo's once every view is up, as a user would change it: the displays a
  // second view took are no longer the first view's.
  for (Loaded& l : loaded) {
    ViewLoadReport& r = *l.report;
    if (!r.fallback_mode || r.columns * r.rows != 1) continue;
    engine.clear_refusals();
    if (!l.device->change_mode(Mode(kWidth, kHeight))) continue;
    const GDIINFO now = l.device->gdi_info();
    if (now.ulHorzRes != kWidth || now.ulVertRes != kHeight || now.cBitsPixel * now.cPlanes != kBpp) continue;
    r.fallback_width = r.width, r.fallback_height = r.height;
    r.width = kWidth, r.height = kHeight;
    r.fallback_mode = false;
  }
  if (while_enabled) {
    // The modes of the views no driver enabled, from the first of their drivers that lists any (its
    // DrvGetModes needs no enabled display), and their monitors. Their requests are not the report's.
    std::vector<DetachedView> detached;
    for (std::size_t vi = 0; vi < views.size(); ++vi) {
      if (reports[vi].enabled) continue;
      const DriverView& v = views[vi];
      DetachedView& view = detached.emplace_back(DetachedView{v.adapter, "", {}, ViewMonitor(v)});
      if (!v.started) continue;
      for (const std::string& name : InstalledDrivers(v)) {
        std::string why;
        std::shared_ptr<sim::gdi::DisplayDriver> driver = sim::gdi::DisplayDriver::Load(name + ".dll", &why);
        if (!driver) continue;
        HANDLE miniport = engine.add_ioctl_target([&v](DWORD code, void* buffer, ULONG in, ULONG out_bytes) {
          sim::gdi::IoctlResult res;
          res.status = v.request(code, buffer, in, out_bytes, &res.information);
          return res;
        });
        std::optional<std::vector<DEVMODEW>> modes;
        {
          sim::gdi::DisplayDevice listing(driver, miniport, u"\\\\.\\DISPLAY" + FromAnsi(std::to_string(v.adapter + 1)));
          modes = listing.modes();
        }
        engine.remove_ioctl_target(miniport);
        if (v.close) v.close();
        if (modes && !modes->empty()) {
          view.image = name + ".dll";
          view.modes = std::move(*modes);
          break;
        }
      }
    }
    g_detached = &detached;
    std::vector<EnabledDisplay> displays;
    for (std::size_t i = 0, j = 0; i < reports.size() && j < loaded.size(); ++i) {
      if (!reports[i].enabled) continue;
      EnabledDisplay d;
      d.adapter = reports[i].adapter;
      d.device = loaded[j].device.get();
      d.image = reports[i].image;
      d.scan_offset = reports[i].scan_offset;
      // Taken off the desktop, the monitors the view shows on are powered down and the handle closed (the
      // port resets the device); attached again, those monitors are powered up before the display is
      // enabled anew.
      auto dark = std::make_shared<std::vector<ULONG>>();
      d.close = [&v = views[i], close = loaded[j++].close, dark] {
        if (v.monitor_power && v.monitors)
          for (const MonitorChild& c : v.monitors())
            if (c.active) v.monitor_power(c.uid, kVideoPowerOff), dark->push_back(c.uid);
        if (close) close();
      };
      d.open = [&v = views[i], dark] {
        if (v.monitor_power)
          for (ULONG uid : *dark) v.monitor_power(uid, kVideoPowerOn);
        dark->clear();
      };
      d.monitor = ViewMonitor(views[i]);
      if (reports[i].columns * reports[i].rows > 1 || arrays[i].members.size() > 1) {
        d.members = arrays[i].members;
        d.columns = arrays[i].columns, d.rows = arrays[i].rows;
        d.x_overlap = arrays[i].x_overlap, d.y_overlap = arrays[i].y_overlap;
      }
      displays.push_back(std::move(d));
    }
    while_enabled(displays);
    g_detached = nullptr;
  }
  // The desktop's devices stop reaching the displays, which are disabled in the order they were enabled,
  // each before its miniport handle goes.
  if (Desktop* desktop = Desktop::get()) desktop->displays().drop_drivers();
  // A display taken off the desktop was disabled and its handle closed then.
  for (Loaded& l : loaded) {
    const bool enabled = l.device->enabled();
    l.device.reset();
    engine.remove_ioctl_target(l.miniport);
    if (l.close && enabled) l.close();
  }
  return {std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end())};
}

}  // namespace sim::user

namespace sim::user {

// The displays behind the desktop's devices when drivers run them.
struct DriverHeads {
  struct Head {
    sim::gdi::DisplayDevice* device = nullptr;
    ULONG adapter = 0;
    POINTL at{};
    bool attached = true;
    bool whole = true;   // the next composition puts the whole display anew (first, new mode or place)
    bool noted = false;  // compose() said once why it shows no windows
    std::function<void()> close, open;  // the view let go when the display is disabled, taken again
    bool held = false;   // detached, and enabled for a DC made with a mode
    DisplayMode kept{};  // the mode a detached display comes back in when no mode is named
  };
  // A top-level window as the last composition put it on the displays.
  struct Shown {
    HWND h = nullptr;
    RECT rect{};
    const SURFOBJ* so = nullptr;
  };
  std::vector<Head> heads;
  bool gone = false;               // the drivers' displays were disabled: nothing reaches them
  std::vector<Shown> shown;        // bottom to top
  std::vector<std::string> notes;  // not yet returned by compose()
  SettleAdapter settle;
};

namespace {

constexpr ULONG kDesktopColour = 0x3A6EA5;  // what the windows are put on

bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
RECT RectIntersect(const RECT& a, const RECT& b) {
  const RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  return RectEmpty(r) ? RECT{} : r;
}
void Unite(RECT& into, const RECT& r) {
  if (RectEmpty(r)) return;
  into = RectEmpty(into) ? r
                     : RECT{std::min(into.left, r.left), std::min(into.top, r.top), std::max(into.right, r.right),
                            std::max(into.bottom, r.bottom)};
}

// The screen area whose picture changed between two stacks of windows: windows that came or went, moved,
// got a new bitmap, or took another place among the windows both stacks hold.
RECT ChangedArea(const std::vector<DriverHeads::Shown>& before, const std::vector<DriverHeads::Shown>& now) {
  RECT area{};
  auto find = [](const std::vector<DriverHeads::Shown>& v, HWND h) {
    return std::find_if(v.begin(), v.end(), [h](const DriverHeads::Shown& s) { return s.h == h; });
  };
  std::vector<HWND> kept_before, kept_now;  // the windows in both, in each stack's order
  for (const DriverHeads::Shown& b : before) {
    auto it = find(now, b.h);
    if (it == now.end()) {
      Unite(area, b.rect);
      continue;
    }
    kept_before.push_back(b.h);
    if (it->so != b.so || it->rect.left != b.rect.left || it->rect.top != b.rect.top ||
        it->rect.right != b.rect.right || it->rect.bottom != b.rect.bottom)
      Unite(area, b.rect), Unite(area, it->rect);
  }
  for (const DriverHeads::Shown& n : now)
    if (find(before, n.h) == before.end()) Unite(area, n.rect);
    else kept_now.push_back(n.h);
  for (std::size_t i = 0; i < kept_now.size(); ++i)
    if (kept_now[i] != kept_before[i]) Unite(area, find(now, kept_now[i])->rect), Unite(area, find(before, kept_now[i])->rect);
  return area;
}

DisplayMode ModeOf(sim::gdi::DisplayDevice& device) {
  const GDIINFO gi = device.gdi_info();
  return {gi.ulHorzRes, gi.ulVertRes, gi.cBitsPixel * gi.cPlanes, gi.ulVRefresh, device.mode().dmDisplayOrientation};
}

// A change carried out on the display as the system does: the driver's mode change when the mode differs
// (refused when the driver keeps another mode), then the display's new place. A display taken off the
// desktop is disabled (DrvDisableSurface, DrvDisablePDEV: its driver lets the controllers go, so the monitor
// loses its picture) unless a DC made with a mode holds it; one attached again is enabled anew in the mode
// asked for (else the one it had).
bool ApplyToHead(DriverHeads::Head& h, const DisplayMode& mode, POINTL at, bool attached) {
  auto same = [&mode](const DisplayMode& m) {
    return m.width == mode.width && m.height == mode.height && m.bpp == mode.bpp &&
           (mode.frequency <= 1 || m.frequency == mode.frequency) && m.orientation == mode.orientation;
  };
  if (!attached && !h.held) {
    if (h.device->enabled()) {
      if (h.attached) h.kept = ModeOf(*h.device);
      h.device->disable();
      if (h.close) h.close();
    }
    h.attached = false;
    return true;
  }
  if (!h.device->enabled()) {
    const DisplayMode& m = mode.width && mode.height ? mode : h.kept;
    if (!h.device->enable(Mode(m.width, m.height, m.bpp, m.frequency, m.orientation))) return false;
    if (h.open) h.open();
    h.whole = true;
  } else if (mode.width && mode.height && !same(ModeOf(*h.device))) {
    if (!h.device->change_mode(Mode(mode.width, mode.height, mode.bpp, mode.frequency, mode.orientation)) ||
        !same(ModeOf(*h.device)))
      return false;
    h.whole = true;
  }
  if (!attached) {
    h.attached = false;
    return true;
  }
  h.device->set_position(at);
  h.at = at;
  h.attached = true;
  h.whole = true;
  return true;
}

// A DC made with a mode on a detached display: the display enabled at the mode while the DC lives
// (changed to it when another DC already holds it), disabled again when it goes. An attached display is
// not held: its mode change goes through ApplyToHead.
bool HoldHead(DriverHeads::Head& h, const DisplayMode* mode) {
  if (h.attached) {
    h.held = false;
    return mode != nullptr;
  }
  h.held = mode != nullptr;
  if (!mode) return ApplyToHead(h, h.kept, h.at, false);
  if (ApplyToHead(h, *mode, h.at, false)) return true;
  h.held = false;
  ApplyToHead(h, h.kept, h.at, false);
  return false;
}

// Puts the visible windows over `area` (screen coordinates, on the head) onto a head's primary through
// its driver. False, with the reason, when they could not be put there.
bool ComposeOnto(Desktop& d, const DriverHeads::Head& head, const RECT& area, std::string* why) {
  SURFOBJ* screen = head.device->primary() ? EngLockSurface(head.device->primary()) : nullptr;
  if (!screen) {
    *why = "the display has no primary surface";
    return false;
  }
  const LONG w = area.right - area.left, h = area.bottom - area.top;
  std::vector<ULONG> canvas(std::size_t(w) * std::size_t(h), kDesktopColour);
  {
    std::lock_guard lk(d.mu);
    for (Wnd* win : d.top_levels) {
      if (!win->alive || !(win->style & WS_VISIBLE) || !win->so) continue;
      const SURFOBJ* so = win->so;
      if (so->iBitmapFormat != BMF_32BPP) continue;
      const RECT part = RectIntersect(RectIntersect(win->rect, area), RECT{win->rect.left, win->rect.top, win->rect.left + so->sizlBitmap.cx,
                                                                    win->rect.top + so->sizlBitmap.cy});
      if (RectEmpty(part)) continue;
      for (LONG y = part.top; y < part.bottom; ++y) {
        const auto* row = reinterpret_cast<const ULONG*>(static_cast<const BYTE*>(so->pvScan0) +
                                                         std::ptrdiff_t{y - win->rect.top} * so->lDelta);
        std::memcpy(&canvas[std::size_t(y - area.top) * std::size_t(w) + std::size_t(part.left - area.left)],
                    row + (part.left - win->rect.left), std::size_t(part.right - part.left) * 4);
      }
    }
  }
  HBITMAP bitmap = EngCreateBitmap(SIZEL{w, h}, w * 4, BMF_32BPP, BMF_TOPDOWN, canvas.data());
  SURFOBJ* src = bitmap ? EngLockSurface(reinterpret_cast<HSURF>(bitmap)) : nullptr;
  bool ok = false;
  if (src) {
    RECTL to{area.left - head.at.x, area.top - head.at.y, area.right - head.at.x, area.bottom - head.at.y};
    // The windows' colours in the display's format (its palette at 8 bits per pixel).
    const sim::gdi::Xlate xlate = sim::gdi::Xlate::Between(sim::gdi::SpaceOf(src), sim::gdi::SpaceOf(screen));
    ok = head.device->copy_bits(screen, src, nullptr, xlate.get(), to, POINTL{0, 0});
    EngUnlockSurface(src);
  }
  if (bitmap) EngDeleteSurface(reinterpret_cast<HSURF>(bitmap));
  EngUnlockSurface(screen);
  if (!ok) *why = "the driver did not take the copy";
  return ok;
}

}  // namespace

void DisplayManager::use_drivers(const std::vector<EnabledDisplay>& displays, SettleAdapter settle) {
  BootedDisplays booted = ReadDeviceMap();
  std::vector<DisplayDesc> devices = booted.devices;
  auto heads = std::make_shared<DriverHeads>();
  heads->settle = std::move(settle);
  heads->heads.reserve(displays.size());
  LONG x = 0;
  for (const EnabledDisplay& e : displays) {
    if (!e.device) continue;
    const std::string suffix = "\\device" + std::to_string(e.adapter);
    auto it = std::find_if(devices.begin(), devices.end(), [&](const DisplayDesc& d) {
      const std::string key = Lower(d.device_key);
      return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
    });
    if (it == devices.end()) it = devices.insert(devices.end(), DisplayDesc{});
    DisplayDesc& d = *it;
    d.driver = e.image.substr(0, e.image.rfind('.'));
    d.attached = true;
    d.position = {x, 0};
    d.current = ModeOf(*e.device);
    d.modes.clear();
    if (auto modes = e.device->modes())
      for (const DEVMODEW& dm : *modes) d.modes.push_back(ListedMode(dm));
    if (d.modes.empty()) d.modes.push_back(d.current);
    if (e.monitor) {
      d.monitor = e.monitor->name, d.monitor_id = e.monitor->id;
      d.range = {e.monitor->max_width, e.monitor->max_height, e.monitor->min_frequency, e.monitor->max_frequency};
    }
    sim::gdi::DisplayDevice* device = e.device;
    d.escape = [device, heads](ULONG code, std::span<const BYTE> in, std::span<BYTE> out) {
      return heads->gone ? 0 : static_cast<int>(device->escape(code, in, out));
    };
    d.surface = [device, heads]() { return heads->gone ? nullptr : device; };
    e.device->set_position(d.position);
    heads->heads.push_back({.device = e.device, .adapter = e.adapter, .at = d.position, .close = e.close, .open = e.open});
    d.apply = [heads, k = heads->heads.size() - 1](const DisplayMode& mode, POINTL at, bool attached) {
      return !heads->gone && ApplyToHead(heads->heads[k], mode, at, attached);
    };
    d.hold = [heads, k = heads->heads.size() - 1](const DisplayMode* mode) {
      return !heads->gone && HoldHead(heads->heads[k], mode);
    };
    x += static_cast<LONG>(d.current.width);
  }
  // Devices no driver enabled, while their drivers are loaded: listed detached with their driver's modes
  // and their monitors.
  if (g_detached)
    for (const DetachedView& v : *g_detached) {
      const std::string suffix = "\\device" + std::to_string(v.adapter);
      auto it = std::find_if(devices.begin(), devices.end(), [&](const DisplayDesc& d) {
        const std::string key = Lower(d.device_key);
        return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
      });
      if (it == devices.end() || it->attached || !it->modes.empty()) continue;
      if (v.monitor) {
        it->monitor = v.monitor->name, it->monitor_id = v.monitor->id;
        it->range = {v.monitor->max_width, v.monitor->max_height, v.monitor->min_frequency, v.monitor->max_frequency};
      }
      if (v.modes.empty()) continue;
      it->driver = v.image.substr(0, v.image.rfind('.'));
      for (const DEVMODEW& dm : v.modes) it->modes.push_back(ListedMode(dm));
    }
  heads_ = heads;
  // The settings the device keys keep (a mode kept with CDS_UPDATEREGISTRY before a reboot) are carried
  // out through the drivers here.
  set_devices(std::move(devices));
}

void HeadsGone(DriverHeads& heads) { heads.gone = true; }

std::vector<std::string> DisplayManager::compose() {
  compose_changes();
  return heads_ ? std::exchange(heads_->notes, {}) : std::vector<std::string>{};
}

void DisplayManager::compose_changes() {
  if (!heads_ || heads_->gone) return;
  DriverHeads& hs = *heads_;
  // What changed since the last composition: what was drawn into windows, and the stack's own changes.
  std::vector<DriverHeads::Shown> now;
  RECT changed{};
  {
    std::lock_guard lk(desktop_.mu);
    for (Wnd* w : desktop_.top_levels)
      if (w->alive && (w->style & WS_VISIBLE) && w->so) now.push_back({w->h, w->rect, w->so});
    changed = desktop_.drawn;
    desktop_.drawn = RECT{};
    desktop_.compositions.fetch_add(1, std::memory_order_relaxed);
  }
  Unite(changed, ChangedArea(hs.shown, now));
  hs.shown = std::move(now);
  for (std::size_t i = 0; i < hs.heads.size(); ++i) {
    DriverHeads::Head& h = hs.heads[i];
    if (!h.attached || !h.device->primary()) continue;
    const GDIINFO gi = h.device->gdi_info();
    const RECT all{h.at.x, h.at.y, h.at.x + LONG(gi.ulHorzRes), h.at.y + LONG(gi.ulVertRes)};
    const RECT area = h.whole ? all : RectIntersect(changed, all);
    std::string why;
    bool ok = true;
    if (!RectEmpty(area)) {
      ok = ComposeOnto(desktop_, h, area, &why);
      if (ok) h.whole = false;
    }
    // The chip draws what was queued: the windows, and what a program drew through a display's DC.
    if (ok && hs.settle && !hs.settle(h.adapter)) why = "the chip did not finish the copy", ok = false;
    if (ok || h.noted) continue;
    h.noted = true;
    hs.notes.push_back("display " + std::to_string(i + 1) + " shows no windows: " + why);
  }
}

}  // namespace sim::user

// The display manager.
#include "user/display.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "gdi/host.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "user/desktop.h"
#include "user/display_drivers.h"
#include "user/gdi.h"

namespace sim::user {

struct DisplayManager::Impl {
  mutable std::recursive_mutex mu;
  std::vector<DisplayDesc> devices;
  std::vector<std::optional<DisplayDesc>> pending;  // CDS_NORESET changes not applied yet
  std::vector<ChangeRecord> log;
  std::map<std::string, LONG> fail_next;
};

namespace {

std::string DeviceName(std::size_t i) { return "\\\\.\\DISPLAY" + std::to_string(i + 1); }

void Copy(char* dst, std::size_t cap, const std::string& s) {
  const std::size_t n = std::min(cap - 1, s.size());
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

bool Allowed(const MonitorRange& r, const DisplayMode& m) {
  if (r.max_width && m.width > r.max_width) return false;
  if (r.max_height && m.height > r.max_height) return false;
  if (r.max_frequency && m.frequency > 1 && m.frequency > r.max_frequency) return false;
  if (r.min_frequency && m.frequency > 1 && m.frequency < r.min_frequency) return false;
  return true;
}

void ToDevmode(const DisplayDesc& d, const DisplayMode& m, DEVMODEA* out, bool position) {
  const WORD extra = out->dmDriverExtra;
  std::memset(out, 0, sizeof *out);
  Copy(reinterpret_cast<char*>(out->dmDeviceName), sizeof out->dmDeviceName, d.driver);
  out->dmSpecVersion = DM_SPECVERSION;
  out->dmSize = sizeof(DEVMODEA);
  out->dmDriverExtra = extra;
  out->dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY | DM_DISPLAYFLAGS;
  out->dmBitsPerPel = m.bpp;
  out->dmPelsWidth = m.width;
  out->dmPelsHeight = m.height;
  out->dmDisplayFrequency = m.frequency;
  // The orientation as the driver lists it (its record names the field or not; the value is always there).
  out->dmDisplayOrientation = m.orientation;
  if (position) {
    out->dmFields |= DM_POSITION;
    out->dmPosition = d.position;
  }
}

std::u16string DeviceKeyPath(const DisplayDesc& d) { return FromAnsi(d.device_key); }

// A display a driver runs takes its modes and its orientation from the driver as they are now: a rotation
// request changes what the driver lists (a turned size, in the orientation it shows it), and a mode change
// shows in the orientation the driver took.
void ReadFromDriver(DisplayDesc& d) {
  sim::gdi::DisplayDevice* device = d.surface ? d.surface() : nullptr;
  if (!device) return;
  if (auto listed = device->modes(); listed && !listed->empty()) {
    d.modes.clear();
    for (const DEVMODEW& m : *listed) d.modes.push_back(ListedMode(m));
  }
  // A detached display's driver is disabled: it keeps the orientation it had.
  if (device->enabled()) d.current.orientation = device->mode().dmDisplayOrientation;
}

// Carries a change out through the device's own apply (when it has one and something differs).
bool TakeEffect(const DisplayDesc& now, const DisplayDesc& next) {
  if (!next.apply) return true;
  if (now.current == next.current && now.position.x == next.position.x && now.position.y == next.position.y &&
      now.attached == next.attached)
    return true;
  return next.apply(next.current, next.position, next.attached);
}


}  // namespace

MonitorInfo MonitorFromEdid(std::span<const std::uint8_t> edid) {
  constexpr std::size_t kBlock = 128, kFirstDescriptor = 54, kDescriptorBytes = 18;
  constexpr std::uint8_t kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  MonitorInfo m;
  if (edid.size() < kBlock || !std::equal(std::begin(kHeader), std::end(kHeader), edid.begin())) return m;
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) sum += edid[i];
  if (sum % 256 != 0) return m;
  // The maker: three letters of five bits each (1 = 'A'), big-endian in bytes 8-9; the product code in
  // bytes 10-11, little-endian.
  const unsigned maker = unsigned{edid[8]} << 8 | edid[9];
  const unsigned letters[3] = {maker >> 10 & 31, maker >> 5 & 31, maker & 31};
  if (!(maker & 0x8000) && std::all_of(std::begin(letters), std::end(letters), [](unsigned l) { return l >= 1 && l <= 26; })) {
    char id[32];
    std::snprintf(id, sizeof id, "MONITOR\\%c%c%c%04X", char('A' + letters[0] - 1), char('A' + letters[1] - 1),
                  char('A' + letters[2] - 1), unsigned{edid[10]} | unsigned{edid[11]} << 8);
    m.id = id;
  }
  m.name = "Plug and Play Monitor";
  auto picture = [&m](DWORD w, DWORD h) {
    m.max_width = std::max(m.max_width, w);
    m.max_height = std::max(m.max_height, h);
  };
  // Established timings (bytes 35-36, from bit 7 of byte 35): 720x400 to 1280x1024.
  constexpr DWORD kEstablished[16][2] = {{720, 400},  {720, 400},  {640, 480},  {640, 480},   {640, 480},  {640, 480},
                                         {800, 600},  {800, 600},  {800, 600},  {800, 600},   {832, 624},  {1024, 768},
                                         {1024, 768}, {1024, 768}, {1024, 768}, {1280, 1024}};
  for (int i = 0; i < 16; ++i)
    if (edid[35 + i / 8] >> (7 - i % 8) & 1) picture(kEstablished[i][0], kEstablished[i][1]);
  // Standard timings (bytes 38-53): width (b0 + 31) * 8, height by the aspect in b1's top bits; 01 01 unused.
  for (std::size_t i = 38; i < 54; i += 2) {
    const std::uint8_t b0 = edid[i], b1 = edid[i + 1];
    if (b0 <= 1) continue;
    const DWORD w = (DWORD{b0} + 31) * 8;
    const DWORD aspect = b1 >> 6;
    picture(w, aspect == 0 ? w * 10 / 16 : aspect == 1 ? w * 3 / 4 : aspect == 2 ? w * 4 / 5 : w * 9 / 16);
  }
  bool named = false;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::uint8_t* d = edid.data() + kFirstDescriptor + k * kDescriptorBytes;
    if (d[0] != 0 || d[1] != 0) {
      // A detailed timing: its active picture.
      picture(DWORD{d[2]} | DWORD(d[4] & 0xF0) << 4, DWORD{d[5]} | DWORD(d[7] & 0xF0) << 4);
      continue;
    }
    if (d[2] != 0) continue;
    if (d[3] == 0xFD && d[5] && d[6] >= d[5]) {
      m.min_frequency = d[5];
      m.max_frequency = d[6];
    }
    if (d[3] != 0xFC || named) continue;
    named = true;
    // Up to 13 characters, ended by a line feed and padded with blanks.
    std::string name;
    for (std::size_t i = 5; i < kDescriptorBytes && d[i] != 0x0A; ++i)
      name += d[i] >= 0x20 && d[i] < 0x7F ? static_cast<char>(d[i]) : '?';
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (!name.empty()) m.name = name;
  }
  return m;
}

BootedDisplays ReadDeviceMap() {
  sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  const char16_t* map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
  std::vector<std::pair<unsigned long, std::string>> named;  // (video number, device key)
  const std::string prefix = "\\device\\video";
  for (const sim::nt::RegValue& v : r.values(map)) {
    const std::string name = Lower(ToAnsi(v.name));
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    auto key = r.get_string(map, v.name);
    if (key && !key->empty()) named.emplace_back(std::stoul(digits), *key);
  }
  std::sort(named.begin(), named.end());
  BootedDisplays out;
  for (const auto& [number, key] : named) {
    DisplayDesc d;
    d.device_key = key;
    const std::u16string path = FromAnsi(key);
    auto drivers = r.get_multi_string(path, "InstalledDisplayDrivers");
    if (!drivers || drivers->empty()) {
      drivers = std::vector<std::string>{"Torquine", "Sembrile"};
      r.set_multi_string(path, "InstalledDisplayDrivers", *drivers);
    }
    d.drivers = *drivers;
    d.driver = d.drivers.front();
    if (auto adapter = r.get_string(path, "HardwareInformation.AdapterString")) {
      d.adapter = *adapter;
    } else if (auto bytes = r.get_binary(path, "HardwareInformation.AdapterString")) {
      // The miniport writes it through the video port: UTF-16 text in binary bytes, maybe ending in a zero.
      std::u16string text;
      for (std::size_t i = 0; i + 1 < bytes->size() && text.size() < 128; i += 2) {
        const char16_t c = static_cast<char16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8));
        if (c == 0) break;
        text += c;
      }
      if (!text.empty()) d.adapter = ToAnsi(text);
    }
    d.attached = false;
    d.monitor = "Unknown Monitor";
    std::string names;
    for (const std::string& n : d.drivers) names += (names.empty() ? "\"" : ", \"") + n + "\"";
    out.missing.push_back(DeviceName(out.devices.size()) + " (\\Device\\Video" + std::to_string(number) +
                          "): detached until a display driver enables it; its drivers (" + names +
                          ") are not loaded by start-up yet, so its modes and monitor are unknown");
    out.devices.push_back(std::move(d));
  }
  return out;
}

DisplayManager::DisplayManager(Desktop& desktop) : desktop_(desktop), impl_(std::make_unique<Impl>()) {}
DisplayManager::~DisplayManager() = default;

void DisplayManager::set_devices(std::vector<DisplayDesc> devices) {
  std::lock_guard lk(impl_->mu);
  impl_->devices = std::move(devices);
  impl_->pending.assign(impl_->devices.size(), std::nullopt);
  // The device map: "\Device\Video%d" names each device's key, as the video port writes it.
  sim::nt::Registry& r = sim::nt::Kernel::current().registry();
  const char16_t* map = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\VIDEO";
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
    const DisplayDesc& d = impl_->devices[i];
    if (d.device_key.empty()) continue;
    bool named = false;  // a device the video port already put in the map keeps its number
    for (const sim::nt::RegValue& v : r.values(map)) {
      auto key = r.get_string(map, v.name);
      named = named || (key && Lower(*key) == Lower(d.device_key));
    }
    if (!named) {
      r.create_key(map, true);
      r.set_string(map, "\\Device\\Video" + std::to_string(i), d.device_key);
    }
    // Settings kept in the device key win over the description (they survive reboots).
    auto get = [&](const char* name) { return r.get_dword(DeviceKeyPath(d), name); };
    DisplayDesc& m = impl_->devices[i];
    const DisplayDesc described = m;
    if (auto x = get("DefaultSettings.XResolution")) m.current.width = *x;
    if (auto y = get("DefaultSettings.YResolution")) m.current.height = *y;
    if (auto b = get("DefaultSettings.BitsPerPel")) m.current.bpp = *b;
    if (auto f = get("DefaultSettings.VRefresh")) m.current.frequency = *f;
    if (auto o = get("DefaultSettings.Orientation")) m.current.orientation = *o;
    // A kept mode the device does not list (a stale or damaged value) is not taken. A kept turn is also
    // taken where the device lists the upright mode it turns (the size exchanged for a quarter turn): a
    // driver whose turn follows its miniport's angle lists the turned modes only once it is turned again.
    // A size the device lists in another orientation only takes that one.
    auto same_size = [&m](const DisplayMode& x, bool exchanged) {
      return x.width == (exchanged ? m.current.height : m.current.width) &&
             x.height == (exchanged ? m.current.width : m.current.height) && x.bpp == m.current.bpp &&
             (m.current.frequency <= 1 || x.frequency == m.current.frequency);
    };
    const DWORD turn = m.current.orientation;
    const bool quarter = turn == DMDO_90 || turn == DMDO_270;
    auto listed = [&](auto&& pred) { return std::find_if(m.modes.begin(), m.modes.end(), pred); };
    if (m.modes.empty() ||
        listed([&](const DisplayMode& x) { return same_size(x, false) && x.orientation == turn; }) != m.modes.end() ||
        listed([&](const DisplayMode& x) { return same_size(x, quarter) && x.orientation == DMDO_DEFAULT; }) != m.modes.end()) {
    } else if (auto it = listed([&](const DisplayMode& x) { return same_size(x, false); }); it != m.modes.end()) {
      m.current.orientation = it->orientation;
    } else {
      m.current = described.current;
    }
    if (auto a = get("Attach.ToDesktop")) m.attached = *a != 0;
    if (auto x = get("Attach.RelativeX")) m.position.x = static_cast<LONG>(*x);
    if (auto y = get("Attach.RelativeY")) m.position.y = static_cast<LONG>(*y);
    if (!TakeEffect(described, m)) {
      m.current = described.current;
      m.position = described.position;
      m.attached = described.attached;
    }
  }
  for (auto& d : impl_->devices) d.primary = d.attached && !d.mirroring && d.position.x == 0 && d.position.y == 0;
}

std::size_t DisplayManager::count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->devices.size();
}

DisplayDesc DisplayManager::device(std::size_t i) const {
  std::lock_guard lk(impl_->mu);
  return impl_->devices.at(i);
}

void DisplayManager::fail_next_change(const std::string& device, LONG result) {
  std::lock_guard lk(impl_->mu);
  impl_->fail_next[device] = result;
}

std::vector<ChangeRecord> DisplayManager::changes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

RECT DisplayManager::primary_rect() const {
  std::lock_guard lk(impl_->mu);
  for (auto& d : impl_->devices)
    if (d.primary) return RECT{0, 0, static_cast<LONG>(d.current.width), static_cast<LONG>(d.current.height)};
  return RECT{0, 0, 1024, 768};
}

int DisplayManager::metric(int index) const {
  std::lock_guard lk(impl_->mu);
  RECT p = primary_rect();
  RECT all{0, 0, 0, 0};
  int monitors = 0;
  for (auto& d : impl_->devices) {
    if (!d.attached || d.mirroring) continue;
    ++monitors;
    RECT r{d.position.x, d.position.y, d.position.x + static_cast<LONG>(d.current.width),
           d.position.y + static_cast<LONG>(d.current.height)};
    if (monitors == 1) all = r;
    all = RECT{std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
               std::max(all.bottom, r.bottom)};
  }
  switch (index) {
    case SM_CXSCREEN: return p.right;
    case SM_CYSCREEN: return p.bottom;
    case SM_CMONITORS: return monitors;
    case SM_XVIRTUALSCREEN: return all.left;
    case SM_YVIRTUALSCREEN: return all.top;
    case SM_CXVIRTUALSCREEN: return all.right - all.left;
    case SM_CYVIRTUALSCREEN: return all.bottom - all.top;
  }
  return 0;
}

namespace {

// The device of a name ("\\.\DISPLAYn"), or of a driver name; -1 when none.
int Find(const std::vector<DisplayDesc>& devs, const std::string& name) {
  for (std::size_t i = 0; i < devs.size(); ++i)
    if (Lower(DeviceName(i)) == Lower(name)) return static_cast<int>(i);
  return -1;
}

}  // namespace

BOOL DisplayManager::enum_devices(LPCSTR device, DWORD index, DISPLAY_DEVICEA* out) {
  if (!out || (out->cb != kDisplayDeviceShortSize && out->cb != sizeof(DISPLAY_DEVICEA))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(impl_->mu);
  DISPLAY_DEVICEA dd{};
  dd.cb = out->cb;
  if (!device) {
    if (index >= impl_->devices.size()) return FALSE;
    const DisplayDesc& d = impl_->devices[index];
    Copy(dd.DeviceName, sizeof dd.DeviceName, DeviceName(index));
    Copy(dd.DeviceString, sizeof dd.DeviceString, d.adapter);
    dd.StateFlags = (d.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) | (d.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0) |
                    (d.mirroring ? DISPLAY_DEVICE_MIRRORING_DRIVER : 0);
    Copy(dd.DeviceID, sizeof dd.DeviceID, d.device_id);
    Copy(dd.DeviceKey, sizeof dd.DeviceKey, d.device_key);
  } else {
    const int i = Find(impl_->devices, device);
    // A device lists the one monitor it shows on, when it has one.
    if (i < 0 || index != 0 || impl_->devices[i].mirroring || impl_->devices[i].monitor.empty()) return FALSE;
    const DisplayDesc& d = impl_->devices[i];
    Copy(dd.DeviceName, sizeof dd.DeviceName, DeviceName(i) + "\\Monitor0");
    Copy(dd.DeviceString, sizeof dd.DeviceString, d.monitor);
    dd.StateFlags = d.attached ? DISPLAY_DEVICE_ACTIVE | DISPLAY_DEVICE_ATTACHED : DISPLAY_DEVICE_ATTACHED;
    Copy(dd.DeviceID, sizeof dd.DeviceID, d.monitor_id);
  }
  std::memcpy(out, &dd, out->cb);
  return TRUE;
}

BOOL DisplayManager::enum_settings(LPCSTR device, DWORD index, DEVMODEA* out, DWORD flags) {
  if (!out || out->dmSize != sizeof(DEVMODEA)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(impl_->mu);
  int i = device ? Find(impl_->devices, device) : -1;
  if (!device)
    for (std::size_t k = 0; k < impl_->devices.size(); ++k)
      if (impl_->devices[k].primary) i = static_cast<int>(k);
  if (i < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (index == 0 || index == ENUM_CURRENT_SETTINGS) ReadFromDriver(impl_->devices[i]);
  const DisplayDesc& d = impl_->devices[i];
  if (index == ENUM_CURRENT_SETTINGS) {
    ToDevmode(d, d.attached ? d.current : DisplayMode{}, out, true);
    return TRUE;
  }
  if (index == ENUM_REGISTRY_SETTINGS) {
    sim::nt::Registry& r = sim::nt::Kernel::current().registry();
    DisplayMode m = d.current;
    if (!d.device_key.empty()) {
      auto get = [&](const char* name, DWORD dflt) { return r.get_dword(DeviceKeyPath(d), name).value_or(dflt); };
      m = DisplayMode{get("DefaultSettings.XResolution", m.width), get("DefaultSettings.YResolution", m.height),
                      get("DefaultSettings.BitsPerPel", m.bpp), get("DefaultSettings.VRefresh", m.frequency)};
    }
    ToDevmode(d, m, out, true);
    return TRUE;
  }
  std::vector<DisplayMode> list;
  for (const auto& m : d.modes)
    if ((flags & EDS_RAWMODE) || Allowed(d.range, m)) list.push_back(m);
  if (index >= list.size()) return FALSE;
  ToDevmode(d, list[index], out, false);
  return TRUE;
}


LONG DisplayManager::change(LPCSTR device, DEVMODEA* mode, DWORD flags) {
  std::vector<std::pair<DWORD, LPARAM>> notify;
  LONG result = DISP_CHANGE_SUCCESSFUL;
  {
    std::lock_guard lk(impl_->mu);
    ChangeRecord rec;
    rec.device = device ? device : "";
    if (mode) rec.mode = *mode;
    rec.flags = flags;
    auto done = [&](LONG r) {
      rec.result = r;
      impl_->log.push_back(rec);
      return r;
    };
    if (!device && !mode) {
      // Applies the changes made with CDS_NORESET.
      bool any = false, refused = false;
      for (std::size_t i = 0; i < impl_->devices.size(); ++i)
        if (impl_->pending[i]) {
          if (TakeEffect(impl_->devices[i], *impl_->pending[i])) impl_->devices[i] = *impl_->pending[i];
          else refused = true;
          ReadFromDriver(impl_->devices[i]);
          impl_->pending[i].reset();
          any = true;
        }
      for (auto& d : impl_->devices) d.primary = d.attached && !d.mirroring && d.position.x == 0 && d.position.y == 0;
      if (any) notify.push_back({0, 0});
      result = done(refused ? DISP_CHANGE_FAILED : DISP_CHANGE_SUCCESSFUL);
    } else {
      int i = device ? Find(impl_->devices, device) : -1;
      if (!device)
        for (std::size_t k = 0; k < impl_->devices.size(); ++k)
          if (impl_->devices[k].primary) i = static_cast<int>(k);
      if (i < 0 || (mode && mode->dmSize != sizeof(DEVMODEA))) return done(DISP_CHANGE_BADPARAM);
      if ((flags & CDS_TEST) && (flags & CDS_UPDATEREGISTRY)) return done(DISP_CHANGE_BADFLAGS);
      ReadFromDriver(impl_->devices[i]);
      DisplayDesc next = impl_->pending[i] ? *impl_->pending[i] : impl_->devices[i];
      next.modes = impl_->devices[i].modes;
      if (mode) {
        DisplayMode m = next.current;
        const bool turned = mode->dmFields & DM_DISPLAYORIENTATION;
        if (turned) m.orientation = mode->dmDisplayOrientation;
        if (mode->dmFields & DM_PELSWIDTH) m.width = mode->dmPelsWidth;
        if (mode->dmFields & DM_PELSHEIGHT) m.height = mode->dmPelsHeight;
        if (mode->dmFields & DM_BITSPERPEL) m.bpp = mode->dmBitsPerPel;
        if (mode->dmFields & DM_DISPLAYFREQUENCY) m.frequency = mode->dmDisplayFrequency;
        if (mode->dmFields & DM_POSITION) next.position = mode->dmPosition;
        if ((mode->dmFields & (DM_PELSWIDTH | DM_PELSHEIGHT)) && (m.width == 0 || m.height == 0)) {
          // A zero size detaches the display; the last attached display cannot go.
          int attached = 0;
          for (std::size_t k = 0; k < impl_->devices.size(); ++k) {
            const DisplayDesc& o = impl_->pending[k] ? *impl_->pending[k] : impl_->devices[k];
            if (o.attached && !o.mirroring && static_cast<int>(k) != i) ++attached;
          }
          if (attached == 0) return done(DISP_CHANGE_FAILED);
          next.attached = false;
        } else {
          // A mode that names no orientation keeps the one in effect where the display lists the mode in
          // it, else takes the one the display lists it in (a turned size after a rotation request).
          auto fits = [&](const DisplayMode& x) {
            return x.width == m.width && x.height == m.height && x.bpp == m.bpp &&
                   (x.frequency == m.frequency || m.frequency <= 1) && (!turned || x.orientation == m.orientation);
          };
          auto it = std::find_if(next.modes.begin(), next.modes.end(),
                                 [&](const DisplayMode& x) { return fits(x) && x.orientation == m.orientation; });
          if (it == next.modes.end()) it = std::find_if(next.modes.begin(), next.modes.end(), fits);
          if (it == next.modes.end()) return done(DISP_CHANGE_BADMODE);
          next.current = *it;
          next.attached = true;
        }
      }
      auto f = impl_->fail_next.find(Lower(DeviceName(i)));
      if (f != impl_->fail_next.end()) {
        const LONG r = f->second;
        impl_->fail_next.erase(f);
        return done(r);
      }
      if (flags & CDS_TEST) return done(DISP_CHANGE_SUCCESSFUL);
      if ((flags & CDS_UPDATEREGISTRY) && !next.device_key.empty()) {
        sim::nt::Registry& r = sim::nt::Kernel::current().registry();
        const std::u16string key = DeviceKeyPath(next);
        r.set_dword(key, "DefaultSettings.XResolution", next.current.width);
        r.set_dword(key, "DefaultSettings.YResolution", next.current.height);
        r.set_dword(key, "DefaultSettings.BitsPerPel", next.current.bpp);
        r.set_dword(key, "DefaultSettings.VRefresh", next.current.frequency);
        r.set_dword(key, "DefaultSettings.Orientation", next.current.orientation);
        r.set_dword(key, "Attach.ToDesktop", next.attached ? 1 : 0);
        r.set_dword(key, "Attach.RelativeX", static_cast<std::uint32_t>(next.position.x));
        r.set_dword(key, "Attach.RelativeY", static_cast<std::uint32_t>(next.position.y));
      }
      if (flags & CDS_NORESET) {
        impl_->pending[i] = next;
      } else {
        if (!TakeEffect(impl_->devices[i], next)) return done(DISP_CHANGE_FAILED);
        impl_->devices[i] = next;
        impl_->pending[i].reset();
        ReadFromDriver(impl_->devices[i]);
        for (auto& d : impl_->devices) d.primary = d.attached && !d.mirroring && d.position.x == 0 && d.position.y == 0;
        notify.push_back({next.current.bpp, MAKELONG(static_cast<WORD>(next.current.width), static_cast<WORD>(next.current.height))});
      }
      result = done(DISP_CHANGE_SUCCESSFUL);
    }
  }
  // Top-level windows hear of it inside the call.
  for (auto [bpp, size] : notify) {
    if (!bpp) {
      RECT p = primary_rect();
      size = MAKELONG(static_cast<WORD>(p.right), static_cast<WORD>(p.bottom));
      bpp = 32;
    }
    SendMessageA(HWND_BROADCAST, WM_DISPLAYCHANGE, bpp, size);
  }
  return result;
}

HDC DisplayManager::create_dc(LPCSTR driver, LPCSTR device, const DEVMODEA* mode) {
  std::string name = device ? device : (driver ? driver : "");
  int i;
  {
    std::lock_guard lk(impl_->mu);
    if (Lower(name) == "display") {
      i = -1;
      for (std::size_t k = 0; k < impl_->devices.size(); ++k)
        if (impl_->devices[k].primary) i = static_cast<int>(k);
    } else {
      i = Find(impl_->devices, name);
    }
    if (i < 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  auto dc = std::make_unique<Dc>();
  dc->display_name = DeviceName(i);
  std::optional<DisplayMode> own;  // the DC's mode, when it was made with one
  if (mode) {
    if (mode->dmSize != sizeof(DEVMODEA)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // The mode holds while the DC lives, on a detached display too. A detached display stays detached for
    // every program: a driver's display is enabled at the mode for the DC alone (and disabled when it goes).
    // An attached one changes its mode, and gets back the one it had when the DC goes, unless a change since
    // has given it another (or taken it off the desktop): that change stands.
    DisplayDesc before;
    DisplayMode set{};
    {
      std::lock_guard lk(impl_->mu);
      before = impl_->devices[i];
      DisplayDesc next = before;
      auto it = std::find_if(next.modes.begin(), next.modes.end(), [&](const DisplayMode& x) {
        return x.width == mode->dmPelsWidth && x.height == mode->dmPelsHeight && x.bpp == mode->dmBitsPerPel &&
               (x.frequency == mode->dmDisplayFrequency || mode->dmDisplayFrequency <= 1);
      });
      if (it == next.modes.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      next.current = *it;  // the display's own place on the desktop, or none, is kept
      set = next.current;
      if (before.attached) {
        if (!TakeEffect(before, next)) {
          TakeEffect(next, before);  // a refusal may have left it part way
          SetLastError(ERROR_INVALID_PARAMETER);
          return nullptr;
        }
        impl_->devices[i].current = set;
      } else if (before.hold && !before.hold(&set)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      ChangeRecord rec{DeviceName(i), *mode, 0, DISP_CHANGE_SUCCESSFUL};
      impl_->log.push_back(rec);
    }
    own = set;
    const int index = i;
    dc->on_release = [this, index, before, set] {
      std::lock_guard lk(impl_->mu);
      if (index >= static_cast<int>(impl_->devices.size())) return;
      DisplayDesc& d = impl_->devices[index];
      if (!before.attached) {
        // Let go (a display attached since keeps the mode that change gave it).
        if (before.hold) before.hold(nullptr);
        return;
      }
      if (!d.attached || !(d.current == set)) return;  // changed since: that change stands
      DisplayDesc back = d;
      back.current = before.current;
      if (TakeEffect(d, back)) d.current = before.current;
    };
  }
  const int index = i;
  {
    // A display a driver runs: the DC draws on its primary surface through the driver.
    std::lock_guard lk(impl_->mu);
    dc->display = impl_->devices[index].surface;
  }
  dc->display_caps = [this, index, own](int what) -> int {
    std::lock_guard lk(impl_->mu);
    if (index >= static_cast<int>(impl_->devices.size())) return 0;
    // A DC made with a mode reports its mode; any other the display's.
    const DisplayMode& m = own ? *own : impl_->devices[index].current;
    switch (what) {
      case BITSPIXEL: return static_cast<int>(m.bpp);
      case PLANES: return 1;
      case HORZRES: return static_cast<int>(m.width);
      case VERTRES: return static_cast<int>(m.height);
      case VREFRESH: return static_cast<int>(m.frequency);
      case LOGPIXELSX:
      case LOGPIXELSY: return 96;
    }
    return 0;
  };
  return AddDc(std::move(dc));
}

void HeadsGone(DriverHeads& heads);  // display_drivers.cpp

void DisplayManager::drop_drivers() {
  std::lock_guard lk(impl_->mu);
  if (heads_) HeadsGone(*heads_);
  heads_.reset();
}

int DisplayManager::escape(const std::string& device, int code, std::span<const BYTE> in, std::span<BYTE> out) {
  std::function<int(ULONG, std::span<const BYTE>, std::span<BYTE>)> fn;
  {
    std::lock_guard lk(impl_->mu);
    const int i = Find(impl_->devices, device);
    if (i < 0) return -1;
    fn = impl_->devices[i].escape;
  }
  if (!fn) return 0;  // a driver that implements no escapes
  return fn(static_cast<ULONG>(code), in, out);
}

}  // namespace sim::user

using namespace sim::user;

extern "C" {

BOOL EnumDisplayDevicesA(LPCSTR device, DWORD index, PDISPLAY_DEVICEA out, DWORD) {
  return Desktop::current().displays().enum_devices(device, index, out);
}

BOOL EnumDisplaySettingsA(LPCSTR device, DWORD index, DEVMODEA* out) {
  return Desktop::current().displays().enum_settings(device, index, out, 0);
}

BOOL EnumDisplaySettingsExA(LPCSTR device, DWORD index, DEVMODEA* out, DWORD flags) {
  return Desktop::current().displays().enum_settings(device, index, out, flags);
}

LONG ChangeDisplaySettingsA(DEVMODEA* mode, DWORD flags) {
  return Desktop::current().displays().change(nullptr, mode, flags);
}

LONG ChangeDisplaySettingsExA(LPCSTR device, DEVMODEA* mode, HWND, DWORD flags, LPVOID lparam) {
  if (lparam) return DISP_CHANGE_BADPARAM;
  return Desktop::current().displays().change(device, mode, flags);
}

HDC CreateDCA(LPCSTR driver, LPCSTR device, LPCSTR, const DEVMODEA* mode) {
  return Desktop::current().displays().create_dc(driver, device, mode);
}

int ExtEscape(HDC hdc, int code, int cb_in, LPCSTR in, int cb_out, LPSTR out) {
  Dc* dc = FindDc(hdc);
  if (!dc || dc->display_name.empty() || cb_in < 0 || cb_out < 0 || (cb_in && !in) || (cb_out && !out)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return Desktop::current().displays().escape(
      dc->display_name, code, std::span<const BYTE>(reinterpret_cast<const BYTE*>(in), static_cast<std::size_t>(cb_in)),
      std::span<BYTE>(reinterpret_cast<BYTE*>(out), static_cast<std::size_t>(cb_out)));
}

}  // extern "C"

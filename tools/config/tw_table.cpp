// The display table: one record per display the tool can configure, its sorted mode list, its default mode
// and the adapter's device key.
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tilewain.h"

DISPLAY_ENTRY DisplayTable[kMaxDisplays];
int DisplayCount = 0;
int SelectedDisplay = 0;
int PrimaryDisplay = 0;
POINTL LastPosition{};
SIZE LastSize{};

namespace {

constexpr DWORD kDepthGroups[] = {8, 15, 16, 24, 32, 30};
constexpr DWORD kDefaultDepths[] = {32, 16, 8, 4, 2, 1};
constexpr DWORD kMaxModesCounted = 1u << 16;  // a driver listing more is not believed

int DepthGroup(DWORD bpp) {
  for (int g = 0; g < static_cast<int>(std::size(kDepthGroups)); ++g)
    if (kDepthGroups[g] == bpp) return g;
  return -1;
}

// Does a fixed-size name field hold `what`? (The field need not be terminated.)
bool FieldContains(const BYTE* field, std::size_t size, const char* what) {
  char s[64] = {};
  std::memcpy(s, field, size < sizeof s - 1 ? size : sizeof s - 1);
  return std::strstr(s, what) != nullptr;
}

DWORD ModeFlags(const DISPLAY_ENTRY* d) { return (d->Flags & DF_SHOW_ALL_MODES) ? EDS_RAWMODE : 0; }

// Reads the settings in effect (attached) or stored (not attached) into `mode`.
void ReadSettings(const DISPLAY_ENTRY* d, DEVMODEA* mode) {
  std::memset(mode, 0, sizeof *mode);
  mode->dmSize = kDevModeSize;
  EnumDisplaySettingsExA(d->Device.DeviceName, AppliedAttached(*d) ? ENUM_CURRENT_SETTINGS : ENUM_REGISTRY_SETTINGS,
                         mode, 0);
}

bool TableSameMode(const DEVMODEA& a, const DEVMODEA& b) {
  return a.dmBitsPerPel == b.dmBitsPerPel && a.dmDisplayFrequency == b.dmDisplayFrequency &&
         a.dmPelsHeight == b.dmPelsHeight && a.dmPelsWidth == b.dmPelsWidth;
}

// The key path from "System\" on, case ignored; null when the path has none.
const char* FromSystem(const char* path) {
  for (const char* p = path; *p; ++p)
    if (strncasecmp(p, "System\\", 7) == 0) return p;
  return nullptr;
}

// The device key of the display device the system enumerates at `enumIndex` (its full description names
// it), opened for `access`; null when there is none.
HKEY OpenEnumeratedKey(DWORD enumIndex, REGSAM access) {
  DISPLAY_DEVICEA full{};
  full.cb = sizeof full;
  if (!EnumDisplayDevicesA(nullptr, enumIndex, &full, 0)) return nullptr;
  char path[sizeof full.DeviceKey + 1] = {};
  std::memcpy(path, full.DeviceKey, sizeof full.DeviceKey);
  const char* sub = FromSystem(path);
  if (!sub) return nullptr;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, access, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// The miniport's device key of the display at table position p: the device key of the display's own full
// description, so a mirroring device enumerated before it changes nothing.
HKEY OpenDeviceKey(int p, REGSAM access) {
  if (p < 0 || p >= kMaxDisplays) return nullptr;
  return OpenEnumeratedKey(EnumIndex(DisplayTable[p]), access);
}

// The "Device" number a device key holds, or kNoDevice.
DWORD DeviceValue(HKEY key) {
  DWORD type = 0, value = 0, size = sizeof value;
  const LSTATUS st = RegQueryValueExA(key, "Device", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // The miniport writes its number through the video port, which stores four binary bytes; a DWORD is
  // taken as well. Anything else names no device.
  if (st != ERROR_SUCCESS || (type != REG_DWORD && type != REG_BINARY) || size != sizeof value) return kNoDevice;
  return value;
}

// The adapter's key of the display at table position p: the key its driver's registry requests reach,
// where the display layer reads its modes and saved state. A board's second head has a device key of its
// own, but its driver reaches the first head's: that key is the one whose "Device" number the driver
// answered. A display whose driver was not asked keeps its own key.
HKEY OpenAdapterKey(int p, REGSAM access) {
  if (p < 0 || p >= kMaxDisplays) return nullptr;
  const uint32_t wanted = AdapterKeyDevice[p];
  if (wanted == kNoDevice || wanted == DisplayTable[p].DeviceNumber) return OpenDeviceKey(p, access);
  for (DWORD i = 0; i < static_cast<DWORD>(kMaxDisplays); ++i) {
    DISPLAY_DEVICEA dd{};
    dd.cb = kDisplayDeviceShortSize;
    if (!EnumDisplayDevicesA(nullptr, i, &dd, 0)) break;
    HKEY key = OpenEnumeratedKey(i, access | KEY_QUERY_VALUE);
    if (!key) continue;
    if (DeviceValue(key) == wanted) return key;
    RegCloseKey(key);
  }
  return nullptr;  // the driver's key is no display's: nothing is read or written elsewhere
}

void FreeModeList(DEVMODEA* list) {
  if (list) HeapFree(GetProcessHeap(), 0, list);
}

}  // namespace

HDC OpenDisplayDC(const DISPLAY_ENTRY* d) { return CreateDCA(d->Device.DeviceName, d->Device.DeviceName, nullptr, nullptr); }

BOOL SortModeList(DISPLAY_ENTRY* d) {
  const int count = d->ModeCount;
  if (count <= 0 || !d->ModeList) {
    d->ModeCount = 0;
    return TRUE;
  }
  auto* sorted = static_cast<DEVMODEA*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DEVMODEA) * count));
  if (!sorted) return FALSE;
  int kept = 0;
  // Insertion keeps equal modes in the order they were enumerated.
  for (int i = 0; i < count; ++i) {
    const DEVMODEA& m = d->ModeList[i];
    const int g = DepthGroup(m.dmBitsPerPel);
    if (g < 0 || m.dmDisplayFrequency <= 1) continue;
    auto before = [&](const DEVMODEA& a, const DEVMODEA& b) {  // a strictly before b
      const int ga = DepthGroup(a.dmBitsPerPel), gb = DepthGroup(b.dmBitsPerPel);
      if (ga != gb) return ga < gb;
      if (a.dmPelsWidth != b.dmPelsWidth) return a.dmPelsWidth < b.dmPelsWidth;
      if (a.dmPelsHeight != b.dmPelsHeight) return a.dmPelsHeight < b.dmPelsHeight;
      return a.dmDisplayFrequency < b.dmDisplayFrequency;
    };
    int at = kept;
    while (at > 0 && before(m, sorted[at - 1])) {
      sorted[at] = sorted[at - 1];
      --at;
    }
    sorted[at] = m;
    ++kept;
  }
  for (int i = 0; i < kept; ++i)
    if (TableSameMode(sorted[i], d->PendingMode)) d->CurrentModeIndex = i;
  std::memcpy(d->ModeList, sorted, sizeof(DEVMODEA) * kept);
  std::memset(d->ModeList + kept, 0, sizeof(DEVMODEA) * (count - kept));
  HeapFree(GetProcessHeap(), 0, sorted);
  d->ModeCount = kept;
  return TRUE;
}

void PickDefaultMode(DISPLAY_ENTRY* d) {
  long long minW = 640, minH = 480;
  if (d->ArrayConfig && (d->ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN)) {
    const long long cols = ArrayColumns(*d->ArrayConfig), rows = ArrayRows(*d->ArrayConfig);
    minW = 640 * cols - (cols - 1) * d->ArrayConfig->lOverlapX;
    minH = 480 * rows - (rows - 1) * d->ArrayConfig->lOverlapY;
  }
  const DEVMODEA* pick = nullptr;
  for (DWORD depth : kDefaultDepths) {
    for (int i = 0; i < d->ModeCount && !pick; ++i) {
      const DEVMODEA& m = d->ModeList[i];
      if (m.dmPelsWidth >= minW && m.dmPelsHeight >= minH && m.dmBitsPerPel >= depth) pick = &m;
    }
    if (pick) break;
  }
  DEVMODEA first{};
  if (!pick && d->ModeCount > 0) pick = &d->ModeList[0];
  if (!pick) {
    first.dmSize = kDevModeSize;
    if (!EnumDisplaySettingsExA(d->Device.DeviceName, 0, &first, ModeFlags(d))) return;
    pick = &first;
  }
  // The display keeps its place: a mode from the list carries no position.
  const POINTL at = d->PendingMode.dmPosition;
  d->PendingMode = *pick;
  d->PendingMode.dmSize = kDevModeSize;
  d->PendingMode.dmPosition = at;
  d->PendingMode.dmFields |= kModeBits;
}

BOOL BuildModeList(DISPLAY_ENTRY* d) {
  ReadSettings(d, &d->PendingMode);
  if (FieldContains(d->PendingMode.dmDeviceName, sizeof d->PendingMode.dmDeviceName, "framebuf")) return FALSE;
  const DWORD reported = d->PendingMode.dmFields;
  d->ModeInEffect = d->PendingMode;
  d->PendingMode.dmFields = kModeBits & ~reported;

  const DWORD flags = ModeFlags(d);
  DEVMODEA scratch{};
  DWORD count = 0;
  for (;; ++count) {
    if (count == kMaxModesCounted) break;
    std::memset(&scratch, 0, sizeof scratch);
    scratch.dmSize = kDevModeSize;
    if (!EnumDisplaySettingsExA(d->Device.DeviceName, count, &scratch, flags)) break;
  }
  if (count == 0) return FALSE;
  auto* list = static_cast<DEVMODEA*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(DEVMODEA) * count));
  if (!list) return FALSE;
  for (DWORD n = 0; n < count; ++n) {
    list[n].dmSize = kDevModeSize;
    if (!EnumDisplaySettingsExA(d->Device.DeviceName, n, &list[n], flags)) {
      std::memset(&list[n], 0, sizeof list[n]);
      break;
    }
  }
  DEVMODEA* previous = d->ModeList;
  const int previousCount = d->ModeCount;
  d->ModeList = list;
  d->ModeCount = static_cast<int>(count);
  if (!SortModeList(d)) {
    FreeModeList(list);
    d->ModeList = previous;
    d->ModeCount = previousCount;
    return FALSE;
  }
  // The caller owns the previous list (RebuildModeList frees it once the new one stands).
  if (d->PendingMode.dmBitsPerPel == 0 || d->PendingMode.dmPelsWidth == 0 || d->PendingMode.dmPelsHeight == 0)
    PickDefaultMode(d);
  return TRUE;
}

BOOL RebuildModeList(DISPLAY_ENTRY* d, BOOL keepPending) {
  const DEVMODEA kept = d->PendingMode;
  DEVMODEA* previous = d->ModeList;
  if (!BuildModeList(d)) return FALSE;
  if (previous && previous != d->ModeList) FreeModeList(previous);
  if (keepPending) d->PendingMode = kept;
  ReadMonitorName(d);
  return TRUE;
}

void ReadMonitorName(DISPLAY_ENTRY* d) {
  DISPLAY_DEVICEA monitor{};
  monitor.cb = kDisplayDeviceShortSize;
  if (EnumDisplayDevicesA(d->Device.DeviceName, 0, &monitor, 0) && monitor.DeviceString[0]) {
    static_assert(sizeof d->MonitorName == sizeof monitor.DeviceString);
    std::memcpy(d->MonitorName, monitor.DeviceString, sizeof d->MonitorName);
    d->MonitorName[sizeof d->MonitorName - 1] = 0;
  } else {
    std::snprintf(d->MonitorName, sizeof d->MonitorName, "%s", "No Monitor connected");
  }
}

void ScanDisplays() {
  int p = 0;
  for (DWORD i = 0; i < static_cast<DWORD>(kMaxDisplays) && p < kMaxDisplays; ++i) {
    DISPLAY_DEVICEA dd{};
    dd.cb = kDisplayDeviceShortSize;
    if (!EnumDisplayDevicesA(nullptr, i, &dd, 0)) break;
    if (dd.StateFlags & DISPLAY_DEVICE_MIRRORING_DRIVER) continue;
    DISPLAY_ENTRY& e = DisplayTable[p];
    std::memset(&e, 0, sizeof e);
    e.Device = dd;
    e.AppliedStateFlags = dd.StateFlags;
    e.Flags = i & DF_ENUM_INDEX_MASK;
    TvDisplayIndex[p] = kNoTvIndex;
    AdapterKeyDevice[p] = kNoDevice;
    char section[32];
    std::snprintf(section, sizeof section, "Display%d", p + 1);
    if (GetPrivateProfileIntA(section, "ShowAllModes", 1, IniPath) & 1) e.Flags |= DF_SHOW_ALL_MODES;
    if (!BuildModeList(&e)) {
      FreeModeList(e.ModeList);
      std::memset(&e, 0, sizeof e);
      continue;
    }
    e.DeviceNumber = ReadDeviceNumber(p);
    if (dd.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) PrimaryDisplay = p;
    HDC dc = (dd.StateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ? OpenDisplayDC(&e) : nullptr;
    ReadMonitorName(&e);
    if (dc) {
      if (ReadArrayConfig(&e, dc)) e.Flags |= DF_ARRAY_CONFIG;
      if (QueryRotation(&e, dc)) e.Flags |= DF_ROTATE;
      if (QueryTvOut(&e, dc)) e.Flags |= DF_TV;
      if (ReadDriverRules(&e, dc)) {
        e.Flags |= DF_RULES;
        ReadAdapterKeyDevice(&e, dc);
      }
      DeleteDC(dc);
    }
    // The default mode was picked before the driver named the array: an array head's must cover the array.
    const DEVMODEA& reported = e.ModeInEffect;
    if ((reported.dmBitsPerPel == 0 || reported.dmPelsWidth == 0 || reported.dmPelsHeight == 0) && e.ArrayConfig &&
        (e.ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN))
      PickDefaultMode(&e);
    ++p;
  }
  DisplayCount = p;
  if (SelectedDisplay >= DisplayCount) SelectedDisplay = 0;
  if (PrimaryDisplay >= DisplayCount) PrimaryDisplay = 0;
  const DEVMODEA& sel = DisplayTable[SelectedDisplay].PendingMode;
  LastPosition = sel.dmPosition;
  LastSize = {static_cast<LONG>(sel.dmPelsWidth), static_cast<LONG>(sel.dmPelsHeight)};
  UpdateLayout(PrimaryDisplay);
  if (DisplayCount > 0 && GetSystemMetrics(SM_CMONITORS) == 1)
    DisplayTable[PrimaryDisplay].PendingMode.dmFields |= DM_BITSPERPEL;
}

void RefreshDisplay(DISPLAY_ENTRY* d) {
  DISPLAY_DEVICEA dd{};
  dd.cb = kDisplayDeviceShortSize;
  if (EnumDisplayDevicesA(nullptr, EnumIndex(*d), &dd, 0)) {
    d->Device = dd;
    d->AppliedStateFlags = dd.StateFlags;
  }
  ReadSettings(d, &d->PendingMode);
  d->ModeInEffect = d->PendingMode;
  d->PendingMode.dmFields = 0;
  ClosePatternOffItsDisplay(d);
  // A display that cannot be opened (taken off the desktop, or its DC refused) keeps its driver bits
  // clear, as the scan leaves them: its pages then offer nothing that needs the driver.
  HDC dc = AppliedAttached(*d) ? OpenDisplayDC(d) : nullptr;
  auto set = [&](uint32_t bit, BOOL on) { d->Flags = on ? (d->Flags | bit) : (d->Flags & ~bit); };
  set(DF_ROTATE, dc && QueryRotation(d, dc));
  set(DF_TV, dc && QueryTvOut(d, dc));
  set(DF_RULES, dc && ReadDriverRules(d, dc));
  if (d->Flags & DF_RULES) ReadAdapterKeyDevice(d, dc);
  set(DF_ARRAY_CONFIG, dc && ReadArrayConfig(d, dc));
  if (dc) DeleteDC(dc);
  // The TV Out page offers each adjustment whose range has a step, whatever DF_TV says: a display that
  // cannot be opened keeps no ranges either, as one detached at the scan has none.
  if (!dc) std::memset(d->TvRanges, 0, sizeof d->TvRanges);
  if (d->PendingMode.dmBitsPerPel == 0 || d->PendingMode.dmPelsWidth == 0 || d->PendingMode.dmPelsHeight == 0)
    PickDefaultMode(d);
}

void FreeDisplayTable() {
  for (int i = 0; i < kMaxDisplays; ++i) {
    DISPLAY_ENTRY& e = DisplayTable[i];
    FreeModeList(e.ModeList);
    if (e.ArrayConfig) HeapFree(GetProcessHeap(), 0, e.ArrayConfig);  // one block holds both records
    e.ModeList = nullptr;
    e.ModeCount = 0;
    e.ArrayConfig = e.ArrayConfigInEffect = nullptr;
  }
  DisplayCount = 0;
}

DWORD ReadDeviceNumber(int p) {
  HKEY key = OpenDeviceKey(p, KEY_READ);
  if (!key) return kNoDevice;
  const DWORD number = DeviceValue(key);
  RegCloseKey(key);
  return number;
}

BOOL QueryDeviceKeyValue(int p, LPCSTR name, BYTE* buffer, DWORD* size) {
  if (!name || !buffer || !size) return FALSE;
  HKEY key = OpenAdapterKey(p, KEY_READ);
  if (!key) return FALSE;
  DWORD type = 0;
  // A value longer than the buffer counts as missing (the call then writes nothing).
  const LSTATUS st = RegQueryValueExA(key, name, nullptr, &type, buffer, size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

BOOL SetDeviceKeyValue(int p, LPCSTR name, const BYTE* data, DWORD size) {
  if (!name) return FALSE;
  HKEY key = OpenAdapterKey(p, KEY_SET_VALUE);
  if (!key) return FALSE;
  const LSTATUS st = size == 0 ? RegDeleteValueA(key, name) : RegSetValueExA(key, name, 0, REG_BINARY, data, size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS;
}

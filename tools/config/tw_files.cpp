// The option file beside the executable, layout files, the autostart value and the theme switch.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "tilewain.h"

GLOBAL_OPTIONS Options;
char ToolDirectory[MAX_PATH];
char IniPath[MAX_PATH];
char HelpPath[MAX_PATH];
char ExePath[MAX_PATH];
char DlfDirectory[MAX_PATH];
BOOL DlfDirectoryChanged = FALSE;
char LayoutPath[MAX_PATH];

namespace {

constexpr char kOptions[] = "GlobalOptions";
constexpr char kRunKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kRunValue[] = "Tilewain";
constexpr char kThemeKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\ThemeManager";
constexpr DWORD kRunValueBuffer = 512;

struct BoolOption {
  const char* key;
  BOOL GLOBAL_OPTIONS::*field;
  int fallback;
  bool written;
};
constexpr BoolOption kBoolOptions[] = {
    {"ShowInSystemTray", &GLOBAL_OPTIONS::ShowInSystemTray, 1, true},
    {"HideResBelow640", &GLOBAL_OPTIONS::HideResBelow640, 1, true},
    {"SaveSettingsAsGlobal", &GLOBAL_OPTIONS::SaveSettingsAsGlobal, 1, true},
    {"ApplyLayoutAfterLoad", &GLOBAL_OPTIONS::ApplyLayoutAfterLoad, 0, true},
    {"ShowReminderMessages", &GLOBAL_OPTIONS::ShowReminderMessages, 1, true},
    {"SnapToEdge", &GLOBAL_OPTIONS::SnapToEdge, 1, true},
    {"ShowFirstTimeMessage", &GLOBAL_OPTIONS::ShowFirstTimeMessage, 1, true},
    {"NoPreferences", &GLOBAL_OPTIONS::NoPreferences, 0, false},
    {"AllowNegativeOverlap", &GLOBAL_OPTIONS::AllowNegativeOverlap, 0, false},
};

void Section(char (&out)[32], int position) { std::snprintf(out, sizeof out, "Display%d", position + 1); }

void WriteInt(const char* section, const char* key, long long value, const char* path) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", value);
  WritePrivateProfileStringA(section, key, text, path);
}

int ReadInt(const char* section, const char* key, int fallback, const char* path) {
  return static_cast<int>(GetPrivateProfileIntA(section, key, fallback, path));
}

// The directory of a file path with its trailing backslash (empty when the path has none).
void DirectoryOf(const char* path, char (&out)[MAX_PATH]) {
  out[0] = 0;
  const char* slash = std::strrchr(path, '\\');
  if (!slash) return;
  const std::size_t n = static_cast<std::size_t>(slash - path) + 1;
  if (n >= sizeof out) return;
  std::memcpy(out, path, n);
  out[n] = 0;
}

// The folder of a layout file loaded or saved: the file dialogs open there from now on (not only after the
// next OK or Apply), and the option file keeps it at its next write.
void RememberDirectory(const char* path) {
  char dir[MAX_PATH];
  DirectoryOf(path, dir);
  if (!dir[0]) return;
  std::memcpy(DlfDirectory, dir, sizeof dir);
  DlfDirectoryChanged = TRUE;
}

bool HasRunValue(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(root, kRunKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE data[kRunValueBuffer];
  DWORD size = sizeof data, type = 0;
  const bool found = RegQueryValueExA(key, kRunValue, nullptr, &type, data, &size) == ERROR_SUCCESS;
  RegCloseKey(key);
  return found;
}

// Empties a file of the private-profile kind, section by section: a saved layout replaces the old one whole
// (a section of a display the table no longer holds would attach that display on the next load). Stops at a
// section that does not go (a name too long for the buffer).
void ClearProfile(LPCSTR path) {
  char name[256], last[256] = {};
  while (GetPrivateProfileStringA(nullptr, nullptr, "", name, sizeof name, path) > 0 && name[0] &&
         std::strcmp(name, last) != 0) {
    if (!WritePrivateProfileStringA(name, nullptr, nullptr, path)) return;
    std::memcpy(last, name, sizeof last);
  }
}

}  // namespace

void ReadGlobalOptions(HWND window) {
  for (const BoolOption& o : kBoolOptions) Options.*o.field = ReadInt(kOptions, o.key, o.fallback, IniPath) & 1;
  Options.LoadAtStartup = ReadAutostart();
  if (window) {
    char text[64] = {};
    GetPrivateProfileStringA(kOptions, "Placement", "", text, sizeof text, IniPath);
    int x = 0, y = 0;
    if (std::sscanf(text, "%d,%d", &x, &y) == 2) SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  GetPrivateProfileStringA(kOptions, "DLFDirectory", ToolDirectory, DlfDirectory, sizeof DlfDirectory, IniPath);
}

void WriteGlobalOptions(HWND window) {
  for (const BoolOption& o : kBoolOptions)
    if (o.written) WriteInt(kOptions, o.key, Options.*o.field, IniPath);
  RECT r{};
  if (window && GetWindowRect(window, &r)) {
    char text[32];
    std::snprintf(text, sizeof text, "%d,%d", static_cast<int>(r.left), static_cast<int>(r.top));
    WritePrivateProfileStringA(kOptions, "Placement", text, IniPath);
  }
  for (int i = 0; i < DisplayCount; ++i) {
    char section[32];
    Section(section, i);
    WriteInt(section, "ShowAllModes", (DisplayTable[i].Flags & DF_SHOW_ALL_MODES) ? 1 : 0, IniPath);
  }
  if (DlfDirectoryChanged) WritePrivateProfileStringA(kOptions, "DLFDirectory", DlfDirectory, IniPath);
}

BOOL SaveLayoutFile(LPCSTR path) {
  ClearProfile(path);
  WriteInt("Global", "DisplayCount", DisplayCount, path);
  for (int i = 0; i < DisplayCount; ++i) {
    const DISPLAY_ENTRY& d = DisplayTable[i];
    char section[32];
    Section(section, i);
    WriteInt(section, "PositionX", d.ModeInEffect.dmPosition.x, path);
    WriteInt(section, "PositionY", d.ModeInEffect.dmPosition.y, path);
    WriteInt(section, "PelsWidth", d.ModeInEffect.dmPelsWidth, path);
    WriteInt(section, "PelsHeight", d.ModeInEffect.dmPelsHeight, path);
    WriteInt(section, "BitsPerPel", d.ModeInEffect.dmBitsPerPel, path);
    WriteInt(section, "DisplayFrequency", d.ModeInEffect.dmDisplayFrequency, path);
    WriteInt(section, "Rotation", d.RotationInEffect, path);
    const int attachment = ((d.AppliedStateFlags & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP) ? 1 : 0) +
                           ((d.AppliedStateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) ? 1 : 0);
    WriteInt(section, "Attachment", attachment, path);
  }
  SaveTvSettings(path);
  RememberDirectory(path);
  return TRUE;
}

BOOL LoadLayoutFile(LPCSTR path) {
  if (!path) return FALSE;
  OFSTRUCT of{};
  if (OpenFile(path, &of, OF_EXIST) == HFILE_ERROR) return FALSE;
  const UINT described = GetPrivateProfileIntA("Global", "DisplayCount", 0, path);
  if (described > static_cast<UINT>(DisplayCount)) return FALSE;
  // An attachment other than 0, 1 or 2 leaves that display as it is. Refused before anything changes: a
  // file under which no display stays attached or none is the primary. Of several primaries the last one
  // the file names is; without one, a display left as it is stays the primary. The others stay attached.
  bool keepsOne = false;
  int primary = -1, keptPrimary = -1;
  for (int i = 0; i < DisplayCount; ++i) {
    char section[32];
    Section(section, i);
    const int a = ReadInt(section, "Attachment", 0, path);
    const DISPLAY_ENTRY& d = DisplayTable[i];
    if (a == 1 || a == 2) keepsOne = true;
    if (a == 2) primary = i;
    if (a >= 0 && a <= 2) continue;
    keepsOne = keepsOne || PendingAttached(d);
    if (PendingAttached(d) && (d.Device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE)) keptPrimary = i;
  }
  if (primary < 0) primary = keptPrimary;
  if (!keepsOne || primary < 0) return FALSE;
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    DEVMODEA& m = d.PendingMode;
    char section[32];
    Section(section, i);
    m.dmPosition.x = ReadInt(section, "PositionX", m.dmPosition.x, path);
    m.dmPosition.y = ReadInt(section, "PositionY", m.dmPosition.y, path);
    m.dmPelsWidth = GetPrivateProfileIntA(section, "PelsWidth", static_cast<INT>(m.dmPelsWidth), path);
    m.dmPelsHeight = GetPrivateProfileIntA(section, "PelsHeight", static_cast<INT>(m.dmPelsHeight), path);
    m.dmBitsPerPel = GetPrivateProfileIntA(section, "BitsPerPel", static_cast<INT>(m.dmBitsPerPel), path);
    m.dmDisplayFrequency = GetPrivateProfileIntA(section, "DisplayFrequency", static_cast<INT>(m.dmDisplayFrequency), path);
    if (m.dmBitsPerPel == 0 || m.dmPelsWidth == 0 || m.dmPelsHeight == 0) PickDefaultMode(&d);
    if (d.Flags & DF_ROTATE) {
      // Only the four rotations exist; another value keeps the pending one. A pending rotation is already
      // with the driver, so going back to the one in effect is sent as well. A turn the driver refuses is
      // taken back (the display stays in the rotation and size in effect).
      const UINT held = d.PendingRotation;
      const UINT read = GetPrivateProfileIntA(section, "Rotation", static_cast<INT>(held), path);
      const UINT rotation = read <= 3 ? read : held;
      if (rotation != d.RotationInEffect || rotation != held) TurnDisplay(&d, rotation, FALSE, TRUE);
    }
    const int a = ReadInt(section, "Attachment", 0, path);
    if (a == 0) {
      d.Device.StateFlags &= ~(DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE);
    } else if (i == primary) {
      d.Device.StateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
      // Another primary is made as by the Settings page: the apply sets it first, and its No puts the old
      // primary back first.
      if (i != PrimaryDisplay) Options.PrimaryChangePending = TRUE;
      PrimaryDisplay = i;
    } else if (a == 1 || a == 2) {
      d.Device.StateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
      d.Device.StateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;
    } else {
      d.Device.StateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;  // attached or not as it was; the primary is another
    }
    m.dmFields |= kModeBits;
  }
  LoadTvSettings(path);
  RememberDirectory(path);
  // The places the file gives are no drag: the layout pass that follows tidies the layout from them and
  // takes no move of the selected display for one onto another (which trades places).
  if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount) {
    const DEVMODEA& m = DisplayTable[SelectedDisplay].PendingMode;
    LastPosition = m.dmPosition;
    LastSize = {static_cast<LONG>(m.dmPelsWidth), static_cast<LONG>(m.dmPelsHeight)};
  }
  return TRUE;
}

void LoadTvSettings(LPCSTR path) {
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    if (!(d.Flags & DF_TV)) continue;
    char section[32];
    Section(section, i);
    for (int k = 0; k < kTvAdjustments; ++k) {
      if (!TvKeys[k].key || d.TvRanges[k].Step == 0) continue;
      // A value outside the adjustment's range keeps the current one: the layer refuses a set holding it,
      // which would drop every value of the file.
      const TV_ADJUSTMENT& range = d.TvRanges[k];
      int32_t& value = d.TvSettings[TvKeys[k].settingsDword];
      const int32_t read = ReadInt(section, TvKeys[k].key, value, path);
      if (read >= range.Minimum && read <= range.Maximum) value = read;
    }
    WriteTvSettings(&d);
  }
}

void SaveTvSettings(LPCSTR path) {
  for (int i = 0; i < DisplayCount; ++i) {
    const DISPLAY_ENTRY& d = DisplayTable[i];
    if (!(d.Flags & DF_TV)) continue;
    char section[32];
    Section(section, i);
    for (int k = 0; k < kTvAdjustments; ++k)
      if (TvKeys[k].key && d.TvRanges[k].Step != 0) WriteInt(section, TvKeys[k].key, d.TvSettings[TvKeys[k].settingsDword], path);
  }
}

BOOL ReadAutostart() { return HasRunValue(HKEY_LOCAL_MACHINE) || HasRunValue(HKEY_CURRENT_USER); }

// The value moves between the hives: it is written where it now belongs first, and the other copies go
// only once it stands there (every copy when the tool no longer starts with the system). A hive that takes
// no value (its key does not open, the write is refused) so never costs the start the user had.
void WriteAutostart() {
  HKEY kept = nullptr;
  if (Options.LoadAtStartup) {
    kept = Options.SaveSettingsAsGlobal ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    HKEY key = nullptr;
    if (RegOpenKeyExA(kept, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    const LSTATUS written = RegSetValueExA(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(ExePath),
                                          static_cast<DWORD>(std::strlen(ExePath)));
    RegCloseKey(key);
    if (written != ERROR_SUCCESS) return;
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY key = nullptr;
    if (root == kept || RegOpenKeyExA(root, kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
    RegDeleteValueA(key, kRunValue);
    RegCloseKey(key);
  }
}

BOOL IsThemeActive() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kThemeKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  char data[8] = {};
  DWORD size = sizeof data - 1, type = 0;
  const LSTATUS st = RegQueryValueExA(key, "ThemeActive", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS && type == REG_SZ && std::strcmp(data, "1") == 0;
}

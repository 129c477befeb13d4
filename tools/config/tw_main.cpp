// The program's entry: one running copy per desktop (a second start hands its layout path to the first),
// the version check, the tool's files, options and display table, the shared window resources, the main
// window and the message loop.
#include <cstring>
#include <utility>
#include <initializer_list>

#include "tilewain.h"

HINSTANCE Instance = nullptr;
HWND MainWindow = nullptr;
BOOL MainWindowBuilt = FALSE;
OSVERSIONINFOA OsVersion{};
HBRUSH SelectedTileBrush = nullptr, AttachedTileBrush = nullptr, UnattachedTileBrush = nullptr, ThemeBrush = nullptr;
HICON SmallIcon = nullptr;
HCURSOR DragCursor = nullptr;
HMENU TrayMenu = nullptr, MonitorMenu = nullptr, AdvancedMenu = nullptr;

namespace {

constexpr char kDialogClass[] = "#32770";
constexpr char kMainCaption[] = "Tilewain by Quornel";
constexpr char kPatternClass[] = "TestPatternWin";
constexpr WORD kSmallIcon = 116, kDragCursor = 114, kWelcomeDialog = 134;
constexpr DWORD kMinMajorVersion = 5;
constexpr UINT kFirstShortcutKey = 0x41;

void ReleaseResources() {
  if (SmallIcon) DestroyIcon(SmallIcon);
  for (HBRUSH* b : {&SelectedTileBrush, &AttachedTileBrush, &UnattachedTileBrush, &ThemeBrush})
    if (*b) DeleteObject(*b), *b = nullptr;
  if (DragCursor) DestroyCursor(DragCursor);
  for (HMENU* m : {&TrayMenu, &MonitorMenu, &AdvancedMenu})
    if (*m) DestroyMenu(*m), *m = nullptr;
  for (int i = 0; i < DisplayCount; ++i) ClosePattern(&DisplayTable[i]);  // before their class goes
  if (MainWindow) DestroyWindow(MainWindow);
  SmallIcon = nullptr;
  DragCursor = nullptr;
  MainWindow = nullptr;
  UnregisterClassA(kPatternClass, Instance);
  FreeDisplayTable();
}

void BuildPaths() {
  ExePath[0] = 0;
  GetModuleFileNameA(nullptr, ExePath, MAX_PATH);
  ExePath[MAX_PATH - 1] = 0;
  std::memcpy(ToolDirectory, ExePath, MAX_PATH);
  char* slash = std::strrchr(ToolDirectory, '\\');
  if (slash) slash[1] = 0;
  else ToolDirectory[0] = 0;
  const std::size_t n = std::strlen(ToolDirectory);
  for (auto [path, file] : {std::pair{IniPath, "TILEWAIN.INI"}, std::pair{HelpPath, "TILEWAIN.CHM"}}) {
    path[0] = 0;
    if (n + std::strlen(file) < MAX_PATH) {
      std::memcpy(path, ToolDirectory, n);
      std::memcpy(path + n, file, std::strlen(file) + 1);
    }
  }
}

// Blanks around the text, then one pair of quotes around it, then blanks inside them.
void StripQuotes(char* s) {
  auto trim = [](char* t) {
    std::size_t n = std::strlen(t);
    while (n > 0 && t[n - 1] == ' ') t[--n] = 0;
    std::size_t lead = 0;
    while (t[lead] == ' ') ++lead;
    std::memmove(t, t + lead, n - lead + 1);
  };
  trim(s);
  const std::size_t n = std::strlen(s);
  if (n >= 2 && s[0] == '"' && s[n - 1] == '"') {
    s[n - 1] = 0;
    std::memmove(s, s + 1, n - 1);
    trim(s);
  }
}

// A popup that could not be made gets no items; the monitor menu and its "Advanced" popup get theirs only
// both together, so the monitor menu never offers a popup that is not there.
void BuildMenus() {
  TrayMenu = CreatePopupMenu();
  if (TrayMenu) {
    AppendMenuA(TrayMenu, MF_STRING, IDM_TRAY_OPEN, "Open Tilewain");
    AppendMenuA(TrayMenu, MF_STRING, IDM_TRAY_ABOUT, "About");
    AppendMenuA(TrayMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuA(TrayMenu, MF_STRING, IDM_TRAY_CLOSE, "Close");
  }
  MonitorMenu = CreatePopupMenu();
  AdvancedMenu = CreatePopupMenu();
  if (!MonitorMenu || !AdvancedMenu) return;
  AppendMenuA(AdvancedMenu, MF_STRING, IDM_OPTIONS, "Options");
  AppendMenuA(AdvancedMenu, MF_STRING, IDM_NON_STANDARD_MODES, "Non-Standard Modes");
  AppendMenuA(MonitorMenu, MF_STRING, IDM_PRIMARY, "Primary");
  AppendMenuA(MonitorMenu, MF_STRING, IDM_SECONDARY, "Secondary");
  AppendMenuA(MonitorMenu, MF_STRING, IDM_UNATTACHED, "Unattached");
  AppendMenuA(MonitorMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(MonitorMenu, MF_STRING, IDM_IDENTIFY, "Identify");
  AppendMenuA(MonitorMenu, MF_POPUP, reinterpret_cast<UINT_PTR>(AdvancedMenu), "Advanced");
  AppendMenuA(MonitorMenu, MF_SEPARATOR, 0, nullptr);
  AppendMenuA(MonitorMenu, MF_STRING, IDM_MULTISCREEN, "MultiScreen Properties");
}

}  // namespace

LRESULT ReceiveLayoutHandoff(HWND window, WPARAM wp, LPARAM lp) {
  if (wp != LAYOUT_HANDOFF) return 1;  // ignored; the answer is 1 whatever came
  char path[MAX_PATH] = {};
  if (GlobalGetAtomNameA(static_cast<ATOM>(lp), path, sizeof path) == 0) return 1;
  StripQuotes(path);
  std::memcpy(LayoutPath, path, sizeof path);
  if (!LoadLayoutFile(LayoutPath)) return 1;
  if (ApplyAllowed()) ApplyChanges(window, FALSE);  // with a restart pending the layout waits, as after Apply
  FullRefresh();
  return 1;
}

int TilewainMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  if (HWND running = FindWindowA(kDialogClass, kMainCaption)) {
    if (!commandLine || !*commandLine) return 1;
    const ATOM atom = GlobalAddAtomA(commandLine);
    if (!atom) return 1;
    SendMessageA(running, WM_USER, LAYOUT_HANDOFF, atom);
    GlobalDeleteAtom(atom);
    return 1;
  }
  Instance = instance;
  OsVersion.dwOSVersionInfoSize = sizeof OsVersion;
  GetVersionExA(&OsVersion);
  if (OsVersion.dwMajorVersion < kMinMajorVersion) {
    MessageBeep(0xFFFFFFFF);
    MessageBoxA(nullptr, "This program requires Windows 2000 or greater", "Load Error", MB_ICONEXCLAMATION);
    return 0;
  }
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&icc);
  BuildPaths();
  // Read before the main window exists: the stored "Placement" moves no window here, and the main window
  // opens where its template puts it (only a caller with a window applies the placement).
  ReadGlobalOptions(nullptr);
  ScanDisplays();
  LoadTvSettings(IniPath);
  ComputeDesktopBounds();

  WNDCLASSA wc{};
  wc.style = CS_GLOBALCLASS;
  wc.lpfnWndProc = TestPatternWndProc;
  wc.hInstance = instance;
  wc.lpszClassName = kPatternClass;
  RegisterClassA(&wc);
  AttachedTileBrush = CreateSolidBrush(0xA56E3A);
  SelectedTileBrush = CreateSolidBrush(0xD58E5A);
  UnattachedTileBrush = CreateHatchBrush(HS_DIAGCROSS, 0xA0A0A0);
  if (OsVersion.dwMinorVersion > 0) ThemeBrush = CreateSolidBrush(0xFEFCFC);
  SmallIcon = static_cast<HICON>(LoadImageA(instance, MAKEINTRESOURCEA(kSmallIcon), IMAGE_ICON, 16, 16, 0));
  DragCursor = LoadCursorA(instance, MAKEINTRESOURCEA(kDragCursor));

  CreateDialogParamA(instance, MAKEINTRESOURCEA(kMainDialogId), nullptr, MainDialogProc, kMainDialogId);
  if (!MainWindow) {
    // Without its main window the tool could never be closed: say so and end.
    MessageBoxA(nullptr, "The main window could not be created.", "Load Error", MB_ICONEXCLAMATION);
    ReleaseResources();
    return 0;
  }
  BuildMenus();
  if (Options.ShowInSystemTray) UpdateTrayIcon(1);
  MainWindowBuilt = TRUE;
  if (Options.ShowInSystemTray && Options.ShowFirstTimeMessage)
    DialogBoxParamA(instance, MAKEINTRESOURCEA(kWelcomeDialog), MainWindow, WelcomeDialogProc, 0);

  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    if (m.message == WM_KEYUP && m.wParam >= kFirstShortcutKey) {
      MainDialogProc(MainWindow, WM_KEYUP, m.wParam, m.lParam);
      continue;
    }
    if (!IsDialogMessageA(MainWindow, &m)) {
      TranslateMessage(&m);
      DispatchMessageA(&m);
    }
  }
  // What was never applied ends with the tool. A rotation is with its driver already, which would turn
  // the display at the next mode set anyone makes: it goes back to the one in effect.
  UndoPendingChanges();
  ReleaseResources();
  return 1;
}

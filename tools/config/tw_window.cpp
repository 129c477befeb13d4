// The main window: the frame of dialog 101 (preview, display selector, page tabs, button row), the tab
// table and page switching, the commands of the frame and of the menus, the closing path, the tray
// callback, the keyboard shortcuts, display changes and the backgrounds. One dialog procedure serves the
// frame and its pages; the init parameter (the template's id) tells them apart.
#include <cstdio>
#include <cstring>

#include "tilewain.h"

// Runs the frame window and its tab pages through one dialog procedure. MainDialogProc sorts the
// messages, Command handles the ids of the frame and menus, and other ids go on to PageCommand.
// BuildPages fills in the positions and windows of TabTable, which the page lookups then rely on.
// Edits gather in the pending modes of DisplayTable until OK or Apply calls ApplyChanges, while
// FullRefresh brings the pages, layout and tiles back in step. Closing passes through ClosingPath,
// which either hides the window behind the tray icon or posts the command that ends the message
// loop.
TAB_PAGE TabTable[kTabRows + 1] = {
    {0, nullptr, 106, "Settings"},        {0, nullptr, 108, "Position"},
    {0, nullptr, 112, "TV Out"},          {0, nullptr, 121, "Layout and Test"},
    {0, nullptr, 110, "Global Options"},  {0, nullptr, 0, nullptr},
};
// Zero-based position in the tab control, not a row of TabTable: the two differ once the TV row is
// left out. TabTable holds the position plus one, so that zero can mean "no tab".
int CurrentTab = 0;
OPENFILENAMEA LayoutFileDialog{};

namespace {

// Must stay the index of the row for dialog 112 in TabTable, since BuildPages skips the row by
// this number.
constexpr int kTvRow = 2;
constexpr WORD kAboutDialog = 113;
constexpr POINT kPageOrigin{2, 22};

// The owner, instance and starting directory set here serve every later use; LoadLayout and
// SaveLayout replace only the filter, title, flags, extension and file buffer.
void PrepareFileDialog(HWND window) {
  LayoutFileDialog = {};
  LayoutFileDialog.lStructSize = sizeof LayoutFileDialog;
  LayoutFileDialog.hwndOwner = window;
  LayoutFileDialog.hInstance = Instance;
  LayoutFileDialog.lpstrFilter = "Display Layout File (*.dlf)\0*.dlf\0";
  LayoutFileDialog.lpstrFile = LayoutPath;
  LayoutFileDialog.nMaxFile = MAX_PATH;
  LayoutFileDialog.lpstrInitialDir = DlfDirectory;
  LayoutFileDialog.lpstrTitle = "Open Display Layout";
  LayoutFileDialog.Flags = kOpenLayoutFlags;
}

// Works in two passes: the first inserts the tabs and numbers them, the second creates a page for
// each numbered row. Without TvPresent, rows 0, 1, 3 and 4 get positions 1, 2, 3 and 4, and row 2
// keeps 0 and a null window.
void BuildPages(HWND window) {
  HWND tabs = GetDlgItem(window, IDC_PAGE_TABS);
  if (!tabs) return;
  int next = 0;
  for (int row = 0; TabTable[row].DialogId != 0; ++row) {
    TabTable[row].Position = 0;
    TabTable[row].Window = nullptr;
    if (row == kTvRow && !Options.TvPresent) continue;
    TCITEMA item{};
    item.mask = TCIF_TEXT | TCIF_IMAGE;
    item.pszText = const_cast<LPSTR>(TabTable[row].Title);
    item.iImage = -1;
    SendMessageA(tabs, TCM_INSERTITEMA, next, reinterpret_cast<LPARAM>(&item));
    TabTable[row].Position = static_cast<uint32_t>(++next);
  }
  for (int row = 0; TabTable[row].DialogId != 0; ++row) {
    if (!TabTable[row].Position) continue;
    HWND page = CreateDialogParamA(Instance, MAKEINTRESOURCEA(TabTable[row].DialogId), tabs, MainDialogProc,
                                   TabTable[row].DialogId);
    TabTable[row].Window = page;
    if (!page) continue;  // the tab stays, showing nothing
    // The page is a child of the tab control, so the offset counts from that control's client area
    // and leaves room for the tab strip. SWP_NOSIZE keeps the size from the template; the two
    // zeros are ignored.
    SetWindowPos(page, nullptr, kPageOrigin.x, kPageOrigin.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ShowWindow(page, SW_HIDE);
  }
  // Selecting a tab by message raises no TCN_SELCHANGE, so SwitchPage does not run and the first
  // page is shown by hand below.
  SendMessageA(tabs, TCM_SETCURSEL, CurrentTab, 0);
  const int row = FindTabRow(CurrentTab + 1, TabTable);
  if (row >= 0 && TabTable[row].Window) ShowWindow(TabTable[row].Window, SW_SHOW);
}

void InitMainWindow(HWND window) {
  // Set before anything else, because code called from here on reaches the frame through this
  // global. BuildPages must likewise come before RefreshPages, which needs the pages to exist.
  MainWindow = window;
  if (Options.NoPreferences) EnableWindow(GetDlgItem(window, IDC_PAGE_TABS), FALSE);
  if (SmallIcon) SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(SmallIcon));
  PrepareFileDialog(window);
  BuildPages(window);
  FillDisplayCombo(window);
  CreateLayoutTiles(window);
  // With the tray option on, the window stays hidden until it is opened from the tray.
  if (!Options.ShowInSystemTray) ShowWindow(window, SW_SHOW);
  if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount)
    LastPosition = DisplayTable[SelectedDisplay].PendingMode.dmPosition;
  SetForegroundWindow(window);
  RefreshPages();
}

// Turns the tab position into a table row by way of FindTabRow. If the new position has no row,
// the old page stays visible and CurrentTab is unchanged.
void SwitchPage(HWND tabs) {
  const int position = static_cast<int>(SendMessageA(tabs, TCM_GETCURSEL, 0, 0));
  if (position < 0 || position == CurrentTab) return;
  const int oldRow = FindTabRow(CurrentTab + 1, TabTable);
  const int newRow = FindTabRow(position + 1, TabTable);
  if (newRow < 0) return;
  if (oldRow >= 0 && TabTable[oldRow].Window) ShowWindow(TabTable[oldRow].Window, SW_HIDE);
  CurrentTab = position;
  if (TabTable[newRow].Window) ShowWindow(TabTable[newRow].Window, SW_SHOW);
}

// A nonzero dmFields in the pending mode is the mark of something left to apply; RefreshDisplay
// clears it after reading the settings in effect. With reminders switched off the answer is false,
// so closing asks nothing.
bool HasUnappliedChanges() {
  if (!Options.ShowReminderMessages) return false;
  for (int i = 0; i < DisplayCount; ++i)
    if (AppliedAttached(DisplayTable[i]) && DisplayTable[i].PendingMode.dmFields != 0) return true;
  return false;
}

void ClosePatterns() {
  for (int i = 0; i < DisplayCount; ++i) ClosePattern(&DisplayTable[i]);
}

void IdentifyAttached() {
  for (int i = 0; i < DisplayCount; ++i)
    if (AppliedAttached(DisplayTable[i])) ShowIdentifyOverlay(&DisplayTable[i]);
}

// In tray mode Yes keeps the pending edits in memory and hides the window, No undoes them first,
// and Cancel leaves the window open. Without the tray icon, No keeps the program running, and
// otherwise the close command is posted.
void ClosingPath(HWND window, bool unapplied) {
  // Comes before the questions, so the TV settings are written even when the user then cancels.
  SaveTvSettings(IniPath);
  if (Options.ShowInSystemTray) {
    if (unapplied) {
      const int answer = MessageBoxA(
          window, "Your settings have changed and have not been applied, save these changes to apply later?",
          "Tilewain", MB_YESNOCANCEL | MB_ICONQUESTION);
      if (answer == IDCANCEL) return;
      if (answer == IDNO) {
        UndoPendingChanges();
        FullRefresh();
      }
    }
    ClosePatterns();
    ShowWindow(MainWindow, SW_HIDE);
    return;
  }
  if (unapplied && MessageBoxA(window, "Your settings have changed and have not been applied, close anyway?",
                               "Tilewain", MB_YESNO | MB_ICONQUESTION) == IDNO)
    return;
  PostMessageA(window, WM_COMMAND, IDM_TRAY_CLOSE, 0);
}

void OpenFromTray() {
  ShowWindow(MainWindow, SW_SHOW);
  SetForegroundWindow(MainWindow);
}

// Receives the commands of the frame, the pages and the menus alike, so `window` may be a page.
// The frame itself is therefore addressed as MainWindow where a control of the frame is needed.
BOOL Command(HWND window, WORD id, WORD code) {
  // OK and Apply are disabled while a restart is pending, where their command can still come posted (a
  // layout loaded with "Apply Display Layout after load"): nothing is applied until the program ends.
  if ((id == IDOK || id == IDC_APPLY) && !ApplyAllowed()) return TRUE;
  switch (id) {
    case IDOK:
      ApplyChanges(window, TRUE);
      WriteGlobalOptions(window);
      // Passes false because the changes have just gone through ApplyChanges, so there is no
      // question to ask.
      ClosingPath(window, false);
      return TRUE;
    case IDCANCEL: ClosingPath(window, HasUnappliedChanges()); return TRUE;
    case IDC_APPLY:
      ApplyChanges(window, TRUE);
      FullRefresh();
      WriteGlobalOptions(window);
      return TRUE;
    case IDC_DISPLAY_SELECTOR: {
      if (code != CBN_SELCHANGE) return TRUE;
      const LRESULT sel = SendDlgItemMessageA(MainWindow, IDC_DISPLAY_SELECTOR, CB_GETCURSEL, 0, 0);
      if (sel < 0 || sel >= DisplayCount) return TRUE;  // nothing selected: keep the selection
      // The row serves directly as a table index, which holds because FillDisplayCombo adds the
      // rows in table order.
      SelectedDisplay = static_cast<int>(sel);
      UpdateLayoutTiles();
      RefreshPages();
      // Read after RefreshPages, since that call may correct the pending mode.
      const DEVMODEA& m = DisplayTable[SelectedDisplay].PendingMode;
      LastPosition = m.dmPosition;
      LastSize = {static_cast<LONG>(m.dmPelsWidth), static_cast<LONG>(m.dmPelsHeight)};
      return TRUE;
    }
    case IDC_HELP: ShowHelpFile(window); return TRUE;
    case IDC_IDENTIFY: IdentifyAttached(); return TRUE;
    case IDM_IDENTIFY:
      if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount && AppliedAttached(DisplayTable[SelectedDisplay]))
        ShowIdentifyOverlay(&DisplayTable[SelectedDisplay]);
      return TRUE;
    case IDM_OPTIONS: DisplayOptionsCommand(window); return TRUE;
    case IDM_MULTISCREEN: MultiScreenCommand(window); return TRUE;
    case IDM_TRAY_ABOUT: DialogBoxParamA(Instance, MAKEINTRESOURCEA(kAboutDialog), window, AboutDialogProc, 0); return TRUE;
    case IDM_NON_STANDARD_MODES:
      DialogBoxParamA(Instance, MAKEINTRESOURCEA(139), window, NonStandardModesDialogProc, 0);
      return TRUE;
    case IDM_TRAY_OPEN: OpenFromTray(); return TRUE;
    case IDM_TRAY_CLOSE:
      // The icon is removed before the message loop ends; otherwise it could linger in the tray
      // until the mouse passes over it.
      UpdateTrayIcon(0);
      PostQuitMessage(0);
      return TRUE;
  }
  return PageCommand(window, id, code);
}

void Shortcut(WPARAM key) {
  // GetKeyState is negative while a key is down. Shift held down turns off all the shortcuts here.
  if (GetKeyState(VK_SHIFT) < 0) return;
  const bool control = GetKeyState(VK_CONTROL) < 0;
  if (control && key == 'Z') {
    UndoPendingChanges();
    FullRefresh();
  } else if (control && key == 'M') {
    RECT r{};
    // Puts the pointer at the middle of the window: with left 100 and right 900, x is 100 + 800 /
    // 2 = 500.
    if (GetWindowRect(MainWindow, &r)) SetCursorPos(r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2);
  } else if (key == VK_F1) {
    PostMessageA(MainWindow, WM_COMMAND, IDC_HELP, 0);
  } else if (key == VK_F6) {
    PostMessageA(MainWindow, WM_COMMAND, IDM_MULTISCREEN, 0);
  }
}

void TrayCallback(LPARAM mouse) {
  if (mouse == WM_LBUTTONDBLCLK) {
    OpenFromTray();
  } else if (mouse == WM_RBUTTONUP && TrayMenu) {
    // The owner has to be in the foreground before TrackPopupMenu, or the menu would not close
    // when the user clicks elsewhere.
    SetForegroundWindow(MainWindow);
    POINT p{};
    GetCursorPos(&p);
    TrackPopupMenu(TrayMenu, TPM_CENTERALIGN, p.x, p.y, 0, MainWindow, nullptr);
  }
}

bool ThemedBackground() { return ThemeBrush && IsThemeActive(); }

}  // namespace

void ShowHelpFile(HWND owner) {
  const HINSTANCE r = ShellExecuteA(owner, "open", HelpPath, nullptr, nullptr, SW_SHOWNORMAL);
  // ShellExecuteA reports success with a value above 32; 2 is its code for a file that was not
  // found.
  if (reinterpret_cast<INT_PTR>(r) == 2) MessageBoxA(owner, "Help file not available.", "Tilewain Help", MB_OK);
}

// Needs a table that ends in a row with DialogId 0. Callers pass a tab position plus one: with the
// TV tab left out, tab 2 is looked up as 3 and found in row 3. Passing 0 would match a row that
// has no tab.
int FindTabRow(uint32_t positionPlusOne, const TAB_PAGE* table) {
  for (int row = 0; table[row].DialogId != 0; ++row)
    if (table[row].Position == positionPlusOne) return row;
  return -1;
}

// Null means either that no row has this id or that the row's page was not created, so callers
// must be ready for it.
HWND GetTabPageWindow(WORD dialogId, const TAB_PAGE* table) {
  for (int row = 0; table[row].DialogId != 0; ++row)
    if (table[row].DialogId == dialogId) return table[row].Window;
  return nullptr;
}

void FillDisplayCombo(HWND window) {
  HWND combo = GetDlgItem(window, IDC_DISPLAY_SELECTOR);
  if (!combo) return;
  // Read before the list is emptied, which also loses the selection. If the new list is too short
  // for the old row, CB_SETCURSEL fails and the first row is chosen. Neither call raises
  // CBN_SELCHANGE, so SelectedDisplay is not changed here.
  LRESULT keep = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (keep < 0) keep = 0;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < DisplayCount; ++i) {
    const DISPLAY_ENTRY& d = DisplayTable[i];
    char row[320];
    std::snprintf(row, sizeof row, "%d. %s on %s", DisplayNumber(d), d.MonitorName, d.Device.DeviceString);
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row));
  }
  if (SendMessageA(combo, CB_SETCURSEL, keep, 0) == CB_ERR) SendMessageA(combo, CB_SETCURSEL, 0, 0);
}

// The enabled state of the Apply button is itself the flag, and there is no separate variable.
// Before the frame or its button exists, the answer is TRUE.
BOOL ApplyAllowed() {
  HWND apply = MainWindow ? GetDlgItem(MainWindow, IDC_APPLY) : nullptr;
  return !apply || IsWindowEnabled(apply);
}

void FullRefresh() {
  RefreshPages();  // may correct the pending mode to one the lists offer, which the pass then lays out
  LayoutPass();
}

// The order matters: positions are settled first, then the tiles are drawn from them, then the
// pages show the result.
void LayoutPass() {
  UpdateLayout(SelectedDisplay);
  UpdateLayoutTiles();
  // The pass may have moved the selected display: the pages show where it is now, so what is edited
  // there next starts from its place.
  RefreshPages();
}

INT_PTR MainDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      if (lp == kMainDialogId) InitMainWindow(h);
      else InitPage(h, static_cast<WORD>(lp));
      return TRUE;
    case WM_HSCROLL:
    case WM_VSCROLL: TvScroll(reinterpret_cast<HWND>(lp)); return TRUE;
    case WM_NOTIFY: {
      const NMHDR* n = reinterpret_cast<const NMHDR*>(lp);
      if (n && n->idFrom == IDC_PAGE_TABS && n->code == TCN_SELCHANGE) SwitchPage(n->hwndFrom);
      return TRUE;
    }
    case WM_COMMAND: return Command(h, LOWORD(wp), HIWORD(wp));
    case WM_KEYUP: Shortcut(wp); return TRUE;
    case WM_TRAYNOTIFY: TrayCallback(lp); return TRUE;
    case WM_DISPLAYCHANGE:
      // An apply changes display modes, and Windows broadcasts this message for those changes as
      // well, so the tables are not rebuilt in the middle of one.
      if (Options.ApplyInProgress) return TRUE;
      for (int i = 0; i < DisplayCount; ++i) {
        // The list is rebuilt first because RefreshDisplay may call PickDefaultMode, which chooses
        // from it. FALSE gives up the pending edits, and RefreshDisplay reads the settings in
        // effect again in any case.
        RebuildModeList(&DisplayTable[i], FALSE);
        RefreshDisplay(&DisplayTable[i]);
      }
      FullRefresh();
      return TRUE;
    case WM_SYNCPAINT:
      if (h != MainWindow) return FALSE;
      UpdateLayoutTiles();
      return TRUE;
    // A dialog procedure's return value only says whether the message was handled; the answer for
    // the sender must be stored in DWLP_MSGRESULT.
    case WM_USER: SetWindowLongPtrA(h, DWLP_MSGRESULT, ReceiveLayoutHandoff(h, wp, lp)); return TRUE;
    case WM_CTLCOLORDLG:
      // The WM_CTLCOLOR messages are an exception to that rule: the brush is returned directly,
      // and FALSE asks for the default colors. The frame keeps its default background, and only
      // pages take the theme brush.
      if (h == MainWindow || !ThemedBackground()) return FALSE;
      return reinterpret_cast<INT_PTR>(ThemeBrush);
    case WM_CTLCOLORSTATIC:
      // Tested before the theme, so the preview area is gray whether or not a theme is active.
      if (GetDlgCtrlID(reinterpret_cast<HWND>(lp)) == IDC_PREVIEW)
        return reinterpret_cast<INT_PTR>(GetStockObject(GRAY_BRUSH));
      if (!ThemedBackground()) return FALSE;
      return reinterpret_cast<INT_PTR>(ThemeBrush);
  }
  return FALSE;
}

// ---- the tray icon ----
namespace {
NOTIFYICONDATAA TrayIcon{};
}  // namespace

// The window and uID together identify the icon, so they are filled in for both cases: NIM_DELETE
// must name the same pair that NIM_ADD used.
void UpdateTrayIcon(int add) {
  // The record's size is the system's for this form (88 in the 32-bit layout).
  TrayIcon.cbSize = kNotifyIconDataSize;
  TrayIcon.hWnd = MainWindow;
  TrayIcon.uID = 1;
  if (!add) {
    Shell_NotifyIconA(NIM_DELETE, &TrayIcon);
    return;
  }
  TrayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  TrayIcon.uCallbackMessage = WM_TRAYNOTIFY;
  TrayIcon.hIcon = SmallIcon;
  std::snprintf(TrayIcon.szTip, sizeof TrayIcon.szTip, "%s", "Tilewain Multi-Monitor Configuration");
  Shell_NotifyIconA(NIM_ADD, &TrayIcon);
}

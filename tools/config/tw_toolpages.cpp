// The pages that act on the tool and the whole desktop: Global Options (the tool's own switches) and
// Layout and Test (a uniform grid, back to one screen, one mode for all, layout files, test patterns).
#include <cstdio>
#include <iterator>

#include "tilewain.h"

// Drives the controls of tab pages 110 and 121. InitToolPage puts them in their starting state,
// and ToolPageCommand offers each command first to the option boxes and then to its own buttons.
// An option box writes straight into the global Options and runs its side effect at once. The
// layout commands work on the display table and finish by refreshing the tiles and pages; they
// leave applying to the main window, which a loaded layout may ask for by a posted command. The
// test commands share SelectedPattern, an index into TestPatterns that follows the pattern list.
int SelectedPattern = 0;

namespace {

constexpr WORD kOptionsPage = 110, kLayoutTestPage = 121;
constexpr WORD kUniformArrayDialog = 115;
constexpr int IDC_LOAD_AT_STARTUP = 1065, IDC_SHOW_IN_TRAY = 1024, IDC_REMINDERS = 1066, IDC_GLOBAL = 1048;
constexpr int IDC_HIDE_BELOW_640 = 1037, IDC_SNAP = 1070, IDC_APPLY_AFTER_LOAD = 1060;
constexpr int IDC_UNIFORM_ARRAY = 1051, IDC_SINGLE_SCREEN = 1057, IDC_COPY_TO_ALL = 1038;
constexpr int IDC_LOAD_LAYOUT = 1040, IDC_SAVE_LAYOUT = 1039;
constexpr int IDC_PATTERN = 1032, IDC_ON_SELECTED = 1033, IDC_ON_ALL = 1034, IDC_START_TEST = 1035,
              IDC_END_TEST = 1036;
constexpr DWORD kSaveLayoutFlags = OFN_PATHMUSTEXIST | OFN_OVERWRITEPROMPT | OFN_LONGNAMES;

// Ties a check box to its switch through a pointer to member, so InitToolPage and OptionCommand
// both work from kOptionBoxes and a new plain switch needs only a new row there.
struct OPTION_BOX {
  int id;
  BOOL GLOBAL_OPTIONS::*option;
};
constexpr OPTION_BOX kOptionBoxes[] = {
    {IDC_LOAD_AT_STARTUP, &GLOBAL_OPTIONS::LoadAtStartup},
    {IDC_SHOW_IN_TRAY, &GLOBAL_OPTIONS::ShowInSystemTray},
    {IDC_REMINDERS, &GLOBAL_OPTIONS::ShowReminderMessages},
    {IDC_GLOBAL, &GLOBAL_OPTIONS::SaveSettingsAsGlobal},
    {IDC_HIDE_BELOW_640, &GLOBAL_OPTIONS::HideResBelow640},
    {IDC_SNAP, &GLOBAL_OPTIONS::SnapToEdge},
    {IDC_APPLY_AFTER_LOAD, &GLOBAL_OPTIONS::ApplyLayoutAfterLoad},
};

// Returns FALSE for an id that is not in kOptionBoxes, which is how ToolPageCommand knows to go on
// to its own switch.
BOOL OptionCommand(HWND page, int id) {
  const OPTION_BOX* box = nullptr;
  for (const OPTION_BOX& b : kOptionBoxes)
    if (b.id == id) box = &b;
  if (!box) return FALSE;
  // Stored before the switch below, because its cases read the new value from Options.
  Options.*(box->option) = IsDlgButtonChecked(page, id) == BST_CHECKED;
  switch (id) {
    case IDC_SHOW_IN_TRAY: UpdateTrayIcon(Options.ShowInSystemTray); break;
    case IDC_HIDE_BELOW_640:
      if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount)
        FillResolutionCombo(GetTabPageWindow(106, TabTable), 0, &DisplayTable[SelectedDisplay]);
      break;
    case IDC_GLOBAL: WriteAutostart(); break;
    case IDC_LOAD_AT_STARTUP:
      // A tool that starts with the system lives in the tray: the icon comes on first.
      if (Options.LoadAtStartup && !Options.ShowInSystemTray) {
        // CheckDlgButton changes the box without raising a click, so the click is sent as well.
        // SendMessageA returns only once the command has been handled, so that work is finished
        // before WriteAutostart runs.
        CheckDlgButton(page, IDC_SHOW_IN_TRAY, BST_CHECKED);
        SendMessageA(page, WM_COMMAND, MAKELONG(IDC_SHOW_IN_TRAY, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(page, IDC_SHOW_IN_TRAY)));
      }
      WriteAutostart();
      break;
  }
  return TRUE;
}

void Refuse(HWND page, const char* text) { MessageBoxA(page, text, "Tilewain", MB_OK | MB_ICONSTOP); }

// The dialog returns two numbers packed in one result: 0x00020003 gives 3 from the low word and 2
// from the high word. A result of -1, which DialogBoxParamA also gives when it cannot create the
// dialog, ends the command with nothing changed.
void UniformArray(HWND page) {
  const INT_PTR r = DialogBoxParamA(Instance, MAKEINTRESOURCEA(kUniformArrayDialog), MainWindow, UniformArrayDialogProc, 0);
  if (r == -1) return;
  if (ArrangeUniformArray(LOWORD(r), HIWORD(r))) {
    FullRefresh();
    return;
  }
  Refuse(page, "Not all displays are capable of the same settings.\nChoose a different setting.");
}

// Clears the attached bit in Device.StateFlags only. AppliedStateFlags keeps what the system last
// reported, so the two differ until the change is applied or the display is read again.
void SingleScreen() {
  // Posted rather than sent, so it waits in the message queue while the loop below detaches the
  // other displays.
  PostMessageA(MainWindow, WM_COMMAND, MAKELONG(IDM_PRIMARY, BN_CLICKED), 0);
  for (int i = 0; i < DisplayCount; ++i)
    if (i != SelectedDisplay) DisplayTable[i].Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  UpdateLayoutTiles();
  RefreshPages();
}

// Two paths lead to the refusal: the check fails and nothing is copied, or the check passes but
// the copy itself returns FALSE.
void CopyToAll(HWND page) {
  if (SelectedDisplay < 0 || SelectedDisplay >= DisplayCount) return;
  if (CheckDisplaysSupportMode(SelectedDisplay, kRuleAll)) {
    const BOOL copied = CopyModeToDisplays(SelectedDisplay, kRuleAll);
    // A display whose driver refused the turn kept its own settings, the others took the mode: the
    // windows show them before the refusal is said.
    FullRefresh();
    if (copied) return;
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "Not all displays are capable of running at display %d's settings.\nChoose a different setting.",
                DisplayNumber(DisplayTable[SelectedDisplay]));
  Refuse(page, text);
}

// What a refused layout file is told (LoadLayoutFile refuses only these; an unknown attachment leaves its
// display as it is and refuses nothing).
constexpr char kLayoutRefused[] =
    "This layout file cannot be loaded: it describes more displays than this computer has, or it leaves no "
    "display attached or none as the primary.\nThe settings are unchanged.";

void LoadLayout(HWND page) {
  // SaveLayout uses the same structure with its own filter, title, flags and extension, so each of
  // these fields is set again here. The filter is a list of null-ended pairs, and the literal's
  // own terminator supplies the second null that closes the list.
  LayoutFileDialog.lpstrFilter = "Display Layout File (*.dlf)\0*.dlf\0All files (*.*)\0*.*\0";
  LayoutFileDialog.lpstrTitle = "Open Display Layout";
  LayoutFileDialog.Flags = kOpenLayoutFlags;
  LayoutFileDialog.lpstrDefExt = nullptr;
  LayoutFileDialog.lpstrFile = LayoutPath;
  LayoutFileDialog.nMaxFile = MAX_PATH;
  if (!GetOpenFileNameA(&LayoutFileDialog)) return;
  if (!LoadLayoutFile(LayoutPath)) {
    Refuse(page, kLayoutRefused);
    return;
  }
  FullRefresh();
  // The posted command reaches the main window's Command after this handler, and is dropped there
  // if Apply is disabled at that moment.
  if (Options.ApplyLayoutAfterLoad)
    PostMessageA(MainWindow, WM_COMMAND, MAKELONG(IDC_APPLY, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(MainWindow, IDC_APPLY)));
}

// The save dialog may name a file that does not exist yet: it asks before overwriting one that does.
void SaveLayout() {
  // The dialog takes its proposed name from this buffer, so clearing it keeps the last loaded path
  // from being offered as the save name.
  LayoutPath[0] = 0;
  LayoutFileDialog.lpstrFilter = "Display Layout (*.dlf)\0*.dlf\0";
  LayoutFileDialog.lpstrTitle = "Save Display Layout";
  LayoutFileDialog.Flags = kSaveLayoutFlags;
  // Added by the dialog when the typed name has no extension: "wall" becomes "wall.DLF".
  LayoutFileDialog.lpstrDefExt = "DLF";
  LayoutFileDialog.lpstrFile = LayoutPath;
  LayoutFileDialog.nMaxFile = MAX_PATH;
  if (GetSaveFileNameA(&LayoutFileDialog)) SaveLayoutFile(LayoutPath);
}

// The choice lives in the page's radio button and not in a variable. If the page does not exist
// the answer is false, and the callers fall back to the selected display.
bool OnAllDisplays() {
  HWND page = GetTabPageWindow(kLayoutTestPage, TabTable);
  return page && IsDlgButtonChecked(page, IDC_ON_ALL) == BST_CHECKED;
}

void StartTest() {
  if (OnAllDisplays()) {
    for (int i = 0; i < DisplayCount; ++i)
      if (AppliedAttached(DisplayTable[i])) ShowTestPattern(&DisplayTable[i], SelectedPattern);
  } else if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount) {
    ShowTestPattern(&DisplayTable[SelectedDisplay], SelectedPattern);
  }
}

// Reads the radio button afresh, so the choice at this moment counts and not the one made at the
// start. Unlike StartTest it does not ask whether a display is attached, so a display detached in
// the meantime is covered too.
void EndTest() {
  if (OnAllDisplays()) {
    for (int i = 0; i < DisplayCount; ++i) ClosePattern(&DisplayTable[i]);
  } else if (SelectedDisplay >= 0 && SelectedDisplay < DisplayCount) {
    ClosePattern(&DisplayTable[SelectedDisplay]);
  }
}

}  // namespace

void InitToolPage(HWND page, WORD id) {
  if (id == kOptionsPage) {
    for (const OPTION_BOX& b : kOptionBoxes)
      CheckDlgButton(page, b.id, Options.*(b.option) ? BST_CHECKED : BST_UNCHECKED);
  } else if (id == kLayoutTestPage) {
    // Rows are added in the order of TestPatterns, because ToolPageCommand uses the row number
    // directly as the index.
    for (int n = 0; n < kTestPatternCount; ++n)
      SendDlgItemMessageA(page, IDC_PATTERN, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(TestPatterns[n].Name));
    SendDlgItemMessageA(page, IDC_PATTERN, CB_SETCURSEL, 0, 0);
    // CB_SETCURSEL raises no CBN_SELCHANGE, so the variable has to be matched to row 0 by hand.
    SelectedPattern = 0;
    CheckDlgButton(page, IDC_ON_SELECTED, BST_CHECKED);
  }
}

BOOL ToolPageCommand(HWND page, int id, WORD code) {
  if (OptionCommand(page, id)) return TRUE;
  switch (id) {
    case IDC_UNIFORM_ARRAY: UniformArray(page); return TRUE;
    case IDC_SINGLE_SCREEN: SingleScreen(); return TRUE;
    case IDC_COPY_TO_ALL: CopyToAll(page); return TRUE;
    case IDC_LOAD_LAYOUT: LoadLayout(page); return TRUE;
    case IDC_SAVE_LAYOUT: SaveLayout(); return TRUE;
    case IDC_PATTERN: {
      // The list's other notifications, such as opening or losing focus, are taken as handled
      // without touching the pattern.
      if (code != CBN_SELCHANGE) return TRUE;
      const LRESULT row = SendDlgItemMessageA(page, IDC_PATTERN, CB_GETCURSEL, 0, 0);
      // With nothing selected the row is CB_ERR (-1), and the previous pattern stays.
      if (row >= 0 && row < kTestPatternCount) SelectedPattern = static_cast<int>(row);
      return TRUE;
    }
    case IDC_START_TEST: StartTest(); return TRUE;
    case IDC_END_TEST: EndTest(); return TRUE;
  }
  return FALSE;
}

// The tool's modal dialogs: the list of every mode, the uniform array, the driver's options, the adapter's
// MultiScreen record (and what follows its confirmation), About and the welcome; and the operations that
// copy one display's mode to others and lay a uniform grid of displays out.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tilewain.h"

// Outlives the dialog: the radio buttons write it as an offset from IDC_RULE_ALL, the next opening
// ticks that button again, and ArrangeUniformArray reads it once the dialog has closed. Readers
// mask it with 3, so it stays within the four rules whatever it holds.
int UniformArrayRule = kRuleAll;
// A count taken by CountAttachedDisplays when the uniform array dialog opens. It does not follow
// later changes of attachment, so it has to be counted again before RuleLimit is relied on.
int AttachedCount = 0;

namespace {

constexpr int IDC_MODE_LIST = 1026;
constexpr int IDC_ARRAY_WIDTH_EDIT = 1052, IDC_ARRAY_HEIGHT_EDIT = 1054;
constexpr int IDC_ARRAY_WIDTH_ARROWS = 1053, IDC_ARRAY_HEIGHT_ARROWS = 1055;
constexpr int IDC_RULE_ALL = 1061, IDC_RULE_EVEN = 1064;
constexpr int IDC_SIZE_LINE = 1058;
// UDM_SETRANGE takes the upper limit in the low word and the lower limit in the high word, hence
// 100 before 1.
constexpr UINT kUpDownOneToHundred = MAKELONG(100, 1);
constexpr DWORD kCopiedBits = kModeBits;  // depth, size, frequency and position

bool ValidDisplay(int p) { return p >= 0 && p < DisplayCount; }

// Table positions counted from 1: the first, third, fifth entry are odd.
bool ChosenByRule(int p, int rule) {
  // Positions count from 0 here, so index 0 is the first entry and therefore odd, and index 1 is
  // even. A rule without a case of its own chooses every display.
  switch (rule) {
    case kRuleAttached: return PendingAttached(DisplayTable[p]);
    case kRuleOdd: return p % 2 == 0;
    case kRuleEven: return p % 2 == 1;
  }
  return true;
}

// The list dialog parses this text back with the same format on OK, so the two format strings must
// be changed together.
void ModeRow(const DEVMODEA& e, char* text, std::size_t size) {
  std::snprintf(text, size, "%dx%d, %d bit at %dHz", static_cast<int>(e.dmPelsWidth), static_cast<int>(e.dmPelsHeight),
                static_cast<int>(e.dmBitsPerPel), static_cast<int>(e.dmDisplayFrequency));
}

// Compares size, depth and frequency alone; position, rotation and the dmFields bits play no part.
bool SameMode(const DEVMODEA& a, const DEVMODEA& b) {
  return a.dmPelsWidth == b.dmPelsWidth && a.dmPelsHeight == b.dmPelsHeight && a.dmBitsPerPel == b.dmBitsPerPel &&
         a.dmDisplayFrequency == b.dmDisplayFrequency;
}

// A number in an edit, unsigned; what does not read counts as 0.
UINT EditNumber(HWND dialog, int id) {
  BOOL read = FALSE;
  // Reading unsigned makes text with a minus sign fail, so it becomes 0 here like an empty field
  // does.
  const UINT v = GetDlgItemInt(dialog, id, &read, FALSE);
  return read ? v : 0;
}

// The largest number of cells a uniform array may have under a rule. With 5 displays the odd rule
// gives (5 + 1) / 2 = 3 and the even rule 5 / 2 = 2, matching the positions ChosenByRule accepts.
int RuleLimit(int rule) {
  switch (rule) {
    case kRuleAttached: return AttachedCount;
    case kRuleOdd: return (DisplayCount + 1) / 2;
    case kRuleEven: return DisplayCount / 2;
  }
  return DisplayCount;
}

}  // namespace

// Smallest size the mode list shows when small modes are hidden. A quarter turn swaps the sides
// and takes precedence over an array. For an array, 640x480 is multiplied by the grid, less the
// overlap at each inner seam: 2 columns with an overlap of 40 give 640 * 2 - 1 * 40 = 1240. The
// sum runs in 64 bits and is clamped, so a large overlap ends at 0 instead of wrapping.
void ResolutionMinimum(const DISPLAY_ENTRY& d, uint32_t* width, uint32_t* height) {
  int64_t w = 640, h = 480;
  if (d.PendingRotation == 1 || d.PendingRotation == 3) {
    w = 480, h = 640;
  } else if (d.ArrayConfig && (d.ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN)) {
    const int64_t c = ArrayColumns(*d.ArrayConfig), r = ArrayRows(*d.ArrayConfig);
    w = 640 * c - (c - 1) * d.ArrayConfig->lOverlapX;
    h = 480 * r - (r - 1) * d.ArrayConfig->lOverlapY;
  }
  *width = static_cast<uint32_t>(std::clamp<int64_t>(w, 0, UINT32_MAX));
  *height = static_cast<uint32_t>(std::clamp<int64_t>(h, 0, UINT32_MAX));
}

// ---- "List All Modes" ----

INT_PTR ListAllModesDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  // The reference taken below needs a valid index. Without a selected display the dialog closes at
  // once with -1, the same answer as Cancel.
  if (!ValidDisplay(SelectedDisplay)) {
    if (msg == WM_INITDIALOG) EndDialog(h, -1);
    return msg == WM_INITDIALOG;
  }
  const DISPLAY_ENTRY& d = DisplayTable[SelectedDisplay];
  if (msg == WM_INITDIALOG) {
    uint32_t minW = 0, minH = 0;
    ResolutionMinimum(d, &minW, &minH);
    // These count rows of the list box, not entries of ModeList: hidden modes get no row, so the
    // two numberings drift apart after the first one left out.
    int selected = -1, rows = 0;
    for (int i = 0; i < d.ModeCount; ++i) {
      const DEVMODEA& e = d.ModeList[i];
      // A mode is hidden when either side is too small, not just when both are.
      if (Options.HideResBelow640 && (e.dmPelsWidth < minW || e.dmPelsHeight < minH)) continue;
      char text[80];
      ModeRow(e, text, sizeof text);
      SendDlgItemMessageA(h, IDC_MODE_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
      if (SameMode(e, d.PendingMode) && selected < 0) selected = rows;
      ++rows;
    }
    // When the pending mode is hidden or not in the list, the first row is selected instead.
    SendDlgItemMessageA(h, IDC_MODE_LIST, LB_SETCURSEL, std::max(selected, 0), 0);
    return TRUE;
  }
  if (msg != WM_COMMAND) return FALSE;
  if (LOWORD(wp) == IDCANCEL) {
    EndDialog(h, -1);
    return TRUE;
  }
  if (LOWORD(wp) != IDOK) return FALSE;
  // The dialog's result is an index into ModeList, or -1 for no choice. It stays -1 when no row is
  // selected or the text does not parse.
  INT_PTR result = -1;
  const LRESULT row = SendDlgItemMessageA(h, IDC_MODE_LIST, LB_GETCURSEL, 0, 0);
  char text[128] = {};
  int w = 0, ht = 0, bits = 0, hz = 0;
  // LB_GETTEXT takes no buffer size, so the length is asked first. An LB_ERR from the length
  // query, being -1, passes that test, but LB_GETTEXT then fails and the row is dropped.
  if (row >= 0 && SendDlgItemMessageA(h, IDC_MODE_LIST, LB_GETTEXTLEN, row, 0) < static_cast<LRESULT>(sizeof text) &&
      SendDlgItemMessageA(h, IDC_MODE_LIST, LB_GETTEXT, row, reinterpret_cast<LPARAM>(text)) >= 0 &&
      std::sscanf(text, "%dx%d, %d bit at %dHz", &w, &ht, &bits, &hz) == 4) {
    // The row number cannot serve as the index because of the hidden modes: with entries 0 and 1
    // hidden, row 0 is entry 2. The mode is looked up by its four values, and among duplicates the
    // first entry wins.
    for (int i = 0; i < d.ModeCount && result < 0; ++i) {
      const DEVMODEA& e = d.ModeList[i];
      if (e.dmPelsWidth == static_cast<DWORD>(w) && e.dmPelsHeight == static_cast<DWORD>(ht) &&
          e.dmBitsPerPel == static_cast<DWORD>(bits) && e.dmDisplayFrequency == static_cast<DWORD>(hz))
        result = i;
    }
  }
  EndDialog(h, result);
  return TRUE;
}

// ---- "Configure Uniform Array" ----

void CountAttachedDisplays() {
  AttachedCount = 0;
  for (int i = 0; i < DisplayCount; ++i)
    if (PendingAttached(DisplayTable[i])) ++AttachedCount;
}

// Asks for a grid whose cell count fits the chosen rule. On OK it returns both sizes packed into
// one number, on Cancel -1; laying the displays out is left to ArrangeUniformArray.
INT_PTR UniformArrayDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  switch (msg) {
    case WM_INITDIALOG:
      CheckRadioButton(h, IDC_RULE_ALL, IDC_RULE_EVEN, IDC_RULE_ALL + (UniformArrayRule & 3));
      // Must come before the edits are filled: setting their text raises EN_CHANGE at once, and
      // that handler may read AttachedCount through RuleLimit.
      CountAttachedDisplays();
      SetDlgItemTextA(h, IDC_ARRAY_WIDTH_EDIT, "1");
      SetDlgItemTextA(h, IDC_ARRAY_HEIGHT_EDIT, "1");
      SendDlgItemMessageA(h, IDC_ARRAY_WIDTH_ARROWS, UDM_SETRANGE, 0, kUpDownOneToHundred);
      SendDlgItemMessageA(h, IDC_ARRAY_HEIGHT_ARROWS, UDM_SETRANGE, 0, kUpDownOneToHundred);
      return TRUE;
    case WM_COMMAND: break;
    default: return FALSE;
  }
  const int id = LOWORD(wp);
  if ((id == IDC_ARRAY_WIDTH_EDIT || id == IDC_ARRAY_HEIGHT_EDIT) && HIWORD(wp) == EN_CHANGE) {
    uint64_t w = EditNumber(h, IDC_ARRAY_WIDTH_EDIT), ht = EditNumber(h, IDC_ARRAY_HEIGHT_EDIT);
    const uint64_t limit = static_cast<uint64_t>(std::max(0, RuleLimit(UniformArrayRule & 3)));
    // The limit is at least 0, so a product above it means both sizes are nonzero and neither
    // division below can divide by zero. With a limit of 5 and a height of 2, typing a width of 3
    // gives 6 > 5, and the width becomes 5 / 2 = 2.
    if (w * ht > limit) {
      // The field that changed gives way (writing it back runs this again, now within the limit).
      if (id == IDC_ARRAY_WIDTH_EDIT) {
        w = limit / ht;
        SetDlgItemInt(h, IDC_ARRAY_WIDTH_EDIT, static_cast<UINT>(w), FALSE);
      } else {
        ht = limit / w;
        SetDlgItemInt(h, IDC_ARRAY_HEIGHT_EDIT, static_cast<UINT>(ht), FALSE);
      }
    }
    char line[64];
    std::snprintf(line, sizeof line, "New array size = %ux%u", static_cast<unsigned>(w), static_cast<unsigned>(ht));
    SetDlgItemTextA(h, IDC_SIZE_LINE, line);
    return TRUE;
  }
  if (id >= IDC_RULE_ALL && id <= IDC_RULE_EVEN) {
    UniformArrayRule = id - IDC_RULE_ALL;
    // A new rule may lower the limit. A change of the larger side is simulated, so that side is
    // the one to shrink: 4x1 under a new limit of 2 becomes 2x1. Equal sides shrink the height.
    const int larger = EditNumber(h, IDC_ARRAY_WIDTH_EDIT) > EditNumber(h, IDC_ARRAY_HEIGHT_EDIT)
                           ? IDC_ARRAY_WIDTH_EDIT
                           : IDC_ARRAY_HEIGHT_EDIT;
    PostMessageA(h, WM_COMMAND, MAKELONG(larger, EN_CHANGE), reinterpret_cast<LPARAM>(GetDlgItem(h, larger)));
    return TRUE;
  }
  if (id == IDOK) {
    // Each size fits its half of the answer.
    const UINT w = std::min<UINT>(EditNumber(h, IDC_ARRAY_WIDTH_EDIT), 0xFFFF);
    // The height stays below 0x8000 so that the packed answer is not negative even where INT_PTR
    // has 32 bits, and so cannot be mistaken for the -1 of Cancel.
    const UINT ht = std::min<UINT>(EditNumber(h, IDC_ARRAY_HEIGHT_EDIT), 0x7FFF);
    // Width in the low 16 bits, height above them: 3 wide and 2 high give 2 * 65536 + 3 = 131075.
    EndDialog(h, static_cast<INT_PTR>(ht) * 65536 + w);
    return TRUE;
  }
  if (id == IDCANCEL) {
    EndDialog(h, -1);
    return TRUE;
  }
  return FALSE;
}

// Tells whether the displays a rule chooses can take the source's pending mode and rotation. It
// changes nothing, so ArrangeUniformArray can ask before it touches the selection or any pending
// state. The source itself is not tested.
BOOL CheckDisplaysSupportMode(int source, int rule) {
  if (!ValidDisplay(source)) return FALSE;
  const DISPLAY_ENTRY& s = DisplayTable[source];
  for (int i = 0; i < DisplayCount; ++i) {
    if (i == source || !ChosenByRule(i, rule)) continue;
    const DISPLAY_ENTRY& d = DisplayTable[i];
    // A turned source needs displays that can turn; an unturned one asks nothing of DF_ROTATE.
    if (s.PendingRotation != 0 && !(d.Flags & DF_ROTATE)) return FALSE;
    // Such a display passes without a lookup, so TRUE is no promise that its driver will accept
    // the turn; CopyModeToDisplays handles a refusal.
    if (d.RotationInEffect != s.PendingRotation) continue;  // its list was built for another orientation
    bool offered = false;
    for (int k = 0; k < d.ModeCount && !offered; ++k) offered = SameMode(d.ModeList[k], s.PendingMode);
    if (!offered) return FALSE;
  }
  return TRUE;
}

// Gives the source's pending depth, size, frequency and rotation to the other displays the rule
// covers, and attaches them. The attached rule leaves unattached displays as they are, while the
// odd and even rules take the displays they do not choose off the desktop. Only pending state
// changes here, apart from what TurnDisplay does with the driver. FALSE means an invalid or
// unattached source, or at least one refused turn; the other displays are still done.
BOOL CopyModeToDisplays(int source, int rule) {
  if (!ValidDisplay(source) || !PendingAttached(DisplayTable[source])) return FALSE;
  const DISPLAY_ENTRY& s = DisplayTable[source];
  BOOL all = TRUE;
  for (int i = 0; i < DisplayCount; ++i) {
    if (i == source) continue;
    DISPLAY_ENTRY& d = DisplayTable[i];
    if (rule == kRuleAttached && !PendingAttached(d)) continue;
    if ((rule == kRuleOdd || rule == kRuleEven) && !ChosenByRule(i, rule)) {
      d.Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
      continue;
    }
    // Saved before the copy, since a refused turn has to bring back the depth and frequency as
    // well as the size.
    const DEVMODEA own = d.PendingMode;
    const uint32_t ownRotation = d.PendingRotation;
    d.PendingMode.dmBitsPerPel = s.PendingMode.dmBitsPerPel;
    d.PendingMode.dmPelsWidth = s.PendingMode.dmPelsWidth;
    d.PendingMode.dmPelsHeight = s.PendingMode.dmPelsHeight;
    d.PendingMode.dmDisplayFrequency = s.PendingMode.dmDisplayFrequency;
    if ((d.Flags & DF_ROTATE) && d.PendingRotation != s.PendingRotation &&
        !TurnDisplay(&d, s.PendingRotation, FALSE, TRUE)) {
      // The driver refused the source's turn: this display cannot run its settings. It keeps its own
      // mode and attachment, in the orientation the refusal left pending (the one in effect, with its
      // size, when its own pending turn was another).
      const DWORD width = d.PendingMode.dmPelsWidth, height = d.PendingMode.dmPelsHeight;
      // This also overwrites the size TurnDisplay left behind, which is why width and height were
      // read out first. They go back in only when the pending rotation is no longer the display's
      // own, so that size and orientation keep matching.
      d.PendingMode = own;
      if (d.PendingRotation != ownRotation) {
        d.PendingMode.dmPelsWidth = width;
        d.PendingMode.dmPelsHeight = height;
      }
      all = FALSE;
      continue;
    }
    // The position bit is set too, although no position was copied: the display keeps the one it
    // had until a layout step moves it.
    d.PendingMode.dmFields |= kCopiedBits;
    d.Device.StateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  }
  return all;
}

// Lays the displays out as a grid of equal cells, row by row in table order. It picks the first
// display the rule allows, makes it selected and primary through the main window, copies its mode
// to the rest and then assigns positions. The checks that can refuse come first, so a FALSE leaves
// the displays unchanged.
BOOL ArrangeUniformArray(UINT width, UINT height) {
  // Multiplied in 64 bits, so that two large sizes cannot wrap to a small product and pass the
  // test below.
  const uint64_t cells = uint64_t{width} * height;
  if (cells == 0 || cells > static_cast<uint64_t>(DisplayCount)) return FALSE;
  const int rule = UniformArrayRule & 3;
  int first = 0;
  if (rule == kRuleAttached) {
    first = -1;
    for (int i = 0; i < DisplayCount && first < 0; ++i)
      if (PendingAttached(DisplayTable[i])) first = i;
    if (first < 0) return FALSE;
  } else if (rule == kRuleEven) {
    if (DisplayCount < 2) return FALSE;
    first = 1;
  }
  if (!CheckDisplaysSupportMode(first, rule)) return FALSE;
  HWND selector = GetDlgItem(MainWindow, IDC_DISPLAY_SELECTOR);
  // CB_SETCURSEL sends no CBN_SELCHANGE of its own, so the notification is sent by hand.
  // SendMessageA returns after the handler has run, so the selection is dealt with before the
  // primary command, and both before PrimaryDisplay is read.
  SendMessageA(selector, CB_SETCURSEL, first, 0);
  SendMessageA(MainWindow, WM_COMMAND, MAKELONG(IDC_DISPLAY_SELECTOR, CBN_SELCHANGE), reinterpret_cast<LPARAM>(selector));
  SendMessageA(MainWindow, WM_COMMAND, MAKELONG(IDM_PRIMARY, BN_CLICKED), 0);
  CopyModeToDisplays(PrimaryDisplay, rule);
  const DEVMODEA& cell = DisplayTable[PrimaryDisplay].PendingMode;
  // The cell size is copied out once and all positions are multiples of it: with 1024x768 cells,
  // row 1, column 1 starts at (1024, 768).
  const int64_t cw = cell.dmPelsWidth, ch = cell.dmPelsHeight;
  int cursor = 0;
  for (UINT r = 0; r < height; ++r) {
    for (UINT c = 0; c < width; ++c) {
      while (cursor < DisplayCount && !PendingAttached(DisplayTable[cursor])) ++cursor;
      // Fewer attached displays than cells simply leave the last cells empty. The break ends one
      // row, and the rows after it end the same way.
      if (cursor >= DisplayCount) break;
      DEVMODEA& m = DisplayTable[cursor].PendingMode;
      m.dmPosition = {static_cast<LONG>(c * cw), static_cast<LONG>(r * ch)};
      m.dmFields |= DM_POSITION;
      ++cursor;
    }
  }
  // The cursor stands just after the last display placed, so attached displays beyond the grid
  // leave the desktop and cannot overlap it with their old positions.
  for (; cursor < DisplayCount; ++cursor) DisplayTable[cursor].Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
  return TRUE;
}

// ---- "Display Options": the driver's rule values ----

namespace {

// Ties a check box to its bit in the display's Flags. Filling the dialog and reading it back both
// walk the same table, so a new rule needs its row here and a control with that id.
struct RULE_BOX {
  int id;
  uint32_t bit;
};
constexpr RULE_BOX kRuleBoxes[] = {
    {1084, DF_RULE_DRIVER_PRUNING}, {1088, DF_RULE_OS_PRUNING},      {1085, DF_RULE_CRT_1600},
    {1087, DF_RULE_LARGE_DESKTOP},  {1092, DF_RULE_THEATER},         {1093, DF_RULE_CRT_ALL_MODES},
    {1106, DF_RULE_LAST_SCHEME},    {1107, DF_RULE_NO_REDUCED_TMDS}, {1108, DF_RULE_FORCE_CRT1},
    {1109, DF_RULE_FORCE_CRT2},
};
static_assert(std::size(kRuleBoxes) == 10);
constexpr int IDC_LAST_SCHEME = 1106;

}  // namespace

// The boxes mirror the bits in Flags and are taken over on OK alone. IDYES tells
// DisplayOptionsCommand to write the rules; Cancel, or no valid selection, answers IDNO.
INT_PTR DisplayOptionsDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (!ValidDisplay(SelectedDisplay)) {
    if (msg == WM_INITDIALOG) EndDialog(h, IDNO);
    return msg == WM_INITDIALOG;
  }
  DISPLAY_ENTRY& d = DisplayTable[SelectedDisplay];
  if (msg == WM_INITDIALOG) {
    if (Options.NoPreferences) EnableWindow(GetDlgItem(h, IDOK), FALSE);
    for (const RULE_BOX& b : kRuleBoxes) CheckDlgButton(h, b.id, (d.Flags & b.bit) ? BST_CHECKED : BST_UNCHECKED);
    return TRUE;
  }
  if (msg != WM_COMMAND) return FALSE;
  switch (LOWORD(wp)) {
    // This box is also in kRuleBoxes, so its bit still waits for OK. Ticking and unticking it both
    // reach the code below.
    case IDC_LAST_SCHEME:
      // The remembered display scheme goes at once, whether the dialog is confirmed or not.
      if (HIWORD(wp) == BN_CLICKED) {
        SetDeviceKeyValue(SelectedDisplay, "DalObjectData0", nullptr, 0);
        SetDeviceKeyValue(SelectedDisplay, "DalObjectData1", nullptr, 0);
      }
      return TRUE;
    case IDOK:
      for (const RULE_BOX& b : kRuleBoxes) {
        if (IsDlgButtonChecked(h, b.id) == BST_CHECKED) d.Flags |= b.bit;
        else d.Flags &= ~b.bit;
      }
      EndDialog(h, IDYES);
      return TRUE;
    case IDCANCEL: EndDialog(h, IDNO); return TRUE;
  }
  return FALSE;
}

// The rules are read from the driver just before the dialog, so the boxes start from its present
// values. Without a device context the dialog still opens, showing the bits already held in Flags.
void DisplayOptionsCommand(HWND window) {
  if (!ValidDisplay(SelectedDisplay)) return;
  DISPLAY_ENTRY& d = DisplayTable[SelectedDisplay];
  HDC dc = OpenDisplayDC(&d);
  if (dc) ReadDriverRules(&d, dc);
  if (DialogBoxParamA(Instance, MAKEINTRESOURCEA(132), window, DisplayOptionsDialogProc, 0) == IDYES)
    WriteDriverRules(&d);
  if (dc) DeleteDC(dc);
}

// ---- "MultiScreen Properties" ----

namespace {

constexpr int IDC_MULTISCREEN = 1094, IDC_AVAILABLE = 1000, IDC_ALLOCATED = 1001, IDC_ALLOCATE = 1002,
              IDC_RELEASE = 1003, IDC_COLUMNS = 1005, IDC_ROWS = 1006, IDC_COLUMN_ARROWS = 1007,
              IDC_ROW_ARROWS = 1008, IDC_OVERLAP_X = 1009, IDC_OVERLAP_Y = 1010, IDC_OVERLAP_X_ARROWS = 1012,
              IDC_OVERLAP_Y_ARROWS = 1013, IDC_ARRAY_LABEL = 1058;
// Set while code writes the column and row edits. SetDlgItemInt raises EN_CHANGE before it
// returns, and without this flag ArraySizeChanged would call itself or judge a half-filled pair.
bool SizeChangeRunning = false;

// The lists hold display numbers as text and nothing else; ListedDisplay turns that text back into
// a table position.
void AddNumber(HWND h, int list, int displayNumber) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", displayNumber);
  SendDlgItemMessageA(h, list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

// The display a list item names (its display number), or -1.
int ListedDisplay(HWND h, int list, int item) {
  char text[16] = {};
  // A failed length query gives -1 and passes, but then the text stays empty, does not parse, and
  // the answer is -1 all the same.
  if (SendDlgItemMessageA(h, list, LB_GETTEXTLEN, item, 0) >= static_cast<LRESULT>(sizeof text)) return -1;
  SendDlgItemMessageA(h, list, LB_GETTEXT, item, reinterpret_cast<LPARAM>(text));
  int number = 0;
  if (std::sscanf(text, "%d", &number) != 1) return -1;
  for (int i = 0; i < DisplayCount; ++i)
    if (DisplayNumber(DisplayTable[i]) == number) return i;
  return -1;
}

// Checks both sizes against the allocated count, rows first, so rows give way first: 2x2 with 2
// displays left becomes 2 / 2 = 1 row and keeps its 2 columns. Posted rather than sent, so the
// check runs after the current handler has finished with the lists.
void PostSizeChanges(HWND h) {
  for (int id : {IDC_ROWS, IDC_COLUMNS})
    PostMessageA(h, WM_COMMAND, MAKELONG(id, EN_CHANGE), reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
}

// Moves the selected items of one list to the end of the other, in their order; the allocated list takes
// no more than an array map holds.
void MoveSelected(HWND h, int from, int to) {
  const int count = static_cast<int>(SendDlgItemMessageA(h, from, LB_GETCOUNT, 0, 0));
  int room = to == IDC_ALLOCATED ? static_cast<int>(kArrayMapEntries) -
                                       static_cast<int>(SendDlgItemMessageA(h, to, LB_GETCOUNT, 0, 0))
                                 : kMaxDisplays;
  bool left = false;
  // The index advances only past items that stay. Deleting one moves the next item into its place,
  // so stepping on after a move would skip that item.
  for (int item = 0; item < count;) {
    if (SendDlgItemMessageA(h, from, LB_GETSEL, item, 0) <= 0) {
      ++item;
      continue;
    }
    // With 62 displays allocated, 64 map entries and 3 items selected, two move and the third
    // stays where it is, which the message below then reports.
    if (room <= 0) {
      left = true;
      ++item;
      continue;
    }
    char text[16] = {};
    if (SendDlgItemMessageA(h, from, LB_GETTEXTLEN, item, 0) < static_cast<LRESULT>(sizeof text))
      SendDlgItemMessageA(h, from, LB_GETTEXT, item, reinterpret_cast<LPARAM>(text));
    SendDlgItemMessageA(h, to, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    SendDlgItemMessageA(h, from, LB_DELETESTRING, item, 0);
    --room;
    // The count was taken before the deletions, so the shortened list has to be measured again to
    // know where it ends.
    if (item >= static_cast<int>(SendDlgItemMessageA(h, from, LB_GETCOUNT, 0, 0))) break;
  }
  if (left) {
    char text[128];
    std::snprintf(text, sizeof text, "An array holds at most %u displays; the others stay available.",
                  kArrayMapEntries);
    MessageBoxA(h, text, "Tilewain", MB_OK | MB_ICONEXCLAMATION);
  }
  PostSizeChanges(h);
}

// Keeps columns times rows within the number of allocated displays by shrinking the field that
// changed: with 4 displays and 2 rows, 3 columns become 4 / 2 = 2. An empty or zero field, or an
// empty allocated list, sets both to 1.
void ArraySizeChanged(HWND h, int id) {
  if (SizeChangeRunning) return;
  SizeChangeRunning = true;
  const uint64_t w = EditNumber(h, IDC_COLUMNS), ht = EditNumber(h, IDC_ROWS);
  const uint64_t n = static_cast<uint64_t>(SendDlgItemMessageA(h, IDC_ALLOCATED, LB_GETCOUNT, 0, 0));
  if (w * ht != 0 && n != 0) {
    if (id == IDC_COLUMNS && w * ht > n) SetDlgItemInt(h, IDC_COLUMNS, static_cast<UINT>(n / ht), FALSE);
    if (id == IDC_ROWS && w * ht > n) SetDlgItemInt(h, IDC_ROWS, static_cast<UINT>(n / w), FALSE);
  } else {
    SetDlgItemInt(h, IDC_COLUMNS, 1, FALSE);
    SetDlgItemInt(h, IDC_ROWS, 1, FALSE);
  }
  char label[64];
  // Read back from the edits, since the code above may have replaced what was typed.
  std::snprintf(label, sizeof label, "Array size = %ux%u", EditNumber(h, IDC_COLUMNS), EditNumber(h, IDC_ROWS));
  SetDlgItemTextA(h, IDC_ARRAY_LABEL, label);
  SizeChangeRunning = false;
}

// Fills the dialog from the display's array record, which must exist. Available displays are those
// off the desktop, in no array and with a device number a map byte can hold; allocated ones come
// from the record's map.
void MultiScreenInit(HWND h, const DISPLAY_ENTRY& d) {
  const MP_ARRAY_CONFIG& a = *d.ArrayConfig;
  const bool multi = (a.ulFlags & MP_ARRAY_MULTI_SCREEN) != 0;
  for (int i = 0; i < DisplayCount; ++i) {
    const DISPLAY_ENTRY& e = DisplayTable[i];
    // A display whose device number no map byte holds is offered to none: 255 (no number) would end the
    // map there, and a larger one cut to a byte would name another adapter.
    if (AppliedAttached(e) || IsArrayMember(i) || !FitsArrayMap(e.DeviceNumber)) continue;
    if (!multi && i == SelectedDisplay) continue;
    AddNumber(h, IDC_AVAILABLE, DisplayNumber(e));
  }
  // An empty map starts the new array with the selected display itself. The loop above keeps it
  // out of the available list while MultiScreen is off, so it does not appear twice.
  if (a.aucArrayMap[0] == kArrayMapEnd) {
    AddNumber(h, IDC_ALLOCATED, DisplayNumber(d));
  } else {
    for (unsigned k = 0; k < kArrayMapEntries && a.aucArrayMap[k] != kArrayMapEnd; ++k) {
      const uint32_t p = FindDisplayByDevice(a.aucArrayMap[k]);
      // Members left out here are also lost from the record on OK, because MultiScreenConfirm
      // rebuilds the map from the list.
      if (p == kNoDevice) continue;
      if (!AppliedAttached(DisplayTable[p]) || static_cast<int>(p) == SelectedDisplay)
        AddNumber(h, IDC_ALLOCATED, DisplayNumber(DisplayTable[p]));
    }
  }
  // The sizes are checked once both are in (the notifications posted below): the width alone, with the
  // height still empty, would count as an empty array.
  SizeChangeRunning = true;
  SetDlgItemInt(h, IDC_COLUMNS, a.ulColumns, FALSE);
  SetDlgItemInt(h, IDC_ROWS, a.ulRows, FALSE);
  SizeChangeRunning = false;
  SetDlgItemInt(h, IDC_OVERLAP_X, static_cast<UINT>(a.lOverlapX), TRUE);
  SetDlgItemInt(h, IDC_OVERLAP_Y, static_cast<UINT>(a.lOverlapY), TRUE);
  for (int id : {IDC_COLUMN_ARROWS, IDC_ROW_ARROWS}) SendDlgItemMessageA(h, id, UDM_SETRANGE, 0, kUpDownOneToHundred);
  const LPARAM overlaps = Options.AllowNegativeOverlap ? MAKELONG(32767, static_cast<WORD>(-32768)) : MAKELONG(32767, 0);
  for (int id : {IDC_OVERLAP_X_ARROWS, IDC_OVERLAP_Y_ARROWS}) SendDlgItemMessageA(h, id, UDM_SETRANGE, 0, overlaps);
  CheckDlgButton(h, IDC_MULTISCREEN, multi ? BST_CHECKED : BST_UNCHECKED);
  // Does not toggle the box; it only runs the handler that enables or disables the other controls
  // to match its state.
  PostMessageA(h, WM_COMMAND, MAKELONG(IDC_MULTISCREEN, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, IDC_MULTISCREEN)));
  PostSizeChanges(h);
}

// Rewrites the pending array record from the controls; ArrayConfigInEffect stays as it was, so
// that MultiScreenCommand can compare the two. Expects d to be the selected display, with an array
// record.
void MultiScreenConfirm(HWND h, DISPLAY_ENTRY& d) {
  MP_ARRAY_CONFIG& a = *d.ArrayConfig;
  const bool multi = IsDlgButtonChecked(h, IDC_MULTISCREEN) == BST_CHECKED;
  if (multi) a.ulFlags |= MP_ARRAY_MULTI_SCREEN;
  else a.ulFlags &= ~MP_ARRAY_MULTI_SCREEN, SendDlgItemMessageA(h, IDC_ALLOCATED, LB_RESETCONTENT, 0, 0);
  // Filling the whole map with the end marker closes it behind the last member written. A full map
  // has no marker, and readers stop at its entry count.
  std::memset(a.aucArrayMap, kArrayMapEnd, sizeof a.aucArrayMap);
  const int count = static_cast<int>(SendDlgItemMessageA(h, IDC_ALLOCATED, LB_GETCOUNT, 0, 0));
  unsigned members = 0;
  for (int item = 0; item < count && members < kArrayMapEntries; ++item) {
    const int p = ListedDisplay(h, IDC_ALLOCATED, item);
    if (p < 0 || !FitsArrayMap(DisplayTable[p].DeviceNumber)) continue;
    a.aucArrayMap[members++] = static_cast<UCHAR>(DisplayTable[p].DeviceNumber);
    if (p != SelectedDisplay) {
      // The selected display stands for the whole array on the desktop, so the other members are
      // detached and lose their pending position.
      DisplayTable[p].Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
      DisplayTable[p].PendingMode.dmFields &= ~DM_POSITION;
    }
  }
  if (members == 0) {
    a.ulFlags &= ~MP_ARRAY_MULTI_SCREEN;
    a.ulColumns = a.ulRows = 1;
  } else {
    a.ulColumns = EditNumber(h, IDC_COLUMNS);
    a.ulRows = EditNumber(h, IDC_ROWS);
    if (uint64_t{a.ulColumns} * a.ulRows == 0) a.ulColumns = a.ulRows = 1;
  }
  BOOL read = FALSE;
  // Read as signed, since overlaps can be negative. Text that does not read counts as no overlap.
  a.lOverlapX = static_cast<LONG>(GetDlgItemInt(h, IDC_OVERLAP_X, &read, TRUE));
  if (!read) a.lOverlapX = 0;
  a.lOverlapY = static_cast<LONG>(GetDlgItemInt(h, IDC_OVERLAP_Y, &read, TRUE));
  if (!read) a.lOverlapY = 0;
}

// Counts entries up to the end marker, or the whole map when it is full.
unsigned MemberCount(const MP_ARRAY_CONFIG& a) {
  unsigned n = 0;
  while (n < kArrayMapEntries && a.aucArrayMap[n] != kArrayMapEnd) ++n;
  return n;
}

bool MultiScreenOn(const MP_ARRAY_CONFIG* a) { return a && (a->ulFlags & MP_ARRAY_MULTI_SCREEN); }

// The display's array record as its driver last answered it. A record read while the display was attached
// stays in its block after an apply takes the display off the desktop, but that driver is no longer asked
// and a record sent to it would go nowhere: such a display has no array record.
bool HasArrayRecord(int p) {
  return ValidDisplay(p) && DisplayTable[p].ArrayConfig && (DisplayTable[p].Flags & DF_ARRAY_CONFIG);
}

}  // namespace

// Edits the selected display's pending array record. IDYES means the record was rewritten and
// MultiScreenCommand has to act on it; any other way out leaves the record as it was.
INT_PTR MultiScreenDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    if (Options.NoPreferences) EnableWindow(GetDlgItem(h, IDOK), FALSE);
    if (!HasArrayRecord(SelectedDisplay)) {
      EndDialog(h, IDNO);
      return TRUE;
    }
    MultiScreenInit(h, DisplayTable[SelectedDisplay]);
    return TRUE;
  }
  if (msg != WM_COMMAND) return FALSE;
  const int id = LOWORD(wp);
  switch (id) {
    case IDC_MULTISCREEN: {
      const BOOL on = IsDlgButtonChecked(h, IDC_MULTISCREEN) == BST_CHECKED;
      for (int c : {IDC_AVAILABLE, IDC_ALLOCATED, IDC_ALLOCATE, IDC_RELEASE, IDC_COLUMNS, IDC_ROWS, IDC_OVERLAP_X,
                    IDC_OVERLAP_Y, IDC_COLUMN_ARROWS, IDC_ROW_ARROWS, IDC_OVERLAP_X_ARROWS, IDC_OVERLAP_Y_ARROWS})
        EnableWindow(GetDlgItem(h, c), on);
      return TRUE;
    }
    case IDC_ALLOCATE: MoveSelected(h, IDC_AVAILABLE, IDC_ALLOCATED); return TRUE;
    case IDC_RELEASE: MoveSelected(h, IDC_ALLOCATED, IDC_AVAILABLE); return TRUE;
    case IDC_COLUMNS:
    case IDC_ROWS:
      if (HIWORD(wp) == EN_CHANGE) ArraySizeChanged(h, id);
      return TRUE;
    case IDC_HELP: ShowHelpFile(h); return TRUE;
    case IDOK:
      // Asked again because messages for other windows are still handled while the dialog is open,
      // and MultiScreenConfirm uses the record without a check of its own.
      if (!HasArrayRecord(SelectedDisplay)) {
        EndDialog(h, IDNO);
        return TRUE;
      }
      MultiScreenConfirm(h, DisplayTable[SelectedDisplay]);
      EndDialog(h, IDYES);
      return TRUE;
    case IDCANCEL: EndDialog(h, IDNO); return TRUE;
  }
  return FALSE;
}

// Works out the pending size when the array changes: the size in effect is reduced to one board,
// then multiplied up for the new grid. A width of 2008 over 2 columns with an overlap of 40 gives
// (40 + 2008) / 2 = 1024 per board; 3 columns without overlap then need 3072. Switching the array
// off leaves the size of one board. With MultiScreen off in both records the pending mode is not
// touched.
void DeriveModeFromArray(DISPLAY_ENTRY* d) {
  const MP_ARRAY_CONFIG* a = d->ArrayConfigInEffect;
  const MP_ARRAY_CONFIG* b = d->ArrayConfig;
  if (!a || !b) return;
  const bool inA = MultiScreenOn(a), inB = MultiScreenOn(b);
  if (!inA && !inB) return;
  int64_t w = d->ModeInEffect.dmPelsWidth, h = d->ModeInEffect.dmPelsHeight;
  if (inA) {  // one board's size
    // ArrayColumns and ArrayRows turn 0 into 1, so a record with empty sizes cannot cause a
    // division by zero.
    const int64_t c = ArrayColumns(*a), r = ArrayRows(*a);
    w = ((c - 1) * a->lOverlapX + w) / c;
    h = ((r - 1) * a->lOverlapY + h) / r;
  }
  if (inB) {
    const int64_t c = ArrayColumns(*b), r = ArrayRows(*b);
    w = w * c - (c - 1) * b->lOverlapX;
    h = h * r - (r - 1) * b->lOverlapY;
  }
  d->PendingMode.dmPelsWidth = static_cast<DWORD>(std::clamp<int64_t>(w, 0, UINT32_MAX));
  d->PendingMode.dmPelsHeight = static_cast<DWORD>(std::clamp<int64_t>(h, 0, UINT32_MAX));
  d->PendingMode.dmFields |= DM_PELSWIDTH | DM_PELSHEIGHT;
}

// Carries a confirmed record through: writes it, derives the new size, rebuilds the mode lists and
// the display list, and applies and asks for a restart when the array itself changed. The old and
// new records must be compared while ArrayConfigInEffect still describes the running state.
void MultiScreenCommand(HWND window) {
  if (!HasArrayRecord(SelectedDisplay)) return;
  if (DialogBoxParamA(Instance, MAKEINTRESOURCEA(133), window, MultiScreenDialogProc, 0) != IDYES) return;
  DISPLAY_ENTRY& d = DisplayTable[SelectedDisplay];
  WriteArrayConfig(&d);
  const bool newOn = MultiScreenOn(d.ArrayConfig), oldOn = MultiScreenOn(d.ArrayConfigInEffect);
  if (newOn) d.Flags |= DF_SHOW_ALL_MODES;
  // A restart is needed when the array is switched on or off, or keeps running with another member count.
  // A record that stays without MultiScreen changes nothing the running drivers use: no restart for it.
  const bool restart = newOn != oldOn ||
                       (newOn && d.ArrayConfigInEffect && MemberCount(*d.ArrayConfigInEffect) != MemberCount(*d.ArrayConfig));
  DeriveModeFromArray(&d);
  // Saved across the loop and put back after it, so the derived size stands whatever the rebuild
  // and refresh leave in the pending mode.
  const DWORD w = d.PendingMode.dmPelsWidth, h = d.PendingMode.dmPelsHeight;
  for (int i = 0; i < DisplayCount; ++i) {
    RebuildModeList(&DisplayTable[i], TRUE);
    if (i != SelectedDisplay || !newOn) RefreshDisplay(&DisplayTable[i]);
  }
  d.PendingMode.dmPelsWidth = w;
  d.PendingMode.dmPelsHeight = h;
  d.PendingMode.dmFields |= DM_PELSWIDTH | DM_PELSHEIGHT;
  d.Flags |= DF_RELABEL;
  FillDisplayCombo(MainWindow);
  FullRefresh();
  if (!restart) return;
  // OK and Apply are shut off and ApplyInProgress is set before the apply starts. Nothing in this
  // function turns them back on.
  EnableWindow(GetDlgItem(MainWindow, IDOK), FALSE);
  EnableWindow(GetDlgItem(MainWindow, IDC_APPLY), FALSE);
  Options.ApplyInProgress = TRUE;
  ApplyDisplayMode(&d, 2);
  // The function is looked up by ordinal, not by name. If the lookup fails, the mode has still
  // been applied and just the prompt is left out.
  auto prompt = reinterpret_cast<PFN_RestartPrompt>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleA("shell32.dll"), MAKEINTRESOURCEA(kShellRestartPromptOrdinal))));
  if (prompt) prompt(MainWindow, u"Driver mode change\r\n\r\n", EWX_REBOOT);
}

// ---- About and the welcome ----

namespace {
constexpr int kToolVersionMajor = 3, kToolVersionMinor = 8;
constexpr int IDC_ABOUT_TEXT = 2027, IDC_NO_WELCOME = 1096;
}  // namespace

// Builds the text piece by piece and cuts it off when the buffer is full, keeping it terminated. A
// size of 0 writes nothing.
void BuildAboutText(const OSVERSIONINFOA& v, char* text, std::size_t size) {
  std::size_t used = 0;
  auto add = [&](const char* format, auto... args) {
    if (used >= size) return;
    const int n = std::snprintf(text + used, size - used, format, args...);
    // snprintf returns the length it wanted, not what it wrote. With size 512, used 500 and a
    // piece of 40, used becomes 511 rather than 540, so the room left cannot wrap below zero.
    if (n > 0) used = std::min(size - 1, used + static_cast<std::size_t>(n));
  };
  if (size == 0) return;
  text[0] = 0;
  // The space after \x99 is needed: a hex escape takes in every hex digit that follows it.
  add("Tilewain\x99 v%d.%02d\nMultiScreen Configuration Management\n", kToolVersionMajor, kToolVersionMinor);
  add("%s\nOperating System: Windows ", "Copyright Quornel. All rights reserved.");
  if (v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 5 && v.dwMinorVersion == 0) add("2000, %d.%d, ", 5, 0);
  else if (v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion == 5 && v.dwMinorVersion == 1) add("Xp, %d.%d, ", 5, 1);
  else add("%d.%d, ", static_cast<int>(v.dwMajorVersion), static_cast<int>(v.dwMinorVersion));
  // One byte longer than the field and zeroed, so the service pack text ends properly even if it
  // fills the field.
  char servicePack[sizeof v.szCSDVersion + 1] = {};
  std::memcpy(servicePack, v.szCSDVersion, sizeof v.szCSDVersion);
  add("Build %d, %s", static_cast<int>(v.dwBuildNumber), servicePack);
}

INT_PTR AboutDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    char text[512];
    BuildAboutText(OsVersion, text, sizeof text);
    SetWindowTextA(GetDlgItem(h, IDC_ABOUT_TEXT), text);
    return TRUE;
  }
  // Compares the whole wp, so it accepts these ids only with a notification code of 0, which is
  // BN_CLICKED.
  if (msg == WM_COMMAND && (wp == IDOK || wp == IDCANCEL)) {
    EndDialog(h, 0);
    return TRUE;
  }
  return FALSE;
}

INT_PTR WelcomeDialogProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // Ticked from the start, so a plain OK stops the welcome from showing again. Cancel ignores
    // the box and leaves the option alone.
    case WM_INITDIALOG: CheckDlgButton(h, IDC_NO_WELCOME, BST_CHECKED); return TRUE;
    case WM_CTLCOLORDLG:
    // The colour messages are among the few whose result a dialog procedure returns directly.
    // WM_USER below has to put its answer in DWLP_MSGRESULT and return TRUE.
    case WM_CTLCOLORSTATIC: return reinterpret_cast<INT_PTR>(GetStockObject(WHITE_BRUSH));
    case WM_USER:
      // The welcome wears the main window's caption, so a second copy may find it first: the layout it
      // hands over goes on to the main window.
      SetWindowLongPtrA(h, DWLP_MSGRESULT, MainWindow ? ReceiveLayoutHandoff(MainWindow, wp, lp) : 1);
      return TRUE;
    case WM_COMMAND:
      if (wp == IDOK) {
        if (IsDlgButtonChecked(h, IDC_NO_WELCOME) == BST_CHECKED) {
          Options.ShowFirstTimeMessage = FALSE;
          // Written to the option file at once, without waiting for the next WriteGlobalOptions.
          WritePrivateProfileStringA("GlobalOptions", "ShowFirstTimeMessage", "0", IniPath);
        }
        EndDialog(h, 0);
        return TRUE;
      }
      if (wp == IDCANCEL) {
        EndDialog(h, 0);
        return TRUE;
      }
      return FALSE;
  }
  return FALSE;
}

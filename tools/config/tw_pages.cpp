// The pages that edit the selected display: Settings (depth, resolution, refresh, attachment, the mode
// list and the mode test), Position (desktop offset and rotation) and TV Out (the TV picture), and the
// refresh that brings them in line with the selected display after every change.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "tilewain.h"

namespace {

// Holds the edits of the selected display in its pending mode and state flags, and keeps the page
// controls and that pending state in step. A command passes through the page handlers in turn
// until one takes it; the handler changes the pending fields, marks them in dmFields, and
// refreshes whatever depends on them. The combos form a chain from depth to resolution to refresh
// rate, and refilling one can itself change the pending mode when its old value is no longer
// offered. TV values differ: each change is passed to WriteTvSettings at once.
constexpr WORD kSettingsPage = 106, kPositionPage = 108, kTvPage = 112;
constexpr int IDC_DEPTH = 1013, IDC_RESOLUTION = 1012, IDC_REFRESH = 1014;
constexpr int IDC_LIST_ALL_MODES = 1022, IDC_TEST_MODE = 1023, IDC_MONITOR_MODES_ONLY = 1030;
constexpr int IDC_X = 1003, IDC_X_ARROWS = 1004, IDC_Y = 1005, IDC_Y_ARROWS = 1006;
// The four rotation buttons must have consecutive ids, since the rotation number is the id minus
// the first one.
constexpr int IDC_ROTATE_0 = 1016, IDC_ROTATE_270 = 1019;
constexpr int IDC_TV_DEFAULT = 1080, IDC_TV_FORMAT = 1081;
constexpr WORD kListAllModesDialog = 107;
constexpr DWORD kSizeBits = DM_PELSWIDTH | DM_PELSHEIGHT;
constexpr DWORD kWholeModeBits = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;

struct DEPTH_ROW {
  DWORD bits;
  const char* text;
};
// In the order the combo lists them: 32 before 30.
constexpr DEPTH_ROW kDepthRows[] = {
    {8, "8 bit, 256 colors"},     {15, "15 bit, 32k colors"},   {16, "16 bit, 64k colors"},
    {24, "24 bit, 16.7M colors"}, {32, "32 bit, 16.7M colors"}, {30, "30 bit, Giga colors"},
};

// The TV page's adjustable controls: the value each edits (of the 25 after the size dword) and its range
// block.
enum class TvKind { Arrows, FlippedArrows, Slider, Format };
struct TV_CONTROL {
  int id;
  int value;
  int block;
  TvKind kind;
};
constexpr TV_CONTROL kTvControls[] = {
    {1071, 5, 3, TvKind::FlippedArrows}, {1072, 4, 4, TvKind::Arrows}, {1075, 7, 5, TvKind::FlippedArrows},
    {1076, 6, 6, TvKind::Arrows},        {1077, 0, 0, TvKind::Slider}, {1078, 3, 2, TvKind::Slider},
    {1079, 2, 1, TvKind::Slider},        {1081, 13, 8, TvKind::Format},
};
static_assert(std::size(kTvControls) == 8);

struct VIDEO_FORMAT {
  int32_t standard;
  const char* name;
};
// The combo is filled in this order, and a chosen row is used as an index into this table.
constexpr VIDEO_FORMAT kVideoFormats[] = {{1, "NTSC"}, {8, "PAL"}};

// The default of each adjustment the Default button resets: value, block.
constexpr std::pair<int, int> kTvDefaults[] = {{0, 0}, {2, 1}, {3, 2}, {5, 3}, {4, 4}, {7, 5}, {6, 6}, {13, 8}};

DISPLAY_ENTRY* Selected() {
  return SelectedDisplay >= 0 && SelectedDisplay < DisplayCount ? &DisplayTable[SelectedDisplay] : nullptr;
}

// Element 0 is the size dword, so value 13 is stored at index 14.
int32_t& TvValue(DISPLAY_ENTRY& d, int value) { return d.TvSettings[1 + value]; }

bool Primary(const DISPLAY_ENTRY& d) { return (d.Device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0; }

bool InMultiScreen(const DISPLAY_ENTRY& d) { return d.ArrayConfig && (d.ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN); }

void Enable(HWND page, int id, bool on) { EnableWindow(GetDlgItem(page, id), on ? TRUE : FALSE); }

// The selected row's text; empty when nothing is selected.
void SelectedText(HWND combo, char* text, std::size_t size) {
  text[0] = 0;
  const LRESULT row = SendMessageA(combo, CB_GETCURSEL, 0, 0);
  if (row < 0) return;
  char buffer[256] = {};
  // CB_GETLBTEXT takes no buffer size, so a row that would not fit is treated as empty text.
  if (SendMessageA(combo, CB_GETLBTEXTLEN, row, 0) >= static_cast<LRESULT>(sizeof buffer)) return;
  SendMessageA(combo, CB_GETLBTEXT, row, reinterpret_cast<LPARAM>(buffer));
  std::snprintf(text, size, "%s", buffer);
}

// CB_SETCURSEL sends no CBN_SELCHANGE, so the caller has to store the chosen row in the pending
// mode itself.
void SelectFirstRow(HWND combo, char* text, std::size_t size) {
  SendMessageA(combo, CB_SETCURSEL, 0, 0);
  SelectedText(combo, text, size);
}

bool Matches(const DEVMODEA& e, DWORD bits) { return e.dmBitsPerPel == bits; }

// Rotation needs the display's DF_ROTATE flag and a pending depth other than 8 or 24 bits. The
// null test covers a page window that does not exist.
void RefreshRotationButtons(HWND page, const DISPLAY_ENTRY& d) {
  if (!page) return;
  const DWORD bpp = d.PendingMode.dmBitsPerPel;
  const bool rotatable = (d.Flags & DF_ROTATE) && bpp != 8 && bpp != 24;
  for (int id = IDC_ROTATE_0; id <= IDC_ROTATE_270; ++id) Enable(page, id, rotatable);
  if (d.PendingRotation <= 3)
    CheckRadioButton(page, IDC_ROTATE_0, IDC_ROTATE_270, IDC_ROTATE_0 + static_cast<int>(d.PendingRotation));
}

void RefreshTvPage(HWND page, DISPLAY_ENTRY& d) {
  if (d.Flags & DF_TV) {
    for (const TV_CONTROL& c : kTvControls) {
      HWND w = GetDlgItem(page, c.id);
      const TV_ADJUSTMENT& r = d.TvRanges[c.block];
      const int32_t v = TvValue(d, c.value);
      const WORD lo = static_cast<WORD>(r.Minimum), hi = static_cast<WORD>(r.Maximum);
      switch (c.kind) {
        case TvKind::FlippedArrows:  // the up arrow moves toward the minimum
          // UDM_SETRANGE takes the upper limit in the low word. Passing the minimum there reverses
          // the arrows, while the plain case below passes the maximum.
          SendMessageA(w, UDM_SETRANGE, 0, MAKELONG(lo, hi));
          SendMessageA(w, UDM_SETPOS, 0, MAKELONG(static_cast<WORD>(v), 0));
          break;
        case TvKind::Arrows:
          SendMessageA(w, UDM_SETRANGE, 0, MAKELONG(hi, lo));
          SendMessageA(w, UDM_SETPOS, 0, MAKELONG(static_cast<WORD>(v), 0));
          break;
        case TvKind::Slider:  // the top of the slider is the maximum
          SendMessageA(w, TBM_SETRANGEMIN, FALSE, r.Minimum);
          SendMessageA(w, TBM_SETRANGEMAX, FALSE, r.Maximum);
          // Mirrors the value, since a trackbar has its minimum at the top: in a range of 0 to
          // 100, a value of 30 sits at position 70. TvScroll applies the same formula to get back.
          // The 64-bit sum cannot overflow.
          SendMessageA(w, TBM_SETPOS, TRUE, static_cast<LPARAM>(int64_t{r.Minimum} + r.Maximum - v));
          break;
        case TvKind::Format:
          for (std::size_t row = 0; row < std::size(kVideoFormats); ++row)
            if (kVideoFormats[row].standard == v) SendMessageA(w, CB_SETCURSEL, row, 0);
          break;
      }
    }
  }
  // Runs without DF_TV as well, so the enabled state always follows the selected display. A step
  // of 0 disables the control.
  for (const TV_CONTROL& c : kTvControls) Enable(page, c.id, d.TvRanges[c.block].Step != 0);
  Enable(page, IDC_TV_DEFAULT, (d.Flags & DF_TV) != 0);
}

// The new primary is the desktop's origin; every other display keeps its place relative to it.
void MakePrimary(DISPLAY_ENTRY& d) {
  PrimaryDisplay = SelectedDisplay;
  Options.PrimaryChangePending = TRUE;
  // A copy, because the loop also moves this display and would otherwise subtract a changed offset
  // from the entries after it. If it stood at (1920, 0), a display at (0, 0) ends at (-1920, 0).
  const POINTL at = d.PendingMode.dmPosition;
  for (int i = 0; i < DisplayCount; ++i) {
    DEVMODEA& m = DisplayTable[i].PendingMode;
    // Cleared on every entry and then set on one, so there is exactly one primary.
    DisplayTable[i].Device.StateFlags &= ~DISPLAY_DEVICE_PRIMARY_DEVICE;
    m.dmFields |= DM_POSITION;
    m.dmPosition.x = static_cast<LONG>(int64_t{m.dmPosition.x} - at.x);
    m.dmPosition.y = static_cast<LONG>(int64_t{m.dmPosition.y} - at.y);
  }
  d.Device.StateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
  d.PendingMode.dmPosition = {0, 0};
  d.PendingMode.dmFields |= DM_POSITION;
  FullRefresh();
}

// Keeps the pending mode unless the user answers No; a test that TestMode reports as failed asks
// nothing and changes nothing.
void TestPendingMode(HWND page, DISPLAY_ENTRY& d) {
  if (!TestMode(&d)) return;
  if (MessageBoxA(page, "Did the test pattern display correctly?", "Tilewain Test Mode",
                  MB_YESNO | MB_ICONQUESTION) != IDNO)
    return;
  d.PendingMode = d.ModeInEffect;
  // The mode in effect can have no depth or size, and such a mode cannot be left pending.
  if (d.PendingMode.dmBitsPerPel == 0 || d.PendingMode.dmPelsWidth == 0 || d.PendingMode.dmPelsHeight == 0)
    PickDefaultMode(&d);
  FullRefresh();
}

void Rotate(DISPLAY_ENTRY& d, uint32_t rotation) {
  if (rotation == d.PendingRotation) return;
  // Saved before the call, which may change the pending rotation.
  const uint32_t before = d.PendingRotation;
  // A refused turn is taken back there, the rotation in effect pending again with its size.
  if (TurnDisplay(&d, rotation, TRUE, TRUE)) {
    // Only a change between even and odd quarter turns swaps the sides: from 0 to 1, 1920x1080
    // becomes 1080x1920, while from 0 to 2 it stays.
    if ((before & 1) != (rotation & 1)) std::swap(d.PendingMode.dmPelsWidth, d.PendingMode.dmPelsHeight);
    d.PendingMode.dmFields |= kSizeBits;
  }
  // Done after a refusal too, so that the buttons show the rotation that is really pending.
  FillDisplayCombo(MainWindow);
  FullRefresh();
}

// Returns TRUE for any control of this page, even when a notification is ignored, and FALSE to let
// the next handler try.
BOOL SettingsCommand(HWND page, DISPLAY_ENTRY& d, int id, WORD code) {
  char text[256];
  switch (id) {
    case IDC_DEPTH: {
      if (code != CBN_SELCHANGE) return TRUE;
      SelectedText(GetDlgItem(page, IDC_DEPTH), text, sizeof text);
      int bits = 0;
      if (std::sscanf(text, "%d", &bits) != 1) return TRUE;
      d.PendingMode.dmBitsPerPel = static_cast<DWORD>(bits);
      // The new depth has to be stored first, because the resolutions are filtered by it; this
      // call goes on to refill the refresh rates.
      FillResolutionCombo(page, 0, &d);
      d.PendingMode.dmFields |= DM_BITSPERPEL;
      // Rotation is offered at some depths only.
      RefreshRotationButtons(GetTabPageWindow(kPositionPage, TabTable), d);
      return TRUE;
    }
    case IDC_RESOLUTION: {
      if (code != CBN_SELCHANGE) return TRUE;
      SelectedText(GetDlgItem(page, IDC_RESOLUTION), text, sizeof text);
      int w = 0, h = 0;
      if (std::sscanf(text, "%dx%d", &w, &h) != 2) return TRUE;
      d.PendingMode.dmPelsWidth = static_cast<DWORD>(w);
      d.PendingMode.dmPelsHeight = static_cast<DWORD>(h);
      FillRefreshCombo(page, 0, &d);
      d.PendingMode.dmFields |= kSizeBits;
      // The size changes the display's rectangle on the desktop, so the layout is worked out
      // again.
      LayoutPass();
      return TRUE;
    }
    case IDC_REFRESH: {
      if (code != CBN_SELCHANGE) return TRUE;
      SelectedText(GetDlgItem(page, IDC_REFRESH), text, sizeof text);
      int hz = 0;
      if (std::sscanf(text, "%dHz", &hz) == 1) d.PendingMode.dmDisplayFrequency = static_cast<DWORD>(hz);
      d.PendingMode.dmFields |= DM_DISPLAYFREQUENCY;
      return TRUE;
    }
    case IDC_LIST_ALL_MODES: {
      const INT_PTR index =
          DialogBoxParamA(Instance, MAKEINTRESOURCEA(kListAllModesDialog), page, ListAllModesDialogProc, 0);
      // The dialog's result is an index into ModeList; anything outside it leaves the pending mode
      // alone.
      if (index < 0 || index >= d.ModeCount) return TRUE;
      const DEVMODEA& e = d.ModeList[index];
      d.PendingMode.dmBitsPerPel = e.dmBitsPerPel;
      d.PendingMode.dmPelsWidth = e.dmPelsWidth;
      d.PendingMode.dmPelsHeight = e.dmPelsHeight;
      d.PendingMode.dmDisplayFrequency = e.dmDisplayFrequency;
      d.PendingMode.dmFields |= kWholeModeBits;
      FullRefresh();
      return TRUE;
    }
    case IDC_TEST_MODE: TestPendingMode(page, d); return TRUE;
    case IDC_MONITOR_MODES_ONLY:
      // The box has the opposite sense of the flag: checked means that not all modes are shown.
      if (IsDlgButtonChecked(page, IDC_MONITOR_MODES_ONLY)) d.Flags &= ~DF_SHOW_ALL_MODES;
      else d.Flags |= DF_SHOW_ALL_MODES;
      RebuildModeList(&d, FALSE);
      FillDisplayCombo(MainWindow);
      RefreshPages();
      return TRUE;
  }
  return FALSE;
}

BOOL PositionCommand(HWND page, DISPLAY_ENTRY& d, int id, WORD code) {
  if (id == IDC_X || id == IDC_Y) {
    // Filling the edit sends EN_CHANGE as well. Those sent while the window is being built are
    // ignored.
    if (code != EN_CHANGE || !MainWindowBuilt) return TRUE;
    BOOL read = FALSE;
    const LONG v = static_cast<LONG>(GetDlgItemInt(page, id, &read, TRUE));
    if (!read) return TRUE;  // a half-typed number ("-") moves nothing
    LONG& at = id == IDC_X ? d.PendingMode.dmPosition.x : d.PendingMode.dmPosition.y;
    // RefreshPages writes the pending position into the edits, and the resulting EN_CHANGE ends
    // here because the value is unchanged.
    if (v == at) return TRUE;
    at = v;
    d.PendingMode.dmFields |= DM_POSITION;
    UpdateLayoutTiles();
    return TRUE;
  }
  if (id >= IDC_ROTATE_0 && id <= IDC_ROTATE_270) {
    if (code == BN_CLICKED) Rotate(d, static_cast<uint32_t>(id - IDC_ROTATE_0));
    return TRUE;
  }
  return FALSE;
}

BOOL TvCommand(HWND page, DISPLAY_ENTRY& d, int id, WORD code) {
  if (id == IDC_TV_DEFAULT) {
    // All eight values are set before the single write, then the pages are refreshed to move the
    // controls to them.
    for (auto [value, block] : kTvDefaults) TvValue(d, value) = d.TvRanges[block].Default;
    WriteTvSettings(&d);
    RefreshPages();
    return TRUE;
  }
  if (id == IDC_TV_FORMAT) {
    if (code != CBN_SELCHANGE) return TRUE;
    const LRESULT row = SendDlgItemMessageA(page, IDC_TV_FORMAT, CB_GETCURSEL, 0, 0);
    if (row < 0 || row >= static_cast<LRESULT>(std::size(kVideoFormats))) return TRUE;
    // Value 13 is the one kTvControls assigns to the format combo.
    TvValue(d, 13) = kVideoFormats[row].standard;
    WriteTvSettings(&d);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Lists the depths that at least one mode in ModeList has, selects the pending one, and continues
// with the resolutions. With no modes the combo stays empty and the pending depth is kept.
void FillColorDepthCombo(HWND page, int, DISPLAY_ENTRY* d) {
  HWND combo = GetDlgItem(page, IDC_DEPTH);
  if (!combo || !d) return;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  int matching = -1, rows = 0;
  for (const DEPTH_ROW& row : kDepthRows) {
    bool offered = false;
    for (int i = 0; i < d->ModeCount && !offered; ++i) offered = Matches(d->ModeList[i], row.bits);
    if (!offered) continue;
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(row.text));
    // Counts only rows added so far, so it equals the combo index as long as the combo keeps them
    // in insertion order.
    if (row.bits == d->PendingMode.dmBitsPerPel) matching = rows;
    ++rows;
  }
  if (matching >= 0) {
    SendMessageA(combo, CB_SETCURSEL, matching, 0);
  } else if (rows > 0) {
    char text[64];
    // The pending depth is not offered, so the first row replaces it. With 24 pending and modes of
    // 8, 16 and 32 bits, the pending depth becomes 8.
    SelectFirstRow(combo, text, sizeof text);
    int bits = 0;
    if (std::sscanf(text, "%d", &bits) == 1) {
      d->PendingMode.dmBitsPerPel = static_cast<DWORD>(bits);
      d->PendingMode.dmFields |= DM_BITSPERPEL;
    }
  }
  FillResolutionCombo(page, 0, d);
}

// Lists the sizes available at the pending depth and then refills the refresh rates. A pending
// size that is missing or hidden is replaced by the first one listed.
void FillResolutionCombo(HWND page, int, DISPLAY_ENTRY* d) {
  HWND combo = GetDlgItem(page, IDC_RESOLUTION);
  if (!combo || !d) return;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  uint32_t minW = 0, minH = 0;
  ResolutionMinimum(*d, &minW, &minH);
  DWORD lastW = 0, lastH = 0;
  int matching = -1, rows = 0;
  for (int i = 0; i < d->ModeCount; ++i) {
    const DEVMODEA& e = d->ModeList[i];
    if (e.dmBitsPerPel != d->PendingMode.dmBitsPerPel) continue;
    // Only neighbouring repeats are dropped, so this relies on ModeList keeping equal sizes
    // together: 1920x1080 at 60, 75 and 85 Hz then gives one row.
    const bool repeated = e.dmPelsWidth == lastW && e.dmPelsHeight == lastH;
    // Updated before the size filter, so the comparison is with the previous mode of this depth,
    // shown or not.
    lastW = e.dmPelsWidth, lastH = e.dmPelsHeight;
    if (repeated) continue;
    if (Options.HideResBelow640 && (e.dmPelsWidth < minW || e.dmPelsHeight < minH)) continue;
    char text[32];
    std::snprintf(text, sizeof text, "%dx%d", static_cast<int>(e.dmPelsWidth), static_cast<int>(e.dmPelsHeight));
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    if (e.dmPelsWidth == d->PendingMode.dmPelsWidth && e.dmPelsHeight == d->PendingMode.dmPelsHeight) matching = rows;
    ++rows;
  }
  if (matching >= 0) {
    SendMessageA(combo, CB_SETCURSEL, matching, 0);
  } else if (rows > 0) {
    char text[64];
    SelectFirstRow(combo, text, sizeof text);
    int w = 0, h = 0;
    if (std::sscanf(text, "%dx%d", &w, &h) == 2) {
      d->PendingMode.dmPelsWidth = static_cast<DWORD>(w);
      d->PendingMode.dmPelsHeight = static_cast<DWORD>(h);
      d->PendingMode.dmFields |= kSizeBits;
    }
  }
  FillRefreshCombo(page, 0, d);
}

// Last link of the chain: lists the rates of modes matching the pending depth and size exactly, so
// both must be settled before this runs.
void FillRefreshCombo(HWND page, int, DISPLAY_ENTRY* d) {
  HWND combo = GetDlgItem(page, IDC_REFRESH);
  if (!combo || !d) return;
  SendMessageA(combo, CB_RESETCONTENT, 0, 0);
  const DEVMODEA& p = d->PendingMode;
  int matching = -1, rows = 0;
  for (int i = 0; i < d->ModeCount; ++i) {
    const DEVMODEA& e = d->ModeList[i];
    if (e.dmBitsPerPel != p.dmBitsPerPel || e.dmPelsWidth != p.dmPelsWidth || e.dmPelsHeight != p.dmPelsHeight)
      continue;
    char text[32];
    std::snprintf(text, sizeof text, "%dHz", static_cast<int>(e.dmDisplayFrequency));
    SendMessageA(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
    // If a rate occurs twice, the first of its rows is selected.
    if (e.dmDisplayFrequency == p.dmDisplayFrequency && matching < 0) matching = rows;
    ++rows;
  }
  if (matching >= 0) {
    SendMessageA(combo, CB_SETCURSEL, matching, 0);
  } else if (rows > 0) {
    char text[64];
    SelectFirstRow(combo, text, sizeof text);
    int hz = 0;
    if (std::sscanf(text, "%dHz", &hz) == 1) d->PendingMode.dmDisplayFrequency = static_cast<DWORD>(hz);
    d->PendingMode.dmFields |= DM_DISPLAYFREQUENCY;
  }
}

// Copies the selected display's pending state into the page windows that exist. Filling the combos
// on the Settings page may adjust the pending mode along the way.
void RefreshPages() {
  DISPLAY_ENTRY* d = Selected();
  if (!d) return;
  const bool primary = Primary(*d);
  const bool multi = InMultiScreen(*d);
  if (HWND page = GetTabPageWindow(kSettingsPage, TabTable)) {
    CheckDlgButton(page, IDC_MONITOR_MODES_ONLY, (d->Flags & DF_SHOW_ALL_MODES) ? BST_UNCHECKED : BST_CHECKED);
    CheckRadioButton(page, IDM_PRIMARY, IDM_UNATTACHED,
                     primary ? IDM_PRIMARY : PendingAttached(*d) ? IDM_SECONDARY : IDM_UNATTACHED);
    // A member of an array that is not attached is driven through its array's head.
    const bool locked = IsArrayMember(SelectedDisplay) && !PendingAttached(*d);
    Enable(page, IDM_PRIMARY, !locked);
    // The primary display cannot be demoted or detached here; that happens by making another
    // display primary.
    for (int id : {IDM_SECONDARY, IDM_UNATTACHED, IDC_TEST_MODE}) Enable(page, id, !primary && !locked);
    Enable(page, IDC_MONITOR_MODES_ONLY, !multi);
    FillColorDepthCombo(page, 0, d);
  }
  if (HWND page = GetTabPageWindow(kPositionPage, TabTable)) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(d->PendingMode.dmPosition.x));
    SetDlgItemTextA(page, IDC_X, text);
    std::snprintf(text, sizeof text, "%d", static_cast<int>(d->PendingMode.dmPosition.y));
    SetDlgItemTextA(page, IDC_Y, text);
    // The arrows beside the edits would change a disabled edit: they follow it.
    for (int id : {IDC_X, IDC_X_ARROWS, IDC_Y, IDC_Y_ARROWS}) Enable(page, id, !multi);
    RefreshRotationButtons(page, *d);
  }
  // Last, so that without a TV the other two pages are still refreshed.
  if (!Options.TvPresent) return;
  if (HWND page = GetTabPageWindow(kTvPage, TabTable)) RefreshTvPage(page, *d);
}

void InitPage(HWND page, WORD id) {
  switch (id) {
    case kPositionPage:
      for (int arrows : {IDC_X_ARROWS, IDC_Y_ARROWS})
        SendDlgItemMessageA(page, arrows, UDM_SETRANGE, 0, MAKELONG(static_cast<WORD>(32767), static_cast<WORD>(-32768)));
      break;
    case kTvPage:
      for (const TV_CONTROL& c : kTvControls)
        if (c.kind == TvKind::Slider) SendDlgItemMessageA(page, c.id, TBM_SETTICFREQ, 8, 0);
      for (const VIDEO_FORMAT& f : kVideoFormats)
        SendDlgItemMessageA(page, IDC_TV_FORMAT, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.name));
      break;
    // Page ids without a case above are passed to InitToolPage.
    default: InitToolPage(page, id); break;
  }
}

// Entry point for page commands. The three attachment choices come first; the rest go to the
// handlers in turn, ending with the tool pages, and none of them runs without a selected display.
BOOL PageCommand(HWND page, int id, WORD code) {
  DISPLAY_ENTRY* d = Selected();
  if (id == IDM_PRIMARY || id == IDM_SECONDARY || id == IDM_UNATTACHED) {
    // BN_CLICKED is 0, the code a menu choice also carries, so both get through.
    if (code != BN_CLICKED || !d) return TRUE;
    if (id == IDM_PRIMARY) {
      // Refreshes everything itself, hence the early return.
      MakePrimary(*d);
      return TRUE;
    }
    if (id == IDM_SECONDARY) d->Device.StateFlags |= DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    else d->Device.StateFlags &= ~DISPLAY_DEVICE_ATTACHED_TO_DESKTOP;
    d->PendingMode.dmFields |= DM_POSITION;
    FullRefresh();
    return TRUE;
  }
  if (!d) return FALSE;
  if (SettingsCommand(page, *d, id, code)) return TRUE;
  if (PositionCommand(page, *d, id, code)) return TRUE;
  if (TvCommand(page, *d, id, code)) return TRUE;
  return ToolPageCommand(page, id, code);
}

// Reads the moved slider or arrows back into the TV value that its table row names. Ids not in the
// table, and the format combo, are ignored.
void TvScroll(HWND control) {
  DISPLAY_ENTRY* d = Selected();
  if (!d || !control) return;
  const int id = GetDlgCtrlID(control);
  for (const TV_CONTROL& c : kTvControls) {
    if (c.id != id || c.kind == TvKind::Format) continue;
    const TV_ADJUSTMENT& r = d->TvRanges[c.block];
    int32_t v = 0;
    if (c.kind == TvKind::Slider) {
      // The position comes back in the low word; the cast to SHORT restores the sign of negative
      // values.
      const auto pos = static_cast<SHORT>(LOWORD(SendMessageA(control, TBM_GETPOS, 0, 0)));
      // Undoes the mirroring of RefreshTvPage: position 70 in a range of 0 to 100 gives 30 again.
      v = static_cast<int32_t>(int64_t{r.Minimum} + r.Maximum - pos);
    } else {
      v = static_cast<SHORT>(LOWORD(SendMessageA(control, UDM_GETPOS, 0, 0)));
    }
    int32_t& value = TvValue(*d, c.value);
    // Scroll messages can repeat the same position, and an unchanged value needs no write.
    if (value == v) return;
    value = v;
    WriteTvSettings(d);
    return;
  }
}

// The layout preview: one tile per display inside control 1025, placed like the display's pending
// rectangle and scaled down to fit; clicks select, the right button opens the monitor menu, a drag moves
// the display.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tilewain.h"

// Top-left corner and extent of the pending desktop, written by ComputeDesktopBounds.
// UpdateLayoutTiles subtracts the corner and DropLayoutTile adds it back, so a drop must be read
// with the values the tiles were placed with.
POINTL DesktopBounds{};
SIZE DesktopSize{};

namespace {

WNDPROC StaticProc = nullptr;
// Set by a press on a tile; Dragging follows once the mouse has moved far enough.
BOOL DragArmed = FALSE;
BOOL Dragging = FALSE;
POINT DragStart{};
HCURSOR CursorBeforeDrag = nullptr;
// The tile the move loop carries. The drop comes with the first movement over any tile, and the tile under
// the mouse then may be another one lying above the carried tile: the carried one's place is the one dropped.
HWND DraggedTile = nullptr;

// SS_NOTIFY makes a tile report clicks to the preview; without it a static control lets the mouse
// through to its parent.
constexpr DWORD kTileStyle = WS_CHILD | WS_VISIBLE | WS_BORDER | SS_NOTIFY | SS_CENTER | SS_CENTERIMAGE;
constexpr DWORD kTileExStyle = WS_EX_DLGMODALFRAME | WS_EX_CLIENTEDGE;
constexpr int kDragThreshold = 10;

HWND Preview() { return MainWindow ? GetDlgItem(MainWindow, IDC_PREVIEW) : nullptr; }

int TileIndex(HWND w) {
  if (!w) return -1;
  const int id = GetDlgCtrlID(w);
  if (id < kFirstTileId || id >= kTileIdEnd) return -1;
  const int p = id - kFirstTileId;
  return p < DisplayCount ? p : -1;
}

// An array member has a tile only while it is attached; other displays keep theirs when
// unattached, so they can still be selected and dragged.
bool Shown(int p) { return !IsArrayMember(p) || PendingAttached(DisplayTable[p]); }

struct Placement {
  LONG scale;
  LONG offsetX, offsetY;
};

// A desktop of 3840 x 1080 in a client area of 400 x 200 gets scale 13 and shrinks to 295 x 83;
// offsets of 52 and 58 then centre it.
Placement PlacementIn(HWND preview) {
  RECT client{};
  GetClientRect(preview, &client);
  const LONG s = GetPreviewScale(client, DesktopSize);
  const LONG cw = client.right - client.left, ch = client.bottom - client.top;
  return {s, (cw - DesktopSize.cx / s) / 2, (ch - DesktopSize.cy / s) / 2};
}

void Relabel(DISPLAY_ENTRY& d) {
  // Cleared before the checks, so a display without an array is not tried again at the next layout
  // and keeps the text it was created with.
  d.Flags &= ~DF_RELABEL;
  if (!(d.Flags & DF_ARRAY_CONFIG) || !d.ArrayConfig || !d.TileWindow) return;
  const DWORD style = static_cast<DWORD>(GetWindowLongA(d.TileWindow, GWL_STYLE));
  // Four characters an entry: up to three digits and a space or line break.
  char text[kArrayMapEntries * 4 + 8];
  if (!(d.ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN)) {
    std::snprintf(text, sizeof text, "%d", DisplayNumber(d));
    SetWindowLongA(d.TileWindow, GWL_STYLE, static_cast<LONG>(style | SS_CENTER | SS_CENTERIMAGE));
  } else {
    BuildArrayLabel(*d.ArrayConfig, text, sizeof text);
    // SS_CENTERIMAGE would force the text onto a single line, and a grid label has line breaks.
    SetWindowLongA(d.TileWindow, GWL_STYLE, static_cast<LONG>(style & ~(SS_CENTER | SS_CENTERIMAGE)));
  }
  SetWindowTextA(d.TileWindow, text);
}

void SelectFromTile(int p) {
  SendDlgItemMessageA(MainWindow, IDC_DISPLAY_SELECTOR, CB_SETCURSEL, p, 0);
  // CB_SETCURSEL sends no CBN_SELCHANGE of its own, so the notification is posted here, as if the
  // entry had been picked in the list.
  PostMessageA(MainWindow, WM_COMMAND, static_cast<WPARAM>(MAKELONG(IDC_DISPLAY_SELECTOR, CBN_SELCHANGE)),
               reinterpret_cast<LPARAM>(GetDlgItem(MainWindow, IDC_DISPLAY_SELECTOR)));
}

// The mark follows the pending state, while identify needs the applied one: ShowIdentifyOverlay
// does nothing for a display that is not yet on the desktop.
void PrepareMonitorMenu(int p) {
  const DISPLAY_ENTRY& d = DisplayTable[p];
  const bool primary = (d.Device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0;
  const UINT mark = primary ? IDM_PRIMARY : PendingAttached(d) ? IDM_SECONDARY : IDM_UNATTACHED;
  CheckMenuRadioItem(MonitorMenu, IDM_PRIMARY, IDM_UNATTACHED, mark, MF_BYCOMMAND);
  auto enable = [](UINT id, bool on) { EnableMenuItem(MonitorMenu, id, MF_BYCOMMAND | (on ? MF_ENABLED : MF_GRAYED)); };
  enable(IDM_PRIMARY, true);
  enable(IDM_SECONDARY, !primary);
  enable(IDM_UNATTACHED, !primary);
  const bool applied = AppliedAttached(d);
  enable(IDM_IDENTIFY, applied);
  enable(IDM_OPTIONS, (d.Flags & DF_RULES) && applied);
  enable(IDM_NON_STANDARD_MODES, (d.Flags & DF_RULES) && applied);
  enable(IDM_MULTISCREEN, (d.Flags & DF_ARRAY_CONFIG) && applied);
}

// Works in two phases. Past the threshold it posts a move command and the system's move loop takes
// over the mouse; the next movement to arrive here is taken as the drop.
LRESULT MouseMove(HWND tile, LPARAM lp) {
  if (Dragging) {
    SetCursor(CursorBeforeDrag);
    // The drag state is reset before the drop and the message box, whose own message loop can
    // bring further mouse messages here.
    DragArmed = FALSE;
    Dragging = FALSE;
    if (SelectedDisplay < 0 || SelectedDisplay >= DisplayCount) return TRUE;
    DisplayTable[SelectedDisplay].PendingMode.dmFields |= DM_POSITION;
    DropLayoutTile(DraggedTile && IsWindow(DraggedTile) ? DraggedTile : tile);
    DraggedTile = nullptr;
    const DISPLAY_ENTRY& d = DisplayTable[SelectedDisplay];
    if (Options.ShowReminderMessages && !PendingAttached(d)) {
      char text[64];
      std::snprintf(text, sizeof text, "Do you want to attach monitor #%d?", DisplayNumber(d));
      if (MessageBoxA(MainWindow, text, "Tilewain", MB_YESNO | MB_ICONQUESTION) == IDYES)
        SendMessageA(MainWindow, WM_COMMAND, IDM_SECONDARY, 0);
    }
    return TRUE;
  }
  if (!DragArmed) return TRUE;
  POINT p{};
  if (!GetCursorPos(&p)) return TRUE;
  // Ten pixels along either axis start the drag: (9, 9) does not, (10, 0) does.
  if (std::abs(p.x - DragStart.x) < kDragThreshold && std::abs(p.y - DragStart.y) < kDragThreshold) return TRUE;
  Dragging = TRUE;
  DraggedTile = tile;
  CursorBeforeDrag = SetCursor(DragCursor);
  RECT client{};
  if (GetClientRect(tile, &client)) {
    // A child window is placed in its parent's client coordinates, hence the conversion; half the
    // tile's size is taken off to centre it under the pointer.
    POINT at = p;
    ScreenToClient(Preview(), &at);
    SetWindowPos(tile, nullptr, at.x - client.right / 2, at.y - client.bottom / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER);
  }
  // Adding 2, the value of HTCAPTION, starts a move by mouse as if a caption had been pressed. It
  // is posted so that the loop begins after this message is finished.
  PostMessageA(tile, WM_SYSCOMMAND, SC_MOVE + 2, lp);
  return TRUE;
}

// A tile passes WM_SETCURSOR up to its parent, with the mouse message that caused it in the high
// word of lp. The preview can so follow the mouse over its tiles without replacing their
// procedures.
LRESULT SetCursorMessage(HWND over, LPARAM lp) {
  const int p = TileIndex(over);
  if (p < 0 || LOWORD(lp) != HTCLIENT) return TRUE;
  switch (HIWORD(lp)) {
    case WM_RBUTTONDOWN: SelectFromTile(p); return TRUE;
    case WM_RBUTTONUP:
      if (MonitorMenu) {
        PrepareMonitorMenu(p);
        POINT c{};
        GetCursorPos(&c);
        TrackPopupMenu(MonitorMenu, TPM_CENTERALIGN, c.x, c.y, 0, MainWindow, nullptr);
      }
      return TRUE;
    case WM_LBUTTONDOWN:
      DragArmed = TRUE;
      GetCursorPos(&DragStart);
      return FALSE;
    case WM_LBUTTONUP: DragArmed = FALSE; return TRUE;
    case WM_MOUSEMOVE: return MouseMove(over, lp);
  }
  return TRUE;
}

}  // namespace

// Each member is named by its display number (its enumeration index + 1), as the selector, the tiles and
// the MultiScreen lists name it, not by its table position + 1: the two differ only behind a mirroring
// device. The map's end marker ends the label, so cells without a member show nothing.
void BuildArrayLabel(const MP_ARRAY_CONFIG& a, char* text, std::size_t size) {
  if (size == 0) return;
  text[0] = 0;
  std::size_t used = 0, entry = 0;
  const uint64_t columns = ArrayColumns(a), rows = ArrayRows(a);
  for (uint64_t r = 0; r < rows; ++r) {
    if (r > 0 && used + 1 < size) text[used++] = '\n', text[used] = 0;
    for (uint64_t c = 0; c < columns; ++c) {
      if (entry >= kArrayMapEntries || a.aucArrayMap[entry] == kArrayMapEnd) return;
      const uint32_t found = FindDisplayByDevice(a.aucArrayMap[entry++]);
      const int number = found == kNoDevice ? 256 : DisplayNumber(DisplayTable[found]);
      // Two columns and two rows holding displays 1 to 4 read " 1  2" and " 3  4" on two lines.
      const int n = std::snprintf(text + used, size - used, c + 1 < columns ? "%2d " : "%2d", number);
      // A number that does not fit whole is cut off again, so the label does not end in part of
      // one.
      if (n < 0 || static_cast<std::size_t>(n) >= size - used) {
        text[used] = 0;
        return;
      }
      used += static_cast<std::size_t>(n);
    }
  }
}

// The result is at least 1, so callers can divide by it. A 1920 x 1080 desktop in a 300 x 200 area
// gives m = 6 and 6 + 2 + 1 = 9, which leaves a margin round the tiles.
LONG GetPreviewScale(const RECT& client, const SIZE& desktop) {
  const int64_t cw = std::max<int64_t>(1, client.right - client.left);
  const int64_t ch = std::max<int64_t>(1, client.bottom - client.top);
  const int64_t m = std::max<int64_t>(std::max<int64_t>(0, desktop.cx) / cw, std::max<int64_t>(0, desktop.cy) / ch);
  return static_cast<LONG>(m + m / 3 + 1);
}

// A 1280 x 1024 display at x = -1280 beside a 1920 x 1080 primary at 0 gives a left edge of -1280
// and a width of 3200. Without a valid primary both results are zero.
void ComputeDesktopBounds() {
  if (PrimaryDisplay < 0 || PrimaryDisplay >= DisplayCount) {
    DesktopBounds = {};
    DesktopSize = {};
    return;
  }
  const DEVMODEA& pm = DisplayTable[PrimaryDisplay].PendingMode;
  int64_t left = pm.dmPosition.x, top = pm.dmPosition.y;
  int64_t right = pm.dmPelsWidth, bottom = pm.dmPelsHeight;
  for (int p = 0; p < DisplayCount; ++p) {
    if (!Shown(p)) continue;
    const LAYOUT_RECT r = RectOf(DisplayTable[p]);
    left = std::min(left, r.left);
    top = std::min(top, r.top);
    right = std::max(right, r.right);
    bottom = std::max(bottom, r.bottom);
  }
  DesktopBounds = {static_cast<LONG>(left), static_cast<LONG>(top)};
  DesktopSize = {static_cast<LONG>(std::min<int64_t>(right - left, INT32_MAX)),
                 static_cast<LONG>(std::min<int64_t>(bottom - top, INT32_MAX))};
}

// To be called once: a second call would store PreviewWndProc in StaticProc and make it call
// itself without end. The id kFirstTileId + p is how TileIndex finds the display again. MainWindow
// must already be set for the layout at the end to do anything.
void CreateLayoutTiles(HWND window) {
  HWND preview = GetDlgItem(window, IDC_PREVIEW);
  if (!preview) return;
  for (int p = 0; p < DisplayCount; ++p) {
    DISPLAY_ENTRY& d = DisplayTable[p];
    char text[16];
    std::snprintf(text, sizeof text, "%d", DisplayNumber(d));
    d.TileWindow = CreateWindowExA(kTileExStyle, "Static", text, kTileStyle, 0, 0, 1, 1, preview,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(kFirstTileId + p)), Instance, nullptr);
    d.Flags |= DF_RELABEL;
  }
  StaticProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(preview, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PreviewWndProc)));
  UpdateLayoutTiles();
}

void UpdateLayoutTiles() {
  HWND preview = Preview();
  if (!preview) return;
  for (int p = 0; p < DisplayCount; ++p) {
    DISPLAY_ENTRY& d = DisplayTable[p];
    if (d.TileWindow) ShowWindow(d.TileWindow, SW_HIDE);
    if (d.Flags & DF_RELABEL) Relabel(d);
  }
  ComputeDesktopBounds();
  const Placement at = PlacementIn(preview);
  for (int p = 0; p < DisplayCount; ++p) {
    DISPLAY_ENTRY& d = DisplayTable[p];
    if (!d.TileWindow || !Shown(p)) continue;
    const DEVMODEA& m = d.PendingMode;
    // With that 3200-wide desktop in a 400 x 200 area the scale is 11 and the offset 55, so the
    // primary at x = 0 lands at 1280 / 11 + 55 = 171.
    const int64_t x = (static_cast<int64_t>(m.dmPosition.x) - DesktopBounds.x) / at.scale + at.offsetX;
    const int64_t y = (static_cast<int64_t>(m.dmPosition.y) - DesktopBounds.y) / at.scale + at.offsetY;
    SetWindowPos(d.TileWindow, nullptr, static_cast<int>(x), static_cast<int>(y),
                 static_cast<int>(m.dmPelsWidth / static_cast<DWORD>(at.scale)),
                 static_cast<int>(m.dmPelsHeight / static_cast<DWORD>(at.scale)), SWP_NOZORDER);
    ShowWindow(d.TileWindow, SW_SHOW);
  }
}

// Reverses the arithmetic of UpdateLayoutTiles, but only to within one scale step: at scale 11,
// offset 55 and left edge -1280, a distance of 171 gives 11 * 116 - 1280 = -4, not 0. The tile
// supplies just the place; the display that moves is the selected one.
void DropLayoutTile(HWND tile) {
  HWND preview = Preview();
  if (!preview || SelectedDisplay < 0 || SelectedDisplay >= DisplayCount) return;
  RECT outer{}, place{};
  GetWindowRect(preview, &outer);
  GetWindowRect(tile, &place);
  const Placement at = PlacementIn(preview);
  POINTL& pos = DisplayTable[SelectedDisplay].PendingMode.dmPosition;
  pos.x = static_cast<LONG>(int64_t{at.scale} * (place.left - outer.left - at.offsetX) + DesktopBounds.x);
  pos.y = static_cast<LONG>(int64_t{at.scale} * (place.top - outer.top - at.offsetY) + DesktopBounds.y);
  FullRefresh();
}

LRESULT PreviewWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    // Asked before a tile is painted: the colours go into its DC, and the returned brush fills its
    // background.
    case WM_CTLCOLORSTATIC: {
      const int p = TileIndex(reinterpret_cast<HWND>(lp));
      if (p < 0) break;
      HDC dc = reinterpret_cast<HDC>(wp);
      const DISPLAY_ENTRY& d = DisplayTable[p];
      const bool selected = p == SelectedDisplay;
      SetBkMode(dc, TRANSPARENT);
      if (PendingAttached(d)) {
        SetTextColor(dc, 0xFFFFFF);
        SetBkColor(dc, selected ? 0xD58E5A : 0xA56E3A);
        return reinterpret_cast<LRESULT>(selected ? SelectedTileBrush : AttachedTileBrush);
      }
      SetTextColor(dc, 0xD0D0D0);
      SetBkColor(dc, selected ? 0xD58E5A : 0x808080);
      // A hatch fills the gaps between its lines with the background colour only in the opaque mode: the
      // selected unattached tile then shows in the selected colour (its text cell in the same colour).
      SetBkMode(dc, OPAQUE);
      return reinterpret_cast<LRESULT>(UnattachedTileBrush);
    }
    case WM_COMMAND: {
      const int id = LOWORD(wp);
      if (id >= kFirstTileId && id < kFirstTileId + DisplayCount && MainWindow) SelectFromTile(id - kFirstTileId);
      return TRUE;
    }
    case WM_SETCURSOR: return SetCursorMessage(reinterpret_cast<HWND>(wp), lp);
  }
  // StaticProc is still null while SetWindowLongPtrA is installing this procedure.
  return StaticProc ? CallWindowProcA(StaticProc, h, msg, wp, lp) : DefWindowProcA(h, msg, wp, lp);
}

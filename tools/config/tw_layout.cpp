// The layout pass over the pending positions: swaps, the automatic grid, connectivity and the origin. All
// arithmetic on coordinates is 64-bit, so displays far apart (squared distances above 2^31) compare right.
#include <algorithm>
#include <cstring>

#include "tilewain.h"
#include "tw_layout.h"

namespace tw_layout {

LAYOUT_RECT Union(const LAYOUT_RECT& a, const LAYOUT_RECT& b) {
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}

bool Intersect(const LAYOUT_RECT& a, const LAYOUT_RECT& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

int64_t Distance2(int64_t x1, int64_t y1, int64_t x2, int64_t y2) {
  return (x1 - x2) * (x1 - x2) + (y1 - y2) * (y1 - y2);
}

bool Active(int i) { return (DisplayTable[i].Flags & DF_ACTIVE) != 0; }
bool Attached(int i) { return PendingAttached(DisplayTable[i]); }

void SetPosition(int i, int64_t x, int64_t y) {
  auto clamp = [](int64_t v) { return static_cast<LONG>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); };
  DisplayTable[i].PendingMode.dmPosition = {clamp(x), clamp(y)};
}

void MoveBy(int i, int64_t dx, int64_t dy) {
  const POINTL p = DisplayTable[i].PendingMode.dmPosition;
  SetPosition(i, p.x + dx, p.y + dy);
}

}  // namespace tw_layout

using namespace tw_layout;

// Places and sizes from a file or a driver may be absurd: bounded here, every sum and square of the pass
// stays far inside 64 bits (a desktop spans at most 100 displays of 65,536 pixels).
LAYOUT_RECT RectOf(const DISPLAY_ENTRY& d) {
  constexpr int64_t kMaxPlace = int64_t{1} << 24, kMaxSize = int64_t{1} << 16;
  const int64_t x = std::clamp<int64_t>(d.PendingMode.dmPosition.x, -kMaxPlace, kMaxPlace);
  const int64_t y = std::clamp<int64_t>(d.PendingMode.dmPosition.y, -kMaxPlace, kMaxPlace);
  return {x, y, x + std::min<int64_t>(d.PendingMode.dmPelsWidth, kMaxSize),
          y + std::min<int64_t>(d.PendingMode.dmPelsHeight, kMaxSize)};
}

namespace {

constexpr int kSamePlace = 9;
int ConnectedList[kMaxDisplays];
int ConnectedCount = 0;

// The active display whose top-left corner is nearest the point (first on a tie, a distance of 0 ends the
// search); `attachedMark` keeps to displays marked attached. -1 when none qualifies.
int Nearest(int64_t x, int64_t y, bool attachedMark) {
  int best = -1;
  int64_t bestDistance = 0;
  for (int i = 0; i < DisplayCount; ++i) {
    if (!Active(i) || (attachedMark && !(DisplayTable[i].LayoutMarks & LM_ATTACHED))) continue;
    const LAYOUT_RECT r = RectOf(DisplayTable[i]);
    const int64_t dd = Distance2(r.left, r.top, x, y);
    if (best < 0 || dd < bestDistance) {
      best = i;
      bestDistance = dd;
      if (dd == 0) break;
    }
  }
  return best;
}

bool InMiddleHalf(const LAYOUT_RECT& r, int64_t x, int64_t y) {
  const int64_t qw = (r.right - r.left) / 4, qh = (r.bottom - r.top) / 4;
  return r.left + qw <= x && x < r.right - qw && r.top + qh <= y && y < r.bottom - qh;
}

bool SharesEdge(const LAYOUT_RECT& a, const LAYOUT_RECT& b) {
  if ((a.left == b.right || a.right == b.left) && a.top < b.bottom && a.bottom > b.top) return true;
  return (a.top == b.bottom || a.bottom == b.top) && a.left < b.right && a.right > b.left;
}

bool OfKind(int i, bool attachedOnly) { return Active(i) && (!attachedOnly || Attached(i)); }

}  // namespace

BOOL OverlapsAnyDisplay(int d, const LAYOUT_RECT& r) {
  for (int i = 0; i < DisplayCount; ++i)
    if (i != d && Active(i) && Intersect(r, RectOf(DisplayTable[i]))) return TRUE;
  return FALSE;
}

void SwapDisplayPlaces(int a, int b) {
  if (a == b) return;
  DISPLAY_ENTRY &x = DisplayTable[a], &y = DisplayTable[b];
  std::swap(x.PendingMode.dmPosition, y.PendingMode.dmPosition);
  std::swap(x.LayoutKey, y.LayoutKey);
  std::swap(x.LayoutMarks, y.LayoutMarks);
}

int SamePlace() {
  for (int i = 0; i < DisplayCount; ++i) {
    if (!Active(i) || !Attached(i)) continue;
    for (int j = i + 1; j < DisplayCount; ++j) {
      if (!Active(j) || !Attached(j)) continue;
      const POINTL a = DisplayTable[i].PendingMode.dmPosition, b = DisplayTable[j].PendingMode.dmPosition;
      if (a.x == b.x && a.y == b.y) return kSamePlace;
    }
  }
  return 0;
}

void ArrangeGrid() {
  const int n = DisplayCount;
  if (n <= 0) return;
  int columns = n, rows = 1;
  if (n > 8) {
    int c = 1;
    while ((c + 1) * (c + 1) <= n) ++c;
    if (c * c == n) {
      columns = rows = c;
    } else {
      columns = n <= 20 ? 4 : 8;
      rows = (n + columns - 1) / columns;
    }
  }
  // The primary first, then the attached displays, then the detached ones.
  int order[kMaxDisplays];
  int count = 0;
  order[count++] = PrimaryDisplay;
  for (int pass = 0; pass < 2; ++pass)
    for (int i = 0; i < n; ++i) {
      if (i == PrimaryDisplay || !Active(i)) continue;
      const uint32_t s = DisplayTable[i].Device.StateFlags;
      const bool attached = s & DISPLAY_DEVICE_ATTACHED_TO_DESKTOP, primary = s & DISPLAY_DEVICE_PRIMARY_DEVICE;
      if (primary) continue;
      if ((pass == 0 && attached) || (pass == 1 && !attached)) order[count++] = i;
    }
  const int cells = std::min(count, columns * rows);
  int64_t x = 0, y = 0, lowest = 0;
  for (int k = 0; k < cells; ++k) {
    if (k > 0 && k % columns == 0) {
      x = 0;
      y = lowest;
    }
    const int i = order[k];
    if (!Active(i)) continue;  // an inactive primary keeps its place and its cell
    SetPosition(i, x, y);
    x += DisplayTable[i].PendingMode.dmPelsWidth;
    lowest = std::max<int64_t>(lowest, y + DisplayTable[i].PendingMode.dmPelsHeight);
  }
}

void NormalizeOrigin() {
  if (DisplayCount <= 0 || PrimaryDisplay < 0 || PrimaryDisplay >= DisplayCount) return;
  const POINTL origin = DisplayTable[PrimaryDisplay].PendingMode.dmPosition;
  for (int i = 0; i < DisplayCount; ++i) {
    MoveBy(i, -static_cast<int64_t>(origin.x), -static_cast<int64_t>(origin.y));
    DEVMODEA& m = DisplayTable[i].PendingMode;
    if (m.dmPosition.x != DisplayTable[i].ModeInEffect.dmPosition.x ||
        m.dmPosition.y != DisplayTable[i].ModeInEffect.dmPosition.y)
      m.dmFields |= DM_POSITION;
  }
}

BOOL CheckConnectivity(int moved, BOOL attachedOnly) {
  ConnectedCount = 0;
  int attachedCount = 0, activeCount = 0;
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& e = DisplayTable[i];
    e.LayoutMarks &= ~(LM_CONNECTED | LM_ATTACHED);
    if (Attached(i)) {
      e.LayoutMarks |= LM_ATTACHED;
      if (Active(i)) ++attachedCount;
    }
    if (Active(i)) ++activeCount;
  }
  int start = moved;
  if (attachedOnly && !Attached(moved)) {
    const LAYOUT_RECT r = RectOf(DisplayTable[moved]);
    const int near = Nearest(r.left, r.top, true);
    if (near >= 0) start = near;
  }
  ResolveAllOverlaps(start);
  ConnectedList[ConnectedCount++] = start;
  DisplayTable[start].LayoutMarks |= LM_CONNECTED;
  for (int k = 0; k < ConnectedCount; ++k) {
    const LAYOUT_RECT rk = RectOf(DisplayTable[ConnectedList[k]]);
    for (int i = 0; i < DisplayCount; ++i) {
      if (!OfKind(i, attachedOnly) || (DisplayTable[i].LayoutMarks & LM_CONNECTED)) continue;
      if (!SharesEdge(RectOf(DisplayTable[i]), rk)) continue;
      ConnectedList[ConnectedCount++] = i;
      DisplayTable[i].LayoutMarks |= LM_CONNECTED;
    }
  }
  // Only displays of the kind count: a start display that is not (no display attached) is no member.
  int connected = 0;
  for (int k = 0; k < ConnectedCount; ++k) connected += OfKind(ConnectedList[k], attachedOnly) ? 1 : 0;
  return connected == (attachedOnly ? attachedCount : activeCount);
}

// The smallest gap between a display of the kind that is not connected and a connected one, as the move
// (dx, dy) that closes it to an overlap of one pixel on the nearer axis; false when no pair qualifies.
bool FindSmallestGap(BOOL attachedOnly, int64_t* moveX, int64_t* moveY) {
  bool found = false;
  int64_t best = 0;
  for (int d = 0; d < DisplayCount; ++d) {
    if (!OfKind(d, attachedOnly) || (DisplayTable[d].LayoutMarks & LM_CONNECTED)) continue;
    const LAYOUT_RECT rd = RectOf(DisplayTable[d]);
    for (int k = 0; k < ConnectedCount; ++k) {
      const LAYOUT_RECT rk = RectOf(DisplayTable[ConnectedList[k]]);
      const LAYOUT_RECT u = Union(rd, rk);
      int64_t gx = (u.right - u.left) - (rd.right - rd.left) - (rk.right - rk.left);
      int64_t gy = (u.bottom - u.top) - (rd.bottom - rd.top) - (rk.bottom - rk.top);
      if (gx >= gy) gy = std::max<int64_t>(gy + 1, 0);
      else gx = std::max<int64_t>(gx + 1, 0);
      const int64_t distance = gx * gx + gy * gy;
      if (!found || distance < best) {
        found = true;
        best = distance;
        *moveX = rd.left >= rk.right ? -gx : gx;
        *moveY = rd.top >= rk.bottom ? -gy : gy;
      }
      if (distance == 1) break;
    }
  }
  return found;
}

void MoveGroupByGap(BOOL attachedOnly) {
  int64_t moveX = 0, moveY = 0;
  if (!FindSmallestGap(attachedOnly, &moveX, &moveY)) return;
  for (int i = 0; i < DisplayCount; ++i)
    if (!(DisplayTable[i].LayoutMarks & LM_CONNECTED)) MoveBy(i, moveX, moveY);
}

void UpdateLayout(int moved) {
  if (DisplayCount < 2 || moved < 0 || moved >= DisplayCount) {
    NormalizeOrigin();
    return;
  }
  const LAYOUT_RECT r = RectOf(DisplayTable[moved]);
  for (int i = 0; i < DisplayCount; ++i) {
    const bool active = !(IsArrayMember(i) && !Attached(i));
    DisplayTable[i].Flags = active ? (DisplayTable[i].Flags | DF_ACTIVE) : (DisplayTable[i].Flags & ~DF_ACTIVE);
  }
  if (Active(moved)) {
    const bool sameSize = r.right - r.left == LastSize.cx && r.bottom - r.top == LastSize.cy;
    if (sameSize) {
      if (r.left == LastPosition.x && r.top == LastPosition.y) {
        if (SamePlace()) ArrangeGrid();
      } else if (OverlapsAnyDisplay(moved, r)) {
        // A drop onto the middle half of another display trades places with it.
        SetPosition(moved, LastPosition.x, LastPosition.y);
        const int near = Nearest(r.left, r.top, false);
        SetPosition(moved, r.left, r.top);
        if (near >= 0 && near != moved && InMiddleHalf(RectOf(DisplayTable[near]), (r.left + r.right) / 2, (r.top + r.bottom) / 2)) {
          SetPosition(moved, LastPosition.x, LastPosition.y);
          SwapDisplayPlaces(moved, near);
        }
      }
    }
    // Each round joins at least one display; the bound only guards against a layout that never settles.
    const int rounds = 4 * DisplayCount;
    for (int k = 0; k < rounds && !CheckConnectivity(moved, TRUE); ++k) MoveGroupByGap(TRUE);
    for (int k = 0; k < rounds && !CheckConnectivity(moved, FALSE); ++k) MoveGroupByGap(FALSE);
  }
  NormalizeOrigin();
}

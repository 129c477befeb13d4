// Overlap resolution and edge snapping of the layout pass: a display that overlaps another, or stands free
// of all others, is pushed beside the rest and slid along the edge it then touches until an edge lines up.
#include <algorithm>
#include <climits>
#include <cstdlib>

#include "tilewain.h"
#include "tw_layout.h"

using namespace tw_layout;

namespace {

// Classifies where one display lies relative to the union of the others, then picks a remedy: push
// it against the nearest neighbour, close a gap inside the union, or make room where it overlaps.
// Positions are changed directly in the display table, so each step reads its rectangles again
// after a move and the order of calls decides the result. An attached display is placed by the
// attached ones alone, and unattached displays it lands on are moved aside afterwards in most of
// its cases. With SnapToEdge on, many of the moves end with a slide along the shared edge.
constexpr int64_t kEmptyLow = 0x7FFFFFFF;
constexpr int64_t kEmptyHigh = -0x7FFFFFFF;  // 0x80000001 as a signed 32-bit value
constexpr LAYOUT_RECT kEmpty{kEmptyLow, kEmptyLow, kEmptyHigh, kEmptyHigh};
constexpr int64_t kNone = INT64_MAX;

// The side of its neighbour on which the display lies. Above and below slide horizontally in
// SnapEdge, left and right vertically.
enum Snap { kAbove = 0, kBelow = 1, kLeftOf = 2, kRightOf = 3, kNoSnap = -1 };

// Width and height of a union as the 32-bit desktop arithmetic gives them (the empty union is 2 x 2).
uint32_t WidthOf(const LAYOUT_RECT& u) { return static_cast<uint32_t>(u.right) - static_cast<uint32_t>(u.left); }
uint32_t HeightOf(const LAYOUT_RECT& u) { return static_cast<uint32_t>(u.bottom) - static_cast<uint32_t>(u.top); }

// Tells whether N counts as a neighbour of D. An attached D sees only attached displays, an
// unattached one sees all active ones.
bool Qualifies(int n, int d) { return n != d && Active(n) && (!Attached(d) || Attached(n)); }

struct Classification {
  LAYOUT_RECT all = kEmpty, attached = kEmpty;
  int code = 5;
  bool overlap = false, attachedOverlap = false;
  int container = -1;
  bool touches = false;
};

// Numbers the nine fields around the union row by row from the top left: 1 is above and left, 5
// shares both spans, 9 is below and right. A display ending at x = 800 beside a union starting
// there, in the same rows, gets column 0 and row 1, so 4. Against the empty union the result is 1.
int PositionCode(const LAYOUT_RECT& d, const LAYOUT_RECT& u) {
  const int column = d.right <= u.left ? 0 : d.left >= u.right ? 2 : 1;
  const int row = d.bottom <= u.top ? 0 : d.top >= u.bottom ? 2 : 1;
  return row * 3 + column + 1;
}

// Measures D against every other active display. Overlaps are counted with unattached displays
// too, but when D is attached only attached ones can count as touching.
Classification ClassifyOverlap(int d) {
  Classification c;
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  const int64_t cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  // An edge touches when it lies flush on a neighbour along more than a corner; the inside flags
  // cancel that where the same edge also lies within an overlapped display.
  bool touch[4] = {}, inside[4] = {};  // top, bottom, left, right
  for (int n = 0; n < DisplayCount; ++n) {
    if (n == d || !Active(n)) continue;
    const LAYOUT_RECT q = RectOf(DisplayTable[n]);
    c.all = Union(c.all, q);
    if (Attached(n)) c.attached = Union(c.attached, q);
    const bool hits = Intersect(r, q);
    if (hits) {
      c.overlap = true;
      if (Attached(n)) c.attachedOverlap = true;
      // The display holding D's centre; if several do, the last in the table is kept.
      if (q.left <= cx && cx < q.right && q.top <= cy && cy < q.bottom) c.container = n;
      // An edge of D inside a display it overlaps touches nothing there.
      const bool spanX = r.left < q.right && q.left <= r.right, spanY = r.top < q.bottom && q.top <= r.bottom;
      if (q.top <= r.top && r.top < q.bottom && spanX) inside[0] = true;
      if (q.top < r.bottom && r.bottom <= q.bottom && spanX) inside[1] = true;
      if (q.left <= r.left && r.left < q.right && spanY) inside[2] = true;
      if (q.left < r.right && r.right <= q.right && spanY) inside[3] = true;
    }
    if (Attached(d) && !Attached(n)) continue;
    const bool overlapX = q.left < r.right && r.left < q.right, overlapY = q.top < r.bottom && r.top < q.bottom;
    if (q.bottom == r.top && overlapX) touch[0] = true;
    if (q.top == r.bottom && overlapX) touch[1] = true;
    if (q.right == r.left && overlapY) touch[2] = true;
    if (q.left == r.right && overlapY) touch[3] = true;
  }
  for (int s = 0; s < 4; ++s) c.touches = c.touches || (touch[s] && !inside[s]);
  c.code = PositionCode(r, Attached(d) ? c.attached : c.all);
  // An inactive display is reported as touching and free of overlap, which makes ResolveOverlap
  // leave it alone.
  if (!Active(d)) {
    c.touches = true;
    c.overlap = c.attachedOverlap = false;
  }
  return c;
}

// Keeps the smallest value, the first on a tie. The callers' displays lie outside the union, so no
// distance is below 0 and the search can end there.
void Consider(int64_t value, int64_t& best, int& bestIndex, int n, bool& done) {
  if (bestIndex < 0 || value < best) {
    best = value;
    bestIndex = n;
    if (value == 0) done = true;
  }
}

int AttachedDisplays() {
  int count = 0;
  for (int i = 0; i < DisplayCount; ++i) count += Attached(i) ? 1 : 0;
  return count;
}

// Puts E to the right of a wide or square union and below a tall one, then draws it back to the
// nearest display in its rows or columns. With a union ending at 3200, E first goes to x = 3200;
// if the only display in its rows ends at 1920, it moves on to x = 1920. With none in its rows it
// stays at the union's edge.
void PutBeside(int e, const LAYOUT_RECT& u) {
  const POINTL p = DisplayTable[e].PendingMode.dmPosition;
  if (WidthOf(u) >= HeightOf(u)) {
    SetPosition(e, u.right, p.y);
    PushDisplayOut(e, 6);
  } else {
    SetPosition(e, p.x, u.bottom);
    PushDisplayOut(e, 8);
  }
}

}  // namespace

// Brings D flush against the nearest neighbour on the side given by the position code. Corner
// codes compare the facing corners; side codes compare the gap to neighbours sharing D's rows or
// columns. Without such a neighbour D stays where it is.
void PushDisplayOut(int d, int code) {
  if (code == 5 || code < 1 || code > 9) return;
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  const int64_t w = r.right - r.left, h = r.bottom - r.top;
  int best = -1;
  int64_t bestValue = 0;
  bool done = false;
  for (int n = 0; n < DisplayCount && !done; ++n) {
    if (!Qualifies(n, d)) continue;
    const LAYOUT_RECT q = RectOf(DisplayTable[n]);
    const bool overlapX = q.left < r.right && r.left < q.right, overlapY = q.top < r.bottom && r.top < q.bottom;
    switch (code) {
      case 1: Consider(Distance2(r.right, r.bottom, q.left, q.top), bestValue, best, n, done); break;
      case 3: Consider(Distance2(r.left, r.bottom, q.right, q.top), bestValue, best, n, done); break;
      case 7: Consider(Distance2(r.right, r.top, q.left, q.bottom), bestValue, best, n, done); break;
      case 9: Consider(Distance2(r.left, r.top, q.right, q.bottom), bestValue, best, n, done); break;
      case 2: if (overlapX) Consider(q.top - r.bottom, bestValue, best, n, done); break;
      case 4: if (overlapY) Consider(q.left - r.right, bestValue, best, n, done); break;
      case 6: if (overlapY) Consider(r.left - q.right, bestValue, best, n, done); break;
      case 8: if (overlapX) Consider(r.top - q.bottom, bestValue, best, n, done); break;
    }
  }
  if (best < 0) return;
  const LAYOUT_RECT q = RectOf(DisplayTable[best]);
  int64_t x = r.left, y = r.top;
  int direction = kNoSnap, sign = 0;
  switch (code) {
    case 1: {
      // The axis with the larger gap becomes the flush one; on the other, D is left overlapping
      // the neighbour's span by one pixel, so that they share an edge and not just a corner. For D
      // of 800x600 at (-1000, -700) and a neighbour at (0, 0), the gaps are 200 and 100, so D goes
      // to (-800, -599). The sign lets SnapEdge slide only toward more contact. The other corner
      // cases mirror this.
      const int64_t dx = q.left - r.right, dy = q.top - r.bottom;
      if (dx > dy) x = q.left - w, y = q.top - h + 1, direction = kLeftOf, sign = 1;
      else x = q.left - w + 1, y = q.top - h, direction = kAbove, sign = 1;
      break;
    }
    case 3: {
      const int64_t dx = r.left - q.right, dy = q.top - r.bottom;
      if (dx > dy) x = q.right, y = q.top - h + 1, direction = kRightOf, sign = 1;
      else x = q.right - 1, y = q.top - h, direction = kAbove, sign = -1;
      break;
    }
    case 7: {
      const int64_t dx = q.left - r.right, dy = r.top - q.bottom;
      if (dx > dy) x = q.left - w, y = q.bottom - 1, direction = kLeftOf, sign = -1;
      else x = q.left - w + 1, y = q.bottom, direction = kBelow, sign = 1;
      break;
    }
    case 9: {
      const int64_t dx = r.left - q.right, dy = r.top - q.bottom;
      if (dx > dy) x = q.right, y = q.bottom - 1, direction = kRightOf, sign = -1;
      else x = q.right - 1, y = q.bottom, direction = kBelow, sign = -1;
      break;
    }
    case 2: y += bestValue, direction = kAbove; break;
    case 4: x += bestValue, direction = kLeftOf; break;
    case 6: x = q.right, direction = kRightOf; break;
    case 8: y = q.bottom, direction = kBelow; break;
  }
  SetPosition(d, x, y);
  if (Options.SnapToEdge) SnapEdge(d, direction, sign);
}

// Clears unattached displays from under D, which itself stays put. The union starts with D and all
// others and grows after each move, so the next display is not set on top of the last one.
void PushOutUnattached(int d) {
  const Classification c = ClassifyOverlap(d);
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  LAYOUT_RECT u = Union(r, c.all);
  for (int e = 0; e < DisplayCount; ++e) {
    if (e == d || !Active(e) || Attached(e) || !Intersect(RectOf(DisplayTable[e]), r)) continue;
    PutBeside(e, u);
    u = Union(u, RectOf(DisplayTable[e]));
  }
}

// The edge distances from D to its nearest neighbours: left, right (over the neighbours whose vertical span
// overlaps D's), top, bottom (horizontal span); the smallest in size wins, the first on a tie; kNone when
// no neighbour qualifies. Positive is a gap, negative an overlap.
void NearestEdgeDistances(int d, int64_t gap[4]) {
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  for (int i = 0; i < 4; ++i) gap[i] = kNone;
  auto keep = [](int64_t& slot, int64_t v) {
    if (slot == kNone || std::llabs(v) < std::llabs(slot)) slot = v;
  };
  for (int n = 0; n < DisplayCount; ++n) {
    if (!Qualifies(n, d)) continue;
    const LAYOUT_RECT q = RectOf(DisplayTable[n]);
    if (q.top < r.bottom && r.top < q.bottom) {
      keep(gap[0], r.left - q.right);
      keep(gap[1], q.left - r.right);
    }
    if (q.left < r.right && r.left < q.right) {
      keep(gap[2], r.top - q.bottom);
      keep(gap[3], q.top - r.bottom);
    }
  }
}

// For a display within the union's span that needs drawing to a neighbour: the smaller positive
// gap on each axis gives a move, and the shorter of the two moves is kept.
void CloseGaps(int d) {
  int64_t gap[4];  // left, right, top, bottom
  NearestEdgeDistances(d, gap);
  auto positive = [](int64_t v) { return v != kNone && v > 0; };
  // A move toward the smaller gap; negative = left or up.
  auto choose = [&](int64_t back, int64_t forward) -> int64_t {
    if (positive(back)) return positive(forward) && forward < back ? forward : -back;
    return positive(forward) ? forward : 0;
  };
  const int64_t h = choose(gap[0], gap[1]), v = choose(gap[2], gap[3]);
  // Both moves are made first, so that the overlap test below sees the diagonal position. If they
  // are equally long and that position is free, both stay; otherwise one is taken back.
  MoveBy(d, h, v);
  // The two moves are compared by their size, not their sign: a move left or up is as long as one right or
  // down, and only so is a display with a gap on one axis alone left where it is.
  const int64_t ha = std::llabs(h), va = std::llabs(v);
  int direction = kNoSnap;
  if (ha == va && ha != 0 && !OverlapsAnyDisplay(d, RectOf(DisplayTable[d]))) return;
  // With 30 to the right and 80 upward, the upward move is undone and D ends 30 further right, to
  // the left of the neighbour it met.
  if (ha <= va) {
    MoveBy(d, 0, -v);
    if (h < 0) direction = kRightOf;
    else if (h > 0) direction = kLeftOf;
  } else {
    MoveBy(d, -h, 0);
    if (v < 0) direction = kBelow;
    else if (v > 0) direction = kAbove;
  }
  if (Options.SnapToEdge && direction != kNoSnap) SnapEdge(d, direction, 0);
}

// Frees D from displays it overlaps inside the union. It tries one position up and left and one
// down and right, takes whichever suffices alone, and otherwise spreads the layout around D's
// centre. LayoutKey and LM_ORDERED in the table are overwritten as scratch space.
void ResolveInside(int d, int container) {
  const LAYOUT_RECT start = RectOf(DisplayTable[d]);
  for (int i = 0; i < DisplayCount; ++i) {
    const LAYOUT_RECT q = RectOf(DisplayTable[i]);
    DisplayTable[i].LayoutKey = Distance2(q.left, q.top, start.left, start.top);
    DisplayTable[i].LayoutMarks &= ~LM_ORDERED;
  }
  int order[kMaxDisplays];
  // A selection sort by distance from D's starting corner, nearest first. On equal keys the later
  // table entry comes first. D is in the list too, so the loops below skip it.
  for (int k = 0; k < DisplayCount; ++k) {
    int pick = -1;
    for (int i = 0; i < DisplayCount; ++i)
      if (!(DisplayTable[i].LayoutMarks & LM_ORDERED) && (pick < 0 || DisplayTable[i].LayoutKey <= DisplayTable[pick].LayoutKey))
        pick = i;
    order[k] = pick;
    DisplayTable[pick].LayoutMarks |= LM_ORDERED;
  }
  int direction = kNoSnap;
  if (Options.SnapToEdge) {
    // Before resolving, D is lined up with the nearest active display by the shortest of eight
    // moves, four per axis, each bringing one of D's edges onto one of that display's edges. A tie
    // between the axes goes to the horizontal move.
    int q = -1;
    for (int k = 0; k < DisplayCount && q < 0; ++k)
      if (order[k] != d && Active(order[k])) q = order[k];
    if (q >= 0) {
      const LAYOUT_RECT o = RectOf(DisplayTable[q]);
      struct Move {
        int64_t amount;
        int direction;
      };
      auto shorter = [](Move a, Move b) { return std::llabs(b.amount) < std::llabs(a.amount) ? b : a;  };
      const Move vertical = shorter(shorter({o.top - start.bottom, kAbove}, {o.top - start.top, kBelow}),
                                    shorter({o.bottom - start.top, kBelow}, {o.bottom - start.bottom, kAbove}));
      const Move horizontal = shorter(shorter({o.left - start.right, kLeftOf}, {o.left - start.left, kRightOf}),
                                      shorter({o.right - start.left, kRightOf}, {o.right - start.right, kLeftOf}));
      if (std::llabs(vertical.amount) < std::llabs(horizontal.amount)) {
        MoveBy(d, 0, vertical.amount);
        direction = vertical.direction;
      } else {
        MoveBy(d, horizontal.amount, 0);
        direction = horizontal.direction;
      }
    }
  }
  // Read again because the alignment above may have moved D; the centre fixed here also decides
  // later which displays make way.
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  const int64_t cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
  const int64_t w = r.right - r.left, h = r.bottom - r.top;
  LAYOUT_RECT r1 = r, r2 = r;
  // R1 escapes up and left from a display beyond D's centre that it still meets; every other display it
  // meets (one before the centre, or one beyond it that R1 has already left) pushes R2 down and right.
  for (int k = 0; k < DisplayCount; ++k) {
    const int i = order[k];
    if (i == d || !Active(i)) continue;
    const LAYOUT_RECT q = RectOf(DisplayTable[i]);
    if (q.right > cx && q.bottom > cy && Intersect(q, r1)) {
      const int64_t ow = r1.right - q.left, oh = r1.bottom - q.top;
      // Cross-multiplied form of ow / w <= oh / h: D leaves along the axis where the overlap is
      // the smaller share of its size. For 800x600 with an overlap of 400 by 200, 240000 exceeds
      // 160000, so it goes up by 200.
      if (ow * h <= oh * w) r1.left -= ow, r1.right -= ow;
      else r1.top -= oh, r1.bottom -= oh;
    } else if (Intersect(q, r2)) {
      const int64_t ow = q.right - r2.left, oh = q.bottom - r2.top;
      if (ow * h <= oh * w) r2.left += ow, r2.right += ow;
      else r2.top += oh, r2.bottom += oh;
    }
  }
  const int64_t a = r.left - r1.left, b = r.top - r1.top, c = r2.left - r.left, e = r2.top - r.top;
  // Opens a gap: D takes the down-right position, and displays beyond its old centre shift by both
  // escapes together, which leaves D as far from them as the up-left position would. With a = 500
  // and c = 200, D moves right by 200 and they move by 700.
  auto insert = [&] {
    MoveBy(d, c, e);
    for (int i = 0; i < DisplayCount; ++i) {
      if (i == d) continue;
      const LAYOUT_RECT q = RectOf(DisplayTable[i]);
      if (q.right > cx && q.bottom > cy) MoveBy(i, a + c, b + e);
    }
  };
  if (a == 0 && b == 0 && c == 0 && e == 0) {
    // Nothing is met any more after the alignment, so only the slide along that edge remains.
    if (Options.SnapToEdge && direction != kNoSnap) SnapEdge(d, direction, 0);
  } else if (container >= 0) {
    insert();
  } else if (c == 0 && e == 0) {
    // The escape was worked out against one display after another and may have run into one
    // handled earlier, so it is used only if free.
    if (OverlapsAnyDisplay(d, r1)) return insert();
    SetPosition(d, r1.left, r1.top);
    if (Options.SnapToEdge) SnapEdge(d, a > 0 ? kLeftOf : kAbove, 0);
  } else if (a == 0 && b == 0) {
    if (OverlapsAnyDisplay(d, r2)) return insert();
    SetPosition(d, r2.left, r2.top);
    if (Options.SnapToEdge) SnapEdge(d, c > 0 ? kRightOf : kBelow, 0);
  } else {
    insert();
  }
}

// Chooses the remedy from a fresh classification. A display that touches a neighbour and overlaps
// nothing is already in place.
void ResolveOverlap(int d) {
  const Classification c = ClassifyOverlap(d);
  if (!c.overlap && c.touches) return;
  if (Attached(d)) {
    // The only attached display has no attached neighbour to be placed by, so it stays and the
    // unattached ones give way.
    if (AttachedDisplays() == 1) {
      PushOutUnattached(d);
    } else if (c.code == 5 && c.attachedOverlap) {
      ResolveInside(d, c.container);
    } else if (c.code == 5) {
      CloseGaps(d);
      PushOutUnattached(d);
    } else {
      PushDisplayOut(d, c.code);
      PushOutUnattached(d);
    }
    return;
  }
  // An unattached display makes room among other unattached ones, but when it overlaps an attached
  // one it is itself put beside the whole union.
  if (c.code == 5 && c.overlap && !c.attachedOverlap) ResolveInside(d, c.container);
  else if (c.code == 5 && c.attachedOverlap) PutBeside(d, c.all);
  else if (c.code == 5) CloseGaps(d);
  else PushDisplayOut(d, c.code);
}

// The start display is resolved first, so the others adjust to its result. The loop visits it
// again, since later moves can affect it.
void ResolveAllOverlaps(int start) {
  if (start < 0 || start >= DisplayCount) return;
  ResolveOverlap(start);
  for (int i = 0; i < DisplayCount; ++i) ResolveOverlap(i);
}

// Slides D along the edge named by the direction until one of its ends lines up with a
// neighbour's. A negative sign allows only left or up, a positive one only right or down, and 0
// takes the shorter way.
void SnapEdge(int d, int direction, int sign) {
  if (direction < kAbove || direction > kRightOf) return;
  const LAYOUT_RECT r = RectOf(DisplayTable[d]);
  const bool horizontal = direction == kAbove || direction == kBelow;
  const int64_t ds = horizontal ? r.left : r.top, de = horizontal ? r.right : r.bottom;
  // Smallest distances each way, stored without sign; kNone means there is nothing to line up with
  // on that side.
  int64_t forward = kNone, back = kNone;
  auto less = [](int64_t& slot, int64_t v) { slot = std::min(slot, v); };
  for (int n = 0; n < DisplayCount; ++n) {
    if (!Qualifies(n, d)) continue;
    const LAYOUT_RECT q = RectOf(DisplayTable[n]);
    bool near = false, flush = false;
    switch (direction) {
      case kAbove: near = q.bottom > r.top && r.bottom >= q.top, flush = r.bottom == q.top; break;
      case kBelow: near = q.bottom >= r.top && r.bottom > q.top, flush = q.bottom == r.top; break;
      case kLeftOf: near = q.right > r.left && r.right >= q.left, flush = r.right == q.left; break;
      case kRightOf: near = q.right >= r.left && r.right > q.left, flush = q.right == r.left; break;
    }
    if (!near) continue;
    const int64_t ns = horizontal ? q.left : q.top, ne = horizontal ? q.right : q.bottom;
    // Neighbours beside D rather than flush with it also act as stops: D may slide up to one that
    // lies ahead, or past one it overlaps.
    if (!flush) {
      if (ns >= de) {
        less(forward, ns - de);
        continue;
      }
      if (ne <= ds) {
        less(back, ds - ne);
        continue;
      }
      less(forward, ne - ds);
      less(back, de - ns);
    }
    // Lines up starts with starts and ends with ends. D at 100 to 900 above a neighbour at 0 to
    // 1920 gets 100 back and 1020 forward, so with sign 0 it moves to x = 0.
    if (ns >= ds) less(forward, ns - ds);
    else less(back, ds - ns);
    if (ne >= de) less(forward, ne - de);
    else less(back, de - ne);
  }
  // A distance of 0 means an edge already lines up, and sliding would undo that.
  if (forward == 0 || back == 0) return;
  int64_t move = 0;
  if (sign < 0) move = back == kNone ? 0 : -back;
  else if (sign > 0) move = forward == kNone ? 0 : forward;
  else if (forward != kNone && forward <= back) move = forward;
  else if (back != kNone) move = -back;
  if (horizontal) MoveBy(d, move, 0);
  else MoveBy(d, 0, move);
}

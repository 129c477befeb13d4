// Cosmetic lines on the boards. Each segment is normalised (left to right, downwards, no steeper than 45
// degrees), its lit columns found by the grid-intersection rule, clipped, and cut into runs: horizontal
// runs of one row, or diagonal runs for lines steeper than 26.5 degrees. Every run goes to the engine as a
// two-point segment whose end point is left out, so a run of n pixels is the segment from its first pixel
// n steps along its direction.
#include <cstdint>
#include <cstring>
#include <utility>

#include "sp_line.h"

namespace {

using i64 = std::int64_t;

constexpr UCHAR kMixRop3[16] = {0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                                0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};
// Tie directions by the normalised form (x and y exchanged 1, y negated 2, slope one 4); rows 5 and 7
// (slope one with x and y exchanged) cannot occur.
constexpr FLONG kTies[8] = {0x8080, 0x8080, 0x0080, 0x8000, 0x8000, 0x8080, 0x0080, 0x8080};
static_assert(kTies[0] == (LINE_MAJOR_TIE_DOWN | LINE_MINOR_TIE_DOWN));

i64 FloorDiv(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
i64 CeilDiv(i64 a, i64 b) { return -FloorDiv(-a, b); }

ULONG Pt(i64 x, i64 y) { return static_cast<ULONG>(y) << 16 | (static_cast<ULONG>(x) & 0xFFFF); }

// One segment in its normalised form; column i's row is floor((A + B i) / D).
struct Normal {
  FLONG fl = 0;
  i64 x0 = 0, y0 = 0, x1 = 0, dM = 0, dN = 0;
  i64 A = 0, B = 0, D = 0;

  Normal(POINTFIX a, POINTFIX b) {
    i64 ax = a.x, ay = a.y, bx = b.x, by = b.y;
    if (ax > bx) {
      std::swap(ax, bx), std::swap(ay, by);
      fl |= LINE_REVERSED;
    }
    if (by < ay) {
      ay = -ay, by = -by;
      fl |= LINE_NEGATE_Y;
    }
    if (by - ay > bx - ax) {
      std::swap(ax, ay), std::swap(bx, by);
      fl |= LINE_SWAP_XY;
    }
    x0 = ax, y0 = ay, x1 = bx;
    dM = bx - ax;
    dN = by - ay;
    if (dN == dM) fl |= LINE_SLOPE_ONE;
    fl |= kTies[(fl & LINE_TIE_INDEX) >> 2];
    // Row j of column i is the nearest to the line's y at 16i; a half goes down (to the smaller j) with
    // LINE_MINOR_TIE_DOWN, hence the one subtracted.
    D = 16 * dM;
    B = 16 * dN;
    A = y0 * dM - x0 * dN + 8 * dM - ((fl & LINE_MINOR_TIE_DOWN) ? 1 : 0);
  }
  i64 row(i64 i) const { return FloorDiv(A + B * i, D); }

  // The line leaves the diamond of column i in its own direction within [x0, x1) (a major tie down) or
  // (x0, x1].
  bool lit(i64 i) const {
    const i64 X = 16 * i;
    const i64 c = y0 * dM + (X - x0) * dN - 16 * row(i) * dM;  // (the line's y at X - 16 j) x dM
    const i64 sum = dM + dN, diff = dM - dN;
    const bool down = fl & LINE_MAJOR_TIE_DOWN;
    // Whether the leaving offset e (from X) is at least t (more than t when strict).
    auto at_least = [&](i64 t, bool strict) {
      auto cmp = [&](i64 num, i64 den) { return strict ? num > t * den : num >= t * den; };
      if (!(fl & LINE_REVERSED)) return cmp(8 * dM - c, sum) && (diff == 0 || cmp(8 * dM + c, diff));
      return cmp(-(8 * dM + c), sum) || (diff != 0 && cmp(c - 8 * dM, diff));
    };
    const i64 t0 = x0 - X, t1 = x1 - X;
    return down ? at_least(t0, false) && !at_least(t1, false) : at_least(t0, true) && !at_least(t1, true);
  }

  // The lit columns [first, last]; false when none.
  bool range(i64* first, i64* last) const {
    if (dM == 0) return false;
    i64 lo = FloorDiv(x0, 16) - 1, hi = CeilDiv(x1, 16) + 1;
    while (lo <= hi && !lit(lo)) ++lo;
    while (hi >= lo && !lit(hi)) --hi;
    *first = lo;
    *last = hi;
    return lo <= hi;
  }

  // The board pixel (or point) of column i at row j.
  POINTL real(i64 i, i64 j) const {
    i64 u = i, v = j;
    if (fl & LINE_SWAP_XY) std::swap(u, v);
    if (fl & LINE_NEGATE_Y) v = -v;
    return POINTL{static_cast<LONG>(u), static_cast<LONG>(v)};
  }

  // Columns whose pixels lie in the clip: the major axis directly, the minor one through the rows.
  bool clip(const RECTL& r, i64* lo, i64* hi) const {
    // The clip in the normalised orientation: {columns, rows}.
    i64 cl, ch, rl, rh;
    const i64 yl = (fl & LINE_NEGATE_Y) ? -i64{r.bottom - 1} : r.top;
    const i64 yh = (fl & LINE_NEGATE_Y) ? -i64{r.top} : r.bottom - 1;
    if (fl & LINE_SWAP_XY) {
      cl = yl, ch = yh, rl = r.left, rh = r.right - 1;
    } else {
      cl = r.left, ch = r.right - 1, rl = yl, rh = yh;
    }
    if (cl > *lo) *lo = cl;
    if (ch < *hi) *hi = ch;
    if (*lo > *hi) return false;
    if (B == 0) {
      const i64 j = row(*lo);
      return j >= rl && j <= rh;
    }
    // Rows never fall as i grows: row(i) >= rl from ceil((D rl - A) / B), row(i) <= rh up to
    // floor((D (rh + 1) - A - 1) / B).
    const i64 from = CeilDiv(D * rl - A, B), to = FloorDiv(D * (rh + 1) - A - 1, B);
    if (from > *lo) *lo = from;
    if (to < *hi) *hi = to;
    return *lo <= *hi;
  }
};

// The solid drawer: all runs of the buffer in one packet when it fits the packet limit, else one each.
void vDrawRuns(BOARD_PDEV* ppdev, RUN_BUFFER* prb) {
  const ULONG c = prb->cRuns;
  if (!c) return;
  if (2 * c + 1 > ulBoardPacketLimit(ppdev)) {
    for (ULONG r = 0; r < c; ++r) {
      const ULONG pkt[3] = {PKT_SEGMENT, Pt(prb->aptlRuns[2 * r].x, prb->aptlRuns[2 * r].y),
                            Pt(prb->aptlRuns[2 * r + 1].x, prb->aptlRuns[2 * r + 1].y)};
      bSpanPacket(ppdev, pkt, 3);
    }
  } else {
    ULONG pkt[2 * RUN_BUFFER_RUNS + 1];
    pkt[0] = PKT_SEGMENTS | (2 * c - 1) << 16;
    for (ULONG k = 0; k < 2 * c; ++k) pkt[1 + k] = Pt(prb->aptlRuns[k].x, prb->aptlRuns[k].y);
    bSpanPacket(ppdev, pkt, 2 * c + 1);
  }
  prb->cRuns = 0;
}

void vAddRun(BOARD_PDEV* ppdev, RUN_BUFFER* prb, POINTL from, POINTL to) {
  if (prb->cRuns == RUN_BUFFER_RUNS) vDrawRuns(ppdev, prb);
  prb->aptlRuns[2 * prb->cRuns] = from;
  prb->aptlRuns[2 * prb->cRuns + 1] = to;
  ++prb->cRuns;
}

void vSegment(const LINE_TARGET* pt, POINTFIX a, POINTFIX b, LINE_STYLE_STATE* pls, RUN_BUFFER* prb) {
  // A point within half a pixel of the board's edge still lights the edge's pixels: the rejection keeps a
  // whole pixel's margin.
  const LONG minFix = -16, cxFix = (pt->cxBoard + 1) << 4, cyFix = (pt->cyBoard + 1) << 4;
  const bool rejected = !pt->ppdev || (a.x < minFix && b.x < minFix) || (a.x >= cxFix && b.x >= cxFix) ||
                        (a.y < minFix && b.y < minFix) || (a.y >= cyFix && b.y >= cyFix);
  // A styled segment that misses the board still moves the pattern on, so that the next segment starts
  // where it does on the boards that draw this one.
  if (rejected && !pls) return;
  const RECTL& clip = pt->rclClip;
  if (!pls && !rejected && !((a.x | a.y | b.x | b.y) & 15)) {
    const LONG x0 = a.x >> 4, y0 = a.y >> 4, x1 = b.x >> 4, y1 = b.y >> 4;
    if (x0 >= clip.left && x0 < clip.right && y0 >= clip.top && y0 < clip.bottom && x1 >= clip.left &&
        x1 < clip.right && y1 >= clip.top && y1 < clip.bottom) {
      vAddRun(pt->ppdev, prb, POINTL{x0, y0}, POINTL{x1, y1});
      return;
    }
  }
  const Normal n(a, b);
  i64 first, last;
  if (!n.range(&first, &last)) return;
  const i64 count = last - first + 1;
  // A styled line's gaps are drawn too, by the graphics engine's rule for cosmetic lines: its renderer
  // draws the gaps with the background mix (all but R2_NOP draw), and a board call's background mix is its
  // foreground's (other mixes go to the engine). So a styled line lights every pixel, and its style only
  // moves the pattern's position on; drawers that skipped the pieces in a gap would leave pixels the
  // renderer draws unlit.
  if (pls) pls->ulNext = static_cast<ULONG>((pls->ulNext + count) % pls->ulTotal2);
  i64 lo = first, hi = last;
  if (rejected || !n.clip(clip, &lo, &hi)) return;

  // Rows walk by the remainder of (A + B i) / D.
  i64 j = n.row(lo);
  i64 rem = n.A + n.B * lo - j * n.D;
  auto step = [&] {
    rem += n.B;
    if (rem >= n.D) rem -= n.D, ++j;
  };
  const bool diagonal = !pls && n.dM < 2 * n.dN;
  if (diagonal) {
    // Runs along the diagonal; a run ends where the row stays.
    i64 i = lo;
    while (i <= hi) {
      const i64 i0 = i, j0 = j;
      do {
        ++i;
        const i64 before = j;
        step();
        if (i > hi || j == before) break;
      } while (true);
      const i64 len = i - i0;
      vAddRun(pt->ppdev, prb, n.real(i0, j0), n.real(i0 + len, j0 + len));
    }
    return;
  }
  i64 i = lo;
  while (i <= hi) {
    const i64 i0 = i, j0 = j;
    do {
      ++i;
      step();
    } while (i <= hi && j == j0);
    vAddRun(pt->ppdev, prb, n.real(i0, j0), n.real(i, j0));
  }
}

ULONG ulLineControl(BOARD_PDEV* ppdev, MIX mix) {
  return (ulBoardBltControl(ppdev) & ~0x20u) | 0xA | ulMixToRop3(mix & 0xFF) << 16;
}

bool bMixHalvesDiffer(MIX mix) { return (mix & 0xFF) != ((mix >> 8) & 0xFF); }

// A style the board primitives can draw: at most 16 entries, each positive, summing to more than 0.
bool bStyleDrawable(const LINEATTRS* pla) {
  if (!pla || (pla->fl & LA_ALTERNATE) || !pla->pstyle || !pla->cstyle) return true;
  if (pla->cstyle > LINE_MAX_STYLE_ENTRIES) return false;
  for (ULONG k = 0; k < pla->cstyle; ++k)
    if (pla->pstyle[k].l <= 0 || pla->pstyle[k].l > 0xFFFF) return false;
  return true;
}

// The path's calls the boards refuse go to the engine before any board draws: the entry answers FALSE, and
// the engine draws the call. (Answering TRUE with nothing drawn, for a mix whose two halves differ, would
// lose the line.)
bool bBoardsRefuse(BRUSHOBJ* pbo, MIX mix) { return !pbo || pbo->iSolidColor == 0xFFFFFFFF || bMixHalvesDiffer(mix); }


}  // namespace

ULONG ulMixToRop3(ULONG mix) { return mix >= 1 && mix <= 16 ? kMixRop3[mix - 1] : 0; }

BOOL vBoardLineDDA(const LINE_TARGET* pt, POINTFIX ptfxFirst, const POINTFIX* pptfx, ULONG c, LINE_STYLE_STATE* pls) {
  RUN_BUFFER rb{};
  auto board = [&](POINTFIX q) { return POINTFIX{q.x - pt->ptfxOrigin.x, q.y - pt->ptfxOrigin.y}; };
  POINTFIX from = board(ptfxFirst);
  for (ULONG k = 0; k < c; ++k) {
    const POINTFIX to = board(pptfx[k]);
    vSegment(pt, from, to, pls, &rb);
    from = to;
  }
  vDrawRuns(pt->ppdev, &rb);
  return TRUE;
}

BOOL bBoardLineTo(BOARD_PDEV* ppdev, LONG x1, LONG y1, LONG x2, LONG y2, ULONG iColor, MIX mix, const RECTL* prclClip) {
  if (bMixHalvesDiffer(mix)) return FALSE;
  const ULONG pkt[8] = {PKT_LINE,
                        ulLineControl(ppdev, mix),
                        ulBoardPitchOffset(ppdev),
                        Pt(prclClip->left, prclClip->top),
                        Pt(prclClip->right, prclClip->bottom),
                        iColor,
                        Pt(x1, y1),
                        Pt(x2, y2)};
  bSpanPacket(ppdev, pkt, 8);
  return TRUE;
}

BOOL bBoardStrokePath(const LINE_TARGET* pt, PATHOBJ* ppo, BRUSHOBJ* pbo, LINEATTRS* pla, MIX mix) {
  if (bBoardsRefuse(pbo, mix) || !bStyleDrawable(pla)) return FALSE;
  if (pt->ppdev) {
    const RECTL& clip = pt->rclClip;
    const ULONG setup[6] = {PKT_LINE_SETUP, ulLineControl(pt->ppdev, mix), ulBoardPitchOffset(pt->ppdev),
                            Pt(clip.left, clip.top), Pt(clip.right, clip.bottom), pbo->iSolidColor};
    if (!bSpanPacket(pt->ppdev, setup, 6)) return FALSE;
  }

  LINE_STYLE_STATE ls{};
  LINE_STYLE_STATE* pls = nullptr;
  const ULONG state = pla ? static_cast<ULONG>(pla->elStyleState.l) : 0;
  if (pla && (pla->fl & LA_ALTERNATE)) {
    ls.aulForward[0] = 1;
    ls.cEntries = 1;
    ls.ulDensity = 1;
    ls.ulTotal = 1;
    ls.ulNext = state >> 16;
    pls = &ls;
  } else if (pla && pla->pstyle && pla->cstyle) {
    ls.ulDensity = 3;
    ls.cEntries = pla->cstyle;
    for (ULONG k = 0; k < pla->cstyle; ++k) {
      ls.aulForward[k] = 3 * static_cast<ULONG>(pla->pstyle[k].l);
      ls.ulTotal += ls.aulForward[k];
    }
    ls.ulNext = (state & 0xFFFF) + 3 * (state >> 16);
    ls.ulStartMask = (pla->fl & LA_STARTGAP) ? ~0u : 0;
    pls = &ls;
  }
  if (pls) {
    ls.ulTotal2 = 2 * ls.ulTotal;
    ls.ulNext %= ls.ulTotal2;
  }

  PATHDATA pd;
  POINTFIX start{}, prev{};
  BOOL more;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    if (!pd.count || !pd.pptfx) continue;
    if ((pd.flags & PD_RESETSTYLE) && pls) ls.ulNext = 0;
    if (pd.flags & PD_BEGINSUBPATH) {
      start = pd.pptfx[0];
      vBoardLineDDA(pt, start, pd.pptfx + 1, pd.count - 1, pls);
    } else {
      vBoardLineDDA(pt, prev, pd.pptfx, pd.count, pls);
    }
    prev = pd.pptfx[pd.count - 1];
    if (pd.flags & PD_CLOSEFIGURE) {
      vBoardLineDDA(pt, prev, &start, 1, pls);
      prev = start;
    }
  } while (more);

  if (pls) {
    const ULONG s = ls.ulNext % ls.ulTotal2;
    pla->elStyleState.l = static_cast<LONG>((s / ls.ulDensity) << 16 | (s % ls.ulDensity));
  }
  return TRUE;
}

extern "C" {

BOOL bSpanLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
                 MIX mix) {
  SPAN_PDEV* p = pspdevOf(pso);
  if (!p) return EngLineTo(pso, pco, pbo, x1, y1, x2, y2, prclBounds, mix);
  if (bBoardsRefuse(pbo, mix)) return FALSE;
  RECTL bounds = prclBounds ? *prclBounds
                            : RECTL{x1 < x2 ? x1 : x2, y1 < y2 ? y1 : y2, (x1 > x2 ? x1 : x2) + 1,
                                    (y1 > y2 ? y1 : y2) + 1};
  if (static_cast<i64>(bounds.right) - bounds.left > LINE_MAX_EXTENT ||
      static_cast<i64>(bounds.bottom) - bounds.top > LINE_MAX_EXTENT)
    return FALSE;
  const BoardDrawing drawing(BOARD_DRAW_LINE);
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.ppdev || !bSpanRectMeetsBoard(&b, &bounds)) continue;
    ulSpanSelectBoard(p, i);
    vSpanForEachClip(p, &b, pco, CD_ANY, [&](const RECTL& clip) {
      bBoardLineTo(b.ppdev, x1 - b.rcl.left, y1 - b.rcl.top, x2 - b.rcl.left, y2 - b.rcl.top, pbo->iSolidColor, mix,
                   &clip);
    });
  }
  ulSpanSelectBoard(p, 0);
  return TRUE;
}

BOOL bSpanStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                     LINEATTRS* pla, MIX mix) {
  SPAN_PDEV* p = pspdevOf(pso);
  if (!p) return EngStrokePath(pso, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
  if (!ppo || bBoardsRefuse(pbo, mix) || !bStyleDrawable(pla) || (pla && (pla->fl & LA_GEOMETRIC)) ||
      (ppo->fl & (PO_BEZIERS | PO_ELLIPSE)))
    return FALSE;
  RECTFX fx;
  PATHOBJ_vGetBounds(ppo, &fx);
  const RECTL bounds{fx.xLeft >> 4, fx.yTop >> 4, (fx.xRight >> 4) + 2, (fx.yBottom >> 4) + 2};
  const FLOAT_LONG saved = pla ? pla->elStyleState : FLOAT_LONG{};
  bool drawn = false;
  const BoardDrawing drawing(BOARD_DRAW_PATH);
  for (ULONG i = 0; i < p->cBoards; ++i) {
    SPAN_BOARD& b = p->pBoards[i];
    if (!b.ppdev || !bSpanRectMeetsBoard(&b, &bounds)) continue;
    ulSpanSelectBoard(p, i);
    // A board call takes its clip as one rectangle in board coordinates (the part of a rectangle clip's
    // bounds, or of each rectangle of a complex one), so the caller's clip object is never written and its
    // bounds stay the caller's whatever a board call does.
    vSpanForEachClip(p, &b, pco, CD_ANY, [&](const RECTL& clip) {
      // Every board call starts from the caller's style state and the path's first point: the pattern
      // position of a pixel then does not depend on which board or clip part draws it.
      if (pla) pla->elStyleState = saved;
      PATHOBJ_vEnumStart(ppo);
      const LINE_TARGET t{b.ppdev, p->cxBoard, p->cyBoard, clip, POINTFIX{b.rclFix.left, b.rclFix.top}};
      bBoardStrokePath(&t, ppo, pbo, pla, mix);
      drawn = true;
    });
  }
  // A path that no board shows still moves the style on, as drawing it would.
  if (!drawn && pla) {
    PATHOBJ_vEnumStart(ppo);
    const LINE_TARGET none{nullptr, p->cxBoard, p->cyBoard, RECTL{}, POINTFIX{}};
    bBoardStrokePath(&none, ppo, pbo, pla, mix);
  }
  ulSpanSelectBoard(p, 0);
  return TRUE;
}

}  // extern "C"

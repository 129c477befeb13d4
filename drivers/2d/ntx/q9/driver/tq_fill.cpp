// DrvFillPath and DrvPaint. A path of straight lines is scan-converted here with an edge table in 28.4
// fixed point and exact integer stepping; the spans of each scan line go to the 2D engine as one span
// fill packet and further-span packets. DrvPaint fills a rectangle with one rectangle-fill packet and
// hands everything else to DrvBitBlt. What they cannot do goes to the engine.
#include <cstring>

#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"

TQ_BEGIN_NAMES

const BYTE MIX_TO_ROP3[17] = {0xFF, 0x00, 0x05, 0x0A, 0x0F, 0x50, 0x55, 0x5A, 0x5F,
                              0xA0, 0xA5, 0xAA, 0xAF, 0xF0, 0xF5, 0xFA, 0xFF};

TQ_END_NAMES

namespace {

constexpr ULONG kSpanReservation = 256;
constexpr LONG kFixMin = -0x8000, kFixMax = 0x7FFF;
// The engine's span x is limited to the 28.4 range above; rows are not: the clip rectangle holds them to the
// surface, so a tall bitmap fills below row 2047 too. The bound on y only keeps an edge's height and its
// start advance within 32 bits.
constexpr LONG kFixYLimit = 0x7FFFFFF;
constexpr LONG kSentinelLine = 0x7FFFFFFF;

bool UsesBrush(ULONG rop3) { return (rop3 & 0x0F) != (rop3 >> 4); }
ULONG Rop4Of(MIX mix) {
  const ULONG fg = mix & 0xF, bg = (mix >> 8) & 0xFF;
  return (ULONG(MIX_TO_ROP3[bg <= 16 ? bg : 0]) << 8) | MIX_TO_ROP3[fg];
}


// ---- edges ----
struct EDGE {
  EDGE* pNext;
  LONG cLines;   // scan lines still to fill
  LONG x;        // the first pixel column at or right of the edge
  LONG yFirst;   // first scan line
  LONG lError;
  LONG lInc;     // |dx| mod dy
  LONG lDec;     // dy
  LONG lStep;    // whole-pixel x step per line (signed)
  LONG lDir;     // +1 or -1
  LONG lWinding; // +1 going down, -1 going up
};

// Moves an edge's 28.4 x over D rows of 28.4 units exactly (the multi-line start of the DDA).
void vAdvanceEdgeRows(LONGLONG* px, LONGLONG* perr, LONG dir, LONG inc, LONG dy, LONGLONG d) {
  const LONGLONG sum = *perr + LONGLONG(inc) * d;
  if (sum >= 0) {
    const LONGLONG q = sum / dy + 1;
    *px += dir * q;
    *perr = sum - q * dy;
  } else {
    *perr = sum;
  }
}

// How a pixel whose corner lies exactly on an edge is decided. Upright, a corner on a top or left edge is
// in, on a bottom or right edge out. A path turned into the screen's orientation keeps the upright picture
// when the rows and columns decide as the upright ones did before the turn: a row takes the edges whose
// top it lies below and whose bottom it reaches (`bRowsBelow`), and a crossing exactly on a corner moves
// that corner to the other side of the edge (`nudge`: for edges going right, for all, for edges going left).
struct EDGE_RULE {
  bool bRowsBelow = false;
  enum : UCHAR { None, Rightward, All, Leftward } nudge = None;
};

// The rule of a turned screen: the upright picture's corner is the screen pixel's corner taken the way
// the turn moves it (a quarter turn moves upright columns onto rows and rows, reversed, onto columns).
EDGE_RULE RuleForTurn(ULONG turn) {
  switch (turn) {
    case 1: return {false, EDGE_RULE::Rightward};
    case 2: return {true, EDGE_RULE::All};
    case 3: return {true, EDGE_RULE::Leftward};
    default: return {};
  }
}

// One edge from a to b inside the clip's rows [top, bottom) (pixels), made at pFree: the next free edge
// (pFree itself when the two points make no edge); null for a point outside the range or no room left.
EDGE* pAddEdge(EDGE* pGlobal, EDGE* pFree, EDGE* pEnd, POINTFIX a, POINTFIX b, const RECTL& clip,
               const EDGE_RULE& rule) {
  if (a.x < kFixMin || a.x > kFixMax || b.x < kFixMin || b.x > kFixMax) return nullptr;
  if (a.y < -kFixYLimit || a.y > kFixYLimit || b.y < -kFixYLimit || b.y > kFixYLimit) return nullptr;
  if (a.y == b.y) return pFree;
  LONG winding = 1;
  if (a.y > b.y) {
    const POINTFIX t = a;
    a = b;
    b = t;
    winding = -1;
  }
  // A crossing on a corner moved past it: the first column strictly right of the edge, found as the
  // mirrored edge's first column at or right of it (then stepped the other way).
  const bool nudge = rule.nudge == EDGE_RULE::All || (rule.nudge == EDGE_RULE::Rightward && b.x >= a.x) ||
                     (rule.nudge == EDGE_RULE::Leftward && b.x < a.x);
  if (nudge) {
    a.x = -a.x;
    b.x = -b.x;
  }
  const LONG dx = b.x - a.x, dy = b.y - a.y;
  const LONG dir = dx < 0 ? -1 : 1;
  const LONG adx = dx < 0 ? -dx : dx;
  LONGLONG err = dx < 0 ? -dy : -1;
  const LONG step = (adx / dy) * dir, inc = adx % dy;
  // The first row at or below the top (strictly below with bRowsBelow), and the row past the last one.
  const LONG first = rule.bRowsBelow ? (a.y + 16) & ~15 : (a.y + 15) & ~15;
  const LONG past = rule.bRowsBelow ? (b.y >> 4) + 1 : (b.y + 15) >> 4;
  const LONG Y = first > clip.top * 16 ? first : clip.top * 16;
  const LONG lastLine = past < clip.bottom ? past : clip.bottom;
  const LONG count = lastLine - (Y >> 4);
  if (count <= 0) return pFree;
  if (pFree >= pEnd) return nullptr;
  EDGE* e = pFree;
  LONGLONG x = a.x;
  if (Y != a.y) {
    const LONGLONG d = Y - a.y;
    x += LONGLONG(step) * d;
    vAdvanceEdgeRows(&x, &err, dir, inc, dy, d);
  }
  const LONGLONG px = (x + 15) >> 4;
  if (dir > 0)
    err -= (((x + 15) & ~15LL) - x) * dy;
  else
    err -= ((x - 1) & 15) * dy;
  e->cLines = count;
  e->x = nudge ? static_cast<LONG>(1 - px) : static_cast<LONG>(px);
  e->yFirst = Y >> 4;
  e->lError = static_cast<LONG>(err >> 4);
  e->lInc = inc;
  e->lDec = dy;
  e->lStep = nudge ? -step : step;
  e->lDir = nudge ? -dir : dir;
  e->lWinding = winding;
  // Sorted by first line, then x.
  EDGE* prev = pGlobal;
  while (prev->pNext->yFirst < e->yFirst || (prev->pNext->yFirst == e->yFirst && prev->pNext->x < e->x))
    prev = prev->pNext;
  e->pNext = prev->pNext;
  prev->pNext = e;
  return pFree + 1;
}

// Points of the path (closing points included): the most edges it can make.
ULONG CountPoints(PATHOBJ* ppo) {
  ULONG n = 0;
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    n += pd.count + ((pd.flags & PD_ENDSUBPATH) ? 1 : 0);
  } while (more);
  return n;
}

// A path drawn on a turned surface: each point turned into the screen's orientation (the turn's point
// transform, given the sizes whose last pixel's corner ends the surface so that pixel corners map onto
// pixel corners), the edges decided by the turn's rule.
struct PATH_TURN {
  PFN_POINT_TRANSFORM pfnToScreen;
  LONG cx16, cy16;
  EDGE_RULE rule;
};

bool bBuildEdges(PATHOBJ* ppo, EDGE* pGlobal, EDGE* pFirst, EDGE* pEnd, const RECTL& clip, const PATH_TURN* turn) {
  EDGE* free = pFirst;
  const EDGE_RULE rule = turn ? turn->rule : EDGE_RULE{};
  auto at = [&](const POINTFIX& pt) {
    if (!turn) return pt;
    const POINTL in{pt.x, pt.y};
    POINTL out{};
    turn->pfnToScreen(turn->cx16, turn->cy16, &in, &out);
    return POINTFIX{out.x, out.y};
  };
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  POINTFIX start{0, 0}, prev{0, 0};
  bool open = false;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    ULONG i = 0;
    if (pd.flags & PD_BEGINSUBPATH) {
      if (!pd.count) continue;
      start = prev = at(pd.pptfx[0]);
      open = true;
      i = 1;
    }
    if (!open) return false;  // points before any subpath began
    for (; i < pd.count; ++i) {
      const POINTFIX next = at(pd.pptfx[i]);
      if (!(free = pAddEdge(pGlobal, free, pEnd, prev, next, clip, rule))) return false;
      prev = next;
    }
    if (pd.flags & PD_ENDSUBPATH) {
      if (!(free = pAddEdge(pGlobal, free, pEnd, prev, start, clip, rule))) return false;
      open = false;
    }
  } while (more);
  return true;
}

// The span stream: one span-fill packet, then further spans, in reservations of min(256, limit).
struct SpanStream {
  PDEV* p;
  const ULONG* pulSetup;  // control, pitch-offset, brush words, 1, 1
  ULONG cSetup;
  ULONG* pulStart = nullptr;
  ULONG* pulCursor = nullptr;
  ULONG* pulEnd = nullptr;
  bool first = true;
  bool wrote = false;
  ULONG Size() const { return p->ulPacketLimit < kSpanReservation ? p->ulPacketLimit : kSpanReservation; }
  void Open() {
    pulStart = pulCursor = pulReserveRing(p, Size());
    pulEnd = pulCursor ? pulCursor + Size() : nullptr;
    wrote = false;
  }
  void Close() {
    if (!pulStart) return;
    if (wrote)
      vCommitRing(p, pulCursor);
    else
      vDiscardRing(p);
    pulStart = pulCursor = pulEnd = nullptr;
  }
  void Add(LONG y, LONG x0, LONG x1) {
    const ULONG need = first ? 1 + cSetup + 2 : 3;
    if (pulStart && static_cast<ULONG>(pulEnd - pulCursor) < need) {
      Close();
      Open();
    }
    if (!pulStart) Open();
    if (!pulStart) return;
    if (first) {
      *pulCursor++ = 0xC0009800 | ((cSetup + 2 - 1) << 16);
      std::memcpy(pulCursor, pulSetup, cSetup * 4);
      pulCursor += cSetup;
      first = false;
    } else {
      *pulCursor++ = 0xC0011D00;
    }
    *pulCursor++ = (static_cast<ULONG>(y) & 0xFFFF) | 0x10000;
    *pulCursor++ = (static_cast<ULONG>(x1) << 16) | (static_cast<ULONG>(x0) & 0xFFFF);
    wrote = true;
  }
};

// Every active edge one line on; those whose lines are used up leave the table.
void vAdvanceEdges(EDGE* pActive) {
  EDGE* prev = pActive;
  for (EDGE* e = pActive->pNext; e != pActive;) {
    EDGE* next = e->pNext;
    if (--e->cLines <= 0) {
      prev->pNext = next;
    } else {
      e->x += e->lStep;
      e->lError += e->lInc;
      if (e->lError >= 0) {
        e->lError -= e->lDec;
        e->x += e->lDir;
      }
      prev = e;
    }
    e = next;
  }
}

// The active table in x order again, by neighbour swaps until none is needed.
void vSortActiveEdges(EDGE* pActive) {
  bool swapped = true;
  while (swapped && pActive->pNext != pActive && pActive->pNext->pNext != pActive) {
    swapped = false;
    for (EDGE* a = pActive; a->pNext != pActive && a->pNext->pNext != pActive; a = a->pNext) {
      EDGE* b = a->pNext;
      EDGE* c = b->pNext;
      if (c->x < b->x) {
        a->pNext = c;
        b->pNext = c->pNext;
        c->pNext = b;
        swapped = true;
      }
    }
  }
}

// The global edges that start on line y, moved into the active table in x order.
void vMergeNewEdges(EDGE* pActive, EDGE* pGlobal, LONG y) {
  while (pGlobal->pNext->yFirst == y) {
    EDGE* e = pGlobal->pNext;
    pGlobal->pNext = e->pNext;
    EDGE* at = pActive;
    while (at->pNext != pActive && at->pNext->x < e->x) at = at->pNext;
    e->pNext = at->pNext;
    at->pNext = e;
  }
}

// Scan lines of the edge table: the spans of each line, in order.
void FillSpans(EDGE* pGlobal, EDGE* pActive, const RECTL& clip, bool winding, SpanStream& out) {
  pActive->pNext = pActive;
  LONG y = pGlobal->pNext->yFirst;
  while (true) {
    if (pActive->pNext == pActive) {
      if (pGlobal->pNext->yFirst == kSentinelLine) break;
      y = pGlobal->pNext->yFirst;
    } else {
      vAdvanceEdges(pActive);
      vSortActiveEdges(pActive);
      if (pActive->pNext == pActive && pGlobal->pNext->yFirst == kSentinelLine) break;
      if (pActive->pNext == pActive) continue;
    }
    vMergeNewEdges(pActive, pGlobal, y);
    // Pairs from the left.
    for (EDGE* e = pActive->pNext; e != pActive;) {
      EDGE* right = e->pNext;
      if (right == pActive) break;
      if (winding) {
        LONG sum = e->lWinding;
        while (right != pActive && (sum += right->lWinding) != 0) right = right->pNext;
        if (right == pActive) break;
      }
      const LONG x0 = e->x > clip.left ? e->x : clip.left;
      const LONG x1 = right->x < clip.right ? right->x : clip.right;
      if (e->x < right->x && x0 < x1) out.Add(y, x0, x1);
      e = right->pNext;
    }
    ++y;
  }
}

struct Fill {
  PDEV* p;
  SURFOBJ* pso;
  PATHOBJ* ppo;
  CLIPOBJ* pco;
  BRUSHOBJ* pbo;
  POINTL* pptlOrg;
  MIX mix;
  FLONG flOptions;
};

// A turned surface of this display the engine fills in the screen's orientation.
bool TurnedFill(PDEV* p, SURF* s) {
  return bTurnedForEngine(p, s) && p->rotation.PointToScreenB && p->rotation.RectToScreenA;
}

BOOL AcceleratedFill(const Fill& f, SURF* s) {
  PDEV* p = f.p;
  const ULONG rop3 = MIX_TO_ROP3[f.mix & 0xF];
  ALLOC_RECORD* a = s->pAlloc;
  const bool turned = a->flFlags & ALLOC_ROTATED;
  if (turned && !TurnedFill(p, s)) return FALSE;
  RECTL clip = turned ? RECTL{0, 0, s->cx, s->cy} : RECTL{0, 0, static_cast<LONG>(a->cx), static_cast<LONG>(a->cy)};
  if (f.pco && f.pco->iDComplexity == DC_RECT && !bIntersectRect(&clip, &f.pco->rclBounds, &clip)) return TRUE;
  if (turned) pfnRectToScreen(p)(s->cx, s->cy, &clip);
  // Spans carry 16-bit coordinates.
  if (clip.right > COORD_LIMIT || clip.bottom > COORD_LIMIT) return FALSE;
  ULONG control = p->ulBltControl | 2 | (rop3 << 16);
  BRUSH_DWORDS brush{};
  if (UsesBrush(rop3)) {
    // A pattern kept turned starts where the turned square at its origin starts.
    POINTL origin = f.pptlOrg ? *f.pptlOrg : POINTL{0, 0};
    if (turned) {
      const RECTL bounds = rclPathPixels(f.ppo, 0);
      if (!bRotateBrushOrigin(p, s, &bounds, f.pbo, f.pco, &origin)) return FALSE;
    }
    if (!bBrushDwords(f.pbo, &origin, &control, &brush, turned ? ulEffectiveRotation(p) : 0)) return FALSE;
  } else {
    control |= 0xF0;  // no brush words
  }
  const ULONG cSetup = 2 + brush.c + 2;
  if (p->ulPacketLimit < 1 + cSetup + 2) return FALSE;
  ULONG setup[2 + 16 * 4 + 3 + 2];
  setup[0] = control;
  setup[1] = a->ulPitchOffset;
  std::memcpy(setup + 2, brush.aul, brush.c * 4);
  setup[2 + brush.c] = 1;
  setup[3 + brush.c] = 1;

  const ULONG cEdges = CountPoints(f.ppo) + 1;
  const ULONG cj = (cEdges + 2) * static_cast<ULONG>(sizeof(EDGE));
  const bool shared = p->aulSharedBlock.pvAddress && p->aulSharedBlock.cjSize > cj &&
                      !(p->aflDriverOptions[0] & OPT1_NO_SCRATCH);
  auto* mem = static_cast<EDGE*>(shared ? p->aulSharedBlock.pvAddress : pvAllocDriverMem(p, cj, TAG_EDGES));
  if (!mem) return FALSE;
  EDGE* global = &mem[0];
  EDGE* active = &mem[1];
  global->yFirst = kSentinelLine;
  global->x = 0;
  global->pNext = global;  // the sentinel ends the list: its first line is never passed
  active->yFirst = kSentinelLine;
  const PATH_TURN turn{turned ? pfnPointToScreenB(p) : nullptr, 16 * s->cx - 15, 16 * s->cy - 15,
                       RuleForTurn(turned ? ulEffectiveRotation(p) : 0)};
  const bool built = bBuildEdges(f.ppo, global, mem + 2, mem + 2 + cEdges, clip, turned ? &turn : nullptr);
  if (built) {
    SpanStream out{p, setup, cSetup};
    FillSpans(global, active, clip, f.flOptions & FP_WINDINGMODE, out);
    out.Close();
    if (!out.first) vTrackEngineWrite(p, a);
  }
  if (!shared) vFreeDriverMem(p, mem, TAG_EDGES);
  return built;
}

BOOL EngineFill(const Fill& f, SURF* s) {
  PDEV* p = f.p;
  if (InVideo(s)) vTileBracketAdd(p, s->pAlloc);
  SURFOBJ* punt = psoPresent(p, f.pso, p->psoPunt);
  BOOL ok = FALSE;
  if (punt) {
    if (InVideo(s)) vWaitEngineIdle(p);
    ok = EngFillPath(punt, f.ppo, f.pco, f.pbo, f.pptlOrg, f.mix, f.flOptions);
  }
  vTileBracketRelease(p);
  return ok;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions) {
  if (!pso || !ppo) return FALSE;
  SURF* s = SurfOf(pso);
  PDEV* p = s ? s->ppdev : nullptr;
  if (!s || !p) return EngFillPath(pso, ppo, pco, pbo, pptlBrushOrg, mix, flOptions);
  const LIGHT_STATE lk = bBeginLightOp(L_FILL_PATH);
  const Fill f{p, pso, ppo, pco, pbo, pptlBrushOrg, mix, flOptions};
  // What the fill may touch: the path's pixels within the clip's bounds.
  RECTL drawn = rclPathPixels(ppo, 0);
  if (pco && pco->iDComplexity != DC_TRIVIAL && !bIntersectRect(&drawn, &pco->rclBounds, &drawn)) drawn = RECTL{};
  // An OpenGL session's flip surface gets the fill too, unless it lies wholly inside the session's region.
  if (bMirrorIntoSessionFlip(p, pso, &drawn, pco)) {
    EngFillPath(p->psoSessionFlip, ppo, pco, pbo, pptlBrushOrg, mix, flOptions);
    PATHOBJ_vEnumStart(ppo);
  }
  BOOL ok;
  if ((!(p->flStatus & PDEV_HW_USABLE) && InVideo(s)) || !(flOptions & (FP_ALTERNATEMODE | FP_WINDINGMODE))) {
    ok = FALSE;
  } else if (ppo->cCurves < 3 && !(ppo->fl & PO_BEZIERS)) {
    ok = TRUE;  // fewer than three lines enclose nothing (a curve and its closing line may)
  } else if (!InVideo(s)) {
    ok = EngineFill(f, s);
  } else {
    const bool plain = ((mix >> 8) & 0xFF) == (mix & 0xFF) && !(ppo->fl & (PO_BEZIERS | PO_ELLIPSE)) &&
                       !(p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_FILLPATH | OPT1_DRIVER_NO_BLT)) &&
                       !(s->pAlloc->flFlags & ALLOC_TILED_2B) && (mix & 0xFF) <= 16 &&
                       (!pco || pco->iDComplexity != DC_COMPLEX);
    ok = plain && AcceleratedFill(f, s);
    // Refused on a turned surface: the engine fills the path's area in the upright temporary. Elsewhere the
    // engine paints the path's region through DrvPaint.
    if (!ok && bRotatedSurface(pso)) {
      PATHOBJ_vEnumStart(ppo);
      ok = bDrawRotated(p, pso, &drawn, pco, nullptr, nullptr, [&](SURFOBJ* t, SURFOBJ*) {
        return EngFillPath(t, ppo, pco, pbo, pptlBrushOrg, mix, flOptions);
      });
    }
  }
  if (ok) vNoteDrawn(p, pso, &drawn);
  vEndLightOp(L_FILL_PATH, lk);
  return ok;
}

BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix) {
  if (!pso || !pco) return FALSE;
  SURF* s = SurfOf(pso);
  PDEV* p = s ? s->ppdev : nullptr;
  RECTL bounds = pco->rclBounds;
  const ULONG rop4 = Rop4Of(mix);
  if (!s || !p) return EngBitBlt(pso, nullptr, nullptr, pco, nullptr, &bounds, nullptr, nullptr, pbo, pptlBrushOrg, rop4);
  const LIGHT_STATE lk = bBeginLightOp(L_PAINT);
  BOOL ok;
  auto engine = [&] {
    if (InVideo(s)) vTileBracketAdd(p, s->pAlloc);
    SURFOBJ* punt = psoPresent(p, pso, p->psoPunt);
    BOOL r = FALSE;
    if (punt) {
      if (InVideo(s)) vWaitEngineIdle(p);
      r = EngBitBlt(punt, nullptr, nullptr, pco, nullptr, &bounds, nullptr, nullptr, pbo, pptlBrushOrg, rop4);
    }
    vTileBracketRelease(p);
    return r;
  };
  const ULONG fg = mix & 0xFF, bg = (mix >> 8) & 0xFF;
  // An OpenGL session's flip surface gets the paint too, unless the clip lies wholly inside the session's
  // region (a paint handed to DrvBitBlt is mirrored there).
  const bool toBitBlt = InVideo(s) && (p->flStatus & PDEV_HW_USABLE) && (fg != bg || pco->iDComplexity == DC_COMPLEX);
  if (!toBitBlt && bMirrorIntoSessionFlip(p, pso, &bounds, pco))
    EngPaint(p->psoSessionFlip, pco, pbo, pptlBrushOrg, mix);
  // A turned surface the engine cannot fill in the screen's orientation is painted through the upright
  // temporaries.
  const bool turned = bRotatedSurface(pso);
  auto fallBack = [&] {
    if (!turned) return engine();
    return bDrawRotated(p, pso, &bounds, pco, nullptr, nullptr, [&](SURFOBJ* t, SURFOBJ*) {
      return EngBitBlt(t, nullptr, nullptr, pco, nullptr, &bounds, nullptr, nullptr, pbo, pptlBrushOrg, rop4);
    });
  };
  if (!InVideo(s)) {
    ok = engine();
  } else if (!(p->flStatus & PDEV_HW_USABLE)) {
    ok = FALSE;
  } else if (fg != bg || pco->iDComplexity == DC_COMPLEX) {
    vEndLightOp(L_PAINT, lk);
    return bOwnBitBlt(pso, nullptr, nullptr, pco, nullptr, &bounds, nullptr, nullptr, pbo, pptlBrushOrg, rop4);
  } else if ((p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_PAINT | OPT1_DRIVER_NO_BLT)) || fg > 16 ||
             ((s->pAlloc->flFlags & ALLOC_ROTATED) && !(bTurnedForEngine(p, s) && p->rotation.RectToScreenA))) {
    ok = fallBack();
  } else {
    // One rectangle: the clip bounds, inside the surface and the engine's range (turned into the screen's
    // orientation on a turned surface, with the pattern's origin).
    const bool turn = s->pAlloc->flFlags & ALLOC_ROTATED;
    const RECTL whole = turn ? RECTL{0, 0, s->cx, s->cy}
                             : RECTL{0, 0, static_cast<LONG>(s->pAlloc->cx), static_cast<LONG>(s->pAlloc->cy)};
    RECTL r;
    if (!bIntersectRect(&bounds, &whole, &r)) {
      ok = TRUE;
    } else {
      const ULONG rop3 = MIX_TO_ROP3[fg];
      ULONG control = (rop3 << 16) | p->ulBltControl | 2;
      BRUSH_DWORDS brush{};
      bool ready = true;
      POINTL origin = pptlBrushOrg ? *pptlBrushOrg : POINTL{0, 0};
      if (UsesBrush(rop3)) {
        if (turn) ready = bRotateBrushOrigin(p, s, &r, pbo, pco, &origin);
        ready = ready && bBrushDwords(pbo, &origin, &control, &brush, turn ? ulEffectiveRotation(p) : 0);
      } else {
        control |= 0xF0;
      }
      if (turn) pfnRectToScreen(p)(s->cx, s->cy, &r);
      const ULONG n = 1 + 2 + brush.c + 2;
      if (!ready || n > p->ulPacketLimit) {
        ok = fallBack();
      } else {
        ULONG* q = pulReserveRing(p, n);
        if (!q) {
          ok = fallBack();
        } else {
          *q++ = 0xC0009A00 | ((n - 2) << 16);
          *q++ = control;
          *q++ = s->pAlloc->ulPitchOffset;
          for (ULONG i = 0; i < brush.c; ++i) *q++ = brush.aul[i];
          *q++ = (static_cast<ULONG>(r.left) << 16) | (static_cast<ULONG>(r.top) & 0xFFFF);
          *q++ = (static_cast<ULONG>(r.right - r.left) << 16) | (static_cast<ULONG>(r.bottom - r.top) & 0xFFFF);
          vCommitRing(p, q);
          vTrackEngineWrite(p, s->pAlloc);
          ok = TRUE;
        }
      }
    }
  }
  if (ok) vNoteDrawn(p, pso, &bounds);
  vEndLightOp(L_PAINT, lk);
  return ok;
}

TQ_END_NAMES

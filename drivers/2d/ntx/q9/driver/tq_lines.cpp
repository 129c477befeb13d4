// DrvLineTo and DrvStrokePath: solid cosmetic lines as the 2D engine's polyline packet, one packet per
// line or per single-figure path of whole-pixel points; small circles through the outline primitive.
// Styled, wide, curved, fractional or far lines, complex clips and multi-figure paths go to the engine.
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"

namespace {

constexpr ULONG kLineWords = 8, kLineHeader = 0xC0069500;

bool LineInRange(LONG v) { return v > -8192 && v < 8192; }

// Capability byte 9 bit 4: the engine draws only horizontal and vertical lines.
bool AxisOnly(const PDEV* p) { return (ulCap(p, 2) >> 8) & 0x10; }

ULONG* WriteHead(PDEV* p, ULONG* q, ALLOC_RECORD* d, const RECTL& clip, ULONG rop3, ULONG colour) {
  *q++ = (((rop3 << 16) | p->ulBltControl) & ~0x20u) | 0xA;
  *q++ = d->ulPitchOffset;
  *q++ = Pack(clip.top, clip.left);
  *q++ = Pack(clip.bottom, clip.right);
  *q++ = colour;
  return q;
}

}  // namespace

TQ_BEGIN_NAMES

// ---- point writers ----
BOOL bLineToSegmentV2(LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2) {
  if (w->cLeft < 2 || !LineInRange(x1) || !LineInRange(y1) || !LineInRange(x2) || !LineInRange(y2)) return FALSE;
  *w->pulCursor++ = Pack(y1, x1);
  *w->pulCursor++ = Pack(y2, x2);
  w->cLeft -= 2;
  w->cWritten += 2;
  return TRUE;
}
BOOL bLineToSegmentV1(LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2) {
  if (x1 != x2 && y1 != y2) return FALSE;
  return bLineToSegmentV2(w, x1, y1, x2, y2);
}

static BOOL StrokeBatch(LINE_WRITER* w, const POINTFIX* pts, ULONG c, bool axisOnly) {
  if (w->cLeft < c) return FALSE;
  for (ULONG i = 0; i < c; ++i) {
    const FIX fx = pts[i].x, fy = pts[i].y;
    // Whole pixels only, |coordinate| < 8192.
    const ULONG mx = static_cast<ULONG>(fx < 0 ? -fx : fx), my = static_cast<ULONG>(fy < 0 ? -fy : fy);
    if ((mx & ~0x1FFF0u) || (my & ~0x1FFF0u)) return FALSE;
    const LONG x = fx >> 4, y = fy >> 4;
    if (w->bHavePrev && x == w->xPrev && y == w->yPrev) continue;
    if (axisOnly && w->bHavePrev && x != w->xPrev && y != w->yPrev) return FALSE;
    *w->pulCursor++ = Pack(y, x);
    --w->cLeft;
    ++w->cWritten;
    w->xPrev = x;
    w->yPrev = y;
    w->bHavePrev = TRUE;
  }
  return TRUE;
}
BOOL bStrokeSegmentV2(LINE_WRITER* w, const POINTFIX* pts, ULONG c) { return StrokeBatch(w, pts, c, false); }
BOOL bStrokeSegmentV1(LINE_WRITER* w, const POINTFIX* pts, ULONG c) { return StrokeBatch(w, pts, c, true); }

// ---- rotated point writers ----
TQ_END_NAMES

namespace {

LONG Gcd(LONG a, LONG b) {
  while (b) {
    const LONG t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// The engine lights, per step along the major axis, the minor coordinate rounded with a half going to the
// smaller value. A turn that reverses the minor axis would send those halves the other way; a segment
// (screen coordinates) without halves draws the same pixels either way. Halves occur exactly when the
// major length over its common divisor with the minor change is even.
bool TurnedSegmentExact(const LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2) {
  const LONG dx = x2 > x1 ? x2 - x1 : x1 - x2, dy = y2 > y1 ? y2 - y1 : y1 - y2;
  const bool xMajor = dx >= dy;
  // Screen axes the rotation reverses: 1 the x axis, 2 both, 3 the y axis.
  const bool minorReversed = xMajor ? w->ulTurn != 1 : w->ulTurn != 3;
  if (!minorReversed) return true;
  const LONG n = xMajor ? dx : dy, d = xMajor ? dy : dx;
  if (n == 0) return true;
  return ((n / Gcd(n, d)) & 1) != 0;
}

bool TurnPoint(const LINE_WRITER* w, LONG x, LONG y, POINTL* out) {
  if (!w->pfnToScreen || !LineInRange(x) || !LineInRange(y)) return false;
  const POINTL in{x, y};
  w->pfnToScreen(w->cxTurn, w->cyTurn, &in, out);
  return LineInRange(out->x) && LineInRange(out->y);
}

BOOL LineRotated(LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2, bool axisOnly) {
  POINTL a, b;
  if (w->cLeft < 2 || !TurnPoint(w, x1, y1, &a) || !TurnPoint(w, x2, y2, &b)) return FALSE;
  if ((axisOnly && a.x != b.x && a.y != b.y) || !TurnedSegmentExact(w, a.x, a.y, b.x, b.y)) return FALSE;
  *w->pulCursor++ = Pack(a.y, a.x);
  *w->pulCursor++ = Pack(b.y, b.x);
  w->cLeft -= 2;
  w->cWritten += 2;
  return TRUE;
}

BOOL StrokeRotated(LINE_WRITER* w, const POINTFIX* pts, ULONG c, bool axisOnly) {
  if (w->cLeft < c) return FALSE;
  for (ULONG i = 0; i < c; ++i) {
    const FIX fx = pts[i].x, fy = pts[i].y;
    const ULONG mx = static_cast<ULONG>(fx < 0 ? -fx : fx), my = static_cast<ULONG>(fy < 0 ? -fy : fy);
    if ((mx & ~0x1FFF0u) || (my & ~0x1FFF0u)) return FALSE;
    POINTL s;
    if (!TurnPoint(w, fx >> 4, fy >> 4, &s)) return FALSE;
    if (w->bHavePrev && s.x == w->xPrev && s.y == w->yPrev) continue;
    if (w->bHavePrev && ((axisOnly && s.x != w->xPrev && s.y != w->yPrev) ||
                         !TurnedSegmentExact(w, w->xPrev, w->yPrev, s.x, s.y)))
      return FALSE;
    *w->pulCursor++ = Pack(s.y, s.x);
    --w->cLeft;
    ++w->cWritten;
    w->xPrev = s.x;
    w->yPrev = s.y;
    w->bHavePrev = TRUE;
  }
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL bLineToSegmentRotatedV2(LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2) {
  return LineRotated(w, x1, y1, x2, y2, false);
}
BOOL bLineToSegmentRotatedV1(LINE_WRITER* w, LONG x1, LONG y1, LONG x2, LONG y2) {
  return LineRotated(w, x1, y1, x2, y2, true);
}
BOOL bStrokeSegmentRotatedV2(LINE_WRITER* w, const POINTFIX* pts, ULONG c) { return StrokeRotated(w, pts, c, false); }
BOOL bStrokeSegmentRotatedV1(LINE_WRITER* w, const POINTFIX* pts, ULONG c) { return StrokeRotated(w, pts, c, true); }

// The writer state of a turned target: its rotation and upright size, and the clip turned with it. FALSE
// when the surface is not one the engine draws turned.
static bool TurnWriter(PDEV* p, const ALLOC_RECORD* d, const RECTL* prclClip, LINE_WRITER* w, RECTL* clip) {
  const ULONG turn = ulEffectiveRotation(p);
  if (turn < 1 || turn > 3 || !p->rotation.PointToScreenA || !p->rotation.RectToScreenA) return false;
  w->pfnToScreen = pfnPointToScreen(p);
  w->ulTurn = turn;
  w->cxTurn = static_cast<LONG>(turn == 2 ? d->cx : d->cy);
  w->cyTurn = static_cast<LONG>(turn == 2 ? d->cy : d->cx);
  *clip = *prclClip;
  pfnRectToScreen(p)(w->cxTurn, w->cyTurn, clip);
  return true;
}

// ---- lines ----
BOOL bLineToEngine(LONG x1, LONG y1, LONG x2, LONG y2, PDEV* p, ALLOC_RECORD* d, const RECTL* prclClip, ULONG rop3,
                   ULONG colour) {
  if (x1 == x2 && y1 == y2) return TRUE;
  const bool turned = d->flFlags & ALLOC_ROTATED;
  auto seg = SlotAs<PFN_LINE_SEGMENT>(turned ? p->draw.LineToSegmentRotated : p->draw.LineToSegment);
  LINE_WRITER w{};
  RECTL clip = *prclClip;
  if (!seg || p->ulPacketLimit < kLineWords || (turned && !TurnWriter(p, d, prclClip, &w, &clip))) return FALSE;
  ULONG* q = pulReserveRing(p, kLineWords);
  if (!q) return FALSE;
  *q = kLineHeader;
  w.pulCursor = WriteHead(p, q + 1, d, clip, rop3, colour);
  w.cLeft = 2;
  if (!seg(&w, x1, y1, x2, y2)) {
    vDiscardRing(p);
    return FALSE;
  }
  vCommitRing(p, w.pulCursor);
  vTrackEngineWrite(p, d);
  return TRUE;
}
BOOL bLineToNone(LONG, LONG, LONG, LONG, PDEV*, ALLOC_RECORD*, const RECTL*, ULONG, ULONG) { return FALSE; }

BOOL bStrokePathEngine(PDEV* p, ALLOC_RECORD* d, PATHOBJ* ppo, const RECTL* prclClip, ULONG rop3, ULONG colour) {
  const bool turned = d->flFlags & ALLOC_ROTATED;
  auto seg = SlotAs<PFN_STROKE_SEGMENT>(turned ? p->draw.StrokeSegmentRotated : p->draw.StrokeSegment);
  const ULONG words = ppo->cCurves + 7;
  LINE_WRITER w{};
  RECTL clip = *prclClip;
  if (!seg || ppo->cCurves > p->ulPacketLimit || words > p->ulPacketLimit ||
      (turned && !TurnWriter(p, d, prclClip, &w, &clip)))
    return FALSE;
  ULONG* q = pulReserveRing(p, words);
  if (!q) return FALSE;
  w.pulCursor = WriteHead(p, q + 1, d, clip, rop3, colour);
  w.cLeft = words - 6;
  PATHOBJ_vEnumStart(ppo);
  PATHDATA pd;
  BOOL more;
  bool first = true;
  POINTFIX start{0, 0};
  bool closeLast = false;
  do {
    more = PATHOBJ_bEnum(ppo, &pd);
    if (!first && (pd.flags & (PD_BEGINSUBPATH | PD_BEZIERS))) {
      vDiscardRing(p);
      return FALSE;
    }
    if ((pd.flags & PD_BEZIERS) || (more && (pd.flags & (PD_ENDSUBPATH | PD_CLOSEFIGURE)))) {
      vDiscardRing(p);
      return FALSE;
    }
    if (first && pd.count) start = pd.pptfx[0];
    if (pd.count && !seg(&w, pd.pptfx, pd.count)) {
      vDiscardRing(p);
      return FALSE;
    }
    if (pd.count) first = false;
    closeLast = !more && (pd.flags & PD_CLOSEFIGURE);
  } while (more);
  if (closeLast && !seg(&w, &start, 1)) {
    vDiscardRing(p);
    return FALSE;
  }
  if (w.cWritten < 2) {
    vDiscardRing(p);
    return TRUE;  // a single point: nothing to draw
  }
  *q = 0xC0009500 | ((5 + w.cWritten - 1) << 16);
  vCommitRing(p, w.pulCursor);
  vTrackEngineWrite(p, d);
  return TRUE;
}
BOOL bStrokePathNone(PDEV*, ALLOC_RECORD*, PATHOBJ*, const RECTL*, ULONG, ULONG) { return FALSE; }

// ---- installers ----
BOOL bInitStrokeFuncs(PDEV* p, ULONG ulFlags) {
  if (!p) return FALSE;
  if (ulFlags == 2) {
    p->draw.StrokePath = DrawSlot(&bStrokePathNone);
    p->draw.StrokeShortPath = DrawSlot(&bStrokeShortPathNone);
    return TRUE;
  }
  if (ulFlags != 1) return FALSE;
  const ULONG o = p->aflDriverOptions[0];
  p->draw.StrokePath =
      (o & (MPF0_DISABLE_DRV_STROKEPATH | OPT1_DRIVER_NO_BLT)) ? DrawSlot(&bStrokePathNone) : DrawSlot(&bStrokePathEngine);
  p->draw.StrokeShortPath =
      (o & (MPF0_DISABLE_DRV_CIRCLE | OPT1_DRIVER_NO_BLT)) ? DrawSlot(&bStrokeShortPathNone) : DrawSlot(&bStrokeShortPath);
  p->draw.StrokeSegment = AxisOnly(p) ? DrawSlot(&bStrokeSegmentV1) : DrawSlot(&bStrokeSegmentV2);
  p->draw.StrokeSegmentRotated = AxisOnly(p) ? DrawSlot(&bStrokeSegmentRotatedV1) : DrawSlot(&bStrokeSegmentRotatedV2);
  return TRUE;
}
BOOL bInitLineToFuncs(PDEV* p, ULONG ulFlags) {
  if (!p) return FALSE;
  if (ulFlags == 2) {
    p->draw.LineTo = DrawSlot(&bLineToNone);
    return TRUE;
  }
  if (ulFlags != 1) return FALSE;
  const ULONG o = p->aflDriverOptions[0];
  p->draw.LineTo =
      (o & (MPF0_DISABLE_DRV_LINETO | OPT1_DRIVER_NO_BLT)) ? DrawSlot(&bLineToNone) : DrawSlot(&bLineToEngine);
  p->draw.LineToSegment = AxisOnly(p) ? DrawSlot(&bLineToSegmentV1) : DrawSlot(&bLineToSegmentV2);
  p->draw.LineToSegmentRotated = AxisOnly(p) ? DrawSlot(&bLineToSegmentRotatedV1) : DrawSlot(&bLineToSegmentRotatedV2);
  return TRUE;
}
BOOL bInitLineToFuncsStep(PDEV* p) { return p ? bInitLineToFuncs(p, 1) : FALSE; }
BOOL bInitStrokeFuncsStep(PDEV* p) { return p ? bInitStrokeFuncs(p, 1) : FALSE; }
BOOL bInitLineFuncs(PDEV* p, ULONG ulFlags) {
  const BOOL stroke = bInitStrokeFuncs(p, ulFlags);
  const BOOL line = bInitLineToFuncs(p, ulFlags);
  return stroke && line;
}

TQ_END_NAMES

namespace {

// The clip rectangle of an accelerated line: the surface, or a rectangle clip's bounds; false for a
// complex clip.
bool LineClip(CLIPOBJ* pco, const SURF* s, RECTL* r) {
  const RECTL whole = (s->pAlloc->flFlags & ALLOC_ROTATED)
                          ? RECTL{0, 0, s->cx, s->cy}
                          : RECTL{0, 0, static_cast<LONG>(s->pAlloc->cx), static_cast<LONG>(s->pAlloc->cy)};
  if (!pco || pco->iDComplexity == DC_TRIVIAL) {
    *r = whole;
    return true;
  }
  if (pco->iDComplexity != DC_RECT) return false;
  if (!bIntersectRect(&pco->rclBounds, &whole, r)) *r = RECTL{0, 0, 0, 0};
  return true;
}

template <class F>
BOOL Engine(PDEV* p, SURF* s, SURFOBJ* pso, F&& draw) {
  if (InVideo(s)) vTileBracketAdd(p, s->pAlloc);
  SURFOBJ* punt = psoPresent(p, pso, p->psoPunt);
  BOOL ok = FALSE;
  if (punt) {
    if (InVideo(s)) vWaitEngineIdle(p);
    ok = draw(punt);
  }
  vTileBracketRelease(p);
  return ok;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix) {
  if (!pso) return FALSE;
  SURF* s = SurfOf(pso);
  PDEV* p = s ? s->ppdev : nullptr;
  if (!s || !p) return EngLineTo(pso, pco, pbo, x1, y1, x2, y2, prclBounds, mix);
  const LIGHT_STATE lk = bBeginLightOp(L_LINE_TO);
  // What the line may touch: its bounds, else its two ends.
  const RECTL drawn = prclBounds ? *prclBounds
                                 : RECTL{x1 < x2 ? x1 : x2, y1 < y2 ? y1 : y2, (x1 < x2 ? x2 : x1) + 1,
                                         (y1 < y2 ? y2 : y1) + 1};
  // An OpenGL session's flip surface gets the line too, unless it lies wholly inside the session's region.
  if (bMirrorIntoSessionFlip(p, pso, &drawn, pco)) EngLineTo(p->psoSessionFlip, pco, pbo, x1, y1, x2, y2, prclBounds, mix);
  BOOL ok = FALSE;
  bool done = false;
  const ULONG fg = mix & 0xFF;
  // A turned surface of this display: the engine draws in the screen's orientation what it draws exactly;
  // the rest goes through the upright temporaries.
  const bool turned = bRotatedSurface(pso);
  const bool turnedEngine = turned && bTurnedForEngine(p, s);
  if (turned && !turnedEngine) done = true;
  if (!done && InVideo(s) && (p->flStatus & PDEV_HW_USABLE) && fg == ((mix >> 8) & 0xFF) && fg <= 16 && pbo &&
      pbo->iSolidColor != 0xFFFFFFFF) {
    RECTL clip;
    auto line = SlotAs<PFN_LINE_TO>(p->draw.LineTo);
    if (line && LineClip(pco, s, &clip) &&
        line(x1, y1, x2, y2, p, s->pAlloc, &clip, MIX_TO_ROP3[fg], pbo->iSolidColor))
      ok = done = true;
  }
  if (turned && !ok) {
    ok = bDrawRotated(p, pso, &drawn, pco, nullptr, nullptr,
                      [&](SURFOBJ* t, SURFOBJ*) { return EngLineTo(t, pco, pbo, x1, y1, x2, y2, prclBounds, mix); });
    done = true;
  }
  if (!done) {
    if (InVideo(s) && !(p->flStatus & PDEV_HW_USABLE))
      ok = FALSE;
    else
      ok = Engine(p, s, pso, [&](SURFOBJ* t) { return EngLineTo(t, pco, pbo, x1, y1, x2, y2, prclBounds, mix); });
  }
  if (ok) vNoteDrawn(p, pso, &drawn);
  vEndLightOp(L_LINE_TO, lk);
  return ok;
}

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* pla, MIX mix) {
  if (!pso || !ppo) return FALSE;
  SURF* s = SurfOf(pso);
  PDEV* p = s ? s->ppdev : nullptr;
  if (!s || !p) return EngStrokePath(pso, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
  const LIGHT_STATE lk = bBeginLightOp(L_STROKE_PATH);
  // What the pen may touch: the path's pixels; a geometric pen's width is in world units (the transform
  // decides), so it may touch anything.
  const RECTL drawn = rclPathPixels(ppo, pla && (pla->fl & LA_GEOMETRIC) ? 0x100000 : 0);
  // An OpenGL session's flip surface gets the stroke too, unless it lies wholly inside the session's region.
  if (bMirrorIntoSessionFlip(p, pso, &drawn, pco)) {
    EngStrokePath(p->psoSessionFlip, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
    PATHOBJ_vEnumStart(ppo);
  }
  BOOL ok = FALSE;
  bool done = false;
  const ULONG fg = mix & 0xFF;
  const bool turned = bRotatedSurface(pso);
  if (turned && !bTurnedForEngine(p, s)) done = true;
  // Solid cosmetic pens only: a wide (geometric) pen is not a one-pixel line.
  if (!done && InVideo(s) && (p->flStatus & PDEV_HW_USABLE) && fg == ((mix >> 8) & 0xFF) && fg <= 16 && pbo &&
      pbo->iSolidColor != 0xFFFFFFFF && pla && !(pla->fl & (LA_ALTERNATE | LA_GEOMETRIC)) && !pla->pstyle) {
    RECTL clip;
    if (LineClip(pco, s, &clip)) {
      const ULONG rop3 = MIX_TO_ROP3[fg];
      if (ppo->fl & PO_ELLIPSE) {
        RECTFX b;
        PATHOBJ_vGetBounds(ppo, &b);
        const RECTL px{b.xLeft >> 4, b.yTop >> 4, (b.xRight + 15) >> 4, (b.yBottom + 15) >> 4};
        auto circle = SlotAs<PFN_SHORT_PATH>(p->draw.StrokeShortPath);
        if (circle && px.right - px.left == px.bottom - px.top && px.right > px.left &&
            circle(p, s->pAlloc, &clip, &px, rop3, static_cast<ULONG>(px.right - px.left), pbo->iSolidColor))
          ok = done = true;
      } else if (!(ppo->fl & PO_BEZIERS)) {
        auto stroke = SlotAs<PFN_STROKE_PATH>(p->draw.StrokePath);
        if (stroke && stroke(p, s->pAlloc, ppo, &clip, rop3, pbo->iSolidColor)) ok = done = true;
      }
    }
  }
  if (turned && !ok) {
    PATHOBJ_vEnumStart(ppo);
    // Only the path's pixels are turned into the temporary and back.
    ok = bDrawRotated(p, pso, &drawn, pco, nullptr, nullptr, [&](SURFOBJ* t, SURFOBJ*) {
      return EngStrokePath(t, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix);
    });
    done = true;
  }
  if (!done) {
    if (InVideo(s) && !(p->flStatus & PDEV_HW_USABLE))
      ok = FALSE;
    else
      ok = Engine(p, s, pso, [&](SURFOBJ* t) { return EngStrokePath(t, ppo, pco, pxo, pbo, pptlBrushOrg, pla, mix); });
  }
  if (ok) vNoteDrawn(p, pso, &drawn);
  vEndLightOp(L_STROKE_PATH, lk);
  return ok;
}

TQ_END_NAMES

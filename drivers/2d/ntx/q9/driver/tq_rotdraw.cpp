// Drawing on turned surfaces through upright temporaries (see tq_rotdraw.h).
#include "tq_rotdraw.h"

#include <algorithm>
#include <cstring>

#include "tq_devbitmap.h"
#include "tq_blt.h"
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_rotate.h"

namespace {

SURF* RotSurf(SURFOBJ* pso) { return pso ? reinterpret_cast<SURF*>(pso->dhsurf) : nullptr; }

bool Turned(const SURF* s) {
  return s && (s->flFlags & SURF_DEVICE) && s->pAlloc && (s->pAlloc->flFlags & ALLOC_ROTATED);
}

LONG TempPitch(const PDEV* p, const SURF* s) {
  bool aligned;
  return lRotateTempPitch(p, s, &aligned);
}

bool Fits(const PDEV* p, const SURF* s) { return TempPitch(p, s) != 0; }

// The target temporary's engine offset for a surface: only the video-memory temporary at its own pitch.
ULONG TempOffset(PDEV* p, const SURF* s) {
  bool aligned = false;
  ALLOC_RECORD* t = p->pRotateTempSurf;
  if (!t || t == &p->allocShadowLocal || t->ulTag != ALLOC_TAG_VALID || !lRotateTempPitch(p, s, &aligned) || !aligned)
    return 0;
  return EngineOffset(p, t);
}

// The device whose rotation the surface's memory follows.
PDEV* Owner(PDEV* p, const SURF* s) { return s && s->ppdev ? s->ppdev : p; }

// The owner can turn the surface's pixels into this device's temporaries.
bool Turnable(const PDEV* p, const PDEV* o) {
  return o->rotation.RotateFromScreen && o->rotation.RotateToScreen && o->rotation.RectToScreenA &&
         o->cjPixel == p->cjPixel;
}

RECTL Whole(const SURF* s) { return RECTL{0, 0, s->cx, s->cy}; }

// Points a punt surface at an upright temporary of the surface's size.
SURFOBJ* PresentTemp(SURFOBJ* punt, const SURF* s, PVOID bits, LONG pitch) {
  if (!punt || !bits) return nullptr;
  punt->sizlBitmap = SIZEL{s->cx, s->cy};
  punt->pvBits = bits;
  punt->pvScan0 = bits;
  punt->lDelta = pitch;
  punt->cjBits = static_cast<ULONG>(pitch) * static_cast<ULONG>(s->cy);
  return punt;
}

// The surface's pixels behind r into the temporary, by the engine when it has the temporary's offset; the
// processor touches them only once the engine is done.
void FromScreen(PDEV* p, SURF* s, const RECTL& r, PVOID temp, ULONG offTemp) {
  if (bRectEmpty(r)) return;
  const POINTL at{r.left, r.top};
  vRotateRectFromScreen(p, &at, &r, s, TempPitch(p, s), temp, offTemp, offTemp != 0);
  if (offTemp) vWaitEngineIdle(p);
}

}  // namespace

TQ_BEGIN_NAMES

BOOL bRotatedSurface(SURFOBJ* pso) { return Turned(RotSurf(pso)); }

ULONG cjRotateTemp(const PDEV* p) {
  if (!p->pPrimary || p->pPrimary->cx <= 0 || p->pPrimary->cy <= 0) return 0;
  const ULONGLONG row = (static_cast<ULONGLONG>(p->pPrimary->cx) * p->cjPixel + 255) & 0xFFFF00;
  const ULONGLONG bytes = row * static_cast<ULONGLONG>(p->pPrimary->cy);
  return bytes > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(bytes);
}

LONG lRotateTempPitch(const PDEV* p, const SURF* s, bool* aligned) {
  *aligned = false;
  if (!s || s->cx <= 0 || s->cy <= 0) return 0;
  const ULONGLONG room = cjRotateTemp(p), rows = static_cast<ULONGLONG>(s->cy);
  const ULONGLONG row = static_cast<ULONGLONG>(s->cx) * p->cjPixel;
  const ULONGLONG wide = (row + 255) & ~255ull, tight = (row + 3) & ~3ull;
  if (wide * rows <= room) {
    *aligned = true;
    return static_cast<LONG>(wide);
  }
  return tight * rows <= room ? static_cast<LONG>(tight) : 0;
}

RECTL rclOrdered(const RECTL& r) {
  return RECTL{std::min(r.left, r.right), std::min(r.top, r.bottom), std::max(r.left, r.right),
               std::max(r.top, r.bottom)};
}

BOOL bTurnedForEngine(const PDEV* p, const SURF* s) {
  if (!p || !Turned(s) || (s->ppdev && s->ppdev != p) || s->cx <= 0 || s->cy <= 0) return FALSE;
  const ULONG turn = ulEffectiveRotation(p);
  if (turn < 1 || turn > 3) return FALSE;
  const ULONG cx = static_cast<ULONG>(s->cx), cy = static_cast<ULONG>(s->cy);
  return turn == 2 ? (cx == s->pAlloc->cx && cy == s->pAlloc->cy) : (cx == s->pAlloc->cy && cy == s->pAlloc->cx);
}

SIZEL sizlUpright(const PDEV* p, const ALLOC_RECORD* a) {
  const LONG cx = static_cast<LONG>(a->cx), cy = static_cast<LONG>(a->cy);
  return ulEffectiveRotation(p) == 2 ? SIZEL{cx, cy} : SIZEL{cy, cx};
}

BOOL bTurnSamplesAlike(ULONG turn, const RECTL& src, const RECTL& dst) {
  // Centres fall on source edges when (2i + 1) sn / (2 dn) is whole for some i: exactly when sn / dn in
  // lowest terms has an even numerator.
  auto alike = [](LONG sn, LONG dn) {
    if (sn <= 0 || dn <= 0) return false;
    LONG a = sn, b = dn;
    while (b) {
      const LONG t = a % b;
      a = b;
      b = t;
    }
    return ((sn / a) & 1) != 0;
  };
  const bool reversesX = turn == 2 || turn == 3, reversesY = turn == 1 || turn == 2;
  return (!reversesX || alike(src.right - src.left, dst.right - dst.left)) &&
         (!reversesY || alike(src.bottom - src.top, dst.bottom - dst.top));
}

BOOL bTexelBiasReaches(const RECTL& r) {
  return r.right - r.left <= TEXEL_BIAS_REACH && r.bottom - r.top <= TEXEL_BIAS_REACH;
}

TEXEL_RECT trTexelRect(const PDEV* p, BOOL bTurned, const RECTL& rs, const RECTL& rd) {
  bool backX = false, backY = false;
  if (bTurned && p->rotation.RectToScreenA) {
    // Where the turn puts the upright first pixel of a 2 x 2 surface tells which screen axes it reverses.
    RECTL first{0, 0, 1, 1};
    pfnRectToScreen(p)(2, 2, &first);
    backX = first.left != 0;
    backY = first.top != 0;
  }
  auto single = [](double v) {
    const float f = static_cast<float>(v);
    ULONG u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  const LONG dx = rd.right - rd.left, dy = rd.bottom - rd.top;
  const double bx = backX && dx > 0 && dx <= TEXEL_BIAS_REACH ? 1.0 / (4.0 * dx) : 0.0;
  const double by = backY && dy > 0 && dy <= TEXEL_BIAS_REACH ? 1.0 / (4.0 * dy) : 0.0;
  return TEXEL_RECT{single(rs.left - bx), single(rs.top - by), single(rs.right - bx), single(rs.bottom - by)};
}

BOOL bBeginRotatedDraw(PDEV* p, SURFOBJ* psoTrg, const RECTL* prclTrg, CLIPOBJ* pco, SURFOBJ* psoSrc,
                       const RECTL* prclSrc, ROTATED_DRAW* rd, ULONG flDraw) {
  if (!p || !psoTrg || !rd) return FALSE;
  *rd = ROTATED_DRAW{p, nullptr, p, RECTL{0, 0, 0, 0}, 0, 0, psoTrg, psoSrc, FALSE};
  SURF* st = RotSurf(psoTrg);
  SURF* ss = RotSurf(psoSrc);
  const bool turnedTrg = Turned(st), turnedSrc = Turned(ss);
  PDEV* const ownerTrg = Owner(p, st);
  PDEV* const ownerSrc = Owner(p, ss);
  if ((turnedTrg && !Turnable(p, ownerTrg)) || (turnedSrc && !Turnable(p, ownerSrc))) return FALSE;
  if ((turnedTrg && (!p->pvRotateTemp || !Fits(p, st))) ||
      (turnedSrc && ss != st && (!p->pvRotateTempSrc || !Fits(p, ss))))
    return FALSE;
  if (turnedTrg && (!p->psoPunt)) return FALSE;
  if (psoSrc && ss && ss != st && !p->psoPuntSrc) return FALSE;
  if (!(p->flStatus & PDEV_HW_USABLE) && (((st && (st->flFlags & SURF_DEVICE)) || (ss && (ss->flFlags & SURF_DEVICE)))))
    return FALSE;

  if ((st && (st->flFlags & SURF_DEVICE) && st->pAlloc) || (ss && (ss->flFlags & SURF_DEVICE) && ss->pAlloc)) {
    vWaitEngineIdle(p);
    if (st && (st->flFlags & SURF_DEVICE) && st->pAlloc) vTileBracketAdd(p, st->pAlloc);
    if (ss && ss != st && (ss->flFlags & SURF_DEVICE) && ss->pAlloc) vTileBracketAdd(p, ss->pAlloc);
    rd->bBracket = TRUE;
  }

  RECTL srcPart{0, 0, 0, 0};
  if (ss && prclSrc) srcPart = rclIntersect(rclOrdered(*prclSrc), Whole(ss));
  if (turnedTrg) {
    RECTL part = prclTrg ? rclIntersect(rclOrdered(*prclTrg), Whole(st)) : RECTL{0, 0, 0, 0};
    if (pco && pco->iDComplexity != DC_TRIVIAL) part = rclIntersect(part, pco->rclBounds);
    rd->psurfTrg = st;
    rd->ppdevTrg = ownerTrg;
    rd->rclTrg = part;
    rd->lDeltaTrg = TempPitch(p, st);
    // The chip turns the screen's pixels into the video-memory temporary; another display's surface, or
    // a temporary in driver memory, is turned by the processor.
    rd->offTrg = ownerTrg == p ? TempOffset(p, st) : 0;
    if (p->pRotateTempSurf && p->pRotateTempSurf != &p->allocShadowLocal) vTileBracketAdd(p, p->pRotateTempSurf);
    // A copy within the surface reads its source part from the same temporary; a part the call overwrites
    // whole is not read.
    const RECTL read = (flDraw & ROTDRAW_TRG_OVERWRITTEN) ? RECTL{0, 0, 0, 0} : part;
    FromScreen(ownerTrg, st, ss == st ? rclUnion(read, srcPart) : read, p->pvRotateTemp, rd->offTrg);
    rd->psoTrg = PresentTemp(p->psoPunt, st, p->pvRotateTemp, rd->lDeltaTrg);
  } else if (st) {
    rd->psoTrg = psoPresent(p, psoTrg, p->psoPunt);
  }
  if (ss) {
    if (ss == st) {
      rd->psoSrc = rd->psoTrg;
    } else if (turnedSrc) {
      FromScreen(ownerSrc, ss, srcPart, p->pvRotateTempSrc, 0);
      rd->psoSrc = PresentTemp(p->psoPuntSrc, ss, p->pvRotateTempSrc, TempPitch(p, ss));
    } else {
      rd->psoSrc = psoPresent(p, psoSrc, p->psoPuntSrc);
    }
  }
  if (!rd->psoTrg || (psoSrc && !rd->psoSrc)) {
    rd->psurfTrg = nullptr;
    bEndRotatedDraw(rd, FALSE);
    return FALSE;
  }
  return TRUE;
}

BOOL bEndRotatedDraw(ROTATED_DRAW* rd, BOOL bDrawn) {
  PDEV* p = rd->ppdev;
  if (bDrawn && rd->psurfTrg && !bRectEmpty(rd->rclTrg)) {
    const POINTL at{rd->rclTrg.left, rd->rclTrg.top};
    vRotateRectToScreen(rd->ppdevTrg, &at, &rd->rclTrg, rd->psurfTrg, rd->lDeltaTrg, p->pvRotateTemp, rd->offTrg,
                        rd->offTrg != 0);
  }
  if (rd->bBracket) vTileBracketRelease(p);
  rd->bBracket = FALSE;
  p->bLastBltValid = FALSE;
  return bDrawn;
}

TQ_END_NAMES

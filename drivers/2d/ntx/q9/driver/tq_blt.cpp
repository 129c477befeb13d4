// DrvBitBlt and DrvCopyBits: each call is sorted by surface kinds, ROP, colour translation and clip into
// an engine fill or copy, a host-data upload, a mono expansion or a CPU read of a device surface;
// everything else is drawn by the graphics engine on the surfaces' bits after the engine has gone idle.
#include <algorithm>
#include <cstring>

#include "tq_blt.h"
#include "tq_engine_words.h"
#include "tq_fallback.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"
#include "tq_staging.h"

namespace {

constexpr ULONG kOpHostData = 0x94, kOpFill = 0x9A, kOpCopy = 0x9B;
constexpr ULONG kColourTableHeader = 0xC1002C00;
constexpr ULONG kSmallPixels = 0x2000;

bool UsesSource(ULONG r) { return ((r >> 2) ^ r) & 0x33; }
bool UsesPattern(ULONG r) { return (r & 0x0F) != (r >> 4); }

// The bits a source or target offers the CPU: an engine bitmap, a device bitmap in system memory or a
// video-memory surface at its CPU address.
struct Bits {
  BYTE* pv = nullptr;
  LONG lDelta = 0;
  ULONG iFormat = 0;
};
Bits BitsOf(PDEV* p, SURFOBJ* pso) {
  SURF* s = SurfOf(pso);
  if (!s) return {static_cast<BYTE*>(pso->pvScan0), pso->lDelta, pso->iBitmapFormat};
  if (InVideo(s)) return {static_cast<BYTE*>(s->pAlloc->pvCpu), static_cast<LONG>(s->pAlloc->lPitch), p->ulFormat};
  return {static_cast<BYTE*>(s->pvBits), static_cast<LONG>(s->lDelta), p->ulFormat};
}

// The call's context once the device is known.
struct Blt {
  PDEV* p;
  SURFOBJ* psoTrg;
  SURFOBJ* psoSrc;
  SURFOBJ* psoMask;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  RECTL* prclTrg;
  POINTL* pptlSrc;
  POINTL* pptlMask;
  BRUSHOBJ* pbo;
  POINTL* pptlBrush;
  ROP4 rop4;
  ULONG rop3;
};

// ---- the clip walk ----
#ifdef TQ_BOARD_BUILD
// The target is a board's surface of an array: the spanning layer gives its complex clip in desktop
// coordinates.
bool BoardTarget(const Blt& b) {
  return SurfOf(b.psoTrg) && b.psoTrg->dhpdev == reinterpret_cast<DHPDEV>(b.p) && b.p->pSpanBoard && b.p->pSpanPdev;
}
#endif

// The board a complex clip is brought onto (its target is a board of an array), else null.
PDEV* BoardOf(const Blt& b) {
#ifdef TQ_BOARD_BUILD
  if (BoardTarget(b)) return b.p;
#else
  (void)b;
#endif
  return nullptr;
}

// The direction that reads every source pixel of a copy within one surface before the copy overwrites
// it: bottom pieces first when it moves down, right pieces first when it moves right.
ULONG CopyDirection(const RECTL& rclTrg, const POINTL& ptlSrc) {
  const bool down = rclTrg.top > ptlSrc.y;
  const bool right = rclTrg.left > ptlSrc.x;
  return down ? (right ? CD_LEFTUP : CD_RIGHTUP) : (right ? CD_LEFTDOWN : CD_RIGHTDOWN);
}
bool SingleRect(CLIPOBJ* pco) { return !pco || pco->iDComplexity != DC_COMPLEX; }


// ---- CPU access: the tiling bracket and the idle wait ----
void CpuAccess(PDEV* p, SURF* s) {
  if (InVideo(s)) vTileBracketAdd(p, s->pAlloc);
}

POINTL SrcFor(const Blt& b, const RECTL& piece) {
  return {b.pptlSrc->x + (piece.left - b.prclTrg->left), b.pptlSrc->y + (piece.top - b.prclTrg->top)};
}

// ---- fall-back ----
#ifdef TQ_BOARD_BUILD
// The graphics engine's blit on a board's surface under a complex clip in desktop coordinates: the clip's
// rectangles, brought onto the board, each drawn alone with a clip of its own (the copy's order when the
// source is in video memory too), until one fails.
BOOL BoardEngineBlt(const Blt& b, SURFOBJ* trg, SURFOBJ* src, RECTL* prclTrg, POINTL* pptlSrc) {
  const bool fromVideo = InVideo(SurfOf(b.psoSrc)) && b.pptlSrc;
  const RECTL board{0, 0, SurfOf(b.psoTrg)->cx, SurfOf(b.psoTrg)->cy};
  CLIPOBJ one{};
  one.iDComplexity = DC_RECT;
  one.iFComplexity = FC_RECT;
  BOOL ok = TRUE;
  vWalkClip(b.pco, &board, fromVideo ? CopyDirection(*b.prclTrg, *b.pptlSrc) : CD_ANY, b.p, [&](const RECTL& piece) {
    if (!ok) return;
    one.rclBounds = piece;
    RECTL r = *prclTrg;
    ok = EngBitBlt(trg, src, b.psoMask, &one, b.pxlo, &r, pptlSrc, b.pptlMask, b.pbo, b.pptlBrush, b.rop4);
    ++one.iUniq;
  });
  return ok;
}
#endif

// The graphics engine's blit on the surfaces' bits (`trg` and `src` as presented), the call's other
// arguments kept.
BOOL EngineBlt(const Blt& b, SURFOBJ* trg, SURFOBJ* src, CLIPOBJ* pco, RECTL* prclTrg, POINTL* pptlSrc) {
#ifdef TQ_BOARD_BUILD
  if (pco && pco->iDComplexity == DC_COMPLEX && BoardTarget(b) && InVideo(SurfOf(b.psoTrg)))
    return BoardEngineBlt(b, trg, src, prclTrg, pptlSrc);
#endif
  return EngBitBlt(trg, src, b.psoMask, pco, b.pxlo, prclTrg, pptlSrc, b.pptlMask, b.pbo, b.pptlBrush, b.rop4);
}

// The graphics engine's call with the video-memory rows it reads staged through the shared block, band
// by band.
BOOL StagedFallBack(const Blt& b, STAGING_PLAN& plan, RECTL* prclTrg, POINTL* pptlSrc) {
  const BOOL ok = bStagedFallBack(b.p, &plan, b.psoTrg, b.psoSrc, prclTrg, nullptr, pptlSrc,
                                  [&](SURFOBJ* trg, SURFOBJ* src, bool staged, RECTL* rt, RECTL*, POINTL* ps) {
                                    return EngineBlt(b, trg, src, staged ? nullptr : b.pco, rt, ps);
                                  });
  b.p->bLastBltValid = FALSE;
  return ok;
}

BOOL FallBack(const Blt& b) {
  PDEV* p = b.p;
  SURF* st = SurfOf(b.psoTrg);
  SURF* ss = SurfOf(b.psoSrc);
  // Staged only for ROPs without a pattern or with a solid one, and no separate mask.
  const bool solid = !UsesPattern(b.rop3) || (b.pbo && b.pbo->iSolidColor != 0xFFFFFFFF);
  if ((p->flStatus & PDEV_HW_USABLE) && solid && ((b.rop4 >> 8) & 0xFF) == b.rop3) {
    STAGING_PLAN plan;
    RECTL* prclTrg = b.prclTrg;
    POINTL* pptlSrc = b.pptlSrc;
    vBltSourcePlan(p, b.psoTrg, b.psoSrc, b.pco, &prclTrg, nullptr, b.psoSrc ? &pptlSrc : nullptr, &plan,
                   static_cast<LONG>(b.rop3));
    if (plan.bTrgStaged || plan.bSrcStaged) return StagedFallBack(b, plan, prclTrg, pptlSrc);
  }
  // Video memory goes to the engine's renderer only while the hardware is usable.
  if (!(p->flStatus & PDEV_HW_USABLE) && (InVideo(st) || InVideo(ss))) return FALSE;
  const BOOL ok = bDrawOnPresented(p, b.psoTrg, b.psoSrc, [&](SURFOBJ* trg, SURFOBJ* src) {
    return EngineBlt(b, trg, src, b.pco, b.prclTrg, b.pptlSrc);
  });
  p->bLastBltValid = FALSE;
  return ok;
}

// ---- engine fills and copies ----
// A turned target (and source): the packets carry the screen's orientation. Each upright piece is held to
// the surface and turned with the rectangle transform; the source piece is turned with its own surface's
// upright size, its turned top-left giving the source point.
struct TurnSpec {
  PFN_RECT_TRANSFORM pfnToScreen;
  ULONG ulTurn;  // the rotation the surfaces are stored in
  LONG cxTrg, cyTrg, cxSrc, cySrc;
};

BOOL RotatedBlt(const Blt& b);

BOOL FillOrCopy(const Blt& b, SURF* st, SURF* ss, const TurnSpec* ts = nullptr) {
  PDEV* p = b.p;
  const bool copy = ss != nullptr;
  auto refuse = [&] { return ts ? RotatedBlt(b) : FallBack(b); };
  ULONG control = (b.rop3 << 16) | p->ulBltControl | 2 | (copy ? 1 : 0);
  BRUSH_DWORDS brush{};
  POINTL* pptlBrush = b.pptlBrush;
  POINTL turnedOrigin{0, 0};
  if (ts && UsesPattern(b.rop3) && b.pbo && b.pbo->iSolidColor == 0xFFFFFFFF) {
    if (b.pptlBrush) turnedOrigin = *b.pptlBrush;
    if (!bRotateBrushOrigin(p, st, b.prclTrg, b.pbo, b.pco, &turnedOrigin)) return refuse();
    pptlBrush = &turnedOrigin;
  }
  if (UsesPattern(b.rop3) && !bBrushDwords(b.pbo, pptlBrush, &control, &brush, ts ? ts->ulTurn : 0)) return refuse();
  ULONG fixed[4 + 67];
  ULONG cFixed = 0;
  fixed[cFixed++] = control;
  if (copy) fixed[cFixed++] = ss->pAlloc->ulPitchOffset;
  fixed[cFixed++] = st->pAlloc->ulPitchOffset;
  for (ULONG i = 0; i < brush.c; ++i) fixed[cFixed++] = brush.aul[i];
  const ULONG op = copy ? kOpCopy : kOpFill;
  const ULONG perRect = copy ? 3 : 2;
  // One piece's dwords; 0 when nothing of it lies on a turned surface.
  auto pieceDwords = [&](const RECTL& piece, ULONG d[3]) -> ULONG {
    RECTL r = piece;
    if (ts) {
      const RECTL whole{0, 0, ts->cxTrg, ts->cyTrg};
      if (!bIntersectRect(&piece, &whole, &r)) return 0;
    }
    POINTL s = copy ? SrcFor(b, r) : POINTL{};
    if (ts) {
      if (copy) {
        RECTL from{s.x, s.y, s.x + (r.right - r.left), s.y + (r.bottom - r.top)};
        ts->pfnToScreen(ts->cxSrc, ts->cySrc, &from);
        s = POINTL{from.left, from.top};
      }
      ts->pfnToScreen(ts->cxTrg, ts->cyTrg, &r);
    }
    ULONG n = 0;
    if (copy) d[n++] = Pack(s.x, s.y);
    d[n++] = Pack(r.left, r.top);
    d[n++] = Pack(r.right - r.left, r.bottom - r.top);
    return n;
  };

  if (SingleRect(b.pco)) {
    RECTL r;
    bool any = false;
    vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& piece) { r = piece, any = true; });
    if (!any) return TRUE;
    ULONG d[3];
    const ULONG n = pieceDwords(r, d);
    if (!n) return TRUE;
    // The same-surface order is judged on the upright rectangles.
    if (copy && ss == st) {
      if (p->bLastBltValid && b.pptlSrc->x >= p->rclLastBlt.left && b.pptlSrc->x < p->rclLastBlt.right &&
          b.pptlSrc->y >= p->rclLastBlt.top && b.pptlSrc->y < p->rclLastBlt.bottom)
        vEmitEngineSync(p);
    }
    ULONG* q = pulReserveRing(p, 1 + cFixed + perRect);
    ULONG* h = q++;
    for (ULONG i = 0; i < cFixed; ++i) *q++ = fixed[i];
    for (ULONG i = 0; i < n; ++i) *q++ = d[i];
    *h = PacketHeader(op, static_cast<ULONG>(q - h) - 1);
    vCommitRing(p, q);
    if (copy && ss == st) {
      p->bLastBltValid = TRUE;
      p->rclLastBlt = r;
    } else {
      p->bLastBltValid = FALSE;
    }
    vTrackEngineWrite(p, st->pAlloc);
    return TRUE;
  }

  // Complex clip. A copy inside one surface takes the pieces in the order that reads every source
  // pixel before the copy overwrites it (decided upright: turning moves source and target alike).
  const ULONG dir = copy && ss == st ? CopyDirection(*b.prclTrg, *b.pptlSrc) : CD_ANY;
  // A batch needs room for its header, fixed part and at least one rectangle (a colour brush is 65 dwords).
  if (ulBatchLimit(p) < 1 + cFixed + perRect + 3) return refuse();
  RECT_BATCH batch;
  vBatchBegin(&batch, p, op, fixed, cFixed);
  vWalkClip(b.pco, b.prclTrg, dir, BoardOf(b), [&](const RECTL& r) {
    ULONG d[3];
    const ULONG n = pieceDwords(r, d);
    if (n) vBatchAdd(&batch, d, n);
  });
  vBatchEnd(&batch);
  p->bLastBltValid = FALSE;
  if (batch.cPackets) vTrackEngineWrite(p, st->pAlloc);
  return TRUE;
}

// ---- host data: pixels carried in the packets ----
// One rectangle's rows, `rows` at a time: fixed dwords, then the data written by fill(q, y0, n).
template <class FillRows>
void HostRows(PDEV* p, ULONG control, const ULONG* fixed, ULONG cFixed, const RECTL& r, ULONG rowsPerPacket,
              ULONG bytesPerRow, FillRows&& fill) {
  const LONG w = r.right - r.left;
  for (LONG y = r.top; y < r.bottom;) {
    const LONG n = static_cast<LONG>(rowsPerPacket) < r.bottom - y ? static_cast<LONG>(rowsPerPacket) : r.bottom - y;
    const ULONG d = (bytesPerRow * static_cast<ULONG>(n) + 3) / 4;
    ULONG* q = pulReserveRing(p, 1 + 1 + cFixed + 5 + d);
    ULONG* h = q++;
    *q++ = control;
    for (ULONG i = 0; i < cFixed; ++i) *q++ = fixed[i];
    *q++ = 0;
    *q++ = 0;
    *q++ = Pack(y, r.left);
    *q++ = Pack(n, w);
    *q++ = d;
    if (d) q[d - 1] = 0;
    fill(reinterpret_cast<BYTE*>(q), y, n);
    q += d;
    *h = PacketHeader(kOpHostData, static_cast<ULONG>(q - h) - 1);
    vCommitRing(p, q);
    y += n;
  }
}

BOOL HostData(const Blt& b, SURF* st) {
  PDEV* p = b.p;
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_BITBLT_TRANSLATION) || (st->pAlloc->flFlags & ALLOC_TILED_2B))
    return FallBack(b);
  const Bits src = BitsOf(p, b.psoSrc);
  ULONG brushControl = 0xFFFFFFFF;
  BRUSH_DWORDS brush{};
  brush.c = 0;
  if (UsesPattern(b.rop3) && !bBrushDwords(b.pbo, b.pptlBrush, &brushControl, &brush)) return FallBack(b);
  ULONG fixed[1 + 67];
  ULONG cFixed = 0;
  fixed[cFixed++] = st->pAlloc->ulPitchOffset;
  for (ULONG i = 0; i < brush.c; ++i) fixed[cFixed++] = brush.aul[i];
  auto withBrush = [&](ULONG c) {
    return UsesPattern(b.rop3) ? ((c & brushControl) | (brush.c > 1 ? 0x80000000u : 0)) : c;
  };
  const ULONG cj = p->cjPixel;
  const ULONG bFix = brush.c;
  const LONG width = b.prclTrg->right - b.prclTrg->left;

  if (src.iFormat == p->ulFormat) {
    if (!TrivialXlate(b.pxlo)) return FallBack(b);
    const ULONG rows = ulRowsPerPacket(p, bFix + 8, cj * static_cast<ULONG>(width));
    if (rows == 0) return FallBack(b);
    const ULONG control = withBrush((p->ulBltControl & 0xF400FFF2) | (b.rop3 << 16) | 0x4003002);
    vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& r) {
      const POINTL s = SrcFor(b, r);
      const LONG w = r.right - r.left;
      HostRows(p, control, fixed, cFixed, r, rows, cj * static_cast<ULONG>(w), [&](BYTE* q, LONG y, LONG n) {
        const ULONG pixels = static_cast<ULONG>(w) * static_cast<ULONG>(n);
        const PFN_DRAW loop =
            (n < static_cast<LONG>(rows) && pixels <= kSmallPixels) ? p->draw.CopyRectNoMmx : p->draw.CopyRect;
        vRunLoop(p, loop, q, src.pv, static_cast<LONG>(cj) * w, src.lDelta, s.x, s.y + (y - r.top), 0, 0, w, n,
                 nullptr);
      });
      vTrackEngineWrite(p, st->pAlloc);
    });
    p->bLastBltValid = FALSE;
    return TRUE;
  }

  const ULONG* xl = b.pxlo ? b.pxlo->pulXlate : nullptr;
  if (src.iFormat == BMF_8BPP && xl) {
    // Rows for the widest piece, decided before anything is sent.
    if (ulRowsPerPacket(p, bFix + 8, cj * static_cast<ULONG>(width)) == 0) return FallBack(b);
    bool tableLoaded = false;
    vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& r) {
      const POINTL s = SrcFor(b, r);
      const LONG w = r.right - r.left, h = r.bottom - r.top;
      if (static_cast<ULONG>((w + 3) / 4) * static_cast<ULONG>(h) < 0x400) {
        if (b.rop3 == 0xCC) {
          CpuAccess(p, st);
          vWaitEngineIdle(p);
          const bool small = static_cast<ULONG>(w) * cj < 65 || h < 9;
          vRunLoop(p, small ? p->draw.Xlate8NoMmx : p->draw.Xlate8, st->pAlloc->pvCpu, src.pv,
                   static_cast<LONG>(st->pAlloc->lPitch), src.lDelta, s.x, s.y, r.left, r.top, r.right, r.bottom, xl);
          return;
        }
        const ULONG rows = ulRowsPerPacket(p, bFix + 8, cj * static_cast<ULONG>(w));
        const ULONG control = withBrush((p->ulBltControl & 0xFBFFFFFF) | (b.rop3 << 16) | 0x3000002);
        HostRows(p, control, fixed, cFixed, r, rows, cj * static_cast<ULONG>(w), [&](BYTE* q, LONG y, LONG n) {
          vRunLoop(p, p->draw.Xlate8NoMmx, q, src.pv, static_cast<LONG>(cj) * w, src.lDelta, s.x, s.y + (y - r.top), 0,
                   0, w, n, xl);
        });
        vTrackEngineWrite(p, st->pAlloc);
        return;
      }
      const ULONG rows = ulRowsPerPacket(p, bFix + 8, static_cast<ULONG>(w));
      if (!tableLoaded) {
        ULONG* q = pulReserveRing(p, 258);
        *q++ = kColourTableHeader;
        *q++ = 2;
        for (ULONG i = 0; i < 256; ++i) *q++ = xl[i];
        vCommitRing(p, q);
        tableLoaded = true;
      }
      const ULONG control = withBrush((p->ulBltControl & 0xFC00DFF2) | (b.rop3 << 16) | 0xC001002);
      HostRows(p, control, fixed, cFixed, r, rows, static_cast<ULONG>(w), [&](BYTE* q, LONG y, LONG n) {
        vRunLoop(p, p->draw.CopyBytes, q, src.pv, w, src.lDelta, s.x, s.y + (y - r.top), 0, 0, w, n, nullptr);
      });
      vTrackEngineWrite(p, st->pAlloc);
    });
    vTileBracketRelease(p);
    p->bLastBltValid = FALSE;
    return TRUE;
  }

  if (src.iFormat == BMF_4BPP && xl && SingleRect(b.pco)) {
    RECTL r;
    bool any = false;
    vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& piece) { r = piece, any = true; });
    if (!any) return TRUE;
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    const ULONG d = (static_cast<ULONG>(w) * static_cast<ULONG>(h) * cj + 3) / 4;
    if (8 + bFix + d > p->ulPacketLimit) return FallBack(b);
    const POINTL s = SrcFor(b, r);
    const ULONG control = withBrush((p->ulBltControl & 0xFBFFFFFF) | (b.rop3 << 16) | 0x3000002);
    HostRows(p, control, fixed, cFixed, r, static_cast<ULONG>(h), cj * static_cast<ULONG>(w),
             [&](BYTE* q, LONG, LONG n) {
               vRunLoop(p, p->draw.Xlate4, q, src.pv, static_cast<LONG>(cj) * w, src.lDelta, s.x, s.y, 0, 0, w, n, xl);
             });
    vTrackEngineWrite(p, st->pAlloc);
    p->bLastBltValid = FALSE;
    return TRUE;
  }
  return FallBack(b);
}

// ---- mono expansion: a 1-bpp source drawn in the two colours of the translation ----
BOOL MonoExpand(const Blt& b, SURF* st) {
  PDEV* p = b.p;
  const LONG width = b.prclTrg->right - b.prclTrg->left;
  if (p->ulPacketLimit < static_cast<ULONG>(width >> 5) + 76 || !b.pxlo || !b.pxlo->pulXlate) return FallBack(b);
  const Bits src = BitsOf(p, b.psoSrc);
  ULONG control = (p->ulBltControl & 0xFBFFCFFF) | (b.rop3 << 16) | 0x300000A;
  BRUSH_DWORDS brush{};
  brush.c = 0;
  if (UsesPattern(b.rop3) && !bBrushDwords(b.pbo, b.pptlBrush, &control, &brush)) return FallBack(b);
  const ULONG f = 10 + brush.c;
  // Rows per packet for the widest piece; none: the path cannot be used.
  const ULONG w32Max = static_cast<ULONG>(width + 31 + 31) / 32;
  if (ulRowsPerPacket(p, f, w32Max) == 0) return FallBack(b);
  const ULONG fg = b.pxlo->pulXlate[1], bg = b.pxlo->pulXlate[0];
  vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& r) {
    const POINTL s = SrcFor(b, r);
    const LONG shift = s.x & 31;
    const LONG xAligned = s.x - shift;
    const LONG left = r.left - shift;
    const ULONG w32 = static_cast<ULONG>(r.right - left + 31) / 32;
    const ULONG rows = ulRowsPerPacket(p, f, w32);
    for (LONG y = r.top; y < r.bottom;) {
      const LONG n = static_cast<LONG>(rows) < r.bottom - y ? static_cast<LONG>(rows) : r.bottom - y;
      ULONG* q = pulReserveRing(p, f + static_cast<ULONG>(n) * w32);
      ULONG* h = q++;
      *q++ = control;
      *q++ = st->pAlloc->ulPitchOffset;
      *q++ = Pack(r.top, r.left);
      *q++ = Pack(r.bottom, r.right);
      for (ULONG i = 0; i < brush.c; ++i) *q++ = brush.aul[i];
      *q++ = fg;
      *q++ = bg;
      *q++ = Pack(y, left);
      *q++ = Pack(n, static_cast<LONG>(w32 * 32));
      *q++ = static_cast<ULONG>(n) * w32;
      vCopyRect32(q, src.pv, static_cast<LONG>(w32 * 4), src.lDelta, xAligned / 32, s.y + (y - r.top), 0, 0,
                  static_cast<LONG>(w32), n, nullptr);
      q += static_cast<ULONG>(n) * w32;
      *h = PacketHeader(kOpHostData, static_cast<ULONG>(q - h) - 1);
      vCommitRing(p, q);
      y += n;
    }
    vTrackEngineWrite(p, st->pAlloc);
  });
  p->bLastBltValid = FALSE;
  return TRUE;
}

// ---- reads of device surfaces into engine bitmaps ----
BOOL ReadDevice(const Blt& b, SURF* ss) {
  PDEV* p = b.p;
  const bool tiny = (ss->flFlags & 0x100) && b.rop4 == 0xCCCC && b.prclTrg->right - b.prclTrg->left <= 8 &&
                    b.prclTrg->bottom - b.prclTrg->top <= 8;
  if (InVideo(ss) && (ss->pAlloc->flFlags & ALLOC_TILED_2) && !tiny) return FallBack(b);
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_BITBLT_TRANSLATION) || b.rop4 != 0xCCCC) return FallBack(b);
  const ULONG tf = b.psoTrg->iBitmapFormat;
  const bool to1 = tf == BMF_1BPP;
  if (!to1 && !(tf == p->ulFormat && TrivialXlate(b.pxlo))) return FallBack(b);
  if (to1 && (!b.pxlo || !b.pxlo->pulXlate)) return FallBack(b);
  Bits src = BitsOf(p, b.psoSrc);
  // While an OpenGL session shows its flip surface instead of the primary, the screen is read from there.
  const bool flipped = InVideo(ss) && bSessionFlipActive(p, b.psoSrc) && p->pSessions && !bPrimaryIsDisplayed(p);
  if (flipped) {
    src.pv = static_cast<BYTE*>(p->psoSessionFlip->pvScan0);
    src.lDelta = p->psoSessionFlip->lDelta;
  }
  const ULONG cj = p->cjPixel;
  const LONG width = b.prclTrg->right - b.prclTrg->left, height = b.prclTrg->bottom - b.prclTrg->top;
  const ULONG pitch = (static_cast<ULONG>(width) * cj + p->ulPitchAlignMask) & ~p->ulPitchAlignMask;
  auto copy = pfnHostDataBlt(p);
  auto* desc = static_cast<SCRATCH_DESC*>(p->pScratchDesc);
  const bool scratch = !(p->aflDriverOptions[0] & (OPT1_NO_SCRATCH | OPT1_SCRATCH_GONE)) && desc && copy &&
                       p->aulSharedBlock.pvAddress && !tiny && InVideo(ss) && !flipped && pitch < p->cjScratch &&
                       static_cast<ULONGLONG>(width) * static_cast<ULONGLONG>(height) * cj >= 256;
  // One clip rectangle from bits at (sx, sy): a 1-bpp target by each colour's bit, else copied.
  auto copyRect = [&](const RECTL& r, const void* bits, LONG lDelta, LONG sx, LONG sy) {
    PFN_DRAW loop = to1 ? p->draw.ConvertTo1
                        : (static_cast<ULONG>(r.right - r.left) * static_cast<ULONG>(r.bottom - r.top) <= kSmallPixels
                               ? p->draw.CopyRectNoMmx
                               : p->draw.CopyRect);
    vRunLoop(p, loop, b.psoTrg->pvScan0, bits, b.psoTrg->lDelta, lDelta, sx, sy, r.left, r.top, r.right, r.bottom,
             to1 ? b.pxlo->pulXlate : nullptr);
  };
  if (scratch) {
    // The engine copies the source into the block band by band; the CPU then reads the block.
    const LONG rows = static_cast<LONG>((p->cjScratch - 1) / pitch);
    const POINTL s0{b.pptlSrc->x, b.pptlSrc->y};
    const auto* block = static_cast<const BYTE*>(p->aulSharedBlock.pvAddress);
    desc->lDelta = pitch;
    for (LONG y = 0; y < height; y += rows) {
      const LONG n = rows < height - y ? rows : height - y;
      const RECTL into{0, 0, width, n};
      desc->cx = width;
      desc->cy = n;
      copy(p, ss->pAlloc->ulPitchOffset, POINTL{s0.x, s0.y + y}, &into, pitch, cj, p->ulBltControl | 0xCC0003);
      const RECTL band{b.prclTrg->left, b.prclTrg->top + y, b.prclTrg->right, b.prclTrg->top + y + n};
      vWalkClip(b.pco, &band, CD_ANY, BoardOf(b), [&](const RECTL& r) {
        copyRect(r, block, static_cast<LONG>(pitch), r.left - b.prclTrg->left, r.top - band.top);
      });
    }
    p->bLastBltValid = FALSE;
    return TRUE;
  }
  if (InVideo(ss)) {
    CpuAccess(p, ss);
    if (!tiny) vWaitEngineForRead(p, ss->pAlloc);
  }
  vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& r) {
    const POINTL s = SrcFor(b, r);
    copyRect(r, src.pv, src.lDelta, s.x, s.y);
  });
  vTileBracketRelease(p);
  p->bLastBltValid = FALSE;
  return TRUE;
}

PDEV* DeviceOf(SURFOBJ* t, SURFOBJ* s) {
  if (t && t->dhpdev) return ppdevChecked(t->dhpdev);
  if (s && s->dhpdev) return ppdevChecked(s->dhpdev);
  return nullptr;
}

SIZEL SizeOf(SURFOBJ* pso) {
  SURF* s = SurfOf(pso);
  return s ? SIZEL{s->cx, s->cy} : pso->sizlBitmap;
}
RECTL SourceRect(const Blt& b) {
  return {b.pptlSrc->x, b.pptlSrc->y, b.pptlSrc->x + (b.prclTrg->right - b.prclTrg->left),
          b.pptlSrc->y + (b.prclTrg->bottom - b.prclTrg->top)};
}

BOOL Accelerated(const Blt& b) {
  PDEV* p = b.p;
  if (b.prclTrg->left == b.prclTrg->right || b.prclTrg->top == b.prclTrg->bottom) return TRUE;  // nothing to draw
  SURF* st = SurfOf(b.psoTrg);
  SURF* ss = SurfOf(b.psoSrc);
  const bool useSrc = UsesSource(b.rop3);
  const ULONG opt = p->aflDriverOptions[0];
  const bool mask = ((b.rop4 >> 8) & 0xFF) != (b.rop4 & 0xFF);
  const bool range = bRectInEngineRange(*b.prclTrg);

  if (!st) {  // an engine bitmap target
    if (!b.psoSrc || !ss)
      return EngBitBlt(b.psoTrg, b.psoSrc, b.psoMask, b.pco, b.pxlo, b.prclTrg, b.pptlSrc, b.pptlMask, b.pbo,
                       b.pptlBrush, b.rop4);
    if ((opt & (MPF0_DISABLE_DRV_BITBLT | OPT1_DRIVER_NO_BLT)) || mask || !range || !b.pptlSrc) return FallBack(b);
    // The CPU reads and writes exactly these rectangles: both must lie inside their bitmaps.
    if (!bRectInside(*b.prclTrg, b.psoTrg->sizlBitmap) || !bRectInside(SourceRect(b), SizeOf(b.psoSrc)))
      return FallBack(b);
    return ReadDevice(b, ss);
  }
  // An OpenGL session's flip surface gets the drawing too, unless it lies wholly inside the session's region.
  if (bSessionFlipActive(p, b.psoTrg) && !bClipMeetsSessionRegions(p, b.prclTrg, b.pco))
    bUndoSessionFlip(p, b.psoTrg, b.psoSrc, b.psoMask, b.prclTrg, b.pptlSrc, b.pptlMask, b.pco, b.pxlo, b.pbo,
                     b.pptlBrush, nullptr, b.rop4, 0, 0, nullptr, 0, OGL_UNDO_BITBLT);
  if (!InVideo(st)) return FallBack(b);
  if ((opt & (MPF0_DISABLE_DRV_BITBLT | OPT1_DRIVER_NO_BLT)) || mask || !range) return FallBack(b);
  if ((st->pAlloc->flFlags & ALLOC_OUTSIDE_LOCAL) && !(p->pAdapter && (p->pAdapter->ulBusFlags & 0x100)))
    return FallBack(b);
  if ((st->pAlloc->flFlags & ALLOC_TILED_2B) && b.rop4 != 0xCCCC) return FallBack(b);
  if (st->pAlloc->flFlags & ALLOC_ROTATED) return FallBack(b);  // no rotated screen without rotation routines

  if (TrivialXlate(b.pxlo)) {
    if (!useSrc) return FillOrCopy(b, st, nullptr);
    if (!b.psoSrc || !b.pptlSrc) return FallBack(b);
    const RECTL srcRect{b.pptlSrc->x, b.pptlSrc->y, b.pptlSrc->x + (b.prclTrg->right - b.prclTrg->left),
                        b.pptlSrc->y + (b.prclTrg->bottom - b.prclTrg->top)};
    if (!bRectInEngineRange(srcRect)) return FallBack(b);
    if (InVideo(ss)) {
      if (ss->pAlloc->flFlags & ALLOC_TILED_2) {
        if (bCopyBitsViaStretch(p, b.psoTrg, b.psoSrc, b.pco, b.pxlo, b.prclTrg, b.pptlSrc, b.rop4)) return TRUE;
        return FallBack(b);
      }
      return FillOrCopy(b, st, ss);
    }
    if (!bRectInside(SourceRect(b), SizeOf(b.psoSrc))) return FallBack(b);
    return HostData(b, st);
  }
  if ((opt & MPF0_DISABLE_BITBLT_TRANSLATION) || !b.psoSrc || !useSrc || !b.pptlSrc) return FallBack(b);
  if (ss && InVideo(ss)) return FallBack(b);
  if (!bRectInside(SourceRect(b), SizeOf(b.psoSrc))) return FallBack(b);
  const ULONG sf = ss ? p->ulFormat : b.psoSrc->iBitmapFormat;
  if (sf == BMF_1BPP) return MonoExpand(b, st);
  return HostData(b, st);
}

// A turned screen or bitmap on either side: the engine's renderer draws between upright temporaries.
BOOL RotatedBlt(const Blt& b) {
  RECTL src{};
  if (b.psoSrc && b.pptlSrc)
    src = RECTL{b.pptlSrc->x, b.pptlSrc->y, b.pptlSrc->x + (b.prclTrg->right - b.prclTrg->left),
                b.pptlSrc->y + (b.prclTrg->bottom - b.prclTrg->top)};
  return bDrawRotated(b.p, b.psoTrg, b.prclTrg, b.pco, b.psoSrc, b.psoSrc && b.pptlSrc ? &src : nullptr,
                      [&](SURFOBJ* t, SURFOBJ* s) {
                        return EngBitBlt(t, s, b.psoMask, b.pco, b.pxlo, b.prclTrg, b.pptlSrc, b.pptlMask, b.pbo,
                                         b.pptlBrush, b.rop4);
                      });
}

// The turned screen (or a turned bitmap of this display) read into an ordinary bitmap of the device's format:
// the engine first copies the area as the screen stores it into the scratch surface, and the processor turns
// it from there into the target, piece by piece of the clip; where the scratch cannot take it (the
// engine's copies switched off, an area too small to be worth a copy or too large for the scratch) the
// processor turns the pixels straight out of video memory once the engine is idle.
BOOL ReadTurned(const Blt& b) {
  PDEV* p = b.p;
  SURF* ss = SurfOf(b.psoSrc);
  const ULONG opt = p->aflDriverOptions[0];
  const ULONG turn = ulEffectiveRotation(p);
  if ((opt & (MPF0_DISABLE_DRV_BITBLT | OPT1_DRIVER_NO_BLT | MPF0_DISABLE_BITBLT_TRANSLATION)) || b.rop4 != 0xCCCC ||
      !b.pptlSrc || b.psoTrg->iBitmapFormat != p->ulFormat || !TrivialXlate(b.pxlo) || !b.psoTrg->pvScan0)
    return RotatedBlt(b);
  if (!bTurnedForEngine(p, ss) || turn < 1 || turn > 3 || !p->rotation.RectToScreenA || !p->rotation.RotateFromScreen ||
      (ss->pAlloc->flFlags & ALLOC_TILED_2))
    return RotatedBlt(b);
  const RECTL upright = SourceRect(b);
  if (!bRectInEngineRange(*b.prclTrg) || !bRectInEngineRange(upright) ||
      !bRectInside(*b.prclTrg, b.psoTrg->sizlBitmap) || !bRectInside(upright, SIZEL{ss->cx, ss->cy}))
    return RotatedBlt(b);
  if (b.prclTrg->left >= b.prclTrg->right || b.prclTrg->top >= b.prclTrg->bottom) return TRUE;

  // The area as the screen stores it; the copy's rows are whole dwords, its pitch the engine's alignment.
  RECTL stored = upright;
  pfnRectToScreen(p)(ss->cx, ss->cy, &stored);
  const ULONG cj = p->cjPixel;
  const LONG w = stored.right - stored.left, h = stored.bottom - stored.top;
  const ULONG cx = static_cast<ULONG>(((static_cast<ULONGLONG>(w) * cj + 3) & ~ULONGLONG{3}) / cj);
  const ULONGLONG pitch = (static_cast<ULONGLONG>(cx) * cj + p->ulPitchAlignMask) & ~ULONGLONG{p->ulPitchAlignMask};
  auto* desc = static_cast<SCRATCH_DESC*>(p->pScratchDesc);
  auto copy = pfnHostDataBlt(p);
  const bool scratch = !(opt & (OPT1_NO_SCRATCH | OPT1_SCRATCH_GONE)) && desc && copy && p->aulSharedBlock.pvAddress &&
                       pitch * static_cast<ULONGLONG>(h) < p->cjScratch &&
                       static_cast<ULONGLONG>(w) * static_cast<ULONGLONG>(h) * cj >= 256 &&
                       static_cast<ULONG>(stored.left) + cx <= ss->pAlloc->cxPitch;
  // The source the pieces are turned from: the scratch holds the area as a turned picture of the upright
  // rectangle's size (its first pixel the rectangle's), else the surface itself.
  SURF inScratch{};
  SURF* from = ss;
  POINTL origin{0, 0};
  if (scratch) {
    desc->cx = static_cast<LONG>(cx);
    desc->cy = h;
    desc->lDelta = static_cast<ULONG>(pitch);
    const RECTL into{0, 0, static_cast<LONG>(cx), h};
    copy(p, ss->pAlloc->ulPitchOffset, POINTL{stored.left, stored.top}, &into, static_cast<ULONG>(pitch), cj,
         p->ulBltControl | 0xCC0003);
    inScratch = SURF{0, upright.right - upright.left, upright.bottom - upright.top, p, nullptr,
                     p->aulSharedBlock.pvAddress, static_cast<ULONG>(pitch), 0};
    from = &inScratch;
    origin = POINTL{upright.left, upright.top};
  } else {
    CpuAccess(p, ss);
    vWaitEngineIdle(p);
  }
  vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& r) {
    const POINTL at = SrcFor(b, r);
    const POINTL in{at.x - origin.x, at.y - origin.y};
    vRotateRectFromScreen(p, &in, &r, from, b.psoTrg->lDelta, b.psoTrg->pvScan0, 0, FALSE);
  });
  vTileBracketRelease(p);
  p->bLastBltValid = FALSE;
  return TRUE;
}

// Upright pixels of an ordinary bitmap (or a device bitmap in system memory) in the device's format, or of
// an 8-bpp bitmap translated to it, copied onto a turned surface: the engine's rotate-copy carries them
// turned, as host data, piece by piece (a translated piece first goes through a band of driver memory).
BOOL RotateCopyIn(const Blt& b, SURF* st, const TurnSpec& ts) {
  PDEV* p = b.p;
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_BITBLT_TRANSLATION) || b.rop4 != 0xCCCC || !p->rotation.EngineRotateCopy ||
      p->ulPacketLimit <= 9)
    return RotatedBlt(b);
  const Bits src = BitsOf(p, b.psoSrc);
  const ULONG* xl = b.pxlo && !TrivialXlate(b.pxlo) ? b.pxlo->pulXlate : nullptr;
  const bool translated = src.iFormat == BMF_8BPP && p->ulFormat != BMF_8BPP && xl;
  if ((src.iFormat != p->ulFormat || xl) && !translated) return RotatedBlt(b);
  if (!src.pv || !bRectInEngineRange(SourceRect(b)) || !bRectInside(SourceRect(b), SizeOf(b.psoSrc)))
    return RotatedBlt(b);
  const PFN_ROTATE_COPY copy = pfnEngineRotateCopy(p);
  const RECTL whole{0, 0, ts.cxTrg, ts.cyTrg};
  ALLOC_RECORD* a = st->pAlloc;
  const LONG cj = static_cast<LONG>(p->cjPixel);
  const LONG widest = b.prclTrg->right - b.prclTrg->left;
  // Translated bands: as many upright rows of the widest piece as kBandBytes holds.
  constexpr ULONG kBandBytes = 0x40000;
  const LONG bandRows =
      translated ? std::max<LONG>(1, static_cast<LONG>(kBandBytes / static_cast<ULONG>(widest * cj))) : 0;
  BYTE* band = translated
                   ? static_cast<BYTE*>(pvAllocDriverMem(p, static_cast<ULONG>(widest * cj * bandRows), TAG_CACHE))
                   : nullptr;
  if (translated && !band) return RotatedBlt(b);
  vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& piece) {
    RECTL r;
    if (!bIntersectRect(&piece, &whole, &r)) return;
    const POINTL s = SrcFor(b, r);
    if (!translated) {
      RECTL t = r;
      ts.pfnToScreen(ts.cxTrg, ts.cyTrg, &t);
      copy(p, a, a->pvCpu, src.pv, static_cast<LONG>(a->lPitch), src.lDelta, s.x, s.y, t.left, t.top, t.right,
           t.bottom);
      return;
    }
    const LONG w = r.right - r.left;
    for (LONG y = r.top; y < r.bottom; y += bandRows) {
      const LONG n = std::min(bandRows, r.bottom - y);
      vRunLoop(p, p->draw.Xlate8NoMmx, band, src.pv, w * cj, src.lDelta, s.x, s.y + (y - r.top), 0, 0, w, n, xl);
      RECTL t{r.left, y, r.right, y + n};
      ts.pfnToScreen(ts.cxTrg, ts.cyTrg, &t);
      copy(p, a, a->pvCpu, band, static_cast<LONG>(a->lPitch), w * cj, 0, 0, t.left, t.top, t.right, t.bottom);
    }
  });
  // The rotate-copy's host data is in the ring: the band is not read after the last packet.
  vFreeDriverMem(p, band, TAG_CACHE);
  p->bLastBltValid = FALSE;
  return TRUE;
}

// A 1-bpp bitmap expanded onto a turned surface: each piece's bits turned into a band of driver memory,
// then expanded by the engine at the turned piece (the same packets as upright, a source ROP without a
// pattern).
BOOL RotatedMonoIn(const Blt& b, SURF* st, const TurnSpec& ts) {
  PDEV* p = b.p;
  const Bits src = BitsOf(p, b.psoSrc);
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_BITBLT_TRANSLATION) || UsesPattern(b.rop3) || !b.pxlo ||
      !b.pxlo->pulXlate || !p->rotation.RotateMono || !src.pv || !bRectInEngineRange(SourceRect(b)) ||
      !bRectInside(SourceRect(b), SizeOf(b.psoSrc)))
    return RotatedBlt(b);
  // The widest turned piece is at most the target's longer side; its rows must fit a packet one at a time.
  const LONG side = std::max(ts.cxTrg, ts.cyTrg);
  const ULONG w32Max = static_cast<ULONG>(side + 31) / 32;
  constexpr ULONG kFixed = 10;
  if (ulRowsPerPacket(p, kFixed, w32Max) == 0) return RotatedBlt(b);
  const ULONG cjBand = w32Max * 4 * static_cast<ULONG>(side);
  auto* band = static_cast<BYTE*>(pvAllocDriverMem(p, cjBand, TAG_CACHE));
  if (!band) return RotatedBlt(b);
  const PFN_ROTATE_MONO turnBits = pfnRotateMono(p);
  const ULONG control = (p->ulBltControl & 0xFBFFCFFF) | (b.rop3 << 16) | 0x300000A;
  const ULONG fg = b.pxlo->pulXlate[1], bg = b.pxlo->pulXlate[0];
  const RECTL whole{0, 0, ts.cxTrg, ts.cyTrg};
  vWalkClip(b.pco, b.prclTrg, CD_ANY, BoardOf(b), [&](const RECTL& piece) {
    RECTL r;
    if (!bIntersectRect(&piece, &whole, &r)) return;
    const POINTL s = SrcFor(b, r);
    RECTL t = r;
    ts.pfnToScreen(ts.cxTrg, ts.cyTrg, &t);
    const LONG W = t.right - t.left, H = t.bottom - t.top;
    const ULONG w32 = static_cast<ULONG>(W + 31) / 32;
    std::memset(band, 0, cjBand);
    turnBits(p, band, src.pv, static_cast<LONG>(w32 * 4), src.lDelta, s.x, s.y, 0, 0, W, H);
    const ULONG rows = ulRowsPerPacket(p, kFixed, w32);
    for (LONG y = 0; y < H;) {
      const LONG n = std::min(static_cast<LONG>(rows), H - y);
      ULONG* q = pulReserveRing(p, kFixed + static_cast<ULONG>(n) * w32);
      ULONG* h = q++;
      *q++ = control;
      *q++ = st->pAlloc->ulPitchOffset;
      *q++ = Pack(t.top, t.left);
      *q++ = Pack(t.bottom, t.right);
      *q++ = fg;
      *q++ = bg;
      *q++ = Pack(t.top + y, t.left);
      *q++ = Pack(n, static_cast<LONG>(w32 * 32));
      *q++ = static_cast<ULONG>(n) * w32;
      std::memcpy(q, band + static_cast<size_t>(y) * w32 * 4, static_cast<size_t>(n) * w32 * 4);
      q += static_cast<ULONG>(n) * w32;
      *h = PacketHeader(kOpHostData, static_cast<ULONG>(q - h) - 1);
      vCommitRing(p, q);
      y += n;
    }
    vTrackEngineWrite(p, st->pAlloc);
  });
  vFreeDriverMem(p, band, TAG_CACHE);
  p->bLastBltValid = FALSE;
  return TRUE;
}

// A turned target of this display: fills, copies from its turned surfaces and copies of upright bitmaps
// in its format go to the engine in the screen's orientation; everything else is drawn through the
// upright temporaries.
BOOL RotatedAccelerated(const Blt& b) {
  PDEV* p = b.p;
  if (b.prclTrg->left == b.prclTrg->right || b.prclTrg->top == b.prclTrg->bottom) return TRUE;  // nothing to draw
  SURF* st = SurfOf(b.psoTrg);
  SURF* ss = SurfOf(b.psoSrc);
  const ULONG turn = ulEffectiveRotation(p);
  // A turned surface of this display whose upright size is its memory's size turned (the engine writes
  // where the transform puts each piece, so a record claiming more than its memory is not trusted).
  auto ours = [&](SURF* s) { return bTurnedForEngine(p, s) != FALSE; };
  if (!ours(st) || turn == 0 || !p->rotation.RectToScreenA) return RotatedBlt(b);
  const ULONG opt = p->aflDriverOptions[0];
  const bool mask = ((b.rop4 >> 8) & 0xFF) != (b.rop4 & 0xFF);
  // A translation is taken for sources the rotate-copy translates or the mono expansion colours: ordinary
  // bitmaps of 8 or 1 bpp.
  const bool xlateIn = b.psoSrc && !ss && (b.psoSrc->iBitmapFormat == BMF_8BPP || b.psoSrc->iBitmapFormat == BMF_1BPP);
  if ((opt & (MPF0_DISABLE_DRV_BITBLT | OPT1_DRIVER_NO_BLT)) || mask || !bRectInEngineRange(*b.prclTrg) ||
      (!TrivialXlate(b.pxlo) && !xlateIn))
    return RotatedBlt(b);
  if ((st->pAlloc->flFlags & ALLOC_OUTSIDE_LOCAL) && !(p->pAdapter && (p->pAdapter->ulBusFlags & 0x100)))
    return RotatedBlt(b);
  if ((st->pAlloc->flFlags & ALLOC_TILED_2B) && b.rop4 != 0xCCCC) return RotatedBlt(b);
  TurnSpec ts{pfnRectToScreen(p), turn, st->cx, st->cy, 0, 0};
  if (!UsesSource(b.rop3)) return FillOrCopy(b, st, nullptr, &ts);
  if (!b.psoSrc || !b.pptlSrc) return RotatedBlt(b);
  if (!InVideo(ss))
    return !ss && b.psoSrc->iBitmapFormat == BMF_1BPP ? RotatedMonoIn(b, st, ts) : RotateCopyIn(b, st, ts);
  // A video-memory source must be a turned surface the engine can copy from, and the piece read must lie
  // inside it.
  if (!ours(ss) || (ss->pAlloc->flFlags & ALLOC_TILED_2)) return RotatedBlt(b);
  if (!bRectInEngineRange(SourceRect(b)) || !bRectInside(SourceRect(b), SIZEL{ss->cx, ss->cy})) return RotatedBlt(b);
  ts.cxSrc = ss->cx;
  ts.cySrc = ss->cy;
  return FillOrCopy(b, st, ss, &ts);
}

}  // namespace

TQ_BEGIN_NAMES

SURFOBJ* psoPresent(PDEV* p, SURFOBJ* pso, SURFOBJ* punt) {
  SURF* s = SurfOf(pso);
  if (!s) return pso;
  if (!punt) return nullptr;
  PVOID bits;
  LONG pitch;
  if (InVideo(s)) {
    bits = s->pAlloc->pvCpu;
    pitch = static_cast<LONG>(s->pAlloc->lPitch);
  } else {
    bits = s->pvBits;
    pitch = static_cast<LONG>(s->lDelta);
  }
  if (!bits) return nullptr;
  punt->sizlBitmap = SIZEL{s->cx, s->cy};
  punt->pvBits = bits;
  punt->pvScan0 = bits;
  punt->lDelta = pitch;
  punt->cjBits = static_cast<ULONG>(pitch) * static_cast<ULONG>(s->cy);
  (void)p;
  return punt;
}

BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
               POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  PDEV* p = DeviceOf(psoTrg, psoSrc);
  if (!p || !psoTrg || !prclTrg) return FALSE;
  Blt b{p, psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4, rop4 & 0xFF};
  if (!(p->flStatus & PDEV_HW_USABLE)) {
    if (InVideo(SurfOf(psoTrg)) || InVideo(SurfOf(psoSrc))) return FALSE;
    SURFOBJ* t = psoPresent(p, psoTrg, p->psoPunt);
    SURFOBJ* s = psoSrc ? psoPresent(p, psoSrc, p->psoPuntSrc) : nullptr;
    if (!t || (psoSrc && !s)) return FALSE;
    return EngBitBlt(t, s, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
  }
  const LIGHT_STATE st = bBeginLightOp(L_BITBLT);
  const BOOL ok = bRotatedSurface(psoTrg)   ? RotatedAccelerated(b)
                  : bRotatedSurface(psoSrc) ? (SurfOf(psoTrg) ? RotatedBlt(b) : ReadTurned(b))
                                            : Accelerated(b);
  if (ok) vNoteDrawn(p, psoTrg, prclTrg);
  vEndLightOp(L_BITBLT, st);
  return ok;
}

#ifdef TQ_BOARD_BUILD
BOOL bBoardBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                  POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4) {
  return DrvBitBlt(psoTrg, psoSrc, psoMask, pco, pxlo, prclTrg, pptlSrc, pptlMask, pbo, pptlBrush, rop4);
}
#endif

BOOL DrvCopyBits(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, POINTL* pptlSrc) {
  return bOwnBitBlt(psoDst, psoSrc, nullptr, pco, pxlo, prclDst, pptlSrc, nullptr, nullptr, nullptr, 0xCCCC);
}

TQ_END_NAMES

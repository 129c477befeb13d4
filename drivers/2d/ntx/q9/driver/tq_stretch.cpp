// DrvStretchBlt: stretched copies between video-memory surfaces drawn by the 3D engine, the source bound
// as a texture and each clip rectangle one textured rectangle under the scissor. The slots of the board's
// engine generation build the packets; everything else goes to the graphics engine.
#include <cstring>

#include "tq_devbitmap.h"
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_fallback.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

constexpr ULONG kStretchSetupGen2Words = 60, kStretchSetupGen1Words = 27, kStretchEndGen2Words = 16;
constexpr ULONG kStretchRectWords = 20;
constexpr ULONG kMaxTexturePitch = 2048, kMaxTextureHeight = 2047;
constexpr ULONG kUploadMinWidth = 320, kUploadMinHeight = 240;


// The formats both set-ups need; -1 from either table means the engine cannot take the surface.
bool Formats(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, ULONG* tex, ULONG* col) {
  *tex = TextureFormat(p, s);
  *col = ColourField(p, d);
  return *tex != 0xFFFFFFFF && *col != 0xFFFFFFFF;
}

BOOL Draw(PDEV* p, const ALLOC_RECORD* s, const ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG cap,
          const CLIP_LIST* clip, bool gen2) {
  if (!clip->c) return TRUE;
  const ULONG words = clip->c * kStretchRectWords;
  if (words > cap || words > p->ulPacketLimit) return FALSE;
  // The vertices: (right, top), (left, top), (left, bottom) of the destination with the source's
  // matching corners as texel coordinates.
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  const TEXEL_RECT t = trTexelRect(p, (s->flFlags & d->flFlags & ALLOC_ROTATED) != 0, *rs, *rd);
  const ULONG v[12] = {FloatBits(rd->right), FloatBits(rd->top),    t.right, t.top,
                       FloatBits(rd->left),  FloatBits(rd->top),    t.left,  t.top,
                       FloatBits(rd->left),  FloatBits(rd->bottom), t.left,  t.bottom};
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  ULONG* q = pulReserveRing(p, words);
  if (!q) return FALSE;
  for (ULONG i = 0; i < clip->c; ++i) {
    const RECTL& c = clip->prcl[i];
    q = Reg(q, 2492, 0x10000000);
    *q++ = RegisterHeader(1846, 2);
    *q++ = Pack(c.top, c.left);
    *q++ = Pack(c.bottom - 1, c.right - 1);
    *q++ = gen2 ? 0xC00D2900 : 0xC00D2500;
    *q++ = gen2 ? 0 : 128;
    *q++ = 0x30138;
    for (ULONG k = 0; k < 12; ++k) *q++ = v[k];
  }
  vCommitRing(p, q);
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL bStretchSetupGen2(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, PVOID) {
  ULONG tex, col;
  if (!Formats(p, s, d, &tex, &col) || p->ulPacketLimit < kStretchSetupGen2Words) return FALSE;
  ULONG* q = pulReserveRing(p, kStretchSetupGen2Words);
  if (!q) return FALSE;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  q = Reg(q, 1806, 0x1010);
  q = Reg(q, 2865, 0);
  q = Reg(q, 1797, 0x30000);
  q = Reg(q, 1807, col);
  q = Reg(q, 1808, EngineOffset(p, d));
  q = Reg(q, 1810, d->cxPitch | (Tiled(d) ? 0x10000 : 0));
  q = Reg(q, 2480, 0);
  q = Reg(q, 1809, Size(d));
  q = Reg(q, 1811, 0x1800001F);
  q = Reg(q, 1813, 0x91000000);
  q = Reg(q, 1814, tex | 0xC0);
  q = Reg(q, 2818, 0);
  q = Reg(q, 1815, EngineOffset(p, s) | (Tiled(s) ? 4 : 0));
  q = Reg(q, 1857, Size(s));
  q = Reg(q, 1858, PitchBits(p, s) - 32);
  q = Reg(q, 3008, 0x2800);
  q = Reg(q, 3009, 0x11000);
  q = Reg(q, 3010, 0x2800);
  q = Reg(q, 3011, 0x11000);
  q = Reg(q, 2092, 0x1100);
  q = Reg(q, 2082, 0);
  q = Reg(q, 2083, 2);
  q = Reg(q, 2080, 0);
  q = Reg(q, 1812, 0x10002);
  q = Reg(q, 1870, 0);
  q = Reg(q, 1871, 0xFFFF);
  q = Reg(q, 1888, 3072);
  vCommitRing(p, q);
  return TRUE;
}

BOOL bStretchSetupGen1(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, PVOID) {
  ULONG tex, col;
  if (!Formats(p, s, d, &tex, &col) || p->ulPacketLimit < kStretchSetupGen1Words) return FALSE;
  ULONG* q = pulReserveRing(p, kStretchSetupGen1Words);
  if (!q) return FALSE;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  *q++ = RegisterHeader(1806, 13);
  *q++ = 0x1012;
  *q++ = col;
  *q++ = EngineOffset(p, d);
  *q++ = Size(d);
  *q++ = d->cxPitch | (Tiled(d) ? 0x10000 : 0);
  *q++ = 0x1800001F;
  *q++ = 0x20101;
  *q++ = 0x91000000;
  *q++ = tex | 0xC0;
  *q++ = EngineOffset(p, s) | (Tiled(s) ? 4 : 0);
  *q++ = 0x2800;
  *q++ = 0x500;
  *q++ = 0;
  *q++ = RegisterHeader(1857, 2);
  *q++ = Size(s);
  *q++ = PitchBits(p, s) - 32;
  q = Reg(q, 1797, 0);
  q = Reg(q, 2480, 0);
  vCommitRing(p, q);
  return TRUE;
}

BOOL bStretchDrawGen1(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG cap,
                      const CLIP_LIST* clip, PVOID) {
  return Draw(p, s, d, rs, rd, cap, clip, false);
}
BOOL bStretchDrawGen2(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG cap,
                      const CLIP_LIST* clip, PVOID) {
  return Draw(p, s, d, rs, rd, cap, clip, true);
}

// The 3D module's stretch: the set-up fills the request from the two surfaces (pvState is the caller's
// GDI3D_STRETCH_REQUEST), each draw hands it the rectangles and a batch of clip rectangles.
BOOL bStretchSetup3D(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, PVOID pvState) {
  auto* r = static_cast<GDI3D_STRETCH_REQUEST*>(pvState);
  if (!r || (p->aflDriverOptions[0] & MPF0_DISABLE_D3D) || !bModule3DDraws(p, &MODULE3D_RECORD::pfnStretchBlt))
    return FALSE;
  const MODULE3D_RECORD* m = pModule3D(p);
  GDI3D_STRETCH_REQUEST q{};
  if (!bModuleSurface(p, m->pfnStretchBlt, s, FALSE, &q.src) || !bModuleSurface(p, m->pfnStretchBlt, d, FALSE, &q.dst))
    return FALSE;
  // The chip reads and writes tiled surfaces in whole tiles of 8 rows.
  for (GDI3D_STRETCH_SURFACE* side : {&q.src, &q.dst})
    if (side->ulTiled) side->cyRows = (side->cyRows + 7) & ~7u;
  *r = q;
  r->cjSize = GDI3D_STRETCH_REQUEST_SIZE;
  r->ulSampling = GDI3D_SAMPLE_NEAREST;
  r->ulVideoBase = ulModuleVideoBase(p);
  r->ulDirection = GDI3D_DIRECTION_STRETCH;
  r->ulTurn = GDI3D_TURN_NONE;
  return TRUE;
}

BOOL bStretchDraw3D(PDEV* p, ALLOC_RECORD*, ALLOC_RECORD*, const RECTL* rs, const RECTL* rd, ULONG,
                    const CLIP_LIST* clip, PVOID pvState) {
  auto* r = static_cast<GDI3D_STRETCH_REQUEST*>(pvState);
  if (!r || !clip->c) return TRUE;
  r->src.rcl = *rs;
  r->dst.rcl = *rd;
  r->cClip = clip->c;
  r->prclClip = clip->prcl;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  vCall3DStretchBlt(p, r);  // the set-up made sure the module has the entry
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  return TRUE;
}

void vEnd3DGen1(PDEV* p) { vEmitRegister(p, 2492, 0); }

void vStretchEndGen2(PDEV* p) {
  ULONG* q = pulReserveRing(p, kStretchEndGen2Words);
  if (!q) return;
  q = Reg(q, 2492, 0);
  q = Reg(q, 1806, 0);
  q = Reg(q, 2865, 0);
  q = Reg(q, 3008, 0);
  q = Reg(q, 3009, 0);
  q = Reg(q, 3010, 4096);
  q = Reg(q, 3011, 0);
  q = Reg(q, 1812, 0);
  vCommitRing(p, q);
}

BOOL bInitStretchFuncs(PDEV* p) {
  DRAW_FUNCS& f = p->draw;
  f.StretchSetup = f.StretchDraw = f.StretchEnd = nullptr;
  p->ulStretchRectWords = 0;
  const ULONG cap = ulCap(p, 4);
  if (cap & CAP4_GEN1) {
    f.StretchSetup = DrawSlot(&bStretchSetupGen1);
    f.StretchDraw = DrawSlot(&bStretchDrawGen1);
    f.StretchEnd = DrawSlot(&vEnd3DGen1);
    p->ulStretchRectWords = kStretchRectWords;
  } else if (cap & CAP4_GEN2) {
    f.StretchSetup = DrawSlot(&bStretchSetupGen2);
    f.StretchDraw = DrawSlot(&bStretchDrawGen2);
    f.StretchEnd = DrawSlot(&vStretchEndGen2);
    p->ulStretchRectWords = kStretchRectWords;
  } else if (cap & CAP4_MODULE_3D) {
    f.StretchSetup = DrawSlot(&bStretchSetup3D);
    f.StretchDraw = DrawSlot(&bStretchDraw3D);
    f.StretchEnd = DrawSlot(&vNoOp);
    p->ulStretchRectWords = 1;
  }
  // Boards of no generation keep empty slots and stretch on the CPU. TRUE all the same: FALSE would fail the
  // surface-enable row that runs the installers, and the board would have no desktop.
  return TRUE;
}

TQ_END_NAMES

namespace {

struct Stretch {
  PDEV* p;
  SURFOBJ* psoDst;
  SURFOBJ* psoSrc;
  SURFOBJ* psoMask;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  COLORADJUSTMENT* pca;
  POINTL* pptlHTOrg;
  RECTL* prclDst;
  RECTL* prclSrc;
  POINTL* pptlMask;
  ULONG iMode;
};

bool WithinLimits(const PDEV* p, const ALLOC_RECORD* a, const RECTL& r) {
  const LONG lo = p->lLimitB, hi = static_cast<LONG>(p->ulLimitA);
  return a->cxPitch <= kMaxTexturePitch && a->cy <= kMaxTextureHeight && r.left > lo && r.top > lo && r.right < hi &&
         r.bottom < hi;
}

// The engine draws the call on the surfaces' bits, or through the upright temporaries when a surface is
// turned (or answers FALSE to DrvBitBlt).
BOOL FallBackStretch(const Stretch& st) {
  PDEV* p = st.p;
  if (p->flStatus & PDEV_FROM_BITBLT) return FALSE;
  if ((InVideo(SurfOf(st.psoDst)) || InVideo(SurfOf(st.psoSrc))) && !(p->flStatus & PDEV_HW_USABLE)) return FALSE;
  return bDrawPresentedOrTurned(p, st.psoDst, st.prclDst, st.pco, st.psoSrc, st.prclSrc, [&](SURFOBJ* dst, SURFOBJ* src) {
    return EngStretchBlt(dst, src, st.psoMask, st.pco, st.pxlo, st.pca, st.pptlHTOrg, st.prclDst, st.prclSrc,
                         st.pptlMask, st.iMode);
  });
}

// An engine-bitmap source goes up into off-screen memory when it is at least 320 x 240 and the stretch
// does not shrink it (a smaller picture costs more to upload than the engine's stretch on the CPU).
bool UploadSource(const Stretch& st, TempUpload* up) {
  PDEV* p = st.p;
  const RECTL& rs = *st.prclSrc;
  const RECTL& rd = *st.prclDst;
  const LONG w = rs.right - rs.left, h = rs.bottom - rs.top;
  if (SurfOf(st.psoSrc) || w < static_cast<LONG>(kUploadMinWidth) || h < static_cast<LONG>(kUploadMinHeight))
    return false;
  if (w > rd.right - rd.left || h > rd.bottom - rd.top) return false;
  if ((p->flStatus & PDEV_TILED_DISPLAY) || (p->aflDriverOptions[0] & MPF0_DISABLE_DIBSTRETCHBLT)) return false;
  // The translation is trivial (checked before): a source of another format (a 24-bpp picture on a 32-bpp
  // screen) goes up in the form the upload gives it, and the upload refuses the formats it cannot take.
  return up->upload(st.psoSrc, st.psoDst, rs);
}

BOOL Accelerate(const Stretch& st) {
  PDEV* p = st.p;
  SURF* sd = SurfOf(st.psoDst);
  SURF* ss = SurfOf(st.psoSrc);
  const RECTL& rd = *st.prclDst;
  auto setup = SlotAs<PFN_STRETCH_SETUP>(p->draw.StretchSetup);
  auto draw = SlotAs<PFN_STRETCH_DRAW>(p->draw.StretchDraw);
  auto end = SlotAs<PFN_END>(p->draw.StretchEnd);
  const ULONG words = p->ulStretchRectWords;
  if (!setup || !draw || !end || !words || p->ulPacketLimit < words) return FallBackStretch(st);
  if (!(p->flStatus & PDEV_HW_USABLE)) return FallBackStretch(st);
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_STRETCHBLT | OPT1_DRIVER_NO_BLT)) return FallBackStretch(st);
  if (!InVideo(sd) || !TrivialXlate(st.pxlo)) return FallBackStretch(st);
  // Mirrored or empty rectangles are the engine's (the texture would be sampled from the far edge).
  if (!Ordered(rd) || !Ordered(*st.prclSrc)) return FallBackStretch(st);
  {
    const RECTL& r = *st.prclSrc;
    const bool shrinks = rd.right - rd.left < r.right - r.left || rd.bottom - rd.top < r.bottom - r.top;
    if (shrinks && st.iMode != COLORONCOLOR) return FallBackStretch(st);
  }
  // Freed after an idle wait whichever way the call ends.
  TempUpload upload;
  if (UploadSource(st, &upload)) ss = upload.surf();
  const RECTL& rs = upload.surf() ? upload.rect() : *st.prclSrc;
  if (!InVideo(ss)) return FallBackStretch(st);
  ALLOC_RECORD* a = ss->pAlloc;
  ALLOC_RECORD* b = sd->pAlloc;
  // Surfaces stored turned (the screen of a display its controllers turn, and what is made while it is):
  // both must be this display's, drawn in the screen's orientation with the rectangles and the clip turned,
  // where the engine samples what the upright stretch samples (the engine generations' texel coordinates
  // see to it; the 3D module's request has whole-pixel rectangles only).
  const bool turned = (a->flFlags | b->flFlags) & ALLOC_ROTATED;
  const bool texelBias = (ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2)) && bTexelBiasReaches(rd);
  if (turned && (!bTurnedForEngine(p, ss) || !bTurnedForEngine(p, sd) || !p->rotation.RectToScreenA ||
                 !(texelBias || bTurnSamplesAlike(ulEffectiveRotation(p), rs, rd))))
    return FallBackStretch(st);
  const SIZEL srcSize = turned ? SIZEL{ss->cx, ss->cy} : SIZEL{static_cast<LONG>(a->cx), static_cast<LONG>(a->cy)};
  const SIZEL dstSize = turned ? SIZEL{sd->cx, sd->cy} : SIZEL{static_cast<LONG>(b->cx), static_cast<LONG>(b->cy)};
  if (!WithinLimits(p, a, rs) || !WithinLimits(p, b, rd) || !bRectInside(rs, srcSize)) return FallBackStretch(st);
  // Inside one surface the engine would read pixels it has already written.
  RECTL overlap;
  if (a == b && bIntersectRect(&rs, &rd, &overlap)) return FallBackStretch(st);

  // The pieces of the destination to draw, inside the destination surface.
  const RECTL whole{0, 0, dstSize.cx, dstSize.cy};
  RECTL bound;
  if (!bIntersectRect(&rd, &whole, &bound)) return TRUE;
  const bool complex = st.pco && st.pco->iDComplexity == DC_COMPLEX;
  if (st.pco && st.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &st.pco->rclBounds, &bound)) return TRUE;
  RECTL rsDraw = rs, rdDraw = rd;
  auto toScreen = [&](RECTL* r, const SIZEL& size) {
    if (turned) pfnRectToScreen(p)(size.cx, size.cy, r);
  };
  toScreen(&rsDraw, srcSize);
  toScreen(&rdDraw, dstSize);

  GDI3D_STRETCH_REQUEST state{};  // the 3D module's request; the engine generations keep none
  if (!setup(p, a, b, &state)) return FallBackStretch(st);
  if (!complex) {
    toScreen(&bound, dstSize);
    const CLIP_LIST one{1, &bound};
    draw(p, a, b, &rsDraw, &rdDraw, words, &one, &state);
  } else {
    ULONG cap = words * 50;
    if (cap > p->ulPacketLimit) cap = p->ulPacketLimit;
    const ULONG perBatch = cap / words;
    vWalkClipBatches(st.pco, &bound, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      for (ULONG i = 0; i < c; ++i) toScreen(&prcl[i], dstSize);
      for (ULONG i = 0; i < c; i += perBatch) {
        const CLIP_LIST batch{c - i < perBatch ? c - i : perBatch, prcl + i};
        draw(p, a, b, &rsDraw, &rdDraw, cap, &batch, &state);
      }
    });
  }
  end(p);
  vTrackEngineWrite(p, b);
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode) {
  if (!psoDest || !psoSrc || !prclDest || !prclSrc) return FALSE;
  PDEV* p = ppdevChecked(psoSrc->dhpdev);
  if (!p) p = ppdevChecked(psoDest->dhpdev);
  if (!p) return EngStretchBlt(psoDest, psoSrc, psoMask, pco, pxlo, pca, pptlHTOrg, prclDest, prclSrc, pptlMask, iMode);
  const LIGHT_STATE lk = bBeginLightOp(L_STRETCH_BLT);
  const Stretch st{p, psoDest, psoSrc, psoMask, pco, pxlo, pca, pptlHTOrg, prclDest, prclSrc, pptlMask, iMode};
  const RECTL drawn = *prclDest;
  // An OpenGL session's flip surface gets the stretch too (a copy through a stretch was mirrored already).
  if (!(p->flStatus & PDEV_FROM_BITBLT) && bMirrorIntoSessionFlip(p, psoDest, prclDest, pco)) {
    SURFOBJ* flip = p->psoSessionFlip;
    SURFOBJ* from = bSessionFlipActive(p, psoSrc) ? flip : psoPresent(p, psoSrc, p->psoPuntSrc);
    RECTL d = *prclDest, s = *prclSrc;
    if (from) EngStretchBlt(flip, from, psoMask, pco, pxlo, pca, pptlHTOrg, &d, &s, pptlMask, iMode);
  }
  BOOL ok;
  if (!(p->flStatus & PDEV_HW_USABLE) && (InVideo(SurfOf(psoDest)) || InVideo(SurfOf(psoSrc))))
    ok = FALSE;
  else if (iMode == HALFTONE || psoMask)
    ok = FallBackStretch(st);
  else
    ok = Accelerate(st);
  if (ok) vNoteDrawn(p, psoDest, &drawn);
  vEndLightOp(L_STRETCH_BLT, lk);
  return ok;
}

BOOL bCopyBitsViaStretch(PDEV* p, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclTrg,
                         POINTL* pptlSrc, ROP4 rop4) {
  if (rop4 != 0xCCCC || !psoTrg || !psoSrc || !prclTrg || !pptlSrc) return FALSE;
  RECTL rs{pptlSrc->x, pptlSrc->y, pptlSrc->x + (prclTrg->right - prclTrg->left),
           pptlSrc->y + (prclTrg->bottom - prclTrg->top)};
  SURF* st = SurfOf(psoTrg);
  SURF* ss = SurfOf(psoSrc);
  RECTL overlap;
  const bool same = st && ss && st->pAlloc == ss->pAlloc;
  if (same && bIntersectRect(&rs, prclTrg, &overlap)) return FALSE;
  const ULONG saved = p->flStatus & PDEV_FROM_BITBLT;
  p->flStatus |= PDEV_FROM_BITBLT;
  const BOOL ok = DrvStretchBlt(psoTrg, psoSrc, nullptr, pco, pxlo, nullptr, nullptr, prclTrg, &rs, nullptr, COLORONCOLOR);
  p->flStatus = (p->flStatus & ~PDEV_FROM_BITBLT) | saved;
  return ok;
}

TQ_END_NAMES

// DrvAlphaBlend: constant and premultiplied per-pixel alpha drawn by the 3D engine, the source bound as a
// texture and each clip rectangle one rectangle primitive; the register set-up differs by engine
// generation. The CPU blends one 16 x 1 case itself; everything else goes to the graphics engine.
#include <cstring>

#include "tq_devbitmap.h"
#include "tq_drawcalls.h"
#include "tq_engine_words.h"
#include "tq_fallback.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_shadow.h"
#include "tq_staging.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

namespace {

constexpr ULONG kSetupGen1Words = 29, kSetupGen2Words = 58, kSetupGen2PerPixelWords = 71, kEndGen2Words = 14;
constexpr ULONG kRectWordsGen1 = 20, kRectWordsGen2 = 26;
constexpr ULONG kMaxPitch = 2048, kMaxHeight = 2047;
constexpr LONG kTile = 1024;  // the 3D module's tiles of sources past 2048 pixels

bool SameSize(const RECTL& a, const RECTL& b) {
  return a.right - a.left == b.right - b.left && a.bottom - a.top == b.bottom - b.top;
}
// Capability byte 5 bit 4: the engine blends per-pixel alpha.
bool PerPixelAllowed(const PDEV* p) { return (ulCap(p, 1) >> 8) & 0x10; }

// The three corners of a rectangle primitive as float bits: destination, then source, of the top right,
// top left and bottom left corners. Between two turned surfaces the source corners are the texel rectangle
// that puts ties on the upright picture's pixel.
struct Corners {
  ULONG v[3][2][2];
};
Corners CornersOf(PDEV* p, const ALLOC_RECORD* s, const ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd) {
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  const bool turned = s && d && (s->flFlags & d->flFlags & ALLOC_ROTATED);
  const TEXEL_RECT t = trTexelRect(p, turned, *rs, *rd);
  const Corners c{{{{FloatBits(rd->right), FloatBits(rd->top)}, {t.right, t.top}},
                   {{FloatBits(rd->left), FloatBits(rd->top)}, {t.left, t.top}},
                   {{FloatBits(rd->left), FloatBits(rd->bottom)}, {t.left, t.bottom}}}};
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  return c;
}

// The rectangle primitive. form 0: first generation; 1: second, constant alpha; 2: second, per-pixel
// alpha or text (six floats a vertex).
ULONG* Primitive(ULONG* q, const Corners& c, ULONG form) {
  if (form == 0) {
    *q++ = 0xC00D2500;
    *q++ = 0x80;
  } else {
    *q++ = form == 1 ? 0xC00C3500 : 0xC0123500;
  }
  *q++ = 0x30138;
  for (const auto& v : c.v) {
    *q++ = v[0][0];
    *q++ = v[0][1];
    *q++ = v[1][0];
    *q++ = v[1][1];
    if (form == 2) {
      *q++ = v[0][0];
      *q++ = v[0][1];
    }
  }
  return q;
}
constexpr ULONG kTextPrimitiveWords = 20;
constexpr ULONG kTextReloadWords = 11;

// One clip batch: the vertices once, then per rectangle the scissor and the primitive.
void DrawRects(PDEV* p, const ALLOC_RECORD* s, const ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG words,
               const CLIP_LIST* clip, ULONG form) {
  if (!clip->c || words > p->ulPacketLimit) return;
  const Corners corners = CornersOf(p, s, d, rs, rd);
  ULONG* q = pulReserveRing(p, words);
  if (!q) return;
  ULONG* const end = q + words;
  for (ULONG i = 0; i < clip->c; ++i) {
    const ULONG need = form == 0 ? kRectWordsGen1 : form == 1 ? 19 : 25;
    if (static_cast<ULONG>(end - q) < need) break;
    const RECTL& c = clip->prcl[i];
    q = Reg(q, 2492, 0x10000000);
    *q++ = RegisterHeader(1846, 2);
    *q++ = Pack(c.top, c.left);
    *q++ = Pack(c.bottom - 1, c.right - 1);
    q = Primitive(q, corners, form);
  }
  vCommitRing(p, q);
}

}  // namespace

TQ_BEGIN_NAMES

BOOL bAlphaSetupGen1(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, ULONG ulAlpha, ULONG, ULONG) {
  const ULONG tex = TextureFormat(p, s), col = ColourField(p, d);
  if (tex == 0xFFFFFFFF || col == 0xFFFFFFFF || p->ulPacketLimit < kSetupGen1Words) return FALSE;
  ULONG* q = pulReserveRing(p, kSetupGen1Words);
  if (!q) return FALSE;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  *q++ = RegisterHeader(1806, 13);
  *q++ = 0x1012;
  *q++ = col | 1;
  *q++ = EngineOffset(p, d);
  *q++ = Size(d);
  *q++ = d->cxPitch | (Tiled(d) ? 0x10000 : 0);
  *q++ = 0x1800001F;
  *q++ = 0x20101;
  *q++ = 0x91000000;
  *q++ = tex | 0x80;
  *q++ = EngineOffset(p, s);
  *q++ = 0x2800;
  *q++ = 0x400;
  *q++ = (ulAlpha & 0xFF) << 24;
  *q++ = RegisterHeader(1857, 2);
  *q++ = Size(s);
  *q++ = PitchBits(p, s) - 32;
  q = Reg(q, 1797, 0);
  q = Reg(q, 1800, 0x27260000);
  q = Reg(q, 2480, 0);
  vCommitRing(p, q);
  return TRUE;
}

BOOL bAlphaSetupGen2(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, ULONG ulAlpha, ULONG ulOffset, ULONG ulMode) {
  const ULONG tex = TextureFormat(p, s), col = ColourField(p, d), dfmt = TextureFormat(p, d);
  const bool blended = ulMode != 0;
  const ULONG words = blended ? kSetupGen2PerPixelWords : kSetupGen2Words;
  if (tex == 0xFFFFFFFF || col == 0xFFFFFFFF || (blended && dfmt == 0xFFFFFFFF) || ulMode > 2 ||
      p->ulPacketLimit < words)
    return FALSE;
  ULONG* q = pulReserveRing(p, words);
  if (!q) return FALSE;
  const ULONG dOffset = EngineOffset(p, d) | (Tiled(d) ? 4 : 0);
  const ULONG a = (ulAlpha & 0xFF) << 24;
  q = Reg(q, 1477, 15);
  q = Reg(q, 1405, 0);
  q = Reg(q, 1480, 0x40000);
  q = Reg(q, 2865, 0);
  *q++ = RegisterHeader(1806, 6);
  *q++ = blended ? 0x1030 : 0x1010;
  *q++ = col | (blended ? 0 : 1);
  *q++ = dOffset;
  *q++ = Size(d);
  *q++ = d->cxPitch | (Tiled(d) ? 0x10000 : 0);
  *q++ = 0x1800001F;
  q = Reg(q, 1813, 0x91000000);
  q = Reg(q, 1814, tex | 0xC0);
  q = Reg(q, 2818, 0);
  q = Reg(q, 1815, EngineOffset(p, s) + ulOffset);
  q = Reg(q, 1818, a);
  *q++ = RegisterHeader(1857, 2);
  *q++ = Size(s);
  *q++ = PitchBits(p, s) - 32;
  if (blended) {
    q = Reg(q, 1819, 0x91000000);
    q = Reg(q, 1820, dfmt | 0x1000080);
    q = Reg(q, 2826, 0);
    q = Reg(q, 1821, dOffset);
    q = Reg(q, 1824, a);
    *q++ = RegisterHeader(1859, 2);
    *q++ = Size(d);
    *q++ = PitchBits(p, d) - 32;
  }
  q = Reg(q, 1797, 0);
  q = Reg(q, 1800, 0x27260000);
  q = Reg(q, 2480, 0);
  q = Reg(q, 2092, 0x1100);
  *q++ = RegisterHeader(2082, 2);
  *q++ = 0;
  *q++ = blended ? 18 : 2;
  *q++ = RegisterHeader(2084, 2);
  *q++ = 0;
  *q++ = 2;
  q = Reg(q, 2224, 0);
  q = Reg(q, 2080, 0);
  q = Reg(q, 2222, 0);
  static constexpr ULONG kBlend[3][2] = {{0x2800, 0x2000}, {0x1298B, 0x2800}, {0x30002D4C, 0x2800}};
  q = Reg(q, 3008, kBlend[ulMode][0]);
  q = Reg(q, 3010, kBlend[ulMode][1]);
  q = Reg(q, 3009, 0x11000);
  q = Reg(q, 3011, 0x10000);
  q = Reg(q, 2080, 0x240000);
  vCommitRing(p, q);
  return TRUE;
}

void vAlphaDrawGen1(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG words,
                    const CLIP_LIST* clip, BOOL) {
  DrawRects(p, s, d, rs, rd, words, clip, 0);
}
void vAlphaDrawGen2(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, const RECTL* rs, const RECTL* rd, ULONG words,
                    const CLIP_LIST* clip, BOOL bPerPixel) {
  DrawRects(p, s, d, rs, rd, words, clip, bPerPixel ? 2 : 1);
}

BOOL vAlphaDrawText(PDEV* p, ALLOC_RECORD* pTex, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    BOOL bFirst, ULONG ulTexOffset) {
  // The first texture of a call loads the whole state; later ones only what differs by texture.
  if (bFirst && !bAlphaSetupGen2(p, pTex, pDst, 0xFF, ulTexOffset, 2)) return FALSE;
  const ULONG words = kTextPrimitiveWords + (bFirst ? 0 : kTextReloadWords);
  if (words > p->ulPacketLimit) return FALSE;
  const Corners corners = CornersOf(p, pTex, pDst, prclSrc, prclDst);
  ULONG* q = pulReserveRing(p, words);
  if (!q) return FALSE;
  if (!bFirst) {
    q = Reg(q, 1808, EngineOffset(p, pDst) | (Tiled(pDst) ? 4 : 0));
    q = Reg(q, 1815, EngineOffset(p, pTex) + ulTexOffset);
    *q++ = RegisterHeader(1857, 2);
    *q++ = Size(pTex);
    *q++ = PitchBits(p, pTex) - 32;
    q = Reg(q, 2865, 0);
    q = Reg(q, 1806, 0x1030);
  }
  q = Primitive(q, corners, 2);
  vCommitRing(p, q);
  return TRUE;
}

void vEnd3DGen2(PDEV* p) {
  ULONG* q = pulReserveRing(p, kEndGen2Words);
  if (!q) return;
  q = Reg(q, 2492, 0);
  q = Reg(q, 1806, 0);
  q = Reg(q, 2865, 0);
  q = Reg(q, 3008, 0);
  q = Reg(q, 3009, 0);
  q = Reg(q, 3010, 0);
  q = Reg(q, 3011, 0);
  vCommitRing(p, q);
}

BOOL bInitAlphaFuncs(PDEV* p) {
  p->draw.AlphaEnd = p->draw.AlphaHook = nullptr;
  p->ulAlphaRectWords = 0;
  const ULONG cap = ulCap(p, 4);
  if (cap & CAP4_GEN1) {
    p->draw.AlphaEnd = DrawSlot(&vEnd3DGen1);
    p->ulAlphaRectWords = kRectWordsGen1;
  } else if (cap & CAP4_GEN2) {
    p->draw.AlphaEnd = DrawSlot(&vEnd3DGen2);
    p->ulAlphaRectWords = kRectWordsGen2;
  } else if (cap & CAP4_MODULE_3D) {
    // The 3D module blends; without DirectDraw or its 3D side it cannot, and the call is the engine's.
    p->draw.AlphaHook = DrawSlot(&vNoOp);
    p->ulAlphaRectWords = kRectWordsGen2;
    if (p->aflDriverOptions[0] & (MPF0_DISABLE_DIRECTDRAW | MPF0_DISABLE_D3D))
      p->aflDriverOptions[0] |= MPF0_DISABLE_DRV_ALPHABLEND;
  }
  // No generation: empty slots, every blend is the engine's. The installer still answers TRUE: FALSE would
  // fail the surface-enable row that runs it, and a board of no generation would have no desktop at all.
  return TRUE;
}

BOOL bAlphaSetup3D(PDEV* p, ALLOC_RECORD* s, ALLOC_RECORD* d, const BLENDFUNCTION* pbf, AA_ALPHA_REQUEST* q) {
  if (!q || !pbf || !bModule3DDraws(p, &MODULE3D_RECORD::pfnAlphaBlt) || ColourField(p, d) == 0xFFFFFFFF)
    return FALSE;
  const MODULE3D_RECORD* m = pModule3D(p);
  AA_ALPHA_REQUEST r{};
  if (!bModuleSurface(p, m->pfnAlphaBlt, s, TRUE, &r.src) || !bModuleSurface(p, m->pfnAlphaBlt, d, TRUE, &r.dst))
    return FALSE;
  *q = r;
  q->cjSize = AA_ALPHA_REQUEST_SIZE;
  q->bPerPixel = (pbf->AlphaFormat & AC_SRC_ALPHA) ? 1 : 0;
  q->ulConstantAlpha = pbf->SourceConstantAlpha;
  q->ulOne = 1;
  q->ulVideoBase = ulModuleVideoBase(p);
  return TRUE;
}

void vAlphaDraw3D(PDEV* p, AA_ALPHA_REQUEST* q, const RECTL* rs, const RECTL* rd, const CLIP_LIST* clip) {
  q->src.rcl = *rs;
  q->dst.rcl = *rd;
  q->cClip = clip->c;
  q->prclClip = clip->prcl;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  vCall3DAlphaBlt(p, q);
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
}

TQ_END_NAMES

// ---- the CPU blend ----
namespace {

inline ULONG Div255(ULONGLONG v) { return static_cast<ULONG>(v / 255); }

// One channel on its scale: d and s on the scale, R the rounding, top the channel's largest value there.
ULONG BlendConstant(ULONG d, ULONG s, ULONG A, ULONG R, ULONG top) {
  const ULONG v = Div255(ULONGLONG(d) * (255 - A) + ULONGLONG(s) * A + R);
  return v > top ? top : v;
}
ULONG BlendPerPixel(ULONG d, ULONG s, ULONG A, ULONG a, ULONG R, ULONG top) {
  ULONG v;
  if (A == 255) {
    v = s + Div255(ULONGLONG(d) * (255 - a) + R);
  } else {
    const ULONG a2 = (A * a + 127) / 255;
    v = Div255(ULONGLONG(d) * (255 - a2) + R) + Div255(ULONGLONG(A) * s + R);
  }
  return v > top ? top : v;
}
ULONG BlendAlphaByte(ULONG d, ULONG A, ULONG a) {
  const ULONG a2 = A == 255 ? a : (A * a + 127) / 255;
  const ULONG v = a2 + Div255(ULONGLONG(d) * (255 - a2) + 127);
  return v > 255 ? 255 : v;
}

struct Pixels {
  BYTE* pv;
  LONG lDelta;
  ULONG iFormat;
};
bool PixelsOf(SURFOBJ* pso, Pixels* out) {
  if (!pso) return false;
  SURF* s = SurfOf(pso);
  if (!s) {
    *out = {static_cast<BYTE*>(pso->pvScan0), pso->lDelta, pso->iBitmapFormat};
  } else if (InVideo(s)) {
    *out = {static_cast<BYTE*>(s->pAlloc->pvCpu), static_cast<LONG>(s->pAlloc->lPitch),
            s->pAlloc->cjPixel == 4 ? ULONG(BMF_32BPP) : s->pAlloc->cjPixel == 2 ? ULONG(BMF_16BPP) : 0};
  } else {
    *out = {static_cast<BYTE*>(s->pvBits), static_cast<LONG>(s->lDelta), pso->iBitmapFormat};
  }
  return out->pv != nullptr;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL bAlphaBlendCpu(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ*, XLATEOBJ*, RECTL* prclDest, RECTL* prclSrc,
                    BLENDOBJ* pBlendObj) {
  if (!pBlendObj || !prclDest || !prclSrc) return FALSE;
  Pixels dp, sp;
  if (!PixelsOf(psoDest, &dp) || !PixelsOf(psoSrc, &sp)) return FALSE;
  const RECTL& rd = *prclDest;
  const RECTL& rs = *prclSrc;
  if (!Ordered(rd) || !SameSize(rd, rs)) return FALSE;
  if (!bRectInside(rd, psoDest->sizlBitmap) || !bRectInside(rs, psoSrc->sizlBitmap)) return FALSE;
  const ULONG A = pBlendObj->BlendFunction.SourceConstantAlpha;
  const bool perPixel = pBlendObj->BlendFunction.AlphaFormat & AC_SRC_ALPHA;
  const bool s32 = sp.iFormat == BMF_32BPP, d32 = dp.iFormat == BMF_32BPP;
  const bool s16 = sp.iFormat == BMF_16BPP, d16 = dp.iFormat == BMF_16BPP;
  if (!((s32 && (d32 || d16)) || (s16 && d16 && !perPixel))) return FALSE;
  for (LONG y = 0; y < rd.bottom - rd.top; ++y) {
    BYTE* drow = dp.pv + static_cast<ptrdiff_t>(rd.top + y) * dp.lDelta;
    const BYTE* srow = sp.pv + static_cast<ptrdiff_t>(rs.top + y) * sp.lDelta;
    for (LONG x = 0; x < rd.right - rd.left; ++x) {
      if (s32) {
        ULONG s;
        std::memcpy(&s, srow + (rs.left + x) * 4, 4);
        const ULONG a = s >> 24;
        const ULONG sc[3] = {s & 0xFF, (s >> 8) & 0xFF, (s >> 16) & 0xFF};  // blue, green, red
        if (d32) {
          ULONG d;
          std::memcpy(&d, drow + (rd.left + x) * 4, 4);
          ULONG out = 0;
          for (int i = 0; i < 3; ++i) {
            const ULONG dc = (d >> (8 * i)) & 0xFF;
            out |= (perPixel ? BlendPerPixel(dc, sc[i], A, a, 127, 255) : BlendConstant(dc, sc[i], A, 127, 255))
                   << (8 * i);
          }
          const ULONG da = d >> 24;
          out |= (perPixel ? BlendAlphaByte(da, A, a) : BlendConstant(da, a, A, 127, 255)) << 24;
          std::memcpy(drow + (rd.left + x) * 4, &out, 4);
        } else {
          USHORT d;
          std::memcpy(&d, drow + (rd.left + x) * 2, 2);
          // Blue << 3 (R 1020), green in place with s << 3 (R 4080), red in place with s << 8 (R 261120).
          const ULONG dv[3] = {ULONG(d & 0x1F) << 3, ULONG(d & 0x7E0), ULONG(d & 0xF800)};
          const ULONG sv[3] = {sc[0], sc[1] << 3, sc[2] << 8};
          const ULONG R[3] = {1020, 4080, 261120};
          const ULONG top[3] = {31u << 3 | 7, 0x7E0, 0xF800};
          ULONG v[3];
          for (int i = 0; i < 3; ++i)
            v[i] = perPixel ? BlendPerPixel(dv[i], sv[i], A, a, R[i], top[i]) : BlendConstant(dv[i], sv[i], A, R[i], top[i]);
          const USHORT out = static_cast<USHORT>(((v[0] >> 3) & 0x1F) | (v[1] & 0x7E0) | (v[2] & 0xF800));
          std::memcpy(drow + (rd.left + x) * 2, &out, 2);
        }
      } else {
        USHORT d, s;
        std::memcpy(&d, drow + (rd.left + x) * 2, 2);
        std::memcpy(&s, srow + (rs.left + x) * 2, 2);
        const ULONG b = BlendConstant(ULONG(d & 0x1F) << 3, ULONG(s & 0x1F) << 3, A, 1020, 255) >> 3;
        const ULONG g = BlendConstant(d & 0x7E0, s & 0x7E0, A, 4080, 0x7E0);
        const ULONG r = BlendConstant(d & 0xF800, s & 0xF800, A, 261120, 0xF800);
        const USHORT out = static_cast<USHORT>((b & 0x1F) | (g & 0x7E0) | (r & 0xF800));
        std::memcpy(drow + (rd.left + x) * 2, &out, 2);
      }
    }
  }
  return TRUE;
}

TQ_END_NAMES

// ---- DrvAlphaBlend ----
namespace {

struct Blend {
  PDEV* p;
  SURFOBJ* psoDst;
  SURFOBJ* psoSrc;
  CLIPOBJ* pco;
  XLATEOBJ* pxlo;
  RECTL* prclDst;
  RECTL* prclSrc;
  BLENDOBJ* pbo;
  SURF* pUploaded = nullptr;  // an engine-bitmap source's rectangle in off-screen memory
  RECTL rclUploaded{};        // the source rectangle there

  SURF* source() const { return pUploaded ? pUploaded : SurfOf(psoSrc); }
  const RECTL& sourceRect() const { return pUploaded ? rclUploaded : *prclSrc; }
};

// An engine-bitmap source blended onto video memory goes up first: its rectangle into a temporary
// off-screen surface that the engine then reads, freed after an idle wait once the blend is queued.
class UploadedSource {
 public:
  UploadedSource(Blend* b) {
    const ULONG fs = b->psoSrc->iBitmapFormat, fd = b->psoDst->iBitmapFormat;
    if (SurfOf(b->psoSrc) || !InVideo(SurfOf(b->psoDst)) || !Ordered(*b->prclSrc)) return;
    // The same depth, or 32-bpp pixels (alpha bytes kept) onto 16 bpp. A 24-bpp picture is left to the
    // engine's renderer although the upload would widen it: its widened pixels carry an alpha byte of 0,
    // which the blend would mix into the destination's alpha byte, where the renderer takes a pixel
    // without alpha as opaque.
    if (fs != fd && fs != BMF_32BPP) return;
    if (!up_.upload(b->psoSrc, b->psoDst, *b->prclSrc)) return;
    b->pUploaded = up_.surf();
    b->rclUploaded = up_.rect();
  }

 private:
  TempUpload up_;
};

bool CpuCase(const Blend& b) {
  const RECTL k{0, 0, 16, 1};
  auto is = [&](const RECTL& r) { return r.left == k.left && r.top == k.top && r.right == k.right && r.bottom == k.bottom; };
  const bool perPixel = b.pbo->BlendFunction.AlphaFormat & AC_SRC_ALPHA;
  const bool depth = (b.psoDst->iBitmapFormat == BMF_16BPP || b.psoDst->iBitmapFormat == BMF_32BPP) &&
                     (b.psoSrc->iBitmapFormat == BMF_16BPP || b.psoSrc->iBitmapFormat == BMF_32BPP);
  return is(*b.prclDst) && is(*b.prclSrc) && (PerPixelAllowed(b.p) || !perPixel) && TrivialXlate(b.pxlo) &&
         (!b.pco || b.pco->iDComplexity == DC_TRIVIAL) && depth;
}

// The engine draws the call on the surfaces' bits, or through the upright temporaries when a surface is
// turned. The video memory it reads is staged through the shared block first where the plan takes it (its
// source rectangle, any ROP).
BOOL FallBackAlpha(const Blend& b) {
  if ((b.p->flStatus & PDEV_HW_USABLE) && !bRotatedSurface(b.psoDst) && !bRotatedSurface(b.psoSrc)) {
    STAGING_PLAN plan;
    RECTL* rd = b.prclDst;
    RECTL* rs = b.prclSrc;
    vBltSourcePlan(b.p, b.psoDst, b.psoSrc, b.pco, &rd, &rs, nullptr, &plan, -1);
    if (plan.bTrgStaged || plan.bSrcStaged)
      return bStagedFallBack(b.p, &plan, b.psoDst, b.psoSrc, rd, rs, nullptr,
                             [&](SURFOBJ* dst, SURFOBJ* src, bool staged, RECTL* prd, RECTL* prs, POINTL*) {
                               return EngAlphaBlend(dst, src, staged ? nullptr : b.pco, b.pxlo, prd, prs, b.pbo);
                             });
  }
  return bDrawPresentedOrTurned(b.p, b.psoDst, b.prclDst, b.pco, b.psoSrc, b.prclSrc, [&](SURFOBJ* dst, SURFOBJ* src) {
    return (CpuCase(b) && bAlphaBlendCpu(dst, src, b.pco, b.pxlo, b.prclDst, b.prclSrc, b.pbo)) ||
           EngAlphaBlend(dst, src, b.pco, b.pxlo, b.prclDst, b.prclSrc, b.pbo);
  });
}

bool AlphaWithinLimits(const PDEV* p, const RECTL& r) {
  const LONG lo = p->lLimitB, hi = static_cast<LONG>(p->ulLimitA);
  return r.left > lo && r.top > lo && r.right < hi && r.bottom < hi && r.left < hi && r.top < hi && r.right > lo &&
         r.bottom > lo;
}

// Surfaces stored turned must both be this display's, and the engine must sample in the screen's
// orientation what the upright blend samples (bTexelBias: the engine generations' texel coordinates see
// to it); their upright sizes (the memory's otherwise) in *pSrc, *pDst.
bool TurnedAlike(PDEV* p, SURF* ss, SURF* sd, const RECTL& rs, const RECTL& rd, bool bTexelBias, bool* pTurned,
                 SIZEL* pSrc, SIZEL* pDst) {
  const ALLOC_RECORD* a = ss->pAlloc;
  const ALLOC_RECORD* d = sd->pAlloc;
  *pTurned = (a->flFlags | d->flFlags) & ALLOC_ROTATED;
  *pSrc = *pTurned ? SIZEL{ss->cx, ss->cy} : SIZEL{static_cast<LONG>(a->cx), static_cast<LONG>(a->cy)};
  *pDst = *pTurned ? SIZEL{sd->cx, sd->cy} : SIZEL{static_cast<LONG>(d->cx), static_cast<LONG>(d->cy)};
  return !*pTurned || (bTurnedForEngine(p, ss) && bTurnedForEngine(p, sd) && p->rotation.RectToScreenA &&
                       ((bTexelBias && bTexelBiasReaches(rd)) || bTurnSamplesAlike(ulEffectiveRotation(p), rs, rd)));
}

// The 3D module's blend: the request filled from both surfaces, then handed to the module per clip batch.
BOOL AccelerateVia3DModule(const Blend& b) {
  PDEV* p = b.p;
  SURF* sd = SurfOf(b.psoDst);
  SURF* ss = b.source();
  const BLENDFUNCTION& bf = b.pbo->BlendFunction;
  const bool perPixel = bf.AlphaFormat & AC_SRC_ALPHA;
  const RECTL& rd = *b.prclDst;
  const RECTL& rs = b.sourceRect();
  if (perPixel && (bf.SourceConstantAlpha != 255 || !SameSize(rd, rs) || !PerPixelAllowed(p))) return FallBackAlpha(b);
  if (!InVideo(sd) || !InVideo(ss)) return FallBackAlpha(b);
  ALLOC_RECORD* a = ss->pAlloc;
  ALLOC_RECORD* d = sd->pAlloc;
  if (perPixel && a->cjPixel != 4) return FallBackAlpha(b);
  // A source past 2048 pixels is blended in tiles of up to 1024 x 1024 copied into a temporary surface,
  // each drawn at its place; only unscaled blends map tile for tile (others are the engine's). Its
  // rectangle never reaches the engine (the tiles do, from their origin): the engine's coordinate range
  // bounds the destination only.
  const bool tiled = a->cxPitch > kMaxPitch || a->cy > kMaxPitch;
  if (tiled && !SameSize(rd, rs)) return FallBackAlpha(b);
  if (!Ordered(rd) || !Ordered(rs) || !AlphaWithinLimits(p, rd) || (!tiled && !AlphaWithinLimits(p, rs))) return FallBackAlpha(b);
  bool turned;
  SIZEL srcSize, dstSize;
  // A turned source is not cut into tiles (its rows run across the upright picture).
  if (!TurnedAlike(p, ss, sd, rs, rd, false, &turned, &srcSize, &dstSize) || (turned && tiled)) return FallBackAlpha(b);
  if (!bRectInside(rs, srcSize)) return FallBackAlpha(b);
  RECTL overlap;
  if (a == d && bIntersectRect(&rs, &rd, &overlap)) return FallBackAlpha(b);
  const RECTL whole{0, 0, dstSize.cx, dstSize.cy};
  RECTL bound;
  if (!bIntersectRect(&rd, &whole, &bound)) return TRUE;
  const bool complex = b.pco && b.pco->iDComplexity == DC_COMPLEX;
  if (b.pco && b.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &b.pco->rclBounds, &bound)) return TRUE;
  // On turned surfaces every rectangle goes to the module in the screen's orientation.
  auto toScreen = [&](RECTL r, const SIZEL& size) {
    if (turned) pfnRectToScreen(p)(size.cx, size.cy, &r);
    return r;
  };
  // Draws srcRect of `src` onto dstRect inside `within` (the destination part this draw may touch).
  auto draw = [&](ALLOC_RECORD* src, const RECTL& srcRect, const RECTL& dstRect, const RECTL& within) {
    AA_ALPHA_REQUEST q{};
    if (!bAlphaSetup3D(p, src, d, &bf, &q)) return false;
    const RECTL srcDraw = toScreen(srcRect, srcSize), dstDraw = toScreen(dstRect, dstSize);
    if (!complex) {
      const RECTL inside = toScreen(within, dstSize);
      const CLIP_LIST one{1, &inside};
      vAlphaDraw3D(p, &q, &srcDraw, &dstDraw, &one);
      return true;
    }
    vWalkClipBatches(b.pco, &within, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      for (ULONG i = 0; i < c; ++i) prcl[i] = toScreen(prcl[i], dstSize);
      const CLIP_LIST batch{c, prcl};
      vAlphaDraw3D(p, &q, &srcDraw, &dstDraw, &batch);
    });
    return true;
  };
  if (!tiled) {
    if (!draw(a, rs, rd, bound)) return FallBackAlpha(b);
  } else {
    const LONG W = rs.right - rs.left, H = rs.bottom - rs.top;
    SURF temp{0, W < kTile ? W : kTile, H < kTile ? H : kTile, p, nullptr, nullptr, 0, 0};
    const ULONG savedCj = p->cjPixel, savedFmt = p->ulFormat;
    p->cjPixel = a->cjPixel;
    p->ulFormat = a->ulFormat;
    const BOOL placed = bAllocOffscreenForBitmap(p, &temp);
    p->cjPixel = savedCj;
    p->ulFormat = savedFmt;
    if (!placed || !temp.pAlloc || !temp.pAlloc->pvCpu || !a->pvCpu) {
      if (temp.pAlloc) vFreeOffscreen(p, &temp.pAlloc);
      return FallBackAlpha(b);
    }
    ALLOC_RECORD* t = temp.pAlloc;
    bool drawn = true;
    for (LONG y = 0; drawn && y < H; y += kTile)
      for (LONG x = 0; drawn && x < W; x += kTile) {
        const LONG w = W - x < kTile ? W - x : kTile, h = H - y < kTile ? H - y : kTile;
        const RECTL dstTile{rd.left + x, rd.top + y, rd.left + x + w, rd.top + y + h};
        RECTL within;
        if (!bIntersectRect(&dstTile, &bound, &within)) continue;
        // The tile into the temporary, by the processor once the engine (and the module) are done with it.
        vWaitEngineIdle(p);
        const ULONG cj = a->cjPixel;
        for (LONG row = 0; row < h; ++row)
          std::memcpy(static_cast<BYTE*>(t->pvCpu) + static_cast<size_t>(row) * t->lPitch,
                      static_cast<const BYTE*>(a->pvCpu) + static_cast<size_t>(rs.top + y + row) * a->lPitch +
                          static_cast<size_t>(rs.left + x) * cj,
                      static_cast<size_t>(w) * cj);
        drawn = draw(t, RECTL{0, 0, w, h}, dstTile, within);
      }
    vWaitEngineIdle(p);
    vFreeOffscreen(p, &temp.pAlloc);
    // A refused set-up comes before the first tile is drawn (the same surfaces every tile).
    if (!drawn) return FallBackAlpha(b);
  }
  if (auto hook = SlotAs<PFN_END>(p->draw.AlphaHook)) hook(p);
  vTrackEngineWrite(p, d);
  return TRUE;
}

BOOL AccelerateByGeneration(const Blend& b);

BOOL AccelerateAlpha(const Blend& call) {
  PDEV* p = call.p;
  const BLENDFUNCTION& bf = call.pbo->BlendFunction;
  if (p->aflDriverOptions[0] & (MPF0_DISABLE_DRV_ALPHABLEND | OPT1_DRIVER_NO_BLT)) return FallBackAlpha(call);
  if (!TrivialXlate(call.pxlo)) return FallBackAlpha(call);
  if (bf.SourceConstantAlpha == 0) return TRUE;
  const bool module = ulCap(p, 4) & CAP4_MODULE_3D && !(ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2));
  if (!module && !(ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2))) return FallBackAlpha(call);
  Blend b = call;
  const UploadedSource upload(&b);
  // A device bitmap of this display moved out of video memory (a mode change, the second head, DirectDraw
  // wanted the room) comes back when it is blended onto video memory, so the engine reads it from then on;
  // where there is no room it stays, and the engine's renderer blends it.
  SURF* ss = SurfOf(b.psoSrc);
  SURF* sd = SurfOf(b.psoDst);
  if (ss && !InVideo(ss) && InVideo(sd) && ss->ppdev == p && sd->ppdev == p && ss->pvBits) bMoveDibToOffscreen(p, ss);
  return module ? AccelerateVia3DModule(b) : AccelerateByGeneration(b);
}

BOOL AccelerateByGeneration(const Blend& b) {
  PDEV* p = b.p;
  SURF* sd = SurfOf(b.psoDst);
  SURF* ss = b.source();
  const BLENDFUNCTION& bf = b.pbo->BlendFunction;
  const bool perPixel = bf.AlphaFormat & AC_SRC_ALPHA;
  const RECTL& rd = *b.prclDst;
  const RECTL& rs = b.sourceRect();
  auto end = SlotAs<PFN_END>(p->draw.AlphaEnd);
  const ULONG words = p->ulAlphaRectWords;
  const bool gen2 = ulCap(p, 4) & CAP4_GEN2 && !(ulCap(p, 4) & CAP4_GEN1);
  if (!end || !words || p->ulPacketLimit < words) return FallBackAlpha(b);
  // Per-pixel alpha: only unscaled, at full constant alpha, from 32-bpp sources, where the board allows
  // it; the first generation has no per-pixel set-up.
  if (perPixel && (bf.SourceConstantAlpha != 255 || !SameSize(rd, rs) || !PerPixelAllowed(p) || !gen2))
    return FallBackAlpha(b);
  if (!InVideo(sd) || !InVideo(ss)) return FallBackAlpha(b);
  ALLOC_RECORD* a = ss->pAlloc;
  ALLOC_RECORD* d = sd->pAlloc;
  if (perPixel && a->cjPixel != 4) return FallBackAlpha(b);
  // Mirrored or empty rectangles, coordinates past the engine's limits, a source outside its surface.
  if (!Ordered(rd) || !Ordered(rs) || !AlphaWithinLimits(p, rd) || !AlphaWithinLimits(p, rs)) return FallBackAlpha(b);
  bool turned;
  SIZEL srcSize, dstSize;
  if (!TurnedAlike(p, ss, sd, rs, rd, true, &turned, &srcSize, &dstSize)) return FallBackAlpha(b);
  if (rs.left < 0 || rs.top < 0 || rs.right > srcSize.cx || rs.bottom > srcSize.cy) return FallBackAlpha(b);
  if (a->cxPitch > kMaxPitch || d->cxPitch > kMaxPitch || a->cy > kMaxHeight || d->cy > kMaxHeight) return FallBackAlpha(b);
  RECTL overlap;
  if (a == d && bIntersectRect(&rs, &rd, &overlap)) return FallBackAlpha(b);

  const RECTL whole{0, 0, dstSize.cx, dstSize.cy};
  RECTL bound;
  if (!bIntersectRect(&rd, &whole, &bound)) return TRUE;
  const bool complex = b.pco && b.pco->iDComplexity == DC_COMPLEX;
  if (b.pco && b.pco->iDComplexity == DC_RECT && !bIntersectRect(&bound, &b.pco->rclBounds, &bound)) return TRUE;

  const BOOL set = gen2 ? bAlphaSetupGen2(p, a, d, bf.SourceConstantAlpha, 0, perPixel ? 1 : 0)
                        : bAlphaSetupGen1(p, a, d, bf.SourceConstantAlpha, 0, 0);
  if (!set) return FallBackAlpha(b);
  // On turned surfaces the source, destination and clip rectangles are drawn in the screen's orientation.
  RECTL rsDraw = rs, rdDraw = rd;
  auto toScreen = [&](RECTL* r, const SIZEL& size) {
    if (turned) pfnRectToScreen(p)(size.cx, size.cy, r);
  };
  toScreen(&rsDraw, srcSize);
  toScreen(&rdDraw, dstSize);
  auto draw = [&](const CLIP_LIST* cl, ULONG w) {
    if (gen2)
      vAlphaDrawGen2(p, a, d, &rsDraw, &rdDraw, w, cl, perPixel);
    else
      vAlphaDrawGen1(p, a, d, &rsDraw, &rdDraw, w, cl, FALSE);
  };
  if (!complex) {
    toScreen(&bound, dstSize);
    const CLIP_LIST one{1, &bound};
    draw(&one, words);
  } else {
    const ULONG w = p->ulPacketLimit < 50 * words ? p->ulPacketLimit : 50 * words;
    const ULONG perBatch = w / words;
    vWalkClipBatches(b.pco, &bound, CD_ANY, nullptr, [&](RECTL* prcl, ULONG c) {
      for (ULONG i = 0; i < c; ++i) toScreen(&prcl[i], dstSize);
      for (ULONG i = 0; i < c; i += perBatch) {
        const CLIP_LIST batch{c - i < perBatch ? c - i : perBatch, prcl + i};
        draw(&batch, batch.c * words);
      }
    });
  }
  end(p);
  vTrackEngineWrite(p, d);
  return TRUE;
}

}  // namespace

TQ_BEGIN_NAMES

BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                   BLENDOBJ* pBlendObj) {
  if (!psoDest || !psoSrc || !prclDest || !prclSrc || !pBlendObj) return FALSE;
  SURF* sd = SurfOf(psoDest);
  SURF* ss = SurfOf(psoSrc);
  PDEV* p = ss ? ss->ppdev : sd ? sd->ppdev : nullptr;
  if (!sd && !ss) return EngAlphaBlend(psoDest, psoSrc, pco, pxlo, prclDest, prclSrc, pBlendObj);
  if (!p) return FALSE;
  LIGHT_STATE lk = bBeginLightOp(L_ALPHA_BLEND);
  const Blend b{p, psoDest, psoSrc, pco, pxlo, prclDest, prclSrc, pBlendObj};
  const BLENDFUNCTION& bf = pBlendObj->BlendFunction;
  // An OpenGL session's flip surface gets the blend too, unless it lies wholly inside the session's region
  // (an opaque unscaled blend from an engine bitmap is a copy: DrvBitBlt mirrors it).
  const bool copy = !ss && bf.BlendFlags == 0 && bf.BlendOp == AC_SRC_OVER && bf.SourceConstantAlpha == 255 &&
                    !(bf.AlphaFormat & AC_SRC_ALPHA) && SameSize(*prclDest, *prclSrc) && Ordered(*prclDest);
  if (!copy && bSessionFlipActive(p, psoDest) && !bClipMeetsSessionRegions(p, prclDest, pco))
    bUndoSessionFlip(p, psoDest, psoSrc, nullptr, prclDest, nullptr, nullptr, pco, pxlo, nullptr, nullptr, pBlendObj, 0,
                     0, 0, prclSrc, 0, OGL_UNDO_ALPHABLEND);
  BOOL ok;
  if (!(p->flStatus & PDEV_HW_USABLE) && (InVideo(sd) || InVideo(ss))) {
    ok = FALSE;
  } else if (!sd || bf.BlendFlags != 0 || bf.BlendOp != AC_SRC_OVER) {
    ok = FallBackAlpha(b);
  } else if (!ss && bf.SourceConstantAlpha == 255 && !(bf.AlphaFormat & AC_SRC_ALPHA) &&
             SameSize(*prclDest, *prclSrc) && Ordered(*prclDest)) {
    // An opaque unscaled blend is a copy.
    vEndLightOp(L_ALPHA_BLEND, lk);
    POINTL from{prclSrc->left, prclSrc->top};
    return bOwnBitBlt(psoDest, psoSrc, nullptr, pco, pxlo, prclDest, &from, nullptr, nullptr, nullptr, 0xCCCC);
  } else {
    // Engine-bitmap sources blended with their own alpha at constant alpha 255, and constant-alpha blends of
    // 32-bpp bitmaps on the newer system, are taken here too rather than left to the engine's renderer: the
    // upload and the chip's blend give the renderer's pixels, and spare the processor a pass over video
    // memory.
    ok = AccelerateAlpha(b);
  }
  if (ok) vNoteDrawn(p, psoDest, prclDest);
  vEndLightOp(L_ALPHA_BLEND, lk);
  return ok;
}

TQ_END_NAMES

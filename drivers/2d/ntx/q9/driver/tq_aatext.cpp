// Anti-aliased text drawn by the CPU: 16-level glyphs blend each pixel between the destination and the
// text colour through a 16-step colour ramp (cached for 32 colour pairs); the glyphs of one clip rectangle
// are ORed into one coverage image and blended in one pass.
#include <cstring>

#include "tq_drawcalls.h"
#include "tq_text.h"
#include "tq_rotate.h"
#include "tq_rotdraw.h"

// Draws text by building the colour ramp for a foreground and background pair, then mixing glyph
// coverage into the surface. bTextOutAACpu drives it: it fetches the ramp from pGetAARamp, limits
// the work with rclAATextArea and, for each clip rectangle, joins the glyph boxes, gets a readable
// copy of the destination through bReadBackForAAText, gathers coverage and blends. If no coverage
// image can be had, it blends glyph by glyph. bInstallAATextFuncs must have set up the context and
// the function slots beforehand; the ramps live in that context. Glyph and clip rectangles are
// upright, while the coverage image and the pixels follow the screen's turn.
TQ_BEGIN_NAMES

// 16.16 weights by coverage: towards a larger channel value, and towards a smaller one.
const ULONG AA_WEIGHT_UP[16] = {0,     26846, 31949, 36148, 39781, 43019, 45961, 48672,
                                51196, 53564, 55800, 57923, 59948, 61885, 63745, 65536};
// Entry 0 is nothing and entry 15 is 65536, a weight of exactly one, so both tables end precisely
// on the destination and the text colour.
const ULONG AA_WEIGHT_DOWN[16] = {0,     3650,  5587,  7612,  9735,  11971, 14339, 16863,
                                  19574, 22516, 25754, 29387, 33586, 38689, 45597, 65536};

TQ_END_NAMES

namespace {

constexpr ULONG kRampEntries = 32;

// One channel from b towards f by coverage c, both on the same scale.
inline ULONG Step(ULONG b, ULONG f, ULONG c) {
  // Two branches keep the unsigned difference from going below zero. The 64-bit product is needed
  // because a channel may sit as high as 0xFF00. From 0 to 255 at coverage 8 this gives 199.
  if (b < f) return b + static_cast<ULONG>((ULONGLONG(f - b) * AA_WEIGHT_UP[c]) >> 16);
  // The amount taken off is rounded up, so the result rounds down as in the branch above: from 255
  // to 0 at coverage 8, 77 comes off and 178 is left.
  return b - static_cast<ULONG>((ULONGLONG(b - f) * AA_WEIGHT_DOWN[c] + 0xFFFF) >> 16);
}
// Green is mixed where it stands and red after a shift down to the same place; the masks drop the
// fraction bits under each channel. The top byte of the result is zero.
inline ULONG Mix32(ULONG b, ULONG f, ULONG c) {
  const ULONG blue = Step(b & 0xFF, f & 0xFF, c);
  const ULONG green = Step(b & 0xFF00, f & 0xFF00, c) & 0xFF00;
  const ULONG red = (Step((b >> 8) & 0xFF00, (f >> 8) & 0xFF00, c) & 0xFF00) << 8;
  return blue | green | red;
}
// Mixes the 5-6-5 fields in place. Without the masks, the fraction of one field would spill into
// the field below it.
inline ULONG Mix16(ULONG b, ULONG f, ULONG c) {
  return (Step(b & 0x1F, f & 0x1F, c) & 0x1F) | (Step(b & 0x7E0, f & 0x7E0, c) & 0x7E0) |
         (Step(b & 0xF800, f & 0xF800, c) & 0xF800);
}

// The pixel a coverage value makes of d (c > 0).
template <unsigned Bytes>
inline ULONG BlendPixel(const ULONG* ramp, ULONG d, ULONG c, bool transparent, ULONG fore) {
  // Opaque text takes the ramp alone and ignores the destination pixel.
  if (!transparent) return ramp[c];
  if (c == 15) return fore;
  // On a white destination the ramp entry replaces the mix. That gives the same colour only if the
  // ramp was built with white as its background, so transparent callers must pass a fitting
  // ulBack.
  if (Bytes == 4) return (d & 0xFFFFFF) == 0xFFFFFF ? ramp[c] : Mix32(d, fore, c);
  return (d & 0xFFFF) == 0xFFFF ? ramp[c] : Mix16(d, fore, c);
}
template <unsigned Bytes>
inline ULONG GetAaPixel(const BYTE* p) {
  // Clearing v first leaves the upper bytes zero for a 2-byte pixel, and memcpy puts no demand on
  // the address's alignment.
  ULONG v = 0;
  std::memcpy(&v, p, Bytes);
  return v;
}
template <unsigned Bytes>
inline void PutAaPixel(BYTE* p, ULONG v) {
  std::memcpy(p, &v, Bytes);
}

// Coverage of glyph pixel (x, y): 4 bits, two pixels a byte, high nibble first.
inline ULONG Coverage(const GLYPHBITS* pgb, LONG x, LONG y) {
  // Rows are padded to whole bytes: 5 pixels take 3 bytes, and x = 3 is the low nibble of byte 1.
  // The coordinates are not checked, so callers clip first.
  const ULONG row = (static_cast<ULONG>(pgb->sizlBitmap.cx) + 1) / 2;
  const BYTE b = pgb->aj[static_cast<ULONG>(y) * row + static_cast<ULONG>(x) / 2];
  return (x & 1) ? (b & 0xF) : (b >> 4);
}

// Coverage behind offset (u, v) of a glyph's box as a screen turned `Turn` quarters stores it (0: upright,
// (u, v) the glyph's own pixel).
template <unsigned Turn>
inline ULONG BoxCoverage(const GLYPHBITS* pgb, LONG u, LONG v) {
  // For a glyph 4 wide and 6 high, box offset (0, 0) reads glyph pixel (0, 5) at turn 1, (3, 5) at
  // turn 2 and (3, 0) at turn 3. At turns 1 and 3 the box is 6 wide and 4 high.
  const LONG cx = pgb->sizlBitmap.cx, cy = pgb->sizlBitmap.cy;
  if (Turn == 1) return Coverage(pgb, v, cy - 1 - u);
  if (Turn == 2) return Coverage(pgb, cx - 1 - u, cy - 1 - v);
  if (Turn == 3) return Coverage(pgb, cx - 1 - v, u);
  return Coverage(pgb, u, v);
}

// prcl: the part of the glyph's box to write, in the box's own coordinates; (x, y) the box's top-left.
template <unsigned Bytes, unsigned Turn>
void BlendGlyph(const ULONG* ramp, ALLOC_RECORD* pDst, LONG x, LONG y, const GLYPHBITS* pgb, const RECTL* prcl,
                BOOL bTransparent, ULONG ulFore, const BYTE* pjRead, LONG lReadPitch, POINTL ptlRead) {
  auto* base = static_cast<BYTE*>(pDst->pvCpu);
  const LONG pitch = static_cast<LONG>(pDst->lPitch);
  for (LONG gy = prcl->top; gy < prcl->bottom; ++gy)
    for (LONG gx = prcl->left; gx < prcl->right; ++gx) {
      const ULONG c = BoxCoverage<Turn>(pgb, gx, gy);
      // Zero coverage leaves the pixel as it is, in opaque mode too: the background is not filled
      // here.
      if (!c) continue;
      const LONG dx = x + gx, dy = y + gy;
      // ptlRead is the surface position of the first pixel at pjRead. It is (0, 0) when reading
      // the surface itself and the copied area's corner when reading a copy.
      const ULONG d = GetAaPixel<Bytes>(pjRead + (dy - ptlRead.y) * lReadPitch + (dx - ptlRead.x) * LONG(Bytes));
      PutAaPixel<Bytes>(base + dy * pitch + dx * LONG(Bytes), BlendPixel<Bytes>(ramp, d, c, bTransparent, ulFore));
    }
}

// Coverage holds one byte a pixel in rows exactly as wide as prcl. Unlike in BlendGlyph, pjRead
// must already point at the pixel for prcl's top-left corner.
template <unsigned Bytes>
void BlendCpu(const ULONG* ramp, ALLOC_RECORD* pDst, const BYTE* pjCoverage, BOOL bTransparent, ULONG ulFore,
              const BYTE* pjRead, LONG lReadPitch, const RECTL* prcl) {
  auto* base = static_cast<BYTE*>(pDst->pvCpu);
  const LONG pitch = static_cast<LONG>(pDst->lPitch);
  const LONG w = prcl->right - prcl->left;
  for (LONG y = prcl->top; y < prcl->bottom; ++y) {
    const BYTE* cov = pjCoverage + (y - prcl->top) * w;
    const BYTE* rd = pjRead + (y - prcl->top) * lReadPitch;
    BYTE* out = base + y * pitch + prcl->left * LONG(Bytes);
    for (LONG i = 0; i < w; ++i) {
      const ULONG c = cov[i];
      if (!c) continue;
      PutAaPixel<Bytes>(out + i * LONG(Bytes), BlendPixel<Bytes>(ramp, GetAaPixel<Bytes>(rd + i * LONG(Bytes)), c, bTransparent, ulFore));
    }
  }
}

}  // namespace

TQ_BEGIN_NAMES

void vAARamp32(ULONG ulBack, ULONG ulFore, ULONG* pulRamp) {
  // The two ends are stored directly, since coverage 0 and 15 need no mixing. The caller provides
  // room for 16 entries.
  pulRamp[0] = ulBack & 0xFFFFFF;
  pulRamp[15] = ulFore & 0xFFFFFF;
  for (ULONG i = 1; i < 15; ++i) pulRamp[i] = Mix32(ulBack, ulFore, i);
}
void vAARamp16(ULONG ulBack, ULONG ulFore, ULONG* pulRamp) {
  pulRamp[0] = ulBack & 0xFFFF;
  pulRamp[15] = ulFore & 0xFFFF;
  for (ULONG i = 1; i < 15; ++i) pulRamp[i] = Mix16(ulBack, ulFore, i);
}
// The eight functions from here on fix the pixel size and the turn as template arguments, so that
// the loop itself tests neither and each can be kept as a plain function pointer.
void vAABlend32(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t, ULONG f,
                const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<4, 0>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend32Rot90(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                     ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<4, 1>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend32Rot180(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                      ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<4, 2>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend32Rot270(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                      ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<4, 3>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend16(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t, ULONG f,
                const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<2, 0>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend16Rot90(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                     ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<2, 1>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend16Rot180(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                      ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<2, 2>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}
void vAABlend16Rot270(const ULONG* r, ALLOC_RECORD* a, LONG x, LONG y, const GLYPHBITS* g, const RECTL* rc, BOOL t,
                      ULONG f, const BYTE* rb, LONG rp, POINTL ro) {
  BlendGlyph<2, 3>(r, a, x, y, g, rc, t, f, rb, rp, ro);
}

PFN_AA_BLEND_GLYPH pfnAABlendGlyph(ULONG cjPixel, ULONG ulTurn) {
  static constexpr PFN_AA_BLEND_GLYPH k32[4] = {&vAABlend32, &vAABlend32Rot90, &vAABlend32Rot180, &vAABlend32Rot270};
  static constexpr PFN_AA_BLEND_GLYPH k16[4] = {&vAABlend16, &vAABlend16Rot90, &vAABlend16Rot180, &vAABlend16Rot270};
  // A turn outside 0 to 3 is treated as upright, and a pixel size other than 4 gets the 16-bit
  // set.
  const ULONG t = ulTurn <= 3 ? ulTurn : 0;
  return cjPixel == 4 ? k32[t] : k16[t];
}

// The turn the installed BlendGlyph slot was chosen for; bTextOutAACpu compares its own turn with
// this before using the slot.
ULONG ulAABlendTurn(const PDEV* p) { return (p->flOrientation & ORIENT_SHADOW) ? 0 : ulEffectiveRotation(p); }

// No turned variants are needed here, because the coverage image is already laid out in the
// screen's orientation.
void vAABlendCpu32(const ULONG* r, ALLOC_RECORD* a, const BYTE* cov, BOOL t, ULONG f, const BYTE* rb, LONG rp,
                   const RECTL* rc) {
  BlendCpu<4>(r, a, cov, t, f, rb, rp, rc);
}
void vAABlendCpu16(const ULONG* r, ALLOC_RECORD* a, const BYTE* cov, BOOL t, ULONG f, const BYTE* rb, LONG rp,
                   const RECTL* rc) {
  BlendCpu<2>(r, a, cov, t, f, rb, rp, rc);
}

// The part of the surface that text may touch, in upright coordinates. A surface not backed by
// pDst, or none at all, leaves the allocation's own size as the limit.
RECTL rclAATextArea(const ALLOC_RECORD* pDst, SURFOBJ* pso, CLIPOBJ* pco) {
  const SURF* s = pso ? reinterpret_cast<const SURF*>(pso->dhsurf) : nullptr;
  RECTL area{0, 0, static_cast<LONG>(pDst->cx), static_cast<LONG>(pDst->cy)};
  if (s && s->pAlloc == pDst) {
    // For a turned allocation the surface's upright size is used, since glyphs and clip are
    // compared with it before the transform.
    if (pDst->flFlags & ALLOC_ROTATED)
      area = RECTL{0, 0, s->cx, s->cy};
    else
      area = RECTL{0, 0, s->cx < area.right ? s->cx : area.right, s->cy < area.bottom ? s->cy : area.bottom};
  }
  RECTL held;
  if (area.right <= 0 || area.bottom <= 0) return RECTL{0, 0, 0, 0};
  if (!pco || pco->iDComplexity == DC_TRIVIAL) return area;
  // Only the bounds of the clip count here; a complex clip's single rectangles are walked later in
  // bTextOutAACpu.
  return bIntersectRect(&pco->rclBounds, &area, &held) ? held : RECTL{0, 0, 0, 0};
}

BOOL bAAGlyphRect(const GLYPHPOS* pgp, const STROBJ* pstro, ULONG i, RECTL* prcl) {
  const GLYPHBITS* g = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
  if (!g || g->sizlBitmap.cx <= 0 || g->sizlBitmap.cy <= 0) return FALSE;
  // With a fixed advance, positions are computed from the first glyph and the other entries' ptl
  // is not read: a start of 100 and an advance of 8 put glyph 3 at 124.
  const POINTL at = pstro && pstro->ulCharInc
                        ? POINTL{pgp[0].ptl.x + static_cast<LONG>(i * pstro->ulCharInc), pgp[0].ptl.y}
                        : pgp[i].ptl;
  *prcl = RECTL{at.x + g->ptlOrigin.x, at.y + g->ptlOrigin.y, at.x + g->ptlOrigin.x + g->sizlBitmap.cx,
                at.y + g->ptlOrigin.y + g->sizlBitmap.cy};
  return TRUE;
}

void vOrCoverage(BYTE* pjImage, const RECTL* prclImage, const GLYPHBITS* pgb, const RECTL* prclGlyph) {
  RECTL c;
  // The intersection keeps both the image index and the glyph coordinates in range. ORing two
  // 4-bit values stays within 15, so the result is still a valid ramp index where glyphs overlap.
  if (!bIntersectRect(prclGlyph, prclImage, &c)) return;
  const LONG w = prclImage->right - prclImage->left;
  for (LONG y = c.top; y < c.bottom; ++y)
    for (LONG x = c.left; x < c.right; ++x)
      pjImage[(y - prclImage->top) * w + (x - prclImage->left)] |=
          static_cast<BYTE>(Coverage(pgb, x - prclGlyph->left, y - prclGlyph->top));
}

void vOrCoverageRotated(BYTE* pjImage, const RECTL* prclImage, const GLYPHBITS* pgb, const RECTL* prclBox,
                        ULONG ulTurn) {
  RECTL c;
  // Turn 0 is refused and leaves the image untouched; upright glyphs go through vOrCoverage.
  if (ulTurn < 1 || ulTurn > 3 || !bIntersectRect(prclBox, prclImage, &c)) return;
  const LONG w = prclImage->right - prclImage->left;
  for (LONG y = c.top; y < c.bottom; ++y)
    for (LONG x = c.left; x < c.right; ++x) {
      const LONG u = x - prclBox->left, v = y - prclBox->top;
      const ULONG cov = ulTurn == 1   ? BoxCoverage<1>(pgb, u, v)
                        : ulTurn == 2 ? BoxCoverage<2>(pgb, u, v)
                                      : BoxCoverage<3>(pgb, u, v);
      pjImage[(y - prclImage->top) * w + (x - prclImage->left)] |= static_cast<BYTE>(cov);
    }
}

// Looks for the pair in the entry used last, then in the others, and builds it if absent. The
// pointer leads into the context and holds good until that entry is overwritten. The caller masks
// the colours first, or stray high bits would make equal colours look different.
const ULONG* pGetAARamp(PDEV* p, ULONG ulFore, ULONG ulBack) {
  auto* ctx = reinterpret_cast<AA_TEXT_CONTEXT*>(p->pAATextContext);
  if (!ctx) return nullptr;
  if (ctx->iLast < ctx->cValid && ctx->a[ctx->iLast].ulFore == ulFore && ctx->a[ctx->iLast].ulBack == ulBack)
    return ctx->a[ctx->iLast].aulRamp;
  for (ULONG i = 0; i < ctx->cValid && i < kRampEntries; ++i)
    if (ctx->a[i].ulFore == ulFore && ctx->a[i].ulBack == ulBack) {
      ctx->iLast = i;
      return ctx->a[i].aulRamp;
    }
  // Entries are replaced in turn: once 32 are filled, the one built longest ago goes, however
  // recently it was used.
  const ULONG i = ctx->iNext < kRampEntries ? ctx->iNext : 0;
  AA_RAMP_ENTRY& e = ctx->a[i];
  e.ulFore = ulFore;
  e.ulBack = ulBack;
  auto build = SlotAs<PFN_AA_RAMP>(p->aaText.BuildRamp);
  if (build)
    build(ulBack, ulFore, e.aulRamp);
  else if (p->cjPixel == 2)
    vAARamp16(ulBack, ulFore, e.aulRamp);
  else
    vAARamp32(ulBack, ulFore, e.aulRamp);
  ctx->iLast = i;
  ctx->iNext = (i + 1) % kRampEntries;
  if (ctx->cValid < kRampEntries) ++ctx->cValid;
  return e.aulRamp;
}

BOOL bInstallAATextFuncs(PDEV* p, DEVINFO* pdi) {
  // Other pixel sizes leave the feature off, which is not an error.
  if (p->cjPixel != 2 && p->cjPixel != 4) return TRUE;
  // The context is engine memory, not the device's heap: it belongs to this PDEV alone.
  auto* ctx = static_cast<AA_TEXT_CONTEXT*>(pvAllocEngineMem(sizeof(AA_TEXT_CONTEXT), TAG_CACHE));
  if (!ctx) return TRUE;  // no context: the feature stays off
  ctx->ppdev = p;
  p->pAATextContext = reinterpret_cast<ULONG*>(ctx);
  const bool wide = p->cjPixel == 4;
  p->aaText.BuildRamp = wide ? DrawSlot(&vAARamp32) : DrawSlot(&vAARamp16);
  p->aaText.BlendCpu = wide ? DrawSlot(&vAABlendCpu32) : DrawSlot(&vAABlendCpu16);
  // Glyphs written straight into the screen as its rotation stores them (upright under shadow rotation).
  p->aaText.BlendGlyph = DrawSlot(pfnAABlendGlyph(p->cjPixel, ulAABlendTurn(p)));
  // Announces 16-level glyph support to GDI, and only once the context and the slots are in place.
  if (pdi) pdi->flGraphicsCaps |= GCAPS_GRAY16;
  return TRUE;
}

void vFreeAATextContext(PDEV* p) {
  if (!p->pAATextContext) return;
  vFreeEngineMem(p->pAATextContext, TAG_CACHE);
  // With the pointer cleared a second call does nothing, and pGetAARamp returns null instead of
  // reading freed memory.
  p->pAATextContext = nullptr;
}

// Fills prb whatever it returns. TRUE means that the destination was copied to scratch memory and
// the engine is idle; FALSE means reading in place with a wait still due. A null pjCoverage tells
// the caller to find its own memory for the image.
BOOL bReadBackForAAText(PDEV* p, ALLOC_RECORD* pDst, const RECTL* prcl, ULONG cjCoverage, BOOL bTransparent,
                        AA_READ_BACK* prb) {
  // Without a copy the blend reads the destination itself, after an idle wait.
  *prb = AA_READ_BACK{static_cast<const BYTE*>(pDst->pvCpu), static_cast<LONG>(pDst->lPitch), POINTL{0, 0}, nullptr,
                      TRUE};
  if ((p->aflDriverOptions[0] & (OPT1_SCRATCH_GONE | OPT1_NO_SCRATCH)) || !p->psoScratch ||
      !p->aulSharedBlock.pvAddress || !p->cjScratch)
    return FALSE;
  auto* scratch = static_cast<BYTE*>(p->aulSharedBlock.pvAddress);
  const LONG w = prcl->right - prcl->left, h = prcl->bottom - prcl->top;
  if (w <= 0 || h <= 0) return FALSE;
  // Opaque blending reads no destination pixels, so the scratch memory is free for the coverage
  // image.
  if (!bTransparent) {
    if (cjCoverage < p->cjScratch) prb->pjCoverage = scratch;
    return FALSE;
  }
  // The copy's rows are whole dwords, its pitch the engine's pitch alignment.
  const ULONG cj = p->cjPixel;
  // Five pixels of 2 bytes make 10 bytes, widened to 12, so cx becomes 6. With a pitch mask of 63
  // the pitch is then 64.
  const ULONGLONG rowBytes = (static_cast<ULONGLONG>(w) * cj + 3) & ~ULONGLONG{3};
  const ULONG cx = static_cast<ULONG>(rowBytes / cj);
  const ULONGLONG pitch = (rowBytes + p->ulPitchAlignMask) & ~ULONGLONG{p->ulPitchAlignMask};
  const ULONGLONG copyBytes = pitch * static_cast<ULONGLONG>(h);
  auto* desc = static_cast<SCRATCH_DESC*>(p->pScratchDesc);
  if (desc) desc->lDelta = static_cast<LONG>(pitch);
  if (copyBytes >= p->cjScratch) return FALSE;
  // A small area, memory the engine stores in its second tiling, or a widened row that would leave the
  // surface's pitch: read in place.
  if (static_cast<ULONGLONG>(w) * static_cast<ULONGLONG>(h) * cj < 256 || (pDst->flFlags & ALLOC_TILED_2) ||
      prcl->left < 0 || prcl->top < 0 || static_cast<ULONG>(prcl->left) + cx > pDst->cxPitch ||
      static_cast<ULONG>(prcl->bottom) > pDst->cy) {
    if (cjCoverage < p->cjScratch) prb->pjCoverage = scratch;
    return FALSE;
  }
  if (desc) {
    desc->cx = static_cast<LONG>(cx);
    desc->cy = h;
  }
  auto copy = pfnHostDataBlt(p);
  if (!copy) return FALSE;
  const RECTL into{0, 0, static_cast<LONG>(cx), h};
  copy(p, pDst->ulPitchOffset, POINTL{prcl->left, prcl->top}, &into, static_cast<ULONG>(pitch), cj,
       p->ulBltControl | 0xCC0003);
  // The CPU may read the copy only after the engine has written it. The same wait covers earlier
  // drawing to the destination, so bWaitDue is FALSE in the result.
  vWaitEngineIdle(p);
  *prb = AA_READ_BACK{scratch, static_cast<LONG>(pitch), POINTL{prcl->left, prcl->top}, nullptr, FALSE};
  // The coverage image goes right behind the copy if both fit. With 65536 bytes of scratch and a
  // copy of 64000, an image of 2000 does not, and the caller allocates it.
  if (static_cast<ULONGLONG>(cjCoverage) + copyBytes < p->cjScratch) prb->pjCoverage = scratch + copyBytes;
  return TRUE;
}

// Both FALSE returns come before the first pixel is written, so a failed call leaves the surface
// unchanged. Having nothing to draw counts as success.
BOOL bTextOutAACpu(PDEV* p, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs, ULONG ulBack,
                   ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ*) {
  if (!pDst || !pDst->pvCpu || !pgp || !cGlyphs) return TRUE;
  // A surface stored turned: the glyph rectangles are the upright ones turned by the transform (the
  // surface's upright size); the coverage image and the blend follow the screen's orientation.
  const SURF* surf = pso ? reinterpret_cast<const SURF*>(pso->dhsurf) : nullptr;
  ULONG turn = 0;
  if (pDst->flFlags & ALLOC_ROTATED) {
    if (!surf || surf->pAlloc != pDst || !bTurnedForEngine(p, surf) || !p->rotation.RectToScreenA) return FALSE;
    turn = ulEffectiveRotation(p);
  }
  // Left null for upright surfaces, which makes screen() below return its rectangle unchanged.
  const PFN_RECT_TRANSFORM rectToScreen = turn ? pfnRectToScreen(p) : nullptr;
  auto screen = [&](RECTL r) {
    if (rectToScreen) rectToScreen(surf->cx, surf->cy, &r);
    return r;
  };
  const bool wide = p->cjPixel == 4;
  const ULONG colours = wide ? 0xFFFFFF : 0xFFFF;
  ulFore &= colours;
  ulBack &= colours;
  const ULONG* ramp = pGetAARamp(p, ulFore, ulBack);
  // The installed slot serves only the turn it was chosen for; another turn looks up its own
  // function.
  auto blendGlyph =
      turn == ulAABlendTurn(p) ? SlotAs<PFN_AA_BLEND_GLYPH>(p->aaText.BlendGlyph) : pfnAABlendGlyph(p->cjPixel, turn);
  auto blendCpu = SlotAs<PFN_AA_BLEND_CPU>(p->aaText.BlendCpu);
  if (!ramp || !blendGlyph || !blendCpu) return FALSE;
  const RECTL area = rclAATextArea(pDst, pso, pco);
  if (area.left >= area.right) return TRUE;
  // Paired with the release at the end. No return may be added between the two without releasing.
  vTileBracketAdd(p, pDst);
  // Glyph i's rectangle on the surface.
  auto glyphRect = [&](ULONG i, RECTL* r) { return bAAGlyphRect(pgp, pstro, i, r) != FALSE; };
  auto drawUnder = [&](const RECTL& clip0) {
    RECTL clip;
    if (!bIntersectRect(&clip0, &area, &clip)) return;
    RECTL u{0, 0, 0, 0};
    bool any = false;
    for (ULONG i = 0; i < cGlyphs; ++i) {
      RECTL g, c;
      if (!glyphRect(i, &g) || !bIntersectRect(&g, &clip, &c)) continue;
      // The first visible part starts the union. Starting from the zero rectangle instead would
      // stretch it to the surface's origin.
      if (!any) u = c;
      u = RECTL{u.left < c.left ? u.left : c.left, u.top < c.top ? u.top : c.top,
                u.right > c.right ? u.right : c.right, u.bottom > c.bottom ? u.bottom : c.bottom};
      any = true;
    }
    if (!any) return;
    const RECTL us = screen(u);
    const LONG w = us.right - us.left, h = us.bottom - us.top;
    // One row and one column more than the image needs: 10 by 4 pixels reserve 55 bytes.
    const ULONG cj = static_cast<ULONG>(h + 1) * static_cast<ULONG>(w + 1);
    AA_READ_BACK rb{};
    bReadBackForAAText(p, pDst, &us, cj, bTransparent, &rb);
    BYTE* cov = rb.pjCoverage;
    const bool ownImage = !cov;
    if (ownImage) cov = static_cast<BYTE*>(pvAllocDriverMem(p, cj, TAG_CACHE));
    // The glyphs are ORed in, so what scratch or fresh memory held before must be cleared.
    if (cov) std::memset(cov, 0, cj);
    // Waits at most once per clip rectangle, and only just before the CPU touches the surface, so
    // coverage can be gathered while the engine is still working.
    auto wait = [&] {
      if (rb.bWaitDue) vWaitEngineIdle(p);
      rb.bWaitDue = FALSE;
    };
    for (ULONG i = 0; i < cGlyphs; ++i) {
      RECTL g, c;
      // The union lies within the clip, so cutting each glyph to it also keeps the glyph inside
      // the clip.
      if (!glyphRect(i, &g) || !bIntersectRect(&g, &u, &c)) continue;
      const GLYPHBITS* gb = pgp[i].pgdf->pgb;
      const RECTL box = screen(g);
      if (cov && turn) {
        vOrCoverageRotated(cov, &us, gb, &box, turn);
      } else if (cov) {
        vOrCoverage(cov, &u, gb, &g);
      } else {
        // No image: each glyph straight onto the surface (its box's part, in the box's coordinates).
        wait();
        const RECTL part = screen(c);
        const RECTL inBox{part.left - box.left, part.top - box.top, part.right - box.left, part.bottom - box.top};
        // Without the image, overlapping glyphs are blended one after another instead of being
        // merged into one coverage value.
        blendGlyph(ramp, pDst, box.left, box.top, gb, &inBox, bTransparent, ulFore, rb.pjRead, rb.lReadPitch,
                   rb.ptlRead);
      }
    }
    if (cov) {
      // Opaque text needs this as well: drawing still queued in the engine could otherwise land on
      // top of the text.
      wait();
      // Moves the read pointer to the union's corner. For a copy the offset is zero, since the
      // copy starts there.
      const BYTE* read = rb.pjRead + (us.top - rb.ptlRead.y) * rb.lReadPitch +
                         (us.left - rb.ptlRead.x) * static_cast<LONG>(p->cjPixel);
      blendCpu(ramp, pDst, cov, bTransparent, ulFore, read, rb.lReadPitch, &us);
      // Only memory allocated above is freed; an image in scratch memory belongs to the device.
      if (ownImage) vFreeDriverMem(p, cov, TAG_CACHE);
    }
  };
  // A rectangular clip is already contained in area through its bounds, so just a complex one is
  // walked rectangle by rectangle.
  vWalkClip(pco && pco->iDComplexity == DC_COMPLEX ? pco : nullptr, &area, CD_ANY, nullptr, drawUnder);
  vTileBracketRelease(p);
  return TRUE;
}

TQ_END_NAMES

// Anti-aliased text through the 3D module: for each clip rectangle the glyphs are ORed into one coverage
// image, expanded into 16-bit coverage texels in the glyph area (used as a ring whose fill offset the
// shared adapter record keeps) and handed to the module as one AA_TEXT_REQUEST.
#include <cstring>

#include "mp_records.h"
#include "tq_aacache.h"
#include "tq_draw2.h"
#include "tq_engine_words.h"
#include "tq_module3d.h"

TQ_BEGIN_NAMES

namespace {

constexpr ULONG kTexelAlign = 64;     // a texture row, in 16-bit texels
constexpr ULONG kMaxTextureSide = 2048;
constexpr ULONG kTiledFlag = 0x2000000;

// The 16-bit texel of coverage c (0-15).
inline USHORT Texel(BYTE c) { return static_cast<USHORT>(ulTexelPair(c) >> 16); }

RECTL Union(const RECTL& a, const RECTL& b) {
  return RECTL{a.left < b.left ? a.left : b.left, a.top < b.top ? a.top : b.top,
               a.right > b.right ? a.right : b.right, a.bottom > b.bottom ? a.bottom : b.bottom};
}

// The union of the glyph rectangles inside `clip`; FALSE when none reaches into it.
bool GlyphUnion(const GLYPHPOS* pgp, const STROBJ* pstro, ULONG cGlyphs, const RECTL& clip, RECTL* out) {
  bool any = false;
  for (ULONG i = 0; i < cGlyphs; ++i) {
    RECTL g, c;
    if (!bAAGlyphRect(pgp, pstro, i, &g) || !bIntersectRect(&g, &clip, &c)) continue;
    *out = any ? Union(*out, c) : c;
    any = true;
  }
  return any;
}

// Bytes of the texture for a w x h image: rows rounded up to 64 texels.
ULONG TexturePitch(LONG w) { return (static_cast<ULONG>(w) + kTexelAlign - 1) & ~(kTexelAlign - 1); }

// Whether an image of `u` may go through the module: inside the engine's coordinate range, its texture
// within the glyph area and the texture limits.
bool ImageFits(const PDEV* p, const RECTL& u) {
  if (u.right >= static_cast<LONG>(p->ulLimitA) || u.bottom >= static_cast<LONG>(p->ulLimitA) || u.left <= p->lLimitB ||
      u.top <= p->lLimitB)
    return false;
  const ULONG pitch = TexturePitch(u.right - u.left);
  const ULONG h = static_cast<ULONG>(u.bottom - u.top);
  return pitch <= kMaxTextureSide && h <= kMaxTextureSide && ULONGLONG(pitch) * h * 2 <= p->cjGlyphArea;
}

}  // namespace

ULONG ulAAColour888(const PDEV* p, ULONG c) {
  if (p->cjPixel == 2) return (c & 0xF800) << 8 | (c & 0x7E0) << 5 | (c & 0x1F) << 3;
  return c & 0xFFFFFF;
}

BOOL bTextOutAA3D(PDEV* p, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                  ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ*, FONTOBJ*) {
  if (!pDst || !pgp || !pstro) return FALSE;
  if (!cGlyphs) return TRUE;
  const MODULE3D_RECORD* m = pModule3D(p);
  if (!m || !m->pfnAATextOut || !p->pContext3D) return FALSE;  // no module context: the CPU draws
  if (pDst->cxPitch > kMaxTextureSide || pDst->cy >= kMaxTextureSide) return FALSE;
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_D3D) || (pDst->flFlags & ALLOC_ROTATED)) return FALSE;
  if (!p->pvGlyphArea || !p->cjGlyphArea || !p->pAdapter || (p->cjPixel != 2 && p->cjPixel != 4)) return FALSE;
  const ULONG format = TextureFormat(p, pDst);
  if (format == 0xFFFFFFFF) return FALSE;

  const RECTL screen{0, 0, static_cast<LONG>(p->cxScreen), static_cast<LONG>(p->cyScreen)};
  const bool complex = pco && pco->iDComplexity == DC_COMPLEX;
  const RECTL bounds = !pco || pco->iDComplexity == DC_TRIVIAL ? screen : pco->rclBounds;
  // Every clip rectangle's image lies within the image of the clip bounds: when that one fits, all do,
  // so a refusal comes before anything is drawn (the CPU renderer then draws the whole batch once).
  RECTL all;
  if (!GlyphUnion(pgp, pstro, cGlyphs, bounds, &all)) return TRUE;
  if (!ImageFits(p, all)) return FALSE;

  const ULONG colours = p->cjPixel == 4 ? 0xFFFFFF : 0xFFFF;
  AA_TEXT_REQUEST q{};
  q.cjSize = AA_TEXT_REQUEST_SIZE;
  q.ulDstOffset = EngineOffset(p, pDst);
  q.ulDstTiled = (pDst->flFlags & kTiledFlag) ? 1 : 0;
  q.ulDstTileMode = ulSurfaceTileMode(pDst);
  q.cxDstPitch = pDst->cxPitch;
  q.cyDst = pDst->cy;
  q.ulDstFormat = format;
  q.ulFore = ulAAColour888(p, ulFore & colours);
  q.bOpaque = bTransparent ? 0 : 1;
  q.ulBack = bTransparent ? 0 : ulAAColour888(p, ulBack & colours);
  q.ulVideoBase = ulModuleVideoBase(p);
  q.cClip = 1;
  q.cGlyphs = 1;

  BYTE* image = static_cast<BYTE*>(
      pvAllocDriverMem(p, static_cast<ULONG>(all.right - all.left) * static_cast<ULONG>(all.bottom - all.top), TAG_CACHE));
  if (!image) return FALSE;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  auto drawUnder = [&](const RECTL& clip0) {
    RECTL clip, u;
    if (!bIntersectRect(&clip0, &screen, &clip) || !GlyphUnion(pgp, pstro, cGlyphs, clip, &u)) return;
    const LONG w = u.right - u.left, h = u.bottom - u.top;
    std::memset(image, 0, static_cast<size_t>(w) * static_cast<size_t>(h));
    for (ULONG i = 0; i < cGlyphs; ++i) {
      RECTL g;
      if (bAAGlyphRect(pgp, pstro, i, &g)) vOrCoverage(image, &u, pgp[i].pgdf->pgb, &g);
    }
    // The texture goes behind the ring's fill offset, or at its start once the engine has read the rest.
    const ULONG pitch = TexturePitch(w);
    const ULONG bytes = pitch * static_cast<ULONG>(h) * 2;
    ULONG at = p->pAdapter->ulGlyphFillOffset;
    if (at > p->cjGlyphArea || bytes > p->cjGlyphArea - at) {
      vWaitEngineIdle(p);
      at = 0;
    }
    auto* texels = reinterpret_cast<USHORT*>(static_cast<BYTE*>(p->pvGlyphArea) + at);
    for (LONG y = 0; y < h; ++y) {
      USHORT* row = texels + static_cast<size_t>(y) * pitch;
      for (LONG x = 0; x < w; ++x) row[x] = Texel(image[y * w + x]);
      std::memset(row + w, 0, (pitch - static_cast<ULONG>(w)) * sizeof(USHORT));
    }
    p->pAdapter->ulGlyphFillOffset = at + bytes;
    const RECTL src{0, 0, w, h};
    q.ulSrcOffset = p->ulGlyphAreaOffset + at;
    q.rclSrc = RECTL{0, 0, static_cast<LONG>(pitch), h};
    q.cxTexture = pitch;
    q.cyTexture = static_cast<ULONG>(h);
    q.rclDst = u;
    q.prclClip = &u;
    q.prclSrcGlyphs = &src;
    q.prclDstGlyphs = &u;
    bCall3DAATextOut(p, &q);
  };
  if (complex) {
    CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0);
    CLIP_ENUM_BUFFER ce;
    BOOL more;
    do {
      more = CLIPOBJ_bEnum(pco, sizeof ce, reinterpret_cast<ULONG*>(&ce));
      for (ULONG i = 0; i < ce.c && i < 50; ++i) drawUnder(ce.arcl[i]);
    } while (more);
  } else {
    drawUnder(bounds);
  }
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  vFreeDriverMem(p, image, TAG_CACHE);
  return TRUE;
}

TQ_END_NAMES

// Anti-aliased text through the 3D module. Boards whose 3D engine is the module's: for each clip rectangle
// the glyphs are ORed into one coverage image, expanded into 16-bit coverage texels in the glyph area (used
// as a ring whose fill offset the shared adapter record keeps) and handed over as one AA_TEXT_REQUEST.
// First-generation boards and boards of no generation: the glyphs are drawn straight from the anti-aliased
// glyph cache's pages, in batches of glyph rectangles of one page.
// Second-generation boards: the same coverage image per clip rectangle as colour-plus-alpha texels, drawn by
// the engine's own textured text blend.
#include <cstring>

#include "mp_records.h"
#include "tq_aacache.h"
#include "tq_drawcalls.h"
#include "tq_text.h"
#include "tq_engine_words.h"
#include "tq_module3d.h"

TQ_BEGIN_NAMES

namespace {

constexpr ULONG kTexelAlign = 64;     // a texture row, in 16-bit texels
constexpr ULONG kMaxTextureSide = 2048;
constexpr ULONG kTiledFlag = 0x2000000;

// The 16-bit texel of coverage c (0-15).
inline USHORT Texel(BYTE c) { return AA_COVERAGE_TEXELS[c & 15]; }

// The union of the glyph rectangles inside `clip`; FALSE when none reaches into it.
bool GlyphUnion(const GLYPHPOS* pgp, const STROBJ* pstro, ULONG cGlyphs, const RECTL& clip, RECTL* out) {
  bool any = false;
  for (ULONG i = 0; i < cGlyphs; ++i) {
    RECTL g, c;
    if (!bAAGlyphRect(pgp, pstro, i, &g) || !bIntersectRect(&g, &clip, &c)) continue;
    *out = any ? rclUnion(*out, c) : c;
    any = true;
  }
  return any;
}

// Texels of a texture row for an image w wide: rounded up to `align` texels (64 of 16 bits for the module,
// 16 of 32 bits for the second generation's engine).
ULONG TexturePitch(LONG w, ULONG align = kTexelAlign) { return (static_cast<ULONG>(w) + align - 1) & ~(align - 1); }

// Whether an image of `u` may be drawn from a texture: inside the engine's coordinate range, its texture
// within the glyph area and the texture limits.
bool ImageFits(const PDEV* p, const RECTL& u, ULONG align = kTexelAlign, ULONG cjTexel = 2) {
  if (u.right >= static_cast<LONG>(p->ulLimitA) || u.bottom >= static_cast<LONG>(p->ulLimitA) || u.left <= p->lLimitB ||
      u.top <= p->lLimitB)
    return false;
  const ULONG pitch = TexturePitch(u.right - u.left, align);
  const ULONG h = static_cast<ULONG>(u.bottom - u.top);
  return pitch <= kMaxTextureSide && h <= kMaxTextureSide && ULONGLONG(pitch) * h * cjTexel <= p->cjGlyphArea;
}

// The glyphs' coverage inside clip rectangle `clip0` (cut to `bounds`) ORed into `image`, whose rectangle
// on the surface becomes *u; false when no glyph reaches into it.
bool CoverageUnder(const GLYPHPOS* pgp, const STROBJ* pstro, ULONG cGlyphs, const RECTL& bounds, const RECTL& clip0,
                   BYTE* image, RECTL* u) {
  RECTL clip;
  if (!bIntersectRect(&clip0, &bounds, &clip) || !GlyphUnion(pgp, pstro, cGlyphs, clip, u)) return false;
  std::memset(image, 0, static_cast<size_t>(u->right - u->left) * static_cast<size_t>(u->bottom - u->top));
  for (ULONG i = 0; i < cGlyphs; ++i) {
    RECTL g;
    if (bAAGlyphRect(pgp, pstro, i, &g)) vOrCoverage(image, u, pgp[i].pgdf->pgb, &g);
  }
  return true;
}

// `bytes` of the glyph area's ring: behind its fill offset, or at its start once the engine has read the
// rest. The fill offset moves past them; their offset in the glyph area.
ULONG TakeGlyphRing(PDEV* p, ULONG bytes) {
  ULONG at = p->pAdapter->ulGlyphFillOffset;
  if (at > p->cjGlyphArea || bytes > p->cjGlyphArea - at) {
    vWaitEngineIdle(p);
    at = 0;
  }
  p->pAdapter->ulGlyphFillOffset = at + bytes;
  return at;
}

// The templates need C++ linkage inside the driver's C names.
extern "C++" {

// A w x h coverage image written at `at` in the glyph area as texels of type T, rows `pitch` texels apart
// (the padding zero): `texel` makes each from its coverage value.
template <typename T, typename MakeTexel>
void WriteTexels(PDEV* p, ULONG at, ULONG pitch, LONG w, LONG h, const BYTE* image, MakeTexel texel) {
  auto* texels = reinterpret_cast<T*>(static_cast<BYTE*>(p->pvGlyphArea) + at);
  for (LONG y = 0; y < h; ++y) {
    T* row = texels + static_cast<size_t>(y) * pitch;
    for (LONG x = 0; x < w; ++x) row[x] = texel(image[y * w + x]);
    std::memset(row + w, 0, (pitch - static_cast<ULONG>(w)) * sizeof(T));
  }
}

}  // extern "C++"

// Second generation: the alpha of coverage 0-15 by the text's colours.
constexpr BYTE AA_ALPHA_DARK[16] = {0, 15, 22, 30, 38, 47, 56, 66, 77, 88, 101, 115, 131, 151, 178, 255};
constexpr BYTE AA_ALPHA_LIGHT[16] = {0, 105, 125, 141, 155, 168, 180, 190, 200, 209, 218, 226, 234, 242, 249, 255};
constexpr BYTE AA_ALPHA_MID[16] = {0, 59, 73, 85, 96, 107, 117, 128, 138, 148, 159, 170, 182, 196, 213, 255};
constexpr ULONG kGen2TexelAlign = 16;
constexpr ULONG kGen2PrologueWords = 8;
constexpr ULONG kFormatArgb32 = 6;  // the 32-bit colour-plus-alpha texture

// The table for the call's colours; null for an opaque pair the engine does not draw.
const BYTE* AlphaTable(ULONG fore, ULONG back, bool transparent, ULONG white) {
  if (transparent) return fore == white ? AA_ALPHA_LIGHT : fore == 0 ? AA_ALPHA_DARK : AA_ALPHA_MID;
  if (back == 0 || fore == white) return AA_ALPHA_LIGHT;
  if (back == white || fore == 0) return AA_ALPHA_DARK;
  return nullptr;
}

}  // namespace

ULONG ulAAColour888(const PDEV* p, ULONG c) {
  if (p->cjPixel == 2) return (c & 0xF800) << 8 | (c & 0x7E0) << 5 | (c & 0x1F) << 3;
  return c & 0xFFFFFF;
}

BOOL bTextOutAA3D(PDEV* p, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                  ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ*) {
  if (!pDst || !pgp || !pstro) return FALSE;
  if (!cGlyphs) return TRUE;
  if (!bModule3DDraws(p, &MODULE3D_RECORD::pfnAATextOut)) return FALSE;  // no module context: the CPU draws
  if (pDst->cxPitch > kMaxTextureSide || pDst->cy >= kMaxTextureSide) return FALSE;
  if ((p->aflDriverOptions[0] & MPF0_DISABLE_D3D) || (pDst->flFlags & ALLOC_ROTATED)) return FALSE;
  if (!p->pvGlyphArea || !p->cjGlyphArea || !p->pAdapter || (p->cjPixel != 2 && p->cjPixel != 4)) return FALSE;
  const ULONG format = TextureFormat(p, pDst);
  if (format == 0xFFFFFFFF) return FALSE;

  const bool complex = pco && pco->iDComplexity == DC_COMPLEX;
  const RECTL bounds = rclAATextArea(pDst, pso, pco);
  if (bounds.left >= bounds.right) return TRUE;
  // Every clip rectangle (cut to the bounds) has its image within the image of the bounds: when that one
  // fits, all do, so a refusal comes before anything is drawn (the CPU renderer then draws the batch once).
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

  // The coverage image is composed in driver memory rather than in the scratch surface (whose size would
  // then bound it): the largest image, that of the clip's bounds, is allocated once for every rectangle.
  const ULONG imageBytes = static_cast<ULONG>(all.right - all.left) * static_cast<ULONG>(all.bottom - all.top);
  BYTE* image = static_cast<BYTE*>(pvAllocDriverMem(p, imageBytes, TAG_CACHE));
  if (!image) return FALSE;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  vWalkClip(complex ? pco : nullptr, &bounds, CD_ANY, nullptr, [&](const RECTL& clip0) {
    RECTL u;
    if (!CoverageUnder(pgp, pstro, cGlyphs, bounds, clip0, image, &u)) return;
    const LONG w = u.right - u.left, h = u.bottom - u.top;
    const ULONG pitch = TexturePitch(w);
    const ULONG at = TakeGlyphRing(p, pitch * static_cast<ULONG>(h) * 2);
    WriteTexels<USHORT>(p, at, pitch, w, h, image, Texel);
    const RECTL src{0, 0, w, h};
    q.ulSrcOffset = p->ulGlyphAreaOffset + at;
    q.rclSrc = RECTL{0, 0, static_cast<LONG>(pitch), h};
    q.cxTexture = pitch;
    q.cyTexture = static_cast<ULONG>(h);
    q.rclDst = u;
    q.prclClip = &u;
    q.prclSrcGlyphs = &src;
    q.prclDstGlyphs = &u;
    vCall3DAATextOut(p, &q);
  });
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  vFreeDriverMem(p, image, TAG_CACHE);
  return TRUE;
}

BOOL bTextOutAAGen2(PDEV* p, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                    ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ*) {
  if (!pDst || !pgp || !pstro) return FALSE;
  if (!cGlyphs) return TRUE;
  if (pDst->cxPitch > kMaxTextureSide || pDst->cy >= kMaxTextureSide) return FALSE;
  if ((p->flStatus & PDEV_TILED_DISPLAY) || (pDst->flFlags & ALLOC_ROTATED)) return FALSE;
  if (!p->pvGlyphArea || !p->cjGlyphArea || !p->pAdapter || (p->cjPixel != 2 && p->cjPixel != 4)) return FALSE;
  if (!p->ulAlphaRectWords || p->ulPacketLimit < p->ulAlphaRectWords || p->ulPacketLimit < kGen2PrologueWords)
    return FALSE;
  if (TextureFormat(p, pDst) == 0xFFFFFFFF) return FALSE;
  const ULONG colours = p->cjPixel == 4 ? 0xFFFFFF : 0xFFFF;
  const BYTE* alpha = AlphaTable(ulFore & colours, ulBack & colours, bTransparent, colours);
  if (!alpha) return FALSE;  // the CPU renderer draws other opaque pairs

  const RECTL bounds = rclAATextArea(pDst, pso, pco);
  if (bounds.left >= bounds.right) return TRUE;
  // As on the module's path: every clip rectangle's image lies inside the image of the bounds, so a
  // refusal comes before anything is drawn.
  RECTL all;
  if (!GlyphUnion(pgp, pstro, cGlyphs, bounds, &all)) return TRUE;
  if (!ImageFits(p, all, kGen2TexelAlign, 4)) return FALSE;

  const ULONG imageBytes = static_cast<ULONG>(all.right - all.left) * static_cast<ULONG>(all.bottom - all.top);
  BYTE* image = static_cast<BYTE*>(pvAllocDriverMem(p, imageBytes, TAG_CACHE));
  if (!image) return FALSE;
  const ULONG fore = ulAAColour888(p, ulFore & colours);
  // The CPU's blend, for a rectangle the engine cannot take.
  auto blendCpu = SlotAs<PFN_AA_BLEND_CPU>(p->aaText.BlendCpu);
  if (!p->pAATextContext || !blendCpu || !pDst->pvCpu) {
    vFreeDriverMem(p, image, TAG_CACHE);
    return FALSE;
  }
  BOOL first = TRUE;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  // The engine's scissor and viewport opened for the call.
  ULONG* q = pulReserveRing(p, kGen2PrologueWords);
  if (q) {
    *q++ = PacketHeader(0x1E, 2);
    *q++ = 0;
    *q++ = 0x08000800;
    q = Reg(q, 2492, 0x10000000);
    *q++ = RegisterHeader(1846, 2);
    *q++ = 0;
    *q++ = 0x07FF07FF;
    vCommitRing(p, q);
  }
  vWalkClip(pco && pco->iDComplexity == DC_COMPLEX ? pco : nullptr, &bounds, CD_ANY, nullptr,
            [&](const RECTL& clip0) {
    RECTL u;
    if (!CoverageUnder(pgp, pstro, cGlyphs, bounds, clip0, image, &u)) return;
    const LONG w = u.right - u.left, h = u.bottom - u.top;
    const ULONG pitch = TexturePitch(w, kGen2TexelAlign);
    const ULONG at = TakeGlyphRing(p, pitch * static_cast<ULONG>(h) * 4);
    WriteTexels<ULONG>(p, at, pitch, w, h, image,
                       [&](BYTE c) { return fore | static_cast<ULONG>(alpha[c & 15]) << 24; });
    // The texture as a surface of its own: 32-bit texels, `pitch` wide, at the glyph area's offset.
    ALLOC_RECORD tex{};
    tex.ulFormat = kFormatArgb32;
    tex.cjPixel = 4;
    tex.cx = tex.cxPitch = pitch;
    tex.cy = static_cast<ULONG>(h);
    tex.lPitch = pitch * 4;
    tex.ulPitchOffset = ulMakePitchOffset(pitch * 4, 0);
    const RECTL src{0, 0, w, h};
    if (vAlphaDrawText(p, &tex, pDst, &src, &u, first, p->ulGlyphAreaOffset + at)) {
      first = FALSE;
      return;
    }
    // The engine could not take it: this rectangle's text by the CPU, from the same coverage image.
    const ULONG* ramp = pGetAARamp(p, ulFore & colours, ulBack & colours);
    if (!ramp) return;
    vWaitEngineIdle(p);
    const LONG lDst = static_cast<LONG>(pDst->lPitch);
    blendCpu(ramp, pDst, image, bTransparent, ulFore & colours,
             static_cast<const BYTE*>(pDst->pvCpu) + u.top * lDst + u.left * static_cast<LONG>(p->cjPixel), lDst, &u);
  });
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  vEnd3DGen2(p);
  vTrackEngineWrite(p, pDst);
  vFreeDriverMem(p, image, TAG_CACHE);
  return TRUE;
}

namespace {

constexpr ULONG kBatchGlyphs = 1024;
constexpr ULONG kHalfScratch = 0x4000;  // source rectangles in the first half, destination in the second

// One call's batching of glyph rectangles of one page.
struct Gen1Batch {
  PDEV* p;
  CLIPOBJ* pco;
  AA_TEXT_REQUEST q;
  RECTL* src;  // the two halves of the glyph scratch
  RECTL* dst;
  ULONG c = 0;
  const AA_GLYPH_PAGE* page = nullptr;
  bool opaque;
  bool havePrevious = false;
  RECTL previous{};  // the destination rectangle of the previous batch's last glyph

  // Hands the request over for the clip: none, its bounds, or its rectangles four at a time.
  void send() {
    if (!pco || pco->iDComplexity == DC_TRIVIAL) {
      q.cClip = 0;
      q.prclClip = nullptr;
      vCall3DAATextOut(p, &q);
    } else if (pco->iDComplexity == DC_RECT) {
      q.cClip = 1;
      q.prclClip = &pco->rclBounds;
      vCall3DAATextOut(p, &q);
    } else {
      vWalkClipBatches(pco, nullptr, CD_ANY, nullptr, [&](RECTL* prcl, ULONG n) {
        for (ULONG i = 0; i < n; i += 4) {
          q.cClip = n - i < 4 ? n - i : 4;
          q.prclClip = &prcl[i];
          vCall3DAATextOut(p, &q);
        }
      });
    }
  }
  // Columns [l, r) of glyph i as a request of its own.
  void sendPart(ULONG i, LONG l, LONG r, bool opaqueFlag) {
    if (l >= r) return;
    RECTL ps = src[i], pd = dst[i];
    ps.left += l - pd.left;
    ps.right -= pd.right - r;
    pd.left = l;
    pd.right = r;
    const AA_TEXT_REQUEST keep = q;
    q.bOpaque = opaqueFlag ? 1 : 0;
    q.cGlyphs = 1;
    q.prclSrcGlyphs = &ps;
    q.prclDstGlyphs = &pd;
    q.rclSrc = ps;
    q.rclDst = pd;
    send();
    q = keep;
  }
  // Sends the open batch. An opaque batch whose first glyph reaches into the previous batch's last glyph
  // draws that overlap transparently, so the opaque background does not wipe the glyph drawn there: the
  // first glyph goes in parts of its own, the overlap's columns transparent, the rest opaque.
  void close() {
    if (!c) return;
    ULONG first = 0;
    const RECTL f = dst[0];
    if (opaque && havePrevious && bRectsMeet(previous, f)) {
      const LONG from = previous.left > f.left ? previous.left : f.left;
      const LONG to = previous.right < f.right ? previous.right : f.right;
      sendPart(0, from, to, false);
      sendPart(0, f.left, from, true);
      sendPart(0, to, f.right, true);
      first = 1;
    }
    if (c > first) {
      q.bOpaque = opaque ? 1 : 0;
      q.cGlyphs = c - first;
      q.prclSrcGlyphs = src + first;
      q.prclDstGlyphs = dst + first;
      q.rclSrc = src[first];
      q.rclDst = dst[first];
      send();
    }
    previous = dst[c - 1];
    havePrevious = true;
    c = 0;
    page = nullptr;
  }
};

}  // namespace

BOOL bTextOutAAGen1(PDEV* p, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                    ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ* pfo) {
  if (!pDst || !pgp || !pstro || !pfo) return FALSE;
  if (!cGlyphs) return TRUE;
  // Without the module nothing would draw the batches: the CPU renderer does.
  if (!bModule3DDraws(p, &MODULE3D_RECORD::pfnAATextOut)) return FALSE;
  if ((pDst->flFlags & ALLOC_ROTATED) || !p->pvGlyphScratch || !p->pGlyphBlocks || pfo->iUniq == 0) return FALSE;
  if (p->cjPixel != 2 && p->cjPixel != 4) return FALSE;
  const ULONG format = TextureFormat(p, pDst);
  if (format == 0xFFFFFFFF) return FALSE;
  // Every page is 256 texels wide and cjGlyphArea / 4096 rows high: the font's widest glyph and the
  // string's box must fit one.
  const ULONG pageRows = p->cjGlyphArea >> 12;
  const RECTL& box = pstro->rclBkGround;
  if (pfo->cxMax > 256 || box.bottom - box.top > static_cast<LONG>(pageRows)) return FALSE;
  AA_FONT_ENTRY* font = pFindAAFont(p, pfo);
  if (!font) return FALSE;

  const ULONG colours = p->cjPixel == 4 ? 0xFFFFFF : 0xFFFF;
  Gen1Batch b{p,
              pco,
              AA_TEXT_REQUEST{},
              static_cast<RECTL*>(p->pvGlyphScratch),
              reinterpret_cast<RECTL*>(static_cast<BYTE*>(p->pvGlyphScratch) + kHalfScratch),
              0,
              nullptr,
              !bTransparent && ulBack != 0xFFFFFFFF,
              false,
              RECTL{}};
  AA_TEXT_REQUEST& q = b.q;
  q.cjSize = AA_TEXT_REQUEST_SIZE;
  q.ulDstOffset = EngineOffset(p, pDst);
  q.ulDstTiled = (pDst->flFlags & kTiledFlag) ? 1 : 0;
  q.ulDstTileMode = 0;
  q.cxDstPitch = pDst->cxPitch;
  q.cyDst = pDst->cy;
  q.ulDstFormat = format;
  q.ulFore = ulAAColour888(p, ulFore & colours);
  q.ulBack = b.opaque ? ulAAColour888(p, ulBack & colours) : 0;
  q.ulVideoBase = ulModuleVideoBase(p);
  const ULONG stamp = (p->pulRegisters ? ulReadRegister(p, AA_GLYPH_STAMP_REGISTER * 4) : 0) + 1;
  const bool save = p->pvFloatSave && g_cjFloatSave;
  if (save) EngSaveFloatingPointState(p->pvFloatSave, g_cjFloatSave);
  for (ULONG i = 0; i < cGlyphs; ++i) {
    const GLYPHBITS* gb = pgp[i].pgdf ? pgp[i].pgdf->pgb : nullptr;
    RECTL at;
    if (!gb || !bAAGlyphRect(pgp, pstro, i, &at)) continue;
    AA_GLYPH_ENTRY* e = nullptr;
    if (!bFindAAGlyph(font, pgp[i].hg, &e)) {
      // A glyph to load may take a page back: the open batch goes first.
      b.close();
      if (!e || !vUploadAAGlyph(font, e, gb)) {
        // No place in the cache: this glyph only is blended by the processor.
        auto blend = SlotAs<PFN_AA_BLEND_GLYPH>(p->aaText.BlendGlyph);
        const ULONG* ramp = pGetAARamp(p, ulFore & colours, b.opaque ? ulBack & colours : colours);
        RECTL in{0, 0, gb->sizlBitmap.cx, gb->sizlBitmap.cy}, onSurface;
        const RECTL bounds = rclAATextArea(pDst, pso, pco);
        if (blend && ramp && pDst->pvCpu && bIntersectRect(&at, &bounds, &onSurface)) {
          in = RECTL{onSurface.left - at.left, onSurface.top - at.top, onSurface.right - at.left,
                     onSurface.bottom - at.top};
          vWaitEngineIdle(p);
          blend(ramp, pDst, at.left, at.top, gb, &in, bTransparent, ulFore & colours,
                static_cast<const BYTE*>(pDst->pvCpu), static_cast<LONG>(pDst->lPitch), POINTL{0, 0});
        }
        continue;
      }
    }
    RECTL d{at.left + static_cast<LONG>(e->left), at.top + static_cast<LONG>(e->top), 0, 0};
    d.right = d.left + static_cast<LONG>(e->cx);
    d.bottom = d.top + static_cast<LONG>(e->cy);
    RECTL s{static_cast<LONG>(e->x), static_cast<LONG>(e->y), static_cast<LONG>(e->x + e->cx),
            static_cast<LONG>(e->y + e->cy)};
    if (d.right <= 0 || d.bottom <= 0) continue;
    if (d.left < 0) s.left -= d.left, d.left = 0;
    if (d.top < 0) s.top -= d.top, d.top = 0;
    if (b.c && (e->pPage != b.page || b.c == kBatchGlyphs || bRectsMeet(d, b.dst[b.c - 1]))) b.close();
    if (!b.c) {
      b.page = e->pPage;
      q.ulSrcOffset = e->pPage->ulOffset;
      q.cxTexture = e->pPage->cx;
      q.cyTexture = e->pPage->cy;
      e->pPage->ulStamp = stamp;
    }
    b.src[b.c] = s;
    b.dst[b.c] = d;
    ++b.c;
  }
  b.close();
  if (save) EngRestoreFloatingPointState(p->pvFloatSave);
  if (ULONG* r = pulReserveRing(p, 2)) {
    *r++ = RegisterHeader(AA_GLYPH_STAMP_REGISTER, 1);
    *r++ = stamp;
    vCommitRing(p, r);
  }
  return TRUE;
}

TQ_END_NAMES

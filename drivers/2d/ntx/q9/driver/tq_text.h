// Text: the monochrome glyph cache and DrvTextOut with its installer, and the 16-level (anti-aliased)
// renderers with their ramp cache, blend writers and read-back.
#pragma once

#include "tq_linkage.h"

#include "tq_blt.h"

TQ_BEGIN_NAMES

// ---- text ----
struct GLYPH_CACHE;
struct GLYPH_ENTRY;
GLYPH_CACHE* pAllocGlyphCache(PDEV* ppdev);
void vFreeGlyphCache(GLYPH_CACHE* pCache);
GLYPH_ENTRY* pFindMonoGlyph(GLYPH_CACHE* pCache, HGLYPH hg);
GLYPH_ENTRY* pCacheMonoGlyph(PDEV* ppdev, GLYPH_CACHE* pCache, const GLYPHPOS* pgp);
BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra, RECTL* prclOpaque,
                BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg, MIX mix);
void DrvDestroyFont(FONTOBJ* pfo);
BOOL bInitTextFuncs(PDEV* ppdev);

// ---- anti-aliased text ----
extern const ULONG AA_WEIGHT_UP[16];
extern const ULONG AA_WEIGHT_DOWN[16];
struct AA_RAMP_ENTRY {
  ULONG ulFore;
  ULONG ulBack;
  ULONG aulRamp[16];  // [0] the background, [15] the foreground
};
static_assert(sizeof(AA_RAMP_ENTRY) == 72);
struct AA_TEXT_CONTEXT {
  PDEV* ppdev;
  ULONG iLast;   // the entry found last
  ULONG iNext;   // the entry replaced next (round robin)
  ULONG cValid;  // entries in use
  AA_RAMP_ENTRY a[32];
};
using PFN_AA_RAMP = void (*)(ULONG ulBack, ULONG ulFore, ULONG* pulRamp);
// One glyph onto the surface: prcl the glyph's pixels to draw (glyph coordinates), (x, y) the glyph's
// top-left on the surface; the destination pixels are read from pjRead (pixel ptlRead at its start).
using PFN_AA_BLEND_GLYPH = void (*)(const ULONG* pulRamp, ALLOC_RECORD* pDst, LONG x, LONG y, const GLYPHBITS* pgb,
                                    const RECTL* prcl, BOOL bTransparent, ULONG ulFore, const BYTE* pjRead,
                                    LONG lReadPitch, POINTL ptlRead);
// A coverage image (one byte a pixel, pitch = the rectangle's width) onto prcl; pjRead holds the
// destination pixels of prcl's top-left on.
using PFN_AA_BLEND_CPU = void (*)(const ULONG* pulRamp, ALLOC_RECORD* pDst, const BYTE* pjCoverage, BOOL bTransparent,
                                  ULONG ulFore, const BYTE* pjRead, LONG lReadPitch, const RECTL* prcl);
using PFN_AA_TEXT_OUT = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro,
                                 ULONG cGlyphs, ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso,
                                 FONTOBJ* pfo);
void vAARamp32(ULONG ulBack, ULONG ulFore, ULONG* pulRamp);
void vAARamp16(ULONG ulBack, ULONG ulFore, ULONG* pulRamp);
const ULONG* pGetAARamp(PDEV* ppdev, ULONG ulFore, ULONG ulBack);
BOOL bInstallAATextFuncs(PDEV* ppdev, DEVINFO* pdi);
void vFreeAATextContext(PDEV* ppdev);
// Where a clip rectangle's blend reads the destination and puts its coverage image. pjRead holds pixel
// ptlRead of the destination at its start; pjCoverage is a place in the scratch surface or NULL (the
// caller allocates one); bWaitDue: an idle wait is owed before the CPU touches the destination.
struct AA_READ_BACK {
  const BYTE* pjRead;
  LONG lReadPitch;
  POINTL ptlRead;
  BYTE* pjCoverage;
  BOOL bWaitDue;
};
// Transparent text on video memory: the destination rectangle (screen coordinates) copied by the engine
// into the scratch surface, the coverage image behind the copy. TRUE when the copy was made.
BOOL bReadBackForAAText(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prcl, ULONG cjCoverage, BOOL bTransparent,
                        AA_READ_BACK* pReadBack);
BOOL bTextOutAACpu(PDEV* ppdev, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                   ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ* pfo);
// Through the 3D module: per clip rectangle the glyphs composed into one coverage texture in the glyph area,
// handed over as one AA_TEXT_REQUEST. FALSE (nothing drawn) where it cannot: the CPU renderer then draws.
BOOL bTextOutAA3D(PDEV* ppdev, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                  ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ* pfo);
// Straight from the anti-aliased glyph cache through the 3D module (first-generation boards and boards of
// no generation): FALSE (nothing drawn) without the module, the cache, or a page that fits the font.
// Second generation: the coverage image of each clip rectangle as 32-bit colour-plus-alpha texels in the
// glyph area, blended onto the target by the engine's textured text blend.
BOOL bTextOutAAGen2(PDEV* ppdev, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                    ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ* pfo);
BOOL bTextOutAAGen1(PDEV* ppdev, ALLOC_RECORD* pDst, GLYPHPOS* pgp, CLIPOBJ* pco, STROBJ* pstro, ULONG cGlyphs,
                    ULONG ulBack, ULONG ulFore, BOOL bTransparent, SURFOBJ* pso, FONTOBJ* pfo);
// Where a call's 16-level text may land: the surface drawn on (its upright size when stored turned; a device
// bitmap may be larger than the screen) for a trivial clip, else the clip's bounds held to it. Empty
// ({0, 0, 0, 0}) when nothing of the surface is left. Every renderer clips to it.
RECTL rclAATextArea(const ALLOC_RECORD* pDst, SURFOBJ* pso, CLIPOBJ* pco);
// Glyph i's rectangle on the surface (the first glyph's position stepped by ulCharInc when set); FALSE for
// an empty glyph.
BOOL bAAGlyphRect(const GLYPHPOS* pgp, const STROBJ* pstro, ULONG i, RECTL* prcl);
// The glyph writer for a screen turned ulTurn quarters (0: upright): (x, y) is the glyph's box as the
// screen stores it, prcl the part to write in the box's own coordinates.
PFN_AA_BLEND_GLYPH pfnAABlendGlyph(ULONG cjPixel, ULONG ulTurn);
// The turn the PDEV's glyph writer slot follows: none under shadow rotation, else the effective rotation.
ULONG ulAABlendTurn(const PDEV* ppdev);
// vOrCoverage on a screen turned ulTurn quarters (1-3): prclBox is the glyph's box turned, the image's
// rectangle is on the screen.
void vOrCoverageRotated(BYTE* pjImage, const RECTL* prclImage, const GLYPHBITS* pgb, const RECTL* prclBox,
                        ULONG ulTurn);
// ORs the coverage of the glyph at prclGlyph into a one-byte-a-pixel image of prclImage (pitch its width).
void vOrCoverage(BYTE* pjImage, const RECTL* prclImage, const GLYPHBITS* pgb, const RECTL* prclGlyph);
// 8-8-8 of a pixel at the PDEV's depth (5-6-5 fields to their top bits).
ULONG ulAAColour888(const PDEV* ppdev, ULONG ulColour);

TQ_END_NAMES

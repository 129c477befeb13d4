// The second set of drawing calls: stretched copies through the 3D engine, colour-keyed copies through
// the 2D engine and the small-circle outline. Their slots live in DRAW_FUNCS; the typed forms of those
// slots and the routines the installers put there are declared here.
#pragma once

#include "tq_linkage.h"

#include "outside_calls.h"
#include "tq_draw.h"

TQ_BEGIN_NAMES

// The call comes from DrvBitBlt: a stretch it cannot accelerate answers FALSE instead of drawing.
constexpr ULONG PDEV_FROM_BITBLT = 0x10;

// Engine generations in capability word 4.
constexpr ULONG CAP4_GEN1 = 0x800000;
constexpr ULONG CAP4_GEN2 = 0x1000000;
constexpr ULONG CAP4_MODULE_3D = 0x8;

// ---- stretched copies ----
// A clip list handed to a draw slot.
struct CLIP_LIST {
  ULONG c;
  const RECTL* prcl;
};
using PFN_STRETCH_SETUP = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, PVOID pvState);
using PFN_STRETCH_DRAW = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc,
                                  const RECTL* prclDst, ULONG cCapacity, const CLIP_LIST* pClip, PVOID pvState);
using PFN_END = void (*)(PDEV* ppdev);

BOOL bInitStretchFuncs(PDEV* ppdev);
BOOL bStretchSetupGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, PVOID pvState);
BOOL bStretchSetupGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, PVOID pvState);
BOOL bStretchDrawGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                      ULONG cCapacity, const CLIP_LIST* pClip, PVOID pvState);
BOOL bStretchDrawGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                      ULONG cCapacity, const CLIP_LIST* pClip, PVOID pvState);
void vEnd3DGen1(PDEV* ppdev);
void vStretchEndGen2(PDEV* ppdev);
// The 3D module's stretch slots: pvState is the caller's GDI3D_STRETCH_REQUEST.
BOOL bStretchSetup3D(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, PVOID pvState);
BOOL bStretchDraw3D(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    ULONG cCapacity, const CLIP_LIST* pClip, PVOID pvState);
BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode);

// ---- alpha blending ----
BOOL bInitAlphaFuncs(PDEV* ppdev);
// The 3D module's blend: the request filled from both surfaces, then handed over per clip batch.
BOOL bAlphaSetup3D(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const BLENDFUNCTION* pBlend,
                   AA_ALPHA_REQUEST* pRequest);
void vAlphaDraw3D(PDEV* ppdev, AA_ALPHA_REQUEST* pRequest, const RECTL* prclSrc, const RECTL* prclDst,
                  const CLIP_LIST* pClip);
BOOL bAlphaSetupGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, ULONG ulAlpha, ULONG ulOffset, ULONG ulMode);
// ulMode 0 constant alpha, 1 per-pixel alpha, 2 text texture; ulOffset is added to the source offset.
BOOL bAlphaSetupGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, ULONG ulAlpha, ULONG ulOffset, ULONG ulMode);
void vAlphaDrawGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    ULONG cWords, const CLIP_LIST* pClip, BOOL bPerPixel);
void vAlphaDrawGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    ULONG cWords, const CLIP_LIST* pClip, BOOL bPerPixel);
// One text texture of the second generation onto prclDst. The call's first texture sets the engine up
// (text mode, constant alpha 255); later ones reload only the destination, the texture and its size.
// FALSE: nothing was drawn (the set-up refused or the ring gave no room).
BOOL vAlphaDrawText(PDEV* ppdev, ALLOC_RECORD* pTex, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    BOOL bFirst, ULONG ulTexOffset);
void vEnd3DGen2(PDEV* ppdev);
BOOL bAlphaBlendCpu(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                    BLENDOBJ* pBlendObj);
BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                   BLENDOBJ* pBlendObj);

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

// ---- paths and paint ----
constexpr ULONG TAG_EDGES = 13;
// ROP3 of an R2 mix code (0-16).
extern const BYTE MIX_TO_ROP3[17];
BOOL DrvFillPath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix,
                 FLONG flOptions);
BOOL DrvPaint(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, POINTL* pptlBrushOrg, MIX mix);

// ---- gradients ----
constexpr ULONG OPT2_NO_HW_TRIANGLES = 0x20;
struct GRADIENT_VERTEX {
  ULONG x, y;  // floats
  ULONG ulColour;
};
struct GRADIENT_VERTICES {
  GRADIENT_VERTEX v1, v2, v3;
};
static_assert(sizeof(GRADIENT_VERTICES) == 36);
using PFN_GRADIENT_SETUP = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pDst, const TRIVERTEX* ptvTL, const TRIVERTEX* ptvBR,
                                    GRADIENT_VERTICES* pv, ULONG ulMode);
using PFN_GRADIENT_DRAW = void (*)(PDEV* ppdev, ALLOC_RECORD* pDst, const GRADIENT_VERTICES* pv, ULONG cWords,
                                   const CLIP_LIST* pClip, ULONG ulMode, ULONG ulEdgeLine);
BOOL bInitGradientFuncs(PDEV* ppdev);
// A shaded rectangle of a turned surface (upright size cx x cy, stored by rotation ulTurn 1..3) moved into
// the screen's orientation: the corners by the rectangle transform, the colours kept on their logical
// sides, the mode turned with the screen (a quarter turn makes across down). FALSE when nothing is left.
BOOL bTurnGradientRect(void (*pfnToScreen)(LONG cx, LONG cy, RECTL* prcl), ULONG ulTurn, LONG cx, LONG cy,
                       TRIVERTEX* ptvTL, TRIVERTEX* ptvBR, ULONG* pulMode);
BOOL bGradientSetupGen1(PDEV* ppdev, ALLOC_RECORD* pDst, const TRIVERTEX* ptvTL, const TRIVERTEX* ptvBR,
                        GRADIENT_VERTICES* pv, ULONG ulMode);
BOOL bGradientSetupGen2(PDEV* ppdev, ALLOC_RECORD* pDst, const TRIVERTEX* ptvTL, const TRIVERTEX* ptvBR,
                        GRADIENT_VERTICES* pv, ULONG ulMode);
void bGradientDrawGen1(PDEV* ppdev, ALLOC_RECORD* pDst, const GRADIENT_VERTICES* pv, ULONG cWords,
                       const CLIP_LIST* pClip, ULONG ulMode, ULONG ulEdgeLine);
void bGradientDrawGen2(PDEV* ppdev, ALLOC_RECORD* pDst, const GRADIENT_VERTICES* pv, ULONG cWords,
                       const CLIP_LIST* pClip, ULONG ulMode, ULONG ulEdgeLine);
void vGradientEndGen1(PDEV* ppdev);
// The 3D module's gradient: the set-up keeps the vertices (two corners, top-left first, or three) in
// pKept and fills the request; the draw hands it one clip batch.
BOOL bGradientSetup3D(PDEV* ppdev, ALLOC_RECORD* pDst, const TRIVERTEX* pVertices, ULONG ulMode, TRIVERTEX* pKept,
                      AA_GRADIENT_REQUEST* pRequest);
void bGradientDraw3D(PDEV* ppdev, AA_GRADIENT_REQUEST* pRequest, const CLIP_LIST* pClip);
// The opaque rectangle of text on a surface the 2D engine cannot fill: a one-colour gradient. FALSE: the
// caller falls back.
BOOL bOpaqueRectByGradient(PDEV* ppdev, SURFOBJ* pso, CLIPOBJ* pco, const RECTL* prcl, ULONG ulColor);
BOOL DrvGradientFill(SURFOBJ* psoDest, CLIPOBJ* pco, XLATEOBJ* pxlo, TRIVERTEX* pVertex, ULONG nVertex, PVOID pMesh,
                     ULONG nMesh, RECTL* prclExtents, POINTL* pptlDitherOrg, ULONG ulMode);

// ---- lines ----
// A point writer's state: the packet cursor, the point words still free, those written, the last point.
struct LINE_WRITER {
  ULONG* pulCursor;
  ULONG cLeft;
  ULONG cWritten;
  LONG xPrev;
  LONG yPrev;
  BOOL bHavePrev;
  // The rotated writers: the upright-to-screen point transform, the surface's upright size and its
  // rotation (1..3). The points kept above are the screen's.
  void (*pfnToScreen)(LONG cx, LONG cy, const POINTL* pptlIn, POINTL* pptlOut);
  LONG cxTurn, cyTurn;
  ULONG ulTurn;
};
using PFN_LINE_SEGMENT = BOOL (*)(LINE_WRITER* pw, LONG x1, LONG y1, LONG x2, LONG y2);
using PFN_STROKE_SEGMENT = BOOL (*)(LINE_WRITER* pw, const POINTFIX* pptfx, ULONG c);
using PFN_LINE_TO = BOOL (*)(LONG x1, LONG y1, LONG x2, LONG y2, PDEV* ppdev, ALLOC_RECORD* pDst,
                             const RECTL* prclClip, ULONG rop3, ULONG ulColor);
using PFN_STROKE_PATH = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pDst, PATHOBJ* ppo, const RECTL* prclClip, ULONG rop3,
                                 ULONG ulColor);
BOOL bLineToSegmentV1(LINE_WRITER* pw, LONG x1, LONG y1, LONG x2, LONG y2);
BOOL bLineToSegmentV2(LINE_WRITER* pw, LONG x1, LONG y1, LONG x2, LONG y2);
BOOL bStrokeSegmentV1(LINE_WRITER* pw, const POINTFIX* pptfx, ULONG c);
BOOL bStrokeSegmentV2(LINE_WRITER* pw, const POINTFIX* pptfx, ULONG c);
// The same on a turned screen: every point turned into the screen's orientation. A segment whose pixels the
// engine would round differently once turned (a half step of the minor coordinate on an axis the rotation
// reverses) is refused, so the upright picture is drawn through the temporaries instead.
BOOL bLineToSegmentRotatedV1(LINE_WRITER* pw, LONG x1, LONG y1, LONG x2, LONG y2);
BOOL bLineToSegmentRotatedV2(LINE_WRITER* pw, LONG x1, LONG y1, LONG x2, LONG y2);
BOOL bStrokeSegmentRotatedV1(LINE_WRITER* pw, const POINTFIX* pptfx, ULONG c);
BOOL bStrokeSegmentRotatedV2(LINE_WRITER* pw, const POINTFIX* pptfx, ULONG c);
BOOL bLineToEngine(LONG x1, LONG y1, LONG x2, LONG y2, PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip,
                   ULONG rop3, ULONG ulColor);
BOOL bLineToNone(LONG x1, LONG y1, LONG x2, LONG y2, PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip,
                 ULONG rop3, ULONG ulColor);
BOOL bStrokePathEngine(PDEV* ppdev, ALLOC_RECORD* pDst, PATHOBJ* ppo, const RECTL* prclClip, ULONG rop3, ULONG ulColor);
BOOL bStrokePathNone(PDEV* ppdev, ALLOC_RECORD* pDst, PATHOBJ* ppo, const RECTL* prclClip, ULONG rop3, ULONG ulColor);
// ulFlags 1: the slots of an enabled device; 2: only the refusing routines (device disabled).
BOOL bInitStrokeFuncs(PDEV* ppdev, ULONG ulFlags);
BOOL bInitLineToFuncs(PDEV* ppdev, ULONG ulFlags);
BOOL bInitLineFuncs(PDEV* ppdev, ULONG ulFlags);
// The enabled device's slots (flag 1) as steps of the feature installers; FALSE for a null PDEV.
BOOL bInitLineToFuncsStep(PDEV* ppdev);
BOOL bInitStrokeFuncsStep(PDEV* ppdev);
BOOL DrvLineTo(SURFOBJ* pso, CLIPOBJ* pco, BRUSHOBJ* pbo, LONG x1, LONG y1, LONG x2, LONG y2, RECTL* prclBounds,
               MIX mix);
BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, XFORMOBJ* pxo, BRUSHOBJ* pbo, POINTL* pptlBrushOrg,
                   LINEATTRS* plineattrs, MIX mix);

// ---- colour-keyed copies ----
using PFN_TRANSPARENT = BOOL (*)(PDEV* ppdev, const RECTL* prclDst, const RECTL* prclSrc, XLATEOBJ* pxlo);
BOOL bInitTransparentFuncs(PDEV* ppdev);
void vTransparentBltRects(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc,
                          const RECTL* prclDst, ULONG iTransColor, ULONG cCapacity, const CLIP_LIST* pClip);
BOOL DrvTransparentBlt(SURFOBJ* psoDst, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDst, RECTL* prclSrc,
                       ULONG iTransColor, ULONG ulReserved);

// ---- small circles ----
using PFN_SHORT_PATH = BOOL (*)(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds,
                                ULONG rop3, ULONG n, ULONG ulColor);
BOOL bStrokeShortPath(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds, ULONG rop3,
                      ULONG n, ULONG ulColor);
BOOL bStrokeShortPathNone(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds, ULONG rop3,
                          ULONG n, ULONG ulColor);
// The outline bitmap of diameter n (1..10): n rows of two bytes, (n + 1) / 2 dwords; null otherwise.
const ULONG* pulCircleBitmap(ULONG n);

TQ_END_NAMES

template <class F>
inline PFN_DRAW DrawSlot(F f) {
  return reinterpret_cast<PFN_DRAW>(f);
}
template <class F>
inline F SlotAs(PFN_DRAW p) {
  return reinterpret_cast<F>(p);
}

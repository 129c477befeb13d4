// The drawing calls besides blits and text: stretched copies and alpha blends through the 3D engine, path
// fills and paints, shaded rectangles, lines and paths, colour-keyed copies and the small-circle outline.
// Their slots live in DRAW_FUNCS; the typed forms of those slots, the routines the installers put there and
// the entry points are declared here.
#pragma once

#include "tq_linkage.h"

#include "outside_calls.h"
#include "tq_blt.h"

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

// The second set of drawing calls: stretched copies through the 3D engine, colour-keyed copies through
// the 2D engine and the small-circle outline. Their slots live in DRAW_FUNCS; the typed forms of those
// slots and the routines the installers put there are declared here.
#pragma once

#include "tq_draw.h"

extern "C" {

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
BOOL DrvStretchBlt(SURFOBJ* psoDest, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
                   COLORADJUSTMENT* pca, POINTL* pptlHTOrg, RECTL* prclDest, RECTL* prclSrc, POINTL* pptlMask,
                   ULONG iMode);

// ---- alpha blending ----
BOOL bInitAlphaFuncs(PDEV* ppdev);
BOOL bAlphaSetupGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, ULONG ulAlpha, ULONG ulOffset, ULONG ulMode);
// ulMode 0 constant alpha, 1 per-pixel alpha, 2 text texture; ulOffset is added to the source offset.
BOOL bAlphaSetupGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, ULONG ulAlpha, ULONG ulOffset, ULONG ulMode);
void vAlphaDrawGen1(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    ULONG cWords, const CLIP_LIST* pClip, BOOL bPerPixel);
void vAlphaDrawGen2(PDEV* ppdev, ALLOC_RECORD* pSrc, ALLOC_RECORD* pDst, const RECTL* prclSrc, const RECTL* prclDst,
                    ULONG cWords, const CLIP_LIST* pClip, BOOL bPerPixel);
void vEnd3DGen2(PDEV* ppdev);
BOOL bAlphaBlendCpu(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                    BLENDOBJ* pBlendObj);
BOOL DrvAlphaBlend(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo, RECTL* prclDest, RECTL* prclSrc,
                   BLENDOBJ* pBlendObj);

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
BOOL bInitStrokeFuncs(PDEV* ppdev);
BOOL bStrokeShortPath(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds, ULONG rop3,
                      ULONG n, ULONG ulColor);
BOOL bStrokeShortPathNone(PDEV* ppdev, ALLOC_RECORD* pDst, const RECTL* prclClip, const RECTL* prclBounds, ULONG rop3,
                          ULONG n, ULONG ulColor);
// The outline bitmap of diameter n (1..10): n rows of two bytes, (n + 1) / 2 dwords; null otherwise.
const ULONG* pulCircleBitmap(ULONG n);

}  // extern "C"

template <class F>
inline PFN_DRAW DrawSlot(F f) {
  return reinterpret_cast<PFN_DRAW>(f);
}
template <class F>
inline F SlotAs(PFN_DRAW p) {
  return reinterpret_cast<F>(p);
}

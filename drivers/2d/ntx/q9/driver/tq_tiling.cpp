// Display start and tiling of the displayed surfaces: the start-address computation for linear and
// tiled layouts, the tiled pitch, the mode-size test, the tiling check, tiled-display mode and the
// register write that tells the engine a glyph target's tiling.
#include "tq_driver.h"

extern "C" {

constexpr ULONG TILED_PITCH_MAX = 16320;  // the largest pitch the pitch-offset word can carry (0xFF << 6)

ULONG ulTiledPitch(ULONG ulPitch) {
  // The rounded pitch must still fit the pitch-offset word; 16,320 rounds to 16,384, which does not.
  if (ulPitch > TILED_PITCH_MAX) return 0;
  ULONG t = (ulPitch + 255) & ~255u;
  return t > TILED_PITCH_MAX ? 0 : t;
}

BOOL bModeExceeds(const RECTL* r, LONG W, LONG H) {
  return (r->right >= W && r->bottom > H) || (r->right > W && r->bottom >= H);
}

BOOL bTilingPossible(PDEV* ppdev, ULONG ulPitch, ULONG) {
  return MmService<PFN_CMM_TEST_SURFACE_REGISTERS>(CMMQS_ID_CMM_TEST_SURFACE_REGISTERS)(pMmDevice(ppdev)) &&
         ulPitch >= 16;
}

void vComputeDisplayStart(PDEV* ppdev, ULONG base, ULONG* pulStart, ULONG* pulControl, ULONG* pulPosition, ULONG c) {
  const bool posreg = ulCap(ppdev, 3) & 0x8000;
  ULONG position = 0;
  ULONG control = ulReadRegister(ppdev, c ? 0x328 : 0x228);
  if (posreg) position = ulReadRegister(ppdev, c ? 0x358 : 0x350);
  control &= ~0xFu;
  const ULONG x = static_cast<ULONG>(ppdev->arclVisible[c].left);
  const ULONG y = static_cast<ULONG>(ppdev->arclVisible[c].top);
  if (ppdev->flStatus & PDEV_TILING) control |= y % 16;
  if (posreg && (control & 0x200)) {
    *pulPosition = (position & 0xF000F000) | (y & 0xFFF) << 16 | (x & 0xFFF);
    *pulControl = control;
    *pulStart = base;
    return;
  }
  const ULONG cj = ppdev->cjPixel ? ppdev->cjPixel : 1;
  const ULONG e = 256 / cj;
  ULONG offset;
  if (ppdev->flStatus & PDEV_TILING)
    offset = (ppdev->cxPrimaryPitch * (y / 8) * 8 + x % e) * cj + ((x / e) * 8 + y % 8) * 256;
  else
    offset = (ppdev->cxPrimaryPitch * y + x) * cj;
  *pulStart = base + offset;
  *pulControl = control;
  *pulPosition = position;
}

ULONG ulCheckTiling(PDEV* ppdev, ULONG wanted, ULONG* pulReason) {
  if (wanted == 0) return 0;
  if (ppdev->aflDriverOptions[0] & MPF0_DISABLE_TILING) return 1;
  if (!(ulQueueFlags(ppdev) & QS_FLAG_RUNNING)) return 2;
  if (ulCap(ppdev, 3) & 0x10000) {
    if ((wanted & PDEV_TILING_2) && ppdev->cjPixel == 1) return 3;
  } else if ((wanted & PDEV_TILING_2) || (ppdev->cjPixel != 2 && ppdev->cjPixel != 4)) {
    return 3;
  }
  ULONG reason = 0;
  // Controller configuration flags would refuse tiling on some boards; a refused query means no flags.
  if (ulCap(ppdev, 4) & ((1u << 23) | (1u << 24))) reason = 2;
  if (ulCap(ppdev, 3) & 0x10000) {
    RECTL mode{ppdev->xOrigin, ppdev->yOrigin, static_cast<LONG>(ppdev->cxMode), static_cast<LONG>(ppdev->cyMode)};
    const bool big = ulCap(ppdev, 5) & 0x1000;
    reason = 34;
    if (bModeExceeds(&mode, 1600, 1200) && big) reason = 2;
    const bool both = (ppdev->ulNewControllerMask & 3) == 3 ||
                      (ppdev->pAdapter && (ppdev->pAdapter->ulFlags & MP_SHARED_BOTH_VIEWS_SET));
    if (both && bModeExceeds(&mode, 1280, 1024) && big) reason = 2;
  }
  if (pulReason) *pulReason = reason;
  return 0;
}

void vEmitSurfaceTiling(PDEV* ppdev, const ALLOC_RECORD* a) {
  ULONG value = 0;
  if (a->flFlags & ALLOC_TILED_1) value += 1;
  if (a->flFlags & ALLOC_TILED_2) value += 2;
  if (a->flFlags & ALLOC_TILED_2B) value += 4;
  vEmitRegister(ppdev, 1472, value);
}

void vLeaveTiledMode(PDEV* ppdev) {
  if (!(ppdev->flStatus & PDEV_TILED_DISPLAY)) return;
  ULONG off = 0;
  bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_CLOCK_GATING, &off, sizeof off, nullptr, 0);
  ppdev->flStatus &= ~(PDEV_TILED_DISPLAY | PDEV_TILED_PARTIAL);
  if (ppdev->pPrimary) ppdev->pPrimary->flFlags &= ~0x100u;
}

}  // extern "C"

// Display start and tiling of the displayed surfaces: the start-address computation for linear and
// tiled layouts, the tiled pitch, the mode-size test, the tiling check, tiled-display mode and the
// register write that tells the engine a glyph target's tiling.
#include <cstring>

#include "tq_driver.h"
#include "tq_events.h"

// Works out where each display controller starts scanning and moves the displayed surfaces between
// linear and tiled layouts. vSetPrimaryTiling is the hub: it asks ulCheckTiling whether tiling is
// allowed, has bSetSurfaceTiling arrange each surface with the memory manager, waits for the
// engine, then has vSetStartAddressTiled reprogram the controllers. The layout is recorded twice,
// as tiling bits in ppdev->flStatus and as ALLOC_TILED flags on each surface, and both must change
// together. bEnterTiledMode and vLeaveTiledMode bracket a period of tiled display, saving the
// earlier layout and restoring it.
TQ_BEGIN_NAMES

constexpr ULONG TILED_PITCH_MAX = 16320;  // the largest pitch the pitch-offset word can carry (0xFF << 6)

// Returns 0 when no tiled pitch exists, so a caller must test the result before using it.
ULONG ulTiledPitch(ULONG ulPitch) {
  // The rounded pitch must still fit the pitch-offset word; 16,320 rounds to 16,384, which does not.
  if (ulPitch > TILED_PITCH_MAX) return 0;
  // Rounds up to a multiple of 256: 5000 becomes 5120. Inputs above 16,128 would round to 16,384
  // and give 0.
  ULONG t = (ulPitch + 255) & ~255u;
  return t > TILED_PITCH_MAX ? 0 : t;
}

// One side must be strictly larger while the other at least reaches its limit. Against 1600 by
// 1200, a 1920 by 1200 mode exceeds, but 1600 by 1200 and 1920 by 1080 do not. Only right and
// bottom are read.
BOOL bModeExceeds(const RECTL* r, LONG W, LONG H) {
  return (r->right >= W && r->bottom > H) || (r->right > W && r->bottom >= H);
}

BOOL bTilingPossible(PDEV* ppdev, ULONG ulPitch, ULONG) {
  return MmService<PFN_CMM_TEST_SURFACE_REGISTERS>(CMMQS_ID_CMM_TEST_SURFACE_REGISTERS)(pMmDevice(ppdev)) &&
         ulPitch >= 16;
}

// Only reads registers and fills the three outputs; the caller does the writing. The tiling used
// is the one in ppdev->flStatus, so a caller preparing another layout must put its bits there
// first.
void vComputeDisplayStart(PDEV* ppdev, ULONG base, ULONG* pulStart, ULONG* pulControl, ULONG* pulPosition, ULONG c) {
  const bool posreg = ulCap(ppdev, 3) & 0x8000;
  ULONG position = 0;
  ULONG control = ulReadRegister(ppdev, c ? 0x328 : 0x228);
  if (posreg) position = ulReadRegister(ppdev, c ? 0x358 : 0x350);
  control &= ~0xFu;
  const ULONG x = static_cast<ULONG>(ppdev->arclVisible[c].left);
  const ULONG y = static_cast<ULONG>(ppdev->arclVisible[c].top);
  // The start follows how the shown surface is laid out: the tiling in force is the displayed surfaces',
  // but the rotation shadow stays linear whatever the upright primary's.
  const ALLOC_RECORD* shown = pShownSurface(ppdev);
  const bool tiled = (ppdev->flStatus & PDEV_TILING) && !(shown && shown == ppdev->pShadowSurf);
  // The low four bits, cleared above, carry the line within a group of 16 when tiled; linear
  // surfaces leave them 0.
  if (tiled) control |= y % 16;
  // Here the position register does the panning, so the start stays at the surface's base. x goes
  // in the low half and y in the high half, 12 bits each, and the other bits of the register are
  // kept.
  if (posreg && (control & 0x200)) {
    *pulPosition = (position & 0xF000F000) | (y & 0xFFF) << 16 | (x & 0xFFF);
    *pulControl = control;
    *pulStart = base;
    return;
  }
  const ULONG cj = ppdev->cjPixel ? ppdev->cjPixel : 1;
  // Pixels in one 256-byte tile row: 64 at four bytes a pixel, 128 at two.
  const ULONG e = 256 / cj;
  ULONG offset;
  // A tile is 256 bytes by 8 lines, 2048 bytes in all. With 4-byte pixels, a pitch of 1024 pixels,
  // x = 70 and y = 10: one row of tiles is 32,768 bytes, one tile across adds 2048, two lines down
  // add 512 and six pixels add 24, giving 35,352.
  if (tiled)
    offset = (ppdev->cxPrimaryPitch * (y / 8) * 8 + x % e) * cj + ((x / e) * 8 + y % 8) * 256;
  else
    offset = (ppdev->cxPrimaryPitch * y + x) * cj;
  *pulStart = base + offset;
  *pulControl = control;
  *pulPosition = position;
}

// Returns 0 when the wanted tiling may be used and a nonzero code when it is refused. *pulReason
// is written only on acceptance of a nonzero request, so callers should initialise it themselves.
ULONG ulCheckTiling(PDEV* ppdev, ULONG wanted, ULONG* pulReason) {
  if (wanted == 0) return 0;
  if (ppdev->aflDriverOptions[0] & MPF0_DISABLE_TILING) return 1;
  if (!(ulQueueFlags(ppdev) & QS_FLAG_RUNNING)) return 2;
  // With this capability only the second tiling at one byte a pixel is refused. Without it the
  // second tiling is refused outright, and the first needs two or four bytes a pixel.
  if (ulCap(ppdev, 3) & 0x10000) {
    if ((wanted & PDEV_TILING_2) && ppdev->cjPixel == 1) return 3;
  } else if ((wanted & PDEV_TILING_2) || (ppdev->cjPixel != 2 && ppdev->cjPixel != 4)) {
    return 3;
  }
  ULONG reason = 0;
  // On the engine generations a controller whose configuration flags say so (interlaced or special
  // timing, bits 0 and 1) cannot show a tiled surface. A refused query means no flags.
  if (ulCap(ppdev, 4) & ((1u << 23) | (1u << 24))) {
    for (ULONG c = 0; c < 2; ++c) {
      if (!(ppdev->ulNewControllerMask & (1u << c))) continue;
      DAL_CONTROLLER_CONFIG config;
      if (bDalGetControllerConfig(ppdev, &config, c, ppdev->ulView) &&
          (config.ulStatusFlags & (DAL_CONFIG_STATUS_GENERAL_BIT1 | DAL_CONFIG_STATUS_GENERAL_BIT0)))
        return 3;
    }
    reason = 2;
  }
  // Replaces whatever reason the controller test above left.
  if (ulCap(ppdev, 3) & 0x10000) {
    RECTL mode{ppdev->xOrigin, ppdev->yOrigin, static_cast<LONG>(ppdev->cxMode), static_cast<LONG>(ppdev->cyMode)};
    const bool big = ulCap(ppdev, 5) & 0x1000;
    reason = 34;
    if (bModeExceeds(&mode, 1600, 1200) && big) reason = 2;
    // Driving both controllers lowers the size limit: 1600 by 1200 on one controller keeps reason
    // 34, but on both it gives 2 when the capability bit is set.
    const bool both = (ppdev->ulNewControllerMask & 3) == 3 ||
                      (ppdev->pAdapter && (ppdev->pAdapter->ulFlags & MP_SHARED_BOTH_VIEWS_SET));
    if (both && bModeExceeds(&mode, 1280, 1024) && big) reason = 2;
  }
  if (pulReason) *pulReason = reason;
  return 0;
}

// A linear surface emits 0 rather than nothing, so the setting of an earlier tiled target does not
// linger.
void vEmitSurfaceTiling(PDEV* ppdev, const ALLOC_RECORD* a) {
  ULONG value = 0;
  if (a->flFlags & ALLOC_TILED_1) value += 1;
  if (a->flFlags & ALLOC_TILED_2) value += 2;
  if (a->flFlags & ALLOC_TILED_2B) value += 4;
  vEmitRegister(ppdev, 1472, value);
}

constexpr ULONG QS_ESCAPE_SHOWN = 0x100000;  // queue-server flag: the controllers show escape surfaces

// The surface the controllers show: the rotation shadow while the screen is turned by the driver (a turn
// the controllers do not make) and the shadow exists, else the primary's video memory. Every start
// address, mode set, display-surface notice and escape copy takes it from here.
ALLOC_RECORD* pShownSurface(PDEV* ppdev) {
  if ((ppdev->flOrientation & ORIENT_SHADOW_ON) && ppdev->pShadowSurf) return ppdev->pShadowSurf;
  return ppdev->pPrimary ? ppdev->pPrimary->pAlloc : nullptr;
}

namespace {

// Translates PDEV status bits into surface flags; the two sets must not be mixed. TilingMode below
// takes surface flags, not PDEV bits.
ULONG SurfaceBits(ULONG fl) {
  return ((fl & PDEV_TILING_1) ? ALLOC_TILED_1 : 0) | ((fl & PDEV_TILING_2) ? ALLOC_TILED_2 : 0);
}
ULONG TilingMode(ULONG fl) {
  switch (fl & (ALLOC_TILED_1 | ALLOC_TILED_2)) {
    case 0: return 1;
    case ALLOC_TILED_1: return 2;
    case ALLOC_TILED_2: return 3;
    default: return 4;
  }
}
// The shadow counts only while shadow rotation is on; the primary and the second surface count
// regardless.
bool Displayed(PDEV* p, const ALLOC_RECORD* a) {
  return (p->pPrimary && a == p->pPrimary->pAlloc) || (p->pSecond && a == p->pSecond->pAlloc) ||
         ((p->flOrientation & ORIENT_SHADOW_ON) && a == p->pShadowSurf);
}

}  // namespace

// The layout comes in as bits instead of being read from flStatus, because vSetPrimaryTiling calls
// this before it updates flStatus.
void vSetStartAddressTiled(PDEV* ppdev, ULONG bits) {
  if (ulQueueFlags(ppdev) & QS_ESCAPE_SHOWN) return;
  ALLOC_RECORD* shown = pShownSurface(ppdev);
  const ULONG base = shown ? shown->ulDisplayOffset : 0;
  // The rotation shadow is written by the processor line by line and stays linear: a controller showing
  // it is told no tiling, whatever the upright primary's.
  if (shown && shown == ppdev->pShadowSurf) bits &= ~PDEV_TILING;
  const bool posreg = ulCap(ppdev, 3) & 0x8000;
  ALLOC_RECORD* second = ppdev->pSecond ? ppdev->pSecond->pAlloc : nullptr;
  const ULONG mask = ppdev->pulControllerMask ? *ppdev->pulControllerMask : 0;
  for (ULONG c = 0; c < 2; ++c) {
    if (!(mask & (1u << c))) continue;
    const ULONG o = c ? 0x100 : 0;
    ULONG start, control, position = 0;
    if (ppdev->flStatus & PDEV_PARTIAL_VIEW) {
      // vComputeDisplayStart takes its tiling from flStatus, so the new bits are swapped in for
      // the call and the old value is put back at once.
      const ULONG saved = ppdev->flStatus;
      ppdev->flStatus = (saved & ~PDEV_TILING) | (bits & PDEV_TILING);
      vComputeDisplayStart(ppdev, base, &start, &control, &position, c);
      ppdev->flStatus = saved;
    } else {
      // The whole mode is shown, so scanning starts at the surface's base with both position
      // fields zero.
      start = base;
      control = ulReadRegister(ppdev, 0x228 + o) & ~0xFu;
      if (posreg) position = ulReadRegister(ppdev, 0x350 + 8 * c) & 0xF000F000;
    }
    control &= ~0xA000u;
    if (bits & PDEV_TILING_1) control |= 0x8000;
    if (bits & PDEV_TILING_2) control |= 0x2000;
    if (second) {
      // A controller showing part of the mode scans the second surface from its own start as well.
      control &= ~0x5000u;
      if (bits & PDEV_TILING_1) control |= 0x4000;
      if (bits & PDEV_TILING_2) control |= 0x1000;
      const ULONG pitch = ulReadRegister(ppdev, 0x22C + o) & 0x7FF;
      vWriteRegister(ppdev, 0x22C + o, c ? pitch * 0x10001 : ((second->cxPitch / 8) << 16 | pitch));
      vWriteRegister(ppdev, 0x220 + o, second->ulDisplayOffset | 0x80000000);
    }
    vWriteRegister(ppdev, 0x224 + o, start | 0x80000000);
    if (posreg) vWriteRegister(ppdev, 0x350 + 8 * c, position);
    // The control word goes last, with bit 31 clear, after the start addresses were written with
    // bit 31 set. The refusal path in vSetPrimaryTiling keeps the same order.
    vWriteRegister(ppdev, 0x228 + o, control & 0x7FFFFFFF);
  }
}

// Does not touch a->flFlags: the old layout is read from there and compared with flNew, so the
// caller must store the new flags only after this returns.
BOOL bSetSurfaceTiling(PDEV* ppdev, ALLOC_RECORD* a, ULONG flNew, ULONG t) {
  const ULONG diff = (a->flFlags ^ flNew) & (ALLOC_TILED_1 | ALLOC_TILED_2);
  if (!diff) return TRUE;
  // Only bits being switched on need the register test; going back to linear skips it.
  if ((diff & ~a->flFlags) &&
      !MmService<PFN_CMM_TEST_SURFACE_REGISTERS>(CMMQS_ID_CMM_TEST_SURFACE_REGISTERS)(pMmDevice(ppdev)))
    return FALSE;
  const bool shown_on_screen = Displayed(ppdev, a);
  CMM_TILING_REQUEST r{};
  r.ulSize = 48;
  r.hSurface = a->hSurface;
  r.flFlags = shown_on_screen ? 1 : 2;
  r.ulTiling = shown_on_screen ? TilingMode(flNew) : 0;
  auto release = MmService<PFN_CMM_TILING_SERVICE>(CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS);
  auto set = MmService<PFN_CMM_TILING_SERVICE>(CMMQS_ID_CMM_SET_SURFACE_TILING);
  const bool escapes = ulQueueFlags(ppdev) & QS_ESCAPE_SHOWN;
  // Going linear gives the surface's registers up. The primary is then also declared linear (mode
  // 1), and the miniport is told unless escape surfaces are shown.
  if (!(flNew & (ALLOC_TILED_1 | ALLOC_TILED_2))) {
    release(ppdev->hMemClient, &r);
    if (ppdev->pPrimary && a == ppdev->pPrimary->pAlloc) {
      CMM_TILING_REQUEST f{};
      f.ulSize = 48;
      f.flFlags = t ? 9 : 1;
      f.hSurface = a->hSurface;
      f.ulTiling = 1;
      set(ppdev->hMemClient, &f);
      if (!escapes) {
        ULONG one = 1;
        bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_VIEW_STATE, &one, sizeof one, nullptr, 0);
      }
    }
    return TRUE;
  }
  // The old arrangement is released before the new one is requested; a return of 0 from the set
  // service means success.
  release(ppdev->hMemClient, &r);
  if (t) r.flFlags += 8;
  BOOL result = FALSE;
  if (set(ppdev->hMemClient, &r) == 0) {
    if ((ppdev->flOrientation & ORIENT_SHADOW_ON) && a == ppdev->pShadowSurf) release(ppdev->hMemClient, &r);
    result = TRUE;
  }
  if (!escapes) {
    ULONG mode = r.ulTiling;
    bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_VIEW_STATE, &mode, sizeof mode, nullptr, 0);
  }
  return result;
}

void vSetPrimaryTiling(PDEV* ppdev, ULONG wanted, ULONG t) {
  const ULONG changed = (ppdev->flStatus ^ wanted) & PDEV_TILING;
  if (!changed) return;
  // Splits the change into bits to switch on and bits to switch off. From the first tiling to the
  // second, on holds the second and off the first.
  ULONG on = changed & ~ppdev->flStatus, off = changed & ppdev->flStatus;
  ULONG set = SurfaceBits(on), clear = SurfaceBits(off);
  ALLOC_RECORD* primary = ppdev->pPrimary ? ppdev->pPrimary->pAlloc : nullptr;
  ALLOC_RECORD* second = ppdev->pSecond ? ppdev->pSecond->pAlloc : nullptr;
  if (ulCheckTiling(ppdev, wanted, nullptr) && on) {
    if (ulQueueFlags(ppdev) & QS_ESCAPE_SHOWN) {
      t = 0;
    } else {
      ALLOC_RECORD* shown = pShownSurface(ppdev);
      const ULONG mask = ppdev->pulControllerMask ? *ppdev->pulControllerMask : 0;
      for (ULONG c = 0; c < 2; ++c) {
        if (!(mask & (1u << c))) continue;
        const ULONG o = c ? 0x100 : 0;
        vWriteRegister(ppdev, 0x224 + o, (shown ? shown->ulDisplayOffset : 0) | 0x80000000);
        ULONG drop = 0x80000000 | ((on & PDEV_TILING_1) ? 0x8000 : 0) | ((on & PDEV_TILING_2) ? 0x2000 : 0);
        vWriteRegister(ppdev, 0x228 + o, ulReadRegister(ppdev, 0x228 + o) & ~drop);
      }
      wanted &= ~PDEV_TILING;
      // Tiling was refused, so the request is turned into a removal. Marking the surfaces as tiled
      // makes bSetSurfaceTiling see a difference and release them. Asking for the first tiling
      // from linear thus ends with on and set empty, and the surfaces linear again.
      if (primary) primary->flFlags |= set;
      if (second) second->flFlags |= set;
      off = on;
      on = 0;
      clear = set;
      set = 0;
    }
  }
  // The first tiling needs a primary at a 4096-byte boundary with a usable pitch. Otherwise
  // surfaces, controllers and flStatus all stay as they were.
  bool apply = true;
  if (on & PDEV_TILING_1)
    apply = primary && bTilingPossible(ppdev, primary->lPitch, primary->flFlags) && primary->ulDisplayOffset % 4096 == 0;
  if (apply) {
    // The order matters: bSetSurfaceTiling compares against the old flags, and PitchOffset must
    // run on the new ones.
    auto one = [&](ALLOC_RECORD* a, ULONG tt) {
      if (!a) return;
      bSetSurfaceTiling(ppdev, a, ((a->flFlags & ~clear) & (ALLOC_TILED_1 | ALLOC_TILED_2)) | set, tt);
      a->flFlags = (a->flFlags & ~clear) | set;
      if (ppdev->controller.PitchOffset) ppdev->controller.PitchOffset(a);
    };
    one(primary, t);
    one(second, 0);
    // Queued drawing still assumes the old layout, so it has to finish before the controllers
    // switch.
    vWaitEngineIdle(ppdev);
    vSetStartAddressTiled(ppdev, wanted);
    ppdev->flStatus = (ppdev->flStatus & ~off) | on;
  }
  if (on) vWaitEngineIdle(ppdev);
}

// Calling it again while the mode is on does nothing, which protects the saved layout. If the
// miniport refuses, no state has changed. TRUE means the mode was entered, not that the surfaces
// became tiled.
BOOL bEnterTiledMode(PDEV* ppdev, ULONG bits) {
  if (ppdev->flStatus & PDEV_TILED_DISPLAY) return TRUE;
  ULONG one = 1;
  if (!bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_CLOCK_GATING, &one, sizeof one, nullptr, 0)) return FALSE;
  ppdev->flStatus |= PDEV_TILED_DISPLAY;
  ppdev->flTilingSaved = ppdev->flStatus & PDEV_TILING;
  if (((ppdev->flStatus ^ bits) & PDEV_TILING) && (ppdev->flStatus & PDEV_HW_USABLE)) vSetPrimaryTiling(ppdev, bits, 1);
  return TRUE;
}

// Does nothing unless bEnterTiledMode succeeded earlier.
void vLeaveTiledMode(PDEV* ppdev) {
  if (!(ppdev->flStatus & PDEV_TILED_DISPLAY)) return;
  ULONG off = 0;
  bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_CLOCK_GATING, &off, sizeof off, nullptr, 0);
  if ((ppdev->flStatus & PDEV_PARTIAL_VIEW) && (ppdev->flStatus & PDEV_TILED_PARTIAL)) {
    for (ULONG c = 0; c < 2; ++c) {
      if (!(ppdev->ulNewControllerMask & (1u << c))) continue;
      MP_CONTROLLER_TIMING t{};
      ULONG got = 0;
      // The full mode serves as the timing rectangle when the query fails or returns a short
      // answer.
      RECTL timing{0, 0, static_cast<LONG>(ppdev->cxMode), static_cast<LONG>(ppdev->cyMode)};
      if (bMiniportRequest(ppdev->hDriver, IOCTL_MP_QUERY_CONTROLLER_TIMING, &c, sizeof c, &t, sizeof t, &got) &&
          got == sizeof t)
        std::memcpy(&timing, t.aulTiming, sizeof timing);
      ppdev->arclTiming[c] = timing;
    }
  }
  ppdev->flStatus &= ~(PDEV_TILED_DISPLAY | PDEV_TILED_PARTIAL);
  if (ppdev->pPrimary) ppdev->pPrimary->flFlags &= ~0x100u;
  // Restores the layout saved on entry, and only when it differs and the hardware is usable.
  if (((ppdev->flTilingSaved ^ ppdev->flStatus) & PDEV_TILING) && (ppdev->flStatus & PDEV_HW_USABLE))
    vSetPrimaryTiling(ppdev, ppdev->flTilingSaved, 1);
}

TQ_END_NAMES

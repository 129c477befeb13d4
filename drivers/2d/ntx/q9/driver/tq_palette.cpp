// The 8-bpp hardware palette and the gamma ramp of the view's controllers, both passed to the miniport.
// Neither keeps state: a failure is only reported as FALSE to the engine.
#include <cstring>

#include "tq_driver.h"
#include "tq_palette.h"

TQ_BEGIN_NAMES

BOOL DrvSetPalette(DHPDEV dhpdev, PALOBJ* ppalo, FLONG, ULONG iStart, ULONG cColors) {
  PDEV* ppdev = ppdevChecked(dhpdev);
  if (!ppdev || !ppalo) return FALSE;
  // The record holds 256 entries: a range running past it is refused before anything is read or sent.
  if (iStart > TQ_PALETTE_ENTRIES || cColors > TQ_PALETTE_ENTRIES - iStart) return FALSE;

  const LIGHT_STATE st = bBeginLightOp(L_SET_PALETTE);
  // The record goes whole, whatever the count.
  VIDEO_CLUT clut{};
  clut.NumEntries = static_cast<USHORT>(cColors);
  clut.FirstEntry = static_cast<USHORT>(iStart);
  ULONG aulColours[TQ_PALETTE_ENTRIES] = {};  // 0x00BBGGRR
  BOOL ok = FALSE;
  // A palette the engine does not fully deliver is not sent at all.
  if (PALOBJ_cGetColors(ppalo, iStart, cColors, aulColours) == cColors) {
    for (ULONG i = 0; i < cColors; ++i)
      clut.aEntries[i] = VIDEO_CLUT_ENTRY{static_cast<UCHAR>(aulColours[i]), static_cast<UCHAR>(aulColours[i] >> 8),
                                          static_cast<UCHAR>(aulColours[i] >> 16), 0};
    ok = bMiniportRequest(ppdev->hDriver, IOCTL_VIDEO_SET_COLOR_REGISTERS, &clut, sizeof clut, nullptr, 0);
  }
  vEndLightOp(L_SET_PALETTE, st);
  return ok;
}

BOOL bGammaRampApplies(ULONG ulGammaMode, FLONG flStatus) {
  const BOOL bTiled = (flStatus & PDEV_TILED_DISPLAY) != 0;
  switch (ulGammaMode) {
    case 0:
      return bTiled;
    case 1:
      return !bTiled;
    default:
      return TRUE;
  }
}

BOOL DrvIcmSetDeviceGammaRamp(DHPDEV dhpdev, ULONG, LPVOID lpRamp) {
  PDEV* ppdev = ppdevChecked(dhpdev);
  if (!ppdev || !lpRamp) return FALSE;
  if (!bGammaRampApplies(ppdev->ulGammaMode, ppdev->flStatus)) return TRUE;

  const USHORT* pus = static_cast<const USHORT*>(lpRamp);  // red[256], green[256], blue[256]
  MP_GAMMA_RAMP ramp{};
  for (ULONG i = 0; i < TQ_PALETTE_ENTRIES; ++i) {
    ramp.aEntries[i].usRed = pus[i];
    ramp.aEntries[i].usGreen = pus[TQ_PALETTE_ENTRIES + i];
    ramp.aEntries[i].usBlue = pus[2 * TQ_PALETTE_ENTRIES + i];
  }
  return bMiniportRequest(ppdev->hDriver, IOCTL_MP_SET_GAMMA_RAMP, &ramp, sizeof ramp, nullptr, 0);
}

TQ_END_NAMES

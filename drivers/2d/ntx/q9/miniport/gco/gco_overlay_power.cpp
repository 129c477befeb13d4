// The overlay power option: the dynamic clock gating of PLL registers 52 and 53 is switched off while
// the display fetch is heavy enough that gated clocks could starve it (two very large 32-bpp pictures,
// a large 32-bpp picture under an allocated overlay at a fast memory timing, or an 8-bpp picture on a
// large panel), and otherwise follows the current power level.
#include "gco/gco.h"
#include "gco/gco_mode.h"

namespace {

constexpr ULONG kGateBit53 = 0x10000, kGateBit52 = 0x8000000;
constexpr ULONG kFastMemoryTiming = 0x3434244;  // register 85 above it

bool AtLeast(const DAL_MODE& m, ULONG width, ULONG height, ULONG bpp) {
  return m.ulWidth >= width && m.ulHeight >= height && m.ulBitsPerPixel == bpp;
}


void Gate(GCO_STATE* s, bool on) {
  vGCOWritePllRegister(s, 53, on ? kGateBit53 : 0, ~kGateBit53);
  vGCOWritePllRegister(s, 52, on ? kGateBit52 : 0, ~kGateBit52);
}

}  // namespace

void vGCOCheckOverlayPowerOption(GCO_STATE* s) {
  if (!s || !(s->Header.aulFeature[3] & 0x20000)) return;
  const DAL_MODE* m = s->aCurrentMode;
  const bool two = s->ulControllerCount >= 2;
  if (two && AtLeast(m[0], 1792, 1344, 32) && AtLeast(m[1], 1792, 1344, 32) && bGCOIsControllerEnabled(s, 0) && bGCOIsControllerEnabled(s, 1)) {
    Gate(s, false);
    return;
  }
  const LONG owner = s->lOverlayOwner;
  if (owner >= 0 && ULONG(owner) < s->ulControllerCount && ULONG(owner) < GCO_MAX_CONTROLLERS &&
      ulGCORead(s, 85) > kFastMemoryTiming && AtLeast(m[owner], 1600, 1200, 32)) {
    Gate(s, false);
    return;
  }
  if (two && s->bPanelValid && s->Panel.usWidth >= 1024 && s->Panel.usHeight >= 768 && AtLeast(m[0], 640, 480, 8) &&
      AtLeast(m[1], 640, 480, 8) && ((s->aulDisplayMask[0] | s->aulDisplayMask[1]) & GDO_DISPLAY_LCD)) {
    Gate(s, false);
    return;
  }
  const ULONG level = s->ucCurrentLevel;
  if (level <= GCO_MAX_POWER_LEVELS && (s->aulLevelFlags[level] & 0x1)) Gate(s, true);
}

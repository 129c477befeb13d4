// Component video's detection: the ROM-named sense line, confirmed by a load on the DAC (the TV DAC's
// fixed comparator, its load detection, or the second path's sense), and the TV-DAC sense line.
#include "gdo/gdo_cv.h"

namespace {

// The ROM-named sense line: a GPIO line's level (inverted unless the line is active high), or the CV's own
// DAC entry; FALSE for a line of another kind or one whose registers lie outside the register file.
bool LineLevel(CRT_STATE* s) {
  const CV_ROM_INFO& r = s->Cv.Rom;
  PVOID regs = RegsOf(s);
  if (r.usSenseIndex) {
    if ((r.ucSenseLine & 0x60) != 0x40 || r.usSenseIndex < 1 || ULONG(r.usSenseIndex) + 2 >= GCO_REGISTER_COUNT) return false;
    const ULONG i = r.usSenseIndex, b = 1u << (r.ucSenseLine & 0x1F);
    const ULONG e = ulGCOReadRegister(regs, i - 1), d = ulGCOReadRegister(regs, i + 1);
    vGCOWriteRegister(regs, i - 1, e | b);
    vGCOWriteRegister(regs, i + 1, d & ~b);
    const bool level = (ulGCOReadRegister(regs, i + 2) & b) != 0;
    vGCOWriteRegister(regs, i - 1, e);
    vGCOWriteRegister(regs, i + 1, d);
    return (r.ucSenseLine & 0x80) ? level : !level;
  }
  return r.usDacIndex && (r.ucDacLine & 0x60) == 0x40;
}

// The fixed comparator of the TV DAC (chips with feature word 3 bit 0x20): a load on the DAC while it
// drives a fixed level.
bool bCVDetectTvDacFixed(CRT_STATE* s) {
  PVOID regs = RegsOf(s);
  PVOID pll = s;  // the PLL routines take the common part
  constexpr ULONG kSaved[3] = {547, 160, 31};
  ULONG saved[3];
  for (ULONG k = 0; k < 3; ++k) saved[k] = ulGCOReadRegister(regs, kSaved[k]);
  const ULONG r254 = ulGCOReadRegister(regs, 254), pll42 = ulGCOReadPllRegister(pll, 42);
  vGCOWriteRegister(regs, 547, saved[0] | 0x10000000u);
  vGCOWritePllRegister(pll, 42, pll42 & ~0x3u, 0);
  vGCOWriteRegister(regs, 160, 0x1F5C3);
  vGCOWriteRegister(regs, 547, 0x10B60203);
  vGCOWriteRegister(regs, 31, 2);
  vGCOWriteRegister(regs, 254, r254 | 0x80);
  vGCOStallMicroseconds(1000);
  vGCOWriteRegister(regs, 547, 0x10B60213);
  vGCOStallMicroseconds(3000);
  const ULONG sensed = ulGCOReadRegister(regs, 547);
  vGCOWriteRegister(regs, 254, r254);
  for (ULONG k = 3; k-- > 0;) vGCOWriteRegister(regs, kSaved[k], saved[k]);
  vGCOWritePllRegister(pll, 42, pll42, 0);
  return (sensed & 0x20) != 0;
}

}  // namespace

// The line sense, a present answer confirmed by a load on the DAC: the fixed TV-DAC comparator (which
// marks the display confirmed), else the TV DAC's load detection, else the second path's sense.
BOOL bCVDetectLineSense(CRT_STATE* s) {
  if (!LineLevel(s)) return FALSE;
  if (s->Cv.ulFeature3 & 0x20) {
    if (!bCVDetectTvDacFixed(s)) return FALSE;
    s->Cv.ulFlags |= CVF_CONFIRMED;
    return TRUE;
  }
  return (s->Cv.ulDisplayCaps & 0x1000) ? bCRTDetectDisplayB(s) : bCRTDetectCrt2Sense(s);
}

// The TV-DAC sense line (chips whose capability word has 0x1000): the DAC's load detection decides while
// the line reads a set.
BOOL bCVDetectTvDacSense(CRT_STATE* s) {
  if (!(s->Cv.ulDisplayCaps & 0x1000)) return FALSE;
  PVOID regs = RegsOf(s);
  const ULONG r102 = ulGCOReadRegister(regs, 102);
  vGCOWriteRegister(regs, 102, r102 | 4);
  vGCOWriteRegister(regs, 104, ulGCOReadRegister(regs, 104) & ~4u);
  const BOOL connected = (ulGCOReadRegister(regs, 105) & 4) ? bCRTDetectDisplayB(s) : FALSE;
  vGCOWriteRegister(regs, 102, r102);
  return connected;
}

BOOL bCVDetectDisplay(CRT_STATE* s) {
  CV_BLOCK* cv = &s->Cv;
  cv->ulFlags &= ~CVF_LETTER_SET;
  ULONG v = 0;
  if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, "HDTVRULE_HDTVCONNECTED", &v) && v == 1) return TRUE;
  if (cv->ulFlags & CVF_ROM_INFO) {
    if (bCVDetectLineSense(s)) return TRUE;
  } else if (cv->ulFeature3 & 0x20) {
    return (cv->ulFeature3 & 0x800) ? bCVDetectLineSense(s) : FALSE;
  }
  return (cv->ulFeature2 & 0x100) ? bCVDetectTvDacSense(s) : FALSE;
}

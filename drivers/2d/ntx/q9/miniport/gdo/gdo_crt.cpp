// The CRT library: the CRT on the primary DAC and the second CRT on the TV DAC of register-programmed
// chips. It builds one object per display type of its list, switches the DACs, blanks, senses a load on
// the DAC, and asks the display layer for controller timing changes (position, size) through its callback.
#include <cstring>

#include "gdo/gdo.h"
#include "gdo/gdo_cv.h"

const GXO_HOOK_ROW CRT_HOOK_TABLE[CRT_HOOK_ROWS] = {
    {"CRTHOOK_Blank", CRTHOOK_Blank, 1},
    {"CRTHOOK_PositionAdjustment", CRTHOOK_Position, 1},
    {"CRTHOOK_SizeAdjustment", CRTHOOK_Size, 1},
    {"CRTHOOK_HSyncAdjustment", CRTHOOK_HSync, 1},
    {"CRTHOOK_VSyncAdjustment", CRTHOOK_VSync, 1},
    {"CRTHOOK_CSyncAdjustment", CRTHOOK_CSync, 1},
    {"CRTHOOK_SetDisplayConnector", CRTHOOK_SetDisplayConnector, 1},
    {"CRTHOOK_DDC_I2C_PreDDCQuery", CRTHOOK_PreDdc, 1},
    {"CRTHOOK_DDC_I2C_ReadLine", CRTHOOK_ReadLine, 1},
    {"CRTHOOK_DDC_I2C_WriteLine", CRTHOOK_WriteLine, 1},
    {"CRTHOOK_DDC_I2C_PostDDCQuery", CRTHOOK_PostDdc, 1},
    {"CRTHOOK_GetMonitorInfo", CRTHOOK_MonitorInfo, 1},
    {"CRTHOOK_DPMS", CRTHOOK_Dpms, 1},
    {"CRTHOOK_EnableSibling", CRTHOOK_EnableSibling, 1},
};

const GXO_HOOK_ROW CRT_RULE_TABLE[CRT_RULE_ROWS] = {
    {"DALRULE_DDC1SUPPORT", 0x1, 0},
    {"CRT_Dongle_Protocal1", 0x2, 0},
    {"CRTRULE_USEVBIOSVESADPMS", 0x4, 0},
    {"CRTRULE_480IALWAYSSUPPORTED", 0x8, 1},
    {"CRTRULE_480PALWAYSSUPPORTED", 0x10, 0},
    {"CRTRULE_2ndCRTNOANALOGDETECTION", 0x20, 0},
    {"Q9GxO_UseI2cLayer", 0x80, 0},
    {"CRTRULE_EIAJ_TRANSLATION", 0x100, 0},
    {"CRTRULE_DISABLECVOPTIMUMMODE", 0x200, 0},
    {"CRTRULE_FORCECRTDAC1DETECTED", 0x400, 0},
    {"Q9GxO_UseVeldFuncTables", 0x800, 0},
    {"CRTRULE_FORCECRTDAC2DETECTED", 0x1000, 0},
    {"CRTRULE_FORCECRTDACTYPESDETECTED", 0x1400, 0},
};

namespace {

CRT_STATE* CrtState(PVOID state) { return static_cast<CRT_STATE*>(state); }
PVOID Regs(const CRT_STATE* s) { return GcoRegisters(&s->Start); }
ULONG Rd(const CRT_STATE* s, ULONG i) { return ulGCOReadRegister(Regs(s), i); }
void Wr(const CRT_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(Regs(s), i, v); }
void Set(const CRT_STATE* s, ULONG i, ULONG bits) { Wr(s, i, Rd(s, i) | bits); }
void Clear(const CRT_STATE* s, ULONG i, ULONG bits) { Wr(s, i, Rd(s, i) & ~bits); }
bool Caps(const CRT_STATE* s, ULONG bit) { return (s->ulDisplayCaps & bit) != 0; }
PVOID Pll(CRT_STATE* s) { return s; }  // the PLL routines take the common part
void Wait100(ULONG n) { vGCOStallMicroseconds(100 * n); }
bool Via2ndPanelPath(const CRT_STATE* s) { return GcoFeature(s, 1, 0x2000000); }

// The video BIOS's display power call for the CRT (VESA form where the chip's feature set asks for it).
void DpmsByBios(CRT_STATE* s, ULONG power) { vGCOSetDpmsByBios(s, GDO_DISPLAY_CRT, power); }

// The miniport's display-active flag of the output, kept in step where the chip's capability asks for it
// (the routine takes the common part, which this state shares with the controller object's).
void ActiveFlag(CRT_STATE* s, BOOL on) {
  vGCOSetDisplayActiveFlag(reinterpret_cast<GCO_STATE*>(s), s->ulDisplayType, on);
}

// ---- the DACs ----

void PrimaryDac(CRT_STATE* s, ULONG controller, bool on) {
  if (on) {
    const bool second = controller == 1 && (s->ulDisplayType != GDO_DISPLAY_CV || GcoFeature(s, 1, 0x4000000));
    Wr(s, 31, (Rd(s, 31) & ~0x1u) | (second ? 0x1u : 0u));
  }
  ULONG r21 = Rd(s, 21);
  r21 = on ? (r21 & ~0xF00u) : (r21 | 0x800u);
  if (Caps(s, 0x4)) r21 = on ? (r21 | 0x8000u) : (r21 & ~0x8000u);
  Wr(s, 21, r21);
  if (on) Clear(s, 22, 0x8000); else Set(s, 22, 0x8000);
  if (Caps(s, 0x800)) {
    ULONG r833 = Rd(s, 833);
    if (!on) {
      r833 |= 0x70000;
    } else {
      r833 &= ~0x70000u;
      if (GcoFeature(s, 2, 0x2000000) && s->aucBandGap[0] && s->aucBandGap[1])
        r833 = (r833 & ~0xF0Fu) | ((ULONG(s->aucBandGap[0]) << 8 | s->aucBandGap[1]) & 0xF0F);
      else if (GcoFeature(s, 2, 0x800000))
        r833 += 0x707;
      else if (GcoFeature(s, 2, 0x1000000))
        r833 |= 0x705;
    }
    Wr(s, 833, r833);
  }
  if (!on) Clear(s, 31, 0x1);
}

void TvDac(CRT_STATE* s, bool on) {
  ULONG r254 = Rd(s, 254);
  if (on) {
    r254 &= ~0x30800000u;
    r254 = s->ulDisplayType == GDO_DISPLAY_CV ? (r254 | 0x10u) : (r254 & ~0x10u);
  } else {
    r254 |= 0x10;
  }
  if (Caps(s, 0x4)) r254 = on ? (r254 | 0x80u) : (r254 & ~0x80u);
  Wr(s, 254, r254);
  if (GcoFeature(s, 4, 0x80000)) Wait100(200);
  const ULONG power = GcoFeature(s, 3, 0x20) ? 0x0E000000u : 0x07000000u;
  const ULONG r547 = Rd(s, 547);
  if (on)
    Wr(s, 547, r547 & ~(power | 0x40u));
  else if ((r547 & 0x300) == 0x200)
    Wr(s, 547, r547 | power | 0x40u);
}

// Component video drives the TV DAC only where feature word 1 says so (0x4000000); elsewhere its encoder
// feeds the primary DAC, which must then be powered.
bool CvOnPrimaryDac(const CRT_STATE* s) { return s->ulDisplayType == GDO_DISPLAY_CV && !GcoFeature(s, 1, 0x4000000); }

ULONG OutputOn(CRT_STATE* s, ULONG controller, ULONG biosFlag) {
  if (CvOnPrimaryDac(s)) {
    PrimaryDac(s, controller, true);
    return 1;
  }
  if (s->ulDisplayType == GDO_DISPLAY_CRT && !GcoFeature(s, 2, 0x4000000)) {
    PrimaryDac(s, controller, true);
    if (Caps(s, 0x1)) ActiveFlag(s, TRUE);
    if (s->ulFeatureSet & 0x1) DpmsByBios(s, biosFlag);
    return 1;
  }
  if (Via2ndPanelPath(s)) {
    Clear(s, 22, 0x400);
    Set(s, 162, 0xA000000);
  } else {
    TvDac(s, true);
    s->bTvDacOn = TRUE;
  }
  return 1;
}

ULONG OutputOff(CRT_STATE* s, ULONG controller, ULONG biosFlag) {
  (void)controller;
  if (CvOnPrimaryDac(s)) {
    PrimaryDac(s, controller, false);
    return 1;
  }
  if (s->ulDisplayType == GDO_DISPLAY_CRT && !GcoFeature(s, 2, 0x4000000)) {
    if (s->ulFeatureSet & 0x1) DpmsByBios(s, biosFlag);
    PrimaryDac(s, controller, false);
    if (Caps(s, 0x1)) ActiveFlag(s, FALSE);
    return 1;
  }
  if (Via2ndPanelPath(s)) {
    Clear(s, 162, 0x2000000);
  } else {
    TvDac(s, false);
    s->bTvDacOn = FALSE;
  }
  return 1;
}

// ---- slots ----

void vCRTBlank(PVOID state, ULONG, ULONG blank) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  switch (s->ulDisplayType) {
    case GDO_DISPLAY_CRT: {
      const ULONG bit = GcoFeature(s, 2, 0x4000000) ? 0x2u : 0x20u;
      const ULONG r160 = Rd(s, 160);
      Wr(s, 160, blank ? ((r160 | bit) & ~0x3FF00u) : (r160 & ~bit));
      break;
    }
    case GDO_DISPLAY_CRT2:
      if (Via2ndPanelPath(s))
        blank ? Set(s, 162, 0x2) : Clear(s, 162, 0x2);
      else
        blank ? Set(s, 254, 0x10) : Clear(s, 254, 0x10);
      break;
    default:
      if (GcoFeature(s, 1, 0x4000000))
        blank ? Clear(s, 547, 0x1) : Set(s, 547, 0x1);
      else
        blank ? Set(s, 22, 0x4) : Clear(s, 22, 0x4);
      break;
  }
}

void ReadMode(CRT_STATE* s, ULONG controller) {
  const ULONG base = controller == 1 ? 192 : 128;
  const ULONG h = Rd(s, base), hs = Rd(s, base + 1), v = Rd(s, base + 2), vs = Rd(s, base + 3);
  GXO_CRTC_READBACK& m = s->Mode;
  m.ulHTotal = h & 0x3FF;
  m.ulHDispEnd = (h >> 16) & 0x1FF;
  m.ulHSyncStart = hs & 0x1FFF;
  m.ulHSyncWidth = (hs >> 16) & 0x3F;
  m.ulHSyncPolarity = (hs >> 23) & 1;
  m.ulVTotal = v & 0xFFF;
  m.ulVDispEnd = (v >> 16) & 0xFFF;
  m.ulVSyncStart = vs & 0xFFF;
  m.ulVSyncWidth = (vs >> 16) & 0x1F;
  m.ulVSyncPolarity = (vs >> 23) & 1;
  m.ulCSync = controller == 1 ? (Rd(s, 254) >> 27) & 1 : (Rd(s, 20) >> 4) & 1;
}

ULONG ulCRTSetModeExtended(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback,
                           PVOID context, ULONG extended) {
  CRT_STATE* s = CrtState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  s->pfnCallback = callback;
  s->pvCallbackContext = context;
  s->ulExtendedValue = extended;
  ReadMode(s, controller);
  std::memset(s->alLast, 0, sizeof(s->alLast));
  if (s->ulDisplayType == GDO_DISPLAY_CV) vCVSetMode(s, mode, controller);
  return 1;
}
void vCRTSetModeExtendedSlot(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback,
                             PVOID context, ULONG extended) {
  ulCRTSetModeExtended(state, mode, controller, callback, context, extended);
}
void ulCRTSetMode(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  ulCRTSetModeExtended(state, mode, controller, callback, context, s->ulExtendedValue);
}

// The second DAC reached through the second flat-panel path cannot take a built-in timing faster than its
// maximum frequency.
BOOL bCRTIsModeSupported(PVOID state, DAL_MODE* mode, ULONG) {
  CRT_STATE* s = CrtState(state);
  if (!s) return FALSE;
  if (mode && s->ulDisplayType == GDO_DISPLAY_CRT2 && Via2ndPanelPath(s)) {
    // The built-in table's row: the controller object's one search of that table by width, height and
    // refresh.
    const GCO_TIMING_ENTRY* row = nullptr;
    if (bGCOFindMode(mode, &row) && row && row->Timing.usPixelClock > s->ulMaxDac2Frequency) return FALSE;
  }
  return TRUE;
}

void vCRTGetCSyncRange(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  if (state && r) *r = {LONG(CrtState(state)->Mode.ulCSync), 0, 1, 1};
}
void vCRTGetHSyncRange(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  if (state && r) *r = {LONG(CrtState(state)->Mode.ulHSyncPolarity), 0, 1, 1};
}
void vCRTGetVSyncRange(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  if (state && r) *r = {LONG(CrtState(state)->Mode.ulVSyncPolarity), 0, 1, 1};
}
void vCRTGetPositionRange(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) r[0] = {0, -7, 7, 1}, r[1] = {0, -25, 25, 1};
}
void vCRTGetSizeRange(PVOID, GXO_ADJUST_RANGE* r, ULONG) {
  if (r) r[0] = {0, -10, 10, 1}, r[1] = {0, -5, 5, 1};
}

void vCRTSetCSync(PVOID state, LONG value) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  const ULONG index = s->ulController == 1 ? 254 : 20, bit = s->ulController == 1 ? 0x8000000u : 0x10u;
  (value & 1) ? Set(s, index, bit) : Clear(s, index, bit);
}
void vCRTSetVSync(PVOID state, LONG value) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  const ULONG index = s->ulController == 1 ? 195 : 131;
  (value & 1) ? Set(s, index, 0x800000) : Clear(s, index, 0x800000);
}
void vCRTSetHSync(PVOID state, LONG value) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  const ULONG index = s->ulController == 1 ? 193 : 129;
  (value & 1) ? Set(s, index, 0x800000) : Clear(s, index, 0x800000);
  if (!(s->ulExtendedValue & 0x4) || (value == 0 && GcoFeature(s, 4, 0x2))) return;
  const ULONG e = ((Rd(s, s->ulController == 1 ? 192 : 128) >> 16) & 0x1FF) + 1;
  const ULONG st = (Rd(s, index) >> 3) & 0x3FF;
  const ULONG pll = s->ulController == 1 ? 46 : 9;
  const ULONG old = ulGCOReadPllRegister(Pll(s), pll);
  vGCOWritePllRegister(Pll(s), pll, (st - e >= 2) ? (old | 0x1000000u) : (old & ~0x1000000u), 0);
}

LONG CrtClamp(LONG v, LONG lo, LONG hi) { return v < lo ? lo : v > hi ? hi : v; }
ULONG Step(const CRT_STATE* s) {
  const ULONG end = s->Mode.ulHDispEnd;
  return 4 * end < 256 ? 1 : (4 * end + 4) / 256;
}

ULONG Send(CRT_STATE* s, GXO_TIMING_ADJUST* request) {
  if (!s->pfnCallback) return 0;
  return s->pfnCallback(s->pvCallbackContext, s->ulController, request);
}

void vCRTSetPosition(PVOID state, LONG first, LONG second) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  // Values outside the offered ranges are brought back into them before they reach the controller.
  first = CrtClamp(first, -7, 7), second = CrtClamp(second, -25, 25);
  if (first == s->alLast[0] && second == s->alLast[1]) return;
  const LONG step = LONG(Step(s));
  GXO_TIMING_ADJUST r{};
  // The controller takes sync positions in its register units, so the offset moves the mode's own sync
  // (characters of `step` horizontally, lines vertically); an offset alone would put the sync inside the
  // picture and the monitor would lose it.
  const LONG h = LONG(s->Mode.ulHSyncStart) + second * step * 8, v = LONG(s->Mode.ulVSyncStart) + first * step;
  r.usHSyncStart = USHORT(h > 0 ? h : 0);
  r.usVSyncStart = USHORT(v > 0 ? v : 0);
  r.ulFlags = (second == 0 ? 0x4u : 0u) | (first == 0 ? 0x8u : 0u);
  s->alLast[0] = first, s->alLast[1] = second;
  Send(s, &r);
}

void vCRTSetSize(PVOID state, LONG first, LONG second) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  first = CrtClamp(first, -10, 10), second = CrtClamp(second, -5, 5);
  const ULONG c = s->ulController;
  const LONG curH = LONG(Rd(s, c == 1 ? 192 : 128) & 0x3FF), curV = LONG(Rd(s, c == 1 ? 194 : 130) & 0xFFF);
  const GXO_CRTC_READBACK& m = s->Mode;
  const LONG hEnd = LONG(m.ulHDispEnd), vEnd = LONG(m.ulVDispEnd);
  LONG newH = curH, newV = curV;
  bool changed = false;
  if (second != s->alLast[3]) {
    newH = LONG(m.ulHTotal) - LONG(Step(s)) * second;
    const LONG minimum = hEnd + LONG(m.ulHSyncWidth);
    if (newH < minimum) newH = minimum;
    changed |= newH != curH;
  }
  if (first != s->alLast[2]) {
    const LONG vStep = 4 * hEnd <= 256 ? 1 : (4 * hEnd + 4) / 256 + 1;
    newV = LONG(m.ulVTotal) - vStep * first;
    if (newV < vEnd + 2 * LONG(m.ulVSyncWidth)) newV = vEnd + 3 * LONG(m.ulVSyncWidth);
    changed |= newV != curV;
    if (first || second) {
      // A divisor of 0 (no current horizontal total) leaves nothing to correct by: no request at all.
      const LONG divisor = curH ? (-8 * curV) / curH : 0;
      if (!divisor) return;
      newH += (newV - curV) / divisor;
    }
  }
  if (newV < vEnd + 2 * LONG(m.ulVSyncWidth)) newV = vEnd + 3 * LONG(m.ulVSyncWidth);
  if (newH < hEnd + LONG(m.ulHSyncWidth)) return;
  s->alLast[2] = first, s->alLast[3] = second;
  if (!changed) return;
  GXO_TIMING_ADJUST r{};
  r.usHTotal = USHORT(newH);
  r.usVTotal = USHORT(newV);
  r.ulFlags = (second == 0 ? 0x1u : 0u) | (first == 0 ? 0x2u : 0u);
  Send(s, &r);
}

// Standby, suspend and off all power the DAC down, and each tells the BIOS off (flag 128): the BIOS call's
// VESA form knows only on and off (bit 0), where suspend (3) passed as it is would read as on, and the
// BIOS's view must match a DAC that sends nothing.
ULONG ulCRTSetDpmsState(PVOID state, ULONG power) {
  CRT_STATE* s = CrtState(state);
  if (!s || power < 1 || power > 4) return 0;
  return power == 1 ? OutputOn(s, s->ulController, 129) : OutputOff(s, s->ulController, 128);
}

void vCRTEnableOutputSlot(PVOID state, ULONG controller) { ulCRTEnableOutput(state, controller); }
void vCRTDisableOutputSlot(PVOID state, ULONG controller) { ulCRTDisableOutput(state, controller); }

ULONG ulCRTGetConnectorInfo(PVOID state, GDO_CONNECTOR_INFO* info) {
  CRT_STATE* s = CrtState(state);
  if (!s || !info) return 0;
  *info = GDO_CONNECTOR_INFO{};
  info->ulConnector = GDO_CONNECTOR_CRT;
  const ULONG kind = s->ulConnectorKind;
  ULONG type = 0;
  // A legacy ROM's kind is a DDC type the controller object's routine checks (1-4 pass unchanged); the
  // CRT's two then take the layer's numbering, a VGA connector (2) becoming 1 and DVI-I (3) staying 3.
  ULONG& out = info->ulConnectorKind;
  if (s->ulDisplayType == GDO_DISPLAY_CV) out = ulCVGetConnectorKind(s);
  else if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) out = kind;
  else if (bGCOMapDdcType(kind, &type)) out = type == 2 ? 1 : type == 3 ? 3 : 0;
  return 1;
}

ULONG ulCRTGetOutputStatus(PVOID state, PULONG first, PULONG second) {
  CRT_STATE* s = CrtState(state);
  if (!s || !first || !second) return 0;
  *first = *second = 0;
  if (s->ulDisplayType == GDO_DISPLAY_CRT) *first = (Rd(s, 21) >> 15) & 1;
  else if (s->ulDisplayType == GDO_DISPLAY_CRT2) *first = (Rd(s, 254) >> 7) & 1;
  else return 1;
  *second = Rd(s, 31) & 1;
  return 1;
}

// The TV DAC's comparator reads a load on any of its lines; a TV alone loads only its composite line
// (bit 31) or its S-video lines (bit 30), a monitor loads them all. A load that is a TV's is no display
// of this object's: counting it would report a second CRT where a television hangs on the shared DAC.
bool TvDacLoadIsMonitor(ULONG sensed) {
  if (!(sensed & 0x20)) return false;
  const bool composite = (sensed & 0x80000000u) != 0, svideo = (sensed & 0x40000000u) != 0;
  return composite == svideo;
}

// Load sense on the TV DAC (the second CRT on chips whose TV DAC drives it).
BOOL bCRTDetectTvDacLoad(CRT_STATE* s) {
  if (s->ulRules & CRTRULE_NO_CRT2_DETECTION) return FALSE;
  const ULONG pll34 = ulGCOReadPllRegister(Pll(s), 34), pll45 = ulGCOReadPllRegister(Pll(s), 45);
  const ULONG r512 = Rd(s, 512), r31 = Rd(s, 31), r547 = Rd(s, 547), r546 = Rd(s, 546);
  vGCOWritePllRegister(Pll(s), 34, (pll34 & ~0xAu) | 0x40000000u, 0);
  Wait100(40);
  vGCOWritePllRegister(Pll(s), 45, pll45 & ~0xC0u, 0);
  Wr(s, 512, r512 & ~0x40000000u);
  Wr(s, 31, r31 & ~0x2u);
  const ULONG adjust = (s->aucBandGap[0] && s->aucBandGap[1])
                           ? ULONG(s->aucBandGap[0] | (s->aucBandGap[1] << 4)) << 16
                           : s->ulDacAdjust;
  Wr(s, 547, 0x213 | adjust);
  Wr(s, 546, (s->ulDacForce << 16) + 0x6667);
  Wait100(10);
  const ULONG sensed = Rd(s, 547);
  vGCOWritePllRegister(Pll(s), 45, pll45, 0);
  if (!(pll34 & 0x40000000)) vGCOWritePllRegister(Pll(s), 34, pll34 & ~0xAu, 0);
  vGCOWritePllRegister(Pll(s), 34, pll34, 0);
  Wr(s, 512, r512), Wr(s, 31, r31), Wr(s, 547, r547), Wr(s, 546, r546);
  return TvDacLoadIsMonitor(sensed) ? TRUE : FALSE;
}

// The DAC registers the second TV-DAC load detection saves around its sequence.
ULONG DacRegisterSet(const CRT_STATE* s, ULONG* regs) {
  if (GcoFeature(s, 3, 0x20) && !GcoFeature(s, 3, 0x80000)) {
    regs[0] = 547;
    return 1;
  }
  // The DAC registers the ROM names: with feature word 3 bit 0x80000 the ROM's DAC entry (its video-out
  // record's DAC register index, the one register index the ROM gives for a DAC), and component video's
  // own entry. An index without both neighbours inside the register file names none.
  const ULONG own = (GcoFeature(s, 3, 0x80000) || s->ulDisplayType == GDO_DISPLAY_CV) ? s->usRomDacIndex : 0;
  if (own >= 1 && own + 2 < GCO_REGISTER_COUNT) {
    regs[0] = own, regs[1] = own + 1, regs[2] = own - 1, regs[3] = own + 2;
    return 4;
  }
  const bool high = GcoFeature(s, 2, 0x800) || GcoFeature(s, 1, 0x400000);
  const ULONG first = high ? 107 : 103;
  regs[0] = first, regs[1] = first + 1, regs[2] = first - 1, regs[3] = first + 2;
  return 4;
}

// The DAC register set as it was, put back after the detection.
struct DacRegs {
  ULONG ulCount;
  ULONG aulIndex[4], aulValue[4];
};
void vCRTReadDacRegs(const CRT_STATE* s, DacRegs* saved) {
  saved->ulCount = DacRegisterSet(s, saved->aulIndex);
  for (ULONG i = 0; i < saved->ulCount; ++i) saved->aulValue[i] = Rd(s, saved->aulIndex[i]);
}
void vCRTWriteDacRegs(const CRT_STATE* s, const DacRegs& saved) {
  for (ULONG i = 0; i < saved.ulCount; ++i) Wr(s, saved.aulIndex[i], saved.aulValue[i]);
}

// Load sense through the second DAC's comparator (the CRT of chips whose primary DAC has none).
BOOL bCRTDetectDac2Sense(CRT_STATE* s) {
  constexpr ULONG kSaved[8] = {254, 20, 21, 857, 837, 31, 547, 160};
  ULONG saved[8];
  for (ULONG i = 0; i < 8; ++i) saved[i] = Rd(s, kSaved[i]);
  const bool low = GcoFeature(s, 3, 0x2000);
  const ULONG enable = low ? 0x40u : 0x80u, sense = low ? 0x400u : 0x800u;
  Clear(s, 547, 0x10);
  Clear(s, 31, enable);
  const ULONG pll45 = ulGCOReadPllRegister(Pll(s), 45), pll8 = ulGCOReadPllRegister(Pll(s), 8);
  vGCOWritePllRegister(Pll(s), 45, pll45 & ~0xC0u, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8 & ~0xC0u, 0);
  Set(s, 254, 0x80);
  Set(s, 20, 0x2000000);
  Clear(s, 21, 0x400);
  if (low) Clear(s, 857, 0xC); else Set(s, 837, 0x20);
  Set(s, 31, 0x2);
  Wr(s, 547, ((s->ulDacAdjust | (Rd(s, 547) & 0xFF00FCFFu)) & 0xF8FFFFBFu) | 0x200u);
  Wr(s, 160, (s->ulDacForce << 8) | (Rd(s, 160) & ~0x3FF00u) | 0xC3u);
  Wait100(10);
  Set(s, 31, enable);
  Wait100(10);
  const ULONG sensed = Rd(s, 31);
  for (ULONG i = 8; i-- > 0;) Wr(s, kSaved[i], saved[i]);
  vGCOWritePllRegister(Pll(s), 45, pll45, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8, 0);
  return (sensed & sense) ? TRUE : FALSE;
}

}  // namespace

// Sense of a second CRT on the second flat-panel path: a short raster on controller 1 while the sense
// line is watched; a display holds it.
BOOL bCRTDetectCrt2Sense(CRT_STATE* s) {
  if ((s->ulRules & CRTRULE_NO_CRT2_DETECTION) || GcoFeature(s, 3, 0x10)) return FALSE;
  constexpr ULONG kSaved[13] = {162, 857, 254, 864, 865, 866, 867, 868, 869, 192, 193, 194, 195};
  const bool gpio = GcoFeature(s, 3, 0x8);
  ULONG list[15], values[15];
  ULONG n = 0;
  for (ULONG r : kSaved) list[n++] = r;
  if (gpio) list[n++] = 102, list[n++] = 104; else list[n++] = 26;
  for (ULONG i = 0; i < n; ++i) values[i] = Rd(s, list[i]);
  ULONG senseReg = 26, senseBit = 0x100;
  if (gpio) {
    Set(s, 102, 0x20000);
    Clear(s, 104, 0x20000);
    senseReg = 105, senseBit = 0x20000;
  } else {
    Clear(s, 26, 0x10000);
  }
  Wr(s, 162, 0x0A000C0C);
  Wr(s, 857, s->ulController == 1 ? 0x1012 : 0x12);
  Wr(s, 254, 0x6000000);
  constexpr ULONG kRaster[6] = {0, 1008, 0, 1008, 0, 1008};
  for (ULONG i = 0; i < 6; ++i) Wr(s, 864 + i, kRaster[i]);
  if (gpio) Wr(s, 869, 2032);
  Wr(s, 192, 0x1000008), Wr(s, 193, 2048), Wr(s, 194, 0x80001), Wr(s, 195, 128);
  ULONG sensed = Rd(s, senseReg);
  for (ULONG polls = 1; (sensed & senseBit) && polls < 200; ++polls) {
    Wait100(10);
    sensed = Rd(s, senseReg);
  }
  for (ULONG i = n; i-- > 0;) Wr(s, list[i], values[i]);
  return (sensed & senseBit) ? TRUE : FALSE;
}

// A second load detection on the TV DAC, with the DAC's comparator set up at length before the strobe.
BOOL bCRTDetectDisplayB(CRT_STATE* s) {
  if (s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) return TRUE;
  // The second CRT's rules hold on this path too: forced detection, or no detection at all.
  if (s->ulDisplayType == GDO_DISPLAY_CRT2) {
    if (s->ulRules & CRTRULE_FORCE_DAC2) return TRUE;
    if (s->ulRules & CRTRULE_NO_CRT2_DETECTION) return FALSE;
  }
  DacRegs dac{};
  vCRTReadDacRegs(s, &dac);
  const ULONG r160 = Rd(s, 160), r547 = Rd(s, 547);
  const ULONG first160 = (r160 & ~0x3FF00u) | 0xC2u, first547 = (r547 & ~0x100u) | 0x200u;
  Wr(s, 160, first160);
  Wr(s, 547, first547);
  vGCOStallMicroseconds(1);
  const ULONG pll45 = ulGCOReadPllRegister(Pll(s), 45), pll8 = ulGCOReadPllRegister(Pll(s), 8);
  vGCOWritePllRegister(Pll(s), 45, pll45 & ~0xC0u, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8 & ~0xC0u, 0);
  const ULONG r857 = Rd(s, 857), r31 = Rd(s, 31), r254 = Rd(s, 254);
  Wr(s, 31, r31 | 0x2);
  Wr(s, 254, r254 | 0x80);
  const ULONG a = s->aucBandGap[0], b = s->aucBandGap[1];
  ULONG v;
  if (GcoFeature(s, 3, 0x20) && a && b) {
    v = Rd(s, 547) & ~ulGCOGetDacDetectMask();
    vGCOPackSyncField(&v, a, b);
  } else if (a && b) {
    v = ((a | b * 16) & 0x8FF) << 16 | 0x200;
  } else {
    v = (s->ulDacAdjust & 0xF8FFFFFFu) | 0x200;
  }
  Wr(s, 547, (v & ~0x50u) | 0x3u);
  Wait100(500);
  Set(s, 160, s->ulDacForce * 256 + 195);
  Set(s, 547, 0x10);
  Wait100(10);
  const ULONG sensed = Rd(s, 547);
  BOOL connected = TvDacLoadIsMonitor(sensed) ? TRUE : FALSE;
  if (!connected && s->ulDisplayType == GDO_DISPLAY_CV && (sensed & 0x80000000u) && (sensed & 0x20000000u))
    connected = TRUE;
  Wr(s, 160, first160), Wr(s, 547, first547);
  Wr(s, 254, r254), Wr(s, 31, r31), Wr(s, 857, r857);
  vGCOWritePllRegister(Pll(s), 45, pll45, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8, 0);
  vCRTWriteDacRegs(s, dac);
  vGCOStallMicroseconds(5);
  Wr(s, 547, r547), Wr(s, 160, r160);
  return connected;
}

namespace {

BOOL bCRTDetectSlotB(PVOID state) {
  CRT_STATE* s = CrtState(state);
  return s ? bCRTDetectDisplayB(s) : FALSE;
}
BOOL bCRTDetectSlot(PVOID state) { return bCRTDetectDisplayC(state); }

// The layer's monitor record goes to the miniport's request as the value it asks with.
ULONG ulCRTGetMonitorInfo(PVOID state, DAL_INF_MONITOR* monitor) {
  CRT_STATE* s = CrtState(state);
  if (!s || s->ulDisplayType == GDO_DISPLAY_CV) return 0;
  return ulMPDisplayObjectRequest(s->Start.pvMiniport, reinterpret_cast<ULONG_PTR>(monitor));
}

// ---- building ----

ULONG ControllerMask(const GCO_ASIC_CAPS* caps) { return caps->ulControllers >= 2 ? 0x3 : 0x1; }

// A connector entry of the CRT (bit 0 clear) or of another analog output (bit 0 set), kind 2 or 3.
BOOL CrtConnectorEntry(USHORT entry, ULONG primary) {
  const ULONG kind = entry >> 12;
  return ((entry & 0x1) == 0) == (primary != 0) && (kind == 2 || kind == 3) ? TRUE : FALSE;
}

// Whether the ROM's connector entry of the second CRT says it hangs on the TV DAC (bit 5).
bool bCRTUsesTvDac(const CRT_STATE* s) {
  if ((s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) || !GcoFeature(s, 2, 0x4000)) return false;
  return (usGDOFindRomConnector(&s->Start, 1, CrtConnectorEntry, FALSE) & 0x20) != 0;
}

bool CmdRom(const CRT_STATE* s) { return (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) != 0; }

// Whether the board wires the output: every output with "EnableAllDevices", else what the ROM says (its
// device entries, or on a legacy ROM with connector entries the first record). Component video on a
// legacy ROM ends with its own enable rule, which decides there alone.
bool bCRTIsTypeAvailable(CRT_STATE* s) {
  ULONG v = 0;
  if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, "EnableAllDevices", &v)) return true;
  if (CmdRom(s)) return ulGCOGetRomDeviceEntry(GcoRom(&s->Start), s->ulDisplayType) != 0;
  if (s->ulDisplayType == GDO_DISPLAY_CV) return bCVIsEnabled(s) != FALSE;
  if (!GcoFeature(s, 2, 0x4000)) return true;
  return usGDOFindRomConnector(&s->Start, 1, CrtConnectorEntry, s->ulDisplayType == GDO_DISPLAY_CRT) != 0;
}

// The engine line of a DDC line number (the register it uses: 26 -> 4, 25 -> 2, 24 -> 3), 0 where the
// engine has none.
ULONG EngineLine(const CRT_STATE* s, ULONG line) {
  GCO_DDC_LINE ddc{};
  vGCOGetDdcLineRegisters(&s->Header, line, &ddc);
  return ulGDODdcEngineLine(ddc.ulRegister);
}

// The type's pair of DAC band-gap bytes: the registry's six bytes when its first four are nonzero, else
// the ROM's DAC information as the controller object reads it, else the capability row's pair. The
// ROM's information as read carries no DAC force value of its own: the row's stays.
void ReadBandGap(CRT_STATE* s, const GCO_OUTPUT_RECORD& out, ULONG slot) {
  UCHAR six[6] = {};
  if ((bGCOReadDacAdjustOption(s->Start.pvMiniport, six) && six[0] && six[1] && six[2] && six[3]) ||
      bGCOGetRomDacInfo(&s->Start, six)) {
    s->aucBandGap[0] = six[2 * slot], s->aucBandGap[1] = six[2 * slot + 1];
    return;
  }
  s->aucBandGap[0] = out.aucBandGap[0], s->aucBandGap[1] = out.aucBandGap[1];
}

}  // namespace

// The connector kind and DDC line: from the ROM's device entries or connector entries where the board
// describes them, else from `connector` (0: line 2, answered TRUE; 1: line 3; other values keep the line).
ULONG ulCRTSetDisplayConnector(PVOID state, ULONG connector) {
  CRT_STATE* s = CrtState(state);
  if (!s) return FALSE;
  const bool cv = s->ulDisplayType == GDO_DISPLAY_CV;
  if (CmdRom(s)) {
    const GCO_ROM_VIEW rom = GcoRom(&s->Start);
    ULONG kind = ulGCOGetRomDeviceType(rom, s->ulDisplayType);
    if (cv && kind == 8) {
      kind = 3;
      s->Cv.ulFlags |= CVF_CMD_CONNECTOR;
    }
    s->ulConnectorKind = kind;
    const ULONG id = ulGCOGetRomConnectorId(rom, s->ulDisplayType);
    if (!id || (s->ulRules & CRTRULE_I2C_LAYER)) return FALSE;
    s->ulDdcLine = ulGCOGetRomDdcLine(rom, id);
    s->ulEngineLine = s->ulDdcLine >= 2 && s->ulDdcLine <= 4 ? s->ulDdcLine : 0;
    return FALSE;
  }
  if (GcoFeature(s, 2, 0x4000)) {
    if (const USHORT e = usGDOFindRomConnector(&s->Start, 1, CrtConnectorEntry, s->ulDisplayType == GDO_DISPLAY_CRT)) {
      s->ulConnectorKind = e >> 12;
      s->ulDdcLine = (e >> 8) & 0xF;
    } else {
      const bool cvOwn = cv && Caps(s, 0x1000) && GcoFeature(s, 1, 0x4000000);
      s->ulConnectorKind = cvOwn ? 3 : 2;
      s->ulDdcLine = cvOwn ? 4 : 2;
    }
    s->ulEngineLine = EngineLine(s, s->ulDdcLine);
    return FALSE;
  }
  ULONG result = FALSE;
  if (connector == 0) s->ulDdcLine = 2, result = TRUE;
  else if (connector == 1) s->ulDdcLine = 3;
  s->ulConnectorKind = connector;
  s->ulEngineLine = EngineLine(s, s->ulDdcLine);
  return result;
}

// ---- DDC line hooks ----
// The layer reads the monitor's identification bit by bit over the connector's DDC line. A monitor that
// needs DDC1 (rule) only talks while it sees a vertical sync: an idle controller is then forced to a
// fixed 1024x768 raster and the CRT routed to it for the length of the query.

namespace {

constexpr ULONG kDdcRaster[4] = {0x007F00A7, 0x00910418, 0x02FF0325, 0x00860302};

ULONG DdcRegister(const CRT_STATE* s) {
  GCO_DDC_LINE ddc{};
  vGCOGetDdcLineRegisters(&s->Header, s->ulDdcLine, &ddc);
  return ddc.ulRegister;
}
ULONG DacControlRegister(const CRT_STATE* s) { return GcoFeature(s, 2, 0x8) ? 857 : 837; }

void ForceFirstController(CRT_STATE* s) {
  CRT_DDC_SAVE& d = s->Ddc;
  for (ULONG i = 0; i < 4; ++i) d.aulFirst[i] = Rd(s, 128 + i);
  d.ulFirstControl = Rd(s, 20);
  d.ulClockControl = Rd(s, 2);
  d.ulFirstPll[0] = ulGCOReadPllRegister(Pll(s), 8);
  d.ulFirstPll[1] = ulGCOReadPllRegister(Pll(s), 7);
  for (ULONG i = 0; i < 4; ++i) Wr(s, 128 + i, kDdcRaster[i]);
  Wr(s, 2, 0x300);
  vGCOWritePllRegister(Pll(s), 7, 0, ~0x70000u);
  Wr(s, 20, 0x3000400);
  vGCOWritePllRegister(Pll(s), 8, 0, ~0x3u);
  d.ulFlags |= CRT_DDC_FORCED_FIRST;
}

void ForceSecondController(CRT_STATE* s) {
  CRT_DDC_SAVE& d = s->Ddc;
  for (ULONG i = 0; i < 4; ++i) d.aulSecond[i] = Rd(s, 192 + i);
  d.ulSecondControl = Rd(s, 254);
  d.ulSecondPll[0] = ulGCOReadPllRegister(Pll(s), 45);
  d.ulSecondPll[1] = ulGCOReadPllRegister(Pll(s), 44);
  for (ULONG i = 0; i < 4; ++i) Wr(s, 192 + i, kDdcRaster[i]);
  vGCOWritePllRegister(Pll(s), 44, 0, ~0x70000u);
  Wr(s, 254, (d.ulSecondControl & 0x80) ? 0x2000480 : 0x2000400);
  vGCOWritePllRegister(Pll(s), 45, 0, ~0x3u);
  d.ulFlags |= CRT_DDC_FORCED_SECOND;
}

void RouteForDdc(CRT_STATE* s) {
  CRT_DDC_SAVE& d = s->Ddc;
  const ULONG dac = DacControlRegister(s);
  d.ulRouting = Rd(s, 31);
  d.ulDacControl = Rd(s, dac);
  d.ulFirstExtended = Rd(s, 21);
  d.ulSecondGeneral = Rd(s, 254);
  d.ulFlags |= CRT_DDC_SAVED_ROUTING;
  const ULONG c = s->ulController;
  if (s->ulDisplayType == GDO_DISPLAY_CRT) {
    Wr(s, 31, (d.ulRouting & ~0x1u) | (c == 1 ? 0x1 : 0));
    Wr(s, 21, (d.ulFirstExtended & ~0xC00u) | 0x8000);
    return;
  }
  Wr(s, 31, d.ulRouting | 0x2);
  if (dac == 857) Wr(s, 857, c == 0 ? (d.ulDacControl & ~0xCu) : ((d.ulDacControl & ~0x8u) | 0x4));
  else Wr(s, 837, c == 0 ? (d.ulDacControl | 0x20) : (d.ulDacControl & ~0x20u));
  Wr(s, 254, (d.ulSecondGeneral & 0xFF7FFFEF) | 0x80);
}

}  // namespace

BOOL vCRTPreDDCQuery(PVOID state) {
  CRT_STATE* s = CrtState(state);
  if (!s) return FALSE;
  const ULONG reg = DdcRegister(s);
  if (!reg) return FALSE;  // no wires on the connector's line: no query to make
  // An adapter box needs no vertical sync: only the CRT kinds are given a raster for DDC1.
  if ((s->ulRules & CRTRULE_DDC1) && s->ulDisplayType != GDO_DISPLAY_CV) {
    const bool crt2 = s->ulDisplayType == GDO_DISPLAY_CRT2;
    const bool running = crt2 ? (Rd(s, 254) & 0x80) != 0 : (Rd(s, 21) & 0x8000) != 0;
    if (!running) {
      if (crt2 && (Rd(s, 512) & 0x80000000u)) return FALSE;
      if (!bCRTDetectDisplayC(s)) return FALSE;
      if (s->ulController == 0 && !(Rd(s, 20) & 0x2000000)) ForceFirstController(s);
      if (s->ulController == 1 && !(Rd(s, 254) & 0x2000000)) ForceSecondController(s);
      RouteForDdc(s);
    }
  }
  vGDOReleaseDdcWires(&s->Start, reg);
  return TRUE;
}

ULONG ulCRTReadLine(PVOID state, ULONG line) {
  CRT_STATE* s = CrtState(state);
  return s ? ulGDOReadDdcWire(&s->Start, DdcRegister(s), line) : 0;
}

// Level 0 drives the wire low; any other level releases it.
void vCRTWriteLine(PVOID state, ULONG level, ULONG line) {
  if (CRT_STATE* s = CrtState(state)) vGDOWriteDdcWire(&s->Start, DdcRegister(s), level, line);
}

// Puts back, in order, what the query forced on.
void vCRTPostDDCQuery(PVOID state, BOOL) {
  CRT_STATE* s = CrtState(state);
  if (!s) return;
  CRT_DDC_SAVE& d = s->Ddc;
  if (d.ulFlags & CRT_DDC_SAVED_ROUTING) {
    Wr(s, 31, d.ulRouting);
    Wr(s, DacControlRegister(s), d.ulDacControl);
    Wr(s, 21, d.ulFirstExtended);
    Wr(s, 254, d.ulSecondGeneral);
    d.ulFlags &= ~CRT_DDC_SAVED_ROUTING;
  }
  if (d.ulFlags & CRT_DDC_FORCED_FIRST) {
    for (ULONG i = 0; i < 4; ++i) Wr(s, 128 + i, d.aulFirst[i]);
    Wr(s, 20, d.ulFirstControl);
    Wr(s, 2, d.ulClockControl);
    vGCOWritePllRegister(Pll(s), 7, d.ulFirstPll[1], ~0x70000u);
    vGCOWritePllRegister(Pll(s), 8, d.ulFirstPll[0], ~0x3u);
    d.ulFlags &= ~CRT_DDC_FORCED_FIRST;
  }
  if (d.ulFlags & CRT_DDC_FORCED_SECOND) {
    for (ULONG i = 0; i < 4; ++i) Wr(s, 192 + i, d.aulSecond[i]);
    Wr(s, 254, d.ulSecondControl);
    vGCOWritePllRegister(Pll(s), 44, d.ulSecondPll[1], ~0x70000u);
    vGCOWritePllRegister(Pll(s), 45, d.ulSecondPll[0], ~0x3u);
    d.ulFlags &= ~CRT_DDC_FORCED_SECOND;
  }
}

ULONG ulCRTEnableOutput(PVOID state, ULONG controller) {
  CRT_STATE* s = CrtState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  return OutputOn(s, controller, 1);
}

ULONG ulCRTDisableOutput(PVOID state, ULONG controller) {
  CRT_STATE* s = CrtState(state);
  if (!s || controller > 1) return 0;
  return OutputOff(s, controller, 0);
}

BOOL bCRTDetectDisplayC(PVOID state) {
  CRT_STATE* s = CrtState(state);
  if (!s) return FALSE;
  if (s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) return TRUE;
  if ((s->ulRules & CRTRULE_FORCE_DAC1) && s->ulDisplayType == GDO_DISPLAY_CRT) return TRUE;
  if ((s->ulRules & CRTRULE_FORCE_DAC2) && s->ulDisplayType == GDO_DISPLAY_CRT2) return TRUE;
  if (GcoFeature(s, 2, 0x4000000)) return bCRTDetectDac2Sense(s);
  if (s->ulDisplayType == GDO_DISPLAY_CRT2) return Via2ndPanelPath(s) ? bCRTDetectCrt2Sense(s) : bCRTDetectTvDacLoad(s);
  if (s->ulDisplayType != GDO_DISPLAY_CRT) return FALSE;
  const bool macro = Caps(s, 0x800);
  const ULONG r833 = macro ? Rd(s, 833) : 0;
  if (macro) Wr(s, 833, r833 & ~0x70000u);
  const ULONG r857 = Rd(s, 857);
  if (GcoFeature(s, 2, 0x200000) && r857 == 2) Wr(s, 857, 0);
  const ULONG pll45 = ulGCOReadPllRegister(Pll(s), 45), pll8 = ulGCOReadPllRegister(Pll(s), 8);
  vGCOWritePllRegister(Pll(s), 45, pll45 & ~0xC0u, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8 & ~0xC0u, 0);
  const ULONG r21 = Rd(s, 21), r160 = Rd(s, 160), r22 = Rd(s, 22);
  Wr(s, 21, r21 | 0x8000);
  Wr(s, 160, (s->ulDacForce << 8) | (r160 & ~0x3FF00u) | 0xF0);
  Wr(s, 22, (r22 & ~0x8001u) | 0xA);
  Wait100(10);
  const ULONG sensed = Rd(s, 22);
  vGCOWritePllRegister(Pll(s), 45, pll45, 0);
  vGCOWritePllRegister(Pll(s), 8, pll8, 0);
  Wr(s, 22, r22), Wr(s, 160, r160), Wr(s, 21, r21), Wr(s, 857, r857);
  if (macro) Wr(s, 833, r833);
  return (sensed & 0x80) ? TRUE : FALSE;
}

BOOL bCRTBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type) {
  CRT_STATE* s = CrtState(state);
  if (!s || !info || !gdo) return FALSE;
  // Every attempt starts from a clean object: nothing of a failed earlier type leaks into this one.
  vGXOResetKeepingTypes(s);
  const ULONG size = gdo->ulSize;
  PVOID owner = gdo->pvOwner;
  PFN_DAL_OBJECT_SERVICE service = gdo->pfnService;
  std::memset(gdo, 0, sizeof(*gdo));
  gdo->ulSize = size, gdo->pvOwner = owner, gdo->pfnService = service;

  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = type;
  s->ulDisplayType = type;
  s->Start.AdapterInfo = *info;
  s->Start.pvMiniport = miniport;
  if (bGCOIsCmdTableRom(info)) s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  s->Header.pvState = s;

  const GCO_ASIC_CAPS* caps = pGCOFindAsicCaps(info->ulChipFamily);
  if (!caps) return FALSE;
  s->ulControllerMask = ControllerMask(caps);
  for (int i = 0; i < 4; ++i) s->Header.aulFeature[i] = caps->aulFeature[i];
  s->ulDisplayCaps = caps->ulCrtCaps;
  s->ulDacAdjust = caps->ulDacAdjust;
  if (!(caps->ulCrtDisplays & type)) return FALSE;

  vGXOSetBaseAddressMask(&s->Header);
  s->ulRules |= ulGCOReadRegistryBitTable(miniport, CRT_RULE_TABLE, CRT_RULE_ROWS, 0);
  ULONG probe = 0;
  if (GcoFeature(s, 3, 0x80) && !bGCOReadRegistryDwordIf(miniport, "Q9GxO_UseI2cLayer", &probe))
    s->ulRules |= CRTRULE_I2C_LAYER;
  s->ulFeatureSet = ulGCOReadAsicFeatureSet(miniport);
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) vGCOReadBiosOverrides(s);

  ULONG slot = 0;
  if (type == GDO_DISPLAY_CRT) {
    slot = 0;
    gdo->pszName = "Q9 CRT";
  } else if (type == GDO_DISPLAY_CRT2) {
    slot = 1;
    gdo->pszName = "Q9 CRT2";
  } else {
    slot = 2;
    gdo->pszName = "Q9 CV";
  }
  const GCO_OUTPUT_RECORD& out = caps->aOutputs[slot];
  gdo->ulDisplayFlags = out.ulProperties;
  gdo->ulExclusionMask = out.ulExclusion;
  // The two analog monitors' flags word (device-data kind 5 offered and taken directly); component video
  // has its own (its ROM description, centred timings, custom modes).
  if (type != GDO_DISPLAY_CV) gdo->ulOptionCaps |= 0x30;
  s->ulDacForce = out.ulDacForce;
  ReadBandGap(s, out, slot);

  const ULONG f = info->ulChipFamily;
  auto in = [f](ULONG lo, ULONG hi) { return f >= lo && f <= hi; };
  if (f == 6 || f == 7) {
    ULONG pa = 0;
    if (info->ulAsicRevision < 2 || (bGCOReadRegistryDwordIf(miniport, "NX41_PA12N", &pa) && pa)) s->ulDacAdjust = 0x880000;
  } else if (in(44, 46) || f == 54 || f == 55 || f == 52 || f == 53 || in(56, 59)) {
    const bool dacx = bGCOCvUsesDacx(miniport, FALSE);
    if (dacx) s->Header.aulFeature[0] |= 0x4000000;
    if (type == GDO_DISPLAY_CRT && !dacx) gdo->ulDisplayFlags = 4, gdo->ulExclusionMask = 0x40;
    if (type == GDO_DISPLAY_CRT2 && dacx) gdo->ulExclusionMask |= 0x40;
    if (type == GDO_DISPLAY_CV) {
      gdo->ulOptionCaps |= 0x8;  // the option word's 0x8, as when the ROM describes the output
      if (dacx) gdo->ulExclusionMask = 0x14;
    }
    if (f == 44 && info->ulAsicRevision == 1) s->Header.aulFeature[3] |= 0x2000;
    // The later chips whose second CRT (or component video on the second DAC) the ROM puts on the TV DAC
    // save the DAC registers the ROM names around their load detection.
    const bool tvDacType = type == GDO_DISPLAY_CRT2 || (type == GDO_DISPLAY_CV && dacx);
    if ((f == 52 || f == 53 || in(56, 59)) && GcoFeature(s, 3, 0x100000) && tvDacType && bCRTUsesTvDac(s))
      s->Header.aulFeature[2] |= 0x80000;
  } else if (!(f == 5 || f == 8 || f == 22 || f == 23 || in(25, 27) || f == 42 || f == 43 || in(47, 49) || f == 51)) {
    return FALSE;
  }
  s->ulExclusion = gdo->ulExclusionMask;
  BOOL registryDecides = FALSE;
  if (type == GDO_DISPLAY_CRT2 && GcoFeature(s, 3, 0x80000) && bCVReadRomVideoOut(s, &registryDecides))
    s->usRomDacIndex = s->Cv.Rom.usDacIndex;
  if (type == GDO_DISPLAY_CV) bCVReadRomInfo(s, gdo);
  if (!bCRTIsTypeAvailable(s)) return FALSE;
  bGCOIsTestEnvironment(s);

  // Whether the output already drives a display.
  if (type == GDO_DISPLAY_CRT) {
    if (Caps(s, 0x4))
      gdo->ulActiveAtStart = (Rd(s, 21) >> 15) & 1;
    else
      gdo->ulActiveAtStart = ((Rd(s, 22) & 0x8000) || (Rd(s, 21) & 0xC00)) ? 0 : 1;
  } else if (Via2ndPanelPath(s)) {
    gdo->ulActiveAtStart = 0;
    // The one chip of the family with this path senses its second CRT on GPIO 102/104/105 when it carries
    // 128 MB; with less it has no sense line and reports no display.
    if (info->ulDeviceId == CRT2_PANEL_PATH_DEVICE_ID)
      s->Header.aulFeature[2] |= info->ulFrameBufferLength == 0x8000000 ? 0x8u : 0x10u;
    Set(s, 162, 0x8000000);
    ULONG mhz = 0;
    s->ulMaxDac2Frequency = bGCOReadRegistryDwordIf(miniport, "CRTOPTION_MaxDac2Freq", &mhz) && mhz ? mhz : 24000;
  } else if (Caps(s, 0x4)) {
    gdo->ulActiveAtStart = (Rd(s, 254) >> 7) & 1;
  } else {
    gdo->ulActiveAtStart = (!(Rd(s, 31) & 0x2) || (Rd(s, 254) & 0x800010)) ? 0 : 1;
  }

  s->ulHooks = ulGCOReadRegistryBitTable(miniport, CRT_HOOK_TABLE, CRT_HOOK_ROWS, 0);
  const ULONG h = s->ulHooks;
  const bool adjustable = !(type == GDO_DISPLAY_CRT2 && Via2ndPanelPath(s));
  gdo->Release = vGXORelease;
  gdo->Enable = bCRTEnable;
  gdo->DisableOutput = vCRTDisableOutputSlot;
  gdo->EnableOutput = vCRTEnableOutputSlot;
  gdo->SetMode = ulCRTSetMode;
  gdo->SetModeExtended = vCRTSetModeExtendedSlot;
  gdo->ulCapsB |= GDO_B_SET_MODE_EXTENDED;
  gdo->IsModeSupported = bCRTIsModeSupported;
  gdo->DetectDisplay = bCRTDetectSlot;
  gdo->GetConnectorInfo = ulCRTGetConnectorInfo;
  gdo->ulCapsB |= GDO_B_CONNECTOR_INFO;
  gdo->GetOutputStatus = ulCRTGetOutputStatus;
  gdo->ulCapsB |= GDO_B_OUTPUT_STATUS;
  if (h & CRTHOOK_Blank) gdo->Blank = vCRTBlank, gdo->ulCapsA |= GDO_A_BLANK;
  if (adjustable) {
    if (h & CRTHOOK_CSync) gdo->GetCSyncRange = vCRTGetCSyncRange, gdo->SetCSync = vCRTSetCSync, gdo->ulCapsA |= 0x100000;
    if (h & CRTHOOK_Position)
      gdo->GetPositionRange = vCRTGetPositionRange, gdo->SetPosition = vCRTSetPosition, gdo->ulCapsA |= 0x30;
    if (h & CRTHOOK_Size) gdo->GetSizeRange = vCRTGetSizeRange, gdo->SetSize = vCRTSetSize, gdo->ulCapsA |= 0xC0;
    if (h & CRTHOOK_HSync) gdo->GetHSyncRange = vCRTGetHSyncRange, gdo->SetHSync = vCRTSetHSync, gdo->ulCapsA |= 0x40000;
    if (h & CRTHOOK_VSync) gdo->GetVSyncRange = vCRTGetVSyncRange, gdo->SetVSync = vCRTSetVSync, gdo->ulCapsA |= 0x80000;
  }
  if (h & CRTHOOK_Dpms) gdo->SetDpmsState = GdoSlot<ulCRTSetDpmsState>::Call, gdo->ulCapsA |= GDO_A_DPMS;
  // Announced by every object the hook allows, the last type's (component video) too: its sibling call
  // finds the list done.
  if (h & CRTHOOK_EnableSibling) gdo->EnableSibling = bCRTEnableSibling, gdo->ulCapsB |= GDO_B_SIBLING;
  if (h & CRTHOOK_MonitorInfo) gdo->GetMonitorInfo = ulCRTGetMonitorInfo, gdo->ulCapsB |= GDO_B_MONITOR_INFO;
  // The second CRT on the TV DAC of the later chips is found by the longer load detection.
  if (type == GDO_DISPLAY_CRT2 && (GcoFeature(s, 2, 0x8) || ((f == 47 || f == 49) && bCRTUsesTvDac(s))))
    gdo->DetectDisplay = bCRTDetectSlotB;
  // Connector and DDC line (kind 2 on line 2 unless the board says otherwise). The layer reads the
  // monitor's identification through the line hooks, or through its I2C layer on the engine's line under
  // the rule. Component video has them too: its adapter box answers on the connector's DDC line with the
  // formats the set takes.
  s->ulConnectorKind = 2;
  s->ulDdcLine = 2;
  if (h & CRTHOOK_SetDisplayConnector) {
    ulCRTSetDisplayConnector(s, 0);
    if (type == GDO_DISPLAY_CV) s->ulConnectorKind = 2;  // the line only: its connector kind stays its own
    if (f == 5) gdo->SetDisplayConnector = ulCRTSetDisplayConnector, gdo->ulCapsB |= GDO_B_DISPLAY_CONNECTOR;
    else if (s->ulRules & CRTRULE_I2C_LAYER) gdo->ulDdcLine = s->ulEngineLine;
  }
  if (h & CRTHOOK_PreDdc) gdo->PreDDCQuery = vCRTPreDDCQuery, gdo->ulCapsB |= GDO_B_PRE_DDC;
  if (h & CRTHOOK_ReadLine) gdo->ReadLine = ulCRTReadLine, gdo->ulCapsB |= GDO_B_READ_LINE;
  if (h & CRTHOOK_WriteLine) gdo->WriteLine = vCRTWriteLine, gdo->ulCapsB |= GDO_B_WRITE_LINE;
  if (h & CRTHOOK_PostDdc) gdo->PostDDCQuery = vCRTPostDDCQuery, gdo->ulCapsB |= GDO_B_POST_DDC;
  if (bGCOHasRomVideoTable(&s->Start)) {
    s->Header.aulFeature[1] |= 0x100;
    if (f == 45 || f == 48 || f == 54) s->Header.aulFeature[0] |= 0x400000;
  }
  if (type == GDO_DISPLAY_CV) return bCVBuildInterface(s, gdo);
  return TRUE;
}

BOOL bCRTCreateNext(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_STATE* s = CrtState(state);
  if (!s || !s->pList) return FALSE;
  const LONG built = lGXOCreateNext(s->pList, bCRTBuildInterface, miniport, state, info, gdo);
  if (built < 0) return FALSE;
  if (ULONG(built) + 1 < s->pList->ulCount && (s->ulHooks & CRTHOOK_EnableSibling)) {
    gdo->ulCapsB |= GDO_B_SIBLING;
    gdo->EnableSibling = bCRTEnableSibling;
  }
  return TRUE;
}

BOOL bCRTInitObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_STATE* s = CrtState(state);
  if (!s) return FALSE;
  std::memset(s, 0, sizeof(*s));
  constexpr ULONG kTypes[3] = {GDO_DISPLAY_CRT, GDO_DISPLAY_CRT2, GDO_DISPLAY_CV};
  for (ULONG i = 0; i < 3; ++i) s->aEntries[i] = {sizeof(GXO_TYPE_ENTRY), kTypes[i], GXO_TYPE_NOT_TRIED, 0};
  s->List = {3, 0, s->aEntries};
  s->pList = &s->List;
  return bCRTCreateNext(miniport, state, info, gdo);
}

BOOL bCRTEnableSibling(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  CRT_STATE* s = CrtState(state);
  const CRT_STATE* p = CrtState(previous);
  if (!s || !p || !p->pList || !info || !gdo || gdo->ulSize != GDO_INTERFACE_SIZE) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->pList = p->pList;
  return bCRTCreateNext(miniport, state, info, gdo);
}

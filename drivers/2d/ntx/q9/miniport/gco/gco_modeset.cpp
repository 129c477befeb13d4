// The controller mode set (timing choice, CRTC and flat-panel timing, pixel PLL, routing, base, pitch,
// format, display FIFO, the record of the mode), timing adjustments, panel power, the controller
// queries, and the display layer's service wrappers.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"

namespace {

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }
constexpr ULONG kExpand = 0x20000000, kKeepAspect = 0x1000000, kCentredCv = 0x2000000;
constexpr ULONG kFlat = GDO_DISPLAY_LCD | GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX;

const GCO_TIMING_ENTRY* BuiltinRow(const DAL_MODE* m) {
  const GCO_TIMING_ENTRY* row = nullptr;
  return bGCOFindMode(m, &row) ? row : nullptr;
}

// Polarity of a display entry's timing whose flags say "not given": the built-in row's, else negative.
void FixPolarity(GCO_CRTC_TIMING* t, const DAL_MODE* m) {
  if (!(t->usFlags & GCO_TIMING_POLARITY_NOT_GIVEN)) return;
  const GCO_TIMING_ENTRY* row = BuiltinRow(m);
  t->usFlags = USHORT((t->usFlags & ~0xCu) | (row ? row->Timing.usFlags & 0xC : 0xC));
}

}  // namespace

// ---- the mode set ----

// The panel output bits of chips with feature word 2 bit 0x80000: register 159 bit 0x1000 for controller
// 0; for controller 1 register 254 bit 0x40000000 set for a progressive image, cleared for an interlaced one.
BOOL bGCOAdjustPanelOutputBits(GCO_STATE* s, ULONG c, const GCO_CRTC_REGS* regs) {
  if (!GcoFeature(s, 2, 0x80000) || c > 1 || !regs) return FALSE;
  if (c == 0) ulGCOSetRegisterBits(s, 159, 0x1000, TRUE);
  else ulGCOSetRegisterBits(s, 254, 0x40000000, !(regs->usFlags & GCO_TIMING_INTERLACED));
  return TRUE;
}

// The PLL sync option of a controller driving a TV: bit 0x1000000 of PLL 9 (46) set when the horizontal
// sync starts 2 or more characters after the display end (an unsigned difference), cleared otherwise.
void vGCOSetPllSyncOption(GCO_STATE* s, ULONG c, const GCO_CRTC_REGS* regs) {
  if (c > 1 || !regs) return;
  const ULONG gap = ULONG(regs->usHSyncStart) - (ULONG(regs->usHDisplay) + 1);
  vGCOWritePllRegister(s, c ? 46 : 9, gap >= 2 ? 0x1000000 : 0, ~0x1000000u);
}

ULONG ulGCOSetModeExtended(PVOID state, DAL_MODE* modeArg, ULONG c, ULONG start, ULONG pitch, ULONG displays,
                           PVOID listArg) {
  GCO_STATE* s = S(state);
  if (!s) return 0;
  GCO_CRTC_REGS regs{};
  auto* list = static_cast<GCO_DISPLAY_ENTRY*>(listArg);
  GCO_DISPLAY_ENTRY *flat = nullptr, *crt = nullptr, *cv = nullptr;
  bool prepared = false;
  // 1: the display list.
  if (list && c < GCO_MAX_CONTROLLERS) {
    s->aulStatus[c] &= ~0x8u;
    for (ULONG i = 0; i < GCO_DISPLAY_ENTRIES; ++i) {
      GCO_DISPLAY_ENTRY& e = list[i];
      if (!bGCOIsTimingSane(&e.Timing)) continue;
      const ULONG type = e.ulDisplayType;
      if (type & (GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX)) {
        flat = &e;
        if ((e.ulManufacturer & 0xFFFF) == 14388 && (e.ulProduct & 0xFFFF) == 1740) s->aulStatus[c] |= 0x8;
        if (e.ulManufacturer == GCO_PREPARED_TIMING_MARK) prepared = true;
      }
      if (type & (GDO_DISPLAY_CRT | GDO_DISPLAY_CRT2)) crt = &e;
      if (type & GDO_DISPLAY_CV) cv = &e;
    }
  }
  // 2-3.
  if (GcoFeature(s, 1, 0x10)) vGCOSetScratchModeSetBit(s);
  if (!bGCOValidController(s, c)) return 0;
  if (!modeArg && (displays & 0x7F)) return 0;
  DAL_MODE mode = modeArg ? *modeArg : DAL_MODE{};
  // 4: no display on the controller.
  if (!(displays & 0x7F)) {
    if (c == 1) {
      s->aCrtcRegs[1] = {};
      s->aulStatus[1] |= 0x1;
      ulGCOSetRegisterBits(s, 202, 0x8000, FALSE);
      vGCOWrite(s, 254, (ulGCORead(s, 254) & 0xFDFFF0FF) | 0x4000000);
      vGCOWritePllRegister(s, 45, 0, ~0x3u);
      vGCOWritePllRegister(s, 42, 0x2, ~0x2u);
      s->aulDisplayMask[1] = 0;
      vGCOReprogramOtherPixelPll(s, 1);
      return 1;
    }
    s->aulDisplayMask[0] = 0;
    s->aulStatus[0] |= 0x1;
    mode = {0, 320, 240, 8, 60};
    start = ulGCORead(s, 137) & s->aulDisplayBaseMask[0];
    pitch = 512;
    ulGCOSetRegisterBits(s, 138, 0x8000, FALSE);
  }
  // 5-6.
  if (displays & GDO_DISPLAY_LCD) vGCOSetOutputControlByte(s, mode.ulRefreshRate);
  ULONG gate = 0;
  vGCOSavePllGate(s, c, &gate);
  if (GcoFeature(s, 1, 0x10) && c == 0 && (displays & kFlat)) {
    vGCOSetExpansionScratch(s, 0, (displays & kExpand) != 0);
    vGCOSetAspectScratch(s, (displays & kKeepAspect) != 0);
  }
  const ULONG gen = c ? 254 : 20;
  ulGCOSetRegisterBits(s, gen, 0x2, FALSE);
  // 7: the timing by display kind. The timing-choice bits (0x2, 0x10) describe this mode set's choice:
  // only the flat-panel choosers set them, every other kind leaves them clear.
  ULONG result = 0, flags = displays;
  bool ok = true;
  ULONG panelWidth = 0;
  s->aulStatus[c] &= ~0x12u;
  if (displays & GDO_DISPLAY_LCD) {
    ok = bGCORegsForLcd(s, &mode, &flags, &regs, &result);
    s->aulStatus[c] |= result & 0x12;
    panelWidth = s->Panel.usWidth;
  } else if (displays & (GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX)) {
    const ULONG kind = (displays & GDO_DISPLAY_DFP) ? GDO_DISPLAY_DFP : GDO_DISPLAY_DFPX;
    const ULONG t = kind == GDO_DISPLAY_DFP ? 0 : 1;
    DAL_MODE native{0, s->aulDfpSize[t][0], s->aulDfpSize[t][1], mode.ulBitsPerPixel, 60};
    if (prepared && flat) native = {0, flat->Timing.usHDisplay, flat->Timing.usVDisplay, mode.ulBitsPerPixel, 60};
    if (!native.ulWidth) native = {0, mode.ulWidth, mode.ulHeight, mode.ulBitsPerPixel, 60};
    ok = bGCORegsForFlatPanel(s, &mode, &native, &flags, kind, flat, &regs, &result);
    s->aulStatus[c] |= result & 0x12;
    panelWidth = native.ulWidth;
    if (ok && (regs.usFlags & GCO_TIMING_INTERLACED)) ulGCOSetRegisterBits(s, gen, 0x2, TRUE);
  } else if (displays & GDO_DISPLAY_TV) {
    ok = bGCORegsFromTvTiming(s, &mode, displays, &regs);
  } else if (displays & GDO_DISPLAY_CV) {
    DAL_MODE m = mode;
    if (!GcoFeature(s, 1, 0x10000000))
      m.ulRefreshRate = ((m.ulWidth == 720 && m.ulHeight == 480) || (m.ulWidth == 1280 && m.ulHeight == 720)) ? 59 : 60;
    GCO_CRTC_TIMING t{};
    if (cv) {
      t = cv->Timing;
      FixPolarity(&t, &m);
      vGCORegsFromTiming(s, &t, &regs);
    } else {
      const ULONG table = ((displays & kCentredCv) || (s->ulRules1 & GCORULE_UseCVCentredTimings)) ? 2 : GcoFeature(s, 3, 0x400) ? 1 : 0;
      if (bGCOFindComponentVideoTiming(s, &m, table, &t)) vGCORegsFromTiming(s, &t, &regs);
      else ok = bGCORegsFromBuiltinTiming(s, &m, &regs);
    }
    mode.ulRefreshRate = m.ulRefreshRate;
  } else {
    if (crt) {
      GCO_CRTC_TIMING t = crt->Timing;
      FixPolarity(&t, &mode);
      vGCORegsFromTiming(s, &t, &regs);
    } else if (!bGCORegsFromBuiltinTiming(s, &mode, &regs)) {
      ULONG lcdFlags = displays;
      ok = (mode.ulFlags & 0x8000) && bGCORegsForLcd(s, &mode, &lcdFlags, &regs, &result);
    }
    if (ok && (regs.usFlags & GCO_TIMING_INTERLACED)) ulGCOSetRegisterBits(s, gen, 0x2, TRUE);
    flags &= ~kExpand;
  }
  if (!ok) {
    vGCORestorePllGate(s, c, gate);
    return 0;
  }
  // 8. From here a failure takes the mode-change mark back off with the PLL gate.
  if (GcoFeature(s, 1, 0x10)) vGCOSetModeChangeBit(s, TRUE);
  auto fail = [&]() {
    s->bHighResolutionDfp = FALSE;
    if (GcoFeature(s, 1, 0x10)) vGCOSetModeChangeBit(s, FALSE);
    vGCORestorePllGate(s, c, gate);
    return 0;
  };
  ulGCOResetDisplayControl(s);
  // 9: clocks of a pending request, else the requested power level: a change of level with the panel
  // power switched around it while the other controller's LCD is not enabled; otherwise the switch
  // alone, which also brings back a level the hardware left while its number stayed current.
  if (s->ulPendingFlag) {
    vGCOApplyPendingClocks(s);
  } else if (s->ucRequestedLevel != s->ucCurrentLevel && !bGCOIsOtherLcdEnabled(displays, c, s)) {
    vGCOSetPanelPower(s, c == 0, s->Panel.ucPanelFlags, s->Panel.ucPanelType, s->ulFeatureSet, 1);
    bGCOSwitchPowerLevel(s, s->ucRequestedLevel);
    vGCOSetPanelPower(s, c == 0, s->Panel.ucPanelFlags, s->Panel.ucPanelType, s->ulFeatureSet, 0);
  } else {
    bGCOSwitchPowerLevel(s, s->ucRequestedLevel);
  }
  // 10.
  s->aulDisplayMask[c] = displays;
  if (c == 0) {
    vGCOProgramPanelScaler(s, FALSE, nullptr, (displays & GDO_DISPLAY_LCD) ? s->Panel.usWidth : 0);
    ulGCOSetRegisterBits(s, 21, 0x400, TRUE);
    vGCOWritePllRegister(s, 2, 0, ~0x2u);
    ulGCOSetRegisterBits(s, 20, 0x3000000, TRUE);
  } else {
    vGCOWritePllRegister(s, 42, 0, ~0x2u);
    ulGCOSetRegisterBits(s, 254, 0x2800000, TRUE);
    ulGCOSetRegisterBits(s, 20, 0x1000000, TRUE);
  }
  // 11: the CRTC timing (the ROM's tables first on a command-table ROM that asks for them).
  GCO_CRTC_TIMING timing{};
  vGCORegsToTiming(&regs, &timing);
  bool written = false;
  if (GcoCmdRom(&s->Start) && (s->ulRules2 & Q9GxO_UseVeldFuncTables)) {
    // The image's horizontal borders are characters; the ROM's overscan routine takes pixels.
    const GCO_OVERSCAN borders{8u * regs.ucHBorderLeft, 8u * regs.ucHBorderRight, regs.usVBorderTop,
                               regs.usVBorderBottom};
    written = bGCORomSetCrtcTiming(&s->Start, c, &timing) && bGCORunRomTable40(&s->Start, c, &borders);
  }
  if (!written) {
    vGCOWriteCrtcTiming(s, c, &mode, &regs);
    ulGCOSetHtotalRemainder(s, c, displays, &timing);
    vGCOSetComponentVideoSyncPixel(s, c, &timing, displays);
  }
  // 12: flat-panel timing.
  const bool crt2Flat = (displays & GDO_DISPLAY_CRT2) && GcoFeature(s, 1, 0x2000000);
  if (!(displays & kFlat) && !crt2Flat) {
    if (c == 0) ulGCOSetRegisterBits(s, 161, 0x1040000, FALSE);
  } else {
    const ULONG kind = (displays & GDO_DISPLAY_DFP) ? GDO_DISPLAY_DFP : (displays & GDO_DISPLAY_DFPX) ? GDO_DISPLAY_DFPX
                                                                                                   : GDO_DISPLAY_LCD;
    vGCOWriteFlatPanelTiming(s, c, &mode, kind, &regs);
    if ((displays & (GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX)) && !regs.ucPanelControl)
      vGCOSetFlatPanelSyncPixel(s, c, displays, &timing);
  }
  // 13.
  bGCOAdjustPanelOutputBits(s, c, &regs);
  if ((displays & GDO_DISPLAY_LCD) && c == 0) bGCOAdjustRefreshForState(s, &regs, s->ucCurrentLevel);
  // 14: the pixel clock.
  ULONG clock = regs.usPixelClock;
  if ((displays & GDO_DISPLAY_DFPX) && GcoFeature(s, 2, 0x20)) clock *= 2;
  // The divider search's high-resolution flag, set here as the mode set describes it: an internal DFP mode
  // wider than 1600 pixels (the search's own description says taller than 1600 lines; the mode set owns
  // the flag).
  s->bHighResolutionDfp = (displays & GDO_DISPLAY_DFP) && mode.ulWidth > 1600 && (s->ulRules2 & GCORULE_SameDividersForIntAndExtTMDS);
  GCO_PLL_SETTING pll{};
  if (!ulGCOComputePixelPll(s, c, clock, 0, &pll, displays)) return fail();
  s->bHighResolutionDfp = FALSE;
  if (!(s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) && ulGCONeedPixelPllUpdate(s, c, &pll)) {
    // A panel on dividers of its own is powered down around their change.
    ULONG panelRefDiv = 0;
    const bool panelDividers = bGCOGetPanelRefDiv(s, displays, &panelRefDiv) != FALSE;
    if (panelDividers) vGCOSetPanelPower(s, c == 0, s->Panel.ucPanelFlags, s->Panel.ucPanelType, s->ulFeatureSet, 1);
    const BOOL programmed = vGCOProgramPixelPll(s, c, &pll);
    if (panelDividers) vGCOSetPanelPower(s, c == 0, s->Panel.ucPanelFlags, s->Panel.ucPanelType, s->ulFeatureSet, 0);
    if (!programmed) return fail();
  }
  s->aPixelPll[c] = pll;
  regs.usPllRefDiv = pll.usRefDiv, regs.usPllFbDiv = pll.usFbDiv, regs.usPllFbFrac = pll.usFbFrac;
  regs.ucPllPostDiv = pll.ucPostDiv;
  if (s->ulPllThreshold && s->ulPllThreshold < clock) vGCOWritePllRegister(s, 8, 0x100, ~0x100u);
  // 15: routing.
  if (displays & (GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX)) vGCORouteFlatPanel(s, c, flags);
  if (displays & GDO_DISPLAY_LCD) {
    vGCOField(s, 180, 0xF0000000, ULONG(regs.ucPanelControl) << 28);
    vGCORouteLcd(s, c, flags);
  }
  if (displays & (GDO_DISPLAY_CRT | GDO_DISPLAY_CRT2)) {
    vGCORouteCrt(s, c, flags);
    vGCOSetDacControl(s, displays);
  }
  if (displays & GDO_DISPLAY_TV) {
    vGCOWritePllRegister(s, c ? 46 : 9, regs.ucHtotalRemainder & 0xF, ~0xFu);
    vGCORouteTv(s, c, flags);
  }
  if (displays & GDO_DISPLAY_CV) vGCORouteComponentVideo(s, c, flags);
  vGCOSetPrimaryDacExpansion(s, c, flags);
  // 16: base and pitch.
  const ULONG base = c ? 201 : 137, pitchReg = c ? 203 : 139, mask = s->aulDisplayBaseMask[c];
  if (!(mode.ulFlags & 0x2000)) vGCOWrite(s, base, (ulGCORead(s, base) & ~mask) | start);
  vGCOField(s, pitchReg, 0x7FF, pitch / 8);
  // 17: pixel format.
  const ULONG code = ulGCOPixelFormatCode(s, c, mode.ulBitsPerPixel);
  const bool doubleScan = (mode.ulWidth == 320 || mode.ulWidth == 400) && !(displays & GDO_DISPLAY_CV) &&
                          !(c == 0 && GcoFeature(s, 4, 0x1000000) && (displays & kFlat) && !(flags & kExpand));
  if (c == 0) {
    ulGCOSetRegisterBits(s, 22, 0x100, TRUE);
    ULONG v = (ulGCORead(s, 20) & ~0xF01u & ~0x4000000u) | code << 8 | (doubleScan ? 1 : 0);
    vGCOWrite(s, 20, v);
    ulGCOSetRegisterBits(s, 21, 0x400, FALSE);
  } else {
    vGCOWrite(s, 254, (ulGCORead(s, 254) & ~0xF01u & ~0x4800000u) | code << 8 | (doubleScan ? 1 : 0));
  }
  // 18: TMDS: the transmitter's PLL control for the clock, and the coherent mode (latched through bit 31
  // of register 169 on the chips whose transmitter takes its settings at that edge).
  if (displays & GDO_DISPLAY_DFP) {
    ULONG control = 0;
    if (bGCOFindPairAbove(&s->aTmdsPairs[GCO_PAIRS_TMDS], clock, &control)) vGCOWrite(s, 170, control);
    if (GcoFeature(s, 2, 0x40)) {
      const ULONG v = (ulGCORead(s, 169) & ~0x90000000u) | (s->aulCoherentMode[0] ? 0x10000000 : 0);
      if (GcoFeature(s, 2, 0x22000)) {
        vGCOWrite(s, 169, v | 0x80000000);
        vGCOWrite(s, 169, v);
      } else {
        vGCOWrite(s, 169, v);
      }
    }
    if ((s->ulRules2 & GCORULE_ForceCoherentTMDSForHighMode) && mode.ulWidth >= 1600 && mode.ulHeight >= 1200)
      ulGCOSetRegisterBits(s, 169, 0x10000000, FALSE);
  }
  // 19: the panel scaler, whose settle waits take the refresh of the mode being set.
  s->aCurrentMode[c] = mode;
  if (c == 0 && (displays & kFlat) && (flags & kExpand)) {
    ULONG width = panelWidth;
    if (displays & GDO_DISPLAY_LCD)
      width = s->Panel.usWidth;
    else if (const ULONG kept = s->aulDfpSize[(displays & GDO_DISPLAY_DFP) ? 0 : 1][0]; kept && GcoFeature(s, 4, 0x100))
      width = kept;  // the transmitter's panel as SetDfpSize gave it
    vGCOProgramPanelScaler(s, TRUE, &regs, width);
  }
  // 20: display FIFO.
  s->aulDisplayMask[c] = displays;
  vGCOProgramDisplayFifo(s, c, clock, &mode, ULONG(regs.usHDisplay) + 1);
  if (displays & GDO_DISPLAY_TV) vGCOSetPllSyncOption(s, c, &regs);
  // 21: the record of the mode.
  mode.ulFlags = (mode.ulFlags & ~0xFFFFu) | regs.usFlags;
  s->aCurrentMode[c] = mode;
  const ULONG vtotal = ULONG(regs.usVTotal) + 1, htotal = (ULONG(regs.usHTotal) + 1) * 8;
  // The line-rate word GetDisplayOffset reports: lines per second (vertical total x refresh), what its
  // readers take it for; (htotal / 8) x refresh would report about a fifth of the line rate.
  s->aulLineRate[c] = vtotal * mode.ulRefreshRate;
  s->aulFrameTime[c] = clock ? ulGCOFloatDiv(ulGCOFloatFromInt(htotal * vtotal), ulGCOFloatFromInt(clock * 10000))
                             : GCO_FLOAT_ZERO;
  vGCORestorePllGate(s, c, gate);
  if (c == 0 && GcoFeature(s, 1, 0x100)) ulGCOSetRegisterBits(s, 212, 0x80000000, TRUE);
  // 22.
  const bool doublingBefore = (s->aPixelPll[1 - c].ulFlags & 1) != 0;
  s->aCrtcRegs[c] = regs;
  s->aFirstSet[c] = regs;
  // Status bit 0 stays: it is the palette's "not loaded yet" mark, which only a palette load clears.
  if (bGCODoublingCondition(s, 1 - c, s->aPixelPll[1 - c].ucPostDiv) != doublingBefore)
    vGCOReprogramOtherPixelPll(s, c);
  // 23-25.
  if (GcoFeature(s, 1, 0x10)) {
    vGCOSetModeChangeBit(s, FALSE);
    VIDEO_X86_BIOS_ARGUMENTS a{};
    a.Eax = 0xA08F;
    a.Ebx = 0x8300;
    bMPCallVideoBios(s->Start.pvMiniport, &a);
  }
  vGCOStall100(s, 10 * s->ulSetModeDelay);
  if (GcoFeature(s, 4, 0x20000)) vGCOCheckOverlayPowerOption(s);
  return 1;
}

ULONG ulGCOSetMode(PVOID state, DAL_MODE* mode, ULONG c, ULONG start, ULONG pitch, ULONG displays) {
  return ulGCOSetModeExtended(state, mode, c, start, pitch, displays, nullptr);
}

// ---- timing adjustments ----

ULONG ulGCOSetAdjustmentTimings(PVOID state, ULONG c, const GXO_TIMING_ADJUST* record) {
  GCO_STATE* s = S(state);
  if (!s || !record || !bGCOValidController(s, c)) return 0;
  if (s->ulRules1 & GCORULE_UseBiosToSetModePLL) return 1;  // the BIOS sets the mode's PLL
  GXO_TIMING_ADJUST a = *record;  // a copy: out-of-range sync starts are dropped below
  const ULONG o = c ? 64 : 0;
  const bool onlyClock = a.usPixelClock && !a.usHTotal && !a.usHSyncStart && !a.usVTotal && !a.usVSyncStart &&
                         !a.usRefDiv && !a.usFbDiv && !(a.ulFlags & 0xF);
  ULONG clock = a.usPixelClock;
  GCO_PLL_SETTING pll{};
  if (onlyClock) {
    // Flag 0x10 asks for the ROM panel's own dividers when it has them.
    const bool panel = (a.ulFlags & 0x10) && (s->aulDisplayMask[c] & GDO_DISPLAY_LCD) && bGCOGetPanelDividers(s, &pll);
    if (!panel && !ulGCOComputePixelPll(s, c, clock, 0, &pll, s->aulDisplayMask[c])) return 0;
  } else {
    const DAL_MODE& m = s->aCurrentMode[c];
    if ((m.ulWidth < 640 || m.ulHeight < 480) && !(s->aulDisplayMask[c] & GDO_DISPLAY_TV)) return 1;
    const GCO_CRTC_REGS& first = s->aFirstSet[c];
    if ((a.ulFlags & 0x3) == 0x3) {
      vGCOField(s, 128 + o, 0x3FF, first.usHTotal);
      vGCOField(s, 130 + o, 0xFFF, first.usVTotal);
    }
    if ((a.ulFlags & 0xC) == 0xC) {
      vGCOField(s, 129 + o, 0x1FFF, ULONG(first.usHSyncStart) * 8 + first.ucHSyncStartPixel);
      ULONG vs = first.usVSyncStart;
      if (s->aulDisplayMask[c] & GDO_DISPLAY_TV) vs = (ULONG(first.usVDisplay) + first.usVTotal) / 2;
      vGCOField(s, 131 + o, 0xFFF, vs);
    }
    const ULONG ht = a.usHTotal ? a.usHTotal : ulGCORead(s, 128 + o) & 0x3FF;
    const ULONG vt = a.usVTotal ? a.usVTotal : ulGCORead(s, 130 + o) & 0xFFF;
    const ULONG vd = (ulGCORead(s, 130 + o) >> 16) & 0xFFF;
    if (a.usHSyncStart && (ULONG(a.usHSyncStart) >> 3) + 11 > ht) a.usHSyncStart = 0;
    if (a.usVSyncStart && (ULONG(a.usVSyncStart) <= vd || ULONG(a.usVSyncStart) >= vt)) a.usVSyncStart = 0;
    if (a.usHTotal) vGCOField(s, 128 + o, 0x3FF, a.usHTotal);
    if (a.usHSyncStart) vGCOField(s, 129 + o, 0x1FFF, a.usHSyncStart);
    if (a.usVTotal) vGCOField(s, 130 + o, 0xFFF, a.usVTotal);
    if (a.usVSyncStart) vGCOField(s, 131 + o, 0xFFF, a.usVSyncStart);
    if (a.usRefDiv && a.usFbDiv && a.ucPostDiv) {
      // The record's dividers; the PLL control of the clock they give comes from the transmitter's pairs.
      pll = {a.usRefDiv, a.usFbDiv, USHORT(GcoFeature(s, 2, 0x1) ? a.usFbFrac : 0), a.ucPostDiv, 0, 0};
      clock = ULONG((ULONGLONG(pll.usFbDiv) * 10 + pll.usFbFrac) * s->ulPllReference /
                    (ULONGLONG(pll.usRefDiv) * pll.ucPostDiv * 10));
      ULONG control = 0;
      if (bGCOFindPairAbove(&s->aTmdsPairs[GCO_PAIRS_TMDS], clock, &control)) pll.ulControl = control;
    } else {
      clock = ULONG(ULONGLONG(ht + 1) * (vt + 1) * 8 * m.ulRefreshRate / 10000);
      if (!ulGCOComputePixelPll(s, c, clock, 0, &pll, s->aulDisplayMask[c])) return 0;
    }
  }
  if (!(s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) && !vGCOProgramPixelPll(s, c, &pll)) return 0;
  vGCOProgramDisplayFifo(s, c, clock, &s->aCurrentMode[c], ULONG(s->aCrtcRegs[c].usHDisplay) + 1);
  return 1;
}

// ---- panel power ----

void vGCOSetPanelPower(GCO_STATE* s, BOOL controller0, UCHAR panelFlags, UCHAR panelType, ULONG featureSet, ULONG value) {
  bGCOWaitVerticalBlankEdge(s, controller0 ? 0 : 1);
  if ((panelFlags & 1) || GcoCmdRom(&s->Start)) {
    if (value) {
      ulGCOSetRegisterBits(s, 180, 0x2, TRUE);
      if (panelType & 0x2) ulGCOSetRegisterBits(s, 180, 0x80000, FALSE);
      if (featureSet & 0x2) vGCOStall100(s, 20);
    } else {
      ulGCOSetRegisterBits(s, 180, 0x2, FALSE);
      if ((panelType & 0x2) && !(ulGCORead(s, 180) & 0x80000)) ulGCOSetRegisterBits(s, 180, 0x80000, TRUE);
    }
  } else {
    ulGCOSetRegisterBits(s, 162, 0x2, value != 0);
  }
}

namespace {

// The controller parked (PLL 8's gate bit up, the panel scaler off, no pixel format) around the panel
// PLL's step: register 187 bit 0x2 cleared, or with `chipStep` the chip's own step, the panel PLL's
// defaults (`vGCOWritePllDefaults`), which the chips with their spread spectrum on the panel PLL take in
// its place as the LCD object does when it stops spread spectrum.
void ParkedPanelStep(GCO_STATE* s, ULONG c, bool chipStep) {
  const ULONG pll8 = ulGCOReadPllRegister(s, 8);
  if (!(pll8 & 0x40)) vGCOWritePllRegister(s, 8, 0x40, ~0x40u);
  const ULONG gen = c ? 254 : 20;
  const ULONG r20 = ulGCORead(s, gen), r163 = ulGCORead(s, 163), r164 = ulGCORead(s, 164);
  ulGCOSetRegisterBits(s, 163, 0x2000000, FALSE);
  ulGCOSetRegisterBits(s, 164, 0x2000000, FALSE);
  ulGCOSetRegisterBits(s, gen, 0xF00, FALSE);
  if (chipStep) vGCOWritePllDefaults(s);
  else ulGCOSetRegisterBits(s, 187, 0x2, FALSE);
  vGCOWrite(s, gen, r20), vGCOWrite(s, 163, r163), vGCOWrite(s, 164, r164);
  if (!(pll8 & 0x40)) vGCOWritePllRegister(s, 8, 0, ~0x40u);
}

}  // namespace

void vGCOQuiesceController(GCO_STATE* s, ULONG c) { ParkedPanelStep(s, c, false); }

// The panel switched off: flag 0x1 leaves it to the video BIOS's display power call; flag 0x2 asks for the
// panel PLL's step with the controller parked (a panel running spread spectrum), flag 0x80 for the chip's
// own step there (the panel PLL's defaults) in place of clearing register 187 bit 0x2.
// No step of the object calls it, nor this controller's quiescing below it: the mode set only blanks the
// panel around a change of clocks or dividers (`vGCOSetPanelPower`), and switching the panel off and on
// belongs to the LCD display object's own sequences. Powering the panel down from a mode-set step would
// leave it dark, since the object has no step that powers it up again. (Kept, listed as such.)
void vGCOPanelPowerOff(GCO_STATE* s, ULONG c, ULONG flags, ULONG delayMs) {
  if (flags & 1) {
    vGCOSetDpmsByBios(s, GDO_DISPLAY_LCD, 0x84);
  } else if (ulGCORead(s, 180) & 1) {
    ULONG gate = 0;
    if (GcoFeature(s, 4, 0x10)) vGCOSavePllGate(s, 1, &gate);
    ulGCOSetRegisterBits(s, 180, 0x1, FALSE);
    if (GcoFeature(s, 4, 0x10)) ulGCORead(s, 180), ulGCORead(s, 180), vGCORestorePllGate(s, 1, gate);
    vGCOStall100(s, delayMs ? 10 * delayMs : 2000);
  }
  if (flags & 0x2) {
    ulGCOSetRegisterBits(s, 181, 0x2000, FALSE);
    if (flags & 0x80) ParkedPanelStep(s, c, true);
    else vGCOQuiesceController(s, c);
  }
  if (GcoFeature(s, 2, 0x200000)) ulGCOSetRegisterBits(s, 181, 0xC0000, FALSE);
  else ulGCOSetRegisterBits(s, 180, 0x800000, FALSE);
}

// ---- queries ----

ULONG ulGCOGetCrtcLine(PVOID state, ULONG c) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return 0;
  const ULONG saved = ulGCOReadPllRegister(s, c ? 45 : 8);
  vGCOWritePllRegister(s, c ? 45 : 8, 0, ~0x40u);
  const ULONG line = (ulGCORead(s, c ? 196 : 132) >> 16) & 0xFFF;
  vGCOWritePllRegister(s, c ? 45 : 8, saved & ~(c ? 0xFFFF06BCu : 0xFFF3FC2Cu), c ? 0xFFFF06BC : 0xFFF3FC2C);
  return line;
}

ULONG ulGCOGetCrtcTimings(PVOID state, ULONG c, GCO_CRTC_READBACK* out) {
  GCO_STATE* s = S(state);
  if (!out || !bGCOValidController(s, c)) return 0;
  const ULONG o = c ? 64 : 0;
  const ULONG h = ulGCORead(s, 128 + o), hs = ulGCORead(s, 129 + o), v = ulGCORead(s, 130 + o),
              vs = ulGCORead(s, 131 + o), bh = ulGCORead(s, 141 + o), bv = ulGCORead(s, 142 + o);
  out->ulHTotal = h & 0x3FF;
  out->ulVTotal = v & 0xFFF;
  out->ulHDisplayEnd = (h >> 16) & 0x1FF;
  out->ulVDisplayEnd = (v >> 16) & 0xFFF;
  out->ulPixelClock = ulGCOGetPixelClock(s, c);
  out->usRightBorder = USHORT(bh & 0x7F);
  out->usLeftBorder = USHORT((bh >> 16) & 0x7F);
  out->usBottomBorder = USHORT(bv & 0x3FF);
  out->usTopBorder = USHORT((bv >> 16) & 0x3FF);
  out->usHSyncStart = USHORT((hs >> 3) & 0x3FF);
  out->usVSyncStart = USHORT(vs & 0xFFF);
  out->usHSyncWidth = USHORT((hs >> 16) & 0x3F);
  out->usVSyncWidth = USHORT((vs >> 16) & 0x1F);
  return 1;
}

ULONG ulGCOGetControllerState(PVOID state, ULONG query, ULONG c) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c) || query != 0) return 0;
  if (c == 0) return ulGCORead(s, 10) & (GcoCmdRom(&s->Start) ? 0x3000 : 0xF00);
  return ((ulGCORead(s, 163) | ulGCORead(s, 164)) & 0x2000000) ? TRUE : FALSE;
}

ULONG ulGCOGetControllerStateSingle(PVOID state, ULONG, ULONG c) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return 0;
  return ((ulGCORead(s, 164) | ulGCORead(s, 163)) & 0x2000000) ? TRUE : FALSE;
}

ULONG ulGCOGetDisplayOffset(PVOID state, ULONG c, GCO_DISPLAY_SURFACE_INFO* record) {
  GCO_STATE* s = S(state);
  if (!record || !bGCOValidController(s, c)) return 0;
  GCO_DISPLAY_SURFACE_INFO& i = *record;
  const ULONG o = c ? 64 : 0;
  i.ulBase = ulGCORead(s, 137 + o) & s->aulDisplayBaseMask[c];
  i.ulLineRate = s->aulLineRate[c];
  const ULONG offset = ulGCORead(s, 138 + o), gen = ulGCORead(s, c ? 254 : 20);
  ULONG flags = 0;
  // The offset-control value is the register's low 4 bits whether or not flag 0x1 says it is in use.
  i.ulOffsetControl = offset & 0xF;
  if ((s->ulRules1 & GCORULE_ENABLETILEDMEMORYCALCULATION) && (offset & 0x8000)) flags |= GCO_SURFACE_TILED;
  if (s->aulStatus[c] & 0x2) flags |= GCO_SURFACE_STATUS_BIT1;
  if (s->aulStatus[c] & 0x10) flags |= GCO_SURFACE_STATUS_BIT4;
  if (ulGCORead(s, 141 + o)) flags |= GCO_SURFACE_BORDER;
  if (gen & 0x2) flags |= GCO_SURFACE_GENERAL_BIT1;
  if (gen & 0x1) flags |= GCO_SURFACE_GENERAL_BIT0;
  i.ulFlags |= flags;
  i.ulTileWidth = 256, i.ulTileHeight = 8;
  return 1;
}

BOOL bGCOIsDeviceMappingSupported(PVOID state, ULONG c, ULONG displays) {
  GCO_STATE* s = S(state);
  if (!bGCOValidController(s, c)) return FALSE;
  return (GcoFeature(s, 4, 0x40000) && (displays & GDO_DISPLAY_CRT) && c == 1) ? FALSE : TRUE;
}

// The command-table object maps one display to a controller at a time.
BOOL bGCOIsDeviceMappingSupportedCmd(PVOID, ULONG, ULONG displays) {
  return __builtin_popcount(displays & 0x7F) == 1 ? TRUE : FALSE;
}

// Subtype 4 asks for a controller's current timing, from its stored register image. Only that request is
// served (0): another subtype answers "not supported" (2) and a controller the chip lacks "failed" (1),
// so that the layer's callers never take the untouched request for a timing.
ULONG ulGCOServiceRequest(PVOID state, DAL_SERVICE_REQUEST* r) {
  GCO_STATE* s = S(state);
  if (!s || !r || r->ulSubType != 4) return DAL_SERVICE_NOT_SUPPORTED;
  if (!bGCOValidController(s, r->ulController)) return DAL_SERVICE_FAILED;
  GCO_CRTC_TIMING t;
  vGCORegsToTiming(&s->aCrtcRegs[r->ulController], &t);
  std::memcpy(&r->ulFlags, &t, sizeof t);
  return 0;
}

void vGCOSetDfpSize(PVOID state, ULONG width, ULONG height, ULONG type) {
  GCO_STATE* s = S(state);
  if (!s) return;
  if (type == GDO_DISPLAY_DFP) s->aulDfpSize[0][0] = width, s->aulDfpSize[0][1] = height;
  if (type == GDO_DISPLAY_DFPX) s->aulDfpSize[1][0] = width, s->aulDfpSize[1][1] = height;
}

void vGCOPackSyncField(PULONG word, ULONG low, ULONG high) {
  if (word) *word = (*word & ~0x1FF0000u) | ((((high << 4) & 0x1FF) | (low & 0xF)) << 16);
}
ULONG ulGCOGetDacDetectMask() { return 0xE000000; }

// ---- the layer's services and the system BIOS ----

ULONG ulGCOCallDalService(PFN_DAL_OBJECT_SERVICE callback, PVOID instance, ULONG c, ULONG value, PVOID out32) {
  if (!callback) return 0;
  DAL_SERVICE_REQUEST r{};
  r.ulSize = DAL_SERVICE_REQUEST_SIZE;
  r.ulValue = value;
  r.ulType = DAL_SERVICE_CONTROLLER;
  r.ulSubType = 4;
  r.ulController = c;
  if (callback(instance, &r) != DAL_SERVICE_DONE) return 0;
  if (out32) std::memcpy(out32, &r.ulFlags, 32);
  return 1;
}

// The display objects' own requests of the layer (the command-table objects ask with it whether the layer
// takes a display type or an output format).
ULONG ulGCOCallDalServiceEx(PFN_DAL_OBJECT_SERVICE callback, PVOID instance, ULONG c, ULONG value, ULONG subtype,
                            ULONG type) {
  if (!callback) return 0;
  DAL_SERVICE_REQUEST r{};
  r.ulSize = DAL_SERVICE_REQUEST_SIZE;
  r.ulValue = value;
  r.ulType = type;
  r.ulSubType = subtype;
  r.ulController = c;
  return callback(instance, &r) == DAL_SERVICE_DONE ? 1 : 0;
}

// The layer's display bits as the BIOS of the object's ROM kind names them (any object's state): the
// legacy ROM's order (the ROM readers' remap), or the command-table scratch layout.
ULONG ulGCOMapDisplaysForBios(PVOID state, ULONG d) {
  const GXO_STATE_START* s = GxoStart(state);
  if (!s) return 0;
  if (!GcoCmdRom(s)) return ulGCORemapDisplayBits(d);
  struct Map {
    ULONG dal, cmd;
  };
  static constexpr Map kMap[] = {{0x1, 0x1}, {0x2, 0x2}, {0x4, 0x4}, {0x8, 0x8}, {0x10, 0x10}, {0x20, 0x80}, {0x40, 0x100}};
  ULONG out = 0;
  for (const Map& m : kMap)
    if (d & m.dal) out |= m.cmd;
  return out;
}

// The video BIOS's display power call, for any object's state: the controller's, and the CRT's and the
// LCD's for their outputs. The VESA form belongs to the chips whose feature set (read as the objects read
// it) has bit 0x4, and there only to power-state requests (bit 7).
// Any object's state: the controller object's and the display objects' headers carry the feature words
// of the chip's capability row, which the family names. The command-table families have no such row (the
// command-table controller object keeps no feature words): their fixed slot set announces the calls.
BOOL bGCOSystemBiosCalls(const GXO_STATE_START* s) {
  if (!s) return FALSE;
  const GCO_ASIC_CAPS* caps = pGCOFindAsicCaps(s->AdapterInfo.ulChipFamily);
  return !caps || (caps->aulFeature[0] & 0x40) ? TRUE : FALSE;
}

void vGCOSetDpmsByBios(PVOID state, ULONG displays, ULONG powerState) {
  const GXO_STATE_START* s = GxoStart(state);
  if (!bGCOSystemBiosCalls(s)) return;
  VIDEO_X86_BIOS_ARGUMENTS a{};
  if (ulGCOReadAsicFeatureSet(s->pvMiniport) & 0x4) {
    if (!(powerState & 0x80)) return;
    a.Eax = 0x4F10;
    a.Ebx = (powerState & 1) ? 0x0081 : 0x0481;
  } else {
    a.Eax = 0xA08E;
    a.Ecx = powerState | ulGCOMapDisplaysForBios(state, displays) << 8;
  }
  bMPCallVideoBios(s->pvMiniport, &a);
}

// ---- display FIFO ----

ULONG ulGCOGetControllerBpp(GCO_STATE* s, ULONG c) {
  static constexpr ULONG kBpp[9] = {0, 0, 8, 16, 16, 24, 32, 16, 16};
  const ULONG code = (ulGCORead(s, c ? 254 : 20) >> 8) & 0xF;
  return code < 9 ? kBpp[code] : 0;
}

ULONG ulGCOClockDependentRequest(GCO_STATE* s, ULONG e) {
  const bool fast = s->ulTargetEngine > 10500 || s->ulTargetMemory > 10500;
  return fast ? ((e > 21 ? e - 16 : e) | e << 8) : 0x4C4C;
}

void vGCOSetDisplayRequestSize(GCO_STATE* s, ULONG c, ULONG bpp, ULONG widthChars) {
  ULONG e = bpp * widthChars / 16;
  if (s->ulRequestSizeLimit) e = std::min(e, s->ulRequestSizeLimit);
  if (c < GCO_MAX_CONTROLLERS && bGCOSurfaceLayout23(s->aulSurfaceLayout[c])) e = std::min<ULONG>(e, 120);
  e = std::min<ULONG>(e, 0x7F);  // a 7-bit field: a larger request is the largest, never wrapped
  e = GcoFeature(s, 2, 0x200000) ? ulGCOClockDependentRequest(s, e) : e | e << 8;
  const ULONG reg = c ? 252 : 188;
  vGCOWrite(s, reg, (ulGCORead(s, reg) & 0x2F808080) | e | 0x30000000);
}

void vGCOSetDisplayLatencyLegacy(GCO_STATE* s, ULONG clock, ULONG bpp) {
  vGCOWrite(s, 188, 0x20007F7F);
  if (!bpp) return;
  // Clocks in MHz as GCO_FIXED.
  auto fx = GcoFixedRatio;
  const ULONG eClock = s->RomPll.usDefaultEngineClock;
  ULONG mClock = s->RomPll.usDefaultMemoryClock;
  if (!(s->Start.ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT)) {
    const ULONG m = ulGCOGetMemoryClock(s, nullptr);
    if (m) mClock = m;
  }
  if (!eClock || !mClock) return;
  const GCO_FIXED E = fx(eClock, 100), M = fx(mClock, 100);
  const ULONG r81 = ulGCORead(s, 81), r86 = ulGCORead(s, 86);
  ULONG d = ((r81 >> 2) & 3) + 1, e = (r81 & 3) + 1, f = ((r81 >> 4) & 7) + 1, h = (r86 >> 2) & 3;
  const bool half = bGCOIsHalfRateMemoryDivider(s);
  const bool bus64 = s->Start.AdapterInfo.ulMemoryWidth == 64;
  // F = (E x 3 - (register 984 AND 7) x 50) / 3.
  GCO_FIXED Fc = E;
  vGCOFixedMul(&Fc, {3, 0});
  vGCOFixedSub(&Fc, {(ulGCORead(s, 984) & 7) * 50, 0});
  vGCOFixedDiv(&Fc, {3, 0});
  auto over = [](GCO_FIXED n, GCO_FIXED dd) {
    vGCOFixedDiv(&n, dd);
    return n;
  };
  GCO_FIXED L1 = over({h * (half ? 1 : 3) + (half ? 0 : 20) + (d + 2 * f + 2 * e) * 2 + 20, 0}, M);
  vGCOFixedAdd(&L1, over({4, 0}, Fc));
  GCO_FIXED L2 = over({bus64 ? 41u : 57u, 0}, Fc);
  d += half ? (bus64 ? 16 : 8) : h + 2 * (bus64 ? 15 : 7);
  d = std::max(d, f);
  const GCO_FIXED L3 = over({e + d, 0}, M);
  GCO_FIXED A = L1, B = L2;
  vGCOFixedAdd(&A, over({8, 0}, E));
  vGCOFixedAdd(&A, L3);
  vGCOFixedAdd(&B, over({8, 0}, E));
  vGCOFixedAdd(&B, over({16, 0}, Fc));
  if (!bGCOCompareBandwidth(A, B)) A = B;
  vGCOFixedMul(&A, fx(clock, 100));
  vGCOFixedDiv(&A, {128 / bpp, 0});
  ULONG v = A.ulWhole + 1;
  if (v > 120) v = 0;
  if (s->ulRules1 & GCORULE_HIGHDISPRI) vGCOField(s, 188, 0x7F007F, (v + 3) & 0x7F);
  else vGCOField(s, 188, 0x7F0000, v << 16);
}

void vGCOProgramDisplayFifo(GCO_STATE* s, ULONG c, ULONG clock, const DAL_MODE* mode, ULONG characters) {
  if (!GcoFeature(s, 1, 0x10)) vGCOSetDisplayLatencyLegacy(s, clock, mode->ulBitsPerPixel);
  else if (GcoFeature(s, 3, 0x100)) vGCOSetDisplayRequestSize(s, c, mode->ulBitsPerPixel, characters);
  else if (GcoFeature(s, 2, 0x40000)) vGCOSetDisplayPrioritySingle(s, c);
  else if (GcoFeature(s, 3, 0x8000)) vGCOSetDisplayWatermarksSplit(s, c, characters * 8, mode->ulHeight, mode->ulBitsPerPixel);
  else vGCOSetDisplayPriorityDual(s);
}

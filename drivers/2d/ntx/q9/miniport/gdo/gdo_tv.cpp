// The TV-out object: the entry that picks the library by the ROM's TV table, the builder of the on-chip
// and VIP encoders' library, and its slots (ranges with their registry defaults, the TV standard, the
// output format, power and DPMS, blanking, detection, mode check and mode set, encoder information).
#include <cstring>

#include "gdo/gdo_tv.h"

namespace {



// A range whose default a whole 4-byte registry value replaces.
void RangeWithDefault(TV_STATE* s, GXO_ADJUST_RANGE* r, PCSTR name, LONG def, LONG lo, LONG hi, LONG bias = 0) {
  ULONG v = 0;
  if (Read4(s, name, &v)) def = LONG(v) - bias;
  Range(r, def, lo, hi);
}

// ---- the first library's slots ----

void vTVBlank(PVOID state, ULONG, ULONG blank) {
  TV_STATE* s = TvState(state);
  if (blank) {
    TvW(s, 160, Tv(s, 160) & ~0x1u);
  } else {
    TvW(s, 160, Tv(s, 160) | 0x1);
    if (TvIn(s->ulFamily, 25, 27)) Wr(s, 160, Rd(s, 160) & ~0x2u);
  }
}

void vTVRelease(PVOID state) {
  TV_STATE* s = TvState(state);
  ulERecUnregisterModule(TV_EREC_MODULE);
  vTVPowerDown(s);
}

void vTVGetSaturationRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  RangeWithDefault(TvState(st), r, "TVColourSaturation", 100, 20, 100);
}
void vTVGetContrastRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  Range(r, 100, 20, 100);
  vTVContrastDefault(TvState(st), r);
}
void vTVGetPositionRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  if (!r) return;
  RangeWithDefault(TvState(st), &r[0], "TVVerticalPosition", 0, -6, 6, 6);
  RangeWithDefault(TvState(st), &r[1], "TVHorizontalPosition", 0, -6, 6, 6);
}
void vTVGetSizeRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  if (!r) return;
  RangeWithDefault(TvState(st), &r[0], "TVVerticalSizing", 0, -10, 10, 10);
  RangeWithDefault(TvState(st), &r[1], "TVHorizontalSizing", 0, -6, 6, 6);
}
void vTVGetDotCrawlRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) { RangeWithDefault(TvState(st), r, "TVDotCrawl", 0, 0, 1); }
void vTVGetSvideoFilterRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  RangeWithDefault(TvState(st), r, "TVSvideoFilter", 1, 0, 3);
}
void vTVGetCompositeFilterRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  RangeWithDefault(TvState(st), r, "TVCompositeFilter", 1, 0, 4);
}
void vTVGetAdjustment11Range(PVOID, GXO_ADJUST_RANGE* r, ULONG) { Range(r, 88, 20, 100); }
void vTVGetLumaFlickerRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  RangeWithDefault(TvState(st), r, "TVLumaFlicker", 60, 0, 100);
}
void vTVGetOverscanRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  ULONG v = 0;
  Range(r, Read4(TvState(st), "TVEnableOverscan", &v) && (v & 0x80000000u) ? 1 : 0, 0, 1);
}
void vTVGetOutputFormatRange(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  Range(r, LONG(ulTVReportFormatCode(TvState(st)->ulOutputFormat)), 1, 7);
}

}  // namespace

// The standards the TV's lists offer (both libraries).
void vTVGetTvStandards(PVOID st, GXO_ADJUST_RANGE* r, ULONG) {
  TV_STATE* s = TvState(st);
  ULONG offered = 0x3FFF;
  if (s->ulFirstList & 0x3FFF)
    offered = s->ulFirstList;
  else if (s->ulSecondList & 0x3FFF)
    offered = s->ulSecondList;
  s->ulOfferedMask = offered;
  Range(r, LONG(s->ulStartMask), 1, LONG(offered));
}

namespace {

// The width the TV tables know a mode by: family 8 offers 1024x768 as its 512x768 mode (the check and the
// mode set look it up alike).
ULONG ulTVTableWidth(const TV_STATE* s, const DAL_MODE* mode) {
  return s->ulFamily == 8 && mode->ulWidth == 1024 && mode->ulHeight == 768 ? 512 : mode->ulWidth;
}

}  // namespace

// 1 done, 0 refused: the preparation, and on the VIP encoder the programming it runs at once.
ULONG ulTVProgramMode(TV_STATE* s, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  s->ulController = controller;
  s->pfnCallback = callback;
  s->pvCallbackContext = context;
  if (lTVPrepareMode(s, ulTVTableWidth(s, mode), mode->ulHeight) < 0) return 0;
  // The chip's encoder is programmed by the commit that follows; the VIP encoder at once.
  if (Opt(s, TVOPT_EXTERNAL) && lTVProgramTiming(s, TRUE) < 0) return 0;
  return 1;
}

namespace {

// The set slots take the value clamped to the range the matching range slot offers.
void vTVSetSaturation(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 20, 100);
  vTVSetGains(s, s->Settings.lContrast, v, FALSE);
  s->Settings.lSaturation = v;
}
void vTVSetContrast(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 20, 100);
  vTVSetGains(s, v, s->Settings.lSaturation, TRUE);
  s->Settings.lContrast = v;
}
void vTVSetAdjustment11(PVOID st, LONG v) { vTVSetContrast(st, v); }
void vTVSetSvideoFilter(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 0, 3);
  vTVProgramSvideoFilter(s, v);
  s->Settings.lSvideoFilter = v;
}
void vTVSetCompositeFilter(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 0, 4);
  vTVProgramCompositeFilter(s, v);
  s->Settings.lCompositeFilter = v;
}
// Dot crawl: the setting selects the parameter variant of the next mode set and, now, the dot-crawl offset
// p19 of the working parameters the timing is programmed from (the base copy keeps the table's, which the
// next mode set loads again: below 800 pixels the NTSC variants also differ in p8, and PAL-M's table has
// the offsets the other way round). Unless a commit is pending the timing is computed again and the
// clocks, the controller's timing, the line counts, the phase, the generator programs and the output
// stage are written again; on the families that program at commit the change leaves a commit pending.
// The sets with an offset of their own (standard 3, overscan) only store the setting.
//
// Only a change of the setting moves the offset: the layer hands every stored adjustment again after each
// mode set, and the mode set has just loaded the table's set of the setting (PAL-M and PAL-60 keep their
// 6 with dot crawl off), which the slot's own offsets would otherwise replace at every mode set.
void vTVSetDotCrawl(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 0, 1);
  if (v == s->Settings.lDotCrawl) return;
  LONG p19 = 0;
  const BOOL applies = bTVDotCrawlOffset(s, v, &p19);
  s->Settings.lDotCrawl = v;
  if (!applies) return;
  s->alWorking[19] = p19;
  if (!Opt(s, TVOPT_PENDING_COMMIT) && s->Settings.ulWidth && lTVRecompute(s) == 0) {
    vTVProgramClocks(s);
    vTVProgramControllerTiming(s);
    vTVProgramCrtcClock(s);
    vTVProgramLineCounts(s);
    vTVProgramPhase(s);
    vTVLoadGenerator(s, &s->Programs);
    vTVProgramOutputStage(s);
    vTVLumaDelayLine(s);
  }
  if (FamilyIs(s->ulFamily, {45, 46, 49, 51, 54, 55, 42})) SetOpt(s, TVOPT_PENDING_COMMIT, true);
}

// The families whose totals are looked up again before a flicker change or a commit is programmed.
bool RereadsTotals(ULONG f) { return FamilyIs(f, {42, 45, 46, 49, 51, 54, 55}); }

// The mode's totals from the table again, the stored vertical size on top.
void LookUpTotals(TV_STATE* s) {
  ULONG h = 0, v = 0;
  TV_SETTINGS& t = s->Settings;
  if (!t.ulWidth || lTVFindModeTotals(s, t.ulWidth, t.ulHeight, s->bOverscan, &h, &v) <= 0) return;
  s->ulHTotal = h, s->ulVTotal = v;
  if (s->alSize[0]) vTVApplyVerticalSize(s);
}

// Luma flicker weights the vertical filter: the filter registers alone are written again.
void vTVSetLumaFlicker(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  v = Clamp(v, 0, 100);
  if (s->Settings.ulWidth == 1024) v = Clamp(v, 20, 80);
  if (s->ucStandard == TV_STD_PAL && s->Settings.ulWidth == 640 && s->Settings.ulHeight == 480 &&
      TvOnChipFamily(s->ulFamily))
    return;
  s->Settings.lLumaFlicker = LONG(USHORT(v));
  if (RereadsTotals(s->ulFamily)) LookUpTotals(s);
  if (!Opt(s, TVOPT_PENDING_COMMIT) && s->Settings.ulWidth && lTVRecompute(s) == 0) vTVProgramFilter(s);
}

// Position and size values are first held to the ranges this object reports: the layer checks them
// against those ranges before it calls, so only a direct caller is affected, and a value far outside could
// otherwise push the stored settings (re-applied on a later standard or mode) beyond the timing limits.
//
// Position: stored (for a new standard or mode); with overscan on nothing more. A clamped value is
// stored but not programmed; otherwise the line counts, the phase and the generator programs are written
// again from the moved parameters.
void vTVSetPosition(PVOID st, LONG first, LONG second) {
  TV_STATE* s = TvState(st);
  s->alPosition[1] = Clamp(second, -6, 6);
  s->alPosition[0] = Clamp(first, -6, 6);
  if (s->bOverscan) return;
  const BOOL clamped = bTVApplyPosition(s);
  if (clamped || Opt(s, TVOPT_PENDING_COMMIT) || !s->Settings.ulWidth || lTVRecompute(s) < 0) return;
  vTVProgramLineCounts(s);
  vTVProgramPhase(s);
  vTVLoadGenerator(s, &s->Programs);
}

// Size: the horizontal value sets the active fraction (the chip's encoder rewrites only its horizontal
// scale, the external encoder's mode is programmed again without the controller's timing, which the
// fraction does not change), the vertical value the vertical total (the mode programmed again with the
// controller's timing). Only a value that changed is programmed (the layer hands both each time), and a
// clamped fraction is stored but not programmed.
void vTVSetSize(PVOID st, LONG first, LONG second) {
  TV_STATE* s = TvState(st);
  const LONG h = Clamp(second, -6, 6), v = Clamp(first, -10, 10);
  const bool hChanged = h != s->alSize[1], vChanged = v != s->alSize[0];
  s->alSize[1] = h;
  s->alSize[0] = v;
  if (s->bOverscan) return;
  const BOOL clamped = bTVApplyHorizontalSize(s);
  if (vChanged) vTVApplyVerticalSize(s);
  if (Opt(s, TVOPT_PENDING_COMMIT) || !s->Settings.ulWidth) return;
  if (vChanged) {
    lTVProgramTiming(s, TRUE);
  } else if (hChanged && !clamped && External(s)) {
    lTVProgramTiming(s, FALSE);
  } else if (hChanged && !clamped) {
    TvW(s, 113, (Tv(s, 113) & ~0xFFFu) | (ulTVHorizontalScale(s) & 0xFFF));
  }
}
// Overscan: stored as the setting, and applied by the commit that follows (the mode prepared again with
// the overscan parameter set and totals, or without them); a mode that has no overscan runs without it
// and keeps the setting for the next mode.
void vTVSetOverscan(PVOID st, LONG v) {
  TV_STATE* s = TvState(st);
  s->Settings.ulOverscan = ULONG(Clamp(v, 0, 1));
  SetOpt(s, TVOPT_PENDING_COMMIT, true);
}

ULONG ulTVSetTvStandard(PVOID st, ULONG mask) {
  TV_STATE* s = TvState(st);
  if (s->bStandardSet && mask == s->ulLastSetMask) return 2;
  s->ulLastSetMask = mask;
  s->bStandardSet = TRUE;
  const ULONG index = ulTVMaskToStandard(s, mask);
  vTVApplyStandard(s, index);
  if (Opt(s, TVOPT_BIOS_STANDARD_SERVICE)) {
    ULONG code = 0;
    switch (mask) {
      case 2: code = 4; break;
      case 8: case 32: case 64: case 128: case 256: case 512: case 2048: code = 1; break;
      case 16: code = 5; break;
      case 4096: code = 2; break;
      case 8192: code = 6; break;
      default: code = 0; break;
    }
    VIDEO_X86_BIOS_ARGUMENTS a{};
    a.Eax = 0xA08B;
    a.Ebx = 0x8200;
    a.Ecx = code;
    bMPCallVideoBios(Mp(s), &a);
  }
  ULONG result = 2;
  if (Opt(s, TVOPT_NEWER_SCRATCH))
    result = (mask & s->ulFirstList) ? 4 : 2;
  else
    result = (mask & s->ulSecondList) ? 4 : (mask & s->ulFirstList) ? 3 : 2;
  Write4(s, "TVLastStandardSet", index);
  Write4(s, "TVNTSCJFlagStatus", Opt(s, TVOPT_NTSCJ) ? 1 : 0);
  return result;
}

ULONG ulTVSetOutputFormat(PVOID st, LONG code) {
  TV_STATE* s = TvState(st);
  vTVProgramOutputFormat(s, ulTVConvertFormatCode(ULONG(code)));
  vTVSetFormatNibble(s, ULONG(code));
  return 1;
}

BOOL bTVDetectDisplay(PVOID st) {
  TV_STATE* s = TvState(st);
  if (Opt(s, TVOPT_BIOS_SENSED)) {
    const ULONG bits = (ucTVReadScratch(s, 32) >> 4) & 3;
    if (!bits) {
      s->ucConnection = 0;
      return FALSE;
    }
    s->ucConnection = (bits & 2) ? 2 : 1;
    return TRUE;
  }
  if (Opt(s, TVOPT_FORCED_DETECTION)) {
    vTVReportConnection(s, s->ucConnection == 1, s->ucConnection == 2);
    return TRUE;
  }
  const ULONG f = s->ulFamily;
  if (f < 44) return bTVDetectLegacy(s);
  if (f <= 55) return bTVDetectSwitched(s);
  return bTVDetectLate(s);
}

BOOL bTVIsModeSupported(PVOID st, DAL_MODE* mode, ULONG) {
  TV_STATE* s = TvState(st);
  if (!mode || (mode->ulRefreshRate != 60 && mode->ulRefreshRate != 50)) return FALSE;
  const bool xga = mode->ulWidth == 1024 && mode->ulHeight == 768;
  if (s->ulFamily == 8 && xga && !Opt(s, TVOPT_VKLB)) return FALSE;
  if (xga && (s->ulDisableMask & 0x1)) return FALSE;
  return bTVFindModeRow(s, ulTVTableWidth(s, mode), mode->ulHeight);
}

void vTVPreModeChange(PVOID st, DAL_MODE*) {
  TV_STATE* s = TvState(st);
  SetOpt(s, TVOPT_PENDING_COMMIT, true);
  TvW(s, 160, Tv(s, 160) & ~0x1u);
}
void vTVNoOp2(PVOID, DAL_MODE*) {}

ULONG ulTVDisableOutput(PVOID st, ULONG) {
  TV_STATE* s = TvState(st);
  vTVPowerDown(s);
  s->ulOptions &= ~(TVOPT_POWERED | TVOPT_DISPLAY_ON);
  return 1;
}
ULONG ulTVEnableOutput(PVOID st, ULONG controller) {
  TV_STATE* s = TvState(st);
  if (controller <= 1) s->ulController = controller;  // the controller the layer feeds the TV from
  vTVPowerUp(s);
  s->ulOptions |= TVOPT_POWERED;
  return 1;
}
// 1 when the state is one the TV knows (1-4).
ULONG ulTVSetDpmsState(PVOID st, ULONG state) {
  TV_STATE* s = TvState(st);
  if (state == 1) {
    if (!Opt(s, TVOPT_DISPLAY_ON)) vTVDpmsOn(s);
    SetOpt(s, TVOPT_DISPLAY_ON, true);
  } else if (state >= 2 && state <= 4) {
    vTVDpmsOff(s);
    SetOpt(s, TVOPT_DISPLAY_ON, false);
  } else {
    return 0;
  }
  return 1;
}
void vTVNotifyPowerState(PVOID st, ULONG value) {
  if (value == 2) SetOpt(TvState(st), TVOPT_DISPLAY_ON, false);
}

// The mode programming's result: 1 done, 0 refused.
ULONG ulTVSetMode(PVOID st, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  TV_STATE* s = TvState(st);
  if (!mode || controller > 1) return 0;
  return ulTVProgramMode(s, mode, controller, callback, context);
}

ULONG bTVCommitAdjust(PVOID st) {
  TV_STATE* s = TvState(st);
  if (Opt(s, TVOPT_PENDING_COMMIT)) {
    SetOpt(s, TVOPT_PENDING_COMMIT, false);
    if (s->Settings.ulWidth) {
      // A changed overscan setting loads its parameter set and totals: the mode is prepared again. Then
      // the mode's vertical position correction with the stored position (applied once, see the
      // position), the totals again where the family looks them up, and the whole programming.
      if (s->Settings.ulOverscan != s->ulOverscanPrepared &&
          lTVPrepareMode(s, s->Settings.ulWidth, s->ulRequestedHeight) < 0)
        return TRUE;
      if (!s->bOverscan) bTVApplyPosition(s);
      if (RereadsTotals(s->ulFamily)) LookUpTotals(s);
      lTVProgramTiming(s, TRUE);
    }
  }
  return TRUE;
}

ULONG ulTVGetOutputStatus(PVOID st, PULONG first, PULONG second) {
  TV_STATE* s = TvState(st);
  const ULONG r18 = (Tv(s, 18) >> 9) & 1;
  if (first) *first = (Tv(s, 16) & 0x80000000u) ? 1 : 0;
  if (second) *second = r18;
  return r18;
}

ULONG ulTVGetEncoderInfo(PVOID st, const void*, GDO_ENCODER_INFO* reply) {
  TV_STATE* s = TvState(st);
  if (!reply) return 0;
  GDO_ENCODER_INFO w{};
  const bool ext = Opt(s, TVOPT_EXTERNAL);
  w.ulSize = sizeof w;
  const ULONG ids[] = {18, 32, 33, 37, 38, 43, 44};
  for (ULONG i = 0; i < 7; ++i) w.aulTvRegisters[i] = Tv(s, ids[i]);
  w.ulPllOrTv48 = ext ? Tv(s, 48) : ulTVReadPll(s, 33);
  w.ulTv49 = ext ? Tv(s, 49) : 0;
  w.ulTv52 = ext ? Tv(s, 52) : 0;
  const ULONG more[] = {113, 115, 117, 121, 122, 128, 144, 160};
  for (ULONG i = 0; i < 8; ++i) w.aulTvRegisters2[i] = Tv(s, more[i]);
  const bool second = !ext && s->ulController == 1;
  w.ulCrtcHTotal = Rd(s, second ? 192 : 128);
  w.ulCrtcVTotal = Rd(s, second ? 194 : 130);
  w.ulTv4 = Tv(s, 4);
  w.ulMmio22 = Rd(s, 22);
  if (!ext) {
    w.ulPllA = ulTVReadPll(s, second ? 43 : 3);
    w.ulPllB = ulTVReadPll(s, second ? 44 : 4 + ((Tv(s, 2) >> 8) & 3));
  }
  w.ulClockRatio = s->Settings.ulClockRatio;
  w.ulCrtcPostDivider = s->Settings.ulCrtcPostDivider;
  w.ulCrtcFeedbackDouble = s->Settings.ulCrtcFeedbackDouble;
  w.ulReferenceClock = ulTVReferenceClockHz(s->ucReferenceClock);
  w.ulOne = 1;
  w.ulFamily = s->ulFamily;
  *reply = w;
  return 0;
}

void Fill(TV_STATE* s, GDO_INTERFACE* g) {
  g->Blank = vTVBlank;
  g->Release = vTVRelease;
  g->Enable = bTVEnable;
  g->GetSaturationRange = vTVGetSaturationRange;
  g->SetSaturation = vTVSetSaturation;
  g->GetContrastRange = vTVGetContrastRange;
  g->SetContrast = vTVSetContrast;
  g->GetPositionRange = vTVGetPositionRange;
  g->SetPosition = vTVSetPosition;
  g->GetSizeRange = vTVGetSizeRange;
  g->SetSize = vTVSetSize;
  g->GetDotCrawlRange = vTVGetDotCrawlRange;
  g->SetDotCrawl = vTVSetDotCrawl;
  g->GetSvideoFilterRange = vTVGetSvideoFilterRange;
  g->SetSvideoFilter = vTVSetSvideoFilter;
  g->GetCompositeFilterRange = vTVGetCompositeFilterRange;
  g->SetCompositeFilter = vTVSetCompositeFilter;
  g->GetAdjustment11Range = vTVGetAdjustment11Range;
  g->SetAdjustment11 = vTVSetAdjustment11;
  g->GetLumaFlickerRange = vTVGetLumaFlickerRange;
  g->SetLumaFlicker = vTVSetLumaFlicker;
  g->GetOverscanRange = vTVGetOverscanRange;
  g->SetOverscan = vTVSetOverscan;
  g->GetTvStandards = vTVGetTvStandards;
  g->SetTvStandard = ulTVSetTvStandard;
  g->GetOutputFormatRange = vTVGetOutputFormatRange;
  g->SetOutputFormat = GdoSlot<ulTVSetOutputFormat>::Call;
  g->DetectDisplay = bTVDetectDisplay;
  g->IsModeSupported = bTVIsModeSupported;
  g->PreModeChange = vTVPreModeChange;
  g->PostModeChange = vTVNoOp2;
  g->DisableOutput = GdoSlot<ulTVDisableOutput>::Call;
  g->EnableOutput = GdoSlot<ulTVEnableOutput>::Call;
  g->SetDpmsState = GdoSlot<ulTVSetDpmsState>::Call;
  g->SetMode = GdoSlot<ulTVSetMode>::Call;
  g->CommitAdjust = bTVCommitAdjust;
  g->GetEncoderInfo = ulTVGetEncoderInfo;
  g->GetConnectorInfo = ulTVGetConnectorInfo;
  g->NotifyPowerState = vTVNotifyPowerState;
  g->GetOutputStatus = ulTVGetOutputStatus;
  (void)s;
}

}  // namespace

TV_STATE* pTVBeginObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  TV_STATE* s = TvState(state);
  std::memset(s, 0, sizeof *s);
  s->Start.AdapterInfo = *info;
  s->Start.pvMiniport = miniport;
  s->ulFamily = info->ulChipFamily;
  s->pszBanner = TV_LIBRARY_BANNER;
  s->pGdo = gdo;
  return s;
}

void vTVReadSettings(TV_STATE* s) {
  ULONG v = 0;
  if (!Read4(s, "TVSettings", &v)) return;
  if (v & 0x1) {
    SetOpt(s, TVOPT_FORCED, true);
    SetOpt(s, TVOPT_CONNECTOR_SWITCH, (v & 0x2) != 0);
    if (v & 0x4) SetOpt(s, TVOPT_ROM_CONNECTOR, false);
    SetOpt(s, TVOPT_NEWER_SCRATCH, (v & 0x8) != 0);
    s->ucReferenceClock = UCHAR((v >> 8) & 0xFF);
  }
  SetOpt(s, TVOPT_HIDE_STANDARDS, (v & 0x10000) != 0);
}

// The connection kind sensed, while the encoder is powered (both libraries).
ULONG ulTVGetConnectorInfo(PVOID st, GDO_CONNECTOR_INFO* info) {
  TV_STATE* s = TvState(st);
  if (!info) return 0;
  info->ulConnector = Opt(s, TVOPT_POWERED) ? s->ucConnection : 0;
  return info->ulConnector;
}

// Byte 1161 of the aperture: with the PAL standard its low nibble carries the layer's format code (1 for
// code 1, 9 for code 2, else 0) for the encoder's path; its high nibble stays (both libraries).
void vTVSetFormatNibble(TV_STATE* s, ULONG code) {
  if (s->ucStandard != TV_STD_PAL) return;
  const ULONG nibble = code == 1 ? 1 : code == 2 ? 9 : 0, shift = 1161 % 4 * 8;
  Wr(s, 1161 / 4, (Rd(s, 1161 / 4) & ~(0xFu << shift)) | nibble << shift);
}

ULONG ulTVConvertFormatCode(ULONG code) { return code == 2 ? 1 : code == 4 ? 2 : 0; }
ULONG ulTVReportFormatCode(ULONG stored) { return stored == 1 ? 2 : stored == 2 ? 4 : 1; }

void vTVContrastDefault(TV_STATE* s, GXO_ADJUST_RANGE* range) {
  GXO_ADJUST_RANGE offered{};
  vTVGetTvStandards(s, &offered, 0);
  ULONG index = s->ucStandard;
  ULONG last = 0;
  if (Read4(s, "TVLastStandardSet", &last)) {
    ULONG asIndex = last == 0 && Opt(s, TVOPT_NTSCJ) ? 6 : last;
    if (asIndex < 8 && (ulTVStandardToMask(asIndex, FALSE) & s->ulOfferedMask)) index = last;
  }
  ULONG ntscj = 0;
  if (index == 0) Read4(s, "TVNTSCJFlagStatus", &ntscj);
  if (index > 1) return;
  PCSTR name = index == 1 ? "TVContrastDefaultPAL" : ntscj ? "TVContrastDefaultNTSCJ" : "TVContrastDefaultNTSC";
  ULONG v = 0;
  if (range && Read4(s, name, &v)) range->lDefault = LONG(v);
}

BOOL bTVBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  if (gdo->ulSize != GDO_INTERFACE_SIZE) return ulERecLog(TVERR_INTERFACE_SIZE), FALSE;
  TV_STATE* s = pTVBeginObject(miniport, state, info, gdo);
  const ULONG f = s->ulFamily;
  vTVReadSettings(s);
  ULONG v = 0;
  if (Opt(s, TVOPT_FORCED) && Read4(s, "TVForceStandard", &v)) s->ucStandard = UCHAR(v & 7);
  // A forced reference clock index above 5 names no crystal: refused with the code a ROM's gets.
  if (Opt(s, TVOPT_FORCED) && s->ucReferenceClock > 5) return ulERecLog(TVERR_REFERENCE_CLOCK), FALSE;
  if (!bTVStartEncoder(s)) return FALSE;

  gdo->ulVersion = 1;
  gdo->ulDisplayType = GDO_DISPLAY_TV;
  // Header words 7-9 (+24, +28, +32) hold the TV's first and second limit words and its controller mask,
  // whatever the record's field names call those positions.
  if (TvIn(f, 25, 27) || TvIn(f, 44, 49) || TvIn(f, 51, 59) || f == 8) gdo->ulDisplayFlags = 4;
  if (f == 44 || f == 45 || f == 46 || TvIn(f, 52, 59))
    gdo->ulExclusionMask = 80;
  else if (f == 8 || TvIn(f, 47, 49) || f == 51)
    gdo->ulExclusionMask = 16;
  else if (TvIn(f, 25, 27))
    gdo->ulExclusionMask = 1;
  gdo->ulTvWord = 7;
  gdo->pszName = "TV_GDO";
  gdo->ulCapsA = 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x100 | 0x200 | 0x400 | 0x1000 | 0x4000 | 0x8000 |
                 0x4000000 | 0x20000000 | 0x40000000;
  gdo->ulCapsB = 0x2 | 0x8 | 0x8000 | 0x40000;

  if (Read4(s, "TVEnableOverscan", &v)) {
    if (v & 0x1) gdo->ulCapsA |= 0x2000;
    if ((v & 0x1) && (v & 0x2)) SetOpt(s, TVOPT_OVERSCAN_LINE, true);
  }
  if (Opt(s, TVOPT_HIDE_STANDARDS)) gdo->ulCapsA &= ~0x4000u;
  if (TvOnChipFamily(f)) {
    if (Read4(s, "NX41_9+1", &v) && v == 1) SetOpt(s, TVOPT_NINE_PLUS_ONE, true);
    if (Read4(s, "TVY5Flag", &v) && (v & 0x1)) SetOpt(s, TVOPT_CONNECTOR_SWITCH, false);
  }
  if (f == 8 && Read4(s, "TVVKLBFlag", &v) && (v & 0x1)) SetOpt(s, TVOPT_VKLB, true);
  if (Read4(s, "TVForceDetection", &v)) {
    if (v & 0x2) SetOpt(s, TVOPT_BIOS_SENSED, true);
    if (v & 0x1) {
      SetOpt(s, TVOPT_FORCED_DETECTION, true);
      SetOpt(s, TVOPT_BIOS_SENSED, false);
      s->ucConnection = (v & 0x10000000) ? 1 : 2;
    }
    if (Opt(s, TVOPT_BIOS_SENSED)) gdo->ulCapsB |= 0x20000000;
  }
  if (Read4(s, "TVDisableModes", &v)) s->ulDisableMask = v;

  gdo->ulOptionCaps = 0x31;
  bool active = false;
  if (Opt(s, TVOPT_NEWER_SCRATCH))
    active = (ucTVReadScratch(s, 28) & 0x4) != 0;
  else if (f == 8 || TvOnChipFamily(f))
    active = (ucTVReadScratch(s, 36) & 0x4) != 0;
  else if (f == 5)
    active = (ucTVReadScratch(s, 18) & 0x2) != 0;
  if (active) {
    gdo->ulActiveAtStart = 1;
    vTVPowerDown(s);
  }
  Fill(s, gdo);
  return TRUE;
}

extern "C" BOOL bTVEnable(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  ulERecRegisterModule(TV_EREC_MODULE);
  if (!state || !info || !gdo) return FALSE;
  if (gdo->ulSize != GDO_INTERFACE_SIZE) return ulERecLog(TVERR_INTERFACE_SIZE), FALSE;
  const GCO_ROM_VIEW rom = GcoRomView(info);
  const ULONG header = ulGCOGetRomHeader(rom);
  const ULONG table = header ? usGCOReadRomWord(rom, header + 50) : 0;
  UCHAR t[5] = {};
  const bool read = table && bGCOReadRom(rom, table, t, sizeof t);
  const ULONG mark = t[1] | ULONG(t[2]) << 8;
  const ULONG length16 = read ? usGCOReadRomWord(rom, table + 4) : 0;
  if (!read || mark != 0x5654 || length16 < 12 || t[3] != 6) return bTVBuildInterface(miniport, state, info, gdo);
  const ULONG timing = usGCOReadRomWord(rom, table + 28);
  // The timing table must lie inside the image (its encoder address is at +7).
  if (!timing || timing + 8 > rom.ulLength) return ulERecLog(TVERR_ROM_TV_TABLE), FALSE;
  return bTVBuildInterfaceV2(miniport, state, info, gdo);
}

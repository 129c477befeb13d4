// Programming the TV encoder for the current mode: the picture values, the stored position and size put
// into the working parameters, and the encoder's register groups in the order the programming writes
// them. An adjustment rewrites only the groups its value changes.
#include "gdo/gdo_tv.h"

namespace {


}  // namespace

// ---- picture values ----

void vTVDerivePictureValues(TV_STATE* s) {
  const TV_SETTINGS& t = s->Settings;
  TV_PICTURE p{};
  const LONG o = Clamp(t.lPicture3, 0, 100) * 62 / 100;
  p.ulOffsetField = o / 100 <= 30 ? ULONG(31 - o / 100) | 0x20 : ULONG(o / 100 - 31);
  p.ulContrastGain = ULONG(Clamp(t.lContrast, 0, 100)) * 7 / 100;
  switch (Clamp(t.lSvideoFilter, 0, 3)) {
    case 0: p.ulLumaSwitch = 1; break;
    case 1: break;
    case 2: p.ulChromaSwitch = 1; break;
    default: p.ulSvideoBypass = 1; break;
  }
  switch (Clamp(t.lCompositeFilter, 0, 4)) {
    case 0: break;
    case 1: p.ulPeak = 1; break;
    case 2: p.ulNotch = 1; break;
    case 3: p.ulNotch = 1, p.ulTrap = 1; break;
    default: p.ulCompositeBypass = 1; break;
  }
  p.ulLumaDelay = 1;
  switch (TvComputeStandard(s)) {
    case TV_STD_NTSC:
      p.aulColourLevel[0] = Opt(s, TVOPT_NTSCJ) ? 59 : 70, p.aulColourLevel[1] = 59;
      p.aulSetup[0] = p.aulSetup[1] = 1;
      break;
    case TV_STD_PAL:
    case TV_STD_PALN:
      p.aulColourLevel[0] = p.aulColourLevel[1] = 59;
      p.ulBurstSwitch = 1, p.ulChromaShift = 62, p.lOffset = -78;
      break;
    default:  // PAL-M and PAL-60
      p.aulColourLevel[0] = 70, p.aulColourLevel[1] = 59;
      p.ulBurstSwitch = 1, p.ulChromaShift = 62, p.lOffset = TvComputeStandard(s) == TV_STD_PAL60 ? 440 : 416;
      break;
  }
  if (s->ulOutputFormat == 1) {
    p.aulColourLevel[0] = p.aulColourLevel[1] = 0;
    p.ulBurstSwitch = p.ulChromaShift = 0, p.lOffset = 0;
    p.ulLumaDelay = 0, p.aulSetup[0] = p.aulSetup[1] = 0;
    p.ulDacMode = 2;
  }
  p.ulClockRatio = t.ulClockRatio;
  s->Picture = p;
}

ULONG ulTVPictureSwitches(const TV_PICTURE& p) {
  ULONG w = (p.aulColourLevel[0] & TVPIC_LEVEL_MASK) << TVPIC_LEVEL_SHIFT;
  if (p.ulBurstSwitch) w |= TVPIC_BURST;
  if (p.ulLumaDelay) w |= TVPIC_LUMA_DELAY;
  if (p.aulSetup[0]) w |= TVPIC_SETUP1;
  if (p.aulSetup[1]) w |= TVPIC_SETUP2;
  if (p.ulLumaSwitch) w |= TVPIC_LUMA;
  if (p.ulChromaSwitch) w |= TVPIC_CHROMA;
  if (p.ulNotch) w |= TVPIC_NOTCH;
  if (p.ulTrap) w |= TVPIC_TRAP;
  if (p.ulPeak) w |= TVPIC_PEAK;
  if (p.ulSvideoBypass || p.ulCompositeBypass) w |= TVPIC_BYPASS;
  return w;
}

// The chroma shift in bits 16-24 and the offset in bits 0-8 (two's complement), as the output format of
// the external encoder writes them.
ULONG ulTVPictureStart(const TV_PICTURE& p) {
  return (p.ulChromaShift & 0x1FF) << 16 | (ULONG(p.lOffset) & 0x1FF);
}

// ---- the stored adjustments ----

// The vertical value moves the active lines (p14 down, p15 up) by two a step, the horizontal one the
// start of active video (p7, p8) by ten clocks a step, each from the base copy. On the chip's encoder a
// mode of at most 400 lines (as the layer asked for it: 320x240 is programmed on 480 lines and keeps its
// correction) also takes its mode's vertical position correction, once (every programming starts from the
// base copy, so a commit never moves the picture further).
BOOL bTVApplyPosition(TV_STATE* s) {
  LONG* p = s->alWorking;
  const LONG* b = s->alBase;
  LONG v = s->alPosition[0];
  const LONG h = s->alPosition[1];
  const ULONG height = s->ulRequestedHeight;
  if (OnChip(s) && height && height <= 400) v += s->lVerticalCorrection;
  BOOL clamped = FALSE;
  p[14] = b[14] + 2 * v, p[15] = b[15] - 2 * v;
  if (v < 0 && p[14] >= 45) p[14] = 44, p[15] = b[14] + b[15] - 44, clamped = TRUE;
  if (v >= 0 && p[14] < -4) p[14] = -4, p[15] = b[14] + b[15] + 4, clamped = TRUE;
  p[7] = b[7] + 10 * h, p[8] = b[6] - p[7];
  if (h < 0 && p[7] > 210) p[7] = 210, p[8] = b[6] - 210, clamped = TRUE;
  if (h >= 0 && p[7] < -50) p[7] = -50, p[8] = b[6] + 50, clamped = TRUE;
  return clamped;
}

BOOL bTVApplyHorizontalSize(TV_STATE* s) {
  const LONG fraction = LONG(ulTVActiveFraction(s->ulComputeStandard)) + 20000 * s->alSize[1];
  const LONG limited = Clamp(fraction, 820000, 1020000);
  s->Settings.ulActiveFraction = ULONG(limited);
  return limited != fraction;
}

// Two lines a step off the base total; -1 keeps the base totals. A total that would not be positive
// keeps the one the computation has.
void vTVApplyVerticalSize(TV_STATE* s) {
  const LONG v = s->alSize[0];
  if (v == -1) {
    s->ulVTotal = s->ulBaseVTotal, s->ulHTotal = s->ulBaseHTotal;
    return;
  }
  const LONG total = LONG(s->ulBaseVTotal) - 2 * v;
  if (total > 0) s->ulVTotal = ULONG(total);
}

LONG lTVRecompute(TV_STATE* s) {
  TV_SETTINGS& t = s->Settings;
  if (!s->ulHTotal || !s->ulVTotal || !t.ulWidth) return -1;
  t.ulCrtcHTotal = s->ulHTotal, t.ulCrtcVTotal = s->ulVTotal;
  if (vTVComputeTimingB(s) < 0) {
    ulERecLog(TVERR_PROGRAMMING);
    return -1;
  }
  return 0;
}

// ---- register groups ----

void vTVProgramClocks(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  const TV_PLL_RESULT& e = s->Computed.Encoder;
  const TV_RELATION_RESULT& c = s->Computed.Crtc;
  const ULONG pllWord = (e.ulRefDiv & 0xFF) | (e.ulFbDiv & 0x1FF) << 8 | ((e.ulRefDiv >> 8) & 7) << 18 |
                        ((e.ulFbDiv >> 9) & 3) << 21 | 1u << 23 | (e.ulPostDiv & 0xF) << 24 | 1u << 28;
  if (OnChip(s)) {
    vTVWritePll(s, 32, 0);
    vTVWritePll(s, 33, pllWord | ((TvIn(f, 22, 27) && s->ucReferenceClock >= 4) ? 0x40000000u : 0));
    vTVWritePll(s, 34, 0xC000A400);
    const ULONG pll45 = ulTVReadPll(s, 45);
    vTVWritePll(s, 45, (pll45 & ~0x100u) | (s->ulController == 1 ? 0x100u : 0));
  } else {
    TvW(s, 65, 0x01000000);
    TvW(s, 46, 0);
    TvW(s, 47, 0x10000000);
    TvW(s, 48, pllWord);
    TvW(s, 49, (c.ulRefDiv & 0xFF) | (c.ulFbDiv & 0x1FF) << 8 | ((c.ulRefDiv >> 8) & 7) << 18 |
                   ((c.ulFbDiv >> 9) & 3) << 21 | (c.bDoubled ? 1u << 25 : 0));
    TvW(s, 50, 0x00ACAC18);
    TvW(s, 52, (Tv(s, 52) & 0x1880) | ((c.ulPostDiv - 1) & 3) << 2 | 0x33);
    TvW(s, 19, 41);
  }
  TvW(s, 232, 0);
  TvW(s, 228, 0);
  TvW(s, 233, 0);
}

void vTVProgramControllerTiming(TV_STATE* s) {
  if (!s->pfnCallback || !s->pvCallbackContext) return;
  GXO_TIMING_ADJUST adjust;
  vTVComputeCrtcTiming(s, &adjust);
  s->pfnCallback(s->pvCallbackContext, s->ulController, &adjust);
}

void vTVProgramCrtcClock(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  const bool chip = OnChip(s);
  if (!chip) {
    if (s->ulController == 0) {
      vTVWritePll(s, 8, (ulTVReadPll(s, 8) & ~0x1u) | 0x2);
      if (f == 8) vTVWritePll(s, 45, ulTVReadPll(s, 45) & ~0x100u);
    } else {
      vTVWritePll(s, 45, (ulTVReadPll(s, 45) & ~0x1u) | 0x102);
    }
  }
  const bool second = s->ulController == 1 && (chip || f == 8);
  const ULONG remPll = second ? 46 : 9;
  ULONG remainder = s->Computed.ulHRemainder & 0xF;
  // Family 8 with the controller's sync width field at 0x7F counts the remainder in half characters.
  if (f == 8 && ((Rd(s, second ? 193 : 129) >> 16) & 0x7F) == 0x7F) remainder = (remainder & 3) << 1;
  vTVWritePll(s, remPll, (ulTVReadPll(s, remPll) & ~0xFu) | remainder);
}

namespace {

// The VIP families' display output control (857, and 859 on family 8).
void ProgramOutputControl(TV_STATE* s) {
  const ULONG f = s->ulFamily;
  if (!TvVipFamily(f)) return;
  const TV_SETTINGS& t = s->Settings;
  ULONG r857 = (Rd(s, 857) & 0xF800FFFF) | 0x180000 | (t.ulClockRatio == 0 ? 0x20000u : 0);
  if (f == 8) {
    r857 |= 0x10000;
    Wr(s, 859, (Rd(s, 859) & ~0x78777u) | s->ulController << 16 | (t.ulWidth == 512 && t.ulHeight == 768 ? 0x8555u : 0));
  }
  Wr(s, 857, r857);
}

// The horizontal scaler with the clock relation and the flicker filter's value (TV 112, 114).
void ProgramScalerAndFlicker(TV_STATE* s) {
  const TV_COMPUTED& k = s->Computed;
  const ULONG relation = OnChip(s) ? ((k.ulRelationMode & 7) * 4 - 31) & 0x3F : (k.ulRelationMode & 3) * 4 + 1;
  TvW(s, 112, relation << 24 | (k.ulFlickerOffset & 0x7F) << 16 | (k.ulHScale & 0xFFFF));
  TvW(s, 114, k.ulFlickerValue << 24);
}

// The scaler, the flicker filter's value, the gains and the external encoder's coefficients.
void ProgramScaler(TV_STATE* s) {
  const bool chip = OnChip(s);
  ProgramScalerAndFlicker(s);
  TvW(s, 120, 5);
  vTVSetGains(s, s->Settings.lContrast, s->Settings.lSaturation, TRUE);
  if (!chip) {
    static constexpr ULONG kCoefficients[15] = {0x3F010000, 0x7B008002, 0x00003F01, 0x341B7405, 0x7F3A7617,
                                                0x00003D04, 0x2D296C0A, 0x0E316C2C, 0x00003E7D, 0x2D1F7503,
                                                0x2927643B, 0x0000056F, 0x29257205, 0x25295050, 0x00000572};
    for (ULONG i = 0; i < 15; ++i) TvW(s, 208 + i, kCoefficients[i]);
  }
}

}  // namespace

void vTVProgramLineCounts(TV_STATE* s) {
  const TV_SETTINGS& t = s->Settings;
  const ULONG f = s->ulFamily;
  if (OnChip(s)) {
    TvW(s, 18, s->ulController == 1 ? 0x007B0204 : 0x007B0004);
    const ULONG r = s->ulController == 1 ? 858 : 856;
    Wr(s, r, (Rd(s, r) & ~0x100u) | (Opt(s, TVOPT_NINE_PLUS_ONE) ? 0x100u : 0));
  } else {
    TvW(s, 18, t.ulClockRatio & 1);
  }
  TvW(s, 32, (t.ulCrtcHTotal - 1) & 0x7FF);
  TvW(s, 33, (t.ulWidth - 1) & 0x3FF);
  if (!OnChip(s)) {
    TvW(s, 34, t.ulWidth);
    TvW(s, 35, t.ulWidth - t.ulClockRatio + 12);
  } else {
    const ULONG hs = Rd(s, s->ulController == 1 ? 193 : 129);
    const LONG v35 = LONG(hs & 0x1FF8) - 18 - (s->ulController == 0 ? 1 : 0) - (TvHoldClearFamily(f) ? 2 : 0);
    TvW(s, 35, ULONG(v35 < 0 ? 0 : v35));
  }
  TvW(s, 37, (t.ulCrtcVTotal - 1) & 0x3FF);
  TvW(s, 38, (t.ulHeight - 1) & 0x3FF);
  TvW(s, 40, s->Computed.ulFieldStep & 0xF);
  if (!OnChip(s)) TvW(s, 45, (t.ulWidth + 8) & 0x3FF);
}

namespace {

// The vertical filter's taps, phase and limiter (TV 115-117).
void ProgramVerticalFilter(TV_STATE* s) {
  const TV_COMPUTED& k = s->Computed;
  TvW(s, 115, k.ulFilterStart << 24 | (k.ulFilterSwitch & 1) << 17 | 1u << 16 | (k.ulFilterIncrement & 0xFFFF));
  TvW(s, 116, (Tv(s, 116) & 0xFFFE0000u) | (k.ulFilterPhase & 1) << 16 | (k.ulVScale & 0xFFFF));
  TvW(s, 117, k.ulLimiter << 16 | (k.ulFilterIncrement & 0xFFFF));
}

}  // namespace

// The luma flicker's registers: the vertical filter (TV 115-117), and the flicker filter's value in TV
// 112 and 114, which the luma flicker changes with the taps (writing the taps alone would leave the
// encoder filtering with the other value).
void vTVProgramFilter(TV_STATE* s) {
  ProgramScalerAndFlicker(s);
  ProgramVerticalFilter(s);
}

void vTVProgramPhase(TV_STATE* s) {
  const TV_COMPUTED& k = s->Computed;
  TvW(s, 42, k.ulPhaseField & 0xF);
  TvW(s, 43, k.ulPhaseLine & 0x7FF);
  TvW(s, 44, k.ulPhasePixel & 0x3FF);
}

void vTVProgramOutputStage(TV_STATE* s) {
  const TV_SETTINGS& t = s->Settings;
  const TV_COMPUTED& k = s->Computed;
  const ULONG f = s->ulFamily, std = TvComputeStandard(s);
  const bool chip = OnChip(s);
  if (Opt(s, TVOPT_INDEX3)) TvW(s, 20, Tv(s, 20) | 0x101 | (chip ? 0 : 0x20));
  TvW(s, 98, 0);
  const ULONG ratio = s->Picture.ulClockRatio == 1 ? 3 : s->Picture.ulClockRatio == 0 ? 2 : 1;
  TvW(s, 113, ((ratio | 0x8) | (k.ulVStep & 0xFF) << 8) << 16 | (k.ulHScale & 0xFFF));
  // The picture switches from bit 6 (the chip's encoder also sets bit 1); the low bits and the notch
  // code a bypassed composite filter keeps stay.
  TvW(s, 128, (Tv(s, 128) & 0x7000003Fu) | ulTVPictureSwitches(s->Picture) | (chip ? 0x2u : 0));
  if (chip) {
    vTVProgramCompositeFilter(s, t.lCompositeFilter);
    vTVProgramSvideoFilter(s, t.lSvideoFilter);
  } else {
    TvW(s, 4, (Tv(s, 4) & ~0x300u) | 0x200);
  }
  TvW(s, 129, ulTVPictureStart(s->Picture));
  TvW(s, 131, 0);
  const bool pal = std == 1 || std == 3 || std == 4;
  TvW(s, 130, ((pal ? 1u : 0u) << 4 | (pal ? 6u : 7u)) << 2);
  ULONG r132 = (std == 0 || std == 2) ? 0x4D8D382D : (std == 1 || std == 4) ? 0x4D8D3030 : 0x3F7F382D;
  // NTSC-J, and the external encoder whose register 3 reads 3, take the low bytes from the horizontal
  // position's base (the same bytes the NTSC-J rule gives, the high half of the standard's word kept).
  const ULONG fromPosition = ((ULONG(s->alBase[7]) - 14) & 0x7F) * 257;
  if ((std == 0 || std == 2) && Opt(s, TVOPT_NTSCJ)) r132 = 0x4D8D0000 + fromPosition;
  else if (!chip && Tv(s, 3) == 3) r132 = (r132 & 0xFFFF0000u) + fromPosition;
  TvW(s, 132, r132);
  ULONG r133 = (std == 0 || std == 2) ? (chip ? 0xB7DA : 0xB7DD) : (std == 1 || std == 4) ? 0xB0CF : 0xB7CF;
  if (chip && s->ucGeneration == 1) {
    TvW(s, 16, Tv(s, 16) | 0x20);
    if (std == 0 || std == 2)
      r133 = (f == 26 || f == 27) ? 0x89D8 : Opt(s, TVOPT_LATE_ENCODER) ? 0x89DA : 0x8BDA;
    else if (std == 1 || std == 4)
      r133 = (f == 26 || f == 27) ? 0x80CC : 0x81CF;
  }
  TvW(s, 133, r133);
  TvW(s, 192, (Tv(s, 192) & ~0x9E000000u) | 0x01000000);
  if (chip) {
    TvW(s, 116, (Tv(s, 116) & ~0x00F20000u) | ((std == 0 || std == 2) ? 0x00100000u : 0));
  } else {
    TvW(s, 48, Tv(s, 48) & ~0x20000u);
    TvW(s, 52, (Tv(s, 52) & ~0xE000u) | ((std == 0 || std == 2) ? 0x2000u : 0));
  }
  TvW(s, 192, Tv(s, 192) | 0x80000000u);
}

// The DAC: the picture's DAC mode in bits 8-9 (the output format the layer chose), and on the chip the
// ROM's DAC level for the standard in bits 16-23 (the families 56 and up take the ROM's first pair, the
// older ones its second).
void vTVProgramDac(TV_STATE* s) {
  const bool chip = OnChip(s);
  const ULONG std = TvComputeStandard(s);
  const bool pal = std == 1 || std == 3 || std == 4;
  TvW(s, 144, Opt(s, TVOPT_INDEX3) ? 0x111F : 0x000F);
  const ULONG pair = s->ulFamily >= 56 ? 0 : 2;
  const ULONG levels = Opt(s, TVOPT_DAC_LEVELS) ? s->Rom.aucDacLevels[pair + (pal ? 0 : 1)] : 0;
  const ULONG keep = Tv(s, 160) & ~0xF35Eu & ~(chip ? 0xFF0000u : 0);
  TvW(s, 160, keep | (s->Picture.ulDacMode & 3) << 8 | (chip ? 2u | levels << 16 : 18u));
}

// ---- the whole programming ----

LONG lTVProgramTiming(TV_STATE* s, BOOL callback) {
  const ULONG f = s->ulFamily;
  const bool chip = OnChip(s);
  if (lTVRecompute(s) < 0) return -1;
  vTVDerivePictureValues(s);
  // The encoder in reset while its clocks and counts change.
  if (!chip) TvW(s, 52, Tv(s, 52) & ~0x20u);
  ULONG r16 = chip ? 0x600 | 0x20 : (Tv(s, 16) & 0xE0) | 0x600;
  r16 |= 0x13;
  if (chip && !TvHoldClearFamily(f)) r16 |= 0x40000000;
  if (chip) r16 |= 0x80000000u;
  TvW(s, 16, r16);
  vTVProgramClocks(s);
  if (callback) vTVProgramControllerTiming(s);
  vTVProgramCrtcClock(s);
  ProgramOutputControl(s);
  vTVProgramLineCounts(s);
  ProgramScaler(s);
  ProgramVerticalFilter(s);
  TvW(s, 16, (Tv(s, 16) | 0x3) & ~0x10u);
  vTVProgramPhase(s);
  vTVLoadGenerator(s, &s->Programs);
  vTVProgramOutputStage(s);
  vTVProgramDac(s);
  if (!chip) TvW(s, 64, 15);
  TvW(s, 16, Tv(s, 16) & ~0x13u);
  if (!chip) vTVLumaDelayLine(s);
  return 0;
}

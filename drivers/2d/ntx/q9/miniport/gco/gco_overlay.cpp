// The overlay's picture adjustments and its YCbCr-to-RGB conversion (registers 840-845), the overlay
// gamma curves, the adjustment slots, and the switch of controller 0 to a second surface.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"

namespace {

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

GCO_FLOAT Fl(LONG n) { return ulGCOFloatFromSigned(n); }
GCO_FLOAT Ratio(LONG n, LONG d) { return ulGCOFloatDiv(Fl(n), Fl(d)); }
GCO_FLOAT Mul(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatMul(a, b); }
GCO_FLOAT Add(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatAdd(a, b); }
GCO_FLOAT Sub(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatSub(a, b); }

// sin and cos of k half-degrees, k = 0..60, to 1e-9, computed at compile time.
constexpr double kPi = 3.14159265358979323846;
constexpr double Series(double x, bool sine) {
  double term = sine ? x : 1.0, sum = term;
  for (int n = 1; n < 14; ++n) {
    const int a = sine ? 2 * n : 2 * n - 1, b = sine ? 2 * n + 1 : 2 * n;
    term = -term * x * x / (a * b);
    sum += term;
  }
  return sum;
}
struct HueTable {
  LONG sinNano[GCO_HUE_STEPS];
  LONG cosNano[GCO_HUE_STEPS];
};
constexpr HueTable MakeHueTable() {
  HueTable t{};
  for (ULONG k = 0; k < GCO_HUE_STEPS; ++k) {
    const double x = k * 0.5 * kPi / 180.0;
    t.sinNano[k] = LONG(Series(x, true) * 1e9 + 0.5);
    t.cosNano[k] = LONG(Series(x, false) * 1e9 + 0.5);
  }
  return t;
}
constexpr HueTable kHueNano = MakeHueTable();
static_assert(kHueNano.sinNano[60] == 500000000 && kHueNano.cosNano[0] == 1000000000);

struct HueFloats {
  GCO_FLOAT sin[GCO_HUE_STEPS], cos[GCO_HUE_STEPS];
  HueFloats() {
    for (ULONG k = 0; k < GCO_HUE_STEPS; ++k) {
      sin[k] = Ratio(kHueNano.sinNano[k], 1000000000);
      cos[k] = Ratio(kHueNano.cosNano[k], 1000000000);
    }
  }
};
const HueFloats& Hue() {
  static const HueFloats h;
  return h;
}

// The overlay adjustment table: registry value, default, minimum, maximum, step; the old-range rules
// widen brightness and shift gamma. Gamma runs -1 to 6 (0 to 20, default 1, under the old range), as the
// gamma programming reads it: -1 gives the table's first step (step = value + 1), which a range from 0 never reaches.
// The range slots answer this table too (for gamma not 0 to 6, or -1 to 20 under the old range): a range
// that differed from what the registry default and the settings accept would offer values the programming
// refuses (21 under the old range has no step) and hide one it takes (-1 has the first).
struct AdjustRow {
  const char* name;
  LONG def, min, max, step;
};
constexpr AdjustRow kAdjust[GCO_ADJUSTMENTS] = {
    {"GCOOPTION_DefaultOVlBrightness", 0, -100, 100, 1}, {"GCOOPTION_DefaultOvlGamma", 0, -1, 6, 1},
    {"GCOOPTION_DefaultOvlContrast", 100, 0, 200, 1},     {"GCOOPTION_DefaultOvlSaturation", 100, 0, 200, 1},
    {"GCOOPTION_DefaultOvlHue", 0, -300, 300, 5},        {"GCOOPTION_DefaultOvlAlpha", 256, 0, 256, 1},
    {"GCOOPTION_DefaultOvlAlphaPerPix", 0, 0, 7, 1},
};

AdjustRow RowFor(GCO_STATE* s, ULONG a) {
  AdjustRow r = kAdjust[a];
  if (a == GCO_ADJ_BRIGHTNESS && (s->ulRules1 & GCORULE_OldOverlayBrightnessRange)) r.min = -250, r.max = 250;
  if (a == GCO_ADJ_GAMMA && (s->ulRules1 & GCORULE_OldOverlayGammaRange)) r.def = 1, r.min = 0, r.max = 20;
  return r;
}

// Overlay gamma register sets: the standard set of 6 registers and the wide set of 18.
constexpr ULONG kStdRegs[] = {848, 849, 850, 851, 852, 853};
constexpr ULONG kStdMasks[] = {0x7FF01FF, 0x7FF01FF, 0x3FF03FF, 0x1FF03FF, 0x1FF01FF, 0x1FF01FF};
constexpr ULONG kWideRegs[] = {848, 849, 850, 851, 896, 897, 898, 899, 900, 901, 902, 903, 904, 905, 906, 907, 852, 853};
constexpr ULONG kWideMasks[] = {0x7FF01FF, 0x7FF01FF, 0x3FF03FF, 0x1FF03FF, 0x1FF07FF, 0x1FF07FF,
                                0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF,
                                0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF, 0x1FF07FF};
static_assert(std::size(kStdRegs) == std::size(kStdMasks) && std::size(kWideRegs) == std::size(kWideMasks));
// Gamma step -> curve level, and the 3-bit code per step.
constexpr UCHAR kStdLevels[8] = {0, 1, 2, 4, 7, 12, 17, 19};
constexpr UCHAR kWideLevels[8] = {0, 1, 3, 6, 11, 16, 18, 20};
constexpr UCHAR kStepCodes[8] = {1, 0, 2, 3, 4, 5, 6, 7};
// Ranges of the old gamma scale that select steps 1..7.
constexpr LONG kOldGammaRanges[8][2] = {{0, 0}, {0, 2}, {3, 5}, {6, 8}, {9, 11}, {12, 14}, {15, 17}, {18, 20}};

// One piecewise-linear segment of a curve level: {offset, slope} in the field widths of its register.
// Level 0 is the straight line; higher levels bend the dark end up (a gamma below 1).
ULONG CurveValue(ULONG level, ULONG segment, ULONG segments, ULONG mask) {
  const ULONG lowMax = mask & 0xFFFF, highMax = mask >> 16;
  const ULONG base = segment * (lowMax + 1) / segments;
  const ULONG lift = level * (segments - segment) * (lowMax + 1) / (segments * 64);
  const ULONG offset = std::min(base + lift, lowMax);
  const ULONG slope = std::min<ULONG>((highMax + 1) / 2 + (segment * level) / 4, highMax);
  return slope << 16 | offset;
}


// The 15-bit coefficient and 13-bit offset fields.
ULONG Coef(GCO_FLOAT x) { return usGCOFloatToFixedD(x) & 0x7FFF; }
ULONG Offset(GCO_FLOAT x) { return usGCOFloatToFixedE(x) & 0x1FFF; }

void WriteRow(GCO_STATE* s, ULONG r, GCO_FLOAT first, GCO_FLOAT luma, GCO_FLOAT second, GCO_FLOAT offsetBase) {
  // Registers r (840, 842, 844): coefficient at bits 1-15, luma at 17-31; r + 1: offset at 0-12, coefficient
  // at 17-31.
  vGCOField(s, r, 0xFFFEFFFE, Coef(first) << 1 | Coef(luma) << 17);
  const GCO_FLOAT offset = Sub(offsetBase, Mul(Fl(512), Add(first, second)));
  vGCOField(s, r + 1, 0xFFFE1FFF, Offset(offset) | Coef(second) << 17);
}

}  // namespace

const GCO_FLOAT* const GCO_HUE_SIN = Hue().sin;
const GCO_FLOAT* const GCO_HUE_COS = Hue().cos;

// ---- adjustments ----

void vGCOInitOverlayAdjustments(GCO_STATE* s) {
  for (ULONG a = 0; a < GCO_ADJUSTMENTS; ++a) {
    const AdjustRow r = RowFor(s, a);
    LONG v = r.def;
    ULONG raw = 0;
    if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, r.name, &raw)) {
      const LONG x = LONG(raw);
      if (x >= r.min && x <= r.max && (x - r.min) % r.step == 0) v = x;
    }
    s->alOverlayAdjust[a] = v;
    ulGCOSetOverlayAdjustment(s, a, v);
  }
}

BOOL bGCOOverlayRange(GCO_STATE* s, ULONG a, GXO_ADJUST_RANGE* range) {
  if (!s || !range || a >= GCO_ADJUSTMENTS) return FALSE;
  const AdjustRow r = RowFor(s, a);
  *range = {s->alOverlayAdjust[a], r.min, r.max, r.step};
  return TRUE;
}

ULONG ulGCOSetOverlayAdjustment(GCO_STATE* s, ULONG a, LONG value) {
  if (!s || a >= GCO_ADJUSTMENTS) return 0;
  const AdjustRow row = RowFor(s, a);
  if (value < row.min || value > row.max) return 0;
  s->alOverlayAdjust[a] = value;
  const bool old = (s->ulRules1 & GCORULE_OldOverlayBrightnessRange) != 0;
  switch (a) {
    case GCO_ADJ_BRIGHTNESS: s->aulOverlayValues[GCO_OV_KL] = Mul(Fl(value), Ratio(1, old ? 1000 : 400)); break;
    case GCO_ADJ_GAMMA: {
      ULONG i = 0;
      GCO_FLOAT d;
      // The old gamma scale follows rule word 1 bit 0x4000000 (the brightness range rule), as the chips
      // do; a value its ranges do not reach is step 0. On the new scale a value above 6 (the old gamma
      // range rule alone allows up to 20) would step past the table's 8 steps: it takes the last.
      if (old) {
        for (ULONG k = 7; k >= 1 && !i; --k)
          if (value >= kOldGammaRanges[k][0] && value <= kOldGammaRanges[k][1]) i = k;
        d = Mul(Fl(value), Ratio(5, 100));
      } else {
        i = ULONG(value + 1);
        d = Ratio(value, 7);
      }
      i = std::min<ULONG>(i, 7);
      // Kg = 1023 / (959 x 1.1678) x d + (1 - d)
      const GCO_FLOAT k = Ratio(1023 * 10000, 959 * 11678);
      s->aulOverlayValues[GCO_OV_KG] = Add(Mul(k, d), Sub(GCO_FLOAT_ONE, d));
      if (!GcoFeature(s, 1, 0x8000000)) vGCOField(s, 264, 0xE0, ULONG(kStepCodes[i]) << 5);
      const bool wide = s->ulOverlayGammaSet == 1;
      const ULONG* regs = wide ? kWideRegs : kStdRegs;
      const ULONG* masks = wide ? kWideMasks : kStdMasks;
      const ULONG n = wide ? std::size(kWideRegs) : std::size(kStdRegs);
      const ULONG level = (wide ? kWideLevels : kStdLevels)[i];
      for (ULONG j = 0; j < n; ++j) vGCOField(s, regs[j], masks[j], CurveValue(level, j, n, masks[j]) & masks[j]);
      break;
    }
    case GCO_ADJ_CONTRAST: s->aulOverlayValues[GCO_OV_KC] = Ratio(value, 100); break;
    case GCO_ADJ_SATURATION: s->aulOverlayValues[GCO_OV_KS] = Ratio(value, 100); break;
    case GCO_ADJ_HUE:
      s->bHueNegative = value < 0;
      s->ulHueIndex = std::min<ULONG>(ULONG(value < 0 ? -value : value) / 5, GCO_HUE_STEPS - 1);
      break;
    default: break;
  }
  return 1;
}

void vGCOWriteOverlayColourRegs(GCO_STATE* s) {
  const ULONG format = s->ulOverlayFormat;
  if (format == 6 || format == 7 || format == 8) {
    vGCOWrite(s, 840, ulGCORead(s, 840) & 0x10001);
    vGCOWrite(s, 841, (ulGCORead(s, 841) & 0x1E000) | 0x10000000);
    vGCOWrite(s, 842, (ulGCORead(s, 842) & 0x10001) | 0x10000000);
    vGCOWrite(s, 843, ulGCORead(s, 843) & 0x1E000);
    vGCOWrite(s, 844, (ulGCORead(s, 844) & 0x10001) | 0x1000);
    vGCOWrite(s, 845, ulGCORead(s, 845) & 0x1E000);
    return;
  }
  const GCO_FLOAT* k = s->aulOverlayValues;
  const ULONG i = std::min<ULONG>(s->ulHueIndex, GCO_HUE_STEPS - 1);
  // A negative hue turns the other way: every sine term changes sign.
  const GCO_FLOAT sn = s->bHueNegative ? ulGCOFloatNeg(GCO_HUE_SIN[i]) : GCO_HUE_SIN[i];
  const GCO_FLOAT cs = GCO_HUE_COS[i];
  const GCO_FLOAT sp = ulGCOFloatNeg(sn);  // s'
  const LONG owner = s->lOverlayOwner;
  const bool cv = owner >= 0 && owner < LONG(GCO_MAX_CONTROLLERS) && (s->aulDisplayMask[owner] & GDO_DISPLAY_CV);
  if (cv) {
    const bool sd = ULONG(s->aCrtcRegs[owner].usVTotal) + 1 <= 525;
    const GCO_FLOAT kr = sd ? Ratio(1402, 1000) : Ratio(1575, 1000), kgb = sd ? Ratio(3441, 10000) : Ratio(1873, 10000),
                    kgr = sd ? Ratio(7141, 10000) : Ratio(4681, 10000), kb = sd ? Ratio(1772, 1000) : Ratio(18556, 10000);
    const GCO_FLOAT m = Mul(k[GCO_OV_KS], k[GCO_OV_KC]);
    const GCO_FLOAT base = Mul(k[GCO_OV_KL], Fl(1023));
    WriteRow(s, 840, ulGCOFloatNeg(Mul(Mul(kr, sp), m)), k[GCO_OV_KC], Mul(Mul(kr, cs), m), base);
    WriteRow(s, 842, Mul(Add(ulGCOFloatNeg(Mul(kgb, cs)), Mul(kgr, sn)), m), k[GCO_OV_KC],
             Mul(Sub(ulGCOFloatNeg(Mul(kgb, sn)), Mul(kgr, cs)), m), base);
    WriteRow(s, 844, Mul(Mul(kb, cs), m), k[GCO_OV_KC], Mul(Mul(kb, sn), m), base);
    return;
  }
  const bool second = s->bSecondCoefficientSet != 0;
  const GCO_FLOAT e = second ? Ratio(17980, 10000) : Ratio(16007, 10000),
                  g1 = second ? Ratio(-5345, 10000) : Ratio(-8154, 10000),
                  g2 = second ? Ratio(-2139, 10000) : Ratio(-3929, 10000),
                  b = second ? Ratio(21186, 10000) : Ratio(20232, 10000);
  const GCO_FLOAT y = Ratio(11678, 10000);
  const GCO_FLOAT L = Mul(Mul(k[GCO_OV_KC], y), k[GCO_OV_KG]);
  const GCO_FLOAT m = Mul(Mul(k[GCO_OV_KS], k[GCO_OV_KC]), k[GCO_OV_KG]);
  const GCO_FLOAT y0 =
      Sub(Mul(Mul(Mul(Mul(k[GCO_OV_KC], y), k[GCO_OV_KL]), Fl(1023)), k[GCO_OV_KG]), Mul(Fl(64), L));
  WriteRow(s, 840, Mul(Mul(e, sp), m), L, Mul(Mul(e, cs), m), y0);
  WriteRow(s, 842, Mul(Sub(Mul(g2, cs), Mul(g1, sn)), m), L, Mul(Add(Mul(g2, sn), Mul(g1, cs)), m), y0);
  WriteRow(s, 844, Mul(Mul(b, cs), m), L, Mul(Mul(b, sn), m), y0);
}

// ---- the adjustment slots ----

namespace {
void Range(PVOID state, GXO_ADJUST_RANGE* r, ULONG a) { bGCOOverlayRange(S(state), a, r); }
void Set(PVOID state, ULONG a, LONG v) {
  GCO_STATE* s = S(state);
  if (s && ulGCOSetOverlayAdjustment(s, a, v)) vGCOWriteOverlayColourRegs(s);
}
}  // namespace

void vGCOGetOvBrightnessRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_BRIGHTNESS); }
void vGCOGetOvGammaRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_GAMMA); }
void vGCOGetOvContrastRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_CONTRAST); }
void vGCOGetOvSaturationRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_SATURATION); }
void vGCOGetOvHueRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_HUE); }
void vGCOGetOvAlphaRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_ALPHA); }
void vGCOGetOvAlphaPerPixRange(PVOID s, GXO_ADJUST_RANGE* r) { Range(s, r, GCO_ADJ_ALPHA_PER_PIX); }
void vGCOSetOvBrightness(PVOID s, LONG v) { Set(s, GCO_ADJ_BRIGHTNESS, v); }
void vGCOSetOvGamma(PVOID s, LONG v) { Set(s, GCO_ADJ_GAMMA, v); }
void vGCOSetOvContrast(PVOID s, LONG v) { Set(s, GCO_ADJ_CONTRAST, v); }
void vGCOSetOvSaturation(PVOID s, LONG v) { Set(s, GCO_ADJ_SATURATION, v); }
void vGCOSetOvHue(PVOID s, LONG v) { Set(s, GCO_ADJ_HUE, v); }

void vGCOSetOvAlpha(PVOID state, LONG v) {
  GCO_STATE* s = S(state);
  if (!s || v < 0 || v > 256) return;
  s->alOverlayAdjust[GCO_ADJ_ALPHA] = v;
  vGCOField(s, 856, 0xFF000002, ULONG(v == 256 ? 255 : v) << 24 | (v == 256 ? 0 : 0x2));
}

void vGCOSetOvAlphaPerPix(PVOID state, LONG mode) {
  GCO_STATE* s = S(state);
  if (!s || mode < 0 || mode > 7) return;
  s->alOverlayAdjust[GCO_ADJ_ALPHA_PER_PIX] = mode;
  vGCOField(s, 856, 0xF, (mode & 0x4) ? ULONG(mode * 4 + 1) & 0xF : 0);
}

// ---- the second surface of controller 0 ----

ULONG ulGCOSetPrimarySurface(PVOID state, ULONG address, ULONG refreshHz, ULONG format, ULONG tiling, ULONG keepOther) {
  GCO_STATE* s = S(state);
  if (!s) return 0;
  constexpr ULONG kCounterMask = 0x1FFFFF;
  auto counter = [&]() { return ulGCORead(s, 133) & kCounterMask; };
  ulGCOSetRegisterBits(s, 20, 0x2000000, FALSE);
  s->aulControllerFlags[0] |= 0x20;
  if (!keepOther) vGCOField(s, 254, 0x6000F00 | 0x800000, 0x4800000);
  vGCOField(s, 165, 0x300F, format & 0xF);
  ULONG target, waitUs, shrink;
  const ULONG frameUs = refreshHz ? 1000000 / refreshHz : 1000000;
  if (address == 0xFFFFFFFF) {
    const ULONG r138 = ulGCORead(s, 138);
    if (r138 & 0x120000) vGCOWrite(s, 138, r138 & ~0x1E0000u);
    const ULONG now = counter();
    if (now > 0x1FFFFD) target = 2, ulGCOSetRegisterBits(s, 147, 0x1000000, FALSE);
    else target = now + 2;
    ulGCOSetRegisterBits(s, 20, 0x2000000, TRUE);
    waitUs = frameUs, shrink = 10;
  } else {
    vGCOField(s, 165, 0x3000, (tiling & 0x3) << 12);
    vGCOField(s, 136, 0x0FFFFFFF, address);
    vGCOField(s, 139, 0x07FF0000, (address & 0x7FF) << 16);
    const ULONG r138 = ulGCORead(s, 138);
    if ((r138 & 0x120000) != 0x120000) vGCOWrite(s, 138, r138 | 0x1E0000);
    const ULONG now = counter();
    if (now > 0x1FFFFC) target = 3, ulGCOSetRegisterBits(s, 147, 0x1000000, FALSE);
    else target = now + 3;
    ulGCOSetRegisterBits(s, 20, 0x2000000, TRUE);
    waitUs = 2 * frameUs, shrink = 20;
  }
  // Whole frames first, then ever shorter waits; a counter that stops moving ends the wait after a second.
  ULONG waited = 0;
  bool first = true;
  while (counter() < target && waited < GCO_POLL_LIMIT_US) {
    const ULONG step = waitUs ? waitUs : 100;
    vGCOStallMicroseconds(step);
    waited += step;
    waitUs = first ? waitUs / shrink : waitUs / 2;
    first = false;
  }
  return counter();
}

// Display bandwidth a mode needs (average and peak), what the current mode uses, the fixed allowance,
// and the mode exception of the second controller.
#include "gco/gco.h"
#include "inc/dal.h"

namespace {
GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

GCO_FLOAT Fl(ULONG n) { return ulGCOFloatFromInt(n); }

// The timing a bandwidth is computed from: the caller's when complete; else for a mode flagged 0x8000
// (a mode of the LCD panel) the LCD timing the mode set would choose, and otherwise (or when there is
// none) the mode's built-in one.
bool TimingOf(GCO_STATE* s, const DAL_MODE* mode, const GCO_CRTC_TIMING* given, GCO_CRTC_TIMING* out) {
  if (given && given->usPixelClock && given->usHDisplay && given->usHTotal) {
    *out = *given;
    return true;
  }
  if (mode->ulFlags & 0x8000) {
    DAL_MODE m = *mode;
    ULONG displays = GDO_DISPLAY_LCD, result = 0;
    GCO_CRTC_REGS regs{};
    if (bGCORegsForLcd(s, &m, &displays, &regs, &result)) {
      vGCORegsToTiming(&regs, out);
      return true;
    }
  }
  const GCO_TIMING_ENTRY* row = nullptr;
  if (!bGCOFindMode(mode, &row)) return false;
  *out = row->Timing;
  return true;
}

// With the efficiency rule: + bandwidth x factor / 100 + memory bandwidth x total factor / 100.
void AddFactors(GCO_STATE* s, GCO_FIXED* bw, ULONG factor, ULONG total) {
  if (!(s->ulRules2 & GCORULE_ModeBW_Efficiency)) return;
  GCO_FIXED a = *bw, m{};
  vGCOFixedMul(&a, {factor, 0});
  vGCOFixedDiv(&a, {100, 0});
  vGCOGetMemoryBandwidth(s, &m);
  vGCOFixedMul(&m, {total, 0});
  vGCOFixedDiv(&m, {100, 0});
  vDALAddBandwidth(bw, &a);
  vDALAddBandwidth(bw, &m);
}
}  // namespace

void vGCOGetModeBandwidth(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, GCO_FIXED* out, ULONG c) {
  GCO_STATE* s = S(state);
  GCO_CRTC_TIMING t;
  if (!s || !mode || !out || !mode->ulWidth || !mode->ulHeight || !TimingOf(s, mode, timing, &t)) return;
  const ULONG H = t.usHTotal / 8, D = t.usHDisplay / 8, K = GcoFeature(s, 1, 0x10) ? 36 : 32;
  if (!H) return;
  // The fetch per line in floating point: a character count that is not a whole number of 64-bit
  // units keeps its part unit.
  GCO_FLOAT v = ulGCOFloatDiv(Fl(D * mode->ulBitsPerPixel), Fl(64));
  v = ulGCOFloatAdd(ulGCOFloatMul(v, Fl(8)), Fl(K));
  v = ulGCOFloatDiv(v, Fl(H));
  v = ulGCOFloatMul(v, Fl(t.usPixelClock));
  v = ulGCOFloatDiv(v, Fl(100));
  *out = GcoFixedFromFloat(v);
  AddFactors(s, out, s->aulBwFactors[GcoBwFactorIndex(c, GCO_BW_MODE)], s->aulBwFactors[GcoBwFactorIndex(c, GCO_BW_TOTAL)]);
}

void vGCOGetModePeakBandwidth(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, GCO_FIXED* out, ULONG c) {
  GCO_STATE* s = S(state);
  GCO_CRTC_TIMING t;
  if (!s || !mode || !out || !mode->ulWidth || !mode->ulHeight || !TimingOf(s, mode, timing, &t)) return;
  GCO_FLOAT v = ulGCOFloatMul(ulGCOFloatDiv(Fl(mode->ulBitsPerPixel), Fl(8)), Fl(t.usPixelClock));
  *out = GcoFixedFromFloat(ulGCOFloatDiv(v, Fl(100)));
  AddFactors(s, out, s->aulBwFactors[GcoBwFactorIndex(c, GCO_BW_PEAK)],
             s->aulBwFactors[GcoBwFactorIndex(c, GCO_BW_TOTAL_PEAK)]);
}

// An overlay's bandwidth on the current mode from controller 0's running pixel clock and total.
void vGCOGetCurrentModeBandwidth(PVOID state, ULONG, const GCO_OVERLAY_MODE* mode, GCO_FIXED* out) {
  GCO_STATE* s = S(state);
  if (!s || !mode || !out) return;
  const ULONG P = ulGCOGetPixelClock(s, 0), H = (ulGCORead(s, 128) & 0x3FF) + 1;
  GCO_FLOAT a =
      ulGCOFloatDiv(ulGCOFloatMul(ulGCOFloatDiv(Fl(P), Fl(H)), Fl(mode->ulSourceWidth * mode->ulBitsPerPixel)), Fl(6400));
  GCO_FLOAT b = ulGCOFloatDiv(ulGCOFloatMul(ulGCOFloatDiv(Fl(P), Fl(100)), Fl(32)), Fl(H));
  *out = GcoFixedFromFloat(ulGCOFloatAdd(a, b));
}

ULONG ulGCOGetExtraBandwidth(PVOID, PVOID, GCO_FIXED* out) {
  if (out) *out = {27, 0};
  return 1;
}

BOOL bGCOIsModeBandwidthAllowed(PVOID state, DAL_MODE* mode, ULONG c) {
  GCO_STATE* s = S(state);
  if (!s || !mode) return FALSE;
  return (s->ulRules2 & GCORULE_ModeBWException) && c == 1 && mode->ulWidth == 1600 && mode->ulHeight == 1200 && mode->ulBitsPerPixel == 32
             ? FALSE
             : TRUE;
}

// The two timing formulas the display layer derives timings with for flat panels and for monitors
// without timing data: coordinated video timings (standard and reduced blanking) and the generalized
// timing formula (vertical- or horizontal-frequency input). All arithmetic is the object's software
// floating point; the result is a CRTC timing and a record of the worksheet values.
#include <cstring>

#include "gco/gco.h"

namespace {

// A GCO_FLOAT with the operators the worksheets read naturally with.
struct Num {
  GCO_FLOAT v;
  Num(ULONG n = 0) : v(ulGCOFloatFromInt(n)) {}
  static Num Raw(GCO_FLOAT f) {
    Num n;
    n.v = f;
    return n;
  }
  friend Num operator+(Num a, Num b) { return Raw(ulGCOFloatAdd(a.v, b.v)); }
  friend Num operator-(Num a, Num b) { return Raw(ulGCOFloatSub(a.v, b.v)); }
  friend Num operator*(Num a, Num b) { return Raw(ulGCOFloatMul(a.v, b.v)); }
  friend Num operator/(Num a, Num b) { return Raw(ulGCOFloatDiv(a.v, b.v)); }
  friend bool operator<(Num a, Num b) { return lGCOFloatCompare(a.v, b.v) < 0; }
  bool Negative() const { return lGCOFloatCompare(v, GCO_FLOAT_ZERO) < 0; }
};
Num Ratio(ULONG n, ULONG d) { return Num(n) / Num(d); }
// Whole parts of non-negative values (a negative value counts as 0).
ULONG Floor(Num a) { return a.Negative() ? 0 : ULONG(ulGCOFloatToInt(a.v)); }
ULONG Round(Num a) { return Floor(a + Ratio(1, 2)); }
// Hundredths, rounded (frequencies and percentages of the detail records).
ULONG Hundredths(Num a) { return Round(a * Num(100)); }

constexpr ULONG kCell = 8;

// Vertical sync width of the coordinated timings by the picture's aspect ratio.
ULONG CvtVSync(ULONG width, ULONG height) {
  if ((width == 1024 || width == 768) && height == 1280) return 7;  // portrait 5:4 and 15:9
  struct Aspect {
    ULONG a, b, sync;
  };
  static constexpr Aspect kAspects[] = {{4, 3, 4}, {16, 9, 5}, {16, 10, 6}, {5, 4, 7}, {15, 9, 7}};
  for (const Aspect& r : kAspects)
    if (height * r.a / r.b / kCell * kCell == width) return r.sync;
  return 10;
}

bool FitsTiming(ULONG htotal, ULONG vtotal, ULONG clock) { return htotal <= 0xFFFF && vtotal <= 0xFFFF && clock <= 0xFFFF; }

// The timing both formulas end with. An interlaced request works on one field: the frame holds both fields, and
// each field carries its vertical margins. False when there is no clock or the frame does not fit the timing.
bool MakeTiming(ULONG width, ULONG lines, bool interlaced, ULONG hMargin, ULONG vMargin, ULONG totalPixels,
                Num totalLines, ULONG hFront, ULONG hSync, ULONG vPorch, ULONG vSync, ULONG clock, USHORT flags,
                GCO_CRTC_TIMING* t) {
  const ULONG frameLines = interlaced ? Floor(totalLines * Num(2)) : Floor(totalLines);
  const ULONG vDisplay = interlaced ? lines * 2 : lines;
  if (!clock || !FitsTiming(totalPixels, frameLines, clock)) return false;
  t->usFlags = flags;
  t->usHTotal = USHORT(totalPixels);
  t->usHDisplay = USHORT(width);
  t->usHSyncStart = USHORT(width + 2 * hMargin + hFront);
  t->usHSyncWidth = USHORT(hSync);
  t->usVTotal = USHORT(frameLines);
  t->usVDisplay = USHORT(vDisplay);
  t->usVSyncStart = USHORT(vDisplay + 2 * vMargin * (interlaced ? 2 : 1) + vPorch);
  t->usVSyncWidth = USHORT(vSync);
  t->usPixelClock = USHORT(clock);
  t->usLeftBorder = t->usRightBorder = USHORT(hMargin);
  t->usTopBorder = t->usBottomBorder = USHORT(vMargin);
  return true;
}

// A detail record: its size in bytes first, then the worksheet values in order (each kept to 16 bits).
class Detail {
 public:
  explicit Detail(ULONG words) : words_(words) { v_[0] = USHORT(words * 2); }
  void Put(ULONG value) {
    if (n_ < words_) v_[n_++] = USHORT(value > 0xFFFF ? 0xFFFF : value);
  }
  void CopyTo(PVOID out) const {
    if (out) std::memcpy(out, v_, words_ * 2);
  }

 private:
  ULONG words_, n_ = 1;
  USHORT v_[GCO_GTF_DETAIL_WORDS] = {};
};

}  // namespace

// Coordinated video timings. Detail record (31 words): 62, flags, width, height, refresh, cell-rounded
// width, field lines, horizontal margin, vertical margin, interlace (halves), total active pixels,
// estimated line period (hundredths of a microsecond), vertical sync, sync plus back porch, vertical
// front porch, vertical blank, total lines, ideal duty cycle (hundredths of a percent), horizontal
// blank, total pixels, pixel clock (10 kHz), horizontal sync, horizontal back porch, horizontal front
// porch, line rate (hundredths of a kHz), field rate (hundredths of a Hz), vertical back porch,
// reduced blanking, aspect sync lines, 0, 0.
ULONG ulGCOCalculateCvtTiming(PVOID state, const GCO_TIMING_REQUEST* r, ULONG flagsArgument, PUSHORT detail,
                              GCO_CRTC_TIMING* out) {
  if (!state || !r || !out || !r->ulWidth || !r->ulHeight || !r->ulRefresh || r->ulWidth > 0xFFFF ||
      r->ulHeight > 0xFFFF || r->ulRefresh > 1000)
    return 0;
  (void)flagsArgument;
  const bool margins = r->ulFlags & GCO_FORMULA_MARGINS, interlaced = r->ulFlags & GCO_FORMULA_INTERLACED;
  const bool reduced = r->ulFlags & GCO_FORMULA_REDUCED;
  const ULONG width = r->ulWidth / kCell * kCell;
  const ULONG lines = interlaced ? r->ulHeight / 2 : r->ulHeight;
  const ULONG fieldRate = interlaced ? r->ulRefresh * 2 : r->ulRefresh;
  const ULONG hMargin = margins ? Floor(Num(width) * Ratio(18, 1000) / Num(kCell)) * kCell : 0;
  const ULONG vMargin = margins ? Floor(Num(lines) * Ratio(18, 1000)) : 0;
  const Num interlace = interlaced ? Ratio(1, 2) : Num(0);
  const ULONG vSync = CvtVSync(width, r->ulHeight);
  const ULONG active = width + 2 * hMargin;
  const Num fieldPeriod = Num(1000000) / Num(fieldRate);  // microseconds
  ULONG vSyncBp = 0, vPorch = 3, vBlank, hBlank, hSync, totalPixels, clock;
  Num hPeriod, totalLines, duty;
  if (!reduced) {
    hPeriod = (fieldPeriod - Num(550)) / (Num(lines + 2 * vMargin + vPorch) + interlace);
    if (hPeriod.Negative() || Floor(hPeriod * Num(1000)) == 0) return 0;
    vSyncBp = Floor(Num(550) / hPeriod) + 1;
    if (vSyncBp < vSync + 6) vSyncBp = vSync + 6;
    vBlank = vSyncBp + vPorch;
    totalLines = Num(lines + 2 * vMargin + vSyncBp + vPorch) + interlace;
    duty = Num(30) - Num(300) * hPeriod / Num(1000);
    if (duty < Num(20)) duty = Num(20);
    hBlank = Floor(Num(active) * duty / (Num(100) - duty) / Num(2 * kCell)) * 2 * kCell;
    totalPixels = active + hBlank;
    clock = Floor(Num(totalPixels) / hPeriod * Num(4)) * 25;  // 0.25 MHz steps, in 10 kHz
    hSync = Floor(Num(8) * Num(totalPixels) / Num(100) / Num(kCell)) * kCell;
  } else {
    hPeriod = (fieldPeriod - Num(460)) / Num(lines + 2 * vMargin);
    if (hPeriod.Negative() || Floor(hPeriod * Num(1000)) == 0) return 0;
    vBlank = Floor(Num(460) / hPeriod) + 1;
    if (vBlank < vPorch + vSync + 6) vBlank = vPorch + vSync + 6;
    vSyncBp = vBlank - vPorch;
    totalLines = Num(vBlank + lines + 2 * vMargin) + interlace;
    duty = Num(0);
    hBlank = 160;
    totalPixels = active + hBlank;
    hSync = 32;
    clock = Floor(Num(fieldRate) * totalLines * Num(totalPixels) / Num(1000000) * Num(4)) * 25;
  }
  const ULONG hFront = reduced ? 48 : hBlank / 2 - hSync, hBack = hBlank - hFront - hSync;
  GCO_CRTC_TIMING t{};
  if (!MakeTiming(width, lines, interlaced, hMargin, vMargin, totalPixels, totalLines, hFront, hSync, vPorch, vSync,
                  clock, 0, &t))
    return 0;
  const Num lineRate = Num(clock) / Num(totalPixels * 10);  // kHz
  Detail d(GCO_CVT_DETAIL_WORDS);
  for (ULONG v : {r->ulFlags, r->ulWidth, r->ulHeight, r->ulRefresh, width, lines, hMargin, vMargin,
                  interlaced ? 1u : 0u, active, Hundredths(hPeriod), vSync, vSyncBp, vPorch, vBlank,
                  Floor(totalLines), Hundredths(duty), hBlank, totalPixels, clock, hSync, hBack, hFront,
                  Hundredths(lineRate), Hundredths(lineRate * Num(1000) / totalLines), vSyncBp - vSync,
                  reduced ? 1u : 0u, vSync})
    d.Put(v);
  d.CopyTo(detail);
  *out = t;
  return 1;
}

// Generalized timing formula. Detail record (55 words): 110, flags, width, height, refresh (or line
// rate in kHz), cell-rounded width, field lines, field rate asked (hundredths), vertical margin,
// interlace (halves), estimated line period (hundredths of a microsecond), sync plus back porch,
// vertical back porch, total lines, estimated field rate (hundredths), line period (hundredths of a
// microsecond), horizontal margin, total active pixels, ideal duty cycle (hundredths of a percent),
// horizontal blank, total pixels, pixel clock (hundredths of a MHz), line rate (hundredths of a kHz),
// horizontal sync, horizontal front porch, horizontal back porch, vertical sync, vertical front porch,
// field rate reached (hundredths), frame rate reached (hundredths), the rest 0.
ULONG ulGCOCalculateGtfTiming(PVOID state, const GCO_TIMING_REQUEST* r, ULONG flagsArgument, PUSHORT detail,
                              GCO_CRTC_TIMING* out) {
  if (!state || !r || !out || !r->ulWidth || !r->ulHeight || !r->ulRefresh || r->ulWidth > 0xFFFF ||
      r->ulHeight > 0xFFFF || r->ulRefresh > 1000)
    return 0;
  (void)flagsArgument;
  const bool margins = r->ulFlags & GCO_FORMULA_MARGINS, interlaced = r->ulFlags & GCO_FORMULA_INTERLACED;
  const bool lineInput = r->ulFlags & GCO_FORMULA_HFREQ;
  const ULONG width = Round(Ratio(r->ulWidth, kCell)) * kCell;
  const ULONG lines = interlaced ? Round(Ratio(r->ulHeight, 2)) : r->ulHeight;
  const ULONG vMargin = margins ? Round(Num(lines) * Ratio(18, 1000)) : 0;
  const Num interlace = interlaced ? Ratio(1, 2) : Num(0);
  constexpr ULONG kVSync = 3, kPorch = 1;
  Num hPeriodEst, hPeriod, fieldRateEst, fieldRateAsked;
  ULONG vSyncBp;
  if (!lineInput) {
    fieldRateAsked = Num(interlaced ? r->ulRefresh * 2 : r->ulRefresh);
    hPeriodEst = (Num(1000000) / fieldRateAsked - Num(550)) / (Num(lines + 2 * vMargin + kPorch) + interlace);
    if (hPeriodEst.Negative() || Floor(hPeriodEst * Num(1000)) == 0) return 0;
    vSyncBp = Round(Num(550) / hPeriodEst);
  } else {
    hPeriodEst = Num(1000) / Num(r->ulRefresh);
    vSyncBp = Round(Num(550) * Num(r->ulRefresh) / Num(1000));
  }
  if (vSyncBp < kVSync) vSyncBp = kVSync;
  const Num totalLines = Num(lines + 2 * vMargin + vSyncBp + kPorch) + interlace;
  fieldRateEst = Num(1000000) / hPeriodEst / totalLines;
  hPeriod = lineInput ? hPeriodEst : hPeriodEst / (fieldRateAsked / fieldRateEst);
  if (lineInput) fieldRateAsked = fieldRateEst;
  const ULONG hMargin = margins ? Round(Num(width) * Ratio(18, 1000) / Num(kCell)) * kCell : 0;
  const ULONG active = width + 2 * hMargin;
  const Num duty = Num(30) - Num(300) * hPeriod / Num(1000);
  if (!(Num(0) < duty) || !(duty < Num(100))) return 0;
  const ULONG hBlank = Round(Num(active) * duty / (Num(100) - duty) / Num(2 * kCell)) * 2 * kCell;
  const ULONG totalPixels = active + hBlank;
  const Num pixelMHz = Num(totalPixels) / hPeriod;
  const ULONG clock = Round(pixelMHz * Num(100));
  const ULONG hSync = Round(Num(8) * Num(totalPixels) / Num(100) / Num(kCell)) * kCell;
  if (hBlank / 2 < hSync) return 0;
  const ULONG hFront = hBlank / 2 - hSync, hBack = hBlank / 2;
  GCO_CRTC_TIMING t{};
  if (!MakeTiming(width, lines, interlaced, hMargin, vMargin, totalPixels, totalLines, hFront, hSync, kPorch, kVSync,
                  clock, GCO_TIMING_HSYNC_NEGATIVE | GCO_TIMING_VSYNC_NEGATIVE, &t))
    return 0;
  const Num lineRate = Num(1000) / hPeriod;  // kHz
  const Num fieldRate = lineRate * Num(1000) / totalLines;
  Detail d(GCO_GTF_DETAIL_WORDS);
  for (ULONG v : {r->ulFlags, r->ulWidth, r->ulHeight, r->ulRefresh, width, lines, Hundredths(fieldRateAsked),
                  vMargin, interlaced ? 1u : 0u, Hundredths(hPeriodEst), vSyncBp, vSyncBp - kVSync,
                  Floor(totalLines), Hundredths(fieldRateEst), Hundredths(hPeriod), hMargin, active,
                  Hundredths(duty), hBlank, totalPixels, Hundredths(pixelMHz), Hundredths(lineRate), hSync, hFront,
                  hBack, kVSync, kPorch, Hundredths(fieldRate),
                  Hundredths(interlaced ? fieldRate / Num(2) : fieldRate)})
    d.Put(v);
  d.CopyTo(detail);
  *out = t;
  return 1;
}

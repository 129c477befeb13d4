// The second memory PLL of chips with a clock record in their legacy ROM: its dividers (PLL 16), the
// memory-controller timings that follow the clock, the fraction of PLL 14, and switching it on and off.
#include <algorithm>

#include "gco/gco.h"

namespace {

ULONG PostCode(ULONG p) {
  switch (p) {
    case 2: return 1;
    case 3: return 4;
    case 4: return 2;
    case 6: return 6;
    case 8: return 3;
    default: return 0;
  }
}
constexpr ULONG kCodeToPost[8] = {1, 2, 4, 8, 3, 0, 6, 0};

struct Dividers {
  ULONG ref, post, fb;
};

bool Record(GCO_STATE* s, GCO_ROM_CLOCK_RECORD* r) {
  return bGCOReadRomClockRecord(GcoRom(&s->Start), r) && r->usReference && r->usRefDiv;
}

// The dividers for a clock: the record's reference divider, the post divider that lifts the clock into
// the ROM's VCO range (0: none does), the feedback divider rounded.
Dividers Compute(GCO_STATE* s, const GCO_ROM_CLOCK_RECORD& r, ULONG clock) {
  Dividers d{r.usRefDiv, ulGCOPickPostDivider(clock, s->RomPll.ulMaximum2, s->RomPll.ulMinimum2), 0};
  d.fb = ULONG((ULONGLONG(clock) * d.ref * d.post + r.usReference / 2) / r.usReference);
  d.fb = std::min<ULONG>(d.fb, 0x7FF);
  return d;
}

// reference x feedback / (post x reference divider), rounded; the operands stay within 32 bits (a 16-bit
// reference, an 11-bit feedback divider, post dividers up to 8, a 16-bit reference divider).
ULONG Reached(const GCO_ROM_CLOCK_RECORD& r, const Dividers& d) {
  return ulGCODivRound(ULONG(r.usReference) * d.fb, d.post * d.ref);
}

bool WaitPll14Bit6Clear(GCO_STATE* s) {
  for (ULONG waited = 0; waited <= GCO_POLL_LIMIT_US; waited += 10) {
    if (!(ulGCOReadPllRegister(s, 14) & 0x40)) return true;
    VideoPortStallExecution(10);
  }
  return false;
}

GCO_FLOAT Fl(ULONG n) { return ulGCOFloatFromInt(n); }

}  // namespace

ULONG ulGCORoundSecondMemoryClock(GCO_STATE* s, ULONG clock) {
  GCO_ROM_CLOCK_RECORD r;
  if (!s || !clock || !Record(s, &r)) return clock;
  const Dividers d = Compute(s, r, clock);
  return d.post ? Reached(r, d) : clock;
}

// The divider index of the fraction: the n whose term (10 R / D) / (4 k n) lies nearest to E / 100.
ULONG ulGCOSecondPllDividerIndex(const GCO_ROM_CLOCK_RECORD* r, GCO_FLOAT x) {
  // a = E / 100 in floating point, below 1 too; only E = 0 (and no reference divider) leaves no index.
  if (!r || !r->usRefDiv || !r->usLast) return 1;
  const GCO_FLOAT a = ulGCOFloatDiv(Fl(r->usLast), Fl(100));
  const GCO_FLOAT top = ulGCOFloatDiv(Fl(10 * ULONG(r->usReference)), Fl(r->usRefDiv));
  const GCO_FLOAT kx = ulGCOFloatMul(Fl(5), x);
  ULONG k = ULONG(ulGCOFloatToInt(kx));
  if (lGCOFloatCompare(Fl(k), kx) < 0) ++k;
  if (!k) return 1;
  const GCO_FLOAT q = ulGCOFloatDiv(ulGCOFloatDiv(top, a), Fl(4 * k));
  const LONG n1 = ulGCOFloatToInt(q);
  if (n1 <= 0) return 1;  // n2 = 1: taken at once
  if (lGCOFloatCompare(Fl(ULONG(n1)), q) == 0) return ULONG(n1);
  auto distance = [&](ULONG n) {
    const GCO_FLOAT term = ulGCOFloatDiv(top, Fl(4 * k * n));
    const GCO_FLOAT d = ulGCOFloatSub(term, a);
    return lGCOFloatCompare(d, GCO_FLOAT_ZERO) < 0 ? ulGCOFloatNeg(d) : d;
  };
  return lGCOFloatCompare(distance(ULONG(n1) + 1), distance(ULONG(n1))) < 0 ? ULONG(n1) + 1 : ULONG(n1);
}

BOOL bGCOProgramSecondMemoryPll(GCO_STATE* s, ULONG clock) {
  GCO_ROM_CLOCK_RECORD r;
  if (!s || !clock || !Record(s, &r)) return FALSE;
  // 1: dividers; a clock the PLL cannot make is refused before anything is written.
  const Dividers d = Compute(s, r, clock);
  if (!d.post) return FALSE;
  vGCOWritePllRegister(s, 16, ((PostCode(d.post) << 12 | d.fb) << 16) | (d.ref & 0x3FF), 0x8800FC00);
  // 2: memory timing by the clock, the thresholds taken at the clocks the PLL reaches (a copy: every
  // adapter has its own PLL).
  static constexpr ULONG kT[9] = {6600, 8500, 11000, 12500, 14500, 15000, 17500, 19500, 20000};
  ULONG T[9];
  for (int i = 0; i < 9; ++i) T[i] = ulGCORoundSecondMemoryClock(s, kT[i]);
  auto in = [&](int lo, int hi) { return clock >= T[lo] && clock < T[hi]; };
  ULONG A, B, C;
  if (clock < T[0]) A = 0, B = 1, C = 2;        // below the table: the slowest band
  else if (clock > T[8]) A = 2, B = 0, C = 4;   // above it: the fastest band
  else {
    A = (in(0, 1) || in(2, 5)) ? 0 : (in(1, 2) || clock >= T[6]) ? 2 : 1;
    B = in(0, 2) ? 1 : 0;
    C = in(0, 3) ? 2 : in(3, 7) ? 3 : 4;
  }
  vGCOWriteIndirect90(s, 0, A << 12 | B << 14 | C << 16 | C << 20 | C << 24 | C << 28, 0x88888FFF);
  vGCOWritePllRegister(s, 14, clock < r.usThreshold ? 0x20000000 : 0, 0xDFFFFFFF);
  // 3: memory-controller register 38 by the record's kind.
  static constexpr ULONG kLimits[5] = {6600, 10000, 13300, 16600, 20000};
  static constexpr UCHAR kRows[4][5] = {
      {0xF, 0x17, 0x1F, 0x27, 0x2F}, {3, 5, 7, 9, 0xB}, {7, 0xB, 0xF, 0x13, 0x17}, {0x1F, 0x2F, 0x3F, 0x50, 0x60}};
  ULONG L[5];
  for (int i = 0; i < 5; ++i) L[i] = ulGCORoundSecondMemoryClock(s, kLimits[i]);
  ULONG column = 4;
  for (ULONG i = 0; i < 4; ++i)
    if (clock >= L[i] && clock < L[i + 1]) column = i;
  vGCOWriteIndirect90(s, 38, ULONG(kRows[r.ucKind & 3][column]) << 16, 0xFF008FFF);
  // 4: the fraction.
  if (r.usFraction) {
    const GCO_FLOAT x = ulGCOFloatMul(ulGCOFloatDiv(Fl(r.usFraction), Fl(5000)),
                                      Fl((ulGCOReadPllRegister(s, 16) >> 16) & 0x7FF));
    const LONG n = ulGCOFloatToInt(x);
    const LONG f = ulGCOFloatToInt(ulGCOFloatMul(ulGCOFloatSub(x, Fl(ULONG(std::max<LONG>(n, 0)))), Fl(10)));
    const ULONG fcode = (f >= 1 && f <= 8) ? ULONG(f + 1) / 2 : 0;
    const ULONG index = std::clamp<ULONG>(ulGCOSecondPllDividerIndex(&r, x), 1, 8);
    vGCOWritePllRegister(s, 14, (index - 1) << 22 | fcode << 8 | (ULONG(std::max<LONG>(n, 0)) & 0x1F) << 11,
                         0xFE0E00FF);
  }
  return TRUE;
}

void vGCOSetSecondMemoryClock(GCO_STATE* s, ULONG clock) {
  if (!s || !clock) return;
  vGCOWritePllRegister(s, 14, 0x1, ~0x1u);
  if (ulGCOReadPllRegister(s, 14) & 0x2) {
    vGCOWritePllRegister(s, 14, 0, ~0x2u);
    if (!WaitPll14Bit6Clear(s)) ++s->ulClockFailures;
  }
  if (clock != s->aLevels[1].ulMemoryClock && bGCOProgramSecondMemoryPll(s, clock)) {
    vGCOWritePllRegister(s, 14, 0x2, ~0x2u);
    if (!WaitPll14Bit6Clear(s)) ++s->ulClockFailures;
  }
}

ULONG ulGCOGetSecondMemoryClock(GCO_STATE* s, PULONG dividers) {
  if (!s) return 0;
  const ULONG p14 = ulGCOReadPllRegister(s, 14), p16 = ulGCOReadPllRegister(s, 16);
  const ULONG ref = p16 & 0x3FF, fb = (p16 >> 16) & 0x7FF, post = kCodeToPost[(p16 >> 28) & 0x7];
  if (dividers) dividers[0] = ref, dividers[1] = fb, dividers[2] = post;
  GCO_ROM_CLOCK_RECORD r;
  if (!(p14 & 0x2) || !Record(s, &r) || !ref || !post) return s->ulDefaultMemoryClock;
  return Reached(r, Dividers{ref, post, fb});
}

// Integer-only arithmetic of the controller object: the 32-bit software float GCO_FLOAT (value
// m x 2^(e-128), explicit leading bit 22, truncating), its register converters, and the bandwidth
// pair GCO_FIXED {whole, 1/256}.
#include <cstdint>

#include "gco/gco.h"
#include "inc/dal.h"

namespace {

constexpr ULONG kSign = 0x80000000, kMantissa = 0x7FFFFF, kLead = 0x400000;

struct Parts {
  bool negative;
  LONG exponent;
  std::uint64_t mantissa;
};

Parts Split(GCO_FLOAT a) { return {(a & kSign) != 0, LONG((a >> 23) & 0xFF), a & kMantissa}; }

bool IsZero(GCO_FLOAT a) { return (a & kMantissa) == 0; }

// Brings the mantissa into [0x400000, 0x7FFFFF], dropping shifted-out bits. An exponent that leaves
// the field underflows to zero or saturates at the largest value.
GCO_FLOAT Normalise(bool negative, LONG e, std::uint64_t m) {
  if (m == 0) return GCO_FLOAT_ZERO;
  while (m > kMantissa) m >>= 1, ++e;
  while (!(m & kLead)) m <<= 1, --e;
  if (e < 0) return GCO_FLOAT_ZERO;
  if (e > 255) e = 255, m = kMantissa;
  return (negative ? kSign : 0) | ULONG(e) << 23 | ULONG(m);
}

std::uint64_t ShiftRight(std::uint64_t v, LONG n) { return n >= 64 ? 0 : v >> n; }

// The five register converters share one algorithm.
USHORT ToFixed(GCO_FLOAT a, ULONG offset, LONG fractionBits, ULONG mask, ULONG signBit) {
  const bool negative = (a & kSign) && !IsZero(a);
  if (negative) a = ulGCOFloatAdd(a, ulGCOFloatFromInt(offset));
  const Parts p = Split(a);
  if (p.negative && p.mantissa) return USHORT(signBit);  // still negative after the offset: out of range
  std::uint64_t v;
  if (p.exponent < 128 - fractionBits)
    v = ShiftRight(p.mantissa, 128 - fractionBits - p.exponent);
  else
    v = std::uint16_t(p.exponent - 128 + fractionBits >= 16 ? 0 : p.mantissa << (p.exponent - 128 + fractionBits));
  return USHORT((v & mask) | (negative ? signBit : 0));
}

}  // namespace

GCO_FLOAT ulGCOFloatFromInt(ULONG n) { return Normalise(false, 128, n); }

GCO_FLOAT ulGCOFloatFromSigned(LONG n) {
  if (n >= 0) return ulGCOFloatFromInt(ULONG(n));
  return ulGCOFloatNeg(ulGCOFloatFromInt(ULONG(-(std::int64_t(n)))));
}

GCO_FLOAT ulGCOFloatAdd(GCO_FLOAT a, GCO_FLOAT b) {
  if (IsZero(a)) return b;
  if (IsZero(b)) return a;
  Parts x = Split(a), y = Split(b);
  LONG e;
  // The operand of the smaller exponent is aligned to the larger by the whole difference; a difference
  // beyond the mantissa's width leaves nothing of it. (Counting only the low five bits of the
  // difference, as one reading has it, would add 2^-33 times a value as if it were half of it.)
  if (x.exponent >= y.exponent) {
    y.mantissa = ShiftRight(y.mantissa, x.exponent - y.exponent);
    e = x.exponent;
  } else {
    x.mantissa = ShiftRight(x.mantissa, y.exponent - x.exponent);
    e = y.exponent;
  }
  if (x.negative == y.negative) return Normalise(x.negative, e, x.mantissa + y.mantissa);
  if (x.mantissa == y.mantissa) return GCO_FLOAT_ZERO;
  if (x.mantissa > y.mantissa) return Normalise(x.negative, e, x.mantissa - y.mantissa);
  return Normalise(y.negative, e, y.mantissa - x.mantissa);
}

GCO_FLOAT ulGCOFloatSub(GCO_FLOAT a, GCO_FLOAT b) { return ulGCOFloatAdd(a, b ^ kSign); }

GCO_FLOAT ulGCOFloatNeg(GCO_FLOAT a) { return IsZero(a) ? a : a ^ kSign; }

GCO_FLOAT ulGCOFloatMul(GCO_FLOAT a, GCO_FLOAT b) {
  if (IsZero(a) || IsZero(b)) return GCO_FLOAT_ZERO;
  Parts x = Split(a), y = Split(b);
  LONG e = x.exponent + y.exponent - 128;
  // Fourteen bits are dropped in all so that the product fits 32 bits.
  unsigned fromA = 0, fromB = 0;
  for (int i = 0; i < 14; ++i, ++e) {
    if (!(x.mantissa & 1) || ((y.mantissa & 1) && fromA < fromB)) {
      x.mantissa >>= 1;
      ++fromA;
    } else {
      y.mantissa >>= 1;
      ++fromB;
    }
  }
  return Normalise(x.negative != y.negative, e, x.mantissa * y.mantissa);
}

GCO_FLOAT ulGCOFloatDiv(GCO_FLOAT a, GCO_FLOAT b) {
  if (IsZero(a) || IsZero(b)) return GCO_FLOAT_ZERO;
  const Parts x = Split(a), y = Split(b);
  LONG e = x.exponent - y.exponent + 129;
  const int bits = x.mantissa < y.mantissa ? 24 : 23;
  std::uint64_t q = 0, r = x.mantissa;
  for (int i = 0; i < bits; ++i) {
    q <<= 1;
    if (r >= y.mantissa) {
      q |= 1;
      r -= y.mantissa;
    }
    r <<= 1;
    --e;
    if (r == 0) break;
  }
  return Normalise(x.negative != y.negative, e, q);
}

LONG lGCOFloatCompare(GCO_FLOAT a, GCO_FLOAT b) {
  const bool za = IsZero(a), zb = IsZero(b);
  if (za && zb) return 0;
  const bool na = !za && (a & kSign), nb = !zb && (b & kSign);
  if (na != nb) return na ? -1 : 1;
  if (a == b) return 0;
  // Same sign: order the magnitudes (zero below every other), reversed for negatives.
  LONG order;
  if (za || zb) {
    order = za ? -1 : 1;
  } else {
    const Parts x = Split(a), y = Split(b);
    if (x.exponent != y.exponent)
      order = x.exponent > y.exponent ? 1 : -1;
    else
      order = x.mantissa > y.mantissa ? 1 : x.mantissa < y.mantissa ? -1 : 0;
  }
  return na ? -order : order;
}

LONG ulGCOFloatToInt(GCO_FLOAT a) {
  const Parts p = Split(a);
  std::int64_t v;
  if (p.exponent >= 128) {
    const LONG shift = p.exponent - 128;
    v = shift >= 40 ? INT32_MAX : std::int64_t(p.mantissa << shift);
    if (v > INT32_MAX) v = INT32_MAX;
  } else {
    v = std::int64_t(ShiftRight(p.mantissa, 128 - p.exponent));
  }
  return LONG(p.negative ? -v : v);
}

ULONG ulGCOFloatFraction8(GCO_FLOAT a) {
  const Parts p = Split(a);
  if (p.exponent >= 128) return 0;
  const LONG k = 128 - p.exponent;
  if (k >= 32) return 0;
  const std::uint64_t divisor = std::uint64_t(1) << k;
  const std::uint64_t f = p.mantissa % divisor;
  const std::uint64_t scaled = f * 256;
  ULONG r = ULONG(scaled / divisor);
  if (scaled % divisor > divisor / 2) ++r;
  return r;
}

// Part of the software arithmetic; no step of the objects asks for it yet (kept, listed as such).
ULONG ulGCOFloatToHundredths(GCO_FLOAT a) {
  const LONG whole = ulGCOFloatToInt(a);
  return ULONG(whole) * 100 + ulGCOFloatFraction8(a) * 100 / 256;
}

// Part of the software arithmetic; no step of the objects asks for it yet (kept, listed as such).
GCO_FLOAT ulGCOFloatTruncate(GCO_FLOAT a) {
  ULONG whole = ULONG(ulGCOFloatToInt(a));
  if (ulGCOFloatFraction8(a) == 256) ++whole;
  return ulGCOFloatFromInt(whole);
}

USHORT usGCOFloatToFixedA(GCO_FLOAT a) { return ToFixed(a, 1, 11, 0x7FF, 0x800); }
USHORT usGCOFloatToFixedB(GCO_FLOAT a) { return ToFixed(a, 2, 11, 0xFFF, 0x1000); }
USHORT usGCOFloatToFixedD(GCO_FLOAT a) { return ToFixed(a, 8, 11, 0x3FFF, 0x4000); }
USHORT usGCOFloatToFixedE(GCO_FLOAT a) { return ToFixed(a, 2048, 1, 0xFFF, 0x1000); }
USHORT usGCOFloatToFixedC(GCO_FLOAT a) { return ToFixed(a, 1024, 1, 0x7FF, 0x800); }

// ---- GCO_FIXED ----

// The pair's sum and difference are the layer's bandwidth arithmetic (a difference only when x >= y).
void vGCOFixedAdd(GCO_FIXED* x, GCO_FIXED y) { vDALAddBandwidth(x, &y); }

void vGCOFixedSub(GCO_FIXED* x, GCO_FIXED y) { vDALSubtractBandwidth(x, &y); }

void vGCOFixedMul(GCO_FIXED* x, GCO_FIXED y) {
  if (!x) return;
  const std::uint64_t cross = std::uint64_t(x->ulWhole) * y.ulFraction + std::uint64_t(x->ulFraction) * y.ulWhole;
  const std::uint64_t low = std::uint64_t(x->ulFraction) * y.ulFraction;
  const std::uint64_t e = cross % 256 + low / 256 + ((low >> 7) & 1);
  x->ulWhole = ULONG(std::uint64_t(x->ulWhole) * y.ulWhole + ((cross / 256) & 0x1FFFFFF) + e / 256);
  x->ulFraction = ULONG(e % 256);
}

void vGCOFixedDiv(GCO_FIXED* x, GCO_FIXED y) {
  if (!x || (y.ulWhole == 0 && y.ulFraction == 0)) return;
  if (x->ulWhole > 0xFFFFFF || y.ulWhole > 0xFFFFFF) return;
  const ULONG n = x->ulWhole * 256 + x->ulFraction, d = y.ulWhole * 256 + y.ulFraction;
  if (d == 0) return;
  const ULONG r = ulGCOFraction256(n % d, d);
  x->ulWhole = n / d + r / 256;
  x->ulFraction = r % 256;
}

ULONG ulGCOFraction256(ULONG n, ULONG d) {
  if (d == 0 || n >= d) return 0;
  const std::uint64_t scaled = std::uint64_t(n) * 256;
  ULONG r = ULONG(scaled / d);
  if (scaled % d > d / 2) ++r;
  return r;
}

ULONG ulGCODivRound(ULONG n, ULONG d) {
  if (d == 0) return 0;
  return ULONG((std::uint64_t(n) + d / 2) / d);
}

GCO_FIXED GcoFixedRatio(ULONG n, ULONG d) { return d ? GCO_FIXED{n / d, ulGCOFraction256(n % d, d)} : GCO_FIXED{}; }

GCO_FIXED GcoFixedFromFloat(GCO_FLOAT v) {
  const GCO_FLOAT half = ulGCOFloatDiv(GCO_FLOAT_ONE, ulGCOFloatFromInt(2));
  const LONG n = ulGCOFloatToInt(ulGCOFloatAdd(ulGCOFloatMul(v, ulGCOFloatFromInt(256)), half));
  if (n <= 0) return {0, 0};
  return {ULONG(n) >> 8, ULONG(n) & 0xFF};
}

void vGCOFixedCeil(GCO_FIXED* x) {
  if (!x || x->ulFraction == 0) return;
  x->ulWhole += 1;
  x->ulFraction = 0;
}

void vGCODefaultBandwidthLimit(GCO_FIXED* out) {
  if (out) *out = {1600, 0};
}

// The object's arithmetic offers it; no routine of the object or of the display objects asks for it
// (kept, listed as such).
LONG ulGCOScaleLevel(LONG value) {
  const std::int64_t v = std::int64_t(value) + 25;
  if (v <= 0) return -1;
  LONG n = 0;
  for (LONG level : {51, 102, 153, 204})
    if (level < v) ++n;
  return n;
}

extern "C" BOOL bGCOCompareBandwidth(GCO_FIXED a, GCO_FIXED b) {
  if (a.ulWhole != b.ulWhole) return a.ulWhole > b.ulWhole ? TRUE : FALSE;
  return a.ulFraction >= b.ulFraction ? TRUE : FALSE;
}

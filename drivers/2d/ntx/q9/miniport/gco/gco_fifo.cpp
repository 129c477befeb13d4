// Display FIFO request timing of the newer chips: the display latency of the single- and
// dual-controller priority variants, the split FIFO's watermarks, the memory latency and the
// watermarks of the overlay's reprogramming; and the memory-controller readers they lean on.
#include <algorithm>

#include "gco/gco.h"

namespace {
GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }

constexpr ULONG kFieldMax = 1023;  // every watermark field is 10 bits wide

// Fractions are counted in 256ths, so a half is 128 and a whole number has none. The helpers below
// take their operands by value because the vGCOFixed routines work in place on the first one; the
// caller's value stays unchanged.
GCO_FIXED Fx(ULONG n) { return {n, 0}; }
GCO_FIXED Add(GCO_FIXED a, GCO_FIXED b) {
  vGCOFixedAdd(&a, b);
  return a;
}
GCO_FIXED Sub(GCO_FIXED a, GCO_FIXED b) {
  vGCOFixedSub(&a, b);
  return a;
}
GCO_FIXED Mul(GCO_FIXED a, GCO_FIXED b) {
  vGCOFixedMul(&a, b);
  return a;
}
GCO_FIXED Div(GCO_FIXED a, GCO_FIXED b) {
  vGCOFixedDiv(&a, b);
  return a;
}
ULONG Ceil(GCO_FIXED a) {
  vGCOFixedCeil(&a);
  return a.ulWhole;
}
// The larger of two values, whole parts first; a winning bound comes without a fraction.
GCO_FIXED AtLeast(GCO_FIXED v, ULONG bound) { return v.ulWhole >= bound ? v : Fx(bound); }
GCO_FIXED Larger(GCO_FIXED a, GCO_FIXED b) { return bGCOCompareBandwidth(a, b) ? a : b; }
// Clocks are held in units of 10 kHz, so 20000 becomes 200 MHz, which is also clocks per
// microsecond. Dividing a clock count by it therefore gives microseconds.
GCO_FIXED MHz(ULONG clock) { return GcoFixedRatio(clock, 100); }
bool Layout23(GCO_STATE* s, ULONG c) { return bGCOSurfaceLayout23(s->aulSurfaceLayout[c]); }
ULONG RequestRegister(ULONG c) { return c ? 252 : 188; }


// Request size of the flicker workaround: the controller's fetch width scaled by the pixel format's factor.
// The factors are not the drain's bits per pixel (ulGCOGetControllerBpp): they count 4 for code 1 and 15
// for code 3, where the drain counts 0 and 16.
ULONG FlickerRequestSize(GCO_STATE* s, ULONG c) {
  static constexpr ULONG kFactor[9] = {0, 4, 8, 15, 16, 24, 32, 16, 16};
  const ULONG code = (ulGCORead(s, c ? 254 : 20) >> 8) & 0xF;
  const ULONG width = ((ulGCORead(s, c ? 192 : 128) >> 16) & 0x1FF) + 1;
  // The division comes last so the product loses as little as possible: a width of 100 with code 6
  // gives 100 * 32 / 16 = 200, which the callers then cap. Codes from 9 up give 0.
  return width * (code < 9 ? kFactor[code] : 0) / 16;
}

// Drain rate of a controller (pixels of 128 bits per microsecond); 0 when it is off.
GCO_FIXED Drain(GCO_STATE* s, ULONG c) {
  const ULONG bpp = ulGCOGetControllerBpp(s, c);
  if (!bGCOIsControllerEnabled(s, c) || !bpp) return Fx(0);
  // At 108 MHz and 32 bits per pixel this is 108 * 32 / 128 = 27 units per microsecond. Multiplied
  // by a latency it gives the FIFO entries drained while waiting.
  return Div(Mul(MHz(ulGCOGetPixelClock(s, c)), Fx(bpp)), Fx(128));
}

// The display latency (microseconds) of the single (`dual` false) and dual priority variants.
GCO_FIXED DisplayLatency(GCO_STATE* s, bool dual) {
  const bool fw1_400 = GcoFeature(s, 1, 0x400), fw2_2 = GcoFeature(s, 2, 0x2);
  const bool half = bGCOIsHalfRateMemoryDivider(s);
  const ULONG bus = s->Start.AdapterInfo.ulMemoryWidth;
  const ULONG eClock = GcoFeature(s, 1, 0x1000) ? ulGCOCurrentEngineClock(s) : s->RomPll.usDefaultEngineClock;
  const ULONG mClock = GcoFeature(s, 1, 0x1000) ? ulGCOCurrentMemoryClock(s) : s->RomPll.usDefaultMemoryClock;
  // A clock of 0 is replaced by 100 (1 MHz), since E and M are divisors further down.
  const GCO_FIXED E = MHz(eClock ? eClock : 100), M = MHz(mClock ? mClock : 100);

  // Memory timing of register 81 and the CAS latency of register 86.
  const ULONG r81 = ulGCORead(s, 81), clField = (ulGCORead(s, 86) >> 20) & 7;
  // Register 81 packs d, p and t in two different ways, and the CAS field of register 86 is a
  // plain number in the first and a table code in the second, where codes 5 and 6 mean 1.5 and
  // 2.5.
  const bool layout1 = !dual || fw1_400;
  ULONG d, p, t;
  GCO_FIXED CL;
  if (layout1) {
    d = (r81 & 7) + 1;
    p = ((r81 >> 8) & 7) + 1;
    t = (dual && !fw2_2 ? (r81 >> 12) & 0xF : (r81 >> 11) & 0xF) + 4;
    CL = Fx(clField);
  } else {
    d = ((r81 >> 2) & 3) + 1;
    p = (r81 & 3) + 1;
    t = ((r81 >> 4) & 7) + 1;
    static constexpr GCO_FIXED kCl[8] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 0}, {1, 128}, {2, 128}, {0, 0}};
    CL = kCl[clField];
  }
  // Read latency: 1 + field / 2, added to CL.
  if (!dual || fw2_2) {
    const ULONG r80 = ulGCORead(s, 80);
    ULONG source = 95;
    // In this mode the field is fetched through the index/data pair 126/127: the masks force the
    // low six index bits to 0x24 and leave the others, and the index must be written before 127 is
    // read.
    if ((r80 & 3) == 1 && (r80 & 4)) {
      vGCOWrite(s, 126, (ulGCORead(s, 126) & ~0x1Bu) | 0x24);
      source = 127;
    }
    const ULONG field = ulGCORead(s, source) & 7;
    // Field 3 adds 1 + 1 and a half, that is 2.5 clocks.
    CL = Add(CL, {1 + field / 2, (field & 1) ? 128u : 0u});
  }
  // Effective engine clock.
  GCO_FIXED X = E;
  // The engine clock loses 50/3 MHz for each memory channel, if it is larger than that cut. With E
  // at 300 and two channels the cut is 33.3 and X about 266.7. For some dual setups the memory
  // ratio takes the place of the channel count.
  if (!dual || fw1_400) {
    GCO_FIXED n = Fx(ulGCOGetMemoryChannelCount(s));
    if (dual && GcoFeature(s, 3, 0x1)) ulGCOMemoryRatioFixed(s, &n);
    const GCO_FIXED cut = Div(Mul(Fx(50), n), Fx(3));
    if (bGCOCompareBandwidth(E, cut)) X = Sub(E, cut);
  } else {
    X = Fx(E.ulWhole);
  }
  // X divides the terms below, so it must not be zero.
  if (!X.ulWhole && !X.ulFraction) X = Fx(1);
  // Bus constant.
  ULONG Kb;
  if (!dual || fw2_2) {
    if (s->aulDisplayMask[0] && !s->aulDisplayMask[1]) Kb = Layout23(s, 0) ? 250 : 150;
    else Kb = bus == 256 ? 87 : 97;
  } else if (fw1_400) {
    Kb = bus == 128 ? 57 : 41;
  } else {
    Kb = half ? 41 : 33;
  }
  // Memory term.
  const bool light = !dual || fw2_2 || (half && bus != 32);
  const ULONG k = light ? 1 : 3, Fc = light ? 20 : 40;
  // A count of memory clocks turned into microseconds. With k = 1, Fc = 20, CL = 3, d = 3, t = 8
  // and p = 3 it is 3 + 20 + 6 + 32 + 12 = 73 clocks, or 0.365 at 200 MHz.
  GCO_FIXED Ma = Div(Fx(k * CL.ulWhole + Fc + 2 * d + 4 * t + 4 * p), M);
  if (CL.ulFraction) Ma = Add(Ma, Div({0, CL.ulFraction}, M));
  Ma = Add(Ma, Div(Fx(4), X));
  // Queue terms.
  GCO_FIXED Q, U;
  if (!dual) {
    Q = Add(Fx(28 + d), CL);
    U = Add(Fx(d), CL);
  } else {
    // Burst length: 16 on the 32- and 64-bit buses, 8 on the wider ones (a 256-bit bus as a 128-bit one).
    const ULONG b = (fw2_2 || bus == 32 || bus == 64) ? 16 : 8;
    if (half) {
      Q = Fx(2 * (b - 2) + d);
      if (fw2_2) Q = Add(Q, CL);
      U = fw2_2 ? Add(Fx(d), CL) : Fx(d + 2);
    } else {
      Q = Add(Fx(2 * (b - 1) + d), CL);
      U = Add(Fx(2 + 2 * d), CL);
    }
  }
  // Both queue terms are still in memory clocks here. Each is raised to at least t before p is
  // added: in the single variant with d = 3, CL = 3, t = 8 and p = 3, U goes from 6 to 8 and then
  // to 11 clocks.
  Q = Div(Add(AtLeast(Q, t), Fx(p)), M);
  U = Div(Add(AtLeast(U, t), Fx(p)), M);
  const GCO_FIXED eTerm = Div(Fx(8), E);
  // S1 sums the memory-side terms and S2 the engine-side ones; the slower path sets the latency.
  // With Kb = 97 and X = E = 200, S2 is (97 + 8 + 16 + 2) / 200 = 0.615.
  const GCO_FIXED S1 = Add(Add(Add(Ma, eTerm), Q), U);
  const GCO_FIXED S2 = Add(Add(Add(Div(Fx(Kb), X), eTerm), Div(Fx(16), X)), Div(Fx(2), X));
  return Larger(S1, S2);
}

// The field is 7 bits wide at bit 16, and higher bits of the point are dropped, so callers compare
// the point with their limit first.
void SetCriticalPoint(GCO_STATE* s, ULONG reg, ULONG point) { vGCOField(s, reg, 0x7F0000, (point & 0x7F) << 16); }
}  // namespace

// ---- memory-controller readers ----

ULONG ulGCOGetMemoryChannelCount(GCO_STATE* s) {
  const ULONG r = ulGCORead(s, 983);
  // Bit 3 is tested first because it changes the meaning of bit 1: 0xA gives 8 channels, while 0x2
  // alone gives 2.
  if (r & 0x8) return (r & 0x2) ? 8 : 4;
  if (r & 0x4) return 4;
  if (r & 0x2) return 2;
  return 1;
}

// Writing 179 to register 12 selects what register 13 returns, so the order matters. The full
// result goes to `out` and only its whole part is returned: selector 1 gives 10 / 16 = 0.625 and
// returns 0.
ULONG ulGCOMemoryRatioFixed(GCO_STATE* s, GCO_FIXED* out) {
  static constexpr GCO_FIXED kDivisor[8] = {{1, 0}, {16, 0}, {8, 0}, {4, 0}, {2, 0}, {1, 85}, {1, 0}, {1, 0}};
  vGCOWrite(s, 12, 179);
  const GCO_FIXED v = Div(Fx(10), kDivisor[(ulGCORead(s, 13) >> 4) & 7]);
  if (out) *out = v;
  return v.ulWhole;
}

ULONG ulGCOGetMemoryRatio(GCO_STATE* s) {
  static constexpr ULONG kRatio[8] = {16, 1, 2, 4, 8, 12, 0, 0};
  vGCOWrite(s, 12, 179);
  return kRatio[(ulGCORead(s, 13) >> 4) & 7];
}

// Width of the index field in register 126 by chip family. A result of 0 makes ulGCOReadMcRegister
// return 0 and vGCOWriteMcRegister do nothing.
ULONG ulGCOMcIndexMask(GCO_STATE* s) {
  const ULONG f = s->Start.AdapterInfo.ulChipFamily;
  if (f == 8) return 15;
  if (f == 42 || f == 43 || (f >= 47 && f <= 49) || f == 51) return 31;
  if ((f >= 44 && f <= 46) || (f >= 52 && f <= 55)) return 63;
  if (f >= 56 && f <= 59) return 255;
  return 0;
}

ULONG ulGCOReadMcRegister(GCO_STATE* s, ULONG index) {
  const ULONG mask = ulGCOMcIndexMask(s);
  if (!mask) return 0;
  vGCOWrite(s, 126, (ulGCORead(s, 126) & ~(mask | 0x100u)) | (index & mask));
  return ulGCORead(s, 127);
}

// `keep` marks the old bits to preserve, and `value` is ORed in unmasked: old 0xF0F, keep 0xF00
// and value 0x5 store 0xF05. The old value is read with the write enable 0x100 off; the enable is
// then set just for the data write and cleared again together with the index.
void vGCOWriteMcRegister(GCO_STATE* s, ULONG index, ULONG value, ULONG keep) {
  const ULONG mask = ulGCOMcIndexMask(s);
  if (!mask) return;
  vGCOWrite(s, 126, (ulGCORead(s, 126) & ~(mask | 0x100u)) | (index & mask));
  const ULONG old = ulGCORead(s, 127);
  vGCOWrite(s, 126, ulGCORead(s, 126) | 0x100);
  vGCOWrite(s, 127, value | (keep & old));
  vGCOWrite(s, 126, ulGCORead(s, 126) & ~(mask | 0x100u));
}

// The second index/data pair (90/91): a 6-bit index, writes enabled by bit 0x100 of the index.
void vGCOWriteIndirect90(GCO_STATE* s, ULONG index, ULONG value, ULONG keep) {
  vGCOWrite(s, 90, (ulGCORead(s, 90) & ~0x13Fu) | (index & 0x3F));
  const ULONG old = ulGCORead(s, 91);
  vGCOWrite(s, 90, ulGCORead(s, 90) | 0x100);
  vGCOWrite(s, 91, value | (keep & old));
  vGCOWrite(s, 90, ulGCORead(s, 90) & ~0x13Fu);
}

BOOL bGCOReadMcFlag(GCO_STATE* s) {
  const ULONG mask = ulGCOMcIndexMask(s);
  vGCOWrite(s, 126, (ulGCORead(s, 126) & ~mask) | 0x26);
  return (ulGCORead(s, 127) & (GcoFeature(s, 2, 0x200000) ? 0x200u : 0x800u)) ? TRUE : FALSE;
}

// ---- the priority variants ----

// Only a running controller's request value is rewritten; the critical point is set in any case (a
// stopped controller drains nothing, so its critical point is cleared).
void vGCOSetDisplayPrioritySingle(GCO_STATE* s, ULONG c) {
  if (!bGCOValidController(s, c)) return;
  const ULONG reg = RequestRegister(c);
  if (bGCOIsControllerEnabled(s, c)) {
    ULONG v = ulGCORead(s, reg);
    if ((s->ulRules1 & GCORULE_FlickerWA) && GcoFeature(s, 4, 0x200)) {
      ULONG q = std::min<ULONG>(FlickerRequestSize(s, c), 124);
      if (Layout23(s, c)) q = std::min<ULONG>(q, 120);
      // The request size goes into both 7-bit fields, at bits 0 and 8; the caps of 124 and 120
      // keep it within them. With the feature below, a size of 40 leaves 40 in the upper field and
      // puts 24 in the lower.
      v = (v & ~0x7F7Fu) | q | q << 8;
      if (GcoFeature(s, 2, 0x800000) && q > 21) v = (v & ~0x7Fu) | (q - 16);
    }
    vGCOWrite(s, reg, (v & 0x0FFFFFFF) | 0x30000000);
  }
  // Entries drained during the latency, rounded up: 0.615 * 27 = 16.6 becomes 17. A point above
  // the limit is set to 0, not clamped to the limit.
  ULONG P = Ceil(Mul(DisplayLatency(s, false), Drain(s, c)));
  if (P > s->ulCriticalPointLimit) P = 0;
  if ((s->ulRules1 & GCORULE_HIGHDISPRI) || GcoFeature(s, 2, 0x800000)) P = 0;
  SetCriticalPoint(s, reg, P);
}

void vGCOSetDisplayPriorityDual(GCO_STATE* s) {
  const bool fw2_2 = GcoFeature(s, 2, 0x2);
  // Read only inside the flicker workaround, so it stays false when that is off, and `flagged`
  // below cannot then clear the critical points.
  bool mcFlag = false;
  for (ULONG c = 0; c < std::min<ULONG>(s->ulControllerCount, 2); ++c) {
    if (!bGCOIsControllerEnabled(s, c)) continue;
    const ULONG reg = RequestRegister(c);
    ULONG v = ulGCORead(s, reg);
    if ((s->ulRules1 & GCORULE_FlickerWA) && GcoFeature(s, 4, 0x200)) {
      ULONG q = std::min<ULONG>(FlickerRequestSize(s, c), GcoFeature(s, 2, 0x1000) ? 92 : 124);
      if (fw2_2 && Layout23(s, c)) q = std::min<ULONG>(q, 120);
      v = (v & ~0x7Fu) | q;
      mcFlag = bGCOReadMcFlag(s) != FALSE;
      if (GcoFeature(s, 2, 0x200000) && mcFlag) {
        v = (v & ~0x7F7Fu) | ulGCOClockDependentRequest(s, q);
      } else {
        v = (v & ~0x7F00u) | q << 8;
      }
    }
    vGCOWrite(s, reg, (v & 0x0FFFFFFF) | 0x20000000 | (fw2_2 ? 0x10000000 : 0));
  }
  const ULONG limit = fw2_2 ? s->ulCriticalPointLimit : 88;
  const bool flagged = GcoFeature(s, 2, 0x200000) && mcFlag;
  const GCO_FIXED lat = DisplayLatency(s, true), R0 = Drain(s, 0);
  ULONG P0 = Ceil(Mul(lat, R0));
  // This zeroed value also feeds controller 1's wait below, whereas GCORULE_HIGHDISPRI changes
  // only what is written to the register.
  if (P0 > limit || flagged) P0 = 0;
  SetCriticalPoint(s, 188, (s->ulRules1 & GCORULE_HIGHDISPRI) ? 0 : P0);
  if (s->ulControllerCount < 2 || !bGCOIsControllerEnabled(s, 1)) return;
  // Controller 1 waits behind controller 0's critical point at what the memory has left.
  const ULONG bus = s->Start.AdapterInfo.ulMemoryWidth;
  const bool half = bGCOIsHalfRateMemoryDivider(s);
  const ULONG mClock = GcoFeature(s, 1, 0x1000) ? ulGCOCurrentMemoryClock(s) : s->RomPll.usDefaultMemoryClock;
  const ULONG eClock = GcoFeature(s, 1, 0x1000) ? ulGCOCurrentEngineClock(s) : s->RomPll.usDefaultEngineClock;
  // Memory bandwidth in the same 128-bit units as the drain, held to the engine clock. A 128-bit
  // bus at 200 MHz with the half-rate divider gives 400; an engine at 300 cuts it to 300, and a
  // controller 0 drain of 27 leaves 273.
  GCO_FIXED Y = Div(Mul(Fx((half ? 2 : 1) * bus), MHz(mClock)), Fx(128));
  const GCO_FIXED E = MHz(eClock);
  if (Y.ulWhole > E.ulWhole) Y = E;
  if (bGCOCompareBandwidth(Y, R0)) Y = Sub(Y, R0);
  // Two latencies plus the time to fetch P0 entries at the remaining rate: 2 * 0.615 + 17 / 273 =
  // 1.292, which at a drain of 27 gives a point of 35.
  GCO_FIXED wait = Mul(Fx(2), lat);
  if (Y.ulWhole || Y.ulFraction) wait = Add(wait, Div(Fx(P0), Y));
  ULONG P1 = Ceil(Mul(wait, Drain(s, 1)));
  if (P1 > limit || flagged) P1 = 0;
  // At 70 MHz or less on such a 32-bit bus both critical points are cleared, undoing the value
  // already written for controller 0.
  if (GcoFeature(s, 1, 0x40000000) && mClock <= 7000 && half && bus == 32) {
    P1 = 0;
    SetCriticalPoint(s, 188, 0);
  }
  if ((s->ulRules1 & GCORULE_HIGHDISPRI) || GcoFeature(s, 4, 0x800)) P1 = 0;
  SetCriticalPoint(s, 252, P1);
}

// ---- memory latency and the newer watermarks ----

void vGCOComputeMemoryLatency(GCO_STATE* s, GCO_FIXED* out) {
  if (!out) return;
  const ULONG m = ulGCOCurrentMemoryClock(s), e = ulGCOCurrentEngineClock(s);
  // Clock periods in nanoseconds: 100000 / 20000 = 5. The sum below is in nanoseconds and becomes
  // microseconds at the end. With both clocks at 20000 it is about 1016, or 1.016 microseconds; a
  // second active display adds 32 engine periods, here 160.
  const GCO_FIXED Tm = Div(Fx(100000), Fx(m ? m : 1)), Te = Div(Fx(100000), Fx(e ? e : 1));
  const GCO_FIXED k = Div(Fx(1000), Fx(800));
  GCO_FIXED v = Mul({21, 64}, k);  // 21.25
  v = Add(v, Te);
  v = Add(v, Mul(Fx(10), Tm));
  v = Add(v, Mul({15, 128}, k));  // 15.5
  v = Add(v, Mul(Fx(131), Te));
  v = Add(v, Fx(100));
  v = Add(v, Mul(Fx(32), Te));
  if (s->aulDisplayMask[0] && s->ulControllerCount > 1 && s->aulDisplayMask[1]) v = Add(v, Mul(Fx(32), Te));
  *out = Div(v, Fx(1000));
}

void vGCOSetDisplayWatermarksSplit(GCO_STATE* s, ULONG c, ULONG width, ULONG height, ULONG bpp) {
  if (!bGCOValidController(s, c)) return;
  GCO_FIXED L{};
  vGCOComputeMemoryLatency(s, &L);
  const bool on[2] = {s->aulDisplayMask[0] != 0, s->ulControllerCount > 1 && s->aulDisplayMask[1] != 0};
  ULONG share[2], split;
  if (on[0] && on[1]) share[0] = share[1] = split = 476;
  else if (on[0]) share[0] = split = 956, share[1] = 0;
  else share[0] = split = 0, share[1] = 956;
  ULONG G[2] = {}, M[2] = {}, H[2] = {}, J[2] = {};
  for (ULONG i = 0; i < 2; ++i) {
    if (!on[i]) continue;
    // The controller being set uses the caller's mode, the other one its current mode, because the
    // split affects both and both are reprogrammed.
    const ULONG b = i == c ? bpp : s->aCurrentMode[i].ulBitsPerPixel;
    const GCO_FIXED D = Div(Mul(Fx(b), Fx(ulGCOGetPixelClock(s, i))), Fx(12800));
    // The watermarks are the drain over the latency plus a margin of 5 or 7 (G), 7 (H) or 3.6 (J)
    // microseconds. With L = 1.016 and D = 27, G is 163, H is 217 and J is 125. M is the share
    // less 16, or G if that is larger.
    G[i] = Ceil(Mul(Add(L, Fx(on[0] && on[1] && i == 0 ? 7 : 5)), D));
    M[i] = std::max(share[i] >= 16 ? share[i] - 16 : 0, G[i]);
    H[i] = Ceil(Mul(Add(L, Fx(7)), D));
    J[i] = Ceil(Mul(Add(L, Div(Fx(36), Fx(10))), D));
    // Small modes get fixed shares.
    const ULONG w = i == c ? width : s->aCurrentMode[i].ulWidth, h = i == c ? height : s->aCurrentMode[i].ulHeight;
    if (!(s->ulRules2 & GCODoNotPerformPZ72WmWa) && s->aCurrentMode[i].ulWidth <= 800) {
      ULONG fixed = 0;
      if (w == 640 && h == 480) fixed = b == 32 ? 160 : b == 16 ? 80 : 0;
      if (w == 800 && h == 600 && b == 16) fixed = 100;
      if (fixed) M[i] = share[i] = fixed;
    }
  }
  // Saturating at 1023 keeps a large value from spilling into the neighbouring field of the same
  // register.
  auto cap = [](ULONG v) { return std::min(v, kFieldMax); };
  vGCOField(s, 910, 0x3FF, split & 0x3FF);
  for (ULONG i = 0; i < 2; ++i) {
    if (!on[i]) continue;
    const ULONG low = i ? 909 : 910, fifo = i ? 908 : 911, high = i ? 893 : 892;
    vGCOField(s, low, 0xFFFFF000, cap(G[i]) << 12 | cap(G[i]) << 22);
    vGCOField(s, fifo, 0xFFFFF3FF, cap(M[i]) | cap(share[i]) << 12 | cap(H[i]) << 22);
    vGCOField(s, high, 0x3FF3FF, cap(H[i]) | cap(J[i]) << 12);
  }
  // The bits are raised only after all the fields are written, held through a short stall and then
  // dropped.
  ulGCOSetRegisterBits(s, 836, 0x1010000, TRUE);
  vGCOStall100(s, 1);
  vGCOWrite(s, 836, ulGCORead(s, 836) & ~0x1010000u);
}

ULONG ulGCOSetDisplayWatermarksNew(GCO_STATE* s, ULONG c, ULONG divisor, ULONG v) {
  if (!bGCOValidController(s, c)) return 0;
  GCO_FIXED L{};
  vGCOComputeMemoryLatency(s, &L);
  const bool both = s->aulDisplayMask[0] && s->ulControllerCount > 1 && s->aulDisplayMask[1];
  const GCO_FIXED X = Add(L, Fx(c == 0 && both ? 7 : 5)), Y = Add(L, Fx(7));
  const ULONG a = ulGCOGetPixelClock(s, c) * v * s->ulOverlayPitch;
  // Splits a / 512 into whole part and 256ths without losing more than the last bit: a = 1000
  // gives 1 and 244/256, about 1.95.
  GCO_FIXED A{a >> 9, (a >> 1) & 0xFF};
  if (divisor) A = Div(A, Fx(divisor));
  // Dividing by 100 takes the pixel clock from 10 kHz units to MHz, to match the microseconds of X
  // and Y.
  const ULONG W1 = Ceil(Div(Mul(A, X), Fx(100))), W2 = Ceil(Div(Mul(A, Y), Fx(100)));
  const ULONG W3 = Ceil(Div(Mul(Add(Div(Fx(36), Fx(10)), L), A), Fx(100)));
  // The fields of register 270 hold 7 bits, so W1 and W2 stop at 127 here, while register 895
  // takes W2 and W3 up to 1023.
  vGCOField(s, 270, 0x7F007F, std::min<ULONG>(W1, 127) | std::min<ULONG>(W2, 127) << 16);
  vGCOField(s, 895, 0x3FF3FF, std::min(W2, kFieldMax) | std::min(W3, kFieldMax) << 12);
  ulGCOSetRegisterBits(s, 836, 0x4000000, TRUE);
  vGCOStall100(s, 1);
  ulGCOSetRegisterBits(s, 836, 0x4000000, FALSE);
  return 1;
}

// The family id of the adapter copy stays as it is: every family-keyed decision after this depends on it.
ULONG ulGCOReprogramDisplayFifo(PVOID state, ULONG c, ULONG divisor, ULONG) {
  GCO_STATE* s = S(state);
  if (!s || !bGCOValidController(s, c)) return 0;
  // Overlay format 8 counts as 32 in the watermark product and every other format as 16. The
  // result is 1 once the registers are written.
  return ulGCOSetDisplayWatermarksNew(s, c, divisor, s->ulOverlayFormat == 8 ? 32 : 16);
}

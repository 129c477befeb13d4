// Engine and memory clocks: reading them back from the clock PLLs, their settings and limits, the
// clock information and request slots, and the memory bandwidth they give.
#include <algorithm>

#include "gco/gco.h"

namespace {
GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }
constexpr ULONG kClockPost[8] = {1, 1, 2, 4, 8, 1, 1, 1};
constexpr ULONG kMinClock = 6599, kMaxClock = 40000;

ULONG Frequency(ULONG reference, ULONG fb, ULONG refDiv, ULONG post) {
  return refDiv && post && fb ? ULONG(2ull * reference * fb / (ULONGLONG(refDiv) * post)) : 0;
}
}  // namespace

ULONG ulGCOPickPostDivider(ULONG clock, ULONG maxVco, ULONG minVco) {
  for (ULONG d : {8u, 6u, 4u, 3u, 2u, 1u}) {
    const ULONGLONG vco = ULONGLONG(clock) * d;
    if (minVco <= vco && vco <= maxVco) return d;
  }
  return 0;
}

BOOL bGCOIsHalfRateMemoryDivider(GCO_STATE* s) {
  return GcoFeature(s, 2, 0x2) || GcoFeature(s, 1, 0x40000) || (ulGCORead(s, 86) & 0x40000000) ? TRUE : FALSE;
}

// The command-table ROMs whose clock switch runs the ROM's own clock tables also answer for the running
// clocks (tables 47 and 48); elsewhere the clocks are read from the PLLs.
namespace {
bool RomKeepsClocks(GCO_STATE* s) { return GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x40000); }
}  // namespace

ULONG ulGCOGetMemoryClock(GCO_STATE* s, GCO_PLL_SETTING* out) {
  if (out) *out = {};
  ULONG rom = 0;
  if (RomKeepsClocks(s) && bGCOGetRomMemoryClock(&s->Start, &rom) && rom) return rom;
  if (GcoFeature(s, 1, 0x40000)) return s->ulDefaultMemoryClock;
  if (GcoFeature(s, 2, 0x40000000)) return ulGCOGetSecondMemoryClock(s, nullptr);
  const ULONG p10 = ulGCOReadPllRegister(s, 10), p18 = ulGCOReadPllRegister(s, 18);
  if ((p18 & 7) == 7) return ulGCOGetEngineClock(s, out);
  const ULONG refDiv = p10 & 0xFF, fb = (p10 >> 8) & 0xFF, post = kClockPost[p18 & 7];
  if (out) *out = {USHORT(refDiv), USHORT(fb), 0, UCHAR(post), 0, 0};
  return Frequency(s->Start.AdapterInfo.ulReferenceClock, fb, refDiv, post);
}

ULONG ulGCOGetEngineClock(GCO_STATE* s, GCO_PLL_SETTING* out) {
  if (out) *out = {};
  ULONG rom = 0;
  if (RomKeepsClocks(s) && bGCOGetRomEngineClock(&s->Start, &rom) && rom) return rom;
  const ULONG p10 = ulGCOReadPllRegister(s, 10), p13 = ulGCOReadPllRegister(s, 13);
  if ((p13 & 7) == 7) {
    const ULONG p18 = ulGCOReadPllRegister(s, 18);
    if ((p18 & 7) == 7) return 0;  // each taken from the other: no clock
    return ulGCOGetMemoryClock(s, out);
  }
  const ULONG refDiv = p10 & 0xFF, fb = (p10 >> 16) & 0xFF, post = kClockPost[p13 & 7];
  if (out) *out = {USHORT(refDiv), USHORT(fb), 0, UCHAR(post), 0, 0};
  return Frequency(s->ulEngineReference, fb, refDiv, post);
}

// The VCO range of a clock computation. The first range serves the memory clock of the chips whose
// memory PLL is the plain one (neither feature word 1 bit 0x40000 nor feature word 2 bit 0x80000000)
// while the ranges are not kept apart (feature word 3 bit 0x40 clear, or rule
// GCORULE_SeparateRangeMemEngPllOnlyForNormalState outside power state 1), and the engine clock of the
// other chips; the second range serves the rest. (The text's "or when the clock is not the memory clock
// on the other chips" is read as an alternative of its own.)
namespace {
const ULONG* VcoRange(GCO_STATE* s, BOOL isEngine) {
  const bool plainMemory = !GcoFeature(s, 1, 0x40000) && !GcoFeature(s, 2, 0x80000000);
  const bool shared = !GcoFeature(s, 3, 0x40) ||
                      ((s->ulRules2 & GCORULE_SeparateRangeMemEngPllOnlyForNormalState) && s->ucRequestedLevel != 1);
  const bool first = isEngine ? !plainMemory : (shared && plainMemory);
  return s->aulVcoRange[first ? 0 : 1];
}
}  // namespace

void vGCOComputeClockPll(GCO_STATE* s, ULONG clock, GCO_PLL_SETTING* out, BOOL isEngine) {
  *out = {};
  out->usRefDiv = USHORT(ulGCOReadPllRegister(s, 10) & 0xFF);
  const ULONG reference = isEngine ? s->ulEngineReference : s->Start.AdapterInfo.ulReferenceClock;
  ULONG post = 0;
  // A command-table ROM may work the post divider out itself (table 60; PLL id 0 engine, 1 memory); the
  // shared reference divider stays as it is.
  UCHAR romRefDiv = 0, romPost = 0;
  if (GcoCmdRom(&s->Start) && bGCORomComputeClockPll(&s->Start, clock, isEngine ? 0 : 1, &romRefDiv, &romPost))
    post = romPost;
  if (!post) {
    const ULONG* range = VcoRange(s, isEngine);
    const ULONG m = GcoFeature(s, 2, 0x10000000) ? 0 : clock * 25 / 10000;
    post = 1;
    for (ULONG p : {8u, 4u, 2u, 1u})
      if (range[0] + m <= clock * p && clock * p + m <= range[1]) {
        post = p;
        break;
      }
  }
  out->ucPostDiv = UCHAR(post);
  out->usFbDiv = USHORT(reference ? ULONGLONG(clock) * out->usRefDiv * post / (2ull * reference) : 0);
}

ULONG ulGCORoundClock(GCO_STATE* s, ULONG clock, BOOL isEngine) {
  GCO_PLL_SETTING p;
  vGCOComputeClockPll(s, clock, &p, isEngine);
  const ULONG reference = isEngine ? s->ulEngineReference : s->Start.AdapterInfo.ulReferenceClock;
  const ULONG f = Frequency(reference, p.usFbDiv, p.usRefDiv, p.ucPostDiv);
  return f ? f : clock;
}

ULONG ulGCOGetClockLinkage(GCO_STATE* s) {
  if (!GcoFeature(s, 1, 0x1000)) return 0;
  if ((ulGCOReadPllRegister(s, 13) & 7) == 7) return 2;
  if ((ulGCOReadPllRegister(s, 18) & 7) == 7) return 1;
  return 0;
}

void vGCOInitClockLimits(GCO_STATE* s) {
  s->ulDefaultMemoryClock = s->RomPll.usDefaultMemoryClock;
  s->ulDefaultEngineClock = s->RomPll.usDefaultEngineClock;
  s->ulEngineReference = s->RomPll.usReference2 ? s->RomPll.usReference2 : s->Start.AdapterInfo.ulReferenceClock;
  if (!GcoFeature(s, 1, 0x40000) && !GcoFeature(s, 2, 0x80000000)) s->ulEngineReference = s->Start.AdapterInfo.ulReferenceClock;
  s->aulVcoRange[0][0] = s->RomPll.ulMinimum2, s->aulVcoRange[0][1] = s->RomPll.ulMaximum2;
  s->aulVcoRange[1][0] = s->RomPll.ulMinimum3, s->aulVcoRange[1][1] = s->RomPll.ulMaximum3;
  if (s->Start.AdapterInfo.ulChipFamily == 5) return;  // the first single-controller generation
  ULONG mem = s->ulDefaultMemoryClock;
  if (GcoFeature(s, 2, 0x40000000)) mem = ulGCOGetSecondMemoryClock(s, nullptr);
  else if (!GcoFeature(s, 1, 0x40000)) mem = ulGCORoundClock(s, s->ulDefaultMemoryClock, FALSE);
  s->ulTargetMemory = s->ulMaxMemory = s->ulMinMemory = mem;
  const ULONG eng = ulGCORoundClock(s, s->ulDefaultEngineClock, TRUE);
  s->ulTargetEngine = s->ulMaxEngine = s->ulMinEngine = eng;
  if (GcoFeature(s, 1, 0x1000) && (s->ulRules1 & GCORULE_ENABLEDYNAMICCLOCKSETTING)) {
    s->ulLinkage = ulGCOGetClockLinkage(s);
    // Linked clocks the ROM gives as one (equal default clocks) move together: the engine's limits are
    // the memory's.
    if (s->ulLinkage && s->ulDefaultMemoryClock == s->ulDefaultEngineClock)
      s->ulMaxEngine = s->ulMaxMemory, s->ulMinEngine = s->ulMinMemory;
    auto option = [&](PCSTR name, ULONG* field) {
      ULONG v = 0;
      if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, name, &v) && v > kMinClock && v < kMaxClock) *field = v;
    };
    option("GCOOPTION_MaxMemClock", &s->ulMaxMemory);
    option("GCOOPTION_MinMemClock", &s->ulMinMemory);
    option("GCOOPTION_MaxCoreClock", &s->ulMaxEngine);
    option("GCOOPTION_MinCoreClock", &s->ulMinEngine);
  }
}

void vGCOGetClockInfo(PVOID state, GCO_CLOCK_INFO* r, ULONG size) {
  GCO_STATE* s = S(state);
  if (!s || !r || size < GCO_CLOCK_INFO_MIN_SIZE || r->ulSize < GCO_CLOCK_INFO_MIN_SIZE) return;
  r->ulLinkage = s->ulLinkage;
  r->ulDefaultMemoryClock = s->ulDefaultMemoryClock, r->ulCurrentMemoryClock = s->ulTargetMemory;
  r->ulMaxMemoryClock = s->ulMaxMemory, r->ulMinMemoryClock = s->ulMinMemory;
  r->ulDefaultEngineClock = s->ulDefaultEngineClock, r->ulCurrentEngineClock = s->ulTargetEngine;
  r->ulMaxEngineClock = s->ulMaxEngine, r->ulMinEngineClock = s->ulMinEngine;
}

BOOL bGCOCheckClockRange(GCO_STATE* s, ULONG memory, ULONG engine, ULONG which) {
  if ((which & 2) && (memory > kMaxClock || memory <= kMinClock)) return FALSE;
  if ((which & 1) && (engine > kMaxClock || engine <= kMinClock)) return FALSE;
  if ((which & 3) == 3 && s->ulLinkage && memory != engine) return FALSE;
  // The memory range is [minimum, maximum). Equal limits (no registry limits: both are the default clock)
  // allow that one clock: an empty range would refuse every request, also one that keeps the memory
  // clock and changes only the engine's.
  if (memory && (memory < s->ulMinMemory || memory >= s->ulMaxMemory) && s->ulMinMemory != s->ulMaxMemory) return FALSE;
  if (memory && s->ulMinMemory == s->ulMaxMemory && memory != s->ulMaxMemory) return FALSE;
  if (s->ulLinkage && engine && (engine < s->ulMinEngine || engine > s->ulMaxEngine)) return FALSE;
  return TRUE;
}

void vGCOMemoryBandwidthAt(GCO_STATE* s, ULONG m, GCO_FIXED* out) {
  const ULONG width = s->Start.AdapterInfo.ulMemoryWidth;
  ULONG c = width == 64 ? 8 : width == 128 ? 16 : width == 256 ? 32 : 4;
  if (bGCOIsHalfRateMemoryDivider(s)) c *= 2;
  // m x c x efficiency / 100, in floating point, then whole part and 1/256.
  GCO_FLOAT v = ulGCOFloatMul(ulGCOFloatFromInt(m * c), s->ulMinMemoryEfficiency);
  v = ulGCOFloatDiv(v, ulGCOFloatFromInt(100));
  // To the nearest 1/256 (the efficiency is not exact in binary).
  *out = GcoFixedFromFloat(v);
}

ULONG ulGCOCurrentMemoryClock(GCO_STATE* s) {
  const ULONG m = ulGCOGetMemoryClock(s, nullptr);
  return m ? m : s->ulTargetMemory;
}

ULONG ulGCOCurrentEngineClock(GCO_STATE* s) {
  const ULONG e = ulGCOGetEngineClock(s, nullptr);
  return e ? e : s->ulTargetEngine;
}

// The bandwidth at the clock the memory runs now on chips that switch clocks (a power level or a clock
// request moves it), else at the ROM's default clock. The layer takes the difference to the record's
// reference value as the surplus a switch back to full clocks would restore.
void vGCOGetMemoryBandwidth(PVOID state, GCO_FIXED* out) {
  GCO_STATE* s = S(state);
  if (!s || !out) return;
  ULONG m = GcoFeature(s, 1, 0x1000) ? ulGCOCurrentMemoryClock(s) : 0;
  if (!m) m = s->RomPll.usDefaultMemoryClock;
  vGCOMemoryBandwidthAt(s, m, out);
}

BOOL bGCOCheckClockBandwidth(GCO_STATE* s, ULONG memoryClock, const DAL_MODE* mode, const GCO_CRTC_TIMING* timing) {
  if (!memoryClock) return TRUE;
  if (GcoFeature(s, 1, 0x2000) && GcoFeature(s, 1, 0x4000) && mode && mode->ulBitsPerPixel == 32 &&
      (mode->ulWidth >= 1600 || mode->ulHeight >= 1200 || mode->ulRefreshRate > 60) && memoryClock <= 10000)
    return FALSE;
  GCO_FIXED available;
  vGCOMemoryBandwidthAt(s, memoryClock, &available);
  GCO_FIXED need{}, peak{};
  if (mode && timing) {
    vGCOGetModeBandwidth(s, const_cast<DAL_MODE*>(mode), const_cast<GCO_CRTC_TIMING*>(timing), &need, 0);
    vGCOGetModePeakBandwidth(s, const_cast<DAL_MODE*>(mode), const_cast<GCO_CRTC_TIMING*>(timing), &peak, 0);
  } else {
    GCO_FIXED current;
    vGCOMemoryBandwidthAt(s, s->ulTargetMemory, &current);
    need = peak = current;
    // The spare bandwidth is what the interface record's two working copies hold: the update keeps them
    // for the running memory clock and the layer takes each mode's share from them.
    const GCO_FIXED spare0 = s->pMemoryBandwidth ? *s->pMemoryBandwidth : GCO_FIXED{};
    const GCO_FIXED spare1 = s->pMemoryBandwidthCopy ? *s->pMemoryBandwidthCopy : GCO_FIXED{};
    if (bGCOCompareBandwidth(need, spare0)) vGCOFixedSub(&need, spare0); else need = {};
    if (bGCOCompareBandwidth(peak, spare1)) vGCOFixedSub(&peak, spare1); else peak = {};
  }
  auto above = [](GCO_FIXED a, GCO_FIXED b) { return a.ulWhole > b.ulWhole || (a.ulWhole == b.ulWhole && a.ulFraction > b.ulFraction); };
  return above(available, need) && above(available, peak) ? TRUE : FALSE;
}

void vGCOUpdateBandwidthLimits(GCO_STATE* s, ULONG newClock, ULONG oldClock) {
  if (!s->pMemoryBandwidth || !s->pMemoryBandwidthCopy) return;
  GCO_FIXED oldBw, newBw;
  vGCOMemoryBandwidthAt(s, oldClock, &oldBw);
  vGCOMemoryBandwidthAt(s, newClock, &newBw);
  for (GCO_FIXED* f : {s->pMemoryBandwidth, s->pMemoryBandwidthCopy}) {
    // What is in use stays in use: available = new - (old - available).
    GCO_FIXED used = oldBw;
    if (bGCOCompareBandwidth(used, *f)) vGCOFixedSub(&used, *f); else used = {};
    GCO_FIXED now = newBw;
    if (bGCOCompareBandwidth(now, used)) vGCOFixedSub(&now, used); else now = {};
    *f = now;
  }
}

ULONG ulGCOSetClocks(PVOID state, const GCO_CLOCK_REQUEST* r) {
  GCO_STATE* s = S(state);
  if (!s || !r) return GCO_CLOCKS_OUT_OF_RANGE;
  if (!GcoFeature(s, 1, 0x1000)) return GCO_CLOCKS_NOT_SUPPORTED;
  if (r->ulLinkage != s->ulLinkage) return GCO_CLOCKS_OTHER_LINKAGE;
  const ULONG memory = r->ulMemoryClock ? r->ulMemoryClock : s->ulTargetMemory;
  const ULONG engine = r->ulEngineClock ? r->ulEngineClock : s->ulTargetEngine;
  if (memory == s->ulTargetMemory && engine == s->ulTargetEngine) return GCO_CLOCKS_UNCHANGED;
  if (!bGCOCheckClockRange(s, memory, engine, 3)) return GCO_CLOCKS_OUT_OF_RANGE;
  if (memory && !bGCOCheckClockBandwidth(s, memory, nullptr, nullptr)) return GCO_CLOCKS_NO_BANDWIDTH;
  s->ulPendingFlag = 1, s->ulPendingMemory = memory, s->ulPendingEngine = engine;
  return GCO_CLOCKS_PENDING;
}

BOOL vGCOApplyPendingClocks(GCO_STATE* s) {
  if (!s->ulPendingFlag) return TRUE;
  GCO_PLL_SETTING m{}, e{};
  const GCO_PLL_SETTING *pm = nullptr, *pe = nullptr;
  if (s->ulLinkage == 2 && s->ulPendingMemory == s->ulPendingEngine) {
    vGCOComputeClockPll(s, s->ulPendingMemory, &m, FALSE), pm = &m;
  } else if (s->ulLinkage == 0) {
    vGCOComputeClockPll(s, s->ulPendingEngine, &e, TRUE), pe = &e;
    if (!GcoFeature(s, 2, 0x40000000)) vGCOComputeClockPll(s, s->ulPendingMemory, &m, FALSE), pm = &m;
  } else if (s->ulLinkage == 1 && s->ulPendingMemory == s->ulPendingEngine) {
    vGCOComputeClockPll(s, s->ulPendingEngine, &e, TRUE), pe = &e;
  }
  const ULONG old = s->ulTargetMemory;
  s->ulSwitchMemoryClock = s->ulPendingMemory;
  if (!ulGCOSwitchClocks(s, pm, pe, 0, TRUE)) {
    ++s->ulClockFailures;  // registers restored; the request stays pending and the targets are kept
    return FALSE;
  }
  vGCOUpdateBandwidthLimits(s, s->ulPendingMemory, old);
  s->ulPendingFlag = 0;
  s->ulTargetMemory = s->ulPendingMemory, s->ulTargetEngine = s->ulPendingEngine;
  return TRUE;
}

// ---- bounded hardware waits ----

BOOL ulGCOWaitEngineIdle(GCO_STATE* s) { return bGCOPollRegister(s, 912, 0x80000000, 0); }

BOOL ulGCOWaitMemoryReady(GCO_STATE* s) {
  const ULONG bit = GcoFeature(s, 2, 0x100000) ? 0x10 : 0x4;
  return bGCOPollRegister(s, 84, bit, bit);
}

void vGCOWaitMemoryReadyTimed(PVOID state, ULONG microseconds) {
  GCO_STATE* s = S(state);
  if (!s) return;
  const ULONG bit = GcoFeature(s, 2, 0x100000) ? 0x10 : 0x4;
  for (ULONG i = 0; i < microseconds && !(ulGCORead(s, 84) & bit); ++i) vGCOStallMicroseconds(1);
}

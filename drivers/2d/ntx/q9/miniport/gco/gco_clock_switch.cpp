// Changing the engine and memory clocks safely: displays stopped, engine idle, memory controller
// drained and re-timed, the display registers restored. Four sequences by chip generation (plain,
// memory-controller, engine-first, the ROM's own routines) and the stepped walks of the power states.
// Every hardware wait is bounded: a wait that gives up fails the switch after the registers are
// restored, and the caller keeps its targets.
#include <algorithm>

#include "gco/gco.h"

namespace {

ULONG PostCode(ULONG post) { return post == 2 ? 2 : post == 4 ? 3 : post == 8 ? 4 : 1; }
ULONG Frequency(ULONG reference, ULONG fb, ULONG refDiv, ULONG post) {
  return refDiv && post && fb ? ULONG(2ull * reference * fb / (ULONGLONG(refDiv) * post)) : 0;
}
void Pll(GCO_STATE* s, ULONG index, ULONG value, ULONG keep) { vGCOWritePllRegister(s, index, value, keep); }
ULONG PllRead(GCO_STATE* s, ULONG index) { return ulGCOReadPllRegister(s, index); }
void Ms(GCO_STATE* s, ULONG ms) { vGCOStall100(s, 10 * ms); }

// The display registers a switch stops and restores.
struct Displays {
  ULONG r20 = 0, r254 = 0, r264 = 0;
  bool saved = false;
  void Save(GCO_STATE* s) {
    r20 = ulGCORead(s, 20), r254 = ulGCORead(s, 254), r264 = ulGCORead(s, 264);
    saved = true;
  }
  void Restore(GCO_STATE* s) {
    if (!saved) return;
    vGCOWrite(s, 20, r20), vGCOWrite(s, 254, r254), vGCOWrite(s, 264, r264);
  }
};

void vGCOStopDisplayRequests(GCO_STATE* s) {
  const bool plain = (s->ulRules2 & GCORULE_MemoryClockGraduallyChange) || GcoFeature(s, 3, 0x40000);
  for (ULONG r : {20u, 254u}) vGCOWrite(s, r, (ulGCORead(s, r) & ~0x18000u) | (plain ? 0 : 0x4000000u));
  ulGCOSetRegisterBits(s, 264, 0x40000000, FALSE);
}

// Memory drain bracket: bit 8 of register 94 (second-channel chips) or bit 20 of register 81.
void DrainBracket(GCO_STATE* s, BOOL on) {
  if (GcoFeature(s, 1, 0x4000)) ulGCOSetRegisterBits(s, 94, 0x100, on);
  else ulGCOSetRegisterBits(s, 81, 0x100000, on);
}

// With rule GCORULE_QuellarClearMemBase a memory clock change runs with the high bits (25-31) of PCI BAR
// 0 cleared, through the miniport, and puts them back at its end.
struct Bar0High {
  ULONG saved = 0;
  bool cleared = false;
  void Clear(GCO_STATE* s) {
    if (!(s->ulRules2 & GCORULE_QuellarClearMemBase)) return;
    ulMPUpdateBar0High(s->Start.pvMiniport, 0, &saved);
    cleared = true;
  }
  void Restore(GCO_STATE* s) {
    if (!cleared) return;
    ulMPUpdateBar0High(s->Start.pvMiniport, 1, &saved);
    cleared = false;
  }
};

// The memory's refresh as it runs (register 81 bits 24-31 or 94 bits 0-7, the levels in PLL 15), put back
// when a memory change that set it for the new clock gives up.
struct Refresh {
  ULONG r81 = 0, r94 = 0, p15 = 0;
  void Save(GCO_STATE* s) { r81 = ulGCORead(s, 81), r94 = ulGCORead(s, 94), p15 = PllRead(s, 15); }
  void Restore(GCO_STATE* s) {
    vGCOField(s, 81, 0xFF000000, r81), vGCOField(s, 94, 0xFF, r94);
    Pll(s, 15, p15 & 0xC000C, ~0xC000Cu);
  }
};

// The memory clock's post codes in PLL 18 (the second divider halved for halved-divider memory).
void MemoryPostCodes(GCO_STATE* s, ULONG post) {
  const ULONG code = PostCode(post);
  const ULONG second = PostCode(bGCOIsHalfRateMemoryDivider(s) ? std::max<ULONG>(post / 2, 1) : post);
  ULONG value = code | second << 4, mask = 0x77;
  if (GcoFeature(s, 1, 0x4000)) value |= value << 8, mask |= 0x7700;
  Pll(s, 18, value, ~mask);
}

// The engine PLL: source off, feedback, 1 ms, post code; each write bracketed by register 94 bit 8
// unless the chip has no such bracket.
void vGCOSetEnginePll(GCO_STATE* s, const GCO_PLL_SETTING& e, ULONG settleMs = 1) {
  const bool bracket = !GcoFeature(s, 2, 0x80000000);
  auto write = [&](ULONG index, ULONG value, ULONG keep) {
    if (bracket) ulGCOSetRegisterBits(s, 94, 0x100, TRUE);
    Pll(s, index, value, keep);
    if (bracket) ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
  };
  write(13, 0, ~7u);
  write(10, ULONG(e.usFbDiv & 0xFF) << 16, ~0xFF0000u);
  Ms(s, settleMs);
  write(13, PostCode(e.ucPostDiv), ~7u);
}

// The memory mode-register sequence through register 86.
bool ModeRegisterSequence(GCO_STATE* s, const USHORT* values, ULONG count) {
  const bool quick = GcoFeature(s, 2, 0x200000);
  auto status = [&]() {
    for (int i = 0; i < 6; ++i) {
      const ULONG r = ulGCORead(s, 84);
      if ((r & 1) && (!GcoFeature(s, 1, 0x4000) || (r & 2))) return true;
      vGCOStallMicroseconds(10);
    }
    return false;
  };
  if (!quick) ulGCOSetRegisterBits(s, 86, 0x10000000, FALSE);
  bool ok = true;
  for (ULONG i = 0; i < count; ++i) {
    if (!values[i]) continue;
    vGCOWrite(s, 86, values[i] | (ulGCORead(s, 86) & ~0x7FFFu));
    if (!quick) Ms(s, 1);
    ulGCOSetRegisterBits(s, 86, 0x80000000, TRUE);
    if (quick) vGCOStallMicroseconds(16), ok = status() && ok;
    else Ms(s, 1);
    ulGCOSetRegisterBits(s, 86, 0x80000000, FALSE);
    if (quick) vGCOStallMicroseconds(10);
    else Ms(s, 1), ok = status() && ok;
  }
  if (!quick) ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE);
  return ok;
}

// The built-in mode-register lists when neither the ROM nor the state has one: a precharge, a refresh
// and the mode word of each memory kind.
constexpr USHORT kHalvedList[] = {0x2000, 0x0132, 0x4000};
constexpr USHORT kTaggedList[] = {0x2000, 0x0163, 0x4000};
constexpr USHORT kOtherList[] = {0x2000, 0x0032, 0x4000};

// A switch between power states: `from` is the state left (its clock features and voltage GPIO go off),
// `to` the state reached (its features and voltage come on). Outside a state change both are the
// current state.
struct Context {
  GCO_STATE* s;
  const GCO_PLL_SETTING* m;
  const GCO_PLL_SETTING* e;
  ULONG stateFlags;
  ULONG from, to;
  bool ok;
};
}  // namespace

// ---- building blocks shared with the power states ----

// The memory DLLs are reset through the memory controller's indirect registers (the reset's "indices";
// the PLL file's registers 12 and 14 carry clock controls, bits 24-25 of 14 the second memory PLL's
// divider index, which a reset there would wreck).
void vGCOResetMemoryDll(GCO_STATE* s) {
  if (!GcoFeature(s, 1, 0x4000) && !GcoFeature(s, 1, 0x8000)) return;
  ULONG pairs[2][2];
  ULONG n = 0;
  if (GcoFeature(s, 1, 0x4000)) {
    if (GcoFeature(s, 2, 0x2)) {
      pairs[n][0] = 26, pairs[n++][1] = 28;
      if ((ulGCORead(s, 80) & 4) || GcoFeature(s, 1, 0x8000)) pairs[n][0] = 30, pairs[n++][1] = 32;
    } else {
      pairs[n][0] = 12, pairs[n++][1] = 14;
    }
  } else {
    pairs[n][0] = 30, pairs[n++][1] = 32;
  }
  constexpr ULONG kDll = 0x3000000, kReset = 0x1000000;
  for (ULONG i = 0; i < n; ++i) {
    const ULONG first = pairs[i][0], second = pairs[i][1];
    const ULONG a = ulGCOReadMcRegister(s, first), b = ulGCOReadMcRegister(s, second);
    vGCOWriteMcRegister(s, first, 0, ~kDll), vGCOStallMicroseconds(2);
    vGCOWriteMcRegister(s, second, 0, ~kDll), vGCOStallMicroseconds(2);
    vGCOWriteMcRegister(s, first, kReset, ~kReset), vGCOStallMicroseconds(2);
    vGCOWriteMcRegister(s, second, kReset, ~kReset), vGCOStallMicroseconds(2);
    vGCOWriteMcRegister(s, first, a & kDll, ~kDll), vGCOStallMicroseconds(2);
    vGCOWriteMcRegister(s, second, b, 0), vGCOStallMicroseconds(2);
  }
}

ULONG ulGCOSetMemoryRefresh(GCO_STATE* s, ULONG memoryClock) {
  const ULONG count = memoryClock * 1562 / (bGCOIsHalfRateMemoryDivider(s) ? 1280000 : 640000);
  ULONG level;
  if (!GcoFeature(s, 1, 0xC000)) {
    vGCOField(s, 81, 0xFF000000, (count & 0xFF) << 24);
    level = memoryClock >= 11000 ? 3 : memoryClock < 8000 ? 1 : 2;
  } else {
    vGCOField(s, 94, 0xFF, count & 0xFF);
    level = memoryClock >= 8000 ? 2 : 1;
  }
  if (!GcoFeature(s, 2, 0x200000)) {
    Pll(s, 15, level << 2, ~0xCu);
    if (GcoFeature(s, 1, 0x4000)) Pll(s, 15, level << 18, ~0xC0000u);
  }
  return count;
}

// Kinds: 2 the mode-register sequence; 3 and 7 a PLL list, 4 and 8 a register list, 6 an indexed list,
// 9 a register table; 5 the mode-register sequence of the ROM's list, the stored list or a built-in one.
BOOL ulGCORunRomMemoryTable(GCO_STATE* s, ULONG memoryClock, ULONG kind) {
  const ULONG at = ulGCOFindRomMemoryTable(s, memoryClock, kind);
  USHORT values[20];
  switch (kind) {
    case 2:
      if (!at) return TRUE;
      return ModeRegisterSequence(s, values, ulGCOCollectRomValues(GcoRom(&s->Start), at, values, 20)) ? TRUE : FALSE;
    case 3:
    case 7:
      if (at) vGCORunRomPllList(s, at);
      return TRUE;
    case 4:
    case 8:
      if (at) vGCORunRomMmioList(s, at);
      return TRUE;
    case 6:
      if (at) vGCORunRomIndexedList(s, at);
      return TRUE;
    case 9:
      if (at) vGCORunRomRegisterTable(s, at);
      return TRUE;
    case 5: {
      if (at) return ModeRegisterSequence(s, values, ulGCOCollectRomValues(GcoRom(&s->Start), at, values, 20));
      if (s->ulModeRegisterCount)
        return ModeRegisterSequence(s, s->ausModeRegisterValues, std::min<ULONG>(s->ulModeRegisterCount, 8));
      if (bGCOIsHalfRateMemoryDivider(s)) return ModeRegisterSequence(s, kHalvedList, 3);
      if (ulGCORead(s, 86) & 0x20000000) return ModeRegisterSequence(s, kTaggedList, 3);
      return ModeRegisterSequence(s, kOtherList, 3);
    }
    default:
      return TRUE;
  }
}

namespace {

// Plain sequence.
BOOLEAN PlainSequence(PVOID p) {
  Context& c = *static_cast<Context*>(p);
  GCO_STATE* s = c.s;
  const bool memIndependent = !(c.stateFlags & 2), engIndependent = !(c.stateFlags & 1);
  Bar0High bar;
  if (c.m) {
    if (!ulGCOWaitMemoryReady(s)) return c.ok = false;
    const ULONG F0 = Frequency(s->Start.AdapterInfo.ulReferenceClock, c.m->usFbDiv, c.m->usRefDiv, c.m->ucPostDiv);
    bar.Clear(s);
    ulGCOSetMemoryRefresh(s, F0);
    if (GcoFeature(s, 2, 0x8000)) {
      Pll(s, 16, 0x30003, ~0x30003u);
      if (GcoFeature(s, 1, 0x4000)) Pll(s, 17, 0x30003, ~0x30003u);
      Ms(s, 1);
      Pll(s, 15, GcoFeature(s, 1, 0x4000) ? 0x30003 : 0x3, ~(GcoFeature(s, 1, 0x4000) ? 0x30003u : 0x3u));
      Ms(s, 1);
    }
    ulGCORunRomMemoryTable(s, F0, 2);
    ulGCOSetRegisterBits(s, 86, 0x10000000, FALSE);
  }
  const ULONG before = PllRead(s, 10);
  if (c.m) {
    if (!memIndependent) Pll(s, 13, 0, ~7u), Pll(s, 18, 0, ~0x707u);
    Pll(s, 10, ULONG(c.m->usFbDiv & 0xFF) << 8, ~0xFF00u);
    if (!memIndependent) Pll(s, 10, c.m->usRefDiv & 0xFF, ~0xFFu);
  }
  if (c.e) {
    if (!engIndependent) Pll(s, 18, 0, ~0x707u), Pll(s, 13, 0, ~7u);
    Pll(s, 10, ULONG(c.e->usFbDiv & 0xFF) << 16, ~0xFF0000u);
    if (!engIndependent) Pll(s, 10, c.e->usRefDiv & 0xFF, ~0xFFu);
  }
  if (c.m && c.e && memIndependent && engIndependent && c.m->usRefDiv == c.e->usRefDiv)
    Pll(s, 10, c.e->usRefDiv & 0xFF, ~0xFFu);
  if (PllRead(s, 10) != before) Ms(s, 1);
  if (engIndependent) {
    if (c.m) MemoryPostCodes(s, c.m->ucPostDiv);
    if (!memIndependent) Pll(s, 31, 0xA, ~0xFu), Pll(s, 13, 7, ~7u);
  } else {
    s->ulLinkage |= 1;
  }
  if (memIndependent) {
    if (c.e) Pll(s, 13, PostCode(c.e->ucPostDiv), ~7u);
    if (!engIndependent) {
      Pll(s, 18, 7, ~0x707u);
      if (!bGCOIsHalfRateMemoryDivider(s)) Pll(s, 18, 0x70, ~0x7070u);
    }
  } else {
    s->ulLinkage |= 2;
  }
  if (c.m) {
    const ULONG F0 = Frequency(s->Start.AdapterInfo.ulReferenceClock, c.m->usFbDiv, c.m->usRefDiv, c.m->ucPostDiv);
    for (ULONG kind : {3u, 4u, 6u}) ulGCORunRomMemoryTable(s, F0, kind);
    if (GcoFeature(s, 2, 0x8000)) {
      Pll(s, 15, 0, ~(GcoFeature(s, 1, 0x4000) ? 0x30003u : 0x3u)), Ms(s, 1);
      if (GcoFeature(s, 1, 0x4000)) Pll(s, 17, 0, ~0x30003u);
      Pll(s, 16, 0, ~0x30003u), Ms(s, 1);
      Ms(s, 1);
    }
    vGCOResetMemoryDll(s);
    ulGCORunRomMemoryTable(s, F0, 5);
  }
  vGCOSetStateVoltage(s, c.to, TRUE);
  vGCOResetMemoryDll(s);
  if (c.m) {
    ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE);
    DrainBracket(s, FALSE);
    bar.Restore(s);
  }
  return c.ok = true;
}

// Memory change core of the memory-controller sequence.
bool MemoryChangeCore(GCO_STATE* s, const GCO_PLL_SETTING& m) {
  const bool mc = GcoFeature(s, 3, 0x1000);
  const ULONG F1 = Frequency(s->Start.AdapterInfo.ulReferenceClock, m.usFbDiv, m.usRefDiv, m.ucPostDiv);
  ulGCOSetRegisterBits(s, 94, 0x100, TRUE);
  if (!ulGCOWaitMemoryReady(s)) {
    ulGCOSetRegisterBits(s, 94, 0x100, FALSE);  // nothing else was changed yet
    return false;
  }
  ulGCOSetRegisterBits(s, 86, 0x10000000, FALSE);
  vGCOStallMicroseconds(1);
  const ULONG p12 = PllRead(s, 12), p31 = PllRead(s, 31);
  if (mc) {
    vGCOWriteMcRegister(s, 43, 0x800000, ~0x800000u);
  } else {
    Pll(s, 12, 0x20000000, ~0x30000000u);
    Pll(s, 12, 0x40000000, ~0x40000000u);
    Pll(s, 31, 0x4, ~0x4u);
    Pll(s, 18, 0x7777, ~0x7777u);
  }
  Pll(s, 10, ULONG(m.usFbDiv & 0xFF) << 8, ~0xFF00u);
  ulGCORunRomMemoryTable(s, F1, 7);
  MemoryPostCodes(s, m.ucPostDiv);
  vGCOStallMicroseconds(250);
  if (!mc) Pll(s, 12, p12 & 0x70000000, ~0x70000000u), Pll(s, 31, p31 & 0x4, ~0x4u);
  vGCOResetMemoryDll(s);
  vGCOStallMicroseconds(200);
  for (ULONG kind : {4u, 6u, 3u, 5u, 9u}) ulGCORunRomMemoryTable(s, F1, kind);
  ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE);
  ulGCOSetMemoryRefresh(s, F1);
  if (mc) vGCOWriteMcRegister(s, 43, 0x1000000, ~0x1000000u);
  ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
  return true;
}

BOOLEAN MemoryControllerSequence(PVOID p) {
  Context& c = *static_cast<Context*>(p);
  GCO_STATE* s = c.s;
  Displays d;
  const bool early = GcoFeature(s, 3, 0x1000);
  if (early) d.Save(s), vGCOStopDisplayRequests(s), vGCOStall100(s, 160);
  if (!ulGCOWaitEngineIdle(s)) return d.Restore(s), c.ok = false;
  vGCOSetClockFeatures(s, c.from, FALSE);
  vGCOSetStateVoltage(s, c.from, FALSE);
  GCO_PLL_SETTING current{};
  ulGCOGetEngineClock(s, &current);
  if (c.m && c.e) {
    const ULONG F1 = Frequency(s->Start.AdapterInfo.ulReferenceClock, c.m->usFbDiv, c.m->usRefDiv, c.m->ucPostDiv);
    ulGCORunRomMemoryTable(s, F1, 2);
    ulGCORunRomMemoryTable(s, F1, 8);
    if (current.usFbDiv != c.e->usFbDiv || current.ucPostDiv != c.e->ucPostDiv) vGCOSetEnginePll(s, current);
  }
  if (c.m) {
    if (!early) d.Save(s), vGCOStopDisplayRequests(s), vGCOStall100(s, 160);
    const bool ok = MemoryChangeCore(s, *c.m);
    if (!early) d.Restore(s);
    if (!ok) {
      // The memory refused the change: the level left keeps running, with its gating and voltage.
      vGCOSetClockFeatures(s, c.from, TRUE);
      vGCOSetStateVoltage(s, c.from, TRUE);
      return d.Restore(s), c.ok = false;
    }
  }
  if (c.e) vGCOSetEnginePll(s, *c.e);
  else if (c.m) vGCOSetEnginePll(s, *c.m);
  vGCOSetClockFeatures(s, c.to, TRUE);
  vGCOSetStateVoltage(s, c.to, TRUE);
  if (early) d.Restore(s);
  return c.ok = true;
}

// The engine setting an engine-first switch leaves the engine PLL at: the one asked for, else the one
// computed for the engine clock of the state reached (the engine PLL carried the memory clock meanwhile),
// else the one it ran before.
GCO_PLL_SETTING EngineSettingAfter(const Context& c, const GCO_PLL_SETTING& before) {
  if (c.e) return *c.e;
  GCO_STATE* s = c.s;
  const ULONG clock = c.to >= 1 && c.to <= GCO_MAX_POWER_LEVELS ? s->aLevels[c.to].ulEngineClock : 0;
  if (!clock) return before;
  GCO_PLL_SETTING e{};
  vGCOComputeClockPll(s, clock, &e, TRUE);
  return e;
}

BOOLEAN EngineFirstSequence(PVOID p) {
  Context& c = *static_cast<Context*>(p);
  GCO_STATE* s = c.s;
  if (!ulGCOWaitMemoryReady(s)) return c.ok = false;
  GCO_PLL_SETTING engineBefore{};
  ulGCOGetEngineClock(s, &engineBefore);
  const bool oldId = (s->ulRules2 & GCORULE_QuellarUseOldId) != 0;
  const bool stateOne = c.to == 1;
  Bar0High bar;
  Refresh refresh;
  if (c.m) {
    const GCO_PLL_SETTING& m = *c.m;
    const ULONG F1 = Frequency(s->Start.AdapterInfo.ulReferenceClock, m.usFbDiv, m.usRefDiv, m.ucPostDiv);
    bar.Clear(s);
    refresh.Save(s);
    if (!GcoFeature(s, 2, 0x200000)) ulGCOSetMemoryRefresh(s, F1);
    ulGCORunRomMemoryTable(s, F1, 2);
    if (!oldId) ulGCORunRomMemoryTable(s, F1, 8);
    else if (!stateOne) ulGCORunRomMemoryTable(s, F1, 4), vGCOResetMemoryDll(s);
    if (GcoFeature(s, 1, 0x1000)) {
      // The alternative memory core: the memory clock is carried by the engine PLL (at the new memory
      // clock) while the memory PLL moves. A wait that gives up puts back what was changed so far: the
      // memory's source, PLLs 12 and 31, the engine PLL, the refresh, register 86 bit 28 and register 94
      // bit 8.
      const ULONG p12 = PllRead(s, 12), p31 = PllRead(s, 31), p18 = PllRead(s, 18);
      auto giveUp = [&]() {
        Pll(s, 18, p18, 0);
        refresh.Restore(s);
        Pll(s, 12, p12 & 0x70000000, ~0x70000000u), Pll(s, 31, p31 & 0x4, ~0x4u);
        vGCOSetEnginePll(s, engineBefore);
        ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE), ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
        bar.Restore(s);
        return c.ok = false;
      };
      vGCOSetEnginePll(s, m);
      if (!ulGCOWaitEngineIdle(s) || !ulGCOWaitMemoryReady(s)) return giveUp();
      ulGCOSetRegisterBits(s, 86, 0x10000000, FALSE);
      Pll(s, 12, 0x20000000, ~0x30000000u), Pll(s, 12, 0x40000000, ~0x40000000u);
      Pll(s, 31, 0x4, ~0x4u), Pll(s, 18, 0x7777, ~0x7777u);
      vGCOResetMemoryDll(s);
      ulGCORunRomMemoryTable(s, F1, 5);
      ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE), ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
      if (!ulGCOWaitEngineIdle(s) || !ulGCOWaitMemoryReady(s)) return giveUp();
      const ULONG before = PllRead(s, 10);
      Pll(s, 10, ULONG(m.usFbDiv & 0xFF) << 8, ~0xFF00u);
      ulGCORunRomMemoryTable(s, F1, oldId ? 7 : 3);
      if (PllRead(s, 10) != before) vGCOStallMicroseconds(250);
      ulGCOSetRegisterBits(s, 86, 0x10000000, FALSE), ulGCOSetRegisterBits(s, 94, 0x100, TRUE);
      MemoryPostCodes(s, m.ucPostDiv);
      ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE), ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
      // Kinds 3 and 4, or 4 alone when state 1 is reached with rule GCORULE_QuellarUseOldId.
      if (!(oldId && stateOne)) ulGCORunRomMemoryTable(s, F1, 3);
      ulGCORunRomMemoryTable(s, F1, 4);
      ulGCORunRomMemoryTable(s, F1, 6);
      vGCOResetMemoryDll(s);
      ulGCORunRomMemoryTable(s, F1, 5);
      Pll(s, 12, p12 & 0x70000000, ~0x70000000u), Pll(s, 31, p31 & 0x4, ~0x4u);
    }
  }
  vGCOSetEnginePll(s, EngineSettingAfter(c, engineBefore));
  vGCOSetStateVoltage(s, c.to, TRUE);
  vGCOResetMemoryDll(s);
  bar.Restore(s);
  return c.ok = true;
}

// The ROM's own routines: engine clock table 10, memory clock table 11, each in its own call.
struct RomClockContext {
  GCO_STATE* s;
  ULONG table, clock;
  bool ok;
};
BOOLEAN RunRomClockTable(PVOID p) {
  RomClockContext& c = *static_cast<RomClockContext*>(p);
  const ULONG r = c.table == 10 ? ulGCORunRomTable10(&c.s->Start, c.clock) : ulGCORunRomTable11(&c.s->Start, c.clock);
  c.ok = r == 0;
  return c.ok;
}

bool Synchronized(GCO_STATE* s, BOOLEAN (*routine)(PVOID), PVOID context) {
  return bMPSynchronizeExecution(s->Start.pvMiniport, routine, context, 2) != FALSE;
}

// Memory clock ratio code of the target state (register 12 = 162, register 13 bits 0-2 with bit 8).
struct RatioContext {
  GCO_STATE* s;
  ULONG code;
};
BOOLEAN WriteRatio(PVOID p) {
  RatioContext& c = *static_cast<RatioContext*>(p);
  vGCOWrite(c.s, 12, 162);
  vGCOWrite(c.s, 13, (ulGCORead(c.s, 13) & ~0x107u) | c.code | 0x100);
  return TRUE;
}
bool WriteMemoryRatio(GCO_STATE* s, ULONG ratio) {
  if (ulGCOGetMemoryRatio(s) == ratio) return true;
  const ULONG code = ratio == 1 ? 1 : ratio == 2 ? 2 : ratio == 4 ? 3 : ratio == 8 ? 4 : ratio == 12 ? 5 : 6;
  if (!ulGCOWaitEngineIdle(s)) return false;
  RatioContext c{s, code};
  Synchronized(s, WriteRatio, &c);
  for (ULONG i = 0; i < 1000; ++i) {
    if (PllRead(s, 10) != 0xFFFFFFFF) return true;
    Ms(s, 1);
  }
  return false;
}

}  // namespace

// ---- the stepped walks ----

namespace {

// One engine PLL write whose post divider changes, serialised with the interrupt path: engine idle,
// source off, feedback, 2 ms, post code.
struct EngineStepContext {
  GCO_STATE* s;
  GCO_PLL_SETTING setting;
  bool ok;
};
BOOLEAN EngineStep(PVOID p) {
  EngineStepContext& c = *static_cast<EngineStepContext*>(p);
  c.ok = ulGCOWaitEngineIdle(c.s) != FALSE;
  if (c.ok) vGCOSetEnginePll(c.s, c.setting, 2);
  return c.ok;
}

// The memory clock's walk from F0 to F1, serialised with the interrupt path as a whole: the PLL 10 and
// 18 index/data accesses of every step, and the memory controller's re-timing after the last.
struct MemoryWalkContext {
  GCO_STATE* s;
  const GCO_PLL_SETTING* target;
  GCO_PLL_SETTING current;
  ULONG F0, F1, step;
  bool ok;
};
BOOLEAN MemoryWalk(PVOID p) {
  MemoryWalkContext& c = *static_cast<MemoryWalkContext*>(p);
  GCO_STATE* s = c.s;
  const GCO_PLL_SETTING& cur = c.current;
  const ULONG F1 = c.F1;
  bool ok = true;
  if (GcoFeature(s, 3, 0x400) && cur.ucPostDiv == c.target->ucPostDiv && bGCOClockRangeAllows(s, c.F0, F1)) {
    // Feedback-only walk: one feedback step at a time behind the memory controller.
    ulGCOSetRegisterBits(s, 94, 0x100, TRUE);
    Displays d;
    const bool second = (ulGCORead(s, 254) & 0x2000000) != 0;
    if (second) {
      d.Save(s);
      vGCOWrite(s, 254, ulGCORead(s, 254) & ~0x18000u);
    }
    // The steps start at a frame edge of controller 0 when it scans; a controller that does not scan has
    // no frame to wait for, and the walk goes on.
    bGCOWaitVerticalBlankEdge(s, 0);
    ULONG fb = cur.usFbDiv;
    while (ok && fb != c.target->usFbDiv) {
      if (!ulGCOWaitMemoryReady(s)) {
        ok = false;
        break;
      }
      fb += fb < c.target->usFbDiv ? 1 : -1;
      Pll(s, 10, (fb & 0xFF) << 8, ~0xFF00u);
      vGCOStallMicroseconds(1);
    }
    vGCOResetMemoryDll(s);
    vGCOStallMicroseconds(200);
    // A walk the memory stopped answering ends at the divider it reached: the refresh follows that clock.
    const ULONG reached = Frequency(s->Start.AdapterInfo.ulReferenceClock, fb, cur.usRefDiv, cur.ucPostDiv);
    ulGCOSetMemoryRefresh(s, ok ? F1 : reached);
    ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
    if (second) bGCOWaitVerticalBlankEdge(s, 0), d.Restore(s);
  } else {
    // Full walk with the displays stopped.
    Displays d;
    d.Save(s);
    // An engine that never idles refuses the walk before anything moves: the memory keeps the timings
    // and refresh of the clock it runs.
    if (!ulGCOWaitEngineIdle(s)) return c.ok = false;
    vGCOStopDisplayRequests(s);
    vGCOStall100(s, 160);
    ULONG f = c.F0 ? c.F0 : F1;
    ULONG code = PostCode(cur.ucPostDiv);
    for (ULONG guard = 0; ok && guard < 4096; ++guard) {
      f = f < F1 ? std::min(f + c.step, F1) : f > F1 ? (f - F1 > c.step ? f - c.step : F1) : F1;
      GCO_PLL_SETTING next{};
      vGCOComputeClockPll(s, f, &next, FALSE);
      Pll(s, 10, ULONG(next.usFbDiv & 0xFF) << 8, ~0xFF00u);
      const ULONG k = PostCode(next.ucPostDiv);
      if (k != code) Pll(s, 18, k | k << 4 | k << 8 | k << 12, 0xFFFF8888), code = k;
      if (f == F1) break;
    }
    vGCOResetMemoryDll(s);
    vGCOStallMicroseconds(200);
    for (ULONG kind : {4u, 6u, 3u, 5u, 9u}) ulGCORunRomMemoryTable(s, F1, kind);
    ulGCOSetRegisterBits(s, 86, 0x10000000, TRUE);
    ulGCOSetMemoryRefresh(s, F1);
    ulGCOSetRegisterBits(s, 94, 0x100, FALSE);
    d.Restore(s);
  }
  c.ok = ok;
  return ok;
}

}  // namespace

BOOL vGCOStepEngineClock(GCO_STATE* s, const GCO_PLL_SETTING* target) {
  if (!s || !target) return FALSE;
  GCO_PLL_SETTING cur{};
  const ULONG f0 = ulGCOGetEngineClock(s, &cur);
  const ULONG ref = s->ulEngineReference;
  const ULONG f1 = Frequency(ref, target->usFbDiv, target->usRefDiv, target->ucPostDiv);
  const ULONG refDiv = target->usRefDiv ? target->usRefDiv : 1;
  const ULONG step = std::max<ULONG>(2 * ref / (refDiv * std::max<ULONG>(1, std::min<ULONG>(target->ucPostDiv, cur.ucPostDiv))), 1);
  if (!f1) return FALSE;
  ULONG f = f0 ? f0 : f1;
  for (ULONG guard = 0; guard < 4096; ++guard) {
    f = f < f1 ? std::min(f + step, f1) : f > f1 ? (f - f1 > step ? f - step : f1) : f1;
    GCO_PLL_SETTING next{};
    vGCOComputeClockPll(s, f, &next, TRUE);
    GCO_PLL_SETTING now{};
    ulGCOGetEngineClock(s, &now);
    if (next.ucPostDiv == now.ucPostDiv) {
      Pll(s, 10, ULONG(next.usFbDiv & 0xFF) << 16, ~0xFF0000u);
    } else {
      EngineStepContext c{s, next, false};
      if (!Synchronized(s, EngineStep, &c) || !c.ok) return FALSE;
    }
    if (f == f1) return TRUE;
  }
  return FALSE;
}

ULONG ulGCOStepMemoryClock(GCO_STATE* s, const GCO_PLL_SETTING* target) {
  if (!s || !target) return 0;
  const ULONG ref = s->Start.AdapterInfo.ulReferenceClock;
  MemoryWalkContext c{s, target, {}, 0, 0, 0, false};
  c.F0 = ulGCOGetMemoryClock(s, &c.current);
  c.F1 = Frequency(ref, target->usFbDiv, target->usRefDiv, target->ucPostDiv);
  if (!c.F1) return 0;
  const ULONG refDiv = c.current.usRefDiv ? c.current.usRefDiv : 1;
  c.step = std::max<ULONG>(
      2 * ref / (refDiv * std::max<ULONG>(1, std::min<ULONG>(target->ucPostDiv, c.current.ucPostDiv))), 1);
  ulGCORunRomMemoryTable(s, c.F1, 2);
  ulGCORunRomMemoryTable(s, c.F1, 8);
  return Synchronized(s, MemoryWalk, &c) && c.ok ? 1 : 0;
}

// ---- the switch ----

ULONG ulGCOSwitchClocks(GCO_STATE* s, const GCO_PLL_SETTING* m, const GCO_PLL_SETTING* e, ULONG stateFlags,
                        BOOL force) {
  if (!s) return 0;
  if (!GcoFeature(s, 1, 0x1000)) return 1;  // no clock switching: nothing to do, nothing failed
  // The state left and the state reached (the requested one), and the memory clock the second memory
  // PLL moves to (0: it stays), which no memory setting carries.
  const ULONG from = s->ucCurrentLevel, to = s->ucRequestedLevel;
  ULONG second = 0;
  if (GcoFeature(s, 2, 0x40000000) && s->ulSwitchMemoryClock) {
    const ULONG now = ulGCOGetSecondMemoryClock(s, nullptr);
    if (now != s->ulSwitchMemoryClock && now != ulGCORoundSecondMemoryClock(s, s->ulSwitchMemoryClock))
      second = s->ulSwitchMemoryClock;
  }
  const bool framed = !GcoFeature(s, 2, 0x80000000) && !GcoFeature(s, 2, 0x10000000);
  Displays d;
  bool ok = true;
  // 1: prepare.
  if (framed) {
    d.Save(s);
    vGCOSetClockFeatures(s, from, FALSE);
    if (force) {
      ok = ulGCOWaitEngineIdle(s) != FALSE;
      vGCOStopDisplayRequests(s);
      if (ok && m) {
        vGCOStall100(s, 160);
        if (!GcoFeature(s, 2, 0x200000) && !GcoFeature(s, 2, 0x400000)) DrainBracket(s, TRUE);
      }
    }
  }
  GCO_PLL_SETTING curE{};
  const ULONG engineNow = ulGCOGetEngineClock(s, &curE);
  // The engine clock reached: the engine setting's, or, with the engine tied to the memory PLL (state flag
  // 0x2: one memory setting for both), the memory setting's.
  ULONG engineTarget = engineNow;
  if (e) engineTarget = Frequency(s->ulEngineReference, e->usFbDiv, e->usRefDiv, e->ucPostDiv);
  else if (m && (stateFlags & 0x2))
    engineTarget = Frequency(s->Start.AdapterInfo.ulReferenceClock, m->usFbDiv, m->usRefDiv, m->ucPostDiv);
  // The memory clock ratio of the state reached (0: the running ratio stays).
  const ULONG ratio = to >= 1 && to <= GCO_MAX_POWER_LEVELS ? s->aLevels[to].ucMemoryRatio : 0;
  // 2: a falling engine clock takes the state's memory ratio first.
  if (ok && GcoFeature(s, 3, 0x1) && ratio && engineTarget < engineNow) ok = WriteMemoryRatio(s, ratio);
  // 3-4: the sequence.
  if (ok && (force || GcoFeature(s, 3, 0x1000) || GcoFeature(s, 3, 0x40000))) {
    Context c{s, m, e, stateFlags, from, to, true};
    const ULONG f2 = s->Header.aulFeature[1];
    if (!m && !e) {
      // Only the second memory PLL moves.
    } else if (!(f2 & 0x400000)) {
      BOOLEAN (*const routine)(PVOID) = (f2 & 0x80000000) ? MemoryControllerSequence : PlainSequence;
      ok = Synchronized(s, routine, &c) && c.ok;
    } else if (!(f2 & 0x10000000)) {
      ok = Synchronized(s, EngineFirstSequence, &c) && c.ok;
    } else if (GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x40000)) {
      vGCOSetClockFeatures(s, from, FALSE);
      ok = ulGCOWaitEngineIdle(s) != FALSE;
      if (ok && e) {
        RomClockContext r{s, 10, engineTarget, false};
        ok = Synchronized(s, RunRomClockTable, &r) && r.ok;
      }
      if (ok) ok = ulGCOWaitEngineIdle(s) != FALSE;
      if (ok && m) {
        bGCOWaitVerticalBlankEdge(s, 0);
        vGCOStopDisplayRequests(s);
        RomClockContext r{s, 11, Frequency(s->Start.AdapterInfo.ulReferenceClock, m->usFbDiv, m->usRefDiv, m->ucPostDiv),
                          false};
        ok = Synchronized(s, RunRomClockTable, &r) && r.ok;
      }
      vGCOSetClockFeatures(s, to, TRUE);
    } else {
      ok = ulGCOWaitEngineIdle(s) && Synchronized(s, MemoryControllerSequence, &c) && c.ok;
    }
    if (ok && second) vGCOSetSecondMemoryClock(s, second);
  } else if (ok) {
    const bool gated = GcoFeature(s, 2, 0x10000000);
    if (gated) vGCOSetClockFeatures(s, from, FALSE), vGCOSetStateVoltage(s, from, FALSE);
    bool stepped = false;
    if (GcoFeature(s, 3, 0x4000) && e && to == 1) ok = vGCOStepEngineClock(s, e) != FALSE, stepped = true;
    if (ok && m && (s->ulRules2 & GCORULE_MemoryClockGraduallyChange)) ok = ulGCOStepMemoryClock(s, m) != 0;
    // A memory clock carried by the second memory PLL has no setting to walk: that PLL takes it here, as
    // in the forced switch.
    if (ok && second) vGCOSetSecondMemoryClock(s, second);
    if (ok && e && !stepped) ok = vGCOStepEngineClock(s, e) != FALSE;
    // A refused switch stays at the level it left: that level's gating and voltage come back, never those
    // of the level it did not reach.
    const ULONG level = ok ? to : from;
    if (gated) vGCOSetClockFeatures(s, level, TRUE);
    vGCOSetStateVoltage(s, level, TRUE);
  }
  // 5: a rising engine clock takes the memory ratio now.
  if (ok && GcoFeature(s, 3, 0x1) && ratio && engineTarget > engineNow) ok = WriteMemoryRatio(s, ratio);
  // 6.
  if (m && framed && force && !GcoFeature(s, 2, 0x200000) && !GcoFeature(s, 2, 0x400000)) DrainBracket(s, FALSE);
  d.Restore(s);
  return ok ? 1 : 0;
}

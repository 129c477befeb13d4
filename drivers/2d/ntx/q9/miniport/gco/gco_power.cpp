// Power levels (states): the table built from the running clocks, the video ROM and the registry; what
// the display layer reads of it; the switch between levels (clocks, clock gating, voltage GPIO), the
// voltage regulator's ROM register lists sent through the layer's I2C service, and the LCD refresh of a
// level.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"

namespace {

GCO_STATE* S(PVOID p) { return static_cast<GCO_STATE*>(p); }
ULONG Pll(GCO_STATE* s, ULONG index) { return ulGCOReadPllRegister(s, index); }
// Sets or clears bits of a PLL register, leaving the others.
void PllBits(GCO_STATE* s, ULONG index, ULONG bits, bool set) {
  vGCOWritePllRegister(s, index, set ? bits : 0, ~bits);
}
ULONG Get16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

constexpr ULONG kMaxLevels = GCO_MAX_POWER_LEVELS;

// The voltage-control bits of PLL registers 53 and 30 in a level's flag word.
ULONG VoltageBits(GCO_STATE* s) {
  ULONG w = 0;
  const ULONG p53 = Pll(s, 53);
  if (p53 & 0x20000) w |= 0x2;
  if (GcoFeature(s, 2, 0x80000000)) w |= p53 & 0x3000, w |= (p53 & 0xC0) << 10;
  if (!(p53 & 0x400)) w |= 0x8;
  if (p53 & 0x10000) {
    if (GcoFeature(s, 2, 0x200000)) {
      const ULONG p30 = Pll(s, 30);
      w |= 0x20;
      w |= (p30 & 0x10000) ? 0x80 : 0x40;
      const ULONG b = (p30 >> 17) & 0x3;
      if (b == 2) w |= 0x200;
      if (b == 0) w |= 0x100;
    } else {
      w |= 0x1;
    }
  }
  return w;
}

// The refresh rate of a level in Hz.
ULONG LevelRefresh(GCO_STATE* s, ULONG level) {
  const ULONG r = s->aLevels[level].ucRefresh;
  return GcoCmdRom(&s->Start) ? r : ulGCOGetRefreshRate(r);
}

bool Tied(const GCO_POWER_LEVEL& l) { return (l.usFlags & 0x3) != 0; }

// A level from the registry: exactly 17 bytes, and room for it.
void ReadRegistryLevel(GCO_STATE* s, PCSTR name) {
  GCO_POWER_LEVEL l;
  if (!bGCOReadRegistryValue(s->Start.pvMiniport, name, &l, sizeof l)) return;
  if (s->ucLevelCount >= kMaxLevels) return;
  const ULONG n = ++s->ucLevelCount;
  s->aLevels[n] = l;
  s->aulLevelFlags[n] = 0;
  if (!s->ucFirstExtraLevel) s->ucFirstExtraLevel = UCHAR(n);
}

// A level's three GPIO bytes in their two forms. Chips with feature word 2 bit 0x80000000 keep there the
// ROM offset (16 bits) and the entry count of a GPIO list; the others a register (16 bits) and a bit.
bool GpioListChip(GCO_STATE* s) { return GcoFeature(s, 2, 0x80000000); }

// The register and bit of a level on the chips without GPIO lists.
bool LevelGpio(GCO_STATE* s, ULONG i, ULONG* r, ULONG* b) {
  if (GpioListChip(s)) return false;
  const GCO_POWER_LEVEL& l = s->aLevels[i];
  *r = Get16(l.aucGpio);
  *b = l.aucGpio[2];
  return *r > 0 && *r + 1 < GCO_REGISTER_COUNT && *b < 32;
}

// The register and the mask of two adjacent bits that a level's GPIO list names (at most three entries
// of {register u16, bit u8}: two adjacent bits of one register, then an empty entry).
bool LevelGpioList(GCO_STATE* s, ULONG i, ULONG* r, ULONG* b0) {
  if (!GpioListChip(s)) return false;
  const GCO_POWER_LEVEL& l = s->aLevels[i];
  UCHAR list[9] = {};
  const ULONG at = Get16(l.aucGpio), n = l.aucGpio[2];
  if (!at || n < 2 || n > 3 || !bGCOReadRom(GcoRom(&s->Start), at, list, 3 * n)) return false;
  const ULONG r0 = Get16(list), first = list[2], r1 = Get16(list + 3), second = list[5];
  if (r0 != r1 || second != first + 1 || second >= 32 || (n == 3 && Get16(list + 6)) || r0 < 1 ||
      r0 + 1 >= GCO_REGISTER_COUNT)
    return false;
  *r = r0, *b0 = first;
  return true;
}

// A level's GPIO list set (on and the level sets a voltage: the code of NOT its flag word's bits 16-17)
// or released (code 0: the bits cleared in the register and its two neighbours).
void ListVoltage(GCO_STATE* s, ULONG i, bool on) {
  ULONG r = 0, b0 = 0;
  if (!LevelGpioList(s, i, &r, &b0)) return;
  const ULONG mask = 3u << b0;
  const ULONG code = (on && (s->aLevels[i].usFlags & 0x4)) ? ((~s->aulLevelFlags[i]) >> 16) & 0x3 : 0;
  if (code) {
    vGCOField(s, r, mask, code << b0);
    ulGCOSetRegisterBits(s, r + 1, mask, TRUE);
    ulGCOSetRegisterBits(s, r - 1, mask, TRUE);
  } else {
    ulGCOSetRegisterBits(s, r + 1, mask, FALSE);
    ulGCOSetRegisterBits(s, r - 1, mask, FALSE);
    ulGCOSetRegisterBits(s, r, mask, FALSE);
  }
}

void Bit(GCO_STATE* s, ULONG r, ULONG b, bool set) { ulGCOSetRegisterBits(s, r, 1u << b, set); }

// The voltage tail: the ROM's dynamic-memory table or the memory DLL reset.
void VoltageTail(GCO_STATE* s) {
  if (s->ulRules2 & GCORULE_NoSyncForVoltageChange) return;
  if (GcoCmdRom(&s->Start) && GcoFeature(s, 3, 0x40000)) {
    if (ulGCORunRomMemoryTable(s, ulGCOGetMemoryClock(s, nullptr), 1)) vGCOStallMicroseconds(200);
  } else {
    vGCOResetMemoryDll(s);
    if (GcoFeature(s, 3, 0x1000)) vGCOStallMicroseconds(200);
  }
}

// The tail T of the clock features on chips with dynamic-clock selection.
void FeatureTail(GCO_STATE* s, ULONG f, bool on) {
  if (!GcoFeature(s, 1, 0x800000)) return;
  PllBits(s, 53, 0x400, !(on && (f & 0x8)));
  PllBits(s, 13, 0x20000, !(on && (f & 0x4)));
  if (GcoFeature(s, 2, 0x200000)) {
    if (Pll(s, 53) & 0x10000) PllBits(s, 53, 0x10000, false);
    if (on && (f & 0x20)) {
      if (f & 0x80) PllBits(s, 30, 0x10000, true);
      else if (f & 0x40) PllBits(s, 30, 0x10000, false);
      if (f & 0x200) PllBits(s, 30, 0x40000, true);
      if (f & 0x100) PllBits(s, 30, 0x60000, false);
      PllBits(s, 53, 0x10000, true);
    }
  }
}

}  // namespace

// ---- building the levels ----

void vGCOBuildDefaultPowerLevel(GCO_STATE* s) {
  s->ucLevelCount = 1;
  s->ucCurrentLevel = s->ucRequestedLevel = 1;
  s->aulLevelFlags[1] = GcoFeature(s, 1, 0x80000000) ? VoltageBits(s) : 0;
}

ULONG ulGCOBuildPowerLevels(GCO_STATE* s) {
  s->ucLevelCount = 1;
  s->ucCurrentLevel = s->ucRequestedLevel = 1;
  s->ucFirstExtraLevel = 0;
  GCO_POWER_LEVEL& l = s->aLevels[1];
  l = {};
  const ULONG memory = ulGCOGetMemoryClock(s, nullptr), engine = ulGCOGetEngineClock(s, nullptr);
  if ((Pll(s, 13) & 7) == 7) l.usFlags = 0x802, l.ulMemoryClock = l.ulEngineClock = memory;
  else if ((Pll(s, 18) & 7) == 7) l.usFlags = 0x801, l.ulMemoryClock = l.ulEngineClock = engine;
  else l.usFlags = 0x800, l.ulMemoryClock = memory, l.ulEngineClock = engine;
  ULONG w = 0;
  if (GcoFeature(s, 1, 0x80000000)) {
    w = VoltageBits(s);
    if (!(Pll(s, 13) & 0x20000)) w |= 0x4;
  }
  s->aulLevelFlags[1] = w;
  l.ucRefresh = s->bPanelValid ? s->Panel.ucRefreshIndex : 0;
  // A ROM without levels leaves level 1 alone. The levels of a legacy table come from its entries; a
  // table of the newer form adds its mode-register list and voltage word (its state data holds the same
  // levels again, which are not taken twice; a table the entries' reader refused is not taken at all).
  if (GcoCmdRom(&s->Start)) {
    bGCOReadCmdTablePowerStates(s);
  } else if (bGCOReadLegacyPowerTable(s)) {
    ULONG words[GCO_POWER_TABLE2_WORDS];
    bGCOReadLegacyPowerTable2(s, words, GCO_POWER_TABLE2_WORDS);
  }
  ReadRegistryLevel(s, "GCOOPTION_PowerLevel1");
  ReadRegistryLevel(s, "GCOOPTION_PowerLevel2");
  bGCOReadPowerLevelOverride(s);
  return 1;
}

BOOL bGCOReadLegacyPowerTable(GCO_STATE* s) {
  if (!s || s->ucLevelCount < 1) return FALSE;
  UCHAR h[GCO_POWER_HEADER_BYTES];
  UCHAR e[kMaxLevels * GCO_POWER_ENTRY_BYTES];
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (!bGCOReadRomLegacyPowerTable(rom, h, e, kMaxLevels)) return FALSE;
  const ULONG n = h[8];
  const UCHAR before = s->ucLevelCount;
  if (n <= 1 || n - 1 + before >= kMaxLevels) return FALSE;
  s->usDefaultList = USHORT(Get16(h + 1));
  s->ucLegacyExtraLevels = UCHAR(n - 1);
  for (ULONG i = 0; i < n; ++i) {
    const UCHAR* x = e + i * GCO_POWER_ENTRY_BYTES;
    const ULONG level = i == 0 ? 1 : s->ucLevelCount + 1U;
    if (i > 0) {
      UCHAR data[sizeof(GCO_POWER_LEVEL)];
      GCO_POWER_LEVEL converted{};
      ULONG flags = 0;
      if (!bGCOReadRom(rom, Get16(x + 4), data, sizeof data) ||
          !bGCOConvertRomPowerEntry(s, h[7], data, &converted, &flags)) {
        s->ucLevelCount = before;
        s->usDefaultList = 0;
        s->ucLegacyExtraLevels = 0;
        return FALSE;
      }
      if (GcoFeature(s, 3, 0x2)) converted.ulMemoryClock = s->aLevels[1].ulMemoryClock;
      s->aLevels[level] = converted;
      s->aulLevelFlags[level] = flags;
      s->ucLevelCount = UCHAR(level);
    }
    // The level's 16-byte record: entry bytes 0 and 1, and the levels its bytes 2 and 3 refer to (one
    // at or beyond the table's count: none; 0: level 1; others counted from the levels known before).
    auto reference = [&](ULONG r) -> ULONG { return r >= n ? 0 : r == 0 ? 1 : r + before; };
    s->aausThermal[level][0] = x[0], s->aausThermal[level][1] = x[1];
    s->aaulThermal[level][0] = reference(x[2]), s->aaulThermal[level][1] = reference(x[3]);
    s->ausLevelList[level] = USHORT(Get16(x + 6));
    s->aulLevelFlags[level] |= 0x8000;
  }
  s->bLegacyPowerTable = TRUE;
  if (h[4] >= 1 && h[4] <= 3) s->ulVoltageKind = h[4];
  s->ulVoltageLine = h[5] == 4 ? 4 : h[5] == 5 ? 256 : 0;
  s->ulVoltageAddress = h[6];
  s->ulVoltageFlag = h[3] == 1 ? 0x21000000 : 0;
  return TRUE;
}

BOOL bGCOReadCmdTablePowerStates(GCO_STATE* s) {
  GCO_ROM_POWER_STATES t;
  if (!s || !bGCOReadRomPowerTable(GcoRom(&s->Start), &t) || !t.ulCount) return FALSE;
  const ULONG n = std::min<ULONG>(t.ulCount, kMaxLevels);
  for (ULONG i = 0; i < n; ++i) {
    const GCO_ROM_POWER_STATE& r = t.aStates[i];
    GCO_POWER_LEVEL& l = s->aLevels[i + 1];
    l = {};
    l.usFlags = USHORT(r.ulFlags);
    // The ROM keeps the clocks in 100 kHz, the levels in 10 kHz.
    l.ulMemoryClock = ulGCORoundClock(s, 10 * ULONG(r.usMemoryClock), FALSE);
    l.ulEngineClock = ulGCORoundClock(s, 10 * ULONG(r.usEngineClock), TRUE);
    l.ucRefresh = r.aucBytes[0];
    l.aucGpio[0] = r.ucGpioRegister, l.aucGpio[1] = 0, l.aucGpio[2] = r.ucGpioBit;
    s->aulLevelFlags[i + 1] = r.ulRomFlags & 0x3FFFF;
  }
  s->ucLevelCount = UCHAR(n);
  s->ucCurrentLevel = s->ucRequestedLevel = 1;
  return TRUE;
}

BOOL bGCOReadTmdsPllOverride(GCO_STATE* s) {
  UCHAR b[33];
  ULONG got = sizeof b;
  if (!s || !bMPReadRegistryValue(s->Start.pvMiniport, "GCOOPTION_TmdsPllCntl", b, &got)) return FALSE;
  if (got < 8 || got > 32) return FALSE;
  GCO_PAIR_TABLE& t = s->aTmdsPairs[GCO_PAIRS_PLL_CONTROL];
  t = {};
  auto be = [](const UCHAR* p) { return ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3]; };
  for (ULONG i = 0; i + 8 <= got && t.ulCount < 4; i += 8) t.aPairs[t.ulCount++] = {be(b + i), be(b + i + 4)};
  return TRUE;
}

BOOL bGCOReadPowerLevelOverride(GCO_STATE* s) {
  UCHAR b[73];
  ULONG got = sizeof b;
  if (!s || !bMPReadRegistryValue(s->Start.pvMiniport, "GCOOPTION_ODTSTINFO", b, &got)) return FALSE;
  if (got < 24 || got > 72 || b[0] != 1) return FALSE;
  const UCHAR kind = b[1], bus = b[3];
  const ULONG count = b[4];  // entries including the header entry
  if (kind < 1 || kind > 3 || (bus != 4 && bus != 5) || count < 2 || count > 8 || count * 8 > got) return FALSE;
  const ULONG first = s->ucFirstExtraLevel ? s->ucFirstExtraLevel : s->ucLevelCount;
  if (first + count >= kMaxLevels) return FALSE;  // the first extra level plus the count stays below 8
  s->ucThermalKind = kind;
  s->ulThermalBus = bus == 4 ? 4 : 256;
  s->ucThermalAddress = b[2];
  for (ULONG i = 1; i < count; ++i) {
    const UCHAR* e = b + 8 * i;
    const ULONG level = first + i;
    if (level > s->ucLevelCount) s->ucLevelCount = UCHAR(level), s->aLevels[level] = s->aLevels[first];
    s->aausThermal[level][0] = USHORT(Get16(e));
    s->aausThermal[level][1] = USHORT(Get16(e + 2));
    s->aaulThermal[level][0] = std::min<ULONG>(e[4], s->ucLevelCount);
    s->aaulThermal[level][1] = std::min<ULONG>(e[5], s->ucLevelCount);
    s->aulLevelFlags[level] |= 0x8000;
  }
  return TRUE;
}

// ---- what the layer reads ----

ULONG ulGCOGetPowerStates(PVOID state, PULONG current, PULONG count, GCO_POWER_STATE_TABLE* table) {
  GCO_STATE* s = S(state);
  if (!s || !current || !count || !table) return 0;
  std::memset(table, 0, sizeof *table);
  const GCO_POWER_LEVEL& one = s->aLevels[1];
  if (ulGCOGetMemoryClock(s, nullptr) == one.ulMemoryClock &&
      (Tied(one) || ulGCOGetEngineClock(s, nullptr) == one.ulEngineClock))
    s->ucCurrentLevel = 1;
  const ULONG n = std::min<ULONG>(s->ucLevelCount, GCO_POWER_STATE_TABLE_ENTRIES);
  *current = s->ucCurrentLevel;
  *count = n;
  for (ULONG i = 1; i <= n; ++i) {
    const GCO_POWER_LEVEL& l = s->aLevels[i];
    const ULONG w = s->aulLevelFlags[i];
    GCO_POWER_STATE_INFO r{};
    ULONG& f = r.ulFlags;
    if (l.usFlags & 0x1) f |= 0x1;
    if (l.usFlags & 0x2) f |= 0x2;
    if (l.usFlags & 0x4) f |= 0x4;
    if ((l.usFlags & 0x10) || i == 1) f |= (l.usFlags & 0x10) ? 0x8 : 0, r.ulRefreshRate = LevelRefresh(s, i);
    if (l.usFlags & 0x80) f |= 0x10;
    else if (l.usFlags & 0x4000) f |= 0x200;
    if (l.usFlags & 0x400) f |= 0x20;
    if ((l.usFlags & 0x800) || i == 1) f |= 0x40;
    if (l.usFlags & 0x1000) f |= 0x80;
    if (l.usFlags & 0x2000) f |= 0x100;
    if (l.usFlags & 0x8000) f |= 0x400;
    if (w & 0x10) f |= 0x800, r.ulVoltage = l.ucVoltage & 0x3;
    r.ulMemoryClock = l.ulMemoryClock;
    r.ulEngineClock = l.ulEngineClock;
    if (w & 0x8000) {
      f |= 0x1000;
      std::memcpy(r.ausThermal, s->aausThermal[i], sizeof r.ausThermal);
      std::memcpy(r.aulThermal, s->aaulThermal[i], sizeof r.aulThermal);
    }
    (*table)[i - 1] = r;
  }
  return 1;
}

ULONG ulGCOGetPowerStateInfo(PVOID state, ULONG level, ULONG flags, GCO_CRTC_TIMING* timing, DAL_MODE* modeArg,
                             PULONG result) {
  GCO_STATE* s = S(state);
  if (!s || !result) return 8;
  *result = 0;
  if (level == 0 || level > s->ucLevelCount || level > kMaxLevels) return 8;
  const GCO_POWER_LEVEL& l = s->aLevels[level];
  ULONG answer = 1;
  if (level != 1 && !(l.usFlags & 0x8080) && modeArg) {
    DAL_MODE mode = *modeArg;
    GCO_CRTC_TIMING t{};
    const GCO_CRTC_TIMING* use = timing;
    if ((flags & 0x2) && s->bPanelValid && s->Panel.usWidth && s->Panel.usHeight) {
      mode.ulWidth = s->Panel.usWidth, mode.ulHeight = s->Panel.usHeight;
      GCO_CRTC_REGS regs{};
      vGCORegsFromPanelTiming(s, &mode, &regs);
      vGCORegsToTiming(&regs, &t);
      if (timing) *timing = t;
      use = &t;
    }
    const GCO_TIMING_ENTRY* row = nullptr;
    if (!use && bGCOFindMode(&mode, &row)) use = &row->Timing;  // no timing given: the mode's built-in one
    if (use && !bGCOCheckClockBandwidth(s, l.ulMemoryClock, &mode, use)) answer = 7;
  }
  ULONG r = 0x1;
  const GCO_POWER_LEVEL& cur = s->aLevels[std::clamp<ULONG>(s->ucCurrentLevel, 1, kMaxLevels)];
  if ((s->ulRules1 & GCORULE_SetQUELLARWithoutSetMode) && !Tied(cur) && !Tied(l) &&
      (cur.ulMemoryClock == l.ulMemoryClock ||
       (((s->ulRules2 & GCORULE_MemoryClockGraduallyChange) || GcoFeature(s, 3, 0x40000)) && !(s->ulRules1 & GCORULE_QLForceBlankDisplays))))
    r &= ~0x1u;
  if ((flags & 0x2) && l.ucRefresh != cur.ucRefresh) r |= 0x2;
  *result = r;
  return answer;
}

// ---- switching ----

// Whether a switch from level `from` to level `to` runs the full (forced) clock sequence: always, unless
// rule GCORULE_SetQUELLARWithoutSetMode; with it, when the memory clocks differ and do not change
// gradually, or either level ties its clocks to one PLL.
BOOL bGCOPowerSwitchForce(GCO_STATE* s, ULONG from, ULONG to) {
  if (!(s->ulRules1 & GCORULE_SetQUELLARWithoutSetMode)) return TRUE;
  from = std::clamp<ULONG>(from, 1, kMaxLevels), to = std::clamp<ULONG>(to, 1, kMaxLevels);
  const GCO_POWER_LEVEL &a = s->aLevels[from], &b = s->aLevels[to];
  return ((a.ulMemoryClock != b.ulMemoryClock && !(s->ulRules2 & GCORULE_MemoryClockGraduallyChange)) || Tied(a) ||
          Tied(b))
             ? TRUE
             : FALSE;
}

namespace {

bool ValidIndex(GCO_STATE* s, ULONG i) { return i >= 1 && i <= s->ucLevelCount && i <= kMaxLevels; }

// Whether the hardware runs another memory clock than level i's (the suspend event keeps the level
// numbers while the hardware runs level 1).
bool HardwareLeftLevel(GCO_STATE* s, ULONG i) {
  const ULONG want = s->aLevels[i].ulMemoryClock, now = ulGCOGetMemoryClock(s, nullptr);
  return want && now != want && now != ulGCORoundClock(s, want, FALSE);
}

}  // namespace

// Runs level `index`'s clocks, clock features and voltage from whatever the hardware runs now: only the
// clocks that differ from the running ones are switched. The current level's number runs again only
// where the hardware left that level. A clock switch that fails keeps the level it left as the current
// one, with that level's clock features and voltage put back.
ULONG ulGCOSwitchPowerState(GCO_STATE* s, ULONG index, BOOL force) {
  if (!s || !GcoFeature(s, 1, 0x2000) || !ValidIndex(s, index)) return 0;
  if (index == s->ucCurrentLevel && !HardwareLeftLevel(s, index)) return 0;
  const GCO_POWER_LEVEL& l = s->aLevels[index];
  const ULONG m0 = ulGCOGetMemoryClock(s, nullptr), e0 = ulGCOGetEngineClock(s, nullptr);
  GCO_PLL_SETTING mem{}, eng{};
  const GCO_PLL_SETTING *pm = nullptr, *pe = nullptr;
  if (l.usFlags & 0x2) {
    if (l.ulMemoryClock && l.ulMemoryClock == l.ulEngineClock) vGCOComputeClockPll(s, l.ulMemoryClock, &mem, FALSE), pm = &mem;
  } else if (l.usFlags & 0x1) {
    if (l.ulMemoryClock && l.ulMemoryClock == l.ulEngineClock) vGCOComputeClockPll(s, l.ulEngineClock, &eng, TRUE), pe = &eng;
  } else {
    if (l.ulMemoryClock && l.ulMemoryClock != m0 && !GcoFeature(s, 2, 0x40000000))
      vGCOComputeClockPll(s, l.ulMemoryClock, &mem, FALSE), pm = &mem;
    if (l.ulEngineClock && l.ulEngineClock != e0) vGCOComputeClockPll(s, l.ulEngineClock, &eng, TRUE), pe = &eng;
  }
  s->ulSwitchMemoryClock = l.ulMemoryClock;
  if (!ulGCOSwitchClocks(s, pm, pe, l.usFlags, force)) {
    vGCOApplyStateFeatures(s, s->ucCurrentLevel);
    return 0;
  }
  vGCOUpdateBandwidthLimits(s, ulGCOGetMemoryClock(s, nullptr), m0);
  s->ucCurrentLevel = UCHAR(index);
  vGCOApplyStateFeatures(s, index);
  return 1;
}

// A switch the hardware did not make answers 8, as a refused one: the layer keeps its state, and the
// requested level goes back to the current one so that the next mode set does not try it again.
ULONG ulGCOSetPowerState(PVOID state, ULONG index) {
  GCO_STATE* s = S(state);
  if (!s || !ValidIndex(s, index) || index == s->ucCurrentLevel) return 8;
  s->ucRequestedLevel = UCHAR(index);
  const BOOL force = bGCOPowerSwitchForce(s, s->ucCurrentLevel, index);
  if (GcoFeature(s, 1, 0x10)) vGCOSetModeChangeBit(s, TRUE);
  const bool switched = ulGCOSwitchPowerState(s, index, force) != 0;
  if (GcoFeature(s, 1, 0x10)) {
    const ULONG last = GcoFeature(s, 3, 0x100) ? std::min<ULONG>(s->ulControllerCount, GCO_MAX_CONTROLLERS) : 1;
    for (ULONG c = 0; c < last; ++c)
      if (bGCOIsControllerEnabled(s, c) && s->aCurrentMode[c].ulWidth)
        vGCOProgramDisplayFifo(s, c, ulGCOGetPixelClock(s, c), &s->aCurrentMode[c], s->aCurrentMode[c].ulWidth / 8);
    vGCOSetModeChangeBit(s, FALSE);
    VIDEO_X86_BIOS_ARGUMENTS a{};
    a.Eax = 0xA08F;
    a.Ebx = 0x8300;
    bMPCallVideoBios(s->Start.pvMiniport, &a);
  }
  if (!switched && GcoFeature(s, 1, 0x2000)) {
    s->ucRequestedLevel = s->ucCurrentLevel;
    return 8;
  }
  const ULONG list = (s->ulPerStateLists & 0x2) ? s->ausLevelList[index] : s->usDefaultList;
  if (list) ulGCORunRomRegisterList(s, list);
  return 1;
}

// The mode set's switch to the requested level, through the same entry: a level the hardware left while
// its number stayed current runs again, with the full sequence when its memory clock does not change
// gradually.
BOOL bGCOSwitchPowerLevel(GCO_STATE* s, ULONG level) {
  if (!s || !GcoFeature(s, 1, 0x2000) || !ValidIndex(s, level)) return FALSE;
  BOOL force = bGCOPowerSwitchForce(s, s->ucCurrentLevel, level);
  if (level == s->ucCurrentLevel && !force && HardwareLeftLevel(s, level) &&
      !(s->ulRules2 & GCORULE_MemoryClockGraduallyChange))
    force = TRUE;
  return ulGCOSwitchPowerState(s, level, force) ? TRUE : FALSE;
}

BOOL bGCOAdjustRefreshForState(GCO_STATE* s, GCO_CRTC_REGS* regs, ULONG i) {
  if (!s || !regs || i == 1 || !ValidIndex(s, i) || !(s->aLevels[i].usFlags & 0x10) || !s->bPanelValid) return FALSE;
  const bool cmd = GcoCmdRom(&s->Start);
  const ULONG stateRefresh = LevelRefresh(s, i);
  const ULONG panelRefresh = cmd ? s->aLevels[1].ucRefresh : ulGCOGetRefreshRate(s->Panel.ucRefreshIndex);
  if (!stateRefresh || !panelRefresh) return FALSE;
  regs->usPixelClock = USHORT(ULONG(regs->usPixelClock) * stateRefresh / panelRefresh);
  vGCOSetOutputControlByte(s, stateRefresh);
  return TRUE;
}

// ---- register lists of the voltage regulator ----

ULONG ulGCORunRomRegisterList(GCO_STATE* s, ULONG offset) {
  if (!s || !offset) return FALSE;
  if (offset == s->usLastList) return TRUE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  for (ULONG at = offset;; at += 3) {
    UCHAR item[3];
    if (!bGCOReadRom(rom, at, item, 2)) return FALSE;
    const ULONG word = Get16(item);
    if (word == 0xFFFF) break;
    if ((word & 0xE000) != 0xC000 || !bGCOReadRom(rom, at + 2, item + 2, 1)) return FALSE;
    DAL_SERVICE_REQUEST r{};
    r.ulSize = DAL_SERVICE_REQUEST_SIZE;
    r.ulType = DAL_SERVICE_I2C;
    r.ulSubType = DAL_SERVICE_I2C_TRANSACTION;
    r.ulFlags = GCO_REGISTER_LIST_FLAGS;
    r.ulLine = s->ulVoltageLine;
    r.ulAddress = s->ulVoltageAddress;
    r.ulFirstByte = word & 0xFF;
    r.ulSpeed = GCO_REGISTER_LIST_SPEED;
    r.ulWriteCount = 1;
    r.aucData[0] = item[2];
    if (!s->Header.pfnService || s->Header.pfnService(s->Header.pvOwner, &r) != DAL_SERVICE_DONE) return FALSE;
  }
  s->usLastList = USHORT(offset);
  return TRUE;
}

// ---- clock gating and voltage ----

void vGCOSetClockFeatures(GCO_STATE* s, ULONG i, BOOL on) {
  if (!s || !ValidIndex(s, i)) return;
  const ULONG f = s->aulLevelFlags[i];
  if (GcoFeature(s, 2, 0x80000000)) {
    auto dynamic = [&]() {
      if (on && (f & 0x20)) {
        const ULONG code = (f & 0x100) ? 1 : (f & 0x400) ? 2 : (f & 0x200) ? 3 : 0;
        ULONG v = Pll(s, 53) | 0x8 | 0x10000;
        v = (v & ~0x30u) | code << 4;
        v = (f & 0x800) ? v | 0x4000000 : v & ~0x4000000u;
        if (f & 0x4000) v = (v | 0x2000000) & ~0xF0000000u;
        vGCOWritePllRegister(s, 53, v, 0);
        PllBits(s, 52, 0x8000000, true);
      } else if (!on) {
        PllBits(s, 53, 0x10000, false);
        PllBits(s, 52, 0x8000000, false);
      }
    };
    auto memory = [&]() {
      if (!GcoFeature(s, 1, 0x800000)) return;
      if (on && (f & 0x2)) {
        vGCOWritePllRegister(s, 53, ((f >> 16) & 0x3) << 6 | 0x80000, ~(0xC0u | 0x100u | 0x80000u));
        PllBits(s, 53, 0x20000, true);
      } else if (!on) {
        PllBits(s, 53, 0x20000, false);
      }
    };
    if (on) dynamic(), memory();
    else memory(), dynamic();
    FeatureTail(s, f, on);
    return;
  }
  PllBits(s, 53, 0x400, !(on && (f & 0x8)));
  PllBits(s, 13, 0x20000, !(on && (f & 0x4)));
  PllBits(s, 53, 0x30000, false);
  if (on && (f & 0x20)) {
    if (f & 0x80) PllBits(s, 30, 0x10000, true);
    else if (f & 0x40) PllBits(s, 30, 0x10000, false);
    if (f & 0x200) PllBits(s, 30, 0x40000, true);
    if (f & 0x100) PllBits(s, 30, 0x60000, false);
    PllBits(s, 53, 0x10000, true);
  }
  if (on && (f & 0x2)) PllBits(s, 53, 0x20000, true);
}

void vGCOSetStateVoltage(GCO_STATE* s, ULONG i, BOOL on) {
  if (!s || !ValidIndex(s, i)) return;
  if (GpioListChip(s)) return ListVoltage(s, i, on != FALSE);
  const GCO_POWER_LEVEL& l = s->aLevels[i];
  ULONG r = 0, b = 0;
  // A level without a GPIO register writes no GPIO; the tail runs all the same.
  if (LevelGpio(s, i, &r, &b)) {
    const bool high = (l.usFlags & 0x8) != 0;
    if (on && (l.usFlags & 0x4)) {
      Bit(s, r, b, high);
      Bit(s, r + 1, b, true);
      Bit(s, r - 1, b, true);
    } else {
      Bit(s, r, b, !high);
      Bit(s, r + 1, b, false);
      Bit(s, r - 1, b, false);
    }
  }
  VoltageTail(s);
}

void vGCOApplyStateFeatures(GCO_STATE* s, ULONG i) {
  if (!s || !ValidIndex(s, i)) return;
  const GCO_POWER_LEVEL& l = s->aLevels[i];
  const ULONG f = s->aulLevelFlags[i];
  ULONG r = 0, b = 0;
  // The GPIO in the form the chip keeps it: a register and a bit, or a list (whose code stands for the
  // bit and its level).
  const bool gpio = LevelGpio(s, i, &r, &b);
  if ((l.usFlags & 0x4) && GcoFeature(s, 1, 0x800000)) {
    if (GcoFeature(s, 2, 0x80000000)) {
      if (Pll(s, 53) & 0x20000) PllBits(s, 53, 0x30000, false);
    } else {
      if (Pll(s, 53) & 0x20000) PllBits(s, 53, 0x20000, false);
      if (Pll(s, 53) & 0x10000) PllBits(s, 53, 0x10000, false);
    }
  }
  if (GpioListChip(s)) {
    ListVoltage(s, i, true);
  } else if (l.usFlags & 0x4) {
    if (gpio) {
      Bit(s, r, b, (l.usFlags & 0x8) != 0);
      Bit(s, r + 1, b, true);
      Bit(s, r - 1, b, true);
    }
  } else if (gpio) {
    Bit(s, r, b, false);
    Bit(s, r + 1, b, false);
    Bit(s, r - 1, b, false);
  }
  if ((f & 0x1) || ((f & 0x20) && GcoFeature(s, 1, 0x800000))) {
    if (!GcoFeature(s, 2, 0x200000)) PllBits(s, 53, 0x10000, true), PllBits(s, 52, 0x8000000, true);
    if (f & 0x2) PllBits(s, 53, 0x20000, true);
  }
  FeatureTail(s, f, true);
}

// Small queries of the builders, the mode set and the display objects: refresh lists, values the ROM
// gives the controller state (DAC adjustment, TMDS PLL table, value 5, panel modes, power table of the
// newer legacy form), memory channels.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"

namespace {

ULONG Get16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

constexpr ULONG kHdrRevision = 6, kHdrDacTable = 96, kHdrValue5 = 106, kHdrPowerTable = 104, kHdrBiosData = 56;
constexpr ULONG kVideoTableMaxBytes = 40;
constexpr ULONG kLowRefresh[] = {30, 40, 50, 60};

// The legacy header's revision word (the word at +6).
ULONG HeaderRevision(const GCO_ROM_VIEW& rom) {
  const ULONG header = ulGCOGetRomHeader(rom);
  return header ? usGCOReadRomWord(rom, header + kHdrRevision) : 0;
}

}  // namespace

// ---- refresh lists ----

ULONG bGCOFindRefreshEntry(ULONG rate, PULONG index) {
  for (ULONG i = 0; i <= GCO_REFRESH_RATES; ++i) {
    if (GCO_REFRESH_TABLE[i] != rate) continue;
    if (index) *index = i;
    return 1u << i;
  }
  return 0;
}

ULONG bGCOFindLowRefreshEntry(ULONG rate, PULONG index) {
  for (ULONG i = 0; i < std::size(kLowRefresh); ++i) {
    if (kLowRefresh[i] != rate) continue;
    if (index) *index = i;
    return 1u << (i + 2);
  }
  return 0;
}

ULONG ulGCOGetRefreshRate(ULONG index) { return index <= GCO_REFRESH_RATES ? GCO_REFRESH_TABLE[index] : 0; }

// A panel's refresh mask: bit i for rate i of the refresh list, or on a command-table ROM bits 2-5 for the
// low list (30, 40, 50 and 60 Hz), which its panel table gives.
BOOL bGCOIsRefreshSupported(const GCO_ROM_PANEL_INFO* panel, const DAL_MODE* mode, BOOL cmdRom) {
  if (!panel || !mode) return FALSE;
  ULONG index = 0;
  const ULONG bit =
      cmdRom ? bGCOFindLowRefreshEntry(mode->ulRefreshRate, &index) : bGCOFindRefreshEntry(mode->ulRefreshRate, &index);
  return bit && (panel->usRefreshMask & bit) ? TRUE : FALSE;
}

// ---- ROM queries ----

ULONG ulGCOGetControllerCount(GCO_STATE* s, const GCO_ASIC_CAPS* caps) {
  if (!s || !caps) return 0;
  if (ulGCOReadRegistryDword(s->Start.pvMiniport, "GCORULE_ForceSingleController")) return 1;
  if (GcoCmdRom(&s->Start)) return ulGCOGetRomControllerCount(GcoRom(&s->Start), caps->ulControllers);
  return caps->ulControllers;
}

// Six DAC adjustment values in the order primary, second DAC, TV/component (a byte pair each). A
// command-table ROM keeps no such table (none of its data tables carries them): the registry value or the
// capability row gives them there.
BOOL bGCOGetRomDacInfo(const GXO_STATE_START* s, PUCHAR six) {
  if (six) std::memset(six, 0, 6);
  if (!s || !six || GcoCmdRom(s)) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(s);
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrDacTable);
  UCHAR t[8];
  if (HeaderRevision(rom) <= 100 || !table || !bGCOReadRom(rom, table, t, 2)) return FALSE;
  if (t[0] < 2) {
    if (t[1] <= 4 || !bGCOReadRom(rom, table, t, 5)) return FALSE;
    for (ULONG i = 0; i < 3; ++i) six[2 * i] = t[2 + i] & 0xF, six[2 * i + 1] = t[2 + i] >> 4;
    return TRUE;
  }
  if (t[1] <= 7 || !bGCOReadRom(rom, table, t, 8)) return FALSE;
  std::memcpy(six, t + 2, 6);
  return TRUE;
}

BOOL bGCOReadRomDacInfo(GCO_STATE* s) {
  UCHAR six[6];
  if (!s || !bGCOGetRomDacInfo(&s->Start, six)) return FALSE;
  std::memcpy(s->aaucDacPairs, six, sizeof six);
  return TRUE;
}

BOOL bGCOReadRomTmdsPllTable(GCO_STATE* s) {
  GCO_TMDS_PLL_INFO t;
  if (!s || !bGCOGetRomTmdsInfo(GcoRom(&s->Start), GDO_DISPLAY_DFP, &t) || t.ulCount == 0) return FALSE;
  GCO_PAIR_TABLE& table = s->aTmdsPairs[GCO_PAIRS_TMDS];
  table = {};
  table.ulCount = std::min<ULONG>(t.ulCount, 4);
  for (ULONG i = 0; i < table.ulCount; ++i) table.aPairs[i] = t.aPairs[i];
  return TRUE;
}

// A command-table ROM names no such value (no data table carries it): property 5 reports 0 there.
BOOL bGCOReadRomValue5(const GXO_STATE_START* s, PULONG value) {
  if (value) *value = 0;
  if (!s || !value || GcoCmdRom(s)) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(s);
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrValue5);
  UCHAR t[3];
  if (HeaderRevision(rom) <= 107 || !table || !bGCOReadRom(rom, table, t, sizeof t)) return FALSE;
  switch (t[2]) {
    case 2:
    case 3:
    case 4: *value = t[2]; return TRUE;
    case 5: *value = 256; return TRUE;
    default: return FALSE;
  }
}

// Legacy ROM: the table behind header word +56 is laid out as {revision, length, data}, the word pointing
// at the data and its length (1 to 40 bytes, as the multimedia library reads the same table) in the byte
// before it. Only its first data byte is asked, so only that and the length are read: a fixed 40-byte read
// ran past a shorter table and, with the table at the end of the image, failed and hid the table's bits.
BOOL bGCOHasRomVideoTable(const GXO_STATE_START* s) {
  if (!s) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(s);
  if (GcoCmdRom(s)) return bGCOGetRomVideoOutInfo(rom, nullptr, nullptr);
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrBiosData);
  UCHAR t[2];  // the length byte, the first data byte
  if (table < 1 || !bGCOReadRom(rom, table - 1, t, sizeof t) || t[0] < 1 || t[0] > kVideoTableMaxBytes) return FALSE;
  return (t[1] & 0x1F) ? TRUE : FALSE;
}

BOOL bGCOIsLcdInRom(const GXO_STATE_START* s) {
  if (!s) return FALSE;
  if (GcoCmdRom(s)) return ulGCOGetRomDeviceEntry(GcoRom(s), GDO_DISPLAY_LCD);
  return (ulGCOReadRegister(GcoRegisters(s), 8) & 0x4) ? TRUE : FALSE;
}

// The panel-mode test of chips with feature word 1 bit 0x40: a mode the ROM's panel lists.
BOOL bGCOIsPanelModeInRom(PVOID state, const DAL_MODE* mode) {
  auto* s = static_cast<GCO_STATE*>(state);
  if (!s || !mode) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (GcoCmdRom(&s->Start)) return bGCOMatchRomTableMode(rom, mode);
  if (!s->bPanelValid) return FALSE;
  const ULONG height = (mode->ulWidth == 320 || mode->ulWidth == 400) ? 2 * mode->ulHeight : mode->ulHeight;
  for (ULONG n = 0; n < GCO_PANEL_MODES && s->Panel.ausModeOffsets[n]; ++n) {
    GCO_ROM_PANEL_MODE m;
    if (bGCOReadRomPanelMode(rom, &s->Panel, n, &m) && m.usWidth == mode->ulWidth && m.usHeight == height &&
        (m.ucFlags & 0x2))
      return TRUE;
  }
  return FALSE;
}

ULONG ulGCOReadMemoryChannels(GCO_STATE* s) {
  if (!s) return 0;
  const ULONG bits = ulGCOReadRegister(GcoRegisters(&s->Start), 80) & 3;
  if (bits == 1) s->Header.aulFeature[0] |= 0x4000;
  if (bits == 2) s->Header.aulFeature[0] |= 0x8000;
  return bits;
}

// The power table of the newer legacy form (revision 3 and later): an 83-byte header whose word +10 is
// the offset of the state data, +12 to +80 the mode-register list, byte 81 the state data's length
// (a 5-byte prefix and the entries) and byte 82 the entry count. A count of 0 is refused, at most 8
// levels are kept. The same table's 8-byte entries point at the same levels: when the builder already took
// them from there (`bGCOReadLegacyPowerTable`), the state data is not converted a second time and only
// the mode-register list and the voltage word are taken.
BOOL bGCOReadLegacyPowerTable2(GCO_STATE* s, PULONG out, ULONG outWords) {
  if (out) std::memset(out, 0, sizeof(ULONG) * outWords);
  if (!s || !out || outWords < GCO_POWER_TABLE2_WORDS || GcoCmdRom(&s->Start)) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrPowerTable);
  UCHAR h[83];
  if (!table || !bGCOReadRom(rom, table, h, sizeof h) || h[0] < sizeof h) return FALSE;
  const ULONG revision = h[7], data = Get16(h + 10), count = h[82];
  if (revision <= 2 || !data || count == 0 || h[81] < 5 || (h[81] - 5) % count) return FALSE;
  const ULONG entryBytes = (h[81] - 5) / count;
  s->ulModeRegisterCount = ulGCOCollectRomValues(rom, table + 11, s->ausModeRegisterValues, 8);
  if (revision > 4) {
    const ULONG r180 = ulGCOReadRegister(GcoRegisters(&s->Start), 180);
    out[23] = (r180 & 0x8) ? 0 : (r180 >> 4) & 0x3;
  }
  const UCHAR before = s->ucLevelCount;
  if (s->bLegacyPowerTable) {
    if (revision > 4 && s->ucLevelCount) s->aulLevelFlags[1] |= 0x10;
    return TRUE;
  }
  ULONG previousClock = before ? s->aLevels[before].ulMemoryClock : 0;
  for (ULONG i = 0; i < count && s->ucLevelCount < GCO_MAX_POWER_LEVELS; ++i) {
    UCHAR e[17] = {};
    if (!bGCOReadRom(rom, data + 5 + i * entryBytes, e, std::min<ULONG>(entryBytes, sizeof e))) break;
    const ULONG level = s->ucLevelCount + 1U;
    GCO_POWER_LEVEL converted{};
    ULONG flags = 0;
    if (!bGCOConvertRomPowerEntry(s, revision, e, &converted, &flags)) {
      s->ucLevelCount = before;
      return FALSE;
    }
    if (i > 0 && converted.ulMemoryClock != previousClock && !bGCOIsClockInRomRanges(s, converted.ulMemoryClock)) {
      s->ucLevelCount = 1;
      break;
    }
    s->aLevels[level] = converted;
    s->aulLevelFlags[level] = flags;
    s->ucLevelCount = UCHAR(level);
    previousClock = converted.ulMemoryClock;
  }
  if (revision > 4 && s->ucLevelCount) s->aulLevelFlags[1] |= 0x10;
  return s->ucLevelCount > before ? TRUE : FALSE;
}

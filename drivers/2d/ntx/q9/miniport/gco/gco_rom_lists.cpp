// What the objects run from the video ROM: the legacy register lists (interpreted here, every walk
// bounded by the image), the memory-timing ranges, the clock information table with its register patch
// list, the command tables the ASIC initialization library runs on the objects' behalf, and the BIOS
// scratch registers of command-table ROMs.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"
#include "win/video.h"

namespace {

ULONG Get16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
ULONG Get32(const UCHAR* p) { return Get16(p) | Get16(p + 2) << 16; }

constexpr ULONG kHdrClockInfo = 66, kHdrMemoryTiming = 90;
constexpr ULONG kMaxStallUs = 100;

// A list of the legacy ROM at `offset`, or 0 (nothing to run) on a command-table ROM.
ULONG LegacyList(GCO_STATE* s, ULONG offset) {
  if (!s || !offset || GcoCmdRom(&s->Start)) return 0;
  return offset;
}

// Busy waits of at most 100 microseconds each.
void StallUs(ULONG us) {
  while (us) {
    const ULONG step = std::min(us, kMaxStallUs);
    VideoPortStallExecution(step);
    us -= step;
  }
}

}  // namespace

// ---- register lists ----

// Entries start with a word w: type w >> 13, register (w >> 2) & 0x7FF; a word 0 ends the table. Type 5
// on register 9 waits for memory readiness with its word as the limit. Types 6 and 7 have no action and
// end the walk.
void vGCORunRomRegisterTable(GCO_STATE* s, ULONG offset) {
  ULONG at = LegacyList(s, offset);
  if (!at) return;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  PVOID regs = GcoRegisters(&s->Start);
  for (;;) {
    UCHAR e[10];
    if (!bGCOReadRom(rom, at, e, 2)) return;
    const ULONG w = Get16(e);
    if (w == 0) return;
    const ULONG type = w >> 13, index = (w >> 2) & 0x7FF;
    switch (type) {
      case 0:
      case 1:
        if (!bGCOReadRom(rom, at, e, 6)) return;
        vGCOWriteRegister(regs, index, Get32(e + 2));
        at += 6;
        break;
      case 2:
      case 3:
        if (!bGCOReadRom(rom, at, e, 10)) return;
        vGCOWriteRegister(regs, index, (ulGCOReadRegister(regs, index) & Get32(e + 2)) | Get32(e + 6));
        at += 10;
        break;
      case 4:
        if (!bGCOReadRom(rom, at, e, 4)) return;
        StallUs(Get16(e + 2));
        at += 4;
        break;
      case 5:
        if (!bGCOReadRom(rom, at, e, 4)) return;
        // Register index 9 (byte offset 36) is the memory-ready wait, as the ASIC library reads it. The
        // low 13 bits of w being 9 would need bits 0-1 set, which no register word carries.
        if (index == 9) vGCOWaitMemoryReadyTimed(s, Get16(e + 2));
        at += 4;
        break;
      default: return;
    }
  }
}

namespace {

// Entries of `N` bytes from `offset` until one whose first `keyBytes` bytes hold `end`; the walk stops
// at the image's end. `f` gets each entry.
template <ULONG N, class F>
void WalkList(GCO_STATE* s, ULONG offset, ULONG keyBytes, ULONG end, F f) {
  ULONG at = LegacyList(s, offset);
  if (!at) return;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  UCHAR e[N];
  for (; bGCOReadRom(rom, at, e, keyBytes) && (keyBytes == 1 ? e[0] : Get16(e)) != end; at += N) {
    if (!bGCOReadRom(rom, at, e, N)) return;
    f(e);
  }
}

}  // namespace

// 9-byte entries {PLL register (255 ends), keep mask, value}.
void vGCORunRomPllList(GCO_STATE* s, ULONG offset) {
  WalkList<9>(s, offset, 1, 255, [&](const UCHAR* e) { vGCOWritePllRegister(s, e[0], Get32(e + 5), Get32(e + 1)); });
}

// 10-byte entries {register (0xFFFF ends), AND mask, OR value}, each read-modify-write.
void vGCORunRomMmioList(GCO_STATE* s, ULONG offset) {
  WalkList<10>(s, offset, 2, 0xFFFF, [&](const UCHAR* e) {
    PVOID regs = GcoRegisters(&s->Start);
    const ULONG index = Get16(e);
    vGCOWriteRegister(regs, index, (ulGCOReadRegister(regs, index) & Get32(e + 2)) | Get32(e + 6));
  });
}

// 9-byte entries {id (255 ends), two values} handed to the memory-controller step.
void vGCORunRomIndexedList(GCO_STATE* s, ULONG offset) {
  WalkList<9>(s, offset, 1, 255,
              [&](const UCHAR* e) { vGCORunRomMemoryControllerStep(s, e[0], Get32(e + 1), Get32(e + 5)); });
}

// ---- memory-timing table: ranges {1, lower, upper}, each followed by kind entries {kind 2-9, offset};
// any other first byte ends the list ----

namespace {

struct Range {
  ULONG lower, upper, entries;  // entries: offset of its first kind entry
};

// Calls `f(range)` for each range until it answers true; the walk stops at the image's end.
template <class F>
bool WalkRanges(GCO_STATE* s, F f) {
  const ULONG table = LegacyList(s, ulGCOLegacyHeaderWord(GcoRom(&s->Start), kHdrMemoryTiming));
  if (!table) return false;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  ULONG at = table;
  UCHAR e[5];
  while (bGCOReadRom(rom, at, e, 1) && e[0] == 1) {
    if (!bGCOReadRom(rom, at, e, 5)) return false;
    Range r{Get16(e + 1), Get16(e + 3), at + 5};
    at += 5;
    while (bGCOReadRom(rom, at, e, 1) && e[0] >= 2 && e[0] <= 9) at += 3;
    if (f(r)) return true;
  }
  return false;
}

}  // namespace

// A reader of a ROM table that no step of the objects reads yet (kept, listed as such).
BOOL bGCOGetRomClockLimits(GCO_STATE* s, PULONG lower, PULONG upper) {
  if (lower) *lower = 0;
  if (upper) *upper = 0;
  if (!s || !lower || !upper) return FALSE;
  ULONG lo = 0xFFFFFFFF, hi = 0;
  bool any = false;
  WalkRanges(s, [&](const Range& r) {
    any = true;
    lo = std::min(lo, r.lower), hi = std::max(hi, r.upper);
    return false;
  });
  if (!any) return FALSE;
  *lower = lo, *upper = hi;
  return TRUE;
}

ULONG ulGCOFindRomMemoryTable(GCO_STATE* s, ULONG clock, ULONG kind) {
  if (!s) return 0;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  ULONG found = 0;
  WalkRanges(s, [&](const Range& r) {
    if (!(r.lower <= clock && clock < r.upper)) return false;
    UCHAR e[3];
    for (ULONG at = r.entries; bGCOReadRom(rom, at, e, 3) && e[0] >= 2 && e[0] <= 9; at += 3)
      if (e[0] == kind) {
        found = Get16(e + 1);
        break;
      }
    return true;
  });
  return found;
}

BOOL bGCOClockRangeAllows(GCO_STATE* s, ULONG f0, ULONG f1) {
  if (!s || GcoCmdRom(&s->Start)) return FALSE;
  // The first range each clock lies in (-1: none); without a table neither lies in one.
  LONG r0 = -1, r1 = -1, n = 0;
  WalkRanges(s, [&](const Range& r) {
    if (r0 < 0 && r.lower <= f0 && f0 < r.upper) r0 = n;
    if (r1 < 0 && r.lower <= f1 && f1 < r.upper) r1 = n;
    ++n;
    return false;
  });
  return r0 == r1 ? TRUE : FALSE;
}

BOOL bGCOIsClockInRomRanges(GCO_STATE* s, ULONG clock) {
  if (!s) return FALSE;
  if (s->Header.aulFeature[2] & 0x4000) return TRUE;
  return WalkRanges(s, [&](const Range& r) { return r.lower <= clock && clock < r.upper; }) ? TRUE : FALSE;
}

// 3-byte items {type, value} after the list's first byte: type 15 skipped, 255 ends; at most `maximum`
// (and 20) values, a value equal to the one before it taken once.
ULONG ulGCOCollectRomValues(const GCO_ROM_VIEW& rom, ULONG offset, PUSHORT values, ULONG maximum) {
  if (!offset || !values) return 0;
  maximum = std::min<ULONG>(maximum, 20);
  ULONG n = 0;
  UCHAR e[3];
  for (ULONG at = offset + 1; n < maximum && bGCOReadRom(rom, at, e, 3) && e[0] != 255; at += 3) {
    if (e[0] == 15) continue;
    const USHORT v = USHORT(Get16(e + 1));
    if (n && values[n - 1] == v) continue;
    values[n++] = v;
  }
  return n;
}

// ---- clock information table (header +66: revision byte 0, sub-table word +17, patch list word +19) ----

BOOL vGCOReadRomClockInfoTable(GCO_STATE* s, PUCHAR out30) {
  if (out30) std::memset(out30, 0, 30);
  const ULONG table = s && out30 ? LegacyList(s, ulGCOLegacyHeaderWord(GcoRom(&s->Start), kHdrClockInfo)) : 0;
  if (!table || !bGCOReadRom(GcoRom(&s->Start), table, out30, 30)) {
    if (out30) std::memset(out30, 0, 30);
    return FALSE;
  }
  return TRUE;
}

// A reader of a ROM table that no step of the objects reads yet (kept, listed as such).
BOOL vGCOReadRomClockInfoSub(GCO_STATE* s, PUCHAR out5) {
  if (out5) std::memset(out5, 0, 5);
  UCHAR t[30];
  if (!out5 || !vGCOReadRomClockInfoTable(s, t)) return FALSE;
  const ULONG sub = Get16(t + 17);
  return sub && bGCOReadRom(GcoRom(&s->Start), sub, out5, 5) ? TRUE : FALSE;
}

namespace {

// The patch list of a clock information table of revision 4 or later: count at +2 (below 30), 10-byte
// entries from +3 {register byte offset, AND mask, OR value}. The whole list is checked first.
bool ReadPatchList(GCO_STATE* s, UCHAR* list, ULONG* count) {
  UCHAR t[30];
  if ((s->Start.ulObjectFlags & GXO_FLAG_NO_ROM_PATCHES) || !vGCOReadRomClockInfoTable(s, t) || t[0] <= 3) return false;
  const ULONG at = Get16(t + 19);
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  UCHAR head[3];
  if (!at || !bGCOReadRom(rom, at, head, sizeof head) || head[2] >= 30 || head[2] > GCO_MAX_PATCHES) return false;
  if (!bGCOReadRom(rom, at + 3, list, 10 * ULONG(head[2]))) return false;
  for (ULONG i = 0; i < head[2]; ++i) {
    const ULONG offset = Get16(list + 10 * i);
    if (offset % 4 || offset / 4 >= GCO_REGISTER_COUNT) return false;
  }
  *count = head[2];
  return true;
}

}  // namespace

// The register patch list and its restore: no step of the objects applies it yet (kept, listed as
// such).
BOOL bGCOApplyRomPatchList(GCO_STATE* s) {
  UCHAR list[10 * GCO_MAX_PATCHES];
  ULONG count = 0;
  if (!s || !ReadPatchList(s, list, &count)) return FALSE;
  PVOID regs = GcoRegisters(&s->Start);
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* e = list + 10 * i;
    const ULONG index = Get16(e) / 4, value = ulGCOReadRegister(regs, index);
    s->aulPatchSaved[i] = value;
    vGCOWriteRegister(regs, index, (value & Get32(e + 2)) | Get32(e + 6));
  }
  s->ulPatchCount = count;
  return TRUE;
}

BOOL bGCORestoreRomPatchList(GCO_STATE* s) {
  UCHAR list[10 * GCO_MAX_PATCHES];
  ULONG count = 0;
  if (!s || !ReadPatchList(s, list, &count)) return FALSE;
  PVOID regs = GcoRegisters(&s->Start);
  for (ULONG i = 0; i < std::min(count, s->ulPatchCount); ++i)
    vGCOWriteRegister(regs, Get16(list + 10 * i) / 4, s->aulPatchSaved[i]);
  return TRUE;
}

// ---- command tables (0 from the miniport is success) ----

namespace {

// The library takes the caller's block to hold as many bytes as the ROM's table declares (at most 255):
// the block travels in a zeroed area of that size, so a table that declares more reads zeros and writes
// nothing beyond the block.
constexpr ULONG kParameterArea = 256;
ULONG Run(const GXO_STATE_START* s, PVOID block, ULONG length, ULONG table) {
  if (!s || length > kParameterArea) return 1;
  UCHAR area[kParameterArea] = {};
  if (length) std::memcpy(area, block, length);
  const ULONG r = ulMPExecuteRomTable(s->pvMiniport, length ? area : nullptr, table);
  if (length) std::memcpy(block, area, length);
  return r;
}

#pragma pack(push, 1)
struct CrtcTimingBlock {
  USHORT ausTiming[8];
  USHORT usMisc;
  UCHAR ucController;
  UCHAR ucReserved;
};
static_assert(sizeof(CrtcTimingBlock) == 20);
struct Table40Block {
  USHORT ausValues[4];
  UCHAR ucController;
  UCHAR aucReserved[3];
};
static_assert(sizeof(Table40Block) == 12);
struct Table12Block {
  UCHAR ucControllerFlag;
  UCHAR ucByte;
  USHORT ausValues[3];
  ULONG ulValue;
  ULONG ulReserved;
};
static_assert(sizeof(Table12Block) == 16);
struct ClockPllBlock {
  ULONG ulClock;
  UCHAR ucPll;
  UCHAR ucReserved;
  UCHAR ucRefDiv;
  UCHAR ucPostDiv;
};
static_assert(sizeof(ClockPllBlock) == 8);
#pragma pack(pop)

}  // namespace

BOOL bGCOBlankByBios(const GXO_STATE_START* s, ULONG controller, ULONG blank) {
  UCHAR b[4] = {UCHAR(controller), UCHAR(blank ? 1 : 0), 0, 0};
  return Run(s, b, sizeof b, 34) == 0 ? TRUE : FALSE;
}

BOOL bGCORomEnableCrtc(const GXO_STATE_START* s, ULONG controller, ULONG enable) {
  UCHAR b[4] = {UCHAR(controller), UCHAR(enable ? 1 : 0), 0, 0};
  return Run(s, b, sizeof b, 35) == 0 ? TRUE : FALSE;
}

BOOL bGCORomSetCrtcTiming(const GXO_STATE_START* s, ULONG controller, const GCO_CRTC_TIMING* t) {
  if (!t) return FALSE;
  CrtcTimingBlock b{{t->usHTotal, t->usHDisplay, t->usHSyncStart, t->usHSyncWidth, t->usVTotal, t->usVDisplay,
                     t->usVSyncStart, t->usVSyncWidth},
                    USHORT(((t->usFlags & 0x2) << 6) | ((t->usFlags & 0xC) >> 1)),
                    UCHAR(controller == 1 ? 1 : 0),
                    0};
  return Run(s, &b, sizeof b, 39) == 0 ? TRUE : FALSE;
}

// The record's 32-bit fields at byte offsets 4, 0, 12 and 8, as 16-bit values.
BOOL bGCORunRomTable40(const GXO_STATE_START* s, ULONG controller, const GCO_OVERSCAN* record) {
  if (!record) return FALSE;
  Table40Block b{{USHORT(record->ulRight), USHORT(record->ulLeft), USHORT(record->ulBottom), USHORT(record->ulTop)},
                 UCHAR(controller),
                 {}};
  return Run(s, &b, sizeof b, 40) == 0 ? TRUE : FALSE;
}

BOOL bGCORunRomTable12(const GXO_STATE_START* s, ULONG controller, const USHORT* record, UCHAR byte, ULONG value) {
  if (!record) return FALSE;
  Table12Block b{UCHAR(controller == 1 ? 0 : 1), byte, {record[0], record[1], record[2]}, value, 0};
  return Run(s, &b, sizeof b, 12) == 0 ? TRUE : FALSE;
}

BOOL bGCORunRomTable36(const GXO_STATE_START* s, ULONG controller, GCO_PLL_SETTING* current) {
  if (!current) return FALSE;
  Table12Block b{UCHAR(controller == 1 ? 0 : 1), 0, {0, 0, 0}, 0, 0};
  if (Run(s, &b, sizeof b, 36) != 0) return FALSE;
  *current = {};
  current->usRefDiv = b.ausValues[1];
  current->usFbDiv = b.ausValues[2];
  current->usFbFrac = USHORT(b.ulValue);
  current->ucPostDiv = b.ucByte;
  return TRUE;
}

BOOL bGCORomSelectCrtcSource(const GXO_STATE_START* s, ULONG controller, ULONG displayType) {
  const ULONG index = ulGCODisplayTypeToRomIndex(displayType);
  if (index == 0xFFFFFFFF) return FALSE;
  UCHAR b[4] = {UCHAR(controller), UCHAR(index), 0, 0};
  return Run(s, b, sizeof b, 42) == 0 ? TRUE : FALSE;
}

ULONG ulGCORunRomTable10(const GXO_STATE_START* s, ULONG engineClock) {
  ULONG b[3] = {engineClock, 0, 0};
  return Run(s, b, sizeof b, 10);
}

ULONG ulGCORunRomTable11(const GXO_STATE_START* s, ULONG memoryClock) {
  ULONG b[3] = {memoryClock, 0, 0};
  return Run(s, b, sizeof b, 11);
}

BOOL bGCORomComputeClockPll(const GXO_STATE_START* s, ULONG clock, ULONG pllId, PUCHAR refDiv, PUCHAR postDiv) {
  if (refDiv) *refDiv = 0;
  if (postDiv) *postDiv = 0;
  ClockPllBlock b{clock, UCHAR(pllId), 0, 0, 0};
  if (Run(s, &b, sizeof b, 60) != 0) return FALSE;
  if (refDiv) *refDiv = b.ucRefDiv;
  if (postDiv) *postDiv = b.ucPostDiv;
  return TRUE;
}

// No step of the objects runs this table yet (kept, listed as such).
ULONG ulGCORunRomTable59(const GXO_STATE_START* s) { return Run(s, nullptr, 0, 59); }

BOOL bGCOQueryRomClock(const GXO_STATE_START* s, ULONG table, PULONG clock) {
  if (clock) *clock = 0;
  if (!clock || (table != 47 && table != 48)) return FALSE;
  ULONG b[3] = {};
  if (Run(s, b, sizeof b, table) != 0) return FALSE;
  *clock = b[0];
  return TRUE;
}

namespace {
// The default clock from the firmware table (object flag bit 0 or 2), else from command table 47 or 48.
BOOL RomClock(const GXO_STATE_START* s, ULONG field, ULONG table, PULONG clock) {
  if (clock) *clock = 0;
  if (!s || !clock) return FALSE;
  if (s->ulObjectFlags & (GXO_FLAG_TEST_ENVIRONMENT | GXO_FLAG_ADAPTER_BIT1)) {
    UCHAR t[88];
    if (!bGCOReadVersionedTable(GcoRom(s), 3, t, sizeof t, FALSE)) return FALSE;
    *clock = Get32(t + field);
    return TRUE;
  }
  return bGCOQueryRomClock(s, table, clock);
}
}  // namespace

BOOL bGCOGetRomMemoryClock(const GXO_STATE_START* s, PULONG clock) { return RomClock(s, 12, 47, clock); }
BOOL bGCOGetRomEngineClock(const GXO_STATE_START* s, PULONG clock) { return RomClock(s, 8, 48, clock); }

// ---- BIOS scratch registers (command-table ROMs) ----

namespace {

// Record flag bits 0x2, 0x1, 0x4, 0x8, 0x10, 0x20, 0x40 as display bits of register 7's layout.
ULONG ScratchBits(ULONG record) {
  ULONG v = record & 0x1F;
  if (record & 0x20) v |= 0x80;
  if (record & 0x40) v |= 0x100;
  return v;
}

}  // namespace

// Records: one 4-byte record per controller. Register 7 takes the first in its low half and the second in
// its high half; register 10 takes the displays of both in bits 16-24.
void vGCOWriteBiosScratchState(const GXO_STATE_START* s, const ULONG* records, ULONG count, ULONG flags) {
  if (!s || (count && !records)) return;
  PVOID mp = s->pvMiniport;
  ULONG set7 = 0, set10 = 0;
  for (ULONG i = 0; i < std::min<ULONG>(count, 2); ++i) {
    set7 |= ScratchBits(records[i]) << (16 * i);
    set10 |= ScratchBits(records[i]) << 16;
  }
  if (set7) {
    vMPAndRegister(mp, 7, 0xFE00FE00);
    vMPOrRegister(mp, 7, set7);
  }
  if (set10 && !(ulGCOReadRegister(GcoRegisters(s), 10) & 1)) {
    vMPAndRegister(mp, 10, 0xFE00FFFF);
    vMPOrRegister(mp, 10, set10);
  }
  ULONG active;
  if (s->ulOptionBits & GXO_OPTION_UPDATE_ALL_DISPLAYS) {
    active = set7 & 0x1FF;
  } else {
    active = set7 & 0x1FF & ~(set7 >> 16);
    if (!active) active = (set7 >> 16) & 0x1FF;
  }
  vMPAndRegister(mp, 9, 0xFFFFFE00);
  vMPOrRegister(mp, 9, active);
  if (flags) {
    ULONG set4 = 0;
    if (flags & 0x1) set4 |= 0x2;
    if (flags & 0x8) set4 |= 0x10000;
    if (flags & 0x10) set4 |= 0x200;
    if (flags & 0x20) set4 |= 0x20000;
    if (flags & 0x40) set4 |= 0x1000;
    vMPAndRegister(mp, 4, 0xFFFCECFC);
    vMPOrRegister(mp, 4, set4);
  }
}

ULONG ulGCOReadScratchDisplayBits(const GXO_STATE_START* s) {
  if (!s) return 0;
  const ULONG r7 = ulGCOReadRegister(GcoRegisters(s), 7);
  return (r7 & 0x1F) | ((r7 >> 2) & 0x60);
}

ULONG ulGCORemapDisplayBits(ULONG bits) {
  ULONG out = 0;
  if (bits & GDO_DISPLAY_LCD) out |= 0x1;
  if (bits & GDO_DISPLAY_CRT) out |= 0x2;
  if (bits & GDO_DISPLAY_TV) out |= 0x4;
  if (bits & GDO_DISPLAY_DFP) out |= 0x8;
  if (bits & GDO_DISPLAY_CRT2) out |= 0x20;
  if (bits & GDO_DISPLAY_DFPX) out |= 0x80;
  return out;
}

// Power states of the adapter: the power-down that stops or slows clocks, memory and panel power in a
// fixed order and keeps every register it changes, the power-up that posts the chip again and writes
// the saved values back, and the recovery of a hung chip.
#include <cstring>
#include <initializer_list>

#include "cail_chip.h"

using namespace cail;

namespace cail {

namespace {

constexpr ULONG kPowerMs = 1000;
constexpr ULONG kPanelRegs[3] = {180, 181, 187};


CAIL_POWER_SAVE& S(CAIL_CONTEXT* c) { return c->Save; }
bool PowerSaved(CAIL_CONTEXT* c, ULONG group) { return S(c).ulSaveMask & group; }
// Opens a group for saving: true when it holds nothing yet (the first power-down's values are kept).
bool Open(CAIL_CONTEXT* c, ULONG group) {
  if (PowerSaved(c, group)) return false;
  S(c).ulSaveMask |= group;
  return true;
}
// A once-marked change: true the first time.
bool Once(CAIL_CONTEXT* c, ULONG mark) {
  if (S(c).ulMarks & mark) return false;
  S(c).ulMarks |= mark;
  return true;
}

void SaveMc(CAIL_CONTEXT* c) {
  if (Open(c, save::kMc)) {
    S(c).aulMc[0] = ReadMc(c, 12);
    S(c).aulMc[1] = ReadMc(c, 14);
  }
}

// Clock group 1: PLL 13, 10, 18, 53, 52.
void PowerDownClock1(CAIL_CONTEXT* c) {
  const bool fresh = Open(c, save::kClock1);
  ULONG* g = S(c).aulClock1;
  if (fresh) g[0] = ReadPll(c, 13);
  PllOr(c, 13, (NewerClockTree(c) ? 0xDEFF8000u : 0xDFFF8000u) | (Cap(c, 2, 23) ? 0u : 0x20000000u));
  if (!Cap(c, 2, 19)) {
    if (fresh) g[1] = ReadPll(c, 10), g[2] = ReadPll(c, 18);
    if (!Cap(c, 3, 31))
      PllAnd(c, 18, Cap(c, 2, 21) ? ~0xF0000u : ~0x50000u);
    else if (!NewerClockTree(c))
      PllAnd(c, 18, 0xFFE0FFFF);
  }
  if (Cap(c, 4, 3) || Cap(c, 2, 30)) {
    if (fresh) g[3] = ReadPll(c, 53);
    PllOr(c, 53, 0x700);
    if (!(Cap(c, 3, 8) || Cap(c, 4, 2))) {
      PllAnd(c, 53, ~0xA0000u);
      if (fresh) g[4] = ReadPll(c, 52);
    }
  }
}

// Clock group 2: PLL 8, 45.
void PowerDownClock2(CAIL_CONTEXT* c) {
  if (Open(c, save::kClock2)) {
    S(c).aulClock2[0] = ReadPll(c, 8);
    S(c).aulClock2[1] = ReadPll(c, 45);
  }
  PllAnd(c, 8, NewerClockTree(c) || Cap(c, 4, 28) || Cap(c, 5, 13) ? 0xFF7FFF3Fu : ~0xC0u);
  if (Cap(c, 2, 23)) {
    PllAnd(c, 45, ~0xB8C0u);
  } else {
    if (Cap(c, 4, 3)) PllAnd(c, 45, ~0x98C0u);
    if (NewerClockTree(c)) PllAnd(c, 45, 0xFF74D9FF);
    PllAnd(c, 45, ~0x4000u);
  }
}

void SaveClock4(CAIL_CONTEXT* c) {
  if (Open(c, save::kClock4)) {
    S(c).aulClock4[0] = ReadPll(c, 1);
    S(c).aulClock4[1] = ReadPll(c, 31);
  }
}

void PowerDownStateStep(CAIL_CONTEXT* c, ULONG state) {
  if (Open(c, save::k834)) S(c).ul834 = ReadReg(c, 834);
  if (state == 2) {
    if (!Once(c, save::kMarkState2)) return;
    PllOr(c, 20, 0x100000);
    RegAnd(c, 834, ~0x11u);
    if (Cap(c, 2, 23)) PllOr(c, 21, 0x200);
    return;
  }
  if (Once(c, save::kMarkStateLow)) {
    PllOr(c, 20, 0x100000);
    ULONG p21 = ReadPll(c, 21) | (!Cap(c, 2, 23) ? 0x30010u : state == 4 ? 0x30410u : 0x30610u);
    if (!Cap(c, 2, 17)) p21 &= ~Bit(20);
    WritePll(c, 21, p21);
    SaveClock4(c);
    if (Cap(c, 2, 30)) PllSet(c, 1, ~Bit(4), Bit(5));
    PllOr(c, 1, 0x80000);
    if (!Cap(c, 2, 17) && (Cap(c, 3, 10) || Cap(c, 3, 25) || (!Cap(c, 4, 3) && !Cap(c, 2, 23))))
      RegOr(c, 2128, 0x100);
  }
  // Register 834 is masked on every power-down to these states, not only the first.
  ULONG r834 = ReadReg(c, 834);
  if (Cap(c, 4, 3)) r834 = (r834 & ~0x30000u) | 0x7FC0000;
  WriteReg(c, 834, r834 & ~0x311u);
}

// Everything but family 5: panel, PLLs, memory controller, clock groups, display and state steps.
void PowerDownClocks(CAIL_CONTEXT* c, ULONG state) {
  const ULONG family = c->ulFamily;
  if (Cap(c, 4, 5)) {
    if (c->ulSecond & kSecondLvdsOffBeforeClearCutoff) {
      RegAnd(c, 180, ~1u);
      Stall(c, 500 * kPowerMs);
    }
    RegAnd(c, 159, ~0x30u);
    Stall(c, 10 * kPowerMs);
  }
  if (state != 16 && (family == 6 || family == 7)) PllOr(c, 15, 2);
  if (Cap(c, 2, 23) && !(ReadPll(c, 36) & 0x1000)) PllOr(c, 36, 0x1000);
  if (Cap(c, 3, 2)) {
    WaitEngineIdle(c);
    SaveMc(c);
    for (ULONG mc : {12u, 14u}) WriteMc(c, mc, (ReadMc(c, mc) & 0xFEFFFFFF) | 0x2000000);
  }
  if (state != 2) {
    PowerDownClock1(c);
    PowerDownClock2(c);
    if (Cap(c, 4, 3) || Cap(c, 2, 30)) {
      if (Open(c, save::kClock2b)) S(c).ulClock2b = ReadPll(c, 31);
      PllAnd(c, 31, ~0x4000u);
    }
  }
  // Clock group 3.
  if (Open(c, save::kClock3)) {
    S(c).aulClock3[0] = ReadPll(c, 21);
    S(c).aulClock3[1] = ReadPll(c, 20);
  }
  if (Cap(c, 2, 24)) {
    if (Once(c, save::kMarkPll21)) PllOr(c, 21, 0x1F);
    if (Once(c, save::kMarkPll20)) PllSet(c, 20, 0x3FFFFB00, 0x400);
  }
  // Clock group 4.
  if (state != 2 && !PowerSaved(c, save::kClock4) && !(family == 6 && Param(c, CAIL_PARAM_REVISION_CLASS) == 1)) {
    SaveClock4(c);
    if (Cap(c, 2, 24)) {
      if (Once(c, save::kMarkPll1)) PllAnd(c, 1, ~0x2000u);
      if (Once(c, save::kMarkPll31)) PllOr(c, 31, 0x40000);
    }
  }
  // Clock group 5.
  if (state != 2 && Cap(c, 1, 28) && Once(c, save::kMarkClock5)) {
    Open(c, save::kClock5);
    if (Cap(c, 2, 19)) {
      S(c).aulClock5[0] = ReadPll(c, 22);
      S(c).aulClock5[1] = ReadReg(c, 13);
    } else {
      S(c).aulClock5[0] = ReadReg(c, 138);
      S(c).aulClock5[1] = ReadPll(c, 1);
      if (Once(c, save::kMarkReg138)) RegAnd(c, 138, ~Bit(20));
      if (Once(c, save::kMarkPll1Bit11)) PllAnd(c, 1, ~0x800u);
    }
  }
  PllAnd(c, 21, ~0x2000u);
  if (Open(c, save::k832)) S(c).ul832 = ReadReg(c, 832);
  if (Cap(c, 2, 23))
    RegAnd(c, 832, ~0x69077u);
  else if (Cap(c, 4, 3))
    RegAnd(c, 832, ~0x79877u);
  else
    RegAnd(c, 832, 0xFFF06F88);
  if (Cap(c, 2, 24) && Once(c, save::kMark834)) {
    if (Open(c, save::k834)) S(c).ul834 = ReadReg(c, 834);
    RegSet(c, 834, ~0x30011u, 0x7FC0000);
  }
  if (state != 16) {
    RegAnd(c, 20, ~0x2000000u);
    if (Cap(c, 0, 2)) RegAnd(c, 254, ~0x2000000u);
  }
  Stall(c, 17 * kPowerMs);
  PowerDownStateStep(c, state);
}

void SaveHostConfig(CAIL_CONTEXT* c) {
  if (PowerSaved(c, save::kHost)) return;
  // The space is read in dwords; a failed read leaves the group unsaved (nothing is written back).
  for (ULONG off = 0; off < 256; off += 4)
    if (ReadBusConfig(c, c->Bus.ulHostSlot, off, S(c).aucHostConfig + off, 4)) return;
  S(c).ulSaveMask |= save::kHost;
}

void RestoreHostConfig(CAIL_CONTEXT* c) {
  if (!PowerSaved(c, save::kHost)) return;
  // The identification and class dwords are read-only; the writable part from offset 4 goes back.
  WriteBus0Config(c, c->Bus.ulHostSlot, 4, S(c).aucHostConfig + 4, 252);
  S(c).ulSaveMask &= ~save::kHost;
}

// Writes a PLL back when it differs from the saved value.
void PllBack(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  if (ReadPll(c, index) != value) WritePll(c, index, value);
}

}  // namespace

// A command-table board is posted again as at its start (table 0, table 57, then the memory-channel
// set-up), not by table 0 alone: the channel set-up is what gives the context its memory size back.
ULONG PostAgain(CAIL_CONTEXT* c) { return IsCommandTableRom(c) ? PostCommandTableRom(c) : PostLegacyRom(c); }

void ulCAILPowerDownSequence(CAIL_CONTEXT* c) {
  const ULONG state = c->ulPowerState;
  WaitEngineIdle(c);
  if (!Cap(c, 2, 19)) {
    if (Open(c, save::kLvds)) S(c).ulLvds = ReadReg(c, 169);
    const ULONG r161 = ReadReg(c, 161), r169 = ReadReg(c, 169);
    const bool panel = (r161 & 4) && !(r169 & 2) && ((r169 & 1) != (c->aulCaps[4] & 1));
    if (panel && (state == 2 || state == 4)) RegOr(c, 161, 2);
    if (panel && (state == 8 || state == 16)) {
      WriteReg(c, 169, (r169 & ~1u) | (c->aulCaps[4] & 1));
      RegAnd(c, 161, ~4u);
    }
  }
  if (c->ulFamily != 5) PowerDownClocks(c, state);
  if (state == 8 || state == 16) {
    if (c->ulSecond & kSecondHostBit2) SaveHostConfig(c);
    if (Cap(c, 2, 19) && Open(c, save::kMemory)) {
      S(c).aulMemory[0] = ReadReg(c, 62);
      S(c).aulMemory[1] = ReadReg(c, 82);
    }
    if (!Cap(c, 0, 8) && Open(c, save::kReg92)) {
      S(c).aulReg92[0] = ReadReg(c, 92);
      S(c).aulReg92[1] = ReadReg(c, 93);
    }
    if (Open(c, save::kSurface)) SaveRegs(c, kSurfaceRegs, S(c).aulSurface);
  }
  if (Open(c, save::kScratch)) SaveRegs(c, kScratchRegs, S(c).aulScratch);
  SaveRegs(c, kPanelRegs, S(c).aulPanel);
}

void ulCAILPowerUpSequence(CAIL_CONTEXT* c) {
  CAIL_POWER_SAVE& s = S(c);
  RestoreHostConfig(c);
  if (Cap(c, 2, 19) && PowerSaved(c, save::kMemory)) {
    WriteReg(c, 62, s.aulMemory[0]);
    WriteReg(c, 82, s.aulMemory[1]);
    if (Cap(c, 5, 8)) ReadReg(c, 82);
    s.ulSaveMask &= ~save::kMemory;
  }
  PostAgain(c);
  if (PowerSaved(c, save::kScratch)) {
    RestoreRegs(c, kScratchRegs, s.aulScratch);
    s.ulSaveMask &= ~save::kScratch;
  }
  const bool reg128 = c->ulRuntimeFlags & kRuntimeRegister128Blank;
  if (reg128) {
    WriteReg(c, 187, s.aulPanel[2] & 0x7FFF0000);
    WriteReg(c, 181, s.aulPanel[1] & ~0x2000u);
  }
  if (c->ulFamily != 5 && PowerSaved(c, save::k834) && ReadReg(c, 834) != s.ul834) WriteReg(c, 834, s.ul834);
  if (reg128) WriteReg(c, 180, s.aulPanel[0] & ~0xC0081u);
  RegAnd(c, 10, 0xFCFFFFBF);
  if (PowerSaved(c, save::kReg92)) {
    WriteReg(c, 92, s.aulReg92[0]);
    WriteReg(c, 93, s.aulReg92[1]);
    s.ulSaveMask &= ~save::kReg92;
  }
  if (!(c->ulDisable & dis::kHw0DebugD3Hot) && Cap(c, 3, 1)) RegOr(c, 116, 2);
  TuneMemoryController(c);
  if (PowerSaved(c, save::kSurface)) {
    RestoreSurface(c, s.aulSurface);
    s.ulSaveMask &= ~save::kSurface;
  }
  if (!Cap(c, 2, 19) && PowerSaved(c, save::kLvds)) WriteReg(c, 169, s.ulLvds);
  s.ulSaveMask &= ~save::kLvds;

  if (c->ulFamily != 5) {
    if (PowerSaved(c, save::k832)) WriteReg(c, 832, s.ul832);
    if (PowerSaved(c, save::kClock5)) {
      if (Cap(c, 2, 19)) {
        PllBack(c, 22, s.aulClock5[0]);
        if (ReadReg(c, 13) != s.aulClock5[1]) WriteReg(c, 13, s.aulClock5[1]);
      } else {
        RegAnd(c, 138, ~Bit(20));
        if (!PowerSaved(c, save::kClock4)) PllBack(c, 1, s.aulClock5[1]);
      }
    }
    if (PowerSaved(c, save::kClock4)) {
      PllBack(c, 1, s.aulClock4[0]);
      if (!Cap(c, 2, 19)) PllBack(c, 31, s.aulClock4[1]);
    }
    if (PowerSaved(c, save::kClock3)) {
      PllBack(c, 21, s.aulClock3[0]);
      PllBack(c, 20, s.aulClock3[1]);
    }
    if (PowerSaved(c, save::kMc)) {
      WaitEngineIdle(c);
      WriteMc(c, 12, s.aulMc[0]);
      WriteMc(c, 14, s.aulMc[1]);
    }
    if (PowerSaved(c, save::kClock1)) {
      const ULONG* g = s.aulClock1;
      PllSet(c, 13, 7, g[0] & ~7u);
      if (!Cap(c, 2, 19)) {
        PllSet(c, 10, ~0xFF00u, g[1] & 0xFF00);
        WritePll(c, 18, g[2]);
      }
      if (Cap(c, 4, 3) || Cap(c, 2, 30)) {
        WritePll(c, 53, g[3]);
        if (!(Cap(c, 3, 8) || Cap(c, 4, 2))) WritePll(c, 52, g[4]);
      }
    }
    if (PowerSaved(c, save::kClock2)) {
      if (!Cap(c, 5, 17)) WritePll(c, 8, s.aulClock2[0]);
      WritePll(c, 45, s.aulClock2[1]);
    }
    // PLL 31 as it was before the first power-down changed it (group 4 kept it with bit 14 cleared).
    if (PowerSaved(c, save::kClock2b)) WritePll(c, 31, s.ulClock2b);
    if (c->ulPreviousPowerState != 16 && (c->ulFamily == 6 || c->ulFamily == 7)) PllAnd(c, 15, ~2u);
  }
  s.ulSaveMask = 0;
  s.ulMarks = 0;
}

}  // namespace cail

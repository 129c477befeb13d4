// Output routing after a controller's timing is written, the DAC control, and the BIOS scratch bits
// shared with the video BIOS (their layout differs between command-table and legacy ROMs).
#include "gco/gco.h"

namespace {
bool Cmd(GCO_STATE* s) { return GcoCmdRom(&s->Start) != 0; }
constexpr ULONG kExpand = 0x20000000;
ULONG DacPair(GCO_STATE* s, ULONG which) {
  const UCHAR a = s->aaucDacPairs[which][0], b = s->aaucDacPairs[which][1];
  return ULONG(a & 0xF) | ULONG(b & 0xF) << 4;
}
bool DacPairHasZero(GCO_STATE* s, ULONG which) { return !s->aaucDacPairs[which][0] || !s->aaucDacPairs[which][1]; }
// The bits of register 547 a DAC's adjustment takes: 16-24 where the chip packs it (feature word 3
// bit 0x20), else 16-23.
ULONG DacFieldMask(GCO_STATE* s) { return GcoFeature(s, 3, 0x20) ? 0x1FF0000 : 0xFF0000; }
// A DAC's adjustment as the chip takes it in register 547 (shifted into place): the pair packed by the
// DAC-value packer on chips with feature word 3 bit 0x20, else a | b << 4; `chipDefault` (for bits
// 16 up) is ORed in when a value of the pair is 0.
ULONG DacField(GCO_STATE* s, ULONG which, ULONG chipDefault) {
  ULONG v = 0;
  if (GcoFeature(s, 3, 0x20))
    vGCOPackSyncField(&v, s->aaucDacPairs[which][0], s->aaucDacPairs[which][1]);
  else
    v = DacPair(s, which) << 16;
  if (DacPairHasZero(s, which)) v |= chipDefault << 16;
  return v & DacFieldMask(s);
}
}  // namespace

void vGCORouteFlatPanel(GCO_STATE* s, ULONG c, ULONG d) {
  if (!GcoFeature(s, 1, 0x10)) return;
  if (c == 0) {
    if (GcoFeature(s, 1, 0x80000) && !(ulGCORead(s, 161) & 0x400)) ulGCOSetRegisterBits(s, 161, 0x800, FALSE);
    if (d & GDO_DISPLAY_DFP) ulGCOSetRegisterBits(s, 161, GcoFeature(s, 1, 0x10000) ? 0xC00 : 0x2000, FALSE);
    if (d & GDO_DISPLAY_DFPX) ulGCOSetRegisterBits(s, 162, 0x2000, FALSE);
    if ((d & kExpand) && GcoFeature(s, 1, 0x80000)) vGCOField(s, 161, 0xC00, 0x800);
  } else {
    if (d & GDO_DISPLAY_DFP) {
      if (GcoFeature(s, 1, 0x10000)) vGCOField(s, 161, 0xC00, 0x400);
      else ulGCOSetRegisterBits(s, 161, 0x2000, TRUE);
    }
    if (d & GDO_DISPLAY_DFPX) ulGCOSetRegisterBits(s, 162, 0x2000, TRUE);
  }
}

void vGCORouteLcd(GCO_STATE* s, ULONG c, ULONG d) {
  if (!GcoFeature(s, 1, 0x10)) return;
  if (GcoFeature(s, 2, 0x200000)) {
    ulGCOSetRegisterBits(s, 181, 0xC0000, FALSE);
    if (c == 1) ulGCOSetRegisterBits(s, 181, 0x40000, TRUE);
    if (c == 0 && (d & kExpand)) ulGCOSetRegisterBits(s, 181, 0x80000, TRUE);
  } else {
    ulGCOSetRegisterBits(s, 180, 0x800000, c == 1);
  }
}

void vGCORouteCrt(GCO_STATE* s, ULONG c, ULONG d) {
  if (!GcoFeature(s, 1, 0x10)) return;
  const ULONG e = ((d & kExpand) && (d & (GDO_DISPLAY_LCD | GDO_DISPLAY_DFP | GDO_DISPLAY_DFPX))) ? 1 : 0;
  const bool second = (d & GDO_DISPLAY_CRT2) || GcoFeature(s, 2, 0x4000000);
  // PLL 45's gate bit held clear for the rest of the step on the chips with feature word 4 bit 0x800000.
  auto bracket = [&](auto body) {
    ULONG saved = 0;
    const bool gate = GcoFeature(s, 4, 0x800000);
    if (gate) vGCOSavePllGate(s, 1, &saved);
    body();
    if (gate) vGCORestorePllGate(s, 1, saved);
  };
  if (c == 0) {
    if (GcoFeature(s, 1, 0x80000) && !(ulGCORead(s, 857) & 1)) ulGCOSetRegisterBits(s, 857, 0x2, FALSE);
    if ((d & GDO_DISPLAY_CRT) && !GcoFeature(s, 2, 0x4000000)) {
      if (GcoFeature(s, 1, 0x20000)) vGCOField(s, 857, 0x3, 2 * e);
      else ulGCOSetRegisterBits(s, 31, 0x1, FALSE);
    }
    if (!second) return;
    if (GcoFeature(s, 1, 0x2000000)) {
      ulGCOSetRegisterBits(s, 162, 0xC00, FALSE);
      return;
    }
    ulGCOSetRegisterBits(s, 31, 0x2, TRUE);
    if (GcoFeature(s, 2, 0x8)) {
      vGCOField(s, 857, 0xC, e << 3);
      return;
    }
    bracket([&] {
      if (GcoFeature(s, 3, 0x2000)) vGCOField(s, 857, 0xC, e << 3);
      ulGCOSetRegisterBits(s, 837, 0x20, TRUE);
    });
  } else {
    if ((d & GDO_DISPLAY_CRT) && !GcoFeature(s, 2, 0x4000000)) {
      if (GcoFeature(s, 1, 0x20000)) vGCOField(s, 857, 0x3, 0x1);
      else ulGCOSetRegisterBits(s, 31, 0x1, TRUE);
      return;
    }
    if (!second) return;
    if (GcoFeature(s, 1, 0x2000000)) {
      vGCOField(s, 162, 0xC00, 0x400);
      return;
    }
    ulGCOSetRegisterBits(s, 31, 0x2, TRUE);
    if (GcoFeature(s, 2, 0x8)) {
      vGCOField(s, 857, 0xC, 0x4);
      return;
    }
    bracket([&] {
      if (GcoFeature(s, 3, 0x2000)) vGCOField(s, 857, 0xC, 0x4);
      ulGCOSetRegisterBits(s, 837, 0x20, FALSE);
    });
  }
}

void vGCORouteComponentVideo(GCO_STATE* s, ULONG c, ULONG) {
  if (!GcoFeature(s, 1, 0x10)) return;
  if (GcoFeature(s, 2, 0x8)) {
    if (GcoFeature(s, 1, 0x4000000)) {
      ulGCOSetRegisterBits(s, 31, 0x2, TRUE);
      vGCOField(s, 547, DacFieldMask(s) | 0x300, DacField(s, 2, GcoFeature(s, 2, 0x8000000) ? 0x77 : 0x68) | 0x300);
      ulGCOSetRegisterBits(s, 857, 0xC, TRUE);
    } else {
      ulGCOSetRegisterBits(s, 857, 0x3, TRUE);
    }
  }
  vGCOField(s, 857, 0x3030, c == 1 ? 0x1000 : 0);
}

void vGCORouteTv(GCO_STATE* s, ULONG c, ULONG) {
  if (GcoFeature(s, 1, 0x10000000)) {
    ulGCOSetRegisterBits(s, 857, 0x10000, TRUE);
    ulGCOSetRegisterBits(s, 859, 0x10000, c == 1);
    return;
  }
  if (!GcoFeature(s, 1, 0x10)) return;
  vGCOField(s, 513, 0x300, c == 1 ? 0x200 : 0);
  ulGCOSetRegisterBits(s, 31, 0x2, FALSE);
}

void vGCOSetPrimaryDacExpansion(GCO_STATE* s, ULONG c, ULONG d) {
  if (!GcoFeature(s, 1, 0x10) || c != 0 || GcoFeature(s, 1, 0x20000)) return;
  vGCOField(s, 857, 0x3, (d & kExpand) ? 2 : 0);
}

void vGCOSetDacControl(GCO_STATE* s, ULONG d) {
  if (!GcoFeature(s, 1, 0x10)) return;
  if (GcoFeature(s, 2, 0x4000000)) {
    if (d & GDO_DISPLAY_TV) return;
    if (GcoFeature(s, 3, 0x2000)) vGCOWrite(s, 547, 0x880203);
    else vGCOWrite(s, 547, (ulGCORead(s, 547) & 0xFF00FCFF) | s->ulDacAdjust | 0x200);
    return;
  }
  if (!(d & GDO_DISPLAY_CRT2)) return;
  ULONG v = ulGCORead(s, 547);
  if (!GcoFeature(s, 1, 0x2000000) && (!(v & 0xFF0000) || GcoFeature(s, 1, 0x1000000))) {
    const ULONG adj = DacPairHasZero(s, 1) ? (s->ulDacAdjust >> 16) & 0xFF : DacPair(s, 1);
    v = (v & ~0xFF0000u) | adj << 16;
  }
  // The second DAC's adjustment as the chip packs it, its default (the capability row's DAC word) ORed
  // in for a zero value.
  if (GcoFeature(s, 2, 0x8) || GcoFeature(s, 2, 0x1000000))
    v = (v & ~DacFieldMask(s)) | DacField(s, 1, (s->ulDacAdjust >> 16) & 0x1FF);
  vGCOWrite(s, 547, (v & ~0x100u) | 0x200);
}

BOOL bGCOIsOtherLcdEnabled(ULONG d, ULONG c, GCO_STATE* s) {
  if ((d & GDO_DISPLAY_LCD) || c > 1 || !(s->aulDisplayMask[1 - c] & GDO_DISPLAY_LCD)) return TRUE;
  const bool viaLvds = Cmd(s) || (s->Panel.ucPanelFlags & 1);
  return (ulGCORead(s, viaLvds ? 180 : 162) & 0x2) ? TRUE : FALSE;
}

// ---- scratch bits ----
// They take any object's state (the register-programmed controller's, the command-table controller's): a
// state starts with the common object start, which names the ROM kind, the registers and the miniport.

namespace {
GXO_STATE_START* X(PVOID state) { return GxoStart(state); }
bool CmdRom(PVOID state) { return GcoCmdRom(X(state)) != 0; }
ULONG Scratch(PVOID state, ULONG index) { return ulGCOReadRegister(GcoRegisters(X(state)), index); }
void ScratchBits(PVOID state, ULONG index, ULONG bits, BOOL on) {
  const ULONG v = Scratch(state, index);
  vGCOWriteRegister(GcoRegisters(X(state)), index, on ? v | bits : v & ~bits);
}
// Through the miniport's OR and AND, which the video BIOS's users share.
void MiniportBits(PVOID state, ULONG index, ULONG bits, BOOL on) {
  on ? vMPOrRegister(X(state)->pvMiniport, index, bits) : vMPAndRegister(X(state)->pvMiniport, index, ~bits);
}
}  // namespace

void vGCOSetModeChangeBit(PVOID s, BOOL on) { MiniportBits(s, 10, CmdRom(s) ? 0x100 : 0x8000000, on); }
void vGCOSetBusyScratchBit(PVOID s, BOOL on) { MiniportBits(s, 10, CmdRom(s) ? 0x1 : 0x40000000, on); }
void vGCOSetEventScratchBit(PVOID s, BOOL on) { MiniportBits(s, 10, CmdRom(s) ? 0x20 : 0x8, on); }
void vGCOSetScratchModeSetBit(PVOID s) { ScratchBits(s, 10, CmdRom(s) ? 0x10 : 0x4, TRUE); }
void vGCOSetExpansionScratch(PVOID s, ULONG c, BOOL on) {
  ScratchBits(s, 10, CmdRom(s) ? (c ? 0xC000 : 0x3000) : 0xF00, on);
}
BOOL bGCOGetExpansionScratch(PVOID s, ULONG c) {
  if (CmdRom(s)) return (Scratch(s, 10) & (c ? 0xC000 : 0x3000)) ? TRUE : FALSE;
  return c == 0 && (Scratch(s, 10) & 0xA00) ? TRUE : FALSE;
}
void vGCOSetAspectScratch(PVOID s, BOOL on) {
  if (!CmdRom(s)) ScratchBits(s, 8, 0x10000, on);
}
BOOL bGCOGetAspectScratch(PVOID s) { return !CmdRom(s) && (Scratch(s, 8) & 0x10000) ? TRUE : FALSE; }
void vGCOSetOutputControlByte(PVOID s, ULONG refresh) {
  if (CmdRom(s)) {
    const ULONG v = Scratch(s, 8);
    vGCOWriteRegister(GcoRegisters(X(s)), 8, (v & ~0xFF00u) | (refresh & 0xFF) << 8);
    return;
  }
  // A rate the refresh list lacks has no index: the field is left as it is.
  ULONG index = 0;
  if (bGCOFindRefreshEntry(refresh, &index))
    vGCOWriteRegister(GcoRegisters(X(s)), 7, (Scratch(s, 7) & ~0x1F000000u) | (index << 24 & 0x1F000000u));
}
ULONG ulGCOGetScratchField(PVOID s) { return CmdRom(s) ? (Scratch(s, 4) >> 26) & 7 : (Scratch(s, 8) >> 20) & 7; }
BOOL bGCOGetLvdsState(PVOID s) { return (Scratch(s, 10) & (CmdRom(s) ? 0x40 : 0x10)) ? TRUE : FALSE; }
BOOL bGCOGetPanelSense(PVOID s) { return CmdRom(s) ? (Scratch(s, 4) >> 18) & 1 : (Scratch(s, 8) >> 2) & 1; }
BOOL bGCOGetPanelSignal(PVOID s, ULONG c) {
  if (CmdRom(s)) return (Scratch(s, 7) & (c ? 0xC000 : 0x3000)) ? TRUE : FALSE;
  return (Scratch(s, 8) >> 16) & 1;
}
void vGCOSetDisplayActiveFlag(PVOID s, ULONG type, BOOL on) {
  if (!CmdRom(s)) MiniportBits(s, 4, type == GDO_DISPLAY_CRT ? 0x10000 : 0x40000, on);
}
BOOL bGCOGetDisplayActiveFlag(PVOID s, ULONG type) {
  if (CmdRom(s)) return FALSE;
  return (Scratch(s, 4) & (type == GDO_DISPLAY_CRT ? 0x10000 : 0x40000)) ? TRUE : FALSE;
}

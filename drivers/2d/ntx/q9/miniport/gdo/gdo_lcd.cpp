// The LCD object: the built-in panel of notebook chips on the LVDS transmitter, or on the second
// flat-panel port where the chip has no LVDS block. It reads the panel from the video ROM, runs the
// panel and backlight on/off sequences with their delays, blanks, and reports the panel's state.
#include <algorithm>
#include <cstring>

#include "gdo/gdo.h"

const char LCD_LIBRARY_BANNER[] = "[ZEL LIB=Q9LCD.LIB,97.2.0]";

const GXO_HOOK_ROW LCD_HOOK_TABLE[LCD_HOOK_ROWS] = {
    {"LCDHOOK_BLANK", LCDHOOK_Blank, 1},
    {"LCDHOOK_DPMS", LCDHOOK_Dpms, 1},
    {"LCDHOOK_GETPANELMODES", LCDHOOK_PanelModes, 1},
    {"LCDHOOK_READDDCINFO", LCDHOOK_ReadDdc, 1},
    {"LCDHOOK_SetModeExtended", LCDHOOK_SetModeExtended, 1},
    {"LCDHOOK_FrameModulation", LCDHOOK_FrameModulation, 1},
};

const GXO_HOOK_ROW LCD_RULE_TABLE[LCD_RULE_ROWS] = {
    {"Q9LCD_FOLLOWLIDSTATE", 0x1, 0},
    {"Q9LCD_USEVBIOSVESADPMS", 0x2, 0},
    {"Q9LCD_ENABLESSJITTERDISPLAYPATH", 0x8, 0},
    {"Q9LCD_DISABLEMULTIPLERMXSUPPORT", 0x10, 0},
    {"Q9LCD_RETURNALLBIOSMODES", 0x20, 0},
    {"Q9GxO_UseI2cLayer", 0x40, 0},
    {"Q9GxO_UseVeldFuncTables", 0x80, 0},
    {"Q9LCD_REFRESHRATECHANGEWITHOUTLVDSONOFF", 0x100, 0},
    {"Q9LCD_ALLOWDISABLELOWREFRESHBYUSER", 0x200, 0},
};

namespace {

LCD_STATE* LcdState(PVOID state) { return static_cast<LCD_STATE*>(state); }
PVOID Regs(const LCD_STATE* s) { return GcoRegisters(&s->Start); }
ULONG Rd(const LCD_STATE* s, ULONG i) { return ulGCOReadRegister(Regs(s), i); }
void Wr(const LCD_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(Regs(s), i, v); }
void LcdStallMs(ULONG ms) { vGCOStallMicroseconds(1000 * ms); }
constexpr ULONG kPanelOn = 0x1, kBlank = 0x2, kLvdsOn = 0x80, kBacklight = 0x80000, kSecondController = 0x800000;

// The lid: the system BIOS is asked to bring the lid's scratch bit up to date (function 0x700 of call
// 0xA08F), and the bit then says whether the lid is closed.
bool LidClosed(const LCD_STATE* s) {
  VIDEO_X86_BIOS_ARGUMENTS a{};
  a.Eax = 0xA08F;
  a.Ebx = 0x700;
  bMPCallVideoBios(s->Start.pvMiniport, &a);
  return bGCOGetLvdsState(reinterpret_cast<GCO_STATE*>(const_cast<LCD_STATE*>(s))) != FALSE;
}

PVOID Pll(LCD_STATE* s) { return s; }  // the PLL routines take the common part
ULONG RdPll(LCD_STATE* s, ULONG i) { return ulGCOReadPllRegister(Pll(s), i); }
void WrPll(LCD_STATE* s, ULONG i, ULONG v) { vGCOWritePllRegister(Pll(s), i, v, 0); }
void Us(ULONG us) { vGCOStallMicroseconds(us); }

// The panel hangs on the LVDS transmitter unless the legacy ROM puts it on the second flat-panel port.
bool OnLvds(const LCD_STATE* s) { return GcoCmdRom(&s->Start) || !(s->Panel.ucLink & GCO_PANEL_LINK_SECOND_PORT); }
bool Spread(const LCD_STATE* s) { return s->Panel.usSpreadAmount != 0; }
// The link kind the ROM gives the panel: 2 for dual-channel LVDS, else 1. The value the layer hands to
// SetModeExtended is kept but not taken for it: the layer passes its display-type mask there, and an
// LCD-only mask (2) would set a single-channel panel to dual channel.
ULONG LinkKind(const LCD_STATE* s) { return (s->Panel.ucLink & GCO_PANEL_LINK_DUAL) ? 2 : 1; }

// The video BIOS's display power call for the panel (VESA form where the chip's feature set asks for it).
void DpmsByBios(LCD_STATE* s, ULONG power) { vGCOSetDpmsByBios(s, GDO_DISPLAY_LCD, power); }

// The panel's power GPIO line: its bit in the value register i, with i - 1 and i + 1 set as its enables.
// A line whose registers lie outside the chip's names no line.
bool GpioLine(const LCD_STATE* s) {
  const ULONG i = s->Panel.usGpioRegister;
  return GcoFeature(s, 4, 0x100000) && i >= 1 && i + 1 < GCO_REGISTER_COUNT;
}
void DriveGpio(LCD_STATE* s, bool high) {
  if (!GpioLine(s)) return;
  const ULONG i = s->Panel.usGpioRegister, bit = 1u << s->Panel.ucGpioBit;
  Wr(s, i - 1, Rd(s, i - 1) | bit);
  Wr(s, i + 1, Rd(s, i + 1) | bit);
  Wr(s, i, high ? (Rd(s, i) | bit) : (Rd(s, i) & ~bit));
}

// The link settings of the panel's kind: dual channel sets 181 bit 0x2000 and clears 187 bit 0x8.
void vLCDSetLinkRegs(LCD_STATE* s) {
  const bool dual = LinkKind(s) == 2;
  Wr(s, 181, dual ? (Rd(s, 181) | 0x2000u) : (Rd(s, 181) & ~0x2000u));
  Wr(s, 187, dual ? (Rd(s, 187) & ~0x8u) : (Rd(s, 187) | 0x8u));
}

// Spread spectrum is changed with the display fetch parked: PLL 8 bit 0x40, the panel stretch
// registers' bit 0x2000000 cleared and the controller's pixel format cleared, all given back afterwards.
struct Parked {
  ULONG pll8, r163, r164, crtc, crtcIndex;
};
Parked Park(LCD_STATE* s) {
  Parked p{RdPll(s, 8), Rd(s, 163), Rd(s, 164), 0, s->ulController == 1 ? 254u : 20u};
  p.crtc = Rd(s, p.crtcIndex);
  if (!(p.pll8 & 0x40)) WrPll(s, 8, p.pll8 | 0x40);
  Wr(s, 163, p.r163 & ~0x2000000u);
  Wr(s, 164, p.r164 & ~0x2000000u);
  Wr(s, p.crtcIndex, p.crtc & ~0xF00u);
  return p;
}
void Unpark(LCD_STATE* s, const Parked& p) {
  Wr(s, p.crtcIndex, p.crtc);
  Wr(s, 164, p.r164);
  Wr(s, 163, p.r163);
  WrPll(s, 8, p.pll8);
}

void vLCDSpreadOff(LCD_STATE* s) {
  const Parked p = Park(s);
  Wr(s, 181, Rd(s, 181) & ~0x2000u);
  if (s->Panel.ucSpreadFlags & 0x80) {
    vGCOWritePllDefaults(Pll(s));  // the LVDS PLL's defaults: spread off (PLL 51 bit 0), PLL 48's two low bits set
  } else {
    Wr(s, 187, Rd(s, 187) & ~0x2u);
  }
  Unpark(s, p);
}

// The LVDS PLL's spread: PLL 48 bits 8-19 the depth (the amount in 0.01 %, twice it for down-spread,
// whose whole swing lies below the clock), PLL 49 bits 0-7 the step, PLL 50 bits 0-7 the delay, PLL 51
// bit 0 on and bit 1 the down-spread kind.
void vLCDProgramSpreadPll(LCD_STATE* s) {
  const bool down = (s->Panel.ucSpreadFlags & 0x1) != 0;
  const ULONG depth = std::min<ULONG>(ULONG(s->Panel.usSpreadAmount) * (down ? 2 : 1), 0xFFF);
  WrPll(s, 48, (RdPll(s, 48) & ~0xFFF00u) | depth << 8);
  WrPll(s, 49, (RdPll(s, 49) & ~0xFFu) | s->Panel.ucSpreadStep);
  WrPll(s, 50, (RdPll(s, 50) & ~0xFFu) | s->Panel.ucSpreadDelay);
  WrPll(s, 51, (RdPll(s, 51) & ~0x3u) | 0x1 | (down ? 0x2u : 0u));
  Wr(s, 187, Rd(s, 187) | 0x2);
}

void vLCDSpreadOn(LCD_STATE* s) {
  const Parked p = Park(s);
  if (s->Panel.ucSpreadFlags & 0x80) {
    vLCDProgramSpreadPll(s);
  } else {
    const bool down = (s->Panel.ucSpreadFlags & 0x1) != 0;
    const ULONG v = Rd(s, 187);
    if (s->ulController == 1)
      Wr(s, 187, v | (down ? 0xFDEu : 0xBFEu));
    else
      Wr(s, 187, down ? ((v & ~0x24u) | 0xFDAu) : ((v & ~0x404u) | 0xBFAu));
  }
  if (s->ulRules & LCDRULE_SS_JITTER_PATH) vLCDSetLinkRegs(s);
  Unpark(s, p);
}

// The second flat-panel port: 162 bit 0x4 the panel, 0x2 blank, 0x2000 the second controller.
void PortOn(LCD_STATE* s, ULONG controller) {
  ULONG v = (Rd(s, 162) & ~0x2u) | 0x4;
  v = controller == 1 ? (v | 0x2000) : (v & ~0x2002u);
  Wr(s, 162, v);
}
void PortOff(LCD_STATE* s) { Wr(s, 162, (Rd(s, 162) & ~0x2004u) | 0x2); }

bool bLCDIsPanelOn(const LCD_STATE* s) { return OnLvds(s) ? (Rd(s, 180) & kPanelOn) != 0 : (Rd(s, 162) & 0x4) != 0; }

void vLCDLvdsOff(LCD_STATE* s) {
  const ULONG v = Rd(s, 180);
  if (v & kPanelOn) {
    const ULONG pll45 = RdPll(s, 45);
    if (GcoFeature(s, 4, 0x10)) WrPll(s, 45, pll45 & ~0x4000u);
    Wr(s, 180, v & ~kPanelOn);
    (void)Rd(s, 180), (void)Rd(s, 180);
    WrPll(s, 45, pll45);
    // The panel must stay unpowered for its off delay before it may be switched on again.
    LcdStallMs(s->ulOffDelayMs);
  }
  if (Spread(s)) vLCDSpreadOff(s);
  // The panel's last steps. The power line (feature word 4 bit 0x100000, which only chips with feature
  // word 2 bit 0x200000 carry) goes low whatever register 512 says, as the on sequence drives it high
  // whatever it says: a panel left on its power line would stay powered while switched off. The
  // backlight and the LVDS data go off on every chip, not only on those with feature word 2 bit 0x200000:
  // a backlight left lit over an unpowered panel glows for nothing, and the on sequence waits for the data
  // before it lights the backlight again.
  if (GcoFeature(s, 4, 0x100000)) {
    if (Rd(s, 512) & 0x80000000u) {
      Wr(s, 180, Rd(s, 180) | 0x40000);
      Wr(s, 834, Rd(s, 834) & ~0x4000000u);
    }
    DriveGpio(s, false);
  }
  ULONG after = Rd(s, 180) & ~(kBacklight | kLvdsOn);
  if (!GcoFeature(s, 2, 0x200000)) after &= ~kSecondController;
  Wr(s, 180, after);
}

void vLCDLvdsOn(LCD_STATE* s, ULONG controller) {
  if (GcoFeature(s, 4, 0x100000)) {
    DriveGpio(s, true);
    if (!(Rd(s, 180) & kPanelOn) && (Rd(s, 512) & 0x80000000u)) {
      Wr(s, 180, Rd(s, 180) & ~0x40000u);
      Wr(s, 834, Rd(s, 834) | 0x4000000u);
    }
  }
  if (Spread(s)) {
    if (Rd(s, 180) & kPanelOn) {
      Wr(s, 187, controller == 1 ? (Rd(s, 187) | 0x4u) : (Rd(s, 187) & ~0x4u));
      if (s->ulRules & LCDRULE_SS_JITTER_PATH) vLCDSetLinkRegs(s);
    } else {
      vLCDSpreadOn(s);
    }
  }
  ULONG v = Rd(s, 180);
  if (!GcoFeature(s, 2, 0x200000)) v = controller == 1 ? (v | kSecondController) : (v & ~kSecondController);
  // On the chips whose TV DAC disturbs the panel's start, the DAC is kept quiet until the panel has
  // settled, then given back its state.
  const bool quiet = !(v & kPanelOn) && GcoFeature(s, 4, 0x200000);
  const bool viaCrtc = (Rd(s, 31) & 0x2) != 0;
  const ULONG quietReg = viaCrtc ? 254 : 512, savedQuiet = Rd(s, quietReg), saved547 = Rd(s, 547);
  if (quiet) {
    Wr(s, quietReg, savedQuiet | (viaCrtc ? 0x80u : 0x80000000u));
    Wr(s, 547, saved547 & 0xF8FFFFBFu);
  }
  if (!(v & kPanelOn)) v |= kPanelOn | kLvdsOn;
  Wr(s, 180, v);
  // Panels that ask for it get their LVDS PLL reset pulsed at power-on.
  if ((s->Panel.ucPanelFlags & 0x8) && Spread(s)) {
    Wr(s, 187, Rd(s, 187) | 0x800);
    (void)Rd(s, 187);
    Us(GcoFeature(s, 2, 0x200000) ? 26 : 5000);
    Wr(s, 187, Rd(s, 187) & ~0x800u);
  }
  if (GcoFeature(s, 2, 0x200000) && !(s->Panel.ucSpreadFlags & 0x1) && (Rd(s, 187) & 0x8)) {
    Wr(s, 187, Rd(s, 187) & ~0x8u);
    Us(26);
    Wr(s, 187, Rd(s, 187) | 0x8u);
  }
  if (!(Rd(s, 180) & kBacklight)) {
    if (s->Panel.ucPanelFlags & 0x2) LcdStallMs(25);  // the backlight follows the data
    Wr(s, 180, Rd(s, 180) | kBacklight);
  }
  if (quiet) {
    LcdStallMs(50);
    Wr(s, 547, saved547);
    Wr(s, quietReg, savedQuiet);
  }
}

// `fromPower`: the request is a display power state (the BIOS call carries flag 0x80 then).
void vLCDPanelOff(LCD_STATE* s, bool fromPower = false) {
  if (s->ulFeatureSet & 0x1)
    DpmsByBios(s, 2 | (fromPower ? 0x80u : 0u));
  else if (OnLvds(s))
    vLCDLvdsOff(s);
  else
    PortOff(s);
}

void vLCDPanelOn(LCD_STATE* s, ULONG controller, bool fromPower = false) {
  if (s->ulFeatureSet & 0x1)
    DpmsByBios(s, 1 | (fromPower ? 0x80u : 0u));
  else if (OnLvds(s))
    vLCDLvdsOn(s, controller);
  else
    PortOn(s, controller);
}

// The output and power slots answer 1 when they acted, 0 for a controller or state they do not know.
ULONG ulLCDEnableOutput(PVOID state, ULONG controller) {
  LCD_STATE* s = LcdState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  if ((s->ulRules & LCDRULE_FOLLOW_LID) && LidClosed(s))
    vLCDPanelOff(s);
  else
    vLCDPanelOn(s, controller);
  return 1;
}
// The panel taken down: its controller is the layer's to give to another display, so the panel has no
// current rate until its next mode set.
ULONG ulLCDDisableOutput(PVOID state, ULONG controller) {
  LCD_STATE* s = LcdState(state);
  if (!s || controller > 1) return 0;
  vLCDPanelOff(s);
  s->ulRefresh = 0;
  return 1;
}
ULONG ulLCDSetDpmsState(PVOID state, ULONG power) {
  LCD_STATE* s = LcdState(state);
  if (!s || power < 1 || power > 4) return 0;
  if (power != 1)
    vLCDPanelOff(s, true);
  else if ((s->ulRules & LCDRULE_FOLLOW_LID) && LidClosed(s))
    vLCDPanelOff(s, true);
  else
    vLCDPanelOn(s, s->ulController, true);
  return 1;
}

// Waits for the controller's vertical blank while the wait is asked for (bit 0x1000000) and the CRTC is
// enabled (bit 0x2000000): a disabled CRTC has no blank to wait for. Gives up after 50 ms so that a
// stopped raster cannot hold the caller.
void WaitVerticalBlank(const LCD_STATE* s, ULONG controller) {
  constexpr ULONG kWait = 0x1000000, kEnabled = 0x2000000;
  if ((Rd(s, controller == 1 ? 254 : 20) & (kWait | kEnabled)) != (kWait | kEnabled)) return;
  const ULONG status = controller == 1 ? 255 : 23;
  for (ULONG waited = 0; waited < 50 * 1000 && !(Rd(s, status) & 0x1); waited += 100) vGCOStallMicroseconds(100);
}

void vLCDBlank(PVOID state, ULONG controller, ULONG blank) {
  LCD_STATE* s = LcdState(state);
  if (!s) return;
  WaitVerticalBlank(s, controller <= 1 ? controller : s->ulController);
  if (!OnLvds(s)) {
    Wr(s, 162, blank == 1 ? (Rd(s, 162) | 0x2u) : (Rd(s, 162) & ~0x2u));
    return;
  }
  ULONG v = Rd(s, 180);
  if (blank == 1) {
    v |= kBlank;
    if (s->Panel.ucPanelFlags & 0x2) v &= ~kBacklight;
  } else {
    v &= ~kBlank;
    if (s->Panel.ucPanelFlags & 0x2) v |= kBacklight;
  }
  Wr(s, 180, v);
  if (blank != 1 && (s->ulFeatureSet & 0x2)) LcdStallMs(2);
}

// A panel is there when the chip senses it and the lid is open.
BOOL bLCDDetectDisplay(PVOID state) {
  LCD_STATE* s = LcdState(state);
  if (!s) return FALSE;
  return (bGCOGetPanelSense(reinterpret_cast<GCO_STATE*>(s)) && !LidClosed(s)) ? TRUE : FALSE;
}

// The panel signal of the controller the panel is on.
BOOL bLCDGetPanelState(PVOID state) {
  LCD_STATE* s = LcdState(state);
  return s && bGCOGetPanelSignal(reinterpret_cast<GCO_STATE*>(s), s->ulController) ? TRUE : FALSE;
}
ULONG ulLCDGetPanelStateSlot(PVOID state) { return bLCDGetPanelState(state) ? 1 : 0; }

// The ROM's mode entry n when it is usable (flag 0x2) and has a size.
bool RomMode(const LCD_STATE* s, ULONG n, GCO_ROM_PANEL_MODE* m) {
  return bGCOReadRomPanelMode(GcoRom(&s->Start), &s->Panel, n, m) && (m->ucFlags & 0x2) && m->usWidth && m->usHeight;
}

// The ROM's mode entry of a mode's size (the height doubled for the double-scanned widths 320 and 400).
// The search ends with the list's 25 offsets: a 26th entry, which the panel record has no offset for,
// is never read.
bool FindRomMode(const LCD_STATE* s, const DAL_MODE* mode, GCO_ROM_PANEL_MODE* m) {
  const ULONG height = (mode->ulWidth == 320 || mode->ulWidth == 400) ? 2 * mode->ulHeight : mode->ulHeight;
  for (ULONG n = 0; n < GCO_PANEL_MODES && s->Panel.ausModeOffsets[n]; ++n)
    if (RomMode(s, n, m) && m->usWidth == mode->ulWidth && m->usHeight == height) return true;
  return false;
}

BOOL bLCDIsModeSupported(PVOID state, DAL_MODE* mode, ULONG) {
  LCD_STATE* s = LcdState(state);
  if (!s || !mode) return FALSE;
  if (GcoCmdRom(&s->Start)) return bGCOMatchRomTableMode(GcoRom(&s->Start), mode);
  if (mode->ulWidth > s->Panel.usWidth || mode->ulHeight > s->Panel.usHeight) return FALSE;
  if (!bGCOIsRefreshSupported(&s->Panel, mode, FALSE)) return FALSE;
  GCO_ROM_PANEL_MODE m;
  return FindRomMode(s, mode, &m) ? TRUE : FALSE;
}

// The panel's timing from the command-table ROM's detailed timing; FALSE for a timing without blanking
// or clock, which no panel can take.
bool CmdPanelTiming(const LCD_STATE* s, GCO_CRTC_TIMING* t) {
  const UCHAR* d = s->Panel.Cmd.aucDetailedTiming;
  const ULONG clock = d[0] | d[1] << 8;
  const ULONG hActive = d[2] | (d[4] & 0xF0) << 4, hBlank = d[3] | (d[4] & 0x0F) << 8;
  const ULONG vActive = d[5] | (d[7] & 0xF0) << 4, vBlank = d[6] | (d[7] & 0x0F) << 8;
  const ULONG hOffset = d[8] | (d[11] & 0xC0) << 2, hWidth = d[9] | (d[11] & 0x30) << 4;
  const ULONG vOffset = (d[10] >> 4) | (d[11] & 0x0C) << 2, vWidth = (d[10] & 0x0F) | (d[11] & 0x03) << 4;
  if (!clock || !hActive || !vActive || !hWidth || !vWidth || hOffset + hWidth > hBlank || vOffset + vWidth > vBlank)
    return false;
  *t = {};
  t->usHTotal = USHORT(hActive + hBlank), t->usHDisplay = USHORT(hActive);
  t->usHSyncStart = USHORT(hActive + hOffset), t->usHSyncWidth = USHORT(hWidth);
  t->usVTotal = USHORT(vActive + vBlank), t->usVDisplay = USHORT(vActive);
  t->usVSyncStart = USHORT(vActive + vOffset), t->usVSyncWidth = USHORT(vWidth);
  t->usPixelClock = USHORT(clock);
  return true;
}

// A legacy ROM's mode entry: the clock at +9, then the controller's register image (totals and display
// ends in characters less one, the horizontal sync start in characters, its width; the vertical totals in
// lines less one, the vertical sync width in the top five bits of its start word). FALSE for an image no
// controller can run (no clock, no blank, a sync outside it).
void vLCDDecodeRomTiming(const GCO_ROM_PANEL_MODE& m, GCO_CRTC_TIMING* t) {
  const UCHAR* p = m.aucRecord;
  auto w = [p](ULONG at) { return ULONG(p[at]) | ULONG(p[at + 1]) << 8; };
  GCO_CRTC_TIMING d{};
  d.usHTotal = USHORT((w(12) & 0x1FF) * 8 + 8);
  d.usHDisplay = USHORT((w(14) & 0x1FF) * 8 + 8);
  d.usHSyncStart = USHORT((w(16) & 0x1FF) * 8);
  d.usHSyncWidth = USHORT((p[18] & 0x3F) * 8);
  d.usVTotal = USHORT((w(19) & 0x7FF) + 1);
  d.usVDisplay = USHORT((w(21) & 0x7FF) + 1);
  d.usVSyncStart = USHORT((w(23) & 0x7FF) + 1);
  d.usVSyncWidth = USHORT(w(23) >> 11);
  d.usPixelClock = USHORT(w(9));
  *t = d;
}

BOOL bLCDGetModeTiming(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG, ULONG) {
  LCD_STATE* s = LcdState(state);
  if (!s || !mode || !timing) return FALSE;
  GCO_CRTC_TIMING t;
  if (GcoCmdRom(&s->Start)) {
    if (!CmdPanelTiming(s, &t)) return FALSE;
  } else {
    GCO_ROM_PANEL_MODE m;
    if (!FindRomMode(s, mode, &m)) return FALSE;
    vLCDDecodeRomTiming(m, &t);
    // An entry whose words make no timing (no clock, or fields out of order) gives none.
    if (!t.usPixelClock || !bGCOIsTimingSane(&t)) return FALSE;
  }
  *timing = t;
  return TRUE;
}

// The refresh rates the panel offers besides its native one, in list order.
ULONG OfferedRates(const LCD_STATE* s, PULONG rates, ULONG maximum) {
  ULONG n = 0;
  if (GcoCmdRom(&s->Start)) {
    constexpr ULONG kLow[4] = {30, 40, 50, 60};
    for (ULONG i = 0; i < 4 && n < maximum; ++i)
      if ((s->Panel.usRefreshMask & (0x4u << i)) && kLow[i] < s->ulNativeRate) rates[n++] = kLow[i];
    return n;
  }
  for (ULONG i = 0; i < GCO_REFRESH_RATES && n < maximum; ++i) {
    const ULONG rate = ulGCOGetRefreshRate(i);
    bool seen = false;
    for (ULONG k = 0; k < n; ++k) seen |= rates[k] == rate;
    if ((s->Panel.usRefreshMask & (1u << i)) && rate < s->ulNativeRate && !seen) rates[n++] = rate;
  }
  return n;
}

// The record: the native rate, the number of other rates, and those rates: at most one more than the
// caller's count, and never more than the record's ten slots hold (a count of ten or more would otherwise
// write past it).
BOOL ulLCDGetRefreshRates(PVOID state, DAL_REFRESH_RECORD* record, ULONG count) {
  LCD_STATE* s = LcdState(state);
  if (!s || !record || !count) return 0;
  ULONG rates[LCD_MAX_RATES];
  const ULONG n = OfferedRates(s, rates, count < LCD_MAX_RATES ? count + 1 : LCD_MAX_RATES);
  record->ulNormal = s->ulNativeRate;
  record->ulCount = n;
  for (ULONG i = 0; i < n; ++i) record->aulRates[i] = rates[i];
  return n;
}

// 1 when the panel changed to the rate; a rate the panel does not offer changes nothing (0), and so does
// any rate while the panel has no current rate (no mode set since the build or since it was taken down:
// its last controller may drive another display by then). The LVDS link is cycled around the new clock
// only while the panel is lit; a panel that is off (powered down, or kept dark behind a closed lid)
// stays off.
ULONG ulLCDSetRefreshRate(PVOID state, ULONG rate) {
  LCD_STATE* s = LcdState(state);
  if (!s || !s->ulRefresh || !rate) return 0;
  ULONG rates[LCD_MAX_RATES];
  const ULONG n = OfferedRates(s, rates, LCD_MAX_RATES);
  bool offered = rate == s->ulNativeRate;
  for (ULONG i = 0; i < n; ++i) offered |= rates[i] == rate;
  if (!offered) return 0;
  const ULONG clock = rate * s->ulPixelClock / s->ulRefresh;
  s->ulRefresh = rate, s->ulPixelClock = clock;
  vGCOSetOutputControlByte(s, rate);  // the BIOS keeps the panel's rate in its scratch
  const bool cycle = !(s->ulRules & LCDRULE_NO_LVDS_CYCLE) && bLCDIsPanelOn(s);
  // The link itself, not the panel's power path (on chips whose display power goes through the BIOS the
  // power call would not stop the link); a panel on the second flat-panel port cycles that port.
  if (cycle) OnLvds(s) ? vLCDLvdsOff(s) : PortOff(s);
  if (s->pfnCallback) {
    GXO_TIMING_ADJUST a{};
    a.usPixelClock = USHORT(clock);
    a.ulFlags = rate == s->ulNativeRate ? 0x10 : 0;
    s->pfnCallback(s->pvCallbackContext, s->ulController, &a);
  }
  if (cycle) OnLvds(s) ? vLCDLvdsOn(s, s->ulController) : PortOn(s, s->ulController);
  return 1;
}

// One mode of the list: double-scanned for widths 320 and 400, marked when not 4:3.
DAL_MODE ListMode(ULONG width, ULONG height, ULONG refresh) {
  DAL_MODE m{};
  m.ulFlags = 0x80;
  m.ulWidth = width, m.ulHeight = height, m.ulRefreshRate = refresh;
  if (width == 320 || width == 400) m.ulFlags |= 0x40, m.ulHeight = height / 2;
  if (width * 3 != height * 4) m.ulFlags |= 0x1000;
  return m;
}

// A command-table ROM's own list of the panel's sizes, inside its panel data table at the offset the
// 16-bit word at +40 gives (the word after the refresh word): entries {1, 16-bit width, 16-bit height} up
// to a byte 0xFF; any other byte is skipped. Nothing past the table's own size is read.
ULONG RomModeList(const LCD_STATE* s, DAL_MODE* modes, ULONG n, ULONG count) {
  const ULONG list = ULONG(s->Panel.Cmd.aucBytes38[2]) | ULONG(s->Panel.Cmd.aucBytes38[3]) << 8;
  if (!list) return n;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  constexpr ULONG kPanelData = 4, kMostBytes = 44 + 256, kEntry = 5;
  UCHAR t[kMostBytes];
  ULONG got = 0;
  if (!bGCOGetRomDataTable(rom, t, 4, &got, kPanelData)) return n;
  const ULONG size = std::min<ULONG>(ULONG(t[0]) | ULONG(t[1]) << 8, kMostBytes);
  if (list >= size || !bGCOGetRomDataTable(rom, t, size, &got, kPanelData)) return n;
  for (ULONG at = list; at < size && t[at] != 0xFF && n < count;) {
    if (t[at] != 1) {
      ++at;
      continue;
    }
    if (at + kEntry > size) break;
    const ULONG width = ULONG(t[at + 1]) | ULONG(t[at + 2]) << 8, height = ULONG(t[at + 3]) | ULONG(t[at + 4]) << 8;
    if (width && height) modes[n++] = ListMode(width, height, s->ulNativeRate);
    at += kEntry;
  }
  return n;
}

ULONG ulLCDGetModeList(PVOID state, DAL_MODE* modes, ULONG count) {
  LCD_STATE* s = LcdState(state);
  if (!s || !modes || !count) return 0;
  ULONG n = 0;
  const ULONG w = s->Panel.usWidth, h = s->Panel.usHeight, rate = s->ulNativeRate;
  if (GcoCmdRom(&s->Start)) {
    if (w && h) modes[n++] = ListMode(w, h, rate);
    n = RomModeList(s, modes, n, count);
    if (rate < 60) {
      constexpr ULONG kSizes[14][2] = {{320, 200},  {320, 240},   {400, 300},   {512, 384},   {640, 480},
                                       {800, 600},  {1024, 768},  {1152, 864},  {1280, 1024}, {1600, 1200},
                                       {1792, 1344}, {1800, 1440}, {1920, 1440}, {2048, 1536}};
      for (const auto& z : kSizes)
        if (n < count && z[0] <= w && z[1] <= h && !(z[0] == w && z[1] == h)) modes[n++] = ListMode(z[0], z[1], rate);
    }
    return n;
  }
  if (!s->Panel.ausModeOffsets[0]) return 0;
  if (!(s->ulRules & LCDRULE_ALL_BIOS_MODES) || count == 1) {
    modes[n] = DAL_MODE{};
    modes[n].ulWidth = w, modes[n].ulHeight = h, modes[n].ulRefreshRate = rate;
    ++n;
    if (count == 1 || rate == 60) return n;
  }
  GCO_ROM_PANEL_MODE m;
  for (ULONG i = 0; i < GCO_PANEL_MODES && s->Panel.ausModeOffsets[i] && n < count; ++i)
    if (RomMode(s, i, &m)) modes[n++] = ListMode(m.usWidth, m.usHeight, rate);
  return n;
}

void vLCDGetPanelId(PVOID state, PUCHAR buffer) {
  LCD_STATE* s = LcdState(state);
  if (s && buffer && (s->ulObjectFlags & LCD_OBJECT_PANEL_ID)) std::memcpy(buffer + 8, s->aucId, s->ulIdLength);
}

// The mode set answers the pixel clock it keeps for the mode (10 kHz) in its low 16 bits.
ULONG ulLCDSetModeExtended(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback,
                           PVOID context, ULONG extended) {
  LCD_STATE* s = LcdState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  s->pfnCallback = callback;
  s->pvCallbackContext = context;
  s->ulExtendedValue = extended;
  s->ulRefresh = s->ulNativeRate;
  // The mode's clock: the panel's own timing (command tables) or the ROM's entry of the mode, else what
  // the controller runs.
  GCO_CRTC_TIMING t{};
  if (mode && bLCDGetModeTiming(s, mode, &t, 0, 0)) {
    s->ulPixelClock = t.usPixelClock;
  } else if (ulGCOCallDalService(s->Header.pfnService, s->Header.pvOwner, controller, GDO_DISPLAY_LCD, &t)) {
    s->ulPixelClock = t.usPixelClock;
  }
  return s->ulPixelClock & 0xFFFF;
}
ULONG ulLCDSetMode(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  LCD_STATE* s = LcdState(state);
  return s ? ulLCDSetModeExtended(state, mode, controller, callback, context, s->ulExtendedValue) : 0;
}

ULONG ulLCDGetOutputStatus(PVOID state, PULONG first, PULONG second) {
  LCD_STATE* s = LcdState(state);
  if (!s || !first || !second) return 0;
  const ULONG v = Rd(s, 180);
  *first = v & 1;
  *second = (v >> 23) & 1;
  return 1;
}

void vLCDGetFrameModulation(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  if (LCD_STATE* s = LcdState(state); s && r) *r = {LONG(s->ulFrameModulation), 0, 2, 1};
}
void vLCDSetFrameModulation(PVOID state, LONG value) {
  LCD_STATE* s = LcdState(state);
  if (!s || value < 0 || value > 2) return;
  Wr(s, 180, (Rd(s, 180) & ~0x30u) | ULONG(value) << 4);
}

// The identification string at the start of the legacy panel table: a length (1-24), then its bytes.
void ReadPanelId(LCD_STATE* s, const GCO_ROM_VIEW& rom) {
  GCO_ROM_PLL_INFO pll{};
  ULONG romFlags = 0;
  UCHAR id[25];
  if (!bGCOReadRomPllInfo(rom, &pll, &romFlags) || !pll.usHeaderWord64 ||
      !bGCOReadRom(rom, pll.usHeaderWord64, id, sizeof id))
    return;
  if (id[0] < 1 || id[0] > sizeof s->aucId) return;
  s->ulIdLength = id[0];
  std::memcpy(s->aucId, id + 1, id[0]);
  s->ulObjectFlags |= LCD_OBJECT_PANEL_ID;
}

constexpr bool HasLcd(ULONG f) {
  return f == 7 || f == 22 || f == 23 || (f >= 25 && f <= 27) || f == 43 || f == 46 || f == 48 || f == 51 ||
         f == 55 || f == 57 || f == 59;
}

}  // namespace

// ---- the panel's DDC line ----

namespace {
bool PadLine(const LCD_STATE* s) { return s->ulDdcLine == 5 || s->ulDdcLine == 6; }
ULONG PadRegister(const LCD_STATE* s, ULONG which) { return s->ulDdcRegister + which; }
}  // namespace

ULONG ulLCDGetDdcLine(LCD_STATE* s) {
  s->ulDdcLine = s->ulDdcRegister = 0;
  s->aulPadBits[0] = s->aulPadBits[1] = 0;
  // A command-table ROM's line record of the panel's connector names the line: a GPIO register's wires, or
  // two pad pins (the record's bit the clock's, the next one the data's) of the four pad registers
  // starting at the record's register.
  if (!GcoCmdRom(&s->Start)) return 0;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG id = ulGCOGetRomConnectorId(rom, GDO_DISPLAY_LCD);
  if (!id) return 0;
  const ULONG line = ulGCOGetRomDdcLine(rom, id);
  if (line >= 2 && line <= 4) {
    GCO_DDC_LINE ddc{};
    vGCOGetDdcLineRegisters(&s->Header, line, &ddc);
    s->ulDdcRegister = ddc.ulRegister;
  } else if (line == 5 || line == 6) {
    UCHAR reg = 0, bit = 0;
    if (!bGCOFindRomGpio(rom, id, &reg, &bit) || bit > 30) return 0;
    s->ulDdcRegister = reg;
    s->aulPadBits[0] = 1u << bit, s->aulPadBits[1] = 1u << (bit + 1);
  }
  if (!s->ulDdcRegister) return 0;
  s->ulDdcLine = line;
  return line;
}

BOOL vLCDPreDDCQuery(PVOID state) {
  LCD_STATE* s = LcdState(state);
  if (!s || !s->ulDdcRegister) return FALSE;
  if (!PadLine(s)) {
    vGDOReleaseDdcWires(&s->Start, s->ulDdcRegister);
    return TRUE;
  }
  // The pins serve as the DDC wires, both released.
  const ULONG both = s->aulPadBits[0] | s->aulPadBits[1];
  const ULONG select = PadRegister(s, LCD_PAD_SELECT), enable = PadRegister(s, LCD_PAD_ENABLE);
  s->aulPadSaved[0] = Rd(s, select);
  Wr(s, select, s->aulPadSaved[0] | both);
  s->aulPadSaved[1] = Rd(s, enable);
  Wr(s, enable, s->aulPadSaved[1] & ~both);
  s->aulPadSaved[2] = Rd(s, PadRegister(s, LCD_PAD_INPUT));
  return TRUE;
}

ULONG ulLCDReadLine(PVOID state, ULONG line) {
  const LCD_STATE* s = LcdState(state);
  if (!s || line > 1) return 0;
  if (!PadLine(s)) return ulGDOReadDdcWire(&s->Start, s->ulDdcRegister, line);
  return (Rd(s, PadRegister(s, LCD_PAD_INPUT)) & s->aulPadBits[line]) ? 1 : 0;
}

void vLCDWriteLine(PVOID state, ULONG level, ULONG line) {
  const LCD_STATE* s = LcdState(state);
  if (!s || line > 1) return;
  if (!PadLine(s)) {
    vGDOWriteDdcWire(&s->Start, s->ulDdcRegister, level, line);
    return;
  }
  const ULONG enable = PadRegister(s, LCD_PAD_ENABLE), v = Rd(s, enable);
  Wr(s, enable, level == 0 ? (v | s->aulPadBits[line]) : (v & ~s->aulPadBits[line]));
}

void vLCDPostDDCQuery(PVOID state, BOOL) {
  const LCD_STATE* s = LcdState(state);
  if (!s || !PadLine(s)) return;
  Wr(s, PadRegister(s, LCD_PAD_INPUT), s->aulPadSaved[2]);
  Wr(s, PadRegister(s, LCD_PAD_ENABLE), s->aulPadSaved[1]);
  Wr(s, PadRegister(s, LCD_PAD_SELECT), s->aulPadSaved[0]);
}

namespace {

// The ROM's panel record: the command-table ROM's LCD data, else the legacy panel table the PLL
// information names; FALSE without a panel of a size.
BOOL bLCDReadPanelRecord(LCD_STATE* s) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  BOOL panel = FALSE;
  if (GcoCmdRom(&s->Start)) {
    panel = bGCOReadRomLcdInfoCmd(rom, &s->Panel);
  } else {
    GCO_ROM_PLL_INFO pll{};
    ULONG romFlags = 0;
    panel = bGCOReadRomPllInfo(rom, &pll, &romFlags) && bGCOReadLcdPanelInfo(rom, pll.usHeaderWord64, &s->Panel);
  }
  return panel && s->Panel.usWidth && s->Panel.usHeight ? TRUE : FALSE;
}

}  // namespace

BOOL bLCDBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  LCD_STATE* s = LcdState(state);
  if (!s || !info || !gdo) return FALSE;
  std::memset(s, 0, sizeof(*s));
  const ULONG f = info->ulChipFamily;
  if (!HasLcd(f)) return FALSE;
  s->Start.AdapterInfo = *info;
  s->Start.pvMiniport = miniport;
  if (bGCOIsCmdTableRom(info)) s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  s->Header.pvState = s;
  // The panel's feature words are the ones its builder names (word 4, and word 2's 0x200000 on the
  // families whose panel sequences take it); the capability row's words stay out: on family 26 its word 2
  // would bring 0x200000 and run the panel through those families' sequences.
  s->Header.aulFeature[3] = 0x10 | (f == 43 ? 0x1u : 0u);
  if (f == 46 || f == 55 || f == 57 || f == 59) s->Header.aulFeature[1] |= 0x200000;
  if (f == 46 && info->ulAsicRevision == 2) s->Header.aulFeature[3] |= 0x100000;  // the panel's GPIO line
  if (f == 7 || f == 22 || f == 23) s->Header.aulFeature[3] |= 0x200000;
  // The display base mask of the families whose base address sits at bit 18 (kept with the header as the
  // other objects keep it; no step of the panel's reads it).
  const bool highBase = (f >= 25 && f <= 27) || f == 46 || f == 55 || f == 57 || f == 59;
  s->Header.ulBaseMask = highBase ? 0xFFC0000 : 0x3FF;
  s->Header.ulBaseShift = highBase ? 18 : 0;

  PVOID owner = gdo->pvOwner;
  PFN_DAL_OBJECT_SERVICE service = gdo->pfnService;
  std::memset(gdo, 0, sizeof(*gdo));
  gdo->ulSize = GDO_INTERFACE_SIZE, gdo->pvOwner = owner, gdo->pfnService = service;
  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = GDO_DISPLAY_LCD;
  gdo->pszName = "Q9 LCD";
  s->pszBanner = LCD_LIBRARY_BANNER;

  if (!bGCOIsLcdInRom(&s->Start)) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (!bLCDReadPanelRecord(s)) return FALSE;
  if (GcoCmdRom(&s->Start)) vGCOReadBiosOverrides(s);
  s->Header.pvOwner = owner, s->Header.pfnService = service;
  s->ulOffDelayMs = LCD_DEFAULT_OFF_DELAY_MS;
  if (GcoCmdRom(&s->Start)) {
    // The native rate is the highest of the panel's rates (30, 40, 50, 60 Hz): the panel data as the
    // controller object reads it keeps the rate bits of its refresh word, not a rate byte of its own, and
    // the panel runs at the fastest rate it offers.
    s->ulNativeRate = 60;
    for (ULONG i = 4; i-- > 0;)
      if (s->Panel.usRefreshMask & (0x4u << i)) {
        s->ulNativeRate = 30 + 10 * i;
        break;
      }
  } else {
    s->ulNativeRate = ulGCOGetRefreshRate(s->Panel.ucRefreshIndex);
    if (s->Panel.usValue46) s->ulOffDelayMs = s->Panel.usValue46;
    ReadPanelId(s, rom);
  }

  gdo->Release = vGXORelease;
  gdo->Enable = bLCDEnable;
  gdo->DisableOutput = GdoSlot<ulLCDDisableOutput>::Call;
  gdo->EnableOutput = GdoSlot<ulLCDEnableOutput>::Call;
  gdo->SetMode = GdoSlot<ulLCDSetMode>::Call;
  gdo->IsModeSupported = bLCDIsModeSupported;
  gdo->DetectDisplay = bLCDDetectDisplay;

  s->ulRules = ulGCOReadRegistryBitTable(miniport, LCD_RULE_TABLE, LCD_RULE_ROWS, 0);
  // Family 59 reads its panel's identification through the layer's I2C layer unless the registry says.
  ULONG probe = 0;
  if (f == 59) {
    s->Header.aulFeature[2] |= 0x80;
    if (!bGCOReadRegistryDwordIf(miniport, "Q9GxO_UseI2cLayer", &probe)) s->ulRules |= 0x40;
  }
  s->ulFeatureSet = ulGCOReadAsicFeatureSet(miniport);
  s->ulHooks = ulGCOReadRegistryBitTable(miniport, LCD_HOOK_TABLE, LCD_HOOK_ROWS, 0);
  // Kept with the object as the controller object keeps it; no step of the panel's reads it.
  s->ulY5FeatureSet = ulGCOReadRegistryDword(miniport, "Y5_REGASICFEATURESET");
  const ULONG h = s->ulHooks;
  if (h & LCDHOOK_Blank) gdo->Blank = vLCDBlank, gdo->ulCapsA |= GDO_A_BLANK;
  if (h & LCDHOOK_Dpms) gdo->SetDpmsState = GdoSlot<ulLCDSetDpmsState>::Call, gdo->ulCapsA |= GDO_A_DPMS;
  if (h & LCDHOOK_SetModeExtended)
    gdo->SetModeExtended = GdoSlot<ulLCDSetModeExtended>::Call, gdo->ulCapsB |= GDO_B_SET_MODE_EXTENDED;
  s->ulFrameModulation = (Rd(s, 180) >> 4) & 0x3;
  if ((h & LCDHOOK_FrameModulation) && !(Rd(s, 180) & 0x8))
    gdo->GetFrameModulation = vLCDGetFrameModulation, gdo->SetFrameModulation = vLCDSetFrameModulation,
    gdo->ulCapsA |= 0x200000;
  gdo->GetOutputStatus = ulLCDGetOutputStatus;
  gdo->ulCapsB |= GDO_B_OUTPUT_STATUS;
  if (h & LCDHOOK_PanelModes)
    gdo->GetModeList = ulLCDGetModeList, gdo->GetModeTiming = bLCDGetModeTiming,
    gdo->ulCapsB |= GDO_B_MODE_LIST | GDO_B_MODE_TIMING;
  ULONG rates[LCD_MAX_RATES];
  if (OfferedRates(s, rates, LCD_MAX_RATES))
    gdo->GetRefreshRates = ulLCDGetRefreshRates, gdo->SetRefreshRate = GdoSlot<ulLCDSetRefreshRate>::Call,
    gdo->ulCapsB |= GDO_B_GET_REFRESH_RATES | GDO_B_SET_REFRESH_RATE;
  if (s->ulObjectFlags & LCD_OBJECT_PANEL_ID) gdo->GetPanelId = vLCDGetPanelId, gdo->ulCapsB |= GDO_B_PANEL_ID;
  // The panel state, where the panel has a timing of its own per mode (the table's flag 0x80 and an
  // entry with timing records) or a command-table ROM describes it, unless the rule takes it away.
  if (!GcoCmdRom(&s->Start) && (s->Panel.ucPanelFlags & 0x80)) {
    GCO_ROM_PANEL_MODE m;
    for (ULONG n = 0; n < GCO_PANEL_MODES && s->Panel.ausModeOffsets[n]; ++n)
      if (bGCOReadRomPanelMode(rom, &s->Panel, n, &m) && (m.usTimingA || m.usTimingB)) s->ulObjectFlags |= LCD_OBJECT_TIMINGS;
  }
  if ((GcoCmdRom(&s->Start) || (s->ulObjectFlags & LCD_OBJECT_TIMINGS)) && !(s->ulRules & LCDRULE_NO_PANEL_STATE))
    gdo->GetPanelState = ulLCDGetPanelStateSlot, gdo->ulOptionCaps |= 0x40;
  gdo->ulDdcLine = 0;
  if (ulLCDGetDdcLine(s)) s->ulObjectFlags |= LCD_OBJECT_DDC_LINE;
  if (s->ulRules & 0x40) gdo->ulDdcLine = s->ulDdcLine;
  if ((h & LCDHOOK_ReadDdc) && (s->ulObjectFlags & LCD_OBJECT_DDC_LINE)) {
    gdo->PreDDCQuery = vLCDPreDDCQuery, gdo->ReadLine = ulLCDReadLine, gdo->WriteLine = vLCDWriteLine,
    gdo->PostDDCQuery = vLCDPostDDCQuery;
    gdo->ulCapsB |= GDO_B_PRE_DDC | GDO_B_READ_LINE | GDO_B_WRITE_LINE | GDO_B_POST_DDC;
    gdo->ulDisplayFlags |= 0x8;
  }

  gdo->ulDisplayFlags |= 0x2;
  if (s->ulRules & 0x200) gdo->ulDisplayFlags |= 0x4;
  // No current rate until the layer sets a mode on the panel.
  gdo->ulPreferredRefresh = s->ulNativeRate;

  // A panel already lit is switched off so that the layer's first enable runs the whole sequence.
  if (bLCDIsPanelOn(s)) {
    vLCDPanelOff(s);
    gdo->ulActiveAtStart = 1;
  }
  return TRUE;
}

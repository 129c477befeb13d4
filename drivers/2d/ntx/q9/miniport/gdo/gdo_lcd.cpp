// The LCD object: the built-in panel of notebook chips on the LVDS transmitter, or on the second
// flat-panel port where the chip has no LVDS block. It reads the panel from the video ROM, runs the
// panel and backlight on/off sequences with their delays, blanks, and reports the panel's state.
#include <cstring>

#include "gdo/gdo.h"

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

LCD_STATE* S(PVOID state) { return static_cast<LCD_STATE*>(state); }
PVOID Regs(const LCD_STATE* s) { return GcoRegisters(&s->Start); }
ULONG Rd(const LCD_STATE* s, ULONG i) { return ulGCOReadRegister(Regs(s), i); }
void Wr(const LCD_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(Regs(s), i, v); }
bool F(const LCD_STATE* s, int word, ULONG bit) { return (s->Header.aulFeature[word - 1] & bit) != 0; }
void Ms(ULONG ms) { vGCOStallMicroseconds(1000 * ms); }
constexpr ULONG kPanelOn = 0x1, kBlank = 0x2, kLvdsOn = 0x80, kBacklight = 0x80000, kSecondController = 0x800000;

bool LidClosed(const LCD_STATE* s) {
  // The BIOS keeps the lid in its scratch register: bit 4 (legacy ROM) or bit 6 (command tables).
  return (Rd(s, 10) & (GcoCmdRom(&s->Start) ? 0x40u : 0x10u)) != 0;
}

void PanelOff(LCD_STATE* s) {
  const ULONG v = Rd(s, 180);
  if (v & kPanelOn) {
    Wr(s, 180, v & ~kPanelOn);
    // The panel must stay unpowered for its off delay before it may be switched on again.
    Ms(s->ulOffDelayMs);
  }
  ULONG after = Rd(s, 180) & ~(kBacklight | kLvdsOn);
  if (!F(s, 2, 0x200000)) after &= ~kSecondController;
  Wr(s, 180, after);
}

void PanelOn(LCD_STATE* s, ULONG controller) {
  ULONG v = Rd(s, 180);
  if (!F(s, 2, 0x200000)) v = controller == 1 ? (v | kSecondController) : (v & ~kSecondController);
  if (!(v & kPanelOn)) v |= kPanelOn | kLvdsOn;
  Wr(s, 180, v);
  if (!(Rd(s, 180) & kBacklight)) {
    if (s->Panel.ucPanelFlags & 0x2) Ms(25);  // the backlight follows the data
    Wr(s, 180, Rd(s, 180) | kBacklight);
  }
}

void vLCDEnableOutput(PVOID state, ULONG controller) {
  LCD_STATE* s = S(state);
  if (!s || controller > 1) return;
  s->ulController = controller;
  if ((s->ulRules & LCDRULE_FOLLOW_LID) && LidClosed(s))
    PanelOff(s);
  else
    PanelOn(s, controller);
}
void vLCDDisableOutput(PVOID state, ULONG controller) {
  if (LCD_STATE* s = S(state); s && controller <= 1) PanelOff(s);
}
void vLCDSetDpmsState(PVOID state, ULONG power) {
  LCD_STATE* s = S(state);
  if (!s || power < 1 || power > 4) return;
  if (power == 1)
    vLCDEnableOutput(state, s->ulController);
  else
    PanelOff(s);
}

void vLCDBlank(PVOID state, ULONG, ULONG blank) {
  LCD_STATE* s = S(state);
  if (!s) return;
  ULONG v = Rd(s, 180);
  if (blank == 1) {
    v |= kBlank;
    if (s->Panel.ucPanelFlags & 0x2) v &= ~kBacklight;
  } else {
    v &= ~kBlank;
    if (s->Panel.ucPanelFlags & 0x2) v |= kBacklight;
  }
  Wr(s, 180, v);
}

BOOL bLCDDetectDisplay(PVOID state) {
  LCD_STATE* s = S(state);
  if (!s) return FALSE;
  return (bGCOIsLcdInRom(&s->Start) && !LidClosed(s)) ? TRUE : FALSE;
}

BOOL bLCDIsModeSupported(PVOID state, DAL_MODE* mode, ULONG) {
  LCD_STATE* s = S(state);
  if (!s || !mode) return FALSE;
  return (mode->ulWidth <= s->Panel.usWidth && mode->ulHeight <= s->Panel.usHeight) ? TRUE : FALSE;
}

void vLCDSetModeExtended(PVOID state, DAL_MODE*, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context,
                         ULONG extended) {
  LCD_STATE* s = S(state);
  if (!s || controller > 1) return;
  s->ulController = controller;
  s->pfnCallback = callback;
  s->pvCallbackContext = context;
  s->ulExtendedValue = extended;
}
void vLCDSetMode(PVOID state, DAL_MODE* mode, ULONG controller, PFN_GXO_TIMING_CALLBACK callback, PVOID context) {
  LCD_STATE* s = S(state);
  if (s) vLCDSetModeExtended(state, mode, controller, callback, context, s->ulExtendedValue);
}

ULONG ulLCDGetOutputStatus(PVOID state, PULONG first, PULONG second) {
  LCD_STATE* s = S(state);
  if (!s || !first || !second) return 0;
  const ULONG v = Rd(s, 180);
  *first = v & 1;
  *second = (v >> 23) & 1;
  return 1;
}

void vLCDGetFrameModulation(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  if (LCD_STATE* s = S(state); s && r) *r = {LONG(s->ulFrameModulation), 0, 2, 1};
}
void vLCDSetFrameModulation(PVOID state, LONG value) {
  LCD_STATE* s = S(state);
  if (!s || value < 0 || value > 2) return;
  Wr(s, 180, (Rd(s, 180) & ~0x30u) | ULONG(value) << 4);
}

constexpr bool HasLcd(ULONG f) {
  return f == 7 || f == 22 || f == 23 || (f >= 25 && f <= 27) || f == 43 || f == 46 || f == 48 || f == 51 ||
         f == 55 || f == 57 || f == 59;
}

}  // namespace

BOOL bLCDBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  LCD_STATE* s = S(state);
  if (!s || !info || !gdo) return FALSE;
  std::memset(s, 0, sizeof(*s));
  const ULONG f = info->ulChipFamily;
  if (!HasLcd(f)) return FALSE;
  s->Start.AdapterInfo = *info;
  s->Start.pvMiniport = miniport;
  if (bGCOIsCmdTableRom(info)) s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  s->Header.pvState = s;
  s->Header.aulFeature[3] = 0x10 | (f == 43 ? 0x1u : 0u);
  if (f == 46 || f == 55 || f == 57 || f == 59) s->Header.aulFeature[1] |= 0x200000;
  if (f == 7 || f == 22 || f == 23) s->Header.aulFeature[3] |= 0x200000;

  PVOID owner = gdo->pvOwner;
  PFN_DAL_OBJECT_SERVICE service = gdo->pfnService;
  std::memset(gdo, 0, sizeof(*gdo));
  gdo->ulSize = GDO_INTERFACE_SIZE, gdo->pvOwner = owner, gdo->pfnService = service;
  gdo->ulVersion = GDO_VERSION;
  gdo->ulDisplayType = GDO_DISPLAY_LCD;
  gdo->pszName = "Q9 LCD";

  if (!bGCOIsLcdInRom(&s->Start)) return FALSE;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  BOOL panel = FALSE;
  if (GcoCmdRom(&s->Start)) {
    panel = bGCOReadRomLcdInfoCmd(rom, &s->Panel);
  } else {
    GCO_ROM_PLL_INFO pll{};
    ULONG romFlags = 0;
    panel = bGCOReadRomPllInfo(rom, &pll, &romFlags) && bGCOReadLcdPanelInfo(rom, pll.usHeaderWord64, &s->Panel);
  }
  if (!panel || !s->Panel.usWidth || !s->Panel.usHeight) return FALSE;
  s->ulOffDelayMs = LCD_DEFAULT_OFF_DELAY_MS;

  gdo->Release = vGXORelease;
  gdo->Enable = bLCDEnable;
  gdo->DisableOutput = vLCDDisableOutput;
  gdo->EnableOutput = vLCDEnableOutput;
  gdo->SetMode = vLCDSetMode;
  gdo->IsModeSupported = bLCDIsModeSupported;
  gdo->DetectDisplay = bLCDDetectDisplay;

  s->ulRules = ulGCOReadRegistryBitTable(miniport, LCD_RULE_TABLE, LCD_RULE_ROWS, 0);
  s->ulFeatureSet = ulGCOReadAsicFeatureSet(miniport);
  s->ulHooks = ulGCOReadRegistryBitTable(miniport, LCD_HOOK_TABLE, LCD_HOOK_ROWS, 0);
  const ULONG h = s->ulHooks;
  if (h & LCDHOOK_Blank) gdo->Blank = vLCDBlank, gdo->ulCapsA |= GDO_A_BLANK;
  if (h & LCDHOOK_Dpms) gdo->SetDpmsState = vLCDSetDpmsState, gdo->ulCapsA |= GDO_A_DPMS;
  if (h & LCDHOOK_SetModeExtended) gdo->SetModeExtended = vLCDSetModeExtended, gdo->ulCapsB |= GDO_B_SET_MODE_EXTENDED;
  s->ulFrameModulation = (Rd(s, 180) >> 4) & 0x3;
  if ((h & LCDHOOK_FrameModulation) && !(Rd(s, 180) & 0x8))
    gdo->GetFrameModulation = vLCDGetFrameModulation, gdo->SetFrameModulation = vLCDSetFrameModulation,
    gdo->ulCapsA |= 0x200000;
  gdo->GetOutputStatus = ulLCDGetOutputStatus;
  gdo->ulCapsB |= GDO_B_OUTPUT_STATUS;

  gdo->ulOutputProperties |= 0x2;
  if (s->ulRules & 0x200) gdo->ulOutputProperties |= 0x4;
  s->ulRefresh = GcoCmdRom(&s->Start) ? 60 : ulGCOGetRefreshRate(s->Panel.ucRefreshIndex);
  gdo->ulPreferredRefresh = s->ulRefresh;

  // A panel already lit is switched off so that the layer's first enable runs the whole sequence.
  if (Rd(s, 180) & kPanelOn) {
    PanelOff(s);
    gdo->ulActiveAtStart = 1;
  }
  return TRUE;
}

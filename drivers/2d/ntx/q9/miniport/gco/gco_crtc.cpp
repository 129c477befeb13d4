// CRTC timing: the register image of a controller's timing built from the built-in table, the TV
// table, the ROM's panel modes or the fitted timing of a panel; its writers; the panel scaler.
#include <algorithm>

#include "gco/gco.h"
#include "win/video.h"

namespace {

ULONG W16(const UCHAR* p, ULONG at) { return ULONG(p[at]) | ULONG(p[at + 1]) << 8; }
ULONG CapRatio(ULONG n, ULONG d) {  // ceil(n * 4096 / d) capped at 4095
  if (!d) return 0;
  const ULONG r = ULONG((ULONGLONG(n) * 4096 + d - 1) / d);
  return std::min<ULONG>(r, 4095);
}
// The lines a mode takes on the panel: twice its height for the widths the controller scans twice (320
// and 400, the mode set's double-scan rule), its own height otherwise. A 640x400 mode is not scanned
// twice, so its 400 lines are fitted as 400; doubling by height would fit 800 lines the panel never gets.
ULONG ModeHeight(const DAL_MODE* m) { return (m->ulWidth == 320 || m->ulWidth == 400) ? 2 * m->ulHeight : m->ulHeight; }

// The TV modes at the NTSC totals of the TV output: {flags, totals, sync, clock} per mode.
constexpr GCO_CRTC_TIMING kTvTable[] = {
    {0, 800, 640, 680, 64, 525, 400, 450, 3, 2520, 0, 0, 0, 0, {0, 0}},
    {0, 800, 640, 680, 64, 600, 480, 520, 3, 2880, 0, 0, 0, 0, {0, 0}},
    {0, 995, 800, 840, 72, 740, 600, 650, 3, 4418, 0, 0, 0, 0, {0, 0}},
    {0, 1280, 1024, 1064, 96, 959, 768, 840, 3, 7365, 0, 0, 0, 0, {0, 0}},
    {},
};

// A panel that doubles the lines of a narrow mode itself (feature word 4 bit 0x1000000) takes the
// vertical values of a mode at most 408 pixels wide (hDisplay <= 50) halved.
void HalveNarrowModeLines(GCO_STATE* s, GCO_CRTC_REGS* r) {
  if (!GcoFeature(s, 4, 0x1000000) || r->usHDisplay > 50) return;
  r->usVDisplay = USHORT((r->usVDisplay + 1) >> 1);
  r->usVSyncStart = USHORT((r->usVSyncStart + 1) >> 1);
  r->usVTotal = USHORT(r->usVTotal - r->usVSyncStart);
  r->usVRatio >>= 1;
}

}  // namespace

// ---- register helpers shared by these parts ----

ULONG ulGCORead(GCO_STATE* s, ULONG i) { return ulGCOReadRegister(GcoRegisters(&s->Start), i); }
void vGCOWrite(GCO_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(GcoRegisters(&s->Start), i, v); }
void vGCOField(GCO_STATE* s, ULONG i, ULONG mask, ULONG value) {
  vGCOWrite(s, i, (ulGCORead(s, i) & ~mask) | (value & mask));
}
ULONG ulGCOSetRegisterBits(GCO_STATE* s, ULONG i, ULONG mask, BOOL set) {
  const ULONG v = set ? ulGCORead(s, i) | mask : ulGCORead(s, i) & ~mask;
  vGCOWrite(s, i, v);
  return v;
}
void vGCOStallMicroseconds(ULONG us) {
  while (us) {
    const ULONG step = std::min<ULONG>(us, 100);
    VideoPortStallExecution(step);
    us -= step;
  }
}
void vGCOStall100(GCO_STATE*, ULONG steps) {
  for (ULONG i = 0; i < steps; ++i) VideoPortStallExecution(100);
}
BOOL bGCOPollRegister(GCO_STATE* s, ULONG index, ULONG mask, ULONG want) {
  for (ULONG waited = 0; waited <= GCO_POLL_LIMIT_US; waited += 10) {
    if ((ulGCORead(s, index) & mask) == want) return TRUE;
    VideoPortStallExecution(10);
  }
  return FALSE;
}
BOOL bGCOValidController(GCO_STATE* s, ULONG c) { return s && c < s->ulControllerCount && c < GCO_MAX_CONTROLLERS; }

// ---- builders ----

void vGCORegsFromTiming(GCO_STATE*, const GCO_CRTC_TIMING* t, GCO_CRTC_REGS* r) {
  *r = {};
  r->usFlags = t->usFlags;
  r->usHTotal = USHORT(t->usHTotal / 8 - 1);
  r->usHDisplay = USHORT(t->usHDisplay / 8 - 1);
  r->usHSyncStart = USHORT(t->usHSyncStart >> 3);
  r->ucHSyncWidth = UCHAR(t->usHSyncWidth >> 3);
  r->usVTotal = USHORT(t->usVTotal - 1);
  r->usVDisplay = USHORT(t->usVDisplay - 1);
  r->usVSyncStart = USHORT(t->usVSyncStart - 1);
  r->ucVSyncWidth = UCHAR(t->usVSyncWidth);
  r->usPixelClock = t->usPixelClock;
  r->ucHBorderLeft = UCHAR(t->usLeftBorder);
  r->ucHBorderRight = UCHAR(t->usRightBorder);
  r->usVBorderTop = t->usTopBorder;
  r->usVBorderBottom = t->usBottomBorder;
}

void vGCORegsToTiming(const GCO_CRTC_REGS* r, GCO_CRTC_TIMING* t) {
  *t = {};
  t->usFlags = r->usFlags;
  t->usHTotal = USHORT((r->usHTotal + 1) * 8);
  t->usHDisplay = USHORT((r->usHDisplay + 1) * 8);
  t->usHSyncStart = USHORT(r->usHSyncStart * 8);
  t->usHSyncWidth = USHORT(r->ucHSyncWidth * 8);
  t->usVTotal = USHORT(r->usVTotal + 1);
  t->usVDisplay = USHORT(r->usVDisplay + 1);
  t->usVSyncStart = USHORT(r->usVSyncStart + 1);
  t->usVSyncWidth = r->ucVSyncWidth;
  t->usPixelClock = r->usPixelClock;
  t->usLeftBorder = r->ucHBorderLeft;
  t->usRightBorder = r->ucHBorderRight;
  t->usTopBorder = r->usVBorderTop;
  t->usBottomBorder = r->usVBorderBottom;
}

BOOL bGCORegsFromTvTiming(GCO_STATE* s, const DAL_MODE* mode, ULONG displayTypes, GCO_CRTC_REGS* out) {
  const ULONG h = ModeHeight(mode);
  for (const GCO_CRTC_TIMING* t = kTvTable; t->usHDisplay; ++t) {
    if (t->usHDisplay != mode->ulWidth || t->usVDisplay != h) continue;
    vGCORegsFromTiming(s, t, out);
    if (GcoFeature(s, 4, 0x4000) && h == 600 && (displayTypes & GDO_DISPLAY_CRT)) --out->usHSyncStart;
    return TRUE;
  }
  return FALSE;
}

BOOL bGCORegsFromBuiltinTiming(GCO_STATE* s, const DAL_MODE* mode, GCO_CRTC_REGS* out) {
  const GCO_TIMING_ENTRY* row = nullptr;
  if (!bGCOFindMode(mode, &row)) return FALSE;
  vGCORegsFromTiming(s, &row->Timing, out);
  return TRUE;
}

void vGCORegsFromRomPanelMode(GCO_STATE*, const UCHAR* p, GCO_CRTC_REGS* r) {
  *r = {};
  const ULONG w12 = W16(p, 12), w14 = W16(p, 14), w16 = W16(p, 16), w19 = W16(p, 19), w21 = W16(p, 21),
              w23 = W16(p, 23);
  r->usHTotal = USHORT(w12 & 0x1FF);
  r->usHDisplay = USHORT(w14 & 0x1FF);
  r->usHSyncStart = USHORT(w16 & 0x1FF);
  r->ucHSyncStartPixel = UCHAR((w16 >> 9) & 7);
  r->ucHSyncWidth = UCHAR(p[18] & 0x3F);
  r->usVTotal = USHORT(w19 & 0x7FF);
  r->usVDisplay = USHORT(w21 & 0x7FF);
  r->usVSyncStart = USHORT(w23 & 0x7FF);
  r->ucVSyncWidth = UCHAR(w23 >> 11);
  r->usPixelClock = USHORT(W16(p, 9));
  r->ucHBorderLeft = UCHAR((w12 >> 10) | ((w12 & 0x200) ? 0x40 : 0));
  r->ucHBorderRight = UCHAR((w14 >> 10) | ((w14 & 0x200) ? 0x40 : 0));
  r->usVBorderTop = USHORT((((p[11] & 0x10) | (p[25] & 0x0F)) << 5) | (w19 >> 11));
  r->usVBorderBottom = USHORT(((((p[11] & 0x20) << 3) | (p[25] & 0xF0)) << 1) | (w21 >> 11));
  r->ucPanelControl = UCHAR(w16 >> 12);
}

void vGCORegsFromRomDetailedTiming(GCO_STATE* s, GCO_CRTC_REGS* r, const UCHAR* p) {
  *r = {};
  const ULONG w3 = W16(p, 3), w5 = W16(p, 5), w7 = W16(p, 7), w10 = W16(p, 10), w12 = W16(p, 12), w14 = W16(p, 14);
  r->usPixelClock = USHORT(W16(p, 0));
  r->usHTotal = USHORT(w3 & 0x1FF);
  r->usHDisplay = USHORT(w5 & 0x1FF);
  r->usHSyncStart = USHORT(w7 & 0x1FF);
  r->ucHSyncStartPixel = UCHAR((w7 >> 9) & 7);
  r->ucHSyncWidth = UCHAR(p[9] & 0x3F);
  r->usVTotal = USHORT(w10 & 0x7FF);
  r->usVDisplay = USHORT(w12 & 0x7FF);
  r->usVSyncStart = USHORT(w14 & 0x7FF);
  r->ucVSyncWidth = UCHAR(w14 >> 11);
  r->ucHBorderLeft = UCHAR((w3 >> 10) | ((w3 & 0x200) ? 0x40 : 0));
  r->ucHBorderRight = UCHAR((w5 >> 10) | ((w5 & 0x200) ? 0x40 : 0));
  r->usVBorderTop = USHORT((((p[2] & 0x10) | (p[16] & 0x0F)) << 5) | (w10 >> 11));
  r->usVBorderBottom = USHORT(((((p[2] & 0x20) << 3) | (p[16] & 0xF0)) << 1) | (w12 >> 11));
  r->ucPanelControl = UCHAR(w7 >> 12);
  r->usHRatio = USHORT(W16(p, 17));
  const ULONG w19 = W16(p, 19);
  r->usVRatio = USHORT((s->Panel.ucPanelFlags & 0x4) ? (w19 & 0xFFF) : (w19 & 0x7FF) << 2);
  HalveNarrowModeLines(s, r);
}

// The panel's native timing: {clock, width, hblank, height, vblank, hso, hsw, vso, vsw}. The command-
// table ROM carries it in its detailed timing; a legacy ROM's panel gives its size, and the timing is the
// built-in one of its size at 60 Hz.
namespace {
struct Native {
  ULONG clk, W, HB, H, VB, HSO, HSW, VSO, VSW;
};
bool PanelNative(GCO_STATE* s, Native* n) {
  if (!s->bPanelValid || !s->Panel.usWidth || !s->Panel.usHeight) return false;
  const UCHAR* d = s->Panel.Cmd.aucDetailedTiming;
  if (GcoCmdRom(&s->Start) && (d[0] | d[1])) {
    // The detailed timing's packed fields: clock, active and blank widths, then the sync offsets and
    // widths with their high bits in byte 11.
    *n = {W16(d, 0),
          ULONG(d[2]) | ULONG(d[4] & 0xF0) << 4,
          ULONG(d[3]) | ULONG(d[4] & 0x0F) << 8,
          ULONG(d[5]) | ULONG(d[7] & 0xF0) << 4,
          ULONG(d[6]) | ULONG(d[7] & 0x0F) << 8,
          ULONG(d[8]) | ULONG(d[11] & 0xC0) << 2,
          ULONG(d[9]) | ULONG(d[11] & 0x30) << 4,
          ULONG(d[10] >> 4) | ULONG(d[11] & 0x0C) << 2,
          ULONG(d[10] & 0x0F) | ULONG(d[11] & 0x03) << 4};
    if (n->W && n->H) return true;
  }
  DAL_MODE m{0, s->Panel.usWidth, s->Panel.usHeight, 32, 60};
  const GCO_TIMING_ENTRY* row = nullptr;
  if (bGCOFindMode(&m, &row)) {
    const GCO_CRTC_TIMING& t = row->Timing;
    *n = {t.usPixelClock, t.usHDisplay, ULONG(t.usHTotal - t.usHDisplay), t.usVDisplay, ULONG(t.usVTotal - t.usVDisplay),
          ULONG(t.usHSyncStart - t.usHDisplay), t.usHSyncWidth, ULONG(t.usVSyncStart - t.usVDisplay), t.usVSyncWidth};
    return true;
  }
  return false;
}
}  // namespace

void vGCORegsFromPanelTimingCentred(GCO_STATE* s, const DAL_MODE* mode, GCO_CRTC_REGS* r) {
  *r = {};
  Native n;
  if (!PanelNative(s, &n)) return;
  const ULONG w = mode->ulWidth, h = ModeHeight(mode);
  r->usHTotal = USHORT(((n.W + n.HB) >> 3) - 1);
  r->usHDisplay = USHORT(w / 8 - 1);
  const ULONG b = (n.W / 8 - w / 8) >> 1;
  r->ucHBorderLeft = r->ucHBorderRight = UCHAR(b);
  r->usHSyncStart = USHORT(r->usHDisplay + b + ((n.W + n.HSO) >> 3) - (n.W / 8 - 1));
  r->ucHSyncWidth = UCHAR(n.HSW >> 3);
  r->usVTotal = USHORT(n.H + n.VB - 1);
  r->usVDisplay = USHORT(h - 1);
  const ULONG v = (n.H - h) >> 1;
  r->usVBorderTop = r->usVBorderBottom = USHORT(v);
  r->usVSyncStart = USHORT(n.VSO + h + v - 1);
  r->ucVSyncWidth = UCHAR(n.VSW);
  r->usPixelClock = USHORT(n.clk);
}

void vGCORegsFromPanelTiming(GCO_STATE* s, const DAL_MODE* mode, GCO_CRTC_REGS* r) {
  *r = {};
  Native n;
  if (!PanelNative(s, &n)) return;
  const ULONG w = mode->ulWidth, h = ModeHeight(mode);
  r->usHRatio = USHORT(w == n.W ? 0 : CapRatio(w, n.W));
  r->usVRatio = USHORT(h == n.H ? 0 : CapRatio(h, n.H));
  r->usHTotal = USHORT(((w + n.HB) >> 3) - 1);
  r->usHDisplay = USHORT(w / 8 - 1);
  r->usHSyncStart = USHORT((w + n.HSO) >> 3);
  r->ucHSyncWidth = UCHAR(n.HSW >> 3);
  r->usVTotal = USHORT(h + n.VB - 1);
  r->usVDisplay = USHORT(h - 1);
  r->usVSyncStart = USHORT(h + n.VSO - 1);
  r->ucVSyncWidth = UCHAR(n.VSW);
  r->usPixelClock = USHORT(n.clk);
}

void vGCORegsFromPanelTimingAspect(GCO_STATE* s, const DAL_MODE*, const DAL_MODE* mode, GCO_CRTC_REGS* r) {
  *r = {};
  Native n;
  if (!PanelNative(s, &n)) return;
  const ULONG w = mode->ulWidth, h = ModeHeight(mode);
  ULONG A = 0, K = 0, E = 0, Fr = 0;
  r->usHDisplay = USHORT(w / 8 - 1);
  r->usVDisplay = USHORT(h - 1);
  if (w == n.W || h == n.H) {
    vGCORegsFromPanelTimingCentred(s, mode, r);
    return;
  }
  // Compare W/w with H/h: W * h against H * w.
  if (ULONGLONG(n.W) * h > ULONGLONG(n.H) * w) {  // the height limits
    Fr = CapRatio(h, n.H);
    const ULONG L = ULONG(ULONGLONG(Fr) * n.W / 4096) & ~7u;
    E = CapRatio(L, n.W);
    A = (L > w ? ((L - w) / 2) & ~7u : 0) / 8;
  } else {  // the width limits
    E = CapRatio(w, n.W);
    const ULONG eh = ULONG((ULONGLONG(E) * n.H) >> 12);
    K = eh > h ? (eh - h) >> 1 : 0;
    Fr = std::min<ULONG>(4095, ULONG(((ULONGLONG(E) * n.H) & 0xFFFF000) / n.H + ((((ULONGLONG(E) * n.H) & 0xFFFF000) % n.H) ? 1 : 0)));
  }
  r->usHRatio = USHORT(E), r->usVRatio = USHORT(Fr);
  r->usHTotal = USHORT(r->usHDisplay + 2 * A + n.HB / 8);
  r->usVTotal = USHORT((h - 1) + 2 * K + n.VB);
  r->usHSyncStart = USHORT(r->usHDisplay + 2 * A + ((n.W + n.HSO) >> 3) - n.W / 8 + 1);
  r->usVSyncStart = USHORT(n.VSO + h + 2 * K - 1);
  r->ucHBorderLeft = r->ucHBorderRight = UCHAR(A);
  r->usVBorderTop = r->usVBorderBottom = USHORT(K);
  r->ucHSyncWidth = UCHAR(n.HSW >> 3);
  r->ucVSyncWidth = UCHAR(n.VSW);
  r->usPixelClock = USHORT(n.clk);
  if (s->Panel.usWidth < w + 8 * 2 * A) vGCORegsFromPanelTiming(s, mode, r);
}

// The LCD timing of a mode: the ROM's mode record (no expansion), or a fitted timing.
BOOL bGCORegsForLcd(GCO_STATE* s, const DAL_MODE* mode, PULONG flags, GCO_CRTC_REGS* out, PULONG result) {
  if (!s->bPanelValid || !mode->ulWidth) return FALSE;
  const ULONG pw = s->Panel.usWidth, ph = s->Panel.usHeight, w = mode->ulWidth, h = ModeHeight(mode);
  ULONG f = *flags;
  if (pw < w || ph < h) return FALSE;
  if (w == pw && h == ph) f &= ~0x20000000u;
  if ((s->ulRules1 & GCORULE_DISABLEEXPAT1280WITHCRT) && (f & 0x11) && pw == 1400 && ph == 1050 && w == 1280 && h == 1024) {
    f &= ~0x20000000u;
    *result |= GCO_RESULT_NO_EXPANSION;
  }
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (!GcoCmdRom(&s->Start)) {
    if (!bGCOIsRefreshSupported(&s->Panel, mode, FALSE)) return FALSE;
    for (ULONG n = 0; n < GCO_PANEL_MODES && s->Panel.ausModeOffsets[n]; ++n) {
      GCO_ROM_PANEL_MODE m;
      if (!bGCOReadRomPanelMode(rom, &s->Panel, n, &m) || m.usWidth != w || m.usHeight != h || !(m.ucFlags & 0x2))
        continue;
      if (!m.usTimingA) {
        f &= ~0x20000000u;
        if (w != pw || h != ph) *result |= GCO_RESULT_NO_EXPANSION;
      }
      if (f & 0x20000000) {
        GCO_ROM_PANEL_TIMING t;
        const bool second = m.usTimingB && (((f & 0x11) && (m.ucFlags & 0x8) && !(s->Panel.ucPanelFlags & 1)) ||
                                            (f & 0x1000000));
        if (second) {
          vGCOReadRomPanelTimingB(rom, &m, &t);
        } else {
          vGCOReadRomPanelTimingA(rom, &m, &t);
          f &= ~0x1000000u;
          if (!m.usTimingB) *result |= GCO_RESULT_FITTED;
        }
        vGCORegsFromRomDetailedTiming(s, out, t.aucRecord);
      } else {
        vGCORegsFromRomPanelMode(s, m.aucRecord, out);
      }
      const ULONG panelRefresh = ulGCOGetRefreshRate(s->Panel.ucRefreshIndex);
      if (panelRefresh && mode->ulRefreshRate != panelRefresh)
        out->usPixelClock = USHORT(mode->ulRefreshRate * out->usPixelClock / panelRefresh);
      *flags = f;
      return TRUE;
    }
    return FALSE;
  }
  // Command-table ROM: a mode the ROM's panel table takes, in a fitted timing of the panel.
  if (!bGCOMatchRomTableMode(rom, mode)) return FALSE;
  if (!(f & 0x20000000))
    vGCORegsFromPanelTimingCentred(s, mode, out);
  else if (f & 0x1000000) {
    vGCORegsFromPanelTimingAspect(s, mode, mode, out);
    if (w == pw || h == ph) f &= ~0x20000000u;
  } else {
    vGCORegsFromPanelTiming(s, mode, out);
  }
  HalveNarrowModeLines(s, out);
  *flags = f;
  return out->usPixelClock != 0;
}

// The DFP (or component-video) timing: the display's own timing, the built-in one of the mode or of
// the native size, fitted to the transmitter, then placed in the working timing (expanded or centred).
namespace {
// Flat-panel overrides: reduced-blanking timings at 60 Hz for panel sizes whose monitor timing needs a
// faster transmitter clock (sorted by width and height).
constexpr USHORT kRbFlags = GCO_TIMING_VSYNC_NEGATIVE;
constexpr GCO_TIMING_ENTRY Rb(USHORT w, USHORT h, USHORT vt, USHORT vsw, USHORT clock) {
  return {{kRbFlags, USHORT(w + 160), w, USHORT(w + 48), 32, vt, h, USHORT(h + 3), vsw, clock, 0, 0, 0, 0, {0, 0}},
          {0, w, h, 0, 60}};
}
constexpr GCO_TIMING_ENTRY kDfpOverrides[] = {
    Rb(1280, 800, 823, 6, 7100),   Rb(1280, 1024, 1054, 7, 9100), Rb(1400, 1050, 1080, 4, 10100),
    Rb(1440, 900, 926, 6, 8875),   Rb(1600, 1200, 1235, 4, 13025), Rb(1680, 1050, 1080, 6, 11900),
    Rb(1920, 1200, 1235, 6, 15400),
};
constexpr bool SortedOverrides() {
  for (std::size_t i = 1; i < std::size(kDfpOverrides); ++i) {
    const DAL_MODE &a = kDfpOverrides[i - 1].Mode, &b = kDfpOverrides[i].Mode;
    if (a.ulWidth > b.ulWidth || (a.ulWidth == b.ulWidth && a.ulHeight >= b.ulHeight)) return false;
  }
  return true;
}
static_assert(SortedOverrides(), "the override rows are sorted and unique");

// Monitors whose 640x480 picture is shown without the overscan borders: {manufacturer, product} codes.
constexpr USHORT kNoBorderMonitors[][2] = {{0xA338, 0x6610}, {0x635A, 0x8215}, {0x635A, 0x5C0B}};

bool NoBorderMonitor(GCO_STATE* s, const GCO_DISPLAY_ENTRY* display) {
  if (display)
    for (const auto& id : kNoBorderMonitors)
      if (display->ulManufacturer == id[0] && display->ulProduct == id[1]) return true;
  ULONG v = 0;
  return bGCOReadRegistryDwordIf(s->Start.pvMiniport, "GCOOPTION_RemoveOverscanBorder", &v) && v;
}
}  // namespace

BOOL bGCOIsDigitalCrt(GCO_STATE* s, const GCO_DISPLAY_ENTRY* display) {
  if (!s || !display || !display->ulManufacturer || !display->ulProduct) return FALSE;
  const ULONG id = (display->ulManufacturer & 0xFFFF) << 16 | (display->ulProduct & 0xFFFF);
  const ULONG n = std::min<ULONG>(s->ulDigitalCrtCount, GCO_DIGITAL_CRT_PAIRS);
  for (ULONG i = 0; i < n; ++i)
    if (s->aulDigitalCrt[i] == id) return TRUE;
  return FALSE;
}

BOOL bGCORegsForFlatPanel(GCO_STATE* s, const DAL_MODE* mode, const DAL_MODE* native, PULONG flags, ULONG kind,
                          GCO_DISPLAY_ENTRY* display, GCO_CRTC_REGS* out, PULONG result) {
  ULONG f = *flags;
  const ULONG b3 = (f >> 24) & 0xFF;
  GCO_CRTC_TIMING t1{}, t2{}, work{};
  const GCO_TIMING_ENTRY* row = nullptr;
  const bool has1 = bGCOFindMode(mode, &row);
  if (has1) t1 = row->Timing;
  DAL_MODE nm{0, native->ulWidth, native->ulHeight, mode->ulBitsPerPixel, mode->ulRefreshRate};
  row = nullptr;
  const bool has2 = native->ulWidth && bGCOFindMode(&nm, &row);
  if (has2) t2 = row->Timing;
  if (GcoFeature(s, 1, 0x800) && native->ulWidth == 800 && native->ulHeight == 600) {
    f &= ~0x20000000u;
    *result |= GCO_RESULT_NO_EXPANSION;
  }
  if (display) work = display->Timing;
  if (work.usHDisplay && work.usHTotal && work.usVTotal && work.usVDisplay) {
    if ((b3 & 0x08) && work.usHDisplay == mode->ulWidth && work.usVDisplay == mode->ulHeight) {
      const ULONG measured = ULONG(ULONGLONG(work.usPixelClock) * 10000 / work.usHTotal / work.usVTotal);
      if (measured + 1 < mode->ulRefreshRate || measured > mode->ulRefreshRate + 1)
        work.usPixelClock = USHORT(ULONGLONG(work.usPixelClock) * mode->ulRefreshRate / std::max<ULONG>(measured, 1));
    } else if ((b3 & 0x08) && has2) {
      work = t2;
    }
    if (has2) {
      if (work.usFlags & 0x10) work.usFlags = USHORT((work.usFlags & ~0xCu) | (t2.usFlags & 0xC));
      if (!display || display->ulManufacturer != GCO_PREPARED_TIMING_MARK) work.usFlags |= t2.usFlags & 0x1;
    }
  } else {
    // The native size's timing when the layer prefers it (or the mode has none); a preference the table
    // cannot serve at the mode's rate leaves the mode's own timing.
    const bool preferNative = (b3 & 0x04) && (mode->ulFlags & 0x80);
    if (has2 && (preferNative || !has1)) work = t2;
    else if (has1) work = t1;
    else return FALSE;
  }
  // The display's own timing of another size gives way to the mode's; 640x480 loses its overscan
  // borders on the listed monitors.
  if ((b3 & 0x08) && has1 && (work.usHDisplay != mode->ulWidth || work.usVDisplay != mode->ulHeight)) work = t1;
  const bool dfp = kind == GDO_DISPLAY_DFP || kind == GDO_DISPLAY_DFPX;
  if (dfp && work.usHDisplay == 640 && work.usVDisplay == 480 && NoBorderMonitor(s, display))
    work.usLeftBorder = work.usRightBorder = work.usTopBorder = work.usBottomBorder = 0;
  // Fitting to the transmitter's limits (not for a monitor listed as a digital CRT). Each transmitter
  // kind has its three rules: the minimum timing (with the other two as its switches), or the blank
  // fitting and then the refresh reduction. The blank fitting gives way to a reduced-blanking row of the
  // mode that fits the clock when rule GCORULE_TMDSReducedBlankingUseCVT asks for the table (the lowest
  // such row with GCORULE_TMDSUseLowerRefreshRate); the external kind follows the same steps.
  const bool external = kind == GDO_DISPLAY_DFPX;
  const ULONG minimum = external ? GCORULE_ExtTMDSUseMinimumTiming : GCORULE_IntTMDSUseMinimumTiming;
  const ULONG blank = external ? GCORULE_ExtTMDSReduceBlankTiming : GCORULE_IntTMDSReduceBlankTiming;
  const ULONG refresh = external ? GCORULE_ExtTMDSReduceRefreshRate : GCORULE_IntTMDSReduceRefreshRate;
  const GCO_TMDS_LIMITS* lim = &s->aTmdsLimits[external ? 1 : 0];
  // The internal transmitter's second record serves 1280x1024 in coherent mode on the chips that have one
  // (feature word 2 bit 0x1000000), when the first record's clock does not fall short of the timing's.
  if (!external && work.usHDisplay == 1280 && work.usVDisplay == 1024 && s->aulCoherentMode[0] &&
      GcoFeature(s, 2, 0x1000000) && lim->usMaxClock >= work.usPixelClock)
    lim = &s->aTmdsLimits[2];
  if (bGCOIsDigitalCrt(s, display)) {
  } else if (s->ulRules1 & minimum) {
    vGCOUseMinimumTiming(&work, lim, (s->ulRules1 & blank) != 0, (s->ulRules1 & refresh) != 0);
  } else {
    if (s->ulRules1 & blank) {
      const bool table = (s->ulRules2 & GCORULE_TMDSReducedBlankingUseCVT) &&
                         bGCOFindTableTiming(mode, &work, lim->usMaxClock,
                                             (s->ulRules2 & GCORULE_TMDSUseLowerRefreshRate) != 0);
      if (!table) bGCOFitTimingToClock(&work, lim);
    }
    if (s->ulRules1 & refresh) vGCOReduceRefreshToClock(&work, lim);
  }
  const ULONG W = work.usHDisplay, H = work.usVDisplay, w = mode->ulWidth;
  if (W == w && H == mode->ulHeight) f &= ~0x20000000u;
  if (w > W || ((f & 0x20000000) && work.usPixelClock > 19000)) {
    f &= ~0x20000000u;
    *result |= GCO_RESULT_NO_EXPANSION;
  }
  // A mode wider than the panel's timing has no placement on it (the conversion only fits narrower ones):
  // the mode set fails it rather than show a cropped picture.
  if (w > W) return FALSE;
  // Overrides: a reduced-blanking row of the same size and rate with a slower clock; 1280x1024 at 75 Hz
  // above 108 MHz takes the built-in 60 Hz timing.
  if (!(s->ulFlags & 0x1)) {
    for (const GCO_TIMING_ENTRY& o : kDfpOverrides)
      if (o.Mode.ulWidth == work.usHDisplay && o.Mode.ulHeight == work.usVDisplay &&
          o.Mode.ulRefreshRate == mode->ulRefreshRate && o.Timing.usPixelClock < work.usPixelClock) {
        const USHORT keep = work.usFlags;
        work = o.Timing;
        work.usFlags = keep;
      }
    const DAL_MODE fixed{0, 1280, 1024, mode->ulBitsPerPixel, 60};
    const GCO_TIMING_ENTRY* row = nullptr;
    if (work.usHDisplay == 1280 && work.usVDisplay == 1024 && mode->ulRefreshRate == 75 && work.usPixelClock > 10800 &&
        bGCOFindMode(&fixed, &row))
      work = row->Timing;
  }
  // Conversion into the register image.
  vGCORegsFromTiming(s, &work, out);
  const bool expand = (f & 0x20000000) != 0;
  if (w < W) {
    out->usHDisplay = USHORT(w / 8 - 1);
    if (expand) {
      out->usHTotal = USHORT(((w + work.usHTotal - W) >> 3) - 1);
      out->usHSyncStart = USHORT((w + work.usHSyncStart - W) >> 3);
      out->ucHBorderLeft = out->ucHBorderRight = 0;
      out->usSrcWidth = USHORT(W);
    } else {
      const ULONG b = (W / 8 - w / 8) >> 1;
      out->usHTotal = USHORT((work.usHTotal >> 3) - 1);
      out->ucHBorderLeft = out->ucHBorderRight = UCHAR(b);
      out->usHSyncStart = USHORT((work.usHSyncStart >> 3) + w / 8 + b - W / 8);
    }
  }
  const ULONG v = GcoFeature(s, 4, 0x1000000) ? mode->ulHeight : ModeHeight(mode);
  if (v < H) {
    out->usVDisplay = USHORT(v - 1);
    if (expand) {
      out->usVTotal = USHORT(v + work.usVTotal - H - 1);
      out->usVSyncStart = USHORT(v + work.usVSyncStart - H - 1);
      out->usVBorderTop = out->usVBorderBottom = 0;
      out->usSrcHeight = USHORT(H);
    } else {
      const ULONG b = (H - v) >> 1;
      out->usVTotal = USHORT(work.usVTotal - 1);
      out->usVBorderTop = out->usVBorderBottom = USHORT(b);
      out->usVSyncStart = USHORT(work.usVSyncStart + (v - 1) + b - H);
    }
  }
  if (display) display->Timing = work;
  *flags = f;
  return TRUE;
}

BOOL bGCOComputeCenteredTiming(const DAL_MODE* mode, const DAL_MODE* refMode, const GCO_CRTC_TIMING* refTiming,
                               GCO_CRTC_TIMING* out) {
  if (!mode || !out || (!refTiming && !refMode)) return FALSE;
  GCO_CRTC_TIMING ref{};
  if (refTiming) {
    ref = *refTiming;
  } else {
    const GCO_TIMING_ENTRY* row = nullptr;
    if (!bGCOFindMode(refMode, &row)) return FALSE;
    ref = row->Timing;
  }
  if (mode->ulWidth > ref.usHDisplay || mode->ulHeight > ref.usVDisplay) return FALSE;
  *out = ref;
  if (mode->ulWidth == ref.usHDisplay && mode->ulHeight == ref.usVDisplay) return TRUE;
  const ULONG dw = ref.usHDisplay - mode->ulWidth, dh = ref.usVDisplay - mode->ulHeight;
  const ULONG side = (dw / 2) / 8, top = dh / 2;  // characters, lines
  out->usHDisplay = USHORT(mode->ulWidth);
  out->usVDisplay = USHORT(mode->ulHeight);
  out->usLeftBorder = out->usRightBorder = USHORT(side);
  out->usTopBorder = out->usBottomBorder = USHORT(top);
  // The picture starts one border later than the reference's, so the syncs, counted from the picture's
  // start, move by one border: they stay where the reference has them on the line and the frame. (Moved
  // by the whole size difference they would fall inside the far border.)
  out->usHSyncStart = USHORT(ref.usHSyncStart - 8 * side);
  out->usVSyncStart = USHORT(ref.usVSyncStart - top);
  return TRUE;
}

BOOL bGCOGetCenteredTiming(PVOID, DAL_MODE* mode, DAL_MODE* refMode, GCO_CRTC_TIMING* refTiming, GCO_CRTC_TIMING* out) {
  return bGCOComputeCenteredTiming(mode, refMode, refTiming, out);
}

BOOL bGCOGetCurrentTiming(PVOID state, ULONG c, ULONG flag, GCO_CRTC_TIMING* out) {
  auto* s = static_cast<GCO_STATE*>(state);
  if (!out || flag || !bGCOValidController(s, c)) return FALSE;
  vGCORegsToTiming(&s->aCrtcRegs[c], out);
  return TRUE;
}

// A running controller's displayed size as the registers hold it, for any object with the register
// aperture: width and height with both borders, and the interlace flag with a refresh of 30, else 60.
// Kept for the component-video object's carrier of a tall mode; that object takes the carrier from the
// mode the layer sets, which carries the interlace flag of the object's own mode list.
void vGCOReadCrtcTiming(PVOID registers, ULONG c, DAL_MODE* out) {
  if (!registers || !out || c > 1) return;
  const ULONG o = c ? 64 : 0;
  const ULONG h = ulGCOReadRegister(registers, 128 + o), v = ulGCOReadRegister(registers, 130 + o);
  const ULONG bh = ulGCOReadRegister(registers, 141 + o), bv = ulGCOReadRegister(registers, 142 + o);
  out->ulWidth = (((h >> 16) & 0x1FF) + ((bh >> 16) & 0xFF) + (bh & 0xFF)) * 8 + 8;
  out->ulHeight = ((v >> 16) & 0xFFF) + (bv >> 16) + (bv & 0xFFFF) + 1;
  const bool interlaced = ulGCOReadRegister(registers, c ? 254 : 20) & 0x2;
  out->ulFlags = interlaced ? out->ulFlags | GCO_TIMING_INTERLACED : out->ulFlags & ~ULONG(GCO_TIMING_INTERLACED);
  out->ulRefreshRate = interlaced ? 30 : 60;
}

// ---- register steps ----

ULONG ulGCOPixelFormatCode(GCO_STATE* s, ULONG c, ULONG bpp) {
  const ULONG word = bGCOValidController(s, c) ? s->aulPixelFormat[c] : 0;
  switch (bpp) {
    case 4: return 1;
    case 8: return 2;
    case 15: return 3;
    case 16: return (word & 0x200) ? 4 : (word & 0x800) ? 7 : 3;
    case 24: return 5;
    case 32: return 6;
    default: return 0;
  }
}

void vGCOWriteCrtcTiming(GCO_STATE* s, ULONG c, const DAL_MODE*, const GCO_CRTC_REGS* r) {
  const ULONG o = c ? 64 : 0;
  vGCOWrite(s, 128 + o, ULONG(r->usHDisplay) << 16 | r->usHTotal);
  const ULONG hs = ULONG(r->usHSyncStart) * 8 + r->ucHSyncStartPixel;
  vGCOWrite(s, 129 + o, ULONG(r->ucHSyncWidth) << 16 | ((r->usFlags & 0x4) ? 0x800000 : 0) | hs);
  vGCOWrite(s, 130 + o, ULONG(r->usVDisplay) << 16 | r->usVTotal);
  vGCOWrite(s, 131 + o, ULONG(r->ucVSyncWidth) << 16 | ((r->usFlags & 0x8) ? 0x800000 : 0) | r->usVSyncStart);
  vGCOWrite(s, 140 + o, ULONG(r->aucExtra[2]) << 16 | ULONG(r->aucExtra[1]) << 8 | r->aucExtra[0]);
  vGCOWrite(s, 141 + o, ULONG(r->ucHBorderLeft) << 16 | r->ucHBorderRight);
  vGCOWrite(s, 142 + o, ULONG(r->usVBorderTop) << 16 | r->usVBorderBottom);
  auto& sh = s->aShadow[c];
  sh.usHTotal = USHORT(r->usHTotal & 0x3FF);
  sh.usHSync = sh.usHSync2 = USHORT(hs & 0x1FFF);
  sh.usHSyncWidth = r->ucHSyncWidth;
  sh.usVTotal = USHORT(r->usVTotal & 0xFFF);
  sh.usVSync = sh.usVSync2 = USHORT(r->usVSyncStart & 0xFFF);
  sh.usVSyncWidth = USHORT(r->ucVSyncWidth & 0x1F);
  sh.ausCleared[0] = sh.ausCleared[1] = 0;
}

void vGCOWriteFlatPanelTiming(GCO_STATE* s, ULONG c, const DAL_MODE*, ULONG kind, const GCO_CRTC_REGS* r) {
  const bool gate = (s->Panel.ucPanelFlags & 0x40) != 0;
  if (gate) ulGCOSetRegisterBits(s, 20, 0x2000000, FALSE);
  if (c == 0) {
    const ULONG h = kind == GDO_DISPLAY_DFPX ? 128 : 148, v = kind == GDO_DISPLAY_DFPX ? 130 : 149;
    vGCOWrite(s, h, ULONG(r->usHDisplay) << 16 | r->usHTotal);
    vGCOWrite(s, v, ULONG(r->usVDisplay) << 16 | r->usVTotal);
  }
  const ULONG o = c ? 64 : 0;
  vGCOWrite(s, 177 + o, r->ucHSyncStartPixel | ULONG(r->usHSyncStart) << 3 | ULONG(r->ucHSyncWidth) << 16 |
                            ((r->usFlags & 0x4) ? 0x800000 : 0));
  vGCOWrite(s, 178 + o, ULONG(r->ucVSyncWidth) << 16 | r->usVSyncStart | ((r->usFlags & 0x8) ? 0x800000 : 0));
  if (c == 0) {
    if (kind == GDO_DISPLAY_DFPX) {
      ulGCOSetRegisterBits(s, 161, 0x1240000, FALSE);
      ulGCOSetRegisterBits(s, 161, 0x3C000, TRUE);
    } else {
      ulGCOSetRegisterBits(s, 161, 0x1040000, TRUE);
      ulGCOSetRegisterBits(s, 161, 0x30000, FALSE);
      ulGCOSetRegisterBits(s, 161, 0x200000, TRUE);
    }
  }
  if (gate) ulGCOSetRegisterBits(s, 20, 0x2000000, TRUE);
}

ULONG ulGCOGetHtotalPixelDelay(GCO_STATE* s, ULONG c, PULONG out) {
  const ULONG v = ulGCOReadPllRegister(s, c ? 46 : 9);
  if (out) *out = v & 0xF;
  return (v >> 24) & 1;
}

void vGCOSetFlatPanelSyncPixel(GCO_STATE* s, ULONG c, ULONG, const GCO_CRTC_TIMING* t) {
  ULONG delay = 0;
  if (!ulGCOGetHtotalPixelDelay(s, c, &delay)) delay = 0;
  const ULONG value = (s->ulRules2 & DFPUSEPIXSLIP) && t ? (t->usHSyncStart - delay) & 7 : 0;
  vGCOField(s, c ? 241 : 177, 0x7, value);
}

ULONG ulGCOSetHtotalRemainder(GCO_STATE* s, ULONG c, ULONG types, const GCO_CRTC_TIMING* t) {
  if (!t) return 0;
  ULONG value = (ULONG(t->usHSyncStart) - t->usHDisplay < 2) ? 0x1000000 : 0;
  const bool cv = (types & GDO_DISPLAY_CV) && GcoFeature(s, 3, 0x400);
  const bool dfp = (types & 0x28) && (s->ulRules2 & DFPUSEPIXSLIP);
  if (cv || dfp) {
    value |= t->usHTotal & 7;
    if ((t->usHTotal & 7) && ((cv && (s->ulRules2 & CVUSEHTOTALCNTLEDGE)) || dfp))
      value = (value & ~0x1000000u) | (((t->usHSyncWidth & 7) == 0) ? 0x1000000 : 0);
  }
  vGCOWritePllRegister(s, c ? 46 : 9, value, 0xFEFFFFF0);
  return value;
}

void vGCOSetComponentVideoSyncPixel(GCO_STATE* s, ULONG c, const GCO_CRTC_TIMING* t, ULONG types) {
  if (!(types & GDO_DISPLAY_CV) || !GcoFeature(s, 3, 0x400)) return;
  ULONG d = 0, e = 0;
  if (s->ulRules2 & CVUSEHTOTALCNTLEDGE) {
    ULONG low = 0;
    (ulGCOGetHtotalPixelDelay(s, c, &low) ? d : e) = low;
  }
  vGCOField(s, 880, 0x70000, t ? ((t->usHSyncWidth - e) & 7) << 16 : 0);
  vGCOField(s, c ? 193 : 129, 0x7, t ? (t->usHSyncStart - d) & 7 : 0);
}

namespace {
void Settle(GCO_STATE* s, ULONG refresh) {
  const ULONG frame = refresh ? 1000 / refresh : 0;
  vGCOStall100(s, (refresh <= 1 || frame > 48) ? 2000 : 10 * (4 * frame + 4));
}
}  // namespace

void vGCOProgramPanelScaler(GCO_STATE* s, BOOL enable, const GCO_CRTC_REGS* r, ULONG panelWidth) {
  const bool wide = panelWidth == 1400;
  const ULONG refresh = s->aCurrentMode[0].ulRefreshRate;
  const bool ruleFeature = (s->ulRules1 & GCORULE_ENABLERMXFILTER) && GcoFeature(s, 1, 0x20000000);
  if (enable && r) {
    if (r->usHRatio) {
      ULONG v = (ulGCORead(s, 163) & 0xF1FF0000) | r->usHRatio | 0x6000000;
      if (GcoFeature(s, 4, 0x100)) v |= ((panelWidth / 8 - 1) << 16) | 0x88000000;
      vGCOWrite(s, 163, v);
      if (ruleFeature || GcoFeature(s, 4, 0x100)) ulGCOSetRegisterBits(s, 159, 0x8000000, TRUE);
      if (GcoFeature(s, 4, 0x100)) vGCOStallMicroseconds(1), ulGCOSetRegisterBits(s, 159, 0x10, TRUE);
    }
    if (r->usSrcWidth) {
      ULONG v = (ulGCORead(s, 163) & 0xFE00FFFF) | ULONG(r->usSrcWidth / 8 - 1) << 16 | 0x8E000000;
      if (GcoFeature(s, 1, 0x200000)) {
        v = (v & 0xFFFF0000) | ((((ULONG(r->usHDisplay) + 1) << 15) + r->usSrcWidth - 1) / r->usSrcWidth & 0xFFFF);
        ulGCOSetRegisterBits(s, 159, 0x10, TRUE);
      }
      vGCOWrite(s, 163, v);
      if (GcoFeature(s, 4, 0x4)) ulGCOSetRegisterBits(s, 159, 0x10, TRUE);
      if (GcoFeature(s, 4, 0x8)) ulGCOSetRegisterBits(s, 879, 0xFFF, FALSE);
    }
    if (r->usVRatio) {
      ULONG v = (ulGCORead(s, 164) & 0xF1FFF000) | (r->usVRatio + 0x6000000);
      if (GcoFeature(s, 4, 0x400)) v |= ((ULONG(s->Panel.usHeight) - 1) << 12) | (wide ? 0 : 0x8000000) | 0x80000000;
      vGCOWrite(s, 164, v);
      if (ruleFeature) ulGCOSetRegisterBits(s, 159, 0x80000000, TRUE);
      if (GcoFeature(s, 4, 0x400) && !wide) ulGCOSetRegisterBits(s, 159, 0x80000020, TRUE), Settle(s, refresh);
    }
    if (r->usSrcHeight) {
      ULONG v = (ulGCORead(s, 164) & 0xFF000FFF) | ULONG(r->usSrcHeight - 1) << 12 | 0xA000000 | 0x80000000;
      v = GcoFeature(s, 4, 0x20) ? v & ~0x4000000u : v | 0x4000000;
      if (GcoFeature(s, 1, 0x200000)) {
        v = (v & ~0xFFFu) | ((((ULONG(r->usVDisplay) + 1) << 12) + r->usSrcHeight - 1) / r->usSrcHeight & 0xFFF);
        ulGCOSetRegisterBits(s, 159, 0x20, TRUE);
        vGCOWrite(s, 164, v);
        Settle(s, refresh);
      } else {
        vGCOWrite(s, 164, v);
      }
      if (GcoFeature(s, 4, 0x8)) ulGCOSetRegisterBits(s, 879, 0xFFF0000, FALSE);
    }
  } else {
    const ULONG old159 = ulGCORead(s, 159);
    ULONG v = old159 & ~0x30u;
    if (ruleFeature) v &= ~0x88000000u;
    if (GcoFeature(s, 4, 0x100)) v &= ~0x8000000u;
    if (GcoFeature(s, 4, 0x400) && !wide) v &= ~0x80000000u;
    if (v != old159) vGCOWrite(s, 159, v), Settle(s, refresh);
    const ULONG k163 = GcoFeature(s, 4, 0x100) ? 0x71FF0000 : 0xF1FF0000, k164 = GcoFeature(s, 4, 0x400) ? 0x71FFF000 : 0xF1FFF000;
    const ULONG r163 = ulGCORead(s, 163), r164 = ulGCORead(s, 164);
    if ((r163 & k163) != r163) vGCOWrite(s, 163, r163 & k163);
    if ((r164 & k164) != r164) vGCOWrite(s, 164, r164 & k164);
  }
  if (GcoFeature(s, 4, 0x10000)) ulGCOSetRegisterBits(s, 879, 0x2000, FALSE);
}

ULONG ulGCOResetDisplayControl(GCO_STATE* s) {
  ulGCOSetRegisterBits(s, 161, 0x4800000, FALSE);
  ulGCOSetRegisterBits(s, 159, 0xF, FALSE);
  return ulGCOSetRegisterBits(s, 22, 0xFF008000, FALSE);
}

// The flat-panel library: digital panels on the chip's internal TMDS transmitter (DFP) and on its
// external flat-panel port (DFPx) of register-programmed chips. It switches the transmitter and the port,
// blanks, arms hot-plug sense, keeps the panel's maximum TMDS clock and checks modes against it, and
// lets the layer drive the panel's DDC wires to read its identification.
#include <cstring>

#include "gdo/gdo.h"

const GXO_HOOK_ROW DFP_HOOK_TABLE[DFP_HOOK_ROWS] = {
    {"DFPHOOK_BLANK", DFPHOOK_Blank, 1},
    {"DFPHOOK_DDC_I2C_PreDDCQuery", DFPHOOK_PreDdc, 1},
    {"DFPHOOK_DDC_I2C_ReadLine", DFPHOOK_ReadLine, 1},
    {"DFPHOOK_DDC_I2C_WriteLine", DFPHOOK_WriteLine, 1},
    {"DFPHOOK_DDC_I2C_PostDDCQuery", DFPHOOK_PostDdc, 1},
    {"DFPHOOK_InitializeDevice", DFPHOOK_InitializeDevice, 1},
    {"DFPHOOK_DeviceHotPluggable", DFPHOOK_HotPluggable, 1},
    {"DFPHOOK_EnableSibling", DFPHOOK_EnableSibling, 1},
    {"DFPHOOK_SetDisplayConnector", DFPHOOK_SetDisplayConnector, 1},
    {"DFPHOOK_FrameModulation", DFPHOOK_FrameModulation, 1},
    {"DFPHOOK_IsModeSupportedEx", DFPHOOK_IsModeSupportedEx, 1},
};

const GXO_HOOK_ROW DFP_RULE_TABLE[DFP_RULE_ROWS] = {
    {"DFPRULE_UseEmulatedEdid", DFPRULE_EMULATED_EDID, 0},
    {"DFPRULE_HotplugSupported", DFPRULE_HOTPLUG, 1},
    {"DFPRULE_ResyncCRTCs", DFPRULE_RESYNC, 0},
    {"DFPRULE_DisableDataSynchronizer", DFPRULE_NO_SYNCHRONIZER, 0},
    {"Q9GxO_UseI2cLayer", DFPRULE_I2C_LAYER, 0},
    {"DFPRULE_UsexEmulatedEdid", DFPRULE_X_EMULATED_EDID, 0},
    {"Q9GxO_UseVeldFuncTables", 0x40, 0},
};

namespace {

DFP_STATE* DfpState(PVOID state) { return static_cast<DFP_STATE*>(state); }
PVOID Regs(const DFP_STATE* s) { return GcoRegisters(&s->Start); }
ULONG Rd(const DFP_STATE* s, ULONG i) { return ulGCOReadRegister(Regs(s), i); }
void Wr(const DFP_STATE* s, ULONG i, ULONG v) { vGCOWriteRegister(Regs(s), i, v); }
bool External(const DFP_STATE* s) { return s->ulDisplayType == GDO_DISPLAY_DFPX; }
ULONG Control(const DFP_STATE* s) { return External(s) ? 162 : 161; }
void Ms(ULONG ms) { vGCOStallMicroseconds(1000 * ms); }

void vDFPResyncCrtcs(DFP_STATE* s) {
  const ULONG a = Rd(s, 20), b = Rd(s, 254);
  Wr(s, 20, a & ~0x2000000u), Wr(s, 254, b & ~0x2000000u);
  Wr(s, 20, a), Wr(s, 254, b);
}

void PulseTransmitter(DFP_STATE* s) {
  Wr(s, 169, Rd(s, 169) | 0x80000000u);
  Wr(s, 169, Rd(s, 169) & ~0x80000000u);
}

void vDFPSetupTransmitter(DFP_STATE* s) {
  const ULONG r170 = Rd(s, 170);
  Wr(s, 170, (s->ulRules & DFPRULE_NO_SYNCHRONIZER) ? (r170 | 0x1FF00000u) : ((r170 & 0xFFBFFFFFu) | 0x1FB00000u));
  Ms(1);
  PulseTransmitter(s);
}

// Source bits of a port control word for a controller.
ULONG Source(const DFP_STATE* s, ULONG v, ULONG controller, bool external) {
  if (controller == 1) {
    if (GcoFeature(s, 1, 0x10000)) return (v & ~(external ? 0x802u : 0x800u)) | 0x400u;
    return v | (external ? 0x2000u : 0x2001u);
  }
  if (!GcoFeature(s, 1, 0x10000)) return v & ~0x2000u;
  return (v & 0x800) ? v : (v & ~0xC00u);
}

// ---- the panel's power sequences from the ROM ----

constexpr ULONG kRomRegTable = 2;      // first byte of a sequence that is a register table
constexpr ULONG kGpioRecordBytes = 31;  // kind, then three steps {mask, value, delay}
constexpr ULONG kGpioPrepare = 102, kGpioOut = 103, kGpioEnable = 104;

struct GpioStep {
  ULONG mask, value, delayMs;
};
struct GpioSequence {
  GpioStep step[3];
  ULONG Common() const { return step[0].mask & step[1].mask & step[2].mask; }
};

ULONG Le32(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8 | ULONG(p[2]) << 16 | ULONG(p[3]) << 24; }
ULONG Le16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }

bool IsRegTable(const DFP_STATE* s, ULONG offset) {
  UCHAR kind = 0;
  return offset && bGCOReadRom(GcoRom(&s->Start), offset, &kind, 1) && kind == kRomRegTable;
}
// A GPIO record that lies wholly within the image.
bool ReadGpioSequence(const DFP_STATE* s, ULONG offset, GpioSequence* out) {
  UCHAR r[kGpioRecordBytes];
  if (!offset || !bGCOReadRom(GcoRom(&s->Start), offset, r, sizeof r)) return false;
  for (ULONG i = 0; i < 3; ++i) out->step[i] = {Le32(r + 1 + 10 * i), Le32(r + 5 + 10 * i), Le16(r + 9 + 10 * i)};
  return true;
}
void PrepareGpio(DFP_STATE* s, const GpioSequence& q) { Wr(s, kGpioPrepare, Rd(s, kGpioPrepare) | ~q.Common()); }
void FinishGpio(DFP_STATE* s, const GpioSequence& q) { Wr(s, kGpioPrepare, Rd(s, kGpioPrepare) & q.Common()); }
void GpioWrite(DFP_STATE* s, const GpioStep& st) {
  Wr(s, kGpioOut, (Rd(s, kGpioOut) & st.mask) | st.value);
  Wr(s, kGpioEnable, Rd(s, kGpioEnable) | ~st.mask);
}

// One I2C byte through the layer: entry byte 0 the line, 2 the device address, 3 the register, 4 the data
// (the request's addressing fields in their order). The flags word is the one every object's I2C write
// carries; the layer does not read it.
constexpr ULONG kI2cWriteFlags = 296;
void RomI2cByte(DFP_STATE* s, const UCHAR* e) {
  if (!s->pfnService) return;
  DAL_SERVICE_REQUEST r{};
  r.ulSize = DAL_SERVICE_REQUEST_SIZE;
  r.ulType = DAL_SERVICE_I2C;
  r.ulSubType = DAL_SERVICE_I2C_TRANSACTION;
  r.ulFlags = kI2cWriteFlags;
  r.ulLine = e[0];
  r.ulAddress = e[2];
  r.ulFirstByte = e[3];
  r.ulWriteCount = 1;
  r.aucData[0] = e[4];
  s->pfnService(s->pvOwner, &r);
}

// A ROM register table: a 4-byte head whose fourth byte counts the entries. An entry that does not lie
// within the image ends the table, as does one of an unknown kind.
void vDFPRunRomRegTable(DFP_STATE* s, ULONG offset) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  UCHAR head[4];
  if (!bGCOReadRom(rom, offset, head, sizeof head)) return;
  ULONG at = offset + 4;
  for (ULONG n = 0; n < head[3]; ++n) {
    UCHAR e[10];
    if (!bGCOReadRom(rom, at, e, 2)) return;
    const ULONG w = Le16(e), kind = w >> 13;
    const ULONG length = w < 0x2000 ? 6 : kind == 2 ? 10 : kind == 3 ? 4 : kind == 6 ? 5 : 0;
    if (!length || !bGCOReadRom(rom, at, e, length)) return;
    if (w < 0x2000) {
      Wr(s, w, Le32(e + 2));
    } else if (kind == 2) {
      const ULONG index = w & 0x1FFF;
      Wr(s, index, (Rd(s, index) & Le32(e + 2)) | Le32(e + 6));
    } else if (kind == 3) {
      Ms(Le16(e + 2));
    } else {
      RomI2cByte(s, e);
    }
    at += length;
  }
}

// The first part of a power sequence: a register table runs alone (true: the operation is done);
// a GPIO record prepares register 102 and runs its first steps.
bool SequenceOnFirst(DFP_STATE* s, GpioSequence* q, bool* gpio) {
  *gpio = false;
  if (!s->ulOnSequence) return false;
  if (IsRegTable(s, s->ulOnSequence)) {
    vDFPRunRomRegTable(s, s->ulOnSequence);
    return true;
  }
  if (!ReadGpioSequence(s, s->ulOnSequence, q)) return false;
  *gpio = true;
  PrepareGpio(s, *q);
  for (ULONG i = 0; i < 2; ++i) GpioWrite(s, q->step[i]), Ms(q->step[i].delayMs);
  return false;
}
void SequenceOnLast(DFP_STATE* s, const GpioSequence& q) {
  Ms(q.step[2].delayMs);
  GpioWrite(s, q.step[2]);
  FinishGpio(s, q);
}
bool SequenceOffFirst(DFP_STATE* s, GpioSequence* q, bool* gpio) {
  *gpio = false;
  if (!s->ulOffSequence) return false;
  if (IsRegTable(s, s->ulOffSequence)) {
    vDFPRunRomRegTable(s, s->ulOffSequence);
    return true;
  }
  if (!ReadGpioSequence(s, s->ulOffSequence, q)) return false;
  *gpio = true;
  PrepareGpio(s, *q);
  GpioWrite(s, q->step[0]);
  Ms(q->step[0].delayMs);
  return false;
}
void SequenceOffLast(DFP_STATE* s, const GpioSequence& q) {
  Ms(25);
  GpioWrite(s, q.step[1]);
  Ms(q.step[1].delayMs);
  GpioWrite(s, q.step[2]);
  FinishGpio(s, q);
  Ms(q.step[2].delayMs);
}

// The ROM's panel record (legacy ROMs): the clock information table (header +66) of revision 6 or above
// names at its +23 a 6-byte record whose second and third words are the on and off sequences.
BOOL bDFPReadRomPanelRecord(DFP_STATE* s) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  const ULONG table = ulGCOLegacyHeaderWord(rom, 66);
  UCHAR t[25];
  if (!table || !bGCOReadRom(rom, table, t, sizeof t) || t[0] <= 5) return FALSE;
  UCHAR r[6];
  const ULONG record = Le16(t + 23);
  if (!record || !bGCOReadRom(rom, record, r, sizeof r)) return FALSE;
  s->ulOnSequence = Le16(r + 2);
  s->ulOffSequence = Le16(r + 4);
  // A sequence that does not lie within the image is absent.
  UCHAR probe[kGpioRecordBytes];
  for (ULONG* q : {&s->ulOnSequence, &s->ulOffSequence})
    if (*q && !IsRegTable(s, *q) && !bGCOReadRom(rom, *q, probe, sizeof probe)) *q = 0;
  if (ulGCOLegacyHeaderWord(rom, 76)) s->ulFlags |= DFP_FLAG_ROM_PANEL;
  return TRUE;
}

void OnProgram(DFP_STATE* s, ULONG controller);

// Keeps the miniport's display-active flag of the type in step with the panel (family 5). It follows the
// panel whichever path switched it (a ROM register table, the registers, or a panel found already on), so
// an object built later reads the panel's true state.
void ActiveFlag(DFP_STATE* s, BOOL on) {
  if (s->ulFlags & DFP_FLAG_ACTIVE_FLAG) vGCOSetDisplayActiveFlag(reinterpret_cast<GCO_STATE*>(s), s->ulDisplayType, on);
}

ULONG On(DFP_STATE* s, ULONG controller) {
  ActiveFlag(s, TRUE);
  if (!External(s)) {
    const ULONG old161 = Rd(s, 161);
    if ((old161 & 0x4) && !(Rd(s, 169) & 0x2)) {
      if (GcoFeature(s, 2, 0x20000)) {
        vDFPSetupTransmitter(s);
      } else if (GcoFeature(s, 2, 0x2000)) {
        const ULONG r170 = Rd(s, 170);
        Wr(s, 170, (s->ulRules & DFPRULE_NO_SYNCHRONIZER) ? (r170 & ~0x400000u) : (r170 | 0x400000u));
        PulseTransmitter(s);
      }
      return 1;
    }
  }
  GpioSequence seq{};
  bool gpio = false;
  if (SequenceOnFirst(s, &seq, &gpio)) return 1;
  OnProgram(s, controller);
  if (gpio) SequenceOnLast(s, seq);
  return 1;
}

void OnProgram(DFP_STATE* s, ULONG controller) {
  if (!External(s)) {
    const ULONG old161 = Rd(s, 161);
    ULONG v = (old161 & ~0x2u) | 0x4u;
    v = ((s->ulRules & DFPRULE_HOTPLUG) && (old161 & 0x100)) ? (v | 0x1000u) : (v & ~0x1000u);
    if (GcoFeature(s, 1, 0x10)) {
      v |= 0x1;
      if (!GcoFeature(s, 1, 0x80000)) v = Source(s, v, controller, false);
    }
    Wr(s, 161, v);
    Wr(s, 857, Rd(s, 857) & ~0x400u);
    if (GcoFeature(s, 1, 0x10)) {
      ULONG r169 = Rd(s, 169) | 0x2;
      r169 = GcoFeature(s, 1, 0x10000) ? (r169 & ~0x1u) : (r169 | 0x1u);
      Wr(s, 169, r169);
      if (s->ulRules & DFPRULE_RESYNC) vDFPResyncCrtcs(s);
    } else {
      Wr(s, 169, Rd(s, 169) & ~0x1u);
    }
    const ULONG r169 = Rd(s, 169);
    Wr(s, 169, GcoFeature(s, 2, 0x4) ? ((r169 & 0xDFFFFF71u) | 0x40u) : (r169 & ~0x2u));
    if (GcoFeature(s, 2, 0x20000)) {
      vDFPSetupTransmitter(s);
    } else if (GcoFeature(s, 2, 0x2000)) {
      ULONG r170 = (Rd(s, 170) & 0xF9FFFFFFu) | 0x1700000u;
      if (s->ulRules & DFPRULE_NO_SYNCHRONIZER) r170 &= ~0x400000u;
      Wr(s, 170, r170);
      Wr(s, 169, Rd(s, 169) & 0x7FFFFFFFu);
      Ms(1);
      r170 = Rd(s, 170) | 0x800000u;
      if (GcoFeature(s, 2, 0x10000)) r170 ^= 0x400000u;
      Wr(s, 170, r170);
      PulseTransmitter(s);
    }
    return;
  }
  Wr(s, 107, 0), Wr(s, 108, 0), Wr(s, 106, 0);
  ULONG v = Source(s, (Rd(s, 162) & ~0x2u) | 0xA000004u, controller, true);
  if (GcoFeature(s, 2, 0x80)) v |= 0x2000000u | (s->ulExternalPort ? 0x400000u : 0u);
  Wr(s, 162, v);
  if (s->ulRules & DFPRULE_RESYNC) vDFPResyncCrtcs(s);
}

void OffProgram(DFP_STATE* s);

ULONG Off(DFP_STATE* s) {
  GpioSequence seq{};
  bool gpio = false;
  // The ROM's sequences power one panel, and both flat-panel objects of a chip read them: only the object
  // whose port is lit runs the off sequence, so switching off the unused port leaves the lit panel alone.
  const bool portLit = (Rd(s, External(s) ? 162 : 161) & 0x4) != 0;
  ActiveFlag(s, FALSE);
  if (portLit && SequenceOffFirst(s, &seq, &gpio)) return 1;
  OffProgram(s);
  if (gpio) SequenceOffLast(s, seq);
  return 1;
}

void OffProgram(DFP_STATE* s) {
  if (!External(s)) {
    ULONG v = Rd(s, 161);
    if (GcoFeature(s, 1, 0x10)) {
      v = (v & ~0x7u) | 0x2u;
      if (!GcoFeature(s, 1, 0x80000)) v &= GcoFeature(s, 1, 0x10000) ? ~0xC05u : ~0x2005u;
    } else {
      v = (v & ~0x4u) | 0x2u;
    }
    Wr(s, 161, v);
    ULONG r169 = Rd(s, 169) | 0x2;
    r169 = (!GcoFeature(s, 1, 0x10) || GcoFeature(s, 1, 0x10000)) ? (r169 | 0x1u) : (r169 & ~0x1u);
    if (!GcoFeature(s, 2, 0x4)) r169 &= ~0x2u;
    Wr(s, 169, r169);
    if (GcoFeature(s, 2, 0x20000))
      Wr(s, 170, (Rd(s, 170) & 0xE3CFFFFFu) | 0x400000u);
    else if (GcoFeature(s, 2, 0x2000))
      Wr(s, 170, Rd(s, 170) & 0xFF0FFFFFu);
    return;
  }
  ULONG v = (Rd(s, 162) & ~0x4u) | 0x2u;
  v &= GcoFeature(s, 1, 0x10000) ? ~0xC04u : ~0x2004u;
  if (GcoFeature(s, 2, 0x80)) v &= s->ulExternalPort ? 0xFDBFFFFFu : 0xFDFFFFFFu;
  Wr(s, 162, v);
}

// Both answer 1 once the panel was switched, 0 for a controller the chip does not have.
ULONG ulDFPEnableOutput(PVOID state, ULONG controller) {
  DFP_STATE* s = DfpState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  return On(s, controller);
}
ULONG ulDFPDisableOutput(PVOID state, ULONG controller) {
  DFP_STATE* s = DfpState(state);
  return s && controller <= 1 ? Off(s) : 0;
}

// The external port of chips whose ROM switches it (output control table 26) and sets its encoder up
// (table 8). A failed table run is not reported.
constexpr ULONG kTableOutput = 26, kTableEncoder = 8;
constexpr ULONG kRomTmdsTable = 52;  // the legacy header's TMDS table
constexpr ULONG kRevisionOutput = 5, kRevisionEncoder = 15;  // revision bytes of those tables
void RunTable(const DFP_STATE* s, const void* block, ULONG length, ULONG table) {
  UCHAR area[256] = {};
  std::memcpy(area, block, length);
  (void)ulMPExecuteRomTable(s->Start.pvMiniport, area, table);
}
ULONG ulDFPEnableOutputA(PVOID state, ULONG controller) {
  DFP_STATE* s = DfpState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  ULONG v = Rd(s, 162);
  if (controller == 1)
    v = GcoFeature(s, 1, 0x10000) ? ((v & ~0xC00u) | 0x400u) : (v | 0x2000u);
  else if (!GcoFeature(s, 1, 0x10000))
    v &= ~0x2000u;
  else if (!(v & 0x800))
    v &= ~0xC00u;
  Wr(s, 162, v);
  const UCHAR on[4] = {1, 7, 0, 0};
  RunTable(s, on, sizeof on, kTableOutput);
  if (s->ulRules & DFPRULE_RESYNC) vDFPResyncCrtcs(s);
  return 1;
}
ULONG ulDFPDisableOutputA(PVOID state, ULONG controller) {
  DFP_STATE* s = DfpState(state);
  const UCHAR off[4] = {0, 7, 0, 0};
  if (!s || controller > 1) return 0;
  RunTable(s, off, sizeof off, kTableOutput);
  return 1;
}

void vDFPBlank(PVOID state, ULONG, ULONG blank) {
  DFP_STATE* s = DfpState(state);
  if (!s) return;
  const ULONG r = Control(s), v = Rd(s, r);
  Wr(s, r, blank == 1 ? (v | 0x2u) : (v & ~0x2u));
}

bool ClockFits(const DFP_STATE* s, ULONG clock) {
  if (!(s->ulFlags & DFP_FLAG_MAX_CLOCK) || !s->ulMaxClock) return true;  // a limit of 0 is no limit known
  const ULONG limit = (s->ulFlags & DFP_FLAG_DUAL_LINK) ? 2 * s->ulMaxClock : s->ulMaxClock;
  return clock <= limit;
}

// The mode's row in the built-in mode table: the controller object's one search of that table by width,
// height and refresh.
BOOL bDFPIsModeSupported(PVOID state, DAL_MODE* mode, ULONG) {
  DFP_STATE* s = DfpState(state);
  if (!s || !mode) return FALSE;
  const GCO_TIMING_ENTRY* row = nullptr;
  if (!bGCOFindMode(mode, &row) || !row) return TRUE;
  return ClockFits(s, row->Timing.usPixelClock) ? TRUE : FALSE;
}

// A 480-line interlaced mode (the layer's mode flag 0x1) needs an interlaced timing of its own width.
constexpr ULONG kModeInterlaced = 0x1;
BOOL bDFPIsModeSupportedEx(PVOID state, DAL_MODE* mode, GCO_CRTC_TIMING* timing, ULONG) {
  DFP_STATE* s = DfpState(state);
  if (!s || !mode) return FALSE;
  if (!timing) return TRUE;
  if (!ClockFits(s, timing->usPixelClock)) return FALSE;
  if (mode->ulHeight == 480 && (mode->ulFlags & kModeInterlaced))
    return timing->usHDisplay == mode->ulWidth && (timing->usFlags & GCO_TIMING_INTERLACED) ? TRUE : FALSE;
  return TRUE;
}

void DfpPutWord(UCHAR* at, ULONG v) { std::memcpy(at, &v, sizeof v); }

// The panel's identification block the legacy ROM carries (header +76), 256 bytes into `data`; a
// command-table ROM carries none.
constexpr ULONG kEdidData = 12, kEdidBytes = 256;
BOOL bDFPReadRomEdid(const DFP_STATE* s, UCHAR* data) {
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) return FALSE;
  const ULONG at = ulGCOLegacyHeaderWord(rom, 76);
  return at && bGCOReadRom(rom, at, data, kEdidBytes) ? TRUE : FALSE;
}

BOOL ulDFPReadDdcBlock(PVOID state, DAL_EDID* block) {
  DFP_STATE* s = DfpState(state);
  if (!s || !block) return FALSE;
  if (s->ulFlags & DFP_FLAG_ROM_PANEL) {
    // The ROM's identification block: classified by its header, returned whole.
    auto* r = reinterpret_cast<UCHAR*>(block);
    static constexpr UCHAR kHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    DfpPutWord(r, 0), DfpPutWord(r + 4, 0);
    if (!bDFPReadRomEdid(s, r + kEdidData)) return FALSE;
    const UCHAR* d = r + kEdidData;
    if (std::memcmp(d, kHeader, sizeof kHeader) == 0)
      DfpPutWord(r, 128), DfpPutWord(r + 4, ULONG(d[18]) << 8 | d[19]);
    else if (d[0] == 0x20)
      DfpPutWord(r, 256), DfpPutWord(r + 4, 0x200);
    return TRUE;
  }
  return ulDFPReadEmulatedEdid(s->Start.pvMiniport, External(s) ? "DFPxOption_EmulatedEdid" : "DFPOption_EmulatedEdid",
                               block);
}

// A connector entry of the internal (bit 4 clear) or external panel, kind 3 or 4.
BOOL DfpConnectorEntry(USHORT entry, ULONG external) {
  const ULONG kind = entry >> 12;
  return ((entry >> 4) & 0x1) == external && (kind == 3 || kind == 4) ? TRUE : FALSE;
}

// Both wires released; the outputs stay 0 so that an enabled wire is driven low. A panel whose line has
// no wires answers FALSE: there is no query to make.
BOOL vDFPBeginDdcQuery(PVOID state) {
  DFP_STATE* s = DfpState(state);
  if (!s || !s->ulDdcRegister) return FALSE;
  vGDOReleaseDdcWires(&s->Start, s->ulDdcRegister);
  return TRUE;
}

ULONG ulDFPReadLine(PVOID state, ULONG line) {
  DFP_STATE* s = DfpState(state);
  return s ? ulGDOReadDdcWire(&s->Start, s->ulDdcRegister, line) : 0;
}

// Level 0 drives the wire low; any other level releases it.
void vDFPWriteLine(PVOID state, ULONG level, ULONG line) {
  if (DFP_STATE* s = DfpState(state)) vGDOWriteDdcWire(&s->Start, s->ulDdcRegister, level, line);
}

// After a successful read the hot-plug sense is armed again as the rule says.
void vDFPEndDdcQuery(PVOID state, BOOL value) {
  DFP_STATE* s = DfpState(state);
  if (!s || value != 1) return;
  const ULONG v = Rd(s, 161);
  Wr(s, 161, ((s->ulRules & DFPRULE_HOTPLUG) && (v & 0x100)) ? (v | 0x1000u) : (v & ~0x1000u));
}

BOOL bDFPDetectDisplay(PVOID state) {
  DFP_STATE* s = DfpState(state);
  if (!s) return FALSE;
  const ULONG rule = External(s) ? DFPRULE_X_EMULATED_EDID : DFPRULE_EMULATED_EDID;
  return ((s->ulRules & rule) || (s->ulFlags & DFP_FLAG_ROM_PANEL)) ? TRUE : FALSE;
}

BOOL bDFPIsHotPluggable(PVOID state) {
  DFP_STATE* s = DfpState(state);
  if (!s) return FALSE;
  if (External(s)) return (Rd(s, 162) & 0x100) ? TRUE : FALSE;
  const ULONG v = Rd(s, 161);
  if ((s->ulRules & DFPRULE_HOTPLUG) && (v & 0x100)) {
    Wr(s, 161, v | 0x1000);
    return TRUE;
  }
  Wr(s, 161, v & ~0x1000u);
  return FALSE;
}

void vDFPGetFrameModulation(PVOID state, GXO_ADJUST_RANGE* r, ULONG) {
  DFP_STATE* s = DfpState(state);
  if (!s || !r) return;
  *r = (Rd(s, Control(s)) & 0x8) ? GXO_ADJUST_RANGE{0, 0, 0, 0} : GXO_ADJUST_RANGE{0, 0, 2, 1};
}
void vDFPSetFrameModulation(PVOID state, LONG value) {
  DFP_STATE* s = DfpState(state);
  if (!s) return;
  const ULONG r = Control(s), v = Rd(s, r);
  ULONG m = (value >= 0 && value <= 2) ? ULONG(value) : 0;
  if (v & 0x8) m = 0;
  Wr(s, r, (v & ~0x30u) | m << 4);
  s->ulFrameModulation = m;
}

// The identification block as the layer passes it: length, version, flags, then 256 data bytes. The
// panel format flag it gives (1: a 24-bit panel) goes into bit 0x8 of the port's control register; the
// routine answers it.
ULONG ulDFPInitializeDevice(PVOID state, DAL_EDID* edid) {
  DFP_STATE* s = DfpState(state);
  if (!s || !edid) return 0;
  s->ulPanelFormat = ulDFPIsPanelFormat18(edid);
  const ULONG r = Control(s), v = Rd(s, r);
  Wr(s, r, s->ulPanelFormat ? (v | 0x8u) : (v & ~0x8u));
  return s->ulPanelFormat;
}

// Answers (and keeps) the frame modulation the port runs, bits 4-5 of its control register.
ULONG ulDFPSetMode(PVOID state, DAL_MODE*, ULONG controller, PFN_GXO_TIMING_CALLBACK, PVOID) {
  DFP_STATE* s = DfpState(state);
  if (!s || controller > 1) return 0;
  s->ulController = controller;
  if (!External(s) && !GcoFeature(s, 2, 0x40)) Wr(s, 169, Rd(s, 169) | 0x10000000u);
  if (External(s) && s->Start.aucRomRevisions[kRevisionEncoder]) {
    // A dual-link port takes both links only for a clock a single link cannot carry.
    bool dual = (s->ulFlags & DFP_FLAG_DUAL_LINK) != 0;
    if (dual) {
      GCO_CRTC_TIMING t{};
      dual = ulGCOCallDalService(s->pfnService, s->pvOwner, controller, s->ulDisplayType, &t) &&
             t.usPixelClock > DFP_SINGLE_LINK_MAX_CLOCK;
    }
    UCHAR block[12] = {};
    block[0] = 0x1;
    block[1] = UCHAR((dual ? 0x1 : 0) | (s->ulPanelFormat == 1 ? 0x2 : 0));
    RunTable(s, block, sizeof block, kTableEncoder);
  }
  s->ulFrameModulation = (Rd(s, Control(s)) >> 4) & 0x3;
  return s->ulFrameModulation;
}

ULONG ulDFPGetConnectorInfo(PVOID state, GDO_CONNECTOR_INFO* info) {
  DFP_STATE* s = DfpState(state);
  if (!s || !info) return 0;
  *info = GDO_CONNECTOR_INFO{};
  info->ulConnector = GDO_CONNECTOR_DFP;
  // A command-table ROM names the connector kind itself. A legacy ROM's kind is a DDC type the controller
  // object's routine checks (1-4 pass unchanged); the panel's two then take the layer's numbering, DVI-I
  // (3) staying 3 and DVI-D (4) becoming 2, so no panel reads as one of component video's kinds 4-7.
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) {
    info->ulConnectorKind = s->ulConnectorKind;
    return 1;
  }
  ULONG type = 0;
  if (!bGCOMapDdcType(s->ulConnectorKind, &type) || (type != 3 && type != 4)) return 3;
  info->ulConnectorKind = type == 3 ? 3 : 2;
  return 1;
}

BOOL bDFPCreateNext(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_STATE* s = DfpState(state);
  if (!s || !s->pList) return FALSE;
  const LONG built = lGXOCreateNext(s->pList, bDFPBuildInterface, miniport, state, info, gdo);
  if (built < 0) return FALSE;
  if (built == 0 && (s->ulHooks & DFPHOOK_EnableSibling)) {
    gdo->ulCapsB |= GDO_B_SIBLING;
    gdo->EnableSibling = bDFPEnableSibling;
  }
  return TRUE;
}

}  // namespace



namespace {

// The GPIO register of the panel's DDC line. An external port that is not there has no wires: its hooks
// would read the internal panel's line.
void SelectDdcRegister(DFP_STATE* s) {
  GCO_DDC_LINE ddc{};
  if (!External(s) || s->ulExternalPort) vGCOGetDdcLineRegisters(&s->Header, s->ulDdcLine, &ddc);
  s->ulDdcRegister = ddc.ulRegister;
}

}  // namespace

// The panel's connector kind and DDC line: a command-table ROM names them through the device's connector
// (none keeps the default), under the I2C layer's rule too: the layer reads the line the object names,
// and the external port's panel is on its own line, not the internal panel's; a legacy ROM through its
// connector entries when the chip keeps them (line default 2, kind 3); else line 2 and kind 3. The
// answer is always 0: no further connector to try.
ULONG ulDFPSetDisplayConnector(PVOID state, ULONG) {
  DFP_STATE* s = DfpState(state);
  if (!s) return 0;
  const ULONG type = s->ulDisplayType;
  s->ulConnectorKind = 3;
  s->ulDdcLine = 2;
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) {
    const GCO_ROM_VIEW rom = GcoRom(&s->Start);
    // The ROM's kind whatever its connector. The DDC line is read under the I2C-layer rule (0x10) too:
    // that rule hands the layer this very line (record word 17), so stopping before it would hand the
    // layer the default line instead of the panel's.
    s->ulConnectorKind = ulGCOGetRomDeviceType(rom, type);
    if (const ULONG id = ulGCOGetRomConnectorId(rom, type))
      if (const ULONG line = ulGCOGetRomDdcLine(rom, id)) s->ulDdcLine = line;
  } else if (GcoFeature(s, 2, 0x4000)) {
    if (const USHORT e = usGDOFindRomConnector(&s->Start, 0, DfpConnectorEntry, External(s) ? 1 : 0)) {
      s->ulConnectorKind = e >> 12;
      if (const ULONG line = (e >> 8) & 0xF) s->ulDdcLine = line;
    }
  }
  SelectDdcRegister(s);
  return 0;
}

namespace {

// Whether the board wires the panel's transmitter: every output with "EnableAllDevices"; else the ROM's
// device entry (command tables), its connector entries (a legacy ROM whose chip keeps them), or its TMDS
// table (other legacy ROMs).
bool bDFPIsTypeAvailable(DFP_STATE* s, ULONG type) {
  ULONG v = 0;
  if (bGCOReadRegistryDwordIf(s->Start.pvMiniport, "EnableAllDevices", &v)) return true;
  const GCO_ROM_VIEW rom = GcoRom(&s->Start);
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) return ulGCOGetRomDeviceEntry(rom, type) != 0;
  if (GcoFeature(s, 2, 0x4000))
    return usGDOFindRomConnector(&s->Start, 0, DfpConnectorEntry, type == GDO_DISPLAY_DFPX) != 0;
  return ulGCOLegacyHeaderWord(rom, kRomTmdsTable) != 0;
}

}  // namespace

BOOL bDFPBuildInterface(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo, ULONG type) {
  DFP_STATE* s = DfpState(state);
  if (!s || !info || !gdo || gdo->ulSize != GDO_INTERFACE_SIZE) return FALSE;
  // Every attempt starts from a clean object and record body.
  vGXOResetKeepingTypes(s);
  PVOID owner = gdo->pvOwner;
  PFN_DAL_OBJECT_SERVICE service = gdo->pfnService;
  std::memset(gdo, 0, sizeof(*gdo));
  gdo->ulSize = GDO_INTERFACE_SIZE, gdo->pvOwner = owner, gdo->pfnService = service;

  s->Start.AdapterInfo = *info;
  s->Start.pvMiniport = miniport;
  if (bGCOIsCmdTableRom(info)) s->Start.ulOptionBits |= GXO_OPTION_CMD_TABLE_ROM;
  s->Header.pvState = s;
  s->ulDisplayType = type;
  gdo->ulDisplayType = type;
  gdo->ulVersion = GDO_VERSION;

  const GCO_ASIC_CAPS* caps = pGCOFindAsicCaps(info->ulChipFamily);
  if (!caps || !(caps->ulFlatPanelDisplays & type) || (type != GDO_DISPLAY_DFP && type != GDO_DISPLAY_DFPX)) return FALSE;
  for (int i = 0; i < 3; ++i) s->Header.aulFeature[i] = caps->aulFeature[i];
  bGCOIsTestEnvironment(s);
  vGXOSetBaseAddressMask(&s->Header);
  if (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) vGCOReadBiosOverrides(s);

  const ULONG f = info->ulChipFamily;
  auto in = [f](ULONG lo, ULONG hi) { return f >= lo && f <= hi; };
  if (f == 5) s->ulFlags |= DFP_FLAG_ACTIVE_FLAG;
  else if (f == 22 || f == 23) s->ulMaxClock = 13300;
  else if (in(25, 27)) s->ulMaxClock = DFP_SINGLE_LINK_MAX_CLOCK;
  else if (!(in(6, 8) || in(42, 49) || in(51, 59))) return FALSE;

  s->ulHooks = ulGCOReadRegistryBitTable(miniport, DFP_HOOK_TABLE, DFP_HOOK_ROWS, 0);
  s->ulRules = ulGCOReadRegistryBitTable(miniport, DFP_RULE_TABLE, DFP_RULE_ROWS, 0);
  ULONG probe = 0;
  if (GcoFeature(s, 3, 0x80) && !bGCOReadRegistryDwordIf(miniport, "Q9GxO_UseI2cLayer", &probe))
    s->ulRules |= DFPRULE_I2C_LAYER;

  const bool hotplug = (s->ulRules & DFPRULE_HOTPLUG) != 0;
  if (type == GDO_DISPLAY_DFP) {
    gdo->pszName = "Q9 DFP";
    if (hotplug) gdo->ulOptionCaps |= 0x2, gdo->ulDeviceWord = 0x10000000;
  } else {
    gdo->pszName = "Q9 DFPx";
    s->ulExternalPort = (GcoFeature(s, 2, 0x200000) && (Rd(s, 162) & 0x400000)) ? 1 : 0;
    if (hotplug) gdo->ulOptionCaps |= 0x2, gdo->ulDeviceWord = 0x20020000;
  }

  // Maximum TMDS clock: the registry's, else the ROM's TMDS record for the type (its flags: 0x1 the
  // record describes the connector, 0x2 the connector carries both links), else the family's; a single
  // link's when still none. A record without a maximum and without both links describes a connector of
  // one link: it carries no more than one link's clock, so larger modes are refused. A registry clock of
  // 0 is no limit: the panel is not refused every mode.
  const char* maxName = type == GDO_DISPLAY_DFP ? "DFPOption_MaxFreq" : "DFPxOption_MaxFreq";
  const char* singleName = type == GDO_DISPLAY_DFP ? "DFPOption_SingleLink" : "DFPxOption_SingleLink";
  ULONG value = 0;
  GCO_TMDS_PLL_INFO tmds{};
  if (bGCOReadRegistryDwordIf(miniport, maxName, &value)) {
    s->ulMaxClock = value;
  } else if (bGCOGetRomTmdsInfo(GcoRom(&s->Start), type, &tmds)) {
    if (tmds.usValue) s->ulMaxClock = tmds.usValue;
    if (tmds.ulFlags & 0x2) s->ulFlags |= DFP_FLAG_DUAL_LINK;
    else if (!s->ulMaxClock && (tmds.ulFlags & 0x1)) s->ulMaxClock = DFP_SINGLE_LINK_MAX_CLOCK;
  }
  if (!s->ulMaxClock && bGCOReadRegistryDwordIf(miniport, singleName, &value))
    s->ulMaxClock = DFP_SINGLE_LINK_MAX_CLOCK;
  if (s->ulMaxClock) s->ulFlags |= DFP_FLAG_MAX_CLOCK;
  if (!bDFPIsTypeAvailable(s, type)) return FALSE;
  // The miniport's display-active flag says whether the panel already shows a picture (family 5).
  if (s->ulFlags & DFP_FLAG_ACTIVE_FLAG)
    gdo->ulActiveAtStart = bGCOGetDisplayActiveFlag(reinterpret_cast<GCO_STATE*>(s), type) ? 1 : 0;

  s->pvOwner = owner;
  s->pfnService = service;
  if (!(s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM)) {
    (void)bDFPReadRomPanelRecord(s);
    // A register-table off sequence may carry I2C entries, which need the layer's service.
    if (IsRegTable(s, s->ulOffSequence) && !service) return FALSE;
  }

  const ULONG h = s->ulHooks;
  gdo->Release = vGXORelease;
  gdo->Enable = bDFPEnable;
  gdo->SetMode = GdoSlot<ulDFPSetMode>::Call;
  gdo->IsModeSupported = bDFPIsModeSupported;
  const bool tableOutput = External(s) && s->Start.aucRomRevisions[kRevisionOutput];
  gdo->DisableOutput = tableOutput ? GdoSlot<ulDFPDisableOutputA>::Call : GdoSlot<ulDFPDisableOutput>::Call;
  gdo->EnableOutput = tableOutput ? GdoSlot<ulDFPEnableOutputA>::Call : GdoSlot<ulDFPEnableOutput>::Call;
  // On a command-table ROM the external port is driven only where the ROM sets its encoder up.
  if (External(s) && (s->Start.ulOptionBits & GXO_OPTION_CMD_TABLE_ROM) && !s->Start.aucRomRevisions[kRevisionEncoder])
    return FALSE;
  gdo->DetectDisplay = bDFPDetectDisplay;
  gdo->GetConnectorInfo = ulDFPGetConnectorInfo;
  gdo->ulCapsB |= GDO_B_CONNECTOR_INFO;
  if (h & DFPHOOK_IsModeSupportedEx) gdo->IsModeSupportedEx = bDFPIsModeSupportedEx, gdo->ulCapsB |= GDO_B_MODE_SUPPORTED_EX;
  if (h & DFPHOOK_Blank) gdo->Blank = vDFPBlank, gdo->ulCapsA |= GDO_A_BLANK;
  if (h & DFPHOOK_InitializeDevice)
    gdo->InitializeDevice = GdoSlot<ulDFPInitializeDevice>::Call, gdo->ulCapsB |= GDO_B_INITIALIZE_DEVICE;
  if (h & DFPHOOK_HotPluggable) gdo->IsHotPluggable = bDFPIsHotPluggable, gdo->ulCapsB |= GDO_B_HOT_PLUGGABLE;
  if (h & DFPHOOK_FrameModulation)
    gdo->GetFrameModulation = vDFPGetFrameModulation, gdo->SetFrameModulation = vDFPSetFrameModulation,
    gdo->ulCapsA |= 0x200000;
  // Connector and DDC line (kind 3 on line 2 unless the board says otherwise): chosen once here, or on
  // family 5 by the layer through the slot. The layer drives the line through the hooks, or through its
  // I2C layer under the rule.
  s->ulConnectorKind = 3;
  s->ulDdcLine = 2;
  if (h & DFPHOOK_SetDisplayConnector) {
    if (f == 5)
      gdo->SetDisplayConnector = ulDFPSetDisplayConnector, gdo->ulCapsB |= GDO_B_DISPLAY_CONNECTOR;
    ulDFPSetDisplayConnector(s, 0);
  } else {
    SelectDdcRegister(s);
  }
  // The whole identification block comes from the registry under the type's own emulation rule (0x1 the
  // internal panel's, 0x20 the external one's, as the rule table gives their effect), or from the ROM.
  const bool emulated = (s->ulRules & (type == GDO_DISPLAY_DFP ? DFPRULE_EMULATED_EDID : DFPRULE_X_EMULATED_EDID)) ||
                        (s->ulFlags & DFP_FLAG_ROM_PANEL);
  if (emulated) gdo->ReadDdcBlock = ulDFPReadDdcBlock, gdo->ulCapsA |= GDO_A_READ_DDC_BLOCK;
  if (!emulated && s->ulDdcRegister) {
    if (h & DFPHOOK_PreDdc) gdo->PreDDCQuery = vDFPBeginDdcQuery, gdo->ulCapsB |= GDO_B_PRE_DDC;
    if (h & DFPHOOK_ReadLine) gdo->ReadLine = ulDFPReadLine, gdo->ulCapsB |= GDO_B_READ_LINE;
    if (h & DFPHOOK_WriteLine) gdo->WriteLine = vDFPWriteLine, gdo->ulCapsB |= GDO_B_WRITE_LINE;
    if (h & DFPHOOK_PostDdc) gdo->PostDDCQuery = vDFPEndDdcQuery, gdo->ulCapsB |= GDO_B_POST_DDC;
    // The line chosen here goes to the layer's I2C layer (record word 17) as the engine's line on the
    // same wires; family 5's layer chooses the connector later through the slot, and leaves it 0.
    if ((h & DFPHOOK_SetDisplayConnector) && f != 5 && (s->ulRules & DFPRULE_I2C_LAYER))
      gdo->ulDdcLine = ulGDODdcEngineLine(s->ulDdcRegister);
  }

  if (type == GDO_DISPLAY_DFP) {
    const ULONG v = Rd(s, 161);
    Wr(s, 161, (hotplug && (v & 0x100) ? (v | 0x1000u) : (v & ~0x1000u)) & ~0x30u);
    if (GcoFeature(s, 2, 0x20000)) {
      Wr(s, 170, (Rd(s, 170) & 0xE0CFFFFFu) | 0xC00000u);
      Wr(s, 169, Rd(s, 169) & 0x7FFFFFFEu);
    }
  } else {
    Wr(s, 107, 0), Wr(s, 108, 0), Wr(s, 106, 0);
    Wr(s, 162, (Rd(s, 162) | 0xA000000u) & ~0x30u);
  }
  return TRUE;
}

BOOL bDFPInitObject(PVOID miniport, PVOID state, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_STATE* s = DfpState(state);
  if (!s) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->aEntries[0] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_DFP, GXO_TYPE_NOT_TRIED, 0};
  s->aEntries[1] = {sizeof(GXO_TYPE_ENTRY), GDO_DISPLAY_DFPX, GXO_TYPE_NOT_TRIED, 0};
  s->List = {2, 0, s->aEntries};
  s->pList = &s->List;
  return bDFPCreateNext(miniport, state, info, gdo);
}

BOOL bDFPEnableSibling(PVOID miniport, PVOID state, PVOID previous, const MP_ADAPTER_INFO* info, GDO_INTERFACE* gdo) {
  DFP_STATE* s = DfpState(state);
  const DFP_STATE* p = DfpState(previous);
  if (!s || !p || !p->pList || !info || !gdo || gdo->ulSize != GDO_INTERFACE_SIZE) return FALSE;
  std::memset(s, 0, sizeof(*s));
  s->pList = p->pList;
  return bDFPCreateNext(miniport, state, info, gdo);
}

// Video ROM readers: the bounded view of the mapped image, the legacy header's tables and the
// command-table ROM's data tables. Every reader zeroes its output first and answers FALSE (output left
// zeroed) for an absent ROM, a zero table offset, a failed version test, a count beyond its bound, or
// a table that does not lie inside the image.
#include <algorithm>
#include <cstring>

#include "gco/gco.h"
#include "win/video.h"

namespace {

ULONG Get16(const UCHAR* p) { return ULONG(p[0]) | ULONG(p[1]) << 8; }
ULONG Get32(const UCHAR* p) { return Get16(p) | Get16(p + 2) << 16; }

// Legacy header fields.
constexpr ULONG kHdrSize = 6, kHdrPll = 48, kHdrTmds = 52, kHdrBiosInfo = 54, kHdrBiosData = 56, kHdrPanel = 64,
                kHdrClockInfo = 66, kHdrMemoryTiming = 90, kHdrFlags = 94, kHdrClockRecord = 98, kHdrPowerTable = 104;
constexpr ULONG kPllTableBytes = 110, kPanelTableBytes = 114, kPanelModeOffsets = 64, kPowerSequence = 38;
// Command-table ROM.
constexpr ULONG kCtMasterData = 32;
constexpr ULONG kFirmwareBytes = 88;

// Master data table field of each object id (0: none; id 6 answers without a table).
constexpr UCHAR kMasterField[20] = {0, 6, 8, 12, 16, 18, 0, 14, 14, 0, 0, 24, 22, 36, 34, 24, 42, 32, 44, 40};
constexpr ULONG kIdEmpty = 6;

bool IsCmd(const GCO_ROM_VIEW& rom) {
  const ULONG header = ulGCOGetRomHeader(rom);
  UCHAR sig[4];
  if (!header || !bGCOReadRom(rom, header + 4, sig, 4)) return false;
  return std::memcmp(sig, "VELD", 4) == 0 || std::memcmp(sig, "DLEV", 4) == 0;
}

template <class T>
void Zero(T* p) {
  if (p) std::memset(static_cast<void*>(p), 0, sizeof *p);
}

}  // namespace

// ---- the image ----

GCO_ROM_VIEW GcoRomView(const MP_ADAPTER_INFO* info) {
  GCO_ROM_VIEW v{nullptr, 0};
  if (!info || !info->pvRomImage || !info->pvRomData) return v;
  auto* base = static_cast<volatile UCHAR*>(info->pvRomImage);
  const ULONG length = std::min<ULONG>(ULONG(VideoPortReadRegisterUchar(base + 2)) * 512, GCO_ROM_IMAGE_LIMIT);
  if (length < 3) return v;
  return {base, length};
}

BOOL bGCOReadRom(const GCO_ROM_VIEW& rom, ULONG offset, PVOID buffer, ULONG length) {
  if (!rom.pbBase || !buffer) return FALSE;
  if (ULONGLONG(offset) + length > rom.ulLength) return FALSE;
  if (length)
    VideoPortReadRegisterBufferUchar(const_cast<PUCHAR>(rom.pbBase + offset), static_cast<PUCHAR>(buffer), length);
  return TRUE;
}

USHORT usGCOReadRomWord(const GCO_ROM_VIEW& rom, ULONG offset) {
  UCHAR b[2];
  return bGCOReadRom(rom, offset, b, 2) ? USHORT(Get16(b)) : 0;
}

ULONG ulGCOReadRomDword(const GCO_ROM_VIEW& rom, ULONG offset) {
  UCHAR b[4];
  return bGCOReadRom(rom, offset, b, 4) ? Get32(b) : 0;
}

ULONG ulGCOGetRomHeader(const GCO_ROM_VIEW& rom) { return usGCOReadRomWord(rom, GCO_ROM_HEADER_POINTER); }

BOOL bGCOIsCmdTableRom(const MP_ADAPTER_INFO* info) { return IsCmd(GcoRomView(info)) ? TRUE : FALSE; }

ULONG ulGCOLegacyHeaderWord(const GCO_ROM_VIEW& rom, ULONG field) {
  const ULONG header = ulGCOGetRomHeader(rom);
  if (!header || field + 2 > GCO_LEGACY_HEADER_BYTES) return 0;
  UCHAR h[GCO_LEGACY_HEADER_BYTES];
  if (!bGCOReadRom(rom, header, h, sizeof h)) return 0;
  return Get16(h + kHdrSize) >= field + 2 ? Get16(h + field) : 0;
}

// ---- command-table data tables ----

BOOL bGCOGetRomDataTable(const GCO_ROM_VIEW& rom, PVOID buffer, ULONG size, PULONG outSize, ULONG id) {
  if (outSize) *outSize = 0;
  if (!rom.ulLength || id >= sizeof kMasterField || (size && !buffer)) return FALSE;
  const ULONG header = ulGCOGetRomHeader(rom);
  if (!header) return FALSE;
  const ULONG master = usGCOReadRomWord(rom, header + kCtMasterData);
  if (!master) return FALSE;
  if (id == kIdEmpty) return TRUE;
  if (!kMasterField[id]) return FALSE;
  UCHAR m[GCO_MASTER_DATA_BYTES];
  if (!bGCOReadRom(rom, master, m, sizeof m)) return FALSE;
  const ULONG table = Get16(m + kMasterField[id]);
  if (!table || !bGCOReadRom(rom, table, buffer, size)) return FALSE;
  if (outSize) *outSize = size;
  return TRUE;
}

BOOL bGCOReadVersionedTable(const GCO_ROM_VIEW& rom, ULONG id, PVOID buffer, ULONG size, BOOL version1x) {
  std::memset(buffer, 0, size);
  ULONG got = 0;
  if (size < 4 || !bGCOGetRomDataTable(rom, buffer, size, &got, id)) {
    std::memset(buffer, 0, size);
    return FALSE;
  }
  const auto* t = static_cast<const UCHAR*>(buffer);
  if (version1x && (t[2] != 1 || t[3] == 0)) {
    std::memset(buffer, 0, size);
    return FALSE;
  }
  return TRUE;
}

// ---- PLL and firmware information ----

BOOL bGCOReadRomPllInfo(const GCO_ROM_VIEW& rom, GCO_ROM_PLL_INFO* out, PULONG romFlags) {
  Zero(out);
  if (romFlags) *romFlags = 0;
  if (!out) return FALSE;
  const ULONG header = ulGCOGetRomHeader(rom);
  UCHAR h[GCO_LEGACY_HEADER_BYTES];
  if (!header || !bGCOReadRom(rom, header, h, sizeof h)) return FALSE;
  const ULONG size = Get16(h + kHdrSize);
  auto field = [&](ULONG f) { return size >= f + 2 ? Get16(h + f) : 0; };
  const ULONG pll = field(kHdrPll);
  UCHAR p[kPllTableBytes], revision = 0;
  if (!pll || !bGCOReadRom(rom, pll - 1, &revision, 1) || !bGCOReadRom(rom, pll, p, sizeof p)) return FALSE;
  out->usHeaderSize = USHORT(size);
  out->usHeaderWord66 = USHORT(field(kHdrClockInfo));
  out->usHeaderWord64 = USHORT(field(kHdrPanel));
  out->usHeaderWord90 = USHORT(field(kHdrMemoryTiming));
  out->usHeaderWord98 = USHORT(field(kHdrClockRecord));
  out->ucRevision = revision;
  out->usDefaultMemoryClock = USHORT(Get16(p + 8));
  out->usDefaultEngineClock = USHORT(Get16(p + 10));
  out->usReference1 = USHORT(Get16(p + 14)), out->usRefDiv1 = USHORT(Get16(p + 16));
  out->ulMinimum1 = Get32(p + 18), out->ulMaximum1 = Get32(p + 22);
  out->usReference2 = USHORT(Get16(p + 26)), out->usRefDiv2 = USHORT(Get16(p + 28));
  out->ulMinimum2 = Get32(p + 30), out->ulMaximum2 = Get32(p + 34);
  out->usReference3 = USHORT(Get16(p + 38)), out->usRefDiv3 = USHORT(Get16(p + 40));
  out->ulMinimum3 = Get32(p + 42), out->ulMaximum3 = Get32(p + 46);
  if (revision > 9) {
    out->usReference4 = USHORT(Get16(p + 52));
    out->ulLimit54 = Get32(p + 54), out->ulLimit58 = Get32(p + 58);
    out->ulLimit62 = Get32(p + 62), out->ulLimit66 = Get32(p + 66);
  }
  // The flag record: bit 0x10 of its second byte is ROM flag bit 0.
  if (const ULONG flags = field(kHdrFlags)) {
    UCHAR f[2];
    if (romFlags && bGCOReadRom(rom, flags, f, 2) && (f[1] & 0x10)) *romFlags |= GCO_ROM_FLAG_PLL;
  }
  return TRUE;
}

// The same record from the firmware table (data table 3) of a command-table ROM. Its limit fields take,
// in the record's order, the table's +72, +64, +24, +70, +28, +74, +76, +78 and +32.
BOOL bGCOReadRomFirmwareInfo(const GCO_ROM_VIEW& rom, GCO_ROM_PLL_INFO* out, PULONG romFlags) {
  Zero(out);
  if (romFlags) *romFlags = 0;
  UCHAR t[kFirmwareBytes];
  if (!out || !bGCOReadVersionedTable(rom, 3, t, sizeof t, FALSE)) return FALSE;
  const USHORT reference = USHORT(Get16(t + 82));
  out->usHeaderSize = USHORT(kFirmwareBytes);
  out->ucRevision = 10;
  out->usDefaultMemoryClock = USHORT(Get32(t + 12));
  out->usDefaultEngineClock = USHORT(Get32(t + 8));
  out->usReference1 = out->usReference2 = out->usReference3 = out->usReference4 = reference;
  out->usRefDiv1 = out->usRefDiv2 = out->usRefDiv3 = 12;
  out->ulMinimum1 = Get16(t + 72);
  out->ulMaximum1 = Get32(t + 64);
  out->ulMinimum2 = Get32(t + 24);
  out->ulMaximum2 = Get16(t + 70);
  out->ulMinimum3 = Get32(t + 28);
  out->ulMaximum3 = Get16(t + 74);
  out->ulLimit54 = Get16(t + 76);
  out->ulLimit58 = Get16(t + 78);
  out->ulLimit62 = Get32(t + 32);
  if (romFlags) *romFlags = GCO_ROM_FLAG_PLL;
  return TRUE;
}

ULONG ulGCOGetRomControllerCount(const GCO_ROM_VIEW& rom, ULONG defaultCount) {
  UCHAR t[kFirmwareBytes];
  if (!bGCOReadVersionedTable(rom, 3, t, sizeof t, FALSE)) return defaultCount;
  return (t[80] & 0x2) ? defaultCount : 1;
}

// ---- LCD panel ----

// Legacy panel table (114 bytes): width +25, height +27, value +29, type +35, 24-bit value +37 (low byte)
// and +62 (high word), power-sequencing record offset +38, refresh mask +44, +46, refresh index +48,
// bytes +49 and +51, +52, flag byte +61, and from +64 the mode record offsets ended by 0. The LVDS
// information sits in bytes no other field uses: panel GPIO register +40 and bit +42, spread flags +54,
// amount +55, step +57, delay +58, link byte +59.
BOOL bGCOReadLcdPanelInfo(const GCO_ROM_VIEW& rom, ULONG panelTable, GCO_ROM_PANEL_INFO* out) {
  Zero(out);
  UCHAR t[kPanelTableBytes];
  if (!out || !panelTable || !bGCOReadRom(rom, panelTable, t, sizeof t)) return FALSE;
  GCO_ROM_PANEL_INFO p{};
  p.usWidth = USHORT(Get16(t + 25));
  p.usHeight = USHORT(Get16(t + 27));
  p.usPanelValue = USHORT(Get16(t + 29));
  p.ucPanelType = t[35];
  p.ulValue24 = t[37] | Get16(t + 62) << 8;
  p.usRefreshMask = USHORT(Get16(t + 44));
  p.usValue46 = USHORT(Get16(t + 46));
  p.ucRefreshIndex = t[48];
  p.ucByte49 = t[49];
  p.ucByte51 = t[51];
  p.usValue52 = USHORT(Get16(t + 52));
  p.ucPanelFlags = t[61];
  p.ucDerivedFlags = UCHAR((t[61] & 8) * 2 | t[61] / 16);
  // A GPIO bit beyond the register's 32 names no line.
  if (t[42] < 32) p.usGpioRegister = USHORT(Get16(t + 40)), p.ucGpioBit = t[42];
  p.ucSpreadFlags = t[54];
  p.usSpreadAmount = USHORT(Get16(t + 55));
  p.ucSpreadStep = t[57], p.ucSpreadDelay = t[58];
  p.ucLink = t[59];
  // At most 24 modes: the list must end within its 25 words.
  ULONG n = 0;
  while (n < GCO_PANEL_MODES && Get16(t + kPanelModeOffsets + 2 * n)) {
    p.ausModeOffsets[n] = USHORT(Get16(t + kPanelModeOffsets + 2 * n));
    ++n;
  }
  if (n == GCO_PANEL_MODES) return FALSE;
  // Power sequencing: three bytes, or a 6-byte header whose byte 1 counts up to 24 bytes of sequence.
  if (const ULONG seq = Get16(t + kPowerSequence)) {
    UCHAR first = 0;
    if (!bGCOReadRom(rom, seq, &first, 1)) return FALSE;
    ULONG length = 3;
    if (first > 1) {
      UCHAR head[6];
      if (!bGCOReadRom(rom, seq, head, sizeof head)) return FALSE;
      length = 6 + std::min<ULONG>(head[1], 24);
    }
    if (!bGCOReadRom(rom, seq, p.aucPowerSequence, length)) return FALSE;
  }
  *out = p;
  return TRUE;
}

// Command-table data table 4 (44 bytes, version 1.x): the detailed timing from +4, panel width +32 and
// height +34, the refresh word +38 (bits 2-5: 30, 40, 50, 60 Hz), bytes +38 to +43; +43 selects the
// record of data table 19.
BOOL bGCOReadRomLcdInfoCmd(const GCO_ROM_VIEW& rom, GCO_ROM_PANEL_INFO* out) {
  Zero(out);
  UCHAR t[44];
  if (!out || !bGCOReadVersionedTable(rom, 4, t, sizeof t, TRUE)) return FALSE;
  GCO_ROM_PANEL_INFO p{};
  std::memcpy(p.Cmd.aucDetailedTiming, t + 4, sizeof p.Cmd.aucDetailedTiming);
  p.Cmd.usWord32 = USHORT(Get16(t + 32));
  p.Cmd.usWord34 = USHORT(Get16(t + 34));
  std::memcpy(p.Cmd.aucBytes38, t + 38, sizeof p.Cmd.aucBytes38);
  p.usWidth = p.Cmd.usWord32;
  p.usHeight = p.Cmd.usWord34;
  p.usRefreshMask = USHORT(Get16(t + 38) & 0x3C);
  GCO_ROM_TABLE19_RECORD r{};
  if (bGCOReadRomTable19(rom, t[43], &r)) {
    p.Cmd.usTable19Word = r.usWord;
    std::memcpy(p.Cmd.aucTable19Bytes, r.aucBytes, sizeof r.aucBytes);
  }
  *out = p;
  return TRUE;
}

// Panel mode record n (31 bytes): width +0, height +2, flags +4, timing record offsets +5 and +7; the
// LCD timing builder reads the rest by its byte offsets.
BOOL bGCOReadRomPanelMode(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_INFO* panel, ULONG n, GCO_ROM_PANEL_MODE* out) {
  Zero(out);
  if (!out || !panel || n >= GCO_PANEL_MODES || !panel->ausModeOffsets[n]) return FALSE;
  UCHAR r[GCO_PANEL_MODE_RECORD_BYTES];
  if (!bGCOReadRom(rom, panel->ausModeOffsets[n], r, sizeof r)) return FALSE;
  out->usWidth = USHORT(Get16(r));
  out->usHeight = USHORT(Get16(r + 2));
  out->ucFlags = r[4];
  out->usTimingA = USHORT(Get16(r + 5));
  out->usTimingB = USHORT(Get16(r + 7));
  std::memcpy(out->aucRecord, r, sizeof r);
  return TRUE;
}

namespace {
void ReadPanelTiming(const GCO_ROM_VIEW& rom, ULONG offset, GCO_ROM_PANEL_TIMING* out) {
  Zero(out);
  UCHAR t[32];
  if (out && offset && bGCOReadRom(rom, offset, t, sizeof t)) std::memcpy(out->aucRecord, t, sizeof out->aucRecord);
}
}  // namespace

void vGCOReadRomPanelTimingA(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_MODE* mode, GCO_ROM_PANEL_TIMING* out) {
  ReadPanelTiming(rom, mode ? mode->usTimingA : 0, out);
}

void vGCOReadRomPanelTimingB(const GCO_ROM_VIEW& rom, const GCO_ROM_PANEL_MODE* mode, GCO_ROM_PANEL_TIMING* out) {
  ReadPanelTiming(rom, mode ? mode->usTimingB : 0, out);
}

BOOL bGCOMatchRomTableMode(const GCO_ROM_VIEW& rom, const DAL_MODE* mode) {
  GCO_ROM_PANEL_INFO p;
  if (!mode || !bGCOReadRomLcdInfoCmd(rom, &p)) return FALSE;
  if (p.usWidth < mode->ulWidth || p.usHeight < mode->ulHeight) return FALSE;
  return bGCOIsRefreshSupported(&p, mode, TRUE);
}

// ---- TMDS ----

// Legacy TMDS table (header +52): {count (1-4), flags, u16 value} and `count` entries of {u16 frequency,
// u32 PLL control}.
BOOL bGCOGetRomTmdsInfo(const GCO_ROM_VIEW& rom, ULONG displayType, GCO_TMDS_PLL_INFO* out) {
  Zero(out);
  if (!out) return FALSE;
  if (IsCmd(rom)) return bGCOReadRomTmdsInfoCmd(rom, displayType, out);
  if (displayType != GDO_DISPLAY_DFP) return FALSE;
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrTmds);
  UCHAR h[4];
  if (!table || !bGCOReadRom(rom, table, h, sizeof h) || h[0] == 0 || h[0] > 4) return FALSE;
  UCHAR e[4 * 6];
  if (!bGCOReadRom(rom, table + 4, e, 6 * ULONG(h[0]))) return FALSE;
  GCO_TMDS_PLL_INFO t{};
  t.ulFlags = 1 | (ULONG(h[1]) << 1);
  t.usValue = USHORT(Get16(h + 2));
  t.ulCount = h[0];
  for (ULONG i = 0; i < t.ulCount; ++i) t.aPairs[i] = {Get16(e + 6 * i), Get32(e + 6 * i + 2)};
  t.aPairs[t.ulCount - 1].ulLimit = 0xFFFFFFFF;
  *out = t;
  return TRUE;
}

// Command-table TMDS: type 8 from data table 5 (word +4, four 6-byte entries of a 16-bit frequency and
// four fields packed as bits 0-5, 6-11, 12-15 and 16-19 of the control word); type 32 from data table 18.
BOOL bGCOReadRomTmdsInfoCmd(const GCO_ROM_VIEW& rom, ULONG displayType, GCO_TMDS_PLL_INFO* out) {
  Zero(out);
  if (!out) return FALSE;
  GCO_TMDS_PLL_INFO t{};
  if (displayType == GDO_DISPLAY_DFP) {
    UCHAR d[30];
    if (!bGCOReadVersionedTable(rom, 5, d, sizeof d, FALSE)) return FALSE;
    t.ulFlags = 1;
    t.usValue = USHORT(Get16(d + 4));
    for (ULONG i = 0; i < 4; ++i) {
      const UCHAR* e = d + 6 + 6 * i;
      if (!Get16(e)) break;
      const ULONG control = (e[2] & 0x3F) | ULONG(e[3] & 0x3F) << 6 | ULONG(e[4] & 0xF) << 12 | ULONG(e[5] & 0xF) << 16;
      t.aPairs[t.ulCount++] = {Get16(e), control};
    }
    if (!t.ulCount) return FALSE;
    t.aPairs[t.ulCount - 1].ulLimit = 0xFFFFFFFF;
  } else if (displayType == GDO_DISPLAY_DFPX) {
    UCHAR d[12];
    if (bGCOReadVersionedTable(rom, 18, d, sizeof d, FALSE) && Get16(d) == 12 && d[3] != 0) {
      t.ulFlags = 1 | ULONG(d[6] & 0x3) << 1;
      t.usValue = USHORT(Get16(d + 4));
    } else {
      t.usValue = 16500;
    }
  } else {
    return FALSE;
  }
  *out = t;
  return TRUE;
}

// ---- BIOS tables (slots GetBiosDataTable and GetBiosInfoTable) ----
// `length` holds the caller's buffer size on entry and the table's size on return.

namespace {
ULONG CopyLegacy(const GCO_ROM_VIEW& rom, ULONG field, ULONG size, PVOID buffer, PULONG length) {
  if (!buffer || !length) return 0;
  const ULONG capacity = *length;
  *length = 0;
  const ULONG table = ulGCOLegacyHeaderWord(rom, field);
  if (capacity < size || !table || !bGCOReadRom(rom, table, buffer, size)) return 0;
  *length = size;
  return 1;
}
BOOL CopyCmd(const GCO_ROM_VIEW& rom, ULONG id, ULONG size, PVOID buffer, PULONG length) {
  if (!buffer || !length) return FALSE;
  const ULONG capacity = *length;
  *length = 0;
  if (capacity < size) return FALSE;
  return bGCOGetRomDataTable(rom, buffer, size, length, id);
}
}  // namespace

ULONG ulGCOReadBiosDataTable(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length) {
  return CopyLegacy(rom, kHdrBiosData, 12, buffer, length);
}
ULONG ulGCOReadBiosInfoTable(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length) {
  return CopyLegacy(rom, kHdrBiosInfo, 10, buffer, length);
}
BOOL bGCOReadRomDataTable2(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length) {
  return CopyCmd(rom, 2, 20, buffer, length);
}
BOOL bGCOReadRomDataTable1(const GCO_ROM_VIEW& rom, PVOID buffer, PULONG length) {
  return CopyCmd(rom, 1, 12, buffer, length);
}

// A reader of a ROM table that no step of the objects reads yet (kept, listed as such).
BOOL bGCORomTable2Flags(const GCO_ROM_VIEW& rom) {
  UCHAR t[20];
  return bGCOReadVersionedTable(rom, 2, t, sizeof t, FALSE) && (t[8] & 0x1F) ? TRUE : FALSE;
}

// A reader of a ROM table that no step of the objects reads yet (kept, listed as such).
BOOL bGCOReadRomTable13(const GCO_ROM_VIEW& rom, GCO_ROM_TABLE13* out) {
  Zero(out);
  UCHAR t[33];
  if (!out || !bGCOReadVersionedTable(rom, 13, t, sizeof t, FALSE)) return FALSE;
  const UCHAR bytes[7] = {t[4], t[5], t[6], t[8], t[9], t[22], t[23]};
  std::memcpy(out->aucBytes, bytes, sizeof bytes);
  const ULONG words[6] = {10, 12, 14, 24, 26, 28};
  for (int i = 0; i < 6; ++i) out->ausWords[i] = USHORT(Get16(t + words[i]));
  return TRUE;
}

// ---- devices and connectors (data table 12: device bits at +4, connector bytes at +6 + 2 x index) ----

ULONG ulGCODisplayTypeToRomIndex(ULONG displayType) {
  switch (displayType) {
    case GDO_DISPLAY_CRT: return 0;
    case GDO_DISPLAY_LCD: return 1;
    case GDO_DISPLAY_TV: return 2;
    case GDO_DISPLAY_DFP: return 3;
    case GDO_DISPLAY_CRT2: return 4;
    case GDO_DISPLAY_DFPX: return 7;
    case GDO_DISPLAY_CV: return 8;
    default: return 0xFFFFFFFF;
  }
}

namespace {
// The device's presence bit in the table's word +4 and its connector byte.
bool DeviceEntry(const GCO_ROM_VIEW& rom, ULONG displayType, bool* present, UCHAR* connector) {
  const ULONG index = ulGCODisplayTypeToRomIndex(displayType);
  UCHAR t[24];
  if (index == 0xFFFFFFFF || !bGCOReadVersionedTable(rom, 12, t, sizeof t, FALSE)) return false;
  *present = (Get16(t + 4) >> index) & 1;
  *connector = t[6 + 2 * index];
  return true;
}
}  // namespace

ULONG ulGCOGetRomDeviceType(const GCO_ROM_VIEW& rom, ULONG displayType) {
  bool present = false;
  UCHAR connector = 0;
  if (!DeviceEntry(rom, displayType, &present, &connector)) return 0;
  switch (connector >> 4) {
    case 1: return 1;
    case 2: return 3;
    case 3: return 2;
    case 14: return 8;
    default: return 0;
  }
}

ULONG ulGCOGetRomConnectorId(const GCO_ROM_VIEW& rom, ULONG displayType) {
  bool present = false;
  UCHAR connector = 0;
  return DeviceEntry(rom, displayType, &present, &connector) && present ? connector : 0;
}

ULONG ulGCOGetRomDeviceEntry(const GCO_ROM_VIEW& rom, ULONG displayType) {
  bool present = false;
  UCHAR connector = 0;
  return DeviceEntry(rom, displayType, &present, &connector) && present ? TRUE : FALSE;
}

// ---- GPIO and DDC lines (data table 15) ----
//
// One layout serves every reader of the table: the display objects' DDC line and GPIO lookups, the power
// states' voltage GPIO and the I2C engine object's lines. A record names a register (+0), a bit (+2) and
// a key (+14); the engine object's fuller description of the table (eight register indices, an id byte
// at +16, eight shifts) is not the table these readers and the boards' ROMs share.

namespace {
constexpr ULONG kLineRecordBytes = 27;
constexpr ULONG kLineTableBytes = 4 + GCO_ROM_LINE_RECORDS * kLineRecordBytes;  // 247

// The record whose key byte matches.
bool FindLineRecord(const GCO_ROM_VIEW& rom, ULONG key, GCO_ROM_LINE_RECORD* record) {
  GCO_ROM_LINE_RECORD r[GCO_ROM_LINE_RECORDS];
  const ULONG n = ulGCOReadRomLineRecords(rom, r, GCO_ROM_LINE_RECORDS);
  for (ULONG i = 0; i < n; ++i) {
    if (r[i].ucKey == key) {
      *record = r[i];
      return true;
    }
  }
  return false;
}
}  // namespace

ULONG ulGCOReadRomLineRecords(const GCO_ROM_VIEW& rom, GCO_ROM_LINE_RECORD* out, ULONG maximum) {
  if (!out) return 0;
  UCHAR t[kLineTableBytes];
  UCHAR head[4];
  ULONG got = 0;
  if (!bGCOGetRomDataTable(rom, head, sizeof head, &got, 15)) return 0;
  const ULONG size = std::min<ULONG>(Get16(head), kLineTableBytes);
  if (size < 4 || !bGCOGetRomDataTable(rom, t, size, &got, 15)) return 0;
  ULONG n = 0;
  for (ULONG at = 4; at + kLineRecordBytes <= size && n < maximum; at += kLineRecordBytes)
    out[n++] = {t[at], t[at + 2], t[at + 14]};
  return n;
}

ULONG ulGCOGetRomDdcLine(const GCO_ROM_VIEW& rom, ULONG key) {
  GCO_ROM_LINE_RECORD r;
  return FindLineRecord(rom, key, &r) ? ulGCODdcLineOfRegister(r.ucRegister) : 0;
}

ULONG ulGCODdcLineOfRegister(ULONG reg) {
  switch (reg) {
    case 24: return 3;
    case 25: return 2;
    case 26: return 4;
    case 102: return 5;
    case 106: return 6;
    default: return 0;
  }
}

BOOL bGCOFindRomGpio(const GCO_ROM_VIEW& rom, ULONG id, PUCHAR reg, PUCHAR bit) {
  GCO_ROM_LINE_RECORD r;
  if (!reg || !bit || !FindLineRecord(rom, id, &r)) return FALSE;
  *reg = r.ucRegister;
  *bit = r.ucBit;
  return TRUE;
}

// A reader of a ROM table that no step of the objects reads yet (kept, listed as such).
BOOL bGCOReadRomTable16(const GCO_ROM_VIEW& rom, PUCHAR out) {
  UCHAR t[5];
  if (out) *out = 0;
  if (!out || !bGCOReadVersionedTable(rom, 16, t, sizeof t, FALSE)) return FALSE;
  *out = t[4];
  return TRUE;
}

BOOL bGCOGetRomVideoOutInfo(const GCO_ROM_VIEW& rom, PUSHORT word, PUCHAR byte) {
  if (word) *word = 0;
  if (byte) *byte = 0;
  UCHAR t[156];
  if (!bGCOReadVersionedTable(rom, 17, t, sizeof t, TRUE)) return FALSE;
  if (word) *word = USHORT(Get16(t + 10));
  if (byte) *byte = UCHAR((t[12] & 0x1F) | 0x40 | ((t[13] & 1) ? 0x80 : 0));
  return TRUE;
}

BOOL bGCOReadRomTable19(const GCO_ROM_VIEW& rom, ULONG key, GCO_ROM_TABLE19_RECORD* out) {
  Zero(out);
  UCHAR t[28];
  if (!out || !bGCOReadVersionedTable(rom, 19, t, sizeof t, TRUE)) return FALSE;
  for (ULONG i = 0; i < 3; ++i) {
    const UCHAR* r = t + 4 + 6 * i;
    if (r[5] == key) {
      out->usWord = USHORT(Get16(r));
      std::memcpy(out->aucBytes, r + 1, sizeof out->aucBytes);
      return TRUE;
    }
  }
  return FALSE;
}

BOOL bGCOMapDdcType(ULONG type, PULONG out) {
  if (!out || type < 1 || type > 4) return FALSE;
  *out = type;
  return TRUE;
}

// ---- clock record (header +98) ----

BOOL bGCOReadRomClockRecord(const GCO_ROM_VIEW& rom, GCO_ROM_CLOCK_RECORD* out) {
  Zero(out);
  if (!out || IsCmd(rom)) return FALSE;
  const ULONG record = ulGCOLegacyHeaderWord(rom, kHdrClockRecord);
  UCHAR r[13];
  if (!record || !bGCOReadRom(rom, record, r, sizeof r) || r[1] != 13) return FALSE;
  out->ucSignature = 13;
  out->usThreshold = USHORT(Get16(r + 2));
  out->usReference = USHORT(Get16(r + 4));
  out->usRefDiv = USHORT(Get16(r + 6));
  out->ucKind = r[8] & 0x7F;
  out->usFraction = USHORT(Get16(r + 9));
  out->usLast = USHORT(Get16(r + 11));
  return TRUE;
}

// ---- power tables ----

// Legacy power table (header +104): byte 0 the header's length (0: the older form, a 9-byte header and
// 6-byte entries), bytes 3-8 flag, voltage-control kind, line code, address, revision and entry count;
// the 8-byte entries follow the header.
BOOL bGCOReadRomLegacyPowerTable(const GCO_ROM_VIEW& rom, PUCHAR header10, PUCHAR entries, ULONG count) {
  if (header10) std::memset(header10, 0, GCO_POWER_HEADER_BYTES);
  if (entries) std::memset(entries, 0, count * GCO_POWER_ENTRY_BYTES);
  if (!header10 || (count && !entries) || IsCmd(rom)) return FALSE;
  const ULONG table = ulGCOLegacyHeaderWord(rom, kHdrPowerTable);
  UCHAR h[GCO_POWER_HEADER_BYTES];
  if (!table || !bGCOReadRom(rom, table, h, sizeof h)) return FALSE;
  // Entries lie at the header's entry size (byte 9) apart; each is copied into an 8-byte slot, a longer
  // one cut to its first 8 bytes.
  ULONG entryBytes = h[9], first = h[0];
  if (h[0] == 0) {  // the older form: rebuild its header
    h[9] = 6;
    h[7] = std::min<UCHAR>(h[7], 57);
    entryBytes = 6, first = 9;
  } else if (h[0] < GCO_POWER_HEADER_BYTES || !entryBytes) {
    return FALSE;
  }
  if (h[8] > GCO_MAX_POWER_LEVELS) return FALSE;
  const ULONG n = std::min<ULONG>(h[8], count);
  const ULONG copied = std::min<ULONG>(entryBytes, GCO_POWER_ENTRY_BYTES);
  for (ULONG i = 0; i < n; ++i) {
    if (!bGCOReadRom(rom, table + first + i * entryBytes, entries + i * GCO_POWER_ENTRY_BYTES, copied)) {
      std::memset(entries, 0, count * GCO_POWER_ENTRY_BYTES);
      return FALSE;
    }
  }
  std::memcpy(header10, h, sizeof h);
  return TRUE;
}

// Command-table power states (data table 14): entry count at +9 (at most 8), 21-byte entries from +10.
BOOL bGCOReadRomPowerTable(const GCO_ROM_VIEW& rom, GCO_ROM_POWER_STATES* out) {
  Zero(out);
  if (!out) return FALSE;
  constexpr ULONG kMaxBytes = 178, kEntry = 21;
  UCHAR head[4];
  ULONG got = 0;
  if (!bGCOGetRomDataTable(rom, head, sizeof head, &got, 14)) return FALSE;
  const ULONG size = std::min<ULONG>(Get16(head), kMaxBytes);
  UCHAR t[kMaxBytes] = {};
  if (size < 10 || !bGCOGetRomDataTable(rom, t, size, &got, 14)) return FALSE;
  const ULONG count = t[9];
  if (count == 0 || count > GCO_MAX_POWER_LEVELS || 10 + count * kEntry > size) return FALSE;
  GCO_ROM_POWER_STATES s{};
  bool haveDefault = false;
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* e = t + 10 + i * kEntry;
    GCO_ROM_POWER_STATE st{};
    st.ulRomFlags = Get32(e);
    // State flags: the entry's bits 0x1-0x8, 0x400-0x2000 and 0x4000, and 0x10 for a nonzero flag byte +3.
    st.ulFlags = (st.ulRomFlags & (0xF | 0x3C00 | 0x4000)) | (e[3] ? 0x10 : 0);
    st.usEngineClock = USHORT(Get16(e + 12));
    st.usMemoryClock = USHORT(Get16(e + 14));
    st.ucGpioId = e[16];
    if (st.ucGpioId) bGCOFindRomGpio(rom, st.ucGpioId, &st.ucGpioRegister, &st.ucGpioBit);
    std::memcpy(st.aucBytes, e + 17, 4);
    if ((st.ulRomFlags & 0x8000) && !haveDefault) {
      // The default state is taken once and placed first.
      haveDefault = true;
      for (ULONG k = s.ulCount; k > 0; --k) s.aStates[k] = s.aStates[k - 1];
      s.aStates[0] = st;
      s.aStates[0].ulFlags |= 0x8000;
    } else {
      s.aStates[s.ulCount] = st;
    }
    ++s.ulCount;
  }
  if (!haveDefault) return FALSE;
  // The further states (entry bit 0x20000) are linked in pairs: each with the next such state.
  for (ULONG i = 0; i < s.ulCount; ++i) {
    if (!(s.aStates[i].ulRomFlags & 0x20000) || s.aStates[i].ucPartner) continue;
    for (ULONG k = i + 1; k < s.ulCount; ++k) {
      if ((s.aStates[k].ulRomFlags & 0x20000) && !s.aStates[k].ucPartner) {
        s.aStates[i].ucPartner = UCHAR(k + 1);
        s.aStates[k].ucPartner = UCHAR(i + 1);
        break;
      }
    }
  }
  s.ulThermalType = (t[4] >= 1 && t[4] <= 3) ? t[4] : 0;
  s.ucByte5 = t[5];
  s.ucByte7 = t[7];
  s.ulControlWord = t[6] == 1 ? 0x21000000 : t[6] == 2 ? 0x30000000 : 0;
  *out = s;
  return TRUE;
}

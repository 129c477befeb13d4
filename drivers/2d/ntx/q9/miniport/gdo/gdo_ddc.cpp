// The DDC wires the display objects offer the layer: the GPIO register of a connector's DDC line, the
// two wires on it (released, driven low, read back), and the connector entries of a legacy ROM that name
// each output's connector kind and DDC line.
#include <algorithm>
#include <cstring>

#include "gdo/gdo.h"

namespace {

ULONG Rd(const GXO_STATE_START* s, ULONG i) { return ulGCOReadRegister(GcoRegisters(s), i); }
void Wr(const GXO_STATE_START* s, ULONG i, ULONG v) { vGCOWriteRegister(GcoRegisters(s), i, v); }

}  // namespace

void vGDOReleaseDdcWires(const GXO_STATE_START* s, ULONG reg) {
  if (!s || !reg) return;
  const GCO_DDC_LINE& w = GCO_DDC_WIRES;
  const ULONG wires = w.aulOutputEnableMask[0] | w.aulOutputEnableMask[1] | w.aulOutputMask[0] | w.aulOutputMask[1];
  Wr(s, reg, Rd(s, reg) & ~wires);
}

ULONG ulGDOReadDdcWire(const GXO_STATE_START* s, ULONG reg, ULONG line) {
  if (!s || !reg || line > 1) return 0;
  return (Rd(s, reg) & GCO_DDC_WIRES.aulInputMask[line]) >> GCO_DDC_WIRES.aulInputShift[line];
}

void vGDOWriteDdcWire(const GXO_STATE_START* s, ULONG reg, ULONG level, ULONG line) {
  if (!s || !reg || line > 1) return;
  const ULONG v = Rd(s, reg);
  const ULONG enable = GCO_DDC_WIRES.aulOutputEnableMask[line];
  Wr(s, reg, level == 0 ? (v | enable) : (v & ~enable));
}

USHORT usGDOFindRomConnector(const GXO_STATE_START* s, ULONG records, BOOL (*match)(USHORT entry, ULONG arg),
                             ULONG arg) {
  if (!s || !match) return 0;
  const GCO_ROM_VIEW rom = GcoRom(s);
  const ULONG table = ulGCOLegacyHeaderWord(rom, GDO_ROM_CONNECTOR_TABLE);
  if (!table) return 0;
  UCHAR t[GDO_ROM_CONNECTOR_TABLE_BYTES];
  // The table may end before its bound at the end of the image: read what the image holds.
  ULONG have = GDO_ROM_CONNECTOR_TABLE_BYTES;
  while (have && !bGCOReadRom(rom, table, t, have)) --have;
  if (!have) return 0;
  ULONG count = t[0] >> 4;
  if (records && records < count) count = records;
  ULONG at = 1;
  for (ULONG r = 0; r < count; ++r) {
    if (at >= have) return 0;
    const ULONG entries = t[at++] & 0xF;
    for (ULONG e = 0; e < entries; ++e, at += 2) {
      if (at + 2 > have) return 0;
      const USHORT entry = static_cast<USHORT>(t[at] | t[at + 1] << 8);
      if (match(entry, arg)) return entry;
    }
  }
  return 0;
}

namespace {
ULONG EngineLineOnly(ULONG line) { return line >= 2 && line <= 4 ? line : 0; }  // the pad lines have none
}  // namespace

ULONG ulGDODdcEngineLine(ULONG reg) { return EngineLineOnly(ulGCODdcLineOfRegister(reg)); }

ULONG ulGDORomDdcEngineLine(const GXO_STATE_START* s, ULONG connectorId) {
  if (!s || !connectorId) return 0;
  return EngineLineOnly(ulGCOGetRomDdcLine(GcoRom(s), connectorId));
}

// ---- identification blocks (record: +0 size, +4 version, +8 reserved, +12 256 data bytes) ----

namespace {
constexpr ULONG kBlockData = 12, kBlockBytes = 256;
constexpr UCHAR kEdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
void PutWord(UCHAR* at, ULONG v) { std::memcpy(at, &v, sizeof v); }
}  // namespace

BOOL ulDFPReadEmulatedEdid(PVOID miniport, PCSTR name, DAL_EDID* block) {
  if (!block || !name) return FALSE;
  auto* r = reinterpret_cast<UCHAR*>(block);
  PutWord(r + 4, 0);
  // The value holds up to 256 bytes starting with the identification header; a longer value is refused.
  UCHAR data[kBlockBytes] = {};
  ULONG size = kBlockBytes;
  if (!miniport || !bMPReadRegistryValue(miniport, name, data, &size) || size < sizeof kEdidHeader ||
      size > kBlockBytes)
    return FALSE;
  if (std::memcmp(data, kEdidHeader, sizeof kEdidHeader) != 0) return FALSE;
  const ULONG version = static_cast<ULONG>(data[18]) << 8 | data[19];
  // The whole data area, zero past the value. A version-1.1 value counts one 128-byte block; a shorter
  // one counts only the bytes it holds: reporting 128 would hand the layer zeros past the value as if
  // the registry had given them.
  std::memcpy(r + kBlockData, data, sizeof data);
  PutWord(r, version == 0x101 ? std::min(size, kBlockBytes / 2) : size);
  PutWord(r + 4, version);
  return TRUE;
}

ULONG ulDFPIsPanelFormat18(const DAL_EDID* block) {
  if (!block) return 1;
  const UCHAR* data = reinterpret_cast<const UCHAR*>(block) + kBlockData;
  const bool v2 = data[0] == 0x20 && (data[75] >> 4) == 6 && (data[76] >> 4) == 6 && (data[75] & 0xF) == 6;
  return v2 ? 0 : 1;
}

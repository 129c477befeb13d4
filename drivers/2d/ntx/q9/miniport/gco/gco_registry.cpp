// Registry values of the controller and display objects (through the miniport's registry service; a
// value of another length than asked for counts as absent), the bit and option tables, and the common
// start that every object runs first.
#include <cstring>

#include "gco/gco.h"

BOOL bGCOReadRegistryValue(PVOID miniport, PCSTR name, PVOID buffer, ULONG length) {
  if (!miniport || !name || !buffer) return FALSE;
  ULONG got = length;
  return bMPReadRegistryValue(miniport, name, buffer, &got) && got == length ? TRUE : FALSE;
}

BOOL bGCOReadRegistryDwordIf(PVOID miniport, PCSTR name, PULONG value) {
  ULONG v = 0;
  if (!value || !bGCOReadRegistryValue(miniport, name, &v, sizeof v)) return FALSE;
  *value = v;
  return TRUE;
}

ULONG ulGCOReadRegistryDword(PVOID miniport, PCSTR name) {
  ULONG v = 0;
  return bGCOReadRegistryDwordIf(miniport, name, &v) ? v : 0;
}

ULONG ulGCOReadRegistryBitTable(PVOID miniport, const GXO_HOOK_ROW* rows, ULONG count, ULONG initial) {
  ULONG word = initial;
  for (ULONG i = 0; rows && i < count; ++i) {
    ULONG v = 0;
    if (bGCOReadRegistryDwordIf(miniport, rows[i].pszName, &v)) {
      if (v == 1)
        word |= rows[i].ulBit;
      else
        word &= ~rows[i].ulBit;
    } else if (rows[i].ulDefault) {
      word |= rows[i].ulBit;
    }
  }
  return word;
}

// As the bit table, with bit numbers in the rows. No object keeps such a table (kept, listed as such).
ULONG ulGCOReadRuleBits(PVOID miniport, const GXO_HOOK_ROW* rows, ULONG count, ULONG initial) {
  ULONG word = initial;
  for (ULONG i = 0; rows && i < count; ++i) {
    if (rows[i].ulBit >= 32) continue;
    const ULONG bit = 1u << rows[i].ulBit;
    ULONG v = 0;
    if (bGCOReadRegistryDwordIf(miniport, rows[i].pszName, &v)) {
      word = v == 1 ? word | bit : word & ~bit;
    } else if (rows[i].ulDefault) {
      word |= bit;
    }
  }
  return word;
}

// The display-object bits: a present value sets its bit when nonzero and clears it when zero.
void vGCOReadDisplayObjectBits(PVOID miniport, PULONG bits) {
  static constexpr struct {
    const char* name;
    ULONG bit;
  } kRows[] = {{"GXONoLineReplication", 2},
               {"GXOUseLBAdrMode", 3},
               {"GXOUseDFPEmulatedEdid", 8},
               {"GXOUseDFPxEmulatedEdid", 9},
               {"GXOEnableColorTemperature", 12}};
  if (!bits) return;
  for (const auto& r : kRows) {
    ULONG v = 0;
    if (!bGCOReadRegistryDwordIf(miniport, r.name, &v)) continue;
    *bits = v ? *bits | (1u << r.bit) : *bits & ~(1u << r.bit);
  }
}

void vGCOReadOptionRows(PVOID miniport, const GCO_OPTION_ROW* rows, ULONG count, PULONG values) {
  for (ULONG i = 0; rows && values && i < count; ++i) {
    values[rows[i].ulIndex] = rows[i].ulDefault;
    ULONG v = 0;
    if (bGCOReadRegistryDwordIf(miniport, rows[i].pszName, &v) && v >= rows[i].ulMinimum && v <= rows[i].ulMaximum)
      values[rows[i].ulIndex] = v;
  }
}

// Both bounds are refused: only values strictly inside them replace the default.
ULONG ulGCOReadRegistryWordList(PVOID miniport, const GCO_LIMIT_ROW* rows, PUSHORT fields) {
  ULONG taken = 0;
  for (ULONG i = 0; rows && fields && rows[i].pszName; ++i) {
    fields[i] = rows[i].usDefault;
    ULONG v = 0;
    if (bGCOReadRegistryDwordIf(miniport, rows[i].pszName, &v) && v > rows[i].usMinimum && v < rows[i].usMaximum) {
      fields[i] = USHORT(v);
      ++taken;
    }
  }
  return taken;
}

// A binary value of 4-byte pairs {manufacturer code, product code}, each big-endian, at most `maximum`
// pairs (60 bytes for the digital-CRT list); each pair is answered as manufacturer << 16 | product.
ULONG ulGCOReadRegistryWordList2(PVOID miniport, PCSTR name, PULONG pairs, ULONG maximum) {
  if (!miniport || !name || !pairs || maximum == 0 || maximum > GCO_DIGITAL_CRT_PAIRS) return 0;
  UCHAR b[4 * GCO_DIGITAL_CRT_PAIRS] = {};
  ULONG length = 4 * maximum;
  if (!bMPReadRegistryValue(miniport, name, b, &length) || length > 4 * maximum) return 0;
  const ULONG n = length / 4;
  for (ULONG i = 0; i < n; ++i) {
    const UCHAR* p = b + 4 * i;
    pairs[i] = ULONG(p[0]) << 24 | ULONG(p[1]) << 16 | ULONG(p[2]) << 8 | p[3];
  }
  return n;
}

ULONG ulGCOReadAsicFeatureSet(PVOID miniport) {
  static constexpr GXO_HOOK_ROW kRows[] = {{"Q9_ENABLEVBIOSANDSBIOSCONTROL", 0x1, 0},
                                           {"Q9LCD_USEPANELBLANKDELAY", 0x2, 0},
                                           {"Q9_ENABLEEXTVBIOSANDSBIOSCONTROL", 0x4, 0}};
  return ulGCOReadRegistryBitTable(miniport, kRows, 3, 0);
}

BOOL bGCOCvUsesDacx(PVOID miniport, BOOL defaultValue) {
  ULONG v = 0;
  if (bGCOReadRegistryDwordIf(miniport, "GXORule_CvUsesDacx", &v) && v <= 1) return v ? TRUE : FALSE;
  return defaultValue;
}

BOOL bGCOReadDacAdjustOption(PVOID miniport, PUCHAR six) {
  UCHAR v[6] = {};
  if (!six || !bGCOReadRegistryValue(miniport, "GXOOPTION_DacBgAdjValue", v, sizeof v)) return FALSE;
  if (!v[0] || !v[1] || !v[2] || !v[3]) return FALSE;
  std::memcpy(six, v, sizeof v);
  return TRUE;
}

// ---- the common start ----

BOOL bGCOIsTestEnvironment(PVOID state) {
  GXO_STATE_START* s = GxoStart(state);
  if (!s) return FALSE;
  if ((s->AdapterInfo.ulFlags2 & MP_ADAPTER_INFO_TEST_ENV) || ulGCOReadRegistryDword(s->pvMiniport, "DALTestEnvr") == 2)
    s->ulObjectFlags |= GXO_FLAG_TEST_ENVIRONMENT;
  if (s->AdapterInfo.ulFlags2 & 0x2) s->ulObjectFlags |= GXO_FLAG_ADAPTER_BIT1;
  return (s->ulObjectFlags & GXO_FLAG_TEST_ENVIRONMENT) ? TRUE : FALSE;
}

// The revisions the library answers for the rows of this chip's family set (the format revision).
void vGCOReadBiosOverrides(PVOID state) {
  GXO_STATE_START* s = GxoStart(state);
  if (!s) return;
  ULONG family = 0;
  switch (s->AdapterInfo.ulChipFamily) {
    case 56: family = GCO_REVISION_FAMILY_56; break;
    case 58: family = GCO_REVISION_FAMILY_58; break;
    case 59: family = GCO_REVISION_FAMILY_59; break;
    case 60: family = GCO_REVISION_FAMILY_60; break;
    default: break;
  }
  for (const GCO_REVISION_ROW& row : GCO_REVISION_TABLE) {
    USHORT revision = 0;
    if (!bMPGetRomTableRevision(s->pvMiniport, row.ulTable, &revision)) continue;
    if (revision <= row.ulHighest && (row.ulFamilies & family)) s->aucRomRevisions[row.ulByte] = UCHAR(revision);
  }
}

void vGXOInitDisplayObject(PVOID state, PVOID miniport, const MP_ADAPTER_INFO* info) {
  GXO_STATE_START* s = GxoStart(state);
  if (!s || !info) return;
  s->AdapterInfo = *info;
  s->pvMiniport = miniport;
  bGCOIsTestEnvironment(state);
  vGCOReadBiosOverrides(state);
  if (const GCO_CMDTABLE_FAMILY* row = pGCOFindCmdTableFamily(info->ulChipFamily)) s->ulOptionBits |= row->ulOptions;
  vGCOReadDisplayObjectBits(miniport, &s->ulOptionBits);
}

void vGXOSetBaseAddressMask(GXO_COMMON_HEADER* header) {
  if (!header) return;
  if (header->aulFeature[0] & 0x2000) {
    header->ulBaseMask = 0xFFC0000;
    header->ulBaseShift = 18;
  } else {
    header->ulBaseMask = 1023;
    header->ulBaseShift = 0;
  }
}

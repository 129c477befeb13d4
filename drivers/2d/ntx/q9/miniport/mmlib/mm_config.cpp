// The library's configuration: options under "MMLIB", their read-only status values, the registry
// stand-ins for the ROM's tables, hardware detection and the condition of parked restores.
#include <cstring>

#include "mmlib/mm_internal.h"

namespace mmlib {
namespace {

constexpr char kOptionsKey[] = "MMLIB";
constexpr char kConfigurations[] = "ZEL WDM Configurations";
constexpr char kConfigHardwareInfo[] = "ZEL WDM Configurations\\Hardware Info";
constexpr char kConfigMultimediaTable[] = "ZEL WDM Configurations\\Multimedia Table";
constexpr char kConfigFrequencyTable[] = "ZEL WDM Configurations\\Frequency Table";

// What an option row keeps: the value itself, 1 when nonzero, 0x80000001 when nonzero; or a rule of its own.
enum class Keep { Value, One, Fix, VidCap, Install, ForceOneField, HorMirror, DecoderText };
// Ties a registry value name to the option member it fills, so one loop can serve them all.
// ReadOption uses the member pointer without a null check for Value, One, Fix and VidCap, so a row
// with one of those rules must name a field.
struct OptionRow {
  const char* name;
  ULONG MM_OPTIONS::*field;  // null for the rows kept elsewhere
  Keep keep;
};
// In the order they are read.
constexpr OptionRow kOptions[] = {
    {"OutDebugRegistry", &MM_OPTIONS::outDebugRegistry, Keep::Value},
    {"EnableBMFixOverride", &MM_OPTIONS::bmFixOverride, Keep::Fix},
    {"EnableUseFrameForDescriptor", &MM_OPTIONS::useFrameForDescriptor, Keep::One},
    {"EnableUseMMLibMemHandler", &MM_OPTIONS::useMemHandler, Keep::One},
    {"EnableUseAGPMemForDescriptor", &MM_OPTIONS::agpForDescriptor, Keep::One},
    {"EnableUseVidMemForDescriptor", &MM_OPTIONS::vidMemForDescriptor, Keep::One},
    {"EnableUseSysMemForDescriptor", &MM_OPTIONS::sysMemForDescriptor, Keep::One},
    {"EnableUseAGPMemForPhysicalList", &MM_OPTIONS::agpForPhysicalList, Keep::One},
    {"EnableMemcpyBM", &MM_OPTIONS::memcpyBm, Keep::One},
    {"EnableUseAGPMemcpyForSPDIF", &MM_OPTIONS::agpCopyForSpdif, Keep::One},
    {"EnableUseAGPMemcpyForVidCap", &MM_OPTIONS::agpCopyForVidCap, Keep::VidCap},
    {"EnableUseGUIForVIDDMA", &MM_OPTIONS::guiForVidDma, Keep::One},
    {"EnableQ9WriteCombine", &MM_OPTIONS::writeCombine, Keep::One},
    {"EnableUseWidthAndPitchAlways", &MM_OPTIONS::widthAndPitchAlways, Keep::One},
    {"EnableNoVIPDuringModeChange", &MM_OPTIONS::noVipDuringModeChange, Keep::One},
    {"MMLibDuringInstall", nullptr, Keep::Install},
    {"EnablebNoBusMasterOnSourceDestInVidMem", &MM_OPTIONS::noBusMasterInVidMem, Keep::One},
    {"ForceOneField", nullptr, Keep::ForceOneField},
    {"HorMirror", nullptr, Keep::HorMirror},
    {"PhilipsEnumID", nullptr, Keep::DecoderText},
    {"DisableSWFlipFix", &MM_OPTIONS::disableSwFlipFix, Keep::Value},
};

struct StatusRow {
  const char* name;
  ULONG MM_OPTIONS::*field;  // null: a fixed value
  ULONG fixed;
};
// Each row mirrors an option as it stands after reading, except the row with a null field, which
// reports its fixed 0 whatever the registry holds.
constexpr StatusRow kStatus[] = {
    {"ROBMFixOverrideEnabled", &MM_OPTIONS::bmFixOverride, 0},
    {"ROUseFrameForDescriptorEnabled", &MM_OPTIONS::useFrameForDescriptor, 0},
    {"ROUseNonInterruptDrivenBMEnabled", nullptr, 0},
    {"ROMemcpyBMEnabled", &MM_OPTIONS::memcpyBm, 0},
    {"ROUseMMLibMemHandlerEnabled", &MM_OPTIONS::useMemHandler, 0},
    {"ROUseAGPMemForDescriptorEnabled", &MM_OPTIONS::agpForDescriptor, 0},
    {"ROUseVidMemForDescriptorEnabled", &MM_OPTIONS::vidMemForDescriptor, 0},
    {"ROUseSysMemForDescriptorEnabled", &MM_OPTIONS::sysMemForDescriptor, 0},
    {"ROUseAGPMemForPhysicalListEnabled", &MM_OPTIONS::agpForPhysicalList, 0},
    {"ROUseAGPMemcpyForSPDIFEnabled", &MM_OPTIONS::agpCopyForSpdif, 0},
    {"ROUseAGPMemcpyForVidCapEnabled", &MM_OPTIONS::agpCopyForVidCap, 0},
    {"ROUseGUIForVIDDMAEnabled", &MM_OPTIONS::guiForVidDma, 0},
    {"ROQ9WriteCombineFixDisabled", &MM_OPTIONS::writeCombineFixDisabled, 0},
    {"ROQ9WriteCombineEnabled", &MM_OPTIONS::writeCombine, 0},
    {"ROUseWidthAndPitchAlwaysEnabled", &MM_OPTIONS::widthAndPitchAlways, 0},
    {"RONoVIPDuringModeChangeEnabled", &MM_OPTIONS::noVipDuringModeChange, 0},
    {"RObNoBusMasterOnSourceDestInVidMemEnabled", &MM_OPTIONS::noBusMasterInVidMem, 0},
};

void SetDecoderText(MM_CONTEXT* mm, const char* text) {
  WCHAR* out = mm->lib.decoderIdText;
  ULONG i = 0;
  // The step through UCHAR keeps characters above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9, not 0xFFE9. The bound leaves at least one element for the terminator.
  for (; text[i] && i + 1 < MM_DECODER_ID_CHARS; ++i) out[i] = static_cast<WCHAR>(static_cast<UCHAR>(text[i]));
  // Clearing the whole remainder both terminates the text and removes the tail of a longer one set
  // earlier, such as the default.
  for (; i < MM_DECODER_ID_CHARS; ++i) out[i] = 0;
}

// Reports the values in effect, not the ones stored: an "EnableBMFixOverride" of 5 shows up here
// as 0x80000001. It therefore has to run after every option row has been read.
void vMMWriteOptionStatus(MM_CONTEXT* mm) {
  const MM_OPTIONS& o = mm->lib.options;
  for (const StatusRow& r : kStatus) {
    const ULONG value = r.field ? o.*(r.field) : r.fixed;
    bMMWriteRegistry(mm, kOptionsKey, r.name, kRegBinary, &value, sizeof value);
  }
  bMMWriteRegistry(mm, kOptionsKey, "ROLocalVideoSize", kRegBinary, &mm->frameBufferSize, sizeof(ULONG));
}

// A replacement table read into a scratch copy first: a value that does not fit is not taken.
bool ReadReplacement(MM_CONTEXT* mm, const char* key, const char* revisionName, const char* dataName, UCHAR* table,
                     PULONG revision, PULONG length) {
  ULONG rev = 0;
  // The outputs are written only on success, so after a false return the revision, the length and
  // the table are as the caller left them.
  if (!ReadDword(mm, key, revisionName, &rev)) return false;
  UCHAR data[40] = {};
  ULONG got = sizeof data;
  // The length goes in as the capacity of the scratch copy and comes back as the size of the
  // value. Bounding it to 1 to 40 here is what keeps the copy below within the scratch buffer.
  if (!bMMReadRegistry(mm, key, dataName, kRegBinary, data, &got) || got == 0 || got > sizeof data) return false;
  // Only the bytes read are replaced; anything beyond them in the table keeps its earlier content,
  // so readers have to go by the length.
  std::memcpy(table, data, got);
  *revision = rev;
  *length = got;
  return true;
}

void WriteTemplate(MM_CONTEXT* mm) {
  // Storing the switch as 0 makes the value exist, so the next vMMReadVirtualTables stops at the
  // disabled switch instead of writing the template over edited values.
  WriteDword(mm, kConfigurations, "EnableVirtualTables", 0);
  WriteDword(mm, kConfigHardwareInfo, "Virtual Hardware Table Revision", 2);
  constexpr UCHAR kHardware[] = {0x02, 0x35, 0x01, 0x02};
  bMMWriteRegistry(mm, kConfigHardwareInfo, "Virtual Hardware Table Data", kRegBinary, kHardware, sizeof kHardware);
  WriteDword(mm, kConfigMultimediaTable, "Virtual Multimedia Table Revision", 1);
  constexpr UCHAR kMultimedia[] = {0x11, 0x19, 0x06, 0x80, 0x33, 0x66, 0x02, 0x05, 0x06, 0x00, 0x00, 0x07};
  bMMWriteRegistry(mm, kConfigMultimediaTable, "Virtual Multimedia Table Data", kRegBinary, kMultimedia,
                   sizeof kMultimedia);
  WriteDword(mm, kConfigFrequencyTable, "Virtual Reference Clock", 11826);
}

constexpr ULONG kListedFirstCodes[] = {1, 2, 6, 8, 12, 15, 17, 27, 29};

// One option row: a read that fails leaves the default.
void ReadOption(MM_CONTEXT* mm, const OptionRow& r) {
  MM_OPTIONS& o = mm->lib.options;
  if (r.keep == Keep::DecoderText) {
    // Up to 31 characters are read; the field keeps 15 and the terminator.
    char text[64] = {};
    ULONG length = sizeof text - 2;
    if (bMMReadRegistry(mm, kOptionsKey, r.name, kRegString, text, &length)) {
      // The terminator goes where the returned length ends, clamped to index 63 so that a length
      // of 64 or more cannot index past the buffer.
      text[length < sizeof text ? length : sizeof text - 1] = 0;
      SetDecoderText(mm, text);
    }
    return;
  }
  ULONG v = 0;
  // Presence is kept apart from the value because a stored 0 must be able to turn off an option
  // whose default is 1, while a missing value must leave it alone.
  const bool present = ReadDword(mm, kOptionsKey, r.name, &v);
  switch (r.keep) {
    case Keep::Value:
      if (present) o.*(r.field) = v;
      break;
    case Keep::One:
      if (present) o.*(r.field) = v ? 1 : 0;
      break;
    case Keep::Fix:
      if (present) o.*(r.field) = v ? 0x80000001 : 0;
      break;
    // A first value that is present decides alone, even when it is 0. Only without it can the
    // second one give 0x110001, and with neither the default stays.
    case Keep::VidCap:
      // The second value is read only when the first is absent.
      if (present)
        o.*(r.field) = v ? 0x80000001 : 0;
      else if (ReadDword(mm, kOptionsKey, "EnableUseAGPMemcpyForVidCapVIAFix", &v))
        o.*(r.field) = v ? 0x110001 : 0;
      break;
    case Keep::Install:
      if (present && v) {
        if (mm->flags & (MMF_ALL | MMF_SNIFFER)) mm->flags |= MMF_I2C;
        // The reset happens whether or not the flags allowed MMF_I2C to be added.
        WriteDword(mm, kOptionsKey, r.name, 0);  // it acts once
      }
      break;
    case Keep::ForceOneField:
      if (present) mm->lib.requestValues[0] = v;
      break;
    case Keep::HorMirror:
      if (present) mm->lib.requestValues[1] = v;
      break;
    case Keep::DecoderText: break;
  }
}

}  // namespace

// Rebuilds the options from nothing: defaults first, then the registry rows over them, then the
// status values from the result. Changing that order would lose overrides or report stale values.
void vMMReadOptions(MM_CONTEXT* mm) {
  MM_OPTIONS& o = mm->lib.options;
  // Selects the descriptor memory defaults: video memory alone when it holds, AGP and system
  // memory otherwise. The three registry rows stay independent, so with the rule on,
  // "EnableUseAGPMemForDescriptor" set to 1 leaves both AGP and video memory enabled.
  const bool videoMemoryRule = mm->familyCode == 56 && mm->asicDword == 0 && mm->lib.gartFlag != 0;
  o = MM_OPTIONS{};
  o.useMemHandler = 1;
  o.agpForDescriptor = videoMemoryRule ? 0 : 1;
  o.vidMemForDescriptor = videoMemoryRule ? 1 : 0;
  o.sysMemForDescriptor = videoMemoryRule ? 0 : 1;
  o.agpForPhysicalList = 1;
  o.agpCopyForSpdif = 1;
  // No option row sets this field, so its status value reports 1.
  o.writeCombineFixDisabled = 1;
  o.fieldOffset = 1;
  mm->lib.clientValue = 1;
  mm->lib.requestValues[0] = mm->lib.requestValues[1] = 0;  // "ForceOneField" and "HorMirror" default 0
  mm->lib.requestValues[2] = 0;
  SetDecoderText(mm, mm->osVersion < 0x510 ? "phildec" : "phildecN");
  for (const OptionRow& r : kOptions) ReadOption(mm, r);
  if (StatusValuesOn(mm)) vMMWriteOptionStatus(mm);
}

void vMMReadConfiguration(MM_CONTEXT* mm) { vMMReadRomTables(mm); }

void vMMReadClockValues(MM_CONTEXT* mm, PULONG core, PULONG memory) { vMMReadClocks(mm, core, memory); }

void vMMReadVirtualTables(MM_CONTEXT* mm, PULONG hwRevision, PULONG mmRevision, PULONG hwLength, PULONG mmLength,
                          PUSHORT clock) {
  *hwRevision = *mmRevision = *hwLength = *mmLength = 0;
  *clock = 0;
  ULONG enabled = 0;
  // A missing switch counts as disabled: the template is written and the outputs stay 0.
  if (!ReadDword(mm, kConfigurations, "EnableVirtualTables", &enabled)) {
    WriteTemplate(mm);
    return;
  }
  if (!enabled) return;
  // The results are ignored because the tables are independent; one may be replaced without the
  // other. A length of 0 tells the caller that a table was not replaced, while a revision of 0 may
  // be a stored one.
  ReadReplacement(mm, kConfigHardwareInfo, "Virtual Hardware Table Revision", "Virtual Hardware Table Data",
                  mm->lib.hardwareTable, hwRevision, hwLength);
  ReadReplacement(mm, kConfigMultimediaTable, "Virtual Multimedia Table Revision", "Virtual Multimedia Table Data",
                  mm->lib.multimediaTable, mmRevision, mmLength);
  ULONG value = 0;
  // Only the low 16 bits are kept, so 70000 would arrive as 4464.
  if (ReadDword(mm, kConfigFrequencyTable, "Virtual Reference Clock", &value)) *clock = static_cast<USHORT>(value);
}

// Works in two stages: the probe result or a table gives the codes, then the codes are folded into
// the bit mask. Without a mask pointer it returns after the first stage. The code outputs are
// written even when nothing is found.
BOOL bMMDetectHardware(MM_CONTEXT* mm, PULONG present, PUCHAR probeOut, PUSHORT decoderOut, PUSHORT firstOut,
                       PUSHORT secondOut, const UCHAR* record) {
  // 0xFF selects the table path below, so a call with neither a record nor a probe output decodes
  // from the table without probing.
  UCHAR probe = 0xFF, secondProbe = 0;
  ULONG decoder = 0, first = 0, second = 0xFFFF, f = 0, x = 0;
  bool found = false;
  UCHAR table[40] = {};
  ULONG tableLength = 0, tableRevision = 0;
  bool tableFromRecord = false;
  if (record) {
    // The record must hold at least 34 bytes: table at 4, length at 24, revision at 28 and the two
    // probe bytes at 32 and 33.
    probe = record[32];
    secondProbe = record[33];
    std::memcpy(&tableRevision, record + 28, 4);
    std::memcpy(&tableLength, record + 24, 4);
    std::memcpy(table, record + 4, 20);
    tableFromRecord = true;
  } else if (probeOut) {
    probe = ulMMProbeDecoder(mm);
  }
  switch (probe) {
    case 0x70:
      decoder = 2;
      if (secondProbe) {
        // A second probe byte of 0x16 gives first 6 and second 4; 0x06 gives first 6 and second 3.
        first = secondProbe & 0xF;
        second = (secondProbe & 0x10) ? 4 : 3;
      }
      found = true;
      break;
    case 0x78:
      decoder = 2;
      second = 0;
      if (secondProbe) first = secondProbe & 0xF;
      found = true;
      break;
    case 0x76:
    case 0xFF: {
      bool have = false;
      // A table of 1 to 40 bytes, from the record (which carries its first twenty; the bytes decoded
      // below lie among them) or from the adapter's copy.
      if (tableFromRecord) {
        have = tableLength >= 1 && tableLength <= 40;
      } else if (mm) {
        ULONG size = sizeof table;
        have = ulMMGetTableRevision(mm, 1, &tableRevision) == 0 && ulMMGetTableByType(mm, 1, table, &size) == 0 &&
               size >= 1 && size <= 40;
        tableLength = size;
      }
      if (!have) break;
      // Bytes a short table does not have read as 0.
      if (tableRevision == 0) {
        first = table[0];
        decoder = table[2] & 7;
        second = table[3] & 0xF;
        found = true;
      } else if (tableRevision == 1) {
        // With table[0] at 0x2C the first code is 12. Any revision other than 0 or 1 leaves
        // nothing found.
        first = table[0] & 0x1F;
        decoder = table[5] & 0xF;
        second = table[1] & 0xF;
        f = table[3] >> 7;
        x = table[4] & 0x60;
        found = true;
      }
      break;
    }
    default: break;
  }
  if (probeOut) *probeOut = probe;
  if (decoderOut) *decoderOut = static_cast<USHORT>(decoder);
  if (firstOut) *firstOut = static_cast<USHORT>(first);
  if (secondOut) *secondOut = static_cast<USHORT>(second);
  if (!present) return found ? TRUE : FALSE;
  *present = 0;
  if (!found) return FALSE;
  // Code 31 counts as none for the mask only; the caller's output above already holds 31.
  if (first == 31) first = 0;
  ULONG p = 0;
  bool m = false;
  switch (decoder) {
    case 2:
    case 3:
      p |= 0x4;
      m = true;
      break;
    case 6:
      p |= 0x20;
      if (x) p |= 0x40;
      m = true;
      break;
    case 7: p |= 0x4; break;
    // Other decoder codes still count as found, but with an empty mask.
    default: *present = p; return TRUE;
  }
  // On a parameter record the hardware is not touched, but the switch is still the adapter's own: the
  // adapter the query was sent to (a context-less caller reads it as 0).
  bool read = false;
  if (ReadDeviceDword(mm, u"AVSTreamUnified", 0, &read) && read) {
    // With the switch on, the bits from the first and second codes and 0x80 are never added:
    // decoder 6 with x set ends as 0x20.
    if (x) p &= ~0x40u;
    *present = p;
    return TRUE;
  }
  // Probe 0x70 with second byte 0x06 gives decoder 2, first 6 and second 3, so without the switch
  // the mask is 0x4, 0x2, 0x100 and 0x80, or 0x186. First code 5 is not listed and would add
  // 0x400.
  if (first) {
    p |= 0x2;
    bool listed = false;
    for (ULONG c : kListedFirstCodes) listed |= c == first;
    if (listed) {
      if (f) p |= 0x200;
    } else {
      p |= 0x400;
    }
    if (second != 15) p |= 0x100;
  } else if (second == 9) {
    p |= 0x100;
  }
  // Decoder 7 shares bit 0x4 with 2 and 3 but does not get this one.
  if (m) p |= 0x80;
  *present = p;
  return TRUE;
}

void vMMDetectHardware(MM_CONTEXT* mm) {
  // Cleared first so that a disabled feature or a failed detection leaves no bits from an earlier
  // run.
  mm->lib.hardwarePresent = 0;
  ULONG present = 0;
  UCHAR probe = 0;
  USHORT decoder = 0, first = 0, second = 0;
  // The feature check comes first, so a disabled feature means the decoder is not probed at all.
  if (FeatureOff(mm, MMF_SNIFFER) || !bMMDetectHardware(mm, &present, &probe, &decoder, &first, &second, nullptr)) {
    const ULONG zero = 0;
    bMMWriteRegistry(mm, kConfigurations, "Hardware Detection", kRegBinary, &zero, sizeof zero);
    return;
  }
  bMMWriteRegistry(mm, kConfigurations, "Decoder Type", kRegBinary, &decoder, sizeof decoder);
  mm->lib.hardwarePresent = present;
}

// Conditions 1 and 2 hold once window 0 or 1 has mode flags; every other code holds at once. A
// null context fails even for condition 0.
BOOL bMMRestoreCondition(MM_CONTEXT* mm, ULONG condition) {
  if (!mm) return FALSE;
  switch (condition) {
    case 0: return TRUE;
    case 1: return mm->lib.windows[0].modeFlags ? TRUE : FALSE;
    case 2: return mm->lib.windows[1].modeFlags ? TRUE : FALSE;
    default: return TRUE;
  }
}

}  // namespace mmlib

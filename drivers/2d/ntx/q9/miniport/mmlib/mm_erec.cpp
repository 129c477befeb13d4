// The error recorder: a ring of 100 (code, time) pairs per module under "ZELeRecord\eRecord_NN" of the
// adapter's device key, switched by the device key's "eRecordEnable".
#include <cstring>

#include "inc/erec.h"
#include "mmlib/mm_internal.h"

namespace {

constexpr ULONG kKeyChars = 260;

struct EREC_MODULE {
  ULONG id;
  ULONG ringIndex;  // next entry to write
  ULONG enabled;
  char keyText[kKeyChars + 1];
  const char* name;
};

constexpr ULONG kModuleIds[EREC_MODULE_SLOTS] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                                 0x10, 0x11, 0x81, 0x82, 0x83, 0x84, 0x85};
constexpr const char* kModuleNames[EREC_MODULE_SLOTS] = {
    "eRecord_01", "eRecord_02", "eRecord_03", "eRecord_04", "eRecord_05", "eRecord_06", "eRecord_07", "eRecord_08",
    "eRecord_10", "eRecord_11", "eRecord_81", "eRecord_82", "eRecord_83", "eRecord_84", "eRecord_85"};
static_assert([] {
  for (ULONG i = 1; i < EREC_MODULE_SLOTS; ++i)
    if (kModuleIds[i] <= kModuleIds[i - 1]) return false;
  return true;
}(), "module ids are sorted and unique");

EREC_MODULE g_modules[EREC_MODULE_SLOTS];
ULONG g_state = 0;             // 0 recording, else why it is off
PVOID g_extension = nullptr;  // the device extension whose key holds the rings

void InitModules() {
  static bool done = false;
  if (done) return;
  for (ULONG i = 0; i < EREC_MODULE_SLOTS; ++i) {
    g_modules[i] = EREC_MODULE{};
    g_modules[i].id = kModuleIds[i];
    g_modules[i].name = kModuleNames[i];
  }
  done = true;
}

// "0X" and exactly eight upper-case hexadecimal digits.
void AppendHex(char* out, ULONG value) {
  char* at = out + std::strlen(out);
  *at++ = '0';
  *at++ = 'X';
  for (int shift = 28; shift >= 0; shift -= 4) *at++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
  *at = 0;
}

void EntryName(char (&out)[32], const char* prefix, ULONG index) {
  out[0] = 0;
  std::strcat(out, prefix);
  AppendHex(out, index);
}

bool ReadValue(const char* key, const char* name, void* buffer, ULONG length) {
  if (!g_extension) return false;
  ULONG got = length;
  return mmlib::bMMReadRegistryExt(g_extension, key, name, mmlib::kRegBinary, buffer, &got) && got == length;
}

bool WriteValue(const char* key, const char* name, const void* data, ULONG length) {
  return g_extension && mmlib::bMMWriteRegistryExt(g_extension, key, name, mmlib::kRegBinary, data, length);
}

}  // namespace

extern "C" {

ULONG ulERecSetRegistryContext(ULONG moduleId, PVOID context) {
  if (!context) return EREC_INVALID;
  if (moduleId == EREC_MODULE_LIBRARY) {
    PVOID extension = static_cast<MM_CONTEXT*>(context)->extension;
    if (!extension) return EREC_INVALID;
    if (!g_extension) g_extension = extension;
    return EREC_OK;
  }
  if (moduleId == EREC_MODULE_TV) {
    if (!g_extension) g_extension = context;
    return EREC_OK;
  }
  return EREC_INVALID;
}

ULONG ulERecBindRegistry(ULONG moduleId, PVOID context) {
  if (!context) return EREC_NO_CONTEXT;
  return ulERecSetRegistryContext(moduleId, context);
}

ULONG ulERecClearRegistryContext(ULONG moduleId) {
  if (moduleId != EREC_MODULE_LIBRARY && moduleId != EREC_MODULE_TV) return EREC_INVALID;
  g_extension = nullptr;
  return EREC_OK;
}

ULONG ulERecReadEnable() {
  ULONG value = 0;
  if (!g_extension) {
    g_state = EREC_INVALID;
    return EREC_INVALID;
  }
  // An empty key text: the switch is a value of the device key itself.
  if (!ReadValue("", "eRecordEnable", &value, sizeof value)) {
    g_state = EREC_INVALID;
    return EREC_INVALID;
  }
  g_state = value ? EREC_OK : EREC_WRITE_FAILED;
  return EREC_OK;
}

ULONG ulERecGetState() { return g_state; }

ULONG ulERecFindModule(ULONG moduleId, PULONG slot) {
  InitModules();
  for (ULONG i = 0; i < EREC_MODULE_SLOTS; ++i) {
    if (g_modules[i].id == moduleId) {
      if (slot) *slot = i;
      return EREC_OK;
    }
  }
  return EREC_UNKNOWN_MODULE;
}

ULONG ulERecResumeIndex(ULONG slot) {
  if (slot >= EREC_MODULE_SLOTS) return EREC_INVALID;
  EREC_MODULE& m = g_modules[slot];
  m.keyText[0] = 0;
  std::strcat(m.keyText, "ZELeRecord\\");
  std::strcat(m.keyText, m.name);
  // The ring index is the number of entries already there; a full ring starts again at 0.
  ULONG count = 0;
  for (; count < EREC_RING_ENTRIES; ++count) {
    char name[32];
    EntryName(name, "Error_", count);
    ULONG code = 0;
    if (!ReadValue(m.keyText, name, &code, sizeof code)) break;
  }
  m.ringIndex = count >= EREC_RING_ENTRIES ? 0 : count;
  return EREC_OK;
}

ULONG ulERecRegisterModule(ULONG moduleId) {
  ulERecReadEnable();
  if (g_state != EREC_OK) return EREC_OK;
  ULONG slot = 0;
  if (ulERecFindModule(moduleId, &slot) != EREC_OK) return EREC_UNKNOWN_MODULE;
  g_modules[slot].enabled = 1;
  return ulERecResumeIndex(slot);
}

ULONG ulERecUnregisterModule(ULONG moduleId) {
  if (g_state != EREC_OK) return EREC_OK;
  ULONG slot = 0;
  if (ulERecFindModule(moduleId, &slot) != EREC_OK) return EREC_UNKNOWN_MODULE;
  g_modules[slot].enabled = 0;
  for (const EREC_MODULE& m : g_modules)
    if (m.enabled) return EREC_OK;
  ulERecClearRegistryContext(moduleId);
  return EREC_OK;
}

ULONG ulERecLogError(EREC_CODE code) {
  if (g_state != EREC_OK) return EREC_OK;
  ULONG slot = 0;
  if (ulERecFindModule(code >> 24, &slot) != EREC_OK) return EREC_UNKNOWN_MODULE;
  EREC_MODULE& m = g_modules[slot];
  // Without a registry context (released at the last unregistration) no report can be written.
  if (!g_extension) return EREC_WRITE_FAILED;
  // A module that never registered has no key text: its reports are refused, not written to the key.
  if (!m.enabled) return EREC_UNKNOWN_MODULE;
  char name[32];
  EntryName(name, "Error_", m.ringIndex);
  if (!WriteValue(m.keyText, name, &code, sizeof code)) return EREC_WRITE_FAILED;
  UCHAR time[8];
  mmlib::vMMGetSystemTime(time);
  EntryName(name, "Error_Time_", m.ringIndex);
  if (!WriteValue(m.keyText, name, time, sizeof time)) return EREC_WRITE_FAILED;
  m.ringIndex = m.ringIndex + 1 >= EREC_RING_ENTRIES ? 0 : m.ringIndex + 1;
  return EREC_OK;
}

// The TV object's entry: with the recorder off it answers 0 and writes nothing, as every entry does.
ULONG ulERecLog(EREC_CODE code) { return ulERecLogError(code); }

ULONG ulERecRingIndex(ULONG slot) { return slot < EREC_MODULE_SLOTS ? g_modules[slot].ringIndex : 0xFFFFFFFF; }

void vERecReset() {
  InitModules();
  for (EREC_MODULE& m : g_modules) {
    m.ringIndex = 0;
    m.enabled = 0;
    m.keyText[0] = 0;
  }
  g_state = 0;
  g_extension = nullptr;
}

}  // extern "C"

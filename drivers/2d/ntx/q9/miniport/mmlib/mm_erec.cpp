// The error recorder: a ring of 100 (code, time) pairs per module under "ZELeRecord\eRecord_NN" of the
// adapter's device key, switched by the device key's "eRecordEnable".
//
// The registry can be reached only at passive level, while the library reports its own errors also from
// paths that run above it (a VIP access that times out under the VIP request lock, a transfer's
// completion DPC). A report made above passive level is therefore kept, with the time it was made, and
// written by the next passive-level writer: the next report or flush (the library flushes where its VIP
// entries and its register-list requests return to a passive-level caller). Such a report answers 0 at
// once; it is lost only when the pending list is full (4102) or its module has gone by the time it is
// written.
//
// Locking: `g_busy` guards the module table, the state, the bound context and the pending reports. It is
// taken at HIGH_LEVEL, so that a report may come from any level, the interrupt service's included (a
// field interrupt's VIP read), and a holder is never interrupted on its processor; it is held for a few
// copies only, never across a registry access, and nothing is taken under it. `g_writer` (a
// synchronization event, signalled while free) lets one passive-level thread at a time count or write a
// ring, so two adapters' reports never take the same ring index.
#include <atomic>
#include <cstring>

#include "inc/erec.h"
#include "mmlib/mm_internal.h"
#include "win/ke.h"

namespace {

constexpr ULONG kKeyChars = 260;
constexpr ULONG kPendingReports = EREC_PENDING_REPORTS;

struct EREC_MODULE {
  ULONG id;
  ULONG ringIndex;  // next entry to write
  ULONG enabled;
  char keyText[kKeyChars + 1];
  const char* name;
};

struct EREC_REPORT {
  EREC_CODE code;
  UCHAR time[8];  // the system time at which it was reported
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
EREC_REPORT g_pending[kPendingReports];  // made above passive level, oldest at g_pendingFirst
ULONG g_pendingFirst = 0, g_pendingCount = 0;
std::atomic_flag g_busy = ATOMIC_FLAG_INIT;
KEVENT g_writer;

void ResetState() {
  for (ULONG i = 0; i < EREC_MODULE_SLOTS; ++i) {
    g_modules[i] = EREC_MODULE{};
    g_modules[i].id = kModuleIds[i];
    g_modules[i].name = kModuleNames[i];
  }
  g_state = 0;
  g_extension = nullptr;
  g_pendingFirst = g_pendingCount = 0;
  g_busy.clear();
  KeInitializeEvent(&g_writer, SynchronizationEvent, TRUE);
}

void InitRecorder() {
  static const bool done = [] {
    ResetState();
    return true;
  }();
  (void)done;
}

class Locked {
 public:
  Locked() {
    KeRaiseIrql(HIGH_LEVEL, &old_);
    while (g_busy.test_and_set(std::memory_order_acquire)) KeYieldProcessor();
  }
  ~Locked() {
    g_busy.clear(std::memory_order_release);
    KeLowerIrql(old_);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

bool Passive() { return KeGetCurrentIrql() == PASSIVE_LEVEL; }

// The passive-level writer's turn; false when the machine is stopping (nothing may be written then).
bool EnterWriter() { return KeWaitForSingleObject(&g_writer, Executive, KernelMode, FALSE, nullptr) == STATUS_SUCCESS; }
void LeaveWriter() { KeSetEvent(&g_writer, 0, FALSE); }

bool FindSlot(ULONG moduleId, ULONG* slot) { return ulERecFindModule(moduleId, slot) == EREC_OK; }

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

bool ReadValue(PVOID extension, const char* key, const char* name, void* buffer, ULONG length) {
  if (!extension) return false;
  ULONG got = length;
  return mmlib::bMMReadRegistryExt(extension, key, name, mmlib::kRegBinary, buffer, &got) && got == length;
}

bool WriteValue(PVOID extension, const char* key, const char* name, const void* data, ULONG length) {
  return extension && mmlib::bMMWriteRegistryExt(extension, key, name, mmlib::kRegBinary, data, length);
}

// Checks a report against a recording recorder (with g_busy held): 0 to write it, else the answer.
ULONG RefusalLocked(EREC_CODE code, ULONG* slot) {
  if (!FindSlot(code >> 24, slot)) return EREC_UNKNOWN_MODULE;
  // Without a registry context (released at the last unregistration) no report can be written.
  if (!g_extension) return EREC_WRITE_FAILED;
  // A module that never registered has no key text: its reports are refused, not written to the key.
  if (!g_modules[*slot].enabled) return EREC_UNKNOWN_MODULE;
  return EREC_OK;
}

// Writes one report at its module's ring index (the writer's turn held); the index moves on only when
// both values were written, so a failed write is retried at the same entry by the next report.
ULONG WriteReport(const EREC_REPORT& report) {
  char key[kKeyChars + 1];
  ULONG slot = 0, index = 0;
  PVOID extension = nullptr;
  {
    Locked lock;
    if (g_state != EREC_OK) return EREC_OK;  // switched off since it was made
    if (const ULONG refused = RefusalLocked(report.code, &slot)) return refused;
    std::memcpy(key, g_modules[slot].keyText, sizeof key);
    index = g_modules[slot].ringIndex;
    extension = g_extension;
  }
  char name[32];
  EntryName(name, "Error_", index);
  if (!WriteValue(extension, key, name, &report.code, sizeof report.code)) return EREC_WRITE_FAILED;
  EntryName(name, "Error_Time_", index);
  if (!WriteValue(extension, key, name, report.time, sizeof report.time)) return EREC_WRITE_FAILED;
  Locked lock;
  g_modules[slot].ringIndex = index + 1 >= EREC_RING_ENTRIES ? 0 : index + 1;
  return EREC_OK;
}

// Writes the reports kept from above passive level, oldest first (the writer's turn held).
void WritePendingReports() {
  for (;;) {
    EREC_REPORT report;
    {
      Locked lock;
      if (!g_pendingCount) return;
      report = g_pending[g_pendingFirst];
      g_pendingFirst = (g_pendingFirst + 1) % kPendingReports;
      g_pendingCount--;
    }
    WriteReport(report);
  }
}

}  // namespace

extern "C" {

ULONG ulERecSetRegistryContext(ULONG moduleId, PVOID context) {
  InitRecorder();
  if (!context) return EREC_INVALID;
  if (moduleId == EREC_MODULE_LIBRARY) {
    PVOID extension = static_cast<MM_CONTEXT*>(context)->extension;
    if (!extension) return EREC_INVALID;
    Locked lock;
    if (!g_extension) g_extension = extension;
    return EREC_OK;
  }
  if (moduleId == EREC_MODULE_TV) {
    Locked lock;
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
  InitRecorder();
  if (moduleId != EREC_MODULE_LIBRARY && moduleId != EREC_MODULE_TV) return EREC_INVALID;
  Locked lock;
  g_extension = nullptr;
  return EREC_OK;
}

// Passive level, as are registration, unregistration and the ring's resumption (their callers are the
// library's initialization and the TV-out object's enable and release paths).
ULONG ulERecReadEnable() {
  InitRecorder();
  PVOID extension = nullptr;
  {
    Locked lock;
    extension = g_extension;
  }
  ULONG value = 0;
  // An empty key text: the switch is a value of the device key itself.
  const bool read = extension && ReadValue(extension, "", "eRecordEnable", &value, sizeof value);
  Locked lock;
  g_state = !read ? EREC_INVALID : value ? EREC_OK : EREC_WRITE_FAILED;
  return read ? EREC_OK : EREC_INVALID;
}

ULONG ulERecGetState() {
  InitRecorder();
  Locked lock;
  return g_state;
}

// The module table is constant: the slot is found without the recorder's lock.
ULONG ulERecFindModule(ULONG moduleId, PULONG slot) {
  for (ULONG i = 0; i < EREC_MODULE_SLOTS; ++i) {
    if (kModuleIds[i] != moduleId) continue;
    if (slot) *slot = i;
    return EREC_OK;
  }
  return EREC_UNKNOWN_MODULE;
}

ULONG ulERecResumeIndex(ULONG slot) {
  InitRecorder();
  if (slot >= EREC_MODULE_SLOTS) return EREC_INVALID;
  if (!EnterWriter()) return EREC_INVALID;
  char key[kKeyChars + 1];
  PVOID extension = nullptr;
  {
    Locked lock;
    EREC_MODULE& m = g_modules[slot];
    m.keyText[0] = 0;
    std::strcat(m.keyText, "ZELeRecord\\");
    std::strcat(m.keyText, m.name);
    std::memcpy(key, m.keyText, sizeof key);
    extension = g_extension;
  }
  // The ring index is the number of entries already there; a full ring starts again at 0.
  ULONG count = 0;
  for (; count < EREC_RING_ENTRIES; ++count) {
    char name[32];
    EntryName(name, "Error_", count);
    ULONG code = 0;
    if (!ReadValue(extension, key, name, &code, sizeof code)) break;
  }
  {
    Locked lock;
    g_modules[slot].ringIndex = count >= EREC_RING_ENTRIES ? 0 : count;
  }
  LeaveWriter();
  return EREC_OK;
}

ULONG ulERecRegisterModule(ULONG moduleId) {
  ulERecReadEnable();
  if (ulERecGetState() != EREC_OK) return EREC_OK;
  ULONG slot = 0;
  if (ulERecFindModule(moduleId, &slot) != EREC_OK) return EREC_UNKNOWN_MODULE;
  {
    Locked lock;
    g_modules[slot].enabled = 1;
  }
  return ulERecResumeIndex(slot);
}

ULONG ulERecUnregisterModule(ULONG moduleId) {
  InitRecorder();
  if (ulERecGetState() != EREC_OK) return EREC_OK;
  ULONG slot = 0;
  if (ulERecFindModule(moduleId, &slot) != EREC_OK) return EREC_UNKNOWN_MODULE;
  {
    Locked lock;
    g_modules[slot].enabled = 0;
    for (const EREC_MODULE& m : g_modules)
      if (m.enabled) return EREC_OK;
  }
  // The last module left: the context is released (by the modules that bind one, ids 1 and 0x84).
  ulERecClearRegistryContext(moduleId);
  return EREC_OK;
}

ULONG ulERecLogError(EREC_CODE code) {
  InitRecorder();
  const bool passive = Passive();
  EREC_REPORT report{code, {}};
  mmlib::vMMGetSystemTime(report.time);
  {
    Locked lock;
    if (g_state != EREC_OK) return EREC_OK;
    ULONG slot = 0;
    if (const ULONG refused = RefusalLocked(code, &slot)) return refused;
    if (!passive) {
      if (g_pendingCount == kPendingReports) return EREC_WRITE_FAILED;
      g_pending[(g_pendingFirst + g_pendingCount) % kPendingReports] = report;
      g_pendingCount++;
      return EREC_OK;
    }
  }
  if (!EnterWriter()) return EREC_WRITE_FAILED;
  WritePendingReports();
  const ULONG result = WriteReport(report);
  LeaveWriter();
  return result;
}

// The TV object's entry: with the recorder off it answers 0 and writes nothing, as every entry does.
ULONG ulERecLog(EREC_CODE code) { return ulERecLogError(code); }

void vERecFlushPending() {
  InitRecorder();
  if (!Passive()) return;
  {
    Locked lock;
    if (!g_pendingCount) return;
  }
  if (!EnterWriter()) return;
  WritePendingReports();
  LeaveWriter();
}

// A module's ring index as the recorder keeps it (the registry shows only what was written); for the
// recorder's own checks, nothing of the package reads it.
ULONG ulERecRingIndex(ULONG slot) {
  InitRecorder();
  Locked lock;
  return slot < EREC_MODULE_SLOTS ? g_modules[slot].ringIndex : 0xFFFFFFFF;
}

// The recorder as an image load leaves it: its state is static for the life of the image, and a process
// that boots machine after machine (a test program) starts each one from it.
void vERecReset() {
  InitRecorder();
  ResetState();
}

}  // extern "C"

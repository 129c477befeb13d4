// The library's small services: registry values through the miniport, configuration space, the shadowed
// ROM, time and delays, frame-buffer addresses and the register window.
#include <cstring>

#include "inc/mm_service_table.h"
#include "mmlib/mm_internal.h"
#include "win/ke.h"
#include "win/mm.h"
#include "win/video.h"

namespace mmlib {
namespace {

constexpr ULONG kMaxNameChars = 255;

// subkey + "\" + name as UTF-16; false when it does not fit.
bool BuildName(const char* subkey, const char* name, WCHAR (&out)[kMaxNameChars + 1]) {
  ULONG n = 0;
  auto put = [&](const char* text) {
    for (; *text; ++text) {
      if (n == kMaxNameChars) return false;
      out[n++] = static_cast<WCHAR>(static_cast<UCHAR>(*text));
    }
    return true;
  };
  if (subkey && !(put(subkey) && put("\\"))) return false;
  if (!name || !put(name)) return false;
  out[n] = 0;
  return true;
}

}  // namespace

BOOL bMMReadRegistryExt(PVOID extension, const char* subkey, const char* name, ULONG type, PVOID buffer,
                        PULONG length) {
  if (!extension || !buffer || !length) return FALSE;
  WCHAR wide[kMaxNameChars + 1];
  if (!BuildName(subkey, name, wide)) return FALSE;
  MP_MM_REGISTRY_REQUEST r{.ulSize = MP_MM_REGISTRY_REQUEST_SIZE,
                           .ulFlags = MPMMREG_BINARY | MPMMREG_PRIMARY_KEY,
                           .pvName = wide,
                           .pvBuffer = buffer,
                           .ulDefault = 0,
                           .ulBufferLength = *length,
                           .ulValueLength = 0};
  if (ulMPMmReadRegistry(extension, &r) != MPMM_DONE) return FALSE;
  ULONG got = r.ulValueLength;
  if (type == kRegString) {
    // UTF-16 narrowed to 8-bit characters in place.
    auto* bytes = static_cast<UCHAR*>(buffer);
    const ULONG chars = got / 2;
    for (ULONG i = 0; i < chars; ++i) bytes[i] = bytes[2 * i];
    if (chars < *length) bytes[chars] = 0;
    got = chars;
  }
  *length = got;
  return TRUE;
}

BOOL bMMWriteRegistryExt(PVOID extension, const char* subkey, const char* name, ULONG, const void* data,
                         ULONG length) {
  if (!extension || !data) return FALSE;
  WCHAR wide[kMaxNameChars + 1];
  if (!BuildName(subkey, name, wide)) return FALSE;
  MP_MM_REGISTRY_REQUEST r{.ulSize = MP_MM_REGISTRY_REQUEST_SIZE,
                           .ulFlags = MPMMREG_BINARY | MPMMREG_PRIMARY_KEY,
                           .pvName = wide,
                           .pvBuffer = const_cast<void*>(data),
                           .ulDefault = 0,
                           .ulBufferLength = length,
                           .ulValueLength = 0};
  return ulMPMmWriteRegistry(extension, &r) == MPMM_DONE ? TRUE : FALSE;
}

BOOL bMMReadRegistry(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG type, PVOID buffer,
                     PULONG length) {
  return mm ? bMMReadRegistryExt(mm->extension, subkey, name, type, buffer, length) : FALSE;
}

BOOL bMMWriteRegistry(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG type, const void* data,
                      ULONG length) {
  return mm ? bMMWriteRegistryExt(mm->extension, subkey, name, type, data, length) : FALSE;
}

bool ReadDword(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG* value) {
  ULONG v = 0, length = sizeof v;
  if (!bMMReadRegistry(mm, subkey, name, kRegBinary, &v, &length) || length != sizeof v) return false;
  *value = v;
  return true;
}

bool WriteDword(MM_CONTEXT* mm, const char* subkey, const char* name, ULONG value) {
  return bMMWriteRegistry(mm, subkey, name, kRegBinary, &value, sizeof value) != FALSE;
}

ULONG ReadDeviceDword(MM_CONTEXT* mm, const char16_t* name, ULONG fallback, bool* read) {
  if (read) *read = false;
  if (!mm || !mm->extension) return fallback;
  ULONG value = 0;
  MP_MM_REGISTRY_REQUEST r{.ulSize = MP_MM_REGISTRY_REQUEST_SIZE,
                           .ulFlags = MPMMREG_DWORD | MPMMREG_PRIMARY_KEY,
                           .pvName = const_cast<char16_t*>(name),
                           .pvBuffer = &value,
                           .ulDefault = fallback,
                           .ulBufferLength = sizeof value,
                           .ulValueLength = 0};
  if (ulMPMmReadRegistry(mm->extension, &r) != MPMM_DONE) return fallback;
  if (read) *read = true;
  return value;
}

BOOL bMMReadPciConfig(MM_CONTEXT* mm, PVOID buffer, ULONG offset, ULONG length) {
  if (!mm || !mm->extension || !buffer || length == 0) return FALSE;
  MP_MM_CONFIG_REQUEST r{.ulSize = MP_MM_CONFIG_REQUEST_SIZE,
                         .ulFlags = MPMMCFG_OWN,
                         .pvBuffer = buffer,
                         .ulBus = 0,
                         .ulSlot = 0,
                         .ulOffset = offset,
                         .ulLength = length,
                         .ulTransferred = 0};
  return ulMPMmReadPciConfig(mm->extension, &r) == MPMM_DONE && r.ulTransferred == length ? TRUE : FALSE;
}

BOOL bMMIsMemorySpaceEnabled(MM_CONTEXT* mm) {
  ULONG command = 0;
  if (!bMMReadPciConfig(mm, &command, 4, sizeof command)) return FALSE;
  return (command & 0x2) ? TRUE : FALSE;
}

BOOL bMMReadRom(MM_CONTEXT* mm, PVOID buffer, ULONG offset, ULONG length) {
  if (!mm || !mm->extension || !buffer) return FALSE;
  if (length == 0) return TRUE;
  MP_MM_ROM_REQUEST r{.ulSize = MP_MM_ROM_REQUEST_SIZE,
                      .ulLength = length,
                      .pvBuffer = buffer,
                      .ulOffset = offset,
                      .ulReturned = 0};
  return ulMPMmReadRom(mm->extension, &r) == MPMM_DONE && r.ulReturned == length ? TRUE : FALSE;
}

bool RomByte(MM_CONTEXT* mm, ULONG offset, ULONG* value) {
  UCHAR b = 0;
  if (!bMMReadRom(mm, &b, offset, 1)) return false;
  *value = b;
  return true;
}

bool RomWord(MM_CONTEXT* mm, ULONG offset, ULONG* value) {
  UCHAR b[2] = {};
  if (!bMMReadRom(mm, b, offset, 2)) return false;
  *value = b[0] | (static_cast<ULONG>(b[1]) << 8);
  return true;
}

bool RomDword(MM_CONTEXT* mm, ULONG offset, ULONG* value) {
  UCHAR b[4] = {};
  if (!bMMReadRom(mm, b, offset, 4)) return false;
  *value = b[0] | (static_cast<ULONG>(b[1]) << 8) | (static_cast<ULONG>(b[2]) << 16) | (static_cast<ULONG>(b[3]) << 24);
  return true;
}

ULONG ulMMGetTickMs() {
  LARGE_INTEGER now{};
  KeQuerySystemTime(&now);
  return static_cast<ULONG>(static_cast<ULONGLONG>(now.QuadPart) / 10000);
}

void vMMGetSystemTime(PVOID time) {
  if (!time) return;
  LARGE_INTEGER now{};
  KeQuerySystemTime(&now);
  std::memcpy(time, &now.QuadPart, 8);
}

void vMMStall(ULONG microseconds) {
  // Whole milliseconds in one stall: the system time does not move while it is only read.
  if (microseconds >= 1000) VideoPortStallExecution((microseconds / 1000) * 1000);
  const ULONG rest = microseconds % 1000;
  if (rest < 50) {
    if (rest) VideoPortStallExecution(rest);
    return;
  }
  for (ULONG i = 0; i < rest / 50 + 1; ++i) VideoPortStallExecution(50);
}

namespace {
ULONGLONG Physical(PVOID linear) { return static_cast<ULONGLONG>(MmGetPhysicalAddress(linear).QuadPart); }
}  // namespace

BOOL bMMIsInFrameBuffer(MM_CONTEXT* mm, PVOID linear) {
  if (!mm || !mm->frameBuffer || !linear) return FALSE;
  const ULONGLONG base = Physical(mm->frameBuffer);
  const ULONGLONG at = Physical(linear);
  return at >= base && at <= base + mm->frameBufferSize ? TRUE : FALSE;
}

ULONGLONG ullMMGetBusAddress(MM_CONTEXT* mm, PVOID linear) {
  if (!mm || !linear) return 0;
  const ULONGLONG at = Physical(linear);
  if (!bMMIsInFrameBuffer(mm, linear)) return at;
  // Register 82: bits 0-15 the first card address >> 16 (the upper half is the last).
  const ULONGLONG chipBase = HasRegisters(mm) ? static_cast<ULONGLONG>(Reg(mm, 82) & 0xFFFF) * 0x10000 : 0;
  return at - Physical(mm->frameBuffer) + chipBase;
}

LONG lMMFrameBufferOffset(MM_CONTEXT* mm, ULONG_PTR value) {
  if (!mm) return -1;
  const auto base = reinterpret_cast<ULONG_PTR>(mm->frameBuffer);
  if (mm->frameBuffer && value >= base && value - base < mm->frameBufferSize) return static_cast<LONG>(value - base);
  if (value < mm->frameBufferSize) return static_cast<LONG>(value);
  return -1;
}

ULONGLONG ullMMCardAddress(MM_CONTEXT* mm, ULONG_PTR value) {
  const LONG offset = lMMFrameBufferOffset(mm, value);
  if (offset == -1) return 0;
  return static_cast<ULONGLONG>(static_cast<ULONG>(offset)) + mm->cardFrameBufferBase;
}

// The context its own extension holds (the extension is no device object to look up).
BOOL bMMIsContextValid(MM_CONTEXT* mm) {
  if (!mm || !mm->extension) return FALSE;
  return pMPGetMmObject(static_cast<HW_DEVICE_EXTENSION*>(mm->extension)) == mm ? TRUE : FALSE;
}

bool HasRegisters(const MM_CONTEXT* mm) { return mm && mm->registers; }

ULONG Reg(MM_CONTEXT* mm, ULONG index) {
  return READ_REGISTER_ULONG(static_cast<volatile ULONG*>(mm->registers) + index);
}

void SetReg(MM_CONTEXT* mm, ULONG index, ULONG value) {
  WRITE_REGISTER_ULONG(static_cast<volatile ULONG*>(mm->registers) + index, value);
}

UCHAR RegByte(MM_CONTEXT* mm, ULONG offset) {
  return READ_REGISTER_UCHAR(static_cast<volatile UCHAR*>(mm->registers) + offset);
}

void SetRegByte(MM_CONTEXT* mm, ULONG offset, UCHAR value) {
  WRITE_REGISTER_UCHAR(static_cast<volatile UCHAR*>(mm->registers) + offset, value);
}

bool WaitRegister(MM_CONTEXT* mm, ULONG index, ULONG mask, ULONG value) {
  constexpr ULONG kPollUs = 10, kLimitUs = 100000;
  for (ULONG waited = 0;; waited += kPollUs) {
    if ((Reg(mm, index) & mask) == value) return true;
    if (waited >= kLimitUs) return false;
    VideoPortStallExecution(kPollUs);
  }
}

BOOLEAN Synchronized(MM_CONTEXT* mm, PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context,
                     VIDEO_SYNCHRONIZE_PRIORITY priority) {
  if (!mm->extension || KeGetCurrentIrql() > DISPATCH_LEVEL) return routine(context);
  return VideoPortSynchronizeExecution(mm->extension, priority, routine, context);
}

namespace {
struct HostStatusChange {
  MM_CONTEXT* mm;
  ULONG clear;
  ULONG set;
};
BOOLEAN ChangeHostStatus(PVOID p) {
  const auto* c = static_cast<const HostStatusChange*>(p);
  const ULONG now = Reg(c->mm, kRegHostStatus);
  SetReg(c->mm, kRegHostStatus, (now & ~(c->clear | kHostTimedOut)) | c->set);
  return TRUE;
}
}  // namespace

void ModifyHostStatus(MM_CONTEXT* mm, ULONG clear, ULONG set) {
  if (!HasRegisters(mm)) return;
  HostStatusChange c{mm, clear, set};
  Synchronized(mm, ChangeHostStatus, &c);
}

PVOID MdlSystemAddress(PVOID raw) {
  auto* mdl = static_cast<MDL*>(raw);
  if (!mdl || !(mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))) return nullptr;
  return mdl->MappedSystemVa;
}

bool IsCaptureLessDevice(USHORT deviceId) {
  // Boards of these chips carry no capture section: VIP, the audio copy path and the engine idle check
  // of the capture side are off.
  constexpr USHORT kIds[] = {0x5A30, 0x5A31, 0x5A32, 0x5A33};
  for (USHORT id : kIds)
    if (id == deviceId) return true;
  return false;
}

}  // namespace mmlib

// Small engine services: the performance counter (the kernel's virtual clock), process and thread ids,
// floating-point state, debug output, user-memory probes and device attributes.
#include <cfenv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gdi/state.h"
#include "nt/host_threads.h"
#include "nt/kernel.h"
#include "nt/process.h"
#include "win/mm.h"

namespace sim::gdi {

namespace {

constexpr std::size_t kDebugLimit = 1000;

// EngGetCurrentThreadId's number for the calling thread (0: none yet).
std::atomic<ULONG_PTR> g_next_engine_thread_id{0x1000};
thread_local ULONG_PTR t_engine_thread_id = 0;
const sim::nt::ThreadReset kResetEngineThreadId([] { t_engine_thread_id = 0; });

// What a floating-point save holds: a marker (so a restore of a buffer nobody saved into is refused)
// and the thread's floating-point environment.
struct FloatSave {
  std::uint64_t marker;
  std::fenv_t env;
};
constexpr std::uint64_t kFloatSaved = 0x46505341564544ull;  // "DEVASPF"
// The size the engine asks drivers for: room for a full register image, as on the real processor.
constexpr ULONG kFloatSaveBytes = 528;
static_assert(sizeof(FloatSave) <= kFloatSaveBytes);

}  // namespace

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

void EngQueryPerformanceCounter(LONGLONG* pPerformanceCount) {
  if (!pPerformanceCount) ContractBreak("EngQueryPerformanceCounter", "no place for the count");
  *pPerformanceCount = KeQueryPerformanceCounter(nullptr).QuadPart;
}

void EngQueryPerformanceFrequency(LONGLONG* pFrequency) {
  if (!pFrequency) ContractBreak("EngQueryPerformanceFrequency", "no place for the frequency");
  LARGE_INTEGER f;
  KeQueryPerformanceCounter(&f);
  *pFrequency = f.QuadPart;
}

HANDLE EngGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(sim::nt::Kernel::current().processes().current_pid()));
}

HANDLE EngGetCurrentThreadId() {
  // A stable non-zero number per thread, a multiple of 4 like the kernel's ids.
  if (!t_engine_thread_id) t_engine_thread_id = g_next_engine_thread_id.fetch_add(4);
  return reinterpret_cast<HANDLE>(t_engine_thread_id);
}

ULONG EngSaveFloatingPointState(PVOID pBuffer, ULONG cjBufferSize) {
  if (!pBuffer || cjBufferSize == 0) return kFloatSaveBytes;
  if (cjBufferSize < kFloatSaveBytes) {
    Refuse("EngSaveFloatingPointState", "a buffer of " + std::to_string(cjBufferSize) + " bytes; it needs " +
                                            std::to_string(kFloatSaveBytes));
    return FALSE;
  }
  FloatSave save{};
  save.marker = kFloatSaved;
  std::fegetenv(&save.env);
  std::memcpy(pBuffer, &save, sizeof save);
  return TRUE;
}

BOOL EngRestoreFloatingPointState(PVOID pBuffer) {
  if (!pBuffer) {
    Refuse("EngRestoreFloatingPointState", "a null buffer");
    return FALSE;
  }
  FloatSave save;
  std::memcpy(&save, pBuffer, sizeof save);
  if (save.marker != kFloatSaved) {
    Refuse("EngRestoreFloatingPointState", "the buffer holds no saved state");
    return FALSE;
  }
  std::fesetenv(&save.env);
  save.marker = 0;  // each save is restored once
  std::memcpy(pBuffer, &save.marker, sizeof save.marker);
  return TRUE;
}

void EngDebugPrint(PCHAR StandardPrefix, PCHAR DebugMessage, va_list ap) {
  if (!DebugMessage) return;
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, DebugMessage, ap);
  std::string line = std::string(StandardPrefix ? StandardPrefix : "") + buf;
  if (std::getenv("TESSIVO_DEBUG_PRINT")) std::fprintf(stderr, "%s", line.c_str());
  auto& s = S();
  std::lock_guard lk(s.mu);
  if (s.debug.size() >= kDebugLimit) s.debug.pop_front();
  s.debug.push_back(std::move(line));
}

NTSTATUS EngProbeForReadAndWrite(PVOID Address, SIZE_T Length, ULONG Alignment) {
  if (Length == 0) return STATUS_SUCCESS;
  if (Alignment != 1 && Alignment != 2 && Alignment != 4 && Alignment != 8 && Alignment != 16) {
    Refuse("EngProbeForReadAndWrite", "alignment " + std::to_string(Alignment) + " is not 1, 2, 4, 8 or 16");
    return STATUS_INVALID_PARAMETER;
  }
  auto a = reinterpret_cast<ULONG_PTR>(Address);
  if (a % Alignment) return STATUS_DATATYPE_MISALIGNMENT;
  if (a + Length < a) return STATUS_ACCESS_VIOLATION;
  NTSTATUS st = ProbeForRead(Address, Length, Alignment);
  return NT_SUCCESS(st) ? ProbeForWrite(Address, Length, Alignment) : st;
}

BOOL EngQueryDeviceAttribute(HDEV hdev, ENG_DEVICE_ATTRIBUTE devAttr, PVOID, ULONG, PVOID pvOut, ULONG ulOutSize) {
  const char* service = "EngQueryDeviceAttribute";
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  if (!d || d->retired) {
    RefuseLocked(s, service, HandleText(hdev) + " is not a live device");
    return FALSE;
  }
  if (devAttr != QDA_ACCELERATION_LEVEL) {
    RefuseLocked(s, service, "unknown attribute " + std::to_string(devAttr));
    return FALSE;
  }
  if (!pvOut || ulOutSize < sizeof(DWORD)) {
    RefuseLocked(s, service, "the acceleration level needs a 4-byte output");
    return FALSE;
  }
  DWORD level = d->acceleration_level;
  std::memcpy(pvOut, &level, sizeof level);
  return TRUE;
}

}  // extern "C"

// Small helpers the library's tests share, on the plain fixture and on the booted rigs alike.
#pragma once

#include "inc/mmlib.h"
#include "win/ke.h"
#include "win/mm.h"

namespace mmtest {

// The packed-pixel 4:2:2 format code of the capture and video-port streams.
constexpr ULONG kYuy2 = 'Y' | ('U' << 8) | ('Y' << 16) | (static_cast<ULONG>('2') << 24);

inline PHYSICAL_ADDRESS Pa(ULONGLONG v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = static_cast<LONGLONG>(v);
  return p;
}

// An interrupt request as a client fills it: flag 0x40, called every time, priority 2, the callback in the
// slot of its kind.
inline MM_INTERRUPT_REQUEST InterruptRequest(ULONG request, ULONG source, ULONG kind = MMINT_KIND_DPC,
                                             PFN_MM_INTERRUPT_CALLBACK callback = nullptr, PVOID context = nullptr) {
  MM_INTERRUPT_REQUEST r{};
  r.size = MM_INTERRUPT_REQUEST_SIZE;
  r.flags = 0x40;
  r.request = request;
  r.sourceId = source;
  r.mode = 1;
  r.priority = 2;
  r.kind = kind;
  if (kind & MMINT_KIND_INTERRUPT) r.interruptCallback = callback;
  if (kind & MMINT_KIND_DPC) r.dpcCallback = callback;
  r.context = context;
  return r;
}

// Lets virtual time run on for `microseconds`, then runs the DPCs that queued meanwhile.
inline void RunFor(LONGLONG microseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -microseconds * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();
}

}  // namespace mmtest

// Small helpers the library's tests share, on the plain fixture and on the booted rigs alike.
#pragma once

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

// Lets virtual time run on for `microseconds`, then runs the DPCs that queued meanwhile.
inline void RunFor(LONGLONG microseconds) {
  LARGE_INTEGER interval;
  interval.QuadPart = -microseconds * 10;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  KeFlushQueuedDpcs();
}

}  // namespace mmtest

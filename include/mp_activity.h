// The 64-bit activity word of the driver-wide lock record (MP_SYNC_BLOCK). Operations in flight add
// their weight on entry and take it away on exit. Drawing on one head, escapes and the engine's window
// callback on another run at the same time without the lock, so every change is one locked 64-bit
// operation: the weight is added to the low dword with the carry into the high dword (and taken away
// with the borrow) in a single step, and no update is ever lost.
#pragma once

#include <atomic>

#include "win/types.h"

// A weight given as its high and low dwords.
constexpr ULONGLONG ullMPActivityWeight(ULONG ulHigh, ULONG ulLow) {
  return (static_cast<ULONGLONG>(ulHigh) << 32) | ulLow;
}

inline void vMPAddActivity(ULONGLONG* pullActivity, ULONGLONG ullWeight) {
  std::atomic_ref<ULONGLONG>(*pullActivity).fetch_add(ullWeight, std::memory_order_acq_rel);
}

inline void vMPSubtractActivity(ULONGLONG* pullActivity, ULONGLONG ullWeight) {
  std::atomic_ref<ULONGLONG>(*pullActivity).fetch_sub(ullWeight, std::memory_order_acq_rel);
}

inline ULONGLONG ullMPReadActivity(ULONGLONG* pullActivity) {
  return std::atomic_ref<ULONGLONG>(*pullActivity).load(std::memory_order_acquire);
}

static_assert(std::atomic_ref<ULONGLONG>::required_alignment <= alignof(ULONGLONG));

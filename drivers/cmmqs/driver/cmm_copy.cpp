// The module's three memory-copy routines. They copy the same bytes; the two SSE variants split a long
// copy into a plain head that aligns the destination, whole 128-byte blocks moved 16 bytes at a time,
// and a plain tail. The areas never overlap.
#include <immintrin.h>

#include <cstring>

#include "cmm_miniport.h"

namespace {

constexpr ULONG kBlock = 128;

void PlainCopy(PUCHAR d, const UCHAR* s, ULONG n) {
  for (ULONG i = 0; i < n; ++i) d[i] = s[i];
}

// Whole blocks to a 16-byte aligned destination, with aligned loads when the source is aligned too.
void SseBlocks(PUCHAR d, const UCHAR* s, ULONG ulBlocks, bool bPrefetch) {
  const bool aligned = (reinterpret_cast<ULONG_PTR>(s) % 16) == 0;
  for (ULONG b = 0; b < ulBlocks; ++b, d += kBlock, s += kBlock) {
    if (bPrefetch && b + 2 < ulBlocks) {  // the source lines two blocks ahead
      _mm_prefetch(reinterpret_cast<const char*>(s) + 2 * kBlock, _MM_HINT_NTA);
      _mm_prefetch(reinterpret_cast<const char*>(s) + 2 * kBlock + 64, _MM_HINT_NTA);
    }
    for (ULONG i = 0; i < kBlock; i += 16) {
      __m128i v = aligned ? _mm_load_si128(reinterpret_cast<const __m128i*>(s + i))
                          : _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      _mm_store_si128(reinterpret_cast<__m128i*>(d + i), v);
    }
  }
}

PVOID SplitCopy(PVOID pvDestination, const VOID* pvSource, CMM_COPY_PLAN plan, bool bPrefetch) {
  auto* d = static_cast<PUCHAR>(pvDestination);
  auto* s = static_cast<const UCHAR*>(pvSource);
  PlainCopy(d, s, plan.ulHead);
  d += plan.ulHead;
  s += plan.ulHead;
  SseBlocks(d, s, plan.ulBlocks, bPrefetch);
  d += plan.ulBlocks * kBlock;
  s += plan.ulBlocks * kBlock;
  PlainCopy(d, s, plan.ulTail);
  return pvDestination;
}

}  // namespace

CMM_COPY_PLAN CMM_PlanCopySse(ULONG_PTR ulDestination, ULONG ulLength) {
  if (ulLength <= 512) return {0, 0, ulLength};
  ULONG head = 16 - static_cast<ULONG>(ulDestination % 16);  // 16 when already aligned
  ULONG rest = ulLength - head;
  return {head, rest / kBlock, rest % kBlock};
}

CMM_COPY_PLAN CMM_PlanCopySsePrefetch(ULONG_PTR ulDestination, ULONG ulLength) {
  if (ulLength < 256) return {0, 0, ulLength};
  ULONG head = static_cast<ULONG>((32 - ulDestination % 32) % 32);
  ULONG rest = ulLength - head;
  return {head, rest / kBlock, rest % kBlock};
}

extern "C" {

PVOID CMM_CopyMemory(PVOID pvDestination, const VOID* pvSource, ULONG ulLength) {
  if (ulLength) std::memcpy(pvDestination, pvSource, ulLength);
  return pvDestination;
}

PVOID CMM_CopyMemorySse(PVOID pvDestination, const VOID* pvSource, ULONG ulLength) {
  return SplitCopy(pvDestination, pvSource, CMM_PlanCopySse(reinterpret_cast<ULONG_PTR>(pvDestination), ulLength),
                   false);
}

PVOID CMM_CopyMemorySsePrefetch(PVOID pvDestination, const VOID* pvSource, ULONG ulLength) {
  return SplitCopy(pvDestination, pvSource,
                   CMM_PlanCopySsePrefetch(reinterpret_cast<ULONG_PTR>(pvDestination), ulLength), true);
}

}  // extern "C"

PFN_CMM_COPY_MEMORY CMM_SelectCopyRoutine(ULONG flCopyFlags) {
  if (flCopyFlags & CMM_COPY_FLAG_SSE) return &CMM_CopyMemorySse;
  if (flCopyFlags & CMM_COPY_FLAG_SSE_PREFETCH) return &CMM_CopyMemorySsePrefetch;
  return &CMM_CopyMemory;
}

void CMM_SetCopyRoutine(ULONG flCopyFlags) { g_CmmModule.pfnCopyMemory = CMM_SelectCopyRoutine(flCopyFlags); }

// How the programs' allocator treats large blocks. glibc maps a block of 128 KB and more on its own and
// unmaps it when freed, and gives the top of its heap back when 128 KB of it lie free: every screen-sized
// image, bitmap or log made again after a free then costs fresh host pages, each a fault and a zeroing.
// Kept in the heap instead, a freed block serves the next one. Called first thing in main.
//
// The heap's first stretch is also laid out at once and advised for 2 MB host pages: a screen-sized
// picture then costs a few faults, not one per 4 KB (on a virtual host each fault and each first touch
// of a small page is dear). Only the pages touched are backed, as before; what a block reads is unchanged.
#pragma once

#include <cstddef>  // the C library's own macros

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace tessivo {

inline void KeepFreedHostMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes: bigger blocks are still mapped apart
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // One growth of the heap by the stretch (a block larger than what the heap has free makes it grow by
  // the block and the pad), advised whole; later growth takes small pages as usual.
  constexpr std::uintptr_t kLargePage = 2 << 20, kStretch = 256 << 20;
  const auto start = reinterpret_cast<std::uintptr_t>(sbrk(0));
  mallopt(M_TOP_PAD, int(kStretch));
  void* volatile block = std::malloc(1 << 20);  // volatile: a compiler drops a malloc freed unused
  std::free(block);
  mallopt(M_TOP_PAD, 128 << 10);  // glibc's own pad
  const auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  const std::uintptr_t from = (start + kLargePage - 1) & ~(kLargePage - 1), to = end & ~(kLargePage - 1);
  if (start != std::uintptr_t(-1) && to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace tessivo

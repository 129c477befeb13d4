// How the programs' allocator treats large blocks. glibc maps a block of 128 KB and more on its own and
// unmaps it when freed, and gives the top of its heap back when 128 KB of it lie free: every screen-sized
// image, bitmap or log made again after a free then costs fresh host pages, each a fault and a zeroing.
// Kept in the heap instead, a freed block serves the next one. Called first thing in main.
#pragma once

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#include <malloc.h>
#endif

namespace tessivo {

inline void KeepFreedHostMemory() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc takes: bigger blocks are still mapped apart
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#endif
}

}  // namespace tessivo

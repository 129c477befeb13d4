// Small helpers shared by the driver-facing memory calls.
#pragma once

#include "nt/physmem.h"
#include "win/mm.h"

namespace sim::nt {

inline Caching CachingOf(MEMORY_CACHING_TYPE t) {
  switch (t) {
    case MmNonCached: return Caching::NonCached;
    case MmWriteCombined: return Caching::WriteCombined;
    default: return Caching::Cached;
  }
}

}  // namespace sim::nt

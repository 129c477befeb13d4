/*
 * Hands out and takes back kernel pool memory for the engine and for drivers. A driver allocation
 * passes flag and size checks, then goes to the pool, and is then entered by address in the shared
 * engine state with its size, tag and pool type. A free must find that entry first, because the
 * caller gives no tag and the entry supplies it. The entries are touched only under the state's
 * mutex, while the pool calls run outside it.
 */
#include "gdi/memory.h"

#include <cstring>
#include <optional>

#include "gdi/state.h"
#include "nt/kernel.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "win/mm.h"
#include "win/winddi.h"

namespace sim::gdi {

void* PoolAllocate(bool paged, std::size_t bytes, ULONG tag) {
  return ExAllocatePoolWithTag(paged ? PagedPool : NonPagedPool, bytes, tag);
}

void PoolFree(void* p, ULONG tag) { ExFreePoolWithTag(p, tag); }

void* AllocEngineBits(std::size_t bytes) { return PoolAllocate(false, bytes, kBitmapBitsTag); }
void FreeEngineBits(void* p) { PoolFree(p, kBitmapBitsTag); }

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

PVOID EngAllocMem(ULONG Flags, ULONG MemSize, ULONG Tag) {
  constexpr ULONG kKnown = FL_ZERO_MEMORY | FL_NONPAGED_MEMORY;
  if (Flags & ~kKnown) {
    Refuse("EngAllocMem", "unknown flags " + std::to_string(Flags));
    return nullptr;
  }
  if (MemSize == 0) {
    Refuse("EngAllocMem", "a block of 0 bytes");
    return nullptr;
  }
  bool paged = !(Flags & FL_NONPAGED_MEMORY);
  void* p = PoolAllocate(paged, MemSize, Tag);
  if (!p) {
    Refuse("EngAllocMem", "the pool has no " + std::to_string(MemSize) + " bytes");
    return nullptr;
  }
  if (Flags & FL_ZERO_MEMORY) std::memset(p, 0, MemSize);
  auto& s = S();
  std::lock_guard lk(s.mu);
  s.memory[p] = MemoryBlock{MemSize, Tag, paged};
  return p;
}

// The entry goes before the block does: if the block were freed first, the pool could give its
// address to another thread, whose new entry would then be erased here.
void EngFreeMem(PVOID Mem) {
  if (!Mem) return;
  auto& s = S();
  std::optional<ULONG> tag;
  {
    std::lock_guard lk(s.mu);
    if (auto it = s.memory.find(Mem); it != s.memory.end()) {
      tag = it->second.tag;
      s.memory.erase(it);
    } else {
      RefuseLocked(s, "EngFreeMem", HandleText(Mem) + " is not a block of EngAllocMem (or was freed already)");
    }
  }
  // Freeing what is not a live block of ours stops the machine, as the pool does.
  if (!tag) KeBugCheckEx(sim::nt::kBadPoolCaller, sim::nt::kPoolUnknownAddress, reinterpret_cast<ULONG_PTR>(Mem), 0, 0);
  PoolFree(Mem, *tag);
}

}  // extern "C"

// Engine memory: driver blocks (EngAllocMem) and the bits of engine-allocated bitmaps, all from the
// kernel's tagged pool, so the pool ledger shows what a driver or the engine still holds.
#pragma once

#include <cstddef>

#include "win/types.h"

namespace sim::gdi {

constexpr ULONG MakeTag(const char (&s)[5]) {
  return static_cast<ULONG>(static_cast<unsigned char>(s[0])) | (static_cast<ULONG>(static_cast<unsigned char>(s[1])) << 8) |
         (static_cast<ULONG>(static_cast<unsigned char>(s[2])) << 16) |
         (static_cast<ULONG>(static_cast<unsigned char>(s[3])) << 24);
}

// Pool tag of the bits of bitmaps the engine allocates itself.
constexpr ULONG kBitmapBitsTag = MakeTag("Gbmp");

// Where the engine takes and gives back pool memory.
void* PoolAllocate(bool paged, std::size_t bytes, ULONG tag);
void PoolFree(void* p, ULONG tag);

void* AllocEngineBits(std::size_t bytes);
void FreeEngineBits(void* p);

}  // namespace sim::gdi

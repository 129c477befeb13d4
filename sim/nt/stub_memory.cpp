// Placeholder until the memory manager lands (physical memory and pool).
#include "nt/physmem.h"
#include "nt/pool.h"

namespace sim::nt {
struct PhysicalMemory::Impl {};
PhysicalMemory::PhysicalMemory(Kernel&) {}
PhysicalMemory::~PhysicalMemory() = default;
struct Pool::Impl {};
Pool::Pool(Kernel&) {}
Pool::~Pool() = default;
}  // namespace sim::nt

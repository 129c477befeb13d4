// Placeholder until the memory manager lands (physical memory and pool).
#include "nt/physmem.h"
#include "nt/pool.h"

namespace sim::nt {
struct PhysicalMemory::Impl {};
PhysicalMemory::PhysicalMemory(Kernel&) {}
PhysicalMemory::~PhysicalMemory() = default;
std::uint64_t PhysicalMemory::page_directory_of(std::uint32_t) { return 0; }  // no address spaces yet
struct Pool::Impl {};
Pool::Pool(Kernel&) {}
Pool::~Pool() = default;
}  // namespace sim::nt

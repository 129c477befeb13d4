// Driver calls over kernel mappings, physical addresses, contiguous memory, user memory and the
// page-table self-map.
#include "nt/kernel.h"
#include "nt/mm_internal.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "win/ke.h"
#include "win/mm.h"

using sim::nt::Kernel;
namespace nt = sim::nt;

namespace {

// Checks the arguments of the driver-facing memory calls and passes them on to the running
// kernel's physical memory, or to the user spaces reached through it. Calls on user memory or the
// page-table self-map also pass the current process id, so the same address can give different
// results in different processes. Failed mappings and allocations come back as null, while a bad
// unmap or contiguous free stops the machine.
nt::PhysicalMemory& MapProcess() { return Kernel::current().phys(); }
std::uint32_t MapPid() { return Kernel::current().processes().current_pid(); }
// CachingOf turns any value it does not know into Cached, so an out-of-range type has to be
// refused before the conversion.
bool ValidCache(MEMORY_CACHING_TYPE c) { return c >= MmNonCached && c < MmMaximumCacheType; }

// The alignment must be a power of two from 1 to 16, and it is checked even for an empty buffer.
// With alignment 4, address 0x1002 leaves 2 under the mask 3 and is misaligned.
NTSTATUS Probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
  if (alignment == 0 || alignment > 16 || (alignment & (alignment - 1))) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;
  if (reinterpret_cast<ULONG_PTR>(address) & (alignment - 1)) return STATUS_DATATYPE_MISALIGNMENT;
  return MapProcess().user().probe(MapPid(), const_cast<const void*>(address), length, write);
}

}  // namespace

extern "C" {

PVOID MmMapIoSpace(PHYSICAL_ADDRESS pa, SIZE_T bytes, MEMORY_CACHING_TYPE cache) {
  if (pa.QuadPart < 0 || bytes == 0 || !ValidCache(cache)) return nullptr;
  return MapProcess().map(static_cast<std::uint64_t>(pa.QuadPart), bytes, nt::CachingOf(cache));
}

void MmUnmapIoSpace(PVOID base, SIZE_T bytes) {
  if (!MapProcess().unmap(base, bytes))
    KeBugCheckEx(0xC4, nt::kMmBadUnmap, reinterpret_cast<ULONG_PTR>(base), bytes, 0);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID base) {
  PHYSICAL_ADDRESS r;
  // An address with no translation yields 0, so callers have to treat 0 as failure.
  r.QuadPart = static_cast<LONGLONG>(MapProcess().physical_of(base).value_or(0));
  return r;
}

BOOLEAN MmIsAddressValid(PVOID va) {
  auto a = reinterpret_cast<ULONG_PTR>(va);
  auto& phys = MapProcess();
  // The self-map and user ranges are settled first, because the last line would otherwise accept
  // their unmapped addresses as host memory.
  if (a >= nt::kSelfMapTables && a < nt::kSelfMapEnd)
    return phys.user().translate(MapPid(), static_cast<std::uint32_t>(a)) ? TRUE : FALSE;
  if (a >= nt::kUserBase && a < nt::kUserEnd) {
    auto w = phys.user().where(va);
    return w && w->present && w->pid == MapPid() ? TRUE : FALSE;
  }
  if (phys.kernel_mapped(va)) return TRUE;
  // Host memory outside the managed ranges (images, stacks, the host heap) is resident; a hole of the
  // kernel space is not.
  return a >= nt::kUserBase && !phys.in_kernel_space(va) ? TRUE : FALSE;
}

PVOID MmAllocateContiguousMemory(SIZE_T bytes, PHYSICAL_ADDRESS highest) {
  // The limit is signed; cast to unsigned, a negative one would become a huge limit.
  if (highest.QuadPart < 0) return nullptr;
  return MapProcess().allocate_contiguous_mapped(bytes, 0, static_cast<std::uint64_t>(highest.QuadPart), 0, nt::Caching::Cached).kva;
}

PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T bytes, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache) {
  if (lowest.QuadPart < 0 || highest.QuadPart < lowest.QuadPart || boundary.QuadPart < 0 || !ValidCache(cache))
    return nullptr;
  return MapProcess()
      .allocate_contiguous_mapped(bytes, static_cast<std::uint64_t>(lowest.QuadPart),
                                  static_cast<std::uint64_t>(highest.QuadPart),
                                  static_cast<std::uint64_t>(boundary.QuadPart), nt::CachingOf(cache))
      .kva;
}

void MmFreeContiguousMemory(PVOID base) {
  if (!MapProcess().free_contiguous_mapped(base))
    KeBugCheckEx(0xC4, nt::kMmBadContiguousFree, reinterpret_cast<ULONG_PTR>(base), 0, 0);
}

PVOID MmLockPagableDataSection(PVOID address) { return address; }

void MmUnlockPagableImageSection(PVOID) {}

NTSTATUS MmMapUserAddressesToPage(PVOID base, SIZE_T bytes, PVOID page_address) {
  auto& phys = MapProcess();
  if (!base || !page_address || !phys.kernel_mapped(page_address)) return STATUS_INVALID_PARAMETER;
  // The dereference relies on the kernel_mapped check above. Masking drops the offset, so a
  // page_address in mid-page still selects the whole page.
  std::uint64_t pa = *phys.physical_of(page_address) & ~std::uint64_t{PAGE_SIZE - 1};
  return phys.user().map_to_page(MapPid(), base, bytes, pa);
}

NTSTATUS ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
  return Probe(address, length, alignment, false);
}

NTSTATUS ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
  return Probe(address, length, alignment, true);
}

// An entry that cannot be read gives 0, the same as an empty entry.
ULONG MmReadSelfMap(ULONG address) { return MapProcess().user().read_self_map(MapPid(), address).value_or(0); }

void MmWriteSelfMap(ULONG address, ULONG value) { MapProcess().user().write_self_map(MapPid(), address, value); }

}  // extern "C"

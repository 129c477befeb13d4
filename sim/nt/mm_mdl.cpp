// Memory descriptor lists: the page lists behind locked buffers, their kernel and user mappings, and
// pages allocated for an MDL. MDLs come from the pool under the tag "Mdl ", so leaks show in its ledger.
#include <cstring>
#include <vector>

#include "nt/kernel.h"
#include "nt/mm_internal.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "win/ke.h"
#include "win/mm.h"

using sim::nt::Kernel;
namespace nt = sim::nt;

namespace {

// Takes memory descriptor lists through their states, which MdlFlags records: frames unknown,
// frames valid, mapped. A new list starts with zeroed frame numbers; building it over nonpaged
// pool or locking its buffer fills them in, while pages allocated for an MDL arrive with their
// list already filled. Mapping calls need valid frames, and a locked list must be unlocked before
// it is freed. Bad buffers mostly return a status or null, but a call in the wrong state stops the
// machine.
constexpr ULONG kMdlTag = nt::PoolTag("Mdl ");
// The size field is 16 bits, read unsigned: a list describes up to about 64 MB.
constexpr std::size_t kMaxMdlPages = (0xFFFF - sizeof(MDL)) / sizeof(PFN_NUMBER);
// The field is a signed SHORT, so large lists would read as negative without the cast. A 48 MB
// buffer has 12288 frames, 49152 bytes at 4 bytes each, which is past 32767.
std::size_t SizeOf(const MDL* mdl) { return static_cast<USHORT>(mdl->Size); }
// Any one of these flags means the page array holds real frame numbers.
constexpr SHORT kPfnsValid = MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL | MDL_PAGES_FROM_ALLOCATOR;

nt::PhysicalMemory& P() { return Kernel::current().phys(); }
std::uint32_t Pid() { return Kernel::current().processes().current_pid(); }

// Counts the pages touched, not the bytes divided by the page size: 8192 bytes from offset 10
// touch three pages.
ULONG PagesOf(const MDL* mdl) { return MmPagesSpanned(MmGetMdlVirtualAddress(mdl), mdl->ByteCount); }

// The MDL and the room its page array needs, or a stop for a broken one.
PMDL Checked(PMDL mdl, const char* where) {
  if (!mdl) KeBugCheckEx(0xC4, nt::kMmBadMdl, 0, 0, reinterpret_cast<ULONG_PTR>(where));
  // Loops over the page array run to PagesOf, which follows ByteCount. If ByteCount grew after
  // allocation, they would run past the end of the block, so the recorded size must cover it.
  std::size_t need = sizeof(MDL) + sizeof(PFN_NUMBER) * PagesOf(mdl);
  if (SizeOf(mdl) < need) KeBugCheckEx(0xC4, nt::kMmBadMdl, reinterpret_cast<ULONG_PTR>(mdl), SizeOf(mdl), need);
  return mdl;
}

[[noreturn]] void BadState(PMDL mdl) {
  KeBugCheckEx(0xC4, nt::kMmBadMdl, reinterpret_cast<ULONG_PTR>(mdl), static_cast<ULONG_PTR>(mdl->MdlFlags), 0);
}

std::vector<std::uint64_t> PhysicalPages(PMDL mdl) {
  ULONG n = PagesOf(mdl);
  std::vector<std::uint64_t> pas(n);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  // The frame is widened before the shift so that pages above 4 GB survive: frame 0x100000 becomes
  // 0x100000000, which 32 bits would cut to 0.
  for (ULONG i = 0; i < n; ++i) pas[i] = std::uint64_t{pfn[i]} << PAGE_SHIFT;
  return pas;
}

bool MdlInUserRange(ULONG_PTR a) { return a >= nt::kUserBase && a < nt::kUserEnd; }
bool InSelfMap(ULONG_PTR a) { return a >= nt::kSelfMapTables && a < nt::kSelfMapEnd; }

}  // namespace

extern "C" {

PMDL IoAllocateMdl(PVOID va, ULONG length, BOOLEAN, BOOLEAN, PVOID) {
  auto a = reinterpret_cast<ULONG_PTR>(va);
  // The second test catches a buffer whose end wraps round the address space.
  if (length == 0 || a + length < a) return nullptr;
  ULONG pages = MmPagesSpanned(va, length);
  // A longer list would overflow the 16-bit Size field, and Checked would then see the wrong size.
  if (pages > kMaxMdlPages) return nullptr;
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, MmSizeOfMdl(va, length), kMdlTag));
  if (!mdl) return nullptr;
  MmInitializeMdl(mdl, va, length);
  mdl->MdlFlags = MDL_ALLOCATED_FIXED_SIZE;
  std::memset(MmGetMdlPfnArray(mdl), 0, sizeof(PFN_NUMBER) * pages);
  return mdl;
}

// Freeing the list of pages that are still locked would leave them locked for good.
void IoFreeMdl(PMDL mdl) {
  if (mdl && (mdl->MdlFlags & MDL_PAGES_LOCKED))
    KeBugCheckEx(0xC4, nt::kMmFreeLockedMdl, reinterpret_cast<ULONG_PTR>(mdl), PagesOf(mdl),
                 reinterpret_cast<ULONG_PTR>(mdl->Process));
  ExFreePoolWithTag(mdl, kMdlTag);
}

void MmBuildMdlForNonPagedPool(PMDL mdl) {
  Checked(mdl, "MmBuildMdlForNonPagedPool");
  // Rebuilding a locked, allocated or mapped list would lose its page locks or its mapping.
  if (mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_PAGES_FROM_ALLOCATOR | MDL_MAPPED_TO_SYSTEM_VA)) BadState(mdl);
  auto& phys = P();
  ULONG n = PagesOf(mdl);
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  bool io = false;
  for (ULONG i = 0; i < n; ++i) {
    auto* page = static_cast<PUCHAR>(mdl->StartVa) + (ULONG_PTR{i} << PAGE_SHIFT);
    if (!phys.kernel_mapped(page)) KeBugCheckEx(0x50 /*PAGE_FAULT_IN_NONPAGED_AREA*/, reinterpret_cast<ULONG_PTR>(page), 0, 0, 0);
    std::uint64_t pa = *phys.physical_of(page);
    // One device page is enough to mark the whole list as I/O space.
    io = io || phys.is_mmio(pa);
    pfn[i] = static_cast<PFN_NUMBER>(pa >> PAGE_SHIFT);
  }
  mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
  if (io) mdl->MdlFlags |= MDL_IO_SPACE;
  // The buffer already has a kernel address, so that address serves as the mapping.
  // MDL_MAPPED_TO_SYSTEM_VA stays clear, which keeps the unmap paths from tearing down the pool's
  // own mapping.
  mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
}

// Frames are gathered first, by a path chosen from the start address: user memory, self-map or
// other kernel memory. The page array, the page locks and the flag follow only once every page has
// been found, so a failure leaves the MDL unlocked.
NTSTATUS MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION op) {
  if (!mdl) return STATUS_INVALID_PARAMETER;
  Checked(mdl, "MmProbeAndLockPages");
  if (mdl->MdlFlags & kPfnsValid) BadState(mdl);
  auto va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
  ULONG n = PagesOf(mdl);
  // Modify access counts as a write too, so read-only pages refuse it.
  bool write = op != IoReadAccess;
  std::uint32_t pid = Pid();
  auto& phys = P();
  std::vector<std::uint64_t> pas;
  if (MdlInUserRange(va)) {
    // User pages may be paged out: touching them above APC level stops the machine, as a checked build does.
    if (KIRQL level = KeGetCurrentIrql(); level >= DISPATCH_LEVEL)
      KeBugCheckEx(0xA /*IRQL_NOT_LESS_OR_EQUAL*/, va, level, write ? 1 : 0, 0);
    NTSTATUS s = phys.user().lock(pid, reinterpret_cast<void*>(va), mdl->ByteCount, write, &pas);
    if (!NT_SUCCESS(s)) return s;
  } else if (mode != KernelMode) {
    return STATUS_ACCESS_VIOLATION;
  } else if (InSelfMap(va)) {
    // The process's own page-table pages, through the self-map.
    for (ULONG i = 0; i < n; ++i) {
      auto pa = phys.user().translate(pid, static_cast<std::uint32_t>((va & ~ULONG_PTR{PAGE_SIZE - 1}) + (i << PAGE_SHIFT)));
      if (!pa) return STATUS_ACCESS_VIOLATION;
      pas.push_back(*pa & ~std::uint64_t{PAGE_SIZE - 1});
    }
  } else {
    for (ULONG i = 0; i < n; ++i) {
      auto* page = static_cast<PUCHAR>(mdl->StartVa) + (ULONG_PTR{i} << PAGE_SHIFT);
      if (!phys.kernel_mapped(page)) return STATUS_ACCESS_VIOLATION;
      pas.push_back(*phys.physical_of(page));
    }
  }
  if (pas.size() != n) return STATUS_ACCESS_VIOLATION;
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  for (ULONG i = 0; i < n; ++i) pfn[i] = static_cast<PFN_NUMBER>(pas[i] >> PAGE_SHIFT);
  // User pages and the process's own page tables are charged to the process; kernel pages to nobody.
  const std::uint32_t owner = MdlInUserRange(va) || InSelfMap(va) ? pid : 0;
  phys.lock_pages(owner, pas.data(), pas.size());
  // Process holds the owner's id rather than a pointer. MmUnlockPages reads it back, so the locks
  // are taken off the right process even when another one is current.
  mdl->Process = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(owner));
  mdl->MdlFlags |= MDL_PAGES_LOCKED;
  return STATUS_SUCCESS;
}

void MmUnlockPages(PMDL mdl) {
  Checked(mdl, "MmUnlockPages");
  if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) BadState(mdl);
  auto pas = PhysicalPages(mdl);
  P().unlock_pages(static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(mdl->Process)), pas.data(), pas.size());
  // A kernel mapping made while the pages were locked goes with the lock; otherwise it would still
  // reach pages that the list no longer holds.
  if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
    P().unmap(mdl->MappedSystemVa, mdl->ByteCount, nt::MapOwner::Mdl);
    mdl->MappedSystemVa = nullptr;
  }
  mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
  mdl->Process = nullptr;
}

PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID requested,
                                   ULONG bugcheck_on_failure, ULONG) {
  // A user view is not recorded in the MDL, so the caller must keep the returned address to unmap
  // it. Unknown frames give null here, where the kernel path stops the machine.
  if (mode == UserMode) {
    if (!mdl || !(mdl->MdlFlags & kPfnsValid) || cache < 0 || cache >= MmMaximumCacheType) return nullptr;
    Checked(mdl, "MmMapLockedPagesSpecifyCache");
    if (reinterpret_cast<ULONG_PTR>(requested) & (PAGE_SIZE - 1)) return nullptr;
    auto pas = PhysicalPages(mdl);
    void* base = P().user().map_pages(Pid(), pas.data(), pas.size(), true, nt::CachingOf(cache), nt::kUserEnd, requested);
    return base ? static_cast<PUCHAR>(base) + mdl->ByteOffset : nullptr;
  }
  Checked(mdl, "MmMapLockedPagesSpecifyCache");
  // A list has room for one system mapping. A second would overwrite MappedSystemVa and lose the
  // first, so repeat callers go through MmGetSystemAddressForMdlSafe.
  if (!(mdl->MdlFlags & kPfnsValid) || (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) BadState(mdl);
  // Pool returns before the cache check, so the requested type plays no part for it.
  if (mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) return mdl->MappedSystemVa;
  if (cache < 0 || cache >= MmMaximumCacheType) return nullptr;
  auto pas = PhysicalPages(mdl);
  void* va = pas.empty() ? nullptr : P().map_pages(pas.data(), pas.size(), nt::CachingOf(cache), nt::MapOwner::Mdl);
  if (!va) {
    if (bugcheck_on_failure) KeBugCheckEx(0x3F /*NO_MORE_SYSTEM_PTES*/, 0, pas.size(), 0, 0);
    return nullptr;
  }
  mdl->MappedSystemVa = static_cast<PUCHAR>(va) + mdl->ByteOffset;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID base, PMDL mdl) {
  Checked(mdl, "MmUnmapLockedPages");
  auto a = reinterpret_cast<ULONG_PTR>(base);
  ULONG pages = PagesOf(mdl);
  if (MdlInUserRange(a)) {
    auto& user = P().user();
    auto w = user.where(base);
    void* first = reinterpret_cast<void*>(a & ~ULONG_PTR{PAGE_SIZE - 1});
    std::uint32_t pid = Pid();
    // The view must belong to this process and match the list in base and size; three pages mean
    // 0x3000 bytes. The free comes last in the chain, so it runs only when all the checks pass.
    if (!w || w->pid != pid || w->kind != nt::UserSpaces::Kind::View || w->base != reinterpret_cast<ULONG_PTR>(first) ||
        w->size != (std::size_t{pages} << PAGE_SHIFT) || !user.free(pid, first))
      KeBugCheckEx(0xC4, nt::kMmBadUnmap, a, reinterpret_cast<ULONG_PTR>(mdl), pid);
    return;
  }
  if (!(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) || base != mdl->MappedSystemVa ||
      !P().unmap(base, mdl->ByteCount, nt::MapOwner::Mdl))
    KeBugCheckEx(0xC4, nt::kMmBadUnmap, a, reinterpret_cast<ULONG_PTR>(mdl), 0);
  mdl->MappedSystemVa = nullptr;
  mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
  Checked(mdl, "MmGetSystemAddressForMdlSafe");
  if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
  return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS low, PHYSICAL_ADDRESS high, PHYSICAL_ADDRESS skip, SIZE_T total) {
  if (total == 0 || low.QuadPart < 0 || high.QuadPart < low.QuadPart || skip.QuadPart < 0 ||
      (skip.QuadPart & (PAGE_SIZE - 1)))
    return nullptr;
  // Dividing before rounding up avoids the overflow that adding PAGE_SIZE - 1 to a huge total
  // could cause.
  std::size_t pages = total / PAGE_SIZE + (total % PAGE_SIZE ? 1 : 0);
  if (pages > kMaxMdlPages) pages = kMaxMdlPages;  // a short list, as the caller must expect
  auto& phys = P();
  // Pages above 4 GB first when allowed, so a caller that forgets its limit finds out.
  auto pas = phys.allocate_pages(pages, nt::FrameUse::MdlPages, static_cast<std::uint64_t>(low.QuadPart),
                                 static_cast<std::uint64_t>(high.QuadPart), true, true);
  if (pas.empty()) return nullptr;
  SIZE_T bytes = pas.size() << PAGE_SHIFT;
  // These pages have no virtual address yet, so the list is sized from a null base and has offset
  // 0. Its byte count is whole pages actually obtained, which may be less than total.
  auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, MmSizeOfMdl(nullptr, bytes), kMdlTag));
  if (!mdl) {
    phys.free_pages(pas.data(), pas.size());
    return nullptr;
  }
  MmInitializeMdl(mdl, nullptr, bytes);
  // The allocator flag makes the frames valid without a lock, so the list can be mapped at once,
  // and MmProbeAndLockPages refuses it.
  mdl->MdlFlags = MDL_PAGES_FROM_ALLOCATOR | MDL_ALLOCATED_FIXED_SIZE;
  PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  for (std::size_t i = 0; i < pas.size(); ++i) pfn[i] = static_cast<PFN_NUMBER>(pas[i] >> PAGE_SHIFT);
  return mdl;
}

void MmFreePagesFromMdl(PMDL mdl) {
  Checked(mdl, "MmFreePagesFromMdl");
  if (!(mdl->MdlFlags & MDL_PAGES_FROM_ALLOCATOR) || (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) BadState(mdl);
  auto pas = PhysicalPages(mdl);
  if (!P().free_pages(pas.data(), pas.size())) BadState(mdl);
  mdl->MdlFlags &= ~MDL_PAGES_FROM_ALLOCATOR;
  // A zero count leaves the list describing no pages. The MDL itself is still allocated, and the
  // caller frees it separately.
  mdl->ByteCount = 0;
}

}  // extern "C"

// Requests of the kernel service layer: process identity, mappings of kernel memory and registers into
// the calling process, user buffer and page-table locks, pool blocks for the display drivers.
//
// What the miniport hands out on these requests (pool blocks, page-table locks, register views) is
// remembered, so a request naming something else is refused instead of trusted.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <map>
#include <vector>

#include "mp_request_buffers.h"
#include "mp_core.h"
#include "win/mm.h"
#include "win/ob.h"

namespace {

constexpr ULONG kMaxBufferListSteps = 0x10000;
constexpr ULONG kSelfMapDirectory = 0xC0300000;
constexpr ULONG kSelfMapTables = 0xC0000000;

struct RegisterView {
  PEPROCESS process;  // referenced while the view is remembered
  ULONGLONG physical;
  PHW_DEVICE_EXTENSION extension;
  PVOID user;
};

struct KernelView {
  PEPROCESS process;  // referenced while the view is remembered
  PVOID user;
  ULONG length;
};

std::mutex g_mu;
// Blocks handed out by the memory requests, with the adapter that gave them: a block is freed with its
// own tag.
std::map<PVOID, MP_GIVEN_BLOCK> g_given_blocks;
struct PageTableLock {
  PEPROCESS process;  // whose page table, and whose view; referenced while the lock is held
  PVOID user;
};
std::map<PMDL, PageTableLock> g_page_table_locks;
// A locked user buffer: the list that holds the lock, released by the unlock request of the same
// process and address, or when the process has ended.
struct BufferLock {
  PMDL mdl;
  ULONG length;
  ULONG pages;  // entries written to the caller's page list
};
std::map<std::pair<PEPROCESS, PVOID>, BufferLock> g_buffer_locks;  // process referenced while held
constexpr std::size_t kMaxBufferLocks = 1024;
constexpr std::size_t kMaxPageTableLocks = 1024;
bool g_watching_processes = false;  // the process notify routine is registered
std::vector<RegisterView> g_register_views;
std::vector<KernelView> g_kernel_views;

constexpr ULONG_PTR kKernelSpaceStart = 0x80000000;  // user addresses lie below

// Length rules: at least `in`/`out` bytes (122 when shorter).
bool KernelHolds(PVIDEO_REQUEST_PACKET vrp, ULONG in, ULONG out) {
  return vrp->InputBufferLength >= in && vrp->OutputBufferLength >= out && (in == 0 || vrp->InputBuffer) &&
         (out == 0 || vrp->OutputBuffer);
}

// Exact length: shorter 122, longer 87.
ULONG Exactly(ULONG given, ULONG wanted) {
  return given < wanted ? MP_BUFFER_TOO_SMALL : given > wanted ? MP_BAD_PARAMETER : MP_OK;
}



bool IsCurrentProcessHandle(HANDLE h) {
  const auto v = reinterpret_cast<ULONG_PTR>(h);
  return v == MP_CURRENT_PROCESS || h == NtCurrentProcess();
}

// Kernel memory that is mapped on every page of the range.
bool KernelRangeMapped(PVOID start, ULONG length) {
  const auto a = reinterpret_cast<ULONG_PTR>(start);
  if (a < kKernelSpaceStart || length == 0 || a + length < a) return false;
  for (ULONG_PTR page = a & ~ULONG_PTR{PAGE_SIZE - 1}; page < a + length; page += PAGE_SIZE)
    if (MmGetPhysicalAddress(reinterpret_cast<PVOID>(page)).QuadPart == 0) return false;
  return true;
}

// Maps nonpaged kernel memory into the calling process; null on any failure.
PVOID pMPMapToProcess(PVOID kernel, ULONG length, MEMORY_CACHING_TYPE cache) {
  if (!KernelRangeMapped(kernel, length)) return nullptr;
  PMDL mdl = IoAllocateMdl(kernel, length, FALSE, FALSE, nullptr);
  if (!mdl) return nullptr;
  MmBuildMdlForNonPagedPool(mdl);
  PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, NormalPagePriority);
  IoFreeMdl(mdl);
  if (user) {
    PEPROCESS process = PsGetCurrentProcess();
    ObReferenceObject(process);
    std::lock_guard lk(g_mu);
    g_kernel_views.push_back({process, user, length});
  }
  return user;
}

// Replaces the mappings of a user range of `process` by the driver's one nonpaged page (allocated at the
// first call): 1 when done, 0 when the page, the process or the mapping fails.
ULONG ulMPMapPageToProcess(PHW_DEVICE_EXTENSION ext, PEPROCESS process, PVOID user, ULONG length) {
  {
    std::lock_guard lk(g_mu);
    if (!g_MPDriver.pvMapPage) g_MPDriver.pvMapPage = pMPAllocPool(ext, MP_POOL_NONPAGED, PAGE_SIZE);
  }
  if (!g_MPDriver.pvMapPage || !process) return 0;
  ULONG result = 0;
  const bool attach = process != PsGetCurrentProcess();
  if (attach) KeAttachProcess(process);
  if (PsGetCurrentProcess() == process && NT_SUCCESS(MmMapUserAddressesToPage(user, length, g_MPDriver.pvMapPage)))
    result = 1;
  if (attach && PsGetCurrentProcess() == process) KeDetachProcess();
  return result;
}

ULONG MapKernelMemory(PVIDEO_REQUEST_PACKET vrp, MEMORY_CACHING_TYPE cache) {
  if (!KernelHolds(vrp, sizeof(MP_PROCESS_MAPPING), sizeof(MP_PROCESS_MAPPING_REPLY))) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_PROCESS_MAPPING>(vrp);
  MP_PROCESS_MAPPING_REPLY out{in.ulValue, in.ulLength, pMPMapToProcess(in.pvAddress, in.ulLength, cache), 0};
  ReplyWith(vrp, out);
  return MP_OK;
}

bool ProcessEnded(PEPROCESS process) {
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  return KeWaitForSingleObject(process, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

// Releases every lock held for `process`, whose address space (and the views in it) is going away.
void ReleaseLocksOfLocked(PEPROCESS process) {
  std::erase_if(g_buffer_locks, [&](const auto& entry) {
    if (entry.first.first != process) return false;
    MmUnlockPages(entry.second.mdl);
    IoFreeMdl(entry.second.mdl);
    ObDereferenceObject(entry.first.first);
    return true;
  });
  std::erase_if(g_page_table_locks, [&](const auto& entry) {
    if (entry.second.process != process) return false;
    MmUnlockPages(entry.first);
    IoFreeMdl(entry.first);
    ObDereferenceObject(entry.second.process);
    return true;
  });
}

// Forgets the views of processes that have ended: their address spaces took the views with them.
void DropEndedViewsLocked() {
  auto ended = [](const auto& v) {
    if (!ProcessEnded(v.process)) return false;
    ObDereferenceObject(v.process);
    return true;
  };
  std::erase_if(g_register_views, ended);
  std::erase_if(g_kernel_views, ended);
  // Locks held for an ended process: its views went with its address space; the locks are ours to drop.
  std::vector<PEPROCESS> gone;
  for (const auto& [key, lock] : g_buffer_locks)
    if (ProcessEnded(key.first)) gone.push_back(key.first);
  for (const auto& [mdl, lock] : g_page_table_locks)
    if (ProcessEnded(lock.process)) gone.push_back(lock.process);
  for (PEPROCESS p : gone) ReleaseLocksOfLocked(p);
}

// A process that ends must not leave pages locked: its locks go before its address space does.
void ProcessNotify(HANDLE, HANDLE process_id, BOOLEAN create) {
  if (create) return;
  std::lock_guard lk(g_mu);
  std::vector<PEPROCESS> ended;
  for (const auto& [key, lock] : g_buffer_locks)
    if (PsGetProcessId(key.first) == process_id) ended.push_back(key.first);
  for (const auto& [mdl, lock] : g_page_table_locks)
    if (PsGetProcessId(lock.process) == process_id) ended.push_back(lock.process);
  for (PEPROCESS p : ended) ReleaseLocksOfLocked(p);
}

// Registered with the first lock; without it, locks of ended processes still go at the next request.
void WatchProcessesLocked() {
  if (!g_watching_processes && NT_SUCCESS(PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE)))
    g_watching_processes = true;
}

}  // namespace

extern "C" {

void vMPKeepGivenBlock(PVOID block, const MP_GIVEN_BLOCK* given) {
  if (!block || !given) return;
  std::lock_guard lk(g_mu);
  g_given_blocks[block] = *given;
}

BOOL bMPTakeGivenBlock(PVOID block, const MP_GIVEN_BLOCK* given, PHW_DEVICE_EXTENSION* owner) {
  if (!block || !given) return FALSE;
  std::lock_guard lk(g_mu);
  auto it = g_given_blocks.find(block);
  if (it == g_given_blocks.end()) return FALSE;
  const MP_GIVEN_BLOCK& kept = it->second;
  if (kept.ulKind != given->ulKind || kept.ulChipAddress != given->ulChipAddress || kept.ulLength != given->ulLength)
    return FALSE;
  if (owner) *owner = kept.pOwner;
  g_given_blocks.erase(it);
  return TRUE;
}

void vMPResetKernelRequests() {
  std::lock_guard lk(g_mu);
  if (g_watching_processes) PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
  g_watching_processes = false;
  // The pool blocks go back to the pool; the other kinds are their callers' to free, and are forgotten.
  for (auto& [block, given] : g_given_blocks)
    if (given.ulKind == MP_GIVEN_POOL) vMPFreePool(given.pOwner, block);
  g_given_blocks.clear();
  for (auto& [key, lock] : g_buffer_locks) {
    MmUnlockPages(lock.mdl);
    IoFreeMdl(lock.mdl);
    ObDereferenceObject(key.first);
  }
  g_buffer_locks.clear();
  for (auto& [mdl, lock] : g_page_table_locks) {
    if (!ProcessEnded(lock.process)) {
      KAPC_STATE apc;
      KeStackAttachProcess(lock.process, &apc);  // the view lives in its process
      MmUnmapLockedPages(lock.user, mdl);
      KeUnstackDetachProcess(&apc);
    }
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ObDereferenceObject(lock.process);
  }
  g_page_table_locks.clear();
  for (auto& v : g_register_views) ObDereferenceObject(v.process);
  for (auto& v : g_kernel_views) ObDereferenceObject(v.process);
  g_register_views.clear();
  g_kernel_views.clear();
  // The one page the map request laid over user ranges.
  if (g_MPDriver.pvMapPage) ExFreePool(g_MPDriver.pvMapPage);
  g_MPDriver.pvMapPage = nullptr;
}

void vMPReleaseRegisterViews(PHW_DEVICE_EXTENSION ext) {
  std::lock_guard lk(g_mu);
  DropEndedViewsLocked();
  auto mine = [&](const RegisterView& v) {
    if (v.extension != ext) return false;
    KAPC_STATE apc;
    KeStackAttachProcess(v.process, &apc);  // the view lives in its process
    VideoPortUnmapMemory(ext, v.user, NtCurrentProcess());
    KeUnstackDetachProcess(&apc);
    ObDereferenceObject(v.process);
    return true;
  };
  g_register_views.erase(std::remove_if(g_register_views.begin(), g_register_views.end(), mine),
                         g_register_views.end());
}

ULONG ulMPIoctlGetProcessId(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength != sizeof(MP_PROCESS_ID_REQUEST) || vrp->OutputBufferLength != sizeof(MP_PROCESS_ID_REQUEST) ||
      !vrp->InputBuffer || !vrp->OutputBuffer)
    return MP_BUFFER_TOO_SMALL;
  auto r = InputAs<MP_PROCESS_ID_REQUEST>(vrp);
  ULONG_PTR pid = 0;
  HANDLE query = r.hProcess;
  if (IsCurrentProcessHandle(r.hProcess)) {
    pid = reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId());
    query = NtCurrentProcess();
  }
  if (pid == 0) {
    PROCESS_BASIC_INFORMATION info{};
    if (NT_SUCCESS(ZwQueryInformationProcess(query, ProcessBasicInformation, &info, sizeof info, nullptr)))
      pid = info.UniqueProcessId;
  }
  r.ulProcessId = pid;
  ReplyWith(vrp, r);
  return MP_OK;
}

ULONG ulMPIoctlGetCurrentProcess(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (ULONG s = Exactly(vrp->OutputBufferLength, sizeof(MP_PROCESS_OBJECT)); s != MP_OK) return s;
  if (!vrp->OutputBuffer) return MP_BAD_PARAMETER;
  ReplyWith(vrp, MP_PROCESS_OBJECT{IoGetCurrentProcess()});
  return MP_OK;
}

ULONG ulMPIoctlMapPageToProcess(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (ULONG s = Exactly(vrp->InputBufferLength, sizeof(MP_MAP_PAGE_REQUEST)); s != MP_OK) return s;
  if (ULONG s = Exactly(vrp->OutputBufferLength, sizeof(ULONG)); s != MP_OK) return s;
  if (!vrp->InputBuffer || !vrp->OutputBuffer) return MP_BAD_PARAMETER;
  const auto in = InputAs<MP_MAP_PAGE_REQUEST>(vrp);
  ReplyWith(vrp, ulMPMapPageToProcess(ext, static_cast<PEPROCESS>(in.pvProcess), in.pvUserAddress, in.ulLength));
  return MP_OK;
}

ULONG ulMPIoctlMapPoolToProcess(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  return MapKernelMemory(vrp, MmWriteCombined);
}

ULONG ulMPIoctlMapKernelBuffer(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  return MapKernelMemory(vrp, MmCached);
}

ULONG ulMPIoctlUnmapKernelBuffer(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_PROCESS_MAPPING), 0)) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_PROCESS_MAPPING>(vrp);
  vrp->StatusBlock->Information = 0;
  bMPUnmapKernelBufferOfCaller(in.pvAddress, in.ulLength);
  return MP_OK;
}

PVOID pvMPMapKernelBufferToCaller(PVOID kernel, ULONG length) { return pMPMapToProcess(kernel, length, MmCached); }

BOOL bMPUnmapKernelBufferOfCaller(PVOID user, ULONG length) {
  // Only a view this driver made for the calling process, named by its address and length.
  PEPROCESS process = PsGetCurrentProcess();
  std::lock_guard lk(g_mu);
  DropEndedViewsLocked();
  auto it = std::find_if(g_kernel_views.begin(), g_kernel_views.end(), [&](const KernelView& v) {
    return v.process == process && v.user == user && v.length == length;
  });
  if (it == g_kernel_views.end()) return FALSE;
  PMDL mdl = IoAllocateMdl(user, length, FALSE, FALSE, nullptr);
  if (!mdl) return FALSE;
  MmUnmapLockedPages(user, mdl);
  IoFreeMdl(mdl);
  ObDereferenceObject(it->process);
  g_kernel_views.erase(it);
  return TRUE;
}

ULONG ulMPIoctlLockUserBuffer(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_USER_BUFFER_LOCK), 0)) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_USER_BUFFER_LOCK>(vrp);
  vrp->StatusBlock->Information = 0;
  if (!in.pvAddress || in.ulLength == 0 || !in.pulPageList) return MP_OK;
  const ULONG pages = MmPagesSpanned(in.pvAddress, in.ulLength);
  if (!NT_SUCCESS(ProbeForWrite(in.pulPageList, static_cast<SIZE_T>(pages) * sizeof(ULONG), sizeof(ULONG))))
    return MP_OK;
  PEPROCESS process = PsGetCurrentProcess();
  std::lock_guard lk(g_mu);
  DropEndedViewsLocked();
  // One lock per buffer and process, in a bounded table: a second lock or a full table is refused like a
  // failed lock (status 0, the page list untouched).
  const auto key = std::make_pair(process, in.pvAddress);
  if (g_buffer_locks.contains(key) || g_buffer_locks.size() >= kMaxBufferLocks) return MP_OK;
  PMDL mdl = IoAllocateMdl(in.pvAddress, in.ulLength, FALSE, FALSE, nullptr);
  if (!mdl) return MP_OK;
  // Probed as the caller's: a kernel range named as a user buffer is neither locked nor disclosed.
  if (!NT_SUCCESS(MmProbeAndLockPages(mdl, UserMode, IoModifyAccess))) {
    IoFreeMdl(mdl);
    return MP_OK;
  }
  const ULONG offset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(in.pvAddress) & (PAGE_SIZE - 1));
  const PPFN_NUMBER pfn = MmGetMdlPfnArray(mdl);
  for (ULONG k = 0; k < pages; ++k) in.pulPageList[k] = (pfn[k] << PAGE_SHIFT) | offset;
  // The list keeps the pages locked: it is the one the unlock request releases.
  WatchProcessesLocked();
  ObReferenceObject(process);
  g_buffer_locks[key] = {mdl, in.ulLength, pages};
  return MP_OK;
}

ULONG ulMPIoctlUnlockUserBuffer(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_USER_BUFFER_LOCK), 0)) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_USER_BUFFER_LOCK>(vrp);
  vrp->StatusBlock->Information = 0;
  if (!in.pvAddress || in.ulLength == 0) return MP_OK;
  // Only a buffer this process locked, named by the same address and length; anything else changes nothing.
  std::lock_guard lk(g_mu);
  DropEndedViewsLocked();
  auto it = g_buffer_locks.find(std::make_pair(PsGetCurrentProcess(), in.pvAddress));
  if (it == g_buffer_locks.end() || it->second.length != in.ulLength) return MP_OK;
  const BufferLock lock = it->second;
  ObDereferenceObject(it->first.first);
  g_buffer_locks.erase(it);
  MmUnlockPages(lock.mdl);  // exactly the lock the lock request took
  IoFreeMdl(lock.mdl);
  if (in.pulPageList &&
      NT_SUCCESS(ProbeForWrite(in.pulPageList, static_cast<SIZE_T>(lock.pages) * sizeof(ULONG), sizeof(ULONG))))
    std::fill_n(in.pulPageList, lock.pages, 0u);
  return MP_OK;
}

ULONG ulMPIoctlLockUserPages(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(ULONG), sizeof(MP_USER_PAGE_TABLE))) return MP_BUFFER_TOO_SMALL;
  const ULONG index = InputAs<ULONG>(vrp);
  if (index >= MP_PAGE_DIRECTORY_ENTRIES) return MP_BAD_PARAMETER;
  MP_USER_PAGE_TABLE out{nullptr, nullptr};
  // Held throughout, so the bound is exact and an ending process finds the lock in the table.
  std::lock_guard lk(g_mu);
  DropEndedViewsLocked();
  const bool room = g_page_table_locks.size() < kMaxPageTableLocks;  // a full table answers like an empty entry
  if (room && MmReadSelfMap(kSelfMapDirectory + 4 * index) != 0) {
    // The page-table page of that directory entry, through the self-map: lock it and show it to the caller.
    auto* table = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(kSelfMapTables + index * PAGE_SIZE));
    PMDL mdl = IoAllocateMdl(table, PAGE_SIZE, FALSE, FALSE, nullptr);
    if (mdl && NT_SUCCESS(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess))) {
      PVOID user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority);
      if (user) {
        PEPROCESS process = PsGetCurrentProcess();
        ObReferenceObject(process);
        WatchProcessesLocked();
        g_page_table_locks[mdl] = {process, user};
        out = {mdl, user};
      } else {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
      }
    } else if (mdl) {
      IoFreeMdl(mdl);
    }
  }
  ReplyWith(vrp, out);
  return MP_OK;
}

ULONG ulMPIoctlUnlockUserPages(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_USER_PAGE_TABLES), 0)) return MP_BUFFER_TOO_SMALL;
  std::vector<UCHAR> copy(sizeof(MP_USER_PAGE_TABLES));
  std::memcpy(copy.data(), vrp->InputBuffer, copy.size());
  const auto* in = reinterpret_cast<const MP_USER_PAGE_TABLES*>(copy.data());
  PEPROCESS process = PsGetCurrentProcess();
  std::lock_guard lk(g_mu);
  for (ULONG i = 0; i < MP_PAGE_DIRECTORY_ENTRIES; ++i) {
    // Only locks this driver handed out to the calling process; their views are the ones it made.
    auto it = g_page_table_locks.find(static_cast<PMDL>(in->apvLocks[i]));
    if (it == g_page_table_locks.end() || it->second.process != process) continue;
    PMDL mdl = it->first;
    MmUnmapLockedPages(it->second.user, mdl);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
    ObDereferenceObject(it->second.process);
    g_page_table_locks.erase(it);
  }
  vrp->StatusBlock->Information = 0;
  return MP_OK;
}

// The caller gets a view of the register aperture in its own process, made by the port's mapping service
// and kept per process, rather than the kernel mapping's address with the user bit set in its page
// directory and page-table entries: that would open the kernel's own mapping of the registers to every
// process for as long as the system runs, and the address would still lie in the kernel's range.
ULONG ulMPIoctlMapRegistersUser(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, 0, sizeof(MP_REGISTERS_USER))) return MP_BUFFER_TOO_SMALL;
  MP_REGISTERS_USER out{};
  if (vrp->InputBufferLength >= sizeof out.ulReserved && vrp->InputBuffer)
    std::memcpy(&out.ulReserved, vrp->InputBuffer, sizeof out.ulReserved);
  ULONG length = ext->aulLength[MP_LENGTH_REGISTERS];
  if (length != 0 && ext->pvRegisters) {
    // One view of the whole aperture per process, made by the port's mapping service.
    PEPROCESS process = PsGetCurrentProcess();
    const ULONGLONG physical = ext->aullPhysical[MP_RANGE_REGISTERS];
    std::lock_guard lk(g_mu);
    DropEndedViewsLocked();
    auto it = std::find_if(g_register_views.begin(), g_register_views.end(), [&](const RegisterView& v) {
      return v.process == process && v.physical == physical;
    });
    if (it != g_register_views.end()) {
      out.pvRegisters = it->user;
    } else {
      PHYSICAL_ADDRESS pa;
      pa.QuadPart = static_cast<LONGLONG>(physical);
      ULONG space = VIDEO_MEMORY_SPACE_USER_MODE;
      PVOID user = nullptr;  // the calling process
      if (VideoPortMapMemory(ext, pa, &length, &space, &user) == NO_ERROR && user) {
        ObReferenceObject(process);
        g_register_views.push_back({process, physical, ext, user});
        out.pvRegisters = user;
      }
    }
  }
  ReplyWith(vrp, out);
  return MP_OK;
}

ULONG ulMPIoctlProbe(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, MP_PROBE_INPUT_BYTES, 0)) return MP_BUFFER_TOO_SMALL;
  vrp->StatusBlock->Information = 0;
  return MP_OK;
}

ULONG ulMPIoctlLockPageableData(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (ULONG s = Exactly(vrp->InputBufferLength, sizeof(MP_PAGEABLE_SECTION)); s != MP_OK) return s;
  if (!KernelHolds(vrp, sizeof(MP_PAGEABLE_SECTION), sizeof(PVOID))) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_PAGEABLE_SECTION>(vrp);
  PVOID section = in.pvAddress ? MmLockPagableDataSection(in.pvAddress) : nullptr;
  if (!section) return MP_BAD_PARAMETER;
  ReplyWith(vrp, section);
  return MP_OK;
}

ULONG ulMPIoctlAllocPool(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(ULONG), sizeof(MP_POOL_BLOCK))) return MP_BUFFER_TOO_SMALL;
  const ULONG size = InputAs<ULONG>(vrp);
  if (size == 0) return MP_BAD_PARAMETER;
  MP_POOL_BLOCK out{pMPAllocPool(ext, MP_POOL_NONPAGED, size)};
  ReplyWith(vrp, out);
  if (!out.pvBlock) return MP_NO_MEMORY;
  const MP_GIVEN_BLOCK given{ext, MP_GIVEN_POOL, 0, 0};
  vMPKeepGivenBlock(out.pvBlock, &given);
  return MP_OK;
}

ULONG ulMPIoctlFreePool(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_POOL_BLOCK), 0)) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_POOL_BLOCK>(vrp);
  vrp->StatusBlock->Information = 0;
  if (!in.pvBlock) return MP_OK;
  // Only a block of IOCTL_MP_ALLOC_POOL; the free may arrive on another adapter, with another family tag.
  const MP_GIVEN_BLOCK given{ext, MP_GIVEN_POOL, 0, 0};
  PHW_DEVICE_EXTENSION owner = nullptr;
  if (!bMPTakeGivenBlock(in.pvBlock, &given, &owner)) return MP_BAD_PARAMETER;
  vMPFreePool(owner, in.pvBlock);
  return MP_OK;
}

ULONG ulMPIoctlCheckBufferList(PHW_DEVICE_EXTENSION, PVIDEO_REQUEST_PACKET vrp) {
  if (!KernelHolds(vrp, sizeof(MP_BUFFER_LIST_CHECK), 0)) return MP_BUFFER_TOO_SMALL;
  const auto in = InputAs<MP_BUFFER_LIST_CHECK>(vrp);
  vrp->StatusBlock->Information = 0;
  if (in.ulCount > kMaxBufferListSteps) return MP_BAD_PARAMETER;
  auto address = reinterpret_cast<ULONG_PTR>(in.pvStart);
  for (ULONG i = 1; i < in.ulCount; ++i) {
    const ULONG_PTR next = address + in.ulStride;
    if (next == 0) return 0xFFFFFFFF;  // the address wrapped
    if (MmIsAddressValid(reinterpret_cast<PVOID>(next))) address = next;
  }
  return MP_OK;
}

const MP_REQUEST_ROW g_MPKernelRequests[] = {
    {IOCTL_MP_GET_PROCESS_ID, ulMPIoctlGetProcessId},
    {IOCTL_MP_GET_CURRENT_PROCESS, ulMPIoctlGetCurrentProcess},
    {IOCTL_MP_MAP_PAGE_TO_PROCESS, ulMPIoctlMapPageToProcess},
    {IOCTL_MP_MAP_POOL_TO_PROCESS, ulMPIoctlMapPoolToProcess},
    {IOCTL_MP_MAP_KERNEL_BUFFER, ulMPIoctlMapKernelBuffer},
    {IOCTL_MP_UNMAP_KERNEL_BUFFER, ulMPIoctlUnmapKernelBuffer},
    {IOCTL_MP_LOCK_USER_BUFFER, ulMPIoctlLockUserBuffer},
    {IOCTL_MP_UNLOCK_USER_BUFFER, ulMPIoctlUnlockUserBuffer},
    {IOCTL_MP_LOCK_USER_PAGES, ulMPIoctlLockUserPages},
    {IOCTL_MP_UNLOCK_USER_PAGES, ulMPIoctlUnlockUserPages},
    {IOCTL_MP_MAP_REGISTERS_USER, ulMPIoctlMapRegistersUser},
    {IOCTL_MP_PROBE, ulMPIoctlProbe},
    {IOCTL_MP_LOCK_PAGEABLE_DATA, ulMPIoctlLockPageableData},
    {IOCTL_MP_ALLOC_POOL, ulMPIoctlAllocPool},
    {IOCTL_MP_FREE_POOL, ulMPIoctlFreePool},
    {IOCTL_MP_CHECK_BUFFER_LIST, ulMPIoctlCheckBufferList},
};
const ULONG g_MPKernelRequestCount = sizeof(g_MPKernelRequests) / sizeof(g_MPKernelRequests[0]);

}  // extern "C"

// Locking a caller's buffer for the chip: the pages are locked once, then entered into the host bridge's
// window, handed out as physically contiguous runs, or entered behind the PCI-GART table's allocatable
// range; unlocking frees the list.
#include <cstring>
#include <mutex>
#include <map>
#include <utility>

#include "mp_gart.h"
#include "win/mm.h"

namespace {

constexpr ULONG kLockHostGart = 0x1, kLockGartTable = 0x2, kLockPooled = 0x8;
constexpr ULONG kFormRuns = 1, kFormGartTable = 2, kFormPooled = 8;
constexpr ULONG kMoreRuns = 234;  // a run ended at a discontinuity: call again for the next one

// The lists this driver locked and has not unlocked, by adapter: a request naming any other list is
// refused and frees nothing. A list entered into a table keeps where (and, in the pooled GART, how), so
// that its entries go when it is unlocked or entered elsewhere, and a power-up that emptied the pooled
// table (one in the frame buffer) enters its pages again while it stays locked.
struct LockedList {
  enum class In { Nowhere, PooledGart, PciGartTail } in = In::Nowhere;
  ULONG first = 0;  // table index of its first page
  ULONG pages = 0;  // entries written from there
  ULONG flags = 0;  // entry flags (pooled GART)
};
std::mutex g_locked_mu;
std::map<std::pair<PVOID, PMDL>, LockedList> g_locked;

void Remember(PHW_DEVICE_EXTENSION ext, PMDL mdl) {
  std::lock_guard g(g_locked_mu);
  g_locked.emplace(std::pair<PVOID, PMDL>{ext, mdl}, LockedList{});
}
bool Known(PHW_DEVICE_EXTENSION ext, PMDL mdl) {
  std::lock_guard g(g_locked_mu);
  return g_locked.count({ext, mdl}) != 0;
}
bool Forget(PHW_DEVICE_EXTENSION ext, PMDL mdl, LockedList* where = nullptr) {
  std::lock_guard g(g_locked_mu);
  const auto it = g_locked.find({ext, mdl});
  if (it == g_locked.end()) return false;
  if (where) *where = it->second;
  g_locked.erase(it);
  return true;
}
void NoteEntered(PHW_DEVICE_EXTENSION ext, PMDL mdl, const LockedList& where) {
  std::lock_guard g(g_locked_mu);
  if (auto it = g_locked.find({ext, mdl}); it != g_locked.end()) it->second = where;
}

// Clears the entries a list was given, so that the chip no longer reaches its pages there.
void ClearEntered(PHW_DEVICE_EXTENSION ext, const LockedList& where) {
  if (!where.pages || !ext->pShared) return;
  if (where.in == LockedList::In::PooledGart && ext->pShared->PooledGart.pvTable) {
    vMPClearPoolGartEntries(where.pages * PAGE_SIZE, ext, where.first);
  } else if (where.in == LockedList::In::PciGartTail && ext->pShared->PciGart.pvTable) {
    for (ULONG i = 0; i < where.pages; ++i) bMPWritePciGartEntry(ext, where.first + i, 0);
    vMPFlushPciGartRange(ext, where.first, where.first + where.pages - 1);
  }
}

// A list about to be entered anew (or let go) leaves the place it had first.
void LeavePlace(PHW_DEVICE_EXTENSION ext, PMDL mdl) {
  LockedList where;
  {
    std::lock_guard g(g_locked_mu);
    const auto it = g_locked.find({ext, mdl});
    if (it == g_locked.end()) return;
    where = it->second;
    it->second = LockedList{};
  }
  ClearEntered(ext, where);
}

ULONG Pages(PMDL mdl) {
  const ULONGLONG bytes = ULONGLONG(MmGetMdlByteOffset(mdl)) + MmGetMdlByteCount(mdl);
  return static_cast<ULONG>((bytes + PAGE_SIZE - 1) / PAGE_SIZE);
}
ULONGLONG PagePhysical(PMDL mdl, ULONG index) { return ULONGLONG(MmGetMdlPfnArray(mdl)[index]) * PAGE_SIZE; }

// The next physically contiguous run from the page at `reply->ulPages`, as the caller passed it in.
ULONG NextRun(PMDL mdl, ULONG start, MP_LOCK_GART_REPLY* reply) {
  const ULONG pages = Pages(mdl);
  const ULONG offset = MmGetMdlByteOffset(mdl);
  if (start >= pages) return MP_BAD_PARAMETER;
  // The range ends inside its last page: no run reaches past it.
  const ULONGLONG end = ULONGLONG(offset) + MmGetMdlByteCount(mdl);
  ULONG index = start;
  ULONGLONG from = PagePhysical(mdl, index) + (index == 0 ? offset : 0);
  ULONGLONG length = PAGE_SIZE - (index == 0 ? offset : 0);
  while (index + 1 < pages && PagePhysical(mdl, index + 1) == PagePhysical(mdl, index) + PAGE_SIZE) {
    ++index;
    length += PAGE_SIZE;
  }
  ++index;
  const bool last = index == pages;
  if (last) length -= ULONGLONG(pages) * PAGE_SIZE - end;
  reply->ullAddress = from;
  reply->ulLength = static_cast<ULONG>(length);
  reply->ulPages = index;
  reply->ulForm = last ? kFormRuns : 0;
  return last ? MP_OK : kMoreRuns;
}

// The locked pages behind the allocatable range of the PCI-GART table, from the caller's index there.
ULONG EnterBehindTable(PHW_DEVICE_EXTENSION ext, PMDL mdl, const MP_LOCK_GART_REQUEST& in, MP_LOCK_GART_REPLY* reply) {
  MP_PCIGART_BLOCK* g = ext->pShared && ext->pShared->PciGart.pvTable ? &ext->pShared->PciGart : nullptr;
  const ULONG pages = Pages(mdl);
  if (!g || !g->ulTailPresent || in.ulChipAddress < ext->ullPciGartChipBase || in.ulEntryIndex > g->ulTailPages ||
      pages > g->ulTailPages - in.ulEntryIndex)
    return MP_BAD_PARAMETER;
  const ULONG first = g->ulPagesPastTail + in.ulEntryIndex;
  for (ULONG i = 0; i < pages; ++i)
    if (PagePhysical(mdl, i) > 0xFFFFFFFFull && !(ext->aulCaps[5] & MP_CAP5_64BIT_PCIGART)) return MP_BAD_PARAMETER;
  LeavePlace(ext, mdl);
  for (ULONG i = 0; i < pages; ++i) bMPWritePciGartEntry(ext, first + i, PagePhysical(mdl, i));
  vMPFlushPciGartRange(ext, first, first + pages - 1);
  NoteEntered(ext, mdl, LockedList{LockedList::In::PciGartTail, first, pages, 0});
  reply->ullAddress = ULONGLONG(in.ulChipAddress) + MmGetMdlByteOffset(mdl);
  reply->ulLength = MmGetMdlByteCount(mdl);
  reply->ulPages = pages;
  reply->ulForm = kFormGartTable;
  return MP_OK;
}

// The locked pages entered into the pooled GART's table at the caller's chip address (flags bit 3: the
// write-combined form 8, else form 2). Pages that would not fit the table are refused, nothing written;
// so are pages a block of the pools holds (the memory manager's segments, the saved regions): entries
// written over them would take the block's memory away from the chip, and its free would then clear the
// caller's entries.
ULONG EnterPooled(PHW_DEVICE_EXTENSION ext, PMDL mdl, const MP_LOCK_GART_REQUEST& in, MP_LOCK_GART_REPLY* reply) {
  MP_POOLED_GART_TABLE* t = ext->pShared && ext->pShared->PooledGart.pvTable ? &ext->pShared->PooledGart : nullptr;
  const ULONG pages = Pages(mdl);
  if (!t || in.ulChipAddress < t->ulApertureBase) return MP_BAD_PARAMETER;
  const ULONG first = (in.ulChipAddress - t->ulApertureBase) / PAGE_SIZE;
  const ULONG entries = t->ulTableBytes / 4;
  if (first > entries || pages > entries - first) return MP_BAD_PARAMETER;
  if (!bMPPoolPagesUnheld(ext, first, pages)) return MP_BAD_PARAMETER;
  const ULONG flags = ((in.ulFlags & 0x20) ? 4 : 0) | ((in.ulFlags & 0x10) ? 8 : 0) | ((in.ulFlags & kLockPooled) ? 2 : 1);
  LeavePlace(ext, mdl);
  auto* table = static_cast<ULONG*>(t->pvTable);
  for (ULONG i = 0; i < pages; ++i) table[first + i] = ulMPPoolGartEntry(ext, PagePhysical(mdl, i), flags);
  vMPFlushPoolGart(ext);
  NoteEntered(ext, mdl, LockedList{LockedList::In::PooledGart, first, pages, flags});
  reply->ullAddress = ULONGLONG(in.ulChipAddress) + MmGetMdlByteOffset(mdl);
  reply->ulLength = MmGetMdlByteCount(mdl);
  reply->ulPages = 4 * pages;
  reply->ulForm = (in.ulFlags & kLockPooled) ? kFormPooled : kFormGartTable;
  return MP_OK;
}

}  // namespace

extern "C" {

PMDL pMPLockPages(PHW_DEVICE_EXTENSION ext, PVOID address, ULONG length, ULONG access) {
  if (!address || !length || access > 2) return nullptr;
  if (g_MPDriver.ulOsVersion != MP_OS_2000)
    return static_cast<PMDL>(VideoPortLockBuffer(ext, address, length, static_cast<VP_LOCK_OPERATION>(access)));
  PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
  if (!mdl) return nullptr;
  const LOCK_OPERATION op = access == 0 ? IoReadAccess : access == 1 ? IoWriteAccess : IoModifyAccess;
  if (!NT_SUCCESS(MmProbeAndLockPages(mdl, KernelMode, op))) {
    IoFreeMdl(mdl);
    return nullptr;
  }
  return mdl;
}

void vMPUnlockPages(PHW_DEVICE_EXTENSION ext, PMDL mdl) {
  if (!mdl) return;
  if (g_MPDriver.ulOsVersion != MP_OS_2000) {
    VideoPortUnlockBuffer(ext, mdl);
    return;
  }
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

ULONG ulMPIoctlLockGartMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != MP_LOCK_GART_REQUEST_SIZE || !vrp->OutputBuffer ||
      vrp->OutputBufferLength != MP_LOCK_GART_REPLY_SIZE)
    return MP_BAD_PARAMETER;
  MP_LOCK_GART_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  MP_LOCK_GART_REPLY reply{};
  // The reply carries the status in +20 whatever it is; after a failure it names no list.
  auto answer = [&](ULONG status) {
    reply.ulStatus = status;
    std::memcpy(vrp->OutputBuffer, &reply, sizeof reply);
    vrp->StatusBlock->Information = MP_LOCK_GART_REPLY_SIZE;
    return status;
  };
  PMDL mdl = static_cast<PMDL>(in.pvMdl);
  if (mdl && !Known(ext, mdl)) return answer(MP_BAD_PARAMETER);  // not a list of this adapter's: nothing unlocked
  if (!mdl && (mdl = pMPLockPages(ext, in.pvUserAddress, in.ulLength, 2)) != nullptr) Remember(ext, mdl);
  ULONG status;
  if (!mdl) {
    status = MP_BUFFER_TOO_SMALL;
  } else if (in.ulFlags & kLockHostGart) {
    LeavePlace(ext, mdl);
    // Into the host bridge's window when this adapter has one, else as physical runs.
    if (ext->pvHostGartTable) {
      ULONG chip = 0, length = 0, zero = 0;
      if (bMPMapHostBridgeGart(ext, mdl, &chip, &length, &zero)) {
        reply.ullAddress = chip;
        reply.ulLength = length;
        reply.ulPages = zero;
        reply.ulForm = kFormRuns;
        status = MP_OK;
      } else {
        status = MP_NO_MEMORY;
      }
    } else {
      status = NextRun(mdl, in.ulPageIndex, &reply);
    }
  } else if (!(in.ulFlags & (kLockGartTable | kLockPooled))) {
    status = MP_BAD_PARAMETER;
  } else if (ext->ulStatusFlags & MP_STATUS_POOLED_GART) {
    status = EnterPooled(ext, mdl, in, &reply);
  } else if (in.ulFlags & kLockGartTable) {
    status = EnterBehindTable(ext, mdl, in, &reply);
  } else {
    status = MP_BAD_PARAMETER;  // the pooled-GART form alone, without the pooled GART
  }
  if (status != MP_OK && status != kMoreRuns) {
    // Every failure lets the pages go, the caller's list included, and its entries with them.
    LockedList where;
    if (mdl && Forget(ext, mdl, &where)) {
      ClearEntered(ext, where);
      vMPUnlockPages(ext, mdl);
    }
    reply = MP_LOCK_GART_REPLY{};
    return answer(status);
  }
  reply.pvMdl = mdl;
  return answer(status);
}

void vMPForgetGartLocks() {
  std::lock_guard g(g_locked_mu);
  g_locked.clear();
}

void vMPEnterLockedPoolGartPages(PHW_DEVICE_EXTENSION ext) {
  MP_POOLED_GART_TABLE* t = ext->pShared && ext->pShared->PooledGart.pvTable ? &ext->pShared->PooledGart : nullptr;
  if (!t) return;
  const PVOID heads[] = {ext, PartnerOf(ext)};
  auto* table = static_cast<ULONG*>(t->pvTable);
  const ULONG entries = t->ulTableBytes / 4;
  {
    std::lock_guard g(g_locked_mu);
    for (const auto& [key, where] : g_locked) {
      if (where.in != LockedList::In::PooledGart || (key.first != heads[0] && key.first != heads[1])) continue;
      const ULONG pages = where.pages;
      if (where.first > entries || pages > entries - where.first) continue;
      for (ULONG i = 0; i < pages; ++i)
        table[where.first + i] = ulMPPoolGartEntry(ext, PagePhysical(key.second, i), where.flags);
    }
  }
  vMPFlushPoolGart(ext);
}

// The pooled GART's table for the memory-manager module: its size, page size, kernel and physical
// address; without the pooled GART 20 zero bytes and status 1.
ULONG ulMPIoctlQueryPciGartInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (vrp->InputBufferLength || !vrp->OutputBuffer || vrp->OutputBufferLength != MP_PCIGART_INFO_SIZE)
    return MP_BAD_PARAMETER;
  MP_PCIGART_INFO info{};
  ULONG status = MP_REFUSED;
  if ((ext->ulStatusFlags & MP_STATUS_POOLED_GART) && ext->pShared) {
    const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
    info = MP_PCIGART_INFO{t.ulTableBytes, PAGE_SIZE, t.pvTable, static_cast<ULONG>(t.ullTablePhysical),
                           static_cast<ULONG>(t.ullTablePhysical >> 32)};
    status = MP_OK;
  }
  std::memcpy(vrp->OutputBuffer, &info, sizeof info);
  vrp->StatusBlock->Information = MP_PCIGART_INFO_SIZE;
  return status;
}

ULONG ulMPIoctlUnlockGartMemory(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != MP_UNLOCK_GART_REQUEST_SIZE || vrp->OutputBufferLength)
    return MP_BAD_PARAMETER;
  MP_UNLOCK_GART_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  PMDL mdl = static_cast<PMDL>(in.pvMdl);
  LockedList where;
  if (!mdl || !Forget(ext, mdl, &where)) return MP_BAD_PARAMETER;
  // Pages given back to the system must not stay reachable by the engine: their entries go first.
  ClearEntered(ext, where);
  if ((in.ulFlags & kLockHostGart) && ext->pvHostGartTable) vMPUnmapHostBridgeGart(ext);
  vMPUnlockPages(ext, mdl);
  return MP_OK;
}

}  // extern "C"

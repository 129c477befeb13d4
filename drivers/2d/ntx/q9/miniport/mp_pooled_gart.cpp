// The pooled GART: its entry formats, the table's flush, enable and programming through the indexed
// register pairs, the memory-manager module's two table requests and the multimedia window (pool 3).
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "inc/cail.h"
#include "inc/mmlib.h"
#include "mp_gart.h"
#include "mp_registers.h"

namespace {

constexpr ULONG kPgPage = 4096;
constexpr ULONG kPgOwnFlags = 13;  // entry flags of the miniport's own blocks

bool PgExtended(PHW_DEVICE_EXTENSION ext) { return ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED; }
bool PgOn(PHW_DEVICE_EXTENSION ext) { return ext->pShared && (ext->ulStatusFlags & MP_STATUS_POOLED_GART); }

MP_POOLED_GART_TABLE* PgTable(PHW_DEVICE_EXTENSION ext) {
  return ext->pShared && ext->pShared->PooledGart.pvTable ? &ext->pShared->PooledGart : nullptr;
}

ULONG PgEntries(const MP_POOLED_GART_TABLE* t) { return t->ulTableBytes / 4; }

// TRUE when `pages` entries from `first` lie inside the table (no wrap).
bool PgFits(const MP_POOLED_GART_TABLE* t, ULONG first, ULONGLONG pages) {
  return first <= PgEntries(t) && pages <= PgEntries(t) - first;
}

ULONGLONG PgPagesOf(ULONGLONG bytes) { return (bytes + kPgPage - 1) / kPgPage; }

// The chip's first head keeps the record of the pages the pools' blocks hold.
PHW_DEVICE_EXTENSION PgKeeper(PHW_DEVICE_EXTENSION ext) {
  return ext->ulDisplayIndex == 1 && ext->pPartner ? ext->pPartner : ext;
}

// The record's pages [first, first + pages); with `make`, the record is made for the pools as they
// stand when there is none yet. Null when the pages lie outside it or it cannot be had.
MP_POOL_PAGE* PgHeld(PHW_DEVICE_EXTENSION ext, ULONG first, ULONGLONG pages, bool make) {
  PHW_DEVICE_EXTENSION keeper = PgKeeper(ext);
  if (!keeper->pvPoolPages && make && ext->pShared) {
    constexpr ULONGLONG kMostPages = 0x100000;  // a 4 GB aperture
    ULONGLONG count = 0;
    for (int i : {0, 1}) {
      const MP_GART_POOL& pool = ext->pShared->Pools[i];
      if (pool.ulPages) count = std::max(count, static_cast<ULONGLONG>(pool.ulFirstPage) + pool.ulPages);
    }
    if (count && count <= kMostPages) {
      keeper->pvPoolPages =
          pMPAllocPool(keeper, MP_POOL_NONPAGED, static_cast<SIZE_T>(count * sizeof(MP_POOL_PAGE)));
      keeper->ulPoolPageCount = keeper->pvPoolPages ? static_cast<ULONG>(count) : 0;
    }
  }
  auto* record = static_cast<MP_POOL_PAGE*>(keeper->pvPoolPages);
  if (!record || first > keeper->ulPoolPageCount || pages > keeper->ulPoolPageCount - first) return nullptr;
  return record + first;
}

bool PgPageFree(const MP_POOL_PAGE& page) { return !page.ulEntry && !page.ulBlockPages; }

// Register 83's aperture word: the top's upper half over the base's upper half.
ULONG PgApertureWord(const MP_POOLED_GART_TABLE& t) {
  const ULONG top = t.ulApertureSize + t.ulApertureBase - 1;
  return (top & 0xFFFF0000u) | (t.ulApertureBase >> 16);
}

ULONG PgSizeCode(ULONG size) {
  switch (size) {
    case 0x4000000: return 2;
    case 0x8000000: return 4;
    case 0x10000000: return 6;
    case 0x20000000: return 8;
    case 0x40000000: return 10;
    case 0x80000000: return 12;
    default: return 0;
  }
}

}  // namespace

extern "C" {

ULONG ulMPReadIndexedRegister(PHW_DEVICE_EXTENSION ext, ULONG index) {
  vMPWriteRegister(ext, 12, index);
  return ulMPReadRegister(ext, 13);
}

void vMPWriteIndexedRegister(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG value) {
  vMPWriteRegister(ext, 12, index);
  vMPWriteRegister(ext, 13, value);
}

ULONG ulMPReadIndexedRegister2(PHW_DEVICE_EXTENSION ext, ULONG index) {
  vMPWriteRegister(ext, 90, index);
  const ULONG v = ulMPReadRegister(ext, 91);
  vMPWriteRegister(ext, 90, 127);
  return v;
}

void vMPWriteIndexedRegister2(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG value) {
  vMPWriteRegister(ext, 90, index | 0x100);
  vMPWriteRegister(ext, 91, value);
  vMPWriteRegister(ext, 90, 127);
}

ULONG ulMPPoolGartEntry(PHW_DEVICE_EXTENSION ext, ULONGLONG physical, ULONG flags) {
  const ULONG high = static_cast<ULONG>(physical >> 32) & 0xFF;
  const ULONG access = flags & 0xC;
  if (PgExtended(ext))
    return access | ((flags >> 1) & 1) | (high << 4) | (static_cast<ULONG>(physical) & 0xFFFFF000u);
  return access | ((flags & 2) ? 3 : 0) | (((static_cast<ULONG>(physical) >> 12) & 0xFFFFF) << 4) | (high << 24);
}

void vMPFlushPoolGart(PHW_DEVICE_EXTENSION ext) {
  if (PgExtended(ext)) {
    if (MP_POOLED_GART_TABLE* t = PgTable(ext)) {
      volatile ULONG* first = static_cast<ULONG*>(t->pvTable);
      *first = *first;
    }
    const ULONG v = ulMPReadIndexedRegister2(ext, 46);
    vMPWriteIndexedRegister2(ext, 46, v | 1);
    vMPWriteIndexedRegister2(ext, 46, v & ~1u);
  } else {
    const ULONG v = ulMPReadIndexedRegister(ext, 16);
    vMPWriteIndexedRegister(ext, 16, v | 0x100);
    vMPWriteIndexedRegister(ext, 16, v & ~0x100u);
  }
}

void vMPEnablePoolGart(PHW_DEVICE_EXTENSION ext, BOOL on) {
  if (!ext->pShared) return;
  const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  if (PgExtended(ext)) {
    const ULONG v = ulMPReadIndexedRegister2(ext, 56);
    vMPWriteIndexedRegister2(ext, 56, on ? v | 1 : v & ~1u);
    if (on) {
      vMPWriteRegister(ext, 83, PgApertureWord(t));
    } else {
      vMPWriteRegister(ext, 83, 0xFFFF);
      vMPWriteRegister(ext, 92, 0);
    }
  } else {
    const ULONG v = ulMPReadIndexedRegister(ext, 16);
    vMPWriteIndexedRegister(ext, 16, on ? v | 1 : v & ~1u);
  }
}

void vMPLoadPoolGart(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared) return;
  const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  if (PgExtended(ext)) {
    vMPWriteIndexedRegister2(ext, 24, ulMPReadIndexedRegister2(ext, 24) | 0x1000);
    vMPWriteIndexedRegister2(ext, 56, PgSizeCode(t.ulApertureSize) | 1);
    vMPWriteIndexedRegister2(ext, 43, (ulMPReadIndexedRegister2(ext, 43) & 0x3DFBF7FF) | 0x42040800);
    vMPWriteIndexedRegister2(ext, 44,
                             static_cast<ULONG>(t.ullTablePhysical) | ((static_cast<ULONG>(t.ullTablePhysical >> 32) & 0xFF) << 4));
    vMPWriteIndexedRegister2(ext, 57, ulMPReadIndexedRegister2(ext, 57) | 0x1000000);
    vMPWriteRegister(ext, 92, t.ulApertureBase & ~0xFu);
    vMPWriteRegister(ext, 83, PgApertureWord(t));
    return;
  }
  if (!t.ulApertureBase || !t.ullTablePhysical) return;
  ULONG v = ulMPReadIndexedRegister(ext, 16) & ~0x19u;
  v |= 0x20;
  if (!(ext->aulCaps[2] & 0x2)) v |= 0x6;
  vMPWriteIndexedRegister(ext, 16, v);
  vMPWriteIndexedRegister(ext, 19, static_cast<ULONG>(t.ullTablePhysical));
  vMPWriteIndexedRegister(ext, 22, (t.ulApertureSize + t.ulApertureBase + kPgPage - 1) & ~(kPgPage - 1));
  vMPWriteIndexedRegister(ext, 20, t.ulApertureBase);
  vMPWriteIndexedRegister(ext, 17, t.ulApertureBase);
  vMPWriteIndexedRegister(ext, 1, ulMPReadIndexedRegister(ext, 1) & ~0x7C000u);
}

BOOL bMPWritePoolGartEntries(ULONG flags, ULONG first, PHW_DEVICE_EXTENSION ext, PVOID address, ULONG bytes) {
  MP_POOLED_GART_TABLE* t = PgTable(ext);
  const ULONGLONG pages = PgPagesOf(bytes);
  if (!t || !address || !PgFits(t, first, pages)) return FALSE;
  auto* table = static_cast<ULONG*>(t->pvTable);
  auto* va = static_cast<UCHAR*>(address);
  for (ULONG i = 0; i < pages; ++i)
    table[first + i] = ulMPPoolGartEntry(ext, ullMPGetPhysicalAddress(ext, va + static_cast<SIZE_T>(i) * kPgPage), flags);
  vMPFlushPoolGart(ext);
  return TRUE;
}

void vMPClearPoolGartEntries(ULONG bytes, PHW_DEVICE_EXTENSION ext, ULONG first) {
  MP_POOLED_GART_TABLE* t = PgTable(ext);
  const ULONG pages = bytes / kPgPage;
  if (!t || !pages || !PgFits(t, first, pages)) return;
  std::memset(static_cast<ULONG*>(t->pvTable) + first, 0, static_cast<SIZE_T>(pages) * 4);
  vMPFlushPoolGart(ext);
}

// The pooled GART's table on extended-format chips: a power-of-two span of 32 MB to 2 GB (the size
// rounded up), its table contiguous, uncached and within one multiple of its own size, halved after
// each refusal down to 32 MB. On failure the size is 0.
BOOL bMPAllocPoolGartTable(PHW_DEVICE_EXTENSION ext, PULONG size) {
  constexpr ULONGLONG kLeast = 0x2000000, kMost = 0x80000000ull;
  ULONGLONG span = kLeast;
  while (span < *size && span < kMost) span *= 2;
  for (; span >= kLeast; span /= 2) {
    const SIZE_T bytes = static_cast<SIZE_T>(span / kPgPage * 4);
    PHYSICAL_ADDRESS low{}, high{}, boundary{};
    high.QuadPart = (ext->aulCaps[5] & 0x2000) ? 0xFFFFFFFFFFll : 0xFFFFFFFFll;
    boundary.QuadPart = static_cast<LONGLONG>(bytes);
    PVOID table = MmAllocateContiguousMemorySpecifyCache(bytes, low, high, boundary, MmNonCached);
    if (!table) continue;
    std::memset(table, 0, bytes);
    MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
    t.pvTable = table;
    t.ullTablePhysical = static_cast<ULONGLONG>(MmGetPhysicalAddress(table).QuadPart);
    t.ulTableBytes = static_cast<ULONG>(bytes);
    *size = static_cast<ULONG>(span);
    return TRUE;
  }
  *size = 0;
  return FALSE;
}

void vMPFreePoolGartTable(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared || !ext->pShared->PooledGart.pvTable) return;
  MmFreeContiguousMemory(ext->pShared->PooledGart.pvTable);
  ext->pShared->PooledGart.pvTable = nullptr;
  ext->pShared->PooledGart.ullTablePhysical = 0;
}

ULONG ulMPPlanGartPools(const ULONG options[5], ULONGLONG memory, ULONG mmDefault, ULONG limit, ULONG sizes[4]) {
  // In pool order: cacheable, write-combined, transfer, multimedia window.
  ULONGLONG want[4] = {options[1], options[2], options[3], options[4]};
  if (want[3] == 0xFFFFFFFF) want[3] = mmDefault;
  if (want[1] == 0xFFFFFFFF) {
    ULONGLONG s = 0x4000000;
    while (s < 0x10000000 && s < memory / 4) s *= 2;
    want[1] = s;
  }
  const ULONGLONG sum = want[0] + want[1] + want[2] + want[3];
  ULONGLONG size = sum < options[0] ? sum : options[0];
  if (size > limit) size = limit;
  // Shrink to the aperture: the multimedia window first, then cacheable, write-combined, transfer.
  ULONGLONG left = size;
  for (int i : {3, 0, 1, 2}) {
    want[i] = want[i] < left ? want[i] : left;
    left -= want[i];
  }
  for (int i = 0; i < 4; ++i) sizes[i] = static_cast<ULONG>(want[i]);
  return static_cast<ULONG>(size);
}

// The pooled GART's aperture and its four pools, from the options, at start-up. Without the pooled
// GART (or when its set-up fails) every pool value is zero and the adapter's flag is cleared.
BOOL bMPSetupGartPools(PHW_DEVICE_EXTENSION ext) {
  ULONG* o = ext->aulFindOptionsB;
  if (ext->aulFindOptionsA[MP_OPT_TEST_ENV] == 1 || o[MP_OPT_GART_ENTIRE_MEMORY_SIZE] == 0 || !ext->pShared)
    ext->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
  if (ext->ulStatusFlags & MP_STATUS_POOLED_GART) {
    MM_SIZES sizes{};
    sizes.ulSize = MM_SIZES_SIZE;
    vMMGetSizes(&sizes);
    const ULONG options[5] = {o[MP_OPT_GART_ENTIRE_MEMORY_SIZE], o[MP_OPT_GART_CACHEABLE_MEMORY_SIZE],
                              o[MP_OPT_GART_USWC_MEMORY_SIZE], o[MP_OPT_GART_DMA_MEMORY_SIZE],
                              o[MP_OPT_GART_MP_CACHEABLE_SIZE]};
    ULONG want[4];
    ULONG size = ulMPPlanGartPools(options, g_MPDriver.ullSystemMemorySize,
                                   (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_MMLIB) ? 0 : sizes.ulGartBytes,
                                   0xFFFFFFFF, want);
    MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
    t = MP_POOLED_GART_TABLE{};
    const bool extended = PgExtended(ext);
    ULONG span = size;
    if (extended && size && !bMPAllocPoolGartTable(ext, &span)) size = 0;
    if (extended && span < size) {
      size = span;  // the table's span is all the pools may use
      ulMPPlanGartPools(options, g_MPDriver.ullSystemMemorySize,
                        (ext->FeatureFlags.ulDisable3 & MPF3_DISABLE_MMLIB) ? 0 : sizes.ulGartBytes, size, want);
    } else if (!size) {
      for (ULONG& w : want) w = 0;
    }
    ULONG next = 0;
    for (int i = 0; i < 4; ++i) {
      MP_GART_POOL& p = ext->pShared->Pools[i];
      p = MP_GART_POOL{static_cast<ULONG>(want[i]), static_cast<ULONG>(want[i] / kPgPage), next, 0};
      next += p.ulPages;
    }
    bool ok = next != 0;
    if (ok) {
      const ULONG aperture = extended ? span : next * kPgPage;
      CAIL_FB_RANGE range{3, 0, aperture, extended ? aperture : 0x100000};
      ok = ulCAILReserveFbRange(ext->pCailContext, &range, 0) == 0;
      if (ok) {
        t.ulApertureBase = range.ulBase;
        t.ulApertureSize = aperture;
        t.ulAperturePages = aperture / kPgPage;
        if (!extended) t.ulTableBytes = 4 * t.ulAperturePages;
        for (auto& p : ext->pShared->Pools) p.ulChipAddress = range.ulBase + p.ulFirstPage * kPgPage;
        t.ulMmWindowInUse = 0;
        vMPFreePoolPages(ext);
        if (!(ext->pShared->Pools[0].ulPages | ext->pShared->Pools[1].ulPages) || PgHeld(ext, 0, 0, true))
          return TRUE;
      }
    }
    vMPFreePoolPages(ext);
    vMPFreePoolGartTable(ext);
    ext->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
  }
  o[MP_OPT_GART_USWC_MEMORY_SIZE] = o[MP_OPT_GART_CACHEABLE_MEMORY_SIZE] = 0;
  o[MP_OPT_GART_DMA_MEMORY_SIZE] = o[MP_OPT_GART_MP_CACHEABLE_SIZE] = 0;
  if (ext->pShared) {
    for (auto& p : ext->pShared->Pools) p = MP_GART_POOL{};
    ext->pShared->PooledGart = MP_POOLED_GART_TABLE{};
  }
  return FALSE;
}

// A block of the write-combined pool (flags bit 1: pages mapped write-combined, kind 3) or of the
// cacheable pool (kind 5: nonpaged pool), at a chip address inside that pool (0: the pool's start).
BOOL bMPAllocPoolGartBlock(PHW_DEVICE_EXTENSION ext, ULONG length, ULONG chip, ULONG flags, MP_MEMORY_BLOCK* block) {
  const bool combined = flags & 2;
  *block = MP_MEMORY_BLOCK{MP_MEMORY_BLOCK_SIZE,
                           combined ? MP_MEMORY_KIND_GART_USWC : MP_MEMORY_KIND_GART_CACHEABLE,
                           MP_MEMORY_NOT_SET,
                           MP_MEMORY_NOT_SET,
                           nullptr,
                           nullptr,
                           MP_MEMORY_NOT_SET,
                           0,
                           0,
                           0};
  if (!PgOn(ext) || !length) return FALSE;
  const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  const MP_GART_POOL& pool = ext->pShared->Pools[combined ? 1 : 0];
  if (!chip) chip = pool.ulChipAddress;
  if (!pool.ulPages || chip < t.ulApertureBase || (chip - t.ulApertureBase) % kPgPage) return FALSE;
  const ULONG first = (chip - t.ulApertureBase) / kPgPage;
  const ULONGLONG pages = PgPagesOf(length);
  if (first < pool.ulFirstPage || first - pool.ulFirstPage > pool.ulPages ||
      pages > pool.ulPages - (first - pool.ulFirstPage))
    return FALSE;
  // A range another block holds is refused, whether the table has come yet or not: entering this block
  // over it would take that block's pages away from the chip, and a second owner would free them twice.
  MP_POOL_PAGE* held = PgHeld(ext, first, pages, true);
  if (!held) return FALSE;
  for (ULONGLONG i = 0; i < pages; ++i)
    if (!PgPageFree(held[i])) return FALSE;
  if (t.pvTable) {
    if (!PgFits(&t, first, pages)) return FALSE;
    const auto* table = static_cast<const ULONG*>(t.pvTable);
    for (ULONGLONG i = 0; i < pages; ++i)
      if (table[first + i]) return FALSE;
  }
  const SIZE_T bytes = static_cast<SIZE_T>(pages * kPgPage);
  PVOID memory = nullptr;
  PMDL mdl = nullptr;
  if (combined) {
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = 0xFFFFFFFF;
    mdl = MmAllocatePagesForMdl(low, high, skip, bytes);
    if (!mdl) return FALSE;
    if (MmGetMdlByteCount(mdl) < bytes ||
        !(memory = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmWriteCombined, nullptr, FALSE, NormalPagePriority))) {
      MmFreePagesFromMdl(mdl);
      ExFreePool(mdl);
      return FALSE;
    }
    block->ulForm = 1;
    block->pvMdl = mdl;
  } else {
    memory = pMPAllocPool(ext, MP_POOL_NONPAGED_CACHE_ALIGNED, static_cast<ULONG>(bytes));
    if (!memory) return FALSE;
    std::memset(memory, 0, bytes);
  }
  block->pvKernelAddress = memory;
  block->ulChipAddress = chip;
  block->ulBusAddressLow = chip;
  block->ulBusAddressHigh = 0;
  block->ulLength = length;
  for (ULONGLONG i = 0; i < pages; ++i) {
    const ULONGLONG physical = ullMPGetPhysicalAddress(ext, static_cast<UCHAR*>(memory) + static_cast<SIZE_T>(i) * kPgPage);
    held[i] = MP_POOL_PAGE{ulMPPoolGartEntry(ext, physical, flags), i == 0 ? static_cast<ULONG>(pages) : 0};
  }
  if (t.pvTable) bMPWritePoolGartEntries(flags, first, ext, memory, length);
  return TRUE;
}

ULONG ulMPFindPoolGartRun(PHW_DEVICE_EXTENSION ext, ULONG poolIndex, ULONG pages) {
  if (!PgOn(ext) || poolIndex > 1 || !pages) return 0;
  const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  const MP_GART_POOL& pool = ext->pShared->Pools[poolIndex];
  const MP_POOL_PAGE* held = PgHeld(ext, pool.ulFirstPage, pool.ulPages, true);
  if (!held) return 0;
  const auto* table = static_cast<const ULONG*>(t.pvTable);
  ULONG run = 0;
  for (ULONG i = 0; i < pool.ulPages; ++i) {
    const ULONG index = pool.ulFirstPage + i;
    const bool entered = table && PgFits(&t, index, 1) && table[index];
    run = PgPageFree(held[i]) && !entered ? run + 1 : 0;
    if (run == pages) return pool.ulChipAddress + (i + 1 - pages) * kPgPage;
  }
  return 0;
}

void vMPEnterHeldPoolGartPages(PHW_DEVICE_EXTENSION ext) {
  MP_POOLED_GART_TABLE* t = PgTable(ext);
  if (!t) return;
  const ULONG count = std::min(PgKeeper(ext)->ulPoolPageCount, PgEntries(t));
  const MP_POOL_PAGE* held = PgHeld(ext, 0, count, false);
  if (!held) return;
  auto* table = static_cast<ULONG*>(t->pvTable);
  for (ULONG i = 0; i < count; ++i)
    if (held[i].ulEntry) table[i] = held[i].ulEntry;
  vMPFlushPoolGart(ext);
}

BOOL bMPPoolPagesUnheld(PHW_DEVICE_EXTENSION ext, ULONG first, ULONG pages) {
  const PHW_DEVICE_EXTENSION keeper = PgKeeper(ext);
  const auto* record = static_cast<const MP_POOL_PAGE*>(keeper->pvPoolPages);
  if (!record) return TRUE;  // no block was given yet
  const ULONGLONG end = std::min<ULONGLONG>(static_cast<ULONGLONG>(first) + pages, keeper->ulPoolPageCount);
  for (ULONGLONG i = first; i < end; ++i)
    if (!PgPageFree(record[i])) return FALSE;
  return TRUE;
}

void vMPFreePoolPages(PHW_DEVICE_EXTENSION ext) {
  if (PgKeeper(ext) == ext && ext->pvPoolPages) vMPFreePool(ext, ext->pvPoolPages);
  ext->pvPoolPages = nullptr;
  ext->ulPoolPageCount = 0;
}

BOOL bMPCheckPoolGartBlock(PHW_DEVICE_EXTENSION ext, const MP_MEMORY_BLOCK* block) {
  if (!PgOn(ext) || block->ulSize != MP_MEMORY_BLOCK_SIZE || !block->pvKernelAddress || !block->ulLength) return FALSE;
  const bool combined = block->ulKind == MP_MEMORY_KIND_GART_USWC;
  if (!combined && block->ulKind != MP_MEMORY_KIND_GART_CACHEABLE) return FALSE;
  if (combined != (block->pvMdl != nullptr)) return FALSE;
  const MP_GART_POOL& pool = ext->pShared->Pools[combined ? 1 : 0];
  const ULONG chip = block->ulChipAddress;
  if (!pool.ulPages || chip < pool.ulChipAddress || (chip - pool.ulChipAddress) % kPgPage) return FALSE;
  const ULONGLONG offset = (chip - pool.ulChipAddress) / kPgPage, pages = PgPagesOf(block->ulLength);
  if (offset + pages > pool.ulPages) return FALSE;
  // The block must be one the pools gave, whole, from its first page, and each page the one its kernel
  // address names: the miniport's record says so, with or without the table.
  const ULONG first = pool.ulFirstPage + static_cast<ULONG>(offset);
  const MP_POOL_PAGE* held = PgHeld(ext, first, pages, false);
  if (!held || held[0].ulBlockPages != pages) return FALSE;
  const auto* va = static_cast<const UCHAR*>(block->pvKernelAddress);
  for (ULONGLONG i = 0; i < pages; ++i) {
    if (i && held[i].ulBlockPages) return FALSE;
    const ULONGLONG physical = ullMPGetPhysicalAddress(ext, const_cast<UCHAR*>(va) + static_cast<SIZE_T>(i) * kPgPage);
    if (!held[i].ulEntry || (held[i].ulEntry & ~0xFu) != (ulMPPoolGartEntry(ext, physical, 0) & ~0xFu)) return FALSE;
  }
  return TRUE;
}

BOOL bMPFreePoolGartBlock(PHW_DEVICE_EXTENSION ext, MP_MEMORY_BLOCK* block) {
  if (ext->pShared && block->ulChipAddress != MP_MEMORY_NOT_SET &&
      block->ulChipAddress >= ext->pShared->PooledGart.ulApertureBase) {
    const ULONG first = (block->ulChipAddress - ext->pShared->PooledGart.ulApertureBase) / kPgPage;
    const ULONGLONG pages = PgPagesOf(block->ulLength);
    vMPClearPoolGartEntries(static_cast<ULONG>(pages * kPgPage), ext, first);
    if (MP_POOL_PAGE* held = PgHeld(ext, first, pages, false))
      std::memset(held, 0, static_cast<SIZE_T>(pages) * sizeof *held);
  }
  if (!block->pvKernelAddress) return TRUE;
  if (block->pvMdl) {
    auto mdl = static_cast<PMDL>(block->pvMdl);
    MmUnmapLockedPages(block->pvKernelAddress, mdl);
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
  } else {
    vMPFreePool(ext, block->pvKernelAddress);
  }
  block->pvKernelAddress = nullptr;
  block->pvMdl = nullptr;
  return TRUE;
}

// The multimedia window: one kernel range at a time entered at the head of pool 3.
ULONG ulMPMapGartWindow(PVOID extension, PVOID address, ULONG length) {
  auto ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !PgOn(ext) || !address || !length) return 0;
  MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  const MP_GART_POOL& pool = ext->pShared->Pools[3];
  if (t.ulMmWindowInUse || !pool.ulPages) return 0;
  const ULONG offset = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(address) & (kPgPage - 1));
  const ULONGLONG pages = PgPagesOf(static_cast<ULONGLONG>(offset) + length);
  if (pages > pool.ulPages) return 0;
  if (!bMPWritePoolGartEntries(kPgOwnFlags, pool.ulFirstPage, ext, static_cast<UCHAR*>(address) - offset,
                               static_cast<ULONG>(pages * kPgPage)))
    return 0;
  t.ulMmWindowInUse = 1;
  return pool.ulChipAddress + offset;
}

BOOL bMPUnmapGartWindow(PVOID extension, ULONG address, ULONG length) {
  auto ext = static_cast<PHW_DEVICE_EXTENSION>(extension);
  if (!ext || !PgOn(ext)) return FALSE;
  MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  const MP_GART_POOL& pool = ext->pShared->Pools[3];
  if (!t.ulMmWindowInUse) return FALSE;
  const ULONGLONG bytes = PgPagesOf(static_cast<ULONGLONG>(address & (kPgPage - 1)) + length) * kPgPage;
  const ULONGLONG most = static_cast<ULONGLONG>(pool.ulPages) * kPgPage;
  vMPClearPoolGartEntries(static_cast<ULONG>(bytes < most ? bytes : most), ext, pool.ulFirstPage);
  t.ulMmWindowInUse = 0;
  return TRUE;
}

// The memory-manager module hands over the pooled GART's table (when the miniport holds none), which is
// then cleared, programmed and enabled.
ULONG ulMPIoctlSetupPciGart(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != MP_PCIGART_INFO_SIZE) return MP_BAD_PARAMETER;
  // No output: no bytes are reported (a count beyond the caller's output would have the port copy them).
  if (!PgOn(ext)) return MP_OK;
  MP_PCIGART_INFO in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  if (!t.pvTable) {
    if (!in.pvTable) {
      ext->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
      return MP_OK;
    }
    t.pvTable = in.pvTable;
    t.ullTablePhysical = (static_cast<ULONGLONG>(in.ulTablePhysicalHigh) << 32) | in.ulTablePhysicalLow;
    std::memset(t.pvTable, 0, t.ulTableBytes);
    // Blocks the pools gave before the table came are entered now, or the chip would not reach them.
    vMPEnterHeldPoolGartPages(ext);
  }
  if (ext->aulFindOptionsA[MP_OPT_TEST_ENV] != 3) {
    vMPLoadPoolGart(ext);
    vMPEnablePoolGart(ext, TRUE);
  }
  // The callers' buffers it holds locked are entered again at their places: the module re-enters only
  // its own kernel ranges.
  vMPEnterLockedPoolGartPages(ext);
  return MP_OK;
}

// Operation 0 clears the whole table; operation 1 enters a kernel range at a chip address of the
// aperture. Anything that does not fit the table is refused with the table unchanged.
ULONG ulMPIoctlPciGartMap(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != MP_PCIGART_MAP_REQUEST_SIZE) return MP_BAD_PARAMETER;
  MP_POOLED_GART_TABLE* t = PgOn(ext) ? PgTable(ext) : nullptr;
  if (!t) return MP_BAD_PARAMETER;
  MP_PCIGART_MAP_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  // No output: no bytes are reported, as for the table's hand-over.
  if (in.ulOperation == 0) {
    std::memset(t->pvTable, 0, t->ulTableBytes);
    return MP_OK;
  }
  if (in.ulOperation != 1 || !in.ulChipAddress || !in.pvKernelAddress || !in.ulLength ||
      in.ulChipAddress < t->ulApertureBase)
    return MP_BAD_PARAMETER;
  const ULONG first = (in.ulChipAddress - t->ulApertureBase) / kPgPage;
  const ULONG flags = ((in.ulFlags & 8) ? 4 : 0) | ((in.ulFlags & 4) ? 8 : 0) | ((in.ulFlags & 2) ? 2 : 1);
  return bMPWritePoolGartEntries(flags, first, ext, in.pvKernelAddress, in.ulLength) ? MP_OK : MP_BAD_PARAMETER;
}

}  // extern "C"

// The on-chip PCI-GART table: allocation at initialize, entries, clearing and the flush; the video
// blocks entered into it; the pooled GART's start-up values and the host-bridge window.
#include "mp_gart.h"

#include <algorithm>
#include <cstring>

#include "inc/cail.h"
#include "mp_registers.h"
#include "win/mm.h"

namespace {

// Selects 8-byte table entries over 4-byte ones. Table size, entry access and the memory source of
// video blocks all follow this bit, so it must not change while a table or block exists.
bool Wide(PHW_DEVICE_EXTENSION ext) { return ext->aulCaps[5] & MP_CAP5_64BIT_PCIGART; }

// Null until a table is allocated and again after it is freed. The entry and block routines take
// that as having no table and refuse or do nothing.
MP_PCIGART_BLOCK* Table(PHW_DEVICE_EXTENSION ext) {
  return ext->pShared && ext->pShared->PciGart.pvTable ? &ext->pShared->PciGart : nullptr;
}

ULONG* Entry32(MP_PCIGART_BLOCK* g, ULONG index) { return static_cast<ULONG*>(g->pvTable) + index; }
ULONGLONG* Entry64(MP_PCIGART_BLOCK* g, ULONG index) { return static_cast<ULONGLONG*>(g->pvTable) + index; }

// A video block's pages: every page it touches, the last one too when the length ends inside it (the
// chip reaches the block's last bytes through that page's entry, and the next block must not take it).
ULONG BlockPages(const MP_MEMORY_BLOCK* block) {
  // The sum is made in 64 bits so that a length close to 4 GB does not wrap. With 4 KB pages a
  // length of 0x1001 gives 2 pages, and a length of 0 gives none.
  return static_cast<ULONG>((static_cast<ULONGLONG>(block->ulLength) + PAGE_SIZE - 1) / PAGE_SIZE);
}

// TRUE when the table exists, the `pages` entries from `first` lie before its tail and all are free.
bool FreePciGartEntries(PHW_DEVICE_EXTENSION ext, ULONG first, ULONG pages) {
  MP_PCIGART_BLOCK* g = Table(ext);
  // Comparing against the remaining room instead of first + pages keeps a huge count from wrapping
  // past the test.
  if (!g || first > g->ulPagesPastTail || pages > g->ulPagesPastTail - first) return false;
  // An entry of zero counts as free; there is no separate allocation map.
  for (ULONG i = first; i < first + pages; ++i)
    if (ullMPReadPciGartEntry(ext, i)) return false;
  return true;
}

}  // namespace

extern "C" {

// Expects ulApertureSize to be set in the shared block already, since every size here is derived
// from it.
BOOL bMPAllocPciGartTable(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pShared || (ext->FeatureFlags.ulDisable0 & MPF0_DISABLE_DMA)) return FALSE;
  MP_PCIGART_BLOCK& g = ext->pShared->PciGart;
  const ULONG pages = g.ulApertureSize / PAGE_SIZE;
  g.ulPages = pages;
  // The number of entries ahead of the tail, which is the limit for video blocks. A 32 MB aperture
  // has 8192 pages and leaves 4095; an aperture of 4097 pages or fewer leaves 0, so no block fits.
  g.ulPagesPastTail = pages > MP_PCIGART_TAIL_PAGES ? pages - MP_PCIGART_TAIL_PAGES : 0;
  g.ulTableBytes = pages * (Wide(ext) ? 8 : 4);
  PHYSICAL_ADDRESS physical{};
  // An aperture smaller than a page gives a table of 0 bytes and takes the same failure path as a
  // refused allocation.
  PVOID table = g.ulTableBytes ? pMPAllocCommonBuffer(ext, g.ulTableBytes, &physical, TRUE) : nullptr;
  if (!table) {
    VideoPortLogError(ext, nullptr, MP_EVENT_MAP_FAILED, 8);
    g.ulPages = g.ulPagesPastTail = g.ulTableBytes = 0;
    return FALSE;
  }
  // Zero marks an entry free, so the table must be cleared before any block can be entered.
  std::memset(table, 0, g.ulTableBytes);
  g.pvTable = table;
  g.ullTablePhysical = static_cast<ULONGLONG>(physical.QuadPart);
  g.ulHighestUsed = 0;
  if (g.ulApertureSize >= MP_PCIGART_TAIL_BYTES) {
    g.ulTailPresent = 1;
    g.ulTailPages = MP_PCIGART_TAIL_PAGES;
    g.ulTailChipAddress = static_cast<ULONG>(ext->ullPciGartChipBase + g.ulApertureSize - MP_PCIGART_TAIL_BYTES);
  }
  return TRUE;
}

// The buffer is released with the size and physical address recorded at allocation. Clearing
// pvTable makes a second call harmless and turns the other table routines away.
void vMPFreePciGartTable(PHW_DEVICE_EXTENSION ext) {
  MP_PCIGART_BLOCK* g = Table(ext);
  if (!g) return;
  PHYSICAL_ADDRESS physical;
  physical.QuadPart = static_cast<LONGLONG>(g->ullTablePhysical);
  vMPFreeCommonBuffer(ext, g->ulTableBytes, physical, g->pvTable, TRUE);
  g->pvTable = nullptr;
  g->ullTablePhysical = 0;
}

// The byte count is divided down, so a partial last page would go unchecked; bMPAllocVideoBlock
// passes a count already rounded up to whole pages.
BOOL bMPCheckPciGartEntries(PHW_DEVICE_EXTENSION ext, ULONG bytes, ULONG first) {
  return FreePciGartEntries(ext, first, bytes / PAGE_SIZE) ? TRUE : FALSE;
}

// Returns 0 for a missing table or an index out of range, the same value as a free entry. A caller
// that needs to tell them apart must check the range first, as FreePciGartEntries does.
ULONGLONG ullMPReadPciGartEntry(PHW_DEVICE_EXTENSION ext, ULONG index) {
  MP_PCIGART_BLOCK* g = Table(ext);
  if (!g || index >= g->ulPages) return 0;
  return Wide(ext) ? *Entry64(g, index) : *Entry32(g, index);
}

BOOL bMPWritePciGartEntry(PHW_DEVICE_EXTENSION ext, ULONG index, ULONGLONG physical) {
  MP_PCIGART_BLOCK* g = Table(ext);
  if (!g || index >= g->ulPages) return FALSE;
  if (Wide(ext)) {
    *Entry64(g, index) = physical;
  } else {
    // A 32-bit entry cannot name a page at or above 4 GB. Cutting the address down would point the
    // chip at some other page, so the write is refused.
    if (physical > 0xFFFFFFFFull) return FALSE;
    *Entry32(g, index) = static_cast<ULONG>(physical) & ~(PAGE_SIZE - 1);
  }
  return TRUE;
}

// The range, with both ends included, matters only on the short path: there the full flush is
// skipped when the page computed from two registers lies outside it.
void vMPFlushPciGartRange(PHW_DEVICE_EXTENSION ext, ULONG first, ULONG last) {
  if (ext->pShared && (ext->pShared->ulFlags & MP_SHARED_FLUSH_SHORT_PATH)) {
    const ULONG scratch = ulMPReadRegister(ext, 477) - ulMPReadRegister(ext, 119);
    const ULONG page = scratch / PAGE_SIZE;
    if (page < first || page > last) {
      vMPWriteRegister(ext, 1405, 0x12345678);
      return;
    }
  }
  // The engine must be idle before bit 0 of register 116 is dropped and raised again. The
  // register's other bits are kept, and bit 0 is left set.
  ulCAILWaitForEngineIdle(ext->pCailContext);
  const ULONG v = ulMPReadRegister(ext, 116);
  vMPWriteRegister(ext, 116, v & ~1u);
  vMPWriteRegister(ext, 116, v | 1u);
}

// All entries are checked before the first is written. If a later page is refused, the entries
// already written stay, and the caller must clear them as bMPAllocVideoBlock does.
BOOL bMPEnterPciGartPages(PHW_DEVICE_EXTENSION ext, MP_MEMORY_BLOCK* block, ULONG first) {
  MP_PCIGART_BLOCK* g = Table(ext);
  const ULONG pages = BlockPages(block);
  if (!g || !FreePciGartEntries(ext, first, pages)) return FALSE;
  auto* va = static_cast<UCHAR*>(block->pvKernelAddress);
  // Each page is translated on its own, because pool memory is contiguous only in virtual
  // addresses.
  for (ULONG i = 0; i < pages; ++i)
    if (!bMPWritePciGartEntry(ext, first + i, ullMPGetPhysicalAddress(ext, va + i * PAGE_SIZE))) return FALSE;
  // The last index is inclusive, so a block of no pages must skip the flush or first + pages - 1
  // would fall below first.
  if (pages) vMPFlushPciGartRange(ext, first, first + pages - 1);
  // The mark is one past the highest entry used, where the next block without a requested address
  // goes. The maximum keeps a block placed lower from pulling it back over live entries.
  g->ulHighestUsed = std::max(g->ulHighestUsed, first + pages);
  return TRUE;
}

void vMPClearPciGartPages(PHW_DEVICE_EXTENSION ext, const MP_MEMORY_BLOCK* block) {
  MP_PCIGART_BLOCK* g = Table(ext);
  if (!g || !ext->ullPciGartChipBase || block->ulChipAddress < ext->ullPciGartChipBase) return;
  const ULONG first = static_cast<ULONG>((block->ulChipAddress - ext->ullPciGartChipBase) / PAGE_SIZE);
  const ULONG pages = BlockPages(block);
  // Only the topmost block lowers the mark. With blocks at entries 0-3 and 4-5 the mark is 6:
  // freeing the second brings it to 4, while freeing the first leaves it at 6 and its entries can
  // then be had only by explicit address.
  if (first + pages == g->ulHighestUsed) g->ulHighestUsed -= pages;
  if (first > g->ulPagesPastTail || pages > g->ulPagesPastTail - first) return;
  for (ULONG i = first; i < first + pages; ++i) {
    if (Wide(ext))
      *Entry64(g, i) = 0;
    else
      *Entry32(g, i) = 0;
  }
}

// A chip address of 0 means the next place after the highest used entry; any other must be page
// aligned and not below the chip base. On failure the block is left in its unset state.
BOOL bMPAllocVideoBlock(PHW_DEVICE_EXTENSION ext, MP_MEMORY_BLOCK* block, ULONG length, ULONG chip) {
  *block = MP_MEMORY_BLOCK{MP_MEMORY_BLOCK_SIZE, MP_MEMORY_KIND_PCI_GART, MP_MEMORY_NOT_SET, MP_MEMORY_NOT_SET,
                           nullptr, nullptr, MP_MEMORY_NOT_SET, 0, 2, 0};
  MP_PCIGART_BLOCK* g = Table(ext);
  if (!g || !ext->ullPciGartChipBase || !length) return FALSE;
  const ULONGLONG base = ext->ullPciGartChipBase;
  ULONGLONG address = chip ? chip : base + static_cast<ULONGLONG>(g->ulHighestUsed) * PAGE_SIZE;
  if (address < base || (address - base) % PAGE_SIZE) return FALSE;
  const ULONGLONG index = (address - base) / PAGE_SIZE;
  const ULONG bytes = (length + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  // Rounding up a length above 0xFFFFF000 wraps to 0, which this catches.
  if (bytes < length) return FALSE;
  // The index is tested before it is narrowed to 32 bits, and the entries before memory is taken,
  // so a refusal here has nothing to undo.
  if (index > 0xFFFFFFFF || !bMPCheckPciGartEntries(ext, bytes, static_cast<ULONG>(index))) return FALSE;
  // Pool pages may lie anywhere in physical memory, which suits 64-bit entries or a system with
  // less than 2 GB. Otherwise a common buffer is used. bMPFreeVideoBlock repeats this test to
  // choose the matching release, so the two must stay identical.
  const bool pool = Wide(ext) || g_MPDriver.ullSystemMemorySize < 0x80000000ull;
  PHYSICAL_ADDRESS physical{};
  PVOID memory = pool ? pMPAllocPool(ext, MP_POOL_NONPAGED_CACHE_ALIGNED, bytes)
                      : pMPAllocCommonBuffer(ext, bytes, &physical, TRUE);
  if (!memory) return FALSE;
  if (pool) std::memset(memory, 0, bytes);
  block->pvKernelAddress = memory;
  block->ulLength = length;
  block->ulChipAddress = static_cast<ULONG>(address);
  block->ulBusAddressLow = static_cast<ULONG>(address);
  block->ulBusAddressHigh = static_cast<ULONG>(base >> 32);
  block->ulZero = 0;
  // The chip address and length must be in the block by now, because the undo below finds the
  // entries from them. Clearing the whole range is right even after a partial entry: every entry
  // in it was free before.
  if (!bMPEnterPciGartPages(ext, block, static_cast<ULONG>(index))) {
    MP_MEMORY_BLOCK undo = *block;
    vMPClearPciGartPages(ext, &undo);
    if (pool)
      vMPFreePool(ext, memory);
    else
      vMPFreeCommonBuffer(ext, bytes, physical, memory, TRUE);
    *block = MP_MEMORY_BLOCK{MP_MEMORY_BLOCK_SIZE, MP_MEMORY_KIND_PCI_GART, MP_MEMORY_NOT_SET, MP_MEMORY_NOT_SET,
                             nullptr, nullptr, MP_MEMORY_NOT_SET, 0, 2, 0};
    return FALSE;
  }
  return TRUE;
}

BOOL bMPFreeVideoBlock(PHW_DEVICE_EXTENSION ext, MP_MEMORY_BLOCK* block) {
  // The entries go first, so that the table no longer names the pages when their memory is
  // released.
  vMPClearPciGartPages(ext, block);
  if (!block->pvKernelAddress) return TRUE;
  // The block keeps the length as requested, so the allocated size is worked out again with the
  // same rounding: 0x1801 becomes 0x2000.
  const ULONG bytes = (block->ulLength + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
  const bool pool = Wide(ext) || g_MPDriver.ullSystemMemorySize < 0x80000000ull;
  if (pool) {
    vMPFreePool(ext, block->pvKernelAddress);
  } else {
    PHYSICAL_ADDRESS physical;
    // The block does not record the buffer's physical address, so it is looked up while the buffer
    // is still mapped.
    physical.QuadPart = static_cast<LONGLONG>(ullMPGetPhysicalAddress(ext, block->pvKernelAddress));
    if (physical.QuadPart) vMPFreeCommonBuffer(ext, bytes, physical, block->pvKernelAddress, TRUE);
  }
  return TRUE;
}

// The host-bridge window: on a bridge of vendor 0x8086 whose translation table the chip may share, the
// aperture's last 16 MB are taken from the AGP size and entered straight into the bridge's own table,
// one buffer at a time. The bridge translates from the base of its own aperture (its first base address
// register), which the reservation's usable base need not be: the window's entries are counted from the
// bridge's base, and the table is mapped from its first entry to the window's end.
void vMPSetupHostBridgeGart(PHW_DEVICE_EXTENSION ext) {
  // Everything is reset first, so each early return below leaves the adapter without a window.
  ext->pvHostGartTable = nullptr;
  ext->ulHostGartInUse = 0;
  ext->ulHostGartWindow = 0;
  ext->ulHostGartFirstEntry = 0;
  ext->ulHostGartTableBytes = 0;
  if (ext->pShared) ext->pShared->PciGart.ulHostGartMapped = 0;
  if (ext->usHostBridgeVendorId != 0x8086 || (ext->aulCaps[0] & MP_CAP0_NO_AGP) || ext->ucAgpMinor != 0 ||
      !(ext->aulCaps[1] & 0x4000) || !(ext->aulCaps[4] & 0x100) ||
      (ext->FeatureFlags.ulDisable2 & MPF2_DISABLE_AGP_DMA))
    return;
  const ULONGLONG size = ext->ullAgpUsableLength;
  // Above 32 MB, more than 16 MB of AGP space remains after the window is taken.
  if (size <= 32 * 0x100000ull) return;
  ULONG table = 0, bar[2] = {};
  if (ulMPGetBusData(0, ext->ulHostBridgeSlot, &table, MP_HOST_GART_TABLE, 4) != 4) return;
  if (ulMPGetBusData(0, ext->ulHostBridgeSlot, bar, MP_HOST_GART_APERTURE, 8) != 8) return;
  table &= ~(PAGE_SIZE - 1);
  // Bits 1-2 of a memory base address register equal to binary 10 mark a 64-bit address, whose
  // upper half is in the next register. The low four bits are flags, not address.
  const ULONGLONG bridgeBase = (static_cast<ULONGLONG>((bar[0] & 0x6) == 0x4 ? bar[1] : 0) << 32) | (bar[0] & ~0xFu);
  const ULONGLONG window = ext->ullAgpApertureBase + size - MP_HOST_GART_WINDOW;
  if (!table || window < bridgeBase) return;
  // With aperture and bridge both based at 0xD0000000 and a size of 64 MB, the window starts at
  // 0xD3000000. Its first entry is 0x3000, and (0x3000 + 0x1000) * 4 = 0x10000 bytes of table are
  // mapped.
  const ULONGLONG first = (window - bridgeBase) / PAGE_SIZE;
  const ULONGLONG bytes = (first + MP_HOST_GART_WINDOW / PAGE_SIZE) * 4;
  if (window > 0xFFFFFFFFull || bytes > 0xFFFFFFFFull) return;
  PVOID mapped = pMPMapIoSpace(table, 0, static_cast<ULONG>(bytes));
  if (!mapped) return;
  // The size is reduced only once the table is mapped, so a failure costs no AGP space. Each
  // success takes off another 16 MB, so the length must be the whole one on entry.
  ext->ullAgpUsableLength = size - MP_HOST_GART_WINDOW;
  ext->ulHostGartWindow = static_cast<ULONG>(window);
  ext->ulHostGartFirstEntry = static_cast<ULONG>(first);
  ext->pvHostGartTable = mapped;
  ext->ulHostGartTableBytes = static_cast<ULONG>(bytes);
  if (ext->pShared) ext->pShared->PciGart.ulHostGartMapped = 1;
}

void vMPReleaseHostBridgeGart(PHW_DEVICE_EXTENSION ext) {
  if (ext->pvHostGartTable) MmUnmapIoSpace(ext->pvHostGartTable, ext->ulHostGartTableBytes);
  ext->pvHostGartTable = nullptr;
  ext->ulHostGartInUse = 0;
  ext->ulHostGartWindow = 0;
  ext->ulHostGartFirstEntry = 0;
  ext->ulHostGartTableBytes = 0;
  if (ext->pShared) ext->pShared->PciGart.ulHostGartMapped = 0;
}

BOOL bMPMapHostBridgeGart(PHW_DEVICE_EXTENSION ext, PMDL mdl, PULONG chip, PULONG length, PULONG zero) {
  if (ext->ulHostGartInUse || !mdl || !ext->pvHostGartTable) return FALSE;
  const ULONG offset = MmGetMdlByteOffset(mdl), count = MmGetMdlByteCount(mdl);
  // The page-rounded range must fit the window.
  const ULONGLONG span = static_cast<ULONGLONG>(offset) + count;
  // The offset counts too: 0x1000 bytes starting at 0x800 into a page span 0x1800 and need two
  // entries.
  if (!count || span > MP_HOST_GART_WINDOW) return FALSE;
  const ULONG pages = static_cast<ULONG>((span + PAGE_SIZE - 1) / PAGE_SIZE);
  const PPFN_NUMBER frames = MmGetMdlPfnArray(mdl);
  // Every page is checked before the bridge is touched, so a refusal leaves its table and control
  // register as they were.
  for (ULONG i = 0; i < pages; ++i)
    if (static_cast<ULONGLONG>(frames[i]) * PAGE_SIZE > 0xFFFFFFFFull) return FALSE;  // entries hold 32 bits
  vMPFlushCachesAllProcessors();
  ULONG control = 0;
  ulMPGetBusData(0, ext->ulHostBridgeSlot, &control, MP_HOST_GART_CONTROL, 4);
  // Translation is off while the entries change, so the bridge does not work from a half-written
  // table. It is turned on afterwards even if it was off before.
  ULONG off = control & ~MP_HOST_GART_ENABLE;
  ulMPSetBusData(0, ext->ulHostBridgeSlot, &off, MP_HOST_GART_CONTROL, 4);
  auto* table = static_cast<volatile ULONG*>(ext->pvHostGartTable);
  for (ULONG i = 0; i < pages; ++i)
    table[ext->ulHostGartFirstEntry + i] = static_cast<ULONG>(frames[i] * PAGE_SIZE) | 1u;
  ULONG on = control | MP_HOST_GART_ENABLE;
  ulMPSetBusData(0, ext->ulHostBridgeSlot, &on, MP_HOST_GART_CONTROL, 4);
  ext->ulHostGartInUse = 1;
  *chip = ext->ulHostGartWindow + offset;
  *length = count;
  *zero = 0;
  return TRUE;
}

// The entries stay in the bridge's table and translation stays on. Dropping the flag is what
// admits the next buffer, which writes its entries from the window's start again.
void vMPUnmapHostBridgeGart(PHW_DEVICE_EXTENSION ext) {
  vMPFlushCachesAllProcessors();
  ext->ulHostGartInUse = 0;
}

void vMPWriteAgpAperture(PHW_DEVICE_EXTENSION ext) {
  const ULONGLONG size = ext->ullAgpUsableLength;
  if (size) {
    const ULONGLONG base = ext->ullAgpApertureBase;
    ULONGLONG top = base + size - 1;
    // The window was taken out of the usable length but still belongs to the chip's aperture, so
    // it is added back to the top.
    if (ext->pvHostGartTable) top += MP_HOST_GART_WINDOW;
    vMPWriteRegister(ext, 92, static_cast<ULONG>(base));
    // The low half holds the start and the high half the end, both in 64 KB units: 0xD0000000 to
    // 0xD3FFFFFF gives 0xD3FFD000.
    vMPWriteRegister(ext, 83, static_cast<ULONG>(base >> 16) | (static_cast<ULONG>(top) & 0xFFFF0000u));
  } else {
    // A start of 0xFFFF above an end of 0 is an empty range, which shuts the window. It is written
    // before the base is cleared, so the old range is never open over the new base.
    vMPWriteRegister(ext, 83, 0xFFFF);
    vMPWriteRegister(ext, 92, 0);
  }
}

void vMPRestoreAgpAperture(PHW_DEVICE_EXTENSION ext) {
  // The aperture registers are the chip's, set up by the function that holds the AGP services: a chip's
  // second function drops that flag with its copy, and its memory manager (the only one when the first
  // function has no display driver) would otherwise leave the chip's AGP window shut.
  PHW_DEVICE_EXTENSION owner = pMPAgpOwner(ext);
  if (owner && !(owner->aulCaps[0] & MP_CAP0_NO_AGP)) vMPWriteAgpAperture(owner);
}

}  // extern "C"

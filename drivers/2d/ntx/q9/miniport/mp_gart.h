// The miniport's GART tables: the on-chip PCI-GART, the pooled GART and the host-bridge window, the
// memory requests that use them, and the bus and aperture routines they share.
#pragma once

#include "mp_core.h"
#include "win/mm.h"

extern "C" {

constexpr ULONG MP_PCIGART_TAIL_PAGES = 4097;
constexpr ULONG MP_PCIGART_TAIL_BYTES = 0x1001000;
constexpr ULONG MP_HOST_GART_WINDOW = 0x1000000;  // the host bridge's window: the aperture's last 16 MB
// The host bridge's translation registers: control (bit 7 enables translation) and the table's address.
constexpr ULONG MP_HOST_GART_CONTROL = 0xB0, MP_HOST_GART_TABLE = 0xB8, MP_HOST_GART_ENABLE = 0x80;
constexpr ULONG MP_HOST_GART_APERTURE = 0x10;  // the bridge's first base address register: its aperture
constexpr ULONG MP_SHARED_FLUSH_SHORT_PATH = 0x100000;  // shared flag word bit 20

// The adapter that owns the AGP services: this one, else its partner; null when neither does.
PHW_DEVICE_EXTENSION pMPAgpOwner(PHW_DEVICE_EXTENSION Extension);
ULONGLONG ullMPAgpApertureRequest(PHW_DEVICE_EXTENSION Extension);
// TRUE when the chip's AGP command runs at `Rate`, which then becomes the rate in use.
BOOL bMPCheckAgpRate(PHW_DEVICE_EXTENSION Extension, ULONG Rate);
BOOL bMPWriteAgpRate(PHW_DEVICE_EXTENSION Extension);
void vMPClearAgpCommand(PHW_DEVICE_EXTENSION Extension);
void vMPApplyBusCapsToStatus(PHW_DEVICE_EXTENSION Extension);
void vMPLimitBusCaps(PHW_DEVICE_EXTENSION Extension);
void vMPComputePendingBusCaps(PHW_DEVICE_EXTENSION Extension);
void vMPReadAccelerationOptions(PHW_DEVICE_EXTENSION Extension);
ULONG vMPReserveFbRanges(PHW_DEVICE_EXTENSION Extension);
ULONGLONG ullMPReservePciGartRange(PHW_DEVICE_EXTENSION Extension, ULONG Size);
BOOL bMPAllocPciGartTable(PHW_DEVICE_EXTENSION Extension);
void vMPWriteHostPath(PHW_DEVICE_EXTENSION Extension);

// PCI-GART table.
BOOL bMPCheckPciGartEntries(PHW_DEVICE_EXTENSION Extension, ULONG ByteCount, ULONG FirstIndex);
// A block's pages are every page its length touches.
BOOL bMPEnterPciGartPages(PHW_DEVICE_EXTENSION Extension, MP_MEMORY_BLOCK* Block, ULONG FirstIndex);
void vMPClearPciGartPages(PHW_DEVICE_EXTENSION Extension, const MP_MEMORY_BLOCK* Block);
void vMPFlushPciGartRange(PHW_DEVICE_EXTENSION Extension, ULONG FirstIndex, ULONG LastIndex);
// One entry of the table (64-bit tables: both dwords); FALSE when the page cannot be entered.
BOOL bMPWritePciGartEntry(PHW_DEVICE_EXTENSION Extension, ULONG Index, ULONGLONG Physical);
ULONGLONG ullMPReadPciGartEntry(PHW_DEVICE_EXTENSION Extension, ULONG Index);

// Pooled GART and host-bridge GART.
BOOL bMPSetupGartPools(PHW_DEVICE_EXTENSION Extension);
// The pool sizes (cacheable, write-combined, transfer, multimedia window) from the options {entire,
// cacheable, write-combined, transfer, multimedia} (0xFFFFFFFF: derived from the system memory, or the
// multimedia library's default), shrunk to the aperture (at most `Limit`); returns the aperture size.
ULONG ulMPPlanGartPools(const ULONG Options[5], ULONGLONG SystemMemory, ULONG MmDefault, ULONG Limit, ULONG Sizes[4]);
// Extended format: allocates the table for a span of at least *Size (rounded to a power of two, 32 MB
// to 2 GB, halved after each refusal); *Size becomes the span, or 0 on failure.
BOOL bMPAllocPoolGartTable(PHW_DEVICE_EXTENSION Extension, PULONG Size);
void vMPFreePoolGartTable(PHW_DEVICE_EXTENSION Extension);
void vMPSetupHostBridgeGart(PHW_DEVICE_EXTENSION Extension);
void vMPReleaseHostBridgeGart(PHW_DEVICE_EXTENSION Extension);
// Enters a locked list's pages into the host-bridge window: FALSE while the window holds a buffer,
// without a window or list, or when the page-rounded range exceeds 16 MB.
BOOL bMPMapHostBridgeGart(PHW_DEVICE_EXTENSION Extension, PMDL List, PULONG ChipAddress, PULONG Length, PULONG Zero);
void vMPUnmapHostBridgeGart(PHW_DEVICE_EXTENSION Extension);
// The index/data pairs: 12/13, and 90/91 (a write selects index OR 0x100; 127 is selected afterwards).
ULONG ulMPReadIndexedRegister(PHW_DEVICE_EXTENSION Extension, ULONG Index);
void vMPWriteIndexedRegister(PHW_DEVICE_EXTENSION Extension, ULONG Index, ULONG Value);
ULONG ulMPReadIndexedRegister2(PHW_DEVICE_EXTENSION Extension, ULONG Index);
void vMPWriteIndexedRegister2(PHW_DEVICE_EXTENSION Extension, ULONG Index, ULONG Value);
// A pooled-GART entry for a physical page and entry flags (bits 0-3), in the adapter's format.
ULONG ulMPPoolGartEntry(PHW_DEVICE_EXTENSION Extension, ULONGLONG Physical, ULONG Flags);
void vMPFlushPoolGart(PHW_DEVICE_EXTENSION Extension);
void vMPEnablePoolGart(PHW_DEVICE_EXTENSION Extension, BOOL On);
void vMPLoadPoolGart(PHW_DEVICE_EXTENSION Extension);
// Entries for each page of a kernel range from the first index, then a flush; FALSE (nothing written)
// without a table or when the pages do not fit it.
BOOL bMPWritePoolGartEntries(ULONG Flags, ULONG FirstIndex, PHW_DEVICE_EXTENSION Extension, PVOID Address,
                             ULONG ByteCount);
void vMPClearPoolGartEntries(ULONG ByteCount, PHW_DEVICE_EXTENSION Extension, ULONG FirstIndex);
// Blocks of the write-combined (flags bit 1) or cacheable pool, entered with the given entry flags.
BOOL bMPAllocPoolGartBlock(PHW_DEVICE_EXTENSION Extension, ULONG Length, ULONG ChipAddress, ULONG Flags,
                           MP_MEMORY_BLOCK* Block);
BOOL bMPFreePoolGartBlock(PHW_DEVICE_EXTENSION Extension, MP_MEMORY_BLOCK* Block);
// TRUE when a caller's block is one the pools hold: kind 3 or 5, inside its pool, and (with a table)
// each page entered at the block's chip address.
BOOL bMPCheckPoolGartBlock(PHW_DEVICE_EXTENSION Extension, const MP_MEMORY_BLOCK* Block);
// One pooled-GART page a block of the miniport holds: the entry it was given, and at a block's first
// page the block's page count (0 on its other pages). A free page is all zero.
struct MP_POOL_PAGE {
  ULONG ulEntry;
  ULONG ulBlockPages;
};
// The chip address of the first run of `Pages` free pages in pool `Pool` (0 cacheable, 1 write-combined);
// 0 when the pool has none.
ULONG ulMPFindPoolGartRun(PHW_DEVICE_EXTENSION Extension, ULONG Pool, ULONG Pages);
void vMPFreePoolPages(PHW_DEVICE_EXTENSION Extension);
// Enters into the table again the entry of every page a block of the pools holds (the table, or the
// chip's memory it lies in, may have lost them), then flushes.
void vMPEnterHeldPoolGartPages(PHW_DEVICE_EXTENSION Extension);
// Enters into the table again the pages of every buffer this head or its partner locked into the pooled
// GART and has not unlocked, then flushes.
void vMPEnterLockedPoolGartPages(PHW_DEVICE_EXTENSION Extension);
// The driver's load-time state of its GART locks: none.
void vMPForgetGartLocks();
// TRUE when no block of the pools holds a page of table indexes [First, First + Pages).
BOOL bMPPoolPagesUnheld(PHW_DEVICE_EXTENSION Extension, ULONG First, ULONG Pages);
ULONG ulMPMapGartWindow(PVOID Extension, PVOID KernelAddress, ULONG Length);
BOOL bMPUnmapGartWindow(PVOID Extension, ULONG ChipAddress, ULONG Length);

// A transfer of the chip's copy engine between chip addresses, waited for at most one second of
// virtual time before and after: MP_OK, or MP_REFUSED when the engine stayed busy.
ULONG ulMPEngineCopy(PHW_DEVICE_EXTENSION Extension, ULONG Destination, ULONG Source, ULONG Length);

// Video blocks in the PCI-GART table.
BOOL bMPAllocVideoBlock(PHW_DEVICE_EXTENSION Extension, MP_MEMORY_BLOCK* Block, ULONG Length, ULONG ChipAddress);
BOOL bMPFreeVideoBlock(PHW_DEVICE_EXTENSION Extension, MP_MEMORY_BLOCK* Block);
void vMPWriteAgpAperture(PHW_DEVICE_EXTENSION Extension);
void vMPRestoreAgpAperture(PHW_DEVICE_EXTENSION Extension);

// Requests.
ULONG ulMPIoctlAllocMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFreeMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAllocNonpagedBlock(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFreeNonpagedBlock(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAllocVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlFreeVideoMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryMemoryLayout(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryReservedRegions(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryMemoryPools(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQuerySharedValues(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAgpCommit(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAgpFree(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAgpMapToProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAgpUnmapFromProcess(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryAgpAperture(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRestoreAgpAperture(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRefreshHostPath(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryBusCapsRequest(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetBusCaps(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlLockGartMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnlockGartMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryPciGartInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetupPciGart(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlPciGartMap(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// A caller's range locked for the chip (access 0 read, 1 write, 2 modify): its descriptor list, or null.
PMDL pMPLockPages(PHW_DEVICE_EXTENSION Extension, PVOID Address, ULONG Length, ULONG Access);
void vMPUnlockPages(PHW_DEVICE_EXTENSION Extension, PMDL List);

}  // extern "C"

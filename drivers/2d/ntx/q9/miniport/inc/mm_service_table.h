// The miniport's table of services for the multimedia library (`MP_MM_SERVICES`, 25 slots, kept in the
// extension) and the request records of its slots. Every record starts with its size; the records
// that carry addresses are larger than their 32-bit forms, so each size is a named constant.
// Results: MPMM_DONE, MPMM_FAILED (also for a null extension or record), MPMM_BAD_REQUEST (wrong size,
// missing field), MPMM_TOO_SMALL, and the chip library's 110 and 111 where a slot passes them on.
#pragma once

#include <cstddef>

#include "inc/mmlib.h"
#include "win/types.h"

extern "C" {

// Bus configuration (slots 0 and 1) uses MP_MM_CONFIG_REQUEST with these flags; none of them: the
// record's own bus and slot.
constexpr ULONG MPMMBUS_BRIDGE_1 = 0x1;  // bus 0, the slot of the bus information's first bridge
constexpr ULONG MPMMBUS_BRIDGE_2 = 0x2;  // bus 0, the slot of its second bridge
constexpr ULONG MPMMBUS_ADAPTER = 0x4;   // the adapter's bus and slot
constexpr ULONG MPMMBUS_PARTNER = 0x8;   // the adapter's bus and its second function's slot

// Slot 8.
struct MP_MM_SYNC_REQUEST {
  ULONG ulSize;  // MP_MM_SYNC_REQUEST_SIZE
  ULONG ulPriority;  // 1 medium, 2 high, any other low
  BOOLEAN (*pfnRoutine)(PVOID Context);
  PVOID pvContext;
};
constexpr ULONG MP_MM_SYNC_REQUEST_SIZE = sizeof(MP_MM_SYNC_REQUEST);

// Slots 9 and 10 (allocation and release) and 11 and 12 (I/O space mappings).
struct MP_MM_MEMORY_REQUEST {
  ULONG ulSize;  // MP_MM_MEMORY_REQUEST_SIZE
  ULONG ulKind;  // MPMMMEM_*; unused by the mappings
  PVOID pvAddress;  // out of an allocation or a mapping; in to a release or an unmapping
  ULONG ulPhysicalLow;
  ULONG ulPhysicalHigh;
  ULONG ulLength;
};
constexpr ULONG MP_MM_MEMORY_REQUEST_SIZE = sizeof(MP_MM_MEMORY_REQUEST);
constexpr ULONG MPMMMEM_NONPAGED = 1, MPMMMEM_PAGED = 2, MPMMMEM_NONPAGED_ALIGNED = 4;
constexpr ULONG MPMMMEM_DMA = 0x10;  // a DMA buffer whose physical address comes back

// Slots 17 and 18.
struct MP_MM_ROM_TABLE_REQUEST {
  ULONG ulSize;  // MP_MM_ROM_TABLE_REQUEST_SIZE
  ULONG ulTableIndex;  // 16 bits
  PVOID pvParameters;  // the 256-byte parameter area of an execution
  ULONG ulRevision;    // out of slot 18
};
constexpr ULONG MP_MM_ROM_TABLE_REQUEST_SIZE = sizeof(MP_MM_ROM_TABLE_REQUEST);

// Slots 23 and 24: MP_MM_GART_REQUEST.

struct MP_MM_SERVICES {
  ULONG (*pfnReadBusConfig)(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);    // 0
  ULONG (*pfnWriteBusConfig)(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);   // 1
  ULONG (*pfnReadPciConfig)(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);    // 2
  ULONG (*pfnWritePciConfig)(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);   // 3
  ULONG (*pfnReadRom)(PVOID Extension, MP_MM_ROM_REQUEST* Request);             // 4
  void (*pfnStall)(PVOID Extension, ULONG Microseconds);                        // 5
  ULONG (*pfnReadRegistry)(PVOID Extension, MP_MM_REGISTRY_REQUEST* Request);   // 6
  ULONG (*pfnWriteRegistry)(PVOID Extension, MP_MM_REGISTRY_REQUEST* Request);  // 7
  ULONG (*pfnSynchronize)(PVOID Extension, MP_MM_SYNC_REQUEST* Request);        // 8
  ULONG (*pfnAllocMemory)(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);      // 9
  ULONG (*pfnFreeMemory)(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);       // 10
  ULONG (*pfnMapIoSpace)(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);       // 11
  ULONG (*pfnUnmapIoSpace)(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);     // 12
  ULONG (*apfnNone13[2])(PVOID Extension, PVOID Request);                       // 13, 14
  ULONG (*pfnWaitForIdle)(PVOID Extension);                                     // 15
  ULONG (*pfnWaitForMemoryReady)(PVOID Extension);                              // 16
  ULONG (*pfnExecuteRomTable)(PVOID Extension, MP_MM_ROM_TABLE_REQUEST* Request);      // 17
  ULONG (*pfnGetRomTableRevision)(PVOID Extension, MP_MM_ROM_TABLE_REQUEST* Request);  // 18
  ULONG (*apfnNone19[4])(PVOID Extension, PVOID Request);                       // 19-22
  ULONG (*pfnMapGartRange)(PVOID Extension, MP_MM_GART_REQUEST* Request);       // 23
  ULONG (*pfnUnmapGartRange)(PVOID Extension, MP_MM_GART_REQUEST* Request);     // 24
};
static_assert(sizeof(MP_MM_SERVICES) == 25 * sizeof(void*));
static_assert(offsetof(MP_MM_SERVICES, pfnWaitForIdle) == 15 * sizeof(void*) &&
              offsetof(MP_MM_SERVICES, pfnMapGartRange) == 23 * sizeof(void*));
// The table's size in the 32-bit layout the library's callers know (ulMPGetMmServicesSize).
constexpr ULONG MP_MM_SERVICES_BYTES_32 = 100;

ULONG ulMPMmReadBusConfig(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);
ULONG ulMPMmWriteBusConfig(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);
ULONG ulMPMmWritePciConfig(PVOID Extension, MP_MM_CONFIG_REQUEST* Request);
void vMPMmStall(PVOID Extension, ULONG Microseconds);
ULONG ulMPMmSynchronize(PVOID Extension, MP_MM_SYNC_REQUEST* Request);
ULONG ulMPMmAllocMemory(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);
ULONG ulMPMmFreeMemory(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);
ULONG ulMPMmMapIoSpace(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);
ULONG ulMPMmUnmapIoSpace(PVOID Extension, MP_MM_MEMORY_REQUEST* Request);
ULONG ulMPMmWaitForIdle(PVOID Extension);
ULONG ulMPMmWaitForMemoryReady(PVOID Extension);
ULONG ulMPMmExecuteRomTable(PVOID Extension, MP_MM_ROM_TABLE_REQUEST* Request);
ULONG ulMPMmGetRomTableRevision(PVOID Extension, MP_MM_ROM_TABLE_REQUEST* Request);
ULONG ulMPMmMapGartRange(PVOID Extension, MP_MM_GART_REQUEST* Request);
ULONG ulMPMmUnmapGartRange(PVOID Extension, MP_MM_GART_REQUEST* Request);
// The table's size query of the service-table interface; the library takes the table through
// ulMPInitMmServices and asks no size, so nothing in the package calls it.
ULONG ulMPGetMmServicesSize();

// The library's description of the adapter, handed to its initialization.
struct HW_DEVICE_EXTENSION;
void vMPFillMmInit(HW_DEVICE_EXTENSION* Extension, MP_MM_INIT* Init);
// Sends the library one memory request: the header {size, sub-function} is filled here.
ULONG ulMPMmMemoryRequest(HW_DEVICE_EXTENSION* Extension, MM_MEMORY_REQUEST* Request, ULONG SubFunction);
// Places one entry in a region of `size` bytes at both bases, `*used` bytes of which are taken: the
// page-rounded length when both bases are set and it still fits, else no addresses.
void vMPGrantMmEntry(HW_DEVICE_EXTENSION* Extension, PVOID KernelBase, ULONG ChipBase, ULONG RegionSize,
                     MM_MEMORY_ENTRY* Entry, PULONG Used);
// The library context kept in the extension; null for a null extension.
PVOID pMPGetMmObject(HW_DEVICE_EXTENSION* Extension);

// The multimedia window of the pooled GART: a buffer's pages entered at a chip address (0: none), and
// taken out again.
ULONG ulMPMapGartWindow(PVOID Extension, PVOID KernelAddress, ULONG Length);
BOOL bMPUnmapGartWindow(PVOID Extension, ULONG ChipAddress, ULONG Length);

}  // extern "C"

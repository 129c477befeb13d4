// The ASIC initialization library as the miniport core calls it: the records exchanged at early
// initialization and the entries used so far.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// The services the miniport hands to the library (all return 0 for success).
struct MP_CAIL_CALLBACKS {
  ULONG ulSize;  // MP_CAIL_CALLBACKS_SIZE
  PVOID pvExtension;  // the caller context handed back to the routines that take one
  ULONG ulDeviceId;
  ULONG (*pfnReadBusConfig)(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
  ULONG (*pfnWriteBusConfig)(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
  ULONG (*pfnReadPciConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnWritePciConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnReadPartnerConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnWritePartnerConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnReadRom)(PVOID Context, PVOID Buffer, ULONG RomOffset, ULONG Length);
  ULONG (*pfnStall)(PVOID Context, ULONG Microseconds);
  ULONG (*pfnReadRegistryDword)(PVOID Context, PCWSTR ValueName, ULONG Default, PULONG Value);
  ULONG (*pfnWriteRegistryDword)(PVOID Context, PCWSTR ValueName, ULONG Value);
  ULONG (*pfnReadRegistryBinary)(PVOID Context, PCWSTR ValueName, PVOID Buffer, ULONG Capacity);
  ULONG (*pfnSynchronize)(PVOID Extension, ULONG Priority, BOOLEAN (*Routine)(PVOID), PVOID Context);
  ULONG (*pfnAllocMemory)(PVOID Context, ULONG Size, PVOID* Memory, ULONG Kind);
  ULONG (*pfnFreeMemory)(PVOID Context, PVOID Memory);
  ULONG (*pfnMapIoSpace)(ULONG PhysicalLow, ULONG PhysicalHigh, ULONG Length, PVOID* Mapped);
  ULONG (*pfnUnmapIoSpace)(PVOID Mapped, ULONG Length);
  ULONG aulReserved[15];  // zero
};
constexpr ULONG MP_CAIL_CALLBACKS_SIZE = sizeof(MP_CAIL_CALLBACKS);
constexpr unsigned MP_CAIL_CALLBACK_ROUTINES = 16;
static_assert(offsetof(MP_CAIL_CALLBACKS, aulReserved) - offsetof(MP_CAIL_CALLBACKS, pfnReadBusConfig) ==
              MP_CAIL_CALLBACK_ROUTINES * sizeof(void*));

// The reply of early initialization (124 bytes).
struct CAIL_ASIC_INFO {
  ULONG ulSize;  // 124
  ULONG aulWords1[13];
  ULONG ulChipFamily;  // offset 56
  ULONG aulWords15[3];
  ULONG aulCaps[8];  // offsets 72-103
  ULONG aulWords26[5];
};
constexpr ULONG CAIL_ASIC_INFO_SIZE = 124;
static_assert(sizeof(CAIL_ASIC_INFO) == CAIL_ASIC_INFO_SIZE);
static_assert(offsetof(CAIL_ASIC_INFO, ulChipFamily) == 56 && offsetof(CAIL_ASIC_INFO, aulCaps) == 72);

constexpr ULONG CAIL_CONTEXT_SIZE = 1064;

ULONG ulCAILEarlyInitialize(PVOID CailContext, CAIL_ASIC_INFO* AsicInfo, MP_CAIL_CALLBACKS* Callbacks);
ULONG ulCAILPrepareForReset(PVOID CailContext, ULONG Value);

}  // extern "C"

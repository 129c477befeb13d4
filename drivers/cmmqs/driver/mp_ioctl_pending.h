// Miniport request codes and records that the memory manager sends and that the shared header
// include/mp_ioctl.h does not carry yet. They move into that header, unchanged, once it has them.
// Records that hold an address keep their field order with native pointers; a sender uses sizeof.
#pragma once

#include <cstddef>

#include "mp_ioctl.h"
#include "win/types.h"
#include "win/winddi.h"

extern "C" {

// ---- published video requests ----
constexpr ULONG IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES = 0x230460;
constexpr ULONG IOCTL_VIDEO_SHARE_VIDEO_MEMORY = 0x230474;
constexpr ULONG IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY = 0x230478;

// ---- private requests of the memory manager ----
constexpr ULONG IOCTL_MP_ALLOC_OVERLAY = 0x232100;
constexpr ULONG IOCTL_MP_FREE_OVERLAY = 0x232104;
constexpr ULONG IOCTL_MP_QUERY_PCIGART_INFO = 0x232230;
constexpr ULONG IOCTL_MP_SETUP_PCIGART = 0x232234;
constexpr ULONG IOCTL_MP_AGP_COMMIT = 0x233E80;
constexpr ULONG IOCTL_MP_AGP_FREE = 0x233E94;
constexpr ULONG IOCTL_MP_AGP_MAP_TO_PROCESS = 0x233EB4;
constexpr ULONG IOCTL_MP_AGP_UNMAP_FROM_PROCESS = 0x233EB8;
constexpr ULONG IOCTL_MP_GET_SYNC_BLOCK = 0x233EC4;
constexpr ULONG IOCTL_MP_ALLOC_MEMORY = 0x233ED8;
constexpr ULONG IOCTL_MP_FREE_MEMORY = 0x233EDC;
constexpr ULONG IOCTL_MP_ACCESS_REGISTERS = 0x233EE4;
constexpr ULONG IOCTL_MP_ALLOC_VIDEO_MEMORY = 0x233EEC;
constexpr ULONG IOCTL_MP_FREE_VIDEO_MEMORY = 0x233EF0;
constexpr ULONG IOCTL_MP_LOCK_GART_MEMORY = 0x233EF4;
constexpr ULONG IOCTL_MP_UNLOCK_GART_MEMORY = 0x233EF8;
constexpr ULONG IOCTL_MP_QUERY_MEMORY_POOLS = 0x233EFC;
constexpr ULONG IOCTL_MP_RECOVERY_LOG = 0x233F04;
constexpr ULONG IOCTL_MP_SOFT_RESET = 0x233F08;
constexpr ULONG IOCTL_MP_READ_OPTION = 0x233F0C;
constexpr ULONG IOCTL_MP_REGISTER_TIMESTAMP_WAIT = 0x233F14;
constexpr ULONG IOCTL_MP_ADJUST_CLOCKS = 0x233F18;
constexpr ULONG IOCTL_MP_QUERY_CLOCK_INFO = 0x233F1C;
constexpr ULONG IOCTL_MP_REFERENCE_OBJECT2 = 0x233F28;
constexpr ULONG IOCTL_MP_DEREFERENCE_OBJECT2 = 0x233F2C;
constexpr ULONG IOCTL_MP_WAIT_OBJECT = 0x233F30;
constexpr ULONG IOCTL_MP_PCIGART_MAP = 0x233F40;
constexpr ULONG IOCTL_MP_ENGINE_RECOVERY = 0x233F48;
constexpr ULONG IOCTL_MP_POST_RECOVERY_DONE = 0x233F4C;
constexpr ULONG IOCTL_MP_ALLOC_NONPAGED_BLOCK = 0x233F60;
constexpr ULONG IOCTL_MP_FREE_NONPAGED_BLOCK = 0x233F64;
constexpr ULONG IOCTL_MP_QUERY_MEMORY_LAYOUT = 0x233F68;
constexpr ULONG IOCTL_MP_QUERY_RESERVED_REGIONS = 0x233F6C;
constexpr ULONG IOCTL_MP_RESTORE_AGP_APERTURE = 0x233F70;
constexpr ULONG IOCTL_MP_MOVE_MEMORY = 0x233F7C;
constexpr ULONG IOCTL_MP_ZERO_MEMORY = 0x233F80;
constexpr ULONG IOCTL_MP_STORE_CLIENT_BLOCK = 0x233F84;

// ---- memory blocks (IOCTL_MP_ALLOC_VIDEO_MEMORY, IOCTL_MP_ALLOC_NONPAGED_BLOCK, the memory layout) ----
// Memory kinds; the memory manager names its pools by them.
constexpr ULONG MP_MEMORY_KIND_AGP = 0;
constexpr ULONG MP_MEMORY_KIND_FRAME_BUFFER = 1;
constexpr ULONG MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER = 2;
constexpr ULONG MP_MEMORY_KIND_GART_USWC = 3;
constexpr ULONG MP_MEMORY_KIND_PCI_GART = 4;
constexpr ULONG MP_MEMORY_KIND_GART_CACHEABLE = 5;
constexpr ULONG MP_MEMORY_KIND_NON_PAGEABLE = 6;
constexpr ULONG MP_MEMORY_KIND_PAGEABLE = 7;
constexpr ULONG MP_MEMORY_KIND_SHARED_PAGEABLE = 8;

struct MP_MEMORY_BLOCK {
  ULONG ulSize;  // MP_MEMORY_BLOCK_SIZE
  ULONG ulKind;
  ULONG ulBusAddressLow;
  ULONG ulBusAddressHigh;
  PVOID pvKernelAddress;
  PVOID pvMdl;
  ULONG ulCardAddress;
  ULONG ulLength;
  ULONG ulForm;
  ULONG ulZero;
};
constexpr ULONG MP_MEMORY_BLOCK_SIZE = sizeof(MP_MEMORY_BLOCK);
static_assert(offsetof(MP_MEMORY_BLOCK, ulBusAddressHigh) == 12 && offsetof(MP_MEMORY_BLOCK, pvKernelAddress) == 16);

// IOCTL_MP_ALLOC_VIDEO_MEMORY request (16 bytes). The flags select the GART pool: 14 the write-combined
// pool ("GART USWC"), 13 the cacheable pool ("GART Cacheable"), 0 the PCI-GART.
constexpr ULONG MP_VIDEO_MEMORY_GART_USWC = 14;
constexpr ULONG MP_VIDEO_MEMORY_PCI_GART = 0;
constexpr ULONG MP_VIDEO_MEMORY_GART_CACHEABLE = 13;
struct MP_VIDEO_MEMORY_REQUEST {
  ULONG flFlags;  // MP_VIDEO_MEMORY_*
  ULONG ulLength;
  ULONG ulCardAddress;  // 0: anywhere
  ULONG ulReserved;
};
static_assert(sizeof(MP_VIDEO_MEMORY_REQUEST) == 16);

// IOCTL_MP_ALLOC_NONPAGED_BLOCK: in the size (ULONG), out an MP_MEMORY_BLOCK (kind 6; a null kernel
// address when no memory was had). IOCTL_MP_FREE_NONPAGED_BLOCK: in the kernel address (null ignored).
struct MP_NONPAGED_BLOCK_ADDRESS {
  PVOID pvKernelAddress;
};

// IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES: two published access-range records; the register aperture
// mapped for the caller is the second record's address.
struct MP_PUBLIC_ACCESS_RANGE {
  ULONG ulInIoSpace;
  ULONG ulMappedInIoSpace;
  PVOID pvVirtualAddress;
};
struct MP_PUBLIC_ACCESS_RANGES {
  MP_PUBLIC_ACCESS_RANGE aRanges[2];
};

// IOCTL_MP_QUERY_RESERVED_REGIONS: in the region count (ULONG), out one record per region.
struct MP_RESERVED_REGION {
  ULONG ulOffset;
  ULONG ulSize;
};
static_assert(sizeof(MP_RESERVED_REGION) == 8);

// IOCTL_MP_AGP_COMMIT / IOCTL_MP_AGP_FREE (8 bytes).
struct MP_AGP_RANGE {
  ULONG ulOffset;
  ULONG ulSize;
};
static_assert(sizeof(MP_AGP_RANGE) == 8);

// IOCTL_MP_ALLOC_MEMORY: in the size (ULONG), out the address; IOCTL_MP_FREE_MEMORY: in the address.
struct MP_MEMORY_ADDRESS {
  PVOID pvAddress;
};

// IOCTL_MP_GET_SYNC_BLOCK: out exactly the record's address.
struct MP_SYNC_BLOCK;
struct MP_SYNC_BLOCK_ADDRESS {
  MP_SYNC_BLOCK* pSyncBlock;
};

// ---- IOCTL_MP_RECOVERY_LOG (16 bytes in, 8 out) ----
constexpr ULONG MP_RECOVERY_LOG_KIND = 1;
constexpr ULONG MP_RECOVERY_LOG_APPEND = 1;
constexpr ULONG MP_RECOVERY_LOG_CLEAR = 2;
constexpr ULONG MP_RECOVERY_LOG_LENGTH = 3;
constexpr ULONG MP_RECOVERY_LOG_READ = 4;
struct MP_RECOVERY_LOG_REQUEST {
  ULONG ulKind;  // MP_RECOVERY_LOG_KIND
  ULONG ulOperation;
  ULONG ulByte;
  ULONG ulWord;
};
static_assert(sizeof(MP_RECOVERY_LOG_REQUEST) == 16);
struct MP_RECOVERY_LOG_ANSWER {
  ULONG ulValue;
  ULONG ulReserved;
};
static_assert(sizeof(MP_RECOVERY_LOG_ANSWER) == 8);

// ---- IOCTL_MP_REGISTER_TIMESTAMP_WAIT ----
// The miniport's interrupt path compares the two written-back stamps with the awaited values it keeps
// itself (their addresses come back in the answer) and sets the engine event through a DPC.
struct MP_TIMESTAMP_WAIT_REQUEST {
  ULONG ulSize;  // sizeof
  PEVENT pEvent;  // an engine event; null clears the registration
  ULONG ulPriorityIncrement;
  ULONG ulSourceId;
  volatile ULONGLONG* pullWrittenBackA;
  volatile ULONGLONG* pullWrittenBackB;
};
struct MP_TIMESTAMP_WAIT_ANSWER {
  ULONG ulSize;  // sizeof
  volatile ULONGLONG* pullAwaitedA;
  volatile ULONGLONG* pullAwaitedB;
};

// ---- IOCTL_MP_MAP_PAGE_TO_PROCESS answer ----
struct MP_MAP_PAGE_ANSWER {
  ULONG ulMapped;
};

// ---- IOCTL_MP_MOVE_MEMORY: the miniport's 16-byte counter block ----
struct MP_COUNTER_BLOCK {
  ULONG aulCounters[4];
};
static_assert(sizeof(MP_COUNTER_BLOCK) == 16);

// ---- the driver-wide lock record (IOCTL_MP_GET_SYNC_BLOCK) ----
// One record for the whole system, owned by the miniport; its users follow the lock protocol
// (recursive acquire on the lock count, owner and recursion; heavy and light operations on the depth,
// countdown and activity word). The set routine sets an event without waiting; the wait routine waits
// on an event with a relative time-out in 100 ns units (null: none) and answers TRUE when it was set.
constexpr ULONG_PTR MP_SYNC_OWNER_FREE = 0xFFFFFFFF;
constexpr ULONG MP_SYNC_LAYOUT = 3;
using PFN_MP_SYNC_SET = LONG (*)(PVOID pvEvent);
using PFN_MP_SYNC_WAIT = BOOL (*)(PVOID pvEvent, PLARGE_INTEGER pTimeOut);

struct MP_SYNC_BLOCK {
  LONG lLockCount;        // holders and waiters; locked increments and decrements only
  ULONG_PTR ulOwner;      // the owning thread, MP_SYNC_OWNER_FREE when free
  LONG lRecursion;
  PVOID pvWaiterEvent;    // synchronization event: hand-off to a waiting acquirer
  LONG lEntryDepth;       // 0 quiet, 1 a heavy operation ended recently, 2+ heavy operations running
  LONG lCountdown;        // light operations left before the depth falls from 1 to 0
  PVOID pvDrainEvent;     // synchronization event nobody sets: the drain sleeps on it
  ULONG ulZero;
  ULONGLONG ullActivity;  // weights of the operations in flight (mp_activity.h)
  ULONG aulZero[4];
  ULONG ulDriverLightWord;
  ULONG ulLayout;         // MP_SYNC_LAYOUT once the miniport has set the record up
  ULONG ulZero2;
  PFN_MP_SYNC_SET pfnSet;
  PFN_MP_SYNC_WAIT pfnWait;
  ULONG ulZero3;
};
constexpr ULONG MP_SYNC_BLOCK_SIZE = sizeof(MP_SYNC_BLOCK);
static_assert(offsetof(MP_SYNC_BLOCK, lLockCount) == 0);
static_assert(offsetof(MP_SYNC_BLOCK, ullActivity) % alignof(ULONGLONG) == 0);
static_assert(offsetof(MP_SYNC_BLOCK, ulDriverLightWord) + 4 == offsetof(MP_SYNC_BLOCK, ulLayout));

}  // extern "C"

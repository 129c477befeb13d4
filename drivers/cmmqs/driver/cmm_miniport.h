// The module's road to the miniport (requests through the engine's EngDeviceIoControl on the device's
// miniport handle), its calls back into the display driver, its events, and the memory-copy routines.
#pragma once

#include "cmm_module.h"
#include "drv_requests.h"
#include "mp_option_table.h"
#include "win/winddi.h"

// The adapter's device-handle pair: the miniport device the display driver gave at open, and the
// driver's value that goes with it. A null pair means "no miniport": system memory then comes from the
// engine's pool.
using CMM_HANDLES = CMM_HANDLE_PAIR;

// Tag of the engine-pool fall-backs.
constexpr ULONG CMM_ENGINE_POOL_TAG = 0x44524144;

// ---- system memory ----
PVOID CMM_AllocSystemBlock(const CMM_HANDLES* pHandles, ULONG ulSize, ULONG ulZero);
BOOL CMM_FreeSystemBlock(PVOID pvAddress, const CMM_HANDLES* pHandles);

// ---- options ----
// One key of the miniport's option table; TRUE with the reply when the request succeeded and
// answered a whole reply.
BOOL CMM_ReadOption(const CMM_HANDLES* pHandles, ULONG ulKey, MP_OPTION_VALUE* pReply);

// ---- the driver-wide lock record ----
// The miniport's record, accepted only when exactly the address came back and the record's layout
// word is 3; null otherwise.
MP_SYNC_BLOCK* CMM_QuerySyncBlock(const CMM_HANDLES* pHandles);

// ---- AGP pages ----
// What the pool manager knows of the AGP pool for committing it on demand.
struct CMM_AGP_WINDOW {
  ULONG ulCommitUnit;        // bytes per commit request
  ULONG ulOnDemandStart;     // offset below which the pool was committed once for all
  ULONGLONG ullBusAddress;   // of the AGP segment
  PUCHAR pucKernelAddress;   // of the AGP segment
};
struct CMM_AGP_RANGE {
  ULONG ulOffset;
  ULONG ulSize;
};
struct CMM_AGP_ANSWER {
  ULONGLONG ullBusAddress;
  PVOID pvKernelAddress;
};
BOOL CMM_CommitAgpRange(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, const CMM_AGP_RANGE* pRange,
                        CMM_AGP_ANSWER* pAnswer);
// TRUE when the miniport released the whole range; otherwise the range stays committed.
BOOL CMM_ReleaseAgpRange(const CMM_HANDLES* pHandles, const CMM_AGP_WINDOW* pWindow, const CMM_AGP_RANGE* pRange);

// ---- one page into a process ----
// The request's status (0 mapped); a non-zero value without a request for an address that is null or
// not page-aligned, or a size that is not a whole number of pages.
ULONG CMM_MapPageToProcess(const CMM_HANDLES* pHandles, PVOID pvPage, PVOID pvAddress, ULONG ulSize);

// ---- events (revision 0x510 and later only) ----
PEVENT CMM_CreateEvent();
BOOL CMM_DeleteEvent(PEVENT pEvent);
// TRUE when the event was set within the time-out (100 ns units; 0: no time-out).
BOOL CMM_WaitEvent(PEVENT pEvent, ULONGLONG ullTimeOut100ns);

// ---- the time-stamp waiter ----
struct CMM_STAMP_WAITER {
  PEVENT pEvent;                // the module's event, null when it has none
  ULONG ulPriorityIncrement;    // below 8
  ULONG ulSourceId;
  volatile ULONGLONG* pullWrittenBackA;  // the two stamps the chip writes back
  volatile ULONGLONG* pullWrittenBackB;
  // Answered: where the module writes the stamps it waits for (the miniport's two words, or both the
  // module's dummy stamp when the miniport gives none).
  volatile ULONGLONG* pullAwaitedA;
  volatile ULONGLONG* pullAwaitedB;
};
BOOL CMM_RegisterStampWaiter(const CMM_HANDLES* pHandles, CMM_STAMP_WAITER* pWaiter);
// The module-wide dummy stamp a waiter gets when the miniport answers no stamps (kept for checks of that).
volatile ULONGLONG* CMM_DummyStamp();

// ---- register aperture, GART segments, nonpaged blocks, reserved regions ----
// The register aperture mapped for the caller, or null.
PVOID CMM_QueryRegisterAperture(const CMM_HANDLES* pHandles);
// A segment of a GART pool (pool kinds 3, 4 and 5) of ulSize bytes at a card address of the pool's
// aperture ({pool selector as flags, size, card address, 0}; 0: where the miniport chooses); the
// miniport's answer is the segment's record of its memory, and freeing sends it back. FALSE for another
// kind or a refusal.
BOOL CMM_FreeGartSegment(const CMM_HANDLES* pHandles, ULONG ulPoolKind, const MP_MEMORY_BLOCK* pBlock);
BOOL CMM_AllocGartSegmentAt(const CMM_HANDLES* pHandles, ULONG ulPoolKind, ULONG ulSize, ULONG ulCardAddress,
                            MP_MEMORY_BLOCK* pBlock);
// The memory layout, accepted only when exactly the whole record came back.
BOOL CMM_QueryMemoryLayout(const CMM_HANDLES* pHandles, MP_MEMORY_LAYOUT* pLayout, ULONG* pcjReturned);
// Enters a kernel range into the PCI-GART table at a card address; the request's status.
ULONG CMM_MapPciGartRange(const CMM_HANDLES* pHandles, ULONG ulCardAddress, PVOID pvKernelAddress, ULONG ulSize,
                          ULONG flFlags);
// A nonpaged block (the Non-Pageable pool's segments); FALSE when the miniport had no memory.
BOOL CMM_AllocNonPagedBlock(const CMM_HANDLES* pHandles, ULONG ulSize, MP_MEMORY_BLOCK* pBlock);
BOOL CMM_FreeNonPagedBlock(const CMM_HANDLES* pHandles, PVOID pvKernelAddress);
// The firmware-reserved frame-buffer regions: ulCount of them (at most CMM_MAX_RESERVED_REGIONS) asked
// for, those inside a frame buffer of ulFrameBufferSize bytes stored (one that runs past its end cut to
// it); answers the number stored, 0 when the request failed.
constexpr ULONG CMM_MAX_RESERVED_REGIONS = 64;
ULONG CMM_QueryReservedRegions(const CMM_HANDLES* pHandles, ULONG ulCount, ULONG ulFrameBufferSize,
                               MP_RESERVED_REGION* pRegions);

// ---- engine-recovery log and diagnostic counters ----
constexpr ULONG CMM_RECOVERY_HANG_CONFIRMED = 2;
constexpr ULONG CMM_RECOVERY_RESET_REQUESTED = 3;
constexpr ULONG CMM_RECOVERY_RESET_DONE = 4;
constexpr ULONG CMM_RECOVERY_TEST_STARTED = 5;
constexpr ULONG CMM_RECOVERY_ENGINE_REVIVED = 6;
constexpr ULONG CMM_RECOVERY_NOTIFIED = 7;
// Tells the miniport that the display was reprogrammed after an engine recovery.
BOOL CMM_PostRecoveryDone(const CMM_HANDLES* pHandles);
// A register read through the miniport (IOCTL_MP_ACCESS_REGISTERS); 0 without a miniport or on refusal.
ULONG CMM_ReadRegisterByMiniport(const CMM_HANDLES* pHandles, ULONG ulByteOffset);
BOOL CMM_LogRecoveryEvent(const CMM_HANDLES* pHandles, ULONG ulEventByte);
// The client block the miniport keeps for its diagnostic record, with two register values.
BOOL CMM_StoreClientBlock(const CMM_HANDLES* pHandles, ULONG ulRegister16, ULONG ulRegister17, PVOID pvBlock);
// Asks the miniport to reset a hung engine, handing it the statistics block (null: none); TRUE when done.
BOOL CMM_RequestEngineRecovery(const CMM_HANDLES* pHandles, PVOID pvBlock);
BOOL CMM_ReadCounterBlock(const CMM_HANDLES* pHandles, MP_INTERRUPT_COUNTERS* pCounters);
// Asks the miniport to adjust the engine clocks again from the ROM's clock information.
BOOL CMM_AdjustClocks(const CMM_HANDLES* pHandles);
BOOL CMM_ClearCounterBlock(const CMM_HANDLES* pHandles);

// ---- the display driver's use counters ----
// The request the module hands the driver's escape body: ESC_PRIVATE_REQUEST, a private-request header
// naming DRVREQ_ACQUIRE_COUNT or DRVREQ_RELEASE_COUNT, then the driver's DRVREQ_COUNT_REQUEST.
// Raises (bAcquire) or lowers the driver's counter for a memory usage: usage 1 counter kind 4, usage 5
// kind 2, usage 6 kind 1; any other usage sends nothing. FALSE when nothing was sent.
BOOL CMM_DriverUseCounter(BOOL bAcquire, PVOID pvDriverContext, ULONG ulUsage);
// The driver's count of its outside clients, or 0 when no driver routine is registered.
ULONG CMM_QueryDriverClientCount(PVOID pvDriverContext);

// ---- memory copy ----
// Copy flags of the mode record that choose the copy routine.
constexpr ULONG CMM_COPY_FLAG_SSE = 0x40;
constexpr ULONG CMM_COPY_FLAG_SSE_PREFETCH = 0x10;
extern "C" {
PVOID CMM_CopyMemory(PVOID pvDestination, const VOID* pvSource, ULONG ulLength);
PVOID CMM_CopyMemorySse(PVOID pvDestination, const VOID* pvSource, ULONG ulLength);
PVOID CMM_CopyMemorySsePrefetch(PVOID pvDestination, const VOID* pvSource, ULONG ulLength);
}
// The routine the copy flags choose (0x40 first, then 0x10, else the plain copy); the mode set stores it.
PFN_CMM_COPY_MEMORY CMM_SelectCopyRoutine(ULONG flCopyFlags);
void CMM_SetCopyRoutine(ULONG flCopyFlags);

// How a copy is split: a plain head, whole 128-byte blocks, a plain tail (head and blocks 0 for a copy
// done plainly as a whole).
struct CMM_COPY_PLAN {
  ULONG ulHead;
  ULONG ulBlocks;
  ULONG ulTail;
};
CMM_COPY_PLAN CMM_PlanCopySse(ULONG_PTR ulDestination, ULONG ulLength);
CMM_COPY_PLAN CMM_PlanCopySsePrefetch(ULONG_PTR ulDestination, ULONG ulLength);

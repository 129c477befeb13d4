// The memory-manager double the driver's life-cycle tests bind instead of the real module: an image of
// the module's file name in a directory of its own, exporting the service lookup and its state. The
// state lives in the image; a test that holds a reference of its own keeps it across the driver's
// binds, sets the knobs before the step that uses them and reads what the driver did.
#pragma once

#include "cmmqs_services.h"

constexpr ULONG TQ_MM_DOUBLE_RING_DWORDS = 4096;
constexpr ULONG TQ_MM_DOUBLE_FRAME_BUFFER = 16u << 20;

struct TQ_MM_DOUBLE {
  // ---- knobs ----
  ULONG ulMissingId;         // the lookup answers null for this id (0: none)
  BOOL bFailInitialize;
  BOOL bFailOpen;
  BOOL bFailStart;
  BOOL bFailFit;
  BOOL bFailSystemMemory;    // service 25 answers null
  ULONG ulLockAnswer;        // service 18 (202 evicted, 205 released)
  ULONG ulRestoreAnswer;     // service 19
  BOOL bFailSetMode;         // service 34 refuses the mode
  BOOL bFailStatistics;      // service 11 answers an error
  BOOL bFailAllocMemory;     // service 20 answers an error
  BOOL bFailSurfaces;        // service 5 has no room
  BOOL bFailEvictHead;       // service 32 answers FALSE
  BOOL bNoTilingRegisters;   // service 45 answers FALSE
  // ---- what the driver did ----
  ULONG aulCalls[CMMQS_LAST_SERVICE_ID + 1];
  LONG cClients;
  LONG cSystemBlocks;        // outstanding
  LONG cSurfaces;            // outstanding
  LONG cMemoryBlocks;        // outstanding
  BOOL bRoutinesRegistered;
  CMMQS_DRIVER_ROUTINES routines;
  ULONG aulLastFit[4];       // first entry of the last fit check
  ULONG aulRecordedSize[5];  // width, height, bpp, role of service 92
  ULONG aulLastFreeFlags[2]; // flags and handle of the last surface free
  ULONG hDisplaySurface;     // the surface handle service 39 last named (0: none shown)
  LONG cHeadClients;         // mode sets and head-client sets minus detaches
  ULONG ulLastTiling;        // tiling mode of the last service 22 request
  // The committed command stream, in order; a discarded reservation leaves nothing here.
  ULONG aulCommitted[TQ_MM_DOUBLE_RING_DWORDS];
  ULONG cCommitted;
  ULONG cIdleWaits;
  PVOID pvIdlePair;          // the first argument of the last idle wait
  // ---- what the driver sees ----
  QS_STATE_HEAD head;
  ULONG aulRegisters[0x4000 / 4];
  ULONG aulWriteBack[QS_WRITEBACK_SIZE / 4];
  ULONG aulRing[TQ_MM_DOUBLE_RING_DWORDS];
  ULONG ulReserveAt;         // where the open reservation begins in aulRing
  BYTE* pbFrameBuffer;
  ULONG cjFrameBufferUsed;
  ULONG ulNextHandle;
  // ---- appended books ----
  CMM_ALLOC_REQUEST lastAlloc;   // the last surface request as the driver filled it
  ULONG aulLastScratchWait[2];   // selector and value of the last scratch wait (service 67)
  ULONG cDisplayStatusWaits;     // service 66 calls
  BOOL bFailRing;                // the ring has no room for any reservation
  // ---- appended knobs ----
  ULONG ulFailType;              // service 5 has no room for requests of this type (request flags bits
  ULONG ulFailTiling;            // 8-14; 0: none), of this layout class too when non-zero
  ULONG ulPlacedLocation;        // the location code service 5 records for its surfaces (0: 1, the frame buffer)
  // ---- appended books ----
  LONG cEngineBlocks;            // outstanding system blocks of the engine pool (service 25 with no device)
  CMM_MODE lastMode;             // the last mode record of service 34, as the driver filled it
};

extern "C" {
using PFN_TQ_MM_DOUBLE_STATE = TQ_MM_DOUBLE* (*)();
}
constexpr char TQ_MM_DOUBLE_STATE_EXPORT[] = "TqMmDoubleState";

// The ring: the one circular command buffer through which every packet reaches the command processor.
// Reservations hand out contiguous dwords, commits pad to 64 bytes and publish the write pointer, the
// wrap fills the ring's end with no-operation packets, and the idle wait drains the engine.
#pragma once

#include "cmm_device.h"

constexpr ULONG QS_RING_ALIGN_DWORDS = 16;
constexpr ULONG QS_RING_NOP_MAX = 0x3FFF;          // dwords one no-operation packet covers
constexpr ULONG QS_RING_NOP_FULL = 0xFFFD1000;     // a no-operation packet of 0x3FFF dwords
constexpr ULONG QS_RING_NOP = 0xC0001000;          // | (dwords - 2) << 16
constexpr ULONG QS_ENGINE_STATUS_PENDING = 0x14000;  // read-pointer refresh guard
constexpr ULONG QS_RING_NO_READ_BACK = 0x8000000;  // ring control bit 27
constexpr ULONG QS_CP_MODE_RUN = 8;                // CP mode bits 28-31
// Bug-check code of a reservation that can never fit the ring.
constexpr ULONG QS_BUGCHECK_RING_RESERVATION = 0x48560124;

// Write-back offsets of the ring's own words.
constexpr ULONG QS_WB_COMMIT_ALIGN = 0x88;
constexpr ULONG QS_WB_START_SKIP = 0x8C;
constexpr ULONG QS_WB_CONTROL = 0x90;
constexpr ULONG QS_WB_CONTROL_READ_BACK = 0x1;

struct QS_RING_SETUP {
  PULONG pulRing;          // CPU address of the first dword (64-byte aligned)
  ULONG ulChipAddress;     // the chip's address of it
  ULONG ulBytes;           // a power of two, 512 bytes to 16 MB
  BOOL bReadPointerWriteBack;
  BOOL bOutsideFrameBuffer;  // stores are read back before the write pointer moves
};

// Programs the ring registers (engine stopped), the ring fields and the write-back words.
BOOL QS_SetupRing(QS_STATE* q, const QS_RING_SETUP* pSetup);
// The packet templates and the ring's resync prefix, built again from the current disable flags.
void QS_RebuildTemplates(QS_STATE* q);
// Starts and stops the command processor on the ring (mode 8 / 0).
void QS_StartRing(QS_STATE* q);
void QS_StopRing(QS_STATE* q);

// Pieces other parts use.
// The kernel owner takes the engine-ownership word for an instant (when the word is shared with direct
// rendering): compare-exchange 1 -> 0x80000001, through the owner's wait when another holds it, then 1.
void QS_TouchEngine(QS_STATE* q);
void QS_RefreshReadPointer(QS_STATE* q);
volatile ULONG* QS_ReadPointerCopy(QS_STATE* q);
LONG QS_RingFreeDwords(QS_STATE* q);
// The idle wait with the idle argument (1: ring idle; 0: drain through a time stamp).
void QS_IdleWait(QS_STATE* q, ULONG ulIdle);
// Wakes the engine and, unless it is quiet already, waits for it to go idle (service 58 with the idle
// argument 1; the drain variant 0 waits through a time stamp); a stopped engine is polled through the
// miniport until its busy bit clears.
void QS_WakeEngine(QS_STATE* q, const CMM_HANDLES* pHandles, ULONG ulIdle);
// Saves the watched clock registers as the values the wrap compares against (after a clock adjustment).
void QS_SaveClockWatch(QS_STATE* q);

extern "C" {
void QS_ReserveRing(QS_STATE* q, ULONG n, PULONG* ppulCursor);
void QS_ReserveRingRestore(QS_STATE* q, ULONG n, PULONG* ppulCursor);
void QS_WaitEngineIdle(PVOID pHandles, QS_STATE* q);
void QS_DiscardRingReservation(QS_STATE* q);
void QS_CommitRing(QS_STATE* q, PULONG* ppulCursor);
}

// Time stamps: the queue server numbers submissions, writes the number into the ring behind the work and
// the chip writes it back (or into scratch registers read on demand); waits compare against it.
#pragma once

#include "cmm_device.h"

constexpr ULONG QS_STAMP_B = 0x800;        // stamp B (in waits: either stamp)
constexpr ULONG QS_STAMP_A = 0x1000;       // stamp A
constexpr ULONG QS_STAMP_FORCE = 0x10000;  // wait even when forced waits are off
constexpr ULONG QS_WAIT_AGAIN = 0x10000;   // not retired: come back

LONGLONG QS_ReadStamp(QS_STATE* q, ULONG ulOffset);  // a 64-bit word of the write-back block
void QS_WriteStamp(QS_STATE* q, ULONG ulOffset, LONGLONG llValue);
LONGLONG QS_CurrentStamp(QS_STATE* q);

void QS_NextStamp(QS_STATE* q);
// Emits stamp packets for the current stamp; the current stamp goes to *pllStamp when given.
void QS_EmitStampPackets(QS_STATE* q, ULONG flFlags, LONGLONG* pllStamp, const ULONG* pTsiRecord);
// The stamp-B hook of every family but 50 (answers 0x1000) and of family 50 (answers 0).
ULONG QS_EmitTimeStamp(QS_STATE* q, PULONG* ppulCursor);
ULONG QS_EmitTimeStampF50(QS_STATE* q, PULONG* ppulCursor);
void QS_RefreshStampA(QS_STATE* q);
void QS_RefreshStampB(QS_STATE* q);
// The retired stamps A and B of the write-back block, with bRefresh each refreshed first (QS_RefreshStampA,
// QS_RefreshStampB). The queue must have its write-back block.
void QS_RetiredStamps(QS_STATE* q, BOOL bRefresh, CMM_STAMP* pA, CMM_STAMP* pB);
BOOL QS_StampRetired(QS_STATE* q, LONGLONG llStamp, ULONG flFlags);
// 0 retired (or the engine was reset), QS_WAIT_AGAIN, or QS_ERR_WAIT_FAILED. Unless forced (by the flag,
// or "DisableForceWaitOnSubmit" clear) an unretired stamp is not waited for: QS_WAIT_AGAIN; a forced
// wait waits by the wait logic, and a limited poll gives up after the wait's time-out.
ULONG QS_WaitStamp(QS_STATE* q, const CMM_HANDLES* pHandles, const ULONG* pTsiRecord, ULONG flFlags, LONGLONG llStamp);

// How a forced stamp wait waits.
constexpr ULONG QS_WAIT_LOGIC_POLL = 1;
constexpr ULONG QS_WAIT_LOGIC_SLEEP = 2;       // on the queue's sleep event, "QSTS_WaitSleepDelay" at a time
constexpr ULONG QS_WAIT_LOGIC_INTERRUPT = 3;   // on the time-stamp interrupt source
ULONG QS_SelectWaitLogic(QS_STATE* q, const ULONG* pTsiRecord, const CMM_HANDLES* pHandles);
// The stamp-wait time limit ("QSPM4TSTimeout") is none, or suspended by queue control.
BOOL QS_StampWaitUnlimited(const QS_STATE* q);
// The interrupt source's request behind everything committed (nothing without a source).
void QS_EmitInterruptRequest(QS_STATE* q);

// Indices of QS_STATE::aulWaitStats.
enum : ULONG {
  QS_WAIT_STAT_WAITS,
  QS_WAIT_STAT_SPIN_PATH,
  QS_WAIT_STAT_LOGIC_PATH,
  QS_WAIT_STAT_NOT_RETIRED,
  QS_WAIT_STAT_RETIRED,
  QS_WAIT_STAT_LIMITED_POLLS,
  QS_WAIT_STAT_UNLIMITED_POLLS,
  QS_WAIT_STAT_IRQ_ROUNDS,
  QS_WAIT_STAT_IRQ_WAITS,
  QS_WAIT_STAT_IRQ_TO_SPIN,
};
// Engine start: a new stamp, emitted and retired at once, so every earlier stamp counts as retired.
void QS_ResetStamps(QS_STATE* q);
// The drain: a stamp behind everything committed, waited for.
void QS_DrainByStamp(QS_STATE* q);

// The second engine's queue: start and stop, entries, held client buffers, waits, drain and the
// services that reach it (46 and 75).
#pragma once

#include "cmm_device.h"

// Entry dwords beyond the copied ones: the counter's two register pairs.
constexpr ULONG QS_SECOND_COUNTER_DWORDS = 4;
constexpr ULONG QS_SECOND_ENTRY_ALIGN = 16;
constexpr ULONG QS_SECOND_PAIR_COUNTER_LOW = 0x80001FA8;
constexpr ULONG QS_SECOND_PAIR_COUNTER_HIGH = 0x80001F84;
constexpr ULONG QS_SECOND_PAIR_FILLER = 0x80001FB4;

// The queue's record from the placed idct buffer (families with a second engine); cleared otherwise.
void QS_SetupSecondQueueRecord(QS_STATE* q, PULONG pulBuffer, ULONG ulChipAddress, ULONG ulDwords);
void QS_StartSecondQueue(QS_STATE* q, BOOL bStart);
// Dwords an entry of n copied dwords takes.
ULONG QS_SecondEntryDwords(ULONG n);
// Writes an entry: 0, QS_SECOND_STOPPED, or QS_ERR_BAD_PARAMETER when it can never fit.
ULONG QS_WriteSecondEntry(QS_STATE* q, const ULONG* pulSource, ULONG n);
// Holds a client buffer until the queue's counter reaches the entry's; waits while eight are held.
void QS_HoldSecondBuffer(QS_STATE* q, CMM_SEGMENT* pHeap, CMM_BLOCK* pBlock, ULONGLONG ullCounter);
// Gives back the held buffers whose entries the queue has consumed: TRUE when any went back.
BOOL QS_RetireHeldBuffers(QS_STATE* q);
ULONGLONG QS_ReadSecondRetired(QS_STATE* q);
void QS_DrainSecondQueue(QS_STATE* q);
// The chip lost its state: a running queue is marked for re-initialising, which then starts it afresh
// (nothing it held will be consumed: the held buffers go back).
void QS_MarkSecondQueueLost(QS_STATE* q);
void QS_ReinitialiseSecondQueue(QS_STATE* q);
// After a hang: revived, the retired counter takes the last one written; given up, everything counts
// as consumed.
void QS_ReviveSecondQueue(QS_STATE* q, BOOL bRevived);

extern "C" {
// The command-buffer side of a submission (command buffers and queue contexts are another part's): the
// source buffer of a context by handle (its start as the kernel and as the context's client sees it),
// and a ring submission of one of its buffers.
struct QS_SECOND_SOURCE {
  PULONG pulKernel;
  ULONG ulBytes;
  CMM_SEGMENT* pHeap;
  CMM_BLOCK* pBlock;
  PUCHAR pucClient;
};
BOOL QS_FindSecondSource(CMM_CLIENT* pClient, ULONG hContext, ULONG hList, QS_SECOND_SOURCE* pSource);
// The context gives up the buffer (its bytes, its slot): the queue holds it now. FALSE (nothing changed)
// when the handle no longer names that block.
BOOL QS_DetachSecondSource(CMM_CLIENT* pClient, ULONG hContext, ULONG hList, const CMM_BLOCK* pBlock);
ULONG QS_SubmitSecondRingBuffer(CMM_CLIENT* pClient, ULONG flSubmit, ULONG hContext, ULONG hList, ULONG ulBytes,
                                LONGLONG* pllStamp);
}

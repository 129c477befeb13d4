// The service table the driver hands the outside modules and the memory manager: ulFillServiceTable and
// its routines, each calling the memory-manager service with the device's client first.
#pragma once

#include "tq_linkage.h"
#include "drv_service_table.h"
#include "tq_pdev.h"

// Declares the routines whose addresses ulFillServiceTable stores in a caller's table, after which
// the caller reaches them through its pointers. The device goes in as an untyped pointer on each
// call, and the routines keep no state of their own between calls. Their signatures have to agree
// with the table's field types.
TQ_BEGIN_NAMES

ULONG ulFillServiceTable(PVOID pvUnused, DRV_SERVICE_TABLE* pTable, ULONG ulVersion);

ULONG ulSvcAllocCommandBuffer(PVOID pdev, PVOID pvRequest);
ULONG ulSvcFreeCommandBuffer(PVOID pdev, PVOID pvRequest);
ULONG ulSvcReserved72(PVOID pdev);
ULONG ulSvcQueryCaps(PVOID pdev, PVOID pvAnswer);
ULONG ulSvcCreateContext(PVOID pdev, PVOID pvRecord);
// Takes the same record as ulSvcCreateContext; a table holds one or the other in its single
// create-context field.
ULONG ulSvcCreateContextEx(PVOID pdev, PVOID pvRecord);
ULONG ulSvcAttachWindow(PVOID pdev, PVOID pvRecord);
ULONG ulSvcSubmitBuffer(PVOID pdev, PVOID pvRequest);
ULONG ulSvcFlush(PVOID pdev);
ULONG ulSvcWaitTimeStamp(PVOID pdev, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3);
ULONG ulSvcDestroyContext(PVOID pdev, ULONG ulContext);
ULONG ulSvcDetachWindow(PVOID pdev, ULONG ulContext);
ULONG ulSvcWaitAnyTimeStamp(PVOID pdev, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
ULONG ulSvcWaitTimeStampEx(PVOID pdev, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
ULONG ulSvcQueueControl(PVOID pdev, PVOID pvRequest);
// Returns 0 for success, after decoding.
ULONG ulSvcMemoryEscape(PVOID pdev, ULONG ulIndex, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut);
ULONG ulSvcRefreshWriteBack(PVOID pdev, PVOID pvRequest);
ULONG ulSvcSecondRingControl(PVOID pdev, ULONG_PTR ulSubCommand, ULONG_PTR ulRequest);
ULONG ulSvcQueryContextStamp(PVOID pdev, PVOID pvRequest, PVOID pvAnswer);

TQ_END_NAMES

// The numbered services and escape handlers that belong to the module's other parts: device and
// clients, handles, pools, surfaces, mappings, statistics, the queue server and direct rendering.
#pragma once

#include "cmm_escape_records.h"
#include "cmm_module.h"

// Declares the C-linkage entry points through which the parts of the module call each other's
// services and escape handlers. The usual shape is a client pointer, then a request, then an
// answer or descriptor; functions that act on the device or the queue take a CMM_DEVICE or
// QS_STATE pointer instead. Many records travel as PVOID, so the compiler cannot check that a
// caller passes the right one. Result styles differ: a result code is 0 (CMM_OK) on success while
// a BOOL is nonzero, so a test written for one reads backwards for the other.
struct CMM_DEVICE;
struct QS_STATE;

extern "C" {

// ---- surfaces, memory objects, statistics and slots (results are result codes) ----
ULONG CMM_DescribeSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvDescriptor);
// C linkage carries no parameter types, so these names cannot be overloaded, and a definition
// compiled without this header still links when its parameters differ. Change a signature here
// together with its definition and its callers.
ULONG CMM_AllocSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvDescriptor);
// Shares the CMM_SLOT_REQUEST type with CMM_FreeHwSlots, so a change to that record's layout
// affects both directions.
ULONG CMM_AllocHwSlots(CMM_CLIENT* pClient, CMM_SLOT_REQUEST* pRequest);
ULONG CMM_Diagnostics(CMM_CLIENT* pClient, CMM_DIAG_REQUEST* pRequest, CMM_DIAG_ANSWER* pAnswer);
ULONG CMM_ReleaseSurfaceRegisters(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_ReleaseSurfaceBlocks(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_FreeSurface(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_QueryStatistics(CMM_CLIENT* pClient, PVOID pvAnswer);
ULONG CMM_QueryPoolUsage(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
ULONG CMM_LockSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvDescriptor);
ULONG CMM_RestoreSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvDescriptor);
// The request type is the one CMM_FreeMemory takes; only the allocation has a separate answer.
ULONG CMM_AllocMemory(CMM_CLIENT* pClient, CMM_MEMORY_REQUEST* pRequest, PVOID pvAnswer);
ULONG CMM_FreeHwSlots(CMM_CLIENT* pClient, CMM_SLOT_REQUEST* pRequest);
ULONG CMM_SetSurfaceTiling(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_FreeMemory(CMM_CLIENT* pClient, CMM_MEMORY_REQUEST* pRequest);
ULONG CMM_MapMemory(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
ULONG CMM_UnmapMemory(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_AllocBufferSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvDescriptor);
ULONG CMM_MapSurfaceToProcess(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
ULONG CMM_UnmapSurfaceFromProcess(CMM_CLIENT* pClient, PVOID pvRequest);

// ---- device and clients ----
BOOL CMM_Open(CMM_OPEN_REQUEST* pRequest);
// The arguments are pointer-sized, so an address or a size passes through without truncation on a
// 64-bit build. CMM_FreeSystemMemory has a different shape: four arguments, with the block third.
PVOID CMM_AllocSystemMemory(ULONG_PTR ulArg1, ULONG_PTR ulArg2, ULONG_PTR ulArg3, ULONG_PTR ulArg4, ULONG_PTR ulArg5,
                            ULONG_PTR ulArg6);
// The first argument is declared as ignored but still takes its place, so the client goes second.
// QS_SetupWindow, CMM_FreePreserveList and CMM_BuildPreserveList follow the same pattern.
BOOL CMM_SetEngineDevice(ULONG_PTR ulIgnored, CMM_CLIENT* pClient, HANDLE hEngineDevice);
BOOL QS_SetupWindow(ULONG_PTR ulIgnored, CMM_CLIENT* pClient, PVOID pvWindowRequest);
void CMM_DestroyClient(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
void CMM_DetachHeadClient(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
void CMM_SetHeadClient(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
ULONG CMM_Close(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
BOOL CMM_EvictHeadSurfaces(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
BOOL CMM_FreeSystemMemory(ULONG_PTR ulArg1, ULONG_PTR ulArg2, PVOID pvBlock, ULONG_PTR ulArg4);
BOOL CMM_SetDisplayMode(CMM_DEVICE* pDevice, PVOID pvMode, PVOID pvModeResult);
void CMM_ProgramDisplaySurface(PVOID pvDisplayRecord);
// Both clients have the same type, so a call with them swapped still compiles: the source goes
// first, the destination second.
void CMM_TransferClient(CMM_DEVICE* pDevice, CMM_CLIENT* pFrom, CMM_CLIENT* pTo);
void CMM_FreePreserveList(ULONG_PTR ulIgnored, CMM_CLIENT* pClient);
void CMM_BuildPreserveList(ULONG_PTR ulIgnored, CMM_CLIENT* pClient);
void CMM_SetDisplaySurface(CMM_DEVICE* pDevice, CMM_CLIENT* pClient, ULONG ulSurface, ULONG_PTR ulValue);
// The parameter list equals that of CMM_SetDisplaySurface, so the compiler cannot catch one being
// called for the other.
void CMM_SetPendingDisplaySurface(CMM_DEVICE* pDevice, CMM_CLIENT* pClient, ULONG ulSurface, ULONG_PTR ulValue);
void CMM_SetDisplayParameters(CMM_DEVICE* pDevice, CMM_CLIENT* pClient, PVOID pvParameters);
PVOID CMM_MapVideoMemory(CMM_CLIENT* pClient, ULONG_PTR ulDriverValue, PVOID pvAddress, ULONG ulSurface,
                         HANDLE hProcess, ULONG ulFlag);
// Takes the client before the device, the reverse of neighbours such as CMM_Close and
// CMM_SetHeadClient.
ULONG CMM_UnmapVideoMemory(CMM_CLIENT* pClient, CMM_DEVICE* pDevice, PVOID pvUserAddress, HANDLE hProcess);
// The list is untyped and its length is passed apart from it, so ulCount must agree with what
// pvList points to.
BOOL CMM_CheckSurfacesFit(CMM_DEVICE* pDevice, ULONG ulHead, PVOID pvList, ULONG ulCount);
BOOL CMM_TestSurfaceRegisters(CMM_DEVICE* pDevice);
ULONG CMM_RecordDisplaySize(CMM_DEVICE* pDevice, ULONG ulWidth, ULONG ulHeight, ULONG ulBitsPerPixel,
                            ULONG ulLocation);

// ---- external surfaces ----
ULONG CMM_CreateExternalSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
ULONG CMM_DestroyExternalSurface(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_SyncExternalSurface(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG CMM_FindExternalSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
ULONG CMM_DescribeExternalSurface(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);

// ---- queue server ----
void QS_RestoreEngineState(CMM_DEVICE* pDevice, ULONG ulStatus);
ULONG QS_ReconfigureBuffers(PVOID pvRequest);
void QS_QuiesceEngine(CMM_CLIENT* pClient);
void QS_AcquireEngine(QS_STATE* pQueue, ULONG ulFlag);
void QS_EnableTsInterrupt(CMM_CLIENT* pClient, ULONG ulEnable);
PVOID QS_GetStatusBlock(CMM_DEVICE* pDevice);
BOOL QS_StartDevice(PVOID pvStart, PVOID pvStartResult);
void QS_InvalidateContexts(CMM_CLIENT* pClient);
// The cursor is passed by address (a ULONG**), so the call can set or move the caller's own write
// pointer. QS_CommitRing takes it in the same form, whereas QS_DiscardRingReservation needs the
// queue alone.
void QS_ReserveRing(QS_STATE* pQueue, ULONG ulDwords, PULONG* ppulCursor);
void QS_ReserveRingRestore(QS_STATE* pQueue, ULONG ulDwords, PULONG* ppulCursor);
void QS_WaitEngineIdle(PVOID pvHandlePair, QS_STATE* pQueue);
void QS_DiscardRingReservation(QS_STATE* pQueue);
void QS_CommitRing(QS_STATE* pQueue, PULONG* ppulCursor);
void QS_UpdateContextSwitch(ULONG_PTR ulArg1, ULONG_PTR ulArg2, ULONG_PTR ulArg3, ULONG_PTR ulArg4);
void QS_CheckDrmSupport(CMM_DEVICE* pDevice);
void QS_ClientStateControl(CMM_CLIENT* pClient, ULONG flFlags);
// The volatile pointer makes each access through it a real read, so a value changed from outside
// the waiting code can be seen. The mask comes before the address. QS_WaitBitsClear has the same
// signature, so exchanging the two compiles but waits for the opposite state.
ULONG QS_WaitBitsSet(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress);
ULONG QS_WaitBitsClear(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress);
ULONG QS_WaitDisplayStatus(CMM_CLIENT* pClient, ULONG ulState);
ULONG QS_WaitScratch(CMM_CLIENT* pClient, ULONG ulSelector, ULONG ulValue);
ULONG QS_AllocCommandBuffer(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG QS_QueueControl(CMM_CLIENT* pClient, QS_QUEUE_CONTROL_REQUEST* pRequest);
ULONG QS_FreeCommandBuffer(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG QS_RefreshWriteBack(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG QS_SecondRingControl(ULONG_PTR ulArg1, ULONG_PTR ulArg2, ULONG_PTR ulArg3);
ULONG QS_QueryCaps(CMM_CLIENT* pClient, PVOID pvAnswer);
ULONG QS_CreateContext(CMM_CLIENT* pClient, PVOID pvRecord, ULONG ulFlag);
ULONG QS_AttachWindow(CMM_CLIENT* pClient, PVOID pvRecord);
ULONG QS_SubmitBuffer(CMM_CLIENT* pClient, PVOID pvRequest);
ULONG QS_Flush(CMM_CLIENT* pClient);
ULONG QS_WaitTimeStamp(CMM_CLIENT* pClient, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3);
ULONG QS_WaitTimeStampEx(CMM_CLIENT* pClient, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
// Takes the same parameter types as QS_WaitTimeStampEx, so only the name tells the two waits apart
// at a call.
ULONG QS_WaitAnyTimeStamp(CMM_CLIENT* pClient, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
ULONG QS_DestroyContext(CMM_CLIENT* pClient, ULONG ulContext);
ULONG QS_DetachWindow(CMM_CLIENT* pClient, ULONG ulContext);
ULONG QS_QueryContextStamp(CMM_CLIENT* pClient, QS_CONTEXT_STAMP_REQUEST* pRequest, QS_CONTEXT_STAMP_ANSWER* pAnswer);
void QS_ResetContextState(CMM_CLIENT* pClient);

// ---- direct rendering ----
ULONG QS_DrmOpen(CMM_CLIENT* pClient, PVOID pvRecord);
ULONG QS_DrmLock(CMM_CLIENT* pClient, PVOID pvRecord);
ULONG QS_DrmGetClipRects(CMM_CLIENT* pClient, PVOID pvRecord);

// ---- queue-server state the escape layer asks about ----
// TRUE once the client's device keeps the engine start record of its first mode set.
BOOL QS_EngineStartRecorded(CMM_CLIENT* pClient);

}  // extern "C"

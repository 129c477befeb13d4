// The driver-wide lock record, the per-head client events and message ring, the object requests and
// the worker thread (mp_sync.cpp).
#pragma once

#include "mp_core.h"

extern "C" {

// Unique id logged with MP_EVENT_BUILD_MISMATCH when IOCTL_MP_GET_SYNC_BLOCK comes with any input or
// an output too short for the address.
constexpr ULONG MP_ID_SYNC_BLOCK_REQUEST = 31;

// The lock record's set and wait routines (the users call them through the record).
LONG ulMPSetSyncEvent(PVOID Event);
BOOLEAN bMPWaitSyncEvent(PVOID Event, PLARGE_INTEGER Timeout);
// Zeroes the record, marks it free and points it at the two static events, both reset.
void vMPInitSyncBlock(MP_SYNC_BLOCK* Block, PFN_MP_SYNC_SET Set, PFN_MP_SYNC_WAIT Wait);
// Sets the driver's record up (driver entry); every adapter hands out its address.
void vMPSetupSyncBlock();
MP_SYNC_BLOCK* pMPSyncBlock();

PVOID pMPCreateWorkerThread(PHW_DEVICE_EXTENSION Extension, const MP_WORKER_THREAD_REQUEST* Request);
void vMPWaitWorkerThread(PHW_DEVICE_EXTENSION Extension, PVOID Thread);

ULONG ulMPIoctlGetSyncBlock(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRegisterEvent(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetClientEvent(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlPostMessage(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlGetMessage(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlReferenceObject(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlDereferenceObject(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetEvent(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlWaitObject(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlCreateWorkerThread(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlWaitWorkerThread(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

}  // extern "C"

// The interrupt-client table, its registrations through the multimedia library's interrupt layer, the
// installed callbacks, the time-stamp and timer sources and the flip timer (mp_interrupts.cpp,
// mp_flip.cpp).
#pragma once

#include "mp_core.h"

extern "C" {

using PFN_MP_INTERRUPT_CALLBACK = void (*)(PVOID Context, MM_CALLBACK_RECORD* Record);

MP_INTERRUPT_CLIENT* pMPGetInterruptClient(PHW_DEVICE_EXTENSION Extension, ULONG Source);
BOOL bMPInitInterruptClient(PHW_DEVICE_EXTENSION Extension, ULONG Source, PFN_MP_INTERRUPT_CALLBACK Callback,
                            PVOID Context, ULONG Flags);
BOOL bMPIsInterruptClientActive(PHW_DEVICE_EXTENSION Extension, ULONG Source);
// The source of the first registered entry whose event is this one; 0 when none.
ULONG ulMPFindInterruptSource(PHW_DEVICE_EXTENSION Extension, PVOID Event);
// The request an entry sends to the layer.
void vMPFillInterruptRequest(const MP_INTERRUPT_CLIENT* Entry, ULONG Source, ULONG Request, MM_INTERRUPT_REQUEST* Out);
BOOL bMPInterruptRequest(MP_INTERRUPT_CLIENT* Entry, PHW_DEVICE_EXTENSION Extension, ULONG Source, ULONG Request);
BOOL bMPRegisterInterruptClient(PHW_DEVICE_EXTENSION Extension, ULONG Source, PVOID EventHandle, PVOID Event);
BOOL bMPUnregisterInterruptClient(PHW_DEVICE_EXTENSION Extension, ULONG Source);
BOOL bMPTriggerInterruptClient(PHW_DEVICE_EXTENSION Extension, ULONG Source);
void vMPInterruptClientCallback(PVOID Context, MM_CALLBACK_RECORD* Record);
void vMPTimestampCallback(PVOID Context, MM_CALLBACK_RECORD* Record);
void vMPSoftwareInterruptCallback(PVOID Context, MM_CALLBACK_RECORD* Record);
BOOL bMPEnableTimestampClient(PHW_DEVICE_EXTENSION Extension, ULONG Source);
BOOL bMPDisableTimestampClient(PHW_DEVICE_EXTENSION Extension, ULONG Source);
void vMPSetupTimerInterrupt(PHW_DEVICE_EXTENSION Extension);
BOOL bMPEnableTimerInterrupt(PHW_DEVICE_EXTENSION Extension);
BOOL bMPDisableTimerInterrupt(PHW_DEVICE_EXTENSION Extension);

// Flip timer: one timer and DPC per adapter.
BOOL bMPStartFlipTimer(PHW_DEVICE_EXTENSION Extension, const MP_FLIP_TIMER_REQUEST* Request, PULONG Result);
void vMPCancelFlipTimer(PHW_DEVICE_EXTENSION Extension);
void vMPGetFlipStatus(PHW_DEVICE_EXTENSION Extension, PULONG Status);
// The bound of the frame wait and of the register-lock grant.
constexpr ULONGLONG MP_FLIP_WAIT_LIMIT_100NS = 50 * 10000;  // 50 ms: two frame periods at 40 Hz and above

ULONG ulMPIoctlRegisterInterruptClient(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlUnregisterInterruptClient(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRegisterTimestampWait(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlMoveMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlZeroMemory(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlStartFlipTimer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlCancelFlipTimer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryFlipStatus(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

}  // extern "C"

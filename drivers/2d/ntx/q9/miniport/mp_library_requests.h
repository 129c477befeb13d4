// Requests the miniport hands to its libraries, and the register, reset and recovery requests.
#pragma once

#include "mp_extension.h"

extern "C" {

// MP_OK does not prove that the library saw the request, since the same status is returned when
// the library is absent.
ULONG ulMPIoctlMmRequest(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryMmInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetMmSettings(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAllocOverlay(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Can be called without an overlay check first, but its MP_OK does not confirm a release.
ULONG ulMPIoctlFreeOverlay(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Read the returned status for the answer; the packet's buffers are not used.
ULONG ulMPIoctlQueryOverlay(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetViewState(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Limits of 0 by 0 with MP_OK mean that no limits were obtained.
ULONG ulMPIoctlQueryDisplayConfig(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Made in two forms, told apart by the output length: one returns a byte count, the other the
// names joined by semicolons.
ULONG ulMPIoctlQueryCapabilityStrings(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryClockInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAdjustClocks(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Look at the reply's result field as well as the status. An unknown line or operation also gives
// MP_OK, but leaves the output untouched.
ULONG ulMPIoctlCailI2cTransfer(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetNorthBridgeOptions(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// The input length must match the request structure exactly, and no output is produced.
ULONG ulMPIoctlCailRequest(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
// Changes the view's state in the display layer as well as the clock gating, so the two follow the
// same mode value.
ULONG ulMPIoctlSetClockGating(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// Register access, soft reset, recovery and the video BIOS call.
constexpr ULONG MP_RECOVERY_DONE_MESSAGE = 0x12009;
constexpr ULONG MP_POST_RECOVERY_MESSAGE = 0x1200A;
constexpr ULONG MP_RECOVERY_LOG_CAPACITY = 1024;
constexpr ULONG MP_CLIENT_BLOCK_BYTES = 288;

ULONG ulMPIoctlSoftReset(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlEngineRecovery(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlPostRecoveryDone(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRecoveryLog(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlAccessRegisters(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlCallVideoBios(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

}  // extern "C"

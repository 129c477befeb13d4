// The miniport's display requests: modes, gamma, rotation and theater; power, children and display
// switching; the wrappers with which the miniport sends its own display-layer requests, and the
// display-child helpers.
#pragma once

#include "mp_core.h"
#include "inc/dal.h"

extern "C" {

// ---- wrappers of display-layer requests (0 or the layer's result; 87 where noted) ----
ULONG ulMPDalSend(PHW_DEVICE_EXTENSION Extension, const void* Request, ULONG Length, PVOID Reply, ULONG ReplyLength);
ULONG ulMPGetControllerConfig(PHW_DEVICE_EXTENSION Extension, DAL_CONTROLLER_CONFIG* Reply, ULONG Controller,
                              ULONG Display);
ULONG ulMPSetControllerConfig(PHW_DEVICE_EXTENSION Extension, const DAL_CONTROLLER_CONFIG* Records,
                              DAL_VALUE_REPLY* Reply, ULONG Display, ULONG Count);
// Reply of Count x 24 + 4 bytes (its first dword is set to that size before the call).
ULONG ulMPSetControllerDisplays(PHW_DEVICE_EXTENSION Extension, const ULONG* Masks, DAL_ASSIGNMENT_REPLY* Reply,
                                ULONG Display, ULONG Count);
// The mapping pair of the boards whose layer refuses the configuration requests (2): a controller's mapping,
// and the mapping of 1 or 2 controllers applied (reply {8, the view's controllers}).
ULONG ulMPGetControllerDetails(PHW_DEVICE_EXTENSION Extension, DAL_CONTROLLER_DETAILS* Reply, ULONG Controller,
                               ULONG Display);
ULONG ulMPSetControllerMapping(PHW_DEVICE_EXTENSION Extension, const DAL_CONTROLLER_DETAILS* Records,
                               DAL_VALUE_REPLY* Reply, ULONG Display, ULONG Count);
// The controllers' new display masks applied through the mapping pair (0 or 87; the result goes to Result
// when it is given).
ULONG ulMPApplyDisplaysByMapping(PHW_DEVICE_EXTENSION Extension, const ULONG* Masks, ULONG Count, PULONG Result);
// The displays the head's view would give a controller for a display mask (its object-map entry).
ULONG ulMPGetObjectMapEntry(PHW_DEVICE_EXTENSION Extension, ULONG Controller, ULONG Displays,
                            PULONG ControllerDisplays);
// The adapter power-state request: the requested state and its kind.
ULONG ulMPSetAdapterPowerState(PHW_DEVICE_EXTENSION Extension, ULONG State, ULONG Kind, ULONG Display);
// 87 unless the device profile's switch reports the hot key in use and the message was posted.
ULONG ulMPSendSwitchMessage(PHW_DEVICE_EXTENSION Extension, ULONG Value);
// Refreshes the heads' view display sets and enumerates the children again.
void vMPRefreshDisplaysAndChildren(PHW_DEVICE_EXTENSION Extension);

// ---- display-child helpers ----
constexpr ULONG MP_CHILD_ADAPTER = 0xFFFFFFFF;
constexpr ULONG MP_CHILD_MONITOR = 0x10000000;
ULONG ulMPChildIdOfDisplay(PHW_DEVICE_EXTENSION Extension, ULONG Display);
ULONG ulMPChildDisplayMask(PHW_DEVICE_EXTENSION Extension, ULONG ChildId);
BOOL bMPIsChildActive(PHW_DEVICE_EXTENSION Extension, ULONG ChildId);
BOOL bMPIsDisplayChildActive(PHW_DEVICE_EXTENSION Extension, ULONG ChildId);
ULONG ulMPGetChildState(PHW_DEVICE_EXTENSION Extension, ULONG ChildId);
BOOL bMPIsMultimediaChild(ULONG ChildId);

// ---- modes, gamma, rotation, theater ----
// Rotation is not offered on these two parts of the chip line.
constexpr USHORT MP_NO_ROTATION_DEVICE_A = 0x5A41;
constexpr USHORT MP_NO_ROTATION_DEVICE_B = 0x5A42;
BOOL bMPOwnsVgaLayer(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPEnableViewIfNeeded(PHW_DEVICE_EXTENSION Extension);
void vMPSavePendingRegistryItems(PHW_DEVICE_EXTENSION Extension);
void vMPDisableViewAndRefresh(PHW_DEVICE_EXTENSION Extension);
void vMPUpdateCommonRefresh(PHW_DEVICE_EXTENSION Extension);
// Sets the head's current mode again (after an engine recovery); nothing while its view is off.
void vMPReapplyViewMode(PHW_DEVICE_EXTENSION Extension);
// The kept mode set again on this head and on its partner (engine recovery).
void vMPReapplyModes(PHW_DEVICE_EXTENSION Extension);
// A 4-digit BCD value (big-endian 16 bits); Fallback for a digit above 9.
ULONG ulMPDecodeBcd(const UCHAR* Bytes, ULONG Fallback);

ULONG ulMPIoctlQueryModeCount(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryModeList(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetDisplayMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryViewMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetViewMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryControllerTiming(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryViewFlags(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetGameGamma(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetGammaRamp(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlRefreshViewDisplays(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlNotifyDisplayObjects(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryDisplayEdidInfo(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlResetDisplayState(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryRotationModes(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryUnsupportedRotationModes(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetRotationState(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetRotationAngle(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryRotationAngle(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryTrackRotation(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetTrackRotation(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlQueryTheaterMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlSetTheaterMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoHandleVideoParameters(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoQueryNumAvailModes(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoQueryAvailModes(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoQueryCurrentMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoSetCurrentMode(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoResetDevice(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoSetColorRegisters(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlChangeTiming(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// ---- power, children, display switching ----
// The interface offered to the operating system for the display driver's routine.
struct MP_DRIVER_INTERFACE {
  INTERFACE Header;  // size MP_DRIVER_INTERFACE_SIZE, version 1, no context and no reference routines
  PVOID pvRoutine;   // the routine the display driver stored in the shared record
};
constexpr ULONG MP_DRIVER_INTERFACE_SIZE = sizeof(MP_DRIVER_INTERFACE);
// Switches the display BIOS's own on/off state of the head's displays (notebook chips, capability dword 2
// bit 0x10000000).
void vMPSetBiosDisplayState(PHW_DEVICE_EXTENSION Extension, BOOL On);
ULONG ulMPMapPowerState(ULONG State);
ULONG ulMPSetMonitorPower(PHW_DEVICE_EXTENSION Extension, ULONG Display, ULONG State);
ULONG ulMPSetAdapterPower(PHW_DEVICE_EXTENSION Extension, ULONG State);
ULONG ulMPApplyDisplaySwitch(PHW_DEVICE_EXTENSION Extension, PULONG Result);
ULONG ulMPQueryBiosDisplays(PHW_DEVICE_EXTENSION Extension);
ULONG ulMPBiosDisplayBits(PHW_DEVICE_EXTENSION Extension, ULONG DisplayMask);
ULONG ulMPIoctlVideoGetChildState(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoValidateChildStateConfiguration(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoSetChildStateConfiguration(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoSwitchDualView(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoSetPowerManagement(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlVideoGetPowerManagement(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);
ULONG ulMPIoctlReenumerateChildren(PHW_DEVICE_EXTENSION Extension, PVIDEO_REQUEST_PACKET Request);

// ---- the frame buffer across power transitions ----
// The memory manager's region-save list (MP_REGION_SAVE_LIST, mp_records.h) names what is kept.
void vMPMemoryPowerDown(PHW_DEVICE_EXTENSION Extension, ULONG State);
void vMPMemoryPowerUp(PHW_DEVICE_EXTENSION Extension);

}  // extern "C"

// The layer's calls into its separately linked parts: power, controller and overlay adjustments, the
// alternate mode search, the selection rules and the message poster. The image links the real parts; a
// unit test of another part links doubles from the test kit (the "Absent" notes say what a double that
// offers nothing answers).
#pragma once

#include "dal_private.h"

extern "C" {

// ---- power ----
// Sets up the power-state feature from the controller object. Absent: no feature (no states).
void vDALInitPowerFeature(DAL_INSTANCE* inst);
// Runs the power-state request with a 32-byte record. Absent: DAL_RESULT_NOT_SUPPORTED.
ULONG ulDALPowerStateRequest(DAL_INSTANCE* inst, DAL_POWER_STATE_RECORD* Record);
// Serves the adapter's power requests (state table, state, options, capabilities) after the dispatcher's
// checks. Absent: DAL_RESULT_NOT_SUPPORTED.
ULONG ulDALAdapterPowerRequest(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                               ULONG ReplyLength, PULONG Written);

// ---- overlay adjustments ----
// Fills the overlay adjustment defaults at initialization. Absent: nothing.
void vDALInitOverlayAdjustments(DAL_INSTANCE* inst);

// ---- blanking ----
// TRUE when the display's stored data asks for the output to go off with a blank. Absent: FALSE.
BOOL bDALBlankSwitchesOff(DAL_INSTANCE* inst, ULONG Display);

// ---- alternate mode search and size limits ----

// ---- display selection and the object map ----
// The image links dal_view_selection.cpp for these (the object map's answers); the unit tests script them.
// Choose the boot selection. Absent: nothing.
void vDALChooseBootSelection(DAL_INSTANCE* inst);
// Re-evaluates the display selection for a view being enabled. Absent: nothing.
void vDALReevaluateSelection(DAL_INSTANCE* inst, ULONG View);
// Gives the view controllers and displays from the object map. Absent: FALSE (the fallback runs).
BOOL bDALSelectFromObjectMap(DAL_INSTANCE* inst, ULONG View);
// TRUE when the controller may drive displays of these types together. Absent: FALSE.
BOOL bDALControllerCanDrive(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayTypes);
// TRUE when the selection rules stand, so a refusal of the question above names a real type conflict.
// Absent: FALSE; a view enable then answers that no display could be given, not a conflict.
BOOL bDALSelectionRulesPresent(DAL_INSTANCE* inst);
// TRUE while a view's staged selection still holds; applies one. Absent: FALSE; nothing applied.
BOOL bDALStagedSelectionValid(DAL_INSTANCE* inst, ULONG View);
void vDALApplyStagedSelection(DAL_INSTANCE* inst, ULONG View);
// Validates an object-map entry for a type combination. Absent: FALSE.
BOOL bDALValidateMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG DisplayTypes);
// Re-derives both views' selections from the current entry. Absent: nothing.
void vDALRederiveViewSelections(DAL_INSTANCE* inst);

// ---- the command-table variant of the mode set ----
// Sets a view's mode through the command-table programming. Absent: 0 (the mode set fails).

// ---- power states ----
// Switches the power state for a mode set (display types, mode, user flag, display-limit flag). Absent: 0,
// nothing switched.
ULONG ulDALSwitchPowerState(DAL_INSTANCE* inst, ULONG DisplayTypes, DAL_MODE* Mode, BOOL User, BOOL DisplayLimit);
// Asks the controller object (capability H 0x20) for its power states again before a switch: its current
// state becomes the feature's. Absent: nothing asked.
void vDALRefreshPowerStates(DAL_INSTANCE* inst);

// ---- controller and overlay adjustments ----
// Queries a controller's adjustment ranges; fills the defaults of its four values; sets the four values.
// Absent: no adjustment kind is present, so nothing is queried or set (the defaults stay zero).
void vDALQueryControllerAdjustmentRanges(DAL_INSTANCE* inst, ULONG Controller);
void vDALControllerAdjustmentDefaults(DAL_INSTANCE* inst, ULONG Controller, LONG* Values4);
void vDALSetControllerAdjustments(DAL_INSTANCE* inst, ULONG Controller, const LONG* Values4);
// Switches a controller's expansion adjustment (kind 4) on or off. Absent: nothing.
void vDALSetControllerExpansion(DAL_INSTANCE* inst, ULONG Controller, ULONG On);
// Re-applies the overlay adjustments of a controller after a mode set. Absent: nothing.
void vDALApplyOverlayAdjustments(DAL_INSTANCE* inst, ULONG Controller);
// Applies one overlay adjustment (record, value) to a controller's overlay. Absent: nothing.
void vDALApplyOverlayAdjustment(DAL_INSTANCE* inst, ULONG Controller, ULONG Record, LONG Value);
// Puts the never-saved overlay adjustments back to their defaults as an overlay is given out. Absent:
// nothing.
void vDALReloadOverlayAdjustments(DAL_INSTANCE* inst);
// Serves the overlay state and the three overlay adjustment requests after the dispatcher's checks.
// Absent: DAL_RESULT_NOT_SUPPORTED.
ULONG ulDALOverlayAdjustmentRequest(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                    ULONG ReplyLength, PULONG Written);
// Fills the next changed power event row ("DALEventPowerModeInfoAC", "...DC", "...DCLow", 24 bytes) as a
// registry item and clears its save flag. Absent: DAL_RESULT_BAD_INDEX (none).
ULONG ulDALGetPendingPowerEventItem(DAL_INSTANCE* inst, PVOID Item1288);
// Fills the next changed overlay adjustment value as a registry item. Absent: DAL_RESULT_BAD_INDEX (none).
ULONG ulDALGetPendingOverlayItem(DAL_INSTANCE* inst, ULONG Ignored, PVOID Item1288);
// Checks the chosen modes (two 21-byte items) against the overlay in use. Absent: TRUE (no overlay can
// exist before overlays are allocated).
BOOL bDALCheckOverlayModes(DAL_INSTANCE* inst, const UCHAR* Record42);

// ---- messages ----
// Posts a power-state message for a view through the power poster. Absent: 0 (not posted).
ULONG ulDALPostPowerMessage(DAL_INSTANCE* inst, ULONG View, ULONG Code);
// Tells the controller object which displays are lit now and which will be (phase 0 before the mode
// set, phase 1 after). Absent: not called.
void vDALNotifyDisplaysOnOff(DAL_INSTANCE* inst, ULONG Phase, const ULONG* LitNow, const ULONG* LitAfter);

// Posts a DAL message to the display driver of a view through the filter. Absent: 0 (not posted).
ULONG ulDALPostMessage(DAL_INSTANCE* inst, ULONG View, ULONG Code, PVOID Data, ULONG Length);

}  // extern "C"

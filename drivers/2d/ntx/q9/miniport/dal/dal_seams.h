// The layer's calls into its parts that are not built yet: set mode and controller programming, gamma,
// power, overlay adjustments, the alternate mode search, the selection rules and the message poster.
// The deliverable links dal_seams_placeholder.cpp, where each routine takes its "absent" or failure path
// (noted at each line); tests link doubles from the test kit.
#pragma once

#include "dal_private.h"

extern "C" {

// ---- gamma ----
// Loads the view's normal ramp, then its full-screen 3D ramp, from the registry. Absent: ramps unchanged.
void vDALLoadViewGammaRamps(DAL_INSTANCE* inst, ULONG View);

// ---- power ----
// Sets up the power-state feature from the controller object. Absent: no feature (no states).
void vDALInitPowerFeature(DAL_INSTANCE* inst);
// Runs the power-state request with a 32-byte record. Absent: DAL_RESULT_NOT_SUPPORTED.
ULONG ulDALPowerStateRequest(DAL_INSTANCE* inst, DAL_POWER_STATE_RECORD* Record);

// ---- overlay adjustments ----
// Fills the overlay adjustment defaults at initialization. Absent: nothing.
void vDALInitOverlayAdjustments(DAL_INSTANCE* inst);

// ---- set mode and controller programming ----
// Programs a controller with a mode for the displays of the mask (nothing programmed when absent).
void vDALProgramController(DAL_INSTANCE* inst, ULONG Controller, const DAL_MODE* Mode, ULONG DisplayMask,
                           ULONG StartAddress, ULONG Pitch);
// Releases a controller of a view ahead of a mode set. Absent: nothing.
void vDALReleaseController(DAL_INSTANCE* inst, ULONG Controller);
// Sets up a registered controller's adjustment state. Absent: nothing.
void vDALInitControllerAdjustments(DAL_INSTANCE* inst, ULONG Controller);

// ---- second-view minimum mode ----
// Reads "DAL2ndDrvMin1stMode"; TRUE when it holds a mode. Absent: FALSE (no minimum mode).
BOOL bDALReadSecondDriverMinMode(DAL_INSTANCE* inst, DAL_MODE* Mode);

// ---- blanking ----
// TRUE when the display's stored data asks for the output to go off with a blank. Absent: FALSE.
BOOL bDALBlankSwitchesOff(DAL_INSTANCE* inst, ULONG Display);

// ---- alternate mode search and size limits ----
// The alternate search over given and requested modes. Absent: FALSE (no combination).
BOOL bDALFindControllerModesAlt(DAL_INSTANCE* inst, DAL_MODE* Requested, DAL_MODE* Given, DAL_MODE* Chosen,
                                const ULONG* DisplayMasks, PULONG DisplayTypes, ULONG SearchFlags);
// Limits the requested sizes to the controllers' size limits. Absent: the requests stay.
void vDALApplyControllerSizeLimits(DAL_INSTANCE* inst, DAL_MODE* Requested, const ULONG* DisplayMasks);
// Builds the programming block with one timing candidate for the controller's source size shown in its
// current mode on a display of the type. Absent: FALSE (no candidate, so no timing adjustment state).
BOOL bDALBuildTimingCandidateBlock(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayType, PVOID Block260);

// ---- display selection and the object map ----
// Read the persisted object map; choose the boot selection. Absent: nothing.
void vDALReadObjectMap(DAL_INSTANCE* inst);
void vDALChooseBootSelection(DAL_INSTANCE* inst);
// Re-evaluates the display selection for a view being enabled. Absent: nothing.
void vDALReevaluateSelection(DAL_INSTANCE* inst, ULONG View);
// Gives the view controllers and displays from the object map. Absent: FALSE (the fallback runs).
BOOL bDALSelectFromObjectMap(DAL_INSTANCE* inst, ULONG View);
// TRUE when the controller may drive displays of these types together. Absent: FALSE.
BOOL bDALControllerCanDrive(DAL_INSTANCE* inst, ULONG Controller, ULONG DisplayTypes);
// TRUE when a display of the type may join the types already on the controller and on all controllers
// (the four combination checks). Absent: FALSE.
BOOL bDALCanAddDisplay(DAL_INSTANCE* inst, ULONG Controller, ULONG AllTypes, ULONG ControllerTypes, ULONG Type);
// TRUE when the selection rules stand, so a refusal of the question above names a real type conflict.
// Absent: FALSE; a view enable then answers that no display could be given, not a conflict.
BOOL bDALSelectionRulesPresent(DAL_INSTANCE* inst);
// TRUE while a view's staged selection still holds; applies one. Absent: FALSE; nothing applied.
BOOL bDALStagedSelectionValid(DAL_INSTANCE* inst, ULONG View);
void vDALApplyStagedSelection(DAL_INSTANCE* inst, ULONG View);
// Validates an object-map entry for a type combination. Absent: FALSE.
BOOL bDALValidateMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG DisplayTypes);
// Rebuilds an object-map entry for a table kind (2 object, 8 select). Absent: the entry is left alone.
void vDALBuildObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG TableKind, ULONG ViewCount, ULONG DisplayTypes,
                             ULONG OnePerController);
// Applies an object-map entry to the views and controllers. Absent: FALSE (nothing applied).
BOOL bDALApplyObjectMapEntry(DAL_INSTANCE* inst, UCHAR* Entry);
// Re-derives both views' selections from the current entry. Absent: nothing.
void vDALRederiveViewSelections(DAL_INSTANCE* inst);

// ---- messages ----
// Posts a DAL message to the display driver of a view through the filter. Absent: 0 (not posted).
ULONG ulDALPostMessage(DAL_INSTANCE* inst, ULONG View, ULONG Code, PVOID Data, ULONG Length);

}  // extern "C"

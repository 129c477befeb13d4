// The layer's calls into its parts that are not built yet: set mode and controller programming,
// detection, gamma, power, overlay adjustments, monitor data, mode support and search, the selection
// rules and the I2C layer. The deliverable links dal_seams_placeholder.cpp, where each routine takes its
// "absent" or failure path (noted at each line); tests link doubles from the test kit.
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

// ---- detection and identification ----
// Detects every display; answers the connected display mask. Absent: 0 (nothing found).
ULONG ulDALDetectDisplays(DAL_INSTANCE* inst);
// Detects one display again and sets or clears its connected flag. Absent: FALSE, flag unchanged.
BOOL bDALDetectDisplay(DAL_INSTANCE* inst, ULONG Display);
// Reads a display's EDID and monitor information at registration. Absent: nothing read.
void vDALReadDisplayIdentification(DAL_INSTANCE* inst, ULONG Display);

// ---- overlay adjustments ----
// Fills the overlay adjustment defaults at initialization. Absent: nothing.
void vDALInitOverlayAdjustments(DAL_INSTANCE* inst);

// ---- set mode and controller programming ----
// TRUE when the controllers accept the modes (one per controller, zero for an unused one) together.
// Absent: FALSE.
BOOL bDALValidateControllerModes(DAL_INSTANCE* inst, const DAL_MODE* Modes);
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

// ---- monitor data from EDID and the monitor information ----
// Converts up to Capacity detailed timings of the display's EDID into timings and modes (either may be
// null); TRUE when one was converted. Absent: FALSE (no detailed timing).
BOOL bDALDisplayEdidDetailedTimings(DAL_INSTANCE* inst, ULONG Display, GCO_CRTC_TIMING* Timings, DAL_MODE* Modes,
                                    ULONG Capacity);
// TRUE when the display's monitor ids are one of the large-panel pairs. Absent: FALSE.
BOOL bDALDisplayHasLargePanelIds(DAL_INSTANCE* inst, ULONG Display);
// TRUE when the display's EDID lists more than one standard or established timing or range limits.
// Absent: FALSE.
BOOL bDALEdidHasModeData(DAL_INSTANCE* inst, ULONG Display);
// The display's image size in millimetres from valid monitor information. Absent: FALSE (the caller
// takes the default screen size).
BOOL bDALGetDisplayImageSize(DAL_INSTANCE* inst, ULONG Display, PULONG Width, PULONG Height);

// ---- display mode support and search ----
// A timing that shows the mode centred on the display, from the controller object. Absent: FALSE.
BOOL bDALGetCenteredDisplayTiming(DAL_INSTANCE* inst, ULONG Display, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing);
// Keeps, moved together, the modes (and their timings) the display object accepts with their timing;
// TRUE when one is kept. Absent: FALSE (nothing kept).
BOOL bDALFilterModesByDisplayTiming(DAL_INSTANCE* inst, ULONG Display, GCO_CRTC_TIMING* Timings, DAL_MODE* Modes,
                                    ULONG Count);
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
// TRUE while a view's staged selection still holds; applies one. Absent: FALSE; nothing applied.
BOOL bDALStagedSelectionValid(DAL_INSTANCE* inst, ULONG View);
void vDALApplyStagedSelection(DAL_INSTANCE* inst, ULONG View);
// Validates an object-map entry for a type combination. Absent: FALSE.
BOOL bDALValidateMapEntry(DAL_INSTANCE* inst, UCHAR* Entry, ULONG DisplayTypes);
// Re-derives both views' selections from the current entry. Absent: nothing.
void vDALRederiveViewSelections(DAL_INSTANCE* inst);

// ---- I2C transaction layer ----
struct DAL_I2C_SETTINGS {
  ULONG ulFlags;  // DAL_I2C_SET_*
  ULONG ulSpeed;  // kHz, with DAL_I2C_SET_SPEED
  ULONG aulReserved[5];
  ULONG ulOptions;  // last word: transaction options
};
static_assert(sizeof(DAL_I2C_SETTINGS) == 32);
constexpr ULONG DAL_I2C_SET_SPEED = 0x2;
constexpr ULONG DAL_I2C_SET_OBJECT = 0x40;
constexpr ULONG DAL_I2C_OPTION_OBJECT = 0x10;

struct DAL_I2C_REQUEST {
  ULONG ulLine;
  UCHAR aucAddress[2];  // read form (bit 0 set), write form (bit 0 clear)
  ULONG ulOptions;
  DAL_I2C_SETTINGS* pSettings;
};
constexpr ULONG DAL_I2C_MODE_WRITE_READ = 1;

// Starts the layer in its block with the engine slot and the clock reference. Absent: FALSE.
BOOL bDALStartI2cLayer(DAL_INSTANCE* inst, PVOID Block, PFN_I2C_ENABLE EngineSlot, DAL_CLOCK_REFERENCE* Clock);
// Opens a transaction. Absent: null (the caller answers failure).
PVOID pDALOpenI2cTransaction(DAL_INSTANCE* inst, DAL_I2C_REQUEST* Request);
// Runs it; answers the layer's result code and updates the read count. Absent: 1.
ULONG ulDALRunI2cTransaction(DAL_INSTANCE* inst, PVOID Transaction, ULONG Mode, PUCHAR Write, ULONG WriteLength,
                             PUCHAR Read, ULONG ReadCount, PULONG ReadDone);
void vDALCloseI2cTransaction(DAL_INSTANCE* inst, PVOID Transaction);

}  // extern "C"

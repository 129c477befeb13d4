// The mode table and its sources: the table's entries and operations, the operating system's mode list,
// the registry mode lists and resolution bounds, the layer's options, the refresh request flags, the
// physical size of a view and the dynamic modes.
#pragma once

#include "dal_private.h"

extern "C" {

// ---- DAL_MODE flag bits ----
constexpr ULONG DALMODE_INTERLACED = 0x1;
constexpr ULONG DALMODE_LOW_RESOLUTION = 0x2;
constexpr ULONG DALMODE_LARGE_DESKTOP = 0x4;
constexpr ULONG DALMODE_NOT_FALLBACK = 0x8;
constexpr ULONG DALMODE_REQUEST_60HZ = 0x10;
constexpr ULONG DALMODE_REQUEST_OPTIMUM_REFRESH = 0x20;
constexpr ULONG DALMODE_REQUEST_EXACT = 0x40;
constexpr ULONG DALMODE_NON_STANDARD = 0x80;
constexpr ULONG DALMODE_REQUEST_OPTIMUM_IF_ZERO = 0x400;
constexpr ULONG DALMODE_KEEP_FALLBACK = 0x1000;
constexpr ULONG DALMODE_DRIVER_ATTRIBUTE_4000 = 0x4000;
constexpr ULONG DALMODE_DISPLAY_LISTED = 0x8000;
constexpr ULONG DALMODE_DISPLAY_REFRESH = 0x10000;
constexpr ULONG DALMODE_NO_BANDWIDTH_CHECK = 0x20000;
constexpr ULONG DALMODE_WIDE_ASPECT = 0x40000;

// ---- entry bits of a table entry ----
constexpr ULONG DAL_ENTRY_CRT_LOOKED_UP = 0x1;    // detailed-timing override looked up for a CRT
constexpr ULONG DAL_ENTRY_CRT_FOUND = 0x2;        // ... and found
constexpr ULONG DAL_ENTRY_PANEL_LOOKED_UP = 0x4;  // the same for a flat panel
constexpr ULONG DAL_ENTRY_PANEL_FOUND = 0x8;
constexpr ULONG DAL_ENTRY_VIEW_ONLY = 0x40000000;
constexpr ULONG DAL_ENTRY_VALIDATED = 0x80000000;  // added through the controller check

// Options of ulDALAddModeForController.
constexpr ULONG DAL_ADD_CHECK_RESTRICTED = 0x1;
// Results of ulDALAddModeForController.
constexpr ULONG DAL_ADD_REFUSED = 0;
constexpr ULONG DAL_ADD_ADDED = 1;
constexpr ULONG DAL_ADD_PRESENT = 2;

// ---- the table ----
DAL_MODE_ENTRY* pDALModeTable(DAL_INSTANCE* inst);
void vDALBuildModeTable(DAL_INSTANCE* inst);
BOOL bDALFindMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, PULONG Index);
BOOL bDALIsModeInTable(DAL_INSTANCE* inst, const DAL_MODE* Mode);
BOOL bDALInsertModeAt(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Index);
BOOL bDALDeleteModeAt(DAL_INSTANCE* inst, ULONG Index);
// The common rates: a controller's modes at these rates come first into the table, and a full table
// gives up only rates outside them for a display's own modes.
constexpr ULONG kDALCommonRefreshFrom = 60;
constexpr ULONG kDALSpareRefreshAbove = 85;
// The bands of rates of the controllers' walk, in the order the table takes them (inclusive bounds).
struct DAL_RATE_BAND {
  ULONG ulLowest, ulHighest;
};
constexpr DAL_RATE_BAND kDALControllerWalkBands[] = {
    {kDALCommonRefreshFrom, kDALSpareRefreshAbove}, {0, kDALCommonRefreshFrom - 1}, {kDALSpareRefreshAbove + 1, ~0u}};
// Makes room in a full table for a mode a display lists itself: TRUE when the mode is present, the table
// has room, or an entry of the controllers' list outside the common rates was removed for it (the highest
// rate above them first, then the lowest below them; copied to `Removed` when given; its width is 0 when
// nothing was removed). The controllers' list outgrows the table, so a display's own modes would otherwise
// never get in; a mode a view or controller runs or is to run is never removed, and with no other entry to
// give the display's mode is refused.
BOOL bDALMakeRoomForMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, DAL_MODE_ENTRY* Removed);
ULONG ulDALAddModeForController(DAL_INSTANCE* inst, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, ULONG Controller,
                                PULONG Index, ULONG Options);
// Results holds one answer per controller (DAL_MAX_CONTROLLERS entries).
void vDALAddModeForValidatingControllers(DAL_INSTANCE* inst, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, PULONG Results);
void vDALSetModeEntryBits(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Bits, BOOL Set);
BOOL bDALModeFitsMemory(const DAL_MODE* Mode, ULONG Limit);
BOOL bDALModeFitsControllerBandwidth(DAL_INSTANCE* inst, ULONG Controller, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing);
// The bandwidth (or the peak) of a mode on a controller, from the slot its object announces; zero when it
// offers none.
GCO_FIXED DALControllerModeBandwidth(const DAL_CONTROLLER* Controller, ULONG Index, DAL_MODE* Mode,
                                     GCO_CRTC_TIMING* Timing, BOOL Peak);
// The extra bandwidth programming a mode takes on a controller driving an LCD (the types given), from the
// object's slot when it announces it; zero otherwise or when the slot answers 0.
GCO_FIXED DALControllerExtraBandwidth(const DAL_CONTROLLER* Controller, ULONG DisplayTypes, DAL_MODE* Mode);
BOOL bDALModeMatchesWildcard(const DAL_MODE* A, const DAL_MODE* B);
BOOL bDALFindStandardModeForDisplay(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Display, DAL_MODE* Found);
BOOL bDALFindHdtvModeForDisplay(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Display, DAL_MODE* Found);
BOOL bDALFindHalfMode(DAL_INSTANCE* inst, DAL_MODE* Mode, PULONG Axis);
// The detailed-timing override kind of a display type: DAL_DISPLAY_CRT for both CRTs, DAL_DISPLAY_DFP for
// both flat panels, 0 for the others (no override).
ULONG ulDALTimingOverrideKind(ULONG DisplayType);
// Kind is DAL_DISPLAY_CRT or DAL_DISPLAY_DFP; the display names the registry value of a miss.
BOOL bDALGetTimingOverride(DAL_INSTANCE* inst, ULONG Kind, ULONG Display, const DAL_MODE* Mode,
                           GCO_CRTC_TIMING* Timing);
// Values: width, height, a, b, refresh as the custom-mode request carries them.
BOOL bDALAddDisplayCustomMode(DAL_INSTANCE* inst, const ULONG* Values, ULONG Display);

// ---- registry mode lists and bounds ----
constexpr ULONG DAL_LIST_PARTS = 10;
constexpr ULONG DAL_LIST_PART_BYTES = 160;
constexpr ULONG DAL_LIST_FORM_BCD = 1;
constexpr ULONG DAL_LIST_FORM_PLAIN = 2;
void vDALReadModeList(DAL_INSTANCE* inst, PCSTR Name, ULONG Capacity, DAL_MODE_LIST* List);
ULONG ulDALReadModeListPart(ULONG Part, PVOID Miniport, PCSTR Name, PVOID Buffer, PULONG Length, PULONG Form);
BOOL bDALNextListMode(DAL_MODE* Mode, const DAL_MODE_LIST* List, PULONG Cursor);
BOOL bDALModeInList(const DAL_MODE* Mode, const DAL_MODE_LIST* List);
void vDALReadResolutionBounds(DAL_INSTANCE* inst, DAL_MODE* Minimum, DAL_MODE* Maximum);
BOOL bDALModeWithinBounds(const DAL_MODE* Mode, const DAL_MODE* Minimum, const DAL_MODE* Maximum);
ULONG ulDALCountLargePanels(DAL_INSTANCE* inst);
BOOL bDALNextModeDepth(PULONG Cursor, DAL_MODE* Mode);

// ---- the sources, in the order the table build runs them ----
void vDALAddControllerModes(DAL_INSTANCE* inst, const DAL_MODE* Minimum, const DAL_MODE* Maximum);
void vDALAddDisplayListedModes(DAL_INSTANCE* inst);
ULONG ulDALAddNonStandardModes(DAL_INSTANCE* inst);
void vDALAddDisplayEdidModes(DAL_INSTANCE* inst, ULONG Display);
void vDALAddLargeDesktopModes(DAL_INSTANCE* inst);
ULONG ulDALAddVirtualDesktopModes(DAL_INSTANCE* inst);
ULONG ulDALMarkViewOnlyModes(DAL_INSTANCE* inst);
void vDALAddCustomizedModes(DAL_INSTANCE* inst);
void vDALAddDoubledModes(DAL_INSTANCE* inst, const DAL_MODE* Mode);
BOOL bDALReadCustomizedModes(DAL_INSTANCE* inst, ULONG Display);

// ---- options, install marker, refresh requests, view size ----
constexpr ULONG DAL_DEFAULT_OPTIMUM_REFRESH = 250;
constexpr ULONG DAL_DEFAULT_SCREEN_WIDTH_MM = 320;
constexpr ULONG DAL_DEFAULT_SCREEN_HEIGHT_MM = 240;
void vDALReadOptions(DAL_INSTANCE* inst);
void vDALMarkInstalled(DAL_INSTANCE* inst);
void vDALBroadcastDisplayOption4(DAL_INSTANCE* inst, ULONG On);
constexpr ULONG DAL_REFRESH_REQUEST_NONE = 0x2;  // bit set in the flags word when no request flag applied
void vDALApplyRefreshRequest(DAL_INSTANCE* inst, ULONG View, DAL_MODE* Mode, PULONG Flags);
BOOL bDALIsLargeDesktopEntry(DAL_INSTANCE* inst, const DAL_MODE* Mode, PULONG Orientation);

// ---- dynamic modes ----
DAL_DYNAMIC_MODE* pDALNextDynamicMode(DAL_INSTANCE* inst, PULONG Cursor);
void vDALRemoveDynamicRecord(DAL_INSTANCE* inst, ULONG Index);
BOOL bDALDeleteDynamicMode(DAL_INSTANCE* inst, ULONG Index);
void vDALDropDisplayDynamicModes(DAL_INSTANCE* inst, ULONG Display);
DAL_DYNAMIC_MODE* pDALSetControllerDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Controller);
DAL_DYNAMIC_MODE* pDALSetViewDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG View);
DAL_DYNAMIC_MODE* pDALFindOrAddDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, const ULONG* Results);
DAL_DYNAMIC_MODE* pDALAddDisplayDynamicMode(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Display,
                                            const ULONG* Results);

}  // extern "C"

// Which modes a display can show and with which timing, and the mode search with its combination check:
// the per-display decisions the mode table's display masks, the mode lists and the mode set rely on.
#pragma once

#include "dal_edid.h"
#include "dal_modes.h"
#include "dal_private.h"

extern "C" {

// ---- display mode support and timings ----
// Sources of a display timing (ORed into the caller's word).
constexpr ULONG DAL_TIMING_OVERRIDE_SOURCE = 0x1;
constexpr ULONG DAL_TIMING_EDID = 0x2;
constexpr ULONG DAL_TIMING_OBJECT = 0x4;
constexpr ULONG DAL_TIMING_CENTRED = 0x8;
constexpr ULONG DAL_TIMING_NATIVE = 0x20;
// Display-option bits that accompany a display in a mode set.
constexpr ULONG DAL_MODEFLAG_EXPANSION = 0x1000000;
constexpr ULONG DAL_MODEFLAG_CV_ITEM8 = 0x2000000;
constexpr ULONG DAL_MODEFLAG_RANGE_LIMITS = 0x4000000;
constexpr ULONG DAL_MODEFLAG_IN_EDID = 0x8000000;
// Options of the standard-timing rule.
constexpr ULONG DAL_STD_RANGE_FALLBACK = 0x1;
constexpr ULONG DAL_STD_ANY_REFRESH = 0x2;
constexpr ULONG DAL_STD_LARGER_SIZES = 0x4;
// Answers of the monitor range check.
constexpr ULONG DAL_RANGE_NONE = 1;
constexpr ULONG DAL_RANGE_INSIDE = 2;
constexpr ULONG DAL_RANGE_OUTSIDE = 3;

BOOL bDALIsModeSupportedByDisplay(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode, ULONG Controller);
BOOL bDALEdidSupportsMode(DAL_INSTANCE* inst, const DAL_EDID* Edid, const DAL_MONITOR_INFO* Info, ULONG DisplayType,
                          const DAL_MODE* Mode);
BOOL bDALStandardTimingMatches(DAL_INSTANCE* inst, const DAL_EDID* Edid, const UCHAR* Pair,
                               const DAL_MONITOR_INFO* Info, ULONG DisplayType, const DAL_MODE* Mode, ULONG Options);
ULONG ulDALCheckMonitorRange(DAL_INSTANCE* inst, ULONG DisplayType, const DAL_MONITOR_INFO* Info, const DAL_MODE* Mode);
BOOL bDALRangeLimitsAllowMode(DAL_INSTANCE* inst, const DAL_MONITOR_INFO* Info, ULONG DisplayType,
                              const DAL_MODE* Mode);
BOOL bDALGetDisplayModeTiming(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, ULONG A,
                              ULONG B, BOOL NoFallback, PULONG Sources);
BOOL bDALGetCenteredDisplayTiming(DAL_INSTANCE* inst, ULONG Display, DAL_MODE* Mode, GCO_CRTC_TIMING* Timing);
BOOL bDALFindBuiltInTiming(DAL_INSTANCE* inst, const DAL_MODE* Mode, GCO_CRTC_TIMING* Timing, ULONG Key);
BOOL bDALIsHdtvModeForDisplay(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode);
ULONG ulDALDisplayModeFlags(DAL_INSTANCE* inst, const DAL_MODE* Mode, ULONG Display);

// ---- mode search and combination check ----
// Search flags (the set-mode path's).
constexpr ULONG DAL_SEARCH_EXACT = 0x1;
constexpr ULONG DAL_SEARCH_LOW_FLOOR = 0x4;  // the floor is 320 x 200
constexpr ULONG DAL_SEARCH_NO_LOWER = 0x8;
constexpr ULONG DAL_SEARCH_NO_PRUNING = 0x10;
// Alternate search only: every controller's mode is the first request's size and depth, one at its rate;
// some controller's mode is the first request's size at its rate; a request missing from the table fails.
constexpr ULONG DAL_SEARCH_SAME_MODE = 0x100;
constexpr ULONG DAL_SEARCH_NO_MISS = 0x200;
constexpr ULONG DAL_SEARCH_SAME_RATE = 0x400;
// Flags of the display-type validation.
constexpr ULONG DAL_VALIDATED_BY_CONTROLLER = 0x10;

BOOL bDALFindControllerModes(DAL_INSTANCE* inst, DAL_MODE* Requested, DAL_MODE* Chosen, ULONG ControllerMask,
                             PULONG DisplayTypes, const ULONG* DisplayMasks, ULONG SearchFlags);
// The search with modes already fixed for some controllers (given, nonzero width): those stand, the
// others are searched; the chosen modes are valid only when the answer is TRUE.
BOOL bDALFindControllerModesAlt(DAL_INSTANCE* inst, DAL_MODE* Requested, DAL_MODE* Given, DAL_MODE* Chosen,
                                const ULONG* DisplayMasks, PULONG DisplayTypes, ULONG SearchFlags);
BOOL bDALValidateControllerModes(DAL_INSTANCE* inst, DAL_MODE* Modes, ULONG ControllerMask, PULONG DisplayTypes,
                                 const ULONG* DisplayMasks);
BOOL bDALValidateModesForControllers(DAL_INSTANCE* inst, DAL_MODE* Modes, const ULONG* DisplayMasks,
                                     PULONG DisplayTypes);
BOOL bDALCheckControllerCombination(DAL_INSTANCE* inst, DAL_MODE* Modes, const ULONG* DisplayTypes);
void vDALGetControllerMinRefresh(DAL_INSTANCE* inst, const DAL_MODE* Requested, ULONG ControllerMask,
                                 const ULONG* DisplayMasks, PULONG MinRefresh);
BOOL bDALValidateModeForDisplayTypes(DAL_INSTANCE* inst, ULONG TypeMask, const DAL_MODE* Mode, GCO_CRTC_TIMING* Timing,
                                     ULONG Options, PULONG Flags);
BOOL bDALValidateModeForDisplayTypesOrController(DAL_INSTANCE* inst, ULONG TypeMask, const DAL_MODE* Mode,
                                                 GCO_CRTC_TIMING* Timing, ULONG Options, PULONG Flags);
BOOL bDALCheckDisplayModeTiming(DAL_INSTANCE* inst, ULONG Display, const DAL_MODE* Mode);
BOOL bDALFilterModesByDisplayTiming(DAL_INSTANCE* inst, ULONG Display, GCO_CRTC_TIMING* Timings, DAL_MODE* Modes,
                                    ULONG Count);
BOOL bDALIsModeInEdid(DAL_INSTANCE* inst, const DAL_EDID* Edid, ULONG Display, ULONG TypeMask, const DAL_MODE* Mode,
                      ULONG Options);
BOOL bDALIsModeInEstablishedTimings(DAL_INSTANCE* inst, ULONG TypeMask, ULONG Display, UCHAR Byte23, UCHAR Byte24,
                                    const DAL_MODE* Mode, ULONG Options);
BOOL bDALCheckPanelSizeRestriction(DAL_INSTANCE* inst, ULONG DisplayMask);
BOOL bDALValidateDisplayConfigModes(DAL_INSTANCE* inst, DAL_MODE* Requested, DAL_MODE* Chosen,
                                    const ULONG* DisplayMasks, PULONG DisplayTypes, ULONG Search, ULONG SearchFlags);

// ---- reserved bandwidth ----
struct DAL_BANDWIDTH_RESERVATION {
  ULONG ulInUse;
  ULONG ulController;
  GCO_FIXED Pair;
};
constexpr ULONG DAL_RESERVATIONS = 10;
void vDALSumReservedBandwidth(const DAL_BANDWIDTH_RESERVATION* Table, GCO_FIXED* Totals);
BOOL bDALValidateReservedBandwidth(DAL_INSTANCE* inst, DAL_BANDWIDTH_RESERVATION* Table, const GCO_FIXED* Limits,
                                   DAL_MODE* Modes, const ULONG* DisplayTypes);

}  // extern "C"

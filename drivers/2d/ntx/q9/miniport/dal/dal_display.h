// Per-display routines: value names, adjustments with their permission rules, the timing adjustment
// kind, output on/off and power, panel refresh, device data, the display checks, and the adjustment
// requests with their wire records.
#pragma once

#include "dal_private.h"

extern "C" {

// ---- adjustment kinds (bit numbers index the display's ranges and values) ----
constexpr ULONG DAL_ADJUST_KINDS_SET = 26;  // bits 0-25 make up a set of values
constexpr ULONG DAL_ADJUST_LAST_KIND = 0x1000000;
constexpr ULONG DAL_ADJUST_POSITION_1 = 0x10;  // the first position value (horizontal in the older naming)
constexpr ULONG DAL_ADJUST_POSITION_2 = 0x20;
constexpr ULONG DAL_ADJUST_SIZE_1 = 0x40;
constexpr ULONG DAL_ADJUST_SIZE_2 = 0x80;
constexpr ULONG DAL_ADJUST_OVERSCAN = 0x2000;
constexpr ULONG DAL_ADJUST_TV_STANDARD = 0x4000;
constexpr ULONG DAL_ADJUST_OUTPUT_FORMAT = 0x8000;
constexpr ULONG DAL_ADJUST_TIMING = 0x20000;
constexpr ULONG DAL_ADJUST_HSYNC = 0x40000;
constexpr ULONG DAL_ADJUST_VSYNC = 0x80000;
constexpr ULONG DAL_ADJUST_CSYNC = 0x100000;
constexpr ULONG DAL_ADJUST_GEOMETRY = 0xE00F0;  // the kinds kept per mode (28-byte value)
constexpr ULONG DAL_GEOMETRY_VALUES = 7;

// The combined geometry (DAL_COMBINED_GEOMETRY) and the timing options (DAL_TIMING_OPTIONS): gxo_records.h.
// Reply of the timing option range (request kinds 25 and 26).
struct DAL_TIMING_OPTION_RANGE {
  ULONG ulFlags;
  ULONG ulRangeFlags;
  ULONG ulValue;
};
static_assert(sizeof(DAL_TIMING_OPTION_RANGE) == 12);
constexpr ULONG DAL_CMD_PROGRAMMING_BLOCK_SIZE = 260;

// ---- names and masks ----
ULONG ulDALLowestBitIndex(ULONG Mask);
LONG lDALKindNumberToBit(ULONG Number);
// The value-name builders: an empty name when the display has none or the name does not fit the buffer
// (bDALValueNameBuilt tells).
void vDALBuildObjectValueName(DAL_INSTANCE* inst, ULONG Display, char* Buffer, ULONG Capacity);
void vDALBuildModeValueName(DAL_INSTANCE* inst, PCSTR Name, const DAL_MODE* Mode, char* Buffer, ULONG Capacity);
void vDALBuildInfoValueName(DAL_INSTANCE* inst, ULONG Display, char* Buffer, ULONG Capacity);
void vDALBuildMaxModeValueName(DAL_INSTANCE* inst, ULONG Display, char* Buffer, ULONG Capacity);
void vDALBuildInfRegValueName(DAL_INSTANCE* inst, ULONG Display, char* Buffer, ULONG Capacity);
inline bool bDALValueNameBuilt(const char* Name) { return Name && Name[0]; }
BOOL bDALMaskHasIndex(DAL_INSTANCE* inst, ULONG Mask, ULONG Index);
BOOL bDALIsDisplayActive(DAL_INSTANCE* inst, ULONG Index);
ULONG ulDALControllersDisplayMask(DAL_INSTANCE* inst);

// ---- registry reads ----
BOOL bDALReadMaxModeInfo(DAL_INSTANCE* inst, ULONG Display, DAL_MODE* Mode);
void vDALLoadDisplayAdjustments(DAL_INSTANCE* inst, ULONG Display, ULONG Unused, LONG* Values);
void vDALReadDeviceData(DAL_INSTANCE* inst, ULONG Display);

// ---- adjustments ----
void vDALQueryAdjustmentRanges(DAL_INSTANCE* inst, ULONG Display, ULONG Argument, ULONG Mask);
BOOL bDALValidateAdjustments(DAL_INSTANCE* inst, ULONG Display, const LONG* Values);
ULONG ulDALSetDisplayAdjustments(DAL_INSTANCE* inst, ULONG Display, LONG* Values, ULONG ForceTiming);
constexpr ULONG DAL_COPY_TO_DISPLAY = 1;
constexpr ULONG DAL_COPY_TO_LIST = 2;
constexpr ULONG DAL_COPY_DEFAULTS = 3;
void vDALCopyAdjustmentValues(DAL_INSTANCE* inst, ULONG Display, ULONG Mask, PVOID List, ULONG Direction);
ULONG ulDALAdjustableKinds(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALPositionAdjustAllowed(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALSizeAdjustAllowed(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALSyncAdjustAllowed(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALControllersSynchronized(DAL_INSTANCE* inst);
void vDALSetCombinedGeometry(DAL_INSTANCE* inst, ULONG Display, ULONG Mask);

// ---- the timing adjustment kind ----
BOOL bDALGetTimingAdjustmentState(DAL_INSTANCE* inst, ULONG Display, ULONG Value, PULONG State);
void vDALGetTimingAdjustmentRange(DAL_INSTANCE* inst, ULONG Display, GXO_ADJUST_RANGE* Range);
BOOL bDALTimingAdjustmentValid(DAL_INSTANCE* inst, ULONG Display, LONG Value);
void vDALApplyTimingAdjustment(DAL_INSTANCE* inst, ULONG Display, LONG Value);
void vDALQueryTimingOptions(DAL_INSTANCE* inst, ULONG Controller, ULONG Type, ULONG Flags, DAL_TIMING_OPTIONS* Options);
BOOL bDALTimingOptionCheckA(DAL_INSTANCE* inst, ULONG Display, ULONG Value, ULONG Flags);
BOOL bDALTimingOptionCheckB(DAL_INSTANCE* inst, ULONG Display, ULONG Value, ULONG Flags);
ULONG ulDALGetTimingOptionRange(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, DAL_TIMING_OPTION_RANGE* Reply);

// ---- outputs and power ----
void vDALDisplayOutputOn(DAL_INSTANCE* inst, ULONG Display);
void vDALSetDisplayDpms(DAL_INSTANCE* inst, ULONG Display, ULONG State);
ULONG ulDALControllerSetAdjustmentTimings(DAL_INSTANCE* inst, ULONG Controller, const GXO_TIMING_ADJUST* Timing);
void vDALApplyPanelRefresh(DAL_INSTANCE* inst, ULONG Display, ULONG Reduce);
BOOL bDALGetPanelRefreshRates(DAL_INSTANCE* inst, ULONG Display, DAL_REFRESH_RECORD* Record);

// ---- checks ----
BOOL bDALDisplayNotExcluded(DAL_INSTANCE* inst, ULONG Display);
BOOL bDALValidateControllerDisplays(DAL_INSTANCE* inst, const ULONG* Masks);
BOOL bDALValueInRange(const GXO_ADJUST_RANGE* Range, LONG Value);
void vDALResolveTvCvConflict(DAL_INSTANCE* inst, PULONG Mask);
void vDALMarkConnectedDisplays(DAL_INSTANCE* inst);
ULONG ulDALComponentVideoDefaultMode(DAL_INSTANCE* inst, ULONG Display, DAL_MODE* Mode);

// ---- adjustment requests ----
constexpr ULONG DAL_RESULT_TV_STANDARD_1 = 1;    // the display object's TV-standard answer 3
constexpr ULONG DAL_RESULT_TV_STANDARD_10 = 10;  // ... and its answer 4

// Every kind's place in the wire records (kinds 14-16 out of kind order): DAL_ADJUSTMENT_VALUES and
// DAL_ADJUSTMENT_RANGES, dal_requests.h.
struct DAL_ADJUSTMENT_RANGE_REPLY {
  ULONG ulSize;  // 32
  GXO_ADJUST_RANGE Range;
  ULONG aulReserved[3];
};
static_assert(sizeof(DAL_ADJUSTMENT_RANGE_REPLY) == 32);
struct DAL_ADJUSTMENT_RANGE_EX_REPLY {
  ULONG ulSize;  // 48
  ULONG ulForm;  // 1 range record, 2 timing option record
  ULONG ulReserved;
  union {
    GXO_ADJUST_RANGE Range;
    DAL_TIMING_OPTION_RANGE Timing;
  };
  ULONG aulReserved[5];
};
static_assert(sizeof(DAL_ADJUSTMENT_RANGE_EX_REPLY) == 48 && offsetof(DAL_ADJUSTMENT_RANGE_EX_REPLY, Range) == 12);
struct DAL_ADJUSTMENT_VALUE_REPLY {
  ULONG ulSize;  // 8
  LONG lValue;
};
static_assert(sizeof(DAL_ADJUSTMENT_VALUE_REPLY) == 8);
// Place of a kind bit number in the records, -1 for none.
LONG lDALAdjustmentPlace(ULONG Bit);

ULONG ulDALDisplayGetAdjustmentRanges(DAL_INSTANCE* inst, ULONG Display, DAL_ADJUSTMENT_RANGES* Reply);
ULONG ulDALDisplayGetAdjustments(DAL_INSTANCE* inst, ULONG Display, DAL_ADJUSTMENT_VALUES* Reply);
ULONG ulDALDisplaySetAdjustments(DAL_INSTANCE* inst, ULONG Display, const DAL_ADJUSTMENT_VALUES* Payload);
ULONG ulDALDisplayGetAdjustmentRange(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, DAL_ADJUSTMENT_RANGE_REPLY* Reply);
ULONG ulDALDisplayGetAdjustment(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, DAL_ADJUSTMENT_VALUE_REPLY* Reply);
ULONG ulDALDisplaySetAdjustment(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, LONG Value);
ULONG ulDALDisplayGetAdjustmentRangeEx(DAL_INSTANCE* inst, ULONG Display, ULONG Kind,
                                       DAL_ADJUSTMENT_RANGE_EX_REPLY* Reply);
ULONG ulDALAdjustmentSupportMask(DAL_INSTANCE* inst, ULONG Display);
void vDALGetPermittedRange(DAL_INSTANCE* inst, ULONG Display, ULONG Bit, GXO_ADJUST_RANGE* Range);
ULONG ulDALCheckDisplayAdjustmentKind(ULONG Kind);
ULONG ulDALCheckOverlayAdjustmentKind(ULONG Kind);

}  // extern "C"

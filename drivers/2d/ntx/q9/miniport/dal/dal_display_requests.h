// The display requests of the monitor-limit override, panel refresh and refresh switching, the custom-mode
// list, and the adapter request that programs a caller-given detailed timing. Each handler has the
// dispatcher's handler form: the dispatcher has run the row's checks; a handler checks its payload's size
// word and any further size itself before it changes anything.
#pragma once

#include "dal_private.h"

extern "C" {

// Custom-mode record, the payload of the add and validate requests: two words passed on unread, width,
// height, two timing values (a, b) and refresh.
struct DAL_CUSTOM_MODE_REQUEST {
  ULONG aulPassedOn[2];
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulValueA;
  ULONG ulValueB;
  ULONG ulRefreshRate;
};
static_assert(sizeof(DAL_CUSTOM_MODE_REQUEST) == 28 && offsetof(DAL_CUSTOM_MODE_REQUEST, ulWidth) == 8 &&
              offsetof(DAL_CUSTOM_MODE_REQUEST, ulRefreshRate) == 24);
constexpr ULONG DAL_CUSTOM_MODE_REQUEST_BYTES = 16 + sizeof(DAL_CUSTOM_MODE_REQUEST);  // 44
constexpr ULONG DAL_CUSTOM_MODE_INDEX_REQUEST_BYTES = 20;                            // get and delete: one index word
constexpr ULONG DAL_CUSTOM_MODE_REPLY_BYTES = 68;
constexpr ULONG DAL_CUSTOM_TIMING_REQUEST_BYTES = 82;
constexpr ULONG DAL_CUSTOM_TIMING_EVENT = 6;

// The refresh of a detailed timing, rounded to whole hertz; 64-bit so that clocks above 429 MHz do not wrap.
ULONG ulDALTimingRefresh(const GCO_CRTC_TIMING* Timing);

// The handlers, in the dispatcher's form.
using DAL_DISPLAY_REQUEST_HANDLER = ULONG(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength,
                                          PVOID Reply, ULONG ReplyLength, PULONG Written);
DAL_DISPLAY_REQUEST_HANDLER ulDALSetCustomTiming;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplaySetOverride;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayGetRefreshRates;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayGetRefreshRate;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplaySetRefreshRate;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayGetRefreshSwitching;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplaySetRefreshSwitching;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayValidateCustomMode;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayAddCustomMode;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayGetCustomMode;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayDeleteCustomMode;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplayGetDeviceInfo;
DAL_DISPLAY_REQUEST_HANDLER ulDALDisplaySetDeviceData;
// The set's check of a component-video value against the supported set, and of the kind for the display.
BOOL bDALCvValueAllowed(DAL_DISPLAY* Display, ULONG Supported, ULONG Value);
BOOL bDALDeviceDataKindAllowed(DAL_INSTANCE* inst, ULONG Display, const ULONG* Payload);

// The mode proposed for a set of displays (two per-controller display masks); always TRUE.
BOOL bDALGetProposedMode(DAL_INSTANCE* inst, const ULONG* Masks, DAL_MODE* Mode);
// The mode-table index of the proposal for the display mask; the entry count when there is none.
ULONG ulDALFindProposedModeIndex(DAL_INSTANCE* inst, ULONG DisplayMask);
// The display of the mask that stands first in the priority list; 7 (DAL_MAX_DISPLAYS) when none.
ULONG ulDALPriorityDisplayOfMask(DAL_INSTANCE* inst, ULONG DisplayMask);
// For CRT, second-DAC CRT, DFP, external DFP, TV and component video in this order, the first registered
// display of each type that has one; Types and Indices take DAL_MAX_DISPLAYS words, and the words after
// the last listed display hold type 0 and index DAL_MAX_DISPLAYS (none).
void vDALPriorityDisplayList(DAL_INSTANCE* inst, PULONG Types, PULONG Indices);
// The display options: kind 1 expansion (display option bit 0x1, with option capability 0x40), kind 2
// centred timing (display flag 0x10000000, with option capability 0x100); a set marks the value to be
// saved. 2 when the display does not offer the kind, 6 for any other kind.
constexpr ULONG DAL_DISPLAY_OPTION_EXPANSION = 1, DAL_DISPLAY_OPTION_CENTRED = 2;
ULONG ulDALDisplayGetOption(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, PULONG Value);
ULONG ulDALDisplaySetOption(DAL_INSTANCE* inst, ULONG Display, ULONG Kind, ULONG Value);
// A mask is valid when it names at least one display and only registered ones.
BOOL bDALDisplayMaskValid(DAL_INSTANCE* inst, ULONG Mask);

}  // extern "C"

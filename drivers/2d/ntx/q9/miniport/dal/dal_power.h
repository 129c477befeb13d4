// Power states of the layer: the power-state feature (a small table of clock levels the controller object
// offers, chosen by power source and by what the mode needs), the adapter power state the operating
// system sets and the display power state of the active displays.
#pragma once

#include "dal_private.h"

extern "C" {

// Power-state record flags the layer reads.
constexpr ULONG DAL_PSTATE_END_OF_CHAIN = 0x10;  // the search for a usable state stops here
constexpr ULONG DAL_PSTATE_DC = 0x80;            // the battery state
constexpr ULONG DAL_PSTATE_DC_LOW = 0x100;       // the low-battery state
constexpr ULONG DAL_PSTATE_USER = 0x200;         // the user may select it freely
constexpr ULONG DAL_PSTATE_SPECIAL = 0x400;
constexpr ULONG DAL_PSTATE_VOLTAGE = 0x800;  // the state carries a voltage code (not a panel frame modulation)
constexpr ULONG DAL_POWER_MAX_STATES = 8;

// Power flags of the feature.
constexpr ULONG DAL_POWER_SPECIAL_SEEN = 0x40;
// Options word.
constexpr ULONG DAL_POWER_OPTION_LEAVE_FULL = 0x1;     // the feature may leave state 1 on its own
constexpr ULONG DAL_POWER_OPTION_REDUCE_DEPTH = 0x10000;  // a 32-bit mode may drop to 16 bits to fit a state
// Clock boost flags. One bit means "switched on" everywhere: 0x1, which the boost switch reads and writes;
// the boost requests' "known" test is the boost state's existence, 0x8, since a boost can be known only
// once a state offers one. 0x2 is never set: the state choice's "on with 0x2 or 0x10" then rests on 0x10.
// The word is the layer's own; only "DALZentho" (1 when on) leaves it.
constexpr ULONG DAL_CLOCK_BOOST_ON = 0x1;
constexpr ULONG DAL_CLOCK_BOOST_OFFERED = 0x2;
constexpr ULONG DAL_CLOCK_BOOST_SAVE = 0x4;  // "DALZentho" to be saved
constexpr ULONG DAL_CLOCK_BOOST_EXISTS = 0x8;
constexpr ULONG DAL_CLOCK_BOOST_UNCHAINED = 0x10;

// Results of the state choice.
constexpr ULONG DAL_POWER_SWITCH = 1;
constexpr ULONG DAL_POWER_USER_REQUEST = 2;
constexpr ULONG DAL_POWER_DISPLAY_LIMIT = 3;
constexpr ULONG DAL_POWER_NO_LCD = 4;
constexpr ULONG DAL_POWER_NOT_ALLOWED = 5;
constexpr ULONG DAL_POWER_ALREADY_CURRENT = 6;
constexpr ULONG DAL_POWER_MODE_UNSUPPORTED = 7;
constexpr ULONG DAL_POWER_REDUCE_DEPTH = 9;

// Switch flags.
constexpr ULONG DAL_POWER_SWITCH_BLANK = 0x1;
constexpr ULONG DAL_POWER_SWITCH_MARK = 0x2;
constexpr ULONG DAL_POWER_SWITCH_LCD_REFRESH = 0x4;

// Messages of a switch that fits the mode only at 16 bits per pixel.
constexpr ULONG DAL_MESSAGE_DEPTH_REDUCTION_V1 = 0x10001;
constexpr ULONG DAL_MESSAGE_DEPTH_REDUCTION = 0x10002;
constexpr ULONG DAL_MESSAGE_DEPTH_REDUCTION_NOTICE = 0x12001;

// An event row as the registry and the requests see it, 24 bytes: {event id, 0, threshold, state, state,
// allowed states}. The feature keeps each row packed into a word.
struct DAL_POWER_EVENT_ROW {
  ULONG ulEvent;
  ULONG ulReserved;
  ULONG ulThreshold;
  ULONG ulState;
  ULONG ulState2;
  ULONG ulAllowed;
};
static_assert(sizeof(DAL_POWER_EVENT_ROW) == 24);
constexpr ULONG DAL_POWER_EVENT_ROWS = 5;
// Unpacks a row of the feature (row below 5).
void vDALGetPowerEventRow(const DAL_POWER_FEATURE* Feature, ULONG Row, DAL_POWER_EVENT_ROW* Out);
// Packs a row; FALSE (nothing stored) when a field does not fit a row of this feature.
BOOL bDALSetPowerEventRow(DAL_POWER_FEATURE* Feature, ULONG Row, const DAL_POWER_EVENT_ROW* Row24);
// The controller object's state table (state 1 first); FALSE without the feature.
BOOL bDALGetPowerStateTable(DAL_INSTANCE* inst, GCO_POWER_STATE_INFO* Table);  // DAL_POWER_MAX_STATES records

ULONG ulDALChoosePowerState(DAL_INSTANCE* inst, ULONG DisplayTypes, const DAL_MODE* Mode, BOOL User,
                            BOOL DisplayLimit, BOOL ChangeOnly, PULONG State, PULONG Flags);
ULONG ulDALSwitchPowerStateEx(DAL_INSTANCE* inst, ULONG DisplayTypes, DAL_MODE* Mode, BOOL User, BOOL DisplayLimit,
                              ULONG Flags);

// A requested state (kinds 1-3 the event row, 4 force, 5 release, 6 and 8 the user's choice), from a
// client or re-applied by the layer; the result of the request.
ULONG ulDALRequestPowerState(DAL_INSTANCE* inst, ULONG View, BOOL FromClient, DAL_POWER_STATE_RECORD* Record);

// The miniport's power entries are declared with its other entries (inc/dal.h).

}  // extern "C"

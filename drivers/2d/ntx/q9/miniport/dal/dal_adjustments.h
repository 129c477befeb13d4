// The overlay adjustments (brightness, contrast, saturation, hue, gamma, alpha and per-pixel alpha of a
// controller's video overlay, per combination of driven display types) and the four controller
// adjustments (text-cursor blink, expansion and two unnamed kinds).
#pragma once

#include "dal_private.h"

extern "C" {

// DAL_OVERLAY_ADJUSTMENT.ulFlags
constexpr ULONG DAL_OVADJ_PRESENT = 0x1;
constexpr ULONG DAL_OVADJ_BY_TYPE = 0x2;      // one value per display-type combination
constexpr ULONG DAL_OVADJ_NEVER_SAVED = 0x4;  // reset to its default whenever an overlay is given out
constexpr ULONG DAL_OVADJ_CHANGED = 0x8;      // to be saved
constexpr ULONG DAL_OVADJ_LINKED = 0x10;      // setting one linked kind re-applies the others

// Controller flags of the controller adjustments.
constexpr ULONG DAL_CONTROLLER_ADJUSTMENTS_CHANGED = 0x100;  // the four values are to be saved

// The overlay adjustment state reply: {48, state, controller, kinds mask, zeros}.
constexpr ULONG DAL_OVERLAY_STATE_BYTES = 48;

// Overlay adjustments.
void vDALApplyOverlayAdjustment(DAL_INSTANCE* inst, ULONG Controller, ULONG Record, LONG Value);
// The never-saved kinds go back to their defaults (an overlay is being given out).
void vDALReloadOverlayAdjustments(DAL_INSTANCE* inst);
ULONG ulDALSetOverlayAdjustment(DAL_INSTANCE* inst, ULONG Controller, ULONG Kind, LONG Value);
ULONG ulDALGetOverlayAdjustmentRange(DAL_INSTANCE* inst, ULONG Controller, ULONG Kind, GXO_ADJUST_RANGE* Range);
ULONG ulDALGetOverlayAdjustment(DAL_INSTANCE* inst, ULONG Controller, ULONG Kind, LONG* Value);
ULONG ulDALGetOverlayState(DAL_INSTANCE* inst, ULONG View, PVOID Reply48);
// The record of a kind id, -1 when it is unknown or absent.
LONG lDALOverlayAdjustmentRecord(const DAL_INSTANCE* inst, ULONG Kind);
// The table index of a controller's driven display types.
ULONG ulDALOverlayAdjustmentIndex(const DAL_INSTANCE* inst, ULONG Controller);
// TRUE when the value lies within the record's range and on its step (a step of 0 accepts none).
BOOL bDALOverlayValueValid(const DAL_OVERLAY_ADJUSTMENT* Record, LONG Value);

// Controller adjustments: fills the four ranges (absent kinds all zero); sets the four values.
void vDALQueryControllerAdjustmentRanges(DAL_INSTANCE* inst, ULONG Controller);
void vDALSetControllerAdjustments(DAL_INSTANCE* inst, ULONG Controller, const LONG* Values4);
// TRUE when the row's kind is present on the controller.
BOOL bDALControllerAdjustmentPresent(const DAL_INSTANCE* inst, ULONG Controller, ULONG Row);

}  // extern "C"

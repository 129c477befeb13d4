// The overlay's mode restriction: which mode changes are allowed while a controller's overlay is
// allocated, and the display-type index that picks a type's overlay defaults.
#pragma once

#include "dal_private.h"

extern "C" {

// Display flag of an output that carries the overlay only at 480 or 432 lines.
constexpr ULONG GDO_OPTCAP_OVERLAY_LINES = 0x10;
// The entry of one controller in the overlay check: its mode and the low byte of its display mask.
constexpr ULONG DAL_OVERLAY_ENTRY_BYTES = 21;

// The most important display type of a combination (LCD, component video, TV, DFP, external DFP, CRT,
// second-DAC CRT), as its bit number 0-6; CRT when none of them is present.
ULONG ulDALDisplayTypeIndex(ULONG DisplayTypes);

// Overlays: how many controllers have one and how many are given out; whether a controller may get one
// now (none given to it, one left, its view's modes allow it); the EX form (source kind 1-3), 1 or 0.
ULONG ulDALCountOverlayControllers(DAL_INSTANCE* inst);
ULONG ulDALCountAllocatedOverlays(DAL_INSTANCE* inst);
BOOL bDALCanAllocateOverlay(DAL_INSTANCE* inst, ULONG Controller);
ULONG ulDALAllocateOverlayEx(DAL_INSTANCE* inst, ULONG Controller, ULONG Pitch, ULONG Second, ULONG FormatType,
                             ULONG SourceKind);
// Reprograms a controller's display FIFO with two values the controller object interprets; its answer,
// 0 when it offers no such slot or the controller is unknown.
ULONG ulDALReprogramDisplayFifo(DAL_INSTANCE* inst, ULONG Controller, ULONG Value1, ULONG Value2);

}  // extern "C"

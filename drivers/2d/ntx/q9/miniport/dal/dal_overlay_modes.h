// The overlay's mode restriction: which mode changes are allowed while a controller's overlay is
// allocated, and the display-type index that picks a type's overlay defaults.
#pragma once

#include "dal_private.h"
#include "dal_request.h"

extern "C" {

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

// Video playback modes of a controller: checking a mode (or a mode with its own timing) a video client
// asks for, setting it on the controller alone, and bringing the controller back to the mode it had.
// They take the video request record (header, +20 flags, +24 width, +28 height, +32 bits per pixel,
// +36 refresh, +60 a timing when flag 0x20 is set) and answer a request result.
constexpr ULONG DAL_VIDEO_MODE_CURRENT = 0x1;    // the controller's current mode, the sizes ignored
constexpr ULONG DAL_VIDEO_MODE_TV_NTSC = 0x4;    // the first TV display must run standard 0x1
constexpr ULONG DAL_VIDEO_MODE_TV_STD8 = 0x8;    // ... standard 0x8
constexpr ULONG DAL_VIDEO_MODE_TIMING = 0x20;    // the request carries its own timing
constexpr ULONG DAL_VIDEO_MODE_TIMING_OFFSET = 60;
constexpr ULONG DAL_VIDEO_MODE_REQUEST_BYTES = 56;
constexpr ULONG DAL_VIDEO_MODE_TIMED_BYTES = 92;
constexpr ULONG DAL_MESSAGE_VIDEO_DEPTH = 0x2400C;
ULONG ulDALVideoValidateControllerMode(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength);
ULONG ulDALVideoSetControllerMode(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength);
ULONG ulDALVideoRestoreControllerMode(DAL_INSTANCE* inst, ULONG Controller, ULONG View);

}  // extern "C"

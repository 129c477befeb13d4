// Placing controllers on a view's desktop: the configuration records the display drivers and the
// configuration tool send (validate and set), the record the layer fills for them, and the display
// assignment check that reports the modes an assignment would give.
#pragma once

#include "dal_private.h"

extern "C" {

// Per-controller capability bit: the controller offers expansion.
constexpr ULONG DAL_CONTROLLER_CAP_EXPANSION = 0x1;
// A display-switching rule of the same word as the overlay one.
constexpr DAL_RULE DALRULE_DISABLEDISPLAYSWITCHINGIFDDEXCLUSIVEMODE{1, 0x80000000};
// Posted when a configuration switches a controller of a large desktop off, and the configuration notice.
constexpr ULONG DAL_MESSAGE_LARGE_DESKTOP_OFF = 0x12006;
constexpr ULONG DAL_MESSAGE_CONFIGURATION = 0x1100B;

// Checks the records for the view; 0, or 2 / 6 / 9 (the last failing check's result).
ULONG ulDALValidateControllerConfig(DAL_INSTANCE* inst, ULONG View, const DAL_CONTROLLER_CONFIG* Records,
                                    ULONG Count);
// Validates, then applies: changed controllers are released and reprogrammed, emptied ones switched off.
ULONG ulDALSetControllerConfig(DAL_INSTANCE* inst, ULONG View, const DAL_CONTROLLER_CONFIG* Records, ULONG Count);
// Fills the configuration of a controller as it now runs (its pan position rewrites its first rectangle).
void vDALGetControllerConfig(DAL_INSTANCE* inst, ULONG View, ULONG Controller, DAL_CONTROLLER_CONFIG* Out);
// The display assignment check: Count DAL_ASSIGNMENT_RECORDs (the request's bytes after its header); writes
// up to (ReplyLength - 4) / 24 DAL_ASSIGNMENT_ENTRYs after the size word and reports the bytes written.
// Nothing is applied.
ULONG ulDALCheckControllerDisplays(DAL_INSTANCE* inst, ULONG View, const UCHAR* Records, ULONG Count, UCHAR* Reply,
                                   ULONG ReplyLength, PULONG Written);

void vDALGetControllerDetails(DAL_INSTANCE* inst, ULONG Controller, DAL_CONTROLLER_DETAILS* Out);
// The mapping pair works on a copy of the caller's records; 0, 6 or 9.
ULONG ulDALValidateControllerMapping(DAL_INSTANCE* inst, ULONG View, const DAL_CONTROLLER_DETAILS* Records,
                                     ULONG Count);
ULONG ulDALSetControllerMapping(DAL_INSTANCE* inst, ULONG View, const DAL_CONTROLLER_DETAILS* Records, ULONG Count);

// The display assignment check of the command-table variant: timings chosen through the command tables;
// nothing is applied. Reply as ulDALCheckControllerDisplays; 0, 2 (no timings), 6 or 9.
ULONG ulDALSetControllerDisplaysCmdTable(DAL_INSTANCE* inst, ULONG View, const UCHAR* Records, ULONG Count,
                                         UCHAR* Reply, ULONG ReplyLength, PULONG Written);

// One step of each enumeration from a table position (moved to the match, or where the walk ended):
// 0 found, 3 no further entry. The mode step writes the 24-byte reply {24, controller, width, height,
// refresh, large desktop}; the refresh step takes {display mask, width, height, bits per pixel}.
constexpr ULONG DAL_ENUM_MODE_REPLY_BYTES = 24;
ULONG ulDALEnumNextControllerMode(DAL_INSTANCE* inst, PULONG Position, UCHAR* Reply, ULONG Controller,
                                  ULONG DisplayMask);
ULONG ulDALEnumNextRefreshRate(DAL_INSTANCE* inst, PULONG Position, const ULONG* Payload4, PULONG Refresh,
                               ULONG Controller);

}  // extern "C"

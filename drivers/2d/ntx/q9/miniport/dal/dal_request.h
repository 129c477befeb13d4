// The layer's request interface: the request codes, the dispatcher's row table and the support query.
#pragma once

#include "dal_private.h"

extern "C" {

// Detection requests from clients are ignored under this rule.
constexpr DAL_RULE DALRULE_DISABLECWDDEDETECTION{0, 0x40000};

// Interface version the layer reports.
constexpr ULONG DAL_INTERFACE_VERSION = 0x10007;
constexpr ULONG DAL_VERSION_REPLY_SIZE = 8;
constexpr ULONG DAL_SUPPORT_QUERY_SIZE = 32;  // exact input of the support query
constexpr ULONG DAL_MODE_TABLE_CAPACITY = DAL_MODE_TABLE_ENTRIES;
static_assert(DAL_MODE_TABLE_CAPACITY == 640);

// The instance's ready mark: set as the last step of a successful initialization.
constexpr ULONG DAL_STATE_REQUESTS_READY = 0x80000000;
inline bool bDALReady(const DAL_INSTANCE* inst) { return (inst->ulStateFlags & DAL_STATE_REQUESTS_READY) != 0; }

// The payload word n of a request (offset 16 + 4n); the caller has checked the input length.
inline ULONG ulDALPayloadWord(const DAL_REQUEST* Request, ULONG n) {
  ULONG value;
  __builtin_memcpy(&value, reinterpret_cast<const UCHAR*>(Request) + 16 + 4 * n, sizeof value);
  return value;
}

// Answers whether a code is served (0) or not (2); AdjustmentKind is the support query's payload word 2.
ULONG ulDALIsRequestSupported(DAL_INSTANCE* inst, ULONG Code, ULONG AdjustmentKind);

// The video request handler (overlays and video). Absent: DAL_RESULT_NOT_SUPPORTED, count untouched.
ULONG ulDALVideoRequest(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                        ULONG ReplyLength, PULONG Written);

// Handlers of the adapter requests served outside the dispatcher's file, with its handler signature; the
// dispatcher's checks have run. Clocks, bandwidth, options and clock boost (dal_clock_option_requests.cpp):
ULONG ulDALCalculateBandwidth(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                              ULONG ReplyLength, PULONG Written);
ULONG ulDALSetClocks(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                     ULONG ReplyLength, PULONG Written);
ULONG ulDALGetAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                            ULONG ReplyLength, PULONG Written);
ULONG ulDALQueryAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                              ULONG ReplyLength, PULONG Written);
ULONG ulDALSetAdapterOption(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                            ULONG ReplyLength, PULONG Written);
ULONG ulDALGetAdapterOptionInfo(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                ULONG ReplyLength, PULONG Written);
ULONG ulDALGetClockBoost(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                         ULONG ReplyLength, PULONG Written);
ULONG ulDALSetClockBoost(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                         ULONG ReplyLength, PULONG Written);
// The display configuration (dal_config_requests.cpp): staging both views' arrangement, and the displays a
// controller could take next to the other controller's.
ULONG ulDALSetDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                            ULONG ReplyLength, PULONG Written);
ULONG ulDALGetDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                            ULONG ReplyLength, PULONG Written);
ULONG ulDALQuerySelection(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                          ULONG ReplyLength, PULONG Written);
ULONG ulDALValidateDisplayConfig(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                 ULONG ReplyLength, PULONG Written);
// A controller's option word: bit 0 when it offers the option and has it on, then bit 1 when one of its
// displays that offers the display option has it set.
ULONG ulDALControllerOptionWord(const DAL_INSTANCE* inst, ULONG Controller);
// Both views' staged or assigned controllers, displays, option words and modes (208 bytes).
ULONG ulDALGetControllerSettings(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                 ULONG ReplyLength, PULONG Written);
// The switches (dal_switches.cpp).
ULONG ulDALGetSwitch(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                     ULONG ReplyLength, PULONG Written);
ULONG ulDALSetSwitch(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                     ULONG ReplyLength, PULONG Written);
// The pending-setting service (dal_pending_items.cpp): the next changed setting as a 1,288-byte
// DAL_REGISTRY_ITEM and 0, or 3 with nothing left; the adapter option part of it on its own.
ULONG ulDALGetPendingRegistryItem(DAL_INSTANCE* inst, const DAL_REQUEST* Request, ULONG InputLength, PVOID Reply,
                                  ULONG ReplyLength, PULONG Written);
ULONG ulDALGetPendingOptionItem(DAL_INSTANCE* inst, PVOID Item);
// Writes a DAL_REGISTRY_ITEM into a reply (zeroed first, size word set); FALSE when the name or the data does
// not fit.
BOOL bDALFillRegistryItem(PVOID Item, PCSTR Name, const void* Data, ULONG Length);

}  // extern "C"


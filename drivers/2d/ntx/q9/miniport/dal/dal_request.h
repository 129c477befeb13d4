// The layer's request interface: the request codes, the dispatcher's row table and the support query.
#pragma once

#include "dal_private.h"

extern "C" {

// ---- adapter requests ----
constexpr ULONG DALREQ_ADAPTER_GET_VERSION = 0x110000;
constexpr ULONG DALREQ_ADAPTER_GET_STRING = 0x110004;
constexpr ULONG DALREQ_ADAPTER_GET_PENDING_REGISTRY_ITEM = 0x110005;
constexpr ULONG DALREQ_ADAPTER_GET_OBJECT_MAP_ENTRY = 0x110006;
constexpr ULONG DALREQ_ADAPTER_GET_DRIVER_INFO = 0x110007;
constexpr ULONG DALREQ_ADAPTER_GET_DEFAULT_SELECTION = 0x110009;
constexpr ULONG DALREQ_ADAPTER_GET_SWITCH = 0x11000A;
constexpr ULONG DALREQ_ADAPTER_SET_SWITCH = 0x11000B;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATES = 0x11000C;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE = 0x11000D;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_STATE = 0x11000E;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_OPTIONS = 0x11000F;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_OPTIONS = 0x110010;
constexpr ULONG DALREQ_ADAPTER_GET_OVERLAY_STATE = 0x110011;
constexpr ULONG DALREQ_ADAPTER_CALCULATE_BANDWIDTH = 0x110012;
constexpr ULONG DALREQ_ADAPTER_SET_CLOCKS = 0x110014;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION_MASK = 0x110015;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION = 0x110016;
constexpr ULONG DALREQ_ADAPTER_QUERY_OPTION = 0x110017;
constexpr ULONG DALREQ_ADAPTER_SET_OPTION = 0x110018;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE_INFO = 0x110019;
constexpr ULONG DALREQ_ADAPTER_GET_SELECTION_ENTRY = 0x11001A;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_CAPS = 0x11001B;
constexpr ULONG DALREQ_ADAPTER_GET_POWER_STATE_RECORDS = 0x11001C;
constexpr ULONG DALREQ_ADAPTER_SET_POWER_STATE_RECORDS = 0x11001D;
constexpr ULONG DALREQ_ADAPTER_QUERY_SELECTION = 0x11001E;
constexpr ULONG DALREQ_ADAPTER_GET_RULE = 0x11001F;
constexpr ULONG DALREQ_ADAPTER_IS_REQUEST_SUPPORTED = 0x110020;
constexpr ULONG DALREQ_ADAPTER_POST_MESSAGE = 0x110021;
constexpr ULONG DALREQ_ADAPTER_GET_OPTION_INFO = 0x110022;
constexpr ULONG DALREQ_ADAPTER_SET_CUSTOM_TIMING = 0x110027;
constexpr ULONG DALREQ_ADAPTER_NOP = 0x110028;
constexpr ULONG DALREQ_ADAPTER_GET_CLOCK_BOOST = 0x110029;
constexpr ULONG DALREQ_ADAPTER_SET_CLOCK_BOOST = 0x11002A;
constexpr ULONG DALREQ_ADAPTER_SET_DISPLAY_CONFIG = 0x11002C;
constexpr ULONG DALREQ_ADAPTER_GET_CONTROLLER_SETTINGS = 0x11002D;
constexpr ULONG DALREQ_ADAPTER_GET_FREE_CONTROLLER_MASKS = 0x11002E;
constexpr ULONG DALREQ_ADAPTER_GET_DISPLAY_CONFIG = 0x11002F;
constexpr ULONG DALREQ_ADAPTER_GET_MODE_TABLE_CAPACITY = 0x110030;
constexpr ULONG DALREQ_ADAPTER_VALIDATE_DISPLAY_CONFIG = 0x110031;

// ---- controller requests ----
constexpr ULONG DALREQ_CONTROLLER_GET_CAPS = 0x120000;
constexpr ULONG DALREQ_CONTROLLER_GET_INFO = 0x120001;
constexpr ULONG DALREQ_CONTROLLER_GET_CONFIG = 0x120002;
constexpr ULONG DALREQ_CONTROLLER_SET_CONFIG = 0x120003;
constexpr ULONG DALREQ_CONTROLLER_ENUM_REFRESH_RATES = 0x120004;
constexpr ULONG DALREQ_CONTROLLER_VALIDATE_CONFIG = 0x120005;
constexpr ULONG DALREQ_CONTROLLER_GET_GAMMA = 0x120006;
constexpr ULONG DALREQ_CONTROLLER_SET_GAMMA = 0x120007;
constexpr ULONG DALREQ_CONTROLLER_SET_DISPLAYS = 0x120008;
constexpr ULONG DALREQ_CONTROLLER_ENUM_MODES = 0x120009;
constexpr ULONG DALREQ_CONTROLLER_GET_TIMING = 0x12000A;
constexpr ULONG DALREQ_CONTROLLER_GET_GAMMA16 = 0x12000B;
constexpr ULONG DALREQ_CONTROLLER_SET_GAMMA16 = 0x12000C;
constexpr ULONG DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT_RANGE = 0x12000D;
constexpr ULONG DALREQ_CONTROLLER_GET_OVERLAY_ADJUSTMENT = 0x12000E;
constexpr ULONG DALREQ_CONTROLLER_SET_OVERLAY_ADJUSTMENT = 0x12000F;
constexpr ULONG DALREQ_CONTROLLER_TEST_HARNESS = 0x120010;
constexpr ULONG DALREQ_CONTROLLER_GET_DETAILS = 0x120011;
constexpr ULONG DALREQ_CONTROLLER_VALIDATE_MAPPING = 0x120012;
constexpr ULONG DALREQ_CONTROLLER_SET_MAPPING = 0x120013;

// ---- display requests ----
constexpr ULONG DALREQ_DISPLAY_GET_MONITOR_INFO = 0x130004;
constexpr ULONG DALREQ_DISPLAY_GET_OVERRIDE = 0x130005;
constexpr ULONG DALREQ_DISPLAY_SET_OVERRIDE = 0x130006;
constexpr ULONG DALREQ_DISPLAY_GET_ENCODER_INFO = 0x130007;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_RATES = 0x13000B;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_RATE = 0x13000C;
constexpr ULONG DALREQ_DISPLAY_SET_REFRESH_RATE = 0x13000D;
constexpr ULONG DALREQ_DISPLAY_GET_EDID = 0x13000E;
constexpr ULONG DALREQ_DISPLAY_GET_CONNECTOR_INFO = 0x130010;
constexpr ULONG DALREQ_DISPLAY_GET_CONFLICTS = 0x130011;
constexpr ULONG DALREQ_DISPLAY_GET_DEVICE_INFO = 0x130012;
constexpr ULONG DALREQ_DISPLAY_SET_DEVICE_DATA = 0x130013;
constexpr ULONG DALREQ_DISPLAY_GET_OPTION = 0x130014;
constexpr ULONG DALREQ_DISPLAY_SET_OPTION = 0x130015;
constexpr ULONG DALREQ_DISPLAY_ADD_CUSTOM_MODE = 0x130019;
constexpr ULONG DALREQ_DISPLAY_GET_CUSTOM_MODE = 0x130020;
constexpr ULONG DALREQ_DISPLAY_DELETE_CUSTOM_MODE = 0x130021;
constexpr ULONG DALREQ_DISPLAY_VALIDATE_CUSTOM_MODE = 0x130022;
constexpr ULONG DALREQ_DISPLAY_GET_REFRESH_SWITCHING = 0x130023;
constexpr ULONG DALREQ_DISPLAY_SET_REFRESH_SWITCHING = 0x130024;

// ---- video family ----
constexpr ULONG DALREQ_VIDEO_GET_VERSION = 0x140000;
constexpr ULONG DALREQ_VIDEO_ACQUIRE = 0x140001;
constexpr ULONG DALREQ_VIDEO_RESERVE_BANDWIDTH = 0x140002;
constexpr ULONG DALREQ_VIDEO_RELEASE = 0x140003;
constexpr ULONG DALREQ_VIDEO_RELEASE_BANDWIDTH = 0x140004;
constexpr ULONG DALREQ_VIDEO_GET_DEVICE_ID = 0x140005;
constexpr ULONG DALREQ_VIDEO_GET_BIOS_INFO_TABLE = 0x140006;
constexpr ULONG DALREQ_VIDEO_GET_BIOS_DATA_TABLE = 0x140007;
constexpr ULONG DALREQ_VIDEO_ALLOCATE_OVERLAY = 0x140008;
constexpr ULONG DALREQ_VIDEO_RELEASE_OVERLAY = 0x140009;
constexpr ULONG DALREQ_VIDEO_SET_OPTIONS = 0x14000A;
constexpr ULONG DALREQ_VIDEO_GET_CRC = 0x140010;
constexpr ULONG DALREQ_VIDEO_GET_CONTROLLER_BANDWIDTH = 0x140011;
constexpr ULONG DALREQ_VIDEO_ACCESS_REGISTER = 0x140012;
constexpr ULONG DALREQ_VIDEO_VALIDATE_CONTROLLER_MODE = 0x140017;
constexpr ULONG DALREQ_VIDEO_SET_CONTROLLER_MODE = 0x140018;
constexpr ULONG DALREQ_VIDEO_RESTORE_CONTROLLER_MODE = 0x140019;
constexpr ULONG DALREQ_VIDEO_QUERY_CONTROLLER_CAPS = 0x14001A;
constexpr ULONG DALREQ_VIDEO_ALLOCATE_OVERLAY_EX = 0x14001B;
constexpr ULONG DALREQ_VIDEO_REPROGRAM_DISPLAY_FIFO = 0x14001C;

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
ULONG ulDALGetPendingOptionItem(DAL_INSTANCE* inst, PVOID Item1288);
// Writes a DAL_REGISTRY_ITEM (zeroed first, size word set); FALSE when the name or the data does not fit.
BOOL bDALFillRegistryItem(PVOID Item1288, PCSTR Name, const void* Data, ULONG Length);

}  // extern "C"


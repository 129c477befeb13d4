// Entry points of the display layer that the miniport's mode, power and switching requests call, and
// the requests its own wrappers send. The layer keeps its own typed declarations; the miniport passes
// the instance as the handle it holds.
#pragma once

#include "inc/dal.h"

extern "C" {

// Gamma (256 entries of four u16), the full-screen 3D ramp, palette entries (four bytes each).
void vDALSetViewGammaRamp(PVOID Instance, ULONG View, const USHORT* Ramp);
BOOL bDALIsGameGammaActive(PVOID Instance, ULONG View);
void vDALSetGameGamma(PVOID Instance, ULONG View, ULONG On);
void vDALSetViewPalette(PVOID Instance, ULONG View, PVOID Colours, ULONG First, ULONG Count);
// The operating system's TV-out parameters (356 bytes): 1 done.
ULONG ulDALHandleVideoParameters(PVOID Instance, ULONG View, PVOID Parameters);
// Power: the displays' state (1 on .. 4 off), one display's, the adapter's (1 full power, 2 off).
void vDALSetPowerState(PVOID Instance, ULONG State);
ULONG ulDALGetPowerState(PVOID Instance);
void vDALSetDisplayPowerState(PVOID Instance, ULONG Ignored, ULONG State, ULONG Display);
void vDALSetDisplayOutputPower(PVOID Instance, ULONG Unused, ULONG State, ULONG Display);
void vDALSetAdapterPowerState(PVOID Instance, ULONG State);

// Overlay, orientation (0-3), display limits of a mode and the view's activity mark.
ULONG ulDALAllocateOverlay(PVOID Instance, ULONG Controller, ULONG A, ULONG B, ULONG C);  // nonzero: allocated
void vDALReleaseOverlay(PVOID Instance, ULONG Controller);
BOOL bDALIsOverlayAllocated(PVOID Instance, ULONG Controller);
BOOL bDALGetViewDisplayLimits(PVOID Instance, ULONG View, const DAL_MODE* Mode, PULONG Width, PULONG Height);

// Requests the miniport's own wrappers send.
constexpr ULONG MP_DALREQ_GET_PENDING_REGISTRY_ITEM = 0x110005;
constexpr ULONG MP_DALREQ_GET_OBJECT_MAP_ENTRY = 0x110006;
constexpr ULONG MP_DALREQ_GET_ADAPTER_INFO = 0x110001;
constexpr ULONG MP_DALREQ_GET_SWITCH = 0x11000A;
constexpr ULONG MP_DALREQ_GET_POWER_STATES = 0x11000C;
constexpr ULONG MP_DALREQ_SET_POWER_STATE = 0x11000E;
constexpr ULONG MP_DALREQ_POST_MESSAGE = 0x110021;
constexpr ULONG MP_DALREQ_GET_CLOCK_BOOST = 0x110029;
constexpr ULONG MP_DALREQ_GET_CONFIG = 0x120002;
constexpr ULONG MP_DALREQ_SET_CONFIG = 0x120003;
constexpr ULONG MP_DALREQ_SET_DISPLAYS = 0x120008;
constexpr ULONG MP_DALREQ_GET_DETAILS = 0x120011;
constexpr ULONG MP_DALREQ_SET_MAPPING = 0x120013;

// The records of those requests, laid out as the layer reads and fills them. The header's index names
// the controller (or display) the request is about, its view the head's display index.

// The short replies: {8, value}.
struct MP_DAL_REPLY8 {
  ULONG ulSize;
  ULONG ulValue;
};
static_assert(sizeof(MP_DAL_REPLY8) == 8);

// Object-map entry (24 bytes; the header's index is the controller): the displays the controller would
// drive for the given display mask; reply {8, displays}.
struct MP_DAL_OBJECT_MAP_REQUEST {
  DAL_REQUEST Header;
  ULONG ulUnused16;
  ULONG ulDisplayMask;
};
static_assert(sizeof(MP_DAL_OBJECT_MAP_REQUEST) == 24 && offsetof(MP_DAL_OBJECT_MAP_REQUEST, ulDisplayMask) == 20);

// A controller's configuration (76 bytes): filled by the configuration query, applied by the set.
struct MP_DAL_CONTROLLER_CONFIG {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulWidth;
  ULONG ulHeight;
  LONG lX;
  LONG lY;
  LONG alSecondRect[4];   // left, top, right, bottom
  ULONG ulDisplayMask;
  ULONG ulRefreshRate;
  ULONG ulExpansion;      // nonzero asks for expansion
  LONG lOverlayBrightness;
  ULONG ulTextCursorBlink;
  ULONG ulSizeLimit;
  ULONG ulStatusFlags;    // filled by the query only
  ULONG ulRequestFlags;   // MP_DAL_CONFIG_*
  ULONG ulReserved;
};
constexpr ULONG MP_DAL_CONFIG_BYTES = sizeof(MP_DAL_CONTROLLER_CONFIG);
static_assert(MP_DAL_CONFIG_BYTES == 76 && offsetof(MP_DAL_CONTROLLER_CONFIG, ulDisplayMask) == 40 &&
              offsetof(MP_DAL_CONTROLLER_CONFIG, ulExpansion) == 48 &&
              offsetof(MP_DAL_CONTROLLER_CONFIG, ulRequestFlags) == 68);
// The mark of a changed configuration: apply it even where it matches the running one.
constexpr ULONG MP_DAL_CONFIG_CHANGED = 0x1;

// A display assignment record {12, controller, displays} and the reply's entry per record {24, controller,
// width, height, refresh, 0} after a size dword.
struct MP_DAL_DISPLAYS_RECORD {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulDisplayMask;
};
static_assert(sizeof(MP_DAL_DISPLAYS_RECORD) == 12);
struct MP_DAL_DISPLAYS_ENTRY {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulRefreshRate;
  ULONG ulZero;
};
static_assert(sizeof(MP_DAL_DISPLAYS_ENTRY) == 24);
constexpr ULONG MP_DAL_MAX_CONTROLLERS = 2;
struct MP_DAL_DISPLAYS_REPLY {
  ULONG ulSize;
  MP_DAL_DISPLAYS_ENTRY aEntries[MP_DAL_MAX_CONTROLLERS];
};
static_assert(sizeof(MP_DAL_DISPLAYS_REPLY) == 4 + 2 * 24);

// A controller's mapping (112 bytes) on the boards whose layer takes the mapping requests instead of the
// configuration requests (command-table boards). The second rectangle is {left, right, top, bottom} here.
struct MP_DAL_CONTROLLER_DETAILS {
  ULONG ulSize;
  ULONG ulController;
  ULONG ulMappingFlags;
  ULONG ulRequestFlags;  // MP_DAL_MAPPING_*
  LONG lX;
  LONG lY;
  LONG alSecondRect[4];
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulHDisplayEnd;
  ULONG ulVDisplayEnd;
  ULONG ulDisplayMask;
  ULONG ulRefreshRate;
  ULONG ulStatusFlags;
  ULONG aulReserved[11];
};
static_assert(sizeof(MP_DAL_CONTROLLER_DETAILS) == 112 && offsetof(MP_DAL_CONTROLLER_DETAILS, ulDisplayMask) == 56);
constexpr ULONG MP_DAL_MAPPING_KEEP_MODE = 0x1;  // the controller keeps its mode
constexpr ULONG MP_DAL_MAPPING_VIEW_MODE = 0x10;  // the controller takes the view's mode
// The mapping set: a record count, then the records.
struct MP_DAL_MAPPING_REQUEST {
  DAL_REQUEST Header;
  ULONG ulCount;
  MP_DAL_CONTROLLER_DETAILS aRecords[MP_DAL_MAX_CONTROLLERS];
};
static_assert(offsetof(MP_DAL_MAPPING_REQUEST, aRecords) == 20);

// One of the layer's switches (48 bytes): {32, 0, switch number, ..} after the header; 32-byte reply with
// the switch's flag byte at +8.
struct MP_DAL_SWITCH_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // 32
  ULONG ulZero;
  ULONG ulSwitch;
  ULONG aulReserved[5];
};
static_assert(sizeof(MP_DAL_SWITCH_REQUEST) == 48 && offsetof(MP_DAL_SWITCH_REQUEST, ulSwitch) == 24);
constexpr ULONG MP_DAL_SWITCH_REPLY_BYTES = 32;
constexpr ULONG MP_DAL_SWITCH_FLAGS = 8;  // the reply's flag byte

// A message for the display driver (32 bytes): its 16-byte payload {16, 0, displays, 0}.
struct MP_DAL_MESSAGE_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // 16
  ULONG ulZero;
  ULONG ulDisplayMask;
  ULONG ulZero28;
};
static_assert(sizeof(MP_DAL_MESSAGE_REQUEST) == 32 && offsetof(MP_DAL_MESSAGE_REQUEST, ulDisplayMask) == 24);

// The adapter's power state (48 bytes): {32, value 1, 0, value 2, ..} after the header; no reply.
struct MP_DAL_POWER_STATE_REQUEST {
  DAL_REQUEST Header;
  ULONG ulSize;  // 32
  ULONG ulValue1;
  ULONG ulZero;
  ULONG ulValue2;
  ULONG aulReserved[4];
};
static_assert(sizeof(MP_DAL_POWER_STATE_REQUEST) == 48 && offsetof(MP_DAL_POWER_STATE_REQUEST, ulValue2) == 28);

// A pending registry item (1,288 bytes): +4 value name (ANSI), +260 length, +264 data.
constexpr ULONG MP_DAL_REGISTRY_ITEM_BYTES = 1288;
constexpr ULONG MP_DAL_REGISTRY_ITEM_NAME = 4;
constexpr ULONG MP_DAL_REGISTRY_ITEM_LENGTH = 260;
constexpr ULONG MP_DAL_REGISTRY_ITEM_DATA = 264;

}  // extern "C"

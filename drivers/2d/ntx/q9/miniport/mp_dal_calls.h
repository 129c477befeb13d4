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
constexpr ULONG MP_DAL_CONFIG_BYTES = 76;  // a controller configuration: +40 display mask, +68 request flags
// The layer's record keeps +48 for the expansion value; the request to apply a configuration even
// when it matches the running one is bit 0 of the request flags.
constexpr ULONG MP_DAL_CONFIG_REQUEST_FLAGS = 68;
constexpr ULONG MP_DAL_CONFIG_CHANGED = 0x1;  // request flags: the configuration is to be applied
// +8 width, +12 height, +16/+20 position, +24..+39 second rectangle, +40 display mask, +44 refresh.
constexpr ULONG MP_DAL_CONFIG_WIDTH = 8;
constexpr ULONG MP_DAL_CONFIG_DISPLAY_MASK = 40;
// A pending registry item (1,288 bytes): +4 value name (ANSI), +260 length, +264 data.
constexpr ULONG MP_DAL_REGISTRY_ITEM_BYTES = 1288;
constexpr ULONG MP_DAL_REGISTRY_ITEM_NAME = 4;
constexpr ULONG MP_DAL_REGISTRY_ITEM_LENGTH = 260;
constexpr ULONG MP_DAL_REGISTRY_ITEM_DATA = 264;

}  // extern "C"

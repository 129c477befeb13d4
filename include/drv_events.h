// Display-event clients of the display driver: the records a kernel module hands the driver to hear of
// mode, controller, tiling, timer, theater, pass-through and power changes, and the records it is called
// with. Addresses are native pointers; every size check uses the record's named size constant.
#pragma once

#include "win/types.h"

constexpr ULONG DRVREQ_SIGNAL_CLIENTS = 0x40010C;
constexpr ULONG DRVREQ_REGISTER_CLIENT = 0x400405;
constexpr ULONG DRVREQ_UNREGISTER_CLIENT = 0x400406;

// Event bits.
constexpr ULONG DEVT_TIMING_GROUP = 0x100CF;  // data: one CONTROLLER_RECORD per controller
constexpr ULONG DEVT_RESERVED_200 = 0x200;    // never registered for
constexpr ULONG DEVT_RESERVED_400 = 0x400;
constexpr ULONG DEVT_TILING_ON = 0x800;
constexpr ULONG DEVT_TILING_OFF = 0x1000;
constexpr ULONG DEVT_KIND_2000 = 0x2000;         // data: 16 bytes (never sent)
constexpr ULONG DEVT_REQUEST_TIMER = 0x4000;     // data: DRV_TIMER_RECORD
constexpr ULONG DEVT_THEATER = 0x20000;          // data: the 32-byte theater-mode record
constexpr ULONG DEVT_POWER_STATE = 0x40000;      // data: the 532-byte power-state information
constexpr ULONG DEVT_PASS_THROUGH = 0x80000;     // data: the 64-byte display-configuration record
constexpr ULONG DEVT_BEFORE_RECONFIG = 0x284;
constexpr ULONG DEVT_AFTER_RECONFIG = 0x10488;

// Sizes of the data each kind's buffer must hold (a buffer's size is its first dword).
constexpr ULONG DEVT_TIMING_BYTES = 96;
constexpr ULONG DEVT_KIND_2000_BYTES = 16;
constexpr ULONG DEVT_TIMER_BYTES = 32;
constexpr ULONG DEVT_THEATER_BYTES = 32;
constexpr ULONG DEVT_PASS_THROUGH_BYTES = 64;
constexpr ULONG DEVT_POWER_STATE_BYTES = 532;

// Registration flags: bit 1 must be set.
constexpr ULONG DRV_CLIENT_FLAG_REQUIRED = 0x2;

struct DRV_EVENT_RECORD;
using PFN_DISPLAY_EVENT = void (*)(DRV_EVENT_RECORD* pEvent);

// Payload of DRVREQ_REGISTER_CLIENT and DRVREQ_UNREGISTER_CLIENT (the latter reads only the callback).
struct DRV_CLIENT_REGISTRATION {
  ULONG cjSize;  // at least DRV_CLIENT_REGISTRATION_SIZE
  ULONG flFlags;
  ULONG ulReserved8;
  PFN_DISPLAY_EVENT pfnCallback;  // also the key of the client's slot
  ULONG ulReserved16;
  PVOID pvBuffer;  // the buffer of the mask's kind (controller 1 timing for timing clients)
  ULONG flEventMask;
  PVOID pvBuffer2;  // controller 2 timing, optional
  PVOID pvContext;  // handed back in every event record
  ULONG aulReserved[7];
};
constexpr ULONG DRV_CLIENT_REGISTRATION_SIZE = sizeof(DRV_CLIENT_REGISTRATION);

// What a client's callback is called with: built per call.
struct DRV_EVENT_RECORD {
  ULONG cjSize;  // DRV_EVENT_RECORD_SIZE
  ULONG ulReserved4;
  ULONG flEvents;  // the bits delivered in this call
  ULONG ulReserved12;
  PVOID pvBuffer;   // the slot's buffer for this call, else null
  PVOID pvBuffer2;  // controller 2 timing, else null
  PVOID pvContext;
  ULONG aulReserved[(64 - 16 - 3 * sizeof(PVOID)) / sizeof(ULONG)];
};
constexpr ULONG DRV_EVENT_RECORD_SIZE = sizeof(DRV_EVENT_RECORD);
static_assert(DRV_EVENT_RECORD_SIZE == 64);

// One controller's timing and placement, as timing clients receive it.
struct CONTROLLER_RECORD {
  ULONG cjSize;  // 96
  ULONG ulTiming4;
  ULONG ulTiming8;
  ULONG ulConfig12;
  LONG xVisible;
  LONG yVisible;
  ULONG flDigitalDisplay;  // the controller's bit when it drives a display of kind 2 or 3
  ULONG ulReserved28;
  ULONG ulDisplayValue;
  ULONG ulReserved36;
  ULONG flController;
  ULONG flActiveControllers;
  ULONG ulControllerArg;  // 1 when both controllers are active, else the controller's bit
  ULONG ulDisplayStart;
  ULONG ulReserved56;
  ULONG ulConfig8;
  ULONG ulBitsPerPixel;
  ULONG cxMode;
  ULONG cyMode;
  ULONG cxPitch;
  ULONG flFlags;  // CONTROLLER_RECORD_*
  LONG xDesktop;
  LONG yDesktop;
  ULONG ulReserved92;
};
static_assert(sizeof(CONTROLLER_RECORD) == DEVT_TIMING_BYTES);
constexpr ULONG CONTROLLER_RECORD_ALWAYS = 0x40;
constexpr ULONG CONTROLLER_RECORD_CONFIG_BIT1 = 0x80;
constexpr ULONG CONTROLLER_RECORD_TIMING = 0x100;

// The request timer's data: size, remaining count, timer flags.
struct DRV_TIMER_RECORD {
  ULONG cjSize;  // DEVT_TIMER_BYTES
  ULONG cRemaining;
  ULONG flTimer;
  ULONG aulReserved[5];
};
static_assert(sizeof(DRV_TIMER_RECORD) == DEVT_TIMER_BYTES);

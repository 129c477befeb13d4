// The display driver's table of command-queue services for the outside kernel modules (3D/DirectDraw,
// kernel OpenGL, capture) and the memory manager. The caller allocates the table and sets its size; the
// driver fills the routines. Each routine takes the device (PDEV) and calls the memory-manager service
// of the same name with the device's memory-manager client in front of the caller's arguments.
//
// The record keeps its field order with native pointers; its size word holds DRV_SERVICE_TABLE_SIZE
// (our sizeof), which the driver checks.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

using PFN_DRVSVC_RECORD = ULONG (*)(PVOID pdev, PVOID pvRecord);
using PFN_DRVSVC_NONE = ULONG (*)(PVOID pdev);
using PFN_DRVSVC_CONTEXT = ULONG (*)(PVOID pdev, ULONG ulContext);
using PFN_DRVSVC_WAIT3 = ULONG (*)(PVOID pdev, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3);
using PFN_DRVSVC_WAIT4 = ULONG (*)(PVOID pdev, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3, ULONG ulValue4);
using PFN_DRVSVC_MEMORY_ESCAPE = ULONG (*)(PVOID pdev, ULONG ulIndex, ULONG cjIn, PVOID pvIn, ULONG cjOut,
                                           PVOID pvOut);
using PFN_DRVSVC_SECOND_RING = ULONG (*)(PVOID pdev, ULONG_PTR ulSubCommand, ULONG_PTR ulRequest);
using PFN_DRVSVC_CONTEXT_STAMP = ULONG (*)(PVOID pdev, PVOID pvRequest, PVOID pvAnswer);

struct DRV_SERVICE_TABLE {
  ULONG cjSize;   // caller: at least DRV_SERVICE_TABLE_SIZE
  ULONG ulLevel;  // in: bit 3 or 4 of its first byte asks for the extended context creation; out: 9 or 5
  PFN_DRVSVC_RECORD pfnAllocCommandBuffer;
  PFN_DRVSVC_RECORD pfnFreeCommandBuffer;
  PFN_DRVSVC_NONE pfnReserved72;
  PFN_DRVSVC_RECORD pfnQueryCaps;
  PFN_DRVSVC_RECORD pfnCreateContext;  // level 5: plain creation; level 9: extended
  PFN_DRVSVC_RECORD pfnAttachWindow;
  PFN_DRVSVC_RECORD pfnSubmitBuffer;
  PFN_DRVSVC_NONE pfnFlush;
  PFN_DRVSVC_WAIT3 pfnWaitTimeStamp;
  PFN_DRVSVC_CONTEXT pfnDestroyContext;
  PFN_DRVSVC_CONTEXT pfnDetachWindow;
  PFN_DRVSVC_WAIT4 pfnWaitAnyTimeStamp;
  PFN_DRVSVC_WAIT4 pfnWaitTimeStampEx;
  PFN_DRVSVC_RECORD pfnQueueControl;
  PFN_DRVSVC_MEMORY_ESCAPE pfnMemoryEscape;  // memory-manager escape by index (DRVSVC_ESCAPE_*)
  PFN_DRVSVC_RECORD pfnRefreshWriteBack;
  PFN_DRVSVC_SECOND_RING pfnSecondRingControl;
  PFN_DRVSVC_CONTEXT_STAMP pfnQueryContextStamp;
  ULONG_PTR ulCallerWord;  // left as the caller set it
};
constexpr ULONG DRV_SERVICE_TABLE_SIZE = sizeof(DRV_SERVICE_TABLE);
static_assert(offsetof(DRV_SERVICE_TABLE, pfnAllocCommandBuffer) == 8);

constexpr ULONG DRVSVC_LEVEL_ASK_EXTENDED = 0x18;  // bits 3-4 of the caller's level byte
constexpr ULONG DRVSVC_LEVEL_EXTENDED = 9;
constexpr ULONG DRVSVC_LEVEL_PLAIN = 5;

// ulFillServiceTable's refusals.
constexpr ULONG DRVSVC_NO_TABLE = 0x1000;
constexpr ULONG DRVSVC_TABLE_TOO_SMALL = 0x20000;
constexpr ULONG DRVSVC_BAD_VERSION = 0x40;
constexpr ULONG DRVSVC_INTERFACE_VERSION = 0x10000;  // any of 0x10000-0x1FFFF is accepted

// Indices of the memory-manager escapes reached through pfnMemoryEscape (0-20). The result is the
// escape's own, with the module's result coding undone.
constexpr ULONG DRVSVC_ESCAPE_STATISTICS = 10;
constexpr ULONG DRVSVC_ESCAPE_COUNT = 21;
constexpr ULONG DRVSVC_ESCAPE_BAD_INDEX = 2;  // the index lies outside 0-20: nothing is called

// (unused, table, interface version) -> 0 or a refusal above. The adapter record keeps this routine for
// the memory manager; the modules get it in their call records.
using PFN_FILL_SERVICE_TABLE = ULONG (*)(PVOID pvUnused, DRV_SERVICE_TABLE* pTable, ULONG ulVersion);

// The command-buffer request of pfnAllocCommandBuffer, pfnFreeCommandBuffer and pfnSubmitBuffer (the
// memory manager's own layout, native pointer included): a kernel context allocates a buffer (ulBytes
// in, rounded up; hNewBuffer, pvClientAddress and ulChipAddress out), writes its packets and submits
// hBuffer with ulBytes to run; the answer's stamp is the one pfnWaitTimeStamp then awaits.
struct DRVSVC_CMDBUF_REQUEST {
  ULONG ulSize;  // DRVSVC_CMDBUF_REQUEST_SIZE
  ULONG flFlags;
  ULONG hContext;
  ULONG hBuffer;
  ULONG hNewBuffer;
  ULONG ulBytes;
  ULONG ulStampLow;
  ULONG ulStampHigh;
  PVOID pvClientAddress;
  ULONG ulChipAddress;
  ULONG ulReserved;
  ULONG flConditions;
  ULONG aulReserved[2];
  ULONG ulClientCount;
  ULONG ulNextBytes;
};
constexpr ULONG DRVSVC_CMDBUF_REQUEST_SIZE = sizeof(DRVSVC_CMDBUF_REQUEST);
static_assert(offsetof(DRVSVC_CMDBUF_REQUEST, pvClientAddress) == 32);

// What pfnQueryCaps answers (the caller sets ulSize to DRVSVC_CAPS_SIZE).
struct DRVSVC_CAPS {
  ULONG ulSize;
  ULONG flCaps;
  ULONG ulHeapSize;
  ULONG ulPlaced;
  ULONG ulDeviceId;
  ULONG ulRevision;
  ULONG ulFrameBufferSize;  // bytes of video memory
  ULONG ulReserved28;
  ULONG flQueue;
  ULONG flOther;
  ULONG ulBoardCode;
  ULONG ulReserved44;
};
constexpr ULONG DRVSVC_CAPS_SIZE = sizeof(DRVSVC_CAPS);
static_assert(DRVSVC_CAPS_SIZE == 48);

// pfnWaitTimeStamp's arguments: (device, context handle, stamp low, stamp high). It answers
// DRVSVC_WAIT_AGAIN when the stamp has not retired and the memory manager does not wait for it (forced
// waits off): the caller comes back (after a flush the stamp has retired).
constexpr ULONG DRVSVC_WAIT_AGAIN = 0x10000;

}  // extern "C"

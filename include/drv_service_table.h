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

}  // extern "C"

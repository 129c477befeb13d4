// What the driver uses of the memory manager: the records it fills for the services, the shapes of the
// services, and the driver-wide binding block that holds them by id.
#pragma once

#include <cstddef>

#include "cmmqs_services.h"
#include "win/winddi.h"

extern "C" {

using CMM_HSURFACE = ULONG_PTR;
using CMM_HHEAP = ULONG_PTR;
struct QS_STATE;

// The head of the queue-server state the driver reads and sets bits in (queue handle).
struct QS_STATE_HEAD {
  ULONG* pulWriteCursor;
  PVOID pvRingBase;
  ULONG* pulRegisterBlock;
  ULONG ulReservedDwords;
  ULONG ulReserved16;
  ULONG flFlags;
  ULONG ulFreeDwords;
  ULONG ulRingSizeField;  // the packet limit
  ULONG ulAlignMask;
  ULONG ulWritePointer;
  ULONG ulRingDwords;
  ULONG* pulWriteBack;  // the write-back block: the current submission stamp at byte 0xA8
};
constexpr ULONG QS_RUNNING = 0x1;
constexpr ULONG QS_IDLE = 0x4;
constexpr ULONG QS_CURSOR_1 = 0x8;
constexpr ULONG QS_CURSOR_2 = 0x10;
constexpr ULONG QS_POINTER_DECLINED = 0x20;
constexpr ULONG QS_RING_SHARED = 0x80000;
constexpr ULONG QS_ESCAPE_SURFACES = 0x100000;
constexpr ULONG QS_WRITE_BACK_STAMP_BYTE = 0xA8;

// Service 24: the client of a PDEV.
struct CMM_OPEN_REQUEST {
  ULONG ulSize;
  HANDLE* pDevicePair;   // {hMiniport, ulMiniportValue}
  PVOID* ppvDeviceSlot;  // the adapter's memory-manager device slot
  CMM_CLIENT* pClient;   // out
  ULONG ulMode;          // 2 when capability dword 1 bit 25
  PVOID* ppvSecondSlot;
  ULONG ulGranule;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulDriverValue;
  ULONG ulEight;
  ULONG* pCaps;
};
constexpr ULONG CMM_OPEN_REQUEST_SIZE = sizeof(CMM_OPEN_REQUEST);

// Service 54.
struct QS_START {
  ULONG ulReserved;
  PVOID pvDevice;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulDriverValue;
};
struct QS_START_RESULT {
  ULONG ulReserved;
  QS_STATE* pState;
  ULONG flResult;  // bit 0: no engine idle needed before a PCI-GART flush
  ULONG ulReserved12;
};

// 32-byte memory-block record: the third word is the heap handle.
struct CMM_MEMORY_BLOCK {
  ULONG ulSize;
  ULONG ulReserved4;
  CMM_HHEAP hHeap;
  ULONG aulReserved[5];
};
constexpr ULONG CMM_MEMORY_BLOCK_SIZE = sizeof(CMM_MEMORY_BLOCK);
struct CMM_MEMORY_REQUEST {
  ULONG ulSize;  // 32
  ULONG ulUnits;
  ULONG ulReserved8;
  ULONG ulKind;  // 4
  ULONG aulReserved[4];
};
static_assert(sizeof(CMM_MEMORY_REQUEST) == 32);

// Tiling request (services 22 and 8).
struct CMM_TILING_REQUEST {
  ULONG ulSize;  // 48
  ULONG flFlags;
  CMM_HSURFACE hSurface;
  ULONG ulTileMode;
  ULONG aulParams[2];
  ULONG aulReserved[5];
};
constexpr ULONG CMM_TILING_REQUEST_SIZE = sizeof(CMM_TILING_REQUEST);

// Surface request (services 10, 18, 19).
struct CMM_SURFACE_REQUEST {
  ULONG ulSize;  // 48
  ULONG flFlags;  // 4 free now; 1 with the free parameters
  CMM_HHEAP hHeap;
  CMM_HSURFACE hSurface;
  ULONG aulFreeParams[2];
  ULONG aulReserved[6];
};
constexpr ULONG CMM_SURFACE_REQUEST_SIZE = sizeof(CMM_SURFACE_REQUEST);

// Allocation request (service 5).
struct CMM_ALLOC_REQUEST {
  ULONG ulSize;
  ULONG flRequest;  // kind, type and option bits
  CMM_HHEAP hHeap;
  ULONG ulReserved12;
  ULONG ulLayout;
  ULONG ulPixelFormat;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulAlignX;
  ULONG ulAlignY;
  ULONG ulAlignment;
  ULONG aulReserved[9];
};
constexpr ULONG CMM_ALLOC_REQUEST_SIZE = sizeof(CMM_ALLOC_REQUEST);

// Surface description (answer of services 5, 18, 19).
struct CMM_SURFACE_DESC {
  ULONG ulSize;  // 144
  ULONG ulKind;  // bits 0-3 the memory location
  CMM_HSURFACE hSurface;
  ULONG ulReserved12;
  PVOID pvCpu;
  ULONG ulTileMode;
  ULONG ulFormat;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG lPitch;
  ULONG ulRows;
  ULONG ulEngineOffset;
  ULONG ulDisplayOffset;
  ULONG aulReserved[23];
};
constexpr ULONG CMM_SURFACE_DESC_SIZE = sizeof(CMM_SURFACE_DESC);

// Service 34: the mode of a head, and what the memory manager answers.
struct CMM_MODE {
  CMM_CLIENT** phClient;
  PVOID pvPdev;
  CMM_CLIENT* hClient;
  HANDLE hMiniport;
  ULONG_PTR ulMiniportValue;
  HDEV hdev;
  ULONG ulChipFamily;
  ULONG ulSize;  // CMM_MODE_SIZE
  ULONG aulRequests[64];  // +32..+287 of the record, by word
  ULONG bDevicePrimary;   // +288
  ULONG ulReserved292;
  ULONG ulCaps296;
  ULONG ulFormat;
  ULONG ulCapabilities;
  ULONG ulCapabilitiesEx;
  ULONG ulVisualEnhancements;
  ULONG ulRole;
  ULONG ulOsVersion;
  ULONG flBus;
  ULONG ulEight328;
  ULONG flCpu2;
  ULONG ul336;
};
constexpr ULONG CMM_MODE_SIZE = sizeof(CMM_MODE);
// Word index into aulRequests of a 32-bit record offset (from +32).
constexpr unsigned CmmModeWord(unsigned offset) { return (offset - 32) / 4; }

struct CMM_MODE_RESULT {
  ULONG aul[136];  // by 32-bit record offset / 4
  ULONG ulSize;    // +544: 560
  ULONG aulTail[3];
  PVOID pvSharedBlock;  // result +40 as an address, when the block is mapped
  PVOID pvGlyphArea;    // result +104
};
constexpr ULONG CMM_MODE_RESULT_SIZE = sizeof(CMM_MODE_RESULT);
static_assert(offsetof(CMM_MODE_RESULT, ulSize) == 544);

// Service 35.
struct CMM_DISPLAY_SURFACE_RECORD {
  PVOID pvDevice;
  CMM_CLIENT* hClient;
  ULONG ulForty;
  ULONG ulDisplayMask;
  RECTL rclVisible;
  ULONG ulRotation;
  ULONG aulZero[3];
  ULONG flFlags;
};

// Service 44 list entry.
struct CMM_FIT_SURFACE {
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulTiled;
};
static_assert(sizeof(CMM_FIT_SURFACE) == 16);

// ---- the shapes of the services the driver calls ----
using PFN_CMM_ALLOC_SYSTEM_MEMORY = PVOID (*)(PVOID pvZero, PVOID pvDevice, PVOID pvZero2, ULONG ulZeroFlag,
                                              ULONG cjSize, ULONG ulTag);
using PFN_CMM_FREE_SYSTEM_MEMORY = void (*)(PVOID pvZero, PVOID pvDevice, PVOID pvBlock, ULONG ulTag);
using PFN_CMM_OPEN = ULONG (*)(CMM_OPEN_REQUEST* pRequest);
using PFN_CMM_CLOSE = ULONG (*)(PVOID pvDevice, CMM_CLIENT* hClient);
using PFN_CMM_SET_ENGINE_DEVICE = void (*)(PVOID pvDevice, CMM_CLIENT* hClient, HDEV hdev);
using PFN_QS_START_DEVICE = ULONG (*)(QS_START* pStart, QS_START_RESULT* pResult);
using PFN_QS_GET_STATUS_BLOCK = PVOID (*)(PVOID pvDevice);
using PFN_CMM_SET_DISPLAY_MODE = ULONG (*)(PVOID pvDevice, CMM_MODE* pMode, CMM_MODE_RESULT* pResult);
using PFN_CMM_DEVICE_CLIENT = ULONG (*)(PVOID pvDevice, CMM_CLIENT* hClient);
using PFN_CMM_CLIENT_ONLY = ULONG (*)(CMM_CLIENT* hClient);
using PFN_CMM_CLIENT_VALUE = ULONG (*)(CMM_CLIENT* hClient, ULONG ulValue);
using PFN_CMM_QUERY_STATISTICS = ULONG (*)(CMM_CLIENT* hClient, ULONG* pStats);
using PFN_CMM_ALLOC_MEMORY = ULONG (*)(CMM_CLIENT* hClient, CMM_MEMORY_REQUEST* pRequest, CMM_MEMORY_BLOCK* pBlock);
using PFN_CMM_FREE_MEMORY = ULONG (*)(CMM_CLIENT* hClient, CMM_MEMORY_BLOCK* pBlock);
using PFN_QS_RESTORE_ENGINE_STATE = ULONG (*)(PVOID pvDevice, ULONG ulValue);
using PFN_CMM_ALLOC_SURFACE = ULONG (*)(CMM_CLIENT* hClient, CMM_ALLOC_REQUEST* pRequest, CMM_SURFACE_DESC* pDesc);
using PFN_CMM_FREE_SURFACE = ULONG (*)(CMM_CLIENT* hClient, CMM_SURFACE_REQUEST* pRequest);
using PFN_CMM_LOCK_SURFACE = ULONG (*)(CMM_CLIENT* hClient, CMM_SURFACE_REQUEST* pRequest, CMM_SURFACE_DESC* pDesc);
using PFN_CMM_TILING = ULONG (*)(CMM_CLIENT* hClient, CMM_TILING_REQUEST* pRequest);
using PFN_CMM_TEST_SURFACE_REGISTERS = ULONG (*)(PVOID pvDevice);
using PFN_CMM_SET_DISPLAY_SURFACE = ULONG (*)(PVOID pvDevice, CMM_CLIENT* hClient, CMM_HSURFACE hSurface,
                                              ULONG_PTR ulValue);
using PFN_CMM_PROGRAM_DISPLAY_SURFACE = ULONG (*)(CMM_DISPLAY_SURFACE_RECORD* pRecord);
using PFN_CMM_CHECK_SURFACES_FIT = BOOL (*)(PVOID pvDevice, ULONG ulRole, const CMM_FIT_SURFACE* pList, ULONG c);
using PFN_CMM_RECORD_DISPLAY_SIZE = void (*)(PVOID pvDevice, ULONG cx, ULONG cy, ULONG ulBpp, ULONG ulRole);
using PFN_CMM_TRANSFER_CLIENT = void (*)(PVOID pvDevice, CMM_CLIENT* hFrom, CMM_CLIENT* hTo);
using PFN_QS_RESERVE_RING = void (*)(QS_STATE* hQueue, ULONG cDwords, ULONG** ppulCursor);
using PFN_QS_COMMIT_RING = void (*)(QS_STATE* hQueue, ULONG** ppulCursor);
using PFN_QS_DISCARD_RING = void (*)(QS_STATE* hQueue);
using PFN_QS_WAIT_ENGINE_IDLE = void (*)(HANDLE* pDevicePair, QS_STATE* hQueue);
using PFN_QS_WAIT_SCRATCH = ULONG (*)(CMM_CLIENT* hClient, ULONG ulSelector, ULONG ulValue);
using PFN_QS_CHECK_DRM_SUPPORT = ULONG (*)(PVOID pvDevice);

// ---- the driver-wide binding block ----
struct MM_BINDING {
  ULONG cRefs;
  HANDLE hImage;
  PFN_CMMQS_GET_PROC_ADDRESS pfnGetProcAddress;
  PVOID apfn[CMMQS_LAST_SERVICE_ID + 1];  // by service id
};
extern MM_BINDING g_mm;

BOOL bLoadMemoryManagerModule();
void vUnloadMemoryManagerModule();

}  // extern "C"

template <class F>
inline F MmService(ULONG id) {
  return reinterpret_cast<F>(g_mm.apfn[id]);
}

// Request and answer records that reach the module through the escape family 0x6xxxxx. The escape
// layer checks the sizes that the caller passes against these before any handler runs. Records that
// hold an address keep their field order with native pointers, and their size constant is our sizeof.
#pragma once

#include <cstddef>

#include "cmmqs_services.h"
#include "win/gditypes.h"
#include "win/types.h"

extern "C" {

// Services 20 and 23 (escapes 0x600400 and 0x600401) carry CMM_MEMORY_REQUEST and CMM_MEMORY_ANSWER
// of the shared service header.

// Service 7; escape 0x60040A.
constexpr ULONG CMM_DIAG_HEAP_DUMP = 0;
constexpr ULONG CMM_DIAG_LIST_DUMP = 3;
constexpr ULONG CMM_DIAG_VERSION_DUMP = 4;
constexpr ULONG CMM_DIAG_COUNTER_SNAPSHOT = 15;
constexpr ULONG CMM_DIAG_COUNTER_RESET = 16;
// The request keeps its 44 bytes with the values at +28 and +36: the buffer's address is held in two
// words, its low half at +24 (the whole address on a 32-bit build) and its high half in the word at +32,
// which the record leaves free. Read and write it through CMM_DiagBuffer and CMM_SetDiagBuffer.
struct CMM_DIAG_REQUEST {
  ULONG ulSize;
  ULONG ulCommand;
  ULONG aulUnused[4];
  ULONG ulBufferLow;   // commands 0, 3, 4 and 15 write into the buffer
  ULONG ulValueA;      // command 3: the pool listed
  ULONG ulBufferHigh;
  ULONG ulValueB;      // command 4: the caller's value in the version
  ULONG ulUnused40;
};
constexpr ULONG CMM_DIAG_REQUEST_SIZE = sizeof(CMM_DIAG_REQUEST);
static_assert(CMM_DIAG_REQUEST_SIZE == 44 && offsetof(CMM_DIAG_REQUEST, ulBufferLow) == 24 &&
              offsetof(CMM_DIAG_REQUEST, ulValueA) == 28 && offsetof(CMM_DIAG_REQUEST, ulValueB) == 36);
inline PVOID CMM_DiagBuffer(const CMM_DIAG_REQUEST* pRequest) {
  return reinterpret_cast<PVOID>(static_cast<ULONG_PTR>((static_cast<ULONGLONG>(pRequest->ulBufferHigh) << 32) |
                                                        pRequest->ulBufferLow));
}
inline void CMM_SetDiagBuffer(CMM_DIAG_REQUEST* pRequest, PVOID pvBuffer) {
  const auto a = static_cast<ULONGLONG>(reinterpret_cast<ULONG_PTR>(pvBuffer));
  pRequest->ulBufferLow = static_cast<ULONG>(a);
  pRequest->ulBufferHigh = static_cast<ULONG>(a >> 32);
}
// What command 15 writes: its header, the miniport's counter block, then the queue server's counter area.
constexpr ULONG CMM_DIAG_SNAPSHOT_BYTES = 136;
struct CMM_DIAG_ANSWER {
  ULONG ulSize;
  ULONG ulUnused4;
  ULONG ulValue8;  // command 10
  ULONG ulUnused12;
  ULONG ulValue16;  // command 11
  ULONG aulUnused[5];
};
constexpr ULONG CMM_DIAG_ANSWER_SIZE = sizeof(CMM_DIAG_ANSWER);
static_assert(CMM_DIAG_ANSWER_SIZE == 40);

// Services 6 and 21; escapes 0x60040F and 0x600410.
constexpr ULONG CMM_SLOT_MAX_COUNT = 64;
struct CMM_SLOT_REQUEST {
  ULONG ulSize;
  ULONG ulTarget;  // CMM_HCLIENT of the target
  ULONG ulKind;    // 1: the 16-slot allocator, 2: the 64-slot allocator
  ULONG ulCount;   // at most 64; 0 and 1 mean 1
  PULONG pulSlots;  // count slot numbers
  ULONG aulUnused[2];
};
constexpr ULONG CMM_SLOT_REQUEST_SIZE = sizeof(CMM_SLOT_REQUEST);
static_assert(offsetof(CMM_SLOT_REQUEST, ulCount) == 12 && offsetof(CMM_SLOT_REQUEST, pulSlots) == 16);

// Service 71; escape 0x60030E.
constexpr ULONG QS_QUEUE_CONTROL_READ_LOG = 0x5000000;  // exact flags: read the recovery log into +16
struct QS_QUEUE_CONTROL_REQUEST {
  ULONG ulSize;
  ULONG flFlags;
  ULONG ulContext;
  ULONG ulLogLength;
  PVOID pvLogBuffer;
  ULONG ulWindowId;
  ULONG ulState;
};
constexpr ULONG QS_QUEUE_CONTROL_REQUEST_SIZE = sizeof(QS_QUEUE_CONTROL_REQUEST);
static_assert(offsetof(QS_QUEUE_CONTROL_REQUEST, pvLogBuffer) == 16);

// Service 86; escape 0x600310. The handler reads the request to +36 and writes a 64-byte answer.
struct QS_CONTEXT_STAMP_REQUEST {
  ULONG ulSize;
  ULONG ulHandle;
  ULONG ulSetupSelector;
  ULONG ulAnswerRoom;
  ULONG ulAnswerSelector;
  ULONG flNoInterrupt;
  ULONG ulFirstPollCount;
  ULONG ulWaitCount;
  ULONG ulSecondPollCount;
  ULONG ulSourceParameter;
};
constexpr ULONG QS_CONTEXT_STAMP_REQUEST_SIZE = sizeof(QS_CONTEXT_STAMP_REQUEST);
static_assert(QS_CONTEXT_STAMP_REQUEST_SIZE == 40);
struct QS_CONTEXT_STAMP_ANSWER {
  ULONG ulSize;
  ULONG aulWords[15];
};
constexpr ULONG QS_CONTEXT_STAMP_ANSWER_SIZE = sizeof(QS_CONTEXT_STAMP_ANSWER);
static_assert(QS_CONTEXT_STAMP_ANSWER_SIZE == 64);

// Records whose layouts their own services define; until those arrive, the sizes the interface gives.
// The command-buffer record carries a client address, pointer-sized: 64 bytes become 72.
constexpr ULONG QS_CMDBUF_REQUEST_SIZE = sizeof(PVOID) == 8 ? 72 : 64;
constexpr ULONG QS_CAPS_SIZE = 48;
constexpr ULONG QS_CREATE_CONTEXT_SIZE = 4;
constexpr ULONG QS_ATTACH_WINDOW_SIZE = 32;
constexpr ULONG QS_WAIT_STAMP_SIZE = 12;
constexpr ULONG QS_WAIT_STAMP_EX_SIZE = 16;
constexpr ULONG QS_HANDLE_SIZE = 4;
// Escape 0x6003F0: the addresses it answers are the caller's process's, pointer-sized.
struct QS_DRM_BUFFER_RECORD {
  PVOID pvOwnerWord;
  PVOID pvOwnerValue;
  PVOID pvBuffer;
  ULONG hBuffer;
  ULONG ulSize;
  ULONG ulChipAddress;
  ULONG ulUnused;
};
struct QS_DRM_OPEN_REQUEST {
  ULONG ulSize;
  ULONG hContext;
  HANDLE hEvent;
  PVOID pvControl;    // the write-back block's control area (+0x40)
  PVOID pvWriteBack;
  PVOID pvRegisters;
  PVOID pvRing;
  ULONG ulOwnerId;
  ULONG ulBuffers;
  QS_DRM_BUFFER_RECORD aBuffers[64];
};
constexpr ULONG QS_DRM_OPEN_SIZE = sizeof(PVOID) == 8 ? ULONG(sizeof(QS_DRM_OPEN_REQUEST)) : 2096;
static_assert(sizeof(QS_DRM_OPEN_REQUEST) <= QS_DRM_OPEN_SIZE);
// Escape 0x6003F2: the window's visible rectangles and subtractive groups (at most 50 each; a count of
// QS_DRM_NO_LIST without a window), and the engine for the context's owner.
constexpr ULONG QS_DRM_LOCK_RECTS = 50;
constexpr ULONG QS_DRM_NO_LIST = 0xFFFFFFFF;
struct QS_DRM_LOCK_REQUEST {
  ULONG ulSize;
  ULONG hContext;
  ULONG flFlags;
  ULONG ulRingDwords;  // answers
  ULONG ulAlignMask;
  ULONG ulVisibleCount;
  RECTL arclVisible[QS_DRM_LOCK_RECTS];
  ULONG aulUnused1[3];
  ULONG ulGroupCount;
  RECTL arclGroups[QS_DRM_LOCK_RECTS];
  ULONG aulUnused2[3];
  ULONG ulClientCount;  // the display driver's client count
  ULONG aulUnused3[2];
};
constexpr ULONG QS_DRM_LOCK_SIZE = 1664;
static_assert(sizeof(QS_DRM_LOCK_REQUEST) == QS_DRM_LOCK_SIZE);
static_assert(offsetof(QS_DRM_LOCK_REQUEST, arclVisible) == 24 && offsetof(QS_DRM_LOCK_REQUEST, ulGroupCount) == 836 &&
              offsetof(QS_DRM_LOCK_REQUEST, arclGroups) == 840 && offsetof(QS_DRM_LOCK_REQUEST, ulClientCount) == 1652);
// Escape 0x6003F4, in two forms: the short one ends before the third list's count. The rectangles of the
// lists follow the form, one list after the other.
struct QS_DRM_CLIP_REQUEST {
  ULONG ulSize;
  ULONG hContext;
  ULONG flFlags;
  ULONG ulRoom;  // rectangles the caller has room for after the form
  ULONG ulRingDwords;  // answers
  ULONG ulAlignMask;
  ULONG ulClientCount;
  ULONG aulListCount[3];  // visible rectangles, subtractive groups, ownership (long form)
  ULONG aulUnused[2];
};
constexpr ULONG QS_DRM_CLIP_SIZE = offsetof(QS_DRM_CLIP_REQUEST, aulListCount) + 2 * sizeof(ULONG);
constexpr ULONG QS_DRM_CLIP_LONG_SIZE = sizeof(QS_DRM_CLIP_REQUEST);
static_assert(QS_DRM_CLIP_SIZE == 36 && QS_DRM_CLIP_LONG_SIZE == 48);
constexpr ULONG QS_DRM_CLIP_ROOM_OFFSET = offsetof(QS_DRM_CLIP_REQUEST, ulRoom);
constexpr ULONG QS_DRM_CLIP_RECT_SIZE = sizeof(RECTL);
// Service 11 (escape 0x600409): the pools, the engine's buffers and the surface manager's counts. A
// pool's size, available bytes (reclaimable surfaces counted as free) and card offset; addresses are the
// low words of the kernel addresses; words not named are 0.
struct CMM_POOL_FIGURES {
  ULONG ulSize;
  ULONG ulAvailable;
  ULONG ulOffset;
};
struct CMM_MEMORY_STATS {
  ULONG ulSize;  // bytes written
  ULONG flBufferLocations;
  CMM_POOL_FIGURES FrameBuffer;
  CMM_POOL_FIGURES Agp;      // none when a GART USWC pool exists
  CMM_POOL_FIGURES PciGart;  // none when a GART Cacheable pool exists
  CMM_POOL_FIGURES NonPageable;  // no offset
  ULONG ulFrameBufferKernel;
  ULONG ulUnused60;
  ULONG aulFrameBufferBus[2];  // low, high
  ULONG ulAgpKernel;
  ULONG ulUnused76;
  ULONG aulAgpBus[2];
  ULONG ulPciGartKernel;
  ULONG ulUnused92;
  ULONG aulPciGartBus[2];
  ULONG ulNonPageableKernel;
  ULONG aulUnused108[3];
  ULONG ulSurfaceRegisters;
  ULONG ulRingSize;
  ULONG ulRingOffset;
  ULONG ulHeapSize;
  ULONG ulHeapOffset;
  ULONG ulFixedSlotsInside;  // inside the visible frame buffer
  ULONG aulUnused144[2];
  ULONG ulFrameBufferSetAside;
  ULONG ulAgpInUseAtLayout;
  ULONG ulPciGartInUseAtLayout;
  ULONG ulAgpCommitted;  // none when a GART USWC pool exists
  ULONG ulPageableSize;
  ULONG ulPageableAvailable;
  ULONG ulPageableKernel;
  ULONG ulLayoutWord;
  USHORT usTag;  // 252
  USHORT usLazySurfaces;
  CMM_POOL_FIGURES InvisibleFrameBuffer;
  // The first aperture: AGP when reported above, else GART USWC; the second: PCI GART when reported above,
  // else GART Cacheable.
  ULONG ulAperture1Size;
  ULONG ulAperture1Available;
  ULONG aulUnused208[2];
  ULONG ulAperture1InUseAtLayout;
  ULONG ulAperture1Offset;
  ULONG ulAperture1Kernel;
  ULONG ulAperture2Size;
  ULONG ulAperture2Available;
  ULONG ulAperture2InUseAtLayout;
  ULONG aulUnused240[2];
  ULONG ulAperture2Offset;
  ULONG ulAperture2Kernel;
  ULONG ulFreeSlots64;
  ULONG ulCacheableSize;  // only when no PCI GART pool is reported
  ULONG ulCacheableAvailable;
  ULONG ulUnused268;
  ULONG ulCacheableOffset;
  ULONG ulCacheableKernel;
  ULONG ulFixedSlotsBeyond;  // beyond the visible frame buffer
  ULONG ulUnused284;
};
static_assert(sizeof(CMM_MEMORY_STATS) == 288);
static_assert(offsetof(CMM_MEMORY_STATS, ulFrameBufferKernel) == 56 && offsetof(CMM_MEMORY_STATS, aulPciGartBus) == 96 &&
              offsetof(CMM_MEMORY_STATS, ulSurfaceRegisters) == 120 && offsetof(CMM_MEMORY_STATS, ulAgpCommitted) == 164 &&
              offsetof(CMM_MEMORY_STATS, usTag) == 184 && offsetof(CMM_MEMORY_STATS, ulAperture1InUseAtLayout) == 216 &&
              offsetof(CMM_MEMORY_STATS, ulAperture2Offset) == 248 && offsetof(CMM_MEMORY_STATS, ulCacheableOffset) == 272);
constexpr ULONG CMM_MEMORY_STATS_MIN_SIZE = 256;
constexpr ULONG CMM_MAP_REQUEST_SIZE = 32;
constexpr ULONG CMM_MAP_ANSWER_SIZE = 32;
constexpr ULONG CMM_POOL_USAGE_REQUEST_SIZE = 16;
// Escape 0x60040E: a pool's size and available bytes for each pool the request's flags pick.
struct CMM_POOL_USAGE_PAIR {
  ULONG ulSize;
  ULONG ulAvailable;
};
struct CMM_POOL_USAGE {
  ULONG ulSize;  // bytes written
  CMM_POOL_USAGE_PAIR FrameBuffer;
  CMM_POOL_USAGE_PAIR InvisibleFrameBuffer;
  CMM_POOL_USAGE_PAIR Agp;
  CMM_POOL_USAGE_PAIR NonPageable;
  CMM_POOL_USAGE_PAIR PciGart;
  CMM_POOL_USAGE_PAIR UswcOrAgp;  // AGP without a GART USWC pool
  CMM_POOL_USAGE_PAIR Pageable;
  ULONG aulUnused60[3];
  CMM_POOL_USAGE_PAIR CacheableOrPciGart;  // PCI GART without a GART Cacheable pool
  CMM_POOL_USAGE_PAIR GartCacheable;
  ULONG aulUnused88[2];
};
static_assert(sizeof(CMM_POOL_USAGE) == 96 && offsetof(CMM_POOL_USAGE, CacheableOrPciGart) == 72);
constexpr ULONG CMM_POOL_USAGE_MIN_SIZE = 60;
constexpr ULONG CMM_BUFFER_REQUEST_SIZE = 24;
constexpr ULONG CMM_BUFFER_REQUEST_LONG_SIZE = 40;
constexpr ULONG CMM_MAP_SURFACE_REQUEST_SIZE = 16;
constexpr ULONG CMM_MAP_SURFACE_ANSWER_SIZE = 16;

// Escapes 0x60040B and 0x60040C: user memory locked for the engine, and its mapping records.
struct CMM_MAP_REQUEST {
  ULONG ulSize;
  ULONG flFlags;
  ULONG hClient;
  ULONG_PTR ulUser;  // the buffer's user address (0x60040C with flag bit 2: the mapping's identifier)
  ULONG ulValue16;   // 0x60040B: the identifier of a mapping to lock again (0: new); 0x60040C: a stored value
  ULONG ulValue20;   // 0x60040B: the size in bytes; 0x60040C: a stored value
};
static_assert(sizeof(CMM_MAP_REQUEST) <= CMM_MAP_REQUEST_SIZE && offsetof(CMM_MAP_REQUEST, hClient) == 8);
struct CMM_MAP_ANSWER {
  ULONG ulSize;
  ULONG ulForm;     // the miniport's answer: how the pages were entered
  ULONG ulId;       // of the mapping record
  ULONG ulAddress;  // the miniport's answer: where the engine sees the buffer
  ULONG ulMapped;   // bytes locked
  ULONG aulUnwritten[3];
};
static_assert(sizeof(CMM_MAP_ANSWER) == CMM_MAP_ANSWER_SIZE);

// Escapes 0x600412 and 0x600413: a surface mapped into (or unmapped from) the process of a client.
struct CMM_MAP_SURFACE_REQUEST {
  ULONG ulSize;
  ULONG hClient;
  ULONG hSurface;
  ULONG flFlags;  // bit 0: map (0x600412)
};
static_assert(sizeof(CMM_MAP_SURFACE_REQUEST) == CMM_MAP_SURFACE_REQUEST_SIZE);
struct CMM_MAP_SURFACE_ANSWER {
  ULONG ulSize;
  ULONG ulZero;
  PVOID pvUser;  // null: none
};
static_assert(offsetof(CMM_MAP_SURFACE_ANSWER, pvUser) == 8 && sizeof(CMM_MAP_SURFACE_ANSWER) <= CMM_MAP_SURFACE_ANSWER_SIZE);

}  // extern "C"

// The write-back refresh (service 74): a queue context and the values to refresh; answered with the
// values the chip writes back by itself and the write-back block's address for the caller (pointer-sized,
// so the 16-byte record grows on 64-bit builds).
struct QS_WRITEBACK_REQUEST {
  ULONG hContext;
  ULONG flSelect;
  ULONG flWrittenBack;
  PVOID pvWriteBack;
};
constexpr ULONG QS_WRITEBACK_REQUEST_SIZE = sizeof(QS_WRITEBACK_REQUEST);
static_assert(offsetof(QS_WRITEBACK_REQUEST, flWrittenBack) == 8 && QS_WRITEBACK_REQUEST_SIZE >= 16);
constexpr ULONG QS_WB_SELECT_STAMP_A = 0x3, QS_WB_SELECT_STAMP_B = 0xC, QS_WB_SELECT_BLIT_THROTTLE = 0x10,
                QS_WB_SELECT_PIXEL_CACHE = 0x20, QS_WB_SELECT_3D_SCRATCH0 = 0x40, QS_WB_SELECT_3D_SCRATCH1 = 0x80;
constexpr ULONG QS_ERR_NO_WRITE_BACK_VIEW = 8192;

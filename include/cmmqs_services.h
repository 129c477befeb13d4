// The memory manager's service interface (Halvicor, and the same build as Pelmorra): the image's two
// entry names, the numbered services that CMMQS_GetProcAddress hands out, the records the display
// driver fills for binding, and the escape family 0x6xxxxx with its result codes.
#pragma once

#include <atomic>
#include <cstddef>

#include "mp_records.h"
#include "win/types.h"
#include "win/winddi.h"

extern "C" {

// ---- entry points of the image ----
using PFN_CMMQS_GET_PROC_ADDRESS = PVOID (*)(ULONG ulServiceId);
using PFN_CMMQS_DLL_MAIN = BOOL (*)(PVOID pvModule, ULONG ulReason, PVOID pvReserved);
constexpr ULONG CMMQS_FIRST_SERVICE_ID = 1;
constexpr ULONG CMMQS_LAST_SERVICE_ID = 100;

// ---- service ids ----
constexpr ULONG CMMQS_ID_INITIALIZE = 1;
constexpr ULONG CMMQS_ID_TERMINATE = 2;
constexpr ULONG CMMQS_ID_CHECK_VERSION = 3;
constexpr ULONG CMMQS_ID_CMM_DESCRIBE_SURFACE = 4;
constexpr ULONG CMMQS_ID_CMM_ALLOC_SURFACE = 5;
constexpr ULONG CMMQS_ID_CMM_ALLOC_HW_SLOTS = 6;
constexpr ULONG CMMQS_ID_CMM_DIAGNOSTICS = 7;
constexpr ULONG CMMQS_ID_CMM_RELEASE_SURFACE_REGISTERS = 8;
constexpr ULONG CMMQS_ID_CMM_RELEASE_SURFACE_BLOCKS = 9;
constexpr ULONG CMMQS_ID_CMM_FREE_SURFACE = 10;
constexpr ULONG CMMQS_ID_CMM_QUERY_STATISTICS = 11;
constexpr ULONG CMMQS_ID_CMM_QUERY_POOL_USAGE = 12;
constexpr ULONG CMMQS_ID_RESERVED_13 = 13;
constexpr ULONG CMMQS_ID_RESERVED_14 = 14;
constexpr ULONG CMMQS_ID_QS_RESTORE_ENGINE_STATE = 15;
constexpr ULONG CMMQS_ID_QS_RECONFIGURE_BUFFERS = 16;
constexpr ULONG CMMQS_ID_REGISTER_DRIVER_ROUTINES = 17;
constexpr ULONG CMMQS_ID_CMM_LOCK_SURFACE = 18;
constexpr ULONG CMMQS_ID_CMM_RESTORE_SURFACE = 19;
constexpr ULONG CMMQS_ID_CMM_ALLOC_MEMORY = 20;
constexpr ULONG CMMQS_ID_CMM_FREE_HW_SLOTS = 21;
constexpr ULONG CMMQS_ID_CMM_SET_SURFACE_TILING = 22;
constexpr ULONG CMMQS_ID_CMM_FREE_MEMORY = 23;
constexpr ULONG CMMQS_ID_CMM_OPEN = 24;
constexpr ULONG CMMQS_ID_CMM_ALLOC_SYSTEM_MEMORY = 25;
constexpr ULONG CMMQS_ID_CMM_SET_ENGINE_DEVICE = 26;
constexpr ULONG CMMQS_ID_QS_SETUP_WINDOW = 27;
constexpr ULONG CMMQS_ID_CMM_DESTROY_CLIENT = 28;
constexpr ULONG CMMQS_ID_CMM_DETACH_HEAD_CLIENT = 29;
constexpr ULONG CMMQS_ID_CMM_SET_HEAD_CLIENT = 30;
constexpr ULONG CMMQS_ID_CMM_CLOSE = 31;
constexpr ULONG CMMQS_ID_CMM_EVICT_HEAD_SURFACES = 32;
constexpr ULONG CMMQS_ID_CMM_FREE_SYSTEM_MEMORY = 33;
constexpr ULONG CMMQS_ID_CMM_SET_DISPLAY_MODE = 34;
constexpr ULONG CMMQS_ID_CMM_PROGRAM_DISPLAY_SURFACE = 35;
constexpr ULONG CMMQS_ID_CMM_TRANSFER_CLIENT = 36;
constexpr ULONG CMMQS_ID_CMM_FREE_PRESERVE_LIST = 37;
constexpr ULONG CMMQS_ID_CMM_BUILD_PRESERVE_LIST = 38;
constexpr ULONG CMMQS_ID_CMM_SET_DISPLAY_SURFACE = 39;
constexpr ULONG CMMQS_ID_CMM_SET_PENDING_DISPLAY_SURFACE = 40;
constexpr ULONG CMMQS_ID_CMM_SET_DISPLAY_PARAMETERS = 41;
constexpr ULONG CMMQS_ID_CMM_MAP_VIDEO_MEMORY = 42;
constexpr ULONG CMMQS_ID_CMM_UNMAP_VIDEO_MEMORY = 43;
constexpr ULONG CMMQS_ID_CMM_CHECK_SURFACES_FIT = 44;
constexpr ULONG CMMQS_ID_CMM_TEST_SURFACE_REGISTERS = 45;
constexpr ULONG CMMQS_ID_QS_QUIESCE_ENGINE = 46;
constexpr ULONG CMMQS_ID_QS_ACQUIRE_ENGINE = 47;
constexpr ULONG CMMQS_ID_RESERVED_48 = 48;
constexpr ULONG CMMQS_ID_RESERVED_49 = 49;
constexpr ULONG CMMQS_ID_RESERVED_50 = 50;
constexpr ULONG CMMQS_ID_RESERVED_51 = 51;
constexpr ULONG CMMQS_ID_QS_ENABLE_TS_INTERRUPT = 52;
constexpr ULONG CMMQS_ID_QS_GET_STATUS_BLOCK = 53;
constexpr ULONG CMMQS_ID_QS_START_DEVICE = 54;
constexpr ULONG CMMQS_ID_QS_INVALIDATE_CONTEXTS = 55;
constexpr ULONG CMMQS_ID_QS_RESERVE_RING = 56;
constexpr ULONG CMMQS_ID_QS_RESERVE_RING_RESTORE = 57;
constexpr ULONG CMMQS_ID_QS_WAIT_ENGINE_IDLE = 58;
constexpr ULONG CMMQS_ID_QS_DISCARD_RING_RESERVATION = 59;
constexpr ULONG CMMQS_ID_QS_COMMIT_RING = 60;
constexpr ULONG CMMQS_ID_QS_UPDATE_CONTEXT_SWITCH = 61;
constexpr ULONG CMMQS_ID_QS_CHECK_DRM_SUPPORT = 62;
constexpr ULONG CMMQS_ID_QS_CLIENT_STATE_CONTROL = 63;
constexpr ULONG CMMQS_ID_QS_WAIT_BITS_SET = 64;
constexpr ULONG CMMQS_ID_QS_WAIT_BITS_CLEAR = 65;
constexpr ULONG CMMQS_ID_QS_WAIT_DISPLAY_STATUS = 66;
constexpr ULONG CMMQS_ID_QS_WAIT_SCRATCH = 67;
constexpr ULONG CMMQS_ID_ESCAPE = 68;
constexpr ULONG CMMQS_ID_RESERVED_69 = 69;
constexpr ULONG CMMQS_ID_QS_ALLOC_COMMAND_BUFFER = 70;
constexpr ULONG CMMQS_ID_QS_QUEUE_CONTROL = 71;
constexpr ULONG CMMQS_ID_RESERVED_72 = 72;
constexpr ULONG CMMQS_ID_QS_FREE_COMMAND_BUFFER = 73;
constexpr ULONG CMMQS_ID_QS_REFRESH_WRITE_BACK = 74;
constexpr ULONG CMMQS_ID_QS_SECOND_RING_CONTROL = 75;
constexpr ULONG CMMQS_ID_QS_QUERY_CAPS = 76;
constexpr ULONG CMMQS_ID_QS_CREATE_CONTEXT = 77;
constexpr ULONG CMMQS_ID_QS_ATTACH_WINDOW = 78;
constexpr ULONG CMMQS_ID_QS_SUBMIT_BUFFER = 79;
constexpr ULONG CMMQS_ID_QS_FLUSH = 80;
constexpr ULONG CMMQS_ID_QS_WAIT_TIME_STAMP = 81;
constexpr ULONG CMMQS_ID_QS_WAIT_TIME_STAMP_EX = 82;
constexpr ULONG CMMQS_ID_QS_WAIT_ANY_TIME_STAMP = 83;
constexpr ULONG CMMQS_ID_QS_DESTROY_CONTEXT = 84;
constexpr ULONG CMMQS_ID_QS_DETACH_WINDOW = 85;
constexpr ULONG CMMQS_ID_QS_QUERY_CONTEXT_STAMP = 86;
constexpr ULONG CMMQS_ID_RESERVED_87 = 87;
constexpr ULONG CMMQS_ID_RESERVED_88 = 88;
constexpr ULONG CMMQS_ID_RESERVED_89 = 89;
constexpr ULONG CMMQS_ID_RESERVED_90 = 90;
constexpr ULONG CMMQS_ID_COPY_MEMORY_ROUTINE = 91;
constexpr ULONG CMMQS_ID_CMM_RECORD_DISPLAY_SIZE = 92;
constexpr ULONG CMMQS_ID_CMM_CREATE_EXTERNAL_SURFACE = 93;
constexpr ULONG CMMQS_ID_CMM_DESTROY_EXTERNAL_SURFACE = 94;
constexpr ULONG CMMQS_ID_CMM_SYNC_EXTERNAL_SURFACE = 95;
constexpr ULONG CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE = 96;
constexpr ULONG CMMQS_ID_CMM_FIND_EXTERNAL_SURFACE_2 = 97;
constexpr ULONG CMMQS_ID_RESERVED_98 = 98;
constexpr ULONG CMMQS_ID_CMM_DESCRIBE_EXTERNAL_SURFACE = 99;
constexpr ULONG CMMQS_ID_QS_RESET_CONTEXT_STATE = 100;

// ---- binding records ----
// Service 3: the interface version the driver was built for.
constexpr ULONG CMMQS_INTERFACE_MAJOR = 2;
constexpr ULONG CMMQS_INTERFACE_BUILD = 252;
constexpr ULONG CMMQS_VERSION_FLAG_ACCEPT = 0x2;  // echoed as the answer of service 3
struct CMMQS_VERSION {
  ULONG ulSize;   // at least 16
  ULONG ulMajor;  // CMMQS_INTERFACE_MAJOR
  ULONG ulBuild;  // not checked
  ULONG flFlags;
};
static_assert(sizeof(CMMQS_VERSION) == 16);

// Service 17: the two routines through which the module calls back into the display driver.
using PFN_CMMQS_QUERY_CLIENT_COUNT = ULONG (*)(PVOID pvDriverContext);
using PFN_CMMQS_ESCAPE_DISPATCH = ULONG (*)(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut,
                                            PVOID pvOut);
struct CMMQS_DRIVER_ROUTINES {
  PFN_CMMQS_QUERY_CLIENT_COUNT QueryClientCount;
  ULONG_PTR ulReserved1;
  PFN_CMMQS_ESCAPE_DISPATCH EscapeDispatch;
  ULONG_PTR aulReserved[5];
};
static_assert(offsetof(CMMQS_DRIVER_ROUTINES, EscapeDispatch) == 2 * sizeof(PVOID));

// The shapes of the services every binding uses.
using PFN_CMMQS_INITIALIZE = ULONG (*)();
using PFN_CMMQS_TERMINATE = void (*)();
using PFN_CMMQS_CHECK_VERSION = ULONG (*)(const CMMQS_VERSION* pVersion);
using PFN_CMMQS_REGISTER_DRIVER_ROUTINES = void (*)(const CMMQS_DRIVER_ROUTINES* pRoutines);
struct CMM_CLIENT;
using PFN_CMMQS_ESCAPE = ULONG (*)(CMM_CLIENT* pClient, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut,
                                   PVOID pvOut);
using PFN_CMM_COPY_MEMORY = PVOID (*)(PVOID pvDestination, const VOID* pvSource, ULONG ulLength);

// ---- records the display driver and the module share ----
// Records that hold addresses keep their field order with native pointers; their size fields hold the
// named size constant (our sizeof), which both sides check. Pointer-free records keep their exact bytes.
struct CMM_DEVICE;
struct QS_STATE;

// The adapter's device-handle pair: the miniport device and the value that goes with it (the module
// passes it as the input of the clock-information query).
struct CMM_HANDLE_PAIR {
  HANDLE hMiniport;
  ULONG_PTR ulValue;
};

// Service 24.
constexpr ULONG CMM_OPEN_FLAG_DRIVER_CAPABILITY = 0x2;
struct CMM_OPEN_REQUEST {
  ULONG ulSize;                    // CMM_OPEN_REQUEST_SIZE
  CMM_HANDLE_PAIR* pHandles;       // null: device memory comes from the engine's pool
  CMM_DEVICE** ppDeviceSlot;       // the chip's device slot in the shared record; null in it: not created yet
  CMM_CLIENT* pClient;             // out: the new client
  ULONG flFlags;                   // CMM_OPEN_FLAG_*
  PVOID* ppSecondSlot;             // the shared record's second memory-manager slot (the preserve list)
  ULONG ulGranule;                 // the adapter's memory-manager value: the pools' allocation unit (page size)
  ULONG ulChipFamily;
  ULONG ulDeviceId;                // PCI device id
  ULONG ulDriverValue;
  ULONG ulReserved40;              // the driver passes 8
  PVOID pvCapabilities;            // the driver's capability record
};
constexpr ULONG CMM_OPEN_REQUEST_SIZE = sizeof(CMM_OPEN_REQUEST);
static_assert(offsetof(CMM_OPEN_REQUEST, pHandles) == sizeof(PVOID));
static_assert(offsetof(CMM_OPEN_REQUEST, ulChipFamily) == offsetof(CMM_OPEN_REQUEST, ulGranule) + 4 &&
              offsetof(CMM_OPEN_REQUEST, ulReserved40) == offsetof(CMM_OPEN_REQUEST, ulGranule) + 16);

// One of the mode record's fifteen buffer requests.
struct CMM_BUFFER_REQUEST_ENTRY {
  ULONG ulSize;       // bytes; 0 = none
  ULONG ulValue;      // passed through
  ULONG ulAlignment;  // bytes
  ULONG ulLocation;   // location code
};
static_assert(sizeof(CMM_BUFFER_REQUEST_ENTRY) == 16);
constexpr ULONG CMM_MODE_BUFFER_COUNT = 15;

// Copied into the queue-server state when the command processor starts.
constexpr ULONG QS_ENGINE_START_DIRECT_RENDERING = 0x1;  // bit of ulFlags
struct QS_ENGINE_START_RECORD {
  ULONG ulDeviceManagedPrimary;
  ULONG ulReserved4;
  ULONG ulFlags;  // QS_ENGINE_START_DIRECT_RENDERING, 2: further capability
  ULONG ulFormat;
  ULONG ulCapabilities;
  ULONG ulCapabilitiesEx;
  ULONG ulVisualEnhancements;
};
static_assert(sizeof(QS_ENGINE_START_RECORD) == 28 && offsetof(QS_ENGINE_START_RECORD, ulFlags) == 8);

// Service 34: the mode record.
constexpr ULONG CMM_MODE_TWO_HEADS_LOCK = 0x1;  // bit of flLockRule
struct CMM_MODE {
  PVOID pvClientField;        // the driver's own bookkeeping; not read
  PVOID pvDriverContext;      // the driver's per-device record
  CMM_CLIENT* pClient;        // the calling client
  HANDLE hMiniport;
  ULONG_PTR ulMiniportValue;  // not read
  HDEV hdev;                  // the engine's device handle
  ULONG ulChipFamily;
  ULONG ulSize;               // CMM_MODE_SIZE
  ULONG ulDisplaySize;        // bytes of the display surface
  ULONG aulUnread[3];         // 0, 256, 1
  CMM_BUFFER_REQUEST_ENTRY aBuffers[CMM_MODE_BUFFER_COUNT];
  QS_ENGINE_START_RECORD EngineStart;
  ULONG ulHead;               // 1 or 2
  ULONG ulRevision;           // 0x510 or 0x500
  ULONG flAdapter;            // the bus flag word: low 13 bits enable pools, others pick the interrupt kind
  ULONG flReservedSlots;      // reserved-slot mask of the 16-slot allocator
  ULONG flCopy;               // 0x40 SSE copy, 0x10 SSE copy with prefetch
  ULONG flLockRule;           // CMM_MODE_TWO_HEADS_LOCK
};
constexpr ULONG CMM_MODE_SIZE = sizeof(CMM_MODE);
static_assert(offsetof(CMM_MODE, ulSize) == offsetof(CMM_MODE, ulChipFamily) + 4);
static_assert(offsetof(CMM_MODE, aBuffers) == offsetof(CMM_MODE, ulChipFamily) + 24);
static_assert(offsetof(CMM_MODE, flLockRule) - offsetof(CMM_MODE, aBuffers) == 336 - 48);

// One buffer of the mode result: the block's addresses and offsets when the buffer is a block of a
// larger segment.
struct CMM_BUFFER_DESC {
  ULONGLONG ullBusAddress;
  PVOID pvKernelAddress;
  ULONG ulSize;
  ULONG ulCardOffset;     // in the card's address space
  ULONG ulBlockOffset;    // within its pool segment
  ULONG ulKind;           // the segment's memory kind
  ULONG ulZero;
};
constexpr ULONG CMM_BUFFER_DESC_SIZE = sizeof(CMM_BUFFER_DESC);
static_assert(offsetof(CMM_BUFFER_DESC, ulSize) == 8 + sizeof(PVOID));

// Service 34: the mode result.
struct CMM_MODE_RESULT {
  CMM_BUFFER_DESC DisplaySurface;
  CMM_BUFFER_DESC aBuffers[CMM_MODE_BUFFER_COUNT];
  CMM_BUFFER_DESC IndirectHeap;  // the command processor's indirect-buffer heap
  ULONG ulSize;                  // CMM_MODE_RESULT_SIZE, checked before anything is written
  ULONG aulUnwritten[3];
};
constexpr ULONG CMM_MODE_RESULT_SIZE = sizeof(CMM_MODE_RESULT);
static_assert(offsetof(CMM_MODE_RESULT, ulSize) == 17 * CMM_BUFFER_DESC_SIZE);

// Service 41, and the body of service 35's record.
constexpr ULONG CMM_DISPLAY_VALUE_KEEP = 4;
struct CMM_DISPLAY_PARAMETERS {
  ULONG ulSize;          // 40
  ULONG ulOverlayHead;   // service 41: overlay head selector (0 = keep); service 35: the display value
  LONG lLeft;
  LONG lTop;
  LONG lRight;
  LONG lBottom;
  ULONG ulDisplayValue;  // service 41: display value; service 35: the rotation; CMM_DISPLAY_VALUE_KEEP keeps it
  ULONG aulZero[3];
};
constexpr ULONG CMM_DISPLAY_PARAMETERS_SIZE = 40;
static_assert(sizeof(CMM_DISPLAY_PARAMETERS) == CMM_DISPLAY_PARAMETERS_SIZE);

// Service 35: which display to program and how.
constexpr ULONG CMM_PROGRAM_DISPLAY_FLAG = 0x1;  // bit of flFlags: the driver's capability bit
struct CMM_PROGRAM_DISPLAY_REQUEST {
  CMM_DEVICE* pDevice;
  CMM_CLIENT* pClient;
  CMM_DISPLAY_PARAMETERS Parameters;
  ULONG flFlags;
};
constexpr ULONG CMM_PROGRAM_DISPLAY_REQUEST_SIZE = sizeof(CMM_PROGRAM_DISPLAY_REQUEST);
static_assert(offsetof(CMM_PROGRAM_DISPLAY_REQUEST, flFlags) ==
              offsetof(CMM_PROGRAM_DISPLAY_REQUEST, Parameters) + CMM_DISPLAY_PARAMETERS_SIZE);

// Service 44: one surface of the list.
struct CMM_SURFACE_FIT_ENTRY {
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulTiled;  // 1 or 0
};
static_assert(sizeof(CMM_SURFACE_FIT_ENTRY) == 16);

// Service 54.
struct QS_START {
  ULONG_PTR ulChipRevision;  // the chip's revision word (the miniport's ASIC revision)
  CMM_DEVICE* pDevice;
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulDriverValue;
};
constexpr ULONG QS_START_SIZE = sizeof(QS_START);
// Bit of QS_START_RESULT.flResult and of the service-16 answer: the engine need not be idle before a
// PCI-GART flush.
constexpr ULONG QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH = 0x1;
struct QS_START_RESULT {
  ULONG_PTR ulUnused;
  QS_STATE* pState;
  ULONG flResult;  // QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH
  ULONG ulUnused12;
};
constexpr ULONG QS_START_RESULT_SIZE = sizeof(QS_START_RESULT);

// Service 16.
struct QS_RECONFIGURE_REQUEST {
  ULONG ulSize;          // QS_RECONFIGURE_REQUEST_SIZE
  CMM_DEVICE* pDevice;   // reserved: the module does not read it
  CMM_CLIENT* pClient;
  ULONG flAvailability;  // the bus flag word
  ULONG ulResult;        // out: QS_RESULT_NO_IDLE_BEFORE_GART_FLUSH
};
constexpr ULONG QS_RECONFIGURE_REQUEST_SIZE = sizeof(QS_RECONFIGURE_REQUEST);

// The head of the queue-server state: the ring fields the display driver and the miniport read by
// name. The module's own fields follow it.
constexpr ULONG QS_FLAG_RUNNING = 0x1;
constexpr ULONG QS_FLAG_REGISTER_MAP_BUILT = 0x2;
constexpr ULONG QS_FLAG_ENGINE_QUIET = 0x4;
constexpr ULONG QS_FLAG_DRIVER_CURSOR_1 = 0x8;    // the display driver's bits
constexpr ULONG QS_FLAG_DRIVER_CURSOR_2 = 0x10;
constexpr ULONG QS_FLAG_DRIVER_POINTER = 0x20;
constexpr ULONG QS_FLAG_RESYNC_PENDING = 0x40;
constexpr ULONG QS_FLAG_RING_READBACK = 0x200;
constexpr ULONG QS_FLAG_CLOCKS_CHANGED = 0x800;
constexpr ULONG QS_FLAG_STARTED = 0x1000;
constexpr ULONG QS_FLAG_START_CLEARED = 0x2000;
constexpr ULONG QS_FLAG_SHARED_OWNERSHIP = 0x80000;
constexpr ULONG QS_FLAG_DRIVER_ESCAPE_SURFACES = 0x100000;
constexpr ULONG QS_RING_SIZE_FIELD_LIMIT = 0x3FFF;
struct QS_STATE_HEAD {
  PULONG WriteCursor;
  PULONG RingBase;
  volatile ULONG* RegisterBlock;  // register n at RegisterBlock + n
  ULONG ReservedDwords;
  ULONG ulReserved;
  std::atomic<ULONG> Flags;       // shared by both heads: changed by atomic OR and AND only
  LONG FreeDwords;
  ULONG RingSizeField;            // also the display driver's packet limit
  ULONG AlignMask;
  volatile ULONG* WritePointer;   // a dword of the write-back block
  ULONG RingDwords;
  volatile ULONG* OwnershipWord;  // a dword of the write-back block
  PVOID WriteBackControl;         // write-back block + 0x40
  PVOID WriteBackBlock;
};
static_assert(offsetof(QS_STATE_HEAD, ReservedDwords) == 3 * sizeof(PVOID));
static_assert(offsetof(QS_STATE_HEAD, Flags) == offsetof(QS_STATE_HEAD, ReservedDwords) + 8 &&
              offsetof(QS_STATE_HEAD, AlignMask) == offsetof(QS_STATE_HEAD, ReservedDwords) + 20);
static_assert(sizeof(std::atomic<ULONG>) == sizeof(ULONG) && std::atomic<ULONG>::is_always_lock_free);

// Offsets in the 960-byte write-back block that the chip, the module and direct clients share.
constexpr ULONG QS_WRITEBACK_SIZE = 960;
constexpr ULONG QS_WB_RETIRED_STAMP_A = 0x00;
constexpr ULONG QS_WB_RETIRED_STAMP_B = 0x08;
constexpr ULONG QS_WB_OWNERSHIP = 0x40;
constexpr ULONG QS_WB_READ_POINTER = 0x80;
constexpr ULONG QS_WB_WRITE_POINTER = 0x84;
constexpr ULONG QS_WB_EMITTED_STAMP_A = 0x98;
constexpr ULONG QS_WB_EMITTED_STAMP_B = 0xA0;
constexpr ULONG QS_WB_CURRENT_STAMP = 0xA8;

// Services 4, 9, 10, 18 and 19.
struct CMM_SURFACE_REQUEST {
  ULONG ulSize;     // at least CMM_SURFACE_REQUEST_SIZE
  ULONG flFlags;
  ULONG hClient;    // CMM_HCLIENT of the target client
  ULONG hSurface;   // CMM_HSURF
  ULONG ulValue16;  // service 4: bits per pixel of auxiliary buffers; service 10: stamp low
  ULONG ulValue20;  // service 4: pitch; service 10: stamp high
  ULONG ulValue24;  // service 4: height
  ULONG aulUnread[5];
};
constexpr ULONG CMM_SURFACE_REQUEST_SIZE = 48;
static_assert(sizeof(CMM_SURFACE_REQUEST) == CMM_SURFACE_REQUEST_SIZE);

// Service 5.
struct CMM_ALLOC_REQUEST {
  ULONG ulSize;  // at least CMM_ALLOC_REQUEST_SIZE
  ULONG flFlags;
  ULONG hClient;
  ULONG ulSlot;
  ULONG ulTiling;
  ULONG ulFormat;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulPitchAlignment;
  ULONG ulHeightAlignment;
  ULONG ulBaseAlignment;  // in: 0 = computed; out for fixed-offset surfaces: the offset chosen
  ULONG ulOverlayData;
  ULONG aulUnread[8];
};
constexpr ULONG CMM_ALLOC_REQUEST_SIZE = 80;
static_assert(sizeof(CMM_ALLOC_REQUEST) == CMM_ALLOC_REQUEST_SIZE);

// Escape 0x600411: a buffer surface (24 bytes, or 40 with the offset below the alignment).
struct CMM_BUFFER_REQUEST {
  ULONG ulSize;
  ULONG flFlags;
  ULONG hClient;
  ULONG ulBytes;
  ULONG ulAlignment;  // 0: 4096 with AGP or GART USWC in the pool mask, else 1024
  ULONG ulSlot;
  ULONG ulOffset;     // 40-byte form only: below the alignment
  ULONG aulUnread[3];
};
static_assert(sizeof(CMM_BUFFER_REQUEST) == 40);

// Services 8 and 22.
struct CMM_TILING_REQUEST {
  ULONG ulSize;  // at least CMM_TILING_REQUEST_SIZE
  ULONG flFlags;
  ULONG hSurface;
  ULONG ulTiling;
  ULONG ulPitch;
  ULONG ulHeight;
  ULONG ulOffset;
  ULONG ulRegisterWord28;
  ULONG ulFormat;  // 0xFFFFFFFF = the surface's
  ULONG ulRegisterWord36;
  ULONG aulUnread[2];
};
constexpr ULONG CMM_TILING_REQUEST_SIZE = 48;
static_assert(sizeof(CMM_TILING_REQUEST) == CMM_TILING_REQUEST_SIZE);
using CMM_REGISTER_REQUEST = CMM_TILING_REQUEST;
constexpr ULONG CMM_REGISTER_REQUEST_SIZE = CMM_TILING_REQUEST_SIZE;

// The answer of services 4, 5, 18 and 19.
struct CMM_SURFACE_DESC {
  ULONG ulSize;  // CMM_SURFACE_DESC_SIZE
  ULONG flFlags;
  ULONG hSurface;
  ULONG ulAlignPad;
  PVOID pvCpuAddress;
  PVOID pvKernelAddress;
  ULONG ulTiling;
  ULONG ulFormat;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulPitch;
  ULONG ulAlignedHeight;
  ULONG ulPoolOffset;   // in the card's address space; 0 for location 4
  ULONG ulBlockOffset;  // within its pool segment
  ULONG aulZmask[3];    // offset, units x 4, size
  ULONG aulHiZ[3];
  ULONG aulCmask[3];
  ULONG ulBytes;
  ULONG flWindow;       // bit 0 begins below the display window, bit 1 ends above it
  ULONG aulUnwritten[12];
};
constexpr ULONG CMM_SURFACE_DESC_SIZE = sizeof(CMM_SURFACE_DESC);
static_assert(offsetof(CMM_SURFACE_DESC, ulTiling) == 16 + 2 * sizeof(PVOID));

// Services 20 and 23.
constexpr ULONG CMM_MEMORY_USAGE_USER_ROUTINE = 7;  // the usage whose data pointer is a routine
struct CMM_MEMORY_REQUEST {
  ULONG ulSize;
  ULONG flFlags;
  ULONG ulHandle;  // owner handle (service 20 with flag 0x4000) or the object's handle (service 23)
  ULONG ulUsage;
  PVOID pvData;  // kept with objects of usage 7
  ULONG aulUnused[2];
};
constexpr ULONG CMM_MEMORY_REQUEST_SIZE = sizeof(CMM_MEMORY_REQUEST);
static_assert(offsetof(CMM_MEMORY_REQUEST, ulUsage) == 12 && offsetof(CMM_MEMORY_REQUEST, pvData) == 16);
struct CMM_MEMORY_ANSWER {
  ULONG ulSize;
  ULONG flFlags;
  ULONG ulHandle;
  ULONG ulOne;
  ULONG aulUnused[4];
};
constexpr ULONG CMM_MEMORY_ANSWER_SIZE = sizeof(CMM_MEMORY_ANSWER);
static_assert(CMM_MEMORY_ANSWER_SIZE == 32);

// Services 37 and 38 build and free the miniport's region-save list (MP_REGION_SAVE_LIST, mp_records.h),
// kept through the shared record's second memory-manager slot.

// ---- shapes of the services the display driver calls with these records ----
using PFN_CMM_OPEN = BOOL (*)(CMM_OPEN_REQUEST* pRequest);
using PFN_CMM_CLOSE = ULONG (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);
using PFN_CMM_SET_DISPLAY_MODE = BOOL (*)(CMM_DEVICE* pDevice, CMM_MODE* pMode, CMM_MODE_RESULT* pResult);
using PFN_CMM_PROGRAM_DISPLAY_SURFACE = void (*)(CMM_PROGRAM_DISPLAY_REQUEST* pRequest);
using PFN_CMM_SET_DISPLAY_SURFACE = void (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pClient, ULONG hSurface,
                                             ULONG_PTR ulValue);
using PFN_CMM_SET_DISPLAY_PARAMETERS = void (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pClient,
                                                const CMM_DISPLAY_PARAMETERS* pParameters);
using PFN_CMM_CHECK_SURFACES_FIT = BOOL (*)(CMM_DEVICE* pDevice, ULONG ulHead, const CMM_SURFACE_FIT_ENTRY* pList,
                                            ULONG ulCount);
using PFN_CMM_HEAD_CLIENT = void (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);  // 28, 29, 30
using PFN_CMM_ALLOC_SURFACE = ULONG (*)(CMM_CLIENT* pClient, CMM_ALLOC_REQUEST* pRequest, CMM_SURFACE_DESC* pDesc);
using PFN_CMM_SURFACE_SERVICE = ULONG (*)(CMM_CLIENT* pClient, CMM_SURFACE_REQUEST* pRequest,
                                          CMM_SURFACE_DESC* pDesc);  // 4, 18, 19
using PFN_CMM_FREE_SURFACE = ULONG (*)(CMM_CLIENT* pClient, CMM_SURFACE_REQUEST* pRequest);  // 9, 10
using PFN_CMM_TILING_SERVICE = ULONG (*)(CMM_CLIENT* pClient, CMM_TILING_REQUEST* pRequest);  // 8, 22
using PFN_CMM_ALLOC_MEMORY = ULONG (*)(CMM_CLIENT* pClient, CMM_MEMORY_REQUEST* pRequest, CMM_MEMORY_ANSWER* pAnswer);
// The block to free is named by its handle (+8) in a request record; a caller that kept the block's answer
// record builds the request from it.
using PFN_CMM_FREE_MEMORY = ULONG (*)(CMM_CLIENT* pClient, CMM_MEMORY_REQUEST* pRequest);
using PFN_QS_START_DEVICE = BOOL (*)(QS_START* pStart, QS_START_RESULT* pResult);
using PFN_QS_GET_STATUS_BLOCK = PULONG (*)(CMM_DEVICE* pDevice);
using PFN_QS_RECONFIGURE_BUFFERS = ULONG (*)(QS_RECONFIGURE_REQUEST* pRequest);
using PFN_QS_RESERVE_RING = void (*)(QS_STATE* pQueue, ULONG ulDwords, PULONG* ppulCursor);  // 56, 57
using PFN_QS_COMMIT_RING = void (*)(QS_STATE* pQueue, PULONG* ppulCursor);
using PFN_QS_DISCARD_RING_RESERVATION = void (*)(QS_STATE* pQueue);
using PFN_QS_WAIT_ENGINE_IDLE = void (*)(CMM_HANDLE_PAIR* pHandles, QS_STATE* pQueue);
using PFN_QS_WAIT_BITS = ULONG (*)(CMM_CLIENT* pClient, ULONG ulMask, volatile ULONG* pulAddress);  // 64, 65
using PFN_QS_WAIT_DISPLAY_STATUS = ULONG (*)(CMM_CLIENT* pClient, ULONG ulState);
using PFN_QS_WAIT_SCRATCH = ULONG (*)(CMM_CLIENT* pClient, ULONG ulSelector, ULONG ulValue);
// Shapes of the device, client and queue services the display driver also calls.
using PFN_CMM_ALLOC_SYSTEM_MEMORY = PVOID (*)(ULONG_PTR ulUnused, ULONG_PTR ulOwner, ULONG_PTR ulUnused2,
                                              ULONG_PTR ulZero, ULONG_PTR ulSize, ULONG_PTR ulTag);  // 25
using PFN_CMM_FREE_SYSTEM_MEMORY = BOOL (*)(ULONG_PTR ulUnused, ULONG_PTR ulOwner, PVOID pvBlock,
                                            ULONG_PTR ulTag);  // 33
using PFN_CMM_SET_ENGINE_DEVICE = BOOL (*)(ULONG_PTR ulIgnored, CMM_CLIENT* pClient, HANDLE hEngineDevice);  // 26
using PFN_CMM_DEVICE_CLIENT = void (*)(ULONG_PTR ulIgnored, CMM_CLIENT* pClient);  // 37, 38
using PFN_CMM_EVICT_HEAD_SURFACES = BOOL (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pClient);  // 32
using PFN_CMM_TRANSFER_CLIENT = void (*)(CMM_DEVICE* pDevice, CMM_CLIENT* pFrom, CMM_CLIENT* pTo);  // 36
using PFN_CMM_TEST_SURFACE_REGISTERS = BOOL (*)(CMM_DEVICE* pDevice);  // 45
using PFN_CMM_RECORD_DISPLAY_SIZE = ULONG (*)(CMM_DEVICE* pDevice, ULONG ulWidth, ULONG ulHeight,
                                              ULONG ulBitsPerPixel, ULONG ulLocation);  // 92
using PFN_CMM_QUERY_STATISTICS = ULONG (*)(CMM_CLIENT* pClient, PVOID pvAnswer);  // 11
using PFN_QS_RESTORE_ENGINE_STATE = void (*)(CMM_DEVICE* pDevice, ULONG ulStatus);  // 15
using PFN_QS_CLIENT_ONLY = void (*)(CMM_CLIENT* pClient);  // 46, 55
using PFN_QS_CLIENT_FLAGS = void (*)(CMM_CLIENT* pClient, ULONG flFlags);  // 52, 63
using PFN_QS_CHECK_DRM_SUPPORT = void (*)(CMM_DEVICE* pDevice);  // 62
using PFN_QS_SETUP_WINDOW = BOOL (*)(ULONG_PTR ulIgnored, CMM_CLIENT* pClient, PVOID pvWindowRequest);  // 27
using PFN_QS_UPDATE_CONTEXT_SWITCH = void (*)(ULONG_PTR ulArg1, ULONG_PTR ulArg2, ULONG_PTR ulArg3,
                                              ULONG_PTR ulArg4);  // 61
using PFN_CMM_MAP_VIDEO_MEMORY = PVOID (*)(CMM_CLIENT* pClient, ULONG_PTR ulDriverValue, PVOID pvAddress,
                                           ULONG ulSurface, HANDLE hProcess, ULONG ulFlag);  // 42
using PFN_CMM_UNMAP_VIDEO_MEMORY = ULONG (*)(CMM_CLIENT* pClient, CMM_DEVICE* pDevice, PVOID pvUserAddress,
                                             HANDLE hProcess);  // 43
// The queue services the display driver passes on to the outside modules through its service table, and
// the engine hand-over of the pointer code. A record the module hands over passes untyped.
using PFN_QS_CLIENT_RECORD = ULONG (*)(CMM_CLIENT* pClient, PVOID pvRecord);
using PFN_QS_CLIENT = ULONG (*)(CMM_CLIENT* pClient);
using PFN_QS_CLIENT_CONTEXT = ULONG (*)(CMM_CLIENT* pClient, ULONG ulContext);
using PFN_QS_CREATE_CONTEXT = ULONG (*)(CMM_CLIENT* pClient, PVOID pvRecord, ULONG ulFlag);
using PFN_QS_WAIT_TIME_STAMP = ULONG (*)(CMM_CLIENT* pClient, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3);
using PFN_QS_WAIT_TIME_STAMPS = ULONG (*)(CMM_CLIENT* pClient, ULONG ulValue1, ULONG ulValue2, ULONG ulValue3,
                                          ULONG ulValue4);
using PFN_QS_QUERY_CONTEXT_STAMP = ULONG (*)(CMM_CLIENT* pClient, PVOID pvRequest, PVOID pvAnswer);
using PFN_QS_ONE_ARGUMENT = ULONG (*)(ULONG_PTR ulArg);
using PFN_QS_SECOND_RING_CONTROL = ULONG (*)(ULONG_PTR ulClient, ULONG_PTR ulSub, ULONG_PTR ulRequest);
using PFN_QS_ACQUIRE_ENGINE = void (*)(QS_STATE* pQueue, ULONG ulFlag);

// ---- escape family 0x6xxxxx (service 68) ----
constexpr ULONG CMMESC_QUERY_SUPPORT = 0x600001;
constexpr ULONG CMMESC_GET_VERSION = 0x600002;
constexpr ULONG QSESC_CHECK_VERSION = 0x600300;
constexpr ULONG QSESC_ALLOC_COMMAND_BUFFER = 0x600301;
constexpr ULONG QSESC_FREE_COMMAND_BUFFER = 0x600302;
constexpr ULONG QSESC_SUBMIT_BUFFER = 0x600303;
constexpr ULONG QSESC_WAIT_TIME_STAMP = 0x600304;
constexpr ULONG QSESC_WAIT_ANY_TIME_STAMP = 0x600305;
constexpr ULONG QSESC_WAIT_TIME_STAMP_EX = 0x600306;
constexpr ULONG QSESC_QUERY_CAPS = 0x600307;
constexpr ULONG QSESC_CREATE_CONTEXT = 0x600308;
constexpr ULONG QSESC_DESTROY_CONTEXT = 0x600309;
constexpr ULONG QSESC_NOP = 0x60030A;
constexpr ULONG QSESC_FLUSH = 0x60030B;
constexpr ULONG QSESC_ATTACH_WINDOW = 0x60030C;
constexpr ULONG QSESC_DETACH_WINDOW = 0x60030D;
constexpr ULONG QSESC_QUEUE_CONTROL = 0x60030E;
constexpr ULONG QSESC_REFRESH_WRITE_BACK = 0x60030F;
constexpr ULONG QSESC_QUERY_CONTEXT_STAMP = 0x600310;
constexpr ULONG QSESC_DRM_OPEN = 0x6003F0;
constexpr ULONG QSESC_DRM_LOCK = 0x6003F2;
constexpr ULONG QSESC_DRM_GET_CLIP_RECTS = 0x6003F4;
constexpr ULONG CMMESC_ALLOC_MEMORY = 0x600400;
constexpr ULONG CMMESC_FREE_MEMORY = 0x600401;
constexpr ULONG CMMESC_ALLOC_SURFACE = 0x600402;
constexpr ULONG CMMESC_FREE_SURFACE = 0x600403;
constexpr ULONG CMMESC_LOCK_SURFACE = 0x600404;
constexpr ULONG CMMESC_DESCRIBE_SURFACE = 0x600405;
constexpr ULONG CMMESC_RESTORE_SURFACE = 0x600406;
constexpr ULONG CMMESC_SET_SURFACE_TILING = 0x600407;
constexpr ULONG CMMESC_RELEASE_SURFACE_REGISTERS = 0x600408;
constexpr ULONG CMMESC_QUERY_STATISTICS = 0x600409;
constexpr ULONG CMMESC_DIAGNOSTICS = 0x60040A;
constexpr ULONG CMMESC_MAP_MEMORY = 0x60040B;
constexpr ULONG CMMESC_UNMAP_MEMORY = 0x60040C;
constexpr ULONG CMMESC_RELEASE_SURFACE_BLOCKS = 0x60040D;
constexpr ULONG CMMESC_QUERY_POOL_USAGE = 0x60040E;
constexpr ULONG CMMESC_ALLOC_HW_SLOTS = 0x60040F;
constexpr ULONG CMMESC_FREE_HW_SLOTS = 0x600410;
constexpr ULONG CMMESC_ALLOC_BUFFER_SURFACE = 0x600411;
constexpr ULONG CMMESC_MAP_SURFACE_TO_PROCESS = 0x600412;
constexpr ULONG CMMESC_UNMAP_SURFACE_FROM_PROCESS = 0x600413;

// Results: a handler's result code is answered XOR CMMQS_ESCAPE_ENCODING, so success is 0x7FFFFFFF.
constexpr ULONG CMMQS_ESCAPE_ENCODING = 0x7FFFFFFF;
constexpr ULONG CMMQS_ESCAPE_VERSION = 0x10000;      // answered by CMMESC_GET_VERSION
constexpr ULONG QS_CLIENT_INTERFACE_VERSION = 0x11001;  // what QSESC_CHECK_VERSION accepts

// QSESC_QUERY_CAPS, in and out (48 bytes): what the queue server offers its client.
constexpr ULONG QS_CAPS_OVERLAY = 0x01;  // flOther: the overlay can be claimed on the client's head
struct QS_CAPS {
  ULONG ulSize;
  ULONG flCaps;
  ULONG ulHeapSize;
  ULONG ulPlaced;
  ULONG ulDeviceId;
  ULONG ulRevision;
  ULONG ulFrameBufferSize;
  ULONG ulReserved28;
  ULONG flQueue;
  ULONG flOther;
  ULONG ulBoardCode;
  ULONG ulReserved44;
};
static_assert(sizeof(QS_CAPS) == 48 && offsetof(QS_CAPS, flOther) == 36);

constexpr ULONG CMM_OK = 0;
constexpr ULONG CMM_ERR_NOT_SUPPORTED = 2;  // code not supported (also the plain answer of unknown codes)
constexpr ULONG CMM_ERR_NULL_CLIENT = 100;
constexpr ULONG CMM_ERR_INVALID_HANDLE = 101;
constexpr ULONG CMM_ERR_BAD_REQUEST = 102;
constexpr ULONG CMM_ERR_INVALID_SURFACE = 103;
constexpr ULONG CMM_ERR_BAD_INPUT = 104;
constexpr ULONG CMM_ERR_BAD_OUTPUT = 105;
constexpr ULONG CMM_ERR_WRONG_TYPE = 106;
constexpr ULONG CMM_ERR_NO_DISPLAY_SURFACE = 200;
constexpr ULONG CMM_ERR_SURFACE_EVICTED = 202;
constexpr ULONG CMM_ERR_SURFACE_RELEASED = 205;
constexpr ULONG CMM_ERR_UNSUPPORTED_LAYOUT = 207;
// Surface placement and services.
constexpr ULONG CMM_ERR_RANGE_NOT_CLEARED = 1;  // a fixed-offset range could not be cleared
constexpr ULONG CMM_ERR_NO_FB_MEMORY = 10;
constexpr ULONG CMM_ERR_NO_AGP_MEMORY = 11;
constexpr ULONG CMM_ERR_NO_PCIGART_MEMORY = 12;
constexpr ULONG CMM_ERR_NO_MEMORY = 13;
constexpr ULONG CMM_ERR_NO_ZMASK = 14;
constexpr ULONG CMM_ERR_NO_HIZ = 15;
constexpr ULONG CMM_ERR_NO_SURFACE_RECORD = 16;
constexpr ULONG CMM_ERR_NO_SURFACE_REGISTER = 17;
constexpr ULONG CMM_ERR_NO_CMASK = 18;
constexpr ULONG CMM_ERR_NO_INVISIBLE_FB_MEMORY = 19;
constexpr ULONG CMM_ERR_NO_USWC_MEMORY = 20;
constexpr ULONG CMM_ERR_NO_CACHEABLE_MEMORY = 21;
constexpr ULONG CMM_ERR_REGISTER_RANGE = 107;
constexpr ULONG CMM_ERR_UNSUPPORTED_TILING = 203;
constexpr ULONG CMM_ERR_RESTORE_RELEASED = 204;
constexpr ULONG CMM_ERR_NOT_EVICTED = 206;
constexpr ULONG CMM_ERR_REGISTER_TILING = 208;
constexpr ULONG CMM_ERR_NO_OWNER = 209;
constexpr ULONG CMM_ERR_OVERLAY_FAILED = 210;
constexpr ULONG CMM_ERR_SLOTS_REFUSED = 212;  // the slot allocator has none free
constexpr ULONG CMM_ERR_SLOTS_BUSY = 213;     // fewer free than asked for
constexpr ULONG CMM_ERR_BAD_SLOT_KIND = 214;
constexpr ULONG CMM_ERR_BAD_BUFFER_OFFSET = 215;
constexpr ULONG QS_ERR_BAD_CONTEXT = 128;
constexpr ULONG QS_ERR_NO_BUFFER_SLOT = 160;
constexpr ULONG QS_ERR_NO_BUFFER_SPACE = 256;
constexpr ULONG QS_ERR_BAD_SIZE = 2048;
constexpr ULONG QS_ERR_BAD_PARAMETER = 4096;
constexpr ULONG QS_ERR_ENGINE_STOPPED = 0x40000;
constexpr ULONG QS_ERR_WAIT_FAILED = 0x4000000;
// Service 75: the second engine's queue. Sub-command 0 submits (copied entries and ring buffers), 1 drains,
// 2 waits for the queue's counter.
constexpr ULONG QS_SECOND_SUBMIT = 0, QS_SECOND_DRAIN = 1, QS_SECOND_WAIT = 2;
constexpr ULONG QS_SECOND_RING_FIRST = 0x1;     // options: the ring buffers go before the entries
constexpr ULONG QS_SECOND_WAIT_ALL = 0x10000;   // wait flags: until everything submitted is consumed
constexpr ULONG QS_SECOND_BUSY = 0x10000;       // the counter asked for is not reached yet
constexpr ULONG QS_SECOND_STOPPED = 1;          // stopped after a hang
constexpr ULONG QS_SECOND_SOURCE_TOO_SMALL = 1; // a source buffer holds less than the request demands
struct QS_SECOND_SUBMIT_REQUEST {
  ULONG ulSize;             // QS_SECOND_SUBMIT_REQUEST_SIZE
  ULONG flSubmit;           // flags of the ring submissions
  ULONG flOptions;
  ULONG aulEntryBytes[2];   // bytes copied into queue entries 1 and 2
  ULONG aulRingBytes[2];    // bytes of ring buffers 1 and 2
  ULONG aulSourceBytes[2];  // bytes the source buffers must hold
  ULONG ulReserved36;
  ULONG aulRingStamp[2];    // answer: stamp of the last ring submission
  ULONG aulCounter[2];      // answer: the queue's counter after the last entry
  ULONG hContext;           // QS_HCLIENT
  ULONG ahSource[2];        // QS_HLIST of the entries' source buffers
  ULONG ahRing[2];          // QS_HLIST of the ring buffers
  PVOID apvSource[2];       // the source buffers' addresses in the client process
};
constexpr ULONG QS_SECOND_SUBMIT_REQUEST_SIZE = sizeof(QS_SECOND_SUBMIT_REQUEST);
static_assert(offsetof(QS_SECOND_SUBMIT_REQUEST, aulEntryBytes) == 12 &&
              offsetof(QS_SECOND_SUBMIT_REQUEST, aulSourceBytes) == 28 &&
              offsetof(QS_SECOND_SUBMIT_REQUEST, aulRingStamp) == 40 &&
              offsetof(QS_SECOND_SUBMIT_REQUEST, hContext) == 56 && offsetof(QS_SECOND_SUBMIT_REQUEST, ahRing) == 68 &&
              offsetof(QS_SECOND_SUBMIT_REQUEST, apvSource) >= 76);
struct QS_SECOND_WAIT_REQUEST {
  ULONG ulSize;  // 64
  ULONG flFlags;
  ULONG ulValid;  // non-zero
  ULONG aulReserved12[3];
  ULONG aulCounter[2];  // the counter value to test
  ULONG aulReserved32[8];
};
constexpr ULONG QS_SECOND_WAIT_REQUEST_SIZE = 64;
static_assert(sizeof(QS_SECOND_WAIT_REQUEST) == QS_SECOND_WAIT_REQUEST_SIZE &&
              offsetof(QS_SECOND_WAIT_REQUEST, aulCounter) == 24);
// Answers of QSESC_CHECK_VERSION.
constexpr ULONG QS_VERSION_ENGINE_NOT_STARTED = 0x10;
constexpr ULONG QS_VERSION_CLIENT_NEWER = 0x30;
constexpr ULONG QS_VERSION_CLIENT_OLDER = 0x40;
constexpr ULONG QSESC_VERSION_NO_INPUT = 122;  // plain, not encoded
// Plain answers of CMMESC_QUERY_SUPPORT and CMMESC_GET_VERSION.
constexpr ULONG CMMESC_SUPPORTED = 0;
constexpr ULONG CMMESC_UNSUPPORTED = 2;
constexpr ULONG CMMESC_BAD_INPUT_SIZE = 3;
constexpr ULONG CMMESC_BAD_OUTPUT_SIZE = 4;

}  // extern "C"

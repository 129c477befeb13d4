// Request codes of the miniport and the records they carry: the published video codes it answers and
// its private groups (display drivers 0x232000-0x23225C, array group 0x233000-0x233014, memory manager
// and others 0x233E80-0x233F84). Every code is buffered: input and output share one system buffer.
//
// Records without addresses keep their exact bytes (static_assert). Fields that hold addresses are
// pointer-sized, so such a record is larger than its 32-bit form: a sender uses the record's size
// constant (its sizeof) as the buffer length, and the miniport checks lengths against the same constant.
//
// Payloads that carry addresses, with their size constants:
//   IOCTL_MP_GET_DEVICE_INFO                      MP_DEVICE_INFO_SIZE (in and out)
//   IOCTL_MP_READ/WRITE_REGISTRY_VALUE            MP_REGISTRY_VALUE_REQUEST_SIZE (in and out)
//   IOCTL_MP_ALLOC_POOL (out), IOCTL_MP_FREE_POOL (in)      MP_POOL_BLOCK_SIZE
//   IOCTL_MP_ALLOC_MEMORY (out), IOCTL_MP_FREE_MEMORY, IOCTL_MP_FREE_NONPAGED_BLOCK (in)
//                                                 MP_MEMORY_ADDRESS_SIZE
//   IOCTL_MP_ALLOC_NONPAGED_BLOCK, IOCTL_MP_ALLOC_VIDEO_MEMORY (out), IOCTL_MP_FREE_VIDEO_MEMORY (in)
//                                                 MP_MEMORY_BLOCK_SIZE
//   IOCTL_MP_QUERY_MEMORY_LAYOUT (out)            MP_MEMORY_LAYOUT_SIZE
//   IOCTL_MP_GET_CURRENT_PROCESS (out)            MP_PROCESS_OBJECT_SIZE
//   IOCTL_MP_GET_PROCESS_ID (in and out)          MP_PROCESS_ID_REQUEST_SIZE
//   IOCTL_MP_GET_SYNC_BLOCK (out)                 MP_SYNC_BLOCK_REPLY_SIZE; the record MP_SYNC_BLOCK_SIZE
//   IOCTL_MP_MAP_PAGE_TO_PROCESS (in)             MP_MAP_PAGE_REQUEST_SIZE
//   IOCTL_MP_MAP_POOL_TO_PROCESS, IOCTL_MP_MAP/UNMAP_KERNEL_BUFFER
//                                                 MP_PROCESS_MAPPING_SIZE, MP_PROCESS_MAPPING_REPLY_SIZE
//   IOCTL_MP_LOCK/UNLOCK_USER_BUFFER (in)         MP_USER_BUFFER_LOCK_SIZE
//   IOCTL_MP_LOCK_USER_PAGES (out), IOCTL_MP_UNLOCK_USER_PAGES (in)
//                                                 MP_USER_PAGE_TABLE_SIZE, MP_USER_PAGE_TABLES_SIZE
//   IOCTL_MP_MAP_REGISTERS_USER (out)             MP_REGISTERS_USER_SIZE
//   IOCTL_MP_LOCK_PAGEABLE_DATA (in, out)         MP_PAGEABLE_SECTION_SIZE
//   IOCTL_MP_CHECK_BUFFER_LIST (in)               MP_BUFFER_LIST_CHECK_SIZE
//   IOCTL_MP_QUERY_PCIGART_INFO (out), IOCTL_MP_SETUP_PCIGART (in)  MP_PCIGART_INFO_SIZE
//   IOCTL_MP_PCIGART_MAP (in)                     MP_PCIGART_MAP_REQUEST_SIZE
//   IOCTL_MP_LOCK_GART_MEMORY                     MP_LOCK_GART_REQUEST_SIZE, MP_LOCK_GART_REPLY_SIZE
//   IOCTL_MP_UNLOCK_GART_MEMORY (in)              MP_UNLOCK_GART_REQUEST_SIZE
//   IOCTL_MP_AGP_MAP_TO_PROCESS, IOCTL_MP_AGP_UNMAP_FROM_PROCESS
//                                                 MP_AGP_PROCESS_MAPPING_SIZE, MP_AGP_PROCESS_MAPPING_REPLY_SIZE
//   IOCTL_MP_REGISTER_TIMESTAMP_WAIT              MP_TIMESTAMP_WAIT_REQUEST_SIZE, MP_TIMESTAMP_WAIT_REPLY_SIZE
//   IOCTL_MP_START_FLIP_TIMER (in)                MP_FLIP_TIMER_REQUEST_SIZE
//   IOCTL_MP_(UN)REGISTER_INTERRUPT_CLIENT (in)   MP_INTERRUPT_CLIENT_REQUEST_SIZE
//   IOCTL_MP_REGISTER_EVENT, IOCTL_MP_SET_CLIENT_EVENT (in)  MP_CLIENT_EVENT_REQUEST_SIZE
//   IOCTL_MP_(DE)REFERENCE_OBJECT(2), IOCTL_MP_SET_EVENT(2)  MP_OBJECT_REQUEST_SIZE
//   IOCTL_MP_WAIT_OBJECT                          MP_WAIT_OBJECT_REQUEST_SIZE
//   IOCTL_MP_CREATE_WORKER_THREAD                 MP_WORKER_THREAD_REQUEST_SIZE, MP_WORKER_THREAD_SIZE
//   IOCTL_MP_WAIT_WORKER_THREAD (in)              MP_WORKER_THREAD_SIZE
//   IOCTL_MP_RECOVERY_LOG                         MP_RECOVERY_LOG_REQUEST_SIZE, MP_RECOVERY_LOG_REPLY_SIZE
//   IOCTL_MP_STORE_CLIENT_BLOCK (in)              MP_CLIENT_HEADER_SIZE
//   IOCTL_VIDEO_MAP_VIDEO_MEMORY (out)            MP_VIDEO_MEMORY_INFORMATION_SIZE
//   IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES (out)  MP_PUBLIC_ACCESS_RANGES_SIZE
//   IOCTL_VIDEO_(UN)SHARE_VIDEO_MEMORY            VIDEO_SHARE_MEMORY_SIZE, VIDEO_SHARE_MEMORY_INFORMATION_SIZE
#pragma once

#include <cstddef>

#include "mp_records.h"
#include "win/types.h"
#include "win/video_requests.h"

extern "C" {

// Every code: CTL_CODE(FILE_DEVICE_VIDEO, function, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr ULONG MP_IOCTL_CODE(ULONG function) { return (0x23u << 16) | (function << 2); }
constexpr ULONG MP_IOCTL_FUNCTION(ULONG code) { return (code >> 2) & 0xFFF; }

// ==== published video codes ====
constexpr ULONG IOCTL_VIDEO_HANDLE_VIDEOPARAMETERS = 0x230020;
constexpr ULONG IOCTL_VIDEO_QUERY_AVAIL_MODES = 0x230400;
constexpr ULONG IOCTL_VIDEO_QUERY_NUM_AVAIL_MODES = 0x230404;
constexpr ULONG IOCTL_VIDEO_QUERY_CURRENT_MODE = 0x230408;
constexpr ULONG IOCTL_VIDEO_SET_CURRENT_MODE = 0x23040C;
constexpr ULONG IOCTL_VIDEO_RESET_DEVICE = 0x230410;
constexpr ULONG IOCTL_VIDEO_SET_PALETTE_REGISTERS = 0x230418;
constexpr ULONG IOCTL_VIDEO_SET_COLOR_REGISTERS = 0x23041C;
constexpr ULONG IOCTL_VIDEO_MAP_VIDEO_MEMORY = 0x230458;
constexpr ULONG IOCTL_VIDEO_UNMAP_VIDEO_MEMORY = 0x23045C;
constexpr ULONG IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES = 0x230460;
constexpr ULONG IOCTL_VIDEO_FREE_PUBLIC_ACCESS_RANGES = 0x230464;
constexpr ULONG IOCTL_VIDEO_SET_POWER_MANAGEMENT = 0x23046C;
constexpr ULONG IOCTL_VIDEO_GET_POWER_MANAGEMENT = 0x230470;
constexpr ULONG IOCTL_VIDEO_SHARE_VIDEO_MEMORY = 0x230474;
constexpr ULONG IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY = 0x230478;
constexpr ULONG IOCTL_VIDEO_GET_CHILD_STATE = 0x230480;
constexpr ULONG IOCTL_VIDEO_VALIDATE_CHILD_STATE_CONFIGURATION = 0x230484;
constexpr ULONG IOCTL_VIDEO_SET_CHILD_STATE_CONFIGURATION = 0x230488;
constexpr ULONG IOCTL_VIDEO_SWITCH_DUALVIEW = 0x23048C;

// Sizes of the published records the miniport checks.
constexpr ULONG MP_VIDEOPARAMETERS_BYTES = 356;
constexpr ULONG MP_VIDEO_MODE_INFORMATION_BYTES = 80;
// IOCTL_VIDEO_SET_COLOR_REGISTERS input: a count and a first entry, then the entries; the display driver
// sends the whole 256-entry record whatever the count, the miniport needs the header and the counted entries.
struct VIDEO_CLUT_ENTRY {
  UCHAR Red;
  UCHAR Green;
  UCHAR Blue;
  UCHAR Unused;
};
constexpr ULONG VIDEO_CLUT_ENTRIES = 256;
struct VIDEO_CLUT {
  USHORT NumEntries;
  USHORT FirstEntry;
  VIDEO_CLUT_ENTRY aEntries[VIDEO_CLUT_ENTRIES];
  ULONG ulReserved;
};
static_assert(sizeof(VIDEO_CLUT_ENTRY) == 4);
static_assert(sizeof(VIDEO_CLUT) == 1032 && offsetof(VIDEO_CLUT, FirstEntry) == 2 &&
              offsetof(VIDEO_CLUT, aEntries) == 4);
// The least input: the header and one entry.
constexpr ULONG MP_VIDEO_CLUT_HEADER_BYTES = offsetof(VIDEO_CLUT, aEntries) + sizeof(VIDEO_CLUT_ENTRY);
static_assert(MP_VIDEO_CLUT_HEADER_BYTES == 8);

// IOCTL_VIDEO_QUERY_AVAIL_MODES (one per mode) and IOCTL_VIDEO_QUERY_CURRENT_MODE reply.
struct VIDEO_MODE_INFORMATION {
  ULONG Length;  // 80
  ULONG ModeIndex;
  ULONG VisScreenWidth;
  ULONG VisScreenHeight;
  ULONG ScreenStride;
  ULONG NumberOfPlanes;
  ULONG BitsPerPlane;
  ULONG Frequency;
  ULONG XMillimeter;
  ULONG YMillimeter;
  ULONG NumberRedBits;
  ULONG NumberGreenBits;
  ULONG NumberBlueBits;
  ULONG RedMask;
  ULONG GreenMask;
  ULONG BlueMask;
  ULONG AttributeFlags;  // VIDEO_MODE_*
  ULONG VideoMemoryBitmapWidth;
  ULONG VideoMemoryBitmapHeight;
  ULONG DriverSpecificAttributeFlags;
};
static_assert(sizeof(VIDEO_MODE_INFORMATION) == MP_VIDEO_MODE_INFORMATION_BYTES);
static_assert(offsetof(VIDEO_MODE_INFORMATION, YMillimeter) == 36 && offsetof(VIDEO_MODE_INFORMATION, AttributeFlags) == 64);
constexpr ULONG VIDEO_MODE_COLOR = 0x1;
constexpr ULONG VIDEO_MODE_GRAPHICS = 0x2;
constexpr ULONG VIDEO_MODE_PALETTE_DRIVEN = 0x4;
constexpr ULONG VIDEO_MODE_MANAGED_PALETTE = 0x8;
constexpr ULONG VIDEO_MODE_INTERLACED = 0x10;

// IOCTL_VIDEO_QUERY_NUM_AVAIL_MODES reply.
struct MP_VIDEO_NUM_MODES {
  ULONG ulNumModes;
  ULONG ulModeInformationLength;  // 80
};
static_assert(sizeof(MP_VIDEO_NUM_MODES) == 8);

// IOCTL_VIDEO_MAP_VIDEO_MEMORY: in the requested address, out this record.
struct MP_VIDEO_MEMORY_INFORMATION {
  PVOID pvVideoRam;
  ULONG ulVideoRamLength;
  PVOID pvFrameBuffer;
  ULONG ulFrameBufferLength;
};
constexpr ULONG MP_VIDEO_MEMORY_INFORMATION_SIZE = sizeof(MP_VIDEO_MEMORY_INFORMATION);

// IOCTL_VIDEO_QUERY_PUBLIC_ACCESS_RANGES reply: two public access ranges; the register aperture's
// mapping is the second one's address.
struct MP_PUBLIC_ACCESS_RANGE {
  ULONG ulInIoSpace;
  ULONG ulMappedInIoSpace;
  PVOID pvVirtualAddress;
};
struct MP_PUBLIC_ACCESS_RANGES {
  MP_PUBLIC_ACCESS_RANGE aRanges[2];
};
constexpr ULONG MP_PUBLIC_ACCESS_RANGES_SIZE = sizeof(MP_PUBLIC_ACCESS_RANGES);

// IOCTL_VIDEO_SHARE_VIDEO_MEMORY / IOCTL_VIDEO_UNSHARE_VIDEO_MEMORY carry the platform's records
// (win/video_requests.h).

// ==== private group of the display drivers ====
constexpr ULONG IOCTL_MP_GET_DEVICE_INFO = 0x232000;
constexpr ULONG IOCTL_MP_GET_FEATURE_FLAGS = 0x232060;
constexpr ULONG IOCTL_MP_REGISTER_EVENT = 0x232064;
constexpr ULONG IOCTL_MP_SET_CLIENT_EVENT = 0x232068;
constexpr ULONG IOCTL_MP_SET_GAMMA_RAMP = 0x23206C;
constexpr ULONG IOCTL_MP_RESET_DISPLAY_STATE = 0x232070;
constexpr ULONG IOCTL_MP_QUERY_AGP_APERTURE = 0x232074;
constexpr ULONG IOCTL_MP_COMPARE_ADAPTERS = 0x232078;
constexpr ULONG IOCTL_MP_CALL_VIDEO_BIOS = 0x2320C4;
constexpr ULONG IOCTL_MP_DAL_REQUEST = 0x2320DC;
constexpr ULONG IOCTL_MP_QUERY_CONTROLLER_TIMING = 0x2320E0;
constexpr ULONG IOCTL_MP_QUERY_MODE_LIST = 0x2320E4;
constexpr ULONG IOCTL_MP_QUERY_MODE_COUNT = 0x2320E8;
constexpr ULONG IOCTL_MP_SET_DISPLAY_MODE = 0x2320EC;
constexpr ULONG IOCTL_MP_QUERY_VIEW_MODE = 0x2320F0;
constexpr ULONG IOCTL_MP_SET_VIEW_MODE = 0x2320F4;
constexpr ULONG IOCTL_MP_QUERY_VIEW_FLAGS = 0x2320F8;
constexpr ULONG IOCTL_MP_SET_GAME_GAMMA = 0x2320FC;
constexpr ULONG IOCTL_MP_ALLOC_OVERLAY = 0x232100;
constexpr ULONG IOCTL_MP_FREE_OVERLAY = 0x232104;
constexpr ULONG IOCTL_MP_QUERY_OVERLAY = 0x232108;
constexpr ULONG IOCTL_MP_REFRESH_VIEW_DISPLAYS = 0x232110;
constexpr ULONG IOCTL_MP_SET_VIEW_STATE = 0x232114;
constexpr ULONG IOCTL_MP_CHANGE_TIMING = 0x232118;
constexpr ULONG IOCTL_MP_MM_REQUEST = 0x23212C;
constexpr ULONG IOCTL_MP_QUERY_DISPLAY_EDID_INFO = 0x232130;
constexpr ULONG IOCTL_MP_REENUMERATE_CHILDREN = 0x232134;
constexpr ULONG IOCTL_MP_QUERY_DISPLAY_CONFIG = 0x232138;
constexpr ULONG IOCTL_MP_START_FLIP_TIMER = 0x232174;
constexpr ULONG IOCTL_MP_CANCEL_FLIP_TIMER = 0x232178;
constexpr ULONG IOCTL_MP_CREATE_WORKER_THREAD = 0x23217C;
constexpr ULONG IOCTL_MP_WAIT_WORKER_THREAD = 0x232180;
constexpr ULONG IOCTL_MP_QUERY_UNSUPPORTED_ROTATION_MODES = 0x232184;
constexpr ULONG IOCTL_MP_QUERY_ROTATION_MODES = 0x232188;
constexpr ULONG IOCTL_MP_SET_ROTATION_STATE = 0x23218C;
constexpr ULONG IOCTL_MP_QUERY_FLIP_STATUS = 0x232190;
constexpr ULONG IOCTL_MP_WRITE_REGISTRY_VALUE = 0x2321A0;
constexpr ULONG IOCTL_MP_SET_TRACK_ROTATION = 0x2321A8;
constexpr ULONG IOCTL_MP_QUERY_ROTATION_ANGLE = 0x2321AC;
constexpr ULONG IOCTL_MP_QUERY_TRACK_ROTATION = 0x2321B4;
constexpr ULONG IOCTL_MP_REGISTER_INTERRUPT_CLIENT = 0x2321B8;
constexpr ULONG IOCTL_MP_UNREGISTER_INTERRUPT_CLIENT = 0x2321BC;
constexpr ULONG IOCTL_MP_GET_MESSAGE = 0x2321C4;
constexpr ULONG IOCTL_MP_QUERY_THEATER_MODE = 0x2321CC;
constexpr ULONG IOCTL_MP_SET_THEATER_MODE = 0x2321D0;
constexpr ULONG IOCTL_MP_SET_CLOCK_GATING = 0x2321D4;
constexpr ULONG IOCTL_MP_READ_REGISTRY_VALUE = 0x2321D8;
constexpr ULONG IOCTL_MP_SET_ROTATION_ANGLE = 0x2321DC;
constexpr ULONG IOCTL_MP_QUERY_BUS_CAPS_REQUEST = 0x2321EC;
constexpr ULONG IOCTL_MP_SET_BUS_CAPS = 0x2321F0;
constexpr ULONG IOCTL_MP_REFERENCE_OBJECT = 0x2321F4;
constexpr ULONG IOCTL_MP_DEREFERENCE_OBJECT = 0x2321F8;
constexpr ULONG IOCTL_MP_SET_EVENT = 0x2321FC;
constexpr ULONG IOCTL_MP_POST_MESSAGE = 0x232204;
constexpr ULONG IOCTL_MP_ALLOC_POOL = 0x232210;
constexpr ULONG IOCTL_MP_FREE_POOL = 0x232214;
constexpr ULONG IOCTL_MP_QUERY_MM_INFO = 0x23221C;
constexpr ULONG IOCTL_MP_SET_MM_SETTINGS = 0x232220;
constexpr ULONG IOCTL_MP_CAIL_REQUEST = 0x232224;
constexpr ULONG IOCTL_MP_CAIL_I2C_TRANSFER = 0x232228;
constexpr ULONG IOCTL_MP_NOTIFY_DISPLAY_OBJECTS = 0x23222C;
constexpr ULONG IOCTL_MP_QUERY_PCIGART_INFO = 0x232230;
constexpr ULONG IOCTL_MP_SETUP_PCIGART = 0x232234;
constexpr ULONG IOCTL_MP_LOCK_USER_PAGES = 0x232240;
constexpr ULONG IOCTL_MP_UNLOCK_USER_PAGES = 0x232244;
constexpr ULONG IOCTL_MP_FETCH_BLACK_BOX = 0x232248;
constexpr ULONG IOCTL_MP_WRITE_3D_DEFAULTS = 0x23224C;
constexpr ULONG IOCTL_MP_SET_NORTHBRIDGE_OPTIONS = 0x232250;
constexpr ULONG IOCTL_MP_QUERY_CAPABILITY_STRINGS = 0x23225C;

// ==== array group (always answered by the adapter that receives them) ====
constexpr ULONG IOCTL_MP_GET_TARGET_ADAPTER = 0x233000;
constexpr ULONG IOCTL_MP_SET_TARGET_ADAPTER = 0x233004;
constexpr ULONG IOCTL_MP_GET_ARRAY_CONFIG = 0x233008;
constexpr ULONG IOCTL_MP_SET_ARRAY_CONFIG = 0x23300C;
constexpr ULONG IOCTL_MP_QUERY_ARRAY_CONFIG = 0x233010;
constexpr ULONG IOCTL_MP_SET_REDIRECT_FLAG = 0x233014;
constexpr ULONG IOCTL_MP_ARRAY_GROUP_FIRST = IOCTL_MP_GET_TARGET_ADAPTER;
constexpr ULONG IOCTL_MP_ARRAY_GROUP_LAST = IOCTL_MP_SET_REDIRECT_FLAG;

// ==== group of the memory manager and others ====
constexpr ULONG IOCTL_MP_AGP_COMMIT = 0x233E80;
constexpr ULONG IOCTL_MP_AGP_FREE = 0x233E94;
constexpr ULONG IOCTL_MP_RESERVED_FA6 = 0x233E98;
constexpr ULONG IOCTL_MP_RESERVED_FA7 = 0x233E9C;
constexpr ULONG IOCTL_MP_RESERVED_FA8 = 0x233EA0;
constexpr ULONG IOCTL_MP_MAP_KERNEL_BUFFER = 0x233EA4;
constexpr ULONG IOCTL_MP_UNMAP_KERNEL_BUFFER = 0x233EA8;
constexpr ULONG IOCTL_MP_LOCK_USER_BUFFER = 0x233EAC;
constexpr ULONG IOCTL_MP_UNLOCK_USER_BUFFER = 0x233EB0;
constexpr ULONG IOCTL_MP_AGP_MAP_TO_PROCESS = 0x233EB4;
constexpr ULONG IOCTL_MP_AGP_UNMAP_FROM_PROCESS = 0x233EB8;
constexpr ULONG IOCTL_MP_GET_PROCESS_ID = 0x233EBC;
constexpr ULONG IOCTL_MP_MAP_POOL_TO_PROCESS = 0x233EC0;
constexpr ULONG IOCTL_MP_GET_SYNC_BLOCK = 0x233EC4;
constexpr ULONG IOCTL_MP_REFRESH_HOST_PATH = 0x233ED0;
constexpr ULONG IOCTL_MP_CHECK_BUFFER_LIST = 0x233ED4;
constexpr ULONG IOCTL_MP_ALLOC_MEMORY = 0x233ED8;
constexpr ULONG IOCTL_MP_FREE_MEMORY = 0x233EDC;
constexpr ULONG IOCTL_MP_QUERY_SHARED_VALUES = 0x233EE0;
constexpr ULONG IOCTL_MP_ACCESS_REGISTERS = 0x233EE4;
constexpr ULONG IOCTL_MP_ALLOC_VIDEO_MEMORY = 0x233EEC;
constexpr ULONG IOCTL_MP_FREE_VIDEO_MEMORY = 0x233EF0;
constexpr ULONG IOCTL_MP_LOCK_GART_MEMORY = 0x233EF4;
constexpr ULONG IOCTL_MP_UNLOCK_GART_MEMORY = 0x233EF8;
constexpr ULONG IOCTL_MP_QUERY_MEMORY_POOLS = 0x233EFC;
constexpr ULONG IOCTL_MP_RECOVERY_LOG = 0x233F04;
constexpr ULONG IOCTL_MP_SOFT_RESET = 0x233F08;
constexpr ULONG IOCTL_MP_READ_OPTION = 0x233F0C;
constexpr ULONG IOCTL_MP_REGISTER_TIMESTAMP_WAIT = 0x233F14;
constexpr ULONG IOCTL_MP_ADJUST_CLOCKS = 0x233F18;
constexpr ULONG IOCTL_MP_QUERY_CLOCK_INFO = 0x233F1C;
constexpr ULONG IOCTL_MP_MAP_REGISTERS_USER = 0x233F20;
constexpr ULONG IOCTL_MP_PROBE = 0x233F24;
constexpr ULONG IOCTL_MP_REFERENCE_OBJECT2 = 0x233F28;
constexpr ULONG IOCTL_MP_DEREFERENCE_OBJECT2 = 0x233F2C;
constexpr ULONG IOCTL_MP_WAIT_OBJECT = 0x233F30;
constexpr ULONG IOCTL_MP_SET_EVENT2 = 0x233F34;
constexpr ULONG IOCTL_MP_PCIGART_MAP = 0x233F40;
constexpr ULONG IOCTL_MP_LOCK_PAGEABLE_DATA = 0x233F44;
constexpr ULONG IOCTL_MP_ENGINE_RECOVERY = 0x233F48;
constexpr ULONG IOCTL_MP_POST_RECOVERY_DONE = 0x233F4C;
constexpr ULONG IOCTL_MP_ALLOC_NONPAGED_BLOCK = 0x233F60;
constexpr ULONG IOCTL_MP_FREE_NONPAGED_BLOCK = 0x233F64;
constexpr ULONG IOCTL_MP_QUERY_MEMORY_LAYOUT = 0x233F68;
constexpr ULONG IOCTL_MP_QUERY_RESERVED_REGIONS = 0x233F6C;
constexpr ULONG IOCTL_MP_RESTORE_AGP_APERTURE = 0x233F70;
constexpr ULONG IOCTL_MP_GET_CURRENT_PROCESS = 0x233F74;
constexpr ULONG IOCTL_MP_MAP_PAGE_TO_PROCESS = 0x233F78;
constexpr ULONG IOCTL_MP_MOVE_MEMORY = 0x233F7C;
constexpr ULONG IOCTL_MP_ZERO_MEMORY = 0x233F80;
constexpr ULONG IOCTL_MP_STORE_CLIENT_BLOCK = 0x233F84;

static_assert(MP_IOCTL_CODE(0x800) == IOCTL_MP_GET_DEVICE_INFO && MP_IOCTL_CODE(0x897) == IOCTL_MP_QUERY_CAPABILITY_STRINGS);
static_assert(MP_IOCTL_CODE(0xC00) == IOCTL_MP_GET_TARGET_ADAPTER && MP_IOCTL_CODE(0xC05) == IOCTL_MP_SET_REDIRECT_FLAG);
static_assert(MP_IOCTL_CODE(0xFA0) == IOCTL_MP_AGP_COMMIT && MP_IOCTL_CODE(0xFE1) == IOCTL_MP_STORE_CLIENT_BLOCK);

// ==== the handshake and the display layer ====

// IOCTL_MP_GET_DEVICE_INFO: in and out, MP_DEVICE_INFO_SIZE bytes both ways.
constexpr ULONG MP_DEVICE_INFO_VERSION = 2;
constexpr unsigned MP_PROCESSOR_INFO_DWORDS = 5;  // feature word, CR0, CR2, CR3, CR4
struct MP_DEVICE_INFO {
  MP_SHARED_ADAPTER* pSharedAdapter;  // out: the chip's shared record
  ULONG* pulCapabilities;              // out: the adapter's eight capability dwords
  ULONG ulVersion;                     // in and out: MP_DEVICE_INFO_VERSION
  ULONG ulStatus;                      // in: 0; out: 0
  ULONG ulOsVersion;
  ULONG ulDisplayIndex;  // 0 or 1
  ULONG ulStatusFlags;
  ULONG ulRotationAngle;
  CHAR acFamilyTag[4];
  ULONG ulViewState;
  ULONG ulGSettingControl;
  ULONG ulRotateClockwise;
  ULONG ulRotationSupportLevel;
  ULONG aulProcessorInfo[MP_PROCESSOR_INFO_DWORDS];
  UCHAR aucReserved[56];  // not written
};
constexpr ULONG MP_DEVICE_INFO_SIZE = sizeof(MP_DEVICE_INFO);
static_assert(offsetof(MP_DEVICE_INFO, ulVersion) == 2 * sizeof(void*));
static_assert(offsetof(MP_DEVICE_INFO, aucReserved) - offsetof(MP_DEVICE_INFO, ulVersion) == 64);

// IOCTL_MP_COMPARE_ADAPTERS (576 bytes in, 8 out). The second name runs to the end of the record.
constexpr ULONG MP_COMPARE_ADAPTERS_BYTES = 576;
struct MP_COMPARE_ADAPTERS {
  ULONG ulSize;  // MP_COMPARE_ADAPTERS_BYTES
  UCHAR aucReserved[78];
  CHAR acFirstName[256];
  CHAR acSecondName[238];
};
static_assert(sizeof(MP_COMPARE_ADAPTERS) == MP_COMPARE_ADAPTERS_BYTES);
static_assert(offsetof(MP_COMPARE_ADAPTERS, acFirstName) == 82 && offsetof(MP_COMPARE_ADAPTERS, acSecondName) == 338);
struct MP_COMPARE_ADAPTERS_REPLY {
  ULONG ulSize;  // 8
  ULONG ulRelation;
};
static_assert(sizeof(MP_COMPARE_ADAPTERS_REPLY) == 8);
constexpr ULONG MP_ADAPTERS_SAME_CHIP = 0;
constexpr ULONG MP_ADAPTERS_OTHER_CHIPS = 1;
constexpr ULONG MP_ADAPTERS_FIRST_UNKNOWN = 2;
constexpr ULONG MP_ADAPTERS_SECOND_UNKNOWN = 3;
constexpr ULONG MP_ADAPTERS_BOTH_UNKNOWN = 4;

// IOCTL_MP_DAL_REQUEST: in a display-layer request (16-byte header and payload), out its reply. A
// failing request answers 234 with the layer's result as the first output dword.
constexpr ULONG MP_DAL_REQUEST_MAX_BYTES = 4096;

// ==== feature flags and options ====
struct MP_FEATURE_FLAGS_REQUEST {
  ULONG ulDriverOptions;  // bit 0x4: the driver may use MMX
  ULONG ulDriverValue;    // nonzero: the driver's view is rotated
};
static_assert(sizeof(MP_FEATURE_FLAGS_REQUEST) == 8);
constexpr ULONG MP_DRIVER_OPTION_MMX = 0x4;

// IOCTL_MP_READ_OPTION: in exactly one ULONG key, out exactly one MP_OPTION_VALUE (mp_option_table.h).

// IOCTL_MP_READ_REGISTRY_VALUE / IOCTL_MP_WRITE_REGISTRY_VALUE: in and out this record (the length is
// in/out on reads: the value's length comes back). Only kernel components send these (the display
// drivers and the memory manager, never on behalf of a user-mode caller's pointers): the name and data
// pointers are kernel addresses the miniport takes as given, with the length naming the data's bytes.
// The miniport checks what it can: the record whole, non-null fields, a name within the registry's
// name limit, and a name or data that lies in the request's own buffer must fit in it, clear of the
// record.
struct MP_REGISTRY_VALUE_REQUEST {
  PCSTR pszValueName;  // ANSI, zero-terminated
  PVOID pvData;
  ULONG ulLength;
};
constexpr ULONG MP_REGISTRY_VALUE_REQUEST_SIZE = sizeof(MP_REGISTRY_VALUE_REQUEST);

// ==== modes, gamma, rotation, theater ====
struct MP_SET_DISPLAY_MODE {
  DAL_MODE Mode;
  ULONG ulSurfaceOffset;
  ULONG ulPitch;  // pixels
  ULONG aulReserved[2];
};
static_assert(sizeof(MP_SET_DISPLAY_MODE) == 36);

// IOCTL_MP_QUERY_CONTROLLER_TIMING: in the controller index (ULONG), out this record.
struct MP_CONTROLLER_TIMING {
  DAL_MODE Mode;        // the controller's mode
  ULONG aulVisible[4];  // the visible area: left, top, right, bottom
  ULONG aulTiming[4];   // the area the timing covers, the same way
};
static_assert(sizeof(MP_CONTROLLER_TIMING) == 52 && offsetof(MP_CONTROLLER_TIMING, aulVisible) == 20 &&
              offsetof(MP_CONTROLLER_TIMING, aulTiming) == 36);

// IOCTL_MP_SET_GAMMA_RAMP: in this record; the fourth word of each entry is not read.
constexpr ULONG MP_GAMMA_RAMP_BYTES = 2048;
constexpr ULONG MP_GAMMA_RAMP_ENTRIES = 256;
struct MP_GAMMA_ENTRY {
  USHORT usRed;
  USHORT usGreen;
  USHORT usBlue;
  USHORT usReserved;
};
struct MP_GAMMA_RAMP {
  MP_GAMMA_ENTRY aEntries[MP_GAMMA_RAMP_ENTRIES];
};
static_assert(sizeof(MP_GAMMA_ENTRY) == 8 && offsetof(MP_GAMMA_ENTRY, usGreen) == 2 &&
              offsetof(MP_GAMMA_ENTRY, usBlue) == 4 && sizeof(MP_GAMMA_RAMP) == MP_GAMMA_RAMP_BYTES);

struct MP_THEATER_MODE {
  ULONG ulSize;  // 32
  ULONG ulReserved4;
  ULONG ulTheaterMode;   // "OvlTheaterMode"
  ULONG ulReserved12;
  ULONG ulSavedSettings;  // "OvlSavedSettings"
  ULONG ulTheaterWord;
  ULONG aulReserved[2];
};
static_assert(sizeof(MP_THEATER_MODE) == 32 && offsetof(MP_THEATER_MODE, ulTheaterWord) == 20);

struct MP_ROTATION_QUERY {
  ULONG ulReserved0;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulReserved12;
  ULONG ulOrientation;  // 1 and 3: quarter turns
  ULONG aulReserved[11];
};
static_assert(sizeof(MP_ROTATION_QUERY) == 64 && offsetof(MP_ROTATION_QUERY, ulOrientation) == 16);
struct MP_ROTATION_REPLY {
  ULONG ulReserved;
  ULONG ulAnswer;  // 0 allowed, 2 listed as not rotatable, 6 not on this adapter
};
static_assert(sizeof(MP_ROTATION_REPLY) == 8);
constexpr ULONG MP_UNSUPPORTED_ROTATION_MODES_BYTES = 256;

struct MP_ROTATION_ANGLE {
  ULONG ulAngle;
  ULONG ulPersist;  // nonzero: kept in "RotationAngle"
};
static_assert(sizeof(MP_ROTATION_ANGLE) == 8);

struct MP_DISPLAY_EDID_INFO {
  ULONG ulHorizontalDensity;
  ULONG ulVerticalDensity;
};
static_assert(sizeof(MP_DISPLAY_EDID_INFO) == 8);

constexpr ULONG MP_NOTIFY_DISPLAY_OBJECTS_BYTES = 36;

// IOCTL_MP_CHANGE_TIMING (exactly 36 bytes; the output's first dword may take the mode set's controller
// mask, but no bytes are reported).
struct MP_CHANGE_TIMING {
  DAL_MODE Mode;
  ULONG ulSurfaceOffset;  // for the mode set, as IOCTL_MP_SET_DISPLAY_MODE's
  ULONG ulPitch;          // pixels
  ULONG ulReserved28;
  ULONG ulRequest;  // MP_TIMING_FORCED_REFRESH: forced refresh; 0: end it
};
static_assert(sizeof(MP_CHANGE_TIMING) == 36 && offsetof(MP_CHANGE_TIMING, ulSurfaceOffset) == 20 &&
              offsetof(MP_CHANGE_TIMING, ulPitch) == 24 && offsetof(MP_CHANGE_TIMING, ulRequest) == 32);
constexpr ULONG MP_TIMING_FORCED_REFRESH = 0x80000000;  // with low 29 bits 1
constexpr ULONG MP_TIMING_REQUEST_MASK = 0x1FFFFFFF;

// IOCTL_MP_QUERY_DISPLAY_CONFIG: in exactly one DAL_MODE, out exactly this.
struct MP_DISPLAY_LIMITS {
  ULONG ulWidth;   // the view's display size for the mode (millimetres)
  ULONG ulHeight;
};
static_assert(sizeof(MP_DISPLAY_LIMITS) == 8 && offsetof(MP_DISPLAY_LIMITS, ulHeight) == 4);

// IOCTL_MP_ALLOC_OVERLAY input (at least 12 bytes; no output): the overlay surface the display layer is
// asked to fit beside the modes shown.
constexpr ULONG MP_OVERLAY_FORMAT_VIDEO = 0;  // packed 16-bit video (and any format not named below)
constexpr ULONG MP_OVERLAY_FORMAT_5_6_5 = 6;
constexpr ULONG MP_OVERLAY_FORMAT_1_5_5_5 = 7;
constexpr ULONG MP_OVERLAY_FORMAT_8_8_8_8 = 8;
struct MP_OVERLAY_REQUEST {
  ULONG ulPitch;   // bytes
  ULONG ulHeight;  // lines
  ULONG ulFormat;  // MP_OVERLAY_FORMAT_*
};
static_assert(sizeof(MP_OVERLAY_REQUEST) == 12 && offsetof(MP_OVERLAY_REQUEST, ulFormat) == 8);

// ==== library requests ====
constexpr ULONG MP_I2C_DATA_BYTES = 64;
// IOCTL_MP_CAIL_I2C_TRANSFER: in the header and ulLength data bytes, out at least the reply.
struct MP_I2C_TRANSFER {
  ULONG aulReserved[2];
  ULONG ulLine;       // 1, 2, 4 or 8
  ULONG ulOperation;  // 1 read, 2 write
  ULONG ulReadAddress;
  ULONG ulWriteAddress;
  ULONG ulReadCount;
  ULONG ulLength;  // data bytes to write, at most MP_I2C_DATA_BYTES
  ULONG ulSpeedKhz;
  UCHAR aucData[MP_I2C_DATA_BYTES];
};
static_assert(sizeof(MP_I2C_TRANSFER) == 100 && offsetof(MP_I2C_TRANSFER, ulReadAddress) == 16 &&
              offsetof(MP_I2C_TRANSFER, ulLength) == 28 && offsetof(MP_I2C_TRANSFER, aucData) == 36);
constexpr ULONG MP_I2C_TRANSFER_HEADER_BYTES = offsetof(MP_I2C_TRANSFER, aucData);
constexpr ULONG MP_I2C_REPLY_VERSION = 3;
struct MP_I2C_TRANSFER_REPLY {
  ULONG ulSize;     // sizeof(MP_I2C_TRANSFER_REPLY)
  ULONG ulVersion;  // MP_I2C_REPLY_VERSION
  ULONG ulResult;   // 0 done, 2-5 the library's refusals, 1 any other failure
  ULONG ulReadCount;  // a read: the bytes read
  UCHAR aucData[176];
};
static_assert(sizeof(MP_I2C_TRANSFER_REPLY) == 192 && offsetof(MP_I2C_TRANSFER_REPLY, aucData) == 16);

// IOCTL_MP_SET_NORTHBRIDGE_OPTIONS: in and out at least this record.
struct MP_NORTHBRIDGE_OPTIONS {
  ULONG ulSize;  // reply: sizeof(MP_NORTHBRIDGE_OPTIONS)
  ULONG ulReserved4;
  ULONG ulValue;  // in; reply: 0
  UCHAR ucOldSetting;  // reply: the host bridge's setting byte before
  UCHAR ucNewSetting;  // reply: and after
  UCHAR aucReserved[50];
};
static_assert(sizeof(MP_NORTHBRIDGE_OPTIONS) == 64 && offsetof(MP_NORTHBRIDGE_OPTIONS, ucOldSetting) == 12);

constexpr ULONG MP_CLOCK_INFO_BYTES = 32;
// IOCTL_MP_QUERY_CLOCK_INFO reply: the clock registers a client watches, as the ASIC-init library fills
// them. A register word with nonzero high 16 bits names an index/data pair (the index in the high half,
// the index register in the low; the data register follows it).
struct MP_CLOCK_INFO {
  ULONG ulCount;         // registers watched (0-3)
  ULONG ulMask;          // index-register bits written with the index; bit 31: take them from the register
  ULONG aulRegister[3];  // +8, +12, +16
  ULONG aulValue[3];     // +20, +24, +28: their values as last known
};
static_assert(sizeof(MP_CLOCK_INFO) == MP_CLOCK_INFO_BYTES && offsetof(MP_CLOCK_INFO, ulMask) == 4 &&
              offsetof(MP_CLOCK_INFO, aulRegister) == 8 && offsetof(MP_CLOCK_INFO, aulValue) == 20);
// IOCTL_MP_ADJUST_CLOCKS input: the second word of the adapter's device-handle pair (the miniport reads
// nothing of it: the clocks are set again from the ROM's values of the adapter that receives it).
struct MP_CLOCK_REQUEST {
  ULONG ulDeviceWord;
};
static_assert(sizeof(MP_CLOCK_REQUEST) == 4);

// IOCTL_MP_QUERY_BUS_CAPS_REQUEST reply and IOCTL_MP_SET_BUS_CAPS input (exactly 96 bytes; the set
// answers one ULONG, MP_BUS_CAPS_KEPT or MP_BUS_CAPS_FAST_WRITE_DROPPED).
constexpr ULONG MP_BUS_CAPS_QUERY_FLAGS = 3;
constexpr ULONG MP_BUS_CAPS_ANSWERED = 0x1, MP_BUS_CAPS_APPLY = 0x2;  // set: flags bits
constexpr ULONG MP_BUS_CAPS_KEPT = 2, MP_BUS_CAPS_FAST_WRITE_DROPPED = 3;
struct MP_BUS_CAPS {
  ULONG ulSize;  // 96
  ULONG ulFlags;  // query reply: MP_BUS_CAPS_QUERY_FLAGS; set: MP_BUS_CAPS_ANSWERED | MP_BUS_CAPS_APPLY
  ULONG ulValue;  // query: 1 when a request is pending; set: the answer (0 declines)
  ULONG ulBits;   // query: the pending bits; set: the accepted bits
  ULONG aulReserved[20];
};
static_assert(sizeof(MP_BUS_CAPS) == 96 && offsetof(MP_BUS_CAPS, ulFlags) == 4 && offsetof(MP_BUS_CAPS, ulValue) == 8 &&
              offsetof(MP_BUS_CAPS, ulBits) == 12);

// IOCTL_MP_CALL_VIDEO_BIOS (at least 20 bytes each way).
struct MP_VIDEO_BIOS_CALL {
  ULONG ulSize;  // 20 in the reply
  USHORT usAx, usBx, usCx, usDx, usSi, usDi;
  ULONG ulReserved;
};
static_assert(sizeof(MP_VIDEO_BIOS_CALL) == 20 && offsetof(MP_VIDEO_BIOS_CALL, usDi) == 14);

// IOCTL_MP_ACCESS_REGISTERS (exactly 16 in, 4 out).
struct MP_REGISTER_ACCESS {
  ULONG ulFlags;  // bit 2 read-modify-write, bit 1 write, bit 0 read
  ULONG ulOffset;  // bytes
  ULONG ulValue;
  ULONG ulMask;
};
static_assert(sizeof(MP_REGISTER_ACCESS) == 16);

// IOCTL_MP_RECOVERY_LOG.
constexpr ULONG MP_RECOVERY_LOG_REVIVEX = 1;  // log id of "RevivexLog"
constexpr ULONG MP_RECOVERY_LOG_APPEND = 1;   // operations
constexpr ULONG MP_RECOVERY_LOG_CLEAR = 2;
constexpr ULONG MP_RECOVERY_LOG_LENGTH = 3;
constexpr ULONG MP_RECOVERY_LOG_READ = 4;
struct MP_RECOVERY_LOG_REQUEST {
  ULONG ulLogId;  // MP_RECOVERY_LOG_REVIVEX
  ULONG ulOperation;  // MP_RECOVERY_LOG_*
  ULONG ulArgument;
  PVOID pvBuffer;
};
constexpr ULONG MP_RECOVERY_LOG_REQUEST_SIZE = sizeof(MP_RECOVERY_LOG_REQUEST);
static_assert(offsetof(MP_RECOVERY_LOG_REQUEST, ulOperation) == 4 && offsetof(MP_RECOVERY_LOG_REQUEST, ulArgument) == 8 &&
              offsetof(MP_RECOVERY_LOG_REQUEST, pvBuffer) >= 12 &&
              (sizeof(PVOID) != 4 || MP_RECOVERY_LOG_REQUEST_SIZE == 16));
struct MP_RECOVERY_LOG_REPLY {
  ULONG ulLength;
  PVOID pvBuffer;
};
constexpr ULONG MP_RECOVERY_LOG_REPLY_SIZE = sizeof(MP_RECOVERY_LOG_REPLY);
static_assert(offsetof(MP_RECOVERY_LOG_REPLY, ulLength) == 0 && (sizeof(PVOID) != 4 || MP_RECOVERY_LOG_REPLY_SIZE == 8));

// The memory manager's client record kept for the diagnostic snapshot (IOCTL_MP_ENGINE_RECOVERY input,
// IOCTL_MP_STORE_CLIENT_BLOCK).
constexpr ULONG MP_CLIENT_RECORD_BYTES = 288;
struct MP_CLIENT_HEADER {
  ULONG aulReserved[2];
  ULONG ulRegister1400;  // expected value of register 1400
  ULONG ulRegister1401;
  PVOID pvClientRecord;  // MP_CLIENT_RECORD_BYTES; the miniport writes the size into its first dword
};
constexpr ULONG MP_CLIENT_HEADER_SIZE = sizeof(MP_CLIENT_HEADER);
static_assert(offsetof(MP_CLIENT_HEADER, ulRegister1400) == 8 && offsetof(MP_CLIENT_HEADER, pvClientRecord) == 16);

constexpr ULONG MP_CAIL_REQUEST_BYTES = 4;
// Single-dword requests of the library group: IOCTL_MP_CAIL_REQUEST (the special request's word in the low
// 16 bits), IOCTL_MP_SET_VIEW_STATE (orientation 1-4), IOCTL_MP_SET_CLOCK_GATING (1 active, else idle),
// and the 4-byte answer of IOCTL_MP_QUERY_CAPABILITY_STRINGS (the bytes the whole string takes).
struct MP_CAIL_SPECIAL_REQUEST {
  ULONG ulWord;
};
struct MP_VIEW_STATE_REQUEST {
  ULONG ulOrientation;
};
struct MP_CLOCK_GATING_REQUEST {
  ULONG ulMode;
};
struct MP_CAPABILITY_STRINGS_SIZE {
  ULONG ulBytes;
};
static_assert(sizeof(MP_CAIL_SPECIAL_REQUEST) == MP_CAIL_REQUEST_BYTES && sizeof(MP_VIEW_STATE_REQUEST) == 4 &&
              sizeof(MP_CLOCK_GATING_REQUEST) == 4 && sizeof(MP_CAPABILITY_STRINGS_SIZE) == 4);
// The multimedia memory record of IOCTL_MP_QUERY_MM_INFO and IOCTL_MP_SET_MM_SETTINGS: the first address of
// the AGP, PCI-GART and frame-buffer regions, then each region's total, size and chip address.
struct MP_MM_REGION {
  ULONG ulTotal;
  ULONG ulSize;
  ULONG ulSecond;  // chip address
};
struct MP_MM_MEMORY {
  PVOID apvFirst[3];  // kernel addresses: AGP, PCI-GART, frame buffer
  MP_MM_REGION aRegions[3];
};
constexpr ULONG MP_MM_MEMORY_BYTES = sizeof(MP_MM_MEMORY);
static_assert(sizeof(MP_MM_REGION) == 12 && offsetof(MP_MM_MEMORY, aRegions) == 3 * sizeof(PVOID));

// ==== interrupts, time stamps, flips ====
struct MP_INTERRUPT_CLIENT_REQUEST {
  ULONG ulKind;  // 2 event, 64 trigger
  PVOID pvEventHandle;
  ULONG ulSourceId;  // MP_IRQ_*
  ULONG ulFlags;     // 0x10 required for kind requests
  PVOID pvEngineEvent;
};
constexpr ULONG MP_INTERRUPT_CLIENT_REQUEST_SIZE = sizeof(MP_INTERRUPT_CLIENT_REQUEST);
static_assert(offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEventHandle) == sizeof(PVOID) &&
              offsetof(MP_INTERRUPT_CLIENT_REQUEST, ulSourceId) == 2 * sizeof(PVOID) &&
              offsetof(MP_INTERRUPT_CLIENT_REQUEST, ulFlags) == 2 * sizeof(PVOID) + 4 &&
              offsetof(MP_INTERRUPT_CLIENT_REQUEST, pvEngineEvent) == 2 * sizeof(PVOID) + 8 &&
              (sizeof(PVOID) != 4 || MP_INTERRUPT_CLIENT_REQUEST_SIZE == 20));

struct MP_TIMESTAMP_WAIT_REQUEST {
  ULONG ulSize;  // at least MP_TIMESTAMP_WAIT_REQUEST_SIZE
  PVOID pvEngineEvent;  // an engine event (its first field is the kernel event)
  ULONG ulPriorityIncrement;  // below 8
  ULONG ulSourceId;
  ULONGLONG* pullWrittenStamp1;  // stamps the command processor writes back
  ULONGLONG* pullWrittenStamp2;
};
constexpr ULONG MP_TIMESTAMP_WAIT_REQUEST_SIZE = sizeof(MP_TIMESTAMP_WAIT_REQUEST);
static_assert(offsetof(MP_TIMESTAMP_WAIT_REQUEST, ulSize) == 0 &&
              offsetof(MP_TIMESTAMP_WAIT_REQUEST, pvEngineEvent) == sizeof(PVOID) &&
              offsetof(MP_TIMESTAMP_WAIT_REQUEST, ulPriorityIncrement) == 2 * sizeof(PVOID) &&
              offsetof(MP_TIMESTAMP_WAIT_REQUEST, ulSourceId) == 2 * sizeof(PVOID) + 4 &&
              offsetof(MP_TIMESTAMP_WAIT_REQUEST, pullWrittenStamp1) == 2 * sizeof(PVOID) + 8 &&
              (sizeof(PVOID) != 4 || MP_TIMESTAMP_WAIT_REQUEST_SIZE == 24));
struct MP_TIMESTAMP_WAIT_REPLY {
  ULONG ulSize;  // at least MP_TIMESTAMP_WAIT_REPLY_SIZE in, the size out
  ULONGLONG* pullAwaitedStamp1;  // the memory manager writes the awaited values here
  ULONGLONG* pullAwaitedStamp2;
};
constexpr ULONG MP_TIMESTAMP_WAIT_REPLY_SIZE = sizeof(MP_TIMESTAMP_WAIT_REPLY);
static_assert(offsetof(MP_TIMESTAMP_WAIT_REPLY, pullAwaitedStamp1) == sizeof(PVOID) &&
              offsetof(MP_TIMESTAMP_WAIT_REPLY, pullAwaitedStamp2) == 2 * sizeof(PVOID) &&
              (sizeof(PVOID) != 4 || MP_TIMESTAMP_WAIT_REPLY_SIZE == 12));

// IOCTL_MP_MOVE_MEMORY reply (IOCTL_MP_ZERO_MEMORY clears them): interrupt-callback entries, time-stamp
// interrupts acknowledged, waiter events set, time-stamp DPCs run.
struct MP_INTERRUPT_COUNTERS {
  ULONG aulCounters[4];
};
static_assert(sizeof(MP_INTERRUPT_COUNTERS) == 16);

// The flip record a display driver hands over with IOCTL_MP_START_FLIP_TIMER (copied by the miniport).
struct MP_FLIP_RECORD {
  ULONG ulFlags;  // bit 25 skip, bit 28 move the addresses down by the delta, bit 29 up
  ULONG ulDelta;  // bytes
  ULONG aulReserved8[3];
  ULONG ulFrameCountSeen;
  ULONG ulFrameCountLatest;
  ULONG ulReserved28;
};
static_assert(sizeof(MP_FLIP_RECORD) == 32 && offsetof(MP_FLIP_RECORD, ulFrameCountSeen) == 20);
struct MP_FLIP_TIMER_REQUEST {
  ULONG ulDelayMs;
  ULONG ulReserved;
  MP_FLIP_RECORD* pFlipRecord;
};
constexpr ULONG MP_FLIP_TIMER_REQUEST_SIZE = sizeof(MP_FLIP_TIMER_REQUEST);
static_assert(offsetof(MP_FLIP_TIMER_REQUEST, pFlipRecord) == 8 &&
              (sizeof(PVOID) != 4 || MP_FLIP_TIMER_REQUEST_SIZE == 12));
constexpr ULONG MP_FLIP_TIMER_REPLY_BYTES = 4;  // 1 started, 0 refused

// ==== system lock record, client events, messages, objects, worker thread ====

// The driver-wide lock record every display driver and the memory manager use to serialise their
// use of the hardware; IOCTL_MP_GET_SYNC_BLOCK answers its address (MP_SYNC_BLOCK_REPLY). The
// miniport only sets it up; its users take the lock by the protocol they share. The set routine sets
// an event without waiting; the wait routine waits on an event with a time-out in 100 ns units
// (negative: relative; null: none) and answers TRUE when the event was signalled.
// The owner word of a free lock: no thread object lives at this (odd) address.
constexpr ULONG_PTR MP_SYNC_NO_OWNER = 0xFFFFFFFF;
// ulThree once the miniport has set the record up; users accept a record only with this value.
constexpr ULONG MP_SYNC_LAYOUT = 3;
using PFN_MP_SYNC_SET = LONG (*)(PVOID Event);
using PFN_MP_SYNC_WAIT = BOOLEAN (*)(PVOID Event, PLARGE_INTEGER Timeout);
struct MP_SYNC_BLOCK {
  LONG lLockCount;  // holders and waiters; interlocked only
  ULONG_PTR ulOwner;  // the holder's thread object, MP_SYNC_NO_OWNER when free
  LONG lRecursion;
  PVOID pvHandOffEvent;  // synchronization event: a releasing thread hands the lock to a waiter
  LONG lHeavyDepth;      // 0 quiet, 1 a heavy operation ended recently, 2+ heavy operations running
  LONG lLightCountdown;  // light operations left before the depth falls from 1 to 0
  PVOID pvSleepEvent;    // synchronization event nobody sets: users sleep on it with a time-out
  ULONG ulZero28;
  ULONGLONG ullActivity;  // weights of the operations in flight (mp_activity.h)
  UCHAR aucZero40[16];
  ULONG ulDriverLightWord;  // a word of the display drivers' light path (zero from the miniport)
  ULONG ulThree;  // MP_SYNC_LAYOUT
  ULONG ulZero64;
  PFN_MP_SYNC_SET pfnSet;
  PFN_MP_SYNC_WAIT pfnWait;
  ULONG ulZero76;
};
constexpr ULONG MP_SYNC_BLOCK_SIZE = sizeof(MP_SYNC_BLOCK);
static_assert(offsetof(MP_SYNC_BLOCK, lLockCount) == 0 && offsetof(MP_SYNC_BLOCK, ulOwner) == sizeof(void*));
static_assert(offsetof(MP_SYNC_BLOCK, ullActivity) % alignof(ULONGLONG) == 0);
static_assert(offsetof(MP_SYNC_BLOCK, ulDriverLightWord) - offsetof(MP_SYNC_BLOCK, ullActivity) == 24 &&
              offsetof(MP_SYNC_BLOCK, ulThree) - offsetof(MP_SYNC_BLOCK, ullActivity) == 28);
struct MP_SYNC_BLOCK_REPLY {
  MP_SYNC_BLOCK* pSyncBlock;
};
constexpr ULONG MP_SYNC_BLOCK_REPLY_SIZE = sizeof(MP_SYNC_BLOCK_REPLY);

// IOCTL_MP_REGISTER_EVENT and IOCTL_MP_SET_CLIENT_EVENT.
struct MP_CLIENT_EVENT_REQUEST {
  PVOID pvEvent;  // ignored by IOCTL_MP_SET_CLIENT_EVENT
  ULONG ulClientId;
  ULONG ulOperation;  // register: 1 registers, else unregisters
};
constexpr ULONG MP_CLIENT_EVENT_REQUEST_SIZE = sizeof(MP_CLIENT_EVENT_REQUEST);
constexpr ULONG MP_CLIENT_ROTATION = 1;
constexpr ULONG MP_CLIENT_DISPLAYS_CHANGED = 16;
constexpr ULONG MP_CLIENT_MESSAGE = 32;
constexpr ULONG MP_CLIENT_REGISTERED = 128;

// IOCTL_MP_GET_MESSAGE: in exactly the header, out the header and ulCapacity payload bytes.
constexpr ULONG MP_MESSAGE_PAYLOAD_BYTES = 256;  // payload area of a ring
struct MP_MESSAGE {
  ULONG ulReserved0;
  ULONG ulCode;  // out
  ULONG aulReserved8[4];
  ULONG ulCapacity;  // in: payload bytes that follow the header
  ULONG ulReserved28;  // the first payload dword
};
static_assert(sizeof(MP_MESSAGE) == 32 && offsetof(MP_MESSAGE, ulCapacity) == 24);
constexpr ULONG MP_MESSAGE_HEADER_BYTES = 28;
constexpr ULONG MP_POST_MESSAGE_BYTES = 4;
constexpr ULONG MP_MESSAGE_RECOVERED = 0x12009;
constexpr ULONG MP_MESSAGE_RECOVERY_DONE = 0x1200A;

// IOCTL_MP_REFERENCE_OBJECT(2), IOCTL_MP_DEREFERENCE_OBJECT(2), IOCTL_MP_SET_EVENT(2).
struct MP_OBJECT_REQUEST {
  PVOID pvObject;  // a handle in, the object out (reference); the object (dereference, set)
  ULONG_PTR aulReserved[2];
};
constexpr ULONG MP_OBJECT_REQUEST_SIZE = sizeof(MP_OBJECT_REQUEST);
static_assert(offsetof(MP_OBJECT_REQUEST, pvObject) == 0 && (sizeof(PVOID) != 4 || MP_OBJECT_REQUEST_SIZE == 12));

// IOCTL_MP_WAIT_OBJECT: in and out.
constexpr ULONG MP_WAIT_FOREVER = 0xFFFFFFFF;
struct MP_WAIT_OBJECT_REQUEST {
  PVOID pvObject;
  ULONG ulTimeoutMs;  // MP_WAIT_FOREVER: no limit
  ULONG ulTimedOut;   // out
};
constexpr ULONG MP_WAIT_OBJECT_REQUEST_SIZE = sizeof(MP_WAIT_OBJECT_REQUEST);
static_assert(offsetof(MP_WAIT_OBJECT_REQUEST, ulTimeoutMs) == sizeof(PVOID) &&
              offsetof(MP_WAIT_OBJECT_REQUEST, ulTimedOut) == sizeof(PVOID) + 4 &&
              (sizeof(PVOID) != 4 || MP_WAIT_OBJECT_REQUEST_SIZE == 12));

// IOCTL_MP_CREATE_WORKER_THREAD: in this record, out the thread object (MP_WORKER_THREAD).
using PFN_MP_WORKER_ROUTINE = void (*)(PVOID Context);
struct MP_WORKER_THREAD_REQUEST {
  ULONG_PTR ulReserved;
  PVOID pvContext;
  PFN_MP_WORKER_ROUTINE pfnRoutine;
};
constexpr ULONG MP_WORKER_THREAD_REQUEST_SIZE = sizeof(MP_WORKER_THREAD_REQUEST);
struct MP_WORKER_THREAD {
  PVOID pvThread;  // IOCTL_MP_WAIT_WORKER_THREAD input as well
};
constexpr ULONG MP_WORKER_THREAD_SIZE = sizeof(MP_WORKER_THREAD);

// ==== video and AGP memory ====
constexpr ULONG MP_MEMORY_KIND_AGP = 0;
constexpr ULONG MP_MEMORY_KIND_FRAME_BUFFER = 1;
constexpr ULONG MP_MEMORY_KIND_INVISIBLE_FRAME_BUFFER = 2;
constexpr ULONG MP_MEMORY_KIND_GART_USWC = 3;
constexpr ULONG MP_MEMORY_KIND_PCI_GART = 4;
constexpr ULONG MP_MEMORY_KIND_GART_CACHEABLE = 5;
constexpr ULONG MP_MEMORY_KIND_NON_PAGEABLE = 6;
constexpr ULONG MP_MEMORY_KIND_PAGEABLE = 7;
constexpr ULONG MP_MEMORY_KIND_SHARED_PAGEABLE = 8;
constexpr ULONG MP_MEMORY_KINDS = 9;
constexpr ULONG MP_MEMORY_NOT_SET = 0xFFFFFFFF;  // bus and chip addresses until set

// A block of memory the engine reaches by bus address (memory requests, layout descriptors).
struct MP_MEMORY_BLOCK {
  ULONG ulSize;  // MP_MEMORY_BLOCK_SIZE
  ULONG ulKind;
  ULONG ulBusAddressLow;
  ULONG ulBusAddressHigh;
  PVOID pvKernelAddress;
  PVOID pvMdl;  // page-allocated blocks only
  ULONG ulChipAddress;
  ULONG ulLength;
  ULONG ulForm;  // 0 pool, 1 pages with a descriptor list, 2 entered into the PCI-GART table
  ULONG ulZero;
};
constexpr ULONG MP_MEMORY_BLOCK_SIZE = sizeof(MP_MEMORY_BLOCK);
static_assert(offsetof(MP_MEMORY_BLOCK, pvKernelAddress) == 16);

// IOCTL_MP_ALLOC_MEMORY / IOCTL_MP_ALLOC_NONPAGED_BLOCK: in exactly one ULONG size. IOCTL_MP_ALLOC_MEMORY
// answers, and IOCTL_MP_FREE_MEMORY / IOCTL_MP_FREE_NONPAGED_BLOCK take, exactly one address.
struct MP_MEMORY_ADDRESS {
  PVOID pvAddress;
};
constexpr ULONG MP_MEMORY_ADDRESS_SIZE = sizeof(MP_MEMORY_ADDRESS);

// IOCTL_MP_ALLOC_VIDEO_MEMORY input (exactly 16 bytes; the reply is an MP_MEMORY_BLOCK). The flags the
// memory manager sends choose the pool: with the pooled GART the entry flags 4 x bit 3 + 8 x bit 2 +
// (2 with bit 1, else 1) give 14 for the write-combined pool and 13 for the cacheable one; without it
// every request goes to the PCI-GART table.
constexpr ULONG MP_VIDEO_MEMORY_GART_USWC = 14;       // "GART USWC"
constexpr ULONG MP_VIDEO_MEMORY_GART_CACHEABLE = 13;  // "GART Cacheable"
constexpr ULONG MP_VIDEO_MEMORY_PCI_GART = 0;         // "PCI GART"
struct MP_VIDEO_MEMORY_REQUEST {
  ULONG ulFlags;  // MP_VIDEO_MEMORY_*
  ULONG ulLength;
  ULONG ulChipAddress;  // 0: the table's next free place
  ULONG ulReserved;
};
static_assert(sizeof(MP_VIDEO_MEMORY_REQUEST) == 16);

// IOCTL_MP_QUERY_MEMORY_LAYOUT reply.
struct MP_MEMORY_LAYOUT {
  ULONG ulSize;  // MP_MEMORY_LAYOUT_SIZE
  ULONG ulZero;
  MP_MEMORY_BLOCK aBlocks[MP_MEMORY_KINDS];  // by kind
  ULONG ulZero368;
  ULONG ulAgpCommittedPages;
  ULONG ulAgpUsableSize;
  ULONG ulPciGartApertureSize;
  ULONG ulGartUswcPoolSize;
  ULONG ulGartCacheablePoolSize;
  ULONG ulReservedRegionCount;
  ULONG ulMemorySize;
};
constexpr ULONG MP_MEMORY_LAYOUT_SIZE = sizeof(MP_MEMORY_LAYOUT);
static_assert(offsetof(MP_MEMORY_LAYOUT, ulMemorySize) - offsetof(MP_MEMORY_LAYOUT, ulZero368) == 28);

// IOCTL_MP_QUERY_RESERVED_REGIONS: in exactly one ULONG count, out count regions.
struct MP_RESERVED_REGION {
  ULONG ulOffset;
  ULONG ulSize;
};
static_assert(sizeof(MP_RESERVED_REGION) == 8 && offsetof(MP_RESERVED_REGION, ulSize) == 4);

struct MP_MEMORY_POOLS {
  ULONG ulZero;
  ULONG ulHostBridgeGart;
  ULONG ulTransferPool;
  ULONG ulReserved12;
  ULONG ulChipAddress;
  ULONG ulPages;
};
static_assert(sizeof(MP_MEMORY_POOLS) == 24);

struct MP_SHARED_VALUES {
  ULONG ulDriverValue;
  ULONG ulDriverSlot;  // 1 or 2, 0xFF when none
};
static_assert(sizeof(MP_SHARED_VALUES) == 8);

// IOCTL_MP_AGP_COMMIT / IOCTL_MP_AGP_FREE (exactly 8 bytes).
struct MP_AGP_RANGE {
  ULONG ulOffset;
  ULONG ulSize;
};
static_assert(sizeof(MP_AGP_RANGE) == 8);

// IOCTL_MP_AGP_MAP_TO_PROCESS / IOCTL_MP_AGP_UNMAP_FROM_PROCESS.
struct MP_AGP_PROCESS_MAPPING {
  HANDLE hProcess;
  ULONG ulOffset;
  ULONG ulLength;
  ULONG_PTR ulReserved;  // unmap of a kernel-buffer view: its user address
  PVOID pvReservation;   // unmap: the mapping's reservation, or null for a kernel-buffer view
};
constexpr ULONG MP_AGP_PROCESS_MAPPING_SIZE = sizeof(MP_AGP_PROCESS_MAPPING);
// Word places in units of the address width (four bytes on the 32-bit target: 0, 4, 8, 12, 16; 20 bytes).
static_assert(offsetof(MP_AGP_PROCESS_MAPPING, ulOffset) == sizeof(PVOID) &&
              offsetof(MP_AGP_PROCESS_MAPPING, ulLength) == sizeof(PVOID) + 4 &&
              offsetof(MP_AGP_PROCESS_MAPPING, ulReserved) == sizeof(PVOID) + 8 &&
              offsetof(MP_AGP_PROCESS_MAPPING, pvReservation) == 2 * sizeof(PVOID) + 8 &&
              MP_AGP_PROCESS_MAPPING_SIZE == 3 * sizeof(PVOID) + 8);
struct MP_AGP_PROCESS_MAPPING_REPLY {
  ULONG ulOffset;
  ULONG ulLength;
  PVOID pvUserAddress;  // the view's address plus the offset's place within its page
  PVOID pvReservation;  // null: a kernel-buffer view
};
constexpr ULONG MP_AGP_PROCESS_MAPPING_REPLY_SIZE = sizeof(MP_AGP_PROCESS_MAPPING_REPLY);
// 0, 4, 8, 12; 16 bytes on the 32-bit target.
static_assert(offsetof(MP_AGP_PROCESS_MAPPING_REPLY, ulLength) == 4 &&
              offsetof(MP_AGP_PROCESS_MAPPING_REPLY, pvUserAddress) == 8 &&
              offsetof(MP_AGP_PROCESS_MAPPING_REPLY, pvReservation) == 8 + sizeof(PVOID) &&
              MP_AGP_PROCESS_MAPPING_REPLY_SIZE == 8 + 2 * sizeof(PVOID));

struct MP_AGP_APERTURE {
  ULONG ulBaseOffset;
  ULONG aulZero[2];
  ULONG ulSize;
  ULONG ulZero16;
};
static_assert(sizeof(MP_AGP_APERTURE) == 20);

// ==== GART ====

// IOCTL_MP_QUERY_PCIGART_INFO reply and IOCTL_MP_SETUP_PCIGART input.
struct MP_PCIGART_INFO {
  ULONG ulTableBytes;
  ULONG ulPageSize;  // 4096
  PVOID pvTable;     // kernel address
  ULONG ulTablePhysicalLow;
  ULONG ulTablePhysicalHigh;
};
constexpr ULONG MP_PCIGART_INFO_SIZE = sizeof(MP_PCIGART_INFO);
static_assert(offsetof(MP_PCIGART_INFO, ulPageSize) == 4 && offsetof(MP_PCIGART_INFO, pvTable) == 8 &&
              offsetof(MP_PCIGART_INFO, ulTablePhysicalLow) == 8 + sizeof(PVOID) &&
              (sizeof(PVOID) != 4 || MP_PCIGART_INFO_SIZE == 20));

// IOCTL_MP_PCIGART_MAP input.
struct MP_PCIGART_MAP_REQUEST {
  ULONG ulOperation;  // 0 clear the table, 1 enter a kernel range
  ULONG ulChipAddress;
  PVOID pvKernelAddress;
  ULONG ulLength;
  ULONG ulFlags;
};
constexpr ULONG MP_PCIGART_MAP_REQUEST_SIZE = sizeof(MP_PCIGART_MAP_REQUEST);
static_assert(offsetof(MP_PCIGART_MAP_REQUEST, ulChipAddress) == 4 && offsetof(MP_PCIGART_MAP_REQUEST, pvKernelAddress) == 8 &&
              offsetof(MP_PCIGART_MAP_REQUEST, ulLength) == 8 + sizeof(PVOID) &&
              offsetof(MP_PCIGART_MAP_REQUEST, ulFlags) == 12 + sizeof(PVOID) &&
              (sizeof(PVOID) != 4 || MP_PCIGART_MAP_REQUEST_SIZE == 20));

// IOCTL_MP_LOCK_GART_MEMORY: in and out.
struct MP_LOCK_GART_REQUEST {
  PVOID pvUserAddress;
  PVOID pvMdl;  // a list of an earlier lock, or null: lock now
  ULONG ulPageIndex;  // in/out for the physical-run form
  ULONG ulLength;
  ULONG ulFlags;
  ULONG ulEntryIndex;  // PCI-GART form
  ULONG ulChipAddress;  // pooled-GART form
};
constexpr ULONG MP_LOCK_GART_REQUEST_SIZE = sizeof(MP_LOCK_GART_REQUEST);
static_assert(offsetof(MP_LOCK_GART_REQUEST, pvMdl) == sizeof(PVOID) &&
              offsetof(MP_LOCK_GART_REQUEST, ulPageIndex) == 2 * sizeof(PVOID) &&
              offsetof(MP_LOCK_GART_REQUEST, ulChipAddress) == 2 * sizeof(PVOID) + 16 &&
              (sizeof(PVOID) != 4 || MP_LOCK_GART_REQUEST_SIZE == 28));
struct MP_LOCK_GART_REPLY {
  PVOID pvMdl;
  ULONG ulPages;  // page index (physical runs), 4 x pages (pooled GART) or pages (PCI-GART)
  ULONGLONG ullAddress;
  ULONG ulLength;
  ULONG ulForm;  // 0 more runs follow, 1 host-bridge GART or run, 2 GART table, 8 pooled GART
  ULONG ulStatus;
};
constexpr ULONG MP_LOCK_GART_REPLY_SIZE = sizeof(MP_LOCK_GART_REPLY);
// The address is 64 bits wide here (a physical run may lie above 4 GB), so the reply keeps the order of
// its words, not their offsets.
static_assert(offsetof(MP_LOCK_GART_REPLY, ulPages) == sizeof(PVOID) &&
              offsetof(MP_LOCK_GART_REPLY, ulLength) == offsetof(MP_LOCK_GART_REPLY, ullAddress) + 8 &&
              offsetof(MP_LOCK_GART_REPLY, ulStatus) == offsetof(MP_LOCK_GART_REPLY, ullAddress) + 16);
// IOCTL_MP_UNLOCK_GART_MEMORY input.
struct MP_UNLOCK_GART_REQUEST {
  PVOID pvMdl;
  ULONG ulFlags;  // bit 0: the pages were entered into the host bridge's table
};
constexpr ULONG MP_UNLOCK_GART_REQUEST_SIZE = sizeof(MP_UNLOCK_GART_REQUEST);
static_assert(offsetof(MP_UNLOCK_GART_REQUEST, ulFlags) == sizeof(PVOID) &&
              (sizeof(PVOID) != 4 || MP_UNLOCK_GART_REQUEST_SIZE == 8));

// ==== kernel services for the display drivers and the memory manager ====

// IOCTL_MP_ALLOC_POOL: in ULONG size, out the block's address. IOCTL_MP_FREE_POOL: in the address.
struct MP_POOL_BLOCK {
  PVOID pvBlock;
};
constexpr ULONG MP_POOL_BLOCK_SIZE = sizeof(MP_POOL_BLOCK);

// IOCTL_MP_GET_PROCESS_ID: one record in and out.
constexpr ULONG_PTR MP_CURRENT_PROCESS = 0xFFFFFFFF;
struct MP_PROCESS_ID_REQUEST {
  HANDLE hProcess;        // MP_CURRENT_PROCESS: the caller
  ULONG_PTR ulProcessId;  // out
  ULONG ulValue;          // copied through
};
constexpr ULONG MP_PROCESS_ID_REQUEST_SIZE = sizeof(MP_PROCESS_ID_REQUEST);
static_assert(offsetof(MP_PROCESS_ID_REQUEST, ulProcessId) == sizeof(PVOID) &&
              offsetof(MP_PROCESS_ID_REQUEST, ulValue) == 2 * sizeof(PVOID) &&
              MP_PROCESS_ID_REQUEST_SIZE == 3 * sizeof(PVOID));  // 12 bytes on the 32-bit target

// IOCTL_MP_GET_CURRENT_PROCESS: out exactly one process object.
struct MP_PROCESS_OBJECT {
  PVOID pvProcess;
};
constexpr ULONG MP_PROCESS_OBJECT_SIZE = sizeof(MP_PROCESS_OBJECT);
static_assert(MP_PROCESS_OBJECT_SIZE == sizeof(PVOID));

// IOCTL_MP_MAP_PAGE_TO_PROCESS: in exactly this record, out exactly one ULONG (1 mapped, 0 not).
struct MP_MAP_PAGE_REQUEST {
  PVOID pvProcess;
  PVOID pvUserAddress;
  ULONG ulLength;
};
constexpr ULONG MP_MAP_PAGE_REQUEST_SIZE = sizeof(MP_MAP_PAGE_REQUEST);
static_assert(offsetof(MP_MAP_PAGE_REQUEST, pvUserAddress) == sizeof(PVOID) &&
              offsetof(MP_MAP_PAGE_REQUEST, ulLength) == 2 * sizeof(PVOID) &&
              MP_MAP_PAGE_REQUEST_SIZE == 3 * sizeof(PVOID));  // 12 bytes on the 32-bit target
struct MP_MAP_PAGE_REPLY {
  ULONG ulMapped;
};
static_assert(sizeof(MP_MAP_PAGE_REPLY) == 4);

// IOCTL_MP_MAP_POOL_TO_PROCESS, IOCTL_MP_MAP_KERNEL_BUFFER, IOCTL_MP_UNMAP_KERNEL_BUFFER: in this record
// (the address is the kernel address to map, or the user address to unmap), out the reply (mapping only).
struct MP_PROCESS_MAPPING {
  HANDLE hProcess;  // MP_CURRENT_PROCESS: the caller
  ULONG_PTR ulValue;
  ULONG ulLength;
  PVOID pvAddress;
  ULONG_PTR ulReserved;
};
constexpr ULONG MP_PROCESS_MAPPING_SIZE = sizeof(MP_PROCESS_MAPPING);
// 0, 4, 8, 12, 16; 20 bytes on the 32-bit target.
static_assert(offsetof(MP_PROCESS_MAPPING, ulValue) == sizeof(PVOID) &&
              offsetof(MP_PROCESS_MAPPING, ulLength) == 2 * sizeof(PVOID) &&
              offsetof(MP_PROCESS_MAPPING, pvAddress) == 3 * sizeof(PVOID) &&
              offsetof(MP_PROCESS_MAPPING, ulReserved) == 4 * sizeof(PVOID) &&
              MP_PROCESS_MAPPING_SIZE == 5 * sizeof(PVOID));
struct MP_PROCESS_MAPPING_REPLY {
  ULONG_PTR ulValue;
  ULONG ulLength;
  PVOID pvUserAddress;
  ULONG_PTR ulZero;
};
constexpr ULONG MP_PROCESS_MAPPING_REPLY_SIZE = sizeof(MP_PROCESS_MAPPING_REPLY);
// 0, 4, 8, 12; 16 bytes on the 32-bit target.
static_assert(offsetof(MP_PROCESS_MAPPING_REPLY, ulLength) == sizeof(PVOID) &&
              offsetof(MP_PROCESS_MAPPING_REPLY, pvUserAddress) == 2 * sizeof(PVOID) &&
              offsetof(MP_PROCESS_MAPPING_REPLY, ulZero) == 3 * sizeof(PVOID) &&
              MP_PROCESS_MAPPING_REPLY_SIZE == 4 * sizeof(PVOID));

// IOCTL_MP_LOCK_USER_BUFFER / IOCTL_MP_UNLOCK_USER_BUFFER.
struct MP_USER_BUFFER_LOCK {
  PVOID pvAddress;
  ULONG ulLength;
  PULONG pulPageList;  // one ULONG physical address (low dword) per page
};
constexpr ULONG MP_USER_BUFFER_LOCK_SIZE = sizeof(MP_USER_BUFFER_LOCK);

// IOCTL_MP_LOCK_USER_PAGES: in ULONG page-directory index (0-1023), out this record.
struct MP_USER_PAGE_TABLE {
  PVOID pvLock;
  PVOID pvUserAddress;
};
constexpr ULONG MP_USER_PAGE_TABLE_SIZE = sizeof(MP_USER_PAGE_TABLE);
constexpr ULONG MP_PAGE_DIRECTORY_ENTRIES = 1024;
// IOCTL_MP_UNLOCK_USER_PAGES: in this record.
struct MP_USER_PAGE_TABLES {
  PVOID apvLocks[MP_PAGE_DIRECTORY_ENTRIES];
  PVOID apvUserAddresses[MP_PAGE_DIRECTORY_ENTRIES];
};
constexpr ULONG MP_USER_PAGE_TABLES_SIZE = sizeof(MP_USER_PAGE_TABLES);

// IOCTL_MP_MAP_REGISTERS_USER: out this record.
struct MP_REGISTERS_USER {
  ULONG_PTR ulReserved;
  PVOID pvRegisters;  // the register aperture in the calling process, or null
};
constexpr ULONG MP_REGISTERS_USER_SIZE = sizeof(MP_REGISTERS_USER);
static_assert(offsetof(MP_REGISTERS_USER, pvRegisters) == sizeof(PVOID) &&
              MP_REGISTERS_USER_SIZE == 2 * sizeof(PVOID));  // 8 bytes on the 32-bit target

// IOCTL_MP_PROBE: in at least this many bytes; no action.
constexpr ULONG MP_PROBE_INPUT_BYTES = 8;
struct MP_PROBE_REQUEST {
  ULONG_PTR ulAll;  // all ones
  PVOID pvAddress;
};
static_assert(sizeof(MP_PROBE_REQUEST) >= MP_PROBE_INPUT_BYTES && (sizeof(PVOID) != 4 || sizeof(MP_PROBE_REQUEST) == 8));

// IOCTL_MP_LOCK_PAGEABLE_DATA: in exactly one address, out the section handle.
struct MP_PAGEABLE_SECTION {
  PVOID pvAddress;
};
constexpr ULONG MP_PAGEABLE_SECTION_SIZE = sizeof(MP_PAGEABLE_SECTION);

// IOCTL_MP_CHECK_BUFFER_LIST.
struct MP_BUFFER_LIST_CHECK {
  PVOID pvStart;
  ULONG ulReserved4;
  ULONG ulStride;
  ULONG ulReserved12;
  ULONG ulCount;
};
constexpr ULONG MP_BUFFER_LIST_CHECK_SIZE = sizeof(MP_BUFFER_LIST_CHECK);

}  // extern "C"

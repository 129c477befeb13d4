// Records of the display driver's own requests (behind its private-request escape) that carry addresses
// or that the configuration tool builds. Addresses are native pointers; every size check uses the
// record's named size constant.
#pragma once

#include <cstddef>

#include "win/types.h"

constexpr ULONG DRVREQ_QUERY_SUPPORT = 0x400001;
constexpr ULONG DRVREQ_GET_VERSION = 0x400002;  // no payload; output 4: the interface version
constexpr ULONG DRV_INTERFACE_VERSION = 0x10061;
constexpr ULONG DRVREQ_READ_REGISTRY_VALUE = 0x40010D;
constexpr ULONG DRVREQ_GET_ROTATION = 0x40010E;
constexpr ULONG DRVREQ_SET_ROTATION = 0x40010F;
constexpr ULONG DRVREQ_CHECK_ROTATION = 0x400110;
constexpr ULONG DRVREQ_ADD_DIRTY_RECT = 0x40012D;
constexpr ULONG DRVREQ_GET_DRIVER_FLAGS = 0x400127;
constexpr ULONG DRVREQ_SET_DRIVER_FLAGS = 0x400128;
constexpr ULONG DRVREQ_GET_FEATURES = 0x400600;
constexpr ULONG DRVREQ_GET_MINIPORT_WORD = 0x400113;  // {size, "TrackRotation"}
constexpr ULONG DRVREQ_SET_MINIPORT_WORD = 0x400114;
constexpr ULONG DRVREQ_MINIPORT_NOTIFY = 0x40012B;
constexpr ULONG DRVREQ_MINIPORT_WORD_SIZE = 24;

// DRVREQ_GET_DRIVER_FLAGS and DRVREQ_SET_DRIVER_FLAGS: mask bits 0-3 select option words 1-4 (bit 4 of a
// read also writes aulWord[4] = 0).
struct DRVREQ_DRIVER_FLAGS {
  ULONG cjSize;
  ULONG flMask;
  ULONG aulWord[5];
  ULONG aulReserved[9];
};
constexpr ULONG DRVREQ_DRIVER_FLAGS_SIZE = sizeof(DRVREQ_DRIVER_FLAGS);
static_assert(DRVREQ_DRIVER_FLAGS_SIZE == 64);

// DRVREQ_GET_FEATURES: {size, 1, bit 0 for a workstation board}, the rest 0.
constexpr ULONG DRVREQ_FEATURES_SIZE = 96;

// DRVREQ_READ_REGISTRY_VALUE: a value of the adapter's key read into the caller's buffer. The output
// receives a copy of the record with ulLength set to the length the value has.
//
// A kernel caller (an outside module) names the value name and the value's buffer by address. A user-mode
// caller's addresses are never followed: its record holds byte offsets from the payload's start instead,
// each behind the record (at least DRVREQ_REGISTRY_VALUE_SIZE) and inside the payload: the name with its
// terminating zero, and ulLength bytes of the value (the bytes to write; for a read, room the output
// mirrors: the output then holds the payload's bytes, the record updated and the value at its offset).
struct DRVREQ_REGISTRY_VALUE {
  ULONG cjSize;  // at least DRVREQ_REGISTRY_VALUE_SIZE
  ULONG ulReserved4;
  union {
    PCSTR pszValueName;      // kernel callers: ANSI, zero-terminated within DRVREQ_REGISTRY_NAME_MAX characters
    ULONG_PTR ulNameOffset;  // user-mode callers
  };
  ULONG ulLength;  // bytes of the value, at most DRVREQ_REGISTRY_DATA_MAX
  union {
    PVOID pvValue;            // kernel callers
    ULONG_PTR ulValueOffset;  // user-mode callers
  };
  ULONG aulReserved[(64 - 32) / 4];
};
constexpr ULONG DRVREQ_REGISTRY_VALUE_SIZE = sizeof(DRVREQ_REGISTRY_VALUE);
static_assert(DRVREQ_REGISTRY_VALUE_SIZE >= 64);
constexpr ULONG DRVREQ_REGISTRY_NAME_MAX = 255;
constexpr ULONG DRVREQ_REGISTRY_DATA_MAX = 0x10000;

// DRVREQ_SET_ROTATION and DRVREQ_CHECK_ROTATION: width, height and depth 0 mean the current mode.
struct DRVREQ_ROTATION {
  ULONG cjSize;  // at least DRVREQ_ROTATION_SIZE
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulRotation;  // 0 none, 1 90 degrees, 2 180 degrees, 3 270 degrees
  ULONG aulReserved[11];
};
constexpr ULONG DRVREQ_ROTATION_SIZE = sizeof(DRVREQ_ROTATION);
static_assert(DRVREQ_ROTATION_SIZE == 64);
struct DRVREQ_ROTATION_REPLY {
  ULONG cjSize;  // 8
  ULONG ulStatus;
};
constexpr ULONG DRVREQ_ROTATION_REPLY_SIZE = sizeof(DRVREQ_ROTATION_REPLY);
// Statuses of a rotation check besides the miniport's own answers.
constexpr ULONG ROTSTAT_ALLOWED = 0, ROTSTAT_DEPTH = 3, ROTSTAT_HELD = 4, ROTSTAT_BAD_REQUEST = 6,
                ROTSTAT_SPLIT = 7, ROTSTAT_TILED_DISPLAY = 8, ROTSTAT_SWITCHED_OFF = 9;

// DRVREQ_GET_ROTATION's answer: the primary surface and the rotation the miniport holds.
struct DRVREQ_ROTATION_STATE {
  ULONG cjSize;  // DRVREQ_ROTATION_STATE_SIZE
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulRotation;
  ULONG aulReserved[11];
};
constexpr ULONG DRVREQ_ROTATION_STATE_SIZE = sizeof(DRVREQ_ROTATION_STATE);
static_assert(DRVREQ_ROTATION_STATE_SIZE == 64);

// DRVREQ_ADD_DIRTY_RECT: a rectangle of the upright desktop for the rotation update worker (payload 24 to
// 64 bytes; held to the desktop, an empty one marks nothing).
struct DRVREQ_DIRTY_RECT {
  ULONG cjSize;
  ULONG ulReserved;
  LONG left, top, right, bottom;
};
constexpr ULONG DRVREQ_DIRTY_RECT_MIN = sizeof(DRVREQ_DIRTY_RECT), DRVREQ_DIRTY_RECT_MAX = 64;
static_assert(DRVREQ_DIRTY_RECT_MIN == 24 && offsetof(DRVREQ_DIRTY_RECT, left) == 8 &&
              offsetof(DRVREQ_DIRTY_RECT, bottom) == 20);

// Requests whose payload must be present but empty: the private-request escape hands them the body
// pointer even when nothing follows the header.
constexpr ULONG DRVREQ_GET_CAPS = 0x400120;
constexpr ULONG DRVREQ_GET_PRIMARY_SURFACE = 0x400121;

// DRVREQ_GET_CAPS: {size, 1, capability bits}, the rest 0.
constexpr ULONG DRVCAPS_SPLIT = 0x1, DRVCAPS_WORKSTATION_3D = 0x2, DRVCAPS_3D_EXTRA = 0x4, DRVCAPS_3D_EXTRA2 = 0x8;
constexpr ULONG DRVREQ_CAPS_SIZE = 64;

// DRVREQ_GET_PRIMARY_SURFACE: the surface the controllers show.
struct DRVREQ_PRIMARY_SURFACE {
  ULONG cjSize;     // DRVREQ_PRIMARY_SURFACE_SIZE
  ULONG flPresent;  // 15, or 31 with ulTiling
  ULONG ulOffset;   // in video memory
  PVOID pvCpu;
  ULONG hSurface;
  ULONG lPitch;  // bytes
  ULONG ulTiling;  // 0 untiled, 1 or 2 the tiling kind
  ULONG aulReserved[sizeof(PVOID) == 8 ? 15 : 17];
};
constexpr ULONG DRVREQ_PRIMARY_SURFACE_SIZE = sizeof(DRVREQ_PRIMARY_SURFACE);
static_assert(DRVREQ_PRIMARY_SURFACE_SIZE == 96);

// The display-event family read through the video BIOS and the interrupt status registers. Each answers
// a 20-byte record {20, four dwords}.
constexpr ULONG DRVREQ_GET_EVENT_STATUS = 0x200001;
constexpr ULONG DRVREQ_DAL_SERVICE = 0x200003;
constexpr ULONG DRVREQ_GET_DISPLAY_STATUS = 0x200004;
constexpr ULONG DRVREQ_EVENT_REPLY_SIZE = 20;
// DRVREQ_DAL_SERVICE's input: the 16-byte escape header, a dword, then four 16-bit register values for the
// video BIOS (at +20) and a dword.
constexpr ULONG DRVREQ_DAL_SERVICE_INPUT_SIZE = 36;

// Requests that pass a block to the miniport as it stands (the miniport's record sizes).
constexpr ULONG DRVREQ_MINIPORT_BLOCK192 = 0x400126;  // an I2C transfer: exactly 192 in and out
constexpr ULONG DRVREQ_MINIPORT_BLOCK32 = 0x40011B;   // the miniport's next message: exactly 32 in, at least 32 out
constexpr ULONG DRVREQ_MINIPORT_READ = 0x40012E;      // capability strings after the output's first dword
constexpr ULONG DRVREQ_MINIPORT_READ_MIN = 8;        // the caller's dword and the miniport's least answer
constexpr ULONG DRVREQ_MINIPORT_BLOCK64 = 0x40012C;   // northbridge options: exactly 64 in, at least 64 out
constexpr ULONG DRVREQ_MINIPORT_BLOCK576 = 0x400133;  // an adapter comparison: at least 576 in, at least 8 out
constexpr ULONG DRVREQ_MINIPORT_STATE_ON = 0x40012F;  // {., client id}: the client's event signalled
constexpr ULONG DRVREQ_MINIPORT_STATE_OFF = 0x400130;  // {., client id}: the client's event released
constexpr ULONG DRVREQ_CLIENT_STATE_SIZE = 32;
struct DRVREQ_CLIENT_STATE_REQUEST {
  ULONG cjSize;
  ULONG ulClientId;  // the miniport's client event id
  ULONG aulReserved[6];
};
static_assert(sizeof(DRVREQ_CLIENT_STATE_REQUEST) == DRVREQ_CLIENT_STATE_SIZE &&
              offsetof(DRVREQ_CLIENT_STATE_REQUEST, ulClientId) == 4);

// DRVREQ_READ_REGISTERS: payload {size >= 12, first dword index, ...}; output {output size, first index,
// (output size - 8) / 4 values}. DRVREQ_WRITE_REGISTERS: payload {size >= 12, first index, values}, the
// size field counting the values written. Indices stay inside the board's register block.
constexpr ULONG DRVREQ_READ_REGISTERS = 0x400100;
constexpr ULONG DRVREQ_WRITE_REGISTERS = 0x400101;
constexpr ULONG DRVREQ_REGISTERS_MIN_SIZE = 12;
constexpr ULONG DRVREQ_REGISTER_BLOCK_DWORDS = 0x4000;  // the board's 64 KB register block

// DRVREQ_MINIPORT_VALUE: {size, sub-code, value}; sub-code 3 reads the view flags into {32, 3, flags},
// sub-code 4 sets the game gamma to the value.
constexpr ULONG DRVREQ_MINIPORT_VALUE = 0x40011A;
constexpr ULONG DRVREQ_MINIPORT_VALUE_SIZE = 32;
constexpr ULONG DRVREQ_VALUE_VIEW_FLAGS = 3, DRVREQ_VALUE_GAME_GAMMA = 4;
struct DRVREQ_MINIPORT_VALUE_REQUEST {
  ULONG cjSize;
  ULONG ulSubCode;
  ULONG ulValue;  // sub-code 4: the game gamma, 1 on, 0 off
  ULONG aulReserved[5];
};
static_assert(sizeof(DRVREQ_MINIPORT_VALUE_REQUEST) == DRVREQ_MINIPORT_VALUE_SIZE &&
              offsetof(DRVREQ_MINIPORT_VALUE_REQUEST, ulSubCode) == 4 &&
              offsetof(DRVREQ_MINIPORT_VALUE_REQUEST, ulValue) == 8);
// DRVREQ_GET_ADAPTER_CONFIG: the miniport's pending bus settings (its 96-byte record) into the output.
constexpr ULONG DRVREQ_GET_ADAPTER_CONFIG = 0x400122;
constexpr ULONG DRVREQ_ADAPTER_CONFIG_SIZE = 96;

// The escape that carries a private request (a 16-byte header naming its code, then its body).
constexpr ULONG ESC_PRIVATE_REQUEST = 0x7306;

// DRVREQ_ACQUIRE_COUNT / DRVREQ_RELEASE_COUNT: payload {size >= 32, ., kind}; kind 1, 2 or 4 names the
// PDEV's use counter (2 also holds the timing override while above 0).
constexpr ULONG DRVREQ_ACQUIRE_COUNT = 0x40011E;
constexpr ULONG DRVREQ_RELEASE_COUNT = 0x40011F;
constexpr ULONG DRVREQ_COUNT_SIZE = 32;
struct DRVREQ_COUNT_REQUEST {
  ULONG cjSize;  // at least DRVREQ_COUNT_SIZE
  ULONG ulReserved4;  // the memory manager sends 1; not read
  ULONG ulKind;  // 1, 2 or 4
  ULONG aulReserved[5];
};
static_assert(sizeof(DRVREQ_COUNT_REQUEST) == DRVREQ_COUNT_SIZE && offsetof(DRVREQ_COUNT_REQUEST, ulKind) == 8);
constexpr ULONG DRVREQ_TIMING_HELD = 0x80000000;  // with the new count: the override stays in force

// The request timer. DRVREQ_TIMER_CONTROL: payload exactly 64 {size, count, result, control}; control
// bit 31 reads (output exactly 64: dword 2 the milliseconds between the two stamps), bit 8 adds the
// control word to the flags, else arms (bit 18 first clears the counters). DRVREQ_TIMER_POLL: one poll.
constexpr ULONG DRVREQ_TIMER_CONTROL = 0x400117;
constexpr ULONG DRVREQ_TIMER_POLL = 0x400118;
constexpr ULONG DRVREQ_TIMER_SIZE = 64;
constexpr ULONG DRVREQ_TIMER_READ = 0x80000000, DRVREQ_TIMER_ADD_FLAGS = 0x100, DRVREQ_TIMER_CLEAR = 0x40000;
constexpr ULONG DRVREQ_TIMER_COUNTDOWN = 0x100000;  // each poll lowers the count by one
constexpr ULONG DRVREQ_TIMER_FIRED = 0x1, DRVREQ_TIMER_ARMED = 0x4;

// DRVREQ_GET_MINIPORT_TABLE: output at least 4160 bytes: a zeroed 64-byte head {4160, present bits, strap}
// (bit 0 and strap 1 when the chip's restricted-mode strap is set), then the miniport's 4096-byte black box.
constexpr ULONG DRVREQ_GET_MINIPORT_TABLE = 0x400601;
constexpr ULONG DRVREQ_MINIPORT_TABLE_HEAD = 64;
constexpr ULONG DRVREQ_MINIPORT_TABLE_BOX = 4096;
constexpr ULONG DRVREQ_MINIPORT_TABLE_SIZE = DRVREQ_MINIPORT_TABLE_HEAD + DRVREQ_MINIPORT_TABLE_BOX;

// DRVREQ_SET_PIXEL_FORMAT: payload exactly 64 {size, a, b, c}: b bit 0 sets option word 1 bit 0x20000
// (no acceleration; the line routines are chosen again), b bit 2 waits for the engine first; then the
// controllers' pixel format field is set from (a, b, c).
constexpr ULONG DRVREQ_SET_PIXEL_FORMAT = 0x400129;
constexpr ULONG DRVREQ_PIXEL_FORMAT_SIZE = 64;
constexpr ULONG DRVREQ_PIXEL_FORMAT_ALT = 0x1, DRVREQ_PIXEL_FORMAT_IDLE = 0x4;

// DRVREQ_GET_BUS_INFO: no payload, output exactly 88: {88, present bits, bus flags, ., host bridge vendor
// and device (16-bit each), bus information pair, ., ., AGP rate (1-4), AGP rates offered (bits 0-3)}.
constexpr ULONG DRVREQ_GET_BUS_INFO = 0x400105;
constexpr ULONG DRVREQ_BUS_INFO_SIZE = 88;
constexpr ULONG DRVREQ_BUS_HAS_BRIDGE = 0x4, DRVREQ_BUS_HAS_INFO = 0x8, DRVREQ_BUS_AGP = 0xC0;
constexpr ULONG DRVREQ_BUS_FLAG_AGP = 0x800;  // in the adapter's bus flag word
// DRVREQ_GET_ADAPTER_TABLES: no payload, output exactly 192: {192, present bits, kind, ROM version (24
// bytes), ROM identity (64), ROM date (24)}; a table is present when its first byte is non-zero.
constexpr ULONG DRVREQ_GET_ADAPTER_TABLES = 0x400132;
constexpr ULONG DRVREQ_ADAPTER_TABLES_SIZE = 192;

// DRVREQ_WRITE_REGISTRY_VALUE: the DRVREQ_REGISTRY_VALUE record; pvValue's ulLength bytes are written to
// the adapter's key under the name, and the output receives a copy of the record.
constexpr ULONG DRVREQ_WRITE_REGISTRY_VALUE = 0x400116;

// DRVREQ_GET_DEVICE_STATE (kernel clients): no payload, output exactly DRVREQ_DEVICE_STATE_SIZE.
constexpr ULONG DRVREQ_GET_DEVICE_STATE = 0x400104;
struct DRVREQ_DEVICE_STATE {
  ULONG cjSize;     // DRVREQ_DEVICE_STATE_SIZE
  ULONG flPresent;  // DRVREQ_DEVICE_PRESENT, plus DRVREQ_DEVICE_ROTATED while the screen is turned
  ULONG aulReserved8[2];
  volatile ULONG* pulRegisters;  // the board's register block
  ULONG ulStat14;
  ULONG aulStat[3];  // words 4, 7 and 32 of the statistics record
  ULONG cxMode;
  ULONG cyMode;
  ULONG cjPixel;
  ULONG ulRotation;  // 0-3
  ULONG ulReserved;
  ULONG flTiling;  // DRVREQ_DEVICE_TILED_BY_REQUEST, DRVREQ_DEVICE_MACRO_TILED and the tiling query's bits
  ULONG aulReserved[sizeof(PVOID) == 8 ? 8 : 9];
};
constexpr ULONG DRVREQ_DEVICE_STATE_SIZE = sizeof(DRVREQ_DEVICE_STATE);
static_assert(DRVREQ_DEVICE_STATE_SIZE == 96);
constexpr ULONG DRVREQ_DEVICE_PRESENT = 0x38, DRVREQ_DEVICE_ROTATED = 0x40;
constexpr ULONG DRVREQ_DEVICE_TILED_BY_REQUEST = 0x4, DRVREQ_DEVICE_MACRO_TILED = 0x10;

// DRVREQ_DAL_QUERY256 / DRVREQ_DAL_SET256: the video BIOS's list of option values (8 << bit for each bit
// of its option byte). Query: no payload, output at least 256 {256, 6, ., current index, count, values}.
// Set: payload at least 256 {size >= 256, ., flags (bit 0), chosen index, count}; output at least 8
// {8, status}.
constexpr ULONG DRVREQ_DAL_QUERY256 = 0x400124;
constexpr ULONG DRVREQ_DAL_SET256 = 0x400125;
constexpr ULONG DRVREQ_BIOS_LIST_SIZE = 256;
constexpr ULONG DRVREQ_BIOS_LIST_FIRST = 5;  // dword of the first value

// DRVREQ_GET_DISPLAY_STATE / DRVREQ_SET_DISPLAY_STATE: the theater-mode record, laid out as the miniport's
// MP_THEATER_MODE: {32, request flags, mode bits, mode mask, saved settings, theater word, two bytes}.
constexpr ULONG DRVREQ_GET_DISPLAY_STATE = 0x40011C;
constexpr ULONG DRVREQ_SET_DISPLAY_STATE = 0x40011D;
struct DRVREQ_THEATER {
  ULONG cjSize;  // DRVREQ_THEATER_SIZE
  ULONG flRequest;  // DRVREQ_THEATER_*
  ULONG flMode;     // bit 0: theater mode on
  ULONG flMask;
  ULONG ulSavedSettings;
  ULONG ulTheaterWord;
  BYTE ajBytes[2];
  BYTE ajReserved[6];
};
constexpr ULONG DRVREQ_THEATER_SIZE = sizeof(DRVREQ_THEATER);
static_assert(DRVREQ_THEATER_SIZE == 32);
constexpr ULONG DRVREQ_THEATER_SET = 0x1, DRVREQ_THEATER_MASKED = 0x2, DRVREQ_THEATER_FOLLOW = 0x8;

// DRVREQ_GET_ADAPTER_INFO: no payload, output exactly 64: {64, processor copy-routine bits, processor
// capability bits, four processor words (the load's first handshake's words after the feature word, given
// when the copy-routine bits have 0x20, else 0), the adapter record's page size, frame buffer MB}.
// DRVREQ_GET_CHIP_INFO: no payload, output exactly 64: {64, present bits, device id | vendor id << 16,
// chip family, driver value, statistics word 2, memory type, library parameter, engine and memory clock
// (16-bit each), subsystem vendor | subsystem id << 16, statistics word 47, engine generation (0-3)}.
constexpr ULONG DRVREQ_GET_ADAPTER_INFO = 0x400102;
constexpr ULONG DRVREQ_GET_CHIP_INFO = 0x400103;
constexpr ULONG DRVREQ_IDENTITY_SIZE = 64;
constexpr ULONG DRVREQ_CHIP_INFO_PRESENT = 0x7F;  // bit 0 only with a memory type
struct DRVREQ_CHIP_INFO {
  ULONG cjSize;  // DRVREQ_IDENTITY_SIZE
  ULONG flPresent;
  ULONG ulDeviceVendor;  // device id | vendor id << 16
  ULONG ulChipFamily;
  ULONG ulDriverValue;
  ULONG ulStat2;
  ULONG ulMemoryType;  // 0 unknown
  ULONG ulLibraryParam;
  USHORT usEngineClock;
  USHORT usMemoryClock;
  ULONG ulSubsystem;  // subsystem vendor | subsystem id << 16
  ULONG ulStat47;
  ULONG ulGeneration;  // 1, 2, 3 (the 3D-module generation), 0 other
  ULONG aulReserved[4];
};
static_assert(sizeof(DRVREQ_CHIP_INFO) == 64 && offsetof(DRVREQ_CHIP_INFO, ulMemoryType) == 24 &&
              offsetof(DRVREQ_CHIP_INFO, usEngineClock) == 32 && offsetof(DRVREQ_CHIP_INFO, usMemoryClock) == 34 &&
              offsetof(DRVREQ_CHIP_INFO, ulSubsystem) == 36 && offsetof(DRVREQ_CHIP_INFO, ulGeneration) == 44);
constexpr ULONG DRVREQ_CHIP_MAKER_VENDOR_ID = 0x7E55;  // the chip maker's PCI vendor id

// DRVREQ_SET_TILING: payload exactly 8 {size, mode}: mode bit 0 enters tiled-display mode (the tiling kind
// from bits 30 and 31), clear leaves it.
constexpr ULONG DRVREQ_SET_TILING = 0x400111;
constexpr ULONG DRVREQ_SET_TILING_SIZE = 8;
struct DRVREQ_SET_TILING_REQUEST {
  ULONG cjSize;
  ULONG ulMode;
};
static_assert(sizeof(DRVREQ_SET_TILING_REQUEST) == DRVREQ_SET_TILING_SIZE &&
              offsetof(DRVREQ_SET_TILING_REQUEST, ulMode) == 4);

// DRVREQ_REGISTER_EVENT: payload at least DRVREQ_EVENT_REGISTRATION_SIZE (its size field too), no output.
constexpr ULONG DRVREQ_REGISTER_EVENT = 0x400115;
struct DRVREQ_EVENT_REGISTRATION {
  ULONG cjSize;
  ULONG ulKind;  // 1, 16, 32, 128, 256: the miniport's client event of that id; 2, 64: an interrupt client
  HANDLE hEvent;  // the calling process's event
  ULONG ulSourceId;  // interrupt clients: the interrupt source
  ULONG flFlags;
  ULONG aulReserved[sizeof(PVOID) == 8 ? 2 : 3];
};
constexpr ULONG DRVREQ_EVENT_REGISTRATION_SIZE = sizeof(DRVREQ_EVENT_REGISTRATION);
static_assert(DRVREQ_EVENT_REGISTRATION_SIZE == 32);

// DRVREQ_PASS_THROUGH: a display-configuration pass-through; payload at least DRVREQ_PASS_THROUGH_SIZE.
// Sub-code 0 restores the controller's own mode, sub-code 1 (kind DRVREQ_PASS_THROUGH_KIND_MODE) sets
// the controller to the payload's mode.
constexpr ULONG DRVREQ_PASS_THROUGH = 0x400131;
struct DRVREQ_PASS_THROUGH_RECORD {
  ULONG cjSize;
  ULONG ulKind;
  ULONG ulSubCode;
  ULONG ulWidth;
  ULONG ulHeight;
  ULONG ulBitsPerPixel;
  ULONG ulValue;
  ULONG ulController;
  ULONG aulReserved[8];
};
constexpr ULONG DRVREQ_PASS_THROUGH_SIZE = sizeof(DRVREQ_PASS_THROUGH_RECORD);
static_assert(DRVREQ_PASS_THROUGH_SIZE == 64);
constexpr ULONG DRVREQ_PASS_THROUGH_KIND_MODE = 15;
constexpr ULONG DRVREQ_PASS_THROUGH_BARRED = 0x100000;  // option word 2

// DRVREQ_ESCAPE_SURFACE: payload exactly 64 {size, sub-code}: 1 takes the escape block and the escape-side
// surfaces of the active controllers, 2 releases them.
constexpr ULONG DRVREQ_ESCAPE_SURFACE = 0x40012A;
constexpr ULONG DRVREQ_ESCAPE_SURFACE_SIZE = 64;
constexpr ULONG DRVREQ_ESCAPE_SURFACE_OFF = 0x20000;  // option word 2: the request is refused

// DRVREQ_SET_ADAPTER_CONFIG: payload at least DRVREQ_ADAPTER_CONFIG_SIZE (the miniport's bus-settings
// record; its third dword non-zero: the memory manager re-places its buffers), output at least 8 {8, the
// miniport's reply}.
constexpr ULONG DRVREQ_SET_ADAPTER_CONFIG = 0x400123;

// The ASIC initialization library as the miniport core calls it: the services the core hands over, the
// records exchanged with the library, its parameter indices, result codes and entry points.
#pragma once

#include <cstddef>

#include "mp_ioctl.h"
#include "win/types.h"

extern "C" {

// ---- services the miniport hands to the library (all return 0 for success) ----
struct MP_CAIL_CALLBACKS {
  ULONG ulSize;  // MP_CAIL_CALLBACKS_SIZE
  PVOID pvExtension;  // the caller context handed back to the routines that take one
  ULONG ulDeviceId;
  ULONG (*pfnReadBusConfig)(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
  ULONG (*pfnWriteBusConfig)(ULONG Bus, ULONG Slot, ULONG Offset, PVOID Buffer, ULONG Length, PULONG Moved);
  ULONG (*pfnReadPciConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnWritePciConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnReadPartnerConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnWritePartnerConfig)(PVOID Extension, PVOID Buffer, ULONG Offset, ULONG Length, PULONG Moved);
  ULONG (*pfnReadRom)(PVOID Context, PVOID Buffer, ULONG RomOffset, ULONG Length);
  ULONG (*pfnStall)(PVOID Context, ULONG Microseconds);
  ULONG (*pfnReadRegistryDword)(PVOID Context, PCWSTR ValueName, ULONG Default, PULONG Value);
  ULONG (*pfnWriteRegistryDword)(PVOID Context, PCWSTR ValueName, ULONG Value);
  ULONG (*pfnReadRegistryBinary)(PVOID Context, PCWSTR ValueName, PVOID Buffer, ULONG Capacity);
  ULONG (*pfnSynchronize)(PVOID Extension, ULONG Priority, BOOLEAN (*Routine)(PVOID), PVOID Context);
  ULONG (*pfnAllocMemory)(PVOID Context, ULONG Size, PVOID* Memory, ULONG Kind);
  ULONG (*pfnFreeMemory)(PVOID Context, PVOID Memory);
  ULONG (*pfnMapIoSpace)(ULONG PhysicalLow, ULONG PhysicalHigh, ULONG Length, PVOID* Mapped);
  ULONG (*pfnUnmapIoSpace)(PVOID Mapped, ULONG Length);
  ULONG aulReserved[15];  // zero
};
constexpr ULONG MP_CAIL_CALLBACKS_SIZE = sizeof(MP_CAIL_CALLBACKS);
constexpr unsigned MP_CAIL_CALLBACK_ROUTINES = 16;
static_assert(offsetof(MP_CAIL_CALLBACKS, aulReserved) - offsetof(MP_CAIL_CALLBACKS, pfnReadBusConfig) ==
              MP_CAIL_CALLBACK_ROUTINES * sizeof(void*));

// ---- result codes ----
constexpr ULONG CAIL_OK = 0;
constexpr ULONG CAIL_ERR_FAILED = 1;
constexpr ULONG CAIL_ERR_INVALID_SIZE = 2;
constexpr ULONG CAIL_ERR_ALREADY_INITIALIZED = 4;
constexpr ULONG CAIL_ERR_INVALID_CONTEXT = 5;
constexpr ULONG CAIL_ERR_BUFFER_TOO_SMALL = 7;
constexpr ULONG CAIL_ERR_NOT_AVAILABLE = 8;
constexpr ULONG CAIL_ERR_I2C_STATUS1 = 100, CAIL_ERR_I2C_STATUS2 = 101, CAIL_ERR_I2C_RESERVED_ADDRESS = 102,
                CAIL_ERR_I2C_LINE = 103;
constexpr ULONG CAIL_ERR_ROM_TABLE_MISSING = 110;
constexpr ULONG CAIL_ERR_ROM_TABLE_REVISION = 112;
constexpr ULONG CAIL_ERR_FB_RANGE_120 = 120, CAIL_ERR_FB_RANGE_121 = 121, CAIL_ERR_FB_RANGE_122 = 122;

// ---- parameters of ulCAILSetParameter / ulCAILGetParameter (values are pointer-sized) ----
constexpr ULONG CAIL_PARAM_DEVICE_ID = 1;
constexpr ULONG CAIL_PARAM_SUBSYSTEM_ID = 2;
constexpr ULONG CAIL_PARAM_CHIP_REVISION = 3;
constexpr ULONG CAIL_PARAM_REVISION_CLASS = 4;
constexpr ULONG CAIL_PARAM_FB_LAYOUT = 5;  // set only: the value points to two ULONGs
constexpr ULONG CAIL_PARAM_FB_BASE = 6;
constexpr ULONG CAIL_PARAM_MEMORY_SIZE = 7;
constexpr ULONG CAIL_PARAM_APERTURE_SIZE = 8;
constexpr ULONG CAIL_PARAM_VISIBLE_MEMORY = 9;
constexpr ULONG CAIL_PARAM_INVISIBLE_MEMORY = 10;
constexpr ULONG CAIL_PARAM_MEMORY_TYPE_TAG = 11;
constexpr ULONG CAIL_PARAM_MEMORY_WIDTH = 12;
constexpr ULONG CAIL_PARAM_MEMORY_LIMIT = 13;
constexpr ULONG CAIL_PARAM_FB_ADDRESS = 14;
constexpr ULONG CAIL_PARAM_AGP_LEVEL = 15;
constexpr ULONG CAIL_PARAM_ROM_SIZE = 16;
constexpr ULONG CAIL_PARAM_ROM_TABLE_OFFSET = 17;
constexpr ULONG CAIL_PARAM_ROM_IMAGE = 18;
constexpr ULONG CAIL_PARAM_ROM_BASE = 19;
constexpr ULONG CAIL_PARAM_DEFAULT_MEMORY_CLOCK = 20;
constexpr ULONG CAIL_PARAM_DEFAULT_ENGINE_CLOCK = 21;
constexpr ULONG CAIL_PARAM_REFERENCE_CLOCK = 22;
constexpr ULONG CAIL_PARAM_MAX_MEMORY_PLL_OUTPUT = 23;
constexpr ULONG CAIL_PARAM_MAX_ENGINE_PLL_OUTPUT = 24;
constexpr ULONG CAIL_PARAM_RESERVED_REGION_COUNT = 25;
constexpr ULONG CAIL_PARAM_PCI_ID_RECORD = 26;
constexpr ULONG CAIL_PARAM_REGISTER_BASE = 27;
constexpr ULONG CAIL_PARAM_REGISTER_BASE2 = 28;
constexpr ULONG CAIL_PARAM_CONTEXT_SIZE = 30;
constexpr ULONG CAIL_PARAM_CALLER_CONTEXT = 31;
constexpr ULONG CAIL_PARAM_CLOCK_CONTROL = 32;  // get only: the address of the clock-control record

// The caller-owned context. Its layout is the library's own (its addresses are pointer-sized and it
// holds the whole power-state save area); the caller reserves this many bytes, zero-filled, and writes
// the size through CAIL_PARAM_CONTEXT_SIZE before any other call.
constexpr ULONG CAIL_CONTEXT_SIZE = 1408;

// ---- records ----

// Argument of ulCAILInitialize. The caller context and the three mapped addresses are pointer-sized,
// so the record is larger than 64 bytes; its size field holds CAIL_INIT_PARAMS_SIZE.
struct CAIL_INIT_PARAMS {
  ULONG ulSize;
  ULONG ulVersion;  // CAIL_INIT_PARAMS_VERSION
  PVOID pvCallerContext;
  ULONG ulDeviceId;
  PVOID pvRomBase;        // CAIL_PARAM_ROM_BASE
  PVOID pvRegisterBase;   // CAIL_PARAM_REGISTER_BASE
  PVOID pvRegisterBase2;  // CAIL_PARAM_REGISTER_BASE2
  ULONG ulFlags;          // CAIL_INIT_FLAG_*
};
constexpr ULONG CAIL_INIT_PARAMS_SIZE = sizeof(CAIL_INIT_PARAMS);
constexpr ULONG CAIL_INIT_PARAMS_VERSION = 0x1FFFF;
constexpr ULONG CAIL_INIT_FLAG_RUNTIME0 = 0x1;       // copied to run-time flag bit 0
constexpr ULONG CAIL_INIT_FLAG_NO_POST = 0x2;        // sets the memory, full-adapter, PLL and dynamic-mode disables
constexpr ULONG CAIL_INIT_FLAG_KEEP_CAP5_BIT9 = 0x4;  // keeps capability word 5 bit 9
static_assert(offsetof(CAIL_INIT_PARAMS, ulVersion) == 4 && offsetof(CAIL_INIT_PARAMS, pvCallerContext) == 8);

// Reply of ulCAILQueryAsicInfo (124 bytes); early initialization writes only the family and the
// capability words. The library fills the record up to offset 103, so a size below
// CAIL_ASIC_INFO_FILLED is refused.
struct CAIL_ASIC_INFO {
  ULONG ulSize;
  ULONG ulSubsystemId;         // 4, CAIL_PARAM_SUBSYSTEM_ID
  ULONG ulMemoryTypeTag;       // 8
  ULONG ulDefaultMemoryClock;  // 12
  ULONG ulDefaultEngineClock;  // 16
  ULONG ulReferenceClock;      // 20
  ULONG ulMaxPixelPllOutput;   // 24
  ULONG ulMaxMemoryPllOutput;  // 28
  ULONG ulMaxEnginePllOutput;  // 32
  ULONG ulReserved36;          // 36, 0
  ULONG ulRomHeaderSize;       // 40
  ULONG ulRomHeaderOffset;     // 44
  ULONG ulRomClockWord;        // 48
  ULONG ulField52;             // 52, holds 52
  ULONG ulChipFamily;          // 56
  ULONG ulDeviceId;            // 60, of the capability row
  ULONG ulRevisionKey;         // 64, of the capability row
  ULONG ulRevisionClass;       // 68, of the capability row
  ULONG aulCaps[8];            // 72-103
  ULONG aulReserved104[5];
};
constexpr ULONG CAIL_ASIC_INFO_SIZE = 124;
constexpr ULONG CAIL_ASIC_INFO_FILLED = 104;
static_assert(sizeof(CAIL_ASIC_INFO) == CAIL_ASIC_INFO_SIZE);
static_assert(offsetof(CAIL_ASIC_INFO, ulChipFamily) == 56 && offsetof(CAIL_ASIC_INFO, aulCaps) == 72);
static_assert(offsetof(CAIL_ASIC_INFO, ulRomHeaderSize) == 40 && offsetof(CAIL_ASIC_INFO, ulRevisionClass) == 68);

// Reply of ulCAILQueryBusInfo (64 bytes; fields after offset 44 are not written).
struct CAIL_BUS_INFO {
  ULONG ulSize;
  ULONG ulHostSlot;            // 4
  ULONG ulBridgeSlot;          // 8, 1 when bus 0 has no PCI-to-PCI bridge
  ULONG ulHostIds;             // 12, vendor bits 0-15, device bits 16-31
  ULONG ulBridgeIds;           // 16, 0 without a bridge
  ULONG ulBusFlags;            // 20
  ULONG ulAgpSlot;             // 24, all ones when none
  ULONG ulAgpOffset;           // 28
  ULONG ulAgpMajor;            // 32
  ULONG ulAgpMinor;            // 36
  ULONG ulAgpBridgeSlot;       // 40, all ones when none
  ULONG ulAgpBridgeOffset;     // 44
  ULONG aulReserved48[4];
};
constexpr ULONG CAIL_BUS_INFO_SIZE = 64;
static_assert(sizeof(CAIL_BUS_INFO) == CAIL_BUS_INFO_SIZE);
static_assert(offsetof(CAIL_BUS_INFO, ulBusFlags) == 20 && offsetof(CAIL_BUS_INFO, ulAgpBridgeOffset) == 44);

// Argument of ulCAILExecuteRomTable and ulCAILGetRomTableRevision. The parameter space is a pointer,
// so the record's size field holds CAIL_ROM_TABLE_REQUEST_SIZE. The record also says how many bytes the
// parameter space holds: a table that declares more is refused rather than read and written past it.
struct CAIL_ROM_TABLE_REQUEST {
  ULONG ulSize;
  ULONG ulTableIndex;  // low byte selects the table when executing
  PVOID pvParameterSpace;
  ULONG ulRevision;        // out: format revision bits 0-15, content revision bits 16-31
  ULONG ulParameterBytes;  // bytes of the parameter space (executing only)
};
constexpr ULONG CAIL_ROM_TABLE_REQUEST_SIZE = sizeof(CAIL_ROM_TABLE_REQUEST);
static_assert(offsetof(CAIL_ROM_TABLE_REQUEST, ulTableIndex) == 4);

// A firmware-reserved frame-buffer region (argument of ulCAILGetReservedFbRegion).
struct CAIL_RESERVED_REGION {
  ULONG ulIndex;
  ULONG ulStart;  // out
  ULONG ulSize;   // out
};
static_assert(sizeof(CAIL_RESERVED_REGION) == 12);

// A range of the chip's address space (ulCAILReserveFbRange, ulCAILQueryFbRange).
struct CAIL_FB_RANGE {
  ULONG ulRangeId;
  ULONG ulBase;
  ULONG ulSize;
  ULONG ulAlignment;
};
static_assert(sizeof(CAIL_FB_RANGE) == 16);

// Argument of ulCAILI2cTransaction: one transaction on the chip's hardware I2C engine. The two data
// addresses are pointers, so the record is larger than 48 bytes; its size field holds at least
// CAIL_I2C_REQUEST_SIZE.
struct CAIL_I2C_REQUEST {
  ULONG ulSize;
  ULONG ulLine;          // 1 or 4
  ULONG ulReadAddress;   // device address byte of the read phase
  ULONG ulReadCount;     // at most CAIL_I2C_MAX_READ
  ULONG ulWriteAddress;  // device address byte of the write phase
  ULONG ulWriteCount;    // at most CAIL_I2C_MAX_WRITE
  ULONG ulOperation;     // CAIL_I2C_READ (optional write phase, then the read phase) or CAIL_I2C_WRITE
  ULONG ulSpeedKhz;
  const UCHAR* pucWriteData;
  UCHAR* pucReadBuffer;
  ULONG aulReserved[2];  // not read
};
constexpr ULONG CAIL_I2C_REQUEST_SIZE = sizeof(CAIL_I2C_REQUEST);
constexpr ULONG CAIL_I2C_READ = 1, CAIL_I2C_WRITE = 2;
constexpr ULONG CAIL_I2C_MAX_WRITE = 15;   // bytes of one write phase
constexpr ULONG CAIL_I2C_MAX_READ = 176;   // bytes of one read phase (the miniport's reply area)
static_assert(offsetof(CAIL_I2C_REQUEST, ulOperation) == 24 && offsetof(CAIL_I2C_REQUEST, ulSpeedKhz) == 28);

// The clock-control record the library keeps in its context (address: CAIL_PARAM_CLOCK_CONTROL).
struct CAIL_CLOCK_CONTROL {
  ULONG ulSize;
  PVOID pvContext;  // the library context; non-null once filled
  PCSTR pszBanner;
  PVOID pvRegisterBase;
  ULONG ulDeviceId;
  ULONG ulSubsystemId;
  ULONG ulFamily;
  ULONG ulPll10;     // PLL 10 in force (0: the ROM gave none)
  ULONG ulPll10Rom;  // PLL 10 of the ROM's PLL table
  ULONG ulPll18;
  ULONG ulPll13;
  ULONG ulPll18Rom;
  ULONG ulPll13Rom;
  ULONG aulUnused[4];
  ULONG ulRomHeaderOffset;
  ULONG ulFlags;  // bit 0 full init skipped, bit 1 PLL init skipped
};
constexpr ULONG CAIL_CLOCK_CONTROL_SIZE = sizeof(CAIL_CLOCK_CONTROL);
static_assert(offsetof(CAIL_CLOCK_CONTROL, pvContext) == sizeof(PVOID));

// Reply of vCAILGetClockInfo: the record the clock-information request hands on as it is.
using CAIL_CLOCK_INFO = MP_CLOCK_INFO;

// String types of ulCAILQueryString: low byte the kind, bits 8-11 the encoding.
constexpr ULONG CAIL_STRING_CHIP_NAME = 1, CAIL_STRING_BOARD = 2, CAIL_STRING_ADAPTER = 4;
constexpr ULONG CAIL_STRING_ANSI = 0x100, CAIL_STRING_UTF16 = 0x200;

// ---- entry points ----
ULONG ulCAILGetContextSize();
ULONG ulCAILSetParameter(PVOID CailContext, ULONG Index, ULONG_PTR Value);
ULONG_PTR ulCAILGetParameter(PVOID CailContext, ULONG Index);
ULONG ulCAILEarlyInitialize(PVOID CailContext, CAIL_ASIC_INFO* AsicInfo, MP_CAIL_CALLBACKS* Callbacks);
ULONG ulCAILInitialize(PVOID CailContext, CAIL_INIT_PARAMS* InitParams);
ULONG ulCAILInitializeAsic(PVOID CailContext, PVOID RegisterBase, PULONG FbLayout);
ULONG ulCAILQueryAsicInfo(PVOID CailContext, CAIL_ASIC_INFO* AsicInfo);
ULONG ulCAILQueryBusInfo(PVOID CailContext, CAIL_BUS_INFO* BusInfo);
ULONG ulCAILApplyChipsetFixes(PVOID CailContext);
ULONG ulCAILApplyOptimalNorthBridge(PVOID CailContext, ULONG Setting, PULONG PreviousByte, PULONG NewByte);
ULONG ulCAILResetEngine(PVOID CailContext);
ULONG ulCAILTuneMemoryController(PVOID CailContext);
ULONG ulCAILPrepareForReset(PVOID CailContext, ULONG Value);
BOOL bCAILIsEngineBusy(PVOID CailContext);
ULONG ulCAILWaitForEngineIdle(PVOID CailContext);
ULONG ulCAILWaitForMemoryReady(PVOID CailContext);
ULONG ulCAILPowerUp(PVOID CailContext);
ULONG ulCAILPowerDown(PVOID CailContext, ULONG State);
ULONG ulCAILRecoverAsic(PVOID CailContext);
ULONG ulCAILSetClockGating(PVOID CailContext, ULONG Mode);
ULONG ulCAILI2cTransaction(PVOID CailContext, CAIL_I2C_REQUEST* Request);
ULONG ulCAILGetReservedFbRegion(PVOID CailContext, CAIL_RESERVED_REGION* Region);
ULONG ulCAILReserveFbRange(PVOID CailContext, CAIL_FB_RANGE* Range, ULONG Flags);
ULONG ulCAILQueryFbRange(PVOID CailContext, CAIL_FB_RANGE* Range, ULONG RangeId);
ULONG ulCAILExecuteRomTable(PVOID CailContext, CAIL_ROM_TABLE_REQUEST* Request);
ULONG ulCAILGetRomTableRevision(PVOID CailContext, CAIL_ROM_TABLE_REQUEST* Request);
ULONG ulCAILQueryString(PVOID CailContext, PVOID Buffer, PULONG Size, ULONG Type);
ULONG ulCAILSpecialRequest(PVOID CailContext, ULONG Request);
void vCAILGetClockInfo(PVOID ClockControl, CAIL_CLOCK_INFO* ClockInfo);
void vCAILRestoreRomPllSettings(CAIL_CLOCK_CONTROL* ClockControl);

}  // extern "C"

// The miniport's diagnostic snapshot of an adapter (`MP_BLACK_BOX`): taken before an engine recovery,
// handed to the display driver by IOCTL_MP_FETCH_BLACK_BOX and written into the crash data of a
// thread-stuck stop. Crash-dump tools read it, so its layout is fixed; it holds no pointer.
//
// The dump file "C:\ZEL.DMP" begins with `MP_DUMP_HEADER`.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

constexpr ULONG MP_BLACK_BOX_MAGIC0 = 0x5A454C42;
constexpr ULONG MP_BLACK_BOX_MAGIC1 = 0x424C4B30;
constexpr ULONG MP_BLACK_BOX_VERSION = 0x10003;
constexpr ULONG MP_BLACK_BOX_BUILD = 6476;  // the last part of the driver's file version
constexpr ULONG MP_BLACK_BOX_HISTORY = 256;
constexpr ULONG MP_BLACK_BOX_CLIENT_BYTES = 288;
constexpr ULONG MP_BLACK_BOX_SYNC_BYTES = 80;
constexpr ULONG MP_BLACK_BOX_ROM_ID_BYTES = 44;

struct MP_BLACK_BOX {
  ULONG ulMagic0;
  ULONG ulMagic1;
  ULONG ulSize;
  ULONG ulVersion;
  ULONG ulOsVersion;
  ULONG ulZero20;
  ULONGLONG ullSystemMemory;
  USHORT usHostBridgeDeviceId;
  USHORT usHostBridgeVendorId;
  ULONG ulHostBridgeAgpStatus;   // only on an AGP adapter, as the next four fields
  ULONG ulHostBridgeAgpCommand;
  UCHAR ucAgpMajor;              // the bus information's byte at offset 32
  UCHAR ucAgpRate;
  USHORT usZero46;
  ULONGLONG ullAgpUsableLength;
  ULONG ulBuild;
  ULONG aulCaps[8];
  ULONG ulStatusFlags;
  ULONG ulTestedBusCaps;
  ULONG ulRequestedBusCaps;
  ULONG aulFeatureDisable[4];
  USHORT usDeviceId;
  USHORT usZero122;
  ULONG ulLibraryDword;          // the core state's dword that begins with the library byte
  USHORT usSubsystemVendorId;
  USHORT usSubsystemId;
  USHORT usPllMemoryClock;       // 10 kHz units, from the PLL registers; 0xFFFF: not known
  USHORT usPllEngineClock;
  USHORT usRomEngineClock;
  USHORT usRomMemoryClock;
  ULONG ulMemorySize;
  ULONG ulAgpStatus;             // the adapter's own AGP capability, only on an AGP adapter
  ULONG ulAgpCommand;
  ULONG ulRomRevision;
  CHAR acRomId[MP_BLACK_BOX_ROM_ID_BYTES];
  ULONG ulEngineStatus;          // register 912
  ULONG ulRegister23;
  ULONG ulRegister84;
  ULONG aulRegisterFile[MP_BLACK_BOX_HISTORY];  // newest entry last
  ULONG ulRegister510;
  ULONG ulRegister463;
  ULONG ulRingDwords;
  ULONG aulRingHistory[MP_BLACK_BOX_HISTORY];   // ring dword P - i at entry i
  ULONG ulRingRead;              // register 452
  ULONG ulRegister453;
  ULONG ulEngineStatusAtFetch;   // register 912 again when the record is fetched
  ULONG aulDebug[3];             // debug values 23 | 19 << 16, 25 | 24 << 16, 27 | 26 << 16
  ULONG ulRegister1402;
  ULONG ulRegister1400;
  ULONG ulRegister1404;
  UCHAR aucClient[MP_BLACK_BOX_CLIENT_BYTES];   // first dword 288 when present, all zero otherwise
  ULONG ulZero2596;
  UCHAR aucSyncBlock[MP_BLACK_BOX_SYNC_BYTES];  // the lock record, only with a deposited client record
};
constexpr ULONG MP_BLACK_BOX_SIZE = 2680;
static_assert(sizeof(MP_BLACK_BOX) == MP_BLACK_BOX_SIZE);
static_assert(offsetof(MP_BLACK_BOX, ullSystemMemory) == 24 && offsetof(MP_BLACK_BOX, usHostBridgeDeviceId) == 32);
static_assert(offsetof(MP_BLACK_BOX, ulHostBridgeAgpStatus) == 36 && offsetof(MP_BLACK_BOX, ucAgpMajor) == 44);
static_assert(offsetof(MP_BLACK_BOX, ullAgpUsableLength) == 48 && offsetof(MP_BLACK_BOX, ulBuild) == 56);
static_assert(offsetof(MP_BLACK_BOX, aulCaps) == 60 && offsetof(MP_BLACK_BOX, ulStatusFlags) == 92);
static_assert(offsetof(MP_BLACK_BOX, aulFeatureDisable) == 104 && offsetof(MP_BLACK_BOX, usDeviceId) == 120);
static_assert(offsetof(MP_BLACK_BOX, ulLibraryDword) == 124 && offsetof(MP_BLACK_BOX, usPllMemoryClock) == 132);
static_assert(offsetof(MP_BLACK_BOX, ulMemorySize) == 140 && offsetof(MP_BLACK_BOX, ulRomRevision) == 152);
static_assert(offsetof(MP_BLACK_BOX, acRomId) == 156 && offsetof(MP_BLACK_BOX, ulEngineStatus) == 200);
static_assert(offsetof(MP_BLACK_BOX, aulRegisterFile) == 212 && offsetof(MP_BLACK_BOX, ulRegister510) == 1236);
static_assert(offsetof(MP_BLACK_BOX, ulRingDwords) == 1244 && offsetof(MP_BLACK_BOX, aulRingHistory) == 1248);
static_assert(offsetof(MP_BLACK_BOX, ulRingRead) == 2272 && offsetof(MP_BLACK_BOX, ulEngineStatusAtFetch) == 2280);
static_assert(offsetof(MP_BLACK_BOX, aulDebug) == 2284 && offsetof(MP_BLACK_BOX, ulRegister1402) == 2296);
static_assert(offsetof(MP_BLACK_BOX, ulRegister1404) == 2304 && offsetof(MP_BLACK_BOX, aucClient) == 2308);
static_assert(offsetof(MP_BLACK_BOX, aucSyncBlock) == 2600);

// The stop code whose crash data carries the record (a thread stuck in a device driver).
constexpr ULONG MP_BUGCHECK_THREAD_STUCK = 0xEA;

// "C:\ZEL.DMP": this header, then the register and table blocks, the AGP aperture and the frame buffer.
struct MP_DUMP_HEADER {
  ULONG ulSize;  // 872
  USHORT usVersion;  // 1
  USHORT usDeviceId;
  ULONG ulIndexedDwords;  // block 2: 512 or 1024
  ULONG ulDebugDwords;    // block 3: 3
  ULONG ulPllDwords;      // block 4: 64
  ULONG ulMcDwords;       // block 5: 64
  ULONG ulPcieDwords;     // block 6: 225 or 0
  ULONG ulRegisterBase;   // physical address of the register aperture, low dword
  ULONG ulRegisterBytes;  // block 7
  ULONG ulZero36;
  ULONGLONG ullAgpBase;
  ULONG ulAgpSize;
  ULONG ulFrameBufferBase;  // low dword
  ULONG ulFrameBufferLength;
  UCHAR aucZero60[812];
};
constexpr ULONG MP_DUMP_HEADER_SIZE = 872;
static_assert(sizeof(MP_DUMP_HEADER) == MP_DUMP_HEADER_SIZE);
static_assert(offsetof(MP_DUMP_HEADER, ulRegisterBase) == 28 && offsetof(MP_DUMP_HEADER, ullAgpBase) == 40 &&
              offsetof(MP_DUMP_HEADER, ulFrameBufferLength) == 56);

}  // extern "C"

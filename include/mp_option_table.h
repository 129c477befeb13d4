// Options of the command queue server, kept under each adapter's device key. The miniport answers them
// key by key (IOCTL_MP_READ_OPTION) as MP_OPTION_VALUE records; the memory manager reads the same table.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// Compile-time data only: a table that gives each option key a value name, a default and a type,
// and the fixed-size record that carries one key's answer. A reader starts from a numeric key,
// finds the row whose ulKey matches, takes the value name and type from it, and falls back to the
// row's default. The keys have a gap, so the row position does not stand in for the key. The
// assertions fix the record layout and the shape of the table at build time, since separate
// components depend on both.
constexpr ULONG MP_OPTION_TYPE_DWORD = 1;
constexpr ULONG MP_OPTION_TYPE_STRING = 2;
// The end has to be recognised by this key. Zero is a real key, and a null name also occurs in
// ordinary rows such as 20 to 22, so stopping at either would cut the scan short.
constexpr ULONG MP_OPTION_END_KEY = 77;  // the row with this key ends the table

struct MP_OPTION_ROW {
  const WCHAR* pwszValueName;  // null: the key has no value and reads as its default
  // Any 32-bit value can be a default, including 0xFFFFFFFF for key 56, so no default can double
  // as a "missing" marker. The string rows carry 0 here.
  ULONG ulDefault;
  ULONG ulKey;
  // Selects which field of the reply holds the answer. The end row has 0, which is neither of the
  // two types.
  ULONG ulType;
};

// The reply of one key (92 bytes).
constexpr unsigned MP_OPTION_STRING_BYTES = 80;
struct MP_OPTION_VALUE {
  // 80 bytes hold 40 WCHARs of two bytes each, so text that fills the array leaves no room for a
  // terminator.
  UCHAR aucString[MP_OPTION_STRING_BYTES];  // type 2: the value as stored, at most 80 bytes
  // Concerns the table, not the stored setting: key 20 has a row although it has no value name,
  // while key 60 has none.
  ULONG ulFound;                             // 1 when the key has a row
  ULONG ulValue;                             // type 1: the value or the row's default
  ULONG ulType;
};
static_assert(sizeof(MP_OPTION_VALUE) == 92);
// With ulFound at 80 and ulType at 88, ulValue can only sit at 84. The size check alone would
// still pass if these equally sized fields changed places.
static_assert(offsetof(MP_OPTION_VALUE, ulFound) == 80 && offsetof(MP_OPTION_VALUE, ulType) == 88);

// Rows 0 to 59 sit at the index equal to their key, but key 60 is absent, so key 61 is at index 60
// and key 76 at index 75. Indexing by key would therefore read the wrong row from 61 on. A new row
// goes before the end row, with a key not yet used.
inline constexpr MP_OPTION_ROW MP_OPTION_TABLE[] = {
    {u"QSringBufferSizeBytes", 0, 0, MP_OPTION_TYPE_DWORD},
    {u"QSindirectBufferSizeBytes", 0, 1, MP_OPTION_TYPE_DWORD},
    {u"WmAgpPM4BufferSize", 0, 2, MP_OPTION_TYPE_DWORD},
    {u"AgpSize", 0, 3, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialPageablePoolSize", 0x400000, 4, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialPCIGartPoolSize", 0, 5, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialGartCacheablePoolSize", 0, 6, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialGARTUSWCPoolSize", 0, 7, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialSharedPageablePoolSize", 0, 8, MP_OPTION_TYPE_DWORD},
    {u"MHPinitialNonPageablePoolSize", 0, 9, MP_OPTION_TYPE_DWORD},
    {u"MHPcommitMultiplier", 256, 10, MP_OPTION_TYPE_DWORD},
    {u"MSFagpPoolSizeBytes", 0x800000, 11, MP_OPTION_TYPE_DWORD},
    {u"MSFpageablePoolSizeBytes", 0x100000, 12, MP_OPTION_TYPE_DWORD},
    {u"MSFPCIGartPoolSizeBytes", 0x100000, 13, MP_OPTION_TYPE_DWORD},
    {u"MSFGARTCacheablePoolSizeBytes", 0x100000, 14, MP_OPTION_TYPE_DWORD},
    {u"MSFGARTUSWCPoolSizeBytes", 0x800000, 15, MP_OPTION_TYPE_DWORD},
    {u"MSFSharedPageablePoolSizeBytes", 0x4000000, 16, MP_OPTION_TYPE_DWORD},
    {u"MSFNonPageablePoolSizeBytes", 0x2000, 17, MP_OPTION_TYPE_DWORD},
    {u"DisableQSAll", 0, 18, MP_OPTION_TYPE_DWORD},
    {u"DisableNewAGPSupport", 1, 19, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, 20, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, 21, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, 22, MP_OPTION_TYPE_DWORD},
    {u"DisableQSIndirectSubmit", 0, 23, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, 24, MP_OPTION_TYPE_DWORD},
    {u"DisableQSMCRedefine", 0, 25, MP_OPTION_TYPE_DWORD},
    {u"DisableQSMultiClip", 0, 26, MP_OPTION_TYPE_DWORD},
    {u"DisableQSSubtractiveClipping", 0, 27, MP_OPTION_TYPE_DWORD},
    {u"DisableQSLockMemory", 0, 28, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, 29, MP_OPTION_TYPE_DWORD},
    {u"DisableRptrWriteBack", 0, 30, MP_OPTION_TYPE_DWORD},
    {u"DisableTimeStampWriteBack", 0, 31, MP_OPTION_TYPE_DWORD},
    {u"DisableBitBltThrottleWriteBack", 0, 32, MP_OPTION_TYPE_DWORD},
    {u"DisablePixelCachePurgeWriteBack", 0, 33, MP_OPTION_TYPE_DWORD},
    {u"Disable3DScratch0WriteBack", 0, 34, MP_OPTION_TYPE_DWORD},
    {u"Disable3DScratch1WriteBack", 0, 35, MP_OPTION_TYPE_DWORD},
    {u"AsicResponseTimeOutLimit", 2, 36, MP_OPTION_TYPE_DWORD},
    {u"QSringBufferLocation", 3, 37, MP_OPTION_TYPE_DWORD},
    {u"QSindirectBufferLocation", 3, 38, MP_OPTION_TYPE_DWORD},
    {u"DisableAGPPM4", 0, 39, MP_OPTION_TYPE_DWORD},
    {u"WmWptrDelayClocks", 0, 40, MP_OPTION_TYPE_DWORD},
    {u"CPMaxFetchReadRequest", 2, 41, MP_OPTION_TYPE_DWORD},
    {u"DisableNoWaitSubmit", 0, 42, MP_OPTION_TYPE_DWORD},
    {u"DbgRingDumpLocation", 0, 43, MP_OPTION_TYPE_STRING},
    {u"DbgRingDumpDRVfileName", 0, 44, MP_OPTION_TYPE_STRING},
    {u"DbgRingDumpFileSize", 0x200000, 45, MP_OPTION_TYPE_DWORD},
    {u"EmuChipFamily", 0, 46, MP_OPTION_TYPE_STRING},
    {u"DisableCpResync", 0, 47, MP_OPTION_TYPE_DWORD},
    {u"DisablePM4TSInterrupt", 0, 48, MP_OPTION_TYPE_DWORD},
    {u"QSPM4TSTimeout", 70000000, 49, MP_OPTION_TYPE_DWORD},
    {u"QSPM4TSPollingCount", 0, 50, MP_OPTION_TYPE_DWORD},
    {u"QSPM4TSWaitRetryCount", 3, 51, MP_OPTION_TYPE_DWORD},
    {u"QSPM4TSPollAheadCount", 2, 52, MP_OPTION_TYPE_DWORD},
    {u"QSPM4TSPriorityBoost", 1, 53, MP_OPTION_TYPE_DWORD},
    {u"DisableQSPM4TSInLineDMA", 1, 54, MP_OPTION_TYPE_DWORD},
    {u"DisableForceWaitOnSubmit", 1, 55, MP_OPTION_TYPE_DWORD},
    {u"DRM_nbufs", 0xFFFFFFFF, 56, MP_OPTION_TYPE_DWORD},
    {u"DRM_bufsize", 0, 57, MP_OPTION_TYPE_DWORD},
    {u"DRM_timeout", 2000, 58, MP_OPTION_TYPE_DWORD},
    {u"DisableQSdrm", 0, 59, MP_OPTION_TYPE_DWORD},
    {u"DisableContextSwitch", 1, 61, MP_OPTION_TYPE_DWORD},
    {u"QSInstrMemThresholds", 0x4000A00, 62, MP_OPTION_TYPE_DWORD},
    {u"CpRbBlksz", 0, 63, MP_OPTION_TYPE_DWORD},
    {u"DisableMemWrite", 0, 64, MP_OPTION_TYPE_DWORD},
    {u"CsqFifoSizes", 0, 65, MP_OPTION_TYPE_DWORD},
    {u"Meqthreshold", 11280, 66, MP_OPTION_TYPE_DWORD},
    {u"QSEmu2RingBufferSizePages", 1, 67, MP_OPTION_TYPE_DWORD},
    {u"SmartSaveTimeout", 10, 68, MP_OPTION_TYPE_DWORD},
    {u"DisableSmartSave", 1, 69, MP_OPTION_TYPE_DWORD},
    {u"QSTS_WaitLogic", 0, 70, MP_OPTION_TYPE_DWORD},
    {u"QSTS_WaitSleepDelay", 500, 71, MP_OPTION_TYPE_DWORD},
    {u"QSWritebackBlockLocation", 5, 72, MP_OPTION_TYPE_DWORD},
    {u"IdleOnPCIGARTTlbFlush", 1, 73, MP_OPTION_TYPE_DWORD},
    {u"DisableMapFBToDummyPage", 0, 74, MP_OPTION_TYPE_DWORD},
    {u"QSidctBufferSizeBytes", 0, 75, MP_OPTION_TYPE_DWORD},
    {u"QSidctBufferLocation", 3, 76, MP_OPTION_TYPE_DWORD},
    {nullptr, 0, MP_OPTION_END_KEY, 0},
};

// Includes the end row, so the last real option is at MP_OPTION_ROWS - 2.
constexpr std::size_t MP_OPTION_ROWS = sizeof(MP_OPTION_TABLE) / sizeof(MP_OPTION_TABLE[0]);
// The count is 60 rows for keys 0 to 59, 16 for keys 61 to 76, and 1 end row. It equals
// MP_OPTION_END_KEY only because the one missing key offsets the end row; index 77 is already past
// the array. Adding or removing a row means changing this number too.
static_assert(MP_OPTION_ROWS == 77, "keys 0-76 without key 60, then the end row");
// A scan that stops at the end key relies on this row being last; without it the scan would run
// beyond the array.
static_assert(MP_OPTION_TABLE[MP_OPTION_ROWS - 1].ulKey == MP_OPTION_END_KEY);

}  // extern "C"

// The queue server's register map, the prepared packet header words and the packet templates. The
// algorithms never name a register by a constant: they reach it through its map entry, which holds the
// register's address in the mapped aperture or QS_REGISTER_ABSENT when the chip family has no such
// register.
#pragma once

#include <cstdint>

#include "win/types.h"

constexpr ULONG QS_MAP_ENTRIES = 161;
constexpr ULONG QS_CHIP_FAMILY_50 = 50;
constexpr USHORT QS_NO_REGISTER = 0xFFFF;
inline volatile ULONG* const QS_REGISTER_ABSENT = reinterpret_cast<volatile ULONG*>(~std::uintptr_t{0});

// Map positions with a role of their own.
enum QS_MAP_POSITION : ULONG {
  QS_MAP_INTERRUPT_STATUS = 0,
  QS_MAP_ENGINE_WAIT_CONTROL = 5,
  QS_MAP_ENGINE_STATUS = 6,
  QS_MAP_RING_BASE = 8,
  QS_MAP_RING_CONTROL = 9,
  QS_MAP_READ_POINTER_ADDRESS = 10,
  QS_MAP_READ_POINTER = 11,
  QS_MAP_WRITE_POINTER = 12,
  QS_MAP_WRITE_POINTER_DELAY = 13,
  QS_MAP_MICROENGINE_CONTROL = 14,
  QS_MAP_SCRATCH_0 = 16,
  QS_MAP_SCRATCH_WRITE_BACK_MASK = 24,
  QS_MAP_SCRATCH_WRITE_BACK_ADDRESS = 25,
  QS_MAP_F50_TARGET_1 = 36,  // family 50: each head's default target and its size
  QS_MAP_F50_SIZE_1 = 39,
  QS_MAP_F50_TARGET_2 = 40,
  QS_MAP_F50_SIZE_2 = 42,
  QS_MAP_DEPTH_MEMORY_CONFIG = 69,  // pipe count and memory code (other families)
  QS_MAP_DEFAULT_TARGET_1 = 74,     // other families: each head's default target and its scissor
  QS_MAP_DEFAULT_SCISSOR_1 = 75,
  QS_MAP_DEFAULT_TARGET_2 = 76,
  QS_MAP_DEFAULT_SCISSOR_2 = 77,
  QS_MAP_AGP_WINDOW_LOW = 85,
  QS_MAP_AGP_WINDOW_HIGH = 86,
  QS_MAP_IDLE_RESTORE = 93,
  QS_MAP_SURFACE_CONTROL = 94,
  QS_MAP_DISPLAY_STATUS = 96,
  QS_MAP_HEAD2_CONTROL = 97,  // the second head's controller: its enable bit
  QS_MAP_HEAD1_CONTROL = 128,
  QS_MAP_HEAD1_TIMING = 129,  // two timing registers, then the scan position
  QS_MAP_HEAD1_POSITION = 131,
  QS_MAP_HEAD2_TIMING = 132,
  QS_MAP_HEAD2_POSITION = 134,
  QS_MAP_CP_MODE = 135,
};

struct QS_REGISTER_MAP {
  volatile ULONG* RegisterBlock;
  volatile ULONG* apEntries[QS_MAP_ENTRIES];
};

// Hook slot 8: fill the map for the family from the mapped aperture.
void QS_BuildRegisterMap(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock);
void QS_BuildRegisterMapF50(QS_REGISTER_MAP* pMap, volatile ULONG* pulRegisterBlock);

// The one accessor of map entries: an absent entry is skipped, and reads of it give 0.
BOOL QS_MapEntryPresent(const QS_REGISTER_MAP* pMap, ULONG ulPosition);
ULONG QS_ReadMapRegister(const QS_REGISTER_MAP* pMap, ULONG ulPosition);
void QS_WriteMapRegister(const QS_REGISTER_MAP* pMap, ULONG ulPosition, ULONG ulValue);
// The register index of an entry, or QS_NO_REGISTER when it is absent.
ULONG QS_MapRegisterIndex(const QS_REGISTER_MAP* pMap, ULONG ulPosition);

// ---- header words and templates ----
constexpr ULONG QS_HEADER_WORDS = 19;
constexpr ULONG QS_TEMPLATE_COUNT = 5;
constexpr ULONG QS_ABSENT_HEADER = 0xC000FF00;
constexpr ULONG QS_FILLER_PACKET = 0x80000000;

template <ULONG Capacity>
struct QS_TEMPLATE {
  ULONG ulDwords;
  ULONG ulBytes;
  ULONG ulStampLow;   // body positions the time stamp is patched into
  ULONG ulStampHigh;
  ULONG aulBody[Capacity];
};
struct QS_TEMPLATES {
  ULONG aulWords[QS_HEADER_WORDS];  // W0-W18
  QS_TEMPLATE<6> Resync;
  QS_TEMPLATE<4> StateRestore;
  QS_TEMPLATE<17> TimeStamp;
  QS_TEMPLATE<8> Template3;
  QS_TEMPLATE<8> Template4;
};
static_assert(sizeof(QS_TEMPLATE<6>) == 40 && sizeof(QS_TEMPLATE<4>) == 32 && sizeof(QS_TEMPLATE<17>) == 84 &&
              sizeof(QS_TEMPLATE<8>) == 48);

struct QS_TEMPLATE_OPTIONS {
  ULONG ulChipFamily = 0;
  BOOL bCpResyncDisabled = FALSE;        // "DisableCpResync"
  BOOL bResyncMarker = FALSE;            // the device's engine variant flag
  BOOL bStampWriteBackDisabled = FALSE;  // "DisableTimeStampWriteBack"
  ULONG ulWriteBackChipAddress = 0;      // of the write-back block
};
void QS_BuildTemplates(QS_TEMPLATES* pTemplates, const QS_REGISTER_MAP* pMap, const QS_TEMPLATE_OPTIONS* pOptions);

// Header words from register indices: one register, n consecutive registers.
constexpr ULONG QS_Type0(ULONG ulIndex, ULONG ulCount = 1) { return ulIndex | ((ulCount - 1) << 16); }

// ---- the diagnostic register list: {address, 0} pairs ended by a null address ----
constexpr ULONG QS_DIAG_LIST_MAX = 6;
struct QS_DIAG_REGISTER {
  volatile ULONG* pulRegister;
  ULONG ulValue;
};
void QS_BuildDiagRegisterList(QS_DIAG_REGISTER (&aList)[QS_DIAG_LIST_MAX], volatile ULONG* pulRegisterBlock,
                              ULONG ulChipFamily);

// Family groups the map and templates distinguish.
BOOL QS_IsGroupTwoFamily(ULONG ulChipFamily);  // 26, 27, 44-46, 52-59

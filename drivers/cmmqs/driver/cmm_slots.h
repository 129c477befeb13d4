// The two resource-slot allocators of the surface manager: 16 keyed slots mirrored in the slot register
// (0x587), and 64 plain slots.
#pragma once

#include "win/types.h"

constexpr ULONG CMM_SLOT_REGISTER = 0x587;
constexpr ULONG CMM_SLOT_NONE = 65;
constexpr ULONG CMM_SLOT_FREE = 8;   // owner of a free slot
constexpr ULONG CMM_SLOT_NO_KEY = 8;
constexpr ULONG CMM_SLOT_BAD_SLOT = 3;
constexpr ULONG CMM_SLOT_NOTHING_FREED = 4;
constexpr ULONG CMM_SLOT_RESET_VALUE = 0xFFFF0000;

struct CMM_SLOT_ALLOCATOR_16 {
  volatile ULONG* pulRegisters;  // the aperture; the slot register is register 0x587
  ULONG ulChipFamily;
  ULONG flReserved;
  ULONG aulKey[16];
  ULONG aulOwner[16];
};

void CMM_InitSlots16(CMM_SLOT_ALLOCATOR_16* p, volatile ULONG* pulRegisters, ULONG ulChipFamily, ULONG flReserved);
ULONG CMM_AllocSlot16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner);
ULONG CMM_FreeSlot16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot);
BOOL CMM_IsSlotOwner16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot, ULONG ulOwner);
ULONG CMM_CheckSlots16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner, ULONG ulCount);
void CMM_ClearUsedSlotBits16(CMM_SLOT_ALLOCATOR_16* p);
void CMM_SetUsedSlotBits16(CMM_SLOT_ALLOCATOR_16* p);
ULONG CMM_ResetSlots16(CMM_SLOT_ALLOCATOR_16* p);
ULONG CMM_FreeAllSlotsOf16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner);
BOOL CMM_IsKeyedOwner16(ULONG ulOwner);
BOOL CMM_IsReservedOwner16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner);
void CMM_RemoveSlotKey16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulKey);
ULONG CMM_InitialSlotKey16(ULONG ulSlot);
ULONG CMM_ReadSlotRegister(const CMM_SLOT_ALLOCATOR_16* p);

struct CMM_SLOT_ALLOCATOR_64 {
  ULONG ulChipFamily;
  ULONG ulFree;
  ULONG aulOwner[64];
};

void CMM_InitSlots64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulChipFamily);
ULONG CMM_AllocSlot64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulOwner);
ULONG CMM_FreeSlot64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulSlot);
BOOL CMM_IsSlotOwner64(const CMM_SLOT_ALLOCATOR_64* p, ULONG ulSlot, ULONG ulOwner);
ULONG CMM_CheckSlots64(const CMM_SLOT_ALLOCATOR_64* p, ULONG ulOwner, ULONG ulCount);
ULONG CMM_FreeAllSlotsOf64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulOwner);
ULONG CMM_FreeSlotCount64(const CMM_SLOT_ALLOCATOR_64* p);  // family 50 only, else 0

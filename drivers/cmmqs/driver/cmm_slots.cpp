// Resource-slot allocators.
#include "cmm_slots.h"

#include "win/mm.h"

namespace {

constexpr ULONG kInitialKeys[16] = {0, 0, 0, 0, 4, 3, 3, 2, 2, 2, 1, 1, 1, 1, 8, 8};
constexpr ULONG kKeyedOwners = 5;  // owners 0 to 4 have keys

volatile ULONG* SlotRegister(const CMM_SLOT_ALLOCATOR_16* p) { return p->pulRegisters + CMM_SLOT_REGISTER; }

void SetBit(CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot) {
  WRITE_REGISTER_ULONG(SlotRegister(p), READ_REGISTER_ULONG(SlotRegister(p)) | (1u << ulSlot));
}
void ClearBit(CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot) {
  WRITE_REGISTER_ULONG(SlotRegister(p), READ_REGISTER_ULONG(SlotRegister(p)) & ~(1u << ulSlot));
}

ULONG FirstFree(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulKey) {
  for (ULONG i = 0; i < 16; ++i)
    if (p->aulOwner[i] == CMM_SLOT_FREE && p->aulKey[i] == ulKey) return i;
  return CMM_SLOT_NONE;
}

bool InUse(ULONG ulOwner) { return ulOwner != CMM_SLOT_FREE && ulOwner != 4; }

}  // namespace

void CMM_InitSlots16(CMM_SLOT_ALLOCATOR_16* p, volatile ULONG* pulRegisters, ULONG ulChipFamily, ULONG flReserved) {
  p->pulRegisters = pulRegisters;
  p->ulChipFamily = ulChipFamily;
  p->flReserved = flReserved & 0xFF;
  for (ULONG i = 0; i < 16; ++i) {
    p->aulKey[i] = kInitialKeys[i];
    p->aulOwner[i] = CMM_SLOT_FREE;
  }
  for (ULONG owner = 0; owner < kKeyedOwners; ++owner)
    if (p->flReserved & (1u << owner)) CMM_RemoveSlotKey16(p, owner);
  if (ulChipFamily == 50) WRITE_REGISTER_ULONG(SlotRegister(p), 0);
}

ULONG CMM_AllocSlot16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner) {
  ULONG ulSlot = CMM_SLOT_NONE;
  if (CMM_IsKeyedOwner16(ulOwner)) ulSlot = FirstFree(p, ulOwner);
  if (ulSlot == CMM_SLOT_NONE) ulSlot = FirstFree(p, CMM_SLOT_NO_KEY);
  if (ulSlot == CMM_SLOT_NONE) return CMM_SLOT_NONE;
  p->aulOwner[ulSlot] = ulOwner;
  SetBit(p, ulSlot);
  return ulSlot;
}

ULONG CMM_FreeSlot16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot) {
  if (ulSlot > 15) return CMM_SLOT_BAD_SLOT;
  ClearBit(p, ulSlot);
  p->aulOwner[ulSlot] = CMM_SLOT_FREE;
  return 0;
}

BOOL CMM_IsSlotOwner16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulSlot, ULONG ulOwner) {
  return ulSlot < 16 && p->aulOwner[ulSlot] == ulOwner;
}

ULONG CMM_CheckSlots16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner, ULONG ulCount) {
  ULONG n = 0;
  for (ULONG i = 0; i < 16; ++i)
    if (p->aulOwner[i] == CMM_SLOT_FREE && (p->aulKey[i] == ulOwner || p->aulKey[i] == CMM_SLOT_NO_KEY)) ++n;
  if (n == 0) return 2;
  return n < ulCount ? 1 : 0;
}

void CMM_ClearUsedSlotBits16(CMM_SLOT_ALLOCATOR_16* p) {
  for (ULONG i = 0; i < 16; ++i)
    if (InUse(p->aulOwner[i])) ClearBit(p, i);
}

void CMM_SetUsedSlotBits16(CMM_SLOT_ALLOCATOR_16* p) {
  for (ULONG i = 0; i < 16; ++i)
    if (InUse(p->aulOwner[i])) SetBit(p, i);
}

ULONG CMM_ResetSlots16(CMM_SLOT_ALLOCATOR_16* p) {
  for (ULONG& owner : p->aulOwner) owner = CMM_SLOT_FREE;
  const ULONG ulPrevious = READ_REGISTER_ULONG(SlotRegister(p));
  WRITE_REGISTER_ULONG(SlotRegister(p), CMM_SLOT_RESET_VALUE);
  return ulPrevious;
}

ULONG CMM_FreeAllSlotsOf16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner) {
  if (ulOwner > 7) return CMM_SLOT_NOTHING_FREED;
  BOOL bFreed = FALSE;
  for (ULONG i = 0; i < 16; ++i) {
    if (p->aulOwner[i] != ulOwner) continue;
    CMM_FreeSlot16(p, i);
    bFreed = TRUE;
  }
  return bFreed ? 0 : CMM_SLOT_NOTHING_FREED;
}

BOOL CMM_IsKeyedOwner16(ULONG ulOwner) { return ulOwner < kKeyedOwners; }

BOOL CMM_IsReservedOwner16(const CMM_SLOT_ALLOCATOR_16* p, ULONG ulOwner) {
  return ulOwner < 8 && (p->flReserved & (1u << ulOwner)) != 0;
}

void CMM_RemoveSlotKey16(CMM_SLOT_ALLOCATOR_16* p, ULONG ulKey) {
  ULONG n = 0;
  for (ULONG i = 0; i < 16; ++i)
    if (p->aulKey[i] != ulKey) p->aulKey[n++] = p->aulKey[i];
  while (n < 16) p->aulKey[n++] = CMM_SLOT_NO_KEY;
}

ULONG CMM_InitialSlotKey16(ULONG ulSlot) { return ulSlot < 16 ? kInitialKeys[ulSlot] : CMM_SLOT_NO_KEY; }

ULONG CMM_ReadSlotRegister(const CMM_SLOT_ALLOCATOR_16* p) { return READ_REGISTER_ULONG(SlotRegister(p)); }

void CMM_InitSlots64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulChipFamily) {
  p->ulChipFamily = ulChipFamily;
  p->ulFree = 64;
  for (ULONG& owner : p->aulOwner) owner = CMM_SLOT_FREE;
}

ULONG CMM_AllocSlot64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulOwner) {
  if (ulOwner > 7) return CMM_SLOT_NONE;
  for (ULONG i = 0; i < 64; ++i) {
    if (p->aulOwner[i] != CMM_SLOT_FREE) continue;
    p->aulOwner[i] = ulOwner;
    --p->ulFree;
    return i;
  }
  return CMM_SLOT_NONE;
}

ULONG CMM_FreeSlot64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulSlot) {
  if (ulSlot > 63) return CMM_SLOT_BAD_SLOT;
  if (p->aulOwner[ulSlot] != CMM_SLOT_FREE) {
    p->aulOwner[ulSlot] = CMM_SLOT_FREE;
    ++p->ulFree;
  }
  return 0;
}

BOOL CMM_IsSlotOwner64(const CMM_SLOT_ALLOCATOR_64* p, ULONG ulSlot, ULONG ulOwner) {
  return ulSlot < 64 && p->aulOwner[ulSlot] == ulOwner;
}

ULONG CMM_CheckSlots64(const CMM_SLOT_ALLOCATOR_64* p, ULONG, ULONG ulCount) {
  if (p->ulFree == 0) return 2;
  return p->ulFree < ulCount ? 1 : 0;
}

ULONG CMM_FreeAllSlotsOf64(CMM_SLOT_ALLOCATOR_64* p, ULONG ulOwner) {
  if (ulOwner > 7) return CMM_SLOT_NOTHING_FREED;
  BOOL bFreed = FALSE;
  for (ULONG i = 0; i < 64; ++i) {
    if (p->aulOwner[i] != ulOwner) continue;
    CMM_FreeSlot64(p, i);
    bFreed = TRUE;
  }
  return bFreed ? 0 : CMM_SLOT_NOTHING_FREED;
}

ULONG CMM_FreeSlotCount64(const CMM_SLOT_ALLOCATOR_64* p) { return p->ulChipFamily == 50 ? p->ulFree : 0; }

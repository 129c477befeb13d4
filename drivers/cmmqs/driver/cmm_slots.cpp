// Resource-slot allocators.
#include "cmm_slots.h"

#include "win/mm.h"

namespace {

// Hands out numbered slots by scanning an owner table from slot 0 upwards. The 16-slot allocator
// also matches a key per slot and mirrors its allocations as bits of a hardware register, when it
// was given one; the 64-slot allocator keeps a free count instead. Nothing here takes a lock, so
// calls that change one allocator must not overlap.
constexpr ULONG kInitialKeys[16] = {0, 0, 0, 0, 4, 3, 3, 2, 2, 2, 1, 1, 1, 1, 8, 8};
constexpr ULONG kKeyedOwners = 5;  // owners 0 to 4 have keys
constexpr ULONG kMaxOwner = 7;

// Slots of owner 4 do not count as in use, so ClearUsedBits and SetUsedBits leave their register
// bits untouched.
bool InUse(ULONG ulOwner) { return ulOwner != CMM_SLOT_FREE && ulOwner != 4; }

}  // namespace

// ---- 16 keyed slots ----

CMM_SLOT_ALLOCATOR_16::CMM_SLOT_ALLOCATOR_16() : CMM_SLOT_ALLOCATOR_16(nullptr, 0, 0) {}

CMM_SLOT_ALLOCATOR_16::CMM_SLOT_ALLOCATOR_16(volatile ULONG* pulRegisterBlock, ULONG ulFamily, ULONG flReservedOwners)
    : pulRegisters(pulRegisterBlock), ulChipFamily(ulFamily), flReserved(flReservedOwners & 0xFF) {
  for (ULONG i = 0; i < 16; ++i) {
    aulKey[i] = kInitialKeys[i];
    aulOwner[i] = CMM_SLOT_FREE;
  }
  // The key table must be complete before this loop, because RemoveKey compacts it in place.
  for (ULONG owner = 0; owner < kKeyedOwners; ++owner)
    if (flReserved & (1u << owner)) RemoveKey(owner);
  if (ulChipFamily == 50) ClearRegister();
}

ULONG CMM_SLOT_ALLOCATOR_16::FirstFree(ULONG ulKey) const {
  for (ULONG i = 0; i < 16; ++i)
    if (aulOwner[i] == CMM_SLOT_FREE && aulKey[i] == ulKey) return i;
  return CMM_SLOT_NONE;
}

// With the initial keys, owner 2 gets slots 7, 8 and 9, then the unkeyed 14 and 15, then
// CMM_SLOT_NONE. Owners 5 to 7 have no key and go straight to the unkeyed slots.
ULONG CMM_SLOT_ALLOCATOR_16::Allocate(ULONG ulOwner) {
  ULONG ulSlot = CMM_SLOT_NONE;
  if (IsKeyedOwner(ulOwner)) ulSlot = FirstFree(ulOwner);
  if (ulSlot == CMM_SLOT_NONE) ulSlot = FirstFree(CMM_SLOT_NO_KEY);
  if (ulSlot == CMM_SLOT_NONE) return CMM_SLOT_NONE;
  aulOwner[ulSlot] = ulOwner;
  SetBit(ulSlot);
  return ulSlot;
}

ULONG CMM_SLOT_ALLOCATOR_16::Free(ULONG ulSlot) {
  if (ulSlot > 15) return CMM_SLOT_BAD_SLOT;
  ClearBit(ulSlot);
  aulOwner[ulSlot] = CMM_SLOT_FREE;
  return 0;
}

BOOL CMM_SLOT_ALLOCATOR_16::IsOwner(ULONG ulSlot, ULONG ulOwner) const {
  return ulSlot < 16 && aulOwner[ulSlot] == ulOwner;
}

// Counts what Allocate could give this owner. On a fresh allocator owner 3 has slots 5, 6, 14 and
// 15, so a count of 4 answers 0 and a count of 5 answers 1.
ULONG CMM_SLOT_ALLOCATOR_16::Check(ULONG ulOwner, ULONG ulCount) const {
  ULONG n = 0;
  for (ULONG i = 0; i < 16; ++i)
    if (aulOwner[i] == CMM_SLOT_FREE && (aulKey[i] == ulOwner || aulKey[i] == CMM_SLOT_NO_KEY)) ++n;
  if (n == 0) return 2;
  return n < ulCount ? 1 : 0;
}

void CMM_SLOT_ALLOCATOR_16::ClearUsedBits() {
  for (ULONG i = 0; i < 16; ++i)
    if (InUse(aulOwner[i])) ClearBit(i);
}

void CMM_SLOT_ALLOCATOR_16::SetUsedBits() {
  for (ULONG i = 0; i < 16; ++i)
    if (InUse(aulOwner[i])) SetBit(i);
}

ULONG CMM_SLOT_ALLOCATOR_16::Reset() {
  for (ULONG& owner : aulOwner) owner = CMM_SLOT_FREE;
  // Read before the write below, which would otherwise destroy the value to return; without a
  // register it is 0.
  const ULONG ulPrevious = ReadRegister();
  if (pulRegisters) WRITE_REGISTER_ULONG(SlotRegister(), CMM_SLOT_RESET_VALUE);
  return ulPrevious;
}

ULONG CMM_SLOT_ALLOCATOR_16::FreeAllOf(ULONG ulOwner) {
  // CMM_SLOT_FREE is 8, so without this check an owner of 8 would match the free slots and report
  // them as freed.
  if (ulOwner > kMaxOwner) return CMM_SLOT_NOTHING_FREED;
  BOOL bFreed = FALSE;
  for (ULONG i = 0; i < 16; ++i) {
    if (aulOwner[i] != ulOwner) continue;
    Free(i);
    bFreed = TRUE;
  }
  return bFreed ? 0 : CMM_SLOT_NOTHING_FREED;
}

void CMM_SLOT_ALLOCATOR_16::SetBit(ULONG ulSlot) {
  // Read-modify-write, so the bits of other slots and the upper half of the register keep their
  // values.
  if (ulSlot < 16 && pulRegisters) WRITE_REGISTER_ULONG(SlotRegister(), ReadRegister() | (1u << ulSlot));
}

void CMM_SLOT_ALLOCATOR_16::ClearBit(ULONG ulSlot) {
  if (ulSlot < 16 && pulRegisters) WRITE_REGISTER_ULONG(SlotRegister(), ReadRegister() & ~(1u << ulSlot));
}

BOOL CMM_SLOT_ALLOCATOR_16::IsKeyedOwner(ULONG ulOwner) const { return ulOwner < kKeyedOwners; }

BOOL CMM_SLOT_ALLOCATOR_16::IsReserved(ULONG ulOwner) const {
  return ulOwner <= kMaxOwner && (flReserved & (1u << ulOwner)) != 0;
}

// Removing key 0 from the initial table moves key 4 from slot 4 to slot 0 and leaves slots 10 to
// 15 unkeyed.
void CMM_SLOT_ALLOCATOR_16::RemoveKey(ULONG ulKey) {
  ULONG n = 0;
  for (ULONG i = 0; i < 16; ++i)
    if (aulKey[i] != ulKey) aulKey[n++] = aulKey[i];
  while (n < 16) aulKey[n++] = CMM_SLOT_NO_KEY;
}

// Reads the constant table, so RemoveKey does not change the answer; Key gives the current one.
ULONG CMM_SLOT_ALLOCATOR_16::KeyOf(ULONG ulSlot) const { return ulSlot < 16 ? kInitialKeys[ulSlot] : CMM_SLOT_NO_KEY; }

void CMM_SLOT_ALLOCATOR_16::ClearRegister() {
  if (pulRegisters) WRITE_REGISTER_ULONG(SlotRegister(), 0);
}

ULONG CMM_SLOT_ALLOCATOR_16::ReadRegister() const { return pulRegisters ? READ_REGISTER_ULONG(SlotRegister()) : 0; }

// ---- 64 plain slots ----

CMM_SLOT_ALLOCATOR_64::CMM_SLOT_ALLOCATOR_64(ULONG ulFamily) : ulChipFamily(ulFamily) {
  for (ULONG& owner : aulOwner) owner = CMM_SLOT_FREE;
}

ULONG CMM_SLOT_ALLOCATOR_64::Allocate(ULONG ulOwner) {
  // Storing 8 as an owner would leave the slot marked free while the free count dropped.
  if (ulOwner > kMaxOwner) return CMM_SLOT_NONE;
  for (ULONG i = 0; i < 64; ++i) {
    if (aulOwner[i] != CMM_SLOT_FREE) continue;
    aulOwner[i] = ulOwner;
    --ulFree;
    return i;
  }
  return CMM_SLOT_NONE;
}

ULONG CMM_SLOT_ALLOCATOR_64::Free(ULONG ulSlot) {
  if (ulSlot > 63) return CMM_SLOT_BAD_SLOT;
  // Only a slot in use raises the count, so freeing one twice cannot push ulFree past 64.
  if (aulOwner[ulSlot] != CMM_SLOT_FREE) {
    aulOwner[ulSlot] = CMM_SLOT_FREE;
    ++ulFree;
  }
  return 0;
}

BOOL CMM_SLOT_ALLOCATOR_64::IsOwner(ULONG ulSlot, ULONG ulOwner) const {
  return ulSlot < 64 && aulOwner[ulSlot] == ulOwner;
}

// The owner is not looked at: there are no keys, so a free slot suits any owner.
ULONG CMM_SLOT_ALLOCATOR_64::Check(ULONG, ULONG ulCount) const {
  if (ulFree == 0) return 2;
  return ulFree < ulCount ? 1 : 0;
}

ULONG CMM_SLOT_ALLOCATOR_64::FreeAllOf(ULONG ulOwner) {
  if (ulOwner > kMaxOwner) return CMM_SLOT_NOTHING_FREED;
  BOOL bFreed = FALSE;
  for (ULONG i = 0; i < 64; ++i) {
    if (aulOwner[i] != ulOwner) continue;
    Free(i);
    bFreed = TRUE;
  }
  return bFreed ? 0 : CMM_SLOT_NOTHING_FREED;
}

// The count is kept for each family, and Check relies on it, but only family 50 is told it here.
ULONG CMM_SLOT_ALLOCATOR_64::FreeCount() const { return ulChipFamily == 50 ? ulFree : 0; }

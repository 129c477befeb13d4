// The two resource-slot allocators of the surface manager: 16 keyed slots mirrored in the slot register
// (0x587), and 64 plain slots. Both answer the hardware-slot services through their common operations.
#pragma once

#include "win/types.h"

constexpr ULONG CMM_SLOT_REGISTER = 0x587;
constexpr ULONG CMM_SLOT_NONE = 65;
constexpr ULONG CMM_SLOT_FREE = 8;   // owner of a free slot
constexpr ULONG CMM_SLOT_NO_KEY = 8;
constexpr ULONG CMM_SLOT_BAD_SLOT = 3;
constexpr ULONG CMM_SLOT_NOTHING_FREED = 4;
constexpr ULONG CMM_SLOT_RESET_VALUE = 0xFFFF0000;

// The operations both allocators have, first in their order. Owners are 0 to 7.
class CMM_SLOT_ALLOCATOR {
 public:
  virtual ~CMM_SLOT_ALLOCATOR() = default;
  // A slot for the owner: its number, or CMM_SLOT_NONE.
  virtual ULONG Allocate(ULONG ulOwner) = 0;
  // 0, or CMM_SLOT_BAD_SLOT for a slot beyond the allocator.
  virtual ULONG Free(ULONG ulSlot) = 0;
  virtual BOOL IsOwner(ULONG ulSlot, ULONG ulOwner) const = 0;
  // Whether count slots can be had for the owner: 0 yes, 1 fewer are free, 2 none is.
  virtual ULONG Check(ULONG ulOwner, ULONG ulCount) const = 0;
};

class CMM_SLOT_ALLOCATOR_16 final : public CMM_SLOT_ALLOCATOR {
 public:
  // Before the layout creates it: every slot free, no register.
  CMM_SLOT_ALLOCATOR_16();
  // The aperture the slot register is reached through; the reserved owners (bits 0-7) lose their keys.
  // Family 50 clears the register; the other families leave it as it is.
  CMM_SLOT_ALLOCATOR_16(volatile ULONG* pulRegisters, ULONG ulChipFamily, ULONG flReserved);

  // A keyed owner takes a free slot of its own key first, then any free unkeyed one; its bit is set.
  ULONG Allocate(ULONG ulOwner) override;
  ULONG Free(ULONG ulSlot) override;
  BOOL IsOwner(ULONG ulSlot, ULONG ulOwner) const override;
  ULONG Check(ULONG ulOwner, ULONG ulCount) const override;
  // The register bits of the slots in use (owner neither free nor 4) cleared, and set again.
  virtual void ClearUsedBits();
  virtual void SetUsedBits();
  // Every slot free; the register reset. Answers the register's previous value.
  virtual ULONG Reset();
  // Every slot of the owner freed: 0, or CMM_SLOT_NOTHING_FREED (also for an owner above 7).
  virtual ULONG FreeAllOf(ULONG ulOwner);
  virtual void SetBit(ULONG ulSlot);
  virtual void ClearBit(ULONG ulSlot);
  virtual BOOL IsKeyedOwner(ULONG ulOwner) const;
  virtual BOOL IsReserved(ULONG ulOwner) const;
  // The key leaves the key list; later keys move down and the last becomes unkeyed.
  virtual void RemoveKey(ULONG ulKey);
  // The slot's initial key.
  virtual ULONG KeyOf(ULONG ulSlot) const;
  virtual void ClearRegister();

  ULONG ReadRegister() const;
  ULONG ReservedOwners() const { return flReserved; }
  ULONG Key(ULONG ulSlot) const { return ulSlot < 16 ? aulKey[ulSlot] : CMM_SLOT_NO_KEY; }

 private:
  volatile ULONG* SlotRegister() const { return pulRegisters ? pulRegisters + CMM_SLOT_REGISTER : nullptr; }
  ULONG FirstFree(ULONG ulKey) const;

  volatile ULONG* pulRegisters = nullptr;  // the aperture; the slot register is register 0x587
  ULONG ulChipFamily = 0;
  ULONG flReserved = 0;
  ULONG aulKey[16] = {};
  ULONG aulOwner[16] = {};
};

class CMM_SLOT_ALLOCATOR_64 final : public CMM_SLOT_ALLOCATOR {
 public:
  CMM_SLOT_ALLOCATOR_64() : CMM_SLOT_ALLOCATOR_64(0) {}
  explicit CMM_SLOT_ALLOCATOR_64(ULONG ulChipFamily);

  ULONG Allocate(ULONG ulOwner) override;
  ULONG Free(ULONG ulSlot) override;
  BOOL IsOwner(ULONG ulSlot, ULONG ulOwner) const override;
  ULONG Check(ULONG ulOwner, ULONG ulCount) const override;
  virtual ULONG FreeAllOf(ULONG ulOwner);
  // The free slots for chip family 50, else 0.
  virtual ULONG FreeCount() const;

 private:
  ULONG ulChipFamily = 0;
  ULONG ulFree = 64;
  ULONG aulOwner[64] = {};
};

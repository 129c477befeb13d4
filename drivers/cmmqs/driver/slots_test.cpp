// The resource-slot allocators, with the 16-slot allocator's register on a booted chip.
#include "cmm_slots.h"

#include <gtest/gtest.h>

#include "machine/testing/chip_rig.h"

namespace {

using sim::machine::testing::ChipRig;

// Checks which slots the two allocators hand out, refuse and take back, and how the 16-slot one
// mirrors its state in a chip register. All tests share one rig, but each makes its own
// allocators, so only the rig's state carries over between tests.
class Slots : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new ChipRig({.chip = "zel-v2", .memory_mb = 32}); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  // Building a family 26 allocator does not clear the register, so the exact comparisons need
  // this.
  void SetUp() override { rig_->write(CMM_SLOT_REGISTER, 0); }
  static ChipRig* rig_;
};
ChipRig* Slots::rig_ = nullptr;

TEST_F(Slots, KeyedOwnersTakeTheirOwnSlotsFirstThenUnkeyedOnes) {
  CMM_SLOT_ALLOCATOR_16 a(rig_->registers(), 26, 0);
  // Owner 4 gets its keyed slot 4, then unkeyed 14 and 15, then nothing, although 12 and 13 are
  // still free.
  struct Step {
    ULONG owner;
    ULONG slot;
  } steps[] = {{1, 10}, {1, 11}, {4, 4}, {4, 14}, {4, 15}, {4, CMM_SLOT_NONE}, {6, CMM_SLOT_NONE}, {0, 0}};
  for (const Step& s : steps) EXPECT_EQ(a.Allocate(s.owner), s.slot) << s.owner;
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), (1u << 0) | (1u << 4) | (1u << 10) | (1u << 11) | (1u << 14) | (1u << 15));
  EXPECT_EQ(a.Check(1, 2), 0u);  // slots 12 and 13 keyed 1
  // Check answers 0 when enough slots are free, 1 when some are but fewer than asked, 2 when none
  // is.
  EXPECT_EQ(a.Check(1, 3), 1u);
  EXPECT_EQ(a.Check(4, 1), 2u);
  EXPECT_EQ(a.Free(14), 0u);
  EXPECT_EQ(a.Free(16), CMM_SLOT_BAD_SLOT);
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER) & (1u << 14), 0u);
  // Slot 14 is already free, so this takes back 4 and 15.
  EXPECT_EQ(a.FreeAllOf(4), 0u);
  EXPECT_EQ(a.FreeAllOf(4), CMM_SLOT_NOTHING_FREED);
  EXPECT_EQ(a.FreeAllOf(8), CMM_SLOT_NOTHING_FREED);
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), (1u << 0) | (1u << 10) | (1u << 11));
}

TEST_F(Slots, AReservedOwnerLosesItsKeyedSlots) {
  // 0x2 is a mask with bit 1 set, which reserves owner 1.
  CMM_SLOT_ALLOCATOR_16 a(rig_->registers(), 26, 0x2);
  EXPECT_TRUE(a.IsReserved(1));
  EXPECT_FALSE(a.IsReserved(0));
  const ULONG keys[16] = {0, 0, 0, 0, 4, 3, 3, 2, 2, 2, 8, 8, 8, 8, 8, 8};
  for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(a.Key(i), keys[i]) << i;
  EXPECT_EQ(a.KeyOf(10), 1u);
  EXPECT_EQ(a.Allocate(1), 10u);  // a key-8 slot
  EXPECT_EQ(a.Allocate(2), 7u);
}

TEST_F(Slots, TheRegisterBitsFollowResetClearAndSet) {
  rig_->write(CMM_SLOT_REGISTER, 0x1234);
  CMM_SLOT_ALLOCATOR_16 other(rig_->registers(), 26, 0);
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), 0x1234u);  // other families leave it
  CMM_SLOT_ALLOCATOR_16 a(rig_->registers(), 50, 0);
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), 0u);
  a.Allocate(3);  // slot 5
  a.Allocate(4);  // slot 4: owner 4 is not mirrored by the bulk operations
  a.ClearUsedBits();
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), 1u << 4);
  // Slot 5 stayed allocated through the clear, so its bit returns.
  a.SetUsedBits();
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), (1u << 4) | (1u << 5));
  EXPECT_EQ(a.Reset(), (1u << 4) | (1u << 5));
  EXPECT_EQ(rig_->read(CMM_SLOT_REGISTER), CMM_SLOT_RESET_VALUE);
  // The reset dropped the ownership too, so slot 5 is free again.
  EXPECT_EQ(a.Allocate(3), 5u);
}

TEST_F(Slots, SixtyFourPlainSlots) {
  CMM_SLOT_ALLOCATOR_64 a(50);
  // Refused while all 64 slots are free.
  EXPECT_EQ(a.Allocate(8), CMM_SLOT_NONE);
  for (ULONG i = 0; i < 64; ++i) ASSERT_EQ(a.Allocate(i % 2), i);
  EXPECT_EQ(a.Allocate(0), CMM_SLOT_NONE);
  EXPECT_EQ(a.Check(0, 1), 2u);
  EXPECT_EQ(a.Free(64), CMM_SLOT_BAD_SLOT);
  EXPECT_EQ(a.FreeAllOf(1), 0u);
  EXPECT_EQ(a.FreeCount(), 32u);
  EXPECT_EQ(a.Check(0, 33), 1u);
  EXPECT_FALSE(a.IsOwner(1, 1));
  EXPECT_TRUE(a.IsOwner(2, 0));
  EXPECT_FALSE(a.IsOwner(64, CMM_SLOT_FREE));
  EXPECT_EQ(CMM_SLOT_ALLOCATOR_64(26).FreeCount(), 0u);
}

}  // namespace

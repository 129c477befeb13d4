// Driver objects: the lock and delete rules, clean-up when the owning process ends, and the device that
// is held until its last object is gone.
#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "gdi/testing.h"
#include "nt/process.h"

namespace {

using sim::gdi::testing::EngineTest;

std::vector<DRIVEROBJ> g_cleaned;
BOOL g_answer = TRUE;

BOOL Clean(DRIVEROBJ* o) {
  g_cleaned.push_back(*o);
  return g_answer;
}

class DriverObjects : public EngineTest {
 protected:
  void SetUp() override {
    g_cleaned.clear();
    g_answer = TRUE;
    engine.set_device_pdev(dev, pdev);
  }
  HDEV dev = engine.create_device(nullptr, POINTL{});
  DHPDEV pdev = reinterpret_cast<DHPDEV>(0x7000);
  int record = 0;
  std::uint32_t me = kernel.processes().current_pid();
};

TEST_F(DriverObjects, LockUnlockAndDeleteRules) {
  HDRVOBJ h = EngCreateDriverObj(&record, Clean, dev);
  ASSERT_NE(h, nullptr);
  DRIVEROBJ* o = EngLockDriverObj(h);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->pvObj, &record);
  EXPECT_EQ(o->hdev, dev);
  EXPECT_EQ(o->dhpdev, pdev);
  EXPECT_EQ(EngLockDriverObj(h), nullptr);                // no second lock
  EXPECT_FALSE(EngDeleteDriverObj(h, FALSE, FALSE));      // locked, and the caller says it is not
  EXPECT_TRUE(Refused("locked"));
  bool other_unlocked = true;
  std::thread([&] { other_unlocked = EngUnlockDriverObj(h); }).join();
  EXPECT_FALSE(other_unlocked);                           // only the holder unlocks
  EXPECT_TRUE(EngDeleteDriverObj(h, FALSE, TRUE));        // deleted under its lock, no clean-up call
  EXPECT_TRUE(g_cleaned.empty());
  EXPECT_FALSE(EngDeleteDriverObj(h, FALSE, FALSE));
  EXPECT_TRUE(Refused("deleted"));
  EXPECT_EQ(EngCreateDriverObj(&record, nullptr, dev), nullptr);
  EXPECT_EQ(EngCreateDriverObj(&record, Clean, reinterpret_cast<HDEV>(h)), nullptr);
}

TEST_F(DriverObjects, ACleanUpThatRefusesKeepsTheObject) {
  HDRVOBJ h = EngCreateDriverObj(&record, Clean, dev);
  g_answer = FALSE;
  EXPECT_FALSE(EngDeleteDriverObj(h, TRUE, FALSE));
  EXPECT_EQ(engine.driver_objects_of(me), 1u);
  g_answer = TRUE;
  EXPECT_TRUE(EngDeleteDriverObj(h, TRUE, FALSE));
  EXPECT_EQ(g_cleaned.size(), 2u);
  EXPECT_EQ(engine.driver_objects_of(me), 0u);
}

TEST_F(DriverObjects, ProcessEndCleansUpEachObjectOnceAndWaitsForALockHolder) {
  int second = 0;
  HDRVOBJ a = EngCreateDriverObj(&record, Clean, dev);
  HDRVOBJ b = EngCreateDriverObj(&second, Clean, dev);
  ASSERT_NE(EngLockDriverObj(b), nullptr);
  engine.process_ended(me);
  ASSERT_EQ(g_cleaned.size(), 1u);  // b is locked: its clean-up waits for the unlock
  EXPECT_EQ(g_cleaned[0].pvObj, &record);
  EXPECT_EQ(g_cleaned[0].dhpdev, pdev);
  EXPECT_FALSE(EngDeleteDriverObj(a, FALSE, FALSE));
  engine.process_ended(me);  // nothing new
  EXPECT_EQ(g_cleaned.size(), 1u);
  EXPECT_TRUE(EngUnlockDriverObj(b));
  ASSERT_EQ(g_cleaned.size(), 2u);
  EXPECT_EQ(g_cleaned[1].pvObj, &second);
  EXPECT_EQ(engine.driver_objects_of(me), 0u);
  engine.process_ended(me + 4);  // another process owns nothing here
}

// The owner ends while the driver's own delete is in its clean-up routine, and the routine refuses: the
// object must still be cleaned up for the ended process, not left behind holding its device.
int g_refusals_left = 0;
std::function<void()> g_during_clean;
BOOL CleanRefusingOnce(DRIVEROBJ* o) {
  g_cleaned.push_back(*o);
  if (g_during_clean) std::exchange(g_during_clean, nullptr)();
  if (g_refusals_left > 0) {
    --g_refusals_left;
    return FALSE;
  }
  return TRUE;
}

TEST_F(DriverObjects, OwnerEndingDuringARefusedDeleteStillCleansUp) {
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "deleted under its lock" : "deleted unlocked");
    g_cleaned.clear();
    HDRVOBJ h = EngCreateDriverObj(&record, CleanRefusingOnce, dev);
    ASSERT_NE(h, nullptr);
    if (locked) {
      ASSERT_NE(EngLockDriverObj(h), nullptr);
    }
    g_refusals_left = 1;
    g_during_clean = [&] { engine.process_ended(me); };
    EXPECT_FALSE(EngDeleteDriverObj(h, TRUE, locked));
    if (locked) {
      EXPECT_EQ(engine.driver_objects_of(me), 1u);  // the holder's unlock runs it
      EXPECT_TRUE(EngUnlockDriverObj(h));
    }
    EXPECT_EQ(g_cleaned.size(), 2u);
    EXPECT_EQ(engine.driver_objects_of(me), 0u);
  }
}

TEST_F(DriverObjects, TheEndOfTheOwningProcessRunsTheCleanUp) {
  auto& processes = kernel.processes();
  std::uint32_t app = processes.create("APP.EXE", 0), other = processes.create("OTHER.EXE", 0);
  int second = 0;
  {
    sim::nt::ProcessScope in(app);
    ASSERT_NE(EngCreateDriverObj(&record, Clean, dev), nullptr);
  }
  {
    sim::nt::ProcessScope in(other);
    ASSERT_NE(EngCreateDriverObj(&second, Clean, dev), nullptr);
  }
  EXPECT_EQ(engine.driver_objects_of(app), 1u);
  ASSERT_TRUE(processes.end(app));
  ASSERT_EQ(g_cleaned.size(), 1u);
  EXPECT_EQ(g_cleaned[0].pvObj, &record);
  EXPECT_EQ(engine.driver_objects_of(other), 1u);
  ASSERT_TRUE(processes.end(other));
  EXPECT_EQ(g_cleaned.size(), 2u);
}

TEST_F(DriverObjects, ADeviceIsReleasedWhenItsLastObjectGoes) {
  HDRVOBJ h = EngCreateDriverObj(&record, Clean, dev);
  int released = 0;
  EXPECT_FALSE(engine.retire_device(dev, [&] { ++released; }));
  EXPECT_EQ(released, 0);
  EXPECT_EQ(EngCreateDriverObj(&record, Clean, dev), nullptr);  // no new objects on a retired device
  EXPECT_TRUE(EngDeleteDriverObj(h, FALSE, FALSE));
  EXPECT_EQ(released, 1);
  EXPECT_FALSE(engine.device_live(dev));
  EXPECT_EQ(engine.live(sim::gdi::Kind::Device), 0u);
}

}  // namespace

// The demo's driver boot on the default rig: what it reports for each chip function is what the rig
// holds (ids, family, revisions, controllers, clocks and memory from the post), and it says where
// start-up stops.
#include <gtest/gtest.h>

#include "driver_boot.h"
#include "hw/presets.h"
#include "nt/testing/cpu_hog.h"

namespace {

const sim::hw::BoardDesc* BoardNamed(const sim::hw::RigDesc& rig, const std::string& name) {
  for (const auto& b : rig.boards)
    if (b.name == name) return &b;
  return nullptr;
}

TEST(DriverBoot, ReportsTheRigsChipsAsTheLibraryFoundThem) {
  const sim::hw::RigDesc rig = sim::hw::DefaultRig();
  sim::machine::Machine m(rig);
  const tessivo::BootReport r = tessivo::BootDrivers(m);
  EXPECT_EQ(r.entry_status, STATUS_SUCCESS);
  EXPECT_EQ(r.init_data_size, VIDEO_HW_INIT_DATA_SIZE_XP);
  std::size_t functions = 0;
  for (const auto& b : rig.boards) functions += sim::hw::FindPreset(b.chip)->functions;
  ASSERT_EQ(r.adapters.size(), functions);

  const std::string text = tessivo::FormatBootReport(r);
  ULONG number = 0;
  for (const tessivo::AdapterReport& a : r.adapters) {
    SCOPED_TRACE(a.board + " function " + std::to_string(a.function));
    const sim::hw::BoardDesc* board = BoardNamed(rig, a.board);
    ASSERT_NE(board, nullptr);
    const sim::hw::ChipPreset& chip = *sim::hw::FindPreset(board->chip);
    EXPECT_EQ(a.bus, board->bus);
    EXPECT_EQ(a.device, board->device);
    EXPECT_EQ(a.vendor_id, sim::hw::kVendorId);
    EXPECT_EQ(a.device_id, a.function ? chip.device_id_second : chip.device_id);
    EXPECT_EQ(a.find_status, NO_ERROR);
    EXPECT_TRUE(a.events.empty());
    ASSERT_TRUE(a.initialize_result.has_value());
    EXPECT_FALSE(*a.initialize_result);  // the display layer does not start yet
    EXPECT_FALSE(a.layer_started);
    EXPECT_EQ(a.device_value, number++);
    EXPECT_EQ(a.family, chip.family);
    EXPECT_EQ(a.second_function, a.function == 1);
    if (a.second_function) {
      EXPECT_EQ(a.memory_size, 0u);  // the chip is posted through its first function
      continue;
    }
    EXPECT_EQ(a.asic_revision, chip.asic_revision);
    EXPECT_EQ(a.pci_revision, chip.revision);
    EXPECT_EQ(a.controllers, chip.controllers);
    EXPECT_EQ(a.memory_clock, chip.memory_clock);
    EXPECT_EQ(a.engine_clock, chip.engine_clock);
    const std::uint32_t mb = board->memory_mb ? board->memory_mb : chip.default_memory_mb;
    EXPECT_EQ(a.memory_size, mb << 20);
    // The printed lines carry the same facts.
    EXPECT_NE(text.find("family " + std::to_string(chip.family) + ", ASIC revision " +
                        std::to_string(chip.asic_revision)),
              std::string::npos);
    EXPECT_NE(text.find(std::to_string(mb) + " MB of memory found"), std::string::npos);
  }
  EXPECT_NE(text.find("request dispatcher is not built yet"), std::string::npos) << text;
}

// Start-up is the same story on every run, loaded or not: what it found, the virtual time it took and
// which waits timed out in what order.
TEST(DriverBoot, TheReportIsTheSameOnEveryRunUnderLoad) {
  sim::nt::testing::CpuHog hog;
  std::string first;
  for (int run = 0; run < 2; ++run) {
    sim::machine::Machine m(sim::hw::DefaultRig());
    const std::string text = tessivo::FormatBootReport(tessivo::BootDrivers(m));
    if (run == 0)
      first = text;
    else
      EXPECT_EQ(text, first);
  }
  EXPECT_NE(first.find("of virtual time; waits that timed out:"), std::string::npos) << first;
}

}  // namespace

// "Vandrelk.sys" as the video port loads it: its driver entry registers, and until the ASIC library
// exists every find takes the "device not usable" path and gives back all it took.
#include <gtest/gtest.h>

#include "nt/kernel.h"
#include "nt/pool.h"
#include "nt/videoport/testing/fake_machine.h"
#include "nt/videoport/video_port.h"

namespace {

TEST(Image, LoadsRegistersAndRefusesChipsItCannotIdentify) {
  sim::nt::Kernel k;
  sim::nt::vp::testing::FakeMachine m;
  m.add_function(1, 0, 0, 0x1D1A, 0x5A01);
  m.add_function(1, 0, 1, 0x1D1A, 0x5A09, 0, 0x80);
  sim::nt::vp::VideoPort port{m};
  const auto blocks = k.pool().total_blocks();
  ASSERT_EQ(port.load("Vandrelk.sys", "Vandrelk"), STATUS_SUCCESS);
  EXPECT_EQ(port.accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_XP);
  port.start_all();
  for (auto* a : port.adapters()) {
    EXPECT_EQ(a->find_status(), ERROR_DEV_NOT_EXIST);
    EXPECT_FALSE(a->started());
    EXPECT_TRUE(a->mappings().empty());
  }
  // Only the port's own extensions remain.
  EXPECT_EQ(k.pool().total_blocks() - blocks, port.adapters().size()) << k.pool().report();
  EXPECT_TRUE(port.error_log().empty());
}

}  // namespace

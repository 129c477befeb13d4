// A booted machine: the rig's hardware on the kernel's ports, a test pattern through the registers,
// screenshots that show it.
#include "machine/machine.h"

#include <gtest/gtest.h>

#include "hw/scanout.h"
#include "machine/test_pattern.h"
#include "nt/clock.h"
#include "nt/machine.h"

namespace sim::machine {
namespace {

TEST(Machine, BootsTheDefaultRigAndShowsThePatternOnEveryMonitor) {
  Machine m(hw::DefaultRig());
  // Configuration mechanism 1 through the kernel's port space reaches the first board.
  m.kernel().machine().port_write(0xCF8, 4, 0x80000000u | 1u << 16);
  EXPECT_EQ(m.kernel().machine().port_read(0xCFC, 4) & 0xFFFF, hw::kVendorId);
  hw::Chip& chip = m.pc().chip(0);
  PatternResult r;
  ASSERT_TRUE(ShowTestPattern(chip, hw::Output::Dfp, 1, 0x123456, &r, [&] { m.kernel().clock().advance(1000); }));
  EXPECT_TRUE(r.pll_settled);
  hw::Image img = hw::RenderOutput(chip, hw::Output::Dfp);
  ASSERT_TRUE(img.signal);
  EXPECT_EQ(img.width, 1280u);
  EXPECT_EQ(img.at(5, 5), 0x123456u);       // the tint in the corner
  EXPECT_EQ(img.at(0, 0), 0xFFFFFFu);       // the frame
  EXPECT_EQ(img.at(1270, 100), 0x000000u);  // the last bar
  auto dir = m.kernel().config().machine_dir / "shots";
  auto shots = m.screenshots(dir);
  ASSERT_EQ(shots.size(), 4u);  // three monitors and the desktop
  for (const auto& s : shots) EXPECT_TRUE(std::filesystem::exists(s.file)) << s.file;
  EXPECT_FALSE(shots[0].signal);  // board0's CRT was not programmed
  EXPECT_TRUE(shots[1].signal);
}

}  // namespace
}  // namespace sim::machine

#include "display_life_steps.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop.h"
#include "desktop_chip.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "machine/machine.h"

namespace tessivo_test {

namespace {

DEVMODEW Mode(ULONG width, ULONG height, ULONG bpp = 32) {
  DEVMODEW m{};
  m.dmSize = sizeof m;
  m.dmSpecVersion = DM_SPECVERSION;
  m.dmFields = DM_BITSPERPEL | DM_PELSWIDTH | DM_PELSHEIGHT | DM_DISPLAYFREQUENCY;
  m.dmPelsWidth = width;
  m.dmPelsHeight = height;
  m.dmBitsPerPel = bpp;
  m.dmDisplayFrequency = 60;
  return m;
}

// A desktop that the chip drew and the renderer agrees with, on a controller showing `width` x `height`.
void ExpectDesktop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display, ULONG width,
                   ULONG height, const char* step) {
  SCOPED_TRACE(step);
  std::string head;
  const tessivo::DesktopReport r = tessivo::DrawDesktopOnChip(m, index, display, u"life", ::testing::TempDir() + "life-mismatches", &head);
  EXPECT_TRUE(r.failure.empty()) << r.failure;
  EXPECT_GT(r.accelerated, r.calls / 2) << tessivo::FormatDesktopReport(r);
  EXPECT_EQ(r.refused, 0u);
  EXPECT_TRUE(r.settled);
  EXPECT_TRUE(r.mismatches.empty()) << tessivo::FormatDesktopReport(r);
  const std::string shown = "controller 0 (" + std::to_string(width) + "x" + std::to_string(height) + ", pitch ";
  EXPECT_NE(head.find(shown), std::string::npos) << head;
}

}  // namespace

void RunLifeCycle(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display) {
  ExpectDesktop(m, index, display, 1024, 768, "first mode");
  ASSERT_TRUE(display.change_mode(Mode(800, 600))) << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 800, 600, "after a mode change");
  ASSERT_TRUE(display.change_mode(Mode(1024, 768, 16))) << sim::gdi::Engine::current().last_refusal();
  ExpectDesktop(m, index, display, 1024, 768, "at 16 bits per pixel");
  display.disable();
  EXPECT_FALSE(display.enabled());
  ASSERT_TRUE(display.enable(Mode(1024, 768)));
  ExpectDesktop(m, index, display, 1024, 768, "enabled again");
}

}  // namespace tessivo_test

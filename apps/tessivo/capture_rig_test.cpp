// The "capture" rig booted with the real drivers, as `tessivo demo capture` runs it: the capture driver's
// stream, then a kernel client of the miniport's DirectDraw kernel interface on the port the stream used.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture_client.h"
#include "display_load.h"
#include "driver_boot.h"
#include "hw/capture_source.h"
#include "hw/chip.h"
#include "machine/rig_library.h"

namespace {

// After the library's stream took its frame, the kernel client takes the interface through the video
// port and follows the port: its interrupts reach the callback (video-port fields, the transfer's
// finish), polarity and autoflip position are read, buffer 0 flips to the second surface and back, and
// the lines moved with DxTransfer and collected with DxGetTransferStatus are the decoder's colour bars.
TEST(CaptureRig, AKernelClientFollowsThePortThroughTheDirectDrawKernelInterface) {
  sim::machine::Machine m(*sim::machine::FindEmbeddedRig("capture"));
  sim::hw::Chip& chip = m.pc().chip(0);
  const tessivo::VideoPortRegisters registers{[&](ULONG r) { return static_cast<ULONG>(chip.read_register(r)); },
                                              [&](ULONG r, ULONG v) { chip.write_register(r, v); }};
  std::optional<tessivo::CaptureReport> report;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>&) {
      report = tessivo::CaptureFrames(port, std::filesystem::path(testing::TempDir()) / "capture_rig", 1, &registers);
    });
  });
  ASSERT_TRUE(report);
  ASSERT_EQ(report->files.size(), 1u) << report->note;
  const tessivo::DirectDrawClientReport& d = report->directdraw;
  ASSERT_EQ(d.note, "");
  EXPECT_EQ(d.routines, DXAPI_ROUTINES);
  EXPECT_TRUE(d.irq_enabled);
  ASSERT_TRUE(d.polarity);
  EXPECT_LE(*d.polarity, 1u);
  ASSERT_TRUE(d.autoflip);
  EXPECT_LT(d.autoflip->surfaceIndex, 2u) << "hardware autoflip over two surfaces";
  EXPECT_TRUE(d.flipped);
  EXPECT_NE(d.flip_register, 0u);
  EXPECT_TRUE(d.transferred);
  EXPECT_EQ(d.lines_moved, 20u);
  EXPECT_EQ(d.lines_matching, 20u);
  EXPECT_GT(d.port_fields, 0u);
  EXPECT_EQ(d.bus_master, 1u);
  EXPECT_EQ(chip.read_register(sim::hw::CaptureSource::kEnable) & sim::hw::CaptureSource::kEnableCapture, 0u)
      << "the port goes off again";
  const std::string text = tessivo::FormatCaptureReport(*report);
  EXPECT_NE(text.find("20 of them match the decoder's colour bars"), std::string::npos) << text;
}

}  // namespace

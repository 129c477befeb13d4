// The "agp8x" rig booted with the real drivers: a command-table board on an AGP 3.0 bridge with two flat
// panels. Its post never places the frame buffer in the chip's address space, so the miniport does; the
// memory manager then finds its bus memory and the display driver draws the first panel's desktop. The
// second panel hangs on the external flat-panel port, whose transmitter the ROM sets up at each mode set:
// the second view lights it with its own desktop.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "engine_word.h"
#include "hw/chip.h"
#include "hw/scanout.h"
#include "machine/rig_library.h"

namespace {

struct Agp8xScreens {
  unsigned views = 0;
  bool enabled[2] = {false, false};
  std::string image[2];
  unsigned width[2] = {0, 0}, height[2] = {0, 0};
  std::string desktop[2];  // the report's lines on each view's desktop
  sim::hw::Image dfp, dfpx;
  std::string report;  // the start-up report
  std::optional<tessivo::AdapterReport::Agp> agp;  // the first function's AGP state after start-up
  bool ring_in_agp = false;                         // while the desktops showed
  sim::nt::vp::VideoPort::AgpLedger ledger;
};

// One boot serves every check of the file.
const Agp8xScreens& Agp8xBootOnce() {
  static const Agp8xScreens screens = [] {
    Agp8xScreens s;
    sim::machine::Machine m(sim::machine::ResolveRig("agp8x"));
    const tessivo::BootReport boot = tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
      const std::vector<tessivo::View> views = tessivo::PortViews(port);
      s.views = static_cast<unsigned>(views.size());
      const std::vector<tessivo::ViewLoadReport> reports =
          tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
            const std::filesystem::path shots = std::filesystem::path(testing::TempDir()) / "agp8x_rig_shots";
            for (const tessivo::EnabledDisplay& d : displays)
              if (d.adapter < 2)
                s.desktop[d.adapter] = tessivo::DrawDesktopOn(
                    m, 0, *d.device, u"Tessivo, adapter " + std::u16string(1, u'0' + d.adapter), shots, d.scan_offset);
            sim::hw::Chip& chip = m.pc().chip(0);
            s.dfp = sim::hw::RenderOutput(chip, sim::hw::Output::Dfp);
            s.dfpx = sim::hw::RenderOutput(chip, sim::hw::Output::DfpExternal);
            s.ring_in_agp = tessivo::RingInAgpMemory(m, 0);
            s.ledger = port.agp_ledger();
          });
      for (std::size_t i = 0; i < reports.size() && i < 2; ++i) {
        s.enabled[i] = reports[i].enabled;
        s.image[i] = reports[i].image;
        s.width[i] = reports[i].width;
        s.height[i] = reports[i].height;
      }
    });
    s.report = tessivo::FormatBootReport(boot);
    if (!boot.adapters.empty()) s.agp = boot.adapters[0].agp;
    return s;
  }();
  return screens;
}

// A desktop, not a blank or uniform screen: the taskbar's start button differs from the background.
bool Agp8xShowsDesktop(const sim::hw::Image& img) {
  if (img.width < 64 || img.height < 64) return false;
  return img.at(20, img.height - 16) != img.at(img.width / 2, img.height / 3);
}

// The read-back's source word names the layout the primary is in, as the engine decodes it (bits 30-31),
// beside its pitch and card address.
TEST(ReadBackWord, NamesThePrimarysLayout) {
  struct Case {
    std::uint8_t tiling;
    std::uint32_t top_bits;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 0x40000000u}, Case{2, 0x80000000u}, Case{3, 0xC0000000u}}) {
    const std::uint32_t po = tessivo::EnginePitchOffset(4096, 0xE05F6000u, c.tiling);
    EXPECT_EQ(po & 0xC0000000u, c.top_bits) << int(c.tiling);
    EXPECT_EQ((po >> 22) & 0xFF, 64u) << "pitch in 64-byte units";
    EXPECT_EQ(po & 0x3FFFFF, (0xE05F6000u >> 10) & 0x3FFFFF) << "card address in 1 KiB units";
  }
}

TEST(Agp8xRig, TheDisplayDriverLightsTheFirstPanelWithItsDesktop) {
  const Agp8xScreens& s = Agp8xBootOnce();
  ASSERT_EQ(s.views, 2u);
  EXPECT_TRUE(s.enabled[0]);
  EXPECT_EQ(s.image[0], "Torquine.dll");
  ASSERT_EQ(s.dfp.judgement, sim::hw::Judgement::Picture) << s.dfp.reason;
  EXPECT_EQ(s.dfp.width, s.width[0]);
  EXPECT_EQ(s.dfp.height, s.height[0]);
  EXPECT_TRUE(Agp8xShowsDesktop(s.dfp));
  // The drawing went through the ring into the frame buffer the panel scans: the desktop's background
  // pattern stands in the middle of the screen, not the black of an untouched frame buffer.
  EXPECT_NE(s.dfp.at(s.dfp.width / 2, s.dfp.height - 100), 0u);
}

// The board's controller object offers the ROM's power states: the running clocks, then the ROM's
// second state at half of them, as the PLLs make them.
TEST(Agp8xRig, TheReportListsTheControllerObjectsPowerStates) {
  const Agp8xScreens& s = Agp8xBootOnce();
  EXPECT_NE(s.report.find("  levels:     the controller object offers 2 power states: 1) engine 324.00 MHz, memory "
                          "310.00 MHz (current); 2) engine 162.00 MHz, memory 155.00 MHz\n"),
            std::string::npos)
      << s.report;
}

TEST(Agp8xRig, TheSecondViewLightsTheExternalPortsPanelWithItsOwnDesktop) {
  const Agp8xScreens& s = Agp8xBootOnce();
  ASSERT_EQ(s.views, 2u);
  EXPECT_TRUE(s.enabled[1]);
  EXPECT_EQ(s.image[1], "Torquine.dll");
  EXPECT_NE(s.desktop[1].find("every call matches the engine's renderer pixel for pixel"), std::string::npos)
      << s.desktop[1];
  ASSERT_EQ(s.dfpx.judgement, sim::hw::Judgement::Picture) << s.dfpx.reason;
  EXPECT_EQ(s.dfpx.width, s.width[1]);
  EXPECT_EQ(s.dfpx.height, s.height[1]);
  EXPECT_TRUE(Agp8xShowsDesktop(s.dfpx));
  EXPECT_NE(s.dfpx.at(s.dfpx.width / 2, s.dfpx.height - 100), 0u);
  // Its own desktop, not the first panel's picture: the taskbar names the second adapter.
  ASSERT_EQ(s.dfp.width, s.dfpx.width);
  bool differs = false;
  for (std::uint32_t x = s.dfpx.width / 2; x < s.dfpx.width && !differs; ++x)
    for (std::uint32_t y = s.dfpx.height - 28; y < s.dfpx.height && !differs; ++y)
      differs = s.dfpx.at(x, y) != s.dfp.at(x, y);
  EXPECT_TRUE(differs);
}

// The AGP 3.0 bridge and board run at 8x, as the firmware left them (rate code 2 in both commands);
// the memory manager puts the ring into AGP memory it commits through the miniport.
TEST(Agp8xRig, RunsAgp30At8xWithTheRingInAgpMemory) {
  const Agp8xScreens& s = Agp8xBootOnce();
  ASSERT_TRUE(s.agp.has_value());
  EXPECT_TRUE(s.agp->asked);
  EXPECT_TRUE(s.agp->in_use);
  EXPECT_EQ(s.agp->rate, 8u);
  EXPECT_EQ(s.agp->chip_command & 0x107, 0x102u);
  EXPECT_EQ(s.agp->bridge_command & 0x107, 0x102u);
  EXPECT_GT(s.agp->aperture_length, 0u);
  EXPECT_TRUE(s.ring_in_agp);
  EXPECT_GT(s.ledger.committed_pages, 0u);
  EXPECT_LE(s.ledger.committed_pages, s.ledger.reserved_pages);
}

// The same board with one panel, on the external port alone: the layer finds it through the DDC line the
// ROM names for that port (the internal panel's line is empty), gives it to the first view, and the
// display driver lights it with its desktop. The ROM's device table lists six outputs, component video
// among them: the external panel is the sixth display.
TEST(Agp8xRig, APanelOnTheExternalPortAloneIsFoundAndLit) {
  sim::hw::RigDesc rig = sim::machine::ResolveRig("agp8x");
  ASSERT_EQ(rig.boards.size(), 1u);
  auto& monitors = rig.boards[0].monitors;
  std::erase_if(monitors, [](const sim::hw::MonitorDesc& d) { return d.output != sim::hw::Output::DfpExternal; });
  ASSERT_EQ(monitors.size(), 1u);
  sim::machine::Machine m(rig);
  bool enabled = false;
  sim::hw::Image dfpx, dfp;
  const tessivo::BootReport boot = tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::ViewLoadReport> reports =
        tessivo::LoadDisplayDrivers(tessivo::PortViews(port), [&](const std::vector<tessivo::EnabledDisplay>& displays) {
          const std::filesystem::path shots = std::filesystem::path(testing::TempDir()) / "agp8x_dfpx_shots";
          for (const tessivo::EnabledDisplay& d : displays)
            if (d.adapter == 0) tessivo::DrawDesktopOn(m, 0, *d.device, u"Tessivo, adapter 0", shots, d.scan_offset);
          dfpx = sim::hw::RenderOutput(m.pc().chip(0), sim::hw::Output::DfpExternal);
          dfp = sim::hw::RenderOutput(m.pc().chip(0), sim::hw::Output::Dfp);
        });
    enabled = !reports.empty() && reports[0].enabled;
  });
  const std::string report = tessivo::FormatBootReport(boot);
  EXPECT_NE(report.find("view 0 was given display mask 0x20 of the 6 displays"), std::string::npos) << report;
  EXPECT_TRUE(enabled);
  ASSERT_EQ(dfpx.judgement, sim::hw::Judgement::Picture) << dfpx.reason;
  EXPECT_TRUE(Agp8xShowsDesktop(dfpx));
  EXPECT_NE(dfp.judgement, sim::hw::Judgement::Picture);
}

}  // namespace

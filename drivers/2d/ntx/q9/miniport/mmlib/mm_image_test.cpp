// The multimedia library inside "Vandrelk.sys" on a board with a capture section: what its start-up
// leaves in the adapter's device key (the ROM's tables, the detected decoder) and in the error recorder.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/config.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"

namespace {

const std::vector<std::uint8_t> kHardware = {0x88, 0x35, 1, 2};
const std::vector<std::uint8_t> kMultimedia = {0x11, 0x19, 0x06, 0x80, 0x33, 0x66, 0x02, 0x05, 0x06, 0x00, 0x00, 0x07};

sim::hw::RigDesc CaptureRig(std::vector<std::uint8_t> hardware) {
  sim::hw::RigDesc rig;
  rig.name = "capture";
  sim::hw::BoardDesc b;
  b.name = "board0";
  b.chip = "zel-d2";
  b.bus = 1;
  b.vga = true;
  sim::hw::MonitorDesc crt;
  crt.output = sim::hw::Output::Crt;
  b.monitors.push_back(crt);
  sim::hw::CaptureDesc c;
  c.bus = "pins8";
  c.hardware_table = std::move(hardware);
  c.multimedia_table = kMultimedia;
  b.capture = c;
  rig.boards.push_back(b);
  return rig;
}

std::vector<UCHAR> Value(sim::nt::vp::VideoPort& port, sim::nt::vp::Adapter* a, const char16_t* name) {
  std::vector<UCHAR> v;
  port.registry_get(a, name, &v);
  return v;
}

TEST(MmImage, TheLibraryPublishesTheRomsTablesAndRecordsAFailedBusSetUp) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> hardware;
    bool busUsable;
  } cases[] = {{"capture bus on pins", kHardware, true}, {"a board without I2C", {0x8F, 0x35, 1, 2}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::machine::Machine m(CaptureRig(c.hardware));
    // The recorder's switch is on before the driver loads.
    m.kernel().registry().set_binary(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0",
                                     u"eRecordEnable", std::vector<std::uint8_t>{1, 0, 0, 0});
    sim::machine::HwMachineView view(m.pc());
    sim::nt::vp::VideoPort port{view};
    view.connect(port);
    ASSERT_EQ(port.load("Vandrelk.sys", "Vandrelk"), STATUS_SUCCESS);
    port.start_all();
    auto* a = port.adapters().front();
    EXPECT_EQ(Value(port, a, u"ZEL WDM Configurations\\Hardware Info\\Hardware Table Data"), c.hardware);
    EXPECT_EQ(Value(port, a, u"ZEL WDM Configurations\\Multimedia Table\\Multimedia Table Data"), kMultimedia);
    EXPECT_EQ(Value(port, a, u"ZEL WDM Configurations\\Multimedia Table\\Multimedia Table Revision"),
              (std::vector<UCHAR>{1, 0, 0, 0}));
    // The template table announces decoder type 6.
    EXPECT_EQ(Value(port, a, u"ZEL WDM Configurations\\Decoder Type"), (std::vector<UCHAR>{6, 0}));
    const std::vector<UCHAR> code = Value(port, a, u"ZELeRecord\\eRecord_01\\Error_0X00000000");
    if (c.busUsable) {
      EXPECT_TRUE(code.empty());
    } else {
      EXPECT_EQ(code, (std::vector<UCHAR>{0x0F, 0x10, 0x25, 0x01}));
      EXPECT_EQ(Value(port, a, u"ZELeRecord\\eRecord_01\\Error_Time_0X00000000").size(), 8u);
    }
    view.disconnect();
  }
}

}  // namespace

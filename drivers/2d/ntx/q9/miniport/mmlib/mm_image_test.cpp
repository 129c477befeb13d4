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

// The recorder's ring survives restarts: a report made while the library starts goes after the entries
// an earlier boot left in the key, and over the oldest one when the ring is full.
TEST(MmImage, AReportAtStartUpResumesTheRingAnEarlierBootLeft) {
  const char16_t* kKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  struct Case {
    const char* what;
    ULONG present;  // entries an earlier boot wrote
    std::u16string written;
  } cases[] = {{"42 entries", 42, u"0X0000002A"}, {"a full ring", 100, u"0X00000000"}, {"none", 0, u"0X00000000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::machine::Machine m(CaptureRig({0x8F, 0x35, 1, 2}));  // no I2C: the bus set-up fails and is recorded
    sim::nt::Registry& registry = m.kernel().registry();
    registry.set_binary(kKey, u"eRecordEnable", std::vector<std::uint8_t>{1, 0, 0, 0});
    const std::u16string ring = std::u16string(kKey) + u"\\ZELeRecord\\eRecord_01";
    const std::vector<std::uint8_t> old = {0x06, 0x10, 0x25, 0x01};
    for (ULONG i = 0; i < c.present; ++i) {
      const char16_t* digits = u"0123456789ABCDEF";
      std::u16string text = u"Error_0X";
      for (int shift = 28; shift >= 0; shift -= 4) text += digits[(i >> shift) & 0xF];
      registry.set_binary(ring, text, old);
    }
    sim::machine::HwMachineView view(m.pc());
    sim::nt::vp::VideoPort port{view};
    view.connect(port);
    ASSERT_EQ(port.load("Vandrelk.sys", "Vandrelk"), STATUS_SUCCESS);
    port.start_all();
    auto* a = port.adapters().front();
    const std::u16string entry = u"ZELeRecord\\eRecord_01\\Error_" + c.written;
    EXPECT_EQ(Value(port, a, entry.c_str()), (std::vector<UCHAR>{0x0F, 0x10, 0x25, 0x01}));
    const std::u16string time = u"ZELeRecord\\eRecord_01\\Error_Time_" + c.written;
    EXPECT_EQ(Value(port, a, time.c_str()).size(), 8u);
    if (c.present == 42) {
      EXPECT_EQ(Value(port, a, u"ZELeRecord\\eRecord_01\\Error_0X00000029"), old) << "the earlier entries stay";
    }
    view.disconnect();
  }
}

}  // namespace

// The library and recovery requests on a booted rig with the real chip library: the library I2C transfer
// reads the monitor's EDID as the rig built it, register access sees the chip, and an engine recovery
// leaves a running chip with its done message queued.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "hw/chip.h"
#include "hw/monitor.h"
#include "mp_library_requests.h"
#include "mp_registers.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

class LibraryRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    sim::hw::BoardDesc board = mp_test::Board("zel-v2", 1, 0, true);
    sim::hw::MonitorDesc second;
    second.output = sim::hw::Output::Crt2;  // its DDC wires are the library engine's bus
    board.monitors.push_back(second);
    rig.boards.push_back(board);
    booted = new mp_test::Rig(rig);
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    EXPECT_TRUE(adapter && adapter->find_status() == NO_ERROR);
    EXPECT_TRUE(port->initialize(adapter));
    ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
  }
  static void TearDownTestSuite() {
    vMPResetDriverState();  // while the kernel is up: the reset frees what the driver still holds
    delete booted;
    booted = nullptr;
  }
  void SetUp() override { ASSERT_NE(ext, nullptr); }
  static sim::hw::Chip& Chip() { return booted->machine->pc().chip(0); }
  VP_STATUS Send(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length, ULONG* returned = nullptr) {
    ULONG n = 0;
    const VP_STATUS s = port->device_io_control(adapter, code, in, in_length, out, out_length, &n);
    if (returned) *returned = n;
    return s;
  }

  static inline sim::hw::RigDesc rig;
  static inline mp_test::Rig* booted = nullptr;
  static inline sim::nt::vp::VideoPort* port = nullptr;
  static inline Adapter* adapter = nullptr;
  static inline PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(LibraryRig, I2cTransferReadsTheMonitorsEdid) {
  const sim::hw::Monitor* crt = Chip().monitor(sim::hw::Output::Crt2);
  ASSERT_NE(crt, nullptr);
  const std::vector<std::uint8_t>& edid = crt->edid();
  ASSERT_GE(edid.size(), 128u);
  UCHAR in[40] = {};
  auto put = [&](ULONG offset, ULONG v) { std::memcpy(in + offset, &v, 4); };
  put(8, 1);      // the library engine's first line
  put(12, 1);     // read
  put(16, 0xA1);  // read address
  put(20, 0xA0);  // write address
  put(24, 128);   // bytes to read
  put(28, 1);     // one data byte: the EDID offset 0
  put(32, 50);    // kHz
  UCHAR reply[192] = {};
  ULONG returned = 0;
  ASSERT_EQ(Send(IOCTL_MP_CAIL_I2C_TRANSFER, in, sizeof in, reply, sizeof reply, &returned), NO_ERROR);
  EXPECT_EQ(returned, 192u);
  ULONG head[4];
  std::memcpy(head, reply, sizeof head);
  EXPECT_EQ(head[0], 192u);
  EXPECT_EQ(head[1], 3u);
  ASSERT_EQ(head[2], 0u) << "library result";
  EXPECT_EQ(head[3], 128u);
  EXPECT_EQ(std::vector<UCHAR>(reply + 16, reply + 16 + 128), std::vector<UCHAR>(edid.begin(), edid.begin() + 128));
}

TEST_F(LibraryRig, RegisterAccessSeesTheChip) {
  vMPWriteRegister(ext, 4, 0x600DF00D);
  MP_REGISTER_ACCESS read{1, 16, 0, 0};
  ULONG out = 0;
  ASSERT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, &read, sizeof read, &out, 4), NO_ERROR);
  EXPECT_EQ(out, 0x600DF00Du);
  MP_REGISTER_ACCESS rmw{4, 16, 0x1, 0xFF};
  ASSERT_EQ(Send(IOCTL_MP_ACCESS_REGISTERS, &rmw, sizeof rmw, &out, 4), NO_ERROR);
  EXPECT_EQ(Chip().peek(4), 0x600DF001u);
}

TEST_F(LibraryRig, RecoveringTheEngineLeavesARunningChipAndItsMessage) {
  const UCHAR before = ext->Ring.ucCount;
  ASSERT_EQ(Send(IOCTL_MP_ENGINE_RECOVERY, nullptr, 0, nullptr, 0), NO_ERROR);
  ASSERT_EQ(ext->Ring.ucCount, before + 1);
  EXPECT_EQ(ext->Ring.aEntries[(ext->Ring.ucHead + before) % MP_MESSAGE_RING_ENTRIES].ulCode,
            MP_RECOVERY_DONE_MESSAGE);
  EXPECT_FALSE(Chip().in_d3());
  EXPECT_EQ(Send(IOCTL_MP_SOFT_RESET, nullptr, 0, nullptr, 0), NO_ERROR);
}

}  // namespace

// The VIP host port through its registers, with the access sequence the drivers use: the external TV
// encoder and the capture decoder answer their numbers, an empty number reads zeros, a device told not to
// answer times the cycle out (788 bit 4, acknowledged by writing it), and the decoder's indirect file and
// field parity.
#include "hw/vip_bus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "hw/bus_master.h"
#include "hw/capture.h"
#include "hw/chip.h"
#include "hw/tv_encoder.h"

namespace sim::hw {
namespace {

class VipBoard {
 public:
  VipBoard(const char* preset, bool capture, std::vector<VipDeviceDesc> general = {})
      : chip(*FindPreset(preset), Config(capture, std::move(general))) {
    chip.set_clock([this] { return now; });
  }
  static ChipConfig Config(bool capture, std::vector<VipDeviceDesc> general) {
    ChipConfig c;
    if (capture) c.capture = CaptureDesc{};
    c.vip_devices = std::move(general);
    return c;
  }
  void W(std::uint32_t i, std::uint32_t v) { chip.write_register(i, v); }
  std::uint32_t R(std::uint32_t i) { return chip.read_register(i); }
  // Waits for the host; true when the cycle timed out (and acknowledges it).
  bool Wait() {
    const std::uint32_t s = R(VipHostPort::kStatus);
    if (!(s & VipHostPort::kTimedOut)) return false;
    W(VipHostPort::kStatus, (s & 0xFFFFFF00u) | VipHostPort::kTimedOut);
    return true;
  }
  struct Answer {
    std::uint32_t value;
    bool timed_out;
  };
  Answer Read(unsigned device, std::uint32_t address) {
    W(784, 0x3F0007);
    W(788, (R(788) & 0xFFFFFF00u) | VipHostPort::kReadGate);
    W(VipHostPort::kCommand, address | device << 14 | VipHostPort::kRead);
    bool timed_out = Wait();
    W(788, R(788) & 0xFEFFFF00u);
    R(VipHostPort::kData);  // starts the cycle
    timed_out |= Wait();
    W(788, (R(788) & 0xFFFFFF00u) | VipHostPort::kReadGate);
    const std::uint32_t v = R(VipHostPort::kData);
    timed_out |= Wait();
    return {v, timed_out};
  }
  bool Write(unsigned device, std::uint32_t address, std::uint32_t value) {
    W(VipHostPort::kCommand, address | device << 14);
    bool timed_out = Wait();
    W(VipHostPort::kData, value);
    return !(Wait() || timed_out);
  }
  std::uint64_t now = 1'000'000;
  Chip chip;
};

TEST(VipHostPortTest, DevicesAnswerTheirNumbersAndAnEmptyNumberReadsZero) {
  struct Case {
    const char* what;
    const char* preset;
    bool capture;
    unsigned device;
    std::uint32_t address;
    bool answers;
    std::uint32_t value;
  } cases[] = {
      {"the external TV encoder's id", "zel-s1", false, 0, 0, true, TvEncoder::kIdentification},
      {"an empty number beside the encoder", "zel-s1", false, 2, 0, true, 0},
      {"the capture decoder's id", "zel-d2", true, 1, 0, true, CaptureSection::kVipIds},
      {"the capture decoder's second id", "zel-d2", true, 1, 4, true, CaptureSection::kVipIds2},
      {"no decoder on a board without capture", "zel-d2", false, 1, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VipBoard b(c.preset, c.capture);
    EXPECT_EQ(b.R(VipHostPort::kPresent) & VipHostPort::kPresentBit, VipHostPort::kPresentBit);
    const VipBoard::Answer a = b.Read(c.device, c.address);
    EXPECT_EQ(a.timed_out, !c.answers);
    EXPECT_EQ(a.value, c.value);
    EXPECT_EQ(b.R(VipHostPort::kStatus) & VipHostPort::kTimedOut, 0u) << "acknowledged";
  }
}

TEST(VipHostPortTest, ADeviceToldNotToAnswerTimesOutForAsManyCycles) {
  VipBoard b("zel-s1", false);
  b.chip.vip_port().inject_timeouts(0, 2);
  EXPECT_TRUE(b.Read(0, 0).timed_out);
  EXPECT_FALSE(b.Write(0, 4 * 20, 0x55)) << "the second cycle times out too";
  EXPECT_EQ(b.chip.tv_encoder().vip_register(20), 0u) << "a write that timed out changes nothing";
  EXPECT_TRUE(b.Write(0, 4 * 20, 0x55));
  EXPECT_EQ(b.chip.tv_encoder().vip_register(20), 0x55u);
  EXPECT_EQ(b.Read(0, 4 * 20).value, 0x55u);
  EXPECT_EQ(b.chip.vip_port().timed_out_cycles(), 2u);
}

TEST(VipHostPortTest, TheTimeoutBitHoldsUntilWrittenAndTheRestOfTheStatusIsStorage) {
  VipBoard b("zel-s1", false);
  b.chip.vip_port().inject_timeouts(3, UINT32_MAX);
  b.W(VipHostPort::kCommand, 3u << 14 | VipHostPort::kRead);
  b.R(VipHostPort::kData);  // the read gate is clear: a cycle the device does not answer
  b.W(788, 0x1000000);
  EXPECT_EQ(b.R(788), 0x1000010u);
  b.W(788, 0x1000000);  // the bit is not cleared by writing a zero
  EXPECT_EQ(b.R(788), 0x1000010u);
  b.W(788, 0x1000010);
  EXPECT_EQ(b.R(788), 0x1000000u);
  EXPECT_EQ(b.R(VipHostPort::kData), 0xFFFFFFFFu) << "what the timed-out cycle left";
}

TEST(VipHostPortTest, TheDecodersIndirectFileAndFieldParity) {
  VipBoard b("zel-d2", true);
  ASSERT_TRUE(b.Write(1, VipRegisterDevice::kIndirect, 0));
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kIndirectReady).value & VipRegisterDevice::kReadyBit, 0u);
  ASSERT_TRUE(b.Write(1, VipRegisterDevice::kIndirectStart, VipRegisterDevice::kStartValue));
  const std::uint32_t ready = b.Read(1, VipRegisterDevice::kIndirectReady).value;
  EXPECT_EQ(ready & VipRegisterDevice::kReadyBit, VipRegisterDevice::kReadyBit);
  ASSERT_TRUE(b.Write(1, VipRegisterDevice::kIndirectReady, ready));
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kIndirectReady).value & VipRegisterDevice::kReadyBit, 0u) << "acknowledged";
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kIndirect).value, 0x0E30u);
  // NTSC fields of 1001/60000 s: the parity follows the field being sent.
  b.now = 0;
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kParity).value & 1, 0u);
  b.now = 16'700'000 + 100'000;
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kParity).value & 1, 1u);
  b.now = 2 * 16'683'334 + 100'000;
  EXPECT_EQ(b.Read(1, VipRegisterDevice::kParity).value & 1, 0u);
}

// A rig's general devices: they answer their numbers with their ids, a mute one times every cycle out, and
// their FIFO ports do what their kind says.
TEST(VipHostPortTest, GeneralDevicesAnswerWithTheirIdsAndAMuteOneTimesOut) {
  VipBoard b("zel-d2", true,
             {{0, 0x10017E55, 0x00020000, "registers"}, {2, 0x20017E55, 0, "mute"}, {3, 0x30017E55, 0, "loopback"}});
  struct Case {
    unsigned device;
    std::uint32_t address;
    bool timed_out;
    std::uint32_t value;
  } cases[] = {{0, 0, false, 0x10017E55},  {0, 4, false, 0x00020000}, {1, 0, false, CaptureSection::kVipIds},
               {2, 0, true, 0xFFFFFFFF}, {3, 0, false, 0x30017E55}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const VipBoard::Answer a = b.Read(c.device, c.address);
    EXPECT_EQ(a.timed_out, c.timed_out);
    EXPECT_EQ(a.value, c.value);
  }
  EXPECT_TRUE(b.Write(0, 4 * 9, 0x1234));
  EXPECT_EQ(b.Read(0, 4 * 9).value, 0x1234u) << "a plain register";
  EXPECT_FALSE(b.Write(2, 4 * 9, 0x1234)) << "the mute device's write times out";
}

// A number is held by one device: a second one there is refused when the chip is built, naming the holder.
TEST(VipHostPortTest, ANumberTakenTwiceIsRefusedNamingItsHolder) {
  struct Case {
    const char* preset;
    bool capture;
    std::vector<VipDeviceDesc> general;
    const char* holder;
  } cases[] = {
      {"zel-s1", false, {{0, 0x10017E55, 0, "registers"}}, "the TV encoder"},
      {"zel-d2", true, {{1, 0x10017E55, 0, "tone"}}, "the capture decoder"},
      {"zel-d2", false, {{2, 0x10017E55, 0, "registers"}, {2, 0x20017E55, 0, "loopback"}}, "a general device"},
      {"zel-d2", false, {{2, 0x10017E55, 0, "echo"}}, "is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    try {
      VipBoard b(c.preset, c.capture, c.general);
      ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.holder), std::string::npos) << e.what();
    }
  }
  ChipConfig decoder_on_encoder;
  decoder_on_encoder.capture = CaptureDesc{};
  decoder_on_encoder.capture->vip_device = 0;
  EXPECT_THROW(Chip(*FindPreset("zel-s1"), decoder_on_encoder), std::invalid_argument);
}

// FIFO traffic through the bus-master channels: bytes a channel writes to a loopback device's port come
// back from a channel reading that port; a reset of the channel naming the port empties it; a tone
// device streams the decoder's samples; single FIFO data cycles reach the port as well.
TEST(VipHostPortTest, ChannelsWriteIntoADevicesFifoAndAResetEmptiesIt) {
  VipBoard b("zel-d2", false, {{2, 0x20017E55, 0, "loopback"}, {3, 0x30017E55, 0, "tone"}});
  auto list = [&](std::uint32_t at, std::uint32_t system, std::uint32_t count) {
    b.chip.fb_write32(at, 0);
    b.chip.fb_write32(at + 4, system);
    b.chip.fb_write32(at + 8, count | BusMaster::kLast);
    b.chip.fb_write32(at + 12, 0);
  };
  auto run = [&](unsigned channel, std::uint32_t word, std::uint32_t at) {
    b.W(VipHostPort::kChannelAddress + channel, word);
    b.W(BusMaster::kChannelStart + 4 * channel, at);
    b.now += 10'000'000;
    b.chip.run_until(b.now);
  };
  std::uint8_t* fb = b.chip.frame_buffer().data();
  for (std::uint32_t i = 0; i < 600; ++i) fb[0x10000 + i] = std::uint8_t(i * 7 + 1);
  // Channel 0 writes 600 bytes to device 2's port 5; channel 1 reads 400 of them back, then 400 more.
  list(0x1000, 0x10000, 600 | BusMaster::kFifoWrite);
  run(0, 2u << 6 | 0x10 | 5, 0x1000);
  list(0x1010, 0x20000, 400 | BusMaster::kFifoRead);
  run(1, 2u << 6 | 0x30 | 5, 0x1010);
  EXPECT_EQ(std::memcmp(fb + 0x20000, fb + 0x10000, 400), 0) << "the first 400 bytes, in order";
  list(0x1020, 0x30000, 400 | BusMaster::kFifoRead);
  run(1, 2u << 6 | 0x30 | 5, 0x1020);
  EXPECT_EQ(std::memcmp(fb + 0x30000, fb + 0x10000 + 400, 200), 0) << "the rest";
  EXPECT_EQ(std::vector<std::uint8_t>(fb + 0x30000 + 200, fb + 0x30000 + 400), std::vector<std::uint8_t>(200, 0))
      << "then an empty port reads zeros";

  // A reset of the channel that names the port drops what the port holds.
  run(0, 2u << 6 | 0x10 | 5, 0x1000);
  b.W(BusMaster::kChannelReset, 8 << 0);
  b.W(BusMaster::kChannelReset, 0);
  std::memset(fb + 0x20000, 0xEE, 400);
  run(1, 2u << 6 | 0x30 | 5, 0x1010);
  EXPECT_EQ(std::vector<std::uint8_t>(fb + 0x20000, fb + 0x20000 + 400), std::vector<std::uint8_t>(400, 0));

  // Device 3 streams the tone on its port 0, as the capture decoder would.
  run(2, 3u << 6 | 0x30, 0x1010);
  std::vector<std::uint8_t> want(400);
  CaptureSection::Samples(true, 0, want.data(), want.size());
  EXPECT_EQ(std::vector<std::uint8_t>(fb + 0x20000, fb + 0x20000 + 400), want);

  // Single FIFO data cycles: a byte and a word written to port 9 come back in one dword read.
  b.W(VipHostPort::kCommand, 2u << 14 | VipHostPort::kFifoPort | 9);
  b.chip.mmio_write(4 * VipHostPort::kData, 1, 0x5A);  // a byte access
  b.chip.mmio_write(4 * VipHostPort::kData, 2, 0xC3B4);
  EXPECT_EQ(b.Read(2, VipHostPort::kFifoPort | 9).value, 0x00C3B45Au) << "a read cycle takes a dword";
}

}  // namespace
}  // namespace sim::hw

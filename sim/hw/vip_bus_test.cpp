// The VIP host port through its registers, with the access sequence the drivers use: the external TV
// encoder and the capture decoder answer their numbers, an empty number reads zeros, a device told not to
// answer times the cycle out (788 bit 4, acknowledged by writing it), and the decoder's indirect file and
// field parity.
#include "hw/vip_bus.h"

#include <gtest/gtest.h>

#include "hw/capture.h"
#include "hw/chip.h"
#include "hw/tv_encoder.h"

namespace sim::hw {
namespace {

class VipBoard {
 public:
  VipBoard(const char* preset, bool capture) : chip(*FindPreset(preset), Config(capture)) {
    chip.set_clock([this] { return now; });
  }
  static ChipConfig Config(bool capture) {
    ChipConfig c;
    if (capture) c.capture = CaptureDesc{};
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

}  // namespace
}  // namespace sim::hw

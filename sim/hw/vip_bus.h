// The VIP host port and the devices on its bus.
//
// Registers (dword index):
//   32    command: VIP address (bytes; bits 0-11) or FIFO port (with 0x1000), device number in bits 14-15,
//         0x2000 = read
//   33    data, accessed as a byte, a word or a dword: a write is a write cycle to the addressed device;
//         a read answers the latch, and while 788 bit 24 is clear it also starts a read cycle whose value
//         the latch takes (so the first data read of a VIP read only starts it, and the read with bit 24
//         set answers it)
//   57    bit 13: the host port exists
//   784   host control (storage): busy bit 0x2000 is never set by the port, as a cycle completes at once
//   788   host status: bit 4 (0x10) = a cycle timed out (a device told not to answer, see
//         inject_timeouts); writing a one to it acknowledges it. The register's other bits are storage.
// A device answers its number only; a number without a device reads zeros (the bus's pull-downs), so
// detection finds nothing there. A cycle that times out reads all ones.
// The bus-master channels' FIFO reads come from the port their address register (772 + c) names,
// (device << 6) | 0x30 | port, and their FIFO writes go to the port (device << 6) | 0x10 | port names;
// a data-register cycle with the FIFO flag (0x1000) reads four bytes from the port in the command, or
// writes it the bytes of its access. A channel reset (register 674, bit 8 << c) empties the port channel c
// names.
// Besides the capture decoder and the external TV encoder a rig may put general devices on the bus
// (VipDeviceDesc in hw/config.h); a number is held by one device only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class VipDevice {
 public:
  virtual ~VipDevice() = default;
  // A register cycle at a VIP byte address; false: the device does not answer (the cycle times out).
  virtual bool vip_read(std::uint32_t address, std::uint32_t& value) = 0;
  virtual bool vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) = 0;
  // A FIFO port (0-15) read by a bus-master channel: fills `n` bytes (false: the port streams nothing).
  virtual bool fifo_read(unsigned port, std::uint8_t* out, std::size_t n) {
    (void)port, (void)out, (void)n;
    return false;
  }
  // Bytes a bus-master channel or a FIFO data cycle writes to a port (default: dropped).
  virtual void fifo_write(unsigned port, const std::uint8_t* data, std::size_t n) { (void)port, (void)data, (void)n; }
  // A channel reset empties the port.
  virtual void fifo_reset(unsigned port) { (void)port; }
};

// A device as a register file: its ids at VIP 0 and 4, plain registers, and an indirect file behind
// VIP 792 (index, then data) started by writing 128 to its VIP 788; VIP 44 bit 25 says the data is
// ready and is acknowledged by writing it back. VIP 164 bit 0 reads the field parity the owner gives.
class VipRegisterDevice : public VipDevice {
 public:
  static constexpr std::uint32_t kIds = 0, kIds2 = 4, kIndirectReady = 44, kIndirectStart = 788,
                                 kIndirect = 792, kParity = 164, kReadyBit = 0x2000000, kStartValue = 128;
  VipRegisterDevice(std::uint32_t ids, std::uint32_t ids2) {
    regs_[kIds] = ids;
    regs_[kIds2] = ids2;
  }
  bool vip_read(std::uint32_t address, std::uint32_t& value) override;
  bool vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) override;
  void set_register(std::uint32_t address, std::uint32_t value) { regs_[address] = value; }
  void set_indirect(std::uint32_t index, std::uint32_t value) { indirect_[index] = value; }
  void set_parity(std::function<std::uint32_t()> parity) { parity_ = std::move(parity); }
  std::uint32_t reg(std::uint32_t address) const {
    auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
  }

 private:
  std::map<std::uint32_t, std::uint32_t> regs_, indirect_;
  std::function<std::uint32_t()> parity_;
};

class VipHostPort {
 public:
  static constexpr std::uint32_t kCommand = 32, kData = 33, kPresent = 57, kControl = 784, kStatus = 788,
                                 kChannelAddress = 772;
  static constexpr std::uint32_t kPresentBit = 0x2000, kBusy = 0x2000, kTimedOut = 0x10, kFifoPort = 0x1000,
                                 kRead = 0x2000, kReadGate = 0x1000000;
  static constexpr unsigned kDevices = 4;

  explicit VipHostPort(Chip& chip) : chip_(chip) {}

  // ---- called by the chip, under its lock ----
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);
  void power_on();
  // What a FIFO read of bus-master channel `c` delivers (zeros when its port streams nothing); what a FIFO
  // write of it hands the port; a reset of the channel (register 674).
  void fifo_read(unsigned channel, std::uint8_t* out, std::size_t n);
  void fifo_write(unsigned channel, const std::uint8_t* data, std::size_t n);
  void reset_channel(unsigned channel);

  // ---- model ----
  // Puts a device at a number 0-3 (false: out of range or taken).
  bool attach(unsigned number, VipDevice* device, std::string holder = "a device");
  // Builds a rig's general device and puts it at its number (false: the number is out of range or taken,
  // or the kind is unknown).
  bool attach(const VipDeviceDesc& desc);
  // Who holds a number ("the TV encoder", "the capture decoder", "a general device"; empty: nobody).
  std::string holder(unsigned number) const { return number < kDevices ? holders_[number] : std::string(); }
  VipDevice* device(unsigned number) const { return number < kDevices ? devices_[number] : nullptr; }
  // The next `cycles` register cycles to device `number` time out (UINT32_MAX: every one; 0: none).
  void inject_timeouts(unsigned number, std::uint32_t cycles) {
    if (number < kDevices) timeouts_[number] = cycles;
  }
  std::uint64_t timed_out_cycles() const { return timed_out_; }

 private:
  VipDevice* answering(unsigned number);
  void read_cycle();

  Chip& chip_;
  std::array<VipDevice*, kDevices> devices_{};
  std::array<std::string, kDevices> holders_{};
  std::vector<std::unique_ptr<VipDevice>> general_;
  std::array<std::uint32_t, kDevices> timeouts_{};
  bool timed_out_flag_ = false;
  std::uint32_t latch_ = 0;
  std::uint64_t timed_out_ = 0;
};

}  // namespace sim::hw

#include "hw/vip_bus.h"

#include <algorithm>
#include <cstring>

#include "hw/chip.h"

namespace sim::hw {

bool VipRegisterDevice::vip_read(std::uint32_t address, std::uint32_t& value) {
  value = address == kParity && parity_ ? (reg(address) & ~1u) | (parity_() & 1) : reg(address);
  return true;
}

bool VipRegisterDevice::vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
  if (address == kIds || address == kIds2) return true;  // the ids are read only
  if (address == kIndirectStart) {
    if ((value & mask) == kStartValue) {
      auto it = indirect_.find(reg(kIndirect));
      regs_[kIndirect] = it == indirect_.end() ? 0 : it->second;
      regs_[kIndirectReady] |= kReadyBit;
    }
    return true;
  }
  if (address == kIndirectReady) {  // the ready bit is acknowledged by writing it back
    if (value & mask & kReadyBit) regs_[kIndirectReady] &= ~kReadyBit;
    return true;
  }
  regs_[address] = (reg(address) & ~mask) | (value & mask);
  return true;
}

namespace {
// A number without a device: the bus's pull-downs read zeros, and writes go nowhere.
class EmptyNumber : public VipDevice {
 public:
  bool vip_read(std::uint32_t, std::uint32_t& value) override {
    value = 0;
    return true;
  }
  bool vip_write(std::uint32_t, std::uint32_t, std::uint32_t) override { return true; }
};
}  // namespace

bool VipHostPort::attach(unsigned number, VipDevice* device) {
  if (number >= kDevices || devices_[number] || !device) return false;
  devices_[number] = device;
  return true;
}

VipDevice* VipHostPort::answering(unsigned number) {
  static EmptyNumber empty;
  VipDevice* d = devices_[number & 3];
  std::uint32_t& t = timeouts_[number & 3];
  if (t == 0) return d ? d : &empty;
  if (t != UINT32_MAX) --t;
  timed_out_flag_ = true;
  ++timed_out_;
  return nullptr;
}

void VipHostPort::read_cycle() {
  const std::uint32_t command = chip_.regs_[kCommand];
  latch_ = 0xFFFFFFFFu;
  if (!(command & kRead)) return;  // a read of the data register with a write command: nothing on the bus
  VipDevice* d = answering(command >> 14);
  if (!d) return;
  if (command & kFifoPort) {
    std::uint8_t bytes[4] = {};
    if (!d->fifo_read(command & 0xF, bytes, 4)) std::memset(bytes, 0, 4);
    std::memcpy(&latch_, bytes, 4);
    return;
  }
  std::uint32_t v = 0;
  if (d->vip_read(command & 0xFFF, v))
    latch_ = v;
  else
    timed_out_flag_ = true, ++timed_out_;
}

void VipHostPort::install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b) {
  b[kStatus] = {[this](std::uint32_t reg) -> std::uint32_t {
                  return (chip_.regs_[reg] & ~kTimedOut) | (timed_out_flag_ ? kTimedOut : 0u);
                },
                [this](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                  if (v & m & kTimedOut) timed_out_flag_ = false;
                  chip_.store(reg, v & ~kTimedOut, m);
                }};
  b[kData] = {[this](std::uint32_t) -> std::uint32_t {
                const std::uint32_t answer = latch_;
                if (!(chip_.regs_[kStatus] & kReadGate)) read_cycle();
                return answer;
              },
              [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                const std::uint32_t command = chip_.regs_[kCommand];
                if (command & kRead) return;
                VipDevice* d = answering(command >> 14);
                if (!d || (command & kFifoPort)) return;
                if (!d->vip_write(command & 0xFFF, v, m)) timed_out_flag_ = true, ++timed_out_;
              }};
}

void VipHostPort::power_on() {
  chip_.regs_[kPresent] |= kPresentBit;
  timed_out_flag_ = false;
  latch_ = 0;
}

void VipHostPort::fifo_read(unsigned channel, std::uint8_t* out, std::size_t n) {
  const std::uint32_t word = chip_.regs_[kChannelAddress + (channel & 3)];
  VipDevice* d = devices_[(word >> 6) & 3];
  if ((word & 0x30) == 0x30 && d && d->fifo_read(word & 0xF, out, n)) return;
  std::fill(out, out + n, std::uint8_t{0});
}

}  // namespace sim::hw

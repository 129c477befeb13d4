/*
 * Models the host port through which the chip's registers reach devices on the VIP bus. The
 * command and data registers run single bus cycles, while the channel functions move runs of bytes
 * to or from a device's FIFO port. A register cycle that gets no answer raises a flag shown in the
 * status register. Reads of the data register lag by one: each returns the latch and may start the
 * cycle that refills it, so the first read after a new command returns an older value.
 */
#include "hw/vip_bus.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "hw/capture.h"
#include "hw/chip.h"

namespace sim::hw {

bool VipRegisterDevice::vip_read(std::uint32_t address, std::uint32_t& value) {
  // Only bit 0 comes from the callback. The other bits, and the whole register when there is no
  // callback, are as stored.
  value = address == kParity && parity_ ? (reg(address) & ~1u) | (parity_() & 1) : reg(address);
  return true;
}

bool VipRegisterDevice::vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) {
  if (address == kIds || address == kIds2) return true;  // the ids are read only
  if (address == kIndirectStart) {
    // The start value replaces the address held in kIndirect with the value found there, or 0 for
    // an unknown address, and raises the ready bit. The start register itself is never stored.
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
  // Only bits set in the mask change.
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
// A rig's general device: a register file with the rig's ids whose FIFO ports do what its kind says.
class GeneralDevice : public VipRegisterDevice {
 public:
  enum class Kind { Registers, Loopback, Silence, Tone, Mute };
  static constexpr std::size_t kPortBytes = 1 << 20;  // a loopback port holds at most this much
  GeneralDevice(const VipDeviceDesc& d, Kind kind) : VipRegisterDevice(d.ids, d.ids2), kind_(kind) {}
  bool vip_read(std::uint32_t address, std::uint32_t& value) override {
    // A mute device refuses register accesses, which the port counts as timeouts.
    return kind_ != Kind::Mute && VipRegisterDevice::vip_read(address, value);
  }
  bool vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) override {
    return kind_ != Kind::Mute && VipRegisterDevice::vip_write(address, value, mask);
  }
  bool fifo_read(unsigned port, std::uint8_t* out, std::size_t n) override {
    switch (kind_) {
      case Kind::Loopback: {
        std::deque<std::uint8_t>& q = ports_[port & 0xF];
        // A read of more than is queued gets what there is and zeros for the rest, and still
        // succeeds.
        const std::size_t k = std::min(n, q.size());
        std::copy_n(q.begin(), k, out);
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
        std::fill(out + k, out + n, std::uint8_t{0});
        return true;
      }
      case Kind::Silence:
      case Kind::Tone:
        if (port != 0) return false;
        // The count of bytes already delivered is passed along, so successive reads continue the
        // stream.
        CaptureSection::Samples(kind_ == Kind::Tone, streamed_, out, n);
        streamed_ += n;
        return true;
      default: return false;
    }
  }
  void fifo_write(unsigned port, const std::uint8_t* data, std::size_t n) override {
    if (kind_ != Kind::Loopback) return;
    std::deque<std::uint8_t>& q = ports_[port & 0xF];
    // Bytes beyond the limit are dropped: with two bytes of room, a write of four keeps the first
    // two. The inner minimum keeps the subtraction from wrapping.
    q.insert(q.end(), data, data + std::min(n, kPortBytes - std::min(kPortBytes, q.size())));
  }
  void fifo_reset(unsigned port) override { ports_[port & 0xF].clear(); }

 private:
  Kind kind_;
  std::array<std::deque<std::uint8_t>, 16> ports_{};
  std::uint64_t streamed_ = 0;
};

}  // namespace

// The device is borrowed, so it must outlive its use by the port. A number already taken is
// refused and keeps its holder.
bool VipHostPort::attach(unsigned number, VipDevice* device, std::string holder) {
  if (number >= kDevices || devices_[number] || !device) return false;
  devices_[number] = device;
  holders_[number] = std::move(holder);
  return true;
}

bool VipHostPort::attach(const VipDeviceDesc& desc) {
  using Kind = GeneralDevice::Kind;
  static const std::pair<const char*, Kind> kKinds[] = {{"registers", Kind::Registers}, {"loopback", Kind::Loopback},
                                                        {"silence", Kind::Silence},     {"tone", Kind::Tone},
                                                        {"mute", Kind::Mute}};
  for (const auto& [name, kind] : kKinds) {
    if (desc.kind != name) continue;
    auto d = std::make_unique<GeneralDevice>(desc, kind);
    // On refusal the new device is destroyed here, which is sound because attach stored no pointer
    // to it.
    if (!attach(desc.number, d.get(), "a general device")) return false;
    general_.push_back(std::move(d));
    return true;
  }
  return false;
}

// Picks the device for one cycle, or null for a timeout. A count of 2 makes the next two cycles
// time out and lets the third through, while UINT32_MAX never runs down. The count applies to
// empty numbers too.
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
  // The latch stays all ones if the cycle ends without an answer.
  latch_ = 0xFFFFFFFFu;
  if (!(command & kRead)) return;  // a read of the data register with a write command: nothing on the bus
  // Bits 14-15 name the device; answering masks off the rest.
  VipDevice* d = answering(command >> 14);
  if (!d) return;
  if (command & kFifoPort) {
    std::uint8_t bytes[4] = {};
    // A FIFO port that refuses reads as zeros and raises no timeout, unlike a refused register
    // read.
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
                  // The flag lives outside the stored register and is merged in on each read.
                  // Writing the bit as one clears it.
                  return (chip_.regs_[reg] & ~kTimedOut) | (timed_out_flag_ ? kTimedOut : 0u);
                },
                [this](std::uint32_t reg, std::uint32_t v, std::uint32_t m) {
                  if (v & m & kTimedOut) timed_out_flag_ = false;
                  chip_.store(reg, v & ~kTimedOut, m);
                }};
  b[kData] = {[this](std::uint32_t) -> std::uint32_t {
                // The answer is saved first because read_cycle overwrites the latch. With the gate
                // bit set, the latch is returned and no new cycle starts.
                const std::uint32_t answer = latch_;
                if (!(chip_.regs_[kStatus] & kReadGate)) read_cycle();
                return answer;
              },
              [this](std::uint32_t, std::uint32_t v, std::uint32_t m) {
                const std::uint32_t command = chip_.regs_[kCommand];
                if (command & kRead) return;
                VipDevice* d = answering(command >> 14);
                if (!d) return;
                if (command & kFifoPort) {  // the bytes of the access, in lane order
                  std::uint8_t bytes[4];
                  std::size_t n = 0;
                  // A mask of 0x00FFFF00 sends two bytes, bits 8-15 and then bits 16-23.
                  for (unsigned lane = 0; lane < 4; ++lane)
                    if ((m >> (8 * lane)) & 0xFF) bytes[n++] = std::uint8_t(v >> (8 * lane));
                  d->fifo_write(command & 0xF, bytes, n);
                  return;
                }
                if (!d->vip_write(command & 0xFFF, v, m)) timed_out_flag_ = true, ++timed_out_;
              }};
}

void VipHostPort::power_on() {
  chip_.regs_[kPresent] |= kPresentBit;
  timed_out_flag_ = false;
  latch_ = 0;
}

// The channel word holds the port in bits 0-3, the direction in bits 4-5 and the device in bits
// 6-7: 0x72 reads port 2 of device 1. This path bypasses answering, so it neither meets nor uses
// up pending timeouts.
void VipHostPort::fifo_read(unsigned channel, std::uint8_t* out, std::size_t n) {
  const std::uint32_t word = chip_.regs_[kChannelAddress + (channel & 3)];
  VipDevice* d = devices_[(word >> 6) & 3];
  if ((word & 0x30) == 0x30 && d && d->fifo_read(word & 0xF, out, n)) return;
  std::fill(out, out + n, std::uint8_t{0});
}

void VipHostPort::fifo_write(unsigned channel, const std::uint8_t* data, std::size_t n) {
  const std::uint32_t word = chip_.regs_[kChannelAddress + (channel & 3)];
  VipDevice* d = devices_[(word >> 6) & 3];
  // Writing needs direction 1, as in 0x52; data for a channel set up otherwise is dropped.
  if ((word & 0x30) == 0x10 && d) d->fifo_write(word & 0xF, data, n);
}

void VipHostPort::reset_channel(unsigned channel) {
  const std::uint32_t word = chip_.regs_[kChannelAddress + (channel & 3)];
  // Bit 4 is set in both the read and write settings, so either can be reset.
  if (VipDevice* d = devices_[(word >> 6) & 3]; d && (word & 0x10)) d->fifo_reset(word & 0xF);
}

}  // namespace sim::hw

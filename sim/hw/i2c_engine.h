// A hardware I2C engine of the chip: three registers (control/status, setup, data) that run one cycle at
// a time on the bus its pin-select field names. The chip has two of them with the same layout: the
// one at registers 184-186 and the one at 36-38.
//
// Control/status:
//   bits 0-2   status after a cycle, write 1 to clear: 0 done (every byte acknowledged), 1 not
//              acknowledged, 2 failed (bus held low, clock held past the time limit, aborted)
//   bits 3-4   bus select: GPIO DDC register 24 + n
//   bit 5      divider strobe: setting it empties the byte queues
//   bits 8-10  cycle kind: 0x100 start condition first, 0x200 stop condition last, 0x400 read
//   bit 12     go; reads 1 while the cycle runs
//   bit 13     engine reset: frees the bus and empties the queues (the bit stays as written)
//   bit 14     abort: setting it while a cycle runs ends the cycle as failed
//   bits 16-23 clock divider d, bits 24-31 prescale m: bit rate = engine clock / (4 x m x d)
//   (bits 6, 7 and 11 are kept as written)
// Setup:
//   bits 0-3   number of data bytes; bit 4 (or bit 8) an address byte goes first
//   bits 24-31 time limit for a held clock, in units of 20 us (below 100: 2 ms)
// Data: writes queue the address byte and the bytes to send (16 at most); reads take the bytes received.
//
// A cycle is worked out on the bus when it starts and its results show once its virtual duration has
// passed, so a driver sees the go bit set for as long as the transfer would take on the wire.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "hw/ddc.h"

namespace sim::hw {

class I2cEngine {
 public:
  static constexpr std::uint32_t kDone = 0x1, kNack = 0x2, kFailed = 0x4, kStatus = 0x7;
  static constexpr std::uint32_t kBusSelectShift = 3, kBusSelectMask = 0x18, kStrobe = 0x20;
  static constexpr std::uint32_t kStart = 0x100, kStop = 0x200, kRead = 0x400, kGo = 0x1000, kReset = 0x2000,
                                 kAbort = 0x4000;
  static constexpr std::uint32_t kCountMask = 0xF, kAddressFlag = 0x10, kAddressFlagAlt = 0x100;
  static constexpr std::size_t kQueueDepth = 16;

  // `bus(n)` gives the bus of select value n (null: nothing wired there); the clock is the engine clock.
  I2cEngine(I2cBus::Driver as, std::function<I2cBus*(unsigned)> bus, std::uint64_t engine_clock_hz)
      : as_(as), bus_(std::move(bus)), engine_hz_(engine_clock_hz) {}

  std::uint32_t read_control(std::uint64_t now);
  void write_control(std::uint32_t value, std::uint32_t mask, std::uint64_t now);
  std::uint32_t read_setup() const { return setup_; }
  void write_setup(std::uint32_t value, std::uint32_t mask);
  std::uint32_t read_data(std::uint64_t now);
  void write_data(std::uint32_t value, std::uint32_t mask);
  void power_on();
  bool busy(std::uint64_t now) const { return now < done_at_; }

 private:
  void finish_if_due(std::uint64_t now);
  void run_cycle(std::uint64_t now);
  void let_go(std::uint64_t t);

  I2cBus::Driver as_;
  std::function<I2cBus*(unsigned)> bus_;
  std::uint64_t engine_hz_;
  std::uint32_t control_ = 0, setup_ = 0;
  std::deque<std::uint8_t> tx_, rx_;
  std::uint64_t done_at_ = 0;
  std::uint32_t pending_status_ = 0;
  bool running_ = false;
  I2cBus* held_ = nullptr;  // bus whose clock the engine keeps low between cycles without a stop
  std::uint64_t bus_time_ = 0;  // when the engine last touched the wires
};

}  // namespace sim::hw

// I2C buses of a board and the devices on them: two open-drain wires (clock and data) pulled high on
// the board, pulled low by whoever drives them (the GPIO pins of registers 24-27, a hardware I2C
// engine, an injected fault, a device stretching the clock or answering), and a slave-side protocol
// engine (start/stop, 8-bit shifts most significant bit first, ACK/NACK on the ninth clock, clock
// stretching after each acknowledge) that hands whole bytes to the devices. A monitor's EDID EEPROM
// (0xA0/0xA1 with an 8-bit offset, and the segment pointer at 0x60) is the device the DDC lines carry.
//
// Times are virtual nanoseconds; every call says when it happens, so a hardware engine can run a whole
// cycle ahead of the caller's clock and a stretched clock is released when its time has come.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "hw/config.h"

namespace sim::hw {

class Monitor;

// One device on a bus, as the protocol engine sees it.
class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // The address byte after a start (bit 0 set: read); true when the device acknowledges it.
  virtual bool select(std::uint8_t address_byte) = 0;
  // A byte written to the selected device; true when acknowledged.
  virtual bool write(std::uint8_t byte) = 0;
  // The next byte the selected device sends.
  virtual std::uint8_t read() = 0;
  // A stop condition on the bus.
  virtual void stop() {}
  // How long the device holds the clock low after each acknowledge (0: never).
  virtual std::uint64_t stretch_ns() const { return 0; }
};

// The EDID EEPROM of the monitor an output leads to: 8-bit address 0xA0 (write the offset) / 0xA1
// (sequential read, the offset counting up and wrapping within its 256-byte segment), or 0xA2/0xA3 when
// the monitor says so, and the segment
// pointer at 0x60 for EDIDs longer than two blocks (written before the offset, cleared by a stop).
// Answers only while a monitor with DDC is plugged in. Bytes past the end of a short EDID repeat it,
// as a small EEPROM's address decoder does.
class EdidEeprom : public I2cDevice {
 public:
  static constexpr std::uint8_t kSegmentAddress = 0x60;
  explicit EdidEeprom(std::function<Monitor*()> monitor) : monitor_(std::move(monitor)) {}
  bool select(std::uint8_t address_byte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override;
  void stop() override;
  std::uint64_t stretch_ns() const override;
  std::uint8_t offset() const { return offset_; }
  std::uint8_t segment() const { return segment_; }

 private:
  const Monitor* present() const;
  std::function<Monitor*()> monitor_;
  enum class Target : std::uint8_t { None, Offset, Segment } target_ = Target::None;
  bool offset_expected_ = false;
  std::uint8_t offset_ = 0, segment_ = 0;
};

class I2cBus {
 public:
  // Who may pull a wire low. Each keeps its own pull; the wire is the AND of them all.
  enum Driver : unsigned { Gpio, Engine184, Engine36, Fault, kDrivers };

  void attach(I2cDevice* device) { devices_.push_back(device); }
  // A driver pulls the clock and/or data wire low (true) or lets it go; the devices see the edges at `t`.
  void drive(Driver who, bool scl_low, bool sda_low, std::uint64_t t);
  // Wire levels at `t` (a clock stretched until `t` is released first).
  bool scl(std::uint64_t t);
  bool sda(std::uint64_t t);
  // The time a device lets the clock go, when it holds it at `t`.
  std::optional<std::uint64_t> clock_held_until(std::uint64_t t) const;
  // Brings the wires and the devices up to `t`.
  void settle(std::uint64_t t);
  // Power-on: nothing driven, devices idle.
  void reset();

 private:
  enum class Phase : std::uint8_t { Idle, Receive, Send, Ignore };
  bool pulled_scl() const;
  bool pulled_sda() const;
  void on_start();
  void on_stop();
  void on_scl_rise();
  void on_scl_fall(std::uint64_t t);

  std::vector<I2cDevice*> devices_;
  std::array<bool, kDrivers> scl_low_{}, sda_low_{};
  bool line_scl_ = true, line_sda_ = true;  // levels the devices have seen
  std::uint64_t stretch_until_ = 0;
  // Slave side.
  Phase phase_ = Phase::Idle;
  unsigned bit_ = 0;         // rising clock edges seen in this byte: 1-8 data, 9 the acknowledge
  std::uint8_t shift_ = 0;   // byte being received or sent
  bool address_byte_ = false, reading_ = false, master_ack_ = false;
  bool device_sda_low_ = false;
  I2cDevice* selected_ = nullptr;
};

// GPIO DDC registers: line bits as the controller object's DDC line record gives them. The clock wire
// is the pin at bit 0 (output 0x1, input 0x100, output enable 0x10000), the data wire the pin at bit 1
// (0x2, 0x200, 0x20000). A pin drives its wire low while its output enable is set and its output is 0.
namespace ddc {
constexpr std::uint32_t kFirstRegister = 24, kRegisterCount = 4;  // registers 24-27
constexpr std::uint32_t kClockOut = 0x1, kDataOut = 0x2, kClockIn = 0x100, kDataIn = 0x200,
                        kClockEnable = 0x10000, kDataEnable = 0x20000;
// The GPIO register whose wires reach the output's connector (0: the output has no DDC wires). The
// legacy ROM's connector table names the same lines: DDC line 1 -> 26, 2 -> 25, 3 -> 24, 4 -> 27.
std::uint32_t RegisterFor(Output o);
// The same on a given chip, whose board may wire the CRT's and the external flat panel's DDC elsewhere
// (`ChipPreset::crt_ddc_register`, `ChipPreset::dfpx_ddc_register`).
std::uint32_t RegisterFor(Output o, std::uint32_t crt_register, std::uint32_t dfpx_register = 0);
// DDC line number as the ROM's connector entries give it, for a GPIO register (0 for none).
std::uint32_t LineForRegister(std::uint32_t reg);
// The LCD panel's DDC wires on pad pins 0 (clock) and 1 (data) of the pad registers 106-109: select
// (the pin serves as a GPIO), output, output enable, input. A selected pin drives its wire low while its
// output enable is set and its output is 0.
constexpr std::uint32_t kPadSelect = 106, kPadOutput = 107, kPadEnable = 108, kPadInput = 109;
constexpr std::uint32_t kPadClock = 0x1, kPadData = 0x2;
}  // namespace ddc

}  // namespace sim::hw

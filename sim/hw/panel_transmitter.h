// A flat panel's external transmitter switched over I2C: 256 byte registers at one 8-bit address. A write
// names a register and the bytes after it fill it and the ones above; a read continues from the register
// named last. Its registers are cleared when the board loses power. The panel behind it shows a picture
// only while the registers its ROM's power-on sequence writes hold what that sequence left in them.
#pragma once

#include <array>
#include <cstdint>

#include "hw/ddc.h"

namespace sim::hw {

class PanelTransmitter : public I2cDevice {
 public:
  explicit PanelTransmitter(std::uint8_t address) : address_(address & 0xFE) {}
  bool select(std::uint8_t address_byte) override;
  bool write(std::uint8_t byte) override;
  std::uint8_t read() override { return registers_[pointer_++]; }
  void stop() override { pointer_set_ = false; }

  std::uint8_t address() const { return address_; }
  std::uint8_t reg(std::uint8_t index) const { return registers_[index]; }
  void power_on();

 private:
  std::uint8_t address_;
  std::array<std::uint8_t, 256> registers_{};
  std::uint8_t pointer_ = 0;
  bool pointer_set_ = false;
};

}  // namespace sim::hw

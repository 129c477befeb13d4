// A board's voltage regulator: an I2C device with 256 byte registers at one 8-bit address. A write names
// a register and the bytes after it fill it and the ones above; a read continues from the register
// named last. It keeps what is written until the board loses power.
#pragma once

#include <cstdint>

#include "hw/i2c_register_device.h"

namespace sim::hw {

class VoltageRegulator : public I2cRegisterDevice {
 public:
  explicit VoltageRegulator(std::uint8_t address) : I2cRegisterDevice(address) {}
  bool write(std::uint8_t byte) override;

  // Register writes received since power-on.
  std::uint32_t writes() const { return writes_; }
  void power_on();

 private:
  std::uint32_t writes_ = 0;
};

}  // namespace sim::hw

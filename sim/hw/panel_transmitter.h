// A flat panel's external transmitter switched over I2C: 256 byte registers at one 8-bit address. A write
// names a register and the bytes after it fill it and the ones above; a read continues from the register
// named last. Its registers are cleared when the board loses power. The panel behind it shows a picture
// only while the registers its ROM's power-on sequence writes hold what that sequence left in them.
#pragma once

#include <cstdint>

#include "hw/i2c_register_device.h"

namespace sim::hw {

class PanelTransmitter : public I2cRegisterDevice {
 public:
  explicit PanelTransmitter(std::uint8_t address) : I2cRegisterDevice(address) {}
  void power_on();
};

}  // namespace sim::hw

// The external TV encoder of the second TV library: an I2C device with 256 byte registers on line 256
// (the wires of DDC register 27) at the address the ROM's version-6 TV table names. Register 14 holds
// its power: bits 0-4 switch its DACs off (0x1F all off). Register 15 reads its load sense: bit 1 the
// luma line, bit 2 the chroma line, bit 3 the composite line, each set while nothing loads the line (a
// DAC that is off senses nothing). While register 2 holds 42, register 15 answers the encoder's layout
// code instead (bit 0: the first register layout).
#pragma once

#include <cstdint>
#include <functional>

#include "hw/i2c_register_device.h"

namespace sim::hw {

class I2cTvEncoder : public I2cRegisterDevice {
 public:
  // What a television on the encoder loads.
  enum class Load { None, Composite, Svideo };
  I2cTvEncoder(std::uint8_t address, std::function<Load()> load)
      : I2cRegisterDevice(address), load_(std::move(load)) {}

  std::uint8_t read() override;
  void power_on() { clear(); }

  static constexpr std::uint8_t kPower = 14, kSense = 15, kProbe = 2;
  static constexpr std::uint8_t kProbeValue = 42;
  static constexpr std::uint8_t kDacsOff = 0x1F;
  // All of its DACs are powered.
  bool powered() const { return (reg(kPower) & kDacsOff) == 0; }

 private:
  std::uint8_t sense() const;
  std::function<Load()> load_;
};

}  // namespace sim::hw

// An I2C device with 256 byte registers at one 8-bit address: a write names a register and the bytes
// after it fill it and the ones above; a read continues from the register named last (the pointer wraps
// within the 256). The devices of this kind on a board differ only in what they do with their registers.
#pragma once

#include <array>
#include <cstdint>

#include "hw/ddc.h"

namespace sim::hw {

class I2cRegisterDevice : public I2cDevice {
 public:
  explicit I2cRegisterDevice(std::uint8_t address) : address_(address & 0xFE) {}

  bool select(std::uint8_t address_byte) override {
    if ((address_byte & 0xFE) != address_) return false;
    if (!(address_byte & 1)) pointer_set_ = false;  // a write starts by naming the register
    return true;
  }
  bool write(std::uint8_t byte) override {
    if (!pointer_set_) {
      pointer_ = byte;
      pointer_set_ = true;
    } else {
      registers_[pointer_++] = byte;
    }
    return true;
  }
  std::uint8_t read() override { return registers_[pointer_++]; }
  void stop() override { pointer_set_ = false; }

  std::uint8_t address() const { return address_; }
  std::uint8_t reg(std::uint8_t index) const { return registers_[index]; }

 protected:
  // True when the next byte written lands in a register (the register was named).
  bool pointer_set() const { return pointer_set_; }
  // The register the next read or write reaches.
  std::uint8_t pointer() const { return pointer_; }
  void set_reg(std::uint8_t index, std::uint8_t value) { registers_[index] = value; }
  // All registers cleared and no register named, as after the board loses power.
  void clear() {
    registers_.fill(0);
    pointer_ = 0;
    pointer_set_ = false;
  }

 private:
  std::uint8_t address_;
  std::array<std::uint8_t, 256> registers_{};
  std::uint8_t pointer_ = 0;
  bool pointer_set_ = false;
};

}  // namespace sim::hw

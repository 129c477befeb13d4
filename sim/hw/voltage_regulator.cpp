#include "hw/voltage_regulator.h"

namespace sim::hw {

bool VoltageRegulator::select(std::uint8_t address_byte) {
  if ((address_byte & 0xFE) != address_) return false;
  if (!(address_byte & 1)) pointer_set_ = false;
  return true;
}

bool VoltageRegulator::write(std::uint8_t byte) {
  if (!pointer_set_) {
    pointer_ = byte;
    pointer_set_ = true;
  } else {
    registers_[pointer_++] = byte;
    ++writes_;
  }
  return true;
}

void VoltageRegulator::power_on() {
  registers_.fill(0);
  pointer_ = 0;
  pointer_set_ = false;
  writes_ = 0;
}

}  // namespace sim::hw

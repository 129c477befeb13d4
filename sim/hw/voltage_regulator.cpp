#include "hw/voltage_regulator.h"

namespace sim::hw {

bool VoltageRegulator::write(std::uint8_t byte) {
  if (pointer_set()) ++writes_;  // the byte lands in a register, not the register's name
  return I2cRegisterDevice::write(byte);
}

void VoltageRegulator::power_on() {
  clear();
  writes_ = 0;
}

}  // namespace sim::hw

#include "hw/panel_transmitter.h"

namespace sim::hw {

bool PanelTransmitter::select(std::uint8_t address_byte) {
  if ((address_byte & 0xFE) != address_) return false;
  if (!(address_byte & 1)) pointer_set_ = false;
  return true;
}

bool PanelTransmitter::write(std::uint8_t byte) {
  if (!pointer_set_) {
    pointer_ = byte;
    pointer_set_ = true;
  } else {
    registers_[pointer_++] = byte;
  }
  return true;
}

void PanelTransmitter::power_on() {
  registers_.fill(0);
  pointer_ = 0;
  pointer_set_ = false;
}

}  // namespace sim::hw

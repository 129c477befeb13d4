/*
 * Power-on zeroes all registers and leaves none named.
 */
#include "hw/panel_transmitter.h"

namespace sim::hw {

void PanelTransmitter::power_on() { clear(); }

}  // namespace sim::hw

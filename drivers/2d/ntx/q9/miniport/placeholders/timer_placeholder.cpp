// Placeholder for the chip's timer interrupt until the interrupt path is built: the timer is off, so
// re-arming it does nothing.
#include "mp_core.h"

extern "C" {

void vMPArmTimerInterrupt(PHW_DEVICE_EXTENSION) {}

}  // extern "C"

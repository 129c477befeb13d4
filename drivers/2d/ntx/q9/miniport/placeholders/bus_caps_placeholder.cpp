// Placeholder for the bus-capability negotiation until the bus set-up is built: no adapter negotiates,
// so there is nothing to bring in line.
#include "mp_core.h"

extern "C" {

void vMPSyncBusCaps(PHW_DEVICE_EXTENSION) {}

}  // extern "C"

// Placeholders for single routines of parts not built yet: the display BIOS's own panel power state is
// left as it is.
#include "mp_display.h"

extern "C" {

void vMPSetBiosDisplayState(PHW_DEVICE_EXTENSION, BOOL) {}

}  // extern "C"

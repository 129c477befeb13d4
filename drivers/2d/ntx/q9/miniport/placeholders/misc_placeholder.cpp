// Placeholders for single routines of parts not built yet: the black-box callback records nothing,
// the multimedia service table stays empty, and the display BIOS's own panel power state is left as
// it is.
#include "mp_display.h"

extern "C" {

void vMPBugcheckCallback(PVOID, ULONG, PUCHAR, ULONG) {}
ULONG ulMPInitMmServices(PHW_DEVICE_EXTENSION, PVOID table) { return table ? 0 : 1; }
void vMPSetBiosDisplayState(PHW_DEVICE_EXTENSION, BOOL) {}

}  // extern "C"

// Placeholders for single routines of parts not built yet: the pooled GART has no multimedia window
// (nothing is entered in it), and the display BIOS's own panel power state is left as it is.
#include "inc/mm_service_table.h"
#include "mp_display.h"

extern "C" {

ULONG ulMPMapGartWindow(PVOID, PVOID, ULONG) { return 0; }
BOOL bMPUnmapGartWindow(PVOID, ULONG, ULONG) { return FALSE; }
void vMPSetBiosDisplayState(PHW_DEVICE_EXTENSION, BOOL) {}

}  // extern "C"

// The controller object's routines of parts not built yet, each on its failure or "absent" path: no
// mode is set, no display offset is known (nothing written), no palette or overlay changes, no PLL or
// memory-controller register is written, and no wait is made.
#include "gco/gco.h"

ULONG ulGCOSetMode(PVOID, DAL_MODE*, ULONG, ULONG, ULONG, ULONG) { return 0; }
ULONG ulGCOSetAdjustmentTimings(PVOID, ULONG, PVOID) { return 0; }
ULONG ulGCOGetDisplayOffset(PVOID, ULONG, PULONG) { return 0; }
void vGCOSetPaletteEntries(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOSetPaletteEntriesCmd(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOFreeOverlayCmd(PVOID, ULONG) {}
void vGCOWritePllRegister(PVOID, ULONG, ULONG, ULONG) {}
void vGCOWaitMemoryReadyTimed(PVOID, ULONG) {}
void vGCORunRomMemoryControllerStep(PVOID, ULONG, ULONG, ULONG) {}

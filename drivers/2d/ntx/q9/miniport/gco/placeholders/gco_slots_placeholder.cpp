// The controller object's slots of parts not built yet, each on its failure or "absent" path: no mode
// is set, no display offset is known (nothing written), no palette or overlay changes.
#include "gco/gco.h"

ULONG ulGCOSetMode(PVOID, DAL_MODE*, ULONG, ULONG, ULONG, ULONG) { return 0; }
ULONG ulGCOSetAdjustmentTimings(PVOID, ULONG, PVOID) { return 0; }
ULONG ulGCOGetDisplayOffset(PVOID, ULONG, PULONG) { return 0; }
void vGCOSetPaletteEntries(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOSetPaletteEntriesCmd(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOFreeOverlayCmd(PVOID, ULONG) {}

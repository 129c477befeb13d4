// The controller object's colour and overlay slots of parts not built yet, each on its "absent" path:
// no palette or overlay changes.
#include "gco/gco.h"

void vGCOSetPaletteEntries(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOSetPaletteEntriesCmd(PVOID, ULONG, PVOID, ULONG, ULONG) {}
void vGCOFreeOverlayCmd(PVOID, ULONG) {}

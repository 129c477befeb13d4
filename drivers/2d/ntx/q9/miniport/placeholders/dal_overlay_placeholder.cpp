// Placeholders for the display layer's overlay entries until they are built: no overlay is allocated.
#include "mp_dal_calls.h"

extern "C" {

ULONG ulDALAllocateOverlay(PVOID, ULONG, ULONG, ULONG, ULONG) { return 0; }
void vDALReleaseOverlay(PVOID, ULONG) {}
BOOL bDALIsOverlayAllocated(PVOID, ULONG) { return FALSE; }

}  // extern "C"

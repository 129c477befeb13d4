// Placeholders for display-layer entries not built yet, each on its absent path: the full-screen 3D ramp
// is not switched, and the operating system's TV-out parameters are refused.
#include "mp_dal_calls.h"

extern "C" {

void vDALSetGameGamma(PVOID, ULONG, ULONG) {}
ULONG ulDALHandleVideoParameters(PVOID, ULONG, PVOID) { return 0xFFFFFFFF; }

}  // extern "C"

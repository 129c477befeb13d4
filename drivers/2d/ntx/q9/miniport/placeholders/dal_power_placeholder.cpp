// Placeholders for display-layer entries not built yet, each on its absent path: the displays' and the
// adapter's power states are not switched (the layer keeps full power, state 1), the full-screen 3D
// ramp is not switched, and the operating system's TV-out parameters are refused.
#include "mp_dal_calls.h"

extern "C" {

void vDALSetGameGamma(PVOID, ULONG, ULONG) {}
ULONG ulDALHandleVideoParameters(PVOID, ULONG, PVOID) { return 0xFFFFFFFF; }
void vDALSetPowerState(PVOID, ULONG) {}
ULONG ulDALGetPowerState(PVOID) { return 1; }
void vDALSetDisplayPowerState(PVOID, ULONG, ULONG, ULONG) {}
void vDALSetAdapterPowerState(PVOID, ULONG) {}

}  // extern "C"

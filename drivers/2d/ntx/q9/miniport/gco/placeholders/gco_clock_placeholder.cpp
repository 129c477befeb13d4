// The PLL and memory-controller parts are not built yet: no PLL or memory-controller register is
// written and no memory-ready wait is made.
#include "gco/gco.h"

void vGCOWritePllRegister(PVOID, ULONG, ULONG, ULONG) {}
void vGCOWaitMemoryReadyTimed(PVOID, ULONG) {}
void vGCORunRomMemoryControllerStep(PVOID, ULONG, ULONG, ULONG) {}

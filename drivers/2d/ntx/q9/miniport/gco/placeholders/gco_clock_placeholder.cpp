// The memory-controller steps of the ROM's memory tables are not built yet: nothing is run.
#include "gco/gco.h"

void vGCORunRomMemoryControllerStep(PVOID, ULONG, ULONG, ULONG) {}

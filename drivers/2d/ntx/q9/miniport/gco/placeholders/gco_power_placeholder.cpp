// The power-level part is not built yet: no ROM power entry converts into a level.
#include "gco/gco.h"

BOOL bGCOConvertRomPowerEntry(PVOID, ULONG, const UCHAR*, GCO_POWER_LEVEL*, PULONG) { return FALSE; }

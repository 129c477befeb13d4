// Placeholders for single routines of parts not built yet: the black-box callback records nothing,
// the multimedia service table stays empty and a view conflict is never resolved (the caller gives up).
#include "mp_core.h"

extern "C" {

void vMPBugcheckCallback(PVOID, ULONG, PUCHAR, ULONG) {}
ULONG ulMPInitMmServices(PHW_DEVICE_EXTENSION, PVOID table) { return table ? 0 : 1; }
ULONG ulMPResolveViewConflict(PHW_DEVICE_EXTENSION, ULONG, ULONG) { return 1; }

}  // extern "C"

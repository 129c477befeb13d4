// Placeholder for the ASIC initialization library until it is built: no chip is identified, so early
// initialization fails and find-adapter takes its "device not usable" path.
#include "inc/cail.h"

extern "C" {

ULONG ulCAILEarlyInitialize(PVOID, CAIL_ASIC_INFO*, MP_CAIL_CALLBACKS*) { return 1; }  // no capability row
ULONG ulCAILPrepareForReset(PVOID, ULONG) { return 1; }

}  // extern "C"

// Placeholder for the ASIC initialization library until it is built: no chip is identified, so early
// initialization fails and find-adapter takes its "device not usable" path; every later entry fails.
#include "inc/cail.h"

extern "C" {

ULONG ulCAILGetContextSize() { return CAIL_CONTEXT_SIZE; }
ULONG ulCAILSetParameter(PVOID, ULONG, ULONG_PTR) { return CAIL_OK; }
ULONG_PTR ulCAILGetParameter(PVOID, ULONG) { return 0; }
ULONG ulCAILEarlyInitialize(PVOID, CAIL_ASIC_INFO*, MP_CAIL_CALLBACKS*) { return CAIL_ERR_FAILED; }  // no capability row
ULONG ulCAILInitialize(PVOID, CAIL_INIT_PARAMS*) { return CAIL_ERR_FAILED; }
ULONG ulCAILInitializeAsic(PVOID, PVOID, PULONG) { return CAIL_ERR_FAILED; }
ULONG ulCAILQueryAsicInfo(PVOID, CAIL_ASIC_INFO*) { return CAIL_ERR_FAILED; }
ULONG ulCAILQueryBusInfo(PVOID, CAIL_BUS_INFO*) { return CAIL_ERR_FAILED; }
ULONG ulCAILApplyChipsetFixes(PVOID) { return CAIL_OK; }
ULONG ulCAILResetEngine(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILTuneMemoryController(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILPrepareForReset(PVOID, ULONG) { return CAIL_ERR_FAILED; }

}  // extern "C"

// Entries whose work lies in the clock, power, recovery, memory-controller tuning, hardware I2C and
// chipset parts of the library, which are not built yet. Each checks its context and then answers
// CAIL_ERR_FAILED (a wait answers "not reached") and changes nothing.
#include "cail_context.h"

using namespace cail;

extern "C" {

ULONG ulCAILApplyChipsetFixes(PVOID CailContext) {
  return Context(CailContext) ? CAIL_ERR_FAILED : CAIL_ERR_INVALID_CONTEXT;
}
ULONG ulCAILApplyOptimalNorthBridge(PVOID CailContext, ULONG, PULONG, PULONG) {
  return Context(CailContext) ? CAIL_ERR_FAILED : CAIL_ERR_INVALID_CONTEXT;
}
ULONG ulCAILResetEngine(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILTuneMemoryController(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILPrepareForReset(PVOID, ULONG) { return CAIL_ERR_FAILED; }
// Busy is the answer that keeps callers off the engine.
BOOL bCAILIsEngineBusy(PVOID) { return TRUE; }
// The waits answer nonzero when the condition was reached; 0 here.
ULONG ulCAILWaitForEngineIdle(PVOID) { return 0; }
ULONG ulCAILWaitForMemoryReady(PVOID) { return 0; }
ULONG ulCAILPowerUp(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILPowerDown(PVOID, ULONG) { return CAIL_ERR_FAILED; }
ULONG ulCAILRecoverAsic(PVOID) { return CAIL_ERR_FAILED; }
ULONG ulCAILSetClockGating(PVOID CailContext, ULONG) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || (c->ulDisable & dis::kDynamicEnableMode)) return CAIL_OK;
  return CAIL_ERR_FAILED;
}
ULONG ulCAILI2cTransaction(PVOID CailContext, CAIL_I2C_REQUEST* Request) {
  return Context(CailContext) && Request ? CAIL_ERR_FAILED : CAIL_ERR_INVALID_CONTEXT;
}

}  // extern "C"

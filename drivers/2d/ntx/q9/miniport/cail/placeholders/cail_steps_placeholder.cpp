// Steps of initialization that belong to parts of the library not built yet: the north-bridge step,
// the ROM data of the post, the clock-control record, the bus-mode command table and the description
// strings. Each takes its failure path; tests link doubles instead.
#include "cail_context.h"

extern "C" {

ULONG ulCAILNorthBridgeStep(cail::CAIL_CONTEXT*) { return CAIL_ERR_FAILED; }
ULONG ulCAILReadRomData(cail::CAIL_CONTEXT*) { return CAIL_ERR_FAILED; }
ULONG ulCAILFillClockControl(cail::CAIL_CONTEXT*) { return CAIL_ERR_FAILED; }
ULONG ulCAILRunBusModeTable(cail::CAIL_CONTEXT*, ULONG*) { return CAIL_ERR_FAILED; }
ULONG ulCAILQueryDescription(cail::CAIL_CONTEXT*, ULONG, char*, ULONG) { return CAIL_ERR_FAILED; }

}  // extern "C"

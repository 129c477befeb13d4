// Placeholder for the multimedia library until it is built: the memory negotiation is refused (87), so
// no buffer is counted or placed.
#include "inc/mmlib.h"
#include "win/status.h"

extern "C" {

ULONG ulMMNegotiateMemory(PVOID, PVOID, MM_MEMORY_REQUEST*) { return ERROR_INVALID_PARAMETER; }
void vMMSetupAfterAllocation(PVOID, PVOID) {}

}  // extern "C"

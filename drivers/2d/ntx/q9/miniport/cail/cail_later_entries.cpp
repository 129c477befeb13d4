// Entries whose work lies in the post, frame-buffer range and clock-information parts of the library,
// which are not built yet. Each checks its context and then answers CAIL_ERR_FAILED and changes nothing.
#include "cail_context.h"

using namespace cail;

extern "C" {

ULONG ulCAILInitializeAsic(PVOID CailContext, PVOID, PULONG) {
  return Context(CailContext) ? CAIL_ERR_FAILED : CAIL_ERR_INVALID_CONTEXT;
}
ULONG ulCAILGetReservedFbRegion(PVOID CailContext, CAIL_RESERVED_REGION* Region) {
  return Context(CailContext) && Region ? CAIL_ERR_FAILED : CAIL_ERR_INVALID_CONTEXT;
}
void vCAILGetClockInfo(PVOID, CAIL_CLOCK_INFO*) {}

}  // extern "C"

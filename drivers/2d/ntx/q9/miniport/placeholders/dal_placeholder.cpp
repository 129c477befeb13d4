// Placeholder for the display abstraction layer until it is built: every request answers "not ready" and
// no view drives a display.
#include "inc/dal.h"

extern "C" {

ULONG ulDALRequest(PVOID, const DAL_REQUEST*, ULONG, PVOID, ULONG, PULONG) { return DAL_RESULT_NOT_READY; }
ULONG ulDALGetViewDisplays(PVOID, ULONG) { return 0; }

}  // extern "C"

// Placeholder for the display abstraction layer until it is built: it asks for no memory, does not
// initialize, enables no view, every request answers "not ready" and no view drives a display.
#include "inc/dal.h"

extern "C" {

ULONG ulDALGetMemoryRequirements(PULONG instanceSize, DAL_MEMORY_TABLE*) {
  if (instanceSize) *instanceSize = 0;
  return 0;
}
BOOL bDALInitialize(PVOID, PVOID, ULONG, DAL_MEMORY_TABLE*) { return FALSE; }
ULONG ulDALEnableView(PVOID, ULONG) { return DAL_ENABLE_NO_MODE; }
void vDALDisableView(PVOID, ULONG, BOOL) {}
BOOL bDALGetViewMode(PVOID, ULONG, DAL_MODE*) { return FALSE; }
ULONG ulDALRequest(PVOID, const DAL_REQUEST*, ULONG, PVOID, ULONG, PULONG) { return DAL_RESULT_NOT_READY; }
ULONG ulDALGetViewDisplays(PVOID, ULONG) { return 0; }

}  // extern "C"

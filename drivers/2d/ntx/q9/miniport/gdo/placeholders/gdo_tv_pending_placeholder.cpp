// Parts of the TV library not built yet take their failure path: the second library builds no object,
// the TV mode table offers no mode, and the mode programming fails (reported as a programming failure).
#include "gdo/gdo_tv.h"

BOOL bTVBuildInterfaceV2(PVOID, PVOID, const MP_ADAPTER_INFO*, GDO_INTERFACE*) { return FALSE; }
BOOL bTVFindModeRow(TV_STATE*, ULONG, ULONG) { return FALSE; }
LONG lTVProgramMode(TV_STATE*, BOOL) {
  ulERecLog(TVERR_PROGRAMMING);
  return -1;
}
void vTVReloadPrograms(TV_STATE*) {}

// A power level as the video ROM stores it: the 17-byte record in the layout of GCO_POWER_LEVEL.
#include <cstring>

#include "gco/gco.h"

BOOL bGCOConvertRomPowerEntry(PVOID, ULONG, const UCHAR* entry, GCO_POWER_LEVEL* level, PULONG flags) {
  if (!entry || !level || !flags) return FALSE;
  GCO_POWER_LEVEL l;
  std::memcpy(&l, entry, sizeof l);
  if (!l.ulMemoryClock && !l.ulEngineClock) return FALSE;  // a level without a clock is no level
  *level = l;
  *flags = 0;  // the record carries no clock-gating or voltage-control bits
  return TRUE;
}

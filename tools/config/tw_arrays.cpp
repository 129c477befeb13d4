// Array records as the tool reads them: which display holds a member's device number, and whether a display
// is a member of some array. A record's map ends at 0xFF or after 64 entries, whichever comes first.
#include "tilewain.h"

ULONG ArrayColumns(const MP_ARRAY_CONFIG& a) { return a.ulColumns ? a.ulColumns : 1; }
ULONG ArrayRows(const MP_ARRAY_CONFIG& a) { return a.ulRows ? a.ulRows : 1; }

uint32_t FindDisplayByDevice(uint32_t deviceNumber) {
  if (deviceNumber == kNoDevice) return kNoDevice;  // an unknown number names no display
  for (int i = 0; i < DisplayCount; ++i)
    if (DisplayTable[i].DeviceNumber == deviceNumber) return static_cast<uint32_t>(i);
  return kNoDevice;
}

BOOL IsArrayMember(int position) {
  if (position < 0 || position >= DisplayCount) return FALSE;
  const uint32_t number = DisplayTable[position].DeviceNumber;
  if (number == kNoDevice) return FALSE;
  for (int i = 0; i < DisplayCount; ++i) {
    const MP_ARRAY_CONFIG* a = DisplayTable[i].ArrayConfig;
    if (!a) continue;
    for (unsigned k = 0; k < kArrayMapEntries && a->aucArrayMap[k] != kArrayMapEnd; ++k)
      if (a->aucArrayMap[k] == number) return TRUE;
  }
  return FALSE;
}

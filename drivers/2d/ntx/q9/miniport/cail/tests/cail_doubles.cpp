// The initialization steps of the parts not built yet, as these tests want them to answer.
#include <cstring>

#include "cail_fixture.h"

using cail_test::Later;

extern "C" {

ULONG ulCAILNorthBridgeStep(cail::CAIL_CONTEXT*) {
  Later().north_bridge_calls++;
  return Later().north_bridge;
}
ULONG ulCAILReadRomData(cail::CAIL_CONTEXT*) {
  Later().rom_data_calls++;
  return Later().rom_data;
}
ULONG ulCAILFillClockControl(cail::CAIL_CONTEXT*) { return Later().clock_control; }
ULONG ulCAILRunBusModeTable(cail::CAIL_CONTEXT*, ULONG* space) {
  Later().bus_mode_calls++;
  if (Later().bus_mode_result == CAIL_OK) *space = (*space & ~0xFFu) | (Later().bus_mode_byte0 & 0xFF);
  return Later().bus_mode_result;
}
ULONG ulCAILQueryDescription(cail::CAIL_CONTEXT*, ULONG, char*, ULONG) { return CAIL_ERR_FAILED; }

}  // extern "C"

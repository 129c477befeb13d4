// The steps of initialization as the library's entry points reach them. They live in their own
// library so that the entry points' tests can put doubles in their place.
#include "cail_context.h"

extern "C" {

ULONG ulCAILNorthBridgeStep(cail::CAIL_CONTEXT* Context) { return cail::NorthBridgeStep(Context); }
ULONG ulCAILReadRomData(cail::CAIL_CONTEXT* Context) { return cail::ReadRomData(Context); }
ULONG ulCAILFillClockControl(cail::CAIL_CONTEXT* Context) { return cail::FillClockControl(Context); }
ULONG ulCAILRunBusModeTable(cail::CAIL_CONTEXT* Context, ULONG* ParameterSpace) {
  return cail::RunBusModeTable(Context, ParameterSpace);
}
ULONG ulCAILQueryDescription(cail::CAIL_CONTEXT* Context, ULONG Type, char* Text, ULONG Capacity) {
  return cail::QueryDescription(Context, Type, Text, Capacity);
}

}  // extern "C"

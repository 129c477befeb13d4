// A small image for the loader's tests: a global to tell images apart, and a call into the kernel to show
// that an image shares the one kernel of the process.
#include "win/ke.h"
#include "win/types.h"

namespace {
int g_count = 0;
}

TESSIVO_EXPORT int LoaderProbeBump() { return ++g_count; }

TESSIVO_EXPORT void LoaderProbeStall(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }

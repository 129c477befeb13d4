// What the failed-view test asks of a display (the engine's host and the port's headers cannot share a
// source file).
#pragma once

#include "win/types.h"

namespace sim::gdi {
class DisplayDevice;
}

namespace tessivo_test {

// A mode change of `display` to width x height, 32 bits per pixel at 60 Hz, as a user asks for it.
bool ChangeMode(sim::gdi::DisplayDevice& display, ULONG width, ULONG height);

}  // namespace tessivo_test

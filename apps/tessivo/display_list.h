// The demo's list of display devices as a program sees them after start-up: name, adapter, flags, mode and
// monitor, read through the user layer from the booted machine's device map.
#pragma once

#include <string>

namespace tessivo {

// Needs a kernel and no user layer yet; makes and ends its own engine and desktop.
std::string FormatDisplayDevices();

}  // namespace tessivo

// The demo's list of display devices as a program sees them after start-up: name, adapter, flags, mode and
// monitor, read through the user layer from the booted machine's device map and its display drivers.
#pragma once

#include <string>
#include <vector>

namespace sim::user {
struct EnabledDisplay;
}

namespace tessivo {

// Needs a kernel and no desktop yet; makes and ends its own desktop (and an engine, when there is none).
// With the displays the drivers enabled, those devices are listed as the drivers run them.
std::string FormatDisplayDevices(const std::vector<sim::user::EnabledDisplay>* enabled = nullptr);

}  // namespace tessivo

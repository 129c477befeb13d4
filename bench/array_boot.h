// The embedded "array" rig booted for the benchmarks: four boards in a 2 x 2 grid, the real miniport,
// memory manager and display drivers, the spanning driver showing one desktop across them.
#pragma once

#include <functional>

namespace sim::gdi {
class DisplayDevice;
}

namespace bench_array {

struct BootedArray {
  sim::gdi::DisplayDevice* display = nullptr;
  std::function<bool()> settle;   // every board's chip drew what was queued
};

// Boots the rig in a fresh temporary machine directory and runs `run` while the desktop is enabled;
// false (with the reason on stderr) when the array did not come up.
bool RunOnArray(const std::function<void(BootedArray&)>& run);

}  // namespace bench_array

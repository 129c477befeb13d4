// The 3D-module rig's drawing steps (engine host side).
#pragma once

namespace sim::machine {
class Machine;
}
namespace sim::gdi {
class DisplayDevice;
}

namespace tessivo_test {

// On an enabled display of chip 0 of `m` (a 3D-module board): DirectDraw described and enabled, then
// stretches, blends and gradients on the primary through the module, checked against the renderer.
void RunModule3DDrawing(sim::machine::Machine& m, sim::gdi::DisplayDevice& display);

}  // namespace tessivo_test

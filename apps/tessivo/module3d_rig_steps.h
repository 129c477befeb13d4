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

// Turned screens with shadow rotation on the same display: the engine draws the upright primary and the
// update worker's shadow copy turns it into the shown surface. At a quarter turn the desktop first with
// DirectDraw off (the processor turns the pixels), then with DirectDraw enabled (the module turns them: the
// two shown pictures are the same, byte for byte); then half and three quarters, DirectDraw living through
// the mode changes, each turned by the module. `clockwise`: the miniport turns a quarter clockwise. Ends upright.
void RunModule3DTurnedDesktop(sim::machine::Machine& m, sim::gdi::DisplayDevice& display, bool clockwise);

// The module's escapes from a program on a screen the controllers turn a quarter: with DirectDraw on, the
// unload is refused and the module's DirectDraw callbacks still answer; with DirectDraw off the module is
// unloaded and bound again (without a context), and the desktop drawn through the upright temporaries
// then shows turned as the renderer draws it (the processor turns what the module cannot). Ends upright.
void RunModule3DEscapes(sim::machine::Machine& m, sim::gdi::DisplayDevice& display, bool clockwise);

}  // namespace tessivo_test

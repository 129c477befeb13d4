// The steps of the display tests that need the engine's host (its header and the video port's
// cannot share a source file).
#pragma once

#include <cstddef>
#include <functional>

#include "win/types.h"

namespace sim::machine {
class Machine;
}
namespace sim::gdi {
class DisplayDevice;
}

namespace tessivo_test {

// Runs the life cycle on an enabled display of chip `index` of `m`, with gtest expectations.
// `power_cycle` takes the adapter to off and back on through the video port (true when both went).
void RunLifeCycle(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                  const std::function<bool()>& power_cycle);

// Turns the screen of an enabled display a quarter, a half and three quarters (mode changes with the
// orientation set) and draws the desktop each time, checked against the renderer where the controller
// shows each pixel; `clockwise`: the miniport turns a quarter clockwise. Ends at the upright mode.
void RunTurnedScreens(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display, bool clockwise);
// The same with shadow rotation: the engine draws the upright primary (checked against the renderer), and
// after the update worker has had time to run, controller 0 shows that picture turned, pixel for pixel.
void RunShadowTurnedScreens(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                            bool clockwise);
// A board of two views: the second view's pointer is in the chip's first cursor image when the first view
// changes its mode; the first view's new surface leaves that image, and both pointers show afterwards.
void RunTwoViewModeChange(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice* const (&displays)[2],
                          const std::function<unsigned(unsigned)>& controller);
// Drops and returns (DrvAssertMode FALSE, TRUE) each display of a board's two views in turn, `rounds`
// times, with the arrow pointer shown on both; display v shows on the controller `controller(v)` names
// (chip `index`). Each view's pointer shows on its own controller throughout. While one view is dropped the
// other's controller shows the same picture (and pointer) as before, the video BIOS is never asked for
// anything (no text mode while the other view shows), and `both_views_set` (the miniport's word on it) holds
// after every return.
void RunTwoViewDropRounds(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice* const (&displays)[2],
                          int rounds, const std::function<unsigned(unsigned)>& controller,
                          const std::function<bool()>& both_views_set);
// One drop and return of a single view's display on chip `index`: the drop puts the first controller
// back in text mode through the video BIOS, the return shows a desktop again.
void RunTextModeDrop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display);

// The screen turned a quarter (768 x 1024), the engine asks for tall device bitmaps: one whose turned
// rows the engine can address is taken, filled and copied to the screen as the renderer draws them; one
// whose turned rows would be longer than its pitch field holds is left to the engine.
void RunTallBitmapsOnTurnedScreen(sim::gdi::DisplayDevice& display);

// A shadow-turned screen (a quarter turn): a program asks for the controllers' vertical-blank interrupts
// (refused: the update worker's), then the display is dropped and restored, and the worker shows the
// desktop drawn afterwards.
void RunProgramEventsThenDrop(sim::machine::Machine& m, std::size_t index, sim::gdi::DisplayDevice& display,
                              bool clockwise);

// A mode change of `display` to width x height, 32 bits per pixel at 60 Hz, as a user asks for it.
bool ChangeMode(sim::gdi::DisplayDevice& display, ULONG width, ULONG height);

}  // namespace tessivo_test

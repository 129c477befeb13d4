// The spanning driver's state on an enabled array display, read from its device record as a debugger
// would (the front end links no driver code): the hooks the engine holds for the desktop and for each
// board's surface, and the screen-copy strips each board received through the staging bitmap.
#pragma once

#include <cstdint>
#include <vector>

namespace sim::gdi {
class DisplayDevice;
}

namespace tessivo {

struct SpanBoardState {
  bool present = false;        // the grid cell holds an enabled board
  std::uint32_t hooks = 0;     // the engine's hooks for the board's surface
  std::uint32_t staging_copies = 0;
};

struct SpanState {
  bool spanning = false;  // the display's device record is the spanning layer's
  std::uint32_t desktop_hooks = 0;
  std::vector<SpanBoardState> boards;  // grid order
};

SpanState ReadSpanState(const sim::gdi::DisplayDevice& display);

}  // namespace tessivo

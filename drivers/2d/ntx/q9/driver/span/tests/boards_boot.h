// The booted machine under the boards rig: the drivers started on it, and each adapter of the running port
// as the graphics engine sees it, with the rig's chip behind it. (The video port's header and the engine
// host's cannot share a source file.)
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "user/display_drivers.h"

namespace sim::machine {
class Machine;
}

namespace span_boards {

struct PortView {
  sim::user::DriverView view;
  std::optional<std::size_t> chip;  // the rig's chip at the adapter's PCI location
};

// Boots the drivers on `m` and runs `run` with the port's adapters while the miniport is up.
void WithPortViews(sim::machine::Machine& m, const std::function<void(const std::vector<PortView>&)>& run);

}  // namespace span_boards

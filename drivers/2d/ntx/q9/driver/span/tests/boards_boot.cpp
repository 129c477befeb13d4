/*
 * Runs a callback inside the driver boot, handing it each adapter view of the video port paired
 * with the chip index at its bus and device.
 */
#include "boards_boot.h"

#include "display_load.h"
#include "driver_boot.h"

namespace span_boards {

void WithPortViews(sim::machine::Machine& m, const std::function<void(const std::vector<PortView>&)>& run) {
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    std::vector<PortView> views;
    for (sim::user::DriverView& v : tessivo::PortViews(port)) {
      const std::optional<std::size_t> chip = tessivo::ChipIndexAt(m, v.bus, v.device);
      views.push_back({std::move(v), chip});
    }
    run(views);
  });
}

}  // namespace span_boards

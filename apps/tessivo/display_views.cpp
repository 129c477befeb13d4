// The port side of the demo's display drivers: each adapter of the running port as a view.
#include "display_load.h"
#include "nt/videoport/video_port.h"

namespace tessivo {

std::vector<View> PortViews(sim::nt::vp::VideoPort& port) {
  std::vector<View> views;
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    View v;
    v.adapter = a->number();
    v.started = a->started();
    v.bus = a->function().location.bus;
    v.device = a->function().location.device;
    v.device_key = a->registry_path();
    v.request = [&port, a](ULONG code, void* buffer, ULONG in, ULONG out, ULONG* information) {
      return static_cast<ULONG>(port.start_io(a, code, buffer, in, out, information));
    };
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace tessivo

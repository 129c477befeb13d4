// The port side of the demo's display drivers: each adapter of the running port as a view.
#include "display_load.h"
#include "mp_ioctl.h"
#include "nt/videoport/video_port.h"

namespace tessivo {

namespace {
// An adapter is up once found and initialized; a second view its miniport made on the same function has
// no find of its own, and is up once initialized.
bool Up(const sim::nt::vp::Adapter& a) {
  return a.started() || (a.secondary() && a.initialize_result().value_or(FALSE) != FALSE);
}
}  // namespace

std::vector<View> PortViews(sim::nt::vp::VideoPort& port) {
  std::vector<View> views;
  for (sim::nt::vp::Adapter* a : port.adapters()) {
    View v;
    v.adapter = a->number();
    v.started = Up(*a);
    v.bus = a->function().location.bus;
    v.device = a->function().location.device;
    v.device_key = a->registry_path();
    v.request = [&port, a](ULONG code, void* buffer, ULONG in, ULONG out, ULONG* information) {
      return static_cast<ULONG>(port.start_io(a, code, buffer, in, out, information));
    };
    v.close = [&port, a] { port.close_device(a); };
    v.monitor_power = [&port, a](ULONG uid, ULONG state) { port.set_power(a, uid, state); };
    // The monitors among the adapter's children, as the system enumerates them once the adapter is up,
    // each with the child state the miniport answers for it.
    v.monitors = [&port, a] {
      std::vector<sim::user::MonitorChild> out;
      if (!Up(*a)) return out;
      if (a->enumerations() == 0) port.enumerate_children(a);
      for (const sim::nt::vp::ChildRecord& c : a->children()) {
        if (c.type != Monitor) continue;
        sim::user::MonitorChild m;
        m.uid = c.uid;
        m.edid = c.descriptor;
        ULONG id = c.uid, state = 0, got = 0;
        m.active = port.device_io_control(a, IOCTL_VIDEO_GET_CHILD_STATE, &id, sizeof id, &state, sizeof state, &got) ==
                       NO_ERROR &&
                   got == sizeof state && (state & 3) == 1;
        out.push_back(std::move(m));
      }
      return out;
    };
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace tessivo

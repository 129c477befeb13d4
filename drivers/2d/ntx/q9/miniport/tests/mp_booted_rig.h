// A rig booted with the miniport started on every adapter, as the video port starts it. Start-up is the
// expensive part, so a test suite shares one.
//
// The miniport is linked into the test, not loaded as an image, so its driver-wide data outlives a boot:
// a rig hands it load-time state before it starts and takes it back (while the kernel is still up, since
// the reset frees what the driver still holds) before the machine goes. Without that a later rig in the
// process starts the driver over an adapter table naming the earlier rig's freed device extensions.
#pragma once

#include <filesystem>

#include "hw/config.h"
#include "hw/pc.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "inc/erec.h"
#include "mp_core.h"
#include "nt/videoport/video_port.h"

namespace mp_test {

struct BootedRig {
  // `dir`: the machine directory (kept registry and files); empty, a fresh one the machine removes.
  // `options`: the port's, in force from the driver's start.
  explicit BootedRig(const sim::hw::RigDesc& desc = sim::hw::DefaultRig(), std::filesystem::path dir = {},
                     sim::nt::vp::PortOptions options = {})
      : machine(desc, std::move(dir)), view(machine.pc()), port(view, std::move(options)) {
    ResetImageData();
    view.connect(port);
    entry = port.start_driver(DriverEntry, "Vandrelk");
    port.start_all();
  }
  ~BootedRig() {
    view.disconnect();
    ResetImageData();
  }
  BootedRig(const BootedRig&) = delete;
  BootedRig& operator=(const BootedRig&) = delete;

  sim::machine::Machine machine;
  sim::machine::HwMachineView view;
  sim::nt::vp::VideoPort port;
  NTSTATUS entry = 0;

  // The rig's board `board`, and the adapter of its PCI function `function` (not a secondary display);
  // null when there is none.
  sim::hw::Chip* chip(std::size_t board) {
    sim::hw::Pc& pc = machine.pc();
    return board < pc.rig().boards.size() ? pc.chip_by_name(pc.rig().boards[board].name) : nullptr;
  }
  sim::nt::vp::Adapter* adapter(std::size_t board, unsigned function = 0) {
    sim::hw::Pc& pc = machine.pc();
    const sim::hw::Chip* c = chip(board);
    for (std::size_t i = 0; c && i < pc.chip_count(); ++i) {
      if (&pc.chip(i) != c) continue;
      for (sim::nt::vp::Adapter* a : port.adapters()) {
        const auto& at = a->function().location;
        if (!a->secondary() && at.bus == pc.location(i).bus && at.device == pc.location(i).device &&
            at.function == function)
          return a;
      }
    }
    return nullptr;
  }

 private:
  // The state an image load gives the miniport and its multimedia library's error recorder.
  static void ResetImageData() {
    vMPResetDriverState();
    vERecReset();
  }
};

inline PHW_DEVICE_EXTENSION Ext(sim::nt::vp::Adapter* a) { return static_cast<PHW_DEVICE_EXTENSION>(a->extension()); }

// A request to the adapter through the port's request path, as a display driver sends it.
inline VP_STATUS Send(BootedRig& rig, sim::nt::vp::Adapter* a, ULONG code, const void* in, ULONG inLength, void* out,
                      ULONG outLength, ULONG* returned = nullptr) {
  ULONG n = 0;
  const VP_STATUS st = rig.port.device_io_control(a, code, const_cast<void*>(in), inLength, out, outLength, &n);
  if (returned) *returned = n;
  return st;
}

}  // namespace mp_test

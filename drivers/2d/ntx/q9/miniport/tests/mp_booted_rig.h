// A rig booted with the miniport started on every adapter, as the video port starts it. Start-up is the
// expensive part, so a test suite shares one.
#pragma once

#include "hw/config.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "mp_core.h"
#include "nt/videoport/video_port.h"

namespace mp_test {

struct BootedRig {
  explicit BootedRig(const sim::hw::RigDesc& desc = sim::hw::DefaultRig())
      : machine(desc), view(machine.pc()), port(view) {
    view.connect(port);
    entry = port.start_driver(DriverEntry, "Vandrelk");
    port.start_all();
  }
  ~BootedRig() { view.disconnect(); }
  BootedRig(const BootedRig&) = delete;
  BootedRig& operator=(const BootedRig&) = delete;

  sim::machine::Machine machine;
  sim::machine::HwMachineView view;
  sim::nt::vp::VideoPort port;
  NTSTATUS entry = 0;
};

}  // namespace mp_test

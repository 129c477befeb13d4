// The video port's view of the simulated PC's hardware: the chips' PCI functions with their BARs, the
// bus's configuration spaces, the video ROMs, the video BIOS of the VGA owner, the AGP aperture, and the
// chips' interrupt lines delivered to the port. It joins the port to the hardware, so it lives with the
// machine: the kernel stand-in and its port know nothing of sim/hw.
#pragma once

#include "hw/pc.h"
#include "nt/videoport/machine_view.h"

namespace sim::nt::vp {
class VideoPort;
}

namespace sim::machine {

class HwMachineView : public nt::vp::VideoMachine {
 public:
  explicit HwMachineView(hw::Pc& pc) : pc_(pc) {}
  ~HwMachineView() override;

  // Routes each chip's interrupt line to the port (until disconnected or destroyed).
  void connect(nt::vp::VideoPort& port);
  void disconnect();

  std::vector<nt::vp::PciFunction> display_functions() override;
  ULONG read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override;
  ULONG write_config(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) override;
  std::vector<UCHAR> rom_image(const nt::vp::PciLocation& function) override;
  VP_STATUS int10(const nt::vp::PciLocation& function, VIDEO_X86_BIOS_ARGUMENTS& arguments) override;
  ULONGLONG system_memory_size() override;
  nt::vp::AgpAperture agp_aperture() override;
  void set_device_power(const nt::vp::PciLocation& function, ULONG d_state, bool memory_lost) override;
  // The rig board's "RotationSupportLevel" and "GSettingControl", on its first function.
  std::vector<std::pair<std::u16string, ULONG>> installed_values(const nt::vp::PciLocation& function) override;
  std::vector<InstalledBinary> installed_binary_values(const nt::vp::PciLocation& function) override;

 private:
  hw::Chip* chip_at(const nt::vp::PciLocation& l);
  hw::Pc& pc_;
};

}  // namespace sim::machine

// The video port's view of the simulated PC's hardware: the chips' PCI functions with their BARs, the
// bus's configuration spaces, the video ROMs, the video BIOS of the VGA owner, the AGP aperture, and the
// chips' interrupt lines delivered to the port.
#pragma once

#include "hw/pc.h"
#include "nt/videoport/machine_view.h"

namespace sim::nt::vp {

class VideoPort;

class HwMachineView : public VideoMachine {
 public:
  explicit HwMachineView(hw::Pc& pc) : pc_(pc) {}
  ~HwMachineView() override;

  // Routes each chip's interrupt line to the port (until disconnected or destroyed).
  void connect(VideoPort& port);
  void disconnect();

  std::vector<PciFunction> display_functions() override;
  ULONG read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override;
  ULONG write_config(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) override;
  std::vector<UCHAR> rom_image(const PciLocation& function) override;
  VP_STATUS int10(const PciLocation& function, VIDEO_X86_BIOS_ARGUMENTS& arguments) override;
  ULONGLONG system_memory_size() override;
  AgpAperture agp_aperture() override;

 private:
  hw::Chip* chip_at(const PciLocation& l);
  hw::Pc& pc_;
};

}  // namespace sim::nt::vp

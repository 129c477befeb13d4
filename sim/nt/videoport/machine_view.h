// What the video port needs of the machine: the display functions on the PCI bus with their resources,
// configuration space, the video ROM, the video BIOS and the AGP aperture. The hardware model implements
// it; tests use a small fake.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win/types.h"
#include "win/video.h"

namespace sim::nt::vp {

struct PciLocation {
  ULONG bus = 0;
  ULONG device = 0;
  ULONG function = 0;
  bool operator==(const PciLocation&) const = default;
  ULONG slot() const { return PciSlot(device, function); }
};

// One resource of a function, in the order find-adapter receives them (its BARs, then the ROM).
struct PciResource {
  ULONGLONG base = 0;
  ULONG length = 0;
  bool io = false;
};

struct PciFunction {
  PciLocation location;
  USHORT vendor_id = 0;
  USHORT device_id = 0;
  UCHAR revision_id = 0;
  USHORT subsystem_vendor_id = 0;
  USHORT subsystem_id = 0;
  std::vector<PciResource> resources;
  ULONG interrupt_line = 0;  // 0: none
  bool agp = false;          // behind an AGP bridge: the AGP services apply
};

struct AgpAperture {
  ULONGLONG base = 0;  // 0: no aperture
  ULONGLONG size = 0;
  ULONGLONG table = 0;  // physical address of the host bridge's translation table (4-byte entries); 0: none
};

class VideoMachine {
 public:
  virtual ~VideoMachine() = default;
  // The display-class functions, in bus order.
  virtual std::vector<PciFunction> display_functions() = 0;
  // Configuration space of any bus and slot (slot: device bits 0-4, function bits 5-7); the bytes moved.
  virtual ULONG read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) = 0;
  virtual ULONG write_config(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) = 0;
  // The function's video ROM as the CPU would read it now (empty: none).
  virtual std::vector<UCHAR> rom_image(const PciLocation& function) = 0;
  // A real-mode video BIOS call on the function's board; NO_ERROR when the BIOS ran it.
  virtual VP_STATUS int10(const PciLocation& function, VIDEO_X86_BIOS_ARGUMENTS& arguments) = 0;
  virtual ULONGLONG system_memory_size() = 0;
  virtual AgpAperture agp_aperture() { return {}; }
  // The function's board goes to a device power state (0 full power .. 3 off) through its power
  // capability; `memory_lost` when the state taken removes the power of its memory as well.
  virtual void set_device_power(const PciLocation& function, ULONG d_state, bool memory_lost) {
    (void)function, (void)d_state, (void)memory_lost;
  }
  // DWORD values the function's installation wrote under its device key. The port writes them when it
  // creates the function's adapter, once the key's number is known (a secondary display a miniport
  // creates takes a number in between, so the numbers of later functions are known only then).
  virtual std::vector<std::pair<std::u16string, ULONG>> installed_values(const PciLocation& function) {
    (void)function;
    return {};
  }
  // Binary values the function's installation keeps under its device key, written by the port with the
  // DWORD ones at every start, so an installation changed since the last boot holds (values it does not
  // set are left as they are).
  struct InstalledBinary {
    std::u16string name;
    std::vector<UCHAR> data;
  };
  virtual std::vector<InstalledBinary> installed_binary_values(const PciLocation& function) {
    (void)function;
    return {};
  }
};

}  // namespace sim::nt::vp

// A small machine for tests of the video port and of miniport code: display functions with their
// resources and configuration spaces, a ROM per function, a scripted video BIOS and an AGP aperture.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "nt/videoport/machine_view.h"

namespace sim::nt::vp::testing {

class FakeMachine : public VideoMachine {
 public:
  std::vector<PciFunction> functions;
  std::map<std::pair<ULONG, ULONG>, std::array<UCHAR, 256>> config;  // (bus, slot) -> space
  std::map<std::pair<ULONG, ULONG>, ULONG> short_reads;             // (bus, slot) -> bytes a read stops after
  std::map<std::pair<ULONG, ULONG>, std::vector<UCHAR>> roms;        // (bus, slot) -> image
  std::function<VP_STATUS(const PciLocation&, VIDEO_X86_BIOS_ARGUMENTS&)> bios;
  ULONGLONG memory = 256ull << 20;
  AgpAperture aperture{0xE0000000, 64ull << 20};
  unsigned int10_calls = 0;
  // (bus, slot) -> the values an installation wrote under the function's device key
  std::map<std::pair<ULONG, ULONG>, std::vector<std::pair<std::u16string, ULONG>>> installed;

  // A display function with a frame buffer, an I/O range, a register aperture and a ROM; its
  // configuration space carries the ids, class 3 and the command register given.
  PciFunction& add_function(ULONG bus, ULONG device, ULONG function, USHORT vendor, USHORT device_id,
                            USHORT command = 0x3, UCHAR subclass = 0) {
    PciFunction f;
    f.location = {bus, device, function};
    f.vendor_id = vendor;
    f.device_id = device_id;
    const ULONGLONG base = 0xD0000000ull + (functions.size() << 26);
    f.resources = {{base, 0x4000000, false},
                   {0xC000u + 0x100u * static_cast<ULONG>(functions.size()), 0x100, true},
                   {base - 0x100000 + 0x10000, 0x10000, false},
                   {base - 0x100000 + 0x40000, 0x20000, false}};
    f.interrupt_line = 10;
    f.agp = true;
    auto& space = config[{bus, f.location.slot()}];
    space.fill(0);
    std::memcpy(&space[0], &vendor, 2);
    std::memcpy(&space[2], &device_id, 2);
    std::memcpy(&space[4], &command, 2);
    space[0x0A] = subclass;
    space[0x0B] = 3;
    functions.push_back(f);
    return functions.back();
  }

  std::vector<PciFunction> display_functions() override { return functions; }
  std::vector<std::pair<std::u16string, ULONG>> installed_values(const PciLocation& l) override {
    auto it = installed.find({l.bus, l.slot()});
    return it == installed.end() ? std::vector<std::pair<std::u16string, ULONG>>{} : it->second;
  }

  ULONG read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override {
    auto it = config.find({bus, slot});
    if (it == config.end() || offset >= 256) return 0;
    ULONG n = std::min<ULONG>(length, 256 - offset);
    if (auto s = short_reads.find({bus, slot}); s != short_reads.end()) n = std::min(n, s->second);
    std::memcpy(buffer, it->second.data() + offset, n);
    return n;
  }

  ULONG write_config(ULONG bus, ULONG slot, const void* buffer, ULONG offset, ULONG length) override {
    auto it = config.find({bus, slot});
    if (it == config.end() || offset >= 256) return 0;
    const ULONG n = std::min<ULONG>(length, 256 - offset);
    std::memcpy(it->second.data() + offset, buffer, n);
    return n;
  }

  std::vector<UCHAR> rom_image(const PciLocation& f) override {
    auto it = roms.find({f.bus, f.slot()});
    return it == roms.end() ? std::vector<UCHAR>{} : it->second;
  }

  VP_STATUS int10(const PciLocation& f, VIDEO_X86_BIOS_ARGUMENTS& args) override {
    ++int10_calls;
    return bios ? bios(f, args) : ERROR_INVALID_FUNCTION;
  }

  ULONGLONG system_memory_size() override { return memory; }
  AgpAperture agp_aperture() override { return aperture; }
};

}  // namespace sim::nt::vp::testing

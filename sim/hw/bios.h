// The video BIOS of the adapter that owns VGA: the Int10 functions the drivers call, answered from the
// chip's monitors and registers.
#pragma once

#include <cstdint>
#include <mutex>

namespace sim::hw {

class Chip;
class Vga;

struct BiosRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
};

class VideoBios {
 public:
  VideoBios(Chip& chip, Vga& vga) : chip_(chip), vga_(vga) {}
  // Runs one call; returns false when the function is unknown (AH then holds 1 for the 0xA0xx family).
  // Calls from several threads are served one at a time, as the BIOS is not reentrant.
  bool int10(BiosRegisters& r);
  // Display bits in the BIOS order: LCD 0x1, CRT 0x2, TV 0x4, DFP 0x8, CRT2 0x20, CV 0x40, DFPx 0x80.
  std::uint32_t connected_displays() const;
  std::uint32_t active_displays() const {
    std::lock_guard g(mu_);
    return active_;
  }
  unsigned calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }

 private:
  bool call_locked(BiosRegisters& r);

  mutable std::mutex mu_;
  Chip& chip_;
  Vga& vga_;
  std::uint32_t active_ = 0x2;  // the CRT at power-on
  std::uint32_t tv_standard_ = 1;
  std::uint32_t option_ = 1;
  unsigned calls_ = 0;
};

}  // namespace sim::hw

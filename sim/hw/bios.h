// The video BIOS of the adapter that owns VGA: the Int10 functions the drivers call, answered from the
// chip's monitors and registers.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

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

  // ---- for tests: a BIOS that fails or is busy ----
  // The next `count` calls of function `ax` (with sub-function `bh` in BH; -1: any) fail: AH 1 for the
  // 0xA0xx functions, AX 0x014F for the VESA ones.
  void fail_calls(std::uint16_t ax, int bh, unsigned count);
  // The BIOS keeps (or leaves) the chip's I2C engine: bit 9 of scratch register 10 while it holds it.
  void hold_i2c_engine(bool held);

  // ---- what the drivers told it ----
  std::uint32_t expansion() const {
    std::lock_guard g(mu_);
    return expansion_;
  }
  std::uint32_t aspect() const {
    std::lock_guard g(mu_);
    return aspect_;
  }
  std::uint32_t display_field() const {
    std::lock_guard g(mu_);
    return field_;
  }
  // The CRT's power state the BIOS last set: 0 on, 1 standby, 2 suspend, 4 off (the VESA codes).
  std::uint32_t crt_power() const {
    std::lock_guard g(mu_);
    return crt_power_;
  }
  // The displays (BIOS bits) the driver told the BIOS are switched off (0xA084 with BH 0x05) and not on
  // again since (BH 0x45): the state a notebook's BIOS keeps for its hot keys and lid.
  std::uint32_t displays_off() const {
    std::lock_guard g(mu_);
    return displays_off_;
  }

 private:
  bool call_locked(BiosRegisters& r);
  bool failing(std::uint32_t ax, std::uint32_t bx);
  // Display bits of the 0xA08E / 0xA08F calls: the legacy ROM's order (LCD 0x1, CRT 0x2, ...) or the
  // command-table ROM's (CRT 0x1, LCD 0x2, ..., second CRT 0x10, external DFP 0x80, component video 0x100).
  std::uint32_t bits_of(std::uint32_t connected_legacy) const;
  std::uint32_t crt_bit() const;
  void set_crt_power(std::uint32_t vesa);
  struct Failure {
    std::uint16_t ax;
    int bh;
    unsigned count;
  };

  mutable std::mutex mu_;
  Chip& chip_;
  Vga& vga_;
  std::uint32_t active_ = 0x2;  // the CRT at power-on
  std::uint32_t tv_standard_ = 1;
  std::uint32_t option_ = 1;
  unsigned calls_ = 0;
  std::vector<Failure> failures_;
  std::uint32_t expansion_ = 0, aspect_ = 0, field_ = 0, crt_power_ = 0, displays_off_ = 0;
};

}  // namespace sim::hw

// Identification registers of a chip: the straps the initialization library reads (register 57's
// workstation strap, register 58's strap field and bit 0) and the bus-mode sense of register 105.
// Strap bits read as the board wires them whatever is written; the other bits are plain storage.
#pragma once

#include <cstdint>

#include "hw/presets.h"

namespace sim::hw {

class Chip;

struct AsicStraps {
  std::uint32_t strap_field = 3;  // register 58 bits 4-8
  bool strap_bit0 = true;         // register 58 bit 0
  bool workstation = false;       // register 57 bit 27
  // The bus-mode strap: while the sense is enabled (register 102 bit 8 set, register 104 bit 8 clear),
  // register 105 bit 8 reads 0 when the strap is fitted and 1 when it is not.
  bool bus_mode = false;
};

namespace reg {
constexpr std::uint32_t kStrapSenseEnable = 102, kStrapSenseDisable = 104, kStrapSense = 105;
constexpr std::uint32_t kRegisterTest93 = 93;
}  // namespace reg

// The straps a board with this chip carries by default.
AsicStraps DefaultAsicStraps(const ChipPreset& preset);
// Gives the registers their behaviour (again, to change the straps of a chip in a test).
void InstallAsicRegisters(Chip& chip, const AsicStraps& straps);

}  // namespace sim::hw

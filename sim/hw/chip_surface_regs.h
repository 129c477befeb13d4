// The surface registers: windows that give the CPU's accesses to a frame-buffer range a tiled layout.
// Programming one records the layout of its range in the chip's memory layout (hw/memory_layout.h).
#pragma once

#include <cstdint>
#include <optional>

namespace sim::hw {

class Chip;

// The layout code and pitch in bytes of a surface register's third word on a chip family; none for a
// linear register or a layout the model does not record (hw/registers.h).
struct SurfaceRegisterLayout {
  std::uint8_t code;
  std::uint32_t pitch;
};
std::optional<SurfaceRegisterLayout> DecodeSurfaceRegister(std::uint32_t family, std::uint32_t word);

void InstallSurfaceRegisters(Chip& chip);

}  // namespace sim::hw

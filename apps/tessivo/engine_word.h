// The 2D engine's surface word as a process outside the driver builds it.
#pragma once

#include <cstdint>

namespace tessivo {

// Pitch-offset word of a surface at card address `card` with `pitch` bytes a row, laid out in `tiling`
// (0 linear, 1 macro tiles, 2 micro tiles, 3 both): pitch in 64-byte units from bit 22, the layout in
// bits 30-31, the card address in 1 KiB units.
constexpr std::uint32_t EnginePitchOffset(std::uint64_t pitch, std::uint64_t card, std::uint8_t tiling) {
  return std::uint32_t(tiling & 3) << 30 | std::uint32_t((pitch >> 6) & 0xFF) << 22 |
         std::uint32_t((card >> 10) & 0x3FFFFF);
}

}  // namespace tessivo

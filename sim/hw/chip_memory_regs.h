// The memory side of a chip as its sizing sees it: the power-on memory configuration (register 80 with
// the channel layout and the size straps of each channel) and the frame-buffer window of index register
// 0, which reaches only one channel's half of the memory while register 80 selects a single channel on a
// two-channel board.
#pragma once

#include <cstdint>

#include "hw/presets.h"

namespace sim::hw {

class Chip;

// Memory channels a board with this chip carries.
unsigned MemoryChannels(const ChipPreset& preset);
// The size strap the board wires for a channel of `mb` megabytes (never 0, so that a size list of the
// ROM holds no zero byte before its end).
std::uint8_t MemoryStrapCode(std::uint32_t mb);
// Register 80 at power-on: bits 0-1 the channel layout, byte 1 and byte 3 the straps of channels A and B.
std::uint32_t MemoryConfigAtPowerOn(const ChipPreset& preset, std::uint64_t memory_bytes);

// Sets register 80 to its power-on value and gives index register 0 its channel window.
void InstallMemoryRegisters(Chip& chip);

}  // namespace sim::hw

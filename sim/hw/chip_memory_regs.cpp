/*
 * Builds the power-on memory configuration from the channel count and memory size, and narrows
 * frame-buffer indexes while a two-channel board has one channel selected. The layout is looked up
 * at each index write, so changing it leaves an index already stored as it was.
 */
#include "hw/chip_memory_regs.h"

#include <bit>

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {

unsigned MemoryChannels(const ChipPreset& preset) {
  if (preset.memory_channels) return preset.memory_channels;
  return preset.controllers > 1 ? 2 : 1;
}

std::uint8_t MemoryStrapCode(std::uint32_t mb) {
  // 128 has a bit width of 8 and gives 0x48; 64 to 127 all give 0x47. Bit 6 keeps the code nonzero
  // even for 0.
  return std::uint8_t(0x40 | (std::bit_width(mb) & 0x1F));
}

std::uint32_t MemoryConfigAtPowerOn(const ChipPreset& preset, std::uint64_t memory_bytes) {
  const unsigned channels = MemoryChannels(preset);
  const std::uint32_t per_channel = std::uint32_t(memory_bytes >> 20) / channels;
  const std::uint32_t code = MemoryStrapCode(per_channel);
  // Two channels sharing 256 MB get 128 each, which makes 0x48004801.
  return channels == 2 ? (0x1u | code << 8 | code << 24) : (code << 8);
}

void InstallMemoryRegisters(Chip& chip) {
  chip.poke(reg::kMemCntl, MemoryConfigAtPowerOn(chip.preset(), chip.memory_size()));
  // A frame-buffer index while one channel of two is selected (register 80 bits 0-1 = 0 or 2) decodes only
  // that channel's half of the memory.
  const bool two = MemoryChannels(chip.preset()) == 2;
  chip.on_register(reg::kIndex, {nullptr, [&chip, two](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                   std::uint32_t value = (chip.peek(i) & ~m) | (v & m);
                                   const std::uint32_t layout = chip.peek(reg::kMemCntl) & 3;
                                   if (two && (value & reg::kIndexFrameBuffer) && (layout == 0 || layout == 2)) {
                                     const std::uint32_t half = std::uint32_t(chip.memory_size() / 2);
                                     // The flag is taken off before the modulo and put back after.
                                     // With 128 MB, half is 0x4000000, so offset 0x4000010 is
                                     // stored as 0x10.
                                     value = reg::kIndexFrameBuffer | ((value & ~reg::kIndexFrameBuffer) % half);
                                   }
                                   chip.poke(i, value);
                                 }});
}

}  // namespace sim::hw

// Chip presets: the chips this simulator offers, with their identity on the bus and the facts the
// hardware model and the driver's own capability table must agree on.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "hw/config.h"

namespace sim::hw {

// The chip maker's PCI vendor id: our own value, used by no real maker that we know of.
constexpr std::uint16_t kVendorId = 0x7E55;

// How register 62 encodes the installed memory (the driver decodes it the same way from the capability words).
enum class MemSizeCode : std::uint8_t {
  Units4MbAt20,  // ((bits 20-28) + 1) x 4 MB
  Units4MbAt24,  // ((bits 24-28) + 1) x 4 MB
  Mask1FF,       // register AND 0x1FF00000 is the size in bytes
  Mask1F,        // register AND 0x1F000000 is the size in bytes
};

struct ChipPreset {
  std::string_view name;
  std::string_view description;
  std::uint16_t device_id;         // function 0
  std::uint16_t device_id_second;  // function 1 (when the chip has two functions)
  std::uint8_t revision;           // PCI revision id
  std::uint8_t asic_revision;      // register 56 bits 16-19
  std::uint32_t family;            // the chip family code the driver's table gives this id
  unsigned controllers;            // 1 or 2 display controllers
  unsigned functions;              // 1 or 2 PCI functions
  RomKind rom;
  BusKind bus;
  std::uint8_t agp_rates;          // AGP status bits 0-2 (AGP 3.0 mode: x4/x8 as bits 0/1)
  bool agp3;                       // AGP 3.0 signalling
  std::uint32_t default_memory_mb;
  std::uint32_t max_memory_mb;
  std::uint32_t fb_aperture_mb;    // size of the frame-buffer BAR (memory beyond the installed size aliases)
  MemSizeCode mem_size_code;
  std::uint32_t mc_index_mask;     // index mask of the memory-controller pair 126/127
  std::uint32_t reference_clock;   // 10 kHz units
  std::uint32_t engine_clock;      // 10 kHz units (the timer counts 256 engine cycles per tick)
  std::uint32_t memory_clock;      // 10 kHz units
  std::uint32_t outputs;           // display type bits of the outputs the board has
  // The capability row the driver's chip table holds for this device id (eight words).
  std::array<std::uint32_t, 8> caps;
  // Memory channels the board carries (0: two on a two-controller chip, else one).
  unsigned memory_channels = 0;
  // GPIO register of the CRT connector's DDC wires. The older single-controller family reads no connector
  // entries: its driver finds the CRT's monitor by trying the connector's lines in turn (line 2, then 3)
  // and keeps line 2 for the flat panel, so its boards wire the CRT's DDC to line 3 (register 24). The
  // other chips name line 1 (register 26) in their ROM's connector entries.
  std::uint32_t crt_ddc_register = 26;
  // GPIO register of the external flat-panel port's DDC wires: line 4 (register 27) of a legacy ROM's
  // connector entries; a command-table ROM names it in its line records.
  std::uint32_t dfpx_ddc_register = 27;
};

// Register 62 as the chip reports `bytes` of installed memory (a command-table ROM's post writes the same).
std::uint32_t MemSizeRegister(const ChipPreset& preset, std::uint64_t bytes);

std::span<const ChipPreset> ChipPresets();
const ChipPreset* FindPreset(std::string_view name);
const ChipPreset* FindPresetByDeviceId(std::uint16_t device_id);

// Capability bits the hardware model itself follows.
namespace cap {
constexpr std::uint32_t k0TwoHeads = 0x4, k0NoAgp = 0x100;  // word 0 bit 8: no AGP (a PCI Express part)
constexpr std::uint32_t k1DualFunction = 0x400;
constexpr std::uint32_t k1PerPixelAlpha = 0x1000;  // the second engine generation blends per pixel
constexpr std::uint32_t k3RomInFrameBuffer = 0x10, k3Bit31 = 0x80000000;
constexpr std::uint32_t k2MemSizeUnits = 0x80000 /* bit 19 */, k2MemSizeMask1FF = 0x200000 /* bit 21 */;
// Word 2 bit 14: each memory channel wires its own size strap (register 80 bytes 1 and 3).
constexpr std::uint32_t k2WideChannels = 0x4000;
// Word 2 bit 28: a notebook chip, whose display BIOS keeps its own on/off state of the displays.
constexpr std::uint32_t k2NotebookBios = 0x10000000;
// Word 4 bit 23: with word 2 bit 19, register 62 counts 4 MB units from bit 24; the driver's memory-size
// commit keeps the register's size in 16 MB steps (mask 0x1F000000) on any part that has it.
constexpr std::uint32_t k4CommandTableRom = 0x10, k4MemSizeAt24 = 0x800000 /* bit 23 */;
// Word 4 bit 17: register 62 counts 4 MB units from bit 20 for the library's direct sizing too (without it,
// or bit 28 or word 5 bit 13, the library reads the count from bit 24, while the miniport reads it from bit 20
// unless bit 23 is set).
constexpr std::uint32_t k4MemSizeAt20 = 0x20000;
// The 3D engine generation the display driver builds its packets for (bit 23, shared with k4MemSizeAt24, is
// the first).
constexpr std::uint32_t k4EngineGen2 = 0x1000000;
}  // namespace cap

}  // namespace sim::hw

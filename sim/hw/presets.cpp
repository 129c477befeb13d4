/*
 * Holds the fixed table of chips the simulator offers and answers three requests on it: list the
 * presets, find one by name or PCI device id, and encode a memory size for register 62. The table
 * is constant, so the lookups share no changing state and need no order of calls; they return
 * pointers into it, or null when nothing matches. A preset found this way is what MemSizeRegister
 * and the ROM builders in rom.cpp take as their chip.
 */
#include "hw/presets.h"

namespace sim::hw {

namespace {

// These bits fill the outputs field and must keep the same values as the kRom constants in
// rom.cpp, which test that field to choose connector entries, device records and data tables. kCrt
// | kTv | kDfp gives 0xD, for example.
constexpr std::uint32_t kCrt = 0x1, kLcd = 0x2, kTv = 0x4, kDfp = 0x8, kCrt2 = 0x10, kDfpx = 0x20, kCv = 0x40;

// Initializers must follow the declaration order of ChipPreset. A field left out takes its default
// there: memory_channels 0, crt_ddc_register 26, dfpx_ddc_register 27. Keep names and device ids
// unique, since the lookups stop at the first match, and keep mem_size_code in step with the size
// bits in caps, as the driver decodes register 62 from those. Clocks are in 10 kHz units, so 2700
// is 27 MHz. No entry's max_memory_mb exceeds its fb_aperture_mb.
constexpr ChipPreset kPresets[] = {
    {
        .name = "zel-s1",
        .description = "single controller, two memory channels, legacy ROM, PCI",
        .device_id = 0x5A11,
        .device_id_second = 0,
        .revision = 0x01,
        .asic_revision = 1,
        .family = 5,
        .controllers = 1,
        .functions = 1,
        .rom = RomKind::Legacy,
        .bus = BusKind::Pci,
        .agp_rates = 0,
        .agp3 = false,
        .default_memory_mb = 32,
        .max_memory_mb = 64,
        .fb_aperture_mb = 64,
        .mem_size_code = MemSizeCode::Mask1F,
        .mc_index_mask = 15,
        .reference_clock = 2700,
        .engine_clock = 16600,
        .memory_clock = 16600,
        .outputs = kCrt | kTv | kDfp,
        .caps = {0x00000100, 0, cap::k2WideChannels, 0, 0, 0, 0, 0},
        .memory_channels = 2,
        .crt_ddc_register = 24,
    },
    {
        .name = "zel-d2",
        .description = "two controllers, two functions, legacy ROM, AGP 4x",
        .device_id = 0x5A21,
        .device_id_second = 0x5A29,
        .revision = 0x02,
        .asic_revision = 2,
        .family = 42,
        .controllers = 2,
        .functions = 2,
        .rom = RomKind::Legacy,
        .bus = BusKind::Agp,
        .agp_rates = 0x7,
        .agp3 = false,
        .default_memory_mb = 64,
        .max_memory_mb = 128,
        .fb_aperture_mb = 128,
        .mem_size_code = MemSizeCode::Mask1FF,
        .mc_index_mask = 31,
        .reference_clock = 2700,
        .engine_clock = 20000,
        .memory_clock = 20000,
        .outputs = kCrt | kCrt2 | kTv | kDfp | kCv,
        // The second engine generation (word 4 bit 24) with per-pixel alpha (word 1 bit 12). Each of its two
        // memory channels wires its own size strap (word 2 bit 14), as the single-controller chip's do.
        .caps = {0x00000076, 0x00000C00 | cap::k1PerPixelAlpha, cap::k2MemSizeMask1FF | cap::k2WideChannels, 0,
                 cap::k4EngineGen2, 0, 0, 0},
    },
    {
        .name = "zel-v2",
        .description = "two controllers, two functions, command-table ROM, AGP 8x",
        .device_id = 0x5B41,
        .device_id_second = 0x5B49,
        .revision = 0x00,
        .asic_revision = 3,
        .family = 46,
        .controllers = 2,
        .functions = 2,
        .rom = RomKind::CommandTable,
        .bus = BusKind::Agp,
        .agp_rates = 0x3,  // AGP 3.0: x4 and x8
        .agp3 = true,
        .default_memory_mb = 128,
        .max_memory_mb = 256,
        .fb_aperture_mb = 256,
        .mem_size_code = MemSizeCode::Units4MbAt20,
        .mc_index_mask = 63,
        .reference_clock = 2700,
        .engine_clock = 32500,
        .memory_clock = 31000,
        .outputs = kCrt | kCrt2 | kTv | kDfp | kDfpx | kCv,
        .caps = {0x000000C6, 0x00000C00, cap::k2MemSizeUnits, 0, cap::k4CommandTableRom | cap::k4MemSizeAt20, 0, 0, 0},
        .dfpx_ddc_register = 24,  // where its ROM's line record for the external port's connector points
    },
    {
        .name = "zel-v5",
        .description = "two controllers, two functions, command-table ROM, AGP 8x, a transmitter on its external "
                       "flat-panel port",
        .device_id = 0x5E41,
        .device_id_second = 0x5E49,
        .revision = 0x00,
        .asic_revision = 1,
        .family = 56,
        .controllers = 2,
        .functions = 2,
        .rom = RomKind::CommandTable,
        .bus = BusKind::Agp,
        .agp_rates = 0x3,  // AGP 3.0: x4 and x8
        .agp3 = true,
        .default_memory_mb = 128,
        .max_memory_mb = 256,
        .fb_aperture_mb = 256,
        .mem_size_code = MemSizeCode::Units4MbAt20,
        .mc_index_mask = 63,
        .reference_clock = 2700,
        .engine_clock = 32500,
        .memory_clock = 31000,
        .outputs = kCrt | kCrt2 | kTv | kDfp | kDfpx | kCv,
        .caps = {0x000000C6, 0x00000C00, cap::k2MemSizeUnits, 0, cap::k4CommandTableRom | cap::k4MemSizeAt20, 0, 0, 0},
        .dfpx_ddc_register = 24,
    },
    {
        .name = "zel-v6",
        .description = "two controllers, two functions, command-table ROM that also sets the modes, AGP 8x",
        .device_id = 0x5D61,
        .device_id_second = 0x5D69,
        .revision = 0x00,
        .asic_revision = 1,
        .family = 60,
        .controllers = 2,
        .functions = 2,
        .rom = RomKind::CommandTable,
        .bus = BusKind::Agp,
        .agp_rates = 0x3,  // AGP 3.0: x4 and x8
        .agp3 = true,
        .default_memory_mb = 128,
        .max_memory_mb = 256,
        .fb_aperture_mb = 256,
        .mem_size_code = MemSizeCode::Units4MbAt20,
        .mc_index_mask = 0,  // no memory-controller file on this family
        .reference_clock = 2700,
        .engine_clock = 40000,
        .memory_clock = 40000,
        .outputs = kCrt | kCrt2 | kTv | kDfp | kCv,
        .caps = {0x000000C6, 0x00000C00, cap::k2MemSizeUnits, 0, cap::k4CommandTableRom | cap::k4MemSizeAt20, 0, 0, 0},
    },
    {
        .name = "zel-p2",
        .description = "two controllers on one function, command-table ROM in the frame buffer, PCI Express",
        .device_id = 0x5C61,
        .device_id_second = 0,
        .revision = 0x00,
        .asic_revision = 1,
        .family = 55,
        .controllers = 2,
        .functions = 1,
        .rom = RomKind::CommandTable,
        .bus = BusKind::Pcie,
        .agp_rates = 0,
        .agp3 = false,
        .default_memory_mb = 128,
        .max_memory_mb = 128,
        .fb_aperture_mb = 256,
        // Register 62 holds the size in bytes, from power-on as after the ROM's post: the driver's memory-channel
        // set-up reads it so, and the miniport reads it by word 3 bit 31 (no word 2 bit 19 units here).
        .mem_size_code = MemSizeCode::Mask1F,
        .mc_index_mask = 63,
        .reference_clock = 2700,
        .engine_clock = 40000,
        .memory_clock = 35000,
        .outputs = kCrt | kLcd | kDfp | kCrt2,
        .caps = {0x00000104, 0, cap::k2NotebookBios, cap::k3RomInFrameBuffer | cap::k3Bit31,
                 cap::k4CommandTableRom | cap::k4MemSizeAt24, 0, 0, 0},
    },
};

}  // namespace

// The span views the static table itself, so it stays valid for the whole run and takes its length
// from the array; a new entry needs no change here.
std::span<const ChipPreset> ChipPresets() { return kPresets; }

// Expects at least 4 MB for the unit encodings: below that units is 0, units - 1 wraps, and the
// masked count comes out as all ones.
std::uint32_t MemSizeRegister(const ChipPreset& preset, std::uint64_t bytes) {
  const std::uint64_t units = bytes >> 22;  // 4 MB units
  switch (preset.mem_size_code) {
    // The field stores the count less one, so nine bits reach 512 units, or 2 GB. 128 MB is 32
    // units, stored as 31: 0x01F00000.
    case MemSizeCode::Units4MbAt20: return std::uint32_t(((units - 1) & 0x1FF) << 20);
    // Five bits hold at most 32 units, so 128 MB gives 0x1F000000 and anything larger loses its
    // upper count bits.
    case MemSizeCode::Units4MbAt24: return std::uint32_t(((units - 1) & 0x1F) << 24);
    // The size stands in the register unshifted, in 1 MB steps up to 511 MB: 64 MB is 0x04000000.
    case MemSizeCode::Mask1FF: return std::uint32_t(bytes & 0x1FF00000u);
    // Same idea in 16 MB steps: 32 MB stays 0x02000000, while a size under 16 MB becomes 0.
    case MemSizeCode::Mask1F: return std::uint32_t(bytes & 0x1F000000u);
  }
  // Reached only by a value outside the enumerators, as the switch handles all four and has no
  // default.
  return 0;
}

// The match is exact and case-sensitive. The pointer refers to static storage, so callers must not
// free it.
const ChipPreset* FindPreset(std::string_view name) {
  // Iterating by reference matters: the returned address must be that of the table entry, not of a
  // loop copy.
  for (const auto& p : kPresets)
    if (p.name == name) return &p;
  return nullptr;
}

// Either function's id finds the same chip: 0x5A21 and 0x5A29 both give zel-d2.
const ChipPreset* FindPresetByDeviceId(std::uint16_t id) {
  // A second id of 0 means the chip has no second function; testing it first keeps a lookup of id
  // 0 from matching such an entry.
  for (const auto& p : kPresets)
    if (p.device_id == id || (p.device_id_second && p.device_id_second == id)) return &p;
  return nullptr;
}

}  // namespace sim::hw

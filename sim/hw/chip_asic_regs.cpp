/*
 * Lays a board's strap bits over stored register words at read time. The bits are worked out once
 * at installation and captured by value in the read callbacks, so changing an AsicStraps
 * afterwards has no effect until the registers are installed again. Writes to the three registers
 * share one masked store, which merges the written bits into the old word.
 */
#include "hw/chip_asic_regs.h"

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {
constexpr std::uint32_t kWorkstationBit = 1u << 27;
constexpr std::uint32_t kStrapFieldMask = 0x1F0, kStrapBit0 = 0x1, kSenseBit = 0x100;
}  // namespace

AsicStraps DefaultAsicStraps(const ChipPreset& preset) {
  AsicStraps s;
  // Boards without AGP or PCI Express are strapped for PCI mode, AGP 3.0 boards for their 8x mode.
  s.bus_mode = preset.bus == BusKind::Pci || preset.agp3;
  return s;
}

void InstallAsicRegisters(Chip& chip, const AsicStraps& straps) {
  // Behaviours run with the chip's lock held; peek and poke take it again (it is recursive).
  auto store = [&chip](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
    chip.poke(i, (chip.peek(i) & ~m) | (v & m));
  };
  const std::uint32_t r57 = straps.workstation ? kWorkstationBit : 0;
  chip.on_register(reg::kStrap57, {[&chip, r57](std::uint32_t i) { return (chip.peek(i) & ~kWorkstationBit) | r57; },
                                   store});
  // A strap_field of 12 with strap_bit0 clear gives 0xC0. The mask cuts the field to five bits, so
  // 0x23 would wire as 3.
  const std::uint32_t r58 = ((straps.strap_field << 4) & kStrapFieldMask) | (straps.strap_bit0 ? kStrapBit0 : 0);
  chip.on_register(reg::kStrap58, {[&chip, r58](std::uint32_t i) {
                                     return (chip.peek(i) & ~(kStrapFieldMask | kStrapBit0)) | r58;
                                   },
                                   store});
  const bool fitted = straps.bus_mode;
  chip.on_register(reg::kStrapSense, {[&chip, fitted](std::uint32_t i) {
                                        // Both enable registers are looked up at each read, so
                                        // software may write them in any order. With sensing off,
                                        // the stored bit 8 shows through.
                                        const bool sensing = (chip.peek(reg::kStrapSenseEnable) & kSenseBit) &&
                                                             !(chip.peek(reg::kStrapSenseDisable) & kSenseBit);
                                        std::uint32_t v = chip.peek(i);
                                        if (sensing) v = fitted ? (v & ~kSenseBit) : (v | kSenseBit);
                                        return v;
                                      },
                                      store});
}

}  // namespace sim::hw

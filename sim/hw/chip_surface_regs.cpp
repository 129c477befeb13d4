#include "hw/chip_surface_regs.h"

#include "hw/chip.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {
// The surface registers' generation of a chip family (-1: a family without these registers).
int Generation(std::uint32_t f) {
  if ((f >= 5 && f <= 7) || (f >= 22 && f <= 24) || f == 42 || f == 43) return 0;
  if (f == 8 || f == 25 || (f >= 47 && f <= 49) || f == 51) return 1;
  if (f == 26 || f == 27 || (f >= 44 && f <= 46) || (f >= 52 && f <= 59)) return 2;
  return -1;
}
}  // namespace

std::optional<SurfaceRegisterLayout> DecodeSurfaceRegister(std::uint32_t family, std::uint32_t word) {
  const int g = Generation(family);
  const std::uint32_t bits = (word >> 16) & 7, field = word & 0xFFFF;
  switch (g) {
    case 0:
      // A register with a pitch gives its range macro tiles with no layout bits, both tilings with 1; 2 and
      // 3 are depth layouts. Without a pitch the register is off.
      if (!field || bits > 1) return std::nullopt;
      return SurfaceRegisterLayout{std::uint8_t(bits ? 3 : 1), field * 16u};
    case 1:
    case 2:
      if (bits < 1 || bits > 3) return std::nullopt;
      return SurfaceRegisterLayout{std::uint8_t(bits), field * (g == 1 ? 16u : 8u)};
    default: return std::nullopt;
  }
}

void InstallSurfaceRegisters(Chip& chip) {
  using namespace reg;
  for (std::uint32_t i = 0; i < kSurfaceRegisters; ++i) {
    const std::uint32_t first = kSurfaceRegister0 + kSurfaceRegisterStride * i;
    chip.on_register(first + 2, {nullptr, [&chip, first](std::uint32_t index, std::uint32_t v, std::uint32_t m) {
                                   const std::uint32_t word = (chip.peek(index) & ~m) | (v & m);
                                   chip.poke(index, word);
                                   const auto l = DecodeSurfaceRegister(chip.preset().family, word);
                                   const std::uint64_t from = chip.peek(first), last = chip.peek(first + 1);
                                   if (l && last >= from) chip.record_layout(from, last + 1, {l->code, from, l->pitch});
                                 }});
  }
}

}  // namespace sim::hw

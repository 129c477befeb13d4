#include "hw/tv_i2c_encoder.h"

namespace sim::hw {

namespace {
constexpr std::uint8_t kLumaOpen = 0x2, kChromaOpen = 0x4, kCompositeOpen = 0x8;
constexpr std::uint8_t kFirstLayout = 0x1;
}  // namespace

std::uint8_t I2cTvEncoder::sense() const {
  if (reg(kProbe) == kProbeValue) return kFirstLayout;
  const std::uint8_t open = kLumaOpen | kChromaOpen | kCompositeOpen;
  if (!powered()) return open;
  switch (load_ ? load_() : Load::None) {
    case Load::Composite: return kLumaOpen | kChromaOpen;
    case Load::Svideo: return kCompositeOpen;
    case Load::None: break;
  }
  return open;
}

std::uint8_t I2cTvEncoder::read() {
  // The pointer names the register read; reading register 15 gives the sense, not what was stored.
  const std::uint8_t named = pointer();
  const std::uint8_t stored = I2cRegisterDevice::read();
  return named == kSense ? sense() : stored;
}

}  // namespace sim::hw

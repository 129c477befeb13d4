// The graphics engine's soft reset as the chip answers it: register 60 holds the reset bits a driver
// pulses (value, read back, 0); a pulse with bit 0 (the engine reset) stops the command processor and
// brings a hung engine back to idle unless the engine is stuck, which no reset cures. Register 7 bit 29
// (engine disabled) is plain storage the driver sets itself. The model keeps the pulses it saw, for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sim::hw {

class Chip;

namespace reg {
constexpr std::uint32_t kEngineSoftReset = 60, kEngineDisabled = 7;
constexpr std::uint32_t kEngineDisabledBit = 1u << 29, kEngineResetBit = 0x1;
}  // namespace reg

struct EngineResetModel {
  bool stuck = false;                 // the engine stays hung through every reset
  std::vector<std::uint32_t> pulses;  // nonzero values written to register 60, in order
  unsigned engine_resets = 0;         // pulses with the engine reset bit
};

// Gives register 60 its behaviour; the returned model is the chip's from then on (install again in a
// test to get at it).
std::shared_ptr<EngineResetModel> InstallEngineReset(Chip& chip);

}  // namespace sim::hw

/*
 * Gives the soft reset register a write callback that stores the value, logs it and resets the
 * command processor when the engine bit is set. The callback and the caller share one model, so a
 * test can set stuck after installation and the next pulse sees it.
 */
#include "hw/chip_engine_regs.h"

#include "hw/chip.h"
#include "hw/engine/cp.h"

namespace sim::hw {

std::shared_ptr<EngineResetModel> InstallEngineReset(Chip& chip) {
  auto model = std::make_shared<EngineResetModel>();
  // Behaviours run with the chip's lock held; the chip's calls take it again (it is recursive).
  chip.on_register(reg::kEngineSoftReset, {nullptr, [&chip, model](std::uint32_t i, std::uint32_t v, std::uint32_t m) {
                                             const std::uint32_t value = (chip.peek(i) & ~m) | (v & m);
                                             chip.poke(i, value);
                                             // The 0 that ends a pulse is stored but not logged.
                                             // The merged word is tested, so a partial write
                                             // leaving other bits set still counts.
                                             if (!value) return;
                                             model->pulses.push_back(value);
                                             if (value & reg::kEngineResetBit) {
                                               model->engine_resets++;
                                               chip.cp().soft_reset(model->stuck);
                                               if (!model->stuck) chip.set_engine_busy_for(0);
                                             }
                                           }});
  return model;
}

}  // namespace sim::hw

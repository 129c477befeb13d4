// The TV encoder's indirect files as the chip carries them:
//   528-530    the coefficient table behind the encoder's registers 96 (read data), 97 (write data) and
//              98 (control): 98 = index (bits 0-8) with the write strobe 0x4000 stores 97 and sets the done
//              bit 0x8000; with the read strobe 0x1000 it latches the entry into 96 and sets bit 0x2000.
//              512 entries of 28 bits.
//   On families 5 and 8 the external encoder is a device on the VIP bus (hw/vip_bus.h) at its device
//   number: encoder register id N is VIP address 4 x N.
// The external encoder senses a television's load in its register 160 (bit 0x20 with the strobe 0x10 set
// and the DAC powered, on the connector register 144 selects: 0x900C composite, 0x0099 S-video).
// The external encoder answers our identification in its register 0 and holds 424 coefficients behind its
// registers 96-98, laid out as the on-chip table's (write strobe 0x4000 with done bit 0x8000, read strobe
// 0x1000 with done bit 0x2000). Its register 48 is its own PLL word (PLL 33's layout); register 49 the
// relation that clocks a controller whose pixel clock select (PLL 8, or PLL 45 for controller 1, bits 0-1)
// is 2: crystal x feedback / (reference x post x ratio), the feedback halved again when bit 25 says the
// driver doubled it, the post divider in register 52 bits 2-3 (code + 1), the clock ratio in register 18
// bit 0 (3 when set, else 2).
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>

#include "hw/vip_bus.h"

namespace sim::hw {

class Chip;
struct RegisterBehaviour;

class TvEncoder : public VipDevice {
 public:
  static constexpr std::uint32_t kIdentification = 0x0E20u << 16 | 0x7E55u;
  static constexpr unsigned kOnChipEntries = 512, kExternalEntries = 424;

  TvEncoder(Chip& chip, bool vip, unsigned vip_device = 0);
  void install(std::unordered_map<std::uint32_t, RegisterBehaviour>& b);

  std::uint32_t coefficient(unsigned index) const { return index < table_.size() ? table_[index] : 0; }
  std::uint32_t external_coefficient(unsigned index) const {
    return index < external_table_.size() ? external_table_[index] : 0;
  }
  // The pixel clock the external encoder gives a controller that takes it (0: no relation programmed).
  std::uint64_t controller_clock_hz() const;
  // The external encoder's registers (by encoder register id).
  std::uint32_t vip_register(std::uint32_t id) const;
  unsigned vip_device() const { return vip_device_; }
  bool vip() const { return vip_; }
  // The external encoder's side of the VIP bus.
  bool vip_read(std::uint32_t address, std::uint32_t& value) override;
  bool vip_write(std::uint32_t address, std::uint32_t value, std::uint32_t mask) override;

 private:
  Chip& chip_;
  bool vip_;
  unsigned vip_device_;
  void external_write(std::uint32_t id, std::uint32_t value);
  std::uint32_t external_read(std::uint32_t id) const;
  std::array<std::uint32_t, kOnChipEntries> table_{};
  std::array<std::uint32_t, kExternalEntries> external_table_{};
  std::unordered_map<std::uint32_t, std::uint32_t> vip_regs_;
};

}  // namespace sim::hw

// Legacy VGA: the ports at 0x3B0-0x3DF (indexed sequencer, graphics, CRTC and attribute registers, the
// DAC) and the 128 KB of memory at 0xA0000, owned by the adapter that decodes them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "nt/machine.h"

namespace sim::hw {

class Vga : public nt::PortHandler {
 public:
  static constexpr std::uint16_t kFirstPort = 0x3B0, kPortCount = 0x30;
  static constexpr std::uint64_t kMemoryBase = 0xA0000, kMemorySize = 0x20000;

  Vga();
  std::uint32_t port_read(std::uint16_t port, unsigned size) override;
  void port_write(std::uint16_t port, unsigned size, std::uint32_t value) override;

  std::uint8_t sequencer(unsigned i) const { return seq_[i & 7]; }
  std::uint8_t graphics(unsigned i) const { return gfx_[i & 15]; }
  std::span<std::uint8_t> memory();
  // Takes the device memory at 0xA0000 (it reads zero) as the VGA's memory, with what was written before.
  void attach_memory(std::uint8_t* host);
  bool text_mode() const { return text_; }
  void set_text_mode(bool on) { text_ = on; }

 private:
  std::uint8_t read8(std::uint16_t port);
  void write8(std::uint16_t port, std::uint8_t v);
  std::mutex mu_;
  std::array<std::uint8_t, 8> seq_{};
  std::array<std::uint8_t, 16> gfx_{};
  std::array<std::uint8_t, 32> crtc_{};
  std::array<std::uint8_t, 32> attr_{};
  std::array<std::uint8_t, 768> dac_{};
  std::uint8_t seq_ix_ = 0, gfx_ix_ = 0, crtc_ix_ = 0, attr_ix_ = 0, misc_ = 0x67;
  bool attr_flip_ = false;
  unsigned dac_read_ = 0, dac_write_ = 0;
  bool text_ = true;
  // Memory of its own until the device memory is attached, made on first use (a VGA plugged into a
  // platform never needs it).
  std::vector<std::uint8_t> own_mem_;
  std::uint8_t* mem_ = nullptr;
};

}  // namespace sim::hw

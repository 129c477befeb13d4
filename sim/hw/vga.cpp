/*
 * Keeps the VGA's registers as plain stored bytes behind index and data ports, and hands out its
 * memory. Port accesses of any size are split into bytes for read8 and write8, all under one
 * mutex. The memory is a private buffer until attach_memory replaces it.
 */
#include "hw/vga.h"

#include <cstring>

namespace sim::hw {

Vga::Vga() {
  seq_ = {0x03, 0x00, 0x03, 0x00, 0x02, 0, 0, 0};  // text mode as the BIOS leaves it
  gfx_[5] = 0x10, gfx_[6] = 0x0E, gfx_[8] = 0xFF;
}

// A span taken before attach_memory no longer refers to the VGA's memory afterwards, so ask again.
std::span<std::uint8_t> Vga::memory() {
  std::lock_guard g(mu_);
  if (!mem_) {
    own_mem_.assign(kMemorySize, 0);
    mem_ = own_mem_.data();
  }
  return {mem_, kMemorySize};
}

void Vga::attach_memory(std::uint8_t* host) {
  std::lock_guard g(mu_);
  if (!host) return;
  // Copied before the pointer changes, so earlier contents carry over.
  if (mem_) std::memcpy(host, mem_, kMemorySize);
  mem_ = host;
  own_mem_ = {};
}

std::uint32_t Vga::port_read(std::uint16_t port, unsigned size) {
  std::lock_guard g(mu_);
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= std::uint32_t(read8(std::uint16_t(port + i))) << (8 * i);
  return v;
}

void Vga::port_write(std::uint16_t port, unsigned size, std::uint32_t value) {
  std::lock_guard g(mu_);
  // Low byte first matters: a 16-bit write of 0x0F02 to 0x3C4 selects register 2, then stores 0x0F
  // through 0x3C5.
  for (unsigned i = 0; i < size; ++i) write8(std::uint16_t(port + i), std::uint8_t(value >> (8 * i)));
}

std::uint8_t Vga::read8(std::uint16_t port) {
  switch (port) {
    case 0x3C0: return attr_ix_;
    case 0x3C1: return attr_[attr_ix_ & 31];
    case 0x3C4: return seq_ix_;
    case 0x3C5: return seq_[seq_ix_ & 7];
    case 0x3C9: {
      std::uint8_t v = dac_[dac_read_ % 768];
      dac_read_ = (dac_read_ + 1) % 768;
      return v;
    }
    case 0x3CC: return misc_;
    case 0x3CE: return gfx_ix_;
    case 0x3CF: return gfx_[gfx_ix_ & 15];
    case 0x3B4: case 0x3D4: return crtc_ix_;
    case 0x3B5: case 0x3D5: return crtc_[crtc_ix_ & 31];
    case 0x3BA: case 0x3DA: attr_flip_ = false; return 0;  // input status: reading resets the attribute flip-flop
    default: return 0xFF;
  }
}

void Vga::write8(std::uint16_t port, std::uint8_t v) {
  switch (port) {
    case 0x3C0:
      // One port takes index and data in turn. Reading 0x3BA or 0x3DA makes the next write an
      // index.
      if (!attr_flip_) attr_ix_ = v; else attr_[attr_ix_ & 31] = v;
      attr_flip_ = !attr_flip_;
      break;
    case 0x3C2: misc_ = v; break;
    case 0x3C4: seq_ix_ = v; break;
    case 0x3C5: seq_[seq_ix_ & 7] = v; break;
    // Three bytes per colour: colour 5 starts at 15, and successive data reads step on from there.
    case 0x3C7: dac_read_ = unsigned(v) * 3; break;
    case 0x3C8: dac_write_ = unsigned(v) * 3; break;
    case 0x3C9: dac_[dac_write_ % 768] = v & 0x3F; dac_write_ = (dac_write_ + 1) % 768; break;
    case 0x3CE: gfx_ix_ = v; break;
    case 0x3CF: gfx_[gfx_ix_ & 15] = v; break;
    case 0x3B4: case 0x3D4: crtc_ix_ = v; break;
    case 0x3B5: case 0x3D5: crtc_[crtc_ix_ & 31] = v; break;
    default: break;
  }
}

}  // namespace sim::hw

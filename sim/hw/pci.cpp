/*
 * Keeps each function's 256 configuration bytes beside a per-bit write mask and routes bus-data
 * calls and port accesses to the function they address. A software write ends in config_write,
 * which merges the writable bits, reports moved BARs and then calls after_write; the poke calls
 * that build a model skip all of that. Both access paths share one function map and one recursive
 * lock, and only the port path uses the latched address. The bus holds the lock while a function
 * handles its access, so on_bar_moved and after_write run under it.
 */
#include "hw/pci.h"

#include <cstdio>
#include <cstring>

namespace sim::hw {

using namespace pcicfg;

PciFunction::PciFunction(std::string name) : name_(std::move(name)) {
  // Command register: I/O, memory, bus master, parity, SERR; the latency timer and interrupt line.
  set_writable(pcicfg::kCommand, 2, 0x0147);
  // Two bytes from 0x0C, so the mask also covers the latency timer at 0x0D.
  set_writable(kCacheLine, 2, 0xFFFF);
  set_writable(kIntLine, 1, 0xFF);
}

std::uint16_t PciFunction::peek16(unsigned off) const {
  // Rounds down to an even offset inside the space, so off + 1 is at most 255: 0x1FF reads bytes
  // 0xFE and 0xFF.
  off &= 0xFE;
  return std::uint16_t(cfg_[off] | cfg_[off + 1] << 8);
}

std::uint32_t PciFunction::peek32(unsigned off) const {
  off &= 0xFC;
  return std::uint32_t(cfg_[off]) | std::uint32_t(cfg_[off + 1]) << 8 | std::uint32_t(cfg_[off + 2]) << 16 |
         std::uint32_t(cfg_[off + 3]) << 24;
}

void PciFunction::poke16(unsigned off, std::uint16_t v) {
  off &= 0xFE;
  cfg_[off] = std::uint8_t(v);
  cfg_[off + 1] = std::uint8_t(v >> 8);
}

void PciFunction::poke32(unsigned off, std::uint32_t v) {
  off &= 0xFC;
  for (unsigned i = 0; i < 4; ++i) cfg_[off + i] = std::uint8_t(v >> (8 * i));
}

// Replaces the mask of the bytes it covers instead of adding to it, so the last call for a byte
// wins. Bytes without a call keep mask zero and are read-only to software.
void PciFunction::set_writable(unsigned off, unsigned size, std::uint32_t mask) {
  for (unsigned i = 0; i < size && off + i < 256; ++i) wmask_[off + i] = std::uint8_t(mask >> (8 * i));
}

std::uint32_t PciFunction::config_read(unsigned off, unsigned size) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < size && off + i < 256; ++i) v |= std::uint32_t(cfg_[off + i]) << (8 * i);
  return v;
}

void PciFunction::config_write(unsigned off, unsigned size, std::uint32_t value) {
  if (off >= 256) return;
  unsigned dw = off & 0xFC;
  std::uint32_t old = peek32(dw);
  std::vector<std::pair<int, std::uint64_t>> bar_before;
  // The old bases must be taken before the merge, since bar_base computes them from the bytes
  // about to change.
  for (const auto& b : bars_)
    if (bar_offset(b.index) == dw) bar_before.push_back({b.index, bar_base(b.index)});
  for (unsigned i = 0; i < size && off + i < 256; ++i) {
    std::uint8_t m = wmask_[off + i];
    cfg_[off + i] = std::uint8_t((cfg_[off + i] & ~m) | (std::uint8_t(value >> (8 * i)) & m));
  }
  for (auto [index, before] : bar_before) {
    // Compares bases, not raw dwords, so toggling only the ROM enable bit reports no move. All
    // bytes are merged by now, so one 4-byte write gives at most one report per BAR.
    std::uint64_t now = bar_base(index);
    if (now != before && on_bar_moved) on_bar_moved(index, before, now);
  }
  // Runs even when no bit changed and gets the aligned dword offset, whichever byte was written.
  after_write(dw, old);
}

// The size must be a power of two, because the mask comes from size - 1. A 16 MB prefetchable BAR
// has size - 1 = 0x00FFFFFF and mask 0xFF000000, so after a write of all ones it reads 0xFF000008.
void PciFunction::add_bar(int index, std::uint64_t size, bool io, bool prefetchable, std::uint64_t base) {
  unsigned off = bar_offset(index);
  std::uint32_t flags = 0;
  std::uint32_t mask;
  if (index < 0) {
    mask = ~std::uint32_t(size - 1) | 1u;  // address and enable bit
  } else if (io) {
    flags = 1;
    mask = ~std::uint32_t(size - 1) & 0xFFFFFFFCu;
  } else {
    flags = prefetchable ? 0x8 : 0;
    mask = ~std::uint32_t(size - 1) & 0xFFFFFFF0u;
  }
  set_writable(off, 4, mask);
  // The type flags lie outside the mask and survive software writes. Clearing bit 0 of the base
  // starts a ROM BAR disabled.
  poke32(off, (std::uint32_t(base) & mask & ~1u) | flags);
  bars_.push_back({index, size, io, prefetchable});
}

std::uint64_t PciFunction::bar_base(int index) const {
  std::uint32_t v = peek32(bar_offset(index));
  // The ROM case must come first: bit 0 is its enable bit, which the next line would take for the
  // I/O flag.
  if (index < 0) return v & 0xFFFFF800u;
  return (v & 1) ? (v & 0xFFFFFFFCu) : (v & 0xFFFFFFF0u);
}

void PciFunction::add_capability(std::uint8_t id, unsigned offset) {
  poke16(kStatus, peek16(kStatus) | kStatusCapList);
  poke8(offset, id);
  // The new entry becomes the tail, and the walk below recognises a tail by its zero next pointer.
  poke8(offset + 1, 0);
  unsigned p = peek8(kCapPtr);
  if (!p) {
    poke8(kCapPtr, std::uint8_t(offset));
    return;
  }
  // The bound ends the walk if the list loops; the new entry then stays unlinked.
  for (int guard = 0; guard < 48; ++guard) {
    unsigned next = peek8(p + 1);
    if (!next) {
      poke8(p + 1, std::uint8_t(offset));
      return;
    }
    p = next;
  }
}

PciBridge::PciBridge(std::string name, std::uint16_t vendor, std::uint16_t device, std::uint8_t revision,
                     const Agp& agp, int secondary_bus)
    : PciFunction(std::move(name)) {
  poke16(kVendor, vendor);
  poke16(kDevice, device);
  poke8(kRevision, revision);
  poke8(kClass, 0x06);
  poke16(pcicfg::kCommand, kCmdMemory | kCmdIo | kCmdBusMaster);
  // Without a secondary bus, the subclass and header type keep their zeros, which mean a host
  // bridge. The bus numbers get no write mask, so software cannot renumber the bus.
  if (secondary_bus >= 0) {
    poke8(kSubClass, 0x04);
    poke8(kHeaderType, 0x01);
    poke8(kPrimaryBus, 0);
    poke8(kSecondaryBus, std::uint8_t(secondary_bus));
    poke8(kSubordinateBus, std::uint8_t(secondary_bus));
    set_writable(kBridgeControl, 2, 0x00FF);  // VGA enable (bit 3) and friends
    poke16(kBridgeControl, 0x0008);
  }
  if (agp.cap_offset) {
    agp_offset_ = agp.cap_offset;
    add_capability(kCapAgp, agp.cap_offset);
    poke8(agp.cap_offset + 2, agp.version == 3 ? 0x30 : 0x20);
    // Rates 3, version 3, fast write, sideband and depth 32 give 0x3 | 0x8 | 0x10 | 0x200 |
    // 0x20000000 = 0x2000021B.
    std::uint32_t status = (agp.rates & 7) | (agp.version == 3 ? 0x8u : 0u) | (agp.fast_write ? 0x10u : 0u) |
                           (agp.sideband ? 0x200u : 0u) | std::uint32_t(agp.request_depth) << 24;
    poke32(agp.cap_offset + 4, status);
    // Command: rate, fast write, enable, sideband, bits 10-12 (keep-alive mask), request depth.
    set_writable(agp.cap_offset + 8, 4, 0xFF001F17u);
  }
  // Device-private dwords (chipset fixes, keep-alive, GART): plainly writable, except the
  // identification and status dwords of the AGP capability.
  for (unsigned off = 0x40; off < 0x100; off += 4) {
    // The 12 bytes also include the command dword, whose narrower mask set above would otherwise
    // be replaced by all ones.
    if (agp.cap_offset && off >= agp.cap_offset && off < agp.cap_offset + 12u) continue;
    set_writable(off, 4, 0xFFFFFFFFu);
  }
}

void PciFunction::hold_agp_enable_to_rate(unsigned cap, unsigned dword_off) {
  constexpr std::uint32_t kRate = 0x7, kEnable = 0x100;
  if (!cap || dword_off != cap + 8) return;
  // A write to any byte of the command arrives here as cap + 8, so the whole dword is judged.
  // 0x1F000100 has no rate and becomes 0x1F000000, while 0x1F000102 stays. poke32 does not trigger
  // after_write again.
  const std::uint32_t command = peek32(cap + 8);
  if ((command & kEnable) && !(command & kRate)) poke32(cap + 8, command & ~kEnable);
}

void PciBridge::after_write(unsigned dword_off, std::uint32_t) { hold_agp_enable_to_rate(agp_offset_, dword_off); }

std::string to_string(const PciLocation& l) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%u:%u.%u", l.bus, l.device, l.function);
  return buf;
}

// Stores the bare pointer, so the function must outlive its use through the bus. Adding also makes
// the bus number exist, and a second add at one location replaces the first.
void PciBus::add(PciLocation at, PciFunction* f) {
  std::lock_guard g(mu_);
  buses_[at.bus] = true;
  functions_[at] = f;
}

PciFunction* PciBus::find(PciLocation at) const {
  std::lock_guard g(mu_);
  auto it = functions_.find(at);
  return it == functions_.end() ? nullptr : it->second;
}

std::vector<std::pair<PciLocation, PciFunction*>> PciBus::functions() const {
  std::lock_guard g(mu_);
  return {functions_.begin(), functions_.end()};
}

void PciBus::inject_short_transfer(PciLocation at, unsigned max_bytes, unsigned times) {
  std::lock_guard g(mu_);
  if (times == 0)
    short_.erase(at);
  else
    short_[at] = {max_bytes, times};
}

// The caller holds the lock. Each transfer that gets here uses up one count, even if it was
// already shorter than the limit.
unsigned PciBus::clamp_injected(PciLocation at, unsigned len) {
  auto it = short_.find(at);
  if (it == short_.end()) return len;
  unsigned n = std::min(len, it->second.first);
  if (--it->second.second == 0) short_.erase(it);
  return n;
}

unsigned PciBus::read(std::uint8_t bus, std::uint32_t slot, unsigned offset, void* buf, unsigned len) {
  std::lock_guard g(mu_);
  if (!buf || !has_bus(bus) || offset >= 256 || slot > 0xFF) return 0;
  PciLocation at{bus, std::uint8_t(slot & 0x1F), std::uint8_t((slot >> 5) & 7)};
  auto it = functions_.find(at);
  if (it == functions_.end()) {
    if (offset != 0 || len < 2) return 0;
    std::uint16_t invalid = 0xFFFF;
    std::memcpy(buf, &invalid, 2);
    return 2;
  }
  // Clipping to the end of the space comes first: offset 252 with length 8 leaves 4 bytes, which
  // the injected limit may cut further.
  len = std::min(len, 256 - offset);
  len = clamp_injected(at, len);
  auto* out = static_cast<std::uint8_t*>(buf);
  for (unsigned i = 0; i < len; ++i) out[i] = std::uint8_t(it->second->config_read(offset + i, 1));
  return len;
}

unsigned PciBus::write(std::uint8_t bus, std::uint32_t slot, unsigned offset, const void* buf, unsigned len) {
  std::lock_guard g(mu_);
  if (!buf || !has_bus(bus) || offset >= 256 || slot > 0xFF) return 0;
  PciLocation at{bus, std::uint8_t(slot & 0x1F), std::uint8_t((slot >> 5) & 7)};
  auto it = functions_.find(at);
  if (it == functions_.end()) return 0;
  len = std::min(len, 256 - offset);
  len = clamp_injected(at, len);
  const auto* in = static_cast<const std::uint8_t*>(buf);
  // Dword-sized pieces where aligned, so a device sees a 4-byte write as one write (BAR moves, commands).
  unsigned i = 0;
  // Offset 2 with length 6 becomes single bytes at 2 and 3, then one dword at 4. A 2-byte write
  // always arrives as two single-byte writes.
  while (i < len) {
    unsigned off = offset + i;
    if ((off & 3) == 0 && len - i >= 4) {
      std::uint32_t v = std::uint32_t(in[i]) | std::uint32_t(in[i + 1]) << 8 | std::uint32_t(in[i + 2]) << 16 |
                        std::uint32_t(in[i + 3]) << 24;
      it->second->config_write(off, 4, v);
      i += 4;
    } else {
      it->second->config_write(off, 1, in[i]);
      i += 1;
    }
  }
  return len;
}

PciFunction* PciBus::decode_address(unsigned* offset) const {
  // Bit 31 enables the mechanism; while it is clear, *offset is left untouched. 0x80010010 selects
  // bus 1, device 0, function 0, offset 0x10.
  if (!(address_ & 0x80000000u)) return nullptr;
  PciLocation at{std::uint8_t(address_ >> 16), std::uint8_t((address_ >> 11) & 0x1F),
                 std::uint8_t((address_ >> 8) & 7)};
  *offset = address_ & 0xFC;
  auto it = functions_.find(at);
  return it == functions_.end() ? nullptr : it->second;
}

std::uint32_t PciBus::port_read(std::uint16_t port, unsigned size) {
  std::lock_guard g(mu_);
  if (port >= kAddressPort && port < kAddressPort + 4) {
    // Narrow reads pick bytes out of the latch: one byte at 0xCFA shifts by 16 and returns the bus
    // number.
    unsigned sh = (port - kAddressPort) * 8;
    std::uint64_t mask = size >= 4 ? 0xFFFFFFFFull : ((1ull << (8 * size)) - 1);
    return std::uint32_t((address_ >> sh) & mask);
  }
  unsigned off = 0;
  PciFunction* f = decode_address(&off);
  std::uint32_t all = size >= 4 ? 0xFFFFFFFFu : ((1u << (8 * size)) - 1);
  if (!f) return all;
  unsigned byte = port - kDataPort;
  // Rejects accesses that run past 0xCFF. For a port below 0xCF8, byte wraps to a huge value and
  // fails the same test.
  if (byte + size > 4) return all;
  return f->config_read(off + byte, size);
}

void PciBus::port_write(std::uint16_t port, unsigned size, std::uint32_t value) {
  std::lock_guard g(mu_);
  if (port == kAddressPort && size == 4) {
    // The low two bits are dropped because the data port number chooses the byte within the dword.
    address_ = value & 0x80FFFFFCu;
    return;
  }
  if (port < kDataPort) return;  // partial writes of the address port do nothing, as on the real mechanism
  unsigned off = 0;
  PciFunction* f = decode_address(&off);
  unsigned byte = port - kDataPort;
  if (!f || byte + size > 4) return;
  f->config_write(off + byte, size, value);
}

}  // namespace sim::hw

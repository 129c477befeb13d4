// The PCI bus: configuration spaces of the host bridge, bridges and chip functions, reached through the
// configuration mechanism at ports 0xCF8/0xCFC and through the HAL's bus-data calls.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "nt/machine.h"

namespace sim::hw {

namespace pcicfg {
constexpr unsigned kVendor = 0x00, kDevice = 0x02, kCommand = 0x04, kStatus = 0x06, kRevision = 0x08,
                   kProgIf = 0x09, kSubClass = 0x0A, kClass = 0x0B, kCacheLine = 0x0C, kLatency = 0x0D,
                   kHeaderType = 0x0E, kBar0 = 0x10, kSubVendor = 0x2C, kSubsystem = 0x2E, kRomBar = 0x30,
                   kCapPtr = 0x34, kIntLine = 0x3C, kIntPin = 0x3D;
// Type-1 (bridge) header.
constexpr unsigned kPrimaryBus = 0x18, kSecondaryBus = 0x19, kSubordinateBus = 0x1A, kBridgeControl = 0x3E;
constexpr std::uint16_t kCmdIo = 0x1, kCmdMemory = 0x2, kCmdBusMaster = 0x4;
constexpr std::uint16_t kStatusCapList = 0x10;
constexpr std::uint8_t kCapAgp = 0x02, kCapPciExpress = 0x10, kCapPower = 0x01;
}  // namespace pcicfg

// One function's 256-byte configuration space. Software writes only the bits marked writable; a device
// model reacts to writes in after_write. BAR sizing works by the writable mask alone: the bits below a
// BAR's size read back as zero.
class PciFunction {
 public:
  explicit PciFunction(std::string name);
  virtual ~PciFunction() = default;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  const std::string& name() const { return name_; }

  // Raw contents, no side effects (the model itself and tests).
  std::uint8_t peek8(unsigned off) const { return cfg_[off & 0xFF]; }
  std::uint16_t peek16(unsigned off) const;
  std::uint32_t peek32(unsigned off) const;
  void poke8(unsigned off, std::uint8_t v) { cfg_[off & 0xFF] = v; }
  void poke16(unsigned off, std::uint16_t v);
  void poke32(unsigned off, std::uint32_t v);

  // What software sees. `size` is 1, 2 or 4 and the access does not cross a dword.
  virtual std::uint32_t config_read(unsigned off, unsigned size);
  virtual void config_write(unsigned off, unsigned size, std::uint32_t value);

  // Base address registers: index 0-5, or -1 for the expansion ROM BAR.
  struct Bar {
    int index = 0;
    std::uint64_t size = 0;
    bool io = false;
    bool prefetchable = false;
  };
  const std::vector<Bar>& bars() const { return bars_; }
  std::uint64_t bar_base(int index) const;
  bool decodes_memory() const { return peek16(pcicfg::kCommand) & pcicfg::kCmdMemory; }
  bool decodes_io() const { return peek16(pcicfg::kCommand) & pcicfg::kCmdIo; }

  // Called after a BAR's base changed (old and new base); the owner moves the region it placed.
  std::function<void(int index, std::uint64_t old_base, std::uint64_t new_base)> on_bar_moved;

 protected:
  void set_writable(unsigned off, unsigned size, std::uint32_t mask);
  void add_bar(int index, std::uint64_t size, bool io, bool prefetchable, std::uint64_t base);
  // Links a capability of `length` bytes at `offset` into the list (appended at its end).
  void add_capability(std::uint8_t id, unsigned offset);
  virtual void after_write(unsigned dword_off, std::uint32_t old_value) { (void)dword_off, (void)old_value; }
  // The AGP command of the capability at `cap` after a write of `dword_off`: AGP enable without a rate
  // selects no transfer mode, so the port drops it (the enable bit reads back clear).
  void hold_agp_enable_to_rate(unsigned cap, unsigned dword_off);

 private:
  static unsigned bar_offset(int index) { return index < 0 ? pcicfg::kRomBar : pcicfg::kBar0 + 4u * unsigned(index); }
  std::string name_;
  std::array<std::uint8_t, 256> cfg_{};
  std::array<std::uint8_t, 256> wmask_{};
  std::vector<Bar> bars_;
};

// A host bridge or PCI-to-PCI bridge: identity, class and (optionally) an AGP capability.
class PciBridge : public PciFunction {
 public:
  struct Agp {
    std::uint8_t cap_offset = 0;  // 0: none
    std::uint8_t version = 2;
    std::uint8_t rates = 0x7;
    bool fast_write = true, sideband = true;
    std::uint8_t request_depth = 32;
  };
  // A type-0 host bridge (class 06/00/00) or, with `secondary_bus`, a type-1 PCI-to-PCI bridge (06/04/00).
  PciBridge(std::string name, std::uint16_t vendor, std::uint16_t device, std::uint8_t revision, const Agp& agp,
            int secondary_bus = -1);
  std::uint8_t agp_offset() const { return agp_offset_; }

 protected:
  void after_write(unsigned dword_off, std::uint32_t old_value) override;

 private:
  std::uint8_t agp_offset_ = 0;
};

// Where a function sits. `slot` in the HAL's form: device number in bits 0-4, function in bits 5-7.
struct PciLocation {
  std::uint8_t bus = 0, device = 0, function = 0;
  std::uint32_t slot() const { return std::uint32_t(device & 0x1F) | std::uint32_t(function & 7) << 5; }
  bool operator<(const PciLocation& o) const {
    return std::tie(bus, device, function) < std::tie(o.bus, o.device, o.function);
  }
  bool operator==(const PciLocation& o) const = default;
};
std::string to_string(const PciLocation& l);

class PciBus : public nt::PortHandler {
 public:
  void add(PciLocation at, PciFunction* f);
  void add_bus(std::uint8_t bus) { buses_.insert({bus, true}); }
  PciFunction* find(PciLocation at) const;
  std::vector<std::pair<PciLocation, PciFunction*>> functions() const;
  bool has_bus(std::uint8_t bus) const { return buses_.count(bus) != 0; }

  // The HAL's bus-data semantics: bytes moved; 0 for a bus that does not exist or an offset past 255;
  // an empty slot answers 2 bytes of 0xFFFF at offset 0 (invalid vendor) and 0 otherwise.
  unsigned read(std::uint8_t bus, std::uint32_t slot, unsigned offset, void* buf, unsigned len);
  unsigned write(std::uint8_t bus, std::uint32_t slot, unsigned offset, const void* buf, unsigned len);

  // Failure injection: the next `times` transfers with that function move at most `max_bytes` bytes.
  void inject_short_transfer(PciLocation at, unsigned max_bytes, unsigned times = 1);

  // Configuration mechanism 1 at 0xCF8 (address) and 0xCFC-0xCFF (data).
  static constexpr std::uint16_t kAddressPort = 0xCF8, kDataPort = 0xCFC;
  std::uint32_t port_read(std::uint16_t port, unsigned size) override;
  void port_write(std::uint16_t port, unsigned size, std::uint32_t value) override;

 private:
  unsigned clamp_injected(PciLocation at, unsigned len);
  PciFunction* decode_address(unsigned* offset) const;

  mutable std::recursive_mutex mu_;
  std::map<PciLocation, PciFunction*> functions_;
  std::map<std::uint8_t, bool> buses_{{0, true}};
  std::map<PciLocation, std::pair<unsigned, unsigned>> short_;  // max bytes, times left
  std::uint32_t address_ = 0;
};

}  // namespace sim::hw

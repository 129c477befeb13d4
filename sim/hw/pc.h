// The simulated PC's hardware assembled from a rig: PCI bus with host bridge (AGP aperture and GART),
// AGP bridge and the chips (ROMs from the ROM builder, EDIDs from the EDID builder, monitors), legacy
// VGA and the video BIOS of the VGA owner. One per process; the HAL's bus-data calls reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hw/bios.h"
#include "hw/chip.h"
#include "hw/config.h"
#include "hw/pci.h"
#include "hw/vga.h"
#include "nt/event_source.h"

namespace sim::hw {

// What the hardware needs from the kernel: virtual time and its timed events, places in the physical
// address space, port ranges and physical access for DMA. The machine provides it over sim::nt; tests
// provide fakes.
class Platform {
 public:
  virtual ~Platform() = default;
  virtual std::uint64_t now_ns() = 0;
  // The kernel's event sources (nt/event_source.h): a device with timed events of its own (a chip) is
  // run as virtual time reaches them; `changed` says its next event may have moved earlier. A platform
  // takes off what is still on when it goes.
  virtual void add_event_source(nt::EventSource* s) = 0;
  virtual void remove_event_source(nt::EventSource* s) = 0;
  virtual void event_source_changed(nt::EventSource* s) = 0;
  virtual std::uint64_t allocate_window(std::uint64_t size) = 0;  // 0: the device hole is full
  // Memory the CPU reaches through its mappings; `backing` bytes repeat across `size`, zeroed at first.
  // Null: not placed.
  virtual std::uint8_t* add_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing,
                                   const std::string& name) = 0;
  // The memory file behind the memory placed at `base` (its first byte at offset 0), which can say
  // where the memory holds data; -1 when there is none.
  virtual int memory_file(std::uint64_t) { return -1; }
  virtual bool add_mmio(std::uint64_t base, std::uint64_t size, nt::MmioHandler* h, const std::string& name) = 0;
  virtual bool move_region(std::uint64_t from, std::uint64_t to) = 0;
  virtual bool claim_ports(std::uint16_t first, std::uint16_t count, nt::PortHandler* h) = 0;
  virtual bool read_physical(std::uint64_t pa, void* buf, std::size_t n) = 0;
  virtual bool write_physical(std::uint64_t pa, const void* buf, std::size_t n) = 0;
};

// A window below 4 GB that a PC built from a rig needs for a BAR, in the order plug_into places them
// (top down, each aligned to its size): the AGP aperture, the chipset hub's registers, then each
// board's frame buffer, registers (and second function's registers) and ROM.
struct WindowNeed {
  int board;         // index in the rig's boards; -1 for the host bridge and the chipset hub
  std::string who;   // "host bridge", "chipset hub" or the board's name
  std::string what;  // "AGP aperture", "frame-buffer", "register", "second register", "ROM"
  std::uint64_t size;
};
std::vector<WindowNeed> WindowsOf(const RigDesc& rig);

// The host bridge: identity, AGP capability, the aperture (BAR 0) and the GART whose table address is
// configuration dword 0xB8; bit 7 of dword 0xB0 enables translation.
class HostBridge : public PciBridge {
 public:
  static constexpr unsigned kGartControl = 0xB0, kGartTable = 0xB8;
  static constexpr std::uint32_t kGartEnable = 0x80;
  HostBridge(const HostBridgeDesc& d);
  std::uint64_t aperture_base() const { return bar_base(0); }
  std::uint64_t aperture_size() const { return aperture_size_; }
  bool gart_enabled() const { return peek32(kGartControl) & kGartEnable; }
  std::uint64_t gart_table() const { return peek32(kGartTable) & ~0xFFFull; }

 private:
  std::uint64_t aperture_size_ = 0;
};

// A device of the host's chipset on bus 0 (class 08/80) whose first BAR is a window of plain
// chipset registers.
// The code (a single rate bit of the command register) the firmware sets for a card in the AGP slot:
// the rig's `rate` (1, 2, 4, 8; 0: the fastest) when both statuses offer it in one signalling mode, else 0.
std::uint32_t AgpRateCode(unsigned rate, bool agp3);
std::uint32_t AgpFirmwareCode(std::uint32_t bridge_status, std::uint32_t chip_status, unsigned rate);

class HubDevice : public PciFunction {
 public:
  static constexpr std::uint64_t kWindowSize = 4096;
  HubDevice(std::uint16_t vendor, std::uint16_t device);
  // The window's bytes once the PC is plugged into a platform (null before).
  std::uint8_t* window() const { return window_; }
  void attach_window(std::uint8_t* bytes) { window_ = bytes; }

 private:
  std::uint8_t* window_ = nullptr;
};

class Pc : public DmaSpace {
 public:
  explicit Pc(const RigDesc& rig);
  ~Pc() override;
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  // The PC of this process, or null.
  static Pc* current();

  // Places BARs, VGA memory and ports in the platform, gives the chips its clock and DMA, and puts each
  // chip on its event sources.
  void plug_into(Platform& platform);
  // Takes the chips off the platform's event sources (before the platform goes).
  void unplug();
  Platform* platform() const { return platform_; }

  const RigDesc& rig() const { return rig_; }
  PciBus& pci() { return pci_; }
  HostBridge& host() { return *host_; }
  PciBridge* agp_bridge() { return agp_bridge_.get(); }
  HubDevice* hub() { return hub_.get(); }
  std::size_t chip_count() const { return chips_.size(); }
  Chip& chip(std::size_t i) { return *chips_.at(i).chip; }
  Chip* chip_by_name(const std::string& board) const;
  PciLocation location(std::size_t i) const { return chips_.at(i).at; }
  Vga& vga() { return vga_; }
  // The video BIOS, present on the board that owns VGA; null without one.
  VideoBios* bios() const { return bios_.get(); }
  Chip* vga_owner() const { return vga_owner_; }

  // Each chip's interrupt line ends here; the video port's interrupt path installs the handler.
  void set_interrupt_handler(std::function<void(Chip&)> h);

  // GART: the physical address behind an aperture address, when the GART maps it.
  std::optional<std::uint64_t> translate_aperture(std::uint64_t pa);
  bool dma_read(std::uint64_t pa, void* buf, std::size_t n) override;
  bool dma_write(std::uint64_t pa, const void* buf, std::size_t n) override;
  bool dma_is_memory(std::uint64_t pa, std::size_t n) override;

 private:
  struct Board {
    std::unique_ptr<Chip> chip;
    PciLocation at;
    std::uint16_t io_base = 0;
    std::unique_ptr<nt::PortHandler> io;
    std::uint64_t reg_base = 0;
    bool event_source = false;  // on the platform's list
  };
  bool dma(std::uint64_t pa, void* buf, std::size_t n, bool write);
  void post_agp(Chip& chip, unsigned rate);
  bool in_register_aperture(std::uint64_t pa, std::size_t n) const;
  bool in_agp_aperture(std::uint64_t pa) const;

  RigDesc rig_;
  PciBus pci_;
  std::unique_ptr<HostBridge> host_;
  std::unique_ptr<PciBridge> agp_bridge_;
  std::unique_ptr<HubDevice> hub_;
  std::vector<Board> chips_;
  Vga vga_;
  std::unique_ptr<VideoBios> bios_;
  Chip* vga_owner_ = nullptr;
  Platform* platform_ = nullptr;
  std::function<void(Chip&)> irq_handler_;
  std::mutex irq_mu_;
};

}  // namespace sim::hw

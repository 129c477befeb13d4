// A booted one-board machine set up the way a driver leaves a chip for its command processor: the
// registers and the frame buffer mapped into kernel space, AGP pages entered in the host bridge's GART
// (table in 0xB8, enabled by 0xB0 bit 7) and the chip's AGP window placed on the aperture, a PCI-GART
// table with pages behind it, the chip's interrupt line, microcode, and rings with their writer. Tests of
// the command processor and of the drivers that feed it run on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/testing/ring_writer.h"
#include "win/types.h"

namespace sim::hw {
class Chip;
}

namespace sim::machine::testing {

struct ChipRigOptions {
  std::string chip = "zel-v2";
  std::uint32_t memory_mb = 0;      // 0: the preset's default
  bool family50 = false;            // the family-50 command processor
  std::size_t agp_pages = 64;       // entered in the host bridge's GART (AGP chips)
  std::size_t pci_gart_pages = 64;  // entered in the PCI-GART table (chips the miniport gives one)
};

// Memory the chip reaches at a card address and the CPU at a kernel address.
struct CardMemory {
  std::uint32_t card = 0;
  std::uint8_t* cpu = nullptr;
  std::size_t bytes = 0;

  explicit operator bool() const { return cpu != nullptr; }
  // A part of it (checked: throws std::out_of_range beyond its end).
  CardMemory part(std::size_t offset, std::size_t n) const;
  std::uint32_t* dwords() const { return reinterpret_cast<std::uint32_t*>(cpu); }
  std::uint32_t dword(std::size_t i) const;
};

class ChipRig {
 public:
  static constexpr std::uint32_t kPciGartApertureBytes = 0x4000000;

  explicit ChipRig(ChipRigOptions options = {});
  ~ChipRig();
  ChipRig(const ChipRig&) = delete;
  ChipRig& operator=(const ChipRig&) = delete;

  Machine& machine() { return *machine_; }
  nt::Kernel& kernel() { return machine_->kernel(); }
  hw::Chip& chip() { return *chip_; }

  // The register aperture in kernel space (a guard range: reach it through the accessors).
  volatile ULONG* registers() const { return registers_; }
  // Through READ_REGISTER_ULONG / WRITE_REGISTER_ULONG: each access lets a quantum of virtual time pass.
  ULONG read(ULONG index);
  void write(ULONG index, ULONG value);

  CardMemory frame_buffer() const { return fb_; }    // the installed memory at its card address
  CardMemory agp() const { return agp_; }            // empty on a chip without AGP
  CardMemory pci_gart() const { return pci_gart_; }  // empty on a chip without a PCI-GART
  std::uint32_t pci_gart_base() const { return pci_gart_base_; }

  // The interrupt line: counts rising edges and runs the handler (on the thread that raised it).
  unsigned interrupts() const { return interrupts_.load(); }
  void on_interrupt(std::function<void()> handler);

  // Virtual time: one round of a polling loop (a quantum), or `ns`; the kernel runs the chip's events
  // as time reaches them.
  void pause();
  void advance(std::uint64_t ns);
  std::uint64_t now();

  // A microcode image of its own for this chip (256 pairs, or the two family-50 tables), loaded through
  // the registers as the queue server does; `pairs` loads only the first pairs (an incomplete image).
  void load_microcode(std::optional<std::uint32_t> pairs = std::nullopt);
  static std::uint32_t microcode_word(unsigned table, std::uint32_t i);
  // Mode 8 (family 50: the micro-engine enabled and released), or mode 0.
  void run_cp(bool run = true);

  // Stops the command processor and programs a ring in `ring` (a power of two of 512 bytes to 16 MB)
  // with the read pointer written back to `read_back` (empty: write-back off, the writer reads register
  // 452), both pointers at `start`; answers a writer for it (run_cp() starts the command processor).
  RingWriter setup_ring(CardMemory ring, CardMemory read_back, std::uint32_t start_skip = 0, std::uint32_t start = 0);

 private:
  void setup_agp(std::size_t pages);
  void setup_pci_gart(std::size_t pages);

  std::unique_ptr<Machine> machine_;
  hw::Chip* chip_ = nullptr;
  volatile ULONG* registers_ = nullptr;
  CardMemory fb_, agp_, pci_gart_;
  std::uint32_t pci_gart_base_ = 0;
  std::vector<std::uint64_t> agp_pages_, pci_gart_pages_;
  std::uint64_t agp_table_ = 0;
  std::size_t agp_table_pages_ = 0;
  void* pci_gart_table_ = nullptr;
  std::atomic<unsigned> interrupts_{0};
  std::mutex handler_mu_;
  std::function<void()> handler_;
};

}  // namespace sim::machine::testing

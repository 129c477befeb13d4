// The physical address space: RAM banks (below 4 GB, optionally one above), device memory that models
// place in it (frame buffers, ROMs: real memory, visible to the CPU through mappings), and register
// ranges (MMIO: never mapped; every access goes through the platform accessors to the device's handler).
//
// Kernel virtual addresses are host addresses of a reserved region into which physical pages are mapped
// page by page, scattered (not identity), so a kernel address, its physical page and the views of that
// page in user processes are one memory seen through several mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::nt {

class Kernel;

constexpr std::uint64_t kPageSize = 4096;
constexpr unsigned kPageShift = 12;

// Device registers. Sizes are 1, 2 or 4 bytes; offsets are from the region's base.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual std::uint32_t mmio_read(std::uint64_t offset, unsigned size) = 0;
  virtual void mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) = 0;
};

enum class Caching { NonCached, Cached, WriteCombined };

struct DeviceMemory {
  std::uint8_t* host = nullptr;  // the backing, for the device model itself (scan-out, DMA engines)
  std::uint64_t backing = 0;     // bytes of backing; the region repeats it across its whole size
};

class PhysicalMemory {
 public:
  explicit PhysicalMemory(Kernel& k);
  ~PhysicalMemory();

  std::uint64_t ram_below_4g() const;
  std::uint64_t ram_above_4g() const;

  // ---- what device models place in the address space ----
  // A free, size-aligned window for a BAR in the device hole below 4 GB (0 when none is left).
  std::uint64_t allocate_device_window(std::uint64_t size);
  // Memory-backed range of `size` bytes whose first `backing` bytes repeat across it (aliasing).
  DeviceMemory add_device_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing, const std::string& name);
  void add_mmio(std::uint64_t base, std::uint64_t size, MmioHandler* handler, const std::string& name);
  // Moves a region (a BAR reprogrammed through configuration space); false when the new range collides.
  bool move_region(std::uint64_t old_base, std::uint64_t new_base);
  void remove_region(std::uint64_t base);

  // ---- physical access for device models (DMA, scan-out, GART walks) ----
  // False when any byte of the range is not RAM or device memory (MMIO is reached through the handler).
  bool read(std::uint64_t pa, void* buf, std::size_t n);
  bool write(std::uint64_t pa, const void* buf, std::size_t n);
  // Host address of a physical range that lies in one backed run, else null.
  std::uint8_t* host(std::uint64_t pa, std::size_t n);

  // ---- kernel virtual addresses ----
  std::optional<std::uint64_t> physical_of(const void* kva);
  // Maps a physical range (RAM, device memory or MMIO) into kernel space. MMIO comes back as a guard
  // range: touching it directly faults; the accessors find its handler through mmio_at.
  void* map(std::uint64_t pa, std::size_t n, Caching c);
  void unmap(void* kva, std::size_t n);
  MmioHandler* mmio_at(const volatile void* kva, std::uint64_t* offset);

  // ---- user address spaces (one per process, created on first use, gone when the process ends) ----
  // Physical address of the process's simulated 32-bit page directory (what CR3 reads in that process).
  std::uint64_t page_directory_of(std::uint32_t pid);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

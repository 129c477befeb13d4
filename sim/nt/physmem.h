// The physical address space: RAM banks (below 4 GB, optionally one above), device memory that models
// place in it (frame buffers, ROMs: real memory, visible to the CPU through mappings), and register
// ranges (MMIO: never mapped; every access goes through the platform accessors to the device's handler).
//
// Kernel virtual addresses are host addresses of a reserved region into which physical pages are mapped
// page by page, scattered (not identity), so a kernel address, its physical page and the views of that
// page in user processes are one memory seen through several mappings.
//
// Layout of the space below 4 GB: RAM from 0 (the first 640 KB belong to the firmware and are never
// handed out; 0xA0000-0xFFFFF is the legacy VGA and option-ROM hole), free space, then the device hole
// [kDeviceHoleBase, kDeviceHoleEnd) where BARs are placed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim::nt {

class Kernel;
class UserSpaces;

constexpr std::uint64_t kPageSize = 4096;
constexpr unsigned kPageShift = 12;
constexpr std::uint64_t k4G = 1ull << 32;
constexpr std::uint64_t kDeviceHoleBase = 0xC0000000;
constexpr std::uint64_t kDeviceHoleEnd = 0xFF000000;
constexpr std::uint64_t kLegacyHoleBase = 0xA0000;
constexpr std::uint64_t kLegacyHoleEnd = 0x100000;

// Device registers. Sizes are 1, 2 or 4 bytes; offsets are from the region's base.
class MmioHandler {
 public:
  virtual ~MmioHandler() = default;
  virtual std::uint32_t mmio_read(std::uint64_t offset, unsigned size) = 0;
  virtual void mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) = 0;
};

enum class Caching { NonCached, Cached, WriteCombined };

// Who made a kernel mapping; an unmap must name the same owner (so an I/O-space unmap cannot take
// away a pool block or a contiguous buffer).
enum class MapOwner : std::uint8_t { General, Pool, Mdl, Contiguous };

struct DeviceMemory {
  std::uint8_t* host = nullptr;  // the backing, for the device model itself (scan-out, DMA engines); null: refused
  std::uint64_t backing = 0;     // bytes of backing; the region repeats it across its whole size
  int fd = -1;                   // the memory file behind `host` (offset 0), to ask where it holds data
};

// Who holds an allocated page of RAM (for leak checks: what is still out after a teardown). Standby: the
// pages of a kept kernel mapping no one uses (see free_mapped); they count as free memory.
enum class FrameUse : std::uint8_t { Free, Firmware, Pool, Contiguous, MdlPages, User, PageTable, Standby, Count };

// Where a guarded (register) address leads: `guard` says the address lies in a mapping of MMIO; the
// handler is null when nothing answers at that physical address any more (the BAR moved away).
struct MmioTarget {
  bool guard = false;
  MmioHandler* handler = nullptr;
  std::uint64_t offset = 0;  // from the region's base
  std::uint64_t physical = 0;
};

// Bug-check parameter 1 of DRIVER_VERIFIER_DETECTED_VIOLATION (0xC4) when a memory call is misused.
enum : std::uint32_t {
  kMmBadUnmap = 0x1001,           // unmapping something that is not a mapping of that kind and size
  kMmBadMdl = 0x1002,             // MDL in the wrong state for the call
  kMmBadContiguousFree = 0x1003,  // not a contiguous allocation
  kMmBadCommonBuffer = 0x1004,    // unknown adapter or buffer, or a mismatched length/address
  kMmFreeLockedMdl = 0x1005,      // freeing an MDL whose pages are still locked
  kMmBadPageUnlock = 0x1006,      // unlocking a page that holds no lock
};

class PhysicalMemory {
 public:
  explicit PhysicalMemory(Kernel& k);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  std::uint64_t ram_below_4g() const;
  std::uint64_t ram_above_4g() const;

  // ---- what device models place in the address space ----
  // A free, size-aligned window for a BAR in the device hole below 4 GB (0 when none is left). `size` is
  // a power of two of at least one page.
  std::uint64_t allocate_device_window(std::uint64_t size);
  // Memory-backed range of `size` bytes whose first `backing` bytes repeat across it (aliasing). All
  // three are page multiples, 0 < backing <= size; the range must not meet RAM or another region.
  DeviceMemory add_device_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing, const std::string& name);
  // Register range served by `handler` (same placement rules); false when refused.
  bool add_mmio(std::uint64_t base, std::uint64_t size, MmioHandler* handler, const std::string& name);
  // Moves a region (a BAR reprogrammed through configuration space); false when the new range collides.
  // Existing mappings keep pointing at the old physical range (which then answers nothing), as on a PC.
  bool move_region(std::uint64_t old_base, std::uint64_t new_base);
  bool remove_region(std::uint64_t base);

  // ---- physical access for device models (DMA, scan-out, GART walks) ----
  // False when any byte of the range is not RAM or device memory (MMIO is reached through the handler);
  // then nothing is copied.
  bool read(std::uint64_t pa, void* buf, std::size_t n);
  bool write(std::uint64_t pa, const void* buf, std::size_t n);
  // Host address of a physical range that lies in one backed run, else null.
  std::uint8_t* host(std::uint64_t pa, std::size_t n);
  // Kind of the byte at pa: RAM, device memory, MMIO or nothing.
  bool is_ram(std::uint64_t pa) const;
  bool is_device_memory(std::uint64_t pa) const;
  bool is_mmio(std::uint64_t pa) const;

  // ---- RAM pages ----
  // `n` scattered pages whose whole page lies in [low, high] (high is the last acceptable byte), in
  // allocation order; fresh pages read as zero. With `partial`, as many as there are (maybe fewer);
  // otherwise all or none. `prefer_above_4g` takes pages from the bank above 4 GB first.
  std::vector<std::uint64_t> allocate_pages(std::size_t n, FrameUse use, std::uint64_t low = 0,
                                            std::uint64_t high = k4G - 1, bool partial = false,
                                            bool prefer_above_4g = false);
  // A physically contiguous run of `n` pages inside [low, high] that does not cross a multiple of
  // `boundary` (0: no boundary); nullopt when there is none.
  std::optional<std::uint64_t> allocate_contiguous(std::size_t n, FrameUse use, std::uint64_t low, std::uint64_t high,
                                                   std::uint64_t boundary = 0);
  // Gives pages back (their contents are dropped: they read as zero). False, and nothing freed, when any is
  // not allocated RAM.
  bool free_pages(const std::uint64_t* pas, std::size_t n);
  std::size_t pages_in_use(FrameUse use) const;
  // Pages an allocation can have: free ones and those of kept mappings (given up when memory runs short).
  std::size_t free_pages_count() const;

  // ---- kernel virtual addresses ----
  std::optional<std::uint64_t> physical_of(const void* kva);
  // Maps a physical range (RAM, device memory or MMIO) into kernel space; the result carries pa's offset
  // in its page. MMIO comes back as a guard range: touching it directly faults; the accessors find its
  // handler through mmio_at. Null when any page is nothing or n is 0.
  void* map(std::uint64_t pa, std::size_t n, Caching c, MapOwner owner = MapOwner::General);
  // Maps these pages (RAM, device memory or MMIO), in order, at one fresh kernel address (page aligned).
  void* map_pages(const std::uint64_t* pas, std::size_t n, Caching c, MapOwner owner = MapOwner::General);
  // Undoes map / map_pages: `kva` anywhere in the first page, `n` the bytes asked for. False (nothing
  // changed) when that is not exactly one mapping of that owner.
  bool unmap(void* kva, std::size_t n, MapOwner owner = MapOwner::General);
  // A kernel range of `n` pages that holds no page yet (touching it faults), undone by unmap with the
  // same owner; map_into puts pages at page `first` of it (none of them there yet) and unmap_from takes
  // pages away again (all of them there). False, nothing changed, otherwise.
  void* reserve_kernel(std::size_t n, Caching c, MapOwner owner = MapOwner::General);
  bool map_into(void* kva, std::size_t first, const std::uint64_t* pas, std::size_t n);
  bool unmap_from(void* kva, std::size_t first, std::size_t n);
  std::size_t kernel_mappings() const;

  // ---- kernel memory of scattered pages (the pool's large blocks) ----
  // `n` scattered pages of RAM below 4 GB for `use`, mapped at one kernel address (page aligned, a guard
  // page after it); their physical addresses in `pas`. The contents are undefined (the caller fills them):
  // a mapping of `n` pages kept by free_mapped is handed out again before new pages are mapped, so the
  // host does not build and tear down a mapping per allocation. Null when memory or address space runs out.
  void* allocate_mapped(std::size_t n, FrameUse use, Caching c, MapOwner owner, std::vector<std::uint64_t>* pas);
  // Undoes allocate_mapped (`kva` its result, `n` its pages). The address stops being a kernel mapping at
  // once (nothing finds a physical page there); the host mapping is kept, unused, while memory allows.
  // False (nothing changed) when that is not exactly one mapping of that owner and size.
  bool free_mapped(void* kva, std::size_t n, MapOwner owner);
  std::size_t kept_mappings() const;
  // True when kva lies in a kernel mapping (guard ranges included).
  bool kernel_mapped(const void* kva) const;
  // True when va lies in the reserved kernel space (mapped or not).
  bool in_kernel_space(const void* va) const;
  MmioHandler* mmio_at(const volatile void* kva, std::uint64_t* offset);
  MmioTarget mmio_target(const volatile void* va);

  // ---- physically contiguous kernel buffers (contiguous memory, DMA common buffers) ----
  // A new buffer reads as zero, as fresh pages do: pages given back are cleared at once (only a free page
  // written by physical address or through a mapping of its own keeps what was written there).
  struct Contiguous {
    void* kva = nullptr;
    std::uint64_t physical = 0;
  };
  Contiguous allocate_contiguous_mapped(std::size_t bytes, std::uint64_t low, std::uint64_t high,
                                        std::uint64_t boundary, Caching c);
  // The allocation that starts at kva (the exact address that was returned); false when there is none.
  bool free_contiguous_mapped(void* kva);
  std::optional<Contiguous> contiguous_at(const void* kva) const;
  std::size_t contiguous_buffers() const;

  // ---- page locks (what MDLs hold locked) ----
  // Each lock of a page counts; `pid` is the process whose pages they are (0: kernel pages). A lock
  // count of a page that has none is a stop (0xC4, kMmBadPageUnlock).
  void lock_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n);
  void unlock_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n);
  std::uint32_t page_locks(std::uint64_t pa) const;
  std::size_t locked_pages() const;                 // locks held, all pages together
  std::size_t locked_pages_of(std::uint32_t pid) const;
  // Processes that ended while pages of theirs were still locked (a real system stops for that).
  std::size_t processes_ended_with_locked_pages() const;

  // ---- user address spaces (one per process, created on first use, gone when the process ends) ----
  UserSpaces& user();
  // Physical address of the process's simulated 32-bit page directory (what CR3 reads in that process).
  std::uint64_t page_directory_of(std::uint32_t pid);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

const char* FrameUseName(FrameUse u);

}  // namespace sim::nt

// State of the physical memory, kernel mappings and user spaces, shared by the files that implement
// them. Everything here is guarded by `mu` (shared for lookups, exclusive for changes); helpers whose
// names end in _locked expect it held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "nt/host_files.h"
#include "nt/physmem.h"
#include "nt/physmem_frames.h"
#include "nt/physmem_ranges.h"
#include "nt/user_space.h"

#include <sanitizer/asan_interface.h>  // ASAN_(UN)POISON_MEMORY_REGION: no-ops without the sanitizer

namespace sim::nt {

constexpr std::uint64_t kNoFrame = ~0ull;

struct Region {
  std::uint64_t base = 0, size = 0;
  MmioHandler* handler = nullptr;  // set: MMIO
  int fd = -1;                     // device memory backing
  std::uint64_t file = 0;          // the backing file's identity (its inode)
  std::uint64_t backing = 0;
  std::uint8_t* host = nullptr;
  std::string name;
};

// What backs a physical address: the file and offset to map, the host address for direct access, and
// how many bytes from there on stay in one run of that backing.
struct Source {
  enum Kind { None, Ram, Device, Mmio } kind = None;
  int fd = -1;
  std::uint64_t file = 0;  // device memory: the file's identity
  std::uint64_t off = 0;
  std::uint64_t avail = 0;
  std::uint8_t* host = nullptr;
  const Region* region = nullptr;
};

struct KernelMapping {
  struct Run {
    std::uint64_t page;  // first page of the run within the mapping
    std::uint64_t pages;
    std::uint64_t pa;
  };
  std::uint64_t pages = 0;
  std::uint64_t reserved = 0;  // bytes taken from the kernel space (pages + a guard page)
  std::vector<Run> runs;
  Caching caching = Caching::Cached;
  MapOwner owner = MapOwner::General;
};

struct Guard {
  std::uint64_t bytes = 0;
  std::uint64_t pa = 0;
};

struct UserRange {
  UserSpaces::Kind kind = UserSpaces::Kind::Allocation;
  std::uint64_t pages = 0;
  std::uint64_t reserved = 0;  // bytes taken from the user range (pages + a guard page when placed freely)
  bool writable = true;
  Caching caching = Caching::Cached;
  std::vector<std::uint64_t> frame;  // per page: what is mapped (kNoFrame: nothing)
  std::vector<std::uint64_t> owned;  // pages this range allocated and frees
};

struct AddressSpace {
  std::uint64_t directory = 0;
  std::map<std::uintptr_t, UserRange> ranges;
};

struct InjectedFault {
  std::uint32_t pid;
  std::uint64_t lo, hi;
  bool lock;  // else probe
};

// A kernel mapping of scattered RAM pages that free_mapped kept for reuse: not in `kmaps`, its frames
// held as FrameUse::Standby.
struct KeptMapping {
  std::uintptr_t base = 0;
  KernelMapping map;
  std::vector<std::uint64_t> pas;
};

struct ContiguousBuffer {
  std::uint64_t pa = 0;
  std::uint64_t pages = 0;
};

struct DmaState;  // the DMA adapters (hal_memory.cpp)

// A host mapping of a memory file made in the kernel's range.
struct HostRun {
  std::uint64_t bytes = 0;
  std::uint64_t off = 0;  // in its file
  int prot = 0;
  bool ram = false;        // of the RAM file (else device memory)
  std::uint64_t file = 0;  // device memory: its file's identity (a mapping keeps its file, so no other
                           // file takes that identity while the mapping lasts)
};
using HostRuns = std::map<std::uintptr_t, HostRun>;
using HostSpans = std::vector<std::pair<std::uintptr_t, std::uint64_t>>;  // (address, bytes), sorted

// The kernel's address range as a machine leaves it, with the RAM file it maps: the next machine of the
// same RAM takes both, so the mappings it makes again as they were (the same pages of the file at the same
// addresses, as a machine booted like the one before makes them; of device memory, the same pages of the
// same file, which the next machine takes back from the keeper) are found in place rather than made and
// torn down once more. Unmapping written pages of a shared file costs the host a TLB flush per mapping,
// and each page of a new mapping a fault on its first touch.
struct KernelRange {
  std::uint8_t* base = nullptr;
  std::uint64_t span = 0;
  HostRuns stale;  // mappings left in the range (nothing of the machine's any more)
  KernelRange() = default;
  KernelRange(const KernelRange&) = delete;
  KernelRange& operator=(const KernelRange&) = delete;
  ~KernelRange();
};

struct PhysicalMemory::Impl {
  explicit Impl(Kernel& kernel) : k(kernel) {}

  Kernel& k;
  mutable std::shared_mutex mu;

  // RAM: one sparse file (the banks' pages, then spare ones a request's frames may move to), with a
  // host view of it whole for device access (both kept for the process's next machine at the end).
  std::uint64_t ram_below = 0, ram_above = 0;
  int ram_fd = -1;
  std::uint64_t ram_file_bytes = 0;  // the banks' pages and the spare ones
  std::uint8_t* ram_view = nullptr;
  Frames frames;
  // Pages of the RAM file this machine may have written, a bit per page: every writable mapping of RAM
  // (kernel or user), every host address or write by physical address (device models, the firmware),
  // the page tables it writes in place. Handed on with the file, whose next user clears just these.
  std::unique_ptr<std::atomic<std::uint64_t>[]> written;
  std::uint64_t written_words = 0;

  std::map<std::uint64_t, Region> regions;  // by base
  std::vector<HostFile> retired_files;  // of removed regions, handed back at the end
  std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // handed-out BAR windows

  std::uint8_t* kbase = nullptr;
  std::uint64_t kspan = 0;
  HostRuns host_runs;  // the file mappings of this machine in the kernel's range
  HostRuns stale;      // RAM mappings the machine before left there (reused where a mapping matches)
  AddressRanges kspace;
  std::map<std::uintptr_t, KernelMapping> kmaps;
  std::map<std::uintptr_t, Guard> guards;  // host ranges (kernel or user) that stand for MMIO
  std::map<std::uintptr_t, ContiguousBuffer> contiguous;
  std::deque<KeptMapping> kept;  // oldest first
  std::uint64_t kept_pages = 0;
  std::uint64_t kept_limit = 0;  // pages

  bool user_reserved = false;
  // When the range was shared with the program (TESSIVO_USER_RANGE_SHARED): the free pieces reserved.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> user_pieces;
  AddressRanges uspace;
  std::map<std::uint32_t, AddressSpace> spaces;
  std::map<std::uintptr_t, std::uint32_t> uowner;  // user range base -> pid
  std::vector<InjectedFault> faults;
  std::atomic<bool> exit_hook{false};
  std::map<std::uint64_t, std::uint32_t> page_locks;  // page -> locks held
  std::map<std::uint32_t, std::size_t> pid_locks;     // process -> locks held on its pages
  std::size_t ended_with_locks = 0;
  std::unique_ptr<UserSpaces> user;

  std::shared_ptr<DmaState> dma;

  // Records [off, off + bytes) of the RAM file as maybe written (any lock, or none: the record is atomic).
  void mark_written(std::uint64_t off, std::uint64_t bytes) const;

  // ---- helpers (mu held) ----
  // Where pa lies; `avail` covers at least `want` bytes where they lie together (RAM: in the file too).
  Source source_of(std::uint64_t pa, std::uint64_t want = 1) const;
  const Region* region_at(std::uint64_t pa) const;
  bool collides(std::uint64_t base, std::uint64_t size, const Region* except) const;
  // Maps the pages at `va` (already reserved, PROT_NONE), MMIO pages as guard entries (per run when
  // `guard_runs`, else per page). With `populate`, pages of RAM come with their page-table entries made
  // (for memory the caller writes whole at once: one call instead of a fault per page). False when a page
  // is nothing or the host refuses; then nothing is mapped.
  bool map_host_locked(std::uint8_t* va, const std::uint64_t* pas, std::size_t n, int prot, bool guard_runs,
                       bool populate = false);
  // Returns [va, va+bytes) to PROT_NONE and drops guard entries inside it.
  void unmap_host_locked(std::uint8_t* va, std::uint64_t bytes);
  bool in_kspace(const void* va, std::uint64_t bytes) const;
  // Takes the stale mappings that meet [lo, hi) away: their parts inside `covered` (sorted spans the
  // caller maps over with MAP_FIXED right after) are left to that; the rest returns to PROT_NONE.
  void scrub_stale_locked(std::uintptr_t lo, std::uintptr_t hi, const HostSpans& covered);
  void* map_pages_locked(const std::uint64_t* pas, std::size_t n, Caching c, MapOwner owner, bool populate = false);
  bool unmap_kernel_locked(std::uintptr_t base, std::uint64_t pages, MapOwner owner);
  std::optional<std::uint64_t> kernel_physical_locked(std::uintptr_t a) const;
  std::optional<std::uint64_t> user_physical_locked(std::uintptr_t a, std::uint32_t* pid) const;
  std::uint32_t* table_entry_locked(std::uint64_t table_pa, unsigned index) const;
  void drop_pages_locked(const std::uint64_t* pas, std::size_t n);  // zeroes the contents (before a free)
  // Frame allocation that gives up the kept mappings when free frames alone cannot serve it.
  std::vector<std::uint64_t> take_scattered_locked(std::size_t n, FrameUse use, std::uint64_t low, std::uint64_t high,
                                                   bool partial, bool prefer_above_4g);
  std::optional<std::uint64_t> take_contiguous_locked(std::size_t n, FrameUse use, std::uint64_t low,
                                                      std::uint64_t high, std::uint64_t boundary);
  // Unmaps kept mappings, oldest first, until at most `keep` pages remain kept; their frames become free.
  void release_kept_locked(std::uint64_t keep);

  // Registers the clean-up of ended processes, once, when a process other than the system process
  // (which never ends) first gets a space; the process table exists by then.
  void ensure_exit_hook(std::uint32_t pid);
};

// Reverts host memory to an inaccessible reservation.
void ReserveNone(void* at, std::uint64_t bytes);

}  // namespace sim::nt

// User address spaces. Every process sees the 32-bit user range [kUserBase, kUserEnd) of the host
// address space, reserved at boot; a user address belongs to at most one process at a time (one global
// allocator, per-process ownership), so an address alone says where it lives.
//
// Each process has a simulated two-level 32-bit page table over its user range, kept in simulated
// physical pages and updated on every map and unmap (entries: frame << 12 | P | RW | U). The table is
// reachable through the self-map addresses (directory at kSelfMapDirectory, tables at kSelfMapTables).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "nt/physmem.h"
#include "win/status.h"
#include "win/types.h"

namespace sim::nt {

constexpr std::uint64_t kUserBase = 0x00010000;
constexpr std::uint64_t kUserEnd = 0x7FFF0000;
constexpr std::uint32_t kSelfMapTables = 0xC0000000;
constexpr std::uint32_t kSelfMapDirectory = 0xC0300000;
constexpr std::uint32_t kSelfMapEnd = 0xC0400000;
constexpr std::uint32_t kPteP = 1, kPteRW = 2, kPteU = 4, kPteLarge = 0x80;

class UserSpaces {
 public:
  explicit UserSpaces(PhysicalMemory::Impl& m) : m_(m) {}

  enum class Kind { Allocation, View, Reservation };
  struct Where {
    std::uint32_t pid = 0;
    Kind kind = Kind::Allocation;
    std::uintptr_t base = 0;   // start of the range that holds the address
    std::size_t size = 0;      // bytes of that range
    bool present = false;      // the address's page is mapped
    bool writable = false;
    std::uint64_t physical = 0;  // of the address, when present
    Caching caching = Caching::Cached;  // how the range was mapped
  };

  // Zeroed, writable pages of the process at a free address whose range ends at or below `below`
  // (default: anywhere; placement is top-down). Null when refused (size 0 or too large, no room, no RAM).
  void* allocate(std::uint32_t pid, std::size_t bytes, std::uint64_t below = kUserEnd);
  // A range with no pages (every access faults) for commit/decommit.
  void* reserve(std::uint32_t pid, std::size_t bytes, std::uint64_t below = kUserEnd);
  // A view of existing physical pages (RAM, device memory or MMIO, below 4 GB) in the process, at `at`
  // when given (it must be free and page aligned). The pages stay owned by whoever owns them.
  void* map_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n, bool writable, Caching c,
                  std::uint64_t below = kUserEnd, void* at = nullptr);
  // A view of a contiguous physical range (frame buffer, register aperture); carries pa's page offset.
  void* map_physical(std::uint32_t pid, std::uint64_t pa, std::size_t bytes, bool writable, Caching c,
                     std::uint64_t below = kUserEnd);
  // Maps pages into part of a reservation (pages there must be empty) / empties them again.
  bool commit(std::uint32_t pid, void* at, const std::uint64_t* pas, std::size_t n, bool writable);
  bool decommit(std::uint32_t pid, void* at, std::size_t n);
  // Frees an allocation, view or reservation given an address in its first page (what allocate or a
  // map call returned); false when the process has none there.
  bool free(std::uint32_t pid, void* base);
  // Replaces the mappings of [base, base+bytes) (bytes 0: the whole range holding base) by one page.
  NTSTATUS map_to_page(std::uint32_t pid, void* base, std::size_t bytes, std::uint64_t pa);

  // Access checks: STATUS_SUCCESS when every byte is mapped in `pid`'s ranges (writable for write) and no
  // injected fault overlaps; STATUS_ACCESS_VIOLATION otherwise. Length 0 always succeeds.
  NTSTATUS probe(std::uint32_t pid, const void* p, std::size_t n, bool write) const;
  // Like probe (with lock faults instead of probe faults), and gives each page's physical address.
  NTSTATUS lock(std::uint32_t pid, const void* p, std::size_t n, bool write, std::vector<std::uint64_t>* pas) const;
  void inject_probe_fault(std::uint32_t pid, const void* p, std::size_t n);
  void inject_lock_fault(std::uint32_t pid, const void* p, std::size_t n);
  void clear_faults();

  std::optional<Where> where(const void* p) const;
  std::size_t ranges(std::uint32_t pid) const;
  std::size_t pages(std::uint32_t pid) const;  // allocated pages the process owns (views excluded)

  // The page table. Reading a self-map address walks the process's own table (so the directory maps
  // itself at entry 0x300); an entry that is not present reads as 0.
  std::uint64_t page_directory(std::uint32_t pid);
  std::optional<std::uint32_t> read_self_map(std::uint32_t pid, std::uint32_t address);
  // Writes a directory entry of the user range (flags only) or a table entry of a mapped user page
  // (a new frame remaps the page; P and RW set the host protection). False (nothing changed) otherwise.
  bool write_self_map(std::uint32_t pid, std::uint32_t address, std::uint32_t value);
  // Physical address behind a 32-bit address of the process, walking its table (self-map included).
  std::optional<std::uint64_t> translate(std::uint32_t pid, std::uint32_t address);

  // The process ended: every range and the page table go.
  void release(std::uint32_t pid);

 private:
  PhysicalMemory::Impl& m_;
};

}  // namespace sim::nt

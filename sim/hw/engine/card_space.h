// The chip's own address space ("card addresses", 32 bits) as its bus-master engines see it: the frame
// buffer, the AGP window (through the host bridge's GART), the PCI-GART and the pooled GART, each
// decoded from the registers that place it. Every access is checked page by page: a range that any
// window does not map, or that meets an empty GART entry, reads as zeros and is not written at all, so
// an engine never touches memory outside the windows it was given.
//
// Registers (dword index; "indexed N" through the 12/13 pair, "second indexed N" through 90/91):
//   82         frame buffer: bits 0-15 start >> 16, bits 16-31 last byte >> 16
//   83, 92     AGP window: 83 as 82; 92 the bus address its first byte leads to
//   116 bit 0  PCI-GART on; 119 first card address, 120 last; table at 118 (32-bit entries), or at
//              684 (low) / 685 (high) with 64-bit entries on chips with capability word 5 bit 9
//   indexed 16 bit 0, 17, 19, 22   pooled GART (standard entries): on, first card address, table,
//              end (exclusive); chips with capability word 2 bit 2 and the 12/13 pair
//   second indexed 56 bit 0, 44    pooled GART with extended entries (capability word 5 bit 15): it
//              takes over the AGP window of 83; 44 = table address low | (bits 32-39 << 4)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sim::hw {

class Chip;

namespace reg {
constexpr std::uint32_t kAgpLocation = 83, kAgpBase = 92;
constexpr std::uint32_t kPciGartControl = 116, kPciGartTable = 118, kPciGartFirst = 119, kPciGartLast = 120,
                        kPciGartTableLow = 684, kPciGartTableHigh = 685;
constexpr std::uint32_t kPciGartOn = 0x1;
// Through the 12/13 pair.
constexpr std::uint32_t kIdxPoolGartControl = 16, kIdxPoolGartFirst = 17, kIdxPoolGartTable = 19, kIdxPoolGartEnd = 22;
// Through the 90/91 pair.
constexpr std::uint32_t kIdx2PoolGartTable = 44, kIdx2PoolGartControl = 56;
constexpr std::uint32_t kPoolGartOn = 0x1;
}  // namespace reg

namespace cap {
constexpr std::uint32_t k2PooledGart = 0x4;             // word 2 bit 2
constexpr std::uint32_t k5PciGart64 = 0x200;            // word 5 bit 9: 64-bit PCI-GART entries
constexpr std::uint32_t k5PooledGartExtended = 0x8000;  // word 5 bit 15
}  // namespace cap

struct Rect;
struct Surface;

class CardSpace {
 public:
  static constexpr std::uint64_t kPage = 4096;

  enum class Window : std::uint8_t { None, FrameBuffer, PciGart, PooledGart, Agp };
  // Where a card address leads: a frame-buffer offset, or a bus address (RAM, or the AGP aperture the
  // host bridge translates).
  struct Target {
    Window window = Window::None;
    std::uint64_t address = 0;
  };

  explicit CardSpace(Chip& chip);
  CardSpace(const CardSpace&) = delete;
  CardSpace& operator=(const CardSpace&) = delete;

  // Take the chip's lock (it is recursive, so the chip's engines call them under it).
  Target translate(std::uint32_t card);
  // False when some byte of the range is not mapped: then a read fills `buf` with zeros and a write
  // changes nothing. The address is wide so that a base plus an offset past the top of the 32-bit card
  // space is no address, rather than wrapping round to the frame buffer at 0.
  bool read(std::uint64_t card, void* buf, std::size_t n);
  bool write(std::uint64_t card, const void* buf, std::size_t n);
  // The chip's own memory behind [card, card + n) when all of it lies in the frame buffer window, else
  // null (the range then goes through read and write). For the engines' row-wise paths, under the chip's
  // lock; the caller records the layout of what it writes, as write's callers do. A large range's host
  // pages are made present first, in one request.
  std::uint8_t* frame_buffer_bytes(std::uint64_t card, std::size_t n);
  // Records in the chip's memory layout what writing rectangle `r` of `s` laid out: a tiled surface's
  // write lays out the whole tile rows it touches; a linear write makes linear only the rows it
  // rewrites whole (column 0 to the pitch): a narrower one moves bytes the model does not place, and
  // leaves the record as it was. Nothing for rows outside the frame buffer.
  void record_layout(const Surface& s, const Rect& r);
  // Accesses that found some byte unmapped, ever (the engines count their own packets' by the change).
  std::uint64_t misses() const { return misses_; }

  // A range whose bytes a reader keeps a copy of (the command processor's fetched dwords): changes()
  // moves on every access that may have written some of it since, so the copy is good while it stands
  // still. Every write through write() counts; a pointer from frame_buffer_bytes() counts when its range
  // meets the watched one, or whenever the watched range is not in the frame buffer window (memory
  // behind the other windows may be the frame buffer again). Under the chip's lock.
  void watch(std::uint64_t card, std::size_t n);
  std::uint64_t changes() const { return changes_; }

  // The same for the command processor and the engines, which run under the chip's lock: without
  // taking it again on every fetch, write-back and row.
  bool read_locked(std::uint64_t card, void* buf, std::size_t n) { return access(card, buf, n, false); }
  bool write_locked(std::uint64_t card, const void* buf, std::size_t n) {
    return access(card, const_cast<void*>(buf), n, true);
  }
  std::uint8_t* frame_buffer_bytes_locked(std::uint64_t card, std::size_t n);
  void record_layout_locked(const Surface& s, const Rect& r);
  void watch_locked(std::uint64_t card, std::size_t n);

 private:
  Target translate_locked(std::uint32_t card);
  Target gart_entry(Window w, std::uint64_t table, std::uint64_t index, bool wide, bool extended_format);
  bool access(std::uint64_t card, void* buf, std::size_t n, bool write);  // under the chip's lock
  void make_present_locked(std::uint64_t offset, std::size_t n);

  Chip& chip_;
  // Frame-buffer chunks whose host pages were made present, one bit each, for the memory at
  // present_of_: a screen-sized fill or copy would otherwise take one host fault per 4 KB page it
  // reaches first. Guarded by the chip's lock.
  std::vector<std::uint64_t> present_;
  const std::uint8_t* present_of_ = nullptr;
  std::uint64_t misses_ = 0;  // guarded by the chip's lock
  // The watched range as frame-buffer offsets [begin, end); begin > end when it is not in the window.
  std::uint64_t watch_begin_ = 1, watch_end_ = 0;
  std::uint64_t changes_ = 0;
};

std::string_view to_string(CardSpace::Window w);

}  // namespace sim::hw

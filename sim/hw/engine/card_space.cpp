/*
 * Turns 32-bit card addresses into frame-buffer offsets or bus addresses and moves bytes through
 * that translation. translate_locked tries the frame buffer, the PCI-GART, the standard pooled
 * GART and the AGP window in that order; the first one holding the address decides, even if it
 * then maps nothing. access copies straight through when a range lies in the frame buffer, and
 * otherwise translates page by page before it copies. A change counter and one watched range tell
 * a reader of cached bytes when to fetch again. The _locked methods and access count on the caller
 * holding the chip's lock.
 */
#include "hw/engine/card_space.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "hw/chip.h"
#include "hw/engine/surface.h"
#include "hw/memory_layout.h"
#include "hw/registers.h"

namespace sim::hw {

namespace {

struct Range {
  std::uint64_t first = 1, last = 0;  // inclusive; empty when first > last
  bool holds(std::uint64_t a) const { return first <= last && a >= first && a <= last; }
};

// The location format of 82 and 83: start and last byte in 64 KB units.
Range Location(std::uint32_t v) { return {std::uint64_t(v & 0xFFFF) << 16, std::uint64_t(v & 0xFFFF0000u) | 0xFFFF}; }

}  // namespace

std::string_view to_string(CardSpace::Window w) {
  switch (w) {
    case CardSpace::Window::None: return "none";
    case CardSpace::Window::FrameBuffer: return "frame buffer";
    case CardSpace::Window::PciGart: return "PCI-GART";
    case CardSpace::Window::PooledGart: return "pooled GART";
    case CardSpace::Window::Agp: return "AGP";
  }
  return "?";
}

CardSpace::CardSpace(Chip& chip) : chip_(chip) {}

CardSpace::Target CardSpace::translate(std::uint32_t card) {
  std::lock_guard g(chip_.mu_);
  return translate_locked(card);
}

// Returns the page's bus address with its low 12 bits zero, so that the caller can add the offset
// within the page. A missing bus, a failed table read and an empty entry give the same result,
// Window::None.
CardSpace::Target CardSpace::gart_entry(Window w, std::uint64_t table, std::uint64_t index, bool wide,
                                        bool extended_format) {
  if (!chip_.dma_) return {};
  std::uint64_t pa = 0;
  if (wide) {
    std::uint32_t e[2] = {};
    if (!chip_.dma_->dma_read(table + 8 * index, e, 8)) return {};
    pa = (std::uint64_t(e[1]) << 32 | e[0]) & ~(kPage - 1);
    // Both halves must be zero for the entry to be empty: one with only low flag bits set still
    // maps the page at address 0.
    if (!e[0] && !e[1]) return {};
    return {w, pa};
  }
  std::uint32_t e = 0;
  if (!chip_.dma_->dma_read(table + 4 * index, &e, 4) || !e) return {};
  switch (w) {
    // 0x0123456C in the standard format gives page 0x123456000: bits 4-23 hold 0x23456 and the top
    // byte holds 0x01. In the extended format 0x2345601D gives the same page, with 0x01 taken from
    // bits 4-11.
    case Window::PooledGart:
      pa = extended_format ? (e & 0xFFFFF000u) | std::uint64_t((e >> 4) & 0xFF) << 32
                           : std::uint64_t((e >> 4) & 0xFFFFF) << 12 | std::uint64_t(e >> 24) << 32;
      break;
    default: pa = e & 0xFFFFF000u; break;
  }
  return {w, pa};
}

CardSpace::Target CardSpace::translate_locked(std::uint32_t card) {
  const auto& r = chip_.regs_;
  const auto& caps = chip_.preset_.caps;
  const std::uint64_t a = card;

  // The frame buffer comes first; beyond the installed memory its window maps nothing.
  const Range fb = Location(r[reg::kFbLocation]);
  // With 0x20FF2000 in the register the window runs from 0x20000000 to 0x20FFFFFF, and card
  // address 0x20000010 is offset 0x10.
  if (fb.holds(a)) {
    const std::uint64_t off = a - fb.first;
    return off < chip_.memory_bytes_ ? Target{Window::FrameBuffer, off} : Target{};
  }

  if (r[reg::kPciGartControl] & reg::kPciGartOn) {
    const Range g{r[reg::kPciGartFirst], r[reg::kPciGartLast]};
    if (g.holds(a)) {
      const bool wide = caps[5] & cap::k5PciGart64;
      const std::uint64_t table =
          wide ? (std::uint64_t(r[reg::kPciGartTableHigh]) << 32 | r[reg::kPciGartTableLow]) & ~0xFFFull
               : r[reg::kPciGartTable] & ~0xFFFull;
      // Card address 0x08003010 in a window starting at 0x08000000 uses entry 3, and the next line
      // puts back its page offset 0x010. A None target keeps address 0.
      Target t = gart_entry(Window::PciGart, table, (a - g.first) / kPage, wide, false);
      if (t.window != Window::None) t.address |= a & (kPage - 1);
      return t;
    }
  }

  const bool pooled = caps[2] & cap::k2PooledGart;
  const bool extended = caps[5] & cap::k5PooledGartExtended;
  if (pooled && !extended) {
    const auto& ix = chip_.pcie_index_;
    if (ix[reg::kIdxPoolGartControl] & reg::kPoolGartOn) {
      const std::uint64_t first = ix[reg::kIdxPoolGartFirst], end = ix[reg::kIdxPoolGartEnd];
      if (end > first && a >= first && a < end) {
        Target t =
            gart_entry(Window::PooledGart, ix[reg::kIdxPoolGartTable] & ~0xFFFull, (a - first) / kPage, false, false);
        if (t.window != Window::None) t.address |= a & (kPage - 1);
        return t;
      }
    }
  }

  const Range agp = Location(r[reg::kAgpLocation]);
  if (agp.holds(a)) {
    if (pooled && extended && (chip_.index2_[reg::kIdx2PoolGartControl] & reg::kPoolGartOn)) {
      const std::uint32_t t44 = chip_.index2_[reg::kIdx2PoolGartTable];
      // 0x00100010 in the register puts the table at 0x100100000: bits 4-11 carry address bits
      // 32-39, so they are masked out of the low part.
      const std::uint64_t table = (t44 & 0xFFFFF000u) | std::uint64_t((t44 >> 4) & 0xFF) << 32;
      Target t = gart_entry(Window::PooledGart, table, (a - agp.first) / kPage, false, true);
      if (t.window != Window::None) t.address |= a & (kPage - 1);
      return t;
    }
    return {Window::Agp, std::uint64_t(r[reg::kAgpBase]) + (a - agp.first)};
  }
  return {};
}

bool CardSpace::access(std::uint64_t card, void* buf, std::size_t n, bool write) {
  auto* bytes = static_cast<std::uint8_t*>(buf);
  // A failed read clears the whole buffer, including pieces already copied, and an access counts
  // as one miss however many pages it spans.
  auto fail = [&] {
    if (!write) std::memset(buf, 0, n);
    ++misses_;
    return false;
  };
  if (n == 0) return true;
  // Counted before the checks, so a write that fails also moves the counter; that costs a watcher
  // a fetch but cannot leave it with stale bytes.
  if (write) ++changes_;
  // Comparing with the room left avoids overflow in card + n: 8 bytes at 0xFFFFFFFC have room for
  // 4 and fail.
  if (card > (1ull << 32) || n > (1ull << 32) - card) return fail();
  // All of it in the frame buffer (the window comes first in translation and is one run): one copy.
  const Range fb = Location(chip_.regs_[reg::kFbLocation]);
  if (fb.holds(card) && fb.holds(card + n - 1) && card - fb.first + n <= chip_.memory_bytes_) {
    std::uint8_t* at = chip_.fb_ + (card - fb.first);
    if (write)
      std::memcpy(at, bytes, n);
    else
      std::memcpy(bytes, at, n);
    return true;
  }
  // Translate every page first: a write happens whole or not at all.
  struct Piece {
    Target t;
    std::size_t at, len;
  };
  // Twenty-four pieces cover 96 KB from a page boundary without an allocation. Later ones go to
  // the vector in order, which is why the copy loop subtracts kInline.
  constexpr std::size_t kInline = 24;
  Piece inline_pieces[kInline];
  std::vector<Piece> more;
  std::size_t count = 0;
  for (std::size_t done = 0; done < n;) {
    const std::uint64_t a = card + done;
    // Cuts at page ends: 8 bytes at 0x08000FFC become 4 bytes on that page and 4 on the next.
    const std::size_t len = std::min<std::size_t>(n - done, kPage - (a & (kPage - 1)));
    Target t = translate_locked(std::uint32_t(a));
    if (t.window == Window::None) return fail();
    if (t.window == Window::FrameBuffer) {
      if (t.address + len > chip_.memory_bytes_) return fail();
    } else if (!chip_.dma_ || !chip_.dma_->dma_is_memory(t.address, len)) {
      return fail();
    }
    Piece p{t, done, len};
    if (count < kInline)
      inline_pieces[count] = p;
    else
      more.push_back(p);
    ++count;
    done += len;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const Piece& p = i < kInline ? inline_pieces[i] : more[i - kInline];
    if (p.t.window == Window::FrameBuffer) {
      if (write)
        std::memcpy(chip_.fb_ + p.t.address, bytes + p.at, p.len);
      else
        std::memcpy(bytes + p.at, chip_.fb_ + p.t.address, p.len);
      continue;
    }
    const bool ok = write ? chip_.dma_->dma_write(p.t.address, bytes + p.at, p.len)
                          : chip_.dma_->dma_read(p.t.address, bytes + p.at, p.len);
    if (!ok) return fail();
  }
  return true;
}

std::uint8_t* CardSpace::frame_buffer_bytes(std::uint64_t card, std::size_t n) {
  std::lock_guard g(chip_.mu_);
  return frame_buffer_bytes_locked(card, n);
}

std::uint8_t* CardSpace::frame_buffer_bytes_locked(std::uint64_t card, std::size_t n) {
  if (n == 0 || card >= (1ull << 32) || n > (1ull << 32) - card) return nullptr;
  // The window is one run of the chip's memory: both ends inside it (and inside the memory) hold all between.
  const Range fb = Location(chip_.regs_[reg::kFbLocation]);
  if (!fb.holds(card) || !fb.holds(card + n - 1)) return nullptr;
  const std::uint64_t off = card - fb.first;
  if (off + n > chip_.memory_bytes_) return nullptr;
  // The caller may write through the pointer unseen, so handing it out counts as a change if it
  // overlaps the watched range, or if that range has no known frame-buffer offsets.
  if (watch_begin_ > watch_end_ || (off < watch_end_ && off + n > watch_begin_)) ++changes_;
  make_present_locked(off, n);
  return chip_.fb_ + off;
}

void CardSpace::make_present_locked(std::uint64_t offset, std::size_t n) {
  constexpr std::uint64_t kChunk = 64 << 10, kLarge = 128 << 10;
  if (n < kLarge || !chip_.fb_) return;
  if (present_of_ != chip_.fb_) {  // another memory (attached, or lost and made again): nothing known
    present_.assign(std::size_t((chip_.memory_bytes_ / kChunk + 63) / 64), 0);
    present_of_ = chip_.fb_;
  }
  // Chunks are rounded outwards: 128 KB at offset 96 KB touches chunks 1 to 3.
  const std::uint64_t first = offset / kChunk, last = std::min((offset + n - 1) / kChunk, present_.size() * 64 - 1);
  auto known = [&](std::uint64_t c) { return (present_[c / 64] >> (c % 64)) & 1; };
  std::uint64_t c = first;
  while (c <= last && known(c)) ++c;
  if (c > last) return;
  // Best effort: where the host cannot, the pages still come one fault at a time. Contents are unchanged.
  const std::uint64_t end = std::min((last + 1) * kChunk, chip_.memory_bytes_);
  madvise(chip_.fb_ + c * kChunk, end - c * kChunk, MADV_POPULATE_WRITE);
  // Marked even if the host refused, so the request is not repeated on later calls.
  for (; c <= last; ++c) present_[c / 64] |= std::uint64_t(1) << (c % 64);
}

void CardSpace::watch(std::uint64_t card, std::size_t n) {
  std::lock_guard g(chip_.mu_);
  watch_locked(card, n);
}

void CardSpace::watch_locked(std::uint64_t card, std::size_t n) {
  // A begin above the end means no known range; setting it first leaves that state behind on the
  // early returns below.
  watch_begin_ = 1, watch_end_ = 0;
  if (n == 0 || card >= (1ull << 32) || n > (1ull << 32) - card) return;
  const Range fb = Location(chip_.regs_[reg::kFbLocation]);
  if (!fb.holds(card) || !fb.holds(card + n - 1) || card - fb.first + n > chip_.memory_bytes_) return;
  watch_begin_ = card - fb.first;
  watch_end_ = watch_begin_ + n;
}

bool CardSpace::read(std::uint64_t card, void* buf, std::size_t n) {
  std::lock_guard g(chip_.mu_);
  return read_locked(card, buf, n);
}

bool CardSpace::write(std::uint64_t card, const void* buf, std::size_t n) {
  std::lock_guard g(chip_.mu_);
  return write_locked(card, buf, n);
}

void CardSpace::record_layout(const Surface& s, const Rect& r) {
  std::lock_guard g(chip_.mu_);
  record_layout_locked(s, r);
}

void CardSpace::record_layout_locked(const Surface& s, const Rect& r) {
  const std::int32_t y0 = r.y0, y1 = r.y1;
  if (y0 < 0 || y0 >= y1 || r.x0 >= r.x1) return;
  // A linear write matters only when there is a record to override and whole rows are covered:
  // with bpp 4 and pitch 4096, x must run from 0 to at least 1024.
  if (s.tiling == layout::kLinear &&
      (chip_.layout_.empty() || r.x0 > 0 || std::uint64_t(r.x1) * s.bpp < s.pitch))
    return;
  const std::uint64_t lines = layout::TileOf(s.tiling).lines, row = layout::TileRowBytes(s.tiling, s.pitch);
  const std::uint64_t begin = s.card + std::uint64_t(y0) / lines * row;
  const std::uint64_t end = s.card + (std::uint64_t(y1) + lines - 1) / lines * row;
  if (begin >= (1ull << 32)) return;
  const Target t = translate_locked(std::uint32_t(begin));
  if (t.window != Window::FrameBuffer || t.address >= chip_.memory_bytes_) return;
  chip_.layout_.record(t.address, std::min<std::uint64_t>(t.address + (end - begin), chip_.memory_bytes_),
                       {s.tiling, t.address - (begin - s.card), s.pitch});
}

}  // namespace sim::hw

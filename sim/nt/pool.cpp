/*
 * Hands out tagged kernel memory from size-class slots or whole mapped pages and books each block
 * in a ledger. allocate() checks IRQL and arguments, picks the source by size under a single
 * mutex, then enters the block in the live map and in the counts per tag and in total. free()
 * starts from the live map, so a pointer missing there is misuse; otherwise it undoes the counts
 * and queues the slot again or gives the pages back. Bug checks are raised with the mutex
 * released. Bytes outside a live block's requested size stay poisoned for AddressSanitizer.
 */
#include "nt/pool.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "nt/cpu.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/physmem_internal.h"
#include "win/ke.h"
#include "win/mm.h"

namespace sim::nt {

namespace {

constexpr std::size_t kMinSlot = 16;
constexpr std::size_t kMaxSlot = 2048;
constexpr std::size_t kClasses = 8;     // 16 .. 2048
constexpr std::size_t kLarge = kClasses;
constexpr std::size_t kCacheLine = 64;
constexpr std::uint64_t kMaxBlock = 1ull << 30;
// A block freed longer ago than this many frees is reported as an unknown address, no longer as a
// double free.
constexpr std::size_t kFreedHistory = 16384;
constexpr std::uint8_t kFreshFill = 0xA5;  // fresh pool is not zeroed, as on a real machine

// Smallest class whose slot holds the size: 16 gives 0, 24 gives 1 (32 bytes), 2000 gives 7 (2048
// bytes). Sizes above kMaxSlot must not come here, since 2049 would give 8, which is no slot
// class.
std::size_t ClassOf(std::size_t bytes) {
  std::size_t c = 0;
  for (std::size_t s = kMinSlot; s < bytes; s <<= 1) ++c;
  return c;
}
std::size_t SlotSize(std::size_t c) { return kMinSlot << c; }

bool ValidType(int t) {
  return t == NonPagedPool || t == PagedPool || t == NonPagedPoolMustSucceed || t == NonPagedPoolCacheAligned ||
         t == PagedPoolCacheAligned;
}
bool Paged(int t) { return t == PagedPool || t == PagedPoolCacheAligned; }

}  // namespace

// Reads the lowest byte first, so 0x656E6F4E gives "None". Unprintable bytes become dots, which
// keeps the text at four characters.
std::string PoolTagText(ULONG tag) {
  std::string s;
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

struct Pool::Impl {
  explicit Impl(Kernel& kernel) : k(kernel) {}

  struct Live {
    std::size_t size;
    ULONG tag;
    int type;
    std::size_t cls;                // kLarge: pages of its own
    std::vector<std::uint64_t> pas; // large blocks
  };
  struct Count {
    std::uint64_t blocks = 0, bytes = 0;
  };

  Kernel& k;
  mutable std::mutex mu;
  std::array<std::deque<std::uint8_t*>, kClasses> free_slots;
  std::vector<std::uint8_t*> slab_pages;
  std::unordered_map<std::uintptr_t, Live> live;
  // Recently freed block addresses (to tell a double free from a wild pointer), oldest forgotten first.
  std::unordered_map<std::uintptr_t, std::uint64_t> freed;  // address -> generation of its entry
  std::deque<std::pair<std::uintptr_t, std::uint64_t>> freed_order;
  std::uint64_t generation = 0;
  std::map<ULONG, Count> per_tag;
  Count total;
  unsigned fail_n = 0;
  std::optional<ULONG> fail_tag;
  std::optional<std::size_t> fail_bytes;

  // Called with mu held when a class has run dry. On failure nothing is kept: a page that cannot
  // be mapped goes back.
  bool refill(std::size_t c) {
    auto& phys = k.phys();
    auto pas = phys.allocate_pages(1, FrameUse::Pool);
    if (pas.empty()) return false;
    auto* page = static_cast<std::uint8_t*>(phys.map_pages(pas.data(), 1, Caching::Cached, MapOwner::Pool));
    if (!page) {
      phys.free_pages(pas.data(), 1);
      return false;
    }
    ASAN_POISON_MEMORY_REGION(page, kPageSize);
    slab_pages.push_back(page);
    // Slot sizes are powers of two that divide the page, so a slot is aligned to its own size; a
    // 4096-byte page gives 256 slots of 16 bytes or 2 of 2048.
    for (std::size_t off = 0; off < kPageSize; off += SlotSize(c)) free_slots[c].push_back(page + off);
    return true;
  }

  // Rounds up to whole pages: 12293 bytes take 4, leaving 4091 bytes of poisoned slack. rec.pas
  // receives the page list, whose length free() later uses as the page count.
  std::uint8_t* take_large(std::size_t bytes, Live& rec) {
    std::size_t pages = (bytes + kPageSize - 1) >> kPageShift;
    auto* va = static_cast<std::uint8_t*>(
        k.phys().allocate_mapped(pages, FrameUse::Pool, Caching::Cached, MapOwner::Pool, &rec.pas));
    if (!va) return nullptr;
    ASAN_POISON_MEMORY_REGION(va + bytes, (pages << kPageShift) - bytes);  // the slack after the block
    return va;
  }

  // An address freed, reused and freed again has two queue entries. If their generations are 1 and
  // 5, dropping the first finds 5 in the map and leaves the newer entry alone. Needs mu held.
  void note_freed(std::uintptr_t a) {
    freed[a] = ++generation;
    freed_order.emplace_back(a, generation);
    while (freed_order.size() > kFreedHistory) {
      auto [old, gen] = freed_order.front();
      freed_order.pop_front();
      auto it = freed.find(old);
      if (it != freed.end() && it->second == gen) freed.erase(it);
    }
  }
};

Pool::Pool(Kernel& k) : impl_(std::make_unique<Impl>(k)) {}

Pool::~Pool() {
  // The memory goes with the physical memory; only leave no poisoned shadow behind for later users
  // of these host addresses.
  for (auto* page : impl_->slab_pages) ASAN_UNPOISON_MEMORY_REGION(page, kPageSize);
  for (auto& [a, l] : impl_->live)
    if (l.cls == kLarge) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(a), l.pas.size() << kPageShift);
}

// Refuses a wrong IRQL before looking at type or size, so even a zero-byte request at too high a
// level stops the machine.
void* Pool::allocate(int type, std::size_t bytes, ULONG tag) {
  KIRQL irql = Cpu::irql();
  if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && Paged(type)))
    KeBugCheckEx(kBadPoolCaller, kPoolAllocIrql, irql, static_cast<ULONG_PTR>(type), bytes);
  if (!ValidType(type) || bytes == 0 || bytes > kMaxBlock) return nullptr;
  bool must = type == NonPagedPoolMustSucceed;
  std::uint8_t* p = nullptr;
  {
    std::lock_guard lk(impl_->mu);
    Impl& m = *impl_;
    // A filter that is not set matches everything; a request that does not match leaves the count
    // as it is.
    bool injected = m.fail_n && (!m.fail_tag || *m.fail_tag == tag) && (!m.fail_bytes || *m.fail_bytes == bytes);
    if (injected) {
      m.fail_n--;
    } else {
      // Raising the size picks a slot aligned to at least a cache line: 8 bytes become 64, class
      // 2. The ledger still records 8.
      std::size_t want = (type == NonPagedPoolCacheAligned || type == PagedPoolCacheAligned) ? std::max(bytes, kCacheLine)
                                                                                             : bytes;
      Impl::Live rec{bytes, tag, type, kLarge, {}};
      if (want <= kMaxSlot) {
        std::size_t c = ClassOf(want);
        if (!m.free_slots[c].empty() || m.refill(c)) {
          p = m.free_slots[c].front();
          m.free_slots[c].pop_front();
          rec.cls = c;
        }
      } else {
        p = m.take_large(bytes, rec);
      }
      if (p) {
        // Just the requested bytes are opened; the rest of a slot stays poisoned, so a small
        // overrun is caught.
        ASAN_UNPOISON_MEMORY_REGION(p, bytes);
        std::memset(p, kFreshFill, bytes);
        auto a = reinterpret_cast<std::uintptr_t>(p);
        m.freed.erase(a);
        m.live.emplace(a, std::move(rec));
        auto& t = m.per_tag[tag];
        t.blocks++;
        t.bytes += bytes;
        m.total.blocks++;
        m.total.bytes += bytes;
      }
    }
  }
  if (!p && must) KeBugCheckEx(kMustSucceedPoolEmpty, bytes, 0, 0, 0);
  return p;
}

// The three checks run before anything changes, so misuse leaves the ledger intact. Null is not in
// the live map and counts as an unknown address.
void Pool::free(void* p, std::optional<ULONG> tag) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  KIRQL irql = Cpu::irql();
  Impl& m = *impl_;
  Impl::Live rec;
  {
    std::unique_lock lk(m.mu);
    auto it = m.live.find(a);
    if (it == m.live.end()) {
      bool twice = m.freed.count(a) != 0;
      lk.unlock();
      KeBugCheckEx(kBadPoolCaller, twice ? kPoolDoubleFree : kPoolUnknownAddress, a, 0, 0);
    }
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && Paged(it->second.type))) {
      // Copied while locked: after the unlock another thread could erase the entry.
      int type = it->second.type;
      lk.unlock();
      KeBugCheckEx(kBadPoolCaller, kPoolFreeIrql, irql, static_cast<ULONG_PTR>(type), a);
    }
    if (tag && *tag != it->second.tag) {
      ULONG mine = it->second.tag;
      lk.unlock();
      KeBugCheckEx(kBadPoolCaller, kPoolTagMismatch, a, *tag, mine);
    }
    // Moved out because the large path still needs the page list after the entry is gone and the
    // lock released.
    rec = std::move(it->second);
    m.live.erase(it);
    auto& t = m.per_tag[rec.tag];
    t.blocks--;
    t.bytes -= rec.size;
    // t dangles after this erase. Removing empty tags makes report() return an empty string once
    // everything is freed.
    if (t.blocks == 0) m.per_tag.erase(rec.tag);
    m.total.blocks--;
    m.total.bytes -= rec.size;
    m.note_freed(a);
    if (rec.cls != kLarge) {
      ASAN_POISON_MEMORY_REGION(p, SlotSize(rec.cls));
      m.free_slots[rec.cls].push_back(static_cast<std::uint8_t*>(p));  // reused last: stale users are caught
      return;
    }
  }
  // A large block's pages go back at once: its addresses are no kernel mapping any more (the host keeps
  // the mapping for a later block of that size).
  ASAN_UNPOISON_MEMORY_REGION(p, rec.pas.size() << kPageShift);
  // Needs no pool lock: the block has left the live map, so a second free cannot reach it.
  m.k.phys().free_mapped(p, rec.pas.size(), MapOwner::Pool);
}

std::uint64_t Pool::bytes(ULONG tag) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->per_tag.find(tag);
  return it == impl_->per_tag.end() ? 0 : it->second.bytes;
}

std::uint64_t Pool::blocks(ULONG tag) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->per_tag.find(tag);
  return it == impl_->per_tag.end() ? 0 : it->second.blocks;
}

std::uint64_t Pool::total_bytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total.bytes;
}

std::uint64_t Pool::total_blocks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->total.blocks;
}

std::optional<Pool::Block> Pool::find(const void* p) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->live.find(reinterpret_cast<std::uintptr_t>(p));
  if (it == impl_->live.end()) return std::nullopt;
  return Block{const_cast<void*>(p), it->second.size, it->second.tag, it->second.type};
}

std::vector<Pool::Block> Pool::live() const {
  std::vector<Block> out;
  {
    std::lock_guard lk(impl_->mu);
    for (auto& [a, l] : impl_->live) out.push_back({reinterpret_cast<void*>(a), l.size, l.tag, l.type});
  }
  std::sort(out.begin(), out.end(), [](const Block& x, const Block& y) { return x.address < y.address; });
  return out;
}

std::string Pool::report() const {
  std::lock_guard lk(impl_->mu);
  std::string s;
  for (auto& [tag, c] : impl_->per_tag) {
    char line[96];
    std::snprintf(line, sizeof line, "'%s' (0x%08X): %llu blocks, %llu bytes\n", PoolTagText(tag).c_str(), tag,
                  static_cast<unsigned long long>(c.blocks), static_cast<unsigned long long>(c.bytes));
    s += line;
  }
  return s;
}

// Replaces an earlier injection rather than adding to it; an n of 0 cancels it.
void Pool::fail_next(unsigned n, std::optional<ULONG> tag, std::optional<std::size_t> bytes) {
  std::lock_guard lk(impl_->mu);
  impl_->fail_n = n;
  impl_->fail_tag = tag;
  impl_->fail_bytes = bytes;
}

unsigned Pool::failures_pending() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fail_n;
}

}  // namespace sim::nt

// ---- driver calls ----

using sim::nt::Kernel;

extern "C" {

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  return Kernel::current().pool().allocate(type, bytes, tag);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T bytes) {
  return Kernel::current().pool().allocate(type, bytes, sim::nt::kPoolTagNone);
}

void ExFreePoolWithTag(PVOID p, ULONG tag) { Kernel::current().pool().free(p, tag); }

void ExFreePool(PVOID p) { Kernel::current().pool().free(p, std::nullopt); }

}  // extern "C"

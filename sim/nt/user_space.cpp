/*
 * Keeps three records of each user mapping in step: the host mapping, a two-level page table held
 * in simulated RAM, and a per-range record of frames and ownership. The public methods take m_.mu,
 * exclusively wherever something changes, and then call the helpers whose names end in Locked. New
 * ranges all go through NewRangeLocked, which finds address space, makes tables, maps host pages,
 * fills entries and lists the base in both ranges and uowner; FreeRangeLocked undoes this. Access
 * checks trust the table entries, while user_physical_locked reads the frame list of the range, so
 * a change to one must reach the other under the same lock.
 */
#include "nt/user_space.h"

#include <sys/mman.h>

#include <algorithm>

#include "nt/kernel.h"
#include "nt/physmem_internal.h"

namespace sim::nt {

namespace {

constexpr std::uint64_t kPageMask = kPageSize - 1;
// A directory entry covers 4 MB, so 0xC0000000 >> 22 is 0x300. With that slot pointing back at the
// directory, one step of the walk is spent on the directory itself, and the second step then
// yields a table instead of a data page.
constexpr unsigned kSelfMapSlot = kSelfMapTables >> 22;  // 0x300
// 512 entries of 4 MB each. Slot 0x300 (768) lies above them, so loops bounded by this never take
// the self-map for an ordinary table.
constexpr unsigned kUserDirectoryEntries = 512;          // entries that cover [0, 2 GB)
// Page counts are capped by this before they are shifted into bytes, which keeps the shifts from
// overflowing.
constexpr std::uint64_t kMaxUserPages = (kUserEnd - kUserBase) >> kPageShift;

using Impl = PhysicalMemory::Impl;

// Counts the pages that [a, a + n) touches, including the offset into the first one: a = 0xFFC, n
// = 8 gives (0xFFC + 8 + 0xFFF) >> 12 = 2. The result is 0 for an empty, wrapping or oversized
// range, and callers treat 0 as a refusal.
std::uint64_t Pages(std::uint64_t a, std::uint64_t n) {
  if (n == 0 || a + n < a) return 0;
  std::uint64_t p = ((a & kPageMask) + n + kPageMask) >> kPageShift;
  return p <= kMaxUserPages ? p : 0;
}

// Compares n with the room left instead of adding a + n, which could wrap for a huge n. The test
// of a against kUserEnd must come first, or the subtraction would go below zero.
bool InUserRange(std::uint64_t a, std::uint64_t n) { return a >= kUserBase && a <= kUserEnd && n <= kUserEnd - a; }

// Only P and RW decide the host protection; the U bit changes nothing here.
int ProtOf(std::uint32_t pte) {
  if (!(pte & kPteP)) return PROT_NONE;
  return (pte & kPteRW) ? PROT_READ | PROT_WRITE : PROT_READ;
}

// The frame address fills the upper 20 bits and the flags sit in the lower 12: 0x12345000 writable
// becomes 0x12345007. The address must be below 4 GB or the cast would cut it.
std::uint32_t PteFor(std::uint64_t pa, bool writable) {
  return static_cast<std::uint32_t>(pa & ~kPageMask) | kPteP | kPteU | (writable ? kPteRW : 0);
}

// ---- the page table (mu held) ----

AddressSpace* SpaceLocked(Impl& m, std::uint32_t pid, bool create) {
  auto it = m.spaces.find(pid);
  if (it != m.spaces.end()) return &it->second;
  if (!create) return nullptr;
  // The directory page is taken before anything is added to m.spaces, so running out of RAM leaves
  // no space without a directory.
  auto pd = m.take_scattered_locked(1, FrameUse::PageTable, 0, k4G - 1, false, false);
  if (pd.empty()) return nullptr;
  AddressSpace& s = m.spaces[pid];
  s.directory = pd[0];
  // The directory maps itself, so the tables appear at 0xC0000000 and the directory at 0xC0300000.
  *m.table_entry_locked(s.directory, kSelfMapSlot) = static_cast<std::uint32_t>(pd[0]) | kPteP | kPteRW;
  return &s;
}

// Bits 31-22 choose the directory entry and bits 21-12 the table entry. A missing table gives 0,
// which callers can treat like any entry without P. For a self-map address the value returned is
// the entry of the table or directory page that backs it.
std::uint32_t PteLocked(const Impl& m, const AddressSpace& s, std::uint64_t va) {
  std::uint32_t pde = *m.table_entry_locked(s.directory, static_cast<unsigned>(va >> 22));
  if (!(pde & kPteP)) return 0;
  return *m.table_entry_locked(pde & ~kPageMask, static_cast<unsigned>((va >> kPageShift) & 0x3FF));
}

// Page tables for every page of [va, va + pages); false when RAM runs out (tables made so far stay).
bool EnsureTablesLocked(Impl& m, AddressSpace& s, std::uint64_t va, std::uint64_t pages) {
  // The bound is the slot of the last byte, so a range ending on a 4 MB border needs no extra
  // table: va 0x400000 with 1024 pages ends at 0x7FFFFF and stays in slot 1. With pages = 0 the
  // bound would be wrong, so callers pass at least one.
  for (std::uint64_t i = va >> 22; i <= (va + (pages << kPageShift) - 1) >> 22; ++i) {
    std::uint32_t* pde = m.table_entry_locked(s.directory, static_cast<unsigned>(i));
    // Tables left by an earlier range or a failed attempt are reused; they are given back only in
    // release.
    if (*pde & kPteP) continue;
    auto pt = m.take_scattered_locked(1, FrameUse::PageTable, 0, k4G - 1, false, false);
    if (pt.empty()) return false;
    *pde = static_cast<std::uint32_t>(pt[0]) | kPteP | kPteRW | kPteU;
  }
  return true;
}

// Changes the entry alone. The caller must bring the host mapping and the range's frame list in
// line before it drops mu.
void SetPteLocked(Impl& m, AddressSpace& s, std::uint64_t va, std::uint32_t value) {
  std::uint32_t pde = *m.table_entry_locked(s.directory, static_cast<unsigned>(va >> 22));
  if (!(pde & kPteP)) return;  // only clearing can reach here without a table
  *m.table_entry_locked(pde & ~kPageMask, static_cast<unsigned>((va >> kPageShift) & 0x3FF)) = value;
}

// The range of `pid` that holds address a.
std::pair<std::uintptr_t, UserRange*> RangeLocked(Impl& m, std::uint32_t pid, std::uintptr_t a) {
  // Steps back from the first base above a to the last base at or below it. uowner spans all
  // processes, so that base may belong to another pid and is then refused.
  auto o = m.uowner.upper_bound(a);
  if (o == m.uowner.begin()) return {0, nullptr};
  --o;
  if (o->second != pid) return {0, nullptr};
  AddressSpace& s = m.spaces.at(pid);
  // at() relies on uowner and ranges listing the same bases, which is why they are always updated
  // together.
  UserRange& r = s.ranges.at(o->first);
  // The nearest range may end before a, for instance when a is in the guard page, which r.pages
  // does not count.
  if (a - o->first >= (r.pages << kPageShift)) return {0, nullptr};
  return {o->first, &r};
}

// The cast only lets both overloads share one lookup; the other one changes nothing, so this is
// fine under a shared lock.
std::pair<std::uintptr_t, const UserRange*> RangeLocked(const Impl& m, std::uint32_t pid, std::uintptr_t a) {
  auto [b, r] = RangeLocked(const_cast<Impl&>(m), pid, a);
  return {b, r};
}

// A page can be shown to a process when it is backed and its frame fits a 32-bit entry.
bool Viewable(const Impl& m, std::uint64_t pa) {
  // An address with a page offset is refused because an entry has no bits to hold it.
  return !(pa & kPageMask) && pa < k4G && m.source_of(pa).kind != Source::None;
}

// Takes address space for a new range; 0 when there is no room.
std::uintptr_t PlaceLocked(Impl& m, std::uint64_t pages, std::uint64_t below, void* at, std::uint64_t* reserved) {
  // A caller-chosen address gets exactly its pages and no guard page. Either way *reserved
  // receives the size that must later go back to uspace.
  if (at) {
    auto a = reinterpret_cast<std::uintptr_t>(at);
    if ((a & kPageMask) || !InUserRange(a, pages << kPageShift) || a + (pages << kPageShift) > below) return 0;
    *reserved = pages << kPageShift;
    return m.uspace.take_at(a, *reserved) ? a : 0;
  }
  *reserved = (pages + 1) << kPageShift;  // and a guard page after it
  // The guard page has to fit under the limit too: one page with below = 0x11000 needs 0x2000
  // bytes from 0x10000 and finds no room.
  auto a = m.uspace.take(*reserved, kPageSize, std::min(below, kUserEnd), AddressRanges::Fit::Top);
  return a ? *a : 0;
}

// Maps pages into a new range of the process and enters them in its table; 0 on failure, nothing kept.
std::uintptr_t NewRangeLocked(Impl& m, std::uint32_t pid, UserSpaces::Kind kind, const std::uint64_t* pas,
                              std::uint64_t pages, bool writable, Caching c, std::uint64_t below, void* at,
                              std::vector<std::uint64_t> owned) {
  // Null pas makes a range without pages, tables or host mapping. The frames in `owned` pass to
  // the range only on success; after a 0 result the caller still has to give them back.
  AddressSpace* s = SpaceLocked(m, pid, true);
  if (!s) return 0;
  std::uint64_t reserved = 0;
  std::uintptr_t base = PlaceLocked(m, pages, below, at, &reserved);
  if (!base) return 0;
  auto* va = reinterpret_cast<std::uint8_t*>(base);
  if (pas) {
    // Tables come first, so that once the host mapping succeeds no later step can fail. If either
    // step fails, only the address block is returned; the directory and any new tables stay for
    // later ranges.
    if (!EnsureTablesLocked(m, *s, base, pages) ||
        !m.map_host_locked(va, pas, pages, writable ? PROT_READ | PROT_WRITE : PROT_READ, false)) {
      m.uspace.give(base, reserved);
      return 0;
    }
    for (std::uint64_t i = 0; i < pages; ++i) SetPteLocked(m, *s, base + (i << kPageShift), PteFor(pas[i], writable));
  }
  UserRange r;
  r.kind = kind;
  r.pages = pages;
  r.reserved = reserved;
  r.writable = writable;
  r.caching = c;
  // One slot per page, with kNoFrame marking an empty one. commit relies on this to find pages
  // that are free to fill.
  r.frame.assign(pages, kNoFrame);
  if (pas) r.frame.assign(pas, pas + pages);
  r.owned = std::move(owned);
  s->ranges[base] = std::move(r);
  m.uowner[base] = pid;
  return base;
}

// Leaves the range's frame list alone: decommit resets it afterwards, and FreeRangeLocked drops
// the whole range.
void UnmapPagesLocked(Impl& m, AddressSpace& s, std::uintptr_t va, std::uint64_t pages) {
  m.unmap_host_locked(reinterpret_cast<std::uint8_t*>(va), pages << kPageShift);
  for (std::uint64_t i = 0; i < pages; ++i) SetPteLocked(m, s, va + (i << kPageShift), 0);
}

void FreeRangeLocked(Impl& m, AddressSpace& s, std::uintptr_t base) {
  UserRange& r = s.ranges.at(base);
  UnmapPagesLocked(m, s, base, r.pages);
  // Only frames taken by allocate are listed here; views and committed pages leave theirs to their
  // owner. The list is separate from r.frame, so the original frames go back even if the range was
  // since remapped to others.
  if (!r.owned.empty()) {
    m.frames.give(r.owned.data(), r.owned.size());
    m.drop_pages_locked(r.owned.data(), r.owned.size());
  }
  // r refers into s.ranges, so its reserved size, guard page included, has to be read before the
  // erase below.
  m.uspace.give(base, r.reserved);
  m.uowner.erase(base);
  s.ranges.erase(base);
}

// Both intervals are half open. With a fault on byte 100, a check of bytes 0 to 99 passes and one
// that includes byte 100 fails. `lock` picks which of the two kinds of fault counts.
bool Faulted(const Impl& m, std::uint32_t pid, std::uint64_t a, std::uint64_t n, bool lock) {
  for (auto& f : m.faults)
    if (f.pid == pid && f.lock == lock && a < f.hi && f.lo < a + n) return true;
  return false;
}

NTSTATUS CheckLocked(const Impl& m, std::uint32_t pid, const void* p, std::size_t n, bool write, bool lock,
                     std::vector<std::uint64_t>* pas) {
  // Length 0 succeeds before the pointer is looked at, so even null passes.
  if (n == 0) return STATUS_SUCCESS;
  auto a = reinterpret_cast<std::uintptr_t>(p);
  if (!InUserRange(a, n) || Faulted(m, pid, a, n, lock)) return STATUS_ACCESS_VIOLATION;
  auto sit = m.spaces.find(pid);
  if (sit == m.spaces.end()) return STATUS_ACCESS_VIOLATION;
  // Starts at the page of the first byte: a = 0x20FFC with n = 8 checks pages 0x20000 and 0x21000.
  for (std::uintptr_t page = a & ~kPageMask; page < a + n; page += kPageSize) {
    if (!RangeLocked(m, pid, page).second) return STATUS_ACCESS_VIOLATION;
    std::uint32_t pte = PteLocked(m, sit->second, page);
    if (!(pte & kPteP) || (write && !(pte & kPteRW))) return STATUS_ACCESS_VIOLATION;
    // Addresses are appended page by page without clearing the vector, so a failure on a later
    // page leaves the earlier ones in it.
    if (pas) pas->push_back(pte & ~kPageMask);
  }
  return STATUS_SUCCESS;
}

}  // namespace

// Returns a pointer straight into simulated RAM, valid for loads and stores. The whole page is
// marked as written up front, even for a read, since a later store through the pointer can't be
// seen here. Index 1024 would already be in the next page.
std::uint32_t* PhysicalMemory::Impl::table_entry_locked(std::uint64_t table_pa, unsigned index) const {
  auto off = frames.fd_offset(table_pa & ~kPageMask);
  if (!off || index >= 1024) Fatal("page table outside RAM");
  mark_written(*off, kPageSize);  // written in place
  return reinterpret_cast<std::uint32_t*>(ram_view + *off) + index;
}

// Needs no pid as input because an address has at most one owner. *pid is set only on success, and
// an empty page or a guard page gives no result.
std::optional<std::uint64_t> PhysicalMemory::Impl::user_physical_locked(std::uintptr_t a, std::uint32_t* pid) const {
  auto o = uowner.upper_bound(a);
  if (o == uowner.begin()) return std::nullopt;
  --o;
  const UserRange& r = spaces.at(o->second).ranges.at(o->first);
  std::uint64_t page = (a - o->first) >> kPageShift;
  if (page >= r.pages || r.frame[page] == kNoFrame) return std::nullopt;
  *pid = o->second;
  return r.frame[page] + (a & kPageMask);
}

// ---------------------------------------------------------------------------------------------------

void* UserSpaces::allocate(std::uint32_t pid, std::size_t bytes, std::uint64_t below) {
  std::uint64_t pages = Pages(0, bytes);
  if (pages == 0) return nullptr;
  m_.ensure_exit_hook(pid);
  std::unique_lock lk(m_.mu);
  auto frames = m_.take_scattered_locked(pages, FrameUse::User, 0, k4G - 1, false, false);
  if (frames.empty()) return nullptr;
  // The frames go in twice, as the pages to map and as the pages the range owns.
  std::uintptr_t base =
      NewRangeLocked(m_, pid, Kind::Allocation, frames.data(), pages, true, Caching::Cached, below, nullptr, frames);
  if (!base) m_.frames.give(frames.data(), frames.size());
  return reinterpret_cast<void*>(base);
}

void* UserSpaces::reserve(std::uint32_t pid, std::size_t bytes, std::uint64_t below) {
  std::uint64_t pages = Pages(0, bytes);
  if (pages == 0) return nullptr;
  m_.ensure_exit_hook(pid);
  // Takes no frames and makes no tables; EnsureTablesLocked runs for this range only once commit
  // fills pages. commit also brings its own writable flag.
  std::unique_lock lk(m_.mu);
  return reinterpret_cast<void*>(
      NewRangeLocked(m_, pid, Kind::Reservation, nullptr, pages, true, Caching::Cached, below, nullptr, {}));
}

void* UserSpaces::map_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n, bool writable, Caching c,
                            std::uint64_t below, void* at) {
  if (!pas || n == 0 || n > kMaxUserPages) return nullptr;
  m_.ensure_exit_hook(pid);
  std::unique_lock lk(m_.mu);
  // Every frame is checked before any address space is taken, so a bad one in the middle leaves
  // nothing to undo.
  for (std::size_t i = 0; i < n; ++i)
    if (!Viewable(m_, pas[i])) return nullptr;
  return reinterpret_cast<void*>(NewRangeLocked(m_, pid, Kind::View, pas, n, writable, c, below, at, {}));
}

void* UserSpaces::map_physical(std::uint32_t pid, std::uint64_t pa, std::size_t bytes, bool writable, Caching c,
                               std::uint64_t below) {
  std::uint64_t pages = Pages(pa, bytes);
  if (pages == 0) return nullptr;
  std::vector<std::uint64_t> pas(pages);
  // For pa 0xE0000FF0 and 0x20 bytes the frames are 0xE0000000 and 0xE0001000, and the caller gets
  // base + 0xFF0. free masks that offset off again.
  for (std::uint64_t i = 0; i < pages; ++i) pas[i] = (pa & ~kPageMask) + (i << kPageShift);
  auto* base = static_cast<std::uint8_t*>(map_pages(pid, pas.data(), pages, writable, c, below));
  return base ? base + (pa & kPageMask) : nullptr;
}

bool UserSpaces::commit(std::uint32_t pid, void* at, const std::uint64_t* pas, std::size_t n, bool writable) {
  auto a = reinterpret_cast<std::uintptr_t>(at);
  if (!pas || n == 0 || n > kMaxUserPages || (a & kPageMask)) return false;
  std::unique_lock lk(m_.mu);
  auto [base, r] = RangeLocked(m_, pid, a);
  if (!r || r->kind != Kind::Reservation) return false;
  std::uint64_t first = (a - base) >> kPageShift;
  // first is below r->pages because RangeLocked found the address, so the subtraction can't wrap,
  // whereas first + n might.
  if (n > r->pages - first) return false;
  // The full span is checked before the first change, so one filled page refuses the whole call
  // and leaves the others as they were.
  for (std::size_t i = 0; i < n; ++i)
    if (r->frame[first + i] != kNoFrame || !Viewable(m_, pas[i])) return false;
  AddressSpace& s = m_.spaces.at(pid);
  if (!EnsureTablesLocked(m_, s, a, n) ||
      !m_.map_host_locked(static_cast<std::uint8_t*>(at), pas, n, writable ? PROT_READ | PROT_WRITE : PROT_READ, false))
    return false;
  for (std::size_t i = 0; i < n; ++i) {
    SetPteLocked(m_, s, a + (i << kPageShift), PteFor(pas[i], writable));
    r->frame[first + i] = pas[i];
  }
  return true;
}

bool UserSpaces::decommit(std::uint32_t pid, void* at, std::size_t n) {
  auto a = reinterpret_cast<std::uintptr_t>(at);
  if (n == 0 || (a & kPageMask)) return false;
  std::unique_lock lk(m_.mu);
  auto [base, r] = RangeLocked(m_, pid, a);
  if (!r || r->kind != Kind::Reservation) return false;
  std::uint64_t first = (a - base) >> kPageShift;
  if (n > r->pages - first) return false;
  // Pages that are already empty are accepted. The frames are only unmapped, not freed, since a
  // reservation owns none.
  UnmapPagesLocked(m_, m_.spaces.at(pid), a, n);
  std::fill_n(r->frame.begin() + static_cast<std::ptrdiff_t>(first), n, kNoFrame);
  return true;
}

bool UserSpaces::free(std::uint32_t pid, void* base) {
  // Rounding down accepts any address in the first page; the exact lookup then refuses one in a
  // later page.
  auto a = reinterpret_cast<std::uintptr_t>(base) & ~kPageMask;
  std::unique_lock lk(m_.mu);
  auto o = m_.uowner.find(a);
  if (o == m_.uowner.end() || o->second != pid) return false;
  FreeRangeLocked(m_, m_.spaces.at(pid), a);
  return true;
}

NTSTATUS UserSpaces::map_to_page(std::uint32_t pid, void* base, std::size_t bytes, std::uint64_t pa) {
  auto a = reinterpret_cast<std::uintptr_t>(base);
  std::unique_lock lk(m_.mu);
  auto [rbase, r] = RangeLocked(m_, pid, a);
  if (!r || r->kind == Kind::Reservation || !Viewable(m_, pa)) return STATUS_INVALID_PARAMETER;
  std::uintptr_t first = a & ~kPageMask;
  // Length 0 runs from the page of `base` to the end of the range: in a 3-page range, a base in
  // the second page covers 2 pages.
  std::uint64_t pages = bytes ? Pages(a, bytes) : r->pages - ((first - rbase) >> kPageShift);
  std::uint64_t index = (first - rbase) >> kPageShift;
  if (pages == 0 || pages > r->pages - index) return STATUS_INVALID_PARAMETER;
  AddressSpace& s = m_.spaces.at(pid);
  std::vector<std::uint64_t> pas(pages, pa);
  // The old mapping goes before the new one is tried, so a failure can't bring it back and those
  // pages end up empty.
  m_.unmap_host_locked(reinterpret_cast<std::uint8_t*>(first), pages << kPageShift);
  if (!m_.map_host_locked(reinterpret_cast<std::uint8_t*>(first), pas.data(), pages,
                          r->writable ? PROT_READ | PROT_WRITE : PROT_READ, false)) {
    // Nothing is left mapped there now; say so in the table too.
    for (std::uint64_t i = 0; i < pages; ++i) {
      SetPteLocked(m_, s, first + (i << kPageShift), 0);
      r->frame[index + i] = kNoFrame;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // r->owned stays as it was, so the frames that backed an allocation before are still given back
  // when it is freed.
  for (std::uint64_t i = 0; i < pages; ++i) {
    SetPteLocked(m_, s, first + (i << kPageShift), PteFor(pa, r->writable));
    r->frame[index + i] = pa;
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------------

NTSTATUS UserSpaces::probe(std::uint32_t pid, const void* p, std::size_t n, bool write) const {
  std::shared_lock lk(m_.mu);
  return CheckLocked(m_, pid, p, n, write, false, nullptr);
}

NTSTATUS UserSpaces::lock(std::uint32_t pid, const void* p, std::size_t n, bool write,
                          std::vector<std::uint64_t>* pas) const {
  // The addresses are a snapshot: mu is dropped on return and nothing here pins the frames.
  std::shared_lock lk(m_.mu);
  return CheckLocked(m_, pid, p, n, write, true, pas);
}

void UserSpaces::inject_probe_fault(std::uint32_t pid, const void* p, std::size_t n) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  std::unique_lock lk(m_.mu);
  // A length of 0 becomes 1, so that a check starting exactly at p hits the fault.
  m_.faults.push_back({pid, a, a + std::max<std::size_t>(n, 1), false});
}

void UserSpaces::inject_lock_fault(std::uint32_t pid, const void* p, std::size_t n) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  std::unique_lock lk(m_.mu);
  m_.faults.push_back({pid, a, a + std::max<std::size_t>(n, 1), true});
}

void UserSpaces::clear_faults() {
  std::unique_lock lk(m_.mu);
  // Drops both kinds of fault for all processes.
  m_.faults.clear();
}

std::optional<UserSpaces::Where> UserSpaces::where(const void* p) const {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  std::shared_lock lk(m_.mu);
  auto o = m_.uowner.upper_bound(a);
  if (o == m_.uowner.begin()) return std::nullopt;
  --o;
  const AddressSpace& s = m_.spaces.at(o->second);
  const UserRange& r = s.ranges.at(o->first);
  if (a - o->first >= (r.pages << kPageShift)) return std::nullopt;
  Where w;
  w.pid = o->second;
  w.kind = r.kind;
  w.base = o->first;
  w.size = r.pages << kPageShift;
  w.caching = r.caching;
  // Presence and write access come from the table entry, so they show what write_self_map last
  // set, not the protection the range was created with.
  std::uint32_t pte = PteLocked(m_, s, a);
  w.present = pte & kPteP;
  w.writable = w.present && (pte & kPteRW);
  std::uint64_t page = (a - o->first) >> kPageShift;
  if (w.present && r.frame[page] != kNoFrame) w.physical = r.frame[page] + (a & kPageMask);
  return w;
}

std::size_t UserSpaces::ranges(std::uint32_t pid) const {
  std::shared_lock lk(m_.mu);
  auto it = m_.spaces.find(pid);
  return it == m_.spaces.end() ? 0 : it->second.ranges.size();
}

std::size_t UserSpaces::pages(std::uint32_t pid) const {
  std::shared_lock lk(m_.mu);
  auto it = m_.spaces.find(pid);
  if (it == m_.spaces.end()) return 0;
  std::size_t n = 0;
  // Counts owned frames, so views and reservations add nothing and remapping an allocation doesn't
  // change the result.
  for (auto& [b, r] : it->second.ranges) n += r.owned.size();
  return n;
}

// ---------------------------------------------------------------------------------------------------

std::uint64_t UserSpaces::page_directory(std::uint32_t pid) {
  m_.ensure_exit_hook(pid);
  std::unique_lock lk(m_.mu);
  AddressSpace* s = SpaceLocked(m_, pid, true);
  return s ? s->directory : 0;
}

std::optional<std::uint64_t> UserSpaces::translate(std::uint32_t pid, std::uint32_t address) {
  m_.ensure_exit_hook(pid);
  std::unique_lock lk(m_.mu);
  // Creates the space if needed, so the self-map can be walked even for a process with nothing
  // mapped.
  AddressSpace* s = SpaceLocked(m_, pid, true);
  if (!s) return std::nullopt;
  std::uint32_t pte = PteLocked(m_, *s, address);
  if (!(pte & kPteP)) return std::nullopt;
  return (pte & ~kPageMask) | (address & kPageMask);
}

std::optional<std::uint32_t> UserSpaces::read_self_map(std::uint32_t pid, std::uint32_t address) {
  if (address < kSelfMapTables || address >= kSelfMapEnd || (address & 3)) return std::nullopt;
  // translate takes mu itself, so it has to be called before the lock below.
  auto pa = translate(pid, address);
  if (!pa) return std::nullopt;
  std::shared_lock lk(m_.mu);
  // For 0xC0300C00 both walk steps use slot 0x300 and land on the directory; offset 0xC00 >> 2 is
  // index 0x300, the directory's entry for itself.
  return *m_.table_entry_locked(*pa, static_cast<unsigned>((*pa & kPageMask) >> 2));
}

bool UserSpaces::write_self_map(std::uint32_t pid, std::uint32_t address, std::uint32_t value) {
  if (address < kSelfMapTables || address >= kSelfMapEnd || (address & 3)) return false;
  // The walk knows only 4 KB pages, so an entry for a large one is refused.
  if (value & kPteLarge) return false;
  std::unique_lock lk(m_.mu);
  AddressSpace* s = SpaceLocked(m_, pid, false);
  if (!s) return false;
  if (address >= kSelfMapDirectory && address < kSelfMapDirectory + kPageSize) {
    // A directory entry of the user range: its flags may change, never the table it points to.
    unsigned i = (address - kSelfMapDirectory) >> 2;
    if (i >= kUserDirectoryEntries) return false;
    std::uint32_t* pde = m_.table_entry_locked(s->directory, i);
    // The XOR leaves the bits that differ, and only the low 12 may. P must stay set because
    // release finds the tables by it.
    if (!(*pde & kPteP) || !(value & kPteP) || ((value ^ *pde) & ~kPageMask)) return false;
    *pde = value;
    return true;
  }
  // Each 4-byte entry stands for one page: 0xC0000080 is entry 0x20, which describes address
  // 0x20000.
  std::uint64_t va = std::uint64_t{(address - kSelfMapTables) >> 2} << kPageShift;
  auto [base, r] = RangeLocked(m_, pid, va);
  if (!r) return false;
  std::uint32_t old = PteLocked(m_, *s, va);
  // A reservation that was never filled may have no table, and SetPteLocked would then drop the
  // value without a word.
  if (!(*m_.table_entry_locked(s->directory, static_cast<unsigned>(va >> 22)) & kPteP)) return false;
  std::uint64_t pa = value & ~kPageMask;
  bool present = value & kPteP;
  if (present && !Viewable(m_, pa)) return false;
  std::uint64_t index = (va - base) >> kPageShift;
  // The host mapping is redone only when the protection or the frame changes; a change of U alone
  // just updates the entry.
  if (ProtOf(old) != ProtOf(value) || (old & ~kPageMask) != pa) {
    auto* page = reinterpret_cast<std::uint8_t*>(va);
    m_.unmap_host_locked(page, kPageSize);
    if (present && !m_.map_host_locked(page, &pa, 1, ProtOf(value), false)) {
      // The old mapping is already gone at this point, so the page is recorded as empty.
      SetPteLocked(m_, *s, va, 0);
      r->frame[index] = kNoFrame;
      return false;
    }
  }
  SetPteLocked(m_, *s, va, value);
  r->frame[index] = present ? pa : kNoFrame;
  return true;
}

void UserSpaces::release(std::uint32_t pid) {
  std::unique_lock lk(m_.mu);
  auto it = m_.spaces.find(pid);
  if (it != m_.spaces.end()) {
    // Ranges go first, because freeing them clears entries in tables that must still exist.
    AddressSpace& s = it->second;
    while (!s.ranges.empty()) FreeRangeLocked(m_, s, s.ranges.begin()->first);
    std::vector<std::uint64_t> tables;
    for (unsigned i = 0; i < kUserDirectoryEntries; ++i) {
      std::uint32_t pde = *m_.table_entry_locked(s.directory, i);
      if (pde & kPteP) tables.push_back(pde & ~kPageMask);
    }
    // Added once by hand: the loop stops before slot 0x300, which also points at the directory.
    tables.push_back(s.directory);
    m_.frames.give(tables.data(), tables.size());
    m_.drop_pages_locked(tables.data(), tables.size());
    m_.spaces.erase(it);
  }
  // Runs even without a space, since a fault can be injected for a process that never had one.
  std::erase_if(m_.faults, [pid](const InjectedFault& f) { return f.pid == pid; });
}

}  // namespace sim::nt

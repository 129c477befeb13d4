/*
 * Models the simulated machine's physical memory and the host mappings that reach it. RAM is one
 * shared host file, device memory has a file per region, and register regions have only a handler;
 * source_of resolves a physical address to one of these. Kernel mappings are cut from one reserved
 * host range and entered in kmaps, with host runs and register guards recorded beside them, so
 * these tables must change together. The _locked helpers expect the caller to hold mu. On
 * destruction the files and the kernel range are handed on, which is why written pages and stale
 * mappings are tracked.
 */
#include "nt/physmem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "nt/host_files.h"
#include "nt/kernel.h"
#include "nt/physmem_internal.h"
#include "nt/process.h"
#include "win/ke.h"

namespace sim::nt {

namespace {

// The offset bits of an address: pa & mask is the place within the page, and pa & ~mask is the
// page's base.
constexpr std::uint64_t kPhysPageMask = kPageSize - 1;
// 64 GB, the part of the kernel span that does not depend on RAM; KernelSpanBase may replace it
// with a smaller value.
constexpr std::uint64_t kKernelSpanBase = 64ull << 30;

// Zero counts as a multiple, so callers that cannot accept zero test for it separately.
bool PageMultiple(std::uint64_t v) { return (v & kPhysPageMask) == 0; }

// A process run under an instrumenting tool (TESSIVO_USER_RANGE_SHARED=1: the benchmarks' instruction
// counts) has the program and the tool loaded inside the user range: the free pieces between them are
// reserved one by one and the rest is never handed out. False when not asked for.
bool ShareUserRange(PhysicalMemory::Impl& m) {
  const char* e = std::getenv("TESSIVO_USER_RANGE_SHARED");
  if (!e || std::strcmp(e, "1") != 0) return false;
  // Address ranges already mapped in this process, cut down to the part inside the user range.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    char* end = nullptr;
    // Each line of the map starts with "lo-hi" in hexadecimal; strtoull stops at the dash, which
    // is then checked before the second number is read.
    const std::uint64_t lo = std::strtoull(line.c_str(), &end, 16);
    if (!end || *end != '-') continue;
    const std::uint64_t hi = std::strtoull(end + 1, nullptr, 16);
    // Keeps only what overlaps. A mapping that begins below kUserBase and ends inside the range
    // counts from kUserBase on.
    if (hi > kUserBase && lo < kUserEnd) used.emplace_back(std::max(lo, kUserBase), std::min(hi, kUserEnd));
  }
  // The walk below moves upward once and needs the ranges in order of their start.
  std::sort(used.begin(), used.end());
  m.uspace.reset(kUserBase, kUserEnd);
  // Reserves one free gap. An empty or reversed gap is ignored, so the callers need not test for
  // adjacent or overlapping ranges.
  auto piece = [&m](std::uint64_t lo, std::uint64_t hi) {
    if (hi <= lo) return;
    // The tool may not honour MAP_FIXED_NOREPLACE; the piece was free in the map just read.
    void* p = mmap(reinterpret_cast<void*>(lo), hi - lo, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED,
                   -1, 0);
    // A reserved piece is noted for the destructor to unmap. A piece that could not be had at its
    // address is undone and marked taken, so that uspace does not hand it out.
    if (p == reinterpret_cast<void*>(lo)) {
      m.user_pieces.emplace_back(lo, hi);
    } else {
      if (p != MAP_FAILED) munmap(p, hi - lo);
      m.uspace.take_at(lo, hi - lo);
    }
  };
  // The lowest address not yet dealt with: everything below it is either reserved or marked taken.
  std::uint64_t at = kUserBase;
  for (const auto& [lo, hi] : used) {
    piece(at, lo);
    if (hi > at) {
      // Takes only the part not yet covered. With used ranges 0x20000-0x30000 and 0x28000-0x40000,
      // the second one takes just 0x30000-0x40000, and a range wholly inside an earlier one takes
      // nothing.
      const std::uint64_t from = std::max(lo, at);
      m.uspace.take_at(from, hi - from);
      at = hi;
    }
  }
  // The gap after the last used range, or the whole user range when nothing was in use.
  piece(at, kUserEnd);
  return true;
}

// The kernel's range is reserved this far beyond twice the RAM (ranges are handed out next-fit, so a freed
// one is not soon given again). TESSIVO_KERNEL_SPACE_GB (1-64) makes it smaller, for a process run under an
// instrumenting tool that offers less address space (the benchmarks' instruction counts).
std::uint64_t KernelSpanBase() {
  if (const char* e = std::getenv("TESSIVO_KERNEL_SPACE_GB"); e && *e) {
    char* end = nullptr;
    const unsigned long long gb = std::strtoull(e, &end, 10);
    // The text must be a whole number from 1 to 64. "8" gives 8 GB, while "8G", "0" and "65" fall
    // through to the default.
    if (end && *end == '\0' && gb >= 1 && gb <= 64) return std::uint64_t(gb) << 30;
  }
  return kKernelSpanBase;
}

// The identity of a device memory file: its inode (0 when the host cannot tell: such a mapping is never
// found again).
std::uint64_t FileIdentity(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 ? std::uint64_t(st.st_ino) : 0;
}

// Pages spanned by [a, a+n); 0 when n is 0 or the range wraps.
std::uint64_t SpanPages(std::uint64_t a, std::uint64_t n) {
  // The second test catches a sum that wraps; the third leaves room for the rounding below, which
  // adds almost a page more.
  if (n == 0 || a + n < a || a + n > UINT64_MAX - kPageSize) return 0;
  // Counts pages touched, not bytes divided by the page size. With 4 KB pages, a = 0xFF0 and n =
  // 0x20 give (0xFF0 + 0x20 + 0xFFF) >> 12 = 2, as the range crosses a page boundary.
  return ((a & kPhysPageMask) + n + kPhysPageMask) >> kPageShift;
}

}  // namespace

// Puts an inaccessible reservation over whatever is mapped there. MAP_FIXED replaces the pages in
// one step, so the addresses are at no point free for another mmap, as they would be after munmap.
// A failure stops the program, because the old pages might still be reachable.
void ReserveNone(void* at, std::uint64_t bytes) {
  void* r = mmap(at, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (r != at) Fatal("cannot return memory to its reservation: " + std::string(std::strerror(errno)));
}

// Sets one bit for each page of the RAM file that the byte range touches. drop_pages_locked and
// the next user of the file rely on these bits to know what has to be cleared.
void PhysicalMemory::Impl::mark_written(std::uint64_t off, std::uint64_t bytes) const {
  if (bytes == 0) return;
  // Offset 0x1800 with 0x1000 bytes ends at 0x27FF, so with 4 KB pages it marks pages 1 and 2. The
  // minimum keeps the last page inside the bitmap.
  const std::uint64_t last = std::min((off + bytes - 1) >> kPageShift, written_words * 64 - 1);
  for (std::uint64_t p = off >> kPageShift; p <= last; ++p) {
    std::atomic<std::uint64_t>& w = written[p / 64];
    const std::uint64_t bit = 1ull << (p % 64);
    // Looks before writing, to spare the atomic update when the bit is already set. The update
    // must be atomic because writers holding the lock only shared may set bits in the same word at
    // once.
    if (!(w.load(std::memory_order_relaxed) & bit)) w.fetch_or(bit, std::memory_order_relaxed);
  }
}

// FrameUse::Count, which the constructor puts on the frames of the legacy hole, has no name of its
// own and falls to the default.
const char* FrameUseName(FrameUse u) {
  switch (u) {
    case FrameUse::Free: return "free";
    case FrameUse::Firmware: return "firmware";
    case FrameUse::Pool: return "pool";
    case FrameUse::Contiguous: return "contiguous";
    case FrameUse::MdlPages: return "mdl pages";
    case FrameUse::User: return "user";
    case FrameUse::PageTable: return "page table";
    case FrameUse::Standby: return "standby";
    default: return "none";
  }
}

// ---------------------------------------------------------------------------------------------------
// Construction

PhysicalMemory::PhysicalMemory(Kernel& k) : impl_(std::make_unique<Impl>(k)) {
  // The order matters: the RAM file comes before the frames that hand out its pages, the kernel
  // span needs the RAM total, and the user spaces come last, once both address ranges exist.
  Impl& m = *impl_;
  const Config& c = k.config();
  if (!PageMultiple(c.ram_below_4g) || !PageMultiple(c.ram_above_4g))
    Fatal("RAM sizes must be whole pages");
  // The lower limit leaves RAM on both sides of the legacy hole; the upper one keeps RAM out of
  // the range where device windows are placed.
  if (c.ram_below_4g < 2 * kLegacyHoleEnd || c.ram_below_4g > kDeviceHoleBase)
    Fatal("RAM below 4 GB must be between 2 MB and 3 GB (the device hole starts at 0xC0000000)");
  if (c.ram_above_4g > (1ull << 40)) Fatal("RAM above 4 GB is limited to 1 TB");
  m.ram_below = c.ram_below_4g;
  m.ram_above = c.ram_above_4g;
  std::uint64_t total = m.ram_below + m.ram_above;
  // Spare pages behind the banks' own, a quarter of RAM: a request's frames are moved there to lie
  // together in the file (one host mapping for a buffer of scattered frames).
  m.ram_file_bytes = total + ((total / 4) & ~std::uint64_t(kPageSize - 1));
  // Besides the descriptor and the view, the result may carry, in left, the kernel range of an
  // earlier machine.
  const HostFile ram = TakeHostFile("tessivo-ram", m.ram_file_bytes, true);
  if (ram.fd < 0) Fatal("cannot create and map the RAM file: " + std::string(std::strerror(errno)));
  m.ram_fd = ram.fd;
  m.ram_view = ram.view;
  // One bit per page, rounded up to whole words: 100 pages need (100 + 63) / 64 = 2 words.
  m.written_words = ((m.ram_file_bytes >> kPageShift) + 63) / 64;
  m.written = std::make_unique<std::atomic<std::uint64_t>[]>(m.written_words);

  m.frames.add_bank(0, m.ram_below >> kPageShift, 0, c.page_seed);
  m.frames.preset(0, kLegacyHoleBase >> kPageShift, FrameUse::Firmware);
  // Count is not a use that a caller can ask for, so these frames are set apart. collides() also
  // leaves this hole open, so a device region may lie there.
  m.frames.preset(kLegacyHoleBase, (kLegacyHoleEnd - kLegacyHoleBase) >> kPageShift, FrameUse::Count);
  // The upper bank starts at 4 GB in physical space but follows the lower bank directly in the
  // file, at offset ram_below; the device hole takes no file space.
  if (m.ram_above) m.frames.add_bank(k4G, m.ram_above >> kPageShift, m.ram_below, c.page_seed);
  // The spare pages begin in the file where the banks end and have no physical address of their
  // own here.
  m.frames.add_spare(total >> kPageShift, (m.ram_file_bytes - total) >> kPageShift);

  // Kept mappings: at most an eighth of RAM and 32 MB (each scattered page is a host mapping of its own).
  m.kept_limit = std::min<std::uint64_t>((total >> kPageShift) / 8, (32ull << 20) >> kPageShift);
  // With 4 GB of RAM and the default base this is 64 + 8 = 72 GB. A range left by an earlier
  // machine is taken over only if its span is exactly the same.
  m.kspan = KernelSpanBase() + 2 * total;
  if (auto left = std::static_pointer_cast<KernelRange>(ram.left); left && left->span == m.kspan) {
    // The range the machine before left with this RAM: its mappings are not this machine's, only found
    // again where this machine maps the same pages at the same place.
    m.kbase = std::exchange(left->base, nullptr);
    // The exchange above set left->base to null, so the destructor of KernelRange will not unmap
    // the range this machine now uses.
    m.stale = std::move(left->stale);
  } else {
    // Claims addresses only: PROT_NONE makes each access fault until map_host_locked puts pages
    // there.
    void* kr = mmap(nullptr, m.kspan, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (kr == MAP_FAILED) Fatal("cannot reserve the kernel address space: " + std::string(std::strerror(errno)));
    m.kbase = static_cast<std::uint8_t*>(kr);
  }
  m.kspace.reset(reinterpret_cast<std::uintptr_t>(m.kbase), reinterpret_cast<std::uintptr_t>(m.kbase) + m.kspan);

  void* want = reinterpret_cast<void*>(kUserBase);
  // MAP_FIXED_NOREPLACE fails instead of overwriting a mapping. A host kernel that does not know
  // the flag may return some other address, so the result is compared with the one wanted.
  void* ur = mmap(want, kUserEnd - kUserBase, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE,
                  -1, 0);
  if (ur == want) {
    m.user_reserved = true;
    m.uspace.reset(kUserBase, kUserEnd);
  } else {
    // Memory received at another address is of no use and goes back before the range is tried
    // piece by piece.
    if (ur != MAP_FAILED) munmap(ur, kUserEnd - kUserBase);
    if (!ShareUserRange(m))
      Fatal("the 32-bit user range 0x00010000-0x7FFF0000 is already in use in this process (a program linked at a "
            "fixed low address, or a second machine); build programs position-independent");
  }
  m.user = std::make_unique<UserSpaces>(m);
}

// ASan's poison belongs to the addresses and outlasts munmap, so it is lifted first; otherwise a
// later mapping there would be reported as bad use. The base is null when another machine has
// taken the range over.
KernelRange::~KernelRange() {
  for (const auto& [a, run] : stale) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(a), run.bytes);
  if (base) munmap(base, span);
}

// Gives up the user range, then packs the RAM file together with its written bits and the kernel
// range, and hands all files to the keeper. The written bits must be complete before they are
// copied.
PhysicalMemory::~PhysicalMemory() {
  Impl& m = *impl_;
  for (const KeptMapping& k : m.kept) ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(k.base), k.map.pages << kPageShift);
  if (m.user_reserved) munmap(reinterpret_cast<void*>(kUserBase), kUserEnd - kUserBase);
  // Filled only when ShareUserRange did the reserving, in which case user_reserved is false.
  for (const auto& [lo, hi] : m.user_pieces) munmap(reinterpret_cast<void*>(lo), hi - lo);
  // The kernel's range goes with the RAM file, its mappings left in place (poisoned: nothing may use them)
  // for the next machine to find: of RAM, and of device memory (whose files go to the keeper, from which
  // the next machine takes them back, cleared in place).
  HostFile ram{m.ram_fd, m.ram_view, m.ram_file_bytes, nullptr, nullptr};
  // What the next user of the RAM file clears: what this machine wrote, and the pages under the mappings
  // left in the kernel's range (still writable, whoever wrote through them).
  for (const HostRuns* runs : {&m.stale, &m.host_runs})
    for (const auto& [a, run] : *runs)
      if (run.ram) m.mark_written(run.off, run.bytes);
  // A plain copy of the bitmap, taken after the loop above has added the pages under mappings left
  // behind. It is shared with the file record because this machine's own bitmap goes away.
  auto written = std::make_shared<std::vector<std::uint64_t>>(m.written_words);
  for (std::uint64_t i = 0; i < m.written_words; ++i) (*written)[i] = m.written[i].load(std::memory_order_relaxed);
  ram.written = std::move(written);
  if (m.kbase) {
    auto left = std::make_shared<KernelRange>();
    left->base = m.kbase;
    left->span = m.kspan;
    // Mappings inherited from an earlier machine and never scrubbed are passed on again, together
    // with this machine's own.
    left->stale = std::move(m.stale);
    for (const auto& [a, run] : m.host_runs) {
      ASAN_POISON_MEMORY_REGION(reinterpret_cast<void*>(a), run.bytes);
      left->stale[a] = run;
    }
    ram.left = std::move(left);
  }
  // Nothing maps the files any more but their views and the range left with the RAM: the next machine of
  // this process may have them.
  KeepHostFile(std::move(ram));
  // Files of removed regions, held until now because mappings could still reach them.
  for (const HostFile& f : m.retired_files) KeepHostFile(f);
  for (auto& [base, r] : m.regions)
    if (r.host) KeepHostFile({r.fd, r.host, r.backing, nullptr, nullptr});
}

std::uint64_t PhysicalMemory::ram_below_4g() const { return impl_->ram_below; }
std::uint64_t PhysicalMemory::ram_above_4g() const { return impl_->ram_above; }
UserSpaces& PhysicalMemory::user() { return *impl_->user; }
std::uint64_t PhysicalMemory::page_directory_of(std::uint32_t pid) { return impl_->user->page_directory(pid); }

// ---------------------------------------------------------------------------------------------------
// Sources of physical addresses

const Region* PhysicalMemory::Impl::region_at(std::uint64_t pa) const {
  // Finds the first region that starts above pa; the one before it is the only one that can
  // contain pa, as collides() keeps regions from overlapping.
  auto it = regions.upper_bound(pa);
  if (it == regions.begin()) return nullptr;
  --it;
  return pa - it->second.base < it->second.size ? &it->second : nullptr;
}

// Resolves one physical address, trying RAM before the regions. avail tells how far the same
// source runs on from there, so callers walk a range in steps of it. For an address that is
// neither, s comes back as constructed, and callers treat that as nothing there.
Source PhysicalMemory::Impl::source_of(std::uint64_t pa, std::uint64_t want) const {
  Source s;
  if (auto off = frames.fd_offset(pa)) {
    s.kind = Source::Ram;
    s.fd = ram_fd;
    s.off = *off;
    s.avail = frames.ram_run(pa, want);
    s.host = ram_view + *off;
    return s;
  }
  if (const Region* r = region_at(pa)) {
    s.region = r;
    std::uint64_t rel = pa - r->base;
    if (r->handler) {
      s.kind = Source::Mmio;
      // Registers have no file and no host address; only the length is filled in, and
      // map_host_locked turns it into a guard entry.
      s.avail = r->size - rel;
      return s;
    }
    s.kind = Source::Device;
    s.fd = r->fd;
    s.file = r->file;
    // A file smaller than its region repeats through it. With a size of 0x4000 and a backing of
    // 0x2000, rel 0x3000 gives offset 0x1000, and avail ends at the file's end, 0x1000 bytes on.
    s.off = rel % r->backing;
    s.avail = std::min(r->size - rel, r->backing - s.off);
    s.host = r->host + s.off;
  }
  return s;
}

// Tells whether a range meets RAM or a region. The legacy hole is left out, so devices may be
// placed there. except lets move_region ignore the region being moved, whose new place may overlap
// its old one.
bool PhysicalMemory::Impl::collides(std::uint64_t base, std::uint64_t size, const Region* except) const {
  std::uint64_t end = base + size;
  // Both ranges are half-open, so ranges that merely touch do not meet.
  auto meets = [&](std::uint64_t lo, std::uint64_t hi) { return base < hi && lo < end; };
  if (meets(0, kLegacyHoleBase) || meets(kLegacyHoleEnd, ram_below)) return true;
  if (ram_above && meets(k4G, k4G + ram_above)) return true;
  for (auto& [b, r] : regions)
    if (&r != except && meets(r.base, r.base + r.size)) return true;
  return false;
}

bool PhysicalMemory::is_ram(std::uint64_t pa) const {
  std::shared_lock lk(impl_->mu);
  return impl_->frames.is_ram(pa);
}

bool PhysicalMemory::is_device_memory(std::uint64_t pa) const {
  std::shared_lock lk(impl_->mu);
  const Region* r = impl_->region_at(pa);
  // The handler alone tells the two kinds of region apart: memory has none, registers have one.
  return r && !r->handler;
}

bool PhysicalMemory::is_mmio(std::uint64_t pa) const {
  std::shared_lock lk(impl_->mu);
  const Region* r = impl_->region_at(pa);
  return r && r->handler;
}

// ---------------------------------------------------------------------------------------------------
// Device regions

std::uint64_t PhysicalMemory::allocate_device_window(std::uint64_t size) {
  // The size must be a power of two of at least a page; the mask used to align the candidates
  // below depends on that.
  if (size < kPageSize || (size & (size - 1)) || size > kDeviceHoleEnd - kDeviceHoleBase) return 0;
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  // Windows already handed out count as taken even while no region has been registered in them.
  auto taken = [&](std::uint64_t b) {
    for (auto& [wb, ws] : m.windows)
      if (b < wb + ws && wb < b + size) return true;
    return m.collides(b, size, nullptr);
  };
  // Top-down, as firmware assigns BARs.
  for (std::uint64_t b = (kDeviceHoleEnd - size) & ~(size - 1); b >= kDeviceHoleBase; b -= size) {
    // Candidates start at a multiple of size and move down by size, so the window returned is
    // naturally aligned.
    if (!taken(b)) {
      m.windows.emplace_back(b, size);
      return b;
    }
    // Ends the search before the next subtraction could wrap below zero.
    if (b < size) break;
  }
  return 0;
}

// Registers a region backed by a host file and returns the device's own view of it. backing may be
// smaller than size but not zero. An empty result means that nothing was registered.
DeviceMemory PhysicalMemory::add_device_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing,
                                               const std::string& name) {
  if (!PageMultiple(base) || !PageMultiple(size) || !PageMultiple(backing) || backing == 0 || backing > size ||
      base + size < base)
    return {};
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  if (m.collides(base, size, nullptr)) return {};
  const HostFile f = TakeHostFile("tessivo-dev-" + name, backing);
  if (f.fd < 0) return {};
  Region r;
  r.base = base;
  r.size = size;
  r.fd = f.fd;
  // Lets map_host_locked recognise a mapping of this same file that an earlier machine left in the
  // kernel range.
  r.file = FileIdentity(f.fd);
  r.backing = backing;
  r.host = f.view;
  r.name = name;
  m.regions[base] = r;
  return {r.host, backing, r.fd};
}

// Registers a range whose accesses go to handler. A null handler is refused because source_of
// would then take the region for device memory.
bool PhysicalMemory::add_mmio(std::uint64_t base, std::uint64_t size, MmioHandler* handler, const std::string& name) {
  if (!handler || !PageMultiple(base) || !PageMultiple(size) || size == 0 || base + size < base) return false;
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  if (m.collides(base, size, nullptr)) return false;
  Region r;
  r.base = base;
  r.size = size;
  r.handler = handler;
  r.name = name;
  m.regions[base] = r;
  return true;
}

// Moves a region to a new base. Host mappings made earlier are not touched, and register guards
// keep the physical addresses they were made with, so mmio_target resolves them by what lies at
// those addresses at the time.
bool PhysicalMemory::move_region(std::uint64_t old_base, std::uint64_t new_base) {
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.regions.find(old_base);
  if (it == m.regions.end() || !PageMultiple(new_base) || new_base + it->second.size < new_base) return false;
  if (new_base == old_base) return true;
  // Passing the region itself as the exception allows a shift by less than its size, such as from
  // 0xC0000000 to 0xC0100000 for a region of 2 MB.
  if (m.collides(new_base, it->second.size, &it->second)) return false;
  // Copied before the erase invalidates the iterator, and stored anew because the map's key has to
  // equal the region's base.
  Region r = it->second;
  m.regions.erase(it);
  r.base = new_base;
  m.regions[new_base] = r;
  return true;
}

bool PhysicalMemory::remove_region(std::uint64_t base) {
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.regions.find(base);
  if (it == m.regions.end()) return false;
  // Mappings of device memory may still reach the file. The file and the model's own view go with the
  // rest of the machine's memory, once its threads are gone: unmapping written memory while they run
  // costs a TLB shoot-down on every processor they ran on.
  if (it->second.host) m.retired_files.push_back({it->second.fd, it->second.host, it->second.backing, nullptr, nullptr});
  // From here source_of finds nothing at these addresses, while a memory region's file lives on in
  // retired_files.
  m.regions.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Physical access

bool PhysicalMemory::read(std::uint64_t pa, void* buf, std::size_t n) {
  // A null buffer is accepted only for a length of zero, which then succeeds without touching
  // anything.
  if (n && !buf) return false;
  std::shared_lock lk(impl_->mu);
  if (pa + n < pa) return false;
  // The first pass only checks: if any part is registers or unbacked, the call fails before a byte
  // reaches the buffer. The lock is held over both passes, so the layout cannot change between
  // them.
  for (std::uint64_t a = pa, left = n; left;) {
    Source s = impl_->source_of(a, left);
    if (s.kind != Source::Ram && s.kind != Source::Device) return false;
    std::uint64_t c = std::min<std::uint64_t>(left, s.avail);
    a += c;
    left -= c;
  }
  auto* out = static_cast<std::uint8_t*>(buf);
  for (std::uint64_t a = pa, left = n; left;) {
    Source s = impl_->source_of(a, left);
    std::uint64_t c = std::min<std::uint64_t>(left, s.avail);
    std::memcpy(out, s.host, c);
    out += c;
    a += c;
    left -= c;
  }
  return true;
}

// Checks the whole range before copying, as read does, so a refused write leaves memory unchanged.
// The shared lock is enough for the bookkeeping because the written bits are atomic.
bool PhysicalMemory::write(std::uint64_t pa, const void* buf, std::size_t n) {
  if (n && !buf) return false;
  std::shared_lock lk(impl_->mu);
  if (pa + n < pa) return false;
  for (std::uint64_t a = pa, left = n; left;) {
    Source s = impl_->source_of(a, left);
    if (s.kind != Source::Ram && s.kind != Source::Device) return false;
    std::uint64_t c = std::min<std::uint64_t>(left, s.avail);
    a += c;
    left -= c;
  }
  auto* in = static_cast<const std::uint8_t*>(buf);
  for (std::uint64_t a = pa, left = n; left;) {
    Source s = impl_->source_of(a, left);
    std::uint64_t c = std::min<std::uint64_t>(left, s.avail);
    // Without the mark, drop_pages_locked would take the page for untouched and pass its contents
    // to the next owner.
    if (s.kind == Source::Ram) impl_->mark_written(s.off, c);
    std::memcpy(s.host, in, c);
    in += c;
    a += c;
    left -= c;
  }
  return true;
}

// Returns a direct pointer that is used after the lock is gone, so the call does in advance what
// write does for each copy: it marks the pages as written, and it pins frames that nobody holds.
std::uint8_t* PhysicalMemory::host(std::uint64_t pa, std::size_t n) {
  std::shared_lock lk(impl_->mu);
  Source s = impl_->source_of(pa, n);
  if (s.kind != Source::Ram && s.kind != Source::Device) return nullptr;
  // One pointer can cover only bytes that are consecutive in the file; a range that goes on in
  // another run is refused, not split.
  if (n > s.avail) return nullptr;
  if (s.kind == Source::Ram) {
    impl_->mark_written(s.off, std::max<std::size_t>(n, 1));  // the caller may write
    for (std::uint64_t a = pa & ~std::uint64_t(kPageSize - 1); a < pa + std::max<std::size_t>(n, 1); a += kPageSize)
      impl_->frames.pin_if_free(a);  // the address keeps reaching this frame
  }
  return s.host;
}

// ---------------------------------------------------------------------------------------------------
// RAM pages

namespace {
// Free, Firmware and Standby are states this class manages itself, and Count is no use at all;
// callers may not allocate under any of them.
bool Allocatable(FrameUse use) {
  return use != FrameUse::Free && use != FrameUse::Firmware && use != FrameUse::Standby && use < FrameUse::Count;
}
}  // namespace

// Takes frames and, if too few come back while kept mappings hold some, releases all of those and
// tries once more. With partial set, the second result may still be shorter than n.
std::vector<std::uint64_t> PhysicalMemory::Impl::take_scattered_locked(std::size_t n, FrameUse use, std::uint64_t low,
                                                                       std::uint64_t high, bool partial,
                                                                       bool prefer_above_4g) {
  auto got = frames.take_scattered(n, use, low, high, partial, prefer_above_4g);
  if (got.size() == n || kept.empty()) return got;
  // Returns a short first result, so that the second attempt can choose from all free frames
  // again.
  if (!got.empty()) frames.give(got.data(), got.size());
  release_kept_locked(0);
  return frames.take_scattered(n, use, low, high, partial, prefer_above_4g);
}

// The same second attempt for one unbroken stretch: frames on standby may be just the ones that
// interrupt it.
std::optional<std::uint64_t> PhysicalMemory::Impl::take_contiguous_locked(std::size_t n, FrameUse use,
                                                                          std::uint64_t low, std::uint64_t high,
                                                                          std::uint64_t boundary) {
  auto pa = frames.take_contiguous(n, use, low, high, boundary);
  if (pa || kept.empty()) return pa;
  release_kept_locked(0);
  return frames.take_contiguous(n, use, low, high, boundary);
}

std::vector<std::uint64_t> PhysicalMemory::allocate_pages(std::size_t n, FrameUse use, std::uint64_t low,
                                                          std::uint64_t high, bool partial, bool prefer_above_4g) {
  if (!Allocatable(use)) return {};
  std::unique_lock lk(impl_->mu);
  return impl_->take_scattered_locked(n, use, low, high, partial, prefer_above_4g);
}

std::optional<std::uint64_t> PhysicalMemory::allocate_contiguous(std::size_t n, FrameUse use, std::uint64_t low,
                                                                 std::uint64_t high, std::uint64_t boundary) {
  if (!Allocatable(use)) return std::nullopt;
  std::unique_lock lk(impl_->mu);
  return impl_->take_contiguous_locked(n, use, low, high, boundary);
}

// Clears the pages that were written. Callers hold the lock exclusively, so whether they call this
// before or after frames.give, nobody can take a frame between the two steps.
void PhysicalMemory::Impl::drop_pages_locked(const std::uint64_t* pas, std::size_t n) {
  // The next owner starts from zero. A page this machine may have written is cleared in place and stays
  // with the machine (given-back frames are handed out first, so it keeps to the memory it has touched);
  // any other page reads zero already. No hole is punched: that reaches every mapping of the RAM file.
  // Neighbouring pages are cleared at once.
  std::vector<std::uint64_t> pages;
  pages.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto off = frames.fd_offset(pas[i]);
    if (!off) continue;
    const std::uint64_t p = *off >> kPageShift;
    // The bit is not reset here, so a page once written is cleared each time it is dropped.
    if (written[p / 64].load(std::memory_order_relaxed) >> (p % 64) & 1) pages.push_back(p);
  }
  std::sort(pages.begin(), pages.end());
  for (std::size_t i = 0; i < pages.size();) {
    // Finds the end of a run of consecutive file pages: pages 4, 5, 6 and 9 are cleared as 4-6 and
    // then 9.
    std::size_t j = i + 1;
    while (j < pages.size() && pages[j] == pages[j - 1] + 1) ++j;
    // When this returns false, the same bytes are cleared through the RAM view instead.
    if (!ZeroFilePages(ram_fd, pages[i], j - i))
      std::memset(ram_view + (pages[i] << kPageShift), 0, (j - i) << kPageShift);
    i = j;
  }
}

bool PhysicalMemory::free_pages(const std::uint64_t* pas, std::size_t n) {
  if (n && !pas) return false;
  std::unique_lock lk(impl_->mu);
  // If the frame table refuses the list, the call ends before anything is cleared, so pages still
  // in use keep their contents.
  if (!impl_->frames.give(pas, n)) return false;
  impl_->drop_pages_locked(pas, n);
  return true;
}

std::size_t PhysicalMemory::pages_in_use(FrameUse use) const {
  std::shared_lock lk(impl_->mu);
  return use < FrameUse::Count ? impl_->frames.in_use(use) : 0;
}

std::size_t PhysicalMemory::free_pages_count() const {
  std::shared_lock lk(impl_->mu);
  // Frames on standby count as free because an allocation that runs short releases them.
  return impl_->frames.free_count() + impl_->frames.in_use(FrameUse::Standby);
}

// ---------------------------------------------------------------------------------------------------
// Host mappings

bool PhysicalMemory::Impl::map_host_locked(std::uint8_t* va, const std::uint64_t* pas, std::size_t n, int prot,
                                           bool guard_runs, bool populate) {
  // Consecutive virtual pages over consecutive bytes of one file, which a single mmap can cover.
  struct FileRun {
    std::uint8_t* at;
    HostRun run;
    int fd;
    bool found;  // left in place by the machine before
  };
  // Collected apart and entered in guards only at the end, so a failed call leaves no guard
  // entries behind.
  std::vector<std::pair<std::uintptr_t, Guard>> new_guards;
  std::vector<FileRun> runs;
  for (std::size_t i = 0; i < n;) {
    // This and the test for an address with no source return before any host mapping has been
    // changed.
    if (pas[i] & kPhysPageMask) return false;
    Source s = source_of(pas[i], (n - i) << kPageShift);
    std::size_t j = i + 1;
    if (s.kind == Source::None) return false;
    // Register pages get no mapping: the reservation under them keeps faulting, and the guard
    // entry lets mmio_target find the physical address.
    if (s.kind == Source::Mmio) {
      // Consecutive register pages of one region form one guard entry.
      while (guard_runs && j < n && pas[j] == pas[j - 1] + kPageSize && s.avail > ((j - i) << kPageShift)) ++j;
      new_guards.push_back({reinterpret_cast<std::uintptr_t>(va + (i << kPageShift)), Guard{(j - i) << kPageShift, pas[i]}});
    } else {
      // Frames 0x5000 and 0x9000 whose pages lie at file offsets 0x7000 and 0x8000 make one run of
      // two pages, although their physical addresses are apart.
      if (s.kind == Source::Ram) {
        // Frames whose pages follow one another in the file, wherever the frames lie: one host mapping.
        for (; j < n; ++j) {
          const auto off = frames.fd_offset(pas[j]);
          if (!off || *off != s.off + ((j - i) << kPageShift) || (pas[j] & kPhysPageMask)) break;
        }
        // A mapping of a frame nobody holds: the frame keeps its page, which the mapping keeps reaching.
        for (std::size_t k = i; k < j; ++k) frames.pin_if_free(pas[k]);
      } else {
        while (j < n && pas[j] == pas[j - 1] + kPageSize && s.avail > ((j - i) << kPageShift)) ++j;
      }
      runs.push_back({va + (i << kPageShift), HostRun{(j - i) << kPageShift, s.off, prot, s.kind == Source::Ram, s.file},
                      s.fd, false});
    }
    i = j;
  }
  // Writes through a mapping cannot be seen here, so all RAM under a writable one counts as
  // written from the start.
  if (prot & PROT_WRITE)
    for (const FileRun& r : runs)
      if (r.run.ram) mark_written(r.run.off, r.run.bytes);
  // Only mappings in the kernel's range are recorded in host_runs and can meet stale ones; the
  // user range is not tracked this way.
  const bool kernel = in_kspace(va, n << kPageShift);
  if (kernel && !stale.empty()) {
    // A run the machine before mapped just so is there already; every other mapping it left that meets
    // this range or the page after it goes, so that what is not mapped here faults.
    for (FileRun& r : runs) {
      // Reuse needs the same start, length, offset, protection and file. A device file of identity
      // 0 never matches, since two unknown files could not be told apart.
      auto it = stale.find(reinterpret_cast<std::uintptr_t>(r.at));
      if (it == stale.end() || it->second.ram != r.run.ram || it->second.file != r.run.file ||
          (!r.run.ram && r.run.file == 0) || it->second.bytes != r.run.bytes || it->second.off != r.run.off ||
          it->second.prot != r.run.prot)
        continue;
      r.found = true;
      // The entry changes from stale to host_runs before the scrub below, which would otherwise
      // replace the mapping just found.
      stale.erase(it);
      host_runs[reinterpret_cast<std::uintptr_t>(r.at)] = r.run;  // this machine's now: the scrub keeps off it
    }
    HostSpans covered;  // mapped below, each with its own MAP_FIXED
    for (const FileRun& r : runs)
      if (!r.found) covered.emplace_back(reinterpret_cast<std::uintptr_t>(r.at), r.run.bytes);
    scrub_stale_locked(reinterpret_cast<std::uintptr_t>(va), reinterpret_cast<std::uintptr_t>(va) + ((n + 1) << kPageShift),
                       covered);
  }
  for (const FileRun& r : runs) {
    if (r.found) continue;
    // Page-table entries are made in advance for RAM only, and only when the caller asks for it.
    const int flags = MAP_SHARED | MAP_FIXED | (populate && r.run.ram ? MAP_POPULATE : 0);
    if (mmap(r.at, r.run.bytes, prot, flags, r.fd, static_cast<off_t>(r.run.off)) != r.at) {
      // Turns the whole range back into a reservation, including runs found in place, and removes
      // their host_runs entries with it.
      unmap_host_locked(va, n << kPageShift);
      return false;
    }
  }
  if (kernel)
    for (const FileRun& r : runs) host_runs[reinterpret_cast<std::uintptr_t>(r.at)] = r.run;
  for (auto& [a, g] : new_guards) guards[a] = g;
  return true;
}

namespace {
// Takes the runs that meet [lo, hi) out of `runs` (the parts outside stay); `each` gets each whole run.
template <typename Each>
void CutRuns(HostRuns& runs, std::uintptr_t lo, std::uintptr_t hi, Each each) {
  // lower_bound finds runs that start at lo or later; the one before may begin below lo and still
  // reach into the range.
  auto it = runs.lower_bound(lo);
  if (it != runs.begin() && std::prev(it)->first + std::prev(it)->second.bytes > lo) --it;
  while (it != runs.end() && it->first < hi) {
    const std::uintptr_t a = it->first;
    const HostRun run = it->second;
    it = runs.erase(it);
    each(a, run);
    // Example: a run at 0x1000 of 0x4000 bytes with file offset 0, cut by 0x2000-0x3000, leaves a
    // head of 0x1000 bytes at 0x1000 and a tail of 0x2000 bytes at 0x3000 with offset 0x2000.
    if (a < lo) {
      HostRun head = run;
      head.bytes = lo - a;
      runs[a] = head;
    }
    if (a + run.bytes > hi) {
      HostRun tail = run;
      tail.bytes = a + run.bytes - hi;
      // The tail starts later in the file by as much as it starts later in memory.
      tail.off = run.off + (hi - a);
      it = runs.emplace(hi, tail).first;
      ++it;
    }
  }
}
}  // namespace

// Compares by subtraction, so that an address near the top of the address space plus bytes cannot
// wrap and pass.
bool PhysicalMemory::Impl::in_kspace(const void* va, std::uint64_t bytes) const {
  const auto a = reinterpret_cast<std::uintptr_t>(va), base = reinterpret_cast<std::uintptr_t>(kbase);
  return a >= base && a - base < kspan && bytes <= kspan - (a - base);
}

// Removes stale mappings that meet [lo, hi). covered lists, in ascending order, the spans the
// caller is about to map itself; the rest of the removed runs becomes a reservation again.
void PhysicalMemory::Impl::scrub_stale_locked(std::uintptr_t lo, std::uintptr_t hi, const HostSpans& covered) {
  // A stale run goes whole: none of it is anything of this machine's.
  HostSpans gone;
  CutRuns(stale, lo, hi, [&](std::uintptr_t a, const HostRun& run) { gone.emplace_back(a, run.bytes); });
  if (gone.empty()) return;
  for (const auto& [a, bytes] : gone) {
    // The cut above put back the parts outside the range. For a stale run 0x1000-0x5000 and a
    // request for 0x2000-0x3000, this removes the head and the tail too, so the run goes whole.
    CutRuns(stale, a, a + bytes, [](std::uintptr_t, const HostRun&) {});
    // The previous machine's destructor poisoned these addresses when it left them.
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(a), bytes);
  }
  // What the caller maps over at once needs no reservation first: its own MAP_FIXED replaces the stale
  // pages (one host call, one flush, instead of two). The rest of each run becomes a reservation.
  HostSpans pieces;
  // Both lists ascend, so c only moves forward over them.
  auto c = covered.begin();
  for (const auto& [a, bytes] : gone) {
    std::uintptr_t at = a;
    const std::uintptr_t end = a + bytes;
    while (c != covered.end() && c->first + c->second <= at) ++c;
    // Walks with a separate iterator because one covered span may also reach into the next stale
    // run. A run 0x1000-0x5000 with 0x2000-0x3000 covered leaves the pieces 0x1000-0x2000 and
    // 0x3000-0x5000.
    for (auto d = c; at < end && d != covered.end() && d->first < end; ++d) {
      if (d->first > at) pieces.emplace_back(at, d->first - at);
      at = std::max<std::uintptr_t>(at, d->first + d->second);
    }
    if (at < end) pieces.emplace_back(at, end - at);
  }
  // One host call for neighbouring pieces where nothing mapped lies between them (the gap is a
  // reservation already): the host then flushes once for them together.
  auto quiet = [&](std::uintptr_t from, std::uintptr_t to) {
    // In each table, both the entry before from and the first one at or after it must be checked,
    // as the earlier one may extend into the gap.
    auto live = host_runs.lower_bound(from);
    if (live != host_runs.begin() && std::prev(live)->first + std::prev(live)->second.bytes > from) return false;
    if (live != host_runs.end() && live->first < to) return false;
    auto g = guards.lower_bound(from);
    if (g != guards.begin() && std::prev(g)->first + std::prev(g)->second.bytes > from) return false;
    if (g != guards.end() && g->first < to) return false;
    for (const auto& [a, bytes] : covered)
      if (a < to && from < a + bytes) return false;
    return true;
  };
  for (std::size_t i = 0; i < pieces.size();) {
    std::uintptr_t from = pieces[i].first, to = from + pieces[i].second;
    std::size_t j = i + 1;
    // Extends the call over the next piece as long as the gap between them is quiet; the gap is
    // then reserved a second time, which changes nothing.
    for (; j < pieces.size() && quiet(to, pieces[j].first); ++j) to = pieces[j].first + pieces[j].second;
    ReserveNone(reinterpret_cast<void*>(from), to - from);
    i = j;
  }
}

// Replaces the pages with a reservation instead of unmapping them, so the addresses stay part of
// the range they came from. Giving them back to kspace is left to the caller.
void PhysicalMemory::Impl::unmap_host_locked(std::uint8_t* va, std::uint64_t bytes) {
  ReserveNone(va, bytes);
  auto lo = reinterpret_cast<std::uintptr_t>(va);
  guards.erase(guards.lower_bound(lo), guards.lower_bound(lo + bytes));
  if (in_kspace(va, bytes)) CutRuns(host_runs, lo, lo + bytes, [](std::uintptr_t, const HostRun&) {});
}

void* PhysicalMemory::Impl::map_pages_locked(const std::uint64_t* pas, std::size_t n, Caching c, MapOwner owner,
                                             bool populate) {
  // The upper bound also keeps the shift in the next statement from overflowing.
  if (n == 0 || n > (kspan >> kPageShift)) return nullptr;
  std::uint64_t reserved = (std::uint64_t{n} + 1) << kPageShift;  // one guard page after each mapping
  auto at = kspace.take(reserved, kPageSize, reinterpret_cast<std::uintptr_t>(kbase) + kspan, AddressRanges::Fit::Next);
  if (!at) return nullptr;
  auto* va = reinterpret_cast<std::uint8_t*>(*at);
  // On failure the range is already a plain reservation again, so only the addresses have to be
  // returned.
  if (!map_host_locked(va, pas, n, PROT_READ | PROT_WRITE, true, populate)) {
    kspace.give(*at, reserved);
    return nullptr;
  }
  // A run found in place from the machine before skipped scrub_stale_locked and is still poisoned
  // at this point.
  ASAN_UNPOISON_MEMORY_REGION(va, n << kPageShift);
  KernelMapping km;
  km.pages = n;
  km.reserved = reserved;
  km.caching = c;
  km.owner = owner;
  // These runs join pages by physical address, unlike the host runs, which follow the file. Pages
  // 0x5000, 0x6000 and 0x9000 give {0, 2, 0x5000} and {2, 1, 0x9000}.
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && pas[j] == pas[j - 1] + kPageSize) ++j;
    km.runs.push_back({i, j - i, pas[i]});
    i = j;
  }
  kmaps[*at] = std::move(km);
  return va;
}

// Removes a mapping only as a whole: base, page count and owner must all agree with the entry,
// otherwise nothing changes.
bool PhysicalMemory::Impl::unmap_kernel_locked(std::uintptr_t base, std::uint64_t pages, MapOwner owner) {
  auto it = kmaps.find(base);
  if (it == kmaps.end() || it->second.pages != pages || it->second.owner != owner) return false;
  unmap_host_locked(reinterpret_cast<std::uint8_t*>(base), pages << kPageShift);
  // Returns the reserved size, which is one guard page more than was mapped.
  kspace.give(base, it->second.reserved);
  kmaps.erase(it);
  return true;
}

// Translates a kernel address in two steps: first the mapping that contains it, then the run that
// holds its page.
std::optional<std::uint64_t> PhysicalMemory::Impl::kernel_physical_locked(std::uintptr_t a) const {
  auto it = kmaps.upper_bound(a);
  if (it == kmaps.begin()) return std::nullopt;
  --it;
  std::uint64_t page = (a - it->first) >> kPageShift;
  // An address in the guard page has an index equal to pages and is turned away here.
  if (page >= it->second.pages) return std::nullopt;
  auto& runs = it->second.runs;
  // The first run that starts after the page; the one before it is the only candidate, which
  // requires the runs to stay sorted by page.
  auto r = std::upper_bound(runs.begin(), runs.end(), page, [](std::uint64_t p, const KernelMapping::Run& run) {
    return p < run.page;
  });
  // A reserved range holds pages only where they were put.
  if (r == runs.begin()) return std::nullopt;
  --r;
  if (page - r->page >= r->pages) return std::nullopt;
  return r->pa + ((page - r->page) << kPageShift) + (a & kPhysPageMask);
}

// Takes addresses as map_pages_locked does, but leaves the mapping without runs, so
// kernel_physical_locked finds nothing in it until map_into adds pages.
void* PhysicalMemory::reserve_kernel(std::size_t n, Caching c, MapOwner owner) {
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  if (n == 0 || n > (m.kspan >> kPageShift)) return nullptr;
  const std::uint64_t reserved = (std::uint64_t{n} + 1) << kPageShift;
  auto at = m.kspace.take(reserved, kPageSize, reinterpret_cast<std::uintptr_t>(m.kbase) + m.kspan,
                          AddressRanges::Fit::Next);
  if (!at) return nullptr;
  m.scrub_stale_locked(*at, *at + reserved, {});  // the range faults until pages are put there
  KernelMapping km;
  km.pages = n;
  km.reserved = reserved;
  km.caching = c;
  km.owner = owner;
  m.kmaps[*at] = std::move(km);
  return reinterpret_cast<void*>(*at);
}

// Puts pages into a mapping starting at page index first. The range has to lie inside the mapping
// and be empty; occupied pages are refused, not replaced.
bool PhysicalMemory::map_into(void* kva, std::size_t first, const std::uint64_t* pas, std::size_t n) {
  if (!pas || n == 0) return false;
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.kmaps.find(reinterpret_cast<std::uintptr_t>(kva));
  if (it == m.kmaps.end()) return false;
  KernelMapping& km = it->second;
  // Subtracting instead of adding first and n avoids an overflow that would let a huge n through.
  if (first > km.pages || n > km.pages - first) return false;
  for (const KernelMapping::Run& r : km.runs)
    if (r.page < first + n && first < r.page + r.pages) return false;  // a page already there
  auto* va = static_cast<std::uint8_t*>(kva) + (first << kPageShift);
  if (!m.map_host_locked(va, pas, n, PROT_READ | PROT_WRITE, true)) return false;
  ASAN_UNPOISON_MEMORY_REGION(va, n << kPageShift);
  std::vector<KernelMapping::Run> added;
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && pas[j] == pas[j - 1] + kPageSize) ++j;
    added.push_back({first + i, j - i, pas[i]});
    i = j;
  }
  km.runs.insert(km.runs.end(), added.begin(), added.end());
  // The lookup in kernel_physical_locked searches by halves and needs this order; neighbouring
  // runs may stay separate.
  std::sort(km.runs.begin(), km.runs.end(), [](const auto& a, const auto& b) { return a.page < b.page; });
  return true;
}

bool PhysicalMemory::unmap_from(void* kva, std::size_t first, std::size_t n) {
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.kmaps.find(reinterpret_cast<std::uintptr_t>(kva));
  if (it == m.kmaps.end() || n == 0) return false;
  KernelMapping& km = it->second;
  if (first > km.pages || n > km.pages - first) return false;
  // Every page of the range must be there; the runs that cross its ends are split.
  std::uint64_t held = 0;
  // Adds up how many pages of the range the runs hold. Runs do not overlap, so a total of n means
  // that no page is missing.
  for (const KernelMapping::Run& r : km.runs) {
    const std::uint64_t lo = std::max<std::uint64_t>(r.page, first), hi = std::min<std::uint64_t>(r.page + r.pages, first + n);
    if (lo < hi) held += hi - lo;
  }
  if (held != n) return false;
  std::vector<KernelMapping::Run> kept;
  for (const KernelMapping::Run& r : km.runs) {
    if (r.page + r.pages <= first || r.page >= first + n) {
      kept.push_back(r);
      continue;
    }
    // Taking pages 2-4 out of a run {0, 8, 0x10000} keeps {0, 2, 0x10000}; below, skip is 5 and
    // the tail becomes {5, 3, 0x15000} with 4 KB pages.
    if (r.page < first) kept.push_back({r.page, first - r.page, r.pa});
    if (r.page + r.pages > first + n) {
      const std::uint64_t skip = first + n - r.page;
      kept.push_back({first + n, r.pages - skip, r.pa + (skip << kPageShift)});
    }
  }
  km.runs = std::move(kept);
  // Only the pages go; the kmaps entry and its addresses remain, so map_into can fill the gap
  // again.
  m.unmap_host_locked(static_cast<std::uint8_t*>(kva) + (first << kPageShift), std::uint64_t{n} << kPageShift);
  return true;
}

void* PhysicalMemory::map(std::uint64_t pa, std::size_t n, Caching c, MapOwner owner) {
  std::uint64_t pages = SpanPages(pa, n);
  // Checked before the list is built, so an absurd length does not lead to a huge allocation.
  if (pages == 0 || pages > (impl_->kspan >> kPageShift)) return nullptr;
  std::vector<std::uint64_t> pas(pages);
  for (std::uint64_t i = 0; i < pages; ++i) pas[i] = (pa & ~kPhysPageMask) + (i << kPageShift);
  std::unique_lock lk(impl_->mu);
  auto* va = static_cast<std::uint8_t*>(impl_->map_pages_locked(pas.data(), pages, c, owner));
  // Restores the offset within the page: for pa 0x12345 with 4 KB pages, page 0x12000 is mapped
  // and the result is its address plus 0x345.
  return va ? va + (pa & kPhysPageMask) : nullptr;
}

void* PhysicalMemory::map_pages(const std::uint64_t* pas, std::size_t n, Caching c, MapOwner owner) {
  if (!pas) return nullptr;
  std::unique_lock lk(impl_->mu);
  return impl_->map_pages_locked(pas, n, c, owner);
}

bool PhysicalMemory::unmap(void* kva, std::size_t n, MapOwner owner) {
  auto a = reinterpret_cast<std::uintptr_t>(kva);
  // Computed from the offset and the length just as in map, so the pointer and length used there
  // give the same page count, which must match the mapping.
  std::uint64_t pages = SpanPages(a, n);
  if (pages == 0) return false;
  std::unique_lock lk(impl_->mu);
  return impl_->unmap_kernel_locked(a & ~kPhysPageMask, pages, owner);
}

// ---------------------------------------------------------------------------------------------------
// Kept mappings

void* PhysicalMemory::allocate_mapped(std::size_t n, FrameUse use, Caching c, MapOwner owner,
                                      std::vector<std::uint64_t>* pas) {
  // Gives out a block of frames already mapped, preferring one that free_mapped kept. A reused
  // block still holds what its last user wrote, because keeping it clears nothing.
  if (!pas || n == 0 || !Allocatable(use)) return nullptr;
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  // The most recently kept mapping of that size, caching and owner.
  for (auto it = m.kept.rbegin(); it != m.kept.rend(); ++it) {
    if (it->map.pages != n || it->map.caching != c || it->map.owner != owner) continue;
    KeptMapping k = std::move(*it);
    // Turns the reverse iterator into a forward one for the same element, as erase takes no
    // reverse iterators.
    m.kept.erase(std::next(it).base());
    m.kept_pages -= n;
    // Moves the frames from Standby to the use asked for, so the counts for each use stay right.
    m.frames.relabel(k.pas.data(), n, use);
    auto* va = reinterpret_cast<void*>(k.base);
    ASAN_UNPOISON_MEMORY_REGION(va, n << kPageShift);
    m.kmaps[k.base] = std::move(k.map);
    *pas = std::move(k.pas);
    return va;
  }
  // New frames come from below 4 GB, and either all n are found or none are taken.
  auto got = m.take_scattered_locked(n, use, 0, k4G - 1, false, false);
  if (got.empty()) return nullptr;
  // The caller fills the block whole at once: its page-table entries are made with the mapping.
  void* va = m.map_pages_locked(got.data(), n, c, owner, true);
  if (!va) {
    m.frames.give(got.data(), n);  // never written: still zero
    return nullptr;
  }
  *pas = std::move(got);
  return va;
}

// Keeps the block mapped for allocate_mapped instead of taking it apart. It must be named by its
// base, full page count and owner; part of a mapping cannot be freed.
bool PhysicalMemory::free_mapped(void* kva, std::size_t n, MapOwner owner) {
  const auto base = reinterpret_cast<std::uintptr_t>(kva);
  if (n == 0 || (base & kPhysPageMask)) return false;
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.kmaps.find(base);
  if (it == m.kmaps.end() || it->second.pages != n || it->second.owner != owner) return false;
  KeptMapping k;
  k.base = base;
  k.pas.reserve(n);
  for (const auto& run : it->second.runs)
    for (std::uint64_t p = 0; p < run.pages; ++p) k.pas.push_back(run.pa + (p << kPageShift));
  if (!m.frames.relabel(k.pas.data(), n, FrameUse::Standby)) return false;  // not pages of RAM
  k.map = std::move(it->second);
  m.kmaps.erase(it);
  // The host mapping stays writable, so poisoning is what lets ASan report use after the free.
  ASAN_POISON_MEMORY_REGION(kva, n << kPageShift);
  m.kept.push_back(std::move(k));
  m.kept_pages += n;
  // Drops the oldest blocks until the total fits the limit; a block larger than the limit is
  // itself released at once.
  m.release_kept_locked(m.kept_limit);
  return true;
}

// Takes kept mappings apart from the oldest on until at most keep pages are left; 0 releases them
// all.
void PhysicalMemory::Impl::release_kept_locked(std::uint64_t keep) {
  while (kept_pages > keep && !kept.empty()) {
    KeptMapping& k = kept.front();
    // The addresses return to kspace and may be mapped again, so the poison from free_mapped has
    // to go.
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void*>(k.base), k.map.pages << kPageShift);
    unmap_host_locked(reinterpret_cast<std::uint8_t*>(k.base), k.map.pages << kPageShift);
    kspace.give(k.base, k.map.reserved);
    // Clearing is put off until here, the point where the frames become available to other owners.
    drop_pages_locked(k.pas.data(), k.pas.size());
    frames.give(k.pas.data(), k.pas.size());
    kept_pages -= k.map.pages;
    kept.pop_front();
  }
}

std::size_t PhysicalMemory::kept_mappings() const {
  std::shared_lock lk(impl_->mu);
  return impl_->kept.size();
}

std::size_t PhysicalMemory::kernel_mappings() const {
  std::shared_lock lk(impl_->mu);
  return impl_->kmaps.size();
}

bool PhysicalMemory::kernel_mapped(const void* kva) const {
  std::shared_lock lk(impl_->mu);
  return impl_->kernel_physical_locked(reinterpret_cast<std::uintptr_t>(kva)).has_value();
}

// Takes no lock: it compares the pointer with the bounds of the range and says nothing about
// whether a page is mapped there.
bool PhysicalMemory::in_kernel_space(const void* va) const {
  auto* p = static_cast<const std::uint8_t*>(va);
  return p >= impl_->kbase && p < impl_->kbase + impl_->kspan;
}

std::optional<std::uint64_t> PhysicalMemory::physical_of(const void* kva) {
  auto a = reinterpret_cast<std::uintptr_t>(kva);
  std::shared_lock lk(impl_->mu);
  // Kernel mappings are tried first, then the user spaces; the process that the second lookup
  // reports is not needed here.
  if (auto pa = impl_->kernel_physical_locked(a)) return pa;
  std::uint32_t pid;
  return impl_->user_physical_locked(a, &pid);
}

// Finds the register behind a virtual address. guard is set as soon as the address lies in a guard
// entry, but handler stays unset if no register region lies at that physical address any more, for
// example after move_region.
MmioTarget PhysicalMemory::mmio_target(const volatile void* va) {
  auto a = reinterpret_cast<std::uintptr_t>(va);
  MmioTarget t;
  std::shared_lock lk(impl_->mu);
  auto& guards = impl_->guards;
  auto it = guards.upper_bound(a);
  if (it == guards.begin()) return t;
  --it;
  if (a - it->first >= it->second.bytes) return t;
  t.guard = true;
  t.physical = it->second.pa + (a - it->first);
  if (const Region* r = impl_->region_at(t.physical); r && r->handler) {
    t.handler = r->handler;
    // Counted from the base of the region, not from the start of the guard, which may cover only
    // part of it.
    t.offset = t.physical - r->base;
  }
  return t;
}

MmioHandler* PhysicalMemory::mmio_at(const volatile void* kva, std::uint64_t* offset) {
  MmioTarget t = mmio_target(kva);
  if (offset) *offset = t.offset;
  return t.handler;
}

// ---------------------------------------------------------------------------------------------------
// Contiguous buffers

PhysicalMemory::Contiguous PhysicalMemory::allocate_contiguous_mapped(std::size_t bytes, std::uint64_t low,
                                                                      std::uint64_t high, std::uint64_t boundary,
                                                                      Caching c) {
  // Rounds the byte count up to pages; 0 bytes give 0 pages and are refused below.
  std::uint64_t pages = SpanPages(0, bytes);
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  // Refuses what could not fit even with all kept mappings released, before they are given up for
  // nothing.
  if (pages == 0 || pages > m.frames.free_count() + m.kept_pages) return {};
  auto pa = m.take_contiguous_locked(pages, FrameUse::Contiguous, low, high, boundary);
  if (!pa) return {};
  std::vector<std::uint64_t> pas(pages);
  for (std::uint64_t i = 0; i < pages; ++i) pas[i] = *pa + (i << kPageShift);
  void* va = m.map_pages_locked(pas.data(), pages, c, MapOwner::Contiguous);
  if (!va) {
    // The frames were never reachable by the caller, so they go back without being cleared.
    m.frames.give(pas.data(), pages);
    return {};
  }
  // Remembers the frames by address, so that free_contiguous_mapped needs only the pointer.
  m.contiguous[reinterpret_cast<std::uintptr_t>(va)] = {*pa, pages};
  return {va, *pa};
}

bool PhysicalMemory::free_contiguous_mapped(void* kva) {
  std::unique_lock lk(impl_->mu);
  Impl& m = *impl_;
  auto it = m.contiguous.find(reinterpret_cast<std::uintptr_t>(kva));
  if (it == m.contiguous.end()) return false;
  // Copied because the erase on the next line destroys the entry.
  ContiguousBuffer b = it->second;
  m.contiguous.erase(it);
  // The mapping goes before the frames do, so that the old address no longer reaches memory with a
  // new owner.
  m.unmap_kernel_locked(reinterpret_cast<std::uintptr_t>(kva), b.pages, MapOwner::Contiguous);
  std::vector<std::uint64_t> pas(b.pages);
  for (std::uint64_t i = 0; i < b.pages; ++i) pas[i] = b.pa + (i << kPageShift);
  m.frames.give(pas.data(), pas.size());
  m.drop_pages_locked(pas.data(), pas.size());
  return true;
}

// Matches the start of a buffer only; an address further inside gives no result.
std::optional<PhysicalMemory::Contiguous> PhysicalMemory::contiguous_at(const void* kva) const {
  std::shared_lock lk(impl_->mu);
  auto it = impl_->contiguous.find(reinterpret_cast<std::uintptr_t>(kva));
  if (it == impl_->contiguous.end()) return std::nullopt;
  return Contiguous{const_cast<void*>(kva), it->second.pa};
}

std::size_t PhysicalMemory::contiguous_buffers() const {
  std::shared_lock lk(impl_->mu);
  return impl_->contiguous.size();
}

// ---------------------------------------------------------------------------------------------------
void PhysicalMemory::lock_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n) {
  std::unique_lock lk(impl_->mu);
  // Locks are counted per page, so a page locked by two callers needs two unlocks.
  for (std::size_t i = 0; i < n; ++i) ++impl_->page_locks[pas[i] & ~(kPageSize - 1)];
  // The total for each process backs the check in unlock_pages and the count made at process exit;
  // pid 0 is not accounted to any process.
  if (pid != 0 && n != 0) impl_->pid_locks[pid] += n;
}

void PhysicalMemory::unlock_pages(std::uint32_t pid, const std::uint64_t* pas, std::size_t n) {
  {
    // The lock lives in an inner block, so it is released before KeBugCheckEx is called.
    std::unique_lock lk(impl_->mu);
    bool ok = true;
    for (std::size_t i = 0; i < n && ok; ++i) {
      auto it = impl_->page_locks.find(pas[i] & ~(kPageSize - 1));
      ok = it != impl_->page_locks.end() && it->second != 0;
    }
    auto owner = impl_->pid_locks.find(pid);
    // A process may not release more locks than it holds, even when the pages themselves are
    // locked by others.
    if (pid != 0 && (owner == impl_->pid_locks.end() || owner->second < n)) ok = false;
    if (ok) {
      for (std::size_t i = 0; i < n; ++i) {
        auto it = impl_->page_locks.find(pas[i] & ~(kPageSize - 1));
        if (--it->second == 0) impl_->page_locks.erase(it);
      }
      if (pid != 0 && (owner->second -= n) == 0) impl_->pid_locks.erase(owner);
      return;
    }
  }
  KeBugCheckEx(0xC4, kMmBadPageUnlock, n ? static_cast<ULONG_PTR>(pas[0]) : 0, n, pid);
}

std::uint32_t PhysicalMemory::page_locks(std::uint64_t pa) const {
  std::shared_lock lk(impl_->mu);
  auto it = impl_->page_locks.find(pa & ~(kPageSize - 1));
  return it == impl_->page_locks.end() ? 0 : it->second;
}

std::size_t PhysicalMemory::locked_pages() const {
  std::shared_lock lk(impl_->mu);
  std::size_t total = 0;
  // Sums the counts, so a page locked twice adds 2.
  for (const auto& [pa, n] : impl_->page_locks) total += n;
  return total;
}

std::size_t PhysicalMemory::locked_pages_of(std::uint32_t pid) const {
  std::shared_lock lk(impl_->mu);
  auto it = impl_->pid_locks.find(pid);
  return it == impl_->pid_locks.end() ? 0 : it->second;
}

std::size_t PhysicalMemory::processes_ended_with_locked_pages() const {
  std::shared_lock lk(impl_->mu);
  return impl_->ended_with_locks;
}

// ---------------------------------------------------------------------------------------------------
void PhysicalMemory::Impl::ensure_exit_hook(std::uint32_t pid) {
  // Only the first call for a process other than System registers the hook, which then serves
  // every process. System is tested first, so it does not use up the flag.
  if (pid == kSystemPid || exit_hook.exchange(true)) return;
  UserSpaces* u = user.get();
  k.processes().add_exit_hook([this, u](std::uint32_t pid) {
    {
      // Held only while counting; release is called after the block, with the lock free.
      std::unique_lock lk(mu);
      auto it = pid_locks.find(pid);
      if (it != pid_locks.end() && it->second != 0) ++ended_with_locks;
    }
    u->release(pid);
  });
}

}  // namespace sim::nt

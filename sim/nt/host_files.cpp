#include "nt/host_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace sim::nt {

namespace {

constexpr std::uint64_t kPage = 4096;
constexpr std::size_t kMaxFiles = 16;
constexpr std::uint64_t kMaxResident = 1ull << 30;  // bytes the kept files may hold together

struct Kept {
  HostFile file;
  std::uint64_t resident = 0;  // bytes
};

struct Keeper {
  std::mutex mu;
  std::deque<Kept> files;  // oldest first
  std::uint64_t resident = 0;
};

// Never destroyed: a kept file lives to the process's end, and files handed back from static
// destructors still find the keeper.
Keeper& K() {
  static Keeper* k = new Keeper;
  return *k;
}

// What the process knows of the view of each file it made: the pages whose page-table entries the view
// holds because a clear went through it. Those pages are cleared again with a plain store, without a host
// call; the entries stay as long as the view does (nothing punches holes in these files). Only the file's
// present user clears it, so a view's record needs no lock of its own.
struct View {
  std::uint8_t* base = nullptr;
  std::uint64_t pages = 0;
  std::vector<std::uint64_t> filled;  // a bit per page (bit i%64 of word i/64)

  bool all_filled(std::uint64_t first, std::uint64_t n) const {
    for (std::uint64_t p = first; p < first + n; ++p)
      if (!(filled[p / 64] >> (p % 64) & 1)) return false;
    return true;
  }
  void fill(std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t p = first; p < first + n; ++p) filled[p / 64] |= std::uint64_t{1} << (p % 64);
  }
};

struct Views {
  std::mutex mu;
  std::unordered_map<int, std::shared_ptr<View>> by_fd;
};

Views& V() {
  static Views* v = new Views;
  return *v;
}

std::shared_ptr<View> ViewOf(int fd) {
  Views& v = V();
  std::lock_guard lk(v.mu);
  auto it = v.by_fd.find(fd);
  return it == v.by_fd.end() ? nullptr : it->second;
}

// Calls each(first_page, pages) for every run of pages in [first, first + n) that may hold data: the
// file's data extents, pages in memory or in swap (the rest are holes and read zero). Asked of the file
// itself, the cost follows the pages it holds, not its size.
template <typename Each>
bool ForDataRuns(int fd, std::uint64_t first, std::uint64_t n, Each each) {
  const off_t end = static_cast<off_t>((first + n) * kPage);
  for (off_t at = static_cast<off_t>(first * kPage); at < end;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no data from here on
    if (data >= end) return true;
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole <= data) return false;
    const std::uint64_t from = std::uint64_t(data) / kPage;
    const std::uint64_t to = (std::uint64_t(std::min(hole, end)) + kPage - 1) / kPage;
    each(from, to - from);
    at = hole;
  }
  return true;
}

// The bytes the host holds for the file, in memory or swap: the file's allocated blocks, one query
// rather than a walk over every page.
std::uint64_t ResidentBytes(const HostFile& f) {
  struct stat st{};
  if (fstat(f.fd, &st) != 0 || st.st_blocks < 0) return f.size;
  return std::min<std::uint64_t>(std::uint64_t(st.st_blocks) * 512, f.size);
}

// Runs of at least this many pages are asked of the file first; shorter ones are written whole.
constexpr std::uint64_t kAskFrom = 64;
// The pages a machine touched lie scattered over its RAM, so a short gap between two runs is written over
// with them (its few pages become held zeros) rather than costing a write of its own.
constexpr std::uint64_t kJoinGap = 16;

bool WriteZeros(int fd, std::uint64_t first, std::uint64_t n) {
  static const std::uint8_t zeros[64 * 1024] = {};
  constexpr int kIov = 64;
  iovec iov[kIov];
  for (iovec& v : iov) v = {const_cast<std::uint8_t*>(zeros), sizeof zeros};
  std::uint64_t off = first * kPage, left = n * kPage;
  while (left) {
    const std::uint64_t chunk = std::min<std::uint64_t>(left, sizeof zeros * kIov);
    const int count = int((chunk + sizeof zeros - 1) / sizeof zeros);
    iov[count - 1].iov_len = chunk - (count - 1) * sizeof zeros;
    const ssize_t w = pwritev(fd, iov, count, static_cast<off_t>(off));
    if (w <= 0) return false;
    off += std::uint64_t(w), left -= std::uint64_t(w);
  }
  return true;
}

// Clears pages [first, first + n): through the file's view where the process made it (its page-table
// entries are filled once, in one call, and the next clear of those pages is a plain store), through the
// file otherwise.
bool ClearRun(int fd, View* view, std::uint64_t first, std::uint64_t n) {
  if (view && first + n <= view->pages) {
    std::uint8_t* at = view->base + first * kPage;
    if (view->all_filled(first, n) || madvise(at, n * kPage, MADV_POPULATE_WRITE) == 0) {
      view->fill(first, n);
      std::memset(at, 0, n * kPage);
      return true;
    }
  }
  return WriteZeros(fd, first, n);
}

// Gathers runs of pages to clear, in rising order, into as few writes as kJoinGap allows.
class Zeroer {
 public:
  explicit Zeroer(int fd) : fd_(fd), view_(ViewOf(fd)) {}
  View* view() const { return view_.get(); }
  void add(std::uint64_t first, std::uint64_t n) {
    if (pages_ && first - (first_ + pages_) <= kJoinGap) {
      pages_ = first + n - first_;
      return;
    }
    flush();
    first_ = first, pages_ = n;
  }
  bool finish() {
    flush();
    return ok_;
  }

 private:
  void flush() {
    if (pages_ && ok_) ok_ = ClearRun(fd_, view_.get(), first_, pages_);
    pages_ = 0;
  }
  int fd_;
  std::shared_ptr<View> view_;
  std::uint64_t first_ = 0, pages_ = 0;
  bool ok_ = true;
};

// Adds pages [first, first + n), which may hold data, to `z`: a long run only where the file holds data
// (a large mapping may hold few written pages; its holes read zero already), all of it where the file
// cannot tell.
void AddMayHoldData(Zeroer& z, int fd, std::uint64_t first, std::uint64_t n) {
  const View* v = z.view();
  const bool filled = v && first + n <= v->pages && v->all_filled(first, n);  // all data: nothing to ask
  if (n >= kAskFrom && !filled && ForDataRuns(fd, first, n, [&](std::uint64_t from, std::uint64_t pages) { z.add(from, pages); }))
    return;
  z.add(first, n);
}

// Writes zeros over the pages that may hold data, in place (the pages stay with the file for the next
// machine). Where the last user left a record of what it wrote, that is cleared; else the file is asked
// where its data lies. Everything else is a hole or held zeros already.
bool Clear(const HostFile& f) {
  Zeroer z(f.fd);
  if (!f.written) {
    const bool known = ForDataRuns(f.fd, 0, f.size / kPage, [&](std::uint64_t first, std::uint64_t n) { z.add(first, n); });
    return z.finish() && known;
  }
  const std::vector<std::uint64_t>& bits = *f.written;
  const std::uint64_t pages = std::min<std::uint64_t>(f.size / kPage, bits.size() * 64);
  for (std::uint64_t p = 0; p < pages;) {
    const std::uint64_t word = bits[p / 64] >> (p % 64);
    if (word == 0) {
      p = (p / 64 + 1) * 64;
      continue;
    }
    p += std::uint64_t(std::countr_zero(word));
    if (p >= pages) break;
    std::uint64_t end = p + 1;
    while (end < pages && (bits[end / 64] >> (end % 64)) & 1) ++end;
    AddMayHoldData(z, f.fd, p, end - p);
    p = end;
  }
  return z.finish();
}

void Drop(const HostFile& f) {
  {
    Views& v = V();
    std::lock_guard lk(v.mu);
    v.by_fd.erase(f.fd);
  }
  munmap(f.view, f.size);
  close(f.fd);
}

HostFile MakeFile(const std::string& name, std::uint64_t size) {
  HostFile f;
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return f;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    close(fd);
    return f;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
  if (view == MAP_FAILED) {
    close(fd);
    return f;
  }
  auto record = std::make_shared<View>();
  record->base = static_cast<std::uint8_t*>(view);
  record->pages = size / kPage;
  record->filled.assign((record->pages + 63) / 64, 0);
  {
    Views& v = V();
    std::lock_guard lk(v.mu);
    v.by_fd[fd] = std::move(record);
  }
  return {fd, static_cast<std::uint8_t*>(view), size, nullptr, nullptr};
}

}  // namespace

HostFile TakeHostFile(const std::string& name, std::uint64_t size, bool with_left) {
  if (size == 0 || size % kPage) return {};
  Keeper& k = K();
  std::optional<Kept> found;
  {
    std::lock_guard lk(k.mu);
    // The most recently kept file of that size, one that has something left with it (or not) as asked
    // first: the one whose pages the host most likely still holds, kept by a user like the caller.
    for (int pass = 0; pass < 2 && !found; ++pass) {
      for (auto it = k.files.rbegin(); it != k.files.rend(); ++it) {
        if (it->file.size != size || (pass == 0 && bool(it->file.left) != with_left)) continue;
        found = *it;
        k.resident -= it->resident;
        k.files.erase(std::next(it).base());
        break;
      }
    }
  }
  if (found) {
    if (Clear(found->file)) {
      found->file.written = nullptr;  // the new user keeps its own record
      return found->file;
    }
    Drop(found->file);
  }
  return MakeFile(name, size);
}

void KeepHostFile(HostFile f) {
  if (f.fd < 0) return;
  Kept kept{f, ResidentBytes(f)};
  if (kept.resident > kMaxResident) {
    Drop(f);
    return;
  }
  std::vector<HostFile> dropped;
  {
    Keeper& k = K();
    std::lock_guard lk(k.mu);
    k.files.push_back(kept);
    k.resident += kept.resident;
    while (k.files.size() > kMaxFiles || k.resident > kMaxResident) {
      dropped.push_back(k.files.front().file);
      k.resident -= k.files.front().resident;
      k.files.pop_front();
    }
  }
  for (const HostFile& d : dropped) Drop(d);
}

bool ZeroFilePages(int fd, std::uint64_t first, std::uint64_t n) {
  Zeroer z(fd);
  AddMayHoldData(z, fd, first, n);
  return z.finish();
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> FileDataStretches(int fd, std::uint64_t from, std::uint64_t to) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  if (from >= to) return out;
  const std::uint64_t first = from / kPage, last = (to + kPage - 1) / kPage;
  const bool known = ForDataRuns(fd, first, last - first, [&](std::uint64_t p, std::uint64_t n) {
    out.emplace_back(std::max(from, p * kPage), std::min(to, (p + n) * kPage));
  });
  if (!known) return {{from, to}};
  return out;
}

void PopulateForWrite(void* p, std::size_t n) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto lo = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto hi = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(page - 1);
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_WRITE);
}

std::size_t KeptHostFiles() {
  Keeper& k = K();
  std::lock_guard lk(k.mu);
  return k.files.size();
}

}  // namespace sim::nt

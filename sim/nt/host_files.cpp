#include "nt/host_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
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

// Calls each(first_page, pages) for every run of pages that may hold data: the file's data extents, pages
// in memory or in swap (the rest are holes and read zero). Asked of the file itself, the cost follows the
// pages it holds, not its size.
template <typename Each>
bool ForDataRuns(const HostFile& f, Each each) {
  const off_t size = static_cast<off_t>(f.size);
  for (off_t at = 0; at < size;) {
    const off_t data = lseek(f.fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO;  // no data from here on
    const off_t hole = lseek(f.fd, data, SEEK_HOLE);
    if (hole < 0 || hole <= data) return false;
    const std::uint64_t first = std::uint64_t(data) / kPage;
    const std::uint64_t last = (std::min(std::uint64_t(hole), f.size) + kPage - 1) / kPage;
    each(first, last - first);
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

// Writes zeros over the pages that may hold data, through the file (the view's page tables stay as they
// are, and the pages stay with the file for the next machine). Everything between them is a hole already.
// The pages a machine touched lie scattered over its RAM, so a short gap between two runs is written over
// with them (its few pages become held zeros) rather than costing a write of its own.
bool Clear(const HostFile& f) {
  static const std::uint8_t zeros[64 * 1024] = {};
  constexpr int kIov = 64;
  constexpr std::uint64_t kJoinGap = 16;  // pages
  iovec iov[kIov];
  for (iovec& v : iov) v = {const_cast<std::uint8_t*>(zeros), sizeof zeros};
  bool ok = true;
  auto zero = [&](std::uint64_t first, std::uint64_t n) {
    std::uint64_t off = first * kPage, left = n * kPage;
    while (ok && left) {
      const std::uint64_t chunk = std::min<std::uint64_t>(left, sizeof zeros * kIov);
      const int count = int((chunk + sizeof zeros - 1) / sizeof zeros);
      const std::size_t last = chunk - (count - 1) * sizeof zeros;
      iov[count - 1].iov_len = last;
      const ssize_t w = pwritev(f.fd, iov, count, static_cast<off_t>(off));
      iov[count - 1].iov_len = sizeof zeros;
      if (w <= 0) {
        ok = false;
        break;
      }
      off += std::uint64_t(w), left -= std::uint64_t(w);
    }
  };
  std::uint64_t run_first = 0, run_pages = 0;  // the run being gathered
  const bool known = ForDataRuns(f, [&](std::uint64_t first, std::uint64_t n) {
    if (run_pages && first - (run_first + run_pages) <= kJoinGap) {
      run_pages = first + n - run_first;
      return;
    }
    if (run_pages) zero(run_first, run_pages);
    run_first = first, run_pages = n;
  });
  if (run_pages) zero(run_first, run_pages);
  return known && ok;
}

void Drop(const HostFile& f) {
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
  return {fd, static_cast<std::uint8_t*>(view), size, nullptr};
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
    if (Clear(found->file)) return found->file;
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

std::size_t KeptHostFiles() {
  Keeper& k = K();
  std::lock_guard lk(k.mu);
  return k.files.size();
}

}  // namespace sim::nt

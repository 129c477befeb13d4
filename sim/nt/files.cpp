/*
 * Turns simulated system paths and handles into host paths and descriptors, with results given as
 * NTSTATUS. A path is split into checked components, and each is matched against the host
 * directory found for those before it. create() opens the host file and enters a shared FileObject
 * in a handle table; an operation on a handle takes its own reference from that table and checks
 * it, and reads, writes and position changes then lock the object. The table's lock is not held
 * during their host I/O, so slow work on one handle does not block lookups of others.
 */
#include "nt/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "nt/rtl_text.h"

namespace sim::nt {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameChars = 255;

// What a handle stands for. The table and the operations in progress share it, so the descriptor
// closes with the last reference. Everything but `position` is set before create() publishes the
// object and stays fixed, so it is read without `mu`.
struct FileObject {
  ~FileObject() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;  // -1 for a directory
  bool directory = false;
  ACCESS_MASK access = 0;
  bool synchronous = false;
  fs::path host;
  std::mutex mu;  // the current position
  std::uint64_t position = 0;
};
using FilePtr = std::shared_ptr<FileObject>;

// ENOENT gives the path status, not the name status: create() finds a missing last name itself, so
// here it means something vanished after that check.
NTSTATUS FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST:
      return STATUS_OBJECT_NAME_COLLISION;
    case EACCES:
    case EPERM:
    case EROFS:
      return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EFBIG:
      return STATUS_DISK_FULL;
    case EISDIR:
      return STATUS_FILE_IS_A_DIRECTORY;
    case ENAMETOOLONG:
      return STATUS_OBJECT_NAME_INVALID;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Adds the file rights behind the generic bits and leaves those bits set. Later checks look at
// specific rights alone, so this must run before them.
ACCESS_MASK MapFileAccess(ACCESS_MASK a) {
  if (a & GENERIC_READ) a |= FILE_GENERIC_READ;
  if (a & GENERIC_WRITE) a |= FILE_GENERIC_WRITE;
  if (a & GENERIC_EXECUTE) a |= FILE_GENERIC_EXECUTE;
  if (a & (GENERIC_ALL | MAXIMUM_ALLOWED)) a |= FILE_ALL_ACCESS;
  return a;
}

// Refusing '/' and control characters, NUL among them, keeps one component from becoming several
// host names or a cut-off one. "." and ".." pass this test, so Components handles them first.
bool ValidComponent(std::u16string_view c) {
  if (c.empty() || c.size() > kMaxNameChars) return false;
  for (char16_t ch : c)
    if (ch < 0x20 || std::u16string_view(u"<>:\"/|?*").find(ch) != std::u16string_view::npos) return false;
  return true;
}

// Splits a path below a directory into components, resolving "." and ".."; ".." above the start fails.
NTSTATUS Components(std::u16string_view p, std::vector<std::u16string>* out) {
  // Works on the text alone: `a\.\b\..\c` gives a, c whether or not `b` exists. After a failure
  // `out` may hold the components read so far.
  while (!p.empty()) {
    auto slash = p.find(u'\\');
    auto c = p.substr(0, slash);
    p = slash == std::u16string_view::npos ? std::u16string_view() : p.substr(slash + 1);
    // Reached when a lone '\' is left, as in `a\\`. A plain `a\` leaves nothing after `a` and ends
    // the loop by itself, while the empty component in `a\\b` is refused below.
    if (c.empty() && p.empty() && slash != std::u16string_view::npos) break;  // a trailing '\'
    if (c == u".") continue;
    if (c == u"..") {
      if (out->empty()) return STATUS_OBJECT_PATH_SYNTAX_BAD;
      out->pop_back();
      continue;
    }
    if (!ValidComponent(c)) return STATUS_OBJECT_NAME_INVALID;
    out->emplace_back(c);
  }
  return STATUS_SUCCESS;
}

// The host name of `comp` inside `dir`: an existing entry whose name matches without regard to case, else
// the name as given.
fs::path HostName(const fs::path& dir, const std::u16string& comp) {
  // A directory that is missing or can't be listed sets `ec`, which skips or ends the loop, so the
  // given name is used.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (EqualNoCase(FromUtf8Lenient(name), comp)) return name;
  }
  return ToUtf8(comp);
}

fs::path MapComponents(fs::path host, const std::vector<std::u16string>& comps) {
  // Each lookup needs the host spelling of the level above. With WINDOWS on the host,
  // `windows\New` becomes WINDOWS/New; below a missing level the names stay as given.
  for (const auto& c : comps) host /= HostName(host, c);
  return host;
}

// Sets `*found` on a match and leaves it alone otherwise, so the caller must start it at false.
std::u16string_view StripPrefix(std::u16string_view p, std::u16string_view prefix, bool* found) {
  if (p.size() >= prefix.size() && EqualNoCase(p.substr(0, prefix.size()), prefix)) {
    *found = true;
    return p.substr(prefix.size());
  }
  return p;
}

}  // namespace

// The handle table. get() takes `mu` itself and must not be called with it held; full() and add()
// expect the caller to hold it.
struct Files::Impl {
  FilePtr get(HANDLE h) const {
    std::lock_guard lock(mu);
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
    return it == handles.end() ? nullptr : it->second;
  }
  // Handles are 4 apart, so the range 0x46000004 to 0x46FFFFFC holds 4194303 of them.
  bool full() const { return handles.size() >= (kFileHandleEnd - kFileHandleFirst) / 4; }
  // Needs a free value, since the search has no other end. Values go upwards and wrap after
  // 0x46FFFFFC, so a closed handle's value is not given out again at once.
  HANDLE add(FilePtr f) {
    while (handles.count(next)) next = next + 4 >= kFileHandleEnd ? kFileHandleFirst : next + 4;
    std::uintptr_t h = next;
    next = next + 4 >= kFileHandleEnd ? kFileHandleFirst : next + 4;
    handles.emplace(h, std::move(f));
    return reinterpret_cast<HANDLE>(h);
  }

  mutable std::mutex mu;
  std::unordered_map<std::uintptr_t, FilePtr> handles;
  std::uintptr_t next = kFileHandleFirst;
};

Files::Files(fs::path machine_dir) : root_(std::move(machine_dir)), impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares that type.
Files::~Files() = default;

// Looks at the value alone: true does not mean the handle is open.
bool Files::is_file_handle(const void* h) {
  auto v = reinterpret_cast<std::uintptr_t>(h);
  return v >= kFileHandleFirst && v < kFileHandleEnd && (v & 3) == 0;
}

NTSTATUS Files::resolve(std::u16string_view p, fs::path* host) const {
  bool nt = false;
  // At most one prefix is removed, since `nt` stops the loop's work after the first match.
  for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\"}) {
    if (!nt) p = StripPrefix(p, prefix, &nt);
  }
  if (!nt && !p.empty() && p[0] == u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;  // no such device here
  if (p.size() < 2 || p[1] != u':') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (UpcaseChar(p[0]) != u'C') return STATUS_OBJECT_PATH_NOT_FOUND;  // the machine has one drive
  p.remove_prefix(2);
  // `C:` alone names the drive's root, as `C:\` does, but `C:name`, relative to a current
  // directory, is refused.
  if (!p.empty() && p[0] != u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
  if (!p.empty()) p.remove_prefix(1);
  std::vector<std::u16string> comps;
  NTSTATUS st = Components(p, &comps);
  if (!NT_SUCCESS(st)) return st;
  *host = MapComponents(drive_c(), comps);
  return STATUS_SUCCESS;
}

std::optional<fs::path> Files::host_path(std::string_view system_path) const {
  fs::path host;
  if (!NT_SUCCESS(resolve(FromUtf8Lenient(system_path), &host))) return std::nullopt;
  return host;
}

std::optional<std::vector<std::uint8_t>> Files::read_file(std::string_view system_path) const {
  auto host = host_path(system_path);
  if (!host) return std::nullopt;
  int fd = ::open(host->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // An empty file gives an empty vector, which callers can tell from the nullopt of a failure.
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return data;
}

bool Files::write_file(std::string_view system_path, std::span<const std::uint8_t> data) {
  std::error_code ec;
  // Errors in making folders are not looked at here; a folder that is still missing makes the open
  // below fail.
  fs::create_directories(drive_c(), ec);
  auto host = host_path(system_path);
  if (!host) return false;
  fs::create_directories(host->parent_path(), ec);
  int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // The close counts too, since some hosts report a delayed write error there. After a false
  // return the file may be left cut short.
  return ::close(fd) == 0 && done == data.size();
}

NTSTATUS Files::create(HANDLE root, std::u16string_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                       HANDLE* out, ULONG_PTR* information) {
  if (!out || disposition > FILE_OVERWRITE_IF || (options & ~FILE_VALID_OPTION_FLAGS)) return STATUS_INVALID_PARAMETER;
  const bool want_dir = options & FILE_DIRECTORY_FILE;
  const bool want_file = options & FILE_NON_DIRECTORY_FILE;
  const ULONG sync_bits = options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT);
  // Mapped before the SYNCHRONIZE test below because the generic file rights include that bit:
  // GENERIC_READ with a synchronous option is accepted.
  access = MapFileAccess(access);
  if (want_dir && want_file) return STATUS_INVALID_PARAMETER;
  if (sync_bits == (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) return STATUS_INVALID_PARAMETER;
  if (sync_bits && !(access & SYNCHRONIZE)) return STATUS_INVALID_PARAMETER;
  if (want_dir && disposition != FILE_CREATE && disposition != FILE_OPEN && disposition != FILE_OPEN_IF)
    return STATUS_INVALID_PARAMETER;

  fs::path host;
  if (root) {
    FilePtr dir = impl_->get(root);
    if (!dir) return STATUS_INVALID_HANDLE;
    if (!dir->directory) return STATUS_OBJECT_TYPE_MISMATCH;
    // A relative name can't start at a root, and Components stops ".." from climbing above the
    // handle's directory. An empty name opens that directory itself.
    if (!name.empty() && name[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::vector<std::u16string> comps;
    NTSTATUS st = Components(name, &comps);
    if (!NT_SUCCESS(st)) return st;
    host = MapComponents(dir->host, comps);
  } else {
    NTSTATUS st = resolve(name, &host);
    if (!NT_SUCCESS(st)) return st;
  }

  std::error_code ec;
  fs::create_directories(drive_c(), ec);
  struct stat sb;
  const bool exists = ::stat(host.c_str(), &sb) == 0;
  const bool is_dir = exists && S_ISDIR(sb.st_mode);
  if (!exists) {
    struct stat pb;
    // Tells a missing folder from a missing file: without `a`, `C:\a\b.txt` gets the path status
    // here, and with it FILE_OPEN gets the name status further down.
    if (::stat(host.parent_path().c_str(), &pb) != 0 || !S_ISDIR(pb.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
  }

  ULONG_PTR info;
  if (exists) {
    if (disposition == FILE_CREATE) {
      if (information) *information = FILE_EXISTS;
      return STATUS_OBJECT_NAME_COLLISION;
    }
    if (is_dir && want_file) return STATUS_FILE_IS_A_DIRECTORY;
    if (!is_dir && want_dir) return STATUS_NOT_A_DIRECTORY;
    // An existing directory can be opened but not replaced or emptied.
    if (is_dir && disposition != FILE_OPEN && disposition != FILE_OPEN_IF) return STATUS_FILE_IS_A_DIRECTORY;
    // `info` is more than the caller's answer: it also decides below whether the file is truncated
    // and needs a writable descriptor.
    info = disposition == FILE_SUPERSEDE                                         ? FILE_SUPERSEDED
           : (disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF) ? FILE_OVERWRITTEN
                                                                                 : FILE_OPENED;
  } else {
    // The other four dispositions create the missing file.
    if (disposition == FILE_OPEN || disposition == FILE_OVERWRITE) {
      if (information) *information = FILE_DOES_NOT_EXIST;
      return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    info = FILE_CREATED;
  }

  auto f = std::make_shared<FileObject>();
  f->access = access;
  f->synchronous = sync_bits != 0;
  f->host = host;
  {
    // Checked before the target is created or truncated, so a table found full here leaves it
    // untouched.
    std::lock_guard lock(impl_->mu);
    if (impl_->full()) return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (is_dir || (want_dir && !exists)) {
    if (!exists && ::mkdir(host.c_str(), 0755) != 0) return FromErrno(errno);
    f->directory = true;
  } else {
    // Creating or truncating takes a writable descriptor even for a handle that asked to read.
    // write() still goes by `access`, so the handle gains no rights.
    const bool writes = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || info != FILE_OPENED;
    int flags = (writes ? O_RDWR : O_RDONLY) | O_CLOEXEC;
    // O_EXCL makes the open fail if the name appeared since the stat, so FILE_CREATED is reported
    // only for a file this call made.
    if (!exists) flags |= O_CREAT | O_EXCL;
    if (info == FILE_SUPERSEDED || info == FILE_OVERWRITTEN) flags |= O_TRUNC;
    f->fd = ::open(host.c_str(), flags, 0644);
    if (f->fd < 0) return FromErrno(errno);
  }
  // The object is complete before it gets a handle, so no other thread sees it half built.
  std::lock_guard lock(impl_->mu);
  *out = impl_->add(std::move(f));
  if (information) *information = info;
  return STATUS_SUCCESS;
}

namespace {
// The byte position an I/O starts at, by the offset rules in files.h.
NTSTATUS StartOf(FileObject& f, std::int64_t offset, bool writing, std::uint64_t* start) {
  // The caller holds `f.mu`. kEndOfFile on a read falls through to the negative case and is
  // refused.
  if (offset == Files::kCurrentPosition) {
    if (!f.synchronous) return STATUS_INVALID_PARAMETER;
    *start = f.position;
  } else if (offset == Files::kEndOfFile && writing) {
    struct stat sb;
    if (::fstat(f.fd, &sb) != 0) return FromErrno(errno);
    *start = static_cast<std::uint64_t>(sb.st_size);
  } else if (offset < 0) {
    return STATUS_INVALID_PARAMETER;
  } else {
    *start = static_cast<std::uint64_t>(offset);
  }
  return STATUS_SUCCESS;
}
}  // namespace

namespace {
NTSTATUS WriteRange(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t at) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes counts as a full disk; trying again could loop for ever.
    if (n <= 0) return FromErrno(n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  return STATUS_SUCCESS;
}

// Writes `length` bytes at `start` of a file now `size` bytes long. Whole blocks of zeros past the file's
// end are not written: the file is made long enough instead, and reads zero there (a hole the host holds
// no pages for). A dump of a mostly blank frame buffer then costs its drawn blocks, not its size.
NTSTATUS WriteAt(int fd, const std::uint8_t* data, std::size_t length, std::uint64_t start, std::uint64_t size) {
  constexpr std::uint64_t kBlock = 4096;
  static const std::uint8_t zeros[kBlock] = {};
  // For 10000 bytes at 0 of an empty file with bytes 4096 to 8191 zero, [0, 4096) is written at
  // the second block, `pending` moves to 8192, and the last call writes [8192, 10000).
  std::uint64_t pos = start, pending = start;  // [pending, pos) is still to be written
  const std::uint64_t end = start + length;
  while (pos < end) {
    const std::uint64_t block_end = (pos / kBlock + 1) * kBlock;
    // Below `size` the zeros must replace old bytes, so they are written. Asking for a whole
    // aligned block also keeps the memcmp inside `data`.
    const bool skip = pos >= size && pos % kBlock == 0 && block_end <= end &&
                      std::memcmp(data + (pos - start), zeros, kBlock) == 0;
    if (skip) {
      if (pending < pos) {
        NTSTATUS st = WriteRange(fd, data + (pending - start), pos - pending, pending);
        if (!NT_SUCCESS(st)) return st;
      }
      pending = block_end;
    }
    pos = std::min(block_end, end);
  }
  // This write reaches `end` and so lengthens the file itself. Setting the length below is for
  // data whose last block was skipped.
  if (pending < end) return WriteRange(fd, data + (pending - start), end - pending, pending);
  // Only ever lengthened: another handle may have written past `end` meanwhile.
  struct stat sb;
  if (end > size && (::fstat(fd, &sb) != 0 || (static_cast<std::uint64_t>(sb.st_size) < end &&
                                                 ::ftruncate(fd, static_cast<off_t>(end)) != 0)))
    return FromErrno(errno);
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS Files::write(HANDLE file, const void* data, ULONG length, std::int64_t offset, ULONG* written) {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->directory) return STATUS_INVALID_DEVICE_REQUEST;
  if (!data && length) return STATUS_INVALID_PARAMETER;
  if (!(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return STATUS_ACCESS_DENIED;
  // Held from finding the start to moving the position, so two writes on one synchronous handle
  // follow each other instead of landing on the same bytes.
  std::lock_guard lock(f->mu);
  // A handle that may only append writes at the end whatever the offset.
  if (!(f->access & FILE_WRITE_DATA)) offset = kEndOfFile;
  std::uint64_t start;
  NTSTATUS st = StartOf(*f, offset, true, &start);
  if (!NT_SUCCESS(st)) return st;
  // Subtracting avoids overflow in start + length. With 10 bytes left below the limit, a write of
  // 20 fails whole, not in part.
  if (start > kMaxFileBytes || length > kMaxFileBytes - start) return STATUS_DISK_FULL;
  struct stat sb;
  if (::fstat(f->fd, &sb) != 0) return FromErrno(errno);
  st = WriteAt(f->fd, static_cast<const std::uint8_t*>(data), length, start, static_cast<std::uint64_t>(sb.st_size));
  if (!NT_SUCCESS(st)) return st;
  // An explicit offset moves the position as well. A failed write returns earlier and leaves it
  // where it was.
  if (f->synchronous) f->position = start + length;
  if (written) *written = length;
  return STATUS_SUCCESS;
}

NTSTATUS Files::read(HANDLE file, void* data, ULONG length, std::int64_t offset, ULONG* got) {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->directory) return STATUS_INVALID_DEVICE_REQUEST;
  if (!data && length) return STATUS_INVALID_PARAMETER;
  if (!(f->access & FILE_READ_DATA)) return STATUS_ACCESS_DENIED;
  std::lock_guard lock(f->mu);
  std::uint64_t start;
  NTSTATUS st = StartOf(*f, offset, false, &start);
  if (!NT_SUCCESS(st)) return st;
  // Set before the host calls, so the end of the file and I/O errors report 0 bytes.
  if (got) *got = 0;
  if (!length) return STATUS_SUCCESS;
  struct stat sb;
  if (::fstat(f->fd, &sb) != 0) return FromErrno(errno);
  // Starting at or past the end is a failure, but running into it is not: 20 bytes asked at 90 of
  // a 100-byte file succeed with 10, and a synchronous position becomes 100.
  if (start >= static_cast<std::uint64_t>(sb.st_size)) return STATUS_END_OF_FILE;
  std::size_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pread(f->fd, static_cast<std::uint8_t*>(data) + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (f->synchronous) f->position = start + done;
  if (got) *got = static_cast<ULONG>(done);
  return STATUS_SUCCESS;
}

NTSTATUS Files::position(HANDLE file, std::uint64_t* pos) const {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!pos) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(f->mu);
  *pos = f->position;
  return STATUS_SUCCESS;
}

NTSTATUS Files::set_position(HANDLE file, std::int64_t pos) {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (pos < 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard lock(f->mu);
  // A position past the end is accepted. A synchronous read there gets STATUS_END_OF_FILE, and a
  // write is still held to kMaxFileBytes.
  f->position = static_cast<std::uint64_t>(pos);
  return STATUS_SUCCESS;
}

NTSTATUS Files::set_end_of_file(HANDLE file, std::int64_t size) {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (f->directory) return STATUS_INVALID_DEVICE_REQUEST;
  // The right to append is not enough, since this can cut data off. The same right made create()
  // open the descriptor for writing, which ftruncate needs.
  if (!(f->access & FILE_WRITE_DATA)) return STATUS_ACCESS_DENIED;
  if (size < 0) return STATUS_INVALID_PARAMETER;
  if (static_cast<std::uint64_t>(size) > kMaxFileBytes) return STATUS_DISK_FULL;
  std::lock_guard lock(f->mu);
  // The handle's position stays put, even when the file now ends before it.
  if (::ftruncate(f->fd, static_cast<off_t>(size)) != 0) return FromErrno(errno);
  return STATUS_SUCCESS;
}

NTSTATUS Files::query_standard(HANDLE file, std::uint64_t* size, bool* directory) const {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!size || !directory) return STATUS_INVALID_PARAMETER;
  *directory = f->directory;
  *size = 0;
  // A directory has no descriptor to ask, so it reports size 0.
  if (f->directory) return STATUS_SUCCESS;
  struct stat sb;
  if (::fstat(f->fd, &sb) != 0) return FromErrno(errno);
  *size = static_cast<std::uint64_t>(sb.st_size);
  return STATUS_SUCCESS;
}

NTSTATUS Files::flush(HANDLE file) {
  FilePtr f = impl_->get(file);
  if (!f) return STATUS_INVALID_HANDLE;
  if (!f->directory && !(f->access & (FILE_WRITE_DATA | FILE_APPEND_DATA))) return STATUS_ACCESS_DENIED;
  // Writes go straight to the host file; nothing is held back here.
  return STATUS_SUCCESS;
}

bool Files::close_handle(void* handle) {
  if (!is_file_handle(handle)) return false;
  // Declared outside the lock's scope so that, if this is the last reference, the host close runs
  // after the table is unlocked.
  FilePtr f;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == impl_->handles.end()) return false;
    f = std::move(it->second);
    impl_->handles.erase(it);
  }
  return true;  // the descriptor closes when the last operation in flight lets go of it
}

std::size_t Files::open_handles() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handles.size();
}

}  // namespace sim::nt

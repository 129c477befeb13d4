// Files the system writes, kept under the machine directory: drive C: is <machine>/C, created on first use.
// System paths are "\??\C:\...", "\DosDevices\C:\...", "\GLOBAL??\C:\..." or "C:\..."; names match
// existing host entries without regard to case; "." and ".." are resolved, and nothing outside the drive
// (another drive, ".." above its root) can be named. File handles are tagged values in
// [kFileHandleFirst, kFileHandleEnd). Every operation is thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "win/status.h"
#include "win/zw.h"

namespace sim::nt {

constexpr std::uintptr_t kFileHandleFirst = 0x46000004;
constexpr std::uintptr_t kFileHandleEnd = 0x47000000;
constexpr std::uint64_t kMaxFileBytes = 1ull << 36;  // the simulated disk's limit for one file

class Files {
 public:
  explicit Files(std::filesystem::path machine_dir);
  ~Files();
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path drive_c() const { return root_ / "C"; }

  // Host path of a system path; a failure status says why there is none (syntax, bad name, other drive,
  // escape above the drive's root).
  NTSTATUS resolve(std::u16string_view system_path, std::filesystem::path* host) const;
  std::optional<std::filesystem::path> host_path(std::string_view system_path_utf8) const;

  // Whole-file helpers for tests and the machine: null / false when the path is bad or I/O fails.
  // write_file creates missing folders and replaces the file.
  std::optional<std::vector<std::uint8_t>> read_file(std::string_view system_path_utf8) const;
  bool write_file(std::string_view system_path_utf8, std::span<const std::uint8_t> data);

  // ---- by handle (what ZwCreateFile and friends run on) ----
  // `root` null: `name` is a system path; otherwise a path relative to that directory handle.
  // Dispositions, options and the returned information are those of ZwCreateFile (win/zw.h);
  // `information` is set on success and on the failures that have one (FILE_EXISTS, FILE_DOES_NOT_EXIST).
  NTSTATUS create(HANDLE root, std::u16string_view name, ACCESS_MASK access, ULONG disposition, ULONG options,
                  HANDLE* out, ULONG_PTR* information);
  // Offsets: a byte position, or one of these.
  static constexpr std::int64_t kCurrentPosition = -2;  // synchronous handles only
  static constexpr std::int64_t kEndOfFile = -1;        // writes only
  NTSTATUS write(HANDLE file, const void* data, ULONG length, std::int64_t offset, ULONG* written);
  NTSTATUS read(HANDLE file, void* data, ULONG length, std::int64_t offset, ULONG* got);
  NTSTATUS position(HANDLE file, std::uint64_t* pos) const;
  NTSTATUS set_position(HANDLE file, std::int64_t pos);
  NTSTATUS set_end_of_file(HANDLE file, std::int64_t size);
  NTSTATUS query_standard(HANDLE file, std::uint64_t* size, bool* directory) const;
  NTSTATUS flush(HANDLE file);

  // Closes a file handle; false when the handle is not a file's (ZwClose asks each owner).
  bool close_handle(void* handle);
  std::size_t open_handles() const;
  static bool is_file_handle(const void* handle);

  struct Impl;

 private:
  std::filesystem::path root_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

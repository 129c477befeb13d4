// Files the system writes, kept under the machine directory (drive C: is <machine>/C).
#pragma once

#include <filesystem>

namespace sim::nt {

class Files {
 public:
  explicit Files(std::filesystem::path machine_dir);
  const std::filesystem::path& root() const { return root_; }
  // Closes a file handle; false when the handle is not a file's (ZwClose asks each owner).
  bool close_handle(void* handle);

 private:
  std::filesystem::path root_;
};

}  // namespace sim::nt

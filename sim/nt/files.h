// Files the system writes, kept under the machine directory (drive C: is <machine>/C).
#pragma once

#include <filesystem>

namespace sim::nt {

class Files {
 public:
  explicit Files(std::filesystem::path machine_dir);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace sim::nt

// The registry: keys and typed values, saved and loaded as REGEDIT4 text.
#pragma once

#include <memory>

namespace sim::nt {

class Registry {
 public:
  Registry();
  ~Registry();

  // Closes a key handle; false when the handle is not one of the registry's (ZwClose asks each owner).
  bool close_handle(void* handle);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

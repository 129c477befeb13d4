// The registry: keys and typed values, saved and loaded as REGEDIT4 text.
#pragma once

#include <memory>

namespace sim::nt {

class Registry {
 public:
  Registry();
  ~Registry();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

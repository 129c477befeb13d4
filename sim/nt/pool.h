// Tagged pool with a ledger.
#pragma once

#include <cstdint>
#include <memory>

namespace sim::nt {

class Kernel;

class Pool {
 public:
  explicit Pool(Kernel& k);
  ~Pool();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

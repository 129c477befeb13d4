// A heap source for tests: zeroed blocks from the C++ heap, a ledger of what is out, and a refusal after a
// given number of blocks.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>

#include "cmm_handles.h"

namespace halvicor_test {

class HeapSourceDouble final : public CMM_HEAP_SOURCE {
 public:
  ~HeapSourceDouble() {
    for (auto& [p, n] : live_) std::free(p);
  }
  PVOID TakeZeroed(ULONG ulBytes) override {
    if (refuse_after_ == 0) return nullptr;
    if (refuse_after_ > 0) --refuse_after_;
    void* p = std::calloc(1, ulBytes ? ulBytes : 1);
    live_[p] = ulBytes;
    return p;
  }
  void Give(PVOID pvBlock) override {
    if (!pvBlock) return;
    auto it = live_.find(pvBlock);
    ASSERT_NE(it, live_.end()) << "a block given back twice or never taken";
    std::free(pvBlock);
    live_.erase(it);
  }
  std::size_t live() const { return live_.size(); }
  // The next n blocks are had, then every request is refused; -1: never refused.
  void refuse_after(long n) { refuse_after_ = n; }

 private:
  std::map<void*, ULONG> live_;
  long refuse_after_ = -1;
};

}  // namespace halvicor_test

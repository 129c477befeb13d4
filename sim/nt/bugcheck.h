// Bug checks: the machine stops. Registered callbacks run with their areas first, the stop is recorded,
// and the calling thread unwinds with BugCheckError (a test can expect it; the machine front end reports it).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/ke.h"

namespace sim::nt {

struct BugCheckRecord {
  ULONG code = 0;
  std::array<ULONG_PTR, 4> params{};
};

class BugCheckError : public std::runtime_error {
 public:
  explicit BugCheckError(const BugCheckRecord& r);
  BugCheckRecord record;
};

class BugChecks {
 public:
  bool register_callback(KBUGCHECK_CALLBACK_RECORD* rec, PKBUGCHECK_CALLBACK_ROUTINE routine, void* buffer,
                         ULONG length, PUCHAR component);
  bool deregister_callback(KBUGCHECK_CALLBACK_RECORD* rec);
  std::size_t callbacks() const;

  [[noreturn]] void raise(const BugCheckRecord& r);

  // The first stop of this boot, if any (later ones while stopping are ignored but counted).
  std::optional<BugCheckRecord> stopped() const;

 private:
  mutable std::mutex mu_;
  std::vector<KBUGCHECK_CALLBACK_RECORD*> records_;
  std::optional<BugCheckRecord> stop_;
};

std::string BugCheckName(ULONG code);

}  // namespace sim::nt

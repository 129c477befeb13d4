// Bug checks: the machine stops. Registered callbacks run with their areas first, the stop is recorded,
// and the calling thread unwinds with BugCheckError (a test can expect it; the machine front end reports it).
// The crash data (the code, its parameters and every callback's area as the callback left it) is kept
// and, when the kernel names a file for it, written there as text.
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win/ke.h"

namespace sim::nt {

// The crash data's file in the machine directory.
inline constexpr const char* kCrashFileName = "CRASH.TXT";

struct BugCheckRecord {
  ULONG code = 0;
  std::array<ULONG_PTR, 4> params{};
};

struct CrashArea {
  std::string component;
  std::vector<std::uint8_t> bytes;
};
struct CrashData {
  BugCheckRecord record;
  std::vector<CrashArea> areas;  // in the order the callbacks ran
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
  // What the first stop left; null before a stop.
  std::optional<CrashData> crash_data() const;
  // Where the crash data goes (empty: nowhere).
  void set_crash_file(std::filesystem::path file);

 private:
  void keep_crash_data(const BugCheckRecord& r, const std::vector<KBUGCHECK_CALLBACK_RECORD*>& run);

  mutable std::mutex mu_;
  std::vector<KBUGCHECK_CALLBACK_RECORD*> records_;
  std::optional<BugCheckRecord> stop_;
  std::optional<CrashData> crash_;
  std::filesystem::path crash_file_;
};

std::string BugCheckName(ULONG code);

}  // namespace sim::nt

// The system event log: the entries drivers write through the video port's error-log call, in the order
// they were written, each stamped with the virtual time. Thread-safe; holds at most kMaxEntries (the
// oldest go first, and dropped() counts them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "win/types.h"

namespace sim::nt {

struct EventLogEntry {
  std::string source;            // who wrote it, e.g. the driver's name
  ULONG error_code = 0;          // the message number
  ULONG unique_id = 0;           // the place in the driver that wrote it
  std::vector<ULONG> dump_data;  // the driver's dump words
  std::uint64_t time_ns = 0;     // virtual time
  bool operator==(const EventLogEntry&) const = default;
};

class EventLog {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  EventLog();

  // Stamps the entry with the booted kernel's virtual time (0 without one) and appends it.
  void add(std::string source, ULONG error_code, ULONG unique_id, std::vector<ULONG> dump_data = {});
  // Appends an entry as given (its time included).
  void add(EventLogEntry entry);

  std::vector<EventLogEntry> entries() const;  // oldest first
  std::size_t size() const;
  std::size_t dropped() const;
  void clear();
  // The oldest entry with that unique id.
  std::optional<EventLogEntry> find(ULONG unique_id) const;

  // One line: "<seconds>.<microseconds> <source>: error 0xXXXXXXXX id 0xXXXXXXXX data XXXXXXXX ...".
  static std::string format(const EventLogEntry& e);

 private:
  mutable std::mutex mu_;
  std::vector<EventLogEntry> entries_;
  std::size_t dropped_ = 0;
};

}  // namespace sim::nt

/*
 * Keeps a bounded list of entries under one mutex and renders an entry as a line of text. The
 * stamping add hands over to the other, which alone enforces the bound. Readers get copies, so
 * what they hold does not change with later writes.
 */
#include "nt/event_log.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "nt/clock.h"
#include "nt/kernel.h"

namespace sim::nt {

EventLog::EventLog() = default;

void EventLog::add(std::string source, ULONG error_code, ULONG unique_id, std::vector<ULONG> dump_data) {
  Kernel* k = Kernel::get();
  add(EventLogEntry{std::move(source), error_code, unique_id, std::move(dump_data), k ? k->clock().now_ns() : 0});
}

void EventLog::add(EventLogEntry entry) {
  std::lock_guard lock(mu_);
  // The oldest entry goes before the new one is appended, so the list never exceeds kMaxEntries.
  if (entries_.size() >= kMaxEntries) {
    entries_.erase(entries_.begin());
    ++dropped_;
  }
  entries_.push_back(std::move(entry));
}

std::vector<EventLogEntry> EventLog::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::size_t EventLog::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::size_t EventLog::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void EventLog::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  // The count starts afresh too, so it covers only drops since the last clear.
  dropped_ = 0;
}

std::optional<EventLogEntry> EventLog::find(ULONG unique_id) const {
  std::lock_guard lock(mu_);
  auto it =
      std::find_if(entries_.begin(), entries_.end(), [&](const EventLogEntry& e) { return e.unique_id == unique_id; });
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

std::string EventLog::format(const EventLogEntry& e) {
  char buf[96];
  // Digits below a microsecond are cut off, not rounded: 1'999 ns prints as 0.000001. The source
  // is appended outside buf, so its length is not limited by it.
  std::snprintf(buf, sizeof buf, "%" PRIu64 ".%06" PRIu64 " ", e.time_ns / 1'000'000'000, e.time_ns / 1000 % 1'000'000);
  std::string line = buf;
  line += e.source.empty() ? "(unknown)" : e.source;
  std::snprintf(buf, sizeof buf, ": error 0x%08" PRIX32 " id 0x%08" PRIX32, e.error_code, e.unique_id);
  line += buf;
  if (!e.dump_data.empty()) {
    line += " data";
    for (ULONG d : e.dump_data) {
      std::snprintf(buf, sizeof buf, " %08" PRIX32, d);
      line += buf;
    }
  }
  return line;
}

}  // namespace sim::nt

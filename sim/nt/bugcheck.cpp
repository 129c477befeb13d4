/*
 * Keeps the list of registered callback records and turns a stop into a thrown BugCheckError. The
 * first raise() claims the stop, runs the callbacks, then copies their areas into the crash data
 * and, with a path set, into a text file. Records, stop, crash data and path share mu_, which is
 * not held while callbacks run or the file is written.
 */
#include "nt/bugcheck.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "nt/kernel.h"

namespace sim::nt {

namespace {
std::string DescribeBugCheck(const BugCheckRecord& r) {
  char buf[160];
  // Code 0xC2 gives "bug check 0x000000C2 (BAD_POOL_CALLER) params" and four hex values; the
  // longest name with 64-bit values still fits buf.
  std::snprintf(buf, sizeof buf, "bug check 0x%08X (%s) params 0x%lx 0x%lx 0x%lx 0x%lx", r.code,
                BugCheckName(r.code).c_str(), static_cast<unsigned long>(r.params[0]),
                static_cast<unsigned long>(r.params[1]), static_cast<unsigned long>(r.params[2]),
                static_cast<unsigned long>(r.params[3]));
  return buf;
}
}  // namespace

BugCheckError::BugCheckError(const BugCheckRecord& r) : std::runtime_error(DescribeBugCheck(r)), record(r) {}

std::string BugCheckName(ULONG code) {
  switch (code) {
    case 0x05: return "INVALID_PROCESS_ATTACH_ATTEMPT";
    case 0x06: return "INVALID_PROCESS_DETACH_ATTEMPT";
    case 0x09: return "IRQL_NOT_GREATER_OR_EQUAL";
    case 0x0A: return "IRQL_NOT_LESS_OR_EQUAL";
    case 0x0F: return "SPIN_LOCK_ALREADY_OWNED";
    case 0x10: return "SPIN_LOCK_NOT_OWNED";
    case 0x18: return "REFERENCE_BY_POINTER";
    case 0x19: return "BAD_POOL_HEADER";
    case 0x1E: return "KMODE_EXCEPTION_NOT_HANDLED";
    case 0x4A: return "IRQL_GT_ZERO_AT_SYSTEM_SERVICE";
    case 0x50: return "PAGE_FAULT_IN_NONPAGED_AREA";
    case 0x76: return "PROCESS_HAS_LOCKED_PAGES";
    case 0x7F: return "UNEXPECTED_KERNEL_MODE_TRAP";
    case 0xC2: return "BAD_POOL_CALLER";
    case 0xC4: return "DRIVER_VERIFIER_DETECTED_VIOLATION";
    case 0xEA: return "THREAD_STUCK_IN_DEVICE_DRIVER";
    default: return "BUGCHECK";
  }
}

bool BugChecks::register_callback(KBUGCHECK_CALLBACK_RECORD* rec, PKBUGCHECK_CALLBACK_ROUTINE routine, void* buffer,
                                  ULONG length, PUCHAR component) {
  if (!rec || !routine) return false;
  std::lock_guard lk(mu_);
  // The caller must have set State to BufferEmpty beforehand. The list keeps the pointer, not a
  // copy, so the record must live until it is deregistered.
  if (rec->State != BufferEmpty || std::find(records_.begin(), records_.end(), rec) != records_.end()) return false;
  rec->CallbackRoutine = routine;
  rec->Buffer = buffer;
  rec->Length = length;
  rec->Component = component;
  rec->State = BufferInserted;
  records_.push_back(rec);
  return true;
}

bool BugChecks::deregister_callback(KBUGCHECK_CALLBACK_RECORD* rec) {
  std::lock_guard lk(mu_);
  auto it = std::find(records_.begin(), records_.end(), rec);
  // A null or unregistered record ends here without being dereferenced.
  if (it == records_.end()) return false;
  records_.erase(it);
  rec->State = BufferEmpty;
  return true;
}

std::size_t BugChecks::callbacks() const {
  std::lock_guard lk(mu_);
  return records_.size();
}

void BugChecks::raise(const BugCheckRecord& r) {
  std::vector<KBUGCHECK_CALLBACK_RECORD*> run;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    // Later raises, even from inside a callback, find stop_ set, leave run empty and just throw
    // their own record.
    if (!stop_) {
      stop_ = r;
      // A copy, because callbacks run without mu_ and may register or deregister records, which
      // changes records_.
      run = records_;
      first = true;
    }
  }
  for (auto* rec : run) {
    rec->State = BufferStarted;
    rec->CallbackRoutine(rec->Buffer, rec->Length);
    rec->State = BufferFinished;
  }
  if (first) keep_crash_data(r, run);
  throw BugCheckError(r);
}

void BugChecks::keep_crash_data(const BugCheckRecord& r, const std::vector<KBUGCHECK_CALLBACK_RECORD*>& run) {
  CrashData data{r, {}};
  for (auto* rec : run) {
    CrashArea area;
    if (rec->Component) area.component = reinterpret_cast<const char*>(rec->Component);
    if (rec->Buffer && rec->Length) {
      const auto* p = static_cast<const std::uint8_t*>(rec->Buffer);
      area.bytes.assign(p, p + rec->Length);
    }
    data.areas.push_back(std::move(area));
  }
  std::filesystem::path file;
  {
    std::lock_guard lk(mu_);
    // Stored before the file is tried, so crash_data() answers even when no path is set or the
    // file cannot be opened.
    crash_ = data;
    file = crash_file_;
  }
  if (file.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // a fresh machine's directory comes on first use
  std::ofstream out(file, std::ios::trunc);
  if (!out) return;
  out << DescribeBugCheck(r) << "\n";
  for (const CrashArea& a : data.areas) {
    out << "component " << (a.component.empty() ? "(unnamed)" : a.component) << ", " << a.bytes.size() << " bytes\n";
    for (std::size_t at = 0; at < a.bytes.size(); at += 16) {
      char line[96];
      int n = std::snprintf(line, sizeof line, "%06zx:", at);
      for (std::size_t i = at; i < at + 16 && i < a.bytes.size(); ++i)
        n += std::snprintf(line + n, sizeof line - n, " %02x", a.bytes[i]);
      out << line << "\n";
    }
  }
}

std::optional<CrashData> BugChecks::crash_data() const {
  std::lock_guard lk(mu_);
  return crash_;
}

// The path is read once, at the first stop; one set after that has no effect.
void BugChecks::set_crash_file(std::filesystem::path file) {
  std::lock_guard lk(mu_);
  crash_file_ = std::move(file);
}

std::optional<BugCheckRecord> BugChecks::stopped() const {
  std::lock_guard lk(mu_);
  return stop_;
}

}  // namespace sim::nt

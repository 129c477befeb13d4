// Placeholder until the registry, files and event log land.
#include "nt/event_log.h"
#include "nt/files.h"
#include "nt/registry.h"

namespace sim::nt {
struct Registry::Impl {};
Registry::Registry() {}
Registry::~Registry() = default;
bool Registry::close_handle(void*) { return false; }
Files::Files(std::filesystem::path machine_dir) : root_(std::move(machine_dir)) {}
bool Files::close_handle(void*) { return false; }
EventLog::EventLog() {}
}  // namespace sim::nt

// Placeholders for the kernel parts still being written; each is replaced by its own file.
#include "nt/event_log.h"
#include "nt/files.h"
#include "nt/machine.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/registry.h"

namespace sim::nt {
// Each Impl is defined, though empty, ahead of the destructor defaulted below it, the order an
// owning smart pointer to Impl would need.
struct PhysicalMemory::Impl {};
PhysicalMemory::PhysicalMemory(Kernel&) {}
PhysicalMemory::~PhysicalMemory() = default;
struct Pool::Impl {};
Pool::Pool(Kernel&) {}
Pool::~Pool() = default;
struct Processes::Impl {};
Processes::Processes(Kernel&) {}
Processes::~Processes() = default;
void Processes::shutdown() {}
// Whoever asks is taken to be running in the system process.
std::uint32_t Processes::current_pid() const { return kSystemPid; }
// The hook is dropped here and so is never called.
void Processes::add_exit_hook(std::function<void(std::uint32_t)>) {}
struct Registry::Impl {};
Registry::Registry() {}
Registry::~Registry() = default;
Files::Files(std::filesystem::path machine_dir) : root_(std::move(machine_dir)) {}
EventLog::EventLog() {}
struct Machine::Impl {};
Machine::Machine(Kernel&) {}
Machine::~Machine() = default;
}  // namespace sim::nt

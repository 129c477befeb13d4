// Placeholder until processes, threads, handles and the machine interface land.
#include "nt/machine.h"
#include "nt/process.h"

namespace sim::nt {
struct Processes::Impl {};
Processes::Processes(Kernel&) {}
Processes::~Processes() = default;
void Processes::shutdown() {}
std::uint32_t Processes::current_pid() const { return kSystemPid; }
void Processes::add_exit_hook(std::function<void(std::uint32_t)>) {}
struct Machine::Impl {};
Machine::Machine(Kernel&) {}
Machine::~Machine() = default;
}  // namespace sim::nt

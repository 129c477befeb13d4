// The kernel stand-in: one per process, booted by a test or by the machine, shut down by destruction.
// Each concern lives in its own object; Kernel only owns them and fixes their order of construction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace sim::nt {

class Clock;
class Cpu;
class Dispatcher;
class BugChecks;
class PhysicalMemory;
class Pool;
class Processes;
class Registry;
class Files;
class EventLog;
class EventSource;
class EventSources;
class Machine;
class Quiescence;
struct Actor;

struct Config {
  unsigned processors = 2;
  std::uint64_t ram_below_4g = 256ull << 20;  // bytes; the bank starts at physical 0
  std::uint64_t ram_above_4g = 0;             // bytes; the bank starts at 4 GB when present
  std::uint64_t perf_frequency = 3'579'545;   // performance-counter ticks per second
  std::uint64_t quantum_ns = 100;             // virtual time added by a register access, counter read or pause
  // A pause by the only running actor moves time up to the next alarm, at most this far (0: one quantum,
  // like any other pause). Below the shortest scan line of any mode, so a poll of a lazily derived bit
  // (scan line, blank, busy) cannot step over the state it waits for.
  std::uint64_t lone_pause_ns = 5'000;
  std::uint32_t page_seed = 1;    // seeds the scattering of physical pages
  std::filesystem::path machine_dir;  // files the system writes; empty: a fresh temporary directory
  std::uint32_t os_major = 5, os_minor = 1, os_build = 2600;
};

class Kernel {
 public:
  explicit Kernel(Config config = {});
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The booted kernel; aborts with a message when none is (a driver called the platform too early).
  static Kernel& current();
  static Kernel* get();

  const Config& config() const { return config_; }
  Clock& clock() { return *clock_; }
  Cpu& cpu() { return *cpu_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  BugChecks& bugchecks() { return *bugchecks_; }
  PhysicalMemory& phys() { return *phys_; }
  Pool& pool() { return *pool_; }
  Processes& processes() { return *processes_; }
  Registry& registry() { return *registry_; }
  Files& files() { return *files_; }
  EventLog& event_log() { return *event_log_; }
  Machine& machine() { return *machine_; }
  EventSources& event_sources() { return *event_sources_; }
  Quiescence& quiescence() { return *quiescence_; }
  Quiescence* quiescence_if_booted() { return quiescence_.get(); }
  // The machine's files went to a fresh temporary directory, removed with the kernel.
  bool machine_dir_temporary() const { return own_machine_dir_; }

  // Device models with timed events of their own (sim/nt/event_source.h).
  void add_event_source(EventSource* s);
  void remove_event_source(EventSource* s);
  void event_source_changed(EventSource* s);  // its next event may have moved earlier

 private:
  void boot();
  void teardown();

  Config config_;
  bool own_machine_dir_ = false;
  Actor* boot_actor_ = nullptr;  // the booting thread drives the machine: an actor while the kernel lives
  std::unique_ptr<Clock> clock_;
  std::unique_ptr<Quiescence> quiescence_;
  std::unique_ptr<EventSources> event_sources_;
  std::unique_ptr<Cpu> cpu_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<BugChecks> bugchecks_;
  std::unique_ptr<PhysicalMemory> phys_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<Files> files_;
  std::unique_ptr<EventLog> event_log_;
  std::unique_ptr<Machine> machine_;
};

// Fails loudly: a platform call made with no kernel, or a contract broken by the simulator's own user.
[[noreturn]] void Fatal(const std::string& what);

}  // namespace sim::nt

#include "nt/kernel.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <unistd.h>

#include "nt/bugcheck.h"
#include "nt/clock.h"
#include "nt/cpu.h"
#include "nt/dispatcher.h"
#include "nt/event_log.h"
#include "nt/event_sources.h"
#include "nt/files.h"
#include "nt/machine.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/quiescence.h"
#include "nt/registry.h"

namespace sim::nt {

namespace {
std::atomic<Kernel*> g_kernel{nullptr};

// A name for a temporary machine directory. It is created only when something is written there, so a
// kernel that never writes (most tests, and death-test children that never shut down) leaves nothing.
std::filesystem::path FreshMachineDir() {
  static std::atomic<unsigned> serial{0};
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    auto p = std::filesystem::temp_directory_path() /
             ("tessivo-machine-" + std::to_string(::getpid()) + "-" + std::to_string(serial++) + "-" +
              std::to_string(rd() & 0xFFFF));
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) return p;
  }
  Fatal("cannot find a name for a temporary machine directory");
}
}  // namespace

void Fatal(const std::string& what) {
  std::fprintf(stderr, "tessivo: fatal: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

Kernel::Kernel(Config config) : config_(std::move(config)) {
  Kernel* expected = nullptr;
  if (!g_kernel.compare_exchange_strong(expected, this)) Fatal("a kernel is already booted in this process");
  try {
    boot();
  } catch (...) {
    // A part that failed to come up leaves no half-booted kernel behind.
    teardown();
    throw;
  }
}

void Kernel::boot() {
  if (config_.machine_dir.empty()) {
    config_.machine_dir = FreshMachineDir();
    own_machine_dir_ = true;
  } else {
    std::filesystem::create_directories(config_.machine_dir);
  }
  clock_ = std::make_unique<Clock>(config_.quantum_ns, config_.perf_frequency);
  quiescence_ = std::make_unique<Quiescence>(*clock_);
  clock_->set_alarm_lowered_hook([q = quiescence_.get()] { q->poke(); });
  auto* me = quiescence_->enroll("boot");
  Quiescence::adopt(me);
  boot_actor_ = me;
  // Alarm order: device events at a time come before the timers and time-outs of that time.
  event_sources_ = std::make_unique<EventSources>(*clock_);
  cpu_ = std::make_unique<Cpu>(config_.processors, *clock_, *quiescence_);
  dispatcher_ = std::make_unique<Dispatcher>(*clock_, *cpu_);
  bugchecks_ = std::make_unique<BugChecks>();
  bugchecks_->set_crash_file(config_.machine_dir / kCrashFileName);
  phys_ = std::make_unique<PhysicalMemory>(*this);
  pool_ = std::make_unique<Pool>(*this);
  processes_ = std::make_unique<Processes>(*this);
  registry_ = std::make_unique<Registry>();
  files_ = std::make_unique<Files>(config_.machine_dir);
  event_log_ = std::make_unique<EventLog>();
  machine_ = std::make_unique<Machine>(*this);
  // The threads the kernel started (the processors' DPC dispatchers) run to their first wait before the
  // booting thread goes on, so the machine starts with it alone: a caller that computes long before it
  // touches the machine keeps nobody waiting for the token.
  Quiescence::yield();
}

Kernel::~Kernel() { teardown(); }

void Kernel::teardown() {
  // Threads first (they may still be using everything else), then the rest in reverse order.
  if (processes_) processes_->shutdown();
  if (quiescence_) quiescence_->shutdown();
  if (cpu_) cpu_->shutdown();
  if (event_sources_) event_sources_->shutdown();
  if (dispatcher_) dispatcher_->shutdown();
  if (clock_) clock_->clear_alarms();
  machine_.reset();
  event_log_.reset();
  files_.reset();
  registry_.reset();
  processes_.reset();
  pool_.reset();
  phys_.reset();
  bugchecks_.reset();
  dispatcher_.reset();
  cpu_.reset();
  event_sources_.reset();
  if (quiescence_) quiescence_->leave(boot_actor_);
  boot_actor_ = nullptr;
  quiescence_.reset();
  clock_.reset();
  if (own_machine_dir_) {
    std::error_code ec;
    std::filesystem::remove_all(config_.machine_dir, ec);
    own_machine_dir_ = false;
  }
  g_kernel.store(nullptr);
}

void Kernel::add_event_source(EventSource* s) { event_sources_->add(s); }
void Kernel::remove_event_source(EventSource* s) { event_sources_->remove(s); }
void Kernel::event_source_changed(EventSource* s) { event_sources_->changed(s); }

Kernel* Kernel::get() { return g_kernel.load(std::memory_order_acquire); }

Kernel& Kernel::current() {
  Kernel* k = get();
  if (!k) Fatal("a platform service was called with no kernel booted");
  return *k;
}

}  // namespace sim::nt

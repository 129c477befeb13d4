// Processes, threads and object handles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace sim::nt {

class Kernel;

constexpr std::uint32_t kSystemPid = 4;

class Processes {
 public:
  explicit Processes(Kernel& k);
  ~Processes();
  // Ends every system thread (joins them); called first at shut-down.
  void shutdown();

  // The calling thread's process (the system process for threads the kernel did not create).
  std::uint32_t current_pid() const;
  // Runs when a process ends, after its handles are closed, before its address space goes.
  void add_exit_hook(std::function<void(std::uint32_t pid)> hook);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::nt

// A machine: the kernel stand-in booted with the rig's processors and memory, and the rig's hardware
// plugged into it. Screenshots of every monitor and of the whole desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "hw/config.h"
#include "hw/pc.h"
#include "nt/kernel.h"

namespace sim::machine {

class Machine {
 public:
  explicit Machine(const hw::RigDesc& rig, std::filesystem::path dir = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  nt::Kernel& kernel() { return *kernel_; }
  hw::Pc& pc() { return *pc_; }
  // Whether the boards' memory lives in the kernel's physical address space (else the chips keep their own).
  bool memory_placed() const;

  struct Screenshot {
    std::string board;
    hw::Output output;
    std::filesystem::path file;
    std::uint32_t width = 0, height = 0;
    bool signal = false;
  };
  // One PNG per connected monitor ("<board>-<output>.png") and "desktop.png"; throws on a write failure.
  std::vector<Screenshot> screenshots(const std::filesystem::path& dir);

 private:
  class KernelPlatform;
  std::unique_ptr<nt::Kernel> kernel_;
  std::unique_ptr<KernelPlatform> platform_;
  std::unique_ptr<hw::Pc> pc_;
};

}  // namespace sim::machine

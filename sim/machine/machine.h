// A machine: the kernel stand-in booted with the rig's processors and memory, and the rig's hardware
// plugged into it. Screenshots of every monitor and of the whole desktop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hw/config.h"
#include "hw/pc.h"
#include "hw/scanout.h"
#include "nt/kernel.h"

namespace sim::machine {

// A PC booted from a rig. Its directory keeps the files the system writes and the registry
// ("registry.reg"), loaded at boot and saved at shut-down, so settings survive to the next boot.
class Machine {
 public:
  // Throws RigError when the rig breaks a rig file's rules (ValidateRig), std::runtime_error when the
  // saved registry cannot be read (the file is left as it is).
  explicit Machine(const hw::RigDesc& rig, std::filesystem::path dir = {});
  // Shuts down (saving the registry) unless shutdown() already did.
  ~Machine();
  // Saves the registry; false with `error` set when it could not be written.
  bool shutdown(std::string* error = nullptr);
  std::filesystem::path registry_file() const;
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
    std::string reason;  // what the monitor made of its input when it shows no picture (or a grey one)
  };
  // One PNG per connected monitor ("<board>-<output>.png") and "desktop.png"; throws on a write failure.
  std::vector<Screenshot> screenshots(const std::filesystem::path& dir);
  // What the monitor on `output` of chip `chip` shows, as its screenshot has it (no signal: nothing is
  // plugged in there, or it shows no picture).
  hw::Image monitor_picture(std::size_t chip, hw::Output output);

  // The service the display miniport is installed as, and the device key of its adapter `adapter`.
  static constexpr std::string_view kDisplayService = "Vandrelk";
  static std::string DeviceKey(unsigned adapter);
  // The adapter number the port gives a board of a rig whose boards have one view each.
  static std::optional<unsigned> AdapterNumber(const hw::RigDesc& rig, const std::string& board);

 private:
  class KernelPlatform;
  void LoadRegistry();
  void SetUpHostGart();
  void WriteArrays(const hw::RigDesc& rig);
  bool down_ = false;
  std::unique_ptr<nt::Kernel> kernel_;
  std::unique_ptr<KernelPlatform> platform_;
  std::unique_ptr<hw::Pc> pc_;
};

}  // namespace sim::machine

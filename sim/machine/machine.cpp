#include "machine/machine.h"

#include <stdexcept>

#include "hw/monitor.h"
#include "hw/scanout.h"
#include "machine/png.h"
#include "nt/clock.h"
#include "nt/machine.h"

namespace sim::machine {

// The platform over the kernel stand-in: its clock and its port space. The kernel's physical memory
// does not take device ranges yet, so placement answers "not placed" and each chip keeps its own
// frame buffer, registers and ROM window (reached by the model and by tests, not by CPU mappings).
class Machine::KernelPlatform : public hw::Platform {
 public:
  explicit KernelPlatform(nt::Kernel& k) : k_(k) {}
  ~KernelPlatform() override {
    for (auto* h : claimed_) k_.machine().release_ports(h);
  }
  std::uint64_t now_ns() override { return k_.clock().now_ns(); }
  std::uint64_t allocate_window(std::uint64_t) override { return 0; }
  std::uint8_t* add_memory(std::uint64_t, std::uint64_t, std::uint64_t, const std::string&) override { return nullptr; }
  bool add_mmio(std::uint64_t, std::uint64_t, nt::MmioHandler*, const std::string&) override { return false; }
  bool move_region(std::uint64_t, std::uint64_t) override { return false; }
  bool claim_ports(std::uint16_t first, std::uint16_t count, nt::PortHandler* h) override {
    k_.machine().claim_ports(first, count, h);
    claimed_.push_back(h);
    return true;
  }
  bool read_physical(std::uint64_t, void*, std::size_t) override { return false; }
  bool write_physical(std::uint64_t, const void*, std::size_t) override { return false; }
  bool placed() const { return false; }

 private:
  nt::Kernel& k_;
  std::vector<nt::PortHandler*> claimed_;
};

Machine::Machine(const hw::RigDesc& rig, std::filesystem::path dir) {
  nt::Config cfg;
  cfg.processors = rig.processors;
  cfg.ram_below_4g = rig.ram_below_4g_mb << 20;
  cfg.ram_above_4g = rig.ram_above_4g_mb << 20;
  cfg.machine_dir = std::move(dir);
  kernel_ = std::make_unique<nt::Kernel>(cfg);
  pc_ = std::make_unique<hw::Pc>(rig);
  platform_ = std::make_unique<KernelPlatform>(*kernel_);
  pc_->plug_into(*platform_);
}

Machine::~Machine() {
  platform_.reset();  // ports released before their handlers go
  pc_.reset();
  kernel_.reset();
}

bool Machine::memory_placed() const { return platform_->placed(); }

std::vector<Machine::Screenshot> Machine::screenshots(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<Screenshot> shots;
  std::vector<hw::Image> all;
  for (std::size_t i = 0; i < pc_->chip_count(); ++i) {
    hw::Chip& chip = pc_->chip(i);
    for (hw::Output o : hw::kAllOutputs) {
      hw::Monitor* m = chip.monitor(o);
      if (!m || !m->connected()) continue;
      hw::Image img = hw::RenderOutput(chip, o);
      Screenshot s{chip.name(), o, dir / (chip.name() + "-" + std::string(hw::to_string(o)) + ".png"), img.width,
                   img.height, img.signal};
      std::string err;
      if (!WritePng(s.file, img, &err)) throw std::runtime_error(err);
      shots.push_back(s);
      all.push_back(std::move(img));
    }
  }
  if (!all.empty()) {
    hw::Image desk = Montage(all);
    Screenshot s{"desktop", hw::Output::Crt, dir / "desktop.png", desk.width, desk.height, true};
    std::string err;
    if (!WritePng(s.file, desk, &err)) throw std::runtime_error(err);
    shots.push_back(s);
  }
  return shots;
}

}  // namespace sim::machine

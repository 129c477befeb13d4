#include "machine/machine.h"

#include <cstdio>
#include <stdexcept>

#include "hw/monitor.h"
#include "hw/scanout.h"
#include "machine/png.h"
#include "machine/rig.h"
#include "nt/clock.h"
#include "nt/machine.h"
#include "nt/physmem.h"
#include "nt/registry.h"

namespace sim::machine {

// The platform over the kernel stand-in: its clock, its physical address space (BARs become device
// memory and register ranges the CPU reaches through kernel mappings and the accessors) and its ports.
class Machine::KernelPlatform : public hw::Platform {
 public:
  explicit KernelPlatform(nt::Kernel& k) : k_(k) {}
  ~KernelPlatform() override {
    for (auto* s : sources_) k_.remove_event_source(s);
    for (auto* h : claimed_) k_.machine().release_ports(h);
    for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) k_.phys().remove_region(*it);
  }
  std::uint64_t now_ns() override { return k_.clock().now_ns(); }
  void add_event_source(nt::EventSource* s) override {
    k_.add_event_source(s);
    sources_.push_back(s);
  }
  void remove_event_source(nt::EventSource* s) override {
    k_.remove_event_source(s);
    std::erase(sources_, s);
  }
  void event_source_changed(nt::EventSource* s) override { k_.event_source_changed(s); }
  std::uint64_t allocate_window(std::uint64_t size) override { return k_.phys().allocate_device_window(size); }
  std::uint8_t* add_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing,
                           const std::string& name) override {
    nt::DeviceMemory m = k_.phys().add_device_memory(base, size, backing, name);
    if (m.host) regions_.push_back(base);
    return m.host;
  }
  bool add_mmio(std::uint64_t base, std::uint64_t size, nt::MmioHandler* h, const std::string& name) override {
    if (!k_.phys().add_mmio(base, size, h, name)) return false;
    regions_.push_back(base);
    return true;
  }
  bool move_region(std::uint64_t from, std::uint64_t to) override {
    if (!k_.phys().move_region(from, to)) return false;
    for (auto& r : regions_)
      if (r == from) r = to;
    return true;
  }
  bool claim_ports(std::uint16_t first, std::uint16_t count, nt::PortHandler* h) override {
    k_.machine().claim_ports(first, count, h);
    claimed_.push_back(h);
    return true;
  }
  bool read_physical(std::uint64_t pa, void* buf, std::size_t n) override { return k_.phys().read(pa, buf, n); }
  bool write_physical(std::uint64_t pa, const void* buf, std::size_t n) override {
    return k_.phys().write(pa, buf, n);
  }
  bool placed() const { return !regions_.empty(); }

 private:
  nt::Kernel& k_;
  std::vector<nt::PortHandler*> claimed_;
  std::vector<nt::EventSource*> sources_;
  std::vector<std::uint64_t> regions_;
};

Machine::Machine(const hw::RigDesc& rig, std::filesystem::path dir) {
  ValidateRig(rig);  // a rig built in code is held to a rig file's rules, before anything boots
  nt::Config cfg;
  cfg.processors = rig.processors;
  cfg.ram_below_4g = rig.ram_below_4g_mb << 20;
  cfg.ram_above_4g = rig.ram_above_4g_mb << 20;
  cfg.machine_dir = std::move(dir);
  kernel_ = std::make_unique<nt::Kernel>(cfg);
  LoadRegistry();
  pc_ = std::make_unique<hw::Pc>(rig);
  platform_ = std::make_unique<KernelPlatform>(*kernel_);
  pc_->plug_into(*platform_);
}

std::filesystem::path Machine::registry_file() const {
  return kernel_->config().machine_dir / nt::kRegistryFileName;
}

void Machine::LoadRegistry() {
  nt::Registry& reg = kernel_->registry();
  auto file = registry_file();
  if (std::filesystem::exists(file)) {
    nt::RegLoadResult r = reg.load_file(file);
    if (!r.ok()) {
      down_ = true;  // never save over a registry we could not read
      throw std::runtime_error(r.error);  // it names the file and the line
    }
  }
  // Keys every installed system has, which drivers open but do not create.
  for (const char* key : {"\\Registry\\Machine\\System\\CurrentControlSet\\Services",
                          "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Watchdog\\Display",
                          "\\Registry\\Machine\\Software"})
    reg.create_key(key);
}

bool Machine::shutdown(std::string* error) {
  if (down_) return true;
  down_ = true;
  std::error_code ec;
  std::filesystem::create_directories(kernel_->config().machine_dir, ec);
  return kernel_->registry().save_file(registry_file(), error);
}

Machine::~Machine() {
  if (!down_) {
    std::string err;
    if (!shutdown(&err)) std::fprintf(stderr, "tessivo: the registry was not saved: %s\n", err.c_str());
  }
  pc_->unplug();      // off the kernel's event sources before the platform goes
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

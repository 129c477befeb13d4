#include "machine/machine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "hw/monitor.h"
#include "hw/presets.h"
#include "hw/scanout.h"
#include "hw/tv_set.h"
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
    if (m.host) {
      regions_.push_back(base);
      files_[base] = m.fd;
    }
    return m.host;
  }
  int memory_file(std::uint64_t base) override {
    auto it = files_.find(base);
    return it == files_.end() ? -1 : it->second;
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
  std::map<std::uint64_t, int> files_;  // the memory file of each memory region, by its first base
};

Machine::Machine(const hw::RigDesc& rig, std::filesystem::path dir) {
  ValidateRig(rig);  // a rig built in code is held to a rig file's rules, before anything boots
  nt::Config cfg;
  cfg.processors = rig.processors;
  cfg.ram_below_4g = rig.ram_below_4g_mb << 20;
  cfg.ram_above_4g = rig.ram_above_4g_mb << 20;
  cfg.machine_dir = std::move(dir);
  kernel_ = std::make_unique<nt::Kernel>(cfg);
  const bool first_boot = !std::filesystem::exists(registry_file());
  LoadRegistry();
  if (first_boot) WriteArrays(rig);
  pc_ = std::make_unique<hw::Pc>(rig);
  platform_ = std::make_unique<KernelPlatform>(*kernel_);
  pc_->plug_into(*platform_);
  SetUpHostGart();
}

// The firmware's part of the host bridge's GART: a zeroed table of one 4-byte entry per aperture page,
// below 4 GB, its address at 0xB8 and translation switched on. The AGP services enter committed pages.
void Machine::SetUpHostGart() {
  hw::HostBridge& host = pc_->host();
  const std::uint64_t size = host.aperture_size();
  if (!size) return;
  const std::size_t pages = (size / nt::kPageSize * 4 + nt::kPageSize - 1) / nt::kPageSize;
  auto table = kernel_->phys().allocate_contiguous(pages, nt::FrameUse::Contiguous, 0, nt::k4G - 1);
  if (!table) return;
  const std::vector<std::uint8_t> zero(pages * nt::kPageSize, 0);
  kernel_->phys().write(*table, zero.data(), zero.size());
  host.config_write(hw::HostBridge::kGartTable, 4, static_cast<std::uint32_t>(*table));
  host.config_write(hw::HostBridge::kGartControl, 4,
                    host.config_read(hw::HostBridge::kGartControl, 4) | hw::HostBridge::kGartEnable);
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

std::string Machine::DeviceKey(unsigned adapter) {
  return "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::string(kDisplayService) + "\\Device" +
         std::to_string(adapter);
}

std::optional<unsigned> Machine::AdapterNumber(const hw::RigDesc& rig, const std::string& board) {
  // Boards of one view each (the rule of a rig with arrays): the port numbers them in PCI order.
  std::vector<std::pair<std::pair<unsigned, unsigned>, std::string>> order;
  for (const auto& b : rig.boards) order.push_back({{b.bus, b.device}, b.name});
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i].second == board) return static_cast<unsigned>(i);
  return std::nullopt;
}

// The installer's part of an array: the record in the primary's device key, which the miniport reads at
// start-up (and which later boots keep, changed or not, in the saved registry).
void Machine::WriteArrays(const hw::RigDesc& rig) {
  nt::Registry& reg = kernel_->registry();
  for (const hw::ArrayDesc& a : rig.arrays) {
    const std::optional<unsigned> primary = AdapterNumber(rig, a.primary);
    if (!primary) continue;
    std::vector<std::uint8_t> map;
    for (const std::string& m : a.members)
      if (const std::optional<unsigned> n = AdapterNumber(rig, m)) map.push_back(static_cast<std::uint8_t>(*n));
    map.push_back(0xFF);
    const std::string key = DeviceKey(*primary);
    reg.set_dword(key, "ArrayWidth", a.columns);
    reg.set_dword(key, "ArrayHeight", a.rows);
    reg.set_dword(key, "xOverlap", static_cast<std::uint32_t>(a.x_overlap));
    reg.set_dword(key, "yOverlap", static_cast<std::uint32_t>(a.y_overlap));
    reg.set_binary(key, "ArrayMap", map);
    reg.set_dword(key, "MultiScreen", 1);
  }
}

bool Machine::shutdown(std::string* error) {
  if (down_) return true;
  down_ = true;
  std::error_code ec;
  std::filesystem::create_directories(kernel_->config().machine_dir, ec);
  return kernel_->registry().save_file(registry_file(), error);
}

Machine::~Machine() {
  // A registry saved into the temporary directory the kernel removes with itself would be for nobody.
  if (!down_ && kernel_->machine_dir_temporary()) down_ = true;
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

namespace {

// An array's desktop as its monitors show it: each member's picture at its place in the grid (a board
// spans the board size less the overlap; overlapping pixels are drawn once, by the later board, and a
// gap stays black). Members without a picture leave their place black.
hw::Image ArrayDesktop(const hw::ArrayDesc& a, const std::vector<const hw::Image*>& members) {
  std::uint32_t w = 0, h = 0;
  for (const hw::Image* m : members)
    if (m && m->signal) w = std::max(w, m->width), h = std::max(h, m->height);
  hw::Image out;
  if (!w || !h) return out;
  const long step_x = long(w) - a.x_overlap, step_y = long(h) - a.y_overlap;
  const long cx = long(a.columns) * long(w) - long(a.columns - 1) * a.x_overlap;
  const long cy = long(a.rows) * long(h) - long(a.rows - 1) * a.y_overlap;
  if (cx <= 0 || cy <= 0 || step_x <= 0 || step_y <= 0) return out;
  out.width = std::uint32_t(cx), out.height = std::uint32_t(cy);
  out.pixels.assign(std::size_t(cx) * std::size_t(cy), 0);
  out.signal = true;
  out.judgement = hw::Judgement::Picture;
  for (std::size_t i = 0; i < members.size() && i < std::size_t(a.columns) * a.rows; ++i) {
    const hw::Image* m = members[i];
    if (!m || !m->signal) continue;
    const long x0 = long(i % a.columns) * step_x, y0 = long(i / a.columns) * step_y;
    for (std::uint32_t y = 0; y < m->height && y0 + long(y) < cy; ++y)
      for (std::uint32_t x = 0; x < m->width && x0 + long(x) < cx; ++x)
        out.pixels[std::size_t(y0 + y) * out.width + std::size_t(x0 + x)] = m->at(x, y);
  }
  return out;
}

}  // namespace

hw::Image Machine::monitor_picture(std::size_t index, hw::Output output) {
  if (index >= pc_->chip_count()) return {};
  hw::Chip& chip = pc_->chip(index);
  hw::Monitor* m = chip.monitor(output);
  if (!m || !m->connected()) return {};
  hw::Image img = hw::RenderOutput(chip, output);
  // A television's raster is saved as the set shows it, at its screen's aspect.
  return output == hw::Output::Tv ? hw::TvAtDisplayAspect(std::move(img)) : img;
}

std::vector<Machine::Screenshot> Machine::screenshots(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::vector<Screenshot> shots;
  std::vector<hw::Image> all;
  for (std::size_t i = 0; i < pc_->chip_count(); ++i) {
    hw::Chip& chip = pc_->chip(i);
    for (hw::Output o : hw::kAllOutputs) {
      hw::Monitor* m = chip.monitor(o);
      if (!m || !m->connected()) continue;
      hw::Image img = monitor_picture(i, o);
      Screenshot s{chip.name(), o, dir / (chip.name() + "-" + std::string(hw::to_string(o)) + ".png"), img.width,
                   img.height, img.signal, img.reason};
      std::string err;
      if (!WritePng(s.file, img, &err)) throw std::runtime_error(err);
      shots.push_back(s);
      all.push_back(std::move(img));
    }
  }
  // An array's members show one desktop: they are placed by the array's layout, beside the other monitors.
  const hw::RigDesc& rig = pc_->rig();
  if (!rig.arrays.empty()) {
    std::vector<hw::Image> rest;
    std::vector<bool> in_array(shots.size(), false);
    std::vector<hw::Image> desktops;
    for (const hw::ArrayDesc& a : rig.arrays) {
      std::vector<const hw::Image*> members;
      for (const std::string& name : a.members) {
        const hw::Image* img = nullptr;
        for (std::size_t i = 0; i < shots.size(); ++i)
          if (shots[i].board == name && !img) img = &all[i], in_array[i] = true;
        members.push_back(img);
      }
      hw::Image d = ArrayDesktop(a, members);
      if (d.signal) desktops.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < all.size(); ++i)
      if (!in_array[i]) rest.push_back(std::move(all[i]));
    desktops.insert(desktops.end(), rest.begin(), rest.end());
    all = std::move(desktops);
  }
  if (!all.empty()) {
    const bool montage = rig.arrays.empty() || all.size() > 1;
    const MontageSize size = montage ? MeasureMontage(all) : MontageSize{all.front().width, all.front().height};
    Screenshot s{"desktop", hw::Output::Crt, dir / "desktop.png", size.width, size.height, true, ""};
    std::string err;
    if (!(montage ? WriteMontagePng(s.file, all, 16, &err) : WritePng(s.file, all.front(), &err)))
      throw std::runtime_error(err);
    shots.push_back(s);
  }
  return shots;
}

}  // namespace sim::machine

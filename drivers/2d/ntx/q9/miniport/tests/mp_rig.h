// A machine for the miniport's start-up tests: the simulated PC booted from a rig, seen by the video
// port through the hardware view, with the faults a test may add on top of the hardware (a PCI header
// that reads short, a function without a ROM or with another image).
#pragma once

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hw/config.h"
#include "hw/presets.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "nt/videoport/video_port.h"

namespace mp_test {

class RigView : public sim::machine::HwMachineView {
 public:
  using HwMachineView::HwMachineView;

  std::map<std::pair<ULONG, ULONG>, ULONG> short_reads;                    // (bus, slot) -> bytes a read stops after
  std::map<std::pair<ULONG, ULONG>, std::optional<std::vector<UCHAR>>> roms;  // (bus, slot) -> image (none: no ROM)
  std::map<std::pair<ULONG, ULONG>, USHORT> device_ids;  // (bus, slot) -> the id the function reports instead
  std::set<std::pair<ULONG, ULONG>> hidden;              // (bus, slot) of functions the port does not see

  std::vector<sim::nt::vp::PciFunction> display_functions() override {
    std::vector<sim::nt::vp::PciFunction> all = HwMachineView::display_functions();
    std::erase_if(all, [this](const sim::nt::vp::PciFunction& f) {
      return hidden.count({f.location.bus, f.location.slot()}) != 0;
    });
    for (auto& f : all)
      if (auto it = device_ids.find({f.location.bus, f.location.slot()}); it != device_ids.end())
        f.device_id = it->second;
    return all;
  }

  ULONG read_config(ULONG bus, ULONG slot, void* buffer, ULONG offset, ULONG length) override {
    ULONG n = HwMachineView::read_config(bus, slot, buffer, offset, length);
    if (auto s = short_reads.find({bus, slot}); s != short_reads.end()) n = std::min(n, s->second);
    if (auto it = device_ids.find({bus, slot}); it != device_ids.end())
      for (ULONG i = 0; i < 2; ++i)
        if (offset <= 2 + i && 2 + i < offset + n)
          static_cast<UCHAR*>(buffer)[2 + i - offset] = static_cast<UCHAR>(it->second >> (8 * i));
    return n;
  }
  std::vector<UCHAR> rom_image(const sim::nt::vp::PciLocation& f) override {
    if (auto it = roms.find({f.bus, f.slot()}); it != roms.end()) return it->second.value_or(std::vector<UCHAR>{});
    return HwMachineView::rom_image(f);
  }
};

// A board of the rig: preset `chip` at bus/device, owning the legacy VGA ranges when `vga`.
inline sim::hw::BoardDesc Board(const std::string& chip, std::uint8_t bus, std::uint8_t device, bool vga) {
  sim::hw::BoardDesc b;
  b.name = "board" + std::to_string(bus) + "-" + std::to_string(device);
  b.chip = chip;
  b.bus = bus;
  b.device = device;
  b.vga = vga;
  sim::hw::MonitorDesc crt;
  crt.output = sim::hw::Output::Crt;
  b.monitors.push_back(crt);
  return b;
}

// The machine, its view and the port, torn down in reverse order.
struct Rig {
  // `setup` adds faults to the view before the port takes its list of functions; `dir` is the machine
  // directory (empty: a fresh one the machine removes).
  explicit Rig(const sim::hw::RigDesc& rig, sim::nt::vp::PortOptions options = {},
               const std::function<void(RigView&)>& setup = nullptr, std::filesystem::path dir = {})
      : machine(std::make_unique<sim::machine::Machine>(rig, std::move(dir))),
        view(std::make_unique<RigView>(machine->pc())) {
    if (setup) setup(*view);
    port = std::make_unique<sim::nt::vp::VideoPort>(*view, std::move(options));
    view->connect(*port);
  }
  // A new port on the same machine, as the next boot has (the registry stays).
  void renew_port(sim::nt::vp::PortOptions options = {}) {
    view->disconnect();
    port.reset();
    port = std::make_unique<sim::nt::vp::VideoPort>(*view, std::move(options));
    view->connect(*port);
  }
  ~Rig() {
    if (view) view->disconnect();
    port.reset();
    view.reset();
    machine.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  std::unique_ptr<sim::machine::Machine> machine;
  std::unique_ptr<RigView> view;
  std::unique_ptr<sim::nt::vp::VideoPort> port;
};

}  // namespace mp_test

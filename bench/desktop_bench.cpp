// The default rig as the demo runs it: the machine booted, the display drivers loaded on every view and
// the desktop drawn on each (every call checked against the engine's renderer), then shut down. Counters:
// the process's CPU seconds per run in user and system mode, system_share = system / (user + system),
// the host kernel's part of the simulated PC's work, and the host page faults per run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "display_load.h"
#include "driver_boot.h"
#include "host_allocator.h"
#include "machine/machine.h"
#include "machine/rig_library.h"

namespace {

struct Cpu {
  double user = 0, system = 0, faults = 0;
};
Cpu ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) * 1e-6,
          double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) * 1e-6, double(u.ru_minflt + u.ru_majflt)};
}

// One run; false when a view's desktop could not be drawn.
bool BootAndDraw(const std::filesystem::path& dir) {
  sim::machine::Machine m(sim::machine::ResolveRig("default"), dir);
  bool drawn = true;
  tessivo::BootDrivers(m, [&](sim::nt::vp::VideoPort& port) {
    const std::vector<tessivo::View> views = tessivo::PortViews(port);
    tessivo::LoadDisplayDrivers(views, [&](const std::vector<tessivo::EnabledDisplay>& displays) {
      for (const tessivo::EnabledDisplay& d : displays) {
        const auto v = std::find_if(views.begin(), views.end(), [&](const tessivo::View& x) { return x.adapter == d.adapter; });
        const std::optional<std::size_t> chip = v == views.end() ? std::nullopt : tessivo::ChipIndexAt(m, v->bus, v->device);
        if (!chip) continue;
        const std::string lines =
            tessivo::DrawDesktopOn(m, *chip, *d.device, u"Tessivo", dir / "shots", d.scan_offset);
        drawn &= lines.find("every call matches the engine's renderer") != std::string::npos;
      }
    });
  });
  return drawn;
}

void BM_DefaultRigDesktop(benchmark::State& state) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessivo-desktop-bench";
  Cpu total;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    const Cpu a = ProcessCpu();
    if (!BootAndDraw(dir)) state.SkipWithError("a desktop was not drawn, or differs from the renderer");
    const Cpu b = ProcessCpu();
    total.user += b.user - a.user, total.system += b.system - a.system, total.faults += b.faults - a.faults;
  }
  std::filesystem::remove_all(dir);
  const double n = double(state.iterations());
  state.counters["user_s"] = total.user / n;
  state.counters["system_s"] = total.system / n;
  state.counters["page_faults"] = total.faults / n;
  state.counters["system_share"] = total.user + total.system > 0 ? total.system / (total.user + total.system) : 0;
}
BENCHMARK(BM_DefaultRigDesktop)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// The programs' own allocator settings, as `tessivo demo` and the tests run with them.
int main(int argc, char** argv) {
  tessivo::KeepFreedHostMemory();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

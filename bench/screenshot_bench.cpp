// What a screenshot costs: the picture of each monitor rendered from its controller and frame buffer,
// and the same written as PNG files with the whole desktop, on the default rig showing the test pattern.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <string>

#include "hw/config.h"
#include "hw/monitor.h"
#include "hw/scanout.h"
#include "machine/machine.h"
#include "machine/test_pattern.h"
#include "nt/clock.h"

namespace {

// The default rig with the test pattern on every monitor, as the demo shows it.
class Shown {
 public:
  Shown() : m_(sim::hw::DefaultRig()) {
    for (std::size_t i = 0; i < m_.pc().chip_count(); ++i) {
      sim::hw::Chip& chip = m_.pc().chip(i);
      unsigned controller = 0;
      for (sim::hw::Output o : sim::hw::kAllOutputs)
        if (chip.monitor(o))
          sim::machine::ShowTestPattern(chip, o, std::min(controller++, chip.controller_count() - 1), 0x4060E0, nullptr,
                                        [this] { m_.kernel().clock().advance(1000); });
    }
  }
  sim::machine::Machine& machine() { return m_; }

 private:
  sim::machine::Machine m_;
};

void BM_RenderEveryMonitor(benchmark::State& state) {
  Shown shown;
  std::size_t pixels = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < shown.machine().pc().chip_count(); ++i) {
      sim::hw::Chip& chip = shown.machine().pc().chip(i);
      for (sim::hw::Output o : sim::hw::kAllOutputs)
        if (chip.monitor(o)) {
          sim::hw::Image img = sim::hw::RenderOutput(chip, o);
          pixels += img.pixels.size();
          benchmark::DoNotOptimize(img);
        }
    }
  }
  state.counters["pixels"] = benchmark::Counter(double(pixels), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderEveryMonitor)->Unit(benchmark::kMillisecond);

void BM_ScreenshotsAsPng(benchmark::State& state) {
  Shown shown;
  auto dir = std::filesystem::temp_directory_path() / ("tessivo-shots-bench-" + std::to_string(::getpid()));
  for (auto _ : state) benchmark::DoNotOptimize(shown.machine().screenshots(dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ScreenshotsAsPng)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// What a boot costs: the machine (kernel, hardware plugged in) and the drivers started on it, for rigs
// of 1, 2, 4 and 8 boards, as CPU time per board; and the 8-board boot against the 1-board boot in one
// run, so a cost that grows faster than the boards shows as a ratio above 1.
#include <benchmark/benchmark.h>

#include <ctime>
#include <string>

#include "driver_boot.h"
#include "hw/config.h"
#include "machine/machine.h"

namespace {

// `boards` single-controller boards on bus 0, one CRT each.
sim::hw::RigDesc Rig(unsigned boards) {
  sim::hw::RigDesc r;
  r.name = "bench" + std::to_string(boards);
  for (unsigned i = 0; i < boards; ++i) {
    sim::hw::BoardDesc b;
    b.name = "board" + std::to_string(i);
    b.chip = "zel-s1";
    b.bus = 0;
    b.device = static_cast<std::uint8_t>(2 + i);
    b.vga = i == 0;
    b.monitors.push_back({});
    r.boards.push_back(b);
  }
  return r;
}

void Boot(const sim::hw::RigDesc& rig) {
  sim::machine::Machine m(rig);
  tessivo::BootReport report = tessivo::BootDrivers(m);
  benchmark::DoNotOptimize(report);
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_Boot(benchmark::State& state) {
  const unsigned boards = static_cast<unsigned>(state.range(0));
  const sim::hw::RigDesc rig = Rig(boards);
  for (auto _ : state) Boot(rig);
  state.counters["boards"] = boards;
  // CPU seconds per board and boot.
  state.counters["cpu_per_board"] =
      benchmark::Counter(boards, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Boot)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

// One 1-board and one 8-board boot per iteration; the counters compare their CPU time per board.
void BM_BootScaling(benchmark::State& state) {
  const sim::hw::RigDesc one = Rig(1), eight = Rig(8);
  double t1 = 0, t8 = 0;
  for (auto _ : state) {
    double a = ProcessCpuSeconds();
    Boot(one);
    double b = ProcessCpuSeconds();
    Boot(eight);
    double c = ProcessCpuSeconds();
    t1 += b - a, t8 += c - b;
  }
  const double n = double(state.iterations());
  state.counters["one_board_ms"] = 1e3 * t1 / n;
  state.counters["eight_boards_ms"] = 1e3 * t8 / n;
  state.counters["per_board_8_vs_1"] = (t8 / 8) / t1;
}
BENCHMARK(BM_BootScaling)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

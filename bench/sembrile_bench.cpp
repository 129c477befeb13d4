// Sembrile's spanning layer on the embedded "array" rig: four booted boards (real miniport, memory manager
// and drivers) of 1024 x 768 in a 2 x 2 grid with 32 pixels of x overlap, one 2016 x 1536 desktop. One
// desktop call per measurement, through the engine's host as GDI makes it:
//   BM_SpanFill, BM_SpanText, BM_SpanStroke: the call through the spanning driver (pixel choice and the
//     packets of every board it meets) against the engine's software path drawing the same call on a
//     desktop bitmap. Counter time_ratio: CPU time of the call (the chips' drawing is left to the settle
//     between calls, untimed); under `make bench-instructions` (callgrind) instructions_ratio:
//     instructions per call outside the chip model (spanning_instructions, engine_instructions per call).
//   BM_SpanScroll: a desktop scroll across the horizontal edge, until every board's engine is idle,
//     against memcpy of its bytes (ratio_to_memcpy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "array_boot.h"
#include "gdi/drawobjects.h"
#include "gdi/host.h"
#include "gdi/testing.h"
#include "instruction_count.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The booted array while the benchmarks run, its primary, and a desktop bitmap for the engine's path.
struct Desk {
  bench_array::BootedArray* array = nullptr;
  SURFOBJ* screen = nullptr;
  std::unique_ptr<sim::gdi::testing::Bitmap> bits;
  std::unique_ptr<sim::gdi::Brush> brush;
  sim::gdi::DisplayDevice& display() { return *array->display; }
  void settle() { array->settle(); }
};
Desk* g_desk = nullptr;

// The spanning driver's call against the engine's, timed per call, then counted under callgrind.
template <typename Layer, typename Engine>
void Compare(benchmark::State& state, const std::string& name, Layer layer, Engine engine) {
  Desk& d = *g_desk;
  Clock::duration t_layer{}, t_engine{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    layer();
    const auto t1 = Clock::now();
    engine();
    const auto t2 = Clock::now();
    t_layer += t1 - t0;
    t_engine += t2 - t1;
    d.settle();
  }
  state.counters["time_ratio"] = Seconds(t_engine) > 0 ? Seconds(t_layer) / Seconds(t_engine) : 0;
  const std::optional<double> spanning = bench_ic::PerCall(name + " spanning", 10, layer, [&d] { d.settle(); });
  const std::optional<double> software = bench_ic::PerCall(name + " engine", 10, engine, [] {});
  if (const std::optional<double> r = bench_ic::Ratio(spanning, software)) {
    state.counters["instructions_ratio"] = *r;
    state.counters["spanning_instructions"] = *spanning;
    state.counters["engine_instructions"] = *software;
  }
}

constexpr MIX kCopyPen = R2_COPYPEN | R2_COPYPEN << 8;

void BM_SpanStroke(benchmark::State& state) {
  Desk& d = *g_desk;
  sim::gdi::Path path;
  std::mt19937 rng(5);
  path.move_to(16 * 1000 + 3, 16 * 760 + 7);
  for (int i = 0; i < 20; ++i) path.line_to(FIX(rng() % (2016 * 16)), FIX(rng() % (1536 * 16)));
  Compare(
      state, "stroke",
      [&] {
        LINEATTRS la{};
        PATHOBJ_vEnumStart(path.get());
        d.display().stroke_path(d.screen, path.get(), nullptr, d.brush->get(), nullptr, &la, kCopyPen);
      },
      [&] {
        LINEATTRS la{};
        PATHOBJ_vEnumStart(path.get());
        EngStrokePath(d.bits->so(), path.get(), nullptr, nullptr, d.brush->get(), nullptr, &la, kCopyPen);
      });
}
BENCHMARK(BM_SpanStroke)->Unit(benchmark::kMicrosecond);

void BM_SpanText(benchmark::State& state) {
  Desk& d = *g_desk;
  auto font = sim::gdi::Font::BuiltIn();
  // Across the x overlap (992-1023) and the horizontal edge at y = 768.
  sim::gdi::String s(*font, u"The quick brown fox jumps over the lazy dog 0123456789", POINTL{850, 772});
  POINTL org{};
  Compare(
      state, "text",
      [&] {
        STROBJ_vEnumStart(s.get());
        d.display().text_out(d.screen, s, *font, nullptr, nullptr, nullptr, d.brush->get(), nullptr, &org, kCopyPen);
      },
      [&] {
        STROBJ_vEnumStart(s.get());
        EngTextOut(d.bits->so(), s.get(), font->object(), nullptr, nullptr, nullptr, d.brush->get(), nullptr, &org,
                   kCopyPen);
      });
}
BENCHMARK(BM_SpanText)->Unit(benchmark::kMicrosecond);

void BM_SpanFill(benchmark::State& state) {
  Desk& d = *g_desk;
  const RECTL r{100, 100, 1900, 1400};  // on all four boards
  Compare(
      state, "fill",
      [&] {
        d.display().bit_blt(d.screen, nullptr, nullptr, nullptr, nullptr, r, nullptr, nullptr, d.brush->get(), nullptr,
                            0xF0F0);
      },
      [&] {
        RECTL e = r;
        EngBitBlt(d.bits->so(), nullptr, nullptr, nullptr, nullptr, &e, nullptr, nullptr, d.brush->get(), nullptr,
                  0xF0F0);
      });
}
BENCHMARK(BM_SpanFill)->Unit(benchmark::kMicrosecond);

void BM_SpanScroll(benchmark::State& state) {
  Desk& d = *g_desk;
  // 1800 x 600 pixels moved down by 10 across the edge at y = 768.
  const RECTL r{100, 490, 1900, 1090};
  const std::size_t bytes = std::size_t(1800) * 600 * 4;
  std::vector<BYTE> from(bytes, 1), to(bytes, 2);
  Clock::duration t_layer{}, t_copy{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    d.display().copy_bits(d.screen, d.screen, nullptr, nullptr, r, POINTL{100, 480});
    d.settle();
    const auto t1 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    const auto t2 = Clock::now();
    t_layer += t1 - t0;
    t_copy += t2 - t1;
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
  state.counters["ratio_to_memcpy"] = Seconds(t_copy) > 0 ? Seconds(t_layer) / Seconds(t_copy) : 0;
}
BENCHMARK(BM_SpanScroll)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool up = bench_array::RunOnArray([](bench_array::BootedArray& array) {
    Desk d;
    d.array = &array;
    d.screen = EngLockSurface(array.display->primary());
    if (!d.screen) return;
    d.bits = std::make_unique<sim::gdi::testing::Bitmap>(d.screen->sizlBitmap.cx, d.screen->sizlBitmap.cy, BMF_32BPP);
    d.brush = std::make_unique<sim::gdi::Brush>(sim::gdi::Brush::Solid(d.bits->so(), 0x00C08040));
    g_desk = &d;
    benchmark::RunSpecifiedBenchmarks();
    g_desk = nullptr;
    EngUnlockSurface(d.screen);
  });
  benchmark::Shutdown();
  return up ? 0 : 1;
}

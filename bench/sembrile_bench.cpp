// Sembrile's spanning layer on a 2 x 2 array of board doubles (each board's packets recorded, its blits
// run by the engine on the board's bitmap), one desktop call per iteration:
//   BM_SpanStroke, BM_SpanText: CPU time of the desktop call through the layer (pixel choice and packets
//     for every board) against the engine's software path drawing the same call on a desktop bitmap
//     (counter time_ratio: how many times slower the layer is).
//   BM_SpanFill: a fill across the four boards against the engine's fill of the desktop bitmap.
//   BM_SpanScroll: a scroll across the horizontal edge against memcpy of its bytes (ratio_to_memcpy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "gdi/drawobjects.h"
#include "gdi/testing.h"
#include "sp_line.h"
#include "sp_text.h"
#include "span_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using span_test::W;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A 2 x 2 array of 512 x 480 boards and a desktop bitmap of the same size for the engine's path.
struct Array {
  span_test::SpanRig rig;
  std::unique_ptr<sim::gdi::testing::Bitmap> desk;
  std::unique_ptr<sim::gdi::Brush> brush;
  Array() {
    rig.Adapters(4);
    W().stored = span_test::Config(2, 2, 0, 0, {0, 1, 2, 3});
    rig.Enable(1024, 960);
    rig.EnableSurface();
    desk = std::make_unique<sim::gdi::testing::Bitmap>(1024, 960, BMF_32BPP);
    brush = std::make_unique<sim::gdi::Brush>(sim::gdi::Brush::Solid(desk->so(), 0x00C08040));
  }
  void Forget() {
    for (auto& a : W().adapters) a.commits.clear();
    W().blits.clear();
  }
};

template <typename Layer, typename Engine>
void Compare(benchmark::State& state, Array& a, Layer layer, Engine engine) {
  Clock::duration t_layer{}, t_engine{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    layer();
    auto t1 = Clock::now();
    engine();
    auto t2 = Clock::now();
    t_layer += t1 - t0;
    t_engine += t2 - t1;
    a.Forget();
  }
  state.counters["time_ratio"] = Seconds(t_engine) > 0 ? Seconds(t_layer) / Seconds(t_engine) : 0;
}

void BM_SpanStroke(benchmark::State& state) {
  Array a;
  sim::gdi::Path path;
  std::mt19937 rng(5);
  path.move_to(16 * 500 + 3, 16 * 470 + 7);
  for (int i = 0; i < 20; ++i) path.line_to(FIX(rng() % (1024 * 16)), FIX(rng() % (960 * 16)));
  const MIX mix = R2_COPYPEN | R2_COPYPEN << 8;
  Compare(
      state, a,
      [&] {
        LINEATTRS la{};
        PATHOBJ_vEnumStart(path.get());
        bSpanStrokePath(a.rig.desktop_so_, path.get(), nullptr, nullptr, a.brush->get(), nullptr, &la, mix);
      },
      [&] {
        LINEATTRS la{};
        PATHOBJ_vEnumStart(path.get());
        EngStrokePath(a.desk->so(), path.get(), nullptr, nullptr, a.brush->get(), nullptr, &la, mix);
      });
}
BENCHMARK(BM_SpanStroke);

void BM_SpanText(benchmark::State& state) {
  Array a;
  auto font = sim::gdi::Font::BuiltIn();
  sim::gdi::String s(*font, u"The quick brown fox jumps over the lazy dog 0123456789", POINTL{380, 484});
  const MIX mix = R2_COPYPEN | R2_COPYPEN << 8;
  POINTL org{};
  Compare(
      state, a,
      [&] {
        STROBJ_vEnumStart(s.get());
        bSpanTextOut(a.rig.desktop_so_, s.get(), font->object(), nullptr, nullptr, nullptr, a.brush->get(), nullptr,
                     &org, mix);
      },
      [&] {
        STROBJ_vEnumStart(s.get());
        EngTextOut(a.desk->so(), s.get(), font->object(), nullptr, nullptr, nullptr, a.brush->get(), nullptr, &org, mix);
      });
}
BENCHMARK(BM_SpanText);

void BM_SpanFill(benchmark::State& state) {
  Array a;
  Compare(
      state, a,
      [&] {
        RECTL r{100, 100, 900, 800};
        bSpanBitBlt(a.rig.desktop_so_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, a.brush->get(), nullptr,
                    0xF0F0);
      },
      [&] {
        RECTL r{100, 100, 900, 800};
        EngBitBlt(a.desk->so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, a.brush->get(), nullptr, 0xF0F0);
      });
}
BENCHMARK(BM_SpanFill);

void BM_SpanScroll(benchmark::State& state) {
  Array a;
  // 800 x 600 pixels moved down by 10 across the edge at y = 480.
  const RECTL d{100, 190, 900, 790};
  const std::size_t bytes = std::size_t(800) * 600 * 4;
  std::vector<BYTE> from(bytes), to(bytes);
  Clock::duration t_layer{}, t_copy{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    RECTL r = d;
    POINTL s{100, 180};
    bSpanCopyBits(a.rig.desktop_so_, a.rig.desktop_so_, nullptr, nullptr, &r, &s);
    auto t1 = Clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    auto t2 = Clock::now();
    t_layer += t1 - t0;
    t_copy += t2 - t1;
    a.Forget();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
  state.counters["ratio_to_memcpy"] = Seconds(t_copy) > 0 ? Seconds(t_layer) / Seconds(t_copy) : 0;
}
BENCHMARK(BM_SpanScroll);

}  // namespace

BENCHMARK_MAIN();

// The engine's renderer against the memory operations it reduces to: a solid fill and a copy of a
// 1024 x 768 32-bpp bitmap by EngBitBlt, timed in the same run as memset and memcpy of the same bytes
// (counters ratio_to_memset and ratio_to_memcpy: how many times slower the renderer is).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "gdi/drawobjects.h"
#include "gdi/engine.h"
#include "nt/kernel.h"
#include "win/winddi.h"

namespace {

constexpr LONG kW = 1024, kH = 768;

struct World {
  sim::nt::Kernel kernel{};
  sim::gdi::Engine engine{};
};

struct Surface {
  HSURF h;
  SURFOBJ* so;
  explicit Surface(ULONG format) {
    h = reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{kW, kH}, 0, format, BMF_TOPDOWN, nullptr));
    so = EngLockSurface(h);
  }
  ~Surface() {
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }
  std::size_t bytes() const { return static_cast<std::size_t>(so->lDelta) * kH; }
};

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times the renderer's operation and the plain memory operation alternately in one run: the renderer's time
// is the benchmark's, and `counter` is how many times slower it is than the memory operation.
template <class Engine, class Memory>
void Race(benchmark::State& state, std::size_t bytes, const char* counter, Engine engine, Memory memory) {
  double e = 0, m = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    engine();
    auto t1 = Clock::now();
    memory();
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    e += Seconds(t1 - t0);
    m += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters[counter] = m > 0 ? e / m : 0;
}

void BM_SolidFill(benchmark::State& state) {
  World w;
  Surface dst(BMF_32BPP);
  sim::gdi::Brush brush = sim::gdi::Brush::Device(dst.so, 0x00336699);
  RECTL all{0, 0, kW, kH};
  std::vector<BYTE> plain(dst.bytes());
  Race(
      state, dst.bytes(), "ratio_to_memset",
      [&] { EngBitBlt(dst.so, nullptr, nullptr, nullptr, nullptr, &all, nullptr, nullptr, brush.get(), nullptr, 0xF0F0); },
      [&] { std::memset(plain.data(), 0x33, plain.size()); });
}
BENCHMARK(BM_SolidFill)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SrcCopy(benchmark::State& state) {
  World w;
  Surface src(BMF_32BPP), dst(BMF_32BPP);
  RECTL all{0, 0, kW, kH};
  POINTL at{0, 0};
  std::vector<BYTE> from(src.bytes(), 0x5A), to(dst.bytes());
  Race(
      state, dst.bytes(), "ratio_to_memcpy",
      [&] { EngBitBlt(dst.so, src.so, nullptr, nullptr, nullptr, &all, &at, nullptr, nullptr, nullptr, 0xCCCC); },
      [&] { std::memcpy(to.data(), from.data(), to.size()); });
}
BENCHMARK(BM_SrcCopy)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

// Torquine's CPU rotations: a 1024 x 768 screen turned to the screen at 16 and 32 bpp by each angle,
// against memcpy of the same bytes in the same run (counter ratio_to_memcpy = rotation time / memcpy
// time; 1.0 would be a rotation as fast as a plain copy).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tq_rotate.h"

namespace {

constexpr LONG kCx = 1024, kCy = 768;

void BM_Rotate(benchmark::State& state) {
  const ULONG cj = static_cast<ULONG>(state.range(0));
  const ULONG rot = static_cast<ULONG>(state.range(1));
  PDEV pdev{};
  pdev.cjPixel = cj;
  pdev.ulRotation = rot;
  if (!bInstallRotationFuncs(&pdev) || !pdev.rotation.RotateToScreen) {
    state.SkipWithError("no rotation routine");
    return;
  }
  const bool quarter = rot != 2;
  const LONG W = quarter ? kCy : kCx, H = quarter ? kCx : kCy;
  const LONG srcPitch = kCx * static_cast<LONG>(cj), dstPitch = W * static_cast<LONG>(cj);
  std::vector<BYTE> src(static_cast<size_t>(srcPitch) * kCy), dst(static_cast<size_t>(dstPitch) * H);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<BYTE>(i * 131);
  double turned = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    pfnRotateToScreen(&pdev)(&pdev, dst.data(), src.data(), dstPitch, srcPitch, 0, 0, 0, 0, W, H, 0, 0);
    turned += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(dst.data());
  }
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  const double copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count() / 10;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
  state.counters["ratio_to_memcpy"] = copy > 0 ? (turned / double(state.iterations())) / copy : 0;
}
BENCHMARK(BM_Rotate)
    ->ArgNames({"bytes", "rotation"})
    ->ArgsProduct({{2, 4}, {1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// Rotation in Torquine.
//   BM_Rotate: the CPU rotations: a 1024 x 768 screen turned to the screen at 16 and 32 bpp by each angle,
//     against memcpy of the same bytes in the same run (counter ratio_to_memcpy = rotation time / memcpy
//     time; 1.0 would be a rotation as fast as a plain copy).
//   BM_TurnedFill, BM_TurnedCopy, BM_TurnedStretch: one call on a 1024 x 768 x 32 screen its controller turns
//     by each angle (second engine generation, the memory manager's ring on the chip), against the same
//     call on the screen upright, both timed in this run (counter ratio_to_upright = turned / upright wall
//     time per call, CPU side and chip; 1.0: turning costs nothing).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "tests/draw_rig.h"
#include "tq_rotate.h"

namespace {

using tq_test::DrawRig;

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

DrawRig& Rig() {
  static DrawRig* rig = new DrawRig({.bpp = 32, .cx = 1024, .cy = 768, .caps4 = CAP4_GEN2});
  return *rig;
}

// The rig's screen and off-screen surface stored as a controller turning by `rot` stores them (0: upright):
// the records take the upright size, the memory keeps the screen's.
void Turn(DrawRig& rig, ULONG rot) {
  PDEV* p = rig.pdev();
  p->ulRotation = rot;
  p->flOrientation = rot ? ORIENT_CONTROLLER | ORIENT_CONTROLLER_ON | (rot != 2 ? ORIENT_CONTROLLER_QUARTER : 0) : 0;
  bInstallRotationFuncs(p);
  const bool quarter = rot == 1 || rot == 3;
  for (tq_test::DeviceSurface* s : {&rig.primary(), &rig.second()}) {
    s->surf.cx = quarter ? 768 : 1024;
    s->surf.cy = quarter ? 1024 : 768;
    s->so.sizlBitmap = SIZEL{s->surf.cx, s->surf.cy};
    s->alloc.flFlags = rot ? (s->alloc.flFlags | ALLOC_ROTATED) : (s->alloc.flFlags & ~ALLOC_ROTATED);
  }
}

double PerCall(DrawRig& rig, int n, const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  rig.idle();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / n;
}

// The call timed on the turned screen, then upright.
void TurnedAgainstUpright(benchmark::State& state, const std::function<void()>& op) {
  DrawRig& rig = Rig();
  Turn(rig, static_cast<ULONG>(state.range(0)));
  for (auto _ : state) {
    op();
    rig.idle();
  }
  const double turned = PerCall(rig, 20, op);
  Turn(rig, 0);
  const double upright = PerCall(rig, 20, op);
  state.counters["ratio_to_upright"] = upright > 0 ? turned / upright : 0;
}

void BM_TurnedFill(benchmark::State& state) {
  TurnedAgainstUpright(state, [] {
    BRUSHOBJ b{};
    b.iSolidColor = 0x336699;
    RECTL r{100, 100, 612, 484};
    DrvBitBlt(Rig().screen(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, &b, nullptr, 0xF0F0);
  });
}
BENCHMARK(BM_TurnedFill)->ArgName("rotation")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

void BM_TurnedCopy(benchmark::State& state) {
  TurnedAgainstUpright(state, [] {
    RECTL r{100, 100, 612, 484};
    POINTL s{200, 150};
    DrvCopyBits(Rig().screen(), Rig().screen(), nullptr, nullptr, &r, &s);
  });
}
BENCHMARK(BM_TurnedCopy)->ArgName("rotation")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

void BM_TurnedStretch(benchmark::State& state) {
  TurnedAgainstUpright(state, [] {
    RECTL d{0, 0, 512, 384}, s{0, 0, 256, 192};
    DrvStretchBlt(Rig().screen(), Rig().offscreen(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                  COLORONCOLOR);
  });
}
BENCHMARK(BM_TurnedStretch)->ArgName("rotation")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

// A halving: every pixel centre falls on a source pixel's edge.
void BM_TurnedShrink(benchmark::State& state) {
  TurnedAgainstUpright(state, [] {
    RECTL d{0, 0, 256, 192}, s{0, 0, 512, 384};
    DrvStretchBlt(Rig().screen(), Rig().offscreen(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                  COLORONCOLOR);
  });
}
BENCHMARK(BM_TurnedShrink)->ArgName("rotation")->DenseRange(1, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

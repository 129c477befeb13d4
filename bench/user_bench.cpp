// What a program pays for SetPixel: every pixel of a 1920 x 1200 window set through its DC, against the
// same pixels stored straight into the window's 32-bpp bitmap, in one run (ratio_to_store).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "gdi/engine.h"
#include "nt/kernel.h"
#include "user/desktop.h"
#include "win/gdi.h"
#include "win/user.h"
#include "win/winddi.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1200;

// Both ways fill the whole window in each iteration and add to separate sums, so the counters tell
// them apart while the benchmark's own time covers the two together.
void BM_SetPixelAgainstStores(benchmark::State& state) {
  sim::nt::Kernel kernel;
  sim::gdi::Engine engine;
  sim::user::Desktop desktop;
  HWND w = CreateWindowExA(0, "Static", "", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight, nullptr, nullptr, nullptr,
                           nullptr);
  sim::user::Wnd* wnd = desktop.find(w);
  if (!w || !wnd) {
    state.SkipWithError("no window");
    return;
  }
  {
    std::lock_guard lk(desktop.mu);
    sim::user::EnsureSurface(wnd);
  }
  SURFOBJ* so = wnd->so;
  // The store loop writes through pvScan0 with no bounds check, so a smaller bitmap would be
  // overrun.
  if (!so || so->sizlBitmap.cx < kWidth || so->sizlBitmap.cy < kHeight) {
    state.SkipWithError("no bitmap of the window's size");
    return;
  }
  HDC dc = GetDC(w);
  using Clock = std::chrono::steady_clock;
  Clock::duration set_time{}, store_time{};
  std::uint32_t colour = 0;
  for (auto _ : state) {
    // Each pass draws a colour different from the last; only the low byte is used, so red wraps
    // after 255.
    ++colour;
    const COLORREF c = RGB(colour & 0xFF, 0x40, 0x80);
    const auto t0 = Clock::now();
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) SetPixel(dc, x, y, c);
    const auto t1 = Clock::now();
    // COLORREF keeps red in the low byte, the bitmap in bits 16-23: for colour 1, c is 0x00804001
    // and value 0x00014080.
    const std::uint32_t value = (colour & 0xFF) << 16 | 0x40 << 8 | 0x80;
    auto* base = static_cast<std::uint8_t*>(so->pvScan0);
    for (int y = 0; y < kHeight; ++y) {
      // lDelta counts bytes and is signed, so the row is found on a byte pointer before the cast
      // to pixels.
      auto* row = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * so->lDelta);
      for (int x = 0; x < kWidth; ++x) row[x] = value;
      benchmark::DoNotOptimize(row);
    }
    // Makes the compiler finish the stores before t2 is read.
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    set_time += t1 - t0;
    store_time += t2 - t1;
  }
  ReleaseDC(w, dc);
  DestroyWindow(w);
  // Three iterations give 1920 * 1200 * 3 = 6,912,000 pixels.
  const double pixels = static_cast<double>(kWidth) * kHeight * static_cast<double>(state.iterations());
  state.counters["set_ns_per_pixel"] = std::chrono::duration<double, std::nano>(set_time).count() / pixels;
  state.counters["store_ns_per_pixel"] = std::chrono::duration<double, std::nano>(store_time).count() / pixels;
  // The floor keeps a zero store time from dividing by zero.
  state.counters["ratio_to_store"] =
      std::chrono::duration<double>(set_time).count() / std::max(1e-12, std::chrono::duration<double>(store_time).count());
}
BENCHMARK(BM_SetPixelAgainstStores)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

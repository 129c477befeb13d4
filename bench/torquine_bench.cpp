// The display driver's 2D drawing on a 1024 x 768 x 32 rig with the memory manager's ring on the chip.
//   BM_Fill, BM_Copy: one accelerated call (engine packets) against the same call with the driver's blits
//     switched off (DisableDrvBitBlt: the renderer draws on the frame buffer after an idle wait), both timed
//     in this run; counter time_ratio = accelerated / switched-off wall time per call (CPU side and chip),
//     cpu_ratio the same in the process's CPU time.
//     Under `make bench-instructions` (callgrind) also instructions_ratio: instructions per call outside
//     the chip model, accelerated / switched off (accelerated_instructions, engine_instructions per call).
//   BM_RingDwords: ring dwords the driver commits per operation (fill, 50-rectangle fill, 40-glyph string
//     cached and not, 8-bpp icon, 1-bpp bitmap, scroll) against the smallest packets that draw it
//     (counter ring_overhead; commit padding is not counted here, the queue server adds it).
//   BM_ScreenCopy: screen-to-screen copies of the whole screen, bytes per second against memcpy of the
//     same bytes (counter ratio_to_memcpy).
//   BM_FillPath (a star), BM_StrokePath (a 40-point polyline), BM_AAText (16-level text by the CPU
//     renderer, then by the second generation), BM_AlphaBlend (constant and per-pixel, second generation), BM_StretchBlt (2x, second
//     generation): time_ratio against the same call with the entry's Disable bit (the renderer draws).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "instruction_count.h"
#include "mp_records.h"
#include "tests/draw_rig.h"

namespace {

using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using tq_test::DrawRig;

DrawRig& Rig() {
  static DrawRig* rig = new DrawRig({.bpp = 32, .cx = 1024, .cy = 768});
  return *rig;
}

BOOL Fill(DrawRig& rig, RECTL r, CLIPOBJ* co = nullptr) {
  BRUSHOBJ b{};
  b.iSolidColor = 0x336699;
  return DrvBitBlt(rig.screen(), nullptr, nullptr, co, nullptr, &r, nullptr, nullptr, &b, nullptr, 0xF0F0);
}
BOOL Copy(DrawRig& rig, RECTL r, POINTL s) { return DrvCopyBits(rig.screen(), rig.screen(), nullptr, nullptr, &r, &s); }

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Wall and CPU time (the whole process's) per call, over at least `n` calls and 20 ms (the rig's record of
// the ring stream emptied before each, so that keeping it costs nothing here).
struct Cost {
  double wall = 0, cpu = 0;
};
template <class F>
Cost PerCall(DrawRig& rig, int n, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = ProcessCpuSeconds();
  int calls = 0;
  while (calls < n || std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(20)) {
    rig.clear_stream();
    f();
    ++calls;
  }
  rig.idle();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / calls,
          (ProcessCpuSeconds() - c0) / calls};
}

// time_ratio: accelerated / switched-off wall time per call; cpu_ratio the same in CPU time (what a loaded
// host changes least).
void Ratios(benchmark::State& state, const Cost& accelerated, const Cost& engine) {
  state.counters["time_ratio"] = engine.wall > 0 ? accelerated.wall / engine.wall : 0;
  state.counters["cpu_ratio"] = engine.cpu > 0 ? accelerated.cpu / engine.cpu : 0;
}

template <class F>
void Compare(benchmark::State& state, const std::string& name, F&& op) {
  DrawRig& rig = Rig();
  for (auto _ : state) {
    rig.clear_stream();
    op();
    rig.idle();
  }
  const Cost accelerated = PerCall(rig, 20, op);
  const auto idle = [&rig] { rig.idle(); };
  const std::optional<double> accelerated_ins = bench_ic::PerCall(name + " accelerated", 20, op, idle);
  rig.pdev()->aflDriverOptions[0] |= MPF0_DISABLE_DRV_BITBLT;
  const Cost engine = PerCall(rig, 20, op);
  const std::optional<double> engine_ins = bench_ic::PerCall(name + " switched off", 20, op, idle);
  rig.pdev()->aflDriverOptions[0] &= ~MPF0_DISABLE_DRV_BITBLT;
  Ratios(state, accelerated, engine);
  if (const std::optional<double> r = bench_ic::Ratio(accelerated_ins, engine_ins)) {
    state.counters["instructions_ratio"] = *r;
    state.counters["accelerated_instructions"] = *accelerated_ins;
    state.counters["engine_instructions"] = *engine_ins;
  }
}

void BM_Fill(benchmark::State& state) {
  Compare(state, "fill", [] { Fill(Rig(), RECTL{100, 100, 612, 484}); });
}
BENCHMARK(BM_Fill)->Unit(benchmark::kMicrosecond);

void BM_Copy(benchmark::State& state) {
  Compare(state, "copy", [] { Copy(Rig(), RECTL{100, 100, 612, 484}, POINTL{300, 200}); });
}
BENCHMARK(BM_Copy)->Unit(benchmark::kMicrosecond);

void BM_RingDwords(benchmark::State& state) {
  DrawRig& rig = Rig();
  std::string why;
  static std::unique_ptr<sim::gdi::Font> sans = sim::gdi::Font::Open("DejaVuSans.ttf", 13, false, &why);
  std::vector<RECTL> rects;
  for (LONG i = 0; i < 50; ++i) rects.push_back(RECTL{i * 20, 10, i * 20 + 10, 30});
  static Clip fifty = Clip::FromRegion(Region::FromRects(rects));
  static Bitmap icon(64, 64, BMF_8BPP);
  static Bitmap mono(64, 16, BMF_1BPP);
  static sim::gdi::Xlate table = sim::gdi::Xlate::Table(std::vector<ULONG>(256, 0x808080));
  static sim::gdi::Xlate two = sim::gdi::Xlate::Table({0, 0xFFFFFF});
  const std::u16string forty = u"Forty glyphs of text drawn through rings";
  auto text = [&](bool fresh) {
    if (fresh) DrvDestroyFont(sans->object());
    sim::gdi::String s(*sans, forty, POINTL{20, 300});
    BRUSHOBJ f{};
    f.iSolidColor = 0;
    POINTL org{0, 0};
    DrvTextOut(rig.screen(), s.get(), sans->object(), nullptr, nullptr, nullptr, &f, &f, &org, 0x0D0D);
  };
  struct Op {
    const char* name;
    std::function<void()> draw;
    double minimal;  // dwords of the smallest packets that draw it; < 0: the glyph packets plus one set-up
  };
  const Op ops[] = {
      {"fill",
       [&] {
         Fill(rig, RECTL{0, 0, 100, 100});
       },
       6},
      {"fill50",
       [&] {
         Fill(rig, RECTL{0, 0, 1024, 40}, fifty.get());
       },
       4 + 100},
      {"text_cached", [&] { text(false); }, -1},
      {"text_uncached", [&] { text(true); }, -1},
      {"icon",
       [&] {
         RECTL r{500, 500, 564, 564};
         POINTL s{0, 0};
         DrvBitBlt(rig.screen(), icon.so(), nullptr, nullptr, table.get(), &r, &s, nullptr, nullptr, nullptr, 0xCCCC);
       },
       258 + 9 + 64 * 64 / 4},
      {"mono",
       [&] {
         RECTL r{600, 500, 664, 516};
         POINTL s{0, 0};
         DrvBitBlt(rig.screen(), mono.so(), nullptr, nullptr, two.get(), &r, &s, nullptr, nullptr, nullptr, 0xCCCC);
       },
       1 + 10 + 32},
      {"scroll",
       [&] {
         Copy(rig, RECTL{0, 0, 1024, 700}, POINTL{0, 20});
       },
       7},
  };
  double total = 0, minimal = 0;
  for (auto _ : state) {
    for (const Op& op : ops) {
      rig.clear_stream();
      op.draw();
      const double n = double(rig.stream().size());
      state.counters[std::string(op.name) + "_dwords"] = n;
      total += n;
      if (op.minimal >= 0) {
        minimal += op.minimal;
      } else {
        double glyphs = 0;
        for (const auto& p : rig.packets())
          if (p.command && p.code == 0x19) glyphs += double(p.words.size());
        minimal += glyphs + 10;
      }
    }
    rig.idle();
  }
  state.counters["ring_overhead"] = minimal > 0 ? total / minimal : 0;
  DrvDestroyFont(sans->object());
}
BENCHMARK(BM_RingDwords)->Iterations(5);

void BM_ScreenCopy(benchmark::State& state) {
  DrawRig& rig = Rig();
  const std::size_t bytes = std::size_t(1024) * 768 * 4;
  std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
  double copy = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Copy(rig, RECTL{0, 0, 1024, 768}, POINTL{0, 0});
    rig.idle();
    copy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const auto t1 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  const double mem = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count() / 10;
  const double perCopy = copy / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
  state.counters["ratio_to_memcpy"] = mem > 0 ? perCopy / mem : 0;
}
BENCHMARK(BM_ScreenCopy)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same call accelerated and with its entry switched off (the renderer draws after an idle wait).
template <class F>
void CompareWith(benchmark::State& state, ULONG disable, F&& op) {
  DrawRig& rig = Rig();
  for (auto _ : state) {
    rig.clear_stream();
    op();
    rig.idle();
  }
  const Cost accelerated = PerCall(rig, 20, op);
  rig.pdev()->aflDriverOptions[0] |= disable;
  bInitLineFuncs(rig.pdev(), 1);
  const Cost engine = PerCall(rig, 20, op);
  rig.pdev()->aflDriverOptions[0] &= ~disable;
  bInitLineFuncs(rig.pdev(), 1);
  Ratios(state, accelerated, engine);
}

// The second engine generation with per-pixel alpha, installed on the shared rig.
void SecondGeneration() {
  PDEV* p = Rig().pdev();
  p->pCaps[4] = CAP4_GEN2;
  p->pCaps[1] = 0x1000;
  bInitStretchFuncs(p);
  bInitAlphaFuncs(p);
  bInitGradientFuncs(p);
}

void BM_FillPath(benchmark::State& state) {
  Rig();  // the engine the path lives in
  static sim::gdi::Path star = sim::gdi::Path::Polygon({{512, 100}, {700, 660}, {220, 310}, {800, 310}, {320, 660}});
  CompareWith(state, MPF0_DISABLE_DRV_FILLPATH, [] {
    BRUSHOBJ b{};
    b.iSolidColor = 0x806040;
    if (!DrvFillPath(Rig().screen(), star.get(), nullptr, &b, nullptr, 0x0D0D, FP_WINDINGMODE)) {
      // Refused: the engine fills the path on the screen's bits.
      Rig().idle();
      SURFOBJ* bits = psoPresent(Rig().pdev(), Rig().screen(), Rig().pdev()->psoPunt);
      EngFillPath(bits, star.get(), nullptr, &b, nullptr, 0x0D0D, FP_WINDINGMODE);
    }
  });
}
BENCHMARK(BM_FillPath)->Unit(benchmark::kMicrosecond);

void BM_StrokePath(benchmark::State& state) {
  Rig();
  std::vector<POINTL> pts;
  for (LONG i = 0; i < 40; ++i) pts.push_back(POINTL{20 + i * 24, (i & 1) ? 600 : 120});
  static sim::gdi::Path line = sim::gdi::Path::Polygon(pts, false);
  CompareWith(state, MPF0_DISABLE_DRV_STROKEPATH, [] {
    BRUSHOBJ b{};
    b.iSolidColor = 0xFFFFFF;
    LINEATTRS la{};
    DrvStrokePath(Rig().screen(), line.get(), nullptr, nullptr, &b, nullptr, &la, 0x0D0D);
  });
}
BENCHMARK(BM_StrokePath)->Unit(benchmark::kMicrosecond);

// Arg 0: the CPU renderer; 1: the second generation's engine blend (its glyph area on the rig's ring).
void BM_AAText(benchmark::State& state) {
  Rig();
  if (state.range(0)) {
    static MP_SHARED_ADAPTER adapter{};
    PDEV* p = Rig().pdev();
    p->pAdapter = &adapter;
    p->pCaps[4] = CAP4_GEN2;
    const ULONG options = p->aflDriverOptions[0];
    p->aflDriverOptions[0] &= ~OPT1_NO_SCRATCH;  // the installer sizes the glyph area from it
    bInitTextFuncs(p);
    p->aflDriverOptions[0] = options;
  }
  std::string why;
  static std::unique_ptr<sim::gdi::Font> gray = sim::gdi::Font::Open("DejaVuSans.ttf", 13, true, &why);
  CompareWith(state, MPF0_DISABLE_DRV_TEXTOUT, [] {
    sim::gdi::String s(*gray, u"Forty glyphs of anti-aliased text drawn", POINTL{20, 400});
    BRUSHOBJ f{};
    f.iSolidColor = 0x202020;
    POINTL org{0, 0};
    DrvTextOut(Rig().screen(), s.get(), gray->object(), nullptr, nullptr, nullptr, &f, &f, &org, 0x0D0D);
  });
  DrvDestroyFont(gray->object());
}
BENCHMARK(BM_AAText)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_AlphaBlend(benchmark::State& state) {
  SecondGeneration();
  const bool perPixel = state.range(0);
  CompareWith(state, MPF0_DISABLE_DRV_ALPHABLEND, [perPixel] {
    RECTL d{100, 100, 356, 356}, s{600, 300, 856, 556};
    BLENDOBJ bo{{AC_SRC_OVER, 0, BYTE(perPixel ? 255 : 128), BYTE(perPixel ? AC_SRC_ALPHA : 0)}};
    DrvAlphaBlend(Rig().screen(), Rig().screen(), nullptr, nullptr, &d, &s, &bo);
  });
}
BENCHMARK(BM_AlphaBlend)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_StretchBlt(benchmark::State& state) {
  SecondGeneration();
  CompareWith(state, MPF0_DISABLE_DRV_STRETCHBLT, [] {
    RECTL d{0, 0, 512, 384}, s{600, 400, 856, 592};
    DrvStretchBlt(Rig().screen(), Rig().screen(), nullptr, nullptr, nullptr, nullptr, nullptr, &d, &s, nullptr,
                  COLORONCOLOR);
  });
}
BENCHMARK(BM_StretchBlt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

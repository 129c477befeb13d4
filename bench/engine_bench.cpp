// The chip's drawing engines through the command processor.
//   BM_Blit: a 0x9B copy of 4 KiB .. 16 MiB between two frame-buffer surfaces, through the ring, timed in
//     the same run as memcpy of the same buffers (counter ratio_to_memcpy: how many times slower); its
//     rows fill the pitch (one run of memory). BM_BlitNarrow: the same with rows of half the pitch.
//   BM_RingDwords: what the ring carries per operation (fill, 50-rectangle fill, glyph string, upload,
//     stretch quad): the dwords the command processor consumed, padding and wrap filler included, against
//     the packets' own dwords (counters ring_dwords, packet_dwords, overhead).
#include <benchmark/benchmark.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/engine/packets.h"
#include "machine/testing/chip_rig.h"

namespace {

using namespace sim::hw::packet;
namespace reg = sim::hw::reg;
using sim::machine::RingWriter;
using sim::machine::testing::ChipRig;

constexpr std::uint32_t kPitch = 4096;  // bytes: 1024 pixels of 32 bits
constexpr std::uint32_t kSource = 0x1000000, kDest = 0x2000000, kRingAt = 0x100000, kReadBack = 0x80000;

struct World {
  ChipRig rig{{.chip = "zel-v2", .memory_mb = 64}};
  RingWriter ring = rig.setup_ring(rig.frame_buffer().part(kRingAt, 0x10000), rig.frame_buffer().part(kReadBack, 64));
  World() {
    rig.load_microcode();
    rig.run_cp();
  }
  std::uint32_t card(std::uint32_t offset) const { return rig.frame_buffer().card + offset; }
  // Runs a stream and lets enough virtual time pass for `pixels` of engine work.
  void run(const std::vector<std::uint32_t>& s, std::uint64_t pixels) {
    if (!ring.submit(s)) std::abort();
    rig.advance((pixels + s.size()) * 100'000 / 32'500 + 10'000);
    if (!ring.wait_idle()) std::abort();
  }
};
World& TheWorld() {
  static World* w = new World();  // lives as long as the process: one machine per process
  return *w;
}

using Clock = std::chrono::steady_clock;
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Arg 1 (BM_BlitNarrow): rows of half the pitch, so the copy goes row by row rather than as one run.
void Blit(benchmark::State& state, std::uint32_t row_bytes) {
  World& w = TheWorld();
  const std::uint32_t bytes = std::uint32_t(state.range(0)), rows = std::max(1u, bytes / row_bytes);
  const std::uint32_t width = std::min(bytes, row_bytes) / 4;
  const std::uint32_t control =
      0xF << ctl::kBrushShift | 6u << ctl::kFormatShift | 0xCCu << ctl::kRopShift | ctl::kSource | ctl::kDestination;
  const std::vector<std::uint32_t> copy = {Command(op::kCopy, 6),
                                           control,
                                           PitchOffset(kPitch, w.card(kSource)),
                                           PitchOffset(kPitch, w.card(kDest)),
                                           YX(0, 0),
                                           YX(0, 0),
                                           YX(std::int32_t(width), std::int32_t(rows))};
  std::uint8_t* fb = w.rig.frame_buffer().cpu;
  double engine = 0, cpu = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    w.run(copy, std::uint64_t(width) * rows);
    auto t1 = Clock::now();
    std::memcpy(fb + kDest, fb + kSource, bytes);
    benchmark::ClobberMemory();
    auto t2 = Clock::now();
    engine += Seconds(t1 - t0);
    cpu += Seconds(t2 - t1);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * bytes);
  state.counters["ratio_to_memcpy"] = cpu > 0 ? engine / cpu : 0;
}
void BM_Blit(benchmark::State& state) { Blit(state, kPitch); }
BENCHMARK(BM_Blit)->RangeMultiplier(4)->Range(4 << 10, 16 << 20)->Unit(benchmark::kMicrosecond);
void BM_BlitNarrow(benchmark::State& state) { Blit(state, kPitch / 2); }
BENCHMARK(BM_BlitNarrow)->RangeMultiplier(4)->Range(4 << 10, 8 << 20)->Unit(benchmark::kMicrosecond);

// One operation of a driver as its packets.
std::vector<std::uint32_t> Operation(int which, World& w) {
  const std::uint32_t po = PitchOffset(kPitch, w.card(kDest));
  auto control = [](std::uint8_t rop, std::uint8_t brush, std::uint32_t bits) {
    return std::uint32_t(brush) << ctl::kBrushShift | 6u << ctl::kFormatShift | std::uint32_t(rop) << ctl::kRopShift |
           ctl::kDestination | bits;
  };
  auto f = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  std::vector<std::uint32_t> s;
  switch (which) {
    case 0:  // one fill (the opaque rectangle of a text call)
      s = {Command(op::kFill, 5), control(0xF0, 0xD, 0), po, 0x336699, YX(10, 10), YX(200, 16)};
      break;
    case 1: {  // a 50-rectangle fill (a complex clip)
      s = {0, control(0xF0, 0xD, 0), po, 0x336699};
      for (int i = 0; i < 50; ++i) s.insert(s.end(), {YX(i * 12, i * 3), YX(10, 8)});
      s[0] = Command(op::kFill, std::uint32_t(s.size() - 1));
      break;
    }
    case 2: {  // a glyph string: set-up, scissor and 20 cached glyphs of 8 x 12 as a bit stream
      s = {Command(op::kHostData, 9),
           control(0xCC, 0xF, ctl::kClip | 1u << ctl::kSourceShift | 3u << ctl::kPackingShift),
           po,
           0,
           reg::kFullScissor,
           0,
           0,
           0,
           0,
           0,
           Command(op::kScissor, 2),
           XY(0, 0),
           XY(1024, 768)};
      for (int i = 0; i < 20; ++i)
        s.insert(s.end(),
                 {Command(op::kHostDataMore, 5), XY(20 + 9 * i, 40), XY(8, 12), 0x3C66C3FF, 0xC3C3FFC3, 0x18C3C318});
      break;
    }
    case 3: {  // an upload: 64 x 32 pixels of colour host data
      s = {0,          control(0xCC, 0xF, 3u << ctl::kSourceShift | 4u << ctl::kPackingShift),
           po,         0,
           0,          XY(100, 100),
           XY(64, 32), 64 * 32};
      s.resize(s.size() + 64 * 32, 0x00804020);
      s[0] = Command(op::kHostData, std::uint32_t(s.size() - 1));
      break;
    }
    default: {  // a stretch quad with its state
      s = {Registers(reg::k3dBlend, 5),
           0x1010,
           0x1800,
           w.card(kDest),
           (767u << 16) | 1023u,
           1024,
           Registers(reg::k3dTextureFormat, 2),
           6 | 0xC0,
           w.card(kSource),
           Registers(reg::k3dScissorTopLeft, 2),
           0,
           0x2FF03FF,
           Registers(reg::k3dTextureSize, 2),
           (63u << 16) | 63u,
           kPitch - 32,
           Command(op::kDrawQuad, 14),
           0,
           0x30138,
           f(300),
           f(100),
           f(64),
           f(0),
           f(100),
           f(100),
           f(0),
           f(0),
           f(100),
           f(300),
           f(0),
           f(64),
           Registers(3223),
           15,
           Registers(reg::kEngineSync),
           0x8000};
      break;
    }
  }
  return s;
}

void BM_RingDwords(benchmark::State& state) {
  World& w = TheWorld();
  const auto op = Operation(int(state.range(0)), w);
  const std::uint64_t before = w.rig.chip().cp().counters().dwords;
  std::uint64_t ops = 0;
  for (auto _ : state) {
    w.run(op, 40'000);
    ++ops;
  }
  const double consumed = double(w.rig.chip().cp().counters().dwords - before) / double(ops);
  state.counters["ring_dwords"] = consumed;
  state.counters["packet_dwords"] = double(op.size());
  state.counters["overhead"] = consumed / double(op.size());
}
BENCHMARK(BM_RingDwords)->DenseRange(0, 4)->ArgName("fill_fill50_glyphs_upload_stretch")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

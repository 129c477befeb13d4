// The 2D engine's rules that the renderer has no counterpart for: which scissor a packet draws in, and
// the bit order of 1-bpp brush rows under the capability bit. Packets go straight to the engine of a
// chip on its own (the command processor's part is tested with the command processor).
#include "hw/engine/engine2d.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/packets.h"
#include "hw/presets.h"

namespace sim::hw {
namespace {

using namespace packet;

constexpr std::uint32_t kPitch = 256, kAt = 0x10000;  // 64 pixels of 32 bits a row

struct Engine2dBench {
  explicit Engine2dBench(ChipPreset p = *FindPreset("zel-v2")) : preset(p), chip(preset, Config()) {
    chip.set_clock([this] { return now; });
    std::memset(chip.frame_buffer().data() + kAt, 0, kPitch * 64);
  }
  static ChipConfig Config() {
    ChipConfig c;
    c.name = "c";
    return c;
  }
  void Run(std::uint8_t opcode, std::vector<std::uint32_t> payload) { chip.engine2d().run(opcode, payload); }
  std::uint32_t Control(std::uint8_t rop, std::uint8_t brush, std::uint32_t bits) const {
    return std::uint32_t(brush) << ctl::kBrushShift | 6u << ctl::kFormatShift | std::uint32_t(rop) << ctl::kRopShift |
           ctl::kDestination | bits;
  }
  std::uint32_t po() const { return PitchOffset(kPitch, kAt); }
  std::uint32_t At(int x, int y) {
    std::uint32_t v;
    std::memcpy(&v, chip.frame_buffer().data() + kAt + y * kPitch + x * 4, 4);
    return v;
  }
  // The pixels of row y that are not 0, as a mask of columns 0-31.
  std::uint32_t Row(int y) {
    std::uint32_t m = 0;
    for (int x = 0; x < 32; ++x) m |= (At(x, y) != 0) << x;
    return m;
  }
  std::uint64_t now = 0;
  ChipPreset preset;  // the chip keeps a reference
  Chip chip;
};

// A packet with a clip pair draws inside it and leaves it as the scissor S; one without draws inside the
// default scissor (1466), whatever S is; continuations draw inside S; a span fill without a pair sets S
// to the default scissor, so a scissor left by clipped text does not cut its spans.
TEST(Engine2dScissors, EachPacketDrawsInsideItsScissor) {
  Engine2dBench b;
  const std::uint32_t fill = b.Control(0xF0, 0xD, 0);
  // S narrowed to columns 4..7 (as clipped text leaves it), the default scissor to columns 0..19.
  b.chip.write_register(reg::kDefaultScissor, XY(20, 64));
  b.Run(op::kScissor, {XY(4, 0), XY(8, 64)});
  b.Run(op::kFill, {fill, b.po(), 1, YX(0, 0), YX(32, 1)});
  EXPECT_EQ(b.Row(0), 0x000FFFFFu) << "a fill without a pair: the default scissor, not S";
  b.Run(op::kFill, {fill | ctl::kClip, b.po(), XY(2, 0), XY(6, 64), 1, YX(0, 1), YX(32, 1)});
  EXPECT_EQ(b.Row(1), 0x3Cu) << "a fill with a pair: inside the pair";
  EXPECT_EQ(b.chip.peek(reg::kScissorTopLeft), XY(2, 0));
  EXPECT_EQ(b.chip.peek(reg::kScissorBottomRight), XY(6, 64)) << "the pair is the new S";
  // Host data set up with a pair, then continued: inside S.
  b.Run(op::kHostData, {b.Control(0xCC, 0xF, ctl::kClip | 1u << ctl::kSourceShift | 3u << ctl::kPackingShift), b.po(),
                        XY(0, 0), XY(32, 64), 1, 0, 0, 0, 0});
  b.Run(op::kScissor, {XY(10, 0), XY(13, 64)});
  b.Run(op::kHostDataMore, {XY(8, 2), XY(8, 1), 0xFF});
  EXPECT_EQ(b.Row(2), 0x1C00u) << "a glyph: inside S";
  // A span fill after S was left narrow: its spans are not cut.
  b.Run(op::kSpans, {fill, b.po(), 1, 1, 1, 3 | 0x10000, XY(0, 16)});
  b.Run(op::kSpanMore, {4 | 0x10000, XY(1, 25)});
  EXPECT_EQ(b.Row(3), 0xFFFFu);
  EXPECT_EQ(b.Row(4), 0xFFFFEu) << "the continuation: inside the default scissor the span fill set";
  EXPECT_EQ(b.chip.engine2d().counters().all_faults(), 0u);
}

// 1-bpp brush rows have their leftmost pixel in bit 7, or in bit 0 on a chip whose capability word 2
// has bit 0x8 (the drivers realize brushes to match).
TEST(Engine2dBrushes, MonoRowsReverseUnderTheCapabilityBit) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    ChipPreset p = *FindPreset("zel-v2");
    if (reversed) p.caps[2] |= 0x8;
    Engine2dBench b(p);
    // Row 0 of the pattern: 0xC1; background 0, foreground 7; origin 0.
    b.Run(op::kFill, {b.Control(0xF0, 0x0, 0), b.po(), 0, 7, 0xC1, 0, 0, YX(0, 0), YX(8, 1)});
    EXPECT_EQ(b.Row(0), reversed ? 0xC1u : 0x83u);
  }
}

// A surface whose rows no window maps draws nothing, and the engine counts it, as the command processor
// counts its own accesses there; rows that run past the top of the 32-bit card space are no address
// either, not the bottom of the frame buffer.
TEST(Engine2dSurfaces, UnmappedRowsAreCountedAndNeverWrapRound) {
  struct Case {
    const char* what;
    std::uint32_t card, pitch;
  } cases[] = {
      {"a surface no window maps", 0xF0000000, 4096},
      {"rows past the top of the card space", 0xFFFFF000, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine2dBench b;
    std::vector<std::uint8_t> low(4 * 4096, 0x5A);
    std::memcpy(b.chip.frame_buffer().data(), low.data(), low.size());
    b.Run(op::kFill, {b.Control(0xF0, 0xD, 0), PitchOffset(c.pitch, c.card), 0x123456, YX(0, 0), YX(4, 4)});
    b.Run(op::kCopy,
          {b.Control(0xCC, 0xF, ctl::kSource), b.po(), PitchOffset(c.pitch, c.card), YX(0, 0), YX(0, 0), YX(4, 4)});
    EXPECT_EQ(std::memcmp(b.chip.frame_buffer().data(), low.data(), low.size()), 0) << "the frame buffer's start";
    EXPECT_EQ(b.chip.engine2d().counters().fault(EngineFault::Address), 2u) << "one for each packet";
  }
}

}  // namespace
}  // namespace sim::hw

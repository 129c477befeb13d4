// Blocks of pixels as the engines load them: a source row no window maps holds zeros at every pixel
// size, so a ROP combines it with the destination as black (a block's storage is not cleared before it
// is loaded: every value must come from the load).
#include "hw/engine/surface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/engine2d.h"
#include "hw/engine/packets.h"
#include "hw/presets.h"

namespace sim::hw {
namespace {

using namespace packet;

TEST(Blocks, ASourceNoWindowMapsReadsAsZerosAtEveryPixelSize) {
  constexpr std::uint32_t kPitch = 256, kAt = 0x10000, kUnmapped = 0xF0000000;
  struct Case {
    std::uint8_t format;
    unsigned bpp;
  } cases[] = {{2, 1}, {4, 2}, {6, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.format));
    const ChipPreset preset = *FindPreset("zel-v2");
    ChipConfig config;
    config.name = "c";
    Chip chip(preset, config);
    std::uint8_t* fb = chip.frame_buffer().data() + kAt;
    std::memset(fb, 0x77, kPitch * 8);
    chip.write_register(reg::kDefaultScissor, XY(256, 64));
    // Source AND destination (0x88) over 16 x 4 pixels, the source where no window maps.
    const std::uint32_t control = 0xFu << ctl::kBrushShift | std::uint32_t(c.format) << ctl::kFormatShift |
                                  0x88u << ctl::kRopShift | ctl::kDestination | ctl::kSource;
    const std::vector<std::uint32_t> payload = {control,  PitchOffset(4096, kUnmapped), PitchOffset(kPitch, kAt),
                                                YX(0, 0), YX(0, 0),                     YX(16, 4)};
    chip.engine2d().run(op::kCopy, payload);
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 16 * c.bpp + 4; ++x)
        EXPECT_EQ(fb[y * kPitch + x], y < 4 && x < 16 * c.bpp ? 0 : 0x77) << x << "," << y;
    EXPECT_EQ(chip.engine2d().counters().fault(EngineFault::Address), 1u);
  }
}

}  // namespace
}  // namespace sim::hw

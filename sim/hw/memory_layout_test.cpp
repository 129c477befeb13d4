// The tile layouts and the record of which layout each frame-buffer range was written in.
#include "hw/memory_layout.h"

#include <gtest/gtest.h>

namespace sim::hw {
namespace {

// Layout 1 places bytes where the display driver's start-address computation looks for them: pixel
// (70, 9) of a 32-bpp surface 1024 pixels wide lies 35096 bytes in.
TEST(TileLayout, MacroTilesAreWhereTheDriverLooksForThem) {
  EXPECT_EQ(layout::Offset(1, 4096, 70 * 4, 9), 35096u);
  EXPECT_EQ(layout::Offset(layout::kLinear, 4096, 70 * 4, 9), 9u * 4096 + 280);
}

// Every layout places each byte of a surface once, and gives its position back, also where the pitch is
// no whole number of tiles (the tile row's padding lies past the pitch).
TEST(TileLayout, PositionInvertsOffsetInEveryLayout) {
  for (std::uint8_t code = 0; code < layout::kCodes; ++code)
    for (std::uint32_t pitch : {512u, 1600u, 96u}) {
      SCOPED_TRACE(testing::Message() << "code " << int(code) << " pitch " << pitch);
      std::vector<bool> used(layout::TileRowBytes(code, pitch) * 4);
      for (std::uint64_t y = 0; y < 4 * layout::TileOf(code).lines; ++y)
        for (std::uint64_t xb = 0; xb < pitch; ++xb) {
          const std::uint64_t at = layout::Offset(code, pitch, xb, y);
          ASSERT_LT(at, used.size());
          ASSERT_FALSE(used[at]) << xb << "," << y;
          used[at] = true;
          std::uint64_t bx = 0, by = 0;
          layout::Position(code, pitch, at, &bx, &by);
          ASSERT_EQ(bx, xb);
          ASSERT_EQ(by, y);
        }
      for (std::uint64_t at = 0; at < used.size(); ++at)
        if (!used[at]) {
          std::uint64_t bx = 0, by = 0;
          layout::Position(code, pitch, at, &bx, &by);
          ASSERT_GE(bx, pitch) << "an unused byte is padding";
        }
    }
}

TEST(MemoryLayoutRecord, LaterWritesCutMergeAndForget) {
  MemoryLayout m;
  const MemoryLayout::Writer a{1, 0x1000, 512}, b{2, 0x8000, 256};
  m.record(0x1000, 0x5000, a);
  m.record(0x5000, 0x6000, a);
  auto run = m.at(0x4FFF);
  EXPECT_EQ(run.writer.code, 1);
  EXPECT_EQ(run.end, 0x6000u) << "the same surface's rows make one range";
  m.record(0x2000, 0x3000, b);
  EXPECT_EQ(m.at(0x1FFF).end, 0x2000u);
  EXPECT_EQ(m.at(0x2000).writer.code, 2);
  EXPECT_EQ(m.at(0x3000).writer.code, 1);
  EXPECT_EQ(m.at(0x3000).writer.base, 0x1000u) << "a cut range keeps its surface";
  m.record(0x2800, 0x4000, {});
  EXPECT_EQ(m.at(0x2800).writer.code, layout::kLinear);
  EXPECT_EQ(m.at(0x2800).end, 0x4000u) << "a linear run ends where the next range starts";
  EXPECT_EQ(m.at(0x27FF).writer.code, 2);
  EXPECT_FALSE(m.any_in(0x2800, 0x4000));
  EXPECT_TRUE(m.any_in(0x2800, 0x4001));
  EXPECT_FALSE(m.any_in(0x6000, 0x7000));
  m.record(0, 0x10000, {});
  EXPECT_TRUE(m.empty());
}

}  // namespace
}  // namespace sim::hw

// Palettes: what EngCreatePalette accepts, and PALOBJ_cGetColors' counts at the edges.
#include <gtest/gtest.h>

#include <vector>

#include "gdi/testing.h"

namespace {

using sim::gdi::testing::EngineTest;
using Palettes = EngineTest;

// Entry i is a grey of value i with the top byte set, so entry 5 goes in as 0xFF050505 and must
// come back as 0x00050505.
TEST_F(Palettes, IndexedColoursComeBackInRange) {
  std::vector<ULONG> colors(256);
  for (ULONG i = 0; i < 256; ++i) colors[i] = 0xFF000000 | (i * 0x010101);  // flags byte is dropped
  HPALETTE h = EngCreatePalette(PAL_INDEXED, 256, colors.data(), 0, 0, 0);
  ASSERT_NE(h, nullptr);
  PALOBJ* po = engine.palette(h);
  ASSERT_NE(po, nullptr);

  struct Case {
    ULONG start, count, expect;
  };
  // The cases cover the whole table, a run ending exactly at its end, one cut from 10 to 6, the
  // last entry alone, and a start just past the end.
  for (Case c : {Case{0, 256, 256}, Case{246, 10, 10}, Case{250, 10, 6}, Case{255, 1, 1}, Case{256, 1, 0}}) {
    // The spare element keeps its fill pattern unless the call writes beyond the count it returns.
    std::vector<ULONG> out(c.count + 1, 0xCDCDCDCD);
    EXPECT_EQ(PALOBJ_cGetColors(po, c.start, c.count, out.data()), c.expect) << c.start << "+" << c.count;
    for (ULONG i = 0; i < c.expect; ++i) EXPECT_EQ(out[i], (c.start + i) * 0x010101);
    EXPECT_EQ(out[c.expect], 0xCDCDCDCDu);  // nothing written past the answer
  }
  EXPECT_TRUE(EngDeletePalette(h));
  EXPECT_FALSE(EngDeletePalette(h));
  EXPECT_TRUE(Refused("whose object was deleted"));
}

// The mask cases each break one rule of the bit-field check: 0x0FE0 shares bit 0x0800 with 0xF800,
// 0xF00F has a hole, and a red mask of 0 is empty. The counts 0 and 257 lie just outside the
// indexed range.
TEST_F(Palettes, CreationChecksModeCountAndMasks) {
  struct Case {
    ULONG mode, count;
    FLONG r, g, b;
    bool ok;
  };
  for (Case c : {Case{PAL_BITFIELDS, 0, 0xF800, 0x07E0, 0x001F, true}, Case{PAL_BITFIELDS, 0, 0xFF0000, 0xFF00, 0xFF, true},
                 Case{PAL_BITFIELDS, 0, 0xF800, 0x0FE0, 0x001F, false},  // overlapping
                 Case{PAL_BITFIELDS, 0, 0xF00F, 0x07E0, 0x0010, false},  // not contiguous
                 Case{PAL_BITFIELDS, 0, 0, 0x07E0, 0x001F, false}, Case{PAL_INDEXED, 0, 0, 0, 0, false},
                 Case{PAL_INDEXED, 257, 0, 0, 0, false}, Case{PAL_INDEXED, 16, 0, 0, 0, true},
                 Case{PAL_BGR, 0, 0, 0, 0, true}, Case{0x40, 0, 0, 0, 0, false}}) {
    HPALETTE h = EngCreatePalette(c.mode, c.count, nullptr, c.r, c.g, c.b);
    EXPECT_EQ(h != nullptr, c.ok) << "mode " << c.mode << " masks " << c.r << "/" << c.g << "/" << c.b;
    if (h) EngDeletePalette(h);
  }
  // Accepted palettes were deleted in the loop, so this also shows that refused calls registered
  // nothing.
  EXPECT_EQ(engine.live(sim::gdi::Kind::Palette), 0u);
}

// The death test runs its statement in a child process, so the stop does not end this test and h
// can still be deleted. The fake record fails because its address was never registered, whatever
// it contains.
TEST_F(Palettes, ColoursOfANonIndexedPaletteAreRefusedAndForeignRecordsStop) {
  HPALETTE h = EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0xF800, 0x07E0, 0x001F);
  ULONG out[4];
  EXPECT_EQ(PALOBJ_cGetColors(engine.palette(h), 0, 4, out), 0u);
  EXPECT_TRUE(Refused("not indexed"));
  PALOBJ fake{};
  EXPECT_DEATH(PALOBJ_cGetColors(&fake, 0, 1, out), "not a live palette object");
  EngDeletePalette(h);
}

}  // namespace

namespace {

// A handle's slot is reused by later objects; however many times that happens, the deleted handle must
// never come to name one of them.
TEST_F(Palettes, DeletedHandleNeverNamesALaterObject) {
  // The first handle is deleted before the loop, so its slot is free for the 1024 rounds that
  // follow. Afterwards it must still resolve to nothing and be reported as deleted.
  HPALETTE first = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(EngDeletePalette(first));
  for (int i = 0; i < 4 * 256; ++i) {
    HPALETTE h = EngCreatePalette(PAL_RGB, 0, nullptr, 0, 0, 0);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(h, first) << "after " << i << " reuses";
    ASSERT_TRUE(EngDeletePalette(h));
  }
  EXPECT_EQ(engine.palette(first), nullptr);
  EXPECT_FALSE(EngDeletePalette(first));
  EXPECT_TRUE(Refused("whose object was deleted"));
}

}  // namespace

// Colour translations and brushes: XLATEOBJ tables and XLATEOBJ_iXlate, the brush kinds, the driver's
// realization (once per brush, null when refused, memory bounded), and dithering by the device.
#include <gtest/gtest.h>

#include "gdi/drawobjects.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::ColorSpace;
using sim::gdi::Rgb;
using sim::gdi::Xlate;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// A device whose driver realizes brushes and dithers, recording what it was given.
struct Seen {
  int realizations = 0;
  // Realize returns FALSE while this is FALSE, which stands for a driver that refuses.
  BOOL answer = TRUE;
  ULONG hatch = 0;
  SIZEL pattern{};
  ULONG xlate0 = 0, xlate1 = 0;
  int dithers = 0;
} g_seen;

// Records its arguments for the tests, then asks the engine for 40 bytes that belong to the brush
// and marks the first ULONG, so a test can recognise the realization.
BOOL Realize(BRUSHOBJ* pbo, SURFOBJ*, SURFOBJ* pattern, SURFOBJ*, XLATEOBJ* pxlo, ULONG iHatch) {
  ++g_seen.realizations;
  g_seen.hatch = iHatch;
  g_seen.pattern = pattern ? pattern->sizlBitmap : SIZEL{};
  // A missing translation, or one with fewer than two entries, leaves both fields as they were.
  if (pxlo && pxlo->cEntries >= 2) g_seen.xlate0 = pxlo->pulXlate[0], g_seen.xlate1 = pxlo->pulXlate[1];
  // The refusal comes after the recording, so a refused call still counts in realizations.
  if (!g_seen.answer) return FALSE;
  auto* r = static_cast<ULONG*>(BRUSHOBJ_pvAllocRbrush(pbo, 40));
  if (r) r[0] = 0xB7054;
  return r != nullptr;
}

ULONG Dither(DHPDEV, ULONG, ULONG, ULONG* pul) {
  ++g_seen.dithers;
  // Pixel i is at x = i % 8, y = i / 8, and i + i / 8 = 9y + x has the parity of x + y: a
  // checkerboard. i = 0 gives 7, i = 1 gives 3, and i = 8, which starts the next row, gives 3.
  for (int i = 0; i < 64; ++i) pul[i] = (i + i / 8) % 2 ? 3 : 7;
  return DCR_DRIVER;
}

class Objects : public EngineTest {
 protected:
  // The driver entries are plain functions that reach the test only through this global, so each
  // test must start from a fresh one.
  void SetUp() override { g_seen = Seen{}; }
  // An 8-bpp target on a device with those entries and caps, its palette 0..255 grey.
  std::unique_ptr<Bitmap> DeviceTarget(FLONG caps) {
    hdev_ = engine.create_device(nullptr, POINTL{0, 0});
    // Zeroed first, so the device offers just the two entries set below.
    std::array<PFN, INDEX_LAST> table{};
    table[INDEX_DrvRealizeBrush] = reinterpret_cast<PFN>(Realize);
    table[INDEX_DrvDitherColor] = reinterpret_cast<PFN>(Dither);
    engine.set_device_driver(hdev_, table, caps);
    std::vector<ULONG> grey(256);
    // Equal channels make an entry's index its grey level: entry 200 is 0xC8C8C8. Expected pixel
    // values can then be read straight off the colours.
    for (ULONG i = 0; i < 256; ++i) grey[i] = i * 0x010101;
    pal_ = EngCreatePalette(PAL_INDEXED, 256, grey.data(), 0, 0, 0);
    engine.set_device_palette(hdev_, pal_);
    auto b = std::make_unique<Bitmap>(16, 8, BMF_8BPP);
    // The association ties the bitmap to the device, whose driver and palette then serve brushes
    // made for it.
    EXPECT_TRUE(EngAssociateSurface(b->handle(), hdev_, 0));
    return b;
  }
  void TearDown() override {
    // Null in tests that never call DeviceTarget.
    if (pal_) EngDeletePalette(pal_);
  }
  HDEV hdev_ = nullptr;
  HPALETTE pal_ = nullptr;
};

TEST_F(Objects, TranslationsAreTrivialTablesOrComputed) {
  const ColorSpace c8 = ColorSpace::Default(BMF_8BPP), c32 = ColorSpace::Default(BMF_32BPP);
  Xlate same = Xlate::Between(c32, c32);
  EXPECT_EQ(same.get()->flXlate, XO_TRIVIAL);
  EXPECT_EQ(XLATEOBJ_iXlate(same.get(), 0x123456), 0x123456u);
  Xlate table = Xlate::Between(c8, c32);
  EXPECT_EQ(table.get()->flXlate, XO_TABLE);
  EXPECT_EQ(table.get()->cEntries, 256u);
  EXPECT_EQ(XLATEOBJ_iXlate(table.get(), 249), 0xFF0000u);  // entry 249 is red, 0x00RRGGBB at 32 bpp
  // One past the last valid index: the answer is all ones and a refusal is recorded.
  EXPECT_EQ(XLATEOBJ_iXlate(table.get(), 256), 0xFFFFFFFFu);
  EXPECT_TRUE(Refused("past the table's 256 entries"));
  Xlate mono = Xlate::Between(ColorSpace::Default(BMF_1BPP), c32);
  EXPECT_EQ(mono.get()->cEntries, 2u);
  EXPECT_EQ(mono.get()->pulXlate[1], 0xFFFFFFu);  // a 1-bpp pixel b becomes pulXlate[b]
  Xlate to_mono = Xlate::ToMono(c32, 0x00FF00);
  EXPECT_EQ(to_mono.get()->flXlate, XO_TO_MONO);
  EXPECT_EQ(to_mono.get()->pulXlate[0], 0x00FF00u);
  EXPECT_EQ(XLATEOBJ_iXlate(to_mono.get(), 0x00FF00), 1u);
  EXPECT_EQ(XLATEOBJ_iXlate(to_mono.get(), 0x00FF01), 0u);
  Xlate computed = Xlate::Between(ColorSpace::Default(BMF_16BPP), c32);
  EXPECT_EQ(computed.get()->flXlate, 0u);
  EXPECT_EQ(XLATEOBJ_iXlate(computed.get(), 0xF800), 0xFF0000u);
  // In 5-6-5, 0x0410 has red 0, green 32 and blue 16. Green widens to 32 << 2 | 32 >> 4 = 0x82,
  // blue to 16 << 3 | 16 >> 2 = 0x84.
  EXPECT_EQ(XLATEOBJ_iXlate(computed.get(), 0x0410), 0x008284u);  // widened by repeating the field's bits
}

TEST_F(Objects, SolidBrushesCarryTheTargetsPixelValue) {
  Bitmap b16(2, 2, BMF_16BPP), b8(2, 2, BMF_8BPP);
  EXPECT_EQ(Brush::Solid(b16.so(), Rgb(255, 0, 0)).get()->iSolidColor, 0xF800u);
  EXPECT_EQ(Brush::Solid(b8.so(), Rgb(0, 255, 0)).get()->iSolidColor, ColorSpace::Default(BMF_8BPP).pixel(Rgb(0, 255, 0)));
  Brush red = Brush::Solid(b16.so(), Rgb(255, 0, 0));
  // The colour comes back as RGB, not as the 16-bpp pixel 0xF800 held in iSolidColor.
  EXPECT_EQ(BRUSHOBJ_ulGetBrushColor(red.get()), Rgb(255, 0, 0));
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(red.get()), nullptr);  // a solid brush is never realized
  // HS_DDI_MAX is one past the last hatch style, so no brush is made and get() is null.
  EXPECT_EQ(Brush::Hatch(b8.so(), HS_DDI_MAX, 0, 0).get(), nullptr);
  EXPECT_TRUE(Refused("hatch 6"));
}

TEST_F(Objects, TheDriverRealizesABrushOnceAndTheRealizationIsTheBrushs) {
  auto target = DeviceTarget(0);
  Brush hatch = Brush::Hatch(target->so(), HS_CROSS, Rgb(200, 200, 200), Rgb(10, 10, 10));
  // Making the brush does not call the driver; this first request does, and later ones return the
  // stored pointer.
  void* r = BRUSHOBJ_pvGetRbrush(hatch.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(*static_cast<ULONG*>(r), 0xB7054u);
  EXPECT_EQ(hatch.get()->pvRbrush, r);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(hatch.get()), r);
  EXPECT_EQ(g_seen.realizations, 1);
  EXPECT_EQ(g_seen.hatch, HS_CROSS);
  EXPECT_EQ(g_seen.pattern.cx, 8);
  EXPECT_EQ(g_seen.xlate0, 10u);  // background, then the hatch colour, as device pixels
  EXPECT_EQ(g_seen.xlate1, 200u);
  // A refusal gives null, once: the driver is not asked again.
  g_seen.answer = FALSE;
  Bitmap pat(8, 8, BMF_8BPP);
  Brush pattern = Brush::Pattern(target->so(), pat.so());
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(pattern.get()), nullptr);
  EXPECT_EQ(BRUSHOBJ_pvGetRbrush(pattern.get()), nullptr);
  // One call for the hatch brush and one for the pattern brush; the second request after the
  // refusal added none.
  EXPECT_EQ(g_seen.realizations, 2);
  // For a brush that is no hatch, iHatch carries HS_DDI_MAX.
  EXPECT_EQ(g_seen.hatch, HS_DDI_MAX);
}

TEST_F(Objects, RealizationMemoryIsBounded) {
  Bitmap b(2, 2, BMF_8BPP);
  Brush hatch = Brush::Hatch(b.so(), HS_CROSS, 0, 0);
  EXPECT_EQ(BRUSHOBJ_pvAllocRbrush(hatch.get(), 0), nullptr);
  EXPECT_TRUE(Refused("0 bytes"));
  EXPECT_EQ(BRUSHOBJ_pvAllocRbrush(hatch.get(), 65537), nullptr);
  // 65536 bytes is the largest size granted; 0 and 65537 are both refused.
  EXPECT_NE(BRUSHOBJ_pvAllocRbrush(hatch.get(), 65536), nullptr);
  // A record made by the caller has no engine state behind its address, so the allocation is
  // refused.
  BRUSHOBJ stranger{};
  EXPECT_EQ(BRUSHOBJ_pvAllocRbrush(&stranger, 16), nullptr);
  EXPECT_TRUE(Refused("not a brush of the engine"));
}

TEST_F(Objects, AnIndexedDeviceDithersColoursItsPaletteLacks) {
  auto target = DeviceTarget(GCAPS_COLOR_DITHER);
  Brush exact = Brush::Solid(target->so(), Rgb(7, 7, 7));
  // Grey 7 is in the palette, so the brush stays solid and the driver is not asked, even though
  // the device can dither.
  EXPECT_EQ(exact.get()->iSolidColor, 7u);
  EXPECT_EQ(g_seen.dithers, 0);
  Brush mixed = Brush::Solid(target->so(), Rgb(200, 0, 0));
  // All ones in iSolidColor marks a brush that is not one solid pixel value.
  EXPECT_EQ(mixed.get()->iSolidColor, 0xFFFFFFFFu);
  EXPECT_EQ(g_seen.dithers, 1);
  RECTL r = R(0, 0, 16, 8);
  // 0xF0F0 copies the pattern alone, so source, mask and translation can be null. The target is 16
  // wide, so the 8 x 8 dither must repeat once across.
  ASSERT_TRUE(EngBitBlt(target->so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, mixed.get(), nullptr, 0xF0F0));
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 16; ++x) ASSERT_EQ(target->get(x, y), (x % 8 + y) % 2 ? 3u : 7u) << x << "," << y;
  // A device that dithers at realization gets the colour in iHatch.
  auto realizing = DeviceTarget(GCAPS_DITHERONREALIZE);
  Brush later = Brush::Solid(realizing->so(), Rgb(1, 2, 3));
  ASSERT_NE(BRUSHOBJ_pvGetRbrush(later.get()), nullptr);
  // The driver gets the flag and the RGB colour in one value, and dithers while it realizes.
  EXPECT_EQ(g_seen.hatch, RB_DITHERCOLOR | Rgb(1, 2, 3));
  EXPECT_EQ(g_seen.pattern.cx, 0);  // no pattern surface
}

TEST_F(Objects, PatternBrushesAreTranslatedToTheTarget) {
  Bitmap pat(2, 2, BMF_32BPP), target(4, 4, BMF_16BPP);
  pat.set(0, 0, 0xFF0000);
  pat.set(1, 0, 0x00FF00);
  pat.set(0, 1, 0x0000FF);
  pat.set(1, 1, 0xFFFFFF);
  Brush b = Brush::Pattern(target.so(), pat.so());
  RECTL r = R(0, 0, 4, 4);
  ASSERT_TRUE(EngBitBlt(target.so(), nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, b.get(), nullptr, 0xF0F0));
  // The 2 x 2 pattern tiles from the top left, each colour converted to 5-6-5: red and green on
  // even rows, blue and white on odd ones.
  EXPECT_EQ(target.pixels(), (std::vector<ULONG>{0xF800, 0x07E0, 0xF800, 0x07E0, 0x001F, 0xFFFF, 0x001F, 0xFFFF,
                                                 0xF800, 0x07E0, 0xF800, 0x07E0, 0x001F, 0xFFFF, 0x001F, 0xFFFF}));
  // A width of 300 is over the limit of 256, though the height is fine.
  Bitmap big(300, 2, BMF_8BPP);
  EXPECT_EQ(Brush::Pattern(target.so(), big.so()).get(), nullptr);
  EXPECT_TRUE(Refused("256 x 256"));
}

}  // namespace

// Text: glyph bits as GLYPHBITS carries them, strings and their enumeration, EngTextOut with 1-bpp glyphs
// (opaque and transparent, under a complex clip) and 16-level glyphs by the colour ramp, and the font files.
#include <gtest/gtest.h>

#include <span>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/gray_text.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::GlyphImage;
using sim::gdi::Region;
using sim::gdi::Rgb;
using sim::gdi::String;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

class Text : public EngineTest {
 protected:
  // The glyphs of a string as the enumeration gives them.
  std::vector<GLYPHPOS> Glyphs(STROBJ* so) {
    std::vector<GLYPHPOS> out;
    STROBJ_vEnumStart(so);
    ULONG n;
    GLYPHPOS* gp;
    BOOL more;
    do {
      more = STROBJ_bEnum(so, &n, &gp);
      out.insert(out.end(), gp, gp + n);
    } while (more);
    return out;
  }
  static bool Bit(const GLYPHBITS* gb, LONG x, LONG y) {
    return (gb->aj[y * ((gb->sizlBitmap.cx + 7) / 8) + x / 8] >> (7 - x % 8)) & 1;
  }
};

TEST_F(Text, GlyphBitsAreRowsOfBytesLeftmostPixelHigh) {
  GlyphImage g;
  g.origin = POINTL{1, -3};
  g.size = SIZEL{10, 2};
  g.bits = {15, 0, 0, 0, 0, 0, 0, 0, 7, 15,  //
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  g.advance = 11;
  auto mono = Font::FromImages({{u'x', g}}, 3, 1, false, false);
  auto gray = Font::FromImages({{u'x', g}}, 3, 1, true, false);
  String sm(*mono, u"x", POINTL{0, 0}), sg(*gray, u"x", POINTL{0, 0});
  const GLYPHBITS* m = sm.get()->pgp[0].pgdf->pgb;
  EXPECT_EQ(m->ptlOrigin, (POINTL{1, -3}));
  EXPECT_EQ(m->sizlBitmap.cx, 10);
  EXPECT_EQ(std::vector<BYTE>(m->aj, m->aj + 4), (std::vector<BYTE>{0x80, 0xC0, 0x7F, 0xC0}));  // 2 bytes a row
  const GLYPHBITS* q = sg.get()->pgp[0].pgdf->pgb;
  EXPECT_EQ(std::vector<BYTE>(q->aj, q->aj + 10),
            (std::vector<BYTE>{0xF0, 0x00, 0x00, 0x00, 0x7F, 0x01, 0x23, 0x45, 0x67, 0x89}));  // 5 bytes a row
  EXPECT_EQ(gray->object()->flFontType & FO_GRAY16, FO_GRAY16);
  EXPECT_EQ(mono->object()->flFontType & FO_GRAY16, 0u);
  EXPECT_EQ(mono->object()->cxMax, 10u);
  EXPECT_NE(mono->object()->iUniq, 0u);
  EXPECT_NE(mono->object()->iUniq, gray->object()->iUniq);
}

TEST_F(Text, TheBuiltInFontIsFixedPitchAndLegible) {
  auto font = Font::BuiltIn();
  String s(*font, u"HI!", POINTL{10, 20});
  STROBJ* so = s.get();
  EXPECT_EQ(so->cGlyphs, 3u);
  EXPECT_EQ(so->ulCharInc, 6u);
  EXPECT_EQ(so->rclBkGround, R(10, 13, 28, 22));
  const GLYPHBITS* h = so->pgp[0].pgdf->pgb;
  EXPECT_EQ(h->ptlOrigin, (POINTL{0, -7}));
  const char* rows[] = {"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#", ".....", "....."};
  for (LONG y = 0; y < 9; ++y)
    for (LONG x = 0; x < 5; ++x) EXPECT_EQ(Bit(h, x, y), rows[y][x] == '#') << x << "," << y;
  EXPECT_EQ(so->pgp[0].hg, HGLYPH{'H'});
  String other(*font, u"\u00e9", POINTL{0, 0});  // outside the font: drawn as '?'
  EXPECT_EQ(other.get()->pgp[0].hg, HGLYPH{'?'});
}

TEST_F(Text, StringsEnumerateInBatchesAndRestart) {
  auto font = Font::BuiltIn();
  String s(*font, u"0123456789", POINTL{0, 10}, 4);
  STROBJ* so = s.get();
  EXPECT_EQ(so->pgp, nullptr);  // more than one batch: the glyphs come only through the enumeration
  ULONG n;
  GLYPHPOS* gp;
  std::vector<ULONG> counts;
  STROBJ_vEnumStart(so);
  while (true) {
    BOOL more = STROBJ_bEnum(so, &n, &gp);
    counts.push_back(n);
    ASSERT_NE(gp, nullptr);
    EXPECT_EQ(gp[0].ptl.x, static_cast<LONG>(6 * (counts.size() - 1) * 4));
    if (!more) break;
  }
  EXPECT_EQ(counts, (std::vector<ULONG>{4, 4, 2}));
  EXPECT_FALSE(STROBJ_bEnum(so, &n, &gp));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(gp, nullptr);
  EXPECT_TRUE(Refused("past the string's end"));
  EXPECT_EQ(Glyphs(so).size(), 10u);  // again from the start
  String one(*font, u"ab", POINTL{0, 0}, 4);
  EXPECT_NE(one.get()->pgp, nullptr);
}

// 1-bpp glyphs: the opaque rectangle in the background brush, then every set bit in the foreground's mix,
// all inside the clip.
TEST_F(Text, OpaqueAndTransparentTextUnderAComplexClip) {
  auto font = Font::BuiltIn();
  String s(*font, u"Tess!", POINTL{3, 12});
  Region region = Region::FromRects(std::vector<RECTL>{R(0, 0, 14, 9), R(16, 6, 40, 20)});
  Clip clip = Clip::FromRegion(region);
  auto in_clip = [&](LONG x, LONG y) { return (x < 14 && y < 9) || (x >= 16 && x < 40 && y >= 6 && y < 20); };
  for (bool opaque : {true, false}) {
    Bitmap b(40, 20, BMF_8BPP);
    b.fill(0x33);
    Brush fore = Brush::Device(b.so(), 0xF1), back = Brush::Device(b.so(), 0x0E);
    RECTL box = s.get()->rclBkGround;
    ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), clip.get(), nullptr, opaque ? &box : nullptr, fore.get(),
                           back.get(), nullptr, R2_COPYPEN | R2_NOP << 8))
        << engine.last_refusal();
    // The expected picture, from the glyph bits the enumeration hands out.
    std::vector<ULONG> want(40 * 20, 0x33);
    for (LONG y = box.top; y < box.bottom; ++y)
      for (LONG x = box.left; x < box.right; ++x)
        if (opaque && in_clip(x, y)) want[y * 40 + x] = 0x0E;
    std::vector<GLYPHPOS> glyphs = Glyphs(s.get());
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      const GLYPHBITS* gb = glyphs[i].pgdf->pgb;
      const LONG gx = 3 + static_cast<LONG>(i) * 6 + gb->ptlOrigin.x, gy = 12 + gb->ptlOrigin.y;
      for (LONG y = 0; y < gb->sizlBitmap.cy; ++y)
        for (LONG x = 0; x < gb->sizlBitmap.cx; ++x)
          if (Bit(gb, x, y) && in_clip(gx + x, gy + y)) want[(gy + y) * 40 + gx + x] = 0xF1;
    }
    EXPECT_EQ(b.pixels(), want) << (opaque ? "opaque" : "transparent");
    b.save(opaque ? "text-opaque-clipped" : "text-transparent-clipped");
  }
}

TEST_F(Text, ExtraRectanglesTakeTheForegroundAfterTheGlyphs) {
  auto font = Font::BuiltIn();
  String s(*font, u"__", POINTL{0, 8});
  Bitmap b(12, 10, BMF_8BPP);
  Brush fore = Brush::Device(b.so(), 5);
  RECTL extra[2] = {R(0, 9, 12, 10), R(0, 0, 0, 0)};
  ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), nullptr, extra, nullptr, fore.get(), nullptr, nullptr,
                         R2_XORPEN | R2_NOP << 8));
  EXPECT_EQ(b.get(11, 9), 5u);
  EXPECT_EQ(b.get(0, 7), 5u);  // '_' is its bottom row
  RECTL many[70] = {};
  for (RECTL& r : many) r = R(0, 0, 1, 1);
  EXPECT_FALSE(EngTextOut(b.so(), s.get(), font->object(), nullptr, many, nullptr, fore.get(), nullptr, nullptr,
                          R2_COPYPEN));
  EXPECT_TRUE(Refused("more than 64 extra"));
}

// 16-level glyphs: opaque text writes the ramp from the background to the foreground at each coverage;
// transparent text moves each destination pixel towards the foreground by the coverage's weight.
constexpr std::int64_t kUp[16] = {0, 26846, 31949, 36148, 39781, 43019, 45961, 48672,
                                  51196, 53564, 55800, 57923, 59948, 61885, 63745, 65536};
constexpr std::int64_t kDown[16] = {0, 3650, 5587, 7612, 9735, 11971, 14339, 16863,
                                    19574, 22516, 25754, 29387, 33586, 38689, 45597, 65536};
ULONG RampChannel(ULONG b, ULONG f, int c) {
  return b < f ? b + static_cast<ULONG>(((f - b) * kUp[c]) >> 16)
               : b - static_cast<ULONG>((((b - f) * kDown[c]) + 0xFFFF) >> 16);
}

// A 16-level font of one glyph, 'x': a row of 16 pixels, pixel c at coverage c.
auto TextCoverageRampFont() {
  GlyphImage g;
  g.origin = POINTL{0, -1};
  g.size = SIZEL{16, 1};
  for (BYTE c = 0; c < 16; ++c) g.bits.push_back(c);
  g.advance = 16;
  return Font::FromImages({{u'x', g}}, 1, 0, true, false);
}

// One pixel of the ramp font's glyph drawn under a 16-level rule: `base` under it, `coverage` the pixel read.
struct GrayTextCase {
  const char* name;
  ULONG format, base, fore, back;
  bool opaque;
  int coverage;
  ULONG want;
};

// Draws "x" in the ramp font for each case under `rule` (opaque cases with `opaque_rect`) and checks the pixel.
void ExpectGrayTextCases(sim::gdi::GrayTextRule rule, std::span<const GrayTextCase> cases, RECTL opaque_rect) {
  auto font = TextCoverageRampFont();
  String s(*font, u"x", POINTL{0, 1});
  for (const GrayTextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b(16, 1, c.format);
    b.fill(c.base);
    Brush fore = Brush::Device(b.so(), c.fore), back = Brush::Device(b.so(), c.back);
    RECTL box = opaque_rect;
    {
      const sim::gdi::ScopedGrayTextRule scoped(rule);
      ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), nullptr, nullptr, c.opaque ? &box : nullptr, fore.get(),
                             back.get(), nullptr, R2_COPYPEN));
    }
    EXPECT_EQ(b.get(c.coverage, 0), c.want);
  }
}

TEST_F(Text, SixteenLevelGlyphsFollowTheRamp) {
  auto font = TextCoverageRampFont();
  String s(*font, u"x", POINTL{0, 1});
  const ULONG fg32 = 0x2080F0, bg32 = 0xE01030, base32 = 0x406080;
  for (bool opaque : {true, false}) {
    Bitmap b(16, 1, BMF_32BPP);
    b.fill(base32 | 0xFF000000);
    Brush fore = Brush::Device(b.so(), fg32), back = Brush::Device(b.so(), bg32);
    RECTL none = R(0, 0, 0, 0);  // the ramp is against the opaque colour even where no rectangle is painted
    ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), nullptr, nullptr, opaque ? &none : nullptr, fore.get(),
                           back.get(), nullptr, R2_COPYPEN));
    for (int c = 0; c < 16; ++c) {
      const ULONG from = opaque ? bg32 : base32;
      ULONG want = 0;
      for (int ch = 0; ch < 3; ++ch) want |= RampChannel((from >> (8 * ch)) & 0xFF, (fg32 >> (8 * ch)) & 0xFF, c) << (8 * ch);
      if (c == 0) want = base32 | 0xFF000000;  // coverage 0 leaves the pixel
      EXPECT_EQ(b.get(c, 0), want) << (opaque ? "opaque" : "transparent") << " coverage " << c;
    }
  }
  // 5-6-5: the fields in place, masked after the step.
  Bitmap b(16, 1, BMF_16BPP);
  b.fill(0xFFFF);
  Brush fore = Brush::Device(b.so(), 0x0000);
  ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), nullptr, nullptr, nullptr, fore.get(), nullptr, nullptr,
                         R2_COPYPEN));
  for (int c = 1; c < 16; ++c) {
    ULONG want = (RampChannel(0xF800, 0, c) & 0xF800) | (RampChannel(0x07E0, 0, c) & 0x07E0) | (RampChannel(0x1F, 0, c) & 0x1F);
    EXPECT_EQ(b.get(c, 0), want) << c;
  }
  EXPECT_EQ(b.get(15, 0), 0u);
}

// The alpha-table rule, values by hand: the table chosen by the colours, the chip's text blend per field
// (a 32-bit pixel's top byte blended with the alpha as its source), an opaque pair without a table by the ramp.
TEST_F(Text, SixteenLevelGlyphsByAlphaTables) {
  const ULONG rampRedBlue = (RampChannel(0, 0xFF, 8) << 16) | RampChannel(0xFF, 0, 8);
  const GrayTextCase kAlphaCases[] = {
      // light[8] = 200: (255 x 200 + 127) / 255 = 200; top byte (200 x 200 + 127) / 255 = 157.
      {"white over black", BMF_32BPP, 0x000000, 0xFFFFFF, 0, false, 8, 0x9DC8C8C8},
      // dark[8] = 77: (255 x 178 + 127) / 255 = 178; top byte (77 x 77 + 127) / 255 = 23.
      {"black over white", BMF_32BPP, 0xFFFFFF, 0x000000, 0, false, 8, 0x17B2B2B2},
      {"a colour at coverage 15", BMF_32BPP, 0x000000, 0x2080F0, 0, false, 15, 0xFF2080F0},
      // light[1] = 105 over the opaque black; top byte (105 x 105 + 127) / 255 = 43.
      {"opaque white on black", BMF_32BPP, 0x123456, 0xFFFFFF, 0x000000, true, 1, 0x2B696969},
      {"opaque colours without a table: the ramp", BMF_32BPP, 0x123456, 0xFF0000, 0x0000FF, true, 8, rampRedBlue},
      {"coverage 0 leaves the pixel", BMF_32BPP, 0xAB123456, 0x2080F0, 0, false, 0, 0xAB123456},
      // 5-6-5 black over white, dark[8] = 77: red (0xF800 x 178 + 261120) / 255 = 45341, its field 22;
      // green (0x7E0 x 178 + 4080) / 255 = 1423, field 44; blue (248 x 178 + 1020) / 255 = 177, field 22.
      {"5-6-5 black over white", BMF_16BPP, 0xFFFF, 0x0000, 0, false, 8, 0xB596},
      {"5-6-5 coverage 15", BMF_16BPP, 0xFFFF, 0x1234, 0, false, 15, 0x1234},
  };
  ExpectGrayTextCases(sim::gdi::GrayTextRule::AlphaTables, kAlphaCases, R(0, 0, 16, 1));
  // The rule belongs to its scope: the ramp again after it.
  EXPECT_EQ(sim::gdi::CurrentGrayTextRule(), sim::gdi::GrayTextRule::Ramp);
}

// Overlapping 16-level glyphs OR their coverage: 8 over 7 is 15, the foreground, not two steps.
TEST_F(Text, OverlappingSixteenLevelGlyphsOrTheirCoverage) {
  GlyphImage a, b;
  a.origin = b.origin = POINTL{0, -1};
  a.size = b.size = SIZEL{2, 1};
  a.bits = {8, 8};  // coverage, one value a pixel
  b.bits = {7, 0};
  a.advance = b.advance = 1;  // the second glyph starts one pixel on: pixel 1 is 8 | 7
  auto font = Font::FromImages({{u'a', a}, {u'b', b}}, 1, 0, true, false);
  String s(*font, u"ab", POINTL{0, 1});
  Bitmap bmp(3, 1, BMF_32BPP);
  bmp.fill(0x000000);
  Brush fore = Brush::Device(bmp.so(), 0xFFFFFF);
  ASSERT_TRUE(EngTextOut(bmp.so(), s.get(), font->object(), nullptr, nullptr, nullptr, fore.get(), nullptr, nullptr,
                         R2_COPYPEN));
  const ULONG eight = RampChannel(0, 0xFF, 8) * 0x010101;
  EXPECT_EQ(bmp.pixels(), (std::vector<ULONG>{eight, 0xFFFFFF, 0x000000}));
}

// Font files render through FreeType; nothing here depends on the library's version beyond "a glyph has ink
// inside its string's box".
TEST_F(Text, DejaVuFacesRenderIntoTheirBoxes) {
  std::string why;
  for (bool gray : {false, true}) {
    auto font = Font::Open("DejaVuSans.ttf", 16, gray, &why);
    ASSERT_NE(font, nullptr) << why;
    EXPECT_GT(font->object()->cxMax, 0u);
    String s(*font, u"Tessivo AA", POINTL{4, 20});
    const GLYPHPOS* gp = s.get()->pgp;
    EXPECT_EQ(gp[8].hg, gp[9].hg);
    EXPECT_NE(gp[0].hg, gp[1].hg);
    EXPECT_EQ(s.get()->ulCharInc, 0u);
    Bitmap b(110, 28, BMF_32BPP);
    b.fill(0xFFFFFF);
    Brush fore = Brush::Solid(b.so(), Rgb(0, 0, 96));
    ASSERT_TRUE(EngTextOut(b.so(), s.get(), font->object(), nullptr, nullptr, nullptr, fore.get(), nullptr, nullptr,
                           R2_COPYPEN | R2_NOP << 8));
    // Ink only where some glyph's bits lie.
    auto on_glyph = [&](LONG x, LONG y) {
      for (ULONG i = 0; i < s.get()->cGlyphs; ++i) {
        const GLYPHBITS* gb = gp[i].pgdf->pgb;
        const LONG gx = gp[i].ptl.x + gb->ptlOrigin.x, gy = gp[i].ptl.y + gb->ptlOrigin.y;
        if (x >= gx && x < gx + gb->sizlBitmap.cx && y >= gy && y < gy + gb->sizlBitmap.cy) return true;
      }
      return false;
    };
    int ink = 0;
    for (LONG y = 0; y < 28; ++y)
      for (LONG x = 0; x < 110; ++x)
        if (b.get(x, y) != 0xFFFFFF) {
          ++ink;
          EXPECT_TRUE(on_glyph(x, y)) << x << "," << y;
        }
    EXPECT_GT(ink, 100);
    b.save(gray ? "text-dejavu-gray" : "text-dejavu-mono");
  }
  EXPECT_EQ(Font::Open("NoSuchFace.ttf", 12, false, &why), nullptr);
  EXPECT_NE(why.find("not a font face"), std::string::npos);
}

}  // namespace

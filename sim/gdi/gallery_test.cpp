// One picture of everything the renderer draws, at 32 and 16 bits per pixel, for a person to look at
// (gdi_pictures/gallery-*.png); the test itself checks that every call draws.
#include <gtest/gtest.h>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Font;
using sim::gdi::Path;
using sim::gdi::Region;
using sim::gdi::Rgb;
using sim::gdi::String;
using sim::gdi::Xlate;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// The parameter is the bitmap format, so the same picture is drawn once per format.
class Gallery : public EngineTest, public ::testing::WithParamInterface<ULONG> {};

TEST_P(Gallery, EveryPrimitiveInOnePicture) {
  Bitmap b(320, 200, GetParam());
  SURFOBJ* so = b.so();
  // The low byte of a MIX is the foreground mix and the next byte the background mix; with R2_NOP
  // there, over leaves background pixels as they are.
  const MIX copy = R2_COPYPEN | R2_COPYPEN << 8, over = R2_COPYPEN | R2_NOP << 8;
  // A sky: a vertical gradient.
  TRIVERTEX sky[2] = {{0, 0, 0x1000, 0x3000, 0x7000, 0}, {320, 200, 0xA000, 0xD000, 0xFF00, 0}};
  // The two vertices are opposite corners. In vertical mode the colour runs from the first one's
  // at y = 0 to the second one's at y = 200.
  GRADIENT_RECT gr{0, 1};
  RECTL all = R(0, 0, 320, 200);
  ASSERT_TRUE(EngGradientFill(so, nullptr, nullptr, sky, 2, &gr, 1, &all, nullptr, GRADIENT_FILL_RECT_V));
  // A shaded triangle.
  TRIVERTEX tri[3] = {{230, 10, 0xFF00, 0, 0, 0}, {310, 10, 0, 0xFF00, 0, 0}, {270, 80, 0, 0, 0xFF00, 0}};
  GRADIENT_TRIANGLE gt{0, 1, 2};
  ASSERT_TRUE(EngGradientFill(so, nullptr, nullptr, tri, 3, &gt, 1, &all, nullptr, GRADIENT_FILL_TRIANGLE));
  // A star in both fill modes.
  Brush gold = Brush::Solid(so, Rgb(240, 190, 40)), dark = Brush::Solid(so, Rgb(30, 30, 60));
  // The points join every second tip, so the edges cross and wind twice around the centre: winding
  // mode fills it, while alternate mode leaves it open in the copy 90 pixels to the right.
  Path star = Path::Polygon({{50, 8}, {72, 72}, {14, 32}, {86, 32}, {28, 72}});
  ASSERT_TRUE(EngFillPath(so, star.get(), nullptr, gold.get(), nullptr, copy, FP_WINDINGMODE));
  Path star2 = Path::Polygon({{140, 8}, {162, 72}, {104, 32}, {176, 32}, {118, 72}});
  ASSERT_TRUE(EngFillPath(so, star2.get(), nullptr, gold.get(), nullptr, copy, FP_ALTERNATEMODE));
  // An ellipse, filled, and its outline.
  Path ellipse = Path::Ellipse(RECTFX{190 * 16, 90 * 16, 310 * 16, 150 * 16});
  Brush hatch = Brush::Hatch(so, HS_DIAGCROSS, Rgb(200, 40, 40), Rgb(255, 255, 255));
  ASSERT_TRUE(EngFillPath(so, ellipse.get(), nullptr, hatch.get(), nullptr, R2_COPYPEN | R2_NOP << 8, FP_ALTERNATEMODE));
  // Zeroed attributes leave LA_GEOMETRIC clear and the style empty, which means a solid cosmetic
  // line.
  LINEATTRS thin{};
  ASSERT_TRUE(EngStrokePath(so, ellipse.get(), nullptr, nullptr, dark.get(), nullptr, &thin, over));
  // A fan of cosmetic lines.
  for (int i = 0; i <= 12; ++i) {
    // The far ends run from (70, 38) at i = 0 to (166, 110) at i = 12, with (10, 180) as the
    // common start.
    const LONG x = 10 + i * 8, y = 180 - (12 - i) * 6;
    ASSERT_TRUE(EngLineTo(so, nullptr, dark.get(), 10, 180, x + 60, y - 70, nullptr, over));
  }
  // Wide lines: round joins and caps, a dashed one, a mitered zig-zag.
  LINEATTRS wide{};
  // With this flag the width is read from elWidth.e, and the join, cap and miter settings count.
  wide.fl = LA_GEOMETRIC;
  wide.elWidth.e = 7;
  wide.iJoin = JOIN_ROUND;
  wide.iEndCap = ENDCAP_ROUND;
  Brush teal = Brush::Solid(so, Rgb(20, 150, 140));
  Path zig = Path::Polygon({{100, 120}, {120, 95}, {140, 120}, {160, 95}, {180, 120}}, false);
  ASSERT_TRUE(EngStrokePath(so, zig.get(), nullptr, nullptr, teal.get(), nullptr, &wide, copy));
  wide.iJoin = JOIN_MITER;
  wide.iEndCap = ENDCAP_BUTT;
  // This zig-zag turns by right angles, where a miter is about 1.41 line widths long, well under
  // the limit of 4, so its corners stay pointed.
  wide.eMiterLimit = 4;
  Path zig2 = Path::Polygon({{100, 150}, {120, 130}, {140, 150}, {160, 130}, {180, 150}}, false);
  ASSERT_TRUE(EngStrokePath(so, zig2.get(), nullptr, nullptr, teal.get(), nullptr, &wide, copy));
  FLOAT_LONG dashes[2];
  dashes[0].e = 10;
  dashes[1].e = 5;
  // The attributes only point at the array, so it must stay alive through the stroke: 10 on, 5
  // off, in two entries.
  wide.pstyle = dashes;
  wide.cstyle = 2;
  wide.elWidth.e = 3;
  Path dashed = Path::Polygon({{100, 170}, {180, 190}}, false);
  ASSERT_TRUE(EngStrokePath(so, dashed.get(), nullptr, nullptr, dark.get(), nullptr, &wide, copy));
  // Translucent panes over everything.
  Bitmap pane(1, 1, BMF_32BPP);
  // Premultiplied means the colour is already scaled by alpha 0x80, so it is simply added to what
  // the pane lets through: over a red of 255 the result is 64 + 127 = 191.
  pane.set(0, 0, 0x80402000);  // premultiplied half-opaque orange
  BLENDOBJ per{{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}};
  // A single source pixel is stretched over the whole pane.
  RECTL to = R(20, 84, 90, 110), one = R(0, 0, 1, 1);
  ASSERT_TRUE(EngAlphaBlend(so, pane.so(), nullptr, nullptr, &to, &one, &per));
  Bitmap white(1, 1, BMF_32BPP);
  white.set(0, 0, 0xFFFFFF);
  // A constant alpha of 85 out of 255 is one third. AC_SRC_ALPHA is absent, so the pixel's zero
  // alpha byte does not matter.
  BLENDOBJ third{{AC_SRC_OVER, 0, 85, 0}};
  to = R(190, 160, 310, 195);
  ASSERT_TRUE(EngAlphaBlend(so, white.so(), nullptr, nullptr, &to, &one, &third));
  // A checkerboard stretched smoothly, and mirrored.
  Bitmap checks(4, 4, BMF_32BPP);
  for (LONG y = 0; y < 4; ++y)
    for (LONG x = 0; x < 4; ++x) checks.set(x, y, (x + y) % 2 ? 0xFFFFFF : 0x202020);
  // The source is 32-bit while the target may be 16-bit, so the colours need a translation between
  // the two formats.
  Xlate same = Xlate::Between(sim::gdi::SpaceOf(checks.so()), sim::gdi::SpaceOf(so));
  RECTL src = R(0, 0, 4, 4), big = R(195, 155, 235, 195);
  ASSERT_TRUE(EngStretchBlt(so, checks.so(), nullptr, nullptr, same.get(), nullptr, nullptr, &big, &src, nullptr, HALFTONE));
  // Text: a face through FreeType, and the engine's own font in a clip.
  auto face = Font::Open("DejaVuSans.ttf", 18, true);
  // Opening fails where the font file is not installed; the assertion stops the test before face
  // is dereferenced.
  ASSERT_NE(face, nullptr);
  // The point is the left end of the baseline, not the top of the text.
  String title(*face, u"Tessivo renderer", POINTL{10, 196});
  Brush ink = Brush::Solid(so, Rgb(255, 255, 255));
  ASSERT_TRUE(EngTextOut(so, title.get(), face->object(), nullptr, nullptr, nullptr, ink.get(), nullptr, nullptr, copy));
  auto builtin = Font::BuiltIn();
  String small(*builtin, u"ROP4 GIQ 28.4 {ok}", POINTL{190, 170});
  // The text is 18 characters of 6 pixels, from x = 190 to 298, so the two-pixel gap between the
  // rectangles at x = 260 cuts through it.
  Clip clip = Clip::FromRegion(Region::FromRects(std::vector<RECTL>{R(190, 160, 260, 175), R(262, 160, 320, 175)}));
  RECTL box = small.get()->rclBkGround;
  // Passing the box as the opaque rectangle paints a background in ink behind the dark glyphs; the
  // title above passed null and draws glyph pixels only.
  ASSERT_TRUE(EngTextOut(so, small.get(), builtin->object(), clip.get(), nullptr, &box, dark.get(), ink.get(), nullptr, copy));
  b.save(GetParam() == BMF_32BPP ? "gallery-32bpp" : "gallery-16bpp");
  // The lower right corner four times larger, pixel for pixel.
  Bitmap zoom(520, 200, GetParam());
  // 130 x 50 pixels become 520 x 200, exactly four times. COLORONCOLOR repeats pixels without
  // blending them, and the equal formats need no translation.
  RECTL part = R(190, 150, 320, 200), z = R(0, 0, 520, 200);
  ASSERT_TRUE(EngStretchBlt(zoom.so(), so, nullptr, nullptr, nullptr, nullptr, nullptr, &z, &part, nullptr, COLORONCOLOR));
  zoom.save(GetParam() == BMF_32BPP ? "gallery-32bpp-detail" : "gallery-16bpp-detail");
}

INSTANTIATE_TEST_SUITE_P(Formats, Gallery, ::testing::Values(BMF_32BPP, BMF_16BPP));

}  // namespace

// Paths: the PATHOBJ enumeration the drivers walk, bounds, and EngFillPath's pixel rule in both fill modes.
#include <gtest/gtest.h>

#include <cmath>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/scan.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Brush;
using sim::gdi::Path;
using sim::gdi::Region;
using sim::gdi::testing::Bitmap;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// Both helpers reduce a path to plain values that EXPECT_EQ can compare: Enumerate gives the
// batches a driver would receive, Filled the pixels a fill changed.
class Paths : public EngineTest {
 protected:
  struct Batch {
    FLONG flags;
    std::vector<std::pair<FIX, FIX>> points;
    bool operator==(const Batch&) const = default;
  };
  // Starts with PATHOBJ_vEnumStart, so it can be called again on the same path, and leaves the
  // enumeration at its end.
  std::vector<Batch> Enumerate(PATHOBJ* po) {
    std::vector<Batch> out;
    PATHOBJ_vEnumStart(po);
    PATHDATA pd;
    BOOL more;
    // The last batch arrives together with a FALSE return, so each batch is stored before `more`
    // is tested.
    do {
      more = PATHOBJ_bEnum(po, &pd);
      Batch b{pd.flags, {}};
      for (ULONG i = 0; i < pd.count; ++i) b.points.emplace_back(pd.pptfx[i].x, pd.pptfx[i].y);
      out.push_back(b);
    } while (more);
    return out;
  }
  // Fills a path (pixels) with 1 on a zeroed 8-bpp bitmap and answers which pixels took it.
  std::vector<POINTL> Filled(Path& p, LONG w, LONG h, FLONG mode) {
    Bitmap b(w, h, BMF_8BPP);
    Brush one = Brush::Device(b.so(), 1);
    // An ASSERT cannot be used in a function that returns a value; a refused fill is recorded as a
    // failure and the scan below still runs.
    EXPECT_TRUE(EngFillPath(b.so(), p.get(), nullptr, one.get(), nullptr, R2_COPYPEN, mode)) << engine.last_refusal();
    std::vector<POINTL> out;
    // Rows are the outer loop, so lists compared with this result must be ordered by y first, then
    // x.
    for (LONG y = 0; y < h; ++y)
      for (LONG x = 0; x < w; ++x)
        if (b.get(x, y)) out.push_back(POINTL{x, y});
    return out;
  }
};

TEST_F(Paths, FiguresComeInBatchesWithTheirFlags) {
  Path p;
  // Coordinates are 28.4 fixed point, 16 units to a pixel, so 160 is pixel 10.
  p.move_to(0, 0).line_to(160, 0).line_to(160, 160);
  p.bezier_to(POINTFIX{100, 200}, POINTFIX{50, 200}, POINTFIX{0, 160}).close();
  p.move_to(-16, 32, true).line_to(320, 32);
  EXPECT_EQ(p.get()->cCurves, 5u);  // two lines, a curve and the closing line; one line
  EXPECT_EQ(p.get()->fl, PO_BEZIERS);
  // Lines and curves do not share a batch, so the first figure takes two: the begin flag sits on
  // its first batch, the end and close flags on its last. The closing line appears only as
  // PD_CLOSEFIGURE, not as a point, and the `true` given to move_to appears as PD_RESETSTYLE.
  std::vector<Batch> want{
      {PD_BEGINSUBPATH, {{0, 0}, {160, 0}, {160, 160}}},
      {PD_BEZIERS | PD_ENDSUBPATH | PD_CLOSEFIGURE, {{100, 200}, {50, 200}, {0, 160}}},
      {PD_BEGINSUBPATH | PD_RESETSTYLE | PD_ENDSUBPATH, {{-16, 32}, {320, 32}}},
  };
  EXPECT_EQ(Enumerate(p.get()), want);
  EXPECT_EQ(Enumerate(p.get()), want);  // restartable
  RECTFX b;
  PATHOBJ_vGetBounds(p.get(), &b);
  EXPECT_EQ(b.xLeft, -16);
  EXPECT_EQ(b.xRight, 320);
  EXPECT_EQ(b.yTop, 0);
  EXPECT_EQ(b.yBottom, 200);  // control points count
  // Past the end: nothing, and the engine says so.
  PATHDATA pd;
  // There is no PATHOBJ_vEnumStart here on purpose: the second Enumerate left the position at the
  // end, and this call asks for one batch more.
  EXPECT_FALSE(PATHOBJ_bEnum(p.get(), &pd));
  EXPECT_EQ(pd.count, 0u);
  EXPECT_EQ(pd.pptfx, nullptr);
  EXPECT_TRUE(Refused("past the path's end"));
}

TEST_F(Paths, LongFiguresSplitAtTheBatchLimit) {
  std::vector<POINTL> pts;
  for (LONG i = 0; i < 10; ++i) pts.push_back(POINTL{i, i % 2});
  Path p = Path::Polygon(pts, false);
  // Ten points at four a batch come as 4, 4 and 2. Only the outer batches carry flags; the middle
  // one has none.
  p.set_batch_limit(4);
  std::vector<Batch> got = Enumerate(p.get());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].flags, PD_BEGINSUBPATH);
  EXPECT_EQ(got[0].points.size(), 4u);
  EXPECT_EQ(got[1].flags, 0u);
  EXPECT_EQ(got[2].flags, PD_ENDSUBPATH);
  EXPECT_EQ(got[2].points.size(), 2u);
  // An open figure of ten points has nine lines; closing it would add a tenth.
  EXPECT_EQ(p.get()->cCurves, 9u);
  Path e = Path::Ellipse(RECTFX{0, 0, 320, 160});
  EXPECT_EQ(e.get()->fl, PO_BEZIERS | PO_ELLIPSE);
}

// A pixel is filled when its top-left corner (16x, 16y in 28.4) is inside: top and left edges in, bottom and
// right ones out.
TEST_F(Paths, APixelIsFilledWhenItsCornerIsInside) {
  // Right edge 4 and bottom edge 3 are out, which leaves columns 1 to 3 and rows 1 to 2.
  Path whole = Path::Polygon({{1, 1}, {4, 1}, {4, 3}, {1, 3}});
  EXPECT_EQ(Filled(whole, 6, 6, FP_ALTERNATEMODE), (std::vector<POINTL>{{1, 1}, {2, 1}, {3, 1}, {1, 2}, {2, 2}, {3, 2}}));
  Path frac;
  // The left and top edges at 1.5 miss corner 1, so filling starts at pixel 2. The bottom at 3.25
  // lies below corner 3 (48 < 52), so row 3 is in, while the right edge falls exactly on 4 and
  // keeps column 4 out.
  frac.move_to(24, 24).line_to(64, 24).line_to(64, 52).line_to(24, 52).close();  // (1.5, 1.5) to (4, 3.25)
  EXPECT_EQ(Filled(frac, 6, 6, FP_ALTERNATEMODE), (std::vector<POINTL>{{2, 2}, {3, 2}, {2, 3}, {3, 3}}));
  // The same rectangle traced the other way round fills the same pixels.
  Path back;
  // Reversing the direction flips the sign of the winding number, which must not matter because
  // only zero counts as outside.
  back.move_to(24, 24).line_to(24, 52).line_to(64, 52).line_to(64, 24).close();
  EXPECT_EQ(Filled(back, 6, 6, FP_WINDINGMODE), Filled(frac, 6, 6, FP_ALTERNATEMODE));
  // Fewer than three points fill nothing.
  Path line = Path::Polygon({{1, 1}, {5, 5}});
  // Filled also expects EngFillPath to return TRUE, so a degenerate path is a successful fill that
  // changes nothing.
  EXPECT_TRUE(Filled(line, 6, 6, FP_ALTERNATEMODE).empty());
}

TEST_F(Paths, APentagramsCentreIsFilledOnlyByTheWindingRule) {
  // Each edge joins vertices two apart, so the outline crosses itself. A ray going right from (50,
  // 55) meets two edges, near x = 66 and x = 77, both running downwards: the crossing count is
  // even, so alternate mode leaves the centre out, but the winding number is 2, so winding mode
  // fills it.
  Path star = Path::Polygon({{50, 5}, {79, 95}, {2, 40}, {98, 40}, {21, 95}});
  Bitmap alt(100, 100, BMF_8BPP), win(100, 100, BMF_8BPP);
  Brush a = Brush::Device(alt.so(), 0xFF), w = Brush::Device(win.so(), 0xFF);
  ASSERT_TRUE(EngFillPath(alt.so(), star.get(), nullptr, a.get(), nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  ASSERT_TRUE(EngFillPath(win.so(), star.get(), nullptr, w.get(), nullptr, R2_COPYPEN, FP_WINDINGMODE));
  EXPECT_EQ(alt.get(50, 55), 0u);
  EXPECT_EQ(win.get(50, 55), 0xFFu);
  // Points inside the five arms are enclosed once, so both rules agree on them.
  for (POINTL tip : {POINTL{50, 15}, POINTL{20, 42}, POINTL{80, 42}, POINTL{70, 85}, POINTL{30, 85}}) {
    EXPECT_EQ(alt.get(tip.x, tip.y), 0xFFu) << tip.x << "," << tip.y;
    EXPECT_EQ(win.get(tip.x, tip.y), 0xFFu) << tip.x << "," << tip.y;
  }
  alt.save("pentagram-alternate");
  win.save("pentagram-winding");
}

TEST_F(Paths, BeziersAreFilledAsTheirCurves) {
  Path circle = Path::Ellipse(RECTFX{12 * 16, 12 * 16, 52 * 16, 52 * 16});  // radius 20 at (32, 32)
  std::vector<POINTL> in = Filled(circle, 64, 64, FP_ALTERNATEMODE);
  EXPECT_NEAR(static_cast<double>(in.size()), 3.14159265 * 400, 20);
  // Flattened within a quarter pixel: every sample point (a pixel's corner) well inside is filled, every one
  // well outside is not.
  Bitmap b(64, 64, BMF_8BPP);
  // The list is turned back into a bitmap so that the loop below can look up any pixel directly.
  for (const POINTL& p : in) b.set(p.x, p.y, 1);
  for (LONG y = 0; y < 64; ++y)
    for (LONG x = 0; x < 64; ++x) {
      const double d = std::hypot(x - 32.0, y - 32.0);
      // The ring between 19.7 and 20.3 is left unchecked, because flattening may put a corner
      // there on either side of the edge.
      if (d < 19.7 || d > 20.3) {
        EXPECT_EQ(b.get(x, y), d < 20 ? 1u : 0u) << x << "," << y;
      }
    }
}

TEST_F(Paths, PointsBeyondTheRangeAreRefused) {
  Path far;
  // One pixel (16 units) past 2^27, the smallest whole-pixel step over the limit.
  far.move_to(0, 0).line_to((1 << 27) + 16, 0).line_to(0, 160).close();
  Bitmap b(8, 8, BMF_8BPP);
  Brush one = Brush::Device(b.so(), 1);
  EXPECT_FALSE(EngFillPath(b.so(), far.get(), nullptr, one.get(), nullptr, R2_COPYPEN, FP_ALTERNATEMODE));
  EXPECT_TRUE(Refused("beyond 2^27"));
  Path ok = Path::Polygon({{0, 0}, {4, 0}, {4, 4}});
  // The path itself is valid here, so the refusal can only come from the mode: 3 is neither
  // FP_ALTERNATEMODE (1) nor FP_WINDINGMODE (2).
  EXPECT_FALSE(EngFillPath(b.so(), ok.get(), nullptr, one.get(), nullptr, R2_COPYPEN, 3));
  EXPECT_TRUE(Refused("fill mode"));
}

TEST_F(Paths, APathsRegionIsWhatItsFillCovers) {
  Path star = Path::Polygon({{50, 5}, {79, 95}, {2, 40}, {98, 40}, {21, 95}});
  Region region;
  // The limiting rectangle equals the size of the bitmap used by Filled below, so both results are
  // cut off at the same edges.
  ASSERT_TRUE(sim::gdi::PathRegion("test", star.get(), FP_WINDINGMODE, R(0, 0, 100, 100), &region));
  std::vector<POINTL> filled = Filled(star, 100, 100, FP_WINDINGMODE);
  std::size_t area = 0;
  // Adding up areas counts each pixel once only because a region's rectangles do not overlap.
  for (const RECTL& r : region.rects()) area += static_cast<std::size_t>(r.right - r.left) * (r.bottom - r.top);
  EXPECT_EQ(area, filled.size());
}

}  // namespace

// Lines and paths across boards: the packets each board gets and the pixels its engine lights, against the
// engine's own cosmetic-line renderer on a desktop-sized bitmap.
#include <gtest/gtest.h>

#include <random>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "sp_line.h"
#include "span_rig.h"

namespace {

using span_test::Config;
using span_test::LitByPackets;
using span_test::Packets;
using span_test::SpanTest;
using span_test::W;
using Pixels = std::set<std::pair<LONG, LONG>>;

// Foreground mix in the low byte and background mix in the high byte. Both are the same here,
// because a pen whose halves differ is one of the calls the driver must refuse.
constexpr MIX kCopyPen = R2_COPYPEN | R2_COPYPEN << 8;
constexpr ULONG kColour = 0x00FF8040;

// Packs a point as the packets carry it, y in the high half and x in the low. The mask keeps a
// negative x out of the y half: Pt(-10, 100) is 0x0064FFF6, which PaintByPackets sign-extends back
// to -10.
ULONG Pt(LONG x, LONG y) { return static_cast<ULONG>(y) << 16 | (static_cast<ULONG>(x) & 0xFFFF); }

// Draws each call twice, once through the engine on reference_ and once through the spanning
// driver, then replays every board's packets and compares them with that board's cut of the
// reference. Boot comes first, and Clear goes between calls so that a comparison covers one call
// alone.
class SpanLines : public SpanTest {
 protected:
  // The desktop is the boards' total less the shared strips: two columns of 80 with an overlap of
  // 12 make 148, and two of 64 with -6, a gap, make 134. A failed ASSERT returns from Boot only,
  // not from the test that called it.
  void Boot(ULONG columns, ULONG rows, LONG cx, LONG cy, LONG ox = 0, LONG oy = 0) {
    Adapters(columns * rows);
    std::vector<UCHAR> members;
    for (ULONG i = 0; i < columns * rows; ++i) members.push_back(static_cast<UCHAR>(i));
    W().stored = Config(columns, rows, ox, oy, members);
    ASSERT_NE(Enable(cx * columns - (columns - 1) * ox, cy * rows - (rows - 1) * oy), nullptr);
    ASSERT_TRUE(EnableSurface());
    ASSERT_EQ(span_->cxBoard, cx);
    ASSERT_EQ(span_->cyBoard, cy);
    reference_ = std::make_unique<sim::gdi::testing::Bitmap>(span_->cxDesktop, span_->cyDesktop, BMF_32BPP);
    brush_ = std::make_unique<sim::gdi::Brush>(sim::gdi::Brush::Solid(reference_->so(), kColour));
    ASSERT_NE(brush_->get(), nullptr);
  }
  // Packets pile up in commits across calls and the reference keeps its pixels, so both are
  // emptied together; clearing one alone would make the next comparison fail.
  void Clear() {
    for (auto& a : W().adapters) a.commits.clear(), a.commit_brackets.clear();
    reference_->fill(0);
  }
  // The pixels the reference lit on board b, in that board's coordinates.
  Pixels Expected(ULONG b) const {
    // Any non-zero reference pixel counts as lit, which relies on Clear filling with 0 and on
    // kColour not being 0. A pixel in an overlap lies in two board rectangles, so it is expected
    // on both boards.
    Pixels out;
    const RECTL& r = span_->pBoards[b].rcl;
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min(r.bottom, span_->cyDesktop); ++y)
      for (LONG x = std::max<LONG>(r.left, 0); x < std::min(r.right, span_->cxDesktop); ++x)
        if (reference_->get(x, y)) out.insert({x - r.left, y - r.top});
    return out;
  }
  Pixels Lit(ULONG b) const { return LitByPackets(W().adapters[b], span_->cxBoard, span_->cyBoard); }
  // Every board shows exactly its part of the reference.
  ::testing::AssertionResult BoardsMatch() const {
    // Stops at the first board that differs and lists at most 12 missing and 12 extra pixels, so a
    // badly wrong line still gives a readable message.
    for (ULONG b = 0; b < span_->cBoards; ++b) {
      const Pixels want = Expected(b), got = Lit(b);
      if (want != got) {
        auto r = ::testing::AssertionFailure() << "board " << b << ": " << got.size() << " pixels lit, " << want.size()
                                              << " expected;";
        int shown = 0;
        for (auto& p : want)
          if (!got.count(p) && shown++ < 12) r << " missing (" << p.first << "," << p.second << ")";
        shown = 0;
        for (auto& p : got)
          if (!want.count(p) && shown++ < 12) r << " extra (" << p.first << "," << p.second << ")";
        return r;
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Every board drew under the call's drawing bracket alone.
  ::testing::AssertionResult Bracketed(ULONG bit) const {
    // Each commit carries a copy of the brackets open at that moment, and it must be exactly the
    // one bit: no bracket, another bracket or a nested one fails. A board without commits passes.
    for (ULONG b = 0; b < span_->cBoards; ++b)
      for (const std::vector<ULONG>& open : W().adapters[b].commit_brackets)
        if (open != std::vector<ULONG>{bit})
          return ::testing::AssertionFailure() << "board " << b << " drew outside the call's drawing bracket";
    return ::testing::AssertionSuccess();
  }

  // Declared before brush_, which is made for this bitmap's surface, so that destruction in
  // reverse order drops the brush first.
  std::unique_ptr<sim::gdi::testing::Bitmap> reference_;
  std::unique_ptr<sim::gdi::Brush> brush_;
};

// The end point is not drawn, so 1270 to 1290 is 20 pixels: 1270 to 1279 on board 0, and 1280 to
// 1289 on board 1, where they are 0 to 9.
TEST_F(SpanLines, ALineAcrossTheEdgeGoesToBothBoardsInTheirCoordinates) {
  Boot(2, 1, 1280, 1024);
  RECTL bounds{1270, 100, 1291, 101};
  ASSERT_TRUE(bSpanLineTo(desktop_so_, nullptr, brush_->get(), 1270, 100, 1290, 100, &bounds, kCopyPen));
  const ULONG control = 0x00F006DA, colour = brush_->get()->iSolidColor;
  for (ULONG b = 0; b < 2; ++b) {
    // Board 1 begins at desktop x 1280, so the start becomes 1270 - 1280 = -10. The line is sent
    // whole with a start off the board; cutting it at the edge instead could change which pixels a
    // sloping line lights.
    const LONG x = b ? -10 : 1270;
    const std::vector<std::vector<ULONG>> want = {
        {PKT_LINE, control, 0x12000000, Pt(0, 0), Pt(1280, 1024), colour, Pt(x, 100), Pt(x + 20, 100)}};
    EXPECT_EQ(Packets(W().adapters[b]), want) << "board " << b;
  }
  EXPECT_EQ(Lit(0), (Pixels{{1270, 100}, {1271, 100}, {1272, 100}, {1273, 100}, {1274, 100}, {1275, 100},
                            {1276, 100}, {1277, 100}, {1278, 100}, {1279, 100}}));
  EXPECT_EQ(Lit(1).size(), 10u);
  EXPECT_TRUE(Lit(1).count({9, 100}));

  // A line of no length touches board 0 alone and must still send its packet there. The check is
  // on the packet, since LitByPackets steps zero times for equal ends and would show nothing.
  Clear();
  bounds = {10, 10, 11, 11};
  ASSERT_TRUE(bSpanLineTo(desktop_so_, nullptr, brush_->get(), 10, 10, 10, 10, &bounds, kCopyPen));
  const auto p = Packets(W().adapters[0]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0][6], p[0][7]) << "one packet with equal start and end";
  EXPECT_TRUE(W().adapters[1].commits.empty());
}

TEST_F(SpanLines, CallsTheBoardsWouldRefuseGoBackToTheEngineBeforeAnyBoardDraws) {
  Boot(2, 1, 320, 480);
  // A solid colour of 0xFFFFFFFF is how a BRUSHOBJ says that it is not a solid brush.
  BRUSHOBJ pattern{};
  pattern.iSolidColor = 0xFFFFFFFF;
  // The seventeen entries are all valid lengths, so only their number can be the reason for
  // refusal; in the other array only the second entry, 0, can be.
  FLOAT_LONG seventeen[17], zero[2];
  for (auto& e : seventeen) e.l = 1;
  zero[0].l = 2;
  zero[1].l = 0;
  sim::gdi::Path path;
  // Path points are 28.4 fixed point, 16 units to the pixel. The segment runs from x 300 to 340
  // over the board edge at 320, so both boards would have had something to draw.
  path.move_to(16 * 300, 16 * 10).line_to(16 * 340, 16 * 20);
  struct Case {
    const char* what;
    BRUSHOBJ* brush;
    MIX mix;
    ULONG cstyle;
    FLOAT_LONG* style;
    FLONG fl;
  } cases[] = {
      {"mix halves differ", brush_->get(), R2_COPYPEN | R2_NOP << 8, 0, nullptr, 0},
      {"pattern pen", &pattern, kCopyPen, 0, nullptr, 0},
      {"17 style entries", brush_->get(), kCopyPen, 17, seventeen, 0},
      {"an empty style entry", brush_->get(), kCopyPen, 2, zero, 0},
      {"wide line", brush_->get(), kCopyPen, 0, nullptr, LA_GEOMETRIC},
  };
  for (const Case& k : cases) {
    LINEATTRS la{};
    la.fl = k.fl;
    la.cstyle = k.cstyle;
    la.pstyle = k.style;
    EXPECT_FALSE(bSpanStrokePath(desktop_so_, path.get(), nullptr, nullptr, k.brush, nullptr, &la, k.mix)) << k.what;
    // bSpanLineTo takes no line attributes, so only the mix and the pattern pen cases can be put
    // to it.
    if (!k.cstyle && !k.fl) {
      RECTL bounds{300, 10, 341, 21};
      EXPECT_FALSE(bSpanLineTo(desktop_so_, nullptr, k.brush, 300, 10, 340, 20, &bounds, k.mix)) << k.what;
    }
    // FALSE hands the whole call back to the engine, so a board that had already drawn its part
    // would be drawn on twice.
    for (auto& a : W().adapters) EXPECT_TRUE(a.commits.empty()) << k.what;
  }
  // A solid copy-pen line with no clip, refused although nothing but its reach is unusual: it ends
  // at x 8199 on a desktop 640 wide.
  RECTL long_bounds{0, 0, 8200, 2};
  EXPECT_FALSE(bSpanLineTo(desktop_so_, nullptr, brush_->get(), 0, 0, 8199, 1, &long_bounds, kCopyPen));
}

// Random 28.4 polylines, solid and styled, under trivial, rectangle and complex clips, on grids with
// overlaps and gaps: every board lights exactly its part of what the engine draws on the whole desktop, and
// the style state comes back as the engine leaves it.
TEST_F(SpanLines, RandomPathsLightTheEnginesPixelsOnEveryBoard) {
  // Boot turns these into desktops of 192 x 960, 148 x 480 and 134 x 955. A positive ox or oy is
  // an overlap and a negative one a gap, so the last grid has a gap between columns and an overlap
  // between rows.
  struct Grid {
    ULONG columns, rows;
    LONG cx, cy, ox, oy;
  } grids[] = {{2, 2, 96, 480, 0, 0}, {2, 1, 80, 480, 12, 0}, {2, 2, 64, 480, -6, 5}};
  // The fixed seed replays the same sequence, so the path number in a failure message is enough to
  // find the path again. Adding or reordering a pick call changes all the paths after it.
  std::mt19937 rng(1234);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (const Grid& g : grids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g.columns, g.rows, g.cx, g.cy, g.ox, g.oy);
    const LONG W16 = span_->cxDesktop * 16, H16 = span_->cyDesktop * 16;
    for (int n = 0; n < 200; ++n) {
      Clear();
      sim::gdi::Path path;
      path.set_batch_limit(static_cast<ULONG>(pick(1, 3)));
      const int segments = pick(1, 4);
      // Points may fall up to 200 units, 12.5 pixels, outside the desktop on any side, so lines
      // also enter and leave it.
      auto point = [&] {
        // Whole pixels now and then, so that the fast path takes part.
        FIX x = pick(-200, W16 + 200), y = pick(-200, H16 + 200);
        // Clearing the low four bits rounds down for negative values too: -200 becomes -208, which
        // is pixel -13.
        if (pick(0, 3) == 0) x &= ~15, y &= ~15;
        return POINTFIX{x, y};
      };
      std::string what;
      POINTFIX p = point();
      const bool reset = pick(0, 3) == 0;
      path.move_to(p.x, p.y, reset);
      what += "move " + std::to_string(p.x) + "," + std::to_string(p.y) + (reset ? " reset" : "");
      for (int s = 0; s < segments; ++s) {
        p = point();
        path.line_to(p.x, p.y);
        what += " line " + std::to_string(p.x) + "," + std::to_string(p.y);
      }
      if (pick(0, 2) == 0) {
        path.close();
        what += " close";
      }

      LINEATTRS la{};
      FLOAT_LONG style[4];
      switch (pick(0, 3)) {
        case 0:
          break;
        case 1:
          la.fl = LA_ALTERNATE;
          la.elStyleState.l = pick(0, 1) << 16;
          break;
        // Cases 2 and 3 both land here, so half the paths have a style array. It has one to four
        // entries of 1 to 4, which keeps clear of the styles the driver refuses.
        default:
          la.cstyle = static_cast<ULONG>(pick(1, 4));
          for (ULONG k = 0; k < la.cstyle; ++k) style[k].l = pick(1, 4);
          la.pstyle = style;
          la.fl = pick(0, 1) ? LA_STARTGAP : 0;
          la.elStyleState.l = pick(0, 5) << 16 | pick(0, 2);
          break;
      }
      std::vector<RECTL> rects;
      switch (pick(0, 2)) {
        case 1:
          rects = {{pick(0, 40), pick(0, 30), span_->cxDesktop - pick(0, 40), span_->cyDesktop - pick(0, 30)}};
          break;
        case 2:
          // Two rectangles that share columns but no rows, which makes the clip complex: on the
          // 192 x 960 desktop they are 0,0 to 99,320 and 64,480 to 187,960.
          rects = {{0, 0, span_->cxDesktop / 2 + 3, span_->cyDesktop / 3},
                   {span_->cxDesktop / 3, span_->cyDesktop / 2, span_->cxDesktop - 5, span_->cyDesktop}};
          break;
        default:
          break;
      }
      std::unique_ptr<sim::gdi::Clip> clip;
      if (!rects.empty()) clip = std::make_unique<sim::gdi::Clip>(sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(rects)));
      CLIPOBJ* pco = clip ? clip->get() : nullptr;
      // The clip object belongs to the caller and is used again for the next call, so its bounds
      // must read the same after the stroke.
      const RECTL bounds_before = pco ? pco->rclBounds : RECTL{};

      // Stroking writes the style state back into the LINEATTRS, so each renderer gets its own
      // copy and both start from the same state.
      LINEATTRS ref = la;
      PATHOBJ_vEnumStart(path.get());
      ASSERT_TRUE(EngStrokePath(reference_->so(), path.get(), pco, nullptr, brush_->get(), nullptr, &ref, kCopyPen));
      // The engine's stroke has used up the path's enumeration; without this rewind the driver
      // would find no segments left.
      PATHOBJ_vEnumStart(path.get());
      // Kept for the failure message, because la holds the state after the call by the time the
      // message is built.
      const LINEATTRS la_in = la;
      ASSERT_TRUE(bSpanStrokePath(desktop_so_, path.get(), pco, nullptr, brush_->get(), nullptr, &la, kCopyPen));
      what += " style fl " + std::to_string(la.fl) + " c " + std::to_string(la.cstyle) + " state " +
              std::to_string(la_in.elStyleState.l) + " clip rects " + std::to_string(rects.size());
      ASSERT_TRUE(BoardsMatch()) << "path " << n << ": " << what;
      EXPECT_TRUE(Bracketed(BOARD_DRAW_PATH)) << "path " << n;
      if (la.pstyle || (la.fl & LA_ALTERNATE)) {
        EXPECT_EQ(la.elStyleState.l, ref.elStyleState.l) << "path " << n << ": " << what;
      }
      if (pco) {
        EXPECT_EQ(pco->rclBounds.left, bounds_before.left);
        EXPECT_EQ(pco->rclBounds.right, bounds_before.right);
      }
    }
    // Disable has to come before the clear: with no adapters left, Request would refuse every
    // select the driver makes while it shuts its boards down.
    Disable();
    W().adapters.clear();
  }
}

// DrvLineTo under every clip form: each board's line packet lights its part of the engine's line.
TEST_F(SpanLines, LinesToMatchTheEngineUnderEveryClip) {
  Boot(2, 2, 100, 480, 10, 6);
  // Lines and clips are placed relative to the second column's left edge and the second row's top,
  // so they fall in and around the overlaps of 10 columns and 6 rows. The horizontal line at my +
  // 1, for one, lies in both rows of boards.
  const LONG mx = span_->pBoards[1].rcl.left, my = span_->pBoards[2].rcl.top;
  struct Line {
    LONG x1, y1, x2, y2;
  } lines[] = {{mx - 30, my - 20, mx + 40, my + 25}, {mx + 3, my - 50, mx - 4, my + 60}, {5, my + 1, 185, my + 1},
               {mx + 12, 3, mx + 12, 900}, {150, 940, 20, 400}};
  const std::vector<std::vector<RECTL>> clips = {
      {}, {{mx - 15, my - 12, mx + 20, my + 30}}, {{0, 0, mx + 2, my - 3}, {mx - 10, my + 4, mx + 30, my + 200}}};
  for (const Line& l : lines) {
    for (const auto& rects : clips) {
      Clear();
      std::unique_ptr<sim::gdi::Clip> clip;
      if (!rects.empty()) clip = std::make_unique<sim::gdi::Clip>(sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(rects)));
      CLIPOBJ* pco = clip ? clip->get() : nullptr;
      // The ends come in either order, hence min and max, and the plus one makes right and bottom
      // exclusive. The last line runs right to left and upwards.
      RECTL bounds{std::min(l.x1, l.x2), std::min(l.y1, l.y2), std::max(l.x1, l.x2) + 1, std::max(l.y1, l.y2) + 1};
      RECTL b2 = bounds;
      ASSERT_TRUE(EngLineTo(reference_->so(), pco, brush_->get(), l.x1, l.y1, l.x2, l.y2, &b2, kCopyPen));
      ASSERT_TRUE(bSpanLineTo(desktop_so_, pco, brush_->get(), l.x1, l.y1, l.x2, l.y2, &bounds, kCopyPen));
      EXPECT_TRUE(BoardsMatch()) << l.x1 << "," << l.y1 << " -> " << l.x2 << "," << l.y2 << " with " << rects.size()
                                 << " clip rectangles";
      EXPECT_TRUE(Bracketed(BOARD_DRAW_LINE));
    }
  }
}

TEST_F(SpanLines, RunsGoOnePerPacketUnderASmallLimitAndAHundredAPacketUnderALargeOne) {
  Boot(1, 1, 800, 480);
  sim::gdi::Path path;
  // 750 pixels across and 250 down is three pixels to a row, from row 20 to row 270, both
  // included: 251 rows. The odd sixteenths keep the ends off whole pixels.
  path.move_to(16 * 2 + 5, 16 * 20 + 3).line_to(16 * 752 + 5, 16 * 270 + 3);
  for (ULONG limit : {100u, 1024u}) {
    SCOPED_TRACE(limit);
    Clear();
    W().adapters[0].packet_limit = limit;
    LINEATTRS la{};
    PATHOBJ_vEnumStart(path.get());
    ASSERT_TRUE(EngStrokePath(reference_->so(), path.get(), nullptr, nullptr, brush_->get(), nullptr, &la, kCopyPen));
    PATHOBJ_vEnumStart(path.get());
    ASSERT_TRUE(bSpanStrokePath(desktop_so_, path.get(), nullptr, nullptr, brush_->get(), nullptr, &la, kCopyPen));
    EXPECT_TRUE(BoardsMatch());
    const auto packets = Packets(W().adapters[0]);
    ASSERT_GE(packets.size(), 2u);
    EXPECT_EQ(packets[0][0], PKT_LINE_SETUP);
    std::vector<ULONG> runs_per_packet;
    for (std::size_t k = 1; k < packets.size(); ++k) {
      // The mask keeps the packet type and the opcode and leaves out the length field, which
      // differs between a full packet and the last one.
      ASSERT_EQ((packets[k][0] & 0xC000FF00), 0xC0001500u);
      // After the header each run takes two ULONGs, its start and its end: 100 runs make a packet
      // of 201 and the last 51 make one of 103.
      runs_per_packet.push_back(static_cast<ULONG>((packets[k].size() - 1) / 2));
    }
    // One run per row the line crosses.
    std::set<LONG> rows;
    for (const auto& p : Expected(0)) rows.insert(p.second);
    ASSERT_EQ(rows.size(), 251u);
    if (limit == 100) {
      EXPECT_EQ(runs_per_packet, std::vector<ULONG>(251, 1));
    } else {
      EXPECT_EQ(runs_per_packet, (std::vector<ULONG>{100, 100, 51}));
    }
  }
}

}  // namespace

// Blits on the desktop split over the boards: fills, uploads, scrolls and downloads, checked against the
// engine's blit (or memmove for copies) on a desktop-sized bitmap that every board mirrors.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"
#include "gdi/testing.h"
#include "span_rig.h"

namespace {

using span_test::Config;
using span_test::SpanTest;
using span_test::W;

// The size of one board and the overlap in each direction. A negative overlap is a gap between the
// boards.
struct Grid {
  ULONG columns, rows;
  LONG cx, cy, ox, oy;
};
// The desktops come to 240 x 960, 184 x 936 (2 * 100 - 16 by 2 * 480 - 24) and 188 x 480 (2 * 90 +
// 8). They cover edges that touch, edges that overlap and an edge with a gap.
const Grid kGrids[] = {{2, 2, 120, 480, 0, 0}, {2, 2, 100, 480, 16, 24}, {2, 1, 90, 480, -8, 0}};

// Keeps a reference bitmap of the desktop beside the boards. A test scatters pixels over both,
// draws on the reference with the engine or by hand, sends the same call to the driver and then
// compares the boards with the reference.
class SpanBlt : public SpanTest {
 protected:
  void Boot(const Grid& g) {
    Adapters(g.columns * g.rows);
    std::vector<UCHAR> members;
    for (ULONG i = 0; i < g.columns * g.rows; ++i) members.push_back(static_cast<UCHAR>(i));
    W().stored = Config(g.columns, g.rows, g.ox, g.oy, members);
    // The reverse of the driver's division, so that the boards come out at the grid's size. The
    // product with a negative overlap wraps as unsigned, and the subtraction wraps it back: 180 -
    // (-8) = 188.
    ASSERT_NE(Enable(g.cx * g.columns - (g.columns - 1) * g.ox, g.cy * g.rows - (g.rows - 1) * g.oy), nullptr);
    ASSERT_TRUE(EnableSurface());
    // Made after the enable, because the desktop's size is known only from the driver's record.
    desk_ = std::make_unique<sim::gdi::testing::Bitmap>(span_->cxDesktop, span_->cyDesktop, BMF_32BPP);
  }
  void Shutdown() {
    Disable();
    // The list is emptied because a test boots several grids in turn, and the next one has its own
    // number of adapters.
    W().adapters.clear();
  }
  static ULONG& At(SURFOBJ* so, LONG x, LONG y) {
    // The row offset is computed signed and in pointer width, so a negative lDelta of a bottom-up
    // bitmap works as well. The cast assumes 32 bits per pixel.
    return reinterpret_cast<ULONG*>(static_cast<BYTE*>(so->pvScan0) + std::ptrdiff_t{y} * so->lDelta)[x];
  }
  // Random pixels on the desktop, every board showing its part.
  void Scatter(unsigned seed) {
    // A fixed seed makes a failure repeatable. The mask keeps the top byte zero, and the later
    // comparisons cover all 32 bits.
    std::mt19937 rng(seed);
    for (LONG y = 0; y < desk_->cy(); ++y)
      for (LONG x = 0; x < desk_->cx(); ++x) desk_->set(x, y, rng() & 0xFFFFFF);
    for (ULONG b = 0; b < span_->cBoards; ++b) {
      const SPAN_BOARD& sb = span_->pBoards[b];
      for (LONG y = 0; y < span_->cyBoard; ++y)
        for (LONG x = 0; x < span_->cxBoard; ++x) {
          const LONG dx = x + sb.rcl.left, dy = y + sb.rcl.top;
          // Boards that overlap receive the same desktop pixel, so they start out in agreement. A
          // board pixel beyond the desktop is set to 0.
          At(sb.pso, x, y) = dx < desk_->cx() && dy < desk_->cy() ? desk_->get(dx, dy) : 0;
        }
    }
    // The setup is no part of the test, so the logs start empty for the driver call that follows.
    W().blits.clear();
    W().blit_brackets.clear();
  }
  // Every board shows its part of the desktop (gaps show nothing, overlaps are checked on each board).
  ::testing::AssertionResult BoardsShowDesktop() const {
    for (ULONG b = 0; b < span_->cBoards; ++b) {
      const SPAN_BOARD& sb = span_->pBoards[b];
      for (LONG y = 0; y < span_->cyBoard; ++y)
        for (LONG x = 0; x < span_->cxBoard; ++x) {
          const LONG dx = x + sb.rcl.left, dy = y + sb.rcl.top;
          if (dx >= desk_->cx() || dy >= desk_->cy()) continue;
          // Stops at the first pixel that differs. In an overlap both boards are compared with the
          // same desktop pixel, so a board that was skipped or drawn twice is found.
          if (At(sb.pso, x, y) != desk_->get(dx, dy))
            return ::testing::AssertionFailure() << "board " << b << " at (" << x << "," << y << ") = desktop (" << dx
                                                 << "," << dy << ")";
        }
    }
    return ::testing::AssertionSuccess();
  }
  // memmove of a desktop rectangle within the reference, cut to a clip rectangle.
  // A source pixel in a gap between boards does not exist: its destination keeps what it shows.
  void MoveRect(const RECTL& d, POINTL s, const RECTL& clip) {
    // The source is read from a snapshot, since source and destination may overlap. Reading the
    // live bitmap would pick up pixels that this loop has already moved.
    std::vector<ULONG> snap = desk_->pixels();
    for (LONG y = std::max(d.top, clip.top); y < std::min(d.bottom, clip.bottom); ++y)
      for (LONG x = std::max(d.left, clip.left); x < std::min(d.right, clip.right); ++x) {
        const LONG sx = x - d.left + s.x, sy = y - d.top + s.y;
        if (Shown(sx, sy)) desk_->set(x, y, snap[std::size_t(sy) * std::size_t(desk_->cx()) + std::size_t(sx)]);
      }
  }
  bool Shown(LONG x, LONG y) const {
    for (ULONG b = 0; b < span_->cBoards; ++b) {
      const RECTL& r = span_->pBoards[b].rcl;
      // The right and bottom edges do not belong to a board. In the third grid the boards cover 0
      // to 89 and 98 to 187, so columns 90 to 97 are shown by none.
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    }
    return false;
  }

  std::unique_ptr<sim::gdi::testing::Bitmap> desk_;
};

TEST_F(SpanBlt, FillsAcrossEdgesMatchTheEngineAndARectangleClipGetsItsBoundsBack) {
  for (const Grid& g : kGrids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g);
    // The corner where the boards meet. Board 2 is the first of the second row because these grids
    // have two columns; with a single row any height will do and 200 is taken.
    const LONG mx = span_->pBoards[1].rcl.left, my = g.rows > 1 ? span_->pBoards[2].rcl.top : 200;
    auto solid = sim::gdi::Brush::Solid(desk_->so(), 0x00123456);
    auto hatch = sim::gdi::Brush::Hatch(desk_->so(), HS_DIAGCROSS, 0x00FF0000, 0x0000FF00);
    // Inverting and the xor with the pattern read the destination, so they would show a second
    // pass over a board, which a plain fill would hide.
    struct Case {
      const char* what;
      BRUSHOBJ* brush;
      ROP4 rop;
      int clip;  // 0 none, 1 rectangle, 2 complex
    } cases[] = {{"solid", solid.get(), 0xF0F0, 0},      {"invert", nullptr, 0x5555, 0},
                 {"hatch", hatch.get(), 0xF0F0, 0},      {"hatch xor", hatch.get(), 0x5A5A, 1},
                 {"solid, rectangle", solid.get(), 0xF0F0, 1}, {"solid, complex", solid.get(), 0xF0F0, 2}};
    unsigned seed = 1;
    for (const Case& k : cases) {
      Scatter(seed++);
      // Reaches over the edges on all sides of the corner. In the second grid it runs from 84 - 37
      // = 47 to 84 + 41 = 125, across the overlap from 84 to 99.
      RECTL d{mx - 37, my - 29, mx + 41, my + 33};
      std::unique_ptr<sim::gdi::Clip> clip;
      if (k.clip == 1)
        clip = std::make_unique<sim::gdi::Clip>(
            sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(std::vector<RECTL>{{mx - 20, my - 40, mx + 5, my + 10}})));
      if (k.clip == 2)
        clip = std::make_unique<sim::gdi::Clip>(sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(
            std::vector<RECTL>{{0, 0, mx + 2, my - 3}, {mx - 10, my + 4, mx + 30, my + 20}})));
      CLIPOBJ* pco = clip ? clip->get() : nullptr;
      // Kept because the caller owns the clip object. The driver may narrow its bounds for a
      // board, but must hand them back as they were.
      const RECTL before = pco ? pco->rclBounds : RECTL{};
      POINTL org{0, 0};
      RECTL r = d;
      ASSERT_TRUE(EngBitBlt(desk_->so(), nullptr, nullptr, pco, nullptr, &r, nullptr, nullptr, k.brush, &org, k.rop));
      r = d;
      EXPECT_TRUE(bSpanBitBlt(desktop_so_, nullptr, nullptr, pco, nullptr, &r, nullptr, nullptr, k.brush, &org, k.rop))
          << k.what;
      EXPECT_TRUE(BoardsShowDesktop()) << k.what;
      // Each entry lists the brackets that were open during one board blit. Exactly one drawing
      // bracket may be open: none would leave the blit unprotected, and a second would mean nested
      // brackets.
      for (const std::vector<ULONG>& open : W().blit_brackets)
        EXPECT_EQ(open, std::vector<ULONG>{BOARD_DRAW_BLT}) << k.what << ": a board blit outside the drawing bracket";
      W().blit_brackets.clear();
      if (pco) {
        EXPECT_TRUE(pco->rclBounds == before) << k.what;
      }
    }
    Shutdown();
  }
}

TEST_F(SpanBlt, ScrollsInEveryDirectionEqualMemmoveAndStageOnlyTheStripsThatCrossAnEdge) {
  for (const Grid& g : kGrids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g);
    const LONG cxd = span_->cxDesktop, cyd = span_->cyDesktop;
    struct Move {
      // The signs cover the directions along both axes and the diagonals, which call for different
      // board orders. The last move goes nowhere and must leave the picture as it is.
      LONG dx, dy;
    } moves[] = {{0, 10}, {0, -10}, {7, 0}, {-7, 0}, {5, 9}, {-6, 8}, {4, -11}, {-3, -3}, {0, 0}};
    unsigned seed = 100;
    for (const Move& m : moves) {
      for (int clipped = 0; clipped < 2; ++clipped) {
        SCOPED_TRACE(std::to_string(m.dx) + "," + std::to_string(m.dy) + (clipped ? " clipped" : ""));
        Scatter(seed++);
        // The inset keeps source and destination on the desktop. For a move of 7 to the right the
        // destination starts at 10 and its source at 3; for 7 to the left it ends at cxd - 9 and
        // its source at cxd - 2.
        const RECTL d{std::max<LONG>(0, m.dx) + 3, std::max<LONG>(0, m.dy) + 5, cxd + std::min<LONG>(0, m.dx) - 2,
                      cyd + std::min<LONG>(0, m.dy) - 4};
        const POINTL s{d.left - m.dx, d.top - m.dy};
        std::unique_ptr<sim::gdi::Clip> clip;
        RECTL cr{0, 0, cxd, cyd};
        if (clipped) {
          // In the first grid this is {60, 320, 192, 953}, which still holds the edges at 120 and
          // 480, so the clipped copy crosses boards too.
          cr = {cxd / 4, cyd / 3, cxd - cxd / 5, cyd - 7};
          clip = std::make_unique<sim::gdi::Clip>(
              sim::gdi::Clip::FromRegion(sim::gdi::Region::FromRects(std::vector<RECTL>{cr})));
        }
        MoveRect(d, s, cr);
        RECTL r = d;
        POINTL sp = s;
        std::vector<ULONG> copies_before;
        // The counters run on from one copy to the next, so the check below works with
        // differences.
        for (ULONG i = 0; i < span_->cMembers; ++i) copies_before.push_back(span_->pBoards[i].cStagingCopies);
        EXPECT_TRUE(bSpanCopyBits(desktop_so_, desktop_so_, clip ? clip->get() : nullptr, nullptr, &r, &sp));
        ASSERT_TRUE(BoardsShowDesktop());
        if (g.oy == 0 && m.dx == 0 && m.dy == 10 && g.rows > 1 && !clipped) {
          bool staged = false;
          ULONG strips = 0;
          for (const auto& b : W().blits)
            if (b.target == -1) {
              staged = true;
              ++strips;
              EXPECT_EQ(b.rcl.bottom - b.rcl.top, 10) << "a staged strip is the 10 crossing lines";
            }
          EXPECT_TRUE(staged) << "the lines crossing the edge come through the staging bitmap";
          // Each strip is counted on the board it was written to: the boards below the edge.
          ULONG counted = 0;
          for (ULONG i = 0; i < span_->cMembers; ++i) {
            const ULONG got = span_->pBoards[i].cStagingCopies - copies_before[i];
            counted += got;
            if (i < ULONG(g.columns)) {
              EXPECT_EQ(got, 0u) << "board " << i << " above the edge receives no strip";
            }
          }
          // One write to a board for each strip read. A higher sum would mean that a strip was put
          // down twice.
          EXPECT_EQ(counted, strips);
        }
      }
    }
    Shutdown();
  }
}

// A copy whose ROP reads the destination (xor, xnor) changes each destination pixel once, also
// where its source lies on two overlapping boards: on the desktop and down into a bitmap.
TEST_F(SpanBlt, CopiesWithRopsThatReadTheDestinationApplyOnceOverTheOverlap) {
  // The functions restate the two ROPs on whole pixels, so the xnor also sets the top byte that
  // the scatter left at zero. Applying the xor twice would bring back the old destination.
  struct Rop {
    ROP4 rop4;
    ULONG (*f)(ULONG s, ULONG d);
  } const rops[] = {{0x6666, [](ULONG s, ULONG d) { return s ^ d; }},
                    {0x9999, [](ULONG s, ULONG d) { return ~(s ^ d); }}};
  for (const Grid& g : kGrids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g);
    const LONG cxd = span_->cxDesktop, cyd = span_->cyDesktop;
    // The move by -40 is wider than the overlap of 16, so source and destination of a pixel in the
    // overlap need not lie on the same pair of boards.
    const POINTL moves[] = {{7, 0}, {0, -10}, {5, 9}, {-40, 0}};
    unsigned seed = 300;
    for (const Rop& rop : rops)
      for (const POINTL& m : moves) {
        SCOPED_TRACE(std::to_string(rop.rop4) + " by " + std::to_string(m.x) + "," + std::to_string(m.y));
        Scatter(seed++);
        const RECTL d{std::max<LONG>(0, m.x) + 3, std::max<LONG>(0, m.y) + 5, cxd + std::min<LONG>(0, m.x) - 2,
                      cyd + std::min<LONG>(0, m.y) - 4};
        const POINTL s{d.left - m.x, d.top - m.y};
        std::vector<ULONG> snap = desk_->pixels();
        for (LONG y = d.top; y < d.bottom; ++y)
          for (LONG x = d.left; x < d.right; ++x) {
            const LONG sx = x - d.left + s.x, sy = y - d.top + s.y;
            // Both ends must be on a board: a source in the gap has no pixel to read, and a
            // destination there has none to change.
            if (Shown(sx, sy) && Shown(x, y))
              desk_->set(x, y, rop.f(snap[std::size_t(sy) * std::size_t(cxd) + std::size_t(sx)], desk_->get(x, y)));
          }
        RECTL r = d;
        POINTL sp = s;
        EXPECT_TRUE(bSpanBitBlt(desktop_so_, desktop_so_, nullptr, nullptr, nullptr, &r, &sp, nullptr, nullptr, nullptr,
                                rop.rop4));
        ASSERT_TRUE(BoardsShowDesktop());
      }
    // Down into a bitmap: a pixel two boards show is applied once.
    for (const Rop& rop : rops) {
      sim::gdi::testing::Bitmap out(cxd, cyd, BMF_32BPP);
      // One known value everywhere makes a double pass plain: a second xor with the same source
      // would give back 0x5A3C96.
      out.fill(0x5A3C96);
      RECTL r{1, 2, cxd - 3, cyd - 1};
      POINTL sp{2, 0};
      EXPECT_TRUE(bSpanBitBlt(out.so(), desktop_so_, nullptr, nullptr, nullptr, &r, &sp, nullptr, nullptr, nullptr,
                              rop.rop4));
      for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) {
          const LONG sx = x - r.left + sp.x, sy = y - r.top + sp.y;
          // The source lies one column to the right and two lines up, as sp is (2, 0) and r starts
          // at (1, 2). A source in the gap leaves the fill value.
          const ULONG want = Shown(sx, sy) ? rop.f(desk_->get(sx, sy), 0x5A3C96) : 0x5A3C96;
          ASSERT_EQ(out.get(x, y), want) << rop.rop4 << " at " << x << "," << y;
        }
    }
    Shutdown();
  }
}

// Masked copies across the boards, on the desktop and down into a bitmap: every board's part takes the
// mask pixels at its own place in the copy, as the engine's masked blit does.
TEST_F(SpanBlt, MaskedCopiesLineTheMaskUpWithEveryBoardsPart) {
  // The grid with a gap is left out because the engine's blit on the reference reads pixels from
  // the gap, which no board can supply.
  for (const Grid& g : {kGrids[0], kGrids[1]}) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g);
    const LONG cxd = span_->cxDesktop, cyd = span_->cyDesktop;
    sim::gdi::testing::Bitmap mask(cxd + 8, cyd + 8, BMF_1BPP);
    for (LONG y = 0; y < mask.cy(); ++y)
      for (LONG x = 0; x < mask.cx(); ++x) mask.set(x, y, (x * 7 + y * 3) % 5 < 2 ? 1 : 0);
    const POINTL moves[] = {{7, 0}, {0, 10}, {-5, -9}, {-40, 0}};
    unsigned seed = 500;
    for (const POINTL& m : moves) {
      SCOPED_TRACE(std::to_string(m.x) + "," + std::to_string(m.y));
      Scatter(seed++);
      const RECTL d{std::max<LONG>(0, m.x) + 3, std::max<LONG>(0, m.y) + 5, cxd + std::min<LONG>(0, m.x) - 2,
                    cyd + std::min<LONG>(0, m.y) - 4};
      const POINTL s{d.left - m.x, d.top - m.y};
      // The engine reads from this copy, so the reference gets the pixels from before the move
      // even where source and destination overlap.
      sim::gdi::testing::Bitmap before(cxd, cyd, BMF_32BPP);
      for (LONG y = 0; y < cyd; ++y)
        for (LONG x = 0; x < cxd; ++x) before.set(x, y, desk_->get(x, y));
      RECTL r = d;
      POINTL sp = s, mp{3, 2};
      // The low byte of the ROP applies where the mask is 1 and keeps the destination (0xAA); the
      // high byte applies where it is 0 and copies the source (0xCC).
      ASSERT_TRUE(EngBitBlt(desk_->so(), before.so(), mask.so(), nullptr, nullptr, &r, &sp, &mp, nullptr, nullptr, 0xCCAA));
      r = d;
      sp = s;
      mp = {3, 2};
      EXPECT_TRUE(bSpanBitBlt(desktop_so_, desktop_so_, mask.so(), nullptr, nullptr, &r, &sp, &mp, nullptr, nullptr,
                              0xCCAA));
      // The mask origin has to be shifted for a board's part, but the caller's point must come
      // back unchanged.
      EXPECT_TRUE(mp == (POINTL{3, 2}));
      ASSERT_TRUE(BoardsShowDesktop());
    }
    // Downloaded through the mask into a bitmap: each board's part with the mask at its own place.
    sim::gdi::testing::Bitmap out(cxd, cyd, BMF_32BPP), want(cxd, cyd, BMF_32BPP);
    out.fill(0x123456);
    want.fill(0x123456);
    RECTL r{2, 3, cxd - 5, cyd - 6};
    POINTL sp{4, 2}, mp{5, 1};
    ASSERT_TRUE(EngBitBlt(want.so(), desk_->so(), mask.so(), nullptr, nullptr, &r, &sp, &mp, nullptr, nullptr, 0xCCAA));
    r = {2, 3, cxd - 5, cyd - 6};
    EXPECT_TRUE(bSpanBitBlt(out.so(), desktop_so_, mask.so(), nullptr, nullptr, &r, &sp, &mp, nullptr, nullptr, 0xCCAA));
    // Compares the whole bitmaps, so pixels outside the rectangle and those held back by the mask
    // must still show the fill.
    EXPECT_TRUE(out.pixels() == want.pixels());
    Shutdown();
  }
}

TEST_F(SpanBlt, UploadsAndDownloadsMoveBitmapsAcrossTheBoards) {
  for (const Grid& g : kGrids) {
    SCOPED_TRACE(std::to_string(g.columns) + " x " + std::to_string(g.rows) + " overlap " + std::to_string(g.ox));
    Boot(g);
    const LONG mx = span_->pBoards[1].rcl.left, my = g.rows > 1 ? span_->pBoards[2].rcl.top : 200;
    Scatter(7);
    sim::gdi::testing::Bitmap bmp(70, 50, BMF_32BPP);
    // The value is different at each place in the bitmap, so a part taken from the wrong offset
    // cannot match by chance.
    for (LONG y = 0; y < 50; ++y)
      for (LONG x = 0; x < 70; ++x) bmp.set(x, y, 0x10000u * ULONG(y) + ULONG(x) + 1);
    // Upload: the bitmap from (5, 4) to straddle the middle of the desktop.
    RECTL d{mx - 30, my - 20, mx + 30, my + 22};
    // The rectangle is 60 x 42, so from (5, 4) it reads up to (64, 45) and stays inside the 70 x
    // 50 bitmap.
    POINTL s{5, 4};
    for (LONG y = d.top; y < d.bottom; ++y)
      for (LONG x = d.left; x < d.right; ++x) desk_->set(x, y, bmp.get(x - d.left + s.x, y - d.top + s.y));
    RECTL r = d;
    EXPECT_TRUE(bSpanCopyBits(desktop_so_, bmp.so(), nullptr, nullptr, &r, &s));
    EXPECT_TRUE(BoardsShowDesktop());

    // Download: a desktop rectangle across the middle into the bitmap at (2, 3); the gap, if any, is left.
    sim::gdi::testing::Bitmap out(70, 50, BMF_32BPP);
    out.fill(0xABCDEF);
    RECTL od{2, 3, 62, 45};
    POINTL os{mx - 25, my - 18};
    EXPECT_TRUE(bSpanCopyBits(out.so(), desktop_so_, nullptr, nullptr, &od, &os));
    for (LONG y = od.top; y < od.bottom; ++y)
      for (LONG x = od.left; x < od.right; ++x) {
        const LONG dx = x - od.left + os.x, dy = y - od.top + os.y;
        // In the third grid the source starts at 98 - 25 = 73, so the gap from 90 to 97 falls on
        // columns 19 to 26 of the bitmap, which keep the fill value.
        ASSERT_EQ(out.get(x, y), Shown(dx, dy) ? desk_->get(dx, dy) : 0xABCDEFu) << x << "," << y;
      }
    Shutdown();
  }
}

TEST_F(SpanBlt, NoOpRopsAndFifteenBitEdges) {
  Boot(kGrids[0]);
  Scatter(3);
  RECTL r{10, 10, 300, 300};
  // The ROP 0xAAAA leaves the destination as it is, so the call succeeds without touching a board
  // and needs no brush.
  EXPECT_TRUE(bSpanBitBlt(desktop_so_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0xAAAA));
  EXPECT_TRUE(W().blits.empty());
  // A right edge of 32768 + 130 is taken as 130.
  auto solid = sim::gdi::Brush::Solid(desk_->so(), 0x00FFFFFF);
  r = {100, 10, 32768 + 130, 20};
  // The engine gets the edge already cut. With the full value it would fill to the end of the 240
  // pixels and not stop at 130, just past the board edge at 120.
  RECTL ref{100, 10, 130, 20};
  ASSERT_TRUE(EngBitBlt(desk_->so(), nullptr, nullptr, nullptr, nullptr, &ref, nullptr, nullptr, solid.get(), nullptr, 0xF0F0));
  EXPECT_TRUE(bSpanBitBlt(desktop_so_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, solid.get(), nullptr, 0xF0F0));
  EXPECT_TRUE(BoardsShowDesktop());
}

}  // namespace

// Clip enumeration: trivial, one-rectangle and complex clips, directions, batches, and limits.
#include <gtest/gtest.h>

#include <vector>

#include "gdi/clip.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::testing::EngineTest;
using sim::gdi::testing::R;

// Drains an enumeration in batches of `per` rectangles; returns them and how many calls it took.
std::vector<RECTL> Drain(CLIPOBJ* co, ULONG per, int* calls = nullptr) {
  std::vector<BYTE> buf(sizeof(ULONG) + per * sizeof(RECTL));
  std::vector<RECTL> out;
  int n = 0;
  BOOL more;
  // The batch is stored before `more` is tested, because the last one arrives together with FALSE.
  // The cap of 1000 calls ends a loop that would otherwise never finish.
  do {
    more = CLIPOBJ_bEnum(co, static_cast<ULONG>(buf.size()), reinterpret_cast<ULONG*>(buf.data()));
    auto* e = reinterpret_cast<ENUMRECTS*>(buf.data());
    EXPECT_LE(e->c, per);
    out.insert(out.end(), e->arcl, e->arcl + e->c);
    ++n;
  } while (more && n < 1000);
  if (calls) *calls = n;
  return out;
}

// Five rectangles are one more than FC_RECT4 covers, and bands of unequal length show whether
// bands and the rectangles within them are reversed separately.
class Clips : public EngineTest {
 protected:
  // A 2 x 2 checkerboard of 10-pixel squares and one more square below: bands of 2, 2 and 1 rectangles.
  Region board = Region::FromRects(
      std::vector<RECTL>{R(0, 0, 10, 10), R(20, 0, 30, 10), R(10, 10, 20, 20), R(30, 10, 40, 20), R(0, 20, 10, 30)});
};

// Walks one record through its kinds: one rectangle, many, and many replaced by one, where the
// same CLIPOBJ must change its complexity and its iUniq. A trivial clip enumerates its bounds as a
// single rectangle.
TEST_F(Clips, ComplexityFollowsTheRegion) {
  Clip one = Clip::FromRegion(Region(R(1, 2, 3, 4)));
  EXPECT_EQ(one.get()->iDComplexity, DC_RECT);
  EXPECT_EQ(one.get()->rclBounds, R(1, 2, 3, 4));
  Clip many = Clip::FromRegion(board);
  EXPECT_EQ(many.get()->iDComplexity, DC_COMPLEX);
  EXPECT_EQ(many.get()->iFComplexity, FC_COMPLEX);
  EXPECT_EQ(many.get()->iMode, TC_RECTANGLES);
  EXPECT_EQ(many.get()->rclBounds, R(0, 0, 40, 30));
  ULONG before = many.get()->iUniq;
  many.set_region(Region(R(0, 0, 5, 5)));
  EXPECT_NE(many.get()->iUniq, before);
  EXPECT_EQ(many.get()->iDComplexity, DC_RECT);
  Clip trivial = Clip::Trivial(R(0, 0, 640, 480));
  EXPECT_EQ(trivial.get()->iDComplexity, DC_TRIVIAL);
  EXPECT_EQ(CLIPOBJ_cEnumStart(trivial.get(), FALSE, CT_RECTANGLES, CD_ANY, 0), 1u);
  EXPECT_EQ(Drain(trivial.get(), 50), (std::vector<RECTL>{R(0, 0, 640, 480)}));
}

// A direction and the order in which the board's five rectangles must then arrive.
struct DirCase {
  ULONG dir;
  std::vector<RECTL> expect;
};

class Directions : public Clips, public ::testing::WithParamInterface<DirCase> {};

TEST_P(Directions, OrderOfRectangles) {
  Clip c = Clip::FromRegion(board);
  ASSERT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, GetParam().dir, 0), 5u);
  // Batches of two split the list as 2, 2 and 1, so the order must also hold across calls.
  EXPECT_EQ(Drain(c.get(), 2), GetParam().expect);
}

// The right-up case reverses only the bands, left-down only the rectangles within each band, and
// left-up both, which makes it the exact reverse of right-down. CD_ANY must match right-down.
INSTANTIATE_TEST_SUITE_P(
    All, Directions,
    ::testing::Values(
        DirCase{CD_RIGHTDOWN, {R(0, 0, 10, 10), R(20, 0, 30, 10), R(10, 10, 20, 20), R(30, 10, 40, 20), R(0, 20, 10, 30)}},
        DirCase{CD_LEFTDOWN, {R(20, 0, 30, 10), R(0, 0, 10, 10), R(30, 10, 40, 20), R(10, 10, 20, 20), R(0, 20, 10, 30)}},
        DirCase{CD_RIGHTUP, {R(0, 20, 10, 30), R(10, 10, 20, 20), R(30, 10, 40, 20), R(0, 0, 10, 10), R(20, 0, 30, 10)}},
        DirCase{CD_LEFTUP, {R(0, 20, 10, 30), R(30, 10, 40, 20), R(10, 10, 20, 20), R(20, 0, 30, 10), R(0, 0, 10, 10)}},
        DirCase{CD_ANY, {R(0, 0, 10, 10), R(20, 0, 30, 10), R(10, 10, 20, 20), R(30, 10, 40, 20), R(0, 20, 10, 30)}}));

// With room for one rectangle, five calls suffice, not six: the fifth returns the last rectangle
// and FALSE together. Restarting on the same clip rewinds the enumeration.
TEST_F(Clips, BatchesFillTheBufferAndTheLastSaysNoMore) {
  Clip c = Clip::FromRegion(board);
  CLIPOBJ_cEnumStart(c.get(), FALSE, CT_RECTANGLES, CD_ANY, 0);
  int calls = 0;
  EXPECT_EQ(Drain(c.get(), 1, &calls).size(), 5u);
  EXPECT_EQ(calls, 5);
  CLIPOBJ_cEnumStart(c.get(), FALSE, CT_RECTANGLES, CD_ANY, 0);
  EXPECT_EQ(Drain(c.get(), 50, &calls).size(), 5u);
  EXPECT_EQ(calls, 1);
}

TEST_F(Clips, BoundsNarrowedByTheCallerClipTheEnumerationUnlessAllIsAsked) {
  Clip c = Clip::FromRegion(board);
  c.get()->rclBounds = R(5, 5, 25, 15);  // a driver narrows the bounds for one call
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), FALSE, CT_RECTANGLES, CD_RIGHTDOWN, 0), 3u);
  // The square at x = 30 lies right of the narrowed bounds and the one at y = 20 below them, so
  // both vanish; the other three are cut, as R(0, 0, 10, 10) is to R(5, 5, 10, 10).
  EXPECT_EQ(Drain(c.get(), 50), (std::vector<RECTL>{R(5, 5, 10, 10), R(20, 5, 25, 10), R(10, 10, 20, 15)}));
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, CD_RIGHTDOWN, 0), 5u);
}

TEST_F(Clips, LimitAndBadArgumentsAreAnswered) {
  Clip c = Clip::FromRegion(board);
  // The limit is exceeded only by a larger count: five rectangles fail a limit of 4 and pass a
  // limit of 5.
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, CD_ANY, 4), 0xFFFFFFFFu);
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, CD_ANY, 5), 5u);
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, 7, CD_ANY, 0), 0u);
  EXPECT_TRUE(Refused("only rectangles"));
  // The refused start still counts as started and left an empty list, so draining it finds
  // nothing.
  EXPECT_TRUE(Drain(c.get(), 50).empty());
  EXPECT_EQ(CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, 9, 0), 0u);
  EXPECT_TRUE(Refused("unknown direction"));

  Clip fresh = Clip::FromRegion(board);
  // Five ULONGs are 20 bytes, exactly the count and one RECTL, so the call gets past the size
  // check and reaches the refusal.
  ULONG buf[5];
  EXPECT_FALSE(CLIPOBJ_bEnum(fresh.get(), sizeof buf, buf));
  EXPECT_EQ(buf[0], 0u);
  EXPECT_TRUE(Refused("no enumeration was started"));
}

// Breaking the calling contract ends the process instead of returning FALSE, so these cases are
// death tests, whose statements run in a child process.
TEST_F(Clips, ForeignRecordsAndTooSmallBuffersStop) {
  Clip c = Clip::FromRegion(board);
  CLIPOBJ_cEnumStart(c.get(), TRUE, CT_RECTANGLES, CD_ANY, 0);
  ULONG buf[5];
  // One byte short of the 20 that a count and one rectangle need.
  EXPECT_DEATH(CLIPOBJ_bEnum(c.get(), 19, buf), "holds no rectangle");
  // Never registered with the engine, so the lookup by address fails whatever its fields hold.
  CLIPOBJ mine{};
  EXPECT_DEATH(CLIPOBJ_cEnumStart(&mine, TRUE, CT_RECTANGLES, CD_ANY, 0), "not a clip object");
}

}  // namespace

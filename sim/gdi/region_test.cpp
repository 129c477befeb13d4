// Regions: normalised bands, and the boolean operations window and clip objects are built from.
#include <gtest/gtest.h>

#include <vector>

#include "gdi/region.h"
#include "gdi/testing.h"

namespace {

using sim::gdi::Region;
using sim::gdi::testing::R;

std::vector<RECTL> Rects(const Region& r) { return r.rects(); }

TEST(Region, OverlappingRectanglesBecomeBandsWithoutOverlap) {
  // Two overlapping squares: three bands, the middle one merged into one span.
  std::vector<RECTL> in{R(0, 0, 10, 10), R(5, 5, 15, 15)};
  // The edges 0, 5, 10 and 15 cut the rows into three bands. In rows 5 to 10 the spans 0-10 and
  // 5-15 overlap, so they become the single span 0-15.
  EXPECT_EQ(Rects(Region::FromRects(in)),
            (std::vector<RECTL>{R(0, 0, 10, 5), R(0, 5, 15, 10), R(5, 10, 15, 15)}));
}

TEST(Region, EqualNeighbouringBandsMergeAndEmptyRectanglesVanish) {
  // The first two share columns 0-4 and touch at y = 2, so their bands join into one. The third
  // has no width (3 to 3) and the fourth no height (0 to 0).
  std::vector<RECTL> in{R(0, 0, 4, 2), R(0, 2, 4, 6), R(3, 3, 3, 9), R(8, 0, 9, 0)};
  EXPECT_EQ(Rects(Region::FromRects(in)), (std::vector<RECTL>{R(0, 0, 4, 6)}));
  EXPECT_TRUE(Region::FromRects(std::vector<RECTL>{R(5, 5, 5, 9)}).empty());
}

struct OpCase {
  const char* name;
  std::vector<RECTL> a, b;
  char op;  // u, i, s
  std::vector<RECTL> expect;
};

class RegionOps : public ::testing::TestWithParam<OpCase> {};

TEST_P(RegionOps, Result) {
  const OpCase& c = GetParam();
  Region a = Region::FromRects(c.a), b = Region::FromRects(c.b);
  // Any letter other than u or i runs as a subtraction, so a mistyped op is not reported.
  Region r = c.op == 'u' ? a.united(b) : c.op == 'i' ? a.intersected(b) : a.subtracted(b);
  // The lists are compared in order, so a result with the right pixels but differently split bands
  // fails too.
  EXPECT_EQ(r.rects(), c.expect);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegionOps,
    ::testing::Values(
        OpCase{"hole", {R(0, 0, 9, 9)}, {R(3, 3, 6, 6)}, 's',
               {R(0, 0, 9, 3), R(0, 3, 3, 6), R(6, 3, 9, 6), R(0, 6, 9, 9)}},
        OpCase{"right_half_vacated", {R(0, 0, 10, 4)}, {R(0, 0, 5, 4)}, 's', {R(5, 0, 10, 4)}},
        OpCase{"disjoint_intersection", {R(0, 0, 2, 2)}, {R(2, 2, 4, 4)}, 'i', {}},
        OpCase{"cross_intersection", {R(0, 2, 9, 4)}, {R(3, 0, 5, 9)}, 'i', {R(3, 2, 5, 4)}},
        OpCase{"side_by_side_union", {R(0, 0, 2, 2)}, {R(2, 0, 4, 2)}, 'u', {R(0, 0, 4, 2)}},
        OpCase{"subtract_everything", {R(1, 1, 2, 2)}, {R(0, 0, 3, 3)}, 's', {}}),
    [](const ::testing::TestParamInfo<OpCase>& i) { return std::string(i.param.name); });

TEST(Region, BoundsAndOffset) {
  Region r = Region::FromRects(std::vector<RECTL>{R(2, 3, 4, 5), R(10, 1, 12, 2)});
  // The top edge comes from the second rectangle and the bottom edge from the first.
  EXPECT_EQ(r.bounds(), R(2, 1, 12, 5));
  EXPECT_EQ(r.offset(-2, -1).bounds(), R(0, 0, 10, 4));
  EXPECT_EQ(Region().bounds(), R(0, 0, 0, 0));
}

}  // namespace

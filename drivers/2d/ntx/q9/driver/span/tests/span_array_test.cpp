// The array record, the grid's geometry and the spanning life cycle on board doubles behind a routing
// miniport double.
#include <gtest/gtest.h>

#include "span_rig.h"

namespace {

using span_test::Config;
using span_test::SpanTest;
using span_test::W;

// Reads the map's entries up to the 0xFF end marker. The bound of 68 ends the walk when a map
// carries no marker.
std::vector<UCHAR> Map(const MP_ARRAY_CONFIG& c) {
  std::vector<UCHAR> m;
  for (ULONG i = 0; i < 68 && c.aucArrayMap[i] != 0xFF; ++i) m.push_back(c.aucArrayMap[i]);
  return m;
}

// A zero dimension is worked out from the other one: 4 members in 2 rows give 4 / 2 = 2 columns.
// With both zero, or with more cells than members, the grid becomes one row: 2 x 2 has 4 cells for
// 3 members and turns into 3 x 1. The last case multiplies to 2^32, which wraps to 0 in 32 bits
// and would pass for a grid that fits.
TEST(SpanConfig, NormalisationFitsTheGridToTheMembers) {
  struct Case {
    ULONG w, h, members, w_out, h_out;
    bool usable;
  } cases[] = {
      {2, 2, 3, 3, 1, true},  {0, 2, 4, 2, 2, true},  {3, 0, 6, 3, 2, true},  {0, 0, 5, 5, 1, true},
      {2, 1, 2, 2, 1, true},  {2, 2, 5, 2, 2, true},  // a member left over the grid is allowed
      {0, 0, 0, 0, 1, false},                          // no member
      {0, 7, 5, 0, 7, false},                          // 5 / 7 columns: no grid
      {0x10000, 0x10000, 4, 4, 1, true},               // a product past 32 bits is not taken as small
  };
  for (const Case& k : cases) {
    std::vector<UCHAR> members;
    for (ULONG i = 0; i < k.members; ++i) members.push_back(static_cast<UCHAR>(i));
    MP_ARRAY_CONFIG c = Config(k.w, k.h, 0, 0, members);
    // Normalising comes before the usability check because a record may arrive with a dimension
    // still zero: 0 x 2 with 4 members is judged as 2 x 2.
    ulSpanNormalizeConfig(&c);
    EXPECT_EQ(c.ulColumns, k.w_out) << k.w << " x " << k.h << " with " << k.members;
    EXPECT_EQ(c.ulRows, k.h_out) << k.w << " x " << k.h << " with " << k.members;
    EXPECT_EQ(bool(bSpanConfigUsable(&c)), k.usable) << k.w << " x " << k.h << " with " << k.members;
  }
}

TEST(SpanConfig, AMapWithoutEndMarkerIsUnusable) {
  MP_ARRAY_CONFIG c = Config(2, 1, 0, 0, {});
  // Overwrites the whole map with 1, so no 0xFF is left to end the list.
  std::memset(c.aucArrayMap, 1, sizeof c.aucArrayMap);
  ulSpanNormalizeConfig(&c);
  EXPECT_FALSE(bSpanConfigUsable(&c));
  // The counterpart: 64 entries in 64 columns are accepted, although they repeat one member
  // number. Neither the length nor the duplicates make this record unusable.
  MP_ARRAY_CONFIG full = Config(64, 1, 0, 0, std::vector<UCHAR>(64, 1));
  ulSpanNormalizeConfig(&full);
  EXPECT_TRUE(bSpanConfigUsable(&full));
}

// Three members on a 2 x 1 grid leave one over, so a clone map may hold one entry. Two entries are
// too many and the map is emptied, yet the return value is still 2: it counts the entries found,
// not the entries kept.
TEST(SpanConfig, CloneMapWithMoreEntriesThanLeftOverMembersIsCleared) {
  MP_ARRAY_CONFIG c = Config(2, 1, 0, 0, {0, 1, 2});
  c.aucCloneMap[0] = 2;
  c.aucCloneMap[1] = 3;
  EXPECT_EQ(ulSpanNormalizeConfig(&c), 2u);
  EXPECT_EQ(c.aucCloneMap[0], 0xFF);
  MP_ARRAY_CONFIG fits = Config(2, 1, 0, 0, {0, 1, 2});
  fits.aucCloneMap[0] = 2;
  EXPECT_EQ(ulSpanNormalizeConfig(&fits), 1u);
  EXPECT_EQ(fits.aucCloneMap[0], 2);
}

// The second argument is a position in the map, not an adapter number: removing 1 from {4, 5, 6,
// 7} takes out 5. The three members that remain no longer fill 2 x 2, so the grid falls back to 3
// x 1.
TEST(SpanConfig, RemovingAMemberShiftsTheMapAndRenormalises) {
  MP_ARRAY_CONFIG c = Config(2, 2, 0, 0, {4, 5, 6, 7});
  vSpanRemoveBoard(&c, 1);
  EXPECT_EQ(Map(c), (std::vector<UCHAR>{4, 6, 7}));
  EXPECT_EQ(c.ulColumns, 3u);
  EXPECT_EQ(c.ulRows, 1u);
  vSpanRemoveBoard(&c, 2);
  EXPECT_EQ(Map(c), (std::vector<UCHAR>{4, 6}));
  vSpanRemoveBoard(&c, 0);
  vSpanRemoveBoard(&c, 0);
  EXPECT_TRUE(Map(c).empty());
  EXPECT_FALSE(bSpanConfigUsable(&c));
}

// The two functions differ at the edges. Meeting counts a rectangle that ends exactly at the
// board's left or top edge, but not one that starts at its right edge. Clipping succeeds only when
// some area is left.
TEST(SpanGeometry, RectanglesMeetAndClipAgainstABoard) {
  SPAN_PDEV p{};
  p.cxBoard = 100;
  p.cyBoard = 50;
  SPAN_BOARD b{};
  b.rcl = {100, 50, 200, 100};
  struct Case {
    RECTL r;
    bool meets, clips;
    RECTL out;
  } cases[] = {
      {{50, 60, 100, 70}, true, false, {0, 10, 0, 20}},    // ends exactly at the left edge: meets, nothing left
      {{150, 0, 160, 50}, true, false, {50, 0, 60, 0}},    // ends exactly at the top edge
      {{90, 40, 110, 60}, true, true, {0, 0, 10, 10}},     // across the corner
      {{199, 99, 300, 300}, true, true, {99, 49, 100, 50}},
      {{200, 60, 210, 70}, false, false, {100, 10, 100, 20}},  // starts at the right edge
  };
  for (const Case& k : cases) {
    RECTL out;
    EXPECT_EQ(bool(bSpanRectMeetsBoard(&b, &k.r)), k.meets) << k.r.left << "," << k.r.top;
    // The output is written even when clipping returns false, in board coordinates and held to the
    // board's size. For {50, 60, 100, 70} the left edge is 50 - 100 = -50, raised to 0, and the
    // right edge is 100 - 100 = 0, which leaves an empty width.
    EXPECT_EQ(bool(bSpanClipRectToBoard(&p, &b, &k.r, &out)), k.clips) << k.r.left << "," << k.r.top;
    EXPECT_EQ(out.left, k.out.left);
    EXPECT_EQ(out.top, k.out.top);
    EXPECT_EQ(out.right, k.out.right);
    EXPECT_EQ(out.bottom, k.out.bottom);
  }
}

// The index of an order works as two bits: bit 0 takes the rows from the bottom, bit 1 takes the
// columns from the right. On 3 x 2 boards order 1 therefore begins with 3, 4, 5 and order 2 with
// 2, 1, 0. A copy within the desktop needs such an order so that no board is overwritten before
// its pixels have been read.
TEST(SpanGeometry, OrdersVisitRowsAndColumnsInTheCopysDirection) {
  SPAN_BOARD boards[6]{};
  // The layout is written through pointers into these arrays, so they need one entry per cell and
  // must outlive the record's use.
  ULONG orders[4][6]{};
  SPAN_PDEV p{};
  p.ArrayConfig = Config(3, 2, 0, 0, {0, 1, 2, 3, 4, 5});
  p.pBoards = boards;
  for (int k = 0; k < 4; ++k) p.apulOrder[k] = orders[k];
  p.cxBoard = 640;
  p.cyBoard = 480;
  vSpanComputeLayout(&p);
  const std::vector<ULONG> want[4] = {{0, 1, 2, 3, 4, 5}, {3, 4, 5, 0, 1, 2}, {2, 1, 0, 5, 4, 3}, {5, 4, 3, 2, 1, 0}};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(std::vector<ULONG>(orders[k], orders[k] + 6), want[k]) << "order " << k;
  EXPECT_EQ(p.cxDesktop, 1920);
  EXPECT_EQ(p.cyDesktop, 960);
  // The fixed rectangle holds the board's position times 16. Board 5 sits in column 2 and row 1,
  // so its left edge is 2 * 640 = 1280 before the shift.
  EXPECT_EQ(boards[5].rclFix.left, 1280 << 4);
  EXPECT_EQ(boards[5].rclFix.top, 480 << 4);
}

// An overlap of 700 on boards 640 wide would put the second board at 640 - 700 = -60. The overlap
// in the record itself is set to 0, so later readers of the record agree with the layout.
TEST(SpanGeometry, AnOverlapWiderThanABoardCountsAsNone) {
  SPAN_BOARD boards[2]{};
  ULONG orders[4][2]{};
  SPAN_PDEV p{};
  p.ArrayConfig = Config(2, 1, 700, 0, {0, 1});
  p.pBoards = boards;
  for (int k = 0; k < 4; ++k) p.apulOrder[k] = orders[k];
  p.cxBoard = 640;
  p.cyBoard = 480;
  vSpanComputeLayout(&p);
  EXPECT_EQ(p.ArrayConfig.lOverlapX, 0);
  EXPECT_EQ(boards[1].rcl.left, 640);
  EXPECT_EQ(p.cxDesktop, 1280);
}

// ---- the life cycle ----

TEST_F(SpanTest, DesktopModesDivideIntoBoardsWithTheirOverlaps) {
  // A board's width is the desktop plus the overlap, divided by the columns: (2560 + 64) / 2 =
  // 1312. The second board starts at 1312 - 64 = 1248. A negative overlap is a gap: (2560 - 40) /
  // 2 = 1260, and the second board starts at 1300. In the last case the boards fall back to 640 x
  // 480 but keep the overlap, giving 2 * 640 - 64 = 1216.
  struct Case {
    ULONG cx, cy;
    LONG overlap;
    LONG board_cx, board_cy, right_left, desktop_cx;
  } cases[] = {
      {2560, 1024, 0, 1280, 1024, 1280, 2560},
      {2560, 1024, 64, 1312, 1024, 1248, 2560},
      {2560, 1024, -40, 1260, 1024, 1300, 2560},
      {0, 0, 0, 640, 480, 640, 1280},      // nothing asked: 640 x 480 x 32 at 60 Hz
      {2560, 400, 64, 640, 480, 576, 1216},  // too low: the same
  };
  Adapters(2);
  for (const Case& k : cases) {
    W().stored = Config(2, 1, k.overlap, 0, {0, 1});
    // With no width, the depth and refresh rate are passed as 0 too, so the whole mode is left to
    // the defaults.
    ASSERT_NE(Enable(k.cx, k.cy, k.cx ? 32 : 0, k.cx ? 60 : 0), nullptr) << k.cx << " overlap " << k.overlap;
    EXPECT_EQ(span_->cxBoard, k.board_cx);
    EXPECT_EQ(span_->cyBoard, k.board_cy);
    EXPECT_EQ(span_->pBoards[1].rcl.left, k.right_left);
    EXPECT_EQ(span_->cxDesktop, k.desktop_cx);
    // The engine must be told the size of the whole desktop here. A single board's width would
    // confine drawing to the first column.
    EXPECT_EQ(gdi_.ulHorzRes, static_cast<ULONG>(k.desktop_cx));
    EXPECT_EQ(gdi_.ulPanningHorzRes, static_cast<ULONG>(k.desktop_cx));
    EXPECT_EQ(gdi_.ulHorzSize, 640u);
    EXPECT_EQ(dm_.dmPelsWidth, static_cast<DWORD>(k.desktop_cx));
    EXPECT_EQ(dm_.dmBitsPerPel, 32u);
    EXPECT_EQ(dm_.dmDisplayFrequency, 60u);
    Disable();
  }
}

// The map {2, 0, 3, 1} makes adapter 2 board 0, so the calls follow the map and not the adapter
// numbers. Each phase runs over all four boards before the next begins. The board size comes from
// (2016 + 32) / 2 = 1024 and 1536 / 2 = 768.
TEST_F(SpanTest, EveryBoardIsBuiltWithItsAdapterSelectedAndTheDesktopHooksBoardZerosCalls) {
  Adapters(4);
  W().stored = Config(2, 2, 32, 0, {2, 0, 3, 1});
  ASSERT_NE(Enable(2016, 1536), nullptr);
  ASSERT_TRUE(EnableSurface());
  EXPECT_EQ(W().calls, (std::vector<std::string>{"enable@2", "enable@0", "enable@3", "enable@1", "complete@2",
                                                 "complete@0", "complete@3", "complete@1", "surface@2", "surface@0",
                                                 "surface@3", "surface@1"}));
  EXPECT_EQ(W().target, 2u) << "board 0 is selected between calls";
  EXPECT_EQ(span_->cxBoard, 1024);
  EXPECT_EQ(span_->cyBoard, 768);
  EXPECT_EQ(engine_.surface_hooks(desktop_), 0x529u);
  EXPECT_EQ(desktop_so_->sizlBitmap.cx, 2016);
  EXPECT_EQ(desktop_so_->sizlBitmap.cy, 1536);
  for (ULONG i = 0; i < 4; ++i) {
    const SPAN_BOARD& b = span_->pBoards[i];
    ASSERT_NE(b.pso, nullptr);
    // Each board's surface leads back to its own record, and that record to its cell and to the
    // array. Calls that arrive with a board's surface depend on these links to find their place in
    // the grid.
    EXPECT_EQ(reinterpret_cast<BOARD_PDEV*>(b.pso->dhpdev), b.ppdev);
    EXPECT_EQ(b.ppdev->iBoard, i);
    EXPECT_EQ(b.ppdev->pboard, &b);
    EXPECT_EQ(b.ppdev->pspdev, span_);
  }
  ASSERT_NE(span_->psoStaging, nullptr);
  EXPECT_EQ(span_->psoStaging->sizlBitmap.cx, 1024);

  SPAN_LAYOUT layout{};
  EXPECT_EQ(ulSpanEscape(desktop_so_, ESC_SPAN_LAYOUT, 0, nullptr, sizeof layout, &layout), 1u);
  EXPECT_EQ(layout.cxDesktop, 2016u);
  EXPECT_EQ(layout.cyDesktop, 1536u);
  EXPECT_EQ(layout.cxTile, 1024u);
  EXPECT_EQ(layout.cxOverlap, 32u);
  EXPECT_EQ(layout.cjPixel, 4u);
  EXPECT_EQ(layout.cColumns, 2u);
  EXPECT_EQ(layout.cRows, 2u);
  EXPECT_EQ(layout.ulOne, 1u);
  EXPECT_EQ(layout.ulRefresh, 60u);

  // The log is emptied so that the next check sees the teardown alone: the four surfaces go first,
  // then the boards that own them.
  W().calls.clear();
  Disable();
  EXPECT_EQ(W().calls, (std::vector<std::string>{"nosurface@2", "nosurface@0", "nosurface@3", "nosurface@1",
                                                 "disable@2", "disable@0", "disable@3", "disable@1"}));
  EXPECT_EQ(engine_.memory_blocks(), 0u) << "the record or a surface was left behind";
}

// The width is chosen so that the boards keep a standard size: (2496 + 64) / 2 = 1280. The escape
// reports the board size as the tile, not the distance between tiles, which is 1280 - 64 = 1216.
TEST_F(SpanTest, LayoutEscapeOfTwoWideOverlappedBoards) {
  Adapters(2);
  W().stored = Config(2, 1, 64, 0, {0, 1});
  ASSERT_NE(Enable(2496, 1024), nullptr);
  ASSERT_TRUE(EnableSurface());
  SPAN_LAYOUT l{};
  ASSERT_EQ(ulSpanEscape(desktop_so_, ESC_SPAN_LAYOUT, 0, nullptr, sizeof l, &l), 1u);
  EXPECT_EQ(l.cxDesktop, 2496u);
  EXPECT_EQ(l.cyDesktop, 1024u);
  EXPECT_EQ(l.cxTile, 1280u);
  EXPECT_EQ(l.cyTile, 1024u);
  EXPECT_EQ(l.cxOverlap, 64u);
  EXPECT_EQ(l.cyOverlap, 0u);
  EXPECT_EQ(l.cColumns, 2u);
  EXPECT_EQ(l.cRows, 1u);
}

// The enable stops at the first failing board, undoes the boards already up and leaves adapter 2
// untouched. It does not carry on with fewer boards: the shortened record is stored and takes
// effect at the next start.
TEST_F(SpanTest, AFailingMemberIsDroppedFromTheStoredRecordAndTheEnableFailsCleanly) {
  Adapters(3);
  W().adapters[1].fail_enable = true;
  W().stored = Config(3, 1, 0, 0, {0, 1, 2}, MP_ARRAY_MULTI_SCREEN | MP_ARRAY_REDIRECT | MP_ARRAY_MEMBER);
  EXPECT_EQ(Enable(1920, 480), nullptr);
  EXPECT_EQ(W().calls, (std::vector<std::string>{"enable@0", "enable@1", "disable@0"}));
  ASSERT_EQ(W().set_configs.size(), 1u);
  const MP_ARRAY_CONFIG& s = W().set_configs[0];
  EXPECT_EQ(Map(s), (std::vector<UCHAR>{0, 2}));
  EXPECT_EQ(s.ulColumns, 2u);
  EXPECT_EQ(s.ulRows, 1u);
  EXPECT_EQ(s.ulFlags, MP_ARRAY_MULTI_SCREEN) << "the running system's bits are not stored";
  EXPECT_EQ(W().live_boards, 0);
  EXPECT_EQ(engine_.memory_blocks(), 0u);

  // The next start runs without the member.
  W().calls.clear();
  // Storing the record dropped this bit, so the test sets it again before the next start.
  W().stored.ulFlags |= MP_ARRAY_REDIRECT;
  ASSERT_NE(Enable(1280, 480), nullptr);
  EXPECT_EQ(W().calls, (std::vector<std::string>{"enable@0", "enable@2", "complete@0", "complete@2"}));
}

// A member the miniport cannot select (its adapter did not start this time) is not a failing board: its
// cell stays empty, the array comes up on the boards that are there, and the stored record keeps every
// member, so the next start finds it again. A desktop fill reaches the boards that are there.
TEST_F(SpanTest, AMemberThatCannotBeSelectedLeavesItsCellEmptyAndStaysInTheRecord) {
  Adapters(3);
  W().stored = Config(3, 1, 0, 0, {0, 1, 2});
  // One refusal for adapter 1. It is used up by the first enable, which is why the later start
  // finds the member without a reset here.
  W().refused_selects[1] = 1;
  ASSERT_NE(Enable(1920, 480), nullptr);
  ASSERT_TRUE(EnableSurface());
  EXPECT_TRUE(W().set_configs.empty()) << "a member was dropped from the stored record";
  EXPECT_EQ(W().calls, (std::vector<std::string>{"enable@0", "enable@2", "complete@0", "complete@2", "surface@0",
                                                 "surface@2"}));
  // A null board record marks the empty cell. The cell still counts towards the desktop's width, 3
  // * 640 = 1920, so code that walks the cells must test for null.
  EXPECT_EQ(span_->pBoards[1].ppdev, nullptr);
  EXPECT_EQ(desktop_so_->sizlBitmap.cx, 1920);
  RECTL r{100, 10, 1800, 20};
  W().blits.clear();
  // The rectangle from 100 to 1800 touches all three cells of 640. The ROP 0 is blackness and
  // needs no brush, so null is passed.
  EXPECT_TRUE(bSpanBitBlt(desktop_so_, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr, nullptr, nullptr, 0));
  ASSERT_EQ(W().blits.size(), 2u);
  EXPECT_EQ(W().blits[0].target, 0);
  EXPECT_EQ(W().blits[1].target, 2);
  Disable();

  // The next start selects every member.
  W().calls.clear();
  ASSERT_NE(Enable(1920, 480), nullptr);
  EXPECT_EQ(W().calls, (std::vector<std::string>{"enable@0", "enable@1", "enable@2", "complete@0", "complete@1",
                                                 "complete@2"}));

  // No member there at all: no device, and still nothing dropped.
  Disable();
  W().refused_selects = {{0, 1}, {1, 1}, {2, 1}};
  EXPECT_EQ(Enable(1920, 480), nullptr);
  EXPECT_TRUE(W().set_configs.empty());
  EXPECT_EQ(W().live_boards, 0);
}

// Removing the last member leaves an empty map, and the multi-screen flag is cleared with it.
TEST_F(SpanTest, TheLastMemberFailingSwitchesTheArrayOff) {
  Adapters(1);
  W().adapters[0].fail_enable = true;
  W().stored = Config(1, 1, 0, 0, {0});
  EXPECT_EQ(Enable(640, 480), nullptr);
  ASSERT_EQ(W().set_configs.size(), 1u);
  EXPECT_EQ(W().set_configs[0].aucArrayMap[0], 0xFF);
  EXPECT_EQ(W().set_configs[0].ulFlags & MP_ARRAY_MULTI_SCREEN, 0u);
}

// In these cases the record or the mode is at fault and not a member, so the enable gives up
// before it calls a board and before it stores anything. A gap of 700 leaves 600 - 700 = -100 for
// the boards, and 70000 is beyond 32767, the largest 15-bit value.
TEST_F(SpanTest, UnusableRecordsAndModesGiveNoDeviceAndLoseNothing) {
  Adapters(2);
  struct Case {
    const char* what;
    MP_ARRAY_CONFIG c;
    ULONG cx, cy;
  } cases[] = {
      {"array off", Config(2, 1, 0, 0, {0, 1}, 0), 1280, 480},
      {"no member", Config(2, 1, 0, 0, {}), 1280, 480},
      {"no grid", Config(0, 7, 0, 0, {0, 1}), 1280, 480},
      {"desktop narrower than the overlaps", Config(2, 1, -700, 0, {0, 1}), 600, 480},
      {"desktop past 15 bits", Config(2, 1, 0, 0, {0, 1}), 70000, 480},
  };
  for (const Case& k : cases) {
    W().stored = k.c;
    W().set_configs.clear();
    W().calls.clear();
    EXPECT_EQ(Enable(k.cx, k.cy), nullptr) << k.what;
    EXPECT_TRUE(W().set_configs.empty()) << k.what;
    EXPECT_TRUE(W().calls.empty()) << k.what;
    EXPECT_EQ(W().live_boards, 0) << k.what;
  }
  std::memset(W().stored.aucArrayMap, 0, sizeof W().stored.aucArrayMap);  // no end marker
  // The flag is set so that the refusal comes from the map and not from an array that is switched
  // off.
  W().stored.ulFlags = MP_ARRAY_MULTI_SCREEN;
  EXPECT_EQ(Enable(1280, 480), nullptr);
  EXPECT_EQ(engine_.memory_blocks(), 0u);
}

TEST_F(SpanTest, AssertModeStopsCallingAfterTheFirstRefusalAndTheBracketHoldsRouting) {
  Adapters(3);
  W().stored = Config(3, 1, 0, 0, {0, 1, 2});
  ASSERT_NE(Enable(1920, 480), nullptr);
  ASSERT_TRUE(EnableSurface());
  W().adapters[1].fail_assert = true;
  W().calls.clear();
  // The array was switched off meanwhile: the bracket keeps the miniport routing for the loop only.
  W().stored.ulFlags = 0;
  // The refusal of adapter 1 ends the loop, so adapter 2 gets no call. The closing steps still run
  // on this path: routing goes back to 0 and board 0 is selected again.
  EXPECT_FALSE(bSpanAssertMode(reinterpret_cast<DHPDEV>(span_), FALSE));
  EXPECT_EQ(W().calls, (std::vector<std::string>{"assert@0", "assert@1"}));
  EXPECT_EQ(W().redirect_flags, (std::vector<ULONG>{MP_ARRAY_REDIRECT, 0}));
  EXPECT_EQ(W().target, 0u);

  W().redirect_flags.clear();
  W().stored.ulFlags = MP_ARRAY_MULTI_SCREEN;
  W().adapters[1].fail_assert = false;
  EXPECT_TRUE(bSpanAssertMode(reinterpret_cast<DHPDEV>(span_), TRUE));
  EXPECT_TRUE(W().redirect_flags.empty()) << "routing was on: the bracket leaves it alone";
}

TEST_F(SpanTest, EntriesRefuseARecordWithoutTheSignature) {
  SPAN_PDEV fake{};
  fake.ulSignature = 3008;
  EXPECT_FALSE(bSpanAssertMode(reinterpret_cast<DHPDEV>(&fake), TRUE));
  // The signature is checked before the record is used, so a foreign pointer yields failure
  // without any request to the miniport, as the empty log of codes shows below.
  EXPECT_EQ(hsurfSpanEnableSurface(reinterpret_cast<DHPDEV>(&fake)), nullptr);
  SURFOBJ so{};
  so.dhsurf = reinterpret_cast<DHSURF>(&fake);
  // A surface that is not the desktop knows none of the array's escapes.
  EXPECT_EQ(ulSpanEscape(&so, ESC_SPAN_LAYOUT, 0, nullptr, 0, nullptr), 0u);
  EXPECT_TRUE(W().codes.empty());
}

}  // namespace

// The layout pass on the pending positions: swaps, drops, gaps, snapping, the grid and the origin, one
// table of cases; then the routines whose edge cases the table cannot reach.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tilewain.h"

namespace {

// Just {x, y} gives an attached 1024x768 display; size and attachment are spelled out where a case
// needs others.
struct Screen {
  LONG x, y;
  DWORD w = 1024, h = 768;
  bool attached = true;
};

// Fills the table: display 0 is the primary; the settings in effect are the given places.
void Table(const std::vector<Screen>& screens) {
  // The free comes before the memset, which would wipe the pointers the entries still hold.
  FreeDisplayTable();
  std::memset(DisplayTable, 0, sizeof DisplayTable);
  // The count is not checked against the size of DisplayTable; the largest table built here has 21
  // displays.
  DisplayCount = static_cast<int>(screens.size());
  PrimaryDisplay = SelectedDisplay = 0;
  for (int i = 0; i < DisplayCount; ++i) {
    DISPLAY_ENTRY& d = DisplayTable[i];
    const Screen& s = screens[i];
    d.PendingMode.dmSize = kDevModeSize;
    d.PendingMode.dmPosition = {s.x, s.y};
    d.PendingMode.dmPelsWidth = s.w;
    d.PendingMode.dmPelsHeight = s.h;
    // Copied while dmFields is still 0 from the memset, so at the start no display is marked to
    // move and each is at its place in effect.
    d.ModeInEffect = d.PendingMode;
    d.Device.StateFlags = (s.attached ? DISPLAY_DEVICE_ATTACHED_TO_DESKTOP : 0) | (i == 0 ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
    d.AppliedStateFlags = d.Device.StateFlags;
    d.DeviceNumber = kNoDevice;
    // Unattached displays start active too, so a test can see the layout pass clear the flag.
    d.Flags = DF_ACTIVE;
  }
}

// Joins the pending positions in table order, so one string comparison checks all displays at
// once; sizes are not part of it.
std::string Places() {
  std::string s;
  for (int i = 0; i < DisplayCount; ++i) {
    const POINTL p = DisplayTable[i].PendingMode.dmPosition;
    s += "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
  }
  return s;
}

struct LayoutCase {
  const char* name;
  std::vector<Screen> screens;
  int moved;
  POINTL drop;  // where the moved display was put (its place in the table is its place before)
  bool snap;
  const char* want;
};

class LayoutPass : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutPass, EndsWhereExpected) {
  const LayoutCase& c = GetParam();
  Options = GLOBAL_OPTIONS{};
  Options.SnapToEdge = c.snap;
  Table(c.screens);
  DISPLAY_ENTRY& m = DisplayTable[c.moved];
  // UpdateLayout gets the place and size before the drag through these globals, so they must be
  // read before the drop overwrites the pending position.
  LastPosition = m.PendingMode.dmPosition;
  LastSize = {static_cast<LONG>(m.PendingMode.dmPelsWidth), static_cast<LONG>(m.PendingMode.dmPelsHeight)};
  m.PendingMode.dmPosition = c.drop;
  UpdateLayout(c.moved);
  EXPECT_EQ(Places(), c.want);
  // The primary ends at the origin, and every display away from its place in effect is marked to move.
  for (int i = 0; i < DisplayCount; ++i) {
    // Checked both ways: in AGapOf300Closes the display is dropped at 1324 but ends at 1024, its
    // place in effect, so the mark must be clear.
    const DEVMODEA& p = DisplayTable[i].PendingMode;
    const bool moved = p.dmPosition.x != DisplayTable[i].ModeInEffect.dmPosition.x ||
                       p.dmPosition.y != DisplayTable[i].ModeInEffect.dmPosition.y;
    EXPECT_EQ((p.dmFields & DM_POSITION) != 0, moved) << i;
  }
}

const std::vector<Screen> kRow = {{0, 0}, {1024, 0}, {2048, 0}};
const std::vector<Screen> kPair = {{0, 0}, {1024, 0}};

// Expected places are relative to the primary. When the primary is dropped at (0,-2000), display 1
// ends at (0,768), which means the primary came to rest directly above it. A result of (1023,768)
// puts the display's left column under the primary's last column, 1023, so their edges share one
// pixel; at (1024,768) they would meet only at a corner.
INSTANTIATE_TEST_SUITE_P(
    Cases, LayoutPass,
    ::testing::Values(
        LayoutCase{"DropOnTheMiddleHalfSwaps", kRow, 1, {2100, 50}, true, "(0,0)(2048,0)(1024,0)"},
        LayoutCase{"DropOnTheOuterQuarterIsResolvedBesideIt", kRow, 1, {2848, 0}, true, "(0,0)(2048,0)(1024,0)"},
        LayoutCase{"DropOverTheRightPartEndsFlush", {{0, 0}, {0, 768}}, 1, {600, 0}, true, "(0,0)(1024,0)"},
        LayoutCase{"AGapOf300Closes", kPair, 1, {1324, 0}, true, "(0,0)(1024,0)"},
        LayoutCase{"ADiagonalGapSnapsUnderTheNeighbour", kPair, 1, {1124, 868}, true, "(0,0)(0,768)"},
        LayoutCase{"ADiagonalGapWithoutSnappingSharesOnePixel", kPair, 1, {1124, 868}, false, "(0,0)(1023,768)"},
        LayoutCase{"ACornerIsNoEdge", kPair, 1, {1024, 768}, false, "(0,0)(1023,768)"},
        LayoutCase{"ToTheLeftWithAGap", kPair, 1, {-1324, 0}, true, "(0,0)(-1024,0)"},
        LayoutCase{"ThePrimaryMovedAwayComesBackToTheOrigin", kPair, 0, {0, -2000}, true, "(0,0)(0,768)"},
        LayoutCase{"TwoAtOnePlaceMakeAGrid", {{0, 0}, {0, 0}}, 0, {0, 0}, true, "(0,0)(1024,0)"},
        LayoutCase{"AnUnattachedDisplayInsideGoesBesideTheUnion",
                   {{0, 0}, {1024, 0}, {100, 100, 640, 480, false}}, 2, {100, 100}, true, "(0,0)(1024,0)(2048,0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LayoutRoutines, NearestCornerIsFoundInSixtyFourBits) {
  // The far display's corner lies 48,489 pixels away: its squared distance does not fit 31 bits.
  Options = GLOBAL_OPTIONS{};
  Options.SnapToEdge = FALSE;
  // Display 1 ends at x = -47365, so the squared distance is 48489² + 100² = 2,351,193,121.
  // Wrapped to 32 bits that is negative and would beat the true nearest corner, display 0's, at
  // 100² + 100² = 20,000.
  Table({{0, 0}, {-48389, 0}, {1124, 868}});
  PushDisplayOut(2, 9);
  EXPECT_EQ(Places(), "(0,0)(-48389,0)(1023,768)");
}

TEST(LayoutRoutines, AbsurdPlacesAndSizesFromAFileStillEndInOnePiece) {
  Options = GLOBAL_OPTIONS{};
  Table({{0, 0}, {INT32_MAX, INT32_MIN, 0xFFFFFFFF, 0xFFFFFFFF}, {INT32_MIN, INT32_MAX, 800, 600}});
  // Display 0 is passed as moved but has not left its place, so the pass has to bring in the other
  // two although neither was dragged.
  LastPosition = {0, 0};
  LastSize = {1024, 768};
  UpdateLayout(0);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.x, 0);
  EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.y, 0);
  // Every display touches the desktop: none is left millions of pixels away.
  for (int i = 1; i < 3; ++i) {
    const POINTL p = DisplayTable[i].PendingMode.dmPosition;
    // The bound is 131,072 pixels: no exact place is expected, only one far from the 32-bit limits
    // where these displays began.
    EXPECT_LT(std::abs(p.x), 1 << 17) << i;
    EXPECT_LT(std::abs(p.y), 1 << 17) << i;
  }
}

TEST(LayoutRoutines, AGapOnOneAxisOnlyIsNotClosedHere) {
  Options = GLOBAL_OPTIONS{};
  // Display 1 starts 10 pixels past the right edge at 1024, and both cover the same rows, so the
  // gap is in x alone.
  Table({{0, 0}, {1034, 0}});
  CloseGaps(1);
  EXPECT_EQ(Places(), "(0,0)(1034,0)");
}

TEST(LayoutRoutines, TheGridTakesColumnsAndRowsFromTheCount) {
  struct {
    int n;
    POINTL last;
  } cases[] = {{8, {700, 0}}, {9, {200, 200}}, {10, {100, 200}}, {21, {400, 200}}};
  for (auto& c : cases) {
    // All start at one place, and at 100x100 a position divided by 100 is its column and row.
    std::vector<Screen> s(c.n, Screen{5000, 5000, 100, 100});
    Table(s);
    ArrangeGrid();
    const POINTL p = DisplayTable[c.n - 1].PendingMode.dmPosition;
    EXPECT_EQ(p.x, c.last.x) << c.n;
    EXPECT_EQ(p.y, c.last.y) << c.n;
    EXPECT_EQ(DisplayTable[0].PendingMode.dmPosition.x, 0) << c.n;
  }
}

TEST(LayoutRoutines, ADetachedArrayMemberIsLeftWhereItIs) {
  Options = GLOBAL_OPTIONS{};
  Table({{0, 0}, {5000, 5000, 1024, 768, false}, {1024, 0}});
  MP_ARRAY_CONFIG records[2] = {};
  std::memset(records[0].aucArrayMap, 0xFF, sizeof records[0].aucArrayMap);
  // Display 0's map names device 5, which is display 1, so display 1 is the member and display 0,
  // device 4, is not.
  records[0].aucArrayMap[0] = 5;
  records[1] = records[0];
  DisplayTable[0].ArrayConfig = &records[0];
  DisplayTable[0].DeviceNumber = 4;
  DisplayTable[1].DeviceNumber = 5;
  LastPosition = {0, 0};
  LastSize = {1024, 768};
  UpdateLayout(0);
  // Unlike the unattached display in the table of cases, which is put beside the union, an array
  // member keeps its place and loses DF_ACTIVE.
  EXPECT_EQ(Places(), "(0,0)(5000,5000)(1024,0)");
  EXPECT_FALSE(DisplayTable[1].Flags & DF_ACTIVE);
  EXPECT_TRUE(IsArrayMember(1));
  EXPECT_FALSE(IsArrayMember(0));
  EXPECT_EQ(FindDisplayByDevice(5), 1u);
  EXPECT_EQ(FindDisplayByDevice(kNoDevice), kNoDevice) << "display 2's unknown number (255) names no display";
  // The map's 0xFF filler equals display 2's unknown number, so the end mark must not be matched
  // as a device.
  EXPECT_FALSE(IsArrayMember(2));
  // The records are on this test's stack while the table outlives it, so the pointer must not stay
  // behind.
  DisplayTable[0].ArrayConfig = nullptr;
}

TEST(LayoutRoutines, AMapIsReadToSixtyFourEntriesOrItsEnd) {
  Table({{0, 0}, {1024, 0}, {2048, 0}});
  MP_ARRAY_CONFIG records[2] = {};
  std::memset(records[0].aucArrayMap, 7, sizeof records[0].aucArrayMap);  // no end mark at all
  // Display 2 has device number 9, so reading one entry too many would make it a member.
  records[0].aucArrayMap[64] = 9;  // past the 64 members: not read
  DisplayTable[0].ArrayConfig = &records[0];
  DisplayTable[1].DeviceNumber = 7;
  DisplayTable[2].DeviceNumber = 9;
  EXPECT_TRUE(IsArrayMember(1));
  EXPECT_FALSE(IsArrayMember(2));
  // Entries 1 to 63 still hold 7, display 1's number, so a reader that skipped the mark instead of
  // stopping would still find it.
  records[0].aucArrayMap[0] = 0xFF;
  EXPECT_FALSE(IsArrayMember(1)) << "the end mark ends the map";
  DisplayTable[0].ArrayConfig = nullptr;
}

}  // namespace

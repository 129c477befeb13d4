// The mode test's pattern: a blue field, the largest centred circle in white with a black inside, and the
// black fill that ends the test.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

// Draws the mode test's pattern into a small window and runs the timed mode test itself, judging
// both by their visible effects. PatternTest calls the drawing functions directly and reads pixels
// back. DetachedModeTest scans two fake displays in SetUp, then passes the unattached one to
// TestMode and looks at its result, the sleeps it asked for and the display changes recorded after
// the scan.
class PatternTest : public ToolTest {};

TEST_F(PatternTest, TheCircleFillsTheShorterSideAndBlackCoversAll) {
  HWND window = nullptr;
  Run([&window] {
    // A popup without a frame, as large as the pattern, so window pixels and pattern coordinates
    // agree.
    window = CreateWindowExA(0, "ToolHarness", "", WS_POPUP | WS_VISIBLE, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
    HDC dc = GetDC(window);
    DISPLAY_ENTRY d{};
    d.PendingMode.dmDisplayFrequency = 75;
    DrawCircle(dc, &d, 64, 48, 0);
    ReleaseDC(window, dc);
  });
  ASSERT_NE(window, nullptr);
  // A pixel that cannot be read becomes CLR_INVALID, which equals none of the colours expected
  // below.
  auto at = [&](int x, int y) { return sim::user::WindowPixel(window, x, y).value_or(CLR_INVALID); };
  // A COLORREF holds blue in its high colour byte, so 0xFF0000 is blue.
  EXPECT_EQ(at(2, 40), 0xFF0000u) << "blue outside the circle";
  EXPECT_EQ(at(60, 2), 0xFF0000u);
  EXPECT_EQ(at(32, 30), 0u) << "black inside";
  EXPECT_EQ(at(32, 47), 0xFFFFFFu) << "the white pen at the bottom of the ellipse (8, 0, 56, 48)";
  EXPECT_EQ(at(8, 24), 0xFFFFFFu) << "and at its left";
  // The circle is 48 wide, so it starts at (64 - 48) / 2 = 8; x = 4 would only be covered if it
  // were stretched to the width.
  EXPECT_EQ(at(4, 24), 0xFF0000u);
  Run([window] {
    HDC dc = GetDC(window);
    FillBlack(dc, 64, 48);
    ReleaseDC(window, dc);
  });
  // (32, 47) was white pen before, so black there shows the fill covers the old drawing.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 47}, std::pair{32, 47}}) EXPECT_EQ(at(x, y), 0u) << x << "," << y;
}

}  // namespace
}  // namespace tilewain_test

namespace tilewain_test {
namespace {

class DetachedModeTest : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    DisplayDesc a = TorquineDisplay(std::make_shared<FakeDriver>(), 0, true);
    a.primary = true;
    DisplayDesc b = TorquineDisplay(std::make_shared<FakeDriver>(), 1, false);
    b.modes.push_back({800, 600, 32, 60});
    Devices({a, b});
    Run([] { ScanDisplays(); });
    desktop.hooks.sleep = [this](DWORD ms) { sleeps.push_back(ms); };
    // Taken after the scan, so changes[before] is the first change the test itself causes.
    before = desktop.displays().changes().size();
  }
  std::vector<DWORD> sleeps;
  std::size_t before = 0;
};

TEST_F(DetachedModeTest, ADetachedDisplayShowsThePendingModeOnItsOwnDc) {
  BOOL drawn = FALSE;
  Run([&drawn] {
    DISPLAY_ENTRY& d = DisplayTable[1];
    d.PendingMode.dmPelsWidth = 800;
    d.PendingMode.dmPelsHeight = 600;
    d.PendingMode.dmBitsPerPel = 32;
    d.PendingMode.dmDisplayFrequency = 60;
    drawn = TestMode(&d);
  });
  // Longer than the 5000 ms pause expected below, so TestMode can return before Finished is
  // checked.
  script.run_for(6000);
  ASSERT_TRUE(Finished());
  EXPECT_TRUE(drawn);
  EXPECT_EQ(sleeps, std::vector<DWORD>{5000});
  const auto changes = desktop.displays().changes();
  ASSERT_GE(changes.size(), before + 1);
  EXPECT_EQ(changes[before].mode->dmPelsWidth, 800u);
  // The mask is the DEVMODE bits for depth, width, height, display flags and frequency.
  EXPECT_EQ(changes[before].mode->dmFields & 0x7C0000u, 0x7C0000u);
  EXPECT_FALSE(desktop.displays().device(1).attached) << "the display is set back when the DC goes";
}

TEST_F(DetachedModeTest, AModeTheDisplayCannotShowChangesNothing) {
  // Starts as TRUE so that FALSE can only come from TestMode.
  BOOL drawn = TRUE;
  Run([&drawn] {
    DISPLAY_ENTRY& d = DisplayTable[1];
    d.PendingMode.dmPelsWidth = 1920;
    d.PendingMode.dmPelsHeight = 1080;
    drawn = TestMode(&d);
  });
  EXPECT_TRUE(Finished());
  EXPECT_FALSE(drawn);
  EXPECT_TRUE(sleeps.empty());
  EXPECT_EQ(desktop.displays().changes().size(), before);
}

}  // namespace
}  // namespace tilewain_test

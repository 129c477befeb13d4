// The mode test's pattern: a blue field, the largest centred circle in white with a black inside, and the
// black fill that ends the test.
#include "tool_fixture.h"

namespace tilewain_test {
namespace {

class PatternTest : public ToolTest {};

TEST_F(PatternTest, TheCircleFillsTheShorterSideAndBlackCoversAll) {
  HWND window = nullptr;
  Run([&window] {
    window = CreateWindowExA(0, "ToolHarness", "", WS_POPUP | WS_VISIBLE, 0, 0, 64, 48, nullptr, nullptr, nullptr, nullptr);
    HDC dc = GetDC(window);
    DISPLAY_ENTRY d{};
    d.PendingMode.dmDisplayFrequency = 75;
    DrawCircle(dc, &d, 64, 48, 0);
    ReleaseDC(window, dc);
  });
  ASSERT_NE(window, nullptr);
  auto at = [&](int x, int y) { return sim::user::WindowPixel(window, x, y).value_or(CLR_INVALID); };
  EXPECT_EQ(at(2, 40), 0xFF0000u) << "blue outside the circle";
  EXPECT_EQ(at(60, 2), 0xFF0000u);
  EXPECT_EQ(at(32, 30), 0u) << "black inside";
  EXPECT_EQ(at(32, 47), 0xFFFFFFu) << "the white pen at the bottom of the ellipse (8, 0, 56, 48)";
  EXPECT_EQ(at(8, 24), 0xFFFFFFu) << "and at its left";
  EXPECT_EQ(at(4, 24), 0xFF0000u);
  Run([window] {
    HDC dc = GetDC(window);
    FillBlack(dc, 64, 48);
    ReleaseDC(window, dc);
  });
  for (auto [x, y] : {std::pair{0, 0}, std::pair{63, 47}, std::pair{32, 47}}) EXPECT_EQ(at(x, y), 0u) << x << "," << y;
}

}  // namespace
}  // namespace tilewain_test

// The drawing calls on a window's DC: exact pixels (right and bottom exclusive), colours as COLORREF, clipping
// to the window, and text in the DejaVu faces.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "user/gdi.h"
#include "user/testing.h"

namespace {

using sim::user::WindowPixel;

// Tests drawing through the DC of a 64 x 48 popup window and reads the results back pixel by
// pixel. SetUp registers a window class, creates the window, takes its DC and paints it white; the
// tests draw through that shared dc and check pixels with At, which looks at the window rather
// than the DC. A test that selects its own pen or brush puts a stock object back before deleting
// it, and TearDown releases the DC.
LRESULT GdiPlain(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// The client area is white when a test body starts, so a pixel of another colour was written by
// that test.
class GdiTest : public sim::user::testing::UserTest {
 protected:
  void SetUp() override {
    WNDCLASSA wc{};
    wc.lpfnWndProc = GdiPlain;
    wc.lpszClassName = "Canvas";
    ASSERT_TRUE(RegisterClassA(&wc));
    // WS_POPUP without a border or caption style leaves the whole 64 x 48 as client area, so valid
    // DC coordinates run from 0 to 63 and from 0 to 47.
    wnd = CreateWindowExA(0, "Canvas", "", WS_POPUP | WS_VISIBLE, 100, 100, 64, 48, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(wnd, nullptr);
    dc = GetDC(wnd);
    RECT all{0, 0, 64, 48};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  }
  void TearDown() override { ReleaseDC(wnd, dc); }
  // A point without a pixel becomes CLR_INVALID, which equals no RGB value, so a comparison with a
  // real colour fails instead of passing by chance.
  COLORREF At(int x, int y) { return WindowPixel(wnd, x, y).value_or(CLR_INVALID); }

  HWND wnd = nullptr;
  HDC dc = nullptr;
};

constexpr COLORREF kWhite = RGB(255, 255, 255), kRed = RGB(255, 0, 0), kBlack = 0;

TEST_F(GdiTest, FillRectCoversLeftTopAndStopsBeforeRightBottom) {
  HBRUSH red = CreateSolidBrush(kRed);
  RECT r{2, 3, 6, 5};
  ASSERT_TRUE(FillRect(dc, &r, red));
  // The points lie on both sides of the edges: 2,3 to 6,5 fills columns 2 to 5 and rows 3 and 4,
  // so (5, 4) is the last red pixel while (6, 3) and (2, 5) stay white.
  struct Case {
    int x, y;
    COLORREF c;
  } cases[] = {{2, 3, kRed}, {5, 4, kRed}, {6, 3, kWhite}, {2, 5, kWhite}, {1, 3, kWhite}, {2, 2, kWhite}};
  for (const Case& c : cases) EXPECT_EQ(At(c.x, c.y), c.c) << c.x << "," << c.y;
  DeleteObject(red);
}

TEST_F(GdiTest, RectangleFramesWithThePenAndFillsWithTheBrush) {
  HPEN pen = CreatePen(PS_SOLID, 1, kBlack);
  HBRUSH fill = CreateSolidBrush(RGB(0, 0, 255));
  SelectObject(dc, pen);
  SelectObject(dc, fill);
  // The frame lies inside the exclusive right and bottom too: the outline takes columns 10 and 14
  // and rows 10 and 13, which leaves columns 11 to 13 and rows 11 and 12 for the blue fill.
  ASSERT_TRUE(Rectangle(dc, 10, 10, 15, 14));
  struct Case {
    int x, y;
    COLORREF c;
  } cases[] = {{10, 10, kBlack}, {14, 10, kBlack}, {10, 13, kBlack}, {14, 13, kBlack}, {12, 10, kBlack},
               {11, 11, RGB(0, 0, 255)}, {13, 12, RGB(0, 0, 255)}, {15, 10, kWhite}, {10, 14, kWhite}};
  for (const Case& c : cases) EXPECT_EQ(At(c.x, c.y), c.c) << c.x << "," << c.y;
  // The stock objects go in first, because a pen or brush must not be deleted while it is selected
  // into a DC.
  SelectObject(dc, GetStockObject(BLACK_PEN));
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(pen);
  DeleteObject(fill);
}

TEST_F(GdiTest, LinesLeaveTheirLastPixelOut) {
  MoveToEx(dc, 0, 20, nullptr);
  ASSERT_TRUE(LineTo(dc, 5, 20));
  for (int x = 0; x < 5; ++x) EXPECT_EQ(At(x, 20), kBlack) << x;
  EXPECT_EQ(At(5, 20), kWhite);
  POINT p;
  // MoveToEx hands back the position it replaces, which shows that LineTo moved to its end point
  // (5, 20) although it did not draw that pixel.
  MoveToEx(dc, 0, 0, &p);
  EXPECT_EQ(p.x, 5);
  EXPECT_EQ(p.y, 20);
}

TEST_F(GdiTest, SetPixelStoresTheColourTheOtherCallsDraw) {
  ASSERT_EQ(SetPixel(dc, 30, 30, RGB(1, 2, 3)), RGB(1, 2, 3));
  EXPECT_EQ(At(30, 30), RGB(1, 2, 3));
  EXPECT_EQ(GetPixel(dc, 30, 30), RGB(1, 2, 3));
  HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
  RECT r{31, 30, 32, 31};
  FillRect(dc, &r, b);
  EXPECT_EQ(At(31, 30), At(30, 30));
  DeleteObject(b);
  // Outside the window: nothing written, CLR_INVALID.
  EXPECT_EQ(SetPixel(dc, 64, 0, kRed), CLR_INVALID);
  EXPECT_EQ(SetPixel(dc, -1, 0, kRed), CLR_INVALID);
}

TEST_F(GdiTest, EllipseFillsItsMiddleAndLeavesItsCorners) {
  HBRUSH b = CreateSolidBrush(kRed);
  SelectObject(dc, b);
  // The box has its centre at (30, 28) and its last pixel at (39, 35). An ellipse touches its box
  // just at the middle of each side, so the corners keep the background.
  ASSERT_TRUE(Ellipse(dc, 20, 20, 40, 36));
  EXPECT_EQ(At(30, 28), kRed);
  EXPECT_EQ(At(20, 20), kWhite);
  EXPECT_EQ(At(39, 35), kWhite);
  EXPECT_EQ(At(30, 20), kBlack) << "the top of the outline";
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
  DeleteObject(b);
}

TEST_F(GdiTest, TransparentHatchKeepsTheBackgroundBetweenItsLines) {
  HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, RGB(0xA0, 0xA0, 0xA0));
  SetBkMode(dc, TRANSPARENT);
  RECT r{0, 0, 16, 16};
  FillRect(dc, &r, hatch);
  int hatched = 0, kept = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Each comparison adds 0 or 1. A pixel of a third colour lands in neither count and makes
      // the sum below fall short of 16 x 16.
      hatched += At(x, y) == RGB(0xA0, 0xA0, 0xA0);
      kept += At(x, y) == kWhite;
    }
  EXPECT_GT(hatched, 0);
  EXPECT_GT(kept, hatched);
  EXPECT_EQ(hatched + kept, 256) << "nothing but the hatch and the background";
  DeleteObject(hatch);
}

TEST_F(GdiTest, TextIsDrawnInTheTextColourAndMeasured) {
  SIZE s{};
  ASSERT_TRUE(GetTextExtentPoint32A(dc, "Tessivo", 7, &s));
  EXPECT_GT(s.cx, 30);
  EXPECT_GT(s.cy, 8);
  SetTextColor(dc, kRed);
  SetBkMode(dc, TRANSPARENT);
  RECT r{0, 0, 64, 20};
  DrawTextA(dc, "WWW", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  // Red text on white keeps red at 255 while green falls with coverage, so a pixel counts once
  // green is below 195. Untouched white has a difference of 0 and does not count.
  int red = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 64; ++x) red += GetRValue(At(x, y)) > GetGValue(At(x, y)) + 60;  // anti-aliased edges count
  EXPECT_GT(red, 20);
  // Code page 1252: 0x99 is the trade mark sign, not a hole.
  EXPECT_EQ(sim::user::FromAnsi("\x99"), u"\u2122");
  EXPECT_EQ(sim::user::ToAnsi(u"\u2122\u20AC"), "\x99\x80");
  SIZE tm{}, q{};
  GetTextExtentPoint32A(dc, "\x99", 1, &tm);
  GetTextExtentPoint32A(dc, "?", 1, &q);
  // Equal widths would hint that the sign had been replaced by a question mark before it was
  // measured.
  EXPECT_NE(tm.cx, q.cx);
}

TEST_F(GdiTest, AnAmpersandUnderlinesTheNextCharacterUnlessPrefixesAreOff) {
  // Each case draws its text and a reference at the same place; what differs must be one underline row
  // under the marked character, as wide as its advance.
  struct Case {
    const char* text;
    UINT format;
    const char* reference;  // drawn with DT_NOPREFIX
    const char* before;     // the text left of the underlined character (null: no underline)
    const char* marked;
  } cases[] = {
      {"&Open", 0, "Open", "", "O"},
      {"Ope&n", 0, "Open", "Ope", "n"},
      {"E&xit", DT_CENTER, "Exit", "E", "x"},
      {"A&&B", 0, "A&B", nullptr, nullptr},
      {"&Open", DT_NOPREFIX, "&Open", nullptr, nullptr},
      {"Open&", 0, "Open", nullptr, nullptr},
  };
  SetBkMode(dc, TRANSPARENT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RECT all{0, 0, 64, 48};
    RECT r{0, 0, 64, 24};
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawTextA(dc, c.reference, -1, &r, c.format | DT_NOPREFIX | DT_SINGLELINE);
    // Stored row by row, so the pixel (x, y) is found at index y * 64 + x.
    std::vector<COLORREF> reference;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 64; ++x) reference.push_back(At(x, y));
    FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    DrawTextA(dc, c.text, -1, &r, c.format | DT_SINGLELINE);
    std::vector<POINT> changed;
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 64; ++x)
        if (At(x, y) != reference[y * 64 + x]) changed.push_back(POINT{x, y});
    if (!c.before) {
      EXPECT_TRUE(changed.empty());
      continue;
    }
    SIZE whole{}, left{}, mark{};
    GetTextExtentPoint32A(dc, c.reference, static_cast<int>(std::strlen(c.reference)), &whole);
    GetTextExtentPoint32A(dc, c.before, static_cast<int>(std::strlen(c.before)), &left);
    GetTextExtentPoint32A(dc, c.marked, 1, &mark);
    // Centred text starts after half of the free width: a text 24 wide starts at (64 - 24) / 2 =
    // 20. The width comes from the reference, which has no prefix character in it.
    const LONG origin = (c.format & DT_CENTER) ? (64 - whole.cx) / 2 : 0;
    ASSERT_FALSE(changed.empty());
    // The points were gathered from the top row down, so the first one gives the highest changed
    // row; the last loop then shows that no other row changed.
    const LONG row = changed.front().y;
    EXPECT_GT(row, whole.cy / 2) << "below the letters' middle";
    EXPECT_LT(row, whole.cy) << "inside the line";
    for (int x = 0; x < 64; ++x) {
      const bool under = x >= origin + left.cx && x < origin + left.cx + mark.cx;
      EXPECT_EQ(At(x, row), under ? kBlack : reference[row * 64 + x]) << x;
    }
    for (const POINT& p : changed) EXPECT_EQ(p.y, row) << "only the underline row changes";
  }
}

TEST_F(GdiTest, BadHandlesAreRefused) {
  RECT r{0, 0, 1, 1};
  EXPECT_FALSE(FillRect(reinterpret_cast<HDC>(0x1234), &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))));
  EXPECT_FALSE(FillRect(dc, &r, reinterpret_cast<HBRUSH>(0x5678)));
  EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(0x5678)), nullptr);
  EXPECT_FALSE(DeleteObject(GetStockObject(BLACK_PEN))) << "stock objects stay";
  // 9 is none of the six hatch styles, HS_HORIZONTAL (0) to HS_DIAGCROSS (5).
  EXPECT_EQ(CreateHatchBrush(9, 0), nullptr);
  EXPECT_EQ(At(0, 0), kWhite);
}

}  // namespace

// The test patterns and the identify overlay: each pattern is drawn with GDI into a borderless topmost
// window that covers one display's desktop rectangle. Every routine draws the area (0, 0)-(width, height);
// a pattern whose cell or step would be 0 pixels (a display smaller than its divisor) stops instead of
// looping, and a display of no size gets nothing drawn.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "tilewain.h"

namespace {

constexpr char kPatternsClass[] = "TestPatternWin";
constexpr UINT_PTR kIdentifyTimer = 1;
constexpr UINT kIdentifyMs = 3000;
constexpr COLORREF kPatternWhite = 0xFFFFFF;

// Repeats one level in all three colour bytes, so 128 gives 0x808080. Without the clamp a level of
// 256 would spill out of its byte into the next colour.
COLORREF Grey(int v) {
  const auto c = static_cast<COLORREF>(std::clamp(v, 0, 255));
  return c | c << 8 | c << 16;
}

void Black(HDC dc, int w, int h) { FillBlack(dc, w, h); }

// ---- rasters, scales, bars ----

void DrawRaster(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD colour) { FillColorRect(dc, 0, 0, w, h, colour); }

// One step of the colour ramp in each of the eight bands: red, green, blue, magenta, cyan, yellow, orange
// and grey, at level v.
COLORREF RampColour(int band, int v) {
  // A COLORREF holds red in the lowest byte, then green, then blue. v is shifted without a clamp
  // and must lie within 0 to 255, which both scales ensure by stopping at v < 256.
  const COLORREF r = static_cast<COLORREF>(v), g = r << 8, b = r << 16;
  switch (band) {
    case 0: return r;
    case 1: return g;
    case 2: return b;
    case 3: return r | b;
    case 4: return g | b;
    case 5: return r | g;
    case 6: return r | static_cast<COLORREF>(v / 2) << 8;
  }
  return r | g | b;
}

// Eight stacked bands ramp from black at the left to full level at the right. Rows left over by h
// / 8 and the columns before the first step keep the black of the first fill.
void DrawHorizontalColorScale(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) {
  Black(dc, w, h);
  const int band = h / 8, step = w / 256;
  if (band == 0 || step == 0) return;
  // Starting at the remainder makes the ramp end exactly at the right edge: for w = 1920 the step
  // is 7 and x starts at 128, and 128 + 256 * 7 = 1920.
  for (int x = w % 256, v = 0; x < w && v < 256; x += step, ++v)
    for (int k = 0; k < 8; ++k) FillColorRect(dc, x, k * band, x + step, (k + 1) * band, RampColour(k, v));
}

// The same ramp running downward in eight columns. For h = 1080 the step is 4 and the first 56
// rows stay black; a display of fewer than 256 rows stays black altogether.
void DrawVerticalColorScale(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) {
  Black(dc, w, h);
  const int column = w / 8, step = h / 256;
  if (column == 0 || step == 0) return;
  for (int y = h % 256, v = 0; y < h && v < 256; y += step, ++v)
    for (int k = 0; k < 8; ++k) FillColorRect(dc, k * column, y, (k + 1) * column, y + step, RampColour(k, v));
}

// Strips of w/16: a width that is no multiple of 16 leaves room for a seventeenth strip, whose grey levels
// (256 and -1) stay at white and black.
void DrawCrossedGrayScale(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) {
  Black(dc, w, h);
  const int strip = w / 16, half = h / 2;
  if (strip == 0) return;
  // The upper half climbs from 0 to 240 over sixteen strips while the lower one falls from 255 to
  // 15. With an odd height the last row stays black, since 2 * half is one short of h.
  for (int x = 0, k = 0; x < w; x += strip, ++k) {
    FillColorRect(dc, x, 0, x + strip, half, Grey(16 * k));
    FillColorRect(dc, x, half, x + strip, 2 * half, Grey(255 - 16 * k));
  }
}

// Colours of the two upper rows of bars; tv picks the set of blocks DrawColorBars puts in the
// bottom row.
struct BARS {
  COLORREF top[7];
  COLORREF middle[7];  // kBlackBar: left black
  bool tv;
};
// Lies outside the 24-bit colours, so no real bar colour can be mistaken for it.
constexpr COLORREF kBlackBar = 0xFFFFFFFF;
constexpr BARS kVgaBars{{0xC0C0C0, 0x00C0C0, 0xC0C000, 0x00C000, 0xC000C0, 0x0000C0, 0xC00000},
                        {0xC00000, kBlackBar, 0xC000C0, kBlackBar, 0xC0C000, kBlackBar, 0xC0C0C0},
                        false};
constexpr BARS kTvBars{{0xB4B4B4, 0x10B4B4, 0xB4B410, 0x10B410, 0xB410B4, 0x1010B4, 0xB41010},
                       {0xB41010, 0x101010, 0xB410B4, 0x101010, 0xB4B410, 0x101010, 0xB4B4B4},
                       true};

void DrawColorBars(HDC dc, int w, int h, const BARS& bars) {
  Black(dc, w, h);
  const int b = w / 7;
  // Fractions are cut to whole pixels: at 1920 x 1080 the top row ends at 723 and the middle one
  // at 809. Bars are then 274 wide, so seven cover 1918 columns and the last two stay black in
  // both rows.
  const int t = static_cast<int>(h * 0.67), m = t + static_cast<int>(h * 0.08);
  for (int i = 0; i < 7; ++i) {
    FillColorRect(dc, i * b, 0, (i + 1) * b, t, bars.top[i]);
    if (bars.middle[i] != kBlackBar) FillColorRect(dc, i * b, t, (i + 1) * b, m, bars.middle[i]);
  }
  // Three blocks of one and a half bars come first, then three narrow ones across about half of
  // what is left: b = 274 gives q = 411 and r = (1920 - 1233) / 2 / 3 = 114. The bottom edge m + h
  // lies below the display, so the window cuts the row and rounding leaves no gap under it.
  const int q = 6 * b / 4, r = (w - 3 * q) / 2 / 3, bottom = m + h;
  if (bars.tv) {
    FillColorRect(dc, 0, m, q, bottom, 0x421D00);
    FillColorRect(dc, q, m, 2 * q, bottom, 0xEBEBEB);
    FillColorRect(dc, 2 * q, m, 3 * q, bottom, 0x5C002C);
    FillColorRect(dc, 3 * q, m, 4 * q, bottom, 0x101010);
    FillColorRect(dc, 3 * q, m, 3 * q + r, bottom, 0x070707);
    FillColorRect(dc, 3 * q + r, m, 3 * q + 2 * r, bottom, 0x101010);
    FillColorRect(dc, 3 * q + 2 * r, m, 3 * q + 3 * r, bottom, 0x181818);
    FillColorRect(dc, 3 * q + 3 * r, m, w, bottom, 0x101010);
  } else {
    FillColorRect(dc, 0, m, q, bottom, 0x804000);
    FillColorRect(dc, q, m, 2 * q, bottom, 0xFFFFFF);
    FillColorRect(dc, 2 * q, m, 3 * q, bottom, 0x800040);
    FillColorRect(dc, 3 * q, m, 3 * q + r, bottom, 0x090909);
    FillColorRect(dc, 3 * q + r, m, 3 * q + 2 * r, bottom, 0x131313);
    FillColorRect(dc, 3 * q + 2 * r, m, 3 * q + 3 * r, bottom, 0x1E1E1E);
  }
}

void DrawColorBarsVga(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { DrawColorBars(dc, w, h, kVgaBars); }
void DrawColorBarsTv(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { DrawColorBars(dc, w, h, kTvBars); }

// The grid has 20 steps each way and starts half a step in, which centres it: for h = 1080 the
// step is 54 and the lines lie at y = 27, 81 and so on to 1053. Rectangle leaves out its far edge,
// so y + 2 gives a thickness of two pixels.
void DrawConvergence(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD colour) {
  Black(dc, w, h);
  const int s = h / 20, t = w / 20;
  if (s == 0 || t == 0) return;
  HPEN pen = CreatePen(PS_SOLID, 1, colour);
  HBRUSH brush = CreateSolidBrush(colour);
  HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, brush);
  for (int y = s / 2; y < h; y += s) Rectangle(dc, 0, y, w - 1, y + 2);
  for (int x = t / 2; x < w; x += t) Rectangle(dc, x, 0, x + 2, h - 1);
  // The old pen and brush go back first, because a GDI object must not be deleted while it is
  // selected into a DC.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
}

// n x n cells; the top-left cell is black.
void DrawCheckerboard(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD n) {
  Black(dc, w, h);
  if (n == 0) return;
  // For w = 1366 and n = 16 a cell is 85 wide and sixteen reach 1360. The loops run on to the
  // edge, so part of a seventeenth column fills the last 6 pixels.
  const int cw = w / static_cast<int>(n), ch = h / static_cast<int>(n);
  if (cw == 0 || ch == 0) return;
  // Rectangle outlines with the current pen, so the pen must be white too or the white cells would
  // get a border of another colour. Stock objects need no deleting.
  HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN)), brush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  for (int y = 0, row = 0; y < h; y += ch, ++row)
    for (int x = row % 2 ? 0 : cw; x < w; x += 2 * cw) Rectangle(dc, x, y, x + cw, y + ch);
  SelectObject(dc, pen);
  SelectObject(dc, brush);
}

// A 23-bit shift register: bit 22 XOR bit 4 feeds back into bit 0.
void DrawRandomPixels(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD seed) {
  // A seed of 0 would feed back zeros for ever and paint black. The table passes 1, which runs 1,
  // 2, 4, 8, 16 and then 33, where bit 4 first feeds back; the same seed repeats the same picture.
  DWORD v = seed;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      SetPixel(dc, x, y, v);
      // The mask drops bit 23 before the shift, so the result fits in 24 bits and stays a plain
      // colour for SetPixel.
      v = ((v & 0x7FFFFF) << 1) | (((v >> 22) ^ (v >> 4)) & 1);
    }
}

// The pitch must be above 0 or the loop would not end. A thickness of 4 with a pitch of 8 gives
// four white pixels, then four black ones.
void Bars(HDC dc, int w, int h, int thickness, int pitch, bool vertical) {
  Black(dc, w, h);
  HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN)), brush = SelectObject(dc, GetStockObject(WHITE_BRUSH));
  if (vertical)
    for (int x = 0; x < w; x += pitch) Rectangle(dc, x, 0, x + thickness, h);
  else
    for (int y = 0; y < h; y += pitch) Rectangle(dc, 0, y, w, y + thickness);
  SelectObject(dc, pen);
  SelectObject(dc, brush);
}

// LineTo leaves out its end point, so drawing to h or w reaches the last pixel.
void Lines(HDC dc, int w, int h, bool vertical) {
  Black(dc, w, h);
  HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN));
  if (vertical)
    for (int x = 0; x < w; x += 2) MoveToEx(dc, x, 0, nullptr), LineTo(dc, x, h);
  else
    for (int y = 0; y < h; y += 2) MoveToEx(dc, 0, y, nullptr), LineTo(dc, w, y);
  SelectObject(dc, pen);
}

void DrawLowResVerticalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Bars(dc, w, h, 4, 8, true); }
void DrawLowResHorizontalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Bars(dc, w, h, 4, 8, false); }
void DrawMedResVerticalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Bars(dc, w, h, 2, 4, true); }
void DrawMedResHorizontalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Bars(dc, w, h, 2, 4, false); }
void DrawHighResVerticalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Lines(dc, w, h, true); }
void DrawHighResHorizontalLines(HDC dc, DISPLAY_ENTRY*, int w, int h, DWORD) { Lines(dc, w, h, false); }

// ---- the display's number ----

HFONT NumberFont(int height) {
  return CreateFontA(height, height / 2, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, OUT_OUTLINE_PRECIS, 0, PROOF_QUALITY,
                     VARIABLE_PITCH, "Arial");
}

constexpr UINT kCentred = DT_CENTER | DT_VCENTER | DT_SINGLELINE;

// Each member's number in its cell of the grid, with a black shadow.
void DrawArrayGrid(HDC dc, const MP_ARRAY_CONFIG& a, int w, int h) {
  const int c = static_cast<int>(std::min<ULONG>(ArrayColumns(a), kArrayMapEntries));
  const int r = static_cast<int>(std::min<ULONG>(ArrayRows(a), kArrayMapEntries));
  const int cw = w / c, ch = h / r;
  if (cw == 0 || ch == 0) return;
  HFONT font = NumberFont(h < w ? ch : cw);
  HGDIOBJ old = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) {
      const int k = i * c + j;
      // The map is read row by row: with 3 columns, row 1 column 0 is entry 3. The first end mark
      // stops the whole grid, and the jump still passes the clean-up of the font.
      if (k >= static_cast<int>(kArrayMapEntries) || a.aucArrayMap[k] == kArrayMapEnd) goto done;
      const uint32_t p = FindDisplayByDevice(a.aucArrayMap[k]);
      // A member the table does not hold shows 256 (255, "no display", counted from 1 as display numbers
      // are): the cell says it is nobody's rather than staying empty.
      char text[8];
      std::snprintf(text, sizeof text, "%d", p == kNoDevice ? 256 : DisplayNumber(DisplayTable[p]));
      RECT cell{j * cw, i * ch, (j + 1) * cw, (i + 1) * ch};
      const int dx = static_cast<int>(0.017 * cw), dy = static_cast<int>(0.017 * ch);
      RECT shadow{cell.left + dx, cell.top + dy, cell.right + dx, cell.bottom + dy};
      // A number wider than its cell (three digits, or a cell wider than it is high) would be cut at the
      // cell's sides: it gets a font made smaller to fit, with room for the shadow.
      SIZE extent{};
      HFONT smaller = nullptr;
      const int room = cw - 2 * dx;
      if (GetTextExtentPoint32A(dc, text, static_cast<int>(std::strlen(text)), &extent) && extent.cx > room && room > 0) {
        // Shrinks the height by the ratio of room to text: a height of 540, a room of 620 and an
        // extent of 810 give 413. If no smaller font can be made, the number is drawn at full
        // size.
        const int height = static_cast<int>(static_cast<long long>(h < w ? ch : cw) * room / extent.cx);
        if (height > 0) smaller = NumberFont(height);
        if (smaller) SelectObject(dc, smaller);
      }
      SetTextColor(dc, 0);
      DrawTextA(dc, text, -1, &shadow, kCentred);
      SetTextColor(dc, kPatternWhite);
      DrawTextA(dc, text, -1, &cell, kCentred);
      if (smaller) {
        SelectObject(dc, font);
        DeleteObject(smaller);
      }
    }
done:
  SelectObject(dc, old);
  DeleteObject(font);
}

}  // namespace

// Draws the grid for a multi-screen array and one large number otherwise. It serves both the
// pattern table and ShowIdentifyOverlay, and paints no background of its own.
void DrawExtendedIdentify(HDC dc, DISPLAY_ENTRY* d, int w, int h, DWORD) {
  if (d->ArrayConfig && (d->ArrayConfig->ulFlags & MP_ARRAY_MULTI_SCREEN)) {
    DrawArrayGrid(dc, *d->ArrayConfig, w, h);
    return;
  }
  HFONT font = NumberFont(std::min(w, h));
  HGDIOBJ old = SelectObject(dc, font);
  char text[8];
  std::snprintf(text, sizeof text, "%d", DisplayNumber(*d));
  SetBkMode(dc, TRANSPARENT);
  // Only the top-left corner of the rectangle moves, so the centred text shifts by half the
  // offset: 1920 x 1080 starts at ox = 32 and oy = 18, which puts the farthest copy 16 right and 9
  // down.
  int ox = static_cast<int>(w * 0.017), oy = static_cast<int>(h * 0.017);
  COLORREF colour = 0x808080;
  // A shadow that darkens toward the text; the colour stops at black on a large display.
  while (ox != 0 || oy != 0) {
    RECT r{ox, oy, w, h};
    DrawTextA(dc, text, -1, &r, kCentred);
    // The test before subtracting keeps the unsigned colour from wrapping to a large value. From
    // 0x808080, black is reached after 16 passes.
    colour = colour >= 0x080808 ? colour - 0x080808 : 0;
    SetTextColor(dc, colour);
    if (ox) --ox;
    if (oy) --oy;
  }
  SetTextColor(dc, kPatternWhite);
  RECT all{0, 0, w, h};
  DrawTextA(dc, text, -1, &all, kCentred);
  SelectObject(dc, old);
  DeleteObject(font);
}

// The index is the pattern number ShowTestPattern takes, so moving an entry changes what a number
// opens. The last value goes to the routine, which reads it as a colour, a cell count or a seed,
// or ignores it. With fewer entries than kTestPatternCount the rest would be zeroed and have a
// null Routine.
const TEST_PATTERN TestPatterns[kTestPatternCount] = {
    {"Circle", DrawCircle, 0},
    {"Extended Identify", DrawExtendedIdentify, 0},
    {"White Raster", DrawRaster, 0xFFFFFF},
    {"Red Raster", DrawRaster, 0x0000FF},
    {"Green Raster", DrawRaster, 0x00FF00},
    {"Blue Raster", DrawRaster, 0xFF0000},
    {"Black Raster", DrawRaster, 0},
    {"SMPTE Color Bars (VGA)", DrawColorBarsVga, 0},
    {"SMPTE Color Bars (TV)", DrawColorBarsTv, 0},
    {"Convergence RGB", DrawConvergence, 0xFFFFFF},
    {"Convergence RG", DrawConvergence, 0x00FFFF},
    {"Convergence BG", DrawConvergence, 0xFFFF00},
    {"Vertical Color Scale", DrawVerticalColorScale, 0},
    {"Horizontal Color Scale", DrawHorizontalColorScale, 0},
    {"Crossed Gray Scale", DrawCrossedGrayScale, 0},
    {"Checkerboard 8x8", DrawCheckerboard, 8},
    {"Checkerboard 16x16", DrawCheckerboard, 16},
    {"Checkerboard 32x32", DrawCheckerboard, 32},
    {"Random Pixel", DrawRandomPixels, 1},
    {"Low-Res Vertical Lines", DrawLowResVerticalLines, 0},
    {"Low-Res Horizontal Lines", DrawLowResHorizontalLines, 0},
    {"Med-Res Vertical Lines", DrawMedResVerticalLines, 0},
    {"Med-Res Horizontal Lines", DrawMedResHorizontalLines, 0},
    {"High-Res Vertical Lines", DrawHighResVerticalLines, 0},
    {"High-Res Horizontal Lines", DrawHighResHorizontalLines, 0},
};

// Covers left to right - 1 and top to bottom - 1, so neighbours can share an edge value without
// overlapping. The pen takes the fill's colour because Rectangle draws its outline with it.
void FillColorRect(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  if (right <= left || bottom <= top) return;
  HPEN pen = CreatePen(PS_SOLID, 1, colour);
  HBRUSH brush = CreateSolidBrush(colour);
  HGDIOBJ oldPen = SelectObject(dc, pen), oldBrush = SelectObject(dc, brush);
  Rectangle(dc, left, top, right, bottom);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(pen);
  DeleteObject(brush);
}

void FillBlack(HDC dc, int width, int height) {
  HGDIOBJ pen = SelectObject(dc, GetStockObject(BLACK_PEN));
  HGDIOBJ brush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
  Rectangle(dc, 0, 0, width, height);
  SelectObject(dc, pen);
  SelectObject(dc, brush);
}

// The circle's diameter is the shorter side, and it is centred along the longer one: 1920 x 1080
// gives left = 420 and a right edge of 1500.
void DrawCircle(HDC dc, DISPLAY_ENTRY* d, int width, int height, DWORD) {
  const RECT all{0, 0, width, height};
  HBRUSH blue = CreateSolidBrush(0xFF0000);
  FillRect(dc, &all, blue);
  DeleteObject(blue);
  HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN));
  HGDIOBJ brush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
  if (width < height) {
    const int top = (height - width) / 2;
    Ellipse(dc, 0, top, width, top + width);
  } else {
    const int left = (width - height) / 2;
    Ellipse(dc, left, 0, left + height, height);
  }
  SelectObject(dc, pen);
  SelectObject(dc, brush);
  char text[96];
  std::snprintf(text, sizeof text, "Testing %dx%dx%d at %dHz", width, height, GetDeviceCaps(dc, BITSPIXEL),
                static_cast<int>(d->PendingMode.dmDisplayFrequency));
  SetTextColor(dc, 0xFFFFFF);
  SetBkMode(dc, TRANSPARENT);
  HGDIOBJ font = SelectObject(dc, GetStockObject(ANSI_FIXED_FONT));
  RECT r{8, 8, width, height};
  DrawTextA(dc, text, -1, &r, DT_SINGLELINE | DT_NOCLIP);
  SelectObject(dc, font);
}

// The DC is released while its window still exists, and the record is cleared before
// DestroyWindow, which sends messages to the window procedure before it returns.
void ClosePattern(DISPLAY_ENTRY* d) {
  if (!d->PatternWindow) return;
  if (d->PatternDC) ReleaseDC(d->PatternWindow, d->PatternDC);
  d->PatternDC = nullptr;
  HWND w = d->PatternWindow;
  d->PatternWindow = nullptr;
  DestroyWindow(w);
}

// Closes a window that no longer matches the mode in effect, such as one opened at 1920 x 1080 on
// a display now running at 1280 x 1024 or moved on the desktop. A failed GetWindowRect counts as
// no match.
void ClosePatternOffItsDisplay(DISPLAY_ENTRY* d) {
  if (!d || !d->PatternWindow) return;
  RECT r{};
  const DEVMODEA& m = d->ModeInEffect;
  const bool covers = AppliedAttached(*d) && GetWindowRect(d->PatternWindow, &r) && r.left == m.dmPosition.x &&
                      r.top == m.dmPosition.y && r.right - r.left == static_cast<LONG>(m.dmPelsWidth) &&
                      r.bottom - r.top == static_cast<LONG>(m.dmPelsHeight);
  if (!covers) ClosePattern(d);
}

namespace {

// A borderless topmost window over the display's desktop rectangle, its DC kept in the record.
HWND OpenPatternWindow(DISPLAY_ENTRY* d) {
  HWND w = CreateWindowExA(WS_EX_TOOLWINDOW, kPatternsClass, "", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, Instance, nullptr);
  if (!w) return nullptr;
  ShowWindow(w, SW_SHOW);
  // This replaces the whole style, so WS_VISIBLE has to be named again.
  SetWindowLongA(w, GWL_STYLE, static_cast<LONG>(WS_VISIBLE));
  const DEVMODEA& m = d->ModeInEffect;
  SetWindowPos(w, HWND_TOPMOST, m.dmPosition.x, m.dmPosition.y, static_cast<int>(m.dmPelsWidth),
               static_cast<int>(m.dmPelsHeight), 0);
  // Runs a pending paint now, before the caller draws, so that a late background erase does not
  // wipe the pattern.
  UpdateWindow(w);
  d->PatternWindow = w;
  d->PatternDC = GetDC(w);
  return w;
}

// Also catches a GetDC that failed. The limit of 0x7FFF keeps sums such as m + h in DrawColorBars
// far from int overflow.
bool Drawable(const DISPLAY_ENTRY& d) {
  return d.PatternDC && d.ModeInEffect.dmPelsWidth > 0 && d.ModeInEffect.dmPelsHeight > 0 &&
         d.ModeInEffect.dmPelsWidth <= 0x7FFF && d.ModeInEffect.dmPelsHeight <= 0x7FFF;
}

}  // namespace

// A pattern or overlay needs a display on the desktop: a detached display's rectangle is no monitor's, and
// a window kept there would stay out of sight until the display is attached again, then cover it.
HWND ShowTestPattern(DISPLAY_ENTRY* d, int pattern) {
  if (!d || pattern < 0 || pattern >= kTestPatternCount || !AppliedAttached(*d)) return nullptr;
  // The record holds one window and one DC; opening another over them would lose both handles.
  ClosePattern(d);
  HWND w = OpenPatternWindow(d);
  if (!w) return nullptr;
  if (Drawable(*d)) {
    const TEST_PATTERN& p = TestPatterns[pattern];
    p.Routine(d->PatternDC, d, static_cast<int>(d->ModeInEffect.dmPelsWidth), static_cast<int>(d->ModeInEffect.dmPelsHeight),
              p.Parameter);
  }
  UpdateWindow(w);
  return w;
}

void ShowIdentifyOverlay(DISPLAY_ENTRY* d) {
  if (!d || !AppliedAttached(*d)) return;
  // Sent, not posted: by the time the call returns, TestPatternWndProc has released the DC,
  // cleared the record and destroyed the old window, so the new one can take its place.
  if (d->PatternWindow) SendMessageA(d->PatternWindow, WM_CLOSE, 0, 0);
  HWND w = OpenPatternWindow(d);
  if (!w) return;
  if (Drawable(*d))
    DrawExtendedIdentify(d->PatternDC, d, static_cast<int>(d->ModeInEffect.dmPelsWidth),
                         static_cast<int>(d->ModeInEffect.dmPelsHeight), 0);
  UpdateWindow(w);
  // With no callback the timer reaches the window procedure as WM_TIMER. ShowTestPattern sets
  // none, so its windows stay until they are closed.
  SetTimer(w, kIdentifyTimer, kIdentifyMs, nullptr);
}

// A click, a close request and the timer all end the window the same way. The table is searched
// for the record that names this window, and its fields are cleared before DestroyWindow so that
// it keeps no dead handle.
LRESULT TestPatternWndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CLOSE || msg == WM_LBUTTONUP || msg == WM_TIMER) {
    if (msg == WM_TIMER) KillTimer(h, kIdentifyTimer);
    for (int i = 0; i < DisplayCount; ++i) {
      DISPLAY_ENTRY& d = DisplayTable[i];
      if (d.PatternWindow != h) continue;
      if (d.PatternDC) ReleaseDC(h, d.PatternDC);
      d.PatternDC = nullptr;
      d.PatternWindow = nullptr;
    }
    DestroyWindow(h);
    return 0;  // the window is gone: nothing is left to pass on
  }
  return DefWindowProcA(h, msg, wp, lp);
}

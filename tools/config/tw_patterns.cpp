// The test pattern the mode test draws, and the black fill that ends it.
#include <cstdio>

#include "tilewain.h"

void FillBlack(HDC dc, int width, int height) {
  HGDIOBJ pen = SelectObject(dc, GetStockObject(BLACK_PEN));
  HGDIOBJ brush = SelectObject(dc, GetStockObject(BLACK_BRUSH));
  Rectangle(dc, 0, 0, width, height);
  SelectObject(dc, pen);
  SelectObject(dc, brush);
}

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

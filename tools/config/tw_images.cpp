// The tool's pictures, drawn into pixel tables when the program starts: the four-screen icon (tray, main
// window, About, welcome), the rotation, centring and size icons, the drag cursor, the picture-control
// bitmaps of the TV page, and the maker's word mark.
#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <vector>

#include "tilewain.h"

namespace {

constexpr DWORD kClear = 0x00000000, kInk = 0xFF000000, kWhite = 0xFFFFFFFF, kScreen = 0xFF3A6EA5,
                kLight = 0xFF5A8ED5, kFrame = 0xFF404040, kArrow = 0xFF202020;

struct Picture {
  LONG cx, cy;
  std::vector<DWORD> px;
  Picture(LONG w, LONG h, DWORD fill = kClear) : cx(w), cy(h), px(static_cast<std::size_t>(w) * h, fill) {}
  void Set(int x, int y, DWORD c) {
    if (x >= 0 && y >= 0 && x < cx && y < cy) px[static_cast<std::size_t>(y) * cx + x] = c;
  }
  void Fill(int l, int t, int r, int b, DWORD c) {
    for (int y = t; y < b; ++y)
      for (int x = l; x < r; ++x) Set(x, y, c);
  }
  void Frame(int l, int t, int r, int b, DWORD c) {
    for (int x = l; x < r; ++x) Set(x, t, c), Set(x, b - 1, c);
    for (int y = t; y < b; ++y) Set(l, y, c), Set(r - 1, y, c);
  }
};

// A small screen: frame, blue face.
void Screen(Picture& p, int l, int t, int r, int b, DWORD face = kScreen) {
  p.Fill(l, t, r, b, face);
  p.Frame(l, t, r, b, kFrame);
}

// Four screens in a two-by-two block.
Picture FourScreens(int size) {
  Picture p(size, size);
  const int h = size / 2;
  Screen(p, 0, 0, h, h, kLight);
  Screen(p, h, 0, size, h);
  Screen(p, 0, h, h, size);
  Screen(p, h, h, size, size);
  return p;
}

// A screen whose top edge (after a turn of quarter turns) carries a dark bar.
Picture Rotation(int quarter) {
  Picture p(20, 20);
  Screen(p, 2, 2, 18, 18, kLight);
  switch (quarter) {
    case 0: p.Fill(3, 3, 17, 6, kArrow); break;
    case 1: p.Fill(14, 3, 17, 17, kArrow); break;
    case 2: p.Fill(3, 14, 17, 17, kArrow); break;
    default: p.Fill(3, 3, 6, 17, kArrow); break;
  }
  return p;
}

// A screen with a cross in its middle (centring) or with corner marks (size).
Picture Adjust(bool size) {
  Picture p(20, 20);
  Screen(p, 1, 1, 19, 19, kLight);
  if (size) {
    for (int k = 0; k < 5; ++k) {
      p.Set(3 + k, 3, kArrow), p.Set(3, 3 + k, kArrow), p.Set(16 - k, 16, kArrow), p.Set(16, 16 - k, kArrow);
      p.Set(3 + k, 3 + k, kArrow), p.Set(16 - k, 16 - k, kArrow);
    }
  } else {
    p.Fill(9, 4, 11, 16, kArrow);
    p.Fill(4, 9, 16, 11, kArrow);
  }
  return p;
}

// A four-way arrow for the drag.
Picture DragCross() {
  Picture p(32, 32);
  for (int k = 0; k < 2; ++k) {
    const DWORD c = k == 0 ? kWhite : kInk;
    const int grow = k == 0 ? 1 : 0;
    p.Fill(15 - grow, 4 - grow, 17 + grow, 28 + grow, c);
    p.Fill(4 - grow, 15 - grow, 28 + grow, 17 + grow, c);
    for (int i = 0; i < 5; ++i) {
      p.Fill(16 - i - grow, 4 + i, 16 + i + grow, 5 + i, c);
      p.Fill(16 - i - grow, 27 - i, 16 + i + grow, 28 - i, c);
      p.Fill(4 + i, 16 - i - grow, 5 + i, 16 + i + grow, c);
      p.Fill(27 - i, 16 - i - grow, 28 - i, 16 + i + grow, c);
    }
  }
  return p;
}

// The TV page's pictures: brightness (a sun), contrast (half dark, half light), colour (three bars).
Picture TvPicture(int which) {
  Picture p(16, 16);
  if (which == 0) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int dx = 2 * x - 15, dy = 2 * y - 15;
        if (dx * dx + dy * dy <= 64) p.Set(x, y, 0xFFF0C020);
        else if ((dx == 0 || dy == 0 || dx == dy || dx == -dy) && dx * dx + dy * dy <= 225) p.Set(x, y, 0xFFE0A000);
      }
  } else if (which == 1) {
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const int dx = 2 * x - 15, dy = 2 * y - 15;
        if (dx * dx + dy * dy <= 225) p.Set(x, y, x < 8 ? kInk : kWhite);
      }
    p.Frame(0, 0, 16, 16, kClear);
  } else {
    p.Fill(1, 2, 5, 14, 0xFFE02020);
    p.Fill(6, 2, 10, 14, 0xFF20B020);
    p.Fill(11, 2, 15, 14, 0xFF2040E0);
  }
  return p;
}

// The maker's word mark: "Quornel" in blocky letters on white, 146 x 27.
Picture WordMark() {
  static constexpr const char* kGlyphs[7][7] = {
      {".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"},  // Q
      {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"},  // u
      {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."},  // o
      {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."},  // r
      {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"},  // n
      {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."},  // e
      {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."},  // l
  };
  Picture p(146, 27, kWhite);
  constexpr int scale = 3, pitch = 6 * scale + 2;
  const int left = (146 - (7 * pitch - 2)) / 2, top = (27 - 7 * scale) / 2;
  for (int g = 0; g < 7; ++g)
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (kGlyphs[g][row][col] == '#')
          p.Fill(left + g * pitch + col * scale, top + row * scale, left + g * pitch + (col + 1) * scale,
                 top + (row + 1) * scale, 0xFF1A3C78);
  return p;
}

struct Made {
  WORD id;
  UINT type;
  Picture picture;
  POINT hot;
};

const std::vector<Made>& Pictures() {
  static const std::vector<Made> made = [] {
    std::vector<Made> v;
    v.push_back({116, IMAGE_ICON, FourScreens(16), {}});
    v.push_back({122, IMAGE_ICON, Rotation(0), {}});
    v.push_back({123, IMAGE_ICON, Rotation(2), {}});
    v.push_back({124, IMAGE_ICON, Rotation(1), {}});
    v.push_back({125, IMAGE_ICON, Rotation(3), {}});
    v.push_back({130, IMAGE_ICON, Adjust(true), {}});
    v.push_back({131, IMAGE_ICON, Adjust(false), {}});
    v.push_back({114, IMAGE_CURSOR, DragCross(), {16, 16}});
    v.push_back({127, IMAGE_BITMAP, TvPicture(0), {}});
    v.push_back({128, IMAGE_BITMAP, TvPicture(1), {}});
    v.push_back({129, IMAGE_BITMAP, TvPicture(2), {}});
    v.push_back({136, IMAGE_BITMAP, FourScreens(16), {}});
    v.push_back({138, IMAGE_BITMAP, WordMark(), {}});
    return v;
  }();
  return made;
}

}  // namespace

const IMAGE_RESOURCE* TilewainImages(std::size_t* count) {
  static const std::vector<IMAGE_RESOURCE> table = [] {
    std::vector<IMAGE_RESOURCE> t;
    for (const Made& m : Pictures())
      t.push_back({m.id, m.type, m.picture.cx, m.picture.cy, m.picture.px.data(), m.hot});
    return t;
  }();
  *count = table.size();
  return table.data();
}

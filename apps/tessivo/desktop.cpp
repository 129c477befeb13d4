#include "desktop.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "format.h"
#include "gdi/clip.h"
#include "gdi/drawobjects.h"
#include "gdi/region.h"

namespace tessivo {

namespace {

using sim::gdi::Brush;
using sim::gdi::Clip;
using sim::gdi::Region;
using sim::gdi::Xlate;

// An engine bitmap, top-down, locked for drawing.
class Bitmap {
 public:
  Bitmap(LONG cx, LONG cy, ULONG format) {
    h_ = EngCreateBitmap(SIZEL{cx, cy}, 0, format, BMF_TOPDOWN, nullptr);
    so_ = h_ ? EngLockSurface(reinterpret_cast<HSURF>(h_)) : nullptr;
  }
  ~Bitmap() {
    if (so_) EngUnlockSurface(so_);
    if (h_) EngDeleteSurface(reinterpret_cast<HSURF>(h_));
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  SURFOBJ* so() const { return so_; }
  BYTE* row(LONG y) const { return static_cast<BYTE*>(so_->pvScan0) + std::ptrdiff_t{y} * so_->lDelta; }
  // A pixel value of the bitmap's own format (16, 24 or 32 bits per pixel).
  void put(LONG x, LONG y, ULONG v) {
    const ULONG n = BytesPerPixel(so_->iBitmapFormat);
    std::memcpy(row(y) + x * LONG(n), &v, n);
  }

 private:
  HBITMAP h_ = nullptr;
  SURFOBJ* so_ = nullptr;
};

// Runs one drawing call and files it: drawn by the engine when its renderer drew any of it, else through
// the ring when the command processor took dwords for it, else by the driver's processor.
class Painter {
 public:
  Painter(sim::gdi::DisplayDevice& d, const DesktopChip& chip, SURFOBJ* screen, DesktopReport& r)
      : d_(d), chip_(chip), screen_(screen), r_(r) {}

  // `entry`: the driver entry the call goes to.
  template <class Call>
  void run(const char* entry, Call&& call) {
    const std::uint64_t before = chip_.ring_dwords ? chip_.ring_dwords() : 0;
    const bool ok = call();
    const bool rendered = d_.last_call_rendered();
    if (chip_.settle && !chip_.settle()) r_.settled = false;
    const std::uint64_t after = chip_.ring_dwords ? chip_.ring_dwords() : 0;
    EntryCalls& e = r_.entries[entry];
    ++r_.calls, ++e.calls;
    r_.ring_dwords += after - before;
    if (!ok) ++r_.refused, ++e.refused;
    else if (rendered) ++r_.fell_back, ++e.fell_back;
    else if (after > before) ++r_.accelerated, ++e.accelerated;
    else ++r_.processor, ++e.processor;
  }

  ULONG pixel(ULONG rgb) {
    Brush b = Brush::Solid(screen_, rgb);
    return b.get() ? b.get()->iSolidColor : 0;
  }

  void fill(const RECTL& rect, ULONG rgb) {
    Brush b = Brush::Solid(screen_, rgb);
    run("DrvBitBlt", [&] { return d_.bit_blt(screen_, nullptr, nullptr, nullptr, nullptr, rect, nullptr, nullptr, b.get(), nullptr, 0xF0F0); });
  }

  void text(sim::gdi::Font& font, std::u16string_view s, POINTL at, ULONG rgb, CLIPOBJ* clip = nullptr) {
    sim::gdi::String str(font, s, at);
    Brush fore = Brush::Solid(screen_, rgb);
    Brush opaque = Brush::Solid(screen_, 0);
    POINTL org{0, 0};
    run("DrvTextOut", [&] { return d_.text_out(screen_, str, font, clip, nullptr, nullptr, fore.get(), opaque.get(), &org, 0x0D0D); });
  }

  void copy(SURFOBJ* src, CLIPOBJ* clip, XLATEOBJ* xlate, const RECTL& rect, POINTL from) {
    run("DrvCopyBits", [&] { return d_.copy_bits(screen_, src, clip, xlate, rect, from); });
  }

  // A window: dark frame, title bar with its title, light client area.
  void window(sim::gdi::Font& font, const RECTL& r, ULONG title_rgb, std::u16string_view title) {
    fill(r, 0x303030);
    fill(RECTL{r.left + 3, r.top + 3, r.right - 3, r.top + 23}, title_rgb);
    fill(RECTL{r.left + 3, r.top + 24, r.right - 3, r.bottom - 3}, 0xF4F0EC);
    text(font, title, POINTL{r.left + 9, r.top + 18}, 0xFFFFFF);
  }

 private:
  sim::gdi::DisplayDevice& d_;
  const DesktopChip& chip_;
  SURFOBJ* screen_;
  DesktopReport& r_;
};

// Across an array's edges: the corner where the first board's right and bottom edges meet the others'.
void PaintAcrossEdges(Painter& p, sim::gdi::DisplayDevice& d, SURFOBJ* screen, sim::gdi::Font& font,
                      const std::vector<RECTL>& boards) {
  const LONG cx = screen->sizlBitmap.cx, cy = screen->sizlBitmap.cy;
  std::size_t columns = 0;
  while (columns < boards.size() && boards[columns].top == boards[0].top) ++columns;
  const LONG ex = columns > 1 ? (boards[0].right + boards[1].left) / 2 : boards[0].right;
  const LONG ey = boards.size() > columns ? (boards[0].bottom + boards[columns].top) / 2 : cy / 2;
  if (ex - 320 < 0 || ex + 320 > cx || ey - 220 < 0 || ey + 220 > cy - 32) return;

  // A window over the corner; its lines run across the vertical edge, and the list scrolls up across the
  // horizontal one.
  const RECTL w{ex - 300, ey - 200, ex + 300, ey + 200};
  p.window(font, w, 0x2A6E3A, u"Across the edges");
  const char16_t* lines[] = {u"This line starts on the left board and ends on the right one",
                             u"Each board draws the part of the string it shows",
                             u"Glyphs cut by an edge are drawn on both boards",
                             u"The overlap is drawn twice, once per board",
                             u"A copy across an edge goes through the staging bitmap",
                             u"Lines above the edge come from the upper boards",
                             u"Lines below it from the lower ones",
                             u"The corner is shared by four boards",
                             u"A scroll moves every line up by one",
                             u"The pointer sits on the corner",
                             u"Everything is checked against the renderer",
                             u"pixel for pixel, and the overlaps board against board",
                             u"Last line before the scroll",
                             u"Now across the horizontal edge",
                             u"From one row of boards to the other",
                             u"A new line arrives at the bottom",
                             u"And the list has moved by one line",
                             u"(the scroll)"};
  const LONG top = w.top + 24 + 15, step = 20;
  const LONG shown = 17;
  for (LONG i = 0; i < shown; ++i) p.text(font, lines[i], POINTL{w.left + 20, top + step * i}, 0x202020 + i * 0x000906);
  {
    const RECTL client{w.left + 3, w.top + 24, w.right - 3, w.bottom - 3};
    Clip clip = Clip::FromRegion(Region(client));
    p.copy(screen, clip.get(), nullptr, RECTL{client.left, client.top, client.right, client.bottom - step},
           POINTL{client.left, client.top + step});
    p.fill(RECTL{client.left, client.bottom - step, client.right, client.bottom}, 0xF4F0EC);
    p.text(font, lines[shown], POINTL{w.left + 20, top + step * (shown - 1)}, 0x0050A0, clip.get());
  }
  // A dashed rectangle round the corner, one line per dash (6 on, 4 off), dashes crossing the edges.
  {
    Brush pen = Brush::Solid(screen, 0xC02020);
    const RECTL box{ex - 120, ey - 90, ex + 120, ey + 90};
    auto dashes = [&](LONG x0, LONG y0, LONG x1, LONG y1) {
      const LONG len = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
      const LONG sx = (x1 > x0) - (x1 < x0), sy = (y1 > y0) - (y1 < y0);
      for (LONG t = 0; t < len; t += 10) {
        const LONG e = std::min(t + 6, len);
        p.run("DrvLineTo", [&] {
          return d.line_to(screen, nullptr, pen.get(), x0 + sx * t, y0 + sy * t, x0 + sx * e, y0 + sy * e, nullptr, 0x0D0D);
        });
      }
    };
    dashes(box.left, box.top, box.right, box.top);
    dashes(box.right, box.top, box.right, box.bottom);
    dashes(box.right, box.bottom, box.left, box.bottom);
    dashes(box.left, box.bottom, box.left, box.top);
  }
  // A styled diamond through the corner with a transparent background (the pen's gaps leave what is
  // beneath): the boards refuse such a pen, and the engine draws it on what it reads back from them.
  {
    Brush pen = Brush::Solid(screen, 0x2020C0);
    sim::gdi::Path diamond =
        sim::gdi::Path::Polygon({POINTL{ex, ey - 70}, POINTL{ex + 100, ey}, POINTL{ex, ey + 70}, POINTL{ex - 100, ey}});
    FLOAT_LONG style[2];
    style[0].l = 5;
    style[1].l = 3;
    LINEATTRS la{};
    la.cstyle = 2;
    la.pstyle = style;
    p.run("DrvStrokePath", [&] {
      return d.stroke_path(screen, diamond.get(), nullptr, pen.get(), nullptr, &la, R2_COPYPEN | R2_NOP << 8);
    });
  }
  // A note over the list's lower right corner, across both edges; the list (the figures on it too) then
  // scrolls back down by one line beneath it: the copy's clip is the client less the note, two rectangles
  // stacked across the horizontal edge, and each board reads the rows it moves before it writes them.
  // The line freed at the top gets its text again.
  {
    const RECTL client{w.left + 3, w.top + 24, w.right - 3, w.bottom - 3};
    const RECTL note{ex - 60, ey - 50, ex + 310, ey + 215};
    p.window(font, note, 0x6A2A7A, u"Over the list");
    p.text(font, u"This note stays put", POINTL{note.left + 12, note.top + 50}, 0x202020);
    Clip clip = Clip::FromRegion(Region(client).subtracted(Region(note)));
    p.copy(screen, clip.get(), nullptr, RECTL{client.left, client.top + step, client.right, client.bottom},
           POINTL{client.left, client.top});
    p.fill(RECTL{client.left, client.top, client.right, client.top + step}, 0xF4F0EC);
    p.text(font, lines[0], POINTL{w.left + 20, top}, 0x202020, clip.get());
  }
  // The pointer on the corner: an arrow, white with a black outline.
  {
    const sim::gdi::PointerShape arrow = ArrowPointer();
    d.set_pointer_shape(arrow, ex, ey);
    d.move_pointer(ex, ey);
  }
}

void Paint(Painter& p, sim::gdi::DisplayDevice& d, SURFOBJ* screen, sim::gdi::Font& font, std::u16string_view label) {
  const LONG cx = screen->sizlBitmap.cx, cy = screen->sizlBitmap.cy;
  // Background: an 8 x 8 two-tone weave.
  {
    Bitmap pattern(8, 8, screen->iBitmapFormat);
    const ULONG dark = p.pixel(0x6B4A2A), light = p.pixel(0x8A6438);
    for (LONG y = 0; y < 8; ++y)
      for (LONG x = 0; x < 8; ++x) pattern.put(x, y, ((x + y) % 8 < 2 || (x - y + 8) % 8 < 1) ? light : dark);
    Brush weave = Brush::Pattern(screen, pattern.so());
    POINTL org{0, 0};
    p.run("DrvBitBlt", [&] {
      return d.bit_blt(screen, nullptr, nullptr, nullptr, nullptr, RECTL{0, 0, cx, cy - 32}, nullptr, nullptr,
                       weave.get(), &org, 0xF0F0);
    });
  }
  // Taskbar with its button.
  p.fill(RECTL{0, cy - 32, cx, cy}, 0xC8C0B8);
  p.fill(RECTL{0, cy - 32, cx, cy - 31}, 0xFFFFFF);
  p.fill(RECTL{4, cy - 28, 84, cy - 4}, 0x2E8B3C);
  p.text(font, u"Start", POINTL{24, cy - 10}, 0xFFFFFF);
  p.text(font, label, POINTL{cx - 12 - 8 * LONG(label.size()), cy - 10}, 0x202020);

  // A window of notes; its list scrolls up by one line and the freed line is cleared.
  const RECTL notes{60, 60, 460, 400};
  p.window(font, notes, 0x7A3B0A, u"Notes");
  const char16_t* lines[] = {u"Monday: the board is in the slot", u"Drawn by the display driver",
                             u"The ring carries every fill", u"Glyphs come from the cache",
                             u"A scroll is a screen copy", u"Icons go through a colour table",
                             u"The pointer stays the engine's", u"Read-backs come back whole",
                             u"Everything is checked", u"pixel for pixel", u"Last line before the scroll",
                             u"This line arrives with it"};
  // The first baseline sits so that the line the scroll pushes out leaves nothing behind.
  const LONG top = notes.top + 24 + 15, step = 20;
  for (LONG i = 0; i < 11; ++i) p.text(font, lines[i], POINTL{notes.left + 14, top + step * i}, i * 0x0F0A05);
  {
    const RECTL client{notes.left + 3, notes.top + 24, notes.right - 3, notes.bottom - 3};
    Clip clip = Clip::FromRegion(Region(client));
    p.copy(screen, clip.get(), nullptr, RECTL{client.left, client.top, client.right, client.bottom - step},
           POINTL{client.left, client.top + step});
    p.fill(RECTL{client.left, client.bottom - step, client.right, client.bottom}, 0xF4F0EC);
    p.text(font, lines[11], POINTL{notes.left + 14, top + step * 10}, 0x0050A0, clip.get());
  }

  // A viewer over it: an 8-bpp icon through a colour table, a 1-bpp bitmap in two colours.
  const RECTL viewer{360, 240, 760, 560};
  p.window(font, viewer, 0x1C4E8A, u"Viewer");
  {
    Bitmap icon(48, 48, BMF_8BPP);
    for (LONG y = 0; y < 48; ++y)
      for (LONG x = 0; x < 48; ++x) {
        const LONG dx = x - 24, dy = y - 24;
        icon.row(y)[x] = static_cast<BYTE>(dx * dx + dy * dy < 22 * 22 ? 1 + ((x / 6 + y / 6) & 3) : 0);
      }
    std::vector<ULONG> table(256, p.pixel(0xF4F0EC));
    table[1] = p.pixel(0xD03030), table[2] = p.pixel(0x30A040), table[3] = p.pixel(0x3040D0),
    table[4] = p.pixel(0xE0C030);
    Xlate colours = Xlate::Table(table);
    p.copy(icon.so(), nullptr, colours.get(), RECTL{viewer.left + 24, viewer.top + 48, viewer.left + 72, viewer.top + 96},
           POINTL{0, 0});

    Bitmap mono(128, 32, BMF_1BPP);
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 128; ++x)
        if (((x / 8) + (y / 8)) & 1) mono.row(y)[x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    Xlate two = Xlate::Table({p.pixel(0xF4F0EC), p.pixel(0x1C4E8A)});
    p.copy(mono.so(), nullptr, two.get(), RECTL{viewer.left + 100, viewer.top + 56, viewer.left + 228, viewer.top + 88},
           POINTL{0, 0});
    p.text(font, u"An icon and a 1-bpp bitmap", POINTL{viewer.left + 24, viewer.top + 130}, 0x202020);
  }
  // A read-back: the icon leaves the screen and comes back beside the bitmap.
  {
    Bitmap back(48, 48, screen->iBitmapFormat);
    const RECTL r48{0, 0, 48, 48};
    p.run("DrvCopyBits", [&] { return d.copy_bits(back.so(), screen, nullptr, nullptr, r48, POINTL{viewer.left + 24, viewer.top + 48}); });
    p.copy(back.so(), nullptr, nullptr, RECTL{viewer.left + 260, viewer.top + 48, viewer.left + 308, viewer.top + 96},
           POINTL{0, 0});
  }
}

// A window whose title bar is a horizontal gradient from `left_rgb` to `right_rgb` (colours as the brushes
// take them: red in the low byte).
void GradientWindow(Painter& p, sim::gdi::DisplayDevice& d, SURFOBJ* screen, sim::gdi::Font& font, const RECTL& r,
                    ULONG left_rgb, ULONG right_rgb, std::u16string_view title) {
  p.fill(r, 0x303030);
  const RECTL bar{r.left + 3, r.top + 3, r.right - 3, r.top + 23};
  auto channel = [](ULONG rgb, int shift) { return static_cast<USHORT>(((rgb >> shift) & 0xFF) << 8); };
  const TRIVERTEX v[2] = {
      {bar.left, bar.top, channel(left_rgb, 0), channel(left_rgb, 8), channel(left_rgb, 16), 0},
      {bar.right, bar.bottom, channel(right_rgb, 0), channel(right_rgb, 8), channel(right_rgb, 16), 0}};
  const GRADIENT_RECT mesh{0, 1};
  p.run("DrvGradientFill", [&] {
    return d.gradient_fill(screen, nullptr, nullptr, std::span(v, 2), &mesh, 1, bar, GRADIENT_FILL_RECT_H);
  });
  p.fill(RECTL{r.left + 3, r.top + 24, r.right - 3, r.bottom - 3}, 0xF4F0EC);
  p.text(font, title, POINTL{r.left + 9, r.top + 18}, 0xFFFFFF);
}

// Rings of colour, `cx` x `cy`, in the screen's format.
void Rings(Painter& p, Bitmap& b, LONG cx, LONG cy) {
  static const ULONG kColours[] = {0x3030D0, 0x208AE0, 0x30C0E0, 0x40A030, 0xC08030, 0xB04050};
  ULONG pixels[6];
  for (int i = 0; i < 6; ++i) pixels[i] = p.pixel(kColours[i]);
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) {
      const LONG dx = 2 * x - cx + 1, dy = 2 * y - cy + 1;
      b.put(x, y, pixels[(dx * dx + dy * dy) / (cx * 6) % 6]);
    }
}

// A landscape, 320 x 240: sky darkening upwards, a sun, two rows of hills and a lake.
void Landscape(Painter& p, Bitmap& b) {
  const ULONG sun = p.pixel(0x48D8F8), hills = p.pixel(0x2E6B2A), far_hills = p.pixel(0x5E8F4A), lake = p.pixel(0xB0703A);
  for (LONG y = 0; y < 240; ++y) {
    const ULONG sky = p.pixel(0xE00000 | ((0x70 + y / 2) << 8) | (0x40 + y / 2));
    for (LONG x = 0; x < 320; ++x) {
      const LONG sx = x - 236, sy = y - 62;
      const LONG far_top = 150 - (x % 90 < 45 ? x % 90 : 90 - x % 90), near_top = 178 - ((x + 30) % 140) / 7;
      ULONG v = sky;
      if (sx * sx + sy * sy < 26 * 26) v = sun;
      if (y >= far_top) v = far_hills;
      if (y >= near_top) v = hills;
      if (y >= 206 && x > 40 && x < 250) v = lake;
      b.put(x, y, v);
    }
  }
}

// The desktop's pictures: stretches, blends, gradients, anti-aliased text, fills, lines and a
// colour-keyed sprite, in three windows right of and below the first two. On a narrower desktop (a turned
// 1024 x 768 one is 768 wide) the two right windows move left by `shift`, over the first two.
void PaintPictures(Painter& p, sim::gdi::DisplayDevice& d, SURFOBJ* screen, sim::gdi::Font& font,
                   sim::gdi::Font* gray_font, LONG shift) {
  const ULONG format = screen->iBitmapFormat;
  // Pictures: a tile of rings stretched from the screen, a translucent pane, alpha icons and sprites.
  const RECTL w{470 - shift, 16, 1010 - shift, 232};
  GradientWindow(p, d, screen, font, w, 0x8A4E1C, 0xE0B48A, u"Pictures");
  const RECTL tile{w.left + 14, w.top + 36, w.left + 78, w.top + 84};  // 64 x 48
  {
    Bitmap rings(64, 48, format);
    Rings(p, rings, 64, 48);
    p.copy(rings.so(), nullptr, nullptr, tile, POINTL{0, 0});
  }
  const struct {
    RECTL to;
    RECTL from;
  } stretches[] = {
      {{w.left + 92, w.top + 36, w.left + 220, w.top + 132}, tile},                         // twice
      {{w.left + 234, w.top + 36, w.left + 334, w.top + 156}, tile},                        // odd ratios
      {{w.left + 14, w.top + 96, w.left + 46, w.top + 120}, tile},                          // halved
  };
  for (const auto& st : stretches)
    p.run("DrvStretchBlt", [&] {
      return d.stretch_blt(screen, screen, nullptr, nullptr, nullptr, st.to, st.from, nullptr, COLORONCOLOR);
    });
  // A translucent pane of glass over the odd stretch and the window.
  {
    Bitmap glass(120, 70, format);
    for (LONG y = 0; y < 70; ++y)
      for (LONG x = 0; x < 120; ++x) glass.put(x, y, p.pixel(0xD00000 | ((0x60 + y) << 8) | (0x20 + x)));
    const BLENDFUNCTION half{AC_SRC_OVER, 0, 0x80, 0};
    p.run("DrvAlphaBlend", [&] {
      return d.alpha_blend(screen, glass.so(), nullptr, nullptr, RECTL{w.left + 280, w.top + 100, w.left + 400, w.top + 170},
                           RECTL{0, 0, 120, 70}, half);
    });
  }
  // Alpha icons: a ball with a soft edge, premultiplied, on the window and on a dark square.
  {
    Bitmap ball(32, 32, BMF_32BPP);
    for (LONG y = 0; y < 32; ++y)
      for (LONG x = 0; x < 32; ++x) {
        const LONG dx = 2 * x - 31, dy = 2 * y - 31, r2 = dx * dx + dy * dy;
        const ULONG a = r2 < 24 * 24 ? 255 : r2 < 31 * 31 ? 255 * (31 * 31 - r2) / (31 * 31 - 24 * 24) : 0;
        const ULONG lit = r2 < 24 * 24 && dx < -4 && dy < -4 ? 0x60 : 0;
        const ULONG rr = std::min<ULONG>(255, 0xC0 + lit), gg = 0x30 + lit, bb = 0x30 + lit;
        ball.put(x, y, a << 24 | (rr * a / 255) << 16 | (gg * a / 255) << 8 | (bb * a / 255));
      }
    p.fill(RECTL{w.left + 470, w.top + 76, w.left + 522, w.top + 128}, 0x403830);
    const BLENDFUNCTION per_pixel{AC_SRC_OVER, 0, 0xFF, AC_SRC_ALPHA};
    for (const POINTL at : {POINTL{w.left + 420, w.top + 36}, POINTL{w.left + 480, w.top + 86}})
      p.run("DrvAlphaBlend", [&] {
        return d.alpha_blend(screen, ball.so(), nullptr, nullptr, RECTL{at.x, at.y, at.x + 32, at.y + 32},
                             RECTL{0, 0, 32, 32}, per_pixel);
      });
  }
  // A sprite on a magenta key, kept on the screen, drawn twice over a stripe: the key colour leaves the
  // stripe showing.
  {
    const ULONG key = p.pixel(0xFF00FF), body = p.pixel(0x30C0E0), eye = p.pixel(0x202020);
    Bitmap sprite(24, 24, format);
    for (LONG y = 0; y < 24; ++y)
      for (LONG x = 0; x < 24; ++x) {
        const LONG dx = 2 * x - 23, dy = 2 * y - 23;
        const bool mouth = dx > 0 && std::abs(dy) < dx / 2 + 1;
        const bool inside = dx * dx + dy * dy < 22 * 22 && !mouth;
        sprite.put(x, y, !inside ? key : (x == 13 && y == 6) || (x == 14 && y == 6) ? eye : body);
      }
    const RECTL sheet{w.left + 14, w.top + 140, w.left + 38, w.top + 164};
    p.copy(sprite.so(), nullptr, nullptr, sheet, POINTL{0, 0});
    p.fill(RECTL{w.left + 50, w.top + 176, w.left + 300, w.top + 208}, 0x8A6438);
    for (LONG i = 0; i < 3; ++i) {
      const RECTL to{w.left + 60 + 40 * i, w.top + 180, w.left + 84 + 40 * i, w.top + 204};
      p.run("DrvTransparentBlt", [&] { return d.transparent_blt(screen, screen, nullptr, nullptr, to, sheet, key); });
    }
  }

  // A photo: a 320 x 240 bitmap stretched a little into its window (the driver uploads it first).
  const RECTL ph{16, 408, 356, 724};
  GradientWindow(p, d, screen, font, ph, 0x3A6E2A, 0xA0D8A8, u"Photo");
  {
    Bitmap land(320, 240, format);
    Landscape(p, land);
    p.run("DrvStretchBlt", [&] {
      return d.stretch_blt(screen, land.so(), nullptr, nullptr, nullptr, RECTL{ph.left + 5, ph.top + 30, ph.left + 335, ph.top + 290},
                           RECTL{0, 0, 320, 240}, nullptr, COLORONCOLOR);
    });
  }

  // Controls: anti-aliased text, radio buttons, two filled stars and polylines.
  const RECTL c{776 - shift, 248, 1010 - shift, 720};
  GradientWindow(p, d, screen, font, c, 0x0A3B7A, 0x60A0E0, u"Controls");
  if (gray_font) {
    const char16_t* lines[] = {u"Anti-aliased text", u"in sixteen levels", u"of coverage per pixel"};
    for (LONG i = 0; i < 3; ++i) p.text(*gray_font, lines[i], POINTL{c.left + 14, c.top + 46 + 20 * i}, 0x102040 + i * 0x300000);
    sim::gdi::String str(*gray_font, u"and opaque, on its box", POINTL{c.left + 14, c.top + 110});
    RECTL box = str.get()->rclBkGround;
    Brush fore = Brush::Solid(screen, 0xFFFFFF), back = Brush::Solid(screen, 0x8A4E1C);
    POINTL org{0, 0};
    p.run("DrvTextOut", [&] {
      return d.text_out(screen, str, *gray_font, nullptr, nullptr, &box, fore.get(), back.get(), &org, 0x0D0D);
    });
  }
  {
    Brush pen = Brush::Solid(screen, 0x303030), dot = Brush::Solid(screen, 0x8A4E1C);
    LINEATTRS la{};
    const char16_t* labels[] = {u"Small", u"Medium", u"Large"};
    for (LONG i = 0; i < 3; ++i) {
      const LONG x = c.left + 16, y = c.top + 134 + 24 * i;
      sim::gdi::Path ring = sim::gdi::Path::Ellipse(RECTFX{x * 16, y * 16, (x + 10) * 16, (y + 10) * 16});
      p.run("DrvStrokePath", [&] {
        return d.stroke_path(screen, ring.get(), nullptr, pen.get(), nullptr, &la, 0x0D0D);
      });
      if (i == 1) {
        sim::gdi::Path inner = sim::gdi::Path::Ellipse(RECTFX{(x + 3) * 16, (y + 3) * 16, (x + 7) * 16, (y + 7) * 16});
        p.run("DrvFillPath", [&] {
          return d.fill_path(screen, inner.get(), nullptr, dot.get(), nullptr, 0x0D0D, FP_ALTERNATEMODE);
        });
      }
      p.text(font, labels[i], POINTL{x + 18, y + 10}, 0x202020);
    }
  }
  {
    // A pentagram filled by both rules: the even-odd one leaves its centre empty.
    const struct {
      LONG cx;
      FLONG mode;
      ULONG rgb;
    } stars[] = {{c.left + 60, FP_ALTERNATEMODE, 0x3030D0}, {c.left + 170, FP_WINDINGMODE, 0x20A0E0}};
    for (const auto& st : stars) {
      std::vector<POINTL> points;
      static const LONG kDx[5] = {0, 29, -47, 47, -29}, kDy[5] = {-50, 40, -15, -15, 40};
      for (int k = 0; k < 5; ++k) points.push_back(POINTL{st.cx + kDx[k], c.top + 270 + kDy[k]});
      sim::gdi::Path star = sim::gdi::Path::Polygon(points);
      Brush fill = Brush::Solid(screen, st.rgb);
      p.run("DrvFillPath", [&] {
        return d.fill_path(screen, star.get(), nullptr, fill.get(), nullptr, 0x0D0D, st.mode);
      });
    }
  }
  {
    // Polylines: a zigzag and a rising curve of short segments.
    Brush blue = Brush::Solid(screen, 0xC04020), green = Brush::Solid(screen, 0x208040);
    LINEATTRS la{};
    std::vector<POINTL> zigzag, curve;
    for (LONG i = 0; i <= 10; ++i) zigzag.push_back(POINTL{c.left + 14 + 20 * i, c.top + 350 + (i & 1 ? 24 : 0)});
    for (LONG i = 0; i <= 20; ++i) curve.push_back(POINTL{c.left + 14 + 10 * i, c.top + 450 - i * i / 5});
    sim::gdi::Path a = sim::gdi::Path::Polygon(zigzag, false), b = sim::gdi::Path::Polygon(curve, false);
    p.run("DrvStrokePath", [&] { return d.stroke_path(screen, a.get(), nullptr, blue.get(), nullptr, &la, 0x0D0D); });
    p.run("DrvStrokePath", [&] { return d.stroke_path(screen, b.get(), nullptr, green.get(), nullptr, &la, 0x0D0D); });
  }
}

}  // namespace

// The demo's pointer: a 32 x 32 arrow, white with a black outline, transparent around it.
sim::gdi::PointerShape ArrowPointer() {
  sim::gdi::PointerShape arrow;
  arrow.cx = 32, arrow.cy = 32;
  arrow.mask.assign(4 * 64, 0);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) {
      const bool in = x <= y / 2 + 1 && y < 24;
      const bool edge = in && (x == 0 || x == y / 2 + 1 || y == 23);
      const BYTE bit = static_cast<BYTE>(0x80 >> (x % 8));
      if (!in) arrow.mask[std::size_t(y) * 4 + std::size_t(x) / 8] |= bit;             // transparent outside
      else if (!edge) arrow.mask[std::size_t(32 + y) * 4 + std::size_t(x) / 8] |= bit;  // white inside
    }
  return arrow;
}

ULONG BytesPerPixel(ULONG format) {
  switch (format) {
    case BMF_16BPP: return 2;
    case BMF_24BPP: return 3;
    case BMF_32BPP: return 4;
    default: return 0;
  }
}

DesktopReport DrawDesktop(sim::gdi::DisplayDevice& display, const DesktopChip& chip, std::u16string_view label,
                          const std::filesystem::path& mismatch_dir) {
  DesktopReport r;
  SURFOBJ* screen = display.primary() ? EngLockSurface(display.primary()) : nullptr;
  if (!screen) {
    r.failure = "the display has no primary surface";
    return r;
  }
  if (!BytesPerPixel(screen->iBitmapFormat)) {
    EngUnlockSurface(screen);
    r.failure = "the demo draws its desktop at 16, 24 or 32 bits per pixel";
    return r;
  }
  std::string why;
  std::unique_ptr<sim::gdi::Font> font = sim::gdi::Font::Open("DejaVuSans.ttf", 14, false, &why);
  if (!font) {
    EngUnlockSurface(screen);
    r.failure = "no font: " + why;
    return r;
  }
  sim::gdi::ReferenceCheck check;
  check.png_dir = mismatch_dir;
  if (chip.boards.size() > 1) check.shown = chip.boards;  // an array's gaps are shown by no board
  if (chip.read_primary)
    check.reader = [&chip, screen](SURFOBJ* so, const RECTL& rect, SURFOBJ* into) {
      if (so != screen) {
        RECTL dst = rect;
        POINTL at{rect.left, rect.top};
        return EngCopyBits(into, so, nullptr, nullptr, &dst, &at) != FALSE;
      }
      if (chip.settle) chip.settle();
      return chip.read_primary(screen, rect, into);
    };
  check.gray_text = chip.gray_text;
  check.keep_picture = screen->iBitmapFormat == BMF_32BPP;
  display.clear_reference_mismatches();  // an earlier desktop's are reported already
  display.set_reference_check(check);
  {
    Painter p(display, chip, screen, r);
    Paint(p, display, screen, *font, label);
    if (chip.boards.size() > 1) PaintAcrossEdges(p, display, screen, *font, chip.boards);
    const SIZEL size = screen->sizlBitmap;
    if (chip.pictures && chip.boards.size() <= 1 && size.cx >= 768 && size.cy >= 768) {
      std::unique_ptr<sim::gdi::Font> gray = sim::gdi::Font::Open("DejaVuSans.ttf", 14, true, &why);
      PaintPictures(p, display, screen, *font, gray.get(), size.cx < 1024 ? 1024 - size.cx : 0);
    }
  }
  r.mismatches = display.reference_mismatches();
  if (check.keep_picture) {
    const SIZEL size = screen->sizlBitmap;
    Bitmap picture(size.cx, size.cy, BMF_32BPP);
    if (picture.so() && display.reference_picture(RECTL{0, 0, size.cx, size.cy}, picture.so())) {
      r.picture.width = std::uint32_t(size.cx), r.picture.height = std::uint32_t(size.cy);
      r.picture.pixels.resize(std::size_t(size.cx) * std::size_t(size.cy));
      for (LONG y = 0; y < size.cy; ++y) {
        std::uint32_t* out = &r.picture.pixels[std::size_t(y) * std::size_t(size.cx)];
        std::memcpy(out, picture.row(y), std::size_t(size.cx) * 4);
        for (LONG x = 0; x < size.cx; ++x) out[x] &= 0xFFFFFF;
      }
    }
  }
  display.set_reference_check(std::nullopt);
  font.reset();  // the driver lets go of the font's glyphs
  EngUnlockSurface(screen);
  return r;
}

std::string FormatDesktopReport(const DesktopReport& r) {
  if (!r.failure.empty()) return "  desktop:    not drawn: " + r.failure + "\n";
  const std::string processor = r.processor ? Format("%u by the driver's processor, ", r.processor) : "";
  std::string out = Format("  desktop:    %u calls: %u through the ring, %s%u drawn by the engine, %u refused; %llu ring dwords%s\n",
                           r.calls, r.accelerated, processor.c_str(), r.fell_back, r.refused,
                           static_cast<unsigned long long>(r.ring_dwords), r.settled ? "" : " (the chip did not finish)");
  if (!r.entries.empty()) {
    out += "  by entry:  ";
    std::size_t width = 13;
    for (const auto& [name, e] : r.entries) {
      std::string item = Format(" %s %u", name.c_str(), e.calls);
      std::string parts;
      if (e.accelerated) parts += Format("%u ring", e.accelerated);
      if (e.processor) parts += Format("%s%u processor", parts.empty() ? "" : ", ", e.processor);
      if (e.fell_back) parts += Format("%s%u engine", parts.empty() ? "" : ", ", e.fell_back);
      if (e.refused) parts += Format("%s%u refused", parts.empty() ? "" : ", ", e.refused);
      item += " (" + parts + ");";
      if (width + item.size() > 110) out += "\n             ", width = 13;
      out += item;
      width += item.size();
    }
    out.back() = '\n';
  }
  if (r.mismatches.empty()) {
    out += "  checked:    every call matches the engine's renderer pixel for pixel\n";
  } else {
    const sim::gdi::ReferenceMismatch& m = r.mismatches.front();
    out += Format("  checked:    %zu calls differ from the engine's renderer; the first, %s, at (%ld, %ld): %zu pixels\n",
                  r.mismatches.size(), m.call.c_str(), static_cast<long>(m.at.x), static_cast<long>(m.at.y), m.pixels);
    if (!m.device_png.empty()) out += "              " + m.device_png.string() + "\n";
  }
  return out;
}

}  // namespace tessivo

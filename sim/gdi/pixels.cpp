/*
 * Reads, writes and fills pixels in six packed formats, and converts pixel values to and from
 * colours. Each format contributes one row of function pointers to kFormats; FormatOf hands out
 * that row, and View calls through it after turning surface coordinates into a row pointer and a
 * pixel index. ColorSpace then gives the raw values a meaning, through a palette or through bit
 * fields. The row primitives do not compare x or n with the row's width, so callers pass runs
 * already clipped to it.
 */
#include "gdi/pixels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace sim::gdi {

namespace {

// ---- 1 bit per pixel: the leftmost pixel in bit 7 ----

ULONG Get1(const BYTE* row, LONG x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }
// Changes one bit and keeps its seven neighbours: x = 10 is byte 1, bit 0x20. Only the lowest bit
// of v counts.
void Put1(BYTE* row, LONG x, ULONG v) {
  BYTE bit = static_cast<BYTE>(0x80 >> (x & 7));
  row[x >> 3] = static_cast<BYTE>((row[x >> 3] & ~bit) | (v & 1 ? bit : 0));
}
// The one-bit masks are spread over whole bytes so that eight pixels can be done at once. With x =
// 6 and n = 12, pixels 6 and 7 go singly, byte 1 goes whole, and pixels 16 and 17 go singly.
void Fill1(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  const BYTE ab = a & 1 ? 0xFF : 0x00, xb = xr & 1 ? 0xFF : 0x00;
  auto part = [&](LONG byte, BYTE bits) { row[byte] = static_cast<BYTE>((row[byte] & ~bits) | (((row[byte] & ab) ^ xb) & bits)); };
  LONG end = x + n;
  while (x < end && (x & 7)) {
    part(x >> 3, static_cast<BYTE>(0x80 >> (x & 7)));
    ++x;
  }
  for (; x + 8 <= end; x += 8) row[x >> 3] = static_cast<BYTE>((row[x >> 3] & ab) ^ xb);
  for (; x < end; ++x) part(x >> 3, static_cast<BYTE>(0x80 >> (x & 7)));
}

// ---- 4 bits per pixel: the leftmost pixel in the high nibble ----

ULONG Get4(const BYTE* row, LONG x) { return x & 1 ? row[x >> 1] & 0xF : row[x >> 1] >> 4; }
void Put4(BYTE* row, LONG x, ULONG v) {
  BYTE& b = row[x >> 1];
  b = x & 1 ? static_cast<BYTE>((b & 0xF0) | (v & 0xF)) : static_cast<BYTE>((b & 0x0F) | (v & 0xF) << 4);
}
// The masks may have bits above the nibble; Put4 drops them.
void Fill4(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  for (LONG i = 0; i < n; ++i) Put4(row, x + i, (Get4(row, x + i) & a) ^ xr);
}

// ---- 8, 16, 24 and 32 bits per pixel (any alignment: drivers point surfaces anywhere) ----

// A run of one pixel value: the first pixel written, then copied onto the rest in doubling pieces.
void Replicate(BYTE* p, std::size_t pixel_bytes, LONG n, ULONG v) {
  // Without this return an empty run would still have its first pixel written.
  if (n <= 0) return;
  // Copies the low bytes of v, which holds on a little-endian machine and matches the byte order
  // Put24 writes.
  std::memcpy(p, &v, pixel_bytes);
  std::size_t done = 1, total = static_cast<std::size_t>(n);
  while (done < total) {
    // For n = 5 the pieces are 1, 2 and 1 pixels after the first. A piece is never longer than
    // what is already done, so source and destination do not overlap, as memcpy requires.
    const std::size_t take = std::min(done, total - done);
    std::memcpy(p + done * pixel_bytes, p, take * pixel_bytes);
    done += take;
  }
}

ULONG Get8(const BYTE* row, LONG x) { return row[x]; }
void Put8(BYTE* row, LONG x, ULONG v) { row[x] = static_cast<BYTE>(v); }
void Fill8(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  // When the AND mask clears the whole pixel, the old value no longer matters and the run is a
  // plain fill with xr. The wider formats use the same shortcut.
  if ((a & 0xFF) == 0) {
    std::memset(row + x, static_cast<int>(xr & 0xFF), static_cast<std::size_t>(n));
    return;
  }
  for (LONG i = 0; i < n; ++i) row[x + i] = static_cast<BYTE>((row[x + i] & a) ^ xr);
}

ULONG Get16(const BYTE* row, LONG x) {
  std::uint16_t v;
  // memcpy allows an odd address, where reading through a 16-bit pointer would be undefined.
  // Widening x before the multiplication keeps the offset from overflowing a 32-bit LONG.
  std::memcpy(&v, row + 2 * static_cast<std::ptrdiff_t>(x), 2);
  return v;
}
void Put16(BYTE* row, LONG x, ULONG v) {
  auto w = static_cast<std::uint16_t>(v);
  std::memcpy(row + 2 * static_cast<std::ptrdiff_t>(x), &w, 2);
}
void Fill16(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  if ((a & 0xFFFF) == 0) return Replicate(row + 2 * static_cast<std::ptrdiff_t>(x), 2, n, xr);
  for (LONG i = 0; i < n; ++i) Put16(row, x + i, (Get16(row, x + i) & a) ^ xr);
}

ULONG Get24(const BYTE* row, LONG x) {
  const BYTE* p = row + 3 * static_cast<std::ptrdiff_t>(x);
  return p[0] | p[1] << 8 | static_cast<ULONG>(p[2]) << 16;
}
void Put24(BYTE* row, LONG x, ULONG v) {
  BYTE* p = row + 3 * static_cast<std::ptrdiff_t>(x);
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
}
void Fill24(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  if ((a & 0xFFFFFF) == 0) return Replicate(row + 3 * static_cast<std::ptrdiff_t>(x), 3, n, xr);
  for (LONG i = 0; i < n; ++i) Put24(row, x + i, (Get24(row, x + i) & a) ^ xr);
}

ULONG Get32(const BYTE* row, LONG x) {
  ULONG v;
  std::memcpy(&v, row + 4 * static_cast<std::ptrdiff_t>(x), 4);
  return v;
}
void Put32(BYTE* row, LONG x, ULONG v) { std::memcpy(row + 4 * static_cast<std::ptrdiff_t>(x), &v, 4); }
// A 32-bit pixel already has the layout of a ULONG, so a run is one copy instead of a call per
// pixel.
void GetRun32(const BYTE* row, LONG x, LONG n, ULONG* out) {
  std::memcpy(out, row + 4 * static_cast<std::ptrdiff_t>(x), 4 * static_cast<std::size_t>(n));
}
void PutRun32(BYTE* row, LONG x, LONG n, const ULONG* in) {
  std::memcpy(row + 4 * static_cast<std::ptrdiff_t>(x), in, 4 * static_cast<std::size_t>(n));
}
void Fill32(BYTE* row, LONG x, LONG n, ULONG a, ULONG xr) {
  BYTE* p = row + 4 * static_cast<std::ptrdiff_t>(x);
  if (a == 0) {
    // memset can only repeat one byte, so all four bytes of xr must be equal: 0xFFFFFFFF passes,
    // 0x00FFFFFF goes to Replicate.
    if ((xr & 0xFF) * 0x01010101u == xr)
      std::memset(p, static_cast<int>(xr & 0xFF), 4 * static_cast<std::size_t>(n));
    else
      Replicate(p, 4, n, xr);
    return;
  }
  for (LONG i = 0; i < n; ++i) Put32(row, x + i, (Get32(row, x + i) & a) ^ xr);
}

// The accessor is a template argument, so each format gets its own loop with a direct call instead
// of one through a pointer.
template <ULONG (*G)(const BYTE*, LONG)>
void GetRun(const BYTE* row, LONG x, LONG n, ULONG* out) {
  for (LONG i = 0; i < n; ++i) out[i] = G(row, x + i);
}
template <void (*P)(BYTE*, LONG, ULONG)>
void PutRun(BYTE* row, LONG x, LONG n, const ULONG* in) {
  for (LONG i = 0; i < n; ++i) P(row, x + i, in[i]);
}

// Indexed by the BMF_* value itself; the empty row 0 is there so that BMF_1BPP lands on index 1.
constexpr std::array<FormatOps, 7> kFormats = {{
    {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr},
    {BMF_1BPP, 1, 0x1, Get1, Put1, GetRun<Get1>, PutRun<Put1>, Fill1},
    {BMF_4BPP, 4, 0xF, Get4, Put4, GetRun<Get4>, PutRun<Put4>, Fill4},
    {BMF_8BPP, 8, 0xFF, Get8, Put8, GetRun<Get8>, PutRun<Put8>, Fill8},
    {BMF_16BPP, 16, 0xFFFF, Get16, Put16, GetRun<Get16>, PutRun<Put16>, Fill16},
    {BMF_24BPP, 24, 0xFFFFFF, Get24, Put24, GetRun<Get24>, PutRun<Put24>, Fill24},
    {BMF_32BPP, 32, 0xFFFFFFFF, Get32, Put32, GetRun32, PutRun32, Fill32},
}};

// FormatOf relies on index and format being equal, so a row out of place stops the build.
constexpr bool TableInOrder() {
  for (std::size_t i = 1; i < kFormats.size(); ++i)
    if (kFormats[i].format != i || !kFormats[i].get || !kFormats[i].fill_run || kFormats[i].bpp == 0) return false;
  return true;
}
static_assert(TableInOrder(), "kFormats holds BMF_1BPP..BMF_32BPP in order, each complete");

}  // namespace

// The result points into a constant table and stays valid for the whole run. Row 0 and formats
// past BMF_32BPP, such as the RLE ones, give null.
const FormatOps* FormatOf(ULONG format) {
  return format >= BMF_1BPP && format <= BMF_32BPP ? &kFormats[format] : nullptr;
}

// Rounds up to whole bytes, without scan line padding: 10 pixels at 1 bpp need (10 + 7) / 8 = 2.
std::int64_t RowBytes(const FormatOps& f, std::int64_t width) { return (width * f.bpp + 7) / 8; }

// With a negative delta the bottom row has the lowest address, so the rows swap roles. The start
// rounds down and the end up: at 1 bpp with ox = 0, pixels 3 to 9 occupy bytes 0 and 1. `r` must
// not be empty, since bottom - 1 has to be a row of it.
std::pair<std::uintptr_t, std::uintptr_t> View::bytes(const RECTL& r) const {
  auto first_row = reinterpret_cast<std::uintptr_t>(row(delta >= 0 ? r.top : r.bottom - 1));
  auto last_row = reinterpret_cast<std::uintptr_t>(row(delta >= 0 ? r.bottom - 1 : r.top));
  auto lo = first_row + static_cast<std::uintptr_t>((static_cast<std::int64_t>(r.left - ox) * ops->bpp) / 8);
  auto hi = last_row + static_cast<std::uintptr_t>((static_cast<std::int64_t>(r.right - ox) * ops->bpp + 7) / 8);
  return {lo, hi};
}

// ---- colour spaces ----

const ULONG kStaticColors[20] = {
    Rgb(0, 0, 0),       Rgb(128, 0, 0),     Rgb(0, 128, 0),     Rgb(128, 128, 0),   Rgb(0, 0, 128),
    Rgb(128, 0, 128),   Rgb(0, 128, 128),   Rgb(192, 192, 192), Rgb(192, 220, 192), Rgb(166, 202, 240),
    Rgb(255, 251, 240), Rgb(160, 160, 164), Rgb(128, 128, 128), Rgb(255, 0, 0),     Rgb(0, 255, 0),
    Rgb(255, 255, 0),   Rgb(0, 0, 255),     Rgb(255, 0, 255),   Rgb(0, 255, 255),   Rgb(255, 255, 255)};

// These are the first eight and the last eight entries of kStaticColors, without the four in
// between.
const ULONG kVgaColors[16] = {
    Rgb(0, 0, 0),       Rgb(128, 0, 0),   Rgb(0, 128, 0),   Rgb(128, 128, 0), Rgb(0, 0, 128),   Rgb(128, 0, 128),
    Rgb(0, 128, 128),   Rgb(192, 192, 192), Rgb(128, 128, 128), Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(255, 255, 0),
    Rgb(0, 0, 255),     Rgb(255, 0, 255), Rgb(0, 255, 255), Rgb(255, 255, 255)};

// Repeating the bits makes a full field come out as exactly 255. For width 5, 0x1F gives 0xF8 |
// 0x07 = 0xFF and 0x10 gives 0x80 | 0x04 = 0x84. The value must already fit in `width` bits.
ULONG WidenField(ULONG value, int width) {
  if (width <= 0) return 0;
  if (width >= 8) return value >> (width - 8);
  ULONG r = value << (8 - width);
  for (int have = width; have < 8; have += width) r |= r >> width;
  return r & 0xFF;
}

// Undoes WidenField for widths up to 8, since widening leaves the original bits on top: 0x84 >> 3
// is 0x10 again.
ULONG NarrowField(ULONG channel8, int width) {
  if (width <= 0) return 0;
  return width >= 8 ? channel8 << (width - 8) : channel8 >> (8 - width);
}

namespace {
// Mask 0x07E0 gives shift 5 and width 6. The width is a count of bits, so the mask must be one
// unbroken run. A zero mask returns early because its shift would be 32, which is undefined for a
// 32-bit value.
ColorSpace::Field FieldOf(ULONG mask) {
  ColorSpace::Field f;
  f.mask = mask;
  if (!mask) return f;
  f.shift = std::countr_zero(mask);
  f.width = std::popcount(mask);
  return f;
}
}  // namespace

ColorSpace ColorSpace::Indexed(std::vector<ULONG> colors) {
  ColorSpace c;
  c.indexed_ = true;
  c.mode_ = PAL_INDEXED;
  // The top byte of an entry is no part of the colour; clearing it lets same() compare palettes by
  // colour alone.
  for (ULONG& e : colors) e &= 0x00FFFFFF;
  c.colors_ = std::move(colors);
  return c;
}

ColorSpace ColorSpace::Fields(ULONG red, ULONG green, ULONG blue, ULONG mode) {
  ColorSpace c;
  c.mode_ = mode;
  c.fields_[0] = FieldOf(red);
  c.fields_[1] = FieldOf(green);
  c.fields_[2] = FieldOf(blue);
  // 8-8-8 fields in the low three bytes of a 32-bit pixel leave an alpha byte above them.
  if ((red | green | blue) == 0x00FFFFFF) c.alpha_mask_ = 0xFF000000;
  return c;
}

ColorSpace ColorSpace::Default(ULONG format) {
  switch (format) {
    case BMF_1BPP:
      return Indexed({Rgb(0, 0, 0), Rgb(255, 255, 255)});
    case BMF_4BPP:
      return Indexed(std::vector<ULONG>(std::begin(kVgaColors), std::end(kVgaColors)));
    case BMF_8BPP: {
      std::vector<ULONG> c(256);
      // The 256 entries are 10 static colours, a 6x6x6 cube of 216, 20 greys and the other 10
      // static colours.
      for (int i = 0; i < 10; ++i) c[i] = kStaticColors[i], c[246 + i] = kStaticColors[10 + i];
      // Blue changes fastest: i = 43 is step 1 in all three channels, so entry 53 is (51, 51, 51).
      for (int i = 0; i < 216; ++i) c[10 + i] = Rgb(51 * (i / 36), 51 * (i / 6 % 6), 51 * (i % 6));
      for (int i = 0; i < 20; ++i) c[226 + i] = Rgb(12 * (i + 1), 12 * (i + 1), 12 * (i + 1));
      return Indexed(std::move(c));
    }
    case BMF_16BPP:
      return Fields(0xF800, 0x07E0, 0x001F);
    default:
      return Fields(0xFF0000, 0x00FF00, 0x0000FF, PAL_BGR);
  }
}

ULONG ColorSpace::rgb(ULONG pixel) const {
  // An index past the end of the palette reads as black.
  if (indexed_) return pixel < colors_.size() ? colors_[pixel] : 0;
  ULONG ch[3];
  for (int i = 0; i < 3; ++i) ch[i] = WidenField((pixel & fields_[i].mask) >> fields_[i].shift, fields_[i].width);
  return Rgb(ch[0], ch[1], ch[2]);
}

ULONG ColorSpace::pixel(ULONG rgb) const {
  rgb &= 0x00FFFFFF;
  if (!indexed_) {
    const ULONG ch[3] = {Red(rgb), Green(rgb), Blue(rgb)};
    ULONG p = 0;
    // In 5-6-5, (255, 128, 0) becomes 0xF800 | 0x0400 = 0xFC00.
    for (int i = 0; i < 3; ++i) p |= (NarrowField(ch[i], fields_[i].width) << fields_[i].shift) & fields_[i].mask;
    return p;
  }
  if (auto it = nearest_.find(rgb); it != nearest_.end()) return it->second;
  // Nearest by the sum of squared channel differences; the lowest index wins a tie.
  ULONG best = 0;
  std::int64_t best_d = INT64_MAX;
  for (ULONG i = 0; i < colors_.size(); ++i) {
    std::int64_t dr = Red(colors_[i]) - Red(rgb), dg = Green(colors_[i]) - Green(rgb), db = Blue(colors_[i]) - Blue(rgb);
    std::int64_t d = dr * dr + dg * dg + db * db;
    if (d < best_d) best_d = d, best = i;
  }
  // The remembered answer cannot go stale, because the palette is set only in Indexed. An empty
  // palette gives index 0.
  nearest_[rgb] = best;
  return best;
}

// The mode is not compared: PAL_BGR and PAL_BITFIELDS with equal masks give pixels the same
// meaning.
bool ColorSpace::same(const ColorSpace& o) const {
  if (indexed_ != o.indexed_) return false;
  if (indexed_) return colors_ == o.colors_;
  for (int i = 0; i < 3; ++i)
    if (fields_[i].mask != o.fields_[i].mask) return false;
  return true;
}

}  // namespace sim::gdi

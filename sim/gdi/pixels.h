// What the renderer knows of a surface's bits: one row of primitives per pixel format (kFormats), a view of
// a surface's memory at the time of a call, and colour spaces (what pixel values mean). Generic drawing
// code reaches the bits only through a format's row, so a new format is one new row.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "win/winddi.h"

namespace sim::gdi {

struct FormatOps {
  ULONG format;  // BMF_*
  ULONG bpp;
  ULONG mask;  // the bits a pixel value has
  ULONG (*get)(const BYTE* row, LONG x);
  void (*put)(BYTE* row, LONG x, ULONG v);
  void (*get_run)(const BYTE* row, LONG x, LONG n, ULONG* out);
  void (*put_run)(BYTE* row, LONG x, LONG n, const ULONG* in);
  // Each pixel of row[x, x + n) becomes (pixel AND and_mask) XOR xor_mask.
  void (*fill_run)(BYTE* row, LONG x, LONG n, ULONG and_mask, ULONG xor_mask);
};

// The row of a bitmap format (BMF_1BPP .. BMF_32BPP), else null.
const FormatOps* FormatOf(ULONG format);
// Bytes one row of `width` pixels needs at least.
std::int64_t RowBytes(const FormatOps& f, std::int64_t width);

// A surface's memory as one call sees it. Pixel (x, y) lives in row y at pixel index x - ox of that row;
// `bounds` is where pixels exist (a whole surface, or the part a device surface lent the call).
struct View {
  const FormatOps* ops = nullptr;
  BYTE* base = nullptr;  // row oy
  LONG delta = 0;
  LONG ox = 0, oy = 0;  // ox is a multiple of 8, so sub-byte pixels keep their bit positions
  RECTL bounds{};

  BYTE* row(LONG y) const { return base + static_cast<std::ptrdiff_t>(y - oy) * delta; }
  ULONG get(LONG x, LONG y) const { return ops->get(row(y), x - ox); }
  void put(LONG x, LONG y, ULONG v) const { ops->put(row(y), x - ox, v); }
  void get_run(LONG x, LONG y, LONG n, ULONG* out) const { ops->get_run(row(y), x - ox, n, out); }
  void put_run(LONG x, LONG y, LONG n, const ULONG* in) const { ops->put_run(row(y), x - ox, n, in); }
  void fill_run(LONG x, LONG y, LONG n, ULONG a, ULONG x_) const { ops->fill_run(row(y), x - ox, n, a, x_); }
  // The bytes the pixels of `r` occupy, as [first, last) addresses.
  std::pair<std::uintptr_t, std::uintptr_t> bytes(const RECTL& r) const;
};

// Colours as 0x00BBGGRR (red in the low byte, as palette entries hold them).
inline BYTE Red(ULONG c) { return static_cast<BYTE>(c); }
inline BYTE Green(ULONG c) { return static_cast<BYTE>(c >> 8); }
inline BYTE Blue(ULONG c) { return static_cast<BYTE>(c >> 16); }
inline ULONG Rgb(ULONG r, ULONG g, ULONG b) { return (r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16; }

// What the pixel values of a surface mean: palette indices, or red, green and blue bit fields. Values are
// widened to 8 bits a channel by repeating their bits, narrowed by dropping the low bits; a colour becomes
// an index by the nearest palette entry. One instance serves one call (its nearest-entry memory is not
// shared between threads).
class ColorSpace {
 public:
  struct Field {
    ULONG mask = 0;
    int shift = 0;
    int width = 0;
  };

  static ColorSpace Indexed(std::vector<ULONG> colors);
  static ColorSpace Fields(ULONG red, ULONG green, ULONG blue, ULONG mode = PAL_BITFIELDS);
  // What a bitmap of the format means when nothing says otherwise.
  static ColorSpace Default(ULONG format);

  bool indexed() const { return indexed_; }
  ULONG mode() const { return mode_; }  // PAL_INDEXED, PAL_BITFIELDS, PAL_RGB or PAL_BGR
  const std::vector<ULONG>& colors() const { return colors_; }
  const Field& field(int channel) const { return fields_[channel]; }  // 0 red, 1 green, 2 blue
  // Bits of a pixel outside the three fields (the alpha byte of 8-8-8 fields in 32 bits).
  ULONG alpha_mask() const { return alpha_mask_; }

  ULONG rgb(ULONG pixel) const;
  ULONG pixel(ULONG rgb) const;
  bool same(const ColorSpace& o) const;

 private:
  bool indexed_ = false;
  ULONG mode_ = 0;
  std::vector<ULONG> colors_;
  Field fields_[3];
  ULONG alpha_mask_ = 0;
  mutable std::unordered_map<ULONG, ULONG> nearest_;
};

// An 8-bit channel from a field value (replicated), and a field value from an 8-bit channel (truncated).
ULONG WidenField(ULONG value, int width);
ULONG NarrowField(ULONG channel8, int width);

// The 20 colours an 8-bpp palette keeps at 0-9 and 246-255, and the 16 colours of a 4-bpp bitmap.
extern const ULONG kStaticColors[20];
extern const ULONG kVgaColors[16];

}  // namespace sim::gdi

// The drawing objects a caller of the engine (the DDI host, the user layer, tests) makes and hands to a
// display driver or to an Eng* call: colour translations (XLATEOBJ), brushes (BRUSHOBJ), paths (PATHOBJ),
// fonts (FONTOBJ) and strings (STROBJ). Each owns its record at a stable address for its life; the engine
// finds its state again through the record, never by trusting what a driver hands back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gdi/pixels.h"
#include "win/winddi.h"

namespace sim::gdi {

// What the pixel values of a surface mean now: its own palette, its device's, or its format's default.
ColorSpace SpaceOf(SURFOBJ* so);

class Xlate {
 public:
  // Pixels of `src` to pixels of `dst`: XO_TRIVIAL when the two are the same, a table (pulXlate) for an
  // indexed source, computed through the colours otherwise (the nearest entry for an indexed destination).
  static Xlate Between(const ColorSpace& src, const ColorSpace& dst);
  // To 1 bpp: a source pixel equal to `one` becomes 1, every other 0 (XO_TO_MONO, pulXlate[0] = `one`).
  static Xlate ToMono(const ColorSpace& src, ULONG one);
  // A table for an indexed source (a 1-bpp pixel b becomes table[b]).
  static Xlate Table(std::vector<ULONG> table, ULONG dst_type = PAL_BGR);
  Xlate(Xlate&&) noexcept;
  Xlate& operator=(Xlate&&) noexcept;
  ~Xlate();
  XLATEOBJ* get() const;

  struct State;

 private:
  explicit Xlate(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Brush {
 public:
  // A colour (0x00BBGGRR) on `target`: iSolidColor in the target's pixel values. On an indexed target a
  // colour the palette lacks is dithered by the target's device when it offers that (DrvRealizeBrush with
  // RB_DITHERCOLOR, or DrvDitherColor's pattern), else drawn with the nearest entry.
  static Brush Solid(SURFOBJ* target, ULONG rgb);
  // A pixel value of the target as it stands.
  static Brush Device(SURFOBJ* target, ULONG pixel);
  // A hatch (HS_*) of colour `rgb` over `background_rgb`; its own mask is the hatch lines.
  static Brush Hatch(SURFOBJ* target, ULONG style, ULONG rgb, ULONG background_rgb);
  // A pattern from a bitmap of any format (up to 256 x 256; drivers realize 8 x 8), with an optional 1-bpp mask
  // of the same size.
  static Brush Pattern(SURFOBJ* target, SURFOBJ* pattern, SURFOBJ* mask = nullptr);
  Brush(Brush&&) noexcept;
  Brush& operator=(Brush&&) noexcept;
  ~Brush();  // the driver's realization goes with the brush
  BRUSHOBJ* get() const;  // null when the brush could not be made (the reason is in the engine's refusals)

  struct State;

 private:
  explicit Brush(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class Path {
 public:
  Path();
  Path(Path&&) noexcept;
  Path& operator=(Path&&) noexcept;
  ~Path();
  // Points in 28.4. A figure starts with move_to (reset_style: PD_RESETSTYLE on its first batch).
  Path& move_to(FIX x, FIX y, bool reset_style = false);
  Path& line_to(FIX x, FIX y);
  Path& bezier_to(POINTFIX c1, POINTFIX c2, POINTFIX end);
  Path& close();
  // Most points one PATHOBJ_bEnum batch carries (at least 1; 64 unless set).
  Path& set_batch_limit(ULONG points);
  // The figure of the polygon (or polyline) through whole-pixel points.
  static Path Polygon(const std::vector<POINTL>& points, bool closed = true);
  // An ellipse in the box (28.4), as four Béziers (PO_ELLIPSE).
  static Path Ellipse(const RECTFX& box);
  PATHOBJ* get() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// Where the engine finds font files: TESSIVO_FONT_DIR, else the system's DejaVu directory.
std::string FontDirectory();
// A face file's path: a name alone is looked for in FontDirectory(), and when TESSIVO_FONT_DIR is not set and
// the DejaVu directory lacks it, in the system's Liberation directory.
std::string FontPath(const std::string& file);

// Glyph bits a font built from images carries: `bits` is cx x cy coverage values 0-15 (1-bpp fonts take
// non-zero as set), row by row; `origin` is the top-left relative to the baseline point; `advance` the pen step.
struct GlyphImage {
  POINTL origin{};
  SIZEL size{};
  std::vector<BYTE> bits;
  LONG advance = 0;
};

class Font {
 public:
  // A face file (a name alone is looked for as FontPath() says) at a pixel height; `gray`: 16-level glyphs.
  static std::unique_ptr<Font> Open(const std::string& file, LONG pixel_height, bool gray, std::string* why = nullptr);
  // The engine's own fixed-pitch bitmap font: 5 x 7 glyphs in 6 x 9 cells (ASCII 32-126; others draw as '?').
  static std::unique_ptr<Font> BuiltIn(bool gray = false);
  // A font of the given glyphs, HGLYPH = character code (tests with exact coverage).
  static std::unique_ptr<Font> FromImages(std::vector<std::pair<WCHAR, GlyphImage>> glyphs, LONG ascent,
                                          LONG descent, bool gray, bool fixed_pitch);
  ~Font();  // DrvDestroyFont for every device that drew with it
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  // The font as one device sees it (its own FONTOBJ, so its pvConsumer is the device's); null: the engine's.
  FONTOBJ* object(HDEV hdev = nullptr);
  bool gray() const;
  LONG ascent() const;
  LONG descent() const;

  struct State;
  State& state() { return *s_; }

 private:
  explicit Font(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

class String {
 public:
  // A line of text from `origin` (the baseline point of the first glyph), glyphs of `font`, enumerated in
  // batches of `batch` glyphs (pgp set when one batch holds all). The font outlives the string.
  String(Font& font, std::u16string_view text, POINTL origin, ULONG batch = 64);
  String(String&&) noexcept;
  String& operator=(String&&) noexcept;
  ~String();
  STROBJ* get() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace sim::gdi

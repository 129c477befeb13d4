// The engine's side of the drawing objects of drawobjects.h: what each record stands for, found again by
// the record's address through Engine::State.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gdi/drawobjects.h"

namespace sim::gdi {

struct Xlate::State {
  XLATEOBJ xo{};
  std::vector<ULONG> table;  // what pulXlate points at
  std::shared_ptr<const ColorSpace> src, dst;  // for a translation computed through colours
};

struct Brush::State {
  enum class Kind { Solid, Hatch, Pattern, Dither };
  BRUSHOBJ bo{};
  Kind kind = Kind::Solid;
  HSURF target = nullptr;  // the surface the brush was made for (its device realizes it)
  ColorSpace target_space;
  ULONG rgb = 0;  // solid, hatch and dither colour
  // The engine's own pattern: colours and the target's pixel values, w x h, with the brush's own mask.
  LONG w = 0, h = 0;
  std::vector<ULONG> colors, pixels;
  std::vector<BYTE> mask;
  bool drawn_solid = true;  // the engine draws it as the solid pixels[0] / rgb
  // What DrvRealizeBrush gets.
  HSURF pattern = nullptr, pattern_mask = nullptr;
  std::unique_ptr<Xlate> xlate;
  ULONG hatch = HS_DDI_MAX;
  // The driver's realization.
  bool realize_tried = false;
  bool realizing = false;
  std::unique_ptr<BYTE[]> realization;
  ~State();
};

struct Path::State {
  struct Segment {
    bool bezier = false;
    POINTFIX p[3]{};  // a line uses p[0]
  };
  struct Figure {
    POINTFIX start{};
    std::vector<Segment> segments;
    bool closed = false;
    bool reset_style = false;
  };
  struct Batch {
    FLONG flags = 0;
    std::vector<POINTFIX> points;
  };
  PATHOBJ po{};
  std::vector<Figure> figures;
  ULONG limit = 64;
  bool ellipse = false;
  std::vector<Batch> batches;  // built at the first enumeration after a change
  bool built = false;
  std::size_t next = 0;
  bool started = false;
  void build();
  void changed();
};

struct GlyphEntry {
  std::unique_ptr<BYTE[]> bits;  // GLYPHBITS
  GLYPHDEF def{};
  LONG advance = 0;
};

struct Font::State {
  std::mutex mu;
  void* face = nullptr;  // the face of a font file (FreeType's), null for image fonts
  std::map<WCHAR, GlyphImage> images;
  bool gray = false;
  bool fixed_pitch = false;
  LONG ascent = 0, descent = 0;
  LONG cx_max = 0;
  FLONG type = 0;
  ULONG uniq = 0;
  std::map<HGLYPH, GlyphEntry> glyphs;
  std::map<HDEV, std::unique_ptr<FONTOBJ>> objects;  // one per device (null: the engine's)
  ~State();
  // The glyph handle of a character, and the glyph (rendered at first use); null when it cannot be had.
  HGLYPH handle(WCHAR c);
  GlyphEntry* glyph(HGLYPH hg);
};

struct String::State {
  STROBJ so{};
  Font::State* font = nullptr;
  std::u16string text;
  std::vector<GLYPHPOS> pos;
  ULONG batch = 64;
  std::size_t next = 0;
  bool started = false;
};

// The engine's state of a drawing record, or null (looked up under the engine's lock).
Xlate::State* FindXlate(const XLATEOBJ* xo);
Brush::State* FindBrush(const BRUSHOBJ* bo);
Path::State* FindPath(const PATHOBJ* po);
String::State* FindString(const STROBJ* so);

// A device is going: every font it drew with hears DrvDestroyFont now, and forgets the device.
void ReleaseFonts(HDEV hdev);

// The figures of a path with every Bézier flattened to lines, in 28.4; false (refused for `service`) for a
// point beyond 2^27 or a path the engine does not know.
struct Polyline {
  std::vector<POINTFIX> points;
  bool closed = false;
  bool reset_style = false;
};
bool FlattenPath(const char* service, PATHOBJ* ppo, std::vector<Polyline>* out);

}  // namespace sim::gdi

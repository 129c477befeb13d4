// Fonts (FONTOBJ) and strings (STROBJ). Glyphs come from a face file through FreeType (the DejaVu faces), from
// the engine's own bitmap font, or from images a caller gives; each is rendered once into GLYPHBITS: 1-bpp
// rows of (cx + 7) / 8 bytes, leftmost pixel in bit 7, or 16-level rows of (cx + 1) / 2 bytes, high nibble
// first; ptlOrigin is the top-left relative to the baseline point; HGLYPH is the face's glyph index (the
// character code for image fonts).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

namespace {

// ASCII 32-126, 9 rows of 5 pixels each (bit 4 leftmost), baseline below row 6.
constexpr BYTE kBuiltInGlyphs[95][9] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04, 0x00, 0x00},
    {0x0A, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A, 0x00, 0x00},
    {0x04, 0x0F, 0x14, 0x0E, 0x05, 0x1E, 0x04, 0x00, 0x00}, {0x18, 0x19, 0x02, 0x04, 0x08, 0x13, 0x03, 0x00, 0x00},
    {0x0C, 0x12, 0x14, 0x08, 0x15, 0x12, 0x0D, 0x00, 0x00}, {0x04, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02, 0x00, 0x00}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08, 0x00, 0x00},
    {0x00, 0x04, 0x15, 0x0E, 0x15, 0x04, 0x00, 0x00, 0x00}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08, 0x00}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C, 0x00, 0x00}, {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00, 0x00, 0x00},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E, 0x00, 0x00}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00, 0x00},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F, 0x00, 0x00}, {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E, 0x00, 0x00},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02, 0x00, 0x00}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E, 0x00, 0x00},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E, 0x00, 0x00}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08, 0x00, 0x00},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E, 0x00, 0x00}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C, 0x00, 0x00},
    {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00, 0x00, 0x00}, {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x04, 0x08, 0x00, 0x00},
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02, 0x00, 0x00}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00},
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08, 0x00, 0x00}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04, 0x00, 0x00},
    {0x0E, 0x11, 0x01, 0x0D, 0x15, 0x15, 0x0E, 0x00, 0x00}, {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00, 0x00},
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E, 0x00, 0x00}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E, 0x00, 0x00},
    {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C, 0x00, 0x00}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F, 0x00, 0x00},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10, 0x00, 0x00}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F, 0x00, 0x00},
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11, 0x00, 0x00}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00, 0x00},
    {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C, 0x00, 0x00}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11, 0x00, 0x00},
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F, 0x00, 0x00}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11, 0x00, 0x00},
    {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x00, 0x00}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00, 0x00},
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10, 0x00, 0x00}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D, 0x00, 0x00},
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11, 0x00, 0x00}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E, 0x00, 0x00},
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x00}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E, 0x00, 0x00},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04, 0x00, 0x00}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A, 0x00, 0x00},
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11, 0x00, 0x00}, {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04, 0x00, 0x00},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F, 0x00, 0x00}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E, 0x00, 0x00},
    {0x00, 0x10, 0x08, 0x04, 0x02, 0x01, 0x00, 0x00, 0x00}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E, 0x00, 0x00},
    {0x04, 0x0A, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00},
    {0x08, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F, 0x00, 0x00},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x1E, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x10, 0x10, 0x11, 0x0E, 0x00, 0x00},
    {0x01, 0x01, 0x0D, 0x13, 0x11, 0x11, 0x0F, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x11, 0x1F, 0x10, 0x0E, 0x00, 0x00},
    {0x06, 0x09, 0x08, 0x1C, 0x08, 0x08, 0x08, 0x00, 0x00}, {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x11, 0x0E},
    {0x10, 0x10, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00, 0x00}, {0x04, 0x00, 0x0C, 0x04, 0x04, 0x04, 0x0E, 0x00, 0x00},
    {0x02, 0x00, 0x06, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}, {0x10, 0x10, 0x12, 0x14, 0x18, 0x14, 0x12, 0x00, 0x00},
    {0x0C, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E, 0x00, 0x00}, {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11, 0x00, 0x00},
    {0x00, 0x00, 0x16, 0x19, 0x11, 0x11, 0x11, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x11, 0x11, 0x11, 0x0E, 0x00, 0x00},
    {0x00, 0x00, 0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x00, 0x00, 0x0F, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x01},
    {0x00, 0x00, 0x16, 0x19, 0x10, 0x10, 0x10, 0x00, 0x00}, {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E, 0x00, 0x00},
    {0x08, 0x08, 0x1C, 0x08, 0x08, 0x09, 0x06, 0x00, 0x00}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x13, 0x0D, 0x00, 0x00},
    {0x00, 0x00, 0x11, 0x11, 0x11, 0x0A, 0x04, 0x00, 0x00}, {0x00, 0x00, 0x11, 0x11, 0x15, 0x15, 0x0A, 0x00, 0x00},
    {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x00, 0x00}, {0x00, 0x00, 0x11, 0x11, 0x11, 0x0F, 0x01, 0x11, 0x0E},
    {0x00, 0x00, 0x1F, 0x02, 0x04, 0x08, 0x1F, 0x00, 0x00}, {0x02, 0x04, 0x04, 0x08, 0x04, 0x04, 0x02, 0x00, 0x00},
    {0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x00}, {0x08, 0x04, 0x04, 0x02, 0x04, 0x04, 0x08, 0x00, 0x00},
    {0x00, 0x00, 0x08, 0x15, 0x02, 0x00, 0x00, 0x00, 0x00},
};
// Ascent and descent add up to the 9 rows of a glyph; the advance is the 5 pixel columns plus one
// blank column between characters.
constexpr LONG kBuiltInAscent = 7, kBuiltInDescent = 2, kBuiltInAdvance = 6;

// Lock order: a String being built holds its font's mu while handle() and glyph() take this lock,
// so code holding this one must not go on to take a font's mu.
std::mutex g_ft_mu;  // FreeType's library object is not safe for two threads at once
FT_Library g_ft = nullptr;

// Created on first use, with g_ft_mu held by the caller. A failed start leaves the pointer null,
// so the next call tries again.
FT_Library Library() {
  if (!g_ft && FT_Init_FreeType(&g_ft)) g_ft = nullptr;
  return g_ft;
}

// Allocates a GLYPHBITS with its pixel bytes in one block. The trailing () zeroes the block, which
// PackGlyph relies on because it only ORs pixels in.
std::unique_ptr<BYTE[]> NewGlyphBits(POINTL origin, SIZEL size, std::size_t bytes) {
  // The pixels start at aj, inside the struct, so a tiny glyph could need fewer bytes than
  // sizeof(GLYPHBITS); the maximum keeps the whole struct inside the allocation.
  std::size_t n = std::max(sizeof(GLYPHBITS), offsetof(GLYPHBITS, aj) + bytes);
  std::unique_ptr<BYTE[]> b(new BYTE[n]());
  auto* gb = reinterpret_cast<GLYPHBITS*>(b.get());
  gb->ptlOrigin = origin;
  gb->sizlBitmap = size;
  return b;
}

// GLYPHBITS from coverage values 0-15, one per pixel.
std::unique_ptr<BYTE[]> PackGlyph(POINTL origin, SIZEL size, const std::vector<BYTE>& coverage, bool gray) {
  // A glyph without pixels, such as a space, becomes one unset pixel, so users of the bitmap never
  // meet a zero width or height. Its advance is kept separately by the caller.
  if (size.cx <= 0 || size.cy <= 0) return NewGlyphBits(POINTL{0, 0}, SIZEL{1, 1}, 1);  // blank
  // A row 9 pixels wide takes 5 bytes in gray (two pixels a byte) and 2 bytes in 1-bpp, rounded up
  // in both cases.
  const std::size_t row = gray ? (size.cx + 1) / 2 : (size.cx + 7) / 8;
  auto b = NewGlyphBits(origin, size, row * size.cy);
  BYTE* aj = reinterpret_cast<GLYPHBITS*>(b.get())->aj;
  for (LONG y = 0; y < size.cy; ++y)
    for (LONG x = 0; x < size.cx; ++x) {
      // For x = 3, gray writes the low nibble of byte 1, while 1-bpp sets bit 0x80 >> 3 = 0x10 of
      // byte 0. In 1-bpp, coverage of 1 counts as much as 15: whatever is not zero sets the pixel.
      BYTE c = coverage[static_cast<std::size_t>(y) * size.cx + x] & 0xF;
      if (gray)
        aj[y * row + x / 2] |= static_cast<BYTE>(x & 1 ? c : c << 4);
      else if (c)
        aj[y * row + x / 8] |= static_cast<BYTE>(0x80 >> (x & 7));
    }
  return b;
}

}  // namespace

// A variable that is set but empty counts as unset.
std::string FontDirectory() {
  const char* dir = std::getenv("TESSIVO_FONT_DIR");
  return dir && *dir ? dir : "/usr/share/fonts/truetype/dejavu";
}

// A name with a slash is used as it stands. A directory from the environment is final, even if the
// file is not in it, so a wrong setting shows up as a failed open and not as a different font.
// Only the default directory falls back to the Liberation one, and if neither has the file the
// default path is returned, so the error names that one.
std::string FontPath(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const std::string in_dir = FontDirectory() + "/" + file;
  const char* env = std::getenv("TESSIVO_FONT_DIR");
  // The error_code form of exists() reports a failed lookup as false instead of throwing.
  std::error_code ec;
  if ((env && *env) || std::filesystem::exists(in_dir, ec)) return in_dir;
  const std::string liberation = "/usr/share/fonts/truetype/liberation2/" + file;
  return std::filesystem::exists(liberation, ec) ? liberation : in_dir;
}

// Fonts made from images have no face and need no lock here. For the others this takes g_ft_mu, so
// a State must not be destroyed by code that already holds it.
Font::State::~State() {
  if (face) {
    std::lock_guard lk(g_ft_mu);
    FT_Done_Face(static_cast<FT_Face>(face));
  }
}

// Maps a character to the key that glyph() takes. A face answers 0, its missing-glyph index, for a
// character it lacks. An image font falls back to '?', and without a '?' returns the character
// itself, which glyph() then draws as a blank.
HGLYPH Font::State::handle(WCHAR c) {
  if (face) {
    std::lock_guard lk(g_ft_mu);
    return FT_Get_Char_Index(static_cast<FT_Face>(face), c);
  }
  if (images.count(c)) return c;
  return images.count(u'?') ? u'?' : c;
}

// Returns the cached glyph, rendering it on first use; the caller holds the font's mu, as nothing
// here guards the cache. Strings keep pointers to the entry's def, so entries must neither move
// nor be dropped while a String uses the font. A face glyph that fails to load or render gives
// null and is not cached, so it is tried again next time.
GlyphEntry* Font::State::glyph(HGLYPH hg) {
  if (auto it = glyphs.find(hg); it != glyphs.end()) return &it->second;
  GlyphEntry e;
  if (face) {
    std::lock_guard lk(g_ft_mu);
    auto f = static_cast<FT_Face>(face);
    // FreeType returns nonzero on error. The load target matches the render mode, so that a 1-bpp
    // glyph is also hinted for 1-bpp output.
    if (FT_Load_Glyph(f, hg, gray ? FT_LOAD_DEFAULT : FT_LOAD_TARGET_MONO) ||
        FT_Render_Glyph(f->glyph, gray ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO))
      return nullptr;
    // The bitmap belongs to the face's single glyph slot and is overwritten by the next load, so
    // its pixels are copied out while the lock is held.
    const FT_Bitmap& bm = f->glyph->bitmap;
    SIZEL size{static_cast<LONG>(bm.width), static_cast<LONG>(bm.rows)};
    std::vector<BYTE> coverage(static_cast<std::size_t>(size.cx) * size.cy);
    for (LONG y = 0; y < size.cy; ++y)
      for (LONG x = 0; x < size.cx; ++x) {
        // Rows are pitch bytes apart, which can be more than the width needs, and pitch is signed,
        // hence the signed offset.
        const BYTE* row = bm.buffer + static_cast<std::ptrdiff_t>(y) * bm.pitch;
        // A mono bit becomes 0 or 15. A gray value is scaled from 0-255 to 0-15 with rounding: 128
        // gives (1920 + 127) / 255 = 8, and 255 gives 15.
        BYTE v = bm.pixel_mode == FT_PIXEL_MODE_MONO ? ((row[x / 8] >> (7 - x % 8)) & 1) * 15
                                                     : static_cast<BYTE>((row[x] * 15 + 127) / 255);
        coverage[static_cast<std::size_t>(y) * size.cx + x] = v;
      }
    // FreeType measures bitmap_top upwards from the baseline, while y here grows downwards, so a
    // top of 14 becomes an origin of -14.
    e.bits = PackGlyph(POINTL{f->glyph->bitmap_left, -f->glyph->bitmap_top}, size, coverage, gray);
    // The advance is in 26.6 fixed point; adding 32, half a pixel, rounds to the nearest: 600
    // (9.375 pixels) gives 632 >> 6 = 9.
    e.advance = static_cast<LONG>((f->glyph->advance.x + 32) >> 6);
  } else {
    // A code without an image is drawn as a default GlyphImage and cached like the others, so an
    // image font does not return null here.
    auto it = images.find(static_cast<WCHAR>(hg));
    GlyphImage blank;
    const GlyphImage& img = it != images.end() ? it->second : blank;
    e.bits = PackGlyph(img.origin, img.size, img.bits, gray);
    e.advance = img.advance;
  }
  // Moving the entry into the cache hands over the same heap block, so this pointer stays valid
  // after the move.
  e.def.pgb = reinterpret_cast<GLYPHBITS*>(e.bits.get());
  return &(glyphs[hg] = std::move(e));
}

// The number is drawn once per font, so the FONTOBJs that object() makes for different devices
// share the same iUniq and iTTUniq.
Font::Font(std::unique_ptr<State> s) : s_(std::move(s)) { s_->uniq = S().next_uniq(); }

namespace {
// Looks up a device's font-destroy function, or null if the handle is not a device, the device is
// retired or it has no such entry. The engine lock covers only the lookup, so callers run the
// driver's code without it.
PFN_DrvDestroyFont DestroyEntry(Engine::State& s, HDEV hdev) {
  std::lock_guard lk(s.mu);
  auto* d = s.handles.find_as<Device>(hdev, Kind::Device);
  return d && !d->retired ? reinterpret_cast<PFN_DrvDestroyFont>(d->entries[INDEX_DrvDestroyFont]) : nullptr;
}
}  // namespace

// The order matters: drivers are called first, while their FONTOBJs are still registered and
// allocated; then the registrations go; the objects themselves are freed last, with s_. An object
// made for the null device has no driver to tell. Without an engine there is nothing to unregister
// from.
Font::~Font() {
  Engine* engine = Engine::get();
  if (!engine) return;
  // Every device that drew with the font (and is still there) hears it go.
  for (auto& [hdev, fo] : s_->objects)
    if (PFN_DrvDestroyFont destroy = hdev ? DestroyEntry(engine->state(), hdev) : nullptr) destroy(fo.get());
  std::lock_guard lk(engine->state().mu);
  for (auto& [hdev, fo] : s_->objects) engine->state().fonts.erase(fo.get());
}

// Drops the FONTOBJs that fonts hold for one device, while the fonts themselves live on; a later
// object() call for the device would make a new one. It must run before the device is marked
// retired, since DestroyEntry gives null for a retired device and the driver would not be told. A
// null device releases nothing.
void ReleaseFonts(HDEV hdev) {
  auto& s = S();
  // The matches are gathered first and handled after the lock is released, because the loop below
  // calls the driver and erases from the very map being walked here.
  std::vector<std::pair<FONTOBJ*, Font::State*>> mine;
  {
    std::lock_guard lk(s.mu);
    for (auto& [fo, st] : s.fonts) {
      auto it = st->objects.find(hdev);
      if (hdev && it != st->objects.end() && it->second.get() == fo) mine.emplace_back(const_cast<FONTOBJ*>(fo), st);
    }
  }
  PFN_DrvDestroyFont destroy = DestroyEntry(s, hdev);
  for (auto& [fo, st] : mine) {
    if (destroy) destroy(fo);
    // Keeps the object allocated until the end of this pass, after its pointer has left the
    // engine's table, so the table never holds a freed FONTOBJ. The two locks are taken one after
    // the other, not nested.
    std::unique_ptr<FONTOBJ> gone;
    {
      std::lock_guard flk(st->mu);
      gone = std::move(st->objects[hdev]);
      st->objects.erase(hdev);
    }
    std::lock_guard lk(s.mu);
    s.fonts.erase(fo);
  }
}

// Opens the first face in the file at a fixed pixel height. Each failure returns null, fills in
// why if the caller gave one, and records the refusal with the engine.
std::unique_ptr<Font> Font::Open(const std::string& file, LONG pixel_height, bool gray, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = text;
    Refuse("Font::Open", text);
    return nullptr;
  };
  if (pixel_height < 1 || pixel_height > 1024) return fail("pixel height " + std::to_string(pixel_height));
  const std::string path = FontPath(file);
  // Declared outside the locked block on purpose: on a failed return the lock is released before
  // this State is destroyed, and ~State takes the same non-recursive lock to free the face.
  auto s = std::make_unique<State>();
  {
    std::lock_guard lk(g_ft_mu);
    FT_Library lib = Library();
    FT_Face face = nullptr;
    if (!lib) return fail("no font library");
    if (FT_New_Face(lib, path.c_str(), 0, &face)) return fail("\"" + path + "\" is not a font face");
    // Stored at once, so that a failure further down still frees the face through ~State.
    s->face = face;
    // A width of 0 tells FreeType to use the height for both.
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_height))) return fail("\"" + path + "\" has no size " + std::to_string(pixel_height));
    // These metrics are 26.6 fixed point and are rounded up so the cell is not too small: 1100
    // (17.19 pixels) gives 1163 >> 6 = 18. The descender is negative below the baseline and is
    // negated into a positive depth.
    s->ascent = static_cast<LONG>((face->size->metrics.ascender + 63) >> 6);
    s->descent = static_cast<LONG>((-face->size->metrics.descender + 63) >> 6);
    // The box around the face's glyphs is in font units; x_scale turns its width into 26.6 pixels,
    // again rounded up.
    s->cx_max = static_cast<LONG>((FT_MulFix(face->bbox.xMax - face->bbox.xMin, face->size->metrics.x_scale) + 63) >> 6);
    s->fixed_pitch = FT_IS_FIXED_WIDTH(face);
  }
  s->gray = gray;
  s->type = FO_TYPE_TRUETYPE | (gray ? FO_GRAY16 : 0);
  return std::unique_ptr<Font>(new Font(std::move(s)));
}

// Expands the table into images and hands them to FromImages, so the built-in font takes the same
// path as a caller's own images.
std::unique_ptr<Font> Font::BuiltIn(bool gray) {
  std::vector<std::pair<WCHAR, GlyphImage>> glyphs;
  for (int c = 32; c < 127; ++c) {
    GlyphImage g;
    // Row 0 lies 7 pixels above the baseline, so rows 0-6 stand on it and rows 7 and 8 hang below.
    g.origin = POINTL{0, -kBuiltInAscent};
    g.size = SIZEL{5, kBuiltInAscent + kBuiltInDescent};
    g.advance = kBuiltInAdvance;
    // Bit 4 is the leftmost pixel: a row of 0x11 becomes 15, 0, 0, 0, 15. The table starts at the
    // space, so 'A' (65) is entry 33.
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 5; ++x) g.bits.push_back((kBuiltInGlyphs[c - 32][y] >> (4 - x)) & 1 ? 15 : 0);
    glyphs.emplace_back(static_cast<WCHAR>(c), std::move(g));
  }
  auto f = FromImages(std::move(glyphs), kBuiltInAscent, kBuiltInDescent, gray, true);
  f->s_->type = FO_TYPE_RASTER | (gray ? FO_GRAY16 : 0);
  return f;
}

std::unique_ptr<Font> Font::FromImages(std::vector<std::pair<WCHAR, GlyphImage>> glyphs, LONG ascent, LONG descent,
                                       bool gray, bool fixed_pitch) {
  auto s = std::make_unique<State>();
  for (auto& [c, g] : glyphs) {
    // An image whose pixel count does not match its size is dropped without an error, and its
    // character then falls back as handle() describes. An empty size with no pixels passes, which
    // allows a glyph that only advances.
    if (g.size.cx < 0 || g.size.cy < 0 || g.bits.size() != static_cast<std::size_t>(g.size.cx) * g.size.cy) continue;
    s->cx_max = std::max(s->cx_max, g.size.cx);
    // If a character is given twice, the later image replaces the earlier one.
    s->images[c] = std::move(g);
  }
  s->ascent = ascent;
  s->descent = descent;
  s->gray = gray;
  s->fixed_pitch = fixed_pitch;
  s->type = FO_TYPE_RASTER | (gray ? FO_GRAY16 : 0);
  return std::unique_ptr<Font>(new Font(std::move(s)));
}

// Makes the FONTOBJ for a device on first request and returns the same pointer until ReleaseFonts
// or the font's end. The Font keeps ownership. The engine lock is taken inside the font's lock, so
// code holding the engine lock must not then wait for a font's.
FONTOBJ* Font::object(HDEV hdev) {
  std::lock_guard lk(s_->mu);
  auto& fo = s_->objects[hdev];
  if (!fo) {
    fo = std::make_unique<FONTOBJ>();
    fo->iUniq = s_->uniq;
    fo->iFace = 1;
    fo->cxMax = static_cast<ULONG>(s_->cx_max);
    fo->flFontType = s_->type;
    fo->iTTUniq = s_->uniq;
    fo->iFile = reinterpret_cast<ULONG_PTR>(s_.get());
    fo->sizLogResPpi = SIZEL{96, 96};
    fo->ulStyleSize = static_cast<ULONG>(s_->ascent + s_->descent);
    fo->pvProducer = s_.get();
    auto& st = S();
    std::lock_guard elk(st.mu);
    st.fonts[fo.get()] = s_.get();
  }
  return fo.get();
}

bool Font::gray() const { return s_->gray; }
LONG Font::ascent() const { return s_->ascent; }
LONG Font::descent() const { return s_->descent; }

// ---- strings ----

String::String(Font& font, std::u16string_view text, POINTL origin, ULONG batch) : s_(std::make_unique<State>()) {
  Font::State& f = font.state();
  // The string keeps this pointer and pointers to cached glyphs, so the Font must outlive it.
  s_->font = &f;
  s_->text.assign(text.begin(), text.end());
  // With a batch of 0, STROBJ_bEnum would hand out no glyphs and still report more to come,
  // without end.
  s_->batch = std::max<ULONG>(batch, 1);
  LONG x = origin.x;
  LONG advance0 = -1;
  bool equal = true;
  {
    // Held across the loop because glyph() may add to the cache, which strings on other threads
    // could be using.
    std::lock_guard lk(f.mu);
    for (char16_t c : s_->text) {
      GLYPHPOS gp{};
      gp.hg = f.handle(c);
      GlyphEntry* e = f.glyph(gp.hg);
      // A glyph that cannot be rendered is shown as '?', though hg keeps the original handle. If
      // that fails too, pgdf is null and the pen does not move.
      if (!e) e = f.glyph(f.handle(u'?'));
      gp.pgdf = e ? &e->def : nullptr;
      gp.ptl = POINTL{x, origin.y};
      s_->pos.push_back(gp);
      LONG adv = e ? e->advance : 0;
      // Remembers the first advance; equal stays true only while the later ones match it.
      if (advance0 < 0) advance0 = adv;
      equal = equal && adv == advance0;
      x += adv;
    }
  }
  STROBJ& so = s_->so;
  so.cGlyphs = static_cast<ULONG>(s_->pos.size());
  so.flAccel = SO_HORIZONTAL | SO_FLAG_DEFAULT_PLACEMENT;
  // A nonzero increment promises the same step for the whole string, so it needs both a
  // fixed-pitch font and equal advances: 6 for text in the built-in font.
  so.ulCharInc = (f.fixed_pitch && equal && advance0 > 0) ? static_cast<ULONG>(advance0) : 0;
  // Spans the pen's travel and the font's full height. "ABC" in the built-in font at (10, 20) ends
  // at x = 28 and gives (10, 13, 28, 22).
  so.rclBkGround = RECTL{origin.x, origin.y - f.ascent, x, origin.y + f.descent};
  // The array is exposed only when it fits in one batch; otherwise null makes the user enumerate.
  // Five glyphs in batches of 2 come as 2, 2 and 1. The pointer is taken after the loop because
  // push_back may move the array.
  so.pgp = s_->pos.size() <= s_->batch ? s_->pos.data() : nullptr;
  so.pwszOrg = reinterpret_cast<LPWSTR>(s_->text.data());
  Register(&Engine::State::strings, &s_->so, s_.get());
}

// The State stays where it is on the heap, so the registered STROBJ address survives the move. The
// source is left with a null s_, which the destructor and get() check for.
String::String(String&&) noexcept = default;
String& String::operator=(String&& o) noexcept {
  if (this != &o) {
    // Moves the old state into a local whose destructor unregisters it; assigning over s_ directly
    // would free the State while the engine still listed its STROBJ.
    String gone(std::move(*this));
    s_ = std::move(o.s_);
  }
  return *this;
}
String::~String() {
  if (s_) Forget(&Engine::State::strings, &s_->so);
}
STROBJ* String::get() const { return s_ ? &s_->so : nullptr; }

// The pointer is only compared with registered ones, not read, so a foreign one gives null. The
// lock ends with the lookup, so the caller needs the string to stay alive while using the result.
String::State* FindString(const STROBJ* so) {
  auto& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.strings.find(so);
  return it == s.strings.end() ? nullptr : it->second;
}

}  // namespace sim::gdi

using namespace sim::gdi;

extern "C" {

void STROBJ_vEnumStart(STROBJ* pstro) {
  String::State* s = FindString(pstro);
  if (!s) {
    Refuse("STROBJ_vEnumStart", HandleText(pstro) + " is not a string of the engine");
    return;
  }
  s->next = 0;
  s->started = true;
}

// Hands out the next batch and returns TRUE only if more follow, so the last batch comes with
// FALSE and callers must use *pc before acting on the result.
BOOL STROBJ_bEnum(STROBJ* pstro, ULONG* pc, GLYPHPOS** ppgpos) {
  const char* service = "STROBJ_bEnum";
  if (!pc || !ppgpos) ContractBreak(service, "no place for the batch");
  *pc = 0;
  *ppgpos = nullptr;
  String::State* s = FindString(pstro);
  if (!s) {
    Refuse(service, HandleText(pstro) + " is not a string of the engine");
    return FALSE;
  }
  // An empty string ends quietly with no glyphs, but asking again after the last batch is refused
  // until STROBJ_vEnumStart rewinds.
  if (s->next >= s->pos.size()) {
    if (!s->pos.empty()) Refuse(service, "the enumeration is past the string's end");
    return FALSE;
  }
  std::size_t n = std::min<std::size_t>(s->batch, s->pos.size() - s->next);
  *pc = static_cast<ULONG>(n);
  *ppgpos = s->pos.data() + s->next;
  s->next += n;
  return s->next < s->pos.size() ? TRUE : FALSE;
}

}  // extern "C"

/*
 * Writes a rectangle of a surface as an 8-bit RGB PNG. The surface is resolved to a Target, its
 * pixels are borrowed through a Lend, and each row is converted by the colour space and passed to
 * libpng. Failures return false, with the reason in `why` if given.
 */
#include "gdi/png.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "gdi/render.h"
#include "gdi/state.h"

namespace sim::gdi {

bool WriteSurfacePng(const std::filesystem::path& file, SURFOBJ* so, const RECTL& rect, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = file.string() + ": " + text;
    return false;
  };
  Target t;
  if (!Resolve("WriteSurfacePng", so, &t)) return fail("not a surface the engine can read");
  // The picture has the size of the clipped rectangle, which may be smaller than the one asked
  // for.
  const RECTL r = RectIntersect(rect, t.rect);
  if (RectEmpty(r)) return fail("nothing to write");
  Lend lend;
  if (!lend.open("WriteSurfacePng", t, r)) return fail("the surface would not lend its pixels");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) return fail("cannot be created");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    // libpng accepts null here, so one call covers both failures.
    png_destroy_write_struct(&png, &info);
    return fail("out of memory");
  }
  std::vector<png_byte> row(static_cast<std::size_t>(r.right - r.left) * 3);
  // libpng reports an error by jumping back here, so this must precede the first writing call;
  // `row` is built earlier so that the jump does not skip its destructor.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("write failed");
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, r.right - r.left, r.bottom - r.top, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (LONG y = r.top; y < r.bottom; ++y) {
    for (LONG x = r.left; x < r.right; ++x) {
      const ULONG c = t.space.rgb(lend.view().get(x, y));
      png_byte* p = &row[3 * static_cast<std::size_t>(x - r.left)];
      p[0] = Red(c), p[1] = Green(c), p[2] = Blue(c);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  lend.close("WriteSurfacePng", false);
  return true;
}

}  // namespace sim::gdi

/*
 * Writes 32-bit pixel pictures as 8-bit RGB PNG files through libpng, one picture or several side
 * by side. Both writers check their pictures first and then hand WriteRows a callback that fills
 * one row at a time, so the encoder needs a single row buffer. A failure returns false, with a
 * message behind the file's path if the caller gave a string for it.
 */
#include "machine/png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace sim::machine {

namespace {

// Writes an RGB PNG of width x height whose rows `row(y, rgb)` fills, three bytes a pixel.
template <class Row>
bool WriteRows(const std::filesystem::path& file, std::uint32_t width, std::uint32_t height, Row&& row,
               std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = file.string() + ": " + what;
    return false;
  };
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) return fail("cannot be created");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return fail("out of memory");
  }
  // Built before setjmp, because a jump back from libpng must not skip the construction or
  // destruction of a C++ object.
  std::vector<png_byte> rgb(std::size_t(width) * 3);
  // setjmp returns 0 on the first pass; an error in a later libpng call jumps back here with a
  // nonzero value.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("write failed");
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Screenshots are mostly flat colour: one row filter and the fastest compression keep them small
  // and cost a fraction of trying every filter on every row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < height; ++y) {
    row(y, rgb.data());
    png_write_row(png, rgb.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The top byte of a pixel is dropped: 0x00123456 becomes the bytes 0x12, 0x34, 0x56.
void ToRgb(const std::uint32_t* in, std::uint32_t n, png_byte* out) {
  for (std::uint32_t x = 0; x < n; ++x)
    out[3 * x] = png_byte(in[x] >> 16), out[3 * x + 1] = png_byte(in[x] >> 8), out[3 * x + 2] = png_byte(in[x]);
}

}  // namespace

bool WritePng(const std::filesystem::path& file, const hw::Image& image, std::string* error) {
  // Checked before the file is opened, so a refused picture leaves an existing file untouched.
  if (!image.width || !image.height || image.pixels.size() != std::size_t(image.width) * image.height) {
    if (error) *error = file.string() + ": no picture to write";
    return false;
  }
  return WriteRows(
      file, image.width, image.height,
      [&](std::uint32_t y, png_byte* rgb) { ToRgb(&image.pixels[std::size_t(y) * image.width], image.width, rgb); },
      error);
}

// A gap goes before each picture and after the last. With gap 16, 640x480 and 800x600 give 656 +
// 816 + 16 = 1488 wide and 600 + 32 = 632 high.
MontageSize MeasureMontage(const std::vector<hw::Image>& images, std::uint32_t gap) {
  MontageSize m;
  for (const auto& i : images) {
    m.width += i.width + gap;
    m.height = std::max(m.height, i.height);
  }
  m.width += gap;
  m.height += 2 * gap;
  return m;
}

// Row by row: the side-by-side picture is never held whole.
bool WriteMontagePng(const std::filesystem::path& file, const std::vector<hw::Image>& images, std::uint32_t gap,
                     std::string* error) {
  for (const auto& i : images)
    if (i.pixels.size() != std::size_t(i.width) * i.height) {
      if (error) *error = file.string() + ": a picture's pixels do not match its size";
      return false;
    }
  const MontageSize m = MeasureMontage(images, gap);
  std::vector<std::uint32_t> line(m.width);
  return WriteRows(
      file, m.width, m.height,
      [&](std::uint32_t y, png_byte* rgb) {
        // The line is reused, so without this a short picture's last row would repeat down to the
        // bottom.
        std::fill(line.begin(), line.end(), 0x202020u);
        std::uint32_t x0 = gap;
        for (const auto& i : images) {
          // y >= gap is tested first, as y - gap would wrap above the picture.
          if (y >= gap && y - gap < i.height)
            std::copy_n(&i.pixels[std::size_t(y - gap) * i.width], i.width, &line[x0]);
          x0 += i.width + gap;
        }
        ToRgb(line.data(), m.width, rgb);
      },
      error);
}

}  // namespace sim::machine

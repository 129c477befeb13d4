#include "machine/png.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace sim::machine {

bool WritePng(const std::filesystem::path& file, const hw::Image& image, std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = file.string() + ": " + what;
    return false;
  };
  if (!image.width || !image.height || image.pixels.size() != std::size_t(image.width) * image.height)
    return fail("no picture to write");
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "wb"), &std::fclose);
  if (!f) return fail("cannot be created");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return fail("out of memory");
  }
  std::vector<png_byte> row(std::size_t(image.width) * 3);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return fail("write failed");
  }
  png_init_io(png, f.get());
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screenshots are mostly flat colour: one row filter and the fastest compression keep them small
  // and cost a fraction of trying every filter on every row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint32_t* in = &image.pixels[std::size_t(y) * image.width];
    for (std::uint32_t x = 0; x < image.width; ++x)
      row[3 * x] = png_byte(in[x] >> 16), row[3 * x + 1] = png_byte(in[x] >> 8), row[3 * x + 2] = png_byte(in[x]);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

hw::Image Montage(const std::vector<hw::Image>& images, std::uint32_t gap) {
  hw::Image out;
  out.signal = true;
  for (const auto& i : images) {
    out.width += i.width + gap;
    out.height = std::max(out.height, i.height);
  }
  out.width += gap;
  out.height += 2 * gap;
  out.pixels.assign(std::size_t(out.width) * out.height, 0x202020);
  std::uint32_t x0 = gap;
  for (const auto& i : images) {
    for (std::uint32_t y = 0; y < i.height; ++y)
      std::copy_n(&i.pixels[std::size_t(y) * i.width], i.width, &out.pixels[std::size_t(y + gap) * out.width + x0]);
    x0 += i.width + gap;
  }
  return out;
}

}  // namespace sim::machine

// What the engine's tests share: a booted kernel with an engine, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "gdi/engine.h"
#include "gdi/pixels.h"
#include "gdi/png.h"
#include "nt/kernel.h"
#include "win/winddi.h"

namespace sim::gdi::testing {

// Where the tests' pictures go: <sub>/ beside the test program, which is in the build tree, so a program
// started by hand from any directory (the sources' too) writes where a CTest run does.
inline std::filesystem::path PictureDir(const char* sub) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (ec ? std::filesystem::temp_directory_path() : exe.parent_path()) / sub;
}

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

  sim::nt::Kernel kernel{};
  Engine engine{};

  // The last refusal mentions `text`.
  ::testing::AssertionResult Refused(const std::string& text) {
    std::string r = engine.last_refusal();
    if (r.find(text) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "last refusal is \"" << r << "\", not about \"" << text << "\"";
  }
};

inline RECTL R(LONG l, LONG t, LONG r, LONG b) { return RECTL{l, t, r, b}; }

// An engine bitmap for drawing tests: locked for its life, pixels read and written by value.
class Bitmap {
 public:
  Bitmap(LONG cx, LONG cy, ULONG format, HPALETTE palette = nullptr)
      : h_(reinterpret_cast<HSURF>(EngCreateBitmap(SIZEL{cx, cy}, 0, format, BMF_TOPDOWN, nullptr))) {
    if (palette) Engine::current().set_surface_palette(h_, palette);
    so_ = EngLockSurface(h_);
  }
  ~Bitmap() {
    if (so_) EngUnlockSurface(so_);
    if (h_) EngDeleteSurface(h_);
  }
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;
  SURFOBJ* so() const { return so_; }
  HSURF handle() const { return h_; }
  LONG cx() const { return so_->sizlBitmap.cx; }
  LONG cy() const { return so_->sizlBitmap.cy; }
  const FormatOps& ops() const { return *FormatOf(so_->iBitmapFormat); }
  BYTE* row(LONG y) const { return static_cast<BYTE*>(so_->pvScan0) + std::ptrdiff_t{y} * so_->lDelta; }
  ULONG get(LONG x, LONG y) const { return ops().get(row(y), x); }
  void set(LONG x, LONG y, ULONG v) { ops().put(row(y), x, v); }
  void fill(ULONG v) {
    for (LONG y = 0; y < cy(); ++y) ops().fill_run(row(y), 0, cx(), 0, v & ops().mask);
  }
  // Every pixel, row by row.
  std::vector<ULONG> pixels() const {
    std::vector<ULONG> out;
    for (LONG y = 0; y < cy(); ++y)
      for (LONG x = 0; x < cx(); ++x) out.push_back(get(x, y));
    return out;
  }
  // Writes the bitmap as gdi_pictures/<name>.png beside the test program.
  void save(const std::string& name) const {
    const std::filesystem::path dir = PictureDir("gdi_pictures");
    std::filesystem::create_directories(dir);
    WritePng(dir / (name + ".png"));
  }
  void WritePng(const std::filesystem::path& file) const {
    std::string why;
    EXPECT_TRUE(WriteSurfacePng(file, so_, RECTL{0, 0, cx(), cy()}, &why)) << why;
  }

 private:
  HSURF h_;
  SURFOBJ* so_ = nullptr;
};

}  // namespace sim::gdi::testing

inline bool operator==(const RECTL& a, const RECTL& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline bool operator==(const POINTL& a, const POINTL& b) { return a.x == b.x && a.y == b.y; }
inline std::ostream& operator<<(std::ostream& o, const POINTL& p) { return o << "(" << p.x << "," << p.y << ")"; }
inline std::ostream& operator<<(std::ostream& o, const RECTL& r) {
  return o << "(" << r.left << "," << r.top << "," << r.right << "," << r.bottom << ")";
}

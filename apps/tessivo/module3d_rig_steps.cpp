// The 3D-module rig's drawing, on the engine host's side (its header and the video port's cannot share a
// source file): see module3d_rig_test.cpp.
#include "module3d_rig_steps.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "desktop_chip.h"
#include "gdi/engine.h"
#include "gdi/host.h"
#include "hw/chip.h"
#include "machine/machine.h"
#include "outside_module.h"

namespace tessivo_test {

namespace {
// The stand-in's state, through the image the driver loaded (the loader shares one image per file).
OUTSIDE_MODULE_STATE* M3rModuleState() {
  for (const char16_t* name : {u"Druvanta.dll", u"Druvantb.dll", u"Druvantc.dll"}) {
    std::u16string file(name);
    HANDLE h = EngLoadImage(reinterpret_cast<LPWSTR>(file.data()));
    if (!h) continue;
    auto fn = reinterpret_cast<PFN_OUTSIDE_MODULE_STATE>(
        EngFindImageProcAddress(h, const_cast<LPSTR>(OUTSIDE_MODULE_STATE_EXPORT)));
    OUTSIDE_MODULE_STATE* s = fn ? fn() : nullptr;
    // Read before the unload: without the driver's own load the image goes with it.
    const bool bound = s && s->cContexts;
    EngUnloadImage(h);
    if (bound) return s;
  }
  return nullptr;
}

struct M3rStretch {
  const char* name;
  RECTL dst, src;
  bool module;  // the driver hands it to the module (a mirrored stretch is the engine's)
};
struct M3rBlend {
  const char* name;
  RECTL dst, src;
  BYTE constant;
  BYTE format;  // AC_SRC_ALPHA or 0
};

}  // namespace

void RunModule3DDrawing(sim::machine::Machine& m, sim::gdi::DisplayDevice& d) {
  ASSERT_TRUE(d.directdraw_info()) << sim::gdi::Engine::current().last_refusal();
  ASSERT_TRUE(d.enable_directdraw()) << sim::gdi::Engine::current().last_refusal();
  OUTSIDE_MODULE_STATE* st = M3rModuleState();
  ASSERT_NE(st, nullptr) << "no 3D module context was started";

  SURFOBJ* screen = EngLockSurface(d.primary());
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->iBitmapFormat, ULONG(BMF_32BPP));
  const SIZEL size = screen->sizlBitmap;
  sim::hw::Chip& chip = m.pc().chip(0);
  ASSERT_TRUE(tessivo::SettleChip(m, 0));
  const sim::hw::ControllerTiming t = chip.timing(0);
  ASSERT_TRUE(t.enabled);
  ASSERT_EQ(LONG(t.width), size.cx);

  // Random pixels (alpha bytes included) on the whole primary, drawn by the driver.
  {
    HSURF h = reinterpret_cast<HSURF>(EngCreateBitmap(size, 0, BMF_32BPP, BMF_TOPDOWN, nullptr));
    SURFOBJ* so = EngLockSurface(h);
    std::mt19937 rng(7);
    for (LONG y = 0; y < size.cy; ++y) {
      auto* row = reinterpret_cast<ULONG*>(static_cast<BYTE*>(so->pvScan0) + std::ptrdiff_t{y} * so->lDelta);
      for (LONG x = 0; x < size.cx; ++x) row[x] = rng();
    }
    const RECTL all{0, 0, size.cx, size.cy};
    EXPECT_TRUE(d.copy_bits(screen, so, nullptr, nullptr, all, POINTL{0, 0}));
    EngUnlockSurface(so);
    EngDeleteSurface(h);
  }

  sim::gdi::ReferenceCheck check;
  check.png_dir = ::testing::TempDir() + "module3d-mismatches";
  const std::uint64_t base = t.base, pitch = t.pitch;
  check.reader = [&m, &chip, base, pitch](SURFOBJ*, const RECTL& r, SURFOBJ* into) {
    if (!tessivo::SettleChip(m, 0)) return false;
    const std::span<std::uint8_t> fb = chip.frame_buffer();
    for (LONG y = r.top; y < r.bottom; ++y) {
      const std::uint64_t at = base + std::uint64_t(y) * pitch + std::uint64_t(r.left) * 4;
      const std::size_t bytes = std::size_t(r.right - r.left) * 4;
      if (at + bytes > fb.size()) return false;
      std::memcpy(static_cast<BYTE*>(into->pvScan0) + std::ptrdiff_t{y} * into->lDelta + r.left * 4,
                  fb.data() + at, bytes);
    }
    return true;
  };
  d.set_reference_check(check);

  const M3rStretch stretches[] = {
      {"double both ways", {400, 40, 528, 136}, {10, 10, 74, 58}, true},
      {"halve", {40, 400, 90, 440}, {600, 300, 700, 380}, true},
      {"mirror in x", {300, 500, 200, 560}, {20, 600, 120, 660}, false},
      {"odd factors", {700, 500, 913, 531}, {100, 100, 171, 129}, true},
      {"reaching past the right edge", {size.cx - 50, 200, size.cx + 50, 260}, {0, 200, 50, 230}, true},
  };
  for (const M3rStretch& c : stretches) {
    SCOPED_TRACE(c.name);
    const ULONG before = st->cDrawn;
    EXPECT_TRUE(d.stretch_blt(screen, screen, nullptr, nullptr, nullptr, c.dst, c.src, nullptr, COLORONCOLOR));
    EXPECT_EQ(st->cDrawn > before, c.module) << "drawn by the module";
  }
  const M3rBlend blends[] = {
      {"constant alpha, same size", {500, 600, 600, 700}, {0, 0, 100, 100}, 0x80, 0},
      {"constant alpha, stretched", {100, 300, 260, 380}, {800, 100, 880, 140}, 0x40, 0},
      {"per-pixel alpha", {650, 150, 730, 230}, {300, 0, 380, 80}, 0xFF, AC_SRC_ALPHA},
  };
  for (const M3rBlend& c : blends) {
    SCOPED_TRACE(c.name);
    const ULONG before = st->cDrawn;
    BLENDFUNCTION bf{AC_SRC_OVER, 0, c.constant, c.format};
    EXPECT_TRUE(d.alpha_blend(screen, screen, nullptr, nullptr, c.dst, c.src, bf));
    EXPECT_GT(st->cDrawn, before) << "the blend did not go through the module";
  }
  {
    SCOPED_TRACE("gradient rectangle and triangle");
    const TRIVERTEX v[] = {{200, 200, 0xFF00, 0x1000, 0x0000, 0},
                           {420, 330, 0x0000, 0x8000, 0xFF00, 0},
                           {860, 420, 0x4000, 0xFF00, 0x2000, 0}};
    const GRADIENT_RECT rect{0, 1};
    const GRADIENT_TRIANGLE tri{0, 1, 2};
    ULONG before = st->cDrawn;
    EXPECT_TRUE(d.gradient_fill(screen, nullptr, nullptr, std::span(v, 2), &rect, 1, RECTL{200, 200, 420, 330},
                                GRADIENT_FILL_RECT_H));
    EXPECT_GT(st->cDrawn, before);
    before = st->cDrawn;
    EXPECT_TRUE(d.gradient_fill(screen, nullptr, nullptr, std::span(v, 3), &tri, 1, RECTL{200, 200, 860, 420},
                                GRADIENT_FILL_TRIANGLE));
    EXPECT_GT(st->cDrawn, before);
  }
  EXPECT_EQ(st->cRefused, 0u);
  for (const sim::gdi::ReferenceMismatch& mm : d.reference_mismatches())
    ADD_FAILURE() << mm.call << " differs at (" << mm.at.x << ", " << mm.at.y << "): device " << std::hex
                  << mm.device << ", renderer " << mm.reference << std::dec << " (" << mm.pixels << " pixels)";
  d.set_reference_check(std::nullopt);
  EngUnlockSurface(screen);
  d.disable_directdraw();
}

}  // namespace tessivo_test
